// orrelctl's edits of the configuration database, checked by what the daemon's own reader then
// sees: streams, routes, settings and the one-shot switch; refused input that leaves the file as
// it was; a database held by another process; the daemon's watcher woken by a change.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <mutex>
#include <sstream>
#include <thread>

#include "badinput.h"
#include "configeditor.h"
#include "orm/attributenames.h"
#include "orm/dbfixture.h"
#include "orm/sqlitepersister.h"
#include "orrelctl.h"
#include "streams/configmonitor.h"

namespace {

// Holds what one run of orrelctlMain gave: its exit status and everything written to each stream;
// -1 stays only if the run never set it.
struct Result {
    int status = -1;
    std::string out;
    std::string err;
};

// Reads the whole file as raw bytes, so refused commands can be checked to leave the configuration
// file unchanged byte for byte.
std::string fileBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Fixture that drives orrelctl in-process on the fixture's two database files and reads the
// results back through the daemon's SqlitePersister.
class OrrelctlTest : public DbFixture {
  protected:
    // args is taken by value so the program name and both database options can be put in front;
    // tests pass only the command and its arguments.
    Result run(std::vector<std::string> args) {
        args.insert(args.begin(), {"orrelctl", "--cfg-db", cfg, "--status-db", status});
        // argv points into args, which lives until orrelctlMain returns.
        std::vector<const char*> argv;
        for (const auto& a : args) {
            argv.push_back(a.c_str());
        }
        std::ostringstream out;
        std::ostringstream err;
        // The command writes only to these two string streams, so a test sees exactly what it
        // printed on each.
        OrrelctlContext context{out, err};
        Result r;
        r.status = orrelctlMain(static_cast<int>(argv.size()), argv.data(), context);
        r.out = out.str();
        r.err = err.str();
        return r;
    }

    // Runs and expects success.
    std::string ok(const std::vector<std::string>& args) {
        // Expects exit status 0, shows stderr when it is not, and returns stdout for further
        // checks.
        const Result r = run(args);
        EXPECT_EQ(r.status, 0) << r.err;
        return r.out;
    }

    // Reads the configured streams of one direction the way the daemon does.
    std::vector<Node> streams(StreamDirection direction) {
        std::vector<Node> nodes;
        persister().readStreamConfig(&nodes, direction);
        return nodes;
    }

    // Reads the enabled routes the way the daemon does; disabled routes are left out, as the route
    // test shows.
    std::vector<RemuxRecord> routes() {
        std::vector<RemuxRecord> records;
        persister().readRemuxConfig(&records);
        return records;
    }

    // Created on first use and then reused for the rest of the test; reads through it after later
    // commands still see their edits, which the tests rely on.
    SqlitePersister& persister() {
        if (!daemon) {
            daemon = std::make_unique<SqlitePersister>(cfg, status, lock);
        }
        return *daemon;
    }

    // A typical configuration: two inputs, one output.
    void addStreams() {
        // Added in this order, the streams get ids 1, 2 and 3, which later tests rely on: news-a's
        // src_id 1, "#2" in the input list, and out-1 as dst_id 3, node 3 and "#3". news-b gets
        // sources and a VLAN so its row carries every input option.
        ok({"input", "add", "news-a", "--group", "239.1.1.1:5000", "--if", "eth1"});
        ok({"input", "add", "news-b", "--group", "239.1.1.2:5001", "--if", "eth1", "--source",
            "198.18.0.1,198.18.0.2", "--vlan", "12"});
        ok({"output", "add", "out-1", "--group", "239.2.2.2:6000", "--if", "eth2"});
    }

    // Each command fails with status 2 and names its reason, and the configuration file is left
    // as it was.
    void expectRefused(const std::vector<std::pair<std::vector<std::string>, std::string>>& refused) {
        // One snapshot is taken before the whole batch. Each command must exit with 2 and print
        // its reason on stderr, and the file must be unchanged after all of them.
        const std::string before = fileBytes(cfg);
        for (const auto& [args, reason] : refused) {
            std::string command;
            for (const std::string& a : args) {
                command += a + " ";
            }
            // The trace carries the joined command, so a failing case names itself.
            SCOPED_TRACE(command);
            const Result r = run(args);
            EXPECT_EQ(r.status, 2);
            EXPECT_NE(r.err.find(reason), std::string::npos) << r.err;
        }
        EXPECT_EQ(fileBytes(cfg), before);
    }

    // The daemon-side reader behind persister(); it stays empty until first needed.
    std::unique_ptr<SqlitePersister> daemon;
};

// Builds an AttributeMap from a braced list, so expected attribute sets can be written inline and
// compared whole.
AttributeMap attributes(std::initializer_list<std::pair<const std::string, AttributeValue>> list) {
    return AttributeMap(list);
}

TEST_F(OrrelctlTest, StreamsAreReadByTheDaemonWithTheirAttributes) {
    addStreams();
    const auto inputs = streams(STREAM_INPUT);
    ASSERT_EQ(inputs.size(), 2u);
    // Inputs carry STREAM_DIRECTION 0 and outputs 1, with STREAM_TYPE 0 for both. The name is
    // stored under the plain key "label", and options left unset, such as VLAN or sources, add no
    // attribute at all.
    EXPECT_EQ(inputs[0].attributes, attributes({{STREAM_TYPE, 0},
                                                {STREAM_DIRECTION, 0},
                                                {"label", "news-a"},
                                                {MCAST_IP_ADDR, "239.1.1.1"},
                                                {MCAST_PORT, 5000},
                                                {IFNAME, "eth1"}}));
    // Sources without a mode are received in include mode.
    EXPECT_EQ(inputs[1].attributes, attributes({{STREAM_TYPE, 0},
                                                {STREAM_DIRECTION, 0},
                                                {"label", "news-b"},
                                                {MCAST_IP_ADDR, "239.1.1.2"},
                                                {MCAST_PORT, 5001},
                                                {IFNAME, "eth1"},
                                                {IGMP_SOURCES, "198.18.0.1,198.18.0.2"},
                                                {IGMP_MODE, 1},
                                                {VLAN_ID, 12}}));
    const auto outputs = streams(STREAM_OUTPUT);
    ASSERT_EQ(outputs.size(), 1u);
    EXPECT_EQ(outputs[0].attributes, attributes({{STREAM_TYPE, 0},
                                                 {STREAM_DIRECTION, 1},
                                                 {"label", "out-1"},
                                                 {MCAST_IP_ADDR, "239.2.2.2"},
                                                 {MCAST_PORT, 6000},
                                                 {IFNAME, "eth2"}}));

    // The list shows news-b with its id "#2", sources, the mode word and the VLAN, in columns
    // split by two spaces.
    const std::string list = ok({"input", "list"});
    EXPECT_NE(list.find("news-b  #2  239.1.1.2:5001  eth1  198.18.0.1,198.18.0.2  include  12"),
              std::string::npos)
        << list;
    // Sources with an explicit exclude mode.
    ok({"input", "add", "news-c", "--group", "10.0.0.5:1234", "--if", "eth1", "--source", "198.18.0.9",
        "--igmp-mode", "exclude"});
    // Exclude is stored as IGMP_MODE 0, where include is 1.
    EXPECT_EQ(streams(STREAM_INPUT)[2].attributes.at(IGMP_MODE), AttributeValue(0));
}

TEST_F(OrrelctlTest, EditsOfAnInputAreWhatTheDaemonReadsNext) {
    addStreams();
    struct Case {
        std::vector<std::string> pairs;
        AttributeMap expected;  // attributes besides type, direction and interface
    };
    // Cases run in order, each on top of the last. A key with an empty value removes its
    // attribute, name= renames, and mcast_ip_addr is taken as another spelling of the address.
    const std::vector<Case> cases = {
        {{"group=239.9.9.9:7000"}, {{"label", "news-a"}, {MCAST_IP_ADDR, "239.9.9.9"}, {MCAST_PORT, 7000}}},
        {{"vlan=7", "port=7001"},
         {{"label", "news-a"}, {MCAST_IP_ADDR, "239.9.9.9"}, {MCAST_PORT, 7001}, {VLAN_ID, 7}}},
        {{"source=198.18.0.3"},
         {{"label", "news-a"},
          {MCAST_IP_ADDR, "239.9.9.9"},
          {MCAST_PORT, 7001},
          {VLAN_ID, 7},
          {IGMP_SOURCES, "198.18.0.3"},
          {IGMP_MODE, 1}}},
        // Dropping the sources of an include filter drops the filter; it would receive nothing.
        {{"vlan=", "source="}, {{"label", "news-a"}, {MCAST_IP_ADDR, "239.9.9.9"}, {MCAST_PORT, 7001}}},
        {{"name=news-z", "mcast_ip_addr=239.9.9.10"},
         {{"label", "news-z"}, {MCAST_IP_ADDR, "239.9.9.10"}, {MCAST_PORT, 7001}}},
    };
    // The current label is tracked because a case may rename the input.
    std::string name = "news-a";
    for (const Case& c : cases) {
        std::vector<std::string> args{"input", "set", name};
        args.insert(args.end(), c.pairs.begin(), c.pairs.end());
        ok(args);
        // The expected label becomes the name the next command must use.
        name = c.expected.at("label").get<std::string>();
        AttributeMap expected = c.expected;
        // Type, direction and interface never change here, so they are added to each expected map
        // rather than listed per case.
        expected.emplace(STREAM_TYPE, 0);
        expected.emplace(STREAM_DIRECTION, 0);
        expected.emplace(IFNAME, "eth1");
        // The edited input stays first among inputs, even after its rename to news-z.
        EXPECT_EQ(streams(STREAM_INPUT)[0].attributes, expected) << c.pairs[0];
    }
    // The edits are recorded as pending changes of the attributes they touched.
    EXPECT_EQ(queryInt(cfg,
                       "SELECT count(DISTINCT a.attr_id) FROM stream_config_attribute_change c "
                       "JOIN stream_config_attribute a ON a.id = c.stream_config_attribute_id "
                       "WHERE c.committed = 0"),
              3);  // address, port and label: removed rows took their changes along
}

// Seamless legs: the second leg names its partner, which must be another input that is neither
// a second leg itself nor paired already; refusals name the option and change nothing.
TEST_F(OrrelctlTest, SeamlessLegsAreDeclaredAndChecked) {
    addStreams();
    // news-a2 becomes the third input, a second leg of news-a with a seamless window of 30.
    ok({"input", "add", "news-a2", "--group", "239.1.2.1:5000", "--if", "eth2", "--leg-of", "news-a",
        "--seamless-window", "30"});
    auto leg = streams(STREAM_INPUT)[2].attributes;
    // LEG_OF stores the partner's label, which is why renaming news-a is refused below while
    // news-a2 names it.
    EXPECT_EQ(leg.at(LEG_OF), AttributeValue("news-a"));
    EXPECT_EQ(leg.at(SEAMLESS_WINDOW_MS), AttributeValue(30));

    struct Case {
        std::vector<std::string> args;
        std::string message;
    };
    // The cases cover an unknown partner, an output as partner, a leg of itself, a partner that is
    // already a second leg or already paired, windows of 0 and 1001 against the accepted 30, and a
    // leg setting on an output.
    const std::vector<Case> cases = {
        {{"input", "add", "x", "--group", "239.1.2.9:5000", "--if", "eth1", "--leg-of", "nope"},
         "leg-of: unknown input \"nope\""},
        {{"input", "add", "x", "--group", "239.1.2.9:5000", "--if", "eth1", "--leg-of", "out-1"},
         "leg-of: \"out-1\" is an output"},
        {{"input", "add", "x", "--group", "239.1.2.9:5000", "--if", "eth1", "--leg-of", "x"},
         "cannot be a leg of itself"},
        {{"input", "add", "x", "--group", "239.1.2.9:5000", "--if", "eth1", "--leg-of", "news-a2"},
         "\"news-a2\" is itself a second leg (of \"news-a\")"},
        {{"input", "add", "x", "--group", "239.1.2.9:5000", "--if", "eth1", "--leg-of", "news-a"},
         "\"news-a\" has a second leg already (\"news-a2\")"},
        {{"input", "add", "x", "--group", "239.1.2.9:5000", "--if", "eth1", "--seamless-window", "0"},
         "--seamless-window"},
        {{"input", "set", "news-a2", "seamless-window=1001"}, "seamless-window:"},
        {{"input", "set", "news-a", "name=news-q"}, "\"news-a2\" is a second leg of \"news-a\""},
        {{"input", "set", "news-a", "leg-of=news-b"}, "\"news-a\" has a second leg already"},
        {{"input", "set", "news-b", "leg-of=news-b"}, "cannot be a leg of itself"},
        {{"output", "set", "out-1", "leg-of=news-a"}, "not a setting of an output"},
    };
    // One snapshot before all the refusals; the file must match it afterwards.
    const std::string before = fileBytes(cfg);
    for (const Case& c : cases) {
        const Result r = run(c.args);
        // Each refusal must exit with 2 and carry its message.
        EXPECT_EQ(r.status, 2) << c.args[0] << " " << c.args[1] << ": " << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    }
    EXPECT_EQ(fileBytes(cfg), before);

    // Unpaired, the first input may be renamed and the other may pair with news-b instead.
    ok({"input", "set", "news-a2", "leg-of=", "seamless-window="});
    // "leg-of=" and "seamless-window=" with empty values remove both attributes from news-a2.
    leg = streams(STREAM_INPUT)[2].attributes;
    EXPECT_EQ(leg.count(LEG_OF), 0u);
    EXPECT_EQ(leg.count(SEAMLESS_WINDOW_MS), 0u);
    // Now that nothing names news-a as its partner, the rename succeeds.
    ok({"input", "set", "news-a", "name=news-q"});
    // news-b has no second leg, so news-a2 may pair with it.
    ok({"input", "set", "news-a2", "leg-of=news-b"});
    EXPECT_EQ(streams(STREAM_INPUT)[2].attributes.at(LEG_OF), AttributeValue("news-b"));
}

// How an output's packets leave: given when it is added, changed and removed again by "set",
// read by the daemon as the integer and text it expects; refused values change nothing.
TEST_F(OrrelctlTest, OutputPackingAndEncapsulation) {
    addStreams();
    // out-2 gets both packing and encapsulation when it is added.
    ok({"output", "add", "out-2", "--group", "239.2.2.3:6000", "--if", "eth2", "--ts-per-datagram", "7",
        "--encapsulation", "rtp"});
    auto outputs = streams(STREAM_OUTPUT);
    ASSERT_EQ(outputs.size(), 2u);
    EXPECT_EQ(outputs[1].attributes.at(TS_PER_DATAGRAM), AttributeValue(7));
    EXPECT_EQ(outputs[1].attributes.at(ENCAPSULATION), AttributeValue("rtp"));
    // out-1 lists 1 TS per datagram and udp with neither attribute stored, so the list prints
    // those when nothing is set.
    const std::string list = ok({"output", "list"});
    EXPECT_NE(list.find("out-1  #3  239.2.2.2:6000  eth2  1            udp"), std::string::npos) << list;
    EXPECT_NE(list.find("out-2  #4  239.2.2.3:6000  eth2  7            rtp"), std::string::npos) << list;

    // Both values can change in one command.
    ok({"output", "set", "out-1", "ts-per-datagram=4", "encapsulation=rtp"});
    outputs = streams(STREAM_OUTPUT);
    EXPECT_EQ(outputs[0].attributes.at(TS_PER_DATAGRAM), AttributeValue(4));
    EXPECT_EQ(outputs[0].attributes.at(ENCAPSULATION), AttributeValue("rtp"));
    // Underscored key names are taken like dashed ones, and empty values remove both attributes.
    ok({"output", "set", "out-1", "ts_per_datagram=", "encapsulation="});
    EXPECT_EQ(streams(STREAM_OUTPUT)[0].attributes.count(TS_PER_DATAGRAM), 0u);
    EXPECT_EQ(streams(STREAM_OUTPUT)[0].attributes.count(ENCAPSULATION), 0u);

    // 7 and 4 were accepted, but 8 and 0 are refused. "RTP" in capitals is refused, so the check
    // is case-sensitive. Inputs take neither packing nor encapsulation, whether through set or
    // add.
    expectRefused({
        {{"output", "set", "out-2", "ts-per-datagram=8"},
         "ts-per-datagram: \"8\" is not a number of TS packets"},
        {{"output", "set", "out-2", "ts-per-datagram=0"}, "ts-per-datagram:"},
        {{"output", "set", "out-2", "encapsulation=RTP"}, "encapsulation: \"RTP\" is neither udp nor rtp"},
        {{"input", "set", "news-a", "ts-per-datagram=7"}, "ts-per-datagram: not a setting of an input"},
        {{"output", "add", "z", "--group", "239.2.2.4:6000", "--if", "eth2", "--ts-per-datagram", "9"},
         "--ts-per-datagram"},
        {{"output", "add", "z", "--group", "239.2.2.4:6000", "--if", "eth2", "--encapsulation", "tcp"},
         "--encapsulation"},
        {{"input", "add", "z", "--group", "239.2.2.4:6000", "--if", "eth2", "--encapsulation", "rtp"},
         "--encapsulation"},
    });
}

TEST_F(OrrelctlTest, OutputStableIdentity) {
    addStreams();
    // The PMT PID is given in hex.
    ok({"output", "add", "out-2", "--group", "239.2.2.3:6000", "--if", "eth2", "--program-number", "100",
        "--pmt-pid", "0x1020"});
    auto outputs = streams(STREAM_OUTPUT);
    ASSERT_EQ(outputs.size(), 2u);
    // out-1 was added without a program number and has no attribute for it.
    EXPECT_EQ(outputs[0].attributes.count(OUTPUT_PROGRAM_NUMBER), 0u);
    EXPECT_EQ(outputs[1].attributes.at(OUTPUT_PROGRAM_NUMBER), AttributeValue(100));
    EXPECT_EQ(outputs[1].attributes.at(OUTPUT_PMT_PID), AttributeValue(0x1020));
    // set also takes the option form "--program-number 7" as well as key=value.
    ok({"output", "set", "out-1", "--program-number", "7"});
    EXPECT_EQ(streams(STREAM_OUTPUT)[0].attributes.at(OUTPUT_PROGRAM_NUMBER), AttributeValue(7));
    const std::string list = ok({"output", "list"});
    // out-1 lists PMT PID 0x1000 though only its program number was set, while out-2 lists its own
    // 0x1020.
    EXPECT_NE(list.find("7        0x1000"), std::string::npos) << list;
    EXPECT_NE(list.find("100      0x1020"), std::string::npos) << list;

    // 0 and 65536 are refused while 7 and 100 pass, and 0x11 (17) lies below 32. Removing out-2's
    // program number while its pmt-pid stays is refused. --pmt-pid 4096, inside 32-8190, is still
    // refused on an add that gives no program number.
    expectRefused({
        {{"output", "set", "out-1", "--program-number", "0"},
         "program-number: \"0\" is not a program number"},
        {{"output", "set", "out-1", "program-number=65536"},
         "program-number: \"65536\" is not a program number"},
        {{"output", "set", "out-1", "pmt-pid=0x11"}, "pmt-pid: \"0x11\" is not a PMT PID (32-8190)"},
        {{"output", "set", "out-2", "program-number="}, "pmt-pid: only with a program-number"},
        {{"input", "set", "news-a", "program-number=5"}, "program-number: not a setting of an input"},
        {{"output", "add", "z", "--group", "239.2.2.4:6000", "--if", "eth2", "--pmt-pid", "4096"},
         "--pmt-pid"},
        {{"output", "add", "z", "--group", "239.2.2.4:6000", "--if", "eth2", "--program-number", "x"},
         "--program-number"},
    });
    // Removing both returns the output to a program per source.
    ok({"output", "set", "out-2", "program-number=", "pmt-pid="});
    // Removing both in one command is accepted and leaves neither attribute.
    EXPECT_EQ(streams(STREAM_OUTPUT)[1].attributes.count(OUTPUT_PROGRAM_NUMBER), 0u);
    EXPECT_EQ(streams(STREAM_OUTPUT)[1].attributes.count(OUTPUT_PMT_PID), 0u);
}

// A constant bitrate is an integer attribute of the output in bit/s, typed with k or M if the
// operator likes; the list shows it.
TEST_F(OrrelctlTest, OutputConstantBitrate) {
    addStreams();
    // "4M" is stored as 4000000 bit/s.
    ok({"output", "add", "out-2", "--group", "239.2.2.3:6000", "--if", "eth2", "--ts-per-datagram", "7",
        "--bitrate", "4M"});
    EXPECT_EQ(streams(STREAM_OUTPUT)[1].attributes.at(OUTPUT_BITRATE), AttributeValue(4000000));
    // out-1 was never given a bitrate, so it has no attribute for one.
    EXPECT_EQ(streams(STREAM_OUTPUT)[0].attributes.count(OUTPUT_BITRATE), 0u);
    // "2500k" gives 2500000.
    ok({"output", "set", "out-1", "--bitrate", "2500k"});
    EXPECT_EQ(streams(STREAM_OUTPUT)[0].attributes.at(OUTPUT_BITRATE), AttributeValue(2500000));
    // Plain digits are taken as bit/s.
    ok({"output", "set", "out-2", "bitrate=38000000"});
    EXPECT_EQ(streams(STREAM_OUTPUT)[1].attributes.at(OUTPUT_BITRATE), AttributeValue(38000000));
    // The list prints the stored values in bit/s.
    const std::string list = ok({"output", "list"});
    EXPECT_NE(list.find("2500000"), std::string::npos) << list;
    EXPECT_NE(list.find("38000000"), std::string::npos) << list;
    // 99999 is refused though 2500000 passes. 2G, 1001M, negative values, a bitrate on an input
    // and a non-numeric --bitrate are refused too.
    expectRefused({
        {{"output", "set", "out-1", "bitrate=99999"}, "bitrate: \"99999\" is not a bitrate"},
        {{"output", "set", "out-1", "bitrate=2G"}, "bitrate: \"2G\" is not a bitrate"},
        {{"output", "set", "out-1", "bitrate=1001M"}, "bitrate: \"1001M\" is not a bitrate"},
        {{"output", "set", "out-1", "bitrate=-4M"}, "bitrate: \"-4M\" is not a bitrate"},
        {{"input", "set", "news-a", "bitrate=4M"}, "bitrate: not a setting of an input"},
        {{"output", "add", "z", "--group", "239.2.2.4:6000", "--if", "eth2", "--bitrate", "fast"}, "--bitrate"},
    });
    // An empty value removes the bitrate, and the list then calls the output variable.
    ok({"output", "set", "out-1", "bitrate="});
    EXPECT_EQ(streams(STREAM_OUTPUT)[0].attributes.count(OUTPUT_BITRATE), 0u);
    EXPECT_NE(ok({"output", "list"}).find("variable"), std::string::npos);
}

// The failover triggers are integer attributes of the output, in their ranges; the daemon reads
// them on every reload, so a change of them alone needs no restart.
TEST_F(OrrelctlTest, OutputFailoverTriggers) {
    addStreams();
    // Adding this output prints text that mentions a restart.
    const std::string added =
        ok({"output", "add", "out-2", "--group", "239.2.2.3:6000", "--if", "eth2", "--switch-no-pcr-ms",
            "600", "--switch-min-bitrate-kbps", "1000", "--switch-low-bitrate-ms", "0"});
    EXPECT_NE(added.find("restart"), std::string::npos) << added;
    auto outputs = streams(STREAM_OUTPUT);
    ASSERT_EQ(outputs.size(), 2u);
    EXPECT_EQ(outputs[1].attributes.at(SWITCH_NO_PCR_MS), AttributeValue(600));
    EXPECT_EQ(outputs[1].attributes.at(SWITCH_MIN_BITRATE_KBPS), AttributeValue(1000));
    // 0 is accepted for the low-bitrate time, and a trigger that is not given adds no attribute.
    EXPECT_EQ(outputs[1].attributes.at(SWITCH_LOW_BITRATE_MS), AttributeValue(0));
    EXPECT_EQ(outputs[1].attributes.count(SWITCH_CC_ERRORS_PER_S), 0u);

    // The command mixes dashed and underscored keys and removes one trigger with an empty value.
    const std::string set = ok({"output", "set", "out-2", "switch-cc-errors-per-s=5",
                                "switch_missing_component_ms=800", "switch-no-pcr-ms="});
    // A change of triggers alone prints no restart note.
    EXPECT_EQ(set.find("restart"), std::string::npos) << set;
    outputs = streams(STREAM_OUTPUT);
    EXPECT_EQ(outputs[1].attributes.at(SWITCH_CC_ERRORS_PER_S), AttributeValue(5));
    EXPECT_EQ(outputs[1].attributes.at(SWITCH_MISSING_COMPONENT_MS), AttributeValue(800));
    EXPECT_EQ(outputs[1].attributes.count(SWITCH_NO_PCR_MS), 0u);
    // Adding ts-per-datagram to a trigger change brings the restart note back.
    EXPECT_NE(ok({"output", "set", "out-2", "switch-no-pcr-ms=100", "ts-per-datagram=7"}).find("restart"),
              std::string::npos);

    // 0 CC errors per second, 600001 ms, a non-numeric value and a negative value are refused, as
    // are triggers on an input, whether through set or add.
    expectRefused({
        {{"output", "set", "out-2", "switch-cc-errors-per-s=0"}, "switch-cc-errors-per-s:"},
        {{"output", "set", "out-2", "switch-no-pcr-ms=600001"}, "switch-no-pcr-ms:"},
        {{"output", "set", "out-2", "switch-min-bitrate-kbps=fast"}, "switch-min-bitrate-kbps:"},
        {{"input", "set", "news-a", "switch-no-pcr-ms=600"}, "switch-no-pcr-ms: not a setting of an input"},
        {{"output", "add", "z", "--group", "239.2.2.4:6000", "--if", "eth2", "--switch-low-bitrate-ms", "-1"},
         "--switch-low-bitrate-ms"},
        {{"input", "add", "z", "--group", "239.2.2.4:6000", "--if", "eth2", "--switch-no-pcr-ms", "600"},
         "--switch-no-pcr-ms"},
    });
}

TEST_F(OrrelctlTest, RoutesAreReadByTheDaemonWithTheirAttributeRows) {
    addStreams();
    // A route with no PID options.
    ok({"route", "add", "out-1", "--from", "news-a", "--service", "Alpha One", "--priority", "1"});
    // 0x102 in hex and 260 in decimal are both accepted as PIDs.
    ok({"route", "add", "out-1", "--from", "news-b", "--service", "Alpha One", "--priority", "2",
        "--audio-pid", "0x102", "--subtitle-pid", "260", "--pcr-sync", "256"});
    auto records = routes();
    ASSERT_EQ(records.size(), 2u);
    // src_id 1 and dst_id 3 are news-a and out-1, from the order in which addStreams added them.
    EXPECT_EQ(records[0].src_id, 1);
    EXPECT_EQ(records[0].dst_id, 3);
    EXPECT_EQ(records[0].src_name, "Alpha One");
    EXPECT_EQ(records[0].priority, 1);
    // Without options the row still has its attribute: every audio stream.
    EXPECT_EQ(records[0].attributes, attributes({{AUDIO_STREAM_PID, -1}}));
    EXPECT_EQ(records[1].src_id, 2);
    // The hex option is stored as the integer 0x102, beside the subtitle PID and the PCR sync.
    EXPECT_EQ(records[1].attributes,
              attributes({{AUDIO_STREAM_PID, 0x102}, {SUBTITLE_STREAM_PID, 260}, {PCR_SYNC, 256}}));

    // disable selects a route by output and priority, and routes() then returns only the other
    // one.
    ok({"route", "disable", "out-1", "--priority", "1"});
    records = routes();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].priority, 2);
    // enable selects the route by its id 1 and brings it back.
    ok({"route", "enable", "1"});
    EXPECT_EQ(routes().size(), 2u);

    // A selector must name one route.
    const Result ambiguous = run({"route", "rm", "out-1"});
    // Both routes of out-1 match a selector without more options, so it is refused with status 2
    // and the count.
    EXPECT_EQ(ambiguous.status, 2);
    EXPECT_NE(ambiguous.err.find("2 routes of output \"out-1\" match"), std::string::npos) << ambiguous.err;
    // --from narrows the selector to news-b's route alone.
    ok({"route", "rm", "out-1", "--from", "news-b"});
    records = routes();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].src_id, 1);
    // One attribute row is left, the audio row of news-a's route; the three rows of news-b's route
    // went with it.
    EXPECT_EQ(queryInt(cfg, "SELECT count(*) FROM remux_config_attribute"), 1);

    // An input goes with its routes.
    EXPECT_NE(ok({"input", "rm", "news-a"}).find("with 1 route"), std::string::npos);
    // Removing news-a took its route with it.
    EXPECT_TRUE(routes().empty());
    EXPECT_EQ(streams(STREAM_INPUT).size(), 1u);
    // No attribute rows remain for node 1, which is news-a.
    EXPECT_EQ(queryInt(cfg, "SELECT count(*) FROM stream_config_attribute WHERE node_id = 1"), 0);
    // "#3" selects the output by id instead of by name.
    ok({"output", "rm", "#3"});
    EXPECT_TRUE(streams(STREAM_OUTPUT).empty());
}

TEST_F(OrrelctlTest, SettingsAndTheOneShotSwitch) {
    addStreams();
    // The timeout is set twice, and the later value replaces the first.
    ok({"set", "mux_switch_up_timeout", "30"});
    ok({"set", "mux_switch_up_auto", "0"});
    ok({"set", "mux_switch_up_timeout", "45"});
    AttributeMap settings;
    persister().loadSysSettings(settings);
    // The system settings hold exactly the two values, with the timeout at 45.
    EXPECT_EQ(settings, attributes({{MUX_SWITCH_UP_TIMEOUT, 45}, {MUX_SWITCH_UP_AUTO, 0}}));
    EXPECT_EQ(ok({"get", "mux_switch_up_timeout"}), "45\n");
    // An unset setting prints an empty line and still exits with 0.
    EXPECT_EQ(ok({"get", "mux_switch_down_timeout"}), "\n");

    std::vector<AttributeChangeRecord> pending;
    // Pending changes of out-1 (node 3) on the one-shot attribute; there are none before any
    // switch-up.
    persister().readAttributeChanges(pending, 3, MUX_SWITCH_UP_ONESHOT);
    EXPECT_TRUE(pending.empty());
    // switch-up records one pending change for the output.
    ok({"switch-up", "out-1"});
    persister().readAttributeChanges(pending, 3, MUX_SWITCH_UP_ONESHOT);
    ASSERT_EQ(pending.size(), 1u);
    // The daemon consumes it; the next request is pending again.
    persister().commitAttributeChange(pending[0]);
    // Cleared so that the next count covers that read alone.
    pending.clear();
    persister().readAttributeChanges(pending, 3, MUX_SWITCH_UP_ONESHOT);
    EXPECT_TRUE(pending.empty());
    // A new request after the commit is pending again.
    ok({"switch-up", "out-1"});
    persister().readAttributeChanges(pending, 3, MUX_SWITCH_UP_ONESHOT);
    EXPECT_EQ(pending.size(), 1u);
    // The request belongs to the output, not to the settings.
    settings.clear();
    persister().loadSysSettings(settings);
    // The one-shot never appears among the system settings.
    EXPECT_EQ(settings.count(MUX_SWITCH_UP_ONESHOT), 0u);
}

TEST_F(OrrelctlTest, RefusedInputNamesTheArgumentAndLeavesTheFileAlone) {
    addStreams();
    // An existing route lets the duplicate and priority cases below meet one.
    ok({"route", "add", "out-1", "--from", "news-a", "--service", "Alpha One", "--priority", "1"});
    struct Case {
        std::vector<std::string> args;
        std::string message;
    };
    const std::vector<Case> cases = {
        {{"input", "add", "x", "--group", "239.1.1:5000", "--if", "eth1"}, "--group"},
        {{"input", "add", "x", "--group", "239.001.1.1:5000", "--if", "eth1"}, "not a dotted IPv4"},
        {{"input", "add", "x", "--group", "239.1.1.9", "--if", "eth1"}, "--group"},
        {{"input", "add", "x", "--group", "239.1.1.9:0", "--if", "eth1"}, "UDP port"},
        {{"input", "add", "x", "--group", "239.1.1.9:65536", "--if", "eth1"}, "UDP port"},
        {{"input", "add", "x", "--group", "239.1.1.9:5000", "--if", "eth1", "--vlan", "0"}, "--vlan"},
        {{"input", "add", "x", "--group", "239.1.1.9:5000", "--if", "eth1", "--vlan", "4095"}, "--vlan"},
        {{"input", "add", "x", "--group", "239.1.1.9:5000", "--if", "eth1", "--source", "198.18.0.1,"},
         "--source"},
        {{"input", "add", "x", "--group", "239.1.1.9:5000", "--if", "eth1", "--igmp-mode", "include"},
         "include needs sources"},
        {{"input", "add", "x", "--group", "239.1.1.9:5000", "--if", "a/b"}, "--if"},
        {{"input", "add", "news-a", "--group", "239.1.1.9:5000", "--if", "eth1"}, "taken"},
        {{"input", "add", "out-1", "--group", "239.1.1.9:5000", "--if", "eth1"}, "taken"},
        {{"input", "add", "123", "--group", "239.1.1.9:5000", "--if", "eth1"}, "NAME"},
        {{"output", "add", "y", "--group", "198.18.0.7:5000", "--if", "eth2"}, "not a multicast address"},
        {{"input", "set", "nope", "vlan=3"}, "unknown input \"nope\""},
        {{"input", "set", "news-a", "vlan=9999"}, "vlan:"},
        {{"input", "set", "news-a", "colour=red"}, "colour: not a setting"},
        {{"input", "set", "news-a", "port="}, "port: needs a value"},
        {{"input", "set", "news-a", "name=news-b"}, "taken"},
        {{"output", "set", "out-1", "vlan=3"}, "vlan: not a setting of an output"},
        {{"output", "set", "out-1", "address=198.18.0.7"}, "not a multicast address"},
        {{"output", "rm", "news-a"}, "unknown output \"news-a\""},
        {{"route", "add", "out-1", "--from", "news-a", "--service", "Alpha One", "--priority", "2"},
         "already takes"},
        {{"route", "add", "out-1", "--from", "news-b", "--service", "Alpha One", "--priority", "1"},
         "--priority"},
        {{"route", "add", "out-1", "--from", "nope", "--service", "S", "--priority", "3"}, "unknown input"},
        {{"route", "add", "news-a", "--from", "news-b", "--service", "S", "--priority", "3"},
         "unknown output"},
        {{"route", "add", "out-1", "--from", "news-b", "--service", "S", "--priority", "3", "--audio-pid",
          "8191"},
         "--audio-pid"},
        {{"route", "add", "out-1", "--from", "news-b", "--service", "S", "--priority", "3", "--pcr-sync",
          "-1"},
         "--pcr-sync"},
        {{"route", "rm", "77"}, "unknown route 77"},
        {{"route", "disable", "out-1", "--priority", "9"}, "no route"},
        {{"set", "mux_switch_up_timeout", "soon"}, "mux_switch_up_timeout"},
        {{"set", "mux_switch_up_oneshot", "1"}, "not a setting"},
        {{"get", "nothing"}, "not a setting"},
        {{"switch-up", "news-a"}, "unknown output"},
        {{"init"}, "exists already"},
        {{"input", "frobnicate"}, ""},
    };
    // One snapshot before every case; all of them together must leave the file as it was.
    const std::string before = fileBytes(cfg);
    for (const Case& c : cases) {
        const Result r = run(c.args);
        EXPECT_EQ(r.status, 2) << c.args[0] << " " << c.args[1] << ": " << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        // A refusal prints nothing on stdout.
        EXPECT_TRUE(r.out.empty()) << r.out;
    }
    EXPECT_EQ(fileBytes(cfg), before);

    // A missing database is bad input too, and is not created.
    const std::string missing = dir.path + "/none.db";
    // Each command names the missing file in a different place; the last one names it as the
    // status database beside an existing configuration.
    for (const auto& args : std::vector<std::vector<std::string>>{
             {"orrelctl", "--cfg-db", missing, "input", "list"},
             {"orrelctl", "--cfg-db", missing, "status"},
             {"orrelctl", "--status-db", missing, "--cfg-db", cfg, "alarms", "watch"}}) {
        std::vector<const char*> argv;
        for (const auto& a : args) {
            argv.push_back(a.c_str());
        }
        std::ostringstream out, err;
        OrrelctlContext context{out, err};
        // A missing database exits with 2, like other bad input.
        EXPECT_EQ(orrelctlMain(static_cast<int>(argv.size()), argv.data(), context), 2) << err.str();
        EXPECT_NE(err.str().find("does not exist"), std::string::npos) << err.str();
    }
    // access with F_OK fails, so no file was created at the missing path.
    EXPECT_NE(access(missing.c_str(), F_OK), 0);
}

// Front ends other than the command line get the same checks from the editor itself.
TEST_F(OrrelctlTest, TheEditorChecksWhatOtherCallersGiveIt) {
    addStreams();
    // The editor is used directly, without the command-line parsing.
    ConfigEditor editor(cfg);
    ConfigEditor::StreamSpec good;
    good.label = "news-c";
    good.address = "239.1.1.3";
    good.port = 5000;
    good.ifname = "eth1";
    // Five copies of a good spec, each broken in one field: a name with a space, a three-part
    // address, port 70000, VLAN 4095, and a multicast address as source.
    std::vector<ConfigEditor::StreamSpec> bad(5, good);
    bad[0].label = "a b";
    bad[1].address = "239.1.1";
    bad[2].port = 70000;
    bad[3].vlan = 4095;
    bad[4].sources = "239.0.0.1";
    const std::string before = fileBytes(cfg);
    for (const auto& spec : bad) {
        // Each broken spec throws BadInput.
        EXPECT_THROW(editor.addStream(STREAM_INPUT, spec), BadInput);
    }
    // The fifth field, audio_pid, is 8191 and is refused.
    ConfigEditor::RouteSpec route{"out-1", "news-a", "S", 1, 8191, {}, {}};
    EXPECT_THROW(editor.addRoute(route), BadInput);
    route.audio_pid.reset();
    // With the PID gone, priority -1 alone is refused.
    route.priority = -1;
    EXPECT_THROW(editor.addRoute(route), BadInput);
    // None of the refused calls wrote to the file.
    EXPECT_EQ(fileBytes(cfg), before);
    // The good spec is then accepted with a positive id, so the failures came from the broken
    // fields alone.
    EXPECT_GT(editor.addStream(STREAM_INPUT, good), 0);
}

TEST_F(OrrelctlTest, InitMakesDatabasesTheDaemonOpensAndTouchesNoExistingFile) {
    const std::string new_cfg = dir.path + "/new_config.db";
    const std::string new_status = dir.path + "/new_status.db";
    // argv is built by hand because run() would point at the fixture's existing files.
    std::vector<std::string> args{"orrelctl", "--cfg-db", new_cfg, "--status-db", new_status, "init"};
    std::vector<const char*> argv;
    for (const auto& a : args) {
        argv.push_back(a.c_str());
    }
    std::ostringstream out, err;
    OrrelctlContext context{out, err};
    ASSERT_EQ(orrelctlMain(static_cast<int>(argv.size()), argv.data(), context), 0) << err.str();
    // The daemon's persister opens the new files, and init() must return 0.
    SqlitePersister made(new_cfg, new_status, lock);
    EXPECT_EQ(made.init(), 0);
    // The label attribute type is registered in the new configuration.
    EXPECT_EQ(made.attributeTypes().at("label"), 1);
    // The new status database holds one row in tree_status_changed.
    EXPECT_EQ(queryInt(new_status, "SELECT count(*) FROM tree_status_changed"), 1);

    // With only the status file present, init refuses and makes no configuration file.
    ASSERT_EQ(std::remove(new_cfg.c_str()), 0);
    // Taken so the refused second init can be shown to leave the status file unchanged.
    const std::string status_before = fileBytes(new_status);
    // The same argv again, now with only the status file present, must be refused with 2.
    EXPECT_EQ(orrelctlMain(static_cast<int>(argv.size()), argv.data(), context), 2);
    // No configuration file was made.
    EXPECT_NE(access(new_cfg.c_str(), F_OK), 0);
    EXPECT_EQ(fileBytes(new_status), status_before);
}

TEST_F(OrrelctlTest, ADatabaseHeldBeyondTheBusyTimeoutIsARuntimeFailure) {
    addStreams();
    const std::string before = fileBytes(cfg);
    // Another connection takes the write lock on the configuration database.
    LockHolder holder(cfg, "BEGIN IMMEDIATE;");
    ASSERT_TRUE(holder.hold());
    // The add cannot get the lock and fails with status 1, a runtime failure, where bad input
    // gives 2.
    const Result r = run({"input", "add", "news-c", "--group", "239.1.1.3:5000", "--if", "eth1"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("database is locked"), std::string::npos) << r.err;
    // Reading needs no write lock.
    EXPECT_EQ(run({"input", "list"}).status, 0);
    // The lock must be released before the file is compared and the add repeated.
    ASSERT_TRUE(holder.release());
    // The failed add wrote nothing.
    EXPECT_EQ(fileBytes(cfg), before);
    // Once the lock is gone, the same add succeeds.
    ok({"input", "add", "news-c", "--group", "239.1.1.3:5000", "--if", "eth1"});
    EXPECT_EQ(streams(STREAM_INPUT).size(), 3u);
}

TEST_F(OrrelctlTest, AChangeWakesTheDaemonsWatcher) {
    std::mutex mutex;
    std::condition_variable woken;
    int wakes = 0;
    // The callback may run on the monitor's thread, so wakes changes only under the mutex and
    // waiters are notified.
    ConfigMonitor monitor(cfg, [&] {
        std::lock_guard<std::mutex> lock_(mutex);
        ++wakes;
        woken.notify_all();
    });
    // run() blocks, so it gets its own thread.
    std::thread thread([&] { monitor.run(); });
    // Polls up to 500 × 10 ms = 5 s for the watch to be in place, so the change below comes after
    // it.
    for (int i = 0; i < 500 && !monitor.watching(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(monitor.watching());
    // The baseline is read under the mutex, so wakes that came before the change do not count.
    int before;
    {
        std::lock_guard<std::mutex> lock_(mutex);
        before = wakes;
    }
    // A change made through orrelctl, as an operator would make it.
    ok({"input", "add", "news-a", "--group", "239.1.1.1:5000", "--if", "eth1"});
    {
        std::unique_lock<std::mutex> lock_(mutex);
        // The predicate form ignores spurious wakeups and gives false only if 10 s pass without a
        // new wake.
        EXPECT_TRUE(woken.wait_for(lock_, std::chrono::seconds(10), [&] { return wakes > before; }));
    }
    // stop() comes before join(); otherwise join would wait on a run() that does not return.
    monitor.stop();
    thread.join();
}

TEST_F(OrrelctlTest, TheBinaryEndsWithTheStatusOfItsCommand) {
    // The built program runs as a separate process on the fixture's files.
    const std::string tool = std::string(ORRELCTL_BINARY) + " --cfg-db " + cfg + " --status-db " + status;
    auto exitStatus = [](const std::string& command) {
        // Output is discarded, and WIFEXITED/WEXITSTATUS unpack the wait status from system; -1
        // marks a process that did not exit normally.
        const int raw = std::system((command + " >/dev/null 2>&1").c_str());
        return WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    };
    // --help exits with 0.
    EXPECT_EQ(exitStatus(tool + " --help"), 0);
    EXPECT_EQ(exitStatus(tool + " input add a --group 239.1.1.1:5000 --if eth1"), 0);
    // Port 99999 is bad input and exits with 2.
    EXPECT_EQ(exitStatus(tool + " input add b --group 239.1.1.1:99999 --if eth1"), 2);
    // No command at all exits with 2.
    EXPECT_EQ(exitStatus(tool), 2);
    // status with --json exits with 0.
    EXPECT_EQ(exitStatus(tool + " status --json"), 0);
    // Only "a" was added; the refused "b" left nothing.
    EXPECT_EQ(streams(STREAM_INPUT).size(), 1u);
}

}  // namespace
