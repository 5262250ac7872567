// Oriented window copies and window conversions to float.
#include "foundation/WinExtract.h"

#include <cstring>

namespace {

// The clipped difference: a pixel not brighter than its background is 0, so
// a darker pixel never wraps around to a bright one.
template <typename T>
inline T clipSub(T v, T b) {
  return v > b ? static_cast<T>(v - b) : static_cast<T>(0);
}

// Even codes: one output row per input row. reverseRows picks the input row
// from the bottom of the region, reverseCols walks each row backwards.
template <typename T>
void copyEven(T **img, T **bg, T **out, int nRows, int nCols, int row0, int col0,
              bool reverseRows, bool reverseCols) {
  for (int r = 0; r < nRows; ++r) {
    const int y = reverseRows ? row0 + nRows - 1 - r : row0 + r;
    const T *src = img[y] + col0;
    T *dst = out[r];
    if (!bg) {
      if (!reverseCols) {
        std::memcpy(dst, src, sizeof(T) * static_cast<size_t>(nCols));
      } else {
        for (int k = 0; k < nCols; ++k) dst[k] = src[nCols - 1 - k];
      }
    } else {
      const T *b = bg[y] + col0;
      if (!reverseCols) {
        for (int k = 0; k < nCols; ++k) dst[k] = clipSub(src[k], b[k]);
      } else {
        for (int k = 0; k < nCols; ++k)
          dst[k] = clipSub(src[nCols - 1 - k], b[nCols - 1 - k]);
      }
    }
  }
}

// Odd codes: one output row per input column of an nCols x nRows region.
// reverseX takes the input columns from the right, reverseY reads each column
// from the bottom up.
template <typename T>
void copyOdd(T **img, T **bg, T **out, int nRows, int nCols, int row0, int col0,
             bool reverseX, bool reverseY) {
  for (int r = 0; r < nRows; ++r) {
    const int x = reverseX ? col0 + nRows - 1 - r : col0 + r;
    T *dst = out[r];
    for (int k = 0; k < nCols; ++k) {
      const int y = reverseY ? row0 + nCols - 1 - k : row0 + k;
      dst[k] = bg ? clipSub(img[y][x], bg[y][x]) : img[y][x];
    }
  }
}

template <typename T>
int orientedCopy(T **img, T **bg, T **out, int nRows, int nCols, int row0, int col0,
                 int orient) {
  if (orient < 0 || orient > 7) return -1;
  if (nRows < 1 || nCols < 1) return 0;
  switch (orient) {
    case 0: copyEven(img, bg, out, nRows, nCols, row0, col0, false, false); break;
    case 2: copyEven(img, bg, out, nRows, nCols, row0, col0, true, true); break;
    case 4: copyEven(img, bg, out, nRows, nCols, row0, col0, true, false); break;
    case 6: copyEven(img, bg, out, nRows, nCols, row0, col0, false, true); break;
    case 1: copyOdd(img, bg, out, nRows, nCols, row0, col0, false, true); break;
    case 3: copyOdd(img, bg, out, nRows, nCols, row0, col0, true, false); break;
    case 5: copyOdd(img, bg, out, nRows, nCols, row0, col0, true, true); break;
    case 7: copyOdd(img, bg, out, nRows, nCols, row0, col0, false, false); break;
  }
  return 0;
}

template <typename T>
void toFloat(T **img, float **out, int nRows, int nCols, int row0, int col0) {
  if (nRows < 1 || nCols < 1) return;
  for (int i = 0; i < nRows; ++i) {
    const T *src = img[row0 + i] + col0;
    float *dst = out[i];
    for (int j = 0; j < nCols; ++j) dst[j] = static_cast<float>(src[j]);
  }
}

}  // namespace

int submat1(unsigned char **img, unsigned char **bg, unsigned char **out, int nRows,
            int nCols, int row0, int col0, int orient) {
  return orientedCopy(img, bg, out, nRows, nCols, row0, col0, orient);
}

int submats(uint16_t **img, uint16_t **out, int nRows, int nCols, int row0, int col0,
            int orient) {
  return orientedCopy<uint16_t>(img, nullptr, out, nRows, nCols, row0, col0, orient);
}

int submats1(uint16_t **img, uint16_t **bg, uint16_t **out, int nRows, int nCols,
             int row0, int col0, int orient) {
  return orientedCopy(img, bg, out, nRows, nCols, row0, col0, orient);
}

void ExtractMatUChar(unsigned char **img, float **out, int nRows, int nCols, int row0,
                     int col0) {
  toFloat(img, out, nRows, nCols, row0, col0);
}

void ExtractMatSChar(uint16_t **img, float **out, int nRows, int nCols, int row0,
                     int col0) {
  toFloat(img, out, nRows, nCols, row0, col0);
}
