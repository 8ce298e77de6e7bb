// Object memory: heap scans.
// Owns no global record. Prefix: none.
#include "mman/mmEnumerate.h"

#include "ext/exError.h"
#include "ext/exPrimTable.h"
#include "mman/mmAllocate.h"
#include "mman/mmHooks.h"
#include "mman/mmIncGC.h"
#include "mman/mmInit.h"
#include "mman/mmNewSpace.h"
#include "mman/mmPermSpace.h"
#include "mman/mmPrimUtil.h"
#include "mman/mmRt.h"
#include "mman/mmScavenge.h"
#include "mman/mmSysOop.h"

// ---- Predicates ---------------------------------------------------------------------------

static oop targetOf(void* arg) { return reinterpret_cast<oop>(arg); }
static void* argOf(oop o) { return reinterpret_cast<void*>(o); }

int anyObject(void*, ObjectHeader*) { return 1; }

// The argument points to a uint32_t class tag; only headers with exactly that tag match.
int instanceOfClassIndex(void* arg, ObjectHeader* h) { return classTagOf(h) == *static_cast<uint32_t*>(arg); }

int instanceOfContextClassIndex(void* arg, ObjectHeader* h) {
  uint32_t target = *static_cast<uint32_t*>(arg), tag = classTagOf(h);
  // A hybrid method or block context also matches when the wanted tag is three above its own, so
  // asking for a stable context class finds hybrid contexts too.
  return tag == target || (tag + 3 == target && (tag == classIndexHybridMethodContext || tag == classIndexHybridBlockContext));
}

// The argument is an Array of SmallInteger class tags, searched linearly; an empty list matches
// nothing.
int instanceOfClassIndexList(void* arg, ObjectHeader* h) {
  uint32_t tag = classTagOf(h);
  if (tag >= 8 && tag <= 10) tag += 3;  // hybrid contexts count as their stable classes
  ObjectHeader* list = headerOf(targetOf(arg));
  oop want = smallIntegerFor(tag);
  for (uint64_t i = 0, n = bodyWordsOf(list); i < n; i++)
    if (bodyOf(list)[i] == want) return 1;
  return 0;
}

// The slots [first, last) of h holding target; contexts are read through the context
// accessors.
static int holdsIn(ObjectHeader* h, oop target, uint64_t first, uint64_t last) {
  // Class tags up to classIndexHybridBlockContext are treated as contexts; their slots up to
  // ctxContents are read through stackHooks without reifying, and later slots are read raw.
  bool context = classTagOf(h) <= classIndexHybridBlockContext;
  for (uint64_t i = first; i < last; i++)
    if ((context && i <= ctxContents ? stackHooks.contextInstVarNoReify(oopOf(h), uint32_t(i)) : bodyOf(h)[i]) == target)
      return 1;
  return 0;
}

int oopInObj(void* arg, ObjectHeader* h) {
  // An object without pointers, or with no body (dataPtr 0), cannot refer to anything.
  if (!hasPtrs(h) || h->dataPtr == 0) return 0;
  return holdsIn(h, targetOf(arg), 0, bodyWordsOf(h));
}

// Weak slots do not count: a weak object is searched in its named slots only, an
// ephemeron from its second slot on.
int isStrongOwnerOf(void* arg, ObjectHeader* h) {
  if (!hasPtrs(h) || h->dataPtr == 0) return 0;
  uint64_t words = bodyWordsOf(h), first = 0, last = words;
  if (isEphemeron(h)) first = 1;
  else if (isGCSpecial(h)) {
    uint32_t n = indexabilityOf(h);
    // A weak object's strong part ends at its named slots, taken from its own indexability or else
    // its class format, and clamped to its body length.
    last = n != indexabilityAskClass ? n : formatNamedSlots(classFormatOf(classOfHeader(h)));
    if (last > words) last = words;
  }
  return holdsIn(h, targetOf(arg), first, last);
}

// ---- Scans -----------------------------------------------------------------------------------

struct ScanBuffer {
  // next and end bound the caller's buffer, but count keeps rising past it, so the caller learns
  // how many slots it would need.
  oop* next;
  oop* end;
  uint64_t count;
  void add(ObjectHeader* h) {
    if (next < end) *next++ = oopOf(h);
    count += 1;
  }
};

static void scanNewArea(uint64_t from, uint64_t to, void* arg, OtPredicate predicate, ScanBuffer* buffer,
                        ObjectHeader* exclude, bool pointersOnly) {
  // Walks header by header from `from` up to `to`; tag 0 marks a filler, which is skipped.
  for (ObjectHeader* h = reinterpret_cast<ObjectHeader*>(from); oopOf(h) < to; h = nextNewSpaceHeader(h))
    if (classTagOf(h) != 0 && h != exclude && (!pointersOnly || hasPtrs(h)) && predicate(arg, h)) buffer->add(h);
}

static int64_t scanAll(void* arg, OtPredicate predicate, oop* bufStart, oop* bufEnd, ObjectHeader* exclude,
                       bool pointersOnly) {
  ScanBuffer buffer{bufStart, bufEnd, 0};
  // New space is walked only outside a scavenge, and only after the end markers are written;
  // during a scavenge only searchObjectMemory's results are gathered.
  if (!scavenger.scavengeInProgress) {
    writeNewSpaceEndMarkers();
    scanNewArea(eden.start, eden.allocPtr, arg, predicate, &buffer, exclude, pointersOnly);
    scanNewArea(pastSpace.start, pastSpace.top, arg, predicate, &buffer, exclude, pointersOnly);
  }
  struct Filter { void* arg; OtPredicate predicate; ObjectHeader* exclude; bool pointersOnly; };
  Filter filter{arg, predicate, exclude, pointersOnly};
  // The lambda captures nothing, so it converts to the plain predicate pointer; the filter travels
  // through the void* argument.
  auto accept = [](void* f, ObjectHeader* h) {
    Filter* x = static_cast<Filter*>(f);
    return int(h != x->exclude && (!x->pointersOnly || hasPtrs(h)) && x->predicate(x->arg, h));
  };
  for (ObjectHeader* h = searchObjectMemory(nullptr, &filter, accept); h != nullptr;
       h = searchObjectMemory(h, &filter, accept))
    buffer.add(h);
  int64_t n = int64_t(buffer.count);
  // A negative answer means the buffer overflowed: for example, 12 matches into a 10-slot buffer
  // answers -12.
  return buffer.count > uint64_t(bufEnd - bufStart) ? -n : n;
}

int64_t scanObjectMemory(void* arg, OtPredicate predicate, oop* bufStart, oop* bufEnd, ObjectHeader* exclude) {
  return scanAll(arg, predicate, bufStart, bufEnd, exclude, false);
}

int64_t scanReferentsOf(oop arg, OtPredicate owner, oop* bufStart, oop* bufEnd, ObjectHeader* exclude) {
  return scanAll(argOf(arg), owner, bufStart, bufEnd, exclude, true);
}

static uint64_t magnitude(int64_t n) { return n < 0 ? uint64_t(-n) : uint64_t(n); }

oop collectAllSpecifiedObjects(void* arg, OtPredicate predicate, int weak, int referents) {
  auto scan = [&](oop* from, oop* to, ObjectHeader* exclude) {
    return referents ? scanReferentsOf(targetOf(arg), predicate, from, to, exclude)
                     : scanObjectMemory(arg, predicate, from, to, exclude);
  };
  // A first pass with a null buffer stores nothing and only counts, since next < end never holds.
  uint64_t count = magnitude(scan(nullptr, nullptr, nullptr));
  oop cls = sysOop(weak ? sysWeakArrayClass : sysArrayClass);
  uint64_t named = formatNamedSlots(classFormatOf(cls));
  uint64_t flags = hasPtrsBit | (weak ? uint64_t(isGCSpecialBit) : 0);
  uint32_t tag = hashOf(headerOf(cls));
  // One 8-byte word per named slot plus one per match: with 0 named slots and 5 matches, 40 bytes.
  uint64_t bytes = (named + count) * 8;
  ObjectHeader* h = allocInEdenInline(tag, int64_t(named), bytes, flags, noFill);
  if (h == nullptr) h = allocSmallObj(tag, int64_t(named), bytes, flags, noFill);
  // When both the eden path and allocSmallObj fail, the answer is a SmallInteger of the bytes that
  // were asked for.
  if (h == nullptr) return smallIntegerFor(int64_t(bytes));
  oop* body = bodyOf(h);
  // Every slot is nil before the second scan, so slots it leaves unfilled still hold a valid oop.
  for (uint64_t i = 0; i < named + count; i++) body[i] = nilOop();
  // The new array is excluded, so it never lists itself.
  int64_t found = scan(body + named, body + named + count, h);
  // If the second pass finds a different number of matches, the array is recycled and the byte
  // size for the new count is answered instead.
  if (found != int64_t(count)) {
    recycleObj(oopOf(h));
    return smallIntegerFor(int64_t((named + magnitude(found)) * 8));
  }
  // The body was written without store checks, so an array placed outside new space is marked
  // during incremental marking and entered in the remembered tables here.
  if (!isNewObject(oopOf(h))) {
    if (incCollector.currentIncGCState == incGCMarking) incMarkObj(oopOf(h));
    if (!inRt(h) && !registerInRt(h)) reportStoreCheckFailure("src/mman/mmOldSpace", __LINE__);
    if (isPermObject(h) && !isInOldRt(h) && !registerInOldRt(h)) reportStoreCheckFailure("src/mman/mmOldSpace", __LINE__);
  }
  return oopOf(h);
}
