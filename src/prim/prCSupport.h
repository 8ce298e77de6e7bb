// C interface: working with C memory without a call: C heap blocks, copies between objects
// and C memory, single C values at an address or a struct field, C strings to platform
// strings, kind sizes (primitives 335, 382, 384, 385, 392, 393, 396-399, 480-486, 490, 491).
// Owns no global record. Prefix: none (cValueAt, cValueIn, cValueStore, initCSupportPrimitives).
#pragma once
#include <cstdint>

#include "mman/mmObject.h"

// cValueAt's answers besides an object.
enum : uint64_t { cValueNoSpace = 0, cValueInvalid = 2, cValueFaulted = 4 };

// The C value of kind2 at address as an object; kind1 (0..34) is only range-checked.
// Pointer results (kind2 13) are new instances of resultClass holding the address in slot 0
// and descriptor in slot 1. cValueNoSpace, cValueInvalid for a bad kind or address 0, or
// cValueFaulted when the address cannot be read (cValueFaultError then describes it).
oop cValueAt(uint64_t address, oop kind1, oop kind2, oop resultClass, oop descriptor);
// As cValueAt for kind k at p, in memory that is the engine's own (no guard), where the value
// is declared size bytes: cValueInvalid when that is not the kind's own size. resultClass is
// one isFixedPointerClass takes with 2 slots, or 0 (a pointer is then refused).
oop cValueIn(const void* p, uint32_t k, uint32_t size, oop resultClass, oop descriptor);
// Stores value as a C value of kind2 at address: value, 0 when it does not convert, or
// cValueFaulted when the address cannot be written.
oop cValueStore(uint64_t address, oop kind1, oop kind2, oop value);
// The error of the latest access that faulted: PrimErrorTable entry 17 carrying the signal
// and the address refused, as a fault inside a C call fails.
oop cValueFaultError();

// Fills the kind size table, then registers the C support primitives.
void initCSupportPrimitives();
