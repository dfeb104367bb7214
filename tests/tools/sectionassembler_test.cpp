// Sections cut from payloads as they may lie in packets: back to back, with a header split
// between two packets, cut short by a lost packet or by the next section's start.
#include "sectionassembler.h"

#include <gtest/gtest.h>

#include "dvb/psisi_test_support.h"

namespace {

using psisi_test::Bytes;

struct Seen {
    int table_id;
    unsigned length;
    bool intact;
};

class Assembly {
  public:
    Assembly()
        : assembler_([this](const SectionData& sd) {
              seen.push_back({static_cast<int>(sd.table_id), sd.length, sd.checkCrc32()});
          }) {}
    // A 184-byte payload: the bytes given, then stuffing.
    void payload(const Bytes& bytes, bool unit_start) {
        Bytes p(184, 0xFF);
        std::copy(bytes.begin(), bytes.end(), p.begin());
        assembler_.payload(p.data(), 184, unit_start);
    }
    void discard() { assembler_.discard(); }

    std::vector<Seen> seen;

  private:
    SectionAssembler assembler_;
};

Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& part : parts) {
        psisi_test::append(out, part);
    }
    return out;
}

TEST(SectionAssembler, SectionsAsTheyLieInPackets) {
    const Bytes pat = psisi_test::longSection(0x00, 1, 0, {0, 1, 0xE1, 0x00});
    const Bytes tdt = {0x70, 0x70, 0x05, 0xE8, 0x7A, 0x12, 0x00, 0x00};  // short form, no CRC
    Bytes broken = pat;
    broken.back() ^= 1;
    {
        SCOPED_TRACE("three sections in one packet, then stuffing");
        Assembly a;
        a.payload(concat({{0}, pat, broken, tdt}), true);
        ASSERT_EQ(a.seen.size(), 3u);
        EXPECT_TRUE(a.seen[0].intact);
        EXPECT_FALSE(a.seen[1].intact);
        EXPECT_EQ(a.seen[2].table_id, 0x70);
        EXPECT_EQ(a.seen[2].length, 8u);
    }
    for (size_t split : {1, 2, 5}) {
        SCOPED_TRACE("a header split after " + std::to_string(split) + " bytes");
        // pointer_field, a section that ends `split` bytes before the end of the payload, the
        // start of a PAT; the PAT goes on in the next packet.
        const Bytes first = psisi_test::longSection(0x42, 1, 0, Bytes(184 - 1 - split - 12, 0x20));
        Assembly a;
        a.payload(concat({{0}, first, Bytes(pat.begin(), pat.begin() + static_cast<long>(split))}), true);
        a.payload(Bytes(pat.begin() + static_cast<long>(split), pat.end()), false);
        ASSERT_EQ(a.seen.size(), 2u);
        EXPECT_TRUE(a.seen[0].intact && a.seen[1].intact);
        EXPECT_EQ(a.seen[1].table_id, 0x00);
        EXPECT_EQ(a.seen[1].length, pat.size());
    }
    const Bytes sdt = psisi_test::longSection(0x42, 1, 0, Bytes(300, 0x20));
    const Bytes head(sdt.begin(), sdt.begin() + 183);
    const Bytes tail(sdt.begin() + 183, sdt.end());
    {
        SCOPED_TRACE("the end of a section before the pointed-to start of the next");
        Assembly a;
        a.payload(concat({{0}, head}), true);
        a.payload(concat({{static_cast<unsigned char>(tail.size())}, tail, pat}), true);
        ASSERT_EQ(a.seen.size(), 2u);
        EXPECT_TRUE(a.seen[0].intact && a.seen[1].intact);
        EXPECT_EQ(a.seen[0].length, sdt.size());
    }
    {
        SCOPED_TRACE("a lost packet, and a section cut short by the next one");
        Assembly a;
        a.payload(concat({{0}, head}), true);
        a.discard();
        a.payload(tail, false);
        EXPECT_EQ(a.seen.size(), 0u);
        a.payload(concat({{0}, head}), true);
        a.payload(concat({{0}, pat}), true);
        ASSERT_EQ(a.seen.size(), 1u);
        EXPECT_EQ(a.seen[0].table_id, 0x00);
    }
    {
        SCOPED_TRACE("a pointer_field beyond the payload, a section_length beyond 4093");
        Assembly a;
        a.payload({183}, true);
        a.payload(tail, false);
        a.payload({0, 0x42, 0xFF, 0xFE, 0, 1, 0xC1, 0, 0}, true);
        a.payload(Bytes(184, 0), false);
        EXPECT_EQ(a.seen.size(), 0u);
    }
}

}  // namespace
