// Native-method zone: the code area's layout, blocks, the permanent area, scratch space, zone
// walkers, the method-to-nmethod tables, freeing and compaction (see nmZone.h).
// Owns nmZone, its counters and allVToNTables. Prefix: nMethod, nm.
#include "nzone/nmZone.h"

#include <cstring>

#include "ext/exError.h"
#include "ext/exPrimTable.h"
#include "ext/platform.h"
#include "mman/mmObject.h"
#include "mman/mmOldSpace.h"
#include "nzone/cgenx86_64.h"
#include "nzone/txmem.h"

// Zone state shared by every routine below: blocks grow upward from bottom to free, and holes lie
// below free, none of them below holesStart. 8-byte list entries grow downward from top to list.
// The permanent area lies at and above top, and nMethodPermAlloc lowers top into it.
NMZone nmZone;
// Bytes from bottom to the end of the code area; compactAttempt sizes its target from it.
uint64_t nmZoneSize;
// Size of the last failed or pending request, so that compaction can free enough for it and then
// retry it.
uint64_t nmAllocRequest;
uint64_t minNZonePC;
uint64_t maxNZonePC;
// Lowered to top by nMethodPermAlloc, so that isNMethod rejects addresses in the permanent area.
uint64_t minNZoneRTPC;
uint64_t runtimeBase;
uint64_t icacheStubAddress;
uint32_t tHasCleanSends;
// Set to 1 while nmCompact rewrites addresses; in that window the tables already hold moved
// addresses, so isNMethod must not consult them.
uint32_t relocatingNMethods;
NMethodZoneHooks nmHooks;

static void flushNothing() {}
extern "C" {
// A no-op until initClearICache installs the i-cache stub on platforms that need a flush;
// nmCompact calls it after moving code.
void (*rtFlushICache)() = flushNothing;
}

static const char nmZoneFile[] = "src/nzone/nmZone";

static inline NMethodHeader* blockAt(uint64_t a) { return reinterpret_cast<NMethodHeader*>(a); }
static inline uint64_t addressOf(const NMethodHeader* b) { return reinterpret_cast<uint64_t>(b); }

// ---- Layout ---------------------------------------------------------------------------------

// The i-cache stub: a short jump to the next instruction, then a return. Calling it
// serialises instruction fetch after code was written.
static int64_t initClearICache(uint64_t area, uint64_t size) {
  // The stub takes 3 bytes: a 2-byte jmp rel8 with displacement 0, which lands on the next
  // instruction, then a 1-byte ret.
  if (size < 3) return -1;
  emitRet(emitJmpRel8(reinterpret_cast<uint8_t*>(area), 0));
  icacheStubAddress = area;
  if (pdMustFlushICache() != 0) rtFlushICache = reinterpret_cast<void (*)()>(area);
  return 3;
}

// The method cache: 2048 entries of 16 bytes, cleared (a hook may place another).
static int64_t initMCacheArea(uint64_t address, uint64_t bytes) {
  // Returns the bytes used or a negative value; initNMethodAlloc panics on a negative value.
  if (nmHooks.initMCache != nullptr) return nmHooks.initMCache(address, bytes);
  return initMCache(address, bytes);
}

void initNMethodAlloc(uint64_t codeArea, uint64_t size) {
  int64_t stub = initClearICache(codeArea, size);
  if (stub < 0) doPanic(nmZoneFile, __LINE__);
  // The method cache is placed directly after the stub, in the remaining bytes.
  int64_t cache = initMCacheArea(codeArea + uint64_t(stub), size - uint64_t(stub));
  if (cache < 0) doPanic(nmZoneFile, __LINE__);
  uint64_t end = codeArea + size;
  // Example: codeArea 0x1000, stub 3 and cache 0x8000 give 0x9003, rounded up to 16 as bottom
  // 0x9010. With size 0x100000, top is (0x100fff) & ~15 = 0x100ff0.
  uint64_t bottom = (codeArea + uint64_t(stub) + uint64_t(cache) + 15) & ~uint64_t(15);
  uint64_t top = (end - 1) & ~uint64_t(15);
  // The zone must leave at least nmZoneReserve bytes between bottom and top, or start-up panics.
  if (top < bottom || top - bottom < nmZoneReserve) doPanic(nmZoneFile, __LINE__);
  nmZone.bottom = bottom;
  nmZoneSize = end - bottom;
  minNZonePC = bottom;
  nmZone.top = top;
  // With no permanent area yet, top - 1 is the highest address counted as a zone pc.
  maxNZonePC = minNZoneRTPC = top - 1;
  reInitNMethods();
}

void reInitNMethods() {
  // Cache entries name nmethods, so they must go when the zone is emptied.
  if (nmHooks.clearMCache != nullptr) nmHooks.clearMCache();
  else clearMCache();
  clearNTable();
  nmZone.holesBytes = 0;
  // An empty zone: no blocks, no holes, and the list is empty because list equals top.
  nmZone.free = nmZone.holesStart = nmZone.bottom;
  nmZone.list = nmZone.top;
}

void scratchNmzBounds(uint64_t* low, uint64_t* high) {
  *low = nmZone.bottom;
  *high = nmZone.top;
}

// ---- Blocks ---------------------------------------------------------------------------------

static NMethodHeader* claim(uint64_t p, uint32_t rounded) {
  // Sets only size, flags and mark; the caller fills the other header fields.
  NMethodHeader* b = blockAt(p);
  b->usedSize = rounded;
  b->flags = 0;
  b->mark = nmMarkAllocated;
  return b;
}

// First fit from holesStart. Free neighbours are merged while scanning; a hole larger than
// the request by 16 or 32 bytes is passed over, since its remainder could not hold a header.
static NMethodHeader* firstFit(uint32_t rounded) {
  // Correct only because no free block lies below holesStart; every path that frees below it
  // lowers it.
  uint64_t p = nmZone.holesStart;
  while (p < nmZone.free) {
    NMethodHeader* b = blockAt(p);
    if (b->usedSize != 0) { p += b->usedSize; continue; }
    uint64_t s = b->vmethod;
    // An exact fit consumes the hole. holesStart may point at the now-used block, because the walk
    // steps over used blocks.
    if (s == rounded) {
      nmZone.holesBytes -= s;
      nmZone.holesStart = p;
      return claim(p, rounded);
    }
    // The remainder must exceed nmMinSplitExcess so that the new free block can hold usedSize and
    // its size word at offset 24.
    if (s > uint64_t(rounded) + nmMinSplitExcess) {
      NMethodHeader* rest = blockAt(p + rounded);
      rest->usedSize = 0;
      rest->vmethod = s - rounded;
      // Only the claimed part leaves holesBytes; the rest stays a hole.
      nmZone.holesBytes -= rounded;
      nmZone.holesStart = p + rounded;
      return claim(p, rounded);
    }
    uint64_t q = p + s;
    // A hole that reaches free is not merged with the space above free, so first fit gives up
    // there.
    if (q >= nmZone.free) return nullptr;
    NMethodHeader* next = blockAt(q);
    // p is not advanced, so the merged hole is tested again against the request.
    if (next->usedSize == 0) b->vmethod = s + next->vmethod;  // merge, look at p again
    else p = q;
  }
  return nullptr;
}

NMethodHeader* nMethodAlloc(uint64_t size) {
  nmAllocRequest = size;
  // Example: size 100 rounds to 112. Blocks are always multiples of 16.
  uint32_t rounded = (uint32_t(size) + 15) & ~uint32_t(15);
  // Bump allocation keeps nmZoneReserve bytes free below the list; otherwise only holes are
  // searched.
  if (nmZone.free + rounded + nmZoneReserve < nmZone.list) {
    uint64_t p = nmZone.free;
    nmZone.free += rounded;
    return claim(p, rounded);
  }
  return firstFit(rounded);
}

void nMethodDealloc(NMethodHeader* block) {
  uint64_t p = addressOf(block);
  // The upcall runs before the block is changed.
  nzoneUpcalls.forgetBlockEntries();
  // A freed block has no used size; only the empty trial block at free may have none too.
  tsAssert(p >= nmZone.bottom && p + block->usedSize <= nmZone.free && (block->usedSize != 0 || p == nmZone.free),
           "chain ends at free");
  // A block ending at free gives its bytes back by lowering free, so it never counts in
  // holesBytes.
  if (p + block->usedSize == nmZone.free) nmZone.free = p;
  else nmZone.holesBytes += block->usedSize;
  if (p < nmZone.holesStart) nmZone.holesStart = p;
  // A free block keeps its size in the vmethod word, where firstFit and the walkers read it.
  block->vmethod = block->usedSize;
  block->usedSize = 0;
}

void nMethodShorten(NMethodHeader* block, uint64_t newSize) {
  uint32_t rounded = (uint32_t(newSize) + 15) & ~uint32_t(15);
  uint64_t p = addressOf(block);
  // The last block shrinks by lowering free directly.
  if (p + block->usedSize == nmZone.free) {
    block->usedSize = rounded;
    nmZone.free = p + rounded;
    return;
  }
  uint32_t tail = block->usedSize - rounded;
  // A tail below nmMinShortenTail stays inside the block rather than becoming a hole.
  if (tail < nmMinShortenTail) return;
  NMethodHeader* rest = blockAt(p + rounded);
  rest->usedSize = 0;
  rest->vmethod = tail;
  nmZone.holesBytes += tail;
  // Keep "no free block below holes start", or first fit would never find this tail.
  if (p + rounded < nmZone.holesStart) nmZone.holesStart = p + rounded;
  block->usedSize = rounded;
}

int nMethodAddToList(uint64_t nmethod) {
  // The list may grow down only while nmZoneReserve bytes stay above free.
  if (nmZone.list < nmZone.free + nmZoneReserve) return 0;
  nmZone.list -= 8;
  *reinterpret_cast<uint64_t*>(nmZone.list) = nmethod;
  return 1;
}

// Walks from the entry just below top downwards; kept answers are packed against top in
// the same order.
void nMethodSelectFromList(uint64_t (*fn)(uint64_t entry)) {
  // The output pointer never drops below the input one, so packing in place overwrites only
  // entries already read.
  uint64_t* out = reinterpret_cast<uint64_t*>(nmZone.top);
  for (uint64_t* in = out - 1; reinterpret_cast<uint64_t>(in) >= nmZone.list; in--) {
    uint64_t kept = fn(*in);
    if (kept != 0) *--out = kept;
  }
  nmZone.list = reinterpret_cast<uint64_t>(out);
}

// Returns 0 if a block size smaller than a header stops the walk early, and 1 after a full walk.
int nMethodZoneDo(void (*fn)(NMethodHeader* block, void* data), void* data) {
  for (uint64_t p = nmZone.bottom; p < nmZone.free;) {
    NMethodHeader* b = blockAt(p);
    uint64_t step = nMethodBlockSize(b);
    if (step < nMethodHeaderSize) return 0;
    fn(b, data);
    p += step;
  }
  return 1;
}

// First walks the block chain, then checks list entries that name blocks inside the used zone.
uint64_t nMethodForPC(uint64_t pc) {
  if (pc >= nmZone.bottom && pc < nmZone.free) {
    for (uint64_t p = nmZone.bottom; p < nmZone.free;) {
      uint64_t step = nMethodBlockSize(blockAt(p));
      if (step < nMethodHeaderSize) break;
      if (pc < p + step) return p;
      p += step;
    }
  }
  for (uint64_t e = nmZone.list; e < nmZone.top; e += 8) {
    uint64_t b = *reinterpret_cast<uint64_t*>(e);
    if (b >= nmZone.bottom && b + nMethodHeaderSize <= nmZone.free && pc >= b &&
        pc < b + nMethodBlockSize(blockAt(b)))
      return b;
  }
  return 0;
}

// The address must be 8-aligned, inside the zone's pc range, below the permanent area and below
// free.
int isNMethod(uint64_t p) {
  if ((p & 7) != 0 || p < minNZonePC || p >= minNZoneRTPC) return 0;
  if (p < nmZone.bottom || p + nMethodHeaderSize > nmZone.free) return 0;
  const NMethodHeader* b = blockAt(p);
  // The newest block ends exactly at free, so it is accepted without a search.
  if (b->usedSize != 0 && p + b->usedSize == nmZone.free) return 1;
  // While relocatingNMethods is set, the table search is skipped and the chain walk alone decides.
  if (relocatingNMethods == 0 && nMethodIsInTables(p)) return 1;
  for (uint64_t q = nmZone.bottom; q < nmZone.free;) {
    const NMethodHeader* c = blockAt(q);
    uint64_t step = nMethodBlockSize(c);
    // Passing p without landing on it means p is not a block start.
    if (step < nMethodHeaderSize || q > p) return 0;
    if (q == p) return c->usedSize != 0;
    q += step;
  }
  return 0;
}

static int compactAttempt() {
  int64_t zone = int64_t(nmZoneSize);
  // wanted = max(zone/4 + request, zone/3). Example: zone 1048576 and request 4096 give
  // max(266240, 349525) = 349525. With 100000 bytes from free to top and 20000 bytes of holes, the
  // target is 229525.
  int64_t wanted = zone / 4 + int64_t(nmAllocRequest);
  if (zone / 3 > wanted) wanted = zone / 3;
  int64_t target = wanted - int64_t(nmZone.top - nmZone.free) - int64_t(nmZone.holesBytes);
  nmCompact(target > 0 ? target : 0);
  // A trial allocation shows whether the request now fits; the block is freed again at once.
  NMethodHeader* trial = nMethodAlloc(nmAllocRequest);
  if (trial == nullptr) return 0;
  nMethodDealloc(trial);
  return 1;
}

int compactNMethods() {
  memoryStats.numCompactNMethods++;
  // A second attempt can free more, because the first attempt's compaction halved every surviving
  // mark.
  for (int attempt = 0; attempt < 2; attempt++)
    if (compactAttempt()) return 1;
  return 0;
}

int compactAllNMethods() {
  // Asking for the whole zone makes the target exceed all free space, so as much as possible is
  // freed.
  nmAllocRequest = nmZoneSize;
  return compactNMethods();
}

uint64_t nMethodAllocScratch(uint64_t size) {
  // Space above free is lent without being claimed; the next allocation overwrites it.
  if (nmZone.free + size < nmZone.list) return nmZone.free;
  doReportError("Could not provide scratch space for compilation", errFatal | errCauseVMBug,
                nmZoneFile, __LINE__);
  return 0;
}

uint64_t nMethodPermAlloc(uint64_t size) {
  uint64_t rounded = (size + 15) & ~uint64_t(15);
  // The permanent area grows downward from top, and the list entries are slid down beneath it.
  // Example: rounded 48 moves the list down 48 bytes and returns the new top.
  uint64_t newList = nmZone.list - rounded;
  // The first test keeps the subtraction from wrapping.
  if (rounded > nmZone.list || newList <= nmZone.free + nmZoneReserve) {
    nmAllocRequest = size;
    return 0;
  }
  memmove(reinterpret_cast<void*>(newList), reinterpret_cast<void*>(nmZone.list), nmZone.top - nmZone.list);
  nmZone.list = newList;
  nmZone.top -= rounded;
  minNZoneRTPC = nmZone.top;
  return nmZone.top;
}

// The primitive table's sub-tables go to the permanent area too.
uint64_t (*const primSubTableAlloc)(uint64_t bytes) = nMethodPermAlloc;

// ---- Method-to-nmethod tables ---------------------------------------------------------------

uint32_t notInTableReason;
// Where nmFreeUntil resumes its sweep, so that successive calls free blocks round-robin.
uint32_t nmFreeBucketCursor;
int32_t nmFreeTableCursor = nmPICTable;
NPICMaintenance npicOps;

static inline uint64_t* linkWord(uint64_t nmethod) { return &blockAt(nmethod)->link; }
static inline bool isPIC(const NMethodHeader* b) { return (b->flags & nmFlagPIC) != 0; }
static inline bool inZone(uint64_t p) { return p >= nmZone.bottom && p < nmZone.free; }

static uint64_t blockBuckets0[128], blockBuckets1[256], blockBuckets2[128], blockBuckets3[16];
static uint64_t methodBuckets[256], picBuckets[128];
// Each mask is its bucket count minus 1. Index 5 holds picBuckets.
VToNTable allVToNTables[nmTableCount] = {{blockBuckets0, 127}, {blockBuckets1, 255}, {blockBuckets2, 127},
                                         {blockBuckets3, 15},  {methodBuckets, 255}, {picBuckets, 127}};

VToNTable* tableForKind(bool isBlock, uint32_t numArgs) {
  // Example: a block with 3 arguments goes to table 3, and any method goes to table 4.
  return &allVToNTables[!isBlock ? 4 : numArgs <= 2 ? numArgs : 3];
}

VToNTable* tableForNMethod(uint64_t nmethod) {
  const NMethodHeader* h = blockAt(nmethod);
  return tableForKind((h->flags & nmFlagBlock) != 0, h->numArgs);
}

void clearNTable() {
  for (VToNTable& t : allVToNTables) memset(t.buckets, 0, (t.mask + 1) * sizeof(uint64_t));
  nzoneUpcalls.forgetBlockEntries();
}

VToNTable* tableOfNMethod(const NMethodHeader* nmethod) {
  if (isPIC(nmethod)) return &allVToNTables[nmPICTable];
  return tableForNMethod(addressOf(nmethod));
}

uint32_t nmTableKey(const NMethodHeader* nmethod) {
  oop key = isPIC(nmethod) ? nmethod->selector : nmethod->vmethod;
  // The tag bits of an immediate are shifted out. A heap key uses its header hash, or getObjHash
  // when the header hash is 0.
  if (isImmediate(key)) return uint32_t(key >> 3);
  if (key == 0) return 0;
  uint32_t h = hashOf(headerOf(key));
  return h != 0 ? h : getObjHash(headerOf(key));
}

void nmTableAdd(NMethodHeader* nmethod) {
  VToNTable* t = tableOfNMethod(nmethod);
  uint64_t* bucket = &t->buckets[nmTableKey(nmethod) & t->mask];
  // New entries go at the head of a chain, so chains run newest first.
  nmethod->link = *bucket;
  *bucket = addressOf(nmethod);
}

// The chain an nmethod would be in, or null when its key object has no hash (never filed).
static uint64_t* bucketOf(const NMethodHeader* nmethod) {
  oop key = isPIC(nmethod) ? nmethod->selector : nmethod->vmethod;
  // The test stops a lookup from ever reaching getObjHash, so the key's hash is read but never
  // assigned.
  if (!isImmediate(key) && (key == 0 || !isHeapObject(key) || hashOf(headerOf(key)) == 0)) return nullptr;
  VToNTable* t = tableOfNMethod(nmethod);
  return &t->buckets[nmTableKey(nmethod) & t->mask];
}

uint64_t* findNMethodLinkBefore(const NMethodHeader* nmethod) {
  uint64_t* pp = bucketOf(nmethod);
  if (pp == nullptr) return nullptr;
  // Returns the link word that names the nmethod, so the caller can unlink it with one store.
  for (; *pp != 0; pp = linkWord(*pp))
    if (*pp == addressOf(nmethod)) return pp;
  return nullptr;
}

// The block's table is searched chain by chain, so that nothing it names is read before it is
// known to be a filed nmethod (a stale or damaged block may name anything).
int nMethodIsInTables(uint64_t block) {
  // Reason codes: 1 for a bad address, 2 for a PIC without a selector, 4 for a method without a
  // heap vmethod, 5 for a block not found in any chain.
  if ((block & 7) != 0 || block < nmZone.bottom || block + nMethodHeaderSize > nmZone.free) {
    notInTableReason = 1;
    return 0;
  }
  const NMethodHeader* b = blockAt(block);
  if (isPIC(b) ? b->selector == 0 : (b->vmethod == 0 || !isHeapObject(b->vmethod))) {
    notInTableReason = isPIC(b) ? 2 : 4;
    return 0;
  }
  const VToNTable* t = tableOfNMethod(b);
  // The key is not hashed, so the block's vmethod is never read as an object.
  for (uint32_t i = 0; i <= t->mask; i++)
    for (uint64_t e = t->buckets[i]; e != 0; e = *linkWord(e))
      if (e == block) return 1;
  notInTableReason = 5;
  return 0;
}

// ---- Freeing --------------------------------------------------------------------------------

// Chains are kept most recently found first; reversed, a walk meets the oldest first.
static void nmReverseChains() {
  for (VToNTable& t : allVToNTables)
    for (uint32_t i = 0; i <= t.mask; i++) {
      uint64_t reversed = 0;
      for (uint64_t e = t.buckets[i]; e != 0;) {
        uint64_t next = *linkWord(e);
        *linkWord(e) = reversed;
        reversed = e;
        e = next;
      }
      t.buckets[i] = reversed;
    }
}

uint64_t nmFreeUntil(uint64_t bytesWanted, uint32_t mask, int stopIfNothingWanted) {
  if (bytesWanted == 0 && stopIfNothingWanted) return 0;
  // Oldest first, so that older blocks are freed before newer ones.
  nmReverseChains();
  // One pass visits, in every table, as many bucket indices as the method table has. Smaller
  // tables wrap through `bucket & t.mask`.
  const uint32_t stepsPerPass = nmTableCount * (allVToNTables[nmMethodTable].mask + 1);
  uint64_t freed = 0;
  uint32_t bucket = nmFreeBucketCursor;
  int32_t table = nmFreeTableCursor;
  bool done = false;
  for (uint32_t passMask = mask; !done;) {
    for (uint32_t step = 0; step < stepsPerPass && !done; step++) {
      VToNTable& t = allVToNTables[table];
      uint64_t* pp = &t.buckets[bucket & t.mask];
      while (*pp != 0) {
        NMethodHeader* e = blockAt(*pp);
        // A block is kept while its mark shares a bit with passMask. Marks start at 255 and halve
        // at each compaction. Example: a block idle through two compactions has mark 63, so it
        // survives the 255, 0xFE, 0xFC and 0xF8 passes, survives 0xF0 and 0xE0, and is freed in
        // the 0xC0 pass.
        if ((e->mark & passMask) != 0) {
          pp = &e->link;
          continue;
        }
        *pp = e->link;
        freed += e->usedSize;
        nMethodDealloc(e);
        if (freed >= bytesWanted) {
          done = true;
          break;
        }
      }
      if (done) break;
      // The table index counts down to 0, then wraps to the PIC table at the next bucket.
      if (table == 0) {
        table = nmPICTable;
        bucket++;
      } else {
        table--;
      }
    }
    // Each pass drops the lowest mask bit. The sweep ends after the 0x80 pass, which spares only
    // blocks marked active by a frame, or after a single pass when mask is 0 or 0x1FF.
    if (done || passMask == 0x1FF || passMask == 0x80 || passMask == 0) break;
    passMask = (passMask * 2) & 0xFF;
  }
  nmFreeBucketCursor = bucket;
  nmFreeTableCursor = table;
  // Restores newest-first order.
  nmReverseChains();
  nmSweepPICs(0);
  return freed;
}

int nmSweepPICs(int allCases) {
  int newRefs = 0;
  for (uint32_t bucket = 0; bucket <= allVToNTables[nmPICTable].mask; bucket++) {
    uint64_t& head = allVToNTables[nmPICTable].buckets[bucket];
    uint64_t* pp = &head;
    while (*pp != 0) {
      NMethodHeader* pic = blockAt(*pp);
      bool gone = pic->usedSize == 0;
      // A PIC whose block is already free is only unlinked, never freed twice.
      bool drop = gone || (npicOps.shouldFreePIC != nullptr && npicOps.shouldFreePIC(*pp, allCases));
      if (!drop) {
        pp = &pic->link;
        continue;
      }
      *pp = pic->link;
      // Returns 1 when any dropped PIC had the new-reference flag.
      if ((pic->flags & nmFlagNewRef) != 0) newRefs = 1;
      if (!gone) nMethodDealloc(pic);
    }
  }
  return newRefs;
}

// Used with nMethodSelectFromList to keep only entries whose block is still in use.
uint64_t listNMethod(uint64_t nmethod) { return blockAt(nmethod)->usedSize != 0 ? nmethod : 0; }

void nmTablesDo(void (*fn)(NMethodHeader* e, void* data), void* data) {
  for (VToNTable& t : allVToNTables)
    for (uint32_t i = 0; i <= t.mask; i++)
      for (uint64_t e = t.buckets[i]; e != 0; e = *linkWord(e)) fn(blockAt(e), data);
}

// ---- Compaction -----------------------------------------------------------------------------

static void nmMarkActive(uint64_t fp, uint64_t*) {
  // Bit 7 lets the block survive every nmFreeUntil pass.
  uint64_t n = reinterpret_cast<uint64_t*>(fp)[frNMethod] & frameNMethodMask;
  if (inZone(n)) blockAt(n)->mark |= 0x80;
}

static void nmRelocateFrame(uint64_t fp, uint64_t* pcSlot) {
  uint64_t* slot = &reinterpret_cast<uint64_t*>(fp)[frNMethod];
  uint64_t n = *slot & frameNMethodMask;
  if (!inZone(n) || blockAt(n)->usedSize == 0) return;
  int64_t d = nmDisplacementOf(n);
  // A return pc inside the moved block moves with it.
  if (*pcSlot >= n && *pcSlot < n + blockAt(n)->usedSize) *pcSlot += uint64_t(d);
  *slot += uint64_t(d);
  if ((blockAt(n)->flags & nmFlagUnlinked) != 0) blockAt(n)->mark = 0;
}

static uint64_t nmRelocatedAddress(uint64_t n) {
  // Freed blocks map to 0, so nMethodSelectFromList drops their entries.
  return blockAt(n)->usedSize != 0 ? n + uint64_t(nmDisplacementOf(n)) : 0;
}

static void restoreAfterMove(NMethodHeader* b) {
  if (!isPIC(b)) nzoneUpcalls.restorePostRelocation(reinterpret_cast<uint8_t*>(b));
  else if (npicOps.restorePostRelocation != nullptr) npicOps.restorePostRelocation(addressOf(b));
}

// The order matters: mark active frames, free blocks, compute displacements, rewrite every
// reference while the code is still in place, restore the code, slide it down, then flush the
// i-cache.
void nmCompact(int64_t bytesWanted) {
  nzoneUpcalls.forgetBlockEntries();
  nzoneUpcalls.framesAndReturnsDo(nmMarkActive);
  nmFreeUntil(bytesWanted > 0 ? uint64_t(bytesWanted) : 0, 255, 1);
  // A PIC cannot keep its unchecked case once that target is gone; its sites are unlinked
  // with those of the other freed blocks below.
  nmSweepPICs(0);

  relocatingNMethods = 1;
  int64_t d = 0;
  for (uint64_t p = nmZone.bottom; p < nmZone.free;) {
    NMethodHeader* b = blockAt(p);
    uint64_t step = nMethodBlockSize(b);
    if (step < nMethodHeaderSize) break;
    if (b->usedSize == 0) {
      // d is minus the free bytes below the current block. Example: a used 64-byte block, then a
      // free 128-byte block, then a used block gives displacements 0 and -128.
      d -= int64_t(step);
    } else {
      // Ages each surviving block, so that unused blocks lose their mark bits over successive
      // compactions.
      b->mark >>= 1;
      nmDisplacementOf(p) = d;
    }
    p += step;
  }

  nzoneUpcalls.framesAndReturnsDo(nmRelocateFrame);
  if (mCache != nullptr)
    for (uint32_t i = 0; i < mCacheEntries; i++) {
      MethodCacheEntry& e = mCache[i];
      if (e.classIndex == 0) continue;
      // A cache entry for a freed nmethod is emptied by setting classIndex to 0.
      if (blockAt(e.nmethod)->usedSize != 0) e.nmethod += uint64_t(nmDisplacementOf(e.nmethod));
      else e.classIndex = 0;
    }
  nMethodSelectFromList(nmRelocatedAddress);
  for (VToNTable& t : allVToNTables)
    for (uint32_t i = 0; i <= t.mask; i++)
      for (uint64_t* pp = &t.buckets[i]; *pp != 0;) {
        uint64_t e = *pp;
        *pp = e + uint64_t(nmDisplacementOf(e));
        // Link words are read at the old address, since no block has moved yet.
        pp = linkWord(e);
      }
  // Every block in use, filed or not, has its sites moved with it.
  nMethodZoneDo(
      [](NMethodHeader* b, void*) {
        if (b->usedSize == 0) return;
        if (!isPIC(b)) nzoneUpcalls.relocateLinks(b);
        else if (npicOps.relocateLinks != nullptr) npicOps.relocateLinks(addressOf(b));
      },
      nullptr);

  // Slide: an empty sentinel ends the chain; each run of blocks in use between free blocks is
  // restored and moved down as one.
  uint64_t end = nmZone.free;
  // The sentinel at free has size 0, which ends the slide loop. The nmZoneReserve bytes above free
  // give it room.
  blockAt(end)->usedSize = 0;
  blockAt(end)->vmethod = 0;
  uint64_t dest = nmZone.bottom;
  for (uint64_t p = nmZone.bottom;;) {
    NMethodHeader* b = blockAt(p);
    if (b->usedSize == 0) {
      if (p >= end || b->vmethod < nMethodHeaderSize) break;
      p += b->vmethod;
      continue;
    }
    uint64_t run = p;
    while (p < end && blockAt(p)->usedSize != 0) {
      // Each block is restored before it moves, while it is still at its old address.
      restoreAfterMove(blockAt(p));
      p += blockAt(p)->usedSize;
    }
    if (dest != run) nzoneUpcalls.moveCode(dest, run, p - run);
    dest += p - run;
  }
  nzoneUpcalls.finishMove(dest, end);
  nmZone.free = dest;
  // After the slide no holes remain, so bottom is a valid holes start.
  nmZone.holesStart = nmZone.bottom;
  nmZone.holesBytes = 0;
  relocatingNMethods = 0;
  rtFlushICache();
}
