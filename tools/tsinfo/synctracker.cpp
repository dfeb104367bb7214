/*
 * Counts runs of good and bad first bytes: ACQUIRE good ones in a row set the sync, and LOSE bad
 * ones in a row while in sync clear it and report LOST once.
 */
#include "synctracker.h"

SyncTracker::Result SyncTracker::check(unsigned char first_byte) {
    if (first_byte == 0x47) {
        bad_run_ = 0;
        if (!in_sync_ && ++good_run_ >= ACQUIRE) {
            in_sync_ = true;
        }
        return GOOD;
    }
    ++sync_byte_errors;
    good_run_ = 0;
    if (in_sync_ && ++bad_run_ >= LOSE) {
        in_sync_ = false;
        bad_run_ = 0;
        ++sync_losses;
        return LOST;
    }
    return BAD;
}
