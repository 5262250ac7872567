/*
 * Loads a picture through FreeImage with standard error sent to /dev/null during detection and
 * load, then restores it and copies each row's pixels, top row first.
 */
#include "support/library_picture.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>

LibraryPicture LoadWithLibrary(const std::string &path) {
  LibraryPicture pic;
  // FreeImage's TIFF plug-in lists every EXIF tag the system libtiff does not
  // know on stderr; keep the test log readable.
  fflush(stderr);
  const int saved = dup(2);
  const int devnull = open("/dev/null", O_WRONLY);
  if (devnull >= 0) dup2(devnull, 2);
  FREE_IMAGE_FORMAT fif = FreeImage_GetFileType(path.c_str(), 0);
  FIBITMAP *b = fif == FIF_UNKNOWN ? nullptr : FreeImage_Load(fif, path.c_str(), 0);
  // Flushed before restoring, so the plug-in's buffered notes still go to /dev/null.
  fflush(stderr);
  if (saved >= 0) {
    dup2(saved, 2);
    close(saved);
  }
  if (devnull >= 0) close(devnull);
  if (!b) return pic;
  pic.w = (int)FreeImage_GetWidth(b);
  pic.h = (int)FreeImage_GetHeight(b);
  pic.bpp = (int)FreeImage_GetBPP(b);
  pic.type = FreeImage_GetImageType(b);
  const unsigned bytes = pic.bpp / 8 > 0 ? pic.bpp / 8 : 1;
  for (int r = 0; r < pic.h; ++r) {
    // FreeImage keeps the bottom row first, so row r from the top is scan line h - 1 - r.
    const BYTE *line = FreeImage_GetScanLine(b, pic.h - 1 - r);
    std::vector<unsigned> row;
    for (int x = 0; x < pic.w; ++x)
      row.push_back(pic.bpp == 16 ? ((const uint16_t *)line)[x] : line[(size_t)x * bytes]);
    pic.px.push_back(row);
  }
  FreeImage_Unload(b);
  return pic;
}
