// Threaded calls: worker threads, their records and states, the hand-over to the engine
// thread (request 4), termination and thread levels. Owns the records' lists, the levels and
// counters. Prefix: NBAPI, nbapi.
#include "ext/exThreads.h"

#include "ext/exError.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

ThreadObjects* threadObjects;
ThreadPlatform* threadPlatform;
uint64_t smalltalkThread;
std::atomic<uint8_t> engineInDirectCall;

// The interface's global record: one mutex guards both lists, the records' links and the
// tables' entries.
static struct {
  TInfo* active;                 // records of running threads
  TInfo* free;                   // records without a thread
  TInfo* cancelled;              // records of workers cancelled inside their calls
  std::atomic<bool> initialised; // set-up done
  alignas(16) uint8_t mutex[nbapiLockBytes];
  alignas(16) uint8_t cond[nbapiLockBytes];  // unused; the platform makes locks in pairs
  uint64_t tableSize;            // slots of each table
  int32_t nextIndex;             // the index the next new record gets
  int64_t threadCount;           // non-foreign threads alive
  int64_t created, stopped;      // threads started and stopped, ever
  int64_t maximum, minimum;      // thread levels
  uint64_t slack;                // table slots beyond the maximum, and the least growth
  uint64_t giveUp;               // microseconds a cancelled call may take to return (tests set it)
  std::atomic<uint64_t> watch;   // nanoseconds of the longest watch before a sleep (tests set it)
  uint8_t engineHalvings;        // the engine thread's watch is this many times halved
  int policy;                    // the engine thread's scheduling policy at set-up
  int levels[3];                 // thread priority levels: the engine thread's (base, every worker's), base + 1, base - 1
} nb = {nullptr, nullptr, nullptr, {false}, {}, {}, 0, 0, 0, 0, 0, nbapiDefaultLevel, nbapiDefaultLevel,
        nbapiTableSlack, nbapiGiveUpMicroseconds, {nbapiWatchNanoseconds}, 0, 0, {0, 0, 0}};

static thread_local TInfo* currentTInfo;
static const char threadsSource[] = __FILE__;

static bool settleLeftCallbacks(TInfo* t);

static int64_t nowMicroseconds() {
  using namespace std::chrono;
  return duration_cast<microseconds>(steady_clock::now().time_since_epoch()).count();
}

static void lockNB() { threadPlatform->lock(nb.mutex); }
static void unlockNB() { threadPlatform->unlock(nb.mutex); }
static void yieldThread() { threadPlatform->yield(); }

// Watches for done() for up to nb.watch nanoseconds, halved as often as *halvings says, the
// clock read every 64 turns: whether it came. Both sides of a hand-over watch before they
// sleep, and each side's part of a callback takes a few microseconds: a sleep and a wake-up on
// each side cost ten times that. A watch that sees nothing halves the next one of its side
// (down to a quarter), a watch that sees it restores the whole: where the other side takes
// milliseconds (a C function that sleeps, a callback that waits), little is spent watching.
// Nothing is watched on a machine of one processor, where the side watched for would wait
// for the very processor the watch takes.
template <typename Done> static bool watchFor(uint8_t* halvings, Done done) {
  uint64_t watch = nb.watch.load(std::memory_order_relaxed) >> *halvings;
  if (watch == 0 || threadPlatform->cpuCount < 2) return done();
  auto deadline = std::chrono::steady_clock::now() + std::chrono::nanoseconds(watch);
  for (uint32_t turn = 1;; turn++) {
    if (done()) {
      *halvings = 0;
      return true;
    }
    __builtin_ia32_pause();  // lets the other hyperthread of the core on
    if (turn % 64 == 0 && std::chrono::steady_clock::now() >= deadline) break;
  }
  if (*halvings < nbapiWatchHalvings) ++*halvings;
  return done();
}

bool NBAPIInitialised() { return nb.initialised.load(std::memory_order_acquire); }
TInfo* nbapiCurrentTInfo() { return currentTInfo; }

// ---- Lists ---------------------------------------------------------------------------------

static void push(TInfo** list, TInfo* t) {
  t->next = *list;
  *list = t;
}
static bool unlink(TInfo** list, TInfo* t) {
  for (TInfo** p = list; *p != nullptr; p = &(*p)->next)
    if (*p == t) {
      *p = t->next;
      t->next = nullptr;
      return true;
    }
  return false;
}

static void freeCallRecords(TInfo* t) {
  while (t->calls != nullptr) {
    CallRecord* next = t->calls->next;
    free(t->calls);
    t->calls = next;
  }
}

// Back to the free list (the NBAPI mutex held): no thread, no Process, freelance.
static void retire(TInfo* t) {
  t->thread = smalltalkThread;
  t->allegiance = allegianceFreelance;
  t->callOutCount = 0;
  t->state = tsQuiescent;
  t->unwinding = 0;
  t->abandoned = 0;
  t->cancelled = 0;
  t->cancelEnd = cancelOpen;
  push(&nb.free, t);
}

// Cancelled workers whose calls have not returned by their deadlines are given up (the NBAPI
// mutex held): a new record takes over each one's index and goes to the free list, so that
// no record is lost to a call that never returns; the engine does not wait for the thread.
static void giveUpCancelled() {
  int64_t now = nowMicroseconds();
  for (TInfo** p = &nb.cancelled; *p != nullptr;) {
    TInfo* t = *p;
    TInfo* next = t->next;
    if (now < t->giveUpAt) {
      p = &t->next;
      continue;
    }
    void* room = malloc(sizeof(TInfo));
    if (room == nullptr) return;
    uint8_t open = cancelOpen;
    if (!t->cancelEnd.compare_exchange_strong(open, cancelGivenUp)) {  // it came back: it returns its record
      free(room);
      p = &t->next;
      continue;
    }
    *p = next;  // t is its thread's now
    TInfo* fresh = new (room) TInfo();
    fresh->index = t->index;
    retire(fresh);
  }
}

// ---- Set-up ----------------------------------------------------------------------------------

void InitializeNBAPI() {
  if (NBAPIInitialised() || threadPlatform == nullptr || threadObjects == nullptr) return;
  uint64_t slots = uint64_t(nb.maximum) + nb.slack;
  if (slots < uint64_t(nb.nextIndex)) slots = uint64_t(nb.nextIndex);  // the records' slots, from an earlier set-up
  if (!threadObjects->newTables(slots)) {
    doReportError("Coudn't allocate NBAPI oopTables", errContact | errFatal | errSpaceUnavailable, threadsSource, __LINE__);
    return;
  }
  nb.tableSize = slots;
  smalltalkThread = threadPlatform->self();
  int base = 0;
  threadPlatform->priority(&nb.policy, &base);
  nb.levels[0] = base, nb.levels[1] = base + 1, nb.levels[2] = base - 1;
  if (!threadPlatform->lockInit(nb.mutex, nb.cond)) {
    doReportError("Couldn't create NBAPI semaphore or mutex", errContact | errPlatformLayer | errCausePlatform | errNote,
                  threadsSource, __LINE__);
    return;
  }
  nb.initialised.store(true, std::memory_order_release);
}

// ---- Records ---------------------------------------------------------------------------------

// A record for a new thread (the NBAPI mutex held): its thread started unless foreign. An
// error word when none can be made.
static TInfo* nbapiNewThread(uint8_t allegiance, int64_t* error) {
  bool foreign = allegiance & allegianceForeign;
  if (!foreign && nb.threadCount >= nb.maximum) return *error = nbapiThreadLimit, nullptr;
  giveUpCancelled();
  TInfo* t = nb.free;
  if (t != nullptr) {
    nb.free = t->next;
  } else {
    void* room = malloc(sizeof(TInfo));
    if (room == nullptr) return *error = nbapiMallocFailed, nullptr;
    t = new (room) TInfo();
    t->calls = nullptr;
    // A new record needs its slot in both tables: they grow when full (by doubling, at least
    // by the slack), and a slot that still lies outside them is not used.
    if (uint64_t(nb.nextIndex) >= nb.tableSize) {
      uint64_t want = nb.tableSize * 2 > nb.tableSize + nb.slack ? nb.tableSize * 2 : nb.tableSize + nb.slack;
      if (want <= uint64_t(nb.nextIndex)) want = uint64_t(nb.nextIndex) + 1;
      uint64_t size = foreign ? 0 : threadObjects->growTables(want);
      if (size > nb.tableSize) nb.tableSize = size;
    }
    if (uint64_t(nb.nextIndex) >= nb.tableSize) {
      free(t);
      return *error = nbapiNoMemory, nullptr;
    }
    t->index = nb.nextIndex++;
  }
  t->wakeCount = 0;
  if (!threadPlatform->lockInit(t->mutex, t->cond)) {
    push(&nb.free, t);
    return *error = nbapiNoMutex, nullptr;
  }
  t->started = 0;
  t->state = tsNascent;
  t->callbacks = nullptr;
  t->unwinding = 0;
  t->abandoned = 0;
  t->cancelled = 0;
  t->callOutCount = 0;
  t->waiting = 0;
  t->allegiance = allegiance;
  t->callbackThunk = 0;
  t->callbackAnswer = -1;
  t->watchHalvings = 0;
  if (foreign) {
    push(&nb.active, t);
    return t;
  }
  uint64_t id = 0;
  if (int failed = threadPlatform->start(t, &id, nb.policy, nb.levels[0])) {  // the base level
    threadPlatform->lockDestroy(t->mutex, t->cond);
    push(&nb.free, t);
    return *error = failed == startNoMemory ? nbapiMallocFailed : nbapiThreadLimit, nullptr;
  }
  t->thread = id;
  nb.threadCount++;
  nb.created++;
  push(&nb.active, t);
  while (!t->started.load(std::memory_order_acquire)) yieldThread();
  return t;
}

// Wakes the thread: one more token; a signal only when it waits for one.
static void wake(TInfo* t) {
  threadPlatform->lock(t->mutex);
  if (++t->wakeCount <= 0) threadPlatform->signal(t->cond);
  threadPlatform->unlock(t->mutex);
}

// ---- The worker ------------------------------------------------------------------------------

enum : uint64_t { repostNanoseconds = 50 * 1000 * 1000 };

static void postRequest() { threadObjects->postRequest(); }

static void cancellable(int on) {
  if (threadPlatform->cancellable != nullptr) threadPlatform->cancellable(on);
}

// A waiting thread the engine must look at again: a result or a callback to hand over, or a
// worker's callback that its Process runs (the Process may leave it without answering).
static bool needsEngine(const TInfo* t) {
  uint8_t s = t->state;
  return s == tsReturning || s == tsCallingBack ||
         (s == tsQuiescent && t->callbacks != nullptr && !(t->allegiance & allegianceForeign));
}

// The worker of a terminated Process gives up what it did for it (the mutex held). Inside a
// call (in a callback, or back from a call made in one) it leaves every C frame above its
// first call, a jump to that call's return as a return out of a callback makes, and does not
// come back here. Back at its first call the calls are over: it serves the next one, or ends
// when it was cancelled (false).
static bool giveUpCalls(TInfo* t, bool insideCall) {
  if (insideCall) {
    CallRecord* first = t->calls;
    while (first->next != nullptr) {  // the calls made from callbacks lie over the first
      CallRecord* below = first->next;
      free(first);
      first = below;
    }
    t->calls = first;
    t->callbacks = nullptr;
    t->state = tsCalling;  // lands where the first call returns
    threadPlatform->unwind(first);
  }
  t->callOutCount = 0;
  t->unwinding = 0;
  if (t->cancelled) {
    t->state = tsCancelling;
    return false;
  }
  t->state = tsQuiescent;
  t->abandoned = 0;  // last: the engine leaves the record alone until then
  return true;
}

// A foreign thread's callback that the engine has not taken yet, while the engine thread has
// gone into a direct call (that may wait for this thread): it gets no answer. The thread's own
// mutex is let go while it looks, the NBAPI mutex never being taken under it. True when
// withdrawn (ReturningBack).
static bool withdrawCallback(TInfo* t) {
  threadPlatform->unlock(t->mutex);
  lockNB();
  bool withdrawn = t->state == tsCallingBack;
  if (withdrawn) {
    t->callbackAnswer = nbapiNoAnswer;
    t->state = tsReturningBack;
  }
  unlockNB();
  threadPlatform->lock(t->mutex);
  return withdrawn;
}

// Before it sleeps for a wake-up the thread watches for one a while, its mutex let go so
// that the waker gets in (as it would in the wait): the engine's answer to a callback, or the
// next call, that comes at once costs neither a sleep nor a wake-up.
static void watchForWake(TInfo* t) {
  threadPlatform->unlock(t->mutex);
  watchFor(&t->watchHalvings, [t] { return t->wakeCount.load() >= 0 || t->abandoned.load(); });
  threadPlatform->lock(t->mutex);
}

// Waits and acts until the state says to leave: ReturningBack (true: back to the callback's
// caller) or Dying (false: the thread ends; also a cancelled worker's end). The mutex is held
// throughout except in the watch and the wait. A loop inside a callback is inside a call.
static bool nbapiWorkerLoop(TInfo* t, ThreadState state) {
  // A new worker sets its state before it says it started: the creator hands it a call as
  // soon as it has, and that state must not be overwritten.
  bool first = !t->started.load(std::memory_order_relaxed) && !(t->allegiance & allegianceForeign);
  if (first) threadPlatform->lock(t->mutex);
  t->state = state;
  if (first) t->started.store(1, std::memory_order_release);
  if (state != tsQuiescent) postRequest();
  bool foreign = t->allegiance & allegianceForeign;
  bool insideCall = state == tsCallingBack && !foreign;
  for (;;) {
    t->waiting = 1;  // before abandoned is read: the engine reads them the other way round
    if (!t->abandoned) {
      t->wakeCount--;
      if (t->wakeCount < 0) watchForWake(t);
      while (t->wakeCount < 0) {
        bool repost = needsEngine(t);
        bool timedOut = threadPlatform->wait(t->cond, t->mutex, repost ? uint64_t(repostNanoseconds) : uint64_t(0));
        // Abandoned (seen at a time-out, or woken for it), or a callback withdrawn: the loop
        // goes on without a wake-up, which it does not count when none came.
        if (t->abandoned ||
            (timedOut && foreign && engineInDirectCall.load(std::memory_order_relaxed) && withdrawCallback(t))) {
          if (t->wakeCount < 0) t->wakeCount++;
          break;
        }
        if (timedOut && needsEngine(t)) postRequest();
      }
    }
    t->waiting = 0;
    if (t->abandoned) {
      if (!giveUpCalls(t, insideCall)) return false;
      continue;
    }
    switch (t->state) {
      case tsReturning: t->state = tsQuiescent; break;
      case tsReturningBack: return true;
      case tsDying: return false;
      case tsCalling: {
        t->callOutCount++;
        CallRecord* r = t->calls;
        r->error[0] = 0;
        r->inCall = 1;
        threadPlatform->innerCall(t);  // a fault, or a jump out of a callback, comes back here
        r->inCall = 0;
        if (t->abandoned) {
          if (!giveUpCalls(t, insideCall)) return false;
          break;
        }
        t->state = tsReturning;
        postRequest();
        break;
      }
      default: break;
    }
  }
}

void nbapiThreadMain(TInfo* t) {
  currentTInfo = t;
  nbapiWorkerLoop(t, tsQuiescent);
  if (t->cancelled) return nbapiThreadCleanup(t);
  threadPlatform->unlock(t->mutex);
  t->state = tsDead;  // the stopper takes the record from here
}

void nbapiThreadCleanup(TInfo* t) {
  // Cancelled: in its C call, or back in the engine's code first. The mutex is held, the
  // record is the thread's to free.
  if (!t->cancelled) return;
  threadPlatform->unlock(t->mutex);
  threadPlatform->lockDestroy(t->mutex, t->cond);
  uint8_t open = cancelOpen;
  if (!t->cancelEnd.compare_exchange_strong(open, cancelReturned)) {  // given up: another record has its index
    freeCallRecords(t);
    free(t);
    return;
  }
  lockNB();
  freeCallRecords(t);
  unlink(&nb.cancelled, t);
  retire(t);
  unlockNB();
}

// Ends the thread of an idle record at its wait: 1 stopped, 0 not (it was busy).
static int nbapiStopThread(TInfo* t) {
  for (int i = 0; !t->waiting && i < 3; i++) yieldThread();
  if (!t->waiting || t->abandoned) return 0;
  while (t->state != tsDead) {
    t->state = tsDying;
    wake(t);
    while (t->state == tsDying) yieldThread();
  }
  if (threadPlatform->join != nullptr) threadPlatform->join(t->thread);
  threadPlatform->lockDestroy(t->mutex, t->cond);
  nb.threadCount--;
  nb.stopped++;
  return 1;
}

// ---- Calls -----------------------------------------------------------------------------------

static TInfo* serving(uint64_t process) {
  for (TInfo* t = nb.active; t != nullptr; t = t->next)
    if (threadObjects->processAt(t->index) == process) return t;
  return nullptr;
}

TInfo* NBAPIThreadForCall(uint64_t process, uint64_t bytes, int64_t* error) {
  if (!NBAPIInitialised()) return *error = nbapiNotInitialised, nullptr;
  lockNB();
  TInfo* t = serving(process);
  // The Process left a worker's callback and calls again before the service saw it: that
  // worker leaves the C frames of the call nobody waits for, and lets go of the Process
  // unless the Process still runs a callback of a call below (then it serves this call too).
  if (t != nullptr && !settleLeftCallbacks(t) && serving(process) == t) {
    unlockNB();
    return *error = nbapiNoThread, nullptr;
  }
  t = serving(process);
  if (t == nullptr) {
    for (TInfo* r = nb.active; r != nullptr && t == nullptr; r = r->next)
      if (!(r->allegiance & allegianceForeign) && threadObjects->processAt(r->index) == 0 && r->state == tsQuiescent &&
          r->callOutCount == 0 && !r->abandoned)
        t = r;
    if (t != nullptr) t->allegiance = allegianceFreelance;
    else if ((t = nbapiNewThread(allegianceFreelance, error)) == nullptr) {
      unlockNB();
      return nullptr;
    }
  }
  threadObjects->setProcessAt(t->index, process);
  int64_t made = threadObjects->readySemaphore(t->index);
  if (made == 0 && bytes > 0) {
    uint64_t rounded = (bytes + nbapiCallStep - 1) / nbapiCallStep * nbapiCallStep;
    // A call made while the thread's own call waits for a callback (the callback's Process
    // calls out again): that call's record stays as it is, a new one goes on top.
    if (t->calls != nullptr && t->calls->inCall.load()) {
      CallRecord* nested = static_cast<CallRecord*>(malloc(sizeof(CallRecord) + rounded));
      if (nested == nullptr) {
        made = nbapiMallocFailed;
      } else {
        nested->next = t->calls;
        nested->capacity = uint32_t(rounded);
        nested->inCall = 0;
        t->calls = nested;
      }
    } else if (t->calls == nullptr || t->calls->capacity < bytes) {
      bool fresh = t->calls == nullptr;
      void* grown = realloc(t->calls, sizeof(CallRecord) + rounded);
      if (grown == nullptr) {
        made = nbapiMallocFailed;
      } else {
        t->calls = static_cast<CallRecord*>(grown);
        if (fresh) t->calls->next = nullptr;
        t->calls->capacity = uint32_t(rounded);
        t->calls->inCall = 0;
      }
    }
  }
  if (made != 0) {
    *error = made;
    NBAPIReleaseThreadIfUnwound(t);
    t = nullptr;
  }
  unlockNB();
  return t;
}

// No yield after a wake-up here or in the hand-overs below: the worker watches for it, and
// a yield on a busy machine gives the engine thread's processor away for a whole time slice.
void NBAPISignalThreadForCallout(TInfo* t) {
  t->state = tsCalling;
  wake(t);
}

int64_t NBAPISemaphoreIndexForCurrentProcess() {
  if (!NBAPIInitialised()) return nbapiNoThread;
  lockNB();
  TInfo* t = serving(threadObjects->activeProcess());
  int64_t answer = t == nullptr ? int64_t(nbapiNoThread) : int64_t(t->index);
  unlockNB();
  if (answer >= 0) postRequest();
  return answer;
}

// The top call record goes when a call out of a callback is over (reaped, or failed before
// it ran), uncovering the call that waits for the callback.
static void popNestedCall(TInfo* t) {
  CallRecord* top = t->calls;
  if (top == nullptr || top->next == nullptr || top->inCall.load()) return;
  t->calls = top->next;
  free(top);
}

void NBAPIReleaseThreadIfUnwound(TInfo* t) {
  if (t->state != tsReturning) popNestedCall(t);  // a reap pops after it has read the record
  if (t->callOutCount == 0 && !(t->allegiance & allegianceTied)) {
    threadObjects->setProcessAt(t->index, 0);
    threadObjects->resetSemaphore(t->index);
  }
}

// ---- Service (request 4) ------------------------------------------------------------------

// A Returning record: its result goes to its Process when that waits for it. A call whose
// callback the Process left is over unanswered: the Process runs on elsewhere (it may still
// run a callback of a call below this one, and so stays in the record).
static void serviceReturning(TInfo* t) {
  bool left = t->unwinding.load();
  ProcessWait w = left ? waitLater : threadObjects->processWait(t->index);
  if (w == waitLater && !left) return;
  CallRecord* reaped = t->calls;
  if (w == waitOnIt) threadObjects->reapCall(t);
  if (t->calls == reaped) popNestedCall(t);
  t->callOutCount--;
  t->state = tsQuiescent;
  t->unwinding = 0;
  if (w == waitGone || (t->callOutCount < 1 && !(t->allegiance & allegianceTied))) {
    threadObjects->setProcessAt(t->index, 0);
    threadObjects->resetSemaphore(t->index);
  }
}

// The innermost callback of a worker, taken by its Process, which has left it (the NBAPI
// mutex held, engine thread). As on the engine thread, where such a return drops the C
// frames between, the worker leaves the frames of the call that called back: that call ends
// unanswered and the worker serves the next. When no call of the Process's is left below it,
// the record lets go of the Process at once, so that its next call takes another worker.
static void nbapiUnwindCallback(TInfo* t) {
  threadObjects->callbackEnded(t);
  t->unwinding = 1;
  if (t->callOutCount < 2 && !(t->allegiance & allegianceTied)) {
    threadObjects->setProcessAt(t->index, 0);
    threadObjects->resetSemaphore(t->index);
  }
  t->callbackAnswer = nbapiUnwindAnswer;
  t->state = tsReturningBack;
  wake(t);
}

// Whether the record waits for the answer of a callback its Process has left.
static bool callbackWasLeft(TInfo* t) {
  return t->state == tsQuiescent && t->callbacks != nullptr && t->callbacks->taken && !t->unwinding &&
         !(t->allegiance & allegianceForeign) && threadObjects->callbackLeft != nullptr && threadObjects->callbackLeft(t);
}

// A record whose call is being left is settled before its Process uses it again (a new call,
// or the answer of a callback below): the worker comes back from the C frames at once, and its
// call is dropped. False when it did not come back within a second (the service drops it
// later); the engine waits no longer than that for a thread it has woken.
static bool settleUnwinding(TInfo* t) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  while (t->unwinding && t->state != tsReturning && std::chrono::steady_clock::now() < deadline) yieldThread();
  if (t->unwinding && t->state == tsReturning) serviceReturning(t);
  return !t->unwinding;
}

// Every callback of the record that its Process has left, innermost first, ended and
// settled. False when a worker did not come back.
static bool settleLeftCallbacks(TInfo* t) {
  for (;;) {
    if (!t->unwinding && !callbackWasLeft(t)) return true;
    if (!t->unwinding) nbapiUnwindCallback(t);
    if (!settleUnwinding(t)) return false;
  }
}

// The answer of the record's callback (the NBAPI mutex held, engine thread): converted into
// the C result, and the thread woken.
static void nbapiDeliverCallbackAnswer(TInfo* t, uint64_t answer, bool valid) {
  if (valid) threadObjects->callbackAnswer(t, answer);
  t->callbackAnswer = valid ? nbapiAnswered : nbapiNoAnswer;
  bool worker = !(t->allegiance & allegianceForeign);
  if (worker && t->callbacks->taken && threadObjects->callbackEnded != nullptr) threadObjects->callbackEnded(t);
  if ((t->allegiance & allegianceForeign) && t->callOutCount < 2) threadObjects->setProcessAt(t->index, 0);
  t->state = tsReturningBack;
  wake(t);
}

int64_t NBAPICallbackReturn(uint64_t process, uint64_t answer) {
  if (!NBAPIInitialised()) return nbapiNoThread;
  lockNB();
  TInfo* t = serving(process);
  if (t != nullptr) settleLeftCallbacks(t);  // the answer is for the callback below those
  bool waits = t != nullptr && t->state == tsQuiescent && t->callbacks != nullptr;
  if (waits) nbapiDeliverCallbackAnswer(t, answer, true);
  unlockNB();
  return waits ? 0 : int64_t(nbapiNoThread);
}

void NBAPIServiceThreads() {
  if (!NBAPIInitialised()) return;
  lockNB();
  int64_t count = 0, idle = 0;
  bool again = false;
  for (TInfo* t = nb.active; t != nullptr; t = t->next) {
    if (t->abandoned) {  // giving up its terminated Process's calls: its own until it is done
      count++;
      continue;
    }
    if (t->state == tsReturning) serviceReturning(t);
    if (t->state == tsCallingBack) {
      CallbackHandOver h = threadObjects->handCallback(t);
      if (h == callbackTaken) t->callbacks->taken = 1, t->state = tsQuiescent;  // waits for the answer
      else if (h == callbackRefused) nbapiDeliverCallbackAnswer(t, 0, false);
      else again |= h == callbackSoon;
    }
    if (callbackWasLeft(t)) nbapiUnwindCallback(t);
    if (t->allegiance & allegianceForeign) continue;
    count++;
    if (t->allegiance == allegianceFreelance && t->state == tsQuiescent && t->callOutCount == 0 &&
        threadObjects->processAt(t->index) == 0)
      idle++;
  }
  // Idle freelance threads beyond the minimum are stopped; their records wait on the free list.
  for (TInfo** p = &nb.active; *p != nullptr && idle > 0 && count > nb.minimum;) {
    TInfo* t = *p;
    bool idleOne = t->allegiance == allegianceFreelance && t->state == tsQuiescent && t->callOutCount == 0 &&
                   !t->abandoned && threadObjects->processAt(t->index) == 0;
    if (idleOne && nbapiStopThread(t)) {
      *p = t->next;
      freeCallRecords(t);
      retire(t);
      idle--, count--;
      continue;
    }
    p = &t->next;
  }
  giveUpCancelled();
  unlockNB();
  if (again) postRequest();
}

// A worker in the C code of a call, or going back into it with its callback's answer (the
// NBAPI mutex held).
static bool anyWorkerInC() {
  for (TInfo* t = nb.active; t != nullptr; t = t->next) {
    uint8_t s = t->state;
    if (!(t->allegiance & allegianceForeign) && !t->abandoned && (s == tsCalling || s == tsReturningBack)) return true;
  }
  return false;
}

bool NBAPIWatchBeforeSleep(int (*arrived)()) {
  if (!NBAPIInitialised() || arrived()) return false;
  lockNB();
  bool busy = anyWorkerInC();
  unlockNB();
  return busy && watchFor(&nb.engineHalvings, [arrived] { return arrived() != 0; });
}

// A worker's own mutex is held while it runs, and the engine takes a record's mutex while
// holding the NBAPI mutex: so a thread never takes the NBAPI mutex while holding its own. A
// worker needs neither to find its record; the callback chain is the thread's to change
// while it runs (the engine reads it only after the state says CallingBack).
int NBAPIInvokeCallback(uint64_t thunk, CallbackRecord* record) {
  if (!NBAPIInitialised()) return 0;
  TInfo* t = currentTInfo;  // a worker inside its call-out
  bool foreign = t == nullptr;
  if (foreign) {
    // The engine thread is inside the C code of a direct call: nothing serves the callback
    // until that code returns, which may wait for this very thread.
    if (engineInDirectCall.load(std::memory_order_relaxed)) return 0;
    uint64_t self = threadPlatform->self();
    lockNB();
    for (t = nb.active; t != nullptr && t->thread != self; t = t->next) {
    }
    int64_t error = 0;
    if (t == nullptr && (t = nbapiNewThread(allegianceForeign, &error)) != nullptr) t->thread = self;
    if (t != nullptr && t->callOutCount == 0) {
      t->callOutCount = 1;
      threadPlatform->lock(t->mutex);
      t->started = 1;  // the service hands callbacks only to records that started
    }
    unlockNB();
    if (t == nullptr) return 0;
  }
  if (!foreign) cancellable(0);  // the engine's code from here: a cancel waits for the C code
  record->thunk = thunk;
  record->call = foreign ? nullptr : t->calls;
  record->taken = 0;
  record->next = t->callbacks;
  t->callbacks = record;
  t->callbackThunk = thunk;
  t->callbackAnswer = nbapiAnswered;
  nbapiWorkerLoop(t, tsCallingBack);
  if (!foreign && t->abandoned) giveUpCalls(t, true);  // its Process was terminated meanwhile: no return into C
  t->callbacks = record->next;
  bool valid = t->callbackAnswer == nbapiAnswered;
  if (!foreign && t->callbackAnswer == nbapiUnwindAnswer) {
    t->state = tsCalling;  // its call returns at once, unanswered
    threadPlatform->unwind(record->call);
  }
  if (foreign && t->callOutCount < 2) {
    threadPlatform->unlock(t->mutex);
    lockNB();
    threadPlatform->lockDestroy(t->mutex, t->cond);
    unlink(&nb.active, t);
    retire(t);
    unlockNB();
  } else {
    t->state = tsCalling;  // back into its own call-out
  }
  if (!foreign) cancellable(1);
  return valid;
}

// ---- Termination ------------------------------------------------------------------------------

// The worker of a terminated Process (the NBAPI mutex held): what it does for the Process is
// given up. One waiting (for a call, for its result to be taken, inside a callback) is woken
// and gives up by itself; one busy in C is cancelled and its record left to it until it ends,
// or until the deadline, when it is given up (giveUpCancelled).
static void abandonWorker(TInfo* t) {
  t->allegiance = allegianceFreelance;
  if (t->state == tsQuiescent && t->callOutCount == 0) return;  // nothing of the Process's
  t->abandoned = 1;
  if (t->waiting) {  // waits, or is about to: it holds its mutex only until it does
    wake(t);
    return;
  }
  t->cancelled = 1;
  threadPlatform->cancel(t->thread);
  nb.threadCount--;
  nb.stopped++;
  unlink(&nb.active, t);
  t->giveUpAt = nowMicroseconds() + int64_t(nb.giveUp);
  push(&nb.cancelled, t);
}

void NBAPICheckProcessTermination(uint64_t process) {
  if (!NBAPIInitialised()) return;
  lockNB();
  TInfo* t = serving(process);
  if (t != nullptr) {
    threadObjects->setProcessAt(t->index, 0);
    threadObjects->resetSemaphore(t->index);
    uint8_t s = t->state;
    if (!(t->allegiance & allegianceForeign)) {
      abandonWorker(t);
    } else if ((s == tsQuiescent || s == tsCallingBack) && t->callbacks != nullptr) {
      // A foreign thread waiting for a callback's answer gets no valid answer and goes on; it
      // gives its record back itself.
      nbapiDeliverCallbackAnswer(t, 0, false);
    }
  }
  unlockNB();
}

// ---- Attachment and levels ---------------------------------------------------------------------

int64_t NBAPIAttachProcessToThread(uint64_t process) {
  int64_t error = 0;
  TInfo* t = NBAPIThreadForCall(process, 0, &error);
  if (t == nullptr) return error;
  lockNB();
  t->allegiance |= allegianceTied;
  unlockNB();
  return 0;
}

int64_t NBAPIDetachProcessFromThread(uint64_t process) {
  if (!NBAPIInitialised()) return nbapiNotTied;
  lockNB();
  TInfo* t = serving(process);
  int64_t answer = nbapiNotTied;
  if (t != nullptr && (t->allegiance & allegianceTied)) {
    t->allegiance &= uint8_t(~allegianceTied);
    if (t->callOutCount == 0) {
      threadObjects->setProcessAt(t->index, 0);
      threadObjects->resetSemaphore(t->index);
    }
    answer = 0;
  }
  unlockNB();
  return answer;
}

int NBAPIProcessHasAttachedThread(uint64_t process) {
  if (!NBAPIInitialised()) return 0;
  lockNB();
  TInfo* t = serving(process);
  int answer = t != nullptr && (t->allegiance & allegianceTied);
  unlockNB();
  return answer;
}

void NBAPIGetThreadLevels(int64_t out[8]) {
  int64_t busy = 0, threads = 0, foreign = 0;
  if (NBAPIInitialised()) lockNB();
  for (TInfo* t = nb.active; t != nullptr; t = t->next) {
    if (t->allegiance & allegianceForeign) {
      foreign++;
      continue;
    }
    threads++;
    if (t->callOutCount > 0 || t->state != tsQuiescent || t->abandoned) busy++;
  }
  if (NBAPIInitialised()) unlockNB();
  out[0] = nb.maximum, out[1] = nb.minimum, out[2] = busy, out[3] = threads, out[4] = foreign;
  out[5] = nb.created, out[6] = nb.stopped;
  out[7] = threadPlatform != nullptr ? int64_t(threadPlatform->cpuCount) : 0;
}

int NBAPISetThreadLevels(int64_t maximum, int64_t minimum) {
  int64_t max = maximum < 0 ? nb.maximum : maximum, min = minimum < 0 ? nb.minimum : minimum;
  if (max < min) return 0;
  nb.maximum = max, nb.minimum = min;
  if (NBAPIInitialised()) postRequest();
  return 1;
}

void NBAPIVisitRecords(void (*visit)(const TInfo*, int, void*), void* data) {
  if (!NBAPIInitialised()) return;
  lockNB();
  for (TInfo* t = nb.active; t != nullptr; t = t->next) visit(t, 0, data);
  for (TInfo* t = nb.free; t != nullptr; t = t->next) visit(t, 1, data);
  unlockNB();
}

void NBAPISetTableSlackForTests(uint64_t slack) {
  if (!NBAPIInitialised()) nb.slack = slack;
}

void NBAPISetGiveUpForTests(uint64_t microseconds) { nb.giveUp = microseconds; }

void NBAPISetWatchForTests(uint64_t nanoseconds) {
  nb.watch = nanoseconds;
  nb.engineHalvings = 0;
}

void NBAPIEndWorkers() {
  if (!NBAPIInitialised()) return;
  lockNB();
  for (TInfo** link = &nb.active; *link != nullptr;) {
    TInfo* t = *link;
    if ((t->allegiance & allegianceForeign) || !nbapiStopThread(t)) {
      link = &t->next;  // busy in C, or not the engine's: left to the process's end
      continue;
    }
    *link = t->next;
    freeCallRecords(t);
    retire(t);
  }
  unlockNB();
}

void NBAPIShutdownForTests() {
  if (!NBAPIInitialised()) return;
  lockNB();
  // Idle workers end at their waits; the records stay on the free list with their slots.
  while (TInfo* t = nb.active) {
    nb.active = t->next;
    if (!(t->allegiance & allegianceForeign) && !nbapiStopThread(t)) continue;  // busy: left to run out
    freeCallRecords(t);
    retire(t);
  }
  // A cancelled worker takes the mutex when its call comes back, to give its record back:
  // wait for each (or its give-up at the deadline) before the mutex is destroyed.
  while (nb.cancelled != nullptr) {
    giveUpCancelled();
    unlockNB();
    yieldThread();
    lockNB();
  }
  nb.threadCount = 0, nb.created = 0, nb.stopped = 0;
  nb.maximum = nb.minimum = nbapiDefaultLevel;
  nb.slack = nbapiTableSlack;
  nb.giveUp = nbapiGiveUpMicroseconds;
  nb.watch = nbapiWatchNanoseconds;
  unlockNB();
  threadPlatform->lockDestroy(nb.mutex, nb.cond);
  nb.initialised.store(false, std::memory_order_release);
}

// ---- Printers ----------------------------------------------------------------------------------

const char* stateof(uint32_t state) {
  static const char* const names[] = {"Nascent", "Quiescent", "Calling", "Returning", "CallingBack",
                                      "ReturningBack", "Dying", "Dead", "Cancelling"};
  return state <= tsCancelling ? names[state] : "UNKNOWN";
}

const char* allegianceName(uint32_t allegiance) {
  static const char* const names[] = {"freelance", "tied", "foreign"};
  return allegiance <= 2 ? names[allegiance] : "UNKNOWN";
}

static FILE* logStream() {
  FILE* f = threadObjects != nullptr && threadObjects->log != nullptr ? threadObjects->log() : nullptr;
  return f != nullptr ? f : stderr;
}

void printTInfo(const TInfo* t) {
  uint64_t e[6] = {0, 0, 0, 0, 0, 0};
  if (threadObjects != nullptr && threadObjects->describeEntry != nullptr) threadObjects->describeEntry(t->index, e);
  fprintf(logStream(),
          "\t\t\t%s thread %lu(%lx) tinfo 0x%lx\t%s  callOutCount %ld\n"
          "\t\t\tsem %lx  first %lx  last %lx  excess %d (oop:%lx)\n"
          "\t\t\tprocess %lx  myList %lx %s    (index %d)\n",
          allegianceName(t->allegiance), (unsigned long)t->thread, (unsigned long)t->thread, (unsigned long)(uintptr_t)t,
          stateof(t->state), (long)t->callOutCount.load(), (unsigned long)e[0], (unsigned long)e[1], (unsigned long)e[2],
          int(int64_t(e[3]) >> 3), (unsigned long)e[3], (unsigned long)e[4], (unsigned long)e[5],
          t->waiting ? "waiting" : "not waiting", t->index);
}

void printNBAPIList(const TInfo* list) {
  fprintf(logStream(), "\n");
  for (const TInfo* t = list; t != nullptr; t = t->next) printTInfo(t);
}

void printNBAPI() {
  uint64_t tables[4] = {0, 0, 0, 0};
  if (threadObjects != nullptr && threadObjects->describeTables != nullptr) threadObjects->describeTables(tables);
  fprintf(logStream(), "\t\t\tnil: %lx  NBAPITableIndex: %lx\tsoopTable: %lx  poopTable: %lx\n",
          (unsigned long)tables[0], (unsigned long)tables[1], (unsigned long)tables[2], (unsigned long)tables[3]);
  fprintf(logStream(), "\nUnattached tinfos list:\n");
  printNBAPIList(nb.free);
  fprintf(logStream(), "\nActive threads list:\n");
  printNBAPIList(nb.active);
}

void nbapiReportOSError(const char* message, const char* file, int line, int error) {
  if (error < 0) error = errno;
  if (error == ENOMEM) {
    doReportError(message, errFatal | errSpaceUnavailable, file, line);
    return;
  }
  const char* text = error > 0 ? strerror(error) : nullptr;
  fprintf(logStream(), "\a\aTHAPI: %s (%d:%s) (%s %d)\n", message, error, text != nullptr ? text : "unknown", file, line);
}
