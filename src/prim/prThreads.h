// C interface: the objects of threaded calls (the Semaphore and Process tables in the
// registry, the reap of a finished call into its waiting Process) and the thread primitives
// 1051-1056. Owns the record threadInterface.
// Prefix: none (initThreadInterface, initThreadPrimitives, nbapiSemaphoreAt).
#pragma once
#include <cstdint>

#include "ext/exThreads.h"
#include "mman/mmObject.h"
#include "mman/mmPrimUtil.h"

// The thread interface's record: the registry slots of its tables and the platform layer's
// upcalls for what crosses threads (set by the platform layer; upcalls, not test seams).
struct ThreadInterface {
  int64_t NBAPITableIndex = -1;            // registry slot of the Semaphore table; Processes at + 1
  int64_t nbForeignCallbackProcessX = -1;  // registry slot of the foreign-callback Process; -1 unset
  bool savedCallsFailed = false;           // the calls the saving process was making have failed
  // The platform's conversion of a finished threaded call into result (the preallocated
  // object or nil): the answer, or 0 with the record filled.
  oop (*threadReapHook)(TInfo* t, CallErrorRecord* record, oop result);
  // The platform's side of a callback on another thread (set by its thunks): the argument
  // object of the record's top callback (0 no space, nil not convertible), and the image's
  // answer into its C result.
  oop (*threadCallbackArgsHook)(TInfo* t);
  void (*threadCallbackAnswerHook)(TInfo* t, oop answer);
};
extern ThreadInterface threadInterface;

// The Semaphore of the record of index (what a threaded call waits on).
oop nbapiSemaphoreAt(int32_t index);

// Whether another thread may still make a Process ready: a threaded call or a worker's
// callback is under way, or a Process is registered for the callbacks of threads the engine
// did not make (the idle loop's question).
bool threadsMayWake();

// Serves threadObjects for the engine, registers request 4's server and primitives
// 1051-1056, and sets the interface up (after the platform has set threadPlatform).
// Sets up the threaded-call interface (InitializeNBAPI); user primitives' start-up calls it.
void initThreadInterface();
void initThreadPrimitives();
