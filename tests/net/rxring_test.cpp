// The receive ring on a veth inside a namespace made by the test: frames sent from the peer
// reach the stream they belong to, the address filter (this driver refuses the receive filer)
// follows the streams, memberships follow the groups, and timestamps are software ones. The
// transmit ring on the peer sends paced frames that the receive ring stamps on arrival. A full
// ring drops what arrives, and the drop watch reports it.
#include "net/linux_pf_packet/rxring.h"

#include <arpa/inet.h>
#include <gflags/gflags.h>
#include <gtest/gtest.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <sched.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "logcapture.h"
#include "net/linux_pf_packet/receiveclock.h"
#include "net/linux_pf_packet/rxdropwatch.h"
#include "net/linux_pf_packet/tspcr.h"
#include "net/linux_pf_packet/txring.h"
#include "net/netutils.h"
#include "realtime.h"
#include "testbed.h"

namespace {

using Frame = std::vector<uint8_t>;

uint64_t realtimeNs() {
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000u + static_cast<uint64_t>(ts.tv_nsec);
}

sockaddr_in address(const char* dotted, uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    inet_pton(AF_INET, dotted, &a.sin_addr);
    return a;
}

// What the ring handed over for one frame.
struct Received {
    int sid;
    uint32_t len;
    uint8_t marker;
    uint64_t stamp_ns;
    bool tagged;
    uint16_t vlan;
};

struct RxRingTest : ::testing::Test {
    RxRingTest() : veth(testbed::connect(ns, ns)), enter(ns) {
        ns.must("sysctl -qw net.ipv6.conf.all.disable_ipv6=1");
        ns.addAddress(veth.a, "198.18.0.1/24");
        ns.addAddress(veth.b, "198.18.0.2/24");
        // Frames sent from one CPU go through that CPU's backlog in order, so a frame seen on
        // the plain capture means every frame sent before it has reached every socket.
        sched_getaffinity(0, sizeof(saved_cpus), &saved_cpus);
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(sched_getcpu(), &one);
        sched_setaffinity(0, sizeof(one), &one);
        sender = socket(AF_PACKET, SOCK_RAW, 0);
        EXPECT_GE(sender, 0);
        to.sll_family = AF_PACKET;
        to.sll_ifindex = net::getIfIndex(veth.a);
        to.sll_halen = 6;
        capture = socket(AF_PACKET, SOCK_RAW | SOCK_NONBLOCK, htons(ETH_P_ALL));
        EXPECT_GE(capture, 0);
        int size = 8 << 20;
        setsockopt(capture, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof(size));
        sockaddr_ll at{};
        at.sll_family = AF_PACKET;
        at.sll_protocol = htons(ETH_P_ALL);
        at.sll_ifindex = net::getIfIndex(veth.b);
        EXPECT_EQ(bind(capture, reinterpret_cast<sockaddr*>(&at), sizeof(at)), 0);
    }
    ~RxRingTest() override {
        close(sender);
        close(capture);
        sched_setaffinity(0, sizeof(saved_cpus), &saved_cpus);
    }

    void initRing(RxRing& ring) {
        ::testing::internal::CaptureStdout();
        ASSERT_EQ(ring.init(net::getIfIndex(veth.b), veth.b), 0);
        ::testing::internal::GetCapturedStdout();
    }

    // A UDP frame from veth.a carrying `packets` TS packets, the first with `marker` in its
    // payload; tagged when `vlan` is not negative.
    Frame frame(const char* dst, uint16_t port, uint8_t marker, int vlan = -1, unsigned packets = 1) {
        Frame f(42 + 188 * packets, 0xFF);
        EXPECT_EQ(net::makeUdpHeader(veth.a, dst, 188 * packets, f.data()), 42);
        f[36] = static_cast<uint8_t>(port >> 8);
        f[37] = static_cast<uint8_t>(port);
        for (unsigned k = 0; k < packets; ++k)
            f[42 + 188 * k] = 0x47;
        f[46] = marker;
        if (vlan >= 0) {
            const uint8_t tag[] = {0x81, 0x00, static_cast<uint8_t>(vlan >> 8), static_cast<uint8_t>(vlan)};
            f.insert(f.begin() + 12, tag, tag + 4);
        }
        return f;
    }
    void send(const Frame& f) {
        memcpy(to.sll_addr, f.data(), 6);
        ASSERT_EQ(sendto(sender, f.data(), f.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to)),
                  static_cast<ssize_t>(f.size()));
    }

    // Sends a frame of a flow no stream uses and waits until the plain capture has it: every
    // frame sent before it has then been offered to the ring. The bound only ends a test whose
    // frames got lost.
    void sync() {
        const Frame sentinel = frame("239.9.9.9", 9, 0xEE);
        send(sentinel);
        Frame buf(65536);
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (std::chrono::steady_clock::now() < give_up) {
            const ssize_t n = recv(capture, buf.data(), buf.size(), 0);
            if (n == static_cast<ssize_t>(sentinel.size()) &&
                std::equal(sentinel.begin(), sentinel.end(), buf.begin()))
                return;
            if (n < 0)
                usleep(1000);
        }
        FAIL() << "the sentinel frame never arrived";
    }

    // Everything the ring holds for its streams once the frames sent so far have arrived, taken
    // as the engine thread does: peek, then pop.
    std::vector<Received> drain(RxRing& ring) {
        sync();
        std::vector<Received> got;
        for (;;) {
            const unsigned index = ring.getFrameIndex();
            frame_map* f = nullptr;
            const int sid = ring.peek(f);
            if (sid == 0) {
                if (ring.getFrameIndex() == index)
                    break;  // nothing waiting
                continue;   // a frame of no stream, handed back
            }
            const uint8_t* bytes = reinterpret_cast<const uint8_t*>(f) + f->tp_mac;
            got.push_back({sid, f->tp_len, bytes[46],
                           static_cast<uint64_t>(f->tp_sec) * 1000000000u + f->tp_nsec,
                           (f->tp_status & TP_STATUS_VLAN_VALID) != 0, f->tp_vlan_tci});
            ring.pop();
        }
        return got;
    }
    // Frames that passed the socket's filter since the last call.
    static unsigned passedFilter(const RxRing& ring) {
        tpacket_stats stats{};
        socklen_t len = sizeof(stats);
        EXPECT_EQ(getsockopt(ring.getSocket(), SOL_PACKET, PACKET_STATISTICS, &stats, &len), 0);
        return stats.tp_packets;
    }

    testbed::Namespace ns{"rxring"};
    testbed::Veth veth;
    testbed::EnterNamespace enter;
    cpu_set_t saved_cpus;
    int sender;
    int capture;
    sockaddr_ll to{};
    LogCapture log;
};

TEST_F(RxRingTest, OnThisDriverTheAddressFilterStandsInForTheFiler) {
    RxRing ring;
    initRing(ring);
    EXPECT_TRUE(ring.usesAddressFilter());
    EXPECT_TRUE(
        log.contains(veth.b + ": ioctl(SIOCSHWTSTAMP), fall back to SW timestamp", google::GLOG_ERROR));
    EXPECT_TRUE(log.contains(veth.b + ": receive filer rules refused by the driver", google::GLOG_WARNING));
    EXPECT_TRUE(log.contains("BPF filter \"less 1\""));
    EXPECT_TRUE(log.contains(veth.b + ": mmaped ring size RX: 33554432"));
    EXPECT_EQ(ring.getFrameCount(), 16384u);
    // The filer's rules were asked for and refused: no location went to a stream.
    EXPECT_FALSE(log.contains("added IP hardware filter rule"));

    // Without streams nothing gets in.
    passedFilter(ring);
    send(frame("239.1.1.1", 5000, 1));
    send(frame("198.18.0.2", 5000, 2));
    EXPECT_TRUE(drain(ring).empty());
    EXPECT_EQ(passedFilter(ring), 0u);
}

// Frames reach the SID of their flow with their software receive time; other flows are
// stopped by the kernel, before the ring.
TEST_F(RxRingTest, FramesReachTheirStreamsAndNothingElseGetsIn) {
    RxRing ring;
    initRing(ring);
    EXPECT_EQ(ring.addStream(5, address("239.1.1.1", 5000), 0, nullptr, 0, 0), 0);
    EXPECT_EQ(ring.addStream(7, address("239.1.1.2", 5002), 0, nullptr, 0, 0), 0);
    EXPECT_TRUE(log.contains(
        "BPF filter \"udp and greater 229 and ((dst host 239.1.1.1 and dst port 5000) or (dst host 239.1.1.2 "
        "and dst port 5002) )\""));
    EXPECT_FALSE(log.contains("FAILED TO ADD HARDWARE FILTER RULE"));
    passedFilter(ring);

    const uint64_t before = realtimeNs();
    send(frame("239.1.1.1", 5000, 1));
    send(frame("239.1.1.3", 5000, 2));  // another group
    send(frame("239.1.1.2", 5002, 3, -1, 7));
    send(frame("239.1.1.1", 5002, 4));  // the other stream's port
    send(frame("239.1.1.1", 5000, 5));
    Frame tcp = frame("239.1.1.1", 5000, 6);
    tcp[23] = IPPROTO_TCP;
    send(tcp);
    const std::vector<Received> got = drain(ring);
    const uint64_t after = realtimeNs();

    ASSERT_EQ(got.size(), 3u);
    const Received expected[] = {
        {5, 230, 1, 0, false, 0}, {7, 42 + 7 * 188, 3, 0, false, 0}, {5, 230, 5, 0, false, 0}};
    for (unsigned i = 0; i < 3; ++i) {
        EXPECT_EQ(got[i].sid, expected[i].sid) << i;
        EXPECT_EQ(got[i].len, expected[i].len) << i;
        EXPECT_EQ(got[i].marker, expected[i].marker) << i;
        EXPECT_GE(got[i].stamp_ns, before) << i;
        EXPECT_LE(got[i].stamp_ns, after) << i;
    }
    EXPECT_EQ(passedFilter(ring), 3u);
    frame_map* f = nullptr;
    EXPECT_EQ(ring.peek(f), 0);
}

// Removing a stream rebuilds the filter without it; adding it again brings its frames back. A
// frame that passes the filter but matches no stream entry is handed back inside peek.
TEST_F(RxRingTest, StreamsComeAndGo) {
    RxRing ring;
    initRing(ring);
    ring.addStream(5, address("239.1.1.1", 5000), 0, nullptr, 0, 0);
    ring.addStream(7, address("239.1.1.2", 5002), 0, nullptr, 0, 0);
    log.clear();
    EXPECT_EQ(ring.removeStream(5, address("239.1.1.1", 5000), 0), 0);
    EXPECT_TRUE(
        log.contains("BPF filter \"udp and greater 229 and ((dst host 239.1.1.2 and dst port 5002) )\""));
    passedFilter(ring);
    send(frame("239.1.1.1", 5000, 1));
    send(frame("239.1.1.2", 5002, 2));
    std::vector<Received> got = drain(ring);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].sid, 7);
    EXPECT_EQ(passedFilter(ring), 1u);

    ring.addStream(5, address("239.1.1.1", 5000), 0, nullptr, 0, 0);
    send(frame("239.1.1.1", 5000, 3));
    got = drain(ring);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].sid, 5);
    EXPECT_EQ(got[0].marker, 3);

    // Same address and port on VLAN 100 only: the untagged frame belongs to no stream. Where the
    // kernel cannot make the VLAN link the stream is refused and its flow filtered out; where it
    // can, the frame passes the address filter and is handed back inside peek.
    ring.removeStream(5, address("239.1.1.1", 5000), 0);
    const bool tagged_stream = ring.addStream(9, address("239.1.1.1", 5000), 0, nullptr, 0, 100) == 0;
    const unsigned index = ring.getFrameIndex();
    passedFilter(ring);
    send(frame("239.1.1.1", 5000, 4));
    send(frame("239.1.1.2", 5002, 5));
    got = drain(ring);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].sid, 7);
    EXPECT_EQ(got[0].marker, 5);
    EXPECT_EQ(ring.getFrameIndex(), index + (tagged_stream ? 2 : 1));
    EXPECT_EQ(passedFilter(ring), tagged_stream ? 2u : 1u);
}

// The VLAN of a tagged frame is part of the match; the same flow untagged is another stream.
TEST_F(RxRingTest, TaggedFramesMatchOnlyTheirVlan) {
    RxRing ring;
    initRing(ring);
    ring.addStream(5, address("239.1.1.1", 5000), 0, nullptr, 0, 0);
    if (ring.addStream(9, address("239.1.1.1", 5000), 0, nullptr, 0, 100) != 0) {
        // Without the VLAN link there is no membership: the stream is refused and nothing of it
        // is left. The VLAN match itself is covered on crafted frames in memory.
        EXPECT_TRUE(log.contains("IGMP join failed", google::GLOG_WARNING));
        send(frame("239.1.1.1", 5000, 1, 100));
        send(frame("239.1.1.1", 5000, 2));
        const std::vector<Received> got = drain(ring);
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].sid, 5);
        EXPECT_EQ(got[0].marker, 2);
        GTEST_SKIP() << "this kernel cannot make 802.1Q links";
    }
    send(frame("239.1.1.1", 5000, 1, 100));
    send(frame("239.1.1.1", 5000, 2));
    send(frame("239.1.1.1", 5000, 3, 200));
    send(frame("239.1.1.1", 5000, 4, 0x2000 | 100));  // priority bits are not the VLAN
    const std::vector<Received> got = drain(ring);
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0].sid, 9);
    EXPECT_EQ(got[0].marker, 1);
    EXPECT_TRUE(got[0].tagged);
    EXPECT_EQ(got[0].vlan, 100);
    EXPECT_EQ(got[1].sid, 5);
    EXPECT_EQ(got[1].marker, 2);
    EXPECT_FALSE(got[1].tagged);
    EXPECT_EQ(got[2].sid, 9);
    EXPECT_EQ(got[2].marker, 4);
}

// Memberships follow the groups of the streams, with their source filters; a group stays
// joined while another stream still uses it.
TEST_F(RxRingTest, MembershipsFollowTheStreams) {
    RxRing ring;
    initRing(ring);
    const sockaddr_in include[] = {address("198.18.0.1", 0)};
    const sockaddr_in exclude[] = {address("198.18.0.9", 0), address("198.18.0.10", 0)};
    ring.addStream(5, address("239.1.1.1", 5000), 0, nullptr, 0, 0);
    ring.addStream(6, address("239.1.1.1", 5004), 0, include, 0, 0);  // a list but no count
    ring.addStream(7, address("239.1.1.2", 5002), 1, include, 1, 0);
    ring.addStream(8, address("239.1.1.4", 5006), 0, exclude, 2, 0);
    ring.addStream(10, address("198.18.0.2", 6000), 0, nullptr, 0, 0);  // unicast: no membership
    EXPECT_FALSE(log.contains("IGMP join failed"));
    EXPECT_FALSE(log.contains("MCAST_MSFILTER"));

    auto groups = [&] {
        std::string out;
        ns.exec("ip -4 maddr show dev " + veth.b, &out);
        return out;
    };
    auto filters = [&] {
        std::string out;
        ns.exec("cat /proc/net/mcfilter", &out);
        return out;
    };
    std::string joined = groups();
    for (const char* g : {"239.1.1.1", "239.1.1.2", "239.1.1.4"})
        EXPECT_NE(joined.find(std::string("inet  ") + g), std::string::npos) << g << "\n" << joined;
    const std::string sources = filters();
    // Index, device, group, source, include count, exclude count.
    EXPECT_NE(sources.find("0xef010102 0xc6120001      1      0"), std::string::npos) << sources;
    EXPECT_NE(sources.find("0xef010104 0xc6120009      0      1"), std::string::npos) << sources;
    EXPECT_NE(sources.find("0xef010104 0xc612000a      0      1"), std::string::npos) << sources;
    EXPECT_EQ(sources.find("0xef010101"), std::string::npos) << sources;

    ring.removeStream(5, address("239.1.1.1", 5000), 0);
    EXPECT_NE(groups().find("inet  239.1.1.1"), std::string::npos);
    ring.removeStream(6, address("239.1.1.1", 5004), 0);
    ring.removeStream(7, address("239.1.1.2", 5002), 0);
    ring.removeStream(10, address("198.18.0.2", 6000), 0);
    joined = groups();
    EXPECT_EQ(joined.find("inet  239.1.1.1"), std::string::npos) << joined;
    EXPECT_EQ(joined.find("inet  239.1.1.2"), std::string::npos) << joined;
    EXPECT_NE(joined.find("inet  239.1.1.4"), std::string::npos) << joined;
    EXPECT_FALSE(log.contains("MCAST_LEAVE_GROUP"));
}

// Every group gets a membership of its own, so an interface is not limited to the handful of
// groups one socket may hold; a join the kernel refuses refuses the stream and leaves nothing of
// it behind.
TEST_F(RxRingTest, GroupsBeyondOneSocketsLimitAndRefusedJoins) {
    RxRing ring;
    initRing(ring);
    std::string limit;
    ns.exec("cat /proc/sys/net/ipv4/igmp_max_memberships", &limit);
    const int per_socket = std::stoi(limit);
    const int groups = per_socket + 5;
    for (int i = 0; i < groups; ++i) {
        const std::string group = "239.1.2." + std::to_string(i + 1);
        EXPECT_EQ(
            ring.addStream(static_cast<unsigned>(i + 1), address(group.c_str(), 5000), 0, nullptr, 0, 0), 0)
            << group;
    }
    EXPECT_FALSE(log.contains("IGMP join failed"));
    std::string joined;
    ns.exec("ip -4 maddr show dev " + veth.b, &joined);
    for (int i = 0; i < groups; ++i) {
        const std::string group = "inet  239.1.2." + std::to_string(i + 1) + "\n";
        EXPECT_NE(joined.find(group), std::string::npos) << group << joined;
    }
    send(frame(("239.1.2." + std::to_string(groups)).c_str(), 5000, 1));
    std::vector<Received> got = drain(ring);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].sid, groups);

    // Now the kernel refuses every new membership.
    ns.exec("sysctl -qw net.ipv4.igmp_max_memberships=0");
    log.clear();
    EXPECT_EQ(ring.addStream(60, address("239.1.3.1", 5000), 0, nullptr, 0, 0), -1);
    ns.exec("sysctl -qw net.ipv4.igmp_max_memberships=" + std::to_string(per_socket));
    EXPECT_TRUE(log.contains("IGMP join failed", google::GLOG_WARNING));
    EXPECT_EQ(log.count("dst host 239.1.3.1"), 1) << "the refused stream's filter is taken back";
    passedFilter(ring);
    send(frame("239.1.3.1", 5000, 2));
    EXPECT_TRUE(drain(ring).empty());
    EXPECT_EQ(passedFilter(ring), 0u);
    // Refused, not stuck: the same stream joins once the kernel lets it.
    EXPECT_EQ(ring.addStream(60, address("239.1.3.1", 5000), 0, nullptr, 0, 0), 0);
    send(frame("239.1.3.1", 5000, 3));
    got = drain(ring);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].sid, 60);
}

TEST_F(RxRingTest, RefusesSidsOutsideTheTable) {
    RxRing ring;
    initRing(ring);
    for (unsigned sid : {0u, 64u}) {
        EXPECT_EQ(ring.addStream(sid, address("239.1.1.1", 5000), 0, nullptr, 0, 0), -1);
        EXPECT_EQ(ring.removeStream(sid, address("239.1.1.1", 5000), 0), -1);
    }
    EXPECT_EQ(log.count("SID out of HW-limited range", google::GLOG_ERROR), 4);
    EXPECT_TRUE(log.contains("BPF filter \"less 1\""));
    EXPECT_FALSE(log.contains("BPF filter \"udp"));
}

// An address filter that cannot be compiled or attached gives way to a broader one: the ring
// keeps receiving every UDP datagram long enough for TS, and the address table still picks the
// streams' frames. The next change of streams builds the exact filter again.
TEST_F(RxRingTest, FilterThatCannotBeAttachedGivesWayToABroaderOne) {
    RxRing ring;
    initRing(ring);
    ring.addStream(5, address("239.1.1.1", 5000), 0, nullptr, 0, 0);
    std::string too_long = "udp and (";
    // Some 14 instructions per flow: well past the kernel's 4096.
    for (int i = 0; i < 500; ++i)
        too_long += "(dst host 239.2." + std::to_string(i / 250) + "." + std::to_string(i % 250) +
                    " and dst port " + std::to_string(6000 + i) + ") or ";
    too_long += "(dst port 1))";
    struct Case {
        std::string expression;
        const char* reason;
    };
    const Case cases[] = {
        {"udp and (", "not attached: can't parse filter expression: syntax error"},
        {"udp and dst port 70000", "not attached: illegal port number 70000"},
        {too_long, "a socket filter may have"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reason);
        log.clear();
        EXPECT_EQ(ring.attachAddressFilter(c.expression), -1);
        EXPECT_TRUE(log.contains(c.reason, google::GLOG_ERROR)) << log.text();
        EXPECT_TRUE(
            log.contains(veth.b + ": BPF filter \"" + c.expression.substr(0, 20), google::GLOG_ERROR));
        EXPECT_TRUE(log.contains("; receiving with \"udp and greater 229\" instead", google::GLOG_ERROR));

        passedFilter(ring);
        send(frame("239.1.1.1", 5000, 1));
        send(frame("239.1.1.3", 5000, 2));  // a flow of no stream: passes, the table drops it
        Frame tcp = frame("239.1.1.1", 5000, 3);
        tcp[23] = IPPROTO_TCP;
        send(tcp);
        Frame small = frame("239.1.1.1", 5000, 4);
        small.resize(200);
        send(small);
        const std::vector<Received> got = drain(ring);
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].sid, 5);
        EXPECT_EQ(got[0].marker, 1);
        // The stream's frame, the other flow's and the sentinel.
        EXPECT_EQ(passedFilter(ring), 3u);
    }

    ring.addStream(7, address("239.1.1.2", 5002), 0, nullptr, 0, 0);
    passedFilter(ring);
    send(frame("239.1.1.3", 5000, 5));
    send(frame("239.1.1.2", 5002, 6));
    const std::vector<Received> got = drain(ring);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].sid, 7);
    EXPECT_EQ(passedFilter(ring), 1u);
}

// A kick that the kernel refuses (the link is down) is counted and logged with its reason; the
// released frames wait in the ring and are kicked again once per retry interval, not on every
// pass, and leave when the link is back.
TEST_F(RxRingTest, RefusedKicksAreCountedAndRetriedLater) {
    const int32_t saved_gap = FLAGS_non_pcr_interframe_gap;
    FLAGS_non_pcr_interframe_gap = 0;
    TxRing tx;
    ::testing::internal::CaptureStdout();
    ASSERT_EQ(tx.init(278, net::getIfIndex(veth.a)), 0);
    ::testing::internal::GetCapturedStdout();
    unsigned char header[42];
    ASSERT_EQ(net::makeUdpHeader(veth.a, "239.1.1.1", 188, header), 42);
    tx.fillHeaders(header, sizeof(header));
    unsigned char p[188];
    memset(p, 0xFF, sizeof(p));
    p[0] = 0x47;
    for (unsigned k = 0; k < 3; ++k) {
        p[4] = static_cast<unsigned char>(k);
        tx.eqnueueTs(0, p);
    }

    ns.must("ip link set " + veth.a + " down");
    const unsigned long long now = realtime::get_tsc() + 1000000;
    tx.transmitIfReady(now);
    EXPECT_EQ(tx.getSendFailures(), 1u);
    EXPECT_TRUE(log.contains("OUT SID 278 cannot send released frames (1 failures)", google::GLOG_ERROR));
    EXPECT_TRUE(log.contains("Network is down")) << log.text();
    for (int i = 0; i < 1000; ++i)
        tx.transmitIfReady(now + TxRing::KICK_RETRY - 1);
    EXPECT_EQ(tx.getSendFailures(), 1u);
    tx.transmitIfReady(now + TxRing::KICK_RETRY);
    EXPECT_EQ(tx.getSendFailures(), 2u);
    EXPECT_EQ(log.count("cannot send released frames", google::GLOG_ERROR), 1);  // 1st, 101st...

    ns.must("ip link set " + veth.a + " up");
    Frame buf(2048);
    std::vector<uint8_t> markers;
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    unsigned long long later = now + 2 * TxRing::KICK_RETRY;
    while (markers.size() < 3 && std::chrono::steady_clock::now() < give_up) {
        tx.transmitIfReady(later);
        later += TxRing::KICK_RETRY;
        const ssize_t n = recv(capture, buf.data(), buf.size(), 0);
        if (n == 230 && memcmp(buf.data(), header, 42) == 0)
            markers.push_back(buf[42 + 4]);
        else if (n < 0)
            usleep(1000);
    }
    EXPECT_EQ(markers, (std::vector<uint8_t>{0, 1, 2}));
    const uint32_t failures = tx.getSendFailures();
    tx.transmitIfReady(later + TxRing::KICK_RETRY);
    EXPECT_EQ(tx.getSendFailures(), failures);
    FLAGS_non_pcr_interframe_gap = saved_gap;
}

// A transmit ring on the peer sends a PCR-timed stream; the receive ring stamps each frame when
// it arrives. Every frame arrives, in order, and none before its PCR time plus the delay on the
// receive clock: a frame may be late on a busy machine, never early. (How close to the schedule
// frames leave is a quality figure: see the transmit pacing benchmark.)
TEST_F(RxRingTest, TransmitRingPacesFramesByPcr) {
    RxRing rx;
    initRing(rx);
    rx.addStream(3, address("239.1.1.1", 1234), 0, nullptr, 0, 0);

    TxRing tx;
    ::testing::internal::CaptureStdout();
    ASSERT_EQ(tx.init(279, net::getIfIndex(veth.a)), 0);
    ::testing::internal::GetCapturedStdout();
    unsigned char header[42];
    ASSERT_EQ(net::makeUdpHeader(veth.a, "239.1.1.1", 188, header), 42);
    tx.fillHeaders(header, sizeof(header));
    tx.setPcrPid(0x100);

    // 100 ms of a stream with one packet per millisecond and a PCR every tenth; arrival times
    // follow the PCR clock, as if the packets had just come in.
    constexpr unsigned PACKETS = 101;
    // Arrivals are in the time base; the receive stamps are brought into it as the engine does.
    ReceiveClock receive_clock;
    const uint64_t t0 = realtime::get_tsc() * realtime::NS_PER_TICK;
    for (unsigned k = 0; k < PACKETS; ++k) {
        unsigned char p[188];
        memset(p, 0xFF, sizeof(p));
        p[0] = 0x47;
        p[1] = 0x01;
        p[2] = 0x00;
        p[3] = 0x10;
        if (k % 10 == 0)
            tspcr::writePcr(p, (90000ull + k * 90) * 300);  // one millisecond per packet
        p[12] = static_cast<unsigned char>(k);
        tx.eqnueueTs(t0 + k * 1000000ull, p);
    }
    const uint64_t delay_ns = tx.getDelay() * 20;

    std::vector<std::pair<uint64_t, unsigned>> arrivals;  // stamp, packet number
    // Only a bound for a test whose frames got lost: the stream itself lasts 250 ms.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < give_up && arrivals.size() < PACKETS) {
        tx.transmitIfReady(realtime::get_tsc());
        receive_clock.poll();
        frame_map* f = nullptr;
        if (rx.peek(f) == 3) {
            const uint8_t* bytes = reinterpret_cast<const uint8_t*>(f) + f->tp_mac;
            EXPECT_EQ(f->tp_len, 230u);
            EXPECT_EQ(memcmp(bytes, header, 42), 0);
            arrivals.emplace_back(
                receive_clock.toTimeBase(static_cast<uint64_t>(f->tp_sec) * 1000000000u + f->tp_nsec),
                bytes[42 + 12]);
            rx.pop();
        }
    }
    ASSERT_EQ(arrivals.size(), PACKETS);
    // The relation between the receive clock and the time base is read with three clock reads
    // at most a millisecond before each frame: well under this margin.
    const long long margin_ns = 1000000;
    for (unsigned k = 0; k < PACKETS; ++k) {
        EXPECT_EQ(arrivals[k].second, k);
        const long long lateness =
            static_cast<long long>(arrivals[k].first - (t0 + k * 1000000ull + delay_ns));
        EXPECT_GE(lateness, -margin_ns) << "packet " << k << " left before its time";
    }
    EXPECT_FALSE(log.contains("kernel too slow"));
}

// When the engine holds every slot, the kernel drops what arrives and counts it; the drop watch
// takes the counts and says so once per check that saw drops, and stays quiet once the ring is
// handed back. Frames go out in batches the receiving side takes in before the next one, so
// that none is lost before the ring (the backlog of a CPU holds a thousand).
TEST_F(RxRingTest, AFullRingDropsWhatArrivesAndTheDropWatchSaysSo) {
    RxRing ring;
    initRing(ring);
    ASSERT_EQ(ring.addStream(5, address("239.1.1.1", 5000), 0, nullptr, 0, 0), 0);
    RxDropWatch watch;
    watch.add(veth.b, ring.getSocket());
    watch.check();  // whatever came before the stream
    ASSERT_EQ(watch.total(0).frames, 0u);
    log.clear();

    const Frame f = frame("239.1.1.1", 5000, 1);
    const auto sendAndCount = [&](unsigned count) {
        const uint64_t before = watch.total(0).frames;
        for (unsigned sent = 0; sent < count;) {
            const unsigned batch = std::min(256u, count - sent);
            for (unsigned k = 0; k < batch; ++k)
                send(f);
            sent += batch;
            const uint64_t target = before + sent;
            const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
            while (watch.total(0).frames < target && std::chrono::steady_clock::now() < give_up) {
                watch.check();
                if (watch.total(0).frames < target)
                    usleep(1000);
            }
            ASSERT_EQ(watch.total(0).frames, target) << "frames lost before the ring";
        }
    };

    const unsigned slots = ring.getFrameCount();
    sendAndCount(slots);
    EXPECT_EQ(watch.total(0).dropped, 0u);
    EXPECT_FALSE(log.contains("receive ring full"));

    sendAndCount(300);
    EXPECT_EQ(watch.total(0).dropped, 300u);
    const int warnings = log.count("RX " + veth.b + ": receive ring full, ", google::GLOG_WARNING);
    EXPECT_GE(warnings, 1);
    EXPECT_TRUE(log.contains("(300 since start)", google::GLOG_WARNING));

    // The engine catches up: every slot held the stream's frames, in order.
    unsigned taken = 0;
    frame_map* slot = nullptr;
    while (ring.peek(slot) == 5) {
        ring.pop();
        ++taken;
    }
    EXPECT_EQ(taken, slots);
    sendAndCount(10);
    EXPECT_EQ(watch.total(0).dropped, 300u);
    EXPECT_EQ(log.count("receive ring full"), warnings);
}

// A socket that cannot be asked is reported once, not at every check.
TEST(RxDropWatch, AnUnreadableCounterIsReportedOnce) {
    LogCapture log;
    RxDropWatch watch;
    watch.add("gone", -1);
    watch.check();
    watch.check();
    EXPECT_EQ(log.count("RX gone: cannot read the receive ring's drop counter: Bad file descriptor",
                        google::GLOG_WARNING),
              1);
    EXPECT_EQ(watch.total(0).frames, 0u);
}

}  // namespace
