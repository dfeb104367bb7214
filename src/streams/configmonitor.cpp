#include "configmonitor.h"

#include <glog/logging.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <stdexcept>

#include "inotify/inotify.h"

namespace {

constexpr uint32_t DIR_MASK = IN_CREATE | IN_MOVED_TO | IN_DELETE | IN_MOVED_FROM | IN_ONLYDIR;
constexpr uint32_t FILE_MASK = IN_MODIFY | IN_DELETE_SELF | IN_MOVE_SELF;

std::string directoryOf(const std::string& path) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

std::string nameOf(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Watches the file again, on whatever file its path names now. False when there is no such
// file; other failures throw.
bool rearm(Inotify& inotify, InotifyWatch& watch) {
    inotify.Remove(watch);
    watch.SetEnabled(true);
    try {
        inotify.Add(watch);
    } catch (const InotifyException& e) {
        if (e.GetErrorNumber() == ENOENT)
            return false;
        throw;
    }
    return true;
}

}  // namespace

ConfigMonitor::ConfigMonitor(const std::string& path, WakeFunction wake, std::chrono::milliseconds retry)
    : path_(path), dir_(directoryOf(path)), name_(nameOf(path)), wake_(std::move(wake)), retry_(retry) {
    stop_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    // Without it the waits poll the stop flag every retry interval instead.
    if (stop_fd_ == -1)
        PLOG(WARNING) << "configuration monitor: eventfd";
}

ConfigMonitor::~ConfigMonitor() {
    if (stop_fd_ != -1)
        close(stop_fd_);
}

void ConfigMonitor::stop() {
    stopped_.store(true);
    if (stop_fd_ != -1) {
        const uint64_t one = 1;
        ssize_t ignored = write(stop_fd_, &one, sizeof(one));
        (void)ignored;
    }
}

bool ConfigMonitor::waitFor(int fd, int timeout_ms) {
    if (stop_fd_ == -1 && (timeout_ms < 0 || timeout_ms > retry_.count()))
        timeout_ms = static_cast<int>(retry_.count());
    pollfd fds[2] = {{stop_fd_, POLLIN, 0}, {fd, POLLIN, 0}};
    for (;;) {
        if (stopped_.load())
            return true;
        const int ready = poll(fds, fd >= 0 ? 2 : 1, timeout_ms);
        if (ready >= 0 || errno != EINTR)
            break;
    }
    return stopped_.load();
}

void ConfigMonitor::run() {
    while (!stopped_.load()) {
        std::string failure;
        try {
            watchSession();
        } catch (const InotifyException& e) {
            failure = "Inotify exception occured: " + e.GetMessage();
            if (e.GetErrorNumber() != 0)
                failure += " (" + path_ + ": " + strerror(e.GetErrorNumber()) + ")";
        } catch (const std::exception& e) {
            failure = std::string("STL exception occured: ") + e.what();
        } catch (...) {
            failure = "unknown exception occured";
        }
        watching_.store(false);
        if (failure.empty())
            continue;
        failed_attempts_.fetch_add(1);
        if (failure != last_failure_) {
            LOG(ERROR) << failure;
            last_failure_ = failure;
        }
        waitFor(-1, static_cast<int>(retry_.count()));
    }
}

void ConfigMonitor::watchSession() {
    // The watches are declared after the Inotify and so destroyed before it.
    Inotify inotify;
    inotify.SetNonBlock(true);
    inotify.SetCloseOnExec(true);
    InotifyWatch dir(dir_, DIR_MASK);
    InotifyWatch file(path_, FILE_MASK);
    InotifyWatch wal(path_ + "-wal", FILE_MASK);
    // The directory first: a file created or replaced from now on is seen.
    inotify.Add(dir);
    inotify.Add(file);
    rearm(inotify, wal);
    watching_.store(true);
    if (!last_failure_.empty()) {
        LOG(INFO) << "watching configuration database " << path_;
        last_failure_.clear();
        wake_();
    }

    while (!waitFor(inotify.GetDescriptor(), -1)) {
        inotify.WaitForEvents(true);
        if (handleEvents(inotify, dir, file, wal))
            wake_();
    }
}

bool ConfigMonitor::handleEvents(Inotify& inotify, InotifyWatch& dir, InotifyWatch& file, InotifyWatch& wal) {
    bool changed = false;
    InotifyEvent event;
    while (inotify.GetEvent(event)) {
        InotifyWatch* watch = event.GetWatch();
        if (event.IsType(IN_Q_OVERFLOW)) {
            // Events were lost, a change among them perhaps.
            changed = true;
        } else if (watch == &file || watch == &wal) {
            if (event.IsType(IN_MODIFY))
                changed = true;
            // Renamed or deleted: watch whatever file the path names now, if any. The event may
            // come late and concern the file already watched anew: a replacement renamed into
            // place reports its own move after the directory reported the new name, and a file
            // moved under another of its names keeps this one.
            if (event.IsType(IN_DELETE_SELF | IN_MOVE_SELF) && rearm(inotify, *watch))
                changed = true;
        } else if (watch == &dir) {
            if (event.IsType(IN_IGNORED))
                throw std::runtime_error("directory " + dir_ + " of the configuration database is gone");
            InotifyWatch* target = event.GetName() == name_            ? &file
                                   : event.GetName() == name_ + "-wal" ? &wal
                                                                       : nullptr;
            if (target == nullptr)
                continue;
            if (event.IsType(IN_DELETE | IN_MOVED_FROM)) {
                VLOG(1) << target->GetPath() << " removed";
                inotify.Remove(target);
            } else if (event.IsType(IN_CREATE | IN_MOVED_TO)) {
                VLOG(1) << target->GetPath() << " replaced";
                const bool present = rearm(inotify, *target);
                if (target == &file) {
                    changed = true;
                } else if (present) {
                    // A reader creates an empty log; one written before it was watched is not.
                    struct stat st;
                    changed = changed || (stat(wal.GetPath().c_str(), &st) == 0 && st.st_size > 0);
                }
            }
        }
    }
    return changed;
}
