// Primitives: Float (binary32) primitives 40-54 and 590-609; arithmetic stays in binary32
// except ldexp (54) and pow (606), which run on the widened values. Every result is a new
// box. Owns no global record. Prefix: none (initFloatPrims).
#include <cmath>

#include "ext/exPrimTable.h"
#include "mman/mmSysOop.h"
#include "prim/prDouble.h"

// Boxes a binary32 result for the primitives of this table; numArgs is passed through so that any
// failure is reported for the primitive's own argument count.
static oop answerFloat(float r, uint64_t numArgs) {
  // Infinities and NaNs fail unless the IEEEInfNaN option is set. For example, 1e30f * 1e30f
  // overflows to infinity, so it fails by default.
  if (!isFiniteFloat(r) && !engineOptions.IEEEInfNaN) return floatFail(numArgs);
  oop box = newFloatBox(r);
  // A zero box means the allocation found no room, and that fails the primitive as well.
  return box != 0 ? box : floatFail(numArgs);
}

// The boxed binary32 Float: a SmallInteger argument (rounded to binary32) or an object of the
// receiver's class; Doubles and SmallDoubles fail, the image's code converts them.
struct BoxedFloat {
  typedef float Value;
  static bool isReceiver(oop o) { return isFloatObject(o); }
  static float valueOf(oop o) { return floatValueOf(o); }
  // Writes *out only when it answers true. A Float object must carry exactly the receiver's class
  // tag, so any other float class falls through to false.
  static bool argument(oop receiver, oop a, float* out) {
    // The conversion rounds above 2^24: 16777217 becomes 16777216.0f, so the operation may not see
    // the exact integer.
    if (isSmallInteger(a)) *out = float(smallIntegerValue(a));
    else if (isFloatObject(a) && classTagOf(headerOf(a)) == classTagOf(headerOf(receiver))) *out = floatValueOf(a);
    else return false;
    return true;
  }
  static oop answer(float r, uint64_t numArgs) { return answerFloat(r, numArgs); }
  static constexpr bool negativeBaseFails = true;
};

// Primitive 40 runs the other way round: the receiver is the SmallInteger and there is no
// argument, so failures report 0 arguments.
static oop primSmallIntegerAsFloat(oop receiver) {
  if (!isSmallInteger(receiver)) return floatFail(0);
  return answerFloat(float(smallIntegerValue(receiver)), 0);
}

// Each row pairs a primitive number with a handler. Most handlers are the shared templates
// instantiated on BoxedFloat, so the argument checks and the boxing follow the struct above.
static const PrimRow floatPrims[] = {
    FLOAT_PRIM0(40, primSmallIntegerAsFloat, "SmallInteger as Float"),
    FLOAT_PRIM1(41, (floatBinary<BoxedFloat, floatOpAdd>), "Float add"),
    FLOAT_PRIM1(42, (floatBinary<BoxedFloat, floatOpSubtract>), "Float subtract"),
    FLOAT_PRIM1(43, (floatBinary<BoxedFloat, floatOpLess>), "Float less than"),
    FLOAT_PRIM1(44, (floatBinary<BoxedFloat, floatOpGreater>), "Float greater than"),
    FLOAT_PRIM1(45, (floatBinary<BoxedFloat, floatOpLessEqual>), "Float less or equal"),
    FLOAT_PRIM1(46, (floatBinary<BoxedFloat, floatOpGreaterEqual>), "Float greater or equal"),
    FLOAT_PRIM1(47, (floatBinary<BoxedFloat, floatOpEqual>), "Float equal"),
    FLOAT_PRIM1(48, (floatBinary<BoxedFloat, floatOpNotEqual>), "Float not equal"),
    FLOAT_PRIM1(49, (floatBinary<BoxedFloat, floatOpMultiply>), "Float multiply"),
    FLOAT_PRIM1(50, (floatBinary<BoxedFloat, floatOpDivide>), "Float divide"),
    FLOAT_PRIM0(51, floatTruncated<BoxedFloat>, "Float truncated"),
    FLOAT_PRIM0(52, floatFractionPart<BoxedFloat>, "Float fraction part"),
    FLOAT_PRIM0(53, floatExponent<BoxedFloat>, "Float exponent"),
    FLOAT_PRIM1(54, floatTimesTwoPower<BoxedFloat>, "Float times two power"),
    FLOAT_PRIM0(590, floatRounded<BoxedFloat>, "Float rounded"),
    FLOAT_PRIM0(600, (floatUnary<BoxedFloat, sineOf<float>>), "Float sine"),
    FLOAT_PRIM0(591, (floatUnary<BoxedFloat, cosineOf<float>>), "Float cosine"),
    FLOAT_PRIM0(601, (floatUnary<BoxedFloat, tangentOf<float>>), "Float tangent"),
    FLOAT_PRIM0(592, (floatUnary<BoxedFloat, arcSineOf<float>>), "Float arc sine"),
    FLOAT_PRIM0(593, (floatUnary<BoxedFloat, arcCosineOf<float>>), "Float arc cosine"),
    FLOAT_PRIM0(602, (floatUnary<BoxedFloat, arcTangentOf<float>>), "Float arc tangent"),
    FLOAT_PRIM0(603, (floatUnary<BoxedFloat, squareRootOf<float>>), "Float square root"),
    FLOAT_PRIM0(604, (floatUnary<BoxedFloat, logarithmOf<float>>), "Float natural logarithm"),
    FLOAT_PRIM0(605, (floatUnary<BoxedFloat, exponentialOf<float>>), "Float exponential"),
    FLOAT_PRIM1(606, floatPower<BoxedFloat>, "Float raised to"),
    FLOAT_PRIM0(609, floatFloorLog10<BoxedFloat>, "Float floor of log 10"),
};

void initFloatPrims() {
  // Registers every row of the table in one call, with this file's path as the source name.
  addPrimRows(floatPrims, "src/prim/prFloat.cpp");
}
