#pragma once

#include <string>

// Checks of the values an operator types. Each returns the reason a text is refused, or an empty
// text when it is accepted, in which case the parsed value is stored through the last argument.
// The reason does not name the argument: the caller puts that in front.
namespace argcheck {

// Dotted-quad IPv4, stored back in its canonical form.
std::string ipv4(const std::string& text, std::string* out);
// 224.0.0.0 to 239.255.255.255.
bool isMulticast(const std::string& dotted);
std::string port(const std::string& text, int* out);
// "ADDR:PORT".
std::string group(const std::string& text, std::string* address, int* port);
// "ADDR:PORT" to listen on: dotted IPv4 or a bracketed IPv6 address, port 0 (any free one) to
// 65535. The address is stored without brackets.
std::string listen(const std::string& text, std::string* address, int* port);
std::string vlan(const std::string& text, int* out);
// An elementary stream PID, decimal or 0x hexadecimal; 8191 (null packets) is not one.
std::string pid(const std::string& text, int* out);
// A Linux network interface name as the kernel accepts it.
std::string ifname(const std::string& text, std::string* out);
// An operator's name for a stream: 1 to 64 of letters, digits, '.', '_' and '-', not a number.
std::string label(const std::string& text, std::string* out);
// Comma-separated unicast IPv4 sources, stored back as "A,B" without blanks.
std::string sources(const std::string& text, std::string* out);
// "include" (1, only the sources) or "exclude" (0, all but the sources).
std::string igmpMode(const std::string& text, int* out);
// How many TS packets an output puts in each datagram: 1 to 7.
std::string tsPerDatagram(const std::string& text, int* out);
// An output's encapsulation: "udp" (bare TS packets) or "rtp".
std::string encapsulation(const std::string& text, std::string* out);
// The program number (service id) of an output with a stable identity: 1 to 65535.
std::string programNumber(const std::string& text, int* out);
// The PMT PID of such an output, decimal or 0x hexadecimal: 32 to 8190 (not a reserved PID).
std::string pmtPid(const std::string& text, int* out);
// An output's constant bitrate in bit/s: digits, or digits with k or M (thousands, millions),
// within the range the daemon takes.
std::string bitrate(const std::string& text, int* out);
// A decimal integer within [min, max].
std::string integer(const std::string& text, long min, long max, int* out);

}  // namespace argcheck
