// What a batch job did over its image range, so that a job that wrote no
// result at all fails instead of reporting success: the numbers it tried,
// the results it wrote, and the first cause of a number that gave none.
//
// The jobs visit their numbers in an OpenMP loop; the cause kept is the one
// of the lowest number that failed, so the text does not depend on the
// thread count or the order in which threads finish.
//
// Thread safety: Tentato, Scritto and Saltato may be called from any thread.
#pragma once

#include <atomic>
#include <climits>
#include <mutex>
#include <string>

class EsitoJob {
public:
    // One number visited (whatever came of it).
    void Tentato();
    // One number whose result was written.
    void Scritto();
    // One number that gave no result, with its cause (one line of text) and,
    // where the job answers with the cause's own code, that code.
    void Saltato(long long numero, const char *causa, int codice = 0);

    long long Tentati() const;
    long long Scritti() const;

    // 0 when at least one result was written (or nothing was tried, which
    // the job reports on its own); otherwise writes into msg (MAX_CHAR
    // bytes, may be null) "No result written: N image numbers tried; first
    // cause (number K): <cause>" and returns the kept cause's code, or code
    // when it has none.
    int Concludi(char *msg, int code) const;

private:
    mutable std::mutex m_;
    long long tentati_ = 0, scritti_ = 0;
    bool haCausa_ = false;
    long long numeroCausa_ = 0;
    int codiceCausa_ = 0;
    std::string causa_;
};

// The output that stops a job's image loop: the first one that could not be
// written, taken as the lowest number's so that the job's answer does not
// depend on the thread count. Numbers are handed out in increasing order, so
// a loop that starts no number above a recorded failure still runs every
// number below it.
//
// Thread safety: every member may be called from any thread.
class FermoJob {
public:
    // The failure of number numero with the job's code and text (the lowest
    // number's is kept).
    void Segna(long long numero, int codice, const char *testo);
    // A failure was recorded.
    bool Fermo() const { return primo_.load() != kNessuno; }
    // A failure was recorded at a number below numero: numero is not begun,
    // or not carried on.
    bool FermoPrima(long long numero) const { return primo_.load() < numero; }
    // 0 when nothing failed; otherwise the text into msg (MAX_CHAR bytes, may
    // be null) and the code.
    int Esito(char *msg) const;

private:
    static constexpr long long kNessuno = LLONG_MAX;
    mutable std::mutex m_;
    std::atomic<long long> primo_{kNessuno};
    int codice_ = 0;
    std::string testo_;
};
