/*
 * Edits the configuration database for the command-line tool: streams with their attributes, remux
 * routes between outputs and inputs, the mux_* settings and the one-shot switch request. Each
 * editing method first checks its arguments with argcheck, turning any reason into a BadInput that
 * names the option. It then opens the database, resolves names and checks the rules between rows
 * (unique labels, seamless leg pairs, stream limits, route priorities) inside one transaction, and
 * commits only after every write. Stream attributes travel as a name-to-text map. setStream writes
 * back only the rows whose text changed and records each one in stream_config_attribute_change.
 */
#include "configeditor.h"

#include <sys/stat.h>

#include <algorithm>
#include <climits>
#include <set>

#include "argcheck.h"
#include "badinput.h"
#include "orm/attributenames.h"
#include "orm/databaseexception.h"
#include "orm/db.h"
#include "orm/statement.h"
#include "orm/transaction.h"
#include "utils.h"

// The attribute name under which a stream's operator label is stored.
const char* const ConfigEditor::LABEL = "label";

namespace {

// Any direction other than STREAM_OUTPUT is worded as input.
const char* directionWord(StreamDirection direction) {
    return direction == STREAM_OUTPUT ? "output" : "input";
}

// For statements that return no rows: any other result becomes a DatabaseException, which leaves
// the caller before its commit.
void stepDone(Statement& stmt) {
    if (stmt.step() != SQLITE_DONE) {
        throw DatabaseException(stmt.errmsg());
    }
}

// Every stream of one direction with its attributes, by configuration id.
std::vector<ConfigEditor::StreamEntry> loadStreams(Db& db, StreamDirection direction) {
    // The IN subquery picks the streams whose stream_direction text equals the direction number.
    // NULL values are left out, and ORDER BY sc.id keeps each stream's rows together, so the loop
    // starts a new entry whenever the id changes.
    Statement stmt(db.handle(),
                   "SELECT sc.id, sca.attr_id, sca.attr_value FROM stream_config sc "
                   "JOIN stream_config_attribute sca ON sca.node_id = sc.id "
                   "WHERE sc.node_type = 0 AND sc.id IN (SELECT node_id FROM stream_config_attribute "
                   "WHERE attr_id = 'stream_direction' AND attr_value = ?) "
                   "AND sca.attr_value IS NOT NULL ORDER BY sc.id");
    // Bound as decimal text, the same form addStream stores for stream_direction.
    stmt.bind(1, utils::string_format("%d", static_cast<int>(direction)));
    std::vector<ConfigEditor::StreamEntry> out;
    int rc;
    while ((rc = stmt.step()) == SQLITE_ROW) {
        const int id = stmt.columnInt(0);
        if (out.empty() || out.back().id != id) {
            out.emplace_back();
            out.back().id = id;
            out.back().direction = direction;
        }
        out.back().attributes[stmt.columnText(1)] = stmt.columnText(2);
    }
    if (rc != SQLITE_DONE) {
        throw DatabaseException(stmt.errmsg());
    }
    return out;
}

// A reference is the stream's name or '#' followed by its id, such as "#12". Streams are tried in
// id order and the first match wins. An unlabelled stream is named "#id" by name(), so it matches
// either way.
ConfigEditor::StreamEntry resolveStream(Db& db, StreamDirection direction, const std::string& ref) {
    for (auto& stream : loadStreams(db, direction)) {
        if (stream.name() == ref ||
            (ref.size() > 1 && ref[0] == '#' && ref.substr(1) == std::to_string(stream.id))) {
            return stream;
        }
    }
    throw BadInput(utils::string_format("unknown %s \"%s\"", directionWord(direction), ref.c_str()));
}

// Labels are unique over both directions, so that a name means one stream wherever it appears.
void checkLabelFree(Db& db, const std::string& label, int except_id) {
    // except_id leaves the edited stream out, so keeping its own label is no clash. addStream
    // passes -1.
    Statement stmt(db.handle(),
                   "SELECT node_id FROM stream_config_attribute WHERE attr_id = ? AND attr_value = ? "
                   "AND node_id <> ?");
    stmt.bind(1, std::string(ConfigEditor::LABEL));
    stmt.bind(2, label);
    stmt.bind(3, except_id);
    // Only the first clashing row is reported.
    if (stmt.step() == SQLITE_ROW) {
        throw BadInput(
            utils::string_format("name \"%s\" is taken by stream #%d", label.c_str(), stmt.columnInt(0)));
    }
}

// Loads every stream of the direction just to count them.
int countStreams(Db& db, StreamDirection direction) {
    return static_cast<int>(loadStreams(db, direction).size());
}

// Sets one attribute row of a stream and returns its row id.
int putAttribute(Db& db, int node_id, const std::string& name, const std::string& value) {
    {
        // The upsert needs a unique key over (node_id, attr_id). The row id is then read back by
        // that key, because on the update path sqlite3_last_insert_rowid would not name this row.
        Statement stmt(db.handle(),
                       "INSERT INTO stream_config_attribute (node_id, attr_id, attr_value) VALUES (?, ?, ?) "
                       "ON CONFLICT (node_id, attr_id) DO UPDATE SET attr_value = excluded.attr_value");
        stmt.bind(1, node_id);
        stmt.bind(2, name);
        stmt.bind(3, value);
        stepDone(stmt);
    }
    Statement stmt(db.handle(), "SELECT id FROM stream_config_attribute WHERE node_id = ? AND attr_id = ?");
    stmt.bind(1, node_id);
    stmt.bind(2, name);
    if (stmt.step() != SQLITE_ROW) {
        throw DatabaseException(stmt.errmsg());
    }
    return stmt.columnInt(0);
}

// Adds one change row for the given attribute row id, which putAttribute returns.
void recordChange(Db& db, int attribute_row) {
    Statement stmt(db.handle(),
                   "INSERT INTO stream_config_attribute_change (stream_config_attribute_id) VALUES (?)");
    stmt.bind(1, attribute_row);
    stepDone(stmt);
}

std::string decimal(int value) {
    return utils::string_format("%d", value);
}

// Turns a non-empty reason into a BadInput prefixed with the option or key, e.g. "--vlan: ...".
void check(const std::string& what, const std::string& reason) {
    if (!reason.empty()) {
        throw BadInput(what + ": " + reason);
    }
}

// What an edit of a stream may name: the option of "add" and the attribute it sets.
struct StreamKey {
    // The key as typed on the command line; the attribute name is accepted as well.
    const char* option;
    const std::string& attribute;
    // The direction whose streams have it, or both.
    enum { BOTH, INPUTS, OUTPUTS } streams;
    bool optional;
};

// LABEL as a std::string, so that the table's reference member has a string to refer to.
const std::string LABEL_NAME = ConfigEditor::LABEL;
// Not in STREAM_KEYS: setStream splits "group" into the address and port attributes.
const std::string GROUP_KEY = "group";

// Either the option or the attribute name selects a row. The switch rows match the attributes
// listed in switchTriggers, which give their ranges.
const StreamKey STREAM_KEYS[] = {
    {"name", LABEL_NAME, StreamKey::BOTH, false},
    {"address", MCAST_IP_ADDR, StreamKey::BOTH, false},
    {"port", MCAST_PORT, StreamKey::BOTH, false},
    {"if", IFNAME, StreamKey::BOTH, false},
    {"source", IGMP_SOURCES, StreamKey::INPUTS, true},
    {"igmp-mode", IGMP_MODE, StreamKey::INPUTS, true},
    {"vlan", VLAN_ID, StreamKey::INPUTS, true},
    {"leg-of", LEG_OF, StreamKey::INPUTS, true},
    {"seamless-window", SEAMLESS_WINDOW_MS, StreamKey::INPUTS, true},
    {"ts-per-datagram", TS_PER_DATAGRAM, StreamKey::OUTPUTS, true},
    {"encapsulation", ENCAPSULATION, StreamKey::OUTPUTS, true},
    {"program-number", OUTPUT_PROGRAM_NUMBER, StreamKey::OUTPUTS, true},
    {"pmt-pid", OUTPUT_PMT_PID, StreamKey::OUTPUTS, true},
    {"bitrate", OUTPUT_BITRATE, StreamKey::OUTPUTS, true},
    {"switch-cc-errors-per-s", SWITCH_CC_ERRORS_PER_S, StreamKey::OUTPUTS, true},
    {"switch-no-pcr-ms", SWITCH_NO_PCR_MS, StreamKey::OUTPUTS, true},
    {"switch-min-bitrate-kbps", SWITCH_MIN_BITRATE_KBPS, StreamKey::OUTPUTS, true},
    {"switch-low-bitrate-ms", SWITCH_LOW_BITRATE_MS, StreamKey::OUTPUTS, true},
    {"switch-missing-component-ms", SWITCH_MISSING_COMPONENT_MS, StreamKey::OUTPUTS, true},
};

// The attribute text of one edited value, checked.
std::string checkedValue(const std::string& key, const std::string& attribute, const std::string& value) {
    // The attribute text to store. Numbers are printed back in decimal, so "pmt-pid=0x100" is
    // stored as "256" and "bitrate=8M" as "8000000". An attribute that no branch handles gives an
    // empty text.
    std::string text;
    int number = 0;
    if (attribute == LABEL_NAME) {
        check(key, argcheck::label(value, &text));
    } else if (attribute == MCAST_IP_ADDR) {
        check(key, argcheck::ipv4(value, &text));
    } else if (attribute == MCAST_PORT) {
        check(key, argcheck::port(value, &number));
        text = decimal(number);
    } else if (attribute == IFNAME) {
        check(key, argcheck::ifname(value, &text));
    } else if (attribute == IGMP_SOURCES) {
        check(key, argcheck::sources(value, &text));
    } else if (attribute == IGMP_MODE) {
        // The stored digits are taken as they are, besides the words include and exclude.
        if (value == "0" || value == "1") {
            number = value[0] - '0';
        } else {
            check(key, argcheck::igmpMode(value, &number));
        }
        text = decimal(number);
    } else if (attribute == VLAN_ID) {
        check(key, argcheck::vlan(value, &number));
        text = decimal(number);
    } else if (attribute == LEG_OF) {
        // leg-of names another input by its label, so it must itself be a valid label.
        check(key, argcheck::label(value, &text));
    } else if (attribute == SEAMLESS_WINDOW_MS) {
        check(key, argcheck::integer(value, 1, 1000, &number));
        text = decimal(number);
    } else if (attribute == TS_PER_DATAGRAM) {
        check(key, argcheck::tsPerDatagram(value, &number));
        text = decimal(number);
    } else if (attribute == ENCAPSULATION) {
        check(key, argcheck::encapsulation(value, &text));
    } else if (attribute == OUTPUT_PROGRAM_NUMBER) {
        check(key, argcheck::programNumber(value, &number));
        text = decimal(number);
    } else if (attribute == OUTPUT_PMT_PID) {
        check(key, argcheck::pmtPid(value, &number));
        text = decimal(number);
    } else if (attribute == OUTPUT_BITRATE) {
        check(key, argcheck::bitrate(value, &number));
        text = decimal(number);
    }
    // For the switch attributes no branch above matched, so this range check from switchTriggers
    // is their only check.
    for (const auto& trigger : ConfigEditor::switchTriggers()) {
        if (attribute == trigger.attribute) {
            check(key, argcheck::integer(value, trigger.min, trigger.max, &number));
            text = decimal(number);
        }
    }
    return text;
}

// The rules that hold between the attributes of a stream. `mode_given`: the edit named the
// filter mode itself, so it is not adjusted to the sources.
void settleStream(StreamDirection direction, std::map<std::string, std::string>& attributes,
                  bool mode_given) {
    if (direction == STREAM_OUTPUT) {
        // The output header carries the multicast MAC of its destination, whatever the address.
        const std::string& address = attributes[MCAST_IP_ADDR];
        if (!argcheck::isMulticast(address)) {
            throw BadInput(utils::string_format(
                "group: %s is not a multicast address (224.0.0.0-239.255.255.255)", address.c_str()));
        }
        // A PMT PID belongs to a stable identity.
        if (attributes.count(OUTPUT_PMT_PID) != 0 && attributes.count(OUTPUT_PROGRAM_NUMBER) == 0) {
            throw BadInput("pmt-pid: only with a program-number");
        }
        return;
    }
    const bool has_sources = attributes.count(IGMP_SOURCES) != 0;
    auto mode = attributes.find(IGMP_MODE);
    if (has_sources && mode == attributes.end()) {
        // Sources without a mode mean: receive from these.
        attributes[IGMP_MODE] = "1";
    } else if (!has_sources && mode != attributes.end() && mode->second == "1") {
        // Including no source at all receives nothing.
        if (mode_given) {
            throw BadInput("igmp-mode: include needs sources (--source)");
        }
        attributes.erase(mode);
    }
}

// Seamless legs pair two inputs: the one named must be another input, neither a second leg
// itself nor the partner of a second leg already; an input that some leg names cannot become
// a leg, nor change its name from under it.
void checkLegs(Db& db, int id, const std::map<std::string, std::string>& attributes,
               const std::map<std::string, std::string>& before) {
    // Name and old name are empty when the stream has no label, as with a new input (before is
    // empty).
    const auto label = attributes.find(LABEL_NAME);
    const std::string name = label == attributes.end() ? std::string() : label->second;
    const auto was = before.find(LABEL_NAME);
    const std::string old_name = was == before.end() ? std::string() : was->second;
    const auto leg_of = attributes.find(LEG_OF);
    std::vector<ConfigEditor::StreamEntry> inputs = loadStreams(db, STREAM_INPUT);
    for (const auto& input : inputs) {
        // The first pass only matters for an input that already had a name that another input
        // could point to.
        if (input.id == id || old_name.empty()) {
            continue;
        }
        // If input B has leg-of=A and A is edited, renaming A is refused, and so is A taking a
        // leg-of of its own, since B is already its second leg.
        if (input.attribute(LEG_OF) == old_name) {
            if (name != old_name) {
                throw BadInput(utils::string_format("name: input \"%s\" is a second leg of \"%s\" (leg-of)",
                                                    input.name().c_str(), old_name.c_str()));
            }
            if (leg_of != attributes.end()) {
                throw BadInput(utils::string_format("leg-of: \"%s\" has a second leg already (\"%s\")",
                                                    name.c_str(), input.name().c_str()));
            }
        }
    }
    if (leg_of == attributes.end()) {
        return;
    }
    const std::string& partner = leg_of->second;
    // Compared with the label after the edit, so a stream cannot pair with itself under its new
    // name.
    if (partner == name) {
        throw BadInput("leg-of: an input cannot be a leg of itself");
    }
    // Labels are unique across both directions, so a partner found among the outputs cannot also
    // be an input.
    for (const auto& output : loadStreams(db, STREAM_OUTPUT)) {
        if (output.attribute(LABEL_NAME) == partner) {
            throw BadInput(utils::string_format("leg-of: \"%s\" is an output", partner.c_str()));
        }
    }
    bool found = false;
    // The partner must be an input without a leg-of of its own. Any other input that already names
    // the same partner is refused: C leg-of A, when B already has leg-of=A, fails.
    for (const auto& input : inputs) {
        if (input.id == id) {
            continue;
        }
        if (input.attribute(LABEL_NAME) == partner) {
            found = true;
            const std::string chained = input.attribute(LEG_OF);
            if (!chained.empty()) {
                throw BadInput(utils::string_format("leg-of: \"%s\" is itself a second leg (of \"%s\")",
                                                    partner.c_str(), chained.c_str()));
            }
        } else if (input.attribute(LEG_OF) == partner) {
            throw BadInput(utils::string_format("leg-of: \"%s\" has a second leg already (\"%s\")",
                                                partner.c_str(), input.name().c_str()));
        }
    }
    if (!found) {
        throw BadInput(utils::string_format("leg-of: unknown input \"%s\"", partner.c_str()));
    }
}

// Column order follows the SELECT in loadRoutes.
ConfigEditor::RouteEntry readRoute(Statement& stmt) {
    ConfigEditor::RouteEntry route;
    route.id = stmt.columnInt(0);
    route.src_id = stmt.columnInt(1);
    route.service = stmt.columnText(2);
    route.dst_id = stmt.columnInt(3);
    route.priority = stmt.columnInt(4);
    route.enabled = stmt.columnInt(5) != 0;
    return route;
}

// Names come from both directions. nameOf falls back to "#id" for an id with no loaded stream.
std::vector<ConfigEditor::RouteEntry> loadRoutes(Db& db) {
    std::map<int, std::string> names;
    for (StreamDirection direction : {STREAM_INPUT, STREAM_OUTPUT}) {
        for (const auto& stream : loadStreams(db, direction)) {
            names[stream.id] = stream.name();
        }
    }
    auto nameOf = [&names](int id) {
        auto it = names.find(id);
        return it != names.end() ? it->second : utils::string_format("#%d", id);
    };
    std::vector<ConfigEditor::RouteEntry> routes;
    {
        // Sorted by output, then priority, so the routes of one output are listed in the order the
        // priority field gives.
        Statement stmt(db.handle(),
                       "SELECT id, src_id, src_service_name, dst_id, priority, enabled FROM remux_config "
                       "ORDER BY dst_id, priority, id");
        int rc;
        while ((rc = stmt.step()) == SQLITE_ROW) {
            routes.push_back(readRoute(stmt));
            routes.back().input = nameOf(routes.back().src_id);
            routes.back().output = nameOf(routes.back().dst_id);
        }
        if (rc != SQLITE_DONE) {
            throw DatabaseException(stmt.errmsg());
        }
    }
    // Each attribute row is attached by scanning every route; rows whose route is not loaded are
    // dropped.
    Statement stmt(db.handle(), "SELECT node_id, attr_id, attr_value FROM remux_config_attribute");
    int rc;
    while ((rc = stmt.step()) == SQLITE_ROW) {
        const int id = stmt.columnInt(0);
        for (auto& route : routes) {
            if (route.id == id) {
                route.attributes[stmt.columnText(1)] = stmt.columnText(2);
            }
        }
    }
    if (rc != SQLITE_DONE) {
        throw DatabaseException(stmt.errmsg());
    }
    return routes;
}

// A route id wins outright. Otherwise the output is required and input, service and priority only
// narrow the search. Exactly one route must match: two routes of output "out" from different
// inputs need --from, --service or --priority to tell them apart.
ConfigEditor::RouteEntry selectRoute(Db& db, const ConfigEditor::RouteSelector& selector) {
    const auto routes = loadRoutes(db);
    if (selector.id) {
        for (const auto& route : routes) {
            if (route.id == *selector.id) {
                return route;
            }
        }
        throw BadInput(utils::string_format("unknown route %d", *selector.id));
    }
    const int output = resolveStream(db, STREAM_OUTPUT, selector.output).id;
    std::optional<int> input;
    if (selector.input) {
        input = resolveStream(db, STREAM_INPUT, *selector.input).id;
    }
    std::vector<ConfigEditor::RouteEntry> matches;
    for (const auto& route : routes) {
        if (route.dst_id == output && (!input || route.src_id == *input) &&
            (!selector.service || route.service == *selector.service) &&
            (!selector.priority || route.priority == *selector.priority)) {
            matches.push_back(route);
        }
    }
    if (matches.empty()) {
        throw BadInput(utils::string_format("no route of output \"%s\" matches", selector.output.c_str()));
    }
    if (matches.size() > 1) {
        throw BadInput(
            utils::string_format("%zu routes of output \"%s\" match: narrow with --from, --service or "
                                 "--priority, or give the route id",
                                 matches.size(), selector.output.c_str()));
    }
    return matches.front();
}

}  // namespace

// A missing or empty label gives "#id", the same form resolveStream accepts.
std::string ConfigEditor::StreamEntry::name() const {
    auto it = attributes.find(LABEL);
    return it != attributes.end() && !it->second.empty() ? it->second : utils::string_format("#%d", id);
}

// A missing attribute and an empty one both give an empty text.
std::string ConfigEditor::StreamEntry::attribute(const std::string& key) const {
    auto it = attributes.find(key);
    return it != attributes.end() ? it->second : std::string();
}

// Refuses a path that is missing or not a regular file, before any database is opened.
ConfigEditor::ConfigEditor(const std::string& cfg_path) : path(cfg_path) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
        throw BadInput(
            utils::string_format("--cfg-db: configuration database \"%s\" does not exist "
                                 "(orrelctl init creates it)",
                                 path.c_str()));
    }
}

int ConfigEditor::addStream(StreamDirection direction, const StreamSpec& spec) {
    // The command line has checked these already; other callers get the same checks.
    std::string text;
    // Scratch outputs only: the parsed values are thrown away and the spec's fields are stored.
    // Numbers go through to_string, so for them only the ranges are really checked.
    int number = 0;
    check("NAME", argcheck::label(spec.label, &text));
    check("--group", argcheck::ipv4(spec.address, &text));
    check("--group", argcheck::port(std::to_string(spec.port), &number));
    check("--if", argcheck::ifname(spec.ifname, &text));
    if (spec.sources) {
        check("--source", argcheck::sources(*spec.sources, &text));
    }
    if (spec.vlan) {
        check("--vlan", argcheck::vlan(std::to_string(*spec.vlan), &number));
    }
    // The mode is already numeric here, so only 0 and 1 are accepted.
    if (spec.igmp_mode && *spec.igmp_mode != 0 && *spec.igmp_mode != 1) {
        throw BadInput("--igmp-mode: neither include nor exclude");
    }
    if (spec.leg_of) {
        check("--leg-of", argcheck::label(*spec.leg_of, &text));
    }
    if (spec.seamless_window_ms) {
        check("--seamless-window",
              argcheck::integer(std::to_string(*spec.seamless_window_ms), 1, 1000, &number));
    }
    if (spec.ts_per_datagram) {
        check("--ts-per-datagram", argcheck::tsPerDatagram(std::to_string(*spec.ts_per_datagram), &number));
    }
    if (spec.encapsulation) {
        check("--encapsulation", argcheck::encapsulation(*spec.encapsulation, &text));
    }
    if (spec.program_number) {
        check("--program-number", argcheck::programNumber(std::to_string(*spec.program_number), &number));
    }
    if (spec.pmt_pid) {
        check("--pmt-pid", argcheck::pmtPid(std::to_string(*spec.pmt_pid), &number));
    }
    if (spec.bitrate) {
        check("--bitrate", argcheck::bitrate(std::to_string(*spec.bitrate), &number));
    }
    // Every stream gets these; STREAM_TYPE is always "0" and the direction is stored as its
    // decimal number.
    std::map<std::string, std::string> attributes{
        {STREAM_TYPE, "0"},
        {STREAM_DIRECTION, decimal(direction)},
        {LABEL, spec.label},
        {MCAST_IP_ADDR, spec.address},
        {MCAST_PORT, decimal(spec.port)},
        {IFNAME, spec.ifname},
    };
    // Fields of the other direction are ignored, so an output spec's sources or an input spec's
    // bitrate are never stored.
    if (direction == STREAM_INPUT) {
        if (spec.sources) {
            attributes[IGMP_SOURCES] = *spec.sources;
        }
        if (spec.igmp_mode) {
            attributes[IGMP_MODE] = decimal(*spec.igmp_mode);
        }
        if (spec.vlan) {
            attributes[VLAN_ID] = decimal(*spec.vlan);
        }
        if (spec.leg_of) {
            attributes[LEG_OF] = *spec.leg_of;
        }
        if (spec.seamless_window_ms) {
            attributes[SEAMLESS_WINDOW_MS] = decimal(*spec.seamless_window_ms);
        }
    } else {
        if (spec.ts_per_datagram) {
            attributes[TS_PER_DATAGRAM] = decimal(*spec.ts_per_datagram);
        }
        if (spec.encapsulation) {
            attributes[ENCAPSULATION] = *spec.encapsulation;
        }
        if (spec.program_number) {
            attributes[OUTPUT_PROGRAM_NUMBER] = decimal(*spec.program_number);
        }
        if (spec.pmt_pid) {
            attributes[OUTPUT_PMT_PID] = decimal(*spec.pmt_pid);
        }
        if (spec.bitrate) {
            attributes[OUTPUT_BITRATE] = decimal(*spec.bitrate);
        }
        // Triggers are looked up by attribute name, and checkedValue stores their canonical
        // decimal text.
        for (const auto& trigger : switchTriggers()) {
            auto given = spec.triggers.find(trigger.attribute);
            if (given != spec.triggers.end()) {
                attributes[trigger.attribute] =
                    checkedValue(std::string("--") + trigger.option, trigger.attribute, given->second);
            }
        }
    }
    // Settled before the database is opened, so an inconsistent spec never waits for a lock.
    settleStream(direction, attributes, spec.igmp_mode.has_value());

    Db db(path, false);
    Transaction transaction(db.handle());
    // The label check, the leg check and the count all run in the same transaction as the insert.
    checkLabelFree(db, spec.label, -1);
    if (direction == STREAM_INPUT) {
        checkLegs(db, -1, attributes, {});
    }
    const int limit = direction == STREAM_OUTPUT ? MAX_OUTPUTS : MAX_INPUTS;
    // With exactly limit streams already present, the new one is refused.
    if (countStreams(db, direction) >= limit) {
        throw BadInput(
            utils::string_format("the daemon runs at most %d %s streams", limit, directionWord(direction)));
    }
    int id;
    {
        Statement stmt(db.handle(), "INSERT INTO stream_config (node_type) VALUES (0)");
        stepDone(stmt);
        id = static_cast<int>(sqlite3_last_insert_rowid(db.handle()));
    }
    // A new stream's attributes get no change rows; only setStream and switchUp record changes.
    for (const auto& [name, value] : attributes) {
        putAttribute(db, id, name, value);
    }
    transaction.commit();
    return id;
}

// Built once on first call. Each entry holds the option, attribute, inclusive range and help text.
const std::vector<ConfigEditor::TriggerKey>& ConfigEditor::switchTriggers() {
    // The daemon's ranges: beyond them it logs the value and leaves the trigger off.
    static const std::vector<TriggerKey> keys = {
        {"switch-cc-errors-per-s", SWITCH_CC_ERRORS_PER_S, 1, 100000,
         "fail a candidate with more continuity errors per second than this on its PIDs"},
        {"switch-no-pcr-ms", SWITCH_NO_PCR_MS, 1, 600000, "fail a candidate without a PCR for this many ms"},
        {"switch-min-bitrate-kbps", SWITCH_MIN_BITRATE_KBPS, 1, 1000000,
         "fail a candidate whose program's bitrate is below this many kbit/s"},
        {"switch-low-bitrate-ms", SWITCH_LOW_BITRATE_MS, 0, 600000,
         "for this many ms (default 0: one pass of the daemon)"},
        {"switch-missing-component-ms", SWITCH_MISSING_COMPONENT_MS, 1, 600000,
         "fail a candidate when a stream of its PMT that the route carries has no packets for this many ms"},
    };
    return keys;
}

std::vector<ConfigEditor::StreamEntry> ConfigEditor::listStreams(StreamDirection direction) {
    Db db(path, true);
    return loadStreams(db, direction);
}

void ConfigEditor::setStream(StreamDirection direction, const std::string& ref,
                             const std::vector<std::pair<std::string, std::string>>& changes) {
    // An empty list is refused before anything is opened.
    if (changes.empty()) {
        throw BadInput("KEY=VALUE: nothing to set");
    }
    // Checked before the database is opened, so that no typo waits for a lock.
    std::vector<std::pair<std::string, std::optional<std::string>>> edits;
    bool mode_given = false;
    for (const auto& [key, value] : changes) {
        // One group value becomes two edits: the canonical address and the decimal port.
        if (key == GROUP_KEY) {
            std::string address;
            int port = 0;
            check(key, argcheck::group(value, &address, &port));
            edits.emplace_back(MCAST_IP_ADDR, address);
            edits.emplace_back(MCAST_PORT, decimal(port));
            continue;
        }
        const StreamKey* found = nullptr;
        // applies: BOTH, or the direction that the key names. "vlan" on an output gives (INPUTS)
        // true against (input) false, so it does not apply and is refused.
        for (const auto& k : STREAM_KEYS) {
            const bool applies = k.streams == StreamKey::BOTH ||
                                 (k.streams == StreamKey::INPUTS) == (direction == STREAM_INPUT);
            if ((key == k.option || key == k.attribute) && applies) {
                found = &k;
            }
        }
        if (found == nullptr) {
            throw BadInput(utils::string_format("%s: not a setting of an %s stream", key.c_str(),
                                                directionWord(direction)));
        }
        // Set also when the mode is being cleared, so settleStream never adjusts a mode the edit
        // named.
        mode_given = mode_given || found->attribute == IGMP_MODE;
        // An empty value clears an optional key and is refused for the required ones.
        if (value.empty()) {
            if (!found->optional) {
                throw BadInput(utils::string_format("%s: needs a value", key.c_str()));
            }
            edits.emplace_back(found->attribute, std::nullopt);
        } else {
            edits.emplace_back(found->attribute, checkedValue(key, found->attribute, value));
        }
    }

    Db db(path, false);
    Transaction transaction(db.handle());
    // The stream is resolved inside the transaction, so the edit applies to the rows read here.
    const StreamEntry stream = resolveStream(db, direction, ref);
    std::map<std::string, std::string> attributes = stream.attributes;
    // Edits apply in order, so a later value for the same attribute wins.
    for (const auto& [name, value] : edits) {
        if (value) {
            attributes[name] = *value;
        } else {
            attributes.erase(name);
        }
    }
    settleStream(direction, attributes, mode_given);
    auto label = attributes.find(LABEL);
    if (label != attributes.end()) {
        checkLabelFree(db, label->second, stream.id);
    }
    if (direction == STREAM_INPUT) {
        checkLegs(db, stream.id, attributes, stream.attributes);
    }
    // Only new or changed values are written, and each gets a change row pointing at its attribute
    // row.
    for (const auto& [name, value] : attributes) {
        auto old = stream.attributes.find(name);
        if (old == stream.attributes.end() || old->second != value) {
            recordChange(db, putAttribute(db, stream.id, name, value));
        }
    }
    // Attributes cleared by the edit are deleted without a change row.
    for (const auto& [name, value] : stream.attributes) {
        if (attributes.count(name) == 0) {
            Statement stmt(db.handle(),
                           "DELETE FROM stream_config_attribute WHERE node_id = ? AND attr_id = ?");
            stmt.bind(1, stream.id);
            stmt.bind(2, name);
            stepDone(stmt);
        }
    }
    transaction.commit();
}

int ConfigEditor::removeStream(StreamDirection direction, const std::string& ref) {
    Db db(path, false);
    Transaction transaction(db.handle());
    const StreamEntry stream = resolveStream(db, direction, ref);
    int routes = 0;
    {
        // ?1 is bound once and used for both sides, so routes where the stream is the source or
        // the destination are both counted.
        Statement stmt(db.handle(), "SELECT count(*) FROM remux_config WHERE src_id = ?1 OR dst_id = ?1");
        stmt.bind(1, stream.id);
        if (stmt.step() == SQLITE_ROW) {
            routes = stmt.columnInt(0);
        }
    }
    // Its attributes, their changes and its routes go with it through the schema's cascades.
    Statement stmt(db.handle(), "DELETE FROM stream_config WHERE id = ?");
    stmt.bind(1, stream.id);
    stepDone(stmt);
    transaction.commit();
    return routes;
}

int ConfigEditor::addRoute(const RouteSpec& spec) {
    if (spec.service.empty()) {
        throw BadInput("--service: the service name is empty");
    }
    if (spec.priority < 0) {
        throw BadInput("--priority: below 0");
    }
    // The three optional PIDs go through the PID check, so values above 8190 are refused.
    for (const auto& [option, pid] :
         {std::make_pair("--audio-pid", spec.audio_pid), std::make_pair("--subtitle-pid", spec.subtitle_pid),
          std::make_pair("--pcr-sync", spec.pcr_sync)}) {
        int value = 0;
        if (pid) {
            check(option, argcheck::pid(std::to_string(*pid), &value));
        }
    }
    Db db(path, false);
    Transaction transaction(db.handle());
    const StreamEntry output = resolveStream(db, STREAM_OUTPUT, spec.output);
    const StreamEntry input = resolveStream(db, STREAM_INPUT, spec.input);
    // Only routes of the same output are compared: the same input and service twice is refused,
    // and so is a second route with the same priority.
    for (const auto& route : loadRoutes(db)) {
        if (route.dst_id != output.id) {
            continue;
        }
        if (route.src_id == input.id && route.service == spec.service) {
            throw BadInput(utils::string_format("route %d already takes \"%s\" from %s to %s", route.id,
                                                spec.service.c_str(), input.name().c_str(),
                                                output.name().c_str()));
        }
        // The daemon reads the candidates of an output in priority order only; two with one
        // priority may come out of its reader with their attributes mixed up.
        if (route.priority == spec.priority) {
            throw BadInput(utils::string_format("--priority: route %d of %s has priority %d already",
                                                route.id, output.name().c_str(), spec.priority));
        }
    }
    // New routes are always inserted enabled.
    int id;
    {
        Statement stmt(db.handle(),
                       "INSERT INTO remux_config (src_id, src_service_name, dst_id, priority, enabled) "
                       "VALUES (?, ?, ?, ?, 1)");
        stmt.bind(1, input.id);
        stmt.bind(2, spec.service);
        stmt.bind(3, output.id);
        stmt.bind(4, spec.priority);
        stepDone(stmt);
        id = static_cast<int>(sqlite3_last_insert_rowid(db.handle()));
    }
    // The daemon skips a remux row without attributes: there is always the audio selection, -1
    // (every audio stream) unless one is chosen.
    std::vector<std::pair<std::string, int>> attributes{{AUDIO_STREAM_PID, spec.audio_pid.value_or(-1)}};
    if (spec.subtitle_pid) {
        attributes.emplace_back(SUBTITLE_STREAM_PID, *spec.subtitle_pid);
    }
    if (spec.pcr_sync) {
        attributes.emplace_back(PCR_SYNC, *spec.pcr_sync);
    }
    // Every value, including -1, is stored as decimal text.
    for (const auto& [name, value] : attributes) {
        Statement stmt(db.handle(),
                       "INSERT INTO remux_config_attribute (node_id, attr_id, attr_value) VALUES (?, ?, ?)");
        stmt.bind(1, id);
        stmt.bind(2, name);
        stmt.bind(3, decimal(value));
        stepDone(stmt);
    }
    transaction.commit();
    return id;
}

std::vector<ConfigEditor::RouteEntry> ConfigEditor::listRoutes() {
    Db db(path, true);
    return loadRoutes(db);
}

int ConfigEditor::removeRoute(const RouteSelector& selector) {
    Db db(path, false);
    Transaction transaction(db.handle());
    // The selector is resolved inside the transaction that deletes the route.
    const RouteEntry route = selectRoute(db, selector);
    Statement stmt(db.handle(), "DELETE FROM remux_config WHERE id = ?");
    stmt.bind(1, route.id);
    stepDone(stmt);
    transaction.commit();
    return route.id;
}

int ConfigEditor::enableRoute(const RouteSelector& selector, bool enabled) {
    Db db(path, false);
    Transaction transaction(db.handle());
    const RouteEntry route = selectRoute(db, selector);
    // Setting the value it already has still counts as a success and returns the id.
    Statement stmt(db.handle(), "UPDATE remux_config SET enabled = ? WHERE id = ?");
    stmt.bind(1, enabled ? 1 : 0);
    stmt.bind(2, route.id);
    stepDone(stmt);
    transaction.commit();
    return route.id;
}

namespace {

std::vector<ConfigEditor::Setting> loadSettings(Db& db) {
    // The one-shot switch is a stream attribute, not a setting, whatever its name says.
    Statement stmt(db.handle(),
                   "SELECT a.id, a.attr_type, s.attr_value FROM attribute a "
                   "LEFT JOIN sys_config_attribute s ON s.attr_id = a.id "
                   "WHERE a.id GLOB 'mux_*' AND a.id <> ? ORDER BY a.id");
    stmt.bind(1, MUX_SWITCH_UP_ONESHOT);
    std::vector<ConfigEditor::Setting> out;
    int rc;
    while ((rc = stmt.step()) == SQLITE_ROW) {
        ConfigEditor::Setting setting;
        setting.key = stmt.columnText(0);
        const int type = stmt.columnInt(1);
        // The attr_type values 0, 2 and 5 make a setting an integer, and setSetting checks it as
        // one.
        setting.integer = type == 0 || type == 2 || type == 5;
        if (!stmt.isNull(2)) {
            setting.value = stmt.columnText(2);
        }
        out.push_back(std::move(setting));
    }
    if (rc != SQLITE_DONE) {
        throw DatabaseException(stmt.errmsg());
    }
    return out;
}

}  // namespace

std::vector<ConfigEditor::Setting> ConfigEditor::settings() {
    Db db(path, true);
    return loadSettings(db);
}

void ConfigEditor::setSetting(const std::string& key, const std::string& value) {
    Db db(path, false);
    Transaction transaction(db.handle());
    std::optional<Setting> found;
    // Only keys that loadSettings lists can be set, so the one-shot switch is refused here.
    for (const auto& setting : loadSettings(db)) {
        if (setting.key == key) {
            found = setting;
        }
    }
    if (!found) {
        throw BadInput(
            utils::string_format("KEY: \"%s\" is not a setting (orrelctl get lists them)", key.c_str()));
    }
    std::string text = value;
    // Integers must be 0 to INT_MAX and are stored in decimal. Other settings are stored exactly
    // as given.
    if (found->integer) {
        int number = 0;
        check(key, argcheck::integer(value, 0, INT_MAX, &number));
        text = decimal(number);
    }
    Statement stmt(db.handle(),
                   "INSERT INTO sys_config_attribute (attr_id, attr_value) VALUES (?, ?) "
                   "ON CONFLICT (attr_id) DO UPDATE SET attr_value = excluded.attr_value");
    stmt.bind(1, key);
    stmt.bind(2, text);
    stepDone(stmt);
    transaction.commit();
}

void ConfigEditor::switchUp(const std::string& output) {
    Db db(path, false);
    Transaction transaction(db.handle());
    const StreamEntry stream = resolveStream(db, STREAM_OUTPUT, output);
    // The daemon reads only that a change is pending, not the value.
    const auto current = stream.attributes.find(MUX_SWITCH_UP_ONESHOT);
    // Rewriting the current value, or "1" when there is none, still returns the row id that the
    // change row needs, so every request adds a change row.
    const int row = putAttribute(db, stream.id, MUX_SWITCH_UP_ONESHOT,
                                 current != stream.attributes.end() ? current->second : std::string("1"));
    recordChange(db, row);
    transaction.commit();
}
