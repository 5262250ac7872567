// Image-name templates as the pre-processing job expands and classifies them:
// input = 5 bytes of arguments (image number, exposure, camera index, camera
// number, frames in one file, output buffer size), then the template text.
#include <cstring>
#include <string>

#include "fuzz_file.h"
#include "foundation/TomTypes.h"
#include "preproc/NomeImg.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 5) return 0;
  // Image numbers around 0 and the extremes, where padding and parity matter.
  static const int kNum[] = {-1, 0, 1, 2, 7, 12, 99999, 2147483647, -2147483647 - 1};
  const int nImg = kNum[data[0] % 9] ^ (data[0] / 9) % 3;
  const int esp = data[1] & 1, bothInFile = (data[1] >> 1) & 1;
  const int camIdx = data[2] & 3, camNum = (int8_t)data[3];
  // A short buffer now and then: the name must be cut, never overrun.
  const size_t outSize = data[4] < 16 ? data[4] : MAX_CHAR;
  std::string tmpl(reinterpret_cast<const char *>(data + 5), size - 5);
  if (tmpl.size() >= MAX_CHAR) tmpl.resize(MAX_CHAR - 1);
  tmpl = tmpl.c_str();  // the template as a field holds it: up to its first NUL
  char *out = new char[outSize ? outSize : 1];
  char text[128];
  const int code = nomeImg(outSize ? out : nullptr, outSize, tmpl.c_str(), nImg, esp, camIdx,
                           camNum, bothInFile);
  errorNomeImg(code, text);
  isTimeResolvedNomeImg(tmpl.c_str());
  frameNomeImg(tmpl.c_str());
  checkBrackets(tmpl.c_str());
  delete[] out;
  return 0;
}
