// Translator: polymorphic inline caches: making closed and open PICs and their cases, their
// upkeep for the native-method zone's collection (npicOps) and their listings.
// Owns no global record (PICs are filed in the PIC table of allVToNTables). Prefix: pic, nPIC.
#pragma once
#include <cstdint>
#include <cstdio>

#include "mman/mmObject.h"
#include "nzone/nmLayout.h"

// The PIC layout and its accessors are in src/nzone/nmLayout.h.

// A closed PIC whose case 0 enters target0 (0: its own MNU path) for the site's own class,
// filed under selector; 0 when the zone is full.
uint64_t newClosedPIC(oop selector, uint32_t numArgs, uint64_t target0);
// Writes case k >= 1 of a closed PIC over its miss tail, and the tail after it; the caller
// counts the case and flushes the i-cache.
void setPICCase(uint64_t pic, uint32_t k, uint32_t classTag, uint64_t target);
// The open PIC of a selector, filed; 0 when the zone is full. findOpenPIC: the filed one, or 0.
uint64_t newOpenPIC(oop selector, uint32_t numArgs);
uint64_t findOpenPIC(oop selector);
// Gives the PIC its MNU path with dnu as its doesNotUnderstand: nmethod for the first MNU
// case, or merges a later case's into it (0 when they differ: looked up on entry).
void notePICMNUCase(uint64_t pic, uint64_t dnu);

// Hands the native-method zone's collection the PIC upkeep operations and its listings the
// PIC printer.
void initPICs();
// Listings: a PIC's header; the header and its cases; every PIC filed.
void printNPIC(uint64_t pic, FILE* stream);
void printEntireNPIC(uint64_t pic, FILE* stream);
void printPICSelectors(FILE* stream);
