// The housekeeper's one-second wait under a system clock that is stepped back while it waits.
// This program stands in for the C library's condition-variable waits: a deadline on
// CLOCK_REALTIME is moved as far into the future as the clock was set back after the deadline
// was taken, which is what such a step does to a wait in progress. Waits on the monotonic clock
// are left alone.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <future>

#include "dvb/muxer.h"
#include "net/linux_pf_packet/ethlinuxif.h"
#include "streams/housekeeper.h"
#include "streams/streammanager.h"

namespace {

std::atomic<long> stepped_back_s{0};

template <typename F>
F next(const char* name) {
    return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

timespec later(const timespec* abstime) {
    timespec t = *abstime;
    t.tv_sec += stepped_back_s.load();
    return t;
}

}  // namespace

extern "C" {

int pthread_cond_clockwait(pthread_cond_t* cond, pthread_mutex_t* mutex, clockid_t clock,
                           const struct timespec* abstime) {
    static auto real = next<int (*)(pthread_cond_t*, pthread_mutex_t*, clockid_t, const struct timespec*)>(
        "pthread_cond_clockwait");
    if (clock == CLOCK_REALTIME) {
        const timespec moved = later(abstime);
        return real(cond, mutex, clock, &moved);
    }
    return real(cond, mutex, clock, abstime);
}

int pthread_cond_timedwait(pthread_cond_t* cond, pthread_mutex_t* mutex, const struct timespec* abstime) {
    static auto real =
        next<int (*)(pthread_cond_t*, pthread_mutex_t*, const struct timespec*)>("pthread_cond_timedwait");
    const timespec moved = later(abstime);
    return real(cond, mutex, &moved);
}

}  // extern "C"

namespace {

TEST(HouseKeeperClock, TheStandInDelaysSystemClockWaits) {
    std::mutex m;
    std::condition_variable cv;
    std::unique_lock<std::mutex> lock(m);
    // Set back by one second: a 50 ms wait on the system clock lasts more than a second.
    stepped_back_s = 1;
    const auto start = std::chrono::steady_clock::now();
    const auto deadline = std::chrono::system_clock::now() + std::chrono::milliseconds(50);
    while (cv.wait_until(lock, deadline) != std::cv_status::timeout) {
    }
    stepped_back_s = 0;
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
}

TEST(HouseKeeperClock, WaitEndsOnTimeWhenTheSystemClockStepsBack) {
    Muxer muxer;
    StreamManager manager(EthLinuxIf::getInstance(), muxer);
    EthLinuxIf engine;
    HouseKeeper keeper(manager, engine);

    stepped_back_s = 3600;
    auto waited = std::async(std::launch::async, [&] {
        return keeper.waitForWake(std::chrono::steady_clock::now() + std::chrono::milliseconds(200));
    });
    // 200 ms by design; an hour if the wait followed the system clock.
    const bool ended = waited.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
    stepped_back_s = 0;
    if (!ended) {
        keeper.stop();
    }
    ASSERT_TRUE(ended);
    EXPECT_EQ(waited.get(), HouseKeeper::WAKE_TIMEOUT);

    // A change wakes it at once, whatever the deadline.
    keeper.notifyConfigChanged();
    EXPECT_EQ(keeper.waitForWake(std::chrono::steady_clock::now() + std::chrono::hours(1)),
              HouseKeeper::WAKE_CONFIG);
    keeper.notifySilence();
    EXPECT_EQ(keeper.waitForWake(std::chrono::steady_clock::now() + std::chrono::hours(1)),
              HouseKeeper::WAKE_SILENCE);
}

}  // namespace
