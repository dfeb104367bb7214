/*
 * Polls PACKET_STATISTICS on each registered packet socket and logs drops; a failed read is logged
 * once, until a read succeeds again.
 */
#include "rxdropwatch.h"

#include <glog/logging.h>
#include <linux/if_packet.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

void RxDropWatch::add(const std::string& name, int sock) {
    // The ring starts with zero totals and no read failure recorded.
    rings.push_back({name, sock, {}, false});
}

void RxDropWatch::check() {
    for (Ring& ring : rings) {
        tpacket_stats stats{};
        socklen_t len = sizeof(stats);
        // Reading PACKET_STATISTICS resets the kernel's counts, so each call sees only what
        // happened since the previous one, and the totals are summed here.
        if (getsockopt(ring.sock, SOL_PACKET, PACKET_STATISTICS, &stats, &len) != 0) {
            if (!ring.read_failed) {
                LOG(WARNING) << "RX " << ring.name
                             << ": cannot read the receive ring's drop counter: " << strerror(errno);
                ring.read_failed = true;
            }
            continue;
        }
        ring.read_failed = false;
        // The kernel reports the dropped frames within the frames count.
        ring.total.frames += stats.tp_packets;
        ring.total.dropped += stats.tp_drops;
        if (stats.tp_drops != 0) {
            LOG(WARNING) << "RX " << ring.name << ": receive ring full, " << stats.tp_drops << " of "
                         << stats.tp_packets << " frames dropped since the last check (" << ring.total.dropped
                         << " since start)";
        }
    }
}
