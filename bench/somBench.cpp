// SOM benchmark programs (bench/som) run through the real tessel beside the same algorithms in
// C++ -O2 and, when node is on the machine, in JavaScript (bench/som/js/<name>.js), in the same
// run: each program's image is made with mkimage, then run with n rounds and with none (start-up
// and set-up alone), by default and with translated primitives off (-o 0x10). A program's time
// is the child's CPU time for n rounds less that for none, the least of three runs each; node's
// is taken the same way over ten times the rounds, divided by ten; the C++ time is this
// process's CPU time for n rounds, also the least of three. Every run's output must equal the
// C++ answer. node runs each program twice: with every tier, and with --max-opt=1, which stops
// at V8's baseline compiler (no optimizing tier, as tessel has none). Prints the ratios
// (tessel/C++, tessel/node and tessel/baseline) and their geometric means, which leave out the
// kernel library's programs (Keys, Text, Decimals: its collections, text and number text rather
// than the engine). Then StoreHeavy (old objects into old holders) with an incremental cycle held
// in its mark against none, Symbols (new Symbols interned and found) against a Dictionary of the
// same Strings, Delays: how late the latest of 20,000 Delays ends, beside as many timers of
// node's, and Wakes: how long 100,000 Processes waiting on one Semaphore take to be woken,
// beside as many of node's awaited promises.
#include <dirent.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "somNative.h"

extern char** environ;

namespace {

struct Program {
  const char* name;
  int64_t rounds;
  int64_t (*native)(int64_t);
  const char* what;  // the measure it stands for
  bool inMeans = true;  // false for the kernel library's programs, left out of the means
};
const Program programs[] = {
    {"Richards", 400, nativeRichards, "scheduler"},   {"Recursion", 400, nativeRecursion, "recursion"},
    {"ClosedPics", 400, nativeClosedPics, "sends"},   {"OpenPics", 300, nativeOpenPics, "sends"},
    {"Blocks", 60, nativeBlocks, "blocks"},           {"Sieve", 400, nativeSieve, "at:put:"},
    {"Doubles", 20, nativeDoubles, "Double"},         {"NewArrays", 50, nativeNewArrays, "new:"},
    {"Values", 40, nativeValues, "value"},            {"Performs", 40, nativePerforms, "perform:"},
    {"Hanoi", 600, nativeHanoi, "copied"},   {"TempVectors", 100, nativeTempVectors, "temp Array"},
    {"NBody", 300, nativeNBody, "Double"},            {"Mandelbrot", 20, nativeMandelbrot, "Double"},
    {"MatrixNorm", 100, nativeMatrixNorm, "Double"},     {"Json", 300, nativeJson, "String ="},
    {"Keys", 4, nativeKeys, "Dictionary", false},        {"Text", 4, nativeText, "contents", false},
    {"Decimals", 3, nativeDecimals, "print/read", false},
};

// node runs nodeScale times the rounds (its time divided by it): its start-up, which the run
// with no rounds takes off, varies by more than the work of the rounds alone.
const int64_t nodeScale = 10;
#ifdef NODE_EXE
const char* const nodeExe = NODE_EXE;
#else
const char* const nodeExe = nullptr;
#endif

// Runs argv, answers its exit status and its standard output; cpu gets its user + system time.
int runChild(const std::vector<std::string>& args, std::string& out, double* cpu) {
  int fds[2];
  if (pipe(fds) != 0) return -1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  posix_spawn_file_actions_addclose(&actions, fds[0]);
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid;
  int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(fds[1]);
  if (rc != 0) {
    close(fds[0]);
    return -1;
  }
  out.clear();
  char buf[4096];
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof buf)) > 0) out.append(buf, size_t(n));
  close(fds[0]);
  int status = 0;
  struct rusage usage = {};
  if (wait4(pid, &status, 0, &usage) != pid) return -1;
  if (cpu != nullptr)
    *cpu = double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) * 1e-6;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

double processCpu() {
  timespec t;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

// Least CPU seconds of three runs of the program with rounds; false when a run fails or,
// with check, prints other than expected.
bool timeTessel(const std::string& image, const Program& p, const char* option, int64_t rounds,
                const std::string& expected, bool check, double* best) {
  *best = 1e30;
  for (int k = 0; k < 3; k++) {
    std::vector<std::string> args = {TESSEL_EXE, "-noherald"};
    if (option != nullptr) {
      args.push_back("-o");
      args.push_back(option);
    }
    args.insert(args.end(), {image, p.name, std::to_string(rounds)});
    std::string out;
    double cpu = 0;
    int status = runChild(args, out, &cpu);
    if (status != 0 || (check && out != expected)) {
      fprintf(stderr, "%s%s%s: status %d, printed \"%s\", expected \"%s\"\n", p.name, option ? " -o " : "",
              option ? option : "", status, out.c_str(), expected.c_str());
      return false;
    }
    *best = std::min(*best, cpu);
  }
  return true;
}

// Least CPU seconds of three runs of the program's JavaScript version by node (with option, when
// not null) with rounds; false when a run fails or, with check, prints other than expected.
bool timeNode(const Program& p, const char* option, int64_t rounds, const std::string& expected, bool check,
              double* best) {
  *best = 1e30;
  for (int k = 0; k < 3; k++) {
    std::vector<std::string> args = {nodeExe};
    if (option != nullptr) args.push_back(option);
    args.insert(args.end(), {std::string(SOM_DIR) + "/js/" + p.name + ".js", std::to_string(rounds)});
    std::string out;
    double cpu = 0;
    int status = runChild(args, out, &cpu);
    if (status != 0 || (check && out != expected)) {
      fprintf(stderr, "%s.js%s%s: status %d, printed \"%s\", expected \"%s\"\n", p.name, option ? " " : "",
              option ? option : "", status, out.c_str(), expected.c_str());
      return false;
    }
    *best = std::min(*best, cpu);
  }
  return true;
}

// node's CPU seconds for the program's rounds (run nodeScale times as many, divided), 0 when a
// run fails.
double nodeSeconds(const Program& p, const char* option) {
  double full = 0, empty = 0;
  std::string scaled = std::to_string(p.native(p.rounds * nodeScale)) + "\n";
  if (!timeNode(p, option, p.rounds * nodeScale, scaled, true, &full) ||
      !timeNode(p, option, 0, scaled, false, &empty))
    return 0;
  return std::max(full - empty, 1e-6) / double(nodeScale);
}

// "%.4f" of seconds, or "-" for none.
std::string secondsText(double s) {
  char b[32] = "-";
  if (s > 0) snprintf(b, sizeof b, "%.4f", s);
  return b;
}

// The store check's cost while marking: StoreHeavy's CPU time with rounds less that with none,
// the least of three runs each, with an incremental cycle held in its mark against the
// collector at rest. Every run must print the state it was asked for, and a held run with
// rounds that its first round's store checks marked every value.
bool timeStoreHeavy(const std::string& image, int64_t rounds) {
  double times[2];
  for (int hold = 0; hold < 2; hold++) {
    double least[2] = {1e30, 1e30};
    for (int run = 0; run < 2; run++)
      for (int k = 0; k < 3; k++) {
        const std::string expected = std::string(hold && run ? "1000\n" : "0\n") + (hold ? "109\n" : "114\n");
        std::string out;
        double cpu = 0;
        int status = runChild({TESSEL_EXE, "-noherald", image, "StoreHeavy", std::to_string(run ? rounds : 0),
                               std::to_string(hold)},
                              out, &cpu);
        if (status != 0 || out != expected) {
          fprintf(stderr, "StoreHeavy hold %d: status %d, printed \"%s\", expected \"%s\"\n", hold, status,
                  out.c_str(), expected.c_str());
          return false;
        }
        least[run] = std::min(least[run], cpu);
      }
    times[hold] = std::max(least[1] - least[0], 1e-6);
  }
  printf("StoreHeavy, %" PRId64 " rounds of 8000 stores of old objects into old holders: %.4f s at rest, "
         "%.4f s with a cycle held in its mark, ratio %.3f\n",
         rounds, times[0], times[1], times[1] / times[0]);
  return true;
}

// Interning against a Dictionary of the same Strings: Symbols.som's CPU time with rounds of
// 100,000 new Symbols interned and found again (kind 2), and of the same Strings put into a
// Dictionary and found (kind 1), each less that of making the Strings alone (kind 0), the
// least of three runs each. Every run must print how many Strings it made or found.
bool timeSymbols(const std::string& image, int64_t rounds) {
  double least[3] = {1e30, 1e30, 1e30};
  const std::string expected = std::to_string(rounds * 100000) + "\n";
  for (int kind = 0; kind < 3; kind++)
    for (int k = 0; k < 3; k++) {
      std::string out;
      double cpu = 0;
      int status = runChild({TESSEL_EXE, "-noherald", image, "Symbols", std::to_string(rounds), std::to_string(kind)},
                            out, &cpu);
      if (status != 0 || out != expected) {
        fprintf(stderr, "Symbols kind %d: status %d, printed \"%s\", expected \"%s\"\n", kind, status, out.c_str(),
                expected.c_str());
        return false;
      }
      least[kind] = std::min(least[kind], cpu);
    }
  double dictionary = std::max(least[1] - least[0], 1e-6), symbols = std::max(least[2] - least[0], 1e-6);
  printf("Symbols, %" PRId64 " rounds of 100,000 new Symbols interned and found again: %.4f s; a Dictionary of the "
         "same Strings, put and at: %.4f s; ratio %.2f\n",
         rounds, symbols, dictionary, symbols / dictionary);
  return true;
}

// The two numbers a program prints of itself (the count it ran, then milliseconds), in one run
// of <name>.som with count and, when node is on the machine, one of bench/som/js/<name>.js:
// ms[0] tessel's, ms[1] node's (-1 without node). False when a run fails or does not print the
// count and a number.
bool selfTimed(const std::string& image, const char* name, int64_t count, long ms[2]) {
  ms[0] = ms[1] = -1;
  for (int who = 0; who < 2; who++) {
    if (who == 1 && nodeExe == nullptr) break;
    std::vector<std::string> args = {TESSEL_EXE, "-noherald", image, name, std::to_string(count)};
    if (who == 1) args = {nodeExe, std::string(SOM_DIR) + "/js/" + name + ".js", std::to_string(count)};
    std::string out;
    int status = runChild(args, out, nullptr);
    long ran = 0;
    if (status != 0 || sscanf(out.c_str(), "%ld %ld", &ran, &ms[who]) != 2 || ran != count) {
      fprintf(stderr, "%s%s: status %d, printed \"%s\"\n", name, who ? ".js" : "", status, out.c_str());
      return false;
    }
  }
  return true;
}

// How late the latest of count Delays ended after its deadline, beside as many timers of
// node's.
bool lateDelays(const std::string& image, int64_t count) {
  long late[2];
  if (!selfTimed(image, "Delays", count, late)) return false;
  printf("Delays, %" PRId64 " of 0 to 999 ms in Processes of one priority: the latest ended %ld ms after its "
         "deadline",
         count, late[0]);
  if (late[1] >= 0) printf(" (node's setTimeout: %ld ms)", late[1]);
  printf("\n");
  return true;
}

// How long count Processes waiting on one Semaphore take to be woken by count signals, beside
// as many async functions of node's awaiting one semaphore.
bool wakeTimes(const std::string& image, int64_t count) {
  long ms[2];
  if (!selfTimed(image, "Wakes", count, ms)) return false;
  printf("Wakes, %" PRId64 " Processes waiting on one Semaphore, signalled as many times: all ran within %ld ms",
         count, ms[0]);
  if (ms[1] >= 0) printf(" (node's awaited promises: %ld ms)", ms[1]);
  printf("\n");
  return true;
}

}  // namespace

// Arguments, when given, name the programs to run (StoreHeavy, Symbols, Delays and Wakes among them).
int main(int argc, char** argv) {
  auto wanted = [&](const char* name) {
    if (argc < 2) return true;
    for (int i = 1; i < argc; i++)
      if (strcmp(argv[i], name) == 0) return true;
    return false;
  };
  std::string dir = SOMBENCH_WORK_DIR;
  if (system(("mkdir -p '" + dir + "'").c_str()) != 0) return 1;
  printf("CPU seconds, the least of three runs; tessel's less its run with no rounds.\n");
  printf("%-12s %-10s %6s %9s %9s %9s %9s %9s %8s %8s %8s %8s\n", "program", "measures", "rounds", "tessel",
         "-o 0x10", "C++ -O2", "node", "baseline", "/C++", "-o 0x10", "/node", "/base");
  std::vector<std::string> kernel;  // every class file of the kernel library
  if (DIR* d = opendir(KERNEL_DIR)) {
    while (dirent* e = readdir(d)) {
      std::string f = e->d_name;
      if (f.size() > 4 && f.compare(f.size() - 4, 4, ".som") == 0) kernel.push_back(std::string(KERNEL_DIR) + "/" + f);
    }
    closedir(d);
  }
  std::sort(kernel.begin(), kernel.end());
  double logSum[2] = {0, 0}, logNode[2] = {0, 0};
  int counted = 0, nodeCounted[2] = {0, 0};
  bool ok = true;
  for (const Program& p : programs) {
    if (!wanted(p.name)) continue;
    std::string image = dir + "/" + p.name + ".im";
    std::vector<std::string> make = {MKIMAGE_EXE, "-o", image};
    make.insert(make.end(), kernel.begin(), kernel.end());
    make.push_back(std::string(SOM_DIR) + "/" + p.name + ".som");
    make.insert(make.end(), {"--args", p.name, "1"});
    std::string out;
    if (runChild(make, out, nullptr) != 0) {
      fprintf(stderr, "%s: mkimage failed\n", p.name);
      ok = false;
      continue;
    }
    double native = 1e30;
    int64_t answer = 0;
    for (int k = 0; k < 3; k++) {
      double t0 = processCpu();
      answer = p.native(p.rounds);
      native = std::min(native, processCpu() - t0);
    }
    std::string expected = std::to_string(answer) + "\n";
    double times[2];
    bool good = true;
    for (int mode = 0; mode < 2 && good; mode++) {
      const char* option = mode == 0 ? nullptr : "0x10";
      double full = 0, empty = 0;
      good = timeTessel(image, p, option, p.rounds, expected, true, &full) &&
             timeTessel(image, p, option, 0, expected, false, &empty);
      times[mode] = std::max(full - empty, 1e-6);
    }
    if (!good) {
      ok = false;
      continue;
    }
    // node with every tier ([0]) and at its baseline tier ([1]).
    double node[2] = {0, 0};
    if (nodeExe != nullptr)
      for (int tier = 0; tier < 2; tier++) {
        node[tier] = nodeSeconds(p, tier == 0 ? nullptr : "--max-opt=1");
        if (node[tier] == 0) ok = false;
      }
    double ratio[2] = {times[0] / native, times[1] / native};
    std::string nodeRatio[2] = {"-", "-"};
    for (int tier = 0; tier < 2; tier++) {
      if (node[tier] <= 0) continue;
      char b[16];
      snprintf(b, sizeof b, "%.2f", times[0] / node[tier]);
      nodeRatio[tier] = b;
      if (!p.inMeans) continue;
      logNode[tier] += std::log(times[0] / node[tier]);
      nodeCounted[tier]++;
    }
    printf("%-12s %-10s %6" PRId64 " %9.4f %9.4f %9.4f %9s %9s %8.2f %8.2f %8s %8s\n", p.name, p.what, p.rounds,
           times[0], times[1], native, secondsText(node[0]).c_str(), secondsText(node[1]).c_str(), ratio[0],
           ratio[1], nodeRatio[0].c_str(), nodeRatio[1].c_str());
    if (!p.inMeans) continue;
    logSum[0] += std::log(ratio[0]);
    logSum[1] += std::log(ratio[1]);
    counted++;
  }
  if (counted > 0)
    printf("geometric mean of the ratios to C++ over %d programs: %.2f (default), %.2f (-o 0x10)\n", counted,
           std::exp(logSum[0] / counted), std::exp(logSum[1] / counted));
  if (nodeCounted[0] > 0)
    printf("geometric mean of the ratios to node over %d programs: %.2f\n", nodeCounted[0],
           std::exp(logNode[0] / nodeCounted[0]));
  if (nodeCounted[1] > 0)
    printf("geometric mean of the ratios to node's baseline tier (--max-opt=1) over %d programs: %.2f\n",
           nodeCounted[1], std::exp(logNode[1] / nodeCounted[1]));
  if (nodeCounted[0] == 0 && counted > 0)
    printf("node: not found when the benchmark was configured; no JavaScript column\n");
  if (wanted("StoreHeavy")) {
    std::string image = dir + "/StoreHeavy.im", out;
    std::vector<std::string> make = {MKIMAGE_EXE, "-o", image};
    make.insert(make.end(), kernel.begin(), kernel.end());
    make.insert(make.end(), {std::string(SOM_DIR) + "/StoreHeavy.som", "--args", "StoreHeavy", "1", "0"});
    if (runChild(make, out, nullptr) != 0 || !timeStoreHeavy(image, 5000)) ok = false;
  }
  if (wanted("Symbols")) {
    std::string image = dir + "/Symbols.im", out;
    std::vector<std::string> make = {MKIMAGE_EXE, "-o", image};
    make.insert(make.end(), kernel.begin(), kernel.end());
    make.insert(make.end(), {std::string(SOM_DIR) + "/Symbols.som", "--args", "Symbols", "1", "0"});
    if (runChild(make, out, nullptr) != 0 || !timeSymbols(image, 4)) ok = false;
  }
  if (wanted("Delays")) {
    std::string image = dir + "/Delays.im", out;
    std::vector<std::string> make = {MKIMAGE_EXE, "-o", image};
    make.insert(make.end(), kernel.begin(), kernel.end());
    make.insert(make.end(), {std::string(SOM_DIR) + "/Delays.som", "--args", "Delays", "1"});
    if (runChild(make, out, nullptr) != 0 || !lateDelays(image, 20000)) ok = false;
  }
  if (wanted("Wakes")) {
    std::string image = dir + "/Wakes.im", out;
    std::vector<std::string> make = {MKIMAGE_EXE, "-o", image};
    make.insert(make.end(), kernel.begin(), kernel.end());
    make.insert(make.end(), {std::string(SOM_DIR) + "/Wakes.som", "--args", "Wakes", "1"});
    if (runChild(make, out, nullptr) != 0 || !wakeTimes(image, 100000)) ok = false;
  }
  return ok ? 0 : 1;
}
