// Windows layer: the Windows x64 call-out: arguments converted by prCallOut placed into four
// argument words (each loaded into both its integer and its SSE register) and stack words,
// the call (assembly, ntCallOut.S) under a frame handler that turns a hardware exception into
// the call's failure, and the result converted back. Small structs (1, 2, 4 or 8 bytes) travel
// in one word, others as the address of a copy the caller owns; a struct result of another
// size comes back through a hidden buffer passed first. A threaded call's package is built
// here for a worker (ntThreads.cpp), which runs it under the same frame handler.
// Owns no global record. Prefix: pd (pdCallC, pdSetNumBytesForKind); NBAPI (NBAPIInnerCall);
// none (winCallC).
#include <windows.h>

#include "platpc/ntCallC.h"

#include <cerrno>
#include <csetjmp>
#include <cstdlib>
#include <cstring>

#include "ext/exError.h"
#include "ext/platform.h"
#include "mman/mmBecome.h"
#include "mman/mmCString.h"
#include "mman/mmCValue.h"
#include "mman/mmPrimUtil.h"
#include "mman/mmRt.h"
#include "mman/mmSysOop.h"
#include "prim/prCKind.h"
#include "prim/prCall.h"
#include "prim/prCallOut.h"
#include "prim/prDouble.h"
#include "platpc/ntThreads.h"
#include "prim/prThreads.h"
#include "stack/stackzone.h"
#include "nzone/nmLayout.h"

// Kind 11 is a pointer: 8 bytes, as every pointer here; long is 4 bytes, long double a double.
void pdSetNumBytesForKind(uint8_t* sizes) {
  sizes[ckSignedLong] = sizes[ckUnsignedLong] = sizes[ckBoolLong] = 4;
  sizes[ckLongDouble] = 8;
  sizes[ckPointer11] = 8;
  sizes[ckStrictPointer] = sizes[ckPointer23] = 8;
  sizes[ckPlatform31] = 4;
  sizes[ckErrnoResult] = sizes[ckPlatform33] = 8;
}

// The struct-result rule is the result's size here (winStructInRegister), which the
// descriptor alone does not tell.
uint64_t shouldPassStructInRegisters(uint64_t) { return 0; }
bool winStructInRegister(uint64_t size) { return size == 1 || size == 2 || size == 4 || size == 8; }

// ---- Arguments -----------------------------------------------------------------------------

// A call record with nothing in it yet, field by field: a whole-record clear compiles to a
// string store whose start-up costs a direct call more than the rest of its preparation.
static void clearCall(WinCall& c) {
  c.function = 0;
  c.words[0] = c.words[1] = c.words[2] = c.words[3] = 0;
  c.stack = nullptr;
  c.stackWords = c.rax = c.xmm0 = c.faultCode = c.faultAddress = c.alwaysCatch = 0;
}

// One call being prepared: the four argument words, the stack words and the copies of
// structs passed by reference.
struct WinCallBuild {
  WinCall call;
  uint64_t* stack;      // words of positions 4 and up
  uint64_t positions;   // positions used
  uint8_t* copies;      // struct copies, 16-byte aligned pieces
  uint64_t copiesUsed, copiesCapacity;
};

static void put(WinCallBuild& b, uint64_t word) {
  if (b.positions < 4) b.call.words[b.positions] = word;
  else b.stack[b.positions - 4] = word;
  b.positions++;
}

// A composite of 0, 1, 2, 4 or 8 bytes goes as its bytes; any other as the address of a copy,
// so that what the callee writes there never reaches the composite.
static bool structArgument(WinCallBuild& b, const CallOutValue& v, uint64_t position, CallErrorRecord* record) {
  uint64_t size = v.size;
  if (size == 0 || winStructInRegister(size)) {
    uint64_t word = 0;
    memcpy(&word, v.bytes, size);
    put(b, word);
    return true;
  }
  uint64_t room = (size + 15) & ~uint64_t(15);
  if (b.copiesUsed + room > b.copiesCapacity) return calloutRefuse(record, callNoMemory, position);
  uint8_t* copy = b.copies + b.copiesUsed;
  memcpy(copy, v.bytes, size);
  b.copiesUsed += room;
  put(b, uint64_t(uintptr_t(copy)));
  return true;
}

// ---- Results -------------------------------------------------------------------------------

// A struct result is size bytes of rax, or of the memory rax points at (the hidden buffer).
oop winConvertResult(uint32_t kind, uint64_t rax, uint64_t xmm0, bool structInRegister, uint64_t size,
                     uint64_t savedError, CallErrorRecord* record) {
  if (isCIntegerKind(kind)) return calloutIntegerResult(kind, rax, record);
  CallOutRaw raw = {rax, xmm0, xmm0, nullptr, size, savedError};
  if (kind == ckStruct) {
    raw.structBytes = structInRegister ? reinterpret_cast<const uint8_t*>(&rax) : reinterpret_cast<const uint8_t*>(uintptr_t(rax));
    if (structInRegister && size > 8) raw.structSize = 8;
  }
  return calloutConvertResult(kind, raw, record);
}

// ---- The call ------------------------------------------------------------------------------

// A hardware exception inside callWin64's call: with catching on, its code and address go
// into the record and the frame is unwound to the routine's end, which answers 1; otherwise
// it goes on to the process's own handling.
extern "C" EXCEPTION_DISPOSITION callFaultHandler(EXCEPTION_RECORD* exception, void* frame, CONTEXT* context,
                                                  DISPATCHER_CONTEXT* dispatch) {
  if (exception->ExceptionFlags & (EXCEPTION_UNWINDING | EXCEPTION_EXIT_UNWIND)) return ExceptionContinueSearch;
  WinCall* call = *static_cast<WinCall**>(frame);
  if (!catchExternalCallErrors && !call->alwaysCatch) return ExceptionContinueSearch;
  call->faultCode = exception->ExceptionCode;
  // An access violation names the address refused; other exceptions the instruction's.
  bool access = exception->ExceptionCode == EXCEPTION_ACCESS_VIOLATION && exception->NumberParameters >= 2;
  call->faultAddress = access ? exception->ExceptionInformation[1] : context->Rip;
  RtlUnwindEx(frame, reinterpret_cast<void*>(callWin64Resume), exception, reinterpret_cast<void*>(1), context,
              dispatch->HistoryTable);
  return ExceptionContinueSearch;  // not reached
}

// Runs the call; false (the record filled) when an exception ended it.
bool winRunCall(WinCall* call, CallErrorRecord* record) {
  if (callWin64(call) == 0) return true;
  record->code = oop(callErrorFault);
  record->value1 = call->faultCode;
  record->value2 = call->faultAddress;
  return false;
}

// The bytes the struct copies (and a hidden result buffer) may take, in whole 16-byte pieces:
// the declared sizes, or without declarations the bytes the composites hold.
static uint64_t copyBytesFor(const uint8_t* kinds, uint64_t firstKind, uint64_t numArgs, uint64_t trailing,
                             const uint64_t* base, const oop* declared, bool hidden, uint64_t resultBytes) {
  uint64_t bytes = (hidden ? ((resultBytes + 15) & ~uint64_t(15)) : 0) + 16 * (numArgs + 1);
  if (declared != nullptr) return bytes + calloutDeclaredStructBytes(declared, numArgs);
  for (uint64_t i = 0; i < numArgs; i++) {
    if (kinds[i + firstKind] != ckStruct) continue;
    oop arg = calloutArgumentAt(base, numArgs, trailing, i);
    if (isCComposite(arg) && bodyWordsOf(headerOf(arg)) >= 1 && isCDataHolder(slotOf(arg, 0)))
      bytes += byteSizeOf(headerOf(slotOf(arg, 0)));
  }
  return bytes;
}

// The hidden result buffer, the implicit first argument and the converted arguments into the
// build's words, stack and copies; false with the record filled when one is refused.
static bool buildArguments(WinCallBuild& b, uint64_t implicitFirst, const uint8_t* kinds, uint64_t numArgs,
                           uint64_t trailing, const uint64_t* base, const oop* declared, bool hidden,
                           uint64_t resultBytes, uint8_t** resultBuffer, bool threaded, CallErrorRecord* record) {
  if (hidden) {
    *resultBuffer = b.copies;
    b.copiesUsed = (resultBytes + 15) & ~uint64_t(15);
    memset(*resultBuffer, 0, resultBytes);
    put(b, uint64_t(uintptr_t(*resultBuffer)));
  }
  uint64_t position = 1;
  if (implicitFirst != 0) {  // a COM interface: an address, passed as it is whatever its kind byte
    put(b, implicitFirst);
    position++;
  }
  const CallOutArgs args = {kinds + (implicitFirst != 0 ? 2 : 1), numArgs, trailing, base, position, threaded,
                            declared};
  CallOutValue v;
  for (uint64_t i = 0; i < numArgs; i++) {
    if (!calloutArgument(args, i, &v, record)) return false;
    if (v.cls != coStruct) put(b, v.word);  // as it is: a float already alone in its low 4 bytes
    else if (!structArgument(b, v, position + i, record)) return false;
  }
  return true;
}

// ---- Threaded calls --------------------------------------------------------------------------

// The call package a worker runs, inside its thread's call record: the call, how its result
// converts, the errors the call left; then the stack words and the struct copies (the hidden
// result buffer first among them).
struct WinCallPackage {
  WinCall call;
  uint32_t resultKind;     // CKind
  uint32_t structInRegister;
  uint64_t resultSize;     // bytes of a struct result
  uint64_t lastError;      // GetLastError at once after the call
  int64_t savedErrno;      // errno after the call
};

static WinCallPackage* packageOf(TInfo* t) {
  return reinterpret_cast<WinCallPackage*>((uintptr_t(callPackageOf(t->calls)) + 15) & ~uintptr_t(15));
}

// Result kinds a threaded call may have: 0-13 and 16-33 (the error-carrying kinds read their
// error on the worker).
static bool threadedResultKindAllowed(uint32_t kind) {
  return kind <= ckPlatform33 && kind != ckReservedPointer && kind != ckObject;
}

static uint64_t threadedCall(uint64_t implicitFirst, uint64_t address, const uint8_t* kinds, uint64_t numArgs,
                             uint64_t trailing, const uint64_t* base, const oop* declared, bool structInRegister,
                             uint64_t resultBytes, CallErrorRecord* record) {
  uint32_t resultKind = kinds[0];
  if (!threadedResultKindAllowed(resultKind)) return record->code = oop(callNotHere), 0;
  bool hidden = resultKind == ckStruct && !structInRegister;
  uint64_t stackWords = numArgs + 2;
  uint64_t copyBytes =
      copyBytesFor(kinds, implicitFirst != 0 ? 2 : 1, numArgs, trailing, base, declared, hidden, resultBytes);
  uint64_t bytes = 16 + sizeof(WinCallPackage) + 8 * stackWords + 16 + copyBytes;
  int64_t error = 0;
  TInfo* t = NBAPIThreadForCall(activeProcess(), bytes, &error);
  if (t == nullptr) return record->code = oop(error), 0;
  WinCallPackage* p = packageOf(t);
  WinCallBuild b;
  clearCall(b.call);
  b.stack = reinterpret_cast<uint64_t*>(p + 1);
  b.copies = reinterpret_cast<uint8_t*>((uintptr_t(b.stack + stackWords) + 15) & ~uintptr_t(15));
  b.copiesUsed = 0, b.copiesCapacity = copyBytes;
  b.positions = 0;
  uint8_t* resultBuffer = nullptr;
  if (!buildArguments(b, implicitFirst, kinds, numArgs, trailing, base, declared, hidden, resultBytes, &resultBuffer,
                      true, record)) {
    NBAPIReleaseThreadIfUnwound(t);
    return 0;
  }
  b.call.function = address;
  b.call.stack = b.stack;
  b.call.stackWords = b.positions > 4 ? b.positions - 4 : 0;
  b.call.alwaysCatch = 1;  // a fault on a worker fails its call whatever the switch says
  p->call = b.call;
  p->resultKind = resultKind;
  p->structInRegister = structInRegister;
  p->resultSize = resultBytes;
  p->lastError = 0;
  p->savedErrno = 0;
  return calloutHandToWorker(t);
}

static_assert(sizeof(jmp_buf) <= nbapiJumpBytes, "the jump point fits its record");

// A callback its Process left comes back to the jump point, the call's C frames left behind.
// The jump point has no frame, so the jump restores the registers alone and unwinds nothing
// (the frames between are foreign code and the thunk's).
void NBAPIInnerCall(TInfo* t) {
  WinCallPackage* p = packageOf(t);
  if (_setjmp(*reinterpret_cast<jmp_buf*>(t->calls->jump), nullptr) != 0) return;
  if (callWin64(&p->call) != 0) {
    t->calls->error[0] = uint64_t(callErrorFault);
    t->calls->error[1] = p->call.faultCode;
    t->calls->error[2] = p->call.faultAddress;
    return;
  }
  p->lastError = GetLastError();
  p->savedErrno = errno;
}

void nbapiUnwindCall(CallRecord* r) { longjmp(*reinterpret_cast<jmp_buf*>(r->jump), 1); }

// On the engine thread: the raw result converted as the direct call does, into the object
// preallocated for it.
static oop NBAPIReapInnerCall(TInfo* t, CallErrorRecord* record, oop result) {
  WinCallPackage* p = packageOf(t);
  uint64_t savedError = p->resultKind == ckPlatform33 ? p->lastError : uint64_t(-p->savedErrno);
  oop saved = calloutResult;
  calloutResult = result;
  oop answer = winConvertResult(p->resultKind, p->call.rax, p->call.xmm0, p->structInRegister != 0, p->resultSize,
                                savedError, record);
  calloutResult = saved;
  if (answer == 0 && record->code == oop(callNoMemory)) NBAPIReleaseThreadIfUnwound(t);
  return answer;
}

[[maybe_unused]] static const bool threadsInstalled =
    (installWindowsThreads(), threadInterface.threadReapHook = NBAPIReapInnerCall, true);

// ---- The call ------------------------------------------------------------------------------

enum : uint64_t { localWords = 64, localCopyBytes = 512 };

// The call-out of both entries; declared: the struct arguments' declarations, or nullptr.
static uint64_t callOut(uint64_t flags, uint64_t implicitFirst, uint64_t function, const uint8_t* kinds,
                        uint64_t numArgs, uint64_t trailing, const uint64_t* base, const oop* declared,
                        uint64_t resultBytes, CallErrorRecord* record) {
  if (flags & 1) return record->code = oop(callNotHere), 0;
  uint64_t address = function;
  if (implicitFirst == 0 && !oopToQ64(function, &address)) return record->code = oop(callBadFunction), 0;
  uint32_t resultKind = kinds[0];
  bool structInRegister = resultKind == ckStruct && ((flags & callFlagStructInRegisters) || winStructInRegister(resultBytes));
  bool hidden = resultKind == ckStruct && !structInRegister;
  if (flags & callFlagThreaded)
    return threadedCall(implicitFirst, address, kinds, numArgs, trailing, base, declared, structInRegister,
                        resultBytes, record);

  WinCallBuild b;
  clearCall(b.call);
  uint64_t localStack[localWords];
  uint8_t localCopies[localCopyBytes] __attribute__((aligned(16)));
  uint64_t words = numArgs + 2;
  b.stack = words <= localWords ? localStack : static_cast<uint64_t*>(calloc(words, 8));
  // Without a struct argument or a hidden result nothing is copied: no pass to size the copies.
  uint64_t firstKind = implicitFirst != 0 ? 2 : 1;
  bool copies = hidden || memchr(kinds + firstKind, ckStruct, numArgs) != nullptr;
  uint64_t copyBytes =
      copies ? copyBytesFor(kinds, firstKind, numArgs, trailing, base, declared, hidden, resultBytes) : 0;
  b.copies = copyBytes <= localCopyBytes ? localCopies : static_cast<uint8_t*>(_aligned_malloc(copyBytes, 16));
  b.copiesUsed = 0, b.copiesCapacity = copyBytes;
  b.positions = 0;
  oop answer = 0;
  bool ok = b.stack != nullptr && b.copies != nullptr;
  if (!ok) calloutNoMemory(record);
  uint8_t* resultBuffer = nullptr;
  if (ok)
    ok = buildArguments(b, implicitFirst, kinds, numArgs, trailing, base, declared, hidden, resultBytes,
                        &resultBuffer, false, record);
  if (ok && (resultKind > ckPlatform33 || resultKind == ckReservedPointer)) ok = false, record->code = oop(callNotHere);
  if (ok) {
    b.call.function = address;
    b.call.stack = b.stack;
    b.call.stackWords = b.positions > 4 ? b.positions - 4 : 0;
    if (winRunCall(&b.call, record)) {
      // Only the error-carrying kinds read the error: errno is a call into the C library.
      uint64_t savedError = resultKind == ckPlatform33    ? uint64_t(GetLastError())
                            : resultKind == ckErrnoResult ? uint64_t(-int64_t(errno))
                                                          : 0;
      answer = winConvertResult(resultKind, b.call.rax, b.call.xmm0, structInRegister, resultBytes, savedError, record);
    }
  }
  if (b.stack != localStack) free(b.stack);
  if (b.copies != localCopies && b.copies != nullptr) _aligned_free(b.copies);
  return answer;
}

const uint64_t pdCallWordLimit = 4;
bool pdCallWords(uint64_t function, const uint64_t* words, uint64_t* rax, CallErrorRecord* record) {
  WinCall c;
  c.function = function;
  c.words[0] = words[0], c.words[1] = words[1], c.words[2] = words[2], c.words[3] = words[3];
  c.stack = nullptr;
  c.stackWords = c.alwaysCatch = 0;
  if (!winRunCall(&c, record)) return false;
  *rax = c.rax;
  return true;
}

uint64_t winCallC(uint64_t flags, uint64_t implicitFirst, uint64_t function, const uint8_t* kinds, uint64_t numArgs,
                  uint64_t trailing, const uint64_t* base, uint64_t resultBytes, CallErrorRecord* record) {
  return callOut(flags, implicitFirst, function, kinds, numArgs, trailing, base, nullptr, resultBytes, record);
}

uint64_t pdCallC(uint64_t flags, uint64_t function, const uint8_t* kinds, uint64_t numArgs, uint64_t trailing,
                 const uint64_t* base, uint64_t, uint64_t structArgs, uint64_t resultBytes, CallErrorRecord* record) {
  return callOut(flags, 0, function, kinds, numArgs, trailing, base, calloutStructDeclarations(structArgs, numArgs),
                 resultBytes, record);
}

// The engine's thread is the one that started it; other threads run no Smalltalk here.
static DWORD engineThread = GetCurrentThreadId();
int pdOnEngineThread() { return GetCurrentThreadId() == engineThread; }
