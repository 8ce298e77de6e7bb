// mkimage: code generation from analysed syntax trees to method records.
// Owns the special-selector table (mkSpecials). Prefix mk.
#include <algorithm>
#include <cstring>

#include "mkAst.h"
#include "mkEmit.h"

// The translator inlines indices 0-7 (arithmetic and comparisons), 19 and 22 (identity) and
// sends 25 after a pushed literal; the rest are short sends chosen for frequency.
const MkSpecial mkSpecials[] = {
    {"+", 1},       {"-", 1},      {"<", 1},       {">", 1},        {"<=", 1},          {">=", 1},
    {"=", 1},       {"~=", 1},     {"*", 1},       {"/", 1},        {"//", 1},          {"%", 1},
    {"bitAnd:", 1}, {"bitOr:", 1}, {"bitXor:", 1}, {"<<", 1},       {">>", 1},          {"at:", 1},
    {"at:put:", 2}, {"~~", 1},     {"length", 0},  {"isNil", 0},    {"==", 1},          {"class", 0},
    {"value:", 1},  {"value", 0},  {"notNil", 0},  {"new", 0},      {"new:", 1},        {"value:with:", 2},
    {"rem:", 1},    {"abs", 0},    {"println", 0}, {"asString", 0}, {"printString", 0}, {"not", 0},
    {"max:", 1},    {"min:", 1},   {"negated", 0},
};
const int mkNumSpecials = int(sizeof mkSpecials / sizeof mkSpecials[0]);

// Linear search by exact selector text, answering the first matching index or -1 when the selector
// is not special; for example "==" answers 22 and "foo:" answers -1.
int mkSpecialIndex(const std::string& selector) {
  for (int i = 0; i < mkNumSpecials; i++)
    if (selector == mkSpecials[i].selector) return i;
  return -1;
}

// Indices into mkSpecials used by the inlined loops and nil tests: 0 is "+", 4 is "<=", 5 is ">="
// and 22 is "==", matching the table's order.
enum { specialPlus = 0, specialLessEq = 4, specialGreaterEq = 5, specialIdentical = 22 };

// The state for generating one frame. A block gets its own Gen that shares c, ci, m and home with
// its parent but has its own scope, record and emitter.
struct Gen {
  Ctx& c;
  const ClassInfo& ci;
  const MethodAst& m;
  Scope* frame;                    // the frame being generated
  MkMethod& out;                   // its record
  Emitter e;                       // its code
  Node* cascadeRecv = nullptr;     // receiver node standing for null receivers in a cascade
  // Only the home generator's count is used: genClosure increments g.home->blockCount, so the
  // blocks of one method are numbered 1, 2, 3 across all nesting levels.
  int blockCount = 0;              // home method: blocks numbered so far (shared through `home`)
  Gen* home = nullptr;             // the method's generator
  const Node* where = nullptr;     // the block being generated, null for the method
  // Set by genValue the first time maxDepth plus the frame's locals exceeds maxFrameWords, so
  // checkFrame can report near the node that caused it.
  const Node* overflow = nullptr;  // first node after which the frame is too large
};

// The engine's frame holds the arguments, temporaries, copied values and the operand stack.
enum { maxFrameWords = 255 };

static void genValue(Gen& g, Node* n);
static void genValueOnly(Gen& g, Node* n);
static void genEffect(Gen& g, Node* n);
static bool genFrame(Gen& g, const std::vector<Node*>& body);

// ---------------------------------------------------------------- literals

static bool sameLiteral(const MkLiteral& a, const MkLiteral& b) {
  // Block literals never compare equal, so each closure keeps its own literal slot.
  if (a.kind != b.kind || a.kind == mkLitBlock) return false;
  if (a.small != b.small || a.negative != b.negative || a.text != b.text || a.magnitude != b.magnitude)
    return false;
  // Floats compare by their bit patterns, so 0.0 and -0.0 stay separate literals while two
  // identical NaN patterns share one.
  if (a.kind == mkLitFloat && memcmp(&a.real, &b.real, sizeof(double)) != 0) return false;
  if (a.elements.size() != b.elements.size()) return false;
  for (size_t i = 0; i < a.elements.size(); i++)
    if (!sameLiteral(a.elements[i], b.elements[i])) return false;
  return true;
}

// Deduplicates by a linear scan over the record's literals, answering an existing index or
// appending; the cost grows with the square of the literal count.
static int literalIndex(Gen& g, const MkLiteral& l) {
  for (size_t i = 0; i < g.out.literals.size(); i++)
    if (sameLiteral(g.out.literals[i], l)) return int(i);
  g.out.literals.push_back(l);
  return int(g.out.literals.size()) - 1;
}

static int symbolIndex(Gen& g, const std::string& sel) {
  MkLiteral l;
  l.kind = mkLitSymbol;
  l.text = sel;
  return literalIndex(g, l);
}

static int classIndex(Gen& g, const std::string& name, bool meta) {
  MkLiteral l;
  l.kind = meta ? mkLitMeta : mkLitClass;
  l.text = name;
  return literalIndex(g, l);
}

// A SmallInteger uses an immediate push when emPushSmallInt accepts the value, otherwise it falls
// through to a literal slot; characters always take the immediate form.
static void genLiteral(Gen& g, const MkLiteral& l) {
  if (l.kind == mkLitSmallInt && emPushSmallInt(g.e, l.small)) return;
  if (l.kind == mkLitChar) {
    emPushCharacter(g.e, uint32_t(l.small));
    return;
  }
  emPushLiteral(g.e, literalIndex(g, l));
}

// ---------------------------------------------------------------- variables

static int copySlot(Gen& g, CopyItem item) {
  // Copied values follow the arguments and temporaries in the frame, so copy k sits at
  // locals.size() + k; for example with 2 locals the second copy is slot 3.
  const std::vector<CopyItem>& cs = g.frame->copies;
  for (size_t k = 0; k < cs.size(); k++)
    if (cs[k].kind == item.kind && cs[k].var == item.var && cs[k].vectorOf == item.vectorOf)
      return int(g.frame->locals.size() + k);
  // The failure is recorded in the context and 0 keeps generation going; genFrame stops on
  // c.failed afterwards.
  mkFail(g.c, g.m.line, g.m.col, "internal: missing copied value");
  return 0;
}

// Inside a block, self is not the receiver register but a copied value of the frame.
static int selfSlot(Gen& g) { return copySlot(g, {cpSelf, nullptr, nullptr}); }

static void pushSelf(Gen& g) {
  if (g.frame->blockDepth == 0)
    emPushSelf(g.e);
  else
    emPushTemp(g.e, selfSlot(g));
}

// A vector owned by this frame lives in its own temporary; a vector of an enclosing frame reaches
// the block as a copied value.
static int vectorSlot(Gen& g, Scope* owner) {
  if (owner->frame == g.frame) return owner->vectorVar->slot;
  return copySlot(g, {cpVector, nullptr, owner});
}

static void pushVar(Gen& g, Var* v) {
  // In a block, an instance variable is read through the copied self, with the field index as the
  // slot.
  if (v->kind == vInst) {
    if (g.frame->blockDepth == 0)
      emPushInstVar(g.e, v->index);
    else
      emPushIndirect(g.e, selfSlot(g), v->index);
  } else if (v->kind == vClass || v->kind == vSystem) {
    MkLiteral l;
    l.kind = v->kind == vClass ? mkLitClass : mkLitSystem;
    l.text = v->kind == vClass ? v->name : "";
    emPushLiteral(g.e, literalIndex(g, l));
  } else if (v->remote) {
    emPushIndirect(g.e, vectorSlot(g, v->vectorOwner), v->index);
  } else if (v->home == g.frame) {
    emPushTemp(g.e, v->slot);
  } else {
    emPushTemp(g.e, copySlot(g, {cpVar, v, nullptr}));
  }
}

// keep leaves the stored value on the stack for an assignment used as a value.
static void storeVar(Gen& g, Var* v, bool keep) {
  if (v->kind == vInst && g.frame->blockDepth == 0) {
    emStoreInstVar(g.e, v->index);
    if (!keep) emPop(g.e);
    return;
  }
  // The indirect store pops its value, so keeping it needs a dup first.
  if (v->kind == vInst || v->remote) {
    if (keep) emDup(g.e);
    if (v->kind == vInst)
      emStoreIndirectPop(g.e, selfSlot(g), v->index);
    else
      emStoreIndirectPop(g.e, vectorSlot(g, v->vectorOwner), v->index);
    return;
  }
  // A temporary is stored by pop-into and pushed back when the value is kept.
  emPopIntoTemp(g.e, v->slot);
  if (keep) emPushTemp(g.e, v->slot);
}

// ---------------------------------------------------------------- sends

static EmSendKind sendKindFor(Gen& g, const Node* r) {
  // A null receiver means a cascade part, whose receiver is the cascade's. The kind is chosen from
  // what the receiver node guarantees about its class.
  if (!r) r = g.cascadeRecv;
  switch (r->kind) {
    case nLiteral:
    case nNil:
    case nTrue:
    case nFalse:
    case nBlock: return emSendNoCheck;
    case nVar:
      return r->var && (r->var->kind == vClass || r->var->kind == vSystem) ? emSendNoCheck : emSendNormal;
    case nThisContext: return emSendNonImm;
    case nSelf: return g.ci.immediateSide ? emSendNormal : emSendNonImm;
    default: return emSendNormal;
  }
}

static void genInline(Gen& g, Node* n, bool forValue);

// The arguments and the send of n, its receiver's value already pushed.
static void genSendAfterReceiver(Gen& g, Node* n, bool forValue) {
  // The receiver is already on the stack; for super that is self (genValueOnly pushes self for
  // nSuper), followed by the arguments and then the defining class's literal, its metaclass on the
  // class side, before the super send.
  const Node* r = n->recv ? n->recv : g.cascadeRecv;
  bool super = r->kind == nSuper;
  for (Node* a : n->args) genValue(g, a);
  int nargs = int(n->args.size());
  if (super) {
    emPushLiteral(g.e, classIndex(g, g.ci.ast->name, g.ci.classSide));
    emSuperSend(g.e, symbolIndex(g, n->name), nargs);
  } else {
    // A selector in mkSpecials gets the short special send; any other goes through a Symbol
    // literal.
    int special = mkSpecialIndex(n->name);
    EmSendKind kind = sendKindFor(g, n->recv);
    if (special >= 0)
      emSendSpecial(g.e, kind, special, nargs);
    else
      emSendLiteral(g.e, kind, symbolIndex(g, n->name), nargs);
  }
  if (!forValue) emPop(g.e);
}

// A chain of sends nests through its receivers without bound: the innermost receiver is
// pushed first, then each send of the chain from the inside out.
static void genSend(Gen& g, Node* n, bool forValue) {
  if (n->inl != inNone) {
    genInline(g, n, forValue);
    return;
  }
  // Non-inlined sends are collected from the outside in. For `a foo bar baz` the chain is [baz,
  // bar, foo]: a is pushed, then foo, bar and baz are sent in turn, every inner result kept as the
  // next receiver. A chain bottoming out in a cascade part pushes nothing, because the cascade
  // already left the receiver.
  std::vector<Node*> chain{n};
  for (Node* r = n->recv; r && r->kind == nSend && r->inl == inNone; r = r->recv) chain.push_back(r);
  if (chain.back()->recv) genValue(g, chain.back()->recv);
  for (size_t i = chain.size(); i-- > 0;) genSendAfterReceiver(g, chain[i], i == 0 ? forValue : true);
}

static void genCascade(Gen& g, Node* n, bool forValue) {
  // Each part but the last works on a dup of the receiver and has its answer popped. The last part
  // consumes the receiver itself and leaves the answer only when forValue.
  genValue(g, n->recv);
  Node* saved = g.cascadeRecv;
  for (size_t i = 0; i < n->args.size(); i++) {
    bool last = i + 1 == n->args.size();
    if (!last) emDup(g.e);
    // Set before each part because sends with a null receiver look it up through cascadeRecv.
    g.cascadeRecv = n->recv;
    genSend(g, n->args[i], !last || forValue);
    if (!last) emPop(g.e);
  }
  g.cascadeRecv = saved;
}

// ---------------------------------------------------------------- blocks

static void pushCopy(Gen& g, const CopyItem& item) {
  // Runs in the outer frame, pushing each value the child frame expects, in the child's copy
  // order.
  if (item.kind == cpSelf)
    pushSelf(g);
  else if (item.kind == cpVector)
    emPushTemp(g.e, vectorSlot(g, item.vectorOf));
  else if (item.var->home == g.frame)
    emPushTemp(g.e, item.var->slot);
  else
    emPushTemp(g.e, copySlot(g, item));
}

// The child frame is generated first. If it fails, nothing is emitted in the parent. Otherwise the
// copied values are pushed, the block record and its block literal are appended without
// deduplication, and emBlock consumes the copies.
static void genClosure(Gen& g, Node* n) {
  Scope* s = n->scope;
  MkMethod child;
  child.className = g.out.className;
  child.classSide = g.out.classSide;
  child.selector = g.out.selector;
  child.isBlock = true;
  child.blockNumber = ++g.home->blockCount;
  child.line = n->line;
  Gen cg{g.c, g.ci, g.m, s, child, Emitter(), nullptr, 0, g.home, n, nullptr};
  if (!genFrame(cg, n->args)) return;
  for (const CopyItem& item : s->copies) pushCopy(g, item);
  g.out.blocks.push_back(std::move(child));
  MkLiteral l;
  l.kind = mkLitBlock;
  l.block = int(g.out.blocks.size()) - 1;
  g.out.literals.push_back(l);
  emBlock(g.e, s->needsFull, int(g.out.literals.size()) - 1, int(s->copies.size()));
}

static void genReturn(Gen& g, Node* value) {
  // Inside a block, ^ becomes a non-local return carrying the block's nesting depth.
  if (g.frame->blockDepth > 0) {
    genValue(g, value);
    emNonLocalReturn(g.e, g.frame->blockDepth);
    return;
  }
  // self, nil, true and false are answered by their own return opcodes without a push.
  switch (value->kind) {
    case nSelf: emReturn(g.e, bcReturnSelf); break;
    case nNil: emReturn(g.e, opReturnNil); break;
    case nTrue: emReturn(g.e, opReturnTrue); break;
    case nFalse: emReturn(g.e, opReturnFalse); break;
    default: genValue(g, value), emReturn(g.e, bcReturnTop); break;
  }
}

// A temp vector of the frame or of an inlined block, made where its owner begins.
static void genNewVector(Gen& g, Scope* owner) {
  // A scope with no vector variable has no shared variables, so no vector is made.
  if (!owner->vectorVar) return;
  emPushNewArray(g.e, int(owner->remoteVars.size()));
  emPopIntoTemp(g.e, owner->vectorVar->slot);
}

// An inlined block's parameter takes the value on top of the stack.
static void genInlinedParam(Gen& g, Node* block) {
  // The vector is made before the store, since the parameter itself may live in it.
  genNewVector(g, block->scope);
  storeVar(g, block->scope->vars[0], false);
}

// The statements of an inlined block in the current frame; its temporaries start nil again on
// every entry, as a fresh activation's would (a fresh temp vector holds nil already). A block
// with a parameter has had it stored (genInlinedParam).
static void genInlinedBody(Gen& g, Node* block, bool forValue) {
  // With a parameter, genInlinedParam has already made the vector.
  if (block->params.empty()) genNewVector(g, block->scope);
  // Resets plain temporaries that are neither parameters nor held in the block's own vector, so a
  // loop body sees nil on each pass.
  for (Var* v : block->scope->vars)
    if (v->kind == vTemp && v->vectorOwner != block->scope &&
        std::find(block->params.begin(), block->params.end(), v->name) == block->params.end()) {
      emPushConstant(g.e, opPushNil);
      storeVar(g, v, false);
    }
  const std::vector<Node*>& st = block->args;
  for (size_t i = 0; i < st.size(); i++) {
    // Only the last statement is generated for value.
    if (i + 1 < st.size() || !forValue)
      genEffect(g, st[i]);
    else
      genValue(g, st[i]);
  }
  // An empty block used for value answers nil.
  if (st.empty() && forValue) emPushConstant(g.e, opPushNil);
}

static void genValue(Gen& g, Node* n) {
  genValueOnly(g, n);
  // Records the first node after which the operand stack plus locals exceeds the bound.
  if (!g.overflow && g.e.maxDepth + int(g.frame->locals.size()) > maxFrameWords) g.overflow = n;
}

static void genValueOnly(Gen& g, Node* n) {
  switch (n->kind) {
    case nLiteral: genLiteral(g, n->lit); break;
    case nNil: emPushConstant(g.e, opPushNil); break;
    case nTrue: emPushConstant(g.e, opPushTrue); break;
    case nFalse: emPushConstant(g.e, opPushFalse); break;
    case nSelf:
    case nSuper: pushSelf(g); break;
    case nThisContext: emPushThisContext(g.e); break;
    case nVar: pushVar(g, n->var); break;
    case nAssign: genValue(g, n->recv), storeVar(g, n->var, true); break;
    case nSend: genSend(g, n, true); break;
    case nCascade: genCascade(g, n, true); break;
    case nBlock: genClosure(g, n); break;
    case nReturn: genReturn(g, n->recv); break;
  }
}

static void genEffect(Gen& g, Node* n) {
  switch (n->kind) {
    case nAssign: genValue(g, n->recv), storeVar(g, n->var, false); break;
    case nSend: genSend(g, n, false); break;
    case nCascade: genCascade(g, n, false); break;
    case nReturn: genReturn(g, n->recv); break;
    default: break;  // a variable, literal or block alone has no effect
  }
}

// ---------------------------------------------------------------- inlined control structures

// ifTrue:, ifFalse:, and:, or: and the two-armed forms. `jumpOnTrue` is the branch sense that
// skips the first arm; `other` is the second arm's block, or the constant opcode it stands
// for (nil after a one-armed conditional, false after and:, true after or:).
static void genConditional(Gen& g, Node* n, bool forValue, bool jumpOnTrue, Node* first, Node* second,
                           uint8_t otherConstant) {
  // Example for `a and: [b]` for value: push a, branch on false to skip, push b, jump to end, then
  // at skip push false and bind end. Both paths leave one entry, keeping one depth per label.
  genValue(g, n->recv);
  int skip = emNewLabel(g.e), end = emNewLabel(g.e);
  emBranch(g.e, jumpOnTrue, skip);
  genInlinedBody(g, first, forValue);
  // Without a value or a second arm, skip and end are the same place, so the jump is left out.
  if (forValue || second) emJump(g.e, end);
  emBind(g.e, skip);
  if (second)
    genInlinedBody(g, second, forValue);
  else if (forValue)
    emPushConstant(g.e, otherConstant);
  emBind(g.e, end);
}

static void genWhile(Gen& g, Node* n, bool forValue, bool whileTrue, Node* body) {
  // headLive is taken from whether emLoopHead answered a non-negative head.
  int head = emLoopHead(g.e);
  int end = emNewLabel(g.e);
  // The condition block is inlined for value; the branch leaves the loop on the opposite sense.
  genInlinedBody(g, n->recv, true);
  emBranch(g.e, !whileTrue, end);
  if (body) genInlinedBody(g, body, false);
  emJumpBack(g.e, head, head >= 0);
  emBind(g.e, end);
  // An inlined while loop answers nil.
  if (forValue) emPushConstant(g.e, opPushNil);
}

// Counting loop over `counter` up to `limit` (a hidden temporary, or a constant when
// limitVar is null) by a constant step; the body block's parameter, if any, is the counter,
// or is given the counter's value at each pass when it is a variable of its own.
static void genCount(Gen& g, Var* counter, Var* limitVar, const MkLiteral* limit, int64_t step, Node* body) {
  int head = emLoopHead(g.e);
  int end = emNewLabel(g.e);
  emPushTemp(g.e, counter->slot);
  if (limitVar)
    emPushTemp(g.e, limitVar->slot);
  else
    genLiteral(g, *limit);
  // A positive step tests counter <= limit, any other step counter >= limit. For 1 to: 3 the body
  // runs with 1, 2 and 3, and the loop exits when 4 fails.
  emSendSpecial(g.e, emSendNormal, step > 0 ? specialLessEq : specialGreaterEq, 1);
  emBranch(g.e, false, end);
  // When the block's parameter is the counter itself only its vector is made; otherwise the
  // counter's value is stored into the parameter on each pass.
  if (!body->params.empty()) {
    if (body->scope->vars[0] != counter)
      emPushTemp(g.e, counter->slot), genInlinedParam(g, body);
    else
      genNewVector(g, body->scope);
  }
  genInlinedBody(g, body, false);
  // counter := counter + step, through the special "+" send.
  emPushTemp(g.e, counter->slot);
  emPushSmallInt(g.e, step);
  emSendSpecial(g.e, emSendNormal, specialPlus, 1);
  emPopIntoTemp(g.e, counter->slot);
  emJumpBack(g.e, head, head >= 0);
  emBind(g.e, end);
}

static void genToDo(Gen& g, Node* n, bool forValue) {
  Node* body = n->args.back();
  Var* counter = n->counter ? n->counter : body->scope->vars[0];
  // The to:by:do: step is taken from the literal in the second argument.
  int64_t step = n->inl == inToByDo ? n->args[1]->lit.small : 1;
  genValue(g, n->recv);
  // For value, a copy of the start value stays on the stack as the loop's answer.
  if (forValue) emDup(g.e);
  emPopIntoTemp(g.e, counter->slot);
  // A hidden limit temporary evaluates the limit once. Without one, genCount pushes the literal
  // limit on each pass.
  if (n->hidden) {
    genValue(g, n->args[0]);
    emPopIntoTemp(g.e, n->hidden->slot);
  }
  genCount(g, counter, n->hidden, &n->args[0]->lit, step, body);
}

static void genTimesRepeat(Gen& g, Node* n, bool forValue) {
  // The receiver is the count. It is stored in hidden2 when the limit is not a constant, and is
  // left on the stack as the answer when for value, or popped otherwise.
  genValue(g, n->recv);
  if (n->hidden2) {
    if (forValue) emDup(g.e);
    emPopIntoTemp(g.e, n->hidden2->slot);
  } else if (!forValue) {
    emPop(g.e);
  }
  // The counter starts at 1 and runs while it is <= the count, so 3 timesRepeat: makes three
  // passes.
  emPushConstant(g.e, opPushOne);
  emPopIntoTemp(g.e, n->hidden->slot);
  genCount(g, n->hidden, n->hidden2, &n->recv->lit, 1, n->args[0]);
}

// The not-nil arm receives the tested value: as its parameter, or it is dropped.
static void genNotNilArm(Gen& g, Node* block) {
  // The tested value on the stack is either dropped or stored into the arm's parameter.
  if (block->params.empty())
    emPop(g.e);
  else
    genInlinedParam(g, block);
  genInlinedBody(g, block, true);
}

// ifNil: / ifNotNil: and their two-armed forms, always for value: the receiver stays on the
// stack as the answer of a missing arm.
static void genNilTest(Gen& g, Node* n, Node* nilArm, Node* notNilArm) {
  // Stack trace: [v], then [v v], then [v v nil], then [v bool] after the "==" send.
  genValue(g, n->recv);
  emDup(g.e);
  emPushConstant(g.e, opPushNil);
  emSendSpecial(g.e, emSendNormal, specialIdentical, 1);
  int other = emNewLabel(g.e), end = emNewLabel(g.e);
  if (nilArm) {
    // When v is not nil, the branch goes to other; the nil path drops v and runs the nil arm.
    emBranch(g.e, false, other);
    emPop(g.e);
    genInlinedBody(g, nilArm, true);
    if (notNilArm) {
      emJump(g.e, end);
      emBind(g.e, other);
      genNotNilArm(g, notNilArm);
    } else {
      // With only a nil arm, the not-nil path keeps v as the answer.
      emBind(g.e, other);
    }
  } else {
    // With only a not-nil arm, a nil v branches past it and stays as the answer.
    emBranch(g.e, true, other);
    genNotNilArm(g, notNilArm);
    emBind(g.e, other);
  }
  emBind(g.e, end);
}

static void genInline(Gen& g, Node* n, bool forValue) {
  std::vector<Node*>& x = n->args;
  switch (n->inl) {
    case inIfTrue: genConditional(g, n, forValue, false, x[0], nullptr, opPushNil); return;
    case inIfFalse: genConditional(g, n, forValue, true, x[0], nullptr, opPushNil); return;
    case inIfTrueIfFalse: genConditional(g, n, forValue, false, x[0], x[1], 0); return;
    case inIfFalseIfTrue: genConditional(g, n, forValue, true, x[0], x[1], 0); return;
    case inAnd: genConditional(g, n, forValue, false, x[0], nullptr, opPushFalse); return;
    case inOr: genConditional(g, n, forValue, true, x[0], nullptr, opPushTrue); return;
    case inWhileTrue: genWhile(g, n, forValue, true, x[0]); return;
    case inWhileFalse: genWhile(g, n, forValue, false, x[0]); return;
    case inWhileTrueUnary: genWhile(g, n, forValue, true, nullptr); return;
    case inWhileFalseUnary: genWhile(g, n, forValue, false, nullptr); return;
    case inToDo:
    case inToByDo: genToDo(g, n, forValue); return;
    case inTimesRepeat: genTimesRepeat(g, n, forValue); return;
    // These use break rather than return, so their always-present value is popped below when not
    // wanted.
    case inIfNil: genNilTest(g, n, x[0], nullptr); break;
    case inIfNotNil: genNilTest(g, n, nullptr, x[0]); break;
    case inIfNilIfNotNil: genNilTest(g, n, x[0], x[1]); break;
    // The arms arrive reversed, so args[1] is the nil arm here.
    case inIfNotNilIfNil: genNilTest(g, n, x[1], x[0]); break;
    case inNone: return;
  }
  if (!forValue) emPop(g.e);
}

// ---------------------------------------------------------------- frames

static void genPrologue(Gen& g) {
  // Only the method frame runs the primitive. Its error value is stored into the named error
  // temporary, or popped with popAfterPrimitive set.
  if (g.m.primitive >= 0 && g.frame->blockDepth == 0) {
    emPrimitive(g.e, g.m.primitive);
    Var* err = nullptr;
    // An empty primError means no error temporary; with duplicate names, the last match wins.
    for (Var* v : g.frame->vars)
      if (!g.m.primError.empty() && v->name == g.m.primError) err = v;
    if (err && err->remote) {
      mkFail(g.c, g.m.line, g.m.col,
             "primitive error temporary '" + err->name + "' cannot be shared with a block");
      return;
    }
    if (err) {
      emPopIntoTemp(g.e, err->slot);
    } else {
      emPop(g.e);
      g.e.popAfterPrimitive = true;
    }
  }
  // Copied values are taken in before the frame's vector is made and the shared arguments are
  // moved into it.
  if (!g.frame->copies.empty()) emCopyValues(g.e, int(g.frame->copies.size()));
  genNewVector(g, g.frame);
  // A shared argument is copied into the vector at its vector index, and is read there from then
  // on.
  for (Var* v : g.frame->remoteVars)  // a shared argument lives in the vector from here on
    if (v->kind == vArg) {
      emPushTemp(g.e, v->slot);
      emStoreIndirectPop(g.e, g.frame->vectorVar->slot, v->index);
    }
}

static void genBlockBody(Gen& g, const std::vector<Node*>& body) {
  // Every statement but the last is generated for effect.
  for (size_t i = 0; i + 1 < body.size(); i++) genEffect(g, body[i]);
  if (body.empty()) {
    emReturn(g.e, opReturnNil);
    return;
  }
  Node* last = body.back();
  if (last->kind == nReturn) {
    genReturn(g, last->recv);
    return;
  }
  // A trailing nil, true or false is answered by its return opcode; anything else is pushed and
  // returned from the top.
  switch (last->kind) {
    case nNil: emReturn(g.e, opReturnNil); break;
    case nTrue: emReturn(g.e, opReturnTrue); break;
    case nFalse: emReturn(g.e, opReturnFalse); break;
    default: genValue(g, last), emReturn(g.e, bcReturnTop); break;
  }
}

// Locals include the arguments, so numTemps is their difference. frameSize stays 0 while need is
// at most 12. For example, 2 arguments, 3 temporaries and depth 9 give need 14 and frameSize 14.
static void setHeader(Gen& g) {
  MkMethod& o = g.out;
  o.numArgs = g.frame->numArgs;
  o.numTemps = int(g.frame->locals.size()) - o.numArgs;
  o.numCopied = int(g.frame->copies.size());
  o.primitive = g.frame->blockDepth == 0 ? g.m.primitive : -1;
  o.unwind = g.frame->blockDepth == 0 && g.m.unwind;
  int need = o.numArgs + o.numTemps + g.e.maxDepth;
  o.frameSize = need > 12 ? need : 0;
  MkHeaderFields h;
  h.numArgs = o.numArgs;
  h.numTemps = o.numTemps;
  h.frameSize = o.frameSize;
  h.isBlock = o.isBlock;
  h.unwind = o.unwind;
  std::vector<uint8_t> code = emFinish(g.e);
  // The header bytes come first, then the laid-out code.
  o.bytes = mkHeader(h);
  o.bytes.insert(o.bytes.end(), code.begin(), code.end());
}

// Fails at the node after which the frame passed its bound, else at the block or method.
static bool checkFrame(Gen& g) {
  // The same bound that genValue watches. Without a recorded node or block, the method's own
  // position is used.
  if (g.e.maxDepth + int(g.frame->locals.size()) <= maxFrameWords) return true;
  const Node* at = g.overflow ? g.overflow : g.where;
  mkFail(g.c, at ? at->line : g.m.line, at ? at->col : g.m.col,
         "method needs a frame of more than " + std::to_string(maxFrameWords) + " words");
  return false;
}

// Steps run in order: prologue, body, then checks for a recorded failure, an internal depth
// mismatch and the frame size. The header and code are written only if all pass. A method whose
// end is reachable answers self.
static bool genFrame(Gen& g, const std::vector<Node*>& body) {
  genPrologue(g);
  if (g.frame->blockDepth > 0) {
    genBlockBody(g, body);
  } else {
    for (Node* st : body) genEffect(g, st);
    if (g.e.reachable) emReturn(g.e, bcReturnSelf);
  }
  if (g.c.failed) return false;
  if (!g.e.fault.empty()) {
    mkFail(g.c, g.out.line, 1, "internal: " + g.e.fault);
    return false;
  }
  if (!checkFrame(g)) return false;
  setHeader(g);
  return true;
}

// home points at this local generator, so block numbering for this method starts at 1; the pointer
// is used only while this call runs.
bool mkGenerate(Ctx& c, MethodAst& m, const ClassInfo& ci, Scope* method, MkMethod& out) {
  out.className = ci.ast->name;
  out.classSide = ci.classSide;
  out.selector = m.selector;
  out.line = m.line;
  Gen g{c, ci, m, method, out, Emitter(), nullptr, 0, nullptr, nullptr, nullptr};
  g.home = &g;
  return genFrame(g, m.body);
}

// ---------------------------------------------------------------- headers

std::vector<uint8_t> mkHeader(const MkHeaderFields& h) {
  // Short form is one byte: 0x20 for a block, 0x10 for a 12-word frame, the arguments at bits 2-3
  // and the temporaries at bits 0-1. For example, 2 arguments, 1 temporary and frame 0 give 0x09.
  // Long form is four bytes: a flag byte with 0x80, then the arguments, temporaries and frame
  // size.
  bool flags = h.contextReceiver || h.unwind || h.handler;
  bool shortForm =
      !h.forceLong && !flags && h.numArgs <= 3 && h.numTemps <= 3 && (h.frameSize == 0 || h.frameSize == 12);
  if (shortForm)
    return {uint8_t((h.isBlock ? 0x20 : 0) | (h.frameSize == 12 ? 0x10 : 0) | h.numArgs << 2 | h.numTemps)};
  uint8_t b0 = uint8_t(0x80 | (h.isBlock ? 0x20 : 0) | (h.contextReceiver ? 0x10 : 0) |
                       (h.unwind ? 0x08 : 0) | (h.handler ? 0x04 : 0));
  return {b0, uint8_t(h.numArgs), uint8_t(h.numTemps), uint8_t(h.frameSize)};
}

// Builds a record from given header fields and raw bytecodes under fixed class and selector names.
MkMethod mkAssemble(const MkHeaderFields& fields, const std::vector<uint8_t>& bytecodes,
                    const std::vector<MkLiteral>& literals) {
  MkMethod m;
  m.className = "Test";
  m.selector = "test";
  m.isBlock = fields.isBlock;
  m.numArgs = fields.numArgs;
  m.numTemps = fields.numTemps;
  m.frameSize = fields.frameSize;
  m.unwind = fields.unwind;
  m.bytes = mkHeader(fields);
  m.bytes.insert(m.bytes.end(), bytecodes.begin(), bytecodes.end());
  m.literals = literals;
  // The primitive number is read big-endian from the two bytes after the marker; for example 0x01
  // 0x02 gives 258.
  if (bytecodes.size() >= 3 && bytecodes[0] == bcPrimitiveMarker) m.primitive = bytecodes[1] << 8 | bytecodes[2];
  return m;
}
