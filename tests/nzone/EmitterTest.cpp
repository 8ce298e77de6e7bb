// Emitters outside the code corpus, against their encodings in the instruction set manual.
#include <gtest/gtest.h>

#include <vector>

#include "nzone/cgenx86_64.h"

// mov dword [base+disp], imm32: REX.B for r8-r15, SIB 24 under an rsp/r12 base, disp8 0 under
// an rbp/r13 base, disp32 past a byte.
TEST(Emitter_MovM32I32, EachBaseAndDisplacementForm) {
  struct Case {
    int base;
    int32_t disp;
    std::vector<uint8_t> bytes;
  };
  const Case cases[] = {
      {rAX, 0, {0xC7, 0x00, 0x44, 0x33, 0x22, 0x11}},
      {rSP, 4, {0xC7, 0x44, 0x24, 0x04, 0x44, 0x33, 0x22, 0x11}},
      {rBP, 0, {0xC7, 0x45, 0x00, 0x44, 0x33, 0x22, 0x11}},
      {rR12, 0x200, {0x41, 0xC7, 0x84, 0x24, 0x00, 0x02, 0x00, 0x00, 0x44, 0x33, 0x22, 0x11}},
      {rR13, -8, {0x41, 0xC7, 0x45, 0xF8, 0x44, 0x33, 0x22, 0x11}},
  };
  for (const Case& c : cases) {
    uint8_t buffer[16] = {};
    uint8_t* end = emitMovM32I32(buffer, c.base, c.disp, 0x11223344);
    EXPECT_EQ(std::vector<uint8_t>(buffer, end), c.bytes) << "base " << c.base << " disp " << c.disp;
  }
}
