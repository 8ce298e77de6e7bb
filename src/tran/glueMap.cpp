// Translator: the glue thunks (see glueMap.h).
#include "tran/glueMap.h"

#include "nzone/cgenx86_64.h"
#include "nzone/nmZone.h"
#include "stack/glue.h"
#include "tran/taux.h"
#include "tran/tmain.h"

GlueMapPair glueMap[glueMapCapacity];
int glueMapCount;

static const char* const glueMapFile = __FILE__;

// A call or jump's displacement counts from the end of its instruction, at most 16 bytes on.
bool glueInReach(uint64_t address) {
  const int64_t reach = int64_t(1) << 31;
  return int64_t(address - minNZonePC) < reach - 16 && int64_t(maxNZonePC - address) < reach - 16;
}

// The return address is assembled on the stack from two 32-bit halves, then taken by ret.
uint8_t* genGlueThunk(uint8_t* at, uint64_t pairIndex, int) {
  uint64_t glue = glueMap[pairIndex].glue;
  at = emitPushI32(at, int32_t(uint32_t(glue)));            // low half, sign-extended
  at = emitMovM32I32(at, rSP, 4, uint32_t(glue >> 32));     // high half over the extension
  return emitRet(at);                                       // jump to the glue routine
}

void initGlueMapFor(const uint64_t* routines, int count) {
  glueMapCount = 0;
  for (int i = 0; i < count; i++) {
    if (glueInReach(routines[i])) continue;
    if (glueMapCount == glueMapCapacity) TAbortFunc("glueMap too small", -1, nullptr, glueMapFile, __LINE__);
    glueMap[glueMapCount++] = {0, routines[i]};
  }
  for (int i = glueMapCount - 1; i >= 0; i--)
    glueMap[i].thunk = uint64_t(tGenerate1(genGlueThunk, uint64_t(i), i, "gluemap"));
}

void initGlueMap() {
#define GLUE_ADDRESS(name, ...) glueAddress(name),
  static const uint64_t routines[] = {GLUE_ENTRIES(GLUE_ADDRESS) GLUE_EXITS(GLUE_ADDRESS)};
#undef GLUE_ADDRESS
  initGlueMapFor(routines, int(sizeof routines / sizeof routines[0]));
}
