// mkimage tests: the kernel objects built in the engine's own old space: the heap verifier's
// verdict, registry roles, class table, metaclasses, lookup through the method dictionaries,
// methods against their records, literals, and the process that starts the program.
#include <cmath>
#include <cstring>
#include <set>

#include "imageWriter.h"
#include "mkHeap.h"
#include "mkTestUtil.h"
#include "mman/heapVerifier.h"
#include "mman/mmDebug.h"
#include "mman/mmImageHeader.h"
#include "mman/mmOldSpace.h"
#include "mman/mmRt.h"
#include "mman/mmSysOop.h"

namespace {

// The image writer's empty heap, as mkimage makes it.
void emptyHeap() { ASSERT_TRUE(mkNewHeap()); }

// Keeps the compiled program next to the build result. out.methods is keyed by the address of an
// MkMethod inside program, so every such lookup needs this same program object to still be alive.
struct Built {
  MkProgram program;
  MkBuilt out;
};

// Compiles the kernel, Hello and the extra sources and builds the heap.
void build(Built& b, const std::vector<MkSource>& extra = {}, std::vector<std::string> args = {"Hello"}) {
  // The extra sources come first and Hello.som is appended last. compileWithKernel then compiles
  // them together with the kernel, so any test class can name kernel classes.
  std::vector<MkSource> all = extra;
  all.push_back({"Hello.som", readText(std::string(MKIMAGE_DIR) + "/examples/Hello.som")});
  b.program = compileWithKernel(all);
  // The heap is emptied after compiling and right before mkBuildHeap, so the build starts from
  // mkimage's empty heap whatever an earlier test left.
  emptyHeap();
  std::string err;
  ASSERT_TRUE(mkBuildHeap(b.program, args, b.out, err)) << err;
}

// Copies exactly byteSizeOf bytes of the body. This makes it fit byte objects such as Symbols,
// Strings, ByteArrays and large-integer magnitudes.
std::string bytesOf(oop o) {
  ObjectHeader* h = headerOf(o);
  return std::string(reinterpret_cast<const char*>(bodyOf(h)), byteSizeOf(h));
}
// Counts every body word, named and indexed slots alike.
uint64_t slotsOf(oop o) { return bodyWordsOf(headerOf(o)); }
// A class's header hash is used as its class-table index; the tests check this through
// classAt(indexOf(cls)) == cls.
uint32_t indexOf(oop cls) { return hashOf(headerOf(cls)); }
// A tag belongs to a metaclass when the class stored at that index is itself an instance of
// Metaclass.
bool isMetaclassIndex(Built& b, uint32_t tag) {
  return classOf(classAt(tag)) == b.out.classes.at("Metaclass");
}
// Immediates are rejected before headerOf is called. A Symbol is then recognised by class tag 21
// plus its exact bytes.
bool isSymbol(oop o, const std::string& text) {
  return isHeapObject(o) && classTagOf(headerOf(o)) == 21 && bytesOf(o) == text;
}

// The lookup the engine makes: up the superclass chain, each dictionary searched linearly
// below 128 slots and by halving over selector hashes from 128 on.
oop lookup(oop cls, oop selector) {
  // The selector's hash, compared against the dictionary keys while halving.
  uint32_t h = hashOf(headerOf(selector));
  for (oop c = cls; c != nilOop(); c = superclassOf(c)) {
    // Slot 1 of a class is its method dictionary, a flat run of selector/method pairs, so n words
    // hold n/2 pairs.
    oop d = slotOf(c, 1);
    uint64_t n = slotsOf(d);
    if (n < 128) {
      // The i + 1 < n guard stops before a trailing odd slot, so the loop only reads whole pairs.
      for (uint64_t i = 0; i + 1 < n; i += 2)
        if (slotOf(d, i) == selector) return slotOf(d, i + 1);
      // A miss in a small dictionary goes straight to the superclass and never falls into the
      // halving search below.
      continue;
    }
    // The search runs over pair indices in [lo, hi). For example, n = 160 gives hi = 80 pairs, and
    // pair mid sits at words 2*mid and 2*mid+1.
    uint64_t lo = 0, hi = n / 2;
    while (lo < hi) {
      uint64_t mid = (lo + hi) / 2;
      uint32_t mh = hashOf(headerOf(slotOf(d, 2 * mid)));
      // A match needs both the equal hash and the identical selector oop.
      if (mh == h && slotOf(d, 2 * mid) == selector) return slotOf(d, 2 * mid + 1);
      if (mh < h)
        lo = mid + 1;
      else
        hi = mid;
    }
  }
  // 0 means no class on the chain up to nil has the selector.
  return 0;
}

}  // namespace

TEST(MkHeap_Build, TheHeapVerifierAcceptsTheKernel) {
  Built b;
  build(b);
  // verifyHeap reports problems as text, so an empty string means the heap passed. The registry
  // global, the build's registry oop and the raw body pointer must all agree.
  EXPECT_EQ(verifyHeap(), "");
  EXPECT_EQ(sysOopRegistryOop, b.out.registry);
  EXPECT_EQ(bodyOf(headerOf(b.out.registry)), sysOopRegistry);
  // Frees the heap so the next test's build starts from nothing.
  iwFreeHeap();
}

TEST(MkHeap_Registry, EveryFixedRoleHoldsItsObject) {
  Built b;
  build(b);
  // Reads a class's name from slot 3 of the class found in the given registry slot.
  auto classAtSlot = [](uint32_t slot) { return bytesOf(slotOf(sysOop(slot), 3)); };
  EXPECT_EQ(classAtSlot(sysSmallIntegerClass), "SmallInteger");
  EXPECT_EQ(classAtSlot(sysCharacterClass), "Character");
  for (int i = 0; i < mkNumKernelClasses; i++) {
    const MkKernelClass& k = mkKernelClasses[i];
    // Kernel classes with registry 0 have no fixed registry role and are skipped.
    if (k.registry == 0) continue;
    SCOPED_TRACE(k.name);
    EXPECT_EQ(sysOop(k.registry), b.out.classes.at(k.name));
    EXPECT_EQ(classAtSlot(k.registry), k.name);
  }
  for (int i = 0; i < mkNumRegistrySelectors; i++)
    EXPECT_TRUE(isSymbol(sysOop(mkRegistrySelectors[i].slot), mkRegistrySelectors[i].selector)) << i;
  EXPECT_EQ(classOf(nilOop()), b.out.classes.at("Nil"));
  EXPECT_EQ(classOf(trueOop()), b.out.classes.at("True"));
  EXPECT_EQ(classOf(falseOop()), b.out.classes.at("False"));
  EXPECT_EQ(classOf(sysOop(sysProcessor)), b.out.classes.at("ProcessorScheduler"));
  EXPECT_EQ(slotsOf(sysOop(sysClassTablePages)), uint64_t(classTablePages));
  EXPECT_EQ(sysOop(sysRt), rt.object);
  // A freshly built image has no earlier run-time object, so this slot stays nil.
  EXPECT_EQ(sysOop(sysOldRt), nilOop());
  ObjectHeader* queue = headerOf(sysOop(sysFinalQueue));
  EXPECT_EQ(classOfHeader(queue), sysOop(sysWeakArrayClass));
  // The finalization queue is a WeakArray whose header is flagged GC-special.
  EXPECT_TRUE(isGCSpecial(queue));
  oop marker = sysOop(sysEmptySlotMarker);
  EXPECT_TRUE(isHeapObject(marker) && marker != nilOop());
  oop errors = sysOop(sysPrimErrorTable);
  ASSERT_EQ(slotsOf(errors), uint64_t(mkErrorTableSlots));
  // Entry k holds -(k+1). For example, slot 0 holds -1 and slot 4 holds -5.
  for (int64_t k = 0; k < mkErrorTableSlots; k++)
    EXPECT_EQ(slotOf(errors, uint64_t(k)), smallIntegerFor(-(k + 1)));
  oop specials = sysOop(sysSpecialSelectors);
  // Special selectors are stored as symbol/argument-count pairs, so the table is 2 * mkNumSpecials
  // words long.
  ASSERT_EQ(slotsOf(specials), uint64_t(2 * mkNumSpecials));
  for (int i = 0; i < mkNumSpecials; i++) {
    EXPECT_TRUE(isSymbol(slotOf(specials, uint64_t(2 * i)), mkSpecials[i].selector)) << i;
    EXPECT_EQ(slotOf(specials, uint64_t(2 * i + 1)), smallIntegerFor(mkSpecials[i].numArgs)) << i;
  }
  // Tag 0 marks a free entry. Any heap object in the fixed part of the registry, other than nil,
  // must therefore carry a real class tag.
  for (uint32_t slot = 0; slot < sysFirstRunTimeSlot; slot++) {
    if (isImmediate(sysOop(slot)) || sysOop(slot) == nilOop()) continue;
    EXPECT_NE(classTagOf(headerOf(sysOop(slot))), 0u) << "registry slot " << slot << " has no class";
  }
  iwFreeHeap();
}

TEST(MkHeap_Classes, IndicesMetaclassesAndFormats) {
  Built b;
  build(b);
  for (int i = 0; i < mkNumKernelClasses; i++) {
    auto it = b.out.classes.find(mkKernelClasses[i].name);
    if (it == b.out.classes.end()) continue;
    // A kernel class's header hash must equal the class index fixed in mkKernelClasses.
    EXPECT_EQ(indexOf(it->second), mkKernelClasses[i].classIndex) << mkKernelClasses[i].name;
  }
  oop metaclass = b.out.classes.at("Metaclass");
  std::set<uint32_t> seen;
  // Both the class and its metaclass round-trip through the class table. The set catches two of
  // them sharing an index, because insert().second is false on a duplicate.
  for (const auto& [name, cls] : b.out.classes) {
    SCOPED_TRACE(name);
    oop meta = classOf(cls);
    EXPECT_EQ(classAt(indexOf(cls)), cls);
    EXPECT_EQ(classAt(indexOf(meta)), meta);
    EXPECT_TRUE(seen.insert(indexOf(cls)).second && seen.insert(indexOf(meta)).second);
    EXPECT_EQ(classOf(meta), metaclass);
    EXPECT_EQ(slotOf(meta, 5), cls);  // thisClass
    EXPECT_TRUE(isSymbol(slotOf(cls, 3), name));
    oop super = superclassOf(cls);
    // Metaclass superclasses mirror the class chain. A root class (superclass nil) has a metaclass
    // that inherits from Class.
    EXPECT_EQ(superclassOf(meta), super == nilOop() ? b.out.classes.at("Class") : classOf(super));
    // A class object carries exactly the named slots its metaclass's format declares.
    EXPECT_EQ(formatNamedSlots(classFormatOf(meta)), slotsOf(cls));
    // classType gives 2 for an indexable class and 1 for any other class. It gives 0 for non-class
    // values such as nil or SmallInteger 3.
    EXPECT_EQ(classType(cls), (classFormatOf(cls) & formatIndexable) ? 2 : 1);
  }
  EXPECT_EQ(classType(nilOop()), 0);
  EXPECT_EQ(classType(smallIntegerFor(3)), 0);
  // Immediate classes sit in the first class-table page at their oop tag, so an immediate's class
  // is found without reading a header.
  EXPECT_EQ(firstClassTablePage[oopTagSmallInteger], b.out.classes.at("SmallInteger"));
  EXPECT_EQ(firstClassTablePage[oopTagCharacter], b.out.classes.at("Character"));
  EXPECT_EQ(firstClassTablePage[oopTagSmallDouble], b.out.classes.at("SmallDouble"));
  // Each expected format ORs the kind flags with the named-slot count. For example, Process is
  // pointers with 6 named slots, and Metaclass is pointers with 6 (Class's 5 plus thisClass).
  struct {
    const char* name;
    uint64_t format;
  } formats[] = {{"Array", formatPointers | formatIndexable},
                 {"String", formatIndexable},
                 {"Symbol", formatIndexable},
                 {"LargeNegativeInteger", formatIndexable},
                 {"WeakArray", formatPointers | formatIndexable | formatWeak},
                 {"ClassTablePage", formatPointers | formatIndexable | formatWeak},
                 {"CompiledMethod", formatPointers | formatIndexable | 3},
                 {"Process", formatPointers | 6},
                 {"Semaphore", formatPointers | 3},
                 {"ProcessorScheduler", formatPointers | 2},
                 {"Block", formatPointers | 3},
                 {"BlockContext", formatPointers | 6},
                 {"Message", formatPointers | 2},
                 {"Class", formatPointers | 5},
                 {"Metaclass", formatPointers | 6}};
  for (const auto& f : formats) EXPECT_EQ(classFormatOf(b.out.classes.at(f.name)), f.format) << f.name;
  // 8 is Class's 5 fields plus the three Symbol-side fields; the table and count are read later at
  // slots 5 and 6.
  EXPECT_EQ(formatNamedSlots(classFormatOf(classOf(b.out.classes.at("Symbol")))), 8u);  // + table, count, access
  iwFreeHeap();
}

// Class>>fields: every class and metaclass holds its instances' field names, one Symbol per
// named slot, the inherited ones first; the debug printers still find a class's name and a
// metaclass's class by their slots.
TEST(MkHeap_Classes, FieldNamesOfClassesAndMetaclasses) {
  Built b;
  build(b, {{"Fields.som",
             "FieldsRoot = nil ( | a b | ---- | r | )\n"
             "FieldsSub = FieldsRoot ( | c | ---- | s t | )\n"}});
  // Reads slot 4, instanceFields, which must be an Array holding only Symbols, and returns their
  // texts in order.
  auto names = [](oop cls) {
    std::vector<std::string> out;
    oop a = slotOf(cls, 4);
    EXPECT_EQ(classTagOf(headerOf(a)), uint32_t(classIndexArray));
    for (uint64_t i = 0; i < slotsOf(a); i++) {
      EXPECT_EQ(classTagOf(headerOf(slotOf(a, i))), 21u) << i;
      out.push_back(bytesOf(slotOf(a, i)));
    }
    return out;
  };
  using Names = std::vector<std::string>;
  // The fields every class object has, in Class's slot order. Every metaclass's field list starts
  // with these.
  const Names classFields = {"superclass", "methodDictionary", "format", "name", "instanceFields"};
  auto with = [](Names front, const Names& back) {
    front.insert(front.end(), back.begin(), back.end());
    return front;
  };
  oop sub = b.out.classes.at("FieldsSub");
  EXPECT_EQ(names(b.out.classes.at("FieldsRoot")), (Names{"a", "b"}));
  EXPECT_EQ(names(sub), (Names{"a", "b", "c"}));
  // FieldsSub's metaclass lists Class's five, then the inherited class-side r, then its own s and
  // t.
  EXPECT_EQ(names(classOf(sub)), with(classFields, {"r", "s", "t"}));
  EXPECT_EQ(names(b.out.classes.at("Metaclass")), with(classFields, {"thisClass"}));
  EXPECT_EQ(names(b.out.classes.at("Object")), Names{});
  for (const auto& [name, cls] : b.out.classes) {
    SCOPED_TRACE(name);
    // A class's name count equals its named-slot count, and its metaclass's name count equals the
    // class object's word count.
    EXPECT_EQ(names(cls).size(), formatNamedSlots(classFormatOf(cls)));
    EXPECT_EQ(names(classOf(cls)).size(), slotsOf(cls));
  }
  initDebugPrims();
  uint64_t n = 0;
  // text may come back null, so it is guarded before building the string.
  const char* text = dbClassNameBytes(sub, &n);
  EXPECT_EQ(std::string(text ? text : "", n), "FieldsSub");
  EXPECT_EQ(thisClassX, 5);
  EXPECT_EQ(metaclassInstSize, 6);
  // These debug-printer globals were set from this heap. They are reset to -1 so later tests don't
  // read values from a freed heap.
  classNameX = thisClassX = metaclassInstSize = -1;
  iwFreeHeap();
}

// Every object in the heap is an instance its class can describe: a real class (not the
// empty-slot marker), the class's pointer or byte kind, its named slots, and a fixed size
// when the class is not indexable. A stray object left under a reused class index fails.
TEST(MkHeap_Classes, EveryObjectFitsItsClass) {
  Built b;
  build(b);
  writeBackOldSpace();
  oop marker = sysOop(sysEmptySlotMarker);
  size_t objects = 0;
  // Walks every old-space segment's object table one header at a time. It starts one entry past
  // otLow and runs up to and including otHigh.
  for (OldSpaceSegment* s = oldSpaceSegs.first; s != nullptr; s = s->next)
    for (uint64_t a = s->otLow + objectHeaderBytes; a <= s->otHigh; a += objectHeaderBytes) {
      ObjectHeader* h = reinterpret_cast<ObjectHeader*>(a);
      uint32_t tag = classTagOf(h);
      if (tag == 0) continue;  // a free entry
      objects++;
      oop cls = classAt(tag);
      // The empty-slot marker in the class table means an unused index, so a live object must
      // never point at it.
      ASSERT_NE(cls, marker) << "class index " << tag;
      uint64_t format = classFormatOf(cls);
      uint64_t named = formatNamedSlots(format);
      SCOPED_TRACE(bytesOf(slotOf(isMetaclassIndex(b, tag) ? slotOf(cls, 4) : cls, 3)));
      // The header's pointer flag must agree with the class format's pointer flag.
      EXPECT_EQ(hasPtrs(h), (format & formatPointers) != 0);
      // Byte objects have no word slots to compare with named slots, so they stop here.
      if (!(format & formatPointers)) continue;
      EXPECT_GE(bodyWordsOf(h), named);
      // A non-indexable pointer object has exactly its named slots. An indexable one may have
      // more, but never fewer.
      if (!(format & formatIndexable)) { EXPECT_EQ(bodyWordsOf(h), named); }
    }
  // A floor on the object count shows the walk really covered the heap.
  EXPECT_GT(objects, 1000u);
  iwFreeHeap();
}

TEST(MkHeap_Methods, LookupFindsEveryMethodAndDictionariesAreSorted) {
  std::string big = "Big = (";
  // 80 methods give a 160-word dictionary. That is at least 128, so lookup takes the halving path
  // for Big.
  for (int i = 0; i < 80; i++) big += " m" + std::to_string(i) + " = ( ^" + std::to_string(i) + " )";
  Built b;
  build(b, {{"big.som", big + " )"}});
  for (const MkClass& k : b.program.classes) {
    oop cls = b.out.classes.at(k.name);
    for (int side = 0; side < 2; side++) {
      oop holder = side ? classOf(cls) : cls;
      oop d = slotOf(holder, 1);
      EXPECT_EQ(classOf(d), b.out.classes.at("MethodDictionary"));
      // Keys must be in strictly increasing hash order, pair by pair. The halving search depends
      // on this, and it also rules out two pairs with the same hash.
      for (uint64_t i = 2; i + 1 < slotsOf(d); i += 2)
        EXPECT_LT(hashOf(headerOf(slotOf(d, i - 2))), hashOf(headerOf(slotOf(d, i))));
      // Every instance-side and class-side method record must be reachable by lookup from its
      // holder.
      for (const MkMethod& m : side ? k.classMethods : k.methods)
        EXPECT_EQ(lookup(holder, b.out.symbols.at(m.selector)), b.out.methods.at(&m))
            << k.name << ">>" << m.selector;
    }
  }
  oop object = b.out.classes.at("Object");
  EXPECT_EQ(slotsOf(slotOf(b.out.classes.at("Big"), 1)), 160u);  // searched by halving
  oop println = lookup(b.out.classes.at("SmallInteger"), b.out.symbols.at("println"));
  // SmallInteger finds println on Object, and slot 1 of a method names the class that defines it.
  EXPECT_EQ(slotOf(println, 1), object);
  EXPECT_EQ(lookup(b.out.classes.at("Hello"), b.out.symbols.at("at:put:")), 0u);
  oop newMethod = lookup(classOf(b.out.classes.at("Hello")), b.out.symbols.at("new"));
  // The class-side new of Hello comes from Class, reached through the metaclass chain.
  EXPECT_EQ(slotOf(newMethod, 1), b.out.classes.at("Class"));
  iwFreeHeap();
}

namespace {

// Compares one heap method with its record, then recurses into block literals. home is 0 for a
// top-level method, so its first-level blocks get the method itself as home, and deeper blocks
// keep that same outermost method.
void checkMethod(Built& b, const MkMethod& m, oop cls, oop home) {
  SCOPED_TRACE(m.className + ">>" + m.selector);
  oop method = b.out.methods.at(&m);
  ObjectHeader* h = headerOf(method);
  EXPECT_EQ(classOfHeader(h), b.out.classes.at(m.isBlock ? "CompiledBlock" : "CompiledMethod"));
  EXPECT_EQ(indexabilityOf(h), 3u);
  // Three fixed slots come first (bytecodes, class, selector or home), then one slot per literal.
  ASSERT_EQ(slotsOf(method), 3 + m.literals.size());
  oop bytes = slotOf(method, 0);
  EXPECT_EQ(classTagOf(headerOf(bytes)), uint32_t(classIndexByteArray));
  EXPECT_EQ(bytesOf(bytes), std::string(m.bytes.begin(), m.bytes.end()));
  // Blocks carry the class of the method that encloses them, not a class of their own.
  EXPECT_EQ(slotOf(method, 1), cls);
  if (m.isBlock)
    EXPECT_EQ(slotOf(method, 2), home);
  else
    EXPECT_TRUE(isSymbol(slotOf(method, 2), m.selector));
  for (size_t i = 0; i < m.literals.size(); i++) {
    const MkLiteral& l = m.literals[i];
    oop v = slotOf(method, 3 + i);
    switch (l.kind) {
      case mkLitSmallInt: EXPECT_EQ(v, smallIntegerFor(l.small)); break;
      case mkLitSymbol: EXPECT_TRUE(isSymbol(v, l.text)); break;
      case mkLitString:
        EXPECT_EQ(classTagOf(headerOf(v)), uint32_t(classIndexByteString));
        EXPECT_EQ(bytesOf(v), l.text);
        break;
      case mkLitClass: EXPECT_EQ(v, b.out.classes.at(l.text)); break;
      case mkLitSystem: EXPECT_EQ(v, b.out.system); break;
      case mkLitBlock:
        EXPECT_EQ(v, b.out.methods.at(&m.blocks[size_t(l.block)]));
        checkMethod(b, m.blocks[size_t(l.block)], cls, home ? home : method);
        break;
      default: break;  // encodings of the other kinds: LiteralsTakeTheirHeapForms
    }
  }
}

}  // namespace

TEST(MkHeap_Methods, ObjectsMatchTheirRecords) {
  Built b;
  build(b, {{"x.som", readText(std::string(MKIMAGE_DIR) + "/examples/Blocks.som")}});
  size_t count = 0;
  for (const MkClass& k : b.program.classes) {
    oop cls = b.out.classes.at(k.name);
    // Class-side methods are checked against the metaclass, because that is where they are
    // defined.
    for (const MkMethod& m : k.methods) checkMethod(b, m, cls, 0), count++;
    for (const MkMethod& m : k.classMethods) checkMethod(b, m, classOf(cls), 0), count++;
  }
  // A floor showing that the kernel's methods were really walked.
  EXPECT_GT(count, 200u);
  iwFreeHeap();
}

TEST(MkHeap_Literals, LiteralsTakeTheirHeapForms) {
  Built b;
  build(b, {{"l.som",
             "L = ( m = ( ^#(1152921504606846976 -1180591620717411303424 1.5 1.0e300 -0.0 $a 'x' #at:put: "
             "(2 nil true) 1152921504606846975) ) n = ( ^L ) o = ( ^system ) )"}});
  // Slot 3 is the first literal of method m, the literal array.
  oop array = slotOf(b.out.methods.at(&findClass(b.program, "L")->methods[0]), 3);
  ASSERT_EQ(slotsOf(array), 10u);
  auto large = [](oop o, uint32_t tag, std::string magnitude) {
    ObjectHeader* h = headerOf(o);
    EXPECT_EQ(classTagOf(h), tag);
    EXPECT_TRUE(isImmutable(h));
    EXPECT_EQ(bytesOf(o), magnitude);
  };
  // 1152921504606846976 is 2^60, one past smallIntegerMax, so it becomes a large integer. Its
  // magnitude is little-endian, with 0x10 in byte 7: 0x10 << 56 = 2^60.
  large(slotOf(array, 0), classIndexLargePositiveInteger, std::string("\0\0\0\0\0\0\0\x10", 8));
  // -2^70 needs nine magnitude bytes, with 0x40 = 2^6 in byte 8: 2^6 * 2^64 = 2^70.
  large(slotOf(array, 1), classIndexLargeNegativeInteger, std::string("\0\0\0\0\0\0\0\0\x40", 9));
  // 1.5 fits the immediate SmallDouble form. 1.0e300 is boxed instead, as an immutable Double with
  // an 8-byte body.
  EXPECT_EQ(slotOf(array, 2), smallDoubleFor(1.5));
  ObjectHeader* boxed = headerOf(slotOf(array, 3));
  EXPECT_EQ(classTagOf(boxed), uint32_t(classIndexDouble));
  EXPECT_TRUE(isImmutable(boxed));
  double d;
  memcpy(&d, bodyOf(boxed), 8);
  EXPECT_EQ(d, 1.0e300);
  EXPECT_EQ(slotOf(array, 4), oop(13));
  EXPECT_EQ(slotOf(array, 5), characterFor('a'));
  EXPECT_EQ(bytesOf(slotOf(array, 6)), "x");
  EXPECT_EQ(slotOf(array, 7), b.out.symbols.at("at:put:"));
  oop nested = slotOf(array, 8);
  EXPECT_EQ(classTagOf(headerOf(nested)), uint32_t(classIndexArray));
  EXPECT_EQ(slotOf(nested, 0), smallIntegerFor(2));
  EXPECT_EQ(slotOf(nested, 1), nilOop());
  EXPECT_EQ(slotOf(nested, 2), trueOop());
  // 2^60 - 1 is the largest value that stays a SmallInteger.
  EXPECT_EQ(slotOf(array, 9), smallIntegerFor(smallIntegerMax));
  EXPECT_EQ(verifyHeap(), "");
  iwFreeHeap();
}

// An external method: an ExternalMethod running primitive 395 whose slots after the selector
// are the engine's (handle nil, flags, kinds, zero sizes, nils), then the C name and library;
// its last literal holds the type symbols, result first.
TEST(MkHeap_Methods, ExternalMethodsCarryTheirCall) {
  Built b;
  build(b, {{"CInterface.som", readText(std::string(MKIMAGE_DIR) + "/kernel/CInterface.som")},
            {"c.som",
             "C = ( cos: x = ( <cCall: 'cos' library: 'libm.so.6' returns: #double args: #(#double)> ) "
             "put: s at: p = ( <cCall: 'fputs' library: '' returns: #int args: #(#pointer #struct:P) flags: "
             "8> ) )"}});
  const MkClass* c = findClass(b.program, "C");
  oop cos = b.out.methods.at(&c->methods[0]);
  EXPECT_EQ(classOf(cos), b.out.classes.at("ExternalMethod"));
  // ExternalMethod objects have 13 named slots, and the engine's fields run through slot 12.
  EXPECT_EQ(formatNamedSlots(classFormatOf(classOf(cos))), 13u);
  EXPECT_EQ(c->methods[0].primitive, 395);
  EXPECT_EQ(slotOf(cos, 3), nilOop());
  EXPECT_EQ(slotOf(cos, 4), smallIntegerFor(0));
  EXPECT_EQ(bytesOf(slotOf(cos, 5)), std::string("\x09\x09", 2));
  EXPECT_EQ(slotOf(cos, 6), smallIntegerFor(0));
  EXPECT_EQ(slotOf(cos, 7), smallIntegerFor(0));
  EXPECT_EQ(bytesOf(slotOf(cos, 11)), "cos");
  EXPECT_EQ(bytesOf(slotOf(cos, 12)), "libm.so.6");
  // The last literal lists the types with the result first, so cos has two: double for the result
  // and double for x.
  oop types = slotOf(cos, slotsOf(cos) - 1);
  ASSERT_EQ(slotsOf(types), 2u);
  EXPECT_TRUE(isSymbol(slotOf(types, 0), "double"));
  oop put = b.out.methods.at(&c->methods[1]);
  // The flags value 8 from the source lands in slot 4, and the kinds string has one byte per type,
  // here three.
  EXPECT_EQ(slotOf(put, 4), smallIntegerFor(8));
  EXPECT_EQ(bytesOf(slotOf(put, 5)), std::string("\x04\x0d\x11", 3));
  // An empty library name is kept as an empty string.
  EXPECT_EQ(bytesOf(slotOf(put, 12)), "");
  oop putTypes = slotOf(put, slotsOf(put) - 1);
  // struct:P stays one whole Symbol, in third place after the result and the pointer argument.
  EXPECT_TRUE(isSymbol(slotOf(putTypes, 2), "struct:P"));
  EXPECT_EQ(verifyHeap(), "");
  iwFreeHeap();
}

TEST(MkHeap_Start, TheActiveProcessResumesSystemStart) {
  Built b;
  // "a b" is one argument that contains a space; it must arrive as one String.
  build(b, {}, {"Hello", "a b"});
  oop scheduler = sysOop(sysProcessor);
  oop lists = slotOf(scheduler, 0);
  // Scheduler slot 0 holds one LinkedList per priority level, and each is empty (both of its first
  // two slots are nil).
  ASSERT_EQ(slotsOf(lists), uint64_t(mkPriorityLevels));
  for (uint64_t p = 0; p < mkPriorityLevels; p++) {
    EXPECT_EQ(classOf(slotOf(lists, p)), b.out.classes.at("LinkedList"));
    EXPECT_EQ(slotOf(slotOf(lists, p), 0), nilOop());
    EXPECT_EQ(slotOf(slotOf(lists, p), 1), nilOop());
  }
  // Scheduler slot 1 is the active process, the one the build reports.
  oop process = slotOf(scheduler, 1);
  EXPECT_EQ(process, b.out.process);
  EXPECT_EQ(slotOf(process, 0), nilOop());
  EXPECT_EQ(slotOf(process, 2), smallIntegerFor(mkStartPriority));
  EXPECT_EQ(slotOf(process, 3), nilOop());
  // The kernel's own fields after the engine's four: the process holds as many as its class.
  ASSERT_EQ(slotsOf(process), formatNamedSlots(classFormatOf(classOf(process))));
  for (uint64_t i = 4; i < slotsOf(process); i++) EXPECT_EQ(slotOf(process, i), nilOop());
  oop context = slotOf(process, 1);
  EXPECT_EQ(classTagOf(headerOf(context)), uint32_t(classIndexMethodContext));
  // The context's slot 0 must be the very method lookup finds for start on System, and slot 3
  // holds system as its receiver.
  EXPECT_EQ(lookup(b.out.classes.at("System"), b.out.symbols.at("start")), slotOf(context, 0));
  EXPECT_EQ(slotOf(context, 1), smallIntegerFor(1));
  EXPECT_EQ(slotOf(context, 2), nilOop());
  EXPECT_EQ(slotOf(context, 3), b.out.system);
  const MkMethod* start = findMethod(b.program, "System", "start");
  ASSERT_NE(start, nullptr);
  // Slot 4 holds start's temp count from its record.
  EXPECT_EQ(slotOf(context, 4), smallIntegerFor(start->numTemps));
  oop frame = slotOf(context, 5);
  EXPECT_EQ(classTagOf(headerOf(frame)), uint32_t(classIndexArray));
  EXPECT_GE(slotsOf(frame), uint64_t(mkContextFrameMin));
  EXPECT_EQ(slotOf(frame, 0), nilOop());
  // System: globals name every class, arguments are the image's Strings, processor the scheduler.
  oop system = b.out.system;
  oop globals = slotOf(system, 0), args = slotOf(system, 1);
  // Globals are name/class pairs in program class order, so they take two words per class.
  ASSERT_EQ(slotsOf(globals), 2 * b.program.classes.size());
  for (size_t i = 0; i < b.program.classes.size(); i++) {
    EXPECT_TRUE(isSymbol(slotOf(globals, 2 * i), b.program.classes[i].name));
    EXPECT_EQ(slotOf(globals, 2 * i + 1), b.out.classes.at(b.program.classes[i].name));
  }
  ASSERT_EQ(slotsOf(args), 2u);
  EXPECT_EQ(bytesOf(slotOf(args, 0)), "Hello");
  EXPECT_EQ(bytesOf(slotOf(args, 1)), "a b");
  EXPECT_EQ(slotOf(system, 2), scheduler);
  // Symbol's table holds every Symbol once among nils, so that interning finds them, and
  // count says how many: the table is at least twice as long, as interning keeps it.
  oop table = slotOf(b.out.classes.at("Symbol"), 5);  // after Class's fields
  EXPECT_EQ(slotOf(b.out.classes.at("Symbol"), 6), smallIntegerFor(int64_t(b.out.symbols.size())));
  EXPECT_GE(slotsOf(table), 2 * b.out.symbols.size());
  // A multiset, so a Symbol stored twice shows a count of 2 and fails.
  std::multiset<oop> inTable;
  for (uint64_t i = 0; i < slotsOf(table); i++)
    if (slotOf(table, i) != nilOop()) inTable.insert(slotOf(table, i));
  EXPECT_EQ(inTable.size(), b.out.symbols.size());
  for (const auto& [text, s] : b.out.symbols) EXPECT_EQ(inTable.count(s), 1u) << text;
  iwFreeHeap();
}

TEST(MkHeap_Build, SameInputSameHashesAndIndices) {
  Built first, second;
  build(first);
  // Records the hash counter, class-table pointer and old-space usage after the first build. The
  // second build starts from emptyHeap, so equal values show that nothing carries over between
  // builds.
  uint32_t hash = lastHash, pointer = classTableAllocationPointer;
  uint64_t used = slotsUsedInOldSpace(), entries = otEntriesUsedInOldSpace();
  std::map<std::string, uint32_t> hashes;
  // Keyed by text, so the comparison does not depend on the Symbols' oops.
  for (const auto& [text, s] : first.out.symbols) hashes[text] = hashOf(headerOf(s));
  build(second);
  EXPECT_EQ(lastHash, hash);
  EXPECT_EQ(classTableAllocationPointer, pointer);
  EXPECT_EQ(slotsUsedInOldSpace(), used);
  EXPECT_EQ(otEntriesUsedInOldSpace(), entries);
  for (const auto& [text, s] : second.out.symbols) EXPECT_EQ(hashOf(headerOf(s)), hashes[text]) << text;
  iwFreeHeap();
}

TEST(MkHeap_Errors, MissingKernelPiecesAreReported) {
  struct Case {
    std::vector<MkSource> sources;
    const char* expected;
  } cases[] = {
      {{{"a.som", "Object = nil ( )"}}, "the kernel class Class is missing"},
  };
  for (const Case& c : cases) {
    MkProgram p;
    MkError e;
    ASSERT_TRUE(mkCompile(c.sources, p, e)) << mkFormatError(e);
    emptyHeap();
    MkBuilt out;
    std::string err;
    EXPECT_FALSE(mkBuildHeap(p, {}, out, err));
    EXPECT_EQ(err, c.expected);
  }
  // Without System>>start there is nothing to run.
  std::vector<MkSource> kernel = kernelSources();
  // Renames System>>start to begin so the kernel still compiles but has nothing to run. The match
  // includes the four-space indent so it hits the method header, and the ASSERT fails if that text
  // is not found.
  for (MkSource& s : kernel)
    if (s.name == "kernel/System.som") {
      size_t at = s.text.find("    start = (");
      ASSERT_NE(at, std::string::npos);
      s.text.replace(at, strlen("    start = ("), "    begin = (");
    }
  MkProgram p;
  MkError e;
  ASSERT_TRUE(mkCompile(kernel, p, e)) << mkFormatError(e);
  emptyHeap();
  MkBuilt out;
  std::string err;
  EXPECT_FALSE(mkBuildHeap(p, {}, out, err));
  EXPECT_EQ(err, "System has no method start");
  iwFreeHeap();
}
