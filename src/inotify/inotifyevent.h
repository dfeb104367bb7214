#pragma once

#include <sys/inotify.h>

#include <cstdint>
#include <string>

class InotifyWatch;

// One event read from the kernel: its mask, the cookie that pairs the two halves of a rename,
// the name of the entry inside a watched directory (empty otherwise) and the watch it belongs to
// (null for a queue overflow, or once that watch has been removed).
class InotifyEvent {
  public:
    InotifyEvent() = default;
    InotifyEvent(uint32_t mask_, uint32_t cookie_, const std::string& name_, InotifyWatch* watch_)
        : mask(mask_), cookie(cookie_), name(name_), watch(watch_) {}

    // The descriptor of the event's watch, -1 without one.
    int GetDescriptor() const;
    uint32_t GetMask() const { return mask; }
    uint32_t GetCookie() const { return cookie; }
    const std::string& GetName() const { return name; }
    InotifyWatch* GetWatch() const { return watch; }
    // Whether any bit of `type` is set in the mask.
    bool IsType(uint32_t type) const { return (mask & type) != 0; }
    void DumpTypes(std::string& out) const { DumpTypes(mask, out); }

    // The value of a mask name such as "IN_MODIFY" or "IN_CLOSE"; 0 for an unknown name.
    static uint32_t GetMaskByName(const std::string& name);
    // Replaces `out` with the names of the bits set in `mask`, separated by ",": "IN_ALL_EVENTS"
    // when every event bit is set, a combined name ("IN_CLOSE", "IN_MOVE") when all its bits are.
    static void DumpTypes(uint32_t mask, std::string& out);

  private:
    friend class Inotify;

    uint32_t mask = 0;
    uint32_t cookie = 0;
    std::string name;
    InotifyWatch* watch = nullptr;
};
