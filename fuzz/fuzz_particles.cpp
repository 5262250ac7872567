// Particle lists ("%P3D0001"), time-resolved sets ("%P3D0002") and path files
// ("%P3D0003"): every reader on every input.
#include "fuzz_file.h"
#include "particles/GestPart.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static FuzzFile file(".bin");
  if (!file.write(data, size)) return 0;
  int h1, h2, h3;
  float f1, f2, f3, f4;
  Particles3D p;
  InitParticles3D(&p);
  FuzzTrace("ReadFilePart3D", ReadFilePart3D(file.path(), &p, &h1, &h2, &h3, &f1, &f2, &f3, &f4));
  DeAllocParticles3D(&p);
  ParticlesTR s;
  Init_ParticlesTR(&s);
  FuzzTrace("ReadFilePartTR", ReadFilePartTR(file.path(), &s, &h1, &h2, &h3, &f1, &f2, &f3, &f4));
  DeAlloc_ParticlesTR(&s);
  Percorso q;
  Init_Percorso(&q);
  FuzzTrace("ReadFilePercorso", ReadFilePercorso(file.path(), &q));
  DeAlloc_Percorso(&q);
  return 0;
}
