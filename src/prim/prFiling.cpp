// Primitives: the failure answers, results and rows the platform layers' file, path and
// socket primitives share. Owns no global record.
// Prefix: none.
#include "prim/prFiling.h"

#include "ext/exError.h"
#include "ext/exPrimTable.h"
#include "ext/exRequest.h"
#include "mman/mmAllocate.h"
#include "mman/mmOopStack.h"
#include "mman/mmPrimUtil.h"
#include "mman/mmRt.h"
#include "mman/mmSysOop.h"

oop failCode(uint32_t code, uint64_t numArgs) { return failPrimitive(primErrorAt(code), numArgs); }

// Clones the table's error for code with value attached as a SmallInteger, so each failure carries
// its own value and the shared entry stays as it was.
oop failCarrying(uint32_t code, int64_t value, uint64_t numArgs) {
  return failPrimitive(cloneErrorWith(primErrorAt(code), smallIntegerFor(value)), numArgs);
}

oop failErrno(int64_t error, uint64_t numArgs) { return failCarrying(primErrPlatform, error, numArgs); }

// A request that arrived during the call is served before the primitive answers.
oop answerServingRequests(oop result) {
  return anyRequestsPending() ? commitPrimitiveAndHandleRequests(result) : result;
}

// An answer of 0 means an allocation failed, so it becomes failure primErrNoSpace.
oop answerOrNoSpace(oop answer, uint64_t numArgs) { return answer != 0 ? answer : failCode(primErrNoSpace, numArgs); }

// Comparing class formats lets any pointer object whose class is laid out like Array pass, not
// only Array itself.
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
  // When the Array cannot be made, nothing has been popped yet and the stack keeps all its
  // entries.
  ObjectHeader* a = allocVSObj(sysOop(sysArrayClass), n);
  if (a == nullptr) return 0;
  // Pops come out last-pushed first, so slots fill from the end: pushed a, b, c gives n = 3, c
  // goes to slot 2, b to 1, a to 0, restoring push order.
  for (uint64_t i = n; i > 0; i--) storeSlot(oopOf(a), i - 1, popOopStack(stack), __FILE__, __LINE__);
  return oopOf(a);
}

void addChannelPrims(const ChannelPrims* p, const char* file) {
  // Numbers 660 and 679 both reach the layer's read function, and 661 and 680 both reach its write
  // function.
  const PrimRow rows[] = {
      cPrim(651, p->close, 0, "close"),
      cPrim(660, p->read, 3, "read"),
      cPrim(661, p->write, 3, "write"),
      cPrim(662, p->seek, 1, "seek"),
      cPrim(664, p->truncate, 1, "truncate"),
      cPrim(679, p->read, 3, "read"),
      cPrim(680, p->write, 3, "write"),
      cPrim(1610, p->open, 2, "open"),
  };
  // The file argument names the calling layer's source for these rows.
  addPrimRows(rows, file);
}

void addPathPrims(const PathPrims* p, const char* file) {
  const PrimRow rows[] = {
      cPrim(1600, p->fileTimes, 0, "file times"),
      cPrim(1601, p->remove, 0, "remove"),
      cPrim(1602, p->isDirectory, 0, "is directory"),
      cPrim(1603, p->rename, 1, "rename"),
      cPrim(1604, p->makeDirectory, 0, "make directory"),
      cPrim(1605, p->currentDirectory, 0, "current directory"),
      cPrim(1606, p->fileSize, 0, "file size"),
      cPrim(1607, p->isWritable, 0, "is writable"),
      cPrim(1608, p->setWritable, 1, "set writable"),
      cPrim(1609, p->exists, 0, "exists"),
      cPrim(1690, p->listDirectory, 0, "list directory"),
  };
  addPrimRows(rows, file);
}
