#!/usr/bin/env python3
"""Finds the objects of a library whose code may hold a fused multiply-add.

  fma_candidates.py DIRECTORY LIBRARY...

Reads each LIBRARY (a static archive or one ELF object), looks at the bytes
of every executable section of every object and writes each object whose
code holds the start of a fused multiply-add encoding into DIRECTORY; prints
"LIBRARY<tab>PATH<tab>SECTION..." for each object written, with the names of
its sections that hold a match. A LIBRARY it cannot read as an archive of
ELF objects is printed as "LIBRARY<tab>LIBRARY", to be disassembled whole.

The byte test is a superset of the instructions: every VEX (C4) form of
opcode map 0F38 with the fused opcodes 96-9F, A6-AF, B6-BF (three-operand
forms), of map 0F3A with 5C-5F, 68-6F, 78-7F (four-operand forms), and every
EVEX (62) form of maps 0F38 and 6 with the fused opcodes, whatever the other
prefix bits say. A match may be a false one (the bytes lie across other
instructions); the disassembler decides. An object without a match cannot
hold one of these instructions, so the disassembler need not read it: that
skips nearly all of the libraries' code.
"""
import os
import re
import struct
import sys

FUSED_0F38 = bytes(list(range(0x96, 0xA0)) + list(range(0xA6, 0xB0)) +
                   list(range(0xB6, 0xC0)))
FUSED_0F3A = bytes(list(range(0x5C, 0x60)) + list(range(0x68, 0x70)) +
                   list(range(0x78, 0x80)))


def byte_class(values):
    return b'[' + b''.join(re.escape(bytes([v])) for v in values) + b']'


ANY = b'.'
PATTERN = re.compile(
    b'\xc4' + byte_class(b for b in range(256) if b & 0x1F == 0x02) + ANY +
    byte_class(FUSED_0F38) + b'|' +
    b'\xc4' + byte_class(b for b in range(256) if b & 0x1F == 0x03) + ANY +
    byte_class(FUSED_0F3A) + b'|' +
    b'\x62' + byte_class(b for b in range(256) if b & 0x07 in (0x02, 0x06)) +
    ANY + ANY + byte_class(FUSED_0F38), re.DOTALL)

SHF_EXECINSTR = 0x4
SHT_NOBITS = 8


def executable_sections(obj):
    """(name, bytes) of each executable section of an ELF64 little-endian
    object; None when obj is not one."""
    if len(obj) < 64 or obj[:4] != b'\x7fELF' or obj[4] != 2 or obj[5] != 1:
        return None
    shoff, = struct.unpack_from('<Q', obj, 0x28)
    shentsize, shnum, shstrndx = struct.unpack_from('<HHH', obj, 0x3A)
    if shoff == 0:
        return []
    if shnum == 0:  # more sections than the header field holds
        shnum, = struct.unpack_from('<Q', obj, shoff + 0x20)
    if shstrndx == 0xFFFF:  # the index is in the first section's link
        shstrndx, = struct.unpack_from('<I', obj, shoff + 0x28)
    names_at, = struct.unpack_from('<Q', obj, shoff + shstrndx * shentsize + 0x18)
    sections = []
    for i in range(shnum):
        at = shoff + i * shentsize
        if at + 0x28 > len(obj):
            return None
        sh_name, sh_type, sh_flags, _, offset, size = struct.unpack_from(
            '<IIQQQQ', obj, at)
        if sh_flags & SHF_EXECINSTR and sh_type != SHT_NOBITS:
            if offset + size > len(obj):
                return None
            start = names_at + sh_name
            name = obj[start:obj.index(b'\0', start)].decode(errors='replace')
            sections.append((name, obj[offset:offset + size]))
    return sections


def archive_members(data):
    """(name, bytes) of each member of a static archive; None when data is
    not one."""
    if data[:8] != b'!<arch>\n':
        return None
    members, long_names, at = [], b'', 8
    while at + 60 <= len(data):
        header = data[at:at + 60]
        if header[58:60] != b'`\n':
            return None
        name = header[:16].rstrip()
        size = int(header[48:58])
        body = data[at + 60:at + 60 + size]
        at += 60 + size + (size & 1)
        if name == b'//':
            long_names = body
        elif name in (b'/', b'/SYM64/'):
            continue
        else:
            if name.startswith(b'/') and name[1:].isdigit():
                start = int(name[1:])
                name = long_names[start:long_names.index(b'/\n', start)]
            members.append((name.rstrip(b'/').decode(errors='replace'), body))
    return members


def candidates(library, directory, number):
    """[path, section names...] of each object of library to disassemble,
    written under directory with names that begin with number."""
    with open(library, 'rb') as f:
        data = f.read()
    members = archive_members(data)
    if members is None:
        members = [(os.path.basename(library), data)]
    written = []
    for index, (name, obj) in enumerate(members):
        sections = executable_sections(obj)
        if sections is None:
            return [[library]]  # not an object this script reads: all of it
        hits = sorted(set(section for section, code in sections
                          if PATTERN.search(code)))
        if hits:
            path = os.path.join(directory, '%d_%d_%s' % (number, index, name))
            with open(path, 'wb') as f:
                f.write(obj)
            written.append([path] + hits)
    return written


def main():
    directory = sys.argv[1]
    for number, library in enumerate(sys.argv[2:]):
        for found in candidates(library, directory, number):
            print('\t'.join([library] + found))


if __name__ == '__main__':
    main()
