/* Keeps the Wine prefix's desktop in use for a whole test run: wine-server starts it with the
 * run's server, and it lives until that server is stopped.
 *
 * Wine's desktop process (explorer.exe /desktop) closes about a second after the last program
 * of the prefix ends, and the next program that needs a desktop starts another. The window
 * system's cases run one at a time, so each case got a desktop of its own (a new explorer
 * process at every case when the process list was sampled every 5 s), and a case that starts
 * while the one before is closing races that close: one case of a run ended after 0.23 s
 * with "couldn't create command window" (its first CreateWindowExW failed; once in six runs
 * on a loaded machine). A desktop started by a test's program also inherits that program's
 * files (one held a test's standard error open). With this program alive, the desktop that
 * the run's first program gets serves every program of the run. */
#include <windows.h>

int main(void) {
  GetDesktopWindow();
  Sleep(INFINITE);
  return 0;
}
