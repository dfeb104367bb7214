// plantsend: sends the plant-shaped test stream to a UDP multicast group in real time, seven TS
// packets per datagram, bare or behind an RTP header, and spoils chosen datagrams on the way (lost,
// swapped with the next one, sent twice) so that a test knows exactly what a receiver should count.
// Datagram indices count the datagrams of the stream from 0, whatever happens to them; the RTP
// sequence number of datagram d is the first sequence number plus d.
//
// With a second group it sends every datagram to both, as a sender feeding two network paths:
// each path loses datagrams at random (the same share each, decided independently, except that a
// datagram is never lost on both, so that a receiver merging the paths can miss none), the second
// path may be later by a fixed delay, and it may stop for a while and start again. Per path it
// reports how many datagrams it left out.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cstdio>
#include <cstring>
#include <deque>
#include <fstream>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "plantstream.h"

namespace {

// Set only by onSignal; the send loop tests it before each datagram, and sleepUntil tests it so
// that a signal ends a sleep instead of resuming it.
volatile sig_atomic_t stop_requested = 0;

void onSignal(int) {
    stop_requested = 1;
}

// A datagram is spoiled if its index is listed in `at` or is the last of each run of `every`. For
// example, with every = 10, the datagrams hit are 9, 19, 29 and so on (d % 10 == 9).
struct Spoil {
    std::set<uint64_t> at;
    uint64_t every = 0;  // 0: never
    bool hits(uint64_t d) const { return at.count(d) != 0 || (every != 0 && d % every == every - 1); }
};

// CLOCK_MONOTONIC is used so that steps in the wall clock do not move the send schedule. Only
// differences between readings matter.
uint64_t monotonicNs() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<uint64_t>(ts.tv_nsec);
}

// The deadline is absolute, so lateness in one datagram is not carried into the next one's due
// time. clock_nanosleep returns its error number directly, so EINTR is compared with the return
// value and the sleep is retried unless a stop was asked for.
void sleepUntil(uint64_t ns) {
    timespec ts{static_cast<time_t>(ns / 1000000000ull), static_cast<long>(ns % 1000000000ull)};
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR && !stop_requested) {
    }
}

}  // namespace

int main(int argc, char** argv) {
    CLI::App app{"plantsend: a plant-shaped transport stream to a UDP multicast group"};
    std::string group;
    int port = 0;
    std::string ifaddr;
    int ttl = 4;
    bool rtp = false;
    unsigned rtp_seq = 0;
    uint32_t ssrc = 0x504C4E54;
    // Seven 188-byte packets make 1316 bytes, or 1328 with the 12-byte RTP header.
    unsigned per_datagram = 7;
    double seconds = 0;
    uint64_t packets = 0;
    std::string write;
    plant::Options options;
    Spoil lose, reorder, duplicate;
    std::string second_group;
    int second_port = 0;
    double leg_loss_percent = 0;
    uint64_t leg_loss_from = 0;
    unsigned seed = 1;
    double second_delay_ms = 0;
    std::vector<double> second_pause;
    std::vector<double> first_pause;

    app.add_option("--group", group, "multicast group (or any IPv4 destination)");
    app.add_option("--port", port, "UDP port")->check(CLI::Range(1, 65535));
    app.add_option("--ifaddr", ifaddr, "address of the interface to send from (IP_MULTICAST_IF)");
    app.add_option("--ttl", ttl, "multicast TTL")->check(CLI::Range(1, 255));
    app.add_flag("--rtp", rtp, "RTP header (version 2, payload type 33, 90 kHz timestamps)");
    app.add_option("--rtp-seq", rtp_seq, "sequence number of datagram 0")->check(CLI::Range(0, 65535));
    app.add_option("--ssrc", ssrc, "RTP SSRC");
    app.add_option("--per-datagram", per_datagram, "TS packets per datagram")->check(CLI::Range(1, 7));
    app.add_option("--seconds", seconds, "stop after this long (0: no limit)");
    app.add_option("--packets", packets, "stop after this many TS packets (0: no limit)");
    app.add_option("--write", write, "write the TS packets to this file as fast as they come, send nothing");
    app.add_option("--bitrate", options.bitrate, "bit/s of the stream")->check(CLI::Range(100000, 200000000));
    app.add_option("--sdt-reversion-ms", options.sdt_reversion_ms,
                   "new SDT version every so many ms, content unchanged");
    app.add_option("--sdt-version", options.sdt_version, "first SDT version")->check(CLI::Range(0, 31));
    app.add_option("--pack-sdt", options.pack_sdt, "both SDTs back to back in shared packets (default 1)");
    app.add_option("--null-percent", options.null_percent, "share of null packets")->check(CLI::Range(0, 90));
    app.add_option("--pcr-origin", options.pcr_origin, "PCR of packet 0, 27 MHz periods");
    app.add_option("--lose", lose.at, "datagram indices to leave out")->delimiter(',');
    app.add_option("--lose-every", lose.every, "leave out every Nth datagram");
    app.add_option("--reorder", reorder.at, "datagram indices to send after the next one")->delimiter(',');
    app.add_option("--reorder-every", reorder.every, "swap every Nth datagram with the next");
    app.add_option("--duplicate", duplicate.at, "datagram indices to send twice")->delimiter(',');
    app.add_option("--duplicate-every", duplicate.every, "send every Nth datagram twice");
    app.add_option("--second-group", second_group, "a second path: the same datagrams to this group too");
    app.add_option("--second-port", second_port, "UDP port of the second group (default: --port)")
        ->check(CLI::Range(1, 65535));
    app.add_option("--leg-loss-percent", leg_loss_percent,
                   "with a second group: share of datagrams each path loses at random, never one datagram on "
                   "both")
        ->check(CLI::Range(0.0, 50.0));
    app.add_option("--leg-loss-from", leg_loss_from, "first datagram index that the paths may lose");
    app.add_option("--seed", seed, "seed of the random losses");
    app.add_option("--second-delay-ms", second_delay_ms, "the second path this much later")
        ->check(CLI::Range(0.0, 1000.0));
    app.add_option("--second-pause", second_pause,
                   "FROM,TO: seconds after the start between which the second path sends nothing")
        ->delimiter(',')
        ->expected(2);
    app.add_option("--first-pause", first_pause,
                   "FROM,TO: with a second group, seconds after the start between which the first path sends "
                   "nothing")
        ->delimiter(',')
        ->expected(2);
    CLI11_PARSE(app, argc, argv);

    plant::PlantStream stream(options);
    if (!write.empty()) {
        if (packets == 0 && seconds <= 0) {
            fprintf(stderr, "plantsend: --write needs --packets or --seconds\n");
            return 2;
        }
        // 1504 is 188 × 8, the bits in one TS packet. For example, 2 s at 15,000,000 bit/s gives
        // 30,000,000 / 1504 = 19946 packets, rounded down.
        const uint64_t n =
            packets ? packets : static_cast<uint64_t>(seconds * static_cast<double>(options.bitrate) / 1504);
        std::ofstream out(write, std::ios::binary);
        // The loop stops at the first failed write, and the stream's state then makes the exit
        // code 1.
        for (uint64_t i = 0; i < n && out; ++i) {
            const plant::Bytes p = stream.next();
            out.write(reinterpret_cast<const char*>(p.data()), 188);
        }
        return out ? 0 : 1;
    }
    if (group.empty() || port == 0) {
        fprintf(stderr, "plantsend: --group and --port are needed\n");
        return 2;
    }

    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    if (fd < 0 || inet_pton(AF_INET, group.c_str(), &to.sin_addr) != 1) {
        perror("plantsend: socket or group");
        return 1;
    }
    // IP_MULTICAST_TTL takes one byte. The range check on --ttl keeps the value within it.
    const unsigned char mttl = static_cast<unsigned char>(ttl);
    if (setsockopt(fd, IPPROTO_IP, IP_MULTICAST_TTL, &mttl, sizeof(mttl)) != 0) {
        perror("plantsend: IP_MULTICAST_TTL");
        return 1;
    }
    if (!ifaddr.empty()) {
        in_addr a{};
        if (inet_pton(AF_INET, ifaddr.c_str(), &a) != 1 ||
            setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &a, sizeof(a)) != 0) {
            perror("plantsend: IP_MULTICAST_IF");
            return 1;
        }
    }
    sockaddr_in to2{};
    const bool two = !second_group.empty();
    if (two) {
        to2.sin_family = AF_INET;
        // With no --second-port, the second group gets the same port as the first.
        to2.sin_port = htons(static_cast<uint16_t>(second_port ? second_port : port));
        if (inet_pton(AF_INET, second_group.c_str(), &to2.sin_addr) != 1) {
            fprintf(stderr, "plantsend: bad --second-group\n");
            return 2;
        }
    }
    // A fixed seed gives the same losses for the same options. Draws are skipped while a path is
    // paused, so pauses also change which later draws fall where.
    std::mt19937_64 random(seed);
    std::uniform_real_distribution<double> percent(0.0, 100.0);
    // These are nanoseconds of stream time, not wall time. When no pause is given, both bounds are
    // 0, the interval [0, 0) is empty, and nothing pauses.
    const uint64_t pause_from = second_pause.size() == 2 ? static_cast<uint64_t>(second_pause[0] * 1e9) : 0;
    const uint64_t pause_to = second_pause.size() == 2 ? static_cast<uint64_t>(second_pause[1] * 1e9) : 0;
    const uint64_t first_from = first_pause.size() == 2 ? static_cast<uint64_t>(first_pause[0] * 1e9) : 0;
    const uint64_t first_to = first_pause.size() == 2 ? static_cast<uint64_t>(first_pause[1] * 1e9) : 0;
    const uint64_t delay_ns = static_cast<uint64_t>(second_delay_ms * 1e6);
    // The second path's datagrams waiting for their time.
    std::deque<std::pair<uint64_t, std::vector<uint8_t>>> delayed;
    // Index 0 is the first path and index 1 is the second.
    uint64_t leg_sent[2] = {0, 0}, leg_lost[2] = {0, 0};
    signal(SIGTERM, onSignal);
    signal(SIGINT, onSignal);

    // This is compared with the stream time of each datagram's first packet, not with the clock.
    const uint64_t limit_ns = seconds > 0 ? static_cast<uint64_t>(seconds * 1e9) : UINT64_MAX;
    // Stream time 0 is pinned to this moment. Each due time is start plus stream time, so a late
    // send does not push later datagrams back.
    const uint64_t start = monotonicNs();
    uint64_t sent = 0, lost = 0, reordered = 0, duplicated = 0, errors = 0;
    std::vector<uint8_t> held;  // a datagram that goes out after the next one
    // A failed sendto counts as an error and not as sent. `sent` counts only first-path sends,
    // because the second path has its own counter.
    auto send = [&](const std::vector<uint8_t>& d) {
        if (sendto(fd, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to)) < 0)
            ++errors;
        else
            ++sent;
    };
    auto sendSecond = [&](const std::vector<uint8_t>& d) {
        if (sendto(fd, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&to2), sizeof(to2)) < 0)
            ++errors;
        else
            ++leg_sent[1];
    };
    // The queue stays ordered by due time, because entries are added as due plus a fixed delay and
    // due only rises. Stopping at the first future entry is therefore enough.
    auto flushDelayed = [&](uint64_t now) {
        while (!delayed.empty() && delayed.front().first <= now) {
            sendSecond(delayed.front().second);
            delayed.pop_front();
        }
    };
    // d counts every datagram of the stream, whether it is sent, lost or held. This keeps RTP
    // sequence numbers and spoil indices tied to stream position.
    for (uint64_t d = 0; !stop_requested; ++d) {
        const uint64_t first = d * per_datagram;
        // Only whole datagrams are sent. For example, with --packets 100 and 7 per datagram,
        // datagram 13 (packets 91–97) goes out, datagram 14 would need packets up to 104 and ends
        // the loop, and 98 packets are sent.
        if ((packets && first + per_datagram > packets) || stream.nsAt(first) >= limit_ns)
            break;
        std::vector<uint8_t> datagram;
        if (rtp) {
            // The cast wraps at 65536, so with --rtp-seq 65535 datagram 1 carries 0.
            const uint16_t seq = static_cast<uint16_t>(rtp_seq + d);
            // This is 27 MHz ticks at the first packet's byte offset, divided by 300 to give 90
            // kHz. For example, 1 s of stream time gives 90,000. The PCR origin is not added, so
            // datagram 0 has timestamp 0.
            const uint32_t ts = static_cast<uint32_t>(stream.clockAt(first * 188) / 300);
            // 0x80 is version 2 with no padding, extension or CSRC and a marker of 0. Payload type
            // 33 follows, then the sequence number, timestamp and SSRC, each big-endian.
            const uint8_t header[12] = {0x80,
                                        33,
                                        static_cast<uint8_t>(seq >> 8),
                                        static_cast<uint8_t>(seq),
                                        static_cast<uint8_t>(ts >> 24),
                                        static_cast<uint8_t>(ts >> 16),
                                        static_cast<uint8_t>(ts >> 8),
                                        static_cast<uint8_t>(ts),
                                        static_cast<uint8_t>(ssrc >> 24),
                                        static_cast<uint8_t>(ssrc >> 16),
                                        static_cast<uint8_t>(ssrc >> 8),
                                        static_cast<uint8_t>(ssrc)};
            datagram.assign(header, header + 12);
        }
        // The stream is advanced even for datagrams that will be lost. A lost datagram's packets
        // are therefore missing from the output, and later packets are not shifted back.
        for (unsigned i = 0; i < per_datagram; ++i) {
            const plant::Bytes p = stream.next();
            datagram.insert(datagram.end(), p.begin(), p.end());
        }
        // A datagram leaves when its last packet is due.
        const uint64_t due = start + stream.nsAt(first + per_datagram);
        if (two) {
            // The second path's datagrams leave on time between the first path's.
            while (!delayed.empty() && delayed.front().first < due && !stop_requested) {
                sleepUntil(delayed.front().first);
                flushDelayed(monotonicNs());
            }
            sleepUntil(due);
            flushDelayed(monotonicNs());
            // The pause windows are half-open, [from, to), and are checked against the stream time
            // at which the datagram's last packet is due.
            const bool paused = stream.nsAt(first + per_datagram) >= pause_from &&
                                stream.nsAt(first + per_datagram) < pause_to;
            const bool paused1 = stream.nsAt(first + per_datagram) >= first_from &&
                                 stream.nsAt(first + per_datagram) < first_to;
            const bool spoil = d >= leg_loss_from && leg_loss_percent > 0;
            // From leg_loss_from on, each path draws independently. The second draw happens only
            // when the second path is not paused.
            bool lost1 = paused1 || (spoil && percent(random) < leg_loss_percent);
            bool lost2 = paused || (spoil && percent(random) < leg_loss_percent);
            // If both paths would lose the datagram, the second path keeps it unless it is itself
            // paused, in which case the first keeps it. For example, two random hits give lost1 =
            // true and lost2 = false. Only when both paths are paused is the datagram lost on
            // both.
            if (lost1 && lost2 && !(paused && paused1)) {
                // Never on both: a path keeps it while the other is stopped.
                if (paused)
                    lost1 = false;
                else
                    lost2 = false;
            }
            if (lost1) {
                ++leg_lost[0];
            } else {
                send(datagram);
                ++leg_sent[0];
            }
            // With a delay, the datagram is moved into the queue. This is safe because the
            // iteration ends right after.
            if (lost2)
                ++leg_lost[1];
            else if (delay_ns == 0)
                sendSecond(datagram);
            else
                delayed.emplace_back(due + delay_ns, std::move(datagram));
            // In two-path mode this skips --lose, --reorder and --duplicate, so those options have
            // no effect here.
            continue;
        }
        sleepUntil(due);
        if (lose.hits(d)) {
            ++lost;
        } else if (held.empty() && reorder.hits(d)) {
            held = std::move(datagram);
            ++reordered;
            // Skipping the end of the iteration keeps the datagram just held from being sent
            // straight away.
            continue;
        } else {
            send(datagram);
            // The copy goes out immediately after the first send, back to back.
            if (duplicate.hits(d)) {
                send(datagram);
                ++duplicated;
            }
        }
        // The held datagram goes out right after its successor, even if that successor was lost.
        // In that case it takes the successor's send time.
        if (!held.empty()) {
            send(held);
            held.clear();
        }
    }
    // A datagram still held when the loop ends is sent rather than dropped, so it still counts as
    // sent.
    if (!held.empty())
        send(held);
    // Every queued second-path datagram is still sent at its own time, even after a stop signal.
    // sleepUntil gives up only on the sleep that the signal interrupts.
    while (!delayed.empty()) {
        sleepUntil(delayed.front().first);
        flushDelayed(monotonicNs());
    }
    if (two) {
        printf("plantsend: leg 1 %llu sent %llu lost, leg 2 %llu sent %llu lost\n",
               static_cast<unsigned long long>(leg_sent[0]), static_cast<unsigned long long>(leg_lost[0]),
               static_cast<unsigned long long>(leg_sent[1]), static_cast<unsigned long long>(leg_lost[1]));
    }
    printf("plantsend: %llu datagrams sent, %llu lost, %llu reordered, %llu duplicated, %llu send errors\n",
           static_cast<unsigned long long>(sent), static_cast<unsigned long long>(lost),
           static_cast<unsigned long long>(reordered), static_cast<unsigned long long>(duplicated),
           static_cast<unsigned long long>(errors));
    fflush(stdout);
    close(fd);
    // Any send error on either path makes the exit code 1.
    return errors ? 1 : 0;
}
