#pragma once

#include <cstdint>
#include <string>

// The command line of tsinfo's monitoring mode (everything after "--monitor").
struct MonitorOptions {
    static const char* const USAGE;

    // False with a message in `error` for a command line that cannot be used.
    bool parse(int argc, char** argv, std::string& error);

    bool help = false;
    bool json = false;
    double seconds = 0;  // live input: stop after this long; 0 until interrupted
    int64_t pid_timeout_ms = 5000;
    bool has_destination = false;  // --dst: which datagrams of a capture to take
    uint32_t destination = 0;      // IPv4 address, host order
    uint16_t destination_port = 0;
    std::string source;

    // Live input, when the source is udp://GROUP:PORT[@IFNAME].
    bool live = false;
    uint32_t group = 0;
    uint16_t port = 0;
    std::string ifname;
};

// "ADDR:PORT" into an IPv4 address (host order) and a port other than 0.
bool parseAddressPort(const std::string& text, uint32_t& address, uint16_t& port);
