// C interface: the CKind size table, the C classes and the basic object-to-C conversions.
// Owns cKindSizes and cClassX. Prefix: none.
#include "prim/prCKind.h"

#include <cstring>
#include <initializer_list>

#include "ext/platform.h"
#include "mman/mmAllocate.h"
#include "mman/mmSysOop.h"
#include "mman/mmCValue.h"
#include "mman/mmCString.h"
#include "mman/mmPrimUtil.h"

// Keeps the byte size of each C kind and the system-object indices of the C classes, and turns
// objects into C values. initCKindSizes fills cKindSizes in CKIND_LIST order and hands it to the
// platform layer. cClassFor reads cClassX, whose entries answer no class while they stay -1. The
// role tests build on cClassFor. cAddressOf chooses a conversion by those tests, writing an
// address to *out and returning 1, or returning 0 when the object cannot be converted.
uint8_t cKindSizes[cKindCount];
int64_t cClassX[cClassRoleCount] = {-1, -1, -1, -1, -1, -1};

// Until this runs, cKindSizes is all zeros, so structTypeReach would count every field as zero
// bytes wide.
void initCKindSizes() {
#define CKIND_SIZE(name, size) size,
  static const uint8_t portable[cKindCount] = {CKIND_LIST(CKIND_SIZE)};
#undef CKIND_SIZE
  memcpy(cKindSizes, portable, sizeof cKindSizes);
  pdSetNumBytesForKind(cKindSizes);
}

// ---- The C classes ----------------------------------------------------------------------

oop cClassFor(uint32_t role) {
  // A role whose index is still -1 has no class, and the answer 0 means no class to every caller.
  if (cClassX[role] < 0) return 0;
  oop cls = sysOop(uint32_t(cClassX[role]));
  // An immediate or nil at that system slot also counts as no class.
  return isHeapObject(cls) && cls != nilOop() ? cls : 0;
}

static bool isInstanceOfRole(oop object, uint32_t role) {
  oop cls = cClassFor(role);
  return cls != 0 && !isImmediate(object) && isKindOf(object, cls);
}

bool isCPointerFamily(oop object) {
  for (uint32_t role : {cPointerRole, cCompositePointerRole, cProcedurePointerRole, cCallbackRole})
    if (isInstanceOfRole(object, role)) return true;
  return false;
}
bool isCDatum(oop object) { return isInstanceOfRole(object, cDatumRole); }
bool isCComposite(oop object) { return isInstanceOfRole(object, cCompositeRole); }

// Only byte objects of the C data class or a subclass qualify; pointer objects never do.
bool isCDataHolder(oop object) {
  oop holder = sysOop(sysCDataClass);
  return isHeapObject(object) && !hasPtrs(headerOf(object)) && isHeapObject(holder) && holder != nilOop() &&
         isKindOf(object, holder);
}

bool isCStringObject(oop object) {
  if (isImmediate(object) || hasPtrs(headerOf(object))) return false;
  uint32_t tag = classTagOf(headerOf(object));
  // Exact tags are checked first without a class lookup; otherwise the class must inherit from one
  // of the three string classes that exist.
  if (tag == platformStringClassX || tag == classIndexByteString || tag == classIndexTwoByteString) return true;
  oop cls = classAt(tag);
  for (uint32_t base : {platformStringClassX, uint32_t(classIndexByteString), uint32_t(classIndexTwoByteString)})
    if (isHeapObject(classAt(base)) && inheritsFrom1(cls, classAt(base))) return true;
  return false;
}

bool isFixedPointerClass(oop cls, uint64_t named) {
  if (!isInstantiableClass(cls)) return false;
  uint64_t f = classFormatOf(cls);
  // True only for an instantiable class of pointer instances that is not indexable and has at
  // least named named slots.
  return (f & formatPointers) && !(f & formatIndexable) && formatNamedSlots(f) >= named;
}

// ---- Objects to C values ----------------------------------------------------------------

// A byte or two-byte string translated into a new ByteArray of its characters and a 0.
static char* translatedCopy(oop string, uint64_t characters) {
  // The copy is one byte longer than the characters, and its last byte is set to 0 before
  // copySubStringToC fills the rest.
  ObjectHeader* copy = allocVSObj(sysOop(sysByteArrayClass), characters + 1);
  if (copy == nullptr) return nullptr;
  char* bytes = reinterpret_cast<char*>(bodyOf(copy));
  bytes[characters] = 0;
  return copySubStringToC(string, bytes, characters);
}

// A platform string's own bytes serve when it lies in fixed space, when its last byte is a
// 0 and its size a multiple of 4, or when a 0 fits in its body's padding; else a copy of its
// class one byte longer ends in the 0.
static char* platformCString(oop string) {
  ObjectHeader* h = headerOf(string);
  uint64_t size = byteSizeOf(h);
  char* own = reinterpret_cast<char*>(bodyOf(h));
  if (sizeFieldOf(h) == sizeFieldFixed) return own;
  if (size != 0 && size % 4 == 0 && own[size - 1] == 0) return own;
  // For example, size 6 in an 8-byte body leaves byte 6 as padding, so it takes the 0. A size-8
  // string ending in a nonzero byte has no room, so it gets a 9-byte copy.
  if (size % 4 != 0 && size < bodyBytesOf(h)) {
    own[size] = 0;
    return own;
  }
  ObjectHeader* copy = allocVSObj(classAt(classTagOf(h)), size + 1);
  if (copy == nullptr) return nullptr;
  char* bytes = reinterpret_cast<char*>(bodyOf(copy));
  if (size != 0) memcpy(bytes, reinterpret_cast<char*>(bodyOf(headerOf(string))), size);
  bytes[size] = 0;
  return bytes;
}

static bool accessesAs(oop object, uint32_t base) {
  uint32_t tag = classTagOf(headerOf(object));
  return tag == base || (isHeapObject(classAt(base)) && inheritsFrom1(classAt(tag), classAt(base)));
}

char* coerceToCString(oop string) {
  if (isImmediate(string) || hasPtrs(headerOf(string))) return nullptr;
  ObjectHeader* h = headerOf(string);
  if (classTagOf(h) == platformStringClassX) return platformCString(string);
  if (accessesAs(string, classIndexByteString)) return translatedCopy(string, byteSizeOf(h));
  if (accessesAs(string, classIndexTwoByteString)) return translatedCopy(string, byteSizeOf(h) / 2);
  return nullptr;
}

// The address in a C-pointer family object's slot 0: an integer.
static int pointerSlotAddress(oop object, uint64_t* out) {
  if (bodyWordsOf(headerOf(object)) == 0) return 0;
  oop slot = slotOf(object, 0);
  // A SmallInteger is the address itself; anything else goes through stOopToCValue as an 8-byte
  // value.
  if (isSmallInteger(slot)) return *out = uint64_t(smallIntegerValue(slot)), 1;
  return stOopToCValue(out, slot, 8);
}

// A datum's holder bytes; strictly, a datum without a holder passes 0.
static int datumAddress(oop datum, int strict, uint64_t* out) {
  oop holder = bodyWordsOf(headerOf(datum)) != 0 ? slotOf(datum, 0) : 0;
  if (holder != 0 && isCDataHolder(holder)) return *out = uint64_t(uintptr_t(bodyOf(headerOf(holder)))), 1;
  if (strict) return *out = 0, 1;
  return 0;
}

int cAddressOf(oop object, int strict, uint64_t* out) {
  if (object == nilOop()) return *out = 0, 1;
  if (isImmediate(object)) {
    // Non-strict, an immediate other than a SmallDouble passes its bits shifted right by 3; the
    // word 0x28 gives 5.
    if (strict || isSmallDouble(object)) return 0;
    *out = uint64_t(int64_t(object) >> 3);
    return 1;
  }
  if (isCPointerFamily(object)) return pointerSlotAddress(object, out);
  if (isCDatum(object)) return datumAddress(object, strict, out);
  if (hasPtrs(headerOf(object))) return 0;
  // Strictly, a byte object passes its own body's address. Only the non-strict path makes a
  // terminated string copy or reads the bytes as a C value.
  if (strict) return *out = uint64_t(uintptr_t(bodyOf(headerOf(object)))), 1;
  if (isCStringObject(object)) {
    char* s = coerceToCString(object);
    return s != nullptr ? (*out = uint64_t(uintptr_t(s)), 1) : 0;
  }
  if (stOopToCValue(out, object, 8)) return 1;
  *out = uint64_t(uintptr_t(bodyOf(headerOf(object))));
  return 1;
}

uint64_t structTypeReach(oop descriptor) {
  if (isImmediate(descriptor) || !hasPtrs(headerOf(descriptor))) return 0;
  ObjectHeader* h = headerOf(descriptor);
  uint64_t named = indexabilityOf(h);
  // When the header answers indexabilityAskClass, the named-slot count comes from the class format
  // instead.
  if (named == indexabilityAskClass) named = formatNamedSlots(classFormatOf(classOfHeader(h)));
  uint64_t slots = bodyWordsOf(h), reach = 0;
  if (slots < named) return 0;
  // Fields are five-slot records after the named slots, holding the offset in slot 1 and the kind
  // in slot 3. The reach is the largest offset plus kind size, so fields at 0 of size 4 and at 8
  // of size 8 reach 16.
  for (const oop* r = bodyOf(h) + named; r + 5 <= bodyOf(h) + slots; r += 5) {
    // A record whose offset or kind is not a SmallInteger, or whose offset is negative, is
    // skipped; a kind outside the table counts as 0 bytes.
    if (!isSmallInteger(r[1]) || !isSmallInteger(r[3]) || smallIntegerValue(r[1]) < 0) continue;
    int64_t kind = smallIntegerValue(r[3]);
    uint64_t width = kind >= 0 && kind < cKindCount ? cKindSizes[kind] : 0;
    uint64_t end = uint64_t(smallIntegerValue(r[1])) + width;
    if (end > reach) reach = end;
  }
  return reach;
}

bool compositeHoldsItsType(oop composite) {
  if (!isCComposite(composite) || bodyWordsOf(headerOf(composite)) == 0) return false;
  oop holder = slotOf(composite, 0);
  if (!isCDataHolder(holder)) return false;
  // A composite without a type slot passes; otherwise its holder must be at least as long as the
  // type's reach.
  return bodyWordsOf(headerOf(composite)) < 2 || structTypeReach(slotOf(composite, 1)) <= byteSizeOf(headerOf(holder));
}

bool passesImmutableBytes(oop object, uint64_t address) {
  if (!isHeapObject(object) || object == nilOop()) return false;
  // A datum is judged by the holder in its slot 0.
  if (isCDatum(object) && bodyWordsOf(headerOf(object)) != 0) object = slotOf(object, 0);
  if (!isHeapObject(object) || hasPtrs(headerOf(object))) return false;
  ObjectHeader* h = headerOf(object);
  // True only when the address is exactly the start of an immutable byte body.
  return isImmutable(h) && address == uint64_t(uintptr_t(bodyOf(h)));
}
