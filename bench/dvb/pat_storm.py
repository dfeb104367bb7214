#!/usr/bin/env python3
"""Writes transport streams whose only content is a well-formed PAT (valid CRCs, on PID 0) that
asks the demultiplexer to hold a great deal: the inputs of the PAT-storm measurement.

  move     a PAT of 256 sections of 253 programs each (every program on a PMT PID of its own),
           then its next version, which moves every program onto one PMT PID
  new      a PAT of 128 sections of 1000 programs each, every program new to its section

Measure with: /usr/bin/time -v build/tsinfo -q FILE

usage: pat_storm.py move|new FILE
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


def main():
    if len(sys.argv) != 3 or sys.argv[1] not in ('move', 'new'):
        sys.exit(__doc__)
    data = move_storm() if sys.argv[1] == 'move' else new_storm()
    with open(sys.argv[2], 'wb') as f:
        f.write(data)


if __name__ == '__main__':
    main()
