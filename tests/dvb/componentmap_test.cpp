/*
 * Checks mapComponents, which pairs a candidate program's elementary streams with those of a
 * reference program by kind, language and PMT order. The cases show how it chooses the output PCR
 * PID, which PIDs are left unmatched, and how unmatchedText describes them. A second test shows
 * that the output's PMT PID is never handed to a component.
 */
#include "dvb/componentmap.h"

#include <gtest/gtest.h>

#include "orm/attributenames.h"

namespace {

// One component: its PID, its kind and its language, where an empty string means none.
struct Es {
    int pid;
    EsClass kind;
    const char* language;
};

std::unordered_map<int, PmtEsPayload> streams(std::vector<Es> list) {
    std::unordered_map<int, PmtEsPayload> out;
    int index = 0;
    for (const Es& e : list) {
        PmtEsPayload p;
        p.pid = e.pid;
        p.es_class = e.kind;
        p.stream_type = e.kind == ES_VIDEO ? 0x1B : 0x03;
        // The position in the list becomes the loop index, so each case's list order is its PMT
        // order.
        p.loop_index = index++;
        // An empty language leaves the language attribute absent.
        if (e.language[0] != '\0') {
            p.attributes[ISO_639_LANGUAGE_CODE] = std::string(e.language);
        }
        // Keyed by PID, so a repeated PID keeps only its last entry.
        out[e.pid] = p;
    }
    return out;
}

// The reference carries video 0x100, audio eng 0x101, audio deu 0x102 and a subtitle 0x103; its
// PCR on the video.
TEST(ComponentMapTest, ComponentsGoToTheirCounterpartsByKindLanguageAndOrder) {
    const auto reference = streams({{0x100, ES_VIDEO, ""},
                                    {0x101, ES_AUDIO, "eng"},
                                    {0x102, ES_AUDIO, "deu"},
                                    {0x103, ES_SUBTITLE, "eng"}});
    // Each case holds the candidate and its PCR, then the expected candidate-to-output PID map,
    // output PCR, unmatched PIDs in order, and text.
    struct Case {
        const char* what;
        std::vector<Es> candidate;
        int candidate_pcr;
        std::map<int, int> pids;
        int pcr;
        std::vector<int> unmatched;
        const char* text;
    };
    // In the reordered-languages case, deu 0x201 maps to 0x102 and eng 0x202 to 0x101, so language
    // wins over order. In the case with more components, the second video 0x210 and second
    // subtitle 0x205 have no counterpart and are listed in candidate order.
    const std::vector<Case> cases = {
        {"the reference itself",
         {{0x100, ES_VIDEO, ""},
          {0x101, ES_AUDIO, "eng"},
          {0x102, ES_AUDIO, "deu"},
          {0x103, ES_SUBTITLE, "eng"}},
         0x100,
         {{0x100, 0x100}, {0x101, 0x101}, {0x102, 0x102}, {0x103, 0x103}},
         0x100,
         {},
         ""},
        {"languages in another order",
         {{0x200, ES_VIDEO, ""}, {0x201, ES_AUDIO, "deu"}, {0x202, ES_AUDIO, "eng"}},
         0x200,
         {{0x200, 0x100}, {0x201, 0x102}, {0x202, 0x101}},
         0x100,
         {},
         ""},
        {"no languages: by order",
         {{0x200, ES_VIDEO, ""}, {0x201, ES_AUDIO, ""}, {0x202, ES_AUDIO, ""}},
         0x200,
         {{0x200, 0x100}, {0x201, 0x101}, {0x202, 0x102}},
         0x100,
         {},
         ""},
        {"a language the reference lacks is left out",
         {{0x200, ES_VIDEO, ""}, {0x201, ES_AUDIO, "fra"}, {0x202, ES_AUDIO, "eng"}},
         0x200,
         {{0x200, 0x100}, {0x202, 0x101}},
         0x100,
         {0x201},
         "0x0201 audio fra"},
        {"more components than the reference",
         {{0x200, ES_VIDEO, ""}, {0x210, ES_VIDEO, ""}, {0x204, ES_SUBTITLE, ""}, {0x205, ES_SUBTITLE, ""}},
         0x200,
         {{0x200, 0x100}, {0x204, 0x103}},
         0x100,
         {0x210, 0x205},
         "0x0210 video, 0x0205 subtitle"},
        {"PCR on a PID of its own goes to a free PID",
         {{0x200, ES_VIDEO, ""}, {0x201, ES_AUDIO, "eng"}},
         0x1F0,
         {{0x200, 0x100}, {0x201, 0x101}, {0x1F0, 0x1FF0}},
         0x1FF0,
         {},
         ""},
        {"PCR on a component",
         {{0x200, ES_VIDEO, ""}, {0x201, ES_AUDIO, "deu"}},
         0x201,
         {{0x200, 0x100}, {0x201, 0x102}},
         0x102,
         {},
         ""},
        {"teletext has no counterpart",
         {{0x300, ES_TELETEXT, "eng"}},
         -1,
         {},
         -1,
         {0x300},
         "0x0300 teletext eng"},
    };
    for (const Case& c : cases) {
        const auto candidate = streams(c.candidate);
        // The fifth argument is the output's PMT PID; 0x1000 is clear of every reference PID here,
        // so nothing is left out for it.
        const ComponentMap map = mapComponents(reference, 0x100, candidate, c.candidate_pcr, 0x1000);
        EXPECT_EQ(map.pids, c.pids) << c.what;
        EXPECT_EQ(map.pcr_pid, c.pcr) << c.what;
        EXPECT_EQ(map.unmatched, c.unmatched) << c.what;
        // The text names each unmatched PID with its kind and language, for example "0x0201 audio
        // fra".
        EXPECT_EQ(map.unmatchedText(candidate), c.text) << c.what;
    }
}

// The regenerated PMT owns the output's PMT PID: a component of the reference there is left out,
// and a PCR of its own goes to the reference's PCR-only PID, else to a free one.
TEST(ComponentMapTest, OutputPidsAvoidThePmtPid) {
    // The reference video sits on 0x1000, the PMT PID passed below.
    const auto reference = streams({{0x1000, ES_VIDEO, ""}, {0x101, ES_AUDIO, ""}});
    const auto candidate = streams({{0x200, ES_VIDEO, ""}, {0x201, ES_AUDIO, ""}});
    // The reference PCR 0x1F0 is on no component, so the candidate's own PCR 0x1E0 takes it; video
    // 0x200 stays unmatched because its counterpart is the PMT PID.
    ComponentMap map = mapComponents(reference, 0x1F0, candidate, 0x1E0, 0x1000);
    EXPECT_EQ(map.pids, (std::map<int, int>{{0x201, 0x101}, {0x1E0, 0x1F0}}));
    EXPECT_EQ(map.unmatched, std::vector<int>{0x200});
    EXPECT_EQ(map.pcr_pid, 0x1F0);
    // Here the reference PCR 0x101 is the audio component, so the candidate's separate PCR needs a
    // free PID, and 0x1FEF is expected.
    map = mapComponents(reference, 0x101, candidate, 0x1E0, 0x1FF0);
    EXPECT_EQ(map.pcr_pid, 0x1FEF);
}

}  // namespace
