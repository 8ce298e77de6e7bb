// Start-up: engine options and the usage text.
// Owns the record engineOptions, set once from the command line before start-up.
// Prefix: none (setOption, parseNumericOption, walkArguments, reportUsage).
#pragma once
#include <cstdint>

enum { guiLibraryFilenameBytes = 4097 };

// The engine's options and switches, set once from the command line (and the platform
// entry) before start-up, then read by every layer. Tests copy the record to put it back.
// Adding an option: a field here with its meaning and unit, its letter in setLetterOption
// (or the platform's pdSetPlatformOption), its line in the usage and the long help; a
// default other than zero goes in the field's initializer.
struct EngineOptions {
  char* imageFilename;                    // image path; null = none given yet
  uint32_t showHerald;                    // show the herald text and splash
  uint32_t loadGUIOnStartup;              // bind the GUI library during start-up
  char guiLibraryFilename[guiLibraryFilenameBytes];  // GUI library path; "" = default
  const char* resourceClassName = "St80";  // X resource class
  uint32_t IEEEInfNaN;                    // float primitives may answer Inf and NaN
  const char* desiredLoadPolicyName;      // -l text, or null
  uint64_t mOptionEdenSpaceSize;          // -m1, bytes; 0 = not given
  uint64_t mOptionSurvivorSpaceSize;      // -m2, bytes
  uint64_t mOptionLargeSpaceSize;         // -m3, bytes
  uint64_t mOptionStackSpaceSize;         // -m4, bytes
  uint64_t mOptionCompiledCodeCacheSize;  // -m5, bytes
  uint64_t mOptionOldSpaceHeadroom;       // -m6, bytes
  uint64_t mOptionFixedSpaceInitialSize;  // -m7, bytes
  uint64_t qrxOptions;                    // engine option bits, ORed in by -o
  uint32_t reportVersionOnly;             // -v: print version information and stop
  uint32_t dumpStackOnExit;               // -xq: vmExit writes the stack dump first
  uint32_t printHelp;                     // reportUsage adds the long help
  int program_argc;                       // the whole command line
  char** program_argv;                    // its words; the image reads those after its name
  char* programPath;                      // argv[0]
  char* programName;                      // last path component of argv[0]
};
extern EngineOptions engineOptions;

// Option bits read before the image loads.
enum : uint64_t {
  optNoTranslatedPrims = 0x10,
  optToggleTranslatedFloatPrims = 0x10000,
  optSkipImageTypeCheck = 0x40000,
};

// The space options -m1 .. -m7, in that order: what each sets, in bytes, and its range. The
// image header's fractions must give sizes within the same ranges.
struct SpaceOption {
  const char* description;  // the option's name in its reports ("eden space size")
  uint64_t min, max;        // bytes
  uint64_t EngineOptions::*field;  // engineOptions.mOption...: 0 while not given
};
enum SpaceOptionIndex {
  spaceEden, spaceSurvivor, spaceLarge, spaceStack, spaceCodeCache, spaceOldHeadroom, spaceFixed,
  spaceOptionCount
};
extern const SpaceOption spaceOptions[spaceOptionCount];

// Takes one argument without its leading dash; next is the following argument or null.
// Answers non-zero when next was used as the option's value.
uint64_t setOption(const char* option, const char* next);
uint64_t parseNumericOption(uint64_t min, uint64_t max, const char* name,
                            const char* description, const char* text);
// Walks argv from 1 while no image name is known (shared by the platform entries).
void walkArguments(int argc, char** argv);
void reportUsage();
