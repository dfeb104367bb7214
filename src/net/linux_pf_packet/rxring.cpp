/*
 * Builds and drives one interface's packet receive ring and the filtering in front of it. init
 * opens the raw socket, asks for hardware receive timestamps, tries the driver's filer rules and
 * attaches either the queue filter or the address filter, then sets up and binds the ring;
 * initInMemory gives the same address table and slot walk without any socket. The engine thread
 * calls peek and, once done with a frame, pop. Meanwhile addStream and removeStream keep the
 * shared address table, the stream map, the multicast memberships and the filer rules or address
 * filter in step. The address filter is recompiled from the whole stream map on every change.
 */
#include "rxring.h"

#include <arpa/inet.h>
#include <glog/logging.h>
#include <linux/ethtool.h>
#include <linux/filter.h>
#include <linux/if_ether.h>
#include <linux/net_tstamp.h>
#include <linux/sockios.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "bpf.h"
#include "net/netutils.h"
#include "net/vlan_util.h"
#include "utils.h"
#include "xmalloc.h"

namespace {

// One 64-bit entry per SID, SID 0 included though it is never matched.
constexpr size_t ADDR_MAP_BYTES = RxRing::MAX_STREAMS * sizeof(uint64_t);
constexpr unsigned ETH_HEADER = 14;
constexpr unsigned IPV4_HEADER_MIN = 20;
constexpr unsigned UDP_HEADER = 8;
// Slot size used only when the ring lives in memory.
constexpr unsigned RX_FRAME_SIZE = 2048;

// Low word as the frame carries it: UDP destination port (network order) and the VLAN id
// above it; high word: IPv4 destination (network order).
uint64_t entryOf(uint32_t address, uint32_t key) {
    // Address in the high 32 bits, port and VLAN key in the low 32, so one compare checks all
    // three.
    return static_cast<uint64_t>(address) << 32 | key;
}

// Example: VLAN 10 and a port whose network-order value is p give p | 0x000A0000, the same bits
// peek builds from tp_vlan_tci.
uint32_t addressKey(const sockaddr_in& dst, int vlan) {
    return static_cast<uint32_t>(dst.sin_port) | static_cast<uint32_t>(vlan) << 16;
}

// Destination of a received frame as the address table holds it, without the VLAN part: 0 unless
// the frame is an unfragmented UDP/IPv4 datagram whose headers lie within what was captured and
// within its slot of `slot_size` bytes. A tag, if any, has been moved into tp_vlan_tci.
uint64_t udpDestination(const frame_map* frame, unsigned slot_size) {
    // tp_mac is the Ethernet header's offset from the slot start; an offset past the slot would
    // put every header read outside it.
    const unsigned mac = frame->tp_mac;
    if (mac >= slot_size)
        return 0;
    // Usable bytes are the smaller of the capture and the rest of the slot: snaplen 1500 at offset
    // 100 in a 2048-byte slot leaves 1500, snaplen 2000 leaves 1948.
    const unsigned captured = std::min<unsigned>(frame->tp_snaplen, slot_size - mac);
    // 14 + 20 + 8 = 42 bytes at the least, for an IPv4 header without options.
    if (captured < ETH_HEADER + IPV4_HEADER_MIN + UDP_HEADER)
        return 0;
    const unsigned char* eth = reinterpret_cast<const unsigned char*>(frame) + mac;
    // Bytes 12 and 13 must hold the IPv4 ethertype 0x0800.
    if (eth[12] != 0x08 || eth[13] != 0x00)
        return 0;
    const unsigned char* ip = eth + ETH_HEADER;
    // The IHL counts 32-bit words, so 5 gives 20 bytes; with options the header is longer, hence
    // the capture check is repeated with the real length.
    const unsigned header_len = (ip[0] & 0x0Fu) * 4;
    if ((ip[0] >> 4) != 4 || header_len < IPV4_HEADER_MIN || captured < ETH_HEADER + header_len + UDP_HEADER)
        return 0;
    if (ip[9] != IPPROTO_UDP)
        return 0;
    // More-fragments flag or an offset: the first fragment lacks the rest of the datagram, the
    // others carry no UDP header at all.
    if (((ip[6] & 0x3Fu) | ip[7]) != 0)
        return 0;
    // Copied rather than cast because the headers need not be aligned; both values stay in network
    // order, as table entries hold them.
    uint16_t port;
    uint32_t address;
    // UDP destination port lies 2 bytes into the UDP header; the IPv4 destination at byte 16 of
    // the IP header.
    memcpy(&port, ip + header_len + 2, sizeof(port));
    memcpy(&address, ip + 16, sizeof(address));
    return entryOf(address, port);
}

// An interface ioctl that passes its request data through ifr_data (timestamping, ethtool).
int interfaceIoctl(int sock, const std::string& name, unsigned long request, void* data) {
    struct ifreq ifr;
    memset(&ifr, 0, sizeof(ifr));
    // The struct is zeroed first, so copying at most IFNAMSIZ-1 bytes leaves the name terminated;
    // a longer name is cut short.
    strncpy(ifr.ifr_name, name.c_str(), IFNAMSIZ - 1);
    ifr.ifr_data = static_cast<char*>(data);
    return ioctl(sock, request, &ifr);
}

// Asks the driver to delete its receive classification rule at `location`.
bool deleteRuleAt(int sock, const std::string& name, int location) {
    struct ethtool_rxnfc nfc;
    memset(&nfc, 0, sizeof(nfc));
    nfc.cmd = ETHTOOL_SRXCLSRLDEL;
    nfc.fs.location = static_cast<uint32_t>(location);
    return interfaceIoctl(sock, name, SIOCETHTOOL, &nfc) == 0;
}

}  // namespace

// A zeroed ring leaves map_base and frame_table null, which the destructor relies on when init
// never ran or stopped early.
RxRing::RxRing() {
    memset(&ring, 0, sizeof(ring));
}

RxRing::~RxRing() {
    // Only a kernel ring is unmapped; an in-memory ring's slots are in `memory`, freed next.
    if (ring.map_base != nullptr && memory == nullptr)
        munmap(ring.map_base, ring.map_len);
    free(memory);
    free(ring.frame_table);
    if (sock >= 0)
        close(sock);
    // Closing each membership socket drops the groups it still holds.
    for (const auto& entry : memberships)
        close(entry.second);
    if (stream_addr_map != nullptr) {
        munlock(stream_addr_map, ADDR_MAP_BYTES);
        free(stream_addr_map);
    }
}

// addressKey sits in the high word, so bits 48 and up hold the VLAN; removeStream reads it back
// from there.
uint64_t RxRing::streamKey(const sockaddr_in& dst, int vlan) {
    return static_cast<uint64_t>(addressKey(dst, vlan)) << 32 | dst.sin_addr.s_addr;
}

int RxRing::init(int ifindex_, const std::string& name_) {
    ifindex = ifindex_;
    name = name_;
    void* block = nullptr;
    if (posix_memalign(&block, 32, ADDR_MAP_BYTES) != 0 || block == nullptr) {
        LOG(ERROR) << "failed to allocate stream_addr_map";
        return -1;
    }
    stream_addr_map = static_cast<uint64_t*>(block);
    // The engine thread scans the table for every frame; unlocked, it may page-fault there.
    if (mlock(stream_addr_map, ADDR_MAP_BYTES) != 0)
        PLOG(WARNING) << name << ": mlock(stream_addr_map)";
    // Zero marks a free entry, and peek never looks up a zero destination, so free entries never
    // match.
    memset(stream_addr_map, 0, ADDR_MAP_BYTES);

    // VLAN 0 is the interface itself, so igmpJoin never tries to make a link for it.
    vlan_links.insert(0);

    // ETH_P_ALL takes frames of every protocol; the attached filter narrows them.
    sock = socket(AF_PACKET, SOCK_RAW, htons(ETH_P_ALL));
    if (sock < 0) {
        PLOG(ERROR) << "socket()";
        return -1;
    }

    // Hardware timestamps for every received frame and none on transmit; if the driver refuses,
    // the ring is told to take software timestamps instead.
    struct hwtstamp_config config;
    memset(&config, 0, sizeof(config));
    config.tx_type = HWTSTAMP_TX_OFF;
    config.rx_filter = HWTSTAMP_FILTER_ALL;
    int source = SOF_TIMESTAMPING_RAW_HARDWARE;
    if (interfaceIoctl(sock, name, SIOCSHWTSTAMP, &config) != 0) {
        PLOG(ERROR) << name << ": ioctl(SIOCSHWTSTAMP), fall back to SW timestamp";
        source = SOF_TIMESTAMPING_SOFTWARE;
    }
    if (setsockopt(sock, SOL_PACKET, PACKET_TIMESTAMP, &source, sizeof(source)) != 0)
        PLOG(ERROR) << name << ": setsockopt(PACKET_TIMESTAMP)";

    // The filer must be tried first: which filter gets attached depends on whether the driver took
    // its rules.
    initGianfarFilter();
    if (filer_accepted) {
        setBpfQ();
    } else {
        // Without the filer every frame would sit in queue 0 and the queue filter would drop
        // them all; the streams' addresses decide instead.
        LOG(WARNING) << name << ": receive filer rules refused by the driver, filtering by stream address";
        setBpf();
    }

    LOG(INFO) << name << ": mmaped ring size RX: " << RING_SIZE;
    memset(&ring, 0, sizeof(ring));
    frame_index = 0;
    // The filter is already attached when the ring is bound to the interface, so frames from it
    // pass through the filter from the start.
    setup_rx_ring_layout(sock, &ring, RING_SIZE, false, false);
    create_rx_ring(sock, &ring, true);
    mmap_rx_ring(sock, &ring);
    alloc_rx_ring_frames(sock, &ring);
    bind_rx_ring(sock, &ring, ifindex);
    return 0;
}

int RxRing::initInMemory(const std::string& name_, unsigned int frames) {
    name = name_;
    void* block = nullptr;
    // Zero slots are refused: peek and pop would have no slot to index.
    if (frames == 0 || posix_memalign(&block, 32, ADDR_MAP_BYTES) != 0 || block == nullptr) {
        LOG(ERROR) << "failed to allocate stream_addr_map";
        return -1;
    }
    stream_addr_map = static_cast<uint64_t*>(block);
    memset(stream_addr_map, 0, ADDR_MAP_BYTES);
    memory = alloc_memory_ring(&ring, frames, RX_FRAME_SIZE);
    frame_index = 0;
    return 0;
}

int RxRing::peek(frame_map*& out) {
    // The acquire load pairs with the kernel's status write, so the frame's contents are visible
    // once TP_STATUS_USER is seen.
    frame_map* frame = static_cast<frame_map*>(ring.frame_table[frame_index].iov_base);
    const uint32_t status = __atomic_load_n(&frame->tp_status, __ATOMIC_ACQUIRE);
    if ((status & TP_STATUS_USER) == 0)
        return 0;
    out = frame;
    // The VLAN id moves to bits 16 to 27, as in the table key: a tci of 0x200A (priority bits set,
    // VLAN 10) gives 0x000A0000, with the priority masked away.
    const uint32_t vlan =
        (status & TP_STATUS_VLAN_VALID) ? (static_cast<uint32_t>(frame->tp_vlan_tci) << 16) & 0x0FFF0000 : 0;
    const uint64_t destination = udpDestination(frame, ring.req.tp_frame_size);
    // Zero (not a datagram we can read) must not match a free entry.
    if (destination != 0) {
        const uint64_t wanted = destination | vlan;
        // Linear scan over SIDs 1 to 63; the first matching SID wins. Relaxed loads suffice
        // because each entry is one word written whole.
        for (unsigned int sid = 1; sid < MAX_STREAMS; ++sid) {
            if (__atomic_load_n(&stream_addr_map[sid], __ATOMIC_RELAXED) == wanted)
                return static_cast<int>(sid);
        }
    }
    // Frames no stream wants go straight back to the kernel, so callers only ever see stream
    // frames.
    pop();
    return 0;
}

void RxRing::pop() {
    frame_map* frame = static_cast<frame_map*>(ring.frame_table[frame_index].iov_base);
    // The release store keeps every read of this slot ahead of the kernel's reuse of it.
    __atomic_store_n(&frame->tp_status, TP_STATUS_KERNEL, __ATOMIC_RELEASE);
    // Wraps to slot 0: with 4 slots, index 3 moves to 0.
    if (++frame_index == ring.req.tp_frame_nr)
        frame_index = 0;
}

int RxRing::addStream(unsigned int sid, const sockaddr_in& dst, int mode, const sockaddr_in* sources,
                      unsigned int count, int vlan) {
    // SID 0 is what peek returns for "no stream", so it cannot be given out.
    if (sid == 0 || sid >= MAX_STREAMS) {
        LOG(ERROR) << "SID out of HW-limited range";
        return -1;
    }
    const uint32_t key = addressKey(dst, vlan);
    // The stream map, and with it the address filter, is updated before the table entry, so the
    // filter already passes the destination by the time peek can match it.
    streams[streamKey(dst, vlan)] = dst;
    // In memory there is no socket: the table is all there is.
    const bool on_interface = memory == nullptr;
    if (on_interface && !filer_accepted)
        setBpf();
    __atomic_store_n(&stream_addr_map[sid], entryOf(dst.sin_addr.s_addr, key), __ATOMIC_RELEASE);
    if (!on_interface)
        return 0;

    // A unicast destination needs no membership.
    if (IN_MULTICAST(ntohl(dst.sin_addr.s_addr)) && igmpJoin(dst, mode, sources, count, vlan) != 0) {
        LOG(WARNING) << "IGMP join failed";
        __atomic_store_n(&stream_addr_map[sid], uint64_t{0}, __ATOMIC_RELEASE);
        streams.erase(streamKey(dst, vlan));
        if (!filer_accepted)
            setBpf();
        return -1;
    }
    // addFilterRule returns a location of at least 1 on success and a negative value on failure.
    if (filer_accepted && addFilterRule(dst.sin_addr.s_addr, dst.sin_port) < 1)
        LOG(WARNING) << "FAILED TO ADD HARDWARE FILTER RULE";
    return 0;
}

int RxRing::removeStream(unsigned int sid, const sockaddr_in& dst, int vlan) {
    if (sid == 0 || sid >= MAX_STREAMS) {
        LOG(ERROR) << "SID out of HW-limited range";
        return -1;
    }
    // The entry is cleared first, so the engine stops matching before the filter narrows.
    __atomic_store_n(&stream_addr_map[sid], uint64_t{0}, __ATOMIC_RELEASE);
    streams.erase(streamKey(dst, vlan));
    if (memory != nullptr)
        return 0;
    if (!filer_accepted)
        setBpf();

    // The membership stays while another stream still uses the same group on the same VLAN:
    // removing port 5000 of a group whose port 5002 still runs keeps it.
    bool shared = false;
    for (const auto& entry : streams) {
        if (entry.second.sin_addr.s_addr == dst.sin_addr.s_addr &&
            static_cast<int>(entry.first >> 48) == vlan) {
            shared = true;
            break;
        }
    }
    if (!shared && IN_MULTICAST(ntohl(dst.sin_addr.s_addr)))
        igmpLeave(dst, vlan);
    // The filer rule goes per address and port, whether or not the group is still shared.
    if (filer_accepted)
        deleteFilterRule(dst.sin_addr.s_addr, dst.sin_port);
    return 0;
}

std::string RxRing::membershipInterface(int vlan) const {
    // Example: interface eth1 with VLAN 10 gives "eth1.10".
    return vlan == 0 ? name : utils::string_format("%s.%d", name.c_str(), vlan);
}

int RxRing::igmpJoin(const sockaddr_in& group, int mode, const sockaddr_in* sources, unsigned int count,
                     int vlan) {
    const std::string ifname = membershipInterface(vlan);
    // A VLAN link is made once and then recorded; nothing in this class removes it.
    if (vlan_links.count(vlan) == 0) {
        if (vlan_add(name.c_str(), vlan, ifname.c_str()) == -1)
            return -1;
        vlan_links.insert(vlan);
    }
    const auto key = std::make_pair(vlan, group.sin_addr.s_addr);
    auto found = memberships.find(key);
    const bool fresh = found == memberships.end();
    // A second stream of a group reuses the group's socket; joining again there yields EADDRINUSE,
    // which is accepted below.
    int membership = fresh ? socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0) : found->second;
    if (membership < 0) {
        PLOG(WARNING) << name << ": socket()";
        return -1;
    }
    // A membership that cannot be completed is not kept half made.
    auto fail = [&] {
        if (fresh)
            close(membership);
        return -1;
    };

    struct group_req req;
    memset(&req, 0, sizeof(req));
    req.gr_interface = static_cast<uint32_t>(net::getIfIndex(ifname));
    memcpy(&req.gr_group, &group, sizeof(group));
    // Streams on other ports of the same group share the group's membership.
    if (setsockopt(membership, IPPROTO_IP, MCAST_JOIN_GROUP, &req, sizeof(req)) != 0 && errno != EADDRINUSE) {
        PLOG(WARNING) << name << ": setsockopt(MCAST_JOIN_GROUP)";
        return fail();
    }
    if (sources != nullptr && count != 0) {
        // Size of a group_filter holding `count` sources.
        const size_t size = GROUP_FILTER_SIZE(count);
        struct group_filter* filter = static_cast<struct group_filter*>(calloc(1, size));
        if (filter == nullptr) {
            LOG(WARNING) << name << ": failed to allocate " << size << " bytes";
            return fail();
        }
        filter->gf_interface = req.gr_interface;
        memcpy(&filter->gf_group, &group, sizeof(group));
        filter->gf_fmode = static_cast<uint32_t>(mode);
        filter->gf_numsrc = count;
        for (unsigned int i = 0; i < count; ++i)
            memcpy(&filter->gf_slist[i], &sources[i], sizeof(sockaddr_in));
        const int set =
            setsockopt(membership, IPPROTO_IP, MCAST_MSFILTER, filter, static_cast<socklen_t>(size));
        free(filter);
        if (set != 0) {
            PLOG(WARNING) << "setsockopt(MCAST_MSFILTER)";
            return fail();
        }
    }
    // Only a new socket is recorded; on failure a new one is closed, while a reused one keeps the
    // membership it already had.
    if (fresh)
        memberships.emplace(key, membership);
    return 0;
}

int RxRing::igmpLeave(const sockaddr_in& group, int vlan) {
    auto found = memberships.find(std::make_pair(vlan, group.sin_addr.s_addr));
    if (found == memberships.end()) {
        // With no socket recorded for the pair there is nothing to leave; the failure is logged as
        // ENODEV.
        errno = ENODEV;
        PLOG(WARNING) << name << ": setsockopt(MCAST_LEAVE_GROUP)";
        return -1;
    }
    struct group_req req;
    memset(&req, 0, sizeof(req));
    req.gr_interface = static_cast<uint32_t>(net::getIfIndex(membershipInterface(vlan)));
    memcpy(&req.gr_group, &group, sizeof(group));
    int result = 0;
    if (setsockopt(found->second, IPPROTO_IP, MCAST_LEAVE_GROUP, &req, sizeof(req)) != 0) {
        PLOG(WARNING) << name << ": setsockopt(MCAST_LEAVE_GROUP)";
        result = -1;
    }
    // Closing the socket drops whatever membership it still held.
    close(found->second);
    memberships.erase(found);
    return result;
}

void RxRing::initGianfarFilter() {
    // One entry per filer location that stream rules can take.
    filter_rules.resize(RULE_ENTRIES);
    // Clears rules left over at locations 0 to 254 before any are added.
    deleteAllFilterRules();
    // Action -1 makes this a discard rule at DISCARD_LOCATION.
    const int discard =
        addGianfarFilterRule(htonl(0xE0000000), htonl(0x0FFFFFFF), 0, 0, 0, 0, DISCARD_LOCATION, -1);
    // Reset after the discard rule, so the table lists only stream rules.
    for (RuleEntry& entry : filter_rules)
        entry = RuleEntry();
    if (filter_rules.size() != RULE_ENTRIES)
        LOG(FATAL) << "wrong list size";
    // The IGMP rule at location 0 sends its frames to queue 0.
    const int igmp = addGianfarFilterRule(htonl(0xE0000000), htonl(0x0FFFFFFF), 0, 0, IPPROTO_IGMP, 0xFF,
                                          IGMP_LOCATION, 0);
    // Filer mode only when both rules landed where expected; otherwise init falls back to the
    // address filter.
    filer_accepted = discard == DISCARD_LOCATION && igmp == IGMP_LOCATION;
}

int RxRing::deleteAllFilterRules() {
    // Every location from 0 to 254 is tried; a refusal is ignored because the location may be
    // empty, so the result is always 1.
    for (int location = 0; location <= DISCARD_LOCATION; ++location) {
        if (deleteRuleAt(sock, name, location))
            LOG(INFO) << name << ": deleted hardware filter rule with id #" << location;
    }
    return 1;
}

int RxRing::addGianfarFilterRule(unsigned int address, unsigned int address_mask, unsigned short port,
                                 unsigned short port_mask, unsigned char protocol,
                                 unsigned char protocol_mask, int location, int action) {
    // A rule matches either a UDP port or an IP protocol, never both, and always needs an address.
    if (address == 0 || (protocol != 0 && port != 0))
        return -EINVAL;
    struct ethtool_rxnfc nfc;
    memset(&nfc, 0, sizeof(nfc));
    nfc.cmd = ETHTOOL_SRXCLSRLINS;
    struct ethtool_rx_flow_spec& fs = nfc.fs;
    // Protocol 0 gives a UDP flow matched by address and port; any other protocol gives an IP flow
    // matched by address and protocol.
    fs.flow_type = protocol == 0 ? UDP_V4_FLOW : IP_USER_FLOW;
    if (address_mask != 0) {
        fs.h_u.usr_ip4_spec.ip4dst = address;
        fs.m_u.usr_ip4_spec.ip4dst = address_mask;
        fs.h_u.usr_ip4_spec.ip_ver = ETH_RX_NFC_IP4;
    }
    if (protocol_mask != 0) {
        fs.h_u.usr_ip4_spec.proto = protocol;
        fs.m_u.usr_ip4_spec.proto = protocol_mask;
    }
    if (port_mask != 0) {
        fs.h_u.udp_ip4_spec.pdst = port;
        fs.m_u.udp_ip4_spec.pdst = port_mask;
    }
    // Action -1 discards; any other value is the receive queue the frames go to.
    fs.ring_cookie = action == -1 ? RX_CLS_FLOW_DISC : static_cast<uint64_t>(static_cast<int64_t>(action));
    fs.location = static_cast<uint32_t>(location);
    if (interfaceIoctl(sock, name, SIOCETHTOOL, &nfc) != 0)
        return -1;
    // The location comes back on success, so 0 means success for the IGMP rule even though
    // addFilterRule treats results below 1 as failure.
    return location;
}

int RxRing::addFilterRule(unsigned int address, unsigned short port) {
    LOG(INFO) << name << ": trying to add hw filter on " << address << " " << port;
    // Entry i takes location 253 - i, so a freed entry gets its old location back.
    int last = DISCARD_LOCATION;
    RuleEntry* entry = nullptr;
    int location = -1;
    // With entries 0 and 1 at 253 and 252, freeing entry 1 and adding again gives entry 1 location
    // 252 again.
    for (unsigned int i = 0; i < filter_rules.size(); ++i) {
        if (filter_rules[i].location == -1) {
            entry = &filter_rules[i];
            location = last - 1;
            break;
        }
        last = filter_rules[i].location;
    }
    // Location 0 belongs to the IGMP rule.
    if (entry == nullptr || location < 1)
        return -ENOMEM;
    // Exact address and port, sent to queue 1, which is the one setBpfQ passes.
    const int result = addGianfarFilterRule(address, 0xFFFFFFFF, port, 0xFFFF, 0, 0, location, 1);
    if (result < 1) {
        PLOG(ERROR) << name << ": cannot insert hardware filter rule";
        return result;
    }
    // Recorded only after the driver has accepted the rule.
    entry->address = address;
    entry->port = port;
    entry->location = location;
    LOG(INFO) << name << ": added IP hardware filter rule with id #" << location;
    return location;
}

int RxRing::deleteGianfarFilterRule(int location) {
    // Locations above 255 are refused.
    if (location > 255)
        return -EINVAL;
    if (!deleteRuleAt(sock, name, location))
        return -1;
    return location;
}

int RxRing::deleteFilterRule(unsigned int address, unsigned short port) {
    // The entry is freed even when the driver refuses the deletion, so its location can be taken
    // again.
    for (RuleEntry& entry : filter_rules) {
        if (entry.location != -1 && entry.address == address && entry.port == port) {
            const int location = entry.location;
            entry = RuleEntry();
            if (deleteGianfarFilterRule(location) < 1)
                PLOG(ERROR) << name << ": cannot delete HW rule id #" << location;
            else
                LOG(INFO) << name << ": deleted HW rule id #" << location;
            return location;
        }
    }
    return -ENOENT;
}

void RxRing::setBpfQ() {
    // The kernel records the receive queue as the hardware queue number + 1.
    static struct sock_filter queue_one[] = {
        {0x0020, 0, 0, 0xFFFFF018},
        {0x0025, 0, 1, 0x00000001},
        {0x0006, 0, 0, 0xFFFFFFFF},
        {0x0006, 0, 0, 0x00000000},
    };
    // Attached once, on the socket init just opened; a refusal is only logged and the socket stays
    // unfiltered.
    struct sock_fprog program = {4, queue_one};
    if (setsockopt(sock, SOL_SOCKET, SO_ATTACH_FILTER, &program, sizeof(program)) != 0)
        PLOG(ERROR) << "setsockopt(SO_ATTACH_FILTER)";
}

std::string RxRing::bpfExpression() const {
    // With no streams, "less 1" keeps out every real frame rather than letting all of them
    // through.
    if (streams.empty())
        return "less 1";
    std::string expression = "udp and greater 229 and (";
    for (const auto& entry : streams) {
        expression += utils::string_format("(dst host %s and dst port %d) or ",
                                           net::sockAddrToString(entry.second).c_str(),
                                           static_cast<int>(ntohs(entry.second.sin_port)));
    }
    // Cuts the trailing "or " that the last alternative left.
    expression.resize(expression.size() - 3);
    expression += ")";
    return expression;
}

void RxRing::setBpf() {
    const std::string expression = bpfExpression();
    LOG(INFO) << "BPF filter \"" << expression << "\"";
    attachAddressFilter(expression);
}

bool RxRing::attachCompiled(const std::string& expression, std::string* error) {
    struct sock_fprog program;
    memset(&program, 0, sizeof(program));
    if (bpf_compile_expression(expression.c_str(), &program, 1, error) != 0)
        return false;
    bool attached;
    // A program longer than the kernel accepts is refused here, with the reason put into error.
    if (program.len > BPF_MAXINSNS) {
        *error = std::to_string(program.len) + " instructions, more than the " +
                 std::to_string(BPF_MAXINSNS) + " a socket filter may have";
        attached = false;
    } else if (program.filter[0].code == (BPF_RET | BPF_K) && program.filter[0].k == 0xFFFFFFFF) {
        // Accepting everything means no filter at all, not leaving the previous one in place.
        attached = bpf_detach_from_sock(sock) == 0 || errno == ENOENT;
        if (!attached)
            *error = std::string("bpf_detach_from_sock: ") + strerror(errno);
    } else {
        // Attaching replaces the previous filter in one step; detaching first would let every
        // frame through in between.
        attached = bpf_attach_to_sock(sock, &program) == 0;
        if (!attached)
            *error = std::string("bpf_attach_from_sock: ") + strerror(errno);
    }
    // The compiled program is freed on every path once compiling has succeeded.
    free(program.filter);
    return attached;
}

int RxRing::attachAddressFilter(const std::string& expression) {
    std::string error;
    if (attachCompiled(expression, &error))
        return 0;
    LOG(ERROR) << name << ": BPF filter \"" << expression << "\" not attached: " << error
               << "; receiving with \"" << FALLBACK_FILTER << "\" instead";
    // -1 even when the fallback attaches, so the caller learns its own filter is not in place.
    if (attachCompiled(FALLBACK_FILTER, &error))
        return -1;
    LOG(ERROR) << name << ": BPF filter \"" << FALLBACK_FILTER << "\" not attached either: " << error
               << "; receiving without a filter";
    // Last resort: no filter at all; ENOENT means none was attached anyway.
    if (bpf_detach_from_sock(sock) != 0 && errno != ENOENT)
        PLOG(ERROR) << name << ": bpf_detach_from_sock";
    return -1;
}
