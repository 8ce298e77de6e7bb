// Translator: a compiled method's translation record (unpackVMethod, walkHome), the translator's
// records, the fatal translator report, the run-time routine table, the translation driver
// (nmTranslate), and the read-only tables through which the layers below reach the translator
// (translatorUpcalls, sendHooks). Owns translation and translator. Prefix: t (TAbortFunc).
#include "tran/tmain.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "ext/exError.h"
#include "ext/exPrimTable.h"
#include "ext/platform.h"
#include "mman/mmMethodHeader.h"
#include "mman/mmObject.h"
#include "mman/mmSysOop.h"
#include "nzone/tpcmap.h"
#include "stack/send.h"
#include "stack/stackframe.h"
#include "tran/taux.h"
#include "tran/tbytecodes.h"
#include "tran/tloop.h"
#include "tran/tpic.h"
#include "tran/tprim.h"

// Holds the state of the translation under way, shared by every translator file; the loop keeps
// where it stands in translation.loop, and nmTranslate resets the fields it owns before each
// attempt.
Translation translation;
Translator translator;

// Prints the message, the source file and line, the vPC unless it is negative (callers without a
// bytecode position pass -1), then the method record in translation.tVInfo and its bytecodes, and
// ends in doPanic, so it never returns to the translator.
void TAbortFunc(const char* message, int64_t vpc, const uint8_t*, const char* file, int line) {
  fprintf(stderr, "\nTranslator problem %s %d: %s\n", file, line, message);
  if (vpc >= 0) fprintf(stderr, "   vPC = %d\n", (int)vpc);
  const TVInfo& i = translation.tVInfo;
  fprintf(stderr, "\n------ Translating 0x%" PRIx64 " ------\nnumArgs=%d  numTemps=%d  frameSize=%d", i.method,
          i.numArgs, i.numTemps, i.frameSize);
  if (i.bytecodes != nullptr && i.bytecodesEnd > i.bytecodes) {
    int64_t n = i.bytecodesEnd - i.bytecodes;
    fprintf(stderr, "\n%d bytes:", (int)n);
    // A new indented line starts every ten bytes: 23 bytes print as rows of 10, 10 and 3.
    for (int64_t k = 0; k < n; k++) fprintf(stderr, "%s0x%02x", k % 10 == 0 ? "\n  " : " ", i.bytecodes[k]);
  }
  fputc('\n', stderr);
  doPanic(file, line);
}

// The primitive-error temp's value meaning that no temp receives the error code; primErrorTempOf
// answers it for any index that does not fit below it.
enum : uint8_t { noErrorTemp = 255 };
static_assert(int(bcPrimitiveMarker) == int(methodPrimitiveMarker), "a primitive method's first bytecode is the marker");
static_assert(int(bcCopyValues) == int(methodCopyValues), "the loader reads a block's copied values by this instruction");

// The temp (counted after the arguments) a primitive's error code is popped into, judged by
// the instruction after the primitive-error byte, or 255.
static uint8_t primErrorTempOf(const uint8_t* p, const uint8_t* end, int numArgs) {
  int temp = -1;
  if (p < end && bcInfo[*p].first == bcPopIntoTemp)
    temp = *p - bcPopIntoTemp - numArgs;
  else if (p + 1 < end && *p == bcPopIntoTempByte)
    temp = p[1] - numArgs;
  return temp >= 0 && temp < noErrorTemp ? (uint8_t)temp : (uint8_t)noErrorTemp;
}

// Builds the record in a local and copies it out only at the end, so on a method that does not
// decode, info is left untouched and 0 is answered.
int unpackVMethod(uint64_t method, TVInfo* info) {
  MethodLayout m;
  if (!decodeMethod(method, &m)) return 0;
  TVInfo i = {};
  i.method = method;
  i.isBlock = m.header.isBlock;
  i.contextReceiver = m.header.contextReceiver;
  i.isUnwind = m.header.isUnwind;
  i.isHandler = m.header.isHandler;
  i.numArgs = m.header.numArgs;
  i.numTemps = m.header.numTemps;
  i.frameSize = m.header.frameSize;
  i.bytecodes = m.bytecodes;
  i.bytecodesEnd = m.bytecodesEnd;
  // The immediates' classes sit at these class indices; their methods check the tag.
  oop cls = slotOf(method, 1);
  if (!i.isBlock && !isImmediate(cls)) {
    switch (hashOf(headerOf(cls))) {
      case 3: i.receiverTag = oopTagSmallInteger; break;
      case 5: i.receiverTag = oopTagSmallDouble; break;
      case 1: i.receiverTag = oopTagCharacter; break;
      default: break;
    }
  }
  i.literals = m.literals;
  i.numLiterals = m.numLiterals;
  i.primitive = m.primitive;
  i.primErrorTemp = noErrorTemp;
  // The primitive-error byte is looked for just past the three-byte primitive marker. An entry
  // that is not a varargs C primitive and whose argument count differs from the method's gets
  // primitive 0x10000 in place of its number.
  if (i.primitive >= 0) {
    const uint8_t* p = i.bytecodes + 3;
    if (p < i.bytecodesEnd && *p == bcPrimitiveError) i.primErrorTemp = primErrorTempOf(p + 1, i.bytecodesEnd, i.numArgs);
    const PrimEntry* e = getPrimEntry((uint64_t)i.primitive);
    if (e->kind != primKindVarArgC && e->numArgs != i.numArgs) i.primitive = 0x10000;
  }
  *info = i;
  return 1;
}

// The largest shared-variable Array (NewArray's count) the method's own instructions make.
static uint32_t largestNewArrayOf(const TVInfo& info) {
  uint32_t largest = 0, ext[2] = {0, 0};
  int extCount = 0;
  const uint8_t* p = info.bytecodes;
  if (info.bytecodesEnd - p >= 3 && *p == bcPrimitiveMarker) p += 3;
  // The len > 0 test keeps a zero-length table entry from looping on the same byte forever.
  for (int len; p < info.bytecodesEnd && (len = bcInfo[*p].length) <= info.bytecodesEnd - p && len > 0; p += len) {
    BcValues v = bcDecode(*p, len > 1 ? p[1] : 0, len > 2 ? p[2] : 0, ext[0], ext[1]);
    if (bcIsPrefix(*p)) {
      if (extCount < 2) ext[extCount++] = uint32_t(v.v1);
      continue;
    }
    if (*p == bcNewArray && v.v1 > int64_t(largest)) largest = v.v1 < UINT32_MAX ? uint32_t(v.v1) : UINT32_MAX;
    ext[0] = ext[1] = 0;
    extCount = 0;
  }
  return largest;
}

// Recurses into each block literal one level deeper. The budget is shared by the whole walk and
// falls by one per method unpacked, so the walk ends on cyclic or very large literal trees; depths
// past 255 are not entered. The last place the sought method is met sets the level.
void walkHome(uint64_t m, uint32_t level, HomeWalk* w) {
  TVInfo info;
  if (level > 255 || w->budget == 0 || !unpackVMethod(m, &info)) return;
  w->budget--;
  if (m == w->method) {
    w->found = true;
    w->level = level;
  }
  uint32_t largest = largestNewArrayOf(info);
  if (largest > w->largestArray) w->largestArray = largest;
  for (uint32_t i = 0; i < info.numLiterals; i++) {
    MethodLayout inner;
    oop literal = info.literals[i];
    if (literal != m && decodeMethod(literal, &inner) && inner.header.isBlock) walkHome(literal, level + 1, w);
  }
}

// ---- the translation driver -----------------------------------------------------------------

void tResetFirstTime() { translator.firstTimeFlag = true; }

// The run-time routines generated code calls, filled once from the glue addresses.
TRoutines tRt;

// Fills only empty slots, so a slot already set keeps its value; entries marked no are skipped,
// then the five primitive glue rows of each table are filled.
void tInstallRoutines() {
  auto fill = [](const void*& slot, uint64_t address) {
    if (slot == nullptr) slot = reinterpret_cast<const void*>(uintptr_t(address));
  };
#define TRT_FILL(entry, use, slot, contract) TRT_FILL_##use(entry, slot)
#define TRT_FILL_rt(entry, slot) fill(tRt.slot, glueAddress(entry));
#define TRT_FILL_stub(entry, slot) fill(tRt.slot, glueAddress(entry));
#define TRT_FILL_no(entry, slot)
  GLUE_ENTRIES(TRT_FILL)
  for (int i = 0; i < 5; i++) {
    fill(tRt.primGlue[i], PrimGlueTable[i]);
    fill(tRt.userPrimGlue[i], UserPrimGlueTable[i]);
  }
}

// Unlike tInstallRoutines, overwrites every stub slot with its glue address and leaves the rt
// slots as they are.
void tResetStubRoutines() {
#define TRT_RESET(entry, use, slot, contract) TRT_RESET_##use(entry, slot)
#define TRT_RESET_rt(entry, slot)
#define TRT_RESET_stub(entry, slot) tRt.slot = reinterpret_cast<const void*>(glueAddress(entry));
#define TRT_RESET_no(entry, slot)
  GLUE_ENTRIES(TRT_RESET)
}

// The abort and store stubs place themselves in the permanent area; the non-Boolean stubs
// follow in a piece of their own.
static void translatorFirstTime() {
  // The routines are installed before the first-time setup and the stubs that call them are
  // generated. The overrun test runs after initBxpNotBoolean has written, so it can only report
  // the overrun fatally.
  tInstallRoutines();
  initFirstTime();
  uint8_t* area = reinterpret_cast<uint8_t*>(nMethodPermAlloc(translator.tPermAreaBytes));
  if (area == nullptr) TAbortFunc("No permanent code area for the run-time stubs", -1, nullptr, "src/tran/tmain", __LINE__);
  uint8_t* scratch = reinterpret_cast<uint8_t*>(nMethodAllocScratch(800));
  uint8_t* end = initBxpNotBoolean(scratch, area);
  if (end > area + translator.tPermAreaBytes) TAbortFunc("Overran working area", -1, end, "src/tran/tmain", __LINE__);
  initSendTypeTable();
}

// Restored on every call: the first-time path clears these hooks so the stubs record nothing into
// a map.
static void useMapWriter() {
  translation.tMapLit = genMapLit;
  translation.tMapRelCall = genMapRelCall;
  translation.tMapOnly = genMapOnly;
}

// Answers the new method's block address, lookupNotTranslatable or lookupNoSpace. The inner loop
// retranslates in the same block: a short jump that did not reach lowers the short-jump limit, and
// an invalid bytecode drops the primitive so the next pass, with badBytecodePC set, emits only the
// bad-bytecode stub. A map or code overflow frees the block and doubles that budget.
uint64_t nmTranslate(uint64_t method, uint64_t selector, ResumePlaces* places) {
  translation.tNil = nilOop();
  translation.tTrue = trueOop();
  translation.tFalse = falseOop();
  if (translator.firstTimeFlag) {
    translator.firstTimeFlag = false;
    translation.tSelector = translation.tVMethod = 0;
    translation.tPVToN = nullptr;
    translation.tMapLit = nullptr;  // the stubs have no map
    translation.tMapRelCall = nullptr;
    translation.tMapOnly = nullptr;
    translatorFirstTime();
  }
  useMapWriter();
  translation.tVMethod = method;
  translation.tSelector = selector;
  TVInfo info;
  if (!unpackVMethod(method, &info)) return lookupNotTranslatable;
  uint64_t n = uint64_t(info.bytecodesEnd - info.bytecodes);
  translation.badBytecodePC = -1;
  translation.effectiveMaxVBytesJumpShort = 6;
  // For 20 bytecode bytes: (30+20)*13+90 = 740 code bytes without a primitive, (60+20)*13+90 =
  // 1130 with one; the map starts at 30.
  uint64_t codeBudget = ((info.primitive > 0 ? 60 : 30) + n) * 13 + 90;
  uint64_t mapBudget = n + 10;
  uint64_t tableBytes = resumeTableBytes(n);
  // A retry that finds no room leaves the zone as it found it: the blocks tried are free
  // again, and the search for holes starts where it did.
  uint64_t holesStart = nmZone.holesStart;
  for (;;) {
    uint64_t total = mapBudget + codeBudget;
    // The resume table of 64-bit words follows the code and map, so total is rounded up to 8: 770
    // becomes 776.
    if (places != nullptr) total = (total + 7) & ~uint64_t(7);
    NMethodHeader* h = nMethodAlloc(places != nullptr ? total + tableBytes : total);
    if (h == nullptr) {
      if (nmZone.holesStart > holesStart) nmZone.holesStart = holesStart;
      return lookupNoSpace;
    }
    uint8_t* block = reinterpret_cast<uint8_t*>(h);
    uint64_t* offsets = places != nullptr ? reinterpret_cast<uint64_t*>(block + total) : nullptr;
    translation.tPVToN = offsets;
    // Code grows up from the block start and the map occupies the top mapBudget bytes; tMainLoop
    // answers mapStart + 1 when code nears that margin.
    uint8_t* mapStart = block + total - mapBudget;
    translation.startNMethod = block;
    uint8_t* r;
    for (;;) {
      if (offsets != nullptr) memset(offsets, 0, tableBytes);
      genMapAlloc(mapStart, block + total, offsets);
      translation.assignedRegSummary = translation.emptyRegSummary = 0;
      translation.regsInitialized = 0;
      translation.tVInfo = info;
      h->flags = 0;
      r = tMainLoop(info.bytecodes, block, mapStart, &translation.tVInfo);
      if (translation.regsInitialized) regCleanup();
      if (r == tLoopShortJumpRetry()) {
        translation.effectiveMaxVBytesJumpShort -= 1;
        continue;
      }
      if (r == tLoopInvalid()) {
        info.primErrorTemp = 255;
        info.primitive = -1;
        continue;
      }
      break;
    }
    uint8_t* mapEnd = genMapClose(0);
    if (mapEnd == nullptr) {
      nMethodDealloc(h);
      mapBudget *= 2;
      continue;
    }
    if (r > mapStart) {
      // Past the block's end means the code wrote outside its allocation, which is fatal; anything
      // between mapStart and there only asks for a larger code budget.
      if (r > block + total) TAbortFunc("Overran working area", 0, r, "src/tran/tmain", 217);
      nMethodDealloc(h);
      codeBudget *= 2;
      continue;
    }
    uint64_t mapLength = uint64_t(mapEnd - mapStart);
    translator.tLastCodeEnd = r;
    // The map is moved down to just after the code, but never below nMethodEntryNoCheck + 2.
    uint8_t* mapAt = r > block + nMethodEntryNoCheck + 2 ? r : block + nMethodEntryNoCheck + 2;
    h->numArgs = translation.tVInfo.numArgs;
    h->numTemps = translation.tVInfo.numTemps;
    h->frame = translation.tVInfo.frameSize;
    if (offsets != nullptr) {
      offsets[offsets[n] == 0 ? n : n + 1] = nMethodCannotResumeEntry;
      // With a primitive, the two words just below the code's end are handed out with the resume
      // table.
      const uint64_t* primWords = info.primitive > 0 ? reinterpret_cast<const uint64_t*>(r) - 2 : nullptr;
      *places = {offsets, n, info.primitive, primWords};
    } else {
      memmove(mapAt, mapStart, mapLength);
      nMethodShorten(h, uint64_t(mapAt - block) + mapLength);
      // What lies between the code and the reversed map reads as int3 in listings.
      memset(mapAt + mapLength, 0xCC, size_t(block + h->usedSize - (mapAt + mapLength)));
      genMapCopy(mapAt, block + h->usedSize, mapLength, info.primitive > 0);
    }
    // Of the flags set while translating (h->flags is zeroed before each attempt), only
    // nmFlagNewRef is kept; the method's kind flags are added to it.
    uint8_t flags = h->flags & nmFlagNewRef;
    if (info.isBlock) flags |= nmFlagBlock;
    if (info.primitive >= 0) flags |= nmFlagPrimitive;
    if (info.isUnwind) flags |= nmFlagUnwind;
    if (info.isHandler) flags |= nmFlagHandler;
    if (isNewObject(method) || (selector != 0 && !isImmediate(selector) && isNewObject(selector))) flags |= nmFlagNewRef;
    h->flags = flags;
    h->vmethod = method;
    h->selector = selector;
    // The instruction cache is flushed here only when no resume table was asked for.
    if (offsets == nullptr && pdMustFlushICache() != 0 && rtFlushICache != nullptr) rtFlushICache();
    return (uint64_t)(uintptr_t)block;
  }
}

// ---- hooks -------------------------------------------------------------------------------------

static uint64_t vToNMethodForFrame(oop method) { return vToNMethod(method, 0); }
// No space is reported as codeNoRoom; every other answer below lookupResultLimit is a failure code
// and reported as codeNoPlace; any other value is the method's address.
static CodeAnswer addNMethodForFrame(oop method) {
  uint64_t nm = addNMethod(method, 0);
  if (nm == lookupNoSpace) return {codeNoRoom, 0};
  return nm < lookupResultLimit ? CodeAnswer{codeNoPlace, 0} : CodeAnswer{codeMapped, int64_t(nm)};
}
// A stable context resumes only where it fits the code (mapVToNPC with the context).
static CodeAnswer mapVToNPCForFrame(oop context, int64_t vpc) {
  // Only method and block contexts pass their header to mapVToNPC; any other receiver is mapped
  // without it.
  const ObjectHeader* h = headerOf(context);
  uint32_t tag = classTagOf(h);
  bool stable = tag == classIndexMethodContext || tag == classIndexBlockContext;
  return mapVToNPC(bodyOf(h)[ctxMethod], vpc, stable ? h : nullptr);
}
// Installed as nmHooks.initTranslator; setting the first-time flag makes the next nmTranslate
// rerun the stub and table setup.
static void initTranslator() {
  tResetFirstTime();
  actionInit();
  tStackInit();
}

const TranslatorUpcalls translatorUpcalls = {
    .vToNMethodHook = vToNMethodForFrame,
    .addNMethodHook = addNMethodForFrame,
    .mapVToNPCHook = mapVToNPCForFrame,
    .mapNToVPCHook = mapNToVPC,
};

void installTranslatorHooks() { nmHooks.initTranslator = initTranslator; }

// ---- The send path's hooks -------------------------------------------------------------------

const SendHooks sendHooks = {
    .findMethod = findMethod,
    .findMethodForOpenPIC = findMethodForOpenPIC,
    .newClosedPIC = newClosedPIC,
    .setPICCase = setPICCase,
    .newOpenPIC = newOpenPIC,
    .findOpenPIC = findOpenPIC,
    .notePICMNUCase = notePICMNUCase,
};
