// C interface: the call-out's portable half, which both platform layers call: the argument
// checks and their conversion to C words, and the conversion of the raw result back to an
// object. The layers keep the placement of the words and the call itself.
// Owns no global record. Prefix: callout (calloutArgument, calloutConvertResult).
#pragma once
#include <cstdint>

#include "mman/mmObject.h"
#include "mman/mmPrimUtil.h"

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
  uint64_t size;         // coStruct: its byte count
  CallOutClass cls;
};

// The arguments of one call: argument i's kind is kinds[i]; it is read as calloutArgumentAt
// reads it; it is reported as position firstPosition + i.
struct CallOutArgs {
  const uint8_t* kinds;
  uint64_t numArgs, trailing;
  const uint64_t* base;
  uint64_t firstPosition;
  bool threaded;  // the engine runs on while C reads what it is given
};

// Argument i converted by its kind, for the layer to place; false when it is refused: code 0
// (or -189 for an immutable object's bytes) with its position.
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
