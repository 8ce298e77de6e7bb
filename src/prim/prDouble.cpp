// Primitives: Double primitives 560-589 and 849, and the shared floating-point helpers.
// Owns no global record. Prefix: none (initDoublePrims, castOopToFiniteDouble, newDoubleBox, ...).
#include "prim/prDouble.h"

#include <cmath>

#include "ext/exOption.h"
#include "ext/exPrimTable.h"
#include "mman/mmAllocate.h"
#include "mman/mmNewSpace.h"
#include "mman/mmPrimUtil.h"
#include "mman/mmSysOop.h"

// A SmallInteger is converted by a plain cast, so magnitudes above 2^53 are rounded to the nearest
// double. SmallIntegers and SmallDoubles skip the finiteness test, and only the boxed kinds can be
// rejected for being infinite or NaN.
int castOopToFiniteDouble(oop o, double* out) {
  if (isSmallInteger(o)) {
    *out = double(smallIntegerValue(o));
    return 1;
  }
  if (isSmallDouble(o)) {
    *out = loadSmallDoubleFromOop(o);
    return 1;
  }
  // A Float widens to binary64 exactly, so the single finiteness test after the conversion covers
  // both box kinds.
  double d;
  if (isFloatObject(o))
    d = floatValueOf(o);
  else if (isDoubleObject(o))
    d = doubleValueOf(o);
  else
    return 0;
  // An infinity or NaN answers 0 and leaves *out unwritten.
  if (!isFiniteDouble(d)) return 0;
  *out = d;
  return 1;
}

// Unlike castOopToFiniteDouble, infinities and NaNs pass through here; answerDouble later decides
// whether such a result may be answered.
bool doubleArgumentOf(oop a, double* out) {
  if (isSmallInteger(a)) *out = double(smallIntegerValue(a));
  else if (isSmallDouble(a)) *out = loadSmallDoubleFromOop(a);
  else if (isDoubleObject(a)) *out = doubleValueOf(a);
  else if (isFloatObject(a)) *out = floatValueOf(a);
  else return false;
  return true;
}

// A bump allocation in eden writes the whole box; the general route is the fallback.
static oop newBox(uint32_t tag, uint64_t bytes, uint64_t word) {
  // The header carries isImmutableBit, and noFill leaves the body unwritten, so the store below
  // must always follow a successful allocation.
  ObjectHeader* h = allocInEdenInline(tag, 0, bytes, isImmutableBit, noFill);
  if (h == nullptr) h = allocSmallObj(tag, 0, bytes, isImmutableBit, noFill);
  if (h == nullptr) return 0;
  // The Float box receives its 32 bits zero-extended into the word, so the upper half of that word
  // is zero.
  bodyOf(h)[0] = word;
  return oopOf(h);
}
oop newDoubleBox(double d) { return newBox(classIndexDouble, 8, doubleBits(d)); }
oop newFloatBox(float f) { return newBox(classIndexFloat, 4, floatBits(f)); }

// e >= 60 means |d| >= 2^60; infinities and NaNs have e = 1024, so they fail too. e < 0 means |d|
// < 1, which answers 0 without converting: -0.7 has e = -1 and gives 0, while 2^60 has e = 60 and
// fails.
bool truncatedToSmallInteger(double d, int64_t* out) {
  int e = doubleActualExponent(d);
  if (e >= 60) return false;
  *out = e < 0 ? 0 : int64_t(d);
  return true;
}

// |d| < 0.5 answers 0; else the integer part moves one away from zero when the fraction
// (exact: d - trunc(d)) is at least one half. Adding 0.5 first would round the sum itself
// for odd integers in [2^52, 2^53) and answer one too many.
bool roundedHalfAwayFromZero(double d, int64_t* out) {
  // An exponent below -1 means |d| < 0.25·2 = 0.5, which covers zeros and subnormals as well, so
  // these answer 0 before the finiteness test.
  if (doubleActualExponent(d) < -1) {
    *out = 0;
    return true;
  }
  if (!isFiniteDouble(d)) return false;
  // The subtraction d - t is exact. For example, -2.5 gives t = -2 and f = -0.5, so t becomes -3,
  // while 2.4999 keeps t = 2.
  double t = std::trunc(d), f = d - t;
  if (f >= 0.5) t += 1;
  if (f <= -0.5) t -= 1;
  // t is already integral here, so this call only applies the 2^60 range check and the conversion.
  return truncatedToSmallInteger(t, out);
}

// ---- Double primitives ----------------------------------------------------------------------

// A result as the Double primitives answer it: the immediate when it has one, else a box;
// infinities and NaNs only with IEEEInfNaN.
static oop answerDouble(double r, uint64_t numArgs) {
  // Without IEEEInfNaN, an infinite or NaN result fails with the caller's argument count.
  if (!isFiniteDouble(r) && !engineOptions.IEEEInfNaN) return floatFail(numArgs);
  // The immediate form is preferred, and a box is made only when the value has no SmallDouble
  // encoding.
  if (fitsSmallDouble(r)) return smallDoubleFor(r);
  oop box = newDoubleBox(r);
  return box != 0 ? box : floatFail(numArgs);
}

// The boxed Double: any number argument (SmallInteger, SmallDouble, Double, Float) taken to
// binary64; results as answerDouble gives them.
struct BoxedDouble {
  typedef double Value;
  static bool isReceiver(oop o) { return isDoubleObject(o); }
  static double valueOf(oop o) { return doubleValueOf(o); }
  static bool argument(oop, oop a, double* out) { return doubleArgumentOf(a, out); }
  static oop answer(double r, uint64_t numArgs) { return answerDouble(r, numArgs); }
  // With this false, a negative base with a non-integer exponent gives the library's NaN, which
  // answerDouble then rejects unless IEEEInfNaN is set.
  static constexpr bool negativeBaseFails = false;
};

// The receiver is ignored, and only SmallInteger and Float arguments convert; a Double or
// SmallDouble argument fails.
static oop primAsDouble(oop, oop argument) {
  if (isSmallInteger(argument)) return answerDouble(double(smallIntegerValue(argument)), 1);
  if (isFloatObject(argument)) return answerDouble(floatValueOf(argument), 1);
  return floatFail(1);
}

static oop primSmallIntegerAsDouble(oop receiver) {
  if (!isSmallInteger(receiver)) return floatFail(0);
  return answerDouble(double(smallIntegerValue(receiver)), 0);
}

// This always boxes, even though the value came from an immediate, which is the reverse of
// answerDouble's preference.
static oop primSmallDoubleBox(oop receiver) {
  if (!isSmallDouble(receiver)) return floatFail(0);
  oop box = newDoubleBox(loadSmallDoubleFromOop(receiver));
  return box != 0 ? box : floatFail(0);
}

// The FLOAT_PRIM macros cast each template instance to the one- or zero-argument function type
// that its row's argument count needs.
static const PrimRow doublePrims[] = {
    FLOAT_PRIM0(849, primSmallDoubleBox, "SmallDouble as boxed Double"),
    FLOAT_PRIM1(560, primAsDouble, "as Double"),
    FLOAT_PRIM1(561, (floatBinary<BoxedDouble, floatOpAdd>), "Double add"),
    FLOAT_PRIM1(562, (floatBinary<BoxedDouble, floatOpSubtract>), "Double subtract"),
    FLOAT_PRIM1(563, (floatBinary<BoxedDouble, floatOpLess>), "Double less than"),
    FLOAT_PRIM1(564, (floatBinary<BoxedDouble, floatOpGreater>), "Double greater than"),
    FLOAT_PRIM1(565, (floatBinary<BoxedDouble, floatOpLessEqual>), "Double less or equal"),
    FLOAT_PRIM1(566, (floatBinary<BoxedDouble, floatOpGreaterEqual>), "Double greater or equal"),
    FLOAT_PRIM1(567, (floatBinary<BoxedDouble, floatOpEqual>), "Double equal"),
    FLOAT_PRIM1(568, (floatBinary<BoxedDouble, floatOpNotEqual>), "Double not equal"),
    FLOAT_PRIM1(569, (floatBinary<BoxedDouble, floatOpMultiply>), "Double multiply"),
    FLOAT_PRIM1(570, (floatBinary<BoxedDouble, floatOpDivide>), "Double divide"),
    FLOAT_PRIM0(571, floatTruncated<BoxedDouble>, "Double truncated"),
    FLOAT_PRIM0(572, floatFractionPart<BoxedDouble>, "Double fraction part"),
    FLOAT_PRIM0(573, floatExponent<BoxedDouble>, "Double exponent"),
    FLOAT_PRIM1(574, floatTimesTwoPower<BoxedDouble>, "Double times two power"),
    FLOAT_PRIM0(575, floatRounded<BoxedDouble>, "Double rounded"),
    FLOAT_PRIM0(576, (floatUnary<BoxedDouble, sineOf<double>>), "Double sine"),
    FLOAT_PRIM0(577, (floatUnary<BoxedDouble, cosineOf<double>>), "Double cosine"),
    FLOAT_PRIM0(578, (floatUnary<BoxedDouble, tangentOf<double>>), "Double tangent"),
    FLOAT_PRIM0(579, (floatUnary<BoxedDouble, arcSineOf<double>>), "Double arc sine"),
    FLOAT_PRIM0(580, (floatUnary<BoxedDouble, arcCosineOf<double>>), "Double arc cosine"),
    FLOAT_PRIM0(581, (floatUnary<BoxedDouble, arcTangentOf<double>>), "Double arc tangent"),
    FLOAT_PRIM0(582, (floatUnary<BoxedDouble, squareRootOf<double>>), "Double square root"),
    FLOAT_PRIM0(583, (floatUnary<BoxedDouble, logarithmOf<double>>), "Double natural logarithm"),
    FLOAT_PRIM0(584, (floatUnary<BoxedDouble, exponentialOf<double>>), "Double exponential"),
    FLOAT_PRIM1(585, floatPower<BoxedDouble>, "Double raised to"),
    FLOAT_PRIM0(587, floatFloorLog10<BoxedDouble>, "Double floor of log 10"),
    FLOAT_PRIM0(588, floatAsFloat<BoxedDouble>, "Double as Float"),
    FLOAT_PRIM0(589, primSmallIntegerAsDouble, "SmallInteger as Double"),
};

void initDoublePrims() {
  initSmallDoublePrims();
  addPrimRows(doublePrims, "src/prim/prDouble.cpp");
}
