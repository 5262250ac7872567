// Pre-processing job files ("%IMPR001"): the reader, the checks that derive
// the sequence, the input and output names of the first image numbers as the
// job composes them, and the minimum images it looks for (read from the
// job's folder; the seeds name none that exists).
#include <algorithm>
#include <cstring>
#include <memory>

#include "fuzz_file.h"
#include "preproc/NomeImg.h"
#include "preproc/imgPreProc.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  FuzzPixelCap();
  FuzzQuiet();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static FuzzDir dir;
  dir.clear();
  if (!dir.write("job.cfg", std::string(reinterpret_cast<const char *>(data), size))) return 0;
  std::unique_ptr<ImgPreProc> r(new ImgPreProc());
  initImgPreProc(r.get());
  InDir in(dir);
  if (FuzzTrace("leggiCfgImgPreProc", leggiCfgImgPreProc("job.cfg", r.get())) == 0 &&
      FuzzTrace("checkAndInitImgPreProc", checkAndInitImgPreProc(r.get())) == 0) {
    char name[MAX_CHAR], text[MAX_CHAR];
    const int nCams = std::min(r->nCams, 3);
    for (int k = 0; k < 3; k++) {
      const long long n = r->firstRun + (long long)k * r->step;
      if (n > r->lastImg) break;
      for (int c = 0; c < nCams; c++)
        for (int e = 0; e < r->nExp && e < 2; e++) {
          int code = nomeImg(name, sizeof name, r->inRoot, (int)n, r->espCode[e], c, r->cams[c],
                             r->bothInFile);
          if (code) errorNomeImg(code, text);
          if (r->namingMode == 0) {
            code = nomeImg(name, sizeof name, r->outRoot, (int)n, r->espCode[e], c, r->cams[c],
                           r->bothInFile);
            if (code) errorNomeImg(code, text);
          }
        }
    }
    FuzzTrace("readMinImgs", readMinImgs(r.get(), text, "job.cfg"));
  }
  deallocImgPreProc(r.get());
  return 0;
}
