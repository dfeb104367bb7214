/*
 * Wraps one inotify descriptor. The added watches live in two maps: one by path that holds every
 * added watch, and one by kernel descriptor that holds only the armed ones. Raw kernel records are
 * read into a queue of InotifyEvent, and the kernel limits under /proc can be read and written.
 * Add and InotifyWatch::SetEnabled arm a watch through Arm. Remove, RemoveAll and Close disarm
 * watches and clear the watch pointers of queued events, so a queued event never points to a watch
 * that has left. WaitForEvents must fill the queue before GetEvent or PeekEvent can return
 * anything.
 */
#include "inotify.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

constexpr const char* CAPABILITY_DIR = "/proc/sys/fs/inotify/";
// This is the fixed part of each record; the name that follows it is header.len bytes long, padded
// with NULs.
constexpr size_t HEADER_SIZE = sizeof(struct inotify_event);

// Used where the caller passes in the name of the failing operation, unlike INOTIFY_EXCEPTION,
// which names the enclosing function.
InotifyException makeException(const std::string& where, const char* reason, int error, Inotify* source) {
    return InotifyException(where + ": " + reason, error, source);
}

}  // namespace

Inotify::Inotify() {
    // Without flags the descriptor blocks on read and survives exec; SetNonBlock and
    // SetCloseOnExec change that later.
    fd = inotify_init();
    if (fd == -1)
        throw INOTIFY_EXCEPTION("inotify init failed", errno, this);
}

Inotify::~Inotify() {
    Close();
}

void Inotify::Close() {
    // The watches go first, while fd is still open, so that their kernel watches can be removed. A
    // second Close finds no watches and fd at -1, and does nothing.
    RemoveAll();
    if (fd != -1) {
        close(fd);
        fd = -1;
    }
}

void Inotify::Add(InotifyWatch* watch) {
    if (watch == nullptr)
        throw INOTIFY_EXCEPTION("null pointer to watch", EINVAL, this);
    if (fd == -1)
        throw INOTIFY_EXCEPTION("invalid file descriptor", EBADF, this);
    // These checks run before any system call, so a refused watch changes neither the maps nor the
    // kernel.
    if (paths.count(watch->path) != 0)
        throw INOTIFY_EXCEPTION("path already watched", EEXIST, this);
    if (watch->inotify != nullptr)
        throw INOTIFY_EXCEPTION("watch already added elsewhere", EBUSY, this);
    // A disabled watch is only registered by path; it gets a kernel descriptor when it is enabled.
    if (watch->enabled)
        Arm(watch, __PRETTY_FUNCTION__, "adding watch failed");
    // Registered only after Arm succeeds, so an exception from Arm leaves the watch unadded.
    paths[watch->path] = watch;
    watch->inotify = this;
}

void Inotify::Arm(InotifyWatch* watch, const std::string& where, const char* failure) {
    // For a file this instance already watches, the kernel returns the existing descriptor and
    // replaces that watch's mask.
    const int wd = inotify_add_watch(fd, watch->path.c_str(), watch->mask);
    if (wd == -1)
        throw makeException(where, failure, errno, this);
    auto it = watches.find(wd);
    // For example, another path to a file already watched yields that watch's wd: its mask is
    // restored and this call fails, with both maps unchanged.
    if (it != watches.end() && it->second != watch) {
        // The same file under another path: the call above has replaced that watch's mask.
        InotifyWatch* other = it->second;
        if (inotify_add_watch(fd, other->path.c_str(), other->mask) == -1)
            throw makeException(where, "watch collision detected and recovery failed", errno, this);
        throw makeException(where, "path already watched (but defined another way)", EEXIST, this);
    }
    // When wd already maps to this same watch, the entry is just rewritten.
    watch->wd = wd;
    watches[wd] = watch;
}

void Inotify::Remove(InotifyWatch* watch) {
    if (watch == nullptr)
        throw INOTIFY_EXCEPTION("null pointer to watch", EINVAL, this);
    // A watch that was never added, or whose path here belongs to another watch, is ignored rather
    // than refused.
    auto it = paths.find(watch->path);
    if (it == paths.end() || it->second != watch)
        return;
    int error = 0;
    // EINVAL: the kernel has dropped the watch already (its file is gone) and its IN_IGNORED
    // is still unread.
    if (watch->wd != -1 && inotify_rm_watch(fd, watch->wd) != 0 && errno != EINVAL)
        error = errno;
    // Forgotten whatever the kernel answered. Erasing -1 for a disabled watch does nothing, since
    // Arm never stores -1.
    watches.erase(watch->wd);
    paths.erase(it);
    watch->wd = -1;
    watch->inotify = nullptr;
    ForgetEventsOf(watch);
    if (error != 0)
        throw INOTIFY_EXCEPTION("removing watch failed", error, this);
}

void Inotify::RemoveAll() {
    // Kernel errors are ignored here, so that every watch ends up forgotten; this also runs from
    // the destructor.
    for (auto& entry : paths) {
        InotifyWatch* watch = entry.second;
        if (watch->wd != -1 && fd != -1)
            inotify_rm_watch(fd, watch->wd);
        watch->wd = -1;
        watch->inotify = nullptr;
    }
    watches.clear();
    paths.clear();
    // With nullptr, every queued event loses its watch pointer.
    ForgetEventsOf(nullptr);
}

void Inotify::ForgetEventsOf(const InotifyWatch* watch) {
    for (auto& event : events) {
        if (watch == nullptr || event.watch == watch)
            event.watch = nullptr;
    }
}

void Inotify::WaitForEvents(bool retry_interrupted) {
    ssize_t length;
    for (;;) {
        // A single read returns only whole records, as many as fit in BUFFER_SIZE.
        length = read(fd, buffer, BUFFER_SIZE);
        if (length >= 0)
            break;
        if (errno == EINTR && retry_interrupted)
            continue;
        // EAGAIN happens only in non-blocking mode: there are no events, and the queue is left
        // unchanged.
        if (errno == EAGAIN)
            return;
        throw INOTIFY_EXCEPTION("reading events failed", errno, this);
    }

    size_t pos = 0;
    const size_t end = static_cast<size_t>(length);
    // Both checks stop at a record that does not fit in the bytes read, instead of reading past
    // them.
    while (end - pos >= HEADER_SIZE) {
        struct inotify_event header;
        memcpy(&header, buffer + pos, HEADER_SIZE);
        if (header.len > end - pos - HEADER_SIZE)
            break;
        const char* name = reinterpret_cast<const char*>(buffer + pos + HEADER_SIZE);
        // strnlen drops the NUL padding, giving an empty name when len is 0.
        const size_t name_length = strnlen(name, header.len);
        pos += HEADER_SIZE + header.len;

        // Records of a descriptor with no armed watch are dropped, such as events the kernel still
        // had queued for a watch already removed or disabled.
        InotifyWatch* watch = header.wd != -1 ? FindWatch(header.wd) : nullptr;
        if (watch != nullptr) {
            events.emplace_back(header.mask, header.cookie, std::string(name, name_length), watch);
            // After IN_IGNORED or a one-shot event the kernel has dropped the watch: it stays
            // added but is disabled and loses its wd, while the event keeps its pointer.
            if ((watch->mask & IN_ONESHOT) != 0 || (header.mask & IN_IGNORED) != 0)
                watch->Disable();
        } else if ((header.mask & IN_Q_OVERFLOW) != 0) {
            // Events were lost; whoever reads them must learn that, even without a watch.
            events.emplace_back(header.mask, header.cookie, std::string(), nullptr);
        }
    }
}

bool Inotify::GetEvent(InotifyEvent* event) {
    if (event == nullptr)
        throw INOTIFY_EXCEPTION("null pointer to event", EINVAL, this);
    if (events.empty())
        return false;
    *event = std::move(events.front());
    events.pop_front();
    return true;
}

bool Inotify::PeekEvent(InotifyEvent* event) {
    if (event == nullptr)
        throw INOTIFY_EXCEPTION("null pointer to event", EINVAL, this);
    if (events.empty())
        return false;
    *event = events.front();
    return true;
}

InotifyWatch* Inotify::FindWatch(int wd) {
    auto it = watches.find(wd);
    // Only armed watches are in this map.
    return it != watches.end() ? it->second : nullptr;
}

InotifyWatch* Inotify::FindWatch(const std::string& path) {
    auto it = paths.find(path);
    return it != paths.end() ? it->second : nullptr;
}

void Inotify::SetNonBlock(bool non_block) {
    if (fd == -1)
        throw INOTIFY_EXCEPTION("invalid file descriptor", EBADF, this);
    int flags = fcntl(fd, F_GETFL);
    if (flags == -1)
        throw INOTIFY_EXCEPTION("cannot get inotify flags", errno, this);
    // The other status flags are kept; only O_NONBLOCK changes.
    flags = non_block ? flags | O_NONBLOCK : flags & ~O_NONBLOCK;
    if (fcntl(fd, F_SETFL, flags) == -1)
        throw INOTIFY_EXCEPTION("cannot set inotify flags", errno, this);
}

void Inotify::SetCloseOnExec(bool close_on_exec) {
    if (fd == -1)
        throw INOTIFY_EXCEPTION("invalid file descriptor", EBADF, this);
    int flags = fcntl(fd, F_GETFD);
    if (flags == -1)
        throw INOTIFY_EXCEPTION("cannot get inotify flags", errno, this);
    flags = close_on_exec ? flags | FD_CLOEXEC : flags & ~FD_CLOEXEC;
    if (fcntl(fd, F_SETFD, flags) == -1)
        throw INOTIFY_EXCEPTION("cannot set inotify flags", errno, this);
}

std::string Inotify::GetCapabilityPath(InotifyCapability_t cap) {
    switch (cap) {
        case IN_MAX_EVENTS:
            return std::string(CAPABILITY_DIR) + "max_queued_events";
        case IN_MAX_INSTANCES:
            return std::string(CAPABILITY_DIR) + "max_user_instances";
        case IN_MAX_WATCHES:
            return std::string(CAPABILITY_DIR) + "max_user_watches";
    }
    // Reached only for a value outside the enumeration, such as one cast from an int.
    throw INOTIFY_EXCEPTION("unknown capability type", EINVAL, nullptr);
}

uint32_t Inotify::GetCapability(InotifyCapability_t cap) {
    const std::string path = GetCapabilityPath(cap);
    const int file = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (file == -1)
        throw INOTIFY_EXCEPTION("cannot get capability", errno, nullptr);
    // The file holds a decimal number; reading at most 31 bytes leaves room for the terminating
    // NUL.
    char text[32];
    const ssize_t length = read(file, text, sizeof(text) - 1);
    // Saved before close, which may change errno.
    const int error = errno;
    close(file);
    if (length <= 0)
        throw INOTIFY_EXCEPTION("cannot get capability", length < 0 ? error : EIO, nullptr);
    text[length] = '\0';
    char* end = nullptr;
    errno = 0;
    const unsigned long value = strtoul(text, &end, 10);
    // strtoul stops at the trailing newline. No digits, ERANGE, or a value above UINT32_MAX is
    // refused.
    if (end == text || errno != 0 || value > UINT32_MAX)
        throw INOTIFY_EXCEPTION("cannot get capability", errno != 0 ? errno : EINVAL, nullptr);
    return static_cast<uint32_t>(value);
}

void Inotify::SetCapability(InotifyCapability_t cap, uint32_t value) {
    const std::string path = GetCapabilityPath(cap);
    const int file = open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (file == -1)
        throw INOTIFY_EXCEPTION("cannot set capability", errno, nullptr);
    const std::string text = std::to_string(value) + "\n";
    // The text goes out in one call; a short write fails with EIO.
    const ssize_t written = write(file, text.data(), text.size());
    const int error = errno;
    close(file);
    if (written != static_cast<ssize_t>(text.size()))
        throw INOTIFY_EXCEPTION("cannot set capability", written < 0 ? error : EIO, nullptr);
}
