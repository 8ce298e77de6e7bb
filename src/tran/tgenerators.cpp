// Translator: the generators the loop's instruction handlers call: locals and instance
// variables, shared (indirect) temporaries, blocks and Arrays, jumps, loops, conditional
// branches and returns.
// Prefix: t (generators).

#include <cstring>

#include "mman/mmMethodHeader.h"
#include "mman/mmObject.h"
#include "nzone/cgenx86_64.h"
#include "nzone/tpcmap.h"
#include "tran/taux.h"
#include "tran/tbytecodes.h"
#include "tran/tloop.h"
#include "tran/tloopParts.h"
#include "tran/tprim.h"

static LoopState& L = translation.loop;  // this file's short name for where the pass stands

// r8 := self's body address (the first mark says when it already is).
static uint8_t* tLoadInst(uint8_t* at) {
  int16_t* marks = translation.tRegisterMarks;
  if (marks[0] != -1 && marks[0] != 0 && marks[0] != 1) at = tStackFlush(L.top, 6, at);
  if (marks[0] != 1) {
    if (translation.seSelf.kind == skReg || translation.seSelf.kind == skStableReg) {
      at = emitMovRM(at, rR8, seReg(translation.seSelf), 0);
    } else if (marks[1] == 0) {
      at = emitMovRM(at, rR8, rR14, 0);
    } else if (marks[1] == -1) {
      at = tStackLoadBase(&translation.seSelf, rR14, at);
      at = emitMovRM(at, rR8, rR14, 0);
      marks[1] = 0;
    } else {
      int reg;
      at = tStackLoadDataPtr(&translation.seSelf, rR8, &reg, at);
    }
  }
  marks[0] = 1;
  return at;
}

StackEntry localEntry(int i) {
  if (L.info->frameSize == 0) {
    int n = L.info->numArgs;
    return n == 1 ? stackLocalsFrameless[0] : stackLocalsFrameless[i];
  }
  return tStackLocal(i, L.info->numArgs);
}

bool validLocal(uint32_t i) { return i < L.numLocals && i < tLocalsLimit; }

// The temporaries a store has reached earlier in the walk. Code reads a shared-variable holder
// unchecked, and a temporary holds nil (no slots) until its holder is stored there, which a
// method does before anything else.
static uint64_t storedTemps[(tLocalsLimit + 63) / 64];

void forgetStoredTemps() { memset(storedTemps, 0, sizeof storedTemps); }

// The holder in temp was checked on this path and the temp not stored since: what it names
// is the same object (a collection moves its body, never makes it another; a send does not
// store into this frame's temps, and a context resumed after one has its holders checked
// against the method's reach as it is resumed).
static bool holderChecked(uint32_t temp) { return L.checkedHolder == int32_t(temp) + 1; }

static bool isStoredOrNoTemp(uint32_t i) {
  bool temp = i >= L.info->numArgs && i < uint32_t(L.info->numArgs) + L.info->numTemps;
  return !temp || ((storedTemps[i / 64] >> (i % 64)) & 1) != 0;
}

// The format of the method's class; false when the method names no class that has one.
static bool methodClassFormat(const TVInfo* info, uint64_t* format) {
  oop cls = slotOf(info->method, 1);
  if (cls == 0 || !isHeapObject(cls) || !hasPtrs(headerOf(cls)) || bodyWordsOf(headerOf(cls)) <= classFormatSlot ||
      !isSmallInteger(slotOf(cls, classFormatSlot)))
    return false;
  *format = classFormatOf(cls);
  return true;
}

uint32_t instVarsOf(const TVInfo* info) {
  if (info->isBlock && !info->contextReceiver) return 0;
  uint64_t format;
  if (info->contextReceiver) return UINT32_MAX;
  if (!methodClassFormat(info, &format)) return 0;
  return (format & formatIndexable) && !(format & formatPointers) ? 0 : uint32_t(formatNamedSlots(format));
}

// An instance variable beyond every receiver's named slots is no instruction of this method.
static bool validInstVar(uint32_t n) {
  if (n < L.instVars) return true;
  invalid();
  return false;
}

uint8_t* pushInstVar(uint32_t n, uint8_t* at) {
  if (!validInstVar(n)) return at;
  if (L.info->contextReceiver) {
    at = tStackFlush(L.top, 5, at);
    at = tStackLoad(&translation.seSelf, rBX, at);
    at = emitMovRI32(at, rR9, int32_t(n * 8));
    at = relCall(tRt.loadContextInstVar, at);
    genMapOnly(nextIndex(), (uint64_t)(uintptr_t)at);
    forgetMarks();
    push(seRegEntry(rBX));
    return at;
  }
  at = tLoadInst(at);
  push(seSlotEntry(skSlot, rR8, int32_t(8 * n)));
  return at;
}

// After a store that keeps its value: the value was read into rbx (a pushed one popped).
static void valueNowInRbx(StackEntry* value) {
  if (value->kind != skConst) *value = seRegEntry(rBX);
}

uint8_t* storeInstVar(uint32_t n, uint8_t* at) {
  if (!hasOperands(1)) return at;
  StackEntry* value = operand(0);
  if (!validInstVar(n)) return at;
  StackEntry self = translation.seSelf;
  at = tStoreInst(&self, int(n), value, translation.tRegisterMarks, nextIndex(), L.info->contextReceiver, at);
  valueNowInRbx(value);
  return at;
}

uint8_t* popIntoLocal(uint32_t i, uint8_t* at) {
  if (!hasOperands(1)) return at;
  StackEntry* value = operand(0);
  if (!validLocal(i)) {
    invalid();
    return at;
  }
  storedTemps[i / 64] |= uint64_t(1) << (i % 64);
  if (holderChecked(i)) L.checkedHolder = 0;
  StackEntry slot = localEntry(int(i));
  if (translation.tRegisterMarks[1] == -3 - int(i)) {
    if (value - 1 > translation.stackEmpty) at = tStackFlush(value - 1, 3, at);
    translation.tRegisterMarks[1] = -1;
  }
  if (value - 1 > translation.stackEmpty) at = tStackFlushAliases(seBase(slot), seDisp(slot), value - 1, at);
  at = tStackStore(value, seBase(slot), seDisp(slot), at);
  // Store and keep: when the next instruction pushes this temp again (short or long form)
  // and no jump lands on it, a value in a register or a constant stays the top instead of
  // being read back.
  bool pushedNext = L.next < L.end && ((i <= 11 && *L.next == bcPushTemp + i) ||
                                       (*L.next == bcPushTempByte && L.next + 1 < L.end && L.next[1] == i));
  if (pushedNext && translation.actNext->vPC != L.next) {
    bool inRegister = value->kind == skReg || value->kind == skRegCounted || value->kind == skStableReg;
    if (!inRegister && value->kind != skConst) *value = slot;
    L.keptPush = L.next;
    return at;
  }
  L.top--;
  return at;
}

static const HomeWalk& homeWalk() {
  if (!L.homeWalked) {
    const TVInfo* info = L.info;
    bool hasHome = !info->isBlock || info->literals - reinterpret_cast<const uint64_t*>(bodyOf(headerOf(info->method))) >= 3;
    L.home = {info->method, 0, 0, 4096, false};
    if (hasHome) walkHome(info->isBlock ? slotOf(info->method, 2) : info->method, 0, &L.home);
    L.homeWalked = true;
  }
  return L.home;
}

// An indirect instruction reads a slot of a block's copy of self or of a shared-variable
// Array: no further than the named slots of the method's class or the largest such Array its
// home method and the blocks in it make. Another index would read past the object. (A method
// its home does not hold is not bounded here.)
static bool isIndirectSlot(uint32_t index) {
  const HomeWalk& w = homeWalk();
  uint64_t format;
  if (!w.found || !methodClassFormat(L.info, &format)) return true;
  return index < formatNamedSlots(format) || index < w.largestArray;
}

bool isBlockLevel(int64_t levels) {
  if (!L.info->isBlock || levels < 1) return false;
  const HomeWalk& w = homeWalk();
  return !w.found || w.level == uint64_t(levels);
}

// With places to resume at asked for, slot index of the object in local temp is noted as
// reached by code that reads the object's body unchecked (a context receiver's goes through
// the run time).
static void noteHolderReach(uint32_t temp, uint32_t index) {
  if (translation.tPVToN == nullptr || L.info->contextReceiver) return;
  uint32_t& reach = holderReachOf(translation.tPVToN, uint64_t(L.end - L.bytecodes))[temp];
  if (index >= reach) reach = index < UINT32_MAX ? index + 1 : index;
}

// Each local's reach: one past the last slot any indirect instruction of the method reads or
// writes through it. A holder is checked for them all at once.
static uint32_t holderReaches[tLocalsLimit];

static uint32_t holderReach(uint32_t temp) {
  if (!L.reachesFound) {
    bytecodeLocalReaches(L.bytecodes, L.end, holderReaches, L.numLocals < tLocalsLimit ? L.numLocals : tLocalsLimit);
    L.reachesFound = true;
  }
  return holderReaches[temp];
}

// The temp an indirect instruction names holds a shared-variable Array or a block's copy of
// self in any sound method; in a damaged one it may hold anything (an immediate, a String, a
// smaller Array), and the instruction would read or write past an object. reg holds the
// holder in temp: unless it is a pointer object with every slot the method's instructions
// reach through temp, the instruction is a bad bytecode, sent as badBytecodeAt: as one the
// translator refuses, and the method answers self. rax is scratch.
static uint8_t* checkHolder(int reg, uint32_t temp, uint32_t slot, uint8_t* at) {
  uint32_t reach = holderReach(temp);
  uint32_t index = reach > slot ? reach - 1 : slot;  // the last slot reached
  L.checkedHolder = int32_t(temp) + 1;
  uint8_t* bad[2];
  uint8_t* fits = nullptr;
  int nBad = 0;
  if (index <= uint32_t(INT32_MAX) - 1) {
    at = emitTestR8I8(at, reg, oopTagMask);
    at = emitJccRel8(at, ccNE, 0);
    bad[nBad++] = at;
    at = emitTestM8I8(at, reg, 15, 0x80);  // hasPtrs: the flags' top bit
    at = emitJccRel8(at, ccE, 0);
    bad[nBad++] = at;
    at = txPointerWords(at, reg, rAX);
    at = emitCmpRI(at, rAX, int32_t(index));
    at = emitJccRel8(at, ccA, 0);
    fits = at;
  }
  txFixShortList(bad, nBad, at);
  at = movRbxCount(int64_t(L.p - L.bytecodes) + 1, at);
  at = relCall(tRt.badBytecode, at);
  genMapOnly(nextIndex(), (uint64_t)(uintptr_t)at);
  at = tStackLoad(&translation.seSelf, rBX, at);
  at = tFrameReturn(L.info->frameSize, L.info->numArgs, at);
  if (fits != nullptr) cgenPatchRel8(fits, at);
  return at;
}

uint8_t* pushLocalIndirect(uint32_t temp, uint32_t index, uint8_t* at) {
  if (L.p == L.keptPush) {  // the value is on top already
    L.keptPush = nullptr;
    return at;
  }
  if (!validLocal(temp) || (!L.info->contextReceiver && (!isIndirectSlot(index) || !isStoredOrNoTemp(temp)))) {
    invalid();
    return at;
  }
  noteHolderReach(temp, index);
  StackEntry holder = localEntry(int(temp));
  if (L.info->contextReceiver) {
    at = tStackFlush(L.top, 5, at);
    at = tStackLoad(&holder, rBX, at);
    at = movValue(rR9, int64_t(index) * 8, at);
    at = relCall(tRt.loadContextInstVar, at);
    genMapOnly(nextIndex(), (uint64_t)(uintptr_t)at);
    forgetMarks();
    push(seRegEntry(rBX));
    return at;
  }
  // r14 keeps the holder's body for the pushes that follow.
  bool loaded = translation.tRegisterMarks[1] == -3 - int(temp);
  if (!loaded || !holderChecked(temp)) {
    if (!loaded && translation.tRegisterMarks[1] != -1) at = tStackFlush(L.top, 6, at);
    at = tStackLoad(&holder, rR14, at);
    if (!holderChecked(temp)) at = checkHolder(rR14, temp, index, at);
    at = emitMovRM(at, rR14, rR14, 0);
    translation.tRegisterMarks[1] = int16_t(-3 - int(temp));
  }
  push(seSlotEntry(skSlot, rR14, int32_t(index * 8)));
  return at;
}

// Whether the next instruction, with no prefix and no jump landing on it, pushes slot index
// of the object in temp temp.
static bool nextPushesIndirect(uint32_t temp, uint32_t index) {
  if (L.next >= L.end || translation.actNext->vPC == L.next) return false;
  uint8_t op = *L.next;
  if (op != bcPushIndirect && op != bcPushIndirectPair) return false;
  uint32_t n = bcInfo[op].length;
  if (L.next + n > L.end) return false;
  BcValues v = bcDecode(op, L.next[1], n > 2 ? L.next[2] : 0, 0, 0);
  return v.v1 == int64_t(temp) && v.v2 == int64_t(index);
}

uint8_t* storeLocalIndirect(uint32_t temp, uint32_t index, uint8_t* at) {
  if (!hasOperands(1)) return at;
  StackEntry* value = operand(0);
  if (!validLocal(temp) || (!L.info->contextReceiver && (!isIndirectSlot(index) || !isStoredOrNoTemp(temp)))) {
    invalid();
    return at;
  }
  noteHolderReach(temp, index);
  StackEntry holder = localEntry(int(temp));
  if (!L.info->contextReceiver && !holderChecked(temp)) {
    at = tStackLoad(&holder, rR9, at);
    at = checkHolder(rR9, temp, index, at);
  }
  at = tStoreInst(&holder, int(index), value, translation.tRegisterMarks, nextIndex(), L.info->contextReceiver, at);
  if (nextPushesIndirect(temp, index)) {
    valueNowInRbx(value);
    L.keptPush = L.next;
    return at;
  }
  L.top--;
  return at;
}

uint8_t* pop(uint8_t* at) {
  if (!hasOperands(1)) return at;
  StackEntry* e = operand(0);
  if (e->kind == skPushed) at = emitAluRI8(at, aluAdd, rSP, 8);
  L.top--;
  return at;
}

uint8_t* tDup(uint8_t* at) {
  if (!hasOperands(1)) return at;
  StackEntry e = *operand(0);
  switch (e.kind) {
    case skReg:
    case skRegCounted:
    case skUntaggedInt:
    case skUntaggedChar:
      at = tStackFlush(L.top, 3, at);  // keeps the machine stack in order; the register stays
      push(e.kind == skReg || e.kind == skRegCounted ? e : seRegEntry(seReg(e)));
      break;
    case skPushed:
      at = emitMovRM(at, rBX, rSP, 0);
      push(seRegEntry(rBX));
      break;
    default: push(e); break;
  }
  return at;
}

uint8_t* tCopyValues(uint32_t n, uint8_t* at) {
  if (L.top > translation.stackEmpty) at = tStackFlush(L.top, 3, at);
  at = tStackLoadBase(&translation.seSelf, rAX, at);
  at = emitMovRM(at, rAX, rAX, 0);
  if (n == 1) {
    StackEntry v = seSlotEntry(skReadSlot, rAX, 16);
    push(v);
    at = tStackPush(L.top, at);
  } else if (n > 1) {
    at = emitMovRM(at, rAX, rAX, 16);
    at = emitMovRM(at, rR8, rAX, 0);
    for (uint32_t i = 0; i < n; i++) {
      push(seSlotEntry(skReadSlot, rR8, int32_t(8 * i)));
      at = tStackPush(L.top, at);
    }
  }
  for (StackEntry* e = translation.stackEmpty + 1; e <= L.top; e++) *e = spill[e - stackSim];
  translation.stackEmpty = L.top;  // the copied values are locals from here on
  L.numLocals += n;
  forgetMarks();
  return at;
}

uint8_t* afterCall(const void* routine, uint8_t* at) {
  at = relCall(routine, at);
  genMapOnly(nextIndex(), (uint64_t)(uintptr_t)at);
  forgetMarks();
  return at;
}

uint8_t* tCreateArray(uint32_t count, uint8_t* at) {
  at = tStackFlush(L.top, 5, at);
  at = movValue(rR12, int64_t(count) * 8, at);
  at = movLiteral(rR15, translation.tNil, at);
  at = afterCall(tRt.createArray, at);
  push(seRegEntry(rBX));
  return at;
}

uint8_t* tConsArray(uint32_t n, uint8_t* at) {
  if (!hasOperands(int(n))) return at;
  at = tStackFlush(L.top, 7, at);
  at = movRbxCount(n, at);
  at = afterCall(tRt.consArray, at);
  L.top -= n;
  push(seRegEntry(rBX));
  return at;
}

// A closure made here holds n copied values, which its block's first instruction copies out
// (the closures a loaded image holds are checked the same way): a block that copies another
// count would read past them, or through one value as their Array. A literal that is no
// block's method is no operand of these instructions.
static bool copiesWhatItIsGiven(uint64_t method, uint32_t n) {
  MethodLayout block;
  if (!decodeMethod(method, &block) || !block.header.isBlock) return false;
  bool copies = block.bytecodesEnd - block.bytecodes >= 2 && block.bytecodes[0] == methodCopyValues;
  return (copies ? block.bytecodes[1] : 0u) == n;
}

static uint8_t* blockLiteral(uint32_t literal, uint32_t n, uint64_t* value) {
  if (literal >= L.info->numLiterals || !copiesWhatItIsGiven(L.info->literals[literal], n)) {
    invalid();
    return nullptr;
  }
  *value = L.info->literals[literal];
  return reinterpret_cast<uint8_t*>(1);
}

uint8_t* tFullBlock(uint32_t literal, uint8_t* at) {
  uint64_t method;
  if (blockLiteral(literal, 0, &method) == nullptr) return at;
  at = tStackFlush(L.top, 7, at);
  at = movLiteral(rBX, method, at);
  at = afterCall(tRt.makeFullBlock, at);
  push(seRegEntry(rBX));
  return at;
}

uint8_t* tCopyingBlock(uint32_t literal, uint32_t n, bool full, uint8_t* at) {
  uint64_t method;
  if (blockLiteral(literal, n, &method) == nullptr || !hasOperands(int(n))) return at;
  if (n == 1 && !full) {
    if (L.top - 1 > translation.stackEmpty) at = tStackFlush(L.top - 1, 5, at);
    at = tStackLoad(L.top, rR12, at);
    at = movLiteral(rBX, method, at);
    at = afterCall(tRt.makeCopyingBlock1, at);
  } else {
    at = tStackFlush(L.top, 7, at);
    at = movValue(rR12, n, at);
    at = movLiteral(rBX, method, at);
    at = afterCall(full ? tRt.makeFullCopyingBlock : tRt.makeCopyingBlock, at);
  }
  L.top -= n;
  push(seRegEntry(rBX));
  return at;
}

bool targetValid(const uint8_t* target) {
  if (target == L.end) return true;
  if (target < L.bytecodes || target > L.end) return false;
  uint64_t i = uint64_t(target - L.bytecodes);
  return i < sizeof translation.instructionStart && translation.instructionStart[i] != 0;
}

uint8_t* tJmp(const uint8_t* target, uint8_t* at) {
  if (target <= L.p || !targetValid(target)) {
    invalid();
    return at;
  }
  const uint8_t* branchTarget;
  StackEntry* top = L.top;
  if (top > translation.stackEmpty && top->kind == skConst &&
      (top->payload == translation.tTrue || top->payload == translation.tFalse) && isForwardBranch(target, &branchTarget)) {
    uint8_t b = *target;
    bool onTrue = bcInfo[b].first == bcBranchTrue;
    const uint8_t* dest = (top->payload == translation.tTrue) == onTrue ? branchTarget : target + bcInfo[b].length;
    if (top - 1 > translation.stackEmpty) at = tStackFlush(top - 1, 3, at);
    bool isShort = dest - L.p <= translation.effectiveMaxVBytesJumpShort;
    at = isShort ? emitJmpRel8(at, 0) : emitJmpRel32(at, at + 5);
    addAction(isShort ? actShortJump : actLongJump, dest, nullptr, translation.assignedRegSummary, top - 1, at);
    endOfPath();
    return at;
  }
  at = tStackFlush(L.top, 3, at);
  at = emitJmpRel32(at, at + 5);
  addAction(actLongJump, target, nullptr, translation.assignedRegSummary, L.top, at);
  endOfPath();
  return at;
}

uint8_t* tLoopHead(uint8_t* at) {
  L.chain.flag = 1;  // the loop's end jumps back here
  at = tStackFlush(L.top, 7, at);
  forgetMarks();
  L.checkedHolder = 0;  // nor has the way back checked a holder
  at = regLoadup(at, 1);
  ActionRecord* r = loopBegin(L.p, translation.assignedRegSummary, at);
  r->depth = int16_t(L.top - stackSim);
  return at;
}

uint8_t* tJmpBack(const uint8_t* head, uint8_t* at) {
  // Inner loops whose ends were never reached (their bodies return) are closed here.
  while (translation.actLoops != nullptr && translation.actLoops->vPC > head && translation.actLoops->vPC < L.p)
    loopEnd(translation.actLoops->vPC);
  ActionRecord* loop = translation.actLoops;
  if (loop == nullptr || loop->vPC != head || loop->depth != int16_t(L.top - stackSim)) {
    invalid();
    return at;
  }
  uint8_t* headCode = loop->site;
  uint64_t summary = loop->registerSummary;
  loopEnd(head);
  at = tStackFlush(L.top, 3, at);
  at = regReconcile(summary, at, 1);
  at = tStackCompareBase(&seStackLimit, rSP, at);
  at = emitJccRel32(at, ccAE, int32_t(headCode - (at + 6)));
  if (translation.assignedRegSummary != translation.emptyRegSummary) at = regFlush(at);
  at = relCall(tRt.endLoop, at);
  genMapOnly(nextIndex(), (uint64_t)(uintptr_t)at);
  noteFrameWords(nextIndex(), L.top);
  at = regReconcile(summary, at, 1);
  at = emitJmpRel32(at, headCode);
  endOfPath();
  return at;
}

uint8_t* conditionalBranch(const uint8_t* target, int sense, uint8_t* at) {
  if (target <= L.p || !targetValid(target)) {
    invalid();
    return at;
  }
  if (!hasOperands(1)) return at;
  StackEntry* top = operand(0);
  bool alwaysTaken = top->kind == skConst &&
                     (top->payload == translation.tTrue || top->payload == translation.tFalse) &&
                     (top->payload == translation.tTrue) == (sense != 0);
  at = tBxp(L.p, target, sense, top, nullptr, at);
  L.top--;
  if (alwaysTaken) endOfPath();
  return at;
}

uint8_t* returnTop(uint8_t* at) {
  if (!hasOperands(1)) return at;
  at = tStackLoad(operand(0), rBX, at);
  at = tReturn(L.info->frameSize, L.info->numArgs, at);
  endOfPath();
  return at;
}
