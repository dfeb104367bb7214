#pragma once

#include <cstddef>
#include <cstdio>

namespace tsreport {

// Offset of the next TS packet at or after `from`: a sync byte with a whole packet behind it and
// sync bytes 188 and 376 bytes further on, as far as the data reaches. -1 when none lies within
// the next 188 bytes.
long findSync(const unsigned char* data, size_t size, size_t from);

// What the daemon's demultiplexer makes of a transport stream held in memory: every packet is fed
// to an input demultiplexer as if it had arrived on the network, each table version it takes
// over is written to `out` as it comes (unless `quiet`), and a summary of every program follows.
// Lost sync is found again. Returns false, having written nothing, when the data hold no
// transport stream.
bool report(const unsigned char* data, size_t size, bool quiet, std::FILE* out);

}  // namespace tsreport
