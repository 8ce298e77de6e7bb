// Object memory: old space: segments, object-table entries, body allocation and freeing.
// Owns oldSpaceSegs, oldSpace, osReserveSlots, incSweepPoint and the old-space counters.
// Prefix: none (allocInOldSpace, allocOldData, freeOldData, growOldSpace, ...).


#include "ext/exError.h"
#include "ext/exMemory.h"
#include "ext/exPrimTable.h"
#include "ext/exRequest.h"
#include "ext/exTestSeams.h"
#include "ext/platform.h"
#include "mman/mmAllocate.h"
#include "mman/mmCValue.h"
#include "mman/mmFinal.h"
#include "mman/mmFixedSpace.h"
#include "mman/mmGlobalGC.h"
#include "mman/mmIncGC.h"
#include "mman/mmInit.h"
#include "mman/mmLargeSpace.h"
#include "mman/mmNewSpace.h"
#include "mman/mmOldSpace.h"
#include "mman/mmOopStack.h"
#include "mman/mmPermSpace.h"
#include "mman/mmPrimUtil.h"
#include "mman/mmRt.h"
#include "mman/mmScavenge.h"
#include "mman/mmSnapshot.h"
#include "mman/mmSysOop.h"
#include <cassert>
#include <cstdlib>
#include <cstring>

OldSpaceSegs oldSpaceSegs;
OldSpaceSegment oldSpace;
uint64_t osReserveSlots;
uint64_t incSweepPoint = ~uint64_t(0);
MemoryStatCounters memoryStats;
uint64_t fragFailedSearches;
uint64_t fragSplits;
uint64_t fragExactFits;
uint64_t fragProbes;
uint64_t oldObjectsAllocated;
uint64_t oldBytesAllocated;
uint64_t threadedDataForSnapshot;
OldSpaceRoom oldSpaceRoom;
OldSpaceGrowth oldSpaceGrowth;

static const char* const oldSpaceFile = "src/mman/mmOldSpace";

static inline uint64_t& word(uint64_t address, uint64_t index) {
  return reinterpret_cast<uint64_t*>(address)[index];
}
static inline FreeChunk* chunkAt(uint64_t address) { return reinterpret_cast<FreeChunk*>(address); }
static inline uint64_t chunkSlots(uint64_t address) { return chunkAt(address)->sizeWord >> 3; }

void writeBackOldSpace() {
  if (oldSpaceSegs.current != nullptr) *oldSpaceSegs.current = oldSpace;
}

// The current segment takes any body: it is no body's own segment from now on.
void setCurrentOldSegment(OldSpaceSegment* segment) {
  writeBackOldSpace();
  oldSpaceSegs.current = segment;
  if (segment != nullptr) segment->segFlags &= ~uint32_t(segOneBody);
  reloadOldSpace();
}

static uint64_t roomOfOtherSegments() {
  uint64_t sum = 0;
  for (OldSpaceSegment* s = oldSpaceSegs.first; s != nullptr; s = s->next)
    if (s != oldSpaceSegs.current) sum += segmentRoom(s);
  return sum;
}

void reloadOldSpace() {
  if (oldSpaceSegs.current != nullptr) oldSpace = *oldSpaceSegs.current;
  oldSpaceRoom.elsewhere = roomOfOtherSegments();
}

// ---------------------------------------------------------------------------------------
// The size tree: chunks of more than 64 slots, equal sizes chained off one node.

void freeLargeOldDataNoOop(uint64_t chunk, uint64_t slots) {
  FreeChunk* c = chunkAt(chunk);
  c->sizeWord = slots * 8 + freeChunkSizeTag;
  c->next = c->smaller = c->larger = c->parent = 0;
  if (oldSpaceSegs.treeRoot == 0) {
    oldSpaceSegs.treeRoot = chunk;
    return;
  }
  uint64_t node = oldSpaceSegs.treeRoot;
  for (;;) {
    FreeChunk* n = chunkAt(node);
    uint64_t size = n->sizeWord >> 3;
    if (size == slots) {  // hang it on the node's chain
      c->next = n->next;
      n->next = chunk;
      return;
    }
    uint64_t* link = slots < size ? &n->smaller : &n->larger;
    if (*link == 0) {
      *link = chunk;
      c->parent = node;
      return;
    }
    node = *link;
  }
}

// Puts replacement (possibly 0) where node hangs from its parent (or the root).
static void replaceInParent(FreeChunk* node, uint64_t replacement) {
  if (replacement != 0) chunkAt(replacement)->parent = node->parent;
  if (node->parent == 0) {
    oldSpaceSegs.treeRoot = replacement;
    return;
  }
  FreeChunk* p = chunkAt(node->parent);
  if (p->smaller == reinterpret_cast<uint64_t>(node))
    p->smaller = replacement;
  else
    p->larger = replacement;
}

// Takes a node out of the tree; with both subtrees the leftmost node of the larger subtree
// takes its place.
static void removeTreeNode(uint64_t address) {
  FreeChunk* node = chunkAt(address);
  if (node->smaller == 0) {
    replaceInParent(node, node->larger);
  } else if (node->larger == 0) {
    replaceInParent(node, node->smaller);
  } else {
    uint64_t lm = node->larger;
    while (chunkAt(lm)->smaller != 0) lm = chunkAt(lm)->smaller;
    FreeChunk* m = chunkAt(lm);
    if (lm != node->larger) {
      replaceInParent(m, m->larger);
      m->larger = node->larger;
      chunkAt(m->larger)->parent = lm;
    }
    m->smaller = node->smaller;
    chunkAt(m->smaller)->parent = lm;
    replaceInParent(node, lm);
  }
}

// A chunk of at least n slots from the tree, the smallest such (the best fit), or 0; a node
// with a chain gives its second chunk so that the tree keeps its shape. The smallest node
// bigger than n met on the way down is kept: the descent may end at a smaller node below it,
// and failing there while a fitting chunk lay on the path would grow old space for the room
// it already has.
static uint64_t takeFromTree(uint64_t n) {
  uint64_t node = oldSpaceSegs.treeRoot, last = 0;
  while (node != 0) {
    fragProbes += 1;
    uint64_t size = chunkSlots(node);
    if (size >= n) last = node;
    if (size == n) break;
    node = n < size ? chunkAt(node)->smaller : chunkAt(node)->larger;
  }
  if (last == 0) return 0;
  FreeChunk* l = chunkAt(last);
  if (l->next != 0) {
    uint64_t second = l->next;
    l->next = chunkAt(second)->next;
    return second;
  }
  removeTreeNode(last);
  return last;
}

// ---------------------------------------------------------------------------------------
// Body chunks.

void freeOldData(uint64_t chunk, uint64_t slots) {
  if (slots <= freeListCount) {
    word(chunk, 0) = oldSpaceSegs.lists[slots - 1];
    oldSpaceSegs.lists[slots - 1] = chunk;
    oldSpaceSegs.listBits |= uint64_t(1) << (slots - 1);
  } else {
    freeLargeOldDataNoOop(chunk, slots);
  }
  oldSpaceSegs.freeSlots += slots;
  oldSpaceSegs.freeChunks += 1;
}

// The head of list m, clearing a bit that promised a chunk the list no longer has.
static uint64_t takeListHead(uint64_t m) {
  fragProbes += 1;
  uint64_t head = oldSpaceSegs.lists[m - 1];
  if (head == 0) {
    oldSpaceSegs.listBits &= ~(uint64_t(1) << (m - 1));
    return 0;
  }
  oldSpaceSegs.lists[m - 1] = word(head, 0);
  return head;
}

static bool listsFrom(uint64_t m) { return m <= freeListCount && (oldSpaceSegs.listBits >> (m - 1)) != 0; }

// Searches the lists (multiples of n, then first fit upward) and the tree; answers a chunk
// and its size, or 0.
static uint64_t searchFreeData(uint64_t n, uint64_t* found) {
  if (n <= freeListCount) {
    for (uint64_t m = n; m <= freeListCount; m += n) {
      if (!listsFrom(m)) break;
      if ((oldSpaceSegs.listBits >> (m - 1)) & 1) {
        uint64_t c = takeListHead(m);
        if (c != 0) return *found = m, c;
      }
    }
    for (uint64_t m = n + 1; m <= freeListCount && listsFrom(m); m++) {
      if ((oldSpaceSegs.listBits >> (m - 1)) & 1) {
        uint64_t c = takeListHead(m);
        if (c != 0) return *found = m, c;
      }
    }
  }
  uint64_t c = takeFromTree(n);
  if (c != 0) *found = chunkSlots(c);
  return c;
}

static bool growSharedFor(uint64_t slots, int useReserve);
static uint64_t takeOwnSegment(uint64_t slots);
static bool takesAnyBody(const OldSpaceSegment* s);
static uint64_t giveBackEmptyOldSegments();
static uint64_t releaseAllEmpty();

// n slots at the current segment's data top, which has the room.
static uint64_t bumpDataTop(uint64_t n) {
  uint64_t chunk = oldSpace.dataTop;
  oldSpace.dataTop += n * 8;
  return chunk;
}

// Whether the current segment, or another one made current, has n slots of room (and the
// reserve besides, unless useReserve).
static bool findRoom(uint64_t n, int useReserve) {
  uint64_t need = n + (useReserve ? 0 : osReserveSlots);
  if (oldSpaceSegs.current == nullptr) return false;
  return (segmentRoom(&oldSpace) >= need || findContiguousSlotsInOldSpaceSlowly(n, useReserve)) &&
         segmentRoom(&oldSpace) >= n;
}

// Room for n slots in some segment, old space growing for it where none has it.
static bool findOrGrowRoom(uint64_t n, int useReserve) {
  return findRoom(n, useReserve) || (growSharedFor(n, useReserve) && findRoom(n, useReserve));
}

// Room for n slots at a segment's data top. A big body takes a segment of its own, unless the
// heap limit forbids it: then it may still fit in shared room, but old space grows for it no
// further.
static uint64_t takeFromDataTop(uint64_t n, int useReserve) {
  if (!useReserve && n * 8 >= ownSegmentBytes) return findRoom(n, 0) ? bumpDataTop(n) : 0;
  return findOrGrowRoom(n, useReserve) ? bumpDataTop(n) : 0;
}

static void checkLowSpace() {
  if (scavenger.scavengeInProgress || globalCollector.lowSpaceLimit == 0) return;
  uint64_t room = segmentRoom(&oldSpace);
  if (room >= osReserveSlots && room + oldSpaceSegs.freeSlots >= globalCollector.lowSpaceLimit / 8 + osReserveSlots)
    return;
  if (sufficientFreeContiguousSpace(osReserveSlots) &&
      slotsFreeInOldSpaceMinusReserve() >= int64_t(globalCollector.lowSpaceLimit / 8))
    return;
  setRequest(requestLowSpace);
}

static uint64_t countedAllocation(uint64_t chunk, uint64_t n) {
  oldBytesAllocated += n * 8;
  oldSpaceGrowth.allocatedBytes += n * 8;
  return chunk;
}

// A big body goes to a segment of its own first, so that its room goes back whole once it
// dies: kept in a shared segment, the room of a dropped one would serve no bigger body.
uint64_t allocOldData(uint64_t n, int useReserve) {
  if (n == 0) doReportError("allocOldData slots == 0", errFatal | errCauseVMBug, oldSpaceFile, __LINE__);
  uint64_t probesBefore = fragProbes, size = 0;
  uint64_t chunk = !useReserve && n * 8 >= ownSegmentBytes ? takeOwnSegment(n) : 0;
  if (chunk != 0) return countedAllocation(chunk, n);
  chunk = searchFreeData(n, &size);
  if (chunk != 0) {
    tsAssert(size >= n && oldSpaceSegs.freeSlots >= size && oldSpaceSegs.freeChunks != 0, "free space is counted");
    oldSpaceSegs.freeSlots -= n;
    if (size == n) {
      oldSpaceSegs.freeChunks -= 1;
      fragExactFits += 1;
    } else {
      fragSplits += 1;
      freeOldData(chunk + n * 8, size - n);
      oldSpaceSegs.freeSlots -= size - n;  // the remainder was already counted in chunk
      oldSpaceSegs.freeChunks -= 1;
    }
  } else {
    if (fragProbes != probesBefore) fragFailedSearches += 1;
    chunk = takeFromDataTop(n, useReserve);
    if (chunk == 0) return 0;
  }
  checkLowSpace();
  return countedAllocation(chunk, n);
}

// ---------------------------------------------------------------------------------------
// Object-table entries and objects.

void freeOldOtEntry(ObjectHeader* h) {
  if (h->flags & (inRtBit | isMarkedBit)) {
    h->flags &= inRtBit | isMarkedBit | isInOldRtBit | isPermBit | hashMask;
    h->flags |= classIndexByteArray;
    h->dataPtr = 0;
    incGCClassBarrier(h, classAt(classIndexByteArray));
    return;
  }
  h->flags = 0;
  h->dataPtr = oldSpaceSegs.freeOtHead;
  oldSpaceSegs.freeOtHead = oopOf(h);
  oldSpaceSegs.freeOtCount += 1;
}

static ObjectHeader* takeOtEntry(int useReserve) {
  if (oldSpaceSegs.freeOtHead != 0) {
    ObjectHeader* h = reinterpret_cast<ObjectHeader*>(oldSpaceSegs.freeOtHead);
    oldSpaceSegs.freeOtHead = h->dataPtr;
    oldSpaceSegs.freeOtCount -= 1;
    return h;
  }
  if (!findOrGrowRoom(2, useReserve)) return nullptr;
  ObjectHeader* h = reinterpret_cast<ObjectHeader*>(oldSpace.otLow);
  oldSpace.otLow -= 16;
  return h;
}

// The entry of an allocation whose body found no room goes back where it came from: the low
// end of its segment's table when it was the last handed out there, so that a segment that
// holds nothing else can go back whole; else the free list.
static void giveBackEntry(ObjectHeader* h) {
  uint64_t a = oopOf(h);
  if (!(h->flags & (inRtBit | isMarkedBit))) {
    if (oldSpaceSegs.current != nullptr && a == oldSpace.otLow + 16) {
      oldSpace.otLow += 16;
      return;
    }
    writeBackOldSpace();
    for (OldSpaceSegment* s = oldSpaceSegs.first; s != nullptr; s = s->next)
      if (s->otLow + 16 == a) {
        s->otLow += 16;
        reloadOldSpace();
        return;
      }
  }
  freeOldOtEntry(h);
}

// Size field, size word and odd-byte count for a body of byteSize bytes at body.
static void setBodySize(ObjectHeader* h, uint64_t byteSize) {
  uint64_t rounded = roundedBodyBytes(byteSize);
  if (needsSizeWord(rounded)) {
    setSizeField(h, sizeFieldExtended);
    *sizeWordOf(h) = rounded;
  } else {
    setSizeField(h, uint32_t(rounded / 8));
  }
  if (!hasPtrs(h)) setIndexability(h, uint32_t(rounded - byteSize));
}

ObjectHeader* allocInOldSpace(uint32_t classTag, uint64_t namedSlots, uint64_t byteSize,
                              uint64_t headerFlags, oop fill, int useReserve) {
  ObjectHeader* h = takeOtEntry(useReserve);
  if (h == nullptr) return nullptr;
  h->dataPtr = 0;
  h->flags = classTag | headerFlags;
  setIndexability(h, uint32_t(namedSlots < 255 ? namedSlots : 255));
  if (oopOf(h) >= incSweepPoint) setFlag(h, isMarkedBit);
  oldObjectsAllocated += 1;
  if (byteSize > 0) {
    uint64_t rounded = roundedBodyBytes(byteSize);
    uint64_t extra = needsSizeWord(rounded) ? 1 : 0;
    uint64_t chunk = allocOldData(rounded / 8 + extra, useReserve);
    if (chunk == 0) {
      giveBackEntry(h);
      return nullptr;
    }
    h->dataPtr = chunk + extra * 8;
    setBodySize(h, byteSize);
    if (fill != 1) {
      oop* body = bodyOf(h);
      for (uint64_t i = 0; i < rounded / 8; i++) body[i] = fill;
    }
  }
  if (isHeapObject(fill) && fill != 0 && isNewObject(fill) && byteSize > 0 && !registerInRt(h)) {
    recycleOldObj(h);
    return nullptr;
  }
  return h;
}

// The chunk a body in old data takes: the body plus its size word.
static void freeOldBody(ObjectHeader* h) {
  if (h->dataPtr == 0 || sizeFieldOf(h) >= sizeFieldLarge) return;
  uint64_t extra = sizeFieldOf(h) == sizeFieldExtended ? 1 : 0;
  freeOldBlock(h->dataPtr - extra * 8, bodyWordsOf(h) + extra);
  h->dataPtr = 0;
}

void recycleOldObj(ObjectHeader* h) {
  assert(sizeFieldOf(h) < sizeFieldLarge && "large and fixed bodies go back to their spaces");
  freeOldBody(h);
  setSizeField(h, 0);
  freeOldOtEntry(h);
}

// ---------------------------------------------------------------------------------------
// Segments.

void linkOldSegment(OldSpaceSegment* s) {
  noteOldSegmentsChanged();
  OldSpaceSegment* after = nullptr;  // the segment s goes after, by address
  for (OldSpaceSegment* t = oldSpaceSegs.first; t != nullptr && t < s; t = t->next) after = t;
  s->prev = after;
  s->next = after != nullptr ? after->next : oldSpaceSegs.first;
  if (s->next != nullptr) s->next->prev = s; else oldSpaceSegs.last = s;
  if (after != nullptr) after->next = s; else oldSpaceSegs.first = s;
}

// A block for a segment of at least bytes, above new space; blocks that land below it go
// back at once.
static void* segmentBlock(uint64_t bytes, int* mapped, uint64_t* granted) {
  for (int attempt = 0; attempt < 4; attempt++) {
    void* block = moreMemory(bytes, 1, oldNewSpaceBoundary, 8, pdProtRead | pdProtWrite, mapped, granted);
    if (block == nullptr) return nullptr;
    if (reinterpret_cast<uint64_t>(block) >= oldNewSpaceBoundary) return block;
    lessMemory(block, *granted, *mapped);
  }
  return nullptr;
}

// A new segment of at least bytes (record included), linked in by address; flags beside the
// mapped bit. Null when the platform grants nothing.
static OldSpaceSegment* addSegment(uint64_t bytes, uint32_t flags) {
  writeBackOldSpace();
  int mapped = 0;
  uint64_t granted = 0;
  void* block = segmentBlock(bytes, &mapped, &granted);
  if (block == nullptr) return nullptr;
  // Before anything in it is touched: a big heap marked through small pages pays a TLB
  // miss for nearly every object the collector visits.
  pdPreferLargePages(block, granted);
  OldSpaceSegment* s = static_cast<OldSpaceSegment*>(block);
  uint64_t base = reinterpret_cast<uint64_t>(block);
  memset(s, 0, sizeof *s);
  s->dataStart = s->dataTop = base + sizeof(OldSpaceSegment);
  s->otHigh = s->otLow = base + (granted & ~uint64_t(7)) - 32;
  s->segFlags = (mapped ? uint32_t(segMapped) : 0u) | flags;
  linkOldSegment(s);
  if (oldSpaceSegs.current == nullptr) setCurrentOldSegment(s);
  else reloadOldSpace();  // its links may have changed
  return s;
}

int growOldSpace(int64_t slots) {
  if (slots < 1) return 1;
  return addSegment(uint64_t(slots) * 8 + segOverheadBytes, 0) != nullptr;
}

static uint64_t segmentBytes(const OldSpaceSegment* s) { return s->otHigh + 16 - s->dataStart; }

// The segments by address, for the address tests: the sweeps and compactions ask for every
// entry's body, and a big body's own segment makes old space hundreds of segments. Rebuilt on
// the first test after the list changed (noteOldSegmentsChanged, or new ends).
struct OldSegmentIndex {
  OldSpaceSegment** at;     // the segments in list (address) order
  uint64_t count, capacity; // entries in use, entries allocated
  uint64_t bytes;           // oldSpaceBytes: the old segments' (perm space's record is none)
  OldSpaceSegment *first, *last;  // the list's ends when it was built
  bool stale;
};
static OldSegmentIndex segmentIndex = {nullptr, 0, 0, 0, nullptr, nullptr, true};

void noteOldSegmentsChanged() { segmentIndex.stale = true; }

static bool indexSegments() {
  OldSegmentIndex& x = segmentIndex;
  x.count = x.bytes = 0;
  for (OldSpaceSegment* s = oldSpaceSegs.first; s != nullptr; s = s->next) {
    if (!(s->segFlags & segCompacting)) x.bytes += segmentBytes(s);
    if (x.count == x.capacity) {
      uint64_t capacity = x.capacity < 64 ? 64 : 2 * x.capacity;
      void* grown = realloc(x.at, capacity * sizeof *x.at);
      if (grown == nullptr) return false;
      x.at = static_cast<OldSpaceSegment**>(grown), x.capacity = capacity;
    }
    x.at[x.count++] = s;
  }
  x.first = oldSpaceSegs.first, x.last = oldSpaceSegs.last, x.stale = false;
  return true;
}

static bool indexIsFresh() {
  const OldSegmentIndex& x = segmentIndex;
  return !x.stale && x.first == oldSpaceSegs.first && x.last == oldSpaceSegs.last;
}

OldSpaceSegment* oldSegmentAtOrBelow(uint64_t address) {
  OldSegmentIndex& x = segmentIndex;
  if (!indexIsFresh() && !indexSegments()) {
    OldSpaceSegment* below = nullptr;  // no memory for the index: the list, walked
    for (OldSpaceSegment* s = oldSpaceSegs.first; s != nullptr && reinterpret_cast<uint64_t>(s) <= address; s = s->next)
      below = s;
    return below;
  }
  uint64_t lo = 0, hi = x.count;
  while (lo < hi) {
    uint64_t mid = (lo + hi) / 2;
    if (reinterpret_cast<uint64_t>(x.at[mid]) <= address) lo = mid + 1; else hi = mid;
  }
  return lo == 0 ? nullptr : x.at[lo - 1];
}


// Perm space's record, linked in while a collection absorbs it, is no old segment.
uint64_t oldSpaceBytes() {
  writeBackOldSpace();
  if (indexIsFresh() || indexSegments()) return segmentIndex.bytes;
  uint64_t sum = 0;
  for (OldSpaceSegment* s = oldSpaceSegs.first; s != nullptr; s = s->next)
    if (!(s->segFlags & segCompacting)) sum += segmentBytes(s);
  return sum;
}

static bool isEmptySegment(const OldSpaceSegment* s) {
  return s->dataTop - s->dataStart < 8 && s->otHigh - s->otLow < 16;
}
static bool isReleasable(const OldSpaceSegment* s) { return (s->segFlags & segMapped) && isEmptySegment(s); }

// The bytes of the shared segments that hold something: an empty one is no part of old
// space's size, and a big body's own segment goes back whole as it dies.
static uint64_t occupiedSharedBytes() {
  uint64_t sum = oldSpaceBytes();  // writes oldSpace back
  for (OldSpaceSegment* s = oldSpaceSegs.first; s != nullptr; s = s->next)
    if (isReleasable(s) || ((s->segFlags & segOneBody) && !(s->segFlags & segCompacting))) sum -= segmentBytes(s);
  return sum;
}

uint64_t workingRoomBytes() {
  return eden.end - eden.start + pastSpace.end - pastSpace.start + futureSpace.end - futureSpace.start +
         osReserveSlots * 8;
}

// The platform rounds a segment up to whole pages: that much is kept back under the limit.
static uint64_t pageBytes() {
  uint64_t page = pdGetPagesize();
  return page != 0 ? page : 8192;
}

// The bytes a segment asked for may take under the heap limit, however the platform rounds it.
static uint64_t leftUnderLimit() {
  uint64_t limit = oldSpaceGrowth.heapBytes, used = oldSpaceBytes() + pageBytes();
  if (limit == 0) return ~uint64_t(0);
  return used < limit ? limit - used : 0;
}

int heapLeavesRoomFor(uint64_t bytes) {
  uint64_t limit = oldSpaceGrowth.heapBytes;
  if (limit == 0) return 1;
  uint64_t total = oldSpaceBytes(), free = uint64_t(slotsFreeInOldSpaceMinusReserve()) * 8;
  return total <= limit + free && limit + free - total >= bytes;
}

// Served with request 6 (collectIfDue): the growth that made it due cannot collect, for an
// allocation may lie anywhere in the engine, but the next serve of the request can.
static void markCollectionDue(CollectionDue due) {
  if (oldSpaceGrowth.collectionDue < due) oldSpaceGrowth.collectionDue = due;
  setRequest(requestScavenge);
}

// The most bytes a segment of at least need bytes may take, or 0, for an allocation that no
// segment had room for. Where the heap limit stands in the way, empty segments go back
// first: too small for this body, their room counts against the limit (for a body's own
// segment, the one kept for the reserve too: old space grows again for the reserve's need).
// Then a need the working room covers may pass the limit by that room, and the engine
// collects at once: it judges the limit against what is live, asking for the low-space
// response only when that is still past it (noteOldSpaceCollected).
static uint64_t roomUnderLimit(uint64_t need, bool ownSegment) {
  uint64_t limit = oldSpaceGrowth.heapBytes;
  if (limit == 0) return ~uint64_t(0);
  if (leftUnderLimit() < need) ownSegment ? releaseAllEmpty() : giveBackEmptyOldSegments();
  uint64_t left = leftUnderLimit();
  if (left >= need) return left;
  uint64_t working = workingRoomBytes(), used = oldSpaceBytes() + pageBytes();
  if (ownSegment || need > working || used + need > limit + working) return 0;
  markCollectionDue(dueLimit);
  return limit + working - used;
}

// Whether a body bigger than a small one should rather fail than grow old space past its pace:
// the program has allocated at least as much since the last collection, so a collection may
// find it room. Its primitive's failure collects (a full collection) and runs it again, and
// the second time old space grows. Must-have room (a scavenge's, a context's, a small
// object's) grows and makes the collection due instead.
static bool collectionComesFirst(uint64_t slots, uint64_t growBytes) {
  const OldSpaceGrowth& g = oldSpaceGrowth;
  return slots * 8 > smallBodyLimitBytes + 8 && oldSpaceBytes() + growBytes > g.paceBytes &&
         g.allocatedBytes - g.allocatedAtCollection >= slots * 8;
}

// Old space past its pace has a collection due.
static void notePaceAfterGrowth() {
  if (oldSpaceBytes() > oldSpaceGrowth.paceBytes) markCollectionDue(duePace);
}

// A shared segment is as big as the shared segments hold, so that growth comes seldom, but
// takes old space no further than its pace (however the platform rounds it), unless the need
// itself does, or the working room: past the pace, what one scavenge tenures takes one
// segment until the collection made due runs, not one each.
static uint64_t sharedStepFor(uint64_t need) {
  uint64_t step = occupiedSharedBytes(), total = oldSpaceBytes() + pageBytes(), pace = oldSpaceGrowth.paceBytes;
  uint64_t toPace = pace > total ? pace - total : 0, least = workingRoomBytes();
  if (step > toPace) step = toPace;
  if (step < least) step = least;
  return step > need ? step : need;
}

// A shared segment of sharedStepFor(need) bytes, at most most.
static bool addSharedSegment(uint64_t need, uint64_t most) {
  uint64_t step = sharedStepFor(need);
  if (addSegment(step < most ? step : most, 0) == nullptr) return false;
  notePaceAfterGrowth();
  return true;
}

// Old space grows by itself when an allocation of slots finds no room in any segment,
// whatever Process runs and whatever C frames lie below: the scavenger's tenuring, a context
// and a new object come here, as far as the heap limit allows. A body bigger than a small one
// that the free chunks could hold, were they one piece, fails instead: its caller compacts
// old space first (a scavenge by itself, a primitive through its failure's full collection),
// else old space would grow for the room that dropped bodies left in pieces.
static bool growSharedFor(uint64_t slots, int useReserve) {
  if (testSeams.oldSpaceStaysPut) return false;
  if ((useReserve || slots * 8 > smallBodyLimitBytes + 8) && oldSpaceSegs.freeSlots >= slots) return false;
  uint64_t need = (slots + 1 + (useReserve ? 0 : osReserveSlots)) * 8 + segOverheadBytes;
  if (!useReserve && collectionComesFirst(slots, need)) return false;
  uint64_t most = roomUnderLimit(need, false);
  return most != 0 && addSharedSegment(need, most);
}

// A segment just big enough for one big body, which takes it at once without becoming
// current; 0 when the heap limit (its working room is for the collectors) or the platform
// refuses.
static uint64_t takeOwnSegment(uint64_t slots) {
  if (testSeams.oldSpaceStaysPut) return 0;
  uint64_t need = (slots + 1) * 8 + segOverheadBytes;
  if (collectionComesFirst(slots, need) || roomUnderLimit(need, true) == 0) return 0;
  OldSpaceSegment* s = addSegment(need, segOneBody);
  if (s == nullptr) return 0;
  uint64_t chunk = s->dataTop;
  s->dataTop += slots * 8;
  reloadOldSpace();  // the other segments' room changed
  notePaceAfterGrowth();
  return chunk;
}

int makeOldSpaceRoom(uint64_t bytes) {
  if (uint64_t(slotsFreeInOldSpaceMinusReserve()) * 8 >= bytes) return 1;
  if (testSeams.oldSpaceStaysPut) return 0;
  uint64_t need = bytes + (osReserveSlots + 1) * 8 + segOverheadBytes;
  if (oldSpaceGrowth.heapBytes != 0 && leftUnderLimit() < need) giveBackEmptyOldSegments();
  uint64_t most = leftUnderLimit(), total = oldSpaceBytes() + pageBytes(), pace = oldSpaceGrowth.paceBytes;
  if (pace < total + segOverheadBytes + 4096) return 0;  // a collection comes first
  if (most > pace - total) most = pace - total;
  return addSharedSegment(need, most);
}

int makeContiguousOldRoom(uint64_t slots) {
  if (sufficientFreeContiguousSpace(slots)) return 1;
  if (testSeams.oldSpaceStaysPut || oldSpaceSegs.freeSlots >= slots) return 0;
  uint64_t need = (slots + 1) * 8 + segOverheadBytes;
  uint64_t most = roomUnderLimit(need, false);
  return most != 0 && addSharedSegment(need, most) && sufficientFreeContiguousSpace(slots);
}

// A body's own segment takes nothing else until it is empty.
static bool takesAnyBody(const OldSpaceSegment* s) {
  return !(s->segFlags & segOneBody) || (s->dataTop == s->dataStart && s->otLow == s->otHigh);
}

// The segment with the least room above n (the first on ties), or 0.
static OldSpaceSegment* tightestSegmentFor(uint64_t n) {
  OldSpaceSegment* best = nullptr;
  for (OldSpaceSegment* s = oldSpaceSegs.first; s != nullptr; s = s->next)
    if (takesAnyBody(s) && segmentRoom(s) > n && (best == nullptr || segmentRoom(s) < segmentRoom(best))) best = s;
  return best;
}

int findContiguousSlotsInOldSpaceSlowly(uint64_t n, int useReserve) {
  uint64_t need = n + (useReserve ? 0 : osReserveSlots);
  if (oldSpaceSegs.current != nullptr && segmentRoom(&oldSpace) >= need) return 1;
  writeBackOldSpace();
  OldSpaceSegment* chosen = tightestSegmentFor(n);
  if (chosen == nullptr) return 0;
  if (!useReserve) {  // the reserve must still lie somewhere
    OldSpaceSegment* s = oldSpaceSegs.first;
    while (s != nullptr && !(s == chosen ? segmentRoom(s) > need : segmentRoom(s) > osReserveSlots))
      s = s->next;
    if (s == nullptr) return 0;
  }
  setCurrentOldSegment(chosen);
  return 1;
}

// Unlinks a segment that is not the current one and gives its block back; answers its bytes.
void unlinkOldSegment(OldSpaceSegment* s) {
  noteOldSegmentsChanged();
  if (s->prev != nullptr) s->prev->next = s->next; else oldSpaceSegs.first = s->next;
  if (s->next != nullptr) s->next->prev = s->prev; else oldSpaceSegs.last = s->prev;
}

static uint64_t releaseSegment(OldSpaceSegment* s) {
  unlinkOldSegment(s);
  uint64_t size = s->otHigh + 16 - s->dataStart + sizeof(OldSpaceSegment);
  lessMemory(s, size, 1);
  return size;
}

static bool holdsOnlyFreeEntries(const OldSpaceSegment* s) {
  for (uint64_t a = s->otLow + 16; a <= s->otHigh; a += 16)
    if (classTagOf(reinterpret_cast<const ObjectHeader*>(a)) != 0) return false;
  return true;
}

// A segment without bodies whose table holds free entries alone (objects that died, an
// allocation that failed) is empty once they leave the free list. The current segment stays,
// and so do those an incremental sweep or unmarking stands in.
static void emptyTablesOfFreeEntries() {
  bool any = false;
  for (OldSpaceSegment* s = oldSpaceSegs.first; s != nullptr; s = s->next) {
    s->segPad = s != oldSpaceSegs.current && s != incSweepSegment && s != incUnmarkSegment &&
                (s->segFlags & segMapped) && s->dataTop == s->dataStart && s->otLow < s->otHigh &&
                holdsOnlyFreeEntries(s);
    any |= s->segPad != 0;
  }
  if (!any) return;
  auto inEmptied = [](uint64_t a) {
    for (OldSpaceSegment* s = oldSpaceSegs.first; s != nullptr; s = s->next)
      if (s->segPad && a > s->otLow && a <= s->otHigh) return true;
    return false;
  };
  uint64_t* link = &oldSpaceSegs.freeOtHead;
  while (*link != 0) {
    ObjectHeader* h = reinterpret_cast<ObjectHeader*>(*link);
    if (!inEmptied(*link)) {
      link = &h->dataPtr;
      continue;
    }
    *link = h->dataPtr;
    oldSpaceSegs.freeOtCount -= 1;
  }
  for (OldSpaceSegment* s = oldSpaceSegs.first; s != nullptr; s = s->next)
    if (s->segPad) s->otLow = s->otHigh, s->segPad = 0;
}

// Mapped segments without bodies or entries, but keep and the first, go back to the platform
// until wantedSlots of room went back; answers the bytes released.
static uint64_t releaseEmptyBut(const OldSpaceSegment* keep, uint64_t wantedSlots) {
  OldSpaceSegment* first = oldSpaceSegs.first;
  while (first->next != nullptr && !takesAnyBody(first)) first = first->next;
  setCurrentOldSegment(first);
  uint64_t releasedSlots = 0, released = 0;
  OldSpaceSegment* s = oldSpaceSegs.first->next;
  while (s != nullptr && releasedSlots < wantedSlots) {
    OldSpaceSegment* next = s->next;
    if (isReleasable(s) && s != keep && s != oldSpaceSegs.current) {
      releasedSlots += segmentRoom(s);
      released += releaseSegment(s);
    }
    s = next;
  }
  reloadOldSpace();
  return released;
}

static uint64_t reserveKeptSlots() { return osReserveSlots > 100000 ? osReserveSlots : 100000; }

// Primitive 329: mapped segments without bodies or entries go back to the platform, all
// but one that keeps room for the reserve.
uint64_t releaseEmptyOldSegments(uint64_t bytes) {
  writeBackOldSpace();
  emptyTablesOfFreeEntries();
  uint64_t keepSlots = reserveKeptSlots();
  OldSpaceSegment *keep = nullptr, *keepAny = nullptr;
  for (OldSpaceSegment* s = oldSpaceSegs.first; s != nullptr; s = s->next) {
    if (segmentRoom(s) < keepSlots) continue;
    if (keepAny == nullptr || segmentRoom(s) < segmentRoom(keepAny)) keepAny = s;
    if (!isReleasable(s) && (keep == nullptr || segmentRoom(s) < segmentRoom(keep))) keep = s;
  }
  if (keep == nullptr) keep = keepAny;
  if (keep == nullptr) return 0;
  return releaseEmptyBut(keep, bytes / 8 + (bytes % 8 != 0));  // bytes may be near 2^64
}

// Where the heap limit stands in the way, and after a collection that leaves old space past
// it or its pace: every empty segment goes back but the smallest with room for the reserve,
// and that one only when it is small (a big one's room serves no bigger body, and the limit
// counts it). Old space grows again by itself where it lacks room. Answers the bytes
// released.
static uint64_t giveBackEmptyOldSegments() {
  writeBackOldSpace();
  emptyTablesOfFreeEntries();
  uint64_t keepSlots = reserveKeptSlots();
  OldSpaceSegment* keep = nullptr;
  for (OldSpaceSegment* s = oldSpaceSegs.first; s != nullptr; s = s->next)
    if (isReleasable(s) && segmentRoom(s) >= keepSlots && segmentRoom(s) <= 4 * keepSlots &&
        (keep == nullptr || segmentRoom(s) < segmentRoom(keep)))
      keep = s;
  return releaseEmptyBut(keep, ~uint64_t(0));
}

// Every empty segment goes back, the one that would be kept for the reserve too.
static uint64_t releaseAllEmpty() {
  writeBackOldSpace();
  emptyTablesOfFreeEntries();
  return releaseEmptyBut(nullptr, ~uint64_t(0));
}

// A body's own segment goes back as soon as its body dies; one the platform's data segment
// gave (not mapped) stays, empty, and takes any body from then on.
static void releaseEmptyOwnSegments() {
  writeBackOldSpace();
  for (OldSpaceSegment *s = oldSpaceSegs.first, *next; s != nullptr; s = next) {
    next = s->next;
    if (!(s->segFlags & segOneBody) || !isEmptySegment(s) || s == oldSpaceSegs.current) continue;
    if (s->segFlags & segMapped) releaseSegment(s);
    else s->segFlags &= ~uint32_t(segOneBody);
  }
  reloadOldSpace();
}

// The segment whose whole data is the block, when it is a body's own.
static OldSpaceSegment* ownSegmentHolding(uint64_t block, uint64_t slots) {
  for (OldSpaceSegment* s = oldSpaceSegs.first; s != nullptr; s = s->next)
    if ((s->segFlags & segOneBody) && s->dataStart == block && s->dataTop == block + slots * 8) return s;
  return nullptr;
}

void freeOldBlock(uint64_t block, uint64_t slots) {
  OldSpaceSegment* own = slots * 8 >= ownSegmentBytes ? ownSegmentHolding(block, slots) : nullptr;
  if (own == nullptr) return freeOldData(block, slots);
  own->dataTop = own->dataStart;
  releaseEmptyOwnSegments();
}

void paceOldSpaceFromLive() {
  uint64_t total = oldSpaceBytes(), free = (slotsLeftInOldSpace() + oldSpaceSegs.freeSlots) * 8;
  OldSpaceGrowth& g = oldSpaceGrowth;
  g.liveBytes = total > free ? total - free : 0;
  g.paceBytes = paceFactor * g.liveBytes > paceFloorBytes ? paceFactor * g.liveBytes : paceFloorBytes;
  g.collectionDue = dueNone;
  g.allocatedAtCollection = g.allocatedBytes;
}

// After a collection allocation goes on in the fullest segment that has room: one the
// collection emptied stays empty, free to go back.
static void allocateInTheFullest() {
  writeBackOldSpace();
  OldSpaceSegment* best = nullptr;
  for (OldSpaceSegment* s = oldSpaceSegs.first; s != nullptr; s = s->next)
    if (!isEmptySegment(s) && takesAnyBody(s) && segmentRoom(s) > 64 &&
        (best == nullptr || segmentRoom(s) < segmentRoom(best)))
      best = s;
  if (best != nullptr && best != oldSpaceSegs.current) setCurrentOldSegment(best);
}

int noteOldSpaceCollected(int exact) {
  releaseEmptyOwnSegments();
  allocateInTheFullest();
  uint64_t pace = oldSpaceGrowth.paceBytes;
  paceOldSpaceFromLive();
  if (!exact && oldSpaceGrowth.paceBytes > pace) oldSpaceGrowth.paceBytes = pace;
  uint64_t limit = oldSpaceGrowth.heapBytes, total = oldSpaceBytes();
  if ((limit != 0 && total > limit) || total > 2 * oldSpaceGrowth.paceBytes) giveBackEmptyOldSegments();
  return limit != 0 && oldSpaceBytes() > limit;
}

// ---------------------------------------------------------------------------------------
// Growing and shrinking one object.

static bool bodyInOldOrPermData(ObjectHeader* h) {
  return sizeFieldOf(h) < sizeFieldLarge && (h->dataPtr == 0 || h->dataPtr >= oldNewSpaceBoundary);
}

// A chunk for words body words (plus the size word when needed), stepping extra down.
static uint64_t allocGrownBody(uint64_t oldWords, uint64_t* extra, uint64_t minExtra) {
  for (;;) {
    uint64_t words = oldWords + *extra;
    uint64_t chunk = allocOldData(words + (needsSizeWord(words * 8) ? 1 : 0), 1);
    if (chunk != 0 || *extra <= minExtra) return chunk;
    uint64_t gap = *extra - minExtra;
    uint64_t step = gap > 519 ? gap / 20 : 25;
    *extra = gap > step ? *extra - step : minExtra;
  }
}

uint64_t growOldObject(ObjectHeader* h, uint64_t extra, uint64_t minExtra) {
  if (!bodyInOldOrPermData(h) || extra == 0 || minExtra > extra) return 0;
  if (isPermObject(h) && !registerInOldRt(h)) return 0;
  uint64_t oldWords = h->dataPtr == 0 ? 0 : bodyWordsOf(h);
  uint64_t chunk = allocGrownBody(oldWords, &extra, minExtra);
  if (chunk == 0 || extra == 0) return 0;
  uint64_t words = oldWords + extra;
  uint64_t body = chunk + (needsSizeWord(words * 8) ? 8 : 0);
  if (oldWords != 0) memcpy(reinterpret_cast<void*>(body), bodyOf(h), oldWords * 8);
  oop fill = hasPtrs(h) ? nilOop() : 0;
  for (uint64_t i = oldWords; i < words; i++) reinterpret_cast<oop*>(body)[i] = fill;
  if (oldWords != 0) {  // the old body goes back to its own space's free room, perm data's too
    uint64_t sizeWord = sizeFieldOf(h) == sizeFieldExtended ? 1 : 0;
    recycleNonNewData(h, h->dataPtr - sizeWord * 8, oldWords + sizeWord);
  }
  h->dataPtr = body;
  setBodySize(h, words * 8);
  return extra;
}

uint64_t shrinkOldObject(ObjectHeader* h, uint64_t slots, uint64_t minSlots) {
  if (h->dataPtr == 0 || sizeFieldOf(h) >= sizeFieldLarge || isNewObject(h->dataPtr) ||
      addressInOldSegmentData(h->dataPtr) == nullptr)
    return 0;
  uint64_t words = bodyWordsOf(h);
  if (minSlots > words) return 0;
  uint64_t cut = slots < words ? slots : words;
  if (cut == 0) return 0;
  uint64_t keep = words - cut;
  bool hadSizeWord = sizeFieldOf(h) == sizeFieldExtended;
  freeOldData(h->dataPtr + keep * 8, cut);
  if (hadSizeWord && !needsSizeWord(keep * 8)) freeOldData(h->dataPtr - 8, 1);
  if (keep == 0) {
    h->dataPtr = 0;
    setSizeField(h, 0);
    if (!hasPtrs(h)) setIndexability(h, 0);
    return cut;
  }
  setBodySize(h, keep * 8);
  return cut;
}

// ---------------------------------------------------------------------------------------
// Queries and address tests.

// The current segment's room is read from the working copy, the others' from the kept figure.
uint64_t slotsLeftInOldSpace() {
  uint64_t here = oldSpaceSegs.current != nullptr ? segmentRoom(&oldSpace) : 0;
  assert(oldSpaceRoom.elsewhere == roomOfOtherSegments() && "the other segments' room is counted");
  return oldSpaceRoom.elsewhere + here;
}

uint64_t slotsUsedInOldSpace() {
  writeBackOldSpace();
  uint64_t sum = 0;
  for (OldSpaceSegment* s = oldSpaceSegs.first; s != nullptr; s = s->next)
    sum += (s->dataTop - s->dataStart) / 8;
  return sum;
}

uint64_t otEntriesUsedInOldSpace() {
  writeBackOldSpace();
  uint64_t sum = 0;
  for (OldSpaceSegment* s = oldSpaceSegs.first; s != nullptr; s = s->next)
    sum += (s->otHigh - s->otLow) / 16;
  return sum;
}

uint64_t numOldSpaceSegs() {
  uint64_t n = 0;
  for (OldSpaceSegment* s = oldSpaceSegs.first; s != nullptr; s = s->next) n++;
  return n;
}

int sufficientFreeContiguousSpace(uint64_t slots) {
  writeBackOldSpace();
  for (OldSpaceSegment* s = oldSpaceSegs.first; s != nullptr; s = s->next)
    if (takesAnyBody(s) && segmentRoom(s) >= slots) return 1;
  return 0;
}

// 0 when the free room does not cover the reserve.
int64_t slotsFreeInOldSpaceMinusReserve() {
  uint64_t room = slotsLeftInOldSpace() + oldSpaceSegs.freeSlots;
  return room > osReserveSlots ? int64_t(room - osReserveSlots) : 0;
}

void resetFragmentationCounts() { fragFailedSearches = fragSplits = fragExactFits = fragProbes = 0; }

// A segment's parts lie in its block, above its record, which the index finds at once; an
// address it does not place is looked for along the list, as a segment whose data was moved
// apart (a relocation's test) would hold it.
typedef bool (*SegmentPart)(const OldSpaceSegment* s, uint64_t address);
static OldSpaceSegment* findSegment(uint64_t address, SegmentPart inPart) {
  writeBackOldSpace();
  OldSpaceSegment* s = oldSegmentAtOrBelow(address);
  if (s != nullptr && inPart(s, address)) return s;
  for (s = oldSpaceSegs.first; s != nullptr; s = s->next)
    if (inPart(s, address)) return s;
  return nullptr;
}

OldSpaceSegment* addressInOldSegment(uint64_t a) {
  return findSegment(a, [](const OldSpaceSegment* s, uint64_t x) {
    return x >= reinterpret_cast<uint64_t>(s) && x < s->otHigh + 16;
  });
}
OldSpaceSegment* addressInOldSegmentData(uint64_t a) {
  return findSegment(a, [](const OldSpaceSegment* s, uint64_t x) { return x >= s->dataStart && x < s->dataTop; });
}
OldSpaceSegment* addressInOldNewOt(uint64_t a) {
  return findSegment(a, [](const OldSpaceSegment* s, uint64_t x) { return x > s->otLow && x < s->otHigh + 16; });
}

static bool isOldForPerm(oop o) {
  return isHeapObject(o) && o != 0 && !isNewObject(o) && !isPermObject(headerOf(o));
}

int objPointsToOldSpace(ObjectHeader* h) {
  if (isOldForPerm(classOfHeader(h))) return 1;
  if (sizeFieldOf(h) < sizeFieldLarge && h->dataPtr != 0 && addressInOldSegmentData(h->dataPtr)) return 1;
  if (!hasPtrs(h) || h->dataPtr == 0) return 0;
  oop* body = bodyOf(h);
  for (uint64_t i = 0, n = bodyWordsOf(h); i < n; i++)
    if (isOldForPerm(body[i])) return 1;
  return 0;
}

static bool liveEntry(ObjectHeader* e) {
  return (classTagOf(e) != 0 && oopOf(e) < incSweepPoint) || isMarked(e);
}

// Entries in walk order: perm space's table while it is separate, then the segments by
// address, each table from low to high. after = 0 starts at the beginning; otherwise the
// walk resumes past that entry (an entry in no table finds nothing).
ObjectHeader* searchObjectMemory(ObjectHeader* after, void* arg, OtPredicate predicate) {
  writeBackOldSpace();
  uint64_t from = oopOf(after);
  bool started = from == 0;
  auto scan = [&](uint64_t low, uint64_t high, bool perm) -> ObjectHeader* {
    uint64_t a = low;
    if (!started) {
      if (from < low || from > high) return nullptr;
      a = from + 16;
      started = true;
    }
    for (; a <= high; a += 16) {
      ObjectHeader* e = reinterpret_cast<ObjectHeader*>(a);
      if ((perm ? classTagOf(e) != 0 : liveEntry(e)) && predicate(arg, e)) return e;
    }
    return nullptr;
  };
  if (permSpaceExists && !permSpaceAbsorbed)
    if (ObjectHeader* e = scan(permSpace.otLow + 16, permSpace.otHigh, true)) return e;
  for (OldSpaceSegment* s = oldSpaceSegs.first; s != nullptr; s = s->next)
    if (ObjectHeader* e = scan(s->otLow + 16, s->otHigh, false)) return e;
  return nullptr;
}

// ---------------------------------------------------------------------------------------
// The free lists across a snapshot.

// The first node down the larger side of the tree with room for the heads, or a fresh chunk
// freed into the tree at once.
static uint64_t threadedChunk() {
  for (uint64_t n = oldSpaceSegs.treeRoot; n != 0; n = chunkAt(n)->larger)
    if (chunkAt(n)->sizeWord >= threadedChunkSlots * 8 + freeChunkSizeTag) return n;
  uint64_t chunk = allocOldData(threadedChunkSlots, 1);
  if (chunk != 0) freeOldData(chunk, threadedChunkSlots);
  return chunk;
}

int prepareThreadedFreeListForSnapshot() {
  uint64_t chunk = threadedChunk();
  if (chunk == 0) return 0;
  word(chunk, threadedHeadsWord) = oldSpaceSegs.treeRoot;
  for (uint32_t i = 0; i < freeListCount; i++) word(chunk, threadedHeadsWord + 1 + i) = oldSpaceSegs.lists[i];
  threadedDataForSnapshot = chunk;
  return 1;
}

static uint64_t relocated(RelocateFn relocate, uint64_t address) {
  return address == 0 ? 0 : relocate(address);
}

// The next node of a preorder walk of the size tree: down to a child, else up through the
// parent links to the nearest unvisited larger subtree. No stack, so a degenerate tree of
// any depth is walked in constant space. Each step up costs one of *budget when given; an
// exhausted budget ends the walk with *budget at 0 (a damaged, cyclic tree).
static uint64_t nextTreeNode(uint64_t node, uint64_t* budget = nullptr) {
  FreeChunk* c = chunkAt(node);
  if (c->smaller != 0) return c->smaller;
  if (c->larger != 0) return c->larger;
  for (uint64_t child = node, parent = c->parent; parent != 0; child = parent, parent = chunkAt(parent)->parent) {
    if (budget != nullptr && (*budget)-- == 0) return *budget = 0, 0;
    FreeChunk* p = chunkAt(parent);
    if (p->smaller == child && p->larger != 0) return p->larger;
  }
  return 0;
}

// A tree node's five words lie in one segment's data.
static bool isTreeNodePlace(uint64_t node) {
  OldSpaceSegment* s = addressInOldSegmentData(node);
  return s != nullptr && (node & 7) == 0 && node + sizeof(FreeChunk) <= s->dataTop;
}

// Relocates every link of the tree (each node's chain and subtrees) in preorder. The parent
// links are not relocated but set afresh from the walk before it climbs them, so a damaged
// one cannot lead it astray. Answers 0 when more than budget steps are taken (a damaged,
// cyclic tree) or a node does not lie wholly in the data.
static int relocateTree(RelocateFn relocate, uint64_t budget) {
  uint64_t node = oldSpaceSegs.treeRoot;
  if (node == 0) return 1;
  if (!isTreeNodePlace(node)) return 0;
  chunkAt(node)->parent = 0;
  while (node != 0) {
    FreeChunk* c = chunkAt(node);
    for (uint64_t k = node; chunkAt(k)->next != 0; k = chunkAt(k)->next) {
      if (budget-- == 0) return 0;
      chunkAt(k)->next = relocate(chunkAt(k)->next);
      if (!isTreeNodePlace(chunkAt(k)->next)) return 0;
    }
    if (budget-- == 0) return 0;
    c->smaller = relocated(relocate, c->smaller);
    c->larger = relocated(relocate, c->larger);
    for (uint64_t child : {c->smaller, c->larger}) {
      if (child == 0) continue;
      if (!isTreeNodePlace(child)) return 0;
      chunkAt(child)->parent = node;
    }
    node = nextTreeNode(node, &budget);
    if (budget == 0) return 0;
  }
  return 1;
}

int updateThreadedDataPointers(RelocateFn relocate) {
  uint64_t chunk = threadedDataForSnapshot;
  if (chunk == 0) return 1;
  oldSpaceSegs.treeRoot = word(chunk, threadedHeadsWord);
  oldSpaceSegs.listBits = 0;
  for (uint32_t i = 0; i < freeListCount; i++) {
    oldSpaceSegs.lists[i] = word(chunk, threadedHeadsWord + 1 + i);
    if (oldSpaceSegs.lists[i] != 0) oldSpaceSegs.listBits |= uint64_t(1) << i;
  }
  if (relocate == nullptr) return 1;
  uint64_t budget = slotsUsedInOldSpace() + 1;  // no more chunks than slots
  oldSpaceSegs.treeRoot = relocated(relocate, oldSpaceSegs.treeRoot);
  for (uint64_t& head : oldSpaceSegs.lists) {
    head = relocated(relocate, head);
    for (uint64_t c = head; c != 0; c = word(c, 0)) {
      if (budget-- == 0) return 0;
      word(c, 0) = relocated(relocate, word(c, 0));
    }
  }
  return relocateTree(relocate, budget);
}

// ---------------------------------------------------------------------------------------
// Loading: the bounds of the loaded segment, and free data handed between perm space and
// old space by the load policies.

void initOldSpaceBounds(OldSpaceSegment* segment, uint64_t dataSlots, uint64_t otEntries,
                        uint64_t totalSlots, uint64_t freeOtHead, uint64_t freeOtCount,
                        uint64_t threadedHead, uint64_t freeChunks, uint64_t freeSlots) {
  uint64_t base = reinterpret_cast<uint64_t>(segment);
  memset(segment, 0, sizeof *segment);
  segment->dataStart = base + sizeof(OldSpaceSegment);
  segment->dataTop = segment->dataStart + dataSlots * 8;
  segment->otHigh = base + totalSlots * 8 - 32;
  segment->otLow = segment->otHigh - otEntries * 16;
  memset(&oldSpaceSegs, 0, sizeof oldSpaceSegs);
  oldSpaceSegs.first = oldSpaceSegs.last = segment;
  noteOldSegmentsChanged();
  oldSpaceSegs.current = nullptr;
  setCurrentOldSegment(segment);
  oldSpaceSegs.freeOtHead = freeOtHead;
  oldSpaceSegs.freeOtCount = freeOtCount;
  threadedDataForSnapshot = threadedHead;
  oldSpaceSegs.freeChunks = freeChunks;
  oldSpaceSegs.freeSlots = freeSlots;
  osReserveSlots = (eden.end - eden.start) / 8 + (pastSpace.end - pastSpace.start) / 8 + realSlotsInStackSpace();
  incSweepPoint = ~uint64_t(0);
  incSweepSegment = nullptr;
}

void resetThreadedData() {
  memset(oldSpaceSegs.lists, 0, sizeof oldSpaceSegs.lists);
  oldSpaceSegs.listBits = 0;
  oldSpaceSegs.treeRoot = 0;
  oldSpaceSegs.freeChunks = oldSpaceSegs.freeSlots = 0;
}

void assimilateOldFreeList(uint64_t* head, uint64_t* countOut, uint64_t* slotsOut) {
  uint64_t count = 0, slots = 0;
  for (uint64_t c = *head; c >= 2;) {
    uint64_t first = word(c, 0);
    uint64_t n = (first & 1) ? 1 : word(c, 1);
    freeOldData(c, n);
    count += 1;
    slots += n;
    c = first & ~uint64_t(1);
  }
  *head = 0;
  *countOut = count;
  *slotsOut = slots;
}

void absorbPermFreeList() {
  uint64_t count, slots;
  assimilateOldFreeList(&permSpaceSegs.freeHead, &count, &slots);
  permSpaceSegs.freeChunks = permSpaceSegs.freeWords = 0;
}

// Threads one chunk onto the perm free list in its single-list form.
static void threadPermChunk(uint64_t chunk, uint64_t slots) {
  word(chunk, 0) = permSpaceSegs.freeHead | (slots == 1 ? 1 : 0);
  if (slots > 1) word(chunk, 1) = slots;
  permSpaceSegs.freeHead = chunk;
  permSpaceSegs.freeChunks += 1;
  permSpaceSegs.freeWords += slots;
}

void flattenThreadedDataForPermLoad() {
  for (uint32_t n = 1; n <= freeListCount; n++) {
    for (uint64_t c = oldSpaceSegs.lists[n - 1]; c != 0;) {
      uint64_t next = word(c, 0);
      threadPermChunk(c, n);
      c = next;
    }
  }
  for (uint64_t node = oldSpaceSegs.treeRoot; node != 0;) {
    uint64_t following = nextTreeNode(node);  // read the links before the chunks are rewritten
    uint64_t slots = chunkSlots(node);
    for (uint64_t k = chunkAt(node)->next; k != 0;) {
      uint64_t next = chunkAt(k)->next;
      threadPermChunk(k, slots);
      k = next;
    }
    threadPermChunk(node, slots);
    node = following;
  }
  resetThreadedData();
}

// ---------------------------------------------------------------------------------------
// Primitives. Integer arguments are SmallIntegers or LargePositiveIntegers of up to 8 bytes.

static int argumentBytes(oop arg, uint64_t limit, uint64_t* out) {
  if (isSmallInteger(arg)) {
    if (smallIntegerValue(arg) < 0) return 0;
    *out = uint64_t(smallIntegerValue(arg));
    return 1;
  }
  if (!isHeapObject(arg) || classTagOf(headerOf(arg)) != classIndexLargePositiveInteger) return 0;
  ObjectHeader* h = headerOf(arg);
  uint64_t bytes = byteSizeOf(h);
  if (bytes == 0 || bytes > 8 || h->dataPtr == 0) return 0;
  uint64_t v = 0;
  memcpy(&v, bodyOf(h), bytes);  // little-endian digits
  if (v > limit) return 0;
  *out = v;
  return 1;
}

// Primitive 323: grows no further than the heap limit allows.
static oop primGrowOldSpace(oop receiver, oop bytes) {
  uint64_t n;
  if (!argumentBytes(bytes, ~uint64_t(0) >> 1, &n)) return failPrimitive(primErrorAt(3), 1);
  (void)receiver;
  if (n == 0) return trueOop();
  uint64_t left = leftUnderLimit();
  if (left < segOverheadBytes + 8) return falseOop();
  if (n > left - segOverheadBytes) n = left - segOverheadBytes;
  return booleanOop(growOldSpace(int64_t((n + 7) / 8)));
}

// Primitive 324: the heap limit in bytes (0: none), which the image tells when it sets it; a
// snapshot keeps it for the saved image.
static oop primSetHeapLimit(oop receiver, oop bytes) {
  uint64_t n;
  if (!argumentBytes(bytes, ~uint64_t(0) >> 1, &n)) return failPrimitive(primErrorAt(3), 1);
  oldSpaceGrowth.heapBytes = n;
  oldSpaceGrowth.limitTold = 1;
  return receiver;
}

// Primitive 120: the heap limit in bytes, 0 for none.
static oop primHeapLimit(oop receiver) {
  (void)receiver;
  oop bytes = cUnsignedToOop(oldSpaceGrowth.heapBytes);
  return bytes != 0 ? bytes : failPrimitive(primErrorAt(1), 0);
}

// Primitive 122: old space grows, by a step of its own, until it has bytes of free room.
static oop primMakeOldSpaceRoom(oop receiver, oop bytes) {
  uint64_t n;
  if (!argumentBytes(bytes, ~uint64_t(0) >> 1, &n)) return failPrimitive(primErrorAt(3), 1);
  (void)receiver;
  return booleanOop(makeOldSpaceRoom(n));
}

// Primitive 121: whether old space can still take bytes under the heap limit.
static oop primHeapLeavesRoomFor(oop receiver, oop bytes) {
  uint64_t n;
  if (!argumentBytes(bytes, ~uint64_t(0) >> 1, &n)) return failPrimitive(primErrorAt(3), 1);
  (void)receiver;
  return booleanOop(heapLeavesRoomFor(n));
}

// Carves a chunk from the current segment's data top straight into the free lists.
static oop primCarveOldFreeChunk(oop receiver, oop bytes) {
  (void)receiver;
  if (!isSmallInteger(bytes) || smallIntegerValue(bytes) < 0) return failPrimitive(primErrorAt(3), 1);
  uint64_t slots = uint64_t(smallIntegerValue(bytes)) / 8;
  if (slots != 0) {  // a 0-slot chunk would corrupt the size tree
    if (segmentRoom(&oldSpace) < slots + osReserveSlots && !findContiguousSlotsInOldSpaceSlowly(slots, 0))
      return falseOop();
    uint64_t chunk = oldSpace.dataTop;
    oldSpace.dataTop += slots * 8;
    freeOldData(chunk, slots);
  }
  resetFragmentationCounts();
  return trueOop();
}

static oop primReleaseOldSegments(oop receiver, oop bytes) {
  (void)receiver;
  uint64_t n;
  if (!argumentBytes(bytes, ~uint64_t(0), &n)) return failPrimitive(primErrorAt(3), 1);
  return smallIntegerFor(int64_t(releaseEmptyOldSegments(n)));
}

static oop primSetOldSpaceReserve(oop receiver, oop bytes) {
  if (!isSmallInteger(bytes) || smallIntegerValue(bytes) < 0) return failPrimitive(primErrorAt(3), 1);
  osReserveSlots = uint64_t(smallIntegerValue(bytes)) / 8;
  return receiver;
}

// Primitives 1042 and 1043: fixed space grows or shrinks by whole segments.
static oop primGrowFixedSpace(oop receiver, oop bytes) {
  (void)receiver;
  uint64_t n;
  if (!argumentBytes(bytes, ~uint64_t(0) >> 1, &n)) return failPrimitive(primErrorAt(3), 1);
  return booleanOop(growFixedSpace((n + 7) / 8));
}

static oop primShrinkFixedSpace(oop receiver, oop bytes) {
  (void)receiver;
  uint64_t n;
  if (!argumentBytes(bytes, ~uint64_t(0), &n)) return failPrimitive(primErrorAt(3), 1);
  return smallIntegerFor(int64_t(shrinkFixedSpace(n / 8 + (n % 8 != 0)) * 8));
}


// ---------------------------------------------------------------------------------------
// Memory statistics (primitive 326): one instance of the receiver, a pointer class with
// indexable pointer instances and at least 62 named slots, whose slots hold the figures of
// every space. Named slots the table gives no value stay nil.

enum : uint64_t { statsNamedSlots = 62, statsTableEntryBytes = 40 };

static uint64_t oldSegmentEntries(const OldSpaceSegment* s) { return (s->otHigh - s->otLow) / 16; }
static uint64_t fixedSegmentEntries(const FixedSpaceSegment* s) {
  return uint64_t(s->table.highest - s->table.lowest + 1);
}
static uint64_t fixedSegmentBytes(const FixedSpaceSegment* s) {
  return uint64_t(s->table.highest + 1) - uint64_t(s);
}

// The largest room allocation could use without growing: a segment's gap or a free chunk
// (the tree's largest node, else the largest non-empty list).
static uint64_t largestFreeOldBytes() {
  uint64_t most = 0;
  for (OldSpaceSegment* s = oldSpaceSegs.first; s != nullptr; s = s->next)
    if (segmentRoom(s) > most) most = segmentRoom(s);
  uint64_t chunk = 0;
  if (oldSpaceSegs.treeRoot != 0) {
    uint64_t node = oldSpaceSegs.treeRoot;
    while (chunkAt(node)->larger != 0) node = chunkAt(node)->larger;
    chunk = chunkSlots(node);
  } else {
    for (uint32_t n = freeListCount; n > 0 && chunk == 0; n--)
      if (oldSpaceSegs.lists[n - 1] != 0) chunk = n;
  }
  return (chunk > most ? chunk : most) * 8;
}

static void oldRtCounts(uint64_t* total, uint64_t* live) {
  *total = *live = 0;
  if (oldRtOop == 0) return;
  oop seg = oldRtOop;
  do {
    *total += oopStackEntries;
    *live += segmentCount(seg);
    seg = segmentNext(seg);
  } while (seg != oldRtOop && seg != 0);
}

static oop primMemoryStatistics(oop receiver, oop reset) {
  if (isImmediate(receiver) || !hasPtrs(headerOf(receiver)) ||
      byteSizeOf(headerOf(receiver)) <= classFormatSlot * 8 ||
      !isSmallInteger(slotOf(receiver, classFormatSlot)))
    return failPrimitive(primErrorAt(5), 1);
  uint64_t format = classFormatOf(receiver);
  uint64_t named = formatNamedSlots(format);
  if ((format & (formatIndexable | formatPointers)) != (formatIndexable | formatPointers) ||
      named < statsNamedSlots)
    return failPrimitive(primErrorAt(5), 1);
  if (reset != trueOop() && reset != falseOop()) return failPrimitive(primErrorAt(3), 1);
  writeBackOldSpace();
  writeBackFixedSpace();
  uint64_t oldSegs = numOldSpaceSegs(), fixedSegs = numFixedSpaceSegs();
  bool exact = named == statsNamedSlots;
  uint64_t perFixed = exact ? 3 : 4;
  uint64_t indexed = 3 * oldSegs + perFixed * fixedSegs;

  // The figures are read before the instance is allocated, which changes them.
  uint64_t oldBytes = 0, fixedBytes = 0;
  for (OldSpaceSegment* s = oldSpaceSegs.first; s != nullptr; s = s->next) oldBytes += segmentBytes(s);
  for (FixedSpaceSegment* s = fixedSpaceSegs.first; s != nullptr; s = s->next) fixedBytes += fixedSegmentBytes(s);
  uint64_t oldEntries = otEntriesUsedInOldSpace(), oldBody = slotsUsedInOldSpace() * 8;
  uint64_t fixedEntries = occupiedFtSlots() / btEntryWords, fixedUsed = occupiedFsDataSlots() * 8;
  uint64_t oldRtTotal, oldRtLive;
  oldRtCounts(&oldRtTotal, &oldRtLive);
  const BlockTable& lt = largeSpace.table;
  uint64_t largeArea = lt.firstBlock != nullptr ? uint64_t(lt.highest + 1) - lt.firstBlock->block : 0;
  uint64_t largeCount = numLargeSpaceObjects();
  uint64_t permBytes = permSpaceExists ? permSpace.otHigh + 16 - permSpace.dataStart : 0;
  uint64_t permEntries = permSpaceExists ? (permSpace.otHigh - permSpace.otLow) / 16 : 0;
  uint64_t permBody = permSpaceExists ? permSpace.dataTop - permSpace.dataStart - permSpaceSegs.freeWords * 8 : 0;
  int64_t freeMinusReserve = slotsFreeInOldSpaceMinusReserve();

  struct Figure {
    uint32_t slot;
    uint64_t value;
  };
  const Figure figures[] = {
      {0, 16}, {1, 8}, {2, 8},
      {3, (rt.end - rt.start) / 8}, {4, (rt.ffs - rt.start) / 8},
      {5, eden.end - eden.start}, {6, eden.allocPtr - eden.start}, {7, eden.warningLimit - eden.start},
      {8, pastSpace.end - pastSpace.start}, {9, pastSpace.top - pastSpace.start},
      {10, uint64_t(scavenger.tenureThreshold > 0 ? scavenger.tenureThreshold : 0) * 8},
      {11, largeArea}, {12, (occupiedLsDataSlots() + btEntryWords * largeCount + btEntryWords) * 8},
      {13, largeSpace.tenureThresholdWords * 8}, {14, largeCount}, {15, statsTableEntryBytes},
      {16, oldSpaceSegs.freeOtCount}, {17, oldSpaceSegs.freeChunks}, {18, oldSpaceSegs.freeSlots * 8},
      {19, fragFailedSearches}, {20, fragSplits}, {21, fragExactFits}, {22, fragProbes},
      {24, incCollector.incGCMarkCount}, {25, incCollector.incGCMarkBytes}, {26, incCollector.incGCWeakCount},
      {27, incCollector.incGCWeakBytes}, {28, incUnmarkCount}, {29, incCollector.incGCWeakNilCount},
      {30, incCollector.incGCWeakNilBytes}, {31, oldObjectsAllocated}, {32, oldBytesAllocated},
      {33, memoryStats.incSweepEntriesScanned}, {34, memoryStats.incSweepObjectsFreed},
      {35, memoryStats.incSweepBytesFreed}, {36, slotsLeftInOldSpace() * 8}, {37, osReserveSlots * 8},
      {39, globalCollector.lowSpaceLimit}, {40, oldBytes}, {41, oldEntries}, {42, oldBody}, {43, oldSegs},
      {44, scavenger.numScavenges}, {45, incCollector.numIncGCs}, {46, globalCollector.numGCs},
      {47, numOldCompactions}, {48, realSlotsInStackSpace() * 8}, {49, kernelSlots[slotsCode] * 8},
      {50, permBytes}, {51, permEntries}, {52, permBody}, {53, oldRtTotal}, {54, oldRtLive},
      {55, globalCollector.numGlobalGCs}, {56, fixedSegs}, {57, fixedBytes},
      {58, statsTableEntryBytes * fixedEntries + statsTableEntryBytes + fixedUsed}, {59, fixedEntries},
      {60, statsTableEntryBytes},
  };
  // Slots beyond 61 only a class that declares them receives.
  struct Declared {
    uint32_t slot;
    uint64_t moreThan;  // given when the class declares more named slots than this
    uint64_t value;
  };
  const Declared declared[] = {
      {62, 62, largestFreeOldBytes()},
      {63, 65, memoryStats.stackCompactCount}, {64, 65, globalCollector.numMarkStackOverflows},
      {65, 65, globalCollector.numWeakObjectListOverflows}, {66, 66, memoryStats.numCompactNMethods},
      {67, 68, incCollector.incGCAbortedCount}, {68, 68, incCollector.incGCMarkStackOverflows},
  };
  if (reset == trueOop()) resetFragmentationCounts();

  ObjectHeader* h = allocVSObj(receiver, indexed);  // nil-filled: every slot is set below
  if (h == nullptr) return failPrimitive(primErrorAt(1), 1);
  oop stats = oopOf(h);
  auto put = [&](uint64_t slot, oop value) { storeSlot(stats, slot, value, __FILE__, __LINE__); };
  for (const Figure& f : figures) put(f.slot, cUnsignedToOop(f.value));
  put(23, characterFor(incCollector.currentIncGCState));
  put(38, cSignedToOop(freeMinusReserve));
  for (const Declared& d : declared)
    if (named > d.moreThan) put(d.slot, cUnsignedToOop(d.value));
  uint64_t i = named;  // per segment, in list order
  for (OldSpaceSegment* s = oldSpaceSegs.first; s != nullptr; s = s->next) {
    put(i++, cUnsignedToOop(segmentBytes(s)));
    put(i++, cUnsignedToOop(oldSegmentEntries(s)));
    put(i++, cUnsignedToOop(s->dataTop - s->dataStart));
  }
  for (FixedSpaceSegment* s = fixedSpaceSegs.first; s != nullptr; s = s->next) {
    put(i++, cUnsignedToOop(fixedSegmentBytes(s)));
    put(i++, cUnsignedToOop(fixedSegmentEntries(s)));
    put(i++, cUnsignedToOop(occupiedFsDataSlotsInSeg(s) * 8));
    if (!exact) put(i++, cUnsignedToOop(maximalFreeSlotsInFixedSpaceSeg(s) * 8));
  }
  return stats;
}

void initOldSpacePrims() {
  const PrimRow rows[] = {
      cPrim(323, primGrowOldSpace, 1, "grow old space"),
      cPrim(324, primSetHeapLimit, 1, "set heap limit"),
      cPrim(120, primHeapLimit, 0, "heap limit"),
      cPrim(121, primHeapLeavesRoomFor, 1, "heap leaves room for"),
      cPrim(122, primMakeOldSpaceRoom, 1, "make old space room"),
      cPrim(326, primMemoryStatistics, 1, "memory statistics"),
      cPrim(328, primCarveOldFreeChunk, 1, "carve old free chunk"),
      cPrim(329, primReleaseOldSegments, 1, "release old segments"),
      cPrim(409, primSetOldSpaceReserve, 1, "set old space reserve"),
      cPrim(1042, primGrowFixedSpace, 1, "grow fixed space"),
      cPrim(1043, primShrinkFixedSpace, 1, "shrink fixed space"),
  };
  addPrimRows(rows, "src/mman/mmOldSpace.cpp");
}
