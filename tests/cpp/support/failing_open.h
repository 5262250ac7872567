// An fopen that fails on demand, with the errno a test chooses: how a reader
// answers when an open fails for a reason no real file can arrange (ENOMEM).
// This library defines fopen and fopen64 for the whole test binary; each
// passes the call on to the C library's (or to a sanitizer's in front of
// it) until a test arms a failure on its own thread.
#pragma once

// The n-th fopen of this thread from now on fails with err, and no other
// (n <= 0: none fails). Returns how many were still to come before: 0 once
// the failing open was reached, as the readers' failure hooks answer
// (ImgFailAllocAfter_ForTest).
int FailOpenAfter(int n, int err);
