// The image numbers a batch job visits over its range [first, last].
//
// A job names its images from a directory, a root, the number text (the
// number zero-padded to `digits` characters, CreaNumero) and an extension,
// and reads each number's files with LeggiEstraiImg (ImgPair.h). Instead of
// trying every number of the range, which for [1 2^31 - 1] takes hours even
// when no image is there, the job lists the folders its names fall in once
// and visits, in increasing order:
//   - every number for which at least one of its numbered files is present
//     (a number whose other files are missing is visited, so that its reader
//     reports the missing file as it always did);
//   - the first number of every run of numbers without any file, so that a
//     missing image, or a whole missing stretch, is still reported once by
//     the job's reader with the name it looked for (a sequence with a hole at
//     7 visits 7; a range past the last image visits the number after it).
// A dense sequence is therefore visited number by number as before; time and
// memory grow with the files present, not with the range.
//
// Series: the files one LeggiEstraiImg call reads for a number: directory,
// root, extension and pair mode (ModiNomeCoppia gives their naming modes;
// references carry no number and are not part of it). Names are composed by
// CreaNome and compared whole, so a file counts exactly when the reader would
// open that name. The number may sit in a folder name (a root or extension
// holding '/'): the folder that holds that name is listed and the rest of the
// name checked on disk. A camera sequence file (EstensioneSeq) carries no
// number: number n is present when the file holds frames n and n + 1
// (UltimoNumeroSeq).
//
// Thread safety: no shared state; calls may run in several threads at once.
#pragma once

#include <vector>

struct SerieImg {
  const char *dir;
  const char *root;
  const char *ext;
  int pairMode;
};

// The numbers to visit, as increasing runs of numbers `passo` apart
// (consecutive numbers for the jobs above; every other number for a
// pre-processing run over one exposure of each number pair). Counts are
// 64-bit: a run over every int holds 2^32 numbers.
struct NumeriImg {
  struct Tratto {
    int primo, ultimo;
  };
  std::vector<Tratto> tratti;   // disjoint, increasing, not adjacent
  std::vector<long long> prima;  // numbers in the runs before run k
  long long quanti = 0;          // numbers in all runs
  int passo = 1;                 // distance of two numbers of a run
  // Adds primo, primo + passo, ... up to ultimo (nothing when ultimo <
  // primo). primo is not below the first number of the last run, and on its
  // grid of step passo: a run that reaches the last run's end, or the
  // number after it, extends that run.
  void Aggiungi(long long primo, long long ultimo);
  // The i-th number to visit, 0 <= i < quanti.
  int Numero(long long i) const;
};

// Finds the numbers of [first, last] to visit (none when first > last).
// Returns 0; -3 when a folder the names fall in cannot be listed (a missing
// or unreadable input folder: cartella, MAX_CHAR bytes, receives its name as
// composed, ending in '/', "./" for the current folder); -1 when memory runs
// out. Any int range is accepted; no count or sum overflows.
int TrovaNumeriImg(const SerieImg *serie, int nSerie, int digits, int first, int last,
                   NumeriImg *out, char *cartella);
