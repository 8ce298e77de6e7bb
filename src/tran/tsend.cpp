// Translator: send sites: the send-type table (the unlinked-send routine and the linked entry
// of each kind and argument count), literal and special sends, a send's frame words.
// Prefix: init (initSendTypeTable).

#include "mman/mmImageCheck.h"
#include "mman/mmObject.h"
#include "mman/mmSysOop.h"
#include "nzone/cgenx86_64.h"
#include "nzone/tpcmap.h"
#include "stack/glue.h"
#include "tran/tloopParts.h"

SendTypeRow sendTypeTable[20];

void initSendTypeTable() {
  for (int i = 0; i < 20; i++)
    if (sendTypeTable[i].glue == 0) sendTypeTable[i].glue = SendTable[i];
#define SEND_KIND_ENTRY(kind, base, entry, routine) \
  for (int i = base; i < base + 5; i++) sendTypeTable[i].entryOffset = entry;
  SEND_KINDS(SEND_KIND_ENTRY)
#undef SEND_KIND_ENTRY
}

static LoopState& L = translation.loop;  // this file's short name for where the pass stands

// Special selector k's argument count from the registry's pairs, or -1; a count its selector
// does not take is none (the callee would read what the site did not push).
static int specialArgCount(uint32_t k) {
  oop pairs = sysOop(sysSpecialSelectors);
  if (isImmediate(pairs) || !hasPtrs(headerOf(pairs)) || 2 * uint64_t(k) + 1 >= bodyWordsOf(headerOf(pairs))) {
    return -1;
  }
  oop n = slotOf(pairs, 2 * uint64_t(k) + 1);
  if (!isSmallInteger(n) || smallIntegerValue(n) < 0 || smallIntegerValue(n) > 255) return -1;
  int arity = selectorArity(slotOf(pairs, 2 * uint64_t(k)));
  return arity < 0 || arity == smallIntegerValue(n) ? int(smallIntegerValue(n)) : -1;
}

int rowFor(int kind, int numArgs) { return kind + (numArgs < 4 ? numArgs : 4); }

void noteFrameWords(uint64_t index, const StackEntry* below) {
  uint64_t* table = translation.tPVToN;
  if (table != nullptr)
    table[index] = uint32_t(table[index]) | uint64_t(below - stackSim + 2) << 32 | uint64_t(L.checkedHolder) << 48;
}

uint8_t* sendSite(uint32_t selectorIndex, int row, const StackEntry* receiver, uint8_t* at) {
  at = cgenSendSite(at, selectorIndex, reinterpret_cast<const void*>(uintptr_t(sendTypeTable[row].glue)));
  genMapSend(nextIndex(), (uint64_t)(uintptr_t)at, uint32_t(row));
  noteFrameWords(nextIndex(), receiver - 1);
  return at;
}

// A send of numArgs arguments to the receiver below them; superClass non-zero for a super
// send (the class where lookup starts).
static uint8_t* genSend(uint32_t selectorIndex, int numArgs, int kind, uint64_t superClass, uint8_t* at) {
  operand(numArgs);
  at = emitArgs(numArgs, L.top, at);
  if (numArgs > 3) at = emitMovRI32(at, rR9, numArgs);
  if (kind == sendKindSuper) at = movLiteral(rR11, superClass, at);
  at = sendSite(selectorIndex, rowFor(kind, numArgs), L.top - numArgs, at);
  L.top -= numArgs;
  *L.top = seRegEntry(rBX);
  forgetMarks();
  return at;
}

// The callee takes its arguments by its own count, which the lookup makes its selector's: a
// selector of another count (a damaged literal) would have it read past what the site
// pushed. (A selector that is no byte object is never found, and is not understood.)
static bool sendsItsArity(uint32_t literal, int numArgs) {
  int arity = selectorArity(L.info->literals[literal]);
  return arity < 0 || arity == numArgs;
}

// The class a super send pushes is its method's own, where the lookup starts: another
// object's superclass chain, read unchecked by the lookup, may hold anything, and another
// class's methods may read slots the receiver lacks.
static bool isOwnClass(const StackEntry* cls) {
  oop methodClass = slotOf(L.info->method, 1);
  return cls->kind == skConst && cls->payload == methodClass && isClassChain(methodClass);
}

uint8_t* literalSend(uint32_t literal, int numArgs, int kind, uint8_t* at) {
  if (literal >= L.info->numLiterals || !sendsItsArity(literal, numArgs) ||
      !hasOperands(numArgs + (kind == sendKindSuper ? 2 : 1))) {
    invalid();
    return at;
  }
  uint64_t superClass = 0;
  if (kind == sendKindSuper) {
    StackEntry* cls = operand(0);
    if (!isOwnClass(cls)) {
      invalid();
      return at;
    }
    superClass = cls->payload;
    L.top--;
  }
  return genSend(256 + literal, numArgs, kind, superClass, at);
}

uint8_t* specialSend(uint32_t k, int kind, uint8_t* at) {
  int numArgs = specialArgCount(k);
  if (numArgs < 0) {
    invalid();
    return at;
  }
  if (!hasOperands(numArgs + 1)) return at;
  // The inlined selectors are all binary.
  if (int32_t(k) <= translator.tsMaxIndex && k < 23 && numArgs == 1) {
    uint8_t* inlined = tSpecialProcs[k](int(k), kind, L.next, at);
    if (inlined != nullptr) return inlined;
  }
  return genSend(k, numArgs, kind, 0, at);
}
