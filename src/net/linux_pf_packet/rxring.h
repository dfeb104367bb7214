#pragma once

#include <netinet/in.h>

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "packet_ring.h"

// Everything that happens on one receive interface: a TPACKET_V2 receive ring, receive
// timestamps, the steering of wanted UDP flows into the ring (the gianfar receive filer with a
// queue filter, or, where the driver refuses filer rules, an address filter built from the
// streams), multicast memberships per VLAN, and the table that maps a frame's destination
// (VLAN, port, address) to its input stream's SID. peek and pop run in the engine thread;
// addStream and removeStream in the thread that changes streams.
class RxRing {
  public:
    static constexpr unsigned int MAX_STREAMS = 64;
    static constexpr unsigned int RULE_ENTRIES = 254;
    static constexpr unsigned int RING_SIZE = 33554432;
    static constexpr int IGMP_LOCATION = 0;
    static constexpr int DISCARD_LOCATION = 254;

    RxRing();
    ~RxRing();
    RxRing(const RxRing&) = delete;
    RxRing& operator=(const RxRing&) = delete;

    // 0, or -1 when an early step fails; ring failures end the process.
    int init(int ifindex, const std::string& name);
    // The same table and peek/pop over `frames` slots in memory, with no socket and no filter:
    // whoever drives it plays the kernel's part (writes frames, sets TP_STATUS_USER).
    int initInMemory(const std::string& name, unsigned int frames);

    // SID of the stream the next frame belongs to (the slot stays ours until pop), or 0 when no
    // frame waits or the waiting frame belonged to no stream (it has then been handed back).
    int peek(frame_map*& out);
    // Hands the current slot back to the kernel and moves on.
    void pop();

    // The stream receives from the moment its entry is written. A multicast destination needs its
    // membership: when the group cannot be joined (or its VLAN link made), the entry is taken
    // back and -1 returned, so that the caller can retry; a refused hardware filter rule is only
    // logged, as the address filter still passes the stream.
    int addStream(unsigned int sid, const sockaddr_in& dst, int mode, const sockaddr_in* sources,
                  unsigned int count, int vlan);
    int removeStream(unsigned int sid, const sockaddr_in& dst, int vlan);

    // Membership of `group` on the ring's interface, or on its VLAN link "<name>.<vlan>" (made
    // on first use). With sources, `mode` 1 receives only from them, 0 from all but them.
    int igmpJoin(const sockaddr_in& group, int mode, const sockaddr_in* sources, unsigned int count,
                 int vlan);
    int igmpLeave(const sockaddr_in& group, int vlan);

    // Receive filer of the gianfar driver. Addresses, ports and their masks are in network
    // order, as the driver takes them.
    void initGianfarFilter();
    int addGianfarFilterRule(unsigned int address, unsigned int address_mask, unsigned short port,
                             unsigned short port_mask, unsigned char protocol, unsigned char protocol_mask,
                             int location, int action);
    int addFilterRule(unsigned int address, unsigned short port);
    int deleteGianfarFilterRule(int location);
    int deleteFilterRule(unsigned int address, unsigned short port);
    int deleteAllFilterRules();

    // Queue filter: passes only what the filer put into hardware queue 1.
    void setBpfQ();
    // Address filter: passes only UDP frames to the streams' destinations.
    void setBpf();
    // The expression setBpf compiles for the present streams.
    std::string bpfExpression() const;
    // Attaches the filter compiled from `expression` (always an expression, never a file name).
    // When it cannot be compiled or attached, the ERROR line names the compiler's or the
    // kernel's reason and the broader FALLBACK_FILTER takes its place (or, failing that, no
    // filter): the address table still picks the streams' frames, so they keep flowing.
    // 0 when the expression's own filter is attached, -1 when a broader one stands in.
    int attachAddressFilter(const std::string& expression);
    static constexpr const char* FALLBACK_FILTER = "udp and greater 229";

    // True when the driver refused the filer rules and the address filter stands in for them.
    bool usesAddressFilter() const { return !filer_accepted; }
    const std::string& getName() const { return name; }
    int getIfIndex() const { return ifindex; }
    int getSocket() const { return sock; }
    unsigned int getFrameIndex() const { return frame_index; }
    unsigned int getFrameCount() const { return ring.req.tp_frame_nr; }
    frame_map* slot(unsigned int idx) const {
        return static_cast<frame_map*>(ring.frame_table[idx % ring.req.tp_frame_nr].iov_base);
    }

  private:
    struct RuleEntry {
        unsigned int address = 0;
        unsigned short port = 0;
        int location = -1;
    };

    static uint64_t streamKey(const sockaddr_in& dst, int vlan);
    std::string membershipInterface(int vlan) const;
    bool attachCompiled(const std::string& expression, std::string* error);

    int ifindex = -1;
    std::string name;
    int sock = -1;
    packet_ring ring;
    unsigned int frame_index = 0;
    std::vector<RuleEntry> filter_rules;
    // VLAN ids whose link exists (0: the interface itself).
    std::set<int> vlan_links;
    // One socket per (VLAN, group): a socket holds only a few memberships
    // (net.ipv4.igmp_max_memberships, 20 by default), so one shared socket would refuse the
    // 21st group.
    std::map<std::pair<int, uint32_t>, int> memberships;
    // Entry s: destination of SID s as (address << 32) | (port | vlan << 16), 0 when free. One
    // 64-bit word per entry, so the engine thread never sees half an update.
    uint64_t* stream_addr_map = nullptr;
    std::map<uint64_t, sockaddr_in> streams;
    bool filer_accepted = false;
    unsigned char* memory = nullptr;  // slot area when the ring lives in memory
};
