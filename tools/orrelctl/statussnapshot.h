#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// The daemon's status as an operator reads it, taken from both databases at one moment: receive
// interfaces, inputs with their services and elementary streams, outputs with their candidate
// sources. Plain data, filled by StatusModel and shown by the text and JSON views. Bitrates are in
// bits per second; a value the daemon has not written (yet) is absent.
struct StatusSnapshot {
    struct Interface {
        int index = 0;
        int config_id = 0;
        std::optional<int64_t> bitrate;
    };

    struct ElementaryStream {
        int pid = 0;
        std::optional<int> es_type;
        // The stream-type description of the daemon ("MPEG-2 Video"), empty when unknown.
        std::string description;
        std::string language;
        std::optional<int64_t> bitrate;
        int alarms = 0;
    };

    struct Service {
        int service_id = 0;
        std::string name;
        std::string provider;
        std::optional<int> type;
        int alarms = 0;
        std::vector<ElementaryStream> streams;
    };

    struct Input {
        int config_id = 0;
        std::string name;
        std::string address;
        std::optional<int> port;
        std::string ifname;
        // The daemon reports on this input (it has a status node).
        bool reported = false;
        std::optional<int64_t> bitrate;
        std::string ts_error;
        std::string network_name;
        // How the sender packs its datagrams, as the daemon found out: "udp" or "rtp" and the TS
        // packets per datagram; empty and absent until it took a datagram.
        std::string encapsulation;
        std::optional<int> ts_per_datagram;
        // Datagrams since the daemon set the input up: those the RTP sequence numbers show lost,
        // out of order and twice, and those refused before any of their TS packets was read.
        // Absent from a daemon that does not count them.
        std::optional<int64_t> rtp_lost;
        std::optional<int64_t> rtp_reordered;
        std::optional<int64_t> rtp_duplicated;
        std::optional<int64_t> refused_datagrams;
        // Why datagrams are being refused ("not whole TS packets"), empty once a pass of the
        // daemon saw no new refusal: a refused input is told apart from a silent one by it.
        std::string refusal;
        // Seamless protection. leg_of: the configured partner of a second leg. seamless_leg: 1 on
        // the input that routes name, 2 on its second leg, 0 on other inputs (absent from a
        // daemon that does not pair legs). Per leg: datagrams that came, numbers it never
        // brought, datagrams that came after their number was given up, and how many
        // microseconds later than the other leg it brings a number (negative: earlier; absent
        // until both brought some); for the pair, numbers neither leg brought in the window.
        std::string leg_of;
        std::optional<int> seamless_leg;
        std::optional<int64_t> leg_received;
        std::optional<int64_t> leg_lost;
        std::optional<int64_t> leg_late;
        std::optional<int64_t> leg_behind_us;
        std::optional<int64_t> seamless_given_up;
        // Alarm rows on the input and everything under it.
        int alarms = 0;
        std::vector<Service> services;
    };

    struct Candidate {
        // The route that asks for this source; absent for a candidate the daemon still holds
        // although no route asks for it any more.
        std::optional<int> route_id;
        std::optional<int> priority;
        bool enabled = true;
        int input_config_id = 0;
        std::string input;
        std::string service;
        // The output program number the daemon gave it and the input program it comes from;
        // absent while the daemon does not hold the candidate (service not found on its input).
        std::optional<int> service_id;
        std::optional<int> src_service_id;
        bool on_air = false;
        bool failed = false;
        // Why it failed, as the daemon says ("" while healthy or from a daemon that does not say):
        // its input's TS error, its alarms, or the output's failover trigger that tripped.
        std::string reason;
        // What the source service receives: the sum of its elementary streams' bitrates on its
        // input; absent while the daemon does not hold the candidate or reports no bitrate for it.
        std::optional<int64_t> bitrate;
        // "on air", "on air, failed", "failed", "standby", "not found", "disabled" or "unknown"
        // (the daemon does not report on the output).
        std::string state;
        // On an output with a stable identity: the source's components that have no counterpart
        // on the output and are left out ("0x0203 audio spa"); empty when all are carried.
        std::string unmatched;
    };

    struct Output {
        int config_id = 0;
        std::string name;
        std::string address;
        std::optional<int> port;
        std::string ifname;
        bool reported = false;
        // How the daemon sends it, as it reports (absent until it does).
        std::optional<int> ts_per_datagram;
        std::string encapsulation;
        // The stable identity as configured: the program number (service id) and PMT PID the
        // output carries whichever source is on air; absent when each source is a program of
        // its own.
        std::optional<int> program_number;
        std::optional<int> pmt_pid;
        // A constant bitrate as configured (bit/s; absent: the program's own rate), and as the
        // daemon reports it: whether the program needed more in the last second, its highest
        // rate over one second, and the packets dropped because they waited too long.
        std::optional<int64_t> constant_bitrate;
        bool bitrate_exceeded = false;
        std::optional<int64_t> peak_bitrate;
        std::optional<int64_t> bitrate_dropped;
        // The bitrate of the candidate on air, as its input receives it (the daemon measures
        // nothing on the output side); 0 with nothing on air, absent while not reported.
        std::optional<int64_t> bitrate;
        std::vector<Candidate> candidates;
        // The transmit delay the daemon runs the output at now (us): the configured one, grown
        // by each underrun; absent while not reported.
        std::optional<int64_t> delay_us;
    };

    // Seconds since the epoch at which the snapshot was taken.
    int64_t taken_at = 0;
    // Seconds since the status database was last written, when the snapshot was taken. The
    // daemon writes it once a second, at least the time of its pass: a growing age means the
    // daemon has stopped or is stuck.
    std::optional<double> status_age;
    std::vector<Interface> interfaces;
    std::vector<Input> inputs;
    std::vector<Output> outputs;
};
