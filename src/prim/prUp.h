// C interface: the user-primitive toolkit (the UP family, exported through
// include/tessel/oe.h): argument checks that fail the running user primitive, answering and
// failing it, registering user primitives. Owns upArgumentChecking and upErrorHandler.
// Prefix: UP (exported), none (initUserPrimitives).
#pragma once

// Start-up: the user-primitive set-up (the poll handler's request server).
void initUserPrimitives();

#include "mman/mmObject.h"

// The part of UPReturn written in C: every answer but the plain one the glue's UPReturn gives
// an uncommitted user primitive of up to two arguments. Does not return.
extern "C" [[noreturn]] void upReturnInC(oop value);
