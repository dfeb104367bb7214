#include "outputheader.h"

#include <cstring>

void OutputHeader::publish(const unsigned char* header, unsigned int length) {
    unsigned char bytes[WORDS * 8] = {};
    memcpy(bytes, header, length < LENGTH ? length : LENGTH);
    std::lock_guard<std::mutex> guard(writers);
    const uint32_t start = sequence.load(std::memory_order_relaxed);
    sequence.store(start + 1, std::memory_order_relaxed);
    // Release on every word: a reader that sees a new word also sees the odd sequence number
    // stored before it, and copies again.
    for (unsigned int i = 0; i < WORDS; ++i) {
        uint64_t word;
        memcpy(&word, bytes + 8 * i, sizeof(word));
        words[i].store(word, std::memory_order_release);
    }
    // Never 0 again once published, even when the counter wraps.
    const uint32_t done = start + 2 == 0 ? 2 : start + 2;
    sequence.store(done, std::memory_order_release);
}

uint32_t OutputHeader::copy(unsigned char* out) const {
    for (;;) {
        const uint32_t before = sequence.load(std::memory_order_acquire);
        if (before == 0)
            return 0;
        if (before & 1)
            continue;
        uint64_t copied[WORDS];
        // Acquire keeps the second look at the sequence number after every word is read.
        for (unsigned int i = 0; i < WORDS; ++i)
            copied[i] = words[i].load(std::memory_order_acquire);
        if (sequence.load(std::memory_order_relaxed) == before) {
            memcpy(out, copied, LENGTH);
            return before;
        }
    }
}
