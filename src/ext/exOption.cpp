// Start-up: the command-line walk, the engine options and their numeric syntax, usage.
// Owns engineOptions.
// Prefix: none (setOption, parseNumericOption, walkArguments, reportUsage).
#include "ext/exOption.h"

#include <cstdio>
#include <cstring>
#include <strings.h>

#include "ext/exError.h"
#include "ext/exInit.h"
#include "ext/platform.h"

// A global, so every field without an initializer starts at zero or null, which the option code
// reads as "not given"; only resourceClassName starts from its default member initializer.
EngineOptions engineOptions;

// The source name that every option report carries, together with the __LINE__ of the reporting
// call.
static const char optionSource[] = "src/ext/exOption.c";

// Option errors are Fatal user errors with number 7: the usage follows and the process
// ends with status 7.
static void optionError(const char* message, int line) {
  doReportError(message, errCauseUser | errFatal | errUsage, optionSource, line);
}

// A lone "-" names no option at all: it is reported as the option "-".
static void noSuchOption(char letter) {
  char message[64];
  snprintf(message, sizeof message, "No such option '%c'", letter != 0 ? letter : '-');
  optionError(message, __LINE__);
}

static void missingArgument(const char* option) {
  char message[256];
  // %.200s caps the option text, so the message always fits the 256-byte buffer.
  snprintf(message, sizeof message, "Missing argument to -%.200s", option);
  optionError(message, __LINE__);
}

// Non-digits answer 99, which is at least every radix used (8, 10, 16), so the digit loop stops
// there and the character is read as a suffix.
static int digitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return 99;
}

static void badlyFormed(const char* name, const char* description, const char* text) {
  char message[512];
  // %.300s caps the user's text; name and description are short fixed strings from the callers.
  snprintf(message, sizeof message, "Option '%s' (%s) badly formed option value '%.300s'.", name,
           description, text);
  optionError(message, __LINE__);
}

// Sign, radix (0x hex, 0 octal), digits, one optional suffix (k, m, g shift by 10, 20, 30;
// s makes 1 << n), then an unsigned range test. A magnitude that does not fit 64 bits,
// before or after its suffix, is badly formed rather than wrapped into some other size.
uint64_t parseNumericOption(uint64_t min, uint64_t max, const char* name,
                            const char* description, const char* text) {
  const char* p = text;
  bool negative = false;
  if (*p == '-') negative = true, p++;
  else if (*p == '+') p++;
  // "", "+" and "-" carry no digits and are badly formed; so is "0x" with nothing after it.
  if (*p == 0) badlyFormed(name, description, text);
  int radix = 10;
  if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) {
    radix = 16, p += 2;
    if (*p == 0) badlyFormed(name, description, text);
  } else if (p[0] == '0') {
    radix = 8;
  }
  uint64_t value = 0;
  for (; *p; p++) {
    int d = digitValue(*p);
    // In octal, 8 and 9 are rejected outright, so "09" is badly formed rather than read as 0 with
    // a suffix.
    if (radix == 8 && (d == 8 || d == 9)) badlyFormed(name, description, text);
    if (d >= radix) break;
    // value * radix + d fits 64 bits only when value <= (2^64-1-d)/radix; for radix 10 and d 5 the
    // limit is 1844674407370955161, which yields exactly 18446744073709551615.
    if (value > (~(uint64_t)0 - (uint64_t)d) / (uint64_t)radix) badlyFormed(name, description, text);
    value = value * (uint64_t)radix + (uint64_t)d;
  }
  // Any character left after the digits must be a single suffix. In hex, a to f are digits, so
  // only the letters after them can be suffixes.
  if (*p) {
    int shift = 0;
    switch (*p) {
      case 'k': case 'K': shift = 10; break;
      case 'm': case 'M': shift = 20; break;
      case 'g': case 'G': shift = 30; break;
      case 's': case 'S':
        // "8s" gives 1 << 8 = 256, and shift stays 0, so the shift at 355 changes nothing; 64s or
        // more cannot fit and is badly formed.
        if (value >= 64) badlyFormed(name, description, text);
        value = (uint64_t)1 << value;
        break;
      default: badlyFormed(name, description, text);
    }
    // The shifted value must still fit: "16g" is 16 << 30 = 17179869184, but "17179869184g"
    // exceeds (2^64-1) >> 30 and is badly formed.
    if (value > (~(uint64_t)0 >> shift)) badlyFormed(name, description, text);
    value <<= shift;
    // Only one suffix character is allowed; "4kb" is badly formed.
    if (p[1] != 0) badlyFormed(name, description, text);
  }
  // Negation wraps in unsigned arithmetic, so "-1" becomes 2^64-1 and passes only a max that
  // reaches it, as -o's does. "-m1 -1" is out of range and is printed as -1 by %lld.
  if (negative) value = (uint64_t)0 - value;
  if (value < min || value > max) {
    char message[512];
    snprintf(message, sizeof message,
             "Can't set option '%s' (%s) to %lld, should be between %lld and %lld.", name,
             description, (long long)value, (long long)min, (long long)max);
    optionError(message, __LINE__);
  }
  return value;
}

// Indexed by the -mN digit minus one, in SpaceOptionIndex order. A min of 0 lets -m3 0 and -m7 0
// through, and those values read the same as not given.
const SpaceOption spaceOptions[spaceOptionCount] = {
    {"eden space size", 40000, 0x10000000, &EngineOptions::mOptionEdenSpaceSize},
    {"survivor space size", 10000, 0x8000000, &EngineOptions::mOptionSurvivorSpaceSize},
    {"large space size", 0, 0x40000000, &EngineOptions::mOptionLargeSpaceSize},
    {"stack space size", 200000, 0x2000000, &EngineOptions::mOptionStackSpaceSize},
    {"compiled code cache size", 200000, 0x40000000, &EngineOptions::mOptionCompiledCodeCacheSize},
    {"old space headroom", 200000, 0x40000000, &EngineOptions::mOptionOldSpaceHeadroom},
    {"fixed space initial size", 0, 0x40000000, &EngineOptions::mOptionFixedSpaceInitialSize},
};

// -m1 .. -m7: the value is required; the text after the digit is ignored.
static uint64_t setSpaceOption(const char* option, const char* next) {
  // The value is checked before the digit, so a trailing "-m9" reports a missing argument, not an
  // unknown option.
  if (next == nullptr) missingArgument(option);
  // "m5" gives 4, the compiled code cache. "m0", "m8" or "mx" fall outside 0..6 and are reported
  // as no such option 'm' (or 'M').
  int digit = option[1] - '1';
  if (digit < 0 || digit >= spaceOptionCount) noSuchOption(option[0]);
  const SpaceOption* s = &spaceOptions[digit];
  // Reports name the option in lower case even when it was typed as -M5.
  char name[3] = {'m', option[1], 0};
  // The member pointer in the row selects which engineOptions field receives the parsed bytes.
  engineOptions.*s->field = parseNumericOption(s->min, s->max, name, s->description, next);
  return 1;
}

// The value of an option that takes the rest of its own text, else the next argument.
static const char* restOrNext(const char* option, const char* rest, const char* next) {
  // "-lpromote" answers "promote" from its own text; "-l promote" answers the next argument, and
  // the caller then returns 1 so walkArguments skips it.
  if (rest != nullptr) return rest;
  if (next == nullptr) missingArgument(option);
  return next;
}

static uint64_t setImageName(const char* rest, const char* next) {
  if (engineOptions.imageFilename != nullptr) optionError("Image filename already specified.", __LINE__);
  // "=" names the option in the missing-argument report, so a trailing "-=" reports "Missing
  // argument to -=".
  engineOptions.imageFilename = (char*)restOrNext("=", rest, next);
  // "-=img" uses its own text and answers 0; "-= img" consumed the next argument and answers 1.
  return rest == nullptr;
}

static uint64_t setLetterOption(const char* option, const char* rest, const char* next);

uint64_t setOption(const char* option, const char* next) {
  // rest is null for a one-character option or for the empty text of a lone "-"; otherwise it
  // points past the letter, so "m1" gives "1".
  const char* rest = option[0] != 0 && option[1] != 0 ? option + 1 : nullptr;
  if (option[0] == '=') return setImageName(rest, next);
  // -? always prints the long help and exits with status 0, whatever follows it.
  if (option[0] == '?') {
    engineOptions.printHelp = 1;
    reportUsage();
    vmExit(0);
  }
  return setLetterOption(option, rest, next);
}

// Dispatch on the first letter, case-insensitive; the rest compared without case. The
// platform's own options come first.
static uint64_t setLetterOption(const char* option, const char* rest, const char* next) {
  uint64_t taken = 0;
  // The platform sees every option first; on any answer but these three, the engine's own letters
  // below decide.
  switch (pdSetPlatformOption(option, rest, next, &taken)) {
    case pdOptionTaken: return taken;
    case pdOptionUnknown: noSuchOption(option[0]); return 0;
    case pdOptionMissingValue: missingArgument(option); return 0;
    default: break;
  }
  switch (option[0]) {
    case 'c': case 'C':
      // Only "className" in any case is accepted; a bare "-c" or other text breaks out to
      // noSuchOption.
      if (rest == nullptr || strcasecmp(rest, "lassName") != 0) break;
      if (next == nullptr) missingArgument(option);
      engineOptions.resourceClassName = next;
      return 1;
    case 'g': case 'G':
      if (rest != nullptr && strcasecmp(rest, "ui") == 0) {
        engineOptions.showHerald = 1, engineOptions.loadGUIOnStartup = 1;
        return 0;
      }
      if (rest == nullptr || strcasecmp(rest, "uilib") != 0) break;
      if (next == nullptr) missingArgument(option);
      // snprintf truncates a path longer than the 4096 usable characters of the fixed buffer
      // instead of overrunning it.
      snprintf(engineOptions.guiLibraryFilename, sizeof engineOptions.guiLibraryFilename, "%s", next);
      engineOptions.showHerald = 1, engineOptions.loadGUIOnStartup = 1;
      return 1;
    case 'i': case 'I':
      if (rest == nullptr || strcasecmp(rest, "eeefp") != 0) break;
      engineOptions.IEEEInfNaN = 1;
      return 0;
    case 'l': case 'L':
      engineOptions.desiredLoadPolicyName = restOrNext(option, rest, next);
      return rest == nullptr;
    case 'm': case 'M':
      // A bare "-m" with nothing after it reports a missing argument; with a following word it
      // breaks out to noSuchOption('m').
      if (next == nullptr) missingArgument(option);
      if (rest == nullptr) break;
      return setSpaceOption(option, next);
    case 'n': case 'N':
      if (rest == nullptr || strcasecmp(rest, "oherald") != 0) break;
      engineOptions.showHerald = 0;
      return 0;
    case 'o': case 'O':
      // Each -o ORs its bits into the earlier ones. The full unsigned range is allowed, so "-o -1"
      // sets every bit.
      engineOptions.qrxOptions |= parseNumericOption(0, ~(uint64_t)0, "o", "options", restOrNext(option, rest, next));
      return rest == nullptr;
    case 'v': case 'V':
      // The rest is not checked, so "-verbose" also asks for the version only.
      engineOptions.reportVersionOnly = 1;
      return 0;
    case 'x': case 'X':
      // Only the first character after x is tested: "-xq" and "-xqz" both turn on the stack dump,
      // and any other -x prints the help and exits.
      if (rest != nullptr && (rest[0] == 'q' || rest[0] == 'Q')) {
        engineOptions.dumpStackOnExit = 1;
        return 0;
      }
      engineOptions.printHelp = 1;
      reportUsage();
      vmExit(0);
    default:
      break;
  }
  noSuchOption(option[0]);
  return 0;
}

void walkArguments(int argc, char** argv) {
  // The walk stops at the first image name; the arguments after it are left for the image.
  for (int i = 1; i < argc && engineOptions.imageFilename == nullptr; i++) {
    const char* next = i + 1 < argc ? argv[i + 1] : nullptr;
    if (argv[i][0] == '-') {
      // When setOption used the next argument as its value, i++ keeps that word from being read as
      // an option.
      if (setOption(argv[i] + 1, next)) i++;
    } else {
      // A word without a dash is taken as the image name, as if written "-= word", and ends the
      // walk.
      setOption("=", argv[i]);
    }
  }
}

// The long help. Lines marked for one option set are that platform's: the X11 and GUI
// library options on Unix, the console and herald options on Windows.
static const struct {
  // A bitmask tested against pdOptionSet, so optionSetsAll lines print on every platform.
  uint32_t sets;
  const char* text;
} longHelp[] = {
    {optionSetsAll, ""},
    {optionSetsAll, "Virtual Machine Options:"},
    {optionSetsAll, ""},
    {optionSetWindows, "-console\topen a console for stdout/stderr"},
    {optionSetUnix, "-className cn\tuse cn as the class name for X11 resource database searches."},
    {optionSetUnix, "-gui   \tload default gui subsystem shared library on startup"},
    {optionSetUnix, "-guilib guilib.so\tload specified gui subsystem shared library on startup"},
    {optionSetsAll, "-ieeefp \tfloat primitives answer Inf and NaNs"},
    {optionSetsAll, "-l policy\toverrides image load policy"},
    {optionSetsAll, "\t\tpromote to load all objects into permspace"},
    {optionSetsAll, "\t\tdemote to load all objects into oldspace"},
    {optionSetsAll, "\t\tnormal to load objects into their current spaces"},
    {optionSetWindows, "-logo file.bmp\toverrides splash screen bitmap herald.bmp"},
    {optionSetsAll, "-m1 bytes \tset the eden space size to bytes"},
    {optionSetsAll, "-m2 bytes \tset the survivor space size to bytes"},
    {optionSetsAll, "-m3 bytes \tset the large space size to bytes"},
    {optionSetsAll, "-m4 bytes \tset the stack space size to bytes"},
    {optionSetsAll, "-m5 bytes \tset the compiled code cache size to bytes"},
    {optionSetsAll, "-m6 bytes \tset the old space headroom to bytes"},
    {optionSetsAll, "-m7 bytes \tset the fixed space initial size to bytes"},
    {optionSetsAll, "-noherald\tsuppress printing of herald string and display of splash screen"},
    {optionSetWindows, "-nosound\tsuppress playing of herald sound"},
    {optionSetWindows, "-sound file.wav\toverrides herald sound herald.wav"},
    {optionSetsAll, "-v\t\tdisplay engine and image version information"},
    {optionSetWindows, "-walltime\tdeprecated, ignored option retained for backwards-compatibility"},
    {optionSetsAll, "-xq\t\tgenerate stack dump in stack.txt on exit"},
    {optionSetsAll, "-?\t\tdisplay this help"},
    {optionSetsAll, "-= imagefile\tsupply image name, ending options parsed by engine"},
    {optionSetsAll, "\t\toptions after -= imagefile are then available to the image"},
    {optionSetsAll, ""},
    {optionSetsAll, "Numeric option syntax:"},
    {optionSetsAll, "\tPrefix with + or - to add or subtract"},
    {optionSetsAll, "\tPrefix with 0 for octal or 0x for hexadecimal"},
    {optionSetsAll, "\tSuffix with k for kilobytes, m for megabytes or g for gigabytes"},
    {optionSetsAll, "\tSuffix with s for shift, e.g. 8s is 256 (1 bitShift: 8)"},
    {optionSetsAll, ""},
};

// The usage, and the long help with printHelp, composed in one buffer; a program name
// too long for it is cut.
void reportUsage() {
  static const char* const optionLists[2] = {
      "-className -gui -guilib guilib.so -ieeefp -l policy -m1 bytes -m2 bytes -m3 bytes -m4 bytes "
      "-m5 bytes -m6 bytes -m7 bytes -noherald -v -xq -?",
      "-console -ieeefp -l policy -logo file.bmp -m1 bytes -m2 bytes -m3 bytes -m4 bytes -m5 bytes "
      "-m6 bytes -m7 bytes -nosound -noherald -sound file.wav -v -walltime -xq -?",
  };
  char text[4096];
  const char* name = engineOptions.programName != nullptr ? engineOptions.programName : "tessel";
  // Both copies of the name are capped at 600 characters, so the header line always fits the
  // 4096-byte buffer.
  int used = snprintf(text, sizeof text,
                      "usage: %.600s %s imagefile.im\n\nusage: %.600s [engine options] -=imagefile.im "
                      "[image options]\n",
                      name, optionLists[pdOptionSet == optionSetWindows], name);
  if (engineOptions.printHelp) {
    for (const auto& line : longHelp) {
      if (!(line.sets & pdOptionSet)) continue;
      // snprintf answers the length it wanted, so after a cut line used is at least sizeof text -
      // 1; the loop stops before text + used could pass the end.
      if (used >= (int)sizeof text - 1) break;
      used += snprintf(text + used, sizeof text - (size_t)used, "%s\n", line.text);
    }
  }
  // The usage and any help go out in a single pdPrint call.
  pdPrint(0, 1, text);
}
