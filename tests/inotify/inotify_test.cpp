/*
 * Tests the inotify wrapper against the real kernel. Each fixture test gets a fresh temporary
 * directory, creates files in it, watches them through Inotify and InotifyWatch, writes to them
 * and reads the queued events back. Events are read in one of two ways: with a single blocking
 * WaitForEvents after the writes have returned, or through drain, which reads without blocking
 * until nothing more comes. Failures are checked through thrown, which hands back the
 * InotifyException so that its message, error number and source can be compared. Tests outside the
 * fixture cover the name and mask table, the descriptor flags, a failed init and the kernel limits
 * under /proc.
 */
#include "inotify/inotify.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

namespace {

// The exception `f` throws; a test failure when it throws none.
InotifyException thrown(const std::function<void()>& f) {
    try {
        f();
    } catch (const InotifyException& e) {
        return e;
    }
    // The test is marked failed but goes on, so an empty exception is returned for the caller to
    // inspect; its checks then fail too, with readable messages.
    ADD_FAILURE() << "no InotifyException thrown";
    return InotifyException("");
}

bool endsWith(const std::string& text, const std::string& tail) {
    // Only the tail of a message is compared, because messages start with the throwing function's
    // signature, and compilers spell it differently: "InotifyWatch *" or "InotifyWatch*".
    return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

class InotifyTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // mkdtemp fills in the XXXXXX in place, so the template must be a writable array, not a
        // literal. The ASSERT ends the test before any file is made if it fails.
        char name[] = "/tmp/orrel_inotify_XXXXXX";
        ASSERT_NE(mkdtemp(name), nullptr);
        dir = name;
    }
    // Removes every file the test made, including the thousands the overflow test creates.
    void TearDown() override { std::filesystem::remove_all(dir); }

    std::string create(const std::string& name) {
        const std::string path = dir + "/" + name;
        // The temporary stream is flushed and closed at the end of this statement, so the write
        // has finished before any watch is added. On an existing file it truncates and writes
        // again, which is how a deleted file is made anew.
        std::ofstream(path) << "x";
        return path;
    }
    static void append(const std::string& path) { std::ofstream(path, std::ios::app) << "more"; }

    // Every event queued so far: the writes of a test have returned, so their events are there.
    static std::vector<InotifyEvent> drain(Inotify& inotify) {
        // Non-blocking, so WaitForEvents returns at once when nothing is queued. The Inotify stays
        // non-blocking afterwards.
        inotify.SetNonBlock(true);
        std::vector<InotifyEvent> out;
        for (;;) {
            inotify.WaitForEvents();
            // Ends on the first read that queues nothing. Every event queued before that read has
            // already been taken by GetEvent.
            if (inotify.GetEventCount() == 0)
                return out;
            InotifyEvent event;
            while (inotify.GetEvent(event))
                out.push_back(event);
        }
    }
    static uint32_t allMasks(const std::vector<InotifyEvent>& events) {
        // OR-ing the masks lets a test ask whether a type appeared at all, whatever the number or
        // order of events.
        uint32_t mask = 0;
        for (const auto& event : events)
            mask |= event.GetMask();
        return mask;
    }

    std::string dir;
};

TEST_F(InotifyTest, AddRegistersOncePerPath) {
    const std::string path = create("a");
    Inotify inotify;
    InotifyWatch watch(path, IN_MODIFY);
    inotify.Add(watch);
    ASSERT_NE(watch.GetDescriptor(), -1);
    EXPECT_EQ(watch.GetInotify(), &inotify);
    EXPECT_EQ(inotify.FindWatch(path), &watch);
    EXPECT_EQ(inotify.FindWatch(watch.GetDescriptor()), &watch);

    // Same path, different mask: the second Add must fail and leave the first watch's registration
    // and count untouched.
    InotifyWatch again(path, IN_ATTRIB);
    const InotifyException e = thrown([&] { inotify.Add(again); });
    EXPECT_TRUE(endsWith(e.GetMessage(), "Inotify::Add(InotifyWatch *): path already watched") ||
                endsWith(e.GetMessage(), "Inotify::Add(InotifyWatch*): path already watched"))
        << e.GetMessage();
    EXPECT_EQ(e.GetSource(), &inotify);
    EXPECT_EQ(again.GetInotify(), nullptr);
    EXPECT_EQ(again.GetDescriptor(), -1);
    EXPECT_EQ(inotify.GetWatchCount(), 1u);

    // A path that does not exist fails in the kernel with ENOENT and is not recorded by path.
    InotifyWatch missing(dir + "/missing", IN_MODIFY);
    const InotifyException m = thrown([&] { inotify.Add(missing); });
    EXPECT_TRUE(endsWith(m.GetMessage(), ": adding watch failed")) << m.GetMessage();
    EXPECT_EQ(m.GetErrorNumber(), ENOENT);
    EXPECT_EQ(inotify.FindWatch(missing.GetPath()), nullptr);
    EXPECT_EQ(missing.GetInotify(), nullptr);
}

TEST_F(InotifyTest, WriteYieldsModifyEventOfItsWatch) {
    const std::string path = create("a");
    Inotify inotify;
    InotifyWatch watch(path, IN_MODIFY);
    inotify.Add(watch);
    append(path);
    inotify.WaitForEvents();
    ASSERT_EQ(inotify.GetEventCount(), 1u);
    InotifyEvent event;
    ASSERT_TRUE(inotify.GetEvent(event));
    // 0x2 is IN_MODIFY, as the name table below confirms. The name is empty because the watch is
    // on the file itself, not on a directory.
    EXPECT_TRUE(event.GetMask() & 0x2);
    EXPECT_EQ(event.GetWatch(), &watch);
    EXPECT_EQ(event.GetDescriptor(), watch.GetDescriptor());
    EXPECT_EQ(event.GetName(), "");
    // GetEvent takes the event off the queue, so the count drops back to zero.
    EXPECT_EQ(inotify.GetEventCount(), 0u);
}

TEST_F(InotifyTest, SeveralWritesArriveInOneRead) {
    const std::string a = create("a");
    const std::string b = create("b");
    Inotify inotify;
    // A directory watch reports the file name in each event; the watches above, on single files,
    // give an empty name.
    InotifyWatch watch(dir, IN_MODIFY);
    inotify.Add(watch);
    // Alternating files, so the kernel cannot merge them into one event.
    append(a);
    append(b);
    append(a);
    inotify.WaitForEvents();
    ASSERT_EQ(inotify.GetEventCount(), 3u);

    InotifyEvent peeked;
    ASSERT_TRUE(inotify.PeekEvent(peeked));
    EXPECT_EQ(peeked.GetName(), "a");
    // PeekEvent returns the head of the queue without removing it.
    EXPECT_EQ(inotify.GetEventCount(), 3u);

    std::vector<std::string> names;
    InotifyEvent event;
    while (inotify.GetEvent(event)) {
        EXPECT_TRUE(event.IsType(IN_MODIFY));
        EXPECT_EQ(event.GetWatch(), &watch);
        names.push_back(event.GetName());
    }
    EXPECT_EQ(names, (std::vector<std::string>{"a", "b", "a"}));
}

TEST_F(InotifyTest, EmptyQueueLeavesEventUnchanged) {
    Inotify inotify;
    InotifyWatch watch(dir, IN_MODIFY);
    inotify.Add(watch);
    inotify.SetNonBlock(true);
    inotify.WaitForEvents();  // nothing there: returns at once
    EXPECT_EQ(inotify.GetEventCount(), 0u);

    // An event built with a null watch reports descriptor -1. The checks below show that a failed
    // GetEvent or PeekEvent leaves every field of the caller's event as it was.
    InotifyEvent event(IN_ACCESS, 7, "kept", nullptr);
    EXPECT_FALSE(inotify.GetEvent(event));
    EXPECT_FALSE(inotify.PeekEvent(event));
    EXPECT_EQ(event.GetMask(), static_cast<uint32_t>(IN_ACCESS));
    EXPECT_EQ(event.GetCookie(), 7u);
    EXPECT_EQ(event.GetName(), "kept");
    EXPECT_EQ(event.GetDescriptor(), -1);

    // Unary plus turns the captureless lambdas into plain function pointers, so the initializer
    // list has one element type.
    for (auto call : {+[](Inotify& i) { i.GetEvent(nullptr); }, +[](Inotify& i) { i.PeekEvent(nullptr); }}) {
        const InotifyException e = thrown([&] { call(inotify); });
        EXPECT_TRUE(endsWith(e.GetMessage(), ": null pointer to event")) << e.GetMessage();
    }
}

TEST(InotifyEventNames, EveryNameMapsToItsMaskAndBack) {
    const std::vector<std::pair<std::string, uint32_t>> names = {
        {"IN_ACCESS", 0x1},         {"IN_MODIFY", 0x2},
        {"IN_ATTRIB", 0x4},         {"IN_CLOSE_WRITE", 0x8},
        {"IN_CLOSE_NOWRITE", 0x10}, {"IN_OPEN", 0x20},
        {"IN_MOVED_FROM", 0x40},    {"IN_MOVED_TO", 0x80},
        {"IN_CREATE", 0x100},       {"IN_DELETE", 0x200},
        {"IN_DELETE_SELF", 0x400},  {"IN_UNMOUNT", 0x2000},
        {"IN_Q_OVERFLOW", 0x4000},  {"IN_IGNORED", 0x8000},
        {"IN_CLOSE", 0x18},         {"IN_MOVE", 0xC0},
        {"IN_ISDIR", 0x40000000},   {"IN_ONESHOT", 0x80000000},
        {"IN_ALL_EVENTS", 0xFFF},   {"IN_DONT_FOLLOW", 0x2000000},
        {"IN_ONLYDIR", 0x1000000},  {"IN_MOVE_SELF", 0x800},
    };
    for (const auto& [name, mask] : names) {
        EXPECT_EQ(InotifyEvent::GetMaskByName(name), mask) << name;
        // Starting from "stale" shows that DumpTypes replaces the output rather than appending to
        // it.
        std::string dumped = "stale";
        InotifyEvent::DumpTypes(mask, dumped);
        EXPECT_EQ(dumped, name);
    }
    // Matching is exact and case-sensitive; a trailing space or lowercase spelling yields 0.
    for (const char* unknown : {"", "IN_FOO", "in_modify", "IN_MODIFY "})
        EXPECT_EQ(InotifyEvent::GetMaskByName(unknown), 0u) << unknown;
}

TEST(InotifyEventNames, DumpTypesCombinesAndSeparates) {
    // The output order is the dumper's own, not the order in which the bits were OR-ed. Composite
    // names replace their parts when all of those parts are set: 0x18 prints as IN_CLOSE. Without
    // IN_ACCESS, 0xFFF becomes 0xFFE, which is not IN_ALL_EVENTS and so splits into the IN_CLOSE
    // and IN_MOVE pairs plus the single names.
    const std::vector<std::pair<uint32_t, std::string>> cases = {
        {0, ""},
        {IN_CLOSE_WRITE | IN_MODIFY, "IN_MODIFY,IN_CLOSE_WRITE"},
        {IN_CLOSE | IN_MOVED_TO | IN_ISDIR, "IN_CLOSE,IN_MOVED_TO,IN_ISDIR"},
        {IN_MOVE | IN_CREATE | IN_IGNORED, "IN_MOVE,IN_CREATE,IN_IGNORED"},
        {IN_ALL_EVENTS | IN_ONESHOT, "IN_ALL_EVENTS,IN_ONESHOT"},
        {IN_ALL_EVENTS & ~IN_ACCESS,
         "IN_MODIFY,IN_ATTRIB,IN_CLOSE,IN_OPEN,IN_MOVE,IN_CREATE,IN_DELETE,IN_DELETE_SELF,IN_MOVE_SELF"},
    };
    for (const auto& [mask, text] : cases) {
        std::string dumped;
        InotifyEvent::DumpTypes(mask, dumped);
        EXPECT_EQ(dumped, text) << std::hex << mask;
        std::string viaEvent;
        // The member form must give the same text as the static form for the same mask.
        InotifyEvent(mask, 0, "", nullptr).DumpTypes(viaEvent);
        EXPECT_EQ(viaEvent, text);
    }
}

TEST_F(InotifyTest, RemovedWatchGetsNoEventsAndItsQueuedEventsLoseIt) {
    const std::string path = create("a");
    Inotify inotify;
    InotifyWatch watch(path, IN_MODIFY);
    inotify.Add(watch);
    append(path);
    inotify.WaitForEvents();
    ASSERT_EQ(inotify.GetEventCount(), 1u);

    // Events already queued stay readable after Remove, but they lose their watch: null watch,
    // descriptor -1.
    inotify.Remove(watch);
    EXPECT_EQ(watch.GetInotify(), nullptr);
    EXPECT_EQ(watch.GetDescriptor(), -1);
    EXPECT_EQ(inotify.FindWatch(path), nullptr);
    InotifyEvent event;
    ASSERT_TRUE(inotify.GetEvent(event));
    EXPECT_TRUE(event.IsType(IN_MODIFY));
    EXPECT_EQ(event.GetWatch(), nullptr);
    EXPECT_EQ(event.GetDescriptor(), -1);

    append(path);
    EXPECT_EQ(allMasks(drain(inotify)) & IN_MODIFY, 0u);
    // Removing what is not added changes nothing.
    inotify.Remove(watch);
    EXPECT_EQ(inotify.GetWatchCount(), 0u);
}

TEST_F(InotifyTest, EitherOrderOfDestructionIsSafe) {
    const std::string path = create("a");
    {
        Inotify inotify;
        {
            // Destroying the watch first detaches it: it is no longer found, it is not counted as
            // enabled, and its queued event keeps no pointer to it.
            InotifyWatch watch(path, IN_MODIFY);
            inotify.Add(watch);
            append(path);
            inotify.WaitForEvents();
        }
        EXPECT_EQ(inotify.FindWatch(path), nullptr);
        EXPECT_EQ(inotify.GetEnabledCount(), 0u);
        InotifyEvent event;
        ASSERT_TRUE(inotify.GetEvent(event));
        EXPECT_EQ(event.GetWatch(), nullptr);
    }
    InotifyWatch watch(path, IN_MODIFY);
    {
        // Destroying the Inotify first resets the watch, which outlives it.
        Inotify inotify;
        inotify.Add(watch);
    }
    EXPECT_EQ(watch.GetInotify(), nullptr);
    EXPECT_EQ(watch.GetDescriptor(), -1);
}

TEST_F(InotifyTest, DeletedFileDisablesWatchWhichCanBeArmedAgain) {
    const std::string path = create("a");
    Inotify inotify;
    InotifyWatch watch(path, IN_MODIFY | IN_DELETE_SELF);
    inotify.Add(watch);
    ASSERT_EQ(unlink(path.c_str()), 0);
    // The kernel reports IN_DELETE_SELF and then IN_IGNORED when it drops the watch of a deleted
    // file. The wrapper disables the watch but keeps it registered by path.
    const uint32_t masks = allMasks(drain(inotify));
    EXPECT_TRUE(masks & IN_DELETE_SELF);
    EXPECT_TRUE(masks & IN_IGNORED);
    EXPECT_FALSE(watch.IsEnabled());
    EXPECT_EQ(watch.GetDescriptor(), -1);
    EXPECT_EQ(inotify.FindWatch(path), &watch);
    EXPECT_EQ(inotify.GetEnabledCount(), 0u);

    // Re-enabling while the file is missing fails with ENOENT and leaves the watch disabled. Once
    // the file exists again, the same call re-arms it.
    const InotifyException e = thrown([&] { watch.SetEnabled(true); });
    EXPECT_EQ(e.GetMessage(), "void InotifyWatch::SetEnabled(bool): enabling watch failed");
    EXPECT_EQ(e.GetErrorNumber(), ENOENT);
    EXPECT_FALSE(watch.IsEnabled());

    create("a");
    watch.SetEnabled(true);
    ASSERT_NE(watch.GetDescriptor(), -1);
    append(path);
    EXPECT_TRUE(allMasks(drain(inotify)) & IN_MODIFY);
}

TEST_F(InotifyTest, RemoveAfterTheKernelDroppedTheWatch) {
    const std::string path = create("a");
    Inotify inotify;
    InotifyWatch watch(path, IN_MODIFY);
    inotify.Add(watch);
    // The kernel drops the watch now; its IN_IGNORED stays unread.
    ASSERT_EQ(unlink(path.c_str()), 0);
    // Remove must succeed even though the kernel has already dropped this descriptor. The
    // IN_IGNORED still queued is not reported afterwards.
    inotify.Remove(watch);
    EXPECT_EQ(inotify.FindWatch(path), nullptr);
    EXPECT_EQ(watch.GetInotify(), nullptr);
    EXPECT_TRUE(drain(inotify).empty());
}

TEST_F(InotifyTest, OneShotWatchFiresOnce) {
    const std::string a = create("a");
    Inotify inotify;
    InotifyWatch watch(a, IN_MODIFY | IN_ONESHOT);
    inotify.Add(watch);
    append(a);
    inotify.WaitForEvents();
    ASSERT_EQ(inotify.GetEventCount(), 1u);
    // IN_ONESHOT disables the watch on its first event. The second append then queues nothing, so
    // drain only returns the one event WaitForEvents already read.
    EXPECT_FALSE(watch.IsEnabled());
    EXPECT_EQ(watch.GetDescriptor(), -1);
    append(a);
    const auto events = drain(inotify);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_TRUE(events[0].IsType(IN_MODIFY));
    EXPECT_EQ(events[0].GetWatch(), &watch);
}

TEST_F(InotifyTest, MaskAndEnabledChangeWhatIsReported) {
    const std::string path = create("a");
    Inotify inotify;
    // Created disabled: Add registers it by path but gives it no kernel descriptor until
    // SetEnabled(true).
    InotifyWatch watch(path, IN_ATTRIB, false);
    inotify.Add(watch);
    EXPECT_EQ(inotify.FindWatch(path), &watch);
    EXPECT_EQ(watch.GetDescriptor(), -1);
    EXPECT_EQ(inotify.GetEnabledCount(), 0u);

    watch.SetEnabled(true);
    ASSERT_NE(watch.GetDescriptor(), -1);
    EXPECT_EQ(inotify.FindWatch(watch.GetDescriptor()), &watch);
    append(path);
    // Appending changes the content, not the attributes, so an IN_ATTRIB watch sees nothing.
    EXPECT_TRUE(drain(inotify).empty());

    // The new mask takes effect on the enabled watch without removing and adding it again.
    watch.SetMask(IN_MODIFY);
    EXPECT_EQ(watch.GetMask(), static_cast<uint32_t>(IN_MODIFY));
    append(path);
    EXPECT_TRUE(allMasks(drain(inotify)) & IN_MODIFY);

    watch.SetEnabled(false);
    EXPECT_EQ(watch.GetDescriptor(), -1);
    EXPECT_EQ(inotify.GetEnabledCount(), 0u);
    append(path);
    // Other events may still arrive, such as the IN_IGNORED the kernel queues for a removed watch,
    // so the check only excludes IN_MODIFY.
    for (const auto& event : drain(inotify))
        EXPECT_FALSE(event.IsType(IN_MODIFY));

    watch.SetEnabled(true);
    append(path);
    EXPECT_TRUE(allMasks(drain(inotify)) & IN_MODIFY);
}

TEST_F(InotifyTest, SameFileUnderAnotherPathKeepsTheFirstWatch) {
    const std::string path = create("a");
    const std::string link = dir + "/link";
    // A hard link is the same inode, so the kernel hands back the first watch's descriptor for the
    // second path.
    ASSERT_EQ(::link(path.c_str(), link.c_str()), 0);
    Inotify inotify;
    InotifyWatch first(path, IN_MODIFY);
    inotify.Add(first);
    InotifyWatch second(link, IN_ATTRIB);
    // The kernel has already replaced the shared watch's mask with IN_ATTRIB. The IN_MODIFY events
    // that follow show the first watch's mask was put back.
    const InotifyException e = thrown([&] { inotify.Add(second); });
    EXPECT_TRUE(endsWith(e.GetMessage(), ": path already watched (but defined another way)"))
        << e.GetMessage();
    EXPECT_EQ(second.GetInotify(), nullptr);
    EXPECT_EQ(inotify.FindWatch(first.GetDescriptor()), &first);
    // The kernel took the second mask for the shared watch; the first one's must be back.
    append(path);
    const auto events = drain(inotify);
    ASSERT_FALSE(events.empty());
    EXPECT_TRUE(allMasks(events) & IN_MODIFY);
    EXPECT_EQ(events[0].GetWatch(), &first);
}

TEST_F(InotifyTest, ClosedObjectRefusesWork) {
    const std::string path = create("a");
    Inotify inotify;
    InotifyWatch watch(path, IN_MODIFY);
    inotify.Add(watch);
    // Close releases the descriptor and detaches every watch.
    inotify.Close();
    EXPECT_EQ(inotify.GetDescriptor(), -1);
    EXPECT_EQ(watch.GetInotify(), nullptr);
    EXPECT_EQ(inotify.GetWatchCount(), 0u);

    for (auto call : {+[](Inotify&i, InotifyWatch&w) { i.Add(w); },
                      +[](Inotify&i, InotifyWatch&) { i.SetNonBlock(true); },
                      +[](Inotify&i, InotifyWatch&) { i.SetCloseOnExec(true); }}) {
        const InotifyException e = thrown([&] { call(inotify, watch); });
        EXPECT_TRUE(endsWith(e.GetMessage(), ": invalid file descriptor")) << e.GetMessage();
    }
    // WaitForEvents does not check the descriptor first; it attempts the read, and the read fails
    // with EBADF.
    const InotifyException e = thrown([&] { inotify.WaitForEvents(); });
    EXPECT_EQ(e.GetMessage(), "void Inotify::WaitForEvents(bool): reading events failed");
    EXPECT_EQ(e.GetErrorNumber(), EBADF);
    EXPECT_EQ(e.GetSource(), &inotify);
    EXPECT_STREQ(e.what(), e.GetMessage().c_str());
}

TEST(Inotify, InitFailureIsReported) {
    rlimit saved;
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
    rlimit none = saved;
    none.rlim_cur = 0;
    // With no file descriptors allowed, inotify_init fails with EMFILE. The old limit is restored
    // before any EXPECT, so later tests are not starved of descriptors.
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &none), 0);
    const InotifyException e = thrown([] { Inotify inotify; });
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
    EXPECT_EQ(e.GetMessage(), "Inotify::Inotify(): inotify init failed");
    EXPECT_EQ(e.GetErrorNumber(), EMFILE);
}

TEST(Inotify, DescriptorFlags) {
    Inotify inotify;
    const int fd = inotify.GetDescriptor();
    // Turning each flag on and then off checks both directions against what fcntl reports.
    for (bool on : {true, false}) {
        inotify.SetNonBlock(on);
        EXPECT_EQ((fcntl(fd, F_GETFL) & O_NONBLOCK) != 0, on);
        inotify.SetCloseOnExec(on);
        EXPECT_EQ((fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0, on);
    }
}

TEST(Inotify, Capabilities) {
    const std::vector<std::pair<InotifyCapability_t, std::string>> caps = {
        {IN_MAX_EVENTS, "/proc/sys/fs/inotify/max_queued_events"},
        {IN_MAX_INSTANCES, "/proc/sys/fs/inotify/max_user_instances"},
        {IN_MAX_WATCHES, "/proc/sys/fs/inotify/max_user_watches"},
    };
    for (const auto& [cap, path] : caps) {
        EXPECT_EQ(Inotify::GetCapabilityPath(cap), path);
        uint32_t expected = 0;
        ASSERT_TRUE(std::ifstream(path) >> expected) << path;
        EXPECT_EQ(Inotify::GetCapability(cap), expected);
    }
    // 7 is outside the capability enum. The exception's source is null because these are static
    // calls with no instance.
    const auto bad = static_cast<InotifyCapability_t>(7);
    const InotifyException e = thrown([&] { Inotify::GetCapabilityPath(bad); });
    EXPECT_TRUE(endsWith(e.GetMessage(), ": unknown capability type")) << e.GetMessage();
    EXPECT_EQ(e.GetSource(), nullptr);
    EXPECT_TRUE(
        endsWith(thrown([&] { Inotify::GetCapability(bad); }).GetMessage(), ": unknown capability type"));

    // Writing the value it has already changes nothing for anyone else on the machine.
    if (geteuid() != 0 || access("/proc/sys/fs/inotify/max_user_watches", W_OK) != 0)
        GTEST_SKIP() << "the kernel limits are not writable here";
    const uint32_t watches = Inotify::GetCapability(IN_MAX_WATCHES);
    // Writes back the current value, so the kernel limit is exercised without being changed.
    Inotify::SetCapability(IN_MAX_WATCHES, watches);
    EXPECT_EQ(Inotify::GetCapability(IN_MAX_WATCHES), watches);
}

TEST_F(InotifyTest, QueueOverflowIsReportedWithoutWatch) {
    const uint32_t limit = Inotify::GetCapability(IN_MAX_EVENTS);
    // Skipped above 100000 so that creating one file per queue slot stays quick.
    if (limit > 100000)
        GTEST_SKIP() << "queue limit " << limit << " is too large to fill here";
    Inotify inotify;
    InotifyWatch watch(dir, IN_CREATE);
    inotify.Add(watch);
    // limit+1 files: the kernel queues limit IN_CREATE events, drops the last one and queues a
    // single IN_Q_OVERFLOW instead, hence limit+1 events with the overflow last. It has no watch.
    for (uint32_t i = 0; i <= limit; ++i)
        close(open((dir + "/" + std::to_string(i)).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644));
    const auto events = drain(inotify);
    ASSERT_FALSE(events.empty());
    EXPECT_TRUE(events.back().IsType(IN_Q_OVERFLOW));
    EXPECT_EQ(events.back().GetWatch(), nullptr);
    EXPECT_EQ(events.size(), static_cast<size_t>(limit) + 1);
}

}  // namespace
