// Object memory: the global mark-sweep collector and its primitives (138, 322, 325, 448).
// Owns globalCollector: its counters and work areas. Prefix: none (collectGarbage, ...).
#pragma once
#include <cstdint>
#include <cstdio>

#include "mman/mmObject.h"

// The global collector's record: the counters its primitives and reports read, the stress and
// low-space settings, and the scratch of one collection's mark. The mark stack lies in the
// larger free area of new space with the big-object stack growing down from the same area's
// end (full when they meet); the weak list grows up from the bottom of the emptied
// native-method zone and the ephemeron list down from its top.
struct GlobalCollector {
  uint64_t numGCs;                      // primitive 138's collections
  uint64_t numGlobalGCs;                // collections that include perm space
  uint64_t numMarkStackOverflows;       // rescans after the mark stack filled
  uint64_t numWeakObjectListOverflows;  // weak objects or ephemerons scanned as strong
  uint64_t gcStressInterval;            // TESSEL_GC_STRESS=N: every Nth served scavenge collects; 0 off
  uint64_t gcStressCount;               // served scavenges since the last stressed collection
  int64_t lowSpaceSemaphoreX = -1;      // registry slot of the low-space Semaphore, -1 = none yet
  int64_t lowSpaceTakenFromX = -1;      // registry slot of the Process running when the response
                                        // was last asked for (primitive 119), -1 = none yet
  // Bytes of free old space under which allocation posts the low-space request; 0 = no check.
  // Primitive 112 sets it with the Semaphore; the response drops it.
  uint64_t lowSpaceLimit;
  uint32_t pastHeapLimit;               // 1 when the last collection left old space past the heap limit

  // Scratch of one mark.
  oop *stackBase, *stackTop, *stackEnd;  // the mark stack: [stackBase, stackTop) in use
  oop* bigTop;                           // big objects occupy [bigTop, stackEnd); the bottom one is in hand
  uint64_t bigResume;                    // the next slot of the big object in hand
  oop *weakBase, *weakTop, *ephBottom, *ephTop;  // ephemerons occupy [ephBottom, ephTop)
  uint32_t markOverflow;                 // 1 when a push found the stack full: rescan
  uint32_t ephemeronMarkingOn;           // 1 while ephemerons wait for their keys
  uint64_t liveBits = isMarkedBit | isPermBit;  // header flags that count as live this mark
  static constexpr uint32_t ringSlots = 16, queueSlots = 8;
  oop ring[ringSlots];                   // targets whose entries were fetched, marked when due
  uint32_t ringNext, ringFill;
  oop ringSkip;                          // nil once it survives, else 0
  oop lastClassMarked;                   // the class the last scan marked
  ObjectHeader* scanQueue[queueSlots];   // popped objects whose bodies are being fetched
  uint32_t queueNext, queueFill;
};
extern GlobalCollector globalCollector;

// Marks everything reachable from the registry (perm objects count as marked), clears weak
// slots to the empty-slot marker, queues ephemerons whose keys died, frees the unmarked
// objects of every space and compacts old space, moving headers as well as bodies (every
// reference follows). Answers 1, or 0 when the stacks could not be stabilized (nothing
// changed). includePerm: perm space is absorbed and collected like old space, its table
// packed within itself, then restored.
int collectGarbage(int includePerm);
// Under the stress switch: a fatal report when the registry or one of its slots names a
// freed or moved entry.
void sysOopRegistryPostGCChecks();

void printGCUsageTo(FILE* stream);

// TESSEL_GC_STRESS=N: every Nth scavenge served for request 6 is followed by a collection
// bracketed by verifyHeap; a fault is a fatal report naming it (globalCollector.gcStressInterval).
uint64_t initGCStress();
// Request 6's hook: counts the scavenge and runs the stressed collection when due.
void gcStressAfterScavenge();
// Request 6's hook: the collection old space's growth made due (oldSpaceGrowth.collectionDue).
// Neither returns where a Process runs: its frame is entered again afterwards.
void collectIfDue();

// Request 8: the low-space limit is dropped and the registered low-space Semaphore, if any,
// is signalled once.
void lowSpaceResponse();

// Registers primitives 112, 116 (the low-space Semaphore), 138, 322, 325, 406 and 448 and
// installs request 8's server.
void initGarbagePrims();
