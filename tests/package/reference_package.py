#!/usr/bin/env python3
"""An independent, deliberately plain implementation of the package format, used to check that the
tool's unpacker reads packages made elsewhere and that its packer writes packages others can read."""
import json
import os
import stat

# (row step, column step) per phase.
STEPS = [(1, 0), (0, 1), (-1, 0), (0, -1), (1, 1), (-1, -1), (1, -1), (-1, 1)]


def scramble(key, data, packing):
    phase = key & 7
    mask = 1
    out = bytearray()
    sign = 1 if packing else -1
    for byte in data:
        row_step, column_step = STEPS[phase]
        row = ((byte >> 4) + sign * row_step) % 16
        column = ((byte & 15) + sign * column_step) % 16
        out.append(row * 16 + column)
        if key & mask:
            phase = (phase + 1) % 8
        mask = (mask << 1) & 0xFFFF
        if mask == 0:
            mask = 1
    return bytes(out)


def pack_tree(root, paths, stamp=1765766400, directory="wvorn64", marker="X25519"):
    """paths: relative paths in creation order, directories ending in '/'."""
    key = stamp
    entries = []
    for path in paths:
        full = os.path.join(root, path)
        status = os.lstat(full)
        size = status.st_size
        entry_time = stamp + 7
        key = (key + entry_time + size) & 0xFFFFFFFF
        chunks = []
        if stat.S_ISREG(status.st_mode):
            with open(full, "rb") as source:
                data = source.read()
            for at in range(0, len(data), 2048):
                chunks.append(scramble(key & 0xFFFF, data[at:at + 2048], True).hex().upper())
        entries.append({"n": path, "o": status.st_mode, "t": entry_time, "s": size, "d": chunks})
    document = {"n": directory, "i": len(entries), "t": stamp, "e": marker, "d": entries}
    return json.dumps(document, separators=(",", ":"))


def unpack_document(text, target):
    """Unpacks a package text below target; returns the list of entry paths."""
    document = json.loads(text)
    assert document["e"] == "X25519"
    base = os.path.join(target, document["n"])
    os.makedirs(base, exist_ok=True)
    key = document["t"]
    paths = []
    for entry in document["d"]:
        key = (key + entry["t"] + entry["s"]) & 0xFFFFFFFF
        full = os.path.join(base, entry["n"])
        paths.append(entry["n"])
        if entry["o"] & 0x4000:
            os.makedirs(full, exist_ok=True)
            continue
        with open(full, "wb") as out:
            for chunk in entry["d"]:
                out.write(scramble(key & 0xFFFF, bytes.fromhex(chunk), False))
    return paths
