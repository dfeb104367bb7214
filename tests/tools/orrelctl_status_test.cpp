// The status model over a status database written by the daemon's own persister, and its text
// and JSON views.
#include <gtest/gtest.h>

#include <map>
#include <regex>

#include "configeditor.h"
#include "metricsview.h"
#include "orm/attributenames.h"
#include "orm/dbfixture.h"
#include "orm/nodetree.h"
#include "orm/sqlitepersister.h"
#include "statusjsonview.h"
#include "statusmodel.h"
#include "statustextview.h"

namespace {

// Fixture whose configuration holds three inputs on eth1, one output on eth2 and three routes into
// that output. writeStatus then fills the status database through the same persister calls the
// daemon makes, so each test checks the model against rows shaped like the daemon's own.
class StatusModelTest : public DbFixture {
  protected:
    // Order matters here. DbFixture::SetUp runs first so cfg and status exist, and the
    // configuration is written through ConfigEditor before the persister is built. One StreamSpec
    // is reused, so news-b and spare keep eth1 and port 5000, while out-1 changes address, port
    // and interface and adds a program number.
    void SetUp() override {
        DbFixture::SetUp();
        ConfigEditor editor(cfg);
        ConfigEditor::StreamSpec spec;
        spec.ifname = "eth1";
        spec.label = "news-a";
        spec.address = "239.1.1.1";
        spec.port = 5000;
        // The id addStream returns is kept and later written as a status node's config_id, which
        // is how a reported stream is tied to its configured one.
        news_a = editor.addStream(STREAM_INPUT, spec);
        spec.label = "news-b";
        spec.address = "239.1.1.2";
        news_b = editor.addStream(STREAM_INPUT, spec);
        spec.label = "spare";
        spec.address = "239.1.1.3";
        spare = editor.addStream(STREAM_INPUT, spec);
        spec.label = "out-1";
        spec.address = "239.2.2.2";
        spec.port = 6000;
        spec.ifname = "eth2";
        // Only the program number is set; the JSON test still expects pmt_pid 0x1000 for out-1, so
        // the model fills that PID itself.
        spec.program_number = 100;
        out_1 = editor.addStream(STREAM_OUTPUT, spec);
        // Route fields in order: output label, input label, service name, priority, then three
        // optional fields left empty (the fifth is audio_pid). news-b feeds two routes, Alpha at
        // priority 2 and Gamma at 3, and spare feeds none.
        editor.addRoute({"out-1", "news-a", "Alpha", 1, {}, {}, {}});
        editor.addRoute({"out-1", "news-b", "Alpha", 2, {}, {}, {}});
        editor.addRoute({"out-1", "news-b", "Gamma", 3, {}, {}, {}});
        // The persister takes the fixture's cfg, status and lock, and init() must run before
        // node() inserts the first row.
        persister = std::make_unique<SqlitePersister>(cfg, status, lock);
        persister->init();
    }

    // A status node written the way the daemon's status pass writes it.
    std::shared_ptr<Node> node(NodeType type, std::shared_ptr<Node> parent, int config_id,
                               const AttributeMap& values) {
        // Appending to the fixture's tree keeps each node alive and parented for the whole test; a
        // nullptr parent makes a top-level node.
        auto n = tree.append(type, parent);
        // Top-level streams carry their stream's configuration id, while services and elementary
        // streams are passed -1 because they have no configuration row.
        n->config_id = config_id;
        for (const auto& [name, value] : values) {
            n->setAttribute(name, value);
        }
        // The node row goes in first, because its returned database_id is what the attribute rows
        // written next refer to.
        n->database_id = persister->insertStatusNode(n.get());
        std::vector<Node*> nodes{n.get()};
        // The attribute write takes a batch of nodes; here the batch holds one.
        persister->insertOrUpdateStatusNodeAttributes(nodes);
        return n;
    }

    // Writes one daemon status pass: two interfaces, then news-a with one service of two
    // elementary streams plus full RTP and refusal counts. news-b gets a TS error and one service,
    // out-1 gets three candidate services, and one alarm row is added. spare stays unreported and
    // the Gamma route gets no node.
    void writeStatus() {
        // The second interface reports 0 bit/s, a reported value rather than an absent one.
        node(NODE_INTERFACE, nullptr, 26, {{BITRATE, 12400000}});
        node(NODE_INTERFACE, nullptr, 27, {{BITRATE, 0}});
        // RTP with losses, and refusing datagrams; news-b is reported by a daemon that does not
        // count datagrams.
        auto a = node(NODE_STREAM, nullptr, news_a,
                      {{BITRATE, 8210000},
                       {TR101290_ERROR, ""},
                       {NETWORK_NAME, "Net"},
                       {ENCAPSULATION, "rtp"},
                       {TS_PER_DATAGRAM, 7},
                       {RTP_LOST, "3"},
                       {RTP_REORDERED, "1"},
                       {RTP_DUPLICATED, "2"},
                       {REFUSED_DATAGRAMS, "5000000012"},
                       {REFUSAL, "not whole TS packets"}});
        // Alpha hangs under news-a, and its SERVICE_ID 1 is what the output's candidates name as
        // their SRC_SERVICE_ID.
        auto alpha =
            node(NODE_SERVICE, a, -1,
                 {{SERVICE_ID, 1}, {SERVICE_NAME, "Alpha"}, {PROVIDER_NAME, "Prov"}, {SERVICE_TYPE, 1}});
        // PID 257 is written before 256, yet the model lists 256 first, so elementary streams come
        // out ordered by PID rather than by insertion.
        node(NODE_ELEMENTARY_STREAM, alpha, -1,
             {{PID, 257},
              {ES_TYPE, 2},
              {NODE_NAME, "257 MPEG-1 Audio"},
              {ISO_639_LANGUAGE_CODE, "eng"},
              {BITRATE, 192000}});
        node(NODE_ELEMENTARY_STREAM, alpha, -1,
             {{PID, 256}, {ES_TYPE, 1}, {NODE_NAME, "256 MPEG-2 Video"}, {BITRATE, 4100000}});
        // news-b gets no packaging or refusal attributes at all, which the model must report as
        // absent rather than as zeros.
        auto b = node(NODE_STREAM, nullptr, news_b,
                      {{BITRATE, 0}, {TR101290_ERROR, "PAT repetition interval exceeded 2s"}});
        node(NODE_SERVICE, b, -1, {{SERVICE_ID, 1}, {SERVICE_NAME, "Alpha"}, {SERVICE_TYPE, 22}});
        // TX_DELAY_US 150240 becomes 150.24 ms in JSON and "delay 150.2 ms" in the text view.
        auto o = node(NODE_STREAM, nullptr, out_1,
                      {{TS_PER_DATAGRAM, 7}, {ENCAPSULATION, "rtp"}, {TX_DELAY_US, 150240}});
        // This candidate belongs to route priority 1 through its source input news_a and source
        // service 1. ACTIVE 1 together with SRC_ERROR 1 yields the state "on air, failed" with
        // this reason.
        node(NODE_SERVICE, o, -1,
             {{SERVICE_ID, 1},
              {SRC_SERVICE_ID, 1},
              {SRC_CONFIG_ID, news_a},
              {ACTIVE, 1},
              {SRC_ERROR, 1},
              {SRC_ERROR_REASON, "cc errors 12/s"},
              {SERVICE_NAME, "Alpha"}});
        // The second candidate's program number was moved by a clash on the output.
        node(NODE_SERVICE, o, -1,
             {{SERVICE_ID, 2},
              {SRC_SERVICE_ID, 1},
              {SRC_CONFIG_ID, news_b},
              {ACTIVE, 0},
              {SRC_ERROR, 0},
              {UNMATCHED_COMPONENTS, "0x0203 audio spa"},
              // Left from a daemon that did not clear it: no failure, no reason.
              {SRC_ERROR_REASON, "no PCR 900 ms"},
              {SERVICE_NAME, "Alpha"}});
        // A candidate the daemon still holds after its route went.
        node(NODE_SERVICE, o, -1,
             {{SERVICE_ID, 7},
              {SRC_SERVICE_ID, 7},
              {SRC_CONFIG_ID, news_a},
              {ACTIVE, 0},
              {SERVICE_NAME, "Old"}});
        // An alarm on the audio stream's bitrate.
        execSql(status,
                "INSERT INTO stream_status_attribute_alarm (src_id, config_id) SELECT a.id, 1 FROM "
                "stream_status_attribute a JOIN stream_status_attribute p ON p.node_id = a.node_id "
                "WHERE a.attr_id = 'bitrate' AND p.attr_id = 'pid' AND p.attr_value = '257'");
    }

    // Configuration ids set by SetUp and used by writeStatus and the tests; they stay zero until
    // SetUp runs.
    int news_a = 0, news_b = 0, spare = 0, out_1 = 0;
    // Built in SetUp, so node() can only be called after it.
    std::unique_ptr<SqlitePersister> persister;
    // Holds every written node, so parents outlive the calls that add their children.
    NodeTree tree;
};

TEST_F(StatusModelTest, ReadsTheTreeAsTheOperatorSeesIt) {
    writeStatus();
    // One read of both databases yields the whole snapshot that the assertions below walk.
    const StatusSnapshot s = StatusModel(cfg, status).read();

    // The interface written with config id 26 comes out at index 0 with 12.4 Mbit/s, and the
    // second one at index 1.
    ASSERT_EQ(s.interfaces.size(), 2u);
    EXPECT_EQ(s.interfaces[0].index, 0);
    EXPECT_EQ(s.interfaces[0].bitrate, 12400000);
    EXPECT_EQ(s.interfaces[1].index, 1);

    // There are three inputs although only two were reported, because the list follows the
    // configuration; spare is third with reported false.
    ASSERT_EQ(s.inputs.size(), 3u);
    const auto& a = s.inputs[0];
    EXPECT_EQ(a.name, "news-a");
    EXPECT_EQ(a.address, "239.1.1.1");
    EXPECT_EQ(a.port, 5000);
    EXPECT_TRUE(a.reported);
    EXPECT_EQ(a.bitrate, 8210000);
    EXPECT_EQ(a.network_name, "Net");
    // The single alarm row sits on the audio stream's bitrate, yet the input and the service each
    // count 1, so alarm counts add up from streams to their service and input.
    EXPECT_EQ(a.alarms, 1);
    ASSERT_EQ(a.services.size(), 1u);
    EXPECT_EQ(a.services[0].name, "Alpha");
    EXPECT_EQ(a.services[0].provider, "Prov");
    EXPECT_EQ(a.services[0].type, 1);
    EXPECT_EQ(a.services[0].alarms, 1);
    ASSERT_EQ(a.services[0].streams.size(), 2u);
    const auto& video = a.services[0].streams[0];
    const auto& audio = a.services[0].streams[1];
    EXPECT_EQ(video.pid, 256);
    // The description is NODE_NAME "256 MPEG-2 Video" with the leading PID and space taken off.
    EXPECT_EQ(video.description, "MPEG-2 Video");
    EXPECT_EQ(video.alarms, 0);
    EXPECT_EQ(audio.pid, 257);
    EXPECT_EQ(audio.language, "eng");
    EXPECT_EQ(audio.bitrate, 192000);
    EXPECT_EQ(audio.alarms, 1);
    EXPECT_EQ(a.encapsulation, "rtp");
    EXPECT_EQ(a.ts_per_datagram, 7);
    // The RTP counts were stored as the strings "3", "1" and "2" and come back as numbers.
    EXPECT_EQ(a.rtp_lost, 3);
    EXPECT_EQ(a.rtp_reordered, 1);
    EXPECT_EQ(a.rtp_duplicated, 2);
    // 5000000012 is above the 32-bit range, so refused datagrams must be held in 64 bits.
    EXPECT_EQ(a.refused_datagrams, 5000000012);
    EXPECT_EQ(a.refusal, "not whole TS packets");
    EXPECT_EQ(s.inputs[1].ts_error, "PAT repetition interval exceeded 2s");
    // An attribute that was never written gives an empty optional, not zero.
    EXPECT_FALSE(s.inputs[1].ts_per_datagram.has_value());
    EXPECT_FALSE(s.inputs[1].refused_datagrams.has_value());
    EXPECT_FALSE(s.inputs[2].reported);

    ASSERT_EQ(s.outputs.size(), 1u);
    EXPECT_EQ(s.outputs[0].ts_per_datagram, 7);
    EXPECT_EQ(s.outputs[0].encapsulation, "rtp");
    EXPECT_EQ(s.outputs[0].delay_us, 150240);
    const auto& c = s.outputs[0].candidates;
    // There are four candidates: the three configured routes in priority order, then the held
    // "Old" service that no route names.
    ASSERT_EQ(c.size(), 4u);
    EXPECT_EQ(c[0].priority, 1);
    EXPECT_EQ(c[0].input, "news-a");
    EXPECT_TRUE(c[0].on_air);
    EXPECT_TRUE(c[0].failed);
    EXPECT_EQ(c[0].state, "on air, failed");
    // The reason shows because SRC_ERROR is 1; candidate 1 has a leftover reason with SRC_ERROR 0
    // and gets "".
    EXPECT_EQ(c[0].reason, "cc errors 12/s");
    EXPECT_EQ(c[1].input, "news-b");
    EXPECT_EQ(c[1].reason, "");
    // service_id is the program number on the output, here 2, while the source service id stays 1.
    EXPECT_EQ(c[1].service_id, 2);
    EXPECT_EQ(c[1].state, "standby");
    EXPECT_EQ(c[2].service, "Gamma");
    // The output was reported, but no service node stands for news-b's Gamma, so its state is "not
    // found".
    EXPECT_EQ(c[2].state, "not found");
    // The held service matches no route, so route_id is empty and the text view prints "no route"
    // for it.
    EXPECT_FALSE(c[3].route_id.has_value());
    EXPECT_EQ(c[3].service, "Old");
    EXPECT_EQ(c[3].state, "standby");
}

TEST_F(StatusModelTest, WithoutTheDaemonTheConfigurationStillShows) {
    // Nothing is written to the status database here, so only the configuration feeds the
    // snapshot.
    const StatusSnapshot s = StatusModel(cfg, status).read();
    EXPECT_TRUE(s.interfaces.empty());
    ASSERT_EQ(s.inputs.size(), 3u);
    EXPECT_FALSE(s.inputs[0].reported);
    ASSERT_EQ(s.outputs.size(), 1u);
    // Candidates come from the three routes alone, since an unreported output has no held services
    // to add.
    ASSERT_EQ(s.outputs[0].candidates.size(), 3u);
    // With no report of the output at all the state is "unknown", not the "not found" the first
    // test gives when the output was reported but the service was not.
    EXPECT_EQ(s.outputs[0].candidates[0].state, "unknown");
    EXPECT_FALSE(s.outputs[0].ts_per_datagram.has_value());
    EXPECT_FALSE(s.outputs[0].delay_us.has_value());
}

TEST_F(StatusModelTest, ReadsWhileTheDaemonIsWriting) {
    writeStatus();
    // The daemon's status pass holds its write transaction; readers go on.
    LockHolder pass(status, "BEGIN IMMEDIATE;");
    // hold() opens the write transaction on the status database before the read, and the read
    // below must complete while it stays open.
    ASSERT_TRUE(pass.hold());
    const StatusSnapshot s = StatusModel(cfg, status).read();
    EXPECT_EQ(s.inputs[0].services.size(), 1u);
    // release() ends the held transaction and must report success.
    EXPECT_TRUE(pass.release());
}

TEST_F(StatusModelTest, JsonViewCarriesTheSameTree) {
    writeStatus();
    // The JSON is built from the same snapshot type the text view uses.
    const nlohmann::json j = StatusJsonView::toJson(StatusModel(cfg, status).read());
    EXPECT_EQ(j["interfaces"][0]["bitrate"], 12400000);
    const auto& a = j["inputs"][0];
    EXPECT_EQ(a["name"], "news-a");
    EXPECT_EQ(a["port"], 5000);
    // An empty TR101290_ERROR becomes "" in JSON, not null.
    EXPECT_EQ(a["ts_error"], "");
    // Each stream object carries es_type, the description under "type", language, bitrate and
    // alarms, and nothing more.
    EXPECT_EQ(a["services"][0]["streams"][1], nlohmann::json({{"pid", 257},
                                                              {"es_type", 2},
                                                              {"type", "MPEG-1 Audio"},
                                                              {"language", "eng"},
                                                              {"bitrate", 192000},
                                                              {"alarms", 1}}));
    // For each packaging and refusal field, news-a carries its value and news-b carries null,
    // except refusal, which news-b gives as "".
    for (const auto& [name, value] :
         std::map<std::string, nlohmann::json>{{"encapsulation", "rtp"},
                                               {"ts_per_datagram", 7},
                                               {"rtp_lost", 3},
                                               {"rtp_reordered", 1},
                                               {"rtp_duplicated", 2},
                                               {"refused_datagrams", 5000000012},
                                               {"refusal", "not whole TS packets"}}) {
        EXPECT_EQ(a[name], value) << name;
        // Not counted by the daemon that reports news-b.
        EXPECT_EQ(j["inputs"][1][name], name == "refusal" ? nlohmann::json("") : nlohmann::json(nullptr))
            << name;
    }
    // spare was never reported, so its bitrate is null and reported is false.
    EXPECT_TRUE(j["inputs"][2]["bitrate"].is_null());
    EXPECT_FALSE(j["inputs"][2]["reported"].get<bool>());
    const auto& candidates = j["outputs"][0]["candidates"];
    EXPECT_EQ(candidates[0]["state"], "on air, failed");
    EXPECT_EQ(candidates[0]["on_air"], true);
    EXPECT_EQ(candidates[0]["reason"], "cc errors 12/s");
    // The not-found Gamma candidate has no program number on the output, hence null.
    EXPECT_EQ(candidates[2]["service_id"], nullptr);
    EXPECT_EQ(candidates[3]["route_id"], nullptr);
    EXPECT_EQ(j["outputs"][0]["ts_per_datagram"], 7);
    EXPECT_EQ(j["outputs"][0]["encapsulation"], "rtp");
    EXPECT_EQ(j["outputs"][0]["program_number"], 100);
    // program_number comes from the configuration, and pmt_pid 0x1000 is supplied although SetUp
    // set no PMT PID.
    EXPECT_EQ(j["outputs"][0]["pmt_pid"], 0x1000);
    // 150240 µs / 1000 = 150.24 ms, carried as a double.
    EXPECT_DOUBLE_EQ(j["outputs"][0]["delay_ms"].get<double>(), 150.24);
    // The field is "" where UNMATCHED_COMPONENTS was never written, and the daemon's text where it
    // was.
    EXPECT_EQ(candidates[0]["unmatched_components"], "");
    EXPECT_EQ(candidates[1]["unmatched_components"], "0x0203 audio spa");
}

// An output of constant bitrate: its rate from the configuration, and what the daemon reports
// of it (a program above the rate, its peak, the packets dropped) in text, JSON and metrics.
TEST_F(StatusModelTest, ConstantBitrateOutput) {
    // A second output is added after SetUp, so it comes after out-1 in the outputs list;
    // spec.bitrate 4000000 is what makes it constant.
    ConfigEditor editor(cfg);
    ConfigEditor::StreamSpec spec;
    spec.label = "out-cbr";
    spec.address = "239.2.2.9";
    spec.port = 6000;
    spec.ifname = "eth2";
    spec.bitrate = 4000000;
    const int id = editor.addStream(STREAM_OUTPUT, spec);
    // writeStatus runs after the stream exists, and the node for out-cbr is written after it,
    // beside out-1's.
    writeStatus();
    node(NODE_STREAM, nullptr, id,
         {{TS_PER_DATAGRAM, 7},
          {ENCAPSULATION, "udp"},
          {OUTPUT_BITRATE, 4000000},
          {OUTPUT_BITRATE_EXCEEDED, 1},
          {OUTPUT_PEAK_BITRATE, "5210000"},
          {OUTPUT_BITRATE_DROPPED, "17"}});
    const StatusSnapshot snapshot = StatusModel(cfg, status).read();
    const std::string text = StatusTextView::render(snapshot);
    // 4000000 prints as "constant 4.00 Mbit/s" and the peak string "5210000" as 5.21 Mbit/s, while
    // the dropped count "17" prints unchanged.
    EXPECT_TRUE(std::regex_search(
        text, std::regex(R"(\n  out-cbr  239\.2\.2\.9:6000 on eth2  7 TS per datagram  constant 4\.00 Mbit/s  )"
                         R"(output bitrate exceeded: the program peaks at 5\.21 Mbit/s  17 packets dropped\n)")))
        << text;
    // The variable-rate output says nothing of it.
    EXPECT_EQ(text.find("constant", text.find("out-1")), text.find("constant", text.find("out-cbr")));

    const nlohmann::json j = StatusJsonView::toJson(snapshot);
    ASSERT_EQ(j["outputs"].size(), 2u);
    // out-1 has no configured bitrate: its constant_bitrate is null, but bitrate_exceeded is false
    // rather than null.
    EXPECT_TRUE(j["outputs"][0]["constant_bitrate"].is_null());
    EXPECT_FALSE(j["outputs"][0]["bitrate_exceeded"].get<bool>());
    const auto& cbr = j["outputs"][1];
    EXPECT_EQ(cbr["constant_bitrate"], 4000000);
    EXPECT_TRUE(cbr["bitrate_exceeded"].get<bool>());
    // Peak and dropped were written as strings and come back as JSON numbers.
    EXPECT_EQ(cbr["peak_bitrate"], 5210000);
    EXPECT_EQ(cbr["bitrate_dropped"], 17);

    const std::string metrics = MetricsView::render(snapshot);
    for (const char* line : {"orrel_output_constant_bitrate_bits_per_second{output=\"out-cbr\"} 4000000\n",
                             "orrel_output_bitrate_exceeded{output=\"out-cbr\"} 1\n",
                             "orrel_output_peak_bitrate_bits_per_second{output=\"out-cbr\"} 5210000\n",
                             "orrel_output_bitrate_dropped_total{output=\"out-cbr\"} 17\n"}) {
        EXPECT_NE(metrics.find(line), std::string::npos) << line << metrics;
    }
    // out-1 gets no bitrate_exceeded line at all, rather than a line with 0.
    EXPECT_EQ(metrics.find("orrel_output_bitrate_exceeded{output=\"out-1\"}"), std::string::npos);
}

TEST_F(StatusModelTest, TextViewShowsEveryLevel) {
    writeStatus();
    const std::string text = StatusTextView::render(StatusModel(cfg, status).read());
    // Each entry is a regex that must match somewhere, in any order. Indentation shows the level:
    // two spaces for interfaces, inputs and outputs, four for services, packaging, refusal and
    // candidate lines, and six for elementary streams. "rx0" is the interface with index 0.
    for (
        const char* line : {
            R"(\n  rx0  12\.40 Mbit/s\n)",
            R"(\n  news-a\s+239\.1\.1\.1:5000 on eth1\s+8\.21 Mbit/s\s+alarms 1\n)",
            R"(\n    service 1\s+"Alpha"\s+provider "Prov"\s+type 1\s+alarms 1\n)",
            R"(\n      PID 257\s+MPEG-1 Audio\s+eng\s+192\.0 kbit/s\s+alarms 1\n)",
            R"(\n    7 TS per datagram, rtp lost 3 reordered 1 duplicated 2\n)",
            R"(\n    refused 5000000012 \(not whole TS packets\)\n)",
            R"(\n    TS error: PAT repetition interval exceeded 2s\n)",
            R"(\n  spare\s+239\.1\.1\.3:5000 on eth1\s+not reported by the daemon\n)",
            R"(\n  out-1  239\.2\.2\.2:6000 on eth2  7 TS per datagram in RTP  program 100 on PMT PID 0x1000  delay 150\.2 ms\n)",
            R"(\n    prio 2\s+news-b\s+"Alpha"\s+standby\s+program 2 <- 1, leaves out 0x0203 audio spa\n)",
            R"(\n    prio 1\s+news-a\s+"Alpha"\s+on air, failed \(cc errors 12/s\)\s+program 1 <- 1\n)",
            R"(\n    prio 3\s+news-b\s+"Gamma"\s+not found\n)",
            R"(\n    no route\s+news-a\s+"Old"\s+standby)",
        }) {
        // The full text is printed on failure, so a layout change shows at once.
        EXPECT_TRUE(std::regex_search(text, std::regex(line))) << line << "\n" << text;
    }
    // Only the input that reports them has packaging and refusal lines.
    const size_t first = text.find("TS per datagram,");
    // The one line with "TS per datagram," belongs to news-a; out-1's line reads "TS per datagram
    // in RTP" without the comma, so it does not count.
    EXPECT_NE(first, std::string::npos) << text;
    // Searching again from just past the first hit must find nothing.
    EXPECT_EQ(text.find("TS per datagram,", first + 1), std::string::npos) << text;
    // No "refused" appears anywhere after news-b's line, because news-b, spare and out-1 report no
    // refusals.
    EXPECT_EQ(text.find("refused", text.find("news-b")), std::string::npos) << text;
}

// The packaging line of an input as the daemon's values make it.
TEST_F(StatusModelTest, TextViewPackagingAndRefusals) {
    // Each case gives a trace label, the attributes of news-a's stream node, and the exact detail
    // lines expected under news-a's header.
    struct Case {
        const char* what;
        AttributeMap values;
        std::vector<const char*> lines;
    };
    // These cases carry the rules. An empty encapsulation with 0 TS per datagram and "0" refused
    // prints nothing, and a refusal with an empty reason prints only the count. LEG_BEHIND_US
    // 20340 prints "20.3 ms behind", -20340 prints "20.3 ms ahead", and "" leaves the clause out.
    // Unwritten LEG_LOST, LEG_LATE and SEAMLESS_GIVEN_UP print 0, and SEAMLESS_LEG 0 prints no leg
    // line even with LEG_LOST 5.
    const std::vector<Case> cases = {
        {"nothing received yet",
         {{ENCAPSULATION, ""}, {TS_PER_DATAGRAM, 0}, {REFUSED_DATAGRAMS, "0"}, {REFUSAL, ""}},
         {}},
        {"bare UDP",
         {{ENCAPSULATION, "udp"}, {TS_PER_DATAGRAM, 7}, {RTP_LOST, "0"}},
         {"    7 TS per datagram, udp"}},
        // Refused from the first datagram on: nothing detected, and not silent either.
        {"refused",
         {{ENCAPSULATION, ""}, {TS_PER_DATAGRAM, 0}, {REFUSED_DATAGRAMS, "12"}, {REFUSAL, "no sync byte"}},
         {"    refused 12 (no sync byte)"}},
        {"refusals over",
         {{ENCAPSULATION, "udp"}, {TS_PER_DATAGRAM, 1}, {REFUSED_DATAGRAMS, "12"}, {REFUSAL, ""}},
         {"    1 TS per datagram, udp", "    refused 12"}},
        // Seamless legs: the counts of this leg, and which way its path differs from the other's.
        {"second leg behind",
         {{ENCAPSULATION, "rtp"},
          {TS_PER_DATAGRAM, 7},
          {SEAMLESS_LEG, 2},
          {LEG_RECEIVED, "1000"},
          {LEG_LOST, "50"},
          {LEG_LATE, "1"},
          {LEG_BEHIND_US, "20340"},
          {SEAMLESS_GIVEN_UP, "3"}},
         {"    7 TS per datagram, rtp lost 0 reordered 0 duplicated 0",
          "    seamless leg 2 with ?: received 1000 lost 50 late 1, 20.3 ms behind, pair given up 3"}},
        {"first leg ahead",
         {{SEAMLESS_LEG, 1},
          {LEG_RECEIVED, "7"},
          {LEG_LOST, "0"},
          {LEG_LATE, "0"},
          {LEG_BEHIND_US, "-20340"}},
         {"    seamless leg 1 with ?: received 7 lost 0 late 0, 20.3 ms ahead, pair given up 0"}},
        {"leg not yet measured",
         {{SEAMLESS_LEG, 1}, {LEG_RECEIVED, "7"}, {LEG_BEHIND_US, ""}},
         {"    seamless leg 1 with ?: received 7 lost 0 late 0, pair given up 0"}},
        {"no longer a leg", {{SEAMLESS_LEG, 0}, {LEG_LOST, "5"}}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Clearing stream_status drops the previous case's node, so only this case's news-a node
        // is read.
        execSql(status, "DELETE FROM stream_status");
        node(NODE_STREAM, nullptr, news_a, c.values);
        const std::string text = StatusTextView::render(StatusModel(cfg, status).read());
        // news-a's detail lines lie between its header and news-b's header, which follows it in
        // the text.
        const size_t from = text.find("  news-a");
        const size_t to = text.find("  news-b");
        ASSERT_NE(from, std::string::npos) << text;
        std::vector<std::string> details;
        // The loop starts just after news-a's header line and takes each whole line until news-b's
        // header; with no details it runs zero times.
        for (size_t at = text.find('\n', from) + 1; at < to; at = text.find('\n', at) + 1) {
            details.push_back(text.substr(at, text.find('\n', at) - at));
        }
        // Comparing whole vectors catches both missing and extra lines.
        EXPECT_EQ(details, std::vector<std::string>(c.lines.begin(), c.lines.end())) << text;
    }
}

TEST(StatusTextViewTest, BitratesInHumanUnits) {
    // The unit changes where rounding would otherwise show four digits. 999949 is 999.9 kbit/s,
    // but 999950 would round to 1000.0 kbit/s and so prints 1.00 Mbit/s. bit/s are whole, kbit/s
    // get one decimal and Mbit/s two, even at 950.00, and no value prints "-".
    const std::vector<std::pair<std::optional<int64_t>, std::string>> cases = {
        {std::nullopt, "-"},     {0, "0 bit/s"},           {999, "999 bit/s"},
        {1000, "1.0 kbit/s"},    {192000, "192.0 kbit/s"}, {999949, "999.9 kbit/s"},
        {999950, "1.00 Mbit/s"}, {4100000, "4.10 Mbit/s"}, {950000000, "950.00 Mbit/s"},
    };
    for (const auto& [bps, text] : cases) {
        // formatBitrate is static, so it is checked without any database.
        EXPECT_EQ(StatusTextView::formatBitrate(bps), text);
    }
}

}  // namespace
