#!/usr/bin/env python3
"""Writes the seed corpora of the fuzz targets from the ffmpeg test vectors
(tests/dvb/ffmpeg_vectors.h): packets and sections, codec inputs, descriptor loops and names;
and, made here, rule files of the address filter, received frames and stream records.

Run from anywhere: tests/fuzz/make_seeds.py
"""
import os
import re

HERE = os.path.dirname(os.path.abspath(__file__))
VECTORS = os.path.join(HERE, '..', 'dvb', 'ffmpeg_vectors.h')
CORPUS = os.path.join(HERE, 'corpus')


def arrays():
    text = open(VECTORS).read()
    for name, body in re.findall(r'inline const unsigned char (\w+)\[\] = \{(.*?)\};', text, re.S):
        yield name, bytes(int(b, 16) for b in re.findall(r'0x([0-9a-f]{2})', body))


def packetise(section, pid):
    out, at, cc = b'', 0, 0
    while at < len(section) or not out:
        head = bytes([0x47, (0x40 if at == 0 else 0) | pid >> 8, pid & 0xFF, 0x10 | cc])
        room = 183 if at == 0 else 184
        chunk = section[at:at + room]
        p = head + (b'\x00' if at == 0 else b'') + chunk
        out += p + b'\xff' * (188 - len(p))
        at += room
        cc = (cc + 1) & 0x0F
    return out


def descriptor_loops(section):
    """The descriptor loops of a PMT or SDT section."""
    loops = []
    if section[0] == 0x02:
        pil = (section[10] & 0x0F) << 8 | section[11]
        loops.append(section[12:12 + pil])
        at = 12 + pil
        while at + 5 <= len(section) - 4:
            eil = (section[at + 3] & 0x0F) << 8 | section[at + 4]
            loops.append(section[at + 5:at + 5 + eil])
            at += 5 + eil
    elif section[0] == 0x42:
        at = 11
        while at + 5 <= len(section) - 4:
            dll = (section[at + 3] & 0x0F) << 8 | section[at + 4]
            loops.append(section[at + 5:at + 5 + dll])
            at += 5 + dll
    return [l for l in loops if l]


def names(loop):
    at = 0
    while at + 2 <= len(loop):
        tag, length = loop[at], loop[at + 1]
        body = loop[at + 2:at + 2 + length]
        if tag == 0x48 and len(body) >= 2:
            p = body[1]
            yield body[2:2 + p]
            yield body[3 + p:3 + p + body[2 + p]]
        at += 2 + length


def pat_programs(pat):
    """program_number -> PMT PID of a PAT section (program 0: the network PID)."""
    out = {}
    for at in range(8, len(pat) - 4 - 3, 4):
        out[pat[at] << 8 | pat[at + 1]] = (pat[at + 2] & 0x1F) << 8 | pat[at + 3]
    return out


def streams():
    """Per ffmpeg stream: its sections with the PID each travels on."""
    groups = {}
    for name, data in arrays():
        if not name.endswith('_packets'):
            groups.setdefault(re.match(r'(.*?)_(pat|sdt|pmt)', name).group(1), []).append(data)
    for stream, sections in groups.items():
        pat = next(s for s in sections if s[0] == 0x00)
        programs = pat_programs(pat)
        on = []
        for s in sections:
            if s[0] == 0x00:
                on.append((s, 0x0000))
            elif s[0] == 0x42:
                on.append((s, 0x0011))
            elif s[0] == 0x02:
                on.append((s, programs.get(s[3] << 8 | s[4], 0x0100)))
        on.sort(key=lambda e: e[1])  # the PAT first
        yield stream, on


def inputmux_section(section, pid, control=0x01):
    """A section record of fuzz_inputmux, sent on a PID given in full."""
    return bytes([control, len(section) >> 8, len(section) & 0xFF]) + section + bytes([0xF0, pid >> 8, pid & 0xFF])


def write(target, name, data):
    d = os.path.join(CORPUS, target)
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, name), 'wb') as f:
        f.write(data)


def rule_file_seeds():
    # "udp" for Ethernet as tcpdump -dd writes it, with a comment line the reader skips.
    udp = ("# udp\n{ 0x28, 0, 0, 0x0000000c },\n{ 0x15, 0, 5, 0x000086dd },\n{ 0x30, 0, 0, 0x00000014 },\n"
           "{ 0x15, 6, 0, 0x00000011 },\n{ 0x15, 0, 6, 0x0000002c },\n{ 0x30, 0, 0, 0x00000036 },\n"
           "{ 0x15, 3, 4, 0x00000011 },\n{ 0x15, 0, 3, 0x00000800 },\n{ 0x30, 0, 0, 0x00000017 },\n"
           "{ 0x15, 0, 1, 0x00000011 },\n{ 0x6, 0, 0, 0x00040000 },\n{ 0x6, 0, 0, 0x00000000 },\n")
    write('bpf_rules', 'udp', udp.encode())
    write('bpf_rules', 'no_return', b'{ 0x28, 0, 0, 0x0000000c },\n')
    write('bpf_rules', 'syntax', b'{ 0x6, 0 },\n')
    # Scratch memory, division by X, ja and every return kind.
    write('bpf_rules', 'alu', b'{ 0x80, 0, 0, 0x00000000 },\n{ 0x2, 0, 0, 0x00000003 },\n{ 0x61, 0, 0, 0x00000003 },\n'
          b'{ 0x3c, 0, 0, 0x00000000 },\n{ 0x5, 0, 0, 0x00000000 },\n{ 0x16, 0, 0, 0x00000000 },\n')


def ts_packet(pid, cc, pcr=None):
    if pcr is None:
        p = bytes([0x47, pid >> 8, pid & 0xFF, 0x10 | cc])
    else:
        base = pcr // 300
        field = bytes([base >> 25 & 0xFF, base >> 17 & 0xFF, base >> 9 & 0xFF, base >> 1 & 0xFF,
                       (base & 1) << 7 | 0x7E | (pcr % 300) >> 8, pcr % 300 & 0xFF])
        p = bytes([0x47, pid >> 8, pid & 0xFF, 0x30 | cc, 7, 0x10]) + field
    return p + b'\xff' * (188 - len(p))


def frame_record(control, body):
    return bytes([control, len(body) >> 8, len(body) & 0xFF]) + body


def frame_seeds():
    # Seven packets a datagram to each stream: video with PCRs, audio, tables, a PID nobody wants.
    pids = [0x100, 0x101, 0x20, 0x100, 0x101, 0x1FFF, 0x100]
    records = b''
    for f in range(6):
        body = b''.join(ts_packet(pid, f & 0xF, 27000000 + f * 270000 if k == 0 else None)
                        for k, pid in enumerate(pids))
        records += frame_record(0x80 | (f % 3), body)
    write('frame_dissect', 'seven_per_datagram', records)
    # One and three packets a datagram, IP options, a frame cut short and a tagged one.
    one = ts_packet(0x100, 0, 27000000)
    write('frame_dissect', 'varied', frame_record(0x00, one) + frame_record(0x00, one * 3) +
          frame_record(0x04, one * 7) + frame_record(0x10, one * 7) + frame_record(0x22, one * 2))
    # A whole frame made by the data: Ethernet, IPv4, UDP to 239.1.1.2:5002.
    eth = bytes.fromhex('01005e010102 020000000001 0800')
    ip = bytes.fromhex('45000b9a00004000401100 00c6120001ef010102')
    udp = bytes.fromhex('138a138a0b860000')
    write('frame_dissect', 'raw', frame_record(0x03, eth + ip + udp + one * 7))


def rtp_header(seq, csrcs=0, ext_words=None, padding=False, version=2, payload_type=33):
    head = bytes([version << 6 | (0x20 if padding else 0) | (0x10 if ext_words is not None else 0) | csrcs,
                  payload_type, seq >> 8 & 0xFF, seq & 0xFF, 0, 0, 0x0B, 0xB8, 0x12, 0x34, 0x56, 0x78])
    head += b'\xc5' * 4 * csrcs
    if ext_words is not None:
        head += bytes([0xBE, 0xDE, ext_words >> 8, ext_words & 0xFF]) + b'\xe7' * 4 * ext_words
    return head


def rtp_seeds():
    # RTP, seven packets a datagram: numbers that run on, skip, come late, repeat and wrap.
    pids = [0x100, 0x101, 0x20, 0x100, 0x101, 0x1FFF, 0x100]
    records = b''
    for f, seq in enumerate([65532, 65533, 65535, 65534, 65534, 0, 1, 3, 2]):
        body = b''.join(ts_packet(pid, f & 0xF, 27000000 + f * 270000 if k == 0 else None)
                        for k, pid in enumerate(pids))
        records += frame_record(0x80 if f % 3 == 2 else 0x00, rtp_header(seq) + body)
    write('frame_dissect', 'rtp_sequence', records)
    # A sender that restarts (a jump, then its next datagram), and a stray far datagram.
    one = ts_packet(0x100, 0, 27000000)
    write('frame_dissect', 'rtp_jump', b''.join(frame_record(0x01, rtp_header(seq) + one * 7)
                                                for seq in [100, 101, 40000, 40001, 40002, 20000, 40003]))
    # Header forms: CSRCs, an extension, both, padding, version 1, a short extension, 8 packets.
    write('frame_dissect', 'rtp_headers',
          frame_record(0x00, rtp_header(1, csrcs=2) + one * 7) +
          frame_record(0x00, rtp_header(2, ext_words=3) + one * 4) +
          frame_record(0x01, rtp_header(3, csrcs=1, ext_words=0, payload_type=96) + one) +
          frame_record(0x01, rtp_header(4, padding=True) + one * 7) +
          frame_record(0x02, rtp_header(5, version=1) + one * 7) +
          frame_record(0x02, rtp_header(6, ext_words=2)[:14]) +
          frame_record(0x02, rtp_header(7) + one * 8))
    # One stream changing between bare TS and RTP and back.
    write('frame_dissect', 'packaging_change',
          frame_record(0x00, one * 7) + frame_record(0x00, one * 7) + frame_record(0x00, rtp_header(9) + one * 7) +
          frame_record(0x00, rtp_header(10) + one * 7) + frame_record(0x00, one * 7) +
          frame_record(0x00, rtp_header(11, csrcs=3) + one * 7) + frame_record(0x80, one * 3))


def stream_record(db_id, attributes):
    out = bytes([db_id - 1])
    for index, value in attributes:
        if isinstance(value, int):
            out += bytes([index]) + (value & 0xFFFFFFFF).to_bytes(4, 'big')
        elif value is None:
            out += bytes([0x80 | index])
        else:
            out += bytes([0x40 | index, len(value)]) + value
    return out + b'\xc0'


def stream_config_seeds():
    output = [(0, 0), (1, 1), (2, b'239.2.2.2'), (3, 6000), (4, b'lo')]
    write('stream_config', 'output', stream_record(1, output))
    write('stream_config', 'input', stream_record(2, [(0, 0), (1, 0), (2, b'239.1.1.1'), (3, 5000), (4, b'eth0'),
                                                      (5, 1), (6, b'198.18.0.1,198.18.0.2'), (7, 100)]))
    write('stream_config', 'outputs_and_bad', stream_record(1, output) + stream_record(2, output[:3] + [(3, 70000)]) +
          stream_record(3, output[:4] + [(4, 7)]) + stream_record(4, output[:2] + [(2, b'239.1.1')] + output[3:]))


def main():
    pids = {0x00: 0x0000, 0x02: 0x0100, 0x42: 0x0011}
    selector = {0x00: 0, 0x02: 1, 0x42: 2}
    for name, data in arrays():
        if name.endswith('_packets'):
            write('psisiparser', name, b'\x00' + data)
            continue
        tid = data[0]
        write('psisiparser', name + '_packets', b'\x00' + packetise(data, pids[tid]))
        which = {0x0000: 0, 0x0011: 2, 0x0100: 3}[pids[tid]]
        write('psisiparser', name + '_section', b'\x01' + bytes([which, len(data) >> 8, len(data) & 0xFF]) + data)
        write('section_codecs', name, bytes([selector[tid]]) + data)
        for i, loop in enumerate(descriptor_loops(data)):
            write('descriptor_loop', '%s_%d' % (name, i), loop)
            for k, text in enumerate(names(loop)):
                if text:
                    write('toutf8', '%s_%d_%d' % (name, i, k), text)
    for stream, on in streams():
        # The whole stream through the demultiplexer, a heartbeat, an output carrying program 1.
        records = b''.join(inputmux_section(section, pid) for section, pid in on)
        write('inputmux', stream, records + bytes([0x02, 0x05, 0x03, 0x00, 0x01]))
        # Its PAT once more on a PMT PID: the shape of the streams that freed a parser in use.
        pat, pmt_pid = on[0][0], next((pid for _, pid in on if pid not in (0x00, 0x11)), 0x100)
        write('inputmux', stream + '_pat_on_pmt_pid', records + inputmux_section(pat, pmt_pid))
        write('tsinfo', stream, b'\x00' + b''.join(packetise(section, pid) for section, pid in on))
    # A NIT and a TDT for the codecs that ffmpeg does not write.
    write('section_codecs', 'nit', bytes([3]) + bytes.fromhex('40f01830 01c10000f005400349 7473f00600010002f000') + b'\0' * 4)
    write('section_codecs', 'tdt', bytes([4]) + bytes.fromhex('707005c079124500'))
    # Character tables, and a five-byte sequence that iconv once let through as UTF-8.
    for i, text in enumerate([b'\x05\xdd\xfe', b'\x10\x00\x02\xa3o', b'\x11\x04\x1f\x00x', b'Caf\xc2e', b'\x13\xd6\xd0',
                              b'\x15K\x02an\xfb\xba\xba\xba\xb0\xf4\xba\xba\xba']):
        write('toutf8', 'charset_%d' % i, text)
    rule_file_seeds()
    frame_seeds()
    rtp_seeds()
    stream_config_seeds()


if __name__ == '__main__':
    main()
