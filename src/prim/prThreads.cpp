// C interface: the objects of threaded calls and the thread primitives 1051-1056. The two
// tables live in consecutive registry slots: an Array of Semaphores and a weak object of
// Processes (the class of registry slot 26, its named slots first); record i owns entry i of
// each. Empty entries hold SmallInteger 0. Owns threadInterface.
// Prefix: none.
#include "prim/prThreads.h"

#include "ext/exError.h"
#include "ext/exPrimTable.h"
#include "ext/exRequest.h"
#include "mman/mmAllocate.h"
#include "mman/mmCValue.h"
#include "mman/mmDebug.h"
#include "mman/mmEnumerate.h"
#include "mman/mmOldSpace.h"
#include "mman/mmRt.h"
#include "mman/mmSysOop.h"
#include "stack/nsupport.h"
#include "stack/scheduler.h"
#include "stack/send.h"
#include "stack/stackframe.h"
#include "tran/tmain.h"
#include "prim/prMessage.h"

ThreadInterface threadInterface;

static const char threadsSource[] = __FILE__;

static oop semaphoreTable() { return sysOop(uint32_t(threadInterface.NBAPITableIndex)); }
static oop processTable() { return sysOop(uint32_t(threadInterface.NBAPITableIndex + 1)); }
static uint64_t processTableNamed;  // named slots before the Process entries

static oop emptyEntry() { return smallIntegerFor(0); }
static bool isEmpty(oop entry) { return entry == emptyEntry() || entry == nilOop() || entry == 0; }

// The weak class of registry slot 26 when the image has one, else Array (held strongly).
static void processTableClass(uint32_t* tag, uint64_t* named, uint64_t* flags) {
  oop weak = sysOop(sysWeakArrayClass);
  *tag = classIndexArray, *named = 0, *flags = hasPtrsBit;
  if (!isHeapObject(weak) || weak == nilOop() || !hasPtrs(headerOf(weak))) return;
  *tag = hashOf(headerOf(weak));
  *named = formatNamedSlots(classFormatOf(weak));
  *flags = hasPtrsBit | isGCSpecialBit;
}

// Two new tables of slots entries, the old entries copied: 1 done.
static int makeTables(uint64_t slots, uint64_t oldSlots) {
  uint32_t tag;
  uint64_t named, flags;
  processTableClass(&tag, &named, &flags);
  ObjectHeader* s = allocInOldSpace(classIndexArray, 0, 8 * slots, hasPtrsBit, emptyEntry(), 0);
  ObjectHeader* p = s == nullptr ? nullptr : allocInOldSpace(tag, named, 8 * (named + slots), flags, emptyEntry(), 0);
  if (p == nullptr) return 0;
  for (uint64_t i = 0; i < named; i++) bodyOf(p)[i] = nilOop();
  for (uint64_t i = 0; i < oldSlots; i++) {
    storeSlot(oopOf(s), i, slotOf(semaphoreTable(), i), threadsSource, __LINE__);
    storeSlot(oopOf(p), named + i, slotOf(processTable(), processTableNamed + i), threadsSource, __LINE__);
  }
  if (threadInterface.NBAPITableIndex < 0) {
    int64_t a = registerNewSysOop(oopOf(s)), b = registerNewSysOop(oopOf(p));
    if (a < 0 || b != a + 1) {
      doReportError("Couldn't allocate NBAPI sysOop slots", errContact | errFatal | errSpaceUnavailable, threadsSource, __LINE__);
      return 0;
    }
    threadInterface.NBAPITableIndex = a;
  } else {
    registerSysOop(oopOf(s), uint32_t(threadInterface.NBAPITableIndex));
    registerSysOop(oopOf(p), uint32_t(threadInterface.NBAPITableIndex + 1));
  }
  processTableNamed = named;
  return 1;
}

static uint64_t tableSlots() { return bodyWordsOf(headerOf(semaphoreTable())); }

static int newTables(uint64_t slots) { return makeTables(slots, 0); }
static uint64_t growTables(uint64_t slots) { return makeTables(slots, tableSlots()) ? slots : 0; }

oop nbapiSemaphoreAt(int32_t index) { return slotOf(semaphoreTable(), uint64_t(index)); }

static uint64_t processAt(int32_t index) {
  oop p = slotOf(processTable(), processTableNamed + uint64_t(index));
  return isEmpty(p) ? 0 : p;
}

static void forgetCallbacks(int32_t index);

static void setProcessAt(int32_t index, uint64_t process) {
  storeSlot(processTable(), processTableNamed + uint64_t(index), process == 0 ? emptyEntry() : process, threadsSource,
            __LINE__);
  if (process == 0) forgetCallbacks(index);
}

static bool isSemaphore(oop s) {
  return isHeapObject(s) && s != nilOop() && hasPtrs(headerOf(s)) && bodyWordsOf(headerOf(s)) >= 3 &&
         (classTagOf(headerOf(s)) == classIndexSemaphore || isKindOf(s, sysOop(sysSemaphoreClass)));
}

static void resetSemaphore(int32_t index) {
  oop s = nbapiSemaphoreAt(index);
  if (!isSemaphore(s)) return;
  storeSlot(s, listFirstLink, nilOop(), threadsSource, __LINE__);
  storeSlot(s, listLastLink, nilOop(), threadsSource, __LINE__);
  storeSlot(s, semaphoreExcessSignals, smallIntegerFor(0), threadsSource, __LINE__);
}

static int64_t readySemaphore(int32_t index) {
  if (isSemaphore(nbapiSemaphoreAt(index))) {
    resetSemaphore(index);
    return 0;
  }
  ObjectHeader* h = allocFSObj(sysOop(sysSemaphoreClass));
  if (h == nullptr) return nbapiNoMemory;
  for (uint64_t i = 0; i < bodyWordsOf(h); i++) bodyOf(h)[i] = nilOop();
  bodyOf(h)[semaphoreExcessSignals] = smallIntegerFor(0);
  storeSlot(semaphoreTable(), uint64_t(index), oopOf(h), threadsSource, __LINE__);
  return 0;
}

static uint64_t currentProcess() { return activeProcess(); }

static ProcessWait processWait(int32_t index) {
  oop p = processAt(index), s = nbapiSemaphoreAt(index);
  if (p == 0 || !isSemaphore(s) || !isHeapObject(p) || bodyWordsOf(headerOf(p)) <= processMyList) return waitGone;
  oop context = slotOf(p, processSuspendedContext);
  if (context == nilOop()) return p == activeProcess() ? waitLater : waitGone;
  bool onIt = slotOf(s, listFirstLink) == p && slotOf(s, listLastLink) == p && slotOf(p, processMyList) == s;
  return onIt ? waitOnIt : waitLater;
}

// The finished call's result goes into the object preallocated at the top of the waiting
// Process's stack, or its error becomes the primitive's failure; the Process is then woken.
static void reapCall(TInfo* t) {
  oop process = processAt(t->index), semaphore = nbapiSemaphoreAt(t->index);
  oop context = slotOf(process, processSuspendedContext);
  CallErrorRecord record = {oop(t->calls->error[0]), t->calls->error[1], t->calls->error[2]};
  oop answer = 0;
  if (record.code == 0 && threadInterface.threadReapHook != nullptr)
    answer = threadInterface.threadReapHook(t, &record, topOfStack(context));
  else if (record.code == 0) record.code = oop(nbapiNotInitialised);
  oop delivered = answer != 0 ? answer : cloneCallCError(&record);
  asynchSignal(semaphore);
  asynchReCommitOrFailPrimitive(context, delivered, answer == 0);
}

static void postThreadRequest() { asyncSetRequest(requestThreadedCalls, 2, 0); }

// ---- The callbacks a worker's Process runs ---------------------------------------------------

// For each record, the contexts its worker's callbacks return to (the threaded call's restart
// point below each callback's activation), innermost first: nil, or {context, the entry of the
// callback below}. The Process leaves a callback for good when that context dies (a
// non-local return or an unwinding past it). An Array in a registry slot of its own, grown to
// the records' index.
static int64_t callbackContextsX = -1;

static oop callbackContexts(int32_t index) {
  if (callbackContextsX < 1) return 0;
  oop table = sysOop(uint32_t(callbackContextsX));
  return isHeapObject(table) && table != nilOop() && bodyWordsOf(headerOf(table)) > uint64_t(index) ? table : 0;
}

// The table with room for index, made or grown: 0 when there is no space.
static oop callbackContextsFor(int32_t index) {
  if (oop table = callbackContexts(index)) return table;
  if (callbackContextsX < 1 && (callbackContextsX = allocSysOopSlot()) < 1) return 0;
  oop old = sysOop(uint32_t(callbackContextsX));
  uint64_t oldSlots = isHeapObject(old) && old != nilOop() ? bodyWordsOf(headerOf(old)) : 0;
  uint64_t slots = tableSlots() > uint64_t(index) ? tableSlots() : uint64_t(index) + 1;
  ObjectHeader* h = allocVSObj(sysOop(sysArrayClass), slots);
  if (h == nullptr) return 0;
  for (uint64_t i = 0; i < slots; i++) bodyOf(h)[i] = nilOop();
  for (uint64_t i = 0; i < oldSlots; i++) storeSlot(oopOf(h), i, slotOf(sysOop(uint32_t(callbackContextsX)), i), threadsSource, __LINE__);
  registerSysOop(oopOf(h), uint32_t(callbackContextsX));
  return oopOf(h);
}

static bool pushCallbackContext(int32_t index, oop context) {
  ObjectHeader* entry = allocVSObj(sysOop(sysArrayClass), 2);
  oop table = entry == nullptr ? 0 : callbackContextsFor(index);
  if (table == 0) return false;
  storeSlot(oopOf(entry), 0, context, threadsSource, __LINE__);
  storeSlot(oopOf(entry), 1, slotOf(table, uint64_t(index)), threadsSource, __LINE__);
  storeSlot(table, uint64_t(index), oopOf(entry), threadsSource, __LINE__);
  return true;
}

static void callbackEnded(TInfo* t) {
  oop table = callbackContexts(t->index);
  if (table == 0) return;
  oop entry = slotOf(table, uint64_t(t->index));
  if (entry != nilOop()) storeSlot(table, uint64_t(t->index), slotOf(entry, 1), threadsSource, __LINE__);
}

static void forgetCallbacks(int32_t index) {
  if (oop table = callbackContexts(index)) storeSlot(table, uint64_t(index), nilOop(), threadsSource, __LINE__);
}

static bool isDeadContext(oop context) {
  if (!isHeapObject(context) || context == nilOop() || !hasPtrs(headerOf(context))) return true;
  uint32_t tag = classTagOf(headerOf(context));
  if (tag < classIndexHybridMethodContext || tag > classIndexBlockContext) return true;
  return !isLiveHybrid(context) && slotOf(context, ctxSender) == nilOop();
}

static int callbackLeft(TInfo* t) {
  if (processAt(t->index) == 0) return 1;  // the Process is gone: nobody answers
  oop table = callbackContexts(t->index);
  oop entry = table == 0 ? nilOop() : slotOf(table, uint64_t(t->index));
  return entry != nilOop() && isDeadContext(slotOf(entry, 0));
}

static oop registeredForeignProcess() {
  return threadInterface.nbForeignCallbackProcessX < 1 ? nilOop() : sysOop(uint32_t(threadInterface.nbForeignCallbackProcessX));
}

// A callback from a worker runs in the Process whose call the worker is making: that Process
// waits on the record's Semaphore, and a send of the threaded-callback selector to the
// callback class, {thunk address, argument object, the Process}, goes on top of its suspended
// context; the method answers with 1051 and returns into the call's restart, where the
// Process waits again. Until it waits, the callback waits.
static CallbackHandOver handWorkerCallback(TInfo* t) {
  oop process = processAt(t->index), semaphore = nbapiSemaphoreAt(t->index);
  if (process == 0 || !isHeapObject(process) || !hasPtrs(headerOf(process)) ||
      bodyWordsOf(headerOf(process)) <= processMyList || !isSemaphore(semaphore))
    return callbackRefused;
  if (process == activeProcess()) return callbackSoon;  // about to wait for its call
  oop context = slotOf(process, processSuspendedContext);
  if (context == nilOop() || slotOf(semaphore, listFirstLink) != process || slotOf(semaphore, listLastLink) != process ||
      slotOf(process, processMyList) != semaphore)
    return callbackLater;
  if (callbackClassX < 1 || nbCallbackSelectorX < 1 || threadInterface.threadCallbackArgsHook == nullptr) return callbackRefused;
  oop thunk = cUnsignedToOop(t->callbackThunk);
  oop args = thunk == 0 ? 0 : threadInterface.threadCallbackArgsHook(t);
  if (args == 0) return callbackRefused;
  oop sendArgs[3] = {thunk, args, process};
  oop activation = buildActivationOfSendWithArgs(sysOop(uint32_t(callbackClassX)), sysOop(uint32_t(nbCallbackSelectorX)),
                                                 sendArgs, 3, context);
  if (activation == 0 || !pushCallbackContext(t->index, context)) return callbackRefused;
  storeSlot(process, processSuspendedContext, activation, threadsSource, __LINE__);
  asynchSignal(semaphore);
  return callbackTaken;
}

// Callbacks from threads the engine did not make run in the Process registered with 1053:
// it waits on a Semaphore, and its wait answers {thunk address, argument object, the Process
// to name in the answer (1051)}. While it is busy the callback waits; with none registered C
// gets -1 at once.
static CallbackHandOver handCallback(TInfo* t) {
  if (!(t->allegiance & allegianceForeign)) return handWorkerCallback(t);
  oop server = registeredForeignProcess();
  if (!isHeapObject(server) || server == nilOop() || !hasPtrs(headerOf(server)) ||
      bodyWordsOf(headerOf(server)) <= processMyList || threadInterface.threadCallbackArgsHook == nullptr)
    return callbackRefused;
  oop semaphore = slotOf(server, processMyList), context = slotOf(server, processSuspendedContext);
  if (!isSemaphore(semaphore) || context == nilOop() || slotOf(semaphore, listFirstLink) != server ||
      slotOf(semaphore, listLastLink) != server)
    return server == activeProcess() || !isSemaphore(semaphore) ? callbackSoon : callbackLater;
  oop thunk = cUnsignedToOop(t->callbackThunk);
  oop args = thunk == 0 ? 0 : threadInterface.threadCallbackArgsHook(t);
  ObjectHeader* request = args == 0 ? nullptr : allocVSObj(sysOop(sysArrayClass), 3);
  if (request == nullptr) return callbackRefused;
  oop slots[3] = {thunk, args, server};
  for (uint64_t i = 0; i < 3; i++) storeSlot(oopOf(request), i, slots[i], threadsSource, __LINE__);
  setProcessAt(t->index, server);
  asynchSignal(semaphore);
  asynchReCommitOrFailPrimitive(context, oopOf(request), 0);
  return callbackTaken;
}

static void callbackAnswer(TInfo* t, uint64_t answer) {
  if (threadInterface.threadCallbackAnswerHook != nullptr) threadInterface.threadCallbackAnswerHook(t, answer);
}

static void describeTables(uint64_t out[4]) {
  out[0] = nilOop();
  out[1] = uint64_t(threadInterface.NBAPITableIndex);
  out[2] = threadInterface.NBAPITableIndex < 0 ? 0 : semaphoreTable();
  out[3] = threadInterface.NBAPITableIndex < 0 ? 0 : processTable();
}

static void describeEntry(int32_t index, uint64_t out[6]) {
  oop s = nbapiSemaphoreAt(index), p = processAt(index);
  out[0] = s;
  if (isSemaphore(s))
    for (uint32_t i = 0; i < 3; i++) out[1 + i] = slotOf(s, listFirstLink + i);
  out[4] = p;
  if (p != 0 && isHeapObject(p) && hasPtrs(headerOf(p)) && bodyWordsOf(headerOf(p)) > processMyList)
    out[5] = slotOf(p, processMyList);
}

static ThreadObjects engineThreadObjects = {newTables,      growTables,        processAt,    setProcessAt,
                                            readySemaphore, resetSemaphore,    currentProcess, processWait,
                                            reapCall,       postThreadRequest, handCallback, callbackAnswer,
                                            describeTables, describeEntry,     dbLog,        callbackLeft,
                                            callbackEnded};

// ---- Calls the saving process was making ------------------------------------------------------

// A Process saved in the image while it waited in a threaded call: alone on a Semaphore that
// only the saving process's tables held, its top context an external call's (337, 395)
// stopped at the primitive's restart with the result object on its stack. Its worker stayed
// with that process: nothing would wake it, and running the primitive again would make the
// call again.
static int waitsInSavedCall(void* processClass, ObjectHeader* h) {
  if (classTagOf(h) != *static_cast<const uint32_t*>(processClass) || bodyWordsOf(h) <= processMyList) return 0;
  oop process = oopOf(h), list = bodyOf(h)[processMyList], context = bodyOf(h)[processSuspendedContext];
  if (!isSemaphore(list) || slotOf(list, listFirstLink) != process || slotOf(list, listLastLink) != process) return 0;
  if (!isHeapObject(context) || context == nilOop() || classTagOf(headerOf(context)) != classIndexMethodContext ||
      bodyWordsOf(headerOf(context)) <= ctxContents || slotOf(context, ctxPc) != smallIntegerFor(1))
    return 0;
  oop depth = slotOf(context, ctxDepth), contents = slotOf(context, ctxContents);
  if (!isSmallInteger(depth) || smallIntegerValue(depth) < 1 || !isHeapObject(contents) || contents == nilOop() ||
      !hasPtrs(headerOf(contents)) || bodyWordsOf(headerOf(contents)) < uint64_t(smallIntegerValue(depth)))
    return 0;
  TVInfo info;
  return unpackVMethod(slotOf(context, ctxMethod), &info) && (info.primitive == 337 || info.primitive == 395);
}

bool threadsMayWake() {
  if (registeredForeignProcess() != nilOop()) return true;
  int64_t levels[8];
  NBAPIGetThreadLevels(levels);
  return levels[2] > 0;  // busy workers
}

static bool isServed(oop process) {
  if (threadInterface.NBAPITableIndex < 0) return false;
  for (uint64_t i = 0, n = tableSlots(); i < n; i++)
    if (processAt(int32_t(i)) == process) return true;
  return false;
}

// Once, at the first service of request 4 (posted by the set-up), with a Process running:
// each call the saving process was making fails as a call no thread serves does, and its
// Process runs again. A Process calling in this run has a record serving it and is left to
// it. Failing a call changes the Process's list, so it is not found again.
static void failCallsOfSavingProcess() {
  oop active = activeProcess();
  if (!isHeapObject(active) || active == nilOop()) return;
  threadInterface.savedCallsFailed = true;
  uint32_t processClass = classTagOf(headerOf(active));
  CallErrorRecord record = {oop(nbapiNoThread), 0, 0};
  oop error = cloneCallCError(&record);  // the table's entry: nothing allocated
  enum { batch = 16 };
  for (bool more = true, failed = true; more && failed;) {
    oop found[batch];
    int64_t n = scanObjectMemory(&processClass, waitsInSavedCall, found, found + batch);
    more = n < 0;
    failed = false;
    for (int64_t i = 0; i < (more ? int64_t(batch) : n); i++) {
      if (isServed(found[i])) continue;
      oop context = slotOf(found[i], processSuspendedContext);
      asynchSignal(slotOf(found[i], processMyList));
      asynchReCommitOrFailPrimitive(context, error, 1);
      failed = true;
    }
  }
}

static void serveThreadedCalls() {
  if (!threadInterface.savedCallsFailed) failCallsOfSavingProcess();
  NBAPIServiceThreads();
}

// ---- Primitives 1051-1056 -----------------------------------------------------------------------

static oop fail(uint32_t code, uint64_t numArgs) { return failPrimitive(primErrorAt(code), numArgs); }
static oop failWithCode(int64_t word, uint64_t numArgs) {
  return failPrimitive(cloneErrorWith(primErrorAt(primErrThreadedCall), oop(word)), numArgs);
}

// 1051: answer, Process: the answer of a callback that Process ran for a foreign thread.
static oop primCallbackReturn(oop receiver, oop answer, oop process) {
  int64_t code = NBAPICallbackReturn(process, answer);
  return code != 0 ? failWithCode(code, 2) : receiver;
}

// 1052: the Process registered for foreign callbacks, nil when none.
static oop primForeignProcess(oop) { return registeredForeignProcess(); }

// 1053: Process: registers it for foreign callbacks; answers the previous one.
static oop primRegisterForeignProcess(oop, oop process) {
  int64_t& slot = threadInterface.nbForeignCallbackProcessX;
  if (slot < 1 && (slot = allocSysOopSlot()) < 1) return fail(primErrGeneral, 1);
  oop previous = registeredForeignProcess();
  registerSysOop(process, uint32_t(slot));
  setRequest(requestThreadedCalls);
  return previous;
}

// 1054: nil asks whether a thread is tied to the receiver; true ties one, false unties it.
static oop primAttachThread(oop process, oop what) {
  if (what == nilOop()) return booleanOop(NBAPIProcessHasAttachedThread(process));
  if (what != trueOop() && what != falseOop()) return fail(primErrBadArgument, 1);
  int64_t code = what == trueOop() ? NBAPIAttachProcessToThread(process) : NBAPIDetachProcessFromThread(process);
  return code != 0 ? failWithCode(code, 1) : process;
}

// 1055: {maximum, minimum, busy, threads (each + 1), foreign, created, stopped, CPUs or nil}.
static oop primThreadLevels(oop) {
  int64_t v[8];
  NBAPIGetThreadLevels(v);
  ObjectHeader* a = allocVSObj(sysOop(sysArrayClass), 8);
  if (a == nullptr) return fail(primErrNoSpace, 0);
  for (int i = 0; i < 7; i++) bodyOf(a)[i] = smallIntegerFor(i < 4 ? v[i] + 1 : v[i]);
  bodyOf(a)[7] = v[7] >= 1 ? smallIntegerFor(v[7]) : nilOop();
  return oopOf(a);
}

// 1056: maximum + 1, minimum + 1 (neither 0; a negative keeps the level).
static oop primSetThreadLevels(oop receiver, oop maximum, oop minimum) {
  if (!isSmallInteger(maximum) || !isSmallInteger(minimum) || maximum == smallIntegerFor(0) ||
      minimum == smallIntegerFor(0))
    return fail(primErrBadArgument, 2);
  int64_t a = smallIntegerValue(maximum), b = smallIntegerValue(minimum);
  if (!NBAPISetThreadLevels(a < 0 ? -1 : a - 1, b < 0 ? -1 : b - 1)) return fail(primErrBadArgument, 2);
  return receiver;
}

// The threaded-call interface over the engine's objects: its tables and the engine thread.
// Request 4 is posted at once: its first service fails the calls of a saved image.
void initThreadInterface() {
  threadObjects = &engineThreadObjects;
  InitializeNBAPI();
  threadInterface.savedCallsFailed = false;
  setRequest(requestThreadedCalls);
}

void initThreadPrimitives() {
  setRequestServer(requestThreadedCalls, serveThreadedCalls);
  const PrimRow rows[] = {
      cPrim(1051, primCallbackReturn, 2, "callback return"),
      cPrim(1052, primForeignProcess, 0, "foreign process"),
      cPrim(1053, primRegisterForeignProcess, 1, "register foreign process"),
      cPrim(1054, primAttachThread, 1, "attach thread"),
      cPrim(1055, primThreadLevels, 0, "thread levels"),
      cPrim(1056, primSetThreadLevels, 2, "set thread levels"),
  };
  addPrimRows(rows, "src/prim/prThreads.cpp");
}
