/*
 * Receives UDP datagrams together with the kernel's arrival time of each. open sets up an IPv4
 * socket bound to the given address and port, joining the group when the address is multicast.
 * receive waits with poll, then reads one datagram with recvmsg and takes its time from the
 * SCM_TIMESTAMPNS control message. Failures leave a message in error_, and in open they also close
 * the socket.
 */
#include "udpreceiver.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

namespace {

int64_t realtimeNs() {
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    // Same nanosecond wall-clock scale as the socket timestamps, so times from either source can
    // be compared.
    return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

}  // namespace

UdpReceiver::~UdpReceiver() {
    if (fd_ >= 0) {
        close(fd_);
    }
}

bool UdpReceiver::fail(const std::string& what) {
    // Reads errno, so it must run before any call that could change it; closing the socket leaves
    // fd_ at -1 after a failed open.
    error_ = what + ": " + std::strerror(errno);
    if (fd_ >= 0) {
        close(fd_);
        fd_ = -1;
    }
    return false;
}

bool UdpReceiver::open(uint32_t address, uint16_t port, const std::string& ifname) {
    unsigned ifindex = 0;
    if (!ifname.empty()) {
        ifindex = if_nametoindex(ifname.c_str());
        if (ifindex == 0) {
            return fail("interface " + ifname);
        }
    }
    fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) {
        return fail("socket");
    }
    const int on = 1;
    setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    // Room for a few hundred milliseconds of a busy stream while the probe is held up.
    const int buffer = 8 << 20;
    // SO_RCVBUFFORCE may exceed the system limit but needs privilege; when it fails, SO_RCVBUF is
    // tried and its result ignored, leaving whatever size the kernel grants.
    if (setsockopt(fd_, SOL_SOCKET, SO_RCVBUFFORCE, &buffer, sizeof buffer) != 0) {
        setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
    }
    if (setsockopt(fd_, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on) != 0) {
        return fail("SO_TIMESTAMPNS");
    }
    const bool multicast = IN_MULTICAST(address);
    // For unicast the interface is chosen by binding to the device; for multicast it is given in
    // the group join instead.
    if (!multicast && ifindex != 0 &&
        setsockopt(fd_, SOL_SOCKET, SO_BINDTODEVICE, ifname.c_str(), static_cast<socklen_t>(ifname.size())) !=
            0) {
        return fail("SO_BINDTODEVICE " + ifname);
    }
    struct sockaddr_in local = {};
    local.sin_family = AF_INET;
    local.sin_port = htons(port);
    local.sin_addr.s_addr = htonl(address);
    if (bind(fd_, reinterpret_cast<struct sockaddr*>(&local), sizeof local) != 0) {
        return fail("bind");
    }
    if (multicast) {
        struct ip_mreqn join = {};
        join.imr_multiaddr.s_addr = htonl(address);
        // An ifindex of 0 leaves the choice of interface to the kernel.
        join.imr_ifindex = static_cast<int>(ifindex);
        if (setsockopt(fd_, IPPROTO_IP, IP_ADD_MEMBERSHIP, &join, sizeof join) != 0) {
            return fail("joining the group");
        }
    }
    return true;
}

long UdpReceiver::receive(unsigned char* buffer, size_t size, int timeout_ms, int64_t& time_ns) {
    struct pollfd p = {fd_, POLLIN, 0};
    const int ready = poll(&p, 1, timeout_ms);
    if (ready < 0) {
        // An interrupted wait or a timeout returns 0, so callers get 0 for nothing yet, -1 for
        // failure, and otherwise the datagram's length.
        return errno == EINTR ? 0 : -1;
    }
    if (ready == 0) {
        return 0;
    }
    struct iovec io = {buffer, size};
    alignas(struct cmsghdr) unsigned char control[CMSG_SPACE(sizeof(struct timespec))];
    struct msghdr message = {};
    message.msg_iov = &io;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    // MSG_DONTWAIT keeps the read from blocking if the datagram poll reported is no longer there.
    const ssize_t n = recvmsg(fd_, &message, MSG_DONTWAIT);
    if (n < 0) {
        if (errno == EAGAIN || errno == EINTR) {
            return 0;
        }
        error_ = std::string("receive: ") + std::strerror(errno);
        return -1;
    }
    time_ns = -1;
    for (struct cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c)) {
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS) {
            struct timespec stamp;
            memcpy(&stamp, CMSG_DATA(c), sizeof stamp);
            // A stamp of 12 s and 500 ns gives 12000000500 ns.
            time_ns = static_cast<int64_t>(stamp.tv_sec) * 1000000000 + stamp.tv_nsec;
        }
    }
    if (time_ns < 0) {
        // Without a kernel stamp, the current wall-clock time is used instead.
        time_ns = realtimeNs();
    }
    return static_cast<long>(n);
}
