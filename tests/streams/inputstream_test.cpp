// The status visit of an input: transport streams that ffmpeg made fed to its demultiplexer,
// the engine's byte counters fed with frames of known size, and program tables that share,
// renumber and move PIDs; after each visit the tree's shape and its rows in a model of the
// status database.
#include "streams/inputstream.h"

#include <gtest/gtest.h>

#include <chrono>
#include <climits>
#include <map>
#include <memory>
#include <set>
#include <utility>
#include <vector>

#include "dvb/psisi/nit.h"
#include "dvb/psisi/pat.h"
#include "dvb/psisi/pmt.h"
#include "dvb/psisi_test_support.h"
#include "net/linux_pf_packet/ethlinuxif.h"
#include "status_support.h"

namespace {

using status_test::childPids;
using status_test::elementary;
using status_test::expectWellFormed;
using status_test::feed;
using status_test::nit;
using status_test::noneStored;
using status_test::pat;
using status_test::pmt;
using status_test::service;
using status_test::StatusRows;
using status_test::streamNode;
using status_test::value;
using ts_fixture::Packet;

constexpr int CONFIG_ID = 41;
constexpr int64_t SECOND = 1000000000;

Node inputConfig() {
    Node config(NODE_STREAM);
    config.database_id = CONFIG_ID;
    return config;
}

// An input stream on an engine of its own (only its counters are used) and a clock of the test.
struct Input {
    explicit Input(unsigned sid = 1)
        : engine(std::make_unique<EthLinuxIf>()), stream(sid, inputConfig(), *engine) {
        stream.setClock([this] { return now; });
        stream.init();
    }
    InputMux& mux() { return *stream.input_mux; }

    std::unique_ptr<EthLinuxIf> engine;
    InputStream stream;
    int64_t now = 5 * SECOND;
};

// The packets as datagrams of seven, through the engine's dissector: what the engine counts.
void receive(EthLinuxIf& engine, unsigned sid, const std::vector<Packet>& packets) {
    constexpr unsigned MAC = 80;
    std::vector<unsigned char> slot(MAC + 42 + 7 * 188);
    auto* frame = reinterpret_cast<frame_map*>(slot.data());
    frame->tp_mac = MAC;
    frame->tp_len = frame->tp_snaplen = 42 + 7 * 188;
    for (size_t i = 0; i + 7 <= packets.size(); i += 7) {
        for (unsigned k = 0; k < 7; ++k) {
            std::copy(packets[i + k].begin(), packets[i + k].end(), slot.begin() + MAC + 42 + 188 * k);
        }
        engine.dissector_delegates[7](sid, frame);
    }
}

// Packets carrying nothing but their PID.
std::vector<Packet> packetsOf(const std::vector<int>& pids) {
    std::vector<Packet> packets;
    for (int pid : pids) {
        Packet p{};
        p[0] = 0x47;
        p[1] = static_cast<unsigned char>(pid >> 8);
        p[2] = static_cast<unsigned char>(pid);
        p[3] = 0x10;
        packets.push_back(p);
    }
    return packets;
}

class InputStatus : public ::testing::Test {
  protected:
    void SetUp() override {
        psisi_test::initCrc();
        ASSERT_FALSE(two().empty()) << "ffmpeg could not make the test stream";
    }
    const std::vector<Packet>& two() { return ts_fixture::twoPrograms().packets; }
};

TEST_F(InputStatus, ServicesAppearWithTheirPmtsAndTakeTheSdtNames) {
    Input in;
    StatusRows rows;

    // The PAT alone: programs are known, but without a PMT there is nothing to show.
    feed(in.mux(), two(), [](int pid) { return pid == 0; });
    ASSERT_EQ(in.mux().programs.size(), 2u);
    rows.pass(in.stream);
    ASSERT_EQ(in.stream.status_tree.nodes.size(), 1u);
    const auto stream_node = streamNode(in.stream);
    EXPECT_EQ(stream_node->config_id, CONFIG_ID);
    EXPECT_EQ(value(stream_node, TR101290_ERROR), AttributeValue(""));
    EXPECT_EQ(value(stream_node, BITRATE), AttributeValue(0));

    // The PMTs without the SDT: services under their numbers, with their streams.
    feed(in.mux(), two(), [](int pid) { return pid != 0x11; });
    rows.pass(in.stream);
    expectWellFormed(in.stream.status_tree);
    rows.expectInStep(in.stream);
    EXPECT_EQ(in.stream.status_tree.nodes.size(), 1u + 2 + 5);
    struct Expected {
        int program;
        std::set<int> pids;
    };
    for (const Expected& e : {Expected{1, {0x100, 0x101, 0x102}}, Expected{2, {0x103, 0x104}}}) {
        SCOPED_TRACE(e.program);
        const auto svc = service(in.stream, e.program);
        ASSERT_TRUE(svc);
        EXPECT_EQ(value(svc, SERVICE_NAME), AttributeValue(std::to_string(e.program)));
        EXPECT_EQ(value(svc, SERVICE_TYPE), AttributeValue(22));
        EXPECT_EQ(childPids(svc), e.pids);
        const ProgramInformation& record = in.mux().programs.at(e.program);
        for (int pid : e.pids) {
            const auto es = elementary(in.stream, pid);
            EXPECT_EQ(value(es, ES_TYPE), AttributeValue(static_cast<int>(record.streams.at(pid).es_class)));
            for (const auto& [name, v] : record.streams.at(pid).attributes) {
                EXPECT_EQ(value(es, name), v) << name;
            }
            EXPECT_EQ(value(es, BITRATE), AttributeValue(0)) << "first visit";
        }
    }
    EXPECT_EQ(value(elementary(in.stream, 0x100), NODE_NAME), AttributeValue("256 MPEG-2 Video"));
    EXPECT_EQ(value(elementary(in.stream, 0x102), NODE_NAME), AttributeValue("258 MPEG-1 Audio, deu"));
    EXPECT_EQ(value(elementary(in.stream, 0x102), ISO_639_LANGUAGE_CODE), AttributeValue("deu"));

    // The SDT's names replace the defaults, and only the changed values are written again.
    feed(in.mux(), two(), [](int pid) { return pid == 0x11; });
    in.now += SECOND;
    rows.visit(in.stream);
    const auto alpha = service(in.stream, 1);
    EXPECT_EQ(value(alpha, SERVICE_NAME), AttributeValue("Alpha One"));
    EXPECT_EQ(value(alpha, PROVIDER_NAME), AttributeValue("Provider A"));
    EXPECT_EQ(value(service(in.stream, 2), SERVICE_NAME), AttributeValue("Beta Two"));
    EXPECT_EQ(value(alpha, SERVICE_TYPE), in.mux().programs.at(1).service_attributes.at(SERVICE_TYPE));
    EXPECT_FALSE(alpha->attributes.at(SERVICE_NAME).stored);
    EXPECT_TRUE(alpha->attributes.at(SERVICE_ID).stored);
    EXPECT_TRUE(elementary(in.stream, 0x101)->attributes.at(NODE_NAME).stored);
    rows.commit(in.stream);
    rows.expectInStep(in.stream);
}

TEST_F(InputStatus, ProgramLeavingThePatLosesItsNodes) {
    Input in;
    StatusRows rows;
    feed(in.mux(), two());
    rows.pass(in.stream);
    const auto beta = service(in.stream, 2);
    ASSERT_TRUE(beta);

    status_test::deliver(in.mux(), pat(1, {{1, 0x1000}}));
    rows.pass(in.stream);
    expectWellFormed(in.stream.status_tree);
    rows.expectInStep(in.stream);
    EXPECT_FALSE(service(in.stream, 2));
    EXPECT_FALSE(elementary(in.stream, 0x103));
    EXPECT_FALSE(elementary(in.stream, 0x104));
    EXPECT_EQ(in.stream.status_tree.nodes.size(), 1u + 1 + 3);
    // Nothing holds the dropped nodes any more.
    EXPECT_EQ(streamNode(in.stream)->children.size(), 1u);
    EXPECT_TRUE(beta->children.empty());
    EXPECT_EQ(beta.use_count(), 1);
}

TEST_F(InputStatus, PatAlarmAppearsAndClears) {
    Input in;
    feed(in.mux(), two());
    in.stream.beginStatusVisit();
    const auto stream_node = streamNode(in.stream);
    EXPECT_EQ(value(stream_node, TR101290_ERROR), AttributeValue(""));

    // The PAT last seen three seconds ago.
    {
        std::lock_guard<std::recursive_mutex> guard(in.mux().lock);
        in.mux().last_pat_time -= std::chrono::seconds(3);
    }
    in.mux().input(nullptr);
    in.stream.beginStatusVisit();
    EXPECT_EQ(value(stream_node, TR101290_ERROR), AttributeValue("PAT repetition interval exceeded 2s"));
    EXPECT_FALSE(stream_node->attributes.at(TR101290_ERROR).stored);
    // The services stay while the PAT is missing.
    EXPECT_TRUE(service(in.stream, 1));

    stream_node->attributes.at(TR101290_ERROR).stored = true;
    feed(in.mux(), two(), [](int pid) { return pid == 0; });
    in.stream.beginStatusVisit();
    EXPECT_EQ(value(stream_node, TR101290_ERROR), AttributeValue(""));
    EXPECT_FALSE(stream_node->attributes.at(TR101290_ERROR).stored);
}

TEST_F(InputStatus, NetworkNameIsTakenOnceFromACompleteNit) {
    Input complete;
    status_test::deliver(complete.mux(), nit(0, "First"));
    complete.stream.beginStatusVisit();
    EXPECT_EQ(value(streamNode(complete.stream), NETWORK_NAME), AttributeValue("First"));
    status_test::deliver(complete.mux(), nit(1, "Second"));
    complete.stream.beginStatusVisit();
    EXPECT_EQ(value(streamNode(complete.stream), NETWORK_NAME), AttributeValue("First"));

    // Section 1 of 2 missing, then two sections of different versions.
    Input partial(2);
    status_test::deliver(partial.mux(), nit(0, "Part", 0, 1));
    partial.stream.beginStatusVisit();
    EXPECT_EQ(streamNode(partial.stream)->attributes.count(NETWORK_NAME), 0u);
    status_test::deliver(partial.mux(), nit(1, "Part", 1, 1));
    partial.stream.beginStatusVisit();
    EXPECT_EQ(streamNode(partial.stream)->attributes.count(NETWORK_NAME), 0u);
}

TEST_F(InputStatus, BitratesFromTheEngineCounters) {
    Input in;
    feed(in.mux(), two());
    const std::vector<Packet>& packets = two();
    const size_t counted = packets.size() / 7 * 7;
    std::map<int, uint64_t> per_pid;
    for (size_t i = 0; i < counted; ++i) {
        ++per_pid[ts_fixture::pidOf(packets[i].data())];
    }

    // The first visit has nothing to compare with: 0, and the counters start afresh.
    receive(*in.engine, 1, packets);
    in.stream.beginStatusVisit();
    EXPECT_EQ(value(streamNode(in.stream), BITRATE), AttributeValue(0));
    EXPECT_EQ(value(elementary(in.stream, 0x100), BITRATE), AttributeValue(0));

    // 1.5 s later: bytes x 8 x 10^6 / 1 500 000 us.
    receive(*in.engine, 1, packets);
    in.now += 3 * SECOND / 2;
    in.stream.beginStatusVisit();
    const auto rate = [](uint64_t bytes, uint64_t us) { return static_cast<int>(bytes * 8 * 1000000 / us); };
    EXPECT_EQ(value(streamNode(in.stream), BITRATE), AttributeValue(rate(counted * 188, 1500000)));
    for (int pid : {0x100, 0x101, 0x102, 0x103, 0x104}) {
        ASSERT_GT(per_pid[pid], 0u);
        EXPECT_EQ(value(elementary(in.stream, pid), BITRATE),
                  AttributeValue(rate(per_pid[pid] * 188, 1500000)))
            << pid;
    }

    // No time gone by: no rate, and the bytes wait for the next sample instead of being lost.
    receive(*in.engine, 1, packets);
    in.stream.beginStatusVisit();
    EXPECT_EQ(value(streamNode(in.stream), BITRATE), AttributeValue(0));
    EXPECT_EQ(value(elementary(in.stream, 0x101), BITRATE), AttributeValue(0));
    receive(*in.engine, 1, packets);
    in.now += SECOND;
    in.stream.beginStatusVisit();
    EXPECT_EQ(value(streamNode(in.stream), BITRATE), AttributeValue(rate(2 * counted * 188, 1000000)));
    EXPECT_EQ(value(elementary(in.stream, 0x101), BITRATE),
              AttributeValue(rate(2 * per_pid[0x101] * 188, 1000000)));

    // A clock that went back gives no rate either.
    receive(*in.engine, 1, packets);
    in.now -= SECOND;
    in.stream.beginStatusVisit();
    EXPECT_EQ(value(streamNode(in.stream), BITRATE), AttributeValue(0));
    in.now += 2 * SECOND;
    in.stream.beginStatusVisit();
    EXPECT_EQ(value(streamNode(in.stream), BITRATE), AttributeValue(rate(counted * 188, 1000000)));
}

TEST_F(InputStatus, ValuesOfAnotherKindAreReplaced) {
    Input in;
    feed(in.mux(), two());
    in.stream.beginStatusVisit();
    const auto stream_node = streamNode(in.stream);
    const auto alpha = service(in.stream, 1);
    const auto video = elementary(in.stream, 0x100);
    // Values of the other kind under names the visit writes, as a row read back or a
    // descriptor attribute of the same name could leave them.
    stream_node->attributes[BITRATE] = AttributeValue("fast");
    stream_node->attributes[TR101290_ERROR] = AttributeValue(7);
    alpha->attributes[SERVICE_NAME] = AttributeValue(5);
    video->attributes[BITRATE] = AttributeValue("1 Mbit/s");
    video->attributes[PMT_STREAM_TYPE] = AttributeValue(2);
    for (const auto& node : {stream_node, alpha, video}) {
        for (auto& a : node->attributes) {
            a.second.stored = true;
        }
    }

    in.now += SECOND;
    ASSERT_NO_THROW(in.stream.beginStatusVisit());
    EXPECT_EQ(value(stream_node, BITRATE), AttributeValue(0));
    EXPECT_EQ(value(stream_node, TR101290_ERROR), AttributeValue(""));
    EXPECT_EQ(value(alpha, SERVICE_NAME), AttributeValue("Alpha One"));
    EXPECT_EQ(value(video, BITRATE), AttributeValue(0));
    EXPECT_EQ(value(video, PMT_STREAM_TYPE),
              in.mux().programs.at(1).streams.at(0x100).attributes.at(PMT_STREAM_TYPE));
    for (const auto& [node, name] :
         std::vector<std::pair<std::shared_ptr<Node>, std::string>>{{stream_node, BITRATE},
                                                                    {stream_node, TR101290_ERROR},
                                                                    {alpha, SERVICE_NAME},
                                                                    {video, BITRATE},
                                                                    {video, PMT_STREAM_TYPE}}) {
        EXPECT_FALSE(node->attributes.at(name).stored) << name;
    }
    EXPECT_TRUE(video->attributes.at(PID).stored);
}

// Program tables given as decoded sections; every step is one status pass.
class TreeSequence : public ::testing::Test {
  protected:
    void pass() {
        in.now += SECOND;
        rows.visit(in.stream);
        expectWellFormed(in.stream.status_tree);
        rows.expectInStep(in.stream);
    }
    void commit() { rows.commit(in.stream); }

    Input in;
    StatusRows rows;
};

TEST_F(TreeSequence, SharedPidFollowsTheServiceThatStillListsIt) {
    status_test::deliver(in.mux(), pat(0, {{1, 0x1000}, {2, 0x1001}}));
    status_test::deliver(in.mux(), pmt(1, 0, {{0x100, ES_VIDEO}, {0x101, ES_AUDIO}}));
    status_test::deliver(in.mux(), pmt(2, 0, {{0x200, ES_VIDEO}, {0x101, ES_AUDIO}}));
    pass();
    commit();
    EXPECT_EQ(in.stream.status_tree.nodes.size(), 1u + 2 + 3);
    const auto shared = elementary(in.stream, 0x101);
    const auto holder = shared->parent.lock();
    ASSERT_TRUE(holder);
    const int held_by = holder->attributes.at(SERVICE_ID).get<int>();
    const int other = held_by == 1 ? 2 : 1;
    EXPECT_EQ(childPids(service(in.stream, other)).count(0x101), 0u);

    // The shared audio is one stream: read once, its rate is not lost to the second program.
    receive(*in.engine, 1, packetsOf({0x101, 0x101, 0x101, 0x101, 0x101, 0x100, 0x200}));
    pass();
    commit();
    EXPECT_EQ(value(shared, BITRATE), AttributeValue(5 * 188 * 8));
    EXPECT_EQ(value(elementary(in.stream, 0x100), BITRATE), AttributeValue(188 * 8));

    // The service holding the shared stream leaves: the stream goes under the other one with a
    // row of its own, and everything it shows is written there again.
    status_test::deliver(in.mux(), pat(1, {{other, 0x1000 + other - 1}}));
    in.now += SECOND;
    in.stream.beginStatusVisit();
    EXPECT_EQ(shared->parent.lock(), service(in.stream, other));
    EXPECT_EQ(shared->database_id, -1);
    EXPECT_TRUE(noneStored(*shared));
    EXPECT_EQ(shared->attributes.count(ISO_639_LANGUAGE_CODE), 1u);
    rows.visit(in.stream);
    expectWellFormed(in.stream.status_tree);
    rows.expectInStep(in.stream);
    commit();
    EXPECT_FALSE(service(in.stream, held_by));
    EXPECT_EQ(in.stream.status_tree.nodes.size(), 1u + 1 + 2);
    EXPECT_EQ(holder.use_count(), 1);

    // Steady from then on: the same rows.
    std::vector<int> ids;
    for (const auto& n : in.stream.status_tree.nodes) {
        ids.push_back(n->database_id);
    }
    pass();
    for (size_t i = 0; i < ids.size(); ++i) {
        EXPECT_EQ(in.stream.status_tree.nodes[i]->database_id, ids[i]);
    }

    // The program coming and going again does not make the tree grow.
    for (int version = 2; version < 8; ++version) {
        if (version % 2 == 0) {
            status_test::deliver(in.mux(), pat(version, {{1, 0x1000}, {2, 0x1001}}));
            status_test::deliver(in.mux(), pmt(held_by, version, {{0x300, ES_VIDEO}, {0x101, ES_AUDIO}}));
        } else {
            status_test::deliver(in.mux(), pat(version, {{other, 0x1000 + other - 1}}));
        }
        pass();
        commit();
    }
    EXPECT_EQ(in.stream.status_tree.nodes.size(), 1u + 1 + 2);
    EXPECT_EQ(streamNode(in.stream)->children.size(), 1u);
}

TEST_F(TreeSequence, RenumberedProgramKeepsItsStreamsUnderTheNewNumber) {
    status_test::deliver(in.mux(), pat(0, {{1, 0x1000}}));
    status_test::deliver(in.mux(), pmt(1, 0, {{0x100, ES_VIDEO}, {0x101, ES_AUDIO}}));
    pass();
    commit();

    status_test::deliver(in.mux(), pat(1, {{3, 0x1000}}));
    status_test::deliver(in.mux(), pmt(3, 0, {{0x100, ES_VIDEO}, {0x101, ES_AUDIO}}));
    pass();
    EXPECT_FALSE(service(in.stream, 1));
    ASSERT_TRUE(service(in.stream, 3));
    EXPECT_EQ(childPids(service(in.stream, 3)), (std::set<int>{0x100, 0x101}));
    EXPECT_EQ(in.stream.status_tree.nodes.size(), 1u + 1 + 2);
    EXPECT_EQ(streamNode(in.stream)->children.size(), 1u);
    // The streams' values go to their new rows: before the commit none is stored.
    EXPECT_TRUE(noneStored(*elementary(in.stream, 0x101)));
    EXPECT_EQ(value(elementary(in.stream, 0x101), ES_TYPE), AttributeValue(static_cast<int>(ES_AUDIO)));
}

TEST_F(TreeSequence, MovedPidLeavesItsOldService) {
    status_test::deliver(in.mux(), pat(0, {{1, 0x1000}, {2, 0x1001}}));
    status_test::deliver(in.mux(), pmt(1, 0, {{0x100, ES_VIDEO}, {0x101, ES_AUDIO}}));
    status_test::deliver(in.mux(), pmt(2, 0, {{0x200, ES_VIDEO}}));
    pass();
    commit();
    const auto moved = elementary(in.stream, 0x101);
    EXPECT_EQ(moved->parent.lock(), service(in.stream, 1));

    status_test::deliver(in.mux(), pmt(1, 1, {{0x100, ES_VIDEO}}));
    status_test::deliver(in.mux(), pmt(2, 1, {{0x200, ES_VIDEO}, {0x101, ES_AUDIO}}));
    pass();
    EXPECT_EQ(childPids(service(in.stream, 1)), (std::set<int>{0x100}));
    EXPECT_EQ(childPids(service(in.stream, 2)), (std::set<int>{0x200, 0x101}));
    EXPECT_EQ(elementary(in.stream, 0x101), moved);
    EXPECT_TRUE(noneStored(*moved));
    commit();
    pass();
    EXPECT_EQ(childPids(service(in.stream, 2)), (std::set<int>{0x200, 0x101}));
}

// Rows that went away under the tree (deleted by the management side, or by the cascade of a
// parent row) are found at the start of a pass: those nodes and everything below them are
// inserted again with all their values.
TEST_F(TreeSequence, NodesWhoseRowsAreGoneAreInsertedAgain) {
    status_test::deliver(in.mux(), pat(0, {{1, 0x1000}, {2, 0x1001}}));
    status_test::deliver(in.mux(), pmt(1, 0, {{0x100, ES_VIDEO}, {0x101, ES_AUDIO}}));
    status_test::deliver(in.mux(), pmt(2, 0, {{0x200, ES_VIDEO}}));
    pass();
    commit();
    const auto first = service(in.stream, 1);
    const int first_row = first->database_id;
    const int second_row = service(in.stream, 2)->database_id;
    rows.erase(first_row);

    in.stream.resetMissingRows(rows.rows());
    for (const auto& node : {first, elementary(in.stream, 0x100), elementary(in.stream, 0x101)}) {
        EXPECT_EQ(node->database_id, -1);
        EXPECT_TRUE(noneStored(*node));
    }
    EXPECT_EQ(service(in.stream, 2)->database_id, second_row);
    EXPECT_TRUE(service(in.stream, 2)->attributes.at(SERVICE_ID).stored);
    pass();
    EXPECT_GT(first->database_id, 0);
    EXPECT_NE(first->database_id, first_row);
    EXPECT_EQ(rows.size(), 1u + 2 + 3);

    // A row given to a node: none of its values is in it yet.
    Node node(NODE_SERVICE);
    node.setAttribute(SERVICE_ID, 9);
    node.attributes.at(SERVICE_ID).stored = true;
    Stream::assignRow(node, 77);
    EXPECT_EQ(node.database_id, 77);
    EXPECT_TRUE(noneStored(node));
}

}  // namespace
