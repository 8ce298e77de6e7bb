// Primitive table: default entries, sub-table creation and the registration forms.
#include <gtest/gtest.h>

#include <string>

#include "ext/exPrimTable.h"
#include "support/testFiles.h"
#include "tran/tprim.h"

namespace {

// Only this int's address is used, as a function value that is stored and compared, never called.
int dummyPrimitive;
const void* fn = &dummyPrimitive;

// A default entry has no function, no arguments, the var-arg C kind and no flag.
bool isDefault(const PrimEntry* e) { return e->function == 0 && e->numArgs == 0 && e->kind == primKindVarArgC && e->flag == 0; }

TEST(PrimTable_Lookup, AnswersTheDefaultEntryForUnregisteredNumbers) {
  initPrimitiveTable();
  // Numbers past 65535 and unregistered numbers answer the one shared default entry. 0 is only
  // checked to look like a default.
  EXPECT_EQ(getPrimEntry(65536), &defaultPrimEntry);
  EXPECT_EQ(getPrimEntry(~0ull), &defaultPrimEntry);
  EXPECT_EQ(getPrimEntry(323), &defaultPrimEntry);
  EXPECT_TRUE(isDefault(getPrimEntry(0)));
}

TEST(PrimTable_Registration, FillsANewSubTableWithDefaultsAndOverwrites) {
  initPrimitiveTable();
  addCPrimitive(0x1234, fn, 2);
  const PrimEntry* e = getPrimEntry(0x1234);
  EXPECT_NE(e, &defaultPrimEntry);
  EXPECT_EQ(e->function, reinterpret_cast<uint64_t>(fn));
  EXPECT_EQ(e->numArgs, 2);
  EXPECT_EQ(e->kind, primKindC);
  // Registering 0x1234 fills its whole 0x1200..0x12FF sub-table with defaults, and its entries lie
  // next to each other in memory.
  for (uint32_t n = 0x1200; n < 0x1300; n++)
    if (n != 0x1234) { EXPECT_TRUE(isDefault(getPrimEntry(n))) << n; }
  EXPECT_EQ(getPrimEntry(0x1235), e + 1);
  // Each later form rewrites the same entry in place. The var-arg form sets numArgs back to 0.
  addUPrimitive(0x1234, fn, 1);
  EXPECT_EQ(e->kind, primKindUser);
  EXPECT_EQ(e->numArgs, 1);
  addVarArgUPrimitive(0x1234, fn);
  EXPECT_EQ(e->kind, primKindVarArgUser);
  EXPECT_EQ(e->numArgs, 0);
  addPrimitiveWithParams(65535, fn, 3, primKindTranslated, 9);
  EXPECT_EQ(getPrimEntry(65535)->flag, 9);
}

TEST(PrimTable_Range, RegistersEveryNumberBelowTheLimit) {
  initPrimitiveTable();
  // The upper bound is excluded: 250..259 are registered, 260 is not, and an equal pair registers
  // nothing.
  addVarArgCPrimitiveForRange(250, 260, fn);
  EXPECT_TRUE(isDefault(getPrimEntry(249)));
  for (uint32_t n = 250; n < 260; n++) {
    EXPECT_EQ(getPrimEntry(n)->function, reinterpret_cast<uint64_t>(fn));
    EXPECT_EQ(getPrimEntry(n)->kind, primKindVarArgC);
  }
  EXPECT_TRUE(isDefault(getPrimEntry(260)));
  addVarArgCPrimitiveForRange(300, 300, fn);
  EXPECT_TRUE(isDefault(getPrimEntry(300)));
}

uint64_t firstPrimitive(uint64_t receiver) { return receiver; }
uint64_t secondPrimitive(uint64_t receiver, uint64_t) { return receiver; }

// A set that registers again keeps its numbers; a row that says it replaces takes a number
// over; any other second registrant ends the start with a report naming both.
TEST(PrimTable_Rows, ASecondRegistrantIsFatalUnlessItReplaces) {
  initPrimitiveTable();
  const PrimRow first[] = {cPrim(0x1234, firstPrimitive, 0, "first thing")};
  addPrimRows(first, "src/a.cpp");
  // The same set from the same file again is not a clash.
  addPrimRows(first, "src/a.cpp");
  const PrimRow takeOver[] = {cPrim(0x1234, secondPrimitive, 1, "taken over", primRowReplaces),
                              varArgPrim(0x1235, firstPrimitive, "variable")};
  addPrimRows(takeOver, "src/b.cpp");
  const PrimEntry* e = getPrimEntry(0x1234);
  EXPECT_EQ(e->function, reinterpret_cast<uint64_t>(secondPrimitive));
  EXPECT_EQ(e->numArgs, 1);
  EXPECT_EQ(e->kind, primKindC);
  EXPECT_EQ(getPrimEntry(0x1235)->kind, primKindVarArgC);
  EXPECT_STREQ(primOrigin(0x1234).file, "src/b.cpp");
  EXPECT_STREQ(primOrigin(0x1234).name, "taken over");
  // An unregistered number has no origin file.
  EXPECT_EQ(primOrigin(0x1236).file, nullptr);

  const PrimRow clash[] = {cPrim(0x1234, firstPrimitive, 0, "clash")};
  std::string report;
  EXPECT_FATAL_REPORT(addPrimRows(clash, "src/c.cpp"), 9, report);
  // 4660 is 0x1234 in decimal, and the report names the current holder before the newcomer.
  EXPECT_NE(report.find("Primitive 4660 registered twice: taken over (src/b.cpp), then clash (src/c.cpp)"),
            std::string::npos)
      << report;
}

}  // namespace
