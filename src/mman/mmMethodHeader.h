// Object memory: compiled methods as the engine reads them: the header's one decoder, and the
// one check that a context's words fit the frame its method's code expects ("a context fits
// its frame"). Owns nothing global.
// Prefix: none (decodeMethodHeader, decodeMethod, methodFrameSize, contextFitsFrame, ...).
#pragma once
#include <cstdint>

#include "mman/mmObject.h"
#include "mman/mmSysOop.h"

// A compiled method (or block method) is a pointer object of an indexable class: its named
// slots (at least two) are the bytecode holder (a byte object) and the defining class, the
// indexed ones after them its literals. The holder's bytes open with the header:
//
//   short, 1 byte     7   6   5   4   3   2   1   0
//                     0   -   B   F   a   a   t   t     aa numArgs, tt numTemps, F a frame of 12
//
//   long, 4 bytes     7   6   5   4   3   2   1   0
//                     1   -   B   C   U   H   -   -     then numArgs, numTemps, frame size
//
//   B a block method; C the receiver is a context (its instance variables go through the run
//   time; a frame size of 0 means 12); U marked for unwinding; H an exception handler.
//
// The bytecodes follow; a primitive method's begin with the marker 254 and the primitive's
// number in two bytes, high byte first; a block's that copies values from its closure, with
// the copying instruction 0xCB and their count.
enum : uint8_t {
  methodHeaderLong = 0x80,
  methodHeaderBlock = 0x20,
  methodHeaderFrame12 = 0x10,   // short header
  methodHeaderContext = 0x10,   // long header
  methodHeaderUnwind = 0x08,    // long header
  methodHeaderHandler = 0x04,   // long header
  methodPrimitiveMarker = 254,  // first bytecode of a primitive method
  methodCopyValues = 0xCB,      // a block's first bytecode when it copies values, their count next
  // The translator keeps a frame's size in a byte, and the temporaries take two words more
  // (methodFrameSize): a header counting more than this many is refused.
  methodMostTemps = 253,
};

// What the header says.
struct MethodHeader {
  uint8_t numArgs;
  uint8_t numTemps;
  uint8_t frameSize;        // words, as the header gives it (a context receiver's 0 is 12); 0: unsaid
  uint8_t headerBytes;      // 1 (short) or 4 (long)
  bool isBlock;
  bool contextReceiver;
  bool isUnwind;
  bool isHandler;
};

// A compiled method laid out: its header, bytecodes, literals and primitive.
struct MethodLayout {
  MethodHeader header;
  const uint8_t* bytecodes;     // the first bytecode (after the header)
  const uint8_t* bytecodesEnd;  // one past the last
  const oop* literals;          // the first literal slot
  uint32_t numLiterals;
  int32_t primitive;            // the number after the marker; -1 none
};

// Decodes the header that opens size bytes at bytes; false when they are too few for it, or
// when it counts more temporaries than a frame's byte holds (methodMostTemps).
// (Inline: the lookup of a method's nmethods and every translation read it.)
inline bool decodeMethodHeader(const uint8_t* bytes, uint64_t size, MethodHeader* out) {
  if (size < 1) return false;
  uint8_t h = bytes[0];
  MethodHeader m = {};
  m.isBlock = (h & methodHeaderBlock) != 0;
  if (h & methodHeaderLong) {
    if (size < 4) return false;
    m.headerBytes = 4;
    m.numArgs = bytes[1];
    m.numTemps = bytes[2];
    m.frameSize = bytes[3];
    if (m.numTemps > methodMostTemps) return false;
    m.contextReceiver = (h & methodHeaderContext) != 0;
    m.isUnwind = (h & methodHeaderUnwind) != 0;
    m.isHandler = (h & methodHeaderHandler) != 0;
    if (m.contextReceiver && m.frameSize == 0) m.frameSize = 12;
  } else {
    m.headerBytes = 1;
    m.numArgs = (h >> 2) & 3;
    m.numTemps = h & 3;
    m.frameSize = (h & methodHeaderFrame12) ? 12 : 0;
  }
  *out = m;
  return true;
}

// The header of method's bytecode holder, without decodeMethod's checks of the method's class
// and literals (what the unwind and handler searches and the nmethod tables read of a method):
// false when method is no pointer object with a first slot, or its holder no byte object long
// enough for a header.
inline bool decodeHeaderOfMethod(oop method, MethodHeader* out) {
  if (!(method != 0 && isHeapObject(method))) return false;
  const ObjectHeader* mh = headerOf(method);
  if (!hasPtrs(mh) || bodyWordsOf(mh) == 0) return false;
  oop holder = bodyOf(mh)[0];
  if (!(holder != 0 && isHeapObject(holder)) || hasPtrs(headerOf(holder))) return false;
  const ObjectHeader* hh = headerOf(holder);
  return decodeMethodHeader(reinterpret_cast<const uint8_t*>(bodyOf(hh)), byteSizeOf(hh), out);
}

// Decodes method; false (out unspecified) for an object that is no method whose header the
// lookup and the translator can read: not a pointer object of an indexable class with at least
// two named slots (and, when its header counts them, that many), or a bytecode holder that is
// no byte object with a body, or one too short for its header.
// (Inline: every translation and lookup of an nmethod decodes its method, some more than once.)
inline bool decodeMethod(oop method, MethodLayout* out) {
  if (!(method != 0 && isHeapObject(method))) return false;
  const ObjectHeader* mh = headerOf(method);
  if (!hasPtrs(mh) || mh->dataPtr == 0) return false;
  uint64_t format = classFormatOf(classOfHeader(mh)), named = formatNamedSlots(format), words = bodyWordsOf(mh);
  if (!(format & formatIndexable) || named < 2 || words < named) return false;
  // A send site's literal is found again through the header's count when it gives one.
  if (indexabilityOf(mh) != indexabilityAskClass && indexabilityOf(mh) != named) return false;
  oop holder = bodyOf(mh)[0];
  if (!(holder != 0 && isHeapObject(holder)) || hasPtrs(headerOf(holder)) || headerOf(holder)->dataPtr == 0) return false;
  const uint8_t* bytes = reinterpret_cast<const uint8_t*>(headerOf(holder)->dataPtr);
  uint64_t size = byteSizeOf(headerOf(holder));
  if (!decodeMethodHeader(bytes, size, &out->header)) return false;
  out->bytecodes = bytes + out->header.headerBytes;
  out->bytecodesEnd = bytes + size;
  out->literals = bodyOf(mh) + named;
  out->numLiterals = uint32_t(words - named);
  const uint8_t* p = out->bytecodes;
  out->primitive = out->bytecodesEnd - p >= 3 && p[0] == methodPrimitiveMarker ? p[1] * 256 + p[2] : -1;
  return true;
}

// The frame size a header fixes (frameSize, numTemps and contextReceiver as decoded): its
// own, else max(numTemps + 2, 12) for a method with temporaries or a context receiver; 0
// leaves it to the translator, which makes a method frameless when it only pushes and
// returns, else gives it 12.
inline uint32_t methodFrameSize(uint32_t frameSize, uint32_t numTemps, bool contextReceiver) {
  if (frameSize != 0) return frameSize;
  if (numTemps > 0 || contextReceiver) return numTemps + 2 > 12 ? numTemps + 2 : 12;
  return 0;
}

// The most words a frame of frameSize words holds, stacked arguments, temporaries and
// stack together; a context's frame contents hold as many.
inline uint64_t frameRoom(uint64_t frameSize) {
  return frameSize > contextMinContents ? frameSize : uint64_t(contextMinContents);
}

// What every frame of a method holds, for the fit below: made from the header where the
// method has no nmethod yet (the loader), else from its nmethod, the frame its code was
// translated for (nmFrameOf).
struct MethodFrame {
  uint32_t numArgs;    // the first numArgs - 2 of 3 or more stand above the return pc
  uint32_t numTemps;
  uint64_t room;       // frameRoom of its frame size
  bool hasPrimitive;   // at the primitive's return (pc 4) its answer stands above the temporaries
};
MethodFrame methodFrameOf(const MethodLayout& method);

// What the code at the place a context resumes reads of it, as the translator records it with
// the place (see mapVToNPC).
struct ResumeNeeds {
  uint64_t frameWords;    // the words from the first local down that the code takes the frame to
                          // hold; frameWordsUnsaid where it does not say (a loop head)
  const uint32_t* reach;  // per local: 1 + the highest slot the code reads unchecked of the object there; 0 none
  uint64_t locals;        // entries of reach
  uint64_t checkedLocal;  // 1 + the local whose holder the code there takes as checked (never nil); 0 none
};

// The objects in the first depth words of a context's contents (its locals) that the code
// reads unchecked (needs) are nil, not yet assigned, or pointer objects reaching as far; the
// one the code there takes as checked is no nil.
bool holdersReach(const oop* words, uint64_t depth, const ResumeNeeds& needs);
enum : uint64_t { frameWordsUnsaid = ~uint64_t(0) };

// A context fits its frame: the stable context h's depth is a SmallInteger from the words
// every frame holds (its arguments and temporaries, and a primitive's answer at its return) up
// to the frame's room, and its frame contents a pointer object holding that many words. With
// needs (the code at its pc known): the code there takes the frame to hold exactly those words
// but the stacked arguments (where it says), and each object in a local that the code reads
// unchecked is nil or a pointer object reaching as far. A context that does not fit would
// have its words written past the frame, read past its contents, or the code read below the
// stack's top or past an object: it cannot resume.
// (Inline: every frame rebuilt from a stable context asks.)
inline bool contextFitsFrame(const ObjectHeader* h, const MethodFrame& frame, const ResumeNeeds* needs) {
  const oop* body = bodyOf(h);
  oop depth = body[ctxDepth], contents = body[ctxContents];
  if (!isSmallInteger(depth) || smallIntegerValue(depth) < 0) return false;
  uint64_t d = uint64_t(smallIntegerValue(depth));
  uint64_t least = uint64_t(frame.numArgs) + frame.numTemps;
  if (frame.hasPrimitive && body[ctxPc] == smallIntegerFor(4)) least++;
  bool holds = contents != nilOop() && contents != 0 && isHeapObject(contents) && hasPtrs(headerOf(contents));
  uint64_t held = holds ? bodyWordsOf(headerOf(contents)) : 0;
  if (d < least || d > frame.room || d > held) return false;
  if (needs == nullptr) return true;
  uint64_t stacked = frame.numArgs >= 3 ? frame.numArgs - 2 : 0;
  if (needs->frameWords != frameWordsUnsaid && d != needs->frameWords + stacked) return false;
  return d == 0 || holdersReach(bodyOf(headerOf(contents)), d, *needs);
}
