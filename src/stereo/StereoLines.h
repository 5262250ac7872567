// Private helpers of the stereo file readers: a file that closes itself and a
// line counter that turns the first failing read into minus its file line.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>

#include "foundation/Leggicfg.h"
#include "foundation/TomTypes.h"

namespace stereo_detail {

struct ChiudiFile {
  void operator()(FILE *f) const {
    if (f) std::fclose(f);
  }
};
using FileAperto = std::unique_ptr<FILE, ChiudiFile>;

inline uint64_t ValoreTag(const char *t) {
  uint64_t v;
  std::memcpy(&v, t, 8);
  return v;
}

// Reads value lines one after the other. Once a read fails, later reads do
// nothing and Esito() keeps minus the file line of the failure (tag line 1,
// comment lines counted); fields read before it keep their values.
class Righe {
 public:
  explicit Righe(FILE *f) : f_(f) {}
  bool Ok() const { return esito_ == 0; }
  int Esito() const { return esito_; }
  // Lines consumed after the tag so far.
  int Lette() const { return tot_; }
  // Marks the line just read as bad (a value that converted but is unusable).
  void Rifiuta() {
    if (esito_ == 0) esito_ = -(tot_ + 1);
  }
  bool Int(int *v) { return Ok() && Passo(LeggiCfgInt(f_, v)); }
  bool Dbl(double *v) { return Ok() && Passo(LeggiCfgDouble(f_, v)); }
  bool Real(Tom_Real *v) { return Ok() && Passo(LeggiCfg_Tom_Real(f_, v)); }
  bool Str(char *v) { return Ok() && Passo(LeggiCfgStringa(f_, v)); }
  // Reads an int line into a long field.
  bool Long(long *v) {
    int t = static_cast<int>(*v);
    if (!Int(&t)) return false;
    *v = t;
    return true;
  }

 private:
  bool Passo(int r) {
    if (r < 0) {
      esito_ = r - tot_ - 1;
      return false;
    }
    tot_ += r;
    return true;
  }
  FILE *f_;
  int tot_ = 0;
  int esito_ = 0;
};

}  // namespace stereo_detail
