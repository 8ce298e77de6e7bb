// Compiled methods: the header's decoder on raw bytes at the edges of both forms, the frame
// size a header fixes, and the fit of a stable context's words to its frame at every bound
// (depth, room, contents, a primitive's answer, the code's frame words and the objects it
// reads unchecked).
#include <gtest/gtest.h>

#include <vector>

#include "mman/heapVerifier.h"
#include "mman/mmMethodHeader.h"
#include "mman/mmSysOop.h"
#include "mman/testHeap.h"

namespace {

TEST(MethodHeader, HeaderBytesDecodeAtTheEdgesOfBothForms) {
  struct Case {
    std::vector<uint8_t> bytes;
    bool decodes;
    MethodHeader expected;  // numArgs, numTemps, frameSize, headerBytes, block, context, unwind, handler
  } cases[] = {
      {{}, false, {}},
      {{0x2D}, true, {3, 1, 0, 1, true, false, false, false}},
      {{0x1F}, true, {3, 3, 12, 1, false, false, false, false}},       // F: a frame of 12
      {{0x0C}, true, {3, 0, 0, 1, false, false, false, false}},        // bits 3 and 2 count arguments here
      {{0x80, 5, 6}, false, {}},                                       // a long header one byte short
      {{0x80, 5, 6, 0}, true, {5, 6, 0, 4, false, false, false, false}},
      {{0x90, 1, 20, 0}, true, {1, 20, 12, 4, false, true, false, false}},  // a context receiver's 0 is 12
      {{0x90, 1, 20, 30}, true, {1, 20, 30, 4, false, true, false, false}},
      {{0xAC, 2, 0, 13}, true, {2, 0, 13, 4, true, false, true, true}},
      {{0x84, 255, 253, 255}, true, {255, 253, 255, 4, false, false, false, true}},
      // More temporaries than a frame's byte holds, whatever frame size the header gives.
      {{0x80, 0, 254, 0}, false, {}},
      {{0x84, 255, 255, 255}, false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bytes.empty() ? -1 : int(c.bytes[0]));
    MethodHeader h;
    ASSERT_EQ(decodeMethodHeader(c.bytes.data(), c.bytes.size(), &h), c.decodes);
    if (!c.decodes) continue;
    const MethodHeader& e = c.expected;
    EXPECT_EQ(h.numArgs, e.numArgs);
    EXPECT_EQ(h.numTemps, e.numTemps);
    EXPECT_EQ(h.frameSize, e.frameSize);
    EXPECT_EQ(h.headerBytes, e.headerBytes);
    EXPECT_EQ(h.isBlock, e.isBlock);
    EXPECT_EQ(h.contextReceiver, e.contextReceiver);
    EXPECT_EQ(h.isUnwind, e.isUnwind);
    EXPECT_EQ(h.isHandler, e.isHandler);
  }
}

// The header's own size stays; temporaries give at least 12 and two words more than they
// count; a context receiver a frame too; else the translator decides (0). The room is never
// below the 12 words every context's contents hold.
TEST(MethodHeader, FrameSizeAndRoomAtTheirEdges) {
  struct Case {
    uint32_t frameSize, numTemps;
    bool contextReceiver;
    uint32_t size;
    uint64_t room;
  } cases[] = {
      {0, 0, false, 0, 12},  {0, 10, false, 12, 12},  {0, 11, false, 13, 13},
      {0, 0, true, 12, 12},  {20, 40, false, 20, 20}, {5, 0, false, 5, 12},
  };
  for (const Case& c : cases) {
    uint32_t size = methodFrameSize(c.frameSize, c.numTemps, c.contextReceiver);
    EXPECT_EQ(size, c.size) << c.frameSize << " " << c.numTemps << " " << c.contextReceiver;
    EXPECT_EQ(frameRoom(size), c.room) << c.frameSize << " " << c.numTemps;
  }
}

class MethodHeaderFit : public ::testing::Test {
 protected:
  void SetUp() override { newTestHeap(); }
  void TearDown() override {
    EXPECT_EQ(verifyHeap(), "");
    freeTestHeap();
  }
  // A stable context's slots (the class does not matter to the fit) over contents of words
  // words (0: nil), each a SmallInteger.
  oop context(oop depth, uint64_t words, oop pc) {
    oop contents = nilOop();
    if (words != 0) {
      contents = newOldObject(testClasses.pointers, words);
      for (uint64_t i = 0; i < words; i++) bodyOf(headerOf(contents))[i] = smallIntegerFor(int64_t(i));
    }
    oop c = newOldObject(testClasses.pointers, contextNamedSlots);
    const oop named[contextNamedSlots] = {nilOop(), pc, nilOop(), nilOop(), depth, contents};
    for (uint32_t i = 0; i < contextNamedSlots; i++) bodyOf(headerOf(c))[i] = named[i];
    return c;
  }
};

// Depth from the arguments and temporaries (and a primitive's answer at its return) up to the
// room, and no more than the contents hold.
TEST_F(MethodHeaderFit, DepthFitsBetweenTheLocalsAndTheRoom) {
  const MethodFrame stacked = {4, 1, 12, false}, prim = {0, 0, 12, true}, large = {1, 2, 30, false};
  struct Case {
    const MethodFrame* frame;
    oop depth;
    uint64_t contentsWords;
    int64_t pc;
    bool fits;
  } cases[] = {
      {&stacked, smallIntegerFor(5), 12, 9, true},    // the arguments and the temporary
      {&stacked, smallIntegerFor(4), 12, 9, false},   // one short of them
      {&stacked, smallIntegerFor(12), 12, 9, true},   // the whole room
      {&stacked, smallIntegerFor(13), 13, 9, false},  // past it
      {&stacked, smallIntegerFor(8), 7, 9, false},    // more than the contents hold
      {&stacked, nilOop(), 12, 9, false},
      {&stacked, smallIntegerFor(-1), 12, 9, false},
      {&prim, smallIntegerFor(0), 0, 4, false},       // the answer missing at the primitive's return
      {&prim, smallIntegerFor(1), 12, 4, true},
      {&prim, smallIntegerFor(0), 0, 5, true},        // past the primitive: none
      {&large, smallIntegerFor(30), 30, 9, true},
      {&large, smallIntegerFor(31), 31, 9, false},
  };
  for (const Case& c : cases) {
    oop ctx = context(c.depth, c.contentsWords, smallIntegerFor(c.pc));
    EXPECT_EQ(contextFitsFrame(headerOf(ctx), *c.frame, nullptr), c.fits)
        << "depth " << int64_t(c.depth) << " contents " << c.contentsWords << " pc " << c.pc;
  }
}

// Where the code at the pc is known: its frame words plus the stacked arguments are the
// depth (where it says them), and an object in a local that it reads unchecked is nil or
// reaches as far (not nil where the code there took it as checked already); a word past the
// locals is not looked at.
TEST_F(MethodHeaderFit, CodeAtThePcTakesTheWordsAndReachesIntoTheLocals) {
  const MethodFrame stacked = {4, 1, 12, false}, plain = {1, 2, 12, false};
  const uint32_t noReach[5] = {0, 0, 0, 0, 0}, reach[3] = {0, 3, 0};
  oop bytes = newOldObject(testClasses.bytes, 24);
  struct Case {
    const MethodFrame* frame;
    uint64_t depth, frameWords;
    const uint32_t* reach;
    uint64_t locals;
    oop holder;  // local 1 (0: as made)
    bool fits;
    uint64_t checkedLocal = 0;
  } cases[] = {
      {&stacked, 8, 6, noReach, 5, 0, true},  // two arguments stacked above the return pc
      {&stacked, 8, 5, noReach, 5, 0, false},
      {&stacked, 8, 7, noReach, 5, 0, false},
      {&plain, 4, 4, reach, 3, newOldObject(testClasses.pointers, 3), true},
      {&plain, 4, 4, reach, 3, newOldObject(testClasses.pointers, 2), false},
      {&plain, 4, 4, reach, 3, nilOop(), true},
      {&plain, 4, 4, reach, 3, nilOop(), false, 2},
      {&plain, 4, 4, reach, 3, newOldObject(testClasses.pointers, 3), true, 2},
      {&plain, 4, 4, reach, 3, smallIntegerFor(3), false},
      {&plain, 4, 4, reach, 3, bytes, false},
      {&plain, 4, 4, reach, 1, smallIntegerFor(3), true},  // local 1 not among those it reads
      // Where the code does not say its frame words (a loop head), any depth the frame holds,
      // its holders all the same.
      {&plain, 6, frameWordsUnsaid, noReach, 3, 0, true},
      {&plain, 4, frameWordsUnsaid, reach, 3, newOldObject(testClasses.pointers, 3), true},
      {&plain, 4, frameWordsUnsaid, reach, 3, smallIntegerFor(3), false},
  };
  for (const Case& c : cases) {
    oop ctx = context(smallIntegerFor(int64_t(c.depth)), 12, smallIntegerFor(9));
    if (c.holder != 0) bodyOf(headerOf(slotOf(ctx, ctxContents)))[1] = c.holder;
    ResumeNeeds needs = {c.frameWords, c.reach, c.locals, c.checkedLocal};
    EXPECT_EQ(contextFitsFrame(headerOf(ctx), *c.frame, &needs), c.fits)
        << "depth " << c.depth << " words " << c.frameWords << " holder " << c.holder;
  }
}

}  // namespace
