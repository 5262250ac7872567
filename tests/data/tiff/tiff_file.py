"""The little-endian TIFF writer of the fixture scripts (make_fixtures.py
here, ../tiff-fax/make_fax_fixtures.py): a page of the given strips or
tiles, their bytes as they are, for layouts the writers of the oracle
tools do not make."""
import struct


def tiff(w, h, blocks, bps=8, compression=8, tile=None, rps=None, extra=()):
    """A little-endian TIFF of one grey page holding the given strips or
    tiles, laid out after the header."""
    data, offsets = b"", []
    for b in blocks:
        offsets.append(8 + len(data))
        data += b
    if len(data) % 2:
        data += b"\0"
    tags = [(256, 4, [w]), (257, 4, [h]), (258, 3, [bps]), (259, 3, [compression]),
            (262, 3, [1]), (277, 3, [1])]
    if tile:
        tags += [(322, 4, [tile[0]]), (323, 4, [tile[1]]), (324, 4, offsets),
                 (325, 4, [len(b) for b in blocks])]
    else:
        tags += [(273, 4, offsets), (278, 4, [rps or h]), (279, 4, [len(b) for b in blocks])]
    tags = sorted(tags + list(extra))
    ifd = 8 + len(data)
    outside = ifd + 2 + 12 * len(tags) + 4
    entries, values = b"", b""
    for tag, typ, vals in tags:
        raw = b"".join(struct.pack("<H" if typ == 3 else "<I", v) for v in vals)
        if len(raw) <= 4:
            entries += struct.pack("<HHI", tag, typ, len(vals)) + raw.ljust(4, b"\0")
        else:
            entries += struct.pack("<HHII", tag, typ, len(vals), outside + len(values))
            values += raw
    return (b"II*\0" + struct.pack("<I", ifd) + data + struct.pack("<H", len(tags)) +
            entries + b"\0\0\0\0" + values)
