// How each format of the image library is sized before its pixels are
// decoded (private to the image readers, ReadImg.cpp).
//
// The library allocates the whole announced image before it decodes a pixel,
// and several of its loaders read a short file byte by byte to the announced
// end, never see the end at all, or fill the pixels the file lacks with
// zeros and call it a success. So a file may only reach a full load once its
// announced size is known to be within the readers' bounds and to be coded
// by the bytes the file has. Each format takes one way:
//   HeaderLoad  the library's header-only load (FIF_LOAD_NOPIXELS) gives the
//               size; the row's check then bounds it by the file. That load
//               reads the header with the library's own code, which does not
//               look at how much it read: the row's header check first sees
//               the whole header in the file (and whatever the load reads
//               with it: a palette, a footer), or the load would branch on
//               bytes that the file never held;
//   OwnHeader   no header-only load: the row's check reads the size from the
//               header itself and bounds it the same way;
//   Refused     not read (-3): no sound bound that is cheap to check, no
//               signature or size a check could trust, or a loader that
//               spins or keeps state between files.
// A bound is either the densest coding of the format (raw rows, deflate, one bit per JPEG block) against the bytes
// the file really holds, or, for GIF's LZW data, a scan of the coded data
// that counts the pixels it really codes (lengths only, O(file)): such a
// file is refused when it ends before its last pixel. Every bound is true
// for every valid file: a valid image is never refused by a check, only by a
// refused format or coding. Each factor of each bound is tested at its
// edge (test_libraryformats.cpp): a file exactly at the bound passes, one
// byte or one unit past it is refused with the bound's text.
//
// A file's format comes from the library's look at its content, which checks
// each format's signature. Only when that finds none does the name choose,
// and then only a format the library cannot know by its content (TGA without
// its footer, WBMP, PCX of 2 or 4 bits a plane), whose own header check the
// file must pass. TGA and PCX go by their name first: a file named like one
// is read as one whenever its header is one, whatever the content looks
// like to the library (a TGA whose ID field is 10 bytes long starts with
// PCX's one-byte marker; a PCX header can pass for a TGA one), and the
// content decides only when the header says otherwise (a PNG named .tga).
// Above both stands the footer of TGA 2.0 (tgaVersion2): a file that ends
// with it is TGA, named .pcx or not, even when PCX's marker starts it. The
// name is the table's (formatOfName); the library's own lookup by name is
// asked only when the content gives no format and no row knows the name.
// An empty file is refused before either. TGA and PCX, once
// chosen, go to our own decoders (ReadTga.cpp, ReadPcx.cpp): the library's
// loaders wrote past their bitmaps or read wrong pixels on files that common
// programs write, so their rows have no header or size check.
//
// The library reads every file through our own reads (ReadImg.cpp), which
// fill what lies past the end of the file with zeros: its signature checks
// read a fixed number of bytes whatever the file holds, so a short file
// would otherwise be told by what the memory held before. A JPEG file's full
// load reads, the same way, a copy in memory without the segments only the
// library's metadata parsers read (jpegWithoutMetadata).
//
// netpbm and PFM rows name our own decoder (ReadPnm.cpp): such a file
// reaches the library's loaders only through the reference reader of the
// tests (its signature check still chooses the format).
//
// Thread safety: the table is constant and the checks keep no state.
#pragma once

#include <FreeImage.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "foundation/ReadImg.h"
#include "foundation/ReadImgCore.h"

namespace imglib {

// Images beyond this many pixels are refused before any buffer is made.
constexpr uint64_t kMaxPixels = kImgMaxPixels;

// The cap in force: kMaxPixels, or the lower one a fuzz harness set
// (ImgMaxPixels_ForTest in ReadImg.h).
uint64_t maxPixels();
// Sets the cap (0, or a value above kMaxPixels: kMaxPixels); the previous one.
uint64_t setMaxPixels(uint64_t pixels);

// At least one pixel each way, each side int-sized, at most maxPixels().
bool sizeWithinBounds(uint64_t w, uint64_t h);

// What a size check knows of one file.
struct Probe {
  const char *path = nullptr;
  int64_t fileSize = 0;
  // HeaderLoad: the size and bits per pixel of the library's header-only
  // bitmap. OwnHeader: written by the check with the size it read.
  unsigned w = 0, h = 0, bpp = 0;
  // Set with kReopenFailed: errno of the open that failed.
  int openError = 0;
};

// nullptr when the file may be loaded, else the reason (one of the texts
// below, or one of the format's own: a coding it refuses, a part missing).
using SizeCheck = const char *(*)(Probe *p);
// True when a file named like the format is one (p->fileSize is set).
using SignatureCheck = bool (*)(const Probe &p);

extern const char *const kBeyondFile;   // the pixels cannot be coded in the file
// The coded data stops before the last pixel; the fim and b16 readers use
// it too, for every file cut short.
extern const char *const kEndsEarly;
extern const char *const kEmpty;        // no byte at all (every reader)
extern const char *const kTooLarge;     // more than kMaxPixels pixels
extern const char *const kBadHeader;    // the header cannot be read
extern const char *const kNotRead;      // the format is refused
extern const char *const kNoSignature;  // named like the format, without its signature
// What a check answers when the fault is not the file's, for the reader to
// turn into its own code rather than into a refusal of the format: memory
// ran out (-1), or the file, opened once already, could not be opened again
// to be scanned (-3 with the system's reason, from Probe::openError: it was
// removed or made unreadable in between).
extern const char *const kOutOfMemory;
extern const char *const kReopenFailed;

enum class Sizing { HeaderLoad, OwnHeader, Refused };

struct Format {
  FREE_IMAGE_FORMAT fif;
  // The names that give the format, lower-case, comma-separated: the
  // library's extensions for it and its own name of the format (its lookup
  // by name, FreeImage_GetFIFFromFilename, takes both).
  const char *extensions;
  Sizing sizing;
  // HeaderLoad: whether the header the library's header-only load reads is
  // whole in the file (p->w, p->h and p->bpp are not known yet). nullptr:
  // no such load (OwnHeader, Refused), or TIFF.
  SizeCheck header;
  SizeCheck check;  // nullptr: nothing to bound (Refused, TIFF, own decoder)
  // For the formats the library cannot know by their content: whether a
  // file named like one is one. nullptr: never read on its name alone.
  SignatureCheck signature;
  const char *name;  // as the refusal texts name it
  // The library's load holds the rows in the wrong order: PFM stores its
  // rows from the bottom of the picture up, and the library reads them as if
  // they ran top down.
  bool rowsUpsideDown;
  // Our own decoder of the format (ReadImgCore.h): when set, no byte of the
  // file reaches the library, neither its header-only load nor its full
  // load; the row's header and size checks are then not used.
  imgcore::OwnDecoder own = nullptr;
  // For the formats without a strong signature (TGA has none, PCX's is one
  // byte, and the library's look at the content takes one for the other):
  // whether a file named like the format is one even though that look found
  // another format in it. nullptr: the content decides.
  SignatureCheck nameFirst = nullptr;
};

// Every format of the library that can read, one row each.
const Format *formatTable(size_t *count);
// The row of fif, or nullptr (a format the table does not know is refused).
const Format *formatRow(FREE_IMAGE_FORMAT fif);

// The format a file name gives, as the library's own lookup by name gives
// it, from the table's extensions: the text after the path's last '.' (the
// whole path when it has none), in any case; when two formats share it,
// the library's first (netpbm's plain format before its raw one).
// FIF_UNKNOWN when no row has it. Looks at nothing but the text and
// allocates nothing: the library's lookup copies each format's list of
// extensions on every call, and crashed when one of those copies found no
// memory.
FREE_IMAGE_FORMAT formatOfName(const char *path);

// Whether the file is a TGA 2.0 one: its last 18 bytes are the footer's
// signature "TRUEVISION-XFILE.\0", behind a whole header and a whole footer
// (44 bytes at least), and its header is one our decoder reads. No other
// format ends so; PCX's signature is one byte, which a TGA whose ID field
// is 10 bytes long starts with.
bool tgaVersion2(const Probe &p);

// The JPEG file at path (fileSize bytes, checked by its row) as its full load
// is handed to the library: without its comments and its application
// segments other than JFIF (APP0) and Adobe (APP14), which only the
// library's metadata parsers read, and unbounded; the rest byte for byte, up
// to the end of the image. A segment that lies inside entropy-coded data
// (data, a stuffed byte or a restart marker follows it) stays where it is,
// as a comment of the same length, so that libjpeg stops the scan there as
// it does in the whole file. The segments are found as libjpeg finds them,
// so that it reads the copy's segments where the copy put them: a marker
// it does not know (reserved, hierarchical, extension), past which it would
// read the marker's body for markers, refuses the file. nullptr when the
// copy is made, else kOutOfMemory, kReopenFailed or the refusal naming the
// marker and its offset (out is then empty).
const char *jpegWithoutMetadata(Probe *p, std::vector<unsigned char> *out);

}  // namespace imglib
