// The Windows layer's threads: posts from many threads while the VM thread serves, the alarm
// thread's timing, the idle wait's end on a thread message, and what may still wake it.
#include <gtest/gtest.h>
#include <windows.h>
#include <process.h>

#include <atomic>
#include <functional>
#include <thread>
#include <vector>

#include "ext/exRequest.h"
#include "ext/platform.h"
#include "mman/testHeap.h"
#include "platpc/ntChannel.h"
#include "platpc/ntCom.h"
#include "platpc/ntFile.h"
#include "platpc/ntMain.h"
#include "platpc/winThreadCount.h"
#include "prim/prTimer.h"
#include "support/ioKernel.h"

namespace {

std::atomic<uint64_t> produced, consumed;
void consumeAll() { consumed += produced.exchange(0); }

}  // namespace

// Each post follows a unit of work; the server takes all work there is. Whatever the
// interleaving with the VM thread's service, once the posters are done and no request is
// pending, every unit has been taken.
TEST(Win_Requests, PostsFromEightThreadsWhileServingLoseNothing) {
  setRequestServer(requestUserPoll, consumeAll);
  produced = consumed = 0;
  const uint64_t threads = 8, posts = 20000;
  std::atomic<uint64_t> finished{0};
  std::vector<std::thread> posters;
  for (uint64_t t = 0; t < threads; t++)
    posters.emplace_back([&] {
      for (uint64_t i = 0; i < posts; i++) {
        produced++;
        asyncSetRequest(requestUserPoll, 0, 0);
      }
      finished++;
    });
  uint64_t services = 0;
  while (finished < threads || anyRequestsPending()) {
    if (anyRequestsPending()) {
      handleAsyncRequests();
      services++;
    }
  }
  for (std::thread& p : posters) p.join();
  EXPECT_EQ(consumed.load() + produced.load(), threads * posts);
  EXPECT_EQ(produced.load(), 0u);
  EXPECT_GT(services, 0u);
  setRequestServer(requestUserPoll, nullptr);
}

// An alarm 20 ms ahead posts the timer request no earlier than due. When it comes later than
// 40 ms the test says so but does not fail: that is the scheduler's doing, not ours.
TEST(Win_Alarm, AlarmFiresWhenDueNeverEarly) {
  startClock();
  initAlarmSubsystem();
  for (int round = 0; round < 5; round++) {
    // The last round's alarm, still due, posts every millisecond until disarmed; once the
    // thread acknowledged the disarm, no old post is left to arrive.
    pdTerminateTimer();
    clearRequest(requestTimer);
    uint64_t start = pdMicrosecondClock(), due = start + 20000;
    ASSERT_EQ(pdSignalAtMicroseconds(due, nullptr), 1);
    EXPECT_EQ(alarmWakeTime(), due);
    while (!isRequested(requestTimer) && pdMicrosecondClock() < start + 5000000) Sleep(1);
    uint64_t seen = pdMicrosecondClock();
    ASSERT_TRUE(isRequested(requestTimer)) << "no timer request within 5 s";
    EXPECT_GE(seen, due) << round;
    if (seen > start + 40000) printf("round %d: the timer request came after %llu us\n", round, (unsigned long long)(seen - start));
  }
  pdTerminateTimer();
  EXPECT_EQ(alarmWakeTime(), 0u);
  stopAlarmAndPollThreads();
}

// A time past the longest wait is refused with the time to try again.
TEST(Win_Alarm, AFarAlarmAsksForARetry) {
  startClock();
  uint64_t now = pdMicrosecondClock(), retry = 0;
  EXPECT_EQ(pdSignalAtMicroseconds(now + 4294967295000ull + 1000000, &retry), 0);
  EXPECT_GE(retry, now + 4294967294000ull);
  EXPECT_LE(retry, pdMicrosecondClock() + 4294967294000ull);
}

// The idle wait ends when another thread posts a message to the VM thread while it waits:
// before the alarm armed 10 s ahead (which only guards against a wait that never ends).
TEST(Win_Alarm, ThreadMessageEndsTheIdleWait) {
  startClock();
  initAlarmSubsystem();
  MSG m;
  PeekMessageW(&m, nullptr, 0, 0, PM_NOREMOVE);  // the VM thread's message queue
  DWORD vmThread = GetCurrentThreadId();
  anyAck.store(anyReq.load());
  uint64_t due = pdMicrosecondClock() + 10000000;
  ASSERT_EQ(pdSignalAtMicroseconds(due, nullptr), 1);
  std::atomic<bool> postedWhileIdle{false};
  std::thread poster([vmThread, &postedWhileIdle] {
    for (int i = 0; i < 5000 && !vmThreadIdle; i++) Sleep(1);
    Sleep(20);
    postedWhileIdle = vmThreadIdle != 0;
    PostThreadMessageW(vmThread, WM_APP + 1, 0, 0);
  });
  idleWait();
  uint64_t ended = pdMicrosecondClock();
  poster.join();
  EXPECT_TRUE(postedWhileIdle) << "the VM thread did not wait";
  EXPECT_LT(ended, due) << "the wait ran until the alarm";
  EXPECT_TRUE(PeekMessageW(&m, nullptr, WM_APP + 1, WM_APP + 1, PM_REMOVE));
  pdTerminateTimer();
  stopAlarmAndPollThreads();
}

// Each source that may still wake the idle VM thread, alone, is seen; with none left there
// is none (the idle loop then ends the program rather than wait for ever). A Delay waited on
// in the background keeps nothing running.
TEST(Win_Alarm, EachWakeSourceIsSeenAndNoneLeftIsNone) {
  startClock();
  initAlarmSubsystem();
  newIOTestHeap();
  initNewIO();
  initTimePrimitives();
  MSG m;
  while (PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE)) {}
  oop timer = newSemaphore();
  auto armDelay = [&](uint64_t deadline) {
    ASSERT_FALSE(callPrimitive(352, nilOop(), {timer, smallIntegerFor((int64_t)deadline)}).failed);
  };
  auto keeps = [](bool b) { ASSERT_FALSE(callPrimitive(353, nilOop(), {booleanOop(b)}).failed); };
  int64_t slot = -1;
  struct Case {
    const char* source;
    std::function<void()> start, stop;
  } cases[] = {
      {"a Delay that keeps the program running", [&] { armDelay(pdMicrosecondClock() + 10000000); }, [&] { armDelay(0); }},
      {"a watched socket",
       [&] {
         slot = allocSemaphoreSlot();
         storeSemaphore(newSemaphore(), slot);
       },
       [&] { freeSemaphoreSlot(slot); }},
      {"a message queued for the VM thread", [] { PostThreadMessageW(GetCurrentThreadId(), WM_APP + 2, 0, 0); },
       [] {
         MSG n;
         PeekMessageW(&n, nullptr, WM_APP + 2, WM_APP + 2, PM_REMOVE);
       }},
      {"a COM object that may be called", [] { comObjectBuilt = true; }, [] { comObjectBuilt = false; }},
  };
  EXPECT_EQ(pdCanWake(), 0);
  for (Case& c : cases) {
    SCOPED_TRACE(c.source);
    c.start();
    EXPECT_EQ(pdCanWake(), 1);
    c.stop();
    EXPECT_EQ(pdCanWake(), 0);
  }
  keeps(false);
  armDelay(pdMicrosecondClock() + 10000000);
  EXPECT_EQ(pdCanWake(), 0) << "a Delay in the background";
  keeps(true);
  EXPECT_EQ(pdCanWake(), 1);
  armDelay(0);
  pdTerminateTimer();
  stopAlarmAndPollThreads();
}

// The exit path stops the alarm and poll threads and the process ends right after: they must
// have ended by then, not merely have acknowledged the stop (under Wine a thread still on its
// way out when the process ends can hang the exit until the process is killed).
TEST(Win_Alarm, StoppedServiceThreadsHaveEnded) {
  startClock();
  int before = threadsOfThisProcess();
  ASSERT_GT(before, 0);
  initAlarmSubsystem();
  EXPECT_EQ(threadsOfThisProcess(), before + 2);
  stopAlarmAndPollThreads();
  EXPECT_EQ(threadsOfThisProcess(), before);
}

// The alarm subsystem starts again after a stop: the second start returns (it spun on the
// stop request it found), its alarm fires and the stop ends its threads again.
TEST(Win_Alarm, RestartsAfterAStop) {
  startClock();
  int before = threadsOfThisProcess();
  initAlarmSubsystem();
  stopAlarmAndPollThreads();
  HANDLE restart = HANDLE(_beginthreadex(nullptr, 0, [](void*) -> unsigned { initAlarmSubsystem(); return 0; }, nullptr, 0, nullptr));
  ASSERT_NE(restart, nullptr);
  ASSERT_EQ(WaitForSingleObject(restart, 5000), WAIT_OBJECT_0) << "the second start did not return";
  CloseHandle(restart);
  clearRequest(requestTimer);
  uint64_t start = pdMicrosecondClock();
  ASSERT_EQ(pdSignalAtMicroseconds(start + 10000, nullptr), 1);
  while (!isRequested(requestTimer) && pdMicrosecondClock() < start + 5000000) Sleep(1);
  EXPECT_TRUE(isRequested(requestTimer)) << "no timer request within 5 s";
  pdTerminateTimer();
  stopAlarmAndPollThreads();
  EXPECT_EQ(threadsOfThisProcess(), before);
}
