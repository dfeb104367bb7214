// Runs the engine and the Muxer as the daemon's start-up does and sets up what the stream
// manager and the remux table will: one input stream, one output stream (or several, each
// packing its datagrams its own way), both programs of the input as candidates of every output,
// the first activated once the input knows it. SIGUSR1 puts the other candidate on air (and
// back on the next signal). Runs until it is killed.
#include <gflags/gflags.h>
#include <glog/logging.h>
#include <sys/mman.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "dvb/inputmux.h"
#include "dvb/muxer.h"
#include "dvb/outputmux.h"
#include "dvb/psisi/psisi_utils.h"
#include "net/linux_pf_packet/ethlinuxif.h"
#include "utils.h"

// Starts the network engine and the Muxer, then gives the engine each output stream before
// building and registering its OutputMux. It then adds one input stream, and both of that input's
// programs become candidates of every output. The main thread waits, under the input's lock, until
// the first program is consistent and puts it on air at all outputs at once. After that it polls
// every 5 ms for a flag that SIGUSR1 sets and flips every output between the two candidates
// together. The pid file is written only after the handler is installed, so a signal sent once the
// file exists reaches onSwitch rather than the default action.
DEFINE_string(rxif, "", "receive interface");
DEFINE_string(txif, "", "transmit interface");
DEFINE_string(input, "239.1.1.1:5000", "input stream address:port");
DEFINE_string(output, "239.2.2.2", "output stream address");
DEFINE_string(outputs, "",
              "output streams in place of --output, comma-separated ADDR:PORT/TS_PER_DATAGRAM/udp|rtp, "
              "e.g. 239.2.2.2:1234/1/udp,239.2.2.3:1234/7/rtp");
DEFINE_int32(program, 1, "program put on air first");
DEFINE_int32(other_program, 2, "the other candidate");
DEFINE_string(unbuilt_output, "", "destination of a second output whose header cannot be built");
DEFINE_string(pidfile, "", "file to write the process id to once the program switch can be asked for");

namespace {

constexpr unsigned INPUT_SID = 1;
constexpr unsigned OUTPUT_SID = 256;

// The defaults are those of the single --output form: port 1234, one TS packet per datagram, bare
// UDP.
struct OutputSpec {
    std::string address;
    unsigned port = 1234;
    unsigned ts_per_datagram = 1;
    Encapsulation encapsulation = ENCAP_UDP;
};

std::vector<OutputSpec> outputSpecs() {
    std::vector<OutputSpec> specs;
    if (FLAGS_outputs.empty()) {
        OutputSpec one;
        one.address = FLAGS_output;
        specs.push_back(one);
        return specs;
    }
    std::vector<std::string> items;
    utils::split(FLAGS_outputs, ',', items);
    for (const std::string& item : items) {
        std::vector<std::string> parts;
        utils::split(item, '/', parts);
        const size_t colon = parts[0].find(':');
        if (parts.size() != 3 || colon == std::string::npos || (parts[2] != "udp" && parts[2] != "rtp")) {
            LOG(FATAL) << "bad output " << item;
        }
        OutputSpec spec;
        spec.address = parts[0].substr(0, colon);
        spec.port = static_cast<unsigned>(std::stoul(parts[0].substr(colon + 1)));
        spec.ts_per_datagram = static_cast<unsigned>(std::stoul(parts[1]));
        spec.encapsulation = parts[2] == "rtp" ? ENCAP_RTP : ENCAP_UDP;
        specs.push_back(spec);
    }
    return specs;
}

// The main loop clears the flag before switching, so two signals between polls cause one switch,
// not two.
volatile std::sig_atomic_t switch_requested = 0;

void onSwitch(int) {
    switch_requested = 1;
}

// The lock is taken for each check, so the read does not overlap anything else holding the input's
// recursive mutex.
bool consistent(InputMux& in, int program) {
    std::lock_guard<std::recursive_mutex> guard(in.lock);
    return in.isProgramConsistent(program);
}

}  // namespace

int main(int argc, char** argv) {
    gflags::ParseCommandLineFlags(&argc, &argv, true);
    google::InitGoogleLogging(argv[0]);
    psisi_utils::generate_crc_table();

    EthLinuxIf& engine = EthLinuxIf::getInstance();
    if (engine.init({FLAGS_rxif}, {FLAGS_txif}) != 0) {
        LOG(FATAL) << "cannot init network engine";
    }
    mlockall(MCL_CURRENT);
    engine.start();
    Muxer& muxer = Muxer::getInstance();
    muxer.start();

    // The engine first, so that each output has its header before its first table is due.
    std::vector<std::unique_ptr<OutputMux>> outs;
    for (const OutputSpec& spec : outputSpecs()) {
        // Output SIDs count up from 256 in spec order: with three specs they are 256, 257 and 258,
        // and the unbuilt output takes 259.
        const unsigned sid = OUTPUT_SID + static_cast<unsigned>(outs.size());
        if (engine.addOutputStream(sid, FLAGS_txif, spec.address, spec.port, spec.ts_per_datagram,
                                   spec.encapsulation) != 0) {
            LOG(FATAL) << "cannot add output stream " << spec.address;
        }
        outs.push_back(std::make_unique<OutputMux>(sid));
        outs.back()->init();
        muxer.registerOutputMux(outs.back().get());
    }
    // Its tables are generated and injected, but it has no header to go out with.
    const unsigned unbuilt_sid = OUTPUT_SID + static_cast<unsigned>(outs.size());
    OutputMux unbuilt(unbuilt_sid);
    if (!FLAGS_unbuilt_output.empty()) {
        // Here a zero return, meaning a header was built, is the failure. After the add is
        // refused, the OutputMux is still initialised and registered.
        if (engine.addOutputStream(unbuilt_sid, FLAGS_txif, FLAGS_unbuilt_output) == 0) {
            LOG(FATAL) << "the unbuilt output got a header";
        }
        unbuilt.init();
        muxer.registerOutputMux(&unbuilt);
    }

    const size_t colon = FLAGS_input.find(':');
    const std::string address = FLAGS_input.substr(0, colon);
    const unsigned port = static_cast<unsigned>(std::stoul(FLAGS_input.substr(colon + 1)));
    InputMux in(INPUT_SID);
    // The input is registered with the Muxer and restarted before the engine is given its stream.
    muxer.registerInputMux(&in);
    in.restart();
    if (engine.addInputStream(INPUT_SID, FLAGS_rxif, address, port, 0, {}, 0) != 0) {
        LOG(FATAL) << "cannot add input stream";
    }

    // Index 0 is the program put on air first; on_air below indexes this array.
    const StreamProgram candidates[] = {{INPUT_SID, FLAGS_program}, {INPUT_SID, FLAGS_other_program}};
    for (const auto& out : outs) {
        for (const StreamProgram& c : candidates) {
            out->addProgram(c);
            in.setOutputMuxForProgram(c.program_number, out.get());
        }
    }
    std::signal(SIGUSR1, onSwitch);
    if (!FLAGS_pidfile.empty()) {
        FILE* f = fopen(FLAGS_pidfile.c_str(), "w");
        if (f != nullptr) {
            fprintf(f, "%d\n", static_cast<int>(getpid()));
            fclose(f);
        }
    }
    // This has no timeout: if the first program never becomes consistent, no output is ever
    // activated.
    while (!consistent(in, FLAGS_program)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    for (const auto& out : outs) {
        out->activateProgram(candidates[0], false);
    }
    LOG(INFO) << "driver: program " << FLAGS_program << " on air";

    // on_air alternates between 0 and 1. The first signal puts candidates[1] (program 2 by
    // default) on air, and the next puts program 1 back.
    unsigned on_air = 0;
    for (;;) {
        if (switch_requested) {
            switch_requested = 0;
            on_air = 1 - on_air;
            for (const auto& out : outs) {
                out->activateProgram(candidates[on_air], false);
            }
            LOG(INFO) << "driver: program " << candidates[on_air].program_number << " on air";
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}
