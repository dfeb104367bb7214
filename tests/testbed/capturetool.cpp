// What the demo takes from its captures, on the command line:
//   capturetool switch-times IN.pcap OUT.pcap ...   failover and switch-back times of an output
//   capturetool cut OUT.pcap --port P --from NS --to NS --ts FILE
//                                                   the TS packets one output sent in a window
// Times are nanoseconds of the real-time clock, as the captures stamp them. Exit status 0 done,
// 1 a capture that cannot be read or holds nothing taken, 2 a wrong command line.
#include <CLI/CLI.hpp>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "capture.h"
#include "switchtimes.h"

namespace {

std::vector<testbed::CapturedTs> packetsOf(const std::string& pcap, uint16_t port) {
    const auto frames = testbed::readPcap(pcap);
    if (frames.empty()) {
        fprintf(stderr, "capturetool: %s: no frames\n", pcap.c_str());
    }
    return testbed::udpTsPackets(frames, port);
}

void printSwitch(const char* name, const testbed::SwitchSeen& s) {
    printf("%s_in_ns=%llu\n%s_out_ns=%llu\n", name, static_cast<unsigned long long>(s.in_ns), name,
           static_cast<unsigned long long>(s.out_ns));
    if (s.found()) {
        printf("%s_s=%.3f\n", name, s.seconds());
    } else {
        printf("%s_s=\n", name);
    }
}

}  // namespace

int main(int argc, char** argv) {
    CLI::App app{"capturetool: failover times and output windows from the test bed's captures"};
    app.require_subcommand(1);

    std::string in_pcap, out_pcap;
    uint16_t primary_port = 0, output_port = 0;
    uint64_t stopped = 0, restarted = 0;
    std::vector<int> primary_pids, backup_pids;
    CLI::App* times = app.add_subcommand("switch-times", "failover and switch-back times of one output");
    times->add_option("IN", in_pcap, "capture on the device's input side")->required();
    times->add_option("OUT", out_pcap, "capture of the outputs")->required();
    times->add_option("--primary-port", primary_port, "UDP port the primary source sends to")->required();
    times->add_option("--output-port", output_port, "UDP port of the output")->required();
    times->add_option("--stopped", stopped, "when the primary was stopped (ns)")->required();
    times->add_option("--restarted", restarted, "when the primary was started again (ns)")->required();
    // Without them (an output that keeps its PIDs) the new source's first PCR, flagged as a
    // discontinuity, marks the switch.
    times->add_option("--primary-pids", primary_pids, "elementary-stream PIDs of the primary's program")
        ->delimiter(',');
    times->add_option("--backup-pids", backup_pids, "elementary-stream PIDs of the backup's program")
        ->delimiter(',');

    std::string cut_pcap, ts_path;
    uint16_t cut_port = 0;
    uint64_t from = 0, to = 0;
    CLI::App* cut = app.add_subcommand("cut", "write the TS packets an output sent in a window to a file");
    cut->add_option("PCAP", cut_pcap, "capture of the outputs")->required();
    cut->add_option("--port", cut_port, "UDP port of the output")->required();
    cut->add_option("--from", from, "window start (ns)")->required();
    cut->add_option("--to", to, "window end (ns)")->required();
    cut->add_option("--ts", ts_path, "the TS file to write")->required();

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        const int code = app.exit(e);
        return code == 0 ? 0 : 2;
    }

    if (times->parsed()) {
        const auto in = packetsOf(in_pcap, primary_port);
        const auto out = packetsOf(out_pcap, output_port);
        if (in.empty() || out.empty()) {
            return 1;
        }
        printSwitch("failover", testbed::failoverSeen(in, out, stopped, backup_pids));
        printSwitch("back", testbed::switchBackSeen(in, out, restarted, primary_pids));
        return 0;
    }

    std::ofstream ts(ts_path, std::ios::binary | std::ios::trunc);
    size_t written = 0;
    for (const auto& p : packetsOf(cut_pcap, cut_port)) {
        if (p.ns >= from && p.ns < to) {
            ts.write(reinterpret_cast<const char*>(p.bytes.data()),
                     static_cast<std::streamsize>(p.bytes.size()));
            ++written;
        }
    }
    ts.close();
    if (!ts) {
        fprintf(stderr, "capturetool: cannot write %s\n", ts_path.c_str());
        return 1;
    }
    return written > 0 ? 0 : 1;
}
