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

// Reads path with reader while each event that a failure hook of the
// readers counts (ImgFailAllocAfter_ForTest, ImgFailReopenAfter_ForTest)
// fails in turn, the first, the second, ...: each such read must give rc
// and leave the reason why, and the read that no longer reaches the failing
// event must give whole's code and pixels. Reports every difference as a
// test failure; returns how many events were failed (no more than 20 are
// tried).
int ExpectEachFailureInTurn(int (*hook)(int), int rc, const std::string &why,
                            ImageReader reader, const std::string &path,
                            const ReaderAnswer &whole);

// Each allocation that ImgFailAllocAfter_ForTest reaches (our TGA and PCX
// decoders, the PNG, JPEG and GIF checks' scans) failed in turn: -1, "out
// of memory".
int ExpectEachFailedAllocationIsOutOfMemory(ImageReader reader, const std::string &path,
                                            const ReaderAnswer &whole);

// Reads path with reader while its matrices carry `columns` guard columns
// (ImgRowGuard_ForTest): the answer, and in *touched how many guard bytes
// past the rows' widths the read changed.
ReaderAnswer ReadImageGuarded(ImageReader reader, const std::string &path, int columns,
                              long *touched);

// netpbm's binary PPM (P6, maxval below 256) as grey levels: each channel
// spread over 0..255 by the maxval, then the Rec. 709 luma, rounded. False
// when the file is not such a PPM or holds fewer samples than it announces.
bool NetpbmGrey(const std::string &ppm, ReaderAnswer *grey);
