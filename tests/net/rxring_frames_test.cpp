// Which input stream a received frame belongs to, decided by peek on crafted frames in a ring
// held in memory: only whole, unfragmented UDP/IPv4 datagrams are read, the UDP header is found
// behind the IPv4 header's own length, and nothing is read past what was captured.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <linux/if_packet.h>

#include <cstring>
#include <vector>

#include "net/linux_pf_packet/rxring.h"

namespace {

constexpr unsigned MAC = 66;  // where the kernel puts the frame in its slot (tp_mac)

sockaddr_in address(const char* dotted, uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    inet_pton(AF_INET, dotted, &a.sin_addr);
    return a;
}

// An Ethernet frame with an IPv4 header of `options` extra bytes (NOP options) and a UDP header,
// followed by one TS packet.
struct Frame {
    Frame(const char* dst, uint16_t port, unsigned options = 0) : bytes(14 + 20 + options + 8 + 188, 0) {
        bytes[12] = 0x08;
        bytes[13] = 0x00;
        uint8_t* ip = bytes.data() + 14;
        ip[0] = static_cast<uint8_t>(0x40 | (20 + options) / 4);
        ip[6] = 0x40;  // don't fragment
        ip[8] = 64;
        ip[9] = IPPROTO_UDP;
        inet_pton(AF_INET, "198.18.0.1", ip + 12);
        inet_pton(AF_INET, dst, ip + 16);
        memset(ip + 20, 0x01, options);
        uint8_t* udp = ip + 20 + options;
        udp[2] = static_cast<uint8_t>(port >> 8);
        udp[3] = static_cast<uint8_t>(port);
        udp[8] = 0x47;
    }
    uint8_t* ip() { return bytes.data() + 14; }
    std::vector<uint8_t> bytes;
};

struct PeekTest : ::testing::Test {
    PeekTest() {
        EXPECT_EQ(ring.initInMemory("mem0", 8), 0);
        EXPECT_EQ(ring.addStream(5, address("239.1.1.1", 5000), 0, nullptr, 0, 0), 0);
        EXPECT_EQ(ring.addStream(7, address("239.1.1.2", 5002), 0, nullptr, 0, 0), 0);
        EXPECT_EQ(ring.addStream(9, address("239.1.1.1", 5000), 0, nullptr, 0, 100), 0);
    }
    // Hands the frame to the ring as the kernel would, in the slot peek looks at next, over
    // whatever that slot held before.
    frame_map* deliver(const std::vector<uint8_t>& bytes, int vlan = -1, unsigned captured = 0) {
        frame_map* f = ring.slot(ring.getFrameIndex());
        f->tp_mac = MAC;
        f->tp_len = static_cast<uint32_t>(bytes.size());
        f->tp_snaplen = captured != 0 ? captured : static_cast<uint32_t>(bytes.size());
        memcpy(reinterpret_cast<uint8_t*>(f) + MAC, bytes.data(), bytes.size());
        f->tp_vlan_tci = vlan >= 0 ? static_cast<uint16_t>(vlan) : 0;
        __atomic_store_n(&f->tp_status, TP_STATUS_USER | (vlan >= 0 ? TP_STATUS_VLAN_VALID : 0),
                         __ATOMIC_RELEASE);
        return f;
    }
    RxRing ring;
};

TEST_F(PeekTest, OnlyUdpDatagramsReadWhereTheirHeadersAre) {
    struct Case {
        const char* what;
        Frame frame;
        int sid;
        int vlan = -1;
        unsigned captured = 0;
    };
    std::vector<Case> cases;
    cases.push_back({"plain datagram", Frame("239.1.1.1", 5000), 5});
    cases.push_back({"other stream", Frame("239.1.1.2", 5002), 7});
    cases.push_back({"unknown port", Frame("239.1.1.1", 5001), 0});
    cases.push_back({"tagged, VLAN 100", Frame("239.1.1.1", 5000), 9, 100});
    cases.push_back({"tagged, VLAN 200", Frame("239.1.1.1", 5000), 0, 200});
    cases.push_back({"priority bits are not the VLAN", Frame("239.1.1.1", 5000), 9, 0xE000 | 100});
    // Options move the UDP header: its port is found behind them.
    cases.push_back({"IPv4 options", Frame("239.1.1.1", 5000, 4), 5});
    cases.push_back({"longest IPv4 header", Frame("239.1.1.2", 5002, 40), 7});
    {
        // The option bytes where a 20-byte header would end spell stream 7's port.
        Frame f("239.1.1.2", 6000, 4);
        f.ip()[22] = 5002 >> 8;
        f.ip()[23] = 5002 & 0xFF;
        cases.push_back({"options that look like a port", f, 0});
    }
    {
        Frame f("239.1.1.1", 5000);
        f.ip()[9] = IPPROTO_TCP;  // TCP's destination port sits where UDP's would
        cases.push_back({"TCP to a stream's address and port", f, 0});
    }
    {
        Frame f("239.1.1.1", 5000);
        f.ip()[6] = 0x20;  // more fragments follow
        cases.push_back({"first fragment", f, 0});
    }
    {
        Frame f("239.1.1.1", 5000);
        f.ip()[6] = 0x00;
        f.ip()[7] = 0xB9;  // offset 1480 bytes: the payload is not a UDP header
        cases.push_back({"later fragment", f, 0});
    }
    {
        Frame f("239.1.1.1", 5000);
        f.bytes[12] = 0x86;
        f.bytes[13] = 0xDD;
        cases.push_back({"not IPv4", f, 0});
    }
    {
        Frame f("239.1.1.1", 5000);
        f.ip()[0] = 0x44;  // a header length below 20 bytes
        cases.push_back({"header length 16", f, 0});
    }
    {
        Frame f("239.1.1.1", 5000);
        f.ip()[0] = 0x65;
        cases.push_back({"IP version 6 in an IPv4 frame", f, 0});
    }
    // Captured up to the middle of the UDP header: the port lies beyond what was captured (the
    // slot still holds the previous frame's bytes there).
    cases.push_back({"cut before the port", Frame("239.1.1.1", 5000), 0, -1, 14 + 20 + 2});
    cases.push_back({"cut after the port", Frame("239.1.1.1", 5000), 5, -1, 14 + 20 + 8});

    for (Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The slot's earlier content is a frame of stream 5.
        const unsigned index = ring.getFrameIndex();
        Frame stale("239.1.1.1", 5000);
        memcpy(reinterpret_cast<uint8_t*>(ring.slot(index)) + MAC, stale.bytes.data(), stale.bytes.size());
        frame_map* slot = deliver(c.frame.bytes, c.vlan, c.captured);
        frame_map* out = nullptr;
        EXPECT_EQ(ring.peek(out), c.sid);
        if (c.sid != 0) {
            EXPECT_EQ(out, slot);
            EXPECT_EQ(ring.getFrameIndex(), index);
            ring.pop();
        }
        // Either way the slot is the kernel's again and the ring moved on.
        EXPECT_EQ(slot->tp_status, static_cast<uint32_t>(TP_STATUS_KERNEL));
        EXPECT_EQ(ring.getFrameIndex(), (index + 1) % ring.getFrameCount());
    }
}

// A frame start or length that would put the headers outside the slot is not read there.
TEST_F(PeekTest, HeadersOutsideTheSlotAreNotRead) {
    for (unsigned mac : {2048u - 20, 2048u, 60000u}) {
        SCOPED_TRACE(mac);
        frame_map* f = ring.slot(ring.getFrameIndex());
        f->tp_mac = static_cast<uint16_t>(mac);
        f->tp_snaplen = 230;
        f->tp_len = 230;
        __atomic_store_n(&f->tp_status, TP_STATUS_USER, __ATOMIC_RELEASE);
        frame_map* out = nullptr;
        EXPECT_EQ(ring.peek(out), 0);
        EXPECT_EQ(f->tp_status, static_cast<uint32_t>(TP_STATUS_KERNEL));
    }
    frame_map* out = nullptr;
    EXPECT_EQ(ring.peek(out), 0);  // nothing waiting
}

}  // namespace
