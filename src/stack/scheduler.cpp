// Execution engine: the process scheduler's machinery (ready lists, Semaphores, the switch, the
// idle loop, the asynchronous signal, the reboot after loading and the process primitives).
// Owns highestReadyPriorityHint and asynchSignalCount.
// Prefix: none.
#include "ext/exThreads.h"
#include "stack/scheduler.h"

#include <algorithm>
#include <cstdlib>

#include "ext/exError.h"
#include "ext/exOption.h"
#include "ext/exPrimTable.h"
#include "ext/exRequest.h"
#include "ext/platform.h"
#include "mman/mmEnumerate.h"
#include "mman/mmPrimUtil.h"
#include "mman/mmRt.h"
#include "mman/mmSysOop.h"
#include "stack/glue.h"
#include "stack/nsupport.h"
#include "stack/stackframe.h"
#include "stack/stackzone.h"
#include "nzone/nmLayout.h"

uint32_t highestReadyPriorityHint;
uint64_t asynchSignalCount;

static oop engineSuspendTop() { return suspendTopContext(); }
static void enginePush(oop value) {
  currentStack[shSp] -= 8;
  *reinterpret_cast<oop*>(currentStack[shSp]) = value;
}
// The entry never returns: the C frames of whatever switched are left for good.
static void engineEnter(void (*entry)()) {
  leaveCFrames();
  entry();
}

const SchedulerOps engineSchedulerOps = {engineSuspendTop, resumeContext, enginePush, engineEnter};

#define PUT(holder, index, value) storeSlot((holder), (index), (value), SOURCE_NAME, __LINE__)

// ---- Objects ------------------------------------------------------------------------------

static bool hasSlots(oop o, uint64_t n) {
  return isHeapObject(o) && o != 0 && hasPtrs(headerOf(o)) && bodyWordsOf(headerOf(o)) >= n;
}

static oop scheduler() {
  oop s = sysOop(sysProcessor);
  return hasSlots(s, 2) ? s : 0;
}

static oop readyLists() {
  oop s = scheduler();
  if (s == 0) return 0;
  oop lists = slotOf(s, schedulerReadyLists);
  return hasSlots(lists, 1) ? lists : 0;
}

static uint32_t levelCount() {
  oop lists = readyLists();
  return lists == 0 ? 0 : uint32_t(bodyWordsOf(headerOf(lists)));
}

oop highestProcessPriority() { return smallIntegerFor(levelCount()); }

// The process's priority when it names a ready list, else 0.
static uint32_t priorityOf(oop process) {
  if (!hasSlots(process, 4)) return 0;
  oop p = slotOf(process, processPriority);
  if (!isSmallInteger(p) || smallIntegerValue(p) < 1 || smallIntegerValue(p) > int64_t(levelCount())) return 0;
  return uint32_t(smallIntegerValue(p));
}

// The ready list of priority p (1-based), or 0 when it is not a list.
static oop readyList(uint32_t p) {
  oop lists = readyLists();
  if (lists == 0 || p < 1 || p > bodyWordsOf(headerOf(lists))) return 0;
  oop list = slotOf(lists, p - 1);
  return hasSlots(list, 2) ? list : 0;
}

static bool isEmptyList(oop list) { return slotOf(list, listFirstLink) == nilOop(); }

static void appendToList(oop list, oop process) {
  oop last = slotOf(list, listLastLink);
  PUT(process, processNextLink, nilOop());
  if (last == nilOop()) PUT(list, listFirstLink, process);
  else PUT(last, processNextLink, process);
  PUT(list, listLastLink, process);
  PUT(process, processMyList, list);
}

bool removeProcessFromList(oop list, oop process) {
  oop previous = nilOop();
  for (oop p = slotOf(list, listFirstLink); p != nilOop(); p = slotOf(p, processNextLink)) {
    if (p != process) {
      previous = p;
      continue;
    }
    oop next = slotOf(p, processNextLink);
    if (previous == nilOop()) PUT(list, listFirstLink, next);
    else PUT(previous, processNextLink, next);
    if (slotOf(list, listLastLink) == process) PUT(list, listLastLink, previous);
    PUT(process, processNextLink, nilOop());
    return true;
  }
  return false;
}

// ---- Waiters --------------------------------------------------------------------------------

// The rank of a waiter: its priority, 0 for one that is no SmallInteger.
static int64_t rankOf(oop process) {
  oop priority = slotOf(process, processPriority);
  return isSmallInteger(priority) ? smallIntegerValue(priority) : 0;
}

// A Semaphore's waiters stand in the order a signal wakes them: by priority, the highest
// first, and in the order they began to wait among equals ("waiters in waking order"). So a
// signal takes the first at once, however many wait. A waiter goes behind every one of its
// priority or higher: at the end at once when the last one is such, as when all wait at one
// priority; else behind the higher ones, which the walk passes.
void addWaiter(oop semaphore, oop process) {
  int64_t rank = rankOf(process);
  oop last = slotOf(semaphore, listLastLink);
  if (last == nilOop() || rankOf(last) >= rank) {
    appendToList(semaphore, process);
    return;
  }
  oop previous = nilOop(), next = slotOf(semaphore, listFirstLink);
  for (; next != nilOop() && rankOf(next) >= rank; next = slotOf(next, processNextLink)) previous = next;
  PUT(process, processNextLink, next);
  if (previous == nilOop()) PUT(semaphore, listFirstLink, process);
  else PUT(previous, processNextLink, process);
  if (next == nilOop()) PUT(semaphore, listLastLink, process);
  PUT(process, processMyList, semaphore);
}

oop removeHighestPriorityProcess(oop list) {
  oop first = slotOf(list, listFirstLink);
  if (first == nilOop()) return first;
  oop next = slotOf(first, processNextLink);
  PUT(list, listFirstLink, next);
  if (next == nilOop()) PUT(list, listLastLink, nilOop());
  PUT(first, processNextLink, nilOop());
  PUT(first, processMyList, nilOop());
  return first;
}

static void raiseHint(uint32_t priority) {
  if (priority > highestReadyPriorityHint) highestReadyPriorityHint = priority;
}

void makeProcessReady(oop process) {
  uint32_t p = priorityOf(process);
  oop list = readyList(p);
  if (list == 0) return;
  raiseHint(p);
  appendToList(list, process);
}


oop nextReadyProcess() {
  uint32_t levels = levelCount();
  if (highestReadyPriorityHint > levels) highestReadyPriorityHint = levels;
  for (uint32_t p = highestReadyPriorityHint; p >= 1; p--) {
    oop list = readyList(p);
    if (list == 0) continue;
    for (;;) {
      oop first = slotOf(list, listFirstLink);
      if (first == nilOop()) break;
      oop next = slotOf(first, processNextLink);
      PUT(list, listFirstLink, next);
      if (next == nilOop()) PUT(list, listLastLink, nilOop());
      PUT(first, processNextLink, nilOop());
      PUT(first, processMyList, nilOop());
      if (slotOf(first, processSuspendedContext) == nilOop()) {
        NBAPICheckProcessTermination(first);
        continue;
      }
      highestReadyPriorityHint = p;
      return first;
    }
  }
  highestReadyPriorityHint = 0;
  return 0;
}

// ---- The switch ---------------------------------------------------------------------------

// No Process can run, at start-up or ever after.
[[noreturn]] static void noProcess() {
  doReportError("Image has no processes ready to be activated.", errFatal | errCauseUser, SOURCE_NAME,
                __LINE__);
  pdExit(qrxErrorStatus);
}

static bool canWake() { return (testSeams.canWake != nullptr ? testSeams.canWake() : pdCanWake()) != 0; }

void transferToProcess(uint32_t terminated) {
  oop s = scheduler();
  oop a = slotOf(s, schedulerActiveProcess);
  if (a != nilOop()) PUT(a, processSuspendedContext, terminated ? nilOop() : schedulerOpsInUse().suspendTop());
  oop p;
  while ((p = nextReadyProcess()) == 0) {
    // Idle: only an outside event (a signalled Semaphore) can make a process ready. With no
    // event pending and none that may still come, none ever will: the wait would be for ever.
    // A worker in C may call back or return at any moment: what it posts while the engine
    // watches for it is served without a sleep (and with a worker in C the engine may wake).
    PUT(s, schedulerActiveProcess, nilOop());
    currentStack = nullptr;
    bool posted = NBAPIWatchBeforeSleep(anyAsyncRequests);
    if (!posted && !anyAsyncRequests() && !canWake()) noProcess();
    if (!posted && !isRequested(requestThreadedCalls) && !(engineOptions.qrxOptions & 0x2000)) pdBlockUntilEvent();
    handleAsyncRequests();
  }
  clearRequest(requestProcessSwitch);
  PUT(s, schedulerActiveProcess, p);
  oop k = slotOf(p, processSuspendedContext);
  PUT(p, processSuspendedContext, nilOop());
  schedulerOpsInUse().resume(k);
  schedulerOpsInUse().enter(backToNcode);
}

static void putFirstInList(oop list, oop process) {
  oop first = slotOf(list, listFirstLink);
  PUT(process, processNextLink, first);
  PUT(list, listFirstLink, process);
  if (first == nilOop()) PUT(list, listLastLink, process);
  PUT(process, processMyList, list);
}

void processSwitch() {
  oop a = activeProcess();
  uint32_t p = priorityOf(a);
  oop list = readyList(p);
  if (list == 0) return;  // nothing runs (the idle loop), or a process outside the lists
  raiseHint(p);
  putFirstInList(list, a);
  transferToProcess(0);
}

void runFirst(oop readyProcess) {
  oop a = activeProcess();
  uint32_t p = priorityOf(readyProcess);
  if (p == 0 || p != priorityOf(a) || readyProcess == a) return;
  oop list = readyList(p);
  if (list == 0 || slotOf(readyProcess, processMyList) != list || !removeProcessFromList(list, readyProcess)) return;
  putFirstInList(list, a);
  putFirstInList(list, readyProcess);
  transferToProcess(0);
}

static oop firstWaiter(oop semaphore) { return slotOf(semaphore, listFirstLink); }

static void addExcessSignal(oop semaphore) {
  oop excess = slotOf(semaphore, semaphoreExcessSignals);
  PUT(semaphore, semaphoreExcessSignals, smallIntegerFor(isSmallInteger(excess) ? smallIntegerValue(excess) + 1 : 1));
}

// The waiter a signal wakes: made ready, and its wait answers instead of running again.
static oop wakeWaiter(oop semaphore) {
  oop w = removeHighestPriorityProcess(semaphore);
  makeProcessReady(w);
  oop context = slotOf(w, processSuspendedContext);
  if (hasSlots(context, ctxContents + 1)) convertRestartToReturn(context);
  return w;
}

// The waiter the signal woke, or 0 when it was kept as an excess signal.
static oop signalFromOutside(oop semaphore) {
  asynchSignalCount++;
  if (!hasSlots(semaphore, 3)) return 0;
  if (firstWaiter(semaphore) == nilOop()) {
    addExcessSignal(semaphore);
    return 0;
  }
  oop w = wakeWaiter(semaphore);
  oop a = activeProcess();
  if (a == nilOop() || priorityOf(w) > priorityOf(a)) setRequest(requestProcessSwitch);
  return w;
}

void asynchSignal(oop semaphore) { signalFromOutside(semaphore); }

void signalAhead(oop semaphore, void (*noteAhead)(oop running)) {
  oop running = activeProcess();
  oop w = signalFromOutside(semaphore);
  if (w == 0) return;
  noteAhead(running);
  if (currentStack != nullptr) runFirst(w);
}

void readyWaitersToRetry(oop semaphore) {
  uint32_t active = priorityOf(activeProcess());
  for (oop p; (p = removeHighestPriorityProcess(semaphore)) != nilOop();) {
    makeProcessReady(p);
    if (priorityOf(p) > active) setRequest(requestProcessSwitch);
  }
}

static bool takeExcessSignal(oop semaphore) {
  oop excess = slotOf(semaphore, semaphoreExcessSignals);
  if (!isSmallInteger(excess) || smallIntegerValue(excess) <= 0) return false;
  PUT(semaphore, semaphoreExcessSignals, smallIntegerFor(smallIntegerValue(excess) - 1));
  return true;
}

int waitOnCalloutSemaphore(oop semaphore, oop stackTop) {
  if (takeExcessSignal(semaphore)) return 0;
  addWaiter(semaphore, activeProcess());
  commitPrimitiveWithRestart(stackTop);
  transferToProcess(0);
  return 1;
}

// Whether a ready list above priority low, up to high, holds a Process. Lists above the hint
// are not looked at, as nextReadyProcess does not look at them.
static bool anyReadyAbove(int64_t low, int64_t high) {
  bool upToHint = high >= int64_t(highestReadyPriorityHint);
  if (upToHint) high = int64_t(highestReadyPriorityHint);
  if (high <= low) return false;
  oop lists = readyLists();  // found once for all the levels
  if (lists == 0) return false;
  if (high > int64_t(bodyWordsOf(headerOf(lists)))) high = int64_t(bodyWordsOf(headerOf(lists)));
  for (int64_t p = high; p > low && p >= 1; p--) {
    oop list = slotOf(lists, uint64_t(p - 1));
    if (hasSlots(list, 2) && !isEmptyList(list)) return true;
  }
  // Nothing is ready above low: the hint comes down to it, so that the next return from C
  // does not look at the same empty lists again.
  if (upToHint && low >= 0) highestReadyPriorityHint = uint32_t(low);
  return false;
}

// Lowering the priority posts the switch only when a ready Process outranks the new one:
// otherwise the switch would run the active Process again (a send from C lowers it on every
// return, and a callback pays for that switch each time).
oop requestActiveProcessPriority(oop priority) {
  oop a = activeProcess();
  oop old = slotOf(a, processPriority);
  if (old == priority) return old;  // a callback from the top level: nothing to raise or restore
  PUT(a, processPriority, priority);
  if (isSmallInteger(priority) && isSmallInteger(old) && smallIntegerValue(priority) < smallIntegerValue(old) &&
      anyReadyAbove(smallIntegerValue(priority), smallIntegerValue(old)))
    setRequest(requestProcessSwitch);
  return old;
}

// ---- Waiters saved out of order --------------------------------------------------------------

// Whether a Semaphore's waiters stand out of waking order: some waiter outranks the one
// before it. A list that is not one of sound Processes (or runs in a circle: a second walker
// at half the pace meets the first) is left as it is.
static bool waitersOutOfOrder(oop list) {
  oop slow = slotOf(list, listFirstLink);
  uint64_t steps = 0;
  bool outOfOrder = false;
  for (oop p = slow, previous = nilOop(); p != nilOop(); previous = p, p = slotOf(p, processNextLink)) {
    if (!hasSlots(p, 4)) return false;
    if (previous != nilOop() && rankOf(p) > rankOf(previous)) outOfOrder = true;
    if (++steps % 2 == 0) slow = slotOf(slow, processNextLink);
    if (slow == slotOf(p, processNextLink)) return false;
  }
  return outOfOrder;
}

static int holdsWaitersOutOfOrder(void* semaphoreClass, ObjectHeader* h) {
  if (!hasPtrs(h) || bodyWordsOf(h) < 3) return 0;
  oop o = oopOf(h);
  if (classTagOf(h) != classIndexSemaphore && !isKindOf(o, *static_cast<oop*>(semaphoreClass))) return 0;
  return waitersOutOfOrder(o);
}

// Puts the waiters in waking order, keeping the order of equals; false when there is no
// memory to do it in.
static bool orderWaiters(oop semaphore) {
  uint64_t n = 0;
  for (oop p = slotOf(semaphore, listFirstLink); p != nilOop(); p = slotOf(p, processNextLink)) n++;
  oop* waiters = static_cast<oop*>(malloc(n * sizeof(oop)));
  if (waiters == nullptr) return false;
  n = 0;
  for (oop p = slotOf(semaphore, listFirstLink); p != nilOop(); p = slotOf(p, processNextLink)) waiters[n++] = p;
  std::stable_sort(waiters, waiters + n, [](oop a, oop b) { return rankOf(a) > rankOf(b); });
  PUT(semaphore, listFirstLink, waiters[0]);
  for (uint64_t i = 0; i < n; i++) PUT(waiters[i], processNextLink, i + 1 < n ? waiters[i + 1] : nilOop());
  PUT(semaphore, listLastLink, waiters[n - 1]);
  free(waiters);
  return true;
}

// Before the image runs: an image saved by an earlier engine may hold Semaphores whose
// waiters stand in the order they began to wait, whatever their priorities. One pass over
// the heap finds them (a few at a time: each one ordered is not found again).
static void orderSavedWaiters() {
  oop semaphoreClass = sysOop(sysSemaphoreClass);
  enum { batch = 16 };
  for (bool more = true, ordered = true; more && ordered;) {
    oop found[batch];
    int64_t n = scanObjectMemory(&semaphoreClass, holdsWaitersOutOfOrder, found, found + batch);
    more = n < 0;
    ordered = false;
    for (int64_t i = 0; i < (more ? int64_t(batch) : n); i++) ordered |= orderWaiters(found[i]);
  }
}

// ---- Reboot -------------------------------------------------------------------------------

// The answer of a primitive a saved context was inside sits at the top of its stack: a
// damaged image's context may have no stack, or contents too short for its depth.
static bool holdsAnAnswer(oop k) {
  oop depth = slotOf(k, ctxDepth), contents = slotOf(k, ctxContents);
  return isSmallInteger(depth) && smallIntegerValue(depth) >= 1 && hasSlots(contents, uint64_t(smallIntegerValue(depth)));
}

void rebootSystem() {
  oop s = scheduler();
  if (s == 0) noProcess();
  orderSavedWaiters();
  oop p = slotOf(s, schedulerActiveProcess);
  // The saved ready lists may hold processes at any level: the hint starts above them all.
  highestReadyPriorityHint = levelCount();
  if (p == nilOop()) p = nextReadyProcess();
  if (p == 0 || !hasSlots(p, 4)) noProcess();
  PUT(s, schedulerActiveProcess, p);
  oop k = slotOf(p, processSuspendedContext);
  if (!hasSlots(k, ctxContents + 1)) noProcess();
  PUT(p, processSuspendedContext, nilOop());
  oop sender = slotOf(k, ctxSender);
  if (methodBeginsWithPrimitiveMarker(slotOf(k, ctxMethod)) && slotOf(k, ctxPc) == smallIntegerFor(4) &&
      hasSlots(sender, ctxContents + 1) && holdsAnAnswer(k)) {
    // Saved inside a primitive that already answered: the sender receives the answer.
    oop value = topOfStack(k);
    schedulerOpsInUse().resume(sender);
    PUT(k, ctxSender, nilOop());
    PUT(k, ctxPc, smallIntegerFor(-int64_t(nMethodCannotResumeEntry)));
    schedulerOpsInUse().push(value);
    schedulerOpsInUse().enter(inToNcodePopResult);
  } else {
    schedulerOpsInUse().resume(k);
    schedulerOpsInUse().enter(inToNcode);
  }
  if (schedulerOpsInUse().enter == engineSchedulerOps.enter) pdExit(qrxErrorStatus);
}

uint64_t CStackMain;  // the C stack level of the Smalltalk thread

// Runs on the C stack below the stack zone: records the C level of every later glue call and
// enters Smalltalk in the image's process.
static void rebootContinuation() {
  markStack();
  CStackMain = CStack;
  rebootSystem();
}

// The zone lies on the main thread's stack when it fits there with room to spare for the C
// code that runs below it; otherwise in memory of its own.
void enterImage(uint64_t stackSlots) {
  int32_t numStacks = int32_t(stackSlots / stackSegmentWords);
  uint64_t zoneBytes = uint64_t(numStacks) * stackSegmentBytes;
  const uint64_t cStackMargin = 2 << 20;
  if (zoneBytes + cStackMargin <= pdMainStackLimit()) {
    uint64_t zone;
    initStacksOnStack(numStacks, &zone, rebootContinuation);
  } else {
    initStacks(nullptr, numStacks);
    rebootContinuation();
  }
}

// ---- Primitives ---------------------------------------------------------------------------

static oop fail(uint32_t entry, uint64_t numArgs) { return failPrimitive(primErrorAt(entry), numArgs); }

static uint32_t activePriority() { return priorityOf(activeProcess()); }

static oop primSignal(oop semaphore) {
  if (firstWaiter(semaphore) == nilOop()) {
    addExcessSignal(semaphore);
    return semaphore;
  }
  oop w = wakeWaiter(semaphore);
  if (priorityOf(w) > activePriority()) {
    commitPrimitive(semaphore);
    processSwitch();
  }
  return semaphore;
}

static oop primWait(oop semaphore) {
  if (takeExcessSignal(semaphore)) return semaphore;
  addWaiter(semaphore, activeProcess());
  commitPrimitiveWithRestart(semaphore);
  transferToProcess(0);
  return semaphore;
}

static oop primResume(oop process) {
  if (!hasSlots(process, 4) || slotOf(process, processMyList) != nilOop() || process == activeProcess() ||
      priorityOf(process) == 0)
    return fail(5, 0);
  makeProcessReady(process);
  if (priorityOf(process) > activePriority()) {
    commitPrimitive(process);
    processSwitch();
  }
  return process;
}

// Suspend: the active process gives way; another leaves its list and keeps its context.
static oop suspendProcess(oop process, uint32_t terminated) {
  if (process == activeProcess()) {
    if (terminated) currentStack[shReceiver] = 0;  // committed, with no frame to return to
    else commitPrimitive(process);
    transferToProcess(terminated);
    return process;
  }
  oop list = hasSlots(process, 4) ? slotOf(process, processMyList) : nilOop();
  if (list == nilOop()) return terminated ? process : fail(5, 0);
  PUT(process, processMyList, nilOop());
  if (hasSlots(list, 2)) removeProcessFromList(list, process);
  return process;
}

static oop primSuspend(oop process) { return suspendProcess(process, 0); }

static oop primTerminate(oop process) {
  NBAPICheckProcessTermination(process);
  return suspendProcess(process, 1);
}

static oop primPriority(oop process, oop priority) {
  if (!isSmallInteger(priority)) return fail(3, 1);
  int64_t p = smallIntegerValue(priority);
  if (p < 1 || p > int64_t(levelCount())) return fail(6, 1);
  if (!hasSlots(process, 4)) return fail(5, 1);
  oop a = activeProcess();
  oop old = slotOf(a, processPriority);
  int64_t activeOld = isSmallInteger(old) ? smallIntegerValue(old) : 0;
  if (process == a) {
    PUT(process, processPriority, priority);
    if (p < activeOld) {
      commitPrimitive(old);
      processSwitch();
    }
    return old;
  }
  oop list = slotOf(process, processMyList);
  if (list == nilOop()) {
    PUT(process, processPriority, priority);
    return old;
  }
  if (isKindOf(list, sysOop(sysSemaphoreClass))) {
    // A waiter takes its place among the waiters of its new priority, behind those there.
    bool waits = hasSlots(list, 3) && removeProcessFromList(list, process);
    PUT(process, processPriority, priority);
    if (waits) addWaiter(list, process);
    return old;
  }
  removeProcessFromList(list, process);
  PUT(process, processMyList, nilOop());
  PUT(process, processPriority, priority);
  makeProcessReady(process);
  if (p > activeOld) {
    commitPrimitive(old);
    processSwitch();
  }
  return old;
}

static oop primYield(oop process) {
  if (process != activeProcess()) return fail(5, 0);
  oop list = readyList(priorityOf(process));
  if (list == 0 || isEmptyList(list)) return process;
  makeProcessReady(process);
  commitPrimitive(process);
  transferToProcess(0);
  return process;
}

void initProcessPrims() {
  const PrimRow rows[] = {
      cPrim(85, primSignal, 0, "signal"),
      cPrim(86, primWait, 0, "wait"),
      cPrim(87, primResume, 0, "resume"),
      cPrim(88, primSuspend, 0, "suspend"),
      cPrim(312, primTerminate, 0, "terminate"),
      cPrim(313, primYield, 0, "yield"),
      cPrim(311, primPriority, 1, "priority"),
  };
  addPrimRows(rows, "src/stack/scheduler.cpp");
  setRequestServer(requestProcessSwitch, processSwitch);
}
