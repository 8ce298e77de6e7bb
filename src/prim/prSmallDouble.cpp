// Primitives: SmallDouble primitives 820-848 on the immediate form; none allocates but 848.
// Owns no global record. Prefix: none (initSmallDoublePrims).
#include <cmath>

#include "ext/exPrimTable.h"
#include "mman/mmSysOop.h"
#include "prim/prDouble.h"

// The immediate SmallDouble: any number argument taken to binary64; results that have no
// immediate form fail whatever IEEEInfNaN says (the image's fallback code boxes finite ones).
struct SmallDouble {
  // Binary64 is the type in which the shared float templates compute for this receiver kind, so
  // every operation in the table runs in double precision.
  typedef double Value;
  // Only the immediate form is accepted as receiver: a boxed Float or Double fails the primitive
  // here and goes to the image's fallback code.
  static bool isReceiver(oop o) { return isSmallDouble(o); }
  static double valueOf(oop o) { return loadSmallDoubleFromOop(o); }
  // The receiver is ignored; the argument may be any number doubleArgumentOf can take to a double,
  // boxed or immediate.
  static bool argument(oop, oop a, double* out) { return doubleArgumentOf(a, out); }
  // A result that fitsSmallDouble refuses fails the primitive with the caller's numArgs rather
  // than being boxed here, so nothing in this struct allocates.
  static oop answer(double r, uint64_t numArgs) { return fitsSmallDouble(r) ? smallDoubleFor(r) : floatFail(numArgs); }
  // A flag the shared templates read; it is true for this receiver kind.
  static constexpr bool negativeBaseFails = true;
};

// Primitive 820 reinterprets the word without converting the value: the SmallDouble's tag bits are
// cleared and the SmallInteger tag is set, so the answer carries the same payload bits and nothing
// is allocated.
static oop primSmallDoubleAsInteger(oop receiver) {
  if (!isSmallDouble(receiver)) return floatFail(0);
  // Any receiver that is not a SmallDouble has already failed above, so the masking here only ever
  // sees a SmallDouble word.
  return (receiver & ~oopTagMask) | oopTagSmallInteger;
}

// FLOAT_PRIM0 rows take no argument beyond the receiver, and FLOAT_PRIM1 rows take one.
static const PrimRow smallDoublePrims[] = {
    FLOAT_PRIM0(820, primSmallDoubleAsInteger, "SmallDouble bits as SmallInteger"),
    FLOAT_PRIM1(821, (floatBinary<SmallDouble, floatOpAdd>), "SmallDouble add"),
    FLOAT_PRIM1(822, (floatBinary<SmallDouble, floatOpSubtract>), "SmallDouble subtract"),
    FLOAT_PRIM1(823, (floatBinary<SmallDouble, floatOpLess>), "SmallDouble less than"),
    FLOAT_PRIM1(824, (floatBinary<SmallDouble, floatOpGreater>), "SmallDouble greater than"),
    FLOAT_PRIM1(825, (floatBinary<SmallDouble, floatOpLessEqual>), "SmallDouble less or equal"),
    FLOAT_PRIM1(826, (floatBinary<SmallDouble, floatOpGreaterEqual>), "SmallDouble greater or equal"),
    FLOAT_PRIM1(827, (floatBinary<SmallDouble, floatOpEqual>), "SmallDouble equal"),
    FLOAT_PRIM1(828, (floatBinary<SmallDouble, floatOpNotEqual>), "SmallDouble not equal"),
    FLOAT_PRIM1(829, (floatBinary<SmallDouble, floatOpMultiply>), "SmallDouble multiply"),
    FLOAT_PRIM1(830, (floatBinary<SmallDouble, floatOpDivide>), "SmallDouble divide"),
    FLOAT_PRIM0(831, floatTruncated<SmallDouble>, "SmallDouble truncated"),
    FLOAT_PRIM0(832, floatFractionPart<SmallDouble>, "SmallDouble fraction part"),
    FLOAT_PRIM0(833, floatExponent<SmallDouble>, "SmallDouble exponent"),
    FLOAT_PRIM1(834, floatTimesTwoPower<SmallDouble>, "SmallDouble times two power"),
    FLOAT_PRIM0(835, floatRounded<SmallDouble>, "SmallDouble rounded"),
    FLOAT_PRIM0(836, (floatUnary<SmallDouble, sineOf<double>>), "SmallDouble sine"),
    FLOAT_PRIM0(837, (floatUnary<SmallDouble, cosineOf<double>>), "SmallDouble cosine"),
    FLOAT_PRIM0(838, (floatUnary<SmallDouble, tangentOf<double>>), "SmallDouble tangent"),
    FLOAT_PRIM0(839, (floatUnary<SmallDouble, arcSineOf<double>>), "SmallDouble arc sine"),
    FLOAT_PRIM0(840, (floatUnary<SmallDouble, arcCosineOf<double>>), "SmallDouble arc cosine"),
    FLOAT_PRIM0(841, (floatUnary<SmallDouble, arcTangentOf<double>>), "SmallDouble arc tangent"),
    FLOAT_PRIM0(842, (floatUnary<SmallDouble, squareRootOf<double>>), "SmallDouble square root"),
    FLOAT_PRIM0(843, (floatUnary<SmallDouble, logarithmOf<double>>), "SmallDouble natural logarithm"),
    FLOAT_PRIM0(844, (floatUnary<SmallDouble, exponentialOf<double>>), "SmallDouble exponential"),
    FLOAT_PRIM1(845, floatPower<SmallDouble>, "SmallDouble raised to"),
    FLOAT_PRIM0(847, floatFloorLog10<SmallDouble>, "SmallDouble floor of log 10"),
    FLOAT_PRIM0(848, floatAsFloat<SmallDouble>, "SmallDouble as Float"),
};

// Registers every row of the table in one call, under this file's path.
void initSmallDoublePrims() {
  addPrimRows(smallDoublePrims, "src/prim/prSmallDouble.cpp");
}
