// C interface: the call-out's portable half, which both platform layers call: the argument
// checks and their conversion to C words, and the conversion of the raw result back to an
// object. The layers keep the placement of the words and the call itself.
// Owns no global record. Prefix: callout (calloutArgument, calloutConvertResult).
#pragma once
#include <cstdint>

#include <initializer_list>

#include "ext/platform.h"
#include "mman/mmObject.h"
#include "mman/mmPrimUtil.h"
#include "mman/mmSysOop.h"
#include "nzone/nmLayout.h"
#include "prim/prCKind.h"
#include "stack/stackzone.h"

// Error words of the CallErrorRecord (negative SmallIntegers: PrimErrorTable entry n-1).
enum : int64_t {
  callNoMemory = -13,         // entry 1
  callErrno = -77,            // entry 9, with errno or the system's last error
  callNotHere = -101,         // entry 12
  callBadFunction = -109,     // entry 13
  callNegativeResult = -149,  // entry 18: a kind-31 result below 0, with the value
  callImmutable = -189,       // entry 23, with the argument's position
};

// What one argument becomes: a word of one register class, or a composite's bytes.
enum CallOutClass : uint8_t {
  coInteger,     // an integer word
  coSingle,      // a float: its bits in the low 4 bytes, the rest zero
  coDouble,      // a double's bits
  coLongDouble,  // a long double's value as a double's bits; the platform widens it
  coStruct,      // a composite (word) whose data bytes are bytes, size of them
};
struct CallOutValue {
  uint64_t word;
  const uint8_t* bytes;  // coStruct: the composite's data
  uint64_t size;         // coStruct: the bytes that pass
  oop descriptor;        // coStruct: its type descriptor, or a composite holding it; 0 for none
  CallOutClass cls;
};

// The struct arguments of a call as primitives 337 and 395 are given them: a SmallInteger,
// the bytes of the struct arguments, each of which then goes by its own composite's type; or
// an Array declaring them, three slots an argument:
//   3i: the class argument i must be an instance of (nil for an argument of another kind)
//   3i + 1: that class's type descriptor, 3i + 2: its byte size (SmallInteger)
// A declared struct argument passes the type's bytes from data holding at least that many.
enum : uint64_t { calloutDeclarationSlots = 3 };
inline bool calloutDeclaresStructs(oop structArgs, uint64_t numArgs) {
  return structArgs != 0 && isHeapObject(structArgs) && classTagOf(headerOf(structArgs)) == classIndexArray &&
         bodyWordsOf(headerOf(structArgs)) == calloutDeclarationSlots * numArgs;
}
// The first declaration slot, or nullptr when the struct arguments are not declared.
inline const oop* calloutStructDeclarations(uint64_t structArgs, uint64_t numArgs) {
  return calloutDeclaresStructs(oop(structArgs), numArgs) ? bodyOf(headerOf(oop(structArgs))) : nullptr;
}
// The bytes the declared struct arguments take, each rounded up to whole words (0 for nullptr).
uint64_t calloutDeclaredStructBytes(const oop* declared, uint64_t numArgs);
// The bytes the struct arguments take: the SmallInteger's, or the declared sizes.
inline uint64_t calloutStructArgBytes(uint64_t structArgs, uint64_t numArgs) {
  if (!isSmallInteger(structArgs))
    return calloutDeclaredStructBytes(calloutStructDeclarations(structArgs, numArgs), numArgs);
  return smallIntegerValue(structArgs) > 0 ? uint64_t(smallIntegerValue(structArgs)) : 0;
}

// The arguments of one call: argument i's kind is kinds[i]; it is read as calloutArgumentAt
// reads it; it is reported as position firstPosition + i.
struct CallOutArgs {
  const uint8_t* kinds;
  uint64_t numArgs, trailing;
  const uint64_t* base;
  uint64_t firstPosition;
  bool threaded;        // the engine runs on while C reads what it is given
  const oop* declared;  // the struct arguments' declarations, or nullptr (calloutStructDeclarations)
};

// Argument i converted by its kind, for the layer to place; false when it is refused: code 0
// (or -189 for an immutable object's bytes) with its position. A declared struct argument
// that is no instance of its class, or whose data is shorter than its type, is refused.
bool calloutArgument(const CallOutArgs& args, uint64_t i, CallOutValue* value, CallErrorRecord* record);
// Fills the record for a refused argument; answers false.
bool calloutRefuse(CallErrorRecord* record, int64_t code, uint64_t position);

// Hands a threaded call's filled package to its worker; answers the Semaphore the calling
// Process waits on.
struct TInfo;
oop calloutHandToWorker(TInfo* t);

// The raw result of a call, as the platform read it.
struct CallOutRaw {
  uint64_t rax;                // the integer result register
  uint64_t xmm0;               // the low 8 bytes of the first SSE result register
  uint64_t longDouble;         // a long double result as a double's bits
  const uint8_t* structBytes;  // a struct result's bytes (nullptr: none to copy)
  uint64_t structSize;         // how many of them to copy at most
  uint64_t savedError;         // the first value of a failed error-carrying kind
};

// The result kind's object for the raw result (integer widths are the platform's kind
// sizes); 0 with the record filled when it fails. Results go into calloutResult as the
// external-call primitives preallocated it.
oop calloutConvertResult(uint32_t kind, const CallOutRaw& raw, CallErrorRecord* record);
// The same for an integer kind (isCIntegerKind) from the integer result register alone: the
// layers' short way for the commonest results.
oop calloutIntegerResult(uint32_t kind, uint64_t rax, CallErrorRecord* record);

// ---- Calls of integer words -------------------------------------------------------------------
// A direct call whose arguments all travel as integer words in the layer's argument registers
// (integer, pointer, object and Boolean kinds, at most pdCallWordLimit of them) and whose
// result is an integer, a Boolean or nothing. Its kinds are read and its arguments converted
// in one pass, inline in the primitive, and the layer's word call makes it: no result object,
// no placement.

// The kinds' byte sizes on this platform (a C long is 8 bytes on Unix, 4 on Windows).
extern uint8_t calloutKindBytes[cKindCount];

constexpr uint32_t calloutKindBits(std::initializer_list<uint32_t> kinds) {
  uint32_t bits = 0;
  for (uint32_t k : kinds) bits |= uint32_t(1) << k;
  return bits;
}
constexpr uint32_t calloutIntegerKinds =
    calloutKindBits({ckSignedChar, ckUnsignedChar, ckSignedShort, ckUnsignedShort, ckSignedInt, ckUnsignedInt,
                     ckSignedLong, ckUnsignedLong, ckLongLong, ckUnsignedLongLong});
constexpr uint32_t calloutBooleanKinds = calloutKindBits({ckBool1, ckBool2, ckBool4, ckBoolLong, ckBool8});
// Kinds for which a SmallInteger argument is its value: the integer kinds and the pointer
// kinds that take any immediate.
constexpr uint32_t calloutValueKinds =
    calloutIntegerKinds | calloutKindBits({ckPointer11, ckPointer12, ckPointer13, ckPointer16, ckPointer20, ckPointer21,
                                           ckPointer22, ckPointer23});
// Argument kinds a direct call turns into one integer word, or refuses.
constexpr uint32_t calloutWordArgumentKinds =
    calloutValueKinds | calloutBooleanKinds | calloutKindBits({ckObject, ckStrictPointer});
constexpr uint32_t calloutWordResultKinds = calloutIntegerKinds | calloutBooleanKinds | calloutKindBits({ckVoid});
enum : uint64_t { calloutMaxWords = 6 };  // the System V integer argument registers

inline bool calloutHasKind(uint32_t kinds, uint32_t kind) { return kind < 32 && ((kinds >> kind) & 1); }

// Argument i (0-based) of n, the first n - trailing in the words at base (reversed), the rest
// in the running segment's argument slots.
inline oop calloutArgumentAt(const uint64_t* base, uint64_t n, uint64_t trailing, uint64_t i) {
  int64_t index = int64_t(n) - int64_t(trailing < n ? trailing : n) - int64_t(i);
  return index > 0 ? base[index] : currentStack[shArg0 - index];
}

// The words of a call whose arguments are not all SmallIntegers of integer or pointer kinds:
// every argument converted by its kind into words. 1 when done; 0 with the record filled
// when one is refused; -1 (nothing converted) when a kind is not one of a word call.
int calloutConvertWords(const uint8_t* kinds, uint64_t numArgs, uint64_t trailing, const uint64_t* base,
                        uint64_t* words, CallErrorRecord* record);
// The result of a word call that is not a SmallInteger at once: a large integer, a Boolean,
// nil; 0 with the record filled when no integer object could be had.
oop calloutWordResult(uint32_t kind, uint64_t rax, CallErrorRecord* record);

inline oop calloutWordAnswer(uint32_t kind, uint64_t rax, CallErrorRecord* record) {
  if (isCIntegerKind(kind)) {
    uint32_t shift = 64 - 8 * calloutKindBytes[kind];
    bool isSigned = isCSignedKind(kind);
    int64_t value = isSigned ? int64_t(rax << shift) >> shift : int64_t((rax << shift) >> shift);
    if ((isSigned || value >= 0) && fitsSmallInteger(value)) return smallIntegerFor(value);
  }
  return calloutWordResult(kind, rax, record);
}

// False when the call has another shape (nothing done: the general call-out takes it); true
// with *answer the result, or 0 with the record filled as the general call-out fills it.
// Forced inline into the primitive, except under the sanitizers: there, at -O0, the forced
// body's scopes made the address sanitizer report frames of C code run later over the C
// stack that nested callbacks had used.
#if defined(TESSEL_SANITIZED)
#define CALLOUT_WORD_CALL inline
#else
#define CALLOUT_WORD_CALL [[gnu::always_inline]] inline
#endif
CALLOUT_WORD_CALL bool calloutWordCall(oop function, const uint8_t* kinds, uint64_t numArgs, uint64_t trailing,
                                       const uint64_t* base, CallErrorRecord* record, oop* answer) {
  uint32_t resultKind = kinds[0];
  if (numArgs > pdCallWordLimit || numArgs > calloutMaxWords || !isSmallInteger(function) ||
      smallIntegerValue(function) < 0 || !calloutHasKind(calloutWordResultKinds, resultKind))
    return false;
  uint64_t address = uint64_t(smallIntegerValue(function));
  uint64_t words[calloutMaxWords] = {0, 0, 0, 0, 0, 0}, rax = 0;
  for (uint64_t i = 0; i < numArgs; i++) {
    oop arg = calloutArgumentAt(base, numArgs, trailing, i);
    if (!isSmallInteger(arg) || !calloutHasKind(calloutValueKinds, kinds[i + 1])) {
      int converted = calloutConvertWords(kinds, numArgs, trailing, base, words, record);
      if (converted <= 0) return converted == 0 ? (*answer = 0, true) : false;
      break;
    }
    words[i] = uint64_t(smallIntegerValue(arg));
  }
  if (!pdCallWords(address, words, &rax, record)) return *answer = 0, true;
  *answer = calloutWordAnswer(resultKind, rax, record);
  return true;
}
