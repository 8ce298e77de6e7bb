/* Wine's exit race, and how the engine keeps out of it.
 *
 * Two threads wait on a semaphore; the main thread lets them go, waits until both said they
 * are done (as the engine's alarm and poll threads echo a stop) and ends the process with
 * status 7. With "join" it first waits until both threads have ended, as the engine's exit
 * path now does; with "nojoin" it ends the process while they are still on their way out.
 *
 * Under Wine 8 the nojoin form loses its status now and then: ending the process sends each
 * live thread SIGQUIT; a thread caught inside the host C library's own thread exit (as when
 * it loads the unwinder under the dynamic loader's lock) exits again from the signal handler
 * and leaves that lock held. The main thread then tells Wine's server it is gone (the server
 * starts its kill timer), blocks on the lock in the host's exit, and about half a second
 * later the server kills it: the parent sees SIGKILL ("Subprocess killed") after all the
 * output was written. Seen on a loaded machine (load about 35 on 8 cores): nojoin lost 1 of
 * 500 runs (8 threads: 3 of 800), a variant whose threads linger in their detach lost 7 of
 * 600 and its join form none of 400; the engine on an example program lost 2 of 200 and 2 of
 * 400 (strace showed the main thread in a futex wait after closing its server socket, the
 * thread that held the lock gone), and with its threads joined none of 1200. */
#include <windows.h>
#include <process.h>
#include <stdio.h>
#include <string.h>

enum { threads = 2 };
static volatile LONG stopping, done;
static HANDLE go;

static unsigned __stdcall waiter(void* unused) {
  (void)unused;
  while (!stopping) WaitForSingleObject(go, INFINITE);
  InterlockedIncrement(&done);
  return 0;
}

int main(int argc, char** argv) {
  int join = argc > 1 && strcmp(argv[1], "join") == 0;
  HANDLE t[threads];
  go = CreateSemaphoreW(NULL, 0, threads, NULL);
  for (int i = 0; i < threads; i++) t[i] = (HANDLE)_beginthreadex(NULL, 0, waiter, NULL, 0, NULL);
  printf("exiting\n");
  fflush(stdout);
  stopping = 1;
  ReleaseSemaphore(go, threads, NULL);
  while (done != threads) Sleep(0);
  if (join) WaitForMultipleObjects(threads, t, TRUE, INFINITE);
  return 7;
}
