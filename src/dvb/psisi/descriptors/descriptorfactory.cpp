/*
 * Decodes DVB descriptors through a per-tag table of decode and encode functions held by one
 * lazily created factory. The constructor gives every tag a default pair and then puts dedicated
 * decoders on known tags. decodeDescriptor checks a descriptor's header and length before
 * dispatching by tag, and turns any exception into a null result. decodeDescriptorLoop walks a
 * descriptor loop through decodeDescriptor, collects what decodes and returns how many bytes were
 * left over. Every warning except out-of-memory goes through a LogLimit.
 */
#include "descriptorfactory.h"

#include <glog/logging.h>

#include <new>
#include <stdexcept>

#include "descriptor_codec_impl.h"
#include "dvb/psisi/bytereader.h"
#include "loglimit.h"
#include "utils.h"

namespace {

// Descriptors are decoded with every section that differs from the one before it on its PID:
// what is wrong with them must not flood the log.
LogLimit short_lines;
LogLimit overrun_lines;
LogLimit unknown_lines;
LogLimit error_lines;

}  // namespace

DvbDescriptorFactory& DvbDescriptorFactory::getInstance() {
    // Created on first call and never deleted, so the reference stays valid for the rest of the
    // process.
    static DvbDescriptorFactory* instance = new DvbDescriptorFactory();
    return *instance;
}

DvbDescriptorFactory::DvbDescriptorFactory() {
    using Decode = decltype(DvbDescriptorCodec::decode);
    using Encode = decltype(DvbDescriptorCodec::encode);
    // All 256 tags get the default pair first; the assignments below replace only the decoder, and
    // for the service descriptor the encoder too.
    for (unsigned tag = 0; tag < 256; ++tag) {
        codecs[static_cast<unsigned char>(tag)] = {Decode::from_function<descriptor_codec::decode_default>(),
                                                   Encode::from_function<descriptor_codec::encode_default>()};
    }
    codecs[VIDEO_STREAM_DESCRIPTOR].decode = Decode::from_function<descriptor_codec::decode_video_stream>();
    codecs[REGISTRATION_DESCRIPTOR].decode = Decode::from_function<descriptor_codec::decode_registration>();
    codecs[CA_DESCRIPTOR].decode = Decode::from_function<descriptor_codec::decode_ca>();
    codecs[ISO_639_LANGUAGE_DESCRIPTOR].decode =
        Decode::from_function<descriptor_codec::decode_iso_639_language>();
    codecs[MAXIMUM_BITRATE_DESCRIPTOR].decode =
        Decode::from_function<descriptor_codec::decode_maximum_bitrate>();
    codecs[NETWORK_NAME_DESCRIPTOR].decode = Decode::from_function<descriptor_codec::decode_network_name>();
    codecs[SERVICE_DESCRIPTOR].decode = Decode::from_function<descriptor_codec::decode_service>();
    codecs[SERVICE_DESCRIPTOR].encode = Encode::from_function<descriptor_codec::encode_service>();
    codecs[TELETEXT_DESCRIPTOR].decode = Decode::from_function<descriptor_codec::decode_teletext>();
    codecs[SUBTITLING_DESCRIPTOR].decode = Decode::from_function<descriptor_codec::decode_subtitling>();
    codecs[AC3_DESCRIPTOR].decode = Decode::from_function<descriptor_codec::decode_ac3>();
    // Enhanced AC-3 shares the AC-3 decoder.
    codecs[ENHANCED_AC3_DESCRIPTOR].decode = Decode::from_function<descriptor_codec::decode_ac3>();
}

DvbDescriptor* DvbDescriptorFactory::decodeDescriptor(const unsigned char* data, unsigned size) const {
    // Fewer than two bytes cannot hold the tag and length bytes.
    if (size < 2) {
        if (short_lines.due()) {
            LOG(WARNING) << "descriptor length < 2";
        }
        return nullptr;
    }
    const ByteReader r(data, size, "len");
    const unsigned tag = r.u8(0);
    const unsigned length = r.u8(1);
    // The declared length plus the two header bytes must fit: with size 5 and length 4, six bytes
    // are needed, so the result is null.
    if (size < length + 2) {
        if (overrun_lines.due()) {
            LOG(WARNING) << utils::string_format("data size %zu < descriptor_size %u",
                                                 static_cast<size_t>(size), length + 2);
        }
        return nullptr;
    }
    auto it = codecs.find(static_cast<unsigned char>(tag));
    if (it == codecs.end()) {
        if (unknown_lines.due()) {
            LOG(WARNING) << utils::string_format("unknown descriptor tag 0x%02x length %u", tag, length);
        }
        return nullptr;
    }
    try {
        // The decoder gets the whole buffer, not only length + 2 bytes.
        return it->second.decode(data, size);
    } catch (const std::bad_alloc&) {
        LOG(ERROR) << "out of memory";
    } catch (const std::exception& e) {
        if (error_lines.due()) {
            LOG(ERROR) << e.what();
        }
    }
    return nullptr;
}

int DvbDescriptorFactory::decodeDescriptorLoop(const unsigned char* data, unsigned len,
                                               std::vector<DvbDescriptor*>* out) const {
    int remaining = static_cast<int>(len);
    // An empty loop returns 0 without reading.
    if (remaining <= 0) {
        return remaining;
    }
    const ByteReader loop(data, len, "len");
    unsigned offset = 0;
    for (;;) {
        // A single byte left cannot hold a length; it is reported, never read beyond.
        if (remaining < 2) {
            decodeDescriptor(loop.ptr(offset, 1), 1);
            break;
        }
        const unsigned length = loop.u8(offset + 1);
        // A zero length ends the walk, and the bytes from there on are returned as remaining.
        if (length == 0) {
            break;
        }
        // decodeDescriptor checks the length against everything left, so a descriptor that
        // overruns the loop is refused there.
        DvbDescriptor* d = decodeDescriptor(loop.ptr(offset, static_cast<unsigned>(remaining)),
                                            static_cast<unsigned>(remaining));
        if (d != nullptr) {
            out->push_back(d);
        }
        // The bytes are consumed even when decoding failed. With 10 bytes and a first length of 3,
        // remaining becomes 5 and offset 5; a next length of 4 makes it -1 and the walk stops.
        remaining -= 2 + static_cast<int>(length);
        if (remaining < 1) {
            break;
        }
        offset += 2 + length;
    }
    // 0 when the descriptors filled the loop exactly, negative when the last one claimed more
    // bytes than were left, positive after a zero length or a lone trailing byte.
    return remaining;
}
