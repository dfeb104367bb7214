/*
 * Runs the orrelctl command line through CLI11. orrelctlMain declares every subcommand with its
 * options, and each subcommand's callback only stores its work in the one action closure. The work
 * runs after a successful parse, against the --cfg-db and --status-db paths, through ConfigEditor,
 * StatusModel, StatusServer or AlarmWatcher. Option values live in shared_ptr holders captured by
 * value, so they outlive the loop iterations and blocks that declared them. Errors are mapped to
 * exit codes at the end: 2 for parse errors (0 for a parse exit such as help) and for BadInput,
 * and 1 for database and other failures.
 */
#include "orrelctl.h"

#include <sys/stat.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <atomic>
#include <chrono>
#include <climits>
#include <ctime>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "alarmwatcher.h"
#include "argcheck.h"
#include "badinput.h"
#include "configeditor.h"
#include "orm/attributenames.h"
#include "orm/databaseexception.h"
#include "orm/dbschema.h"
#include "statusjsonview.h"
#include "statusmodel.h"
#include "statusserver.h"
#include "statustextview.h"
#include "textcolumns.h"
#include "utils.h"

namespace {

// Defaults for --cfg-db and --status-db.
const char* const DEFAULT_CFG_DB = "/etc/mux/mux_config.db";
const char* const DEFAULT_STATUS_DB = "/etc/mux/mux_status.db";
// Printed after every output change except one that only touches failover triggers.
const char* const OUTPUT_RESTART_NOTE =
    "note: the daemon reads its output streams when it starts; restart it to apply";

// A CLI11 check made of one of ours; CLI11 puts the option's name in front of the reason.
CLI::Validator checker(const std::string& description, std::function<std::string(const std::string&)> check) {
    // The check returns the reason a value is bad. CLI11 accepts the value when that string is
    // empty and otherwise reports it after the option's name.
    return CLI::Validator([check](std::string& value) { return check(value); }, description);
}

// Each validator parses into throwaway outputs and keeps only the reason. The action parses the
// same text again later to get the values.
const CLI::Validator CHECK_GROUP = checker("ADDR:PORT", [](const std::string& v) {
    std::string address;
    int port = 0;
    return argcheck::group(v, &address, &port);
});
const CLI::Validator CHECK_LISTEN = checker("ADDR:PORT", [](const std::string& v) {
    std::string address;
    int port = 0;
    return argcheck::listen(v, &address, &port);
});
const CLI::Validator CHECK_IFNAME = checker("IFNAME", [](const std::string& v) {
    std::string out;
    return argcheck::ifname(v, &out);
});
const CLI::Validator CHECK_LABEL = checker("NAME", [](const std::string& v) {
    std::string out;
    return argcheck::label(v, &out);
});
const CLI::Validator CHECK_SOURCES = checker("ADDR[,ADDR...]", [](const std::string& v) {
    std::string out;
    return argcheck::sources(v, &out);
});
const CLI::Validator CHECK_IGMP_MODE = checker("include|exclude", [](const std::string& v) {
    int out = 0;
    return argcheck::igmpMode(v, &out);
});
const CLI::Validator CHECK_VLAN = checker("1-4094", [](const std::string& v) {
    int out = 0;
    return argcheck::vlan(v, &out);
});
const CLI::Validator CHECK_TS_PER_DATAGRAM = checker("1-7", [](const std::string& v) {
    int out = 0;
    return argcheck::tsPerDatagram(v, &out);
});
const CLI::Validator CHECK_ENCAPSULATION = checker("udp|rtp", [](const std::string& v) {
    std::string out;
    return argcheck::encapsulation(v, &out);
});
const CLI::Validator CHECK_PROGRAM_NUMBER = checker("1-65535", [](const std::string& v) {
    int out = 0;
    return argcheck::programNumber(v, &out);
});
const CLI::Validator CHECK_PMT_PID = checker("32-8190", [](const std::string& v) {
    int out = 0;
    return argcheck::pmtPid(v, &out);
});
const CLI::Validator CHECK_PID = checker("0-8190", [](const std::string& v) {
    int out = 0;
    return argcheck::pid(v, &out);
});
// Priorities, watch seconds, hold seconds and bits per second use the generic integer check with
// their own bounds.
const CLI::Validator CHECK_PRIORITY = checker("0-2147483647", [](const std::string& v) {
    int out = 0;
    return argcheck::integer(v, 0, INT_MAX, &out);
});
const CLI::Validator CHECK_WATCH_SECONDS = checker("1-86400", [](const std::string& v) {
    int out = 0;
    return argcheck::integer(v, 1, 86400, &out);
});
const CLI::Validator CHECK_HOLD_SECONDS = checker("0-86400", [](const std::string& v) {
    int out = 0;
    return argcheck::integer(v, 0, 86400, &out);
});
const CLI::Validator CHECK_BITS_PER_SECOND = checker("1-2147483647", [](const std::string& v) {
    int out = 0;
    return argcheck::integer(v, 1, INT_MAX, &out);
});

// Values the validators above have accepted.
int pidValue(const std::string& text) {
    // The text has already passed a validator, so what argcheck returns is not looked at here.
    int value = 0;
    argcheck::pid(text, &value);
    return value;
}

int intValue(const std::string& text) {
    int value = 0;
    // The full int range is used because each caller's text has already passed a narrower check,
    // such as CHECK_PRIORITY or CHECK_WATCH_SECONDS.
    argcheck::integer(text, INT_MIN, INT_MAX, &value);
    return value;
}

std::string optionsText(const std::map<std::string, std::string>& attributes) {
    // Only these three route attributes are shown, always in this order. A value of "-1" reads as
    // "all"; for example, audio-pid -1 shows as "audio-pid=all".
    static const std::pair<const std::string*, const char*> shown[] = {
        {&AUDIO_STREAM_PID, "audio-pid"}, {&SUBTITLE_STREAM_PID, "subtitle-pid"}, {&PCR_SYNC, "pcr-sync"}};
    std::string text;
    for (const auto& [name, word] : shown) {
        auto it = attributes.find(*name);
        if (it != attributes.end()) {
            text += (text.empty() ? "" : " ") + std::string(word) + "=" +
                    (it->second == "-1" ? "all" : it->second);
        }
    }
    return text;
}

void printStreams(std::ostream& out, const std::vector<ConfigEditor::StreamEntry>& streams, bool inputs) {
    TextColumns columns;
    if (inputs) {
        // Inputs and outputs have different column sets; each row below must match the header of
        // its kind.
        columns.add("", {"NAME", "ID", "GROUP", "IF", "SOURCES", "IGMP", "VLAN"});
    } else {
        columns.add("", {"NAME", "ID", "GROUP", "IF", "TS/DATAGRAM", "ENCAP", "PROGRAM", "PMT PID", "BITRATE"});
    }
    for (const auto& s : streams) {
        // The group column joins the address and port attributes with ':'.
        const std::string group = s.attribute(MCAST_IP_ADDR) + ":" + s.attribute(MCAST_PORT);
        const std::string id = utils::string_format("#%d", s.id);
        if (!inputs) {
            // Absent attributes are the daemon's defaults.
            const std::string per_datagram = s.attribute(TS_PER_DATAGRAM);
            const std::string encapsulation = s.attribute(ENCAPSULATION);
            // Without a stable identity each candidate is a program of its own.
            const std::string program = s.attribute(OUTPUT_PROGRAM_NUMBER);
            // A PMT PID is shown only for an output with a program number, in hex, with the
            // default when none is configured. For example, 4096 shows as "0x1000".
            std::string pmt_pid = "-";
            if (!program.empty()) {
                const std::string configured = s.attribute(OUTPUT_PMT_PID);
                pmt_pid = utils::string_format(
                    "0x%04x", configured.empty() ? DEFAULT_OUTPUT_PMT_PID : std::stoi(configured));
            }
            columns.add(
                "",
                {s.name(), id, group, s.attribute(IFNAME), per_datagram.empty() ? "1" : per_datagram,
                 encapsulation.empty() ? "udp" : encapsulation, program.empty() ? "-" : program, pmt_pid,
                 s.attribute(OUTPUT_BITRATE).empty() ? "variable" : s.attribute(OUTPUT_BITRATE)});
            continue;
        }
        const std::string mode = s.attribute(IGMP_MODE);
        const std::string sources = s.attribute(IGMP_SOURCES);
        // An IGMP mode of "1" reads as include. Any other mode reads as exclude only when sources
        // are listed, and as "-" without them. A missing VLAN shows as "-".
        columns.add("", {s.name(), id, group, s.attribute(IFNAME), sources.empty() ? "-" : sources,
                         mode == "1" ? "include" : (sources.empty() ? "-" : "exclude"),
                         s.attribute(VLAN_ID).empty() ? "-" : s.attribute(VLAN_ID)});
    }
    out << columns.str();
}

// Sleeps up to `seconds`, ending early when asked to stop.
void pause(OrrelctlContext& context, int seconds) {
    // The steady clock keeps a change of the wall clock from stretching or cutting the wait. The
    // stop check every 100 ms ends the pause within about a tenth of a second of a request. A zero
    // count returns at once.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (!context.stop() && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
}

std::string nowText() {
    const time_t now = time(nullptr);
    struct tm local;
    // If localtime_r fails, the buffer stays empty and so does the returned text.
    char text[32] = "";
    if (localtime_r(&now, &local) != nullptr) {
        strftime(text, sizeof(text), "%Y-%m-%d %H:%M:%S", &local);
    }
    return text;
}

bool exists(const std::string& path) {
    struct stat st;
    // lstat does not follow symbolic links, so a dangling link counts as existing. init then
    // refuses it rather than creating a file through it.
    return lstat(path.c_str(), &st) == 0;
}

// The control token: the file's text without the blanks and line ends around it.
std::string readToken(const std::string& path) {
    // Opened in binary mode so the token's bytes come through unchanged.
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        throw BadInput(utils::string_format("--control-token: cannot read \"%s\"", path.c_str()));
    }
    std::string token((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const char* const blanks = " \t\r\n";
    const size_t first = token.find_first_not_of(blanks);
    // Blanks and line ends are trimmed from both ends only; for example, "abc\n" gives "abc". A
    // file holding only blanks trims to empty and is refused below.
    token = first == std::string::npos ? std::string()
                                       : token.substr(first, token.find_last_not_of(blanks) - first + 1);
    if (token.empty()) {
        throw BadInput(utils::string_format("--control-token: \"%s\" holds no token", path.c_str()));
    }
    return token;
}

}  // namespace

int orrelctlMain(int argc, const char* const* argv, OrrelctlContext& context) {
    std::ostream& out = context.out;
    CLI::App app{"orrelctl: the operator's tool for the orrel daemon's configuration and status databases"};
    app.name("orrelctl");
    // Options the subcommand does not know fall through to this app, so --cfg-db and --status-db
    // may also come after the subcommand.
    app.fallthrough();
    // Exactly one top-level subcommand must be given.
    app.require_subcommand(1);
    std::string cfg_db = DEFAULT_CFG_DB;
    std::string status_db = DEFAULT_STATUS_DB;
    app.add_option("--cfg-db", cfg_db, "configuration database")->capture_default_str();
    app.add_option("--status-db", status_db, "status database")->capture_default_str();

    // Set by the callback of the one subcommand that was parsed, and run only after parsing ends
    // without error.
    std::function<void()> action;

    app.add_subcommand("init", "create both databases from the schema (never touches an existing file)")
        ->callback([&] {
            // Both paths are checked before either database is created, so init either creates
            // both or stops before touching anything.
            action = [&] {
                for (const auto& [option, path] :
                     {std::make_pair("--cfg-db", cfg_db), std::make_pair("--status-db", status_db)}) {
                    if (exists(path)) {
                        throw BadInput(utils::string_format("%s: \"%s\" exists already; init leaves it alone",
                                                            option, path.c_str()));
                    }
                }
                createDatabaseFromSchema(cfg_db, SCHEMA_CONFIG);
                // If the status database cannot be created, the configuration database just made
                // is removed again. A later init then does not find it and refuse.
                try {
                    createDatabaseFromSchema(status_db, SCHEMA_STATUS);
                } catch (...) {
                    // Both or neither.
                    unlink(cfg_db.c_str());
                    throw;
                }
                out << "created " << cfg_db << " and " << status_db << "\n";
            };
        });

    // input and output streams
    for (const StreamDirection direction : {STREAM_INPUT, STREAM_OUTPUT}) {
        // The same subcommand tree is built twice, under "input" and under "output", with options
        // that only one direction has.
        const bool input = direction == STREAM_INPUT;
        const std::string word = input ? "input" : "output";
        CLI::App* streams = app.add_subcommand(word, word + " streams");
        streams->require_subcommand(1);

        CLI::App* add = streams->add_subcommand("add", "add an " + word + " stream");
        // These locals end with the loop iteration, but CLI11 writes into them during the later
        // parse. The callbacks' copies of the shared_ptr keep them alive.
        auto name = std::make_shared<std::string>();
        auto group = std::make_shared<std::string>();
        auto ifname = std::make_shared<std::string>();
        auto sources = std::make_shared<std::string>();
        auto mode = std::make_shared<std::string>();
        auto vlan = std::make_shared<std::string>();
        auto per_datagram = std::make_shared<std::string>();
        auto encapsulation = std::make_shared<std::string>();
        auto program_number = std::make_shared<std::string>();
        auto pmt_pid = std::make_shared<std::string>();
        auto bitrate = std::make_shared<std::string>();
        auto leg_of = std::make_shared<std::string>();
        auto window = std::make_shared<std::string>();
        // An option pointer stays nullptr for the direction that lacks the option. The action
        // checks for that before asking for its count.
        CLI::Option* leg_of_option = nullptr;
        CLI::Option* window_option = nullptr;
        add->add_option("NAME", *name, "the operator's name of the stream")->required()->check(CHECK_LABEL);
        add->add_option(
               "--group", *group,
               input ? "multicast group (or unicast address) and UDP port" : "multicast group and UDP port")
            ->required()
            ->check(CHECK_GROUP);
        add->add_option("--if", *ifname, input ? "receive interface" : "transmit interface")
            ->required()
            ->check(CHECK_IFNAME);
        CLI::Option* source_option = nullptr;
        CLI::Option* mode_option = nullptr;
        CLI::Option* vlan_option = nullptr;
        CLI::Option* per_datagram_option = nullptr;
        CLI::Option* encapsulation_option = nullptr;
        CLI::Option* program_option = nullptr;
        CLI::Option* pmt_pid_option = nullptr;
        CLI::Option* bitrate_option = nullptr;
        // Failover triggers: attribute -> what was typed.
        auto triggers = std::make_shared<std::map<std::string, std::string>>();
        if (!input) {
            program_option =
                add->add_option("--program-number", *program_number,
                                "a stable identity: the one program number and service id the "
                                "output carries whichever source is on air (1-65535; recommended)")
                    ->check(CHECK_PROGRAM_NUMBER);
            pmt_pid_option =
                add->add_option("--pmt-pid", *pmt_pid, "the PMT PID of that program (32-8190, default 4096)")
                    ->check(CHECK_PMT_PID)
                    ->needs(program_option);
            bitrate_option =
                add->add_option("--bitrate", *bitrate,
                                "a constant bitrate in bit/s (k and M allowed) for modulators and IRDs that "
                                "need one: null packets fill the gaps, every datagram is full (default: the "
                                "program's own rate)")
                    ->check(checker("a bitrate", [](const std::string& v) {
                        int value = 0;
                        return argcheck::bitrate(v, &value);
                    }));
            // One option per trigger from ConfigEditor::switchTriggers, each with its own range in
            // both its help and its check.
            for (const auto& trigger : ConfigEditor::switchTriggers()) {
                const std::string attribute = trigger.attribute;
                add->add_option_function<std::string>(
                       std::string("--") + trigger.option,
                       [triggers, attribute](const std::string& value) { (*triggers)[attribute] = value; },
                       utils::string_format("%s (%d-%d; absent: off)", trigger.help, trigger.min,
                                            trigger.max))
                    ->check(checker(utils::string_format("%d-%d", trigger.min, trigger.max),
                                    [min = trigger.min, max = trigger.max](const std::string& v) {
                                        int number = 0;
                                        return argcheck::integer(v, min, max, &number);
                                    }));
            }
            per_datagram_option =
                add->add_option("--ts-per-datagram", *per_datagram,
                                "TS packets per UDP datagram, 1-7 (default 1; receivers mostly expect 7)")
                    ->check(CHECK_TS_PER_DATAGRAM);
            encapsulation_option =
                add->add_option("--encapsulation", *encapsulation,
                                "udp: bare TS packets (default); rtp: behind an RTP header (payload type 33)")
                    ->check(CHECK_ENCAPSULATION);
        }
        if (input) {
            source_option =
                add->add_option("--source", *sources, "IGMPv3 source addresses")->check(CHECK_SOURCES);
            mode_option =
                add->add_option("--igmp-mode", *mode,
                                "include: only the sources (default with --source), exclude: all but them")
                    ->check(CHECK_IGMP_MODE);
            vlan_option = add->add_option("--vlan", *vlan, "VLAN id")->check(CHECK_VLAN);
            leg_of_option = add->add_option("--leg-of", *leg_of,
                                            "seamless protection: this input is the second leg (the same RTP "
                                            "stream over another path) of the input NAME, which routes name")
                                ->check(CHECK_LABEL);
            window_option =
                add->add_option("--seamless-window", *window,
                                "milliseconds a gap in one leg may wait for the other, 1-1000 (default 50)")
                    ->check(checker("1-1000", [](const std::string& v) {
                        int ms = 0;
                        return argcheck::integer(v, 1, 1000, &ms);
                    }));
        }
        // The holders, option pointers and direction are captured by value. Everything else, such
        // as cfg_db, out and action, is captured by reference and lives until orrelctlMain
        // returns.
        add->callback([&, direction, name, group, ifname, sources, mode, vlan, per_datagram, encapsulation,
                       program_number, pmt_pid, source_option, mode_option, vlan_option, per_datagram_option,
                       encapsulation_option, program_option, pmt_pid_option, triggers, leg_of, window,
                       leg_of_option, window_option, bitrate, bitrate_option] {
            action = [&, direction, name, group, ifname, sources, mode, vlan, per_datagram, encapsulation,
                      program_number, pmt_pid, source_option, mode_option, vlan_option, per_datagram_option,
                      encapsulation_option, program_option, pmt_pid_option, triggers, leg_of, window,
                      leg_of_option, window_option, bitrate, bitrate_option] {
                // Each value is parsed again from text its validator already accepted. An option
                // goes into the spec only when it was given, so an absent one keeps the StreamSpec
                // default.
                ConfigEditor::StreamSpec spec;
                spec.label = *name;
                argcheck::group(*group, &spec.address, &spec.port);
                spec.ifname = *ifname;
                if (source_option != nullptr && source_option->count() > 0) {
                    std::string list;
                    argcheck::sources(*sources, &list);
                    spec.sources = list;
                }
                if (mode_option != nullptr && mode_option->count() > 0) {
                    int value = 0;
                    argcheck::igmpMode(*mode, &value);
                    spec.igmp_mode = value;
                }
                if (vlan_option != nullptr && vlan_option->count() > 0) {
                    int value = 0;
                    argcheck::vlan(*vlan, &value);
                    spec.vlan = value;
                }
                if (leg_of_option != nullptr && leg_of_option->count() > 0) {
                    spec.leg_of = *leg_of;
                }
                if (window_option != nullptr && window_option->count() > 0) {
                    int value = 0;
                    argcheck::integer(*window, 1, 1000, &value);
                    spec.seamless_window_ms = value;
                }
                if (per_datagram_option != nullptr && per_datagram_option->count() > 0) {
                    int value = 0;
                    argcheck::tsPerDatagram(*per_datagram, &value);
                    spec.ts_per_datagram = value;
                }
                if (encapsulation_option != nullptr && encapsulation_option->count() > 0) {
                    spec.encapsulation = *encapsulation;
                }
                if (program_option != nullptr && program_option->count() > 0) {
                    int value = 0;
                    argcheck::programNumber(*program_number, &value);
                    spec.program_number = value;
                }
                if (pmt_pid_option != nullptr && pmt_pid_option->count() > 0) {
                    int value = 0;
                    argcheck::pmtPid(*pmt_pid, &value);
                    spec.pmt_pid = value;
                }
                if (bitrate_option != nullptr && bitrate_option->count() > 0) {
                    int value = 0;
                    argcheck::bitrate(*bitrate, &value);
                    spec.bitrate = value;
                }
                spec.triggers = *triggers;
                // addStream returns the new stream's id, which is printed as "#ID" to match list
                // and the "#ID" references.
                const int id = ConfigEditor(cfg_db).addStream(direction, spec);
                out << (direction == STREAM_INPUT ? "input " : "output ") << spec.label << " added (#" << id
                    << ")\n";
                if (direction == STREAM_OUTPUT) {
                    out << OUTPUT_RESTART_NOTE << "\n";
                }
            };
        });

        streams->add_subcommand("list", "list the " + word + " streams")->callback([&, direction] {
            action = [&, direction] {
                printStreams(out, ConfigEditor(cfg_db).listStreams(direction), direction == STREAM_INPUT);
            };
        });

        CLI::App* set = streams->add_subcommand("set", "change settings of an " + word + " stream");
        auto ref = std::make_shared<std::string>();
        auto pairs = std::make_shared<std::vector<std::string>>();
        // The reference is a name or "#ID"; ConfigEditor resolves it.
        set->add_option("NAME", *ref, "the stream's name, or #ID")->required();
        set->add_option(
            "KEY=VALUE", *pairs,
            input
                ? "name, group, address, port, if, source, igmp-mode, vlan, leg-of, seamless-window; an "
                  "empty value removes source, igmp-mode, vlan, leg-of or seamless-window"
                : "name, group, address, port, if, ts-per-datagram (1-7), encapsulation (udp or rtp), "
                  "program-number (1-65535), pmt-pid (32-8190), bitrate (bit/s, k or M), the failover triggers "
                  "switch-cc-errors-per-s, switch-no-pcr-ms, switch-min-bitrate-kbps, switch-low-bitrate-ms, "
                  "switch-missing-component-ms; an empty value removes any but name, group, address, port "
                  "and if");
        // These options are turned into the same keys as KEY=VALUE pairs and placed before the
        // pairs in the changes.
        auto set_program = std::make_shared<std::string>();
        auto set_pmt_pid = std::make_shared<std::string>();
        auto set_bitrate = std::make_shared<std::string>();
        CLI::Option* set_program_option = nullptr;
        CLI::Option* set_pmt_pid_option = nullptr;
        CLI::Option* set_bitrate_option = nullptr;
        if (!input) {
            set_program_option = set->add_option("--program-number", *set_program,
                                                 "the output's stable program number (empty: none)");
            set_pmt_pid_option = set->add_option("--pmt-pid", *set_pmt_pid, "its PMT PID (empty: 4096)");
            set_bitrate_option = set->add_option("--bitrate", *set_bitrate,
                                                 "a constant bitrate in bit/s, k or M (empty: the program's own)");
        }
        set->callback(
            [&, direction, ref, pairs, set_program, set_pmt_pid, set_program_option, set_pmt_pid_option, set_bitrate,
             set_bitrate_option] {
                action = [&, direction, ref, pairs, set_program, set_pmt_pid, set_program_option,
                          set_pmt_pid_option, set_bitrate, set_bitrate_option] {
                    std::vector<std::pair<std::string, std::string>> changes;
                    if (set_program_option != nullptr && set_program_option->count() > 0) {
                        changes.emplace_back("program-number", *set_program);
                    }
                    if (set_pmt_pid_option != nullptr && set_pmt_pid_option->count() > 0) {
                        changes.emplace_back("pmt-pid", *set_pmt_pid);
                    }
                    if (set_bitrate_option != nullptr && set_bitrate_option->count() > 0) {
                        changes.emplace_back("bitrate", *set_bitrate);
                    }
                    // Refused only when neither pairs nor any of the options above were given.
                    if (pairs->empty() && changes.empty()) {
                        throw BadInput("KEY=VALUE: nothing to change");
                    }
                    for (const auto& pair : *pairs) {
                        const size_t eq = pair.find('=');
                        // A pair without '=' or with an empty key is refused. An empty value is
                        // kept and means removal, as in "vlan=". Splitting is at the first '=', so
                        // "name=a=b" sets the name to "a=b".
                        if (eq == std::string::npos || eq == 0) {
                            throw BadInput(
                                utils::string_format("KEY=VALUE: \"%s\" is not KEY=VALUE", pair.c_str()));
                        }
                        changes.emplace_back(pair.substr(0, eq), pair.substr(eq + 1));
                    }
                    // setStream receives the changes in the order built here.
                    ConfigEditor(cfg_db).setStream(direction, *ref, changes);
                    out << (direction == STREAM_INPUT ? "input " : "output ") << *ref << " changed\n";
                    // The daemon reads the failover triggers on every reload, the rest of an output
                    // when it starts.
                    bool triggers_only = true;
                    // The note is skipped only when every key names a trigger, either by its
                    // option word or by its attribute.
                    for (const auto& [key, value] : changes) {
                        bool trigger = false;
                        for (const auto& t : ConfigEditor::switchTriggers()) {
                            trigger = trigger || key == t.option || key == t.attribute;
                        }
                        triggers_only = triggers_only && trigger;
                    }
                    if (direction == STREAM_OUTPUT && !triggers_only) {
                        out << OUTPUT_RESTART_NOTE << "\n";
                    }
                };
            });

        // The stream's routes are removed with it.
        CLI::App* rm = streams->add_subcommand("rm", "remove an " + word + " stream and its routes");
        auto rm_ref = std::make_shared<std::string>();
        rm->add_option("NAME", *rm_ref, "the stream's name, or #ID")->required();
        rm->callback([&, direction, rm_ref] {
            action = [&, direction, rm_ref] {
                // removeRoute's count of removed routes is printed only when it is above 0, with
                // "route" or "routes" by number.
                const int routes = ConfigEditor(cfg_db).removeStream(direction, *rm_ref);
                out << (direction == STREAM_INPUT ? "input " : "output ") << *rm_ref << " removed";
                if (routes > 0) {
                    out << " with " << routes << (routes == 1 ? " route" : " routes");
                }
                out << "\n";
                if (direction == STREAM_OUTPUT) {
                    out << OUTPUT_RESTART_NOTE << "\n";
                }
            };
        });
    }

    // routes
    CLI::App* route = app.add_subcommand("route", "candidate sources of the outputs");
    route->require_subcommand(1);
    {
        CLI::App* add = route->add_subcommand("add", "add a candidate source to an output");
        // The route's text fields are bound straight into the spec; the typed ones are filled in
        // by the action.
        auto spec = std::make_shared<ConfigEditor::RouteSpec>();
        auto priority = std::make_shared<std::string>();
        auto audio = std::make_shared<std::string>();
        auto subtitle = std::make_shared<std::string>();
        auto pcr = std::make_shared<std::string>();
        add->add_option("OUTPUT", spec->output, "the output's name, or #ID")->required();
        add->add_option("--from", spec->input, "the input's name, or #ID")->required();
        add->add_option("--service", spec->service, "service name on the input (as its SDT names it)")
            ->required();
        add->add_option("--priority", *priority, "lower is preferred; one route per priority and output")
            ->required()
            ->check(CHECK_PRIORITY);
        CLI::Option* audio_option =
            add->add_option("--audio-pid", *audio, "only this audio stream (default: every audio stream)")
                ->check(CHECK_PID);
        CLI::Option* subtitle_option =
            add->add_option("--subtitle-pid", *subtitle, "only this subtitle stream")->check(CHECK_PID);
        CLI::Option* pcr_option =
            add->add_option("--pcr-sync", *pcr, "pace the output by this PID's PCR")->check(CHECK_PID);
        add->callback([&, spec, priority, audio, subtitle, pcr, audio_option, subtitle_option, pcr_option] {
            action = [&, spec, priority, audio, subtitle, pcr, audio_option, subtitle_option, pcr_option] {
                // Optional PIDs stay unset in the spec unless their option was given.
                spec->priority = intValue(*priority);
                if (audio_option->count() > 0) {
                    spec->audio_pid = pidValue(*audio);
                }
                if (subtitle_option->count() > 0) {
                    spec->subtitle_pid = pidValue(*subtitle);
                }
                if (pcr_option->count() > 0) {
                    spec->pcr_sync = pidValue(*pcr);
                }
                // addRoute returns the new route's id.
                const int id = ConfigEditor(cfg_db).addRoute(*spec);
                out << "route " << id << " added\n";
            };
        });

        route->add_subcommand("list", "list every route")->callback([&] {
            action = [&] {
                TextColumns columns;
                columns.add("", {"ID", "OUTPUT", "PRIO", "INPUT", "SERVICE", "STATE", "OPTIONS"});
                for (const auto& r : ConfigEditor(cfg_db).listRoutes()) {
                    // The service is quoted so an empty name, or one with spaces, stays visible.
                    columns.add("", {std::to_string(r.id), r.output, std::to_string(r.priority), r.input,
                                     "\"" + r.service + "\"", r.enabled ? "enabled" : "disabled",
                                     optionsText(r.attributes)});
                }
                out << columns.str();
            };
        });

        struct Pick {
            const char* name;
            const char* help;
            int kind;  // 0 remove, 1 enable, 2 disable
        };
        for (const Pick pick : {Pick{"rm", "remove a route", 0}, Pick{"enable", "enable a route", 1},
                                Pick{"disable", "disable a route (kept, not used)", 2}}) {
            // One loop builds rm, enable and disable, which share the same target and narrowing
            // options.
            CLI::App* sub = route->add_subcommand(pick.name, pick.help);
            auto target = std::make_shared<std::string>();
            auto from = std::make_shared<std::string>();
            auto service = std::make_shared<std::string>();
            auto prio = std::make_shared<std::string>();
            sub->add_option("ROUTE", *target, "the route's id (route list), or its output's name")
                ->required();
            CLI::Option* from_option = sub->add_option("--from", *from, "narrow to routes from this input");
            CLI::Option* service_option = sub->add_option("--service", *service, "narrow to this service");
            CLI::Option* prio_option =
                sub->add_option("--priority", *prio, "narrow to this priority")->check(CHECK_PRIORITY);
            const int kind = pick.kind;
            sub->callback([&, kind, target, from, service, prio, from_option, service_option, prio_option] {
                action = [&, kind, target, from, service, prio, from_option, service_option, prio_option] {
                    ConfigEditor::RouteSelector selector;
                    // A target of digits only is a route id. Anything else, including "#5", is
                    // passed on as an output name.
                    const bool number =
                        !target->empty() && target->find_first_not_of("0123456789") == std::string::npos;
                    if (number) {
                        int id = 0;
                        // A digit string too large for an int fails the range check, so
                        // "99999999999" is reported here rather than wrapping around.
                        if (!argcheck::integer(*target, 0, INT_MAX, &id).empty()) {
                            throw BadInput(
                                utils::string_format("ROUTE: \"%s\" is not a route id", target->c_str()));
                        }
                        selector.id = id;
                    } else {
                        selector.output = *target;
                    }
                    if (from_option->count() > 0) {
                        selector.input = *from;
                    }
                    if (service_option->count() > 0) {
                        selector.service = *service;
                    }
                    if (prio_option->count() > 0) {
                        selector.priority = intValue(*prio);
                    }
                    // An id already names a single route, so it may not be narrowed further.
                    if (selector.id && (selector.input || selector.service || selector.priority)) {
                        throw BadInput("ROUTE: a route id needs no --from, --service or --priority");
                    }
                    ConfigEditor editor(cfg_db);
                    // Nothing is printed before the change has been made.
                    const int id =
                        kind == 0 ? editor.removeRoute(selector) : editor.enableRoute(selector, kind == 1);
                    out << "route " << id
                        << (kind == 0   ? " removed\n"
                            : kind == 1 ? " enabled\n"
                                        : " disabled\n");
                };
            });
        }
    }

    // settings
    {
        CLI::App* set = app.add_subcommand("set", "change a mux_* setting of the daemon");
        auto key = std::make_shared<std::string>();
        auto value = std::make_shared<std::string>();
        set->add_option("KEY", *key, "the setting (orrelctl get lists them)")->required();
        set->add_option("VALUE", *value, "its value")->required();
        set->callback([&, key, value] {
            action = [&, key, value] {
                // setSetting receives the key and value as typed.
                ConfigEditor(cfg_db).setSetting(*key, *value);
                out << *key << " set\n";
            };
        });

        CLI::App* get = app.add_subcommand("get", "show the mux_* settings, or the value of one");
        auto get_key = std::make_shared<std::string>();
        CLI::Option* key_option =
            get->add_option("KEY", *get_key, "one setting: its value alone, empty when not set");
        get->callback([&, get_key, key_option] {
            action = [&, get_key, key_option] {
                const auto settings = ConfigEditor(cfg_db).settings();
                // With a KEY, only that setting's value is printed, and an empty line for one that
                // is not set. A key not in the list is refused.
                if (key_option->count() > 0) {
                    for (const auto& s : settings) {
                        if (s.key == *get_key) {
                            out << s.value.value_or("") << "\n";
                            return;
                        }
                    }
                    throw BadInput(utils::string_format(
                        "KEY: \"%s\" is not a setting (orrelctl get lists them)", get_key->c_str()));
                }
                TextColumns columns;
                for (const auto& s : settings) {
                    // The full listing shows unset settings as "(not set)".
                    columns.add("", {s.key, s.value ? *s.value : "(not set)"});
                }
                out << columns.str();
            };
        });

        CLI::App* up =
            app.add_subcommand("switch-up", "make the daemon switch an output back to its best source now");
        auto output = std::make_shared<std::string>();
        up->add_option("OUTPUT", *output, "the output's name, or #ID")->required();
        up->callback([&, output] {
            action = [&, output] {
                // switchUp receives the output's name or #ID as typed.
                ConfigEditor(cfg_db).switchUp(*output);
                out << "switch-up of " << *output << " requested\n";
            };
        });
    }

    // status
    {
        CLI::App* status = app.add_subcommand("status", "show the daemon's status");
        auto json = std::make_shared<bool>(false);
        auto watch = std::make_shared<std::string>();
        status->add_flag("--json", *json, "the same tree as JSON");
        CLI::Option* watch_option =
            status->add_option("--watch", *watch, "show it again every SECONDS until interrupted")
                ->check(CHECK_WATCH_SECONDS);
        status->callback([&, json, watch, watch_option] {
            action = [&, json, watch, watch_option] {
                // Built once, before the loop and outside its try, so whatever its constructor
                // throws ends the command even with --watch.
                const StatusModel model(cfg_db, status_db);
                const bool repeat = watch_option->count() > 0;
                const int seconds = repeat ? intValue(*watch) : 0;
                // Without --watch the loop body runs once.
                do {
                    StatusSnapshot snapshot;
                    try {
                        snapshot = model.read();
                    } catch (const DatabaseException& e) {
                        // While watching, a busy or briefly missing database is reported and
                        // read again at the next turn.
                        if (!repeat) {
                            // A read failure without --watch ends the command with the database
                            // exit code.
                            throw;
                        }
                        context.err << "orrelctl: database: " << e.what() << "\n";
                        pause(context, seconds);
                        // In a do-while, continue jumps to the condition, so a stop request ends
                        // the loop after this pause.
                        continue;
                    }
                    if (*json) {
                        // One document per line while watching, so that a script can read them as
                        // they come. Text that is not UTF-8 is replaced rather than refused.
                        out << StatusJsonView::toJson(snapshot).dump(repeat ? -1 : 2, ' ', false,
                                                                     nlohmann::json::error_handler_t::replace)
                            << "\n";
                    } else {
                        if (repeat && context.terminal) {
                            // On a terminal, each view is drawn over the last by moving the cursor
                            // home and clearing the screen.
                            out << "\033[H\033[2J";
                        }
                        out << StatusTextView::render(snapshot);
                        if (repeat && !context.terminal) {
                            // When not on a terminal, a blank line separates successive views.
                            out << "\n";
                        }
                    }
                    // Flushed every turn so a pipe or script sees each view as soon as it is
                    // drawn.
                    out.flush();
                    if (repeat) {
                        pause(context, seconds);
                    }
                } while (repeat && !context.stop());
            };
        });
    }

    // serve
    {
        CLI::App* serve = app.add_subcommand(
            "serve", "serve the status page, its JSON and Prometheus metrics over HTTP until interrupted");
        // The default listens on loopback only.
        auto listen = std::make_shared<std::string>("127.0.0.1:8080");
        auto token_file = std::make_shared<std::string>();
        serve
            ->add_option("--listen", *listen,
                         "address (IPv4, or IPv6 in brackets) and TCP port; port 0 picks one")
            ->capture_default_str()
            ->check(CHECK_LISTEN);
        CLI::Option* token_option =
            serve->add_option("--control-token", *token_file,
                              "file holding the token that POST /api/outputs/NAME/switch-up must carry "
                              "(Authorization: Bearer); "
                              "without it nothing can be changed");
        serve->callback([&, listen, token_file, token_option] {
            action = [&, listen, token_file, token_option] {
                std::string address;
                int port = 0;
                argcheck::listen(*listen, &address, &port);
                // Without --control-token the token stays nullopt.
                StatusServer::Options options{cfg_db, status_db, std::nullopt};
                if (token_option->count() > 0) {
                    options.control_token = readToken(*token_file);
                }
                // The page says so while a database is missing; the daemon may create it later.
                for (const auto& [option, path] :
                     {std::make_pair("--cfg-db", cfg_db), std::make_pair("--status-db", status_db)}) {
                    if (!exists(path)) {
                        context.err << "orrelctl: warning: " << option << ": \"" << path
                                    << "\" does not exist (yet); the page reports it until it does\n";
                    }
                }
                StatusServer server(options);
                // Keeps each control-log line and the serving banner whole when they are written
                // from different threads.
                std::mutex out_lock;
                server.setControlLog([&](const std::string& line) {
                    std::lock_guard<std::mutex> guard(out_lock);
                    out << nowText() << " " << line << "\n" << std::flush;
                });
                std::string error;
                // bind returns the port actually bound, which is the one chosen when --listen
                // gives port 0. It returns a negative number on failure, with the reason in error.
                const int bound = server.bind(address, port, &error);
                if (bound < 0) {
                    throw std::runtime_error(utils::string_format("--listen: cannot listen on %s: %s",
                                                                  listen->c_str(), error.c_str()));
                }
                {
                    std::lock_guard<std::mutex> guard(out_lock);
                    // An address with a colon is IPv6 and goes in brackets in the URL.
                    const bool v6 = address.find(':') != std::string::npos;
                    out << "serving http://" << (v6 ? "[" + address + "]" : address) << ":" << bound
                        << "/ (control " << (options.control_token ? "on" : "off") << ")\n"
                        << std::flush;
                }
                std::atomic<bool> ended{false};
                // run blocks, so this thread watches for a stop request and calls server.stop to
                // end it. ended, set once run returns, lets the thread leave its loop so join
                // returns even when the server ends on its own.
                std::thread watcher([&] {
                    while (!ended && !context.stop()) {
                        std::this_thread::sleep_for(std::chrono::milliseconds(100));
                    }
                    server.stop();
                });
                const bool served = server.run();
                ended = true;
                watcher.join();
                // run returns false when the server did not end normally; that becomes a general
                // failure, exit code 1.
                if (!served) {
                    throw std::runtime_error("serve: the server stopped unexpectedly");
                }
            };
        });
    }

    // alarms
    {
        CLI::App* alarms = app.add_subcommand("alarms", "the management side's bitrate alarms");
        alarms->require_subcommand(1);
        CLI::App* watch = alarms->add_subcommand(
            "watch",
            "raise and clear the bitrate alarms of video and audio streams every second until interrupted");
        // Kept as text so capture_default_str can show the defaults in the help.
        auto below = std::make_shared<std::string>("10000");
        auto hold = std::make_shared<std::string>("5");
        watch
            ->add_option("--below", *below,
                         "bits per second, for definitions without a threshold of their own")
            ->capture_default_str()
            ->check(CHECK_BITS_PER_SECOND);
        watch->add_option("--hold", *hold, "seconds a stream must stay below before the alarm is raised")
            ->capture_default_str()
            ->check(CHECK_HOLD_SECONDS);
        watch->callback([&, below, hold] {
            action = [&, below, hold] {
                // Both files must exist before the loop starts: a typo is bad input, not a retry.
                const StatusModel check(cfg_db, status_db);
                AlarmWatcher watcher(cfg_db, status_db, intValue(*below),
                                     std::chrono::seconds(intValue(*hold)));
                out << nowText() << " watching bitrate alarms (below " << *below << " bit/s for " << *hold
                    << " s unless a definition sets its own threshold)\n"
                    << std::flush;
                // A change is printed as a timestamped line. An error is written to the error
                // stream through the last callback, and the watcher's stop predicate is the
                // context's stop request.
                watcher.run(
                    std::chrono::seconds(1), [&] { return context.stop(); },
                    [&](const AlarmWatcher::Change& c) {
                        out << nowText() << (c.raised ? " raised" : " cleared") << " alarm " << c.definition
                            << " on PID " << c.pid << " (status node " << c.node_id << "): " << c.bitrate
                            << (c.raised ? " < " : " >= ") << c.threshold << " bit/s\n"
                            << std::flush;
                    },
                    [&](const std::exception& e) {
                        context.err << "orrelctl: alarms: " << e.what() << "\n";
                    });
            };
        });
    }

    try {
        // A successful parse leaves action set by the one subcommand's callback.
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        const int code = app.exit(e, out, context.err);
        // app.exit prints the help or the error message. Help and similar exits return 0, which
        // stays 0; every other parse error becomes 2.
        return code == 0 ? 0 : 2;
    }
    try {
        // Guarded so an action left unset just ends with 0.
        if (action) {
            action();
        }
    } catch (const BadInput& e) {
        context.err << "orrelctl: " << e.what() << "\n";
        return 2;
    } catch (const DatabaseException& e) {
        context.err << "orrelctl: database: " << e.what() << "\n";
        return 1;
    } catch (const std::exception& e) {
        context.err << "orrelctl: " << e.what() << "\n";
        return 1;
    }
    return 0;
}
