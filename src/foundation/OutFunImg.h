// Image writers: the module's own uncompressed greyscale TIFF (8 or 16 bits,
// one strip), b16 camera images, images in the formats of the FreeImage
// library, and the mosaic of correlation maps.
//
// Images are row-pointer matrices [row][column], row 0 at the top of the
// picture (AmallocArray matrices). Widths and heights are 64-bit (long).
// Every writer creates its file, writes it whole and closes it; write errors
// and a failed close are reported like a file that cannot be created. The
// new file is written beside the target under a temporary name and renamed
// over it only when complete: after a failure an earlier file of that name is
// left byte for byte and nothing else remains. The FreeImage writers encode
// the picture in memory and write it the same way (the library's own save
// answers success on a full disk). No writer keeps state: they may run in
// several threads on different files.
//
// TIFF layout (little-endian): "II", 42, IFD offset 8; 10 entries (SubfileType
// 1, ImageWidth, ImageLength, BitsPerSample 8|16, Compression 1, Photometric 1,
// StripOffsets 134, RowsPerStrip = height, StripByteCounts = w*h*bytes,
// PlanarConfiguration 1), next-IFD 0, then the pixels from offset 134, rows
// top to bottom. RowsPerStrip is a SHORT, or a LONG when the height does not
// fit 16 bits. Pictures whose pixel bytes do not fit the 32-bit offsets of a
// TIFF, and empty or negative extents, are refused with -16 before anything
// is created.
//
// b16 layout (little-endian): "PCO-", int32 file size 24 + 2*w*h, int32
// header length 24, int32 w, int32 h, int32 0, then w*h uint16 pixels from the
// top row. The writers pad every row to a multiple of 8 pixels and state the
// padded width (other programs rely on it).
//
// Results: 0 success; -1 no memory; -16 TIFF file not created or not written
// whole; -11 b16 file not created or not written whole (also extents that
// the header cannot state); -2 FreeImage has no writable format for the
// path's extension or failed to save (encoding, or writing the file whole).
//
// Grey scaling (scale = range / (hi - lo)): a zero span gives scale 0, so every
// pixel maps to black; NaN pixels map to 0.
#pragma once

#include <cstdio>
#include <string>

#include "foundation/TomTypes.h"

// 8-bit picture of w x h from img, whose rows must lie one after the other in
// memory (the block from img[0] is written at once). 0; -16.
int WriteTiff(const char *path, long w, long h, const unsigned char *const *img);

// 16-bit picture from a flat buffer of h rows of w pixels; with bottomUp != 0
// the buffer's last row becomes the top of the picture. 0; -16.
int WriteTiff16bits(const char *path, long w, long h, const unsigned short *buf, int bottomUp);

// 16-bit picture of the inclusive rectangle (x0, y0)..(x1, y1) of a flat
// buffer with stride pixels per row; the third argument is not used. The
// rectangle must lie within 0 <= x0 <= x1 < stride and 0 <= y0 <= y1
// (-16 otherwise); the caller guarantees the buffer holds row y1.
int WriteTiff16bitsCrop(const char *path, long stride, long unused, const unsigned short *buf,
                        long x0, long y0, long x1, long y1);

// 8-bit picture of a float matrix: (v - lo) * 255 / (hi - lo), clamped to
// 0..255 and truncated; lo black, hi white. The result of WriteTiff; -1.
int WriteTiffTom_Real(const char *path, long w, long h, const Tom_Real *const *img, float lo,
                      float hi);

// The same from a 16-bit matrix, rounding to nearest; v < lo is black.
// Prints "Errore Write tif" on standard output when WriteTiff fails.
int WriteTiffUS(const char *path, long w, long h, const unsigned short *const *img,
                unsigned short lo, unsigned short hi);

// Writes the 24-byte b16 header for a w x h image at the current position.
// Returns 0.
int Write_Head_b16(FILE *fp, long w, long h);

// b16 image of a float matrix: v > 0 rounds half up, clamped to 65535; any
// other value gives 0. Rows are padded with fill (truncated, when positive;
// else 0). 0; -1; -11.
int scrivib16(const char *path, long w, long h, const Tom_Real *const *img, float fill);

// As scrivib16 with lo as fill, every pixel clamped to [lo, hi] (both taken
// truncated and limited to 0..65535); pixels <= 0 give lo. 0; -1; -11.
int scrivib16Lim(const char *path, long w, long h, const Tom_Real *const *img, float lo,
                 float hi);

// FreeImage writers; the format follows the extension of path (any case).
// Matrix row 0 is the top of the picture. 0; -1 (no image); -2 (no format
// for the writer's picture, or the save failed, the file not written whole
// included; nothing is created for such an extension). The 16-bit writers
// write only in the formats of FreeImageWritesUShort; the 8-bit writer in
// those the library writes with 8-bit grey pictures. (The library's BMP and
// TGA plugins saved a 16-bit grey picture as colour, other values, its
// JPEG 2000 one lossy, its JPEG XR one wrote nothing after an overlapping
// copy, and its WebP one aborted the process.)
// 16-bit greyscale copy.
int QVWriteFreeImguShort(const char *path, long w, long h, const unsigned short *const *img);
// 16-bit greyscale holding 12 bits: (v - lo) * 4095 / (hi - lo), clamped.
int QVWriteFreeImgFloatTouShort(const char *path, long w, long h, const Tom_Real *const *img,
                                float lo, float hi);
// 8-bit greyscale: (v - lo) * 255 / (hi - lo), clamped.
int QVWriteFreeImgFloatTouChar(const char *path, long w, long h, const Tom_Real *const *img,
                               float lo, float hi);

// Whether QVWriteFreeImguShort writes a file under path: the library knows a
// format by the path's extension (any case) that stores 16-bit grey
// pictures as they are. Found once per process for every format, on a
// 64 x 64 picture of distinct values encoded in memory and read back: a
// library built without a format's encoder still lists the format, and a
// lossy coding gives other values (JPEG 2000). JPEG XR is never offered
// (its encoder copies between overlapping buffers). Thread-safe.
bool FreeImageWritesUShort(const char *path);
// The extensions for which FreeImageWritesUShort holds, each with its dot,
// in the library's order, joined by ", " (".pbm, .pgm, .png, ...").
std::string FreeImageUShortExtensions();

// Tiles the NR x NC correlation maps maps[p][q] (each R rows x C columns) into
// one picture of NR*(R+1)-1 rows by NC*(C+1)-1 columns with one-pixel
// separators set to the largest value (white), scaled between the smallest and
// the largest value of all maps. Writes it as a TIFF under path and as a
// binary Tecplot file (title "aa", variable "CC", zone "bb") under path with
// ".plt" appended; path itself is not changed. Returns the TIFF result (0,
// -16), -1 no memory or no map (a count below 1), -11 when the Tecplot copy
// failed.
int ComponiMappeScriviImg(const char *path, const Tom_Real *const *const *const *maps, int R,
                          int C, int NR, int NC);
