// The switching rules case by case: what one pass does about the program on air of one output,
// given the target, what is on air, the settings, a pending operator request and the timer.
#include "streams/switchdecision.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

using Clock = SwitchDecision::Clock;
using D = SwitchDecision;

const StreamProgram P1{1, 10};  // the preferred source
const StreamProgram P2{2, 20};  // the backup
// A fixed instant an hour past the clock's epoch, so that every case shares one now and deadlines
// before it, such as T0 minus one second, stay after the epoch.
const Clock::time_point T0 = Clock::time_point() + std::chrono::hours(1);

// In the cases below a lower priority number ranks higher: target priority 1 over current priority
// 2 is expected to count as switching up.
D::Candidate cand(const StreamProgram& sp, int priority) {
    return D::Candidate{sp, priority};
}

// Each row gives one Input and the expected action with its immediate and higher flags; the loop
// also checks that switchingUp agrees with higher.
TEST(SwitchDecision, Cases) {
    struct Case {
        const char* what;
        D::Input in;
        D::Action action;
        bool immediate;
        bool higher;
    };
    // The third argument is the priority the program on air holds among the present candidates:
    // empty means it left them, and a value other than its own priority is a changed priority, and
    // both switch at once.
    auto in = [](std::optional<D::Candidate> t, std::optional<D::Candidate> c,
                 std::optional<int> c_in_target) {
        D::Input i;
        i.target = t;
        i.current = c;
        i.current_in_target = c_in_target;
        i.now = T0;
        return i;
    };
    // Copies the input, applies the edit and returns the copy, so a row can change settings in
    // place without a named variable.
    auto with = [](D::Input i, auto edit) {
        edit(i);
        return i;
    };
    // A timer on sp that ends left after T0; a zero or negative left makes it already due when the
    // pass runs.
    const auto timer_for = [](const StreamProgram& sp, Clock::duration left) {
        return D::Timer{sp, T0 + left};
    };
    const Case cases[] = {
        {"both absent", in({}, {}, {}), D::ALIGNED, false, false},
        {"same program", in(cand(P1, 1), cand(P1, 1), 1), D::ALIGNED, false, false},
        {"same program, timer armed",
         with(in(cand(P1, 1), cand(P1, 1), 1),
              [&](D::Input& i) { i.timer = timer_for(P1, std::chrono::seconds(5)); }),
         D::ALIGNED, false, false},
        // Immediate, for each reason.
        {"nothing on air", in(cand(P2, 2), {}, {}), D::SWITCH, true, false},
        {"on air left the candidates, no target", in({}, cand(P1, 1), {}), D::SWITCH, true, false},
        {"on air left the candidates", in(cand(P2, 2), cand(P1, 1), {}), D::SWITCH, true, false},
        {"on air changed priority", in(cand(P2, 2), cand(P1, 1), 3), D::SWITCH, true, false},
        {"operator asks to switch up",
         with(in(cand(P1, 1), cand(P2, 2), 2),
              [](D::Input& i) {
                  // The one-shot request overrides up_auto 0, which alone gives STAY, and skips
                  // the 30 s up timeout, so the switch up is immediate.
                  i.oneshot = true;
                  i.up_auto = 0;
                  i.up_timeout_s = 30;
              }),
         D::SWITCH, true, true},
        // No healthy candidate: a program on air that is still a candidate stays.
        {"no healthy candidate, on air still a candidate", in({}, cand(P1, 1), 1), D::KEEP, false, false},
        // Switching down.
        {"down, no timeout", in(cand(P2, 2), cand(P1, 1), 1), D::SWITCH, false, false},
        {"down, timeout 0", with(in(cand(P2, 2), cand(P1, 1), 1), [](D::Input& i) { i.down_timeout_s = 0; }),
         D::SWITCH, false, false},
        {"down, timeout 30",
         with(in(cand(P2, 2), cand(P1, 1), 1), [](D::Input& i) { i.down_timeout_s = 30; }), D::ARM, false,
         false},
        {"equal priority counts as down",
         with(in(cand(P2, 1), cand(P1, 1), 1),
              [](D::Input& i) {
                  // Equal priorities (1 and 1) take the down path, so the 5 s down timeout arms
                  // and the up timeout 0 is not used.
                  i.down_timeout_s = 5;
                  i.up_timeout_s = 0;
              }),
         D::ARM, false, false},
        // Switching up.
        {"up, auto absent, no timeout", in(cand(P1, 1), cand(P2, 2), 2), D::SWITCH, false, true},
        {"up, timeout 3", with(in(cand(P1, 1), cand(P2, 2), 2), [](D::Input& i) { i.up_timeout_s = 3; }),
         D::ARM, false, true},
        {"up, auto 0",
         with(in(cand(P1, 1), cand(P2, 2), 2),
              [](D::Input& i) {
                  // up_auto 0 blocks an automatic switch up even with no timeout, so the program
                  // on air stays.
                  i.up_auto = 0;
                  i.up_timeout_s = 0;
              }),
         D::STAY, false, true},
        {"up, auto 1, timeout 0",
         with(in(cand(P1, 1), cand(P2, 2), 2),
              [](D::Input& i) {
                  // With up_auto 1 and no timeout the higher candidate is taken on this pass, but
                  // not marked immediate.
                  i.up_auto = 1;
                  i.up_timeout_s = 0;
              }),
         D::SWITCH, false, true},
        {"down ignores a pending one-shot",
         with(in(cand(P2, 2), cand(P1, 1), 1),
              [](D::Input& i) {
                  // The one-shot only acts when switching up; going down, the 30 s down timer
                  // still arms.
                  i.oneshot = true;
                  i.down_timeout_s = 30;
              }),
         D::ARM, false, false},
        // Timers.
        {"timer running",
         with(in(cand(P2, 2), cand(P1, 1), 1),
              [&](D::Input& i) {
                  // The running timer belongs to the program on air, P1, with 1 s left, so the
                  // pass waits instead of arming again.
                  i.down_timeout_s = 30;
                  i.timer = timer_for(P1, std::chrono::seconds(1));
              }),
         D::WAIT, false, false},
        {"timer expired",
         with(in(cand(P2, 2), cand(P1, 1), 1),
              [&](D::Input& i) {
                  // A deadline equal to now counts as reached.
                  i.down_timeout_s = 30;
                  i.timer = timer_for(P1, std::chrono::seconds(0));
              }),
         D::SWITCH, false, false},
        // Armed while P1 was on air and P2 the target; the target is now P3: it keeps running.
        {"timer kept while the candidate changes",
         with(in(cand({3, 30}, 3), cand(P1, 1), 1),
              [&](D::Input& i) {
                  // The timer is tied to the program on air, not to the target, so a new target
                  // leaves its 10 ms running.
                  i.down_timeout_s = 30;
                  i.timer = timer_for(P1, std::chrono::milliseconds(10));
              }),
         D::WAIT, false, false},
        {"timer of another program does not count",
         with(in(cand(P2, 2), cand(P1, 1), 1),
              [&](D::Input& i) {
                  // A timer on P2 while P1 is on air is ignored even though it is past due, and a
                  // new one is armed.
                  i.down_timeout_s = 30;
                  i.timer = timer_for(P2, -std::chrono::seconds(1));
              }),
         D::ARM, false, false},
        {"no healthy candidate keeps the timer",
         with(in({}, cand(P1, 1), 1),
              [&](D::Input& i) { i.timer = timer_for(P1, -std::chrono::seconds(1)); }),
         D::KEEP, false, false},
        {"immediate does not wait for a timer",
         with(in(cand(P2, 2), cand(P1, 1), {}),
              [&](D::Input& i) { i.timer = timer_for(P1, std::chrono::seconds(5)); }),
         D::SWITCH, true, false},
    };
    // Actions are compared by their text so that a failure shows the names rather than numbers.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const D d = D::decide(c.in);
        EXPECT_STREQ(toString(d.action), toString(c.action));
        EXPECT_EQ(d.immediate, c.immediate);
        EXPECT_EQ(d.higher, c.higher);
        EXPECT_EQ(D::switchingUp(c.in), c.higher);
    }
}

// A 30 s down setting gives a 30000 ms timeout and a deadline 30 s after now; the same timer then
// waits until its deadline and switches on it.
TEST(SwitchDecision, ArmedTimerEndsAfterTheSetting) {
    D::Input i;
    i.target = cand(P2, 2);
    i.current = cand(P1, 1);
    i.current_in_target = 1;
    i.down_timeout_s = 30;
    i.now = T0;
    D d = D::decide(i);
    ASSERT_EQ(d.action, D::ARM);
    EXPECT_EQ(d.timeout, std::chrono::milliseconds(30000));
    EXPECT_EQ(d.deadline, T0 + std::chrono::seconds(30));

    // The same timer a moment before and at its deadline.
    i.timer = D::Timer{P1, d.deadline};
    // One millisecond before the deadline still waits; at the deadline itself the switch happens
    // and is marked expired.
    i.now = d.deadline - std::chrono::milliseconds(1);
    EXPECT_EQ(D::decide(i).action, D::WAIT);
    i.now = d.deadline;
    d = D::decide(i);
    EXPECT_EQ(d.action, D::SWITCH);
    EXPECT_TRUE(d.expired);

    // With the roles reversed the up setting of 3 s is used, not the down setting of 30 s still
    // present; the old timer is cleared so it cannot count.
    i.target = cand(P1, 1);
    i.current = cand(P2, 2);
    i.current_in_target = 2;
    i.timer.reset();
    i.up_timeout_s = 3;
    i.now = T0;
    d = D::decide(i);
    ASSERT_EQ(d.action, D::ARM);
    EXPECT_EQ(d.deadline, T0 + std::chrono::seconds(3));
}

// The failover triggers, one row per trigger: a candidate with video (0x100, also its PCR PID)
// and audio (0x101) looked at once per step, each step giving what came since the one before.
TEST(SwitchDecision, Triggers) {
    using T = SwitchTriggers;
    // at_ms is an offset from the row's start; the counts are what came since the step before and
    // are added onto running totals, and pcr true stamps a PCR at this step's time; an empty
    // reason means no trigger.
    struct Step {
        int at_ms;
        uint32_t video = 0;  // packets since the step before
        uint32_t audio = 0;
        uint32_t cc_errors = 0;
        bool pcr = false;
        const char* reason = "";
    };
    // pcr_pid_known false leaves the sample's PCR PID at -1, which the no-PCR row expects never to
    // fail.
    struct Row {
        const char* what;
        T::Settings settings;
        std::vector<Step> steps;
        bool pcr_pid_known = true;
    };
    auto settings = [](auto edit) {
        T::Settings s;
        edit(s);
        return s;
    };
    // 665 packets a second are 1000.2 kbit/s.
    const Row rows[] = {
        {"all off: errors, no PCR, no audio, nothing at all",
         T::Settings{},
         {{0, 0, 0, 0, true}, {1000, 0, 0, 50}, {5000, 10, 0, 100}}},
        {"cc errors: at the threshold, above, a short window keeps the rate, recovery",
         settings([](T::Settings& s) { s.cc_errors_per_s = 10; }),
         {{0, 100, 50, 0},
          {1000, 100, 50, 10},
          {2000, 100, 50, 11, false, "cc errors 11/s"},
          {2300, 30, 15, 0, false, "cc errors 11/s"},
          {3000, 70, 35, 0}}},
        {"cc errors wrap with the engine's counter",
         settings([](T::Settings& s) { s.cc_errors_per_s = 1; }),
         {{0, 1, 1, (1u << 24) - 3}, {1000, 1, 1, 5, false, "cc errors 5/s"}}},
        {"no PCR: below, at the threshold, recovery",
         settings([](T::Settings& s) { s.no_pcr_ms = 600; }),
         {{0, 10, 5, 0, true},
          {599, 10, 5},
          {600, 1, 0, 0, false, "no PCR 600 ms"},
          {900, 1, 0, 0, false, "no PCR 900 ms"},
          {1000, 1, 0, 0, true}}},
        {"no PCR ever: counted from the first look",
         settings([](T::Settings& s) { s.no_pcr_ms = 500; }),
         {{0, 10, 5}, {499, 10, 5}, {500, 10, 5, 0, false, "no PCR 500 ms"}}},
        {"no PCR: not judged without a PCR PID",
         settings([](T::Settings& s) { s.no_pcr_ms = 100; }),
         {{0}, {5000}},
         false},
        {"bitrate: at the floor, below for less than the time, for the time, recovery",
         settings([](T::Settings& s) {
             // From 1000 to 2000 ms only 300 packets came (300 × 188 × 8 bits = 451 kbit/s), and
             // again to 3000; low time counts from the start of the first low window, so at 3000
             // it reaches 2000 ms and fails; 700 packets by 4000 (about 1053 kbit/s) clear it.
             s.min_bitrate_kbps = 1000;
             s.low_bitrate_ms = 2000;
         }),
         {{0},
          {1000, 500, 165},
          {2000, 200, 100},
          {3000, 200, 100, 0, false, "bitrate 451 kbit/s < 1000"},
          {4000, 600, 100}}},
        {"bitrate: low time 0 fails with the first window below",
         settings([](T::Settings& s) { s.min_bitrate_kbps = 1000; }),
         {{0}, {300, 10, 10}, {1000, 600, 0, 0, false, "bitrate 932 kbit/s < 1000"}}},
        {"component: video flows, audio stops, comes back",
         settings([](T::Settings& s) { s.missing_component_ms = 500; }),
         {{0, 10, 5},
          {400, 10, 5},
          {899, 10, 0},
          {900, 10, 0, 0, false, "component 0x101 missing"},
          {1000, 10, 1}}},
        {"component: two triggers at once say both",
         settings([](T::Settings& s) {
             // At 600 ms video stopped and no PCR came since 0 ms, so both reasons are joined, PCR
             // first.
             s.missing_component_ms = 500;
             s.no_pcr_ms = 500;
         }),
         {{0, 10, 5, 0, true}, {600, 0, 5, 0, false, "no PCR 600 ms, component 0x100 missing"}}},
    };
    // Each row starts two hours past the epoch with fresh State, so no window or error count
    // carries over from another row.
    const auto t0 = Clock::time_point() + std::chrono::hours(2);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        T::State state;
        T::Sample sample;
        // Both PIDs are present from the first look with zero counts; the counts only grow, as
        // running totals.
        sample.pids[0x100] = T::PidCounts{};
        sample.pids[0x101] = T::PidCounts{};
        sample.pcr_pid = row.pcr_pid_known ? 0x100 : -1;
        for (const Step& step : row.steps) {
            SCOPED_TRACE(step.at_ms);
            sample.now = t0 + std::chrono::milliseconds(step.at_ms);
            sample.pids[0x100].packets += step.video;
            sample.pids[0x101].packets += step.audio;
            // The error total wraps at 24 bits as the engine's counter does: (2^24 − 3) + 5
            // becomes 2, and the judge is expected to still see 5 errors in that second.
            sample.pids[0x100].cc_errors = (sample.pids[0x100].cc_errors + step.cc_errors) & ((1u << 24) - 1);
            if (step.pcr) {
                sample.last_pcr = sample.now;
            }
            EXPECT_EQ(T::judge(row.settings, sample, state), step.reason);
        }
    }
}

// The PCR PID on its own carries no component: only the listed streams can go missing, and its
// packets count towards the bitrate.
TEST(SwitchDecision, TriggersPcrPidIsNoComponent) {
    using T = SwitchTriggers;
    T::Settings s;
    s.missing_component_ms = 300;
    s.min_bitrate_kbps = 100;
    T::State state;
    T::Sample sample;
    sample.now = Clock::time_point() + std::chrono::hours(3);
    sample.pids[0x100] = T::PidCounts{};
    // 0x1FF is added with its third field false; the test expects its packets to count towards the
    // bitrate but never to be reported missing.
    sample.pids[0x1FF] = T::PidCounts{0, 0, false};
    EXPECT_EQ(T::judge(s, sample, state), "");
    sample.now += std::chrono::seconds(1);
    sample.pids[0x100].packets += 1;
    // 101 packets in one second are well above the 100 kbit/s floor, and 0x100 has just had a
    // packet, so nothing fails.
    sample.pids[0x1FF].packets += 100;  // 150 kbit/s with the one above
    EXPECT_EQ(T::judge(s, sample, state), "");
    // In the next second 0x1FF alone keeps the bitrate above the floor, yet 0x100 got nothing for
    // 1000 ms, past the 300 ms setting, so it is reported missing.
    sample.now += std::chrono::seconds(1);
    sample.pids[0x1FF].packets += 100;
    EXPECT_EQ(T::judge(s, sample, state), "component 0x100 missing");
}

}  // namespace
