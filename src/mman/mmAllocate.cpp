// Object memory: which space each new object goes to, the instantiation, copying, resizing and
// freeing services, and the allocation primitives. Owns no global record.
// Prefix: none (allocSmallObj, allocVSObj, allocFSObj, createShallowCopyOf, ...).
#include "mman/mmAllocate.h"

#include <cstring>

#include "ext/exPrimTable.h"
#include "mman/mmCValue.h"
#include "mman/mmFixedSpace.h"
#include "mman/mmIncGC.h"
#include "mman/mmLargeSpace.h"
#include "mman/mmOldSpace.h"
#include "mman/mmPermSpace.h"
#include "mman/mmPrimUtil.h"
#include "mman/mmRt.h"
#include "mman/mmSysOop.h"

// Names this file in store-check failure reports made by rememberCopyOutsideNewSpace.
static const char* const allocateSource = "src/mman/mmAllocate";

// Tries new space first; a body without pointers may then go to large space, and old space is the
// last resort. Objects with pointers never go to large space from here.
ObjectHeader* allocSmallObj(uint32_t classTag, int64_t namedSlots, uint64_t byteSize,
                            uint64_t headerFlags, uint64_t fill) {
  ObjectHeader* h = allocInNewSpace(classTag, namedSlots, byteSize, headerFlags, fill);
  if (h == nullptr && !(headerFlags & hasPtrsBit))
    h = allocInLargeSpace(classTag, byteSize, headerFlags, fill);
  if (h == nullptr)
    h = allocInOldSpace(classTag, uint64_t(namedSlots), byteSize, headerFlags, fill, 0);
  return h;
}

// Large space is tried first here, then new space and old space; the object has no named slots.
ObjectHeader* allocLargeByteObj(uint32_t classTag, uint64_t byteSize, uint64_t headerFlags,
                                uint64_t fill) {
  ObjectHeader* h = allocInLargeSpace(classTag, byteSize, headerFlags, fill);
  if (h == nullptr) h = allocInNewSpace(classTag, 0, byteSize, headerFlags, fill);
  if (h == nullptr) h = allocInOldSpace(classTag, 0, byteSize, headerFlags, fill, 0);
  return h;
}

// Pointer objects skip large space: new space first, old space only when that fails.
ObjectHeader* allocLargePointerObj(uint32_t classTag, int64_t namedSlots, uint64_t byteSize,
                                   uint64_t headerFlags, uint64_t fill) {
  ObjectHeader* h = allocInNewSpace(classTag, namedSlots, byteSize, headerFlags, fill);
  if (h == nullptr)
    h = allocInOldSpace(classTag, uint64_t(namedSlots), byteSize, headerFlags, fill, 0);
  return h;
}

// ---- Instantiation ---------------------------------------------------------------------------

static uint32_t classIndexOf(oop cls) { return hashOf(headerOf(cls)); }

// Pointer bodies of up to 2048 bytes fall back to the general routine, larger ones to
// the large-pointer route; both try eden inline first.
static ObjectHeader* allocPointerInstance(uint32_t tag, uint64_t named, uint64_t bytes,
                                          uint64_t flags) {
  // Pointer slots are filled with nil, so a fresh instance never holds stale words.
  oop nil = nilOop();
  ObjectHeader* h = allocInEdenInline(tag, int64_t(named), bytes, flags, nil);
  if (h != nullptr) return h;
  // Bodies above smallBodyLimitBytes go to allocLargePointerObj, which skips large space, instead
  // of allocSmallObj.
  if (bytes > smallBodyLimitBytes) return allocLargePointerObj(tag, int64_t(named), bytes, flags, nil);
  return allocSmallObj(tag, int64_t(named), bytes, flags, nil);
}

// Large byte bodies skip the inline eden attempt and try large space first; fill is passed
// through, 0 clearing and noFill leaving the body as it is.
static ObjectHeader* allocByteInstance(uint32_t tag, uint64_t count, uint64_t fill) {
  if (count > smallBodyLimitBytes) return allocLargeByteObj(tag, count, 0, fill);
  ObjectHeader* h = allocInEdenInline(tag, 0, count, 0, fill);
  return h != nullptr ? h : allocSmallObj(tag, 0, count, 0, fill);
}

// Answers null when count exceeds maxIndexedElements or cls is nil. Byte classes get count bytes;
// pointer classes get (named + count) * 8, e.g. 2 named slots and 3 elements give 40 bytes.
ObjectHeader* allocVSObj(oop cls, uint64_t count) {
  if (count > maxIndexedElements || cls == nilOop()) return nullptr;
  uint64_t format = classFormatOf(cls);
  uint32_t tag = classIndexOf(cls);
  if (!(format & formatPointers)) return allocByteInstance(tag, count, 0);
  uint64_t named = formatNamedSlots(format);
  return allocPointerInstance(tag, named, (named + count) * 8, headerFlagsForFormat(format));
}

ObjectHeader* allocFSObj(oop cls) {
  if (cls == nilOop()) return nullptr;
  uint64_t format = classFormatOf(cls);
  // The mask keeps bits 3 to 14 of the slot, so the size is a multiple of 8 no larger than 32760
  // bytes.
  uint64_t bytes = slotOf(cls, classFormatSlot) & 0x7FF8;
  // Only the GC-special and ephemeron bits of the format's flags are kept, always with hasPtrsBit.
  uint64_t flags = hasPtrsBit | (headerFlagsForFormat(format) & (isGCSpecialBit | ephemeronNotWeakBit));
  return allocPointerInstance(classIndexOf(cls), formatNamedSlots(format), bytes, flags);
}

ObjectHeader* allocVSObjInFixedSpace(oop cls, uint64_t byteCount) {
  // Fixed space takes only non-pointer classes; pointer classes, nil and oversized counts answer
  // null.
  if (byteCount > maxIndexedElements || cls == nilOop() || (classFormatOf(cls) & formatPointers)) return nullptr;
  return allocInFixedSpace(classIndexOf(cls), byteCount, 0, 0);
}

// ---- Copying and resizing --------------------------------------------------------------------

void rememberCopyOutsideNewSpace(ObjectHeader* copy, const char* file, int line) {
  // During incremental marking, a copy that is already marked is handed to incMarkObj. The copy is
  // then put in the remembered table, and a perm copy also in the old remembered table; a failed
  // registration is reported with the caller's file and line.
  if (incCollector.currentIncGCState == incGCMarking && isMarked(copy)) incMarkObj(oopOf(copy));
  if (!inRt(copy) && !registerInRt(copy)) reportStoreCheckFailure(file, line);
  if (isPermObject(copy) && !isInOldRt(copy) && !registerInOldRt(copy))
    reportStoreCheckFailure(file, line);
}

// Weak and ephemeron flags come from the class format, not from the original.
static uint64_t copyFlagsFor(ObjectHeader* h) {
  // Non-pointer copies get no extra flags.
  if (!hasPtrs(h)) return 0;
  return hasPtrsBit | (headerFlagsForFormat(classFormatOf(classOfHeader(h))) & (isGCSpecialBit | ephemeronNotWeakBit));
}

ObjectHeader* createShallowCopyOf(ObjectHeader* h) {
  uint32_t tag = classTagOf(h);
  // Hybrid method and block contexts are never copied; the caller sees null.
  if (tag == classIndexHybridMethodContext || tag == classIndexHybridBlockContext) return nullptr;
  bool pointers = hasPtrs(h);
  // Pointer objects copy their body bytes and keep their indexability; byte objects copy
  // byteSizeOf bytes with no named slots.
  uint64_t bytes = pointers ? bodyBytesOf(h) : byteSizeOf(h);
  int64_t named = pointers ? indexabilityOf(h) : 0;
  uint64_t flags = pointers ? uint64_t(hasPtrsBit) : 0;
  // noFill is enough because the body is overwritten by the memcpy below.
  ObjectHeader* copy = allocInEdenInline(tag, named, bytes, flags, noFill);
  if (copy == nullptr) copy = allocSmallObj(tag, named, bytes, flags, noFill);
  if (copy == nullptr) return nullptr;
  // roundedBodyBytes copies the whole rounded body, so any padding past bytes comes from the
  // original too.
  if (bytes != 0) memcpy(bodyOf(copy), bodyOf(h), roundedBodyBytes(bytes));
  // Flags are added after allocation so they come from the class format, not from what the
  // allocator set.
  copy->flags |= copyFlagsFor(h);
  // A copy that landed outside new space must be registered as a possible holder of references.
  if (!isNewObject(oopOf(copy))) rememberCopyOutsideNewSpace(copy, allocateSource, __LINE__);
  return copy;
}

// Answers null for non-pointer objects or when asked to grow. An unchanged size answers h itself.
ObjectHeader* shrinkOrCopyPtrObj(ObjectHeader* h, uint64_t words) {
  if (!hasPtrs(h)) return nullptr;
  uint64_t n = bodyWordsOf(h);
  if (words > n) return nullptr;
  if (words == n) return h;
  // New and perm objects go to shrinkOrCopyNewObj, which may answer a different object.
  if (isNewObject(oopOf(h)) || isPermObject(h)) return shrinkOrCopyNewObj(h, words);
  // Old objects shrink in place by the difference, e.g. 10 words to 6 shrinks by 4; a zero answer
  // becomes null.
  return shrinkOldObject(h, n - words, n - words) != 0 ? h : nullptr;
}

// ---- Freeing at once --------------------------------------------------------------------------

void recycleObj(oop obj) {
  // New, perm and ordinary old objects go to their own recyclers.
  ObjectHeader* h = headerOf(obj);
  if (isNewObject(obj)) return recycleNewObj(h);
  if (isPermObject(h)) return recyclePermObj(h);
  uint32_t size = sizeFieldOf(h);
  if (size != sizeFieldLarge && size != sizeFieldFixed) return recycleOldObj(h);
  // Large and fixed objects are re-registered with null data; then their data pointer and size
  // field are cleared and the object-table entry is freed.
  if (size == sizeFieldLarge) reRegisterLargeObj(h, nullptr);
  else reRegisterFixedObj(h, nullptr);
  h->dataPtr = 0;
  setSizeField(h, 0);
  freeOldOtEntry(h);
}

// ---- Allocation primitives -------------------------------------------------------------------

enum : uint32_t { errNoSpace = 1, errBadArgument = 3, errUnsuitableReceiver = 5 };

static oop fail(uint32_t code, uint64_t numArgs) { return failPrimitive(primErrorAt(code), numArgs); }
// The no-space error is cloned with the wanted byte count attached, so the image can see the size
// that failed.
static oop failNoSpace(uint64_t wanted, uint64_t numArgs) {
  oop size = cUnsignedToOop(wanted);
  return failPrimitive(cloneErrorWith(primErrorAt(errNoSpace), size), numArgs);
}

// The receiver must be a class with a class index; one without gets it now. Answers 0, or
// the error to fail with.
static oop checkInstantiable(oop cls) {
  // A class type of 0 is refused; otherwise ensureClassIndex's answer is passed on, 0 meaning
  // success.
  if (classType(cls) == 0) return primErrorAt(errUnsuitableReceiver);
  return ensureClassIndex(cls);
}

// A count argument: a SmallInteger 0 .. 2^56.
static bool countArgument(oop arg, uint64_t* count) {
  // Non-SmallIntegers and negative values are refused before the upper bound is checked.
  if (!isSmallInteger(arg) || smallIntegerValue(arg) < 0) return false;
  *count = uint64_t(smallIntegerValue(arg));
  return *count <= maxIndexedElements;
}

static bool isVariableByteFormat(uint64_t format) {
  // True only for indexable formats without pointers.
  return (format & (formatIndexable | formatPointers)) == formatIndexable;
}

// Primitives 70 and 320: an instance of a non-indexable class, in eden or perm space.
static oop newFixedInstance(oop cls, bool perm) {
  oop error = checkInstantiable(cls);
  if (error != 0) return failPrimitive(error, 0);
  uint64_t format = classFormatOf(cls);
  // Indexable classes are refused here; they belong to primitives 71 and 321.
  if (format & formatIndexable) return fail(errUnsuitableReceiver, 0);
  ObjectHeader* h;
  if (perm) {
    // A perm instance has only its named slots, 8 bytes each, filled with nil.
    uint64_t flags = hasPtrsBit | (headerFlagsForFormat(format) & (isGCSpecialBit | ephemeronNotWeakBit));
    h = allocInPermSpace(hashOf(headerOf(cls)), formatNamedSlots(format),
                         formatNamedSlots(format) * 8, flags, nilOop());
  } else {
    h = allocFSObj(cls);
  }
  return h != nullptr ? oopOf(h) : fail(errNoSpace, 0);
}

static oop primNew(oop cls) { return newFixedInstance(cls, false); }
static oop primNewPerm(oop cls) { return newFixedInstance(cls, true); }

// Primitives 71 and 321: count indexed elements; byte classes count bytes.
static oop newVariableInstance(oop cls, oop countOop, bool perm) {
  oop error = checkInstantiable(cls);
  if (error != 0) return failPrimitive(error, 1);
  uint64_t format = classFormatOf(cls), count;
  // Non-indexable classes are refused; failures here count one argument.
  if (!(format & formatIndexable)) return fail(errUnsuitableReceiver, 1);
  if (!countArgument(countOop, &count)) return fail(errBadArgument, 1);
  bool pointers = (format & formatPointers) != 0;
  uint64_t named = pointers ? formatNamedSlots(format) : 0;
  // E.g. 1 named slot and 4 elements give 40 bytes; a byte class with count 4 gives 4. This figure
  // is what a no-space failure reports.
  uint64_t bytes = pointers ? (named + count) * 8 : count;
  ObjectHeader* h;
  if (!perm)
    h = allocVSObj(cls, count);
  else if (pointers)
    h = allocInPermSpace(hashOf(headerOf(cls)), int64_t(named), bytes, headerFlagsForFormat(format), nilOop());
  else
    h = allocInPermSpace(hashOf(headerOf(cls)), 0, bytes, 0, 0);
  return h != nullptr ? oopOf(h) : failNoSpace(bytes, 1);
}

static oop primNewWithArg(oop cls, oop count) { return newVariableInstance(cls, count, false); }
static oop primNewPermWithArg(oop cls, oop count) { return newVariableInstance(cls, count, true); }

static oop primShallowCopy(oop receiver) {
  // Immediates answer themselves, since they have no body to copy.
  if (isImmediate(receiver)) return receiver;
  ObjectHeader* copy = createShallowCopyOf(headerOf(receiver));
  // A failed copy reports the receiver's byteSizeOf as the wanted size.
  return copy != nullptr ? oopOf(copy) : failNoSpace(byteSizeOf(headerOf(receiver)), 0);
}

// Primitive 533: the copy lives in perm space and gets the store check of any holder.
static oop primPermCopy(oop receiver) {
  if (isImmediate(receiver)) return receiver;
  ObjectHeader* h = headerOf(receiver);
  uint32_t tag = classTagOf(h);
  bool pointers = hasPtrs(h);
  uint64_t bytes = pointers ? bodyBytesOf(h) : byteSizeOf(h);
  ObjectHeader* copy = nullptr;
  // Hybrid contexts leave copy null and so fail with the no-space error.
  if (tag != classIndexHybridMethodContext && tag != classIndexHybridBlockContext)
    copy = allocInPermSpace(tag, pointers ? indexabilityOf(h) : 0, bytes, copyFlagsFor(h), noFill);
  if (copy == nullptr) return failNoSpace(byteSizeOf(h), 0);
  if (bytes != 0) memcpy(bodyOf(copy), bodyOf(h), roundedBodyBytes(bytes));
  // A perm copy is always registered, wherever its references point.
  rememberCopyOutsideNewSpace(copy, allocateSource, __LINE__);
  return oopOf(copy);
}

// Primitives 1040, 1045 and 1046: byte instances of a variable byte class.
static oop newByteInstance(oop cls, oop countOop, bool fixed, uint64_t fill) {
  oop error = checkInstantiable(cls);
  if (error != 0) return failPrimitive(error, 1);
  uint64_t count;
  // Only indexable non-pointer classes may have instances made here.
  if (!isVariableByteFormat(classFormatOf(cls))) return fail(errUnsuitableReceiver, 1);
  if (!countArgument(countOop, &count)) return fail(errBadArgument, 1);
  uint32_t tag = hashOf(headerOf(cls));
  ObjectHeader* h;
  // Fixed instances go only to fixed space. Others try inline eden and then allocSmallObj, which
  // tries large space only after new space fails.
  if (fixed) {
    h = allocInFixedSpace(tag, count, 0, fill);
  } else {
    h = allocInEdenInline(tag, 0, count, 0, fill);
    if (h == nullptr) h = allocSmallObj(tag, 0, count, 0, fill);
  }
  return h != nullptr ? oopOf(h) : failNoSpace(count, 1);
}

// Fill 0 clears the new bytes; the uncleared variants pass noFill and leave the contents unset.
static oop primNewFixed(oop cls, oop count) { return newByteInstance(cls, count, true, 0); }
static oop primNewFixedUncleared(oop cls, oop count) { return newByteInstance(cls, count, true, noFill); }
static oop primNewBytesUncleared(oop cls, oop count) { return newByteInstance(cls, count, false, noFill); }

static oop primIsFixed(oop receiver) {
  if (isImmediate(receiver)) return fail(errUnsuitableReceiver, 0);
  // Answers true only for objects whose size field marks them as fixed.
  return booleanOop(sizeFieldOf(headerOf(receiver)) == sizeFieldFixed);
}

static oop primFixedAddress(oop receiver) {
  if (isImmediate(receiver) || sizeFieldOf(headerOf(receiver)) != sizeFieldFixed)
    return fail(errUnsuitableReceiver, 0);
  oop address = cUnsignedToOop(headerOf(receiver)->dataPtr);
  // A 0 from the conversion of the data address fails with the no-space error.
  return address != 0 ? address : fail(errNoSpace, 0);
}

void initAllocationPrims() {
  // Each row gives the primitive number, its C function, its argument count and its name.
  const PrimRow rows[] = {
      cPrim(70, primNew, 0, "new"),
      cPrim(71, primNewWithArg, 1, "new with arg"),
      cPrim(320, primNewPerm, 0, "new perm"),
      cPrim(321, primNewPermWithArg, 1, "new perm with arg"),
      cPrim(532, primShallowCopy, 0, "shallow copy"),
      cPrim(533, primPermCopy, 0, "perm copy"),
      cPrim(1040, primNewFixed, 1, "new fixed"),
      cPrim(1041, primIsFixed, 0, "is fixed"),
      cPrim(1044, primFixedAddress, 0, "fixed address"),
      cPrim(1045, primNewFixedUncleared, 1, "new fixed uncleared"),
      cPrim(1046, primNewBytesUncleared, 1, "new bytes uncleared"),
  };
  addPrimRows(rows, "src/mman/mmAllocate.cpp");
}
