// Engine control: primitives that leave the engine (113, 117) or stop in the debugger
// (114, 118), and the child-status Semaphore (310). Owns childStatusSemaphoreX.
// Prefix: none (initLeavePrimitives).
#pragma once
#include <cstdint>

extern int64_t childStatusSemaphoreX;  // registry slot of the child-status Semaphore, -1 = none

// Registers 113, 114 (no argument), 117, 118 and 310 (one argument), and makes
// signalChildStatusSemaphore the child-status request's server.
void initLeavePrimitives();  // 310 and its request server (initSignalPrimitives) too
// Server of the child-status request: signals the registered Semaphore, if any.
void signalChildStatusSemaphore();
