// Translator: what the files of the translation loop share (tloop, tsend, tspecial, tbranch,
// tgenerators): the simulated stack's pushes and pops, the instruction helpers, the send sites
// and the generators the instruction handlers call. Inside the translator only.
// Prefix: none.
#pragma once

#include <cstdint>

#include "tran/tloop.h"

// ---- the loop's state and code helpers (tloop.cpp)

// The bytecode index recorded for a place in the code: the offset of the instruction after
// the one being translated (a context resumes there).
uint64_t nextIndex();
// Marks the method as not translatable at the instruction being translated (the first one
// found is kept for the report).
void invalid();
// Pushes an entry on the simulated stack (a fatal report when it would overflow).
void push(const StackEntry& e);
// Whether the top n entries lie above the empty mark; else the method is not translatable
// there (its instructions take more than they pushed: a damaged method's).
bool hasOperands(int n);
// The entry n below the top, which must lie above the empty mark (hasOperands said so).
StackEntry* operand(int n);
// call target, recorded in the PC map as a relative call.
uint8_t* relCall(const void* target, uint8_t* at);
// r := value as a 64-bit literal, recorded in the PC map so that the collector finds it.
uint8_t* movLiteral(int r, uint64_t value, uint8_t* at);
// r := a 64-bit value in the shortest form the generators use: 49 C7 Cr imm32 for values that
// fit a signed 32-bit immediate, else 49 Br imm64.
uint8_t* movValue(int r, int64_t v, uint8_t* at);
// rbx := n: xor and a byte load for 0-255, else 32 or 64 bits.
uint8_t* movRbxCount(int64_t n, uint8_t* at);
// Forgets what the register marks said (self's body in r8, the receiver in rbx).
void forgetMarks();
// The loop's record of an unreachable position after a jump or return.
void endOfPath();

// ---- send sites (tsend.cpp)

// The send-type row of a kind for an argument count (4 stands for more).
int rowFor(int kind, int numArgs);
// The site proper: r15 := selector index, call the row's routine, recorded in the map. Every
// entry below the receiver is on the machine stack: the callee pops the receiver and the
// arguments it finds there.
uint8_t* sendSite(uint32_t selectorIndex, int row, const StackEntry* receiver, uint8_t* at);
// With places to resume at asked for (a context's pc being mapped), a place a context resumes
// at also records, above the native offset, 1 + the frame words from the first local down
// that the code there takes to be on the machine stack (holderReachOf draws the table): a
// context whose words differ would have the code read below the stack's top.
void noteFrameWords(uint64_t index, const StackEntry* below);
// A send of the selector in literal slot literal (super sends take the class from the stack).
uint8_t* literalSend(uint32_t literal, int numArgs, int kind, uint8_t* at);
// A send of special selector k, inlined where the selector's inliner takes it.
uint8_t* specialSend(uint32_t k, int kind, uint8_t* at);

// ---- inline special selectors (tspecial.cpp)

// A conditional branch at p that the code before it may take over: whole, and forward to an
// instruction start past it. Any other is translated where it stands, which refuses it (a
// branch taken over to a place behind it would leave its action where the walk never comes
// back to, and the method would be translated again and again).
bool isForwardBranch(const uint8_t* p, const uint8_t** target);

// ---- generators (tgenerators.cpp)

// The entry of local i (arguments, then temporaries, then copied values).
StackEntry localEntry(int i);
// Whether local i exists in the method being translated.
bool validLocal(uint32_t i);
// A new walk: no temporary has been stored into yet.
void forgetStoredTemps();
// The receivers of a method are instances of its class or of a subclass, so they have at
// least its named slots; a byte class's instances have none. A block's receiver is its
// closure, whose slots no instruction of the block reads (the block reaches its home's
// instance variables through its copy of self). A method naming no class (a damaged one)
// has none; a context receiver's (whose slots the run time reads) are not bounded here.
uint32_t instVarsOf(const TVInfo* info);
// The instructions on locals, instance variables and shared (indirect) temporaries; each
// generator answers the new code position.
uint8_t* pushInstVar(uint32_t n, uint8_t* at);
uint8_t* storeInstVar(uint32_t n, uint8_t* at);
uint8_t* popIntoLocal(uint32_t i, uint8_t* at);
// A return from a block to its home's sender walks out through as many closures as the block
// lies deep in its home method: another count would walk past the outermost closure. (A
// block its home does not hold is not checked here.)
bool isBlockLevel(int64_t levels);
uint8_t* pushLocalIndirect(uint32_t temp, uint32_t index, uint8_t* at);
// Store and keep, as for a temp: the stored value, in rbx after the store, stays the top
// when the next instruction would read it back.
uint8_t* storeLocalIndirect(uint32_t temp, uint32_t index, uint8_t* at);
// Stack instructions, the code after a run-time call, Arrays and blocks.
uint8_t* pop(uint8_t* at);
uint8_t* tDup(uint8_t* at);
uint8_t* tCopyValues(uint32_t n, uint8_t* at);
uint8_t* afterCall(const void* routine, uint8_t* at);
uint8_t* tCreateArray(uint32_t count, uint8_t* at);
uint8_t* tConsArray(uint32_t n, uint8_t* at);
uint8_t* tFullBlock(uint32_t literal, uint8_t* at);
uint8_t* tCopyingBlock(uint32_t literal, uint32_t n, bool full, uint8_t* at);
// Instruction starts of the method (translation.instructionStart), for checking jump targets.
bool targetValid(const uint8_t* target);
// Jumps, loops, conditional branches and returns.
uint8_t* tJmp(const uint8_t* target, uint8_t* at);
uint8_t* tLoopHead(uint8_t* at);
uint8_t* tJmpBack(const uint8_t* head, uint8_t* at);
uint8_t* conditionalBranch(const uint8_t* target, int sense, uint8_t* at);
uint8_t* returnTop(uint8_t* at);
