// C interface: callback thunks made and destroyed for the image, pending callback work, and
// faults inside C calls. Owns no global record. Prefix: none.
#include "prim/prCallback.h"

#include <cfenv>
#include <cstdio>
#include <cstring>
#include <iterator>

#include "prim/prCall.h"
#include "ext/exError.h"
#include "ext/platform.h"
#include "mman/mmSysOop.h"
#include "prim/prCKind.h"
#include "mman/mmCValue.h"
#include "mman/mmDebug.h"
#include "prim/prDouble.h"
#include "mman/mmPrimUtil.h"
#include "stack/nsupport.h"
#include "stack/stackzone.h"
#include "ext/exRequest.h"
#include "nzone/nmLayout.h"
#include "ext/exPrimTable.h"

static oop fail(uint32_t code, uint64_t numArgs) { return failPrimitive(primErrorAt(code), numArgs); }

// A thunk's id: a SmallInteger's or Character's value, else an 8-byte integer.
static bool thunkId(oop id, uint64_t* out) {
  if (isSmallInteger(id)) return *out = uint64_t(smallIntegerValue(id)), true;
  if (isCharacter(id)) return *out = characterValue(id), true;
  return stOopToCValue(out, id, 8) != 0;
}

static bool isArrayOf(oop o, uint64_t n) {
  return isHeapObject(o) && hasPtrs(headerOf(o)) && isKindOf(o, sysOop(sysArrayClass)) && bodyWordsOf(headerOf(o)) == n;
}

enum : uint64_t { maxThunkEntries = 255, thunkNoMemory = 0, thunkRefused = 1 };

// 391: id, struct types, kinds, sizes (Arrays of one size: the result, then each argument).
static oop primThunkCreate(oop, oop id, oop types, oop kinds, oop sizes) {
  uint64_t value;
  if (!thunkId(id, &value) || isImmediate(types) || !hasPtrs(headerOf(types))) return fail(primErrBadArgument, 4);
  uint64_t n = bodyWordsOf(headerOf(types));
  if (n == 0 || n > maxThunkEntries || !isArrayOf(types, n) || !isArrayOf(kinds, n) || !isArrayOf(sizes, n))
    return fail(primErrBadArgument, 4);
  void* thunk = pdThunkCreate(value, n - 1, bodyOf(headerOf(types)), bodyOf(headerOf(sizes)), bodyOf(headerOf(kinds)));
  if (thunk == reinterpret_cast<void*>(thunkNoMemory)) return fail(primErrMalloc, 4);
  if (thunk == reinterpret_cast<void*>(thunkRefused)) return fail(primErrWrongClass, 4);
  oop address = cUnsignedToOop(uint64_t(uintptr_t(thunk)));
  if (address == 0) {
    pdThunkDestroy(thunk, value);
    return fail(primErrNoSpace, 4);
  }
  return address;
}

// 388: thunk address, id.
static oop primThunkDestroy(oop receiver, oop address, oop id) {
  uint64_t a, value;
  if (!oopToQ64(address, &a) || a == 0 || !thunkId(id, &value)) return fail(primErrBadArgument, 2);
  if (!pdThunkDestroy(reinterpret_cast<void*>(a), value)) return fail(primErrBadArgument, 2);
  return receiver;
}

// 387: lets the callbacks and call-out completions that other threads queued run now.
static oop primServeCallbacks(oop) {
  oop nil = nilOop();
  if (nil == 0) return fail(primErrGeneral, 0);
  return anyRequestsPending() ? commitPrimitiveAndHandleRequests(nil) : nil;
}

// A platform layer that must do more before serving callbacks (the Windows one pumps its
// window messages) registers its own 387 earlier in start-up; this one is for the others.
void initCallbackPrimitives() {
  const PrimRow rows[] = {
      cPrim(388, primThunkDestroy, 2, "thunk destroy"),
      cPrim(391, primThunkCreate, 4, "thunk create"),
      cPrim(387, primServeCallbacks, 0, "serve callbacks"),  // last: left out when taken
  };
  bool taken = primOrigin(387).file != nullptr;
  addPrimRows(rows, std::size(rows) - (taken ? 1 : 0), "src/prim/prCallback.cpp");
}

// ---- Faults inside C calls ---------------------------------------------------------------

void maybeCallCFatalError(int signal, int64_t value) {
  if (calloutResult == 0 || !pdOnEngineThread()) return;
  feclearexcept(FE_ALL_EXCEPT);
  calloutResult = 0;
  if (calloutIsLongComp) pdFinishLongComp();
  const CallErrorRecord record = {oop(int64_t(callErrorFault)), uint64_t(int64_t(signal)), uint64_t(value)};
  oop error = cloneCallCError(&record);
  commitPrimitive(error);
  uint64_t nm = reinterpret_cast<const uint64_t*>(currentStack[shFp])[frNMethod] & frameNMethodMask;
  failPrimitive(error, reinterpret_cast<const NMethodHeader*>(nm)->numArgs);
}

// ---- Callback answers ------------------------------------------------------------------------

static bool answerConverts(uint32_t kind, oop answer) {
  uint64_t word;
  if (kind == ckVoid || kind == ckObject) return true;
  if (kind == ckFloat || kind == ckDouble)
    return isSmallInteger(answer) || isSmallDouble(answer) || isDoubleObject(answer) || isFloatObject(answer);
  if (isCBooleanKind(kind)) return answer == trueOop() || answer == falseOop();
  if (isCPointerKind(kind)) return cAddressOf(answer, 0, &word) != 0;
  if (kind == ckStruct || kind == ckStructInRegisters) {
    if (isCComposite(answer)) return bodyWordsOf(headerOf(answer)) != 0 && isCDataHolder(slotOf(answer, 0));
    return isHeapObject(answer) && answer != nilOop() && !hasPtrs(headerOf(answer));
  }
  return isSmallInteger(answer) || stOopToCValue(&word, answer, 8) != 0;
}

// The C type a result kind stands for, as the report names it.
static const char* resultTypeName(uint32_t kind) {
  static const char* const names[] = {"signed char", "unsigned char", "short", "unsigned short", "int",
                                      "unsigned int", "long", "unsigned long", "float", "double"};
  if (kind < sizeof names / sizeof names[0]) return names[kind];
  if (isCPointerKind(kind)) return "pointer";
  if (kind == ckLongLong || kind == ckUnsignedLongLong) return "long long";
  if (isCBooleanKind(kind)) return "bool";
  if (kind == ckStruct || kind == ckStructInRegisters) return "struct";
  return "integer";
}

bool callbackAnswerFits(uint32_t kind, oop answer) {
  if (answerConverts(kind, answer)) return true;
  uint64_t length = 0;
  const char* name = isSmallInteger(answer) ? "SmallInteger"
                     : isCharacter(answer)  ? "Character"
                     : isSmallDouble(answer) ? "SmallDouble"
                                             : dbClassNameBytes(classOf(answer), &length);
  if (name != nullptr && length == 0) length = strlen(name);
  char text[200];
  snprintf(text, sizeof text, "Error: a callback answered an instance of %.*s, which its C result (%s) cannot take; C gets -1",
           name == nullptr ? 7 : int(length), name == nullptr ? "unknown" : name, resultTypeName(kind));
  fprintf(stderr, "%s\n", text);  // where the image's own reports go
  fflush(stderr);
  return false;
}
