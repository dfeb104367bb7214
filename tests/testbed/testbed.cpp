/*
 * Builds network namespaces and veth pairs with the ip tool and runs shell commands inside a
 * namespace by forking, joining it with setns and executing /bin/sh. Names of namespaces and
 * spawned process groups go into a fixed registry, each tagged with the pid that made it. The
 * first Namespace calls install_once, which sweeps namespaces left by dead processes and installs
 * the fatal-signal handlers and the atexit hook that empty the registry. EnterNamespace moves only
 * the calling thread and keeps a descriptor of its old namespace to return to.
 */
#include "testbed.h"

#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <stdexcept>

namespace testbed {

namespace {

// Names start with this prefix followed by the creating pid and '-', which is how
// sweep_stale_namespaces recognises them.
constexpr const char* PREFIX = "otb";
constexpr const char* NETNS_DIR = "/run/netns/";

// What must go when the process ends early. Fixed arrays: the signal handler walks them
// without allocating.
constexpr int MAX_ENTRIES = 64;
// `previous` is indexed by signal number and holds the action each handler replaced.
struct Registry {
    // A slot whose first byte is 0 is free; 63 characters fit, plus the terminator.
    char names[MAX_ENTRIES][64] = {};
    pid_t name_owner[MAX_ENTRIES] = {};
    pid_t children[MAX_ENTRIES] = {};
    pid_t child_owner[MAX_ENTRIES] = {};
    struct sigaction previous[NSIG] = {};
};
Registry registry;
// Taken by the remember and forget calls; the signal and exit paths walk the registry without it.
std::mutex registry_lock;
std::atomic<unsigned> veth_counter{0};
std::atomic<unsigned> ns_counter{0};

const int fatal_signals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGABRT, SIGSEGV, SIGBUS, SIGFPE, SIGILL};

// Async-signal-safe: fork and exec `ip netns del`.
void delete_namespace(const char* name) {
    // When fork fails nothing is deleted; in the child, ip's output goes to /dev/null and a failed
    // exec exits 127.
    pid_t pid = fork();
    if (pid == 0) {
        int devnull = open("/dev/null", O_WRONLY);
        if (devnull >= 0) {
            dup2(devnull, 1);
            dup2(devnull, 2);
        }
        execlp("ip", "ip", "netns", "del", name, static_cast<char*>(nullptr));
        _exit(127);
    }
    if (pid > 0) {
        int status;
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }
}

// Entries belong to the process that made them: a forked child (a death test, a spawned
// program) inherits the registry and the handlers but removes only what it made itself.
void clean_up_everything() {
    const pid_t self = getpid();
    for (int i = 0; i < MAX_ENTRIES; ++i) {
        if (registry.children[i] > 0 && registry.child_owner[i] == self) {
            // The negative pid signals the whole process group, which spawn made for each child.
            kill(-registry.children[i], SIGKILL);
            waitpid(registry.children[i], nullptr, 0);
            registry.children[i] = 0;
        }
    }
    for (int i = 0; i < MAX_ENTRIES; ++i) {
        if (registry.names[i][0] != 0 && registry.name_owner[i] == self) {
            delete_namespace(registry.names[i]);
            registry.names[i][0] = 0;
        }
    }
}

void on_fatal_signal(int sig) {
    clean_up_everything();
    // Restores the replaced action so that the raised signal or the recurring fault reaches it
    // rather than this handler.
    sigaction(sig, &registry.previous[sig], nullptr);
    // Faults recur on return and reach the previous handler; the others are raised again.
    if (sig != SIGSEGV && sig != SIGBUS && sig != SIGFPE && sig != SIGILL)
        raise(sig);
}

bool process_alive(pid_t pid) {
    // Only ESRCH counts as gone; a process that exists but may not be signalled (EPERM) is kept
    // alive.
    return kill(pid, 0) == 0 || errno != ESRCH;
}

// Namespaces left by test processes that were killed outright (SIGKILL runs no handler).
void sweep_stale_namespaces() {
    DIR* dir = opendir(NETNS_DIR);
    if (dir == nullptr)
        return;
    const size_t prefix_len = strlen(PREFIX);
    while (struct dirent* entry = readdir(dir)) {
        if (strncmp(entry->d_name, PREFIX, prefix_len) != 0)
            continue;
        char* end = nullptr;
        // For "otb1234-0-left" this reads 1234 and stops at the '-'; names without a '-' right
        // after the digits are left alone.
        long pid = strtol(entry->d_name + prefix_len, &end, 10);
        if (pid > 0 && end != nullptr && *end == '-' && !process_alive(static_cast<pid_t>(pid)))
            delete_namespace(entry->d_name);
    }
    closedir(dir);
}

void install_once() {
    static std::once_flag once;
    // Runs once per process: later namespaces neither sweep again nor stack handlers.
    std::call_once(once, [] {
        sweep_stale_namespaces();
        for (int sig : fatal_signals) {
            struct sigaction action;
            memset(&action, 0, sizeof(action));
            action.sa_handler = on_fatal_signal;
            sigemptyset(&action.sa_mask);
            sigaction(sig, &action, &registry.previous[sig]);
        }
        atexit(clean_up_everything);
    });
}

void remember_name(const std::string& name) {
    std::lock_guard<std::mutex> guard(registry_lock);
    for (int i = 0; i < MAX_ENTRIES; ++i) {
        if (registry.names[i][0] == 0) {
            registry.name_owner[i] = getpid();
            // strncpy never writes the last byte, which stays 0 from initialisation, so the name
            // is always terminated.
            strncpy(registry.names[i], name.c_str(), sizeof(registry.names[i]) - 1);
            return;
        }
    }
    // Reached when all 64 slots are in use.
    throw std::runtime_error("testbed: too many namespaces");
}

void forget_name(const std::string& name) {
    std::lock_guard<std::mutex> guard(registry_lock);
    // Clears every slot holding this name, duplicates included.
    for (char* slot : registry.names) {
        if (name == slot)
            slot[0] = 0;
    }
}

void remember_child(pid_t pid) {
    std::lock_guard<std::mutex> guard(registry_lock);
    for (int i = 0; i < MAX_ENTRIES; ++i) {
        // When all 64 slots are taken the child is not recorded and only stop or the owning
        // Namespace ends it.
        if (registry.children[i] == 0) {
            registry.child_owner[i] = getpid();
            registry.children[i] = pid;
            return;
        }
    }
}

void forget_child(pid_t pid) {
    std::lock_guard<std::mutex> guard(registry_lock);
    for (pid_t& slot : registry.children) {
        if (slot == pid)
            slot = 0;
    }
}

// Runs /bin/sh -c `command`, inside the namespace whose file is `ns_path` when it is not empty.
int run_shell(const std::string& ns_path, const std::string& command, std::string* out) {
    int pipe_fds[2] = {-1, -1};
    // The pipe is made only when output is wanted; standard error is never captured.
    if (out != nullptr && pipe(pipe_fds) < 0)
        return -1;
    pid_t pid = fork();
    if (pid < 0)
        return -1;
    if (pid == 0) {
        if (!ns_path.empty()) {
            int fd = open(ns_path.c_str(), O_RDONLY);
            // Exit 126 means the namespace could not be entered and 127 that /bin/sh could not be
            // executed; callers see these as statuses.
            if (fd < 0 || setns(fd, CLONE_NEWNET) < 0)
                _exit(126);
            close(fd);
        }
        if (out != nullptr) {
            dup2(pipe_fds[1], 1);
            close(pipe_fds[0]);
            close(pipe_fds[1]);
        }
        execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    if (out != nullptr) {
        // The parent closes its write end so that read returns 0 once the child side is closed.
        close(pipe_fds[1]);
        out->clear();
        char buf[4096];
        ssize_t n;
        // Reads until end of file, retrying on EINTR and stopping on any other error.
        while ((n = read(pipe_fds[0], buf, sizeof(buf))) != 0) {
            if (n < 0) {
                if (errno == EINTR)
                    continue;
                break;
            }
            out->append(buf, static_cast<size_t>(n));
        }
        close(pipe_fds[0]);
    }
    int status;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR)
            return -1;
    }
    // A command killed by a signal gives -1, like a failed fork or waitpid.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

int run(const std::string& command, std::string* out) {
    return run_shell("", command, out);
}

std::vector<std::string> split(const std::string& text, char sep) {
    // Starts with one empty field: splitting "a,,b," on ',' gives "a", "", "b", "".
    std::vector<std::string> out(1);
    for (char c : text) {
        if (c == sep)
            out.emplace_back();
        else
            out.back() += c;
    }
    return out;
}

Namespace::Namespace(const std::string& tag) {
    install_once();
    // E.g. "otb4321-0-left": the pid lets a later sweep judge liveness, and the counter keeps
    // names from one process distinct.
    name_ = std::string(PREFIX) + std::to_string(getpid()) + "-" + std::to_string(ns_counter++) + "-" + tag;
    // Registered before creation so that a signal arriving during "ip netns add" still deletes it.
    remember_name(name_);
    if (run("ip netns add " + name_) != 0) {
        forget_name(name_);
        throw std::runtime_error("testbed: cannot create namespace " + name_);
    }
    // The loopback interface of a new namespace starts down.
    must("ip link set lo up");
}

Namespace::~Namespace() {
    // Iterates over a copy because stop erases from children_.
    for (pid_t child : std::vector<pid_t>(children_))
        stop(child);
    delete_namespace(name_.c_str());
    forget_name(name_);
}

int Namespace::exec(const std::string& command, std::string* out) const {
    return run_shell(NETNS_DIR + name_, command, out);
}

void Namespace::must(const std::string& command) const {
    int status = exec(command);
    if (status != 0)
        throw std::runtime_error("testbed: '" + command + "' in " + name_ + " failed with status " +
                                 std::to_string(status));
}

pid_t Namespace::spawn(const std::string& command) {
    const std::string ns_path = NETNS_DIR + name_;
    pid_t pid = fork();
    if (pid < 0)
        throw std::runtime_error("testbed: fork failed");
    if (pid == 0) {
        // Its own process group, so stop and the cleanup can signal everything the command starts.
        setpgid(0, 0);
        int fd = open(ns_path.c_str(), O_RDONLY);
        if (fd < 0 || setns(fd, CLONE_NEWNET) < 0)
            _exit(126);
        close(fd);
        execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    // Set on both sides so that a kill of the group cannot race the child's own call.
    setpgid(pid, pid);
    children_.push_back(pid);
    remember_child(pid);
    return pid;
}

int Namespace::stop(pid_t pid) {
    int status = 0;
    // Polls up to 200 times at 10 ms, about 2 s; ECHILD means the child was already reaped.
    kill(-pid, SIGTERM);
    bool done = false;
    for (int i = 0; i < 200 && !done; ++i) {
        pid_t r = waitpid(pid, &status, WNOHANG);
        if (r == pid || (r < 0 && errno == ECHILD))
            done = true;
        else
            usleep(10000);
    }
    // Past the grace period the group is killed and the child waited for without limit.
    if (!done) {
        kill(-pid, SIGKILL);
        waitpid(pid, &status, 0);
    }
    // Anything the command left running in its group goes too.
    kill(-pid, SIGKILL);
    forget_child(pid);
    for (auto it = children_.begin(); it != children_.end(); ++it) {
        if (*it == pid) {
            children_.erase(it);
            break;
        }
    }
    // When the child had been reaped elsewhere, status stays 0 and 0 is returned.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void Namespace::addAddress(const std::string& ifname, const std::string& cidr) const {
    must("ip addr add " + cidr + " dev " + ifname);
}

void Namespace::addRoute(const std::string& prefix, const std::string& ifname) const {
    must("ip route add " + prefix + " dev " + ifname);
}

Veth connect(Namespace& ns_a, Namespace& ns_b) {
    // "tbv" plus at most ten digits plus one letter keeps names within 14 characters.
    unsigned n = veth_counter++;
    Veth veth{"tbv" + std::to_string(n) + "a", "tbv" + std::to_string(n) + "b"};
    std::string command = "ip link add " + veth.a + " type veth peer name " + veth.b;
    // Between distinct namespaces end b is created directly in ns_b; within one, both ends stay
    // there.
    if (&ns_a != &ns_b)
        command += " netns " + ns_b.name();
    ns_a.must(command);
    ns_a.must("ip link set " + veth.a + " up");
    ns_b.must("ip link set " + veth.b + " up");
    return veth;
}

EnterNamespace::EnterNamespace(const Namespace& ns) {
    // Per-thread path, since setns changes only the calling thread's namespace.
    home_ = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    if (home_ < 0)
        throw std::runtime_error("testbed: cannot open the current network namespace");
    int fd = open((NETNS_DIR + ns.name()).c_str(), O_RDONLY | O_CLOEXEC);
    // On failure both descriptors are closed before throwing, so the destructor is never run for a
    // half-made object.
    if (fd < 0 || setns(fd, CLONE_NEWNET) < 0) {
        if (fd >= 0)
            close(fd);
        close(home_);
        throw std::runtime_error("testbed: cannot enter namespace " + ns.name());
    }
    close(fd);
}

EnterNamespace::~EnterNamespace() {
    setns(home_, CLONE_NEWNET);
    close(home_);
}

}  // namespace testbed
