#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

// The 42-byte Ethernet/IPv4/UDP header of one output stream, replaced by the thread that adds
// the stream while the engine thread and the PSI/SI injection path copy it. A reader never sees
// half of one header and half of another: a change is bracketed by a sequence number that is odd
// while the words are rewritten, and a reader that saw it move copies again. Every word is an
// atomic, so readers take no lock and wait only while a change is being written.
class OutputHeader {
  public:
    static constexpr unsigned int LENGTH = 42;

    // Publishes a new header of `length` bytes (at most LENGTH; the rest is zero). Writers are
    // serialised among themselves.
    void publish(const unsigned char* header, unsigned int length = LENGTH);
    // Copies the current header (LENGTH bytes) and returns its generation, or returns 0 and
    // copies nothing when no header was ever published.
    uint32_t copy(unsigned char* out) const;
    // Changes with every publish; 0 until the first. Cheap enough to ask for every packet.
    uint32_t generation() const { return sequence.load(std::memory_order_acquire); }

  private:
    static constexpr unsigned int WORDS = (LENGTH + 7) / 8;

    std::atomic<uint32_t> sequence{0};
    std::atomic<uint64_t> words[WORDS] = {};
    std::mutex writers;
};
