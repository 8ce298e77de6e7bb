// Object memory: loading: what the loaded classes, their instances and their method
// dictionaries must hold before running may rely on them. Owns loadedClassUse.
// Prefix: none (beginClassUse, noteClassUse, checkLoadedClasses, selectorArity).
#pragma once
#include <cstdint>

#include "mman/mmObject.h"
#include "mman/mmSysOop.h"

// The loader's checks of what running relies on. The benchmarks build the program once more
// without them (TESSEL_UNCHECKED_LOAD) to time what they cost.
#ifdef TESSEL_UNCHECKED_LOAD
constexpr bool loadChecks = false;
#else
constexpr bool loadChecks = true;
#endif

// The loader's passes over the object tables and past space note every live header under
// its class index; once the class table is attached, every index noted must name a sound
// class whose format fits all its instances ("each instance fits its class"), and every
// class that has an identity hash must sit at that class index, where instances made from
// it will look for it ("a class's hash is its index"). One record per class index, in a
// mapping whose untouched pages cost nothing:
//
//   kinds   bit 8 noted; bits 0-7 the kinds met among the instances with a body, one bit
//           each (bit k for kind k)
//   fewest  ~(fewest body words of any instance); 0 while none is noted
//   hashed  instances with an identity hash
//   listed  classes in the class table, under their own hash, that are instances
//
// An instance's kind is three header flags:
//
//   bit 2 hasPtrs | bit 1 ephemeronNotWeak | bit 0 isGCSpecial
//
// A weak or ephemeron class has instances of two kinds: those its format makes, and plain
// pointer objects, which a collector leaves when it queues an ephemeron and primitives 467
// and 468 when they make one ordinary. Every other class has one kind.
struct ClassUse {
  uint32_t kinds;
  uint32_t fewest;
  uint32_t hashed;
  uint32_t listed;
};
enum : uint32_t { classUseNoted = 1u << 8, classUseKinds = 0xFF };

extern ClassUse* loadedClassUse;     // one record per class index (2^20), or null
extern uint32_t highestClassUse;     // the highest class index noted
extern uint64_t loadedRemembered;    // headers noted with inRt, the class-table pages aside

// The kind bits of a header's flags, as ClassUse draws them.
inline uint32_t instanceKindOf(uint64_t flags) {
  return uint32_t((flags >> 22) & 3) | uint32_t((flags >> 61) & 4);
}

// Contexts are checked one by one: their slots say how a frame is rebuilt. So are the
// Semaphores, whose waiting Processes the scheduler walks, and the closures, whose slots a
// block's code reads unchecked when it is valued.
void noteContext(const ObjectHeader* h);
void noteSemaphore(const ObjectHeader* h);
void noteClosure(const ObjectHeader* h);

// Notes h (live, class index non-zero) with words body words; a body in large or fixed
// space counts as one word, its length being known only later and not mattering here.
inline void noteClassUse(const ObjectHeader* h, uint64_t words) {
  if (!loadChecks) return;
  uint32_t tag = classTagOf(h);
  ClassUse& u = loadedClassUse[tag];
  uint32_t kind = instanceKindOf(h->flags);
  u.kinds |= classUseNoted | (words != 0 ? 1u << kind : 0);
  uint32_t inverted = ~uint32_t(words < 0xFFFFFFFFu ? words : 0xFFFFFFFEu);
  if (inverted > u.fewest) u.fewest = inverted;
  u.hashed += (h->flags & hashMask) != 0;
  loadedRemembered += (h->flags & inRtBit) != 0 && tag != classIndexClassTablePage;
  if (tag > highestClassUse) highestClassUse = tag;
  if (isContextClassTag(tag)) noteContext(h);
  else if (tag == classIndexSemaphore) noteSemaphore(h);
  else if (tag == classIndexBlockClosure) noteClosure(h);
}

// A fresh record for every class index (the previous load's mapping given back first).
void beginClassUse();
// After the class table is attached (its pages and the registry checked): every class index
// noted, and the immediates' classes, name sound classes that their instances fit; every
// entry of the class table is the empty-slot marker, nil, or a sound class under its own
// hash, and no other class has a hash; each table class's superclass chain ends at nil
// through sound classes, each keeping its superclass's named slots; every method dictionary
// on them holds compiled methods of that class whose header (and their blocks') the lookup
// and the translator can read and whose argument count is its selector's; every context can
// be made a frame again; every Semaphore's waiters are Processes linked from first to last,
// each naming it as its list, with nil or a context to resume; every closure's method is a
// block's whose copied values it holds. Else "Bad oop contained in image".
// Gives the records back.
void checkLoadedClasses();

// The argument count a selector's text implies (a keyword's colons, 1 for a binary
// selector), or -1 when the selector is no byte object with text.
int selectorArity(oop selector);
