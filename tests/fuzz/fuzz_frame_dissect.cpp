// Arbitrary frames through the engine's receive path without sockets: a receive ring in memory
// picks the input stream by destination (peek), the stream's frame handler analyses the
// packaging and dissects the datagram into TS packets routed by the PID action table, to the
// Muxer's input or to transmit rings in memory that time packets by their PCRs. The data is a
// list of frames; each starts with
//   a control byte  bits 0-1  stream whose destination the harness writes into an Ethernet,
//                             IPv4 (bits 2-3: 0, 4, 8 or 40 bytes of options) and UDP header in
//                             front of the bytes that follow; 3: the bytes are the whole frame
//                   bit 4     the frame is longer than what was captured (tp_len > tp_snaplen)
//                   bit 5     the slot carries a VLAN tag (stream 3's VLAN)
//                   bit 6     the stream starts over in analysis first
//                   bit 7     a transmit pass runs after the frame, the clock moved on by 10 ms
//   two length bytes and the frame's bytes (cut short by the end of the data).
// The bytes after the UDP header are bare TS packets or an RTP header (CSRCs, extension, padding,
// sequence numbers that skip, repeat, wrap and jump) followed by them, as the seeds show.
// Every packet handed to the Muxer's input must be a whole TS packet inside the captured frame; a
// frame is refused for one reason at most and then forwards nothing; no frame forwards more than
// seven packets or counts more than one RTP datagram.
#include <arpa/inet.h>
#include <linux/if_packet.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "fuzz_logging.h"
#include "net/linux_pf_packet/ethlinuxif.h"
#include "net/linux_pf_packet/rxring.h"

namespace {

void check(bool ok) {
    if (!ok) {
        abort();
    }
}

constexpr unsigned SLOTS = 4;
constexpr unsigned SLOT_SIZE = 2048;
constexpr unsigned MAC = 80;  // where the kernel puts the frame in its slot
constexpr unsigned RINGS = 2;
constexpr int VLAN = 100;

struct Destination {
    const char* address;
    uint16_t port;
    int vlan;
};
// SIDs 1, 2 and 3.
const Destination STREAMS[] = {{"239.1.1.1", 5000, 0}, {"239.1.1.2", 5002, 0}, {"239.1.1.1", 5000, VLAN}};

uint64_t ticks = 0;
uint64_t fakeClock() {
    return ticks;
}

// Where the frame being dispatched lies, for the Muxer's input to check against.
const unsigned char* frame_start = nullptr;
size_t frame_captured = 0;

void psiInput(unsigned int sid, const unsigned char* data, unsigned int len) {
    check(sid >= 1 && sid <= 3 && len == 188 && data[0] == 0x47);
    check(data >= frame_start && data + len <= frame_start + frame_captured);
}

// The receive clock and the time base are one here: both read the bed's clock.
uint64_t bedNs(void* now_ns) {
    return *static_cast<const unsigned long long*>(now_ns);
}

struct Bed {
    Bed() : engine(std::make_unique<EthLinuxIf>()) {
        engine->setReceiveClock(std::make_unique<ReceiveClock>(&bedNs, &bedNs, &now_ns));
        char tmpl[] = "/tmp/fuzz_frame_dissect.XXXXXX";
        check(mkdtemp(tmpl) != nullptr);
        dir = tmpl;
        check(ring.initInMemory("fuzz0", SLOTS) == 0);
        for (unsigned s = 0; s < 3; ++s) {
            sockaddr_in dst{};
            dst.sin_family = AF_INET;
            dst.sin_port = htons(STREAMS[s].port);
            inet_pton(AF_INET, STREAMS[s].address, &dst.sin_addr);
            check(ring.addStream(s + 1, dst, 0, nullptr, 0, STREAMS[s].vlan) == 0);
        }
        engine->setPsiInput(EthLinuxIf::PsiInput::from_function<&psiInput>());
        const unsigned char header[42] = {0x01, 0x00, 0x5E};
        for (unsigned r = 0; r < RINGS; ++r) {
            TxRing& tx = engine->getTxRing(r);
            check(tx.initInMemory(256 + r, dir + "/ring" + std::to_string(r), 64) == 0);
            tx.fillHeaders(header, sizeof(header));
            tx.setClock(&fakeClock);
        }
        // Video to ring 0 and its PCRs pace it, audio to both rings, tables to the Muxer.
        for (unsigned sid = 1; sid <= 3; ++sid) {
            check(engine->setPidAction(sid, 0x100, 256) == 0);
            check(engine->setPidAction(sid, 0x101, 256) == 0);
            check(engine->setPidAction(sid, 0x101, 257) == 0);
            check(engine->setPidAction(sid, 0x20, EthLinuxIf::MUXER_TARGET) == 0);
        }
        check(engine->setPcrPid(256, 0x100) == 0);
        check(engine->setPcrPid(257, 0x101) == 0);
    }
    ~Bed() {
        engine.reset();
        std::string command = "rm -rf '" + dir + "'";
        check(system(command.c_str()) == 0);
    }

    // The transmit pass and the kernel's part: released slots leave and come back free.
    void transmit() {
        for (unsigned r = 0; r < RINGS; ++r) {
            TxRing& tx = engine->getTxRing(r);
            tx.transmitIfReady(ticks);
            for (unsigned i = 0; i < tx.getSlots(); ++i) {
                frame_map* slot = tx.slot(i);
                if (__atomic_load_n(&slot->tp_status, __ATOMIC_ACQUIRE) == TP_STATUS_SEND_REQUEST) {
                    __atomic_store_n(&slot->tp_status, TP_STATUS_AVAILABLE, __ATOMIC_RELEASE);
                }
            }
        }
    }

    std::unique_ptr<EthLinuxIf> engine;
    RxRing ring;
    std::string dir;
    unsigned long long now_ns = 1700000000ull * 1000000000ull;
};

Bed* bed = nullptr;

// Ethernet, IPv4 with `options` bytes of options, UDP, to stream `s`, before `payload`.
std::vector<uint8_t> datagram(unsigned s, unsigned options, const uint8_t* payload, size_t n) {
    std::vector<uint8_t> f(14 + 20 + options + 8, 0);
    f[0] = 0x01;
    f[1] = 0x00;
    f[2] = 0x5E;
    f[12] = 0x08;
    f[13] = 0x00;
    uint8_t* ip = f.data() + 14;
    ip[0] = static_cast<uint8_t>(0x40 | (20 + options) / 4);
    const size_t total = 20 + options + 8 + n;
    ip[2] = static_cast<uint8_t>(total >> 8);
    ip[3] = static_cast<uint8_t>(total);
    ip[6] = 0x40;
    ip[8] = 64;
    ip[9] = 17;
    inet_pton(AF_INET, "198.18.0.1", ip + 12);
    inet_pton(AF_INET, STREAMS[s].address, ip + 16);
    memset(ip + 20, 0x01, options);
    uint8_t* udp = ip + 20 + options;
    udp[2] = static_cast<uint8_t>(STREAMS[s].port >> 8);
    udp[3] = static_cast<uint8_t>(STREAMS[s].port);
    udp[4] = static_cast<uint8_t>((8 + n) >> 8);
    udp[5] = static_cast<uint8_t>(8 + n);
    f.insert(f.end(), payload, payload + n);
    return f;
}

void deliver(const std::vector<uint8_t>& bytes, unsigned control) {
    RxRing& ring = bed->ring;
    frame_map* f = ring.slot(ring.getFrameIndex());
    // What the slot held before stays behind a shorter frame, as in a real ring.
    const unsigned room = SLOT_SIZE - MAC;
    const unsigned captured = bytes.size() < room ? static_cast<unsigned>(bytes.size()) : room;
    f->tp_mac = MAC;
    f->tp_snaplen = captured;
    f->tp_len = static_cast<uint32_t>(bytes.size()) + ((control & 0x10) ? 188 * ((control >> 2) & 3) + 1 : 0);
    if (captured > 0) {
        memcpy(reinterpret_cast<uint8_t*>(f) + MAC, bytes.data(), captured);
    }
    bed->now_ns += 1000000;
    f->tp_sec = static_cast<uint32_t>(bed->now_ns / 1000000000u);
    f->tp_nsec = static_cast<uint32_t>(bed->now_ns % 1000000000u);
    f->tp_vlan_tci = (control & 0x20) ? VLAN : 0;
    __atomic_store_n(&f->tp_status, TP_STATUS_USER | ((control & 0x20) ? TP_STATUS_VLAN_VALID : 0),
                     __ATOMIC_RELEASE);

    frame_map* frame = nullptr;
    const int sid = ring.peek(frame);
    check(sid >= 0 && sid <= 3);
    if (sid == 0) {
        return;  // handed back by peek
    }
    check(frame == f);
    frame_start = reinterpret_cast<const unsigned char*>(f) + MAC;
    frame_captured = captured;
    EthLinuxIf& engine = *bed->engine;
    const unsigned s = static_cast<unsigned>(sid);
    const InputFrameStats before = engine.getInputFrameStats(s);
    const uint32_t bytes_before = engine.peekStreamBytes(s);
    engine.dispatch(s, frame);
    const InputFrameStats after = engine.getInputFrameStats(s);
    const uint32_t forwarded = engine.peekStreamBytes(s) - bytes_before;
    const uint64_t refused = after.refusedTotal() - before.refusedTotal();
    check(refused <= 1 && (refused == 0 || forwarded == 0));
    check(forwarded % 188 == 0 && forwarded <= 7 * 188);
    check(after.rtp_datagrams - before.rtp_datagrams <= 1 &&
          after.rtp_duplicated - before.rtp_duplicated <= 1);
    const EthTsDissect d = engine.getDissectInfo(s);
    check(d.packet_count == 0 || (d.packet_size == 188 && (d.rtp ? d.offset >= 54 : d.offset == 42)));
    check(d.packet_count == 0 || d.rtp == after.rtp);
    ring.pop();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char*** argv) {
    formatEveryLogLineWriteNone((*argv)[0]);
    FLAGS_non_pcr_interframe_gap = 0;
    bed = new Bed();
    atexit([] { delete bed; });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    EthLinuxIf& engine = *bed->engine;
    for (unsigned sid = 1; sid <= 3; ++sid) {
        engine.setHandler(sid, &engine.analyse_delegate);
    }
    size_t at = 0;
    while (at + 3 <= size) {
        const unsigned control = data[at];
        size_t n = static_cast<size_t>(data[at + 1]) << 8 | data[at + 2];
        at += 3;
        n = n < size - at ? n : size - at;
        const uint8_t* payload = data + at;
        at += n;
        if (control & 0x40) {
            engine.setHandler((control & 3) % 3 + 1, &engine.analyse_delegate);
        }
        static const unsigned OPTIONS[] = {0, 4, 8, 40};
        if ((control & 3) == 3) {
            deliver(std::vector<uint8_t>(payload, payload + n), control);
        } else {
            deliver(datagram(control & 3, OPTIONS[(control >> 2) & 3], payload, n), control);
        }
        if (control & 0x80) {
            ticks += 500000;  // 10 ms of 20-ns ticks
            bed->transmit();
        }
    }
    ticks += 50000000;  // a second: everything queued is due
    bed->transmit();
    return 0;
}
