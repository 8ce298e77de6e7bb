// Translator: PC mapping both ways over a fresh translation's places to resume at (a bytecode
// pc to the native offset a context resumes at, only where a stable context fits the code; a
// native offset back to its bytecode pc), and every context's pc mapped before a snapshot.
// Prefix: map (mapVToNPC, mapNToVPC, mapAllNPCs).
#include "tran/tmain.h"

#include <cinttypes>

#include "ext/exError.h"
#include "mman/mmEnumerate.h"
#include "mman/mmMethodHeader.h"
#include "mman/mmObject.h"
#include "nzone/tpcmap.h"

// Whether a stable context fits the code at bytecode index i of nmethod nm's places to resume
// at (table): the frame words where the code says them, and the objects its code reads
// unchecked in the locals wherever it resumes.
static bool fitsPlace(const ObjectHeader* context, uint64_t nm, uint64_t* table, int64_t i, int64_t nBytes) {
  uint64_t words = (table[i] >> 32) & 0xFFFF;
  const NMethodHeader* h = reinterpret_cast<const NMethodHeader*>(nm);
  ResumeNeeds needs = {words == 0 ? frameWordsUnsaid : words - 1, holderReachOf(table, uint64_t(nBytes)), tLocalsLimit,
                       table[i] >> 48};
  return contextFitsFrame(context, nmFrameOf(h), &needs);
}

// Whether vpc lies one past the method's last bytecode, where a context that ran to its end
// cannot resume: mapped so even when the method's translation failed.
static bool pastTheEnd(uint64_t method, int64_t vpc) {
  TVInfo probe;
  return unpackVMethod(method, &probe) && vpc == (probe.bytecodesEnd - probe.bytecodes) + 1;
}
// A failed translation's answer: no room, or nothing there (not translatable).
static CodeAnswer untranslated(uint64_t failure) {
  return {failure == lookupNoSpace ? codeNoRoom : codeNoPlace, 0};
}

CodeAnswer mapVToNPC(uint64_t method, int64_t vpc, const ObjectHeader* resuming) {
  ResumePlaces places;
  uint64_t nm = nmTranslate(method, 0, &places);
  if (nm < lookupResultLimit)
    return pastTheEnd(method, vpc) ? CodeAnswer{codeMapped, int64_t(nMethodCannotResumeEntry)} : untranslated(nm);
  int64_t nBytes = int64_t(places.nBytes);
  CodeAnswer answer = {codeNoPlace, 0};
  if (vpc >= 1 && vpc <= nBytes + 1 && uint32_t(places.table[vpc - 1]) != 0 &&
      (resuming == nullptr || fitsPlace(resuming, nm, places.table, vpc - 1, nBytes)))
    answer = {codeMapped, int64_t(uint32_t(places.table[vpc - 1]))};
  nMethodDealloc(reinterpret_cast<NMethodHeader*>(nm));
  return answer;
}

// The places a frame resumes at that the table of bytecodes does not list, given the code's
// primitive words (its restart's and its primitive return's offsets; null without a
// primitive): the first bytecode after the prologue (a preempted prologue, a restarted
// primitive) answers 5 with a primitive, else 1; the primitive return 4; its call point and
// its restart 1; anything else 0.
static int64_t entryVpc(uint64_t nm, int64_t npc, bool prim, const uint64_t* words) {
  if (npc == int64_t(nPCofFirstNonPrimitiveVPC(nm) - nm)) return prim ? 5 : 1;
  if (words == nullptr) return 0;
  int64_t ret = int64_t(words[1]);
  if (npc == ret) return 4;
  if (npc == ret - int64_t(nMethodPrimitiveJumpSize) || npc == int64_t(words[0])) return 1;
  return 0;
}

CodeAnswer mapNToVPC(uint64_t method, int64_t npc) {
  uint64_t nm = vToNMethod(method, 0);
  if (nm != 0) {
    bool prim = (reinterpret_cast<const NMethodHeader*>(nm)->flags & nmFlagPrimitive) != 0;
    int64_t v = entryVpc(nm, npc, prim, prim ? reinterpret_cast<const uint64_t*>(getPrimMap(nm)) - 2 : nullptr);
    if (v != 0) return {codeMapped, v};
  }
  ResumePlaces places;
  uint64_t copy = nmTranslate(method, 0, &places);
  if (copy < lookupResultLimit) {
    TVInfo probe;
    if (npc == nMethodCannotResumeEntry && unpackVMethod(method, &probe))
      return {codeMapped, (probe.bytecodesEnd - probe.bytecodes) + 1};
    return untranslated(copy);
  }
  // A context saved while its nmethod was dropped resumes at the same places in the copy,
  // whose primitive words end its code.
  int64_t nBytes = int64_t(places.nBytes);
  int64_t answer = entryVpc(copy, npc, places.primitive >= 0, places.primWords);
  for (int64_t i = 0; answer == 0 && i <= nBytes + 1; i++) {
    if (places.table[i] != 0 && int64_t(uint32_t(places.table[i])) == npc) answer = i + 1 < nBytes + 1 ? i + 1 : nBytes + 1;
  }
  nMethodDealloc(reinterpret_cast<NMethodHeader*>(copy));
  return answer != 0 ? CodeAnswer{codeMapped, answer} : CodeAnswer{codeNoPlace, 0};
}

// ---- every context's native pc to a bytecode pc (snapshots) ------------------------------

// A context's native pc as a bytecode pc, 0 when it has none: the zone is compacted when it
// has no room for the translation, then emptied (every stack is stable by then) before giving
// up.
static int64_t mappedPc(uint64_t method, int64_t npc) {
  CodeAnswer vpc = runWithCodeRoom(mapNToVPC, method, npc);
  return vpc.outcome == codeMapped ? vpc.value : 0;
}

struct PcMapping {
  int failed;
};

static int mapContextPc(void* arg, ObjectHeader* h) {
  PcMapping* mapping = static_cast<PcMapping*>(arg);
  uint32_t tag = classTagOf(h);
  if (mapping->failed || (tag != classIndexMethodContext && tag != classIndexBlockContext) || bodyWordsOf(h) < 2)
    return 0;
  oop* body = bodyOf(h);
  if (!isSmallInteger(body[1]) || smallIntegerValue(body[1]) >= 0) return 0;
  int64_t npc = -smallIntegerValue(body[1]);
  uint64_t method = uint64_t(body[0]);
  int64_t vpc = mappedPc(method, npc);
  if (vpc <= 0) {
    char text[200];
    snprintf(text, sizeof text,
             "Unmappable n-PC encountered:\n\t\t\tn-PC = 0x%" PRIx64 "/%" PRId64 ",\n\t\t\tv-PC = 0x%" PRIx64
             "/%" PRId64 ",\n\t\t\tmethod = 0x%" PRIx32 "\n",
             uint64_t(npc), npc, uint64_t(vpc), vpc, uint32_t(method));
    doReportError(text, errCauseVMBug | errError, SOURCE_NAME, __LINE__);
    vpc = mappedPc(method, nMethodCannotResumeEntry);
    if (vpc < 1) {
      mapping->failed = 1;
      return 0;
    }
  }
  body[1] = smallIntegerFor(vpc);  // a SmallInteger: no barrier
  return 0;
}

int mapAllNPCs() {
  PcMapping mapping = {0};
  oop none[1];
  scanObjectMemory(&mapping, mapContextPc, none, none);
  return mapping.failed ? 0 : 1;
}

