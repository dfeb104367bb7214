// The switching rules case by case: what one pass does about the program on air of one output,
// given the target, what is on air, the settings, a pending operator request and the timer.
#include "streams/switchdecision.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

using Clock = SwitchDecision::Clock;
using D = SwitchDecision;

const StreamProgram P1{1, 10};  // the preferred source
const StreamProgram P2{2, 20};  // the backup
const Clock::time_point T0 = Clock::time_point() + std::chrono::hours(1);

D::Candidate cand(const StreamProgram& sp, int priority) {
    return D::Candidate{sp, priority};
}

TEST(SwitchDecision, Cases) {
    struct Case {
        const char* what;
        D::Input in;
        D::Action action;
        bool immediate;
        bool higher;
    };
    auto in = [](std::optional<D::Candidate> t, std::optional<D::Candidate> c,
                 std::optional<int> c_in_target) {
        D::Input i;
        i.target = t;
        i.current = c;
        i.current_in_target = c_in_target;
        i.now = T0;
        return i;
    };
    auto with = [](D::Input i, auto edit) {
        edit(i);
        return i;
    };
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
                  i.up_auto = 0;
                  i.up_timeout_s = 0;
              }),
         D::STAY, false, true},
        {"up, auto 1, timeout 0",
         with(in(cand(P1, 1), cand(P2, 2), 2),
              [](D::Input& i) {
                  i.up_auto = 1;
                  i.up_timeout_s = 0;
              }),
         D::SWITCH, false, true},
        {"down ignores a pending one-shot",
         with(in(cand(P2, 2), cand(P1, 1), 1),
              [](D::Input& i) {
                  i.oneshot = true;
                  i.down_timeout_s = 30;
              }),
         D::ARM, false, false},
        // Timers.
        {"timer running",
         with(in(cand(P2, 2), cand(P1, 1), 1),
              [&](D::Input& i) {
                  i.down_timeout_s = 30;
                  i.timer = timer_for(P1, std::chrono::seconds(1));
              }),
         D::WAIT, false, false},
        {"timer expired",
         with(in(cand(P2, 2), cand(P1, 1), 1),
              [&](D::Input& i) {
                  i.down_timeout_s = 30;
                  i.timer = timer_for(P1, std::chrono::seconds(0));
              }),
         D::SWITCH, false, false},
        // Armed while P1 was on air and P2 the target; the target is now P3: it keeps running.
        {"timer kept while the candidate changes",
         with(in(cand({3, 30}, 3), cand(P1, 1), 1),
              [&](D::Input& i) {
                  i.down_timeout_s = 30;
                  i.timer = timer_for(P1, std::chrono::milliseconds(10));
              }),
         D::WAIT, false, false},
        {"timer of another program does not count",
         with(in(cand(P2, 2), cand(P1, 1), 1),
              [&](D::Input& i) {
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
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const D d = D::decide(c.in);
        EXPECT_STREQ(toString(d.action), toString(c.action));
        EXPECT_EQ(d.immediate, c.immediate);
        EXPECT_EQ(d.higher, c.higher);
        EXPECT_EQ(D::switchingUp(c.in), c.higher);
    }
}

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
    i.now = d.deadline - std::chrono::milliseconds(1);
    EXPECT_EQ(D::decide(i).action, D::WAIT);
    i.now = d.deadline;
    d = D::decide(i);
    EXPECT_EQ(d.action, D::SWITCH);
    EXPECT_TRUE(d.expired);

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

}  // namespace
