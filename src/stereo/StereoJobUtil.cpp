// Steps shared by the stereo batch jobs (contract in StereoJobUtil.h).
#include "stereo/StereoJobUtil.h"

#include <omp.h>

#include <cstdio>

#include "foundation/GestErr.h"
#include "foundation/ImgPair.h"
#include "foundation/OutFunText.h"
#include "foundation/all_deall.h"
#include "stereo/StereoCfg.h"

namespace stereo_job {

int LeggiCamera(const SPIVinput *s, datiproc *dp, int k, const char *numero, char *ext, char *name) {
  char root[MAX_CHAR];
  int modo = s->Sfas;
  int n;
  if (s->Sfas == 4 || s->Sfas == -4) {
    n = std::snprintf(root, sizeof root, "%s", s->ImgRoot);
    modo = s->Sfas + k;
  } else {
    n = std::snprintf(root, sizeof root, "%s%d_", s->ImgRoot, k);
  }
  if (n < 0 || n >= static_cast<int>(sizeof root)) {
    std::snprintf(name, MAX_CHAR, "%.200s...", s->ImgRoot);
    return -16;
  }
  dp->ImgA[k] = dp->ImgB[k] = nullptr;
  dp->SImgA[k] = dp->SImgB[k] = nullptr;
  const int r = LeggiEstraiImg(s->InDir, root, numero, ext, &dp->ImgA[k], &dp->ImgB[k],
                               &dp->SImgA[k], &dp->SImgB[k], dp->ImgW, dp->ImgH, s->RigaPart,
                               s->ColPart, modo, s->FlagRotImg, name);
  if (r > 0) dp->tipo = r;
  return r;
}

void RilasciaLetteCamera(datiproc *dp, int k) {
  handmade_aligned_free(dp->ImgA[k]);
  handmade_aligned_free(dp->ImgB[k]);
  handmade_aligned_free(dp->SImgA[k]);
  handmade_aligned_free(dp->SImgB[k]);
  dp->ImgA[k] = dp->ImgB[k] = nullptr;
  dp->SImgA[k] = dp->SImgB[k] = nullptr;
}

void TestoLettura(char *msg, int r, const char *name, const char *tag) {
  if (r == -2000)
    Err_Disparity(msg, -13, name, tag);
  else if (r == -1000)
    Err_Disparity(msg, -5, name);
  else if (r == 2 || r == -4015)
    Err_Disparity(msg, -4015, name);
  else if (r == -8)
    Err_Disparity(msg, -1, name);
  else
    Err_Disparity(msg, -6, r < 0 ? -r : r, name);
}

void Avanzamento(double t0, int total, int done) {
  if (done <= 0) return;
  const double trascorso = omp_get_wtime() - t0;
  char a[32], b[32], txt[96];
  DoubleSecToTime(a, trascorso);
  DoubleSecToTime(b, (double)(total - done) * trascorso / done);
  std::snprintf(txt, sizeof txt, "ttot=%s,Manca=%s", a, b);
  VideoOut(txt);
}

void LogNome(long flagLog, const char *text) {
  if (flagLog & 1)
    Video_e_LogProveOut(text);
  else
    VideoOut(text);
}

UnLivello::UnLivello() : vecchio_(omp_get_max_active_levels()) { omp_set_max_active_levels(1); }
UnLivello::~UnLivello() { omp_set_max_active_levels(vecchio_); }

}  // namespace stereo_job
