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
// Inside a batch the files of the whole batch count as inputs of every job
// (FileLotto below): a job never writes over the main file, a job file, or a
// process, calibration or plane file of another job of the same batch.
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

// The files of a batch that none of its jobs may write over: the main file,
// every job file it lists (also those it skips or cannot run) and the files
// each of those jobs reads whole: process, calibration and plane files. The
// dispatcher fills one before the first job runs and makes it the batch of
// the calling thread for the run (Ambito); every IngressiJob made on that
// thread then counts these files among its job's inputs. A job run outside
// a batch (from Python, from a test) sees none.
//
// A plane may name another job's plane file: a disparity job writes the plane
// that a later stereo or Soloff job of the same batch reads, which is how a
// plane passes along a batch. Every other output refuses a plane file too.
class FileLotto {
 public:
  // A file of the batch; piano: a laser-plane file a job reads. A null or
  // empty name is no file.
  void File(const char *name, bool piano = false);
  bool SenzaMemoria() const { return senzaMemoria_; }

  struct Voce {
    std::string nome;
    bool piano;
  };
  const std::vector<Voce> &Voci() const { return file_; }

  // The batch of the calling thread, or null outside a batch.
  static const FileLotto *Attivo();
  // Makes lotto the calling thread's batch for the scope; the one before it
  // comes back at the end.
  class Ambito {
   public:
    explicit Ambito(const FileLotto *lotto);
    ~Ambito();
    Ambito(const Ambito &) = delete;
    Ambito &operator=(const Ambito &) = delete;

   private:
    const FileLotto *prima_;
  };

 private:
  std::vector<Voce> file_;
  bool senzaMemoria_ = false;
};

class IngressiJob {
 public:
  // Takes the calling thread's batch (FileLotto::Attivo), if any.
  IngressiJob();

  // How the job reads a whole file: kLetto, or kPianoIniziale for the plane
  // the job starts from and replaces with its result by design (the plane an
  // averaged-correlation job refines): the job's own plane output alone may
  // name that entry. Only the entry added so is exempt, not every input of
  // the same name or file: a job file that is also the start plane stays the
  // job file.
  enum Ruolo { kLetto, kPianoIniziale };
  // A file the job reads whole. A null or empty name is no file.
  void File(const char *name, Ruolo ruolo = kLetto);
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

  // What an output is: a laser plane may replace the job's start plane and
  // name the plane files of the batch; any other result names no input.
  enum class Genere { Risultato, Piano };
  // True when uscita names one of the inputs (the batch's files included);
  // ingresso (MAX_CHAR bytes) receives that input's name as the job
  // composes it (the first, the job's own inputs before the batch's, in the
  // order they were given).
  bool Uscita(const char *uscita, char *ingresso, Genere genere = Genere::Risultato);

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
  // Calls f(name, esentePiano) for every input name until f returns true;
  // esentePiano tells an input that a plane output may name.
  bool PerOgni(const std::function<bool(const char *, bool)> &f) const;
  bool Prepara();
  bool InIndice(const IdentitaFile &id) const;
  bool Nome(const IdentitaFile &id, Genere genere, char *ingresso) const;

  std::vector<std::string> file_;
  int pianoIniziale_ = -1;  // index in file_ of the start plane, or -1
  std::vector<SerieCopia> serie_;
  std::vector<Elenco> elenchi_;
  const FileLotto *lotto_;
  bool pronto_ = false, senzaMemoria_ = false;
  std::vector<std::pair<unsigned long long, unsigned long long>> esistenti_;  // sorted
  std::vector<IdentitaFile> altri_;  // inputs still to be made, or out of reach; sorted
};

// Calls f with every entry of prefisso's folder named prefisso + s, s
// accepted by accetta (files, links, whatever exists there), until f returns
// true; true then. A folder that cannot be listed has no entry.
bool MembriFamiglia(const char *prefisso, const std::function<bool(const char *)> &accetta,
                    const std::function<bool(const char *)> &f);

// Every name a job will write, in a fixed order: giro calls its visitor with
// each one and stops when the visitor returns true.
using GiroUscite = std::function<void(const std::function<bool(const char *)> &)>;

// Two outputs of one job on one file: the same name, or two names of one
// file through ".", ".." or links (a field that is a link to the statistics,
// statistics and a plane under one name). The second write would replace the
// first, and the job would report both as written. True on the first such
// pair of the walk: the two names, in the walk's order, into prima and
// seconda (MAX_CHAR bytes each). The walk runs once, and a second time only
// to name a pair; the memory kept is some 40 bytes per name. Memory that
// runs out: false with *senzaMemoria set.
bool UsciteDoppie(const GiroUscite &giro, char *prima, char *seconda, bool *senzaMemoria);
