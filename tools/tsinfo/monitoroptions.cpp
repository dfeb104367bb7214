#include "monitoroptions.h"

#include <arpa/inet.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>

const char* const MonitorOptions::USAGE =
    "usage: tsinfo --monitor [--json] [--seconds N] [--pid-timeout MS] [--dst ADDR:PORT] SOURCE\n"
    "  Measures a transport stream as a probe does: the first- and second-priority error\n"
    "  indicators of ETSI TR 101 290, PCR timing, bitrates and table repetition.\n"
    "  SOURCE  a TS file, a pcap or pcapng capture, or udp://GROUP:PORT[@IFNAME] (live)\n"
    "  --json            the report as JSON\n"
    "  --seconds N       live input: stop after N seconds (default: when interrupted)\n"
    "  --pid-timeout MS  a PID of a PMT missing longer than this is a PID_error (default 5000)\n"
    "  --dst ADDR:PORT   captures: the datagrams to take (default: the first UDP stream\n"
    "                    that carries TS packets)\n"
    "  Exit status 0 without first-priority errors, 1 with, 2 for a wrong command line or an\n"
    "  unreadable source.\n";

bool parseAddressPort(const std::string& text, uint32_t& address, uint16_t& port) {
    const size_t colon = text.rfind(':');
    if (colon == std::string::npos) {
        return false;
    }
    struct in_addr parsed;
    if (inet_pton(AF_INET, text.substr(0, colon).c_str(), &parsed) != 1) {
        return false;
    }
    const std::string digits = text.substr(colon + 1);
    char* end = nullptr;
    errno = 0;
    const unsigned long value = std::strtoul(digits.c_str(), &end, 10);
    if (digits.empty() || *end != 0 || errno != 0 || value == 0 || value > 65535 || digits[0] == '-') {
        return false;
    }
    address = ntohl(parsed.s_addr);
    port = static_cast<uint16_t>(value);
    return true;
}

bool MonitorOptions::parse(int argc, char** argv, std::string& error) {
    for (int i = 0; i < argc; ++i) {
        const std::string a = argv[i];
        auto value = [&](std::string& out) {
            if (i + 1 >= argc) {
                error = a + " needs a value";
                return false;
            }
            out = argv[++i];
            return true;
        };
        std::string v;
        if (a == "-h" || a == "--help") {
            help = true;
        } else if (a == "--json") {
            json = true;
        } else if (a == "--seconds") {
            if (!value(v)) {
                return false;
            }
            char* end = nullptr;
            seconds = std::strtod(v.c_str(), &end);
            if (v.empty() || *end != 0 || !std::isfinite(seconds) || seconds <= 0) {
                error = "--seconds wants a positive number, not " + v;
                return false;
            }
        } else if (a == "--pid-timeout") {
            if (!value(v)) {
                return false;
            }
            char* end = nullptr;
            errno = 0;
            const long long ms = std::strtoll(v.c_str(), &end, 10);
            if (v.empty() || *end != 0 || errno != 0 || ms <= 0 || ms > 86400000) {
                error = "--pid-timeout wants milliseconds (1 to 86400000), not " + v;
                return false;
            }
            pid_timeout_ms = ms;
        } else if (a == "--dst") {
            if (!value(v)) {
                return false;
            }
            if (!parseAddressPort(v, destination, destination_port)) {
                error = "--dst wants ADDR:PORT, not " + v;
                return false;
            }
            has_destination = true;
        } else if (a.size() > 1 && a[0] == '-') {
            error = "unknown option " + a;
            return false;
        } else if (source.empty()) {
            source = a;
        } else {
            error = "one source only";
            return false;
        }
    }
    if (help) {
        return true;
    }
    if (source.empty()) {
        error = "no source given";
        return false;
    }
    static const std::string UDP = "udp://";
    if (source.compare(0, UDP.size(), UDP) == 0) {
        std::string rest = source.substr(UDP.size());
        const size_t at = rest.find('@');
        if (at != std::string::npos) {
            ifname = rest.substr(at + 1);
            rest.resize(at);
            if (ifname.empty()) {
                error = "no interface name after @ in " + source;
                return false;
            }
        }
        if (!parseAddressPort(rest, group, port)) {
            error = "live source wants udp://GROUP:PORT[@IFNAME], not " + source;
            return false;
        }
        live = true;
    }
    return true;
}
