// Windows layer: callback thunks under the Windows x64 convention, and the code arenas they
// (and COM stubs) are carved from: executable regions holding blocks with 8-byte size
// headers, a free tail, freed blocks marked and reused first fit. The thunk's entry
// (thunkProcessHelper, ntCallOut.S) spills the register arguments into the caller's home
// slots; thunkProcess hands them to the shared half (prim/prCallback), which sends the
// callback, or on another thread has the threaded-call layer send it, and converts the answer.
// Owns the arena chain. Prefix: pd (pdThunkCreate, pdThunkDestroy);
// none (codeArenaAlloc, codeArenaFree, codeArenaRegister, thunkProcess).
#include <windows.h>

#include "platpc/ntThunk.h"

#include <cstring>

#include "ext/platform.h"
#include "mman/mmAllocate.h"
#include "mman/mmCValue.h"
#include "mman/mmSysOop.h"
#include "platpc/ntMain.h"
#include "prim/prCKind.h"
#include "prim/prCallback.h"
#include "prim/prDouble.h"
#include "prim/prMessage.h"
#include "prim/prThreads.h"
#include "nzone/nmZone.h"

// ---- Code arenas ---------------------------------------------------------------------------

// Block header: the 8 bytes before a block: its size in bytes with the header (a multiple
// of 8), bit 0 set while the block is free.
struct CodeArena {
  uint8_t* freeTail;    // first byte not yet carved
  uint8_t* end;
  uint8_t* lowestFree;  // no freed block lies below it
  uint64_t unit;        // 8
  CodeArena* next;
  uint64_t pad[3];      // blocks start 64 bytes in
};
static_assert(sizeof(CodeArena) == 64, "the arena header is 64 bytes");

static CodeArena* codeArenas;
static uint64_t codeArenaBytes;  // fixed at the first growth
enum : uint64_t { leastArenaBytes = 131072, largestArenaRequest = 131000 };

static uint64_t& headerWord(uint8_t* block) { return *reinterpret_cast<uint64_t*>(block - 8); }

static void initArena(CodeArena* a, uint64_t bytes) {
  uint8_t* base = reinterpret_cast<uint8_t*>(a);
  a->freeTail = base + sizeof(CodeArena);
  a->end = base + bytes;
  a->lowestFree = a->end;
  a->unit = 8;
  a->next = codeArenas;
  codeArenas = a;
  pdSetMemExecPerm(base, bytes);
}

static uint8_t* carve(CodeArena* a, uint64_t size) {
  for (uint8_t* h = a->lowestFree; h < a->freeTail;) {  // freed blocks, first fit
    uint64_t word = *reinterpret_cast<uint64_t*>(h), blockSize = word & ~uint64_t(1);
    if ((word & 1) && blockSize >= size) {
      *reinterpret_cast<uint64_t*>(h) = blockSize;
      return h + 8;
    }
    h += blockSize;
  }
  if (uint64_t(a->end - a->freeTail) < size) return nullptr;
  uint8_t* block = a->freeTail + 8;
  headerWord(block) = size;
  a->freeTail += size;
  return block;
}

void* codeArenaAlloc(uint64_t bytes) {
  uint64_t size = ((bytes + 7) & ~uint64_t(7)) + 8;
  for (CodeArena* a = codeArenas; a != nullptr; a = a->next)
    if (uint8_t* p = carve(a, size)) return p;
  if (codeArenaBytes == 0) {
    SYSTEM_INFO system;
    GetSystemInfo(&system);
    uint64_t granularity = system.dwAllocationGranularity;
    codeArenaBytes = granularity > uint64_t(leastArenaBytes) ? granularity : uint64_t(leastArenaBytes);
  } else if (bytes > largestArenaRequest) {
    return nullptr;
  }
  if (size + sizeof(CodeArena) > codeArenaBytes) return nullptr;
  void* region = nullptr;
  uint64_t regionBytes = codeArenaBytes;
  if (!commitPages(&region, &regionBytes)) return nullptr;
  initArena(static_cast<CodeArena*>(region), regionBytes);
  return carve(codeArenas, size);
}

void codeArenaFree(void* block) {
  uint8_t* b = static_cast<uint8_t*>(block);
  for (CodeArena* a = codeArenas; a != nullptr; a = a->next) {
    uint8_t* base = reinterpret_cast<uint8_t*>(a);
    if (b < base + sizeof(CodeArena) + 8 || b >= a->freeTail) continue;
    uint64_t size = headerWord(b) & ~uint64_t(1);
    if (b - 8 + size == a->freeTail) {
      a->freeTail = b - 8;  // the newest block goes back to the tail
      return;
    }
    headerWord(b) = size | 1;
    if (b - 8 < a->lowestFree) a->lowestFree = b - 8;
    return;
  }
}

void codeArenaRegister(void* region, uint64_t bytes) { initArena(static_cast<CodeArena*>(region), bytes); }

uint64_t codeArenaTail(void* block) {
  for (CodeArena* a = codeArenas; a != nullptr; a = a->next)
    if (static_cast<uint8_t*>(block) > reinterpret_cast<uint8_t*>(a) && static_cast<uint8_t*>(block) < a->end)
      return uint64_t(a->freeTail - reinterpret_cast<uint8_t*>(a));
  return 0;
}

// ---- Making thunks -------------------------------------------------------------------------

// The thunks handed out: destroying anything else is refused.
static bool isLiveThunk(const uint8_t* t);

void* pdThunkCreate(uint64_t, uint64_t argc, const uint64_t* structTypes, const uint64_t* sizes, const uint64_t* kinds) {
  (void)structTypes;
  if (argc > 255) return reinterpret_cast<void*>(1);
  for (uint64_t i = 0; i <= argc; i++)
    if (!isSmallInteger(sizes[i]) || !isSmallInteger(kinds[i]) || smallIntegerValue(sizes[i]) < 0 ||
        smallIntegerValue(sizes[i]) > 0x7FFFFFFF || smallIntegerValue(kinds[i]) < 0 ||
        smallIntegerValue(kinds[i]) > ckStructInRegisters)
      return reinterpret_cast<void*>(1);
  uint32_t n = winThunkBytes(uint32_t(argc));
  uint8_t* t = static_cast<uint8_t*>(codeArenaAlloc(n));
  if (t == nullptr) return nullptr;
  memset(t, 0, n);
  t[winThunkArgc] = uint8_t(argc);
  uint32_t total = 0;
  for (uint32_t i = 0; i <= argc; i++) {
    uint32_t size = uint32_t(smallIntegerValue(sizes[i]));
    uint8_t kind = uint8_t(smallIntegerValue(kinds[i]));
    if (kind == ckStruct && (size == 0 || (size <= 8 && (size & (size - 1)) == 0))) kind = ckStructInRegisters;
    memcpy(t + winThunkSizes + 4 * i, &size, 4);
    t[40 + 4 * argc + i] = kind;
    if (i == 0) continue;
    total += size;
    if (i <= 4 && (kind == ckFloat || kind == ckDouble)) t[winThunkFloatBits] |= uint8_t(1u << (i - 1));
  }
  memcpy(t + winThunkTotalBytes, &total, 4);
  genThunkCode(t, reinterpret_cast<void*>(thunkProcessHelper));
  if (rtFlushICache != nullptr) rtFlushICache();
  return t;
}

// A live thunk starts a carved block with a thunk's code (which reads the same wherever it is).
static bool isLiveThunk(const uint8_t* t) {
  uint8_t code[thunkCodeBytes];
  genThunkCode(code, reinterpret_cast<void*>(thunkProcessHelper));
  for (CodeArena* a = codeArenas; a != nullptr; a = a->next) {
    const uint8_t* base = reinterpret_cast<const uint8_t*>(a);
    if (t < base + sizeof(CodeArena) + 8 || t >= a->freeTail) continue;
    for (const uint8_t* h = base + sizeof(CodeArena); h < a->freeTail;) {
      uint64_t word = *reinterpret_cast<const uint64_t*>(h);
      if (h + 8 == t) return !(word & 1) && memcmp(t, code, thunkCodeBytes) == 0;
      if ((word & ~uint64_t(1)) == 0) return false;
      h += word & ~uint64_t(1);
    }
  }
  return false;
}

int pdThunkDestroy(void* thunk, uint64_t) {
  if (!isLiveThunk(static_cast<const uint8_t*>(thunk))) return 0;
  memset(thunk, 0, thunkCodeBytes);
  codeArenaFree(thunk);
  return 1;
}

// ---- A callback's arguments ----------------------------------------------------------------

// The declared size each kind must have when taken from one word (0: refused).
static uint32_t wordKindSize(uint32_t kind) {
  static const uint8_t sizes[31] = {1, 1, 2, 2, 4, 4, 4, 4, 4, 8, 0, 0, 0, 8, 0, 8,
                                    8, 0, 0, 8, 0, 0, 8, 8, 8, 8, 1, 2, 4, 4, 8};
  return kind < 31 ? sizes[kind] : 0;
}

bool winThunkPackArguments(const uint8_t* thunk, const uint64_t* words, uint8_t* out) {
  uint32_t argc = thunk[winThunkArgc];
  const uint64_t* w = words + (winThunkKindOf(thunk, 0) == ckStruct ? 1 : 0);
  for (uint32_t i = 1; i <= argc; i++, w++) {
    uint32_t kind = winThunkKindOf(thunk, i), size = winThunkSizeOf(thunk, i);
    if (kind == ckStruct) {
      if (size != 0) memcpy(out, reinterpret_cast<const void*>(uintptr_t(*w)), size);
    } else if (kind == ckStructInRegisters) {
      if (size > 8) return false;
      memcpy(out, w, size);
    } else {
      if (wordKindSize(kind) == 0 || wordKindSize(kind) != size) return false;
      callbackPutScalar(out, *w, size);
    }
    out += size;
  }
  return true;
}

oop winThunkArgumentObject(const uint8_t* thunk, const uint64_t* words) {
  uint32_t total;
  memcpy(&total, thunk + winThunkTotalBytes, 4);
  oop holder = sysOop(sysCDataClass);
  if (!isHeapObject(holder) || holder == nilOop()) return nilOop();
  ObjectHeader* h = allocVSObj(holder, total);
  if (h == nullptr) return 0;
  return winThunkPackArguments(thunk, words, reinterpret_cast<uint8_t*>(bodyOf(h))) ? oopOf(h) : nilOop();
}

// ---- The callback --------------------------------------------------------------------------

// The answer as the C return value of the thunk's result kind; frame is the argument words.
static void answerToC(const uint8_t* thunk, oop answer, const void* frame, void* result) {
  const uint64_t* words = static_cast<const uint64_t*>(frame);
  WinThunkResult* r = static_cast<WinThunkResult*>(result);
  uint32_t kind = winThunkKindOf(thunk, 0);
  CallbackResult c;
  callbackResultOf(answer, kind, winThunkSizeOf(thunk, 0), words[0], 8, &c);
  r->rax = kind == ckVoid ? 0 : c.words[0];  // a void callback hands C 0
  r->xmm0 = c.floating;
}

static oop argumentObject(const uint8_t* thunk, const void* frame) {
  return winThunkArgumentObject(thunk, static_cast<const uint64_t*>(frame));
}
static bool packArguments(const uint8_t* thunk, const void* frame, uint8_t* out) {
  return winThunkPackArguments(thunk, static_cast<const uint64_t*>(frame), out);
}

// A callback on another thread leaves its argument words (home slots, then the caller's stack
// arguments) as the frame of its record.
static_assert(sizeof(WinThunkResult) <= sizeof(CallbackRecord::result), "a callback record holds the C result");
static_assert(uint32_t(winThunkSizes) == uint32_t(thunkSizesAt) && uint32_t(winThunkTotalBytes) == uint32_t(thunkTotalAt),
              "the shared half reads the sizes where the thunk holds them");
const ThunkAbi thunkAbi = {argumentObject, packArguments, answerToC, sizeof(WinThunkResult), winThunkArgc};

// C gets -1 when no Process serves the callback.
extern "C" void thunkProcess(const uint8_t* thunk, const uint64_t* words, WinThunkResult* result) {
  result->rax = ~uint64_t(0);
  result->xmm0 = 0;
  callbackFromThunk(thunk, words, result);
}
