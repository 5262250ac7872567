// Parallel stable merge sort; see pmergesort.h for the contract.
#include "particles/pmergesort.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "particles/part_faults.h"

namespace {

std::atomic<void (*)(size_t, size_t)> gLeafHook{nullptr};

// A merge shorter than this stays on one thread: splitting it costs more in
// thread starts and binary searches than it saves.
constexpr size_t kParMergeMin = size_t(1) << 15;

// Number of elements of the left run among the first k outputs of the stable
// merge of L (nl elements) and R (nr elements): the smallest i for which
// R[k - i - 1] < L[i] or one of the runs is used up.
size_t coRank(const pm_params *p, const char *L, size_t nl, const char *R, size_t nr, size_t k) {
  const size_t es = p->size;
  size_t lo = k > nr ? k - nr : 0, hi = k < nl ? k : nl;
  while (lo < hi) {
    const size_t i = lo + (hi - lo) / 2, j = k - i;
    if (j > 0 && i < nl && p->cmp(R + (j - 1) * es, L + i * es, p->axis) >= 0)
      lo = i + 1;
    else
      hi = i;
  }
  return lo;
}

template <size_t S>
inline void put(char *d, const char *s, size_t es) {
  if (S) std::memcpy(d, s, S);
  else std::memcpy(d, s, es);
}

// Stable merge of L[0, nl) and R[0, nr) into out (left wins ties).
template <size_t S>
void mergeRuns(const pm_params *p, const char *L, size_t nl, const char *R, size_t nr, char *out) {
  const size_t es = S ? S : p->size;
  const char *le = L + nl * es, *re = R + nr * es;
  while (L < le && R < re) {
    if (p->cmp(L, R, p->axis) <= 0) {
      put<S>(out, L, es);
      L += es;
    } else {
      put<S>(out, R, es);
      R += es;
    }
    out += es;
  }
  if (L < le) std::memcpy(out, L, (size_t)(le - L));
  if (R < re) std::memcpy(out, R, (size_t)(re - R));
}

// One part [k0, k1) of the merged output of a range whose left run has nl
// elements; phase 0 merges into the scratch array, phase 1 copies back.
struct MergePart {
  const pm_params *p;
  size_t nl, k0, k1;
  int phase;
};

void *mergePart(void *arg) {
  const MergePart *m = static_cast<const MergePart *>(arg);
  const pm_params *p = m->p;
  const size_t es = p->size;
  char *base = p->base + p->first * es;
  char *scr = p->scratch + p->first * es;
  if (m->phase == 1) {
    std::memcpy(base + m->k0 * es, scr + m->k0 * es, (m->k1 - m->k0) * es);
    return nullptr;
  }
  const char *L = base, *R = base + m->nl * es;
  const size_t nr = p->n - m->nl;
  const size_t i0 = coRank(p, L, m->nl, R, nr, m->k0), j0 = m->k0 - i0;
  const size_t i1 = coRank(p, L, m->nl, R, nr, m->k1), j1 = m->k1 - i1;
  const char *l = L + i0 * es, *r = R + j0 * es;
  char *out = scr + m->k0 * es;
  switch (es) {
    case 8: mergeRuns<8>(p, l, i1 - i0, r, j1 - j0, out); break;
    case 16: mergeRuns<16>(p, l, i1 - i0, r, j1 - j0, out); break;
    case 24: mergeRuns<24>(p, l, i1 - i0, r, j1 - j0, out); break;
    default: mergeRuns<0>(p, l, i1 - i0, r, j1 - j0, out); break;
  }
  return nullptr;
}

void reportThreadFailure() { perror("pthread_create"); }

// Runs fn over every record: records 1.. on new threads, record 0 and those
// whose thread did not start on the calling thread; joins what started.
void runParallel(void *(*fn)(void *), MergePart *recs, int count) {
  pthread_t tid[64];
  bool started[64] = {false};
  for (int t = 1; t < count; ++t) {
    if (partStartThread(&tid[t], fn, &recs[t]) == 0) started[t] = true;
    else reportThreadFailure();
  }
  fn(&recs[0]);
  for (int t = 1; t < count; ++t) {
    if (started[t]) pthread_join(tid[t], nullptr);
    else fn(&recs[t]);
  }
}

void mergeHalves(const pm_params *p, size_t nl) {
  const size_t es = p->size;
  const char *L = p->base + p->first * es;
  // Runs already in order (sorted input, or a range of equal keys): nothing
  // to move.
  if (nl == 0 || nl == p->n || p->cmp(L + (nl - 1) * es, L + nl * es, p->axis) <= 0) return;
  int parts = 1;
  if (p->n >= kParMergeMin) {
    parts = p->threads < 64 ? p->threads : 64;
    if (parts < 1) parts = 1;
  }
  MergePart recs[64];
  for (int t = 0; t < parts; ++t)
    recs[t] = MergePart{p, nl, p->n * t / parts, p->n * (t + 1) / parts, 0};
  runParallel(mergePart, recs, parts);
  for (int t = 0; t < parts; ++t) recs[t].phase = 1;
  runParallel(mergePart, recs, parts);
}

}  // namespace

void pmergesort_SetLeafHook_ForTest(void (*hook)(size_t, size_t)) { gLeafHook.store(hook); }

void pm_buildparams(pm_params *p, void *base, void *scratch, size_t first, size_t n, size_t size,
                    qsortR_cmp cmp, int axis, int threads) {
  p->base = static_cast<char *>(base);
  p->scratch = static_cast<char *>(scratch);
  p->first = first;
  p->n = n;
  p->size = size;
  p->cmp = cmp;
  p->axis = axis;
  p->threads = threads;
}

void *mergesort_t(void *args) {
  const pm_params *p = static_cast<const pm_params *>(args);
  if (p->threads < 2 || p->n < 2 || !p->scratch) {
    if (auto hook = gLeafHook.load()) hook(p->first, p->n);
    qsortR(p->base + p->first * p->size, p->n, p->size, p->cmp, p->axis);
    return nullptr;
  }
  const size_t nl = p->n / 2;
  pm_params left, right;
  pm_buildparams(&left, p->base, p->scratch, p->first, nl, p->size, p->cmp, p->axis, p->threads / 2);
  pm_buildparams(&right, p->base, p->scratch, p->first + nl, p->n - nl, p->size, p->cmp, p->axis,
                 p->threads / 2);
  // The left half goes to a new thread, the calling thread sorts the right
  // half meanwhile; a thread that cannot start leaves its half to us.
  pthread_t tid;
  const bool started = partStartThread(&tid, mergesort_t, &left) == 0;
  if (!started) reportThreadFailure();
  mergesort_t(&right);
  if (started) pthread_join(tid, nullptr);
  else mergesort_t(&left);
  mergeHalves(p, nl);
  return nullptr;
}

int pmergesort(void *base, size_t n, size_t size, qsortR_cmp cmp, int axis, int threads) {
  if (n < 2) return 1;
  if (!base || !cmp || size == 0) return 0;
  pm_params p;
  if (threads < 2) {
    pm_buildparams(&p, base, nullptr, 0, n, size, cmp, axis, threads);
    mergesort_t(&p);
    return 1;
  }
  void *scratch = nullptr;
  if (n <= (size_t)-1 / size && !PartShouldFail(PartFault_SortScratch)) scratch = std::malloc(n * size);
  if (!scratch) {
    perror("malloc");
    return 0;
  }
  pm_buildparams(&p, base, scratch, 0, n, size, cmp, axis, threads);
  mergesort_t(&p);
  std::free(scratch);
  return 1;
}
