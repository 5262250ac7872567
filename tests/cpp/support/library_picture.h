// A picture as the image library itself decodes it, the independent reader
// the tests check written images against (our own readers refuse several of
// the formats the writers make).
#pragma once

#include <FreeImage.h>

#include <string>
#include <vector>

// Rows from the top, each pixel as an unsigned value (16-bit samples for a
// 16-bit picture, else the first byte of each pixel). w = h = 0 when the
// library cannot read path.
struct LibraryPicture {
  int w = 0, h = 0, bpp = 0;
  FREE_IMAGE_TYPE type = FIT_UNKNOWN;
  std::vector<std::vector<unsigned>> px;
};

// The format from the file's content, then the library's load. The TIFF
// plug-in's notes on standard error are silenced.
LibraryPicture LoadWithLibrary(const std::string &path);
