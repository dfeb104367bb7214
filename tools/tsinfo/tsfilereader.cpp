/*
 * Steps through packet slots held in memory. acquire scans byte by byte for sync bytes at 188-byte
 * spacing. next hands out slots at that stride and notes where a run of slots without a sync byte
 * began. resync scans again from one byte past that slot, adding every byte passed over to
 * skipped_.
 */
#include "tsfilereader.h"

#include "synctracker.h"
#include "tspacket.h"

bool TsFileReader::acquire(size_t from) {
    for (size_t at = from; at + TS_PACKET_SIZE <= size_; ++at) {
        bool ok = true;
        // Checks up to SyncTracker::ACQUIRE slots but stops where the data ends, so a final
        // stretch holding fewer slots can still match.
        for (size_t k = 0; k < SyncTracker::ACQUIRE && ok && at + k * TS_PACKET_SIZE < size_; ++k) {
            ok = data_[at + k * TS_PACKET_SIZE] == 0x47;
        }
        if (ok) {
            skipped_ += at - from;
            position_ = at;
            bad_run_start_ = SIZE_MAX;
            return true;
        }
    }
    skipped_ += size_ > from ? size_ - from : 0;
    position_ = size_;
    return false;
}

const unsigned char* TsFileReader::next() {
    if (position_ + TS_PACKET_SIZE > size_) {
        return nullptr;
    }
    const unsigned char* slot = data_ + position_;
    // Only the first bad slot of a run is noted; a good slot clears it, so resync falls back to
    // the current position.
    if (slot[0] != 0x47) {
        if (bad_run_start_ == SIZE_MAX) {
            bad_run_start_ = position_;
        }
    } else {
        bad_run_start_ = SIZE_MAX;
    }
    position_ += TS_PACKET_SIZE;
    return slot;
}

bool TsFileReader::resync() {
    return acquire(bad_run_start_ == SIZE_MAX ? position_ : bad_run_start_ + 1);
}
