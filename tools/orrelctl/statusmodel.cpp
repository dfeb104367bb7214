/*
 * Reads the status database with the configuration database attached and turns their rows into a
 * StatusSnapshot. StatusModel::read attaches the configuration as cfg and takes the age of the
 * status files. readRows then copies the results of five queries into plain maps inside one
 * ReadTransaction, so the locks are given back before any tree is built. TreeBuilder works only on
 * those Rows. It indexes children by parent and stream nodes by configuration id, and builds
 * interfaces, inputs and outputs. Last it attaches each output's route candidates, which need the
 * finished inputs for names, program numbers and bitrates.
 */
#include "statusmodel.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <map>
#include <set>

#include "badinput.h"
#include "configeditor.h"
#include "orm/attributenames.h"
#include "orm/databaseexception.h"
#include "orm/db.h"
#include "orm/node.h"
#include "orm/statement.h"
#include "utils.h"

namespace {

// The daemon's receive interfaces report with these configuration ids.
constexpr int FIRST_INTERFACE_CONFIG_ID = 26;

using Attributes = std::map<std::string, std::string>;

// One status tree node: parent_id links it under another node's id, and config_id ties stream and
// interface nodes to their configuration rows.
struct NodeRow {
    int id = 0;
    int parent_id = 0;
    int node_type = 0;
    int config_id = 0;
};

// One remux route from the configuration: the service named service on input src_id feeds output
// dst_id, ranked among that output's routes by priority, then id.
struct RouteRow {
    int id = 0;
    int src_id = 0;
    std::string service;
    int dst_id = 0;
    int priority = 0;
    bool enabled = true;
};

// Everything read inside the transaction; the tree is built from it afterwards.
struct Rows {
    // Status nodes keyed by node id.
    std::map<int, NodeRow> nodes;
    // Reported attributes per node id, keyed by attribute name.
    std::map<int, Attributes> attributes;
    // Alarm count per node id; only nodes with at least one alarm get an entry, so a missing entry
    // means zero.
    std::map<int, int> alarms;
    // Configured attributes of each stream row (node_type 0) keyed by configuration id; NULL
    // values are left out, so they read as absent.
    std::map<int, Attributes> streams;
    // Kept in dst_id, priority, id order, which addCandidates relies on when it lists an output's
    // routes.
    std::vector<RouteRow> routes;
};

// A deferred read transaction: the shared locks are taken by the first reads and given back at
// the end, on every path.
class ReadTransaction {
  public:
    // BEGIN with no mode is deferred in SQLite, so no lock is held until the first SELECT runs.
    explicit ReadTransaction(Db& db_) : db(db_) { db.exec("BEGIN"); }
    // open is still true only when a read threw before end(); the result of sqlite3_exec is not
    // checked, so nothing is reported while the stack unwinds.
    ~ReadTransaction() {
        if (open) {
            sqlite3_exec(db.handle(), "ROLLBACK", nullptr, nullptr, nullptr);
        }
    }
    // open is cleared before COMMIT, so a COMMIT that throws is not followed by a ROLLBACK from
    // the destructor.
    void end() {
        open = false;
        db.exec("COMMIT");
    }

  private:
    Db& db;
    bool open = true;
};

// Steps sql to the end and calls f once per result row, with the statement on that row. Any step
// result other than SQLITE_ROW or SQLITE_DONE becomes a DatabaseException, and the caller's
// transaction then rolls back.
template <typename F>
void eachRow(Db& db, const char* sql, F f) {
    Statement stmt(db.handle(), sql);
    int rc;
    while ((rc = stmt.step()) == SQLITE_ROW) {
        f(stmt);
    }
    if (rc != SQLITE_DONE) {
        throw DatabaseException(stmt.errmsg());
    }
}

// All five queries run in one transaction, so they see one state of both databases; the rows are
// copied out and the transaction committed before the caller builds anything.
Rows readRows(Db& db) {
    Rows rows;
    ReadTransaction transaction(db);
    eachRow(db, "SELECT id, parent_id, node_type, config_id FROM main.stream_status", [&rows](Statement& s) {
        // operator[] creates the entry; a node id read twice would overwrite the same entry.
        NodeRow& node = rows.nodes[s.columnInt(0)];
        node.id = s.columnInt(0);
        node.parent_id = s.columnInt(1);
        node.node_type = s.columnInt(2);
        node.config_id = s.columnInt(3);
    });
    eachRow(db, "SELECT node_id, attr_id, attr_value FROM main.stream_status_attribute",
            [&rows](Statement& s) { rows.attributes[s.columnInt(0)][s.columnText(1)] = s.columnText(2); });
    // Alarms hang on attributes, so they are counted per owning node through the join from the
    // alarm's src_id to the attribute.
    eachRow(db,
            "SELECT a.node_id, count(*) FROM main.stream_status_attribute_alarm al "
            "JOIN main.stream_status_attribute a ON a.id = al.src_id GROUP BY a.node_id",
            [&rows](Statement& s) { rows.alarms[s.columnInt(0)] = s.columnInt(1); });
    eachRow(db,
            "SELECT sc.id, sca.attr_id, sca.attr_value FROM cfg.stream_config sc "
            "JOIN cfg.stream_config_attribute sca ON sca.node_id = sc.id "
            "WHERE sc.node_type = 0 AND sca.attr_value IS NOT NULL",
            [&rows](Statement& s) { rows.streams[s.columnInt(0)][s.columnText(1)] = s.columnText(2); });
    eachRow(db,
            "SELECT id, src_id, src_service_name, dst_id, priority, enabled FROM cfg.remux_config "
            "ORDER BY dst_id, priority, id",
            [&rows](Statement& s) {
                // enabled is read as an integer; any nonzero value counts as enabled.
                rows.routes.push_back(RouteRow{s.columnInt(0), s.columnInt(1), s.columnText(2),
                                               s.columnInt(3), s.columnInt(4), s.columnInt(5) != 0});
            });
    transaction.end();
    return rows;
}

// A missing name reads as an empty string, so callers cannot tell absent from empty.
std::string text(const Attributes& attributes, const std::string& name) {
    auto it = attributes.find(name);
    return it != attributes.end() ? it->second : std::string();
}

// Parses with base 0, so "0x10" gives 16 and "010" gives 8. Missing, empty or out-of-range values
// give nullopt, and so does trailing text such as "12 kbps".
std::optional<int64_t> number(const Attributes& attributes, const std::string& name) {
    auto it = attributes.find(name);
    if (it == attributes.end() || it->second.empty()) {
        return std::nullopt;
    }
    // Cleared first because strtoll sets errno only on failure.
    errno = 0;
    char* end = nullptr;
    const long long value = std::strtoll(it->second.c_str(), &end, 0);
    if (errno != 0 || *end != '\0') {
        return std::nullopt;
    }
    return value;
}

// A value that parses but does not fit an int, such as 3000000000, becomes nullopt rather than
// being truncated.
std::optional<int> smallNumber(const Attributes& attributes, const std::string& name) {
    const auto value = number(attributes, name);
    if (!value || *value < INT_MIN || *value > INT_MAX) {
        return std::nullopt;
    }
    return static_cast<int>(*value);
}

// Keeps a reference to Rows, which must outlive it; build() reads only Rows and the two indexes
// made in the constructor.
class TreeBuilder {
  public:
    explicit TreeBuilder(const Rows& rows_) : rows(rows_) {
        for (const auto& [id, node] : rows.nodes) {
            // Every node is listed under its parent id, top nodes included; std::map iteration
            // keeps each child list in ascending node id.
            children[node.parent_id].push_back(id);
            // When two stream nodes show one configuration id, the lower node id is kept, because
            // emplace does not overwrite.
            if (node.node_type == NODE_STREAM && node.config_id > 0) {
                stream_nodes.emplace(node.config_id, id);
            }
        }
    }

    StatusSnapshot build() {
        StatusSnapshot snapshot;
        snapshot.taken_at = static_cast<int64_t>(std::time(nullptr));
        for (const auto& [id, node] : rows.nodes) {
            if (node.node_type == NODE_INTERFACE) {
                StatusSnapshot::Interface interface;
                // With FIRST_INTERFACE_CONFIG_ID at 26, config id 26 gives index 0 and config id
                // 28 gives index 2.
                interface.index = node.config_id - FIRST_INTERFACE_CONFIG_ID;
                interface.config_id = node.config_id;
                interface.bitrate = number(attributesOf(id), BITRATE);
                snapshot.interfaces.push_back(interface);
            }
        }
        // Sorted by config_id, so the order follows the configuration and not the node ids.
        std::sort(snapshot.interfaces.begin(), snapshot.interfaces.end(),
                  [](const auto& a, const auto& b) { return a.config_id < b.config_id; });

        // Streams as configured, then any that the daemon still reports after they left the
        // configuration (their rows go with its next pass).
        std::set<int> configured;
        for (const auto& [id, attributes] : rows.streams) {
            configured.insert(id);
            // A configured stream whose direction is neither "1" nor "0" appears in no list, yet
            // it still counts as configured in the next loop.
            if (text(attributes, STREAM_DIRECTION) == "1") {
                snapshot.outputs.push_back(output(id, attributes));
            } else if (text(attributes, STREAM_DIRECTION) == "0") {
                snapshot.inputs.push_back(input(id, attributes));
            }
        }
        // Reported streams missing from the configuration are sorted by their status alone and get
        // no configured attributes, so their name falls back to "#<id>".
        for (const auto& [config_id, node_id] : stream_nodes) {
            if (configured.count(config_id) != 0) {
                continue;
            }
            if (looksLikeOutput(node_id)) {
                snapshot.outputs.push_back(output(config_id, Attributes()));
            } else {
                snapshot.inputs.push_back(input(config_id, Attributes()));
            }
        }
        // Candidates come last because they look up names, program numbers and bitrates in the
        // complete inputs list.
        for (auto& out : snapshot.outputs) {
            addCandidates(out, snapshot.inputs);
        }
        return snapshot;
    }

  private:
    // Nodes without attributes get one shared static empty map, so callers can keep the reference
    // without a copy.
    const Attributes& attributesOf(int node_id) const {
        static const Attributes none;
        auto it = rows.attributes.find(node_id);
        return it != rows.attributes.end() ? it->second : none;
    }

    int alarmsOf(int node_id) const {
        auto it = rows.alarms.find(node_id);
        return it != rows.alarms.end() ? it->second : 0;
    }

    // Child ids of node_id that have the given type, in ascending id order; at() finds every
    // child, since each id in children came from rows.nodes.
    std::vector<int> childrenOf(int node_id, int type) const {
        std::vector<int> out;
        auto it = children.find(node_id);
        if (it != children.end()) {
            for (int child : it->second) {
                if (rows.nodes.at(child).node_type == type) {
                    out.push_back(child);
                }
            }
        }
        return out;
    }

    std::optional<int> statusNode(int config_id) const {
        auto it = stream_nodes.find(config_id);
        return it != stream_nodes.end() ? std::optional<int>(it->second) : std::nullopt;
    }

    // A stream with any service that names a source configuration id is taken for an output that
    // holds routed services; any other stream counts as an input.
    bool looksLikeOutput(int node_id) const {
        for (int service : childrenOf(node_id, NODE_SERVICE)) {
            if (attributesOf(service).count(SRC_CONFIG_ID) != 0) {
                return true;
            }
        }
        return false;
    }

    // Serves both Input and Output, which share these fields; an empty label names config id 12
    // "#12".
    template <typename Stream>
    void fillConfigured(Stream& stream, int config_id, const Attributes& attributes) const {
        stream.config_id = config_id;
        const std::string label = text(attributes, ConfigEditor::LABEL);
        stream.name = label.empty() ? utils::string_format("#%d", config_id) : label;
        stream.address = text(attributes, MCAST_IP_ADDR);
        stream.port = smallNumber(attributes, MCAST_PORT);
        stream.ifname = text(attributes, IFNAME);
    }

    StatusSnapshot::Input input(int config_id, const Attributes& configuration) const {
        StatusSnapshot::Input in;
        fillConfigured(in, config_id, configuration);
        in.leg_of = text(configuration, LEG_OF);
        const auto node = statusNode(config_id);
        // A configured input the daemon has not reported keeps reported false and only its
        // configured fields.
        if (!node) {
            return in;
        }
        in.reported = true;
        const Attributes& attributes = attributesOf(*node);
        in.bitrate = number(attributes, BITRATE);
        in.ts_error = text(attributes, TR101290_ERROR);
        in.network_name = text(attributes, NETWORK_NAME);
        in.encapsulation = text(attributes, ENCAPSULATION);
        // 0 until the daemon has detected the packaging.
        in.ts_per_datagram = smallNumber(attributes, TS_PER_DATAGRAM);
        // Compares the optional with 0, so only a parsed zero is cleared; a missing value was
        // already nullopt.
        if (in.ts_per_datagram == 0) {
            in.ts_per_datagram.reset();
        }
        in.rtp_lost = number(attributes, RTP_LOST);
        in.rtp_reordered = number(attributes, RTP_REORDERED);
        in.rtp_duplicated = number(attributes, RTP_DUPLICATED);
        in.refused_datagrams = number(attributes, REFUSED_DATAGRAMS);
        in.refusal = text(attributes, REFUSAL);
        in.seamless_leg = smallNumber(attributes, SEAMLESS_LEG);
        // The leg counters are read only when seamless_leg is a nonzero number; missing or 0
        // leaves them all absent.
        if (in.seamless_leg.value_or(0) != 0) {
            in.leg_received = number(attributes, LEG_RECEIVED);
            in.leg_lost = number(attributes, LEG_LOST);
            in.leg_late = number(attributes, LEG_LATE);
            in.leg_behind_us = number(attributes, LEG_BEHIND_US);
            in.seamless_given_up = number(attributes, SEAMLESS_GIVEN_UP);
        }
        in.alarms = alarmsOf(*node);
        for (int service_node : childrenOf(*node, NODE_SERVICE)) {
            const Attributes& sa = attributesOf(service_node);
            StatusSnapshot::Service service;
            // A service without a usable id gets 0, so such services sort before any real id.
            service.service_id = smallNumber(sa, SERVICE_ID).value_or(0);
            service.name = text(sa, SERVICE_NAME);
            service.provider = text(sa, PROVIDER_NAME);
            service.type = smallNumber(sa, SERVICE_TYPE);
            service.alarms = alarmsOf(service_node);
            for (int es_node : childrenOf(service_node, NODE_ELEMENTARY_STREAM)) {
                const Attributes& ea = attributesOf(es_node);
                StatusSnapshot::ElementaryStream es;
                // An elementary stream without a usable PID gets -1 and sorts first in its
                // service.
                es.pid = smallNumber(ea, PID).value_or(-1);
                es.es_type = smallNumber(ea, ES_TYPE);
                // The node's name is "<pid> <description>".
                const std::string name = text(ea, NODE_NAME);
                // For "256 Main audio" the description is "Main audio"; a name without a blank
                // gives an empty description.
                const size_t blank = name.find(' ');
                es.description = blank == std::string::npos ? std::string() : name.substr(blank + 1);
                es.language = text(ea, ISO_639_LANGUAGE_CODE);
                es.bitrate = number(ea, BITRATE);
                es.alarms = alarmsOf(es_node);
                // Alarm counts roll up: a service's count includes its elementary streams, and the
                // input's count then adds every service total.
                service.alarms += es.alarms;
                service.streams.push_back(es);
            }
            std::sort(service.streams.begin(), service.streams.end(),
                      [](const auto& a, const auto& b) { return a.pid < b.pid; });
            in.alarms += service.alarms;
            in.services.push_back(std::move(service));
        }
        std::sort(in.services.begin(), in.services.end(),
                  [](const auto& a, const auto& b) { return a.service_id < b.service_id; });
        return in;
    }

    StatusSnapshot::Output output(int config_id, const Attributes& configuration) const {
        StatusSnapshot::Output out;
        fillConfigured(out, config_id, configuration);
        const auto node = statusNode(config_id);
        // Unlike input(), an output keeps its configured fields whether or not it is reported.
        out.reported = node.has_value();
        out.program_number = smallNumber(configuration, OUTPUT_PROGRAM_NUMBER);
        if (out.program_number) {
            // A PMT PID is read only when a program number is set; a program without one gets
            // DEFAULT_OUTPUT_PMT_PID.
            out.pmt_pid = smallNumber(configuration, OUTPUT_PMT_PID).value_or(DEFAULT_OUTPUT_PMT_PID);
        }
        out.constant_bitrate = number(configuration, OUTPUT_BITRATE);
        if (node) {
            const Attributes& reported = attributesOf(*node);
            out.ts_per_datagram = smallNumber(reported, TS_PER_DATAGRAM);
            out.encapsulation = text(reported, ENCAPSULATION);
            // Any nonzero parsed value means exceeded; a missing or unparsable one means not
            // exceeded.
            out.bitrate_exceeded = number(reported, OUTPUT_BITRATE_EXCEEDED).value_or(0) != 0;
            out.peak_bitrate = number(reported, OUTPUT_PEAK_BITRATE);
            out.bitrate_dropped = number(reported, OUTPUT_BITRATE_DROPPED);
            out.delay_us = number(reported, TX_DELAY_US);
        }
        return out;
    }

    // The sum of the source service's elementary stream bitrates; absent when the service is
    // not reported or none of its streams has a bitrate.
    static std::optional<int64_t> sourceBitrate(const std::vector<StatusSnapshot::Input>& inputs,
                                                const StatusSnapshot::Candidate& candidate) {
        if (!candidate.src_service_id) {
            return std::nullopt;
        }
        std::optional<int64_t> sum;
        for (const auto& in : inputs) {
            if (in.config_id != candidate.input_config_id) {
                continue;
            }
            for (const auto& service : in.services) {
                if (service.service_id != *candidate.src_service_id) {
                    continue;
                }
                for (const auto& es : service.streams) {
                    if (es.bitrate) {
                        // sum stays nullopt until the first bitrate is seen: streams of 2000000
                        // and 500000 give 2500000, and a service whose streams all lack a bitrate
                        // gives nullopt, not 0.
                        sum = sum.value_or(0) + *es.bitrate;
                    }
                }
            }
        }
        return sum;
    }

    // Two flags give the state: active and failed make "on air, failed", active alone "on air",
    // failed alone "failed", neither "standby". The reason is kept only when failed.
    static void setState(StatusSnapshot::Candidate& candidate, const Attributes& attributes) {
        candidate.service_id = smallNumber(attributes, SERVICE_ID);
        candidate.src_service_id = smallNumber(attributes, SRC_SERVICE_ID);
        candidate.on_air = smallNumber(attributes, ACTIVE).value_or(0) != 0;
        candidate.failed = smallNumber(attributes, SRC_ERROR).value_or(0) != 0;
        candidate.unmatched = text(attributes, UNMATCHED_COMPONENTS);
        candidate.reason = candidate.failed ? text(attributes, SRC_ERROR_REASON) : "";
        candidate.state = candidate.on_air ? (candidate.failed ? "on air, failed" : "on air")
                                           : (candidate.failed ? "failed" : "standby");
    }

    // Lists the output's routes in priority order, matching each to at most one service held by
    // the output's status node. Held services that no route claimed follow. Each candidate's
    // bitrate comes from its source service on the inputs, and the output's bitrate is that of the
    // first candidate on air.
    void addCandidates(StatusSnapshot::Output& out, const std::vector<StatusSnapshot::Input>& inputs) const {
        std::map<int, std::string> input_names;
        for (const auto& in : inputs) {
            input_names[in.config_id] = in.name;
        }
        // An input missing from the snapshot is named by its id, as "#7".
        auto inputName = [&input_names](int id) {
            auto it = input_names.find(id);
            return it != input_names.end() ? it->second : utils::string_format("#%d", id);
        };
        std::vector<int> held;
        if (const auto node = statusNode(out.config_id)) {
            held = childrenOf(*node, NODE_SERVICE);
        }
        std::set<int> matched;
        for (const RouteRow& route : rows.routes) {
            if (route.dst_id != out.config_id) {
                continue;
            }
            StatusSnapshot::Candidate candidate;
            candidate.route_id = route.id;
            candidate.priority = route.priority;
            candidate.enabled = route.enabled;
            candidate.input_config_id = route.src_id;
            candidate.input = inputName(route.src_id);
            candidate.service = route.service;
            // The daemon finds the source by service name on its input; the output names the
            // source by the input's program number.
            std::optional<int> program;
            // Takes the first service on the route's input whose name equals the route's service;
            // later services with the same name are skipped.
            for (const auto& in : inputs) {
                if (in.config_id != route.src_id) {
                    continue;
                }
                for (const auto& service : in.services) {
                    if (service.name == route.service && !program) {
                        program = service.service_id;
                    }
                }
            }
            std::optional<int> found;
            // A held service matches when its source config id and source service id equal the
            // route's input and program, and no earlier route claimed it. Two routes to one source
            // therefore take two separate held services, in route order.
            for (int service_node : held) {
                const Attributes& sa = attributesOf(service_node);
                if (program && matched.count(service_node) == 0 &&
                    smallNumber(sa, SRC_CONFIG_ID) == route.src_id &&
                    smallNumber(sa, SRC_SERVICE_ID) == program) {
                    found = service_node;
                    break;
                }
            }
            // An unreported output cannot confirm any route, so every route reads "unknown",
            // enabled or not.
            if (!out.reported) {
                candidate.state = "unknown";
            } else if (found) {
                matched.insert(*found);
                setState(candidate, attributesOf(*found));
            } else {
                candidate.state = route.enabled ? "not found" : "disabled";
            }
            out.candidates.push_back(candidate);
        }
        // Held services that no route claimed come after the routes; their route fields are not
        // set here.
        for (int service_node : held) {
            if (matched.count(service_node) != 0) {
                continue;
            }
            const Attributes& sa = attributesOf(service_node);
            StatusSnapshot::Candidate candidate;
            candidate.input_config_id = smallNumber(sa, SRC_CONFIG_ID).value_or(0);
            candidate.input = inputName(candidate.input_config_id);
            candidate.service = text(sa, SERVICE_NAME);
            setState(candidate, sa);
            out.candidates.push_back(candidate);
        }
        for (auto& candidate : out.candidates) {
            candidate.bitrate = sourceBitrate(inputs, candidate);
        }
        // An unreported output keeps its bitrate unset. A reported one with no candidate on air
        // gets 0, and one whose on-air candidate has no source bitrate gets nullopt.
        if (out.reported) {
            out.bitrate = 0;
            for (const auto& candidate : out.candidates) {
                if (candidate.on_air) {
                    out.bitrate = candidate.bitrate;
                    break;
                }
            }
        }
    }

    const Rows& rows;
    // Child node ids per parent node id.
    std::map<int, std::vector<int>> children;
    // Status node id per stream configuration id.
    std::map<int, int> stream_nodes;
};

// The newest modification time of the status database and its journal or write-ahead log,
// against the real-time clock (the file times are real time).
std::optional<double> statusAge(const std::string& path) {
    // A file that cannot be stat'ed is skipped; when none of the three can be, the age is nullopt.
    std::optional<struct timespec> newest;
    for (const char* suffix : {"", "-journal", "-wal"}) {
        struct stat st;
        if (stat((path + suffix).c_str(), &st) != 0) {
            continue;
        }
        if (!newest || st.st_mtim.tv_sec > newest->tv_sec ||
            (st.st_mtim.tv_sec == newest->tv_sec && st.st_mtim.tv_nsec > newest->tv_nsec)) {
            newest = st.st_mtim;
        }
    }
    if (!newest) {
        return std::nullopt;
    }
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    // The nanosecond part may be negative and is added as a signed fraction; the result is rounded
    // to milliseconds, so 2.34567 s gives 2.346.
    const double age = static_cast<double>(now.tv_sec - newest->tv_sec) +
                       static_cast<double>(now.tv_nsec - newest->tv_nsec) / 1e9;
    // A file stamped ahead of this clock (clock stepped back) counts as just written.
    return std::round(std::max(0.0, age) * 1000.0) / 1000.0;
}

// Throws BadInput naming the option, so a missing path or a directory is refused before any
// connection is opened.
void requireFile(const std::string& option, const char* what, const std::string& path) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
        throw BadInput(utils::string_format("%s: %s database \"%s\" does not exist", option.c_str(), what,
                                            path.c_str()));
    }
}

}  // namespace

StatusModel::StatusModel(const std::string& cfg_path_, const std::string& status_path_)
    : cfg_path(cfg_path_), status_path(status_path_) {
    requireFile("--cfg-db", "configuration", cfg_path);
    requireFile("--status-db", "status", status_path);
}

StatusSnapshot StatusModel::read() const {
    Db db(status_path, true);
    {
        // Attached databases share the connection's read-only mode.
        Statement attach(db.handle(), "ATTACH DATABASE ? AS cfg");
        attach.bind(1, cfg_path);
        if (attach.step() != SQLITE_DONE) {
            throw DatabaseException(attach.errmsg());
        }
    }
    // The age comes from the file times only, taken before the rows are read.
    const std::optional<double> age = statusAge(status_path);
    const Rows rows = readRows(db);
    // TreeBuilder keeps a reference to rows, which lives until this function returns.
    StatusSnapshot snapshot = TreeBuilder(rows).build();
    snapshot.status_age = age;
    return snapshot;
}
