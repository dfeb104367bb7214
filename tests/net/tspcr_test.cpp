// The PCR field as the transmit ring and the FIFO read it and tests write it.
#include "net/linux_pf_packet/tspcr.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>

namespace {

TEST(TsPcr, WrittenValuesReadBackWithFlags) {
    struct Case {
        uint64_t pcr27;
        bool discontinuity;
    };
    const uint64_t max = (uint64_t{1} << 33) * 300 - 1;
    const Case cases[] = {{0, false},  {299, true},       {300, false}, {27000000ull * 3600 + 123, false},
                          {max, true}, {max - 299, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pcr27);
        std::array<unsigned char, 188> p{};
        p.fill(0xFF);
        p[0] = 0x47;
        p[3] = 0x10;
        EXPECT_FALSE(tspcr::hasPcr(p.data()));
        tspcr::writePcr(p.data(), c.pcr27, c.discontinuity);
        EXPECT_TRUE(tspcr::hasPcr(p.data()));
        EXPECT_EQ(p[3], 0x30);
        EXPECT_EQ(p[4], 7);
        EXPECT_EQ(tspcr::readPcr(p.data()), c.pcr27);
        EXPECT_EQ(tspcr::discontinuity(p.data()), c.discontinuity);
        EXPECT_EQ(tspcr::pcrTicks(p.data()), c.pcr27 * 50 / 27);
        // The six reserved bits between base and extension are ones.
        EXPECT_EQ(p[10] & 0x7E, 0x7E);
        EXPECT_EQ(p[12], 0xFF);
    }
    // One 33-bit turn later the field reads the same.
    std::array<unsigned char, 188> p{};
    tspcr::writePcr(p.data(), max + 1 + 4500);
    EXPECT_EQ(tspcr::readPcr(p.data()), 4500u);
}

TEST(TsPcr, PcrNeedsFieldLengthAndFlag) {
    std::array<unsigned char, 188> p{};
    tspcr::writePcr(p.data(), 1000);
    ASSERT_TRUE(tspcr::hasPcr(p.data()));
    auto without = [&](int byte, unsigned char value) {
        std::array<unsigned char, 188> q = p;
        q[byte] = value;
        return tspcr::hasPcr(q.data());
    };
    EXPECT_FALSE(without(3, 0x10));  // no adaptation field
    EXPECT_FALSE(without(4, 0));     // field of length 0
    EXPECT_FALSE(without(5, 0x80));  // flags without the PCR flag
}

}  // namespace
