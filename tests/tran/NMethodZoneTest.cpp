// Native-method zone: layout, bump and first-fit allocation, shortening, the permanent and
// list areas, block lookup by address, and the listings.
#include <gtest/gtest.h>

#include <cinttypes>
#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

#include "support/testFiles.h"
#include "support/testZone.h"
#include "tran/nmUpkeep.h"

namespace {

constexpr uint64_t cacheBytes = 2048 * 16;

// A code area in ordinary memory (nothing here runs the code) with a zone of zoneBytes.
struct Zone {
  // Declared first, so it is built before the constructor body calls initNMethodAlloc and replaces
  // the zone globals.
  SavedNMethodZone saved;
  std::vector<uint8_t> area;
  // The 64 spare bytes cover the up to 15 bytes lost when the base is rounded up to 16, with room
  // to spare, so base + 3 + cacheBytes + zoneBytes stays inside the vector.
  explicit Zone(uint64_t zoneBytes) : area(3 + cacheBytes + zoneBytes + 64) {
    // Rounds the buffer start up to a multiple of 16: a start of 0x1009 gives 0x1018 & ~15 =
    // 0x1010.
    uint64_t base = (reinterpret_cast<uint64_t>(area.data()) + 15) & ~uint64_t(15);
    // nmHooks is global, so it is reset to an empty set before each zone is set up and hooks left
    // by one test do not reach the next.
    nmHooks = NMethodZoneHooks{};
    // The first 3 bytes become the stub at icacheStubAddress and cacheBytes follow; the layout
    // test expects the zone's bottom at or after that point.
    initNMethodAlloc(base, 3 + cacheBytes + zoneBytes);
  }
};

// These convert between a block header pointer and the uint64_t address form that the nmZone
// fields and the zone calls use.
uint64_t addr(const NMethodHeader* b) { return reinterpret_cast<uint64_t>(b); }
NMethodHeader* at(uint64_t a) { return reinterpret_cast<NMethodHeader*>(a); }

// The chain from bottom ends exactly at free and its free blocks sum to holes bytes. (First
// fit may move holes start past holes it passed over; compaction reclaims those.)
void checkChain() {
  // Walks the blocks from bottom in address order, each block's size giving the step to the next
  // header.
  uint64_t p = nmZone.bottom, holes = 0;
  while (p < nmZone.free) {
    const NMethodHeader* b = at(p);
    uint64_t step = nMethodBlockSize(b);
    // A step smaller than a header would send the walk backwards or keep it in place, so the walk
    // stops here before it can loop.
    ASSERT_GE(step, nMethodHeaderSize) << "damaged step at " << p - nmZone.bottom;
    ASSERT_EQ(step % 16, 0u);
    // A usedSize of 0 marks a free block. Such blocks must add up to holesBytes.
    if (b->usedSize == 0) holes += step;
    p += step;
  }
  // A block whose size crosses free would end the walk past free rather than on it.
  ASSERT_EQ(p, nmZone.free);
  ASSERT_EQ(holes, nmZone.holesBytes);
  // This is free <= list: bump allocation and the list must not have crossed.
  ASSERT_LE(nmZone.free + nmZoneReserve, nmZone.list + nmZoneReserve);
  ASSERT_LE(nmZone.list, nmZone.top);
}

// Uses up the bump space with the smallest real blocks (a header and a little code) so that
// the next request must come from a hole.
void fillBumpSpace() {
  while (nmZone.free + 48 + nmZoneReserve < nmZone.list) nMethodAlloc(48);
}

TEST(NMethodZone_Layout, StubCacheAndAlignedZone) {
  Zone z(4096);
  const uint8_t* stub = reinterpret_cast<const uint8_t*>(icacheStubAddress);
  EXPECT_EQ(stub[0], 0xEB);
  EXPECT_EQ(stub[1], 0x00);
  EXPECT_EQ(stub[2], 0xC3);
  EXPECT_EQ(nmZone.bottom % 16, 0u);
  // The zone starts after the 3-byte stub and the cache bytes, rounded up to 16.
  EXPECT_GE(nmZone.bottom, icacheStubAddress + 3 + cacheBytes);
  EXPECT_EQ(nmZone.top % 16, 0u);
  EXPECT_EQ(nmZone.free, nmZone.bottom);
  EXPECT_EQ(nmZone.list, nmZone.top);
  // Before any permanent allocation, minNZoneRTPC is one byte below top. The permanent-area test
  // shows it then follows each permanent block.
  EXPECT_EQ(minNZoneRTPC, nmZone.top - 1);
}

TEST(NMethodZone_Alloc, BumpsWhileRoomAndNeverLooksAtHoles) {
  Zone z(4096);
  // 100 bytes round up to 112, the next multiple of 16, and a fresh block carries mark 255.
  NMethodHeader* a = nMethodAlloc(100);
  NMethodHeader* b = nMethodAlloc(112);
  nMethodAlloc(64);
  EXPECT_EQ(a->usedSize, 112u);
  EXPECT_EQ(a->mark, 255);
  nMethodDealloc(b);  // an exactly fitting hole
  NMethodHeader* c = nMethodAlloc(112);
  // While bump space is left, the request is taken from free, past the hole that fits exactly.
  EXPECT_GT(addr(c), addr(b));
  checkChain();
}

TEST(NMethodZone_Alloc, FreeingTheLastBlockMovesFreeDown) {
  Zone z(4096);
  nMethodAlloc(64);
  NMethodHeader* b = nMethodAlloc(64);
  NMethodHeader* c = nMethodAlloc(64);
  nMethodDealloc(b);
  nMethodDealloc(c);
  // free drops only to c's start. The hole b just below it is not absorbed and still counts in
  // holesBytes.
  EXPECT_EQ(nmZone.free, addr(c));
  EXPECT_EQ(nmZone.holesBytes, 64u);
  checkChain();
}

// Fills the zone so that the next request must come from a hole of holeSize bytes, then asks
// for request bytes.
struct FitCase {
  uint32_t hole, request;
  bool taken;
  // The free block split off behind the taken part; its size is read from that block's vmethod
  // field.
  uint32_t remainder;  // free block left behind a split
};

TEST(NMethodZone_Alloc, FirstFitTakesExactSplitsLargeAndPassesOverNearMisses) {
  // Leftovers of 16 and 32 bytes (144 and 160 for 128) make a hole a near miss that is passed
  // over. A leftover of 48 or more is split off, and an exact fit is taken whole.
  const FitCase cases[] = {
      {128, 128, true, 0}, {176, 128, true, 48}, {256, 64, true, 192}, {144, 128, false, 0}, {160, 128, false, 0},
  };
  for (const FitCase& c : cases) {
    Zone z(1024);
    NMethodHeader* hole = nMethodAlloc(c.hole);
    // A block after the hole keeps it from being the last block, so freeing it leaves a hole
    // instead of moving free down.
    nMethodAlloc(64);
    fillBumpSpace();
    nMethodDealloc(hole);
    NMethodHeader* got = nMethodAlloc(c.request);
    EXPECT_EQ(got == hole, c.taken) << c.hole << "/" << c.request;
    if (c.taken) {
      EXPECT_EQ(got->usedSize, c.request);
    }
    if (c.remainder) {
      EXPECT_EQ(at(addr(hole) + c.request)->usedSize, 0u);
      EXPECT_EQ(at(addr(hole) + c.request)->vmethod, c.remainder);
    }
    checkChain();
  }
}

TEST(NMethodZone_Alloc, MergesAdjacentSmallHolesWhileScanning) {
  Zone z(1024);
  NMethodHeader* a = nMethodAlloc(48);
  NMethodHeader* b = nMethodAlloc(64);
  nMethodAlloc(64);
  fillBumpSpace();
  nMethodDealloc(a);
  nMethodDealloc(b);
  // Neither hole fits 112 alone (48 and 64), but the scan merges them into one 112-byte hole at a,
  // which fits exactly and leaves holesBytes at 0.
  NMethodHeader* got = nMethodAlloc(112);
  EXPECT_EQ(got, a);
  EXPECT_EQ(nmZone.holesBytes, 0u);
  checkChain();
}

TEST(NMethodZone_Shorten, TailBecomesAHoleOnlyFromFortyBytes) {
  Zone z(4096);
  NMethodHeader* last = nMethodAlloc(256);
  // The last block's tail goes back to the bump space: 100 rounds to 112 and free moves to a +
  // 112.
  nMethodShorten(last, 100);
  EXPECT_EQ(last->usedSize, 112u);
  EXPECT_EQ(nmZone.free, addr(last) + 112);
  NMethodHeader* a = nMethodAlloc(256);
  // This block keeps a from being the last, so its tail cannot go back to free and must either
  // stay or become a hole.
  nMethodAlloc(48);
  nMethodShorten(a, 230);  // tail 16: kept
  EXPECT_EQ(a->usedSize, 256u);
  nMethodShorten(a, 200);  // tail 48: a hole
  EXPECT_EQ(a->usedSize, 208u);
  EXPECT_EQ(nmZone.holesBytes, 48u);
  checkChain();
}

// Freeing a block twice would break the chain: the check ends the process naming the invariant.
TEST(NMethodZone_Alloc, FreeingAFreeBlockIsFatal) {
  Zone zone(1 << 16);
  NMethodHeader* a = nMethodAlloc(64);
  // Keeps a from being the last block, so a becomes a hole and a second free of it meets the chain
  // check.
  nMethodAlloc(64);
  nMethodDealloc(a);
  // The threadsafe style re-runs the test binary in the child process rather than forking the
  // current state.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  std::string report;
  // The second free is expected to end the process, with the report text captured for the check
  // below.
  EXPECT_FATAL_REPORT(nMethodDealloc(a), 9, report);
  EXPECT_NE(report.find("invariant \"chain ends at free\" broken"), std::string::npos) << report;
}

TEST(NMethodZone_Perm, MovesTheListDownAndRefusesBelowTheReserve) {
  Zone z(1024);
  uint64_t top = nmZone.top;
  // A zero-byte permanent request answers the current top and moves nothing.
  EXPECT_EQ(nMethodPermAlloc(0), top);
  EXPECT_EQ(nmZone.top, top);
  ASSERT_EQ(nMethodAddToList(0x1111), 1);
  ASSERT_EQ(nMethodAddToList(0x2222), 1);
  // 20 rounds up to 32. top drops by 32 and the two list words move down with it, still just below
  // the new top.
  uint64_t p = nMethodPermAlloc(20);
  EXPECT_EQ(p, top - 32);
  EXPECT_EQ(minNZoneRTPC, p);
  EXPECT_EQ(reinterpret_cast<uint64_t*>(nmZone.top)[-1], 0x1111u);
  EXPECT_EQ(reinterpret_cast<uint64_t*>(nmZone.top)[-2], 0x2222u);
  uint64_t room = nmZone.list - nmZone.free - nmZoneReserve;
  // Asking for all the room between free and the list above the reserve is refused with 0, with
  // the size kept in nmAllocRequest. 16 bytes less is granted.
  EXPECT_EQ(nMethodPermAlloc(room), 0u);
  EXPECT_EQ(nmAllocRequest, room);
  EXPECT_NE(nMethodPermAlloc(room - 16), 0u);
  // Adds are accepted until the list has gone into the reserve, so it ends less than one 8-byte
  // word below free plus the reserve.
  while (nMethodAddToList(0x3333)) {
  }
  EXPECT_LT(nmZone.list, nmZone.free + nmZoneReserve);
  EXPECT_GE(nmZone.list + 8, nmZone.free + nmZoneReserve);
}

TEST(NMethodZone_List, SelectKeepsOrderAndReplacements) {
  Zone z(1024);
  for (uint64_t v = 1; v <= 5; v++) nMethodAddToList(v);
  // Nonzero results keep an entry and replace it, and zero drops it. 1..5 leave 10, 30, 50, in
  // order below top, in 24 bytes.
  nMethodSelectFromList([](uint64_t e) -> uint64_t { return e % 2 ? e * 10 : 0; });
  ASSERT_EQ(nmZone.top - nmZone.list, 24u);
  const uint64_t* t = reinterpret_cast<const uint64_t*>(nmZone.top);
  EXPECT_EQ(t[-1], 10u);
  EXPECT_EQ(t[-2], 30u);
  EXPECT_EQ(t[-3], 50u);
}

TEST(NMethodZone_Lookup, IsNMethodAndForPCRejectBadAddresses) {
  Zone z(4096);
  NMethodHeader* a = nMethodAlloc(128);
  NMethodHeader* b = nMethodAlloc(64);
  NMethodHeader* c = nMethodAlloc(96);
  nMethodDealloc(b);
  EXPECT_EQ(isNMethod(addr(a)), 1);
  EXPECT_EQ(isNMethod(addr(c)), 1);
  // Rejected: addresses inside a block, a freed block, free itself, below bottom, top, and 0.
  const uint64_t bad[] = {addr(a) + 4, addr(a) + 8, addr(b), nmZone.free, nmZone.bottom - 16, nmZone.top, 0};
  for (uint64_t p : bad) EXPECT_EQ(isNMethod(p), 0) << p - nmZone.bottom;
  EXPECT_EQ(nMethodForPC(addr(a) + 127), addr(a));
  // Unlike isNMethod, nMethodForPC answers the start of a freed block for an address inside it.
  EXPECT_EQ(nMethodForPC(addr(b) + 3), addr(b));
  EXPECT_EQ(nMethodForPC(nmZone.free + 8), 0u);
  EXPECT_EQ(nMethodForPC(nmZone.bottom - 1), 0u);
  // After reinitialisation, no earlier block is recognised.
  reInitNMethods();
  EXPECT_EQ(isNMethod(addr(a)), 0);
  EXPECT_EQ(isNMethod(addr(c)), 0);
  EXPECT_EQ(nMethodForPC(addr(a)), 0u);
}

TEST(NMethodZone_Random, ChainStaysWholeThroughMixedOperations) {
  Zone z(64 * 1024);
  // A fixed seed makes any failing step the same on every run.
  std::mt19937 rng(7);
  std::vector<NMethodHeader*> live;
  for (int step = 0; step < 4000; step++) {
    uint32_t op = rng() % 10;
    if (op < 5) {
      NMethodHeader* b = nMethodAlloc(40 + rng() % 600);
      if (b != nullptr) live.push_back(b);
    } else if (op < 8 && !live.empty()) {
      size_t i = rng() % live.size();
      nMethodDealloc(live[i]);
      live.erase(live.begin() + long(i));
    } else if (op == 8 && !live.empty()) {
      NMethodHeader* b = live[rng() % live.size()];
      // This gives a new size from 40 up to the current usedSize: rng() % (usedSize - 39) ranges
      // over 0..usedSize - 40.
      nMethodShorten(b, 40 + rng() % (b->usedSize - 39));
    } else if (rng() % 2) {
      nMethodPermAlloc(rng() % 64);
    } else {
      nMethodAddToList(0x10);
    }
    checkChain();
    // An ASSERT in checkChain only leaves checkChain, so the failure is caught here and the test
    // stops, naming the step.
    if (HasFatalFailure()) FAIL() << "step " << step;
    // Every block still held must stay a recognised nmethod after each step, whatever the
    // operation was.
    for (NMethodHeader* b : live) ASSERT_EQ(isNMethod(addr(b)), 1);
  }
}

TEST(NMethodZone_Listing, PrintsHeaderStateAndFlags) {
  Zone z(4096);
  NMethodHeader* a = nMethodAlloc(128);
  a->flags = nmFlagPrimitive | nmFlagUnlinked;
  a->numArgs = 2;
  a->numTemps = 1;
  a->frame = 12;
  a->vmethod = 0x1230;
  // printNMethod writes to a FILE, so a temporary file is written and then read back.
  FILE* out = tmpfile();
  printNMethod(addr(a), out);
  rewind(out);
  // Zeroed and read one byte short, so the text always ends in a terminator.
  char text[400] = {};
  fread(text, 1, sizeof text - 1, out);
  fclose(out);
  char expected[400];
  snprintf(expected, sizeof expected,
           "nMethod 0x%" PRIx64 ": in-use, mark=255, has prim, UNLINKED (entry: 0x%" PRIx64 ")\n  usedSize=0x80 link=0x0\n"
           "  numArgs=2 numTemps=1 frame=12\n  vmethod=0x1230 selector=0x0 ()\n",
           addr(a), addr(a) + 64);
  EXPECT_STREQ(text, expected);
}

}  // namespace
