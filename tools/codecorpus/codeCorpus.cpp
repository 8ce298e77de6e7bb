// Test tooling: the emitter corpus (generator calls, intended AT&T text, golden bytes).
// Pseudo-prefixes ({load}, {disp32}) pin the encoding where GNU as could choose another.
#include "codeCorpus.h"

#include <cstdarg>
#include <cinttypes>
#include <cstdio>

#include "mman/mmIncGC.h"
#include "mman/mmObject.h"
#include "nzone/cgenx86_64.h"
#include "mman/mmNewSpace.h"
#include "mman/mmSysOop.h"
#include "stack/stackzone.h"
#include "tran/tmain.h"
#include "tran/tprim.h"
#include "tran/tstack.h"

// Formats one line of expected assembly into a 160-byte buffer and appends it to text with a
// newline. vsnprintf cuts anything past 159 characters, so each call must stay under that. A
// format may hold embedded newlines, so one call can add several instructions. Each generator
// below pairs every emit with one or more calls here, so text follows the bytes in order.
void CorpusSink::line(const char* format, ...) {
  char buf[160];
  va_list args;
  va_start(args, format);
  vsnprintf(buf, sizeof buf, format, args);
  va_end(args);
  text += buf;
  text += '\n';
}

// Writes two lowercase hex digits per byte, so {0x48, 0x89} gives "4889". The three-character
// buffer holds the two digits and the terminating NUL. An n of zero or less gives an empty string.
std::string corpusHex(const uint8_t* bytes, int64_t n) {
  std::string s;
  char two[3];
  for (int64_t i = 0; i < n; i++) {
    snprintf(two, sizeof two, "%02x", bytes[i]);
    s += two;
  }
  return s;
}

namespace {

// These tables are indexed by the hardware register number 0 to 15 and give the AT&T names without
// the % sign.
const char* const r64[16] = {"rax", "rcx", "rdx", "rbx", "rsp", "rbp", "rsi", "rdi",
                             "r8",  "r9",  "r10", "r11", "r12", "r13", "r14", "r15"};
const char* const r32[16] = {"eax", "ecx", "edx", "ebx", "esp", "ebp", "esi", "edi",
                             "r8d", "r9d", "r10d", "r11d", "r12d", "r13d", "r14d", "r15d"};
// Only the four byte registers that need no REX prefix are here. The r8b to r15b forms are built
// by appending "b" to the r64 name.
const char* const r8[4] = {"al", "cl", "dl", "bl"};

// Memory operands: every base with displacement 0 and -8, and the bases whose encodings are
// special (rsp/r12 need a SIB, rbp/r13 a displacement) at the disp8/disp32 edges.
struct Mem {
  // Index into r64 of the base register.
  int base;
  // Signed displacement.
  int32_t disp;
};
// 37 operands in all. 127 and -128 are the last values that fit a disp8, and 128 and -129 the
// first that need a disp32. 0x7fffffff and INT32_MIN are the limits of disp32.
const Mem mems[] = {
  {0, 0}, {1, 0}, {2, 0}, {3, 0}, {4, 0}, {5, 0}, {6, 0}, {7, 0},
  {8, 0}, {9, 0}, {10, 0}, {11, 0}, {12, 0}, {13, 0}, {14, 0}, {15, 0},
  {0, -8}, {3, -8}, {4, -8}, {5, -8}, {8, -8}, {12, -8}, {13, -8}, {15, -8},
  {4, 127}, {4, -128}, {4, 128}, {4, -129}, {12, 127}, {12, 128},
  {5, 127}, {5, -128}, {5, 2032}, {5, -2072}, {13, -129}, {0, 0x7fffffff}, {8, INT32_MIN},
};

// A zero displacement is left out of the text, so {5, 0} prints "(%rbp)" and GNU as picks the
// encoding that base needs. A negative displacement is printed as "-" and its magnitude in hex, so
// {0, -8} gives "-0x8(%rax)". The magnitude is taken in unsigned arithmetic so INT32_MIN prints
// 0x80000000 without a signed overflow.
std::string memText(Mem m) {
  char buf[48];
  if (m.disp == 0) {
    snprintf(buf, sizeof buf, "(%%%s)", r64[m.base]);
  } else {
    snprintf(buf, sizeof buf, "%s0x%x(%%%s)", m.disp < 0 ? "-" : "",
             m.disp < 0 ? (unsigned)(0u - (unsigned)m.disp) : (unsigned)m.disp, r64[m.base]);
  }
  return buf;
}

// ---------------------------------------------------------------- moves

void movRR(CorpusSink& s) {
  // The source is three registers past the destination, so low and high registers are mixed across
  // the loop. The text is in AT&T order with the source first: d = 13 gives "mov %rax,%r13".
  for (int d = 0; d < 16; d++) {
    int src = (d + 3) & 15;
    s.at = emitMovRR(s.at, d, src);
    s.line("mov %%%s,%%%s", r64[src], r64[d]);
  }
}
// The destination steps by 5 modulo 16, and 5 is odd, so it runs through every register while the
// 37 memory operands are walked.
void movRM(CorpusSink& s) {
  int d = 0;
  for (Mem m : mems) {
    d = (d + 5) & 15;
    s.at = emitMovRM(s.at, d, m.base, m.disp);
    s.line("mov %s,%%%s", memText(m).c_str(), r64[d]);
  }
}
// Same walk as movRM with a step of 7, for the store direction.
void movMR(CorpusSink& s) {
  int r = 0;
  for (Mem m : mems) {
    r = (r + 7) & 15;
    s.at = emitMovMR(s.at, m.base, m.disp, r);
    s.line("mov %%%s,%s", r64[r], memText(m).c_str());
  }
}
// The absolute addresses 0x601040 + 8d stay below 2^31, so each fits a 32-bit absolute operand.
void movRA(CorpusSink& s) {
  for (int d = 0; d < 16; d++) {
    s.at = emitMovRA(s.at, d, 0x00601040u + 8 * d);
    s.line("mov 0x%x,%%%s", 0x00601040u + 8 * d, r64[d]);
  }
  s.at = emitMovALA(s.at, 0x7ffffff8u);
  s.line("mov 0x7ffffff8,%%al");
}
void movRI(CorpusSink& s) {
  // The immediate cycles through five values by d % 5, covering zero, a small value, -1 and both
  // int32 limits.
  static const int32_t imms[] = {0, 43, -1, 0x7fffffff, INT32_MIN};
  for (int d = 0; d < 16; d++) {
    int32_t v = imms[d % 5];
    s.at = emitMovRI32(s.at, d, v);
    s.line("mov $%d,%%%s", v, r64[d]);
  }
  for (int d = 0; d < 16; d++) {
    uint64_t v = 0x0123456789abcdefull + (uint64_t)d;
    s.at = emitMovRI64(s.at, d, v);
    s.line("movabs $0x%llx,%%%s", (unsigned long long)v, r64[d]);
  }
  // movabs in the text pins the 10-byte imm64 form even though all-ones would also fit a
  // sign-extended imm32.
  s.at = emitMovRI64(s.at, rR11, ~0ull);
  s.line("movabs $0xffffffffffffffff,%%r11");
  for (int d = 0; d < 16; d++) {
    // Subtracting d keeps each value positive and below 2^31. It prints in hex, for example "mov
    // $0x7ffffff0,%r15d" for d = 15.
    s.at = emitMovR32I32(s.at, d, 0x7fffffffu - (uint32_t)d);
    s.line("mov $0x%x,%%%s", 0x7fffffffu - (uint32_t)d, r32[d]);
  }
  for (int d = 0; d < 4; d++) {
    // Register 3 gets 255 to cover the top byte value; the others get 43 to 45.
    s.at = emitMovR8I8(s.at, d, (uint8_t)(d == 3 ? 255 : 43 + d));
    s.line("mov $0x%x,%%%s", d == 3 ? 255 : 43 + d, r8[d]);
  }
}
void xorLea(CorpusSink& s) {
  for (int d = 0; d < 16; d++) {
    s.at = emitXorR32(s.at, d);
    // {load} pins the opcode direction that GNU as would otherwise choose freely, as the file
    // header says.
    s.line("{load} xor %%%s,%%%s", r32[d], r32[d]);
  }
  for (int d = 0; d < 16; d++) {
    int src = (d + 9) & 15;
    s.at = emitXorRR(s.at, d, src);
    s.line("{load} xor %%%s,%%%s", r64[src], r64[d]);
  }
  for (int d = 0; d < 16; d++) {
    int r = d == rSP ? rR12 : d;  // rsp cannot be an index
    // The expected text computes 8*r + 3 into the register eleven places on, with no base
    // register.
    s.at = emitLeaTagInt(s.at, (d + 11) & 15, r);
    s.line("lea 0x3(,%%%s,8),%%%s", r64[r], r64[(d + 11) & 15]);
  }
  for (Mem m : mems) {
    s.at = emitLeaRM(s.at, rAX, m.base, m.disp);
    s.line("lea %s,%%rax", memText(m).c_str());
  }
  for (int d = 0; d < 16; d++) {
    // The target is taken from s.at before the emit, and the text's ".+" counts from the start of
    // the instruction. The emitter must therefore turn it into a rip displacement measured from
    // its own end. For d = 15 the offset is 0x107 - 240 = 0x17.
    s.at = emitLeaRipRel(s.at, d, s.at + 0x107 - 16 * d);
    s.line("lea .+0x%x(%%rip),%%%s", 0x107 - 16 * d, r64[d]);
  }
  // Starts at 1, so rax is never paired with itself.
  for (int r = 1; r < 16; r++) {
    s.at = emitXchgRaxR(s.at, r);
    s.line("xchg %%rax,%%%s", r64[r]);
  }
}

// ---------------------------------------------------------------- stack

void stack(CorpusSink& s) {
  // Each register gets a push and then a pop, so the text alternates in the same order as the
  // bytes.
  for (int r = 0; r < 16; r++) {
    s.at = emitPushR(s.at, r);
    s.line("push %%%s", r64[r]);
    s.at = emitPopR(s.at, r);
    s.line("pop %%%s", r64[r]);
  }
  // Values spanning the int8 range, including both limits.
  static const int8_t i8[] = {0x2b, -128, 127, 0, -1};
  for (int8_t v : i8) {
    s.at = emitPushI8(s.at, v);
    s.line("push $%d", v);
  }
  // 128 and -129 lie just outside int8, so these values need the imm32 form.
  static const int32_t i32[] = {128, -129, 0x7fffffff, INT32_MIN, 0x00401000};
  for (int32_t v : i32) {
    s.at = emitPushI32(s.at, v);
    s.line("push $%d", v);
  }
  for (Mem m : mems) {
    s.at = emitPushM(s.at, m.base, m.disp);
    // The q suffix is needed because a memory operand alone gives AT&T no operand size.
    s.line("pushq %s", memText(m).c_str());
    s.at = emitPopM(s.at, m.base, m.disp);
    s.line("popq %s", memText(m).c_str());
  }
}

// ---------------------------------------------------------------- arithmetic

void alu(CorpusSink& s) {
  // Pairs each emitter operation number with its mnemonic.
  static const struct {
    int n;
    const char* name;
  } ops[] = {{aluAdd, "add"}, {aluAnd, "and"}, {aluSub, "sub"}, {aluCmp, "cmp"}};
  for (auto op : ops) {
    for (int r = 0; r < 16; r++) {
      // Odd registers take -128 and even ones 127, the two int8 limits.
      int8_t v8 = r & 1 ? -128 : 127;
      s.at = emitAluRI8(s.at, op.n, r, v8);
      s.line("%s $%d,%%%s", op.name, v8, r64[r]);
    }
    // cmp takes INT32_MIN and the others take 128, the smallest positive value past int8.
    int32_t v32 = op.n == aluCmp ? INT32_MIN : 128;
    s.at = emitAluRI32(s.at, op.n, rR13, v32);
    s.line("%s $%d,%%r13", op.name, v32);
    s.at = emitAluRI32(s.at, op.n, rR8, 0x7fffffff);
    s.line("%s $0x7fffffff,%%r8", op.name);
  }
  // These values straddle the int8 range, so the expected text leaves GNU as to choose the
  // immediate width case by case.
  static const int32_t cmps[] = {0, 3, -128, 127, 128, -129, 0x7fffffff};
  for (int32_t v : cmps) {
    s.at = emitCmpRI(s.at, rR9, v);
    s.line("cmp $%d,%%r9", v);
  }
  s.at = emitAndEAXI32(s.at, 0xfffff);
  s.line("and $0xfffff,%%eax");
}
void compare(CorpusSink& s) {
  for (int r = 0; r < 16; r++) {
    int o = (r + 11) & 15;
    s.at = emitCmpRR(s.at, r, o);
    // The text lists the second operand first, in AT&T order.
    s.line("{load} cmp %%%s,%%%s", r64[o], r64[r]);
  }
  int r = 0;
  for (Mem m : mems) {
    r = (r + 3) & 15;
    s.at = emitCmpRM(s.at, r, m.base, m.disp);
    s.line("cmp %s,%%%s", memText(m).c_str(), r64[r]);
  }
  for (int q = 0; q < 16; q++) {
    s.at = emitCmpRA(s.at, q, 0x00602000u);
    s.line("cmp 0x602000,%%%s", r64[q]);
  }
  // An immediate compare of a byte at a fixed absolute address.
  s.at = emitCmpA8I8(s.at, 0x7ffffff8u, 0x6d);
  s.line("cmpb $0x6d,0x7ffffff8");
}
void shiftsAndTests(CorpusSink& s) {
  static const struct {
    int n;
    const char* name;
  } ops[] = {{shiftShl, "shl"}, {shiftShr, "shr"}, {shiftSar, "sar"}};
  for (auto op : ops) {
    for (int r = 0; r < 16; r++) {
      // Odd registers shift by 3 and even ones by 63, the largest count for a 64-bit operand.
      s.at = emitShiftRI(s.at, op.n, r, (uint8_t)(r & 1 ? 3 : 63));
      s.line("%s $%d,%%%s", op.name, r & 1 ? 3 : 63, r64[r]);
    }
  }
  for (int r = 0; r < 16; r++) {
    // Bit indices cycle by r % 7 and cover 0, 63 and both sides of 32.
    static const uint8_t bits[] = {0, 20, 21, 32, 33, 62, 63};
    uint8_t b = bits[r % 7];
    s.at = emitBtRI(s.at, r, b);
    s.line("bt $%d,%%%s", b, r64[r]);
  }
  for (int r = 0; r < 4; r++) {
    s.at = emitTestR8I8(s.at, r, 1);
    s.line("test $1,%%%s", r8[r]);
  }
  s.at = emitTestR8I8(s.at, rBX, 2);
  s.line("test $2,%%bl");
  for (int r = 8; r < 16; r++) {
    s.at = emitTestR8I8(s.at, r, 7);
    // Builds r8b to r15b from the r64 names.
    s.line("test $7,%%%sb", r64[r]);
  }
  for (int r = 0; r < 16; r++) {
    s.at = emitTestR32I32(s.at, r, r & 1 ? 0xfffffu : 0x1cffu);
    s.line("test $0x%x,%%%s", r & 1 ? 0xfffffu : 0x1cffu, r32[r]);
  }
  // cqto is the AT&T spelling of cqo.
  s.at = emitCqo(s.at);
  s.line("cqto");
  for (int r = 0; r < 16; r++) {
    s.at = emitIdivR(s.at, r);
    s.line("idiv %%%s", r64[r]);
  }
}

// ---------------------------------------------------------------- control and SSE

static const char* const ccText[16] = {"jo", "jno", "jb", "jae", "je", "jne", "jbe", "ja",
                                       "js", "jns", "jp", "jnp", "jl", "jge", "jle", "jg"};
void control(CorpusSink& s) {
  // Targets are relative to the start of each instruction. A negative target prints as its
  // magnitude, so -0x1000 gives "call .-0x1000".
  static const int32_t targets[] = {0x105, -0x1000, 5, 0x7ffffff0};
  for (int32_t t : targets) {
    s.at = emitCallRel(s.at, s.at + t);
    s.line("call .%s0x%x", t < 0 ? "-" : "+", (unsigned)(t < 0 ? -t : t));
    s.at = emitJmpRel32(s.at, s.at + t);
    s.line("{disp32} jmp .%s0x%x", t < 0 ? "-" : "+", (unsigned)(t < 0 ? -t : t));
  }
  // The rel8 emitter takes the raw displacement, not a target. A short jmp is two bytes, so 0
  // reaches .+2 and -128 reaches .-126.
  s.at = emitJmpRel8(s.at, 0);
  s.line("jmp .+2");
  s.at = emitJmpRel8(s.at, -128);
  s.line("jmp .-126");
  for (int c = 0; c < 16; c++) {
    // The displacement c*8 - 64 runs from -64 to 56 and counts from the end of the two-byte jcc,
    // so the text adds 2. The rel32 form is six bytes long, so 6 is added: c = 4 gives "je
    // .-1018".
    s.at = emitJccRel8(s.at, 0x70 + c, (int8_t)(c * 8 - 64));
    s.line("%s .%+d", ccText[c], c * 8 - 64 + 2);
    s.at = emitJccRel32(s.at, 0x70 + c, 0x100 * c - 0x800);
    s.line("{disp32} %s .%+d", ccText[c], 0x100 * c - 0x800 + 6);
  }
  for (int r = 0; r < 16; r++) {
    s.at = emitCallR(s.at, r);
    s.line("call *%%%s", r64[r]);
  }
  s.at = emitRet(s.at);
  s.line("ret");
}
void sse(CorpusSink& s) {
  // ucomisd pairs each xmm register with the next one. movq loads xmm x from the general register
  // four places on.
  for (int x = 0; x < 16; x++) {
    int y = (x + 1) & 15;
    s.at = emitUcomisd(s.at, x, y);
    s.line("ucomisd %%xmm%d,%%xmm%d", y, x);
    s.at = emitMovqXR(s.at, x, (x + 4) & 15);
    s.line("movq %%%s,%%xmm%d", r64[(x + 4) & 15], x);
  }
}

// ---------------------------------------------------------------- shared sequences

void nopFills(CorpusSink& s) {
  // For each n from 0 to 20, cNopGenTo fills exactly n bytes. The text models this as 7-byte lea
  // fillers first, then the remainder. A remainder of 1 is nop. 2 is xchg %ax,%ax, and 3 adds a
  // 0x66 byte before it. 4 to 6 is the 4-byte nopl with 0x66 bytes in front. For example n = 17 is
  // two leas and then the 3-byte form. n = 0 emits nothing.
  for (int n = 0; n <= 20; n++) {
    uint8_t* to = s.at + n;
    s.at = cNopGenTo(s.at, to);
    int left = n;
    for (; left >= 7; left -= 7) s.line("{disp32} lea 0x0(%%rax),%%rax");
    if (left == 1) s.line("nop");
    if (left == 2 || left == 3) {
      if (left == 3) s.line(".byte 0x66");
      s.line("xchg %%ax,%%ax");
    }
    if (left >= 4) {
      for (int i = 4; i < left; i++) s.line(".byte 0x66");
      s.line("{disp8} nopl 0x0(%%rax)");
    }
  }
}
// Division: the edge pairs by hand (scratch choice, rax/rdx as dividend or divisor, both).
void division(CorpusSink& s) {
  // With the third argument 1, the expected text also moves the remainder into the divisor's
  // register. With 0, only the quotient is kept, left in the dividend's register. rdx is pushed
  // and popped around the sequence because cqto and idiv overwrite it.
  s.at = cgenDiv(rCX, rAX, 0, s.at);  // divisor rcx, dividend rax: only rdx saved
  s.line("push %%rdx\ncqto\nidiv %%rcx\npop %%rdx");
  s.at = cgenDiv(rCX, rAX, 1, s.at);
  s.line("push %%rdx\ncqto\nidiv %%rcx\nmov %%rdx,%%rcx\npop %%rdx");
  s.at = cgenDiv(rAX, rCX, 1, s.at);  // divisor in rax, dividend rcx: scratch rbx
  // rbx is pushed after rdx and popped first, so the two saves unwind in reverse order.
  s.line("push %%rdx\npush %%rbx\nmov %%rax,%%rbx\nmov %%rcx,%%rax\ncqto\nidiv %%rbx\npop %%rbx");
  s.line("mov %%rax,%%rcx\nmov %%rdx,%%rax\npop %%rdx");
  // After idiv, rax holds the quotient and rdx the remainder. Here the dividend is in rdx and the
  // divisor in rax, so the wanted places are the reverse, and the closing xchg swaps them.
  s.at = cgenDiv(rAX, rDX, 1, s.at);  // results swap places
  s.line("push %%rcx\nmov %%rax,%%rcx\nmov %%rdx,%%rax\ncqto\nidiv %%rcx\npop %%rcx\nxchg %%rax,%%rdx");
  s.at = cgenDiv(rR9, rDX, 1, s.at);  // quotient lands in rdx: remainder moved out first
  s.line("push %%rax\nmov %%rdx,%%rax\ncqto\nidiv %%r9\nmov %%rdx,%%r9\nmov %%rax,%%rdx\npop %%rax");
  // The divisor is copied to rcx before cqto overwrites rdx. rdx is then restored from its push,
  // since only the quotient is asked for.
  s.at = cgenDiv(rDX, rR12, 0, s.at);  // divisor rdx without both: rdx kept
  s.line("push %%rax\npush %%rdx\npush %%rcx\nmov %%rdx,%%rcx\nmov %%r12,%%rax\ncqto\nidiv %%rcx");
  s.line("pop %%rcx\nmov %%rax,%%r12\npop %%rdx\npop %%rax");
  s.at = cgenDiv(rR15, rR8, 1, s.at);
  s.line("push %%rax\npush %%rdx\nmov %%r8,%%rax\ncqto\nidiv %%r15\nmov %%rdx,%%r15\nmov %%rax,%%r8");
  s.line("pop %%rdx\npop %%rax");
}
// Each jump is two bytes, so .+4 skips the jump that follows. For ccNE, an unordered result
// (parity set) and a not-equal result both reach the final jmp, while an equal result skips it.
// For ccB and ccAE, an unordered result skips the conditional jump. Each final jump has a zero
// displacement and reaches the next instruction.
void floatJumps(CorpusSink& s) {
  s.at = tFJumpCond(ccNE, s.at);
  s.line("jp .+4\nje .+4\njmp .+2");
  s.at = tFJumpCond(ccB, s.at);
  s.line("jp .+4\njb .+2");
  s.at = tFJumpCond(ccAE, s.at);
  s.line("jp .+4\njae .+2");
}
void sendSites(CorpusSink& s) {
  static const uint32_t imms[] = {0, 3, 0x12345, 0x7fffffff};
  for (uint32_t v : imms) {
    // The mov to r15d is six bytes and the call is five, so the site is 11 bytes long. A target
    // 0x200 past its end is .+0x205 from the call's own start.
    s.at = cgenSendSite(s.at, v, s.at + 11 + 0x200);
    s.line("mov $0x%x,%%r15d\ncall .+0x205", v);
  }
}


// ---------------------------------------------------------------- simulated stack

const uint64_t heapObject = 0x00400000, bigImmediate = 0x123456789ab3;

// op chooses the operation: 0 loads into rbx, 1 pushes, 2 stores to -0x30(%rbp) (-48), and 3
// compares with r9. Each row holds the expected text for all four. tStackInit resets the simulator
// first.
void stackEntries(CorpusSink& s, int op) {
  tStackInit();
  const struct {
    StackEntry e;
    const char* text[4];
  } rows[] = {
    {seRegEntry(rR9), {"mov %r9,%rbx", "push %r9", "mov %r9,-0x30(%rbp)", "{load} cmp %r9,%r9"}},
    {seRegEntry(rCX, skRegCounted), {"mov %rcx,%rbx", "push %rcx", "mov %rcx,-0x30(%rbp)", "{load} cmp %rcx,%r9"}},
    {seRegEntry(rR14, skStableReg), {"mov %r14,%rbx", "push %r14", "mov %r14,-0x30(%rbp)", "{load} cmp %r14,%r9"}},
    {seRegEntry(rR10, skUntaggedInt),
     {"lea 0x3(,%r10,8),%rbx", "lea 0x3(,%r10,8),%r10\npush %r10", "lea 0x3(,%r10,8),%r10\nmov %r10,-0x30(%rbp)",
      "lea 0x3(,%r10,8),%r10\n{load} cmp %r10,%r9"}},
    {seRegEntry(rR12, skUntaggedChar),
     {"mov %r12,%rbx\nshl $3,%rbx\nadd $1,%rbx", "shl $3,%r12\nadd $1,%r12\npush %r12",
      "shl $3,%r12\nadd $1,%r12\nmov %r12,-0x30(%rbp)", "shl $3,%r12\nadd $1,%r12\n{load} cmp %r12,%r9"}},
    {seConst(43), {"{load} xor %ebx,%ebx\nmov $43,%bl", "push $43", "mov $43,%r11\nmov %r11,-0x30(%rbp)", "cmp $43,%r9"}},
    {seConst(3), {"{load} xor %ebx,%ebx\nmov $3,%bl", "push $3", "mov $3,%r11\nmov %r11,-0x30(%rbp)", "cmp $3,%r9"}},
    {seConst(0x3f3), {"mov $0x3f3,%rbx", "movabs $0x3f3,%r11\npush %r11", "mov $0x3f3,%r11\nmov %r11,-0x30(%rbp)",
                      "cmp $0x3f3,%r9"}},
    {seConst((uint64_t)-5), {"mov $-5,%rbx", "push $-5", "mov $-5,%r11\nmov %r11,-0x30(%rbp)", "cmp $-5,%r9"}},
    {seConst(bigImmediate),
     {"movabs $0x123456789ab3,%rbx", "movabs $0x123456789ab3,%r11\npush %r11",
      "movabs $0x123456789ab3,%r11\nmov %r11,-0x30(%rbp)", "movabs $0x123456789ab3,%r11\n{load} cmp %r11,%r9"}},
    {seConst(heapObject),
     {"movabs $0x400000,%rbx", "movabs $0x400000,%r11\npush %r11", "movabs $0x400000,%rax\nmov %rax,-0x30(%rbp)",
      "movabs $0x400000,%r11\n{load} cmp %r11,%r9"}},
    {seSlotEntry(skSlot, rBP, -48), {"mov -0x30(%rbp),%rbx", "pushq -0x30(%rbp)",
                                     "mov -0x30(%rbp),%r11\nmov %r11,-0x30(%rbp)", "cmp -0x30(%rbp),%r9"}},
    {seSlotEntry(skReadSlot, rBP, 2032), {"mov 0x7f0(%rbp),%rbx", "pushq 0x7f0(%rbp)",
                                          "mov 0x7f0(%rbp),%r11\nmov %r11,-0x30(%rbp)", "cmp 0x7f0(%rbp),%r9"}},
    {seSlotEntry(skSlot, rR8, 0), {"mov (%r8),%rbx", "pushq (%r8)", "mov (%r8),%r11\nmov %r11,-0x30(%rbp)",
                                   "cmp (%r8),%r9"}},
    {seSlotEntry(skReadSlot, rR14, 2040), {"mov 0x7f8(%r14),%rbx", "pushq 0x7f8(%r14)",
                                           "mov 0x7f8(%r14),%r11\nmov %r11,-0x30(%rbp)", "cmp 0x7f8(%r14),%r9"}},
    {seSlotEntry(skSlot, rR12, 8), {"mov 0x8(%r12),%rbx", "pushq 0x8(%r12)",
                                    "mov 0x8(%r12),%r11\nmov %r11,-0x30(%rbp)", "cmp 0x8(%r12),%r9"}},
  };
  for (const auto& row : rows) {
    StackEntry e = row.e;
    // stackSim[0] is set for every row because tStackPush works on the simulator slot, while the
    // other operations take the local copy.
    stackSim[0] = e;
    if (op == 0) s.at = tStackLoad(&e, rBX, s.at);
    if (op == 1) s.at = tStackPush(&stackSim[0], s.at);
    if (op == 2) s.at = tStackStore(&e, rBP, -48, s.at);
    if (op == 3) s.at = tStackCompare(&e, rR9, s.at);
    s.line("%s", row.text[op]);
  }
  // The forms that only some operations take.
  StackEntry pushed = {skPushed, 0, (uint64_t)(uintptr_t)&spill[0]};
  StackEntry global = {skGlobal, 0, 0x00601000};
  StackEntry code = {skCode, 0, 0};
  if (op == 0) {
    s.at = tStackLoad(&pushed, rR13, s.at);
    s.line("pop %%r13");
    StackEntry small = seConst(43);
    s.at = tStackLoad(&small, rR8, s.at);  // the xor/mov-byte form is for rax-rbx only
    s.line("mov $43,%%r8");
    s.at = tStackLoad(&small, rAX, s.at);
    s.line("{load} xor %%eax,%%eax\nmov $43,%%al");
    StackEntry zero = seConst(0x3 - 3 + 1);  // Character 0
    s.at = tStackLoad(&zero, rCX, s.at);
    s.line("{load} xor %%ecx,%%ecx\nmov $1,%%cl");
    s.at = tStackLoadBase(&global, rR14, s.at);
    s.line("mov 0x601000,%%r14");
    // The payload is set just before the emit, so the lea's .+0x100 counts from that instruction's
    // start.
    code.payload = (uint64_t)(uintptr_t)(s.at + 0x100);
    s.at = tStackLoadBase(&code, rR14, s.at);
    s.line("lea .+0x100(%%rip),%%r14");
    int reg = 0;
    StackEntry ivarHolder = seSlotEntry(skSlot, rBP, -56);
    // Loads the holder from its slot and then its first word into the same register; reg is filled
    // in by the call.
    s.at = tStackLoadDataPtr(&ivarHolder, rR14, &reg, s.at);
    s.line("mov -0x38(%%rbp),%%r14\nmov (%%r14),%%r14");
    StackEntry self = seSelfNormal;
    s.at = tStackLoadDataPtr(&self, rR8, &reg, s.at);
    s.line("mov -0x18(%%rbp),%%r8\nmov (%%r8),%%r8");
  }
  if (op == 1) {
    // A code entry is pushed by way of a rip-relative lea into r11.
    stackSim[1] = {skCode, 0, (uint64_t)(uintptr_t)(s.at + 0x200)};
    s.at = tStackPush(&stackSim[1], s.at);
    s.line("lea .+0x200(%%rip),%%r11\npush %%r11");
  }
  if (op == 2) {
    // Storing a pushed entry pops straight into the memory operand.
    s.at = tStackStore(&pushed, rR8, 16, s.at);
    s.line("popq 0x10(%%r8)");
    StackEntry r = seRegEntry(rBX);
    s.at = tStackStore(&r, rR12, 0, s.at);
    s.line("mov %%rbx,(%%r12)");
    s.at = tStackStore(&r, rR13, 0x7f8, s.at);
    s.line("mov %%rbx,0x7f8(%%r13)");
  }
  if (op == 3) {
    s.at = tStackCompare(&pushed, rBX, s.at);
    s.line("pop %%rax\n{load} cmp %%rax,%%rbx");
    s.at = tStackCompareBase(&global, rAX, s.at);
    s.line("cmp 0x601000,%%rax");
  }
}
// One wrapper per operation, so each is its own corpus case.
void stackLoads(CorpusSink& s) { stackEntries(s, 0); }
void stackPushes(CorpusSink& s) { stackEntries(s, 1); }
void stackStores(CorpusSink& s) { stackEntries(s, 2); }
void stackCompares(CorpusSink& s) { stackEntries(s, 3); }

// Sends of 0 to 5 arguments over mixed entries: flushing below the receiver, r13 then r12,
// stacked arguments above the receiver, the receiver into rbx.
void sendArgs(CorpusSink& s) {
  tStackInit();
  // Setting stackEmpty one below stackSim makes every entry from stackSim[0] upward live. emitArgs
  // takes the top entry, and the receiver sits n entries below it. In the n = 2 case, the last
  // argument goes to r13, the one before it to r12, and the receiver at -0x28(%rbp) to rbx.
  translation.stackEmpty = stackSim - 1;
  const StackEntry mixed[] = {seSlotEntry(skReadSlot, rBP, -24), seConst(43), seSlotEntry(skSlot, rBP, -40),
                              seRegEntry(rBX), seConst(heapObject), seSlotEntry(skSlot, rR8, 16)};
  // n = 0: receiver self
  stackSim[0] = mixed[0];
  s.at = emitArgs(0, &stackSim[0], s.at);
  s.line("mov -0x18(%%rbp),%%rbx");
  // n = 1 over one entry below the receiver: that entry is flushed first
  stackSim[0] = mixed[1];
  stackSim[1] = mixed[0];
  stackSim[2] = mixed[3];
  s.at = emitArgs(1, &stackSim[2], s.at);
  s.line("push $43\nmov %%rbx,%%r12\nmov -0x18(%%rbp),%%rbx");
  // n = 2 (entry 0 already on the machine stack)
  stackSim[1] = mixed[2];
  stackSim[2] = mixed[1];
  stackSim[3] = mixed[5];
  s.at = emitArgs(2, &stackSim[3], s.at);
  s.line("mov 0x10(%%r8),%%r13\nmov $43,%%r12\nmov -0x28(%%rbp),%%rbx");
  // n = 3, register receiver: pushed, then loaded from its register
  translation.stackEmpty = stackSim - 1;
  stackSim[0] = mixed[3];
  stackSim[1] = mixed[4];
  stackSim[2] = mixed[1];
  stackSim[3] = mixed[0];
  s.at = emitArgs(3, &stackSim[3], s.at);
  // The receiver rbx and the first argument are pushed. The last two arguments go to r13 and r12,
  // and no mov to rbx follows.
  s.line("push %%rbx\nmovabs $0x400000,%%r11\npush %%r11\nmov -0x18(%%rbp),%%r13\nmov $43,%%r12");
  // n = 4, receiver a slot: reloaded from its spill slot
  stackSim[0] = mixed[2];
  stackSim[1] = mixed[1];
  stackSim[2] = mixed[5];
  stackSim[3] = mixed[0];
  stackSim[4] = mixed[3];
  s.at = emitArgs(4, &stackSim[4], s.at);
  s.line("pushq -0x28(%%rbp)\npush $43\npushq 0x10(%%r8)\nmov %%rbx,%%r13\nmov -0x18(%%rbp),%%r12");
  s.line("mov -0x20(%%rbp),%%rbx");
  // n = 5, everything already pushed: the two last arguments pop into r13, r12
  for (int i = 0; i < 6; i++) stackSim[i] = {skPushed, 0, (uint64_t)(uintptr_t)&spill[i]};
  s.at = emitArgs(5, &stackSim[5], s.at);
  s.line("pop %%r13\npop %%r12\nmov -0x20(%%rbp),%%rbx");
}

// ---------------------------------------------------------------- store check
// These hold the address of the incremental collector's state byte, which differs from build
// to build: they have no golden bytes and are checked against GNU as only.

void checkMarkingText(CorpusSink& s, const char* v, const char* f, const char* toPerm, const char* slow) {
  // Label names are passed in because the inline check and the stubs place their targets
  // differently. f's bit 33 clear, or the word at 8 off v having bit 33 set, goes to toPerm.
  // Otherwise the state byte is compared with 0x6d, and equality goes to slow. The state byte's
  // address is printed with %x, as a 32-bit absolute operand.
  s.line("bt $33,%%%s\njae %s\nmov 0x8(%%%s),%%rax\nbt $33,%%rax\njb %s", f, toPerm, v, toPerm);
  s.line("cmpb $0x6d,0x%x\nje %s", (unsigned)(uintptr_t)&incCollector.currentIncGCState, slow);
}

void storeCheckInline(CorpusSink& s) {
  // The boundary is baked into the code as an immediate, so it is set to a known value here and
  // restored at the end.
  uint64_t saved = oldNewSpaceBoundary;
  oldNewSpaceBoundary = 0x10000000;
  uint8_t* exits[3];
  s.at = tStoreCheck(s.at, rR12, rBX, rR13, 0, rAX, exits, 0, nullptr);
  // The three exits returned by tStoreCheck are patched to s.at + 1, the int3 written just after
  // the ret. The text calls that int3 label 8 and the ret label 9.
  for (uint8_t* e : exits) cgenPatchRel8(e, s.at + 1);
  s.at = emitRet(s.at);
  s.at = cgenPutB(0xCC, s.at);
  s.line("mov $0x10000000,%%rax\n{load} cmp %%r12,%%rax\njae 9f\ntest $1,%%bl\njne 9f\nmov 0x8(%%r12),%%r13");
  s.line("{load} cmp %%rbx,%%rax\njae 5f");
  checkMarkingText(s, "rbx", "r13", "4f", "8f");
  s.line("4: bt $62,%%r13\njae 9f\nmov 0x8(%%rbx),%%rax\nbt $62,%%rax\njb 9f\nbt $20,%%r13\njb 9f\njmp 8f");
  s.line("5: bt $21,%%r13\njae 8f\n9: ret\n8: int3");
  // A value above rbx is tested with bt; flags already loaded; a boundary above 2^31.
  oldNewSpaceBoundary = 0x123456780;
  s.at = tStoreCheck(s.at, rR14, rR9, rR11, 1, rAX, exits, 0, nullptr);
  for (uint8_t* e : exits) cgenPatchRel8(e, s.at + 1);
  s.at = emitRet(s.at);
  s.at = cgenPutB(0xCC, s.at);
  s.line("movabs $0x123456780,%%rax\n{load} cmp %%r14,%%rax\njae 9f\nbt $0,%%r9\njb 9f");
  s.line("{load} cmp %%r9,%%rax\njae 5f");
  checkMarkingText(s, "r9", "r11", "4f", "8f");
  s.line("4: bt $62,%%r11\njae 9f\nmov 0x8(%%r9),%%rax\nbt $62,%%rax\njb 9f\nbt $20,%%r11\njb 9f\njmp 8f");
  s.line("5: bt $21,%%r11\njae 8f\n9: ret\n8: int3");
  oldNewSpaceBoundary = saved;
}

void storeStubText(CorpusSink& s, const char* store, const char* index) {
  // Loads self from -0x18(%rbp), then its first word into r8 and its word at 8 into r13. Bit 32 of
  // r13 clear leads to label 1 and the store. Otherwise the stub sets r9, then pushes 0x401000 and
  // returns, which transfers to that address.
  s.line("mov -0x18(%%rbp),%%r12\nmov (%%r12),%%r8\nmov 0x8(%%r12),%%r13\nbt $32,%%r13\njae 1f\n%s", index);
  s.line("push $0x401000\nret\n1: %s", store);
  // Each check that needs no further work ends in its own ret. The last branch pushes 0x402000,
  // the checkStore address set in storeStubs5, and returns to it.
  s.line("mov $0x10000000,%%rax\n{load} cmp %%r12,%%rax\njb 2f\nret\n2: test $1,%%bl\nje 2f\nret");
  s.line("2: {load} cmp %%rbx,%%rax\njae 5f");
  checkMarkingText(s, "rbx", "r13", "4f", "8f");
  s.line("4: bt $62,%%r13\njb 2f\nret\n2: mov 0x8(%%rbx),%%rax\nbt $62,%%rax\njae 2f\nret");
  s.line("2: bt $20,%%r13\njae 2f\nret\n2: jmp 8f\n5: bt $21,%%r13\njae 8f\nret\n8: push $0x402000\nret");
}

void storeStubs5(CorpusSink& s) {
  uint64_t saved = oldNewSpaceBoundary;
  oldNewSpaceBoundary = 0x10000000;
  tStackInit();
  // Fixed runtime addresses make the pushed targets in the expected text predictable.
  tRt.attemptToAssign = (const void*)0x401000;
  tRt.checkStore = (const void*)0x402000;
  translation.seSelf = seSelfNormal;
  s.at = genStoreInstStub(s.at, 0, storeStubGeneral);
  for (int n = 3; n >= 0; n--) s.at = genStoreInstStub(s.at, 0, n);
  // In the general stub, r9 is the byte offset of the store. It is shifted right by 3 only on the
  // path that leaves through attemptToAssign.
  storeStubText(s, "mov %rbx,(%r8,%r9,1)", "shr $3,%r9");
  static const char* const stores[4] = {"mov %rbx,(%r8)", "mov %rbx,0x8(%r8)", "mov %rbx,0x10(%r8)",
                                        "mov %rbx,0x18(%r8)"};
  static const char* const indices[4] = {"mov $0,%r9", "mov $1,%r9", "mov $2,%r9", "mov $3,%r9"};
  for (int n = 3; n >= 0; n--) storeStubText(s, stores[n], indices[n]);
  oldNewSpaceBoundary = saved;
}

// ---------------------------------------------------------------- gathering stubs
// They hold the addresses of eden's top, of the registry and of the stack zone's base, which
// differ from build to build: no golden bytes, GNU as only. Each stub's slow path (its last
// jump's target) is the int3 right behind it.

void gatherNilText(CorpusSink& s, const char* reg) {
  // Loads the registry's address, then the pointer stored there, then the word at 8 * sysNil.
  // PRIx64 is used because that address is printed in full.
  s.line("movabs $0x%" PRIx64 ",%%%s\nmov (%%%s),%%%s\nmov 0x%x(%%%s),%%%s", (uint64_t)(uintptr_t)&sysOopRegistry, reg,
         reg, reg, 8 * sysNil, reg, reg);
}

// r15 := the bytes of a context to make (full blocks): none when the frame has one; the
// bottom frame of a segment adds an Array of the frame's words (at least 12), a frame past
// 251 words to the slow path.
void gatherContextRoomText(CorpusSink& s) {
  // For example, a method whose byte at 0x10 is 20 gives r15 = 20*8 + 0x50 = 240. A value of 5 is
  // raised to 12, giving 0xf0.
  s.line("{load} xor %%r15d,%%r15d\nmov -0x10(%%rbp),%%rax\ntest $1,%%al\njne 1f\nmov $0x40,%%r15\nmov 0x0(%%rbp),%%r11");
  s.line("movabs $0x%" PRIx64 ",%%r14\nmov (%%r14),%%r14\n{load} sub %%r14,%%r11\nand $0x1fff,%%r11",
         (uint64_t)(uintptr_t)&stackZone);
  s.line("cmp $0x1ff8,%%r11\njne 1f\nand $-8,%%rax\nmovzbl 0x10(%%rax),%%r15d\ncmp $0xc,%%r15\njae 2f\nmov $0xc,%%r15");
  s.line("2: cmp $0xfb,%%r15\n{disp32} ja 6f\nshl $3,%%r15\nadd $0x50,%%r15\n1:");
}

// The bottom frame's context stack: the Array nil but for the arguments, the depth, the root.
void gatherBottomText(CorpusSink& s) {
  // r15 of 0x40 or less means a context without an Array, so the code jumps to 9. Otherwise the
  // Array starts at r14 with its words filled with nil and the arguments copied in. r14 finally
  // moves past the Array.
  s.line("cmp $0x40,%%r15\n{disp32} jbe 9f\npush %%r8\npush %%r9\nlea 0x10(%%r14),%%r11\nmov %%r11,(%%r14)");
  s.line("lea -0x50(%%r15),%%r15\nmov %%r15,%%r9\nshl $21,%%r9\nmovabs $0x%" PRIx64 ",%%r8\n{load} or %%r8,%%r9",
         uint64_t(hasPtrsBit) | classIndexArray);
  s.line("mov %%r9,0x8(%%r14)\nmov %%r14,-0x8(%%r14)\n{load} add %%r11,%%r15");
  gatherNilText(s, "r9");
  s.line("mov %%r11,%%r8\n1: {load} cmp %%r15,%%r8\njae 2f\nmov %%r9,(%%r8)\nadd $8,%%r8\njmp 1b");
  s.line("2: mov -0x10(%%rbp),%%rax\nand $-8,%%rax\nmovzbl 0xe(%%rax),%%eax\nshl $3,%%rax\nlea 0x3(%%rax),%%r9");
  s.line("mov %%r9,-0x10(%%r14)\n1: cmp $0x10,%%rax\njbe 2f\nmov -0x8(%%rbp,%%rax,1),%%r9\nmov %%r9,(%%r11)");
  s.line("add $8,%%r11\nsub $8,%%rax\njmp 1b\n2: test %%rax,%%rax\nje 4f\nmov -0x20(%%rbp),%%r9\nmov %%r9,(%%r11)");
  s.line("cmp $8,%%rax\nje 4f\nmov -0x28(%%rbp),%%r9\nmov %%r9,0x8(%%r11)\n4: mov 0x0(%%rbp),%%r9");
  s.line("lea -0x40(%%r14),%%r8\nmov %%r8,-0x8(%%r9)\nmov %%r15,%%r14\npop %%r9\npop %%r8\n9:");
}

// r8 := the Array's bytes in all (0 for a full copying block's single value).
void gatherArrayRoomText(CorpusSink& s, int kind, bool sized) {
  // r9 is the values' byte count. For kind 2 with a single value (r9 = 8), r8 stays 0. Otherwise
  // r8 adds 0x10 for the header, or 0x18 when sized: three values give r8 = 24 + 0x10 = 40.
  if (kind == 2) s.line("{load} xor %%r8d,%%r8d\ncmp $8,%%r9\nje 2f");
  s.line("lea 0x%x(%%r9),%%r8", sized ? 0x18 : 0x10);
  if (kind == 2) s.line("2:");
}

void gatherReserveText(CorpusSink& s, int kind) {
  // Bumps eden's allocation pointer. r11 gets the old top and r14 the new one, which adds 0x28 for
  // the five-word block of gatherBlockText. Full kinds also add the context room in r15. A top
  // past warningLimit goes to 6, the slow path. Otherwise the top is stored and r14 is reset to
  // the start.
  s.line("mov $0x%x,%%eax\nmov (%%rax),%%r11\nlea %s(%%r11,%%r8,1),%%r14", (unsigned)(uintptr_t)&eden.allocPtr,
         kind == 0 ? "" : "0x28");
  if (kind >= 2) s.line("{load} add %%r15,%%r14");
  s.line("cmp $0x%x,%%r14\n{disp32} ja 6f\nmov %%r14,(%%rax)\nmov %%r11,%%r14", (unsigned)eden.warningLimit);
}

void gatherContextText(CorpusSink& s) {
  // Builds a 0x40-byte context at r14 only when r15 is nonzero. It stores the context in
  // -0x8(%rbp) and sets the low bit of -0x10(%rbp), which is the bit gatherContextRoomText tests.
  // A later stub in the same frame therefore reserves no second context.
  s.line("test %%r15,%%r15\nje 4f\nlea 0x10(%%r14),%%rax\nmov %%rax,(%%r14)\nmov -0x10(%%rbp),%%r11");
  s.line("movabs $0x8000001806000008,%%rax\ntestb $0x80,0xc(%%r11)\nje 5f\nadd $1,%%rax\n5: mov %%rax,0x8(%%r14)");
  s.line("mov 0x18(%%r11),%%rax\nmov %%rax,0x10(%%r14)\nmov 0x0(%%rbp),%%rax\nadd $1,%%rax\nmov %%rax,0x18(%%r14)");
  s.line("lea 0x1(%%rbp),%%rax\nmov %%rax,0x20(%%r14)\nmov -0x18(%%rbp),%%rax\nmov %%rax,0x28(%%r14)");
  s.line("mov $3,%%rax\nmov %%rax,0x30(%%r14)");
  gatherNilText(s, "rax");
  s.line("mov %%rax,0x38(%%r14)\nmov %%r14,-0x8(%%rbp)\nor $1,%%r11\nmov %%r11,-0x10(%%rbp)\nadd $0x40,%%r14\n4:");
}

void gatherArrayText(CorpusSink& s, bool fullCopying, bool sized) {
  const int body = sized ? 0x18 : 0x10;
  // A full copying block with r8 = 0 has a single value and skips the Array (jump to 8). r11 is
  // set first because the block takes it either way.
  if (fullCopying) s.line("mov %%r14,%%r11\ntest %%r8,%%r8\n{disp32} je 8f");
  s.line("lea 0x%x(%%r14),%%rax\nmov %%rax,(%%r14)", body);
  if (sized) {
    s.line("mov %%r9,0x10(%%r14)\nmovabs $0x%" PRIx64 ",%%rax",
           (uint64_t(sizeFieldExtended) << sizeFieldShift) | hasPtrsBit | classIndexArray);
  } else {
    s.line("mov %%r9,%%rax\nshl $21,%%rax\nmovabs $0x%" PRIx64 ",%%r14\n{load} or %%r14,%%rax",
           uint64_t(hasPtrsBit) | classIndexArray);
  }
  s.line("mov %%rax,0x8(%%r11)\nlea 0x%x(%%r11),%%r14\nmov %%r9,%%r8", body);
  // Copies r9 bytes of values from the stack, with r8 running from r9 down to 8. (%rsp) itself
  // holds the return address and is never copied, so the deepest value lands first.
  s.line("1: test %%r8,%%r8\nje 2f\nmov (%%rsp,%%r8,1),%%rax\nmov %%rax,(%%r14)");
  s.line("add $8,%%r14\nsub $8,%%r8\njmp 1b\n2:");
  if (fullCopying) s.line("8:");
}

void gatherBlockText(CorpusSink& s, bool full) {
  // A 0x28-byte block: the receiver rbx at 0x10, then the context or nil at 0x18, then r11 (the
  // Array, or for kind 2 a single value) at 0x20. rbx ends holding the block.
  s.line("lea 0x10(%%r14),%%rax\nmov %%rax,(%%r14)\nmovabs $0x8000000c0300000d,%%rax\nmov %%rax,0x8(%%r14)");
  s.line("mov %%rbx,0x10(%%r14)");
  if (full) s.line("mov -0x8(%%rbp),%%rax");
  else gatherNilText(s, "rax");
  s.line("mov %%rax,0x18(%%r14)\nmov %%r11,0x20(%%r14)\nmov %%r14,%%rbx");
}

// One way through a stub: kinds 0 cons array, 1 copying block, 2 full copying block, 3 full
// block; sized for an Array whose body lies behind a size word.
void gatherPathText(CorpusSink& s, int kind, bool sized) {
  const bool full = kind >= 2;
  if (kind == 3) s.line("{load} xor %%r8d,%%r8d");
  else gatherArrayRoomText(s, kind, sized);
  gatherReserveText(s, kind);
  if (full) {
    gatherContextText(s);
    gatherBottomText(s);
  }
  if (kind == 3) gatherNilText(s, "r11");
  else gatherArrayText(s, kind == 2, sized);
  // With a single value, the block takes the value itself from 8(%rsp) in place of an Array.
  if (kind == 2) s.line("cmp $8,%%r9\njne 1f\nmov 0x8(%%rsp),%%r11\n1:");
  if (kind == 0) s.line("mov %%r11,%%rbx");
  else gatherBlockText(s, full);
  // Moves the return address up over the consumed values and resets rsp to it, which drops those
  // values.
  if (kind != 3) s.line("mov (%%rsp),%%rax\nmov %%rax,(%%rsp,%%r9,1)\nlea (%%rsp,%%r9,1),%%rsp");
  s.line("ret");
}

void gatherStubText(CorpusSink& s, int kind) {
  if (kind >= 2) gatherContextRoomText(s);
  if (kind == 3) {
    gatherPathText(s, kind, false);
    return;
  }
  // The count comes from rbx for cons arrays and from r12 otherwise, scaled by 8. Above 0x7d8
  // bytes (251 values), the code takes the sized path after label 3.
  s.line("mov %%%s,%%r9\nshl $3,%%r9\ncmp $0x7d8,%%r9\n{disp32} ja 3f", kind == 0 ? "rbx" : "r12");
  gatherPathText(s, kind, false);
  s.line("3:");
  gatherPathText(s, kind, true);
}

void gatherStubs(CorpusSink& s) {
  // eden is saved and restored around the stubs. end and warningLimit are fixed so the limit in
  // the text is constant.
  const EdenRecord saved = eden;
  eden.end = 0x40000000;
  eden.warningLimit = 0x3ff00000;
  // Must hold the longest stub.
  uint8_t scratch[2048];
  for (uint64_t kind = 0; kind < 4; kind++) {
    // The slow-path target depends on the stub's length, so each stub is generated once into
    // scratch to learn the length. It is then generated again at s.at with the target just past
    // its end, where the int3 goes.
    const int64_t length = txGenGatherStub(scratch, kind, scratch) - scratch;
    s.at = txGenGatherStub(s.at, kind, s.at + length);
    s.at = cgenPutB(0xCC, s.at);
    gatherStubText(s, int(kind));
    // Label 6 is the stub's last jump, a rel32 to the int3 right behind it.
    s.line("6: {disp32} jmp 7f\n7: int3");
  }
  eden = saved;
}

}  // namespace

const CorpusCase codeCorpus[] = {
#include "codeCorpusGolden.inc"
};
// Counted from the array's size, so it follows whatever the included table holds.
const int codeCorpusCount = (int)(sizeof codeCorpus / sizeof codeCorpus[0]);
