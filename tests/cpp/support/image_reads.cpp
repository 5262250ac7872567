/*
 * ReadImageGuarded does the work of every read here: it sets the readers' guard columns, calls the
 * reader, copies the pixels into a ReaderAnswer, counts changed guard bytes, frees the matrices
 * and takes the refusal reason. ReadImageWith is that read without guards, which
 * ExpectEachFailureInTurn repeats under a failure hook; NetpbmGrey builds a reference apart from
 * any reader.
 */
#include "support/image_reads.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>

#include "foundation/ReadImg.h"
#include "foundation/all_deall.h"
#include "support/test_files.h"

ReaderAnswer ReadImageWith(ImageReader reader, const std::string &path) {
  long touched = 0;
  return ReadImageGuarded(reader, path, 0, &touched);
}

// hook(n) arms the n-th counted event to fail, and hook(0) after the read must give 0 for that
// failure to have been reached; a file with three such events fails at n = 1, 2, 3, reads whole at
// n = 4 and returns 3.
int ExpectEachFailureInTurn(int (*hook)(int), int rc, const std::string &why,
                            ImageReader reader, const std::string &path,
                            const ReaderAnswer &whole) {
  for (int n = 1; n <= 20; ++n) {
    hook(n);
    const ReaderAnswer a = ReadImageWith(reader, path);
    const bool reached = hook(0) == 0;
    if (!reached) {
      EXPECT_EQ(a.rc, whole.rc);
      EXPECT_EQ(a.px, whole.px);
      return n - 1;
    }
    EXPECT_EQ(a.rc, rc) << "failure " << n;
    EXPECT_EQ(a.why, why) << "failure " << n;
  }
  ADD_FAILURE() << path << ": still failing after 20 failures";
  return 20;
}

int ExpectEachFailedAllocationIsOutOfMemory(ImageReader reader, const std::string &path,
                                            const ReaderAnswer &whole) {
  return ExpectEachFailureInTurn(ImgFailAllocAfter_ForTest, -1, "out of memory", reader, path,
                                 whole);
}

ReaderAnswer ReadImageGuarded(ImageReader reader, const std::string &path, int columns,
                              long *touched) {
  ReaderAnswer a;
  unsigned char **o8 = nullptr;
  uint16_t **o16 = nullptr;
  // The previous guard count comes back and is restored right after the read, so later reads get
  // no guards.
  const int before = ImgRowGuard_ForTest(columns);
  a.rc = reader(path.c_str(), &a.w, &a.h, &o8, &o16);
  ImgRowGuard_ForTest(before);
  *touched = 0;
  // Only codes 1 (8-bit) and 2 (16-bit) bring matrices; any other code leaves px empty and
  // *touched 0.
  if (a.rc == 1 || a.rc == 2) {
    const size_t size = a.rc == 1 ? 1 : 2;
    for (long r = 0; r < a.h; ++r) {
      const unsigned char *row =
          a.rc == 1 ? o8[r] : reinterpret_cast<const unsigned char *>(o16[r]);
      for (long c = 0; c < a.w; ++c) a.px.push_back(a.rc == 1 ? o8[r][c] : o16[r][c]);
      // Guard bytes follow each row's w samples: for 16-bit rows with w = 10 and columns = 2 they
      // are bytes 20 to 23, and each no longer holding 0xA5 counts.
      for (size_t b = size * static_cast<size_t>(a.w); b < size * (a.w + columns); ++b)
        *touched += row[b] != 0xA5;
    }
  }
  handmade_aligned_free(o8);
  handmade_aligned_free(o16);
  const char *why = ImgRefusalDetail(path.c_str());
  a.why = why ? why : "";
  return a;
}

bool NetpbmGrey(const std::string &ppm, ReaderAnswer *grey) {
  const std::string b = ReadWholeFile(ppm);
  unsigned w = 0, h = 0, maxval = 0;
  int used = 0;
  if (std::sscanf(b.c_str(), "P6 %u %u %u%n", &w, &h, &maxval, &used) != 3 || maxval == 0 ||
      maxval > 255 || used == 0)
    return false;
  // %n gives the offset just past maxval, and one more byte skips the whitespace before the
  // samples: "P6 2 1 255\n" starts at 11 and needs 17 bytes.
  const size_t start = static_cast<size_t>(used) + 1;
  if (b.size() < start + 3 * size_t(w) * h) return false;
  grey->rc = 1;
  grey->w = w;
  grey->h = h;
  grey->px.clear();
  for (size_t i = 0; i < size_t(w) * h; ++i) {
    double v[3];
    for (int k = 0; k < 3; ++k)
      v[k] = static_cast<unsigned char>(b[start + 3 * i + k]) * 255.0 / maxval;
    const double luma = 0.2126 * v[0] + 0.7152 * v[1] + 0.0722 * v[2];
    // Adding 0.5 before floor rounds halves up; pure red 255 gives 54.2, so 54.
    grey->px.push_back(static_cast<int>(std::floor(luma + 0.5)));
  }
  return true;
}
