// The image numbers a batch job visits (contract in ImgNumeri.h).
#include "foundation/ImgNumeri.h"

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <new>
#include <string>

#include "foundation/ImgPair.h"
#include "foundation/Leggicfg.h"
#include "foundation/ReadSeq.h"
#include "foundation/TomTypes.h"

namespace {

// Number texts longer than this name no file a job can read (the jobs allow
// ten digits); a text one longer (mode 12's n + 1) still fits a long long.
constexpr int kMaxCifre = 12;

// One numbered file name: cartella + testa + <number text> + coda [+ rest].
struct Schema {
  const SerieImg *serie;
  int modo;
  std::string cartella;  // up to the last '/' before the number, "" = here
  std::string testa;     // the entry name's start
  std::string coda;      // the entry name's end (after the number, up to '/')
  std::string resto;     // the name past that entry ('/' first), or ""
};

struct ChiudiDir {
  void operator()(DIR *d) const { closedir(d); }
};

std::string Cartella(const std::string &nome) {
  const size_t b = nome.rfind('/');
  return b == std::string::npos ? std::string() : nome.substr(0, b + 1);
}

std::string Mostrata(const std::string &cartella) { return cartella.empty() ? "./" : cartella; }

// Where the number sits in the names of one naming mode: the names of two
// number texts that differ at every character share exactly the text before
// and after the number. false when the names do not fit a name buffer.
bool Scomponi(const SerieImg &s, int modo, int digits, Schema *out) {
  const std::string zeri(digits, '0'), due(digits, '2');
  char a[MAX_CHAR], b[MAX_CHAR];
  if (CreaNome(s.dir, s.root, zeri.c_str(), s.ext, modo, a) != 0 ||
      CreaNome(s.dir, s.root, due.c_str(), s.ext, modo, b) != 0)
    return false;
  const size_t la = std::strlen(a), lb = std::strlen(b);
  size_t p = 0;
  while (p < la && p < lb && a[p] == b[p]) p++;
  size_t q = 0;
  while (q < la - p && q < lb - p && a[la - 1 - q] == b[lb - 1 - q]) q++;
  const std::string prima(a, p), dopo(a + la - q, q);
  out->serie = &s;
  out->modo = modo;
  out->cartella = Cartella(prima);
  out->testa = prima.substr(out->cartella.size());
  const size_t barra = dopo.find('/');
  out->coda = dopo.substr(0, barra);
  out->resto = barra == std::string::npos ? std::string() : dopo.substr(barra);
  return true;
}

// The number whose file of this schema the entry is, when it is one in
// [first, last]: the text between head and tail read as a number and the
// whole name composed again for it (in mode 12 the name carries n + 1).
bool Numero(const Schema &sc, const char *voce, int digits, int first, int last, int *n) {
  const size_t lv = std::strlen(voce), lt = sc.testa.size(), lc = sc.coda.size();
  if (lv <= lt + lc || sc.testa.compare(0, lt, voce, lt) != 0 ||
      sc.coda.compare(0, lc, voce + lv - lc, lc) != 0)
    return false;
  const size_t cifre = lv - lt - lc;
  if (cifre > static_cast<size_t>(kMaxCifre) + 1) return false;
  long long v = 0;
  for (size_t i = lt; i < lt + cifre; i++) {
    if (voce[i] < '0' || voce[i] > '9') return false;
    v = 10 * v + (voce[i] - '0');
  }
  if (sc.modo == 12) v -= 1;
  if (v < first || v > last) return false;
  char testo[kMaxCifre + 2], nome[MAX_CHAR];
  if (CreaNumero(static_cast<int>(v), digits, testo) != 0 ||
      CreaNome(sc.serie->dir, sc.serie->root, testo, sc.serie->ext, sc.modo, nome) != 0)
    return false;
  if (sc.cartella + voce + sc.resto != nome) return false;
  if (!sc.resto.empty() && access(nome, F_OK) != 0) return false;
  *n = static_cast<int>(v);
  return true;
}

// A sequence file's present numbers: [1, its last number] within the range.
int TrattoSeq(const SerieImg &s, int first, int last, std::vector<NumeriImg::Tratto> *tratti,
              std::string *mancante) {
  char nome[MAX_CHAR];
  const int m = std::snprintf(nome, sizeof nome, "%s%s%s", s.dir ? s.dir : "",
                              s.root ? s.root : "", s.ext ? s.ext : "");
  if (m < 0 || m >= static_cast<int>(sizeof nome)) return 0;
  long long ultimo = 0;
  const int r = UltimoNumeroSeq(nome, &ultimo);
  if (r == -16) {
    // A missing file in a folder that is there is a missing image; a missing
    // folder is the job's input that cannot be read.
    const std::string c = Cartella(nome);
    std::unique_ptr<DIR, ChiudiDir> d(opendir(c.empty() ? "." : c.c_str()));
    if (!d) {
      *mancante = Mostrata(c);
      return -3;
    }
    return 0;
  }
  const long long a = std::max(1LL, static_cast<long long>(first));
  const long long b = std::min(ultimo, static_cast<long long>(last));
  if (r == 0 && a <= b) tratti->push_back({static_cast<int>(a), static_cast<int>(b)});
  return 0;
}

int Trova(const SerieImg *serie, int nSerie, int digits, int first, int last, NumeriImg *out,
          std::string *mancante) {
  std::vector<NumeriImg::Tratto> presenti;
  std::map<std::string, std::vector<Schema>> perCartella;
  for (int k = 0; k < nSerie; k++) {
    const SerieImg &s = serie[k];
    if (EstensioneSeq(s.ext)) {
      if (TrattoSeq(s, first, last, &presenti, mancante) != 0) return -3;
      continue;
    }
    // No number text of this width: the reader composes no name at all.
    if (digits < 1 || digits > kMaxCifre) continue;
    int modi[2];
    const int quanti = ModiNomeCoppia(s.pairMode, modi);
    for (int i = 0; i < quanti; i++) {
      Schema sc;
      if (Scomponi(s, modi[i], digits, &sc)) perCartella[sc.cartella].push_back(sc);
    }
  }

  std::vector<int> numeri;
  for (const auto &voce : perCartella) {
    const std::string &c = voce.first;
    std::unique_ptr<DIR, ChiudiDir> d(opendir(c.empty() ? "." : c.c_str()));
    if (!d) {
      *mancante = Mostrata(c);
      return -3;
    }
    while (const dirent *e = readdir(d.get())) {
      for (const Schema &sc : voce.second) {
        int n;
        if (Numero(sc, e->d_name, digits, first, last, &n)) numeri.push_back(n);
      }
    }
  }
  std::sort(numeri.begin(), numeri.end());
  numeri.erase(std::unique(numeri.begin(), numeri.end()), numeri.end());
  for (int n : numeri) presenti.push_back({n, n});
  std::sort(presenti.begin(), presenti.end(),
            [](const NumeriImg::Tratto &x, const NumeriImg::Tratto &y) { return x.primo < y.primo; });

  // Each run of present numbers is followed by the first missing number (its
  // reader reports it); the range's first number is visited in any case.
  out->Aggiungi(first, first);
  for (const NumeriImg::Tratto &p : presenti)
    out->Aggiungi(p.primo, std::min(static_cast<long long>(p.ultimo) + 1, static_cast<long long>(last)));
  return 0;
}

}  // namespace

void NumeriImg::Aggiungi(long long a, long long b) {
  if (b < a) return;
  if (!tratti.empty() && a <= static_cast<long long>(tratti.back().ultimo) + passo) {
    Tratto &t = tratti.back();
    if (b > t.ultimo) {
      quanti += (b - t.ultimo) / passo;
      t.ultimo = static_cast<int>(b);
    }
    return;
  }
  prima.push_back(quanti);
  tratti.push_back({static_cast<int>(a), static_cast<int>(b)});
  quanti += (b - a) / passo + 1;
}

int NumeriImg::Numero(long long i) const {
  // The last run starting at or before i.
  const size_t k = static_cast<size_t>(std::upper_bound(prima.begin(), prima.end(), i) -
                                       prima.begin()) - 1;
  return static_cast<int>(tratti[k].primo + (i - prima[k]) * passo);
}

int TrovaNumeriImg(const SerieImg *serie, int nSerie, int digits, int first, int last,
                   NumeriImg *out, char *cartella) {
  if (!out) return -1;
  *out = NumeriImg();
  if (cartella) cartella[0] = '\0';
  if (first > last) return 0;
  std::string mancante;
  int r;
  try {
    r = Trova(serie, nSerie, digits, first, last, out, &mancante);
  } catch (const std::bad_alloc &) {
    r = -1;
  }
  if (r != 0) {
    *out = NumeriImg();
    if (r == -3 && cartella) std::snprintf(cartella, MAX_CHAR, "%s", mancante.c_str());
  }
  return r;
}
