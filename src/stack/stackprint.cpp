// Execution engine: diagnostic printing of stacks, frames, contexts and processes, the send
// log and the dump files. Owns sendLog and sendLogIndex.
// Prefix: print, dump; none (logSend, shouldBeLiveHybrid, isFP, isStack).
#include "stack/stackprint.h"

#include <cinttypes>
#include <cstring>
#include <ctime>

#include "ext/exInit.h"
#include "ext/exOption.h"
#include "ext/platform.h"
#include "mman/mmDebug.h"
#include "mman/mmEnumerate.h"
#include "mman/mmFixedSpace.h"
#include "mman/mmGlobalGC.h"
#include "mman/mmImageHeader.h"
#include "mman/mmIncGC.h"
#include "mman/mmLargeSpace.h"
#include "mman/mmNewSpace.h"
#include "mman/mmOldSpace.h"
#include "mman/mmRt.h"
#include "mman/mmScavenge.h"
#include "mman/mmSysOop.h"
#include "stack/glue.h"
#include "stack/stackzone.h"
#include "nzone/nmLayout.h"
#include "nzone/nmZone.h"

// ---- Send log ------------------------------------------------------------------------------

SendLogEntry sendLog[sendLogEntries];
// Negative means nothing has been logged since start-up or since the last reset; logSend clears
// the whole log on its first call after that.
int32_t sendLogIndex = -1;

void resetSendLog() {
  memset(sendLog, 0, sizeof sendLog);
  sendLogIndex = -1;
}

// Records one send in the ring. The slot after the newest entry is always zeroed, so the ring
// keeps at most sendLogEntries - 1 sends and a {0, 0} entry marks where the oldest ends.
extern "C" void logSend(oop receiver, oop selector) {
  if (sendLogIndex < 0) resetSendLog(), sendLogIndex = 0;
  sendLog[sendLogIndex] = {receiver, selector};
  sendLogIndex = (sendLogIndex + 1) % int32_t(sendLogEntries);
  sendLog[sendLogIndex] = {0, 0};
}

// An empty string answers false.
static bool startsWithVowel(const char* s) { return s[0] != 0 && strchr("aeiouyAEIOUY", s[0]) != nullptr; }

// "an Array", "a Point", "class" before a class receiver.
static void printSendLogEntry(const SendLogEntry& e, FILE* f) {
  // Receivers that pass dbObjMayBeClass and have a class name of their own print as "class Name".
  // Any other receiver prints with its class's name and an article: "an Array", "a Point", or "a
  // immediate" when no name is found.
  char what[200];
  const char* article;
  uint64_t n = 0;
  const char* name = dbClassNameBytes(e.receiver, &n);
  if (name != nullptr && !isImmediate(e.receiver) && dbObjMayBeClass(e.receiver)) {
    article = "class";
    snprintf(what, sizeof what, "%.*s", int(n), name);
  } else {
    oop cls = dbObjClass(e.receiver);
    name = cls != 0 ? dbClassNameBytes(cls, &n) : nullptr;
    if (name != nullptr) snprintf(what, sizeof what, "%.*s", int(n), name);
    else snprintf(what, sizeof what, "%s", isImmediate(e.receiver) ? "immediate" : "<unknown class>");
    article = startsWithVowel(what) ? "an" : "a";
  }
  char sel[200];
  // Only byte objects are read as selectors. The text is cut at 190 bytes so it always fits the
  // 200-byte buffer.
  if (dbIsObject(e.selector) && !hasPtrs(headerOf(e.selector))) {
    uint64_t len = byteSizeOf(headerOf(e.selector));
    snprintf(sel, sizeof sel, "%.*s", int(len < 190 ? len : 190),
             reinterpret_cast<const char*>(headerOf(e.selector)->dataPtr));
  } else {
    snprintf(sel, sizeof sel, "<no selector>");
  }
  fprintf(f, "\treceiver 0x%" PRIx64 " (%s %s) selector 0x%" PRIx64 " (%s)\n", e.receiver, article, what,
          e.selector, sel);
}

// Walks backwards from the newest entry, which is at sendLogIndex - 1. Example: three sends after
// a reset leave index 3, and the walk prints slots 2, 1, 0. It then reaches slot sendLogEntries -
// 1, which the reset zeroed, and stops.
extern "C" void printSendLog() {
  FILE* f = dbLog();
  fputs("Send log (most recent first):\n", f);
  if (sendLogIndex < 0) return;
  for (uint32_t k = 1; k < sendLogEntries; k++) {
    const SendLogEntry& e = sendLog[(uint32_t(sendLogIndex) + sendLogEntries - k) % sendLogEntries];
    if (e.receiver == 0 && e.selector == 0) break;  // the cleared entry: the oldest end
    printSendLogEntry(e, f);
  }
}

// ---- Validity of stack pointers ------------------------------------------------------------

static uint64_t* words(uint64_t address) { return reinterpret_cast<uint64_t*>(address); }
// Slots of a sound pointer object, 0 for anything else.
static uint64_t slotCountOf(oop o) { return dbIsObject(o) && hasPtrs(headerOf(o)) ? bodyWordsOf(headerOf(o)) : 0; }

// Answers 1 only for the first address of a segment inside the stack zone: its offset from
// stackZone must be a multiple of stackSegmentBytes. Addresses inside a segment answer 0.
extern "C" int isStack(uint64_t a) {
  if (stackZone == 0 || a < stackZone || a >= endOfStackZone) return 0;
  return (a - stackZone) % stackSegmentBytes == 0;
}

// Follows the allocated chain, which ends when it comes back to the address of allocatedStacks
// itself. The guard of NumStacks + 1 hops, and the isStack check on each link, keep a broken chain
// from looping or leading out of the zone.
extern "C" int isAllocatedStack(uint64_t a) {
  if (!isStack(a)) return 0;
  uint64_t sentinel = reinterpret_cast<uint64_t>(allocatedStacks);
  int guard = NumStacks + 1;
  for (uint64_t s = allocatedStacks[0]; s != sentinel && guard-- > 0; s = words(s)[shNext]) {
    if (s == a) return 1;
    if (!isStack(s)) return 0;
  }
  return 0;
}

// A segment whose saved sp and fp lie in its frame area, sp not above fp.
static bool segmentIsSound(const uint64_t* s) {
  // Frames live between the end of the segment header and the root fp. A saved sp or fp outside
  // that range, or an sp above the fp, marks the segment as not walkable.
  uint64_t base = segmentBase(s);
  uint64_t lo = base + shHeaderWords * 8, hi = rootFpOf(s);
  return s[shSp] >= lo && s[shSp] <= hi && s[shFp] >= lo && s[shFp] <= hi && s[shSp] <= s[shFp];
}

// Accepts any 8-aligned address inside the zone and answers the base of the segment holding it,
// but only when that segment's saved registers are sound. Every frame walk below first goes
// through this check.
extern "C" uint64_t stackOfFrameFunc(uint64_t fp) {
  if (stackZone == 0 || fp < stackZone || fp >= endOfStackZone || (fp & 7) != 0) return 0;
  uint64_t* s = segmentOf(fp);
  return segmentIsSound(s) ? segmentBase(s) : 0;
}

// fp is one of the frames of its segment's chain (the root fp excluded).
extern "C" int isFP(uint64_t fp) {
  // Walks the caller-fp chain down from the segment's top frame. Each link must lie above sp, not
  // above the root fp, and be 8-aligned; otherwise the walk answers 0. The guard of
  // stackSegmentWords hops stops a chain that loops.
  uint64_t base = stackOfFrameFunc(fp);
  if (base == 0) return 0;
  uint64_t* s = words(base);
  int guard = stackSegmentWords;
  for (uint64_t f = s[shFp]; f != rootFpOf(s) && guard-- > 0; f = words(f)[frCallerFp]) {
    if (f == fp) return 1;
    if (f <= s[shSp] || f > rootFpOf(s) || (f & 7) != 0) return 0;
  }
  return 0;
}

// Answers the frame whose saved caller fp is fp, or 0 when fp is the top frame. The walk needs no
// guard, because isFP has already proved that fp is reachable on a sound chain.
extern "C" uint64_t frameAbove(uint64_t fp) {
  if (!isFP(fp)) return 0;
  uint64_t* s = segmentOf(fp);
  uint64_t above = 0;
  for (uint64_t f = s[shFp]; f != fp; f = words(f)[frCallerFp]) above = f;
  return above;
}

extern "C" int shouldBeLiveHybrid(oop context) {
  if (!dbIsHeader(context)) return 0;
  ObjectHeader* h = headerOf(context);
  // During a scavenge the header may already be forwarded. The check then goes on with the copy,
  // so a context being moved is still recognized.
  if (scavenger.scavengeInProgress && (h->dataPtr & forwardTagMask) == forwardedWithBody) {
    oop moved = h->dataPtr & ~uint64_t(forwardTagMask);
    if (!dbIsHeader(moved)) return 0;
    h = headerOf(moved);
  }
  uint32_t tag = classTagOf(h);
  if (tag != classIndexHybridMethodContext && tag != classIndexHybridBlockContext) return 0;
  // The body must reach ctxSender, since both the pc slot and the sender slot are read.
  if (!dbHasSoundBody(oopOf(h)) || bodyWordsOf(h) <= ctxSender) return 0;
  oop pc = bodyOf(h)[ctxPc], sender = bodyOf(h)[ctxSender];
  // For a live hybrid, both slots hold a frame address plus one (low three bits 001). Any other
  // tag, such as a SmallInteger pc, means the context is stable or dead.
  if ((pc & 7) != 1 || (sender & 7) != 1) return 0;
  uint64_t fp = sender - 1;
  if (stackOfFrameFunc(fp) == 0) return 0;
  uint64_t* s = segmentOf(fp);
  // The frame must lie strictly between sp and the root fp. The final test checks that the frame
  // points back at this very context, and that the pc slot mirrors the frame's saved caller fp.
  if (fp <= s[shSp] || fp >= rootFpOf(s)) return 0;
  uint64_t* f = words(fp);
  return (f[frNMethod] & frameHybridBit) && f[frContext] == context && pc - 1 == f[frCallerFp];
}

// ---- Names ---------------------------------------------------------------------------------

static bool inGlue(uint64_t a) { return minGluePC < maxGluePC && a >= minGluePC && a < maxGluePC; }
static bool inNZone(uint64_t a) { return nmZone.bottom < nmZone.top && a >= nmZone.bottom && a < nmZone.top; }

// Writes into the caller's buffer and answers it, so one buffer can only hold one name at a time.
// Immediates are tested before any header is read. Glue and nmethod-zone addresses are caught
// before the header test, because frame words often hold return pcs. nil, true and false are only
// recognized once sysOopRegistry exists.
const char* className(oop o, char* b, size_t size) {
  char u[4];
  if (sysOopRegistry != nullptr && o == nilOop()) snprintf(b, size, "<nil>");
  else if (sysOopRegistry != nullptr && o == trueOop()) snprintf(b, size, "<true>");
  else if (sysOopRegistry != nullptr && o == falseOop()) snprintf(b, size, "<false>");
  else if (isSmallInteger(o)) snprintf(b, size, "SmallInteger [ %" PRId64 " ]", smallIntegerValue(o));
  else if (isSmallDouble(o)) snprintf(b, size, "SmallDouble [ %g ]", loadSmallDoubleFromOop(o));
  else if (isCharacter(o)) snprintf(b, size, "Character [ %.*s ]", dbEncodeUtf8(characterValue(o), u), u);
  else if (inGlue(o)) snprintf(b, size, "<Glue PC>");
  else if (inNZone(o)) snprintf(b, size, "<NMethod PC>");
  else if (!dbIsHeader(o) || !dbHasSoundBody(o)) snprintf(b, size, "<Bogus Oop>");
  else if (classTagOf(headerOf(o)) == classIndexHybridMethodContext) snprintf(b, size, "<Hybrid %s Context>", "Method");
  else if (classTagOf(headerOf(o)) == classIndexHybridBlockContext) snprintf(b, size, "<Hybrid %s Context>", "Block");
  else {
    uint64_t n = 0;
    oop cls = dbObjClass(o);
    const char* name = cls != 0 ? dbClassNameBytes(cls, &n) : nullptr;
    if (name == nullptr) snprintf(b, size, "<Bogus Oop>");
    else snprintf(b, size, "%.*s", int(n < size - 1 ? n : size - 1), name);
  }
  return b;
}

extern "C" void printClassName(oop o) {
  char b[160];
  fprintf(dbLog(), "%s\n", className(o, b, sizeof b));
}

// Answers a literal, not b, for anything that is not a byte object. Longer selectors are cut to
// size - 1 bytes.
static const char* selectorText(oop sel, char* b, size_t size) {
  if (!dbIsObject(sel) || hasPtrs(headerOf(sel))) return "<no selector>";
  uint64_t n = byteSizeOf(headerOf(sel));
  snprintf(b, size, "%.*s", int(n < size - 1 ? n : size - 1), reinterpret_cast<const char*>(headerOf(sel)->dataPtr));
  return b;
}

// ---- Segments and frames -------------------------------------------------------------------

extern "C" void printStackHeader(uint64_t segment) {
  FILE* f = dbLog();
  if (!isStack(segment)) return (void)fprintf(f, "Arg 0x%" PRIx64 " isn't a stack.\n", segment);
  uint64_t* s = words(segment);
  fprintf(f, "Stack at 0x%" PRIx64 ":\n", segment);
  // names is indexed by the header slot number, so its entries must follow the slot numbering.
  // order only chooses the print sequence, which puts fp and sp first.
  static const char* names[] = {" ->next", " ->previous", " ->sp", " ->fp", " ->realLim", " ->numArgs",
                                " ->receiver", " ->arg[0]", " ->arg[1]", " ->failAddr", " ->primErr"};
  static const uint32_t order[] = {shFp, shSp, shRealLim, shNumArgs, shReceiver, shArg0,
                                   shArg1, shFailAddr, shPrimErr, shNext, shPrevious};
  for (uint32_t w : order) fprintf(f, "%s 0x%" PRIx64 "\n", names[w], s[w]);
}

static void printChainFrom(FILE* f, uint64_t first, uint64_t end) {
  // Stops at end, at 0, at a word that is not a segment start, or after NumStacks + 1 hops.
  int n = 0, guard = NumStacks + 1;
  for (uint64_t s = first; s != end && s != 0 && isStack(s) && guard-- > 0; s = words(s)[shNext]) {
    fprintf(f, "0x%0" PRIx64 " --> ", s);
    n++;
  }
  fprintf(f, " (null)  %d total\n", n);
}

extern "C" void printChain() {
  FILE* f = dbLog();
  fprintf(f, "Current stack at 0x%" PRIx64 "\n", reinterpret_cast<uint64_t>(currentStack));
  fputs("Free chain: ", f);
  // The free chain ends in 0. The allocated chain ends when it comes back to the allocatedStacks
  // head, which is why that address is passed as end.
  printChainFrom(f, reinterpret_cast<uint64_t>(freeStacks), 0);
  fputs("Allocated chain: ", f);
  printChainFrom(f, allocatedStacks[0], reinterpret_cast<uint64_t>(allocatedStacks));
}

static const NMethodHeader* nmethodOf(uint64_t fp) {
  // The hybrid bit is stripped first. Only a 16-aligned address whose whole header lies in the
  // nmethod zone is read as an nmethod; anything else answers nullptr, and callers then print
  // without counts or selector.
  uint64_t nm = words(fp)[frNMethod] & ~uint64_t(frameHybridBit);
  if (!inNZone(nm) || (nm & 15) != 0 || nm + sizeof(NMethodHeader) > nmZone.top) return nullptr;
  return reinterpret_cast<const NMethodHeader*>(nm);
}

// The resume pc of the frame: the word at sp for the top frame, else the return pc of the
// frame above.
static uint64_t resumePcOf(uint64_t fp) {
  // frameAbove answers 0 for the top frame, whose resume pc is the word at the segment's sp.
  uint64_t above = frameAbove(fp);
  return above != 0 ? words(above)[frReturnPc] : *words(segmentOf(fp)[shSp]);
}

extern "C" void printFrame(uint64_t fp) {
  FILE* f = dbLog();
  if (!isFP(fp)) return (void)fprintf(f, "frame 0x%08" PRIx64 " is bogus\n", fp);
  uint64_t* w = words(fp);
  const NMethodHeader* nm = nmethodOf(fp);
  char rb[160], sb[160];
  fprintf(f, "Frame 0x%" PRIx64 " caller 0x%" PRIx64 " nMethod 0x%" PRIx64 " PC 0x%" PRIx64 "\n", fp, w[frCallerFp],
          uint64_t(w[frNMethod] & ~uint64_t(frameHybridBit)), resumePcOf(fp));
  fprintf(f, "  receiver 0x%" PRIx64 " %s\n", w[frReceiver], className(w[frReceiver], rb, sizeof rb));
  // At most two arguments are printed. Argument k is read at frFirstArg - k.
  int numArgs = nm != nullptr ? nm->numArgs : 0;
  for (int k = 0; k < numArgs && k < 2; k++)
    fprintf(f, "  arg %d 0x%" PRIx64 " %s\n", k, w[frFirstArg - k], className(w[frFirstArg - k], rb, sizeof rb));
  if (nm != nullptr)
    fprintf(f, "  NumArgs %d  NumTemps %d  %s%s%s\n", nm->numArgs, nm->numTemps,
            selectorText(nm->selector, sb, sizeof sb), (nm->flags & nmFlagUnwind) ? " marked for unwind" : "",
            (nm->flags & nmFlagHandler) ? " marked for handle" : "");
  bool hybrid = (w[frNMethod] & frameHybridBit) != 0;
  bool root = w[frCallerFp] == rootFpOf(segmentOf(fp));
  fprintf(f, "  %s %s\n", hybrid ? "Hybrid" : "Volatile", root ? "Root" : "NonRoot");
  if (hybrid) fprintf(f, "Context 0x%" PRIx64 "\n", w[frContext]);
}

extern "C" void printBriefFrame(uint64_t fp) {
  FILE* f = dbLog();
  if (!isFP(fp)) return (void)fprintf(f, "frame 0x%08" PRIx64 " is bogus\n", fp);
  const NMethodHeader* nm = nmethodOf(fp);
  char rb[160], sb[160];
  fprintf(f, "0x%" PRIx64 " %s >> %s\n", fp, className(words(fp)[frReceiver], rb, sizeof rb),
          nm != nullptr ? selectorText(nm->selector, sb, sizeof sb) : "<no selector>");
}

extern "C" void rawPrintFrame(uint64_t fp) {
  FILE* f = dbLog();
  if (!isFP(fp)) return (void)fprintf(f, "frame 0x%08" PRIx64 " is bogus\n", fp);
  uint64_t* w = words(fp);
  const NMethodHeader* nm = nmethodOf(fp);
  int numArgs = nm != nullptr ? nm->numArgs : 0;
  while (numArgs >= 2 && fp + 8 * uint64_t(numArgs) >= rootFpOf(segmentOf(fp))) numArgs--;  // a bad count
  // Counts below 2 print no stacked words. The highest slot is labeled as the receiver.
  for (int k = numArgs; k >= 2; k--) fprintf(f, "  fp+%d: 0x%" PRIx64 " (stacked %s)\n", 8 * k, w[k], k == numArgs ? "receiver" : "argument");
  fprintf(f, "  fp+8: 0x%" PRIx64 " (retpc)\n", w[frReturnPc]);
  fprintf(f, "  fp+0: 0x%" PRIx64 " (saved fp)\n", w[frCallerFp]);
  fprintf(f, "  fp-8: 0x%" PRIx64 " (thisContext)\n", w[frContext]);
  fprintf(f, "  fp-16: 0x%" PRIx64 " (nMethod)\n", w[frNMethod]);
  fprintf(f, "  fp-24: 0x%" PRIx64 " (receiver)\n", w[frReceiver]);
  // Temporaries and the expression stack down to the frame's stack top.
  uint64_t above = frameAbove(fp);
  // A lower frame's words end where the frame above begins: that frame's saved fp and return pc
  // sit at above and above + 8, so the words end at above + 16. For the top frame they end just
  // above sp, whose word is the resume pc. The a < fp test stops unsigned wrap-around.
  uint64_t top = above != 0 ? above + 16 : segmentOf(fp)[shSp] + 8;
  for (uint64_t a = fp - 32; a >= top && a < fp; a -= 8)
    fprintf(f, "  fp-%" PRIu64 ": 0x%" PRIx64 "\n", fp - a, *words(a));
}

extern "C" void printNFrames(uint64_t fp, int n) {
  // The root fp fails isFP, so the walk also stops at the segment's bottom.
  for (int k = 0; k < n && isFP(fp); k++, fp = words(fp)[frCallerFp]) printFrame(fp);
}

extern "C" void printAllFrames(uint64_t segment) {
  if (!isStack(segment) || !segmentIsSound(words(segment)))
    return (void)fprintf(dbLog(), "Arg 0x%" PRIx64 " isn't a stack.\n", segment);
  // stackSegmentWords only bounds the walk; it cannot be reached by a real chain.
  printNFrames(words(segment)[shFp], stackSegmentWords);
}

// ---- Contexts ------------------------------------------------------------------------------

// Prints one context line; answers its sender (0 to stop).
static oop printOneContext(oop ctxt, FILE* f) {
  // Any answer of 0 ends printContextChain.
  if (!dbIsHeader(ctxt) || !dbHasSoundBody(ctxt)) return fputs("!probablyObj(ctxt)\n", f), 0;
  if (!hasPtrs(headerOf(ctxt)) || bodyWordsOf(headerOf(ctxt)) <= ctxReceiver)
    return fputs("!objHasPtrs(ctxt)\n", f), 0;
  uint32_t tag = classTagOf(headerOf(ctxt));
  // className answers its buffer and all three names go to one fprintf, so they need separate
  // buffers.
  char rb[160], mb[160], pb[160];  // one buffer per name: the three are printed together
  fprintf(f, "context 0x%08" PRIx64 " ", ctxt);
  if (tag == classIndexHybridMethodContext || tag == classIndexHybridBlockContext) {
    // A live hybrid's sender slot holds its frame, not a context. The next context therefore comes
    // from the frame. For the bottom frame it is the segment's root sender. For a hybrid caller it
    // is the caller's context. For a volatile caller it is 0: that frame has no context, so the
    // chain stops there.
    if (!shouldBeLiveHybrid(ctxt)) return fprintf(f, "(context 0x%08" PRIx64 " is a dead hybrid)\n", ctxt), 0;
    uint64_t fp = slotOf(ctxt, ctxSender) - 1;
    fputc('\n', f);
    printFrame(fp);
    uint64_t caller = words(fp)[frCallerFp];
    uint64_t* s = segmentOf(fp);
    if (caller == rootFpOf(s)) return s[shRootSender];
    return (words(caller)[frNMethod] & frameHybridBit) ? words(caller)[frContext] : 0;
  }
  oop method = slotOf(ctxt, ctxMethod);
  fprintf(f, "%s pc %s receiver %s\n", className(method, mb, sizeof mb),
          className(slotOf(ctxt, ctxPc), pb, sizeof pb), className(slotOf(ctxt, ctxReceiver), rb, sizeof rb));
  // A stable context's sender slot is followed as it is.
  return slotOf(ctxt, ctxSender);
}

extern "C" void printContext(oop context) { printOneContext(context, dbLog()); }

extern "C" void printContextChain(oop context) {
  FILE* f = dbLog();
  // Stops at 0, at nil, or after 10000 contexts, in case a sender chain loops.
  for (int guard = 0; guard < 10000 && context != 0 && context != nilOop(); guard++)
    context = printOneContext(context, f);
}

// ---- Processes -----------------------------------------------------------------------------

// Slots of the scheduler's objects.
enum : uint32_t {
  // Slot numbers of the Process, scheduler, list and link objects as this file reads them. A
  // missing or short object is reported rather than read past its end.
  processSuspendedContextSlot = 1,
  processPrioritySlot = 2,
  schedulerListsSlot = 0,
  schedulerActiveSlot = 1,
  listFirstSlot = 0,
  linkNextSlot = 0,
};

// Answers 0 before sysOopRegistry exists, or when the scheduler object lacks the active slot.
static oop activeProcessOop() {
  oop scheduler = sysOopRegistry != nullptr ? sysOop(sysProcessor) : 0;
  if (!dbIsObject(scheduler) || slotCountOf(scheduler) <= schedulerActiveSlot) return 0;
  return slotOf(scheduler, schedulerActiveSlot);
}

// The frames of the running segment from the top, then the contexts its root leads to.
static void printActiveChain(FILE* f) {
  // The running process's state is on the stack frames, not in its suspendedContext. So the frames
  // of currentStack are printed first, then the contexts reached from its root sender.
  if (currentStack == nullptr) return (void)fputs("activeProcess's currentStack is NULL\n", f);
  uint64_t s = reinterpret_cast<uint64_t>(currentStack);
  if (!isStack(s) || !segmentIsSound(currentStack))
    return (void)fprintf(f, "currentStack 0x%" PRIx64 " isn't a stack.\n", s);
  uint64_t fp = currentStack[shFp];
  for (int guard = stackSegmentWords; fp != rootFpOf(currentStack) && isFP(fp) && guard-- > 0;
       fp = words(fp)[frCallerFp])
    printFrame(fp);
  printContextChain(currentStack[shRootSender]);
}

static void printProcess(oop process, int detail, FILE* f) {
  oop active = activeProcessOop();
  bool isActive = process == active;
  // -1 is printed when the priority slot is missing or does not hold a SmallInteger.
  int64_t priority = -1;
  if (dbIsObject(process) && slotCountOf(process) > processPrioritySlot &&
      isSmallInteger(slotOf(process, processPrioritySlot)))
    priority = smallIntegerValue(slotOf(process, processPrioritySlot));
  fprintf(f, "\nprocess 0x%" PRIx64 "%s priority: %" PRId64 "\n", process, isActive ? " (activeProcess)" : "",
          priority);
  if (!dbIsObject(process) || slotCountOf(process) <= processSuspendedContextSlot)
    return (void)fputs("!probablyObj(ctxt)\n", f);
  if (isActive) return printActiveChain(f);
  oop ctxt = slotOf(process, processSuspendedContextSlot);
  if (ctxt == nilOop()) return (void)fputs("suspendedContext is nil\n", f);
  // detail chooses the whole sender chain over the first context only.
  if (detail) printContextChain(ctxt);
  else printContext(ctxt);
}

extern "C" void dumpAll(int detail) {
  FILE* f = dbLog();
  oop scheduler = sysOopRegistry != nullptr ? sysOop(sysProcessor) : 0;
  if (!dbIsObject(scheduler) || slotCountOf(scheduler) <= schedulerActiveSlot)
    return (void)fputs("!probablyObj(ctxt)\n", f);
  // The active process is printed first and then skipped in the lists, so it appears once.
  oop active = slotOf(scheduler, schedulerActiveSlot);
  printProcess(active, detail, f);
  oop lists = slotOf(scheduler, schedulerListsSlot);
  if (!dbIsObject(lists) || !hasPtrs(headerOf(lists))) return (void)fputs("!objHasPtrs(ctxt)\n", f);
  // Lists are walked from the last index down to 0. Each walk follows slot 0 of each link and is
  // cut after 100000 links. A link without slots ends the walk as if its next were nil.
  for (uint64_t p = slotCountOf(lists); p-- > 0;) {
    oop list = slotOf(lists, p);
    if (!dbIsObject(list) || slotCountOf(list) <= listFirstSlot) continue;
    int guard = 100000;
    for (oop q = slotOf(list, listFirstSlot); q != nilOop() && dbIsObject(q) && guard-- > 0;
         q = slotCountOf(q) > linkNextSlot ? slotOf(q, linkNextSlot) : nilOop())
      if (q != active) printProcess(q, detail, f);
  }
}

// The class whose name is "Process", or 0.
static uint32_t processClassIndex() {
  // Scans class table pages up to lastClassTablePageX, computing each index as page *
  // classTablePageSlots + k. Because 0 also means not found, a Process class at index 0 would go
  // unreported.
  for (uint32_t page = 0; page <= lastClassTablePageX && page < classTablePages; page++) {
    if (classTable[page] == nullptr) continue;
    for (uint32_t k = 0; k < classTablePageSlots; k++) {
      oop cls = classTable[page][k];
      if (dbIsObject(cls) && dbClassNameIs("Process", cls)) return page * classTablePageSlots + k;
    }
  }
  return 0;
}

// arg is the int pair {detail, class index} built by dumpAllProcesses. Every object answers 0.
static int printProcessMatch(void* arg, ObjectHeader* h) {
  const int* detail = static_cast<const int*>(arg);
  uint32_t index = uint32_t(detail[1]);
  if (classTagOf(h) == index) printProcess(oopOf(h), detail[0], dbLog());
  return 0;
}

extern "C" void dumpAllProcesses(int detail) {
  uint32_t index = processClassIndex();
  int64_t found = 0;
  // The first scan only counts instances, so that a missing class or no instances can be reported
  // once. The second scan prints each instance.
  if (index != 0) found = scanObjectMemory(&index, instanceOfClassIndex, nullptr, nullptr);
  if (found == 0) return (void)fputs("Could not find any processes!\n", dbLog());
  int arg[2] = {detail, int(index)};
  scanObjectMemory(arg, printProcessMatch, nullptr, nullptr);
}

// ---- Dump files ----------------------------------------------------------------------------

void dumpVMID() {
  FILE* f = dbLog();
  const char* herald = heraldOrVersion();
  // The high nibble of vm_id3 plus one is printed as the release's second number, and the low
  // nibble as flags. Example: vm_id3 0x25 prints release vm_id2.3 and flags 5.
  fprintf(f, "%s\nVM version: %d platform: %d release: %d.%d flags: %d\n", herald, vm_id0, vm_id1, vm_id2,
          ((vm_id3 & 0xF0) >> 4) + 1, vm_id3 & 0x0F);
  time_t now = time(nullptr);
  // ctime's text already ends in a newline, so a blank line follows the header.
  fprintf(f, "%s\n", ctime(&now));
}

static void printOldSegments(FILE* f) {
  writeBackOldSpace();
  int k = 0;
  // For each old-space segment, slots are counted as data bytes / 8 and object table entries as
  // table bytes / 16.
  for (const OldSpaceSegment* s = oldSpaceSegs.first; s != nullptr; s = s->next, k++)
    fprintf(f, "\tsegment %d: data 0x%" PRIx64 "-0x%" PRIx64 " (%" PRIu64 " slots), OT 0x%" PRIx64 "-0x%" PRIx64
            " (%" PRIu64 " entries)\n",
            k, s->dataStart, s->dataTop, (s->dataTop - s->dataStart) / 8, s->otLow + 16, s->otHigh + 16,
            (s->otHigh - s->otLow) / 16);
}

static void printMemoryManager(FILE* f) {
  printGCUsageTo(f);
  fprintf(f, "Incremental GC state: %c, marked %" PRIu64 " objects (%" PRIu64 " bytes)%s\n",
          incCollector.currentIncGCState != 0 ? char(incCollector.currentIncGCState) : '?', incCollector.incGCMarkCount,
          incCollector.incGCMarkBytes,
          incCollector.incGCMarkOverflow ? ", mark stack overflowed" : "");
  fprintf(f, "Scavenges: %" PRIu64 ", tenure threshold: %" PRId64 " slots\n", scavenger.numScavenges, scavenger.tenureThreshold);
}

void dumpAllToFileCalling(int detail, int allProcesses, DumpWriter writer, const void* arg) {
  // Runs first so that dbCodeAreas.refresh is set before anything is printed.
  initStackPrinting();
  // The file is opened in append mode, so dumps accumulate. When it cannot be opened, nothing at
  // all is printed.
  FILE* file = fopen(adjustOEReportFileName("stack.txt"), "a");
  if (file == nullptr) return;
  // debugLog points at the file from here until it is closed, and is reset to nullptr afterwards.
  debugLog = file;
  dumpVMID();
  // The writer's heading goes right after the VM identification, before the processes.
  if (writer != nullptr) writer(file, arg);
  if (allProcesses) dumpAllProcesses(detail);
  else dumpAll(detail);
  fputs("\nOldSpace:\n", file);
  printOldSegments(file);
  fputs("\nFixedSpace:\n", file);
  printFixedSpaceSegmentsTo(file);
  fputs("\nLargeSpace:\n", file);
  printLargeSpaceSegmentsTo(file);
  fputs("\nRemember table:\n", file);
  printRtUsageTo(file);
  fputs("\nOld remember table:\n", file);
  printOldRtUsageTo(file);
  fputs("\nMemory manager:\n", file);
  printMemoryManager(file);
  fputs("\n", file);
  fclose(file);
  debugLog = nullptr;
}

static void writeCountedString(FILE* f, const void* arg) {
  oop s = *static_cast<const oop*>(arg);
  // Pointer objects are skipped. The length comes from the header, since the bytes have no
  // terminating zero.
  if (!dbIsObject(s) || hasPtrs(headerOf(s))) return;
  fprintf(f, "%.*s\n\n", int(byteSizeOf(headerOf(s))), reinterpret_cast<const char*>(headerOf(s)->dataPtr));
}

static void writeChars(FILE* f, const void* arg) { fputs(static_cast<const char*>(arg), f); }

// Prints one line per process (detail 0), while the other two variants print whole sender chains.
void dumpAllToFileWithChars(const char* heading) { dumpAllToFileCalling(0, 1, writeChars, heading); }
// Passes the address of its own parameter. This holds because the writer runs before
// dumpAllToFileCalling returns.
void dumpAllToFileWithString(oop string) { dumpAllToFileCalling(1, 1, writeCountedString, &string); }
void dumpAllToFile() { dumpAllToFileCalling(1, 1, nullptr, nullptr); }

void dumpAllProcessesToFile() {
  // Writes to processes.txt instead of stack.txt, and includes no memory sections.
  // initStackPrinting is not called here.
  FILE* file = fopen(adjustOEReportFileName("processes.txt"), "a");
  if (file == nullptr) return;
  debugLog = file;
  dumpVMID();
  dumpAllProcesses(1);
  fputs("\n", file);
  fclose(file);
  debugLog = nullptr;
}

static void fillCodeRanges(DbCodeRanges* r) {
  *r = {stackZone, endOfStackZone, nmZone.bottom, nmZone.top, minGluePC, maxGluePC};
}
void initStackPrinting() { dbCodeAreas.refresh = fillCodeRanges; }
