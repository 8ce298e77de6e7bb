// Translator: the inline special selectors: SmallInteger arithmetic and comparison at the send
// site, with the Double paths' stubs and a following branch taken over; how far inlining goes.
// Owns tSpecialProcs. Prefix: t (inliners), init (initTranAfter).

#include "mman/mmObject.h"
#include "nzone/cgenx86_64.h"
#include "tran/tbytecodes.h"
#include "tran/tloopParts.h"
#include "tran/tsdstub.h"

void initTranAfter(uint64_t options) {
  translator.tsMaxIndex = (options & 0x400000) ? -1 : (options & 0x100000) ? 7 : 22;
}

static LoopState& L = translation.loop;  // this file's short name for where the pass stands

static uint8_t* tNone(int, int, const uint8_t*, uint8_t*) { return nullptr; }

static bool isSmallIntConst(const StackEntry* e) { return e->kind == skConst && isSmallInteger(e->payload); }

// The send path of an inlined binary operation: argument in r12, receiver (the entry rcv) in
// rbx, the entries below it flushed.
static uint8_t* binarySend(int index, int kind, const StackEntry* rcv, uint8_t* at) {
  if (translation.assignedRegSummary != translation.emptyRegSummary) at = regFlush(at);
  return sendSite(uint32_t(index), rowFor(kind, 1), rcv, at);
}

bool isForwardBranch(const uint8_t* p, const uint8_t** target) {
  return p < L.end && lookBranch(p, target) && bcInfo[*p].length <= L.end - p && *target > p && targetValid(*target);
}

// A branch after a comparison: the consumed branch's sense and target, or 0.
static int branchAfter(const uint8_t* next, const uint8_t** target, int* sense) {
  if (!isForwardBranch(next, target)) return 0;
  uint8_t b = *next;
  *sense = bcInfo[b].first == bcBranchTrue;
  return 1;
}

// Double paths. An operand that is not a SmallInteger at an arithmetic or comparison site jumps
// to a stub placed after the method's code, so that the site itself grows by one jump and the
// SmallInteger code keeps its short jumps. The stub takes SmallDoubles, boxed Doubles and
// SmallIntegers (not two SmallIntegers), each SmallInteger converted as the primitives and the
// image's mixed arithmetic convert it; it loads the receiver into xmm1 and the argument into
// xmm0, operates, and jumps back to the site's exit with the result in rbx, or to its true or
// false code. A result with the immediate form answers a SmallDouble; another finite one (any
// one under IEEEInfNaN) a new Double taken from eden inline, as the Double primitives box it.
// What the primitives would not answer (other operands, an infinity or a NaN without
// IEEEInfNaN) and an eden without room go back to the send, which does all of it in full.

// rbx holds the receiver, r12 the argument: a jump to a new stub; for * and / (smallFirst) two
// SmallIntegers first go straight on to the send. Answers the stub's record for the site to
// complete, or null (nothing emitted) when the method has no room for more.
static SdStub* sdJump(int index, bool smallFirst, uint8_t** at) {
  if (L.sdStubs == sdStubMax) return nullptr;
  SdStub* s = &translation.sdStubs[L.sdStubs++];
  *s = {};
  s->index = index;
  uint8_t* over = nullptr;
  if (smallFirst) {
    *at = emitMovRR(*at, rAX, rBX);
    *at = emitAluRR(*at, aluRRAnd, rAX, rR12);
    *at = emitTestR8I8(*at, rAX, 2);
    *at = emitJccRel8(*at, ccNE, 0);
    over = *at;
  }
  *at = emitJmpRel32(*at, *at + 5);
  s->entries[0] = *at;
  if (over != nullptr) cgenPatchRel8(over, *at);
  return s;
}

// The rest of a stub's record, its entries, selector and chaining as they stand.
static void sdFill(SdStub* s, uint8_t* send, uint8_t* yes, uint8_t* no, bool inverted, oop rcvConst, oop argConst) {
  s->send = send;
  s->yes = yes;
  s->no = no;
  s->inverted = inverted;
  s->constants[0] = rcvConst;
  s->constants[1] = argConst;
}

static bool isNumberConst(const StackEntry* e) {
  return e->kind == skConst && (isSmallDouble(e->payload) || isSmallInteger(e->payload));
}

// Operands a SmallDouble site may take: variables, or constant SmallDoubles and SmallIntegers,
// not two constant SmallIntegers.
static bool sdOperandsFit(const StackEntry* rcv, const StackEntry* arg) {
  return (rcv->kind != skConst || isNumberConst(rcv)) && (arg->kind != skConst || isNumberConst(arg)) &&
         !(isSmallIntConst(rcv) && isSmallIntConst(arg));
}

static bool anySmallDoubleConst(const StackEntry* rcv, const StackEntry* arg) {
  return (rcv->kind == skConst && isSmallDouble(rcv->payload)) || (arg->kind == skConst && isSmallDouble(arg->payload));
}

// Whether the load of an operand may run again from a stub: registers, frame slots, values
// popped from the machine stack and immediate constants (no literal the collector must find
// in the code).
static bool sdLoadCopies(const StackEntry* e) {
  switch (e->kind) {
    case skReg: case skRegCounted: case skStableReg: case skPushed: case skSlot: case skReadSlot: return true;
    case skConst: return isImmediate(e->payload);
    default: return false;
  }
}

// Site n (stub s) loads its operands in [start, end): when the last Double arithmetic site's
// result, still in rbx, is one of them and nothing but these loads lies between the two, that
// site's stub goes on into s with the result unencoded, as the main line would run from its
// exit (the result is no SmallInteger, so the tag tests between would lead to s anyway).
static void sdChain(const StackEntry* rcv, const StackEntry* arg, const uint8_t* start, const uint8_t* end, SdStub* s) {
  int last = L.sdLast;
  L.sdLast = 0;
  if (s == nullptr || last == 0 || translation.sdStubs[last - 1].yes != start || end - start > 32) return;
  auto isResult = [](const StackEntry* e) { return e == L.sdLastResult && e->kind == skReg && seReg(*e) == rBX; };
  int as = isResult(rcv) ? 1 : isResult(arg) ? 2 : 0;
  if (as == 0 || !sdLoadCopies(as == 1 ? arg : rcv)) return;
  translation.sdStubs[last - 1].chainTo = int(s - translation.sdStubs) + 1;
  translation.sdStubs[last - 1].chainLoads[0] = start;
  translation.sdStubs[last - 1].chainLoads[1] = end;
  s->chainedAs = as;
}

// The site of a SmallDouble operation with no SmallInteger path (an operand is a SmallDouble
// constant, or the operator is * or /): the operands in rbx and r12, the jump to the stub, the
// send.
static uint8_t* tSdSite(int index, int kind, const uint8_t* next, uint8_t* at) {
  StackEntry* arg = operand(0);
  StackEntry* rcv = operand(1);
  bool always = anySmallDoubleConst(rcv, arg);
  L.sdFloat = true;
  oop rcvConst = rcv->kind == skConst && isSmallDouble(rcv->payload) ? rcv->payload : 0;
  oop argConst = arg->kind == skConst && (isSmallDouble(arg->payload) || isSmallInteger(arg->payload)) ? arg->payload : 0;
  if (rcv - 1 > translation.stackEmpty) at = tStackFlush(rcv - 1, 3, at);
  const uint8_t* loads = at;
  at = tStackLoad(arg, rR12, at);
  at = tStackLoad(rcv, rBX, at);
  const uint8_t* loaded = at;
  L.chain = {};
  SdStub* s = sdJump(index, !always, &at);
  if (s != nullptr) sdFill(s, nullptr, nullptr, nullptr, false, rcvConst, argConst);
  sdChain(rcv, arg, loads, loaded, s);
  if (!sdIsComparison(index)) {
    if (s != nullptr) s->send = at;
    at = binarySend(index, kind, rcv, at);
    if (s != nullptr) s->yes = at;
    L.top--;
    *L.top = seRegEntry(rBX);
    if (s != nullptr) {
      L.sdLast = int(s - translation.sdStubs) + 1;
      L.sdLastResult = L.top;
    }
    forgetMarks();
    return at;
  }
  const uint8_t* target = nullptr;
  int sense = 0;
  bool branch = branchAfter(next, &target, &sense);
  if (branch && (target > L.end)) branch = false;  // the loop reports the bad target
  if (s != nullptr) s->inverted = branch && sense;
  uint8_t* toSend = nullptr;
  if (s == nullptr) {
    at = emitJmpRel8(at, 0);
    toSend = at;
  }
  L.top -= 2;
  forgetMarks();
  if (branch) {
    // The stub jumps here when the branch is taken, and past the send when it is not.
    if (s != nullptr) s->no = at;
    at = emitJmpRel32(at, at + 5);
    addAction(actLongJump, target, nullptr, translation.assignedRegSummary, L.top, at);
    if (toSend != nullptr) cgenPatchRel8(toSend, at);
    if (s != nullptr) s->send = at;
    at = binarySend(index, kind, rcv, at);
    push(seRegEntry(rBX));
    at = tBxpTest(sense, next, target, L.top, nullptr, at);
    L.top--;
    if (s != nullptr) s->yes = at;
    L.next = next + bcInfo[*next].length;  // the branch is consumed
    return at;
  }
  if (s != nullptr) s->no = at;
  at = movLiteral(rBX, translation.tFalse, at);
  at = emitJmpRel8(at, 0);
  uint8_t* exits[2] = {at, nullptr};
  if (s != nullptr) s->yes = at;
  at = movLiteral(rBX, translation.tTrue, at);
  at = emitJmpRel8(at, 0);
  exits[1] = at;
  if (toSend != nullptr) cgenPatchRel8(toSend, at);
  if (s != nullptr) s->send = at;
  at = binarySend(index, kind, rcv, at);
  cgenPatchRel8(exits[0], at);
  cgenPatchRel8(exits[1], at);
  push(seRegEntry(rBX));
  return at;
}

// * and /: SmallDoubles only; SmallIntegers take the send.
static uint8_t* tMulDiv(int index, int kind, const uint8_t* next, uint8_t* at) {
  if (!sdOperandsFit(operand(1), operand(0))) return nullptr;
  return tSdSite(index, kind, next, at);
}

// Whether an operation on a constant argument whose receiver tag test starts at `at` follows
// the last inlined + or - directly, with that result in rbx as its receiver: then the fast
// path's exit may skip the test. The chain is used once.
static bool chainsFromLastAddSub(const StackEntry* rcv, const uint8_t* at) {
  bool chained = L.chain.jumpSite != nullptr && L.chain.flag == 0 && L.chain.codeEnd == at &&
                 rcv->kind == skReg && seReg(*rcv) == rBX;
  if (!chained) L.chain = {};
  return chained;
}

// SmallInteger + and -: the fast path on tagged values with the send on a non-SmallInteger
// or an overflow.
// rbx := receiver, r12 := argument (the loads end at *loaded), and a short jump (answered in
// toSend, to be patched to the send path) taken unless both are SmallIntegers.
static uint8_t* loadPairTestingTags(StackEntry* rcv, StackEntry* arg, uint8_t** toSend, const uint8_t** loaded,
                                    uint8_t* at) {
  at = tStackLoad(arg, rR12, at);
  at = tStackLoad(rcv, rBX, at);
  *loaded = at;
  at = emitMovRR(at, rAX, rBX);
  at = emitAluRR(at, aluRRAnd, rAX, rR12);
  at = emitTestR8I8(at, rAX, 2);
  at = emitJccRel8(at, ccE, 0);
  *toSend = at;
  return at;
}

static uint8_t* tAddSub(int index, int kind, const uint8_t*, uint8_t* at) {
  StackEntry* arg = operand(0);
  StackEntry* rcv = operand(1);
  bool add = index == 0;
  if ((arg->kind == skConst && !isSmallInteger(arg->payload)) || (rcv->kind == skConst && !isSmallInteger(rcv->payload))) {
    return sdOperandsFit(rcv, arg) ? tSdSite(index, kind, nullptr, at) : nullptr;
  }
  if (isSmallIntConst(arg) && isSmallIntConst(rcv)) {
    int64_t a = smallIntegerValue(rcv->payload), b = smallIntegerValue(arg->payload);
    int64_t r = add ? a + b : a - b;  // both within 61 bits: no 64-bit overflow
    if (!fitsSmallInteger(r)) return nullptr;
    L.top--;
    *L.top = seConst(smallIntegerFor(r));
    return at;
  }
  if (rcv - 1 > translation.stackEmpty) at = tStackFlush(rcv - 1, 3, at);
  uint8_t *toSend, *toExit;
  SdStub* sd = nullptr;
  bool wideArg = false;
  if (isSmallIntConst(arg)) {
    int64_t k = int64_t(arg->payload - 3);  // the value x 8
    wideArg = !cgenFitsS32(k);
    uint64_t argOop = arg->payload;
    const uint8_t* loads = at;
    at = tStackLoad(rcv, rBX, at);
    const uint8_t* loaded = at;
    bool chained = chainsFromLastAddSub(rcv, at);
    at = emitTestR8I8(at, rBX, 2);
    at = emitJccRel8(at, ccE, 0);
    toSend = at;
    if (chained) optReFix(&L.chain, at, wideArg ? "tAddSub(c)" : "tAddSub(q)");
    auto apply = [&](bool doAdd, uint8_t* p) {
      if (cgenFitsS8(k)) return emitAluRI8(p, doAdd ? aluAdd : aluSub, rBX, int8_t(k));
      if (cgenFitsS32(k)) return emitAluRI32(p, doAdd ? aluAdd : aluSub, rBX, int32_t(k));
      return emitAluRR(p, doAdd ? aluRRAdd : aluRRSub, rBX, rR11);
    };
    if (!cgenFitsS32(k)) at = emitMovRI64(at, rR11, uint64_t(k));
    at = apply(add, at);
    at = emitJccRel8(at, ccNO, 0);
    toExit = at;
    at = apply(!add, at);  // overflow: restore the receiver
    cgenPatchRel8(toSend, at);
    // Any other receiver tries the stub, which holds the constant as a double and comes back
    // to the argument's load for the send.
    // Only where the method does floating point: integer code keeps its size.
    if (L.sdFloat) sd = sdJump(index, false, &at);
    if (sd != nullptr) sdFill(sd, nullptr, nullptr, nullptr, false, 0, argOop);
    sdChain(rcv, arg, loads, loaded, sd);
    if (sd != nullptr) sd->send = at;
    if (cgenFitsS8(int64_t(argOop))) {
      at = emitPushI8(at, int8_t(argOop));
      at = emitPopR(at, rR12);
    } else {
      at = emitMovRI64(at, rR12, argOop);
    }
  } else {
    const uint8_t* loads = at;
    const uint8_t* loaded;
    at = loadPairTestingTags(rcv, arg, &toSend, &loaded, at);
    at = emitAluRI8(at, aluSub, rR12, 3);
    at = emitAluRR(at, add ? aluRRAdd : aluRRSub, rBX, rR12);
    at = emitJccRel8(at, ccNO, 0);
    toExit = at;
    at = emitAluRR(at, add ? aluRRSub : aluRRAdd, rBX, rR12);
    at = emitAluRI8(at, aluAdd, rR12, 3);
    cgenPatchRel8(toSend, at);
    sd = sdJump(index, false, &at);
    sdChain(rcv, arg, loads, loaded, sd);
    if (sd != nullptr) sd->send = at;
  }
  at = binarySend(index, kind, rcv, at);
  cgenPatchRel8(toExit, at);
  if (sd != nullptr) sd->yes = at;
  // The fast path leaves a SmallInteger in rbx: a + or - or comparison with a constant that
  // follows at once may jump from here past its own tag test.
  L.chain = {toExit, 0, at, nullptr, 0};
  L.top--;
  *L.top = seRegEntry(rBX);
  if (sd != nullptr) {
    L.sdLast = int(sd - translation.sdStubs) + 1;
    L.sdLastResult = L.top;
  }
  forgetMarks();
  return at;
}

// rbx := false, or true where the condition jump lands; answers the two exits to patch.
static uint8_t* booleanFromFlags(int cond, uint8_t** exits, uint8_t* at) {
  at = emitJccRel8(at, cond, 0);
  uint8_t* toTrue = at;
  at = movLiteral(rBX, translation.tFalse, at);
  at = emitJmpRel8(at, 0);
  exits[0] = at;
  cgenPatchRel8(toTrue, at);
  at = movLiteral(rBX, translation.tTrue, at);
  at = emitJmpRel8(at, 0);
  exits[1] = at;
  return at;
}

// The ordering and equality comparisons of SmallIntegers.
static uint8_t* tReln(int index, int kind, const uint8_t* next, uint8_t* at) {
  static const uint8_t conds[6][2] = {{ccL, ccGE}, {ccG, ccLE}, {ccLE, ccG}, {ccGE, ccL}, {ccE, ccNE}, {ccNE, ccE}};
  StackEntry* arg = operand(0);
  StackEntry* rcv = operand(1);
  if ((arg->kind == skConst && !isSmallInteger(arg->payload)) || (rcv->kind == skConst && !isSmallInteger(rcv->payload))) {
    return sdOperandsFit(rcv, arg) ? tSdSite(index, kind, next, at) : nullptr;
  }
  if (isSmallIntConst(arg) && isSmallIntConst(rcv)) {
    int64_t a = smallIntegerValue(rcv->payload), b = smallIntegerValue(arg->payload);
    bool r = index == 2 ? a < b : index == 3 ? a > b : index == 4 ? a <= b : index == 5 ? a >= b
           : index == 6 ? a == b : a != b;
    L.top--;
    *L.top = seConst(r ? translation.tTrue : translation.tFalse);
    return at;
  }
  const uint8_t* target = nullptr;
  int sense = 0;
  bool branch = branchAfter(next, &target, &sense);
  if (branch && (target > L.end)) branch = false;  // the loop reports the bad target
  int cond = conds[index - 2][branch && sense ? 1 : 0];
  if (rcv - 1 > translation.stackEmpty) at = tStackFlush(rcv - 1, 3, at);
  uint8_t* toSend;
  const uint8_t *loads = nullptr, *loaded = nullptr;
  bool argInR12 = !isSmallIntConst(arg);
  if (isSmallIntConst(arg)) {
    int64_t c = int64_t(arg->payload);
    bool wide = !cgenFitsS8(c) && !(c >= 0 && c < 0x80000000LL);
    // A wide constant goes to r12 before the tag test, unless the test is skipped by the
    // chain from a + or -: then it is compared through r11 and loaded on the send path.
    bool chained = chainsFromLastAddSub(rcv, at);
    loads = at;
    if (wide && !chained) {
      at = emitMovRI64(at, rR12, uint64_t(c));
      argInR12 = true;
    }
    at = tStackLoad(rcv, rBX, at);
    loaded = at;
    at = emitTestR8I8(at, rBX, 2);
    at = emitJccRel8(at, ccE, 0);
    toSend = at;
    if (chained) optReFix(&L.chain, at, "tReln");
    if (wide && !chained) {
      at = emitCmpRR(at, rBX, rR12);
    } else if (wide) {
      at = emitMovRI64(at, rR11, uint64_t(c));
      at = emitCmpRR(at, rBX, rR11);
    } else {
      at = cgenFitsS8(c) ? emitAluRI8(at, aluCmp, rBX, int8_t(c)) : emitAluRI32(at, aluCmp, rBX, int32_t(c));
    }
  } else {
    loads = at;
    at = loadPairTestingTags(rcv, arg, &toSend, &loaded, at);
    at = emitCmpRR(at, rBX, rR12);
  }
  // An operand that is not a SmallInteger tries the stub before the send; a constant argument
  // is held by the stub as a double and loaded into r12 on the way back to the send.
  oop sdConst = isSmallIntConst(arg) ? arg->payload : 0;
  bool sdPath = sdConst == 0 || L.sdFloat;  // as for + and -
  L.chain = {};
  uint64_t argOop = arg->payload;
  L.top -= 2;  // both operands leave the stack
  forgetMarks();
  if (branch) {
    // The condition goes to the fall-through past the send path; the E9 to the target.
    at = emitJccRel32(at, cond, 0);
    uint8_t* toFallThrough = at;
    at = emitJmpRel32(at, at + 5);
    addAction(actLongJump, target, nullptr, translation.assignedRegSummary, L.top, at);
    cgenPatchRel8(toSend, at);
    SdStub* sd = sdPath ? sdJump(index, false, &at) : nullptr;
    if (sd != nullptr) sdFill(sd, at, nullptr, toFallThrough, sense != 0, 0, sdConst);
    if (sd != nullptr) sdChain(rcv, arg, loads, loaded, sd);
    if (!argInR12) at = movValue(rR12, int64_t(argOop), at);
    at = binarySend(index, kind, rcv, at);
    StackEntry result = seRegEntry(rBX);
    push(result);
    at = tBxpTest(sense, next, target, L.top, nullptr, at);
    L.top--;
    cgenPatchRel32(toFallThrough, at);
    if (sd != nullptr) sd->yes = at;
    L.next = next + bcInfo[*next].length;  // the branch is consumed
    return at;
  }
  uint8_t* exits[2];
  at = booleanFromFlags(cond, exits, at);
  cgenPatchRel8(toSend, at);
  SdStub* sd = sdPath ? sdJump(index, false, &at) : nullptr;
  // booleanFromFlags: rbx := false after the condition jump, rbx := true where it lands.
  if (sd != nullptr) sdFill(sd, at, exits[0], exits[0] - 12, false, 0, sdConst);
  if (sd != nullptr) sdChain(rcv, arg, loads, loaded, sd);
  if (!argInR12) at = movValue(rR12, int64_t(argOop), at);
  at = binarySend(index, kind, rcv, at);
  cgenPatchRel8(exits[0], at);
  cgenPatchRel8(exits[1], at);
  push(seRegEntry(rBX));
  return at;
}

// == and ~~: never a send. Before a branch the result stays in the flags.
static uint8_t* tEqNeq(int index, int, const uint8_t* next, uint8_t* at) {
  StackEntry* arg = operand(0);
  StackEntry* rcv = operand(1);
  int cond = index == 22 ? ccE : ccNE;
  if (arg->kind == skConst && rcv->kind == skConst) {
    bool same = arg->payload == rcv->payload;
    L.top--;
    *L.top = seConst((same == (index == 22)) ? translation.tTrue : translation.tFalse);
    return at;
  }
  if (rcv - 1 > translation.stackEmpty) at = tStackFlush(rcv - 1, 3, at);
  if (arg->kind == skConst || rcv->kind == skConst) {
    StackEntry* c = arg->kind == skConst ? arg : rcv;
    StackEntry* v = arg->kind == skConst ? rcv : arg;
    at = tStackLoad(v, rBX, at);  // a constant is never on the machine stack
    StackEntry k = *c;
    at = tStackCompare(&k, rBX, at);
  } else {
    at = tStackLoad(arg, rR12, at);
    at = tStackLoad(rcv, rBX, at);
    at = emitCmpRR(at, rBX, rR12);
  }
  L.top--;
  forgetMarks();
  const uint8_t* target;
  if (next < L.end && lookBranch(next, &target)) {
    *L.top = {skCond, 0, uint64_t(cond)};
    return at;
  }
  uint8_t* exits[2];
  at = booleanFromFlags(cond, exits, at);
  cgenPatchRel8(exits[0], at);
  cgenPatchRel8(exits[1], at);
  *L.top = seRegEntry(rBX);
  return at;
}

TSpecialProc tSpecialProcs[23] = {tAddSub, tAddSub, tReln,  tReln,  tReln,  tReln,  tReln,  tReln,
                                  tMulDiv, tMulDiv, tNone,  tNone,  tNone,  tNone,  tNone,  tNone,
                                  tNone,   tNone,   tNone,  tEqNeq, tNone,  tNone,  tEqNeq};
