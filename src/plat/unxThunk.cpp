// Unix layer: callback thunks: the executable arena they are carved from, their making, the
// packing of a callback's C arguments and the placing of the answer in the System V result
// registers (the send and the conversion are prim/prCallback's). Owns the thunk arena.
// Prefix: pd, none.
#include "plat/unxThunk.h"

#include <cstdlib>
#include <cstring>
#include <sys/mman.h>

#include "prim/prMessage.h"
#include "prim/prThreads.h"
#include "ext/platform.h"
#include "mman/mmAllocate.h"
#include "mman/mmSysOop.h"
#include "plat/unx86_64CallC.h"
#include "prim/prCKind.h"
#include "prim/prCallback.h"
#include "mman/mmCValue.h"
#include "prim/prDouble.h"
#include "nzone/nmZone.h"

// ---- The executable arena ------------------------------------------------------------------

// Thunks live in executable pages (the C heap's do not execute): 64 KB arenas of 16-byte
// granules, each granule free, the first of a thunk or one of its following ones.
enum : uint32_t { arenaBytes = 64 * 1024, granuleBytes = 16, arenaGranules = arenaBytes / granuleBytes };
enum GranuleUse : uint8_t { granuleFree, granuleFirst, granuleFollowing };
struct ThunkArena {
  uint8_t* base;                  // arenaBytes of read, write and execute memory
  uint8_t use[arenaGranules];     // GranuleUse of each granule
  ThunkArena* next;
};
static ThunkArena* arenas;

static ThunkArena* newArena() {
  void* pages = mmap(nullptr, arenaBytes, PROT_READ | PROT_WRITE | PROT_EXEC, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (pages == MAP_FAILED) return nullptr;
  ThunkArena* a = static_cast<ThunkArena*>(calloc(1, sizeof(ThunkArena)));
  if (a == nullptr) {
    munmap(pages, arenaBytes);
    return nullptr;
  }
  a->base = static_cast<uint8_t*>(pages);
  a->next = arenas;
  arenas = a;
  return a;
}

// First fit of n granules in an arena; 0 when none.
static uint8_t* carve(ThunkArena* a, uint32_t n) {
  for (uint32_t start = 0, run = 0; start + run < arenaGranules;) {
    if (a->use[start + run] != granuleFree) {
      start += run + 1, run = 0;
      continue;
    }
    if (++run < n) continue;
    a->use[start] = granuleFirst;
    for (uint32_t i = 1; i < n; i++) a->use[start + i] = granuleFollowing;
    return a->base + uint64_t(start) * granuleBytes;
  }
  return nullptr;
}

static uint8_t* allocThunk(uint32_t bytes) {
  uint32_t n = (bytes + granuleBytes - 1) / granuleBytes;
  for (ThunkArena* a = arenas; a != nullptr; a = a->next)
    if (uint8_t* p = carve(a, n)) return p;
  ThunkArena* a = newArena();
  return a != nullptr ? carve(a, n) : nullptr;
}

// Frees the thunk that starts at p: false when p starts no live thunk.
static bool freeThunk(const uint8_t* p) {
  for (ThunkArena* a = arenas; a != nullptr; a = a->next) {
    if (p < a->base || p >= a->base + arenaBytes) continue;
    uint64_t offset = uint64_t(p - a->base);
    if (offset % granuleBytes != 0 || a->use[offset / granuleBytes] != granuleFirst) return false;
    uint32_t g = uint32_t(offset / granuleBytes);
    a->use[g++] = granuleFree;
    while (g < arenaGranules && a->use[g] == granuleFollowing) a->use[g++] = granuleFree;
    return true;
  }
  return false;
}

// ---- Making thunks -----------------------------------------------------------------------------

// A struct entry's kind, 40 when it travels in registers, and then its pattern (which of its
// eightbytes go in integer and which in SSE registers).
static void structKind(oop type, uint32_t size, uint8_t* kind, uint8_t* pattern) {
  *kind = ckStruct;
  if (size > 16 || shouldPassStructInRegisters(type) == 0) return;
  *kind = ckStructInRegisters;
  *pattern = uint8_t(structReturnModel(type));
}

// The SSE registers an argument of the kind and pattern takes when it is passed in registers.
static uint32_t sseRegistersOf(uint8_t kind, uint8_t pattern) {
  if (kind == ckFloat || kind == ckDouble) return 1;
  return kind == ckStructInRegisters ? ((pattern >> 4) & 1) + ((pattern >> 5) & 1) : 0;
}

void* pdThunkCreate(uint64_t, uint64_t argc, const uint64_t* structTypes, const uint64_t* sizes, const uint64_t* kinds) {
  for (uint64_t i = 0; i <= argc; i++)
    if (!isSmallInteger(sizes[i]) || !isSmallInteger(kinds[i]) || smallIntegerValue(sizes[i]) < 0 ||
        smallIntegerValue(kinds[i]) < 0 || smallIntegerValue(kinds[i]) > ckStructInRegisters)
      return reinterpret_cast<void*>(1);
  uint8_t* t = allocThunk(thunkBytes(uint32_t(argc)));
  if (t == nullptr) return nullptr;
  memset(t, 0, thunkBytes(uint32_t(argc)));
  t[thunkArgc] = uint8_t(argc);
  uint32_t total = 0;
  for (uint32_t i = 0; i <= argc; i++) {
    uint32_t size = uint32_t(smallIntegerValue(sizes[i]));
    uint8_t kind = uint8_t(smallIntegerValue(kinds[i])), pattern = 0;
    if (kind == ckStruct || kind == ckStructInRegisters) structKind(structTypes[i], size, &kind, &pattern);
    memcpy(t + thunkSizes + 4 * i, &size, 4);
    t[40 + 4 * argc + i] = kind;
    t[41 + 5 * argc + i] = pattern;
    if (i == 0) continue;
    total += size;
    if (kind == ckFloat && t[thunkFloatCount] < 8) t[thunkSingles] |= uint8_t(1u << t[thunkFloatCount]);
    uint32_t floating = t[thunkFloatCount] + sseRegistersOf(kind, pattern);
    t[thunkFloatCount] = uint8_t(floating < 8 ? floating : 8);
  }
  memcpy(t + thunkTotalBytes, &total, 4);
  genThunkCode(t, t[thunkFloatCount] != 0 ? reinterpret_cast<void*>(thunkProcessHelperFP)
                                           : reinterpret_cast<void*>(thunkProcessHelper));
  if (rtFlushICache != nullptr) rtFlushICache();
  return t;
}

int pdThunkDestroy(void* thunk, uint64_t) { return freeThunk(static_cast<const uint8_t*>(thunk)); }

// What a thunk's entry routine saved: the integer argument registers, the caller's stack
// arguments and (for the floating entry, else null) the SSE argument registers.
struct CallbackFrame {
  const uint64_t* ints;
  const uint64_t* stackArgs;
  const uint8_t* sse;
};

// ---- A callback's arguments ------------------------------------------------------------------

// Where the saved C arguments are read from: integer words, then the stack arguments they
// continue in; SSE slots, then the same stack cursor.
struct ArgumentCursor {
  const uint64_t* ints;
  uint32_t nextInt;
  const uint64_t* stack;
  const uint8_t* sse;
  uint32_t nextSSE;
};

static uint64_t nextIntegerWord(ArgumentCursor& c) { return c.nextInt < 6 ? c.ints[c.nextInt++] : *c.stack++; }
static uint64_t nextSSEWord(ArgumentCursor& c) {
  uint64_t w;
  memcpy(&w, c.sse + 16 * c.nextSSE++, 8);
  return w;
}
static uint64_t nextFloatingWord(ArgumentCursor& c) {
  return c.sse == nullptr || c.nextSSE >= 8 ? *c.stack++ : nextSSEWord(c);
}

// The declared size each scalar kind must have (0: refused or not a scalar).
static uint32_t scalarSize(uint32_t kind) {
  static const uint8_t sizes[31] = {1, 1, 2, 2, 4, 4, 8, 8, 4, 8, 0, 8, 8, 8, 0, 8,
                                    8, 0, 0, 8, 8, 8, 8, 8, 8, 8, 1, 2, 4, 8, 8};
  return kind < 31 ? sizes[kind] : 0;
}

// A struct of kind 40: each eightbyte from the next register of its class when all of them
// have one left, else the whole struct from the stack (as its C caller placed it).
static void takeStructInRegisters(ArgumentCursor& c, uint32_t pattern, uint32_t size, uint8_t* out) {
  uint32_t words = (size + 7) / 8;
  uint32_t ints = (pattern & 1) + ((pattern >> 1) & 1), sses = ((pattern >> 4) & 1) + ((pattern >> 5) & 1);
  bool fits = c.nextInt + ints <= 6 && (sses == 0 || (c.sse != nullptr && c.nextSSE + sses <= 8));
  if (!fits) {
    if (size != 0) memcpy(out, c.stack, size);
    c.stack += words;
    return;
  }
  uint64_t w[2] = {0, 0};
  for (uint32_t i = 0; i < words; i++) w[i] = (pattern & (16u << i)) ? nextSSEWord(c) : c.ints[c.nextInt++];
  if (size != 0) memcpy(out, w, size);
}

// Copies one argument into out; false when its kind cannot be taken at its declared size.
static bool takeArgument(ArgumentCursor& c, uint32_t kind, uint32_t pattern, uint32_t size, uint8_t* out) {
  if (kind == ckStructInRegisters) {
    if (size > 16) return false;
    takeStructInRegisters(c, pattern, size, out);
    return true;
  }
  if (kind == ckStruct) {
    if (size != 0) memcpy(out, c.stack, size);
    c.stack += (size + 7) / 8;
    return true;
  }
  if (scalarSize(kind) == 0 || scalarSize(kind) != size) return false;
  uint64_t w = kind == ckFloat || kind == ckDouble ? nextFloatingWord(c) : nextIntegerWord(c);
  callbackPutScalar(out, w, size);
  return true;
}

bool thunkPackArguments(const uint8_t* thunk, const uint64_t* ints, const uint64_t* stackArgs, const uint8_t* sse,
                        uint8_t* out) {
  uint32_t argc = thunk[thunkArgc];
  ArgumentCursor c = {ints, thunkKindOf(thunk, 0) == ckStruct ? 1u : 0u, stackArgs, sse, 0};
  for (uint32_t i = 1; i <= argc; i++) {
    uint32_t size = thunkSizeOf(thunk, i);
    if (!takeArgument(c, thunkKindOf(thunk, i), thunkPatternOf(thunk, i), size, out)) return false;
    out += size;
  }
  return true;
}

oop thunkArgumentObject(const uint8_t* thunk, const uint64_t* ints, const uint64_t* stackArgs, const uint8_t* sse) {
  uint32_t total;
  memcpy(&total, thunk + thunkTotalBytes, 4);
  oop holder = sysOop(sysCDataClass);
  if (!isHeapObject(holder) || holder == nilOop()) return nilOop();
  uint32_t holderClass = hashOf(headerOf(holder));
  ObjectHeader* h = allocInEdenInline(holderClass, 0, total, 0, 0);
  if (h == nullptr) h = allocSmallObj(holderClass, 0, total, 0, 0);
  if (h == nullptr) return 0;
  return thunkPackArguments(thunk, ints, stackArgs, sse, reinterpret_cast<uint8_t*>(bodyOf(h))) ? oopOf(h) : nilOop();
}

// ---- The callback ---------------------------------------------------------------------------

// A struct result in registers goes by its class pattern: the first eightbyte in xmm0 when bit
// 4 is set, else rax; the second in xmm1 (48), xmm0 (33), rax (18) or else rdx.
static void placeStructWords(uint32_t pattern, const uint64_t words[2], ThunkResult* r) {
  uint64_t* first = (pattern & 16) ? r->xmm0 : &r->rax;
  uint64_t* second = pattern == 48 ? r->xmm1 : pattern == 33 ? r->xmm0 : pattern == 18 ? &r->rax : &r->rdx;
  *first = words[0];
  *second = words[1];
}

// The answer as the C return value of the thunk's result kind; frame is the CallbackFrame.
static void answerToC(const uint8_t* thunk, oop answer, const void* frame, void* result) {
  const uint64_t* ints = static_cast<const CallbackFrame*>(frame)->ints;
  ThunkResult* r = static_cast<ThunkResult*>(result);
  uint32_t kind = thunkKindOf(thunk, 0);
  CallbackResult c;
  bool fits = callbackResultOf(answer, kind, thunkSizeOf(thunk, 0), ints[0], 16, &c);
  memset(r, 0, sizeof *r);
  if (fits && kind == ckStructInRegisters) return placeStructWords(thunkPatternOf(thunk, 0), c.words, r);
  r->rax = c.words[0];
  r->xmm0[0] = c.floating;
}

static oop argumentObject(const uint8_t* thunk, const void* frame) {
  const CallbackFrame* f = static_cast<const CallbackFrame*>(frame);
  return thunkArgumentObject(thunk, f->ints, f->stackArgs, f->sse);
}
static bool packArguments(const uint8_t* thunk, const void* frame, uint8_t* out) {
  const CallbackFrame* f = static_cast<const CallbackFrame*>(frame);
  return thunkPackArguments(thunk, f->ints, f->stackArgs, f->sse, out);
}

static_assert(sizeof(ThunkResult) <= sizeof(CallbackRecord::result), "a callback record holds the C result");
static_assert(uint32_t(thunkSizes) == uint32_t(thunkSizesAt) && uint32_t(thunkTotalBytes) == uint32_t(thunkTotalAt),
              "the shared half reads the sizes where the thunk holds them");
const ThunkAbi thunkAbi = {argumentObject, packArguments, answerToC, sizeof(ThunkResult), thunkArgc};

void thunkProcess(const uint8_t* thunk, const uint64_t* ints, const uint64_t* stackArgs, const uint8_t* sse,
                  ThunkResult* result) {
  memset(result, 0, sizeof *result);
  result->rax = ~uint64_t(0);
  CallbackFrame frame = {ints, stackArgs, sse};
  callbackFromThunk(thunk, &frame, result);
}
