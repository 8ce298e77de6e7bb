// Windows layer: what the file, path, platform, error-name and library primitives share.
// Prefix: nt (failures and answers), none (initNewIO and the registration functions).
#pragma once
#include <windows.h>

#include <cstdint>

#include "ext/exError.h"
#include "mman/mmObject.h"
#include "mman/mmSysOop.h"
#include "prim/prFiling.h"

struct IOChannel;

// The layer's names for the failures and answers of prim/prFiling.h.
inline oop ntFail(uint32_t code, uint64_t numArgs) { return failCode(code, numArgs); }
inline oop ntFailCarrying(uint32_t code, int64_t value, uint64_t numArgs) { return failCarrying(code, value, numArgs); }
inline oop ntAnswerServing(oop result) { return answerServingRequests(result); }
inline oop ntAnswerOrNoSpace(oop answer, uint64_t numArgs) { return answerOrNoSpace(answer, numArgs); }
oop ntFailLastError(uint64_t numArgs);  // 9 carrying GetLastError

// The live channel of the handle object in the receiver's slot 1; null for a closed one, a
// foreign one or anything else.
IOChannel* channelOf(oop receiver);
oop newHandleObject(IOChannel* channel);  // 0, the channel freed, when none can be made
void closeHandleObject(oop receiver, IOChannel* channel);
// Primitives 651 and 678 (asSocket): the receiver's channel closed, its waiters run again.
oop closeChannel(oop receiver, bool asSocket);
// A platform string as a zero-terminated path of at most 259 units; false for another
// object, one too long, or one holding a zero.
bool widePathOf(oop string, wchar_t* buffer);
bool receiverWidePath(oop holder, wchar_t* buffer);  // the holder's slot 0
// Whether the holder's slot 0 is a platform string too long for a path: the system's own
// ERROR_FILENAME_EXCED_RANGE.
bool widePathTooLong(oop holder);
// The failure of a receiver whose path cannot be had: 9 carrying ERROR_FILENAME_EXCED_RANGE
// for one too long, else 4 (no string, or one holding a zero).
oop receiverPathFailure(oop receiver, uint64_t numArgs);

void initNewIO();
void initPathPrims();  // also the platform primitives (initPlatformInfoPrims) and the alarm's
void initErrorNamePrims();
void initDynamicLoadPrimitives();
void initAlarmPrims();
