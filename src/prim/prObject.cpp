// Primitives: the object primitives.
// Owns no global record. Prefix: none.
#include "prim/prObject.h"

#include "ext/exError.h"
#include "ext/exPrimTable.h"
#include "mman/mmFixedSpace.h"
#include "mman/mmIncGC.h"
#include "mman/mmLargeSpace.h"
#include "mman/mmNewSpace.h"
#include "mman/mmOldSpace.h"
#include "mman/mmPermSpace.h"
#include "mman/mmRt.h"
#include "mman/mmSysOop.h"
#include "stack/nsupport.h"
#include "stack/stackframe.h"

// Each failure in this file goes through this helper. It turns a primitive error code into the
// failure answer and passes along the primitive's argument count, so each caller must give the
// count its table row declares.
static oop fail(uint32_t code, uint64_t numArgs) { return failPrimitive(primErrorAt(code), numArgs); }

// ---- Identity and class -------------------------------------------------------------------

static oop p75(oop rcv) {
  // Immediates have no header and so no hash to give. Unlike the read in 1061, this goes through
  // getObjHash, the path whose table row speaks of an assigned hash.
  if (isImmediate(rcv)) return fail(primErrWrongClass, 0);
  return smallIntegerFor(getObjHash(headerOf(rcv)));
}
// Comparison is on the raw oop words, so two immediates are the same only when their bits are
// equal.
static oop p109(oop rcv, oop a) { return booleanOop(rcv != a); }
static oop p110(oop rcv, oop a) { return booleanOop(rcv == a); }
static oop p111(oop rcv) { return classOf(rcv); }
// The receiver is ignored. The failure passes 1 as the argument count because this primitive takes
// one argument.
static oop p175(oop, oop a) {
  if (isImmediate(a)) return fail(primErrWrongClass, 1);
  return smallIntegerFor(getObjHash(headerOf(a)));
}
// Immediates count as immutable without any header bit. Heap objects count as immutable only when
// their header flag is set.
static bool immutableOop(oop o) { return isImmediate(o) || isImmutable(headerOf(o)); }
static oop p176(oop, oop a) { return booleanOop(immutableOop(a)); }
// Like 109 and 110, but on two arguments, with the receiver ignored.
static oop p209(oop, oop a, oop b) { return booleanOop(a != b); }
static oop p210(oop, oop a, oop b) { return booleanOop(a == b); }
static oop p211(oop, oop a) { return classOf(a); }
static oop p1063(oop rcv) { return booleanOop(immutableOop(rcv)); }
static oop p1065(oop) { return maximumIdentityHashValue(); }

// Immediates answer true, since 1061 derives a hash from their own bits. A heap object answers
// true only when its stored hash is nonzero, and 1061 fails on that same zero.
static oop p1060(oop rcv) { return booleanOop(isImmediate(rcv) || hashOf(headerOf(rcv)) != 0); }

static oop p1061(oop rcv) {
  // SmallIntegers answer themselves unchanged. Other immediates keep their value bits and only
  // swap their tag.
  if (isSmallInteger(rcv)) return rcv;
  if (isImmediate(rcv)) return (rcv & ~oopTagMask) | oopTagSmallInteger;  // oop >> 3 as a SmallInteger
  // A stored hash of 0 fails the primitive rather than assigning one, which keeps this primitive
  // free of side effects.
  uint32_t hash = hashOf(headerOf(rcv));
  return hash != 0 ? smallIntegerFor(hash) : fail(primErrWrongClass, 0);
}

// A class entered in the class table under its hash.
static bool isEnteredClass(oop o) {
  // The page test classTable[hash >> 10] comes before classAt, through the order of the && chain.
  // For example, hash 2050 is checked on page 2 before slot 2050 is read.
  uint32_t hash = hashOf(headerOf(o));
  return hash != 0 && hash < classIndexLimit && classTable[hash >> 10] != nullptr && classAt(hash) == o;
}

static oop p1062(oop rcv, oop value) {
  // The receiver fails as the wrong class. This primitive has one argument, so 1 is passed.
  if (isImmediate(rcv)) return fail(primErrWrongClass, 1);
  if (!isSmallInteger(value)) return fail(primErrBadArgument, 1);
  ObjectHeader* h = headerOf(rcv);
  // Only the masked low bits are kept. If the mask is the low 20 bits that the table row
  // describes, 1048577 stores 1. A negative value is taken as two's complement first, so -1 stores
  // the mask itself.
  uint32_t hash = uint32_t(uint64_t(smallIntegerValue(value)) & identityHashMax);
  // An entered class is found in the class table by its hash. The primitive therefore accepts only
  // the value it already has, and would otherwise detach the class from its slot.
  if (isEnteredClass(rcv) && hash != hashOf(h)) return fail(primErrNotHere, 1);
  setHash(h, hash);
  // The answer is read back from the header rather than taken from the computed value.
  return smallIntegerFor(getObjHash(h));
}

static oop p1075(oop rcv) {
  if (isImmediate(rcv)) return fail(primErrWrongClass, 0);
  // ensureClassIndex answers a nonzero oop as its error. On success the receiver's hash is its
  // class-table index, and that is what gets answered.
  if (oop error = ensureClassIndex(rcv)) return failPrimitive(error, 0);
  return smallIntegerFor(hashOf(headerOf(rcv)));
}

// ---- Immutability -------------------------------------------------------------------------

// Sets or clears the immutability of o to v (177 on its first argument, 1064 on the
// receiver); answers the previous state.
static oop setImmutability(oop o, oop v, uint64_t numArgs) {
  // Any argument other than true or false fails before the object is touched.
  if (v != trueOop() && v != falseOop()) return fail(primErrBadArgument, numArgs);
  if (v == falseOop()) {
    // Immediates cannot be made mutable. Objects tagged as class-table pages always refuse to be
    // cleared.
    if (isImmediate(o) || classTagOf(headerOf(o)) == classIndexClassTablePage) return fail(primErrWrongClass, numArgs);
    oop previous = booleanOop(isImmutable(headerOf(o)));
    clearFlag(headerOf(o), isImmutableBit);
    return previous;
  }
  // An immediate is already immutable, so its previous state is reported as true.
  if (isImmediate(o)) return trueOop();
  ObjectHeader* h = headerOf(o);
  oop previous = booleanOop(isImmutable(h));
  // Tags above classIndexHybridBlockContext need no context handling. The flag is set directly.
  if (classTagOf(h) > classIndexHybridBlockContext) {
    setFlag(h, isImmutableBit);
    return previous;
  }
  // A context still living in a stack frame is made a stable heap context first (a dead
  // hybrid one becomes stable on the spot).
  if (isLiveHybrid(o)) {
    commitPrimitive(o);
    // A result of 0 means the stable context could not be made. The flag is set only after
    // success, so a failure leaves the object mutable.
    if (stabilizeThisContext(o, 1) == 0) return fail(primErrNoSpace, numArgs);
    setFlag(h, isImmutableBit);
    // Once the primitive has been committed, the previous state is answered through
    // commitPrimitiveAndHandleRequests instead of a plain return.
    return commitPrimitiveAndHandleRequests(previous);
  }
  setFlag(h, isImmutableBit);
  return previous;
}
// 177 works on its first argument and passes 2 as the argument count. 1064 works on the receiver
// and passes 1.
static oop p177(oop, oop o, oop v) { return setImmutability(o, v, 2); }
static oop p1064(oop rcv, oop v) { return setImmutability(rcv, v, 1); }

// ---- Changing the class of an instance ------------------------------------------------------

static bool wasWeak(const ObjectHeader* h) { return isGCSpecial(h) && !isEphemeron(h); }

// Steps shared by 535 and 536 once the shapes agree: immutability, the perm object's old
// remembered-table entry and the incremental barrier. 0 when the primitive has failed.
static bool prepareClassChange(ObjectHeader* o, uint64_t numArgs) {
  // An immutable object keeps its class. The perm object's old remembered-table entry is made
  // before the class changes, and a failed registration fails the primitive. Callers answer
  // primFailureAnswer when this returns false.
  if (isImmutable(o)) return fail(primErrImmutable, numArgs), false;
  if (isPermObject(o) && !isInOldRt(o) && !registerInOldRt(o)) return fail(primErrGeneral, numArgs), false;
  return true;
}
static oop p536(oop rcv, oop obj) {
  // The receiver must be a pointer object with a SmallInteger in its format slot, or it cannot be
  // read as a class.
  if (!isHeapObject(rcv) || !hasPtrs(headerOf(rcv)) || bodyWordsOf(headerOf(rcv)) <= classFormatSlot ||
      !isSmallInteger(slotOf(rcv, classFormatSlot)))
    return fail(primErrWrongClass, 1);
  if (isImmediate(obj)) return fail(primErrBadArgument, 1);
  ObjectHeader *c = headerOf(rcv), *o = headerOf(obj);
  uint64_t f = classFormatOf(rcv), named = formatNamedSlots(f), slots = bodyWordsOf(o);
  uint32_t index = hashOf(c);
  bool ok;
  // For pointer objects, the argument must not be a kernel object. An indexable class needs at
  // least its named slots and no ephemeron; a fixed class needs the exact count. For example, with
  // 3 named slots, a 4-word object passes only when the class is indexable. Byte objects need a
  // non-pointer indexable format.
  if (index >= 1 && index <= classIndexHybridBlockContext) ok = false;  // kernel classes adopt nothing
  else if (hasPtrs(o))
    ok = (f & formatPointers) && classTagOf(o) > classIndexHybridBlockContext &&
         ((f & formatIndexable) ? slots >= named && !isEphemeron(o) : slots == named);
  else
    ok = (f & (formatIndexable | formatPointers)) == formatIndexable;
  if (!ok) return fail(primErrBadArgument, 1);
  if (!prepareClassChange(o, 1)) return primFailureAnswer();
  // Index 0 means the class has no class-table entry yet. It is entered here, and its hash is
  // re-read as the new index.
  if (index == 0) {
    oop error = enterIntoClassTable(rcv);
    if (error != 0) return failPrimitive(error, 1);
    index = hashOf(c);
  }
  // The barrier runs and the old weak and ephemeron kinds are captured before the tag and flags
  // change. This is why incGCObjClassChanged learns what the object was.
  incGCClassBarrier(o, rcv);
  bool weak = wasWeak(o), eph = isEphemeron(o);
  setClassTag(o, index);
  if (hasPtrs(o)) {
    // Of the format's header flags, only the GC-special and ephemeron bits are carried over. Other
    // header flags stay as they were.
    uint64_t flags = headerFlagsForFormat(f) & (isGCSpecialBit | ephemeronNotWeakBit);
    o->flags = (o->flags & ~(isGCSpecialBit | ephemeronNotWeakBit)) | flags;
    // A named-slot count below indexabilityAskClass is stored directly, so 5 named slots store 5.
    // Larger counts store the marker, and readers then look at the class format instead.
    setIndexability(o, uint32_t(named < indexabilityAskClass ? named : uint64_t(indexabilityAskClass)));
    incGCObjClassChanged(obj, weak, eph);
  }
  return rcv;
}

static oop p535(oop rcv, oop a) {
  // Both objects must be ordinary, non-kernel instances. The receiver fails as the wrong class and
  // the argument as a bad argument.
  if (isImmediate(rcv) || classTagOf(headerOf(rcv)) <= classIndexHybridBlockContext) return fail(primErrWrongClass, 1);
  if (isImmediate(a) || classTagOf(headerOf(a)) <= classIndexHybridBlockContext) return fail(primErrBadArgument, 1);
  ObjectHeader *o = headerOf(rcv), *s = headerOf(a);
  // Pointer and byte objects cannot take each other's class, since their bodies are read
  // differently.
  if (hasPtrs(o) != hasPtrs(s)) return fail(primErrBadArgument, 1);
  oop cls = classOfHeader(s);
  if (hasPtrs(o)) {
    uint64_t f = classFormatOf(cls), words = bodyWordsOf(s);
    uint32_t ix = indexabilityOf(s);
    // The argument has no indexed part when its indexability is the marker or reaches its whole
    // body. Then a fixed class needs the receiver's size to match exactly.
    bool noIndexed = ix == indexabilityAskClass || ix >= words;
    bool ok;
    if (noIndexed && !(f & formatIndexable)) {
      ok = bodyWordsOf(o) == words;
    } else {
      // Otherwise the named count comes from the argument's own header, or from the class format
      // when the header holds the marker. The receiver must have at least that many words and must
      // not be an ephemeron.
      uint64_t named = ix == indexabilityAskClass ? formatNamedSlots(f) : ix;
      ok = !isEphemeron(o) && bodyWordsOf(o) >= named;
    }
    if (!ok) return fail(primErrBadArgument, 1);
  }
  if (!prepareClassChange(o, 1)) return primFailureAnswer();
  incGCClassBarrier(o, cls);
  bool weak = wasWeak(o), eph = isEphemeron(o);
  setClassTag(o, classTagOf(s));
  if (hasPtrs(o)) {
    // The receiver takes the argument's GC bits and indexability, so its layout reads the same
    // way. Byte objects change only their tag.
    uint64_t copied = isGCSpecialBit | ephemeronNotWeakBit | indexabilityMask;
    o->flags = (o->flags & ~copied) | (s->flags & copied);
    incGCObjClassChanged(rcv, weak, eph);
  }
  return rcv;
}

void initObjectPrims() {
  // Each row gives the number, the function, the argument count that the failures above repeat,
  // and a description. The rows are registered under this file's path.
  const PrimRow rows[] = {
      cPrim(75, p75, 0, "identity hash of the receiver as a SmallInteger, assigned"),
      cPrim(109, p109, 1, "true when receiver and argument are different oops"),
      cPrim(110, p110, 1, "true when they are the same oop"),
      cPrim(111, p111, 0, "class of the receiver"),
      cPrim(175, p175, 1, "identity hash of the argument"),
      cPrim(176, p176, 1, "true when the argument is immutable"),
      cPrim(177, p177, 2, "set or clear immutability of the first argument to the"),
      cPrim(209, p209, 2, "true when the two arguments are different oops"),
      cPrim(210, p210, 2, "true when the two arguments are the same oop"),
      cPrim(211, p211, 1, "class of the argument"),
      cPrim(535, p535, 1, "change the receiver's class to the class of the argument"),
      cPrim(536, p536, 1, "the receiver, a class, adopts the argument as its instance"),
      cPrim(1060, p1060, 0, "true when the receiver has an identity hash"),
      cPrim(1061, p1061, 0, "the receiver's existing hash without assigning one"),
      cPrim(1062, p1062, 1, "set the receiver's identity hash to the argument's low 20"),
      cPrim(1063, p1063, 0, "true when the receiver is immutable"),
      cPrim(1064, p1064, 1, "set or clear the receiver's immutability to the argument"),
      cPrim(1065, p1065, 0, "1048575, the largest identity hash"),
      cPrim(1075, p1075, 0, "the receiver's class index"),
  };
  addPrimRows(rows, "src/prim/prObject.cpp");
}
