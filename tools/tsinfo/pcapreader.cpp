#include "pcapreader.h"

#include <pcap/pcap.h>

namespace {

unsigned be16(const unsigned char* p) {
    return static_cast<unsigned>(p[0]) << 8 | p[1];
}

// The link types a capture of UDP multicast may come with.
constexpr int LINK_ETHERNET = DLT_EN10MB;
constexpr int LINK_NULL = DLT_NULL;
constexpr int LINK_LOOP = DLT_LOOP;
constexpr int LINK_RAW = DLT_RAW;
constexpr int LINK_IPV4 = DLT_IPV4;
constexpr int LINK_LINUX_SLL = DLT_LINUX_SLL;
constexpr int LINK_LINUX_SLL2 = DLT_LINUX_SLL2;

constexpr unsigned ETHERTYPE_IPV4 = 0x0800;
constexpr unsigned ETHERTYPE_VLAN = 0x8100;
constexpr unsigned ETHERTYPE_QINQ = 0x88A8;

}  // namespace

PcapReader::~PcapReader() {
    if (pcap_ != nullptr) {
        pcap_close(pcap_);
    }
}

bool PcapReader::open(const std::string& path) {
    char message[PCAP_ERRBUF_SIZE] = {};
    pcap_ = pcap_open_offline_with_tstamp_precision(path.c_str(), PCAP_TSTAMP_PRECISION_NANO, message);
    if (pcap_ == nullptr) {
        error_ = message;
        return false;
    }
    link_type_ = pcap_datalink(pcap_);
    switch (link_type_) {
        case LINK_ETHERNET:
        case LINK_NULL:
        case LINK_LOOP:
        case LINK_RAW:
        case LINK_IPV4:
        case LINK_LINUX_SLL:
        case LINK_LINUX_SLL2:
            return true;
        default:
            error_ = "link type " + std::to_string(link_type_) + " is not supported";
            return false;
    }
}

bool PcapReader::next(Datagram& datagram) {
    for (;;) {
        struct pcap_pkthdr* header;
        const u_char* frame;
        const int r = pcap_next_ex(pcap_, &header, &frame);
        if (r == PCAP_ERROR_BREAK) {
            return false;
        }
        if (r != 1) {
            error_ = pcap_geterr(pcap_);
            return false;
        }
        ++frames_;
        datagram.time_ns = static_cast<int64_t>(header->ts.tv_sec) * 1000000000 + header->ts.tv_usec;
        if (parse(frame, header->caplen, datagram)) {
            return true;
        }
        ++ignored_;
    }
}

bool PcapReader::parse(const unsigned char* frame, size_t length, Datagram& datagram) const {
    size_t at = 0;
    unsigned type = ETHERTYPE_IPV4;
    switch (link_type_) {
        case LINK_ETHERNET:
            if (length < 14) {
                return false;
            }
            type = be16(frame + 12);
            at = 14;
            while ((type == ETHERTYPE_VLAN || type == ETHERTYPE_QINQ) && length >= at + 4) {
                type = be16(frame + at + 2);
                at += 4;
            }
            break;
        case LINK_LINUX_SLL:
            if (length < 16) {
                return false;
            }
            type = be16(frame + 14);
            at = 16;
            break;
        case LINK_LINUX_SLL2:
            if (length < 20) {
                return false;
            }
            type = be16(frame);
            at = 20;
            break;
        case LINK_NULL:
        case LINK_LOOP:
            // Address family 2 (AF_INET) in either byte order.
            if (length < 4 || !((frame[0] == 2 && frame[3] == 0) || (frame[0] == 0 && frame[3] == 2))) {
                return false;
            }
            at = 4;
            break;
        default:
            break;
    }
    if (type != ETHERTYPE_IPV4 || length < at + 20) {
        return false;
    }
    const unsigned char* ip = frame + at;
    const size_t header_length = (ip[0] & 0x0Fu) * 4;
    const size_t total_length = be16(ip + 2);
    // Fragments (more fragments set or an offset) cannot be read alone.
    if ((ip[0] >> 4) != 4 || header_length < 20 || ip[9] != 17 || (be16(ip + 6) & 0x3FFF) != 0 ||
        total_length < header_length + 8 || length < at + total_length) {
        return false;
    }
    const unsigned char* udp = ip + header_length;
    const size_t udp_length = be16(udp + 4);
    if (udp_length < 8 || udp_length > total_length - header_length) {
        return false;
    }
    datagram.destination = static_cast<uint32_t>(ip[16]) << 24 | static_cast<uint32_t>(ip[17]) << 16 |
                           static_cast<uint32_t>(ip[18]) << 8 | ip[19];
    datagram.port = static_cast<uint16_t>(be16(udp + 2));
    datagram.payload = udp + 8;
    datagram.length = udp_length - 8;
    return true;
}
