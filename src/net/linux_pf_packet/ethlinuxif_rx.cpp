// Frame handling of the engine: packaging detection (bare TS packets or RTP), dissection of
// datagrams into TS packets routed by the PID action table, the accounting of RTP sequence
// numbers and of refused datagrams per input, and the recording of one input stream.
#include <glog/logging.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <string>

#include "debugfile.h"
#include "ethlinuxif.h"
#include "realtime.h"
#include "utils.h"

namespace {

// Bare TS packets start right after these headers, so a frame of one packet is 42 + 188 = 230
// bytes and a frame of seven is 42 + 1316 = 1358 bytes.
constexpr unsigned HEADERS = 42;  // Ethernet 14 + IPv4 20 + UDP 8
constexpr unsigned TS = 188;
// This is offset 54, behind a plain 12-byte RTP header, so a seven-packet RTP frame is 54 + 1316 =
// 1370 bytes. Only this offset and HEADERS get the fixed-offset dissectors; RTP headers of any
// other length go through dissectOtherFrame.
constexpr unsigned RTP_TS = HEADERS + EthLinuxIf::RTP_HEADER_LEN;  // the common RTP packaging
// A 1 MiB full buffer is handed to the recording file through setvbuf, so the 1324-byte records
// (8-byte stamp plus seven packets) are written in large blocks rather than one by one.
constexpr size_t SAVE_BUFFER = 1 << 20;

// Joins the kernel stamp into one nanosecond count: tp_sec 2 and tp_nsec 5 give 2000000005. It is
// still in the receive clock's own base. Dissectors pass it through toTimeBase, while the
// recording writes it unchanged.
unsigned long long receiveTime(const frame_map* frame) {
    return static_cast<unsigned long long>(frame->tp_sec) * 1000000000ull + frame->tp_nsec;
}

// One dissect map entry in a word: a valid bit, an RTP bit, then packet size, count and offset,
// 16 bits each.
constexpr uint64_t DISSECT_VALID = 1ull << 63;
// With RTP, 188-byte packets, a count of 7 and offset 54, the word holds bits 63 and 62, 0xBC <<
// 32, 7 << 16 and 0x36. Since the valid bit is always set, a packed entry is never 0, so 0 can
// mean "none".
constexpr uint64_t DISSECT_RTP = 1ull << 62;

// Each field is masked to 16 bits; larger values would lose their high bits.
uint64_t packDissect(const EthTsDissect& d) {
    return DISSECT_VALID | (d.rtp ? DISSECT_RTP : 0) | static_cast<uint64_t>(d.packet_size & 0xFFFF) << 32 |
           static_cast<uint64_t>(d.packet_count & 0xFFFF) << 16 | (d.offset & 0xFFFF);
}

// A word without the valid bit gives an all-zero entry with rtp false, which is what an input
// never analysed reports.
EthTsDissect unpackDissect(uint64_t word) {
    if ((word & DISSECT_VALID) == 0)
        return EthTsDissect{0, 0, 0};
    return EthTsDissect{static_cast<uint32_t>(word >> 32 & 0xFFFF),
                        static_cast<uint32_t>(word >> 16 & 0xFFFF), static_cast<uint32_t>(word & 0xFFFF),
                        (word & DISSECT_RTP) != 0};
}

// Counters have one writer, the engine thread: a plain load and store, no read-modify-write.
void add(std::atomic<uint64_t>& counter, uint64_t n) {
    // This holds only while there is one writer: two threads adding at once could each store their
    // own sum and lose the other's increment.
    counter.store(counter.load(std::memory_order_relaxed) + n, std::memory_order_relaxed);
}

// Prints one line per refusal; the RTP suffix shows the real header length, for example offset 62
// adds " behind a 20-byte RTP header".
void logRefusal(unsigned sid, unsigned len, FrameRefusal refusal, const FrameLayout& layout) {
    const char* kind = layout.rtp ? "RTP" : "RAW";
    const std::string behind =
        layout.rtp && layout.offset > HEADERS
            ? utils::string_format(" behind a %u-byte RTP header", layout.offset - HEADERS)
            : std::string();
    switch (refusal) {
        case REFUSAL_TOO_SHORT:
            LOG(INFO) << utils::string_format("SID %u: %u bytes %s frame - too short", sid, len, kind)
                      << behind;
            break;
        case REFUSAL_NOT_WHOLE_TS:
            LOG(INFO) << utils::string_format("SID %u: %u bytes %s frame - no divisible by 188", sid, len,
                                              kind)
                      << behind;
            break;
        case REFUSAL_NO_SYNC:
            LOG(INFO) << utils::string_format("SID %u: at %u found 0x%02x expected 0x47", sid, layout.at,
                                              layout.found)
                      << behind;
            break;
        case REFUSAL_UNSUPPORTED:
            // Checks the UNSUPPORTED causes in this order: more than seven packets, then an RTP
            // version other than 2 (found >> 6), and otherwise padding, the only cause left.
            if (layout.count > EthLinuxIf::MAX_TS_PER_FRAME) {
                LOG(WARNING) << utils::string_format("SID %u: %u TS per UDP not supported", sid, layout.count)
                             << (layout.rtp ? " in RTP" : "");
            } else if (layout.found >> 6 != 2) {
                LOG(WARNING) << utils::string_format("SID %u: RTP version %u not supported", sid,
                                                     layout.found >> 6);
            } else {
                LOG(WARNING) << utils::string_format("SID %u: RTP padding not supported", sid);
            }
            break;
        default:
            break;
    }
}

}  // namespace

// REFUSAL_NONE, REFUSAL_KINDS and any other value fall through to the empty string.
const char* frameRefusalText(FrameRefusal refusal) {
    switch (refusal) {
        case REFUSAL_TOO_SHORT:
            return "too short";
        case REFUSAL_NOT_WHOLE_TS:
            return "not whole TS packets";
        case REFUSAL_NO_SYNC:
            return "no sync byte";
        case REFUSAL_UNSUPPORTED:
            return "unsupported packaging";
        default:
            return "";
    }
}

// Each counter is loaded on its own with relaxed order, so a snapshot taken while the engine
// counts may mix values from before and after one datagram.
InputFrameStats EthLinuxIf::getInputFrameStats(unsigned int sid) const {
    InputFrameStats stats;
    if (sid >= INPUT_TABLE_SIZE) {
        return stats;
    }
    const FrameCounters& c = frame_counters[sid];
    stats.rtp = c.rtp.load(std::memory_order_relaxed);
    stats.rtp_datagrams = c.rtp_datagrams.load(std::memory_order_relaxed);
    stats.rtp_lost = c.rtp_lost.load(std::memory_order_relaxed);
    stats.rtp_reordered = c.rtp_reordered.load(std::memory_order_relaxed);
    stats.rtp_duplicated = c.rtp_duplicated.load(std::memory_order_relaxed);
    for (unsigned k = 0; k < REFUSAL_KINDS; ++k) {
        stats.refused[k] = c.refused[k].load(std::memory_order_relaxed);
    }
    const unsigned last = c.last_refusal.load(std::memory_order_relaxed);
    // A stored value outside the enum is reported as REFUSAL_NONE rather than cast as it stands.
    stats.last_refusal = last < REFUSAL_KINDS ? static_cast<FrameRefusal>(last) : REFUSAL_NONE;
    return stats;
}

// Resets only the published counters; the RTP sequence state is reset separately, by takeLayout,
// when an RTP layout is taken.
void EthLinuxIf::clearFrameCounters(unsigned int sid) {
    if (sid >= INPUT_TABLE_SIZE) {
        return;
    }
    FrameCounters& c = frame_counters[sid];
    c.rtp.store(false, std::memory_order_relaxed);
    c.rtp_datagrams.store(0, std::memory_order_relaxed);
    c.rtp_lost.store(0, std::memory_order_relaxed);
    c.rtp_reordered.store(0, std::memory_order_relaxed);
    c.rtp_duplicated.store(0, std::memory_order_relaxed);
    for (auto& refused : c.refused) {
        refused.store(0, std::memory_order_relaxed);
    }
    c.last_refusal.store(REFUSAL_NONE, std::memory_order_relaxed);
}

bool EthLinuxIf::hasDissectInfo(unsigned int sid) const {
    // The acquire load pairs with takeLayout's release store, so a reader sees whole entries only.
    return sid < INPUT_TABLE_SIZE && (dissect_map[sid].load(std::memory_order_acquire) & DISSECT_VALID) != 0;
}

EthTsDissect EthLinuxIf::getDissectInfo(unsigned int sid) const {
    return sid < INPUT_TABLE_SIZE ? unpackDissect(dissect_map[sid].load(std::memory_order_acquire))
                                  : EthTsDissect{0, 0, 0};
}

// Binds every handler to this engine and points every input at discard, so frames for an input
// that was never added are dropped.
void EthLinuxIf::initInputDelegates() {
    discard_delegate = FrameHandler::from_method<EthLinuxIf, &EthLinuxIf::discardEthFrame>(this);
    analyse_delegate = FrameHandler::from_method<EthLinuxIf, &EthLinuxIf::analyzeEthFrame>(this);
    // Save delegates exist only for seven packets at a fixed offset; handlerFor and
    // analyzeEthFrame choose them only in that case.
    save_delegate = FrameHandler::from_method<EthLinuxIf, &EthLinuxIf::saveEthFrame<HEADERS, 7, TS>>(this);
    save_rtp_delegate = FrameHandler::from_method<EthLinuxIf, &EthLinuxIf::saveEthFrame<RTP_TS, 7, TS>>(this);
    // This is the handler for RTP headers with CSRCs or an extension (offset other than 54), which
    // the fixed dissectors cannot take.
    rtp_delegate = FrameHandler::from_method<EthLinuxIf, &EthLinuxIf::dissectOtherFrame>(this);
    rtp_dissector_delegates[0] = discard_delegate;
    rtp_dissector_delegates[1] =
        FrameHandler::from_method<EthLinuxIf, &EthLinuxIf::dissectEthFrame<RTP_TS, 1, TS>>(this);
    rtp_dissector_delegates[2] =
        FrameHandler::from_method<EthLinuxIf, &EthLinuxIf::dissectEthFrame<RTP_TS, 2, TS>>(this);
    rtp_dissector_delegates[3] =
        FrameHandler::from_method<EthLinuxIf, &EthLinuxIf::dissectEthFrame<RTP_TS, 3, TS>>(this);
    rtp_dissector_delegates[4] =
        FrameHandler::from_method<EthLinuxIf, &EthLinuxIf::dissectEthFrame<RTP_TS, 4, TS>>(this);
    rtp_dissector_delegates[5] =
        FrameHandler::from_method<EthLinuxIf, &EthLinuxIf::dissectEthFrame<RTP_TS, 5, TS>>(this);
    rtp_dissector_delegates[6] =
        FrameHandler::from_method<EthLinuxIf, &EthLinuxIf::dissectEthFrame<RTP_TS, 6, TS>>(this);
    rtp_dissector_delegates[7] =
        FrameHandler::from_method<EthLinuxIf, &EthLinuxIf::dissectEthFrame<RTP_TS, 7, TS>>(this);
    dissector_delegates[0] = discard_delegate;
    dissector_delegates[1] =
        FrameHandler::from_method<EthLinuxIf, &EthLinuxIf::dissectEthFrame<HEADERS, 1, TS>>(this);
    dissector_delegates[2] =
        FrameHandler::from_method<EthLinuxIf, &EthLinuxIf::dissectEthFrame<HEADERS, 2, TS>>(this);
    dissector_delegates[3] =
        FrameHandler::from_method<EthLinuxIf, &EthLinuxIf::dissectEthFrame<HEADERS, 3, TS>>(this);
    dissector_delegates[4] =
        FrameHandler::from_method<EthLinuxIf, &EthLinuxIf::dissectEthFrame<HEADERS, 4, TS>>(this);
    dissector_delegates[5] =
        FrameHandler::from_method<EthLinuxIf, &EthLinuxIf::dissectEthFrame<HEADERS, 5, TS>>(this);
    dissector_delegates[6] =
        FrameHandler::from_method<EthLinuxIf, &EthLinuxIf::dissectEthFrame<HEADERS, 6, TS>>(this);
    dissector_delegates[7] =
        FrameHandler::from_method<EthLinuxIf, &EthLinuxIf::dissectEthFrame<HEADERS, 7, TS>>(this);
    // The release store makes each delegate visible to the engine thread before that thread can
    // call it through dispatch.
    for (auto& handler : handlers) {
        handler.store(&discard_delegate, std::memory_order_release);
    }
}

// This is the handler of inputs not added, and entry 0 of both dissector tables.
void EthLinuxIf::discardEthFrame(unsigned int, const frame_map*) {}

// Example: with highest at 100, seq 5000 is 4900 ahead, more than JUMP, so it is taken, counts
// nothing and is remembered as jump. If 5001 follows, it lies within ±63 of the jump, so the run
// restarts at 5000. If 101 follows instead, it clears jumped and continues the old run.
RtpSequence::Step RtpSequence::next(uint16_t seq) {
    if (!started) {
        startAt(seq);
        return Step{};
    }
    // A signed 16-bit difference handles wrap: with highest at 65530, seq 3 gives (3 - 65530) mod
    // 65536 = 9, that is, 9 ahead.
    const int step = static_cast<int16_t>(static_cast<uint16_t>(seq - highest));
    if (step >= -static_cast<int>(JUMP) && step <= static_cast<int>(JUMP)) {
        jumped = false;
        return inRun(seq);
    }
    if (jumped) {
        const int from_jump = static_cast<int16_t>(static_cast<uint16_t>(seq - jump));
        // The bounds are strict, so the next datagram must lie within 63 either way of the jumped
        // number.
        if (from_jump > -static_cast<int>(WINDOW) && from_jump < static_cast<int>(WINDOW)) {
            // Two datagrams agree: the sender starts over from there.
            jumped = false;
            // Starting at the jump before applying seq counts the numbers between them: jump 5000
            // followed by seq 5003 counts 2 lost.
            startAt(jump);
            return inRun(seq);
        }
    }
    // One datagram far off may be a stray: wait for the next before starting over.
    jumped = true;
    jump = seq;
    // The first far-off datagram keeps the default Step, so it is taken, while highest and the
    // window stay on the old run.
    return Step{};
}

// Bit 0 marks highest itself, and the window covers only that one number so far.
void RtpSequence::startAt(uint16_t seq) {
    started = true;
    highest = seq;
    seen = 1;
    covered = 1;
}

// Example: seen 0b1 with highest 10, then seq 13 gives lost 2, seen 0b1001 and covered 4. Seq 11
// then has bit 2 clear, so it is reordered with lost -1 and seen becomes 0b1101. A second 11 finds
// bit 2 set and is dropped as a duplicate.
RtpSequence::Step RtpSequence::inRun(uint16_t seq) {
    Step step;
    const int ahead = static_cast<int16_t>(static_cast<uint16_t>(seq - highest));
    if (ahead > 0) {
        step.lost = ahead - 1;
        // A jump of 64 or more empties the window; the branch is needed because shifting a 64-bit
        // value by 64 or more is undefined.
        seen = ahead >= static_cast<int>(WINDOW) ? 1 : seen << ahead | 1;
        covered = std::min(WINDOW, covered + static_cast<unsigned>(ahead));
        highest = seq;
        return step;
    }
    const unsigned back = static_cast<unsigned>(-ahead);
    // This also catches ahead == 0: back is 0, and bit 0 is always set, so a repeat of the highest
    // number is a duplicate. Numbers 64 or more behind are dropped without touching any counter.
    if (back >= WINDOW) {
        step.take = false;
        return step;
    }
    if (back < covered) {
        if (seen >> back & 1) {
            step.take = false;
            step.duplicated = true;
            return step;
        }
        step.reordered = true;
        step.lost = -1;
    } else {
        // From before the first datagram of the run: the run starts here, and the numbers
        // between this one and the old start are lost.
        step.reordered = true;
        // Example: a run started at 100 (covered 1), then 97 arrives: back is 3, so 98 and 99 are
        // lost (3 - 1 = 2), and covered grows to 4.
        step.lost = back - covered;
        covered = back + 1;
    }
    seen |= 1ull << back;
    return step;
}

// Example of RTP detection: a first byte 0x82 is version 2 with two CSRCs, giving offset 42 + 12 +
// 8 = 62. An extension adds 4 bytes plus its length in words, so a length of 1 adds 8 more bytes.
FrameRefusal EthLinuxIf::inspectFrame(const frame_map* frame, FrameLayout* layout) {
    *layout = FrameLayout{};
    const unsigned len = frame->tp_len;
    const unsigned char* data = reinterpret_cast<const unsigned char*>(frame) + frame->tp_mac;
    // A frame longer than its ring slot was cut short: what is missing reads as zeros.
    const unsigned captured = std::min<unsigned>(frame->tp_snaplen, len);
    // Because missing bytes read as zero, a cut-short frame fails its sync check with found 0
    // instead of reading past the captured data.
    auto byte = [&](unsigned k) -> unsigned { return k < captured ? data[k] : 0; };
    // A frame of exactly 42 bytes has nothing after its headers.
    if (len <= HEADERS) {
        return REFUSAL_TOO_SHORT;
    }
    const unsigned first = byte(HEADERS);
    unsigned offset = HEADERS;
    // A sync byte 0x47 has top bits 01, never 10, so bare TS packets are never taken for RTP
    // version 2.
    if (first != 0x47 && first >> 6 == 2) {
        // RTP: a 12-byte header, 4 bytes per CSRC, then the extension (4 bytes and its length
        // in 4-byte words).
        layout->rtp = true;
        layout->found = first;
        offset += RTP_HEADER_LEN + 4 * (first & 0x0F);
        if (first & 0x20) {
            layout->at = HEADERS;
            return REFUSAL_UNSUPPORTED;
        }
        if (first & 0x10) {
            // Here the extension header itself does not fit. The offset is set past it so that the
            // log shows where the header would end.
            if (len < offset + 4) {
                layout->offset = offset + 4;
                return REFUSAL_TOO_SHORT;
            }
            offset += 4 + 4 * (byte(offset + 2) << 8 | byte(offset + 3));
        }
    } else if (first != 0x47 && len >= RTP_TS + TS && (len - RTP_TS) % TS == 0 && byte(RTP_TS) == 0x47) {
        // Packets behind a 12-byte header that is not RTP version 2.
        layout->rtp = true;
        layout->found = first;
        layout->offset = RTP_TS;
        layout->at = HEADERS;
        return REFUSAL_UNSUPPORTED;
    }
    layout->offset = offset;
    if (len < offset + TS) {
        return REFUSAL_TOO_SHORT;
    }
    // Example: a 1000-byte bare frame leaves 958 bytes after the headers, and 958 % 188 = 18, so
    // it is refused.
    if ((len - offset) % TS != 0) {
        return REFUSAL_NOT_WHOLE_TS;
    }
    const unsigned n = (len - offset) / TS;
    layout->count = n;
    // Checks every packet's sync byte and reports only the first bad one, with its position and
    // value.
    for (unsigned k = 0; k < n; ++k) {
        const unsigned at = offset + TS * k;
        if (byte(at) != 0x47) {
            layout->at = at;
            layout->found = byte(at);
            return REFUSAL_NO_SYNC;
        }
    }
    // More than seven packets still fills in count and offset, so analyzeEthFrame can record the
    // packaging it refuses.
    return n <= MAX_TS_PER_FRAME ? REFUSAL_NONE : REFUSAL_UNSUPPORTED;
}

// The sid must be below INPUT_TABLE_SIZE, since it indexes the counters and log limits unchecked;
// its callers are the frame handlers.
void EthLinuxIf::refuse(unsigned int sid, const frame_map* frame, FrameRefusal refusal,
                        const FrameLayout& layout) {
    FrameCounters& c = frame_counters[sid];
    add(c.refused[refusal], 1);
    c.last_refusal.store(refusal, std::memory_order_relaxed);
    if (refusal_lines[sid][refusal].due()) {
        logRefusal(sid, frame->tp_len, refusal, layout);
    }
}

// Example: an unsaved bare frame with seven packets gets dissector_delegates[7], and RTP with one
// CSRC (offset 58) gets rtp_delegate. The count must be 1 to 7, which holds for every accepted
// layout.
const EthLinuxIf::FrameHandler* EthLinuxIf::handlerFor(unsigned int sid, const FrameLayout& layout) const {
    const int saving = save_sid.load(std::memory_order_relaxed);
    const bool fixed = layout.offset == (layout.rtp ? RTP_TS : HEADERS);
    if (save_file != nullptr && saving >= 0 && static_cast<unsigned>(saving) == sid && fixed &&
        layout.count == 7) {
        return layout.rtp ? &save_rtp_delegate : &save_delegate;
    }
    if (!fixed) {
        return &rtp_delegate;
    }
    return layout.rtp ? &rtp_dissector_delegates[layout.count] : &dissector_delegates[layout.count];
}

// Publishes the packaging with a release store for readers in other threads. The log line says
// "detected" the first time and "changed" after. Each RTP layout taken resets the sequence, so
// numbers from before the change are counted neither as lost nor as copies.
void EthLinuxIf::takeLayout(unsigned int sid, const FrameLayout& layout, bool report) {
    const uint64_t known = dissect_map[sid].load(std::memory_order_relaxed);
    if (report) {
        const bool had = (known & DISSECT_VALID) != 0;
        std::string line = utils::string_format(
            had ? "SID %u changed TS %ux%u at offset %u" : "SID %u detected TS %ux%u at offset %u", sid,
            layout.count, TS, layout.offset);
        if (layout.rtp) {
            line += " in RTP";
        }
        // The previous packaging is named only when the frames switch between bare TS and RTP.
        if (had && ((known & DISSECT_RTP) != 0) != layout.rtp) {
            line += layout.rtp ? ", was bare" : ", was RTP";
        }
        LOG(INFO) << line;
    }
    dissect_map[sid].store(packDissect(EthTsDissect{TS, layout.count, layout.offset, layout.rtp}),
                           std::memory_order_release);
    frame_counters[sid].rtp.store(layout.rtp, std::memory_order_relaxed);
    if (layout.rtp) {
        rtp_sequences[sid].reset();
    }
}

bool EthLinuxIf::countRtp(unsigned int sid, const unsigned char* rtp_header) {
    // The sequence number is bytes 2 and 3 of the RTP header, big-endian.
    const uint16_t seq = static_cast<uint16_t>(rtp_header[2] << 8 | rtp_header[3]);
    const RtpSequence::Step step = rtp_sequences[sid].next(seq);
    FrameCounters& c = frame_counters[sid];
    if (step.take) {
        add(c.rtp_datagrams, 1);
    }
    if (step.duplicated) {
        add(c.rtp_duplicated, 1);
    }
    if (step.reordered) {
        add(c.rtp_reordered, 1);
    }
    if (step.lost != 0) {
        const uint64_t lost = c.rtp_lost.load(std::memory_order_relaxed);
        // Counters cleared meanwhile may not hold the loss a late datagram takes back.
        const uint64_t now = step.lost < 0 && lost < static_cast<uint64_t>(-step.lost) ? 0 : lost + step.lost;
        c.rtp_lost.store(now, std::memory_order_relaxed);
    }
    return step.take;
}

// Handler of an input under analysis. The first accepted frame fixes the layout, may open the
// recording, installs the handler and routes PID 0 to the Muxer. That frame itself is not
// forwarded.
void EthLinuxIf::analyzeEthFrame(unsigned int sid, const frame_map* frame) {
    FrameLayout layout;
    const FrameRefusal refusal = inspectFrame(frame, &layout);
    // Here the handler stays analysis, so every frame of such a sender is inspected and refused
    // again.
    if (refusal == REFUSAL_UNSUPPORTED && layout.count > MAX_TS_PER_FRAME) {
        // Detected, but more packets than we take: reported only as often as the warning, so a
        // sender that keeps to it, or varies it, does not get a line per frame.
        const bool due = refusal_lines[sid][refusal].due();
        takeLayout(sid, layout, due);
        FrameCounters& c = frame_counters[sid];
        add(c.refused[refusal], 1);
        c.last_refusal.store(refusal, std::memory_order_relaxed);
        if (due) {
            logRefusal(sid, frame->tp_len, refusal, layout);
        }
        return;
    }
    if (refusal != REFUSAL_NONE) {
        refuse(sid, frame, refusal, layout);
        return;
    }
    takeLayout(sid, layout, true);

    const int saving = save_sid.load(std::memory_order_relaxed);
    const bool fixed = layout.offset == (layout.rtp ? RTP_TS : HEADERS);
    // Same condition as in handlerFor, so a file is opened only when a save delegate will be the
    // one chosen.
    if (saving >= 0 && static_cast<unsigned>(saving) == sid && fixed && layout.count == 7) {
        // Any file still open is closed before the path is opened again.
        closeSaveFile();
        const std::string path = utils::string_format("/tmp/ts/%u.timedts", sid);
        save_file = utils::open_debug_file(path);
        // On failure the handler stays analysis and nothing is routed, so the next frame tries
        // again.
        if (save_file == nullptr) {
            // Every frame tries again: rate-limited like every other per-frame line.
            if (cannot_open++ % 100 == 0 && cannot_open_lines.due()) {
                PLOG(WARNING) << utils::string_format("SID %u cannot open output file", saving) << " "
                              << path;
            }
            return;
        }
        // setvbuf must come before any write to the stream, which is why it follows the open
        // directly.
        setvbuf(save_file, nullptr, _IOFBF, SAVE_BUFFER);
        LOG(INFO) << utils::string_format("SID %u saving to file", sid);
    }
    // The handler is installed before PID 0 is routed, so the PAT goes out only once frames are
    // dissected.
    setHandler(sid, handlerFor(sid, layout));
    setPidAction(sid, 0, MUXER_TARGET);
}

bool EthLinuxIf::conforms(const frame_map* frame, unsigned n) {
    // Both the stated length and the captured bytes must cover exactly n packets; only the sync
    // bytes are checked beyond that.
    if (frame->tp_len != HEADERS + n * TS || frame->tp_snaplen < HEADERS + n * TS) {
        return false;
    }
    const unsigned char* p = reinterpret_cast<const unsigned char*>(frame) + frame->tp_mac + HEADERS;
    for (unsigned k = 0; k < n; ++k) {
        if (p[k * TS] != 0x47) {
            return false;
        }
    }
    return true;
}

bool EthLinuxIf::conformsRtp(const frame_map* frame, unsigned n) {
    if (frame->tp_len != RTP_TS + n * TS || frame->tp_snaplen < RTP_TS + n * TS) {
        return false;
    }
    const unsigned char* data = reinterpret_cast<const unsigned char*>(frame) + frame->tp_mac;
    // Version 2; no padding, extension or CSRC.
    if (data[HEADERS] != 0x80) {
        return false;
    }
    const unsigned char* p = data + RTP_TS;
    for (unsigned k = 0; k < n; ++k) {
        if (p[k * TS] != 0x47) {
            return false;
        }
    }
    return true;
}

// Every frame is inspected in full here, so the cost is paid for each datagram the stream sends
// this way.
void EthLinuxIf::dissectOtherFrame(unsigned int sid, const frame_map* frame) {
    FrameLayout layout;
    const FrameRefusal refusal = inspectFrame(frame, &layout);
    if (refusal != REFUSAL_NONE) {
        refuse(sid, frame, refusal, layout);
        return;
    }
    // Datagrams may carry 1 to 7 packets each and RTP headers of any length: a sender that varies
    // them loses nothing. One that changes between bare TS and RTP is followed.
    const bool was_rtp = (dissect_map[sid].load(std::memory_order_relaxed) & DISSECT_RTP) != 0;
    if (layout.rtp != was_rtp) {
        takeLayout(sid, layout, change_lines[sid].due());
        const FrameHandler* current = getHandler(sid);
        // Unless the stream was deleted or sent back to analysis meanwhile.
        if (current != &discard_delegate && current != &analyse_delegate) {
            // If another thread changed the handler between the load and here, the exchange fails
            // and that thread's choice stands.
            handlers[sid].compare_exchange_strong(current, handlerFor(sid, layout),
                                                  std::memory_order_acq_rel);
        }
    }
    const unsigned char* data = reinterpret_cast<const unsigned char*>(frame) + frame->tp_mac;
    // A copy or too-old datagram is dropped here before it can reach the merge or any ring.
    if (layout.rtp && !countRtp(sid, data + HEADERS)) {
        return;
    }
    if (layout.rtp) {
        // A paired input's datagrams go only to the merge, which counts and routes them itself.
        if (const SeamlessRole* role = seamless_roles[sid].load(std::memory_order_acquire)) {
            mergeDatagram(sid, *role, data + HEADERS, data + layout.offset, layout.count,
                          receive_clock->toTimeBase(receiveTime(frame)));
            return;
        }
    }
    // Only TS bytes are counted, not headers: seven packets add 1316.
    stream_byte_counters[sid].fetch_add(layout.count * TS, std::memory_order_relaxed);
    routePackets<TS>(sid, data + layout.offset, layout.count, receive_clock->toTimeBase(receiveTime(frame)));
}

uint32_t EthLinuxIf::watchClockMs() {
    // The count is truncated to 32 bits, so it wraps every 2^32 ms, about 49.7 days.
    return static_cast<uint32_t>(realtime::get_tsc() / (realtime::TSC_HZ / 1000));
}

// SID 0 is not accepted here. The read-modify-write keeps the routing bits that other threads set
// in the same word.
int EthLinuxIf::watchPid(unsigned int sid, int pid, bool on) {
    if (sid == 0 || sid > MAX_INPUT_SID || pid < 0 || pid >= static_cast<int>(PID_COUNT) ||
        stream_pid_map == nullptr) {
        return -1;
    }
    uint32_t* word = &stream_pid_map[(static_cast<size_t>(sid) << 13) + static_cast<size_t>(pid)];
    if (on) {
        __atomic_fetch_or(word, WATCH_TARGET, __ATOMIC_SEQ_CST);
    } else {
        __atomic_fetch_and(word, ~WATCH_TARGET, __ATOMIC_SEQ_CST);
    }
    return 0;
}

EthLinuxIf::PidWatch EthLinuxIf::readPidWatch(unsigned int sid, int pid) const {
    PidWatch w;
    if (sid >= INPUT_TABLE_SIZE || pid < 0 || pid >= static_cast<int>(PID_COUNT)) {
        return w;
    }
    const size_t index = (static_cast<size_t>(sid) << 13) + static_cast<size_t>(pid);
    const uint64_t word = watch_words[index].load(std::memory_order_relaxed);
    w.packets = static_cast<uint32_t>(word >> 32);
    // Bits 8 to 31 hold the error count; the low byte holds the seen flag and the last CC.
    w.cc_errors = static_cast<uint32_t>(word >> 8) & (CC_ERROR_WRAP - 1);
    w.last_pcr_ms = pcr_stamps[index].load(std::memory_order_relaxed);
    return w;
}

// Byte 3 holds the adaptation field control (bits 4-5) and the CC. Byte 4 is the adaptation field
// length and byte 5 its flags: 0x80 is discontinuity and 0x10 is PCR. Example: a last CC of 15
// followed by a payload packet with CC 0 is in order.
inline __attribute__((always_inline)) void EthLinuxIf::watchPacket(size_t index, const unsigned char* p) {
    constexpr uint64_t SEEN = 0x10;
    const uint64_t word = watch_words[index].load(std::memory_order_relaxed);
    const unsigned cc = p[3] & 0x0F;
    const unsigned control = p[3] >> 4 & 3;
    const bool payload = (control & 1) != 0;
    const bool adaptation = (control & 2) != 0 && p[4] > 0;
    uint64_t errors = word >> 8 & (CC_ERROR_WRAP - 1);
    if (word & SEEN) {
        const unsigned last = word & 0x0F;
        // The counter goes up by one with each packet that has a payload and stays on one
        // without; a single repeat of a packet is allowed; a discontinuity flag excuses a jump.
        const bool in_order = payload ? cc == ((last + 1) & 0x0F) || cc == last : cc == last;
        if (!in_order && !(adaptation && (p[5] & 0x80))) {
            errors = (errors + 1) & (CC_ERROR_WRAP - 1);
        }
    }
    // The first packet of a PID only records its CC. The count wraps on its own: 0xFFFFFFFF + 1
    // shifted by 32 leaves 0.
    watch_words[index].store(((word >> 32) + 1) << 32 | errors << 8 | SEEN | cc, std::memory_order_relaxed);
    // A length of at least 7 covers the flags byte and the 6-byte PCR.
    if (adaptation && p[4] >= 7 && (p[5] & 0x10)) {
        // The time of arrival, not the PCR's value: the trigger asks whether PCRs still come.
        pcr_stamps[index].store(watchClockMs() | 1, std::memory_order_relaxed);
    }
}

// Bytes are counted for every PID, routed or not. The Muxer bit excludes the rings: such a packet
// goes to the Muxer only. Example: action 0x5 enqueues on ring 2, then ring 0.
template <unsigned SIZE>
inline __attribute__((always_inline)) void EthLinuxIf::routePackets(unsigned int sid, const unsigned char* p,
                                                                    unsigned n, unsigned long long t) {
    const size_t base = static_cast<size_t>(sid) << 13;
    const uint32_t* actions = stream_pid_map + base;
    uint32_t* counters = pid_byte_counters + base;
    for (unsigned k = 0; k < n; ++k, p += SIZE) {
        const unsigned pid = (static_cast<unsigned>(p[1]) << 8 | p[2]) & 0x1FFF;
        __atomic_fetch_add(&counters[pid], SIZE, __ATOMIC_RELAXED);
        uint32_t action = __atomic_load_n(&actions[pid], __ATOMIC_ACQUIRE);
        if (action == 0) {
            continue;
        }
        if (action & WATCH_TARGET) {
            watchPacket(base + pid, p);
        }
        if (action & MUXER_TARGET) {
            (*psi_input.load(std::memory_order_acquire))(sid, p, SIZE);
            continue;
        }
        // Only rings that exist; the table never holds other bits, this keeps it so.
        action &= RING_BITS;
        while (action != 0) {
            // Takes the highest set bit first: 31 - clz(0x5) = 2.
            const unsigned ring = 31u - static_cast<unsigned>(__builtin_clz(action));
            tx_rings[ring].eqnueueTs(t, p);
            action &= ~(1u << ring);
        }
    }
}

// The merge's release callback; merged packets leave as the main SID's.
void EthLinuxIf::SeamlessRole::take(const unsigned char* packets, unsigned count, unsigned long long t) {
    engine->routeMerged(main_sid, packets, count, t);
}

void EthLinuxIf::routeMerged(unsigned int sid, const unsigned char* packets, unsigned n,
                             unsigned long long t) {
    // The merged stream is the main input's: its rate and silence are what the output gets.
    stream_byte_counters[sid].fetch_add(n * TS, std::memory_order_relaxed);
    routePackets<TS>(sid, packets, n, t);
}

void EthLinuxIf::mergeDatagram(unsigned int sid, const SeamlessRole& role, const unsigned char* rtp_header,
                               const unsigned char* packets, unsigned n, unsigned long long t) {
    // The main leg routes only through the merge. The second leg is also routed under its own SID,
    // so its statistics and Muxer tables stay its own.
    if (sid != role.main_sid) {
        // The second leg's own view of its path: its rate, its PID rates and its tables (its
        // actions hold only the Muxer's PIDs: routes name the first input).
        stream_byte_counters[sid].fetch_add(n * TS, std::memory_order_relaxed);
        routePackets<TS>(sid, packets, n, t);
    }
    const uint16_t seq = static_cast<uint16_t>(rtp_header[2] << 8 | rtp_header[3]);
    role.merge->offer(role.leg, seq, packets, n, t);
    // The busy bit asks pollSeamless to release what the merge holds once its window passes.
    if (role.merge->busy()) {
        seamless_busy |= 1ull << role.main_sid;
    }
}

void EthLinuxIf::pollSeamless() {
    // Receive times are brought into the time base: the window is measured on it.
    const unsigned long long now = realtime::get_tsc() * realtime::NS_PER_TICK;
    // bits &= bits - 1 clears the lowest set bit, so SIDs are visited in ascending order.
    for (uint64_t bits = seamless_busy; bits != 0; bits &= bits - 1) {
        const unsigned sid = static_cast<unsigned>(__builtin_ctzll(bits));
        const SeamlessRole* role = seamless_roles[sid].load(std::memory_order_acquire);
        // Bits of SIDs no longer the main leg of a pair are dropped without polling.
        if (role == nullptr || role->main_sid != sid) {
            seamless_busy &= ~(1ull << sid);
            continue;
        }
        role->merge->poll(now);
        if (!role->merge->busy()) {
            seamless_busy &= ~(1ull << sid);
        }
    }
}

// Old roles and merges are never freed, so the engine thread can finish with a pointer it loaded
// before a re-pairing. The new merge's release is bound to the new main role.
int EthLinuxIf::setSeamlessLegs(unsigned int main_sid, unsigned int leg_sid, unsigned int window_ms) {
    if (main_sid >= INPUT_TABLE_SIZE || leg_sid >= INPUT_TABLE_SIZE || main_sid == leg_sid) {
        LOG(ERROR) << utils::string_format("SIDs %u and %u cannot be legs of one input", main_sid, leg_sid);
        return -1;
    }
    std::lock_guard<std::mutex> guard(seamless_lock);
    const SeamlessRole* main_role = seamless_roles[main_sid].load(std::memory_order_relaxed);
    const SeamlessRole* leg_role = seamless_roles[leg_sid].load(std::memory_order_relaxed);
    // Example: (5, 6, 50) followed by (5, 6, 80) only changes the window. (6, 5, 50) builds a new
    // merge, because the main SID differs.
    if (main_role != nullptr && leg_role != nullptr && main_role->merge == leg_role->merge &&
        main_role->main_sid == main_sid && leg_role->main_sid == main_sid) {
        if (main_role->merge->windowMs() != window_ms) {
            main_role->merge->setWindowMs(window_ms);
            LOG(INFO) << utils::string_format("SID %u seamless window %u ms", main_sid, window_ms);
        }
        return 0;
    }
    auto main_new =
        std::make_unique<SeamlessRole>(SeamlessRole{this, nullptr, 0, main_sid, main_sid, leg_sid});
    auto leg_new =
        std::make_unique<SeamlessRole>(SeamlessRole{this, nullptr, 1, leg_sid, main_sid, main_sid});
    auto merge = std::make_unique<SeamlessMerge>(
        SeamlessMerge::Release::from_method<SeamlessRole, &SeamlessRole::take>(main_new.get()), window_ms);
    main_new->merge = merge.get();
    leg_new->merge = merge.get();
    // Whatever either was paired with before is unpaired first.
    for (const SeamlessRole* old : {main_role, leg_role}) {
        if (old != nullptr) {
            seamless_roles[old->sid].store(nullptr, std::memory_order_release);
            seamless_roles[old->partner_sid].store(nullptr, std::memory_order_release);
        }
    }
    seamless_roles[main_sid].store(main_new.get(), std::memory_order_release);
    seamless_roles[leg_sid].store(leg_new.get(), std::memory_order_release);
    // The stores keep the objects alive for the engine's life.
    seamless_merges.push_back(std::move(merge));
    seamless_role_store.push_back(std::move(main_new));
    seamless_role_store.push_back(std::move(leg_new));
    LOG(INFO) << utils::string_format("SID %u seamless with SID %u as its second leg, window %u ms", main_sid,
                                      leg_sid, window_ms);
    return 0;
}

// Both legs lose their roles together; the objects stay allocated, and pollSeamless drops the
// stale busy bit.
void EthLinuxIf::clearSeamless(unsigned int sid) {
    if (sid >= INPUT_TABLE_SIZE) {
        return;
    }
    std::lock_guard<std::mutex> guard(seamless_lock);
    const SeamlessRole* role = seamless_roles[sid].load(std::memory_order_relaxed);
    if (role == nullptr) {
        return;
    }
    seamless_roles[sid].store(nullptr, std::memory_order_release);
    seamless_roles[role->partner_sid].store(nullptr, std::memory_order_release);
    LOG(INFO) << utils::string_format("SID %u no longer seamless with SID %u", sid, role->partner_sid);
}

SeamlessLegStats EthLinuxIf::getSeamlessStats(unsigned int sid) const {
    SeamlessLegStats stats;
    if (sid >= INPUT_TABLE_SIZE) {
        return stats;
    }
    // The lock keeps a concurrent re-pairing from changing roles while they are read; the counters
    // themselves are read relaxed.
    std::lock_guard<std::mutex> guard(seamless_lock);
    const SeamlessRole* role = seamless_roles[sid].load(std::memory_order_acquire);
    if (role == nullptr) {
        return stats;
    }
    const SeamlessMerge::Counters& c = role->merge->counters();
    const SeamlessMerge::LegCounters& leg = c.legs[role->leg];
    stats.paired = true;
    stats.main = role->leg == 0;
    stats.partner_sid = role->partner_sid;
    stats.window_ms = role->merge->windowMs();
    stats.received = leg.received.load(std::memory_order_relaxed);
    stats.lost = leg.lost.load(std::memory_order_relaxed);
    stats.late = leg.late.load(std::memory_order_relaxed);
    stats.measured = c.measured.load(std::memory_order_relaxed);
    const int64_t leg1_behind = c.leg1_behind_us.load(std::memory_order_relaxed);
    // Stored from leg 1's side, so the main leg gets the negation: leg1_behind 300 gives -300.
    stats.behind_us = role->leg == 1 ? leg1_behind : -leg1_behind;
    stats.forwarded = c.forwarded.load(std::memory_order_relaxed);
    stats.given_up = c.lost.load(std::memory_order_relaxed);
    stats.duplicates = c.duplicates.load(std::memory_order_relaxed);
    stats.restarts = c.restarts.load(std::memory_order_relaxed);
    return stats;
}

template <unsigned OFFSET, unsigned N, unsigned SIZE>
void EthLinuxIf::dissectEthFrame(unsigned int sid, const frame_map* frame) {
    static_assert((OFFSET == HEADERS || OFFSET == RTP_TS) && SIZE == TS,
                  "frames are checked for this packaging");
    constexpr bool RTP = OFFSET == RTP_TS;
    // Anything but N whole packets would be cut into packets from whatever the slot held before.
    if (!(RTP ? conformsRtp(frame, N) : conforms(frame, N))) {
        dissectOtherFrame(sid, frame);
        return;
    }
    const unsigned char* data = reinterpret_cast<const unsigned char*>(frame) + frame->tp_mac;
    if (RTP && !countRtp(sid, data + HEADERS)) {
        return;
    }
    if (RTP) {
        if (const SeamlessRole* role = seamless_roles[sid].load(std::memory_order_acquire)) {
            mergeDatagram(sid, *role, data + HEADERS, data + OFFSET, N,
                          receive_clock->toTimeBase(receiveTime(frame)));
            return;
        }
    }
    // With N = 7, this adds 1316 bytes.
    stream_byte_counters[sid].fetch_add(N * SIZE, std::memory_order_relaxed);
    routePackets<SIZE>(sid, data + OFFSET, N, receive_clock->toTimeBase(receiveTime(frame)));
}

// Each record is an 8-byte stamp followed by N × 188 bytes of packets; with N = 7 that is 1324
// bytes.
template <unsigned OFFSET, unsigned N, unsigned SIZE>
void EthLinuxIf::saveEthFrame(unsigned int sid, const frame_map* frame) {
    constexpr bool RTP = OFFSET == RTP_TS;
    if (save_file != nullptr && (RTP ? conformsRtp(frame, N) : conforms(frame, N))) {
        // The receive clock's own time (the wall clock, or the NIC's): a recording is read
        // beside logs and captures, long after this process and its time base are gone.
        const unsigned long long t = receiveTime(frame);
        unsigned char stamp[8];
        for (int i = 0; i < 8; ++i) {
            // Big-endian: stamp[0] holds the top byte of t.
            stamp[i] = static_cast<unsigned char>(t >> (56 - 8 * i));
        }
        const unsigned char* packets = reinterpret_cast<const unsigned char*>(frame) + frame->tp_mac + OFFSET;
        if (fwrite(stamp, 1, sizeof(stamp), save_file) != sizeof(stamp) ||
            fwrite(packets, 1, N * SIZE, save_file) != N * SIZE || ferror(save_file)) {
            LOG(ERROR) << utils::string_format("SID %u error writing to file", sid);
            // After a write error the input is sent to discard: its later frames are dropped until
            // the handler is set again.
            closeSaveFile();
            setHandler(sid, &discard_delegate);
        }
    }
    (RTP ? rtp_dissector_delegates : dissector_delegates)[N](sid, frame);
}

// fclose flushes the buffer; nulling the pointer stops handlerFor from choosing the save
// delegates.
void EthLinuxIf::closeSaveFile() {
    if (save_file != nullptr) {
        fclose(save_file);
        save_file = nullptr;
    }
}

// These are the fourteen dissectors and two save variants that initInputDelegates binds.
template void EthLinuxIf::dissectEthFrame<HEADERS, 1, TS>(unsigned int, const frame_map*);
template void EthLinuxIf::dissectEthFrame<HEADERS, 2, TS>(unsigned int, const frame_map*);
template void EthLinuxIf::dissectEthFrame<HEADERS, 3, TS>(unsigned int, const frame_map*);
template void EthLinuxIf::dissectEthFrame<HEADERS, 4, TS>(unsigned int, const frame_map*);
template void EthLinuxIf::dissectEthFrame<HEADERS, 5, TS>(unsigned int, const frame_map*);
template void EthLinuxIf::dissectEthFrame<HEADERS, 6, TS>(unsigned int, const frame_map*);
template void EthLinuxIf::dissectEthFrame<HEADERS, 7, TS>(unsigned int, const frame_map*);
template void EthLinuxIf::dissectEthFrame<RTP_TS, 1, TS>(unsigned int, const frame_map*);
template void EthLinuxIf::dissectEthFrame<RTP_TS, 2, TS>(unsigned int, const frame_map*);
template void EthLinuxIf::dissectEthFrame<RTP_TS, 3, TS>(unsigned int, const frame_map*);
template void EthLinuxIf::dissectEthFrame<RTP_TS, 4, TS>(unsigned int, const frame_map*);
template void EthLinuxIf::dissectEthFrame<RTP_TS, 5, TS>(unsigned int, const frame_map*);
template void EthLinuxIf::dissectEthFrame<RTP_TS, 6, TS>(unsigned int, const frame_map*);
template void EthLinuxIf::dissectEthFrame<RTP_TS, 7, TS>(unsigned int, const frame_map*);
template void EthLinuxIf::saveEthFrame<HEADERS, 7, TS>(unsigned int, const frame_map*);
template void EthLinuxIf::saveEthFrame<RTP_TS, 7, TS>(unsigned int, const frame_map*);
