// Translator: the native-method zone's upkeep that needs the translator: its start-up, the
// send-site links of every nmethod (unlinking, relinking after a move, new-space literals),
// what collections and changed methods do to the zone, listings, and the hooks it serves.
// Owns no global record. Prefix: nm, nMethod, print.
#include "tran/nmUpkeep.h"

#include <cinttypes>
#include <cstring>

#include "ext/exError.h"
#include "ext/exPrimTable.h"
#include "ext/platform.h"
#include "mman/mmHooks.h"
#include "mman/mmObject.h"
#include "mman/mmScavenge.h"
#include "mman/mmSysOop.h"
#include "nzone/cgenx86_64.h"
#include "nzone/tpcmap.h"
#include "nzone/txmem.h"
#include "stack/glue.h"
#include "stack/stackzone.h"
#include "tran/glueMap.h"
#include "tran/taux.h"
#include "tran/tloop.h"
#include "tran/tmain.h"
#include "tran/tnmprim.h"
#include "tran/tprim.h"

static inline NMethodHeader* blockAt(uint64_t a) { return reinterpret_cast<NMethodHeader*>(a); }
static inline uint64_t addressOf(const NMethodHeader* b) { return reinterpret_cast<uint64_t>(b); }
static inline uint64_t* linkWord(uint64_t nmethod) { return &blockAt(nmethod)->link; }
static inline bool isPIC(const NMethodHeader* b) { return (b->flags & nmFlagPIC) != 0; }
// A pointer counts as in the zone only inside its occupied part, from bottom up to free, with free
// itself excluded.
static inline bool inZone(uint64_t p) { return p >= nmZone.bottom && p < nmZone.free; }

// ---- Start-up -------------------------------------------------------------------------------

int initNMethods(uint64_t codeArea, uint64_t size) {
  // The allocator is set up first, because the permanent and scratch allocations below are taken
  // from the area it is given.
  initNMethodAlloc(codeArea, size);
  // Clean sends are on when the platform reports no instruction-cache flush is needed.
  tHasCleanSends = pdMustFlushICache() == 0;
  initPrimitiveTable();
  initNMethodPrims();
  if (nmHooks.initTranslator != nullptr) nmHooks.initTranslator();
  // A zero-byte permanent allocation is taken here to give runtimeBase its value, before
  // initGlueMap below takes any permanent space for its thunks.
  runtimeBase = nMethodPermAlloc(0);
  // A jump with a zero displacement at the scratch position, not claimed: the translator
  // measures jump encodings against it.
  uint64_t scratch = nMethodAllocScratch(40);
  // When the scratch allocation answers 0, no measuring jump is written. Otherwise the address
  // after the two-byte jump is handed to cgenPutL under index 0.
  if (scratch != 0) cgenPutL(0, emitJmpRel8(reinterpret_cast<uint8_t*>(scratch), 0));
  // This runs last because glueInReach needs the code zone's pc range and the thunks are generated
  // into the zone.
  initGlueMap();
  // Start-up answers 1 every time; any failure above aborts through its own path.
  return 1;
}

// ---- Listings -------------------------------------------------------------------------------

static void stateText(const NMethodHeader* b, char* out, size_t cap) {
  // A usedSize of 0 marks a free block throughout this file.
  if (b->usedSize == 0) {
    snprintf(out, cap, "free");
    return;
  }
  // n counts what snprintf would have written, so after truncation it can exceed cap. The loop
  // below checks n against cap before each append, which keeps out + n inside the buffer.
  int n = b->mark != 0 ? snprintf(out, cap, "in-use, mark=%d", b->mark) : snprintf(out, cap, "in-use, unmarked");
  static const struct { uint8_t flag; const char* text; } names[] = {
      {nmFlagBlock, ", block"},   {nmFlagNewRef, ", has new ref"}, {nmFlagPrimitive, ", has prim"},
      {nmFlagUnwind, ", is unwind"}, {nmFlagHandler, ", is handle"}, {nmFlagUnlinked, ", UNLINKED"}};
  for (const auto& f : names)
    if ((b->flags & f.flag) != 0 && size_t(n) < cap) n += snprintf(out + n, cap - size_t(n), "%s", f.text);
}

// A selector is printed only when it is a heap object holding bytes.
static int selectorText(uint64_t selector, const char** chars) {
  // Length 0 with chars left as it was prints an empty name; this covers a selector that is 0 or
  // not a heap object.
  if (selector == 0 || !isHeapObject(selector)) return 0;
  const ObjectHeader* h = headerOf(selector);
  // Pointer objects are not printed, so only byte objects show their characters.
  if (hasPtrs(h)) return 0;
  *chars = reinterpret_cast<const char*>(bodyOf(h));
  // The length goes to %.*s, so the bytes need no NUL terminator.
  return int(byteSizeOf(h));
}

void printNMethod(uint64_t block, FILE* stream) {
  if (!isNMethod(block)) {
    fprintf(stream, "0x%" PRIx64 " is not an nmethod\n", block);
    return;
  }
  const NMethodHeader* b = blockAt(block);
  // A PIC without a printNPIC hook falls through and prints like any other nmethod.
  if ((b->flags & nmFlagPIC) != 0 && nmHooks.printNPIC != nullptr) {
    nmHooks.printNPIC(block, stream);
    return;
  }
  const char* chars = "";
  // Block nmethods never show a selector name.
  int length = (b->flags & nmFlagBlock) != 0 ? 0 : selectorText(b->selector, &chars);
  char state[160];
  stateText(b, state, sizeof state);
  // The entry point is printed as the block address plus nMethodEntry. The extra %s is filled with
  // an empty string.
  fprintf(stream,
          "nMethod 0x%" PRIx64 ": %s (entry: 0x%" PRIx64 ")\n  %susedSize=0x%x link=0x%" PRIx64
          "\n  numArgs=%d numTemps=%d frame=%d\n  vmethod=0x%" PRIx64 " selector=0x%" PRIx64 " (%.*s)\n",
          block, state, block + nMethodEntry, "", b->usedSize, b->link, b->numArgs, b->numTemps, b->frame,
          b->vmethod, b->selector, length, chars);
}

void printNM(uint64_t block) { printNMethod(block, pdDebugLog(1)); }
void dbPrintNMethod(uint64_t block) { printNMethod(block, pdDebugLog(1)); }
// A pc that lies in no nmethod prints nothing.
void printNMAtPC(uint64_t pc) {
  uint64_t b = nMethodForPC(pc);
  if (b != 0) printNM(b);
}

static void printBlock(NMethodHeader* b, void* stream) { printNMethod(addressOf(b), static_cast<FILE*>(stream)); }

void printNMZone() {
  FILE* out = pdDebugLog(1);
  fprintf(out, "nMethodZone\n\tbottom=%" PRIx64 " free=%" PRIx64 "\n\tlist=%" PRIx64 " top=%" PRIx64
          " holes=%" PRIx64 "\n", nmZone.bottom, nmZone.free, nmZone.list, nmZone.top, nmZone.holesBytes);
  nMethodZoneDo(printBlock, out);
  fprintf(out, "nMethod list:\n");
  int column = 0;
  // The list grows down from top, so this prints the words from top-8 down to list, newest first.
  // The e < top test stops the walk if e wraps below zero. Example: top=0x1000, list=0xFF0 prints
  // the words at 0xFF8 and 0xFF0, then e=0xFE8 falls below list.
  for (uint64_t e = nmZone.top - 8; e >= nmZone.list && e < nmZone.top; e -= 8) {
    fprintf(out, "%10" PRIx64, *reinterpret_cast<uint64_t*>(e));
    if (++column % 4 == 0) fprintf(out, "\n");
  }
  // A last line with fewer than four entries still gets its newline.
  if (column % 4 != 0) fprintf(out, "\n");
}

// Only in-use nmethods flagged unlinked are listed, and they go to stdout rather than the debug
// log. Unlike printNMethod, block nmethods also get a selector lookup here.
static void printIfUnlinked(NMethodHeader* b, void*) {
  if (b->usedSize == 0 || (b->flags & nmFlagUnlinked) == 0) return;
  const char* chars = "";
  int length = selectorText(b->selector, &chars);
  printf("0x%" PRIx64 ": %.*s\n", addressOf(b), length, chars);
}
void printUnlinkedNMethods() { nMethodZoneDo(printIfUnlinked, nullptr); }

// The method arrives by address through the void* argument, and only in-use blocks are compared.
static void printIfMethod(NMethodHeader* b, void* method) {
  if (b->usedSize != 0 && b->vmethod == *static_cast<uint64_t*>(method)) printf("0x%" PRIx64 "\n", addressOf(b));
}
void printNMethodsForVMethod(uint64_t method) { nMethodZoneDo(printIfMethod, &method); }

// ---- Collections ----------------------------------------------------------------------------

void invalidateNMethods() {
  // The PIC table has mask+1 buckets, and each chain in it is freed in full.
  for (uint32_t bucket = 0; bucket <= allVToNTables[nmPICTable].mask; bucket++) {
    uint64_t& head = allVToNTables[nmPICTable].buckets[bucket];
    for (uint64_t e = head; e != 0;) {
      // The successor is read before the block is freed, since freeing may reuse its link word.
      uint64_t next = *linkWord(e);
      if (blockAt(e)->usedSize != 0) nMethodDealloc(blockAt(e));
      e = next;
    }
    // The bucket is emptied only after its whole chain is gone, so the table never names a freed
    // PIC.
    head = 0;
  }
  // Once every PIC is gone, every linked send site in the remaining tables goes back to its glue.
  nmTablesDo([](NMethodHeader* e, void*) { nmInvalidateLinks(e); }, nullptr);
  nMethodSelectFromList(listNMethod);
}

void invalidatePostFreeNMethods() {
  // PICs are swept before the other nmethods are checked. Only non-PICs then drop sites whose
  // target block is free.
  nmSweepPICs(1);
  nmTablesDo(
      [](NMethodHeader* e, void*) {
        if (!isPIC(e)) nmInvalidateLinksToFree(e);
      },
      nullptr);
  nMethodSelectFromList(listNMethod);
}

void nmUpdateNewRefs() {
  // Links are checked again only when updating the new literals freed a PIC.
  if (nmUpdateNewLiterals() != 0) invalidatePostFreeNMethods();
  nmUpdateNewRefsFromMCache();
}

// Immediates are filtered before the mark is read, so they never count as marked.
static bool isMarkedObject(oop o) { return isHeapObject(o) && o != 0 && isMarked(headerOf(o)); }

int markNMethodsWithMarkedObjs() {
  int anyDead = 0;
  nMethodZoneDo(
      [](NMethodHeader* b, void* any) {
        if (b->usedSize == 0) return;
        bool live;
        // A PIC lives while its selector is immediate or a marked object. Any other nmethod dies
        // when its selector is an unmarked heap object, and otherwise lives exactly when its
        // method is marked.
        if (isPIC(b)) live = isImmediate(b->selector) || isMarkedObject(b->selector);
        else if (b->selector != 0 && isHeapObject(b->selector) && !isMarked(headerOf(b->selector))) live = false;
        else live = isMarkedObject(b->vmethod);
        if (!live) {
          // Mark 0 means dead to the later sweep in unlinkAndFreeUnmarkedNMethods.
          b->mark = 0;
          *static_cast<int*>(any) = 1;
        } else if (b->mark == 0) {
          // A live block only goes from 0 to 1, so a nonzero mark it already holds is kept.
          b->mark = 1;
        }
      },
      &anyDead);
  return anyDead;
}

int markNMethodsAsNotReferringTo(oop object) {
  struct Query {
    oop object;
    int mustScan;
    int any;
  } q = {object, nMethodRefersToMustScanNMethod(object), 0};
  nMethodZoneDo(
      [](NMethodHeader* b, void* data) {
        Query* q = static_cast<Query*>(data);
        if (b->usedSize == 0) return;
        bool refers;
        // A new-space object is taken to be absent from any nmethod that is not flagged as holding
        // new references, so no search is made.
        if (isHeapObject(q->object) && isNewObject(q->object) && (b->flags & nmFlagNewRef) == 0) refers = false;
        else refers = nMethodRefersTo(b, q->object, q->mustScan) != 0;
        if (refers) {
          b->mark = 0;
          q->any = 1;
        } else if (b->mark == 0) {
          b->mark = 1;
        }
      },
      &q);
  return q.any;
}

void unlinkAndFreeUnmarkedNMethods(uint32_t anyUnmarked) {
  // The parameter only seeds the answer; a PIC with a cleared mark, or one whose hook reports
  // links to unmarked blocks, also sets it.
  for (int i = int(allVToNTables[nmPICTable].mask); i >= 0; i--)
    for (uint64_t e = allVToNTables[nmPICTable].buckets[i]; e != 0; e = *linkWord(e)) {
      NMethodHeader* pic = blockAt(e);
      if (pic->mark == 0) anyUnmarked = 1;
      else if (npicOps.hasLinksToUnmarked != nullptr && npicOps.hasLinksToUnmarked(e)) {
        // A PIC that links to dying blocks is itself marked dead, so it is freed with them.
        pic->mark = 0;
        anyUnmarked = 1;
      }
    }
  struct Sweep {
    uint32_t anyUnmarked;
    int needFlush;
  } s = {anyUnmarked, 0};
  nmTablesDo(
      [](NMethodHeader* e, void* data) {
        Sweep* s = static_cast<Sweep*>(data);
        // Marked non-PICs keep their sites linked only where linkDiesAfterCollection allows.
        if (e->mark == 0) s->anyUnmarked = 1;
        else if (!isPIC(e) && nmInvalidateLinksToUnmarked(e)) s->needFlush = 1;
      },
      &s);
  if (s.anyUnmarked) {
    // Freeing runs only when some block died. The zone's full span is passed as the first
    // argument.
    nmFreeUntil(nmZone.top - nmZone.bottom, 0x1FF, 0);
    // The method cache must not answer a block that was just freed.
    nmUpdateNewRefsFromMCache();
  }
  // The nmethod list is selected again after the tables have changed.
  nMethodSelectFromList(listNMethod);
  // The flush comes last, after all code has been rewritten.
  if (s.needFlush) rtFlushICache();
}

// ---- Send sites -----------------------------------------------------------------------------

static inline uint32_t readU32(uint64_t a) {
  uint32_t v;
  // memcpy reads a code word at any alignment.
  memcpy(&v, reinterpret_cast<const void*>(a), 4);
  return v;
}
static inline void writeU32(uint64_t a, uint32_t v) { memcpy(reinterpret_cast<void*>(a), &v, 4); }

void nMethodMapDo(const NMethodHeader* nmethod,
                  void (*fn)(NMapPlace kind, uint64_t position, uint32_t sendType, void* data), void* data) {
  // This table is indexed by the kind itself, so the four short send kinds must be kinds 0 to 3.
  static const uint32_t typeOfKind[4] = {0, 1, 10, 11};
  uint64_t start = addressOf(nmethod);
  uint64_t position = start + nMethodHeaderSize;
  // The map is stored backwards at the end of the used bytes. It is read from the last byte down
  // to the header, and each byte holds a 3-bit kind above a 5-bit operand.
  for (const uint8_t* p = reinterpret_cast<const uint8_t*>(start + nmethod->usedSize) - 1;
       p >= reinterpret_cast<const uint8_t*>(start + nMethodHeaderSize); p--) {
    uint8_t b = *p;
    uint32_t operand = b & 31;
    switch (b >> 5) {
      case mapKindSend0: case mapKindSend1: case mapKindNonImmSend0: case mapKindNonImmSend1:
        // A short send first advances by its operand, then reports. Example: byte 0x25 is kind 1
        // with operand 5, so position moves on by 5 and the site is reported with send type
        // typeOfKind[1] = 1.
        position += operand;
        fn(nmPlaceSite, position, typeOfKind[b >> 5], data);
        break;
      case mapKindDelta: position += operand; break;
      // A long send carries its send type in the operand and reports at the current position
      // without moving.
      case mapKindSend: fn(nmPlaceSite, position, operand, data); break;
      case mapKindMarker:
        // Markers other than these four are skipped. Without mapEnd, the walk stops at the header.
        if (b == mapEnd) return;
        if (b == mapNewLit) fn(nmPlaceNewLiteral, position, 0, data);
        else if (b == mapRelCall) fn(nmPlaceRelCall, position, 0, data);
        else if (b == mapLocProg) fn(nmPlaceProgram, position, 0, data);
        break;
      default: break;
    }
  }
}

uint64_t nmSiteTarget(uint64_t returnAddress, uint32_t sendType) {
  // Send types 20 and above never count as linked.
  if (sendType >= 20) return 0;
  // The call's 32-bit displacement counts from the return address, which is the position the map
  // reports.
  uint64_t target = returnAddress + uint64_t(int64_t(int32_t(readU32(returnAddress + sendSiteDisplacementOffset))));
  // A target below the zone's pcs or in its runtime part means the site calls glue, and so is
  // unlinked.
  if (target < minNZonePC || target >= minNZoneRTPC) return 0;
  // Taking away the send type's entry offset turns the entry pc into the target block's address.
  return target - sendTypeTable[sendType].entryOffset;
}

// The literals of a compiled method: its indexable slots, behind the named ones.
static const oop* methodLiterals(oop method, uint64_t* count) {
  *count = 0;
  if (method == 0 || !isHeapObject(method) || !hasPtrs(headerOf(method))) return nullptr;
  oop cls = classOfHeader(headerOf(method));
  if (cls == 0 || isImmediate(cls)) return nullptr;
  uint64_t named = formatNamedSlots(classFormatOf(cls));
  uint64_t words = bodyWordsOf(headerOf(method));
  // A body shorter than the named slots answers no literals rather than letting the count
  // underflow.
  if (words < named) return nullptr;
  *count = words - named;
  return bodyOf(headerOf(method)) + named;
}

uint32_t indexForSelectorInNMethod(oop selector, const NMethodHeader* nmethod) {
  uint64_t n;
  const oop* literals = methodLiterals(nmethod->vmethod, &n);
  // For methods of at most 256 body words, literals are searched before the special selectors; for
  // larger ones, after them.
  bool small = literals != nullptr && bodyWordsOf(headerOf(nmethod->vmethod)) <= 256;
  if (small)
    for (uint64_t k = 0; k < n; k++)
      if (literals[k] == selector) return uint32_t(256 + k);
  oop specials = sysOopRegistry != nullptr ? sysOop(sysSpecialSelectors) : 0;
  if (specials != 0 && isHeapObject(specials) && hasPtrs(headerOf(specials))) {
    uint64_t pairs = bodyWordsOf(headerOf(specials)) / 2;
    // Special selectors are stored as pairs with the selector in the even slot. The index is
    // capped below 256 so it can never clash with a literal index.
    for (uint64_t i = 0; i < pairs && i < 256; i++)
      if (slotOf(specials, 2 * i) == selector) return uint32_t(i);
  }
  if (!small && literals != nullptr)
    for (uint64_t k = 0; k < n; k++)
      if (literals[k] == selector) return uint32_t(256 + k);
  // 0xFFFFFFFF is written when the selector is found in neither place.
  return 0xFFFFFFFF;
}

// Unlinked, a site loads its selector index and calls its send type's glue.
static void unlinkSiteAt(const NMethodHeader* nmethod, uint64_t r, uint32_t sendType, oop selector, int64_t moveBy) {
  writeU32(r + sendSiteImmediateOffset, indexForSelectorInNMethod(selector, nmethod));
  // moveBy is how far the site itself is about to move. Example: glue 0x5000, r 0x1000, moveBy
  // -0x100 gives 0x4100, and from the moved r of 0xF00 that reaches 0x5000.
  writeU32(r + sendSiteDisplacementOffset, uint32_t(int32_t(int64_t(sendTypeTable[sendType].glue) - int64_t(r) - moveBy)));
}

// Unlinks the linked sites whose target the predicate picks; answers 1 when one changed.
struct SiteFilter {
  const NMethodHeader* nmethod;
  bool (*picks)(const NMethodHeader* target, uint64_t returnAddress, const void* arg);
  const void* arg;
  int changed;
};
static int unlinkSitesWhere(const NMethodHeader* nmethod,
                            bool (*picks)(const NMethodHeader*, uint64_t, const void*), const void* arg) {
  // PICs and free blocks are never changed here.
  if (isPIC(nmethod) || nmethod->usedSize == 0) return 0;
  SiteFilter f = {nmethod, picks, arg, 0};
  nMethodMapDo(
      nmethod,
      [](NMapPlace kind, uint64_t r, uint32_t type, void* data) {
        SiteFilter* f = static_cast<SiteFilter*>(data);
        if (kind != nmPlaceSite) return;
        uint64_t target = nmSiteTarget(r, type);
        // Sites that are already unlinked answer target 0 and are skipped.
        if (target == 0 || !f->picks(blockAt(target), r, f->arg)) return;
        // The selector to load is taken from the target nmethod.
        unlinkSiteAt(f->nmethod, r, type, blockAt(target)->selector, 0);
        f->changed = 1;
      },
      &f);
  // One flush covers all sites changed in this nmethod.
  if (f.changed) rtFlushICache();
  return f.changed;
}

int nmInvalidateLinks(const NMethodHeader* nmethod) {
  return unlinkSitesWhere(nmethod, [](const NMethodHeader*, uint64_t, const void*) { return true; }, nullptr);
}

int nmInvalidateLinksTo(const NMethodHeader* nmethod, oop selector) {
  return unlinkSitesWhere(
      nmethod, [](const NMethodHeader* t, uint64_t, const void* sel) { return t->selector == *static_cast<const oop*>(sel); },
      &selector);
}

int nmInvalidateLinksToFree(const NMethodHeader* nmethod) {
  return unlinkSitesWhere(nmethod, [](const NMethodHeader* t, uint64_t, const void*) { return t->usedSize == 0; },
                          nullptr);
}

// A link survives a collection only to a marked, enterable target, for a class tag that still
// names a live class (the context classes 8-10 always do).
static bool linkDiesAfterCollection(const NMethodHeader* target, uint64_t r, const void*) {
  if (target->usedSize == 0 || target->mark == 0 || (target->flags & nmFlagUnlinked) != 0) return true;
  // For a linked site, the immediate field holds the class tag it was linked for.
  uint32_t tag = readU32(r + sendSiteImmediateOffset);
  if (tag >= 8 && tag <= 10) return false;
  // A tag past the class table's extent, or one whose page is absent, dies.
  if (tag >= uint64_t(classTablePages) * classTablePageSlots || classTable[tag >> 10] == nullptr) return true;
  oop cls = classAt(tag);
  // The class must be marked and still carry the tag as its hash.
  return !isMarkedObject(cls) || hashOf(headerOf(cls)) != tag;
}

int nmInvalidateLinksToUnmarked(const NMethodHeader* nmethod) {
  return unlinkSitesWhere(nmethod, linkDiesAfterCollection, nullptr);
}

// During a compaction: every code displacement of the nmethod is corrected by how far it and
// its target move. A site whose target was freed is unlinked, since nothing will be there.
void nMethodRelocateLinks(const NMethodHeader* nmethod) {
  nMethodMapDo(
      nmethod,
      [](NMapPlace kind, uint64_t position, uint32_t type, void* data) {
        const NMethodHeader* self = static_cast<const NMethodHeader*>(data);
        // data is the nmethod being relocated, and moveBy is how far it moves.
        int64_t moveBy = nmDisplacementOf(addressOf(self));
        if (kind == nmPlaceSite) {
          uint64_t target = nmSiteTarget(position, type);
          uint64_t at = position + sendSiteDisplacementOffset;
          if (target == 0) {
            // An unlinked site calls glue outside the moving code, so only its own move is undone.
            // Example: moving by -0x200 adds 0x200 to the displacement.
            writeU32(at, readU32(at) - uint32_t(moveBy));
          } else if (blockAt(target)->usedSize == 0) {
            // The target's selector is read here, where the freed block still holds it.
            unlinkSiteAt(self, position, type, blockAt(target)->selector, moveBy);
          } else {
            // When both ends move, the displacement changes by the target's move minus the site's
            // own.
            writeU32(at, readU32(at) + uint32_t(nmDisplacementOf(target) - moveBy));
          }
        } else if (kind == nmPlaceRelCall) {
          // A relative call's displacement counts from the 4 bytes after it.
          uint64_t target = position + 4 + uint64_t(int64_t(int32_t(readU32(position))));
          int64_t targetMoves = 0;
          // Only targets in the zone's occupied part, inside an in-use block, can move; all other
          // targets count as fixed.
          if (inZone(target)) {
            uint64_t block = nMethodForPC(target);
            if (block != 0 && blockAt(block)->usedSize != 0) targetMoves = nmDisplacementOf(block);
          }
          writeU32(position, readU32(position) + uint32_t(targetMoves - moveBy));
        }
      },
      const_cast<NMethodHeader*>(nmethod));
}

// Only new-space objects are named by the code's map; old ones are reached through the method.
int nMethodRefersToMustScanNMethod(oop object) { return isHeapObject(object) && object != 0 && isNewObject(object); }

int nMethodRefersTo(const NMethodHeader* nmethod, oop object, int mustScan) {
  // Every kind of block is checked by selector; a PIC is checked by nothing else.
  if (nmethod->selector == object) return 1;
  if (isPIC(nmethod)) return 0;
  if (nmethod->vmethod == object) return 1;
  // A literal of the method may be compiled into the code without a map entry.
  uint64_t n;
  const oop* literals = methodLiterals(nmethod->vmethod, &n);
  for (uint64_t k = 0; k < n; k++)
    if (literals[k] == object) return 1;
  // The code is scanned only when the caller asks for it and the block is flagged as holding new
  // references.
  if (!mustScan || (nmethod->flags & nmFlagNewRef) == 0) return 0;
  struct Probe {
    oop object;
    int found;
  } probe = {object, 0};
  nMethodMapDo(
      nmethod,
      [](NMapPlace kind, uint64_t position, uint32_t, void* data) {
        Probe* p = static_cast<Probe*>(data);
        oop v;
        if (kind != nmPlaceNewLiteral) return;
        // Each new literal is an 8-byte word inside the code, read at any alignment.
        memcpy(&v, reinterpret_cast<const void*>(position), 8);
        if (v == p->object) p->found = 1;
      },
      &probe);
  return probe.found;
}

// One new-space reference after a scavenge: moved to its copy; answers 0 when it still lies in
// new space, 1 when it left it, -1 when its object died.
static int updateOneNewRef(oop* slot) {
  oop v = *slot;
  // 0, immediates and old objects answer 1, since they hold nothing in new space.
  if (v == 0 || !isHeapObject(v) || !isNewObject(v)) return 1;
  if (!updateNewObjRef(slot)) return -1;
  return isNewObject(*slot) ? 0 : 1;
}

// Answers entry to keep the block on the list, or 0 to drop it.
static uint64_t updateListedNMethod(uint64_t entry) {
  NMethodHeader* b = blockAt(entry);
  if (b->usedSize == 0) return 0;
  if (isPIC(b))
    return npicOps.updateNewLits != nullptr ? npicOps.updateNewLits(entry, &translator.newLiteralsFreedPIC) : entry;
  struct State {
    int stillNew, dead;
  } st = {0, 0};
  auto account = [](State* st, int r) {
    if (r == 0) st->stillNew = 1;
    else if (r < 0) st->dead = 1;
  };
  account(&st, updateOneNewRef(&b->vmethod));
  account(&st, updateOneNewRef(&b->selector));
  nMethodMapDo(
      b,
      [](NMapPlace kind, uint64_t position, uint32_t, void* data) {
        if (kind != nmPlaceNewLiteral) return;
        State* st = static_cast<State*>(data);
        oop v;
        memcpy(&v, reinterpret_cast<const void*>(position), 8);
        // The literal is updated through a copy and written back, since code words may be
        // unaligned.
        int r = updateOneNewRef(&v);
        memcpy(reinterpret_cast<void*>(position), &v, 8);
        // Any new literal sets this, so one flush follows for the whole pass.
        translator.newLiteralsRewritten = 1;
        if (r == 0) st->stillNew = 1;
        else if (r < 0) st->dead = 1;
      },
      &st);
  if (st.dead) {
    // Its code names an object that is gone: nothing may enter it again, and the next sweep
    // frees it.
    if ((b->flags & nmFlagUnlinked) == 0) nMethodUnlink(b);
    b->mark = 0;
    // A dead reference overrides stillNew, so the block leaves the list.
    st.stillNew = 0;
  }
  if (st.stillNew) return entry;
  // The new-reference flag clears once no reference is left in new space, so later scans pass this
  // block by.
  b->flags &= uint8_t(~nmFlagNewRef);
  return 0;
}

int nmUpdateNewLiterals() {
  // Both results start at 0 for each pass, and the updating above sets them.
  translator.newLiteralsFreedPIC = 0;
  translator.newLiteralsRewritten = 0;
  nMethodSelectFromList(updateListedNMethod);
  if (translator.newLiteralsRewritten) rtFlushICache();
  // The caller checks links again only when this is nonzero.
  return translator.newLiteralsFreedPIC;
}

// Both entries lead to the relink routine: the class check's miss path becomes a call of it,
// and the unchecked entry jumps there. The nmethod goes to the end of its chain so that lookups
// meet its successors first.
static void unlinkEntries(NMethodHeader* nmethod) {
  uint64_t block = addressOf(nmethod);
  // Block nmethods get no rewritten entries; they are only flagged and marked dead.
  if ((nmethod->flags & nmFlagBlock) == 0) {
    uint8_t* code = reinterpret_cast<uint8_t*>(block);
    emitCallRel(code + nMethodAbortSendMissOffset, reinterpret_cast<const void*>(&rtAbortRelinkSendToUnlinked));
    // A rel8 jump counts from its end, two bytes past its start, so the miss offset must lie
    // within a signed byte of the unchecked entry.
    emitJmpRel8(code + nMethodEntryNoCheck,
                int8_t(int32_t(nMethodAbortSendMissOffset) - int32_t(nMethodEntryNoCheck + 2)));
  }
  nmethod->flags |= nmFlagUnlinked;
  // Mark 0 lets a later sweep free the block.
  nmethod->mark = 0;
}

uint64_t nMethodUnlink(NMethodHeader* nmethod) {
  // The old successor is saved before the chain is rewritten and returned, so a caller can go on
  // walking.
  uint64_t successor = nmethod->link;
  uint64_t block = addressOf(nmethod);
  unlinkEntries(nmethod);
  txForgetBlockEntries();
  // pp is the link word that names this nmethod. It is spliced out, pp walks to the chain's end,
  // and the nmethod is appended there.
  uint64_t* pp = findNMethodLinkBefore(nmethod);
  if (pp != nullptr) {
    *pp = nmethod->link;
    while (*pp != 0) pp = linkWord(*pp);
    *pp = block;
    // The nmethod is now last, so its link ends the chain. If no link word names it, it stays
    // where it was.
    nmethod->link = 0;
  }
  rtFlushICache();
  return successor;
}

// ---- Flushes when methods change ----------------------------------------------------------

static void forgetInMCache(uint64_t nmethod) {
  if (mCache == nullptr) return;
  for (uint32_t i = 0; i < mCacheEntries; i++)
    if (mCache[i].classIndex != 0 && mCache[i].nmethod == nmethod) mCache[i].classIndex = 0;
}

static void findFrameOf(uint64_t fp, uint64_t*) {
  // Results pass through translator fields because the frame callback takes no data argument. Only
  // the masked nmethod word of each frame is compared.
  if ((reinterpret_cast<uint64_t*>(fp)[frNMethod] & frameNMethodMask) == translator.frameSearchFor)
    translator.frameSearchFound = 1;
}
static bool hasActivation(uint64_t nmethod) {
  // Both fields are reset for every search, so the search must not run nested.
  translator.frameSearchFor = nmethod;
  translator.frameSearchFound = 0;
  enumerateFramesAndReturns(findFrameOf);
  return translator.frameSearchFound != 0;
}

void nmFlushCachedCodeForMethod(oop method) {
  // Hash 0 means the method was never filed.
  if (!isHeapObject(method) || method == 0 || hashOf(headerOf(method)) == 0) return;  // never filed
  bool freedAny = false, changed = false;
  // A method's nmethods are filed by its hash, in the methods table or, for a block method, in
  // the block table of its argument count: each of those buckets is searched.
  for (uint32_t table = 0; table <= nmMethodTable; table++) {
    VToNTable* t = &allVToNTables[table];
    bool methods = table == nmMethodTable;
    // pp walks link words, so a freed entry is spliced out in place.
    for (uint64_t* pp = &t->buckets[hashOf(headerOf(method)) & t->mask]; *pp != 0;) {
      NMethodHeader* e = blockAt(*pp);
      if (e->vmethod != method) {
        pp = &e->link;
        continue;
      }
      // Entry rewriting applies only to entries in the methods table that are not yet unlinked.
      if (methods && (e->flags & nmFlagUnlinked) == 0) unlinkEntries(e);
      changed = true;
      if (hasActivation(*pp)) {
        // Unlinked but still running: freed by a sweep once its frames are gone.
        e->flags |= nmFlagUnlinked;
        e->mark = 0;
        pp = &e->link;
        continue;
      }
      *pp = e->link;
      forgetInMCache(addressOf(e));
      nMethodDealloc(e);
      freedAny = true;
    }
  }
  if (!changed) return;
  if (npicOps.flushCachedMNUMethodEntriesForMethod != nullptr) npicOps.flushCachedMNUMethodEntriesForMethod(method);
  // Sites linked to a freed block would enter whatever is allocated there next.
  if (freedAny) invalidatePostFreeNMethods();
  rtFlushICache();
}

void nmFlushLookupEntriesForSelector(oop selector) {
  // A heap selector with hash 0 was never looked up, and selector 0 is never searched.
  if (selector == 0 || (isHeapObject(selector) && hashOf(headerOf(selector)) == 0)) return;  // never looked up
  if (npicOps.flushPICEntriesForSelector != nullptr) npicOps.flushPICEntriesForSelector(selector);
  VToNTable& t = allVToNTables[nmMethodTable];
  // An unlinked nmethod moves to the end of its chain, where the walk meets it again, flagged.
  for (uint32_t i = 0; i <= t.mask; i++)
    for (uint64_t e = t.buckets[i]; e != 0;) {
      // next is read first: nMethodUnlink moves e to its chain's end, and the flag test stops a
      // second unlink when the walk meets it there.
      uint64_t next = *linkWord(e);
      if (blockAt(e)->selector == selector && (blockAt(e)->flags & nmFlagUnlinked) == 0) nMethodUnlink(blockAt(e));
      e = next;
    }
  if (mCache != nullptr)
    for (uint32_t i = 0; i < mCacheEntries; i++)
      if (mCache[i].classIndex != 0 && blockAt(mCache[i].nmethod)->selector == selector) mCache[i].classIndex = 0;
}

void nmFlushLookupCache() {
  // The method cache is cleared between two full invalidations.
  invalidateNMethods();
  clearMCache();
  invalidateNMethods();
}

// ---- Object memory's hooks ----------------------------------------------------------------

const CodeHooks codeHooks = {
    .nmUpdateNewRefs = nmUpdateNewRefs,
    .markNMethodsWithMarkedObjs = markNMethodsWithMarkedObjs,
    .markNMethodsAsNotReferringTo = markNMethodsAsNotReferringTo,
    .unlinkAndFreeUnmarkedNMethods = unlinkAndFreeUnmarkedNMethods,
    .reInitNMethods = reInitNMethods,
    .scratchNmzBounds = scratchNmzBounds,
    .mapAllNPCs = mapAllNPCs,
    .purgeDeadClassesFromMCache = purgeDeadClassesFromMCache,
    .tranNoteEdenWarningThresholdChanged = tranNoteEdenWarningThresholdChanged,
    .localReaches = bytecodeLocalReaches,
};

// ---- The zone's upcalls -------------------------------------------------------------------

// Code moves with the profile's counters while a profile is taken.
static void moveCode(uint64_t dest, uint64_t src, uint64_t bytes) {
  // Code moves through the profiler only while it collects data, so its counters move with the
  // code.
  if (profiler.collectingProfileData) moveProfiledCode(dest, src, bytes);
  else memmove(reinterpret_cast<void*>(dest), reinterpret_cast<void*>(src), bytes);
}

static void finishMove(uint64_t newFree, uint64_t oldFree) {
  // Without profiling, a move needs no finishing step.
  if (profiler.collectingProfileData) finishProfiledMove(newFree, oldFree);
}

const NZoneUpcalls nzoneUpcalls = {
    .forgetBlockEntries = txForgetBlockEntries,
    .framesAndReturnsDo = enumerateFramesAndReturns,
    .relocateLinks = nMethodRelocateLinks,
    .restorePostRelocation = restoreNMethodPostRelocation,
    .moveCode = moveCode,
    .finishMove = finishMove,
};
