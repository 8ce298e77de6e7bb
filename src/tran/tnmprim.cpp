// Translator: the translator's primitives and the native-code sampling profiler's counters.
// Owns ProfileState. Prefix: none (initNMethodPrims, incrementProfile, recordCompacted,
// moveProfiledCode, finishProfiledMove).
#include "tran/tnmprim.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "ext/exError.h"
#include "ext/exOption.h"
#include "ext/exTestSeams.h"
#include "ext/platform.h"
#include "mman/mmAllocate.h"
#include "mman/mmCString.h"
#include "mman/mmCValue.h"
#include "mman/mmInit.h"
#include "mman/mmRt.h"
#include "mman/mmSnapshot.h"
#include "mman/mmSysOop.h"
#include "stack/glue.h"
#include "stack/nsupport.h"
#include "stack/send.h"
#include "stack/stackframe.h"
#include "stack/stackprint.h"
#include "stack/stackzone.h"
#include "tran/nmUpkeep.h"
#include "tran/tloop.h"
#include "tran/tmain.h"
#include "tran/tpic.h"
#include "tran/tprim.h"

// The sampling state. incrementProfile reads it on each sample, primProfile switches it on and
// off, and the move and compaction routines keep its zone counters in step with the code as it
// moves.
Profiler profiler;

// Every stack is stabilised first, then every context's native pc is mapped to a bytecode pc. The
// && skips the mapping when stabilising fails, so the answer is nonzero only when both succeed.
static int stabilizeAndMapAll() { return stabilizeAllStacks() && mapAllNPCs(); }

// ---- Sample counters ------------------------------------------------------------------------

void incrementProfile(uint64_t pc) {
  // The flag is tested before anything else because the counter buffers are null while collection
  // is off.
  if (!profiler.collectingProfileData) return;
  // There is one 64-bit counter for each 8 bytes of code, over half-open ranges, with the zone
  // tried before the engine's text. For example, pc = profile_nzone_lopc + 0x28 bumps
  // nzoneData[5]; a pc in neither range is only counted as outside.
  if (pc >= profile_nzone_lopc && pc < profile_nzone_hipc)
    profiler.nzoneData[(pc - profile_nzone_lopc) >> 3]++;
  else if (pc >= profile_text_lopc && pc < profile_text_hipc)
    profiler.engineData[(pc - profile_text_lopc) >> 3]++;
  else
    profiler.profileOutsideSamples = profiler.profileOutsideSamples + 1;
}

// The zone counter for address is (address - profile_nzone_lopc) / 8. Callers pass zone addresses
// only.
static uint64_t* nzoneCounterAt(uint64_t address) { return &profiler.nzoneData[(address - profile_nzone_lopc) >> 3]; }

// Credits count samples to the counters from the compaction area upward. Each counter is filled to
// the 64-bit maximum and the rest is carried on; nothing happens without a compaction area or a
// zone buffer.
void recordCompacted(uint64_t count) {
  if (profile_compaction_area == 0 || profiler.nzoneData == nullptr) return;
  uint64_t* c = nzoneCounterAt(profile_compaction_area);
  uint64_t* last = nzoneCounterAt(profile_other_area) - 1;
  for (; count != 0; c++) {
    // Headroom before the counter would wrap. For example, a counter at max - 3 given count 10 has
    // room 3: it becomes max and 7 goes on to the next counter.
    uint64_t room = ~uint64_t(0) - *c;
    // The counter just below profile_other_area takes whatever is left by saturating, so the carry
    // never reaches the other area's counters.
    if (count <= room || c == last) {
      *c = count <= room ? *c + count : ~uint64_t(0);
      return;
    }
    *c = ~uint64_t(0);  // full: what did not fit goes on to the next counter
    count -= room;
  }
}

// Source counters are read before any destination at or above them is written, because dest
// lies below src: each counter is taken from its place and the place left zero, so a later
// move that lands there overwrites nothing that was already moved.
void moveProfiledCode(uint64_t dest, uint64_t src, uint64_t bytes) {
  // Each word of code is copied with its counter, so samples follow the code to its new address.
  uint64_t* to = reinterpret_cast<uint64_t*>(dest);
  const uint64_t* from = reinterpret_cast<const uint64_t*>(src);
  uint64_t* toCounter = nzoneCounterAt(dest);
  uint64_t* fromCounter = nzoneCounterAt(src);
  for (uint64_t i = 0; i < bytes / 8; i++) {
    to[i] = from[i];
    uint64_t moved = fromCounter[i];
    fromCounter[i] = 0;
    // Samples already at the destination are not lost: they are kept here until finishProfiledMove
    // credits them to the compaction area.
    profiler.overwrittenSamples += toCounter[i];
    toCounter[i] = moved;
  }
}

// After a compaction has moved code from oldFree down to newFree, the counters of the space freed
// are summed and cleared. That sum and the samples overwritten during the moves are credited to
// the compaction area, and overwrittenSamples is reset for the next compaction.
void finishProfiledMove(uint64_t newFree, uint64_t oldFree) {
  uint64_t sum = profiler.overwrittenSamples;
  profiler.overwrittenSamples = 0;
  for (uint64_t* c = nzoneCounterAt(newFree); c < nzoneCounterAt(oldFree); c++) {
    sum += *c;
    *c = 0;
  }
  recordCompacted(sum);
}

// ---- Primitives 89 and 522: the lookup caches ---------------------------------------------------

static oop primFlushLookupCaches(oop receiver) {
  // Both cache primitives answer their receiver.
  nmFlushLookupCache();
  return receiver;
}

static oop primFlushSelector(oop receiver, oop selector) {
  nmFlushLookupEntriesForSelector(selector);
  return receiver;
}

// ---- Translation options (1009, 537) and discarding a method's code (526) ---------------------

// The active context waits in a registry slot while stacks are stabilised (contexts are
// allocated and may move it); the primitive was committed first so that it resumes after it.
static void suspendActive(oop committed) {
  commitPrimitive(committed);
  registerSysOop(suspendTopContext(), uint32_t(temp1RegisteredOopX));
}

// The context is read back from the registry because stabilising may have moved it. The slot is
// cleared so that it no longer refers to the context once it runs again.
static void resumeActive() {
  oop context = sysOop(uint32_t(temp1RegisteredOopX));
  registerSysOop(nilOop(), uint32_t(temp1RegisteredOopX));
  resumeContext(context);
}

// Answers the same bit layout that primitive 1009 accepts. tsMaxIndex 22 sets both 8 and 16, 7
// sets only 8, and -1 neither. For example, translated primitives on with tsMaxIndex 22 gives 1 |
// 8 | 16 = 25.
static oop currentOptionBits() {
  int64_t bits = (enableTP ? 1 : 0) | (enableTFP ? 2 : 0) | (engineOptions.IEEEInfNaN ? 4 : 0) | (translator.tsMaxIndex >= 7 ? 8 : 0) |
                 (translator.tsMaxIndex == 22 ? 16 : 0);
  return smallIntegerFor(bits);
}

// Translated primitives switched off: every registered record gives its number back to the C
// function it captured, and Arrays and copying blocks are made by the run-time routines again;
// switched on: the tables are registered again and the allocation stubs that the first
// translation made (none when it ran with translated primitives off) come back.
enum { numAllocStubs = 6 };
// "create array", "make copying block 1 value", then the stubs that gather stack values
static_assert(numAllocStubs == sizeof translator.allocStubs / sizeof translator.allocStubs[0], "one per slot");
// Index i names the same routine here, in translator.allocStubs and in the run-time routines of
// reregisterTranslatedPrims.
static const void** allocStubSlots[numAllocStubs] = {&tRt.createArray, &tRt.makeCopyingBlock1, &tRt.consArray,
                                                     &tRt.makeCopyingBlock, &tRt.makeFullCopyingBlock, &tRt.makeFullBlock};

// Does nothing unless enableTP actually changed from wasOn. The tables are registered at level 7
// when enableXTP is set, else 5.
static void reregisterTranslatedPrims(uint32_t wasOn) {
  if ((enableTP != 0) == (wasOn != 0)) return;
  TranslatedPrimRecord* tables[] = {txArithPrims, txControlPrims, txMemPrims, txSubscriptPrims};
  if (enableTP != 0) {
    for (TranslatedPrimRecord* t : tables) txRegisterTable(t, translator.enableXTP != 0 ? 7 : 5, primKindTranslated);
    for (int i = 0; i < numAllocStubs; i++)
      if (translator.allocStubs[i] != nullptr) *allocStubSlots[i] = translator.allocStubs[i];
    return;
  }
  // Each table ends at a record numbered 0. A record gets its C function back only when the
  // primitive entry still points at that very record as translated, so entries registered
  // otherwise since then are left alone.
  for (TranslatedPrimRecord* t : tables)
    for (TranslatedPrimRecord* r = t; r->number != 0; r++) {
      const PrimEntry* e = getPrimEntry(r->number);
      if (r->cFunction != nullptr && e->kind == primKindTranslated && e->function == uint64_t(uintptr_t(r)))
        addCPrimitive(r->number, r->cFunction, uint8_t(txArgCount(r)));
    }
  void (*const routines[numAllocStubs])() = {rtCreateArray, rtMakeCopyingBlock1, rtConsArray,
                                             rtMakeCopyingBlock, rtMakeFullCopyingBlock, rtMakeFullBlock};
  for (int i = 0; i < numAllocStubs; i++) {
    const void* routine = reinterpret_cast<const void*>(routines[i]);
    // A stub is saved only when the slot holds something other than the run-time routine. A second
    // switch-off therefore does not overwrite a saved stub with the routine itself.
    if (*allocStubSlots[i] != routine) translator.allocStubs[i] = *allocStubSlots[i];
    *allocStubSlots[i] = routine;
  }
}

// nmethods are reinitialised only when stabilising and mapping succeeded. The active context is
// resumed on both outcomes, and the answer tells which it was.
int nmDiscardAllCode(oop committed) {
  suspendActive(committed);
  int ok = testSeams.nmPrimStabilize != nullptr ? testSeams.nmPrimStabilize() : stabilizeAndMapAll();
  if (ok) reInitNMethods();
  resumeActive();
  return ok;
}

// nil only reads the switches. A SmallInteger 0 to 31 sets them after all code is discarded, and
// if discarding fails nothing changes. Bit 16 outranks bit 8: option 24 gives tsMaxIndex 22, 8
// gives 7, and 0 gives -1. Option 5 turns translated primitives and IEEE Inf/NaN on and inlining
// off, and answers 5.
static oop primTranslationOptions(oop receiver, oop option) {
  if (option != nilOop()) {
    if (!isSmallInteger(option) || smallIntegerValue(option) < 0 || smallIntegerValue(option) > 31)
      return failPrimitive(primErrorAt(primErrBadArgument), 1);
    int64_t bits = smallIntegerValue(option);
    if (!nmDiscardAllCode(receiver)) return failPrimitive(primErrorAt(primErrNoSpace), 1);
    uint32_t wasOn = enableTP;
    enableTP = (bits & 1) != 0;
    enableTFP = (bits & 2) != 0;
    engineOptions.IEEEInfNaN = (bits & 4) != 0;
    translator.tsMaxIndex = (bits & 16) ? 22 : (bits & 8) ? 7 : -1;
    reregisterTranslatedPrims(wasOn);
  }
  return commitPrimitiveAndHandleRequests(currentOptionBits());
}

// nil reads whether inlining is full, true asks for 22 and false for 7. A value already in force
// is answered without discarding code, so false moves tsMaxIndex from -1 to 7.
static oop primFullInlining(oop receiver, oop state) {
  if (state == nilOop()) return booleanOop(translator.tsMaxIndex == 22);
  if (state != trueOop() && state != falseOop()) return failPrimitive(primErrorAt(primErrBadArgument), 1);
  int32_t wanted = state == trueOop() ? 22 : 7;
  if (wanted == translator.tsMaxIndex) return state;
  if (!nmDiscardAllCode(receiver)) return failPrimitive(primErrorAt(primErrGeneral), 1);
  translator.tsMaxIndex = wanted;
  return commitPrimitiveAndHandleRequests(state);
}

// A method with no nmethod is answered unchanged without suspending anything. Otherwise only the
// contexts running it are stabilised before its cached code is flushed.
static oop primDiscardMethodCode(oop method) {
  if (vToNMethod(method, 0) == 0) return method;
  suspendActive(method);
  if (!stabilizeContextsWithMethod(method)) {
    resumeActive();
    return failPrimitive(primErrorAt(primErrNoSpace), 0);
  }
  nmFlushCachedCodeForMethod(method);
  resumeActive();
  return commitPrimitiveAndHandleRequests(method);
}

// ---- Primitives 1001 and 1003: code ranges and code-layout constants ---------------------------

static oop primProfileRanges(oop) {
  // Answers an Array of the text low and high pcs, then the zone's. The Array waits in a registry
  // slot because cUnsignedToOop may allocate and move it. It is fetched again after each
  // conversion, and the slot is cleared on every exit.
  const uint64_t values[4] = {profile_text_lopc, profile_text_hipc, profile_nzone_lopc, profile_nzone_hipc};
  ObjectHeader* h = allocVSObj(sysOop(sysArrayClass), 4);
  if (h == nullptr) return failPrimitive(primErrorAt(primErrNoSpace), 0);
  registerSysOop(oopOf(h), uint32_t(temp2RegisteredOopX));
  for (int i = 0; i < 4; i++) {
    oop value = cUnsignedToOop(values[i]);  // may allocate a LargePositiveInteger
    oop array = sysOop(uint32_t(temp2RegisteredOopX));
    if (value == 0) {
      registerSysOop(nilOop(), uint32_t(temp2RegisteredOopX));
      return failPrimitive(primErrorAt(primErrNoSpace), 0);
    }
    storeSlot(array, uint64_t(i), value, SOURCE_NAME, __LINE__);
  }
  oop array = sysOop(uint32_t(temp2RegisteredOopX));
  registerSysOop(nilOop(), uint32_t(temp2RegisteredOopX));
  return array;
}

struct LayoutConstant {
  const char* name;
  int64_t value;
};
static const LayoutConstant layoutConstants[] = {
    {"entry", nMethodEntry},
    {"entryNonImm", nMethodEntryNonImmediate},
    {"entryNoCheck", nMethodEntryNoCheck},
    {"glueEntry", nMethodGlueEntry},
    {"blockEntry", nMethodBlockEntry},
    {"blockGlueEntry", nMethodBlockGlueEntry},
    {"abortSendMissReturnOffset", nMethodAbortSendMissReturnOffset},
    {"cannotResumeEntry", nMethodCannotResumeEntry},
    {"primitiveJumpSize", nMethodPrimitiveJumpSize},
    {"PICTypeCaseSize", nPICTypeCaseSize},
    {"PICFirstTargetOffset", nPICFirstTargetOffset},
    {"ClosedPICSize", nPICClosedSize},
    {"OpenPICSize", nPICOpenSize},
};
constexpr uint64_t layoutConstantCount = sizeof layoutConstants / sizeof layoutConstants[0];
// The layout constants are answered as 26 slots: the name of pair k goes in slot 2k and its value
// in slot 2k + 1.
static_assert(layoutConstantCount == 13, "13 (name, value) pairs");

static oop primLayoutConstants(oop) {
  ObjectHeader* h = allocVSObj(sysOop(sysArrayClass), 2 * layoutConstantCount);
  if (h == nullptr) return failPrimitive(primErrorAt(primErrNoSpace), 0);
  registerSysOop(oopOf(h), uint32_t(temp2RegisteredOopX));
  for (uint64_t k = 0; k < layoutConstantCount; k++) {
    const LayoutConstant& c = layoutConstants[k];
    oop name = STStringWithSize(c.name, strlen(c.name));
    oop array = sysOop(uint32_t(temp2RegisteredOopX));
    if (name == 0) {
      registerSysOop(nilOop(), uint32_t(temp2RegisteredOopX));
      return failPrimitive(primErrorAt(primErrNoSpace), 0);
    }
    storeSlot(array, 2 * k, name, SOURCE_NAME, __LINE__);
    // The value is a SmallInteger written straight into the body.
    bodyOf(headerOf(array))[2 * k + 1] = smallIntegerFor(c.value);
  }
  oop array = sysOop(uint32_t(temp2RegisteredOopX));
  registerSysOop(nilOop(), uint32_t(temp2RegisteredOopX));
  return array;
}

// ---- Primitive 1004: the stack dump ----------------------------------------------------------

static oop primDumpStacks(oop receiver, oop heading) {
  // The heading must be nil or a heap object without pointers; anything else fails on argument 1.
  if (heading != nilOop() && (!isHeapObject(heading) || hasPtrs(headerOf(heading))))
    return failPrimitive(primErrorAt(primErrGeneral), 1);
  dumpAllToFileWithString(heading);
  return receiver;
}

// ---- Primitive 1002: the profiler ---------------------------------------------------------------

static bool isFixedByteBufferOf(oop buffer, uint64_t bytes) {
  // A counter buffer is a fixed-size byte object of exactly the range's byte length. One 8-byte
  // counter for every 8 bytes of code makes the counters' total size equal to the range's length.
  if (!isHeapObject(buffer) || buffer == 0) return false;
  const ObjectHeader* h = headerOf(buffer);
  return !hasPtrs(h) && sizeFieldOf(h) == sizeFieldFixed && byteSizeOf(h) == bytes;
}

// The three zone marks are always added first, and then run-time routine symbols while capacity
// remains. snprintf cuts each name to the room in its record.
static void publishProfileSymbols() {
  profiler.profileSymbolCount = 0;
  auto add = [](uint64_t address, const char* name) {
    CodeSymbol& s = profiler.profileSymbols[profiler.profileSymbolCount++];
    s.address = address;
    snprintf(s.name, sizeof s.name, "%s", name);
  };
  add(nmZone.bottom, ".NZone");
  add(nmZone.free, ".NMethodEnd");
  add(maxNZonePC + 1, ".NZoneEnd");
  for (int i = 0; i < nzoneRTSymbolCount && profiler.profileSymbolCount < profileSymbolCapacity; i++)
    add(nzoneRTSymbolTable[i].address, nzoneRTSymbolTable[i].name);
}

// Collection stops before anything is checked, so no sample writes to buffers while they are being
// changed. Both buffers nil means stop, and asking for true with none fails as the wrong class.
// The two registry slots are allocated once and then kept. false stops the timer and drops the
// buffers even when buffers were passed.
static oop primProfile(oop receiver, oop on, oop engineBuffer, oop nzoneBuffer) {
  profiler.collectingProfileData = 0;
  if (on != trueOop() && on != falseOop()) return failPrimitive(primErrorAt(primErrBadArgument), 3);
  bool stop = engineBuffer == nilOop() && nzoneBuffer == nilOop();
  if (!stop && (!isFixedByteBufferOf(engineBuffer, profile_text_hipc - profile_text_lopc) ||
                !isFixedByteBufferOf(nzoneBuffer, profile_nzone_hipc - profile_nzone_lopc)))
    return failPrimitive(primErrorAt(primErrBadArgument), 3);
  if (stop && on == trueOop()) return failPrimitive(primErrorAt(primErrWrongClass), 3);
  if (profiler.profileEngineBufferX < 0) profiler.profileEngineBufferX = allocSysOopSlot();
  if (profiler.profileNZoneBufferX < 0) profiler.profileNZoneBufferX = allocSysOopSlot();
  if (profiler.profileEngineBufferX < 0 || profiler.profileNZoneBufferX < 0)
    return failPrimitive(primErrorAt(primErrNoSpace), 3);
  if (on == falseOop()) {
    pdStopProfileTimer(0);
    profiler.engineData = profiler.nzoneData = nullptr;
    registerSysOop(nilOop(), uint32_t(profiler.profileEngineBufferX));
    registerSysOop(nilOop(), uint32_t(profiler.profileNZoneBufferX));
    return receiver;
  }
  // The buffers' bodies become the counters, and registering the buffers keeps them referenced
  // while sampling writes into them.
  profiler.engineData = reinterpret_cast<uint64_t*>(bodyOf(headerOf(engineBuffer)));
  profiler.nzoneData = reinterpret_cast<uint64_t*>(bodyOf(headerOf(nzoneBuffer)));
  registerSysOop(engineBuffer, uint32_t(profiler.profileEngineBufferX));
  registerSysOop(nzoneBuffer, uint32_t(profiler.profileNZoneBufferX));
  publishProfileSymbols();
  profiler.profileOutsideSamples = 0;
  std::atomic_signal_fence(std::memory_order_seq_cst);  // the buffers are in place before a sample sees the flag
  profiler.collectingProfileData = 1;
  pdStartProfileTimer();
  return receiver;
}

// ---- Primitive 1005: the listing of a method's native code --------------------------------------

// A plain translation and one with the per-bytecode table (both unfiled, freed afterwards);
// a zone without room is compacted once.
static bool translateForListing(oop method, uint64_t* plain, uint64_t* withTable, ResumePlaces* places) {
  // Results below lookupResultLimit are failure codes. The translation with a table is tried only
  // after the plain one succeeded. A plain nmethod left without its partner is freed before the
  // zone is compacted and the pair is tried again.
  for (int attempt = 0; attempt < 2; attempt++) {
    *plain = nmTranslate(method, 0, nullptr);
    *withTable = *plain >= lookupResultLimit ? nmTranslate(method, 0, places) : 0;
    if (*plain >= lookupResultLimit && *withTable >= lookupResultLimit) return true;
    if (*plain >= lookupResultLimit) nMethodDealloc(reinterpret_cast<NMethodHeader*>(*plain));
    if (attempt == 0) compactNMethods();
  }
  return false;
}

// The file's bytes read straight into a new platform string; 9 in *failure when the file cannot
// be read whole, 1 when the string cannot be made.
static oop readListing(FILE* f, uint32_t* failure) {
  // A failed seek or ftell leaves size at -1. Either that or a failed rewind counts as a file that
  // cannot be read.
  long size = (fseek(f, 0, SEEK_END) == 0) ? ftell(f) : -1;
  if (size < 0 || fseek(f, 0, SEEK_SET) != 0) {
    *failure = primErrPlatform;
    return 0;
  }
  oop stringClass = classAt(platformStringClassX);
  // A test seam may replace the string allocator.
  ObjectHeader* h = testSeams.nmListingAlloc != nullptr ? testSeams.nmListingAlloc(stringClass, uint64_t(size))
                                                  : allocVSObj(stringClass, uint64_t(size));
  if (h == nullptr) {
    *failure = primErrNoSpace;
    return 0;
  }
  if (fread(bodyOf(h), 1, size_t(size), f) != size_t(size)) {
    *failure = primErrPlatform;
    return 0;
  }
  return oopOf(h);
}

// Lists the translation with its table, using the places it recorded. A temporary file is used
// when one can be had, else a named report file that is removed afterwards. failure starts as the
// platform error so that a file that could not be opened fails with it. Both nmethods are freed on
// every path after translation.
static oop primListMethod(oop, oop method) {
  uint64_t plain = 0, withTable = 0;
  ResumePlaces places = {};
  if (!translateForListing(method, &plain, &withTable, &places)) return failPrimitive(primErrorAt(primErrEngine), 1);
  bool temporary = true;
  FILE* f = tmpfile();
  if (f == nullptr) {
    temporary = false;
    f = fopen(adjustOEReportFileName("nmdc.txt"), "wb+");
  }
  uint32_t failure = primErrPlatform;
  oop string = 0;
  if (f != nullptr) {
    printEntireNMethod(withTable, places.table, f, 0, 0);
    fflush(f);
    string = readListing(f, &failure);
    fclose(f);
    if (!temporary) remove(adjustOEReportFileName("nmdc.txt"));
  }
  nMethodDealloc(reinterpret_cast<NMethodHeader*>(withTable));
  nMethodDealloc(reinterpret_cast<NMethodHeader*>(plain));
  return string != 0 ? string : failPrimitive(primErrorAt(failure), 1);
}

// Each row gives the primitive number, its C function, its argument count and a name. The rows are
// registered under this file's path.
void initNMethodPrims() {
  const PrimRow rows[] = {
      cPrim(89, primFlushLookupCaches, 0, "flush lookup caches"),
      cPrim(522, primFlushSelector, 1, "flush selector"),
      cPrim(526, primDiscardMethodCode, 0, "discard method code"),
      cPrim(537, primFullInlining, 1, "full inlining"),
      cPrim(1001, primProfileRanges, 0, "profile ranges"),
      cPrim(1002, primProfile, 3, "profile"),
      cPrim(1003, primLayoutConstants, 0, "layout constants"),
      cPrim(1004, primDumpStacks, 1, "dump stacks"),
      cPrim(1005, primListMethod, 1, "list method"),
      cPrim(1009, primTranslationOptions, 1, "translation options"),
  };
  addPrimRows(rows, "src/tran/tnmprim.cpp");
}
