// Object memory: the finalization and ephemeron queue and the primitives that make objects weak.
// Owns the queue window finalQueueBase..finalQueueEnd. Prefix: none (initFinalQueue, addTo...).
#include "mman/mmFinal.h"

#include "ext/exError.h"
#include "ext/exPrimTable.h"
#include "mman/mmHooks.h"
#include "mman/mmNewSpace.h"
#include "mman/mmOldSpace.h"
#include "mman/mmPrimUtil.h"
#include "mman/mmRt.h"
#include "mman/mmSysOop.h"

// Byte addresses inside the queue's body: Base is the first slot after the named ones, Read is the
// next entry to fetch, Write is the next free slot, and End lies past the last slot; Base <= Read
// <= Write <= End, in steps of 8.
uint64_t finalQueueBase, finalQueueRead, finalQueueWrite, finalQueueEnd;
// Counts entries that could not be queued since the queue last filled; fetching reports it and
// resets it.
int64_t finalQueueOverflow;
// Index of the system-oop slot holding the registered Semaphore, allocated by primitive 300.
int64_t finalizationSemaphoreX = -1;
// Set when a class-table page is mourned, so the method-cache purge waits until the semaphore is
// signalled.
uint32_t classPageMourned;

static const char* const whereFinal = "src/mman/mmFinal";

// The queue is weak (isGCSpecial), so entries that die before they are fetched are cleared.
static oop newFinalQueue() {
  oop cls = sysOop(sysWeakArrayClass);
  if (isImmediate(cls) || cls == nilOop()) return 0;  // no class to make it from
  uint64_t named = formatNamedSlots(classFormatOf(cls));
  // The queue lives in old space with finalQueueInitialSlots indexable slots after its named ones,
  // filled with nil.
  ObjectHeader* h = allocInOldSpace(hashOf(headerOf(cls)), named, (named + finalQueueInitialSlots) * 8,
                                    hasPtrsBit | isGCSpecialBit, nilOop(), 1);
  return h == nullptr ? 0 : oopOf(h);
}

void initFinalQueue() {
  if (sysOop(sysFinalQueue) == nilOop()) {
    oop queue = newFinalQueue();
    if (queue == 0) doReportError("Unable to create finalization queue.", errFatal | 6, "src/mman/mmFinal", 440);
    registerSysOop(queue, sysFinalQueue);
  }
  ObjectHeader* h = headerOf(sysOop(sysFinalQueue));
  uint64_t body = h->dataPtr, named = indexabilityOf(h);
  // The named slots come from the header's indexability, or from the class format when the header
  // defers to the class.
  if (named == indexabilityAskClass) named = formatNamedSlots(classFormatOf(classOfHeader(h)));
  finalQueueBase = finalQueueRead = body + named * 8;
  finalQueueEnd = body + bodyWordsOf(h) * 8;
  if (finalQueueBase > finalQueueEnd) finalQueueBase = finalQueueRead = finalQueueEnd;
  finalQueueWrite = finalQueueBase;
  // Write stops at the first nil slot, so entries already present are kept: with slots 0 and 1
  // filled and slot 2 nil, Write = Base + 16.
  while (finalQueueWrite < finalQueueEnd && *reinterpret_cast<oop*>(finalQueueWrite) != nilOop())
    finalQueueWrite += 8;
  finalQueueOverflow = 0;
}

// ---- The queue ----------------------------------------------------------------------------------

static ObjectHeader* queueHeader() { return headerOf(sysOop(sysFinalQueue)); }
static uint64_t freeSlots() { return (finalQueueEnd - finalQueueWrite) / 8; }
static uint64_t queueSlots() { return (finalQueueEnd - finalQueueBase) / 8; }
// The queue is empty when fewer than 8 bytes lie between Read and Write.
static bool queueIsEmpty() { return finalQueueWrite - finalQueueRead < 8; }

static oop registeredSemaphore() {
  // Answers 0 when no slot has been allocated or the slot holds nil.
  if (finalizationSemaphoreX < 0) return 0;
  oop s = sysOop(uint32_t(finalizationSemaphoreX));
  return s == nilOop() ? 0 : s;
}

void updateFinalQueuePtrs(int flag) {
  ObjectHeader* h = queueHeader();
  if (flag) {  // the compactor left the class's new place in its dataPtr
    uint32_t tag = classTagOf(h);
    oop cls = classAt(tag);
    if (!isNewObject(cls) && !isPermObject(headerOf(cls)) && isMarked(headerOf(cls)))
      classTable[tag >> 10][tag & 1023] = headerOf(cls)->dataPtr;
  }
  // Read and Write are saved as offsets before rebasing, so entries keep their places after the
  // body moves or grows.
  uint64_t read = finalQueueRead - finalQueueBase, write = finalQueueWrite - finalQueueBase;
  uint64_t body = h->dataPtr, named = indexabilityOf(h);
  if (named == indexabilityAskClass) named = formatNamedSlots(classFormatOf(classOfHeader(h)));
  finalQueueBase = body + named * 8;
  finalQueueEnd = body + bodyWordsOf(h) * 8;
  finalQueueRead = finalQueueBase + read;
  finalQueueWrite = finalQueueBase + write;
}

void shiftFinalQueueEntries() {
  if (finalQueueRead <= finalQueueBase) return;
  uint64_t gap = finalQueueRead - finalQueueBase;
  oop* q = reinterpret_cast<oop*>(finalQueueBase);
  // Moves the unfetched entries to the front and nils the vacated tail: with Read at Base+16 and
  // Write at Base+40, three entries move to Base..Base+24, and Write becomes Base+24.
  for (uint64_t a = finalQueueRead; a < finalQueueWrite; a += 8) *q++ = *reinterpret_cast<oop*>(a);
  for (uint64_t a = finalQueueWrite - gap; a < finalQueueWrite; a += 8) *reinterpret_cast<oop*>(a) = nilOop();
  finalQueueWrite -= gap;
  finalQueueRead = finalQueueBase;
}

// Room at the front is enough; otherwise the queue grows only for a registered Semaphore.
static void growFinalQueue(uint64_t min) {
  // Any fetched space at the front is reclaimed by shifting instead of growing, and without a
  // registered Semaphore the queue never grows.
  if (finalQueueRead > finalQueueBase) return shiftFinalQueueEntries();
  if (registeredSemaphore() == 0) return;
  // Grows by half the current slots, rounded up, but at least min: a 100-slot queue gains 50.
  uint64_t half = (queueSlots() + 1) / 2;
  // The window is rebased only when the grow succeeded.
  if (growOldObject(queueHeader(), half > min ? half : min, min) != 0) updateFinalQueuePtrs(0);
}

// A queue grown past 256 slots gives back its free slots beyond 250 once more than a quarter
// is free. A queue of under a thousand slots can have that quarter free with fewer than 250
// free slots: nothing is cut then (the cut would wrap and free the whole body).
void shrinkFinalQueue() {
  shiftFinalQueueEntries();
  uint64_t slots = queueSlots(), free = freeSlots();
  // For example, 1000 slots with 300 free gives back 300 - finalQueueSpareSlots slots.
  if (slots > 256 && free > slots / 4 && free > finalQueueSpareSlots &&
      shrinkOldObject(queueHeader(), free - finalQueueSpareSlots, 0) != 0)
    updateFinalQueuePtrs(0);
}

static void pushEntry(oop object, int line) {
  *reinterpret_cast<oop*>(finalQueueWrite) = object;
  finalQueueWrite += 8;
  storeCheck(queueHeader(), object, whereFinal, line);
}

void addToFinalQueue(oop object) {
  // Class-table pages are mourned here instead of being queued; the flag defers the method-cache
  // purge.
  if (classTagOf(headerOf(object)) == classIndexClassTablePage) {
    mournClassTablePageEntry(object);
    classPageMourned = 1;
    return;
  }
  // Once the queue has overflowed, later entries are only counted, until a fetch reports the loss.
  if (finalQueueOverflow != 0) {
    finalQueueOverflow++;
    return;
  }
  // Growth is tried once; if the queue is still full (no Semaphore, or the grow failed), the entry
  // is counted as lost.
  if (finalQueueWrite == finalQueueEnd) growFinalQueue(1);
  if (finalQueueWrite == finalQueueEnd) {
    finalQueueOverflow++;
    return;
  }
  pushEntry(object, 293);
}

// Reserves n slots before ephemerons are queued; any shortfall is added to the overflow count, and
// the answer is 1 only when all n slots are free.
int reserveOnEphemeronQueue(uint64_t n) {
  shiftFinalQueueEntries();
  if (freeSlots() < n) growFinalQueue(n);
  if (freeSlots() >= n) return 1;
  finalQueueOverflow += int64_t(n - freeSlots());
  return 0;
}

void addToEphemeronQueue(oop ephemeron) {
  pushEntry(ephemeron, 250);
  // Clearing both bits makes the ephemeron an ordinary strong object, and
  // keepQueuedEphemeronsAndFail tells queued ephemerons apart by this cleared isGCSpecial.
  clearFlag(headerOf(ephemeron), isGCSpecialBit | ephemeronNotWeakBit);
}

void signalFinalizationSemaphoreIfRequired() {
  if (classPageMourned) {
    codeHooks.purgeDeadClassesFromMCache();
    classPageMourned = 0;
  }
  oop s = registeredSemaphore();
  // The signal is asynchronous and is sent only when entries or losses are pending.
  if (s != 0 && (!queueIsEmpty() || finalQueueOverflow != 0)) stackHooks.asynchSignal(s);
}

// ---- Primitives ---------------------------------------------------------------------------------

static oop primRegisterFinalizationSemaphore(oop receiver, oop semaphore) {
  // nil is accepted and unregisters the Semaphore; anything that is not a Semaphore fails with
  // error 3.
  if (semaphore != nilOop() && (isImmediate(semaphore) || !isKindOf(semaphore, sysOop(sysSemaphoreClass))))
    return failPrimitive(primErrorAt(3), 1);
  // The slot is allocated on the first registration and kept afterwards, even when nil is
  // registered later.
  if (finalizationSemaphoreX < 0) {
    int64_t x = allocSysOopSlot();
    if (x < 0) return failPrimitive(primErrorAt(1), 1);
    finalizationSemaphoreX = x;
  }
  registerSysOop(semaphore, uint32_t(finalizationSemaphoreX));
  // Signals at once if work is already waiting, since the earlier signals went to no one.
  if (semaphore != nilOop() && (!queueIsEmpty() || finalQueueOverflow != 0)) stackHooks.asynchSignal(semaphore);
  return receiver;
}

// After losses only the queued ephemerons (told by their cleared isGCSpecial) are kept.
static oop keepQueuedEphemeronsAndFail() {
  // The count reported is the queue's slot count plus the overflow.
  oop lost = smallIntegerFor(int64_t(queueSlots()) + finalQueueOverflow);
  finalQueueOverflow = 0;
  oop queue = sysOop(sysFinalQueue), marker = sysOop(sysEmptySlotMarker);
  uint64_t to = finalQueueBase;
  for (uint64_t a = finalQueueRead; a < finalQueueWrite; a += 8) {
    oop e = *reinterpret_cast<oop*>(a);
    // Skips nil, the empty-slot marker, the queue itself, immediates, and objects still
    // GC-special, and packs the kept ephemerons at Base.
    if (e == nilOop() || e == marker || e == queue || !isHeapObject(e) || isGCSpecial(headerOf(e))) continue;
    *reinterpret_cast<oop*>(to) = e;
    to += 8;
  }
  for (uint64_t a = to; a < finalQueueWrite; a += 8) *reinterpret_cast<oop*>(a) = nilOop();
  finalQueueRead = finalQueueBase;
  finalQueueWrite = to;
  return failPrimitive(cloneErrorWith(primErrorAt(26), lost), 0);
}

static oop primFetchFinalQueueEntry(oop receiver) {
  (void)receiver;
  // Without a registered Semaphore, nil is answered and the queue is left untouched.
  if (registeredSemaphore() == 0) return nilOop();
  if (finalQueueOverflow > 0) return keepQueuedEphemeronsAndFail();
  oop queue = sysOop(sysFinalQueue), marker = sysOop(sysEmptySlotMarker);
  // Each slot is nilled as it is read, so the queue stops holding fetched objects; when the queue
  // drains, Read and Write reset to Base.
  while (finalQueueWrite - finalQueueRead >= 8) {
    oop e = *reinterpret_cast<oop*>(finalQueueRead);
    *reinterpret_cast<oop*>(finalQueueRead) = nilOop();
    finalQueueRead += 8;
    if (e != marker && e != queue && e != nilOop()) return e;
  }
  finalQueueRead = finalQueueWrite = finalQueueBase;
  return nilOop();
}

static oop primIsWeak(oop receiver) {
  // Weak means isGCSpecial is set and ephemeronNotWeak is clear; an object with both bits, as
  // primMakeEphemeron sets them, answers false.
  return booleanOop(!isImmediate(receiver) && (headerOf(receiver)->flags & (isGCSpecialBit | ephemeronNotWeakBit)) == isGCSpecialBit);
}
static oop primIsEphemeron(oop receiver) { return booleanOop(!isImmediate(receiver) && isEphemeron(headerOf(receiver))); }

// Primitives 467 and 468: the class's format must allow the state (requiredBits set, and for
// ephemerons no indexable part and a key slot).
static oop setGCSpecialState(oop receiver, oop state, uint64_t newBits, bool ephemeron) {
  // The receiver must be a pointer object whose class format allows the requested state, else the
  // primitive fails with error 4.
  if (isImmediate(receiver) || !hasPtrs(headerOf(receiver))) return failPrimitive(primErrorAt(4), 1);
  uint64_t format = classFormatOf(classOf(receiver));
  bool suitable = ephemeron ? !(format & formatIndexable) && formatNamedSlots(format) >= 1 && (format & formatEphemeron)
                            : (format & formatIndexable) && (format & formatWeak);
  if (!suitable) return failPrimitive(primErrorAt(4), 1);
  if (state != trueOop() && state != falseOop()) return failPrimitive(primErrorAt(3), 1);
  ObjectHeader* h = headerOf(receiver);
  uint64_t mask = isGCSpecialBit | ephemeronNotWeakBit;
  // was is true when the masked flags equal exactly the requested bits; the previous state is what
  // the primitive answers.
  bool was = (h->flags & mask) == newBits;
  bool want = state == trueOop();
  // An unchanged state returns before the immutability check, so an immutable object can still be
  // asked.
  if (was == want) return booleanOop(was);
  if (isImmutable(h)) return failPrimitive(primErrorAt(23), 1);
  h->flags = (h->flags & ~mask) | (want ? newBits : 0);
  // The incremental collector is told of every change, in either direction.
  if (ephemeron) incGCObjEphemeronnessChanged(receiver, want);
  else incGCObjWeaknessChanged(receiver, want);
  return booleanOop(was);
}
static oop primMakeWeak(oop receiver, oop state) { return setGCSpecialState(receiver, state, isGCSpecialBit, false); }
static oop primMakeEphemeron(oop receiver, oop state) {
  return setGCSpecialState(receiver, state, isGCSpecialBit | ephemeronNotWeakBit, true);
}

static oop primGrowFinalQueue(oop receiver, oop size) {
  if (!isSmallInteger(size)) return failPrimitive(primErrorAt(3), 1);
  // size is the total slot count wanted; the queue only grows, so 150 for a 100-slot queue adds 50
  // slots.
  int64_t n = smallIntegerValue(size), slots = int64_t(queueSlots());
  if (n <= slots) return receiver;
  uint64_t extra = uint64_t(n - slots);
  // A request beyond maxAllocBytes, or a failed grow, fails with error 1 carrying the requested
  // size.
  if (extra >= maxAllocBytes / 8 || growOldObject(queueHeader(), extra, extra) == 0)
    return failPrimitive(cloneErrorWith(primErrorAt(1), size), 1);
  updateFinalQueuePtrs(0);
  return receiver;
}

void initFinalizationPrims() {
  const PrimRow rows[] = {
      cPrim(300, primRegisterFinalizationSemaphore, 1, "register finalization semaphore"),
      cPrim(301, primFetchFinalQueueEntry, 0, "fetch final queue entry"),
      cPrim(465, primIsWeak, 0, "is weak"),
      cPrim(466, primIsEphemeron, 0, "is ephemeron"),
      cPrim(467, primMakeWeak, 1, "make weak"),
      cPrim(468, primMakeEphemeron, 1, "make ephemeron"),
      cPrim(469, primGrowFinalQueue, 1, "grow final queue"),
  };
  addPrimRows(rows, "src/mman/mmFinal.cpp");
}
