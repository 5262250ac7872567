// Pairing of particles between time steps, reordering, path bookkeeping and
// the consistency checks of the tracking records.
//
// A time step is a ParticlesTR set; record i of its Dati_TR array carries
// particle i's links to the neighbouring steps, its path index and a
// position used for matching (a prediction). Processing runs forward in time
// (direction 1: the next step is reached through linkDx) or in reverse (any
// other value: through linkSx). The "processing link" of a record is the one
// that points towards the step being built, the "back link" the other.
//
// Error codes: -619 item list (pairing), -620 tree (pairing), -625 item list or
// query (corrector), -626 tree (corrector), -611 a set could not grow (the
// container functions then release it), -609 OrdinaB could not grow B, -312 a
// path list that could not grow (released and empty), -610 inconsistent
// tracking data (a link or path index out of range, two particles linked to
// one, a linked ghost): what can be done is done, every invalid index is
// skipped and reported on stdout, -631 NULL arguments.
//
// Summaries go into a caller's buffer of 1024 characters (msg may be NULL).
// A mean error over no match is written "n/a" (not 0, which would read as a
// perfect prediction).
//
// Thread safety: a call owns the sets it is given. TrovaCoppieCorrector
// queries the tree from an OpenMP loop; the kd-tree build starts POSIX
// threads by kd_buildBudget (the caller's OpenMP thread count as the most,
// none for small sets). Results do not depend on the number of threads.
#pragma once

#include "particles/GestPart.h"

constexpr int ERR_TR_PAIR_LIST = -619;
constexpr int ERR_TR_PAIR_TREE = -620;
constexpr int ERR_TR_CORR_LIST = -625;
constexpr int ERR_TR_CORR_TREE = -626;
constexpr int ERR_TR_GROW = -611;
constexpr int ERR_TR_ORDINA_GROW = -609;
constexpr int ERR_TR_INCONSISTENT = -610;
constexpr int ERR_TR_ARGS = -631;

// Nearest-neighbour pairing. T (step t) holds predicted positions in its
// records' x, y, z; U (step t + 1) the detected particles. Every T particle
// finds its nearest U particle; when nearer than r, that U particle keeps the
// nearest of its claimants (the earlier T particle on equal distances): then
// T.linkDx = U index, T.err = squared distance, U.linkSx = T index, U.err the
// same. T particles without a partner get linkDx -1; U's linkSx and path start
// at -1. box (min x, y, z, max x, y, z) is the tree cell, widened to the data.
// Summary: "  All=%d False=%d TrueLeft=%d Predictor MeanErr=%g   MaxErr=%g   ".
int TrovaCoppieBPos(ParticlesTR *T, ParticlesTR *U, const float box[6], char *msg, float r);

// Pairing with corrected predictions. N holds one record per prediction (x, y,
// z of its record; back link towards P set or -1), P the previous step, D the
// detections. Up to two predictions within r per detection; conflicts are
// settled by moving one of two claimants to its free second candidate (the
// smaller total distance wins) or, when neither can move, as a duplicate: the
// nearer keeps the prediction (the earlier claimant on equal distances).
// N is then rebuilt: matched predictions continuing a path first (their
// number becomes nCont; P's partner gets its processing link to the new index
// and the record takes P's path), then matched predictions without a
// predecessor (path -1), then every detection left over as a new particle
// (links, path, err -1; flagPop -9 when the record that held the slot before
// was below -8, else -1). A rebuilt record keeps the prediction's tracking
// state (flagPop, x, y, z) with the detection's particle. Unmatched
// predictions are dropped and their P partner loses its processing link.
// nTrue = N's count. Summary: "#Part:  Tot=%d NotOnPath=%d OldOldPop=%d
// LongPath=%d BwdLongPath=%d Dup=%d Predictor MeanErr=%g   MaxErr=%g   ".
int TrovaCoppieCorrector(ParticlesTR *N, ParticlesTR *P, ParticlesTR *D, char *msg, const float box[6],
                         int direction, float r);

// Moves the B particles linked from A (A's processing link) to the front of
// B in A's order, setting B's back links and A's links to the new places;
// copyPaths != 0 copies each partner's path. B.nCont = number linked.
int OrdinaBwd(ParticlesTR *A, ParticlesTR *B, int direction, int copyPaths);
// The forward form (A.linkDx, B.linkSx), paths always copied. A link from a
// particle at or beyond A.nTrue writes "Qualcosa non funziona" and gives
// -610 (that link dropped); -609 when B could not grow.
int OrdinaB(ParticlesTR *A, ParticlesTR *B);

// Moves the ghosts (both links negative) from index a on to the end, their
// path set to -1. Returns the index of the last particle kept in front, plus
// 1 when it has a forward link (a when none is kept).
int SpostaGhostAllaFine(ParticlesTR *s, int a);
// The same, testing the link of the given direction for that last particle.
int SpostaGhostAllaFineReverse(ParticlesTR *s, int a, int direction);

// Every particle from nCont on starts a path (first step = step, first index
// = its position; the Reverse form records them as last step and index).
// 0; -312 when the path list cannot grow: the list is then released, so every
// particle of the set loses its path index (-1).
int Inserisci_New_Part_in_Percorso(ParticlesTR *s, Percorso *paths, int step);
int Inserisci_New_Part_in_PercorsoReverse(ParticlesTR *s, Percorso *paths, int step);
// Continuing particles (0 .. nCont-1) without a forward link (every one with
// force 1) end their path here: last step = step, last index = position. The
// Reverse form tests linkSx and sets first step and index. Particles without
// a path (-1) are skipped; a path index beyond the list gives -610.
int Inserisci_Fine_Percorso(ParticlesTR *s, Percorso *paths, int step, int force);
int Inserisci_Fine_PercorsoReverse(ParticlesTR *s, Percorso *paths, int step, int force);
// Particles from nTrue on: path -1, err -1.
int Cancella_Dati_Part_Ghost(ParticlesTR *s);

// ------------------------------------------------------------------ checks
// Debugging aids; they write on stdout and change nothing.

// Counts over the first n particles (clamped to the set):
// "nSx=%d nDx=%d nSxDx=%d nPoP=%d nOldPop=%d nFlagSx=%d   nTrueBwd=%d nTrueTot=%d nTot=%d -- "
// then "** Err Bwd  ", "** Err DxSx  ", "** Err Flag Sx" as they apply, and "\n".
int printCountParticlesNumPart(const ParticlesTR *s, int direction, int n);
int printCountParticles(const ParticlesTR *s, int direction);
// Follows the path of every particle of step s (ring slot s mod L) that has
// both links, from the path's first step (its first index there) or from s
// when the path has no first step (or it lies beyond the ring), up to the
// path's last step or s. Writes "error in particle #%d path=%d\n" for a
// particle without a usable path and "error in particle #%d path=%d it=%d\n"
// for every step where the walk finds no forward link, another path, a back
// link that does not lead to where it came from, or an index out of range.
// Returns the number of error lines.
int controllaPercorsi(const ParticlesTR *ring, const Percorso *paths, int s, int L);
// Linear-extrapolation error of the particles of `set` linked (linkDx) into
// `other`: "All=%d  true=%d ErrMedio=%g\n" (ErrMedio=n/a without any).
// Returns the number of links skipped as out of range.
int RivalutaErroreBuone(const ParticlesTR *set, const ParticlesTR *other);
// Particles on a path spanning more than 4 steps whose x exceeds 98 * res.
int dumCountPath(const ParticlesTR *set, const Percorso *paths);

// Test hook for the path bookkeeping: see part_faults.h (PartFault_PathPush).
