// Object memory: the heap verifier over every space, and the scavenge stress switch.
// Owns scavengeStressInterval. Prefix: none (verifyHeap, initScavengeStress, ...).
#include "mman/mmVerify.h"

#include <algorithm>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <vector>

#include "ext/exError.h"
#include "ext/exInit.h"
#include "mman/mmFinal.h"
#include "mman/mmFixedSpace.h"
#include "mman/mmHooks.h"
#include "mman/mmIncGC.h"
#include "mman/mmLargeSpace.h"
#include "mman/mmNewSpace.h"
#include "mman/mmOldSpace.h"
#include "mman/mmOopStack.h"
#include "mman/mmPermSpace.h"
#include "mman/mmRt.h"
#include "mman/mmScavenge.h"
#include "mman/mmSysOop.h"

namespace {

// A half-open byte range [start, end) with a label that appears in fault lines; pieces and regions
// are both kept in this form so checkCoverage can sort and compare them.
struct Interval {
  uint64_t start, end;  // bytes [start, end)
  const char* what;
};

// Addresses gathered first and looked up often: a sorted vector is several times quicker to search
// than a tree, which matters for the stress switches and fuzz runs that verify after every step.
struct AddressSet {
  // Filled unsorted; count, begin and end give correct answers only after seal has sorted and
  // deduplicated the vector.
  std::vector<uint64_t> items;
  void insert(uint64_t a) { items.push_back(a); }
  // Sorts the set; answers the addresses added more than once (each once).
  std::vector<uint64_t> seal() {
    // The is_sorted test lets a set filled in address order skip the sort, as collectEntries' set
    // usually is, since segments are linked in address order.
    if (!std::is_sorted(items.begin(), items.end())) std::sort(items.begin(), items.end());
    std::vector<uint64_t> twice;
    // Example: items {5,3,5,5,7} sort to {3,5,5,5,7}; the pair test hits 5 twice but twice.back()
    // keeps a second copy out, so the answer is {5} and items become {3,5,7}.
    for (size_t i = 1; i < items.size(); i++)
      if (items[i] == items[i - 1] && (twice.empty() || twice.back() != items[i])) twice.push_back(items[i]);
    items.erase(std::unique(items.begin(), items.end()), items.end());
    return twice;
  }
  // Binary search, so the set must be sealed first; verifyHeap seals each set before any step that
  // asks it.
  bool count(uint64_t a) const { return std::binary_search(items.begin(), items.end(), a); }
  std::vector<uint64_t>::const_iterator begin() const { return items.begin(); }
  std::vector<uint64_t>::const_iterator end() const { return items.end(); }
};

// Gathers addresses and intervals from every space in a first pass and collects the fault lines of
// the checks that follow; one Verifier serves one verifyHeap call.
struct Verifier {
  std::string faults;
  // Everything that occupies old-segment or perm data: object bodies (starting at their size word
  // if they have one), list chunks, tree chunks and perm free chunks.
  std::vector<Interval> pieces;      // bodies and free chunks
  AddressSet freeEntries;            // the free-OT list
  // Every old and perm OT address not on the free-OT list; validReference searches it for any
  // reference outside new space.
  AddressSet liveEntries;            // old and perm entries in use
  AddressSet newHeaders;             // new-space objects (fillers left out)
  std::vector<Interval> regions;     // old segments' data and perm data, tiled by pieces
  // Owners' header addresses, filled by collectOwners; the result of insert reveals a header that
  // owns two blocks.
  std::set<uint64_t> largeOwners, fixedOwners;  // headers owning a block
  std::vector<Interval> newFillerSpans;  // the words each new-space filler covers
  std::vector<Interval> detachedBodies;  // new bodies away from their header (after a become)
  // Counts every fault, including those not written, so the report holds at most 20 lines however
  // many are found.
  int count = 0;

  void fault(const char* format, ...) {
    // Past the twentieth fault the call only counts; each line is cut to 255 characters by
    // vsnprintf into the fixed buffer.
    if (++count > 20) return;
    char line[256];
    va_list ap;
    va_start(ap, format);
    vsnprintf(line, sizeof line, format, ap);
    va_end(ap);
    faults += line;
    faults += '\n';
  }
};


// Walks the old-segment list checking its links, address order, per-segment bounds and the current
// segment, and records each segment's data [dataStart, dataTop) as a region that checkCoverage
// requires to be tiled exactly.
void checkSegments(Verifier& v) {
  writeBackOldSpace();
  OldSpaceSegment* prev = nullptr;
  // With no current segment there is nothing to find, so the flag starts true.
  bool currentSeen = oldSpaceSegs.current == nullptr;
  for (OldSpaceSegment* s = oldSpaceSegs.first; s != nullptr; prev = s, s = s->next) {
    uint64_t base = reinterpret_cast<uint64_t>(s);
    if (s->prev != prev) v.fault("segment %" PRIx64 ": prev link wrong", base);
    // Segments must be linked in strictly increasing address order.
    if (prev != nullptr && prev >= s) v.fault("segments out of address order");
    if (s->dataStart != base + 72) v.fault("segment %" PRIx64 ": data start", base);
    // Entries run from otLow + 16 up to otHigh, so data growing up from dataStart may reach otLow
    // + 16 but no further.
    if (!(s->dataStart <= s->dataTop && s->dataTop <= s->otLow + 16 && s->otLow <= s->otHigh))
      v.fault("segment %" PRIx64 ": bounds out of order", base);
    // Each OT entry takes 16 bytes, so the table's span must be a whole number of entries.
    if ((s->otHigh - s->otLow) % 16 != 0) v.fault("segment %" PRIx64 ": OT not in 16-byte steps", base);
    if (base < oldNewSpaceBoundary) v.fault("segment %" PRIx64 " below the boundary", base);
    if (s == oldSpaceSegs.current) currentSeen = true;
    // A segment flagged segCompacting may stay linked only once perm space has been absorbed.
    if ((s->segFlags & segCompacting) && !permSpaceAbsorbed) v.fault("segment %" PRIx64 ": perm record still linked", base);
    v.regions.push_back({s->dataStart, s->dataTop, "old segment data"});
  }
  // After the loop prev is the last segment reached through next links, which must be the one
  // oldSpaceSegs.last names.
  if (prev != oldSpaceSegs.last) v.fault("last segment wrong");
  if (!currentSeen) v.fault("current segment not in the list");
}

// Follows the free-OT list through each entry's dataPtr, checking that every entry lies in some OT
// and has class tag 0, then reports repeats and a length that differs from freeOtCount.
void collectFreeOt(Verifier& v) {
  uint64_t n = 0;
  // The n bound stops a cyclic list after freeOtCount + 1 entries, which then shows up as a count
  // mismatch instead of an endless loop.
  for (uint64_t e = oldSpaceSegs.freeOtHead; e != 0 && n <= oldSpaceSegs.freeOtCount;
       e = reinterpret_cast<ObjectHeader*>(e)->dataPtr, n++) {
    if (addressInOldNewOt(e) == nullptr) v.fault("free entry %" PRIx64 " outside every OT", e);
    if (classTagOf(reinterpret_cast<ObjectHeader*>(e)) != 0) v.fault("free entry %" PRIx64 " has a class", e);
    v.freeEntries.insert(e);
  }
  // Sealing here also sorts freeEntries for collectEntries, which asks it about every OT address.
  for (uint64_t e : v.freeEntries.seal()) v.fault("free entry %" PRIx64 " listed twice", e);
  if (n != oldSpaceSegs.freeOtCount)
    v.fault("free entries: %" PRIu64 " listed, count says %" PRIu64, n, oldSpaceSegs.freeOtCount);
}

// Walks the free-chunk tree recursively: a binary search tree keyed on size in words, each node
// heading a chain of equal-size chunks linked by next; lo and hi bound the sizes allowed at this
// node.
void collectTree(Verifier& v, uint64_t node, uint64_t parent, uint64_t lo, uint64_t hi,
                 uint64_t& chunks, uint64_t& slots) {
  // The chunk count bound cuts a cyclic tree or chain short; the overrun then shows as a count
  // mismatch in collectFreeChunks.
  if (node == 0 || chunks > oldSpaceSegs.freeChunks) return;
  FreeChunk* c = reinterpret_cast<FreeChunk*>(node);
  uint64_t size = c->sizeWord >> 3;
  // The size word keeps the word count above three low bits that must all be set; sizes up to
  // freeListCount belong on the lists, not in the tree.
  if ((c->sizeWord & 7) != 7 || size <= freeListCount) v.fault("tree node %" PRIx64 ": bad size word", node);
  if (size < lo || size > hi) v.fault("tree node %" PRIx64 ": out of order", node);
  if (c->parent != parent) v.fault("tree node %" PRIx64 ": parent link wrong", node);
  for (uint64_t k = node; k != 0 && chunks <= oldSpaceSegs.freeChunks; k = reinterpret_cast<FreeChunk*>(k)->next) {
    if (k != node && (reinterpret_cast<FreeChunk*>(k)->sizeWord >> 3) != size)
      v.fault("chain of %" PRIx64 ": size differs", node);
    v.pieces.push_back({k, k + size * 8, "tree chunk"});
    chunks++;
    slots += size;
  }
  // Example: a node of size 40 reached with bounds [lo, hi] hands [lo, 39] to its smaller child
  // and [41, hi] to its larger one, so every subtree stays on the correct side of each ancestor.
  collectTree(v, c->smaller, node, lo, size - 1, chunks, slots);
  collectTree(v, c->larger, node, size + 1, hi, chunks, slots);
}

// Gathers every free chunk of old space, first from the exact-size lists, then from the tree, as
// pieces, and compares the totals with freeChunks and freeSlots.
void collectFreeChunks(Verifier& v) {
  uint64_t chunks = 0, slots = 0;
  for (uint64_t n = 1; n <= freeListCount; n++) {
    // lists[n - 1] holds chunks of exactly n words, linked through each chunk's first word; bit n
    // - 1 of listBits must be set whenever that list has a chunk.
    uint64_t head = oldSpaceSegs.lists[n - 1];
    if (head != 0 && !((oldSpaceSegs.listBits >> (n - 1)) & 1)) v.fault("list %" PRIu64 " non-empty, bit clear", n);
    for (uint64_t c = head; c != 0; c = *reinterpret_cast<uint64_t*>(c)) {
      v.pieces.push_back({c, c + n * 8, "list chunk"});
      chunks++;
      slots += n;
      // Returning here skips the tree and the totals check, which would mean nothing after a
      // runaway list.
      if (chunks > oldSpaceSegs.freeChunks) return v.fault("list %" PRIu64 " runs past the chunk count (cycle?)", n);
    }
  }
  // The tree holds only sizes above freeListCount, so the root's lower bound is freeListCount + 1
  // and its upper bound unlimited.
  collectTree(v, oldSpaceSegs.treeRoot, 0, freeListCount + 1, ~uint64_t(0), chunks, slots);
  if (chunks != oldSpaceSegs.freeChunks || slots != oldSpaceSegs.freeSlots)
    v.fault("free space: %" PRIu64 " chunks / %" PRIu64 " slots found, counts say %" PRIu64 " / %" PRIu64,
            chunks, slots, oldSpaceSegs.freeChunks, oldSpaceSegs.freeSlots);
}

// Heaps without a class table (the bare space arena) have no class tags to check.
bool hasClassTable() { return sysOopRegistry != nullptr && classTable[0] != nullptr; }

// Without a class table any nonzero tag passes; otherwise tag >> 10 picks the page and tag & 1023
// the slot (tag 1500 reads page 1, slot 476), the page must exist and the slot must hold a heap
// object other than 0 and the empty-slot marker.
bool validClassTag(uint32_t tag) {
  if (!hasClassTable()) return tag != 0;
  if (classTable[tag >> 10] == nullptr) return false;
  oop cls = classTable[tag >> 10][tag & 1023];
  return cls != sysOop(sysEmptySlotMarker) && isHeapObject(cls) && cls != 0;
}

// Valid means immediate, or an aligned nonzero address that is a walked new-space header or a live
// old or perm entry; free OT entries and addresses inside bodies fail.
bool validReference(Verifier& v, oop o) {
  if (isImmediate(o)) return true;
  if (o == 0 || (o & 7) != 0) return false;
  if (isNewObject(o)) return v.newHeaders.count(o) != 0;
  return v.liveEntries.count(o) != 0;
}

// Class table pages get their own treatment in the remembered-set checks of checkBody and checkRt.
bool isClassTablePage(oop o) { return classTagOf(headerOf(o)) == classIndexClassTablePage; }

// A dead entry that the running sweep has yet to reach may refer to entries it freed already.
bool awaitsSweep(const ObjectHeader* h) { return oopOf(h) >= incSweepPoint && !isMarked(h) && !isPermObject(h); }

// Records an old or perm body as a piece for checkCoverage and checks its size encoding and slots:
// each slot must be a valid reference, a body with new references needs inRt, and a perm body with
// old non-perm references must be in the old RT.
void checkBody(Verifier& v, ObjectHeader* h) {
  uint64_t a = oopOf(h);
  uint32_t sf = sizeFieldOf(h);
  if (sf >= sizeFieldLarge) return;  // bodies of large and fixed space: checkBlockSpaces
  // A missing body (no dataPtr, or a perm header with size field 0) is allowed only with size
  // field 0.
  if (h->dataPtr == 0 || (isPermObject(h) && sf == 0)) {
    if (sf != 0) v.fault("entry %" PRIx64 ": no body but size %u", a, sf);
    return;
  }
  uint64_t words = bodyWordsOf(h);
  // The extended form puts an 8-byte size word before the body; it is reported when the byte size
  // would fit the inline field or is not a multiple of 8.
  if (sf == sizeFieldExtended && (*sizeWordOf(h) <= maxInlineBodyBytes || (*sizeWordOf(h) & 7) != 0))
    v.fault("entry %" PRIx64 ": size word %" PRIu64 " needs no extended form", a, *sizeWordOf(h));
  // In byte objects indexability counts unused trailing bytes, which must stay below 8.
  if (!hasPtrs(h) && indexabilityOf(h) > 7) v.fault("entry %" PRIx64 ": odd bytes %u", a, indexabilityOf(h));
  // A piece starts at the size word when there is one, so that word is covered by the same piece
  // as its body.
  uint64_t start = h->dataPtr - (sf == sizeFieldExtended ? 8 : 0);
  v.pieces.push_back({start, h->dataPtr + words * 8, "body"});
  bool hasNewRef = false, hasOldRef = false;
  if (!hasPtrs(h) || a == rt.object || awaitsSweep(h)) return;  // the RT's free tail holds zeros; checkRt reads it
  for (uint64_t i = 0; i < words; i++) {
    oop s = bodyOf(h)[i];
    if (!validReference(v, s)) v.fault("entry %" PRIx64 " slot %" PRIu64 ": bad reference %" PRIx64, a, i, s);
    if (isHeapObject(s) && s != 0 && isNewObject(s)) hasNewRef = true;
    if (isHeapObject(s) && s != 0 && !isNewObject(s) && !isPermObject(headerOf(s))) hasOldRef = true;
  }
  // Class table pages are left to the next check, which reports them with its own message.
  if (hasNewRef && !inRt(h) && !isClassTablePage(a))
    v.fault("entry %" PRIx64 ": no old-to-new reference without a remembered entry", a);
  if (hasNewRef && isClassTablePage(a) && !inRt(h)) v.fault("page %" PRIx64 " holds a new class, inRt clear", a);
  if (hasOldRef && isPermObject(h) && !isInOldRt(h))
    v.fault("perm entry %" PRIx64 " refers to old space but is not in the old RT", a);
}

// Fills liveEntries with every old-segment OT address not on the free-OT list, which must already
// be sealed; perm entries are all taken as live and must carry the perm flag.
void collectEntries(Verifier& v) {
  // Counting entries first lets a single reserve replace repeated growth of the vector.
  uint64_t entries = permSpaceExists ? (permSpace.otHigh - permSpace.otLow) / 16 : 0;
  for (OldSpaceSegment* s = oldSpaceSegs.first; s != nullptr; s = s->next) entries += (s->otHigh - s->otLow) / 16;
  v.liveEntries.items.reserve(entries);
  for (OldSpaceSegment* s = oldSpaceSegs.first; s != nullptr; s = s->next)
    for (uint64_t a = s->otLow + 16; a <= s->otHigh; a += 16)
      if (!v.freeEntries.count(a)) v.liveEntries.insert(a);
  if (!permSpaceExists) return;
  for (uint64_t a = permSpace.otLow + 16; a <= permSpace.otHigh; a += 16) {
    v.liveEntries.insert(a);
    if (!isPermHeader(reinterpret_cast<ObjectHeader*>(a))) v.fault("perm entry %" PRIx64 " without isPerm", a);
  }
}

// Perm data is tiled by perm bodies and the chunks of the perm free list.
void collectPermFreeChunks(Verifier& v) {
  // Once perm space is absorbed its data is no separate region and its free list is not walked.
  if (!permSpaceExists || permSpaceAbsorbed) return;
  v.regions.push_back({permSpace.dataStart, permSpace.dataTop, "perm data"});
  uint64_t n = 0, words = 0;
  for (uint64_t c = permSpaceSegs.freeHead; c != 0 && n <= permSpaceSegs.freeChunks; n++) {
    uint64_t* chunk = reinterpret_cast<uint64_t*>(c);
    // A chunk's first word is its next link, bit 0 marking a one-word chunk; longer chunks keep
    // their word count in the second word. Example: first word 0x2001 means one word, next chunk
    // at 0x2000.
    uint64_t w = (chunk[0] & 1) ? 1 : chunk[1];
    v.pieces.push_back({c, c + w * 8, "perm free chunk"});
    words += w;
    c = chunk[0] & ~uint64_t(1);
  }
  // The n bound in the loop ends a cyclic list, which then fails this comparison.
  if (n != permSpaceSegs.freeChunks || words != permSpaceSegs.freeWords)
    v.fault("perm free list: %" PRIu64 " chunks / %" PRIu64 " words, counts say %" PRIu64 " / %" PRIu64,
            n, words, permSpaceSegs.freeChunks, permSpaceSegs.freeWords);
}

// ---- New space ------------------------------------------------------------------------------

// Every header of [from, top) is a filler or a well-formed object and the walk lands on top.
void walkNewArea(Verifier& v, const char* name, uint64_t from, uint64_t top) {
  uint64_t a = from;
  while (a < top) {
    ObjectHeader* h = reinterpret_cast<ObjectHeader*>(a);
    uint32_t sf = sizeFieldOf(h);
    // Class tag 0 marks a filler: it has no body pointer, and the words it covers start 16 bytes
    // past its header.
    if (classTagOf(h) == 0) {
      if (h->dataPtr != 0) v.fault("%s: filler at %" PRIx64 " with a body pointer", name, a);
      v.newFillerSpans.push_back({a + 16, a + 16 + 8 * fillerWordsOf(h), "filler"});
    } else if (sf == sizeFieldLarge || sf == sizeFieldFixed) {
      // Large and fixed bodies lie outside new space, and the headers in new space that own them
      // must be byte objects.
      if (hasPtrs(h)) v.fault("%s: pointer object %" PRIx64 " with a large or fixed body", name, a);
      v.newHeaders.insert(a);
    } else if (h->dataPtr != a + 16 + (hasSizeWord(h) ? 8 : 0)) {
      // An exchange leaves a body made for a new header under the filler of its scratch holder.
      v.detachedBodies.push_back({h->dataPtr - (hasSizeWord(h) ? 8 : 0), h->dataPtr + bodyBytesOf(h), "body"});
      v.newHeaders.insert(a);
    } else {
      // A size word is needed only when the body's byte size exceeds maxInlineBodyBytes.
      if (hasSizeWord(h) && *sizeWordOf(h) <= maxInlineBodyBytes)
        v.fault("%s: size word on %" PRIx64 " whose body fits the size field", name, a);
      v.newHeaders.insert(a);
    }
    // The next header follows this object's footprint; a step that does not move forward stops the
    // walk instead of looping.
    uint64_t next = oopOf(nextNewSpaceHeader(h));
    if (next <= a) return v.fault("%s: walk stuck at %" PRIx64, name, a);
    a = next;
  }
  // The walk must land exactly on top; passing it means the last object's size runs beyond the
  // used area.
  if (a != top) v.fault("%s: walk overshoots its top", name);
}

// Walks eden up to allocPtr and past space up to top, then checks that every body found away from
// its header lies within a single filler of either area.
void collectNewSpace(Verifier& v) {
  // An eden start of 0 means there is no new space to check.
  if (eden.start == 0) return;
  writeNewSpaceEndMarkers();
  // A top beyond end would send the walk outside the space, so the new-space checks stop here.
  if (eden.allocPtr > eden.end || pastSpace.top > pastSpace.end) return v.fault("new space: top past end");
  walkNewArea(v, "eden", eden.start, eden.allocPtr);
  walkNewArea(v, "past space", pastSpace.start, pastSpace.top);
  for (const Interval& b : v.detachedBodies) {
    bool covered = false;
    // A body must fit inside one filler span; one that straddles two adjacent fillers is reported.
    for (const Interval& f : v.newFillerSpans) covered |= b.start >= f.start && b.end <= f.end;
    if (!covered) v.fault("new space: body at %" PRIx64 " lies neither beside its header nor under a filler", b.start);
  }
}

// Without a registry (the bare space arena) there is no nil: slots hold stand-in values.
void checkNewObjects(Verifier& v) {
  // Fillers are not in newHeaders and are not checked here.
  for (uint64_t a : v.newHeaders) {
    ObjectHeader* h = reinterpret_cast<ObjectHeader*>(a);
    if (!validClassTag(classTagOf(h))) v.fault("new %" PRIx64 ": class index %u invalid", a, classTagOf(h));
    // Only pointer objects with inline bodies are scanned, and only when a class table exists.
    if (!hasPtrs(h) || sizeFieldOf(h) >= sizeFieldLarge || !hasClassTable()) continue;
    for (uint64_t i = 0; i < bodyWordsOf(h); i++)
      if (!validReference(v, bodyOf(h)[i]))
        v.fault("new %" PRIx64 " slot %" PRIu64 ": bad reference %" PRIx64, a, i, bodyOf(h)[i]);
  }
}

// ---- Large and fixed space ------------------------------------------------------------------

void collectOwners(Verifier& v, const BlockTable* t, std::set<uint64_t>& owners, const char* name) {
  // Free blocks have no owner; every other block's current owner must be unique and be either a
  // walked new header or a live entry.
  for (const BlockTableEntry* e = t->firstBlock; e != nullptr; e = e->next) {
    if (btIsFree(e)) continue;
    uint64_t owner = oopOf(btCurrentOwner(e->owner));
    if (!owners.insert(owner).second) v.fault("%s: %" PRIx64 " owns two blocks", name, owner);
    if (!v.newHeaders.count(owner) && !v.liveEntries.count(owner))
      v.fault("%s: block %" PRIx64 " owned by %" PRIx64 ", not a live object", name, e->block, owner);
  }
}

// The block chains hold, and the headers with bodies there are exactly the blocks' owners.
void checkBlockSpaces(Verifier& v) {
  const char* why = "";
  if (largeSpace.table.firstBlock != nullptr) {
    // Owners are collected only from a table that verified, so a broken chain is never walked.
    if (!btVerify(&largeSpace.table, &why)) v.fault("large space: %s", why);
    else collectOwners(v, &largeSpace.table, v.largeOwners, "large space");
  }
  if (fixedSpaceSegs.first != nullptr) {
    if (!verifyFixedSpace(&why)) {
      v.fault("fixed space: %s", why);
    } else {
      for (FixedSpaceSegment* s = fixedSpaceSegs.first; s != nullptr; s = s->next)
        collectOwners(v, &s->table, v.fixedOwners, "fixed space");
    }
  }
  // Every header whose size field says large or fixed must own a block of that space.
  auto checkSizeField = [&](uint64_t a) {
    uint32_t sf = sizeFieldOf(reinterpret_cast<ObjectHeader*>(a));
    if (sf == sizeFieldLarge && !v.largeOwners.count(a)) v.fault("%" PRIx64 ": large body without a block", a);
    if (sf == sizeFieldFixed && !v.fixedOwners.count(a)) v.fault("%" PRIx64 ": fixed body without a block", a);
  };
  for (uint64_t a : v.newHeaders) checkSizeField(a);
  for (uint64_t a : v.liveEntries) checkSizeField(a);
}

// Entries start 16 bytes above otLow, hence the strict lower bound.
bool inPermTable(uint64_t a) { return permSpaceExists && a > permSpace.otLow && a <= permSpace.otHigh; }

// Checks each live old or perm entry's class tag, forwarding bits and marks, then its body through
// checkBody.
void checkEntries(Verifier& v) {
  // Between collections (no incremental cycle, no sweep) only perm headers carry marks, and
  // perm space's own headers all do (perm-flagged entries of old tables are test stand-ins the
  // sweeps unmark).
  bool atRest = incCollector.currentIncGCState == incGCResting && incSweepPoint == ~uint64_t(0);
  for (uint64_t a : v.liveEntries) {
    ObjectHeader* h = reinterpret_cast<ObjectHeader*>(a);
    if (!validClassTag(classTagOf(h))) v.fault("entry %" PRIx64 ": class index %u invalid", a, classTagOf(h));
    // A dataPtr with either of its two low bits set counts as forwarded, which may not outlast a
    // collection.
    if (h->dataPtr & 3) v.fault("entry %" PRIx64 ": forwarded outside a collection", a);
    if (atRest && isMarked(h) && !isPermObject(h)) v.fault("entry %" PRIx64 ": marked while no collector runs", a);
    if (atRest && !isMarked(h) && inPermTable(a) && !permSpaceAbsorbed)
      v.fault("perm entry %" PRIx64 ": unmarked while no collector runs", a);
    checkBody(v, h);
  }
}

// Checks that pieces tile each region with no gap or overlap and that no piece lies outside every
// region. Example: region [1000, 1100) with pieces [1000, 1040) and [1040, 1100) passes; pieces
// [1000, 1050) and [1040, 1100) fail at 1040, since at stands at 1050.
void checkCoverage(Verifier& v) {
  auto byStart = [](const Interval& a, const Interval& b) { return a.start < b.start; };
  std::sort(v.pieces.begin(), v.pieces.end(), byStart);
  std::sort(v.regions.begin(), v.regions.end(), byStart);
  size_t i = 0;
  for (const Interval& r : v.regions) {
    uint64_t at = r.start;
    while (i < v.pieces.size() && v.pieces[i].start < r.start) i++;  // reported below
    while (i < v.pieces.size() && v.pieces[i].start < r.end) {
      const Interval& p = v.pieces[i];
      if (p.start != at)
        v.fault("%s at %" PRIx64 ": %s starts at %" PRIx64 " (gap or overlap)", r.what, at, p.what, p.start);
      // max keeps at from moving backward when a piece lies inside an earlier one.
      at = std::max(at, p.end);
      i++;
    }
    // A region left partly uncovered, or whose last piece runs past its end, is reported.
    if (at != r.end) v.fault("%s ends at %" PRIx64 ", covered to %" PRIx64, r.what, r.end, at);
  }
  uint64_t outside = 0;
  for (const Interval& p : v.pieces) {
    bool in = false;
    // Pieces skipped before a region's start in the sweep above are counted here.
    for (const Interval& r : v.regions) in = in || (p.start >= r.start && p.end <= r.end);
    outside += !in;
  }
  if (outside != 0) v.fault("%" PRIu64 " bodies or chunks outside every data area", outside);
}

// Checks the remembered table and the old RT against the header flags both ways: each listed entry
// is unique, live and flagged, and each flagged live entry is listed.
void checkRt(Verifier& v) {
  if (rt.object == 0) return;
  // The loop below reads [start, ffs) as the used part of the table.
  if (!(rt.start <= rt.ffs && rt.ffs <= rt.end && rt.wt <= rt.end)) v.fault("RT bounds out of order");
  std::set<oop> listed;
  for (uint64_t a = rt.start; a < rt.ffs; a += 8) {
    oop e = *reinterpret_cast<oop*>(a);
    if (!listed.insert(e).second) v.fault("RT lists %" PRIx64 " twice", e);
    if (!v.liveEntries.count(e)) v.fault("RT entry %" PRIx64 " is not a live old object", e);
    else if (!inRt(headerOf(e))) v.fault("RT entry %" PRIx64 " has inRt clear", e);
  }
  std::set<oop> oldListed;
  if (oldRtOop != 0) {
    // The old RT is a ring of oop-stack segments; the do-while starts at the top and stops when
    // segmentNext comes back to it.
    oop top = oldRtOop, s = top;
    do {
      if (segmentCount(s) > oopStackEntries) v.fault("old RT segment count %" PRIu64, segmentCount(s));
      for (uint64_t i = 0; i < segmentCount(s); i++) oldListed.insert(segmentBody(s)[oopStackFirstEntry + i]);
      s = segmentNext(s);
    } while (s != top);
  }
  for (uint64_t a : v.liveEntries) {
    ObjectHeader* h = reinterpret_cast<ObjectHeader*>(a);
    // Class table pages may carry inRt without being listed.
    if (inRt(h) && !isClassTablePage(a) && !listed.count(a)) v.fault("%" PRIx64 " has inRt but is not in the RT", a);
    // isInOldRt must be set on exactly the entries the old RT holds.
    if (isInOldRt(h) != (oldListed.count(a) != 0)) v.fault("%" PRIx64 ": isInOldRt disagrees with the old RT", a);
  }
}

// Checks that the cached registry body and class-table page bodies match the heap objects they
// mirror, and the registry's size against its high-water mark.
void checkRegistryAndClassTable(Verifier& v) {
  if (sysOopRegistryOop == 0) return;
  ObjectHeader* reg = headerOf(sysOopRegistryOop);
  if (bodyOf(reg) != sysOopRegistry) v.fault("sysOopRegistry does not cache the registry body");
  if (bodyWordsOf(reg) < sysFirstRunTimeSlot || firstFreeSlotX > bodyWordsOf(reg))
    v.fault("registry of %" PRIu64 " slots, high-water mark %" PRIu64, bodyWordsOf(reg), firstFreeSlotX);
  oop pages = sysOop(sysClassTablePages);
  for (uint32_t i = 0; i < classTablePages; i++) {
    oop page = slotOf(pages, i);
    // A nil slot of the page Array corresponds to a null classTable entry.
    oop* expected = page == nilOop() ? nullptr : bodyOf(headerOf(page));
    if (classTable[i] != expected) v.fault("classTable[%u] disagrees with the page Array", i);
    if (expected != nullptr && i > lastClassTablePageX) v.fault("page %u beyond lastClassTablePageX", i);
  }
}

// Outside a scavenge: future space is empty, the RT has no partition, and the queue's window
// lies in order inside the queue's indexed slots.
void checkScavengerState(Verifier& v) {
  // During a scavenge future space and the FSS partition are in use, so none of these rules hold
  // then.
  if (scavenger.scavengeInProgress) return;
  if (eden.start != 0 && futureSpace.top != futureSpace.start) v.fault("future space not empty outside a scavenge");
  if (rt.object != 0 && rt.fss != 0) v.fault("RT partition (FSS) in use outside a scavenge");
  if (sysOopRegistryOop == 0 || finalQueueBase == 0) return;
  oop queue = sysOop(sysFinalQueue);
  if (queue == nilOop() || !isHeapObject(queue)) return;
  ObjectHeader* q = headerOf(queue);
  uint64_t named = indexabilityOf(q);
  // When indexability asks the class, the named count comes from the class format. Example: 3
  // named slots and a body at 0x1000 require finalQueueBase to be 0x1018.
  if (named == indexabilityAskClass) named = formatNamedSlots(classFormatOf(classOfHeader(q)));
  if (finalQueueBase != q->dataPtr + named * 8 || finalQueueEnd != q->dataPtr + bodyWordsOf(q) * 8)
    v.fault("queue window does not match the queue's body");
  // Read may not pass write, and both stay within [base, end].
  if (!(finalQueueBase <= finalQueueRead && finalQueueRead <= finalQueueWrite && finalQueueWrite <= finalQueueEnd))
    v.fault("queue window out of order");
}

// ---- The incremental collector's states ------------------------------------------------------

bool isLiveRef(Verifier& v, oop o) { return isHeapObject(o) && o != 0 && validReference(v, o); }
// Only old non-perm objects are required to carry marks; immediates, 0, new and perm objects are
// left out.
bool isOldNonPermRef(Verifier& v, oop o) { return isLiveRef(v, o) && !isNewObject(o) && !isPermObject(headerOf(o)); }

// The slots the marker follows in an object: a weak object's named slots, none of the RT
// Array, else the whole body.
uint64_t markedRangeOf(const ObjectHeader* h) {
  // A byte object, a missing, empty or out-of-line body gives an empty range.
  if (!hasPtrs(h) || h->dataPtr == 0 || sizeFieldOf(h) == 0 || sizeFieldOf(h) >= sizeFieldLarge) return 0;
  if (oopOf(h) == rt.object) return 0;
  // Weak objects (GC-special but not ephemerons) have only their named slots followed, clamped to
  // the body's length; ephemerons fall through to the whole body.
  if (isGCSpecial(h) && !isEphemeron(h)) {
    uint64_t n = indexabilityOf(h);
    if (n == indexabilityAskClass) n = formatNamedSlots(classFormatOf(classOfHeader(h)));
    return std::min(n, bodyWordsOf(h));
  }
  return bodyWordsOf(h);
}

// Appends every entry of the segment ring starting at top; a count above oopStackEntries is
// clamped so no read goes past a segment.
void entriesOfOopStack(oop top, std::vector<oop>& out) {
  if (top == 0) return;
  oop s = top;
  do {
    for (uint64_t i = 0; i < segmentCount(s) && i < oopStackEntries; i++) out.push_back(segmentBody(s)[oopStackFirstEntry + i]);
    s = segmentNext(s);
  } while (s != top);
}

// The old RT's entries from the bottom up, as the marker's positions count them.
std::vector<oop> oldRtFromBottom() {
  std::vector<oop> out;
  if (oldRtOop == 0) return out;
  // Starts at the bottom segment and stops at the top one or at the first segment not full, where
  // the entries end.
  for (oop s = oopStackBottom(oldRtOop);; s = segmentNext(s)) {
    for (uint64_t i = 0; i < segmentCount(s) && i < oopStackEntries; i++) out.push_back(segmentBody(s)[oopStackFirstEntry + i]);
    if (s == oldRtOop || segmentCount(s) < oopStackEntries) return out;
  }
}

// 'm': what the four stacks and the hand hold is marked; a marked object that is not grey (to
// be scanned) has a marked class and no unmarked old referent in the range the marker follows.
void checkIncMarking(Verifier& v) {
  std::vector<oop> held;
  entriesOfOopStack(incCollector.incMarkStackOop, held);
  entriesOfOopStack(incCollector.incBigObjStackOop, held);
  entriesOfOopStack(incCollector.incEphemeronListOop, held);
  // grey is built before the weak list and the object in hand are added, so those count as already
  // scanned.
  std::set<oop> grey(held.begin(), held.end());
  entriesOfOopStack(incCollector.incWeakListOop, held);
  if (incCollector.incBigObjInHand != 0) held.push_back(incCollector.incBigObjInHand);
  for (oop o : held) {
    if (!isLiveRef(v, o)) v.fault("collector stack holds %" PRIx64 ", not a live object", o);
    else if (!isNewObject(o) && !isPermObject(headerOf(o)) && !isMarked(headerOf(o)))
      v.fault("collector stack holds unmarked %" PRIx64, o);
  }
  // Until the old RT pass is done, its entries from oldRtIncPosition up still await scanning.
  // Example: 10 entries and position 4 make entries 4 through 9 grey.
  if (!incCollector.incGCOldRtDone) {
    std::vector<oop> entries = oldRtFromBottom();
    for (uint64_t i = oldRtIncPosition; i < entries.size(); i++) grey.insert(entries[i]);
  }
  for (uint64_t a : v.liveEntries) {
    ObjectHeader* h = reinterpret_cast<ObjectHeader*>(a);
    if (!isMarked(h) || grey.count(a)) continue;
    oop cls = classOfHeader(h);  // a perm object's old class is kept through the old RT
    if (!isPermObject(h) && isOldNonPermRef(v, cls) && !isMarked(headerOf(cls)))
      v.fault("marked %" PRIx64 " (class index %u) has unmarked class %" PRIx64, a, classTagOf(h), cls);
    uint64_t end = markedRangeOf(h);
    // The big object in hand is checked only below incBigObjResume, where its scan picks up again.
    if (a == incCollector.incBigObjInHand) end = std::min(incCollector.incBigObjResume, end);
    for (uint64_t i = 0; i < end; i++) {
      oop s = bodyOf(h)[i];
      if (isOldNonPermRef(v, s) && !isMarked(headerOf(s)))
        v.fault("marked %" PRIx64 " slot %" PRIu64 ": unmarked %" PRIx64 " while marking", a, i, s);
    }
  }
}

// The enumeration callback is a captureless lambda, so it reaches the work list through this
// pointer, set only for the duration of the call.
std::vector<oop>* stackRoots;

// Everything the registry, the stacks, perm space and new space reach through what the marker
// follows is marked, at or above the given entry address.
void checkReachedMarked(Verifier& v, uint64_t from) {
  // Roots are the registry object, stack oops, every perm entry and every new header; the walk
  // then follows each object's class and marked range.
  std::vector<oop> work;
  if (sysOopRegistryOop != 0) work.push_back(sysOopRegistryOop);
  if (stackHooks.stacksAllocated()) {
    stackRoots = &work;
    stackHooks.stackEnumerateOopsForGC([](oop o) { stackRoots->push_back(o); });
    stackRoots = nullptr;
  }
  for (uint64_t a : v.liveEntries)
    if (isPermObject(reinterpret_cast<ObjectHeader*>(a))) work.push_back(a);
  work.insert(work.end(), v.newHeaders.begin(), v.newHeaders.end());
  std::set<oop> met;
  while (!work.empty()) {
    oop o = work.back();
    work.pop_back();
    // met keeps each object to one visit so cycles end; invalid references are skipped here,
    // checkEntries having reported them.
    if (!isLiveRef(v, o) || !met.insert(o).second) continue;
    ObjectHeader* h = headerOf(o);
    // Only old non-perm objects at or above from must be marked; from 0 requires it of all of
    // them.
    if (!isNewObject(o) && !isPermObject(h) && o >= from && !isMarked(h))
      v.fault("reachable %" PRIx64 " is not marked in state '%c'", o, char(incCollector.currentIncGCState));
    work.push_back(classOfHeader(h));
    for (uint64_t i = 0, n = markedRangeOf(h); i < n; i++) work.push_back(bodyOf(h)[i]);
  }
}

// Marks of old entries below a walk's point (the sweep's or the unmark pass's).
void checkNoMarkBelow(Verifier& v, uint64_t point, const char* what) {
  for (uint64_t a : v.liveEntries) {
    ObjectHeader* h = reinterpret_cast<ObjectHeader*>(a);
    if (a < point && isMarked(h) && !isPermObject(h)) v.fault("%" PRIx64 " marked below the %s point", a, what);
  }
}

// Free entries must never carry a mark; the other checks depend on the collector's state.
void checkIncGC(Verifier& v) {
  for (uint64_t a : v.freeEntries)
    if (isMarked(reinterpret_cast<ObjectHeader*>(a))) v.fault("free entry %" PRIx64 " is marked", a);
  switch (incCollector.currentIncGCState) {
    case incGCResting: break;  // checkEntries: only perm headers are marked
    case incGCMarking: checkIncMarking(v); break;
    case incGCNilling: checkReachedMarked(v, 0); break;
    case incGCSweeping:
      // Below the sweep point marks are already cleared, so only reachable entries above it must
      // still be marked.
      checkNoMarkBelow(v, incSweepPoint, "sweep");
      checkReachedMarked(v, incSweepPoint);
      break;
    // Aborting clears marks upward from incUnmarkPoint; entries below it must already be unmarked.
    case incGCAborting: checkNoMarkBelow(v, incUnmarkPoint, "unmark"); break;
    default: v.fault("incremental collector in unknown state %u", unsigned(incCollector.currentIncGCState));
  }
}

}  // namespace

// Runs every check in turn and returns the fault lines, empty when nothing was found.
std::string verifyHeap() {
  Verifier v;
  // Order matters: freeEntries is sealed before collectEntries asks it, liveEntries and newHeaders
  // before any step searches them, and checkCoverage runs only once every body and free chunk has
  // become a piece.
  checkSegments(v);
  collectFreeOt(v);
  collectFreeChunks(v);
  collectEntries(v);
  v.liveEntries.seal();
  collectPermFreeChunks(v);
  collectNewSpace(v);
  v.newHeaders.seal();
  checkEntries(v);
  checkNewObjects(v);
  checkCoverage(v);
  // Needs both header sets sealed, since collectOwners searches them and checkSizeField walks
  // them.
  checkBlockSpaces(v);
  checkRt(v);
  checkRegistryAndClassTable(v);
  checkScavengerState(v);
  checkIncGC(v);
  return v.faults;
}

// ---- Right after a global collection ---------------------------------------------------------

// The old RT lists exactly the perm objects that refer to old ones: the collection's sweep of it
// dropped every other entry. (Between collections a listed holder may have lost its old referents.)
// A body that become or growing moved into old data counts as such a reference.
static bool refersToOldSpace(const ObjectHeader* h) {
  // Large and fixed bodies and bodiless headers hold nothing this test counts.
  uint32_t sf = sizeFieldOf(h);
  if (h->dataPtr == 0 || sf >= sizeFieldLarge) return false;
  // A body starting (size word included) inside old segment data counts on its own, even in a byte
  // object.
  if (sf != 0 && addressInOldSegmentData(h->dataPtr - (sf == sizeFieldExtended ? 8 : 0)) != nullptr) return true;
  if (!hasPtrs(h)) return false;
  for (uint64_t i = 0, n = bodyWordsOf(h); i < n; i++) {
    oop s = bodyOf(h)[i];
    if (isHeapObject(s) && s != 0 && !isNewObject(s) && !isPermObject(headerOf(s))) return true;
  }
  return false;
}

// Reads each entry of the old RT ring and reports every one that is not a live perm object
// referring to old space, giving one line per entry with no cap.
std::string verifyOldRtAfterCollection() {
  std::string faults;
  char line[160];
  if (oldRtOop == 0) return faults;
  oop top = oldRtOop, seg = top;
  do {
    for (uint64_t i = 0; i < segmentCount(seg); i++) {
      oop e = segmentBody(seg)[oopStackFirstEntry + i];
      const ObjectHeader* h = headerOf(e);
      const char* why = nullptr;
      // A tag of 0, as free OT entries carry, means the entry is not live.
      if (!isHeapObject(e) || e == 0 || isNewObject(e) || classTagOf(h) == 0) why = "is no live object";
      else if (!isPermObject(h)) why = "is not a perm object";
      else if (!refersToOldSpace(h)) why = "refers to no old object";
      if (why == nullptr) continue;
      snprintf(line, sizeof line, "old RT entry %" PRIx64 " %s\n", e, why);
      faults += line;
    }
    seg = segmentNext(seg);
  } while (seg != top);
  return faults;
}

// ---- The stress switch ------------------------------------------------------------------------

uint64_t scavengeStressInterval;
// Reset to 0 by initScavengeStress along with the interval.
uint64_t scavengeStressCount;

// Reads the interval from TESSEL_SCAVENGE_STRESS and returns it; 0, the default, leaves stress
// off.
uint64_t initScavengeStress() {
  const char* text = getenv("TESSEL_SCAVENGE_STRESS");
  scavengeStressInterval = 0;
  if (text != nullptr) {
    char* end = nullptr;
    unsigned long long n = strtoull(text, &end, 10);
    // The whole text must be decimal digits: "100" gives 100, while "100x" leaves 0.
    if (end != text && *end == 0) scavengeStressInterval = n;
  }
  scavengeStressCount = 0;
  // With stress on, eden's warning limit sits at its start, so every allocation pointer is at or
  // past it.
  if (scavengeStressInterval != 0) eden.warningLimit = eden.start;
  return scavengeStressInterval;
}

// Verifies the heap and, on any fault, reports the first fault line and ends the process, so it
// returns only when nothing was found.
static void verifyOrDie(const char* when) {
  std::string faults = verifyHeap();
  if (faults.empty()) return;
  // Only the first line goes into the message, which the 400-byte buffer may still cut short.
  std::string first = faults.substr(0, faults.find('\n'));
  char message[400];
  snprintf(message, sizeof message, "Heap verification failed %s: %s", when, first.c_str());
  // The report ends with what was found, not a canned text (number 5's would blame the
  // memory's size); the process still ends with status 5.
  doReportError(message, errError | errCauseVMBug, SOURCE_NAME, __LINE__);
  vmExit(errFatal | errCauseVMBug | 5);
}

// The four entry points differ only in the phase named in the report.
void verifyBeforeScavenge() { verifyOrDie("before scavenge"); }
void verifyAfterScavenge() { verifyOrDie("after scavenge"); }
void verifyAfterIncQuantum() { verifyOrDie("after incremental quantum"); }
void verifyAtEndOfIncMark() { verifyOrDie("at the end of incremental marking"); }
