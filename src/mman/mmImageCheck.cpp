// Object memory: loading: the classes, instances and method dictionaries running relies on.
// Owns loadedClassUse and highestClassUse.
// Prefix: none (beginClassUse, checkLoadedClasses, selectorArity).
#include "mman/mmImageCheck.h"

#include <unordered_set>
#include <vector>

#include "ext/exError.h"
#include "ext/exInit.h"
#include "ext/exOption.h"
#include "ext/platform.h"
#include "mman/mmHooks.h"
#include "mman/mmImageLoad.h"
#include "mman/mmMethodHeader.h"
#include "mman/mmSysOop.h"

ClassUse* loadedClassUse;
uint32_t highestClassUse;
uint64_t loadedRemembered;

static uint64_t classUseBytes;                          // the mapping holding loadedClassUse
static std::vector<const ObjectHeader*> loadedContexts;    // every context met
static std::vector<const ObjectHeader*> loadedSemaphores;  // every Semaphore met
static std::vector<const ObjectHeader*> loadedClosures;    // every closure met

void noteContext(const ObjectHeader* h) { loadedContexts.push_back(h); }
void noteSemaphore(const ObjectHeader* h) { loadedSemaphores.push_back(h); }
void noteClosure(const ObjectHeader* h) { loadedClosures.push_back(h); }

static void releaseClassUse() {
  if (loadedClassUse != nullptr) pdUnmapMemory(classUseBytes, loadedClassUse);
  loadedClassUse = nullptr;
}

// Anonymous memory comes zeroed and is backed only where a record is written: the class
// indices in use are few and low.
void beginClassUse() {
  if (!loadChecks) return;
  releaseClassUse();
  highestClassUse = 0;
  loadedRemembered = 0;
  loadedContexts.clear();
  loadedSemaphores.clear();
  loadedClosures.clear();
  void* map = pdMapMemory(uint64_t(classIndexLimit) * sizeof(ClassUse), 0, 0, pdProtRead | pdProtWrite, &classUseBytes);
  if (map == nullptr) {
    doReportError("Insufficient memory.", errFatal | errNoHeap, SOURCE_NAME, __LINE__);
    vmExit(qrxErrorStatus);  // not reached: the report is Fatal
  }
  loadedClassUse = static_cast<ClassUse*>(map);
}

// A slot that names an object: 0 is a slot no reference was ever stored in.
static bool namesObject(oop o) { return o != 0 && isHeapObject(o); }

int selectorArity(oop selector) {
  if (!namesObject(selector) || hasPtrs(headerOf(selector))) return -1;
  const ObjectHeader* h = headerOf(selector);
  uint64_t n = byteSizeOf(h);
  if (n == 0 || h->dataPtr == 0) return -1;
  const uint8_t* text = reinterpret_cast<const uint8_t*>(h->dataPtr);
  uint8_t c = text[0];
  if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_')) return 1;
  int colons = 0;
  for (uint64_t i = 0; i < n; i++) colons += text[i] == ':';
  return colons;
}

// ---- Classes by their shape --------------------------------------------------------------

// An object whose slots superclass, method dictionary and format may be read, the format
// being a SmallInteger.
static bool hasClassShape(oop o) {
  if (!namesObject(o) || !isSoundLoadedObject(o)) return false;
  const ObjectHeader* h = headerOf(o);
  return hasPtrs(h) && h->dataPtr != 0 && bodyWordsOf(h) > classFormatSlot &&
         isSmallInteger(bodyOf(h)[classFormatSlot]);
}

// The class-table slot of index, or 0 for a missing page.
static oop tableClassAt(uint32_t index) {
  if (index >= classIndexLimit || classTable[index >> 10] == nullptr) return 0;
  return classAt(index);
}

// Instances take their class index from the class's identity hash: a class with one must
// sit at that index (the hybrid-context indices 8 to 10 may hold another class).
static bool hashNamesItsSlot(oop cls, uint32_t index) {
  uint32_t hash = hashOf(headerOf(cls));
  if (index >= classIndexHybridMethodContext && index <= classIndexHybridMethodContext + 2) return true;
  return hash == index;
}

// Instances of a class with this format: the kinds of header flags they may carry
// (non-indexable instances always hold pointers; those of a weak or ephemeron class may have
// been made ordinary) and whether their body holds at least the named slots.
static uint32_t allowedKindsOf(uint64_t format) {
  uint64_t flags = headerFlagsForFormat(format);
  if (!(format & formatIndexable)) flags |= hasPtrsBit;
  uint32_t kind = instanceKindOf(flags), ordinary = instanceKindOf(flags & hasPtrsBit);
  return (1u << kind) | ((kind & 1) != 0 ? 1u << ordinary : 0u);
}
static bool namedSlotsAreBody(uint64_t format) {
  return !(format & formatIndexable) || (format & formatPointers);
}

// Every instance noted under index fits the class there.
static bool instancesFit(uint32_t index, oop cls) {
  const ClassUse& u = loadedClassUse[index];
  uint64_t format = classFormatOf(cls);
  if ((u.kinds & classUseKinds & ~allowedKindsOf(format)) != 0) return false;
  uint64_t fewest = ~u.fewest;
  return !namedSlotsAreBody(format) || fewest >= formatNamedSlots(format);
}

// ---- Method dictionaries -----------------------------------------------------------------

// A literal that is a block method of home: a pointer object naming home as its third slot
// over a byte object, as the compiler lays block methods out among their home's literals and
// their enclosing blocks'.
static bool isBlockOf(oop literal, oop home) {
  if (!namesObject(literal) || !hasPtrs(headerOf(literal)) || bodyWordsOf(headerOf(literal)) < 3) return false;
  oop holder = bodyOf(headerOf(literal))[0];
  return bodyOf(headerOf(literal))[2] == home && namesObject(holder) && !hasPtrs(headerOf(holder));
}

// The block methods of home m, nested ones too, decode as blocks: a header the translator
// cannot read (a frame too big for its byte) is refused here rather than when the block is
// first made. Each block has one home and lies among one method's literals, so a sound image
// has each looked at once; deeper nesting than any compiler makes, or more blocks than the
// budget, is a cycle.
static bool blocksDecode(const MethodLayout& home, oop m) {
  struct Pending {
    const oop* literals;
    uint32_t count, depth;
  };
  static std::vector<Pending> pending;  // kept from one method to the next
  pending.assign(1, {home.literals, home.numLiterals, 0});
  uint32_t budget = 1u << 16;
  while (!pending.empty()) {
    Pending p = pending.back();
    pending.pop_back();
    for (uint32_t i = 0; i < p.count; i++) {
      if (p.literals[i] == m || !isBlockOf(p.literals[i], m)) continue;
      MethodLayout block;
      if (!decodeMethod(p.literals[i], &block) || !block.header.isBlock) return false;
      if (p.depth >= 255 || budget-- == 0) return false;
      pending.push_back({block.literals, block.numLiterals, p.depth + 1});
    }
  }
  return true;
}

// A compiled method of cls found under selector: the lookup answers it, its header (and its
// blocks') the lookup and the translator can read, and its argument count must be what the
// selector's senders push.
static bool isSoundMethod(oop m, oop selector, oop cls) {
  MethodLayout method;
  if (!decodeMethod(m, &method) || method.header.isBlock || slotOf(m, 1) != cls) return false;
  int arity = selectorArity(selector);
  return (arity < 0 || arity == method.header.numArgs) && blocksDecode(method, m);
}

// Nil, or a pointer object of (selector, method) pairs after its named slots (an empty one
// may have no body at all).
static bool isSoundDictionary(oop dict, oop cls) {
  if (dict == nilOop()) return true;
  if (!namesObject(dict) || !hasPtrs(headerOf(dict))) return false;
  const ObjectHeader* h = headerOf(dict);
  uint64_t named = formatNamedSlots(classFormatOf(classOfHeader(h))), words = bodyWordsOf(h);
  const oop* pairs = bodyOf(h);
  for (uint64_t i = named; i + 1 < words; i += 2) {
    oop m = pairs[i + 1];
    if (m != 0 && m != nilOop() && !isSoundMethod(m, pairs[i], cls)) return false;
  }
  return true;
}

// ---- Superclass chains -------------------------------------------------------------------

struct ChainCheck {
  std::unordered_set<oop> sound;  // classes whose whole chain was found sound
  uint64_t limit;                 // more links than there are class slots means a cycle
  std::vector<oop> walked;
};

// A superclass's methods read its named slots in the instances of cls unchecked: cls has at
// least as many, in its instances' bodies.
static bool keepsNamedSlotsOf(oop cls, oop super) {
  uint64_t named = formatNamedSlots(classFormatOf(super)), format = classFormatOf(cls);
  return named == 0 || (formatNamedSlots(format) >= named && namedSlotsAreBody(format));
}

// cls and its superclasses up to nil: each of class shape, sitting at the class index its
// hash names (or without one yet), keeping its superclass's named slots, its dictionary
// sound. A chain longer than the class table is a cycle.
static bool isSoundChain(oop cls, ChainCheck& c) {
  c.walked.clear();
  for (oop k = cls; k != nilOop(); k = superclassOf(k)) {
    if (c.sound.count(k) != 0) break;
    if (c.walked.size() > c.limit || !hasClassShape(k)) return false;
    uint32_t hash = hashOf(headerOf(k));
    if (hash != 0 && tableClassAt(hash) != k) return false;
    oop super = superclassOf(k);
    if (super != nilOop() && hasClassShape(super) && !keepsNamedSlotsOf(k, super)) return false;
    if (!isSoundDictionary(slotOf(k, 1), k)) return false;
    c.walked.push_back(k);
  }
  c.sound.insert(c.walked.begin(), c.walked.end());
  return true;
}

// ---- Contexts -----------------------------------------------------------------------------

// The receiver a method's code runs on: an instance of the method's class or of a subclass
// (an immediate's class sits at its tag). A block's is its closure: the block's method, the
// outer context or nil (which a return from the block follows), the copied values the
// block's first instruction reads.
static bool isSoundReceiver(oop receiver, oop method, bool block) {
  if (block) {
    if (!namesObject(receiver) || !hasPtrs(headerOf(receiver)) || bodyWordsOf(headerOf(receiver)) < 3) return false;
    oop outer = bodyOf(headerOf(receiver))[1];
    return bodyOf(headerOf(receiver))[0] == method &&
           (outer == nilOop() || (namesObject(outer) && isContextClassTag(classTagOf(headerOf(outer)))));
  }
  oop methodClass = slotOf(method, 1);
  if (!hasClassShape(methodClass) || receiver == 0) return false;
  uint32_t tag = isHeapObject(receiver) ? classTagOf(headerOf(receiver)) : uint32_t(receiver & oopTagMask);
  uint64_t limit = uint64_t(lastClassTablePageX + 1) * classTablePageSlots;
  for (oop c = tableClassAt(tag); c != 0 && c != nilOop() && limit-- > 0; c = superclassOf(c)) {
    if (!hasClassShape(c)) return false;
    if (c == methodClass) return true;
  }
  return false;
}

// A context's slots rebuild its frame: its method is translated (a block's method in a block
// context), its receiver is one the method runs on, its pc mapped (a stable context keeps a
// bytecode pc, 1 to one past its last bytecode, or none; a native one, negative, is no longer
// valid once loaded), its sender resumed on return, and its receiver, arguments and stack
// copied from the contents, which hold its depth of words: a stable context fits its
// method's frame (contextFitsFrame). Contexts the engine ended are saved as they were left
// and kept to less: a hybrid one (its frame was the saving process's: it reads as dead once
// loaded) and a stable one without a sender (made dead, or a dead hybrid one read) hold what
// their frame had copied, often nothing; the stack layer rebuilds no frame from words that do
// not fit it, it resumes such a context at the cannot-resume entry.
static bool isSoundContext(const ObjectHeader* h) {
  if (!hasPtrs(h) || bodyWordsOf(h) < contextNamedSlots) return false;
  const oop* body = bodyOf(h);
  MethodLayout method;
  if (!decodeMethod(body[ctxMethod], &method)) return false;
  bool block = classTagOf(h) == classIndexHybridBlockContext || classTagOf(h) == classIndexBlockContext;
  if (method.header.isBlock != block || !isSoundReceiver(body[ctxReceiver], body[ctxMethod], block)) return false;
  bool stable = classTagOf(h) > classIndexHybridBlockContext;
  oop pc = body[ctxPc];
  uint64_t bytecodeBytes = uint64_t(method.bytecodesEnd - method.bytecodes);
  if (stable && isSmallInteger(pc) && (smallIntegerValue(pc) < 1 || uint64_t(smallIntegerValue(pc)) > bytecodeBytes + 1))
    return false;
  oop sender = body[ctxSender];
  if (stable && sender != nilOop() && (!namesObject(sender) || !isContextClassTag(classTagOf(headerOf(sender)))))
    return false;
  bool ended = !stable || sender == nilOop();
  if (!ended) return contextFitsFrame(h, methodFrameOf(method), nullptr);
  if (!isSmallInteger(body[ctxDepth]) || smallIntegerValue(body[ctxDepth]) < 0) return false;
  uint64_t depth = uint64_t(smallIntegerValue(body[ctxDepth]));
  oop contents = body[ctxContents];
  if (contents == nilOop()) return depth == 0;
  return namesObject(contents) && hasPtrs(headerOf(contents)) && bodyWordsOf(headerOf(contents)) >= depth;
}

// ---- Closures -----------------------------------------------------------------------------

// The objects among a closure's copied values that its block reads unchecked (its copy of
// self, a shared-variable holder) reach as far as its instructions read them: nil, or pointer
// objects of as many slots. The copied values are the block's locals after its arguments and
// temporaries. (A context receiver's are read through the run time.)
static bool copiedValuesReach(const MethodLayout& block, uint64_t copied, oop values) {
  if (copied == 0 || block.header.contextReceiver) return true;
  static std::vector<uint32_t> reach;  // kept from one closure to the next
  uint32_t first = uint32_t(block.header.numArgs) + block.header.numTemps;
  reach.resize(first + copied);
  codeHooks.localReaches(block.bytecodes, block.bytecodesEnd, reach.data(), uint32_t(reach.size()));
  for (uint64_t i = 0; i < copied; i++) {
    oop v = copied == 1 ? values : slotOf(values, i);
    uint32_t r = reach[first + i];
    if (r != 0 && v != nilOop() && !(namesObject(v) && hasPtrs(headerOf(v)) && bodyWordsOf(headerOf(v)) >= r))
      return false;
  }
  return true;
}

// A closure a value may enter: its method a block's (a method's code expects another
// receiver), its outer context nil or a context, and the values its block copies when it
// begins where the copying code reads them: one held as itself, several in a pointer object
// holding as many, each reaching as far as the block reads it.
static bool isSoundClosure(const ObjectHeader* h) {
  if (!hasPtrs(h) || bodyWordsOf(h) < 3) return false;
  const oop* body = bodyOf(h);
  MethodLayout block;
  if (!decodeMethod(body[0], &block) || !block.header.isBlock) return false;
  oop outer = body[1];
  if (outer != nilOop() && !(namesObject(outer) && isContextClassTag(classTagOf(headerOf(outer))))) return false;
  bool copies = block.bytecodesEnd - block.bytecodes >= 2 && block.bytecodes[0] == methodCopyValues;
  uint64_t copied = copies ? block.bytecodes[1] : 0;
  oop values = body[2];
  if (copied >= 2 && !(namesObject(values) && hasPtrs(headerOf(values)) && bodyWordsOf(headerOf(values)) >= copied))
    return false;
  return copiedValuesReach(block, copied, values);
}

// ---- Processes ----------------------------------------------------------------------------

// A Process the scheduler may resume: its named slots, and a suspended context that is nil or
// a context (which the contexts' check covers).
static bool isSoundProcess(oop p) {
  if (!namesObject(p) || !hasPtrs(headerOf(p)) || bodyWordsOf(headerOf(p)) <= processMyList) return false;
  oop k = slotOf(p, processSuspendedContext);
  return k == nilOop() || (namesObject(k) && isContextClassTag(classTagOf(headerOf(k))));
}

// A Semaphore's list of waiting Processes: linked through their next links from the first
// to the last, each naming the Semaphore as its list, with no cycle (a second walker at half
// the pace would meet the first).
static bool isSoundProcessList(oop list) {
  if (!namesObject(list) || !hasPtrs(headerOf(list)) || bodyWordsOf(headerOf(list)) <= listLastLink) return false;
  oop last = nilOop(), slow = slotOf(list, listFirstLink);
  uint64_t steps = 0;
  for (oop p = slow; p != nilOop(); p = slotOf(p, processNextLink)) {
    if (!isSoundProcess(p) || slotOf(p, processMyList) != list) return false;
    if (++steps % 2 == 0) slow = slotOf(slow, processNextLink);
    if (steps > 1 && slow == slotOf(p, processNextLink)) return false;
    last = p;
  }
  return slotOf(list, listLastLink) == last;
}

// A pointer object of at least n slots.
static bool hasSlots(oop o, uint64_t n) {
  return namesObject(o) && hasPtrs(headerOf(o)) && headerOf(o)->dataPtr != 0 && bodyWordsOf(headerOf(o)) >= n;
}

// The ready lists of the scheduler an image was saved with, or 0: what reads as one (its
// active Process saved with a context) holds them in an Array. (Test heaps put other objects
// under the scheduler's registry slot; those are not followed.)
static oop savedReadyLists() {
  oop scheduler = sysOop(sysProcessor);
  if (!hasSlots(scheduler, schedulerActiveProcess + 1)) return 0;
  oop active = slotOf(scheduler, schedulerActiveProcess);
  if (!isSoundProcess(active)) return 0;
  oop k = slotOf(active, processSuspendedContext);
  if (!namesObject(k) || !isContextClassTag(classTagOf(headerOf(k)))) return 0;
  oop lists = slotOf(scheduler, schedulerReadyLists);
  return hasSlots(lists, 1) ? lists : 0;
}

// The waiters of every Semaphore, and the Processes of every ready list: the scheduler
// appends a Process after the last of its list (an empty list's last link must be nil too)
// and takes them from the first.
static bool processesHoldTogether() {
  for (const ObjectHeader* h : loadedSemaphores)
    if (!isSoundProcessList(oopOf(h))) return false;
  oop lists = savedReadyLists();
  for (uint64_t p = 0; lists != 0 && p < bodyWordsOf(headerOf(lists)); p++) {
    oop list = slotOf(lists, p);
    if (hasSlots(list, listLastLink + 1) && !isSoundProcessList(list)) return false;
  }
  return true;
}

// ---- The remembered table -----------------------------------------------------------------

// The remembered table lists exactly the objects flagged inRt (the class-table pages aside:
// the scavenger scans those through the table itself), each a live old or perm object, none
// twice. A flagged object left out would keep the old places of its new referents once a
// scavenge moved them; one listed unflagged would be listed again by the store check. Each
// entry's flag is cleared while it is counted, so that a second listing finds it clear, and
// set again after.
static bool rememberedTableHoldsTogether() {
  oop table = sysOop(sysRt);
  if (!namesObject(table) || !isSoundLoadedObject(table) || !hasPtrs(headerOf(table))) return false;
  oop* entries = bodyOf(headerOf(table));
  uint64_t n = headerOf(table)->dataPtr == 0 ? 0 : bodyWordsOf(headerOf(table)), listed = 0;
  bool sound = true;
  for (; listed < n && entries[listed] != 0; listed++) {
    oop e = entries[listed];
    if (!namesObject(e) || isNewObject(e) || !isSoundLoadedObject(e) || classTagOf(headerOf(e)) == 0 ||
        !inRt(headerOf(e))) {
      sound = false;
      break;
    }
    clearFlag(headerOf(e), inRtBit);
  }
  for (uint64_t i = 0; i < listed; i++) setFlag(headerOf(entries[i]), inRtBit);
  return sound && listed == loadedRemembered;
}

// ---- The whole check ---------------------------------------------------------------------

// The class the instances of index are made from: class objects when its class is Metaclass
// or inherits from it, as instantiation decides.
static bool instancesAreClasses(uint32_t index, oop metaclass) {
  for (oop c = classOf(classAt(index)); c != nilOop(); c = superclassOf(c))
    if (c == metaclass) return true;
  return false;
}

// Every entry of the table: the marker, nil, or a class of sound shape whose hash names it;
// each listed under its own class index (the count is compared with the hashed classes).
static bool tableEntriesSound() {
  oop marker = sysOop(sysEmptySlotMarker), nil = nilOop();
  for (uint32_t page = 0; page <= lastClassTablePageX; page++)
    for (uint32_t i = 0; classTable[page] != nullptr && i < classTablePageSlots; i++) {
      uint32_t index = page * classTablePageSlots + i;
      oop cls = classTable[page][i];
      if (cls == marker || cls == nil) continue;
      if (!hasClassShape(cls) || !hashNamesItsSlot(cls, index)) return false;
      if (hashOf(headerOf(cls)) == index) loadedClassUse[classTagOf(headerOf(cls))].listed++;
    }
  return true;
}

// Every class noted with the shape to read it by, then the classes' chains and dictionaries,
// the classes' hashes, and the contexts.
static bool classesHoldTogether() {
  // Immediates are receivers as any object is: their classes count as used.
  for (uint32_t tag : {uint32_t(classIndexCharacter), uint32_t(classIndexSmallInteger), uint32_t(classIndexSmallDouble)})
    loadedClassUse[tag].kinds |= classUseNoted;
  // First the shape of every class, so that the class of any live object (a dictionary's, a
  // method's) may be read while the chains are followed.
  if ((loadedClassUse[0].kinds & classUseNoted) || !tableEntriesSound()) return false;
  for (uint32_t index = 1; index <= highestClassUse; index++) {
    if (!(loadedClassUse[index].kinds & classUseNoted)) continue;
    oop cls = tableClassAt(index);
    if (!hasClassShape(cls) || !hashNamesItsSlot(cls, index) || !instancesFit(index, cls)) return false;
  }
  ChainCheck chains;
  chains.limit = uint64_t(lastClassTablePageX + 1) * classTablePageSlots;
  oop marker = sysOop(sysEmptySlotMarker), nil = nilOop();
  for (uint32_t index = 1; index < chains.limit; index++) {
    oop cls = classTable[index >> 10] != nullptr ? classAt(index) : nil;
    if (cls != marker && cls != nil && !isSoundChain(cls, chains)) return false;
  }
  oop metaclass = classOf(classOf(sysOop(sysArrayClass)));
  for (uint32_t index = 1; index <= highestClassUse; index++) {
    const ClassUse& u = loadedClassUse[index];
    if ((u.kinds & classUseNoted) && u.hashed != u.listed && instancesAreClasses(index, metaclass)) return false;
  }
  for (const ObjectHeader* h : loadedContexts)
    if (!isSoundContext(h)) return false;
  for (const ObjectHeader* h : loadedClosures)
    if (!isSoundClosure(h)) return false;
  return processesHoldTogether() && rememberedTableHoldsTogether();
}

// The check's own memory is gone before a bad image is reported (the report may not return).
void checkLoadedClasses() {
  if (!loadChecks) return;
  bool sound = classesHoldTogether();
  releaseClassUse();
  if (!sound) BAD_IMAGE();
}
