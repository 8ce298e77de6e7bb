// Execution engine: the process scheduler's machinery. Processes, Semaphores, LinkedLists and the
// ProcessorScheduler are image objects; the engine only moves Processes between the ready
// lists and Semaphores, switches the running one, idles when none can run, and starts the
// image's process after loading. Process primitives 85-88 and 311-313.
// Owns highestReadyPriorityHint and asynchSignalCount.
// Prefix: none (transferToProcess, processSwitch, asynchSignal, rebootSystem, ...).
#pragma once
#include <cstdint>

#include "ext/exTestSeams.h"
#include "mman/mmObject.h"
#include "mman/mmSysOop.h"

// No ready list above this priority holds a process.
extern uint32_t highestReadyPriorityHint;
// Calls of asynchSignal (the collectors' tests read it).
extern uint64_t asynchSignalCount;

// How a switch leaves and enters native code. The engine's: the running segment's top context,
// resumeContext, a push onto the running segment, and a glue entry that never returns. Tests
// put in recorders (testSeams.schedulerOps); with theirs, transferToProcess and rebootSystem
// return to their callers.
struct SchedulerOps {
  oop (*suspendTop)();
  void (*resume)(oop context);
  void (*push)(oop value);
  void (*enter)(void (*entry)());
};
extern const SchedulerOps engineSchedulerOps;  // the engine's own: frames on the stack zone
// What the scheduler calls: a test's table when one is set, else the engine's.
inline const SchedulerOps& schedulerOpsInUse() {
  return testSeams.schedulerOps != nullptr ? *testSeams.schedulerOps : engineSchedulerOps;
}

// The number of priority levels (the size of the ready-lists Array) as a SmallInteger.
oop highestProcessPriority();
// Unlinks the process from a LinkedList or Semaphore; false when it is not there.
bool removeProcessFromList(oop list, oop process);
// A Semaphore's waiters stand in waking order: by priority, the highest first, and among
// equals in the order they began to wait. addWaiter puts a process in its place there (at
// the end at once when none waits below its priority); the first waiter is the one to wake.
void addWaiter(oop semaphore, oop process);
// Takes the first waiter (the one of the highest priority that waited longest); nil for an
// empty list.
oop removeHighestPriorityProcess(oop list);
oop nextReadyProcess();                      // 0 when none is ready
// Appends the process at the end of the ready list of its priority.
void makeProcessReady(oop process);
void transferToProcess(uint32_t terminated);
void processSwitch();
// Runs a ready process of the running one's priority at once, the running one next, both at
// the front of their ready list; does nothing for any other process.
void runFirst(oop readyProcess);
// Signals semaphore; a waiter it wakes runs first as runFirst runs it, noteAhead given the
// running process before (see StackHooks).
void signalAhead(oop semaphore, void (*noteAhead)(oop running));
void asynchSignal(oop semaphore);
// Every Process waiting on the Semaphore is made ready with its wait still a restart, so that
// its primitive runs again; one that outranks the active Process asks for the switch.
void readyWaitersToRetry(oop semaphore);
// For the C-call primitives, after their restartable commit: takes an excess signal and
// answers 0, or the active process waits (its primitive runs again with stackTop as its top
// of stack) and another runs; 1 comes back only to tests' scheduler operations.
int waitOnCalloutSemaphore(oop semaphore, oop stackTop);
oop requestActiveProcessPriority(oop priority);
void rebootSystem();
// Start-up's last step: builds the stack zone of stackSlots words and reboots into the image's
// active process (kernelHooks.enterImage); returns only when the reboot does.
void enterImage(uint64_t stackSlots);
void initProcessPrims();
