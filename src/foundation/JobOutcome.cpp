// What a batch job did over its image range (contract in JobOutcome.h).
#include "foundation/JobOutcome.h"

#include <cstdio>

#include "foundation/TomTypes.h"

void EsitoJob::Tentato() {
    std::lock_guard<std::mutex> l(m_);
    ++tentati_;
}

void EsitoJob::Scritto() {
    std::lock_guard<std::mutex> l(m_);
    ++scritti_;
}

void EsitoJob::Saltato(long long numero, const char *causa, int codice) {
    std::lock_guard<std::mutex> l(m_);
    // Only a lower number replaces the kept cause; an equal one keeps the first recorded. For
    // example, causes at 7, then 3, then 3 again leave the first cause of number 3.
    if (haCausa_ && numero >= numeroCausa_) return;
    haCausa_ = true;
    numeroCausa_ = numero;
    codiceCausa_ = codice;
    causa_ = causa ? causa : "";
    // One line: the cause is quoted inside the job's own message.
    while (!causa_.empty() && (causa_.back() == '\n' || causa_.back() == '\r')) causa_.pop_back();
}

long long EsitoJob::Tentati() const {
    std::lock_guard<std::mutex> l(m_);
    return tentati_;
}

long long EsitoJob::Scritti() const {
    std::lock_guard<std::mutex> l(m_);
    return scritti_;
}

int EsitoJob::Concludi(char *msg, int code) const {
    std::lock_guard<std::mutex> l(m_);
    // Success when any result was written; a job that tried nothing gets 0 too, since it reports
    // that itself.
    if (scritti_ > 0 || tentati_ == 0) return 0;
    if (msg) {
        if (haCausa_)
            snprintf(msg, MAX_CHAR, "No result written: %lld image numbers tried; first cause (number %lld): %s",
                     tentati_, numeroCausa_, causa_.c_str());
        else
            snprintf(msg, MAX_CHAR, "No result written: %lld image numbers tried", tentati_);
    }
    // A kept cause with code 0 falls back to the caller's code.
    return haCausa_ && codiceCausa_ ? codiceCausa_ : code;
}

void FermoJob::Segna(long long numero, int codice, const char *testo) {
    std::lock_guard<std::mutex> l(m_);
    // primo_ only ever decreases, and an equal number keeps the first record. It is stored after
    // the code and text, while Fermo and FermoPrima read it without the lock.
    if (numero >= primo_.load()) return;
    codice_ = codice;
    testo_ = testo ? testo : "";
    primo_.store(numero);
}

int FermoJob::Esito(char *msg) const {
    std::lock_guard<std::mutex> l(m_);
    // kNessuno is the starting value: no failure was recorded.
    if (primo_.load() == kNessuno) return 0;
    if (msg) snprintf(msg, MAX_CHAR, "%s", testo_.c_str());
    return codice_;
}
