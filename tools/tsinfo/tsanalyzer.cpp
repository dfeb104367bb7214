/*
 * Takes each transport packet, alone or from a UDP datagram with an optional RTP header, through
 * sync, continuity, PID timeout, scrambling and PCR checks. It then passes the payload to the
 * PID's section assembler or to a PES start check. Each fault is counted per indicator and per
 * PID, and up to MAX_EVENTS faults are kept as events timed from begin. PAT, PMT and SDT sections
 * update the program map, which decides which PIDs are PMTs and which are referenced and so
 * watched for timeouts. finish() closes the PCR accuracy runs, sorts the events and checks for
 * tables and PIDs absent at the end.
 */
#include "tsanalyzer.h"

#include <algorithm>
#include <cmath>
#include <set>

#include "dvb/psisi/codecfactory.h"
#include "dvb/psisi/pat.h"
#include "dvb/psisi/pmt.h"
#include "dvb/psisi/sdt.h"
#include "net/linux_pf_packet/tspcr.h"
#include "orm/attributenames.h"
#include "tspacket.h"
#include "utils.h"

namespace {

// PID 0x1FFF carries null packets.
constexpr int NULL_PID = 0x1FFF;
constexpr int64_t MS = 1000000;
// A PAT or a program's PMT must come again within 500 ms.
constexpr int64_t TABLE_TIMEOUT_NS = 500 * MS;
constexpr int64_t PCR_REPETITION_NS = 40 * MS;
// A PCR step above 100 ms without discontinuity_indicator counts as a jump.
constexpr uint64_t PCR_MAX_STEP = 100 * 27000;  // 100 ms in 27 MHz units
constexpr int64_t PTS_REPETITION_NS = 700 * MS;
constexpr uint64_t PCR_MODULUS = (1ULL << 33) * 300;

// Both tables are indexed by Indicator, so their order must follow the enum's.
const char* const NAMES[INDICATOR_COUNT] = {
    "TS_sync_loss",
    "Sync_byte_error",
    "PAT_error",
    "Continuity_count_error",
    "PMT_error",
    "PID_error",
    "Transport_error",
    "CRC_error",
    "PCR_repetition_error",
    "PCR_discontinuity_indicator_error",
    "PCR_accuracy_error",
    "PTS_error",
};
// The leading digit is the priority: 1 for every indicator up to PID_ERROR, as isFirstPriority()
// decides.
const char* const NUMBERS[INDICATOR_COUNT] = {"1.1", "1.2", "1.3",  "1.4",  "1.5", "1.6",
                                              "2.1", "2.2", "2.3a", "2.3b", "2.4", "2.5"};

double ms(int64_t ns) {
    return static_cast<double>(ns) / 1e6;
}

// An attribute that is absent or not a string gives an empty string.
std::string text(const AttributeMap& attributes, const std::string& name) {
    auto it = attributes.find(name);
    return it != attributes.end() && it->second.is<std::string>() ? it->second.get<std::string>()
                                                                  : std::string();
}

// PES stream_ids without the optional PES header (and so without PTS).
bool hasPesHeader(unsigned stream_id) {
    // Any other stream_id is taken to carry the optional header whose flags handlePes() reads.
    switch (stream_id) {
        case 0xBC:
        case 0xBE:
        case 0xBF:
        case 0xF0:
        case 0xF1:
        case 0xF2:
        case 0xF8:
        case 0xFF:
            return false;
        default:
            return true;
    }
}

}  // namespace

const char* indicatorName(Indicator i) {
    return NAMES[i];
}

const char* indicatorNumber(Indicator i) {
    return NUMBERS[i];
}

// This rests on the enum order: every indicator up to PID_ERROR is first priority.
bool isFirstPriority(Indicator i) {
    return i <= PID_ERROR;
}

// Every slot gets its record up front, so each PID has one before its first packet.
TsAnalyzer::TsAnalyzer(const Options& options) : options_(options) {
    for (auto& p : pids_) {
        p = std::make_unique<PidInfo>();
    }
    info(0).kind = "PAT";
    info(0x01).kind = "CAT";
    info(0x10).kind = "NIT";
    info(0x11).kind = "SDT/BAT";
    info(0x12).kind = "EIT";
    info(0x14).kind = "TDT/TOT";
    info(NULL_PID).kind = "null";
    // These fixed PSI/SI PIDs get an assembler; other PIDs get one only when the PAT names them as
    // NIT or PMT.
    for (int pid : {0x00, 0x01, 0x10, 0x11, 0x12, 0x14}) {
        watchSections(pid);
    }
}

void TsAnalyzer::watchSections(int pid) {
    PidInfo& s = info(pid);
    // A PID already watched keeps its assembler and any section in progress.
    if (!s.sections) {
        s.sections =
            std::make_unique<SectionAssembler>([this, pid](const SectionData& sd) { onSection(pid, sd); });
    }
}

// Both sums split totals_ by isFirstPriority(), so together they count every error.
uint64_t TsAnalyzer::firstPriorityErrors() const {
    uint64_t n = 0;
    for (int i = 0; i < INDICATOR_COUNT; ++i) {
        n += isFirstPriority(static_cast<Indicator>(i)) ? totals_[i] : 0;
    }
    return n;
}

uint64_t TsAnalyzer::secondPriorityErrors() const {
    uint64_t n = 0;
    for (int i = 0; i < INDICATOR_COUNT; ++i) {
        n += isFirstPriority(static_cast<Indicator>(i)) ? 0 : totals_[i];
    }
    return n;
}

int64_t TsAnalyzer::durationNs() const {
    // The result is -1 until both a start and a latest time are known.
    if (begin_ns_ < 0 || last_ns_ < 0) {
        return -1;
    }
    return last_ns_ - begin_ns_;
}

void TsAnalyzer::error(Indicator indicator, int pid, int64_t time_ns, std::string detail) {
    // Totals count every error; only the event list stops at MAX_EVENTS. Errors with pid -1 count
    // in the totals only.
    ++totals_[indicator];
    if (pid >= 0) {
        ++info(pid).errors[indicator];
    }
    if (events_.size() < MAX_EVENTS) {
        // Event times count from begin, or are -1 without a clock.
        const int64_t at = time_ns >= 0 && begin_ns_ >= 0 ? time_ns - begin_ns_ : -1;
        events_.push_back({at, indicator, pid, std::move(detail)});
    }
}

void TsAnalyzer::begin(int64_t time_ns) {
    // The PAT is due from the start, so a stream without one is reported after TABLE_TIMEOUT_NS.
    begin_ns_ = time_ns;
    pat_.last_ns = time_ns;
}

SyncTracker::Result TsAnalyzer::packet(const unsigned char* p, int64_t time_ns) {
    // The start is the first packet with a time, even one with a bad sync byte.
    if (begin_ns_ < 0 && time_ns >= 0) {
        begin(time_ns);
    }
    // position_ advances for every slot, corrupted ones included, so PCR byte positions keep the
    // gap a bad packet leaves.
    position_ = slots_++ * TS_PACKET_SIZE;
    const SyncTracker::Result sync = sync_.check(p[0]);
    // A packet without the sync byte is not looked at further, and its time does not become
    // now_ns_ or last_ns_.
    if (sync != SyncTracker::GOOD) {
        lost();
        error(SYNC_BYTE_ERROR, -1, time_ns, utils::string_format("0x%02x in place of the sync byte", p[0]));
        if (sync == SyncTracker::LOST) {
            error(TS_SYNC_LOSS, -1, time_ns, "two corrupted sync bytes in a row");
        }
        return sync;
    }
    now_ns_ = time_ns;
    if (time_ns >= 0) {
        last_ns_ = time_ns;
    }
    ++packets_;
    // Every synced packet counts in the rate, null packets included.
    rate_windows_.add(time_ns, TS_PACKET_SIZE);
    const int pid = (p[1] & 0x1F) << 8 | p[2];
    PidInfo& s = info(pid);
    ++s.packets;
    const bool transport_error = (p[1] & 0x80) != 0;
    if (transport_error) {
        error(TRANSPORT_ERROR, pid, time_ns, "transport_error_indicator set");
    }
    // Null packets are only counted: their counter and timing are not checked.
    if (pid == NULL_PID) {
        return sync;
    }

    const unsigned scrambling = p[3] >> 6;
    const bool has_adaptation = (p[3] & 0x20) != 0;
    const bool has_payload = (p[3] & 0x10) != 0;
    const int cc = p[3] & 0x0F;
    const unsigned adaptation_length = has_adaptation ? p[4] : 0;
    // An adaptation field may hold up to 183 bytes, or 182 when a payload follows. A longer one
    // stops the packet after the continuity and scrambling checks.
    const bool adaptation_ok = !has_adaptation || adaptation_length <= (has_payload ? 182u : 183u);
    // discontinuity_indicator is read only when the field has its flags byte.
    const bool discontinuity = has_adaptation && adaptation_ok && adaptation_length > 0 && (p[5] & 0x80);

    bool repeated = false;
    // A PID's first packet (last_cc -1) and a set discontinuity_indicator accept any counter.
    if (s.last_cc >= 0 && !discontinuity) {
        // A packet without payload must repeat the counter rather than advance it.
        if (!has_payload) {
            if (cc != s.last_cc) {
                lost();
                error(CONTINUITY_COUNT_ERROR, pid, time_ns,
                      utils::string_format("counter %d after %d in a packet without payload", cc, s.last_cc));
            }
        } else if (cc == s.last_cc) {
            // One repetition of a packet is allowed; a third copy is not.
            repeated = true;
            // The first copy of a packet brings repeats to 1 and passes; the next copy makes it 2
            // and is an error.
            if (++s.repeats > 1) {
                error(CONTINUITY_COUNT_ERROR, pid, time_ns,
                      utils::string_format("counter %d repeated %d times", cc, s.repeats));
            }
        } else if (cc != ((s.last_cc + 1) & 0x0F)) {
            lost();
            error(CONTINUITY_COUNT_ERROR, pid, time_ns,
                  utils::string_format("counter %d after %d", cc, s.last_cc));
            // A gap drops the section in progress, since its missing bytes cannot be recovered.
            if (s.sections) {
                s.sections->discard();
            }
        }
    }
    if (!repeated) {
        s.repeats = 0;
    }
    s.last_cc = cc;

    if (time_ns >= 0) {
        // Only referenced PIDs time out. Here the gap is found when the PID comes again; finish()
        // checks the gap at the end.
        if (s.referenced && s.last_seen_ns >= 0 && time_ns - s.last_seen_ns > options_.pid_timeout_ns) {
            error(PID_ERROR, pid, time_ns,
                  utils::string_format("missing for %.0f ms", ms(time_ns - s.last_seen_ns)));
        }
        s.last_seen_ns = time_ns;
    }

    if (scrambling != 0) {
        s.scrambled = true;
        if (pid == 0) {
            error(PAT_ERROR, pid, time_ns, "scrambled");
        } else if (s.pmt) {
            error(PMT_ERROR, pid, time_ns, "scrambled");
        }
    }
    // Packets with transport errors, repeated copies and malformed adaptation fields yield no PCR,
    // section or PES data.
    if (transport_error || repeated || !adaptation_ok) {
        return sync;
    }
    uint64_t pcr;
    bool pcr_discontinuity;
    // The PCR is read before the scrambling check, from the adaptation field.
    if (pcrOf(p, pcr, pcr_discontinuity)) {
        handlePcr(pid, pcr, pcr_discontinuity, time_ns);
    }
    if (!has_payload || scrambling != 0) {
        return sync;
    }
    // The payload starts after the 4-byte header, the length byte and the adaptation field.
    const unsigned start = 4 + (has_adaptation ? 1 + adaptation_length : 0);
    // An adaptation field that fills the packet leaves no payload.
    if (start >= TS_PACKET_SIZE) {
        return sync;
    }
    // A watched PID gets every payload; other PIDs are looked at only where a unit starts, for the
    // PES header.
    if (s.sections) {
        s.sections->payload(p + start, TS_PACKET_SIZE - start, (p[1] & 0x40) != 0);
    } else if (p[1] & 0x40) {
        handlePes(pid, p + start, TS_PACKET_SIZE - start, time_ns);
    }
    return sync;
}

bool TsAnalyzer::pcrOf(const unsigned char* p, uint64_t& pcr, bool& discontinuity) {
    // An adaptation field long enough for the flags and the six PCR bytes, with PCR_flag set.
    if (!(p[3] & 0x20) || p[4] < 7 || p[4] > 183 || !(p[5] & 0x10)) {
        return false;
    }
    pcr = tspcr::readPcr(p);
    discontinuity = tspcr::discontinuity(p);
    return true;
}

void TsAnalyzer::handlePcr(int pid, uint64_t pcr, bool discontinuity, int64_t time_ns) {
    PidInfo& s = info(pid);
    bool jump = false;
    if (s.carries_pcr) {
        const uint64_t step = (pcr + PCR_MODULUS - s.last_pcr) % PCR_MODULUS;
        // A step of more than half the modulus is read as going back: last 1000 and now 900 give
        // PCR_MODULUS − 100, which is −100 ticks, about −0.0037 ms.
        const bool backwards = step > PCR_MODULUS / 2;
        if (!discontinuity && (backwards || step > PCR_MAX_STEP)) {
            jump = true;
            const double step_ms = backwards ? -static_cast<double>(PCR_MODULUS - step) / 27000.0
                                             : static_cast<double>(step) / 27000.0;
            error(PCR_DISCONTINUITY_INDICATOR_ERROR, pid, time_ns,
                  utils::string_format("PCR stepped by %+.1f ms without discontinuity_indicator", step_ms));
        }
        if (time_ns >= 0 && s.last_pcr_ns >= 0) {
            // The interval is in arrival time, so it needs times for both PCRs.
            const int64_t interval = time_ns - s.last_pcr_ns;
            s.pcr_intervals.add(interval);
            if (interval > PCR_REPETITION_NS) {
                error(PCR_REPETITION_ERROR, pid, time_ns,
                      utils::string_format("%.1f ms since the last PCR", ms(interval)));
            }
        }
    }
    // The first PCR of a PID registers it in pcr_pids_, which finish() and pcrAccuracy() go
    // through.
    if (!s.pcr_accuracy) {
        s.pcr_accuracy = std::make_unique<PcrAccuracy>();
        pcr_pids_.push_back(pid);
    }
    // A flagged discontinuity, a jump or any change in losses_ since this PID's last PCR breaks
    // bytes against time, so a new run starts.
    if (discontinuity || jump || s.pcr_losses != losses_) {
        s.pcr_accuracy->restart();
    }
    s.pcr_losses = losses_;
    s.pcr_accuracy->add(position_, pcr, time_ns);
    s.carries_pcr = true;
    s.last_pcr = pcr;
    s.last_pcr_ns = time_ns;
    // Arrival jitter is measured only with arrival_times set and a real time.
    if (options_.arrival_times && time_ns >= 0) {
        if (!s.pcr_timing) {
            s.pcr_timing = std::make_unique<PcrTiming>();
        }
        s.pcr_timing->add(time_ns, pcr, discontinuity || jump);
    }
}

void TsAnalyzer::handlePes(int pid, const unsigned char* payload, unsigned n, int64_t time_ns) {
    // 14 bytes hold the start code, stream_id, length, two flag bytes, header length and a
    // five-byte PTS. Byte 6 must start with the '10' marker, and bit 7 of byte 7 is the PTS flag.
    if (n < 14 || payload[0] != 0 || payload[1] != 0 || payload[2] != 1 || !hasPesHeader(payload[3]) ||
        (payload[6] & 0xC0) != 0x80 || !(payload[7] & 0x80)) {
        return;
    }
    PidInfo& s = info(pid);
    // carries_pts is set even without a clock, though the interval check then is skipped.
    s.carries_pts = true;
    if (time_ns < 0) {
        return;
    }
    // The interval is between PES starts that carry a PTS, in arrival time.
    if (s.last_pts_ns >= 0 && time_ns - s.last_pts_ns > PTS_REPETITION_NS) {
        error(PTS_ERROR, pid, time_ns,
              utils::string_format("%.0f ms since the last PTS", ms(time_ns - s.last_pts_ns)));
    }
    s.last_pts_ns = time_ns;
}

void TsAnalyzer::datagram(const unsigned char* data, size_t n, int64_t time_ns) {
    ++datagrams_;
    // RTP (version 2, MPEG-2 TS payload type 33) in front of the packets: skip its header, its
    // CSRCs and any extension. A bare TS payload starts with 0x47, which is never version 2.
    if (n >= 12 && (data[0] >> 6) == 2 && (data[1] & 0x7F) == 33) {
        // The fixed header is 12 bytes plus four for each CSRC the low nibble counts.
        size_t header = 12 + 4 * static_cast<size_t>(data[0] & 0x0F);
        if ((data[0] & 0x10) && n >= header + 4) {
            // The extension's own 4-byte header holds its length in 32-bit words at bytes 2 and 3.
            header += 4 + 4 * static_cast<size_t>(data[header + 2] << 8 | data[header + 3]);
        }
        // With padding, the last byte gives the count of padding bytes; they are removed only when
        // that count fits after the header.
        if ((data[0] & 0x20) && n > header && data[n - 1] <= n - header) {
            n -= data[n - 1];
        }
        if (header <= n) {
            const int sequence = data[2] << 8 | data[3];
            // The sequence number wraps at 65536, so 65535 followed by 0 is in order; any other
            // gap counts as a loss.
            if (rtp_sequence_ >= 0 && sequence != ((rtp_sequence_ + 1) & 0xFFFF)) {
                lost();
            }
            rtp_sequence_ = sequence;
            data += header;
            n -= header;
            ++rtp_datagrams_;
        }
    }
    // A datagram not made of whole packets is counted, yet its whole packets are still analysed
    // and the trailing bytes dropped.
    if (n == 0 || n % TS_PACKET_SIZE != 0) {
        ++odd_datagrams_;
    }
    for (size_t at = 0; at + TS_PACKET_SIZE <= n; at += TS_PACKET_SIZE) {
        packet(data + at, time_ns);
    }
    if (time_ns >= 0) {
        // Taking the maximum lets a datagram with no synced packet still extend the duration.
        last_ns_ = std::max(last_ns_, time_ns);
    }
}

void TsAnalyzer::finish(int64_t time_ns) {
    // PCR accuracy needs byte positions only, not a clock. It judges constant-rate streams, which
    // fill their gaps with null packets: a variable-rate one (every output of a remultiplexer by
    // default) gets the figures but no errors.
    const bool constant_rate = pid(NULL_PID).packets != 0;
    for (int pid : pcr_pids_) {
        PcrAccuracy& accuracy = *info(pid).pcr_accuracy;
        accuracy.finish();
        // A PCR captured without a clock has time -1, and its event time then is -1 too.
        for (const PcrAccuracy::Measured& m : accuracy.inaccurate()) {
            if (!constant_rate) {
                break;
            }
            error(
                PCR_ACCURACY_ERROR, pid, m.time_ns,
                utils::string_format("PCR %+.0f ns from its byte position at the stream's rate", m.error_ns));
        }
    }
    // Those came at the end; the list reads in time order.
    std::stable_sort(events_.begin(), events_.end(),
                     [](const Event& a, const Event& b) { return a.time_ns < b.time_ns; });
    // Without an end time or any start time, the end-of-stream absence checks are skipped.
    if (time_ns < 0 || begin_ns_ < 0) {
        return;
    }
    // pat_.last_ns holds the last PAT, or the start when none came.
    if (time_ns - pat_.last_ns > TABLE_TIMEOUT_NS) {
        error(PAT_ERROR, 0, time_ns,
              utils::string_format("PAT missing for %.0f ms at the end", ms(time_ns - pat_.last_ns)));
    }
    for (auto& [number, program] : programs_) {
        // pmt_last_ns was set when the PAT listed the program, so a PMT that never came is
        // reported too.
        if (program.pmt_last_ns >= 0 && time_ns - program.pmt_last_ns > TABLE_TIMEOUT_NS) {
            error(PMT_ERROR, program.pmt_pid, time_ns,
                  utils::string_format("PMT of program %d missing for %.0f ms at the end", number,
                                       ms(time_ns - program.pmt_last_ns)));
        }
    }
    // The loop stops before NULL_PID, which is never referenced.
    for (int pid = 0; pid < NULL_PID; ++pid) {
        PidInfo& s = info(pid);
        if (s.referenced && s.last_seen_ns >= 0 && time_ns - s.last_seen_ns > options_.pid_timeout_ns) {
            error(PID_ERROR, pid, time_ns,
                  utils::string_format("missing for %.0f ms at the end", ms(time_ns - s.last_seen_ns)));
        }
    }
}

PcrAccuracy::Figures TsAnalyzer::pcrAccuracy() const {
    std::vector<double> errors;
    double rate = 0;
    size_t most = 0;
    // The errors of every PCR PID are pooled. The rate comes from the PID with most fitted PCRs,
    // though any PID replaces it while it is still 0.
    for (int p : pcr_pids_) {
        const PcrAccuracy& accuracy = *pids_[static_cast<size_t>(p)]->pcr_accuracy;
        for (float e : accuracy.errors()) {
            errors.push_back(std::fabs(static_cast<double>(e)));
        }
        const PcrAccuracy::Figures f = accuracy.figures();
        if (rate == 0 || f.count > most) {
            most = f.count;
            rate = f.rate_bps;
        }
    }
    PcrAccuracy::Figures f = PcrAccuracy::summarise(std::move(errors));
    f.rate_bps = rate;
    return f;
}

double TsAnalyzer::nullPercent() const {
    // The null share is among synced packets only.
    return packets_ == 0 ? 0.0
                         : static_cast<double>(pid(NULL_PID).packets) * 100 / static_cast<double>(packets_);
}

int64_t TsAnalyzer::tableArrived(Table& table) {
    int64_t interval = -1;
    // The result is -1 without a clock. The first arrival returns its distance from the starting
    // time, but only later arrivals add to the intervals.
    if (now_ns_ >= 0 && table.last_ns >= 0) {
        interval = now_ns_ - table.last_ns;
        if (table.seen) {
            table.intervals.add(interval);
        }
    }
    table.seen = true;
    table.last_ns = now_ns_;
    return interval;
}

void TsAnalyzer::onSection(int pid, const SectionData& sd) {
    // Long-form sections and table_id 0x73, a short form that still ends in a CRC, are checked; a
    // bad CRC stops the section here.
    if ((sd.section_syntax_indicator || sd.table_id == 0x73) && !sd.checkCrc32()) {
        error(CRC_ERROR, pid, now_ns_, utils::string_format("section with table_id 0x%02x", sd.table_id));
        return;
    }
    if (pid == 0) {
        // PID 0 may carry only the PAT.
        if (sd.table_id != ST_PAT) {
            error(PAT_ERROR, pid, now_ns_, utils::string_format("table_id 0x%02x on PID 0", sd.table_id));
            return;
        }
        const int64_t interval = tableArrived(pat_);
        if (interval > TABLE_TIMEOUT_NS) {
            error(PAT_ERROR, pid, now_ns_, utils::string_format("PAT missing for %.0f ms", ms(interval)));
        }
        onPat(sd);
    } else if (info(pid).pmt) {
        // A PMT PID may carry only PMTs; sections on it are checked before onPmt() matches them to
        // a program.
        if (sd.table_id != ST_PMT) {
            error(PMT_ERROR, pid, now_ns_, utils::string_format("table_id 0x%02x on a PMT PID", sd.table_id));
            return;
        }
        onPmt(pid, sd);
    } else if (pid == 0x11 && sd.table_id == ST_SDT) {
        tableArrived(sdt_);
        onSdt(sd);
    }
}

void TsAnalyzer::onPat(const SectionData& sd) {
    // A table marked as next is ignored until it becomes current.
    if (!sd.current_next_indicator) {
        return;
    }
    const int version = static_cast<int>(sd.version_number);
    const int number = static_cast<int>(sd.section_number);
    // A new version drops every section kept from the old one.
    if (version != pat_version_) {
        pat_sections_.clear();
        pat_version_ = version;
    }
    // A section already held is skipped while the table's section count is unchanged.
    if (pat_sections_.count(number) != 0 && pat_last_section_ == static_cast<int>(sd.last_section_number)) {
        return;
    }
    std::unique_ptr<Section> table;
    try {
        table = CodecFactory::getInstance().codecs.at(ST_PAT)->decodeSection(&sd);
    } catch (const std::exception&) {
        return;
    }
    const PatPayload& pat = static_cast<const PAT&>(*table).payload;
    pat_last_section_ = static_cast<int>(sd.last_section_number);
    transport_stream_id_ = pat.transport_stream_id;
    // Each section number keeps only the programs of its latest copy.
    auto& programs = pat_sections_[number];
    programs.clear();
    programs.insert(pat.programs.begin(), pat.programs.end());
    // The PAT's network PID, when it gives one, gets the NIT kind unless it already has a kind,
    // and is watched for sections.
    if (pat.nid_pid >= 0 && pat.nid_pid != NULL_PID) {
        if (info(pat.nid_pid).kind.empty()) {
            info(pat.nid_pid).kind = "NIT";
        }
        watchSections(pat.nid_pid);
    }
    rebuildPrograms();
}

void TsAnalyzer::rebuildPrograms() {
    std::map<int, int> listed;
    for (const auto& [number, programs] : pat_sections_) {
        // Sections numbered beyond last_section_number are left out, even though they are kept.
        if (number <= pat_last_section_) {
            listed.insert(programs.begin(), programs.end());
        }
    }
    for (auto it = programs_.begin(); it != programs_.end();) {
        // Programs the PAT no longer lists are forgotten with their PMT state.
        it = listed.count(it->first) == 0 ? programs_.erase(it) : std::next(it);
    }
    for (const auto& [number, pmt_pid] : listed) {
        if (pmt_pid < 0 || pmt_pid >= NULL_PID) {
            continue;
        }
        auto found = programs_.find(number);
        // An unchanged program keeps its PMT state; a new program or a moved PMT PID starts
        // afresh.
        if (found != programs_.end() && found->second.pmt_pid == pmt_pid) {
            continue;
        }
        Program& program = programs_[number];
        program = Program();
        program.number = number;
        program.pmt_pid = pmt_pid;
        program.pmt_last_ns = now_ns_;  // the PMT is due from now on
        watchSections(pmt_pid);
    }
    updateReferences();
}

void TsAnalyzer::updateReferences() {
    std::map<int, const Program*> streams;
    std::set<int> pmt_pids;
    for (const auto& [number, program] : programs_) {
        pmt_pids.insert(program.pmt_pid);
        for (const auto& [pid, type] : program.streams) {
            // emplace keeps the first program that names a PID shared by several.
            streams.emplace(pid, &program);
        }
        if (program.pcr_pid >= 0 && program.pcr_pid < NULL_PID) {
            streams.emplace(program.pcr_pid, &program);
        }
    }
    // Starting at 0x10 keeps PIDs below it out of the PMT and stream roles.
    for (int pid = 0x10; pid < NULL_PID; ++pid) {
        PidInfo& s = info(pid);
        const bool pmt = pmt_pids.count(pid) != 0;
        if (pmt != s.pmt) {
            s.pmt = pmt;
            s.kind = pmt ? "PMT" : "";
        }
        auto found = streams.find(pid);
        // A PMT PID is never referenced: its absence is watched through the table timeout instead.
        const bool referenced = found != streams.end() && !pmt;
        if (referenced && !s.referenced) {
            // Watched from now on; a PID already seen keeps its last arrival.
            s.last_seen_ns = std::max(s.last_seen_ns, now_ns_);
        }
        s.referenced = referenced;
        if (referenced) {
            const Program& program = *found->second;
            auto type = program.streams.find(pid);
            // A PID the program names only as its PCR PID gets the kind "PCR".
            s.kind = type != program.streams.end() ? utils::string_format("stream_type 0x%02x", type->second)
                                                   : "PCR";
            s.program = program.number;
        } else if (pmt) {
            for (const auto& [number, program] : programs_) {
                if (program.pmt_pid == pid) {
                    s.program = number;
                    break;
                }
            }
        } else {
            s.program = -1;
        }
    }
}

void TsAnalyzer::onPmt(int pid, const SectionData& sd) {
    // For a PMT, table_id_extension is the program number.
    auto it = programs_.find(static_cast<int>(sd.table_id_extension));
    if (it == programs_.end() || it->second.pmt_pid != pid) {
        return;  // a program the PAT does not list on this PID
    }
    Program& program = it->second;
    if (now_ns_ >= 0 && program.pmt_last_ns >= 0) {
        const int64_t interval = now_ns_ - program.pmt_last_ns;
        // Intervals count only after the first PMT, since the first one is timed from the PAT
        // listing.
        if (program.pmt_seen) {
            program.pmt_intervals.add(interval);
        }
        // The timeout is checked on every PMT, even one of an unchanged version.
        if (interval > TABLE_TIMEOUT_NS) {
            error(
                PMT_ERROR, pid, now_ns_,
                utils::string_format("PMT of program %d missing for %.0f ms", program.number, ms(interval)));
        }
    }
    program.pmt_last_ns = now_ns_;
    program.pmt_seen = true;
    // Only a current section of a new version is decoded.
    if (!sd.current_next_indicator || static_cast<int>(sd.version_number) == program.pmt_version) {
        return;
    }
    std::unique_ptr<Section> table;
    try {
        table = CodecFactory::getInstance().codecs.at(ST_PMT)->decodeSection(&sd);
    } catch (const std::exception&) {
        return;
    }
    const PMT& pmt = static_cast<const PMT&>(*table);
    program.pmt_version = static_cast<int>(sd.version_number);
    program.pcr_pid = pmt.pcr_pid;
    program.streams.clear();
    for (const auto& [es_pid, es] : pmt.streams) {
        program.streams[es_pid] = es.stream_type;
    }
    // A new stream list changes which PIDs are referenced.
    updateReferences();
}

void TsAnalyzer::onSdt(const SectionData& sd) {
    if (!sd.current_next_indicator) {
        return;
    }
    // Versions are kept per section number; a section whose version was already read is skipped.
    auto known = sdt_versions_.find(static_cast<int>(sd.section_number));
    if (known != sdt_versions_.end() && known->second == static_cast<int>(sd.version_number)) {
        return;
    }
    std::unique_ptr<Section> table;
    try {
        table = CodecFactory::getInstance().codecs.at(ST_SDT)->decodeSection(&sd);
    } catch (const std::exception&) {
        return;
    }
    sdt_versions_[static_cast<int>(sd.section_number)] = static_cast<int>(sd.version_number);
    // Services are added or replaced, never removed.
    for (const auto& [service_id, service] : static_cast<const SDT&>(*table).payload.services) {
        services_[service_id] = {text(service.attributes, SERVICE_NAME),
                                 text(service.attributes, PROVIDER_NAME)};
    }
}
