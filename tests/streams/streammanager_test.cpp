// The stream manager on an engine that was never initialised: configurations that cannot make a
// stream, streams the engine refuses, and the look-ups while nothing runs. Creation on a
// working engine is tested on the test bed (streammanager_netns_test).
#include "streams/streammanager.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>

#include "dvb/muxer.h"
#include "logcapture.h"
#include "net/linux_pf_packet/ethlinuxif.h"
#include "orm/attributenames.h"
#include "streams/inputstream.h"
#include "streams/outputstream.h"

namespace {

Node streamConfig(int id, int direction, const std::string& ifname = "eth7") {
    Node config(NODE_STREAM);
    config.database_id = id;
    config.setAttribute(STREAM_TYPE, 0);
    config.setAttribute(STREAM_DIRECTION, direction);
    config.setAttribute(IFNAME, ifname);
    config.setAttribute(MCAST_IP_ADDR, std::string("239.1.1.1"));
    config.setAttribute(MCAST_PORT, 5000);
    return config;
}

struct ManagerTest : ::testing::Test {
    // Nothing of a failed creation may be left: no stream, no configuration id, no registration.
    void expectNothingCreated() {
        EXPECT_TRUE(manager.streams.empty());
        EXPECT_TRUE(manager.config_ids.empty());
        EXPECT_TRUE(muxer.input_muxes.empty());
        EXPECT_TRUE(muxer.output_muxes.empty());
        EXPECT_EQ(manager.allocateSid(STREAM_INPUT), 1u);
        EXPECT_EQ(manager.allocateSid(STREAM_OUTPUT), 256u);
    }
    std::string refusal(const Node& config) {
        try {
            manager.createStream(config);
        } catch (const std::invalid_argument& e) {
            return e.what();
        }
        return "<created>";
    }

    std::unique_ptr<EthLinuxIf> engine = std::make_unique<EthLinuxIf>();
    Muxer muxer;
    StreamManager manager{*engine, muxer};
    LogCapture log;
};

TEST_F(ManagerTest, InvalidConfigurationsCreateNothing) {
    struct Case {
        const char* what;
        std::function<void(Node&)> edit;
        const char* text;
    };
    const Case cases[] = {
        {"stream_type 1", [](Node& n) { n.attributes[STREAM_TYPE] = 1; }, "unsupported STREAM_TYPE"},
        {"no stream_type", [](Node& n) { n.attributes.erase(STREAM_TYPE); }, "unsupported STREAM_TYPE"},
        {"no mcast_port", [](Node& n) { n.attributes.erase(MCAST_PORT); }, "missing required attribute"},
        {"no ifname", [](Node& n) { n.attributes.erase(IFNAME); }, "missing required attribute"},
        {"no direction", [](Node& n) { n.attributes.erase(STREAM_DIRECTION); }, "missing required attribute"},
        {"direction 2", [](Node& n) { n.attributes[STREAM_DIRECTION] = 2; },
         "invalid STREAM_DIRECTION value"},
        {"direction -1", [](Node& n) { n.attributes[STREAM_DIRECTION] = -1; },
         "invalid STREAM_DIRECTION value"},
        // Values of the wrong kind, as a catalogue row of the wrong type makes them.
        {"stream_type text", [](Node& n) { n.attributes[STREAM_TYPE] = "0"; },
         "attribute stream_type must be an integer"},
        {"direction text", [](Node& n) { n.attributes[STREAM_DIRECTION] = "0"; },
         "attribute stream_direction must be an integer"},
        {"mcast_port text", [](Node& n) { n.attributes[MCAST_PORT] = "5000"; },
         "attribute mcast_port must be an integer"},
        {"ifname int", [](Node& n) { n.attributes[IFNAME] = 3; }, "attribute ifname must be a text"},
        {"address int", [](Node& n) { n.attributes[MCAST_IP_ADDR] = 0; },
         "attribute mcast_ip_addr must be a text"},
        {"igmp_mode text", [](Node& n) { n.attributes[IGMP_MODE] = "1"; },
         "attribute igmp_mode must be an integer"},
        {"igmp_sources int", [](Node& n) { n.attributes[IGMP_SOURCES] = 1; },
         "attribute igmp_sources must be a text"},
        {"vlan_id text", [](Node& n) { n.attributes[VLAN_ID] = "5"; },
         "attribute vlan_id must be an integer"},
        {"empty value", [](Node& n) { n.attributes[MCAST_PORT] = AttributeValue(); },
         "attribute mcast_port must be an integer"},
        // A port beyond 16 bits would quietly become another port.
        {"port 70000", [](Node& n) { n.attributes[MCAST_PORT] = 70000; }, "invalid MCAST_PORT value"},
        {"port -1", [](Node& n) { n.attributes[MCAST_PORT] = -1; }, "invalid MCAST_PORT value"},
        // A tag has 12 bits and 4095 is reserved; 0 is an untagged stream.
        {"vlan 4095", [](Node& n) { n.attributes[VLAN_ID] = 4095; }, "invalid VLAN_ID value"},
        {"vlan 65636", [](Node& n) { n.attributes[VLAN_ID] = 65636; }, "invalid VLAN_ID value"},
        {"vlan -1", [](Node& n) { n.attributes[VLAN_ID] = -1; }, "invalid VLAN_ID value"},
    };
    for (int direction : {STREAM_INPUT, STREAM_OUTPUT}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.what) + (direction == STREAM_INPUT ? " input" : " output"));
            Node config = streamConfig(10, direction, "lo");
            c.edit(config);
            EXPECT_EQ(refusal(config), c.text);
            expectNothingCreated();
        }
    }
}

// How an output's packets leave is part of its record: a count outside 1-7 or an encapsulation
// other than "udp" or "rtp" makes the record invalid. An input's sender decides its packaging:
// the same values on an input are not read (the input is refused here only by the engine,
// which was never initialised).
TEST_F(ManagerTest, OutputPackingOutOfRangeIsAnInvalidRecord) {
    struct Case {
        const char* what;
        std::function<void(Node&)> edit;
        const char* text;
    };
    const Case cases[] = {
        {"0 per datagram", [](Node& n) { n.setAttribute(TS_PER_DATAGRAM, 0); },
         "invalid TS_PER_DATAGRAM value"},
        {"8 per datagram", [](Node& n) { n.setAttribute(TS_PER_DATAGRAM, 8); },
         "invalid TS_PER_DATAGRAM value"},
        {"-1 per datagram", [](Node& n) { n.setAttribute(TS_PER_DATAGRAM, -1); },
         "invalid TS_PER_DATAGRAM value"},
        {"count as text", [](Node& n) { n.setAttribute(TS_PER_DATAGRAM, std::string("7")); },
         "attribute ts_per_datagram must be an integer"},
        {"RTP", [](Node& n) { n.setAttribute(ENCAPSULATION, std::string("RTP")); },
         "invalid ENCAPSULATION value"},
        {"tcp", [](Node& n) { n.setAttribute(ENCAPSULATION, std::string("tcp")); },
         "invalid ENCAPSULATION value"},
        {"empty text", [](Node& n) { n.setAttribute(ENCAPSULATION, std::string()); },
         "invalid ENCAPSULATION value"},
        {"encapsulation as integer", [](Node& n) { n.setAttribute(ENCAPSULATION, 1); },
         "attribute encapsulation must be a text"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Node output = streamConfig(10, STREAM_OUTPUT, "lo");
        c.edit(output);
        EXPECT_EQ(refusal(output), c.text);
        expectNothingCreated();
        Node input = streamConfig(11, STREAM_INPUT, "lo");
        c.edit(input);
        EXPECT_EQ(refusal(input), "IN SID 1 refused by the network engine");
        expectNothingCreated();
    }
    // Nothing was handed to the engine's rings.
    EXPECT_FALSE(engine->getTxRing(0).packs());
}

// A stream that the engine refuses is not created: the registrations are undone, the SID is
// free again, and the record is reported invalid so that it is tried again next time.
TEST_F(ManagerTest, StreamsTheEngineRefusesLeaveNothingBehind) {
    EXPECT_EQ(refusal(streamConfig(10, STREAM_INPUT)), "IN SID 1 refused by the network engine");
    EXPECT_TRUE(log.contains("interface \"eth7\" not exists", google::GLOG_WARNING));
    expectNothingCreated();

    EXPECT_EQ(refusal(streamConfig(11, STREAM_OUTPUT, "nosuchif0")),
              "OUT SID 256 refused by the network engine");
    expectNothingCreated();
    Node bad_group = streamConfig(12, STREAM_OUTPUT, "lo");
    bad_group.attributes[MCAST_IP_ADDR] = "239.1.1";
    EXPECT_EQ(refusal(bad_group), "OUT SID 256 refused by the network engine");
    expectNothingCreated();
    EXPECT_FALSE(log.contains("created and initialized"));
    EXPECT_EQ(manager.getStream(streamConfig(10, STREAM_INPUT)), nullptr);
}

TEST_F(ManagerTest, LookUpsWithoutStreams) {
    EXPECT_EQ(manager.dbIdToSid(5), 0xFFFFFFFFu);
    EXPECT_EQ(manager.dbIdToSid(5), StreamManager::NO_SID);
    try {
        manager.sidToDbId(1);
        FAIL() << "no exception";
    } catch (const std::out_of_range& e) {
        EXPECT_STREQ(e.what(), "StreamManager::sidToDbId");
    }
    EXPECT_EQ(manager.allocateSid(static_cast<StreamDirection>(2)), 0u);
    for (unsigned sid : {0u, 1u, 256u, 0xFFFFFFFFu}) {
        EXPECT_EQ(manager.getInputStream(sid), nullptr);
        EXPECT_EQ(manager.getOutputStream(sid), nullptr);
    }
    StreamProgram sp;
    EXPECT_FALSE(manager.findService(99, "Alpha One", &sp));
    EXPECT_TRUE(log.contains("99 not mapped to SID"));
    EXPECT_EQ(sp.program_number, -1);
    // Nothing to sweep.
    manager.beginHouseKeeperVisit();
    manager.endHouseKeeperVisit();
    EXPECT_TRUE(manager.streams.empty());
}

TEST(Streams, TextFormsAndDestruction) {
    EthLinuxIf engine;
    Node config(NODE_STREAM);
    config.database_id = 4;
    Muxer muxer;
    StreamManager manager(engine, muxer);
    LogCapture log;
    {
        InputStream in(7, config, engine);
        OutputStream out(263, config, manager);
        EXPECT_EQ(in.toString(), "IN SID 7");
        EXPECT_EQ(out.toString(), "OUT SID 263");
        EXPECT_EQ(in.Stream::toString(), "SID 7");
        EXPECT_EQ(in.direction, STREAM_INPUT);
        EXPECT_EQ(out.direction, STREAM_OUTPUT);
        EXPECT_EQ(in.config, config);
        std::ostringstream os;
        os << in << "," << &in;
        EXPECT_EQ(os.str(), "IN SID 7,IN SID 7");
    }
    // Each stream takes its multiplexer with it before it goes.
    EXPECT_EQ(log.count("~Stream()"), 2);
    const std::string lines = log.text();
    ASSERT_NE(lines.find("IM 7 destroyed"), std::string::npos);
    EXPECT_LT(lines.find("IM 7 destroyed"), lines.rfind("~Stream()"));
}

}  // namespace

// Legs are paired in the engine as the inputs' configurations name them, and unpaired when the
// naming goes; a name that pairs nothing is logged and left alone.
TEST(ManagerLegsTest, InputsArePairedAsTheirConfigurationNamesThem) {
    auto engine = std::make_unique<EthLinuxIf>();
    Muxer muxer;
    StreamManager manager{*engine, muxer};
    LogCapture log;
    const auto put = [&](unsigned sid, const std::string& label, const std::string& leg_of, int window = 0) {
        Node config = streamConfig(static_cast<int>(sid), STREAM_INPUT);
        config.setAttribute(STREAM_LABEL, label);
        if (!leg_of.empty())
            config.setAttribute(LEG_OF, leg_of);
        if (window != 0)
            config.setAttribute(SEAMLESS_WINDOW_MS, window);
        manager.streams[sid] = std::make_shared<InputStream>(sid, config, *engine);
    };
    put(1, "path-1", "");
    put(2, "path-2", "path-1");
    put(3, "odd", "nowhere");
    put(4, "self", "self");
    put(5, "chained", "path-2");
    manager.pairLegs();
    EXPECT_TRUE(engine->getSeamlessStats(1).main);
    EXPECT_EQ(engine->getSeamlessStats(1).partner_sid, 2u);
    EXPECT_EQ(engine->getSeamlessStats(2).window_ms, 50u);
    for (unsigned sid : {3u, 4u, 5u})
        EXPECT_FALSE(engine->getSeamlessStats(sid).paired) << sid;
    EXPECT_TRUE(log.contains("leg_of \"nowhere\" names no input"));
    EXPECT_TRUE(log.contains("leg_of \"self\" names the input itself"));
    EXPECT_TRUE(log.contains("leg_of \"path-2\" names an input that is itself a second leg"));

    // The window comes from the second leg, else from the first.
    put(1, "path-1", "", 30);
    manager.pairLegs();
    EXPECT_EQ(engine->getSeamlessStats(2).window_ms, 30u);
    put(2, "path-2", "path-1", 80);
    manager.pairLegs();
    EXPECT_EQ(engine->getSeamlessStats(1).window_ms, 80u);

    put(2, "path-2", "");
    put(5, "chained", "");
    manager.pairLegs();
    EXPECT_FALSE(engine->getSeamlessStats(1).paired);
    EXPECT_FALSE(engine->getSeamlessStats(2).paired);
}
