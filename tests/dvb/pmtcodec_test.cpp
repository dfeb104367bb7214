/*
 * Checks the PMT codec at byte level: stream-type text and ES classes, attributes drawn from
 * descriptors, raw entry bytes, merging of a repeated PID, lengths that overrun, the section size
 * limit and the text dump. pmtBody and entry assemble the body after the long header with its
 * reserved bits set. longSection from the shared helpers adds the header and CRC, and decodePmt
 * runs PmtCodec on the result. Decoded PMTs are re-encoded, given a CRC and decoded again, so raw
 * entries and stream order must survive the round trip.
 */
#include "dvb/psisi/pmtcodec.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <stdexcept>

#include "dvb/psisi/pmt.h"
#include "orm/attributenames.h"
#include "psisi_test_support.h"
#include "utils.h"

namespace {

using psisi_test::Bytes;
using psisi_test::LogCapture;

// Same ownership handoff as for the PAT: the Section is released and static_cast to PMT.
std::unique_ptr<PMT> decodePmt(const Bytes& section) {
    SectionData sd = psisi_test::sectionData(section);
    std::unique_ptr<Section> s = PmtCodec().decodeSection(&sd);
    return std::unique_ptr<PMT>(static_cast<PMT*>(s.release()));
}

// PCR PID, program_info and stream entries after the long header.
Bytes pmtBody(int pcr_pid, const Bytes& program_info, const std::vector<Bytes>& entries) {
    // PCR PID and program_info_length each take two bytes with reserved top bits 0xE0 and 0xF0;
    // the length's upper bits are ORed into the first byte.
    Bytes b = {static_cast<unsigned char>(0xE0 | (pcr_pid >> 8)), static_cast<unsigned char>(pcr_pid),
               static_cast<unsigned char>(0xF0 | (program_info.size() >> 8)),
               static_cast<unsigned char>(program_info.size())};
    psisi_test::append(b, program_info);
    for (const Bytes& e : entries) {
        psisi_test::append(b, e);
    }
    return b;
}

// One ES loop entry: stream_type, a PID under reserved bits 0xE0, ES_info_length under 0xF0, then
// the descriptors verbatim. Byte 4 is the low byte of ES_info_length.
Bytes entry(int stream_type, int pid, const Bytes& descriptors) {
    Bytes e = {static_cast<unsigned char>(stream_type), static_cast<unsigned char>(0xE0 | (pid >> 8)),
               static_cast<unsigned char>(pid), static_cast<unsigned char>(0xF0 | (descriptors.size() >> 8)),
               static_cast<unsigned char>(descriptors.size())};
    psisi_test::append(e, descriptors);
    return e;
}

// Descriptors that decide the class of stream_type 0x06 entries. AC3_STEREO carries a flags byte
// 0x80 and one more byte, while AC3_PLAIN has only a zero flags byte.
const Bytes SUBTITLING = {0x59, 0x08, 'd', 'e', 'u', 0x10, 0x00, 0x01, 0x00, 0x01};
const Bytes TELETEXT = {0x56, 0x05, 'd', 'e', 'u', 0x09, 0x00};
const Bytes AC3_STEREO = {0x6A, 0x02, 0x80, 0x42};
const Bytes AC3_PLAIN = {0x6A, 0x01, 0x00};

TEST(PmtCodec, StreamTypesAndClasses) {
    struct Case {
        int stream_type;
        Bytes descriptors;
        std::string text;
        EsClass es_class;
    };
    // Types without a table entry get text by range: 0x24, 0x42 and 0x7E give the reserved text,
    // 0x7F the IPMP text, 0x81, 0x86 and 0xEA User Private, and 0x00 its own reserved line. Class
    // does not follow the text: 0x42 and 0xEA count as video, 0x81 as audio and 0x86 as other.
    const std::string reserved = " - Rec. ITU-T H.222.0 | ISO/IEC 13818-1 Reserved";
    const Case cases[] = {
        {0x01, {}, "0x01 - ISO/IEC 11172-2 Video", ES_VIDEO},
        {0x02, {}, "0x02 - " + pmt_stream_type_text.at(0x02), ES_VIDEO},
        {0x1B, {}, "0x1B - " + pmt_stream_type_text.at(0x1B), ES_VIDEO},
        {0x42, {}, "0x42" + reserved, ES_VIDEO},
        {0xEA, {}, "0xEA - User Private", ES_VIDEO},
        {0x03, {}, "0x03 - ISO/IEC 11172-3 Audio", ES_AUDIO},
        {0x04, {}, "0x04 - ISO/IEC 13818-3 Audio", ES_AUDIO},
        {0x0F, {}, "0x0F - ISO/IEC 13818-7 Audio with ADTS transport syntax", ES_AUDIO},
        {0x11, {}, "0x11 - " + pmt_stream_type_text.at(0x11), ES_AUDIO},
        {0x81, {}, "0x81 - User Private", ES_AUDIO},
        {0x86, {}, "0x86 - User Private", ES_OTHER},
        {0x24, {}, "0x24" + reserved, ES_OTHER},
        {0x7E, {}, "0x7E" + reserved, ES_OTHER},
        {0x7F, {}, "0x7F - IPMP stream", ES_OTHER},
        {0x00, {}, "0x00 - ITU-T | ISO/IEC Reserved", ES_OTHER},
        {0x06, {}, "0x06 - " + pmt_stream_type_text.at(0x06), ES_OTHER},
        {0x06, SUBTITLING, "", ES_SUBTITLE},
        {0x06, TELETEXT, "", ES_TELETEXT},
        {0x06,
         [] {
             // Teletext followed by subtitling is classed as subtitle.
             Bytes b = TELETEXT;
             psisi_test::append(b, SUBTITLING);
             return b;
         }(),
         "", ES_SUBTITLE},
        {0x06,
         [] {
             // Subtitling followed by the flagged AC-3 descriptor is classed as audio, while
             // AC3_PLAIN on its own leaves the entry as other.
             Bytes b = SUBTITLING;
             psisi_test::append(b, AC3_STEREO);
             return b;
         }(),
         "", ES_AUDIO},
        {0x06, AC3_PLAIN, "", ES_OTHER},
    };
    // Each case is one entry at PID 0x101 in an otherwise empty PMT. The text is compared only
    // when the case gives one, and a failure prints the stream type in hex.
    for (const Case& c : cases) {
        auto pmt = decodePmt(psisi_test::longSection(
            0x02, 1, 0, pmtBody(0x100, {}, {entry(c.stream_type, 0x101, c.descriptors)})));
        ASSERT_EQ(pmt->streams.count(0x101), 1u);
        const PmtEsPayload& es = pmt->streams.at(0x101);
        EXPECT_EQ(es.stream_type, c.stream_type);
        EXPECT_EQ(es.es_class, c.es_class) << std::hex << c.stream_type;
        if (!c.text.empty()) {
            EXPECT_EQ(es.attributes.at(PMT_STREAM_TYPE).get<std::string>(), c.text);
        }
    }
    // Pins both table sizes, so any added entry shows up here.
    EXPECT_EQ(pmt_stream_type_text.size(), 37u);
    EXPECT_EQ(pmt_stream_type_description.size(), 6u);
}

TEST(PmtCodec, DecodesFieldsDescriptorsAndRawEntries) {
    // The 22-bit rate value 1 sits under two reserved bits and becomes the attribute 400 (50
    // bytes/s times 8). ca carries CA system 0x0B00 and CA PID 0x123, and lang gives "eng".
    const Bytes max_rate = {0x0E, 0x03, 0xC0, 0x00, 0x01};
    const Bytes ca = {0x09, 0x04, 0x0B, 0x00, 0xE1, 0x23};
    const Bytes lang = {0x0A, 0x04, 'e', 'n', 'g', 0x00};
    // The single descriptor byte 0x18 yields frame rate "25".
    const Bytes video = entry(0x02, 0x100, {0x02, 0x01, 0x18});
    Bytes audio_descriptors = ca;
    psisi_test::append(audio_descriptors, lang);
    const Bytes audio = entry(0x04, 0x101, audio_descriptors);
    Bytes program_info = max_rate;
    psisi_test::append(program_info, lang);

    LogCapture log(google::GLOG_WARNING);
    // program_info holds max_rate and lang, but only the bitrate becomes a program attribute; the
    // bytes stay whole in program_info.
    auto pmt =
        decodePmt(psisi_test::longSection(0x02, 0x0042, 7, pmtBody(0x1FF, program_info, {video, audio})));
    EXPECT_TRUE(log.lines().empty());
    EXPECT_EQ(pmt->getSectionType(), ST_PMT);
    EXPECT_EQ(pmt->version, 7);
    EXPECT_EQ(pmt->program_number, 0x42);
    EXPECT_EQ(pmt->pcr_pid, 0x1FF);
    // Only the maximum bitrate reaches the program's attributes.
    EXPECT_EQ(pmt->attributes, (AttributeMap{{MAXIMUM_BITRATE, 400}}));
    EXPECT_EQ(pmt->program_info, program_info);
    ASSERT_EQ(pmt->streams.size(), 2u);
    EXPECT_EQ(pmt->streams.at(0x100).attributes.at(FRAME_RATE).get<std::string>(), "25");
    EXPECT_EQ(pmt->streams.at(0x100).raw, video);
    const PmtEsPayload& a = pmt->streams.at(0x101);
    EXPECT_EQ(a.pid, 0x101);
    // The CA descriptor adds no attributes yet stays inside raw, which is the whole entry as read.
    EXPECT_EQ(a.attributes.count(CA_SYSTEM_ID), 0u);
    EXPECT_EQ(a.attributes.count(CA_PID), 0u);
    EXPECT_EQ(a.attributes.at(ISO_639_LANGUAGE_CODE).get<std::string>(), "eng");
    EXPECT_EQ(a.raw, audio);

    // Re-encoding keeps program_info and every entry, CA descriptor included.
    SectionData out;
    // The encoded version comes from out.version_number, not from the decoded PMT.
    out.version_number = 12;
    const unsigned n = PmtCodec().encodeSection(pmt.get(), &out);
    // The count is 8 header bytes, 4 for PCR PID and program_info_length, the program_info and
    // each raw entry, with no CRC.
    EXPECT_EQ(n, 12 + program_info.size() + video.size() + audio.size());
    out.appendCrc32();
    auto back = decodePmt(Bytes(out.bytes, out.bytes + out.length));
    EXPECT_EQ(back->version, 12);
    EXPECT_EQ(back->program_number, 0x42);
    EXPECT_EQ(back->pcr_pid, 0x1FF);
    EXPECT_EQ(back->program_info, program_info);
    ASSERT_EQ(back->streams.size(), 2u);
    for (const auto& [pid, es] : pmt->streams) {
        EXPECT_EQ(back->streams.at(pid).raw, es.raw);
        EXPECT_EQ(back->streams.at(pid).attributes, es.attributes);
        EXPECT_EQ(back->streams.at(pid).es_class, es.es_class);
    }
}

// Receivers read the order of the ES loop as a preference (the first audio stream is the default
// language), so the streams are encoded in the order of the loop they were decoded from.
TEST(PmtCodec, ReencodedSectionKeepsTheStreamOrderByteForByte) {
    const Bytes deu = entry(0x04, 0x102, {0x0A, 0x04, 'd', 'e', 'u', 0x00});
    const Bytes eng = entry(0x04, 0x101, {0x0A, 0x04, 'e', 'n', 'g', 0x00});
    const Bytes video = entry(0x02, 0x100, {});
    const Bytes teletext = entry(0x06, 0x1FF0, TELETEXT);
    // The loop order 0x102, 0x100, 0x1FF0, 0x101 is not PID order. A byte-for-byte match, CRC
    // included, therefore shows the encoder keeps decode order.
    const Bytes source = psisi_test::longSection(0x02, 9, 4, pmtBody(0x100, {}, {deu, video, teletext, eng}));
    auto pmt = decodePmt(source);
    SectionData out;
    out.version_number = 4;
    PmtCodec().encodeSection(pmt.get(), &out);
    out.appendCrc32();
    EXPECT_EQ(Bytes(out.bytes, out.bytes + out.length), source);

    // A stream taken out leaves the others in their order; streams made without a loop position
    // come after them, by PID.
    pmt->streams.erase(0x100);
    // A stream with only pid and raw set has no loop position, so it goes after the three kept
    // entries even though 0x50 is the lowest PID.
    PmtEsPayload added;
    added.pid = 0x50;
    added.raw = entry(0x03, 0x50, {});
    pmt->streams[0x50] = added;
    // The reset leaves version_number at its default and section_length shrinks, so the comparison
    // skips the first 12 bytes.
    out = SectionData();
    PmtCodec().encodeSection(pmt.get(), &out);
    Bytes expected = Bytes(source.begin(), source.begin() + 12);
    for (const Bytes& e : {deu, teletext, eng, added.raw}) {
        psisi_test::append(expected, e);
    }
    EXPECT_EQ(Bytes(out.bytes + 12, out.bytes + out.length), Bytes(expected.begin() + 12, expected.end()));
}

TEST(PmtCodec, PidListedTwiceMergesIntoOneRecord) {
    const Bytes first = entry(0x06, 0x200, {0x0A, 0x04, 'e', 'n', 'g', 0x00});
    // Both entries carry PID 0x200. The merged record takes raw and the audio class from the
    // second entry but keeps the first language: "eng" stays although the second entry says "deu".
    const Bytes second = entry(0x06, 0x200, {0x0A, 0x04, 'd', 'e', 'u', 0x00, 0x6A, 0x02, 0x80, 0x42});
    auto pmt = decodePmt(psisi_test::longSection(0x02, 1, 0, pmtBody(0x200, {}, {first, second})));
    ASSERT_EQ(pmt->streams.size(), 1u);
    const PmtEsPayload& es = pmt->streams.at(0x200);
    EXPECT_EQ(es.raw, second);
    EXPECT_EQ(es.attributes.at(ISO_639_LANGUAGE_CODE).get<std::string>(), "eng");
    EXPECT_EQ(es.es_class, ES_AUDIO);
}

TEST(PmtCodec, LengthsThatDoNotFit) {
    // 16 bytes: nothing but the header, PCR PID and CRC.
    {
        LogCapture log(google::GLOG_WARNING);
        // 8 header bytes, 4 for PCR PID and program_info_length, and 4 for the CRC make 16 bytes
        // with an empty ES loop, which logs nothing.
        auto pmt = decodePmt(psisi_test::longSection(0x02, 1, 0, pmtBody(0x100, {}, {})));
        EXPECT_TRUE(pmt->streams.empty());
        EXPECT_TRUE(log.lines().empty());
    }
    // program_info_length beyond the section.
    {
        Bytes body = pmtBody(0x100, {0x0E, 0x03, 0x00, 0x00, 0x01}, {});
        // Five program_info bytes are present, but the low length byte claims 9. That ends at byte
        // 21, while the data before the CRC ends at 17, so decoding throws length_error.
        body[3] = 0x09;
        SectionData sd = psisi_test::sectionData(psisi_test::longSection(0x02, 1, 0, body));
        EXPECT_THROW(PmtCodec().decodeSection(&sd), std::length_error);
    }
    // The last entry's ES_info_length runs past the CRC: the entry keeps what is there.
    {
        const Bytes video = entry(0x02, 0x100, {});
        Bytes audio = entry(0x03, 0x101, {0x0A, 0x04, 'e', 'n', 'g', 0x00});
        // ES_info_length becomes 32. The audio descriptors start at section byte 22 and would end
        // at 54, but the CRC starts at 28, so remaining = 28 - 54 = -26. The six bytes present are
        // kept, and raw is rebuilt with ES_info_length 6.
        audio[4] = 0x20;
        LogCapture log(google::GLOG_WARNING);
        auto pmt = decodePmt(psisi_test::longSection(0x02, 1, 0, pmtBody(0x100, {}, {video, audio})));
        EXPECT_EQ(log.count("remaining=-26"), 1);
        ASSERT_EQ(pmt->streams.size(), 2u);
        const PmtEsPayload& a = pmt->streams.at(0x101);
        EXPECT_EQ(a.attributes.at(ISO_639_LANGUAGE_CODE).get<std::string>(), "eng");
        EXPECT_EQ(a.raw, entry(0x03, 0x101, {0x0A, 0x04, 'e', 'n', 'g', 0x00}));
    }
    // Two bytes that cannot form an entry.
    {
        LogCapture log(google::GLOG_WARNING);
        // {0x03, 0xE1} is shorter than the 5-byte entry header, so it is dropped with a
        // remaining=2 warning and only the video entry decodes.
        auto pmt = decodePmt(
            psisi_test::longSection(0x02, 1, 0, pmtBody(0x100, {}, {entry(0x02, 0x100, {}), {0x03, 0xE1}})));
        EXPECT_EQ(pmt->streams.size(), 1u);
        EXPECT_EQ(log.count("remaining=2"), 1);
    }
}

TEST(PmtCodec, EncodesAtMost1021BytesOfSectionLengthAndDumps) {
    PMT pmt(ST_PMT);
    pmt.program_number = 5;
    pmt.pcr_pid = 0x100;
    pmt.program_info.assign(1008, 0x00);
    SectionData sd;
    // 1008 bytes of program_info give 12 + 1008 = 1020 bytes, so section_length = 1020 - 3 + 4 =
    // 1021, the largest accepted; one more byte throws length_error.
    EXPECT_EQ(PmtCodec().encodeSection(&pmt, &sd), 12u + 1008);
    pmt.program_info.push_back(0);
    EXPECT_THROW(PmtCodec().encodeSection(&pmt, &sd), std::length_error);

    PMT small(ST_PMT);
    small.program_number = 1;
    small.pcr_pid = 256;
    small.attributes = {{MAXIMUM_BITRATE, 400}};
    // operator[] creates the record at PID 256 holding only the type text, which is enough for the
    // dump.
    small.streams[256].attributes = {{PMT_STREAM_TYPE, "0x02 - x"}};
    // The program block uses rules of 44 dashes. The ES block opens with a rule of 27 dashes and
    // ends with a bare "|" line.
    const std::string rule = "+" + std::string(44, '-') + "\n";
    EXPECT_EQ(small.toFancyString(), rule + "| program 1 PCR PID 256\n| +- maximum_bitrate : 400\n+" +
                                         std::string(27, '-') +
                                         "\n| ES PID 256\n| +- pmt_stream_type : 0x02 - x\n|\n" + rule);
}

}  // namespace
