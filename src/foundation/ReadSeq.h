// Camera sequence (.seq) reader: two consecutive frames of a recording,
// linearised, stacked in one 16-bit matrix.
//
// File layout (offsets in bytes; header and directory big-endian):
//   header, 96 bytes at 0: 24 version (u64, must be 100), 32 directory
//     offset (u64), 40 entry count (u64), 88 checksum (u64); the rest unused.
//   directory: count entries of 64 bytes: 0 kind (u16; 1 = image data),
//     24 frame-block offset (u64), 32 frame stride (u64), 48 frame count (u64).
//   checksum: XOR of the eleven u64 of header bytes 0..87 and of the eight u64
//     of every entry equals the header's checksum.
//   frame block: 0 byte-order mark (value 2 in the block's own order), 2 width
//     (u16), 6..11 and 14..15 zero, 16 last-row index (u16); at 268 the
//     104-byte acquisition record (0 c: i64 offset, 8 a: f32 gain, 28 k: f32
//     non-linearity, 38 b: i16 black level); pixels of frame j (from 1) at
//     568 + (j - 1) * stride: rows * width u16, top row first.
//
// Linearisation of a raw pixel p, in single precision:
//   d = p - b;  r = d / (1 - k d);  v = (a r + c) * 0.5 + 0.75;
//   stored = v truncated toward zero, clamped to 0..65535. Pixels below the
//   black level therefore give 0 (never a wrapped bright value); a zero
//   divisor saturates r to +-infinity, which the clamp turns into 65535 or 0,
//   and a NaN gives 0.
//
// ReadImg3000(path, w, h, out, n): frames n and n + 1 (n >= 1) into a new
// AmallocArray of 2*rows x width uint16, frame n on top; *w = width,
// *h = 2*rows. Returns 0; -16 the file cannot be opened; -3 not a readable
// sequence file (version, empty directory, checksum, no image-data entry,
// n out of range, bad byte-order mark or frame header, and every offset,
// count or frame that lies beyond the end of the file, short reads, a
// folder); -4 out of memory. On failure *out, *w and *h are not written and
// nothing leaks. The caller owns the matrix (handmade_aligned_free).
// Every -3 and -16 leaves its reason for ImgRefusalDetail (ReadImg.h), as
// the image readers do: "seq: the file ends before its last pixel" (either
// frame cut), "seq: number 10 reads frames 10 and 11; the directory
// announces 10 frames", "seq: the file is empty", "cannot be opened: No
// such file or directory", "is a folder, not a file".
//
// Thread safety: no shared state; concurrent calls are safe.
#pragma once

#include <cstddef>
#include <cstdint>

int ReadImg3000(const char *path, long *w, long *h, uint16_t ***out, int n);

// The largest n for which ReadImg3000(path, ..., n) finds both frames in the
// directory and inside the file (0 when there is none), at most INT_MAX, into
// *last; the pixels are not read. Returns 0; -16 the file cannot be opened;
// -3 not a readable sequence file (*last then 0); both with their reason, as
// ReadImg3000. A file cut inside its frames gives the number before the
// cut: the number after it is then ReadImg3000's to refuse, with its reason. Lets a job over a range of
// numbers visit only the frames a file holds.
int UltimoNumeroSeq(const char *path, long long *last);
// The same, with the size of the file's frames (width, rows: one frame, not
// the pair) from its frame header, which holds them whatever the number of
// frames. On failure *width and *rows may hold anything.
int FormatoSeq(const char *path, int *width, int *rows, long long *last);

// XOR of the bytes/8 64-bit words of block taken as stored; 0 below 8 bytes.
uint64_t CalcCheckSum(const void *block, size_t bytes);

// In-place converters of records read from a file.
// 96-byte header: reverses the u64 at 24, 32, 40, 48, 72, 80 and 88.
void CvAgp(void *header);
// 64-byte entry: swaps the u16 at 0 and 2, reverses the u64 at 8..56.
void CvAip(void *entry);
// 104-byte acquisition record of a big-endian block: at 0, 16, 40 and 56 the
// first four bytes reversed and the last four kept; floats at 8, 24, 28 and 48
// reversed; u16 at 32..38 and the twenty i16 at 64..102 swapped.
void CvAap(void *record);

// Value converters.
uint16_t cvus(uint16_t v);  // bytes swapped
int16_t cvs(int16_t v);     // bytes swapped
float cvf(float v);         // four bytes reversed
uint64_t cvul(uint64_t v);  // eight bytes reversed
int64_t cvl(int64_t v);     // low 32 bits byte-reversed, high 32 bits kept
double cvd(double v);       // eight bytes reversed
