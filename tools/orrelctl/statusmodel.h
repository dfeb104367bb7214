#pragma once

#include <string>

#include "statussnapshot.h"

// Reads the daemon's status tree and the configuration it reports on into a StatusSnapshot. Both
// databases are read through one read-only connection in one read transaction, so a snapshot
// never mixes two status passes, holds no write lock and ends before anything is shown. No output
// is produced here: the text view, the JSON view and anything else show the same snapshot.
class StatusModel {
  public:
    // Throws BadInput when either database does not exist.
    StatusModel(const std::string& cfg_path, const std::string& status_path);

    // Throws DatabaseException (a database busy beyond the timeout, a damaged file).
    StatusSnapshot read() const;

  private:
    std::string cfg_path;
    std::string status_path;
};
