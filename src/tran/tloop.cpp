// Translator: the one pass over a method's bytecodes (tMainLoop): where the pass stands and the
// simulated stack's pushes and pops, the actions taken at branch targets, and one handler for
// each instruction of the bytecode list.
// Prefix: t (tMainLoop).
#include "tran/tloop.h"

#include <cstring>

#include "ext/exError.h"
#include "nzone/cgenx86_64.h"
#include "nzone/tpcmap.h"
#include "tran/taux.h"
#include "tran/tbytecodes.h"
#include "tran/tloopParts.h"
#include "tran/tsdstub.h"

static const char* const loopFile = SOURCE_NAME;

// ---------------------------------------------------------------- loop state

static LoopState& L = translation.loop;  // this file's short name for where the pass stands

uint64_t nextIndex() { return uint64_t(L.next - L.bytecodes); }

void invalid() {
  if (!L.invalid) translation.badBytecodePC = (L.p - L.bytecodes) + 1;
  L.invalid = true;
}

void push(const StackEntry& e) {
  if (L.top + 1 >= stackSim + stackSimEntries - 1) {
    TAbortFunc("Simulated stack overflow", L.p - L.bytecodes, nullptr, loopFile, __LINE__);
  }
  *++L.top = e;
}

bool hasOperands(int n) {
  if (L.top - translation.stackEmpty >= n) return true;
  invalid();
  return false;
}

StackEntry* operand(int n) {
  if (L.top - n <= translation.stackEmpty) {
    TAbortFunc("Simulated stack underflow", L.p - L.bytecodes, nullptr, loopFile, __LINE__);
  }
  return L.top - n;
}

uint8_t* relCall(const void* target, uint8_t* at) {
  at = emitCallRel(at, target);
  genMapRelCall((uint64_t)(uintptr_t)at, (uint64_t)(uintptr_t)target);
  return at;
}

uint8_t* movLiteral(int r, uint64_t value, uint8_t* at) {
  at = emitMovRI64(at, r, value);
  genMapLit(value, (uint64_t)(uintptr_t)at, -8);
  return at;
}

uint8_t* movValue(int r, int64_t v, uint8_t* at) {
  return cgenFitsS32(v) ? emitMovRI32(at, r, int32_t(v)) : emitMovRI64(at, r, uint64_t(v));
}

uint8_t* movRbxCount(int64_t n, uint8_t* at) {
  if (n >= 0 && n <= 255) {
    at = emitXorRR(at, rBX, rBX);
    return n != 0 ? emitMovR8I8(at, rBX, uint8_t(n)) : at;
  }
  return movValue(rBX, n, at);
}

void forgetMarks() { translation.tRegisterMarks[0] = translation.tRegisterMarks[1] = -1; }

void endOfPath() {
  L.top = translation.stackEmpty;
  L.live = false;
  forgetMarks();
  L.checkedHolder = 0;
}

// ---------------------------------------------------------------- actions

static int32_t storeDisplacement(ActionRecord* a, uint8_t* at) {
  int64_t d = at - a->site;
  if (a->kind == actShortJump || a->kind == actNoMerge || a->kind == actShortCondJump) {
    if (d > 127) return 1;
    a->site[-1] = uint8_t(d);
  } else {
    cgenPutL(uint64_t(d), a->site - 4);
  }
  return 0;
}

// Takes the actions that stand at the walk's position; answers 1 when a short jump does not
// reach, -1 at the end of the method.
static int processActions(uint8_t** atp) {
  uint8_t* at = *atp;
  if (translation.actNext != nullptr && translation.actNext->vPC == L.p) {
    L.chain.flag = 1;  // another path joins here
    L.checkedHolder = 0;  // and has checked no holder
  }
  while (translation.actNext != nullptr && translation.actNext->vPC == L.p) {
    ActionRecord* a = actionPop();
    if (a->kind == actEndOfMethod) {
      *atp = at;
      return -1;
    }
    StackEntry* depth = stackSim + a->depth;
    switch (a->kind) {
      case actLongJump:
      case actShortJump:
      case actLongCondJump:
      case actShortCondJump:
      case actNoMerge:
        if (L.live) {
          if (L.top != depth) invalid();
          if (a->kind != actNoMerge) at = tStackFlush(L.top, 3, at);
          if (a->registerSummary != translation.assignedRegSummary) at = regReconcile(a->registerSummary, at, 1);
        }
        if (storeDisplacement(a, at)) return 1;
        L.top = depth;
        tStackClear(L.top);
        break;
      case actOneValue:
        if (L.live) {
          if (L.top != depth + 1) invalid();
          if (L.top - 1 > translation.stackEmpty) at = tStackFlush(L.top - 1, 3, at);
          at = tStackLoad(L.top, rBX, at);
        }
        if (storeDisplacement(a, at)) return 1;
        L.top = depth + 1;
        tStackClear(depth);
        *L.top = seRegEntry(rBX);
        break;
      default: TAbortFunc("Impossible action kind", L.p - L.bytecodes, at, loopFile, __LINE__);
    }
    // Register knowledge: what both paths agree on stays.
    for (int k = 0; k < 2; k++) {
      int16_t& mark = translation.tRegisterMarks[k];
      if (!L.live || mark != a->registerMarks[k]) mark = L.live ? -1 : a->registerMarks[k];
    }
    L.live = true;
    actionFree(a);
  }
  *atp = at;
  return 0;
}

// ---------------------------------------------------------------- the loop

// Length of the instruction at p (prefixes are instructions of their own), 0 past the end.
static int instructionLength(const uint8_t* p, const uint8_t* end) {
  int n = bcInfo[*p].length;
  return end - p >= n ? n : 0;
}

// ---------------------------------------------------------------- instruction handlers

// One handler for each instruction of the bytecode list; v1 and v2 are its decoded operands.
#define BC_HANDLER(handler) \
  static uint8_t* tBc##handler([[maybe_unused]] uint8_t op, [[maybe_unused]] int64_t v1, [[maybe_unused]] int64_t v2, uint8_t* at)

static oop specialConstant(int64_t k) {
  return k == 0 ? translation.tNil : k == 1 ? translation.tTrue : translation.tFalse;
}

BC_HANDLER(Invalid) {
  invalid();
  return at;
}
BC_HANDLER(Prefix) {  // read before dispatch; never dispatched
  invalid();
  return at;
}
BC_HANDLER(Nop) { return at; }
BC_HANDLER(PushInstVar) { return pushInstVar(uint32_t(v1), at); }
BC_HANDLER(PushTemp) {
  if (L.p == L.keptPush) L.keptPush = nullptr;  // the value is on top already
  else if (!validLocal(uint32_t(v1))) invalid();
  else push(localEntry(int(v1)));
  return at;
}
BC_HANDLER(PushLiteral) {
  if (uint32_t(v1) >= L.info->numLiterals) invalid();
  else push(seConst(L.info->literals[v1]));
  return at;
}
BC_HANDLER(PushLiteralValue) {
  if (uint32_t(v1) >= L.info->numLiterals) {
    invalid();
    return at;
  }
  push(seConst(L.info->literals[v1]));
  return specialSend(25, sendKindNonImmediate, at);
}
BC_HANDLER(PushSelf) {
  push(translation.seSelf);
  return at;
}
BC_HANDLER(PopPushSelf) {
  at = pop(at);
  push(translation.seSelf);
  return at;
}
BC_HANDLER(PushConstant) {
  push(seConst(specialConstant(v1)));
  return at;
}
BC_HANDLER(PushSmallInt) {
  push(seConst(smallIntegerFor(v1)));
  return at;
}
BC_HANDLER(PushCharacter) {
  push(seConst(characterFor(uint32_t(v1))));
  return at;
}
BC_HANDLER(PopIntoTemp) { return popIntoLocal(uint32_t(v1), at); }
BC_HANDLER(PushThisContext) {
  at = tStackFlush(L.top, 7, at);
  at = afterCall(tRt.loadThisContext, at);
  push(seRegEntry(rBX));
  return at;
}
BC_HANDLER(PopPushTemp) {
  at = pop(at);
  if (!validLocal(uint32_t(v1))) invalid();
  else push(localEntry(int(v1)));
  return at;
}
BC_HANDLER(StoreInstVar) { return storeInstVar(uint32_t(v1), at); }
BC_HANDLER(ReturnSelf) {
  at = tStackLoad(&translation.seSelf, rBX, at);
  at = tReturn(L.info->frameSize, L.info->numArgs, at);
  endOfPath();
  return at;
}
BC_HANDLER(ReturnConstant) {
  at = movLiteral(rBX, specialConstant(v1), at);
  at = tReturn(L.info->frameSize, L.info->numArgs, at);
  endOfPath();
  return at;
}
BC_HANDLER(ReturnTop) { return returnTop(at); }
BC_HANDLER(NonLocalReturn) {
  if (!hasOperands(1)) return at;
  if (!isBlockLevel(v1)) {
    invalid();
    return at;
  }
  at = tStackLoad(operand(0), rBX, at);
  at = regFlush(at);
  at = movValue(rR12, uint32_t(v1), at);
  at = afterCall(tRt.methodReturn, at);
  // The call comes back only when the home was dead and cannotReturn: answered: that
  // answer (in rbx) is this activation's answer to its caller.
  at = tReturn(L.info->frameSize, L.info->numArgs, at);
  endOfPath();
  return at;
}
BC_HANDLER(Pop) { return pop(at); }
BC_HANDLER(LoopHead) { return tLoopHead(at); }
BC_HANDLER(Dup) { return tDup(at); }
BC_HANDLER(PopDup) { return tDup(pop(at)); }
BC_HANDLER(Jump) { return tJmp(L.next + v1, at); }
BC_HANDLER(LoopEnd) { return tJmpBack(L.next + v1, at); }
BC_HANDLER(BranchFalse) { return conditionalBranch(L.next + v1, 0, at); }
BC_HANDLER(BranchTrue) { return conditionalBranch(L.next + v1, 1, at); }
BC_HANDLER(Send) { return literalSend(uint32_t(v2), int(v1), sendKindNormal, at); }
BC_HANDLER(SuperSend) { return literalSend(uint32_t(v2), int(v1), sendKindSuper, at); }
BC_HANDLER(SendNoCheck) { return literalSend(uint32_t(v2), int(v1), sendKindNoCheck, at); }
BC_HANDLER(SendNonImmediate) { return literalSend(uint32_t(v2), int(v1), sendKindNonImmediate, at); }
BC_HANDLER(SelfSend) {
  push(translation.seSelf);
  return literalSend(uint32_t(v2), int(v1), sendKindNormal, at);
}
BC_HANDLER(SendSpecial) { return specialSend(uint32_t(v1), sendKindNormal, at); }
BC_HANDLER(SendSpecialNoCheck) { return specialSend(uint32_t(v1), sendKindNoCheck, at); }
BC_HANDLER(SendSpecialNonImmediate) { return specialSend(uint32_t(v1), sendKindNonImmediate, at); }
BC_HANDLER(PushOneSendPlus) {
  push(seConst(smallIntegerFor(1)));
  return specialSend(0, sendKindNormal, at);
}
BC_HANDLER(PushIndirect) { return pushLocalIndirect(uint32_t(v1), uint32_t(v2), at); }
BC_HANDLER(StoreIndirect) { return storeLocalIndirect(uint32_t(v1), uint32_t(v2), at); }
BC_HANDLER(CopyValues) { return tCopyValues(uint32_t(v1), at); }
BC_HANDLER(NewArray) { return tCreateArray(uint32_t(v1), at); }
BC_HANDLER(ConsArray) { return tConsArray(uint32_t(v1), at); }
BC_HANDLER(FullBlock) { return tFullBlock(uint32_t(v1), at); }
BC_HANDLER(FullCopyingBlock) { return tCopyingBlock(uint32_t(v1), uint32_t(v2), true, at); }
BC_HANDLER(CopyingBlock) { return tCopyingBlock(uint32_t(v1), uint32_t(v2), false, at); }
#undef BC_HANDLER

// The upper bound of what one instruction emits besides its flushes.
enum : int64_t { instructionRoom = 128, flushRoomPerEntry = 12, trailerRoom = 64 };

// Entries a flush would still push (pushed entries form a prefix of the stack).
static int64_t unpushedEntries() {
  int64_t n = 0;
  for (StackEntry* e = L.top; e > translation.stackEmpty && e->kind != skPushed; e--) n++;
  return n;
}

void bytecodeLocalReaches(const uint8_t* p, const uint8_t* end, uint32_t* reach, uint32_t locals) {
  memset(reach, 0, locals * sizeof *reach);
  uint32_t ext[2] = {0, 0};
  int extCount = 0;
  for (int len; p < end && (len = bcInfo[*p].length) <= end - p; p += len) {
    BcValues v = bcDecode(*p, len > 1 ? p[1] : 0, len > 2 ? p[2] : 0, ext[0], ext[1]);
    if (bcIsPrefix(*p)) {
      if (extCount < 2) ext[extCount++] = uint32_t(v.v1);
      continue;
    }
    ext[0] = ext[1] = 0;
    extCount = 0;
    uint8_t first = bcInfo[*p].first;
    bool indirect = first == bcPushIndirect || first == bcStoreIndirect || first == bcPushIndirectPair ||
                    first == bcStoreIndirectPair;
    if (indirect && uint64_t(v.v1) < locals && uint64_t(v.v2) >= reach[v.v1])
      reach[v.v1] = v.v2 < UINT32_MAX ? uint32_t(v.v2) + 1 : UINT32_MAX;
  }
}

static uint8_t* badBytecodeStub(uint8_t* at) {
  uint64_t n = uint64_t(L.end - L.bytecodes);
  for (uint64_t i = 0; i <= n; i++) genMapOnly(i, (uint64_t)(uintptr_t)at);
  at = movRbxCount(translation.badBytecodePC, at);
  at = relCall(tRt.badBytecode, at);
  at = tStackLoad(&translation.seSelf, rBX, at);
  at = tReturn(L.info->frameSize, L.info->numArgs, at);
  return L.info->primitive > 0 ? tFinishMethod(at, L.block, L.info) : at;
}

uint8_t* tMainLoop(const uint8_t* bytecodes, uint8_t* block, uint8_t* mapStart, TVInfo* info) {
  L = {};
  L.bytecodes = bytecodes;
  L.end = info->bytecodesEnd;
  L.block = block;
  L.info = info;
  genMapInit(0, (uint64_t)(uintptr_t)block);
  forgetMarks();
  uint8_t* at = initTemps(bytecodes, block, info);
  L.top = translation.stackEmpty;
  L.live = true;
  L.numLocals = info->frameSize == 0 ? info->numArgs : uint32_t(info->numArgs) + info->numTemps;
  L.instVars = instVarsOf(info);
  forgetStoredTemps();
  if (translation.badBytecodePC >= 0) return badBytecodeStub(at);
  const uint8_t* p = bytecodes;
  if (L.end - p >= 3 && p[0] == bcPrimitiveMarker) {
    if (mapStart - at < 273) return mapStart + 1;
    p += 3;
    if (p < L.end && *p == bcPrimitiveError) p++;
    translation.stackEmpty--;  // the error value the prologue pushed is the first operand
    L.top = translation.stackEmpty + 1;
    for (uint64_t i = 0; i < uint64_t(p - bytecodes); i++) {
      if (genMapTest(i) == 0) genMapOnly(i, (uint64_t)(uintptr_t)at);  // the primitive return stays
    }
  }
  const uint8_t* first = p;
  // Instruction starts; an instruction running past the end is invalid where it stands.
  uint64_t n = uint64_t(L.end - bytecodes);
  if (n >= sizeof translation.instructionStart) {
    L.p = bytecodes;
    invalid();
    return tLoopInvalid();
  }
  memset(translation.instructionStart, 0, n + 1);
  bool prefixed = false;  // an instruction after a prefix is no jump target
  for (const uint8_t* q = first; q < L.end;) {
    if (!prefixed) translation.instructionStart[q - bytecodes] = 1;
    prefixed = bcIsPrefix(*q);
    int len = instructionLength(q, L.end);
    if (len == 0) break;
    q += len;
  }
  uint32_t ext[2] = {0, 0};
  int extCount = 0;
  const uint8_t* extFollows = nullptr;  // the instruction the pending prefixes belong to
  while (true) {
    L.p = p;
    // Room for the flushes of the actions here and for the instruction: past the margin the
    // code budget is doubled, so nothing is ever written beyond the block.
    if (at + instructionRoom + flushRoomPerEntry * unpushedEntries() > mapStart - 50) return mapStart + 1;
    int r = processActions(&at);
    if (r == 1) return tLoopShortJumpRetry();
    if (L.invalid) return tLoopInvalid();
    if (r == -1 || p >= L.end) {
      if (L.live && p >= L.end) {
        invalid();  // the last instruction falls off the end of the method
        return tLoopInvalid();
      }
      if (r != -1) return tLoopInvalid();  // cannot happen: the end action stands at the end
      if (at + int64_t(L.sdStubs) * sdStubRoom > mapStart - 50) return mapStart + 1;
      for (int i = 0; i < L.sdStubs; i++) at = sdStubCode(translation.sdStubs, i, at);
      if (info->primitive > 0) {
        if (at + trailerRoom > mapStart) return mapStart + 1;
        at = tFinishMethod(at, block, info);
      }
      return at > mapStart - 50 ? mapStart + 1 : at;
    }
    if (extCount > 0 && p != extFollows) {
      invalid();
      return tLoopInvalid();
    }
    int len = instructionLength(p, L.end);
    if (len == 0) {
      invalid();
      return tLoopInvalid();
    }
    L.next = p + len;
    uint8_t b = *p;
    uint32_t b1 = len > 1 ? p[1] : 0, b2 = len > 2 ? p[2] : 0;
    if (bcIsPrefix(b)) {
      if (extCount == 2) {
        invalid();
        return tLoopInvalid();
      }
      ext[extCount++] = uint32_t(bcDecode(b, b1, b2, 0, 0).v1);
      extFollows = L.next;
      p = L.next;
      continue;
    }
    if (extCount > bcInfo[b].prefixes) {
      invalid();
      return tLoopInvalid();
    }
    uint32_t e1 = ext[0], e2 = ext[1];
    ext[0] = ext[1] = 0;
    extCount = 0;
    if (!L.live) {  // unreachable: nothing to generate until a jump lands
      p = L.next;
      continue;
    }
    BcValues v = bcDecode(b, b1, b2, e1, e2);
    switch (b) {
#define BC_DISPATCH(first, last, name, handler, length, prefixes, operands) \
  case first ... last: at = tBc##handler(b, v.v1, v.v2, at); break;
      BYTECODES(BC_DISPATCH)
#undef BC_DISPATCH
    }
    if (L.invalid) return tLoopInvalid();
    if (at >= mapStart - 50) return mapStart + 1;
    p = L.next;
  }
}
