#pragma once

#include <cstdint>
#include <string>

class Inotify;

// One watched path with its event mask. The watch belongs to the caller; an `Inotify` refers to
// it while it is added. A watch that is destroyed while added leaves its `Inotify` first, so
// neither order of destruction leaves a pointer to a destroyed object behind.
class InotifyWatch {
  public:
    InotifyWatch(const std::string& path_, uint32_t mask_, bool enabled_ = true)
        : path(path_), mask(mask_), enabled(enabled_) {}
    ~InotifyWatch();
    InotifyWatch(const InotifyWatch&) = delete;
    InotifyWatch& operator=(const InotifyWatch&) = delete;

    // The kernel's watch descriptor; -1 while not added or disabled.
    int GetDescriptor() const { return wd; }
    const std::string& GetPath() const { return path; }
    uint32_t GetMask() const { return mask; }
    // The `Inotify` the watch is added to, or null.
    Inotify* GetInotify() const { return inotify; }
    bool IsEnabled() const { return enabled; }

    // Changes the mask; an armed watch is re-armed with it at once.
    void SetMask(uint32_t mask_);
    // Arms or disarms the watch in the kernel while it stays added to its `Inotify`.
    void SetEnabled(bool enabled_);

  private:
    friend class Inotify;

    // The kernel has dropped the watch (IN_IGNORED, or a one-shot watch that fired).
    void Disable();

    std::string path;
    uint32_t mask;
    int wd = -1;
    Inotify* inotify = nullptr;
    bool enabled;
};
