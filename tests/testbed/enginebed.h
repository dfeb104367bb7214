#pragma once

// The engine's test bed: three namespaces joined by veth pairs. In "src" ffmpeg sends a live
// two-program transport stream as multicast to the device; in "dut" the engine driver
// remultiplexes one program onto an output stream and a capture records what reaches the
// device; in "sink" a capture records the output. Sources, captures and the driver are real
// programs run in the background; everything goes when the bed does.

#include <sys/types.h>

#include <string>
#include <utility>
#include <vector>

#include "testbed.h"

namespace testbed {

class EngineBed {
  public:
    static constexpr const char* INPUT_GROUP = "239.1.1.1";
    static constexpr int INPUT_PORT = 5000;
    static constexpr const char* OUTPUT_GROUP = "239.2.2.2";
    static constexpr int OUTPUT_PORT = 1234;
    // ffmpeg's PIDs: program 1 video (its PCR), audio and PMT; program 2 the same.
    static constexpr int P1_VIDEO = 0x100, P1_AUDIO = 0x101, P1_PMT = 0x1000;
    static constexpr int P2_VIDEO = 0x102, P2_AUDIO = 0x103, P2_PMT = 0x1001;

    // `driver`: path of the engine driver. Files go to a new directory under /tmp, which is
    // removed with the bed unless ORREL_TESTBED_KEEP is set in the environment.
    explicit EngineBed(const std::string& driver);
    ~EngineBed();
    EngineBed(const EngineBed&) = delete;
    EngineBed& operator=(const EngineBed&) = delete;

    const std::string& dir() const { return dir_; }
    std::string path(const std::string& name) const { return dir_ + "/" + name; }
    // Keeps the files when the bed goes (to look at a failure).
    void keepFiles() { keep_ = true; }

    // tcpdump on the device's input link (in.pcap) and on the sink's end of the output link
    // (out.pcap); returns once both listen.
    bool startCaptures();
    // The driver with the given extra flags; returns once its engine thread runs.
    bool startDriver(const std::string& flags = "");
    // ffmpeg sending `seconds` of the two programs; returns once program 1 is on air. With
    // `video_kbps` the video streams are coded at that constant rate (stuffed where the
    // pictures need less) instead of the light default.
    bool startSource(int seconds, int video_kbps = 0);
    // Puts the other program on air.
    bool switchProgram();
    void stopSource() { finish(source_); }
    void stopCaptures();
    void stopDriver() { finish(driver_); }

    std::string driverLog() const;
    // The process id of the driver and the thread id of its engine thread, 0 when not found.
    pid_t driverPid() const;
    pid_t engineTid() const;
    // Waits until `text` shows up in a file.
    bool waitFor(const std::string& file, const std::string& text, int ms) const;

    Namespace src{"src"};
    Namespace dut{"dut"};
    Namespace sink{"sink"};
    Veth in;
    Veth out;

  private:
    pid_t start(Namespace& ns, const std::string& command);
    void finish(pid_t& pid);

    std::string driver_path_;
    std::string dir_;
    bool keep_ = false;
    std::vector<std::pair<Namespace*, pid_t>> running_;
    pid_t source_ = 0, driver_ = 0, in_capture_ = 0, out_capture_ = 0;
};

// The whole text of a file, empty when it cannot be read.
std::string readFile(const std::string& path);

}  // namespace testbed
