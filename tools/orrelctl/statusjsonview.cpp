/*
 * Turns a StatusSnapshot into one nlohmann::json object holding taken_at, status_age and three
 * arrays: interfaces, inputs and outputs. Each input nests its services and each service its
 * elementary streams, while each output nests its route candidates. The innermost array is filled
 * first and then placed into the object built for its parent. Values given to orNull become JSON
 * null when they are an empty optional or an empty string, so readers see null rather than a
 * made-up number or "".
 */
#include "statusjsonview.h"

namespace {

// An empty optional is written as null instead of a default value, so a missing port, for example,
// can be told apart from port 0.
template <typename T>
nlohmann::json orNull(const std::optional<T>& value) {
    return value ? nlohmann::json(*value) : nlohmann::json(nullptr);
}

// Only strings passed here map "" to null; any other field is written as it is, so an empty name
// stays "".
nlohmann::json orNull(const std::string& text) {
    return text.empty() ? nlohmann::json(nullptr) : nlohmann::json(text);
}

}  // namespace

// The JSON keys are a fixed output format and do not always match the member names, for example
// es.description is written as "type" and c.unmatched as "unmatched_components".
nlohmann::json StatusJsonView::toJson(const StatusSnapshot& snapshot) {
    nlohmann::json root;
    root["taken_at"] = snapshot.taken_at;
    root["status_age"] = orNull(snapshot.status_age);
    // Assigning an empty array first keeps the key present as [] when the snapshot has no
    // interfaces; without it the key would be missing from the output.
    root["interfaces"] = nlohmann::json::array();
    for (const auto& interface : snapshot.interfaces) {
        // Each brace list of key/value pairs becomes a JSON object because every inner pair starts
        // with a string key.
        root["interfaces"].push_back({{"index", interface.index},
                                      {"config_id", interface.config_id},
                                      {"bitrate", orNull(interface.bitrate)}});
    }
    // Inputs use the same pattern, so "inputs" is [] when there are none, and each input's
    // "services" is [] when it has none.
    root["inputs"] = nlohmann::json::array();
    for (const auto& in : snapshot.inputs) {
        nlohmann::json services = nlohmann::json::array();
        for (const auto& service : in.services) {
            nlohmann::json streams = nlohmann::json::array();
            for (const auto& es : service.streams) {
                streams.push_back({{"pid", es.pid},
                                   {"es_type", orNull(es.es_type)},
                                   {"type", es.description},
                                   {"language", es.language},
                                   {"bitrate", orNull(es.bitrate)},
                                   {"alarms", es.alarms}});
            }
            // The "streams" array is finished before this point, so each service object carries
            // its complete list of streams.
            services.push_back({{"service_id", service.service_id},
                                {"name", service.name},
                                {"provider", service.provider},
                                {"type", orNull(service.type)},
                                {"alarms", service.alarms},
                                {"streams", streams}});
        }
        root["inputs"].push_back({{"name", in.name},
                                  {"config_id", in.config_id},
                                  {"address", in.address},
                                  {"port", orNull(in.port)},
                                  {"ifname", in.ifname},
                                  {"reported", in.reported},
                                  {"bitrate", orNull(in.bitrate)},
                                  {"ts_error", in.ts_error},
                                  {"network_name", in.network_name},
                                  {"encapsulation", orNull(in.encapsulation)},
                                  {"ts_per_datagram", orNull(in.ts_per_datagram)},
                                  {"rtp_lost", orNull(in.rtp_lost)},
                                  {"rtp_reordered", orNull(in.rtp_reordered)},
                                  {"rtp_duplicated", orNull(in.rtp_duplicated)},
                                  {"refused_datagrams", orNull(in.refused_datagrams)},
                                  {"refusal", in.refusal},
                                  {"leg_of", in.leg_of},
                                  {"seamless_leg", orNull(in.seamless_leg)},
                                  {"leg_received", orNull(in.leg_received)},
                                  {"leg_lost", orNull(in.leg_lost)},
                                  {"leg_late", orNull(in.leg_late)},
                                  {"leg_behind_us", orNull(in.leg_behind_us)},
                                  {"seamless_given_up", orNull(in.seamless_given_up)},
                                  {"alarms", in.alarms},
                                  {"services", services}});
    }
    // Outputs follow the same pattern, and each output's "candidates" array is [] when the output
    // has no candidates.
    root["outputs"] = nlohmann::json::array();
    for (const auto& out : snapshot.outputs) {
        nlohmann::json candidates = nlohmann::json::array();
        for (const auto& c : out.candidates) {
            candidates.push_back({{"route_id", orNull(c.route_id)},
                                  {"priority", orNull(c.priority)},
                                  {"enabled", c.enabled},
                                  {"input", c.input},
                                  {"input_config_id", c.input_config_id},
                                  {"service", c.service},
                                  {"service_id", orNull(c.service_id)},
                                  {"src_service_id", orNull(c.src_service_id)},
                                  {"on_air", c.on_air},
                                  {"failed", c.failed},
                                  {"reason", c.reason},
                                  {"state", c.state},
                                  {"unmatched_components", c.unmatched},
                                  {"bitrate", orNull(c.bitrate)}});
        }
        // The delay is held in microseconds but written in milliseconds as a double so fractions
        // survive, e.g. 2500 µs becomes 2.5. With no delay the value is null, not 0.
        const nlohmann::json delay_ms = out.delay_us
                                            ? nlohmann::json(static_cast<double>(*out.delay_us) / 1000)
                                            : nlohmann::json(nullptr);
        // "delay_ms" uses the value converted above. All other optional fields of the output go
        // through orNull, so each one is either its value or null.
        root["outputs"].push_back({{"name", out.name},
                                   {"config_id", out.config_id},
                                   {"address", out.address},
                                   {"port", orNull(out.port)},
                                   {"ifname", out.ifname},
                                   {"reported", out.reported},
                                   {"ts_per_datagram", orNull(out.ts_per_datagram)},
                                   {"encapsulation", orNull(out.encapsulation)},
                                   {"program_number", orNull(out.program_number)},
                                   {"pmt_pid", orNull(out.pmt_pid)},
                                   {"constant_bitrate", orNull(out.constant_bitrate)},
                                   {"bitrate_exceeded", out.bitrate_exceeded},
                                   {"peak_bitrate", orNull(out.peak_bitrate)},
                                   {"bitrate_dropped", orNull(out.bitrate_dropped)},
                                   {"bitrate", orNull(out.bitrate)},
                                   {"delay_ms", delay_ms},
                                   {"candidates", candidates}});
    }
    // Returns the tree itself; turning it into text and choosing the indentation are left to the
    // caller.
    return root;
}
