// Test support: the C test heap.
#include "support/cKernel.h"

#include <cstring>

#include "prim/prCall.h"
#include "prim/prMessage.h"
#include "mman/mmAllocate.h"
#include "mman/mmSysOop.h"
#include "mman/testHeap.h"
#include "prim/prCKind.h"
#include "support/ioKernel.h"

// Filled by newCTestHeap; tests read the four classes from here.
CTestClasses cTestClasses;

// Makes a new test class of the given format and stores superclass in its superclass slot,
// returning the class object rather than its index.
static oop classWithSuper(uint64_t format, oop superclass) {
  uint32_t index = newTestClass(format);
  oop cls = classAt(index);
  bodyOf(headerOf(cls))[classSuperclassSlot] = superclass;
  return cls;
}

void newCTestHeap() {
  newIOTestHeap();
  // The CData class is a subclass of ByteArray and is also registered in sysCDataClass.
  cTestClasses.data = classWithSuper(formatIndexable, classAt(classIndexByteArray));
  sysOopRegistry[sysCDataClass] = cTestClasses.data;
  cTestClasses.composite = classAt(newTestClass(formatPointers | 2));
  cTestClasses.pointer = classAt(newTestClass(formatPointers | 2));
  cTestClasses.datum = classAt(newTestClass(formatPointers | 1));
  // One class per role in cClassX order: composite, pointer and datum at roles 0, 2 and 5, and
  // fresh two-slot classes for the other three.
  const oop roles[cClassRoleCount] = {cTestClasses.composite, classAt(newTestClass(formatPointers | 2)),
                                      cTestClasses.pointer, classAt(newTestClass(formatPointers | 2)),
                                      classAt(newTestClass(formatPointers | 2)), cTestClasses.datum};
  // Each role gets a newly allocated registry slot; its index is kept in cClassX[role], and the
  // class is registered there.
  for (uint32_t role = 0; role < cClassRoleCount; role++) {
    cClassX[role] = allocSysOopSlot();
    registerSysOop(roles[role], uint32_t(cClassX[role]));
  }
  // The primitives are set up after every class is in the registry.
  initCPrimitives();
  initMessagePrimitives();
}

oop newCData(uint64_t n, const void* bytes) {
  ObjectHeader* h = allocVSObj(cTestClasses.data, n);
  // Bytes are copied only when a source is given and n is non-zero; otherwise the body is left as
  // allocVSObj made it.
  if (bytes != nullptr && n != 0) memcpy(bodyOf(h), bytes, n);
  return oopOf(h);
}

std::vector<uint8_t> cDataBytes(oop object) {
  // An object counts as CData when it is a heap object without pointers whose class tag equals the
  // hash of the CData class.
  if (!isHeapObject(object) || hasPtrs(headerOf(object)) ||
      classTagOf(headerOf(object)) != hashOf(headerOf(cTestClasses.data)))
    return {};
  const uint8_t* b = reinterpret_cast<const uint8_t*>(bodyOf(headerOf(object)));
  return std::vector<uint8_t>(b, b + byteSizeOf(headerOf(object)));
}

oop newDescriptor(const std::vector<std::pair<int, int>>& fields) {
  // Five slots per field: for two fields this is a 10-slot Array with keys 1 and 2 in slots 0 and
  // 5. Slot 2 of each record is not written here.
  ObjectHeader* d = allocVSObj(sysOop(sysArrayClass), 5 * fields.size());
  for (size_t i = 0; i < fields.size(); i++) {
    oop* r = bodyOf(d) + 5 * i;
    r[0] = smallIntegerFor(int64_t(i) + 1);
    r[1] = smallIntegerFor(fields[i].first);
    r[3] = smallIntegerFor(fields[i].second);
    r[4] = cTestClasses.pointer;
  }
  return oopOf(d);
}

oop newComposite(oop descriptor, uint64_t n, const void* bytes) {
  oop data = newCData(n, bytes);
  ObjectHeader* c = allocFSObj(cTestClasses.composite);
  bodyOf(c)[0] = data;
  bodyOf(c)[1] = descriptor;
  return oopOf(c);
}

oop errorValueOf(oop error) {
  if (!isHeapObject(error) || !hasPtrs(headerOf(error))) return 0;
  // Any of the 37 errors from primErrorAt is an error itself and yields 0; any other pointer
  // object gives its slot 0.
  for (uint32_t k = 0; k < 37; k++)
    if (error == primErrorAt(k)) return 0;
  return slotOf(error, 0);
}
