// Oriented window extraction and integer-to-float window conversion.
//
// Images are row-pointer matrices img[y][x] (y the row, row 0 at the top);
// rows need not be contiguous. A window is nRows x nCols; out must hold nRows
// rows of nCols elements and is allocated by the caller. (row0, col0) is the
// top-left input pixel of the region that is read.
//
// Orientation codes (out[r][k] = s(Y, X), 0 <= r < nRows, 0 <= k < nCols):
//   0  Y = row0 + r            X = col0 + k             unchanged
//   1  Y = row0 + nCols-1-k    X = col0 + r             turned 90 deg clockwise
//   2  Y = row0 + nRows-1-r    X = col0 + nCols-1-k     turned 180 deg
//   3  Y = row0 + k            X = col0 + nRows-1-r     turned 90 deg counter-clockwise
//   4  Y = row0 + nRows-1-r    X = col0 + k             rows reversed
//   5  Y = row0 + nCols-1-k    X = col0 + nRows-1-r     anti-transposed
//   6  Y = row0 + r            X = col0 + nCols-1-k     columns reversed
//   7  Y = row0 + k            X = col0 + r             transposed
// Even codes read an nRows x nCols input region, odd codes an nCols x nRows
// one (nCols rows tall), always starting at (row0, col0).
// With a background bg, s(Y, X) = img[Y][X] - bg[Y][X] when the image pixel is
// brighter, else 0 (clipped, never wrapped); without one s = img[Y][X].
//
// Border rule: none. The caller guarantees that the region read lies inside
// the image and the background (the image-pair reader checks it).
//
// Results of the oriented copies: 0 on success (also for an empty window,
// which writes nothing); -1 for an orientation outside 0..7, with or without a
// background, and then nothing is written.
//
// Thread safety: no state; each call reads its inputs and writes only out.
#pragma once

#include <cstdint>

// 8-bit oriented window; bg may be NULL.
int submat1(unsigned char **img, unsigned char **bg, unsigned char **out,
            int nRows, int nCols, int row0, int col0, int orient);
// 16-bit oriented window without background.
int submats(uint16_t **img, uint16_t **out, int nRows, int nCols, int row0, int col0,
            int orient);
// 16-bit oriented window; bg may be NULL.
int submats1(uint16_t **img, uint16_t **bg, uint16_t **out, int nRows, int nCols,
             int row0, int col0, int orient);

// out[i][j] = (float)img[row0 + i][col0 + j], exact for every pixel value.
// Nothing is done when nRows < 1 or nCols < 1.
void ExtractMatUChar(unsigned char **img, float **out, int nRows, int nCols, int row0,
                     int col0);
// The same for unsigned 16-bit pixels (65535 gives 65535.0f).
void ExtractMatSChar(uint16_t **img, float **out, int nRows, int nCols, int row0,
                     int col0);
