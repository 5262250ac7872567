// The files a batch job reads, held by identity (FileIdentity.h), so that
// every name the job will write can be refused at set-up when it is one of
// them, before anything is written: an image, a configuration or a
// calibration file that a job replaced is lost for good, and the next run of
// the same job fails on it. Names are compared once links, "." and ".." are
// followed: "a", "./a", "d/../a", a symbolic or a hard link to it are one
// file; so are two names of a file still to be made (a missing image that an
// output of another number would create).
//
// Inputs: whole files (File: configuration, process, calibration, plane),
// the image files LeggiEstraiImg (ImgPair.h) reads for every number a job
// visits (Serie): the numbered files of the pair mode's naming modes, the
// references of the negative pair modes (named without a number) and a
// camera sequence file (one for every number); and image files that a job
// names by a rule of its own (Nomi: the name templates of the
// pre-processing job). The index keeps 16 bytes per existing input; names
// are composed again only to report a hit, so that a long sequence costs
// little memory and time in proportion to its files.
//
// Thread safety: one object per job, used by one thread. Memory that runs
// out inside a call (std::bad_alloc) is caught: the call answers "no hit"
// and SenzaMemoria() turns true, which the job reports as a memory failure.
#pragma once

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "foundation/FileIdentity.h"
#include "foundation/ImgNumeri.h"

class IngressiJob {
 public:
  // A file the job reads whole. A null or empty name is no file.
  void File(const char *name);
  // The image files of series s (texts copied) for every number of numeri
  // (kept by address: it must outlive the checks), numbers written with
  // digits digits (CreaNumero).
  void Serie(const SerieImg &s, int digits, const NumeriImg *numeri);
  // Inputs named by the job's own rule: elenca calls ciascuno with every
  // name, in the same order on every call, and returns true as soon as
  // ciascuno does (false when the list ends). It is kept and called again
  // to name a hit: what it refers to must outlive the checks.
  using Elenco = std::function<bool(const std::function<bool(const char *)> &ciascuno)>;
  void Nomi(Elenco elenca);

  // True when uscita names one of the inputs; ingresso (MAX_CHAR bytes)
  // receives that input's name as the job composes it (the first, in the
  // order the inputs were given). aggiornato names a whole-file input that
  // this output replaces by design (a result the job starts from, such as
  // the plane a disparity job refines): that input alone makes no hit.
  bool Uscita(const char *uscita, char *ingresso, const char *aggiornato = nullptr);

  // Outputs too many to list (one file per cell of a grid): every name
  // prefisso + s with s accepted by accetta (s holds no '/'). The entries
  // of prefisso's folder and the inputs still to be made in it are matched
  // against the family, so the cost follows that folder and the inputs.
  // True on the first hit: the output's name into uscita, the input's into
  // ingresso (MAX_CHAR bytes each).
  bool Famiglia(const char *prefisso, const std::function<bool(const char *)> &accetta,
                char *uscita, char *ingresso);

  bool SenzaMemoria() const { return senzaMemoria_; }

 private:
  struct SerieCopia {
    std::string dir, root, ext;
    int pairMode, digits;
    const NumeriImg *numeri;
  };
  // Calls f(name, fisso) for every input name until f returns true; fisso
  // tells a whole-file input.
  bool PerOgni(const std::function<bool(const char *, bool)> &f) const;
  bool Prepara();
  bool InIndice(const IdentitaFile &id) const;
  bool Nome(const IdentitaFile &id, const char *aggiornato, char *ingresso) const;

  std::vector<std::string> file_;
  std::vector<SerieCopia> serie_;
  std::vector<Elenco> elenchi_;
  bool pronto_ = false, senzaMemoria_ = false;
  std::vector<std::pair<unsigned long long, unsigned long long>> esistenti_;  // sorted
  std::vector<IdentitaFile> altri_;  // inputs still to be made, or out of reach; sorted
};
