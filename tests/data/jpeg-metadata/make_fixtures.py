"""Writes the small JPEG files of this folder with Pillow (run from here with
a Python that has Pillow; the tests only read the files).

Each picture is a smooth 19 x 13 pattern in one of the shapes common
programs write: grey, YCbCr with 4:2:0 and 4:4:4 sampling, progressive, RGB
kept as RGB (an Adobe segment says so) and CMYK (Pillow writes it inverted,
with an Adobe segment); each with the
metadata segments cameras and ImageMagick leave (EXIF, an ICC profile, XMP,
IPTC in a Photoshop segment, a comment) or without any but JFIF/Adobe.
Then segments put into the entropy-coded data of a scan or between two
scans, and a file with restart markers: libjpeg's warnings for each, as
ImageMagick prints them, are printed and checked. Last, a file with a
marker libjpeg does not know, as it was found.

The metadata segments differ from one run to the next (the ICC profile's
date): the tests compare each file with its twin without them, so the
committed ones need not be written again.
"""
import io
import struct

from PIL import Image, ImageCms

W, H = 19, 13


def picture(mode):
    im = Image.new("RGB", (W, H))
    im.putdata([(40 + 9 * x, 30 + 11 * y, 200 - 5 * x - 4 * y) for y in range(H) for x in range(W)])
    return im.convert(mode)


def segment(marker, body):
    return bytes([0xFF, marker]) + struct.pack(">H", len(body) + 2) + body


def with_segments(jpeg, segments):
    """Inserts segments after SOI and the JFIF or Adobe segment that follows it."""
    at = 2
    if jpeg[2:4] in (b"\xff\xe0", b"\xff\xee"):
        at = 4 + struct.unpack(">H", jpeg[4:6])[0]
    return jpeg[:at] + b"".join(segments) + jpeg[at:]


def exif():
    e = Image.Exif()
    e[0x010F] = "Maker"
    e[0x0110] = "Model"
    e[0x0112] = 1
    return b"Exif\0\0" + e.tobytes()


def metadata():
    icc = ImageCms.ImageCmsProfile(ImageCms.createProfile("sRGB")).tobytes()
    xmp = (b"http://ns.adobe.com/xap/1.0/\0"
           b"<x:xmpmeta xmlns:x='adobe:ns:meta/'><rdf:RDF/></x:xmpmeta>")
    iptc_record = b"\x1c\x02\x78" + struct.pack(">H", 7) + b"caption"
    iptc = (b"Photoshop 3.0\0" + b"8BIM" + struct.pack(">H", 0x0404) + b"\0\0"
            + struct.pack(">I", len(iptc_record)) + iptc_record + b"\0")
    return [segment(0xE1, exif()), segment(0xE1, xmp),
            segment(0xE2, b"ICC_PROFILE\0\x01\x01" + icc),
            segment(0xED, iptc), segment(0xFE, b"written by make_fixtures.py")]


def numbered_components(jpeg):
    """Component IDs 1, 2, 3 in the frame and scan headers instead of Pillow's
    'R', 'G', 'B', as Adobe's programs write RGB: then only the Adobe segment
    tells libjpeg that the samples are RGB and not YCbCr."""
    out = bytearray(jpeg)
    at = 2
    while True:
        marker = out[at + 1]
        length = struct.unpack(">H", out[at + 2:at + 4])[0]
        if marker in (0xC0, 0xC2):
            for i in range(out[at + 9]):
                out[at + 10 + 3 * i] = i + 1
        if marker == 0xDA:
            for i in range(out[at + 4]):
                out[at + 5 + 2 * i] = i + 1
            return bytes(out)
        at += 2 + length


def save(name, im, numbered=False, **kw):
    buf = io.BytesIO()
    im.save(buf, "JPEG", quality=90, **kw)
    plain = buf.getvalue()
    if numbered:
        plain = numbered_components(plain)
    open(name + ".jpg", "wb").write(plain)
    open(name + "-metadata.jpg", "wb").write(with_segments(plain, metadata()))


save("grey", picture("L"))
save("ycc-420", picture("RGB"), subsampling=2)
save("ycc-444", picture("RGB"), subsampling=0)
save("progressive", picture("RGB"), subsampling=2, progressive=True)
save("rgb-adobe", picture("RGB"), numbered=True, keep_rgb=True)
save("cmyk-adobe", picture("CMYK"))


# Segments where libjpeg meets them inside or between scans. libjpeg stops a
# scan at any marker but a restart marker: a segment put into the
# entropy-coded data cuts the scan there, and libjpeg warns (ImageMagick
# prints its warnings, checked below); one put between two scans is read as
# in a header.
def first_scan(jpeg):
    """Where the first scan's entropy-coded data starts and ends (the end
    being the first marker other than a restart marker after it)."""
    sos = jpeg.index(b"\xff\xda")
    start = sos + 2 + struct.unpack(">H", jpeg[sos + 2:sos + 4])[0]
    at = start
    while not (jpeg[at] == 0xFF and jpeg[at + 1] != 0 and not 0xD0 <= jpeg[at + 1] <= 0xD7):
        at += 1
    return start, at


def middle_of_scan(jpeg):
    start, end = first_scan(jpeg)
    at = (start + end) // 2
    while jpeg[at - 1] == 0xFF or jpeg[at] == 0xFF:
        at += 1
    return at


def put(jpeg, at, piece):
    return jpeg[:at] + piece + jpeg[at:]


def exif_0xffff_entries():
    return b"Exif\0\0II*\0" + struct.pack("<IH", 8, 0xFFFF) + bytes(12)


buf = io.BytesIO()
picture("L").save(buf, "JPEG", quality=90, restart_marker_blocks=1)
restart = buf.getvalue()
open("grey-restart.jpg", "wb").write(restart)
grey = open("grey.jpg", "rb").read()
progressive = open("progressive.jpg", "rb").read()
ycc = open("ycc-420.jpg", "rb").read()
comment = b"\xff\xfe\x00\x04AB"
inside = {
    "grey-comment-in-scan.jpg": put(grey, middle_of_scan(grey), comment),
    "progressive-comment-in-scan.jpg": put(progressive, middle_of_scan(progressive), comment),
    "ycc-420-exif-in-scan.jpg": put(ycc, middle_of_scan(ycc), segment(0xE1, exif())),
    "progressive-exif-0xffff-entries-in-scan.jpg":
        put(progressive, middle_of_scan(progressive), segment(0xE1, exif_0xffff_entries())),
    "grey-restart-comment-before-restart-marker.jpg":
        put(restart, restart.index(b"\xff\xd1"), comment),
}
between = {
    "progressive-comment-between-scans.jpg": put(progressive, first_scan(progressive)[1], comment),
}
for name, data in list(inside.items()) + list(between.items()):
    open(name, "wb").write(data)

# A marker libjpeg does not know (reserved, 0xFF2C) right after the frame
# header, its declared length holding an EXIF segment: the library lets
# libjpeg read on right after the marker's code, so libjpeg finds the EXIF
# segment inside and the library's parser was handed it and crashed. Kept
# byte for byte as it was found (135 bytes).
open("reserved-marker-hides-exif.jpg", "wb").write(bytes.fromhex(
    "ffd8ffc0000b08000d00130101110008ff2c0010ffe1002045786966000049492a00000000"
    "00000000000000f01d2f1c2feeff014d00ffdb0043000008010100f02f1c2fff010100f01c"
    "2feeffda0008010100f02f1c2fff2fff0100f01d2f1c2feeffda0008010100f02f1c2feeff"
    "da0008010100f01d2f1c2feeffda0008010100f02f1c2fff"))

# libjpeg's warnings for each, as ImageMagick prints them: the first is the
# answer the readers give.
import subprocess
for name in list(inside) + list(between) + ["grey-restart.jpg"]:
    warned = subprocess.run(["convert", name, "pgm:-"], capture_output=True).stderr.decode()
    lines = [l.split(" `")[0] for l in warned.splitlines()]
    print(name + ":", lines[0] if lines else "no warning")
    assert bool(lines) == (name in inside), name
