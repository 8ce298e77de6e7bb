// Execution engine: frames and hybrid contexts: giving a frame its context, copying a frame
// into its context, telling live hybrid contexts from dead ones and reading context slots.
// Prefix: frame (frames), none (isLiveHybrid, contextInstVarNoReify, runWithCodeRoom).
#pragma once
#include <cstdint>

#include "ext/exTestSeams.h"
#include "mman/mmObject.h"

// A hybrid context (class 8 or 9) is live while its frame is: fp = sender slot - 1 lies in
// a segment of the zone above that segment's sp, fp[-2] carries the hybrid bit, fp[-1] is the
// context and the pc slot - 1 is fp's saved caller fp. Any other hybrid context is dead.

// Gives the frame at fp its context (a bottom frame's also goes to the root and gets its
// arguments copied); 0 when mayFail and no room, else fatal on no room.
oop frameMakeHybrid(uint64_t fp, int mayFail);
// The frame's context, made when it has none: a frame has one context, whatever asks for it
// (thisContext, a full block, a return), so that identity and liveness hold across them.
oop frameContextOf(uint64_t fp);
// Copies the frame's stacked arguments and its words from fp[-4] down to stackTop into the
// context's frame contents (made when nil); answers 0 when the Array cannot be made.
int frameEnsureStack(uint64_t fp, uint64_t stackTop);
// Answers 1 for a live hybrid context; a dead hybrid one is made stable and dead on the spot.
int isLiveHybrid(oop context);
// Slot index (0-5) without allocating: live hybrids derive pc, sender and depth from the frame.
oop contextInstVarNoReify(oop context, uint32_t index);
// For translated code (glue LoadContextInstVar, the slow path of rtLoadContextInstVar: rbx
// context, r9 the slot's byte offset; the answer goes to rbx): as contextInstVarNoReify, but
// the sender of a live hybrid is made when its frame has none, and the frame contents are
// brought up to date. May allocate.
extern "C" oop CLoadContextInstVar(oop context, uint64_t byteOffset);
// thisContext of the top frame when it has no context yet (glue LoadThisContext, the slow path
// of rtLoadThisContext): makes the frame's hybrid context, answered in rbx. May allocate.
extern "C" oop CLoadThisContext();
// The live frame of a hybrid context, or 0.
uint64_t liveFrameOf(oop context);

// Every frame of the segment gets its context holding a copy of the frame; 0 on no room.
int stackReify(uint64_t* segment);
// Every frame becomes a stable context (resume pcs kept as native offsets, senders linked);
// the segment is freed.
int stackStabilize(uint64_t* segment);
// Rebuilds a stable context's frame: on its sender's segment when the sender's frame is that
// segment's top and there is room, else on a fresh segment. Answers the segment. A context
// whose words do not fit its method's frame, or whose pc the code there does not take for
// one with that frame, resumes at the cannot-resume entry, no words copied.
uint64_t* stableToHybrid(oop context);

// What the translator's door answers (the services below and the pc mappings behind them):
// the value asked for; no place for it (the method cannot be translated, or its code has no
// place for the pc); or no room (the code zone had no room to work it out: room is made and
// the question asked again, runWithCodeRoom).
enum CodeOutcome : uint8_t { codeMapped, codeNoPlace, codeNoRoom };
struct CodeAnswer {
  CodeOutcome outcome;
  int64_t value;  // when mapped: the nmethod, native offset or bytecode pc asked for; else 0
};

// The translator's services the stack layer asks for, defined by the translator
// (src/tran/tmain.cpp) as a read-only table. Tests that run the stack layer without the
// translator, or with one of their own, put their table in testSeams.translatorUpcalls; a null
// entry there means no translator (no nmethod, nothing translated, no pc mapped). They are
// handed methods and contexts, never an nmethod: making room may move or drop nmethods.
struct TranslatorUpcalls {
  // The nmethod already translated for a method, 0 when it has none.
  uint64_t (*vToNMethodHook)(oop method);
  // Translates a method and enters it in the method's table: mapped to its nmethod.
  CodeAnswer (*addNMethodHook)(oop method);
  // The native offset in the nmethod of the context's method at which the context resumes at
  // bytecode pc vpc; for a stable context, only a place whose frame its words fit.
  CodeAnswer (*mapVToNPCHook)(oop context, int64_t vpc);
  // The bytecode pc of a native offset in the method's nmethod.
  CodeAnswer (*mapNToVPCHook)(oop method, int64_t offset);
};
extern const TranslatorUpcalls translatorUpcalls;
// The table the stack layer uses: a test's, else the translator's.
inline const TranslatorUpcalls& translatorServices() {
  return testSeams.translatorUpcalls != nullptr ? *testSeams.translatorUpcalls : translatorUpcalls;
}
// A method's nmethod when it has one, else 0.
inline uint64_t translatedNMethod(oop method) {
  uint64_t (*lookup)(oop) = translatorServices().vToNMethodHook;
  return lookup != nullptr ? lookup(method) : 0;
}

// One question to the translator's door about subject (a method or a context) and pc: it
// answers no room having kept nothing in the code zone, and finds again anything a compaction
// moves (it is handed no nmethod).
typedef CodeAnswer (*CodeAttempt)(oop subject, int64_t pc);
// Asks attempt until it answers mapped or no place, making room in the code zone before each
// new try: the zone compacted, then every segment but the running one stabilized (so that no
// frame holds on to an nmethod) and the zone emptied. Answers no room when the last try found
// none.
CodeAnswer runWithCodeRoom(CodeAttempt attempt, oop subject, int64_t pc);
// A method's nmethod, translated when it has none (0 when it cannot be, even with room made).
uint64_t mustAddNMethod(oop method);
// A bytecode pc's native offset in the nmethod (primitive restart, return and first
// non-primitive points served here); 0 when unmappable. Makes room and tries again.
int64_t mustMapVToNPC(oop context, int64_t vpc, uint64_t nmethod);

// The context of the running segment's top frame (made when it has none).
oop suspendTopContext();
// The top frame becomes a stable context (dead: sender nil, cannot resume) and is popped;
// an emptied segment is freed.
oop stabilizeTopFrame(uint64_t* segment, int dead);
// A live hybrid context becomes stable: frames above it move away first. 0 when mayFail and
// no segment is free.
int stabilizeThisContext(oop context, int mayFail);
// Every frame running the method becomes a stable context (segments are scanned again after
// each, as stabilizing moves frames); 0 at the first that finds no room, else 1.
int stabilizeContextsWithMethod(oop vmethod);
// Stores a context slot keeping frame and object consistent (see contexts.h).
void storeContextInstVar(oop context, oop value, uint32_t index);

// Frames of the segment are dropped from the top until the context's frame is on top (1) or
// the segment empties and is freed (0; *rootSender gets its root's sender).
int popToHybridFrame(uint64_t* segment, oop context, oop* rootSender);
// Every context from start down to stop (exclusive) becomes dead: live ones by dropping their
// frames, stable ones by sender nil and the cannot-resume pc.
void nilContexts(oop start, oop stop);
// The sender of a live hybrid context becomes value: its frame moves to a segment's bottom.
void storeLiveSender(oop context, oop value);

// What resumption relies on of the object it is handed: a context with its named slots.
bool isContextToResume(oop o);
// Makes the context's frame the top frame of the running segment (a live hybrid's frames
// above it are dropped); a stable context is first rebuilt as a frame (stableToHybrid). An
// object that is no context ends the run with a fatal report.
void resumeContext(oop context);

extern "C" {
// A segment's bottom frame returned (glue rootReturn, the result in rbx): frees the segment and
// continues in the root's sender (resumeContext: the glue returns into the segment it makes
// current); with no sender (or one that is no context), rebuilds the segment's root context
// as a frame (stableToHybrid). May allocate.
void CrootReturn();
}
