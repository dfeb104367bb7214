#!/usr/bin/env python3
"""Writes transport streams whose only content is a well-formed PAT (valid CRCs, on PID 0) that
asks the demultiplexer to hold a great deal: the inputs of the PAT-storm measurement.

  move     a PAT of 256 sections of 253 programs each (every program on a PMT PID of its own),
           then its next version, which moves every program onto one PMT PID
  new      a PAT of 128 sections of 1000 programs each, every program new to its section
  full     a PAT of 5 sections of 253 programs on PMT PIDs of their own, and for each program a
           PMT of 4096 bytes listing 815 streams: what the largest input we hold costs

Measure with: /usr/bin/time -v build/tsinfo -q FILE

usage: pat_storm.py move|new|full FILE
"""
import sys


def crc_table():
    table = []
    for i in range(256):
        c = i << 24
        for _ in range(8):
            c = ((c << 1) ^ 0x04C11DB7) if c & 0x80000000 else (c << 1)
        table.append(c & 0xFFFFFFFF)
    return table


CRC = crc_table()


def crc32(data):
    c = 0xFFFFFFFF
    for b in data:
        c = ((c << 8) & 0xFFFFFFFF) ^ CRC[((c >> 24) ^ b) & 0xFF]
    return c


def pat_section(version, number, last, programs, tsid=1):
    body = b''.join(bytes([p >> 8, p & 0xFF, 0xE0 | (pid >> 8), pid & 0xFF]) for p, pid in programs)
    length = 5 + len(body) + 4
    head = bytes([0x00, 0xB0 | (length >> 8), length & 0xFF, tsid >> 8, tsid & 0xFF,
                  0xC1 | (version << 1), number, last])
    s = head + body
    return s + crc32(s).to_bytes(4, 'big')


class Packetiser:
    def __init__(self, pid):
        self.pid = pid
        self.cc = 0

    def packets(self, section):
        out, at = bytearray(), 0
        while at < len(section) or at == 0:
            start = at == 0
            head = bytes([0x47, (0x40 if start else 0) | (self.pid >> 8), self.pid & 0xFF, 0x10 | self.cc])
            room = 183 if start else 184
            chunk = section[at:at + room]
            p = head + (b'\x00' if start else b'') + chunk
            out += p + b'\xff' * (188 - len(p))
            at += room
            self.cc = (self.cc + 1) & 0x0F
            if not chunk:
                break
        return bytes(out)


def move_storm():
    sections, per = 256, 253
    pat = Packetiser(0)
    out = bytearray()
    for version in (0, 1):
        for s in range(sections):
            programs = []
            for i in range(per):
                k = s * per + i
                pid = 0x20 + k % 0x1F00 if version == 0 else 0x1000
                programs.append((k + 1, pid))
            out += pat.packets(pat_section(version, s, sections - 1, programs))
    return out


def new_storm():
    sections, per = 128, 1000
    pat = Packetiser(0)
    out = bytearray()
    for s in range(sections):
        programs = []
        for i in range(per):
            k = s * per + i
            programs.append((k % 65535 + 1, 0x20 + k % 0x1F00))
        out += pat.packets(pat_section(0, s, sections - 1, programs))
    return out


def pmt_section(program, pcr_pid, streams):
    body = bytes([0xE0 | (pcr_pid >> 8), pcr_pid & 0xFF, 0xF0, 0x00])
    body += b''.join(bytes([0x04, 0xE0 | (pid >> 8), pid & 0xFF, 0xF0, 0x00]) for pid in streams)
    length = 5 + len(body) + 4
    head = bytes([0x02, 0xB0 | (length >> 8), length & 0xFF, program >> 8, program & 0xFF, 0xC1, 0, 0])
    s = head + body
    return s + crc32(s).to_bytes(4, 'big')


def full_storm():
    sections, per = 5, 253
    pat = Packetiser(0)
    out = bytearray()
    programs = [(k + 1, 0x20 + k) for k in range(sections * per)]
    for s in range(sections):
        out += pat.packets(pat_section(0, s, sections - 1, programs[s * per:(s + 1) * per]))
    streams = list(range(0x1000, 0x1000 + 815))
    for program, pid in programs:
        out += Packetiser(pid).packets(pmt_section(program, 0x1000, streams))
    return out


def main():
    storms = {'move': move_storm, 'new': new_storm, 'full': full_storm}
    if len(sys.argv) != 3 or sys.argv[1] not in storms:
        sys.exit(__doc__)
    data = storms[sys.argv[1]]()
    with open(sys.argv[2], 'wb') as f:
        f.write(data)


if __name__ == '__main__':
    main()
