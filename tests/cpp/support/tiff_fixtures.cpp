// Files and answers for the TIFF reader's tests (see tiff_fixtures.h).
#include "support/tiff_fixtures.h"

#include <gtest/gtest.h>

#include <FreeImage.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <random>

#include "foundation/ReadImg.h"
#include "foundation/all_deall.h"
#include "support/limited_child.h"
#include "support/test_files.h"

namespace tifftest {

namespace {

// The folder of the test that is running: made at its first TempPath and
// removed when it ends, so that the files of one test never outlive it.
std::mutex gFolderLock;
const ::testing::TestInfo *gFolderTest = nullptr;
std::unique_ptr<TempDir> gFolder;

class RemoveTheFolderAtTestEnd : public ::testing::EmptyTestEventListener {
  void OnTestEnd(const ::testing::TestInfo &) override {
    std::lock_guard<std::mutex> hold(gFolderLock);
    gFolder.reset();
    gFolderTest = nullptr;
  }
};

}  // namespace

std::string TempPath(const std::string &name) {
  ::testing::UnitTest *unit = ::testing::UnitTest::GetInstance();
  const ::testing::TestInfo *test = unit->current_test_info();
  if (!test) {
    // A program without tests (a benchmark): one folder, removed at exit.
    // In a test program, a file made outside every test (by a table of
    // cases, or an initialiser) would be made by each of its processes,
    // its test listing too, and be left behind by any that is killed.
    if (unit->total_test_count() > 0) {
      std::fprintf(stderr,
                   "TempPath(\"%s\") called outside a test: make the file in the test "
                   "that reads it\n",
                   name.c_str());
      std::abort();
    }
    static TempDir folder("velix_readtiff");
    return folder.file(name);
  }
  std::lock_guard<std::mutex> hold(gFolderLock);
  static const bool listening = [unit] {
    unit->listeners().Append(new RemoveTheFolderAtTestEnd);
    return true;
  }();
  (void)listening;
  if (!gFolder || gFolderTest != test) {
    gFolder = std::make_unique<TempDir>("velix_readtiff");
    gFolderTest = test;
  }
  return gFolder->file(name);
}

bool WriteBytes(const std::string &path, const Bytes &b) { return WriteWholeFile(path, b); }

// ------------------------------------------------------------ answers

// What LeggiImg answers for a file: "rc WxH" (then what a pixel check found
// wrong, if anything) when it read the file, "rc | reason" when it refused it.
std::string ReadAnswer(const std::string &path, const PixelCheck &check) {
  unsigned char **m8 = nullptr;
  uint16_t **m16 = nullptr;
  long w = 0, h = 0;
  const int rc = LeggiImg(path.c_str(), &m8, &m16, &w, &h);
  std::string s = std::to_string(rc);
  if (rc > 0) {
    s += " " + std::to_string(w) + "x" + std::to_string(h);
    const std::string wrong = check ? check(m8, m16, w, h) : "";
    if (!wrong.empty()) s += " " + wrong;
  } else {
    const char *why = ImgRefusalDetail(path.c_str());
    s += " | " + std::string(why ? why : "");
  }
  handmade_aligned_free(m8);
  handmade_aligned_free(m16);
  return s;
}

double FastestReadAnswer(const std::string &path, int runs, std::string *answer) {
  double best = 1e30;
  for (int run = 0; run < runs; ++run) {
    const auto t0 = std::chrono::steady_clock::now();
    *answer = ReadAnswer(path);
    const std::chrono::duration<double> dt = std::chrono::steady_clock::now() - t0;
    best = std::min(best, dt.count());
  }
  return best;
}

// The answer from a child limited in time and in address space: a file that
// makes the reader spin or allocate what a header announces fails here.
std::string LimitedAnswer(const std::string &path, const PixelCheck &check, unsigned seconds,
                          unsigned extraMB) {
  const ChildOutcome c = RunLimitedChild([&] { return ReadAnswer(path, check); }, seconds, extraMB);
  return c.exited ? c.text : "child " + c.describe();
}

int PixelAt(unsigned char **m8, uint16_t **m16, long i, long j) {
  return m8 ? m8[i][j] : m16[i][j];
}

// Every pixel equals want(i, j).
PixelCheck Pixels(std::function<int(long, long)> want) {
  return [want](unsigned char **m8, uint16_t **m16, long w, long h) -> std::string {
    for (long i = 0; i < h; ++i)
      for (long j = 0; j < w; ++j)
        if (PixelAt(m8, m16, i, j) != want(i, j))
          return "pixel (" + std::to_string(i) + ", " + std::to_string(j) + ") is " +
                 std::to_string(PixelAt(m8, m16, i, j)) + ", not " + std::to_string(want(i, j));
    return "";
  };
}
PixelCheck Flat(int v) {
  return Pixels([v](long, long) { return v; });
}

std::string Size(uint64_t w, uint64_t h, int depth) {
  return std::to_string(depth) + " " + std::to_string(w) + "x" + std::to_string(h);
}

const char *const kBeyond = "-3 | TIFF: the header announces more pixels than the file can hold";
const char *const kCutShort = "-3 | TIFF: the file ends before its last pixel";
const char *const kDamaged = "-3 | TIFF: the pixel data is damaged";
const char *const kTooLarge = "-3 | TIFF: the image has more than 2^28 pixels";
const char *const kHugeTiles = "-3 | TIFF: its tiles are far larger than the image";
const char *const kPadding = "-3 | TIFF: its tiles decode to far more than the image";
const char *const kHeldDecodes =
    "-3 | TIFF: its strips or tiles share decodes of more than 256 MB at once";
const char *const kWideFaxRows = "-3 | TIFF: its fax-coded rows are wider than 2^20 pixels";
const char *const kJpegProcess =
    "-3 | TIFF: JPEG data other than sequential Huffman-coded is not read";
const char *const kTooManyBlocks =
    "-3 | TIFF: the header announces more strips or tiles than the file can hold";
const char *const kGuessedCounts = "-3 | TIFF: its strip byte counts are missing or wrong";
const char *const kBadHeader = "-3 | TIFF: the header cannot be read";

// ------------------------------------------------------ hand-made files

Bytes le16(unsigned v) { return {static_cast<char>(v), static_cast<char>(v >> 8)}; }
Bytes le32(uint32_t v) { return le16(v & 0xffff) + le16(v >> 16); }

Tag Shorts(uint16_t tag, std::vector<uint16_t> v) {
  Bytes b;
  for (uint16_t x : v) b += le16(x);
  return {tag, 3, static_cast<uint32_t>(v.size()), b};
}
Tag Longs(uint16_t tag, std::vector<uint32_t> v) {
  Bytes b;
  for (uint32_t x : v) b += le32(x);
  return {tag, 4, static_cast<uint32_t>(v.size()), b};
}

Bytes Build(const Handmade &m) {
  Bytes data;
  std::vector<Handmade::Range> ranges = m.ranges;
  for (const Bytes &b : m.blocks) {
    if (m.ranges.empty())
      ranges.push_back({static_cast<uint32_t>(data.size()), static_cast<uint32_t>(b.size())});
    data += b;
  }
  if (!ranges.empty())
    ranges.back().bytes = static_cast<uint32_t>(ranges.back().bytes + m.lastCountExtra);
  if (data.size() % 2) data += '\0';
  // The directory and the values it points at, for data from dataAt on and
  // the directory at ifd.
  auto directory = [&](uint32_t dataAt, uint32_t ifd) {
    std::vector<uint32_t> offsets, counts;
    for (const Handmade::Range &r : ranges) {
      offsets.push_back(dataAt + r.at);
      counts.push_back(r.bytes);
    }
    std::vector<Tag> tags = {Longs(256, {m.w}),
                             Longs(257, {m.h}),
                             Shorts(258, std::vector<uint16_t>(m.spp, m.bps)),
                             Shorts(259, {m.compression}),
                             Shorts(262, {m.photometric}),
                             Shorts(277, {m.spp})};
    if (m.tileW) {
      tags.push_back(Longs(322, {m.tileW}));
      tags.push_back(Longs(323, {m.tileL}));
      tags.push_back(Longs(324, offsets));
      tags.push_back(Longs(325, counts));
    } else {
      tags.push_back(Longs(273, offsets));
      tags.push_back(Longs(278, {m.rps ? m.rps : m.h}));
      tags.push_back(Longs(279, counts));
    }
    for (const Tag &t : m.extra) tags.push_back(t);
    std::sort(tags.begin(), tags.end(), [](const Tag &a, const Tag &b) { return a.tag < b.tag; });
    uint32_t outside = ifd + 2 + 12 * static_cast<uint32_t>(tags.size()) + 4;
    Bytes entries, values;
    for (const Tag &t : tags) {
      entries += le16(t.tag) + le16(t.type) + le32(t.count);
      if (t.value.size() <= 4) {
        entries += t.value + Bytes(4 - t.value.size(), '\0');
      } else {
        entries += le32(outside + static_cast<uint32_t>(values.size()));
        values += t.value;
        if (values.size() % 2) values += '\0';
      }
    }
    return le16(static_cast<unsigned>(tags.size())) + entries + le32(0) + values;
  };
  Bytes file;
  if (m.dataLast) {
    const uint32_t dirBytes = static_cast<uint32_t>(directory(0, 8).size());
    file = Bytes("II*\0", 4) + le32(8) + directory(8 + dirBytes, 8) + data;
  } else {
    const uint32_t ifd = static_cast<uint32_t>(8 + data.size());
    file = Bytes("II*\0", 4) + le32(ifd) + data + directory(8, ifd);
  }
  if (file.size() < m.padTo) file += Bytes(m.padTo - file.size(), '\0');
  return file;
}

// ------------------------------------------------- files written by libtiff

void PrintTo(const Variant &v, std::ostream *os) { *os << v.name; }

// Writes W x H pixels (rows packed, samples in the machine's order) with
// libtiff. JPEG data is written one strip (or tile) per complete JPEG
// stream, so that libjpeg alone can decode it.
bool WriteVariant(const std::string &path, const Variant &v, uint32_t W, uint32_t H,
                  const Bytes &pixels) {
  TIFF *t = TIFFOpen(path.c_str(), "w");
  if (!t) return false;
  TIFFSetField(t, TIFFTAG_IMAGEWIDTH, W);
  TIFFSetField(t, TIFFTAG_IMAGELENGTH, H);
  TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, v.spp);
  TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, v.bps);
  TIFFSetField(t, TIFFTAG_SAMPLEFORMAT, v.fmt);
  TIFFSetField(t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
  TIFFSetField(t, TIFFTAG_COMPRESSION, v.compression);
  TIFFSetField(t, TIFFTAG_PHOTOMETRIC, v.ycbcr ? PHOTOMETRIC_YCBCR : v.photometric);
  if (v.predictor != PREDICTOR_NONE) TIFFSetField(t, TIFFTAG_PREDICTOR, v.predictor);
  if (v.compression == COMPRESSION_CCITTFAX3) TIFFSetField(t, TIFFTAG_GROUP3OPTIONS, v.group3);
  if (v.zipQuality >= 0) TIFFSetField(t, TIFFTAG_ZIPQUALITY, v.zipQuality);
  if (v.compression == COMPRESSION_JPEG) {
    TIFFSetField(t, TIFFTAG_JPEGQUALITY, 90);
    TIFFSetField(t, TIFFTAG_JPEGTABLESMODE, 0);
    if (v.ycbcr) {
      TIFFSetField(t, TIFFTAG_YCBCRSUBSAMPLING, v.ycbcr, v.ycbcr);
      TIFFSetField(t, TIFFTAG_JPEGCOLORMODE, JPEGCOLORMODE_RGB);
    }
  }
  const size_t rowBytes = (size_t(W) * v.spp * v.bps + 7) / 8;
  bool ok = true;
  if (v.tile) {
    TIFFSetField(t, TIFFTAG_TILEWIDTH, v.tile);
    TIFFSetField(t, TIFFTAG_TILELENGTH, v.tile);
    std::vector<unsigned char> tile(TIFFTileSize(t));
    const size_t tileRow = (size_t(v.tile) * v.spp * v.bps + 7) / 8;
    for (uint32_t y = 0; ok && y < H; y += v.tile)
      for (uint32_t x = 0; ok && x < W; x += v.tile) {
        std::fill(tile.begin(), tile.end(), 0);
        const size_t at = size_t(x) * v.spp * v.bps / 8;
        for (uint32_t k = 0; k < v.tile && y + k < H; ++k)
          std::memcpy(&tile[k * tileRow], &pixels[(y + k) * rowBytes + at],
                      std::min(tileRow, rowBytes - at));
        ok = TIFFWriteTile(t, tile.data(), x, y, 0, 0) >= 0;
      }
  } else {
    TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, v.compression == COMPRESSION_JPEG ? H : v.rps);
    // libtiff's predictors difference the row they are given in place.
    std::vector<char> row(rowBytes);
    for (uint32_t y = 0; ok && y < H; ++y) {
      std::memcpy(row.data(), &pixels[y * rowBytes], rowBytes);
      ok = TIFFWriteScanline(t, row.data(), y, 0) >= 0;
    }
  }
  ok = ok && TIFFWriteDirectory(t);
  TIFFClose(t);
  return ok;
}

// The stored bytes of every strip or tile of a file's first page.
std::vector<Bytes> RawBlocks(const std::string &path) {
  std::vector<Bytes> out;
  TIFF *t = TIFFOpen(path.c_str(), "r");
  if (!t) return out;
  const bool tiled = TIFFIsTiled(t);
  const uint32_t n = tiled ? TIFFNumberOfTiles(t) : TIFFNumberOfStrips(t);
  for (uint32_t i = 0; i < n; ++i) {
    const uint64_t size = TIFFGetStrileByteCount(t, i);
    Bytes b(size, '\0');
    const tmsize_t got =
        tiled ? TIFFReadRawTile(t, i, &b[0], size) : TIFFReadRawStrip(t, i, &b[0], size);
    if (got != static_cast<tmsize_t>(size)) return {};
    out.push_back(b);
  }
  TIFFClose(t);
  return out;
}

// The stored blocks of a W x H 8-bit grey image written by libtiff.
std::vector<Bytes> Blocks(const Variant &v, uint32_t W, uint32_t H, const Bytes &pixels) {
  const std::string p = TempPath(std::string("blocks_") + v.name + ".tif");
  if (!WriteVariant(p, v, W, H, pixels)) return {};
  return RawBlocks(p);
}

Bytes FlatPixels(size_t n, char v) { return Bytes(n, v); }
Bytes NoisePixels(size_t n) {
  std::mt19937 rng(99);
  Bytes b(n, '\0');
  for (char &c : b) c = static_cast<char>(rng());
  return b;
}

// libjpeg's decode of one complete JPEG stream (through the image library,
// with libjpeg's default accurate transform and upsampling), as 8-bit grey
// rows top first (colour by the image library's luma).
std::vector<std::vector<int>> JpegReference(const Bytes &jpeg) {
  std::vector<std::vector<int>> rows;
  FIMEMORY *mem = FreeImage_OpenMemory(reinterpret_cast<BYTE *>(const_cast<char *>(jpeg.data())),
                                       static_cast<DWORD>(jpeg.size()));
  FIBITMAP *b = FreeImage_LoadFromMemory(FIF_JPEG, mem, JPEG_ACCURATE);
  FreeImage_CloseMemory(mem);
  if (!b) return rows;
  if (FreeImage_GetBPP(b) != 8) {
    FIBITMAP *g = FreeImage_ConvertToGreyscale(b);
    FreeImage_Unload(b);
    b = g;
  }
  const unsigned w = FreeImage_GetWidth(b), h = FreeImage_GetHeight(b);
  for (unsigned i = 0; i < h; ++i) {
    const BYTE *line = FreeImage_GetScanLine(b, static_cast<int>(h - 1 - i));
    rows.emplace_back(line, line + w);
  }
  FreeImage_Unload(b);
  return rows;
}


const Variant kGrey8{"grey8", kMB, 1, 8, kU, COMPRESSION_NONE};

Variant Coded(const char *name, uint16_t compression, uint32_t tile) {
  Variant v = kGrey8;
  v.name = name;
  v.compression = compression;
  v.tile = tile;
  v.rps = 1 << 20;
  return v;
}

// A W x H grey file of the blocks written for it by libtiff, as hand-made.
Handmade Grey(uint32_t W, uint32_t H, uint16_t compression, std::vector<Bytes> blocks) {
  Handmade m;
  m.w = W;
  m.h = H;
  m.compression = compression;
  m.blocks = std::move(blocks);
  return m;
}

// The JPEG stream up to its scan, ended there.
Bytes WithoutScan(const Bytes &jpeg) {
  const size_t sos = jpeg.find("\xff\xda");
  return jpeg.substr(0, sos) + "\xff\xd9";
}

namespace {

struct LzwWriter {
  bool oldStyle;
  size_t bytes;
  std::vector<unsigned char> out;
  uint64_t bitPos = 0;
  bool dry = false;  // count only
  bool put(unsigned code, unsigned width) {
    if (bitPos + width > uint64_t(bytes) * 8) return false;
    for (unsigned k = 0; !dry && k < width; ++k) {
      const unsigned bit = oldStyle ? (code >> k) & 1 : (code >> (width - 1 - k)) & 1;
      const uint64_t at = bitPos + k;
      if (bit) out[at / 8] |= oldStyle ? (1u << (at % 8)) : (0x80u >> (at % 8));
    }
    bitPos += width;
    return true;
  }
  // The width of the k-th code after a Clear: it grows once the next free
  // entry (256 + k) passes 2^n - 2 (the old coder: 2^n - 1).
  unsigned width(uint64_t k) const {
    const uint64_t free = 256 + k, shift = oldStyle ? 1 : 0;
    return free < 511 + shift ? 9 : free < 1023 + shift ? 10 : free < 2047 + shift ? 11 : 12;
  }
  uint64_t Chain(uint64_t first) {
    if (!dry) out.assign(bytes, 0);
    bitPos = 0;
    uint64_t total = 0, limit = first;
    unsigned clearWidth = 9;
    for (;;) {
      if (!put(256, clearWidth)) break;
      uint64_t k = 0, len = 0;
      for (; k < limit; ++k) {
        const unsigned w = width(k + 1);
        const unsigned code = k == 0 ? 0 : std::min<unsigned>(256 + k + 1, 4095);
        if (!put(code, w)) break;
        len = k == 0 ? 1 : (code == 256 + k + 1 ? len + 1 : len);
        total += len;
      }
      if (k < limit) break;
      clearWidth = width(k + 1);
      limit = 4862;
    }
    return total;
  }
};

}  // namespace

// The densest stream of `bytes` bytes found by trying every first chain.
Bytes LzwDensest(size_t bytes, bool oldStyle, uint64_t *decoded) {
  LzwWriter w{oldStyle, bytes};
  uint64_t best = 0, bestFirst = 0;
  w.dry = true;
  for (uint64_t first = 1; first <= 4862; ++first) {
    const uint64_t d = w.Chain(first);
    if (d > best) best = d, bestFirst = first;
  }
  w.dry = false;
  *decoded = w.Chain(bestFirst);
  return Bytes(w.out.begin(), w.out.end());
}

namespace {

// Bits in the order of a coder: from the low bit of each byte up (Deflate,
// the old LZW coder) or from the high bit down (LZW).
struct BitWriter {
  bool lowFirst;
  Bytes out;
  uint64_t bits = 0;
  // The low n bits of v; most significant first when msbFirst (codes of
  // MSB-first streams), else least significant first.
  void put(uint32_t v, unsigned n, bool msbFirst) {
    for (unsigned k = 0; k < n; ++k) {
      const unsigned bit = msbFirst ? (v >> (n - 1 - k)) & 1 : (v >> k) & 1;
      if (bits % 8 == 0) out += '\0';
      if (bit) out.back() = static_cast<char>(out.back() | (lowFirst ? 1u << (bits % 8)
                                                                    : 0x80u >> (bits % 8)));
      ++bits;
    }
  }
  void align() { bits = (bits + 7) / 8 * 8; }
};

uint32_t Adler32(const Bytes &d) {
  uint32_t a = 1, b = 0;
  for (unsigned char c : d) {
    a = (a + c) % 65521;
    b = (b + a) % 65521;
  }
  return b << 16 | a;
}

}  // namespace

Bytes LzwClearsThenRow(size_t clears, const Bytes &row, bool oldStyle) {
  BitWriter w{oldStyle};
  // Codes are written from their low bit by the old coder, from their high
  // bit by the current one; a Clear resets the width to 9 bits, and a row
  // of fewer than 250 literals stays at 9.
  for (size_t k = 0; k < clears; ++k) w.put(256, 9, !oldStyle);
  for (unsigned char c : row) w.put(c, 9, !oldStyle);
  w.put(257, 9, !oldStyle);
  return w.out;
}

namespace {

// An empty block of codes of its own: of the literal/length codes only the
// end of block has a length (1; an incomplete code zlib allows for a single
// symbol), no distance code. The code lengths are coded with three code
// length symbols: 18 (a run of 11 to 138 zeros) of length 1, 0 and 1 of
// length 2 (canonical codes 0, 10 and 11); 18 of the 19 code length code
// lengths are sent (HCLEN 14) to reach symbol 1.
void DynamicEmptyBlock(BitWriter *w) {
  w->put(0, 1, false);  // not the last block
  w->put(2, 2, false);  // codes of its own
  w->put(0, 5, false);  // 257 literal/length codes
  w->put(0, 5, false);  // 1 distance code
  w->put(14, 4, false); // 18 code length code lengths
  // In their order 16 17 18 0 8 7 9 6 10 5 11 4 12 3 13 2 14 1.
  const unsigned lengths[18] = {0, 0, 1, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2};
  for (unsigned l : lengths) w->put(l, 3, false);
  w->put(0, 1, true);    // 18: 138 zeros
  w->put(127, 7, false);
  w->put(0, 1, true);    // 18: 118 zeros (literals 138..255)
  w->put(107, 7, false);
  w->put(3, 2, true);    // 1: the end of block
  w->put(2, 2, true);    // 0: no distance code
  w->put(0, 1, true);    // the end of block
}

}  // namespace

Bytes DeflateEmptyBlocksThenRow(size_t empty, const Bytes &row, bool dynamic) {
  BitWriter w{true};
  w.out = Bytes("\x78\x01", 2);
  w.bits = 16;
  for (size_t k = 0; k < empty; ++k) {
    if (dynamic) {
      DynamicEmptyBlock(&w);
      continue;
    }
    w.put(0, 1, false);  // not the last block
    w.put(1, 2, false);  // fixed codes
    w.put(0, 7, true);   // the end-of-block code, 0000000
  }
  w.put(1, 1, false);  // the last block, stored
  w.put(0, 2, false);
  w.align();
  const uint32_t n = static_cast<uint32_t>(row.size());
  w.out += le16(n) + le16(~n & 0xffff) + row;
  const uint32_t adler = Adler32(row);
  for (int s = 24; s >= 0; s -= 8) w.out += static_cast<char>(adler >> s);
  return w.out;
}

Bytes OnOneBlob(uint32_t W, uint32_t strips, uint16_t compression, const Bytes &blob) {
  Handmade m = Grey(W, strips, compression, {blob});
  m.rps = 1;
  m.ranges.assign(strips, {0, static_cast<uint32_t>(blob.size())});
  return Build(m);
}

Bytes WhiteFaxTiles(uint32_t W, uint32_t H, uint32_t tw, uint32_t tl, const Bytes &blob,
                    std::vector<Handmade::Range> ranges) {
  Handmade m = Grey(W, H, COMPRESSION_CCITTFAX4, {blob});
  m.bps = 1;
  m.photometric = PHOTOMETRIC_MINISWHITE;
  m.tileW = tw;
  m.tileL = tl;
  m.ranges = std::move(ranges);
  return Build(m);
}

Handmade FloatsOneToTwelve() {
  Bytes floats;
  for (int k = 1; k <= 12; ++k) {
    const float f = static_cast<float>(k);
    floats += Bytes(reinterpret_cast<const char *>(&f), 4);
  }
  Handmade r = Grey(4, 3, COMPRESSION_NONE,
                    {floats.substr(0, 16), floats.substr(16, 16), floats.substr(32, 16)});
  r.bps = 32;
  r.extra.push_back(Shorts(TIFFTAG_SAMPLEFORMAT, {SAMPLEFORMAT_IEEEFP}));
  r.rps = 1;
  return r;
}

// ------------------------------------------------------------ oracles

PixelCheck PnmPixels(const std::string &path) {
  const std::string b = ReadWholeFile(path);
  // The magic number, the width, the height (and the maxval of a PGM),
  // each after blanks, then one blank and the raster.
  size_t at = 2;
  long fields[3] = {0, 0, 0};
  const bool pbm = b.compare(0, 2, "P4") == 0, pgm = b.compare(0, 2, "P5") == 0;
  for (int k = 0; k < (pbm ? 2 : 3) && (pbm || pgm); ++k) {
    while (at < b.size() && std::isspace(static_cast<unsigned char>(b[at]))) ++at;
    while (at < b.size() && std::isdigit(static_cast<unsigned char>(b[at])))
      fields[k] = fields[k] * 10 + (b[at++] - '0');
  }
  const long w = fields[0], h = fields[1], rowBytes = pbm ? (w + 7) / 8 : w;
  const std::string raster = at < b.size() ? b.substr(at + 1) : "";
  if (!(pbm || (pgm && fields[2] == 255)) || w < 1 || h < 1 ||
      raster.size() < static_cast<size_t>(rowBytes * h))
    return [path](unsigned char **, uint16_t **, long, long) {
      return path + " is not a raw PBM or 8-bit PGM";
    };
  return [raster, pbm, w, h, rowBytes](unsigned char **m8, uint16_t **m16, long mw,
                                       long mh) -> std::string {
    if (mw != w || mh != h)
      return "the oracle is " + std::to_string(w) + "x" + std::to_string(h);
    return Pixels([&](long i, long j) {
      const size_t at = i * rowBytes + (pbm ? j / 8 : j);
      const unsigned char byte = static_cast<unsigned char>(raster[at]);
      return pbm ? ((byte >> (7 - j % 8)) & 1 ? 0 : 255) : int(byte);
    })(m8, m16, mw, mh);
  };
}

Bytes PackBitsStream(const Bytes &data) {
  Bytes out;
  size_t k = 0;
  while (k < data.size()) {
    size_t run = 1;
    while (k + run < data.size() && run < 128 && data[k + run] == data[k]) ++run;
    if (run >= 2) {
      out += static_cast<char>(1 - static_cast<int>(run));
      out += data[k];
      k += run;
      continue;
    }
    // Literal bytes up to the next pair of equal ones.
    size_t n = 1;
    while (k + n < data.size() && n < 128 &&
           !(k + n + 1 < data.size() && data[k + n] == data[k + n + 1]))
      ++n;
    out += static_cast<char>(n - 1);
    out += data.substr(k, n);
    k += n;
  }
  return out;
}

}  // namespace tifftest
