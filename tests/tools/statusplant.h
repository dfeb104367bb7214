// A small head-end as the daemon reports it, for the status page, its JSON and its metrics: two
// inputs that carry the same two services (news-b is the backup feed of news-a) and two outputs
// that each take one service, news-a first and news-b second. The configuration is made with
// orrelctl's editor, the status rows with the daemon's own persister, one pass at a time as its
// status pass writes them; the alarm rows as the management side adds them.
#pragma once

#include <cmath>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "configeditor.h"
#include "orm/attributenames.h"
#include "orm/db.h"
#include "orm/nodetree.h"
#include "orm/sqlitepersister.h"

class StatusPlant {
  public:
    StatusPlant(const std::string& cfg_, const std::string& status_, const std::string& lock_)
        : cfg(cfg_), status(status_), persister(cfg_, status_, lock_) {}

    // Streams, routes and a level-2 bitrate alarm definition.
    void configure() {
        ConfigEditor editor(cfg);
        ConfigEditor::StreamSpec spec;
        spec.ifname = "eth1";
        spec.port = 5000;
        spec.label = "news-a";
        spec.address = "239.1.1.1";
        news_a = editor.addStream(STREAM_INPUT, spec);
        spec.label = "news-b";
        spec.address = "239.1.1.2";
        news_b = editor.addStream(STREAM_INPUT, spec);
        spec.ifname = "eth2";
        spec.port = 6000;
        spec.label = "out-1";
        spec.address = "239.2.2.1";
        out_1 = editor.addStream(STREAM_OUTPUT, spec);
        spec.label = "out-2";
        spec.address = "239.2.2.2";
        out_2 = editor.addStream(STREAM_OUTPUT, spec);
        editor.addRoute({"out-1", "news-a", "Alpha One", 1, {}, {}, {}});
        editor.addRoute({"out-1", "news-b", "Alpha One", 2, {}, {}, {}});
        editor.addRoute({"out-2", "news-a", "Beta Two", 1, {}, {}, {}});
        editor.addRoute({"out-2", "news-b", "Beta Two", 2, {}, {}, {}});
        Db db(cfg, false);
        db.exec("INSERT INTO alarm_config (attr_id, lvl, threshold) VALUES ('bitrate', 2, 50000)");
    }

    // The daemon's first passes: every node with its values; both outputs on news-a.
    void start() {
        persister.init();
        rx0 = add(NODE_INTERFACE, nullptr, 26, {{BITRATE, 0}});
        rx1 = add(NODE_INTERFACE, nullptr, 27, {{BITRATE, 0}});
        for (const auto& [input, program_base] : {std::make_pair(news_a, 100), std::make_pair(news_b, 0)}) {
            // news-a arrives in RTP, news-b as bare UDP; nothing lost or refused yet.
            auto stream = add(NODE_STREAM, nullptr, input,
                              {{BITRATE, 0},
                               {TR101290_ERROR, ""},
                               {NETWORK_NAME, "Orrel Test Network"},
                               {ENCAPSULATION, input == news_a ? "rtp" : "udp"},
                               {TS_PER_DATAGRAM, 7},
                               {RTP_LOST, "0"},
                               {RTP_REORDERED, "0"},
                               {RTP_DUPLICATED, "0"},
                               {REFUSED_DATAGRAMS, "0"},
                               {REFUSAL, ""}});
            inputs[input] = stream;
            const int pid_base = program_base == 100 ? 256 : 512;
            addService(stream, program_base + 1, "Alpha One", pid_base, 4100000);
            addService(stream, program_base + 2, "Beta Two", pid_base + 100, 3800000);
        }
        for (const auto& [output, name, program] :
             {std::make_tuple(out_1, "Alpha One", 1), std::make_tuple(out_2, "Beta Two", 2)}) {
            AttributeMap values;
            if (output == out_1) {
                values[TX_DELAY_US] = AttributeValue(150012);
            }
            auto stream = add(NODE_STREAM, nullptr, output, values);
            outputs[output] = stream;
            candidates[{output, news_a}] = add(NODE_SERVICE, stream, -1,
                                               {{SERVICE_ID, 100 + program},
                                                {SRC_SERVICE_ID, 100 + program},
                                                {SRC_CONFIG_ID, news_a},
                                                {ACTIVE, 1},
                                                {SRC_ERROR, 0},
                                                {SERVICE_NAME, name},
                                                {PROVIDER_NAME, "Orrel"},
                                                {SERVICE_TYPE, 1}});
            candidates[{output, news_b}] = add(NODE_SERVICE, stream, -1,
                                               {{SERVICE_ID, program},
                                                {SRC_SERVICE_ID, program},
                                                {SRC_CONFIG_ID, news_b},
                                                {ACTIVE, 0},
                                                {SRC_ERROR, 0},
                                                {SERVICE_NAME, name},
                                                {PROVIDER_NAME, "Orrel"},
                                                {SERVICE_TYPE, 1}});
        }
        pass(0);
    }

    // One status pass `t` seconds into the run: every bitrate moves a little, as measured ones do.
    void pass(int t) {
        std::vector<Node*> nodes;
        int64_t rx = 0;
        for (auto& [input, stream] : inputs) {
            int64_t sum = 0;
            for (auto& [pid, es] : streams[input]) {
                const double wobble =
                    1.0 + 0.04 * std::sin(t / 9.0 + pid) + 0.02 * std::sin(t * 1.7 + pid * 3);
                const int bitrate = silent.count(es.get()) ? 0 : static_cast<int>(nominal[es.get()] * wobble);
                es->setAttribute(BITRATE, bitrate);
                sum += bitrate;
                nodes.push_back(es.get());
            }
            // Tables and null packets beside the services.
            sum += 250000;
            stream->setAttribute(BITRATE, static_cast<int>(sum));
            nodes.push_back(stream.get());
            rx += sum;
        }
        rx0->setAttribute(BITRATE, static_cast<int>(rx * 1036 / 1000));
        nodes.push_back(rx0.get());
        nodes.push_back(rx1.get());
        persister.insertOrUpdateStatusNodeAttributes(nodes);
    }

    // The video of news-a's Alpha One stops: the management side raises the bitrate alarm on it,
    // and the daemon switches out-1 to news-b, marking news-a's candidate failed.
    void failOver() {
        auto video = streams[news_a].at(256);
        silent.insert(video.get());
        video->setAttribute(BITRATE, 0);
        std::vector<Node*> nodes{video.get()};
        persister.insertOrUpdateStatusNodeAttributes(nodes);
        {
            Db db(status, false);
            db.exec(("INSERT INTO stream_status_attribute_alarm (src_id, config_id) SELECT id, 1 FROM "
                     "stream_status_attribute WHERE attr_id = 'bitrate' AND node_id = " +
                     std::to_string(video->database_id))
                        .c_str());
        }
        set(candidates[{out_1, news_a}], {{ACTIVE, 0}, {SRC_ERROR, 1}});
        set(candidates[{out_1, news_b}], {{ACTIVE, 1}});
    }

    // A node written the way the status pass writes a new one: its row, then its values.
    std::shared_ptr<Node> add(NodeType type, std::shared_ptr<Node> parent, int config_id,
                              const AttributeMap& values) {
        auto node = tree.append(type, parent);
        node->config_id = config_id;
        for (const auto& [name, value] : values) {
            node->setAttribute(name, value);
        }
        node->database_id = persister.insertStatusNode(node.get());
        std::vector<Node*> nodes{node.get()};
        persister.insertOrUpdateStatusNodeAttributes(nodes);
        return node;
    }

    // Changed values of one node, written as a pass writes them.
    void set(const std::shared_ptr<Node>& node, const AttributeMap& values) {
        for (const auto& [name, value] : values) {
            node->setAttribute(name, value);
        }
        std::vector<Node*> nodes{node.get()};
        persister.insertOrUpdateStatusNodeAttributes(nodes);
    }

    std::string cfg;
    std::string status;
    SqlitePersister persister;
    NodeTree tree;
    int news_a = 0, news_b = 0, out_1 = 0, out_2 = 0;
    std::shared_ptr<Node> rx0, rx1;
    // By configuration id.
    std::map<int, std::shared_ptr<Node>> inputs, outputs;
    // (output, input) -> the output's service node of that candidate.
    std::map<std::pair<int, int>, std::shared_ptr<Node>> candidates;
    // input -> PID -> elementary stream node.
    std::map<int, std::map<int, std::shared_ptr<Node>>> streams;

  private:
    void addService(const std::shared_ptr<Node>& stream, int program, const char* name, int pid,
                    int video_rate) {
        auto service =
            add(NODE_SERVICE, stream, -1,
                {{SERVICE_ID, program}, {SERVICE_NAME, name}, {PROVIDER_NAME, "Orrel"}, {SERVICE_TYPE, 1}});
        const int input = stream->config_id;
        addStream(input, service, pid, 1, "MPEG-2 Video", "", video_rate);
        addStream(input, service, pid + 1, 2, "MPEG-1 Audio", "eng", 192000);
        addStream(input, service, pid + 2, 2, "MPEG-1 Audio", "deu", 128000);
    }

    void addStream(int input, const std::shared_ptr<Node>& service, int pid, int es_type, const char* type,
                   const char* language, int bitrate) {
        AttributeMap values{{PID, pid}, {ES_TYPE, es_type}, {NODE_NAME, std::to_string(pid) + " " + type}};
        if (*language != '\0') {
            values[ISO_639_LANGUAGE_CODE] = AttributeValue(std::string(language));
        }
        auto es = add(NODE_ELEMENTARY_STREAM, service, -1, values);
        streams[input][pid] = es;
        nominal[es.get()] = bitrate;
    }

    std::map<const Node*, int> nominal;
    std::set<const Node*> silent;
};
