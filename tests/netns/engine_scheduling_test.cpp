// How the engine thread is scheduled, on the test bed: the default policy unless the operator
// asks for a real-time one, and what the kernel's real-time throttling will do to it.
#include <gtest/gtest.h>
#include <sched.h>

#include <fstream>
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

}  // namespace
