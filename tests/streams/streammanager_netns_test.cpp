// The stream manager on an engine initialised on veths inside a namespace made by the test:
// SIDs given, reused and exhausted, the housekeeping sweep, an edited input recreated, what the
// engine is handed (source lists, the output's port on the wire), look-ups by direction, the
// status of an output's candidates, and creation interrupted by a failed allocation.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "dvb/muxer.h"
#include "dvb/psisi_test_support.h"
#include "failing_new.h"
#include "logcapture.h"
#include "net/linux_pf_packet/ethlinuxif.h"
#include "net/netutils.h"
#include "status_support.h"
#include "streams/inputstream.h"
#include "streams/outputstream.h"
#include "streams/streammanager.h"
#include "testbed.h"

namespace {

using failing_new::fail_after;
using status_test::expectWellFormed;
using status_test::feed;
using status_test::service;
using status_test::value;

// Builds a stream node carrying only the attributes these tests set; `id` becomes its database_id,
// which the manager maps to a SID (dbIdToSid, sidToDbId).
Node streamConfig(int id, int direction, const std::string& ifname, const std::string& group,
                  int port = 5000) {
    Node config(NODE_STREAM);
    config.database_id = id;
    config.setAttribute(STREAM_TYPE, 0);
    config.setAttribute(STREAM_DIRECTION, direction);
    config.setAttribute(IFNAME, ifname);
    config.setAttribute(MCAST_IP_ADDR, group);
    config.setAttribute(MCAST_PORT, port);
    return config;
}

std::string group(int i) {
    return "239.1." + std::to_string(i / 200) + "." + std::to_string(1 + i % 200);
}

struct ManagerOnTestBed : ::testing::Test {
    // Members are initialised in declaration order, so `ns` exists before `enter` is built from
    // it, and both come before the veths and the engine are made in the body.
    ManagerOnTestBed() : enter(ns) {
        // With IPv6 off, the veths get no IPv6 addresses and send none of their own IPv6 frames
        // for the raw captures below to sift through.
        ns.must("sysctl -qw net.ipv6.conf.all.disable_ipv6=1 net.ipv6.conf.default.disable_ipv6=1");
        in = testbed::connect(ns, ns);
        out = testbed::connect(ns, ns);
        // Each veth pair gets its own /24, the input pair on 198.18.0 and the output pair on
        // 198.18.1.
        ns.addAddress(in.a, "198.18.0.1/24");
        ns.addAddress(in.b, "198.18.0.2/24");
        ns.addAddress(out.a, "198.18.1.1/24");
        ns.addAddress(out.b, "198.18.1.2/24");
        // Ring set-up lines stay out of the test's output.
        ::testing::internal::CaptureStdout();
        // The engine receives on in.b and sends on out.a; out.b is the far end of the output pair,
        // where the captures below bind to see what out.a sends.
        const int result = engine->init({in.b}, {out.a});
        ::testing::internal::GetCapturedStdout();
        EXPECT_EQ(result, 0);
    }

    // Inputs default to port 5000 on group(i); outputs default to port 1234 on 239.2.0.i.
    Node input(int id, int i, int port = 5000) {
        return streamConfig(id, STREAM_INPUT, in.b, group(i), port);
    }
    Node output(int id, int i, int port = 1234) {
        return streamConfig(id, STREAM_OUTPUT, out.a, "239.2.0." + std::to_string(i), port);
    }
    // What the housekeeper does with the configuration it read.
    void maintain(const std::vector<Node>& configs) {
        manager.beginHouseKeeperVisit();
        for (const Node& c : configs) {
            // getStream finds nothing for a configuration whose attributes changed, so such a
            // stream stays unvisited and is swept, and the loop below creates it anew.
            if (Stream* s = manager.getStream(c)) {
                s->visited = true;
            }
        }
        manager.endHouseKeeperVisit();
        for (const Node& c : configs) {
            if (manager.getStream(c) == nullptr) {
                manager.createStream(c);
            }
        }
    }

    testbed::Namespace ns{"streams"};
    testbed::EnterNamespace enter;
    testbed::Veth in;
    testbed::Veth out;
    std::unique_ptr<EthLinuxIf> engine = std::make_unique<EthLinuxIf>();
    Muxer muxer;
    StreamManager manager{*engine, muxer};
};

TEST_F(ManagerOnTestBed, SidsAreGivenReusedAndExhausted) {
    LogCapture log;
    // Inputs are given SIDs from 1 upwards in creation order; each is registered with the Muxer
    // and gets the engine's analyse handler.
    for (int i = 1; i <= 4; ++i) {
        manager.createStream(input(100 + i, i));
        EXPECT_EQ(manager.dbIdToSid(100 + i), static_cast<unsigned>(i));
        EXPECT_EQ(manager.sidToDbId(i), 100 + i);
        EXPECT_EQ(muxer.input_muxes.at(i), manager.getInputStream(i)->input_mux.get());
        EXPECT_EQ(engine->getHandler(i), &engine->analyse_delegate);
    }
    EXPECT_TRUE(log.contains("IN SID 4 created and initialized "));
    // createStream itself marks the new stream visited.
    EXPECT_TRUE(manager.getStream(input(102, 2))->visited);

    // Configuration 103 is gone: its stream is swept and SID 3 is the next one given.
    maintain({input(101, 1), input(102, 2), input(104, 4)});
    EXPECT_TRUE(log.contains("delete IN SID 3"));
    EXPECT_EQ(manager.streams.count(3), 0u);
    EXPECT_EQ(muxer.input_muxes.count(3), 0u);
    EXPECT_EQ(manager.dbIdToSid(103), StreamManager::NO_SID);
    // A swept SID goes back to the engine's discard handler.
    EXPECT_EQ(engine->getHandler(3), &engine->discard_delegate);
    // The lowest free SID is reused: 1, 2 and 4 are taken, so 105 gets 3.
    manager.createStream(input(105, 5));
    EXPECT_EQ(manager.dbIdToSid(105), 3u);

    // Inputs 1, 2, 4 and 5 plus the 59 from 6 to 64 make 63, which fills every input SID;
    // allocateSid then answers 0.
    for (int i = 6; i <= 64; ++i) {
        manager.createStream(input(100 + i, i));
    }
    EXPECT_EQ(manager.streams.size(), 63u);
    EXPECT_EQ(manager.allocateSid(STREAM_INPUT), 0u);
    try {
        manager.createStream(input(200, 200));
        FAIL() << "created a 64th input";
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "maximum number of streams exceeded");
    }
    // The failed creation registered nothing with the Muxer.
    EXPECT_EQ(muxer.input_muxes.size(), 63u);

    // Output SIDs start at 256, so output i gets 255 + i; the 25th output is refused as the 64th
    // input was.
    for (int i = 1; i <= 24; ++i) {
        manager.createStream(output(300 + i, i));
        EXPECT_EQ(manager.dbIdToSid(300 + i), 255u + i);
        EXPECT_TRUE(engine->hasOutputHeader(255 + i));
    }
    EXPECT_EQ(muxer.output_muxes.size(), 24u);
    EXPECT_THROW(manager.createStream(output(325, 25)), std::invalid_argument);

    // A sweep with no configuration left removes every input and no output.
    maintain({});
    EXPECT_EQ(manager.streams.size(), 24u);
    EXPECT_TRUE(muxer.input_muxes.empty());
    EXPECT_EQ(muxer.output_muxes.size(), 24u);
    // Only the outputs' configuration ids remain, and SID 1 is free again.
    EXPECT_EQ(manager.config_ids.size(), 24u);
    EXPECT_EQ(manager.allocateSid(STREAM_INPUT), 1u);
}

TEST_F(ManagerOnTestBed, EditedInputIsDeletedAndCreatedAgain) {
    const Node first = input(10, 1);
    const Node second = input(11, 2);
    maintain({first, second});
    // A weak_ptr lets the test see the old stream freed without keeping it alive.
    const std::weak_ptr<Stream> old = manager.streams.at(1);
    ASSERT_EQ(manager.getStream(first), old.lock().get());

    // A changed port is enough for getStream to no longer match the stored configuration.
    Node edited = first;
    edited.setAttribute(MCAST_PORT, 5002);
    EXPECT_EQ(manager.getStream(edited), nullptr);
    LogCapture log;
    maintain({second, edited});
    EXPECT_TRUE(log.contains("delete IN SID 1"));
    EXPECT_TRUE(old.expired());
    const unsigned sid = manager.dbIdToSid(10);
    ASSERT_NE(sid, StreamManager::NO_SID);
    InputStream* now = manager.getInputStream(sid);
    ASSERT_NE(now, nullptr);
    EXPECT_EQ(now->config, edited);
    EXPECT_EQ(muxer.input_muxes.at(sid), now->input_mux.get());
    // The creation log names the interface, then the group and the new port.
    EXPECT_TRUE(log.contains(in.b + ": created input stream " + group(1) + ":5002"));
    EXPECT_EQ(manager.streams.size(), 2u);
}

TEST_F(ManagerOnTestBed, IgmpSourcesAreHandedOnAsAList) {
    Node config = input(10, 7);
    config.setAttribute(IGMP_MODE, 1);
    config.setAttribute(IGMP_SOURCES, std::string("198.18.0.7,198.18.0.8"));
    manager.createStream(config);
    std::string filters;
    // /proc/net/mcfilter has one line per interface, group and source, with addresses in hex; the
    // test expects two lines for in.b and this group, one per listed source.
    ASSERT_EQ(ns.exec("cat /proc/net/mcfilter", &filters), 0);
    // group 239.1.0.8, sources 198.18.0.7 and .8, included
    int lines = 0;
    std::istringstream text(filters);
    for (std::string line; std::getline(text, line);) {
        if (line.find(in.b) != std::string::npos && line.find("0xef010008") != std::string::npos) {
            ++lines;
            EXPECT_TRUE(line.find("0xc6120007") != std::string::npos ||
                        line.find("0xc6120008") != std::string::npos)
                << line;
        }
    }
    EXPECT_EQ(lines, 2) << filters;
}

// Output frames go to the configured UDP port from port 1234; a configuration that says 1234
// gets the header it always had.
TEST_F(ManagerOnTestBed, OutputGoesToTheConfiguredPort) {
    manager.createStream(output(20, 1, 5004));
    manager.createStream(output(21, 2, 1234));

    // A nonblocking raw socket bound to out.b sees every frame the engine sends on out.a.
    const int capture = socket(AF_PACKET, SOCK_RAW | SOCK_NONBLOCK, htons(ETH_P_ALL));
    ASSERT_GE(capture, 0);
    sockaddr_ll at{};
    at.sll_family = AF_PACKET;
    at.sll_protocol = htons(ETH_P_ALL);
    at.sll_ifindex = net::getIfIndex(out.b);
    ASSERT_EQ(bind(capture, reinterpret_cast<sockaddr*>(&at), sizeof(at)), 0);
    // Only byte 0 is set to the sync byte, so every other byte of the packet carries `mark`.
    auto sendOne = [&](unsigned sid, unsigned char mark) {
        TsPacket* p = engine->dvbAlloc();
        ASSERT_NE(p, nullptr);
        memset(p->data, mark, 188);
        p->data[0] = 0x47;
        ASSERT_EQ(engine->dvbInject(sid, p), 0);
    };
    // A 230-byte frame is 14 Ethernet + 20 IP + 8 UDP header bytes plus one 188-byte packet; byte
    // 43 is the packet's second byte, the mark. Frames of other sizes or marks are skipped. It
    // sleeps only when nothing was read and returns an empty vector after 5 s, which the size
    // checks then fail on.
    auto receive = [&](unsigned char mark) {
        std::vector<unsigned char> frame(2048);
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (std::chrono::steady_clock::now() < end) {
            const ssize_t n = recv(capture, frame.data(), frame.size(), 0);
            if (n == 230 && frame[43] == mark) {
                frame.resize(230);
                return frame;
            }
            if (n < 0) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        }
        return std::vector<unsigned char>();
    };

    sendOne(256, 0xA1);
    std::vector<unsigned char> frame = receive(0xA1);
    ASSERT_EQ(frame.size(), 230u);
    // The UDP header starts at byte 34: source port at 34–35, destination port at 36–37; the IPv4
    // destination address sits at bytes 30–33.
    EXPECT_EQ((frame[34] << 8) | frame[35], 1234);
    EXPECT_EQ((frame[36] << 8) | frame[37], 5004);
    EXPECT_EQ(std::vector<unsigned char>(frame.begin() + 30, frame.begin() + 34),
              (std::vector<unsigned char>{239, 2, 0, 1}));

    // For port 1234 the whole 42-byte header must equal what makeUdpHeader builds for that
    // interface and group.
    unsigned char before[42];
    ASSERT_EQ(net::makeUdpHeader(out.a, "239.2.0.2", 188, before), 42);
    sendOne(257, 0xA2);
    frame = receive(0xA2);
    ASSERT_EQ(frame.size(), 230u);
    EXPECT_EQ(std::vector<unsigned char>(frame.begin(), frame.begin() + 42),
              std::vector<unsigned char>(before, before + 42));
    close(capture);
}

// An output configured to pack sends its tables in RTP datagrams from its own ring; the status
// tree shows how each output sends, the defaults too.
TEST_F(ManagerOnTestBed, OutputPackingReachesTheRingAndTheStatus) {
    Node packed = output(20, 1, 5004);
    packed.setAttribute(TS_PER_DATAGRAM, 7);
    packed.setAttribute(ENCAPSULATION, std::string("rtp"));
    manager.createStream(packed);
    manager.createStream(output(21, 2));
    // The packed output was created first and holds SID 256; its settings show up on ring 0, while
    // ring 1, the second output's, does not pack.
    TxRing& ring = engine->getTxRing(0);
    EXPECT_EQ(ring.getTsPerDatagram(), 7u);
    EXPECT_EQ(ring.getEncapsulation(), ENCAP_RTP);
    EXPECT_FALSE(engine->getTxRing(1).packs());

    struct Expected {
        unsigned sid;
        const char* encapsulation;
        int per_datagram;
    };
    // The status tree shows the defaults, udp with one packet per datagram, for the output
    // configured without packing.
    for (const Expected& e : {Expected{256, "rtp", 7}, Expected{257, "udp", 1}}) {
        SCOPED_TRACE(e.sid);
        OutputStream& o = *manager.getOutputStream(e.sid);
        o.beginStatusVisit();
        expectWellFormed(o.status_tree);
        const std::shared_ptr<Node> stream = o.status_tree.findFirst(NODE_STREAM);
        ASSERT_TRUE(stream);
        EXPECT_EQ(value(stream, ENCAPSULATION), AttributeValue(e.encapsulation));
        EXPECT_EQ(value(stream, TS_PER_DATAGRAM), AttributeValue(e.per_datagram));
    }

    const int capture = socket(AF_PACKET, SOCK_RAW | SOCK_NONBLOCK, htons(ETH_P_ALL));
    ASSERT_GE(capture, 0);
    sockaddr_ll at{};
    at.sll_family = AF_PACKET;
    at.sll_protocol = htons(ETH_P_ALL);
    at.sll_ifindex = net::getIfIndex(out.b);
    ASSERT_EQ(bind(capture, reinterpret_cast<sockaddr*>(&at), sizeof(at)), 0);
    TsPacket* p = engine->dvbAlloc();
    ASSERT_NE(p, nullptr);
    memset(p->data, 0xB7, 188);
    p->data[0] = 0x47;
    ASSERT_EQ(engine->dvbInject(256, p), 0);
    // The packet went back to the pool and waits in the ring for the engine's transmit pass.
    EXPECT_EQ(ring.getFill(), 0u);
    std::vector<unsigned char> frame(2048);
    ssize_t n = -1;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    // Each round runs one transmit pass and reads once, with no sleep in between, until a frame
    // whose first payload byte after the 12-byte RTP header is the mark arrives.
    while (std::chrono::steady_clock::now() < end) {
        engine->processTx();
        n = recv(capture, frame.data(), frame.size(), 0);
        if (n > 54 && frame[55] == 0xB7) {
            break;
        }
    }
    close(capture);
    // The datagram holds only the one injected packet, not seven: 42 header bytes, 12 RTP bytes
    // and 188.
    ASSERT_EQ(n, 42 + 12 + 188);
    EXPECT_EQ((frame[36] << 8) | frame[37], 5004);
    // The UDP length counts its own 8 bytes, the RTP header and the packet: 208.
    EXPECT_EQ((frame[38] << 8) | frame[39], 8 + 12 + 188);
    // 0x80 is RTP version 2 with no padding, extension or CSRC; 33 is the payload type for MPEG
    // transport streams.
    EXPECT_EQ(frame[42], 0x80);
    EXPECT_EQ(frame[43], 33);
    // The RTP SSRC sits 8 bytes into the RTP header, at frame bytes 50–53, and must match the
    // ring's builder.
    const uint32_t ssrc =
        static_cast<uint32_t>(frame[50]) << 24 | frame[51] << 16 | frame[52] << 8 | frame[53];
    EXPECT_EQ(ssrc, ring.getBuilder().ssrc());
    EXPECT_EQ(frame[54], 0x47);
}

// A remux row may name an output as its source, an input as its destination, or a stream that
// does not exist: the look-ups by direction give nothing for those.
TEST_F(ManagerOnTestBed, LookUpsByDirection) {
    psisi_test::initCrc();
    manager.createStream(input(20, 1));
    manager.createStream(output(30, 1));
    // SID 1 is an input and SID 256 an output; asking either look-up for the other direction gives
    // null, as does the NO_SID that dbIdToSid returns for the unknown configuration 99.
    ASSERT_NE(manager.getInputStream(1), nullptr);
    ASSERT_NE(manager.getOutputStream(256), nullptr);
    EXPECT_EQ(manager.getOutputStream(1), nullptr);
    EXPECT_EQ(manager.getInputStream(256), nullptr);
    EXPECT_EQ(manager.getInputStream(manager.dbIdToSid(99)), nullptr);
    EXPECT_EQ(manager.getOutputStream(manager.dbIdToSid(99)), nullptr);

    // Feeding the fixture's packets lets the input learn its services' names, which findService
    // looks up.
    feed(*manager.getInputStream(1)->input_mux, ts_fixture::twoPrograms().packets);
    StreamProgram sp;
    LogCapture log;
    // findService takes a configuration id, not a SID; an output's id fails and is logged.
    EXPECT_FALSE(manager.findService(30, "Alpha One", &sp));
    EXPECT_TRUE(log.contains("30 is not an input stream"));
    EXPECT_TRUE(manager.findService(20, "Beta Two", &sp));
    // Beta Two is program 2 of the input with SID 1.
    EXPECT_EQ(sp, (StreamProgram{1, 2}));
    EXPECT_FALSE(manager.findService(20, "Gamma", &sp));
}

TEST_F(ManagerOnTestBed, OutputStatusShowsEveryCandidate) {
    psisi_test::initCrc();
    ASSERT_FALSE(ts_fixture::twoPrograms().packets.empty());
    ASSERT_FALSE(ts_fixture::otherInput().packets.empty());
    manager.createStream(input(20, 1));
    manager.createStream(input(21, 2));
    manager.createStream(output(30, 1));
    InputStream& a = *manager.getInputStream(manager.dbIdToSid(20));
    InputStream& b = *manager.getInputStream(manager.dbIdToSid(21));
    OutputStream& o = *manager.getOutputStream(manager.dbIdToSid(30));
    feed(*a.input_mux, ts_fixture::twoPrograms().packets);
    feed(*b.input_mux, ts_fixture::otherInput().packets);

    // As the remux table applies them: two candidates numbered 1 in their inputs.
    StreamProgram alpha;
    StreamProgram gamma;
    ASSERT_TRUE(manager.findService(20, "Alpha One", &alpha));
    ASSERT_TRUE(manager.findService(21, "Gamma", &gamma));
    OutputMux& mux = *o.output_mux;
    // addProgram numbers the output's services in the order they are added, so Alpha One gets 1
    // and Gamma 2.
    ASSERT_EQ(mux.addProgram(alpha), 1);
    ASSERT_EQ(mux.addProgram(gamma), 2);
    RemuxProperties good;
    good.priority = 1;
    RemuxProperties failed;
    failed.priority = 2;
    failed.error = 1;
    mux.updateProgramAttributes(alpha, good);
    mux.updateProgramAttributes(gamma, failed);
    // Each input's demultiplexer is told which output takes its program before the status visit
    // reads them.
    a.input_mux->setOutputMuxForProgram(alpha.program_number, &mux);
    b.input_mux->setOutputMuxForProgram(gamma.program_number, &mux);
    mux.activateProgram(alpha, false);

    o.beginStatusVisit();
    expectWellFormed(o.status_tree);
    EXPECT_EQ(o.status_tree.findFirst(NODE_STREAM)->config_id, 30);
    const auto one = service(o, 1);
    const auto two = service(o, 2);
    ASSERT_TRUE(one);
    ASSERT_TRUE(two);
    struct Expected {
        std::shared_ptr<Node> node;
        int active, src_config_id, src_service_id, src_error;
        const char* name;
    };
    for (const Expected& e : {Expected{one, 1, 20, 1, 0, "Alpha One"}, Expected{two, 0, 21, 1, 1, "Gamma"}}) {
        SCOPED_TRACE(e.name);
        EXPECT_EQ(value(e.node, ACTIVE), AttributeValue(e.active));
        EXPECT_EQ(value(e.node, SRC_CONFIG_ID), AttributeValue(e.src_config_id));
        EXPECT_EQ(value(e.node, SRC_SERVICE_ID), AttributeValue(e.src_service_id));
        EXPECT_EQ(value(e.node, SRC_ERROR), AttributeValue(e.src_error));
        EXPECT_EQ(value(e.node, SERVICE_NAME), AttributeValue(e.name));
        EXPECT_TRUE(value(e.node, SERVICE_TYPE).is<int>());
    }

    // After a switch the values swap in the next visit.
    for (const auto& node : o.status_tree.nodes) {
        for (auto& attribute : node->attributes) {
            attribute.second.stored = true;
        }
    }
    mux.activateProgram(gamma, false);
    o.beginStatusVisit();
    EXPECT_EQ(value(one, ACTIVE), AttributeValue(0));
    EXPECT_EQ(value(two, ACTIVE), AttributeValue(1));
    EXPECT_FALSE(one->attributes.at(ACTIVE).stored);
    EXPECT_TRUE(one->attributes.at(SRC_CONFIG_ID).stored);

    // A candidate removed from the output loses its node.
    ASSERT_EQ(mux.deleteProgram(alpha), 1);
    a.input_mux->removeOutputMuxForProgram(alpha.program_number, &mux);
    o.beginStatusVisit();
    expectWellFormed(o.status_tree);
    EXPECT_FALSE(service(o, 1));
    // Only the stream node and service 2 remain.
    EXPECT_EQ(o.status_tree.nodes.size(), 2u);
    // The test's `one` is the last owner once the tree has dropped the node.
    EXPECT_EQ(one.use_count(), 1);
}

// Creation interrupted by a failed allocation at any point leaves nothing behind: the Muxer
// keeps no pointer into the freed stream, the engine no input, the SID is free.
TEST_F(ManagerOnTestBed, FailedAllocationDuringCreationIsUndone) {
    for (int direction : {STREAM_INPUT, STREAM_OUTPUT}) {
        SCOPED_TRACE(direction);
        const Node config = direction == STREAM_INPUT ? input(40, 1) : output(40, 1);
        const unsigned sid = direction == STREAM_INPUT ? 1 : 256;
        int failures = 0;
        // Allocation number n fails in attempt n, and n grows until createStream gets through;
        // after each failure everything must be as before.
        for (long n = 0;; ++n) {
            fail_after = n;
            try {
                manager.createStream(config);
                // fail_after is set back to -1 before any assertion runs, so gtest's own checks
                // are unaffected.
                fail_after = -1;
                break;
            } catch (const std::bad_alloc&) {
                fail_after = -1;
                ++failures;
            }
            ASSERT_TRUE(manager.streams.empty()) << n;
            ASSERT_TRUE(manager.config_ids.empty()) << n;
            ASSERT_TRUE(muxer.input_muxes.empty()) << n;
            ASSERT_TRUE(muxer.output_muxes.empty()) << n;
            // After a failed creation, SID 1 has the engine's discard handler again, in both
            // rounds.
            ASSERT_EQ(engine->getHandler(1), &engine->discard_delegate) << n;
            // The attempts are bounded, so the loop cannot run on forever.
            ASSERT_LT(n, 100000);
        }
        // More than three allocation points inside creation were hit and undone.
        EXPECT_GT(failures, 3);
        // The SID is the one a creation with no failures gets: 1 for the input, 256 for the
        // output.
        EXPECT_EQ(manager.dbIdToSid(40), sid);
        EXPECT_EQ(manager.streams.size(), 1u);
        // The input goes with the next sweep; the output stays, as outputs do.
        maintain({});
    }
    // The swept output survives the final sweep, so its mux stays registered with the Muxer.
    EXPECT_EQ(muxer.output_muxes.size(), 1u);
}

}  // namespace
