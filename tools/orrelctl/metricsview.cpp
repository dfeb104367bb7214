/*
 * Turns a StatusSnapshot into one Prometheus text exposition page. render walks the status age,
 * the receive interfaces, the inputs with their services and elementary streams, and the outputs
 * with their candidates, in that order. For each quantity it opens a family in an Exposition and
 * then adds a sample for each series the snapshot has a value for. Exposition builds each series
 * name from the current family and its labels, and passes every label value through
 * escapeLabelValue, which uses utf8Sequence to keep well-formed UTF-8 and replace the rest. A
 * family's HELP and TYPE lines are written even when no sample follows, and a series already on
 * the page is not written again.
 */
#include "metricsview.h"

#include <cinttypes>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "utils.h"

// The version named here is the one whose text format render writes.
const char* const MetricsView::CONTENT_TYPE = "text/plain; version=0.0.4; charset=utf-8";

namespace {

using Labels = std::vector<std::pair<const char*, std::string>>;

// Length of the well-formed UTF-8 sequence at text[i], 0 when there is none (overlong forms,
// surrogates and values beyond U+10FFFF are not well formed).
size_t utf8Sequence(const std::string& text, size_t i) {
    // Bytes are read as unsigned so the range comparisons below hold whatever the signedness of
    // char.
    const auto byte = [&text](size_t k) { return static_cast<unsigned char>(text[k]); };
    const unsigned char c = byte(i);
    // A byte below 0x80 is ASCII and stands alone.
    if (c < 0x80) {
        return 1;
    }
    // Besides the length, each lead byte sets the range its second byte may take. It is the full
    // continuation range 0x80-0xBF unless narrowed below.
    size_t length;
    unsigned char low = 0x80, high = 0xBF;
    // 0xC0 and 0xC1 reach the final else and give 0, since they could only start an overlong
    // two-byte form.
    if (c >= 0xC2 && c <= 0xDF) {
        length = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
        length = 3;
        // After 0xE0 the second byte must be at least 0xA0, which rules out overlong forms. After
        // 0xED it may be at most 0x9F, which keeps out the surrogates U+D800-U+DFFF.
        low = c == 0xE0 ? 0xA0 : 0x80;
        high = c == 0xED ? 0x9F : 0xBF;
    } else if (c >= 0xF0 && c <= 0xF4) {
        length = 4;
        // After 0xF0 the second byte must be at least 0x90, which rules out overlong forms. After
        // 0xF4 it may be at most 0x8F, which keeps the value at or below U+10FFFF.
        low = c == 0xF0 ? 0x90 : 0x80;
        high = c == 0xF4 ? 0x8F : 0xBF;
    } else {
        // Continuation bytes (0x80-0xBF) and 0xF5-0xFF never start a sequence.
        return 0;
    }
    // A sequence cut off by the end of the text counts as malformed. For example, a lone 0xC3 as
    // the last byte gives 0.
    if (i + length > text.size()) {
        return 0;
    }
    // Only the second byte has a narrowed range.
    if (byte(i + 1) < low || byte(i + 1) > high) {
        return 0;
    }
    // The third and fourth bytes, when present, only need to be plain continuation bytes.
    for (size_t k = 2; k < length; ++k) {
        if (byte(i + k) < 0x80 || byte(i + k) > 0xBF) {
            return 0;
        }
    }
    return length;
}

// Families are written whole, one after the other; a series met twice (rows the daemon would not
// write, but a damaged file might hold) is written once, since a scraper refuses duplicates.
class Exposition {
  public:
    // Every call appends a HELP and a TYPE line. Samples that follow take this name until the next
    // call, so a family's samples must come right after its own call.
    void family(const char* name, const char* help, const char* type = "gauge") {
        current = name;
        text += utils::string_format("# HELP %s %s\n# TYPE %s %s\n", name, help, name, type);
    }

    // Integers are printed exactly, through PRId64.
    void sample(const Labels& labels, int64_t value) { put(labels, utils::string_format("%" PRId64, value)); }
    // Doubles get three decimals; for example, 1234.5 prints as "1234.500".
    void sample(const Labels& labels, double value) { put(labels, utils::string_format("%.3f", value)); }
    // A bool becomes the gauge value 1 or 0.
    void sample(const Labels& labels, bool value) { put(labels, value ? "1" : "0"); }
    // Six decimals keep the last digit of values derived from microseconds. For example, 1500 us
    // passed as 0.0015 prints as "0.001500".
    void sampleMicro(const Labels& labels, double value) { put(labels, utils::string_format("%.6f", value)); }

    // The page as built so far; render returns it once every family is written.
    std::string text;

  private:
    // The series key is name{k1="v1",k2="v2"}, with labels in the order given, or the bare name
    // without labels. For example, family orrel_input_ts_error with input "a" gives
    // orrel_input_ts_error{input="a"}.
    void put(const Labels& labels, const std::string& value) {
        std::string series = current;
        if (!labels.empty()) {
            series += '{';
            for (size_t i = 0; i < labels.size(); ++i) {
                series += i ? "," : "";
                series += labels[i].first;
                series += "=\"" + MetricsView::escapeLabelValue(labels[i].second) + "\"";
            }
            series += '}';
        }
        // Duplicates are found by the full series text, escaped values included, before the value
        // is added. A repeat of the same labels is dropped whatever its value, so the first sample
        // wins.
        if (!seen.insert(series).second) {
            return;
        }
        text += series + " " + value + "\n";
    }

    const char* current = "";
    // Shared by every family; family names differ, so keys from different families never collide.
    std::set<std::string> seen;
};

std::string group(const std::string& address, std::optional<int> port) {
    return port ? utils::string_format("%s:%d", address.c_str(), *port) : address;
}

}  // namespace

// The value is scanned one UTF-8 sequence at a time, so multi-byte characters are never split.
std::string MetricsView::escapeLabelValue(const std::string& value) {
    std::string out;
    out.reserve(value.size());
    for (size_t i = 0; i < value.size();) {
        const size_t length = utf8Sequence(value, i);
        // Each byte that starts no well-formed sequence becomes one U+FFFD, and the scan resumes
        // at the very next byte. For example, "\xFF\xFE" gives two replacement characters.
        if (length == 0) {
            out += "\xEF\xBF\xBD";
            ++i;
            continue;
        }
        // Only ASCII can need escaping. Each character is handled once, so the order of the three
        // checks does not matter.
        if (length == 1) {
            const char c = value[i];
            if (c == '\\') {
                out += "\\\\";
            } else if (c == '"') {
                out += "\\\"";
            } else if (c == '\n') {
                out += "\\n";
            } else {
                out += c;
            }
        } else {
            // A multi-byte sequence is copied through unchanged.
            out.append(value, i, length);
        }
        i += length;
    }
    return out;
}

std::string MetricsView::render(const StatusSnapshot& snapshot) {
    Exposition e;

    e.family("orrel_status_age_seconds",
             "Seconds since the daemon last wrote the status database (it writes once a second while "
             "values change).");
    // Without a status age only the family's header lines appear.
    if (snapshot.status_age) {
        e.sample({}, *snapshot.status_age);
    }

    e.family("orrel_interface_bitrate_bits_per_second", "Bitrate received on a receive interface.");
    for (const auto& interface : snapshot.interfaces) {
        if (interface.bitrate) {
            // The interface label is "rx" plus the interface index; for example, index 0 gives
            // "rx0".
            e.sample({{"interface", utils::string_format("rx%d", interface.index)}}, *interface.bitrate);
        }
    }

    e.family("orrel_input_reported", "1 when the daemon reports on the input stream.");
    for (const auto& in : snapshot.inputs) {
        // Every input gets a sample here, including one the daemon does not report on, which shows
        // 0.
        e.sample({{"input", in.name}, {"group", group(in.address, in.port)}}, in.reported);
    }
    e.family("orrel_input_bitrate_bits_per_second", "Bitrate received on the input stream.");
    for (const auto& in : snapshot.inputs) {
        if (in.bitrate) {
            e.sample({{"input", in.name}, {"group", group(in.address, in.port)}}, *in.bitrate);
        }
    }
    e.family("orrel_input_ts_error", "1 while the input stream has a transport stream error.");
    for (const auto& in : snapshot.inputs) {
        if (in.reported) {
            // Labelled by input only, and given only for reported inputs. The value is 1 whenever
            // ts_error holds any text.
            e.sample({{"input", in.name}}, !in.ts_error.empty());
        }
    }
    // Datagram counts since the daemon set the input up (a new input, or an edited one, starts
    // from 0 again, which a scraper takes for a counter reset).
    struct Count {
        const char* name;
        const char* help;
        // A pointer to the Input member lets one loop below write all four counter families.
        std::optional<int64_t> StatusSnapshot::Input::*value;
    };
    const Count counts[] = {
        {"orrel_input_rtp_lost_total", "Datagrams of the input that its RTP sequence numbers show lost.",
         &StatusSnapshot::Input::rtp_lost},
        {"orrel_input_rtp_reordered_total",
         "Datagrams of the input that came after a later one, by their RTP sequence numbers.",
         &StatusSnapshot::Input::rtp_reordered},
        {"orrel_input_rtp_duplicated_total",
         "Datagrams of the input that came twice, by their RTP sequence numbers (the copy is dropped).",
         &StatusSnapshot::Input::rtp_duplicated},
        {"orrel_input_refused_datagrams_total",
         "Datagrams of the input refused before any of their TS packets was read.",
         &StatusSnapshot::Input::refused_datagrams},
    };
    for (const Count& count : counts) {
        e.family(count.name, count.help, "counter");
        for (const auto& in : snapshot.inputs) {
            // A counter is written only for a reported input that has the value.
            if (in.reported && in.*count.value) {
                e.sample({{"input", in.name}, {"group", group(in.address, in.port)}}, *(in.*count.value));
            }
        }
    }
    // Seamless legs: per leg, labelled with its leg number (1: the input routes name).
    struct LegCount {
        const char* name;
        const char* help;
        const char* type;
        std::optional<int64_t> StatusSnapshot::Input::*value;
    };
    const LegCount leg_counts[] = {
        {"orrel_input_leg_received_total", "Datagrams that came on this leg of a seamlessly protected input.",
         "counter", &StatusSnapshot::Input::leg_received},
        {"orrel_input_leg_lost_total", "RTP sequence numbers that this leg never brought.", "counter",
         &StatusSnapshot::Input::leg_lost},
        {"orrel_input_leg_late_total",
         "Datagrams of this leg that came after their number was given up (dropped).", "counter",
         &StatusSnapshot::Input::leg_late},
        {"orrel_input_leg_behind_microseconds",
         "How much later than the other leg this leg brings a datagram (negative: earlier).", "gauge",
         &StatusSnapshot::Input::leg_behind_us},
        {"orrel_input_seamless_given_up_total",
         "RTP sequence numbers that neither leg brought within the window (lost on the merged stream).",
         "counter", &StatusSnapshot::Input::seamless_given_up},
    };
    for (const LegCount& count : leg_counts) {
        e.family(count.name, count.help, count.type);
        for (const auto& in : snapshot.inputs) {
            // Only inputs with a nonzero seamless_leg are legs. An absent leg counts as 0, so
            // plain inputs get no leg series. The leg label is the leg number as decimal text.
            if (in.reported && in.seamless_leg.value_or(0) != 0 && in.*count.value) {
                e.sample({{"input", in.name},
                          {"group", group(in.address, in.port)},
                          {"leg", std::to_string(*in.seamless_leg)}},
                         *(in.*count.value));
            }
        }
    }
    e.family("orrel_input_refusing",
             "1 while the input's datagrams are being refused, with the reason of the latest; 0 (no "
             "reason) once a status pass saw no new refusal.");
    for (const auto& in : snapshot.inputs) {
        // Given only where a refused-datagram count exists. The reason label carries the latest
        // refusal text, so a new reason makes a new series; the value is 1 while that text is
        // non-empty.
        if (in.reported && in.refused_datagrams) {
            e.sample({{"input", in.name}, {"group", group(in.address, in.port)}, {"reason", in.refusal}},
                     !in.refusal.empty());
        }
    }
    e.family("orrel_input_alarms", "Alarm rows on the input stream and everything under it.");
    for (const auto& in : snapshot.inputs) {
        if (in.reported) {
            // The alarm count is widened to int64 so the integer overload prints it exactly.
            e.sample({{"input", in.name}}, static_cast<int64_t>(in.alarms));
        }
    }
    e.family("orrel_service_alarms", "Alarm rows on the service and its elementary streams.");
    for (const auto& in : snapshot.inputs) {
        for (const auto& service : in.services) {
            // The service_id label keeps apart two services of the same name on one input.
            e.sample({{"input", in.name},
                      {"service", service.name},
                      {"service_id", utils::string_format("%d", service.service_id)}},
                     static_cast<int64_t>(service.alarms));
        }
    }
    e.family("orrel_es_bitrate_bits_per_second", "Bitrate received on an elementary stream of a service.");
    for (const auto& in : snapshot.inputs) {
        for (const auto& service : in.services) {
            for (const auto& es : service.streams) {
                // The PID label is decimal; for example, PID 256 gives "256".
                if (es.bitrate) {
                    e.sample({{"input", in.name},
                              {"service", service.name},
                              {"pid", utils::string_format("%d", es.pid)}},
                             *es.bitrate);
                }
            }
        }
    }

    e.family("orrel_output_reported", "1 when the daemon reports on the output stream.");
    for (const auto& out : snapshot.outputs) {
        // Like the inputs, every output gets a sample here, with 0 for one the daemon does not
        // report on.
        e.sample({{"output", out.name}, {"group", group(out.address, out.port)}}, out.reported);
    }
    e.family("orrel_output_bitrate_bits_per_second",
             "Bitrate of the program on air, as its input receives it; 0 with nothing on air.");
    for (const auto& out : snapshot.outputs) {
        if (out.bitrate) {
            e.sample({{"output", out.name}, {"group", group(out.address, out.port)}}, *out.bitrate);
        }
    }
    e.family("orrel_output_constant_bitrate_bits_per_second",
             "The constant bitrate an output leaves at, for outputs that have one.");
    for (const auto& out : snapshot.outputs) {
        if (out.constant_bitrate) {
            e.sample({{"output", out.name}}, *out.constant_bitrate);
        }
    }
    e.family("orrel_output_bitrate_exceeded",
             "1 when the program needed more than the output's constant bitrate in the last second.");
    for (const auto& out : snapshot.outputs) {
        // Only outputs with a constant bitrate that the daemon reports on get this gauge.
        if (out.constant_bitrate && out.reported) {
            e.sample({{"output", out.name}}, out.bitrate_exceeded);
        }
    }
    e.family("orrel_output_peak_bitrate_bits_per_second",
             "The program's highest rate over one second on an output of constant bitrate.");
    for (const auto& out : snapshot.outputs) {
        if (out.peak_bitrate) {
            e.sample({{"output", out.name}}, *out.peak_bitrate);
        }
    }
    e.family("orrel_output_bitrate_dropped_total",
             "Packets an output of constant bitrate dropped after they waited half a second for a slot.",
             "counter");
    for (const auto& out : snapshot.outputs) {
        if (out.bitrate_dropped) {
            e.sample({{"output", out.name}}, *out.bitrate_dropped);
        }
    }
    e.family("orrel_output_delay_seconds",
             "Transmit delay the output runs at now: the configured one, grown by each underrun.");
    for (const auto& out : snapshot.outputs) {
        // The delay is stored in microseconds and exposed in seconds; for example, 200000 us gives
        // "0.200000".
        if (out.delay_us) {
            e.sampleMicro({{"output", out.name}, {"group", group(out.address, out.port)}},
                          static_cast<double>(*out.delay_us) / 1e6);
        }
    }
    e.family("orrel_output_on_air", "1 while one of the output's candidates is on air.");
    for (const auto& out : snapshot.outputs) {
        if (out.reported) {
            // The output is on air if any candidate is; with no candidates the sample is 0.
            bool on_air = false;
            for (const auto& c : out.candidates) {
                on_air = on_air || c.on_air;
            }
            e.sample({{"output", out.name}}, on_air);
        }
    }

    // A candidate is named "input/service"; a candidate the daemon holds without a route has an
    // empty priority.
    const auto candidateLabels = [](const StatusSnapshot::Output& out, const StatusSnapshot::Candidate& c) {
        // Both candidate families share these labels, so a candidate's series line up across them.
        return Labels{{"output", out.name},
                      {"candidate", c.input + "/" + c.service},
                      {"priority", c.priority ? utils::string_format("%d", *c.priority) : std::string()}};
    };
    e.family("orrel_output_candidate_active", "1 for the candidate source on air.");
    for (const auto& out : snapshot.outputs) {
        for (const auto& c : out.candidates) {
            e.sample(candidateLabels(out, c), c.on_air);
        }
    }
    e.family("orrel_output_candidate_failed",
             "1 when the candidate source has alarms or a transport stream error.");
    for (const auto& out : snapshot.outputs) {
        for (const auto& c : out.candidates) {
            e.sample(candidateLabels(out, c), c.failed);
        }
    }
    // Families come out in the order they were opened above.
    return e.text;
}
