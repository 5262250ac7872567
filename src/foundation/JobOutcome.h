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

#include <mutex>
#include <string>

class EsitoJob {
public:
    // One number visited (whatever came of it).
    void Tentato();
    // One number whose result was written.
    void Scritto();
    // One number that gave no result, with its cause (one line of text).
    void Saltato(long long numero, const char *causa);

    long long Tentati() const;
    long long Scritti() const;

    // 0 when at least one result was written (or nothing was tried, which
    // the job reports on its own); otherwise writes into msg (MAX_CHAR
    // bytes) "No result written: N image numbers tried; first cause (number
    // K): <cause>" and returns code.
    int Concludi(char *msg, int code) const;

private:
    mutable std::mutex m_;
    long long tentati_ = 0, scritti_ = 0;
    bool haCausa_ = false;
    long long numeroCausa_ = 0;
    std::string causa_;
};
