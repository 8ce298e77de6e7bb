// C interface: message sends from C and the primitives of their protocol.
// Owns cSendClassX, cSendSelectorX, the CSendRequest slot indices, returningRequest, cSends
// (the sends in progress, their turn and run), the callback registry indices and the send
// delegate. Prefix: oe, UP, none.
#include "prim/prMessage.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <initializer_list>

#include "prim/prCall.h"
#include "prim/prCallback.h"
#include "ext/exError.h"
#include "ext/platform.h"
#include "mman/mmAllocate.h"
#include "stack/scheduler.h"
#include "mman/mmRt.h"
#include "mman/mmSysOop.h"
#include "mman/mmPrimUtil.h"
#include "stack/glue.h"
#include "stack/nsupport.h"
#include "stack/send.h"
#include "stack/stackframe.h"
#include "stack/stackzone.h"
#include "nzone/nmLayout.h"
#include "ext/exPrimTable.h"
#include "ext/exRequest.h"
#include "ext/exThreads.h"
#include "mman/mmCString.h"
#include "prim/prOe.h"

static const char* const messageSource = __FILE__;

static int64_t cSendClassX = -1, cSendSelectorX = -1;
int64_t callbackClassX = -1, callbackSelectorX = -1, nbCallbackSelectorX = -1, callbackSemaphoreX = -1;
bool callbackSelectorTakesRequest;

// A CSendRequest (an instance of the send class): slot 0 the selector, slot 1 the argument
// Array, then the engine's slots from base, the named-slot count of the send class's
// superclass. The image's class provides them: primitive 380 takes only a class that has them.
enum : uint32_t {
  reqSelector = 0,
  reqArguments = 1,
  reqReceiver = 0,       // base + ...
  reqFrameRecord = 1,    // the CSendFrameRecord while a C caller waits; nil after the jump back
  reqResult = 2,         // start value of *resultPtr, copied back at the end
  reqSuspended = 3,      // the context to come back to
  reqProcess = 4,        // the Process that made the send: only it goes back to the C caller
  reqOuterCallout = 5,   // calloutResult of the call in progress at entry
  reqSavedPriority = 8,  // the active Process's priority before the send raised it
  reqAnswer = 9,         // the send's answer, stored by the image
  reqOutcome = 10,       // the fail value (nil for 0); the image stores true with the answer
};
static uint64_t requestBase;

// CSendFrameRecord: a 64-byte object of the ByteArray class: the nested and the outer C
// stack and frame, the resume point, calloutIsLongComp at entry, 1 when the outcome slot
// holds nil in place of a fail value that is no object (the send still returns to its caller),
// and the send's place (below).
enum : uint32_t {
  frNestedStack, frNestedFrame, frOuterStack, frOuterFrame, frResumePoint, frLongComp, frFailStoodIn, frPlace,
  frameRecordWords,
};

// The sends from C of this run of the engine. Each send in progress lies over the C frames of
// its caller, the later ones nearer the top of the C stack: a send returns to its caller only
// when it is the innermost one, else it waits until the later ones are gone, as the C stack
// has them in its frames. A record made by another run (the image was saved while the send
// was in progress) names C frames this run does not have. A send's place tells both at once:
//   63 .. 40   the run's number (one past the saved image's; 0 until sends are registered)
//   39 .. 0    the send's depth, 1 for the outermost
enum : uint64_t { placeDepthBits = 40, placeDepthMask = (uint64_t(1) << placeDepthBits) - 1, placeRunLimit = 1 << 23 };
// A send left out of turn (a return out of its block, or its Process terminated, while a later
// send is still inside) is given up: nothing returns into its C frames again, and they are let
// go once every later send is gone.
enum : uint32_t { givenUpLimit = 1024 };
struct GivenUpSend {
  uint64_t place;       // the send's place
  uint64_t outerStack;  // the C stack and frame below its C caller
  uint64_t outerFrame;
};
static struct {
  uint64_t top;      // the innermost send's place: this run over the number of sends in progress
  uint64_t waiting;  // returns that went to wait on the registry's Semaphore since it was last woken
  uint32_t givenUpCount;                  // entries of givenUp in use, in no order
  GivenUpSend givenUp[givenUpLimit];      // sends given up under a later one
} cSends;
// A send is refused while less than this much C stack is left, for the Smalltalk code it
// runs and the C it calls in turn.
enum : uint64_t { nestedSendStackReserve = 256 * 1024 };

// The send that would nest too deep answers its fail value, with a report naming the depth.
[[gnu::cold, gnu::noinline]] static oop refuseTooDeep(oop failValue) {
  fprintf(stderr, "Error: a send from C nested %llu deep finds too little C stack left; its C caller gets its fail value\n",
          static_cast<unsigned long long>((cSends.top & placeDepthMask) + 1));
  fflush(stderr);
  return failValue;
}

// The request primitive 381 hands back to the nested run when it jumps.
static oop returningRequest;

static oop requestSlot(oop request, uint32_t index) { return slotOf(request, requestBase + index); }
static void putRequestSlot(oop request, uint32_t index, oop value) {
  storeSlot(request, requestBase + index, value, messageSource, __LINE__);
}
static uint64_t* frameRecordWordsOf(oop request) {
  return reinterpret_cast<uint64_t*>(bodyOf(headerOf(requestSlot(request, reqFrameRecord))));
}

// A saved image may bring any word in a request's engine slots: a return reads them only when
// they are what this engine puts there. A frame record is a byte object of its words.
static bool isFrameRecord(oop record) {
  return record != 0 && isHeapObject(record) && record != nilOop() && !hasPtrs(headerOf(record)) &&
         headerOf(record)->dataPtr != 0 && byteSizeOf(headerOf(record)) >= 8 * frameRecordWords;
}
// The thing a request comes back to: a context (isContextToResume), or the one-slot Array
// holding the context of a Process the callback Semaphore lent (takeCallbackProcess).
static bool isLentProcessContext(oop o) {
  return o != 0 && isHeapObject(o) && o != nilOop() && classTagOf(headerOf(o)) == classIndexArray &&
         bodyWordsOf(headerOf(o)) >= 1 && isContextToResume(slotOf(o, 0));
}

// ---- Returns that wait their turn -------------------------------------------------------

static bool isSemaphore(oop s) {
  return isHeapObject(s) && s != nilOop() && hasPtrs(headerOf(s)) && bodyWordsOf(headerOf(s)) >= 3 &&
         (classTagOf(headerOf(s)) == classIndexSemaphore || isKindOf(s, sysOop(sysSemaphoreClass)));
}

// A send's C frames are gone: the returns that waited for them try again. Out of line: the
// return that finds none waiting pays a test.
[[gnu::noinline]] static void wakeReturns() {
  cSends.waiting = 0;
  oop waiters = sysOop(sysCReturnWaiters);
  if (isSemaphore(waiters)) readyWaitersToRetry(waiters);
}
static inline void wakeWaitingReturns() {
  if (cSends.waiting != 0) wakeReturns();
}

// The innermost send has gone: the sends given up beneath it, now innermost in turn, let go of
// their C callers' frames as a return out of them does. Out of line: the return that finds
// none pays a test.
[[gnu::noinline]] static void dropGivenUpSends() {
  for (uint32_t i = 0; i < cSends.givenUpCount;) {
    GivenUpSend& g = cSends.givenUp[i];
    if (g.place != cSends.top) {
      i++;
      continue;
    }
    calloutIsLongComp = 1;
    CStack = g.outerStack;
    CFrame = g.outerFrame;
    cSends.top = g.place - 1;
    g = cSends.givenUp[--cSends.givenUpCount];
    i = 0;
  }
}
static inline void sendGone() {
  if (cSends.givenUpCount != 0) dropGivenUpSends();
  wakeWaitingReturns();
}

// The first registration of sends from C in a run numbers the run one past the run that saved
// the image, so that records made by that run are told from this run's, and makes the
// Semaphore returns wait on; returns that waited on it when the image was saved go on (to
// find their C callers gone). False when there is no room for the Semaphore.
static bool beginSendRun() {
  if (cSends.top != 0) return true;
  oop waiters = sysOop(sysCReturnWaiters);
  if (isSemaphore(waiters)) {
    readyWaitersToRetry(waiters);
  } else {
    ObjectHeader* h = allocFSObj(sysOop(sysSemaphoreClass));
    if (h == nullptr || bodyWordsOf(h) < 3) return false;
    for (uint64_t i = 0; i < bodyWordsOf(h); i++) bodyOf(h)[i] = nilOop();
    bodyOf(h)[semaphoreExcessSignals] = smallIntegerFor(0);
    registerSysOop(oopOf(h), sysCReturnWaiters);
  }
  oop saved = sysOop(sysCSendRun);
  int64_t last = isSmallInteger(saved) && smallIntegerValue(saved) > 0 ? smallIntegerValue(saved) : 0;
  uint64_t run = uint64_t(last) + 1 < placeRunLimit ? uint64_t(last) + 1 : 1;
  cSends.top = run << placeDepthBits;
  registerSysOop(smallIntegerFor(int64_t(run)), sysCSendRun);
  return true;
}

// The jump back to a nested send's C caller leaves only native frames, which have nothing to
// unwind and no signal mask to restore: the compiler's own jump buffer (frame, resume address,
// stack) is enough, where the C library's saves and restores more and, on Windows, unwinds
// through those frames at tens of microseconds a callback.
typedef void* ResumePoint[5];

// Declared so, the sanitizer forgets the abandoned C frames before the jump (the C library's
// jump tells it through its interceptor; this one does not pass there).
[[noreturn]] __attribute__((noinline)) static void jumpToResumePoint(uint64_t point) {
  __builtin_longjmp(reinterpret_cast<void**>(point), 1);
}

// Runs the send prepared on the current stack to completion: answers the request as
// primitive 381 hands it back (it may have moved), or 0 when the frame record cannot be made.
static oop runNestedSend(oop request, bool failStoodIn) {
  uint64_t outerStack = CStack, outerFrame = CFrame;
  ResumePoint resume;
  if (__builtin_setjmp(resume) != 0) {
    oop back = returningRequest;
    const uint64_t* record = frameRecordWordsOf(back);
    CStack = record[frOuterStack];
    CFrame = record[frOuterFrame];
    calloutIsLongComp = uint32_t(record[frLongComp]);
    cSends.top = record[frPlace] - 1;
    putRequestSlot(back, reqFrameRecord, nilOop());
    sendGone();
    return back;
  }
  markStack();  // native code's C calls now run below this frame
  ObjectHeader* h = allocInEdenInline(classIndexByteArray, 0, 8 * frameRecordWords, 0, noFill);
  if (h == nullptr) h = allocSmallObj(classIndexByteArray, 0, 8 * frameRecordWords, 0, noFill);
  if (h == nullptr) {
    CStack = outerStack;
    CFrame = outerFrame;
    return 0;
  }
  putRequestSlot(request, reqFrameRecord, oopOf(h));
  uint64_t* record = reinterpret_cast<uint64_t*>(bodyOf(h));
  record[frNestedStack] = CStack;
  record[frNestedFrame] = CFrame;
  record[frOuterStack] = outerStack;
  record[frOuterFrame] = outerFrame;
  record[frResumePoint] = uint64_t(uintptr_t(&resume));
  record[frLongComp] = calloutIsLongComp;
  record[frFailStoodIn] = failStoodIn;
  record[frPlace] = ++cSends.top;
  if (calloutIsLongComp) pdFinishLongComp();
  calloutResult = 0;
  NBAPIEngineInDirectCall(0);  // Smalltalk runs: callbacks from other threads are served again
  backToNcodePopping();
}

// A new request for the send, with the thing to come back to; 0 when none can be made. The
// fail value goes into the outcome slot only as a word the collector may see.
static oop newRequest(oop receiver, oop selector, oop arguments, oop suspended, oop* resultPtr, oop failValue) {
  ObjectHeader* h = allocFSObj(sysOop(uint32_t(cSendClassX)));
  if (h == nullptr) return 0;
  oop request = oopOf(h);
  oop* slots = bodyOf(h);
  slots[requestBase + reqReceiver] = receiver;
  slots[reqSelector] = selector;
  slots[reqArguments] = arguments;
  slots[requestBase + reqSuspended] = suspended;
  slots[requestBase + reqProcess] = activeProcess();
  if (resultPtr != nullptr) slots[requestBase + reqResult] = *resultPtr;
  if (failValue != 0) slots[requestBase + reqOutcome] = oeValidOop(failValue) ? failValue : nilOop();
  // A request made in new space needs no barrier; one the allocator put in old space does.
  if (!isNewObject(request))
    for (uint64_t i = 0, n = bodyWordsOf(h); i < n; i++) storeCheck(h, slots[i], messageSource, __LINE__);
  return request;
}

// With no stack running, the send runs in the highest-priority Process waiting on the
// callback Semaphore: it becomes the active Process and its context is resumed. Answers a
// one-slot Array holding that context, or 0 (nothing changed).
static oop takeCallbackProcess() {
  ObjectHeader* a = allocInEdenInline(classIndexArray, 0, 8, hasPtrsBit, nilOop());
  if (a == nullptr) a = allocSmallObj(classIndexArray, 0, 8, hasPtrsBit, nilOop());
  if (a == nullptr || callbackSemaphoreX < 1) return 0;
  oop process = removeHighestPriorityProcess(sysOop(uint32_t(callbackSemaphoreX)));
  if (process == nilOop()) return 0;
  storeSlot(sysOop(sysProcessor), schedulerActiveProcess, process, messageSource, __LINE__);
  oop context = slotOf(process, processSuspendedContext);
  storeSlot(process, processSuspendedContext, nilOop(), messageSource, __LINE__);
  resumeContext(context);
  storeSlot(oopOf(a), 0, context, messageSource, __LINE__);
  return oopOf(a);
}

// Comes back to what the send suspended: the context, or for a Process taken from the
// callback Semaphore, that Process waiting again on the Semaphore (behind the waiters of its
// priority and higher) with no excess signals.
static void comeBack(oop suspended) {
  if (isImmediate(suspended) || classTagOf(headerOf(suspended)) != classIndexArray) {
    resumeContext(suspended);
    return;
  }
  oop semaphore = sysOop(uint32_t(callbackSemaphoreX));
  oop process = activeProcess();
  oop context = slotOf(suspended, 0);
  storeSlot(sysOop(sysProcessor), schedulerActiveProcess, nilOop(), messageSource, __LINE__);
  storeSlot(process, processSuspendedContext, context, messageSource, __LINE__);
  addWaiter(semaphore, process);
  resumeContext(context);
  commitPrimitiveWithRestart(semaphore);
  currentStack = nullptr;
  storeSlot(semaphore, semaphoreExcessSignals, smallIntegerFor(0), messageSource, __LINE__);
}

// Prepares the send on the current stack: the send class's selector to the request, or for a
// callback the callback selector straight to receiver with its two arguments and the request.
static bool prepareSend(oop request, oop receiver, oop selector, const oop* callbackArgs) {
  if (callbackArgs == nullptr) return buildSendWithArgs(request, sysOop(uint32_t(cSendSelectorX)), nullptr, 0);
  const oop args[3] = {callbackArgs[0], callbackArgs[1], request};
  return buildSendWithArgs(receiver, selector, args, 3);
}

// A send from C (callbackArgs null: selector with the Array arguments, performed by the send
// class's method) or a callback's (selector's method takes the two callback arguments and the
// request, and answers C through it, so no Array is made nor a perform run).
static oop sendFromC(oop receiver, oop selector, oop arguments, const oop* callbackArgs, oop* resultPtr, oop failValue) {
  oop outerCallout = calloutResult;
  if (!pdOnEngineThread()) return 0;
  uint8_t outerInC = engineInDirectCall.load(std::memory_order_relaxed);
  clearX87Exceptions();
  if (cSendClassX < 0) return failValue;
  if (pdCStackRoom() < nestedSendStackReserve) return refuseTooDeep(failValue);
  oop suspended;
  if (currentStack != nullptr) {
    if (currentStack[shReceiver] != 0) commitPrimitive(currentStack[shReceiver]);
    suspended = suspendTopContext();
  } else if ((suspended = takeCallbackProcess()) == 0) {
    return failValue;
  }
  // From here a send that cannot be made undoes what it did, last step first.
  oop request = newRequest(receiver, selector, arguments, suspended, resultPtr, failValue);
  uint64_t spBefore = currentStack != nullptr ? currentStack[shSp] : 0;
  if (request == 0 || !prepareSend(request, receiver, selector, callbackArgs)) {
    comeBack(suspended);
    return failValue;
  }
  oop priority = requestActiveProcessPriority(highestProcessPriority());
  putRequestSlot(request, reqSavedPriority, priority);
  if (outerCallout != 0) putRequestSlot(request, reqOuterCallout, outerCallout);
  oop back = runNestedSend(request, failValue != 0 && !oeValidOop(failValue));
  if (back == 0) {
    currentStack[shSp] = spBefore;  // the prepared send
    requestActiveProcessPriority(priority);
    comeBack(suspended);
    return failValue;
  }
  request = back;
  comeBack(requestSlot(request, reqSuspended));
  calloutResult = outerCallout == 0 ? 0 : requestSlot(request, reqOuterCallout);
  NBAPIEngineInDirectCall(outerInC);  // back into the C code that called
  if (calloutIsLongComp) pdStartLongComp(100000);
  if (resultPtr != nullptr) *resultPtr = requestSlot(request, reqResult);
  oop outcome = requestSlot(request, reqOutcome);
  if (outcome == trueOop()) return requestSlot(request, reqAnswer);
  // A fail value the collector could not see stood as nil: the caller gets its own word.
  return failValue != 0 && !oeValidOop(failValue) ? failValue : outcome;
}

oop basicOeSendMessageMany(oop receiver, oop selector, oop arguments, oop* resultPtr, oop failValue) {
  return sendFromC(receiver, selector, arguments, nullptr, resultPtr, failValue);
}

oop sendCallbackFromC(oop receiver, oop selector, oop a1, oop a2, oop* resultPtr, oop failValue) {
  const oop args[2] = {a1, a2};
  return sendFromC(receiver, selector, nilOop(), args, resultPtr, failValue);
}

extern "C" {
oeSendDelegate delegateForSendMessageMany;
uint32_t useDelegateForSendMessageMany;

oop oeSendMessageMany(oop receiver, oop selector, oop arguments, oop* resultPtr, oop failValue) {
  if (useDelegateForSendMessageMany == 1 && delegateForSendMessageMany != nullptr)
    return delegateForSendMessageMany(receiver, selector, arguments, resultPtr, failValue);
  return basicOeSendMessageMany(receiver, selector, arguments, resultPtr, failValue);
}
oop UPSendMessageMany(oop receiver, oop selector, oop arguments, oop* resultPtr, oop failValue) {
  return oeSendMessageMany(receiver, selector, arguments, resultPtr, failValue);
}
void oeInstallDelegateForSendMessageMany(oeSendDelegate delegate) { delegateForSendMessageMany = delegate; }
void oeReleaseDelegateForSendMessageMany() { delegateForSendMessageMany = nullptr; }
void oeActivateDelegateForSendMessageMany() { useDelegateForSendMessageMany = 1; }
void oeDeactivateDelegateForSendMessageMany() { useDelegateForSendMessageMany = 0; }
uint32_t oeIsDelegateActivatedForSendMessageMany() { return useDelegateForSendMessageMany; }
}

// A new Array of the n arguments, or 0.
static oop argumentArray(const oop* argv, uint64_t n) {
  uint64_t bytes = 8 * n;
  ObjectHeader* a = allocInEdenInline(classIndexArray, 0, bytes, hasPtrsBit, nilOop());
  if (a == nullptr) a = allocSmallObj(classIndexArray, 0, bytes, hasPtrsBit, nilOop());
  if (a == nullptr) return 0;
  for (uint64_t i = 0; i < n; i++) storeSlot(oopOf(a), i, argv[i], messageSource, __LINE__);
  return oopOf(a);
}

oop sendMessageWithArgs(oop receiver, oop selector, const oop* argv, int32_t argc, oop* resultPtr, oop failValue) {
  if (!pdOnEngineThread() || argc < 0 || (argv == nullptr && argc != 0)) return 0;
  oop arguments = argumentArray(argv, uint64_t(argc));
  if (arguments == 0) return 0;
  return oeSendMessageMany(receiver, selector, arguments, resultPtr, failValue);
}

extern "C" {
oop oeSendMessage0(oop receiver, oop selector, oop* resultPtr, oop failValue) {
  return sendMessageWithArgs(receiver, selector, nullptr, 0, resultPtr, failValue);
}
oop oeSendMessage1(oop receiver, oop selector, oop a1, oop* resultPtr, oop failValue) {
  return sendMessageWithArgs(receiver, selector, &a1, 1, resultPtr, failValue);
}
oop oeSendMessage2(oop receiver, oop selector, oop a1, oop a2, oop* resultPtr, oop failValue) {
  const oop args[2] = {a1, a2};
  return sendMessageWithArgs(receiver, selector, args, 2, resultPtr, failValue);
}
oop oeSendMessage3(oop receiver, oop selector, oop a1, oop a2, oop a3, oop* resultPtr, oop failValue) {
  const oop args[3] = {a1, a2, a3};
  return sendMessageWithArgs(receiver, selector, args, 3, resultPtr, failValue);
}
oop UPSendMessage0(oop receiver, oop selector, oop* resultPtr, oop failValue) {
  return oeSendMessage0(receiver, selector, resultPtr, failValue);
}
oop UPSendMessage1(oop receiver, oop selector, oop a1, oop* resultPtr, oop failValue) {
  return oeSendMessage1(receiver, selector, a1, resultPtr, failValue);
}
oop UPSendMessage2(oop receiver, oop selector, oop a1, oop a2, oop* resultPtr, oop failValue) {
  return oeSendMessage2(receiver, selector, a1, a2, resultPtr, failValue);
}
oop UPSendMessage3(oop receiver, oop selector, oop a1, oop a2, oop a3, oop* resultPtr, oop failValue) {
  return oeSendMessage3(receiver, selector, a1, a2, a3, resultPtr, failValue);
}

// The selector as a platform string: the send class's method makes a Symbol of it.
oop oeCSendMessageMany(oop receiver, const char* selector, const oop* argv, int64_t argc, oop* resultPtr, oop failValue) {
  if (!pdOnEngineThread() || selector == nullptr || argc < 0 || (argv == nullptr && argc != 0)) return 0;
  oop arguments = argumentArray(argv, uint64_t(argc));
  if (arguments == 0) return 0;
  // The Array stays reachable across the string's allocation: allocation does not collect.
  oop name = STStringWithSize(selector, strlen(selector));
  if (name == 0) return 0;
  return oeSendMessageMany(receiver, name, arguments, resultPtr, failValue);
}
oop oeCSendMessage0(oop receiver, const char* selector, oop* resultPtr, oop failValue) {
  return oeCSendMessageMany(receiver, selector, nullptr, 0, resultPtr, failValue);
}
oop oeCSendMessage1(oop receiver, const char* selector, oop a1, oop* resultPtr, oop failValue) {
  return oeCSendMessageMany(receiver, selector, &a1, 1, resultPtr, failValue);
}
oop oeCSendMessage2(oop receiver, const char* selector, oop a1, oop a2, oop* resultPtr, oop failValue) {
  const oop args[2] = {a1, a2};
  return oeCSendMessageMany(receiver, selector, args, 2, resultPtr, failValue);
}
oop oeCSendMessage3(oop receiver, const char* selector, oop a1, oop a2, oop a3, oop* resultPtr, oop failValue) {
  const oop args[3] = {a1, a2, a3};
  return oeCSendMessageMany(receiver, selector, args, 3, resultPtr, failValue);
}
oop UPCSendMessageMany(oop receiver, const char* selector, const oop* argv, int64_t argc, oop* resultPtr, oop failValue) {
  return oeCSendMessageMany(receiver, selector, argv, argc, resultPtr, failValue);
}
oop UPCSendMessage0(oop receiver, const char* selector, oop* resultPtr, oop failValue) {
  return oeCSendMessage0(receiver, selector, resultPtr, failValue);
}
oop UPCSendMessage1(oop receiver, const char* selector, oop a1, oop* resultPtr, oop failValue) {
  return oeCSendMessage1(receiver, selector, a1, resultPtr, failValue);
}
oop UPCSendMessage2(oop receiver, const char* selector, oop a1, oop a2, oop* resultPtr, oop failValue) {
  return oeCSendMessage2(receiver, selector, a1, a2, resultPtr, failValue);
}
oop UPCSendMessage3(oop receiver, const char* selector, oop a1, oop a2, oop a3, oop* resultPtr, oop failValue) {
  return oeCSendMessage3(receiver, selector, a1, a2, a3, resultPtr, failValue);
}
}

// ---- Primitives ----------------------------------------------------------------------------

static oop fail(uint32_t code, uint64_t numArgs) { return failPrimitive(primErrorAt(code), numArgs); }

// 370: the image is up (the GUI takes its splash window down).
static oop primSystemReady(oop receiver) {
  pdInformSystemReady();
  return receiver;
}

// A class whose instances can be requests: fixed pointer instances, the superclass's named
// slots (the selector and the arguments among them) followed by all the engine's.
static bool isSendClass(oop cls) {
  if (!hasClassFormat(cls) || classType(cls) != 1) return false;
  uint64_t format = classFormatOf(cls);
  if ((format & (formatPointers | formatWeak | formatEphemeron)) != formatPointers) return false;
  oop super = superclassOf(cls);
  if (!hasClassFormat(super)) return false;
  uint64_t base = formatNamedSlots(classFormatOf(super));
  return base > reqArguments && formatNamedSlots(format) > base + reqOutcome;
}

// 380: the receiver becomes the send class, the argument its selector. A class with no index
// yet is given one: requests are made of it.
static oop primRegisterSendClass(oop receiver, oop selector) {
  if (!isSendClass(receiver)) return fail(primErrBadReceiver, 1);
  if (oop error = ensureClassIndex(receiver)) return failPrimitive(error, 1);
  if (cSendClassX < 0 && (cSendClassX = allocSysOopSlot()) < 0) return fail(primErrNoSpace, 1);
  if (cSendSelectorX < 0 && (cSendSelectorX = allocSysOopSlot()) < 0) return fail(primErrNoSpace, 1);
  if (!beginSendRun()) return fail(primErrNoSpace, 1);
  registerSysOop(receiver, uint32_t(cSendClassX));
  registerSysOop(selector, uint32_t(cSendSelectorX));
  requestBase = formatNamedSlots(classFormatOf(superclassOf(receiver)));
  return receiver;
}

// A later send's C frames lie over the request's: the active Process waits (the primitive
// runs again when a send ends), and others run.
static oop awaitLaterSends(oop request) {
  oop waiters = sysOop(sysCReturnWaiters);
  if (!isSemaphore(waiters)) return fail(primErrNotHere, 0);
  cSends.waiting++;
  leaveCFrames();
  waitOnCalloutSemaphore(waiters, request);
  return request;
}

// The request's C caller is gone: the image was saved while it was in progress, and its C
// frames were the saving run's. The primitive that called C (the context the send suspended)
// fails with entry 8, its failure code taking over from the callback's frames; a Process lent
// by the callback Semaphore waits there again. A damaged request that names neither ends the
// Process.
static oop leaveGoneCaller(oop request) {
  oop suspended = requestSlot(request, reqSuspended);
  putRequestSlot(request, reqFrameRecord, nilOop());
  if (isContextToResume(suspended)) {
    asynchReCommitOrFailPrimitive(suspended, primErrorAt(primErrEngine), 1);
    resumeContext(suspended);
    backToNcode();
  }
  leaveCFrames();
  if (callbackSemaphoreX < 0 || !isLentProcessContext(suspended)) {
    transferToProcess(1);  // nothing to wait on in this run, or to come back to: the Process ends
    return request;
  }
  comeBack(suspended);
  transferToProcess(0);
  return request;
}

// A return out of a send that is not the innermost: its C caller will never be returned to,
// so the Process goes on at once (a Process terminated inside its block, or while its answer
// waits its turn, unwinds here, in its terminator, which must not wait); its frames are let go
// with the later sends'.
static oop giveUpOutOfTurn(oop request, uint64_t place) {
  const uint64_t* record = frameRecordWordsOf(request);
  cSends.givenUp[cSends.givenUpCount++] = GivenUpSend{place, record[frOuterStack], record[frOuterFrame]};
  putRequestSlot(request, reqFrameRecord, nilOop());
  return request;
}

// A send that is not the innermost: made by this run, its answer waits for the later ones and
// a return out of it gives it up; made by another, or gone, its answer leaves with the failed
// call, while a return out of it goes on (its C frames are not this run's to let go). Out of
// line, as the next, to keep the return's own path short.
[[gnu::noinline]] static oop outOfTurn(oop request, uint64_t place, bool leaving) {
  bool thisRun = (place >> placeDepthBits) == (cSends.top >> placeDepthBits);
  if (!thisRun || place >= cSends.top) {
    if (!leaving) return leaveGoneCaller(request);
    putRequestSlot(request, reqFrameRecord, nilOop());
    return request;
  }
  return leaving && cSends.givenUpCount < givenUpLimit ? giveUpOutOfTurn(request, place) : awaitLaterSends(request);
}

// A return out of the send: its C caller is left, and its frames below the outer level are
// given up; a later return of the request finds nobody waiting.
[[gnu::noinline]] static oop leaveCaller(oop request) {
  const uint64_t* record = frameRecordWordsOf(request);
  calloutIsLongComp = 1;
  CStack = record[frOuterStack];
  CFrame = record[frOuterFrame];
  cSends.top = record[frPlace] - 1;
  putRequestSlot(request, reqFrameRecord, nilOop());
  sendGone();
  return request;
}

// 381: the send's request returns to its C caller, when its C frames are the innermost. A
// return out of the send (the outcome nil in place of an answer or an object fail value) leaves
// the caller. So does the return of another Process than the send's: it unwinds a terminated
// Process's send, whose caller nothing can go back to, and keeps its own priority. A request
// with no Process was made by an earlier build, which did not note it.
static oop primReturnToC(oop request) {
  if (!isHeapObject(request) || !hasPtrs(headerOf(request)) ||
      bodyWordsOf(headerOf(request)) <= requestBase + reqOutcome)
    return fail(primErrBadReceiver, 0);
  oop owner = requestSlot(request, reqProcess);
  bool byOwner = owner == activeProcess() || owner == nilOop();
  if (byOwner) requestActiveProcessPriority(requestSlot(request, reqSavedPriority));
  oop frameRecord = requestSlot(request, reqFrameRecord);
  if (frameRecord == nilOop()) return request;
  // What is no record names no C frames of this run: place 0 is another run's, or gone.
  const uint64_t* record = isFrameRecord(frameRecord) ? frameRecordWordsOf(request) : nullptr;
  uint64_t place = record != nullptr ? record[frPlace] : 0;
  bool stoodIn = record != nullptr && record[frFailStoodIn] != 0;
  bool leaving = !byOwner || (requestSlot(request, reqOutcome) == nilOop() && !stoodIn);
  if (record == nullptr || place != cSends.top) return outOfTurn(request, place, leaving);
  if (leaving) return leaveCaller(request);
  currentStack[shReceiver] = 0;
  returningRequest = request;  // the nested run, back at its resume point, sets the outer C level
  jumpToResumePoint(record[frResumePoint]);
}

// The keywords of a selector: its colons.
static uint64_t keywordCount(oop selector) {
  if (!isHeapObject(selector) || selector == nilOop() || hasPtrs(headerOf(selector))) return 0;
  const uint8_t* bytes = reinterpret_cast<const uint8_t*>(bodyOf(headerOf(selector)));
  return uint64_t(std::count(bytes, bytes + byteSizeOf(headerOf(selector)), ':'));
}

// 383 and 1050: the receiver is the callback class; the selector, or {selector, threaded
// selector}, and the callback Semaphore.
static oop primRegisterCallbacks(oop receiver, oop selectors, oop semaphore) {
  if (isImmediate(semaphore) || (classTagOf(headerOf(semaphore)) != classIndexSemaphore &&
                                 !isKindOf(semaphore, sysOop(sysSemaphoreClass))))
    return fail(primErrBadArgument, 2);
  oop selector = selectors, threaded = selectors;
  if (isHeapObject(selectors) && classTagOf(headerOf(selectors)) == classIndexArray) {
    if (bodyWordsOf(headerOf(selectors)) != 2) return fail(primErrBadArgument, 2);
    selector = slotOf(selectors, 0);
    threaded = slotOf(selectors, 1);
  }
  for (int64_t* x : {&callbackClassX, &callbackSelectorX, &nbCallbackSelectorX, &callbackSemaphoreX})
    if (*x < 0 && (*x = allocSysOopSlot()) < 0) return fail(primErrNoSpace, 2);
  registerSysOop(receiver, uint32_t(callbackClassX));
  registerSysOop(selector, uint32_t(callbackSelectorX));
  callbackSelectorTakesRequest = keywordCount(selector) == 3;
  registerSysOop(threaded, uint32_t(nbCallbackSelectorX));
  registerSysOop(semaphore, uint32_t(callbackSemaphoreX));
  return receiver;
}

void initMessagePrimitives() {
  const PrimRow rows[] = {
      cPrim(370, primSystemReady, 0, "system ready"),
      cPrim(380, primRegisterSendClass, 1, "register send class"),
      cPrim(381, primReturnToC, 0, "return to c"),
      cPrim(383, primRegisterCallbacks, 2, "register callbacks"),
      cPrim(1050, primRegisterCallbacks, 2, "register callbacks"),
  };
  addPrimRows(rows, "src/prim/prMessage.cpp");
  initCallbackPrimitives();
}
