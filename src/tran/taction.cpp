// Translator: branch actions (pending forward jumps sorted by target, loop heads).
// Prefix: action, act, loop, opt (addAction).
#include "tran/taction.h"

#include <cstdlib>
#include <cstring>

#include "ext/exError.h"
#include "nzone/cgenx86_64.h"
#include "tran/tloop.h"
#include "tran/tmain.h"
#include "tran/tstack.h"

// Frees any earlier table and allocates a zeroed one of actionInitialRecords records. Record 0 is
// the permanent end-of-method sentinel and is never handed out by takeRecord.
void actionInit() {
  free(translation.actionTable);
  translation.actionTable = (ActionRecord*)calloc(actionInitialRecords, sizeof(ActionRecord));
  if (translation.actionTable == nullptr) doPanic("src/tran/taction", __LINE__);
  translation.actionTableSize = actionInitialRecords;
  translation.actionTable[0].kind = actEndOfMethod;
  translation.actionTable[0].optState = nullptr;
  actionReset(nullptr);
}

// Discards every record at once: the bump pointer goes back to record 1 and the free and loop
// lists are emptied. Record 0, now aimed at endPC, becomes the only pending action, so the sorted
// list always ends in it.
void actionReset(const uint8_t* endPC) {
  translation.actFree = nullptr;
  translation.actLoops = nullptr;
  translation.actionTable[0].next = nullptr;
  translation.actionTable[0].vPC = endPC;
  translation.actNext = &translation.actionTable[0];
  translation.actBump = &translation.actionTable[1];
}

// Moves every link into a table 20 records larger; the records keep their indices.
static void growActions() {
  int32_t size = translation.actionTableSize + actionGrowRecords;
  ActionRecord* grown = (ActionRecord*)calloc((size_t)size, sizeof(ActionRecord));
  if (grown == nullptr) TAbortFunc("Action table allocate failed", -1, nullptr, "src/tran/taction", __LINE__);
  memcpy(grown, translation.actionTable, (size_t)translation.actionTableSize * sizeof(ActionRecord));
  // Rebases a pointer by its index, so a link to old record 7 becomes grown + 7; null stays null.
  auto move = [&](ActionRecord* p) { return p == nullptr ? nullptr : grown + (p - translation.actionTable); };
  for (int32_t i = 0; i < translation.actionTableSize; i++) grown[i].next = move(grown[i].next);
  translation.actFree = move(translation.actFree);
  translation.actNext = move(translation.actNext);
  translation.actLoops = move(translation.actLoops);
  // actBump may equal the old table's end; it then lands on grown + old size, the first new
  // record.
  translation.actBump = move(translation.actBump);
  free(translation.actionTable);
  translation.actionTable = grown;
  translation.actionTableSize = size;
}

// Free-list records are reused last-freed-first before the bump pointer advances; the table grows
// only when the bump pointer reaches its end.
static ActionRecord* takeRecord() {
  if (translation.actFree != nullptr) {
    ActionRecord* r = translation.actFree;
    translation.actFree = r->next;
    return r;
  }
  if (translation.actBump >= translation.actionTable + translation.actionTableSize) growActions();
  return translation.actBump++;
}

// The record's next link is reused for the free list, so the record must already be off the sorted
// and loop lists.
void actionFree(ActionRecord* record) {
  record->next = translation.actFree;
  translation.actFree = record;
}

// Sorted by target; among equal targets a new action goes before the older ones (after the
// head when the head has that target), and one for the end of the bytecodes directly before
// record 0, which stays last.
static void insertAction(ActionRecord* r) {
  ActionRecord* end = &translation.actionTable[0];
  // An empty list takes r at its head even when r targets the end, which keeps record 0 last.
  // Example: end at 100 and list 40 -> 60 -> end; inserting 50 skips this branch and links after
  // 40, inserting 40 links directly after the head.
  if (translation.actNext == end || (r->vPC < translation.actNext->vPC && r->vPC < end->vPC)) {
    r->next = translation.actNext;
    translation.actNext = r;
    return;
  }
  ActionRecord* p = translation.actNext;
  if (r->vPC >= end->vPC) {
    while (p->next != end) p = p->next;
  } else {
    while (p->next->vPC < r->vPC) p = p->next;  // stops at record 0 at the latest
  }
  r->next = p->next;
  p->next = r;
}

ActionRecord* addAction(int32_t kind, const uint8_t* vPC, const OptState* state, uint64_t registerSummary,
                        const void* stackTop, uint8_t* site) {
  ActionRecord* r = takeRecord();
  r->kind = kind;
  r->vPC = vPC;
  // Depth is stackTop's index in stackSim, so a stackTop one below stackSim gives -1.
  r->depth = (int16_t)((const StackEntry*)stackTop - stackSim);
  r->registerMarks[0] = translation.tRegisterMarks[0];
  r->registerMarks[1] = translation.tRegisterMarks[1];
  r->optState = state;
  // The copy keeps the peephole words as they were at the jump, even if *state changes later.
  if (state != nullptr) r->optWords = *state;
  r->registerSummary = registerSummary;
  r->site = site;
  insertAction(r);
  return r;
}

ActionRecord* actionPop() {
  ActionRecord* r = translation.actNext;
  // Record 0 is answered but never unlinked, so every pop past the last jump keeps returning it.
  if (r != &translation.actionTable[0]) translation.actNext = r->next;
  return r;
}

ActionRecord* loopBegin(const uint8_t* vPC, uint64_t registerSummary, uint8_t* site) {
  ActionRecord* r = takeRecord();
  // Zeroing leaves kind actEndOfMethod and optState null. The loop list is a stack, so nested
  // loops close innermost first.
  memset(r, 0, sizeof *r);
  r->vPC = vPC;
  r->registerSummary = registerSummary;
  r->site = site;
  r->registerMarks[0] = translation.tRegisterMarks[0];
  r->registerMarks[1] = translation.tRegisterMarks[1];
  r->next = translation.actLoops;
  translation.actLoops = r;
  return r;
}

ActionRecord* loopEnd(const uint8_t* vPC) {
  ActionRecord* r = translation.actLoops;
  // Only the innermost loop can end, matched by its head vPC. The returned record is already on
  // the free list, and its next field now links that list.
  if (r == nullptr || r->vPC != vPC) return nullptr;
  translation.actLoops = r->next;
  actionFree(r);
  return r;
}

void optReFix(OptState* state, uint8_t* here, const char* name) {
  size_t n = strlen(name);
  // The name's second character (and sixth for 'L') selects which peephole switch governs this
  // state.
  bool enabled = (n > 1 && name[1] == 'A' && translator.enableASOpt != 0) ||
                 (n > 5 && name[1] == 'L' && name[5] == 'I' && translator.enableLIOpt != 0) ||
                 (n > 1 && name[1] == 'R' && translator.enableROpt != 0);
  if (!enabled || state->jumpSite == nullptr) return;
  // The distance is measured from jumpSite, the end of the displacement, as x86 relative jumps
  // count it. Example: jumpSite 0x1010 and here 0x1080 give 0x70, which fits 8 bits.
  int64_t d = here - state->jumpSite;
  if (state->isLong != 0) {
    cgenPutL((uint64_t)d, state->jumpSite - 4);
  } else {
    if (d >= 128 || d < -128) return;  // an 8-bit jump cannot reach: the old target stays
    state->jumpSite[-1] = (uint8_t)d;
  }
  state->target = here;
}

uint8_t* tBxp(const uint8_t* branchPC, const uint8_t* target, int sense, StackEntry* top, const OptState* state,
              uint8_t* at) {
  // Entries above the locals and below top are flushed before any jump.
  if (top - 1 > translation.stackEmpty) at = tStackFlush(top - 1, 3, at);
  // The distance is in bytecode bytes, so a backward target, whose difference is negative, always
  // counts as short.
  bool isShort = target - branchPC <= translation.effectiveMaxVBytesJumpShort;
  int32_t kind;
  if (top->kind == skConst && (top->payload == translation.tTrue || top->payload == translation.tFalse)) {
    if ((top->payload == translation.tTrue) != (sense != 0)) return at;  // never taken
    // Both jump forms start with a zero displacement; the recorded site is the position after the
    // jump.
    at = isShort ? emitJmpRel8(at, 0) : emitJmpRel32(at, at + 5);
    kind = isShort ? actShortJump : actLongJump;
  } else if (top->kind == skCond) {
    // An x86 condition and its inverse differ only in the lowest bit, so xor 1 inverts it: ccE (4)
    // becomes ccNE (5).
    int cond = (int)top->payload ^ (sense != 0 ? 0 : 1);  // branch if false: the inverse
    at = isShort ? emitJccRel8(at, cond, 0) : emitJccRel32(at, cond, 0);
    kind = isShort ? actShortCondJump : actLongCondJump;
  } else {
    // Any other value: loaded into rbx and tested against both Booleans.
    at = tStackLoad(top, rBX, at);
    return tBxpTest(sense, branchPC, target, top, state, at);
  }
  // The recorded stack top is below the consumed condition, and the pending action carries the
  // register summary at the jump.
  addAction(kind, target, state, translation.assignedRegSummary, top - 1, at);
  return at;
}
