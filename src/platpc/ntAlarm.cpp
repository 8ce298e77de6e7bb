// Windows layer: the alarm thread behind the delay timer, the poll thread that makes the VM
// look at its input every 50 ms, the wake-up semaphore and the VM thread's idle wait.
// Owns the three semaphores and the thread states. Prefix: pd (pdSignalAtMicroseconds,
// pdTerminateTimer, pdWakeup, pdBeginCritical, ...); initAlarmSubsystem, idleWait, pumpMessages.
#include <process.h>

#include "ext/exError.h"
#include "ext/exOption.h"
#include "prim/prTimer.h"
#include "ext/platform.h"
#include "mman/mmSysOop.h"
#include "prim/prMessage.h"
#include "prim/prOe.h"
#include "prim/prThreads.h"
#include "platpc/ntCanvas.h"
#include "platpc/ntChannel.h"
#include "platpc/ntCom.h"
#include "platpc/ntMain.h"
#include "platpc/ntSock.h"
#include "stack/nsupport.h"
#include "stack/scheduler.h"
#include "ext/exRequest.h"
#include "ext/exPrimTable.h"

// Every failure here is an Error of the platform, code 0x2400 with no number: fatal, so the
// process ends with status 9 rather than hang at its first Delay.
static const char alarmSource[] = __FILE__;
static void alarmFailure(const char* message, int line) { doReportError(message, errCausePlatform | errFatal, alarmSource, line); }

static HANDLE delaySemaphore, pollSemaphore, wakeupSemaphore;
static HANDLE alarmThreadHandle, pollThreadHandle;

// Each state is a request written by the VM thread and an echo written by the service thread
// once it acts on it: alarm 0 armed, 1 disarmed, 2 stop; poll 0 polling, 1 paused, 2 stop.
static volatile LONG alarmRequest = 1, alarmEcho = 2;
static volatile LONG pollRequest = 0, pollEcho = 2;
static volatile uint64_t wakeTime;  // pdMicrosecondClock time of the armed alarm
static int32_t pollNesting;         // depth of pdBeginCritical
volatile LONG vmThreadIdle;
volatile LONG sessionEnding;

// The longest finite wait: 2^32 - 2 milliseconds.
enum : uint64_t { longestAlarmMicroseconds = 4294967294000ULL };

// Milliseconds from now to when, rounded up so that a wait never ends early; at least 1.
static DWORD millisecondsUntil(uint64_t when, uint64_t now) {
  if (now >= when) return 1;
  uint64_t ms = (when - now + 999) / 1000;
  return ms >= INFINITE ? INFINITE - 1 : ms == 0 ? 1 : DWORD(ms);
}

static unsigned __stdcall alarmThread(void*) {
  for (;;) {
    LONG state = alarmRequest;
    alarmEcho = state;
    if (state == 2) return 0;
    DWORD timeout = state == 0 ? millisecondsUntil(wakeTime, pdMicrosecondClock()) : INFINITE;
    DWORD w = WaitForSingleObject(delaySemaphore, timeout);
    if (w == WAIT_FAILED) alarmFailure("delay semaphore WaitForSingleObject failed", __LINE__);
    if (w == WAIT_TIMEOUT) asyncSetRequest(requestTimer, 2, 0);
  }
}

static unsigned __stdcall pollThread(void*) {
  pollEcho = pollRequest;
  while (pollEcho != 2) {
    DWORD w = WaitForSingleObject(pollSemaphore, pollEcho == 0 ? 50 : INFINITE);
    if (w == WAIT_TIMEOUT && pollRequest == 0 && !vmThreadIdle) asyncSetRequest(requestInput, 2, 0);
    pollEcho = pollRequest;
  }
  return 0;
}

// The handshake: the state is in force once the thread echoes it.
static void handOver(volatile LONG* request, volatile LONG* echo, HANDLE semaphore, LONG state,
                     const char* failure, int line) {
  *request = state;
  if (!ReleaseSemaphore(semaphore, 1, nullptr)) alarmFailure(failure, line);
  while (*echo != state) Sleep(0);
}

static void setPollState(LONG state) {
  handOver(&pollRequest, &pollEcho, pollSemaphore, state, "couldn't signal poll semaphore", __LINE__);
}

static void setAlarmState(LONG state) {
  handOver(&alarmRequest, &alarmEcho, delaySemaphore, state, "couldn't signal delay semaphore", __LINE__);
}

// Also starts the threads again after stopAlarmAndPollThreads: the states go back to their
// first values (a stop request left in place would end the new threads at once), and the
// semaphores of the first start are kept, as other threads may still hold them.
void initAlarmSubsystem() {
  alarmRequest = 1;
  alarmEcho = 2;
  pollRequest = 0;
  pollEcho = 2;
  if (delaySemaphore == nullptr) delaySemaphore = CreateSemaphoreW(nullptr, 0, 0xFFFF, nullptr);
  if (pollSemaphore == nullptr) pollSemaphore = CreateSemaphoreW(nullptr, 0, 0xFFFF, nullptr);
  if (wakeupSemaphore == nullptr) wakeupSemaphore = CreateSemaphoreW(nullptr, 0, 1, nullptr);
  if (delaySemaphore == nullptr || pollSemaphore == nullptr || wakeupSemaphore == nullptr)
    alarmFailure("couldn't create alarm subsystem semaphores", __LINE__);
  alarmThreadHandle = HANDLE(_beginthreadex(nullptr, 0, alarmThread, nullptr, 0, nullptr));
  pollThreadHandle = HANDLE(_beginthreadex(nullptr, 0, pollThread, nullptr, 0, nullptr));
  if (alarmThreadHandle == nullptr || pollThreadHandle == nullptr)
    alarmFailure("couldn't create alarm subsystem threads", __LINE__);
  if (!SetThreadPriority(alarmThreadHandle, THREAD_PRIORITY_TIME_CRITICAL) ||
      !SetThreadPriority(pollThreadHandle, THREAD_PRIORITY_ABOVE_NORMAL))
    alarmFailure("couldn't set alarm subsystem thread priorities", __LINE__);
  while (alarmEcho != 1) Sleep(0);
  if (pollEcho != 0) setPollState(0);
}

int pdSignalAtMicroseconds(uint64_t when, uint64_t* retryAt) {
  uint64_t now = pdMicrosecondClock();
  if (now >= when) {
    timeExpired();
    return 1;
  }
  if (when - now > longestAlarmMicroseconds) {
    if (retryAt != nullptr) *retryAt = now + longestAlarmMicroseconds;
    return 0;
  }
  if (alarmRequest != 1) setAlarmState(1);
  wakeTime = when;
  alarmRequest = 0;
  if (!ReleaseSemaphore(delaySemaphore, 1, nullptr)) alarmFailure("couldn't signal delay semaphore", __LINE__);
  return 1;
}

void pdTerminateTimer() {
  alarmRequest = 1;
  if (alarmThreadHandle == nullptr || alarmEcho == 1) return;
  setAlarmState(1);
}

uint64_t alarmWakeTime() { return alarmRequest == 0 ? wakeTime : 0; }

// Waits until the thread has ended: an echo only says that it is on its way out.
static void joinServiceThread(HANDLE* thread) {
  if (*thread == nullptr) return;
  WaitForSingleObject(*thread, 10000);
  CloseHandle(*thread);
  *thread = nullptr;
}

// Called by pdExit: the threads end before the process does. Under Wine, ending the process
// while a thread is still on its own way out can leave a lock of the host's C library held
// by that half-ended thread; the exit then hangs after Wine's server has counted the process
// as gone, and the server kills it, so the exit status is lost.
void stopAlarmAndPollThreads() {
  if (pollThreadHandle != nullptr && pollEcho != 2) setPollState(2);
  if (alarmThreadHandle != nullptr && alarmEcho != 2) setAlarmState(2);
  joinServiceThread(&pollThreadHandle);
  joinServiceThread(&alarmThreadHandle);
}

void pausePollThread(int stop) {
  if (pollThreadHandle != nullptr && pollEcho == 0) setPollState(stop ? 2 : 1);
}

void resumePollThread() {
  if (pollThreadHandle != nullptr && pollEcho != 0 && pollEcho != 2) setPollState(0);
}

void pdBeginCritical() {
  if (pollNesting++ == 0) pausePollThread(0);
}

void pdEndCritical() {
  if (pollNesting-- >= 2) return;
  pollNesting = 0;
  resumePollThread();
}

void pdResetCritical() { pollNesting = 0; }

// Wakes the VM thread when it is idle or when force's low byte asks for it; a semaphore
// that is already released stays so.
void pdWakeup(int, int force) {
  if (!vmThreadIdle && (force & 0xFF) == 0) return;
  if (wakeupSemaphore != nullptr && ReleaseSemaphore(wakeupSemaphore, 1, nullptr)) return;
  if (wakeupSemaphore != nullptr && GetLastError() == ERROR_TOO_MANY_POSTS) return;
  alarmFailure("couldn't signal wakeup semaphore", __LINE__);
}

// ---- The VM thread's side ------------------------------------------------------------------

void pumpMessages() {
  MSG m;
  while (PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE | PM_NOYIELD)) {
    TranslateMessage(&m);
    DispatchMessageW(&m);
  }
}

// Sleeps until the alarm is due, a request is posted or a window message arrives; the poll
// thread rests meanwhile. The input is looked at next.
void idleWait() {
  DWORD ms = INFINITE;
  if (alarmRequest == 0) {
    uint64_t now = pdMicrosecondClock(), due = wakeTime;
    if (now >= due) return;
    ms = millisecondsUntil(due, now);
  }
  // Cached window DCs are given back before a wait that may be long.
  if (releaseCachedDCsHook != nullptr) releaseCachedDCsHook();
  pausePollThread(0);
  vmThreadIdle = 1;
  MSG m;
  if (!PeekMessageW(&m, nullptr, 0, 0, PM_NOREMOVE) && !anyRequestsPending())
    MsgWaitForMultipleObjects(1, &wakeupSemaphore, FALSE, ms, QS_ALLINPUT);
  vmThreadIdle = 0;
  resumePollThread();
  setRequest(requestInput);
}

static void blockUntilEvent() {
  if (InterlockedExchange(&sessionEnding, 0)) resumePollThread();
  idleWait();
  pumpMessages();
}

// The registered callback Semaphore, 0 when none is registered or the slot holds no object
// with an excess-signal count.
static oop callbackSemaphore() {
  if (callbackSemaphoreX < 0) return 0;
  oop semaphore = sysOop(uint32_t(callbackSemaphoreX));
  return isHeapObject(semaphore) && hasPtrs(headerOf(semaphore)) && bodyWordsOf(headerOf(semaphore)) > semaphoreExcessSignals
             ? semaphore
             : 0;
}

// The callback Semaphore when the image pumps the VM thread's messages itself (387): by
// default, and whenever a COM object may be called back; null when the VM pumps them here.
static oop imagePumpSemaphore() {
  if (!comObjectBuilt && (engineOptions.qrxOptions & 0x8000000) != 0) return 0;
  return callbackSemaphore();
}

// The input request: the sockets' events and the events the window procedures queued on the
// command-window thread; then the VM thread's window messages are pumped, or the image is
// told to pump them with at most one pending signal of the callback Semaphore.
void synchronizeInput() {
  if (sessionEnding) return;
  signalSocketEvents();
  drainHostEvents(deliverHostEvent);
  oop semaphore = imagePumpSemaphore();
  if (semaphore == 0) {
    pumpMessages();
  } else {
    oop excess = slotOf(semaphore, semaphoreExcessSignals);
    if (!isSmallInteger(excess) || smallIntegerValue(excess) <= 0) asynchSignal(semaphore);
  }
}

// A Semaphore stands in the channels' table: a socket is watched for readiness.
static bool anySocketWatched() {
  if (semaphoreTableX < 0) return false;
  oop table = sysOop(uint32_t(semaphoreTableX));
  for (uint64_t k = 0, n = bodyWordsOf(headerOf(table)); k < n; k++) {
    oop s = slotOf(table, k);
    if (s != nilOop() && !isImmediate(s)) return true;
  }
  return false;
}

static BOOL CALLBACK noteWindow(HWND, LPARAM found) {
  *reinterpret_cast<bool*>(found) = true;
  return FALSE;
}

// Input may still come through a window: the command-window thread's (every VM window's
// events), a window of the VM thread (whose procedure may call back), a COM object that may be
// called, or a message already queued.
static bool windowsMayWake() {
  if (commandWindow != nullptr || comObjectBuilt) return true;
  bool found = false;
  EnumThreadWindows(GetCurrentThreadId(), noteWindow, LPARAM(&found));
  MSG m;
  return found || PeekMessageW(&m, nullptr, 0, 0, PM_NOREMOVE);
}

// What may still wake the idle engine: the timer (a Delay that keeps the program running, or
// the engine's own), a user primitive's interrupt, a watched socket, a window, another thread.
int pdCanWake() {
  if (timerMayWake() || oeUserPollInstalled()) return 1;
  return anySocketWatched() || windowsMayWake() || threadsMayWake();
}

void (*pdBlockUntilEvent)() = blockUntilEvent;
void (*pdSynchronizeInput)() = synchronizeInput;

// Primitive 387 on this platform: the callbacks a window procedure makes run only while
// messages are dispatched, so the VM thread's messages are pumped before the pending requests
// are served. The callback Semaphore's excess signals go first: the pump serves what they
// stood for, and a stale signal would wake the callback Process for nothing.
static oop primPumpMessagesForImage(oop) {
  if (oop semaphore = callbackSemaphore()) bodyOf(headerOf(semaphore))[semaphoreExcessSignals] = smallIntegerFor(0);
  pumpMessages();
  oop nil = nilOop();
  if (nil == 0) return failPrimitive(primErrorAt(primErrGeneral), 0);
  return anyRequestsPending() ? commitPrimitiveAndHandleRequests(nil) : nil;
}

void initAlarmPrims() {
  const PrimRow rows[] = {cPrim(387, primPumpMessagesForImage, 0, "pump messages, then serve callbacks")};
  addPrimRows(rows, "src/platpc/ntAlarm.cpp");
}

// This layer has no profiling timer: a profiler started here collects no samples.
void pdStartProfileTimer() {}
int pdStopProfileTimer(int) { return 0; }
