// Object memory: old space: segments, their object tables, free lists and size tree.
// Owns oldSpaceSegs, oldSpace (working copy of the current segment), osReserveSlots and the
// old-space counters. Prefix: none (allocInOldSpace, allocOldData, growOldSpace, ...).
#pragma once
#include <cstdint>
#include <cstdio>

#include "mman/mmObject.h"

// A segment: one block from moreMemory with this record at its base. Bodies grow up from
// dataStart to dataTop; the object table (16-byte headers) grows down from otHigh, holding
// the entries otLow + 16 .. otHigh inclusive. Free room, in slots: (otLow + 16 - dataTop) / 8.
struct OldSpaceSegment {
  OldSpaceSegment* next;    // next segment by address, 0 at the end
  OldSpaceSegment* prev;    // previous segment by address, 0 at the start
  uint64_t dataStart;       // byte address: base + 72
  uint64_t dataTop;         // byte address: first unused body byte
  uint64_t otLow;           // byte address: the next entry to hand out
  uint64_t otHigh;          // byte address: the highest entry
  uint64_t compactOtLow;    // compaction: the segment's new OT low end
  uint64_t compactLimit;    // compaction: limit for packing bodies into it
  uint32_t segFlags;        // bit 0 mapped (may go back to the platform), bit 1 compaction,
                            // bit 2 one body (see segOneBody)
  uint32_t segPad;          // unused
};
static_assert(sizeof(OldSpaceSegment) == 72, "a segment record is 9 words");

enum : uint32_t {
  segMapped = 1,
  segCompacting = 2,
  // A segment old space grew for one big body (ownSegmentBytes and more): it holds no entry
  // and nothing else is put in its room, and it goes back to the platform as the body dies.
  segOneBody = 4,
  segOverheadBytes = 88,        // record plus the table's end gap asked beyond the slots
  freeListCount = 64,           // segregated lists of 1..64 slots
  freeChunkSizeTag = 7,         // a tree node's word 0 is slots * 8 + 7
};

// The segment list, the free object-table entries and the free body chunks. Invariant
// "free space is counted": freeChunks and freeSlots are the number and total slots of the
// chunks on the 64 lists and in the tree.
struct OldSpaceSegs {
  OldSpaceSegment* first;      // lowest segment
  OldSpaceSegment* last;       // highest segment
  OldSpaceSegment* current;    // the segment allocation bumps in
  uint64_t freeOtHead;         // byte address of the first free entry, 0 = none
  uint64_t freeOtCount;        // entries on that list
  uint64_t freeChunks;         // chunks on the lists and in the tree
  uint64_t freeSlots;          // slots in them
  uint64_t treeRoot;           // byte address of the size tree's root chunk, 0 = empty
  uint64_t lists[freeListCount];  // list n (chunks of exactly n slots) at lists[n - 1]
  uint64_t listBits;           // bit n-1 set when list n may be non-empty
};
static_assert(sizeof(OldSpaceSegs) == 73 * 8, "oldSpaceSegs is 73 words");

// A chunk of the size tree (more than 64 slots).
struct FreeChunk {
  uint64_t sizeWord;   // slots * 8 + 7
  uint64_t next;       // next chunk of the same size, 0 = none
  uint64_t smaller;    // subtree of smaller chunks
  uint64_t larger;     // subtree of larger chunks
  uint64_t parent;     // 0 at the root
};

// The room of every segment but the current one, kept so that the low-space checks made on
// every callback need no walk of the list. Invariant "the other segments' room is counted":
// elsewhere is the sum of segmentRoom over the list less the current segment's; every change
// of the current segment, of the list or of a record other than oldSpace ends with
// reloadOldSpace.
struct OldSpaceRoom {
  uint64_t elsewhere;  // slots
};

extern OldSpaceSegs oldSpaceSegs;
extern OldSpaceSegment oldSpace;     // working copy of *oldSpaceSegs.current
extern uint64_t osReserveSlots;      // slots kept back for the memory manager's own needs
extern uint64_t incSweepPoint;       // next entry of a running sweep; all ones when none
extern uint64_t fragFailedSearches;  // searches that probed and found nothing
extern uint64_t fragSplits;          // chunks split
extern uint64_t fragExactFits;       // chunks that fitted exactly
extern uint64_t fragProbes;          // lists and tree nodes examined
extern uint64_t oldObjectsAllocated; // entries handed out
extern uint64_t oldBytesAllocated;   // body bytes handed out
extern uint64_t threadedDataForSnapshot;  // byte address of the chunk holding the saved heads
extern OldSpaceRoom oldSpaceRoom;

// Old space's size has one owner, this record: the engine grows old space by itself where an
// allocation finds no room in any segment, whatever Process runs and whatever C frames lie
// below, within the heap limit, and collects by itself as it grows. The image only tells and
// reads the limit (primitives 324, 120) and asks whether it leaves room (121).
// Invariant "old space keeps pace with what is live": between two collections old space's
// segments pass paceBytes (or the heap limit) only by the growth of the allocation that made a
// collection due; the next serve of the scavenge request then collects (an incremental cycle
// run to its end for the pace, a full collection for the limit), so old space stays within
// twice what was live (or the floor) on any machine at any speed, whatever the image's own
// policy manages meanwhile.
enum CollectionDue : uint32_t { dueNone, duePace, dueLimit };
struct OldSpaceGrowth {
  uint64_t heapBytes;      // bytes the segments may take (0: no limit), as the image told; snapshots keep it
  uint64_t liveBytes;      // bytes of bodies and entries in use when the last collection ended
  uint64_t paceBytes;      // segments' bytes past which growth makes a collection due
  uint32_t collectionDue;  // CollectionDue: what growth since the last collection passed, the limit first
  uint32_t limitTold;      // 1: the image told heapBytes (or its snapshot kept one); 0: the default
  uint64_t allocatedBytes;     // body bytes old space handed out, ever
  uint64_t allocatedAtCollection;  // allocatedBytes when the last collection ended
};
// The limit a loaded image has until it tells its own, and the one a snapshot that never heard
// of one keeps. An image whose start-up never gets as far as telling (a damaged one) would
// otherwise grow without bound.
enum : uint64_t {
  defaultHeapLimitBytes = uint64_t(1) << 30,
  paceFloorBytes = uint64_t(16) << 20,  // old space grows this far before its first paced collection
  paceFactor = 2,                       // and then to this many times what was live
  ownSegmentBytes = uint64_t(1) << 20,  // a body at least this big gets a segment of its own
};
extern OldSpaceGrowth oldSpaceGrowth;
// The bytes of old space's segments (each from its data start to its table's end), the
// figure the heap limit bounds.
uint64_t oldSpaceBytes();
// What a scavenge may tenure at once (new space) and the reserve: how far the collectors may
// take old space past the heap limit to finish their work.
uint64_t workingRoomBytes();
// Whether the free room beyond the reserve and what the heap limit still lets old space grow
// by hold bytes (primitive 121; always with no limit).
int heapLeavesRoomFor(uint64_t bytes);
// After a collection: every empty segment of a body's own goes back, and so do the other empty
// ones where old space is past the heap limit or twice its pace (what was live shrank). The
// figures of what is live and the pace follow a collection the program did not run beside
// (exact); one it ran beside counts what the program made meanwhile as live, so it may only
// lower the pace. Answers 1 when old space is still past the heap limit.
int noteOldSpaceCollected(int exact);
// The figures of what is live and the pace, from old space as it stands (start-up, collections).
void paceOldSpaceFromLive();
// Old space grows towards bytes of free room beyond the reserve, by the step it takes for
// itself (as big as old space), no further than its pace and the heap limit (primitive 122, the
// image's low-space response); 0 when old space stands at either (a collection comes first)
// or the system refuses.
int makeOldSpaceRoom(uint64_t bytes);
// A segment of slots contiguous free slots for the memory manager's own work (new space flushed
// whole), growing old space for it when none has them; 0 when the free chunks could hold them,
// were they one piece (its caller compacts first), or when the heap limit and the working room
// past it, or the system, refuse.
int makeContiguousOldRoom(uint64_t slots);

inline uint64_t segmentRoom(const OldSpaceSegment* s) { return (s->otLow + 16 - s->dataTop) / 8; }

// Writes oldSpace back to the current segment's record; walks of the list start with it.
void writeBackOldSpace();
void setCurrentOldSegment(OldSpaceSegment* segment);
// Copies the current segment's record into oldSpace and recounts the other segments' room.
void reloadOldSpace();

// A new header in old space with the given class index, named-slot count, body bytes and
// header flags (hasPtrs, isGCSpecial, ...); fill 1 leaves the body unfilled. 0 when refused.
ObjectHeader* allocInOldSpace(uint32_t classTag, uint64_t namedSlots, uint64_t byteSize,
                              uint64_t headerFlags, oop fill, int useReserve);
// A free chunk of exactly slots slots, or 0.
uint64_t allocOldData(uint64_t slots, int useReserve);
// Gives a chunk back to the lists (1..64 slots) or the tree.
void freeOldData(uint64_t chunk, uint64_t slots);
void freeLargeOldDataNoOop(uint64_t chunk, uint64_t slots);
// Gives a dead body's block back: the segment of a big body's own goes back to the platform,
// any other block to the lists or the tree.
void freeOldBlock(uint64_t block, uint64_t slots);
// Gives an entry back to the free list, or makes it an empty ByteArray while the remembered
// table or a running mark still refers to it.
void freeOldOtEntry(ObjectHeader* h);
// Frees an old object whose body lies in old data (or that has none) at once.
void recycleOldObj(ObjectHeader* h);

int growOldSpace(int64_t slots);
int findContiguousSlotsInOldSpaceSlowly(uint64_t slots, int useReserve);
uint64_t growOldObject(ObjectHeader* h, uint64_t extraSlots, uint64_t minExtraSlots);
uint64_t shrinkOldObject(ObjectHeader* h, uint64_t slots, uint64_t minSlots);
// Primitive 329's work: gives empty mapped segments back; answers the bytes released.
uint64_t releaseEmptyOldSegments(uint64_t bytes);

uint64_t slotsLeftInOldSpace();
uint64_t slotsUsedInOldSpace();
uint64_t otEntriesUsedInOldSpace();
uint64_t numOldSpaceSegs();
int sufficientFreeContiguousSpace(uint64_t slots);
int64_t slotsFreeInOldSpaceMinusReserve();
void resetFragmentationCounts();

// Whoever links or unlinks a segment says so: the address tests below look segments up by
// address through an index of the list.
void noteOldSegmentsChanged();
// Links a segment into the list by address, and unlinks one; both say so.
void linkOldSegment(OldSpaceSegment* s);
void unlinkOldSegment(OldSpaceSegment* s);
// The segment whose record lies highest at or below address (the only one whose block may hold
// it), or 0; it reads no record, so compaction may use it while it rewrites them.
OldSpaceSegment* oldSegmentAtOrBelow(uint64_t address);
OldSpaceSegment* addressInOldSegment(uint64_t address);
OldSpaceSegment* addressInOldSegmentData(uint64_t address);
OldSpaceSegment* addressInOldNewOt(uint64_t address);

int objPointsToOldSpace(ObjectHeader* h);
typedef int (*OtPredicate)(void* arg, ObjectHeader* entry);
// The first live entry after `after` (0: from the beginning; perm space first while it is
// separate) for which predicate answers non-zero, or 0.
ObjectHeader* searchObjectMemory(ObjectHeader* after, void* arg, OtPredicate predicate);

// Image support: before a snapshot the tree root and the 64 list heads are copied into words
// 5..69 of a free chunk of at least 70 slots (answers 0 when none can be had); after loading
// they are copied back and, given a relocation function, every link is relocated.
enum : uint32_t { threadedChunkSlots = 70, threadedHeadsWord = 5, threadedHeads = 65 };
int prepareThreadedFreeListForSnapshot();
typedef uint64_t (*RelocateFn)(uint64_t address);
// Answers 0 when the lists or the tree hold more chunks than old space has slots (a damaged
// image whose links run in a circle).
int updateThreadedDataPointers(RelocateFn relocate);

// Start-up: the loaded first segment becomes the only and current one, with the free-entry
// list, threaded free data and free counts saved in the image; sets osReserveSlots and ends
// any incremental sweep.
void initOldSpaceBounds(OldSpaceSegment* segment, uint64_t dataSlots, uint64_t otEntries,
                        uint64_t totalSlots, uint64_t freeOtHead, uint64_t freeOtCount,
                        uint64_t threadedHead, uint64_t freeChunks, uint64_t freeSlots);
// Empties the 64 lists and the tree and zeroes the free counts.
void resetThreadedData();
// A free list in the single-list form (word 0 the next chunk, bit 0 set for a one-slot
// chunk; word 1 the size) goes into the lists and the tree; *head becomes 0.
void assimilateOldFreeList(uint64_t* head, uint64_t* countOut, uint64_t* slotsOut);
void absorbPermFreeList();  // the perm free list into old space's lists
// Every old free chunk onto the perm free list (promote), then resetThreadedData.
void flattenThreadedDataForPermLoad();
// Perm space counts as one more old segment from now on (permSpaceAbsorbed).
void absorbPermSpace();
// Unlinks the perm record again; "perm space not found" (fatal) when it is not in the list.
void restorePermSpace();

// Snapshot: every segment's data, the segment map (four words per segment: data start,
// data bytes, first entry, table bytes) when there are several, then every object table.
// Answers 0 or the platform error number (-1 when none was given); adds to *bytesWritten.
int writeOldSpace(int64_t fd, uint64_t* bytesWritten);

// ---- Quick compaction ----------------------------------------------------------------------------
// Slides the bodies of every segment down over its free chunks; headers stay where they are,
// so no reference changes. While it runs each body block's first word is a back pointer to
// its header (low 3 bits 0; the header's dataPtr holds the displaced word) or, for a free
// run, its byte length | 7. Afterwards the free lists and tree are empty and every freed
// slot is its segment's free room. Used when tenuring fails during a scavenge.
extern uint64_t numOldCompactions;  // quick compactions run
void compact();
void reversePointersInOldSpace();
void prepareThreadedDataForCompaction(int withPerm);
void compactOldSpace();

// ---- Sweep and compact after a global mark ---------------------------------------------------------
// Frees unmarked entries and packs the object tables (old segments towards the first, and
// absorbed perm space's table within itself), then slides and packs the bodies, following
// moved entries in every slot it passes. A moved entry's vacated place keeps its mark and
// holds the new address in dataPtr until the other spaces' sweeps have run; nothing may
// allocate in old space meanwhile. Ends with the registry, remembered tables and
// finalization queue refreshed.
void sweepAndCompactOldSpace(int withPerm);
// Between sweepAndCompactOldSpace and the end of the collection's sweeps: the new place of
// a moved old (or absorbed perm) object, else o itself.
oop movedEntry(oop o);
// After the last sweep: vacated entries a pinned (perm-flagged) entry kept inside a table
// go onto the free-entry list.
void releaseVacatedOtEntries();

// ---- Sweeping after a mark -----------------------------------------------------------------
// A sweep walks the object tables upward from incSweepPoint in runs of sweepRunEntries: a
// marked entry loses its mark, an unmarked live one is freed (perm entries, while perm space
// stands apart, are left). New entries handed out at or above the point are born marked.
enum : uint32_t { sweepRunEntries = 8192 };
extern OldSpaceSegment* incSweepSegment;  // segment being swept, 0 when none
void resetIncSweepCounts();
// Starts a sweep at the lowest entry of the first segment that has entries.
void saveOtBaseAfterIncMark();
// One quantum: answers 1 when the sweep is complete, 0 when it stopped at maxEntries
// examined, maxBytes freed, or (interruptible) a process switch requested meanwhile. A run
// ends early where either budget runs out, but takes at least one entry.
int incSweepOldSpace(int interruptible, uint64_t maxEntries, uint64_t maxBytes);

// The unmark pass of an abandoned incremental mark: the same walk clears the mark of every
// entry (live, dead or free). incUnmarkPoint is all ones when no pass runs.
extern OldSpaceSegment* incUnmarkSegment;  // segment being unmarked, 0 when none
extern uint64_t incUnmarkPoint;            // next entry to unmark (bytes)
extern uint64_t incUnmarkCount;            // entries unmarked since the last reset (a memory statistic)
void resetIncUnmarkCounts();
void prepareToUnmarkOldSpace();
// One quantum: stops (answering 0) once this quantum's count reaches maxWork or, when
// interruptible, a process switch was requested; a run is always finished first, so maxWork 0
// does one run. maxBytes plays no part. 1 when the last segment is done.
int incUnmarkOldSpace(int interruptible, uint64_t maxWork, uint64_t maxBytes);

// Counters that memory statistics (primitive 326) report beside old space's own: the
// incremental sweep's (kept here) and the stack zone's and native-method zone's compactions
// (which those zones count).
struct MemoryStatCounters {
  uint64_t incSweepEntriesScanned;  // entries the sweep quanta looked at
  uint64_t incSweepObjectsFreed;    // objects they freed
  uint64_t incSweepBytesFreed;      // body bytes they freed
  uint64_t stackCompactCount;       // stack-zone compactions
  uint64_t numCompactNMethods;      // native-method zone compactions
};
extern MemoryStatCounters memoryStats;

// Registers 323, 324, 326, 328, 329, 409 and the fixed-space sizing primitives 1042 and 1043.
void initOldSpacePrims();
