// Unix layer: callback thunks: generated entries whose address C calls like a function,
// carved from an executable arena, and their System V argument packing (the send and the
// answer's conversion are prim/prCallback's). Owns the thunk arena.
// Prefix: pd (pdThunkCreate, pdThunkDestroy); none (thunkArgumentObject, thunkPackArguments).
#pragma once
#include <cstdint>

#include "mman/mmObject.h"
#include "prim/prCallback.h"

// CallbackThunk, 6 x argc + 42 bytes; its address is the C function pointer:
//   0-19   movabs r11, entry; lea r10, [rip - 0x11] (r10 = the thunk); jmp r11
//   20     single-precision bits: bit k set = the k-th floating argument is a float
//   21     floating registers the arguments may take (floats, doubles and the SSE eightbytes
//          of structs in registers, up to 8): non-zero selects the entry that saves xmm0-7
//   22     argc
//   24-27  total argument bytes (the declared sizes of arguments 1..argc)
//   36+4i  declared size of entry i (0 the result)
//   40+4argc+i  kind of entry i; a struct of at most 16 bytes that travels in registers is 40
//   41+5argc+i  the struct pattern of a kind-40 entry i (else 0): 1 / 2 the first / second
//          eightbyte INTEGER, 16 / 32 SSE (structReturnModel's answer)
enum : uint32_t {
  thunkSingles = 20,
  thunkFloatCount = 21,
  thunkArgc = 22,
  thunkTotalBytes = 24,
  thunkSizes = 36,
};
inline uint32_t thunkBytes(uint32_t argc) { return 6 * argc + 42; }
inline uint32_t thunkSizeOf(const uint8_t* thunk, uint32_t i) {
  return *reinterpret_cast<const uint32_t*>(thunk + thunkSizes + 4 * i);
}
inline uint8_t thunkKindOf(const uint8_t* thunk, uint32_t i) { return thunk[40 + 4 * thunk[thunkArgc] + i]; }
inline uint8_t thunkPatternOf(const uint8_t* thunk, uint32_t i) { return thunk[41 + 5 * thunk[thunkArgc] + i]; }

// The callback's arguments packed at their declared sizes into a new C-data object, from the
// saved integer words, stack arguments and SSE slots; nil when a kind and its size disagree
// or a kind cannot be taken, 0 when no space is left.
oop thunkArgumentObject(const uint8_t* thunk, const uint64_t* ints, const uint64_t* stackArgs, const uint8_t* sse);
// The same packing into out (total argument bytes); false when an argument is refused.
bool thunkPackArguments(const uint8_t* thunk, const uint64_t* ints, const uint64_t* stackArgs, const uint8_t* sse,
                        uint8_t* out);
