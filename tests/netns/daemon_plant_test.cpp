// The real daemon on a plant-shaped input (plantsend): two PAT sections, the SDT packed behind
// another stream's SDT, a service named "3 Rivers TV" that is not program 3, a program whose PCR
// has a PID of its own. One output per program, each chosen by service name; tshark and ffprobe
// judge what leaves. Then RTP with datagrams lost, swapped and doubled on purpose, whose counts
// the status database must show exactly, and failover from that RTP source to a bare UDP one.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "capture.h"
#include "daemonbed.h"
#include "plantstream.h"

namespace {

using daemonbed::Bed;
using daemonbed::lines;
using daemonbed::readFile;
using testbed::CapturedFrame;
using testbed::CapturedTs;

constexpr const char* PRIMARY_GROUP = "239.1.1.1";
constexpr int PRIMARY_PORT = 5000;
constexpr const char* BACKUP_GROUP = "239.1.1.2";
constexpr int BACKUP_PORT = 5002;
constexpr uint64_t BITRATE = 4000000;

using testbed::split;

unsigned port(const CapturedFrame& f) {
    return static_cast<unsigned>(f.bytes[36]) << 8 | f.bytes[37];
}

class DaemonPlant : public ::testing::Test {
  protected:
    ~DaemonPlant() override { bed.keepFiles(HasFailure()); }

    void input(int id, const char* group, int udp_port) {
        bed.sql("INSERT INTO stream_config (id, node_type) VALUES (" + std::to_string(id) + ", 0);");
        bed.stream(id, 0, group, udp_port, bed.in.b);
    }
    void output(int id, const std::string& group, int udp_port) {
        bed.sql("INSERT INTO stream_config (id, node_type) VALUES (" + std::to_string(id) + ", 0);");
        bed.stream(id, 1, group, udp_port, bed.out.a);
    }
    // Service `name` of input `from` as a candidate of output `to`.
    void route(int id, int from, const std::string& name, int to, int priority) {
        const std::string n = std::to_string(id);
        bed.sql("INSERT INTO remux_config (id, src_id, src_service_name, dst_id, priority) VALUES (" + n +
                ", " + std::to_string(from) + ", '" + name + "', " + std::to_string(to) + ", " +
                std::to_string(priority) +
                "); INSERT INTO remux_config_attribute (node_id, attr_id, attr_value) VALUES (" + n +
                ", 'audio_stream_pid', '-1');");
    }
    // plantsend in the source namespace.
    pid_t plantsend(const char* group, int udp_port, const std::string& extra) {
        return bed.start(bed.src, std::string("exec nice -n -10 taskset -c 0 ") + PLANTSEND + " --group " +
                                      group + " --port " + std::to_string(udp_port) +
                                      " --ifaddr 198.18.1.1 --bitrate " + std::to_string(BITRATE) +
                                      " --seconds 600 " + extra + " >>" + bed.dir + "/plantsend_" +
                                      std::to_string(udp_port) + ".log 2>&1");
    }
    bool onAir(int out) {
        return Bed::queryInt(
                   bed.status,
                   "SELECT count(*) FROM stream_status s JOIN stream_status p ON s.parent_id = p.id "
                   "AND p.config_id = " +
                       std::to_string(out) +
                       " JOIN stream_status_attribute a ON a.node_id = s.id AND a.attr_id = "
                       "'active' AND a.attr_value = '1'") == 1;
    }
    // An attribute of a stream's own status node ("" when there is none).
    std::string streamStatus(int id, const std::string& name) {
        const std::vector<std::string> rows =
            Bed::query(bed.status,
                       "SELECT a.attr_value FROM stream_status s JOIN stream_status_attribute a ON "
                       "a.node_id = s.id AND a.attr_id = '" +
                           name + "' WHERE s.config_id = " + std::to_string(id));
        return rows.size() == 1 ? rows[0] : "";
    }
    // tshark's rows for a capture, `udp_port` decoded as MPEG-2 TS.
    static std::vector<std::vector<std::string>> tshark(const std::string& capture, int udp_port,
                                                        const std::string& columns) {
        std::string text;
        testbed::run("tshark -o mpeg_sect.verify_crc:TRUE -r '" + capture +
                         "' -d udp.port==" + std::to_string(udp_port) +
                         ",mp2t -T fields -E separator=';' -E occurrence=a " + columns + " 2>/dev/null",
                     &text);
        std::vector<std::vector<std::string>> rows;
        for (const std::string& line : lines(text))
            rows.push_back(split(line, ';'));
        return rows;
    }
    // The frames to one port, as a pcap file of their own and as a TS file of their payloads.
    static std::vector<CapturedFrame> outputFiles(const std::vector<CapturedFrame>& frames, unsigned udp_port,
                                                  const std::string& pcap, const std::string& ts) {
        std::vector<CapturedFrame> mine;
        for (const CapturedFrame& f : frames) {
            if (f.bytes.size() >= 42 && f.bytes[23] == 17 && port(f) == udp_port)
                mine.push_back(f);
        }
        testbed::writePcap(pcap, mine);
        std::ofstream out(ts, std::ios::binary);
        for (const CapturedFrame& f : mine)
            out.write(reinterpret_cast<const char*>(f.bytes.data() + 42),
                      static_cast<std::streamsize>(f.bytes.size() - 42));
        return mine;
    }

    // What tshark and ffprobe say of the output that should carry program `p` alone.
    void judgeOutput(const std::string& capture, const std::string& ts, int udp_port,
                     const plant::Program& p) {
        SCOPED_TRACE(p.name);
        std::set<int> others;
        for (const plant::Program& o : plant::defaultPrograms()) {
            if (o.number != p.number)
                others.insert({o.pmt_pid, o.video_pid, o.audio_pid, o.pcr_pid});
        }
        std::map<int, size_t> pids;
        std::set<int> pcr_pids;  // PIDs on which PCRs arrive
        std::map<int, size_t> pcrs;
        std::set<int> pmt_pcr_pids;
        std::set<std::string> names;
        for (const auto& row :
             tshark(capture, udp_port,
                    "-e mp2t.pid -e mp2t.af.pcr -e mpeg_pmt.pcr_pid -e mpeg_descr.svc.svc_name")) {
            ASSERT_EQ(row.size(), 4u);
            const int pid = std::stoi(row[0], nullptr, 0);
            ++pids[pid];
            if (!row[1].empty()) {
                pcr_pids.insert(pid);
                ++pcrs[pid];
            }
            for (const std::string& v : split(row[2], ',')) {
                if (!v.empty())
                    pmt_pcr_pids.insert(std::stoi(v, nullptr, 0));
            }
            for (const std::string& v : split(row[3], ',')) {
                if (!v.empty())
                    names.insert(v);
            }
        }
        for (const auto& [pid, n] : pids)
            EXPECT_EQ(others.count(pid), 0u) << "PID " << pid << " of another program, " << n << " packets";
        EXPECT_GT(pids[p.video_pid], 1000u);
        EXPECT_GT(pids[p.audio_pid], 100u);
        EXPECT_EQ(names, std::set<std::string>{p.name});
        EXPECT_EQ(pmt_pcr_pids, std::set<int>{p.pcr_pid});
        EXPECT_EQ(pcr_pids.count(p.pcr_pid), 1u) << "no PCR on the PMT's PCR PID " << p.pcr_pid;
        size_t total = 0;
        for (const auto& entry : pids)
            total += entry.second;
        printf(
            "%-14s %7zu TS packets: video 0x%x %zu, audio 0x%x %zu, %zu PCRs on PID 0x%x, %zu of the "
            "tables\n",
            p.name.c_str(), total, p.video_pid, pids[p.video_pid], p.audio_pid, pids[p.audio_pid],
            pcrs[p.pcr_pid], p.pcr_pid,
            total - pids[p.video_pid] - pids[p.audio_pid] - (p.pcr_pid != p.video_pid ? pids[p.pcr_pid] : 0));

        std::string probe;
        testbed::run(
            "ffprobe -hide_banner -loglevel error -show_entries "
            "program=program_num,pcr_pid:program_tags=service_name:program_stream=id -of compact '" +
                ts + "'",
            &probe);
        EXPECT_EQ(daemonbed::Bed::occurrences(probe, "program|"), 1u) << probe;
        EXPECT_NE(probe.find("tag:service_name=" + p.name + "|"), std::string::npos) << probe;
        EXPECT_NE(probe.find("pcr_pid=" + std::to_string(p.pcr_pid) + "|"), std::string::npos) << probe;
        char video[16], audio[16];
        snprintf(video, sizeof(video), "id=0x%x", p.video_pid);
        snprintf(audio, sizeof(audio), "id=0x%x", p.audio_pid);
        EXPECT_NE(probe.find(video), std::string::npos) << probe;
        EXPECT_NE(probe.find(audio), std::string::npos) << probe;
    }

    Bed bed;
};

TEST_F(DaemonPlant, EveryProgramOnItsOwnOutputByServiceName) {
    const std::vector<plant::Program> programs = plant::defaultPrograms();
    input(Bed::IN_A, PRIMARY_GROUP, PRIMARY_PORT);
    for (size_t k = 0; k < programs.size(); ++k) {
        const int out = Bed::OUT + static_cast<int>(k);
        output(out, "239.2.2." + std::to_string(2 + k), 1234 + 2 * static_cast<int>(k));
        route(1 + static_cast<int>(k), Bed::IN_A, programs[k].name, out, 1);
    }
    bed.startCaptures(false);
    bed.startDaemon();
    plantsend(PRIMARY_GROUP, PRIMARY_PORT, "");
    Bed::waitUntil(
        [&] {
            for (size_t k = 0; k < programs.size(); ++k) {
                if (!onAir(Bed::OUT + static_cast<int>(k)))
                    return false;
            }
            return true;
        },
        25);
    for (size_t k = 0; k < programs.size(); ++k)
        EXPECT_TRUE(onAir(Bed::OUT + static_cast<int>(k))) << programs[k].name << " not on air";
    std::this_thread::sleep_for(std::chrono::seconds(6));
    bed.stopCaptures();
    bed.finish(bed.daemon);

    const std::vector<CapturedFrame> frames = testbed::readPcap(bed.dir + "/out.pcap");
    for (size_t k = 0; k < programs.size(); ++k) {
        const int udp_port = 1234 + 2 * static_cast<int>(k);
        const std::string base = bed.dir + "/output_" + std::to_string(udp_port);
        const auto mine = outputFiles(frames, static_cast<unsigned>(udp_port), base + ".pcap", base + ".ts");
        if (mine.empty()) {
            ADD_FAILURE() << programs[k].name << ": nothing on the output";
            continue;
        }
        judgeOutput(base + ".pcap", base + ".ts", udp_port, programs[k]);
    }
}

// "3 Rivers TV" from an RTP source with 3 datagrams lost, one pair swapped and 2 datagrams sent
// twice, backed by the same stream in bare UDP: the input's status counts exactly that, and when
// the RTP source stops the output goes on from the backup. The SDTs travel in packets of their
// own here: the packed ones are the business of the test above.
TEST_F(DaemonPlant, RtpCountsAndFailoverToBareUdp) {
    const plant::Program rivers = plant::defaultPrograms()[1];
    ASSERT_EQ(rivers.name, "3 Rivers TV");
    input(Bed::IN_A, PRIMARY_GROUP, PRIMARY_PORT);
    input(Bed::IN_B, BACKUP_GROUP, BACKUP_PORT);
    output(Bed::OUT, Bed::OUTPUT_GROUP, 1234);
    route(1, Bed::IN_A, rivers.name, Bed::OUT, 1);
    route(2, Bed::IN_B, rivers.name, Bed::OUT, 2);
    bed.settings(0, 3, 1);
    bed.startCaptures(false);
    bed.startDaemon();
    plantsend(BACKUP_GROUP, BACKUP_PORT, "--pack-sdt 0");
    // About 380 datagrams a second: the spoilt ones come 8 to 10 s after the start, when the
    // daemon has long joined the group.
    const pid_t primary = plantsend(PRIMARY_GROUP, PRIMARY_PORT,
                                    "--pack-sdt 0 --rtp --rtp-seq 65000 --lose 3000,3100,3200 --reorder 3300 "
                                    "--duplicate 3400,3500");
    ASSERT_NE(Bed::waitUntil([&] { return bed.activeSource() == Bed::IN_A; }, 25), 0u)
        << "on air: " << bed.activeSource() << "\n"
        << readFile(bed.log);
    // Until the last spoilt datagram has gone and a status pass has followed.
    const std::map<std::string, std::string> expected = {
        {"rtp_lost", "3"}, {"rtp_reordered", "1"}, {"rtp_duplicated", "2"}};
    Bed::waitUntil(
        [&] {
            for (const auto& [name, value] : expected) {
                if (streamStatus(Bed::IN_A, name) != value)
                    return false;
            }
            return true;
        },
        20);
    for (const auto& [name, value] : expected)
        EXPECT_EQ(streamStatus(Bed::IN_A, name), value) << name;
    // The backup, bare UDP, counts nothing of the kind.
    for (const auto& [name, value] : expected)
        EXPECT_TRUE(streamStatus(Bed::IN_B, name) == "" || streamStatus(Bed::IN_B, name) == "0") << name;

    bed.finish(primary);
    const uint64_t stopped = daemonbed::realtimeNs();
    const uint64_t switched = Bed::waitUntil([&] { return bed.activeSource() == Bed::IN_B; }, 15);
    EXPECT_NE(switched, 0u) << "on air: " << bed.activeSource();
    std::this_thread::sleep_for(std::chrono::seconds(4));
    bed.stopCaptures();
    bed.finish(bed.daemon);

    // After the switch the output carries the program from the backup: its streams, its PCR,
    // its name.
    const std::vector<CapturedFrame> frames = testbed::readPcap(bed.dir + "/out.pcap");
    std::vector<CapturedFrame> after;
    const uint64_t from = (switched ? switched : stopped) + 1000000000ull;
    for (const CapturedFrame& f : frames) {
        if (f.ns >= from)
            after.push_back(f);
    }
    ASSERT_FALSE(after.empty()) << "nothing on the output after the switch";
    const std::string base = bed.dir + "/after_switch";
    outputFiles(after, 1234, base + ".pcap", base + ".ts");
    judgeOutput(base + ".pcap", base + ".ts", 1234, rivers);
    printf("switch to the backup %.3f s after the RTP source stopped\n",
           switched ? static_cast<double>(switched - stopped) / 1e9 : -1.0);
}

}  // namespace
