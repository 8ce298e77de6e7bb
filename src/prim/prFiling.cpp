// Primitives: the failure answers and results the platform layers' file, path and socket
// primitives share. Owns no global record.
// Prefix: none.
#include "prim/prFiling.h"

#include "ext/exError.h"
#include "ext/exRequest.h"
#include "mman/mmAllocate.h"
#include "mman/mmOopStack.h"
#include "mman/mmPrimUtil.h"
#include "mman/mmRt.h"
#include "mman/mmSysOop.h"

oop failCode(uint32_t code, uint64_t numArgs) { return failPrimitive(primErrorAt(code), numArgs); }

oop failCarrying(uint32_t code, int64_t value, uint64_t numArgs) {
  return failPrimitive(cloneErrorWith(primErrorAt(code), smallIntegerFor(value)), numArgs);
}

oop failErrno(int64_t error, uint64_t numArgs) { return failCarrying(primErrPlatform, error, numArgs); }

// A request that arrived during the call is served before the primitive answers.
oop answerServingRequests(oop result) {
  return anyRequestsPending() ? commitPrimitiveAndHandleRequests(result) : result;
}

oop answerOrNoSpace(oop answer, uint64_t numArgs) { return answer != 0 ? answer : failCode(primErrNoSpace, numArgs); }

bool hasArrayFormat(oop o) {
  return !isImmediate(o) && hasPtrs(headerOf(o)) && classFormatOf(classOf(o)) == classFormatOf(sysOop(sysArrayClass));
}

bool hasByteArrayFormat(oop o) {
  return !isImmediate(o) && !hasPtrs(headerOf(o)) &&
         (classTagOf(headerOf(o)) == classIndexByteArray ||
          classFormatOf(classOf(o)) == classFormatOf(sysOop(sysByteArrayClass)));
}

oop arrayFromOopStack(oop* stack) {
  uint64_t n = liveEntriesInOopStack(stack);
  ObjectHeader* a = allocVSObj(sysOop(sysArrayClass), n);
  if (a == nullptr) return 0;
  for (uint64_t i = n; i > 0; i--) storeSlot(oopOf(a), i - 1, popOopStack(stack), __FILE__, __LINE__);
  return oopOf(a);
}
