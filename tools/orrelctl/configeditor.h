#pragma once

#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "orm/streamdirection.h"

// The operator's edits of the configuration database, made the way the management application
// makes them while the daemon runs: each change is one immediate transaction under the
// connection's busy timeout, checked completely before anything is written, so that a refused
// change leaves the file as it was. A committed change modifies the file, which wakes the
// daemon's configuration watcher.
//
// Streams are named by the operator's label, an attribute of ours that the daemon does not act
// on, or as "#ID" by their configuration id. Refused input throws BadInput; database failures
// (busy beyond the timeout, I/O) throw DatabaseException.
class ConfigEditor {
  public:
    // The attribute that holds a stream's label.
    static const char* const LABEL;
    // The daemon creates at most this many streams of each direction.
    static constexpr int MAX_INPUTS = 63;
    static constexpr int MAX_OUTPUTS = 24;

    struct StreamSpec {
        std::string label;
        std::string address;
        int port = 0;
        std::string ifname;
        // Inputs only.
        std::optional<std::string> sources;
        std::optional<int> igmp_mode;
        std::optional<int> vlan;
        // Outputs only: TS packets per datagram (1-7) and "udp" or "rtp".
        std::optional<int> ts_per_datagram;
        std::optional<std::string> encapsulation;
        // Outputs only: a stable identity, its program number (1-65535) and PMT PID.
        std::optional<int> program_number;
        std::optional<int> pmt_pid;
        // Outputs only: a constant bitrate (bit/s).
        std::optional<int> bitrate;
        // Outputs only: failover triggers, attribute name (switchTriggers()) -> the value typed.
        std::map<std::string, std::string> triggers;
        // Inputs only: the input whose second leg this one is (seamless protection), by name,
        // and the milliseconds a gap may wait for the other leg (1-1000).
        std::optional<std::string> leg_of;
        std::optional<int> seamless_window_ms;
    };

    // The failover triggers an output may have: the option of "add" (and key of "set") and its
    // attribute, and the range of values (an empty value in "set" removes one: off).
    struct TriggerKey {
        const char* option;
        const std::string& attribute;
        int min;
        int max;
        const char* help;
    };
    static const std::vector<TriggerKey>& switchTriggers();

    struct StreamEntry {
        int id = -1;
        StreamDirection direction = STREAM_INPUT;
        // Attribute name to the text stored for it.
        std::map<std::string, std::string> attributes;
        // The label, or "#ID" for a stream that has none.
        std::string name() const;
        std::string attribute(const std::string& key) const;
    };

    struct RouteSpec {
        std::string output;
        std::string input;
        std::string service;
        int priority = 0;
        std::optional<int> audio_pid;
        std::optional<int> subtitle_pid;
        std::optional<int> pcr_sync;
    };

    struct RouteEntry {
        int id = -1;
        int dst_id = -1;
        std::string output;
        int src_id = -1;
        std::string input;
        std::string service;
        int priority = 0;
        bool enabled = true;
        std::map<std::string, std::string> attributes;
    };

    // Picks one route: by id, or by its output narrowed by the optional fields.
    struct RouteSelector {
        std::optional<int> id;
        std::string output;
        std::optional<std::string> input;
        std::optional<std::string> service;
        std::optional<int> priority;
    };

    struct Setting {
        std::string key;
        bool integer = true;
        std::optional<std::string> value;
    };

    // Throws BadInput when the file does not exist.
    explicit ConfigEditor(const std::string& cfg_path);

    // Returns the configuration id of the new stream.
    int addStream(StreamDirection direction, const StreamSpec& spec);
    std::vector<StreamEntry> listStreams(StreamDirection direction);
    // KEY=VALUE pairs: the option names of "add" (name, group, if, source, igmp-mode, vlan,
    // leg-of, seamless-window, ts-per-datagram, encapsulation) or the attribute names themselves; an empty
    // value removes an optional attribute. Each edit is recorded as a pending change, as the management
    // application records them.
    void setStream(StreamDirection direction, const std::string& ref,
                   const std::vector<std::pair<std::string, std::string>>& changes);
    // Returns how many routes went with the stream.
    int removeStream(StreamDirection direction, const std::string& ref);

    // Returns the id of the new route.
    int addRoute(const RouteSpec& spec);
    std::vector<RouteEntry> listRoutes();
    // Return the id of the route concerned.
    int removeRoute(const RouteSelector& selector);
    int enableRoute(const RouteSelector& selector, bool enabled);

    // The "mux_*" settings of the catalogue, with the value of each that is set.
    std::vector<Setting> settings();
    void setSetting(const std::string& key, const std::string& value);

    // Records a pending change of the output's "mux_switch_up_oneshot", which makes the daemon
    // switch back to the best healthy source at once.
    void switchUp(const std::string& output);

  private:
    std::string path;
};
