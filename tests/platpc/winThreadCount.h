// Test support: the threads of this process as Windows counts them (a thread on its way out
// still counts until it has ended).
#pragma once
#include <windows.h>
#include <tlhelp32.h>

inline int threadsOfThisProcess() {
  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return -1;
  THREADENTRY32 entry;
  entry.dwSize = sizeof entry;
  int n = 0;
  for (BOOL more = Thread32First(snapshot, &entry); more; more = Thread32Next(snapshot, &entry))
    if (entry.th32OwnerProcessID == GetCurrentProcessId()) n++;
  CloseHandle(snapshot);
  return n;
}
