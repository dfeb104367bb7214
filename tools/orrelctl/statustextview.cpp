/*
 * Turns a StatusSnapshot into the terminal text: a timestamp line, then receive interfaces, inputs
 * with their detail lines, services and streams, and outputs with a header line and their
 * candidates. Each block collects its rows in its own TextColumns and appends its str(), so
 * columns line up within one block and not across inputs or outputs. Values the daemon has not
 * reported print as "-", "?" or 0 rather than being left out, and every bitrate cell goes through
 * formatBitrate.
 */
#include "statustextview.h"

#include <ctime>

#include "textcolumns.h"
#include "utils.h"

namespace {

std::string where(const std::string& address, std::optional<int> port, const std::string& ifname) {
    std::string text = address.empty() ? std::string("?") : address;
    if (port) {
        text += utils::string_format(":%d", *port);
    }
    if (!ifname.empty()) {
        text += " on " + ifname;
    }
    return text;
}

std::string quoted(const std::string& text) {
    return "\"" + text + "\"";
}

// Maps es_type 0 to 5 onto the table by index; an absent or out-of-range type gives "?". It is
// only used when the daemon gave no description.
const char* className(std::optional<int> es_type) {
    static const char* const names[] = {"none", "video", "audio", "subtitles", "teletext", "other"};
    return es_type && *es_type >= 0 && *es_type <= 5 ? names[*es_type] : "?";
}

}  // namespace

std::string StatusTextView::formatBitrate(std::optional<int64_t> bits_per_second) {
    if (!bits_per_second) {
        return "-";
    }
    const int64_t bps = *bits_per_second;
    // Units are chosen after rounding, so that 999 960 bit/s reads 1.00 Mbit/s and not 1000.0 kbit/s.
    if (bps < 1000) {
        return utils::string_format("%lld bit/s", static_cast<long long>(bps));
    }
    // 999950 is where %.1f kbit/s would round up to 1000.0: 999949 gives "999.9 kbit/s" and 999950
    // gives "1.00 Mbit/s". Negative values take the bit/s branch.
    if (bps < 999950) {
        return utils::string_format("%.1f kbit/s", static_cast<double>(bps) / 1e3);
    }
    return utils::string_format("%.2f Mbit/s", static_cast<double>(bps) / 1e6);
}

std::string StatusTextView::render(const StatusSnapshot& snapshot) {
    std::string out;
    const time_t when = static_cast<time_t>(snapshot.taken_at);
    struct tm local;
    // Stays empty when localtime_r fails, so the header then reads "Status at " with no time; the
    // 19-character stamp fits the 32 bytes.
    char stamp[32] = "";
    if (localtime_r(&when, &local) != nullptr) {
        strftime(stamp, sizeof(stamp), "%Y-%m-%d %H:%M:%S", &local);
    }
    out += utils::string_format("Status at %s\n\nReceive interfaces\n", stamp);
    {
        TextColumns columns;
        for (const auto& interface : snapshot.interfaces) {
            columns.add("  ",
                        {utils::string_format("rx%d", interface.index), formatBitrate(interface.bitrate)});
        }
        if (snapshot.interfaces.empty()) {
            columns.addText("  none reported");
        }
        out += columns.str();
    }

    out += "\nInputs\n";
    if (snapshot.inputs.empty()) {
        out += "  none configured\n";
    }
    for (const auto& in : snapshot.inputs) {
        TextColumns columns;
        if (!in.reported) {
            columns.add("  ", {in.name, where(in.address, in.port, in.ifname), "not reported by the daemon"});
            out += columns.str();
            continue;
        }
        columns.add("  ", {in.name, where(in.address, in.port, in.ifname), formatBitrate(in.bitrate),
                           utils::string_format("alarms %d", in.alarms)});
        if (!in.ts_error.empty()) {
            columns.addText("    TS error: " + in.ts_error);
        }
        if (!in.network_name.empty()) {
            columns.addText("    network " + quoted(in.network_name));
        }
        if (in.ts_per_datagram) {
            std::string packaging = utils::string_format("    %d TS per datagram, ", *in.ts_per_datagram);
            // Only RTP has sequence numbers, so only it shows the lost, reordered and duplicated
            // counts, with absent ones as 0; bare UDP shows its encapsulation name, or "?" while
            // it is empty.
            if (in.encapsulation == "rtp") {
                packaging += utils::string_format("rtp lost %lld reordered %lld duplicated %lld",
                                                  static_cast<long long>(in.rtp_lost.value_or(0)),
                                                  static_cast<long long>(in.rtp_reordered.value_or(0)),
                                                  static_cast<long long>(in.rtp_duplicated.value_or(0)));
            } else {
                packaging += in.encapsulation.empty() ? std::string("?") : in.encapsulation;
            }
            columns.addText(packaging);
        }
        if (in.seamless_leg.value_or(0) != 0) {
            // The partner: the input this one names, or the one that names it.
            std::string partner = in.leg_of;
            // Only the first input that names this one is taken, since partner is no longer empty
            // after it.
            for (const auto& other : snapshot.inputs) {
                if (partner.empty() && other.leg_of == in.name) {
                    partner = other.name;
                }
            }
            std::string line = utils::string_format(
                "    seamless leg %d with %s: received %lld lost %lld late %lld", *in.seamless_leg,
                partner.empty() ? "?" : partner.c_str(), static_cast<long long>(in.leg_received.value_or(0)),
                static_cast<long long>(in.leg_lost.value_or(0)),
                static_cast<long long>(in.leg_late.value_or(0)));
            if (in.leg_behind_us) {
                // Microseconds to milliseconds, with the sign turned into a word: -2500 gives "2.5
                // ms ahead" and 2500 gives "2.5 ms behind".
                const double ms = static_cast<double>(*in.leg_behind_us) / 1000.0;
                line += utils::string_format(", %.1f ms %s", ms < 0 ? -ms : ms, ms < 0 ? "ahead" : "behind");
            }
            line += utils::string_format(", pair given up %lld",
                                         static_cast<long long>(in.seamless_given_up.value_or(0)));
            columns.addText(line);
        }
        // The line appears only once a datagram was refused; the reason is added when the daemon
        // still gives one.
        if (in.refused_datagrams.value_or(0) > 0) {
            columns.addText(
                utils::string_format("    refused %lld", static_cast<long long>(*in.refused_datagrams)) +
                (in.refusal.empty() ? "" : " (" + in.refusal + ")"));
        }
        out += columns.str();
        // Services and their streams share column widths by column index, so each column is as
        // wide as its widest service or stream cell; the two extra indent spaces of stream lines
        // shift them right of the service columns.
        TextColumns services;
        for (const auto& service : in.services) {
            services.add("    ", {utils::string_format("service %d", service.service_id),
                                  quoted(service.name), "provider " + quoted(service.provider),
                                  service.type ? utils::string_format("type %d", *service.type) : "type ?",
                                  utils::string_format("alarms %d", service.alarms)});
            for (const auto& es : service.streams) {
                services.add("      ", {utils::string_format("PID %d", es.pid),
                                        es.description.empty() ? className(es.es_type) : es.description,
                                        es.language.empty() ? "-" : es.language, formatBitrate(es.bitrate),
                                        es.alarms > 0 ? utils::string_format("alarms %d", es.alarms) : ""});
            }
        }
        out += services.str();
    }

    out += "\nOutputs\n";
    if (snapshot.outputs.empty()) {
        out += "  none configured\n";
    }
    for (const auto& o : snapshot.outputs) {
        // Each optional part starts with two spaces, so absent parts leave no gaps; on an
        // unreported output the whole string is replaced by the "not reported" note.
        std::string sending;
        if (o.ts_per_datagram) {
            sending = utils::string_format("  %d TS per datagram", *o.ts_per_datagram) +
                      (o.encapsulation == "rtp" ? " in RTP" : "");
        }
        if (o.program_number) {
            sending += utils::string_format("  program %d on PMT PID 0x%04x", *o.program_number,
                                            o.pmt_pid.value_or(0));
        }
        if (o.constant_bitrate) {
            sending += "  constant " + formatBitrate(o.constant_bitrate);
        }
        if (o.bitrate_exceeded) {
            sending += "  output bitrate exceeded: the program peaks at " + formatBitrate(o.peak_bitrate);
        }
        if (o.bitrate_dropped.value_or(0) > 0) {
            sending += utils::string_format("  %lld packets dropped", static_cast<long long>(*o.bitrate_dropped));
        }
        if (o.delay_us) {
            // delay_us is in microseconds: 12500 prints "delay 12.5 ms".
            sending += utils::string_format("  delay %.1f ms", static_cast<double>(*o.delay_us) / 1000);
        }
        // The output's header line is built by hand outside any TextColumns, so it is not aligned
        // with other outputs.
        out += "  " + o.name + "  " + where(o.address, o.port, o.ifname) +
               (o.reported ? sending : "  not reported by the daemon") + "\n";
        TextColumns candidates;
        for (const auto& c : o.candidates) {
            std::string program;
            // The mapping shows only when both numbers are present, as in "program 101 <- 5";
            // unmatched components follow after a comma, or stand alone.
            if (c.service_id && c.src_service_id) {
                program = utils::string_format("program %d <- %d", *c.service_id, *c.src_service_id);
            }
            if (!c.unmatched.empty()) {
                program += (program.empty() ? "" : ", ") + std::string("leaves out ") + c.unmatched;
            }
            const std::string state = c.reason.empty() ? c.state : c.state + " (" + c.reason + ")";
            // An absent priority prints "no route" in place of "prio N"; the program cell is last,
            // so it is not padded.
            candidates.add("    ", {c.priority ? utils::string_format("prio %d", *c.priority) : "no route",
                                    c.input, quoted(c.service), state, program});
        }
        if (o.candidates.empty()) {
            candidates.addText("    no routes");
        }
        out += candidates.str();
    }
    return out;
}
