// Image readers by format: the module's own fim (8-bit) and b16 (16-bit)
// readers, TIFF through libtiff, TGA, PCX, netpbm and PFM through our own
// decoders, and every other format through FreeImage.
//
// Images are AmallocArray matrices (foundation/all_deall.h), rows x columns,
// unsigned 8-bit or 16-bit, row 0 at the top of the picture, rows contiguous.
// The caller owns every matrix a reader returns and releases it with
// handmade_aligned_free. Widths and heights are reported through long.
//
// Result codes
//    2  a 16-bit image was read (LeggiImguShortPreallocated returns 0 instead
//       when its b16 reader succeeded)
//    1  an 8-bit image was read
//    0  success of the single-format readers, QVGetMaxMinFreeImg and
//       QVCopyToUInt16FreeImg
//   -1  out of memory (its reason "out of memory" left for ImgRefusalDetail)
//   -3  not an image this reader can read: unknown or unreadable format, wrong
//       signature, bad header, failed conversion, sizes over the limits, a
//       header that promises more data than the file holds, a short read
//  -16  the file cannot be opened
//  -20  no output matrix for the depth the extension leads to, or a
//       preallocated matrix that does not have the image's size
//  -22  the file name has no extension
//
// Headers are never trusted: every size and offset is checked against the
// real file size with overflow-safe arithmetic before anything is allocated,
// and a short read is an error. On any failure no output is written (a
// preallocated matrix is left untouched), no matrix is leaked and the file is
// closed.
//
// Dispatch: the reader is chosen from a lower-cased copy of the extension,
// i.e. the text from the last '.' after the last '/'; the caller's path is
// opened as given (so "X.TIF" is read and stays "X.TIF"). ".fim" and ".b16"
// must match whole: ".fim2" or ".b16x" go to the image library.
//
// fim layout: byte 3 is 'C'; bytes 4..19 hold four hex numbers of at most four
// digits (blanks before each skipped): unused, unused, width w, height h (each
// at least 1). From byte 128, h rows of w + 1 bytes. The matrix keeps w + 1
// columns; the width reported is w.
// b16 layout: "PCO-", int32 file size (unused), int32 header length (offset of
// the first pixel, 24 at least), int32 width, int32 height (each 1..6000),
// then width*height little-endian uint16 values, row 0 first.
// Their refusals name the format and the cause: "fim: the fourth byte is not
// 'C'", "fim: the header does not hold four hexadecimal numbers", "fim: the
// width or the height is 0", "b16: the file does not start with "PCO-"",
// "b16: the width or the height is outside 1 to 6000", "b16: the header
// length puts the first pixel inside the header", "<format>: the header
// cannot be read" (the file ends inside its first 20 bytes, after a b16
// signature) and, for a file that holds fewer pixels than its header
// announces, "<format>: the file ends before its last pixel", the text every
// format uses.
//
// 16-bit mapping of library images: signed 16-bit images by the full range
// of their type (int16 v -> v + 32768); 32-bit integer, float and double
// images by their own finite extremes (non-finite pixels are skipped for the
// range and written as 0, +inf as 65535; a TIFF image that holds NaN or an
// infinity is refused instead, see below): kept (rounded) when they already
// lie in (0, 65535] (an integer image of 0..65535 too), shifted to start at
// 0 when their span fits, else stretched onto 0..65535. A real image that
// holds a fraction (some value is not a whole number) and whose values all
// lie within 0..1 reads round(v * 65535), whatever its extremes: one scale
// for every such image (the inverse of counts / 65535, as Python code
// normalises them), so that the frames of a sequence, their background
// reference and every pre-processing input compare, and a 0..1 image keeps
// 65,536 levels instead of the two of its rounded values. One whose values
// all lie within 0..65535 but not all within 0..1 holds counts and reads as
// its values, rounded, fractions or not, whatever its span (a mean of its
// frames saved as floats reads on their scale). One that holds a fraction,
// has a value below 0 or above 65535 and spans less than 256 (zero-mean
// frames of -0.5..0.5) is stretched onto 0..65535 by its own extremes. A
// stretch never overflows, however small or large the span of a double
// image. For reals the largest value starts at the smallest positive
// normal, so the range of a real image whose values are all negative runs
// up to 0; a 32-bit integer image's range is exactly its smallest to its
// largest value.
// The FreeImage readers refuse (-3) a float or double image with a NaN or
// infinite pixel, with a reason naming the first one ("PFM: the image holds
// a value that is not a number at row R, column C", rows from the top).
// Bitmaps that are not 8-bit grey are converted to 8-bit grey first (1- and
// 4-bit grey bitmaps through an 8-bit expansion of their levels; palettes by
// the Rec. 709 luma of their colours). Images that have no 16-bit grey form
// in the library (colour floats, such as a colour PFM) are refused.
//
// TIFF: a file that starts with a TIFF byte-order mark ("II*\0", "MM\0*",
// BigTIFF "II+\0", "MM\0+") is read by libtiff whatever its name, first page
// only, with the image library's results for these layouts: 1-, 4- and 8-bit
// grey (min-is-black; min-is-white inverted) and 1-, 4- and 8-bit palettes
// (Rec. 709 luma of the colours, 16-bit colour maps scaled by 255/65535)
// and 8-bit RGB or RGBA (luma, rounded) give 8-bit matrices; 16-bit grey is
// kept, 16-bit RGB(A) gives the luma truncated, signed 16-bit, 32-bit
// integer, float and double grey follow the 16-bit mapping above; YCbCr JPEG
// data is read as RGB through libjpeg. A float or double image holding NaN or
// an infinity gives -3 with the first such pixel named ("TIFF: the image holds
// a value that is not a number at row R, column C", rows from the top).
// Stripped or tiled, contiguous samples; tiles of any size (TIFF asks for
// multiples of 16 pixels, libtiff reads others, 1- and 4-bit tiles starting
// inside a byte of the row included) but those far larger than the image
// (below). Compressions: none, PackBits, LZW,
// Deflate, JPEG (sequential Huffman coding), the CCITT fax codings; every
// other one is refused by name ("TIFF: LZMA-compressed files are not read").
// The fax codings code one 1-bit sample a pixel: a fax-coded page of any
// other depth, sample format or number of samples is refused with it named
// ("TIFF: CCITT Group 4 fax-compressed images of 8-bit unsigned integer
// samples are not read").
// Every other layout gives -3 with the layout named ("TIFF: CMYK (separated)
// images are not read", "TIFF: grey images of 2-bit unsigned integer samples
// are not read", samples in separate planes, grey with extra samples, other
// photometric interpretations), as does a directory libtiff cannot read
// ("TIFF: the header cannot be read"), any libtiff error while a strip or
// tile is decoded, whatever libtiff's call returned (its tile reader takes
// a fax decoder's failure for a count), and any warning of the codec (libjpeg
// fills a short stream with grey and says so only in a warning); the fax
// codings keep libtiff's leniency for rows of the wrong length, but their
// data ending early, or a block whose rows after such a row were never
// written (Group 4's decoder stops at an early end-of-block code), fails;
// PackBits' last run may cross the image's last row of a tile whose rows
// below the image are not decoded. A 1-D fax strip or tile (modified
// Huffman, also on 16-bit words, Group 3 without 2-D rows, either bit
// order) that libtiff 4.5.0 refuses for a row that changes colour at every
// pixel (its array of runs is one run short) is decoded by the reader's own
// decoder of those codes, strictly. A Deflate strip or tile whose data
// codes more than the block gives its first bytes, as zlib reads it
// (libdeflate, which inflates the blocks that fit, cannot). libtiff prints
// nothing and allocates at most 512 MiB at once (a tile whose rows in the
// image need more: "TIFF: one of its tiles needs more than 512 MiB"). A
// read holds its output matrix, one strip's or tile's decode at a time (a
// strip of more than 256 MB is decoded a row at a time) and the decoded
// rows of a real or 32-bit image up to 256 MB (beyond, its blocks are
// decoded again for the mapping); the pages of the file it read are let go
// every 32 MB.
//
// TGA: decoded by our own code (ReadTga.cpp), whatever found the format (the
// library's look at the content, or a .tga name and a header of a defined
// image type and pixel depth; a .tga name wins over the content whenever
// the header is one the decoder reads, and a TGA 2.0 footer wins over a
// .pcx name and over PCX's marker); no byte of the file reaches the
// library. Image types 1 and 9 (8- or 16-bit indices into a map of 8-, 15-,
// 16-, 24- or 32-bit entries, index i being entry i - first entry index; 8-bit
// entries are grey levels, as netpbm's tgatoppm reads them), 2 and 10 (15-,
// 16-, 24- or 32-bit pixels), 3 and 11 (8-bit grey, or 16-bit grey and alpha
// as Pillow writes them, the alpha ignored); raw or run-length
// packets, which run on across rows; rows from the bottom or the top
// (descriptor bit 5), rows stored right to left (bit 4) mirrored, as the
// library and Pillow read them; interleaved rows undone, as netpbm's
// tgatoppm does. The ID field and a colour map on
// a true-colour or grey image are skipped; nothing after the last pixel
// (extension area, postage stamp, footer) is read, and the excess of a last
// packet past the last pixel is ignored (it need not be in the file). A
// failed allocation in the TGA or PCX decoder gives -1, never an exception.
// Grey levels as the library gives them
// (8-bit grey kept, colours by their Rec. 709 luma, the 5-bit channels of
// 15- and 16-bit pixels spread in float, of 15- and 16-bit map entries as
// v * 255 / 31; alpha ignored): an 8-bit matrix (1). Refused, with the cause
// named: a colour-map type other than 0 or 1, another image type, a pixel
// depth the type does not have, other map entries, a mapped image without
// its map, an index outside the map, a width or height of 0, a header, ID
// field or map cut short ("TGA: the file ends inside its header"), raw
// pixels the file cannot hold or run-length data that ends before the last
// pixel (checked, at one packet of one pixel for every 128 pixels, before
// the matrix is made).
//
// Bounds: an image of more than 2^28 pixels is refused with -3 before any
// pixel buffer is made. In a TIFF file, before its pixel buffers are made,
// the file must have room for the offset and the byte count of every strip
// or tile, 4 bytes each at the least ("TIFF: the header announces more strips
// or tiles than the file can hold"; libtiff itself gives up on more than a
// million strips whose arrays are shorter), every strip or tile must lie in
// the file ("TIFF: the file ends before its last pixel", also when the byte
// count libtiff guesses for a missing or wrong one reaches past the end) and
// its decoded bytes must be codable at its compression's densest coding
// ("TIFF: the header announces more pixels than the file can hold"), each
// strip or tile in its own byte count and all of them together in the
// distinct bytes they cover (strips that share bytes count them once): all
// of it for uncompressed data, 128 bytes in 2 for PackBits, 1032 bytes a
// byte for Deflate, LZW's densest chain of strings as libtiff decodes it
// (about 1627 bytes a byte at most, and one byte more a strip together),
// one bit per 8 x 8 block of each JPEG component (chroma subsampled; the
// frame header of each strip is found first, by a walk over its markers),
// one bit a row for Group 4 fax (12 for Group 3, a byte for modified Huffman
// rows, two for its word-aligned variant); a tile of more than 2^22 pixels
// and four times the image is refused, and strip byte counts that libtiff
// would have to guess are refused. A tile's rows below the image are not
// decoded; all decodes of a page together (a tile's padding past the
// image's right edge counted, each shared decode once) may write three
// times the image's decoded bytes, its width rounded up to a multiple of
// the tiles' when they are at most 1024 pixels wide (of 1024 for wider
// ones), and 256 MB more ("TIFF: its tiles decode to far more than the
// image": tiles of an ordinary width over an image of any narrowness read),
// the decodes that blocks share, each held until the last block that takes
// its rows, may take 256 MB at once ("TIFF: its strips or tiles share
// decodes of more than 256 MB at once"), and fax-coded rows, or
// tiles, wider than 2^20 pixels are refused ("TIFF: its fax-coded rows are
// wider than 2^20 pixels"; libtiff's decoder keeps 16 bytes of runs a pixel
// of their width). Strips or tiles may share bytes, but no byte is decoded
// twice: those that start at the same byte are decoded once, from the
// longest of their byte counts, and any other one's data ends where the
// next one's begins (fill bytes shared by thousands of strips would
// otherwise cost seconds to read). These checks read each byte of the file
// once at most, however many strips share it. So a short file is answered
// at once; a bilevel fax file may still code a white page of up to 2^28
// pixels in a bit a row. Every format of the image library is sized before
// its pixels are decoded (LibraryFormats.h): by the library's header-only
// load where it has one, once a check here has seen the whole header that
// load reads, else by a check of the header here; the size must
// also be codable in the file's bytes at the format's densest coding (raw
// rows, deflate, one bit per block of JPEG's entropy-coded data), and GIF's
// LZW data is decoded by length: a file that ends before its last pixel is
// refused. A
// report of the library's decoder during the load (such as libjpeg's
// premature end) fails it too. The format is the one the library
// finds in the content (by the format's signature); a name chooses it only
// for TGA, WBMP and PCX files, which the library cannot always know by
// content, and only when the file passes that format's header check. A
// name that gives TGA or PCX chooses it even over a format the content
// shows (TGA has no signature and PCX's is one byte: the library takes a
// TGA whose 10-byte image ID starts with PCX's marker for a PCX, a version-0
// PCX of 2- or 4-bit pixels for a TGA) whenever the header is one of the
// named format; else the content decides (a PNG named .tga is a PNG). A
// file that ends with TGA 2.0's footer signature ("TRUEVISION-XFILE." and a
// 0 byte) behind a header our TGA decoder reads is TGA, named .pcx or
// started by PCX's marker as it may be. A name gives a format by its
// extension, as the library's own lookup gives it (LibraryFormats.h).
// PCX (ReadPcx.cpp) is decoded by our own code, no byte of it reaching the
// library, as netpbm's pcxtoppm decodes it: run-length coded (uncompressed
// files are refused, as netpbm does), 1-, 2-, 4- or 8-bit pixels in one
// plane, 1-bit pixels in 2 to 4 planes, 8-bit colour in 3 planes or 4 (the
// fourth, alpha, not used), lines padded to bytesPerLine, runs that go on
// into the next plane or row, any window, images of one pixel; the grey
// levels are the library's (Rec. 709 luma of the colour, rounded), a 1-bit
// one-plane image through the first two colours of its header palette when
// they differ, as netpbm reads it (black and white when they are the same:
// all zero, or Pillow's palette), 16-colour
// images through their header palette (netpbm's standard one when it is
// all zero), 8-bit one-plane images through the 256-colour palette that
// must end the file (the marker 12 and 768 bytes: "PCX: the 256-colour
// palette that ends the file is missing or cut short"); rows cut short
// give "PCX: the file ends before its last pixel", never padding, and the
// file must hold the densest coding of its lines (2 bytes a run of 63)
// before anything is allocated. Formats and
// codings with no such bound, or with no signature or size a check can
// trust, are refused: ICO, JNG, MNG, IFF/LBM, KOALA, PCD, Sun raster, PSD,
// CUT, XBM, XPM, DDS, HDR, G3, OpenEXR, JPEG 2000, PICT, camera RAW, WebP,
// JPEG XR, run-length BMP and arithmetic-coded JPEG. The library reads BMP
// files only with the 40-byte Windows or the 12-byte OS/2 1.x info header:
// the other headers the format defines are refused by their size and name,
// with the way out ("BMP: a 124-byte info header (V5) is not read; save the
// file with the 40-byte one (ImageMagick: -compress none BMP3:)"; V4 and V5
// are ImageMagick's default, V2 and V3 of 52 and 56 bytes, OS/2 2.x of 16
// to 64), any other size gives "BMP: the header cannot be read".
// A JPEG file reaches the library without its comments and its application
// segments other than JFIF and Adobe (EXIF, XMP, ICC profiles, IPTC): only
// the library's metadata parsers read them, without bounds, and libjpeg
// decodes the same pixels without them. One that lies inside a scan's
// entropy-coded data stays where it is, as a comment, so that libjpeg stops
// the scan at it as it does in the whole file ("JPEG: the file ends before
// its last pixel").
//
// netpbm (P1 to P6) and PFM: the library only finds the format by its
// signature; our own decoder reads the file. The header is read as netpbm
// reads it: before each number, blanks (space, tab, CR, LF)
// and comments ('#' to the next CR or LF); the byte that ends a number is
// consumed, and when it is a '#' so is its comment: the raster of
// "P5\n4 3\n255#c\n" starts after the comment's line end. Maxval 1 to
// 65535; raw samples of one byte below 256, else two, big-endian; raw PBM
// rows padded to a byte; plain bits with or without blanks between them,
// plain samples between blanks and comments. PBM gives 8-bit 0 (black) and
// 255; a maxval up to 255 8-bit levels v * 255 / maxval, above it 16-bit
// levels 65535 v / maxval (truncated); PPM the Rec. 709 luma of those levels,
// rounded to 8 bits, truncated to 16. Refused: a header netpbm would not
// read ("netpbm: the header cannot be read"), a raster shorter than its
// densest coding (raw rows, a byte a plain bit, two a plain sample), before
// anything is allocated, plain data that ends before its last pixel, a
// sample above the maxval ("netpbm: the sample at row R, column C is above
// the maxval 4095"). Samples go from the file straight into the output
// matrix: a file takes its matrix and a few hundred KB, whatever its width.
// PFM: "Pf" or "PF" and a line end, the width and the height, a line
// holding the scale (positive: big-endian floats, negative: little-endian;
// 0, -0 and NaN refused: "PFM: the scale "0" is 0: its sign must give the
// byte order"); rows stored from the bottom of the picture up; grey follows
// the 16-bit mapping above (its values held, 4 bytes a pixel, until their
// extremes are known), colour is refused.
//
// An empty file is refused as such by every reader ("the file is empty"),
// naming the format its name gives ("TIFF: the file is empty"), or none
// when the name gives none.
// Every refusal (-3) of a file that could be opened, by any reader, leaves
// its reason for ImgRefusalDetail; a file that cannot be opened (-16 for fim
// and b16, -3 for the others, whatever format its name gives) leaves the
// system's reason, with no format named: "cannot be opened: No such file or
// directory". A folder is refused (-3) by every reader, with no format
// named: "is a folder, not a file"; a name without an extension (-22)
// leaves "the file name has no extension" (LeggiImg and LeggiImguShort*).
// A read that runs out of memory (-1), in our code or in the image
// library's, leaves "out of memory"; no exception leaves any reader. A
// file that the PNG, JPEG or GIF checks cannot open again to scan it
// (removed since it was sized) is refused (-3) with the system's reason, as
// one that cannot be opened.
// Each read forgets the previous reason as it starts.
//
// Thread safety: no shared state (the refusal reason and the decoder's
// report are kept per thread; the library's report callback is installed
// once, for the whole process); different threads may read files at once.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>

#include <FreeImage.h>

int LeggiImg(const char *path, unsigned char ***out8, uint16_t ***out16, long *w, long *h);
// 16-bit only: ".b16" (0 turned into 2) or the image library (8-bit widened).
int LeggiImguShort(const char *path, uint16_t ***out16, long *w, long *h);
// As LeggiImguShort into *img when it is not NULL: the image must be exactly *w
// columns by *h rows, else -20 with the matrix untouched; when *img is NULL a
// new matrix is stored there. Returns 0 for b16 files, 2 for library images.
int LeggiImguShortPreallocated(const char *path, uint16_t ***img, long *w, long *h);

// Single-format readers: 0 on success; the output is written only on success.
int ReadFIM(const char *path, long *w, long *h, unsigned char ***out);
int leggiallb16(const char *path, long *w, long *h, uint16_t ***out);
int leggiallb16Preallocated(const char *path, long *w, long *h, uint16_t ***out);

// Library readers. QVReadFreeImg: 8-bit bitmaps into a new *out8 (1), every
// other image type into a new *out16 (2).
int QVReadFreeImg(const char *path, long *w, long *h, unsigned char ***out8,
                  uint16_t ***out16);
int QVReadFreeImguShort(const char *path, long *w, long *h, uint16_t ***out16);
int QVReadFreeImguShortPreallocated(const char *path, long *w, long *h, uint16_t ***img);
// QVReadFreeImg through the image library for every format, TIFF included:
// the reference the libtiff reader is compared with; JPEG files reach the
// library whole, metadata segments included. Not for files from users (the
// library's TIFF loader and JPEG metadata parsers are not safe on corrupt
// files).
int QVReadFreeImgLibrary(const char *path, long *w, long *h, unsigned char ***out8,
                         uint16_t ***out16);

// Extremes used by the 16-bit conversion of image types 3..7 (FIT_INT16 ..
// FIT_DOUBLE); 0, or -1 for another type.
int QVGetMaxMinFreeImg(FIBITMAP *bitmap, double *max, double *min);
// Converts a bitmap of type 3..7 into out (the bitmap's size, row 0 at the top);
// 0, or -1 with nothing written for another type or for a float or double
// bitmap with a NaN or infinite pixel (the library readers refuse those
// images first, naming the pixel).
int QVCopyToUInt16FreeImg(FIBITMAP *bitmap, uint16_t **out);
// Kept for the batch dispatcher's start/end calls; the library initialises
// itself when it is loaded, so this does nothing.
void QVReadFreeInit_DeInit(int init);
// Sets the image library up as the readers use it (once; thread-safe): its
// camera-RAW plugin switched off, and the TIFF library's "unknown tag" line
// for each EXIF tag the library asks it for on a load left unprinted. For
// code outside the readers that loads through the library (the 16-bit
// writers' check of what they encode).
void ImageLibraryReady();
// The image library's format for a file name (FIF_UNKNOWN when none), by
// the library's own lookup. That lookup tokenises the extension list with
// strtok, so every caller goes through here, one at a time: the writers,
// and the readers for a file whose content gives no format and whose name
// their own table does not know.
FREE_IMAGE_FORMAT FreeImageFormatOfName(const char *path);

// Why this thread's last image read (fim, b16, TIFF or image library)
// refused path with -3: the format's name and the reason ("GIF: the file
// ends before its last pixel"), or why it could not open path (-3, or -16
// for fim and b16): "cannot be opened: " and the system's reason, or why it
// refused its name (-22), or "out of memory" (-1); the camera sequence
// reader (ReadSeq.h) leaves its reasons here too. NULL when that read was of
// another path or failed otherwise. Valid until this thread reads again.
const char *ImgRefusalDetail(const char *path);

// The most pixels an image may have: every reader refuses a larger one with
// -3 before any pixel buffer is made, and the stereo jobs refuse a common
// zone whose rectified images would be larger.
constexpr uint64_t kImgMaxPixels = uint64_t(1) << 28;

// Test hook of the fuzz harnesses: lowers the pixel cap of every reader
// (2^28; 0 restores it) and returns the previous cap. An image over the cap
// is refused before any pixel buffer is made, as one over 2^28 always is;
// the instrumented fuzz build decodes a valid image near 2^28 pixels (a fax
// page of a few hundred bytes) far slower than its time per input.
uint64_t ImgMaxPixels_ForTest(uint64_t pixels);

// Test hook: the n-th allocation from now of this thread's TGA and PCX
// decodes and of the buffers of the PNG, JPEG and GIF checks' scans fails
// as if memory had run out (0: none fails). Returns how many were still to
// come before the one set earlier would have failed (0 when it did fail, or
// none was set).
int ImgFailAllocAfter_ForTest(int n);
// Test hook: the n-th time from now that this thread's PNG, JPEG and GIF
// checks open the file again to scan it, the open fails as if the file had
// been removed since it was sized (ENOENT; 0: none fails). Returns as
// ImgFailAllocAfter_ForTest does.
int ImgFailReopenAfter_ForTest(int n);
// Test hook: the matrices this thread's reads make get `columns` more
// columns than the image has (0: none, the default), every byte of them set
// to 0xA5 before the first pixel is written, the pixels' too: what a read
// writes past a row's width is then in plain sight (with rows packed back
// to back, it lands in the next row and is overwritten). Returns the
// previous count.
int ImgRowGuard_ForTest(int columns);

// Test hook: how many strips or tiles this thread's TIFF reads have decoded
// so far (each decode of the bytes of one strip or tile counts one).
uint64_t ImgTiffDecodes_ForTest();
// Test hook: the bytes those decodes have written (a tile's padding
// included).
uint64_t ImgTiffDecodedBytes_ForTest();
// Test hook: of those decodes, the Deflate strips or tiles inflated whole
// by libdeflate (the others go through zlib).
uint64_t ImgTiffInflated_ForTest();
// Test hook: what all decodes of a TIFF page may write beyond three times
// its image's decoded bytes (256 MB; 0 restores it). Returns the previous
// bound.
uint64_t ImgTiffDecodedSlack_ForTest(uint64_t bytes);
// Test hook: the most decodes of strips or tiles that others share held at
// once during this thread's last TIFF read (each is held until the last
// block that takes its rows from it).
uint64_t ImgTiffHeldPeak_ForTest();
// Test hook: how many bytes the search for the frame header of JPEG strips
// and tiles has read from files in this thread's TIFF reads so far.
uint64_t ImgTiffFrameBytes_ForTest();
// Test hook: the most bytes of decoded rows a real or 32-bit integer TIFF
// keeps between the pass that finds its extremes and the one that maps it
// (256 MB; 0 restores it); beyond, its blocks are decoded again. Returns the
// previous bound.
uint64_t ImgTiffKeptRows_ForTest(uint64_t bytes);
// Test hook: the most bytes one TIFF tile's decoded rows in the image may
// take (512 MiB; 0 restores it): a small image shows what a huge one would.
// Returns the previous bound.
uint64_t ImgTiffTileMax_ForTest(uint64_t bytes);
// Test hook: the most bytes of decodes that a TIFF page's strips or tiles
// share held at once (256 MB; 0 restores it). Returns the previous bound.
uint64_t ImgTiffHeldMax_ForTest(uint64_t bytes);
// Test hook: TIFF strips whose rows take more bytes than this are decoded a
// row at a time (256 MB; 0 restores it). Returns the previous bound.
uint64_t ImgTiffWholeStripMax_ForTest(uint64_t bytes);
// Test hook: the most bytes of decode buffers (strip or tile decodes,
// shared decodes held, kept rows) this thread's last TIFF read held at once.
uint64_t ImgTiffBufferPeak_ForTest();

// Lower-cases s in place ('A'..'Z' only in the "C" locale) and returns it.
char *strlwrQV(char *s);

// File checks shared by the module's own readers (also the sequence reader).
namespace imgfile {
struct FileCloser {
  void operator()(std::FILE *f) const { std::fclose(f); }
};
using FilePtr = std::unique_ptr<std::FILE, FileCloser>;
// Size of an open regular file; false when it cannot be told.
bool fileSizeOf(std::FILE *f, int64_t *size);
// True when len bytes from offset lie inside a file of fileSize bytes; no
// intermediate sum can overflow.
bool rangeInFile(uint64_t offset, uint64_t len, int64_t fileSize);
}  // namespace imgfile
