#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <string>

#include "inotifyevent.h"
#include "inotifyexception.h"
#include "inotifywatch.h"

// The kernel limits of inotify, under "/proc/sys/fs/inotify/".
enum InotifyCapability_t {
    IN_MAX_EVENTS = 0,     // max_queued_events
    IN_MAX_INSTANCES = 1,  // max_user_instances
    IN_MAX_WATCHES = 2,    // max_user_watches
};

// An inotify instance: the watches added to it and the events read but not yet taken. Used by
// one thread; every failure throws InotifyException.
class Inotify {
  public:
    static constexpr size_t BUFFER_SIZE = 32768;

    Inotify();
    // Removes every watch and closes the descriptor.
    ~Inotify();
    Inotify(const Inotify&) = delete;
    Inotify& operator=(const Inotify&) = delete;

    // Removes every watch and closes the descriptor; queued events stay, without their watches.
    void Close();

    // Registers the watch and, when it is enabled, arms it in the kernel.
    void Add(InotifyWatch* watch);
    void Add(InotifyWatch& watch) { Add(&watch); }
    // Disarms and forgets the watch; queued events of it lose their watch pointer. The watch is
    // forgotten even when the kernel refuses, so the caller may destroy it whatever happens.
    void Remove(InotifyWatch* watch);
    void Remove(InotifyWatch& watch) { Remove(&watch); }
    void RemoveAll();
    // Watches added, and of those the ones armed in the kernel.
    size_t GetWatchCount() const { return paths.size(); }
    size_t GetEnabledCount() const { return watches.size(); }

    // Reads what the kernel has (blocking unless non-blocking mode is set) and queues it as
    // events. With `retry_interrupted` a read interrupted by a signal is retried.
    void WaitForEvents(bool retry_interrupted = false);
    size_t GetEventCount() const { return events.size(); }
    // Moves the oldest queued event into `event`; false, leaving it unchanged, when none is queued.
    bool GetEvent(InotifyEvent* event);
    bool GetEvent(InotifyEvent& event) { return GetEvent(&event); }
    // Copies the oldest queued event without taking it.
    bool PeekEvent(InotifyEvent* event);
    bool PeekEvent(InotifyEvent& event) { return PeekEvent(&event); }

    // The armed watch with this kernel descriptor, or null.
    InotifyWatch* FindWatch(int wd);
    // The added watch of this path, or null.
    InotifyWatch* FindWatch(const std::string& path);

    // The inotify descriptor (for poll), -1 when closed.
    int GetDescriptor() const { return fd; }
    void SetNonBlock(bool non_block);
    void SetCloseOnExec(bool close_on_exec);

    static uint32_t GetCapability(InotifyCapability_t cap);
    static void SetCapability(InotifyCapability_t cap, uint32_t value);
    static std::string GetCapabilityPath(InotifyCapability_t cap);

  private:
    friend class InotifyWatch;

    // Arms an enabled watch in the kernel and registers its descriptor. Failures name the
    // operation `where`; `failure` is the reason given when the kernel refuses the path.
    void Arm(InotifyWatch* watch, const std::string& where, const char* failure);
    // Queued events of `watch` (or of every watch) no longer point to it.
    void ForgetEventsOf(const InotifyWatch* watch);

    int fd = -1;
    std::map<int, InotifyWatch*> watches;
    std::map<std::string, InotifyWatch*> paths;
    unsigned char buffer[BUFFER_SIZE];
    std::deque<InotifyEvent> events;
};
