/*
 * Reads single keys from the terminal and acts on a run's PIV_WorkState: it toggles the timing
 * flag, sets the quit flag after a timed confirmation, flushes the logs, or prints help or the
 * version. A process-wide atomic flag is held for the whole handler call, so no second thread
 * reads the keyboard while a confirmation is pending. FormatTempi builds the timing table from the
 * OutputVar times, and WriteTempi prints it.
 */
#include "piv/PivConsole.h"

#include <atomic>
#include <chrono>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <thread>

#include "foundation/GestErr.h"
#include "foundation/KeyPoll.h"
#include "foundation/OutFunText.h"
#include "piv/Piv.h"

namespace {

// Set while one thread is inside the handler; the confirmation dialog spans
// several polls, so a per-call lock of the terminal is not enough.
std::atomic<bool> gTastieraOccupata{false};

// Try-lock: ok is false when another thread holds the flag, and only a holder clears it, so a
// failed attempt never releases someone else's lock.
struct TastieraLock {
  bool ok;
  TastieraLock() {
    bool atteso = false;
    ok = gTastieraOccupata.compare_exchange_strong(atteso, true);
  }
  ~TastieraLock() {
    if (ok) gTastieraOccupata.store(false);
  }
};

double OraSecondi() {
  using namespace std::chrono;
  return duration<double>(steady_clock::now().time_since_epoch()).count();
}

// The answer to the quit question: the first key other than "Q" within the
// time limit, or "Q" when none comes.
int AttendiRisposta(double secondi) {
  // The steady clock keeps changes to the system time from stretching or cutting the wait.
  const double fine = OraSecondi() + secondi;
  while (OraSecondi() < fine) {
    if (kbhit()) {
      int c = _getchGnu();
      // End of input counts as no answer and resumes the run. Only an uppercase Q is skipped; a
      // lowercase q is returned and also resumes.
      if (c == EOF) return 'Q';
      if (c != 'Q') return c;
    } else {
      // Sleeping 10 ms between polls keeps the wait from spinning.
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  return 'Q';
}

}  // namespace

const char *PivVersionText() { return "VeLIX-PIV 2D engine 1.0.0 (2026-12-14)"; }

void Pausa(double s) {
  // Written as a negation so that NaN returns too.
  if (!(s > 0)) return;
  std::this_thread::sleep_for(std::chrono::duration<double>(s));
}

int Out(Tom_Real, int, void *state) {
  if (!state) return 0;
  TastieraLock lock;
  // Another thread is inside the handler: skip the keyboard entirely.
  if (!lock.ok) return 0;
  if (!kbhit()) return 0;
  int c = _getchGnu();
  if (c == EOF) return 0;
  PIV_WorkState *w = static_cast<PIV_WorkState *>(state);
  switch (std::toupper(c)) {
    case '?':
    case 'H':
      VideoOut("\b** Help Piv VASK **");
      VideoOut("l     -> aggiorna i file log");
      VideoOut("t     -> Informazioni aggiuntive sui tempi");
      VideoOut("q     -> Esci");
      VideoOut("? o h -> Questa schermata");
      Pausa(1.0);
      break;
    case 'V': {
      char txt[MAX_CHAR];
      snprintf(txt, sizeof txt, "%s\n", PivVersionText());
      VideoOut(txt);
      Pausa(1.0);
      break;
    }
    case 'T':
      w->FlagTempi = 1 - w->FlagTempi;
      break;
    case 'Q': {
      VideoOut("\b Sei sicuro di volere uscire (y=si)?");
      // Any answer other than y resumes, and an answer of l also flushes the logs.
      int r = std::toupper(AttendiRisposta(2.0));
      if (r == 'Y') {
        VideoOut("Attendere il completamento dei cicli necessari ");
        w->FlagEsci = 1;
      } else {
        VideoOut("Si riprende l'elaborazione ");
        if (r == 'L') FlushErr();
      }
      break;
    }
    case 'L':
      FlushErr();
      break;
    default:
      break;
  }
  return 0;
}

int FormatTempi(const PIV_WorkState *w, const OutputVar *out, char *head, char *row) {
  if (!w || !out || !head || !row) return -1;
  snprintf(head, MAX_CHAR, "    tInit tDistorte    tValid     tProc  tExtrVel    tot    Manca");
  const double s = out->tInit + out->tDistorte + out->tValid + out->tProc + out->tExtrVel;
  const double c = s / 100.0;
  // With a zero sum every share is 0, with no division by zero. Example: tInit 1 and tProc 3 give
  // s = 4 and shares of 25 and 75.
  auto perc = [c](double t) { return c > 0 ? t / c : 0.0; };
  char tot[32], manca[32];
  DoubleSecToTime(tot, s);
  const int fatte = w->ItAtt - w->ItIniz;
  if (fatte > 0) {
    // Example: s = 20, NIterazioni 10, ItIniz 0, ItAtt 4 gives 20 * 6 / 4 = 30 seconds.
    DoubleSecToTime(manca, s * (double)(w->NIterazioni + w->ItIniz - w->ItAtt) / fatte);
  } else {
    snprintf(manca, sizeof manca, "--");
  }
  snprintf(row, MAX_CHAR, "%9g %9g %9g %9g %9g %s %s\n\n", perc(out->tInit),
           perc(out->tDistorte), perc(out->tValid), perc(out->tProc), perc(out->tExtrVel), tot,
           manca);
  return 0;
}

int WriteTempi(const PIV_WorkState *w, const OutputVar *out) {
  char head[MAX_CHAR], row[MAX_CHAR];
  if (FormatTempi(w, out, head, row)) return -1;
  VideoOut(head);
  VideoOutNOLF(row);
  return 0;
}
