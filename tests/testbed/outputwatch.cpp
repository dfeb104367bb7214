/*
 * Receives multicast outputs on a background thread and folds their TS packets into per-output
 * segments. The constructor enters the namespace only to open and join one socket per output, then
 * starts run, which polls all sockets, drains each ready one, stamps datagrams with the kernel
 * receive time and passes each packet's PID to take. take maps the PID to a source and extends the
 * latest segment or opens a new one. The query methods read segments_ under the same mutex, so
 * they work while the thread runs; stop, also called by the destructor, ends the loop and joins.
 */
#include "outputwatch.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <stdexcept>

#include "testbed.h"

namespace testbed {

namespace {

// Same real-time base as the kernel's SO_TIMESTAMPNS stamps, so fallback times mix with kernel
// times.
uint64_t realtimeNs() {
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000u + static_cast<uint64_t>(ts.tv_nsec);
}

// Returns -1 with the socket closed on any failure; the caller reports errno.
int joinedSocket(const OutputWatch::Output& o, unsigned ifindex) {
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    const int on = 1;
    // SO_REUSEADDR lets several sockets bind one group and port; SO_TIMESTAMPNS attaches
    // nanosecond receive times as control messages. SO_RCVBUFFORCE (4 MiB) passes the system limit
    // only with CAP_NET_ADMIN, otherwise plain SO_RCVBUF is tried, which the kernel caps.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on);
    const int buffer = 4 << 20;
    if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &buffer, sizeof buffer) != 0)
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(static_cast<uint16_t>(o.port));
    ip_mreqn join{};
    // Joining by interface index chooses the link the membership goes on; the local address stays
    // zero.
    join.imr_ifindex = static_cast<int>(ifindex);
    if (inet_pton(AF_INET, o.group.c_str(), &local.sin_addr) != 1 ||
        bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
        close(fd);
        return -1;
    }
    join.imr_multiaddr = local.sin_addr;
    if (setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &join, sizeof join) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

}  // namespace

OutputWatch::OutputWatch(const Namespace& ns, const std::string& ifname, const std::vector<Output>& outputs,
                         std::function<int(int pid)> source_of, uint64_t gap_ns)
    : source_of_(std::move(source_of)), gap_ns_(gap_ns), segments_(outputs.size()) {
    {
        // Sockets stay in the namespace they were made in, so entering it is needed only for this
        // block.
        EnterNamespace inside(ns);
        const unsigned ifindex = if_nametoindex(ifname.c_str());
        for (const Output& o : outputs) {
            const int fd = ifindex != 0 ? joinedSocket(o, ifindex) : -1;
            // An unknown interface gives index 0. On failure the sockets made so far are closed
            // before throwing; the thread is not running yet, so the throw leaves no joinable
            // thread behind.
            if (fd < 0) {
                for (int s : sockets_)
                    close(s);
                throw std::runtime_error("output watch: cannot receive " + o.group + ":" +
                                         std::to_string(o.port) + " on " + ifname + ": " + strerror(errno));
            }
            sockets_.push_back(fd);
        }
    }
    // Started only after sockets_ is complete, since run reads it without the lock.
    thread_ = std::thread([this] { run(); });
}

OutputWatch::~OutputWatch() {
    stop();
    for (int fd : sockets_)
        close(fd);
}

// The loop sees running_ at least every 100 ms, the poll timeout, after draining what is ready.
void OutputWatch::stop() {
    running_ = false;
    if (thread_.joinable())
        thread_.join();
}

void OutputWatch::run() {
    std::vector<pollfd> polls;
    for (int fd : sockets_)
        polls.push_back({fd, POLLIN, 0});
    // control has room for one timespec message. Only whole 188-byte packets within the 2048 bytes
    // read are used.
    unsigned char buffer[2048];
    alignas(cmsghdr) unsigned char control[CMSG_SPACE(sizeof(timespec))];
    while (running_) {
        if (poll(polls.data(), polls.size(), 100) <= 0)
            continue;
        for (size_t i = 0; i < polls.size(); ++i) {
            if (!(polls[i].revents & POLLIN))
                continue;
            // Reads without blocking until the socket is empty (n < 0) or an empty datagram comes
            // (n = 0).
            for (;;) {
                iovec io{buffer, sizeof buffer};
                msghdr m{};
                m.msg_iov = &io;
                m.msg_iovlen = 1;
                m.msg_control = control;
                // recvmsg overwrites msg_controllen, so the header is rebuilt for every read.
                m.msg_controllen = sizeof control;
                const ssize_t n = recvmsg(polls[i].fd, &m, MSG_DONTWAIT);
                if (n <= 0)
                    break;
                uint64_t ns = 0;
                for (cmsghdr* c = CMSG_FIRSTHDR(&m); c != nullptr; c = CMSG_NXTHDR(&m, c)) {
                    if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS) {
                        timespec t;
                        memcpy(&t, CMSG_DATA(c), sizeof t);
                        ns = static_cast<uint64_t>(t.tv_sec) * 1000000000u + static_cast<uint64_t>(t.tv_nsec);
                    }
                }
                // A stamp of 0 means no timestamp message came, so the current time is used.
                if (ns == 0)
                    ns = realtimeNs();
                // Each datagram is cut into 188-byte packets; those without the 0x47 sync byte are
                // skipped. The PID is the low 5 bits of byte 1 and all of byte 2: 0x41 0x00 gives
                // 0x100. A trailing partial packet is ignored.
                for (ssize_t o = 0; o + 188 <= n; o += 188) {
                    if (buffer[o] == 0x47)
                        take(i, (buffer[o + 1] & 0x1F) << 8 | buffer[o + 2], ns);
                }
            }
        }
    }
}

// source_of_ is called outside the lock; a negative source drops the packet. A new segment opens
// on the first packet, on a source change, or after silence longer than gap_ns_: with 500 ms, a
// packet at 1.6 s after one at 1.0 s opens a second segment of the same source. max keeps last_ns
// from moving back on out-of-order stamps.
void OutputWatch::take(size_t output, int pid, uint64_t ns) {
    const int source = source_of_(pid);
    if (source < 0)
        return;
    std::lock_guard<std::mutex> guard(lock_);
    std::vector<Segment>& s = segments_[output];
    if (s.empty() || s.back().source != source || ns > s.back().last_ns + gap_ns_) {
        s.push_back({source, ns, ns, 1});
        return;
    }
    s.back().last_ns = std::max(s.back().last_ns, ns);
    ++s.back().packets;
}

// Returns a copy, so the caller holds no lock; an unknown output gives an empty list.
std::vector<OutputWatch::Segment> OutputWatch::segments(size_t output) const {
    std::lock_guard<std::mutex> guard(lock_);
    return output < segments_.size() ? segments_[output] : std::vector<Segment>();
}

// Only a change of source is a switch; a gap within one source splits segments without making one.
// Results come output by output, in segment order.
std::vector<OutputWatch::Switch> OutputWatch::switches() const {
    std::lock_guard<std::mutex> guard(lock_);
    std::vector<Switch> out;
    for (size_t o = 0; o < segments_.size(); ++o) {
        const std::vector<Segment>& s = segments_[o];
        for (size_t k = 1; k < s.size(); ++k) {
            if (s[k].source != s[k - 1].source)
                out.push_back(
                    {static_cast<int>(o), s[k - 1].source, s[k].source, s[k - 1].last_ns, s[k].first_ns});
        }
    }
    return out;
}

// Each segment is clipped to the window: a segment from 2 s to 5 s within [4 s, 10 s) adds 1 s. A
// one-packet segment adds nothing, and gaps between segments add nothing.
uint64_t OutputWatch::onAirWithin(size_t output, uint64_t from_ns, uint64_t to_ns) const {
    std::lock_guard<std::mutex> guard(lock_);
    uint64_t total = 0;
    if (output >= segments_.size())
        return 0;
    for (const Segment& s : segments_[output]) {
        const uint64_t a = std::max(s.first_ns, from_ns);
        const uint64_t b = std::min(s.last_ns, to_ns);
        if (b > a)
            total += b - a;
    }
    return total;
}

uint64_t OutputWatch::lastPacketNs(size_t output) const {
    std::lock_guard<std::mutex> guard(lock_);
    return output < segments_.size() && !segments_[output].empty() ? segments_[output].back().last_ns : 0;
}

// Returns `ns` itself when it falls inside a segment, and otherwise the first_ns of the first
// later segment.
uint64_t OutputWatch::firstPacketFrom(size_t output, uint64_t ns) const {
    std::lock_guard<std::mutex> guard(lock_);
    if (output >= segments_.size())
        return 0;
    for (const Segment& s : segments_[output]) {
        if (s.last_ns >= ns)
            return std::max(s.first_ns, ns);
    }
    return 0;
}

}  // namespace testbed
