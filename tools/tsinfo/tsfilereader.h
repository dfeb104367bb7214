#pragma once

#include <cstddef>
#include <cstdint>

// Walks the 188-byte packet slots of a transport stream held in memory. It starts where five
// packets in a row begin with a sync byte (fewer where the data ends first) and keeps the
// 188-byte stride; after a loss of synchronisation it searches again from just after the first
// slot that went wrong.
class TsFileReader {
  public:
    TsFileReader(const unsigned char* data, size_t size) : data_(data), size_(size) {}

    // Finds the first packet; false when the data holds none.
    bool start() { return acquire(0); }
    // The next slot (which may lack its sync byte), null at the end of the data.
    const unsigned char* next();
    // Searches for the packets again after a loss of synchronisation; false when none follow.
    bool resync();

    size_t position() const { return position_; }
    // Bytes passed over while searching for packets.
    uint64_t skipped() const { return skipped_; }

  private:
    bool acquire(size_t from);

    const unsigned char* data_;
    size_t size_;
    size_t position_ = 0;
    size_t bad_run_start_ = SIZE_MAX;
    uint64_t skipped_ = 0;
};
