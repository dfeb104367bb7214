#pragma once

#include <stdexcept>
#include <string>

// A failed database operation; the text is SQLite's message for it.
class DatabaseException : public std::runtime_error {
  public:
    explicit DatabaseException(const std::string& message) : std::runtime_error(message) {}
};
