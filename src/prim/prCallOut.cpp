// C interface: the call-out's portable half: argument checks and conversion to C words, the
// raw result converted back. Owns no global record. Prefix: callout.
#include "prim/prCallOut.h"

#include <cstring>

#include "ext/platform.h"
#include "mman/mmCValue.h"
#include "mman/mmRt.h"
#include "mman/mmSysOop.h"
#include "prim/prCKind.h"
#include "prim/prCall.h"
#include "prim/prDouble.h"
#include "prim/prThreads.h"
#include "nzone/nmLayout.h"
#include "stack/stackzone.h"
#include "ext/exThreads.h"

static const char* const callOutSource = SOURCE_NAME;

// The kinds' byte sizes on this platform, fixed once: the result widths of the integer and
// Boolean kinds (a C long is 8 bytes on Unix, 4 on Windows).
#define CKIND_SIZE(name, size) size,
uint8_t calloutKindBytes[cKindCount] = {CKIND_LIST(CKIND_SIZE)};
#undef CKIND_SIZE
[[maybe_unused]] static const bool platformSized = (pdSetNumBytesForKind(calloutKindBytes), true);

bool calloutRefuse(CallErrorRecord* record, int64_t code, uint64_t position) {
  record->code = oop(code);
  record->value1 = position;
  return false;
}

// ---- Arguments -------------------------------------------------------------------------------

// Here rather than with the primitives: the argument loop below reads every argument through
// them.
bool calloutNumberAsDouble(oop arg, double* out) {
  if (isSmallInteger(arg)) return *out = double(smallIntegerValue(arg)), true;
  if (isSmallDouble(arg)) return *out = loadSmallDoubleFromOop(arg), true;
  if (isDoubleObject(arg)) return *out = doubleValueOf(arg), true;
  if (isFloatObject(arg)) return *out = double(floatValueOf(arg)), true;
  return false;
}

static bool integerArgument(oop arg, CallOutValue* v) {
  v->cls = coInteger;
  if (isSmallInteger(arg)) return v->word = uint64_t(smallIntegerValue(arg)), true;
  if (isCharacter(arg)) return v->word = characterValue(arg), true;
  v->word = 0;
  return stOopToCValue(&v->word, arg, 8);
}

// A float keeps a Float's own value and rounds any other number once.
static bool floatingArgument(uint32_t kind, oop arg, CallOutValue* v) {
  double d;
  if (!calloutNumberAsDouble(arg, &d)) return false;
  if (kind != ckFloat) {
    v->word = doubleBits(d);
    v->cls = kind == ckDouble ? coDouble : coLongDouble;
    return true;
  }
  float f = isFloatObject(arg) ? floatValueOf(arg) : float(d);
  uint32_t bits;
  memcpy(&bits, &f, 4);
  v->word = bits;
  v->cls = coSingle;
  return true;
}

// An address; in a threaded call the bytes it reaches are made to stay put first.
static bool addressArgument(uint32_t kind, oop arg, bool threaded, uint64_t position, CallOutValue* v,
                            CallErrorRecord* record) {
  uint64_t a;
  bool done = false;
  bool strictImmediate = kind == ckStrictPointer && isImmediate(arg);
  if (threaded && !strictImmediate && !calloutThreadedAddress(arg, &a, &done)) return calloutRefuse(record, 0, position);
  if (!done && (strictImmediate || !cAddressOf(arg, kind == ckStrictPointer, &a))) return calloutRefuse(record, 0, position);
  if (passesImmutableBytes(arg, a)) return calloutRefuse(record, callImmutable, position);
  v->word = a;
  v->cls = coInteger;
  return true;
}

// A struct without a declared type goes by its own: all the bytes of its data, which must
// hold what its type's fields reach.
static bool ownTypeStructArgument(oop arg, CallOutValue* v) {
  if (!compositeHoldsItsType(arg)) return false;
  ObjectHeader* data = headerOf(slotOf(arg, 0));
  v->word = arg;
  v->bytes = reinterpret_cast<const uint8_t*>(bodyOf(data));
  v->size = byteSizeOf(data);
  v->descriptor = bodyWordsOf(headerOf(arg)) >= 2 ? arg : 0;
  v->cls = coStruct;
  return true;
}

// A struct argument by its declared type (declared: its three declaration slots): an
// instance of exactly the declared class, whose data holds at least the type's bytes; those
// bytes pass, laid out by the declared descriptor. Another struct's bytes would reach C under
// the wrong layout and shift the arguments after them.
static bool structArgument(oop arg, const oop* declared, CallOutValue* v) {
  if (declared == nullptr) return ownTypeStructArgument(arg, v);
  int64_t size = isSmallInteger(declared[2]) ? smallIntegerValue(declared[2]) : -1;
  if (!isHeapObject(arg) || classOf(arg) != declared[0] || size < 0 || !hasPtrs(headerOf(arg)) ||
      bodyWordsOf(headerOf(arg)) == 0)
    return false;
  oop data = slotOf(arg, 0);
  if (!isCDataHolder(data) || byteSizeOf(headerOf(data)) < uint64_t(size)) return false;
  v->word = arg;
  v->bytes = reinterpret_cast<const uint8_t*>(bodyOf(headerOf(data)));
  v->size = uint64_t(size);
  v->descriptor = declared[1];
  v->cls = coStruct;
  return true;
}

uint64_t calloutDeclaredStructBytes(const oop* declared, uint64_t numArgs) {
  uint64_t bytes = 0;
  for (uint64_t i = 0; declared != nullptr && i < numArgs; i++) {
    oop size = declared[calloutDeclarationSlots * i + 2];
    if (isSmallInteger(size) && smallIntegerValue(size) > 0) bytes += (uint64_t(smallIntegerValue(size)) + 7) & ~7ull;
  }
  return bytes;
}

// One argument by its kind (declared: a struct argument's declaration slots, or nullptr);
// false with the record filled when refused.
[[gnu::noinline]] static bool convertArgument(uint32_t kind, oop arg, bool threaded, uint64_t position,
                                              const oop* declared, CallOutValue* v, CallErrorRecord* record) {
  bool ok = false;
  if (isCIntegerKind(kind)) ok = integerArgument(arg, v);
  else if (kind == ckFloat || kind == ckDouble || kind == ckLongDouble) ok = floatingArgument(kind, arg, v);
  else if (isCPointerKind(kind)) return addressArgument(kind, arg, threaded, position, v, record);
  else if (kind == ckStruct) ok = structArgument(arg, declared, v);
  else if (kind == ckObject) ok = !threaded, v->word = arg, v->cls = coInteger;  // moving objects stay off workers
  else if (isCBooleanKind(kind) && (arg == trueOop() || arg == falseOop())) ok = true, v->word = arg == trueOop(), v->cls = coInteger;
  return ok || calloutRefuse(record, 0, position);
}

// A SmallInteger for an integer kind is taken here at once; every other case in
// convertArgument, kept out of line so that this path saves no registers.
bool calloutArgument(const CallOutArgs& args, uint64_t i, CallOutValue* v, CallErrorRecord* record) {
  uint32_t kind = args.kinds[i];
  oop arg = calloutArgumentAt(args.base, args.numArgs, args.trailing, i);
  if (isCIntegerKind(kind) && isSmallInteger(arg)) {
    v->word = uint64_t(smallIntegerValue(arg));
    v->cls = coInteger;
    return true;
  }
  uint64_t position = args.firstPosition + i;
  if (kind > ckBool8) return calloutRefuse(record, 0, position);
  const oop* declared = args.declared != nullptr ? args.declared + calloutDeclarationSlots * i : nullptr;
  return convertArgument(kind, arg, args.threaded, position, declared, v, record);
}

oop calloutHandToWorker(TInfo* t) {
  NBAPISignalThreadForCallout(t);
  return nbapiSemaphoreAt(t->index);
}

// ---- Results -----------------------------------------------------------------------------------

// An integer result is also left in the preallocated result object when there is one.
static oop integerAnswer(oop value, CallErrorRecord* record) {
  if (value == 0) return calloutNoMemory(record);
  if (calloutHasResultObject(true) && bodyWordsOf(headerOf(calloutResult)) != 0 && !isCDataHolder(slotOf(calloutResult, 0)))
    storeSlot(calloutResult, 0, value, callOutSource, __LINE__);
  return value;
}

// The kind's width of the register, sign- or zero-extended.
oop calloutIntegerResult(uint32_t kind, uint64_t rax, CallErrorRecord* record) {
  uint32_t width = calloutKindBytes[kind];
  uint64_t v = rax;
  if (width < 8) {
    uint32_t shift = 64 - 8 * width;
    v = isCSignedKind(kind) ? uint64_t(int64_t(rax << shift) >> shift) : (rax << shift) >> shift;
  }
  oop value = isCSignedKind(kind) ? cSignedToOop(int64_t(v)) : cUnsignedToOop(v);
  if (value != 0 && (calloutResult == 0 || calloutResult == nilOop())) return value;  // no result object
  return integerAnswer(value, record);
}

static oop booleanResult(uint32_t kind, uint64_t rax) {
  uint32_t width = calloutKindBytes[kind];
  uint64_t mask = width >= 8 ? ~uint64_t(0) : (uint64_t(1) << (8 * width)) - 1;
  return booleanOop((rax & mask) != 0);
}

// A struct result's bytes into the C-data object in slot 0 of the preallocated result.
static oop structResult(const CallOutRaw& raw) {
  if (!calloutHasResultObject(true) || bodyWordsOf(headerOf(calloutResult)) == 0 || !isCDataHolder(slotOf(calloutResult, 0)))
    return nilOop();
  ObjectHeader* data = headerOf(slotOf(calloutResult, 0));
  uint64_t n = byteSizeOf(data) < raw.structSize ? byteSizeOf(data) : raw.structSize;
  if (n != 0 && raw.structBytes != nullptr) memcpy(bodyOf(data), raw.structBytes, n);
  return calloutResult;
}

static double doubleOfBits(uint64_t bits) {
  double d;
  memcpy(&d, &bits, 8);
  return d;
}

static oop failWith(CallErrorRecord* record, int64_t code, uint64_t value) {
  record->code = oop(code);
  record->value1 = value;
  return 0;
}

oop calloutConvertResult(uint32_t kind, const CallOutRaw& raw, CallErrorRecord* record) {
  if (isCIntegerKind(kind)) return calloutIntegerResult(kind, raw.rax, record);
  if (isCBooleanKind(kind)) return booleanResult(kind, raw.rax);
  if (isCPointerKind(kind)) return calloutPointerResult(raw.rax, record);
  switch (kind) {
    case ckFloat: {
      float f;
      memcpy(&f, &raw.xmm0, 4);
      return calloutFloatResult(f, record);
    }
    case ckDouble: return calloutDoubleResult(doubleOfBits(raw.xmm0), record);
    case ckLongDouble: return calloutDoubleResult(doubleOfBits(raw.longDouble), record);
    case ckObject: return raw.rax;
    case ckStruct: return structResult(raw);
    case ckVoid: return nilOop();
    case ckPlatform31:
      if (int32_t(raw.rax) < 0) return failWith(record, callNegativeResult, uint64_t(int64_t(int32_t(raw.rax))));
      return integerAnswer(cSignedToOop(int32_t(raw.rax)), record);
    case ckErrnoResult: {
      int64_t value;
      if (!errnoKindValue(raw.rax, &value)) return failWith(record, callErrno, raw.savedError);
      return integerAnswer(cSignedToOop(value), record);
    }
    case ckPlatform33:
      if (raw.rax == 0) return failWith(record, callErrno, raw.savedError);
      return integerAnswer(cUnsignedToOop(raw.rax), record);
    default: record->code = oop(callNotHere); return 0;
  }
}

// ---- Calls of integer words --------------------------------------------------------------------

oop calloutWordResult(uint32_t kind, uint64_t rax, CallErrorRecord* record) {
  if (kind == ckVoid) return nilOop();
  if (isCBooleanKind(kind)) return booleanResult(kind, rax);
  return calloutIntegerResult(kind, rax, record);
}

// Every kind is read before any argument converts: a conversion may allocate (a C string),
// and the general call-out must not convert it a second time.
int calloutConvertWords(const uint8_t* kinds, uint64_t numArgs, uint64_t trailing, const uint64_t* base,
                        uint64_t* words, CallErrorRecord* record) {
  uint8_t argKinds[calloutMaxWords];  // the kinds may move while a conversion allocates
  for (uint64_t i = 0; i < numArgs; i++) {
    argKinds[i] = kinds[i + 1];
    if (!calloutHasKind(calloutWordArgumentKinds, argKinds[i])) return -1;
  }
  CallOutValue v;
  for (uint64_t i = 0; i < numArgs; i++) {
    if (!convertArgument(argKinds[i], calloutArgumentAt(base, numArgs, trailing, i), false, i + 1, nullptr, &v, record))
      return 0;
    words[i] = v.word;
  }
  return 1;
}
