// The files a batch job reads (contract in IngressiJob.h).
#include "foundation/IngressiJob.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <new>
#include <tuple>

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

// The batch of this thread: jobs run on the thread of the dispatcher that
// runs their batch.
thread_local const FileLotto *tLotto = nullptr;

}  // namespace

void FileLotto::File(const char *name, bool piano) {
  if (!name || !name[0]) return;
  try {
    file_.push_back(Voce{name, piano});
  } catch (const std::bad_alloc &) {
    senzaMemoria_ = true;
  }
}

const FileLotto *FileLotto::Attivo() { return tLotto; }

FileLotto::Ambito::Ambito(const FileLotto *lotto) : prima_(tLotto) { tLotto = lotto; }

FileLotto::Ambito::~Ambito() { tLotto = prima_; }

IngressiJob::IngressiJob() : lotto_(FileLotto::Attivo()) {
  if (lotto_ && lotto_->SenzaMemoria()) senzaMemoria_ = true;
}

void IngressiJob::File(const char *name, Ruolo ruolo) {
  if (!name || !name[0]) return;
  try {
    file_.emplace_back(name);
    if (ruolo == kPianoIniziale) pianoIniziale_ = static_cast<int>(file_.size()) - 1;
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
  for (size_t i = 0; i < file_.size(); i++)
    if (f(file_[i].c_str(), static_cast<int>(i) == pianoIniziale_)) return true;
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
  // The batch's files after the job's own, so that a hit on both is named as
  // the job's own input.
  if (lotto_)
    for (const FileLotto::Voce &v : lotto_->Voci())
      if (f(v.nome.c_str(), v.piano)) return true;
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
// composed again, in order, to name the first one that has it. A plane
// passes over the entries a plane may name; the index, which holds those
// too, only tells where to look.
bool IngressiJob::Nome(const IdentitaFile &id, Genere genere, char *ingresso) const {
  return PerOgni([&](const char *nome, bool esentePiano) {
    if (esentePiano && genere == Genere::Piano) return false;
    if (!(IdentitaDi(nome) == id)) return false;
    Copia(ingresso, nome);
    return true;
  });
}

bool IngressiJob::Uscita(const char *uscita, char *ingresso, Genere genere) {
  if (!uscita || !uscita[0] || !Prepara()) return false;
  try {
    const IdentitaFile id = IdentitaDi(uscita);
    return InIndice(id) && Nome(id, genere, ingresso);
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
    if (MembriFamiglia(prefisso, accetta, [&](const char *nome) {
          if (!Uscita(nome, ingresso)) return false;
          Copia(uscita, nome);
          return true;
        }))
      return true;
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

bool MembriFamiglia(const char *prefisso, const std::function<bool(const char *)> &accetta,
                    const std::function<bool(const char *)> &f) {
  if (!prefisso) return false;
  const std::string p(prefisso);
  const size_t barra = p.rfind('/');
  const std::string cartella = barra == std::string::npos ? std::string() : p.substr(0, barra + 1);
  const std::string testa = p.substr(cartella.size());
  std::unique_ptr<DIR, ChiudiDir> d(opendir(cartella.empty() ? "." : cartella.c_str()));
  if (!d) return false;
  while (const dirent *e = readdir(d.get())) {
    if (std::strncmp(e->d_name, testa.c_str(), testa.size()) != 0 ||
        !accetta(e->d_name + testa.size()))
      continue;
    const std::string nome = cartella + e->d_name;
    if (f(nome.c_str())) return true;
  }
  return false;
}

namespace {

// One output in the first walk of UsciteDoppie: its identity, with the name
// part of a file still to be made kept as a hash (names are compared again
// in the second walk), and its place in the walk.
struct Chiave {
  char tipo;
  unsigned long long dev, ino;
  size_t nome;
  unsigned long long posto;
  bool operator<(const Chiave &o) const {
    return std::tie(tipo, dev, ino, nome, posto) < std::tie(o.tipo, o.dev, o.ino, o.nome, o.posto);
  }
  bool StessoFile(const Chiave &o) const {
    return tipo == o.tipo && dev == o.dev && ino == o.ino && nome == o.nome;
  }
};

}  // namespace

bool UsciteDoppie(const GiroUscite &giro, char *prima, char *seconda, bool *senzaMemoria) {
  if (senzaMemoria) *senzaMemoria = false;
  try {
    std::vector<Chiave> chiavi;
    giro([&](const char *nome) {
      if (!nome || !nome[0]) return false;
      const IdentitaFile id = IdentitaDi(nome);
      chiavi.push_back(Chiave{id.tipo, id.dev, id.ino,
                              id.tipo == 'F' ? 0 : std::hash<std::string>()(id.nome),
                              static_cast<unsigned long long>(chiavi.size())});
      return false;
    });
    std::sort(chiavi.begin(), chiavi.end());
    // The places of every output that may share its file with another.
    std::vector<unsigned long long> posti;
    for (size_t i = 1; i < chiavi.size(); i++)
      if (chiavi[i].StessoFile(chiavi[i - 1])) {
        posti.push_back(chiavi[i - 1].posto);
        posti.push_back(chiavi[i].posto);
      }
    if (posti.empty()) return false;
    std::vector<Chiave>().swap(chiavi);
    std::sort(posti.begin(), posti.end());
    posti.erase(std::unique(posti.begin(), posti.end()), posti.end());
    // Their names, in the walk's order.
    std::vector<std::string> nomi;
    unsigned long long posto = 0;
    giro([&](const char *nome) {
      if (!nome || !nome[0]) return false;
      if (std::binary_search(posti.begin(), posti.end(), posto++)) nomi.emplace_back(nome);
      return nomi.size() == posti.size();
    });
    // The first output whose file an earlier one already writes.
    std::map<IdentitaFile, size_t> visti;
    for (size_t j = 0; j < nomi.size(); j++) {
      const auto r = visti.emplace(IdentitaDi(nomi[j]), j);
      if (r.second) continue;
      Copia(prima, nomi[r.first->second].c_str());
      Copia(seconda, nomi[j].c_str());
      return true;
    }
    return false;
  } catch (const std::bad_alloc &) {
    if (senzaMemoria) *senzaMemoria = true;
    return false;
  }
}
