// Windows layer: the exported request test of code the engine loads.
// Owns nothing. Prefix: none (anyRequests).
// The requests need no lock here: they are the portable lock-free counters (ext/exRequest),
// which posters on any thread bump atomically and only this thread acknowledges. A critical
// section around them would only make every post and every stack-check service pay for it.
#include "platpc/ntMain.h"
#include "ext/exRequest.h"

extern "C" uint32_t anyRequests() { return anyRequestsPending() ? 1 : 0; }
