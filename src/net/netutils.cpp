/*
 * Builds the 42-byte Ethernet/IPv4/UDP header for frames sent to a multicast group, and looks up a
 * named interface's IPv4 address, hardware address and index. makeUdpHeader fills the fixed
 * fields, takes the source MAC and first IPv4 address from the interface, derives the destination
 * MAC from the group, and ends by calling setUdpPayloadLength. That call can be repeated on the
 * same header whenever the payload size changes.
 */
#include "netutils.h"

#include <arpa/inet.h>
#include <glog/logging.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "utils.h"

namespace net {

namespace {

// 28 is the 20-byte IPv4 header plus the 8-byte UDP header, so payload_len + 28 still fits the
// 16-bit total length: at most 65507 payload bytes.
constexpr unsigned int MAX_UDP_PAYLOAD = 0xFFFF - 28;

// Stores the low 16 bits of v in network byte order: 0x0800 becomes 08 00.
void put16(unsigned char* p, unsigned int v) {
    p[0] = static_cast<unsigned char>(v >> 8);
    p[1] = static_cast<unsigned char>(v);
}

// ioctl on an ifreq naming the interface; the socket is always closed.
bool ifreq_ioctl(const std::string& ifname, unsigned long request, const char* what, struct ifreq* ifr) {
    int sock = socket(AF_INET, SOCK_DGRAM, 0);
    if (sock < 0) {
        PLOG(ERROR) << "socket()";
        return false;
    }
    memset(ifr, 0, sizeof(*ifr));
    strncpy(ifr->ifr_name, ifname.c_str(), IFNAMSIZ);
    // A 16-character name has no room for its terminator: the kernel must not see a longer one.
    ifr->ifr_name[IFNAMSIZ - 1] = 0;
    int rc = ioctl(sock, request, ifr);
    if (rc < 0)
        PLOG(ERROR) << what;
    close(sock);
    return rc >= 0;
}

}  // namespace

void multicastGroupToMac(unsigned char* mac, const sockaddr_in* group) {
    const unsigned char* a = reinterpret_cast<const unsigned char*>(&group->sin_addr.s_addr);
    mac[0] = 0x01;
    mac[1] = 0x00;
    mac[2] = 0x5E;
    mac[3] = a[1] & 0x7F;
    mac[4] = a[2];
    mac[5] = a[3];
}

unsigned short ipHeaderChecksum(const unsigned short* words, unsigned int count) {
    unsigned int sum = 0;
    for (unsigned int i = 0; i < count; ++i)
        sum += words[i];
    sum = (sum >> 16) + (sum & 0xFFFF);
    // A second fold is needed because the first can carry again. Example: 0x2FFFE folds to
    // 0x10000, then to 0x10001, whose low 16 bits 0x0001 complement to 0xFFFE.
    sum += sum >> 16;
    return static_cast<unsigned short>(~sum);
}

int getIfIpAddr(const std::string& ifname, sockaddr_in* addr) {
    struct ifaddrs* list;
    if (getifaddrs(&list) < 0) {
        PLOG(ERROR) << "getifaddrs()";
        return -1;
    }
    int result = -1;
    // Only the first AF_INET entry with a matching name is used. A failed conversion ends the
    // search instead of trying another address, and only sin_family and sin_addr are written.
    for (struct ifaddrs* ifa = list; ifa != nullptr; ifa = ifa->ifa_next) {
        if (ifa->ifa_addr == nullptr || ifa->ifa_addr->sa_family != AF_INET || ifname != ifa->ifa_name)
            continue;
        char host[NI_MAXHOST];
        if (getnameinfo(ifa->ifa_addr, sizeof(struct sockaddr_in), host, sizeof(host), nullptr, 0,
                        NI_NUMERICHOST) != 0) {
            PLOG(ERROR) << "getnameinfo()";
            break;
        }
        addr->sin_family = AF_INET;
        if (inet_pton(AF_INET, host, &addr->sin_addr) == 1)
            result = 0;
        break;
    }
    freeifaddrs(list);
    return result;
}

int getIfMacAddr(const std::string& ifname, unsigned char* mac) {
    struct ifreq ifr;
    if (!ifreq_ioctl(ifname, SIOCGIFHWADDR, "ioctl(SIOCGIFHWADDR)", &ifr))
        return -1;
    memcpy(mac, ifr.ifr_hwaddr.sa_data, 6);
    return 0;
}

int getIfIndex(const std::string& ifname) {
    struct ifreq ifr;
    if (!ifreq_ioctl(ifname, SIOCGIFINDEX, "ioctl(SIOCGIFINDEX)", &ifr))
        return -1;
    return ifr.ifr_ifindex;
}

std::string sockAddrToString(const sockaddr_in& addr) {
    char text[INET_ADDRSTRLEN];
    if (inet_ntop(addr.sin_family, &addr.sin_addr, text, sizeof(text)) == nullptr) {
        PLOG(ERROR) << "inet_ntop()";
        return "<invalid>";
    }
    return text;
}

bool setUdpPayloadLength(unsigned char* header, unsigned int payload_len) {
    // The IPv4 total length is 16 bits wide; a longer payload would get a wrapped length.
    if (payload_len > MAX_UDP_PAYLOAD)
        return false;
    // IPv4 starts after the 14-byte Ethernet header, with total length at +2 and checksum at +10.
    // The UDP length is at 38, four bytes into the UDP header at 34. Example: 1316 payload bytes
    // give 1344 and 1324.
    unsigned char* ip = header + 14;
    put16(ip + 2, payload_len + 28);
    put16(header + 38, payload_len + 8);
    // Zeroed so the checksum field does not count in its own sum.
    put16(ip + 10, 0);
    unsigned short words[10];
    // The copy gives aligned 16-bit reads. The result goes back in the memory order it was summed
    // in, without a byte swap.
    memcpy(words, ip, sizeof(words));
    const unsigned short checksum = ipHeaderChecksum(words, 10);
    memcpy(ip + 10, &checksum, 2);
    return true;
}

int makeUdpHeader(const std::string& ifname, const std::string& destination, unsigned int payload_len,
                  unsigned char* header, unsigned short port) {
    // Cleared and given its EtherType before any check, so a failed call still leaves these bytes
    // written. The UDP checksum at 40 stays zero from here.
    memset(header, 0, UDP_HEADER_LEN);
    put16(header + 12, 0x0800);
    if (payload_len > MAX_UDP_PAYLOAD) {
        LOG(ERROR) << "payload length " << payload_len << " does not fit a UDP/IPv4 datagram";
        return 0;
    }

    if (getIfMacAddr(ifname, header + 6) < 0) {
        LOG(ERROR) << "cannot get MAC address for " << ifname;
        return 0;
    }
    LOG(INFO) << ifname << ": MAC " << utils::to_hex(header + 6, 6, ':');

    sockaddr_in dst{};
    dst.sin_family = AF_INET;
    if (inet_pton(AF_INET, destination.c_str(), &dst.sin_addr) != 1) {
        PLOG(WARNING) << "inet_pton";
        return 0;
    }
    // Any dotted IPv4 address is accepted, and the multicast mapping is applied to it either way.
    multicastGroupToMac(header, &dst);
    put16(header + 34, 1234);
    put16(header + 36, port);

    sockaddr_in src{};
    if (getIfIpAddr(ifname, &src) < 0) {
        LOG(ERROR) << "cannot get IP address for " << ifname;
        return 0;
    }
    LOG(INFO) << ifname << ": local IP " << sockAddrToString(src);

    unsigned char* ip = header + 14;
    // Version 4 with a 5-word header; 0x4000 below is the Don't Fragment flag, and every frame
    // gets the same identification.
    ip[0] = 0x45;
    ip[1] = 0;
    put16(ip + 4, 0xD431);
    put16(ip + 6, 0x4000);
    ip[8] = 255;
    ip[9] = IPPROTO_UDP;
    memcpy(ip + 12, &src.sin_addr.s_addr, 4);
    memcpy(ip + 16, &dst.sin_addr.s_addr, 4);
    // Its result can be ignored because the length was checked above.
    setUdpPayloadLength(header, payload_len);
    return static_cast<int>(UDP_HEADER_LEN);
}

}  // namespace net
