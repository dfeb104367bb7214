// Whole TS packets through InputMux::input, the path of the Muxer's receive thread, on PIDs the
// data chooses: the PAT, SDT and NIT PIDs, the PMT and network PIDs that the PAT taken so far
// names, or any PID. An output multiplexer carries programs the data names, so that fuzzed PMTs
// and SDTs reach it too. The data is a list of records; the first byte of each says what follows:
//   bits 0-1  0: one packet (188 bytes, sync byte forced)
//             1: one section (two length bytes, then the bytes; the harness fixes its CRC),
//                packetised with 0-15 stuffing bytes after the pointer_field (bits 2-5) and,
//                with bit 6, a continuity counter skipped before it
//             2: a heartbeat after the clock moved on by the next byte times 10 ms
//             3: an output carries the program of the next two bytes and puts it on air, or with
//                bit 2 takes it off again; with bit 3 the input restarts first
//   packets and sections are followed by a PID selector byte: below 0xF0 it picks one of the
//   PIDs of interest, else the next two bytes are the PID.
// After every record the demultiplexer's invariants are checked: one parser for exactly the PIDs
// it has to parse, each routed to the Muxer, and no more programs, streams and sections than it
// may hold.
#include <glog/logging.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <set>
#include <unordered_map>
#include <vector>

#include "dvb/inputmux.h"
#include "dvb/outputmux.h"
#include "dvb/psisi/psisi_utils.h"
#include "fuzz_logging.h"
#include "net/linux_pf_packet/ethlinuxif.h"

namespace {

constexpr unsigned SID = 1;
constexpr unsigned OUTPUT_SID = 256;

void check(bool ok) {
    if (!ok) {
        abort();
    }
}

bool tablePid(int pid) {
    return pid > 0 && pid < 0x1FFF && pid != 0x11;
}

// PIDs worth sending to: those parsed now and every PID the PAT names, in a fixed order.
std::vector<int> pidsOfInterest(const InputMux& mux) {
    std::set<int> pids = {0x00, 0x10, 0x11, 0x14};
    for (const auto& entry : mux.parsers) {
        pids.insert(entry.first);
    }
    for (const PatPayload& p : mux.pats) {
        pids.insert(p.nid_pid & 0x1FFF);
        for (const auto& program : p.programs) {
            pids.insert(program.second);
        }
    }
    return std::vector<int>(pids.begin(), pids.end());
}

void checkInvariants(InputMux& mux, bool running) {
    std::set<int> wanted;
    if (running) {
        wanted = {0x00, 0x11};
    }
    size_t held = 0;
    for (const PatPayload& p : mux.pats) {
        if (tablePid(p.nid_pid)) {
            wanted.insert(p.nid_pid);
        }
        for (const auto& program : p.programs) {
            if (tablePid(program.second)) {
                wanted.insert(program.second);
            }
        }
        held += p.programs.size();
    }
    check(held <= InputMux::MAX_PROGRAMS);
    size_t streams = 0;
    for (const auto& program : mux.programs) {
        streams += program.second.streams.size();
    }
    check(streams <= InputMux::MAX_STREAMS);
    check(mux.pats.size() <= static_cast<size_t>(InputMux::MAX_SECTIONS));
    check(mux.sdts.size() <= static_cast<size_t>(InputMux::MAX_SECTIONS));
    check(mux.nits.size() <= static_cast<size_t>(InputMux::MAX_SECTIONS));
    check(mux.parsers.size() == wanted.size());
    const EthLinuxIf& engine = EthLinuxIf::getInstance();
    for (int pid : wanted) {
        auto it = mux.parsers.find(pid);
        check(it != mux.parsers.end() && it->second.parser != nullptr && it->second.parser->pid == pid);
        check((engine.getPidAction(SID, pid) & EthLinuxIf::MUXER_TARGET) != 0);
    }
}

class Input {
  public:
    Input() {
        mux.setClock([this] { return now; });
        mux.restart();
        out.init();
    }
    ~Input() {
        // Stopped, the input leaves none of its PIDs routed to the Muxer.
        std::vector<int> parsed;
        for (const auto& entry : mux.parsers) {
            parsed.push_back(entry.first);
        }
        mux.stop();
        checkInvariants(mux, false);
        for (int pid : parsed) {
            check((EthLinuxIf::getInstance().getPidAction(SID, pid) & EthLinuxIf::MUXER_TARGET) == 0);
        }
    }

    void packet(unsigned char* p, int pid) {
        p[0] = 0x47;
        p[1] = static_cast<unsigned char>((p[1] & 0xE0) | (pid >> 8));
        p[2] = static_cast<unsigned char>(pid);
        TsPacket packet;
        packet.sid = SID;
        packet.data = p;
        mux.input(&packet);
    }

    void section(std::vector<unsigned char> s, int pid, unsigned control) {
        if (s.size() >= 4) {
            const uint32_t crc = psisi_utils::crc32(s.data(), static_cast<unsigned>(s.size() - 4));
            for (int i = 0; i < 4; ++i) {
                s[s.size() - 4 + i] = static_cast<unsigned char>(crc >> (24 - 8 * i));
            }
        }
        unsigned& counter = cc[pid];
        if (control & 0x40) {
            counter = (counter + 1) & 0x0F;
        }
        const size_t stuffing = (control >> 2) & 0x0F;
        size_t done = 0;
        bool first = true;
        unsigned char p[188];
        while (first || done < s.size()) {
            memset(p, 0xFF, sizeof p);
            p[1] = first ? 0x40 : 0x00;
            p[3] = static_cast<unsigned char>(0x10 | counter);
            counter = (counter + 1) & 0x0F;
            size_t at = 4;
            if (first) {
                p[at++] = static_cast<unsigned char>(stuffing);
                at += stuffing;
            }
            const size_t n = s.size() - done < sizeof p - at ? s.size() - done : sizeof p - at;
            if (n > 0) {
                memcpy(p + at, s.data() + done, n);
            }
            done += n;
            first = false;
            packet(p, pid);
        }
    }

    void heartbeat(unsigned tens_of_ms) {
        now += std::chrono::milliseconds(10 * tens_of_ms);
        mux.input(nullptr);
    }

    void carry(int program, bool on_air) {
        const StreamProgram sp{SID, program};
        if (out.getProgramForInput(sp) < 0 && out.addProgram(sp) >= 0) {
            mux.setOutputMuxForProgram(program, &out);
        }
        if (on_air) {
            out.activateProgram(sp, false);
        } else {
            out.deactivateProgram(sp);
        }
    }

    InputMux mux{SID};
    OutputMux out{OUTPUT_SID};
    std::chrono::steady_clock::time_point now =
        std::chrono::steady_clock::time_point() + std::chrono::hours(1);
    std::unordered_map<int, unsigned> cc;
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char*** argv) {
    formatEveryLogLineWriteNone((*argv)[0]);
    psisi_utils::generate_crc_table();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Input in;
    size_t at = 0;
    auto pidAt = [&](size_t& pos) -> int {
        if (pos >= size) {
            return -1;
        }
        const unsigned selector = data[pos++];
        if (selector < 0xF0) {
            const std::vector<int> pids = pidsOfInterest(in.mux);
            return pids[selector % pids.size()];
        }
        if (pos + 2 > size) {
            return -1;
        }
        const int pid = ((data[pos] << 8) | data[pos + 1]) & 0x1FFF;
        pos += 2;
        return pid;
    };
    while (at < size) {
        const unsigned control = data[at++];
        switch (control & 3) {
            case 0: {
                if (at + 188 > size) {
                    return 0;
                }
                unsigned char p[188];
                memcpy(p, data + at, sizeof p);
                at += sizeof p;
                const int pid = pidAt(at);
                if (pid < 0) {
                    return 0;
                }
                in.packet(p, pid);
                break;
            }
            case 1: {
                if (at + 2 > size) {
                    return 0;
                }
                const size_t length = (size_t(data[at]) << 8 | data[at + 1]) % 4097;
                at += 2;
                if (length > size - at) {
                    return 0;
                }
                std::vector<unsigned char> s(data + at, data + at + length);
                at += length;
                const int pid = pidAt(at);
                if (pid < 0) {
                    return 0;
                }
                in.section(std::move(s), pid, control);
                break;
            }
            case 2:
                if (at >= size) {
                    return 0;
                }
                in.heartbeat(data[at++]);
                break;
            default:
                if (at + 2 > size) {
                    return 0;
                }
                if (control & 0x08) {
                    in.mux.restart();
                }
                in.carry((data[at] << 8) | data[at + 1], (control & 0x04) == 0);
                at += 2;
                break;
        }
        checkInvariants(in.mux, true);
    }
    return 0;
}
