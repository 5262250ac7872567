// The files a batch job reads (contract in IngressiJob.h).
#include "foundation/IngressiJob.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

#include "foundation/ImgPair.h"
#include "foundation/Leggicfg.h"
#include "foundation/TomTypes.h"

namespace {

// Number texts longer than this name no file a job reads (the jobs allow at
// most ten digits).
constexpr int kMaxCifre = 20;

struct ChiudiDir {
  void operator()(DIR *d) const { closedir(d); }
};

void Copia(char *dst, const char *src) { std::snprintf(dst, MAX_CHAR, "%s", src); }

}  // namespace

void IngressiJob::File(const char *name) {
  if (!name || !name[0]) return;
  try {
    file_.emplace_back(name);
    pronto_ = false;
  } catch (const std::bad_alloc &) {
    senzaMemoria_ = true;
  }
}

void IngressiJob::Serie(const SerieImg &s, int digits, const NumeriImg *numeri) {
  try {
    serie_.push_back(SerieCopia{s.dir ? s.dir : "", s.root ? s.root : "", s.ext ? s.ext : "",
                                s.pairMode, digits, numeri});
    pronto_ = false;
  } catch (const std::bad_alloc &) {
    senzaMemoria_ = true;
  }
}

void IngressiJob::Nomi(Elenco elenca) {
  if (!elenca) return;
  try {
    elenchi_.push_back(std::move(elenca));
    pronto_ = false;
  } catch (const std::bad_alloc &) {
    senzaMemoria_ = true;
  }
}

bool IngressiJob::PerOgni(const std::function<bool(const char *, bool)> &f) const {
  for (const std::string &n : file_)
    if (f(n.c_str(), true)) return true;
  char nome[MAX_CHAR], numero[kMaxCifre + 2];
  for (const SerieCopia &s : serie_) {
    const char *dir = s.dir.c_str(), *root = s.root.c_str(), *ext = s.ext.c_str();
    // A sequence file holds every number's frames under one name.
    if (EstensioneSeq(ext)) {
      const int m = std::snprintf(nome, sizeof nome, "%s%s%s", dir, root, ext);
      if (m >= 0 && m < MAX_CHAR && f(nome, false)) return true;
      continue;
    }
    int modi[2];
    const int quanti = ModiNomeCoppia(s.pairMode, modi);
    // References carry no number: one name for the whole sequence.
    if (s.pairMode < 0)
      for (int i = 0; i < quanti; i++)
        if (CreaNome(dir, root, "", ext, modi[i], nome) == 0 && f(nome, false)) return true;
    if (!s.numeri || s.digits < 1 || s.digits > kMaxCifre) continue;
    for (long long k = 0; k < s.numeri->quanti; k++) {
      if (CreaNumero(s.numeri->Numero(k), s.digits, numero) != 0) continue;
      for (int i = 0; i < quanti; i++)
        if (CreaNome(dir, root, numero, ext, modi[i], nome) == 0 && f(nome, false)) return true;
    }
  }
  for (const Elenco &e : elenchi_)
    if (e([&f](const char *n) { return n && n[0] && f(n, false); })) return true;
  return false;
}

bool IngressiJob::Prepara() {
  if (senzaMemoria_) return false;
  if (pronto_) return true;
  try {
    esistenti_.clear();
    altri_.clear();
    PerOgni([this](const char *nome, bool) {
      IdentitaFile id = IdentitaDi(nome);
      if (id.tipo == 'F')
        esistenti_.emplace_back(id.dev, id.ino);
      else
        altri_.push_back(std::move(id));
      return false;
    });
    std::sort(esistenti_.begin(), esistenti_.end());
    esistenti_.erase(std::unique(esistenti_.begin(), esistenti_.end()), esistenti_.end());
    std::sort(altri_.begin(), altri_.end());
    altri_.erase(std::unique(altri_.begin(), altri_.end()), altri_.end());
    pronto_ = true;
  } catch (const std::bad_alloc &) {
    senzaMemoria_ = true;
    esistenti_.clear();
    altri_.clear();
  }
  return pronto_;
}

bool IngressiJob::InIndice(const IdentitaFile &id) const {
  if (id.tipo == 'F')
    return std::binary_search(esistenti_.begin(), esistenti_.end(),
                              std::make_pair(id.dev, id.ino));
  return std::binary_search(altri_.begin(), altri_.end(), id);
}

// The index says only that some input has this identity: the inputs are
// composed again, in order, to name the first one that has it.
bool IngressiJob::Nome(const IdentitaFile &id, const char *aggiornato, char *ingresso) const {
  return PerOgni([&](const char *nome, bool fisso) {
    if (fisso && aggiornato && std::strcmp(nome, aggiornato) == 0) return false;
    if (!(IdentitaDi(nome) == id)) return false;
    Copia(ingresso, nome);
    return true;
  });
}

bool IngressiJob::Uscita(const char *uscita, char *ingresso, const char *aggiornato) {
  if (!uscita || !uscita[0] || !Prepara()) return false;
  try {
    const IdentitaFile id = IdentitaDi(uscita);
    return InIndice(id) && Nome(id, aggiornato, ingresso);
  } catch (const std::bad_alloc &) {
    senzaMemoria_ = true;
    return false;
  }
}

bool IngressiJob::Famiglia(const char *prefisso, const std::function<bool(const char *)> &accetta,
                           char *uscita, char *ingresso) {
  if (!prefisso || !Prepara()) return false;
  try {
    const std::string p(prefisso);
    const size_t barra = p.rfind('/');
    const std::string cartella = barra == std::string::npos ? std::string() : p.substr(0, barra + 1);
    const std::string testa = p.substr(cartella.size());
    const std::string luogo = cartella.empty() ? "." : cartella;
    struct stat st;
    // A folder that cannot be reached takes no file.
    if (stat(luogo.c_str(), &st) != 0) return false;
    auto membro = [&](const char *voce) {
      return std::strncmp(voce, testa.c_str(), testa.size()) == 0 &&
             accetta(voce + testa.size());
    };
    // Outputs that exist already (files, links to other files).
    std::unique_ptr<DIR, ChiudiDir> d(opendir(luogo.c_str()));
    if (d) {
      while (const dirent *e = readdir(d.get())) {
        if (!membro(e->d_name)) continue;
        const std::string nome = cartella + e->d_name;
        if (Uscita(nome.c_str(), ingresso)) {
          Copia(uscita, nome.c_str());
          return true;
        }
      }
    }
    // Outputs still to be made that an input names (a missing image there).
    for (const IdentitaFile &id : altri_) {
      if (id.tipo != 'D' || id.dev != static_cast<unsigned long long>(st.st_dev) ||
          id.ino != static_cast<unsigned long long>(st.st_ino) || !membro(id.nome.c_str()))
        continue;
      const std::string nome = cartella + id.nome;
      if (Uscita(nome.c_str(), ingresso)) {
        Copia(uscita, nome.c_str());
        return true;
      }
    }
    return false;
  } catch (const std::bad_alloc &) {
    senzaMemoria_ = true;
    return false;
  }
}
