// Execution engine: frames and hybrid contexts.
// Owns nothing global. Prefix: frame, none.
#include "stack/stackframe.h"

#include "ext/exError.h"
#include "mman/mmAllocate.h"
#include "mman/mmIncGC.h"
#include "mman/mmMethodHeader.h"
#include "mman/mmNewSpace.h"
#include "mman/mmRt.h"
#include "mman/mmSysOop.h"
#include "stack/glue.h"
#include "stack/stackzone.h"
#include "nzone/nmZone.h"
#include "nzone/tpcmap.h"
#include "nzone/nmLayout.h"

// Indices such as frCallerFp, frNMethod and frContext are word offsets from fp, so f[k] is the
// word at fp + 8*k.
static inline uint64_t* frameWords(uint64_t fp) { return reinterpret_cast<uint64_t*>(fp); }
// The nmethod word of a frame also carries flag bits (frameHybridBit is ORed in by
// frameMakeHybrid), so they are masked off before the word is used as a header address.
static inline const NMethodHeader* nmOf(uint64_t fp) {
  return reinterpret_cast<const NMethodHeader*>(frameWords(fp)[frNMethod] & frameNMethodMask);
}
// The first two arguments travel in registers and the rest are stacked: for example 5 arguments
// give 2 here and 3 stacked words.
static inline uint32_t regArgs(uint32_t n) { return n < 2 ? n : 2; }

// The inline eden path is tried first and allocSmallObj is the fallback. A null answer means both
// failed, and callers decide whether that is fatal.
static ObjectHeader* newPointerObject(uint32_t classTag, uint64_t slots) {
  oop nil = nilOop();
  ObjectHeader* h = allocInEdenInline(classTag, int64_t(slots), slots * 8, hasPtrsBit, nil);
  if (h == nullptr) h = allocSmallObj(classTag, int64_t(slots), slots * 8, hasPtrsBit, nil);
  return h;
}

// Every heap pointer stored into an object goes through storeCheck. Words that are not object
// pointers, such as fp + 1, small integers and nil, are written raw elsewhere in this file.
static void storeInto(ObjectHeader* h, uint32_t index, oop value) {
  bodyOf(h)[index] = value;
  storeCheck(h, value, SOURCE_NAME, __LINE__);
}

// Gives a frame its hybrid context. The pc slot holds caller fp + 1 and the sender slot holds fp +
// 1, the pair liveFrameOf checks to tie the context to this frame. With mayFail set, an allocation
// failure answers 0 instead of being fatal.
oop frameMakeHybrid(uint64_t fp, int mayFail) {
  uint64_t* f = frameWords(fp);
  const NMethodHeader* nm = nmOf(fp);
  uint32_t tag = (nm->flags & nmFlagBlock) ? classIndexHybridBlockContext : classIndexHybridMethodContext;
  ObjectHeader* h = newPointerObject(tag, contextNamedSlots);
  if (h == nullptr) {
    if (mayFail) return 0;
    reportAllocFailure("hybrid frame", SOURCE_NAME, __LINE__);
  }
  storeInto(h, ctxMethod, nm->vmethod);
  bodyOf(h)[ctxPc] = f[frCallerFp] + 1;
  bodyOf(h)[ctxSender] = fp + 1;
  storeInto(h, ctxReceiver, f[frReceiver]);
  bodyOf(h)[ctxDepth] = smallIntegerFor(0);
  bodyOf(h)[ctxContents] = nilOop();
  f[frNMethod] |= frameHybridBit;
  f[frContext] = oopOf(h);
  uint64_t* s = segmentOf(fp);
  // A frame whose caller is the segment root becomes the segment's root context, and its stacked
  // words are copied into contents at once.
  if (f[frCallerFp] == rootFpOf(s)) {
    s[shRootContext] = oopOf(h);
    if (!frameEnsureStack(fp, fp + 8 * int64_t(frReceiver - int32_t(regArgs(nm->numArgs)))))
      reportAllocFailure("relocating frame", SOURCE_NAME, __LINE__);
  }
  return oopOf(h);
}

oop frameContextOf(uint64_t fp) {
  uint64_t* f = frameWords(fp);
  return (f[frNMethod] & frameHybridBit) ? f[frContext] : frameMakeHybrid(fp, 0);
}

// Snapshots the frame's stack into the context's contents array, allocating the array (frameRoom
// words) when it is still nil. Each call refills from index 0 and resets depth, so a later call
// replaces an earlier snapshot. Answers 0 only when the array cannot be allocated.
int frameEnsureStack(uint64_t fp, uint64_t stackTop) {
  uint64_t* f = frameWords(fp);
  const NMethodHeader* nm = nmOf(fp);
  ObjectHeader* ctx = headerOf(f[frContext]);
  if (bodyOf(ctx)[ctxContents] == nilOop()) {
    ObjectHeader* a = allocVSObj(sysOop(sysArrayClass), frameRoom(nm->frame));
    if (a == nullptr) return 0;
    ctx = headerOf(f[frContext]);  // allocation may not move it, but re-read by habit
    storeInto(ctx, ctxContents, oopOf(a));
  }
  ObjectHeader* contents = headerOf(bodyOf(ctx)[ctxContents]);
  uint64_t count = 0;
  // The stacked arguments come first, highest index first. With 4 arguments, f[3] and f[2] become
  // contents 0 and 1. With fewer than 3 arguments this loop does nothing.
  for (int64_t k = int64_t(nm->numArgs) - 1; k >= 2; k--) storeInto(contents, uint32_t(count++), f[k]);
  // Then every word from frFirstArg down to stackTop, inclusive. When stackTop lies above the
  // first word, none are copied.
  for (uint64_t a = fp + 8 * uint64_t(int64_t(frFirstArg)); a >= stackTop; a -= 8)
    storeInto(contents, uint32_t(count++), *reinterpret_cast<uint64_t*>(a));
  bodyOf(ctx)[ctxDepth] = smallIntegerFor(int64_t(count));
  return 1;
}

// The frame of a hybrid context, when the context is live.
uint64_t liveFrameOf(oop context) {
  // Each check must pass: a hybrid class tag, an 8-aligned address inside the stack zone, a frame
  // between the segment's sp (exclusive) and its root fp, the hybrid bit with a back-pointer to
  // this context, and a pc slot still equal to caller fp + 1. Otherwise the answer is 0.
  ObjectHeader* h = headerOf(context);
  uint32_t tag = classTagOf(h);
  if (tag != classIndexHybridMethodContext && tag != classIndexHybridBlockContext) return 0;
  uint64_t fp = bodyOf(h)[ctxSender] - 1;
  if (fp < stackZone || fp >= endOfStackZone || (fp & 7) != 0) return 0;
  uint64_t* s = segmentOf(fp);
  if (fp <= s[shSp] || fp > rootFpOf(s)) return 0;
  uint64_t* f = frameWords(fp);
  if (!(f[frNMethod] & frameHybridBit) || f[frContext] != context) return 0;
  if (bodyOf(h)[ctxPc] - 1 != f[frCallerFp]) return 0;
  return fp;
}

// Besides answering, this turns a hybrid context whose frame is gone into a stable one. The sender
// becomes nil, the pc becomes the negated cannot-resume offset, and the class tag is moved by
// contextStableDelta.
int isLiveHybrid(oop context) {
  if (liveFrameOf(context) != 0) return 1;
  ObjectHeader* h = headerOf(context);
  uint32_t tag = classTagOf(h);
  if (tag == classIndexHybridMethodContext || tag == classIndexHybridBlockContext) {
    bodyOf(h)[ctxSender] = nilOop();
    bodyOf(h)[ctxPc] = smallIntegerFor(-int64_t(nMethodCannotResumeEntry));
    setClassTagMarking(h, tag + contextStableDelta);
  }
  return 0;
}

// The word holding the frame's resume pc, and the frame directly above it (0 for the top).
static uint64_t frameAbove(uint64_t fp) {
  // Walks caller links from the segment's top frame. The answer is the last frame visited before
  // fp, so 0 when fp is the top frame.
  uint64_t* s = segmentOf(fp);
  uint64_t above = 0;
  for (uint64_t f = s[shFp]; f != fp; f = frameWords(f)[frCallerFp]) above = f;
  return above;
}

// Reads a live hybrid's slot without building its contents array: pc, sender and depth are
// computed from the frame. The isLiveHybrid call may itself make a dead hybrid stable.
oop contextInstVarNoReify(oop context, uint32_t index) {
  if (!isLiveHybrid(context)) return bodyOf(headerOf(context))[index];
  uint64_t fp = liveFrameOf(context);
  if (index > ctxContents) {
    doReportError("access to invalid hybrid context inst var", errFatal | errCauseUser, SOURCE_NAME,
                  __LINE__);
    return 0;
  }
  uint64_t* f = frameWords(fp);
  uint64_t* s = segmentOf(fp);
  const NMethodHeader* nm = nmOf(fp);
  uint64_t above = frameAbove(fp);
  switch (index) {
    case ctxPc: {
      // The resume address is the word at sp for the top frame, else the return pc saved by the
      // frame above. The pc is nm minus resume, a negated native offset: nm 0x1000 and resume
      // 0x1040 give -64.
      uint64_t resume = above == 0 ? *reinterpret_cast<uint64_t*>(s[shSp]) : frameWords(above)[frReturnPc];
      return smallIntegerFor(int64_t(reinterpret_cast<uint64_t>(nm)) - int64_t(resume));
    }
    case ctxSender: {
      uint64_t caller = f[frCallerFp];
      if (caller == rootFpOf(s)) return s[shRootSender];
      uint64_t* c = frameWords(caller);
      // A non-hybrid caller has no context yet and answers 0. CLoadContextInstVar instead creates
      // one.
      return (c[frNMethod] & frameHybridBit) ? c[frContext] : 0;
    }
    case ctxDepth: {
      // The stack top: sp + 8 for the top frame, else just above the stacked receiver of the
      // frame above.
      uint64_t top = above == 0 ? s[shSp] + 8
                                : (nmOf(above)->numArgs < 3 ? above + 16 : above + 8 * (nmOf(above)->numArgs + 1));
      // Counts the words between the frame's fixed part, which ends 24 bytes below fp, and the
      // stack top, then adds the stacked arguments. For example, top = fp - 40 gives 2 words, and
      // with 4 arguments the depth is 4.
      int64_t words = int64_t(fp - 24 - top) / 8;
      if (nm->numArgs >= 3) words += nm->numArgs - 2;
      return smallIntegerFor(words);
    }
    default: return bodyOf(headerOf(context))[index];
  }
}

// The stack top of a frame: sp + 8 for the segment's top frame, else just above the
// stacked receiver of the frame above (the words a callee pops are not the caller's).
static uint64_t stackTopOf(uint64_t fp, uint64_t above) {
  // For example, a callee of 5 arguments gives above + 48, and one of 2 arguments gives above +
  // 16.
  if (above == 0) return segmentOf(fp)[shSp] + 8;
  uint32_t n = nmOf(above)->numArgs;
  return n < 3 ? above + 16 : above + 8 * (uint64_t(n) + 1);
}

// Makes every frame of the segment hybrid with a fresh contents snapshot, from the top frame to
// the root. On a failure it answers 0, and the frames already done stay hybrid.
int stackReify(uint64_t* s) {
  uint64_t above = 0;
  for (uint64_t fp = s[shFp]; fp != rootFpOf(s); fp = frameWords(fp)[frCallerFp]) {
    if (!(frameWords(fp)[frNMethod] & frameHybridBit) && frameMakeHybrid(fp, 1) == 0) return 0;
    if (!frameEnsureStack(fp, stackTopOf(fp, above))) return 0;
    above = fp;
  }
  return 1;
}

// Reification comes first, so every caller has a context when a sender is read. The first resume
// word is at sp, and each caller then resumes at the return pc in its callee's fp + 8. The segment
// is freed once all frames are stable.
int stackStabilize(uint64_t* s) {
  if (!stackReify(s)) return 0;
  uint64_t resumeWord = s[shSp];
  for (uint64_t fp = s[shFp]; fp != rootFpOf(s); fp = frameWords(fp)[frCallerFp]) {
    uint64_t* f = frameWords(fp);
    ObjectHeader* ctx = headerOf(f[frContext]);
    uint64_t caller = f[frCallerFp];
    oop sender = caller == rootFpOf(s) ? s[shRootSender] : frameWords(caller)[frContext];
    uint64_t resume = *reinterpret_cast<uint64_t*>(resumeWord);
    bodyOf(ctx)[ctxPc] = smallIntegerFor(int64_t(reinterpret_cast<uint64_t>(nmOf(fp))) - int64_t(resume));
    storeInto(ctx, ctxSender, sender);
    setClassTagMarking(ctx, classTagOf(ctx) + contextStableDelta);
    resumeWord = fp + 8;
  }
  stackDeAlloc(s);
  return 1;
}

// Stage 0 compacts the zone, freeing the nmethods least used. Stage 1 first stabilizes every
// segment but the running one, since a frame holds on to its nmethod, then empties the zone.
// False when nothing is left to try.
static bool makeCodeRoom(int stage) {
  if (stage == 0) {
    compactNMethods();
    return true;
  }
  if (stage > 1) return false;
  stabilizeMostStacks();
  compactAllNMethods();
  return true;
}

// Runs the attempt, then again after stage 0 and again after stage 1, so at most three times. Any
// outcome other than codeNoRoom is answered at once.
CodeAnswer runWithCodeRoom(CodeAttempt attempt, oop subject, int64_t pc) {
  for (int stage = 0;; stage++) {
    CodeAnswer answer = attempt(subject, pc);
    if (answer.outcome != codeNoRoom || !makeCodeRoom(stage)) return answer;
  }
}

// The method's nmethod: the one it has, else a translation.
static CodeAnswer addNMethodAttempt(oop method, int64_t) {
  // Without a translator hook the answer is codeNoPlace, which runWithCodeRoom does not retry.
  uint64_t nm = translatedNMethod(method);
  if (nm != 0) return {codeMapped, int64_t(nm)};
  CodeAnswer (*translate)(oop) = translatorServices().addNMethodHook;
  return translate != nullptr ? translate(method) : CodeAnswer{codeNoPlace, 0};
}

uint64_t mustAddNMethod(oop method) {
  CodeAnswer nm = runWithCodeRoom(addNMethodAttempt, method, 0);
  // Every outcome but codeMapped answers 0.
  return nm.outcome == codeMapped ? uint64_t(nm.value) : 0;
}

static CodeAnswer mapVToNPCAttempt(oop context, int64_t vpc) {
  CodeAnswer (*map)(oop, int64_t) = translatorServices().mapVToNPCHook;
  return map != nullptr ? map(context, vpc) : CodeAnswer{codeNoPlace, 0};
}

// Known pcs are mapped directly. For a primitive method, vpc 1 is its restart and vpc 4 its
// return. The first non-primitive vpc is 5 with a primitive and 1 without. An offset that does not
// pass the header answers 0, and other pcs go to the hook.
int64_t mustMapVToNPC(oop context, int64_t vpc, uint64_t nm) {
  const NMethodHeader* h = reinterpret_cast<const NMethodHeader*>(nm);
  int64_t offset = 0;
  bool prim = (h->flags & nmFlagPrimitive) != 0;
  if (prim && vpc == 1) offset = int64_t(mapPrimitiveRestart(nm) - nm);
  else if (prim && vpc == 4) offset = int64_t(mapPrimitiveReturn(nm) - nm);
  else if (vpc == (prim ? 5 : 1)) offset = int64_t(nPCofFirstNonPrimitiveVPC(nm) - nm);
  else {
    CodeAnswer place = runWithCodeRoom(mapVToNPCAttempt, context, vpc);
    return place.outcome == codeMapped ? place.value : 0;
  }
  return offset > int64_t(nMethodHeaderSize) ? offset : 0;
}

// Fatal when no nmethod can be had even after the code-room retries.
static uint64_t nmethodFor(oop method) {
  uint64_t nm = mustAddNMethod(method);
  if (nm == 0) {
    doReportError("Unable to translate method for execution. No room in code cache.", errFatal | 9,
                  SOURCE_NAME, __LINE__);
  }
  return nm;
}

// The segment the frame goes on, with the caller fp it links to.
static uint64_t* frameSegmentFor(oop context, const NMethodHeader* nm, uint64_t* callerFp) {
  // The sender's segment is reused only when the sender is a live hybrid on top of its segment and
  // more than frame + 12 words are free above the real limit. Otherwise a new segment is made,
  // whose root records the context and its sender.
  oop sender = bodyOf(headerOf(context))[ctxSender];
  if (isHeapObject(sender) && sender != nilOop() && classTagOf(headerOf(sender)) <= classIndexHybridBlockContext &&
      isLiveHybrid(sender)) {
    uint64_t fp = liveFrameOf(sender);
    uint64_t* s = segmentOf(fp);
    if (s[shFp] == fp && (s[shSp] - s[shRealLim]) / 8 > uint64_t(nm->frame) + 12) {
      // The segment is moved to the head when it is not current or not first in allocatedStacks.
      if (currentStack != s || reinterpret_cast<uint64_t*>(allocatedStacks[0]) != s) stackAtHead(s);
      *callerFp = fp;
      return s;
    }
  }
  uint64_t* s = stackAlloc(0);
  *callerFp = rootFpOf(s);
  s[shRootContext] = context;
  s[shRootSender] = sender;
  return s;
}

// The native offset at which the context resumes: its native pc, its bytecode pc mapped, else
// the cannot-resume entry (a frameless method, an immutable context or contents, words that do
// not fit the frame, a pc with no place). Mapping may compact the zone, which may move the
// nmethod or drop it: *nm is found again after it.
static uint64_t resumeOffsetFor(oop context, uint64_t* nm, bool fits) {
  // A negative pc is a native offset stored negated (as stackStabilize stores it) and is used as
  // it stands. A non-negative pc is a bytecode pc to be mapped, and a mapping answer of 0 falls to
  // the cannot-resume entry.
  const NMethodHeader* header = reinterpret_cast<const NMethodHeader*>(*nm);
  ObjectHeader* h = headerOf(context);
  oop pc = bodyOf(h)[ctxPc], contents = bodyOf(h)[ctxContents];
  bool immutable = isImmutable(h) || (isHeapObject(contents) && isImmutable(headerOf(contents)));
  if (header->frame == 0 || immutable || !fits || !isSmallInteger(pc)) return nMethodCannotResumeEntry;
  int64_t v = smallIntegerValue(pc);
  if (v < 0) return uint64_t(-v);
  int64_t offset = mustMapVToNPC(context, v, *nm);
  *nm = nmethodFor(bodyOf(headerOf(context))[ctxMethod]);
  return offset > 0 ? uint64_t(offset) : nMethodCannotResumeEntry;
}

// The resume pc is found first: mapping it may stabilize other segments and compact the zone,
// which must not happen while the frame is half built. Words that do not fit the frame are not
// copied: the frame holds nil for its stacked arguments and cannot resume.
uint64_t* stableToHybrid(oop context) {
  // Builds the frame downward from the segment's sp. For 3 or more arguments, the word at sp is
  // replaced by the receiver, the stacked arguments are pushed, and the old top word is pushed
  // again. Then come caller fp, the context, the nmethod with the hybrid bit, the receiver, the
  // remaining stack words and the resume address.
  ObjectHeader* h = headerOf(context);
  uint64_t nmAddress = nmethodFor(bodyOf(h)[ctxMethod]);
  bool fits = contextFitsFrame(h, nmFrameOf(reinterpret_cast<const NMethodHeader*>(nmAddress)), nullptr);
  uint64_t resume = resumeOffsetFor(context, &nmAddress, fits);
  const NMethodHeader* nm = reinterpret_cast<const NMethodHeader*>(nmAddress);
  resume += nmAddress;
  uint64_t callerFp;
  uint64_t* s = frameSegmentFor(context, nm, &callerFp);
  // The header is fetched again after frameSegmentFor, which may allocate a segment.
  h = headerOf(context);
  // When the context does not fit the frame, no words are copied: the stacked arguments become
  // nil.
  uint64_t depth = fits ? uint64_t(smallIntegerValue(bodyOf(h)[ctxDepth])) : 0;
  const oop* words = depth > 0 ? bodyOf(headerOf(bodyOf(h)[ctxContents])) : nullptr;
  uint64_t* sp = reinterpret_cast<uint64_t*>(s[shSp]);
  uint32_t n = nm->numArgs;
  uint64_t used = 0;
  if (n >= 3) {  // receiver and stacked arguments above the return pc
    uint64_t returnPc = *sp;
    *sp = bodyOf(h)[ctxReceiver];
    // Contents begin with the stacked arguments, in the order frameEnsureStack wrote them.
    for (uint32_t i = 0; i + 2 < n; i++) *--sp = fits ? words[used++] : nilOop();
    *--sp = returnPc;
  }
  *--sp = callerFp;
  uint64_t fp = reinterpret_cast<uint64_t>(sp);
  *--sp = context;
  *--sp = nmAddress | frameHybridBit;
  *--sp = bodyOf(h)[ctxReceiver];
  for (; used < depth; used++) *--sp = words[used];
  *--sp = resume;
  uint32_t tag = classTagOf(h);
  if (tag > classIndexHybridBlockContext) setClassTagMarking(h, tag - contextStableDelta);
  // These two slots are the caller fp + 1 and fp + 1 pair that liveFrameOf requires, making the
  // context live for this frame.
  bodyOf(h)[ctxPc] = callerFp + 1;
  bodyOf(h)[ctxSender] = fp + 1;
  s[shSp] = reinterpret_cast<uint64_t>(sp);
  s[shFp] = fp;
  return s;
}

bool isContextToResume(oop o) {
  if (o == 0 || !isHeapObject(o)) return false;
  return isContextClassTag(classTagOf(headerOf(o))) && hasPtrs(headerOf(o)) && bodyWordsOf(headerOf(o)) >= contextNamedSlots;
}

// For a live context, any frames above are dropped without being stabilized: the return pc of the
// frame above moves to the word where this frame resumes, as popTopFrame does. A context with no
// live frame is rebuilt as a frame.
void resumeContext(oop context) {
  if (!isContextToResume(context))
    doReportError("A Process cannot be resumed: its suspended context is no context.", errFatal | errCauseUser,
                  SOURCE_NAME, __LINE__);
  uint64_t* s;
  if (uint64_t fp = liveFrameOf(context); fp != 0) {
    s = segmentOf(fp);
    uint64_t above = frameAbove(fp);
    if (above != 0) {
      uint32_t n = nmOf(above)->numArgs;
      // For example, a callee of 5 arguments gives above + 40, and one of 2 arguments gives above
      // + 8.
      uint64_t word = n >= 3 ? above + 8 * uint64_t(n) : above + 8;
      frameWords(word)[0] = frameWords(above)[frReturnPc];
      s[shSp] = word;
      s[shFp] = fp;
    }
  } else {
    isLiveHybrid(context);  // a hybrid whose frame is gone becomes stable
    s = stableToHybrid(context);
  }
  if (currentStack != s || reinterpret_cast<uint64_t*>(allocatedStacks[0]) != s) stackAtHead(s);
  s[shReceiver] = 0;
  const NMethodHeader* nm = nmOf(s[shFp]);
  // A primitive method resuming at its primitive return or restart gets its fail address set to
  // the return minus the primitive jump size.
  if (nm->flags & nmFlagPrimitive) {
    uint64_t nmAddress = reinterpret_cast<uint64_t>(nm);
    uint64_t resume = *reinterpret_cast<uint64_t*>(s[shSp]);
    const uint64_t* map = reinterpret_cast<const uint64_t*>(getPrimMap(nmAddress));
    uint64_t primReturn = nmAddress + map[-1];  // mapPrimitiveReturn and mapPrimitiveRestart,
    if (resume == primReturn || resume == nmAddress + map[-2])  // the map found once
      s[shFailAddr] = primReturn - nMethodPrimitiveJumpSize;
  }
}

// The segment's bottom frame has returned. A resumable root sender is resumed. Otherwise the root
// context, which must no longer be live (fatal if it is), is rebuilt as a frame and named by
// contextOnTop.
extern "C" void CrootReturn() {
  uint64_t* s = currentStack;
  oop sender = s[shRootSender];
  if (sender != nilOop() && isContextToResume(sender)) {  // any other sender cannot be returned to
    stackDeAlloc(s);
    resumeContext(sender);
    return;
  }
  contextOnTop = s[shRootContext];
  stackDeAlloc(s);
  if (isLiveHybrid(contextOnTop))
    doReportError("rootReturn encountered a valid hybrid context", errFatal | errCauseVMBug, SOURCE_NAME,
                  __LINE__);
  stableToHybrid(contextOnTop);
}

// The slot index is the byte offset divided by 8. Unlike contextInstVarNoReify, a sender read
// creates the caller's context, and a contents read refreshes the snapshot first.
extern "C" oop CLoadContextInstVar(oop context, uint64_t byteOffset) {
  uint32_t index = uint32_t(byteOffset / 8);
  if (!isLiveHybrid(context)) return bodyOf(headerOf(context))[index];
  uint64_t fp = liveFrameOf(context);
  if (index == ctxSender) {
    uint64_t caller = frameWords(fp)[frCallerFp];
    uint64_t* s = segmentOf(fp);
    if (caller == rootFpOf(s)) return s[shRootSender];
    return frameContextOf(caller);
  }
  if (index == ctxContents) {
    uint64_t above = frameAbove(fp);
    uint64_t top = above == 0 ? segmentOf(fp)[shSp] + 8
                              : (nmOf(above)->numArgs < 3 ? above + 16 : above + 8 * (nmOf(above)->numArgs + 1));
    if (!frameEnsureStack(fp, top)) reportAllocFailure("fetch hybrid stack", SOURCE_NAME, __LINE__);
    return bodyOf(headerOf(context))[ctxContents];
  }
  return contextInstVarNoReify(context, index);
}

oop suspendTopContext() { return frameContextOf(currentStack[shFp]); }

// Pops the segment's top frame: its return pc goes to the word that the caller resumes at.
static void popTopFrame(uint64_t* s) {
  // For example, a top frame of 5 arguments leaves sp at fp + 40 and one of 2 arguments at fp + 8.
  // A segment left empty is freed.
  uint64_t fp = s[shFp];
  uint32_t n = nmOf(fp)->numArgs;
  uint64_t word = n >= 3 ? fp + 8 * uint64_t(n) : fp + 8;
  frameWords(word)[0] = frameWords(fp)[frReturnPc];
  s[shSp] = word;
  s[shFp] = frameWords(fp)[frCallerFp];
  if (isEmptySegment(s)) stackDeAlloc(s);
}

// With dead set, the context cannot resume and has a nil sender. Otherwise the pc comes from the
// resume word at sp, and the caller's context is created when it has none. The frame is popped in
// both cases.
oop stabilizeTopFrame(uint64_t* s, int dead) {
  uint64_t fp = s[shFp];
  uint64_t* f = frameWords(fp);
  if (!(f[frNMethod] & frameHybridBit)) frameMakeHybrid(fp, 0);
  if (!frameEnsureStack(fp, s[shSp] + 8)) reportAllocFailure("stable frame", SOURCE_NAME, __LINE__);
  oop pc = smallIntegerFor(-int64_t(nMethodCannotResumeEntry)), sender = nilOop();
  if (!dead) {
    pc = smallIntegerFor(int64_t(reinterpret_cast<uint64_t>(nmOf(fp))) - int64_t(*reinterpret_cast<uint64_t*>(s[shSp])));
    uint64_t caller = f[frCallerFp];
    if (caller == rootFpOf(s)) sender = s[shRootSender];
    else sender = frameContextOf(caller);
  }
  ObjectHeader* h = headerOf(f[frContext]);
  bodyOf(h)[ctxPc] = pc;
  storeInto(h, ctxSender, sender);
  setClassTagMarking(h, classTagOf(h) + contextStableDelta);
  popTopFrame(s);
  return oopOf(h);
}

// stabilizeTopFrame works on s[shFp], so the code relies on relocateDownTo(above) leaving this
// context's frame on top of its segment.
int stabilizeThisContext(oop context, int mayFail) {
  uint64_t fp = liveFrameOf(context);
  uint64_t above = frameAbove(fp);
  if (above != 0 && !relocateDownTo(above, mayFail, 0)) {
    if (mayFail) return 0;
    doReportError("Can't allocate for stabilizeThisContext", errFatal | errCauseLimit, SOURCE_NAME,
                  __LINE__);
  }
  stabilizeTopFrame(segmentOf(fp), 0);
  return 1;
}

// Each round scans the segments, which form a ring ending at the allocatedStacks sentinel, for the
// first frame running vmethod, and stabilizes it. Stabilizing changes the segments, so the scan
// restarts. Answers 1 when no such frame is left and 0 on an allocation failure.
int stabilizeContextsWithMethod(oop vmethod) {
  for (;;) {
    uint64_t found = 0, above = 0;
    for (uint64_t w = allocatedStacks[0]; found == 0 && w != reinterpret_cast<uint64_t>(allocatedStacks);
         w = reinterpret_cast<uint64_t*>(w)[shNext]) {
      uint64_t* s = reinterpret_cast<uint64_t*>(w);
      above = 0;
      for (uint64_t fp = s[shFp]; fp != rootFpOf(s); above = fp, fp = frameWords(fp)[frCallerFp])
        if (nmOf(fp)->vmethod == vmethod) {
          found = fp;
          break;
        }
    }
    if (found == 0) return 1;
    oop context = (frameWords(found)[frNMethod] & frameHybridBit) ? frameWords(found)[frContext]
                                                                   : frameMakeHybrid(found, 1);
    // The contents snapshot is taken with the frame's own stack top before the frame is
    // stabilized.
    if (context == 0 || !frameEnsureStack(found, stackTopOf(found, above))) return 0;
    if (!stabilizeThisContext(context, 1)) return 0;
  }
}

static bool isAllocatedSegment(uint64_t* s) {
  for (uint64_t w = allocatedStacks[0]; w != reinterpret_cast<uint64_t>(allocatedStacks);
       w = reinterpret_cast<uint64_t*>(w)[shNext])
    if (reinterpret_cast<uint64_t*>(w) == s) return true;
  return false;
}

// Sender: the context's frame becomes a segment's bottom, whose root names the new sender.
void storeLiveSender(oop context, oop value) {
  // A frame that is not its segment's bottom is relocated first. It is then found again through
  // liveFrameOf, since relocation moves it, and its root's sender is set.
  uint64_t fp = liveFrameOf(context);
  uint64_t* s = segmentOf(fp);
  if (frameWords(fp)[frCallerFp] != rootFpOf(s)) {
    relocateDownTo(fp, 0, s != currentStack);
    s = segmentOf(liveFrameOf(context));
  }
  s[shRootSender] = value;
}

// For a live context, the sender goes to its segment root, and the receiver goes to both the frame
// slot and the context. Any other slot makes the context stable first, then the running segment is
// put back at the head if it still exists.
void storeContextInstVar(oop context, oop value, uint32_t index) {
  if (isLiveHybrid(context)) {
    uint64_t fp = liveFrameOf(context);
    if (index == ctxSender) {
      storeLiveSender(context, value);
      return;
    }
    if (index == ctxReceiver) {
      frameWords(fp)[frReceiver] = value;
      storeInto(headerOf(context), index, value);
      return;
    }
    uint64_t* running = currentStack;
    stabilizeThisContext(context, 0);
    if (running != nullptr && isAllocatedSegment(running) && currentStack != running) stackAtHead(running);
  }
  storeInto(headerOf(context), index, value);
}

// thisContext of a frame without one (glue rtLoadThisContext found the hybrid bit clear).
extern "C" oop CLoadThisContext() { return suspendTopContext(); }

// Pops the top frames until this context's frame is on top (answer 1). The root sender is recorded
// when the bottom frame goes, and the answer is 0 once the bottom frame is popped or the segment
// is empty.
int popToHybridFrame(uint64_t* s, oop context, oop* rootSender) {
  for (;;) {
    uint64_t* f = frameWords(s[shFp]);
    if ((f[frNMethod] & frameHybridBit) && f[frContext] == context) return 1;
    if (f[frCallerFp] == rootFpOf(s)) *rootSender = s[shRootSender];
    popTopFrame(s);
    if (f[frCallerFp] == rootFpOf(s) || isEmptySegment(s)) return 0;
  }
}

// Cuts the sender chain from start up to stop. The frames of live hybrids are popped and the walk
// continues at their root sender. Stable contexts get a nil sender and a cannot-resume pc. The
// walk ends at stop, at nil or 0, or at any tag outside the context range.
void nilContexts(oop start, oop stop) {
  oop c = start;
  while (c != stop && c != 0 && c != nilOop() && isHeapObject(c)) {
    uint32_t tag = classTagOf(headerOf(c));
    if (tag < classIndexHybridMethodContext || tag > classIndexBlockContext) return;
    if (isLiveHybrid(c)) {
      uint64_t fp = liveFrameOf(c);
      uint64_t* s = segmentOf(fp);
      uint64_t above = frameAbove(fp);
      if (above != 0) relocateDownTo(above, 0, 1);  // frames above are not in this chain
      oop next = 0;
      // When the bottom frame is popped, next is the segment's root sender. When the segment
      // empties first, next stays 0 and the walk ends.
      if (popToHybridFrame(s, stop, &next)) return;  // the stop context's frame is reached
      c = next;
    } else {
      ObjectHeader* h = headerOf(c);
      oop next = bodyOf(h)[ctxSender];
      bodyOf(h)[ctxSender] = nilOop();
      bodyOf(h)[ctxPc] = smallIntegerFor(-int64_t(nMethodCannotResumeEntry));
      c = next;
    }
  }
}
