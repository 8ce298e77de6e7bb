// C interface: the callback primitives (387, 388, 391), the half of callback thunks both
// platform layers share (their code, the send, the answer made a C result) and a fault inside
// a C call turned into the calling primitive's failure. Owns nothing. Prefix: none
// (initCallbackPrimitives, maybeCallCFatalError, callbackFromThunk, callbackResultOf, answerAsDouble, genThunkCode).
#pragma once
#include <cstdint>
#include <cstring>

#include "mman/mmObject.h"

// Registers primitives 387, 388 and 391.
void initCallbackPrimitives();

// Called first by the platform's fault-signal handler, with the signal's mask of the
// interrupted code already back in place. On the engine thread while a C call runs
// (calloutResult set) the calling primitive fails with PrimErrorTable entry 17 carrying
// {signal, value}, and control does not come back; otherwise it returns.
void maybeCallCFatalError(int signal, int64_t value);

// Whether a callback's answer converts to a C value of its result kind: a number for the
// floating kinds, true or false for the Boolean ones, what a pointer argument takes for the
// pointer kinds, a composite or byte object for a struct, an integer of at most 8 bytes for
// the others; anything for void and object. An answer that does not is reported (its class
// and the kind), and the thunk hands C its fail value, -1, as for a callback that cannot answer.
bool callbackAnswerFits(uint32_t kind, oop answer);

// ---- Callback thunks ---------------------------------------------------------------------

// A thunk starts with thunkCodeBytes of code; its own address is the C function pointer:
//   0-9    49 BB <entry>            movabs r11, entry
//   10-16  4C 8D 15 EF FF FF FF     lea r10, [rip - 0x11]: r10 = the thunk
//   17-19  41 FF E3                 jmp r11
// The platform's entry routine saves the argument registers of its convention and calls
// its thunkProcess with r10.
enum : uint32_t { thunkCodeBytes = 20 };
uint8_t* genThunkCode(uint8_t* at, const void* entry);

// What a platform layer's thunks give the shared half: the argument object made from the
// frame its entry routine saved (nil when an argument is refused, 0 when no space is left),
// and the answer converted into the result words that routine returns. Defined by the layer.
struct ThunkAbi {
  oop (*argumentObject)(const uint8_t* thunk, const void* frame);
  // The same packing into out (the thunk's total argument bytes); false when one is refused.
  bool (*packArguments)(const uint8_t* thunk, const void* frame, uint8_t* out);
  void (*answerToC)(const uint8_t* thunk, oop answer, const void* frame, void* result);
  uint32_t resultBytes;  // the size of those result words (at most CallbackRecord::result's)
  uint32_t argcAt;       // the thunk's argument-count byte; the sizes and kinds follow as on
                         // both layers: u32 size of entry i at 36 + 4i, kind at 40 + 4 argc + i
};
enum : uint32_t { thunkTotalAt = 24, thunkSizesAt = 36 };  // u32 total argument bytes; the sizes
extern const ThunkAbi thunkAbi;

// Called by the platform's thunkProcess with the saved frame and the result words holding the
// fail value. On the engine thread it sends callbackSelectorX to callbackClassX with the
// thunk's address and argument object (both nil when the address cannot be made) and converts
// the answer; on another thread the threaded-call layer runs the callback on the engine thread
// while this one waits. A callback selector that takes the request as well gets, in place of
// the argument object, an Array of the argument values (a pointer as a new instance of the C
// pointer class, a struct as a copy of its bytes in a C-data holder), and is sent by
// sendCallbackFromC. Not
// registered, or no answer: the result stays as it was.
void callbackFromThunk(const uint8_t* thunk, const void* frame, void* result);

// Stores the low size bytes (1, 2, 4 or 8) of a scalar argument's word at out. Fixed-size
// stores: a copy of a variable size costs a string move per argument.
inline void callbackPutScalar(uint8_t* out, uint64_t word, uint32_t size) {
  uint8_t b = uint8_t(word);
  uint16_t h = uint16_t(word);
  uint32_t w = uint32_t(word);
  switch (size) {
    case 1: memcpy(out, &b, 1); break;
    case 2: memcpy(out, &h, 2); break;
    case 4: memcpy(out, &w, 4); break;
    default: memcpy(out, &word, 8); break;
  }
}

// What C gets back for a callback's answer before the platform places it in its registers.
struct CallbackResult {
  uint64_t words[2];  // the integer result in words[0]; a struct in registers: its first bytes
  uint64_t floating;  // kinds 8 and 9: the float in the low 4 bytes, or the double
};

// The C result of answer for a result of kind and declared size. hidden is the address of the
// caller's buffer that a struct result (ckStruct) is copied to and answered; structBytes the
// most bytes a struct in registers holds. An answer that does not fit (callbackAnswerFits) gives
// the fail value: -1, or hidden for a struct; then the result is false. Void gives the answer word.
bool callbackResultOf(oop answer, uint32_t kind, uint32_t size, uint64_t hidden, uint32_t structBytes,
                      CallbackResult* out);
// A number answered for a float or double result as a double; 0 for anything else.
double answerAsDouble(oop answer);
