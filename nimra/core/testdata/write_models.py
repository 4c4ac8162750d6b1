#!/usr/bin/env python3
"""Writes small engine model files for the graph tests, with the standard
library only and independently of the engine's own writers.

usage: write_models.py OUT_DIR VERSION COMMIT
"""
import os
import struct
import sys

MAGIC = 0xDEADBEAF


def i32(v):
    return struct.pack('<i', v)


def u32(v):
    return struct.pack('<I', v)


def u64(v):
    return struct.pack('<Q', v)


def string(s):
    data = s.encode()
    return u64(len(data)) + data


def common(op, name, inputs):
    return i32(op) + string(name) + u64(len(inputs)) + b''.join(
        string(i) for i in inputs)


def model(version, commit, records, magic=MAGIC):
    return (string(version) + string(commit) + i32(len(records)) +
            b''.join(records) + u32(magic))


def placeholder(name, dtype, dims):
    return common(22, name, []) + i32(dtype) + u64(len(dims)) + b''.join(
        i32(d) for d in dims)


def output(name, x):
    return common(21, name, [x])


def const(name, dtype, dims, data, scales=(), indices=()):
    return (common(5, name, []) + i32(dtype) + u64(len(dims)) +
            b''.join(i32(d) for d in dims) + u64(len(data)) + data +
            u64(len(scales)) + b''.join(struct.pack('<f', s) for s in scales) +
            u64(len(indices)) + b''.join(i32(i) for i in indices))


def legacy_const(name, dtype, dims, data, scales=()):
    return (common(5, name, []) + i32(dtype) + u64(len(dims)) +
            b''.join(i32(d) for d in dims) + u64(len(data)) + data +
            u64(len(scales)) + b''.join(struct.pack('<f', s) for s in scales))


def main():
    out_dir, version, commit = sys.argv[1:4]
    floats = struct.pack('<2f', 1.5, -2.0)
    current = [
        placeholder('in', 1, [1, 80]),
        output('out', 'in:0'),
        const('w', 1, [2], floats),
        output('w_out', 'w:0'),
    ]
    files = {
        'empty.nimra': model(version, commit, []),
        'current.nimra': model(version, commit, current),
        'no_magic.nimra': model(version, commit, current)[:-4],
        'bad_magic.nimra': model(version, commit, current, magic=0xDEADBEEF),
        'later_input.nimra': model(version, commit, [
            output('out', 'later'),
            placeholder('later', 1, [4]),
        ]),
        # The older numbering: 29 stays, 30 means 31; constants carry the
        # legacy record.
        'legacy.nimra': model('0.1.3', commit, [
            legacy_const('c', 1, [2], floats),
            common(29, 'soft', ['c']),
            common(30, 'seq', ['soft:0']),
        ]),
    }
    for name, data in files.items():
        with open(os.path.join(out_dir, name), 'wb') as f:
            f.write(data)


if __name__ == '__main__':
    main()
