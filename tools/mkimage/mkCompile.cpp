// mkimage: compilation driver: parses every source, checks the class graph and compiles each
// method. Owns no globals. Prefix mk.
#include "mkAst.h"

// The Ctx owns every node through c.nodes. The returned pointer stays valid as long as the Ctx
// lives, because growing the vector moves the unique_ptrs and not the Nodes they point to.
Node* mkNewNode(Ctx& c, NodeKind kind, int pos, int line, int col) {
  c.nodes.push_back(std::make_unique<Node>());
  Node* n = c.nodes.back().get();
  n->kind = kind;
  n->pos = pos;
  n->line = line;
  n->col = col;
  return n;
}

void mkFail(Ctx& c, int line, int col, const std::string& message) {
  // Only the first fault is kept, and later calls return at once. Callers test c.failed to stop
  // work, so err reports where compilation first went wrong.
  if (c.failed) return;
  c.failed = true;
  // c.file must already hold the index of the faulty source; checkClasses and compileClass set it
  // from the class being checked.
  c.err.file = (*c.sources)[size_t(c.file)].name;
  c.err.line = line;
  c.err.column = col;
  c.err.message = message;
}

std::string mkFormatError(const MkError& e) {
  return e.file + ":" + std::to_string(e.line) + ":" + std::to_string(e.column) + ": " + e.message;
}

// Answers the first class of that name, and checkClasses relies on this to find duplicates.
static const ClassAst* findClass(const Ctx& c, const std::string& name) {
  for (const ClassAst& k : c.classes)
    if (k.name == name) return &k;
  return nullptr;
}

// Every superclass exists, no name is defined twice and the chain ends at a root.
static bool checkClasses(Ctx& c) {
  for (size_t i = 0; i < c.classes.size(); i++) {
    const ClassAst& k = c.classes[i];
    c.file = k.file;
    // With two classes named Foo at indexes 2 and 5, at i = 5 findClass answers &classes[2], not
    // &classes[5], so the second definition is reported.
    if (findClass(c, k.name) != &k)
      return mkFail(c, k.line, k.col, "class '" + k.name + "' is defined twice"), false;
    if (k.name == "system") return mkFail(c, k.line, k.col, "'system' cannot name a class"), false;
    if (!k.rootClass && !findClass(c, k.superName))
      return mkFail(c, k.line, k.col, "unknown superclass '" + k.superName + "'"), false;
    const ClassAst* p = &k;
    // More steps than there are classes means a cycle. For A = B and B = A with two classes, the
    // check fails when steps reaches 3. A superclass that is not found ends the walk.
    for (size_t steps = 0; p && !p->rootClass; steps++) {
      if (steps > c.classes.size())
        return mkFail(c, k.line, k.col, "class '" + k.name + "' inherits from itself"), false;
      p = findClass(c, p->superName);
    }
  }
  return true;
}

// Class chain from the root down to k.
static std::vector<const ClassAst*> chain(const Ctx& c, const ClassAst* k) {
  std::vector<const ClassAst*> out;
  // Inserting at the front puts the root first. The loop ends only because checkClasses has
  // already rejected cycles.
  for (; k; k = k->rootClass ? nullptr : findClass(c, k->superName)) out.insert(out.begin(), k);
  return out;
}

static bool immediateSide(const Ctx& c, const ClassAst* k) {
  // True also when k is an ancestor of one of these classes, since the whole chain down from the
  // root is tested. A name that is not defined gives an empty chain.
  for (const char* name : {"SmallInteger", "Character", "SmallDouble"})
    for (const ClassAst* a : chain(c, findClass(c, name)))
      if (a == k) return true;
  return false;
}

// Instance variables seen by the methods of one side: inherited first. On the class side the
// class object's own fields (those of Class) come before the class-side variables.
static ClassInfo infoFor(const Ctx& c, const ClassAst* k, bool classSide) {
  // On the class side this flag is always false.
  ClassInfo ci{k, {}, !classSide && immediateSide(c, k), classSide};
  if (classSide) {
    if (const ClassAst* cls = findClass(c, "Class"))
      for (const ClassAst* a : chain(c, cls))
        ci.instVars.insert(ci.instVars.end(), a->instVars.begin(), a->instVars.end());
  }
  for (const ClassAst* a : chain(c, k)) {
    const std::vector<std::string>& vs = classSide ? a->classVars : a->instVars;
    ci.instVars.insert(ci.instVars.end(), vs.begin(), vs.end());
  }
  return ci;
}

static bool checkFields(Ctx& c, const ClassAst& k, const ClassInfo& ci) {
  // The pairwise scan also catches a subclass that redeclares an inherited variable, because
  // inherited names are in the same list.
  for (size_t i = 0; i < ci.instVars.size(); i++)
    for (size_t j = i + 1; j < ci.instVars.size(); j++)
      if (ci.instVars[i] == ci.instVars[j])
        return mkFail(c, k.line, k.col, "instance variable '" + ci.instVars[i] + "' is declared twice"),
               false;
  return true;
}

static bool compileClass(Ctx& c, const ClassAst& k, MkClass& out) {
  c.file = k.file;
  out.name = k.name;
  out.superName = k.superName;
  out.instVars = k.instVars;
  out.classVars = k.classVars;
  out.file = (*c.sources)[size_t(k.file)].name;
  out.line = k.line;
  // Indexed by m.classSide: 0 is the instance side, 1 the class side.
  ClassInfo sides[2] = {infoFor(c, &k, false), infoFor(c, &k, true)};
  if (!checkFields(c, k, sides[0]) || !checkFields(c, k, sides[1])) return false;
  for (const MethodAst& m0 : k.methods) {
    MethodAst m = m0;
    std::vector<MkMethod>& list = m.classSide ? out.classMethods : out.methods;
    // Duplicates are checked per side, so the same selector may appear on both sides.
    for (const MkMethod& done : list)
      if (done.selector == m.selector)
        return mkFail(c, m.line, m.col, "method '" + m.selector + "' is defined twice"), false;
    std::vector<Loop> loops;
    // mkAnalyse answers null on failure; the loops vector is new for each method.
    Scope* s = mkAnalyse(c, m, sides[m.classSide], loops);
    MkMethod mm;
    if (!s || !mkGenerate(c, m, sides[m.classSide], s, mm)) return false;
    if (m.external) {
      mm.external = true;
      mm.cCall = m.cCall;
      // The type symbols become the last literal, after those that mkGenerate produced.
      mm.literals.push_back(m.cTypes);
    }
    list.push_back(std::move(mm));
  }
  return true;
}

bool mkDefinesClass(const std::vector<MkSource>& sources, const std::string& name) {
  Ctx c;
  c.sources = &sources;
  // Classes parsed before a syntax error still count.
  for (size_t i = 0; i < sources.size() && !c.failed; i++) mkParseFile(c, int(i));
  return findClass(c, name) != nullptr;
}

bool mkCompile(const std::vector<MkSource>& sources, MkProgram& out, MkError& err) {
  Ctx c;
  c.sources = &sources;
  for (size_t i = 0; i < sources.size() && !c.failed; i++)
    if (!mkParseFile(c, int(i)) && !c.failed) mkFail(c, 1, 1, "syntax error");
  if (!c.failed) checkClasses(c);
  // Skipped entirely when parsing or the class checks failed.
  for (size_t i = 0; i < c.classes.size() && !c.failed; i++) {
    MkClass k;
    // A failing class sets c.failed and ends the loop. Classes compiled before it stay in out even
    // though the call answers false.
    if (compileClass(c, c.classes[i], k)) out.classes.push_back(std::move(k));
  }
  // err is written only on failure.
  if (c.failed) err = c.err;
  return !c.failed;
}
