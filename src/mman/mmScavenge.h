// Object memory: the generation scavenger (copying collector of new space).
// Owns the record scavenger: its settings, counters and the scratch of one scavenge.
// Prefix: none (runScavenge, scavengeNewSpace, flushEden, copyAndForward, initScavenger, ...).
#pragma once
#include <cstdint>
#include <cstdio>

#include "mman/mmObject.h"

enum : uint64_t { platformTenureThreshold = 61440 };  // bytes: the default threshold

// Forwarding mark: once copied, an object's old dataPtr is the new header ORed with 2 when the
// old body lay directly after the old header (with its size word), else with 1.
inline oop forwardeeOf(const ObjectHeader* h) { return h->dataPtr & ~uint64_t(forwardTagMask); }

// Shrinking mode counts remembered-table references to a new object in bits 20, 21 and 33 of
// its flags (free in new objects; isInOldRt, inRt and isMarked in old ones):
//
//     33        21    20
//   +----+ ... +----+----+
//   | w4 |     | w2 | w1 |    a 3-bit count, saturating at 7
//   +----+ ... +----+----+
enum : uint64_t { rtCountBits = isInOldRtBit | inRtBit | isMarkedBit };

typedef int (*TenurePredicate)(ObjectHeader* h);

// The scavenger's record: what other components read and set, then the scratch of the
// scavenge that runs. Weak objects and ephemerons copied to future space are threaded through
// the second word of their forwarded old headers: weakList pushed at the front, ephemeronList
// appended.
struct Scavenger {
  int64_t tenureThreshold;                // slots: survivors beyond this many past-space slots are tenured
  uint64_t scavengeWarningThreshold = 1024;  // slots between eden's warning limit and its end, by default
  uint64_t numScavenges;                  // scavenges started
  uint32_t scavengeInProgress;            // 1 while a scavenge runs
  uint32_t tenureToShrinkRememberedTable;  // 1: the next scavenge tenures to empty the RT
  uint64_t tenureBoundary;                // past-space objects below it are tenured first; 0 none
  int64_t scavengeSemaphoreX = -1;        // registry index of the scavenge Semaphore, -1 = none

  // Scratch of the running scavenge.
  uint64_t savedTenureBoundary;           // the boundary the shrinking predicate compares with
  uint64_t shrinkLevel;                   // encoding of the count that tenures in shrinking mode
  TenurePredicate tenurePredicate;        // which survivors are tenured
  int64_t largeTenureBudget, largeTenured;  // slots of large-space bodies
  uint64_t weakList, ephemeronList, ephemeronTail, ephemeronCursor;  // see above
  uint32_t weakAsStrong, deferEphemerons;  // weak slots traced strongly; ephemerons held back
  uint64_t ephemeronBoundary;             // future top when the fixpoint ended; 0 before
  int64_t deadKeyCount;                   // ephemerons whose keys died
  uint64_t copiesMade;                    // objects copied or tenured so far (fixpoint progress)
  uint64_t savedObjA, savedObjB;          // arguments of the explicit tenuring variants
  uint32_t savedClassIndex;               // the class index the explicit variants tenure
  uint64_t deadPartitionEnd;              // final pass: counted dead-key entries lie below it (index)
};
extern Scavenger scavenger;

// The scavenge proper: answers 1, or 0 (nothing changed) when skipRoomCheck is 0 and old
// space lacks room for the worst case. mode 1 treats weak objects and ephemerons as strong.
int runScavenge(TenurePredicate predicate, int skipRoomCheck, int mode);
int scavengeNewSpace();  // request 6; signals the scavenge semaphore
int flushNewSpace();     // tenures everyone; 1 when past space is empty afterwards
int flushEden();
int scavengeTenuringEveryone();
int scavengeTenuringTheseObjs(oop a, oop b);
int scavengeTenuringOwnersOf(oop x);
int scavengeTenuringInstancesOf(uint32_t classIndex);
// Request 6's server, installed by initScavenger.
void serveScavengeRequest();

// Copies or tenures one unforwarded new object and forwards it (the scans and scavengeStacks
// call it); tenureNow asks for old space first.
void copyAndForward(ObjectHeader* h, uint32_t incMark, uint32_t tenureNow);
// A new-space reference held outside the heap (a stack slot) as it must read once its referent
// is copied; the stack zone's scavengeStacks calls it for every such slot during a scavenge.
oop scavengeStackReference(oop ref);
// After a scavenge: 1 when the slot refers to a future-space copy or a forwarded object (the
// slot takes the copy), 0 when the referent was not copied.
int updateNewObjRef(oop* slot);
int scavengeClassTablePage(oop page, uint32_t incMark);
void scavengeClassTableInRt(uint32_t incMark);
int tenureToShrinkRtPredicate(ObjectHeader* h);

// Start-up, once the spaces are placed: the threshold becomes bytes / 8 slots, but never more
// than past space's slots less 250; answers the threshold in bytes. Installs request 6.
int64_t initScavenger(uint64_t bytes);
void printScavengerUsageTo(FILE* stream);
// Registers primitives 308 (set the scavenge fractions) and 309 (their defaults).
void initScavengePrims();
