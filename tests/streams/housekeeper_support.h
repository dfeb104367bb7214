// A housekeeper on real configuration and status databases made from the schemas, with streams
// that stand in for what the stream manager makes on a working engine: the configuration rows are
// written as the management application writes them, and each stream is entered in the manager
// exactly as createStream enters it, on an engine that is never started.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "dvb/inputmux.h"
#include "dvb/muxer.h"
#include "dvb/outputmux.h"
#include "dvb/psisi_test_support.h"
#include "net/linux_pf_packet/ethlinuxif.h"
#include "orm/attributenames.h"
#include "orm/dbfixture.h"
#include "orm/sqlitepersister.h"
#include "status_support.h"
#include "streams/housekeeper.h"
#include "streams/inputstream.h"
#include "streams/outputstream.h"
#include "streams/streammanager.h"
#include "utils.h"

namespace housekeeper_test {

// Configuration rows, written as the management application writes them.
class Config {
  public:
    explicit Config(std::string path_) : path(std::move(path_)) {}

    void stream(int id, int direction, int port, const std::string& address) {
        execSql(path, utils::string_format("INSERT INTO stream_config (id, node_type) VALUES (%d, 0);", id));
        attribute(id, STREAM_TYPE, "0");
        attribute(id, STREAM_DIRECTION, std::to_string(direction));
        attribute(id, MCAST_IP_ADDR, address);
        attribute(id, MCAST_PORT, std::to_string(port));
        attribute(id, IFNAME, "eth9");
    }
    void input(int id, int port = 5000) { stream(id, STREAM_INPUT, port, "239.1.1." + std::to_string(id)); }
    void output(int id) { stream(id, STREAM_OUTPUT, 1234, "239.2.2." + std::to_string(id)); }
    void attribute(int node, const std::string& name, const std::string& value) {
        execSql(path,
                utils::string_format("INSERT OR REPLACE INTO stream_config_attribute (node_id, attr_id, "
                                     "attr_value) VALUES (%d, '%s', '%s');",
                                     node, name.c_str(), value.c_str()));
    }
    // A remux row; the daemon reads only rows with at least one attribute.
    void remux(int id, int src, const std::string& service, int dst, int priority,
               const std::map<std::string, std::string>& attributes = {{AUDIO_STREAM_PID, "-1"}}) {
        execSql(path, utils::string_format("INSERT INTO remux_config (id, src_id, src_service_name, dst_id, "
                                           "priority) VALUES (%d, %d, '%s', %d, %d);",
                                           id, src, service.c_str(), dst, priority));
        for (const auto& [name, value] : attributes) {
            execSql(path,
                    utils::string_format("INSERT INTO remux_config_attribute (node_id, attr_id, attr_value) "
                                         "VALUES (%d, '%s', '%s');",
                                         id, name.c_str(), value.c_str()));
        }
    }
    void setting(const std::string& name, const std::string& value) {
        execSql(path,
                utils::string_format(
                    "INSERT OR REPLACE INTO sys_config_attribute (attr_id, attr_value) VALUES ('%s', '%s');",
                    name.c_str(), value.c_str()));
    }
    // A pending change of an output's "mux_switch_up_oneshot", as an operator's request writes it.
    void requestSwitchUp(int output) {
        attribute(output, MUX_SWITCH_UP_ONESHOT, "1");
        execSql(path,
                utils::string_format(
                    "INSERT INTO stream_config_attribute_change (stream_config_attribute_id) SELECT id FROM "
                    "stream_config_attribute WHERE node_id = %d AND attr_id = '%s';",
                    output, MUX_SWITCH_UP_ONESHOT.c_str()));
    }
    int pendingSwitchUps(int output) {
        return queryInt(
            path, utils::string_format(
                      "SELECT count(*) FROM stream_config_attribute_change c, stream_config_attribute a "
                      "WHERE c.stream_config_attribute_id = a.id AND a.node_id = %d AND a.attr_id = "
                      "'%s' AND c.committed = 0",
                      output, MUX_SWITCH_UP_ONESHOT.c_str()));
    }

    std::string path;
};

class HouseKeeperFixture : public DbFixture {
  protected:
    void SetUp() override {
        DbFixture::SetUp();
        psisi_test::initCrc();
        config = std::make_unique<Config>(cfg);
    }
    void TearDown() override {
        keeper.reset();
        manager.reset();
    }

    // The persister opened, as the housekeeper's thread does first. Processes that stand for the
    // management side are forked before this.
    void open() {
        persister = std::make_unique<SqlitePersister>(cfg, status, lock);
        persister->init();
        manager = std::make_unique<StreamManager>(EthLinuxIf::getInstance(), muxer);
        keeper = std::make_unique<HouseKeeper>(*manager, engine, persister.get());
    }

    // Streams for every configured stream without one, entered as createStream enters them.
    void materialise() {
        for (StreamDirection direction : {STREAM_OUTPUT, STREAM_INPUT}) {
            std::vector<Node> nodes;
            persister->readStreamConfig(&nodes, direction);
            for (const Node& node : nodes) {
                if (manager->getStream(node) != nullptr) {
                    continue;
                }
                const unsigned sid = manager->allocateSid(direction);
                std::shared_ptr<Stream> stream;
                if (direction == STREAM_INPUT) {
                    auto input = std::make_shared<InputStream>(sid, node, engine);
                    input->setClock([this] { return clock_ns; });
                    stream = input;
                } else {
                    stream = std::make_shared<OutputStream>(sid, node, *manager);
                }
                stream->init();
                stream->visited = true;
                manager->streams[sid] = stream;
                manager->config_ids[node.database_id] = sid;
            }
        }
    }

    InputStream& input(int config_id) {
        InputStream* in = manager->getInputStream(manager->dbIdToSid(config_id));
        EXPECT_NE(in, nullptr) << config_id;
        return *in;
    }
    OutputMux& output(int config_id) {
        OutputStream* out = manager->getOutputStream(manager->dbIdToSid(config_id));
        EXPECT_NE(out, nullptr) << config_id;
        return *out->output_mux;
    }
    // Programs with one video and one audio stream each, PMT PID 0x1000 + program.
    void announce(int config_id, int version, const std::vector<int>& programs) {
        InputMux& mux = *input(config_id).input_mux;
        std::unordered_map<int, int> pat;
        for (int p : programs) {
            pat[p] = 0x1000 + p;
        }
        status_test::deliver(mux, status_test::pat(version, pat));
        for (int p : programs) {
            status_test::deliver(
                mux, status_test::pmt(p, version, {{0x100 + 2 * p, ES_VIDEO}, {0x101 + 2 * p, ES_AUDIO}}));
        }
    }
    // The input program on air at an output, or none.
    std::optional<StreamProgram> onAir(int output_id) {
        OutputMux& mux = output(output_id);
        std::lock_guard<std::recursive_mutex> guard(mux.lock);
        for (const auto& [sp, n] : mux.input_to_output) {
            if (n == mux.active) {
                return sp;
            }
        }
        return std::nullopt;
    }
    StreamProgram program(int input_id, int number) {
        return StreamProgram{manager->dbIdToSid(input_id), number};
    }
    // One pass as the main loop runs it after a wait.
    void pass() {
        clock_ns += 1000000000;
        keeper->rebuildRemuxTable();
        keeper->pass();
    }
    // A status visit of every input, so that their alarms reach the trees.
    void setAlarm(int input_id, const std::string& text) {
        InputMux& mux = *input(input_id).input_mux;
        std::lock_guard<std::recursive_mutex> guard(mux.lock);
        mux.alarm = text;
    }

    std::unique_ptr<Config> config;
    EthLinuxIf engine;
    Muxer muxer;
    std::unique_ptr<SqlitePersister> persister;
    std::unique_ptr<StreamManager> manager;
    std::unique_ptr<HouseKeeper> keeper;
    int64_t clock_ns = 5000000000;
};

}  // namespace housekeeper_test
