// C interface: the callback primitives (387, 388, 391) and the turning of a fault inside a
// C call into the failure of the calling primitive. Owns no global record.
// Prefix: none (initCallbackPrimitives, maybeCallCFatalError).
#pragma once
#include <cstdint>

#include "mman/mmObject.h"

// Registers primitives 387, 388 and 391.
void initCallbackPrimitives();

// Called first by the platform's fault-signal handler, with the signal's mask of the
// interrupted code already back in place. On the engine thread while a C call runs
// (calloutResult set) the calling primitive fails with PrimErrorTable entry 17 carrying
// {signal, value}, and control does not come back; otherwise it returns.
void maybeCallCFatalError(int signal, int64_t value);

// Whether a callback's answer converts to a C value of its result kind: a number for the
// floating kinds, true or false for the Boolean ones, what a pointer argument takes for the
// pointer kinds, a composite or byte object for a struct, an integer of at most 8 bytes for
// the others; anything for void and object. An answer that does not is reported (its class
// and the kind), and the thunk hands C its fail value, -1, as for a callback that cannot answer.
bool callbackAnswerFits(uint32_t kind, oop answer);
