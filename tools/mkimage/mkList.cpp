// mkimage: listings: every method's header, literals and bytecodes, one instruction a line
// with its operands decoded from the bytes themselves. Owns no globals. Prefix mk.
#include <cinttypes>
#include <cstdio>

#include "mkCompiler.h"
#include "mkNumber.h"
#include "tran/tbytecodes.h"

// ---------------------------------------------------------------- literals

static std::string quoted(const std::string& s, char q) {
  // Wraps s in the quote q and doubles any q inside it, so with q as a single quote, it's becomes
  // 'it''s'. Newline, tab and backslash get C-style escapes, and other bytes below 32 become \xNN.
  std::string out(1, q);
  for (char ch : s) {
    if (ch == '\n')
      out += "\\n";
    else if (ch == '\t')
      out += "\\t";
    else if (ch == '\\')
      out += "\\\\";
    else if (ch == q)
      out += std::string(1, q) + q;
    else if ((unsigned char)ch < 32) {
      // "\x1f" takes four characters plus the terminator, so eight bytes is enough.
      char buf[8];
      snprintf(buf, sizeof buf, "\\x%02x", (unsigned char)ch);
      out += buf;
    } else
      out += ch;
  }
  return out + q;
}

// owner is used only for block literals, to turn the block's index into the number its listing
// carries. Array elements are rendered without an owner, so a block among them falls back to its
// index plus one.
static std::string literalText(const MkLiteral& l, const MkMethod* owner = nullptr) {
  char buf[64];
  switch (l.kind) {
    case mkLitNil: return "nil";
    case mkLitTrue: return "true";
    case mkLitFalse: return "false";
    case mkLitSmallInt: snprintf(buf, sizeof buf, "%" PRId64, l.small); return buf;
    // The sign is held apart from the magnitude, and the magnitude is printed in decimal by
    // mkDecimalOf.
    case mkLitLargeInt: return (l.negative ? "-" : "") + mkDecimalOf(l.magnitude) + " (large)";
    case mkLitFloat: {
      // %.17g prints enough digits for the double to read back exactly. 2.0 prints as "2" and so
      // gains ".0", while "1e+20", "inf" and "nan" already hold e, n or i and are kept as they
      // are.
      snprintf(buf, sizeof buf, "%.17g", l.real);
      std::string t = buf;
      if (t.find_first_of(".eni") == std::string::npos) t += ".0";  // keep floats apart from integers
      return t;
    }
    case mkLitChar:
      // Only printable characters above space are shown as $c. A space (32), control characters
      // and codes of 127 or more print as "Character N", for example "Character 32".
      if (l.small > 32 && l.small < 127)
        snprintf(buf, sizeof buf, "$%c", char(l.small));
      else
        snprintf(buf, sizeof buf, "Character %" PRId64, l.small);
      return buf;
    case mkLitString: return quoted(l.text, '\'');
    case mkLitSymbol: return "#" + l.text;
    case mkLitArray: {
      std::string s = "#(";
      // Elements are separated by single spaces, for example #(1 #a 'b').
      for (size_t i = 0; i < l.elements.size(); i++) s += (i ? " " : "") + literalText(l.elements[i]);
      return s + ")";
    }
    case mkLitClass: return l.text;
    case mkLitMeta: return l.text + " class";
    case mkLitSystem: return "system";
    case mkLitBlock:  // named by the number its listing carries
      // With l.block 0 and an owner that has blocks, the number is owner->blocks[0].blockNumber.
      // Without an owner, or with an index out of range, it is "block 1".
      snprintf(buf, sizeof buf, "block %d",
               owner && l.block >= 0 && size_t(l.block) < owner->blocks.size()
                   ? owner->blocks[size_t(l.block)].blockNumber
                   : l.block + 1);
      return buf;
  }
  // Reached only when kind holds a value none of the cases name.
  return "?";
}

// ---------------------------------------------------------------- instructions

struct Dec {
  // The method whose literal table and blocks resolve the operand indexes. It is held by
  // reference, so a Dec must not outlive the method.
  const MkMethod& m;
  const uint8_t* code;  // first bytecode
  size_t n;             // bytecode count
  size_t i;             // position of the opcode
  uint32_t ext[2];      // pending extensions
  int nExt;             // their count
  std::string bad;      // why the encoding is invalid, empty when valid
};

// An index past the literal table is marked missing instead of being read.
static std::string lit(const Dec& d, uint32_t k) {
  if (k >= d.m.literals.size()) return "literal " + std::to_string(k) + " (missing)";
  return "literal " + std::to_string(k) + " " + literalText(d.m.literals[k], &d.m);
}

// Indexes below mkNumSpecials take their selector from the mkSpecials table, and larger ones are
// reported as undefined.
static std::string special(uint32_t k) {
  if (int(k) >= mkNumSpecials) return "special " + std::to_string(k) + " (undefined)";
  return "#" + std::string(mkSpecials[k].selector) + " (special " + std::to_string(k) + ")";
}

// A symbol literal is shown as a bare #selector. A missing index, or a literal of any other kind,
// falls back to lit's full description so the odd operand stays visible.
static std::string sel(const Dec& d, uint32_t k) {
  if (k >= d.m.literals.size() || d.m.literals[k].kind != mkLitSymbol) return lit(d, k);
  return "#" + d.m.literals[k].text;
}

// Gives " (1 arg)" for one and " (2 args)" for any other count, zero included.
static std::string args(uint32_t n) { return " (" + std::to_string(n) + (n == 1 ? " arg)" : " args)"); }

// Reads the byte k positions after the opcode. Past the end of the code it records the error and
// answers 0, so decoding still finishes and the line carries the marker.
static uint32_t operand(Dec& d, size_t k) {
  if (d.i + k >= d.n) {
    d.bad = "operand past the end";
    return 0;
  }
  return d.code[d.i + k];
}

// Extension limits: `allowed` prefixes may precede the instruction.
static bool extOk(Dec& d, int allowed) {
  // Too many prefixes only set bad and do not stop decoding. The result is also false when an
  // earlier operand read has already failed.
  if (d.nExt > allowed) d.bad = "extension prefix not allowed here";
  return d.bad.empty();
}

static std::string jumpText(const char* what, int64_t target) {
  return std::string(what) + " to " + std::to_string(target);
}

// The instructions with two operand bytes, read as the bytecode list decodes them.
static std::string decodePair(Dec& d, uint8_t op, size_t& len) {
  // The opcode plus two operand bytes. bcDecode folds both pending extensions into the values: v1
  // is the count, temp or block literal, and v2 the selector literal, slot or copied count.
  len = 3;
  BcValues v = bcDecode(op, operand(d, 1), operand(d, 2), d.ext[0], d.ext[1]);
  uint32_t v1 = uint32_t(v.v1), v2 = uint32_t(v.v2);
  switch (bcInfo[op].first) {
    case bcSendNonImmediatePair: return "send " + sel(d, v2) + args(v1) + ", non-immediate receiver";
    case bcSendNoCheckPair: return "send " + sel(d, v2) + args(v1) + ", no class check";
    case bcPushIndirectPair: return "push slot " + std::to_string(v2) + " of temp " + std::to_string(v1);
    case bcStoreIndirectPair: return "store into slot " + std::to_string(v2) + " of temp " + std::to_string(v1) + ", pop";
    case bcFullCopyingBlock: return "push full copying block " + lit(d, v1) + ", " + std::to_string(v2) + " copied";
    case bcCopyingBlock: return "push copying block " + lit(d, v1) + ", " + std::to_string(v2) + " copied";
    case bcSendPair: return "send " + sel(d, v2) + args(v1);
    default: return "super send " + sel(d, v2) + args(v1);
  }
}

// Loop ends, jumps and branches: the distance counts from the next instruction.
static std::string decodeJump(Dec& d, uint8_t op, size_t& len) {
  len = 2;
  // d.i is the 0-based position of the opcode, so adding 2 steps over the opcode and its operand
  // and adding 1 makes it 1-based. A jump at d.i 10 with distance 5 gives after 13 and target 18,
  // matching the printed positions.
  int64_t after = int64_t(d.i) + 2 + 1;  // 1-based pc of the next instruction
  int64_t target = after + bcDecode(op, operand(d, 1), 0, d.ext[0], 0).v1;
  switch (bcInfo[op].first) {
    case bcLoopEnd: return jumpText("loop end, jump back", target);
    case bcJump: return jumpText("jump", target);
    case bcBranchFalse: return jumpText("branch if false", target);
    default: return jumpText("branch if true", target);
  }
}

// The instructions with one operand byte.
static std::string decodeByte(Dec& d, uint8_t op, size_t& len) {
  len = 2;
  // The extension supplies the high part, so ext 2 with b 5 gives e 517. Cases that print b ignore
  // any extension.
  uint32_t b = operand(d, 1), e = d.ext[0] * 256 + b;
  switch (bcInfo[op].first) {
    case bcCopyValues: return "copy values " + std::to_string(b);
    // The byte packs the selector literal in its low 5 bits and the argument count in its top 3,
    // so 0x43 means literal 3 with 2 args.
    case bcSendNoCheck: return "send " + sel(d, b & 31) + args(b >> 5) + ", no class check";
    case bcSendNonImmediate: return "send " + sel(d, b & 31) + args(b >> 5) + ", non-immediate receiver";
    case bcSendSpecialNonImmediate: return "send " + special(b) + ", non-immediate receiver";
    case bcFullBlock: return "push full block " + lit(d, e);
    case bcPushInstVarExt: return "push inst var " + std::to_string(e);
    case bcPushTempByte: return "push temp " + std::to_string(b);
    case bcPushLiteralExt: return "push " + lit(d, e);
    case bcPushLiteralValueExt: return "push " + lit(d, e) + ", send #value (special 25)";
    case bcNewArray: return "push new Array of " + std::to_string(e);
    case bcConsArray: return "pop " + std::to_string(e) + " into a new Array";
    case bcPushCharacter: return "push Character " + std::to_string(e);
    case bcPushSmallIntByte: return "push SmallInteger " + std::to_string(b);
    // The low nibble is the slot and the high nibble the temp, so 0x21 reads as slot 1 of temp 2.
    case bcPushIndirect: return "push slot " + std::to_string(b & 15) + " of temp " + std::to_string(b >> 4);
    case bcStoreInstVarExt: return "store into inst var " + std::to_string(e);
    case bcPopIntoTempByte: return "pop into temp " + std::to_string(b);
    case bcStoreIndirect:
      return "store into slot " + std::to_string(b & 15) + " of temp " + std::to_string(b >> 4) + ", pop";
    case bcNonLocalReturn: return "non-local return, depth " + std::to_string(e);
    case bcSendSpecialNoCheck: return "send " + special(b) + ", no class check";
    case bcSendSpecialByte: return "send " + special(b);
    case bcSendByte: return "send " + sel(d, b & 31) + args(b >> 5);
    default: return "super send " + sel(d, b & 31) + args(b >> 5);
  }
}

static std::string decodeInt16(Dec& d, size_t& len) {
  len = 3;
  // The two bytes are a big-endian signed 16-bit value.
  int64_t v = int16_t(uint16_t(operand(d, 1) << 8 | operand(d, 2)));
  // Each extension unit moves the value 32768 further from zero. Bytes 00 05 with ext 1 give
  // 32773, and FF FB (-5) with ext 1 give -32773.
  v = v >= 0 ? v + int64_t(d.ext[0]) * 32768 : v - int64_t(d.ext[0]) * 32768;
  return "push SmallInteger " + std::to_string(v);
}

// The one-byte instructions; v1 and v2 as the bytecode list decodes them (an offset within
// the row, a jump's distance, a send's argument count and literal).
static std::string decodeShort(Dec& d, uint8_t op) {
  // Indexed by v1 for the push-constant and return-constant forms.
  static const char* const constants[] = {"nil", "true", "false"};
  // Short instructions carry their values in the opcode itself, so no operand bytes or extensions
  // are passed.
  BcValues v = bcDecode(op, 0, 0, 0, 0);
  uint32_t v1 = uint32_t(v.v1), v2 = uint32_t(v.v2);
  std::string n1 = std::to_string(v1);
  // The 1-based pc of the following instruction: d.i plus one for the opcode's own byte, plus one
  // for 1-based counting. A short jump at d.i 4 with v1 3 targets 9.
  int64_t next = int64_t(d.i) + 2;
  switch (bcInfo[op].first) {
    case bcPushInstVar: return "push inst var " + n1;
    case bcPushTemp: return "push temp " + n1;
    case bcPushLiteral: return "push " + lit(d, v1);
    case bcPushLiteralValue: return "push " + lit(d, v1) + ", send #value (special 25)";
    case bcNop: return "nop";
    case bcPushSelf: return "push self";
    case bcPopPushSelf: return "pop, push self";
    case bcPushConstant: return std::string("push ") + constants[v1];
    case bcPushSmallInt: return "push " + n1;
    case bcPopIntoTemp: return "pop into temp " + n1;
    case bcPushThisContext: return "push thisContext";
    case bcPopPushTemp: return "pop, push temp " + n1;
    case bcStoreInstVar: return "store into inst var " + n1;
    case bcReturnSelf: return "return self";
    case bcReturnConstant: return std::string("return ") + constants[v1];
    case bcReturnTop: return "return top";
    case bcPop:
    case bcPopAlt: return "pop";
    case bcLoopHead: return "loop head";
    case bcDup: return "dup";
    case bcPopDup: return "pop, dup";
    case bcJumpShort: return jumpText("jump", next + v1);
    case bcSend0:
    case bcSend1:
    case bcSend2: return "send " + sel(d, v2) + args(v1);
    case bcSelfSend0: return "push self, send " + sel(d, v2) + args(v1);
    case bcSendSpecial: return "send " + special(v1);
    case bcBranchFalseShort: return jumpText("branch if false", next + v1);
    // special(0) supplies the selector's name from mkSpecials.
    case bcPushOneSendPlus: return "push 1, send " + special(0);
  }
  // A valid opcode whose kind matches none of the cases above ends here and is listed as invalid.
  d.bad = "invalid bytecode";
  return "invalid";
}

// Decodes the instruction at d.i (its prefixes already read) and answers its text and length.
static std::string decodeOne(Dec& d, uint8_t op, size_t& len) {
  // An invalid opcode then advances by a single byte.
  len = 1;
  const BcInfo& info = bcInfo[op];
  if (!info.valid) {
    d.bad = "invalid bytecode";
    return "invalid";
  }
  // A prefix-count error is recorded but decoding goes on, so the line shows both the text and the
  // marker.
  extOk(d, info.prefixes);
  // The order matters: length first, then the jump kinds, then the 16-bit integer, then the other
  // 3-byte forms. Everything else has one operand byte.
  if (info.length == 1) return decodeShort(d, op);
  if (info.operands == bcoJump || info.operands == bcoLoopEnd) return decodeJump(d, op, len);
  if (info.operands == bcoInt16) return decodeInt16(d, len);
  if (info.length == 3) return decodePair(d, op, len);
  return decodeByte(d, op, len);
}

static void appendLine(std::string& out, const Dec& d, size_t start, size_t end, const std::string& text) {
  char buf[32];
  // The printed pc is 1-based. The hex column starts at start, so prefix bytes show on the
  // instruction's line. It is padded to 16 characters, which fits five "XX " groups.
  snprintf(buf, sizeof buf, "  %5zu  ", start + 1);
  std::string hex;
  for (size_t k = start; k < end && k < d.n; k++) {
    char h[4];
    snprintf(h, sizeof h, "%02X ", d.code[k]);
    hex += h;
  }
  while (hex.size() < 16) hex += ' ';
  out += buf + hex + text + (d.bad.empty() ? "" : "  <-- " + d.bad) + "\n";
}

static size_t primitiveSkip(Dec& d, std::string& out) {
  // A method that opens with the marker carries its primitive number big-endian in the next two
  // bytes, so bytes 01 02 give primitive 258. An error byte after them makes the run four bytes
  // long. Answers the bytes consumed, or 0 when there is no marker or fewer than three bytes.
  if (d.n < 3 || d.code[0] != bcPrimitiveMarker) return 0;
  size_t len = d.n > 3 && d.code[3] == bcPrimitiveError ? 4 : 3;
  d.i = 0;
  appendLine(
      out, d, 0, len,
      "primitive " + std::to_string(d.code[1] << 8 | d.code[2]) + (len == 4 ? ", return point marked" : ""));
  return len;
}

static void listCode(std::string& out, const MkMethod& m, size_t headerBytes) {
  // The code begins after the header bytes, with no pending extensions.
  Dec d{m, m.bytes.data() + headerBytes, m.bytes.size() - headerBytes, 0, {0, 0}, 0, ""};
  size_t start = primitiveSkip(d, out);
  for (size_t i = start; i < d.n;) {
    d.i = i;
    uint8_t op = d.code[i];
    // Prefixes get no line of their own. Their values collect in ext, and start keeps the first
    // prefix's position for the line of the instruction they extend.
    if (bcIsPrefix(op)) {
      size_t length = bcInfo[op].length;
      // A prefix's own value is decoded without extensions. A 3-byte prefix supplies two operand
      // bytes.
      uint32_t v = uint32_t(bcDecode(op, operand(d, 1), length == 3 ? operand(d, 2) : 0, 0, 0).v1);
      if (d.nExt == 0) start = i;
      // Only two values are kept. A third prefix is still counted, so that it can be marked.
      if (d.nExt < 2) d.ext[d.nExt] = v;
      d.nExt++;
      i += length;
      if (d.nExt > 2) d.bad = "third extension prefix";
      // Prefixes left dangling at an error or at the end of the code are printed alone, and the
      // listing stops there.
      if (d.bad.empty() && i < d.n) continue;
      appendLine(out, d, start, i, "extension prefix");
      break;
    }
    if (d.nExt == 0) start = i;
    size_t len = 1;
    std::string text = decodeOne(d, op, len);
    appendLine(out, d, start, i + len, text);
    // Extensions apply only to the instruction right after them, so they are cleared along with
    // the error.
    d.ext[0] = d.ext[1] = 0;
    d.nExt = 0;
    d.bad.clear();
    i += len;
  }
}

static std::string methodTitle(const MkMethod& m) {
  // For example "Point class>>x:y:", or "[] in Point>>foo (block 2)" for a block.
  std::string t = m.className + (m.classSide ? " class" : "") + ">>" + m.selector;
  if (m.isBlock) t = "[] in " + t + " (block " + std::to_string(m.blockNumber) + ")";
  return t;
}

std::string mkListMethod(const MkMethod& m) {
  std::string out = methodTitle(m) + "\n";
  // A set top bit in the first byte marks a 4-byte header, otherwise the header is one byte, so
  // 0x85 gives 4. An empty method counts one header byte.
  size_t headerBytes = !m.bytes.empty() && (m.bytes[0] & 0x80) ? 4 : 1;
  char buf[160];
  std::string hex;
  for (size_t k = 0; k < headerBytes && k < m.bytes.size(); k++) {
    snprintf(buf, sizeof buf, "%s%02X", k ? " " : "", m.bytes[k]);
    hex += buf;
  }
  // The copied count appears only when it is nonzero. The temporary string behind c_str lives
  // until snprintf returns.
  snprintf(buf, sizeof buf, "  header %s: args %d temps %d frame %d%s%s%s\n", hex.c_str(), m.numArgs,
           m.numTemps, m.frameSize, m.isBlock ? " block" : "", m.unwind ? " unwind" : "",
           m.numCopied ? (" copied " + std::to_string(m.numCopied)).c_str() : "");
  out += buf;
  for (size_t k = 0; k < m.literals.size(); k++)
    out += "  literal " + std::to_string(k) + ": " + literalText(m.literals[k], &m) + "\n";
  // Each block follows its method as a full listing with its own header, so nested blocks appear
  // depth first.
  if (m.bytes.size() >= headerBytes) listCode(out, m, headerBytes);
  for (const MkMethod& b : m.blocks) out += mkListMethod(b);
  return out;
}

std::string mkListProgram(const MkProgram& p) {
  std::string out;
  for (const MkClass& k : p.classes) {
    // An empty superName marks a root class.
    out += "class " + k.name + (k.superName.empty() ? " (root)" : " < " + k.superName) + "\n";
    // Instance methods are listed first, then class-side methods.
    for (const MkMethod& m : k.methods) out += mkListMethod(m);
    for (const MkMethod& m : k.classMethods) out += mkListMethod(m);
  }
  return out;
}
