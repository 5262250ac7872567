"""Writes the small JPEG files of this folder with Pillow (run from here with
a Python that has Pillow; the tests only read the files).

Each picture is a smooth 19 x 13 pattern in one of the shapes common
programs write: grey, YCbCr with 4:2:0 and 4:4:4 sampling, progressive, RGB
kept as RGB (an Adobe segment says so) and CMYK (Pillow writes it inverted,
with an Adobe segment); each with the
metadata segments cameras and ImageMagick leave (EXIF, an ICC profile, XMP,
IPTC in a Photoshop segment, a comment) or without any but JFIF/Adobe.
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
