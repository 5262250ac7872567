// Image file names and image-pair reading: composes the names of the two
// exposures of a pair, reads them (ReadImg.h, ReadSeq.h), optionally removes a
// reference image and cuts an oriented zone from each (WinExtract.h).
//
// Naming modes of CreaNome (dir + root + number + suffix + ext, no separator;
// in modes 5 and 6 the suffix stands before the number):
//   1 "a"  2 "b"  3 "_1"  4 "_2"  5 "a" before  6 "b" before  7 ".LA"  8 ".LB"
//   9 ".RA"  10 ".RB"  11 none ("0_" for an empty number)  12 the number + 1,
//   zero-padded to the number text's length ("1_" for an empty number)
//   0 and any other value: none.
//
// Pair modes c of LeggiEstraiImg:
//   0          one file (naming mode 0), frame A only
//   1..6       two files, naming modes 2c-1 (A) and 2c (B)
//   -1..-6     as |c|, each frame minus its reference (same naming mode, empty
//              number text)
//   >= 7       one file, frame B |c| rows below frame A
//   <= -7      as |c|, both minus one reference (dir + root + ext)
// A ".seq" extension (any case) always yields frames n and n + 1 stacked in
// one image, whatever the naming mode.
//
// Zones: height rows x width columns for the even orientation codes, width
// rows x height columns for the odd ones (the codes that exchange rows and
// columns). Either way the region read is height image rows by width image
// columns from (row0, col0), and it must lie inside the image (and the
// reference) including frame B's offset.
//
// Result codes: 1 an 8-bit pair, 2 a 16-bit pair; the readers' codes passed on
// (-1, -3, -4, -16, -20, -22); and
//   -101   the zone is not inside the image or the reference (also negative
//          origins, empty zones, orientation codes outside 0..7)
//   -103   the reference and its image, or the two files of a pair, differ in
//          depth
//   -2000  the reference image cannot be read
//   -16    a name does not fit in MAX_CHAR bytes (CreaNome, then nothing is read)
// On failure the four outputs are unchanged, nothing is leaked, and name holds
// the file concerned (the reference for -2000 and for a reference of the wrong
// depth or size, the frame otherwise). On success all four outputs are set:
// the zones in the two of the returned depth (B NULL in pair mode 0), NULL in
// the two others; previous contents are overwritten, not released. The caller
// owns the zones (handmade_aligned_free). An output pointer may be NULL only
// where no zone of that kind can be produced for the pair mode.
//
// A pair refused by the pair itself leaves, for the calling thread, what was
// found: MotivoCoppia gives the words for -103 (the depths of both files),
// MotivoZona those for -101 (the size the region needs and the file's). Each
// call of LeggiEstraiImg forgets the previous refusal as it starts.
//
// A ".seq" file in a two-file pair mode (1..6, -1..-6) reads the same stacked
// image for both frames and cuts both from frame n: frame n against itself.
// The jobs that correlate frame A with frame B refuse that combination at
// set-up (CoppiaSeqDueFile), naming the frame height the pair mode must be
// (MotivoSeqDueFile). In a one-file mode they refuse a frame A or frame B
// that would run from frame n into frame n + 1 (CoppiaSeqTraFotogrammi).
//
// Thread safety: nothing shared between threads (the refusal above is kept
// per thread); number and name must belong to the caller's thread. The
// number text is never modified.
#pragma once

#include <cstddef>
#include <cstdint>

#include "foundation/TomTypes.h"

// The matrices one LeggiEstraiImg call holds; whole files are released as
// soon as their zones are cut, the zones pass to the caller.
struct RdIm {
  unsigned char **img8;     // 8-bit image as read
  unsigned char **ref8;     // 8-bit reference as read
  unsigned char **zoneA8;   // 8-bit zone of frame A
  unsigned char **zoneB8;   // 8-bit zone of frame B
  uint16_t **img16;         // 16-bit image as read
  uint16_t **ref16;         // 16-bit reference as read
  uint16_t **zoneA16;       // 16-bit zone of frame A
  uint16_t **zoneB16;       // 16-bit zone of frame B
};

// Writes the composed name into name (MAX_CHAR bytes). 0, or -16 when the
// name does not fit (name then holds a truncated, terminated text).
int CreaNome(const char *dir, const char *root, const char *number, const char *ext,
             int mode, char *name);

// The naming modes of the numbered files that LeggiEstraiImg reads for pair
// mode c, in reading order (references, named without a number, aside):
// 2|c| - 1 and 2|c| for 1 <= |c| <= 6, else mode 0. Returns their count (2 or 1).
int ModiNomeCoppia(int pairMode, int modes[2]);

// The numbered files LeggiEstraiImg reads for one number of pair mode c, as
// it names them, for a report about that pair: "A and B" for the two-file
// modes, the one file otherwise (the sequence file for ".seq"); references
// aside. 0, or -16 when a name does not fit (names then empty); names holds
// MAX_CHAR bytes.
int NomiCoppia(const char *dir, const char *root, const char *number, const char *ext,
               int pairMode, char *names);

// True when ext names a camera sequence file (".seq", any case): its name
// carries no number, the number picks its frames.
bool EstensioneSeq(const char *ext);

int LeggiEstraiImg(const char *dir, const char *root, const char *number, const char *ext,
                   unsigned char ***out8A, unsigned char ***out8B, uint16_t ***out16A,
                   uint16_t ***out16B, int width, int height, int row0, int col0,
                   int pairMode, int orientation, char *name);

// One numbered image: ".seq" (any case) reads frames n and n + 1 of
// dir + root + ext (n the number text as a decimal integer; 0 becomes 2),
// anything else the file CreaNome composes, through LeggiImg.
int LeggiImgNumero(const char *dir, const char *root, const char *number, const char *ext,
                   unsigned char ***out8, uint16_t ***out16, long *w, long *h, int mode,
                   char *name);

int RdImInit(RdIm *r);
// which: bit 1 frame A, bit 2 frame B; uninitialised rows x cols zones of
// depth 1 (8-bit) or 2 (16-bit). 0, or -1 when an allocation fails; another
// depth allocates nothing.
int AllocaRdIm(RdIm *r, int rows, int cols, int depth, int which);
// Releases the whole images and references and sets them to NULL.
int DeallocaRdIm(RdIm *r);
// Releases the zones too.
int DeallocaTuttoRdIm(RdIm *r);

// The words of this thread's last LeggiEstraiImg refusal of name for two
// depths in one pair (-103), as "frame B is 16-bit and frame A
// d/img0001a.tif 8-bit: both need one depth" (or "the reference is ... and
// its image ..." for a reference);
// NULL when that call refused another file or for another reason.
const char *MotivoCoppia(const char *name);
// The words of this thread's last LeggiEstraiImg refusal of name for a zone
// (-101), NULL when that call refused another file or for another reason:
// "the region of 64 x 64 pixels (width x height) from row 0, column 0 needs
// an image of 64 x 64; the image is 64 x 48" (with ", frame B 64 rows
// lower," in the one-file modes); for a camera sequence read in the pair
// mode of its frame height, in frames: "... of each frame needs frames of
// 256 x 266; the frames of the sequence are 256 x 256"; for a reference
// smaller than its image both sizes; for a region that is none (a side below
// 1, a negative origin, an orientation outside 0..7) its values.
const char *MotivoZona(const char *name);

// True when ext is a camera sequence (".seq", any case) and pairMode a
// two-file pair mode (1..6 or -1..-6): frame n would be read for both frames.
bool CoppiaSeqDueFile(const char *ext, int pairMode);
// The words of that refusal after the pair mode and "reads each pair from
// two files, but ", into out (size bytes): the file seq is a camera
// sequence, what happens, and the frame height that `what` (the pair mode's
// name in the job file) must be, read from the header of seq; when seq
// cannot be read, its reason (ImgRefusalDetail, ReadImg.h) instead of the
// height. When number (the range's first) reads no two frames of the file,
// the words add that the range does not fit the file and the numbers it
// holds ("; and the range does not fit the file: number 9 reads frames 9
// and 10, but the file's numbers run from 1 to 3").
void MotivoSeqDueFile(const char *seq, int number, const char *what, char *out, size_t size);

// A camera sequence seq read in a one-file pair mode (0, or |pairMode| >= 7):
// frame A is rows row0 .. row0 + height - 1 of frames n and n + 1 stacked,
// frame B the same |pairMode| rows lower (none in mode 0). A frame that runs
// from frame n into frame n + 1 joins the foot of one frame to the head of
// the next (pair mode 100 on frames of 128 rows with a region of 128 rows:
// frame B is rows 100 to 227), and every pair would be measured on that
// mixture as if it were an image. True when a frame the pair mode cuts
// crosses that boundary while the stacked pair holds its rows, with the
// words after the pair mode's name and value into out (size bytes): the
// rows of the frame(s) concerned, the file, its frame height and the rows of
// frames n and n + 1, the region, and what `what` (the pair mode's name in
// the job file) may be: "cuts frame B from rows 100 to 227 of frames n and
// n + 1 one above the other, across both: d/cam.seq is a camera sequence of
// frames of 128 rows (frame n rows 0 to 127, frame n + 1 rows 128 to 255),
// and frames A and B must each lie inside one frame (the region from row 0,
// 128 rows high, frame B 100 rows lower); set the pair mode to the frame
// height, 128, to pair frame n with frame n + 1". Refused too, with the
// rows of both frames, is a mode that cuts frame A from frame n and frame B
// from frame n + 1 at another place in its frame (mode 130 on frames of 128
// rows, with a region of 100 rows): every displacement would gain the
// difference (2 rows). The frame height as pair mode, and a mode that cuts
// both frames from one frame (a double exposure split at half its height),
// are not refused. False as well for the
// two-file modes (CoppiaSeqDueFile), for rows past the stacked pair and for
// a region that is none (the pair reader refuses those with the sizes,
// MotivoZona), and for a file whose header cannot be read (its pairs say
// why).
// esposizioni says which frames the job measures, as the rectification
// selector does: 0 both (the above), > 0 frame A only (frame B's place does
// not matter: only a frame A across both frames is refused, in the words of
// mode 0), < 0 frame B only (frame A's place does not matter: refused are a
// frame B across both frames, and a frame B inside frame n + 1 at another
// place than the region starting in frame n, which moves the part of the
// image measured: "cuts frame B, the only frame read, from rows 130 to 229
// (rows 2 to 101 of frame n + 1): ... and frame B would lie 2 rows lower in
// its frame than the region (from row 0, 100 rows high), ...; set the pair
// mode to the frame height, 128, to read frame B from frame n + 1 at the
// region's place"). Mode 0 reads frame A whatever esposizioni says.
bool CoppiaSeqTraFotogrammi(const char *seq, int pairMode, int row0, int height,
                            const char *what, char *out, size_t size, int esposizioni = 0);
