// How the engine thread is scheduled, on the test bed: the core it is pinned to, the default
// policy unless the operator asks for a real-time one, and what the kernel's real-time throttling
// will do to it.
#include <gtest/gtest.h>
#include <sched.h>

#include <unistd.h>

#include <fstream>
#include <regex>
#include <string>

#include "enginebed.h"

namespace {

long long procNumber(const char* path) {
    long long value = 0;
    std::ifstream(path) >> value;
    return value;
}

TEST(EngineScheduling, RealTimePolicyOnlyWhenAskedAndThrottlingExplained) {
    const long long runtime = procNumber("/proc/sys/kernel/sched_rt_runtime_us");
    const long long period = procNumber("/proc/sys/kernel/sched_rt_period_us");
    const std::string throttling =
        runtime >= 0 && runtime < period
            ? "real-time throttling: sched_rt_runtime_us " + std::to_string(runtime) +
                  " of sched_rt_period_us " + std::to_string(period) +
                  ", so the kernel may stop the busy-polling engine thread for up to " +
                  std::to_string((period - runtime) / 1000) + " ms in every " +
                  std::to_string(period / 1000) + " ms"
            : "real-time throttling off";
    struct Case {
        const char* flags;
        int policy;
        int priority;
        std::string logged;  // empty: no line about the policy at all
    };
    const Case cases[] = {
        {"", SCHED_OTHER, 0, ""},
        {"--engine_rt_priority=0", SCHED_OTHER, 0, ""},
        {"--engine_rt_priority=10", SCHED_FIFO, 10, "engine thread runs SCHED_FIFO priority 10"},
        {"--engine_rt_priority=100", SCHED_OTHER, 0,
         "engine_rt_priority 100 outside 1-99, default scheduling kept"},
        {"--engine_rt_priority=-3", SCHED_OTHER, 0,
         "engine_rt_priority -3 outside 1-99, default scheduling kept"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.flags);
        testbed::EngineBed bed(ENGINE_DRIVER);
        ASSERT_TRUE(bed.startDriver(c.flags)) << bed.driverLog();
        const pid_t engine = bed.engineTid();
        ASSERT_GT(engine, 0);
        EXPECT_EQ(sched_getscheduler(engine), c.policy);
        sched_param param{};
        ASSERT_EQ(sched_getparam(engine, &param), 0);
        EXPECT_EQ(param.sched_priority, c.priority);
        bed.stopDriver();
        const std::string log = bed.driverLog();
        EXPECT_NE(log.find("CPU affinity set to core 1"), std::string::npos) << log;
        if (c.logged.empty()) {
            EXPECT_EQ(log.find("SCHED_FIFO"), std::string::npos) << log;
            EXPECT_EQ(log.find("engine_rt_priority"), std::string::npos) << log;
        } else {
            EXPECT_NE(log.find(c.logged), std::string::npos) << log;
        }
        // Only a thread that runs real-time is told what throttling will do to it.
        EXPECT_EQ(log.find(throttling) != std::string::npos, c.policy == SCHED_FIFO) << log;
    }
}

// Instances on one machine each pin their engine to a core of their own; a core the machine does
// not have is refused in favour of core 1.
TEST(EngineScheduling, EngineThreadRunsOnItsCore) {
    const long cores = sysconf(_SC_NPROCESSORS_CONF);
    ASSERT_GE(cores, 2) << "the engine's default core 1 needs two cores";
    const std::string too_high = std::to_string(cores);
    const std::string outside = " outside 0-" + std::to_string(cores - 1) + ", core 1 used";
    struct Case {
        std::string flags;
        int core;
        std::string error;  // empty: no complaint about engine_cpu
    };
    const Case cases[] = {
        {"", 1, ""},
        {"--engine_cpu=0", 0, ""},
        {"--engine_cpu=-1", 1, "engine_cpu -1" + outside},
        {"--engine_cpu=" + too_high, 1, "engine_cpu " + too_high + outside},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.flags);
        testbed::EngineBed bed(ENGINE_DRIVER);
        ASSERT_TRUE(bed.startDriver(c.flags)) << bed.driverLog();
        const pid_t engine = bed.engineTid();
        ASSERT_GT(engine, 0);
        cpu_set_t cpus;
        CPU_ZERO(&cpus);
        ASSERT_EQ(sched_getaffinity(engine, sizeof(cpus), &cpus), 0);
        EXPECT_EQ(CPU_COUNT(&cpus), 1);
        EXPECT_TRUE(CPU_ISSET(c.core, &cpus));
        bed.stopDriver();
        const std::string log = bed.driverLog();
        EXPECT_NE(log.find("CPU affinity set to core " + std::to_string(c.core)), std::string::npos) << log;
        if (c.error.empty()) {
            EXPECT_EQ(log.find("engine_cpu"), std::string::npos) << log;
        } else {
            // At ERROR level.
            EXPECT_TRUE(std::regex_search(log, std::regex("(^|\n)E[^\n]*\\] " + c.error))) << log;
        }
    }
}

}  // namespace
