// The two tables of threaded calls on a heap: both in consecutive registry slots, the
// Process table of the weak class; growth keeps every entry at its index and the registry
// slots where they were.
#include <gtest/gtest.h>

#include <vector>

#include "ext/exThreads.h"
#include "mman/heapVerifier.h"
#include "mman/mmCValue.h"
#include "mman/mmNewSpace.h"
#include "mman/mmRt.h"
#include "mman/mmSysOop.h"
#include "mman/testHeap.h"
#include "plat/unxThreads.h"
#include "prim/prThreads.h"
#include "support/ioKernel.h"
#include "support/recordGuard.h"

namespace {

// The thread interface over a test heap, shut down and its platform put back after each case.
class ThreadTables : public ::testing::Test {
 protected:
  RecordGuard<ThreadInterface> interface{threadInterface};  // the tables' slots, the callback upcall
  RecordGuard<ThreadPlatform*> platform{threadPlatform};
  void SetUp() override { newTestHeap(); }
  void TearDown() override {
    NBAPIShutdownForTests();
    threadObjects = nullptr;
    EXPECT_HEAP_VALID();
    freeTestHeap();
  }
};

TEST_F(ThreadTables, GrowthKeepsEveryEntryAndTheRegistrySlots) {
  sysOopRegistry[sysWeakArrayClass] = classAt(testClasses.weak);
  sysOopRegistry[sysSemaphoreClass] = classAt(newTestClass(formatPointers | 3));
  NBAPIShutdownForTests();
  threadInterface.NBAPITableIndex = -1;
  threadPlatform = &unixThreadPlatform;
  NBAPISetTableSlackForTests(0);
  ASSERT_EQ(NBAPISetThreadLevels(3, 3), 1);
  initThreadInterface();
  ASSERT_TRUE(NBAPIInitialised());

  int64_t index = threadInterface.NBAPITableIndex;
  ASSERT_GE(index, int64_t(sysFirstRunTimeSlot));
  uint64_t size = bodyWordsOf(headerOf(sysOop(uint32_t(index))));
  ASSERT_GE(size, 3u);
  EXPECT_EQ(classTagOf(headerOf(sysOop(uint32_t(index + 1)))), testClasses.weak);
  std::vector<oop> processes, semaphores;
  for (uint64_t i = 0; i < size; i++) {
    processes.push_back(newOldObject(testClasses.threeSlots, 3));
    threadObjects->setProcessAt(int32_t(i), processes.back());
    ASSERT_EQ(threadObjects->readySemaphore(int32_t(i)), 0);
    semaphores.push_back(nbapiSemaphoreAt(int32_t(i)));
  }
  oop oldSemaphores = sysOop(uint32_t(index));

  uint64_t grown = threadObjects->growTables(2 * size + 3);
  EXPECT_EQ(grown, 2 * size + 3);
  EXPECT_EQ(threadInterface.NBAPITableIndex, index) << "growth keeps the registry slots";
  EXPECT_NE(sysOop(uint32_t(index)), oldSemaphores);
  EXPECT_EQ(bodyWordsOf(headerOf(sysOop(uint32_t(index)))), grown);
  EXPECT_EQ(classTagOf(headerOf(sysOop(uint32_t(index + 1)))), testClasses.weak);
  for (uint64_t i = 0; i < grown; i++) {
    SCOPED_TRACE(i);
    EXPECT_EQ(threadObjects->processAt(int32_t(i)), i < size ? processes[i] : 0);
    EXPECT_EQ(nbapiSemaphoreAt(int32_t(i)), i < size ? semaphores[i] : smallIntegerFor(0));
  }
  EXPECT_HEAP_VALID();
}

// A foreign thread's callback is handed to the registered Process: its Semaphore is
// signalled and its suspended context's top slot gets the request {thunk, arguments, the
// Process}, an Array of three slots and nothing written past them.
oop callbackArguments(TInfo*) { return smallIntegerFor(77); }

TEST_F(ThreadTables, AForeignCallbackHandsItsProcessARequestOfThreeSlots) {
  freeTestHeap();
  newIOTestHeap();
  installIOTestScheduler();
  sysOopRegistry[sysWeakArrayClass] = classAt(testClasses.weak);
  sysOopRegistry[sysSemaphoreClass] = classAt(classIndexSemaphore);
  NBAPIShutdownForTests();
  threadInterface.NBAPITableIndex = -1;
  threadPlatform = &unixThreadPlatform;
  ASSERT_EQ(NBAPISetThreadLevels(3, 3), 1);
  initThreadInterface();
  ASSERT_TRUE(NBAPIInitialised());

  oop semaphore = newSemaphore(), server = newWaiter(semaphore);
  oop context = newOldObject(testClasses.pointers, contextNamedSlots), contents = newOldObject(classIndexArray, 4);
  storeSlot(context, ctxDepth, smallIntegerFor(2), __FILE__, __LINE__);
  storeSlot(context, ctxContents, contents, __FILE__, __LINE__);
  storeSlot(server, processSuspendedContext, context, __FILE__, __LINE__);
  threadInterface.nbForeignCallbackProcessX = allocSysOopSlot();
  registerSysOop(server, uint32_t(threadInterface.nbForeignCallbackProcessX));
  threadInterface.threadCallbackArgsHook = callbackArguments;
  TInfo t{};
  t.allegiance = allegianceForeign, t.index = 0, t.callbackThunk = 0x5000;

  // The request is the next object in eden: the words beyond where it will end are marked.
  const uint64_t mark = 0x5A5A5A5A5A5A5A5Aull;
  uint64_t* unused = reinterpret_cast<uint64_t*>(eden.allocPtr);
  ASSERT_LT(eden.allocPtr + 16 * 8, eden.end);
  for (int i = 0; i < 16; i++) unused[i] = mark;
  CallbackHandOver handed = threadObjects->handCallback(&t);
  ASSERT_EQ(handed, callbackTaken);
  oop request = slotOf(contents, 1);
  ASSERT_TRUE(isHeapObject(request) && request != nilOop());
  ObjectHeader* h = headerOf(request);
  ASSERT_EQ(bodyWordsOf(h), 3u);
  EXPECT_EQ(slotOf(request, 0), cUnsignedToOop(0x5000));
  EXPECT_EQ(slotOf(request, 1), smallIntegerFor(77));
  EXPECT_EQ(slotOf(request, 2), server);
  const uint64_t* past = reinterpret_cast<const uint64_t*>(bodyOf(h) + 3);
  for (const uint64_t* w = past; w < unused + 16; w++)
    EXPECT_EQ(*w, mark) << "word " << (w - past) << " past the request";
  EXPECT_EQ(threadObjects->processAt(0), server);
  EXPECT_EQ(slotOf(semaphore, listFirstLink), nilOop()) << "the Process was woken";
}

}  // namespace
