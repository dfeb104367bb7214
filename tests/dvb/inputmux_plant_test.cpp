// The input demultiplexer fed with a plant-shaped stream packet by packet, as the Muxer's
// receive thread feeds it: what it must know afterwards is what a real receiver knows about that
// stream (the generator's tests hold the stream against ffprobe and tshark).
#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <string>

#include "dvb/inputmux.h"
#include "dvb/outputmux.h"
#include "dvb/psisi/psisi_utils.h"
#include "orm/attributenames.h"
#include "plantstream.h"

namespace {

constexpr unsigned SID = 9;

std::string serviceName(const AttributeMap& attributes) {
    const auto it = attributes.find(SERVICE_NAME);
    return it == attributes.end() ? "" : it->second.toString();
}

// `seconds` of the stream into the demultiplexer; only the PIDs it subscribed reach it, as the
// engine's PID actions have it.
void feed(InputMux& mux, plant::PlantStream& stream, double seconds) {
    const auto n = static_cast<uint64_t>(seconds * static_cast<double>(stream.options().bitrate) / 1504);
    for (uint64_t i = 0; i < n; ++i) {
        plant::Bytes p = stream.next();
        TsPacket packet;
        packet.sid = mux.sid;
        packet.data = p.data();
        bool subscribed = false;
        {
            std::lock_guard<std::recursive_mutex> guard(mux.lock);
            for (const auto& entry : mux.parsers)
                subscribed = subscribed || entry.first == static_cast<int>(packet.pid());
        }
        if (subscribed)
            mux.input(&packet);
    }
}

std::string describe(InputMux& mux) {
    std::lock_guard<std::recursive_mutex> guard(mux.lock);
    std::ostringstream os;
    for (const PatPayload& p : mux.pats)
        os << "PAT v" << p.version << " programs " << p.programs.size() << "\n";
    for (const SdtPayload& s : mux.sdts)
        os << "SDT v" << s.version << " ts " << s.transport_stream_id << " services " << s.services.size()
           << "\n";
    for (const auto& [number, r] :
         std::map<int, ProgramInformation>(mux.programs.begin(), mux.programs.end()))
        os << "program " << number << " pmt " << r.pmt_pid << " v" << r.pmt_version << " pcr " << r.pcr_pid
           << " service v" << r.service_version << " '" << serviceName(r.service_attributes) << "'\n";
    return os.str();
}

class InputMuxPlant : public ::testing::Test {
  protected:
    void SetUp() override {
        psisi_utils::generate_crc_table();
        mux.restart();
    }
    InputMux mux{SID};
};

// Both PAT sections, a PMT for every program of either, the SDT of this stream out of the packet it
// shares with the other stream's SDT, the NIT, and the PCR PID of the program whose PCR has a PID
// of its own.
TEST_F(InputMuxPlant, KnowsEveryProgramServiceAndPcrPid) {
    plant::PlantStream stream;
    feed(mux, stream, 1.5);
    const std::string state = describe(mux);
    std::lock_guard<std::recursive_mutex> guard(mux.lock);

    ASSERT_EQ(mux.pats.size(), 2u) << state;
    for (const PatPayload& p : mux.pats) {
        EXPECT_EQ(p.version, 0) << state;
        EXPECT_EQ(p.transport_stream_id, 0x0101);
    }
    EXPECT_EQ(mux.pats[0].nid_pid, plant::NIT_PID);
    ASSERT_EQ(mux.nits.size(), 1u) << state;
    EXPECT_EQ(mux.nits[0].network_id, 0x3001);

    ASSERT_EQ(mux.sdts.size(), 1u) << state;
    EXPECT_EQ(mux.sdts[0].transport_stream_id, 0x0101) << state;
    EXPECT_EQ(mux.sdts[0].services.size(), 4u) << state;

    for (const plant::Program& p : plant::defaultPrograms()) {
        SCOPED_TRACE(p.name);
        ASSERT_EQ(mux.programs.count(p.number), 1u) << state;
        const ProgramInformation& r = mux.programs.at(p.number);
        EXPECT_EQ(r.pmt_pid, p.pmt_pid);
        EXPECT_EQ(r.pmt_version, 0) << state;
        EXPECT_EQ(r.pcr_pid, p.pcr_pid) << state;
        std::set<int> streams;
        for (const auto& s : r.streams)
            streams.insert(s.first);
        EXPECT_EQ(streams, (std::set<int>{p.video_pid, p.audio_pid}));
        // Our own SDT's name, never the other stream's name for the same service id.
        EXPECT_EQ(serviceName(r.service_attributes), p.name) << state;
        EXPECT_GE(r.service_version, 0) << state;
        EXPECT_TRUE(mux.isProgramConsistent(p.number)) << state;
    }
}

// How an output's configured source name finds its program: names that begin with digits are
// names first; a bare number is a program number; the other stream's service names are nobody's.
// Each SDT in packets of its own here, so that only the names are in question.
TEST_F(InputMuxPlant, ServiceNamesFindTheirPrograms) {
    plant::Options o;
    o.pack_sdt = false;
    plant::PlantStream stream(o);
    feed(mux, stream, 1.5);
    const std::string state = describe(mux);
    const std::pair<const char*, int> cases[] = {
        {"3 Rivers TV", 7}, {"Channel Three", 3}, {"Alpha One", 1},      {"Delta", 12},
        {"3", 3},           {"12", 12},           {"Neighbour One", -1}, {"Neighbour Two", -1},
    };
    for (const auto& [name, program] : cases)
        EXPECT_EQ(mux.getProgramNumberForName(name), program) << name << "\n" << state;
}

// The program whose PCR has a PID of its own, carried by an output: the output's PMT names that
// PID as PCR_PID, and the PID paces the output, while the streams carried are the two of the
// program.
TEST_F(InputMuxPlant, PcrOnItsOwnPidReachesTheOutput) {
    OutputMux out(SID + 256);
    out.init();
    const StreamProgram delta{SID, 12};
    const int n = out.addProgram(delta);
    ASSERT_EQ(n, 12);
    mux.setOutputMuxForProgram(12, &out);
    plant::PlantStream stream;
    feed(mux, stream, 1.5);
    ASSERT_EQ(out.activateProgram(delta, false), 12) << describe(mux);
    std::lock_guard<std::recursive_mutex> guard(out.lock);
    const ProgramInformation& r = out.programs.at(12);
    EXPECT_EQ(r.out_pcr_pid, 0xC0F) << describe(mux);
    std::set<int> streams;
    for (const auto& s : r.out_streams)
        streams.insert(s.first);
    EXPECT_EQ(streams, (std::set<int>{0xC01, 0xC02})) << describe(mux);
    EXPECT_EQ(serviceName(r.service_attributes), "Delta");
    mux.removeOutputMuxForProgram(12, &out);
}

// New SDT versions of unchanged content: the demultiplexer follows the version and keeps every
// name.
TEST_F(InputMuxPlant, SdtVersionsWithoutChangeKeepTheNames) {
    plant::Options o;
    o.sdt_reversion_ms = 400;
    plant::PlantStream stream(o);
    feed(mux, stream, 2.1);
    const std::string state = describe(mux);
    std::lock_guard<std::recursive_mutex> guard(mux.lock);
    ASSERT_EQ(mux.sdts.size(), 1u) << state;
    EXPECT_EQ(mux.sdts[0].version, 5) << state;
    EXPECT_EQ(stream.sdtVersion(), 5);
    for (const plant::Program& p : plant::defaultPrograms()) {
        ASSERT_EQ(mux.programs.count(p.number), 1u) << state;
        EXPECT_EQ(serviceName(mux.programs.at(p.number).service_attributes), p.name) << state;
    }
}

}  // namespace
