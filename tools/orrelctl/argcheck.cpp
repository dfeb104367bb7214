/*
 * Carries out the operator-input checks declared in argcheck.h. Each function parses a text and
 * returns the reason it is refused, or an empty text and the value through its output argument.
 * Every numeric check goes through parseNumber, which demands that the whole text be the number.
 * Address checks use inet_pton for syntax and inet_ntop for the canonical form. Composite forms
 * (ADDR:PORT, comma lists) are split and passed to the single-value checks, and the first reason
 * met is returned.
 */
#include "argcheck.h"

#include <arpa/inet.h>
#include <net/if.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>

#include "orm/attributenames.h"
#include "utils.h"

namespace argcheck {

namespace {

// Whole text as one number in `base` (0: decimal or 0x hexadecimal), without sign games: strtol
// would take " 12", "+12" and "12abc".
bool parseNumber(const std::string& text, int base, long* out) {
    // Only a digit or '-' may start the text, which refuses the blanks and '+' that strtol would
    // skip. '-' stays allowed so that the range checks give the reason for negative numbers.
    if (text.empty() || !(std::isdigit(static_cast<unsigned char>(text[0])) || text[0] == '-')) {
        return false;
    }
    // In base 0, "0x1F" is still read as hexadecimal 31, but "010" is switched to base 10 and
    // reads as 10.
    if (base == 0 && text.size() > 1 && text[0] == '0' && text[1] != 'x' && text[1] != 'X') {
        // Leading zeros read as decimal, never as octal.
        base = 10;
    }
    errno = 0;
    char* end = nullptr;
    const long value = std::strtol(text.c_str(), &end, base);
    // errno catches overflow of long, end == start catches a lone "-", and *end != '\0' catches
    // trailing text such as "12abc" or the "x" of a bare "0x".
    if (errno != 0 || end == text.c_str() || *end != '\0') {
        return false;
    }
    *out = value;
    return true;
}

}  // namespace

std::string ipv4(const std::string& text, std::string* out) {
    in_addr addr;
    // inet_pton takes exactly four decimal octets, no leading zeros, nothing around them.
    if (inet_pton(AF_INET, text.c_str(), &addr) != 1) {
        return utils::string_format("\"%s\" is not a dotted IPv4 address", text.c_str());
    }
    char buffer[INET_ADDRSTRLEN];
    // The address is printed back from its parsed form, so the stored text is the canonical one.
    inet_ntop(AF_INET, &addr, buffer, sizeof(buffer));
    *out = buffer;
    return std::string();
}

bool isMulticast(const std::string& dotted) {
    in_addr addr;
    // IN_MULTICAST tests host byte order, hence ntohl. A text that is not an IPv4 address counts
    // as not multicast.
    return inet_pton(AF_INET, dotted.c_str(), &addr) == 1 && IN_MULTICAST(ntohl(addr.s_addr));
}

std::string integer(const std::string& text, long min, long max, int* out) {
    long value = 0;
    // Both bounds are inclusive. The cast to int holds the value only while callers pass min and
    // max that fit in an int.
    if (!parseNumber(text, 10, &value) || value < min || value > max) {
        return utils::string_format("\"%s\" is not a number from %ld to %ld", text.c_str(), min, max);
    }
    *out = static_cast<int>(value);
    return std::string();
}

std::string port(const std::string& text, int* out) {
    long value = 0;
    if (!parseNumber(text, 10, &value) || value < 1 || value > 65535) {
        return utils::string_format("\"%s\" is not a UDP port (1-65535)", text.c_str());
    }
    *out = static_cast<int>(value);
    return std::string();
}

std::string group(const std::string& text, std::string* address, int* port_out) {
    const size_t colon = text.rfind(':');
    if (colon == std::string::npos) {
        return utils::string_format("\"%s\" is not ADDR:PORT", text.c_str());
    }
    std::string reason = ipv4(text.substr(0, colon), address);
    if (reason.empty()) {
        reason = port(text.substr(colon + 1), port_out);
    }
    return reason;
}

std::string listen(const std::string& text, std::string* address, int* port_out) {
    const size_t colon = text.rfind(':');
    // colon == 0 refuses ":80", a text with an empty host.
    if (colon == std::string::npos || colon == 0) {
        return utils::string_format("\"%s\" is not ADDR:PORT", text.c_str());
    }
    const std::string host = text.substr(0, colon);
    long value = 0;
    // Port 0 is allowed here, unlike the UDP checks. The port is checked before the host, so a bad
    // port is the reason reported first.
    if (!parseNumber(text.substr(colon + 1), 10, &value) || value < 0 || value > 65535) {
        return utils::string_format("\"%s\" is not a TCP port (0-65535)", text.substr(colon + 1).c_str());
    }
    // size > 2 needs at least one character between the brackets: "[::1]:8080" gives "::1" and
    // 8080. Without brackets the host must be dotted IPv4, so a bare "::1:80" is refused as an
    // IPv4 address.
    if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
        const std::string v6 = host.substr(1, host.size() - 2);
        in6_addr addr;
        if (inet_pton(AF_INET6, v6.c_str(), &addr) != 1) {
            return utils::string_format("\"%s\" is not an IPv6 address", v6.c_str());
        }
        *address = v6;
    } else {
        const std::string reason = ipv4(host, address);
        if (!reason.empty()) {
            return reason;
        }
    }
    *port_out = static_cast<int>(value);
    return std::string();
}

std::string vlan(const std::string& text, int* out) {
    long value = 0;
    if (!parseNumber(text, 10, &value) || value < 1 || value > 4094) {
        return utils::string_format("\"%s\" is not a VLAN id (1-4094)", text.c_str());
    }
    *out = static_cast<int>(value);
    return std::string();
}

std::string tsPerDatagram(const std::string& text, int* out) {
    long value = 0;
    if (!parseNumber(text, 10, &value) || value < 1 || value > 7) {
        return utils::string_format("\"%s\" is not a number of TS packets per datagram (1-7)", text.c_str());
    }
    *out = static_cast<int>(value);
    return std::string();
}

std::string programNumber(const std::string& text, int* out) {
    long value = 0;
    if (!parseNumber(text, 10, &value) || value < 1 || value > 65535) {
        return utils::string_format("\"%s\" is not a program number (1-65535)", text.c_str());
    }
    *out = static_cast<int>(value);
    return std::string();
}

std::string bitrate(const std::string& text, int* out) {
    long multiplier = 1;
    std::string digits = text;
    // Only a single trailing 'k' or 'M' scales: "8M" becomes digits "8" and multiplier 1000000,
    // giving 8000000. 'K' and 'm' are not suffixes and fail parseNumber.
    if (!digits.empty() && (digits.back() == 'k' || digits.back() == 'M')) {
        multiplier = digits.back() == 'k' ? 1000 : 1000000;
        digits.pop_back();
    }
    long value = 0;
    // The first test compares against MAX / multiplier before any multiplication, so
    // "99999999999M" is refused there. The second test applies the minimum to the scaled value.
    if (!parseNumber(digits, 10, &value) || value > OUTPUT_BITRATE_MAX / multiplier ||
        value * multiplier < OUTPUT_BITRATE_MIN) {
        return utils::string_format("\"%s\" is not a bitrate (%d-%d bit/s, or with k or M)", text.c_str(),
                                    OUTPUT_BITRATE_MIN, OUTPUT_BITRATE_MAX);
    }
    *out = static_cast<int>(value * multiplier);
    return std::string();
}

std::string pmtPid(const std::string& text, int* out) {
    long value = 0;
    // Base 0 makes "0x100" and "256" the same PID. The lower bound refuses everything below 0x20.
    if (!parseNumber(text, 0, &value) || value < 0x20 || value > 8190) {
        return utils::string_format("\"%s\" is not a PMT PID (32-8190)", text.c_str());
    }
    *out = static_cast<int>(value);
    return std::string();
}

std::string encapsulation(const std::string& text, std::string* out) {
    if (text != "udp" && text != "rtp") {
        return utils::string_format("\"%s\" is neither udp nor rtp", text.c_str());
    }
    *out = text;
    return std::string();
}

std::string pid(const std::string& text, int* out) {
    long value = 0;
    if (!parseNumber(text, 0, &value) || value < 0 || value > 8190) {
        return utils::string_format("\"%s\" is not a PID (0-8190)", text.c_str());
    }
    *out = static_cast<int>(value);
    return std::string();
}

std::string ifname(const std::string& text, std::string* out) {
    // The kernel's own rule for a device name.
    bool ok = !text.empty() && text.size() < IFNAMSIZ && text != "." && text != "..";
    // One bad character is enough, since ok only ever goes false. size < IFNAMSIZ leaves room for
    // the terminating NUL.
    for (const char c : text) {
        if (c == '/' || c == ':' || std::isspace(static_cast<unsigned char>(c)) ||
            !std::isprint(static_cast<unsigned char>(c))) {
            ok = false;
        }
    }
    if (!ok) {
        return utils::string_format("\"%s\" is not a network interface name", text.c_str());
    }
    *out = text;
    return std::string();
}

std::string label(const std::string& text, std::string* out) {
    // Length counts bytes. digits_only starts true, so a text made only of digits, such as "123",
    // is refused; an empty text is refused through ok.
    bool ok = !text.empty() && text.size() <= 64;
    bool digits_only = true;
    for (const char c : text) {
        const bool digit = std::isdigit(static_cast<unsigned char>(c)) != 0;
        digits_only = digits_only && digit;
        if (!digit && !std::isalpha(static_cast<unsigned char>(c)) && c != '.' && c != '_' && c != '-') {
            ok = false;
        }
    }
    if (!ok || digits_only) {
        return utils::string_format(
            "\"%s\" is not a name (1-64 letters, digits, '.', '_' or '-', not only digits)", text.c_str());
    }
    *out = text;
    return std::string();
}

std::string sources(const std::string& text, std::string* out) {
    std::string joined;
    size_t start = 0;
    while (true) {
        const size_t comma = text.find(',', start);
        const std::string item =
            text.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        std::string address;
        const std::string reason = ipv4(item, &address);
        if (!reason.empty()) {
            return reason;
        }
        if (isMulticast(address)) {
            return utils::string_format("source %s is a multicast address", address.c_str());
        }
        // Items are joined from their canonical text, so the stored list has no blanks and uses
        // single commas.
        joined += (joined.empty() ? "" : ",") + address;
        if (comma == std::string::npos) {
            break;
        }
        start = comma + 1;
    }
    *out = joined;
    return std::string();
}

std::string igmpMode(const std::string& text, int* out) {
    // The words map to the numbers stored for the IGMP mode: include 1, exclude 0.
    if (text == "include") {
        *out = 1;
    } else if (text == "exclude") {
        *out = 0;
    } else {
        return utils::string_format("\"%s\" is neither include nor exclude", text.c_str());
    }
    return std::string();
}

}  // namespace argcheck
