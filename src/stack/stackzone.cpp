// Execution engine: the stack zone: segment chains, allocation with stealing, the root
// pseudo-frame of every segment.
// Owns stackZone, freeStacks, allocatedStacks, currentStack. Prefix: stack, init.
#include "stack/stackzone.h"

#include <cstring>

#include "ext/exError.h"
#include "ext/exRequest.h"
#include "ext/exTestSeams.h"
#include "ext/platform.h"
#include "mman/mmHooks.h"
#include "mman/mmOldSpace.h"
#include "mman/mmRt.h"
#include "mman/mmScavenge.h"
#include "stack/glue.h"
#include "stack/scheduler.h"
#include "stack/stackframe.h"
#include "nzone/tpcmap.h"

extern "C" {
uint64_t* currentStack;
uint64_t rootReturnPC;
}
uint64_t stackZone;
uint64_t startOfStackZone;
uint64_t endOfStackZone;
int32_t NumStacks;
uint64_t* freeStacks;
// An empty ring from the start: the walkers may run before any zone exists.
uint64_t allocatedStacks[2] = {reinterpret_cast<uint64_t>(allocatedStacks), reinterpret_cast<uint64_t>(allocatedStacks)};
uint64_t lastOverflowSegment;
uint32_t overflowRepeatCount;

static uint64_t* sentinel() { return allocatedStacks; }
// Segment i starts i whole segments above stackZone; for example, i = 2 gives stackZone + 2 *
// stackSegmentBytes.
static uint64_t* segmentAt(int32_t i) { return reinterpret_cast<uint64_t*>(stackZone + uint64_t(i) * stackSegmentBytes); }
static uint64_t* link(uint64_t w) { return reinterpret_cast<uint64_t*>(w); }
static uint64_t word(const uint64_t* p) { return reinterpret_cast<uint64_t>(p); }

// Records the zone bounds and the root return address, then rebuilds both chains, so it must run
// before the first stackAlloc.
static void placeZone(uint64_t base, int32_t numStacks) {
  stackZone = startOfStackZone = base;
  NumStacks = numStacks;
  endOfStackZone = base + uint64_t(numStacks) * stackSegmentBytes;
  rootReturnPC = glueAddress(rootReturn);
  initStackChains();
}

// Empties the ring and threads every segment onto freeStacks in address order, each in the free
// shape: sp at the segment's top and fp one word below it. stackDeAlloc's assertion relies on that
// shape, since sp at the top marks a free segment.
void initStackChains() {
  allocatedStacks[0] = allocatedStacks[1] = word(sentinel());
  currentStack = nullptr;
  freeStacks = NumStacks > 0 ? segmentAt(0) : nullptr;
  for (int32_t i = 0; i < NumStacks; i++) {
    uint64_t* s = segmentAt(i);
    uint64_t base = word(s);
    s[shNext] = i + 1 < NumStacks ? word(segmentAt(i + 1)) : 0;
    s[shSp] = base + stackSegmentBytes;
    s[shFp] = base + stackSegmentBytes - 8;
    s[shRealLim] = base + stackRealLimBytes;
    s[shReceiver] = 0;
  }
}

// The zone lies in the caller's C stack: the continuation runs below it and never returns
// while the system runs.
int initStacksOnStack(int32_t numStacks, uint64_t* zoneOut, void (*continuation)()) {
  // The 32 spare bytes leave room for rounding the start up to a 16-byte boundary without losing
  // space at the end.
  uint8_t* raw = static_cast<uint8_t*>(__builtin_alloca(uint64_t(numStacks) * stackSegmentBytes + 32));
  // Rounds up to 16; for example, 0x1009 becomes 0x1010.
  uint64_t base = (reinterpret_cast<uint64_t>(raw) + 15) & ~uint64_t(15);
  *zoneOut = base;
  placeZone(base, numStacks);
  // The zone lives in this frame, so the zone is only valid while continuation runs; returning 1
  // happens only if it comes back.
  continuation();
  return 1;
}

int initStacks(void* zoneOrNull, int32_t numStacks) {
  void* zone = zoneOrNull;
  // With no zone supplied, fresh readable and writable memory is requested for all numStacks
  // segments.
  if (zone == nullptr) zone = pdMoreMemory(uint64_t(numStacks) * stackSegmentBytes, pdProtRead | pdProtWrite);
  if (zone == nullptr) REPORT_ERROR("Can't allocate stacks", errFatal | errCauseLimit);
  placeZone(reinterpret_cast<uint64_t>(zone), numStacks);
  return 1;
}

// The sentinel stores the head in word 0 and the tail in word 1 rather than in segment link
// fields, so an end neighbour updates those words instead.
static void unlinkAllocated(uint64_t* s) {
  uint64_t* next = link(s[shNext]);
  uint64_t* prev = link(s[shPrevious]);
  if (prev == sentinel()) allocatedStacks[0] = word(next); else prev[shNext] = word(next);
  if (next == sentinel()) allocatedStacks[1] = word(prev); else next[shPrevious] = word(prev);
}

// Becomes the most recently used segment; an empty ring also makes it the tail.
static void linkAtHead(uint64_t* s) {
  uint64_t* head = link(allocatedStacks[0]);
  s[shNext] = word(head);
  s[shPrevious] = word(sentinel());
  if (head == sentinel()) allocatedStacks[1] = word(s); else head[shPrevious] = word(s);
  allocatedStacks[0] = word(s);
}

// Inserts s just behind the head.
static void linkSecond(uint64_t* s) {
  // Reads the head's link, so the ring must hold a real head; promoteStack calls it only after
  // ruling out s being head or second.
  uint64_t* head = link(allocatedStacks[0]);
  uint64_t* next = link(head[shNext]);
  s[shPrevious] = word(head);
  s[shNext] = word(next);
  head[shNext] = word(s);
  if (next == sentinel()) allocatedStacks[1] = word(s); else next[shPrevious] = word(s);
}

// Installs the segment's real limit as the active stack limit, so limit checks apply to the new
// current segment.
static void makeCurrent(uint64_t* s) {
  currentStack = s;
  restoreStackLimit(int64_t(s[shRealLim]));
}

// The least recently used segment, or a nearly empty one among the NumStacks/4 least
// recently used (never the head), is stabilized to free it.
static void stealSegment() {
  memoryStats.stackCompactCount++;
  // The search begins at the tail, the least recently used end.
  uint64_t* candidate = link(allocatedStacks[1]);
  uint64_t* s = candidate;
  // Walks toward the head for at most NumStacks / 4 steps and never tests the head itself; for
  // example, with 16 segments at most 4 are checked. It takes the first segment whose used bytes
  // (top minus sp) are within stackShallowBytes; if none qualifies, the tail stays the candidate.
  for (int32_t n = NumStacks / 4; n > 0 && s != sentinel() && link(s[shPrevious]) != sentinel(); n--) {
    if (segmentBase(s) + stackSegmentBytes - s[shSp] <= stackShallowBytes) {
      candidate = s;
      break;
    }
    s = link(s[shPrevious]);
  }
  // An empty ring leaves nothing to steal, and freeStacks stays null.
  if (candidate == sentinel()) return;
  if (testSeams.stackStabilize != nullptr) testSeams.stackStabilize(candidate);
  else stackStabilize(candidate);
}

// A segment is popped from freeStacks, stealing one if none are free, then placed at the ring
// head, made current and given its root pseudo-frame. The pseudo-frame has a zero root fp and
// context and the root return pc. sp points at the return-pc word and fp is rootFpOf(s), which is
// how the walkers recognise an empty segment.
uint64_t* stackAlloc(int mayFail) {
  if (freeStacks == nullptr) {
    stealSegment();
    if (freeStacks == nullptr) {
      // With mayFail set, the caller gets null instead of a fatal error.
      if (mayFail) return nullptr;
      REPORT_ERROR("Can't free stack", errFatal | errCauseLimit);
    }
  }
  uint64_t* s = freeStacks;
  freeStacks = link(s[shNext]);
  linkAtHead(s);
  makeCurrent(s);
  s[shRootFp] = 0;
  s[shRootContext] = 0;
  s[shRootReturn] = rootReturnPC;
  s[shSp] = word(s + shRootReturn);
  s[shFp] = rootFpOf(s);
  return s;
}

void stackDeAlloc(uint64_t* s) {
  // The segment must lie in the zone and must not already be in the free shape (sp at its top).
  tsAssert(uint64_t(s) >= stackZone && uint64_t(s) < endOfStackZone && s[shSp] != segmentBase(s) + stackSegmentBytes,
           "a segment is on exactly one of freeStacks and the allocatedStacks ring");  // not already free
  unlinkAllocated(s);
  // Freeing the running segment leaves no current segment.
  if (currentStack == s) currentStack = nullptr;
  s[shNext] = word(freeStacks);
  freeStacks = s;
  // Restores the same free shape that initStackChains sets up.
  s[shFp] = segmentBase(s) + stackSegmentBytes - 8;
  s[shSp] = segmentBase(s) + stackSegmentBytes;
}

void stackAtHead(uint64_t* s) {
  // If s is already the head, only the stack limit is reinstalled.
  if (link(allocatedStacks[0]) != s) {
    unlinkAllocated(s);
    linkAtHead(s);
  }
  makeCurrent(s);
}

// Moves s just behind the head, away from the tail where stealSegment starts looking; it does
// nothing when s is already first or second.
void promoteStack(uint64_t* s) {
  uint64_t* head = link(allocatedStacks[0]);
  if (s == head || link(head[shNext]) == s) return;
  unlinkAllocated(s);
  linkSecond(s);
}

// ---- GC walkers -----------------------------------------------------------------------------

static NMethodHeader* frameNMethod(uint64_t fp) {
  // The nmethod word also carries flag bits such as frameHybridBit, which the mask strips.
  return reinterpret_cast<NMethodHeader*>(reinterpret_cast<uint64_t*>(fp)[frNMethod] & frameNMethodMask);
}

static void visitNMethod(NMethodHeader* nm, void (*slotFn)(oop*, void*), void* data) {
  slotFn(reinterpret_cast<oop*>(&nm->vmethod), data);
  if (nm->selector != 0) slotFn(reinterpret_cast<oop*>(&nm->selector), data);
}

// Calls slotFn with the address of every root slot of one segment.
static void segmentSlotsDo(uint64_t* s, void (*slotFn)(oop*, void*), void* data) {
  if (s[shReceiver] != 0 && s[shFailAddr] != 0) {
    NMethodHeader* nm = reinterpret_cast<NMethodHeader*>(nmethFromPrimReturn(s[shFailAddr]));
    slotFn(reinterpret_cast<oop*>(s + shReceiver), data);
    for (uint32_t i = 0; i < nm->numArgs && i < 2; i++) slotFn(reinterpret_cast<oop*>(s + shArg0 + i), data);
    visitNMethod(nm, slotFn, data);
  }
  // The word at sp itself is skipped; enumerateFramesAndReturns treats it as the top frame's
  // return pc.
  uint64_t low = s[shSp] + 8;
  for (uint64_t fp = s[shFp];; fp = reinterpret_cast<uint64_t*>(fp)[frCallerFp]) {
    // Visits each word from low up to and including fp - 24.
    for (uint64_t a = low; a + 24 <= fp; a += 8) slotFn(reinterpret_cast<oop*>(a), data);
    // The words below the root pseudo-frame are scanned, but nothing of the root itself.
    if (fp == rootFpOf(s)) return;
    uint64_t* f = reinterpret_cast<uint64_t*>(fp);
    visitNMethod(frameNMethod(fp), slotFn, data);
    if (f[frNMethod] & frameHybridBit) slotFn(reinterpret_cast<oop*>(f + frContext), data);
    // The next range starts above the two words at fp and fp + 8.
    low = fp + 16;
  }
}

static void allSlotsDo(void (*slotFn)(oop*, void*), void* data) {
  uint64_t* end = allocatedStacks;
  // Only allocated segments are walked; free segments hold no roots.
  for (uint64_t* s = link(allocatedStacks[0]); s != end; s = link(s[shNext])) segmentSlotsDo(s, slotFn, data);
}

void stackEnumerateOopsForGC(void (*fn)(oop object)) {
  allSlotsDo(
      [](oop* slot, void* f) {
        // Zero words and words with the low bit set are not passed on. fn travels through the void
        // pointer and is cast back here.
        if ((*slot & 1) == 0 && *slot != 0) reinterpret_cast<void (*)(oop)>(f)(*slot);
      },
      reinterpret_cast<void*>(fn));
}

void stackEnumerateRefsForGC(void (*fn)(oop* slot)) {
  // Every slot is passed on unfiltered, so fn can rewrite it in place.
  allSlotsDo([](oop* slot, void* f) { reinterpret_cast<void (*)(oop*)>(f)(slot); }, reinterpret_cast<void*>(fn));
}

// The frame whose caller is the root pseudo-frame, or 0 for an empty segment.
static uint64_t bottomFrameOf(uint64_t* s) {
  uint64_t fp = s[shFp];
  if (fp == rootFpOf(s)) return 0;
  while (reinterpret_cast<uint64_t*>(fp)[frCallerFp] != rootFpOf(s)) fp = reinterpret_cast<uint64_t*>(fp)[frCallerFp];
  return fp;
}

static oop copyStackReference(oop ref) {
  return testSeams.scavengeCopy != nullptr ? testSeams.scavengeCopy(ref) : scavengeStackReference(ref);
}

void scavengeStacks() {
  uint64_t* end = allocatedStacks;
  for (uint64_t* s = link(allocatedStacks[0]); s != end; s = link(s[shNext])) {
    segmentSlotsDo(
        s,
        [](oop* slot, void*) {
          // Only non-zero heap references to new objects are replaced, by the copy's reference.
          if (*slot != 0 && isHeapObject(*slot) && isNewObject(*slot)) *slot = copyStackReference(*slot);
        },
        nullptr);
    // This runs after the slot walk, so the root context copies the bottom frame's context after
    // that frame's slot may have been updated.
    uint64_t bottom = bottomFrameOf(s);
    if (bottom != 0 && (reinterpret_cast<uint64_t*>(bottom)[frNMethod] & frameHybridBit))
      s[shRootContext] = reinterpret_cast<uint64_t*>(bottom)[frContext];
  }
}

void enumerateFramesAndReturns(void (*fn)(uint64_t fp, uint64_t* pcSlot)) {
  uint64_t* cur = currentStack;
  if (cur != nullptr && cur[shReceiver] != 0 && cur[shFailAddr] != 0) {
    // fp is taken as fake + 2 so that fp[-2] reads the nmethod of the pending primitive, and the
    // fail-address slot serves as its pc slot. Only the current segment is checked.
    uint64_t fake[3] = {nmethFromPrimReturn(cur[shFailAddr]), 0, 0};  // fake[0] is fp[-2]
    fn(reinterpret_cast<uint64_t>(fake + 2), cur + shFailAddr);
  }
  uint64_t* end = allocatedStacks;
  for (uint64_t* s = link(allocatedStacks[0]); s != end; s = link(s[shNext])) {
    // The top frame's pc is the word at sp; each caller's pc is held in its callee's frReturnPc
    // word.
    uint64_t* pcSlot = reinterpret_cast<uint64_t*>(s[shSp]);
    for (uint64_t fp = s[shFp]; fp != rootFpOf(s); fp = reinterpret_cast<uint64_t*>(fp)[frCallerFp]) {
      fn(fp, pcSlot);
      pcSlot = reinterpret_cast<uint64_t*>(fp) + frReturnPc;
    }
    // Refreshes the root nmethod after fn may have changed the frames.
    uint64_t bottom = bottomFrameOf(s);
    if (bottom != 0 && (reinterpret_cast<uint64_t*>(bottom)[frNMethod] & frameHybridBit))
      s[shRootNMethod] = reinterpret_cast<uint64_t*>(bottom)[frNMethod] & frameNMethodMask;
  }
}

// ---- Moving frames --------------------------------------------------------------------------

static uint64_t* words(uint64_t a) { return reinterpret_cast<uint64_t*>(a); }
static uint32_t argsOf(uint64_t fp) {
  return reinterpret_cast<const NMethodHeader*>(words(fp)[frNMethod] & frameNMethodMask)->numArgs;
}
// The word that holds fp's return pc after its stacked arguments are popped.
static uint64_t returnWordAfterPop(uint64_t fp) {
  uint32_t n = argsOf(fp);
  // With three or more arguments, the stacked words run up to fp + 8 * n; for example, n = 4 gives
  // fp + 32. Otherwise the word is fp + 8.
  return n >= 3 ? fp + 8 * uint64_t(n) : fp + 8;
}

// The context the moved chain returns into: the caller frame's (made when it has none), or
// for a segment's only frame the segment's own sender.
static oop callerContext(uint64_t* s, uint64_t fp) {
  uint64_t caller = words(fp)[frCallerFp];
  if (caller == rootFpOf(s)) return s[shRootSender];
  uint64_t* c = words(caller);
  // A caller frame without a context is made hybrid so that it has one.
  return (c[frNMethod] & frameHybridBit) ? c[frContext] : frameMakeHybrid(caller, 0);
}

// Moves the frame at fp and every frame above it into a freshly allocated segment, while the
// callers stay behind. If allocation fails it returns 0 with nothing moved, though s has been
// promoted.
int relocateDownTo(uint64_t fp, int mayFail, int keepPrimitiveState) {
  uint64_t* s = segmentOf(fp);
  uint64_t* previous = currentStack;
  promoteStack(s);
  uint64_t* n = stackAlloc(mayFail);
  if (n == nullptr) return 0;
  if (!keepPrimitiveState && s[shReceiver] != 0) {
    // Hands the pending primitive state (words shNumArgs through shPrimErr) to the new segment and
    // clears it on the old one.
    for (uint32_t w = shNumArgs; w <= shPrimErr; w++) n[w] = s[w];
    s[shReceiver] = 0;
  }
  // Computed before the old segment's links are rewritten.
  bool onlyFrame = words(fp)[frCallerFp] == rootFpOf(s);
  n[shRootSender] = callerContext(s, fp);
  // Stacked receiver and arguments go above the root return pc, which moves below them.
  uint32_t args = argsOf(fp);
  uint64_t* top = n + shRootReturn;
  if (args >= 3) {
    // For example, with args = 3, fp[3] lands in the root return slot and fp[2] just below it,
    // followed by the return pc. With fewer than three arguments the slot already holds
    // rootReturnPC.
    for (uint32_t k = args; k >= 2; k--) *top-- = words(fp)[k];
    *top = rootReturnPC;
  }
  uint64_t newFp = reinterpret_cast<uint64_t>(top) - 8;
  int64_t delta = int64_t(newFp) - int64_t(fp);
  uint64_t low = s[shSp];
  // Copies from sp up to and including the word at fp, shifted by delta.
  memmove(reinterpret_cast<void*>(low + uint64_t(delta)), reinterpret_cast<void*>(low), fp + 8 - low);
  for (uint64_t f = s[shFp] + uint64_t(delta);; f = words(f)[frCallerFp]) {
    uint64_t* w = words(f);
    // The bottom moved frame now returns into the new segment's root; every other caller link
    // shifts by delta.
    if (f == newFp) w[frCallerFp] = rootFpOf(n); else w[frCallerFp] += uint64_t(delta);
    if (w[frNMethod] & frameHybridBit) {
      ObjectHeader* ctx = headerOf(w[frContext]);
      // Set from the already rewritten link, so each context records the frame addresses in the
      // new segment.
      bodyOf(ctx)[ctxPc] = w[frCallerFp] + 1;
      bodyOf(ctx)[ctxSender] = f + 1;
      if (f == newFp) {
        n[shRootContext] = w[frContext];
        uint32_t reg = args < 2 ? args : 2;
        // Only the bottom moved frame records the root context and calls frameEnsureStack; a
        // failure there is reported, not returned.
        if (!frameEnsureStack(f, f + 8 * uint64_t(int64_t(frReceiver) - int64_t(reg))))
          reportAllocFailure("relocating frame", SOURCE_NAME, __LINE__);
      }
    }
    if (f == newFp) break;
  }
  n[shSp] = low + uint64_t(delta);
  n[shFp] = s[shFp] + uint64_t(delta);
  // The old segment resumes its caller where the moved chain would have returned.
  uint64_t resumeWord = returnWordAfterPop(fp);
  // The old segment resumes by popping this return pc into fp's caller.
  words(resumeWord)[0] = words(fp)[frReturnPc];
  s[shSp] = resumeWord;
  s[shFp] = words(fp)[frCallerFp];
  // If fp had no caller frame, the old segment is now empty and is freed.
  if (onlyFrame) stackDeAlloc(s);
  // stackAlloc made the new segment current; this puts back the segment that was running before.
  if (keepPrimitiveState && previous != nullptr && previous != s) stackAtHead(previous);
  return 1;
}

void handleStackOverflow() {
  uint64_t* s = currentStack;
  uint64_t f = s[shFp];
  // The first overflow on a segment moves only its top frame.
  if (reinterpret_cast<uint64_t>(s) != lastOverflowSegment) {
    lastOverflowSegment = reinterpret_cast<uint64_t>(s);
    overflowRepeatCount = 0;
    relocateDownTo(f, 0, 0);
    return;
  }
  uint32_t count = ++overflowRepeatCount;
  uint64_t p = f, c = words(f)[frCallerFp];
  uint64_t bound = segmentBase(s) + stackOverflowBoundBytes;
  // Each repeat climbs one more caller, stopping at the root or when a caller lies at or above
  // base + stackOverflowBoundBytes. For example, on the first repeat with top frame A and caller
  // B, f becomes B, so both A and B move.
  for (uint32_t i = 0; i < count; i++) {
    c = words(f)[frCallerFp];
    if (c >= bound || c == rootFpOf(s)) break;
    p = f;
    f = c;
  }
  // When the climb reaches the root, the callee p is moved instead, so the bottom frame stays.
  relocateDownTo(c == rootFpOf(s) ? p : f, 0, 0);
}

// ---- Whole-zone conversions -----------------------------------------------------------------

static int eachAllocated(int (*fn)(uint64_t*), uint64_t* skip) {
  for (uint64_t* s = link(allocatedStacks[0]); s != sentinel();) {
    uint64_t* next = link(s[shNext]);  // stabilizing frees s
    // Stops at the first failing segment and returns 0; skip is left untouched.
    if (s != skip && !fn(s)) return 0;
    s = next;
  }
  return 1;
}
int reifyAllStacks() { return eachAllocated(stackReify, nullptr); }
int stabilizeAllStacks() {
  // No segment stays running once all of them are stabilized.
  currentStack = nullptr;
  return eachAllocated(stackStabilize, nullptr);
}
// Leaves the running segment as it is.
int stabilizeMostStacks() { return eachAllocated(stackStabilize, currentStack); }

// ---- Object memory's hooks ----------------------------------------------------------------

static int stacksAllocated() { return allocatedStacks[0] != 0; }
// True while some segment is current.
static int stackRunning() { return currentStack != nullptr; }
static void reenterRunningProcess() { schedulerOpsInUse().enter(backToNcode); }
// Object memory reaches the stack zone only through this table.
const StackHooks stackHooks = {
    .scavengeStacks = scavengeStacks,
    .stabilizeAllStacks = stabilizeAllStacks,
    .stacksAllocated = stacksAllocated,
    .stackEnumerateOopsForGC = stackEnumerateOopsForGC,
    .stackEnumerateRefsForGC = stackEnumerateRefsForGC,
    .stackRunning = stackRunning,
    .suspendTopContext = suspendTopContext,
    .resumeContext = resumeContext,
    .contextInstVarNoReify = contextInstVarNoReify,
    .loadContextInstVar = CLoadContextInstVar,
    .storeContextInstVar = storeContextInstVar,
    .asynchSignal = asynchSignal,
    .reenterRunningProcess = reenterRunningProcess,
    .runFirst = runFirst,
    .signalAhead = signalAhead,
};
