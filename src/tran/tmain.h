// Translator: the method information record, the run-time routine table, the translator's
// records and its fatal report. Owns tRt, translation (the method being translated) and
// translator (switches and state kept between translations). Prefix: t (TAbortFunc).
#pragma once

#include <cstdint>
#include <cstdio>

#include "nzone/nmZone.h"
#include "stack/glue.h"
#include "stack/stackframe.h"
#include "tran/taction.h"
#include "tran/tsdstub.h"
#include "tran/tstack.h"

// The run-time routines generated code calls, one slot for each glue entry GLUE_ENTRIES marks
// rt or stub (its contract is written there), and the primitive glues by argument count.
// Filled from the glue when the translator starts, each slot only while null, so tests may
// point slots at doubles first. All below 2 GiB, as the code zone is.
#define TRT_SLOT(entry, use, slot, contract) TRT_SLOT_##use(slot)
#define TRT_SLOT_rt(slot) const void* slot;
#define TRT_SLOT_stub(slot) const void* slot;
#define TRT_SLOT_no(slot)
struct TRoutines {
  GLUE_ENTRIES(TRT_SLOT)
  const void* primGlue[5];      // PrimGlueTable, by min(numArgs, 4)
  const void* userPrimGlue[5];  // UserPrimGlueTable, by min(numArgs, 4)
};
#undef TRT_SLOT
#undef TRT_SLOT_rt
#undef TRT_SLOT_stub
#undef TRT_SLOT_no
extern TRoutines tRt;
// Fills the slots still null from the glue.
void tInstallRoutines();
// Points the stub slots back at their glue entries (the translated primitives' stubs are off).
void tResetStubRoutines();

// What the translation of one method knows about it (filled by the unpacking of a method).
struct TVInfo {
  uint64_t method;           // the compiled method
  uint8_t contextReceiver;   // instance variables go through the context routines
  uint8_t isBlock;           // becomes nmethod flag 0x80
  uint8_t isUnwind;          // becomes flag 0x20
  uint8_t isHandler;         // becomes flag 0x10
  const uint8_t* bytecodes;  // first bytecode
  const uint8_t* bytecodesEnd;  // one past the last
  uint8_t frameSize;         // words; 0 = frameless
  uint8_t numArgs;
  uint8_t numTemps;
  uint8_t receiverTag;       // 3, 5 or 1 for methods of immediate classes, else 0
  uint8_t primErrorTemp;     // temp receiving a primitive's error, 255 = none
  const uint64_t* literals;  // first literal slot
  uint32_t numLiterals;
  int32_t primitive;         // -1 none; 0x10000 not to be called
};

// Decodes compiled method `method` into info: header fields, the bytecode range, the literal
// range, the primitive and its error temporary. Answers 0 (info unspecified) when the method
// cannot be translated: an immediate, not a pointer object of an indexable class, a bytecode
// holder that is an immediate or not a byte object, or a holder too short for its header;
// else 1. A primitive whose table entry takes another argument count (and is not of the
// variable-argument C kind) becomes 0x10000: it is not called.
int unpackVMethod(uint64_t method, TVInfo* info);

// What a method's home (slot 2 of a block method; a method is its own) tells of it, walking
// the block methods among the literals from the home down, within a budget of methods: how
// many blocks deep the method lies (0 for the home itself), whether it was found there (a
// method moved by become: is not), and the largest shared-variable Array the home and its
// blocks make. The loop walks it when an instruction first asks.
struct HomeWalk {
  uint64_t method;        // the method translated
  uint32_t level;         // blocks deep in its home
  uint32_t largestArray;  // slots of the largest NewArray of the home and its blocks
  uint32_t budget;        // methods still to look at
  bool found;             // the method is among its home's blocks (or is the home)
};
// Walks method (level blocks deep in the home) and the block methods among its literals into
// w, within its budget.
void walkHome(uint64_t method, uint32_t level, HomeWalk* w);

// Where the one pass over the bytecodes stands (tMainLoop fills it for each method).
struct LoopState {
  const uint8_t* bytecodes;  // first bytecode
  const uint8_t* end;        // one past the last
  const uint8_t* p;          // the instruction being translated
  const uint8_t* next;       // the instruction after it
  StackEntry* top;           // top of the simulated stack
  uint8_t* block;            // the nmethod block being written
  TVInfo* info;              // what the unpacking knows of the method
  uint32_t numLocals;        // arguments, temporaries and copied values
  uint32_t instVars;         // named slots every receiver has
  HomeWalk home;             // what the home method tells, once homeWalked
  bool homeWalked;
  int32_t checkedHolder;     // 1 + the temp whose holder was checked on this path, 0 for none
  bool reachesFound;         // holderReaches holds the method's reach for each local
  bool live;                 // the code position is reachable
  bool invalid;              // an invalid encoding was met
  const uint8_t* keptPush;   // a push of a temp whose value the store before it kept on top
  OptState chain;            // the last inlined + or -: its fast path's exit and code end
  int sdStubs;               // SmallDouble stubs still to place after the method's code
  int sdLast;                // the last Double arithmetic site's stub index + 1, else 0
  StackEntry* sdLastResult;  // and the entry of its result
  bool sdFloat;              // a * or / site or a SmallDouble constant came before: the method
                             // does floating point, so SmallInteger constant sites get stubs too
};

// The translation in progress: what the translator knows and builds of the one method it is
// translating. nmTranslate, the loop and the generators fill it anew for each method (and the
// one-time set-up for the stubs it makes); nothing in it carries meaning from one method to the
// next, except the action records, which are kept and reused. Tests set fields directly and
// restore the record with a RecordGuard.
struct Translation {
  // The method and the objects its code embeds.
  uint64_t tVMethod, tSelector;    // the compiled method and the selector it is translated for
  TVInfo tVInfo;                   // its unpacked header, bytecodes and literals
  uint64_t* tPVToN;                // the places to resume at (holderReachOf) when asked for, else null
  uint64_t tNil, tTrue, tFalse;    // the registry's nil, true and false
  // Largest forward distance in bytecode bytes for which a short native jump is tried: 6 at the
  // start of a translation, lowered by one on each retry after a short jump did not reach.
  int32_t effectiveMaxVBytesJumpShort = 6;
  int64_t badBytecodePC = -1;      // index of the first invalid bytecode met (the first counts 1), or -1
  uint8_t* startNMethod;           // block being written (a stub's address less 40)
  uint8_t* primReturnEntry;        // the primitive return entry of the method, or null

  // Recorders of the PC map (the driver installs them; null records nothing): a literal with
  // the address after its 8 bytes and its offset (-8); a relative call's end and target; a
  // bytecode index mapped to a code address.
  void (*tMapLit)(uint64_t literal, uint64_t address, int64_t offset);
  void (*tMapRelCall)(uint64_t addressAfter, uint64_t target);
  void (*tMapOnly)(uint64_t bytecodeIndex, uint64_t address);

  // The simulated operand stack (stackSim points at entry 0 of the store, one entry in).
  StackEntry stackSimStore[stackSimEntries + 1];
  StackEntry* stackEmpty = stackSimStore;  // the entry just below the first operand-stack entry
  StackEntry seSelf;                       // self in the method being translated

  // The register cache (no assignment policy: see tstack.h).
  uint64_t assignedRegSummary;  // one 4-bit field per register record (load state, entry kind)
  uint64_t emptyRegSummary;     // the register summary with nothing assigned
  uint32_t regsInitialized;     // set when a translation assigned registers that regCleanup releases
  RegRecord assignedRegs[16];   // by register number

  // Branch actions (taction.h). The records are memory actionInit allocates and growth moves:
  // a test's RecordGuard over this record is taken (or retaken) after its actionInit.
  ActionRecord* actionTable;       // the records; record 0 is the end-of-method action
  int32_t actionTableSize;         // records in the table
  ActionRecord* actBump;           // next never-used record
  ActionRecord* actFree;           // free list
  ActionRecord* actNext;           // sorted pending list (by target), record 0 last
  ActionRecord* actLoops;          // open loop heads, innermost first
  int16_t tRegisterMarks[2] = {-1, -1};  // the translation loop's register-knowledge marks

  // The translation loop.
  LoopState loop;                          // where the pass stands
  SdStub sdStubs[sdStubMax];               // SmallDouble stubs to place after the method's code
  uint8_t instructionStart[65536 + 8];     // 1 at each instruction start, for checking jump targets
};
extern Translation translation;

// What the translator keeps between translations: switches, measurements of the one-time
// set-up and its bookkeeping. Tests set fields directly and restore the record with a
// RecordGuard.
struct Translator {
  // Switches.
  uint32_t enableASOpt = 1, enableLIOpt = 1, enableROpt = 1;  // peephole switches (see optReFix)
  uint32_t enableXTP;     // 1: the extended level of translated primitives too
  int32_t tsMaxIndex = 22;  // special selectors inlined: 22; 7 arithmetic and comparisons only; -1 none
  uint32_t tDebug;        // bit 7: list every stub made; 0x1000: listings show offsets in the nmethod

  // The one-time set-up.
  bool firstTimeFlag = true;            // the next translation runs the one-time set-up first
  uint32_t generatingRuntimeRoutines;   // 1 while the first translation makes its stubs
  uint32_t tPermAreaBytes = 512;        // bytes: the permanent-area room of the one-time set-up
  // The standard non-Boolean path of a branch test, measured once: bytes from the test's start
  // to that path (-1 before), and bytes from the start to the shared stub call's return.
  int32_t bxpStandardSize = -1, bxpStandardOffset;
  // Allocation stubs the first translation made, put aside while translated primitives are
  // off ("create array", "make copying block 1 value", then the stubs that gather stack values).
  const void* allocStubs[6];

  // Results and listings.
  uint8_t* tLastCodeEnd;       // end of the code of the last translation (for listings)
  uint64_t lastFailedMethod;   // the compiled method whose translation failed last
  uint64_t listedNMethod;      // the nmethod being listed, or 0
  bool listRelative;           // the listing shows offsets in it instead of addresses
  int listRegisterNames;       // the listing names registers by the send convention

  // Code upkeep: scratch of a walk over nmethods or frames (nmUpkeep.cpp).
  int newLiteralsFreedPIC;     // nmUpdateNewLiterals: a PIC was freed (its answer)
  int newLiteralsRewritten;    // nmUpdateNewLiterals: a new-object literal was rewritten (the i-cache is flushed)
  uint64_t frameSearchFor;     // the nmethod whose activation the frame walk looks for
  int frameSearchFound;        // 1 when the walk met one
};
extern Translator translator;

// Fatal translator failure: the message, the method's particulars and the code so far go to
// stderr, then the engine stops with a panic at file and line. vpc is the bytecode offset or
// -1; codeEnd the end of the code generated so far, or null.
[[noreturn]] void TAbortFunc(const char* message, int64_t vpc, const uint8_t* codeEnd, const char* file, int line);

// ---- the translation driver and the lookup of nmethods

// What a throw-away translation hands back beside its nmethod: its places to resume at and
// what the pc mappings read of the method it translated.
struct ResumePlaces {
  uint64_t* table;            // the places to resume at (resumeTableBytes), in the nmethod's block
  uint64_t nBytes;            // bytecode bytes of the method
  int32_t primitive;          // the primitive it was translated with (as TVInfo's)
  const uint64_t* primWords;  // a called primitive's restart and return offsets, at the code's
                              // end; null when the code calls none
};

// Translates method (sent as selector) into a new nmethod; answers it, or 2 (no room in the
// zone) or 3 (not translatable). With places non-null the nmethod is a throw-away holding its
// places to resume at, which places receives (the block not shortened, its map not stored):
// the caller frees it.
uint64_t nmTranslate(uint64_t method, uint64_t selector, ResumePlaces* places);

// The most locals (arguments, temporaries, then a block's copied values) a translation takes.
enum : uint32_t { tLocalsLimit = 509 };

// The places to resume at of a method of n bytecode bytes, which a translation with a table
// records for the mapping of a context's pc (translation.tPVToN while it runs): a word for
// each bytecode index 0 to n + 1, then a 32-bit word for each local the code may have
// (tLocalsLimit: a block's copied values are known only once its code is read).
//
//   word i    bits 0-31   native offset of bytecode index i (0: none)
//             bits 32-47  where a context may resume there: 1 + the frame words from the
//                         first local down that the code takes the machine stack to hold
//                         (0: the code does not say)
//             bits 48-63  1 + the local whose holder the code after it takes as checked
//                         (0: none), which then may not be nil
//   local k   1 + the highest slot the code reads or writes unchecked in the object that
//             local k holds (0: none)
inline uint64_t resumeTableBytes(uint64_t nBytes) { return (nBytes + 2 + (tLocalsLimit + 1) / 2) * 8; }
inline uint32_t* holderReachOf(uint64_t* table, uint64_t nBytes) {
  return reinterpret_cast<uint32_t*>(table + nBytes + 2);
}

// The one-time set-up runs again at the next translation (after the zone was laid out anew).
void tResetFirstTime();

// Native offset of bytecode pc vpc (1 = the first bytecode) of method: no place when it has
// none (nor when the method cannot be translated), no room when the zone had none to work it
// out; the cannot-resume entry for the pc past the end even then. With resuming (a stable
// context to resume there), also no place where the code says what it reads of the frame and
// the context does not fit it (contextFitsFrame).
CodeAnswer mapVToNPC(uint64_t method, int64_t vpc, const ObjectHeader* resuming = nullptr);
// Bytecode pc of native offset npc in method's code, the smaller of it and nBytes + 1: no
// place when no bytecode maps there (nor when the method cannot be translated), no room when
// the zone had none to work it out; nBytes + 1 for the cannot-resume entry even then.
CodeAnswer mapNToVPC(uint64_t method, int64_t npc);
// Turns every context's native pc into a bytecode pc (before a snapshot). A pc no translation
// maps is reported and replaced by the method's cannot-resume pc; answers 0 only when that too
// is missing.
int mapAllNPCs();

VToNTable* tableForVMethod(uint64_t method);
// The nmethod of method (for selector; 0 any), without translating; 0 when none.
uint64_t vToNMethod(uint64_t method, uint64_t selector);
// The nmethod of block method method with kind arguments (its table: 0-2, more in the
// general block table), without translating; 0 when none.
uint64_t blockVToNMethod(uint64_t method, uint32_t kind);
// Translates method and enters the nmethod in its table; answers it or a code below 5.
uint64_t addNMethod(uint64_t method, uint64_t selector);
// The nmethod that runs when selector is sent to an instance of the class at classIndex,
// through the method cache; or 1 (not understood), 2, 3 or 4.
uint64_t findMethod(uint64_t selector, uint32_t classIndex);
// The same lookup for an open PIC's miss: with skipProbe set the two cache probes, which the
// PIC's code has just made, are left out; the victim is chosen and filled as always.
uint64_t findMethodForOpenPIC(uint64_t selector, uint32_t classIndex, int skipProbe);
// Points the run-time core's and the zone's hooks at the translator.
void installTranslatorHooks();

// The method's class and selector to the debug log ("[] in " before a block method, the
// selector of its home method); ">>unboundMethod" for a method without class. printMethod
// ends the line.
void printMethodName(uint64_t method);
void printMethod(uint64_t method);

// Listings: the code of [from, to) one instruction a line, with the entry points of nmethod
// (when given) labelled, and the map bytes recorded at each instruction's end; the nmethod's
// record, its code, its primitive map and its PC map.
void fprintNCode(FILE* stream, const uint8_t* from, const uint8_t* to, uint64_t nmethod, const uint64_t* offsetTable);
void printEntireNMethod(uint64_t nmethod, const uint64_t* offsetTable, FILE* stream, int showRegisterNames, int flag);
