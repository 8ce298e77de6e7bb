// Test seams: the places where a test (or a benchmark) puts its own function or limit in
// place of the engine's. Owns the record testSeams. Prefix: none.
// Every seam is null (or its stated default) in the engine, which then does its own work;
// only tests and benchmarks set them, and a fixture copies the record to put it back.
#pragma once
#include <cstdint>

typedef uint64_t oop;  // as object memory defines it (mman/mmObject.h)
struct ObjectHeader;
// Tables of the layers above, which their seams replace whole: only pointers to them are held
// here, so this layer names them without including their headers.
struct SnapshotFileOps;  // mman/mmSnapshot.h
struct SchedulerOps;     // stack/scheduler.h
struct GuiSeams;         // platpc/ntCanvas.h (the Windows window system only)
struct TranslatorUpcalls;  // stack/stackframe.h

struct TestSeams {
  // Tests only (stack): the lookup behind every send that no linked site serves, in place of
  // the translator's findMethod (sendHooks.findMethod): a table of the test's own.
  uint64_t (*findMethod)(oop selector, uint32_t classIndex);
  // Tests only (stack): the scavenger's copier of each new-space stack reference, in place of
  // scavengeStackReference.
  oop (*scavengeCopy)(oop object);
  // Tests only (stack): how a stolen segment is freed, in place of stackStabilize; a test that
  // wants nothing freed puts in one that does nothing.
  int (*stackStabilize)(uint64_t* segment);
  // Tests only (stack): called once a primitive's failure is laid on a built frame, before
  // native code is entered at the failure code; tests running primitives outside native code
  // set it and do not return from it.
  void (*frameFailure)(oop errorOop, uint64_t numArgs);
  // Tests only (tran): how the translation primitives make every frame a stable context with
  // a bytecode pc (1) or find they cannot (0), in place of stabilizeAndMapAll.
  int (*nmPrimStabilize)();
  // Tests only (tran): the listing primitive's string, in place of allocVSObj; tests put in
  // one that fails.
  ObjectHeader* (*nmListingAlloc)(oop stringClass, uint64_t bytes);
  // Benchmarks only (mman): called as global marking starts (0) and when it has ended (1).
  void (*gcMarkPhase)(int ended);
  // Tests only (mman): caps in bytes on the global collector's mark-stack area and its weak
  // and ephemeron list area; 0 = no cap.
  uint64_t gcMarkAreaCap;
  uint64_t gcScratchAreaCap;
  // Tests only (mman): when >= 0, a become's allocations count it down and the one that finds
  // it at 0 fails; -1: none fails.
  int64_t becomeFailAllocationAt = -1;
  // Tests only (mman): 1 keeps old space from growing by itself, so that an allocation that
  // finds no room in any segment fails, as the tests of a full old space want (the test heap
  // sets it; tests of the growth clear it).
  uint32_t oldSpaceStaysPut;
  // Tests only (plat, platpc): the send a callback thunk makes on the engine thread, in place
  // of UPSendMessage2.
  oop (*thunkSend)(oop receiver, oop selector, oop a1, oop a2, oop* resultPtr, oop failValue);
  // Tests only (platpc): the send a COM method makes, in place of basicOeSendMessageMany.
  oop (*comSend)(oop receiver, oop selector, oop arguments, oop* resultPtr, oop failValue);
  // Tests only (mman): the file operations a snapshot goes through, in place of
  // platformSnapshotFileOps; tests put in ones that fail on purpose.
  const SnapshotFileOps* snapshotFileOps;
  // Tests only (stack): how a process switch leaves and enters native code, in place of
  // engineSchedulerOps; with a table of recorders, transferToProcess and rebootSystem return
  // to their callers.
  const SchedulerOps* schedulerOps;
  // Tests only (stack): the idle loop's question whether an outside event may still make a
  // Process ready, in place of pdCanWake (a test's own idle wait is such an event).
  int (*canWake)();
  // Tests only (platpc): the window system's calls that Wine cannot drive on demand (key and
  // button states, the pointer, IME composition, sounds, the screen's capabilities), in place
  // of engineGuiSeams; a test copies that table and replaces what it drives.
  const GuiSeams* guiSeams;
  // Tests and benchmarks only (stack): the translator's services the stack layer asks for, in
  // place of the translator's table translatorUpcalls; tests that run the stack layer without
  // the translator put in a table whose entries are null, or their own lookups.
  const TranslatorUpcalls* translatorUpcalls;
};
extern TestSeams testSeams;
