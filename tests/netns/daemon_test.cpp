// The whole product on the test bed: the real orrel binary, driven by configuration and status
// databases made from the schemas, two ffmpeg sources that carry a service of the same name, and
// a sink whose capture tshark and ffprobe judge. Failover and the way back, the operator's
// one-shot request, the status tree, configuration edits and busy databases, all on one run.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "daemonbed.h"
#include "orm/dbfixture.h"

namespace {

using daemonbed::Bed;
using daemonbed::lines;
using daemonbed::logged;
using daemonbed::readFile;
using daemonbed::realtimeNs;

// The design's bound for a failover: the PAT timeout (2 s), up to two passes, and a margin for a
// busy machine.
constexpr double FAILOVER_BOUND_S = 10;

using daemonbed::tshark;

class Daemon : public ::testing::Test {
  protected:
    ~Daemon() override { bed.keepFiles(HasFailure()); }

    std::string ffprobe(const std::vector<daemonbed::Captured>& frames, uint64_t from, uint64_t to,
                        const std::string& name) {
        return daemonbed::ffprobe(frames, from, to, bed.dir + "/" + name);
    }
    // The source on air becomes `source` within `seconds`; the realtime when it was seen.
    uint64_t expectOnAir(int source, double seconds) {
        const uint64_t at = Bed::waitUntil([&] { return bed.activeSource() == source; }, seconds);
        EXPECT_NE(at, 0u) << "source " << source << " not on air within " << seconds
                          << " s (on air: " << bed.activeSource() << ")";
        return at;
    }

    Bed bed;
};

TEST_F(Daemon, FailoverStatusAndConfigurationChanges) {
    bed.configure(0, 3, 1);
    bed.startCaptures();
    bed.startDaemon();
    const auto started = std::chrono::steady_clock::now();
    bed.startSource(bed.a);
    bed.startSource(bed.b);

    // --- The priority-1 program on air.
    const uint64_t a_on_air = expectOnAir(Bed::IN_A, 20);
    ASSERT_NE(a_on_air, 0u) << readFile(bed.log);
    std::this_thread::sleep_until(started + std::chrono::seconds(10));
    const long rss_early = bed.rssKb();
    std::this_thread::sleep_for(std::chrono::seconds(2));

    // --- The status tree of both inputs, the output's candidates and the interfaces.
    auto streamRow = [&](int config_id) {
        return std::to_string(Bed::queryInt(
            bed.status,
            "SELECT id FROM stream_status WHERE node_type = 0 AND config_id = " + std::to_string(config_id)));
    };
    // The input bitrate of five passes: ffmpeg paced by -re sends faster for a while after the
    // machine stalled it, so one pass may read high; the median is the source's rate.
    std::map<int, std::vector<int>> rates;
    for (int pass = 0; pass < 5; ++pass) {
        for (int config_id : {Bed::IN_A, Bed::IN_B}) {
            rates[config_id].push_back(
                Bed::queryInt(bed.status, "SELECT attr_value FROM stream_status_attribute WHERE node_id = " +
                                              streamRow(config_id) + " AND attr_id = 'bitrate'"));
        }
        std::this_thread::sleep_for(std::chrono::seconds(1));
    }
    for (const auto& [config_id, first_pid] : {std::pair<int, int>{Bed::IN_A, 0x100}, {Bed::IN_B, 0x200}}) {
        SCOPED_TRACE(config_id);
        const std::string stream_row = streamRow(config_id);
        std::vector<int>& sampled = rates[config_id];
        std::sort(sampled.begin(), sampled.end());
        EXPECT_NEAR(sampled[sampled.size() / 2], Bed::MUX_RATE, Bed::MUX_RATE * 0.05);
        const std::vector<std::string> services = Bed::query(
            bed.status,
            "SELECT s.id, a.attr_value FROM stream_status s JOIN stream_status_attribute a ON a.node_id "
            "= s.id AND a.attr_id = 'service_name' WHERE s.parent_id = " +
                stream_row);
        ASSERT_EQ(services.size(), 1u);
        EXPECT_EQ(services[0].substr(services[0].find('|') + 1), "Alpha");
        const std::string service_row = services[0].substr(0, services[0].find('|'));
        const std::vector<std::string> streams = Bed::query(
            bed.status,
            "SELECT p.attr_value, b.attr_value FROM stream_status s JOIN stream_status_attribute p ON "
            "p.node_id = s.id AND p.attr_id = 'pid' JOIN stream_status_attribute b ON b.node_id = s.id "
            "AND b.attr_id = 'bitrate' WHERE s.parent_id = " +
                service_row + " ORDER BY 1");
        ASSERT_EQ(streams.size(), 2u);
        for (size_t i = 0; i < 2; ++i) {
            EXPECT_EQ(streams[i].substr(0, streams[i].find('|')),
                      std::to_string(first_pid + static_cast<int>(i)));
            EXPECT_GT(std::atoi(streams[i].c_str() + streams[i].find('|') + 1), 0) << streams[i];
        }
    }
    EXPECT_EQ(bed.candidateValue(Bed::IN_A, "active"), "1");
    EXPECT_EQ(bed.candidateValue(Bed::IN_B, "active"), "0");
    EXPECT_EQ(bed.candidateValue(Bed::IN_A, "src_error"), "0");
    const std::vector<std::string> interfaces =
        Bed::query(bed.status,
                   "SELECT s.config_id, a.attr_value FROM stream_status s JOIN stream_status_attribute a "
                   "ON a.node_id = s.id AND a.attr_id = 'bitrate' WHERE s.node_type = 3 ORDER BY 1");
    ASSERT_EQ(interfaces.size(), 2u);
    EXPECT_EQ(interfaces[0].substr(0, 3), "26|");
    EXPECT_GT(std::atoi(interfaces[0].c_str() + 3), 2 * Bed::MUX_RATE * 9 / 10);
    EXPECT_EQ(interfaces[1], "27|0");

    // --- The priority-1 source stops: the backup goes on air; the status database is locked by
    // another process meanwhile and shows it all once released.
    LockHolder status_lock(bed.status, "BEGIN EXCLUSIVE;");
    const uint64_t a_stopped = realtimeNs();
    bed.stopSource(bed.a);
    ASSERT_TRUE(status_lock.hold());
    std::this_thread::sleep_for(std::chrono::seconds(3));
    ASSERT_TRUE(status_lock.release());
    const uint64_t b_on_air = expectOnAir(Bed::IN_B, FAILOVER_BOUND_S);
    EXPECT_EQ(bed.candidateValue(Bed::IN_A, "src_error"), "1");
    EXPECT_EQ(bed.candidateValue(Bed::IN_A, "active"), "0");
    EXPECT_NE(logged(readFile(bed.log), "database is locked", a_stopped), 0u);

    // --- Back after the up timeout once it is healthy again.
    bed.startSource(bed.a);
    const uint64_t a_restarted = realtimeNs();
    const uint64_t a_back = expectOnAir(Bed::IN_A, 20);
    EXPECT_GE(a_back, a_restarted + 3000000000ull) << "switched back before the up timeout";
    EXPECT_EQ(bed.candidateValue(Bed::IN_A, "src_error"), "0");

    // --- Without automatic switching back, the operator's request does it, and is consumed.
    bed.setting("mux_switch_up_auto", 0);
    std::this_thread::sleep_for(std::chrono::seconds(1));
    bed.stopSource(bed.a);
    expectOnAir(Bed::IN_B, FAILOVER_BOUND_S);
    bed.startSource(bed.a);
    std::this_thread::sleep_for(std::chrono::seconds(7));
    EXPECT_EQ(bed.activeSource(), Bed::IN_B) << "auto 0 stays on the backup";
    EXPECT_EQ(bed.candidateValue(Bed::IN_A, "src_error"), "0");
    bed.requestSwitchUp();
    expectOnAir(Bed::IN_A, 5);
    EXPECT_EQ(Bed::waitUntil([&] { return bed.pendingSwitchUps() == 0; }, 5) != 0, true);

    // --- A change, then the configuration database held by the management side for 2 s: the
    // running configuration stays until then, and the change is applied afterwards without another
    // write. The change makes the backup preferred.
    bed.setting("mux_switch_up_auto", 1);
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const uint64_t change_at = realtimeNs();
    {
        LockHolder cfg_lock(bed.cfg,
                            "BEGIN EXCLUSIVE; UPDATE remux_config SET priority = 0 WHERE id = 2; COMMIT; "
                            "BEGIN EXCLUSIVE;");
        ASSERT_TRUE(cfg_lock.hold());
        std::this_thread::sleep_for(std::chrono::seconds(2));
        EXPECT_EQ(bed.activeSource(), Bed::IN_A);
        ASSERT_TRUE(cfg_lock.release());
    }
    EXPECT_NE(logged(readFile(bed.log), "configuration not reloaded, the running one is kept", change_at),
              0u);
    expectOnAir(Bed::IN_B, 15);
    EXPECT_NE(logged(readFile(bed.log), "configuration reloaded", change_at), 0u);

    // --- The input on air edited: deleted and made again on the same SID; its program comes back
    // on air with its elementary streams. Its port moves, and so does its source.
    const uint64_t edit_at = realtimeNs();
    bed.attribute(Bed::IN_B, "mcast_port", "5004");
    bed.stopSource(bed.b);
    bed.b.port = 5004;
    bed.startSource(bed.b);
    const uint64_t reloaded =
        Bed::waitUntil([&] { return logged(readFile(bed.log), "created and initialized", edit_at) != 0; }, 5);
    EXPECT_NE(reloaded, 0u);
    const uint64_t created = logged(readFile(bed.log), "created and initialized", edit_at);
    EXPECT_LT(created, edit_at + 1000000000ull) << "reloaded by the watcher, not by a later pass";
    const uint64_t b_back = expectOnAir(Bed::IN_B, 15);

    // --- A record without "mcast_port" is refused; the rest keeps working.
    bed.sql("INSERT INTO stream_config (id, node_type) VALUES (13, 0);");
    bed.attribute(13, "stream_type", "0");
    bed.attribute(13, "stream_direction", "0");
    bed.attribute(13, "mcast_ip_addr", "239.1.1.3");
    bed.attribute(13, "ifname", bed.in.b);
    EXPECT_NE(
        Bed::waitUntil(
            [&] { return readFile(bed.log).find("invalid database record: ") != std::string::npos; }, 5),
        0u);
    std::this_thread::sleep_for(std::chrono::seconds(2));
    EXPECT_EQ(bed.activeSource(), Bed::IN_B);

    const long rss_late = bed.rssKb();
    bed.stopCaptures();
    const std::string log = readFile(bed.log);

    // Resident memory stays as it was after the first 10 s.
    printf("daemon resident memory: %ld kB after 10 s, %ld kB at the end\n", rss_early, rss_late);
    EXPECT_GT(rss_early, 0);
    EXPECT_LT(static_cast<double>(rss_late), rss_early * 1.10);

    // --- The output as a decoder sees it: the program of source A, then of source B.
    const std::string out_pcap = bed.dir + "/out.pcap";
    struct Phase {
        const char* name;
        uint64_t from, to;
        int program, pmt_pid;
        std::string streams;
    };
    const Phase phases[] = {
        {"source A", a_on_air + 1000000000ull, a_stopped, 1, 0x1000, "256,257"},
        {"source B", b_on_air + 1000000000ull, a_back - 1000000000ull, 2, 0x1100, "512,513"},
    };
    auto inPhase = [](const std::string& epoch, const Phase& p) {
        const uint64_t ns = static_cast<uint64_t>(std::stod(epoch) * 1e9);
        return ns >= p.from && ns < p.to;
    };
    const auto frames = daemonbed::readPcap(out_pcap);
    for (const Phase& p : phases) {
        SCOPED_TRACE(p.name);
        ASSERT_LT(p.from, p.to);
        size_t pats = 0, pmts = 0, sdts = 0;
        for (const auto& row : tshark(out_pcap, "mpeg_pat",
                                      "-e frame.time_epoch -e mpeg_pat.prog_num -e mpeg_pat.prog_map_pid")) {
            if (row.size() != 3 || !inPhase(row[0], p))
                continue;
            ++pats;
            EXPECT_EQ(std::stoi(row[1], nullptr, 0), p.program);
            EXPECT_EQ(std::stoi(row[2], nullptr, 0), p.pmt_pid);
        }
        for (const auto& row :
             tshark(out_pcap, "mpeg_pmt",
                    "-e frame.time_epoch -e mpeg_pmt.pg_num -e mpeg_pmt.stream.elementary_pid")) {
            if (row.size() != 3 || !inPhase(row[0], p))
                continue;
            ++pmts;
            EXPECT_EQ(std::stoi(row[1], nullptr, 0), p.program);
            std::set<int> pids;
            for (const std::string& s : lines(std::string(row[2]).replace(0, 0, ""))) {
                size_t at = 0;
                while (at < s.size()) {
                    const size_t comma = s.find(',', at);
                    pids.insert(std::stoi(s.substr(at, comma - at), nullptr, 0));
                    at = comma == std::string::npos ? s.size() : comma + 1;
                }
            }
            std::string joined;
            for (int pid : pids)
                joined += (joined.empty() ? "" : ",") + std::to_string(pid);
            EXPECT_EQ(joined, p.streams);
        }
        for (const auto& row : tshark(out_pcap, "dvb_sdt",
                                      "-e frame.time_epoch -e dvb_sdt.svc.id -e mpeg_descr.svc.svc_name")) {
            if (row.size() != 3 || !inPhase(row[0], p))
                continue;
            ++sdts;
            EXPECT_EQ(std::stoi(row[1], nullptr, 0), p.program);
            EXPECT_EQ(row[2], "Alpha");
        }
        EXPECT_GE(pats, 2u);
        EXPECT_GE(pmts, 2u);
        EXPECT_GE(sdts, 2u);
        const std::string probe = ffprobe(frames, p.from, p.to, std::string("phase_") + p.name[7] + ".ts");
        size_t programs = 0;
        for (const std::string& line : lines(probe))
            programs += line.rfind("program|", 0) == 0;
        EXPECT_EQ(programs, 1u) << probe;
        EXPECT_NE(probe.find("program_num=" + std::to_string(p.program) + "|"), std::string::npos) << probe;
        EXPECT_NE(probe.find("codec_name=mpeg2video"), std::string::npos) << probe;
        EXPECT_NE(probe.find("codec_name=mp2"), std::string::npos) << probe;
    }
    // No packet lost on any output PID from the start to the first switch back (the backup's PIDs
    // are new to the output, so the failover itself must not show a gap either).
    for (const auto& row : tshark(out_pcap, testbed::CONTINUITY_ERRORS, "-e frame.time_epoch -e mp2t.pid")) {
        if (row.size() == 2 && static_cast<uint64_t>(std::stod(row[0]) * 1e9) < a_back - 1000000000ull)
            ADD_FAILURE() << "continuity error on PID " << row[1] << " at " << row[0];
    }

    // The edited input's program is back with its streams: its video after the edit.
    const auto packets = daemonbed::tsPackets(frames);
    size_t b_video_after_edit = 0;
    for (const auto& p : packets)
        b_video_after_edit += p.ns > b_back && p.pid() == 0x200;
    EXPECT_GT(b_video_after_edit, 100u);

    // Failover measured on the wire: last packet of source A into the device, first packet of
    // source B's video out of it.
    uint64_t last_a = 0;
    for (const auto& p : daemonbed::tsPackets(daemonbed::readPcap(bed.dir + "/in.pcap")))
        if (p.port == 5000 && p.ns < a_stopped + 1000000000ull)
            last_a = std::max(last_a, p.ns);
    uint64_t first_b = 0;
    for (const auto& p : packets)
        if (p.pid() == 0x200 && p.ns > last_a) {
            first_b = p.ns;
            break;
        }
    ASSERT_NE(last_a, 0u);
    ASSERT_NE(first_b, 0u);
    printf("failover: %.3f s from the last packet of the failed source to the backup's first packet out\n",
           static_cast<double>(first_b - last_a) / 1e9);
    printf("configuration edit to stream re-created: %.3f s\n", static_cast<double>(created - edit_at) / 1e9);
    EXPECT_LT(static_cast<double>(first_b - last_a) / 1e9, FAILOVER_BOUND_S);
    EXPECT_EQ(log.find("Check failed"), std::string::npos);
}

}  // namespace
