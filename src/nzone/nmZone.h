// Native-method zone: layout of the code area, the block allocator (bump, then first fit over
// holes), the permanent area at the top, scratch space, zone walkers, the method-to-nmethod
// tables, freeing oldest first and compaction. Owns nmZone, its counters and allVToNTables.
// Prefix: nMethod (allocator), nm (zone state, tables, collection).
#pragma once
#include <cstdint>
#include <cstdio>

#include "mman/mmObject.h"
#include "nzone/nmLayout.h"

// The zone, upward: [bottom, free) a contiguous chain of blocks, each starting with an
// NMethodHeader; [free, list) unused; [list, top) the list area (8-byte nmethod pointers,
// growing down); [top, first top) the permanent area (stubs and tables, growing down).
// Invariant "chain ends at free": stepping from bottom by usedSize (or, for a free block, by
// its size at offset 24) reaches free exactly, and holes bytes is the sum of the free blocks.
struct NMZone {
  uint64_t bottom;      // lowest address, 16-byte aligned
  uint64_t top;         // upper end of the allocatable zone; permanent area above
  uint64_t list;        // lower end of the list area, which ends at top
  uint64_t free;        // bump pointer: first byte above the last block
  uint64_t holesStart;  // no free block lies below this
  uint64_t holesBytes;  // bytes in free blocks below free
};
extern NMZone nmZone;
extern uint64_t nmZoneSize;        // bytes from bottom to the end of the code area
extern uint64_t nmAllocRequest;    // bytes of the last allocation request
extern uint64_t minNZonePC;        // = bottom
extern uint64_t maxNZonePC;        // the first top - 1
extern uint64_t minNZoneRTPC;      // lowest byte of the permanent area
extern uint64_t runtimeBase;       // top when the translator started
extern uint64_t icacheStubAddress; // the EB 00 C3 stub at the area's start
extern uint32_t tHasCleanSends;    // 1 when the platform needs no i-cache flush
extern "C" void (*rtFlushICache)();  // called after code is written

enum : uint32_t {
  nmZoneReserve = 48,      // bytes kept between free and list
  nmMinSplitExcess = 40,   // a hole must exceed the request by more than this to be split
  nmMinShortenTail = 40,   // a shortened tail this large becomes a hole
};

// Answer codes of a lookup, below the lowest nmethod address (LookupResultCode).
enum : uint64_t {
  lookupNotUnderstood = 1,
  lookupNoSpace = 2,
  lookupNotTranslatable = 3,
  lookupOtherFailure = 4,
  lookupResultLimit = 5,
};

// Hooks into later components; null until they exist.
struct NMethodZoneHooks {
  int64_t (*initMCache)(uint64_t address, uint64_t bytes);  // bytes used, or -1
  void (*clearMCache)();
  void (*initTranslator)();  // register cache, simulated stack, action table, nmethod prims
  void (*printNPIC)(uint64_t block, FILE* stream);
};
extern NMethodZoneHooks nmHooks;
extern uint32_t relocatingNMethods;  // 1 while compaction moves blocks

// What the zone's upkeep needs from the layers above it, defined by the translator
// (src/tran/nmUpkeep.cpp): the zone moves and frees code whose frames, send sites and
// translator-side memories live up there.
struct NZoneUpcalls {
  // The block value primitives forget the nmethods they last entered (one is being freed or
  // moved, or the tables were emptied).
  void (*forgetBlockEntries)();
  // Calls fn with every frame of every stack segment and the slot holding its return pc.
  void (*framesAndReturnsDo)(void (*fn)(uint64_t fp, uint64_t* pcSlot));
  // During a compaction: the nmethod's send sites and outside calls follow the moves; its
  // code is put back as it was before the move was prepared (its first word held the move).
  void (*relocateLinks)(const NMethodHeader* nmethod);
  void (*restorePostRelocation)(uint8_t* nmethod);
  // Moves bytes of code from src down to dest (with the profile's counters while one is
  // taken); afterwards the profile forgets what lies between the new and the old free.
  void (*moveCode)(uint64_t dest, uint64_t src, uint64_t bytes);
  void (*finishMove)(uint64_t newFree, uint64_t oldFree);
};
extern const NZoneUpcalls nzoneUpcalls;

void initNMethodAlloc(uint64_t codeArea, uint64_t size);
void reInitNMethods();
void scratchNmzBounds(uint64_t* low, uint64_t* high);
NMethodHeader* nMethodAlloc(uint64_t size);
void nMethodDealloc(NMethodHeader* block);
void nMethodShorten(NMethodHeader* block, uint64_t newSize);
int nMethodAddToList(uint64_t nmethod);
void nMethodSelectFromList(uint64_t (*fn)(uint64_t entry));
uint64_t nMethodForPC(uint64_t pc);
int isNMethod(uint64_t p);
// The rungs of the ladder that makes room for a translation (runWithCodeRoom, src/stack):
// compacts the zone until a block of the last request's size fits, at most twice (1 when it
// does); the whole zone asked for, so that as much as can be is freed.
int compactNMethods();
int compactAllNMethods();
uint64_t nMethodAllocScratch(uint64_t size);
uint64_t nMethodPermAlloc(uint64_t size);
// Size of a block in the chain: usedSize, or the free size of a free block.
inline uint64_t nMethodBlockSize(const NMethodHeader* b) { return b->usedSize != 0 ? b->usedSize : b->vmethod; }
// Calls fn on every block from bottom to free; stops early at a damaged step (under 40 bytes)
// and answers 0 then, else 1.
int nMethodZoneDo(void (*fn)(NMethodHeader* block, void* data), void* data);

// ---- Method-to-nmethod tables ----------------------------------------------------------------
// Six hash tables of singly linked chains through each header's link word: blocks by argument
// count (0, 1, 2, 3 and more), methods, and PICs (by selector). An nmethod is in one chain at
// most; a hit moves it to the front, so a chain runs from the most recently found.
struct VToNTable {
  uint64_t* buckets;
  uint32_t mask;
};
enum : uint32_t { nmMethodTable = 4, nmPICTable = 5, nmTableCount = 6 };
extern VToNTable allVToNTables[nmTableCount];  // 0-3 blocks by argument count, 4 methods, 5 PICs
// The table of a method or block method with numArgs arguments.
VToNTable* tableForKind(bool isBlock, uint32_t numArgs);
VToNTable* tableForNMethod(uint64_t nmethod);
void clearNTable();
extern uint32_t notInTableReason;  // why nMethodIsInTables refused: 1 outside, 2 no PIC selector, 4 no method, 5 not filed
extern uint32_t nmFreeBucketCursor;  // nmFreeUntil resumes here (masked per table)
extern int32_t nmFreeTableCursor;    // ... and with this table (5 down to 0)

// The table an nmethod is filed in: by kind and argument count, a PIC in the PIC table.
VToNTable* tableOfNMethod(const NMethodHeader* nmethod);
// The key an nmethod is filed under: its method's identity hash (given one when it has none),
// for a PIC its selector's hash.
uint32_t nmTableKey(const NMethodHeader* nmethod);
// Links the nmethod at the head of its chain.
void nmTableAdd(NMethodHeader* nmethod);
// The word that points to the nmethod in its chain (a bucket head or a link word), or null.
uint64_t* findNMethodLinkBefore(const NMethodHeader* nmethod);
int nMethodIsInTables(uint64_t block);
// Calls fn on every entry of the six tables (fn may not unlink it).
void nmTablesDo(void (*fn)(NMethodHeader* e, void* data), void* data);

// ---- Native-method collection ----------------------------------------------------------------
// Frees nmethods oldest first until bytesWanted bytes are free: passes free the marks that have
// no bit in common with the pass mask (255: marks 0, then below 2, 4, ... 128; 0x1FF: marks 0
// only). Answers the bytes freed.
uint64_t nmFreeUntil(uint64_t bytesWanted, uint32_t mask, int stopIfNothingWanted);
// Drops from the PIC table every PIC already freed or that the PICs' own upkeep gives up
// (allCases: any case's target freed); answers 1 when a dropped one referred to new space.
int nmSweepPICs(int allCases);
// Frees about bytesWanted bytes (never an nmethod with a frame) and slides the zone down,
// moving every frame, cache entry, list entry, chain link and send site with it.
void nmCompact(int64_t bytesWanted);
// The list entry itself while its block is in use, else 0 (for nMethodSelectFromList).
uint64_t listNMethod(uint64_t nmethod);
// During a compaction the first code word of every block in use holds its displacement.
inline int64_t& nmDisplacementOf(uint64_t block) { return *reinterpret_cast<int64_t*>(block + nMethodHeaderSize); }

// The PIC family's maintenance operations, registered by the PICs; PIC blocks are handed to
// them by the collection. Null until the PICs register them: no PIC exists before that.
struct NPICMaintenance {
  int (*shouldFreePIC)(uint64_t pic, int allCases);
  void (*relocateLinks)(uint64_t pic);
  void (*restorePostRelocation)(uint64_t pic);
  int (*hasLinksToUnmarked)(uint64_t pic);
  uint64_t (*updateNewLits)(uint64_t pic, int* freed);
  void (*flushCachedMNUMethodEntriesForMethod)(oop method);
  void (*flushPICEntriesForSelector)(oop selector);
};
extern NPICMaintenance npicOps;
