// Windows layer: I/O channels, the semaphore table and the handle registry, all touched on
// the Smalltalk thread only. Owns semaphoreTableX, the free head, handleRegistryX and the
// serial statics. Prefix: none (newIOChannel, allocSemaphoreSlot, registerHandle, ...).
#include <winsock2.h>

#include "platpc/ntChannel.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "ext/exError.h"
#include "mman/mmAllocate.h"
#include "mman/mmRt.h"
#include "mman/mmSysOop.h"
#include "stack/scheduler.h"

// ---- Channels ------------------------------------------------------------------------------

int traceSockets;

// Reads synchronously with no OVERLAPPED record; a read at end of file still succeeds, with *done
// set to 0.
static int fileRead(IOChannel* c, void* buffer, uint32_t count, uint32_t* done, DWORD* error) {
  DWORD n = 0;
  BOOL ok = ReadFile(HANDLE(c->handle), buffer, count, &n, nullptr);
  *done = n;
  *error = ok ? 0 : GetLastError();
  return ok ? 1 : 0;
}

static int fileWrite(IOChannel* c, void* buffer, uint32_t count, uint32_t* done, DWORD* error) {
  *done = 0;
  // For an append channel the file pointer moves to the end before every write, so each write
  // lands after whatever the file holds at that moment. If that move fails, nothing is written and
  // *done stays 0.
  LARGE_INTEGER zero = {};
  if (c->append && !SetFilePointerEx(HANDLE(c->handle), zero, nullptr, FILE_END)) {
    *error = GetLastError();
    return 0;
  }
  DWORD n = 0;
  BOOL ok = WriteFile(HANDLE(c->handle), buffer, count, &n, nullptr);
  *done = n;
  *error = ok ? 0 : GetLastError();
  return ok ? 1 : 0;
}

// Files keep no count of bytes ready, so this answers 0 with both *available and *error set to 0.
static int fileAvailable(IOChannel*, uint32_t* available, DWORD* error) {
  *available = 0;
  *error = 0;
  return 0;
}

static int socketRead(IOChannel* c, void* buffer, uint32_t count, uint32_t* done, DWORD* error) {
  // Cleared before each recv so that the channel counts as readable again only after the socket
  // event scan reports new data. A recv that returns 0 counts as success with *done set to 0.
  c->readable = 0;
  int n = recv(SOCKET(c->handle), static_cast<char*>(buffer), int(count), 0);
  *error = n == SOCKET_ERROR ? DWORD(WSAGetLastError()) : 0;
  *done = n == SOCKET_ERROR ? 0 : uint32_t(n);
  if (traceSockets) printf(n == SOCKET_ERROR ? "\nrecv err: %d.\n" : "\nreceived\n", int(*error));
  return n == SOCKET_ERROR ? 0 : 1;
}

static int socketWrite(IOChannel* c, void* buffer, uint32_t count, uint32_t* done, DWORD* error) {
  // A partial send still succeeds, with *done smaller than count.
  int n = send(SOCKET(c->handle), static_cast<const char*>(buffer), int(count), 0);
  *error = n == SOCKET_ERROR ? DWORD(WSAGetLastError()) : 0;
  *done = n == SOCKET_ERROR ? 0 : uint32_t(n);
  // Only a full send buffer (WSAEWOULDBLOCK) clears writable; the socket event scan sets it again.
  if (*error == WSAEWOULDBLOCK) c->writable = 0;
  if (traceSockets) printf(n == SOCKET_ERROR ? "\nsend err: %d.\n" : "\nsent\n", int(*error));
  return n == SOCKET_ERROR ? 0 : 1;
}

// FIONREAD gives the bytes queued for recv; on failure *available stays 0.
static int socketAvailable(IOChannel* c, uint32_t* available, DWORD* error) {
  u_long n = 0;
  int r = ioctlsocket(SOCKET(c->handle), FIONREAD, &n);
  *available = uint32_t(n);
  *error = r == SOCKET_ERROR ? DWORD(WSAGetLastError()) : 0;
  return r == SOCKET_ERROR ? 0 : 1;
}

IOChannel* newIOChannel(int kind) {
  if (kind != channelFile && kind != channelSocket) return nullptr;
  // calloc zero-fills the record, so append, readOnly, handle, the wait-group fields and the
  // readiness flags all start at 0.
  IOChannel* c = static_cast<IOChannel*>(calloc(1, sizeof(IOChannel)));
  if (c == nullptr) return nullptr;
  c->kind = uint8_t(kind);
  c->readSemaphore = c->writeSemaphore = -1;
  if (kind == channelFile) {
    c->read = fileRead, c->write = fileWrite, c->available = fileAvailable;
    return c;
  }
  c->read = socketRead, c->write = socketWrite, c->available = socketAvailable;
  c->readSemaphore = allocSemaphoreSlot();
  // Setting -1 when the read slot failed lets the one test below catch either failure.
  // freeIOChannel then returns only the slots that were actually taken, because it skips -1.
  c->writeSemaphore = c->readSemaphore < 0 ? -1 : allocSemaphoreSlot();
  if (c->writeSemaphore < 0) {
    freeIOChannel(c);
    return nullptr;
  }
  return c;
}

// Releases only the semaphore slots and the record; the handle in c->handle is left as it is.
void freeIOChannel(IOChannel* c) {
  if (c->readSemaphore >= 0) freeSemaphoreSlot(c->readSemaphore);
  if (c->writeSemaphore >= 0) freeSemaphoreSlot(c->writeSemaphore);
  free(c);
}

// ---- The semaphore table -------------------------------------------------------------------

int64_t semaphoreTableX = -1;
static int64_t freeSemaphoreHead = -1;

// Fetched through the registry on every use, because growth puts a new Array in the same slot. A
// body pointer kept across allocSemaphoreSlot can therefore point into the old table.
static oop semaphoreTable() { return sysOop(uint32_t(semaphoreTableX)); }
static uint64_t semaphoreCapacity() { return bodyWordsOf(headerOf(semaphoreTable())); }

// Slots from..to-1 of a table threaded into a free list ending at -1: slot k holds k - 1.
static void threadFreeSlots(oop table, int64_t from, int64_t to) {
  // Example: from 64, to 128 gives slot 64 = -1, slot 65 = 64, ..., slot 127 = 126 and head 127.
  // Only a table whose free list is empty grows, so -1 correctly ends the list.
  oop* body = bodyOf(headerOf(table));
  for (int64_t k = from; k < to; k++) body[k] = smallIntegerFor(k == from ? -1 : k - 1);
  freeSemaphoreHead = to - 1;
}

// Each start-up takes a registry slot of its own: an image loaded again in the same process
// comes with a registry in which the slot of the one before may belong to anything.
int createSemaphoreTable() {
  // Reset first, so that after a failure allocSemaphoreSlot answers -1 instead of using the
  // previous start-up's slot.
  semaphoreTableX = freeSemaphoreHead = -1;
  ObjectHeader* h = allocVSObj(sysOop(sysArrayClass), 64);
  int64_t slot = h != nullptr ? allocSysOopSlot() : -1;
  if (slot < 0) return 0;
  semaphoreTableX = slot;
  registerSysOop(oopOf(h), uint32_t(semaphoreTableX));
  threadFreeSlots(oopOf(h), 0, 64);
  return 1;
}

// A full table doubles: the old slots are copied through the barrier, the new half threaded.
static bool growSemaphoreTable() {
  uint64_t capacity = semaphoreCapacity();
  // Example: 64 slots become 128, and the indices already handed out keep their meaning.
  ObjectHeader* h = allocVSObj(sysOop(sysArrayClass), 2 * capacity);
  if (h == nullptr) return false;
  oop old = semaphoreTable();
  for (uint64_t k = 0; k < capacity; k++) storeSlot(oopOf(h), k, slotOf(old, k), __FILE__, __LINE__);
  // The same registry slot now names the new Array, so semaphoreTableX stays valid.
  registerSysOop(oopOf(h), uint32_t(semaphoreTableX));
  threadFreeSlots(oopOf(h), int64_t(capacity), int64_t(2 * capacity));
  return true;
}

// Pops the free-list head. The popped slot becomes nil: taken, but with no Semaphore yet. Example:
// a fresh table has head 63 with body[63] = 62, so this returns 63 and leaves the head at 62.
int64_t allocSemaphoreSlot() {
  if (semaphoreTableX < 0) return -1;
  if (freeSemaphoreHead < 0 && !growSemaphoreTable()) return -1;
  int64_t index = freeSemaphoreHead;
  oop* body = bodyOf(headerOf(semaphoreTable()));
  freeSemaphoreHead = smallIntegerValue(body[index]);
  body[index] = nilOop();
  return index;
}

void freeSemaphoreSlot(int64_t index) {
  if (semaphoreTableX < 0) return;
  // Pushes the index back, so the next allocation returns it first. Free links are SmallIntegers,
  // so they are written without the barrier.
  bodyOf(headerOf(semaphoreTable()))[index] = smallIntegerFor(freeSemaphoreHead);
  freeSemaphoreHead = index;
}

void storeSemaphore(oop semaphore, int64_t index) {
  // Goes through storeSlot because a Semaphore is a heap object, unlike the SmallInteger links and
  // nil written directly elsewhere.
  storeSlot(semaphoreTable(), uint64_t(index), semaphore, __FILE__, __LINE__);
}

// Each signal takes one waiter off the list.
void signalSemaphoreSlot(int64_t index, bool forAsker) {
  if (semaphoreTableX < 0) return;
  // A nil slot (taken, but no Semaphore stored) or an immediate slot (a free-list link) gets no
  // signal.
  oop s = slotOf(semaphoreTable(), uint64_t(index));
  if (s == nilOop() || isImmediate(s)) return;
  // The slot is emptied before signalling, so one registration yields one round of signals.
  bodyOf(headerOf(semaphoreTable()))[index] = nilOop();
  // The shape check comes before listFirstLink is read, so an object too small to be a Semaphore
  // is left alone.
  if (!hasPtrs(headerOf(s)) || bodyWordsOf(headerOf(s)) <= semaphoreExcessSignals) return;
  bool waited = slotOf(s, listFirstLink) != nilOop();
  while (slotOf(s, listFirstLink) != nilOop()) asynchSignal(s);
  // Example: two waiters with forAsker false give 2 signals; forAsker true gives 3; no waiters
  // gives 1, kept as an excess signal.
  if (forAsker || !waited) asynchSignal(s);
}

// Assumes the table exists; unlike its neighbours it does not check semaphoreTableX.
void clearSemaphoreSlot(int64_t index) { bodyOf(headerOf(semaphoreTable()))[index] = nilOop(); }

// The slot is emptied and every Process waiting on its Semaphore runs again; a Semaphore
// nobody waits on gets no signal it would keep. Each signal takes one waiter off the list.
void wakeSemaphoreSlotWaiters(int64_t index) {
  // A negative index is accepted and ignored, so a file channel's -1 can be passed as it is.
  // Unlike signalSemaphoreSlot, this never adds a signal beyond the waiters.
  if (semaphoreTableX < 0 || index < 0) return;
  oop s = slotOf(semaphoreTable(), uint64_t(index));
  if (isImmediate(s) || s == nilOop()) return;  // empty, or free
  clearSemaphoreSlot(index);
  if (!hasPtrs(headerOf(s)) || bodyWordsOf(headerOf(s)) <= semaphoreExcessSignals) return;
  while (slotOf(s, listFirstLink) != nilOop()) asynchSignal(s);
}

// ---- The handle registry -------------------------------------------------------------------

struct HandleEntry {
  uint64_t handle;  // 0: free
  uint32_t kind;
  uint32_t serial;
};
static_assert(sizeof(HandleEntry) == 16, "16-byte registry entries");

int64_t handleRegistryX;
static uint32_t lastSerial;
// Serials from lastSerial + 1 up to serialBound - 1 are known to be free, so nextHandleSerial
// hands them out without scanning.
static uint32_t serialBound = 0x1FFFFFFF;  // lowest serial in use above lastSerial
enum : uint32_t { highestSerial = 0x1FFFFFFF };

static HandleEntry* registryEntries(uint64_t* count) {
  ObjectHeader* h = headerOf(sysOop(uint32_t(handleRegistryX)));
  *count = byteSizeOf(h) / sizeof(HandleEntry);
  return reinterpret_cast<HandleEntry*>(bodyOf(h));
}

static ObjectHeader* newRegistryTable(uint64_t entries) {
  ObjectHeader* h = allocVSObj(sysOop(sysByteArrayClass), entries * sizeof(HandleEntry));
  // Zero-filled, so every entry starts free (handle 0).
  if (h != nullptr) memset(bodyOf(h), 0, entries * sizeof(HandleEntry));
  return h;
}

void initHandleRegistry() {
  ObjectHeader* h = newRegistryTable(128);
  int64_t slot = h != nullptr ? allocSysOopSlot() : -1;
  // Fatal: without a registry no OS handle can be given to the image.
  if (slot < 0) doReportError("Could not init handle registry", errPlatformLayer | errFatal | errSpaceUnavailable, __FILE__, __LINE__);
  handleRegistryX = slot;
  registerSysOop(oopOf(h), uint32_t(slot));
}

// Scans for serial: whether an entry holds it, and the lowest serial in use above it.
static bool serialInUse(uint32_t serial, uint32_t* boundOut) {
  uint64_t n;
  HandleEntry* e = registryEntries(&n);
  bool used = false;
  // When no live serial lies above serial, the bound stays at highestSerial.
  uint32_t bound = highestSerial;
  for (uint64_t i = 0; i < n; i++) {
    if (e[i].handle == 0) continue;
    if (e[i].serial == serial) used = true;
    if (e[i].serial > serial && e[i].serial < bound) bound = e[i].serial;
  }
  *boundOut = bound;
  return used;
}

static uint32_t nextHandleSerial() {
  for (;;) {
    // After the top serial, numbering restarts at 1 with bound 0, which forces a scan until a
    // bound is learned again. Serial 0 is never returned.
    if (lastSerial == highestSerial) lastSerial = 0, serialBound = 0;
    uint32_t serial = ++lastSerial;
    // Example: lastSerial 5 and bound 9 give 6, 7 and 8 without a scan. At 9 the scan runs, and if
    // 9 is live, the bound is refreshed and 10 is tried.
    if (serial < serialBound) return serial;
    if (!serialInUse(serial, &serialBound)) return serial;
  }
}

int isHandleSerialInUse(uint32_t serial) {
  uint32_t bound;
  bool used = serialInUse(serial, &bound);
  // A query about lastSerial itself also refreshes the cached bound.
  if (serial == lastSerial) serialBound = bound;
  return used ? 1 : 0;
}

uint32_t registerHandle(uint64_t handle, uint32_t kind) {
  // 0 means the registry was never made, so nothing can be registered.
  if (handleRegistryX == 0) return 0;
  uint64_t n;
  HandleEntry* e = registryEntries(&n);
  uint64_t free = n;
  // Takes the first free entry. The same handle registered twice gets two entries and two serials.
  for (uint64_t i = 0; i < n && free == n; i++)
    if (e[i].handle == 0) free = i;
  // No free entry: the table doubles, e.g. 128 to 256, and free = n is the first entry of the new
  // half. Entries are re-read from the new table because e still points into the old one.
  if (free == n) {
    ObjectHeader* h = newRegistryTable(2 * n);
    if (h == nullptr) return 0;
    memcpy(bodyOf(h), registryEntries(&n), n * sizeof(HandleEntry));
    registerSysOop(oopOf(h), uint32_t(handleRegistryX));
    e = registryEntries(&n);
  }
  // The serial is drawn only once space is ensured, so a failed growth uses up no serial.
  uint32_t serial = nextHandleSerial();
  e[free] = {handle, kind, serial};
  return serial;
}

static HandleEntry* findHandle(uint64_t handle, uint32_t kind) {
  if (handleRegistryX == 0) return nullptr;
  uint64_t n;
  HandleEntry* e = registryEntries(&n);
  for (uint64_t i = 0; i < n; i++)
    if (e[i].handle == handle && e[i].kind == kind && handle != 0) return &e[i];
  return nullptr;
}

uint32_t handleSerial(uint64_t handle, uint32_t kind) {
  HandleEntry* e = findHandle(handle, kind);
  return e != nullptr ? e->serial : 0;
}

uint64_t handleForSerial(uint32_t serial, uint32_t kind) {
  // Serial 0 is registerHandle's failure value, so it never names an entry.
  if (handleRegistryX == 0 || serial == 0) return 0;
  uint64_t n;
  HandleEntry* e = registryEntries(&n);
  for (uint64_t i = 0; i < n; i++)
    if (e[i].handle != 0 && e[i].serial == serial && e[i].kind == kind) return e[i].handle;
  return 0;
}

void unregisterHandle(uint64_t handle, uint32_t kind) {
  HandleEntry* e = findHandle(handle, kind);
  // The zeroed entry is free again, and its serial becomes reusable by nextHandleSerial.
  if (e != nullptr) *e = {};
}

static void destroyWindow(HWND window) { DestroyWindow(window); }
// The window layer may replace this pointer; freeHandleRegistry calls whatever it points to.
void (*destroyRegisteredWindow)(HWND) = destroyWindow;

static void destroyHandle(const HandleEntry& e) {
  switch (e.kind) {
    case handleGdiObject: case handleGdiObject2: case handleGdiObject3: case handleWindowGdiObject:
      DeleteObject(HGDIOBJ(e.handle));
      break;
    case handleCursor:
      // A cursor that is still current is cleared first, so it is not destroyed while in use.
      if (GetCursor() == HCURSOR(e.handle)) SetCursor(nullptr);
      DestroyCursor(HCURSOR(e.handle));
      break;
    case handleIcon: DestroyIcon(HICON(e.handle)); break;
    case handleLibrary: FreeLibrary(HMODULE(e.handle)); break;
    case handleMemoryDC: DeleteDC(HDC(e.handle)); break;
    case handleGlobalMemory: GlobalFree(HGLOBAL(e.handle)); break;
    // Other kinds, including handleWindow, have no destructor here; the caller still clears the
    // entry.
    default: break;
  }
}

// Windows go first, since the GDI objects they use may be among the rest.
int freeHandleRegistry() {
  // Both passes clear each entry they handle, so the second pass skips the windows. The registry
  // ByteArray itself is kept.
  if (handleRegistryX == 0) return 1;
  uint64_t n;
  HandleEntry* e = registryEntries(&n);
  for (uint64_t i = 0; i < n; i++)
    if (e[i].handle != 0 && e[i].kind == handleWindow) destroyRegisteredWindow(HWND(e[i].handle)), e[i] = {};
  for (uint64_t i = 0; i < n; i++)
    if (e[i].handle != 0) destroyHandle(e[i]), e[i] = {};
  return 1;
}
