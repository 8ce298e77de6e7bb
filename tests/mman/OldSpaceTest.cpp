// Old space: body allocation from the lists and the tree, objects, growth and shrinking,
// segments, the primitives, and a long randomised run checked by the heap verifier.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <random>
#include <vector>

#include "ext/exPrimTable.h"
#include "ext/exRequest.h"
#include "ext/exTestSeams.h"
#include "ext/platform.h"
#include "mman/heapVerifier.h"
#include "mman/mmAllocate.h"
#include "mman/mmFixedSpace.h"
#include "mman/mmGlobalGC.h"
#include "mman/mmIncGC.h"
#include "mman/mmInit.h"
#include "mman/mmLargeSpace.h"
#include "mman/mmNewSpace.h"
#include "mman/mmOldSpace.h"
#include "mman/mmPermSpace.h"
#include "mman/mmRt.h"
#include "mman/mmScavenge.h"
#include "mman/mmSysOop.h"
#include "mman/testHeap.h"
#include "support/primHarness.h"

namespace {

class OldSpace : public ::testing::Test {
 protected:
  void SetUp() override {
    savedTenure = scavenger.tenureThreshold;
    savedStack = stackSpaceSlots;
    savedCode = kernelSlots[slotsCode];
    newTestHeap();
    initPrimitiveTable();
    initOldSpacePrims();
  }
  void TearDown() override {
    if (heapSegs) oldSpaceSegs = *heapSegs;
    EXPECT_EQ(verifyHeap(), "");
    freeTestHeap();
    scavenger.tenureThreshold = savedTenure;
    stackSpaceSlots = savedStack;
    kernelSlots[slotsCode] = savedCode;
  }
  int64_t savedTenure = 0;
  uint64_t savedStack = 0, savedCode = 0;
  // The heap's own free lists, kept by a test that points them at a copy of the data.
  std::optional<OldSpaceSegs> heapSegs;
  // A free chunk of n slots carved from the data top.
  uint64_t freeChunk(uint64_t n) {
    uint64_t c = oldSpace.dataTop;
    oldSpace.dataTop += n * 8;
    freeOldData(c, n);
    return c;
  }
};

TEST_F(OldSpace, TakesTheFirstMultipleAndListsTheRemainder) {
  uint64_t c30 = freeChunk(30);
  freeChunk(13);
  EXPECT_EQ(allocOldData(10, 0), c30);
  EXPECT_EQ(oldSpaceSegs.lists[19], c30 + 80);
  EXPECT_EQ(oldSpaceSegs.lists[12] != 0, true);
  EXPECT_EQ(fragSplits, 1u);
  freeOldData(c30, 10);
}

TEST_F(OldSpace, ClearsAStaleListBitAndGoesOn) {
  oldSpaceSegs.listBits |= 1u << 2;
  uint64_t c5 = freeChunk(5);
  EXPECT_EQ(allocOldData(3, 0), c5);
  EXPECT_EQ(oldSpaceSegs.listBits & (1u << 2), 0u);
  freeOldData(c5, 3);
}

TEST_F(OldSpace, TreeGivesExactFitsFromTheChainThenSplitsLargerNodes) {
  uint64_t a = freeChunk(100), b = freeChunk(100);
  freeChunk(1);  // keeps the chunks apart
  uint64_t big = freeChunk(300);
  uint64_t first = allocOldData(100, 0);
  EXPECT_TRUE(first == a || first == b);
  EXPECT_EQ(fragExactFits, 1u);
  uint64_t second = allocOldData(100, 0);
  EXPECT_NE(first, second);
  EXPECT_EQ(allocOldData(120, 0), big);
  EXPECT_EQ(oldSpaceSegs.treeRoot, big + 120 * 8);  // the 180-slot remainder
  freeOldData(first, 100);
  freeOldData(second, 100);
  freeOldData(big, 120);
}

// The best fit is found wherever it lies on the way down: a descent that ends at a node too
// small for the body takes the smallest bigger one it passed.
TEST_F(OldSpace, TreeTakesTheBestFitMetOnTheWayDown) {
  uint64_t root = freeChunk(200);
  freeChunk(1);
  uint64_t smaller = freeChunk(100);  // the descent for 150 goes root, then smaller, then its larger side: none
  freeChunk(1);
  ASSERT_EQ(oldSpaceSegs.treeRoot, root);
  EXPECT_EQ(allocOldData(150, 0), root) << "the 200-slot root fits";
  EXPECT_EQ(allocOldData(100, 0), smaller);
  freeOldData(root, 150);
  freeOldData(smaller, 100);
}

TEST_F(OldSpace, ChoosesTheExtendedSizeFormAbove2008Bytes) {
  struct Case { uint64_t bytes; uint32_t sizeField; uint64_t sizeWord; uint32_t odd; } cases[] = {
      {2008, 251, 0, 0}, {2009, 252, 2016, 7}, {1, 1, 0, 7}, {0, 0, 0, 0}};
  for (const Case& c : cases) {
    uint64_t top = oldSpace.dataTop;
    ObjectHeader* h = headerOf(newOldObject(testClasses.bytes, c.bytes));
    EXPECT_EQ(sizeFieldOf(h), c.sizeField) << c.bytes;
    EXPECT_EQ(indexabilityOf(h), c.odd) << c.bytes;
    EXPECT_EQ(byteSizeOf(h), c.bytes);
    if (c.sizeWord != 0) {
      EXPECT_EQ(*sizeWordOf(h), c.sizeWord);
      EXPECT_EQ(h->dataPtr, top + 8);
      EXPECT_EQ(oldSpace.dataTop, top + 8 + c.sizeWord);
    }
  }
}

TEST_F(OldSpace, ShrinkFreesTheTailAndADroppedSizeWord) {
  ObjectHeader* h = headerOf(newOldObject(testClasses.pointers, 400));
  EXPECT_EQ(shrinkOldObject(h, 100, 0), 100u);
  EXPECT_EQ(sizeFieldOf(h), 252u);
  EXPECT_EQ(*sizeWordOf(h), 2400u);
  EXPECT_EQ(oldSpaceSegs.treeRoot, h->dataPtr + 2400);
  ObjectHeader* g = headerOf(newOldObject(testClasses.pointers, 260));
  EXPECT_EQ(shrinkOldObject(g, 20, 0), 20u);
  EXPECT_EQ(sizeFieldOf(g), 240u);
  EXPECT_EQ(oldSpaceSegs.lists[0], g->dataPtr - 8);
  EXPECT_EQ(oldSpaceSegs.lists[19], g->dataPtr + 240 * 8);
  EXPECT_EQ(shrinkOldObject(g, 10, 241), 0u);  // minSlots above the body
  EXPECT_EQ(shrinkOldObject(g, 1000, 0), 240u);
  EXPECT_EQ(g->dataPtr, 0u);
  EXPECT_EQ(sizeFieldOf(g), 0u);
}

TEST_F(OldSpace, GrowCopiesTheBodyAndFillsNewSlots) {
  ObjectHeader* h = headerOf(newOldObject(testClasses.pointers, 250));
  bodyOf(h)[0] = smallIntegerFor(7);
  bodyOf(h)[249] = smallIntegerFor(9);
  EXPECT_EQ(growOldObject(h, 10, 10), 10u);
  EXPECT_EQ(sizeFieldOf(h), 252u);
  EXPECT_EQ(bodyWordsOf(h), 260u);
  EXPECT_EQ(bodyOf(h)[0], smallIntegerFor(7));
  EXPECT_EQ(bodyOf(h)[249], smallIntegerFor(9));
  EXPECT_EQ(bodyOf(h)[259], nilOop());
  ObjectHeader* b = headerOf(newOldObject(testClasses.bytes, 13));
  EXPECT_EQ(growOldObject(b, 2, 1), 2u);
  EXPECT_EQ(bodyWordsOf(b), 4u);
  EXPECT_EQ(bodyOf(b)[3], 0u);
}

TEST_F(OldSpace, GrowStepsDownToTheMinimumWhenSpaceIsShort) {
  osReserveSlots = 0;
  ObjectHeader* h = headerOf(newOldObject(testClasses.pointers, 4));
  uint64_t room = segmentRoom(&oldSpace);
  uint64_t added = growOldObject(h, room + 1000, 10);  // cannot fit; must step down
  EXPECT_GE(added, 10u);
  EXPECT_LE(added, room);
  ObjectHeader* g = headerOf(newOldObject(testClasses.pointers, 4));
  EXPECT_EQ(growOldObject(g, 1 << 30, 1 << 29), 0u);
}

TEST_F(OldSpace, GrowOldSpaceOfZeroAddsNothing) {
  EXPECT_EQ(growOldSpace(0), 1);
  EXPECT_EQ(numOldSpaceSegs(), 1u);
  EXPECT_EQ(growOldSpace(1000), 1);
  EXPECT_EQ(numOldSpaceSegs(), 2u);
  EXPECT_GE(slotsLeftInOldSpace(), 1000u);
}

TEST_F(OldSpace, ReserveIsOnlyForTheMemoryManager) {
  osReserveSlots = segmentRoom(&oldSpace) - 10;
  uint64_t otLow = oldSpace.otLow;
  EXPECT_EQ(allocInOldSpace(testClasses.bytes, 0, 200, 0, 0, 0), nullptr);  // no other segment
  EXPECT_EQ(oldSpace.otLow, otLow) << "its entry went back to the table's low end";
  EXPECT_EQ(oldSpaceSegs.freeOtCount, 0u);
  EXPECT_NE(allocInOldSpace(testClasses.bytes, 0, 200, 0, 0, 1), nullptr);
  ASSERT_EQ(growOldSpace(osReserveSlots + 1000), 1);
  ObjectHeader* h = allocInOldSpace(testClasses.bytes, 0, 200, 0, 0, 0);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(oldSpaceSegs.current, addressInOldSegment(h->dataPtr));
  EXPECT_GE(slotsLeftInOldSpace(), osReserveSlots);  // an ordinary allocation never eats into the reserve
}

TEST_F(OldSpace, FindContiguousPicksTheTightestSegmentThatFits) {
  ASSERT_EQ(growOldSpace(5000), 1);
  ASSERT_EQ(growOldSpace(3000), 1);
  auto fillCurrent = [&]() { freeChunk(segmentRoom(&oldSpace)); };
  fillCurrent();
  EXPECT_EQ(findContiguousSlotsInOldSpaceSlowly(2500, 1), 1);
  EXPECT_GE(segmentRoom(&oldSpace), 2500u);
  EXPECT_LT(segmentRoom(&oldSpace), 5000u);
  fillCurrent();
  EXPECT_EQ(findContiguousSlotsInOldSpaceSlowly(4000, 1), 1);
  EXPECT_GE(segmentRoom(&oldSpace), 5000u);
  fillCurrent();
  EXPECT_EQ(findContiguousSlotsInOldSpaceSlowly(10, 1), 0);
}

// Old space grows by itself where no segment has room, up to the heap limit and past it by the
// working room for what must have its room (the low-space request then posted); a body as big
// as old space gets a segment of its own; any other big body fails, so that its primitive's
// failure collects first, and a scavenge's body that the free chunks could hold compacts first.
TEST_F(OldSpace, GrowsByItselfWhereNoSegmentHasRoom) {
  enum Limit { none, roomy, atTotal, pastWorkingRoom };
  struct Case {
    const char* name;
    uint64_t slots;      // body slots asked for
    int useReserve;      // 1: the memory manager's own (a scavenge's tenuring)
    Limit limit;
    bool fragmented;     // free chunks that together hold the body, none alone
    bool grows, own, due;  // due: a collection is due (past the limit or the pace)
  } cases[] = {
      {"a small body grows a shared segment", 10, 0, none, false, true, false, false},
      {"a body of a megabyte gets its own", ownSegmentBytes / 8, 0, none, false, true, true, false},
      {"a body as big as old space gets its own", 600000, 0, none, false, true, true, false},
      {"a body under a megabyte grows a shared segment", 50000, 0, none, false, true, false, false},
      {"a scavenge's big body grows", 50000, 1, none, false, true, false, false},
      {"a scavenge's body the free chunks could hold compacts first", 100, 1, none, true, false, false, false},
      {"under the limit", 10, 0, roomy, false, true, false, false},
      {"past the limit by the working room, a collection due", 10, 0, atTotal, false, true, false, true},
      {"past the limit and its working room", 10, 0, pastWorkingRoom, false, false, false, false},
      {"an own segment never passes the limit", 600000, 0, atTotal, false, false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    newTestHeap(1 << 19);  // 4 MB: more than the working room
    testSeams.oldSpaceStaysPut = 0;
    osReserveSlots = 0;
    if (c.fragmented)
      for (int i = 0; i < 4; i++) freeChunk(30), newOldObject(testClasses.bytes, 8);  // apart
    newOldObject(testClasses.bytes, (segmentRoom(&oldSpace) - 8) * 8);  // the room taken
    uint64_t total = oldSpaceBytes(), segments = numOldSpaceSegs();
    OldSpaceSegment* current = oldSpaceSegs.current;
    if (c.limit == roomy) oldSpaceGrowth.heapBytes = total + 2 * total + (1 << 20);
    if (c.limit == atTotal) oldSpaceGrowth.heapBytes = total;
    if (c.limit == pastWorkingRoom) oldSpaceGrowth.heapBytes = total - workingRoomBytes();
    clearRequest(requestScavenge);
    ObjectHeader* h = allocInOldSpace(testClasses.bytes, 0, c.slots * 8, 0, 0, c.useReserve);
    EXPECT_EQ(h != nullptr, c.grows);
    EXPECT_EQ(numOldSpaceSegs(), segments + (c.grows ? 1 : 0));
    EXPECT_EQ(oldSpaceGrowth.collectionDue, uint32_t(c.due ? dueLimit : dueNone));
    EXPECT_EQ(isRequested(requestScavenge) != 0, c.due) << "the scavenge request's serve collects";
    EXPECT_FALSE(isRequested(requestLowSpace)) << "the limit is judged after the collection";
    if (h == nullptr) continue;
    OldSpaceSegment* body = addressInOldSegmentData(h->dataPtr);
    ASSERT_NE(body, nullptr);
    EXPECT_EQ((body->segFlags & segOneBody) != 0, c.own);
    EXPECT_EQ(oldSpaceSegs.current == current, c.own) << "a body's own segment does not become current";
    if (c.own) {
      EXPECT_LT(segmentRoom(body), 1024u) << "just big enough";
    } else if (c.limit == none) {
      EXPECT_GE(oldSpaceBytes(), 2 * total) << "a shared segment as big as old space";
    }
    if (c.limit == roomy) { EXPECT_LE(oldSpaceBytes(), oldSpaceGrowth.heapBytes); }
    if (c.limit == atTotal) { EXPECT_LE(oldSpaceBytes(), total + workingRoomBytes()); }
    EXPECT_EQ(verifyHeap(), "");
  }
}

// A big body's segment is its own: nothing else goes in its room, and it goes back to the
// system as the body dies, however it dies (freed at once, swept by an incremental cycle, swept
// by a full collection), so that its room serves a bigger body under the limit. A big body
// that stays keeps its segment.
TEST_F(OldSpace, ABigBodysOwnSegmentGoesBackAsItDies) {
  enum Death { freedAtOnce, sweptByACycle, sweptByACollection };
  for (Death death : {freedAtOnce, sweptByACycle, sweptByACollection}) {
    SCOPED_TRACE(death);
    newTestHeap();
    testSeams.oldSpaceStaysPut = 0;
    osReserveSlots = 0;
    const uint64_t mb = 1 << 20;
    uint64_t segments = numOldSpaceSegs();
    oldSpaceGrowth.heapBytes = oldSpaceBytes() + 5 * mb;  // two bodies of 1.5 MB, or one of 1.5 and one of 3
    ObjectHeader* kept = allocInOldSpace(testClasses.bytes, 0, 3 * mb / 2, 0, 0, 0);
    ObjectHeader* dropped = allocInOldSpace(testClasses.bytes, 0, 3 * mb / 2, 0, 0, 0);
    ASSERT_TRUE(kept != nullptr && dropped != nullptr);
    int64_t slot = allocSysOopSlot();
    ASSERT_GE(slot, 0);
    registerSysOop(oopOf(kept), uint32_t(slot));
    EXPECT_EQ(numOldSpaceSegs(), segments + 2);
    OldSpaceSegment* own = addressInOldSegmentData(dropped->dataPtr);
    ASSERT_NE(own, nullptr);
    EXPECT_TRUE(own->segFlags & segOneBody);
    EXPECT_EQ(allocInOldSpace(testClasses.bytes, 0, 3 * mb, 0, 0, 0), nullptr) << "no room under the limit yet";
    if (death == freedAtOnce) recycleOldObj(dropped);
    if (death == sweptByACycle)
      while (!incMarkSweep(0, incGCUnbounded, incGCUnbounded)) {}
    if (death == sweptByACollection) { ASSERT_EQ(collectGarbage(0), 1); }
    EXPECT_EQ(numOldSpaceSegs(), segments + 1) << "the dropped body's segment went back, the kept one's stayed";
    kept = headerOf(sysOop(uint32_t(slot)));
    EXPECT_TRUE(addressInOldSegmentData(kept->dataPtr)->segFlags & segOneBody);
    EXPECT_NE(allocInOldSpace(testClasses.bytes, 0, 3 * mb, 0, 0, 0), nullptr) << "its room serves a bigger body";
    EXPECT_LE(oldSpaceBytes(), oldSpaceGrowth.heapBytes);
    registerSysOop(nilOop(), uint32_t(slot));
    EXPECT_EQ(verifyHeap(), "");
  }
}

// A segment whose table holds only free entries (what died there had no body, or an
// allocation there failed) is empty: its entries leave the free list and it goes back.
TEST_F(OldSpace, ASegmentOfFreeEntriesGoesBack) {
  testSeams.oldSpaceStaysPut = 0;
  OldSpaceSegment* home = oldSpaceSegs.current;
  OldSpaceSegment* grown = nullptr;
  while (grown == nullptr || grown == oldSpaceSegs.first) {  // the first segment always stays
    ASSERT_EQ(growOldSpace(200000), 1);
    for (OldSpaceSegment* t = oldSpaceSegs.first; t != nullptr; t = t->next)
      if (t != home && t->otLow == t->otHigh && t != oldSpaceSegs.first) grown = t;
  }
  setCurrentOldSegment(grown);
  oop a = newOldObject(testClasses.bytes, 0), b = newOldObject(testClasses.bytes, 0);
  recycleOldObj(headerOf(a));
  recycleOldObj(headerOf(b));
  setCurrentOldSegment(home);
  writeBackOldSpace();
  ASSERT_EQ(grown->otHigh - grown->otLow, 32u);
  uint64_t segments = numOldSpaceSegs(), free = oldSpaceSegs.freeOtCount;
  EXPECT_GT(releaseEmptyOldSegments(uint64_t(1) << 40), 0u);
  EXPECT_EQ(numOldSpaceSegs(), segments - 1);
  EXPECT_EQ(oldSpaceSegs.freeOtCount, free - 2);
  EXPECT_EQ(verifyHeap(), "");
}

// Old space keeps pace with what is live: shared growth stops at the pace unless its need
// goes further; past it, a big body fails (its primitive collects first) while a small one
// grows and makes a collection due, which the scavenge request's serve runs (an incremental
// cycle to its end), and which sets the pace at twice what it left live, or the floor. Growth
// past the heap limit makes a full collection due.
TEST_F(OldSpace, GrowthPastThePaceOrTheLimitMakesACollectionDue) {
  testSeams.oldSpaceStaysPut = 0;
  osReserveSlots = 0;
  int64_t classes = allocSysOopSlot();  // the image holds its classes: the collections keep them
  oop kept = oopOf(allocInOldSpace(testClasses.pointers, 0, 1024 * 8, hasPtrsBit, nilOop(), 0));
  for (uint64_t i = 0; i < 1024; i++)  // old into old: no remembered entry
    if (classTable[0][i] != 0) bodyOf(headerOf(kept))[i] = classTable[0][i];
  registerSysOop(kept, uint32_t(classes));
  auto fillEverySegment = [] {  // in bodies too small for segments of their own
    writeBackOldSpace();
    for (OldSpaceSegment* s = oldSpaceSegs.first; s != nullptr; s = s->next) {
      setCurrentOldSegment(s);
      while (segmentRoom(&oldSpace) > 16)
        newOldObject(testClasses.bytes, std::min<uint64_t>(segmentRoom(&oldSpace) - 8, 1 << 15) * 8);
    }
  };
  auto growForABody = [] { return allocInOldSpace(testClasses.bytes, 0, 64 << 10, 0, 0, 0) != nullptr; };
  oldSpaceGrowth.paceBytes = oldSpaceBytes() + 2 * workingRoomBytes();
  fillEverySegment();
  clearRequest(requestScavenge);
  ASSERT_TRUE(growForABody());
  EXPECT_GT(numOldSpaceSegs(), 1u);
  EXPECT_LE(oldSpaceBytes(), oldSpaceGrowth.paceBytes + pdGetPagesize()) << "grown up to the pace";
  EXPECT_EQ(oldSpaceGrowth.collectionDue, uint32_t(dueNone));
  oldSpaceGrowth.paceBytes = oldSpaceBytes();  // at its pace, give or take the platform's rounding
  fillEverySegment();
  uint64_t segments = numOldSpaceSegs();
  EXPECT_FALSE(growForABody()) << "a collection comes first";
  EXPECT_EQ(numOldSpaceSegs(), segments);
  ASSERT_NE(allocInOldSpace(testClasses.bytes, 0, smallBodyLimitBytes, 0, 0, 0), nullptr) << "a small body has its room";
  EXPECT_GT(oldSpaceBytes(), oldSpaceGrowth.paceBytes);
  EXPECT_EQ(oldSpaceGrowth.collectionDue, uint32_t(duePace));
  ASSERT_TRUE(isRequested(requestScavenge));
  uint64_t collections = globalCollector.numGCs, cycles = incCollector.numIncGCs;
  clearRequest(requestScavenge);
  serveScavengeRequest();
  EXPECT_EQ(incCollector.numIncGCs, cycles + 1);
  EXPECT_EQ(globalCollector.numGCs, collections) << "the pace needs no full collection";
  EXPECT_EQ(oldSpaceGrowth.collectionDue, uint32_t(dueNone));
  EXPECT_EQ(oldSpaceGrowth.paceBytes, paceFloorBytes) << "a small heap paces at the floor";
  oop big = oopOf(allocInOldSpace(testClasses.pointers, 0, 2 * paceFloorBytes, 0, nilOop(), 0));
  int64_t slot = allocSysOopSlot();
  registerSysOop(big, uint32_t(slot));
  ASSERT_EQ(collectGarbage(0), 1);
  EXPECT_GE(oldSpaceGrowth.liveBytes, 2 * paceFloorBytes);
  EXPECT_EQ(oldSpaceGrowth.paceBytes, paceFactor * oldSpaceGrowth.liveBytes);
  oldSpaceGrowth.heapBytes = oldSpaceBytes();
  fillEverySegment();
  ASSERT_TRUE(growForABody()) << "the working room takes it past the limit";
  EXPECT_EQ(oldSpaceGrowth.collectionDue, uint32_t(dueLimit));
  serveScavengeRequest();
  EXPECT_EQ(globalCollector.numGCs, collections + 1) << "past the limit everything is collected";
  EXPECT_EQ(oldSpaceGrowth.collectionDue, uint32_t(dueNone));
  EXPECT_LE(oldSpaceBytes(), oldSpaceGrowth.heapBytes) << "what was dropped went back";
  EXPECT_FALSE(isRequested(requestLowSpace)) << "what is live fits";
  registerSysOop(nilOop(), uint32_t(slot));
  registerSysOop(nilOop(), uint32_t(classes));
}

// Primitive 324 tells the engine the heap limit; primitive 323 grows no further than it.
TEST_F(OldSpace, HeapLimitPrimitivesBoundGrowth) {
  oop r = nilOop();
  EXPECT_TRUE(callPrimitive(324, r, {smallIntegerFor(-1)}).failed);
  EXPECT_TRUE(callPrimitive(324, r, {trueOop()}).failed);
  uint64_t total = oldSpaceBytes();
  EXPECT_EQ(callPrimitive(324, r, {smallIntegerFor(int64_t(total + (1 << 20)))}).result, r);
  EXPECT_EQ(oldSpaceGrowth.heapBytes, total + (1 << 20));
  EXPECT_EQ(callPrimitive(323, r, {smallIntegerFor(8 << 20)}).result, trueOop());
  EXPECT_LE(oldSpaceBytes(), oldSpaceGrowth.heapBytes);
  EXPECT_GT(oldSpaceBytes(), total + (1 << 19));
  EXPECT_EQ(callPrimitive(323, r, {smallIntegerFor(8 << 20)}).result, falseOop());
  EXPECT_EQ(callPrimitive(323, r, {smallIntegerFor(0)}).result, trueOop());
  EXPECT_EQ(callPrimitive(120, r, {}).result, smallIntegerFor(int64_t(total + (1 << 20))));
  EXPECT_EQ(callPrimitive(121, r, {smallIntegerFor(8 << 20)}).result, falseOop());
  EXPECT_EQ(callPrimitive(121, r, {smallIntegerFor(1 << 10)}).result, trueOop());
  EXPECT_TRUE(callPrimitive(121, r, {smallIntegerFor(-1)}).failed);
  EXPECT_EQ(callPrimitive(324, r, {smallIntegerFor(0)}).result, r);
  EXPECT_EQ(callPrimitive(120, r, {}).result, smallIntegerFor(0)) << "0: no limit";
  EXPECT_EQ(callPrimitive(121, r, {smallIntegerFor(int64_t(1) << 50)}).result, trueOop());
  EXPECT_EQ(callPrimitive(323, r, {smallIntegerFor(8 << 20)}).result, trueOop());
}

TEST_F(OldSpace, PrimitivesCheckTheirArgumentsAndAct) {
  oop r = nilOop();
  PrimOutcome o = callPrimitive(409, r, {smallIntegerFor(-8)});
  EXPECT_TRUE(o.failed);
  EXPECT_EQ(o.errorOop, primErrorAt(3));
  EXPECT_EQ(o.numArgs, 1u);
  o = callPrimitive(409, r, {smallIntegerFor(800)});
  EXPECT_FALSE(o.failed);
  EXPECT_EQ(o.result, r);
  EXPECT_EQ(osReserveSlots, 100u);
  osReserveSlots = 0;
  uint64_t top = oldSpace.dataTop;
  o = callPrimitive(328, r, {smallIntegerFor(7)});
  EXPECT_EQ(o.result, trueOop());
  EXPECT_EQ(oldSpace.dataTop, top);  // fewer than 8 bytes: nothing carved
  o = callPrimitive(328, r, {smallIntegerFor(803)});
  EXPECT_EQ(o.result, trueOop());
  EXPECT_EQ(oldSpaceSegs.treeRoot, top);
  EXPECT_TRUE(callPrimitive(328, r, {trueOop()}).failed);
  EXPECT_EQ(callPrimitive(323, r, {smallIntegerFor(80000)}).result, trueOop());
  EXPECT_EQ(callPrimitive(323, r, {smallIntegerFor(80000)}).result, trueOop());
  EXPECT_EQ(numOldSpaceSegs(), 3u);
  EXPECT_TRUE(callPrimitive(323, r, {smallIntegerFor(-1)}).failed);
  // The first segment by address is never given back; the platform places the new ones,
  // so at least one of the two empty segments follows another and goes back.
  o = callPrimitive(329, r, {smallIntegerFor(1 << 20)});
  EXPECT_FALSE(o.failed);
  EXPECT_LE(numOldSpaceSegs(), 2u);
  EXPECT_GE(smallIntegerValue(o.result), 80000);
  EXPECT_EQ(smallIntegerValue(callPrimitive(329, r, {smallIntegerFor(0)}).result), 0);
}

// A randomised run over objects, with references among them and from old holders to new
// objects, checked by the verifier after every step.
TEST_F(OldSpace, RandomisedRunKeepsEveryInvariant) {
  std::mt19937_64 rng(12345);
  std::vector<oop> live;
  auto pick = [&]() { return live[rng() % live.size()]; };
  auto forget = [&](oop dead) {
    for (oop o : live)
      if (hasPtrs(headerOf(o)) && headerOf(o)->dataPtr != 0)
        for (uint64_t i = 0, n = bodyWordsOf(headerOf(o)); i < n; i++)
          if (bodyOf(headerOf(o))[i] == dead) bodyOf(headerOf(o))[i] = nilOop();
  };
  for (int step = 0; step < 3000; step++) {
    uint64_t op = rng() % 100;
    if (op < 40 || live.size() < 5) {
      uint64_t n = rng() % 8 == 0 ? 200 + rng() % 2000 : rng() % 40;
      live.push_back(newOldObject(rng() % 2 ? testClasses.pointers : testClasses.bytes, n));
    } else if (op < 60) {
      oop dead = pick();
      live.erase(std::find(live.begin(), live.end(), dead));
      forget(dead);
      recycleOldObj(headerOf(dead));
    } else if (op < 70) {
      growOldObject(headerOf(pick()), 1 + rng() % 300, 1);
    } else if (op < 80) {
      shrinkOldObject(headerOf(pick()), rng() % 300, 0);
    } else if (op < 95) {
      oop holder = pick();
      ObjectHeader* h = headerOf(holder);
      if (!hasPtrs(h) || h->dataPtr == 0) continue;
      oop value = rng() % 4 == 0 ? newNewObject(testClasses.object, 0) : pick();
      storeSlot(holder, rng() % bodyWordsOf(h), value, __FILE__, __LINE__);
    } else if (op < 97) {
      oop bytes = smallIntegerFor(int64_t(8000 + rng() % 400000));
      ASSERT_EQ(callPrimitive(323, nilOop(), {bytes}).result, trueOop());
    } else if (op < 98) {
      callPrimitive(329, nilOop(), {smallIntegerFor(int64_t(rng() % 800000))});
    } else {
      callPrimitive(328, nilOop(), {smallIntegerFor(int64_t(rng() % 4000))});
    }
    std::string faults = verifyHeap();
    ASSERT_EQ(faults, "") << "after step " << step << " (operation " << op << ")";
  }
}

}  // namespace

namespace {

uint64_t relocationDelta;
uint64_t relocateByDelta(uint64_t a) { return a + relocationDelta; }

// In-order sizes of the tree, each node's chain length after it; parent links checked.
void treeShape(uint64_t node, uint64_t parent, std::vector<uint64_t>& out) {
  if (node == 0) return;
  FreeChunk* c = reinterpret_cast<FreeChunk*>(node);
  EXPECT_EQ(c->parent, parent);
  treeShape(c->smaller, node, out);
  uint64_t chain = 0;
  for (uint64_t k = node; k != 0; k = reinterpret_cast<FreeChunk*>(k)->next) chain++;
  out.push_back(c->sizeWord >> 3);
  out.push_back(chain);
  treeShape(c->larger, node, out);
}

std::vector<uint64_t> freeShape() {
  std::vector<uint64_t> shape;
  for (uint64_t head : oldSpaceSegs.lists) {
    uint64_t n = 0;
    for (uint64_t c = head; c != 0; c = *reinterpret_cast<uint64_t*>(c)) n++;
    shape.push_back(n);
  }
  treeShape(oldSpaceSegs.treeRoot, 0, shape);
  return shape;
}

TEST_F(OldSpace, FreeListsSurviveASnapshotAndARelocatedLoad) {
  for (uint64_t n : {3, 3, 10, 64, 65, 200, 90, 200, 500, 90, 120}) {
    freeChunk(n);
    freeChunk(1);  // keeps neighbours apart
  }
  ASSERT_EQ(prepareThreadedFreeListForSnapshot(), 1);
  EXPECT_GE(reinterpret_cast<FreeChunk*>(threadedDataForSnapshot)->sizeWord >> 3, 70u);
  heapSegs = oldSpaceSegs;
  const OldSpaceSegs& saved = *heapSegs;
  std::vector<uint64_t> shape = freeShape();
  oldSpaceSegs.treeRoot = 0;
  memset(oldSpaceSegs.lists, 0, sizeof oldSpaceSegs.lists);
  oldSpaceSegs.listBits = 0;
  updateThreadedDataPointers(nullptr);
  EXPECT_EQ(oldSpaceSegs.treeRoot, saved.treeRoot);
  EXPECT_EQ(memcmp(oldSpaceSegs.lists, saved.lists, sizeof saved.lists), 0);
  EXPECT_EQ(verifyHeap(), "");

  // The segment's data copied elsewhere, as a load at another address would place it.
  uint64_t bytes = oldSpace.dataTop - oldSpace.dataStart;
  std::vector<uint64_t> copy(bytes / 8);
  memcpy(copy.data(), reinterpret_cast<void*>(oldSpace.dataStart), bytes);
  relocationDelta = reinterpret_cast<uint64_t>(copy.data()) - oldSpace.dataStart;
  threadedDataForSnapshot += relocationDelta;
  OldSpaceSegment inPlace = oldSpace;  // the loaded segment's data is the copy
  oldSpace.dataStart += relocationDelta;
  oldSpace.dataTop += relocationDelta;
  EXPECT_EQ(updateThreadedDataPointers(relocateByDelta), 1);
  oldSpace = inPlace;
  writeBackOldSpace();
  EXPECT_EQ(freeShape(), shape);
  for (uint64_t head : oldSpaceSegs.lists)
    for (uint64_t c = head; c != 0; c = *reinterpret_cast<uint64_t*>(c))
      EXPECT_TRUE(c >= uint64_t(reinterpret_cast<uint64_t>(copy.data())) &&
                  c < reinterpret_cast<uint64_t>(copy.data()) + bytes);
}

// Memory statistics: summary slots agree with the per-segment tail and with the spaces
// themselves; declared extra slots, the counter reset and the argument checks.
TEST_F(OldSpace, MemoryStatisticsDescribeEverySpace) {
  ASSERT_EQ(callPrimitive(323, nilOop(), {smallIntegerFor(80000)}).result, trueOop());
  freeChunk(5);
  freeChunk(300);
  oop stats62 = classAt(newTestClass(formatIndexable | formatPointers | 62));
  oop stats70 = classAt(newTestClass(formatIndexable | formatPointers | 70));
  oop stats64 = classAt(newTestClass(formatIndexable | formatPointers | 64));
  uint64_t oldSegs = numOldSpaceSegs(), fixedSegs = numFixedSpaceSegs();
  ASSERT_EQ(oldSegs, 2u);
  auto value = [](oop stats, uint64_t slot) {
    oop v = slotOf(stats, slot);
    EXPECT_TRUE(isSmallInteger(v)) << slot;
    return uint64_t(smallIntegerValue(v));
  };

  fragSplits = 7;
  scavenger.tenureThreshold = 100;
  stackSpaceSlots = 3072;
  kernelSlots[slotsCode] = 25000;
  uint64_t edenBytes = eden.end - eden.start;
  PrimOutcome o = callPrimitive(326, stats62, {falseOop()});
  ASSERT_FALSE(o.failed);
  oop s = o.result;
  EXPECT_EQ(byteSizeOf(headerOf(s)), (62 + 3 * (oldSegs + fixedSegs)) * 8);
  EXPECT_EQ(value(s, 0), 16u);
  EXPECT_EQ(value(s, 5), edenBytes);
  EXPECT_EQ(value(s, 10), 800u);
  EXPECT_EQ(value(s, 15), 40u);
  EXPECT_EQ(value(s, 17), oldSpaceSegs.freeChunks);
  EXPECT_EQ(value(s, 20), 7u);
  EXPECT_EQ(slotOf(s, 23), characterFor(incCollector.currentIncGCState));
  EXPECT_EQ(value(s, 43), oldSegs);
  EXPECT_EQ(value(s, 48), 3072u * 8);
  EXPECT_EQ(value(s, 49), 25000u * 8);
  EXPECT_EQ(value(s, 56), fixedSegs);
  EXPECT_EQ(slotOf(s, 61), nilOop());
  uint64_t sums[3] = {0, 0, 0};
  for (uint64_t k = 0; k < 3 * oldSegs; k++) sums[k % 3] += value(s, 62 + k);
  EXPECT_EQ(sums[0], value(s, 40));
  EXPECT_EQ(sums[1], value(s, 41));
  EXPECT_EQ(sums[2], value(s, 42));
  uint64_t fixedBytes = 0;
  for (uint64_t k = 0; k < fixedSegs; k++) fixedBytes += value(s, 62 + 3 * oldSegs + 3 * k);
  EXPECT_EQ(fixedBytes, value(s, 57));
  EXPECT_EQ(fragSplits, 7u);  // false leaves the counters

  o = callPrimitive(326, stats70, {trueOop()});
  ASSERT_FALSE(o.failed);
  s = o.result;
  EXPECT_EQ(byteSizeOf(headerOf(s)), (70 + 3 * oldSegs + 4 * fixedSegs) * 8);
  EXPECT_EQ(value(s, 20), 7u);  // read before the reset
  EXPECT_EQ(fragSplits, 0u);
  uint64_t room = 0;
  writeBackOldSpace();
  for (OldSpaceSegment* g = oldSpaceSegs.first; g != nullptr; g = g->next) room = std::max(room, segmentRoom(g));
  EXPECT_EQ(value(s, 62), std::max<uint64_t>(room, 300) * 8);
  for (uint64_t slot = 63; slot <= 68; slot++) EXPECT_EQ(value(s, slot), 0u) << slot;
  EXPECT_EQ(slotOf(s, 69), nilOop());
  FixedSpaceSegment* last = fixedSpaceSegs.first;
  EXPECT_EQ(value(s, 70 + 3 * oldSegs + 3), maximalFreeSlotsInFixedSpaceSeg(last) * 8);

  s = callPrimitive(326, stats64, {falseOop()}).result;
  ASSERT_NE(s, oop(0));
  EXPECT_TRUE(isSmallInteger(slotOf(s, 62)));
  EXPECT_EQ(slotOf(s, 63), nilOop());

  struct Refusal {
    oop receiver, argument;
    uint32_t code;
  } refusals[] = {
      {nilOop(), falseOop(), 5},
      {smallIntegerFor(3), falseOop(), 5},
      {classAt(newTestClass(formatIndexable | formatPointers | 61)), falseOop(), 5},
      {classAt(newTestClass(formatPointers | 62)), falseOop(), 5},
      {classAt(newTestClass(formatIndexable | 62)), falseOop(), 5},
      {stats62, smallIntegerFor(1), 3},
  };
  for (const Refusal& r : refusals) {
    PrimOutcome f = callPrimitive(326, r.receiver, {r.argument});
    EXPECT_TRUE(f.failed);
    EXPECT_EQ(f.errorOop, primErrorAt(r.code));
  }
}

// Perm space's row: its area (slot 50), its entries (51) and the bytes of their bodies (52).
// Three more perm objects, of 8, 16 and no body bytes, add three entries and 24 bytes, and the
// area stays as it was.
TEST_F(OldSpace, MemoryStatisticsCountPermSpace) {
  ASSERT_TRUE(permSpaceExists);
  oop statsClass = classAt(newTestClass(formatIndexable | formatPointers | 62));
  auto figures = [&] {
    PrimOutcome o = callPrimitive(326, statsClass, {falseOop()});
    EXPECT_FALSE(o.failed);
    std::vector<int64_t> v;
    for (uint64_t slot : {50, 51, 52}) {
      oop f = o.failed ? nilOop() : slotOf(o.result, slot);
      EXPECT_TRUE(isSmallInteger(f)) << slot;
      v.push_back(isSmallInteger(f) ? smallIntegerValue(f) : -1);
    }
    return v;
  };
  std::vector<int64_t> before = figures();
  for (uint64_t bytes : {8, 16, 0}) ASSERT_NE(allocInPermSpace(testClasses.bytes, 0, bytes, 0, 0), nullptr);
  std::vector<int64_t> after = figures();
  EXPECT_EQ(after[0], before[0]) << "the area";
  EXPECT_EQ(after[1], before[1] + 3) << "the entries";
  EXPECT_EQ(after[2], before[2] + 24) << "the body bytes";
}

// Each counter reaches its own slot, and the new and survivor spaces' and large space's rows
// say what those spaces hold: two large objects, one of a new owner and one of an old, each
// with a table entry of 40 bytes beside the entry of the free block at the end.
TEST_F(OldSpace, MemoryStatisticsRowsCarryTheirFigures) {
  ASSERT_EQ(numLargeSpaceObjects(), 0u);
  ObjectHeader* young = allocInLargeSpace(classIndexByteArray, 3000, 0, 0);
  ObjectHeader* moved = allocInLargeSpace(classIndexByteArray, 4001, 0, 0);
  ASSERT_TRUE(young != nullptr && moved != nullptr);
  ObjectHeader* old = allocInOldSpace(classIndexByteArray, 0, 0, 0, noFill, 1);
  *old = *moved;  // the second body's owner is an old header
  reRegisterLargeObj(moved, old);
  recycleNewOtEntry(moved, 0);
  IncCollector& ic = incCollector;
  uint64_t* counters[] = {&fragFailedSearches, &fragSplits, &fragExactFits, &fragProbes, &ic.incGCMarkCount,
                          &ic.incGCMarkBytes, &ic.incGCWeakCount, &ic.incGCWeakBytes, &incUnmarkCount, &ic.incGCWeakNilCount,
                          &ic.incGCWeakNilBytes, &memoryStats.incSweepEntriesScanned, &memoryStats.incSweepObjectsFreed,
                          &memoryStats.incSweepBytesFreed, &globalCollector.lowSpaceLimit, &scavenger.numScavenges, &ic.numIncGCs,
                          &globalCollector.numGCs, &numOldCompactions, &globalCollector.numGlobalGCs, &memoryStats.stackCompactCount,
                          &globalCollector.numMarkStackOverflows, &globalCollector.numWeakObjectListOverflows,
                          &memoryStats.numCompactNMethods, &ic.incGCAbortedCount, &ic.incGCMarkStackOverflows,
                          &largeSpace.tenureThresholdWords};
  const uint32_t counterSlots[] = {19, 20, 21, 22, 24, 25, 26, 27, 28, 29, 30, 33, 34,
                                   35, 39, 44, 45, 46, 47, 55, 63, 64, 65, 66, 67, 68, 13};
  static_assert(sizeof counters / sizeof counters[0] == sizeof counterSlots / sizeof counterSlots[0]);
  std::vector<uint64_t> saved;
  for (uint64_t k = 0; k < std::size(counters); k++) saved.push_back(*counters[k]), *counters[k] = 1000 + k;
  oop statsClass = classAt(newTestClass(formatIndexable | formatPointers | 70));
  uint64_t edenUsed = eden.allocPtr - eden.start;
  PrimOutcome o = callPrimitive(326, statsClass, {falseOop()});
  for (uint64_t k = 0; k < std::size(counters); k++) *counters[k] = saved[k];
  ASSERT_FALSE(o.failed);
  auto value = [&](uint64_t slot) {
    oop v = slotOf(o.result, slot);
    EXPECT_TRUE(isSmallInteger(v)) << slot;
    return uint64_t(smallIntegerValue(v));
  };
  for (uint64_t k = 0; k < std::size(counters); k++) {
    uint64_t want = counterSlots[k] == 13 ? 8 * (1000 + k) : 1000 + k;  // the threshold in bytes
    EXPECT_EQ(value(counterSlots[k]), want) << "slot " << counterSlots[k];
  }
  const uint64_t youngBlock = 3000 / 8 + 1, oldBlock = (4001 + 7) / 8 + 1;  // body words and the owner word
  const struct {
    uint32_t slot;
    uint64_t want;
    const char* what;
  } rows[] = {
      {5, eden.end - eden.start, "eden's size"},
      {6, edenUsed, "eden's used bytes"},
      {8, pastSpace.end - pastSpace.start, "a survivor space's size"},
      {9, 0, "the empty survivor space's used bytes"},
      {12, (youngBlock + oldBlock + 3 * btEntryWords) * 8, "large space's used bytes, table entries included"},
      {14, 2, "large objects"},
      {15, 40, "a table entry's bytes"},
  };
  for (const auto& r : rows) EXPECT_EQ(value(r.slot), r.want) << r.what;
  EXPECT_EQ(value(11) % 8, 0u);
  EXPECT_GE(value(11), value(12)) << "the large area holds what is used";
}

}  // namespace
