// mkimage: command line: compiles class sources, lists them and writes an image of the kernel
// heap built from them, adding the installed kernel library to a program given alone.
// Owns no globals. Prefix none.
#ifdef _WIN32
#include <windows.h>
#else
#include <sys/personality.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "mkCompiler.h"
#include "mkHeap.h"

static bool readFile(const char* path, std::string& out) {
  FILE* f = fopen(path, "rb");
  if (!f) return false;
  char buf[65536];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  bool ok = !ferror(f);
  fclose(f);
  return ok;
}

// The heap's addresses go into the image, so the same input gives the same file only when
// the address space is laid out the same way every run: run once more without address
// randomisation. Where that is refused the image is as sound, only not reproducible. The
// Windows program is linked without address randomisation.
static void fixAddressSpace(char** argv) {
#ifdef _WIN32
  (void)argv;
#else
  int now = personality(0xffffffff);
  if (now == -1 || (now & ADDR_NO_RANDOMIZE)) return;
  if (personality(static_cast<unsigned long>(now) | ADDR_NO_RANDOMIZE) == -1) return;
  execv("/proc/self/exe", argv);
  personality(static_cast<unsigned long>(now));  // exec failed: go on as we are
#endif
}

// The folder the running program was loaded from; empty when the system does not say.
static std::filesystem::path programFolder() {
#ifdef _WIN32
  static wchar_t path[32768];
  DWORD n = GetModuleFileNameW(nullptr, path, sizeof path / sizeof path[0]);
  if (n == 0 || n >= sizeof path / sizeof path[0]) return {};
  return std::filesystem::path(path).parent_path();
#else
  std::error_code ec;
  std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::filesystem::path() : self.parent_path();
#endif
}

// An image needs the kernel library. Sources that define no class Object are a program
// given alone: the kernel installed with mkimage (MKIMAGE_KERNEL_FROM_BIN, the install
// layout's way from the program's folder to the library's) goes before them, its files
// in name order, as a shell's kernel/*.som gives them.
static bool addInstalledKernel(std::vector<MkSource>& sources, std::string& why) {
  namespace fs = std::filesystem;
  fs::path from = programFolder();
  fs::path folder = (from.empty() ? fs::path(MKIMAGE_KERNEL_FROM_BIN) : from / MKIMAGE_KERNEL_FROM_BIN).lexically_normal();
  std::vector<fs::path> files;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
    if (it->path().extension() == ".som") files.push_back(it->path());
  if (files.empty()) {
    why = "no kernel library: the sources define no class Object and " + folder.string() + " holds no .som file";
    return false;
  }
  std::sort(files.begin(), files.end());
  std::vector<MkSource> kernel(files.size());
  for (size_t i = 0; i < files.size(); i++) {
    kernel[i].name = files[i].string();
    if (!readFile(kernel[i].name.c_str(), kernel[i].text)) {
      why = "cannot read " + kernel[i].name;
      return false;
    }
  }
  sources.insert(sources.begin(), kernel.begin(), kernel.end());
  return true;
}

static int usage() {
  fprintf(stderr,
          "usage: mkimage [--list] [-o image] [--registry slot=nil|slot=#selector] [--no-active-process]\n"
          "               [--bad-bytecode Class>>selector] file.som ... [--args arg ...]\n");
  return 2;
}

// The first image argument names the program's class: an image whose class was not compiled
// would only fail when it runs. The error's position is the argument's column in the command
// line, its words joined by single spaces.
static bool checkProgramClass(const MkProgram& program, char** argv, int at, MkError& err) {
  for (const MkClass& k : program.classes)
    if (k.name == argv[at]) return true;
  int column = 1;
  for (int i = 0; i < at; i++) column += int(strlen(argv[i])) + 1;
  err.file = "command line";
  err.line = 1;
  err.column = column;
  err.message = std::string("no class named ") + argv[at] + " was compiled (--args names the program's class)";
  return false;
}

int main(int argc, char** argv) {
  bool list = false;
  const char* output = nullptr;
  bool haveArgs = false;
  int argsAt = 0;  // argv index of the first image argument
  std::vector<std::string> imageArgs;
  std::vector<MkSource> sources;
  MkPatches patches;
  for (int i = 1; i < argc; i++) {
    if (strcmp(argv[i], "--list") == 0) {
      list = true;
    } else if (strcmp(argv[i], "-o") == 0) {
      if (++i >= argc) return usage();
      output = argv[i];
    } else if (strcmp(argv[i], "--registry") == 0) {
      if (++i >= argc || !mkParseRegistryPatch(argv[i], patches)) return usage();
    } else if (strcmp(argv[i], "--no-active-process") == 0) {
      patches.noActiveProcess = true;
    } else if (strcmp(argv[i], "--bad-bytecode") == 0) {
      if (++i >= argc) return usage();
      patches.badBytecodes.push_back(argv[i]);
    } else if (strcmp(argv[i], "--args") == 0) {
      haveArgs = true;
      argsAt = i + 1;
      imageArgs.assign(argv + i + 1, argv + argc);  // everything after it belongs to the image
      break;
    } else if (argv[i][0] == '-') {
      return usage();
    } else {
      MkSource s;
      s.name = argv[i];
      if (!readFile(argv[i], s.text)) {
        fprintf(stderr, "mkimage: cannot read %s\n", argv[i]);
        return 1;
      }
      sources.push_back(std::move(s));
    }
  }
  if (sources.empty() || (haveArgs && output == nullptr)) return usage();  // --args belong to an image
  if (output != nullptr) fixAddressSpace(argv);
  MkProgram program;
  MkError err;
  std::string why;
  if (output != nullptr && !mkDefinesClass(sources, "Object") && !addInstalledKernel(sources, why)) {
    fprintf(stderr, "mkimage: %s\n", why.c_str());
    return 1;
  }
  if (!mkCompile(sources, program, err)) {
    fprintf(stderr, "%s\n", mkFormatError(err).c_str());
    return 1;
  }
  if (argsAt > 0 && argsAt < argc && !checkProgramClass(program, argv, argsAt, err)) {
    fprintf(stderr, "%s\n", mkFormatError(err).c_str());
    return 1;
  }
  if (!mkPatchProgram(program, patches, why)) {
    fprintf(stderr, "mkimage: %s\n", why.c_str());
    return 1;
  }
  if (list) fputs(mkListProgram(program).c_str(), stdout);
  if (output == nullptr) return 0;
  if (!mkWriteImage(program, imageArgs, output, why, patches)) {
    fprintf(stderr, "mkimage: %s\n", why.c_str());
    return 1;
  }
  return 0;
}
