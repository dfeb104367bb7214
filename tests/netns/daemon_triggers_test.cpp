// A failover trigger of an output on the test bed, with the real daemon: the primary source keeps
// sending, but loses every fourth datagram for a while, which tears the continuity of its
// program's PIDs; with "switch_cc_errors_per_s" set the output goes to the backup, the primary's
// candidate shows why, and once the losses stop the output goes back.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <thread>

#include "daemonbed.h"
#include "plantstream.h"

namespace {

using daemonbed::Bed;
using daemonbed::readFile;

constexpr const char* PRIMARY_GROUP = "239.1.1.1";
constexpr int PRIMARY_PORT = 5000;
constexpr const char* BACKUP_GROUP = "239.1.1.2";
constexpr int BACKUP_PORT = 5002;
// About 380 datagrams a second: the losses run from some 8 s to 16 s after the source starts.
constexpr int FIRST_LOST = 3000;
constexpr int END_LOST = 6000;
constexpr int CC_ERRORS_PER_S = 10;

class DaemonTriggers : public ::testing::Test {
  protected:
    ~DaemonTriggers() override { bed.keepFiles(HasFailure()); }

    void input(int id, const char* group, int udp_port) {
        bed.sql("INSERT INTO stream_config (id, node_type) VALUES (" + std::to_string(id) + ", 0);");
        bed.stream(id, 0, group, udp_port, bed.in.b);
    }
    void route(int id, int from, const std::string& name, int priority) {
        const std::string n = std::to_string(id);
        bed.sql("INSERT INTO remux_config (id, src_id, src_service_name, dst_id, priority) VALUES (" + n +
                ", " + std::to_string(from) + ", '" + name + "', " + std::to_string(Bed::OUT) + ", " +
                std::to_string(priority) +
                "); INSERT INTO remux_config_attribute (node_id, attr_id, attr_value) VALUES (" + n +
                ", 'audio_stream_pid', '-1');");
    }
    pid_t plantsend(const char* group, int udp_port, const std::string& extra) {
        return bed.start(bed.src, std::string("exec nice -n -10 taskset -c 0 ") + PLANTSEND + " --group " +
                                      group + " --port " + std::to_string(udp_port) +
                                      " --ifaddr 198.18.1.1 --bitrate 4000000 --seconds 120 " + extra +
                                      " >>" + bed.dir + "/plantsend_" + std::to_string(udp_port) +
                                      ".log 2>&1");
    }

    Bed bed;
};

TEST_F(DaemonTriggers, ContinuityErrorsFailTheSourceAndItComesBack) {
    const plant::Program alpha = plant::defaultPrograms()[0];
    ASSERT_EQ(alpha.name, "Alpha One");
    input(Bed::IN_A, PRIMARY_GROUP, PRIMARY_PORT);
    input(Bed::IN_B, BACKUP_GROUP, BACKUP_PORT);
    bed.output(Bed::OUT, Bed::OUTPUT_GROUP, 1234);
    bed.attribute(Bed::OUT, "switch_cc_errors_per_s", std::to_string(CC_ERRORS_PER_S));
    route(1, Bed::IN_A, alpha.name, 1);
    route(2, Bed::IN_B, alpha.name, 2);
    bed.settings(0, 1, 1);
    bed.startDaemon();
    plantsend(BACKUP_GROUP, BACKUP_PORT, "");
    std::string lost;
    for (int d = FIRST_LOST; d < END_LOST; d += 4)
        lost += (lost.empty() ? "" : ",") + std::to_string(d);
    plantsend(PRIMARY_GROUP, PRIMARY_PORT, "--lose " + lost);

    // A clean primary: on air, healthy, no reason.
    ASSERT_NE(Bed::waitUntil([&] { return bed.activeSource() == Bed::IN_A; }, 7), 0u)
        << "on air: " << bed.activeSource() << "\n"
        << readFile(bed.log);
    EXPECT_EQ(bed.candidateValue(Bed::IN_A, "src_error"), "0");
    EXPECT_EQ(bed.candidateValue(Bed::IN_A, "src_error_reason"), "");

    // The losses begin: the backup goes on air, the primary is failed by its continuity errors
    // (the PAT still comes: no TS error of the input says so).
    std::string reason;
    const uint64_t failed = Bed::waitUntil(
        [&] {
            reason = bed.candidateValue(Bed::IN_A, "src_error_reason");
            return bed.activeSource() == Bed::IN_B && reason.rfind("cc errors ", 0) == 0;
        },
        14);
    ASSERT_NE(failed, 0u) << "on air: " << bed.activeSource() << ", reason \"" << reason << "\"\n"
                          << readFile(bed.log);
    EXPECT_EQ(bed.candidateValue(Bed::IN_A, "src_error"), "1");
    const int rate = std::atoi(reason.c_str() + 10);
    EXPECT_GT(rate, CC_ERRORS_PER_S) << reason;
    EXPECT_EQ(reason.substr(reason.size() - 2), "/s") << reason;
    EXPECT_EQ(bed.candidateValue(Bed::IN_B, "src_error"), "0");
    printf("failed with \"%s\"\n", reason.c_str());

    // The losses end: the primary is healthy again and goes back on air.
    int highest = rate;
    const uint64_t back = Bed::waitUntil(
        [&] {
            const std::string now = bed.candidateValue(Bed::IN_A, "src_error_reason");
            if (now.rfind("cc errors ", 0) == 0)
                highest = std::max(highest, std::atoi(now.c_str() + 10));
            return bed.activeSource() == Bed::IN_A && bed.candidateValue(Bed::IN_A, "src_error") == "0" &&
                   now.empty();
        },
        16);
    printf("highest rate shown while failed: %d/s\n", highest);
    EXPECT_NE(back, 0u) << "on air: " << bed.activeSource() << ", reason \""
                        << bed.candidateValue(Bed::IN_A, "src_error_reason") << "\"";
    const std::string log = readFile(bed.log);
    EXPECT_NE(log.find("OUT SID 256 failover triggers: cc errors/s 10"), std::string::npos);
    bed.finish(bed.daemon);
}

}  // namespace
