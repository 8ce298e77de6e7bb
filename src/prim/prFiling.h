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

// The rows both layers register with functions of their own: each number, argument count and
// name is written once here, the layer names its functions and its file.
struct ChannelPrims {
  oop (*close)(oop receiver);                                    // 651
  oop (*read)(oop receiver, oop buffer, oop start, oop count);   // 660, 679
  oop (*write)(oop receiver, oop buffer, oop start, oop count);  // 661, 680
  oop (*seek)(oop receiver, oop offset);                         // 662
  oop (*truncate)(oop receiver, oop length);                     // 664
  oop (*open)(oop receiver, oop accessIndex, oop creationIndex); // 1610
};
struct PathPrims {
  oop (*fileTimes)(oop receiver);                 // 1600
  oop (*remove)(oop receiver);                    // 1601
  oop (*isDirectory)(oop receiver);               // 1602
  oop (*rename)(oop receiver, oop to);            // 1603
  oop (*makeDirectory)(oop receiver);             // 1604
  oop (*currentDirectory)(oop receiver);          // 1605
  oop (*fileSize)(oop receiver);                  // 1606
  oop (*isWritable)(oop receiver);                // 1607
  oop (*setWritable)(oop receiver, oop writable); // 1608
  oop (*exists)(oop receiver);                    // 1609
  oop (*listDirectory)(oop receiver);             // 1690
};
void addChannelPrims(const ChannelPrims* prims, const char* file);
void addPathPrims(const PathPrims* prims, const char* file);
