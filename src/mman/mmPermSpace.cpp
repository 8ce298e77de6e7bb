// Object memory: perm space, objects expected to live for ever (never collected unless
// absorbed). Owns permSpace, permSpaceExists and permSpaceSegs (its free list).
// Prefix: none (allocInPermSpace, recyclePermObj, markPermSpace, ...).
#include "mman/mmPermSpace.h"

#include <cassert>

#include "mman/mmFixedSpace.h"
#include "mman/mmIncGC.h"
#include "mman/mmLargeSpace.h"
#include "mman/mmNewSpace.h"
#include "mman/mmRt.h"
#include "mman/mmSnapshot.h"
#include "mman/mmSysOop.h"

OldSpaceSegment permSpace;
uint32_t permSpaceExists;
PermSpaceSegs permSpaceSegs;

void initPermSpace(uint64_t start, uint64_t end) {
  permSpace = {};
  nilPermSpacePtrs(start);
  // Headers are placed from the top down, so the first header sits one header below end rounded
  // down to a multiple of 16, for example 0x1009 becomes 0x1000 minus objectHeaderBytes; the data
  // fields keep the start set by the call above.
  permSpace.otLow = permSpace.otHigh = (end & ~uint64_t(15)) - objectHeaderBytes;
  permSpaceSegs = {};
  permSpaceExists = 1;
}

int addressInPermRange(uint64_t address, uint64_t bytes) {
  if (!permSpaceExists || permSpaceAbsorbed) return 0;
  // Tests whether [address, address + bytes) overlaps the span from dataStart to the end of the
  // top header, and answers 0 while perm space is absorbed, even for addresses inside it.
  return address < permSpace.otHigh + objectHeaderBytes && address + bytes > permSpace.dataStart;
}

int addressInPermData(uint64_t address) {
  return address >= permSpace.dataStart && address < permSpace.dataTop;
}

// The fill value is the one value a new perm object holds: it needs the remembered
// tables when it is new, or old and not perm.
static int rememberFill(ObjectHeader* h, uint64_t fill) {
  if (fill == noFill || fill == 0 || isImmediate(fill)) return 1;  // 0: zeroed bytes
  // Answers 0 only when a registration fails, and the caller then undoes the allocation.
  if (isNewObject(fill)) return registerInRt(h);
  if (isOldNotPerm(fill)) return registerInOldRt(h);
  return 1;
}

ObjectHeader* allocInPermSpace(uint32_t classTag, int64_t namedSlots, uint64_t byteSize,
                               uint64_t headerFlags, uint64_t fill) {
  // Answers nullptr, leaving the space untouched, when there is no perm space or the size reaches
  // maxAllocBytes.
  if (!permSpaceExists || byteSize >= maxAllocBytes) return nullptr;
  uint64_t rounded = roundedBodyBytes(byteSize);
  // The body's words plus one size word when needsSizeWord asks for it, for example 64 rounded
  // bytes give 8 words, or 9 with a size word.
  uint64_t words = rounded / 8 + (needsSizeWord(rounded) ? 1 : 0);
  // Fails unless the room exceeds the body's words by at least two.
  if (segmentRoom(&permSpace) < words + 2) return nullptr;
  // Headers are taken from otLow downward and data from dataTop upward, so the two ends grow
  // toward each other.
  ObjectHeader* h = reinterpret_cast<ObjectHeader*>(permSpace.otLow);
  permSpace.otLow -= objectHeaderBytes;
  // An empty object gets no body (dataPtr 0), and its indexability is capped at
  // indexabilityAskClass.
  if (byteSize == 0) {
    h->dataPtr = 0;
    h->flags = classTag | headerFlags;
    if (headerFlags & hasPtrsBit)
      setIndexability(h, namedSlots > indexabilityAskClass ? indexabilityAskClass : uint32_t(namedSlots));
  } else {
    // The size word, when present, sits just before the body, which is why recyclePermObj steps
    // back 8 bytes to find the block.
    uint64_t body = permSpace.dataTop + (needsSizeWord(rounded) ? 8 : 0);
    permSpace.dataTop += words * 8;
    initNewObjectHeader(h, body, classTag, namedSlots, byteSize, headerFlags, fill);
  }
  // Perm objects are born marked.
  h->flags |= isMarkedBit | isPermBit;
  // On a failed registration the body is freed and the header becomes a dead empty ByteArray.
  if (!rememberFill(h, fill)) {
    recyclePermObj(h);
    return nullptr;
  }
  return h;
}

// ---- Freeing -------------------------------------------------------------------------------

void recyclePermData(ObjectHeader*, uint64_t body, uint64_t words) {
  if (words == 0) return;
  uint64_t* chunk = reinterpret_cast<uint64_t*>(body);
  // The chunk's first word links to the previous head; a one-word chunk has no room for a length,
  // so its low bit is set instead, while longer chunks keep their length in the second word.
  chunk[0] = permSpaceSegs.freeHead | (words == 1 ? 1 : 0);
  if (words > 1) chunk[1] = words;
  permSpaceSegs.freeHead = body;
  permSpaceSegs.freeChunks += 1;
  permSpaceSegs.freeWords += words;
}

void recycleNonNewData(ObjectHeader* h, uint64_t body, uint64_t words) {
  // While perm space is absorbed its data counts as old data and goes to freeOldData.
  if (body == 0 || (!permSpaceAbsorbed && addressInPermData(body))) {
    recyclePermData(h, body, words);
    return;
  }
  if (words > 0) freeOldData(body, words);
}

// A dead perm header is never reused: it stays as an empty ByteArray.
void recyclePermOtEntry(ObjectHeader* h) {
  // Clearing the size field makes the header an empty ByteArray whose dataPtr points at the start
  // of perm data.
  h->dataPtr = permSpace.dataStart;
  h->flags &= ~(classTagMask | sizeFieldMask | indexabilityMask);
  h->flags |= classIndexByteArray;
  // A marked header must not refer to an unmarked class while incremental marking runs, so the
  // ByteArray class is marked here.
  if (incCollector.currentIncGCState == incGCMarking && isMarked(h)) {
    oop byteArrayClass = classAt(classIndexByteArray);
    if (!isMarked(headerOf(byteArrayClass))) incMarkObj(byteArrayClass);
  }
}

void recyclePermObj(ObjectHeader* h) {
  uint32_t size = sizeFieldOf(h);
  // Large and fixed objects hand their bodies back through their own spaces.
  if (size == sizeFieldLarge) {
    reRegisterLargeObj(h, nullptr);
  } else if (size == sizeFieldFixed) {
    reRegisterFixedObj(h, nullptr);
  } else if (h->dataPtr != 0) {
    // With a size word the freed block starts one word earlier and is one word longer, for example
    // a 4-word body becomes a 5-word block at dataPtr − 8.
    uint64_t extra = hasSizeWord(h) ? 1 : 0;
    recycleNonNewData(h, h->dataPtr - extra * 8, bodyWordsOf(h) + extra);
  }
  recyclePermOtEntry(h);
}

// ---- Whole-space operations ----------------------------------------------------------------

void markPermSpace(int on) {
  // Visits every header in use, from the lowest allocated one up to otHigh.
  for (uint64_t a = permSpace.otLow + objectHeaderBytes; a <= permSpace.otHigh; a += objectHeaderBytes) {
    ObjectHeader* h = reinterpret_cast<ObjectHeader*>(a);
    if (on) setFlag(h, isMarkedBit); else clearFlag(h, isMarkedBit);
  }
}

void nilPermSpacePtrs(uint64_t address) {
  permSpace.dataStart = permSpace.dataTop = address;
  // An empty space: no data and otLow == otHigh, so no headers.
  permSpace.otLow = permSpace.otHigh = address - objectHeaderBytes;
}

// Snapshot: the data, then the headers; the bytes written are added to *written.
int writePermSpace(int64_t fd, uint64_t* written) {
  int error = writeImageBytes(fd, permSpace.dataStart, permSpace.dataTop - permSpace.dataStart, written);
  if (error != 0) return error;
  // The header span runs from otLow + objectHeaderBytes through otHigh, so its length is otHigh −
  // otLow, for example 48 bytes for three 16-byte headers.
  return writeImageBytes(fd, permSpace.otLow + objectHeaderBytes, permSpace.otHigh - permSpace.otLow, written);
}
