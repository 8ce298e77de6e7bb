// The primitive table, filled by the primitive sets' registration functions.
// Owns primTable, defaultPrimEntry and primOrigins.
// Prefix: none (initPrimitiveTable, getPrimEntry, addPrimRows, addCPrimitive, ...).
#include "ext/exPrimTable.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "ext/exError.h"

PrimEntry* primTable[primSubTableEntries];
PrimEntry defaultPrimEntry = {0, 0, primKindVarArgC, 0, {0, 0, 0, 0, 0}};
// The registrant of every number that a table row entered, in sub-tables beside primTable's
// (whose 16-byte entries generated code indexes); 0 = none in that sub-table.
static PrimOrigin* primOrigins[primSubTableEntries];

// A table set up again leaves its old sub-tables where primSubTableAlloc put them.
void initPrimitiveTable() {
  defaultPrimEntry = PrimEntry{0, 0, primKindVarArgC, 0, {0, 0, 0, 0, 0}};
  for (PrimEntry*& sub : primTable) sub = nullptr;
  for (PrimOrigin*& sub : primOrigins) free(sub), sub = nullptr;
}

PrimEntry* getPrimEntry(uint64_t number) {
  if (number >= primNumberLimit) return &defaultPrimEntry;
  PrimEntry* sub = primTable[number >> 8];
  return sub == nullptr ? &defaultPrimEntry : sub + (number & 255);
}

static PrimEntry* newPrimSubTable() {
  PrimEntry* sub = reinterpret_cast<PrimEntry*>(primSubTableAlloc(primSubTableEntries * sizeof(PrimEntry)));
  if (sub == nullptr)
    doReportError("Can't allocate primitive sub-table", errFatal | errCauseLimit,
                  "src/tran/tprim", __LINE__);
  for (uint32_t i = 0; i < primSubTableEntries; i++) sub[i] = defaultPrimEntry;
  return sub;
}

void addPrimitiveWithParams(uint32_t number, const void* function, uint8_t numArgs,
                            uint8_t kind, uint8_t flag) {
  PrimEntry*& sub = primTable[number >> 8];
  if (sub == nullptr) sub = newPrimSubTable();
  PrimEntry* e = sub + (number & 255);
  e->function = reinterpret_cast<uint64_t>(function);
  e->numArgs = numArgs;
  e->kind = kind;
  e->flag = flag;
}

void addCPrimitive(uint32_t number, const void* function, uint8_t numArgs) {
  addPrimitiveWithParams(number, function, numArgs, primKindC, 0);
}
void addVarArgCPrimitive(uint32_t number, const void* function) {
  addPrimitiveWithParams(number, function, 0, primKindVarArgC, 0);
}
void addVarArgUPrimitive(uint32_t number, const void* function) {
  addPrimitiveWithParams(number, function, 0, primKindVarArgUser, 0);
}
void addVarArgCPrimitiveForRange(uint32_t first, uint32_t limit, const void* function) {
  for (uint32_t n = first; n < limit; n++) addVarArgCPrimitive(n, function);
}

PrimOrigin primOrigin(uint32_t number) {
  const PrimOrigin* sub = number < primNumberLimit ? primOrigins[number >> 8] : nullptr;
  return sub != nullptr ? sub[number & 255] : PrimOrigin{nullptr, nullptr, nullptr, nullptr};
}

static PrimOrigin* originSlot(uint32_t number) {
  PrimOrigin*& sub = primOrigins[number >> 8];
  if (sub == nullptr) sub = static_cast<PrimOrigin*>(calloc(primSubTableEntries, sizeof(PrimOrigin)));
  if (sub == nullptr)
    doReportError("Can't allocate primitive origins", errFatal | errCauseLimit, "src/ext/exPrimTable", __LINE__);
  return sub + (number & 255);
}

static void refuseSecondRegistration(const PrimOrigin& first, const PrimRow& row, const char* file) {
  char message[700];
  snprintf(message, sizeof message, "Primitive %u registered twice: %.200s (%.100s), then %.200s (%.100s)",
           row.number, first.name, first.file, row.name, file);
  doReportError(message, errFatal | errCauseVMBug, "src/ext/exPrimTable", __LINE__);
}

static bool isRegistrant(const char* name, const char* file, const PrimRow& row, const char* rowFile) {
  return file != nullptr && strcmp(file, rowFile) == 0 && strcmp(name, row.name) == 0;
}

// A set that registers again (the sets run again over a table not set up anew, as tests do)
// meets its own rows, or the replacing rows that took its numbers: no second registrant.
static bool isSameRegistrant(const PrimOrigin& origin, const PrimRow& row, const char* file) {
  return isRegistrant(origin.name, origin.file, row, file) || isRegistrant(origin.formerName, origin.formerFile, row, file);
}

// Called by each primitive set's registration function at start-up. A number counts as taken
// when a row entered it; a row that replaces one on purpose says so.
void addPrimRows(const PrimRow* rows, uint64_t count, const char* file) {
  for (uint64_t i = 0; i < count; i++) {
    const PrimRow& row = rows[i];
    if (row.number >= primNumberLimit) {
      doReportError("Primitive number out of range", errFatal | errCauseVMBug, "src/ext/exPrimTable", __LINE__);
      continue;
    }
    PrimOrigin* origin = originSlot(row.number);
    if (origin->file != nullptr && row.replaces == 0 && !isSameRegistrant(*origin, row, file))
      refuseSecondRegistration(*origin, row, file);
    addPrimitiveWithParams(row.number, row.function, row.numArgs, row.kind, 0);
    bool again = origin->file != nullptr && isSameRegistrant(*origin, row, file);
    if (origin->file == nullptr || again)
      *origin = PrimOrigin{row.name, file, origin->formerName, origin->formerFile};
    else
      *origin = PrimOrigin{row.name, file, origin->name, origin->file};
  }
}
