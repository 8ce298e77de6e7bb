// Translator: the native-method zone's upkeep that needs the translator: its start-up, send-site
// links, what collections and changed methods do to the zone, and listings. The zone itself
// is src/nzone/nmZone.h. Owns no global record. Prefix: nm, nMethod, print.
#pragma once
#include <cstdint>
#include <cstdio>

#include "mman/mmObject.h"
#include "nzone/nmZone.h"

// Lays out the zone over the code area and starts the translator's parts that live in it
// (primitive table, nmethod primitives, the translator's hooks, the glue thunks).
int initNMethods(uint64_t codeArea, uint64_t size);

// Listings.
void printNMethod(uint64_t block, FILE* stream);
void printNM(uint64_t block);
void dbPrintNMethod(uint64_t block);
void printNMAtPC(uint64_t pc);
void printNMZone();
void printUnlinkedNMethods();
void printNMethodsForVMethod(uint64_t method);

// ---- Collections ------------------------------------------------------------------------------
void invalidateNMethods();
void invalidatePostFreeNMethods();
void nmUpdateNewRefs();  // scavenger hook
int markNMethodsWithMarkedObjs();
int markNMethodsAsNotReferringTo(oop object);
void unlinkAndFreeUnmarkedNMethods(uint32_t anyUnmarked);

// ---- Send-site links -------------------------------------------------------------------------
// Entries of an nmethod's PC map that name places in its code.
enum NMapPlace : uint32_t { nmPlaceSite, nmPlaceNewLiteral, nmPlaceRelCall, nmPlaceProgram };
// Calls fn for every send site (at its return address, with its send type), new-space literal
// (its first byte), rel-call displacement (its first byte) and program address of the nmethod.
void nMethodMapDo(const NMethodHeader* nmethod,
                  void (*fn)(NMapPlace kind, uint64_t position, uint32_t sendType, void* data), void* data);
// The target nmethod (or PIC) a site linked to, or 0 when the site calls outside the zone.
uint64_t nmSiteTarget(uint64_t returnAddress, uint32_t sendType);
uint32_t indexForSelectorInNMethod(oop selector, const NMethodHeader* nmethod);
int nmInvalidateLinks(const NMethodHeader* nmethod);
int nmInvalidateLinksTo(const NMethodHeader* nmethod, oop selector);
int nmInvalidateLinksToFree(const NMethodHeader* nmethod);
int nmInvalidateLinksToUnmarked(const NMethodHeader* nmethod);
void nMethodRelocateLinks(const NMethodHeader* nmethod);
int nMethodRefersToMustScanNMethod(oop object);
int nMethodRefersTo(const NMethodHeader* nmethod, oop object, int mustScan);
int nmUpdateNewLiterals();
uint64_t nMethodUnlink(NMethodHeader* nmethod);

// Flushes when methods change (the lookup's side).
// A compiled method being replaced: its nmethods become unenterable and are freed, except one
// with an activation, which stays unlinked until the next sweep; the cache and the sites that
// called them forget them.
void nmFlushCachedCodeForMethod(oop method);
// A method for the selector was added or removed somewhere: every nmethod of it is unlinked.
void nmFlushLookupEntriesForSelector(oop selector);
void nmFlushLookupCache();

