// Object memory: compiled methods: the frame a header gives its method, and the fit's look
// into the objects in a context's locals (the decoder and the rest of the fit are inline in
// the header). Owns nothing global. Prefix: none (methodFrameOf, holdersReach).
#include "mman/mmMethodHeader.h"

// A slot that names an object: 0 is a slot no reference was ever stored in.
static bool namesObject(oop o) { return o != 0 && isHeapObject(o); }

MethodFrame methodFrameOf(const MethodLayout& method) {
  const MethodHeader& h = method.header;
  return {h.numArgs, h.numTemps, frameRoom(methodFrameSize(h.frameSize, h.numTemps, h.contextReceiver)),
          method.primitive >= 0};
}

bool holdersReach(const oop* words, uint64_t depth, const ResumeNeeds& needs) {
  for (uint64_t i = 0; i < depth && i < needs.locals; i++) {
    uint32_t reach = needs.reach[i];
    oop holder = words[i];
    if (reach == 0 || (holder == nilOop() && i + 1 != needs.checkedLocal)) continue;
    if (!namesObject(holder) || !hasPtrs(headerOf(holder)) || bodyWordsOf(headerOf(holder)) < reach) return false;
  }
  return true;
}
