// The primitive table: numbers 0..65535 in 256 sub-tables of 256 entries, filled at start-up
// by every primitive set's registration function. Owns primTable and defaultPrimEntry.
// Prefix: none (initPrimitiveTable, getPrimEntry, addPrimRows, addCPrimitive and its siblings).
#pragma once
#include <cstdint>

// PrimKind: how the method prologue reaches the primitive.
enum PrimKind : uint8_t {
  primKindC = 0,           // C function, glue by argument count
  primKindTranslated = 1,  // function is a translated-primitive record
  primKindUser = 2,        // user primitive
  primKindVarArgC = 3,     // variable-argument C function; with function 0 "no primitive"
  primKindVarArgUser = 4,  // variable-argument user primitive
};

// One entry per number; generated code indexes the table in 16-byte steps.
struct PrimEntry {
  uint64_t function;  // C function address, or the translated-primitive record; 0 = none
  uint8_t numArgs;    // argument count (0 for the variable-argument kinds)
  uint8_t kind;       // PrimKind
  uint8_t flag;       // copied from a translated-primitive record, else 0
  uint8_t pad[5];     // unused
};
static_assert(sizeof(PrimEntry) == 16, "a primitive entry is 16 bytes");

// A translated primitive's fast path is emitted inline at the start of its method's nmethod;
// what it does not finish goes to the C primitive the table held before (the record's
// cFunction) through the ordinary primitive glue. Records are entered in the table as kind 1
// with the record's address as the function.
struct TranslatedPrimRecord;
// Emits the inline code at `at` and answers the new position. Registers: receiver (and
// result) rbx, the last two arguments r12 and r13. Where the inline path gives up it ends in
// the fallback call (inlineFailure 0) or in mov r15, 0 falling through into the code that
// follows (inlineFailure 1: the method pops the error anyway).
typedef uint8_t* (*TxPrimGenerator)(uint8_t* at, const TranslatedPrimRecord* record, int inlineFailure);
struct TranslatedPrimRecord {
  uint16_t number;          // 0 ends a table
  uint8_t arity;            // bits 0-4 argument count (4 or more: "many"), bits 5-7 level
  uint8_t flag;             // handed to the primitive table entry
  TxPrimGenerator generator;  // null: no translated form; the number stays a C primitive
  const void* glue;         // PrimGlueTable entry of the fallback; filled at registration
  const void* cFunction;    // the fallback; captured at the first registration
};
static_assert(sizeof(TranslatedPrimRecord) == 32, "a translated-primitive record is 32 bytes");

enum : uint32_t {
  primNumberLimit = 65536,
  primSubTableEntries = 256,
};

extern PrimEntry* primTable[primSubTableEntries];  // sub-table per number >> 8, 0 = absent
extern PrimEntry defaultPrimEntry;                 // stands for every unregistered number

// Hook: where a new sub-table goes, bytes long, or 0 when there is no room. Generated code
// addresses entries as 32-bit constants, so the translator serves it from the native-method
// zone's permanent area (defined in src/nzone/nmZone.cpp).
extern uint64_t (*const primSubTableAlloc)(uint64_t bytes);

void initPrimitiveTable();
PrimEntry* getPrimEntry(uint64_t number);
void addPrimitiveWithParams(uint32_t number, const void* function, uint8_t numArgs,
                            uint8_t kind, uint8_t flag);
void addCPrimitive(uint32_t number, const void* function, uint8_t numArgs);
void addVarArgCPrimitive(uint32_t number, const void* function);
void addVarArgUPrimitive(uint32_t number, const void* function);
void addVarArgCPrimitiveForRange(uint32_t first, uint32_t limit, const void* function);

// ---- Registration tables ------------------------------------------------------------------
// Each source file that has primitives lists them in one table of rows and enters it with one
// addPrimRows call at start-up. A number is registered once: a second row for a taken number
// is a fatal report naming both registrants, unless the row says that it replaces the earlier
// one (a platform binding that takes over numbers reserved by a more general set).

struct PrimRow {
  uint32_t number;       // primitive number
  const void* function;  // the C function
  uint8_t numArgs;       // argument count (0 for the variable-argument kinds)
  uint8_t kind;          // PrimKind: primKindC or primKindVarArgC
  uint8_t replaces;      // 1: the number was registered earlier and this row takes it over
  const char* name;      // what the primitive does, as the listing shows it
};

// Who registered a number: the row's name and the registering file; both 0 when none did.
struct PrimOrigin {
  const char* name;
  const char* file;
  const char* formerName;  // the registrant a replacing row took the number from, else 0
  const char* formerFile;
};

enum : uint8_t { primRowReplaces = 1 };

template <class R, class... A>
PrimRow cPrim(uint32_t number, R (*function)(A...), uint8_t numArgs, const char* name, uint8_t replaces = 0) {
  return PrimRow{number, reinterpret_cast<const void*>(function), numArgs, primKindC, replaces, name};
}
template <class R, class... A>
PrimRow varArgPrim(uint32_t number, R (*function)(A...), const char* name, uint8_t replaces = 0) {
  return PrimRow{number, reinterpret_cast<const void*>(function), 0, primKindVarArgC, replaces, name};
}

// Enters rows[0 .. count) for file (a path from the top of the tree); a taken number without
// primRowReplaces is fatal (code errFatal | errCauseVMBug).
void addPrimRows(const PrimRow* rows, uint64_t count, const char* file);
template <uint64_t N>
void addPrimRows(const PrimRow (&rows)[N], const char* file) {
  addPrimRows(rows, N, file);
}
PrimOrigin primOrigin(uint32_t number);
