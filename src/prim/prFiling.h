// Primitives: what the file, path and socket primitives of both platform layers share: the
// failure answers (a code, a code carrying a value, the system's error number), answers that
// serve pending requests or fail for want of space, the Array and ByteArray format tests, and
// a listing's names as an Array.
// Prefix: none.
#pragma once
#include <cstdint>

#include "mman/mmObject.h"

oop failCode(uint32_t code, uint64_t numArgs);
oop failCarrying(uint32_t code, int64_t value, uint64_t numArgs);  // a copy carrying value
oop failErrno(int64_t error, uint64_t numArgs);  // code 9 carrying the system's error number
oop answerServingRequests(oop result);  // through the pending requests, when there are any
oop answerOrNoSpace(oop answer, uint64_t numArgs);  // failure 1 for a 0 answer
bool hasArrayFormat(oop o);      // a pointer object whose class has Array's format
bool hasByteArrayFormat(oop o);  // a ByteArray, or of a class with ByteArray's format
// The names gathered on an oop stack, in the order pushed, as an Array (the stack emptied);
// 0 when no space.
oop arrayFromOopStack(oop* stack);
