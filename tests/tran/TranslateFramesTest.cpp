// The frame a method's header gives it (what the loader judges a saved context by) against
// the frame its translation gets (what the stack zone and the mapping of a pc judge the same
// context by): the kernel's methods, the test class's, and headers at the edges of the rule.
#include <gtest/gtest.h>

#include "mman/mmMethodHeader.h"
#include "nzone/nmLayout.h"
#include "tran/translatorZone.h"

namespace {

class Translate_Frames : public TranslatorZone {
 protected:
  std::vector<MkMethod> assembled() override {
    MkHeaderFields contextTemps, temps10, temps11, temps253, frame13, frameless;
    contextTemps.numTemps = 20;
    contextTemps.contextReceiver = true;  // a frame size of 0 is 12 for it, whatever its temporaries
    temps10.numTemps = 10;
    temps11.numTemps = 11;
    temps253.numTemps = 253;              // the most a frame byte holds with them
    frame13.numArgs = 2;
    frame13.frameSize = 13;
    for (MkHeaderFields* f : {&temps10, &temps11, &temps253, &frameless}) f->forceLong = true;
    MkHeaderFields prim;
    prim.numArgs = 1;
    prim.numTemps = 1;
    struct Row {
      const char* selector;
      const MkHeaderFields& fields;
      std::vector<uint8_t> code;
    } rows[] = {
        {"contextTemps", contextTemps, {0x60}}, {"temps10", temps10, {0x60}},
        {"temps11", temps11, {0x60}},           {"temps253", temps253, {0x60}},
        {"frame13:a:", frame13, {0x60}},        {"frameless", frameless, {0x60}},  // returns self: frameless
        {"prim:", prim, {0xFE, 0x01, 0x2C, 0x60}},
    };
    std::vector<MkMethod> methods;
    for (const Row& r : rows) {
      methods.push_back(mkAssemble(r.fields, r.code, {}));
      methods.back().selector = r.selector;
    }
    return methods;
  }
};

TEST_F(Translate_Frames, EveryHeaderGivesTheFrameItsTranslationGets) {
  ASSERT_GT(built.methods.size(), 50u);
  for (const auto& [record, method] : built.methods) {
    SCOPED_TRACE(record->className + ">>" + record->selector + (record->isBlock ? " [block]" : ""));
    MethodLayout layout;
    ASSERT_TRUE(decodeMethod(method, &layout));
    uint64_t nm = nmTranslate(method, 0, nullptr);
    ASSERT_GE(nm, lookupResultLimit);
    MethodFrame byHeader = methodFrameOf(layout), byCode = nmFrameOf(reinterpret_cast<const NMethodHeader*>(nm));
    nMethodDealloc(reinterpret_cast<NMethodHeader*>(nm));
    EXPECT_EQ(byHeader.numArgs, byCode.numArgs);
    EXPECT_EQ(byHeader.numTemps, byCode.numTemps);
    EXPECT_EQ(byHeader.room, byCode.room);
    EXPECT_EQ(byHeader.hasPrimitive, byCode.hasPrimitive);
  }
}

}  // namespace
