// What the image readers give for a file, and netpbm's decodings that the
// readers of the simple formats are checked against.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// One reader's answer for one file: its code, the size and the pixels (row
// 0 at the top; 8-bit levels for code 1, 16-bit for 2), or the reason it
// left for ImgRefusalDetail ("" when none).
struct ReaderAnswer {
  int rc = 0;
  long w = 0, h = 0;
  std::vector<int> px;
  std::string why;
  int at(long r, long c) const { return px[static_cast<size_t>(r * w + c)]; }
};

// The signature of QVReadFreeImg and of the library's reference reader
// QVReadFreeImgLibrary.
using ImageReader = int (*)(const char *, long *, long *, unsigned char ***, uint16_t ***);

// Reads path with reader and releases what it made.
ReaderAnswer ReadImageWith(ImageReader reader, const std::string &path);

// Reads path with reader while each allocation of our TGA and PCX decoders
// fails in turn (ImgFailAllocAfter_ForTest), the first, the second, ...:
// each such read must give -1 (out of memory) and leave no reason, and the
// read that no longer reaches the failing allocation must give whole's
// code and pixels. Reports every difference as a test failure; returns how
// many allocations were failed (no more than 20 are tried).
int ExpectEachFailedAllocationIsOutOfMemory(ImageReader reader, const std::string &path,
                                            const ReaderAnswer &whole);

// netpbm's binary PPM (P6, maxval below 256) as grey levels: each channel
// spread over 0..255 by the maxval, then the Rec. 709 luma, rounded. False
// when the file is not such a PPM or holds fewer samples than it announces.
bool NetpbmGrey(const std::string &ppm, ReaderAnswer *grey);
