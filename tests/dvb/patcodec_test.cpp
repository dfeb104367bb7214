/*
 * Exercises the PAT codec and the codec registry through byte-level round trips. decodePat wraps
 * section bytes built by the shared test helpers into SectionData, decodes them with a fresh
 * PatCodec and downcasts the result. The tests check the decoded fields, the warnings caught by
 * LogCapture, the exact bytes encodeSection writes, the 1021-byte section_length limit and the
 * text dump. Encoded sections get a CRC appended before they go back through decodePat.
 */
#include "dvb/psisi/patcodec.h"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>

#include "dvb/psisi/codecfactory.h"
#include "dvb/psisi/pat.h"
#include "psisi_test_support.h"

namespace {

using psisi_test::Bytes;
using psisi_test::LogCapture;

// Takes ownership of the decoded Section and static_casts it to PAT, which relies on PatCodec
// returning a PAT for these sections; a failed decode throws before the cast.
std::unique_ptr<PAT> decodePat(const Bytes& section) {
    SectionData sd = psisi_test::sectionData(section);
    std::unique_ptr<Section> s = PatCodec().decodeSection(&sd);
    return std::unique_ptr<PAT>(static_cast<PAT*>(s.release()));
}

// The registry is keyed by table_id and holds exactly four entries, so at() throws
// std::out_of_range for 0x70 and 0x73. Only the 0x00 entry is checked for its concrete type; the
// others are only checked to be non-null.
TEST(CodecFactory, HoldsExactlyTheFourTableCodecs) {
    auto& codecs = CodecFactory::getInstance().codecs;
    EXPECT_EQ(codecs.size(), 4u);
    EXPECT_NE(dynamic_cast<PatCodec*>(codecs.at(0x00)), nullptr);
    EXPECT_NE(codecs.at(0x02), nullptr);
    EXPECT_NE(codecs.at(0x40), nullptr);
    EXPECT_NE(codecs.at(0x42), nullptr);
    EXPECT_THROW(codecs.at(0x70), std::out_of_range);
    EXPECT_THROW(codecs.at(0x73), std::out_of_range);
    // PAT and PMT below the 0.5 s that monitoring probes allow, SDT well below its 2 s.
    EXPECT_EQ(codecs.at(0x00)->transmitIntervalUs(), 400000u);
    EXPECT_EQ(codecs.at(0x02)->transmitIntervalUs(), 400000u);
    EXPECT_EQ(codecs.at(0x42)->transmitIntervalUs(), 500000u);
    // Intervals are in microseconds, so 0x40 gets the longest one at 1 s.
    EXPECT_EQ(codecs.at(0x40)->transmitIntervalUs(), 1000000u);
    // getInstance returns the same object on every call, so all callers share one codecs map.
    EXPECT_EQ(&CodecFactory::getInstance(), &CodecFactory::getInstance());
}

TEST(PatCodec, DecodesProgramsNetworkPidAndReportsLeftoverBytes) {
    // Captures warnings and above from here to the end of the test, so each emptiness check covers
    // everything decoded so far, and the leftover-byte case comes last.
    LogCapture log(google::GLOG_WARNING);
    // A PAT with no entries: with no program 0 entry, nid_pid reads as -1.
    auto empty = decodePat(psisi_test::longSection(0x00, 0x1234, 3, {}));
    EXPECT_EQ(empty->payload.version, 3);
    EXPECT_EQ(empty->payload.transport_stream_id, 0x1234);
    EXPECT_EQ(empty->payload.nid_pid, -1);
    EXPECT_TRUE(empty->payload.programs.empty());
    EXPECT_EQ(empty->getSectionType(), ST_PAT);
    EXPECT_TRUE(log.lines().empty());

    // Each 4-byte entry is program_number followed by a PID whose top three reserved bits are set.
    // 0xE010 masks to 16 for program 0, which becomes nid_pid rather than a program, and 0xE100
    // masks to 256 for program 1.
    auto pat =
        decodePat(psisi_test::longSection(0x00, 1, 0, {0x00, 0x00, 0xe0, 0x10, 0x00, 0x01, 0xe1, 0x00}));
    EXPECT_EQ(pat->payload.nid_pid, 16);
    EXPECT_EQ(pat->payload.programs, (std::unordered_map<int, int>{{1, 256}}));

    // The first PID of a program wins; a later network PID replaces an earlier one.
    auto twice = decodePat(psisi_test::longSection(
        0x00, 1, 0,
        {0x00, 0x05, 0xe0, 0x20, 0x00, 0x00, 0xe0, 0x10, 0x00, 0x05, 0xe0, 0x30, 0x00, 0x00, 0xe0, 0x11}));
    EXPECT_EQ(twice->payload.programs, (std::unordered_map<int, int>{{5, 0x20}}));
    EXPECT_EQ(twice->payload.nid_pid, 0x11);
    EXPECT_TRUE(log.lines().empty());

    // Six body bytes hold one full entry plus two that cannot form another. The entry is kept, and
    // exactly one warning reports remaining=2.
    auto odd = decodePat(psisi_test::longSection(0x00, 1, 0, {0x00, 0x01, 0xe1, 0x00, 0x00, 0x02}));
    EXPECT_EQ(odd->payload.programs.size(), 1u);
    EXPECT_EQ(log.count("remaining=2"), 1);
}

TEST(PatCodec, RefusesShortSectionsAndOtherTables) {
    // Dropping the last byte of an otherwise valid empty PAT makes decodeSection throw
    // length_error with this exact message.
    Bytes short_pat = psisi_test::longSection(0x00, 1, 0, {});
    short_pat.pop_back();
    SectionData sd = psisi_test::sectionData(short_pat);
    try {
        PatCodec().decodeSection(&sd);
        FAIL();
    } catch (const std::length_error& e) {
        EXPECT_STREQ(e.what(), "Too short section data");
    }
    // A well-formed PMT section with table_id 0x02 is rejected on table_id alone, as
    // invalid_argument.
    SectionData pmt = psisi_test::sectionData(psisi_test::longSection(0x02, 1, 0, {0xe1, 0x00, 0xf0, 0x00}));
    try {
        PatCodec().decodeSection(&pmt);
        FAIL();
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "Bad table_id");
    }
}

TEST(PatCodec, EncodingWritesTheFixedTransportStreamIdAndNoNetworkPid) {
    // Prepares the CRC support that appendCrc32 uses below.
    psisi_test::initCrc();
    PAT pat(ST_PAT);
    pat.payload.transport_stream_id = 0x1234;
    pat.payload.nid_pid = 16;
    pat.payload.programs = {{1, 256}};
    SectionData sd;
    sd.version_number = 9;
    // Encoding writes 8 header bytes plus 4 per program and no CRC; both the return value and
    // sd.length give that count.
    ASSERT_EQ(PatCodec().encodeSection(&pat, &sd), 12u);
    EXPECT_EQ(sd.length, 12u);
    // transport_stream_id is written as 2 whatever the payload holds, and nid_pid 16 produces no
    // program 0 entry. section_length 0x00D = 13 counts 5 bytes after the length field, one 4-byte
    // entry and the 4-byte CRC still to come. Byte 5 puts version 9 into bits 1-5, with the
    // reserved bits and current_next_indicator set.
    EXPECT_EQ(Bytes(sd.bytes, sd.bytes + 12),
              (Bytes{0x00, 0xB0, 0x0D, 0x00, 0x02, 0xC1 | (9 << 1), 0x00, 0x00, 0x00, 0x01, 0xE1, 0x00}));
    // With the CRC appended the section decodes again. The version comes from sd.version_number,
    // the id reads back as 2 and nid_pid as -1.
    sd.appendCrc32();
    auto back = decodePat(Bytes(sd.bytes, sd.bytes + sd.length));
    EXPECT_EQ(back->payload.version, 9);
    EXPECT_EQ(back->payload.transport_stream_id, 2);
    EXPECT_EQ(back->payload.nid_pid, -1);
    EXPECT_EQ(back->payload.programs, pat.payload.programs);
}

TEST(PatCodec, EncodesAtMost253Programs) {
    PAT pat(ST_PAT);
    for (int i = 1; i <= 253; ++i) {
        pat.payload.programs[i] = 0x100 + i;
    }
    SectionData sd;
    // 253 entries give 8 + 1012 = 1020 bytes, and section_length = 1020 - 3 + 4 (CRC) = 1021. Here
    // it is read from the low nibble of byte 1 and all of byte 2.
    EXPECT_EQ(PatCodec().encodeSection(&pat, &sd), 8u + 4 * 253);
    EXPECT_EQ(((sd.bytes[1] & 0x0F) << 8) | sd.bytes[2], 1021);
    // A 254th program would need section_length 1025, above 1021, so encoding throws. The fresh
    // SectionData shows nothing was written before the check.
    pat.payload.programs[254] = 0x1FE;
    SectionData untouched;
    try {
        PatCodec().encodeSection(&pat, &untouched);
        FAIL();
    } catch (const std::length_error& e) {
        EXPECT_STREQ(e.what(), "section_length to big");
    }
    EXPECT_EQ(untouched.length, 0u);
    EXPECT_EQ(untouched.bytes[0], 0);
}

TEST(PatCodec, DumpsTransportStreamNetworkPidAndPrograms) {
    PAT pat(ST_PAT);
    pat.payload.transport_stream_id = 2;
    pat.payload.programs = {{1, 256}};
    // The dump frames the header and the program list with rules of '+' and 49 dashes. nid_pid
    // prints as -1 when unset, and each program line pads the number and ends with a space.
    const std::string rule = "+" + std::string(49, '-') + "\n";
    EXPECT_EQ(pat.toFancyString(), rule + "| transport_stream_id 2\n| +- nid_pid : -1\n" + rule +
                                       "| program 1      -> pmt pid 256 \n" + rule);
}

}  // namespace
