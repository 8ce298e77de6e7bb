// Primitives: the indexed-access primitives.
// Owns no global record. Prefix: none.
#include "prim/prSubscript.h"

#include <cmath>
#include <cstring>

#include "ext/exError.h"
#include "ext/exOption.h"
#include "ext/exPrimTable.h"
#include "ext/exRequest.h"
#include "mman/mmAllocate.h"
#include "mman/mmCString.h"
#include "mman/mmCValue.h"
#include "mman/mmIncGC.h"
#include "mman/mmPrimUtil.h"
#include "mman/mmRt.h"
#include "mman/mmSysOop.h"
#include "stack/nsupport.h"
#include "stack/stackframe.h"

// Indices are 1-based SmallIntegers: a non-SmallInteger index fails 3 before an out-of-range
// one fails 6, bounds are tested before immutability, and every oop store runs the store
// check. Primitives that the image installs only on byte (or pointer) receivers fail 5 for
// any other receiver rather than touch its body.

static const char subscriptFile[] = "src/mman/mmSubscript";

// Each pointer store into a heap body goes through this macro, so storeCheck receives this file's
// name and the line of the store, and a failed check reports the exact site.
#define STORE_CHECK_HERE(holder, value) storeCheck((holder), (value), subscriptFile, __LINE__)

// Turns a numeric code into the image's error object through primErrorAt and hands it to
// failPrimitive with the argument count. Callers either return the result directly, or use a comma
// expression to discard it and return their own sentinel (nullptr or -1) for the caller to turn
// into primFailureAnswer.
static oop fail(uint32_t code, uint64_t numArgs) { return failPrimitive(primErrorAt(code), numArgs); }

// Both tests are false for immediates, so once either one passes the caller may call headerOf on
// the oop.
static bool isBytes(oop o) { return isHeapObject(o) && !hasPtrs(headerOf(o)); }
static bool isPointers(oop o) { return isHeapObject(o) && hasPtrs(headerOf(o)); }

// Named slots: the header's count, or the class format's when the header says 255.
static uint64_t namedCountOf(const ObjectHeader* h) {
  uint32_t n = indexabilityOf(h);
  return n != indexabilityAskClass ? n : formatNamedSlots(classFormatOf(classOfHeader(h)));
}
// Ignores the header's own count and always takes the class format's; the "of the first argument"
// primitives (160 to 162, 173, 174) pass classNamed to get this count.
static uint64_t classNamedCountOf(const ObjectHeader* h) {
  return formatNamedSlots(classFormatOf(classOfHeader(h)));
}
// The indexed count is clamped at zero. If a named count is larger than the body (say 5 named
// against 3 body words), the answer is 0 instead of an unsigned wrap to a huge count.
static uint64_t indexedCountOf(const ObjectHeader* h, uint64_t named) {
  uint64_t words = bodyWordsOf(h);
  return words > named ? words - named : 0;
}
// Both views alias the same dataPtr memory. An odd byte size leaves one trailing byte that no unit
// covers, so 7 bytes give 3 units.
static uint8_t* bytesOf(const ObjectHeader* h) { return reinterpret_cast<uint8_t*>(h->dataPtr); }
static uint16_t* unitsOf(const ObjectHeader* h) { return reinterpret_cast<uint16_t*>(h->dataPtr); }
static uint64_t unitCountOf(const ObjectHeader* h) { return byteSizeOf(h) / 2; }

// 1-based index i inside 1..count, as one unsigned comparison.
static bool inRange(int64_t i, uint64_t count) { return uint64_t(i - 1) < count; }

// ---- Pointer objects --------------------------------------------------------------------

static oop pointerAt(ObjectHeader* h, uint64_t named, oop index, uint64_t numArgs) {
  // The index is already known to be a SmallInteger. Element i lives after the named slots: with 2
  // named slots, index 1 is body word 2.
  int64_t i = smallIntegerValue(index);
  if (!inRange(i, indexedCountOf(h, named))) return fail(primErrIndex, numArgs);
  return bodyOf(h)[named + uint64_t(i) - 1];
}

static oop pointerAtPut(ObjectHeader* h, uint64_t named, oop index, oop value, uint64_t numArgs) {
  int64_t i = smallIntegerValue(index);
  if (!inRange(i, indexedCountOf(h, named))) return fail(primErrIndex, numArgs);
  // Immutability is tested only after the bound, so an out-of-range store into an immutable object
  // reports the index failure.
  if (isImmutable(h)) return fail(primErrImmutable, numArgs);
  bodyOf(h)[named + uint64_t(i) - 1] = value;
  // The store check comes after the write, so it sees the value already in place.
  STORE_CHECK_HERE(h, value);
  return value;
}

// basic at: and at:put: on object o (the receiver of 60/61, the first argument of 160/161).
static oop basicAt(oop o, oop index, bool classNamed, uint64_t numArgs) {
  // Failures come in a fixed order: an immediate receiver first, then a non-SmallInteger index,
  // then the shape-specific bound.
  if (isImmediate(o)) return fail(primErrWrongClass, numArgs);
  if (!isSmallInteger(index)) return fail(primErrBadArgument, numArgs);
  ObjectHeader* h = headerOf(o);
  // Pointer objects are indexed past their named slots. classNamed picks the class format's count
  // instead of the header's.
  if (hasPtrs(h)) return pointerAt(h, classNamed ? classNamedCountOf(h) : namedCountOf(h), index, numArgs);
  int64_t i = smallIntegerValue(index);
  // Byte objects are indexed by byte, and the answer is the raw byte as a SmallInteger from 0 to
  // 255.
  if (!inRange(i, byteSizeOf(h))) return fail(primErrIndex, numArgs);
  return smallIntegerFor(bytesOf(h)[i - 1]);
}

// Masks out payload bits 3 to 10 and requires what remains to equal the SmallInteger tag. Only
// SmallIntegers 0 to 255 pass. For example, 200 encodes with payload 0x640, which lies inside the
// mask. 256 needs bit 11, and negatives set high bits, so both are refused.
static bool isByteValue(oop v) { return (v & ~uint64_t(0x7F8)) == oopTagSmallInteger; }

static oop basicAtPut(oop o, oop index, oop value, bool classNamed, uint64_t numArgs) {
  if (isImmediate(o)) return fail(primErrWrongClass, numArgs);
  if (!isSmallInteger(index)) return fail(primErrBadArgument, numArgs);
  ObjectHeader* h = headerOf(o);
  if (hasPtrs(h))
    return pointerAtPut(h, classNamed ? classNamedCountOf(h) : namedCountOf(h), index, value, numArgs);
  int64_t i = smallIntegerValue(index);
  if (!inRange(i, byteSizeOf(h))) return fail(primErrIndex, numArgs);
  // For byte objects the order is bound, then value, then immutability. No store check follows
  // because no oop is stored, only the value shifted down by 3.
  if (!isByteValue(value)) return fail(primErrBadArgument, numArgs);
  if (isImmutable(h)) return fail(primErrImmutable, numArgs);
  bytesOf(h)[i - 1] = uint8_t(value >> 3);
  return value;
}

static oop basicSize(oop o, bool classNamed, uint64_t numArgs) {
  if (isImmediate(o)) return fail(primErrWrongClass, numArgs);
  ObjectHeader* h = headerOf(o);
  // Byte objects always answer their byte size, even when it is 0.
  if (!hasPtrs(h)) return smallIntegerFor(int64_t(byteSizeOf(h)));
  uint64_t n = indexedCountOf(h, classNamed ? classNamedCountOf(h) : namedCountOf(h));
  // A pointer object with no indexed slots answers 0 only if its class format has the indexable
  // flag. Otherwise the size request fails as a wrong class.
  if (n == 0 && (classFormatOf(classOfHeader(h)) & formatIndexable) == 0) return fail(primErrWrongClass, numArgs);
  return smallIntegerFor(int64_t(n));
}

// The 1xx variants take an ignored receiver and work on their first argument. For that reason
// their numArgs passed to fail is one higher than the 6x forms.
static oop p60(oop rcv, oop i) { return basicAt(rcv, i, false, 1); }
static oop p61(oop rcv, oop i, oop v) { return basicAtPut(rcv, i, v, false, 2); }
static oop p62(oop rcv) { return basicSize(rcv, false, 0); }
static oop p160(oop, oop o, oop i) { return basicAt(o, i, true, 2); }
static oop p161(oop, oop o, oop i, oop v) { return basicAtPut(o, i, v, true, 3); }
static oop p162(oop, oop o) { return basicSize(o, true, 1); }

// instVarAt: and instVarAt:put: (73/74 on the receiver, 173/174 on the first argument, with
// the class's named count). A byte object has no named slots.
static ObjectHeader* namedSlotHolder(oop o, oop index, bool classNamed, uint64_t numArgs, uint64_t* slot) {
  // The comma form records the failure and answers nullptr. Callers test for nullptr and answer
  // primFailureAnswer.
  if (isImmediate(o)) return fail(primErrWrongClass, numArgs), nullptr;
  if (!isSmallInteger(index)) return fail(primErrBadArgument, numArgs), nullptr;
  ObjectHeader* h = headerOf(o);
  // Byte objects count as having zero named slots, so any index into them fails with the index
  // code.
  uint64_t named = hasPtrs(h) ? (classNamed ? classNamedCountOf(h) : namedCountOf(h)) : 0;
  // Clamped to the body so that a class format claiming more named slots than the body holds
  // cannot address past the body.
  if (named > bodyWordsOf(h)) named = bodyWordsOf(h);
  int64_t i = smallIntegerValue(index);
  if (!inRange(i, named)) return fail(primErrIndex, numArgs), nullptr;
  *slot = uint64_t(i) - 1;
  return h;
}

static oop p73(oop rcv, oop i) {
  uint64_t slot;
  ObjectHeader* h = namedSlotHolder(rcv, i, false, 1, &slot);
  return h == nullptr ? primFailureAnswer() : bodyOf(h)[slot];
}
static oop p74(oop rcv, oop i, oop v) {
  uint64_t slot;
  ObjectHeader* h = namedSlotHolder(rcv, i, false, 2, &slot);
  if (h == nullptr) return primFailureAnswer();
  // As in the indexed stores, immutability is tested after the index has been validated.
  if (isImmutable(h)) return fail(primErrImmutable, 2);
  bodyOf(h)[slot] = v;
  STORE_CHECK_HERE(h, v);
  return v;
}
static oop p173(oop, oop o, oop i) {
  uint64_t slot;
  ObjectHeader* h = namedSlotHolder(o, i, true, 2, &slot);
  if (h == nullptr) return primFailureAnswer();
  // Class tags up to classIndexHybridBlockContext are read through CLoadContextInstVar with a byte
  // offset rather than from the raw body. Slot 2, for example, is offset 16.
  if (classTagOf(h) <= classIndexHybridBlockContext) return CLoadContextInstVar(o, slot * 8);
  return bodyOf(h)[slot];
}
static oop p174(oop, oop o, oop i, oop v) {
  uint64_t slot;
  ObjectHeader* h = namedSlotHolder(o, i, true, 3, &slot);
  if (h == nullptr) return primFailureAnswer();
  if (isImmutable(h)) return fail(primErrImmutable, 3);
  if (classTagOf(h) <= classIndexHybridBlockContext) {
    // Context-like objects store through storeContextInstVar with a slot index. This path answers
    // directly, without the STORE_CHECK_HERE used for other holders.
    storeContextInstVar(o, v, uint32_t(slot));
    return v;
  }
  bodyOf(h)[slot] = v;
  STORE_CHECK_HERE(h, v);
  return v;
}

// ---- Bytes, characters and two-byte units -------------------------------------------------

// The 0-based position of element `index` of count elements, after the index (3) and
// bound (6) tests; -1 after a failure.
static int64_t bytePosition(oop index, uint64_t count, uint64_t numArgs) {
  // The index test comes before the bound test, matching the code order given in the file's
  // opening comment.
  if (!isSmallInteger(index)) return fail(primErrBadArgument, numArgs), -1;
  int64_t i = smallIntegerValue(index);
  if (!inRange(i, count)) return fail(primErrIndex, numArgs), -1;
  return i - 1;
}

static oop p63(oop rcv, oop i) {
  if (!isBytes(rcv)) return fail(primErrWrongClass, 1);
  ObjectHeader* h = headerOf(rcv);
  int64_t p = bytePosition(i, byteSizeOf(h), 1);
  // Answers the byte as a Character. Byte values run 0 to 255.
  return p < 0 ? primFailureAnswer() : characterFor(bytesOf(h)[p]);
}
static oop p342(oop rcv, oop i) {
  if (!isBytes(rcv)) return fail(primErrWrongClass, 1);
  ObjectHeader* h = headerOf(rcv);
  int64_t p = bytePosition(i, byteSizeOf(h), 1);
  if (p < 0) return primFailureAnswer();
  // Unlike 63, a byte of 128 or more fails with the general code rather than answering a
  // Character.
  if (bytesOf(h)[p] >= 128) return fail(primErrGeneral, 1);
  return characterFor(bytesOf(h)[p]);
}
static oop p420(oop rcv, oop i) {
  if (!isBytes(rcv)) return fail(primErrWrongClass, 1);
  ObjectHeader* h = headerOf(rcv);
  int64_t p = bytePosition(i, byteSizeOf(h), 1);
  return p < 0 ? primFailureAnswer() : smallIntegerFor(bytesOf(h)[p]);
}
static oop p412(oop rcv, oop i) {
  if (!isBytes(rcv)) return fail(primErrWrongClass, 1);
  ObjectHeader* h = headerOf(rcv);
  // The bound is counted in two-byte units, so index 3 reads bytes 5 and 6 of the body.
  int64_t p = bytePosition(i, unitCountOf(h), 1);
  return p < 0 ? primFailureAnswer() : characterFor(unitsOf(h)[p]);
}
static oop p423(oop rcv, oop i) {
  if (!isBytes(rcv)) return fail(primErrWrongClass, 1);
  ObjectHeader* h = headerOf(rcv);
  int64_t p = bytePosition(i, unitCountOf(h), 1);
  return p < 0 ? primFailureAnswer() : smallIntegerFor(unitsOf(h)[p]);
}

// The element stores: index (3), bound (6), value (3), immutability (23). limit is the
// first code (or value) refused; characters says whether the value is a Character.
static oop storeElement(oop rcv, oop i, oop v, bool units, bool characters, uint64_t limit) {
  if (!isBytes(rcv)) return fail(primErrWrongClass, 2);
  ObjectHeader* h = headerOf(rcv);
  int64_t p = bytePosition(i, units ? unitCountOf(h) : byteSizeOf(h), 2);
  if (p < 0) return primFailureAnswer();
  // Character mode needs a Character whose code is below limit. Integer mode needs a SmallInteger
  // from 0 to limit minus 1. With p343's limit of 128, a Character of code 200 fails as a bad
  // argument.
  bool ok = characters ? isCharacter(v) && characterValue(v) < limit
                       : isSmallInteger(v) && smallIntegerValue(v) >= 0 && uint64_t(smallIntegerValue(v)) < limit;
  if (!ok) return fail(primErrBadArgument, 2);
  if (isImmutable(h)) return fail(primErrImmutable, 2);
  // The stored code is the tagged oop shifted right by 3, whichever kind was accepted. It is then
  // narrowed to 8 or 16 bits.
  uint64_t code = v >> 3;
  if (units) unitsOf(h)[p] = uint16_t(code);
  else bytesOf(h)[p] = uint8_t(code);
  return v;
}
static oop p64(oop rcv, oop i, oop v) { return storeElement(rcv, i, v, false, true, 256); }
static oop p343(oop rcv, oop i, oop v) { return storeElement(rcv, i, v, false, true, 128); }
static oop p421(oop rcv, oop i, oop v) { return storeElement(rcv, i, v, false, false, 256); }
static oop p413(oop rcv, oop i, oop v) { return storeElement(rcv, i, v, true, true, 65536); }
static oop p424(oop rcv, oop i, oop v) { return storeElement(rcv, i, v, true, false, 65536); }

// Keeps every bit of the receiver above the tag and swaps in the SmallInteger tag. It never looks
// at the class and cannot fail.
static oop p410(oop rcv) { return (rcv & ~oopTagMask) | oopTagSmallInteger; }
static oop p411(oop, oop code) {
  // Only negative codes and non-SmallIntegers are refused here; no upper bound on the code is
  // tested.
  if (!isSmallInteger(code) || smallIntegerValue(code) < 0) return fail(primErrBadArgument, 1);
  return characterFor(uint64_t(smallIntegerValue(code)));
}
// Answers false for every receiver.
static oop p534(oop) { return falseOop(); }

static oop p223(oop rcv, oop a) {
  if (!isBytes(rcv)) return fail(primErrWrongClass, 1);
  // The argument must be a heap object of the receiver's exact class tag and must have no
  // pointers. Otherwise the test fails as a bad argument rather than answering false.
  if (isImmediate(a) || classTagOf(headerOf(a)) != classTagOf(headerOf(rcv)) || hasPtrs(headerOf(a)))
    return fail(primErrBadArgument, 1);
  ObjectHeader *r = headerOf(rcv), *s = headerOf(a);
  uint64_t n = byteSizeOf(r);
  // Equal length is required first. When the length is 0, memcmp is skipped, so two empty objects
  // compare equal without touching their bodies.
  return booleanOop(n == byteSizeOf(s) && (n == 0 || memcmp(bytesOf(r), bytesOf(s), n) == 0));
}

// Character searches. units selects two-byte elements; backward scans from `from` down.
static oop searchCharacter(oop rcv, oop ch, oop from, oop to, bool units, bool backward) {
  if (!isBytes(rcv)) return fail(primErrWrongClass, 3);
  if (!isCharacter(ch)) return fail(primErrBadArgument, 3);
  uint64_t code = characterValue(ch);
  // A two-byte element can never hold a code above 65535, so that search answers nil at once. A
  // byte search with a code of 128 or more fails instead.
  if (units && code > 65535) return nilOop();
  if (!units && code >= 128) return fail(primErrBadArgument, 3);
  // The from and to arguments are tested only after the character tests.
  if (!isSmallInteger(from) || !isSmallInteger(to)) return fail(primErrBadArgument, 3);
  ObjectHeader* h = headerOf(rcv);
  uint64_t count = units ? unitCountOf(h) : byteSizeOf(h);
  int64_t a = smallIntegerValue(from), b = smallIntegerValue(to);
  // Forward searches run from `from` up to `to`. Backward searches swap the roles, so from 10 and
  // to 3 scan positions 10 down to 3.
  int64_t low = backward ? b : a, high = backward ? a : b;
  // The bound test precedes the empty-range test. So low 1 with high 0 answers nil, while low 0
  // fails with the index code even if the range is empty.
  if (low < 1 || high > int64_t(count)) return fail(primErrIndex, 3);
  if (high < low) return nilOop();
  for (int64_t k = 0; k <= high - low; k++) {
    int64_t i = backward ? high - k : low + k;
    uint64_t e = units ? unitsOf(h)[i - 1] : bytesOf(h)[i - 1];
    // The answer is the 1-based position of the first match met in scan order.
    if (e == code) return smallIntegerFor(i);
  }
  return nilOop();
}
static oop p344(oop rcv, oop c, oop a, oop b) { return searchCharacter(rcv, c, a, b, true, false); }
static oop p345(oop rcv, oop c, oop a, oop b) { return searchCharacter(rcv, c, a, b, true, true); }
static oop p418(oop rcv, oop c, oop a, oop b) { return searchCharacter(rcv, c, a, b, false, false); }
static oop p419(oop rcv, oop c, oop a, oop b) { return searchCharacter(rcv, c, a, b, false, true); }

// ---- Three-way compare ------------------------------------------------------------------

static int compareCodes(uint64_t a, uint64_t b) { return a > b ? 1 : -1; }
// Equal lengths answer 0. compareCodes never needs an equal case, because it is only called on
// elements that differ.
static int compareLengths(uint64_t a, uint64_t b) { return a == b ? 0 : a > b ? 1 : -1; }

static oop p417(oop rcv, oop a) {
  // A receiver whose class has no basic access class (a 0 answer) fails as a bad receiver, and so
  // does any immediate receiver.
  uint32_t k = isImmediate(rcv) ? 0 : basicAccessClass(classTagOf(headerOf(rcv)), 0);
  if (k == 0) return fail(primErrBadReceiver, 1);
  if (isImmediate(a)) return fail(primErrBadArgument, 1);
  ObjectHeader *r = headerOf(rcv), *s = headerOf(a);
  // The argument may have a different class tag as long as it maps to the same access class as the
  // receiver.
  if (classTagOf(s) != classTagOf(r) && basicAccessClass(classTagOf(s), 0) != k) return fail(primErrBadArgument, 1);
  bool pointers = k == classIndexArray;
  // Only Array, ByteString and TwoByteString access classes are compared. Array needs a pointer
  // receiver and the two string kinds need byte receivers.
  if (hasPtrs(r) != pointers || (k != classIndexArray && k != classIndexByteString && k != classIndexTwoByteString))
    return fail(primErrBadReceiver, 1);
  if (hasPtrs(s) != pointers) return fail(primErrBadArgument, 1);
  // Strings compare element by element up to the shorter length, and the first difference decides.
  // "abc" against "abd" answers -1 at the third byte. "ab" against "abc" reaches the length test
  // and also answers -1.
  if (k == classIndexByteString) {
    uint64_t n = byteSizeOf(r), m = byteSizeOf(s);
    for (uint64_t i = 0; i < n && i < m; i++)
      if (bytesOf(r)[i] != bytesOf(s)[i]) return smallIntegerFor(compareCodes(bytesOf(r)[i], bytesOf(s)[i]));
    return smallIntegerFor(compareLengths(n, m));
  }
  if (k == classIndexTwoByteString) {
    uint64_t n = unitCountOf(r), m = unitCountOf(s);
    for (uint64_t i = 0; i < n && i < m; i++)
      if (unitsOf(r)[i] != unitsOf(s)[i]) return smallIntegerFor(compareCodes(unitsOf(r)[i], unitsOf(s)[i]));
    return smallIntegerFor(compareLengths(n, m));
  }
  uint64_t nr = namedCountOf(r), ns = namedCountOf(s);
  uint64_t n = indexedCountOf(r, nr), m = indexedCountOf(s, ns);
  for (uint64_t i = 0; i < n && i < m; i++) {
    oop x = bodyOf(r)[nr + i], y = bodyOf(s)[ns + i];
    // Each receiver element must be a Character. An argument element is tested only when it
    // differs from the receiver's, so an identical non-Character element can never be reached
    // here.
    if (!isCharacter(x)) return fail(primErrBadReceiver, 1);
    if (x == y) continue;
    if (!isCharacter(y)) return fail(primErrBadArgument, 1);
    return smallIntegerFor(compareCodes(characterValue(x), characterValue(y)));
  }
  return smallIntegerFor(compareLengths(n, m));
}

// ---- Replace first occurrence, paged tables, symbol search --------------------------------

static oop p422(oop rcv, oop old, oop neu, oop first, oop last) {
  if (!isPointers(rcv)) return fail(primErrWrongClass, 4);
  if (!isSmallInteger(first) || !isSmallInteger(last)) return fail(primErrBadArgument, 4);
  ObjectHeader* h = headerOf(rcv);
  uint64_t named = namedCountOf(h), count = indexedCountOf(h, named);
  int64_t a = smallIntegerValue(first), b = smallIntegerValue(last);
  if (!inRange(a, count) || !inRange(b, count)) {
    // An empty receiver asked for the range 1 to 0 answers 0. Any other out-of-range pair fails
    // with the index code.
    if (count == 0 && a == 1 && b == 0) return smallIntegerFor(0);
    return fail(primErrIndex, 4);
  }
  // Scans backward when last is below first. Both ends are already in range, so the loop always
  // reaches b.
  int64_t step = b >= a ? 1 : -1;
  for (int64_t i = a;; i += step) {
    if (bodyOf(h)[named + uint64_t(i) - 1] == old) {
      // When the replacement is identical to the old value, nothing is written, so an immutable
      // receiver still answers the index.
      if (neu == old) return smallIntegerFor(i);
      if (isImmutable(h)) return fail(primErrImmutable, 4);
      bodyOf(h)[named + uint64_t(i) - 1] = neu;
      STORE_CHECK_HERE(h, neu);
      return smallIntegerFor(i);
    }
    // 0 means no occurrence between first and last.
    if (i == b) return smallIntegerFor(0);
  }
}

// 256 entries of 16 bits make each page 512 bytes.
enum : uint64_t { tablePageEntries = 256, tablePageBytes = 512 };

static bool isTablePage(oop page) {
  return isBytes(page) && byteSizeOf(headerOf(page)) == tablePageBytes;
}

// The page holding entry I of a paged table, or 0 after a failure. nilFails makes an absent
// page fail with nil as the error object (426); else *absent is set (425).
static ObjectHeader* tablePage(oop rcv, oop index, uint64_t numArgs, bool nilFails, bool* absent, uint64_t* element) {
  if (!isSmallInteger(index)) return fail(primErrBadArgument, numArgs), nullptr;
  ObjectHeader* h = headerOf(rcv);
  int64_t i = smallIntegerValue(index);
  // Each page covers 256 entries. Entry 300 gives (299 >> 8) = 1, the second page after the named
  // slots, and element 299 & 255 = 43 within it.
  uint64_t slot = namedCountOf(h) + (uint64_t(i - 1) >> 8);
  // Non-positive indices and slots past the body both fail with the index code.
  if (i <= 0 || slot >= bodyWordsOf(h)) return fail(primErrIndex, numArgs), nullptr;
  *element = uint64_t(i - 1) & (tablePageEntries - 1);
  oop page = bodyOf(h)[slot];
  *absent = false;
  // With nilFails the error object is nil itself rather than a table code. Otherwise the
  // receiver's header is returned as a non-null marker, with *absent set so the caller can tell it
  // is not a page.
  if (page == nilOop()) {
    if (nilFails) return failPrimitive(nilOop(), numArgs), nullptr;
    *absent = true;
    return h;
  }
  // A non-nil slot must hold a 512-byte byte object, or the receiver is refused.
  if (!isTablePage(page)) return fail(primErrBadReceiver, numArgs), nullptr;
  return headerOf(page);
}

static oop p425(oop rcv, oop index) {
  if (!isPointers(rcv)) return fail(primErrWrongClass, 1);
  bool absent;
  uint64_t e;
  ObjectHeader* page = tablePage(rcv, index, 1, false, &absent, &e);
  if (page == nullptr) return primFailureAnswer();
  // An absent page reads as 0 everywhere in its range.
  return smallIntegerFor(absent ? 0 : unitsOf(page)[e]);
}

static oop p426(oop rcv, oop index, oop value) {
  if (!isPointers(rcv)) return fail(primErrWrongClass, 2);
  ObjectHeader* h = headerOf(rcv);
  // When the receiver has named slots and its first body word is anything but false, the store
  // fails with nil as the error object before any index test.
  if (namedCountOf(h) > 0 && bodyWordsOf(h) > 0 && bodyOf(h)[0] != falseOop()) return failPrimitive(nilOop(), 2);
  bool absent;
  uint64_t e;
  ObjectHeader* page = tablePage(rcv, index, 2, true, &absent, &e);
  if (page == nullptr) return primFailureAnswer();
  if (!isSmallInteger(value) || smallIntegerValue(value) < 0 || smallIntegerValue(value) > 65535)
    return fail(primErrBadArgument, 2);
  // Immutability is tested on the page, not on the table that holds it.
  if (isImmutable(page)) return fail(primErrImmutable, 2);
  unitsOf(page)[e] = uint16_t(smallIntegerValue(value));
  return value;
}

// symbolKeyBuffer bounds the stack copy made when a two-byte key is narrowed to bytes.
enum : uint32_t { classIndexByteSymbol = 21, symbolKeyBuffer = 128 };

static oop p432(oop rcv, oop string) {
  if (!isPointers(rcv)) return fail(primErrWrongClass, 1);
  if (isImmediate(string)) return fail(primErrBadArgument, 1);
  ObjectHeader* s = headerOf(string);
  uint32_t c = classTagOf(s), target;
  const uint8_t* key;
  uint64_t keyBytes;
  uint8_t narrow[symbolKeyBuffer];
  // A key with pointers fails before its class is examined.
  if (hasPtrs(s)) return fail(primErrBadArgument, 1);
  if (c == classIndexByteString || c == classIndexByteSymbol) {
    target = classIndexByteSymbol, key = bytesOf(s), keyBytes = byteSizeOf(s);
  } else if (c == classIndexTwoByteString || c == classIndexTwoByteSymbol) {
    uint64_t n = unitCountOf(s);
    bool wide = false;
    // Stops at the first unit above 255. Such a key can only match a two-byte symbol byte for
    // byte.
    for (uint64_t i = 0; i < n && !wide; i++) wide = unitsOf(s)[i] > 255;
    if (wide) {
      target = classIndexTwoByteSymbol, key = bytesOf(s), keyBytes = byteSizeOf(s);
    } else {
      // A narrowable key longer than the 128-byte buffer fails rather than being searched.
      if (n > symbolKeyBuffer) return fail(primErrBadArgument, 1);
      // Narrowing copies each unit's low byte, so a two-byte "ab" becomes the bytes "ab" and is
      // matched against byte symbols.
      for (uint64_t i = 0; i < n; i++) narrow[i] = uint8_t(unitsOf(s)[i]);
      target = classIndexByteSymbol, key = narrow, keyBytes = n;
    }
  } else {
    return fail(primErrBadArgument, 1);
  }
  ObjectHeader* h = headerOf(rcv);
  uint64_t named = namedCountOf(h), count = indexedCountOf(h, named);
  // Immediates and elements of any other class or size are skipped. The first matching element is
  // answered, and nil is answered when none matches.
  for (uint64_t i = 0; i < count; i++) {
    oop e = bodyOf(h)[named + i];
    if (isImmediate(e)) continue;
    ObjectHeader* eh = headerOf(e);
    if (classTagOf(eh) == target && !hasPtrs(eh) && byteSizeOf(eh) == keyBytes &&
        (keyBytes == 0 || memcmp(bytesOf(eh), key, keyBytes) == 0))
      return e;
  }
  return nilOop();
}

// ---- Range copies -----------------------------------------------------------------------

// The common tests of the byte-range copies (105, 558, 559); answers the count, or -1
// when a test fails. Every failure of these primitives is code 0.
static int64_t byteCopyCount(ObjectHeader* r, oop start, oop stop, ObjectHeader* s, oop srcStart) {
  if (!isSmallInteger(start) || !isSmallInteger(stop) || !isSmallInteger(srcStart)) return -1;
  int64_t a = smallIntegerValue(start), b = smallIntegerValue(stop), c = smallIntegerValue(srcStart);
  if (c < 1 || a < 1) return -1;
  // A count of 0 is allowed, with stop equal to start minus 1. Negative counts fail.
  int64_t count = b - a + 1;
  if (count < 0) return -1;
  // The source must hold at least one byte from srcStart even when the count is 0. So srcStart one
  // past the source's end fails even for an empty copy.
  if (uint64_t(c - 1) + uint64_t(count > 1 ? count : 1) > byteSizeOf(s)) return -1;
  // Only stop is bounded against the receiver; start is known to be at least 1.
  if (b > int64_t(byteSizeOf(r))) return -1;
  return count;
}

static oop byteReplace(oop rcv, oop start, oop stop, oop src, oop srcStart, bool sameClass) {
  if (!isBytes(rcv)) return fail(primErrWrongClass, 4);
  if (!isBytes(src) || (sameClass && classTagOf(headerOf(src)) != classTagOf(headerOf(rcv))))
    return fail(primErrGeneral, 4);
  ObjectHeader *r = headerOf(rcv), *s = headerOf(src);
  int64_t count = byteCopyCount(r, start, stop, s, srcStart);
  if (count < 0) return fail(primErrGeneral, 4);
  // An empty copy answers the receiver before the immutability test, so it succeeds on an
  // immutable receiver.
  if (count == 0) return rcv;
  if (isImmutable(r)) return fail(primErrGeneral, 4);
  // memmove keeps the copy correct when the source is the receiver and the ranges overlap.
  memmove(bytesOf(r) + smallIntegerValue(start) - 1, bytesOf(s) + smallIntegerValue(srcStart) - 1, uint64_t(count));
  return rcv;
}
static oop p105(oop rcv, oop a, oop b, oop src, oop c) { return byteReplace(rcv, a, b, src, c, true); }
static oop p559(oop rcv, oop a, oop b, oop src, oop c) { return byteReplace(rcv, a, b, src, c, false); }

static oop p558(oop rcv, oop start, oop stop, oop src, oop srcStart, oop map) {
  if (!isBytes(rcv)) return fail(primErrWrongClass, 5);
  // The map must be a 512-byte byte object, read as 256 16-bit entries indexed by source byte.
  if (!isBytes(src) || !isTablePage(map)) return fail(primErrGeneral, 5);
  ObjectHeader *r = headerOf(rcv), *s = headerOf(src);
  int64_t count = byteCopyCount(r, start, stop, s, srcStart);
  if (count < 0) return fail(primErrGeneral, 5);
  if (count == 0) return rcv;
  if (isImmutable(r)) return fail(primErrGeneral, 5);
  const uint16_t* table = unitsOf(headerOf(map));
  int64_t a = smallIntegerValue(start), c = smallIntegerValue(srcStart);
  uint8_t* to = bytesOf(r) + a - 1;
  const uint8_t* from = bytesOf(s) + c - 1;
  // Copying within one object to a later, overlapping start has to run from the end. Otherwise,
  // copying 1 to 4 into 2 to 5 would overwrite source bytes before they are read.
  bool downward = r == s && c < a && a <= c + count;
  for (int64_t k = 0; k < count; k++) {
    int64_t i = downward ? count - 1 - k : k;
    uint16_t m = table[from[i]];
    // Stops at the first mapped value over 255. Bytes already written by earlier steps stay
    // written.
    if (m > 255) return fail(primErrGeneral, 5);
    to[i] = uint8_t(m);
  }
  // When requests are pending, the receiver is answered through commitPrimitiveAndHandleRequests
  // rather than returned directly.
  if (anyRequestsPending()) return commitPrimitiveAndHandleRequests(rcv);
  return rcv;
}

oop primTwoByteReplace(oop rcv, oop start, oop stop, oop src, oop srcStart) {
  if (!isBytes(rcv)) return fail(primErrWrongClass, 4);
  // Every argument test here fails as a bad argument, including the index tests. This differs from
  // the other copies.
  if (isImmediate(src) || classTagOf(headerOf(src)) != classTagOf(headerOf(rcv)) || hasPtrs(headerOf(src)) ||
      !isSmallInteger(start) || !isSmallInteger(stop) || !isSmallInteger(srcStart))
    return fail(primErrBadArgument, 4);
  ObjectHeader *r = headerOf(rcv), *s = headerOf(src);
  int64_t a = smallIntegerValue(start), b = smallIntegerValue(stop), c = smallIntegerValue(srcStart);
  int64_t count = b - a + 1;
  if (a < 1 || b < 1 || c < 1 || count < 0) return fail(primErrBadArgument, 4);
  // Counts are in two-byte units. The source must hold exactly count units from srcStart, with no
  // minimum of one as in the byte copies.
  if (uint64_t(b) > unitCountOf(r) || uint64_t(c - 1) + uint64_t(count) > unitCountOf(s))
    return fail(primErrBadArgument, 4);
  if (count == 0) return rcv;
  if (isImmutable(r)) return fail(primErrImmutable, 4);
  // The unit count is doubled to get the byte length for memmove.
  memmove(unitsOf(r) + a - 1, unitsOf(s) + c - 1, uint64_t(count) * 2);
  return rcv;
}

static void rememberHolderOfAnything(ObjectHeader* h, int line) {
  // Used after a bulk copy whose stored values were not each checked. While incremental marking
  // runs, a holder that is already marked is passed to incMarkObj again so its new contents can be
  // reached.
  if (incCollector.currentIncGCState == incGCMarking && isMarked(h)) incMarkObj(oopOf(h));
  // The holder goes into the remembered table unless it is already there. Permanent holders also
  // go into the old table, and any failed registration is reported with the caller's line.
  if (!inRt(h) && !registerInRt(h)) reportStoreCheckFailure(subscriptFile, line);
  if (isPermObject(h) && !isInOldRt(h) && !registerInOldRt(h)) reportStoreCheckFailure(subscriptFile, line);
}

static oop p450(oop rcv, oop start, oop stop, oop src, oop srcStart) {
  if (!isPointers(rcv)) return fail(primErrWrongClass, 4);
  if (isImmediate(src) || classTagOf(headerOf(src)) != classTagOf(headerOf(rcv)) || !hasPtrs(headerOf(src)) ||
      !isSmallInteger(start) || !isSmallInteger(stop) || !isSmallInteger(srcStart))
    return fail(primErrBadArgument, 4);
  ObjectHeader *r = headerOf(rcv), *s = headerOf(src);
  // Both objects share a class, so the receiver's named count is used to offset into both bodies.
  uint64_t n = namedCountOf(r);
  int64_t a = smallIntegerValue(start), b = smallIntegerValue(stop), c = smallIntegerValue(srcStart);
  int64_t count = b - a + 1;
  if (c < 1 || a < 1 || count < 0 || uint64_t(c - 1) + uint64_t(count > 1 ? count : 1) > indexedCountOf(s, n) ||
      uint64_t(b) > indexedCountOf(r, n))
    return fail(primErrIndex, 4);
  if (count == 0) return rcv;
  if (isImmutable(r)) return fail(primErrImmutable, 4);
  // Copies whole words, 8 bytes per slot, and memmove tolerates overlap when the source is the
  // receiver.
  memmove(bodyOf(r) + n + a - 1, bodyOf(s) + n + c - 1, uint64_t(count) * 8);
  // Whole-range remembering is skipped for a copy within one object and for a receiver that is a
  // new object.
  if (r != s && !isNewObject(rcv)) rememberHolderOfAnything(r, __LINE__);
  return rcv;
}

// ---- Machine numbers at byte offsets ------------------------------------------------------

// The offset of a w-byte element at 1-based byte I of a byte receiver: index (3) and bounds
// (6) tested; -1 after a failure. valueOk false fails 3 with the index (the integer stores).
static int64_t elementOffset(oop rcv, oop index, uint64_t w, uint64_t numArgs, bool valueOk = true) {
  // A refused store value fails with the same code as a bad index, and before the bound test.
  if (!isSmallInteger(index) || !valueOk) return fail(primErrBadArgument, numArgs), -1;
  int64_t i = smallIntegerValue(index);
  // All w bytes must fit. In an 8-byte object a 4-byte element at byte 5 fits (4 + 4 = 8), but at
  // byte 6 it fails.
  if (i < 1 || uint64_t(i) - 1 + w > byteSizeOf(headerOf(rcv))) return fail(primErrIndex, numArgs), -1;
  return i - 1;
}

template <typename T>
static T readAt(oop rcv, int64_t offset) {
  T v;
  // memcpy allows reads at any byte offset regardless of alignment.
  memcpy(&v, bytesOf(headerOf(rcv)) + offset, sizeof v);
  return v;
}

template <typename T>
static oop readElement(oop rcv, oop index) {
  if (!isBytes(rcv)) return fail(primErrWrongClass, 1);
  int64_t p = elementOffset(rcv, index, sizeof(T), 1);
  if (p < 0) return primFailureAnswer();
  T v = readAt<T>(rcv, p);
  // Only the unsigned 64-bit case needs cUnsignedToOop; every narrower or signed value fits int64.
  // T(-1) > T(0) is true only for unsigned T.
  oop answer = sizeof(T) == 8 && T(-1) > T(0) ? cUnsignedToOop(uint64_t(v)) : cSignedToOop(int64_t(v));
  // A zero answer from the conversion is treated as an allocation failure.
  return answer != 0 ? answer : fail(primErrNoSpace, 1);
}

// Stores of integers: value range [low, high] tested with the index.
template <typename T>
static oop storeInteger(oop rcv, oop index, oop value, bool valueOk, T v) {
  if (!isBytes(rcv)) return fail(primErrWrongClass, 2);
  int64_t p = elementOffset(rcv, index, sizeof(T), 2, valueOk);
  if (p < 0) return primFailureAnswer();
  // The value has already been converted by the caller. It is written only after the index, value
  // and bound tests and the immutability test have all passed.
  if (isImmutable(headerOf(rcv))) return fail(primErrImmutable, 2);
  memcpy(bytesOf(headerOf(rcv)) + p, &v, sizeof v);
  return value;
}

static bool smallIntegerIn(oop v, int64_t low, int64_t high) {
  return isSmallInteger(v) && smallIntegerValue(v) >= low && smallIntegerValue(v) <= high;
}

static oop p540(oop rcv, oop i) { return readElement<uint16_t>(rcv, i); }
static oop p542(oop rcv, oop i) { return readElement<int16_t>(rcv, i); }
static oop p544(oop rcv, oop i) { return readElement<uint32_t>(rcv, i); }
static oop p546(oop rcv, oop i) { return readElement<int32_t>(rcv, i); }
static oop p552(oop rcv, oop i) { return readElement<uint64_t>(rcv, i); }
static oop p554(oop rcv, oop i) { return readElement<int64_t>(rcv, i); }

static oop p541(oop rcv, oop i, oop v) {
  // smallIntegerValue is taken even for a rejected value, but storeInteger fails before anything
  // is written when ok is false.
  bool ok = smallIntegerIn(v, 0, 65535);
  return storeInteger<uint16_t>(rcv, i, v, ok, uint16_t(smallIntegerValue(v)));
}
static oop p543(oop rcv, oop i, oop v) {
  bool ok = smallIntegerIn(v, -32768, 32767);
  return storeInteger<int16_t>(rcv, i, v, ok, int16_t(smallIntegerValue(v)));
}
static oop p545(oop rcv, oop i, oop v) {
  uint32_t x = 0;
  // oopToQ32 reports whether v is representable in 32 bits. x stays 0 when it is not, and the
  // store then fails.
  bool ok = oopToQ32(v, &x);
  return storeInteger<uint32_t>(rcv, i, v, ok, x);
}
static oop p547(oop rcv, oop i, oop v) {
  int32_t x = 0;
  bool ok = oopToSq32(v, &x);
  return storeInteger<int32_t>(rcv, i, v, ok, x);
}
static oop p553(oop rcv, oop i, oop v) {
  uint64_t x = 0;
  bool ok = oopToQ64(v, &x);
  return storeInteger<uint64_t>(rcv, i, v, ok, x);
}
static oop p555(oop rcv, oop i, oop v) {
  int64_t x = 0;
  bool ok = oopToSq64(v, &x);
  return storeInteger<int64_t>(rcv, i, v, ok, x);
}

// A boxed float: class, immutable, one body word holding bytes bytes of bits.
static oop boxFloat(uint32_t classTag, uint64_t bits, uint64_t bytes, uint64_t numArgs) {
  // Tries the inline eden allocation first, then allocSmallObj. The box is created immutable and
  // is not filled before its one word is written.
  ObjectHeader* h = allocInEdenInline(classTag, 0, bytes, isImmutableBit, noFill);
  if (h == nullptr) h = allocSmallObj(classTag, 0, bytes, isImmutableBit, noFill);
  if (h == nullptr) return fail(primErrNoSpace, numArgs);
  bodyOf(h)[0] = bits;
  return oopOf(h);
}

static oop p548(oop rcv, oop i) {
  if (!isBytes(rcv)) return fail(primErrWrongClass, 1);
  int64_t p = elementOffset(rcv, i, 4, 1);
  if (p < 0) return primFailureAnswer();
  float f = readAt<float>(rcv, p);
  // A non-finite value fails unless the IEEEInfNaN option is set. Otherwise the raw 32 bits are
  // boxed unchanged.
  if (!std::isfinite(f) && !engineOptions.IEEEInfNaN) return fail(primErrGeneral, 1);
  return boxFloat(classIndexFloat, readAt<uint32_t>(rcv, p), 4, 1);
}

static oop p550(oop rcv, oop i) {
  if (!isBytes(rcv)) return fail(primErrWrongClass, 1);
  int64_t p = elementOffset(rcv, i, 8, 1);
  if (p < 0) return primFailureAnswer();
  double d = readAt<double>(rcv, p);
  // Values that fit a SmallDouble are answered without allocating, before the finiteness test.
  if (fitsSmallDouble(d)) return smallDoubleFor(d);
  if (!std::isfinite(d) && !engineOptions.IEEEInfNaN) return fail(primErrGeneral, 1);
  return boxFloat(classIndexDouble, doubleBits(d), 8, 1);
}

static bool isBoxOf(oop v, uint32_t classTag) {
  // Requires a byte object of the exact class with at least 8 bytes for Double, or 4 for Float.
  return isHeapObject(v) && classTagOf(headerOf(v)) == classTag && !hasPtrs(headerOf(v)) &&
         byteSizeOf(headerOf(v)) >= (classTag == classIndexDouble ? 8u : 4u);
}

static oop p549(oop rcv, oop i, oop v) {
  if (!isBytes(rcv)) return fail(primErrWrongClass, 2);
  int64_t p = elementOffset(rcv, i, 4, 2);
  if (p < 0) return primFailureAnswer();
  // Here immutability is tested before the value, unlike storeInteger, which tests the value with
  // the index.
  if (isImmutable(headerOf(rcv))) return fail(primErrImmutable, 2);
  float f;
  // Only SmallIntegers (converted, possibly rounding) and boxed Floats are accepted; Doubles are
  // refused.
  if (isSmallInteger(v)) f = float(smallIntegerValue(v));
  else if (isBoxOf(v, classIndexFloat)) memcpy(&f, bodyOf(headerOf(v)), 4);
  else return fail(primErrBadArgument, 2);
  memcpy(bytesOf(headerOf(rcv)) + p, &f, 4);
  return v;
}

static oop p551(oop rcv, oop i, oop v) {
  if (!isBytes(rcv)) return fail(primErrWrongClass, 2);
  int64_t p = elementOffset(rcv, i, 8, 2);
  if (p < 0) return primFailureAnswer();
  if (isImmutable(headerOf(rcv))) return fail(primErrImmutable, 2);
  double d;
  float f;
  // Accepts SmallInteger, SmallDouble, boxed Double, and boxed Float widened to double.
  if (isSmallInteger(v)) d = double(smallIntegerValue(v));
  else if (isSmallDouble(v)) d = loadSmallDoubleFromOop(v);
  else if (isBoxOf(v, classIndexDouble)) memcpy(&d, bodyOf(headerOf(v)), 8);
  else if (isBoxOf(v, classIndexFloat)) memcpy(&f, bodyOf(headerOf(v)), 4), d = f;
  else return fail(primErrBadArgument, 2);
  memcpy(bytesOf(headerOf(rcv)) + p, &d, 8);
  return v;
}

// ---- Registration -----------------------------------------------------------------------

void initSubscriptPrims() {
  // Each row gives the primitive number, its function, its argument count (not counting the
  // receiver) and a description.
  const PrimRow rows[] = {
      cPrim(60, p60, 1, "basic at:"),
      cPrim(61, p61, 2, "basic at:put:"),
      cPrim(62, p62, 0, "basic size"),
      cPrim(63, p63, 1, "byte at:"),
      cPrim(64, p64, 2, "byte at:put:"),
      cPrim(73, p73, 1, "instVarAt:"),
      cPrim(74, p74, 2, "instVarAt:put:"),
      cPrim(105, p105, 4, "replaceFrom:to:with:startingAt:"),
      cPrim(160, p160, 2, "basic at: of the first argument"),
      cPrim(161, p161, 3, "basic at:put: of the first argument"),
      cPrim(162, p162, 1, "basic size of the argument"),
      cPrim(173, p173, 2, "instVarAt: of the first argument"),
      cPrim(174, p174, 3, "instVarAt:put: of the first argument"),
      cPrim(223, p223, 1, "byte equality"),
      cPrim(342, p342, 1, "byte at:, bytes"),
      cPrim(343, p343, 2, "byte at:put:, bytes"),
      cPrim(344, p344, 3, "two-byte forward search"),
      cPrim(345, p345, 3, "two-byte backward search"),
      cPrim(410, p410, 0, "as SmallInteger bits"),
      cPrim(411, p411, 1, "Character of code"),
      cPrim(412, p412, 1, "two-byte at"),
      cPrim(413, p413, 2, "two-byte at:put"),
      cPrim(417, p417, 1, "three-way compare"),
      cPrim(418, p418, 3, "byte forward search"),
      cPrim(419, p419, 3, "byte backward search"),
      cPrim(420, p420, 1, "byte at: of a byte string"),
      cPrim(421, p421, 2, "byte at:put: of a byte string"),
      cPrim(422, p422, 4, "replace the first occurrence"),
      cPrim(423, p423, 1, "two-byte at"),
      cPrim(424, p424, 2, "two-byte at:put"),
      cPrim(425, p425, 1, "paged 16-bit table at:"),
      cPrim(426, p426, 2, "paged 16-bit table at:put:"),
      cPrim(432, p432, 1, "symbol search"),
      cPrim(450, p450, 4, "replaceFrom:to:with:startingAt:, pointers"),
      cPrim(534, p534, 0, "is immediate in new space"),
      cPrim(540, p540, 1, "unsigned 16-bit at byte offset"),
      cPrim(541, p541, 2, "store an unsigned 16-bit integer"),
      cPrim(542, p542, 1, "signed 16-bit at byte offset"),
      cPrim(543, p543, 2, "store a signed 16-bit integer"),
      cPrim(544, p544, 1, "unsigned 32-bit at byte offset"),
      cPrim(545, p545, 2, "store an unsigned 32-bit integer"),
      cPrim(546, p546, 1, "signed 32-bit at byte offset"),
      cPrim(547, p547, 2, "store a signed 32-bit integer"),
      cPrim(548, p548, 1, "32-bit float at byte offset"),
      cPrim(549, p549, 2, "store a 32-bit float"),
      cPrim(550, p550, 1, "64-bit float at byte offset"),
      cPrim(551, p551, 2, "store a 64-bit float"),
      cPrim(552, p552, 1, "unsigned 64-bit at byte offset"),
      cPrim(553, p553, 2, "store an unsigned 64-bit integer"),
      cPrim(554, p554, 1, "signed 64-bit at byte offset"),
      cPrim(555, p555, 2, "store a signed 64-bit integer"),
      cPrim(558, p558, 5, "replaceFrom:to:with:startingAt:, bytes"),
      cPrim(559, p559, 4, "replaceFrom:to:with:startingAt:, any byte source"),
  };
  // Adding or removing a row requires updating this count, or the build stops.
  static_assert(sizeof rows / sizeof rows[0] == 53, "53 indexed-access primitives");
  // The file name passed with the rows lets registration identify this set.
  addPrimRows(rows, "src/prim/prSubscript.cpp");
}
