#pragma once

// Packet synchronisation with the usual hysteresis: in sync after five sync bytes in a row, out
// of sync after two or more corrupted ones in a row.
class SyncTracker {
  public:
    enum Result {
        GOOD,  // the packet starts with a sync byte
        BAD,   // it does not
        LOST,  // it does not, and this bad byte lost the synchronisation
    };

    static constexpr int ACQUIRE = 5;
    static constexpr int LOSE = 2;

    Result check(unsigned char first_byte);
    bool inSync() const { return in_sync_; }

    unsigned long long sync_byte_errors = 0;
    unsigned long long sync_losses = 0;

  private:
    bool in_sync_ = false;
    int good_run_ = 0;
    int bad_run_ = 0;
};
