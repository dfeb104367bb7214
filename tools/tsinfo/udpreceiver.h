#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// A UDP socket bound to one IPv4 address and port; for a multicast group it joins the group, on
// the named interface when one is given. Datagrams come with the kernel's receive time.
class UdpReceiver {
  public:
    UdpReceiver() = default;
    ~UdpReceiver();
    UdpReceiver(const UdpReceiver&) = delete;
    UdpReceiver& operator=(const UdpReceiver&) = delete;

    // address in host order; ifname may be empty. False with a message in error().
    bool open(uint32_t address, uint16_t port, const std::string& ifname);
    // Waits up to timeout_ms for a datagram. Returns its length, 0 when none came, -1 on an error.
    // time_ns: receive time, nanoseconds since the epoch.
    long receive(unsigned char* buffer, size_t size, int timeout_ms, int64_t& time_ns);
    const std::string& error() const { return error_; }

  private:
    bool fail(const std::string& what);

    int fd_ = -1;
    std::string error_;
};
