// Threaded calls: C call-outs run on worker threads while the image's other Processes go on,
// and the hand-over between the workers and the engine thread (request 4). Only the engine
// thread touches objects: what it must do with them goes through `threadObjects`, which the
// C-interface primitives serve; what needs the operating system (threads, locks, the call
// itself) goes through `threadPlatform`, which the platform layer serves. Without a platform
// the interface stays uninitialised and every threaded call fails.
// Owns the thread records, their two lists, the levels and counters. Prefix: NBAPI, nbapi.
#pragma once
#include <atomic>
#include <cstdint>
#include <cstdio>

// ThreadState of a record (stateof names them).
enum ThreadState : uint8_t {
  tsNascent,        // created, not yet waiting
  tsQuiescent,      // idle
  tsCalling,        // a call-out was handed to the thread
  tsReturning,      // the call-out finished; waits for the engine to reap it
  tsCallingBack,    // waits for Smalltalk to run a callback
  tsReturningBack,  // the callback's answer is ready
  tsDying,          // asked to end
  tsDead,           // ended
  tsCancelling,     // being cancelled
};

//   allegiance bits:  1 0
//                     | +- tied: the thread serves one Process only
//                     +--- foreign: a thread the engine did not create
enum : uint8_t { allegianceFreelance = 0, allegianceTied = 1, allegianceForeign = 2 };

// Error words a threaded call answers (SmallInteger oops: -n is PrimErrorTable entry n - 1 ... as
// the call-out's CallErrorRecord codes).
enum : int64_t {
  nbapiNoMemory = -13,         // table growth, Semaphore
  nbapiMallocFailed = -21,     // record or call buffer, or no memory for a thread
  nbapiErrno = -77,            // the call failed with errno
  nbapiNoMutex = -93,          // lock or condition not made; the Process has no Semaphore
  nbapiNotInitialised = -101,  // or a result kind a threaded call cannot take
  nbapiNoThread = -117,        // no thread serves the Process
  nbapiNotTied = -125,         // the Process has no tied thread
  nbapiThreadLimit = -133,     // no more workers, or a worker did not start
  nbapiFault = -141,           // the C code faulted
};

// What a worker finds in callbackAnswer after a callback: a valid answer, none (C gets the
// fail value), or the Process left the callback (a non-local return or an unwinding past the
// call): the worker leaves the C frames of its call, which ends unanswered.
enum : int64_t { nbapiAnswered = 0, nbapiNoAnswer = -1, nbapiUnwindAnswer = -2 };

enum : uint64_t {
  nbapiLockBytes = 64,          // opaque room of a platform mutex, and of a condition
  nbapiJumpBytes = 256,         // opaque room of the fault jump point (mask saved)
  nbapiCallStep = 128,          // call records grow in steps of this many bytes
  nbapiTableSlack = 1000,       // table slots beyond the maximum level
  nbapiDefaultLevel = 32,       // default maximum and minimum thread counts
  nbapiGiveUpMicroseconds = 1000000,  // a cancelled call that takes longer: its worker is given up
  nbapiWatchNanoseconds = 50000,      // the longest watch for a hand-over's other side before a sleep
  nbapiWatchHalvings = 2,             // misses in a row that shorten a side's watch, each by half
};

// The call record of a thread (grown in nbapiCallStep steps; the call package follows it).
struct CallRecord {
  CallRecord* next;                // chain of a thread's call records
  uint32_t capacity;               // bytes of the package area after the record
  std::atomic<uint32_t> inCall;    // 1 while the C function runs
  uint64_t error[3];               // the CallErrorRecord {code, value1, value2} of the call
  alignas(16) uint8_t jump[nbapiJumpBytes];  // where a fault inside the call jumps to
};
inline uint8_t* callPackageOf(CallRecord* r) { return reinterpret_cast<uint8_t*>(r + 1); }

// A callback made on a thread other than the engine's: pushed on the record's callback chain
// while the engine runs it.
struct CallbackRecord {
  CallbackRecord* next;  // the callback below it
  uint64_t thunk;        // the thunk called
  const void* frame;     // the saved argument registers and stack (the platform's layout)
  uint64_t result[6];    // the C result registers the answer converts to (the platform's layout)
  CallRecord* call;      // a worker's: the call whose C function called back (where an unwind lands)
  uint8_t taken;         // the image took it (a Process runs it); set by the engine
};

// One thread's record: malloc'd, reused through the free list, never freed.
struct TInfo {
  TInfo* next;                            // active or free list
  uint64_t thread;                        // platform thread id; smalltalkThread while free
  std::atomic<int32_t> wakeCount;         // counting wake-up token (changed under mutex; read in the watch)
  alignas(16) uint8_t mutex[nbapiLockBytes];  // guards wakeCount; held by a worker except in its wait and watch
  alignas(16) uint8_t cond[nbapiLockBytes];   // the thread's wake-up signal
  std::atomic<uint8_t> started;           // the thread holds its mutex (or entered a callback)
  std::atomic<uint8_t> waiting;           // 1 while the thread waits, or is about to (set before it reads abandoned)
  std::atomic<uint8_t> state;             // ThreadState
  std::atomic<uint8_t> allegiance;        // bits above (the engine unties a worker that runs)
  int32_t index;                          // slot of the record in both tables, kept for life
  std::atomic<int64_t> callOutCount;      // call-outs (and foreign callbacks) in progress
  CallRecord* calls;                      // the call record (its package)
  CallbackRecord* callbacks;              // chain of callbacks in progress
  uint64_t callbackThunk;                 // the thunk of the callback in progress
  int64_t callbackAnswer;                 // after a callback: -1 no valid answer, -2 unwind its call
  std::atomic<uint8_t> unwinding;         // the call of its innermost callback is being left: dropped when it returns
  std::atomic<uint8_t> abandoned;         // its Process was terminated: the worker gives up every call of it
  std::atomic<uint8_t> cancelled;         // cancelled busy in C, its record left to it: the worker ends
  std::atomic<uint8_t> cancelEnd;         // a cancelled worker's end: cancelOpen, cancelGivenUp, cancelReturned
  int64_t giveUpAt;                       // a cancelled worker's deadline, steady-clock microseconds
  uint8_t watchHalvings;                  // its watch for the engine's hand-over is this many times halved (its own)
};

// The worker of a terminated Process gives up everything it does for it. The engine never
// changes the state of a worker that runs: it sets `abandoned` and then reads `waiting`,
// while the worker sets `waiting` before it reads `abandoned` and waits, so that one of the
// two sees the other. A waiting worker is woken; it leaves the C frames of its calls from
// inside a callback (a jump to its first call's return), and serves the next call. A worker
// busy in C is cancelled (on Windows its synchronous I/O is) and its record is left to it:
// cancellation acts only inside the C code the worker calls, never in the engine's own
// (callbacks included); when the worker comes back to the engine's code first it ends itself.
// A cancelled worker ends one of two ways, whichever comes first: its thread gives the record
// back to the free list, or its C call has not returned by the deadline and the engine gives
// the thread up: a new record takes over the index, and the thread, if it ever comes back,
// frees the old one itself.
enum : uint8_t { cancelOpen, cancelGivenUp, cancelReturned };

// What the engine does with objects for the threads: the two tables in the registry, the
// Semaphores and Processes in them, and the hand-over of results and callbacks.
enum ProcessWait { waitGone, waitOnIt, waitLater };
// What became of a callback handed to the image: refused (C gets -1), taken, or left for a
// later pass (with the request posted again when the image is about to take it).
enum CallbackHandOver { callbackRefused, callbackTaken, callbackLater, callbackSoon };
struct ThreadObjects {
  int (*newTables)(uint64_t slots);           // 1 made and registered
  uint64_t (*growTables)(uint64_t slots);     // the usable size now, 0 when they did not grow
  uint64_t (*processAt)(int32_t index);       // 0 when empty
  void (*setProcessAt)(int32_t index, uint64_t process);  // 0 empties
  int64_t (*readySemaphore)(int32_t index);   // resets the Semaphore, or makes one: 0, or an error word
  void (*resetSemaphore)(int32_t index);      // no waiters, no signals (none there: nothing)
  uint64_t (*activeProcess)();
  ProcessWait (*processWait)(int32_t index);  // how the Process of the slot waits on its Semaphore
  void (*reapCall)(TInfo* t);                 // the Process waits: its result or error goes to it
  void (*postRequest)();                      // posts request 4 from any thread
  CallbackHandOver (*handCallback)(TInfo* t); // the top callback of a CallingBack record to the image
  void (*callbackAnswer)(TInfo* t, uint64_t answer);  // the image's answer into the C result
  // For the printers: {nil, the tables' registry index, Semaphore table, Process table}, and
  // of the record of index {Semaphore, its first link, last link, excess signals, Process,
  // its myList}.
  void (*describeTables)(uint64_t out[4]);
  void (*describeEntry)(int32_t index, uint64_t out[6]);
  FILE* (*log)();  // the debug log
  // A worker's callback taken by its Process: 1 when the Process has left it for good (the
  // call it returns to is dead, or the Process is gone); and its end (answered, refused or
  // left), after which the callback below it, if any, is the innermost. Null: never left.
  int (*callbackLeft)(TInfo* t);
  void (*callbackEnded)(TInfo* t);
};
extern ThreadObjects* threadObjects;

// What starting a worker answers.
enum : int { startDone, startNoMemory, startFailed };

// What the operating system does for them.
struct ThreadPlatform {
  uint64_t (*self)();
  // Runs nbapiThreadMain(t) on a new thread with the scheduling policy and priority given;
  // where the system refuses those, the thread runs as its creator's would and the refusal
  // goes to the debug log.
  int (*start)(TInfo* t, uint64_t* id, int policy, int priority);
  // The calling thread's scheduling policy (0 where the system has one only) and priority.
  void (*priority)(int* policy, int* level);
  void (*cancel)(uint64_t id);                 // the worker's cleanup runs nbapiThreadCleanup
  void (*yield)();
  int (*lockInit)(void* mutex, void* cond);    // 1 made
  void (*lockDestroy)(void* mutex, void* cond);
  void (*lock)(void* mutex);
  void (*unlock)(void* mutex);
  void (*signal)(void* cond);
  // Waits on cond releasing mutex; 0 untimed. Answers 1 when the time ran out.
  int (*wait)(void* cond, void* mutex, uint64_t nanoseconds);
  void (*innerCall)(TInfo* t);                 // runs the package on the worker; a fault returns here
  uint64_t cpuCount;
  // On a worker inside a callback of call r: leaves the C frames above r's call, which
  // returns from innerCall at once. Does not return.
  void (*unwind)(CallRecord* r);
  // Waits until the worker of id, which has left its loop, has ended; null where workers
  // are detached.
  void (*join)(uint64_t id);
  // On a worker: whether a cancel may act (1 only while it runs the C code of a call); null
  // where a cancel does not end a thread.
  void (*cancellable)(int on);
};
extern ThreadPlatform* threadPlatform;

extern uint64_t smalltalkThread;  // the engine thread's id, set by InitializeNBAPI

// 1 while the engine thread runs the C code of a direct call (0 again while a callback from it
// runs Smalltalk): it cannot serve a callback from another thread then, which gets no answer at
// once rather than wait for a thread the C code may be waiting for. Written by the engine
// thread around its direct calls and nested sends; read by any thread.
extern std::atomic<uint8_t> engineInDirectCall;
inline uint8_t NBAPIEngineInDirectCall(uint8_t inside) {
  uint8_t was = engineInDirectCall.load(std::memory_order_relaxed);
  engineInDirectCall.store(inside, std::memory_order_relaxed);
  return was;
}

// Set-up: tables, the levels, the engine thread. Nothing without a platform and objects.
void InitializeNBAPI();
// At exit: the idle workers end (joined where the platform joins); busy ones are left.
void NBAPIEndWorkers();
void NBAPIShutdownForTests();  // stops every worker and forgets the records (tests only)
// Tests only, before set-up: the table slots beyond the maximum level (and the least growth),
// so that the tables fill without a thousand threads.
void NBAPISetTableSlackForTests(uint64_t slack);
// Tests only: how long a cancelled worker's call may take to return before the engine gives
// the worker up (microseconds; 1 s unless set).
void NBAPISetGiveUpForTests(uint64_t microseconds);
// Tests only: the longest watch of either side of a hand-over for the other before it sleeps
// (nanoseconds; nbapiWatchNanoseconds unless set, 0 never watches).
void NBAPISetWatchForTests(uint64_t nanoseconds);
bool NBAPIInitialised();

// The thread for a threaded call of the Process (bytes of call package): its record, or an
// error word (negative).
TInfo* NBAPIThreadForCall(uint64_t process, uint64_t bytes, int64_t* error);
void NBAPISignalThreadForCallout(TInfo* t);
// The Semaphore slot index of the record serving the active Process (posts request 4), or an
// error word (negative).
int64_t NBAPISemaphoreIndexForCurrentProcess();
void NBAPIServiceThreads();  // request 4
// The engine thread, with no Process to run, about to sleep until an event: while a worker
// runs the C code of a call (which may call back or return at any moment), it first watches
// for arrived() (a request posted) for up to nbapiWatchNanoseconds (less after watches that
// saw nothing), so that the hand-over costs neither side a sleep. True when arrived() came
// during the watch; false at once when it holds already, where no worker is in C, and where
// workers would wait for the processor the watch takes (one processor).
bool NBAPIWatchBeforeSleep(int (*arrived)());
// The answer of a callback that the Process ran for another thread: 0, or -117 when no
// thread waits for one from it.
int64_t NBAPICallbackReturn(uint64_t process, uint64_t answer);
void NBAPICheckProcessTermination(uint64_t process);
// A callback on a thread other than the engine's (record pushed for its duration): waits
// until the engine has run it. 1 when record->result holds a valid answer.
int NBAPIInvokeCallback(uint64_t thunk, CallbackRecord* record);
void NBAPIReleaseThreadIfUnwound(TInfo* t);
TInfo* nbapiCurrentTInfo();  // the record of the calling worker (signal-safe), or null

int64_t NBAPIAttachProcessToThread(uint64_t process);
int64_t NBAPIDetachProcessFromThread(uint64_t process);
int NBAPIProcessHasAttachedThread(uint64_t process);
void NBAPIGetThreadLevels(int64_t out[8]);
int NBAPISetThreadLevels(int64_t maximum, int64_t minimum);

// The worker's life (called by the platform's thread start routine and its cleanup).
void nbapiThreadMain(TInfo* t);
void nbapiThreadCleanup(TInfo* t);

// Visits every record under the NBAPI mutex: onFree 0 for the active list, 1 for the free
// list (the test harness's consistency checks).
void NBAPIVisitRecords(void (*visit)(const TInfo* t, int onFree, void* data), void* data);

const char* stateof(uint32_t state);
const char* allegianceName(uint32_t allegiance);
// Printers to the debug log: the tables and both lists; a list; one record.
void printNBAPI();
void printNBAPIList(const TInfo* list);
void printTInfo(const TInfo* t);
// A failing operating-system call: error < 0 means errno. Out of memory is fatal; anything
// else is printed to the debug log and the caller carries on.
void nbapiReportOSError(const char* message, const char* file, int line, int error);
