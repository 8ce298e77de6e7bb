// Test tooling: body_flip [--bits | --slots] tessel image seed count limit folder [span]
// damages the body of an image (every byte after the 1024-byte header, or its first span
// bytes) one variant at a time and runs each variant through tessel under a time limit in
// seconds. By default each variant flips a single bit or replaces a single byte, chosen by a
// seeded generator; with --bits each flips a single bit, the variants spread evenly over the
// body (variant i lies in the i-th of count equal strides); with --slots each flips one of
// the low 32 bits of a word of the objects Processes keep their state in (a plain image's
// contexts, their frame contents and the objects those name, block contexts' closures,
// Semaphores and what they name, weak objects and ephemerons): of all those bits in order,
// the variants take the seed-th and then every (all / count)-th (every one when count is
// all of them; n runs of seeds 0 to n-1 and all / n variants each share them out). A variant that kills tessel with a signal, or that outlives the limit
// stuck in the engine's own code, is a failure: it is kept in folder as flip-OFFSET-HOW.im
// and named on standard error. (A damaged program may loop or wait for ever: one seen running
// translated code, waiting in a system call, reading and writing or taking fresh memory runs
// on, and is only stopped; one found asleep at the limit taking no processor time is counted
// apart as waiting idle, the first five kept as idle-OFFSET-HOW.im.) The summary counts the
// variants and the failures in each space of the body, and how the others ended: their exit
// statuses, stopped at the limit, or waiting idle. Exits 1
// when any variant failed, 2 on a usage or set-up error, else 0.
#include <fcntl.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/user.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace {

const size_t headerBytes = 1024;

uint64_t nextRandom(uint64_t* state) {  // splitmix64
  uint64_t z = (*state += 0x9E3779B97F4A7C15ull);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

bool readFile(const char* path, std::vector<uint8_t>* bytes) {
  FILE* f = fopen(path, "rb");
  if (f == nullptr) return false;
  uint8_t buffer[65536];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, f)) > 0) bytes->insert(bytes->end(), buffer, buffer + n);
  fclose(f);
  return true;
}

bool writeFile(const std::string& path, const std::vector<uint8_t>& bytes) {
  FILE* f = fopen(path.c_str(), "wb");
  if (f == nullptr) return false;
  bool whole = fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
  return fclose(f) == 0 && whole;
}

// A sanitized engine reports its faults by aborting, and leaves the fault signals to kill.
void sanitizerOptions() {
  const char* extra = "abort_on_error=1:handle_segv=0:handle_sigbus=0:handle_sigill=0:detect_leaks=0";
  for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS"}) {
    const char* old = getenv(name);
    std::string value = old != nullptr && *old != 0 ? std::string(old) + ":" + extra : extra;
    setenv(name, value.c_str(), 1);
  }
}

// The executable mappings no file backs: the native-method zone, where translated code runs.
std::vector<std::pair<uint64_t, uint64_t>> codeZonesOf(pid_t pid) {
  std::vector<std::pair<uint64_t, uint64_t>> zones;
  FILE* f = fopen(("/proc/" + std::to_string(pid) + "/maps").c_str(), "r");
  if (f == nullptr) return zones;
  char line[512];
  while (fgets(line, sizeof line, f) != nullptr) {
    unsigned long long lo, hi, offset, inode;
    char perms[8], device[16];
    if (sscanf(line, "%llx-%llx %7s %llx %15s %llu", &lo, &hi, perms, &offset, device, &inode) == 6 &&
        perms[2] == 'x' && inode == 0 && strchr(line, '[') == nullptr)
      zones.push_back({lo, hi});
  }
  fclose(f);
  return zones;
}

// The process's state letter and its minor page faults so far.
char stateOf(pid_t pid, unsigned long* faults) {
  FILE* f = fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "r");
  char state = '?';
  if (f != nullptr && fscanf(f, "%*d (%*[^)]) %c %*d %*d %*d %*d %*d %*u %lu", &state, faults) != 2) state = '?';
  if (f != nullptr) fclose(f);
  return state;
}

// What shows a process getting on: its read and write calls and its minor page faults.
std::string progressOf(pid_t pid) {
  unsigned long faults = 0;
  stateOf(pid, &faults);
  std::string calls = std::to_string(faults);
  FILE* f = fopen(("/proc/" + std::to_string(pid) + "/io").c_str(), "r");
  char line[128];
  while (f != nullptr && fgets(line, sizeof line, f) != nullptr)
    if (strncmp(line, "sysc", 4) == 0) calls += line;
  if (f != nullptr) fclose(f);
  return calls;
}

// Samples where a process that outlived the limit is: true when it was never seen waiting
// in a system call nor running translated code, made no progress meanwhile, and kept to a
// loop's few pages of code. (A program that runs on in long primitives and collections, such
// as one copying large objects over and over, is seen across many pages of the engine.)
bool isStuckInEngine(pid_t pid) {
  std::vector<std::pair<uint64_t, uint64_t>> zones = codeZonesOf(pid);
  std::string progress = progressOf(pid);
  if (ptrace(PTRACE_SEIZE, pid, nullptr, nullptr) != 0) return true;
  bool stuck = true;
  std::vector<uint64_t> pages;
  struct timespec pause = {0, 1000000};
  for (int i = 0; i < 100 && stuck; i++) {
    unsigned long faults;
    if (stateOf(pid, &faults) == 'S') stuck = false;
    int status = 0;
    struct user_regs_struct regs;
    if (ptrace(PTRACE_INTERRUPT, pid, nullptr, nullptr) != 0 || waitpid(pid, &status, __WALL) != pid) break;
    if (ptrace(PTRACE_GETREGS, pid, nullptr, &regs) == 0) {
      for (const auto& z : zones)
        if (regs.rip >= z.first && regs.rip < z.second) stuck = false;
      if (std::find(pages.begin(), pages.end(), regs.rip >> 12) == pages.end()) pages.push_back(regs.rip >> 12);
    }
    ptrace(PTRACE_CONT, pid, nullptr, nullptr);
    nanosleep(&pause, nullptr);
  }
  return stuck && pages.size() <= 2 && progressOf(pid) == progress;
}

// The process's processor time so far, in clock ticks.
unsigned long long cpuTicksOf(pid_t pid) {
  FILE* f = fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "r");
  unsigned long long user = 0, system = 0;
  if (f != nullptr && fscanf(f, "%*d (%*[^)]) %*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu", &user, &system) != 2)
    user = system = 0;
  if (f != nullptr) fclose(f);
  return user + system;
}

// A process that outlived the limit asleep, taking no processor time over a fifth of a
// second: a program left waiting for ever (no Process can run and nothing will wake one) or
// one waiting on something outside that never comes.
bool isIdle(pid_t pid) {
  unsigned long faults;
  unsigned long long before = cpuTicksOf(pid);
  struct timespec pause = {0, 200000000};
  nanosleep(&pause, nullptr);
  return stateOf(pid, &faults) == 'S' && cpuTicksOf(pid) == before;
}

const char* const idleOutcome = "idle";

// Runs tessel on the file: "" when it ended by itself within the limit or runs its program
// on past it, idleOutcome when it waits idle at the limit, else how it ended; status is its
// exit status, or -1 when it was stopped.
std::string runOnce(const char* tessel, const std::string& image, double limitSeconds, int* status) {
  *status = -1;
  pid_t child = fork();
  if (child < 0) return "fork failed";
  if (child == 0) {
    int null = open("/dev/null", O_RDWR);
    dup2(null, 0), dup2(null, 1), dup2(null, 2);
    execl(tessel, tessel, "-noherald", image.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  struct timespec start, now, pause = {0, 1000000};
  clock_gettime(CLOCK_MONOTONIC, &start);
  for (;;) {
    int how = 0;
    pid_t done = waitpid(child, &how, WNOHANG);
    if (done == child) {
      if (WIFSIGNALED(how)) return "killed by signal " + std::to_string(WTERMSIG(how));
      *status = WEXITSTATUS(how);
      return *status == 127 ? "tessel could not be run" : "";
    }
    clock_gettime(CLOCK_MONOTONIC, &now);
    if (double(now.tv_sec - start.tv_sec) + double(now.tv_nsec - start.tv_nsec) / 1e9 > limitSeconds) {
      bool idle = isIdle(child), stuck = !idle && isStuckInEngine(child);
      kill(child, SIGKILL);
      int how = 0;
      while (waitpid(child, &how, __WALL) == child && !WIFEXITED(how) && !WIFSIGNALED(how)) {
      }
      return idle ? idleOutcome : stuck ? "stuck in the engine after the time limit" : "";
    }
    nanosleep(&pause, nullptr);
  }
}

// A part of the body, in file order, and what its variants did.
struct Region {
  const char* name;
  uint64_t bytes;
  long variants, failures;
};

// The spaces of a plain body in file order, from the header's byte counts (in this machine's
// order); a compressed body is one part. What the counts leave over is the rest.
std::vector<Region> regionsOf(const std::vector<uint8_t>& image) {
  auto u64 = [&](size_t at) {
    uint64_t v;
    memcpy(&v, &image[at], 8);
    return v;
  };
  std::vector<Region> regions;
  if (image[43] == 0) {
    uint64_t segments = u64(168) + 1;
    regions = {{"perm data", u64(272), 0, 0},   {"perm table", u64(288), 0, 0},
               {"past space", u64(96), 0, 0},   {"large data", u64(112), 0, 0},
               {"large table", u64(128), 0, 0}, {"fixed data", u64(328), 0, 0},
               {"fixed tables", u64(344), 0, 0}, {"old data", u64(144), 0, 0},
               {"segment map", segments > 1 ? 32 * segments : 0, 0, 0}, {"old tables", u64(160), 0, 0}};
  }
  regions.push_back({image[43] == 0 ? "rest" : "compressed body", ~uint64_t(0), 0, 0});
  return regions;
}

Region& regionAt(std::vector<Region>& regions, size_t offset) {
  uint64_t at = offset - headerBytes;
  for (Region& r : regions) {
    if (at < r.bytes) return r;
    at -= r.bytes;
  }
  return regions.back();
}

// ---- The objects of a plain image ----------------------------------------------------------

// An object of the image: its class index and header flags, and its body as the file holds it
// (0 words for a body in large or fixed space, or none).
struct ImageObject {
  uint64_t flags;
  size_t body;     // file offset
  uint64_t words;
};

uint64_t wordAt(const std::vector<uint8_t>& image, size_t at) {
  uint64_t v = 0;
  if (at + 8 <= image.size()) memcpy(&v, &image[at], 8);
  return v;
}

// The object whose header lies at file offset header, its body at file offset body; answers
// its body's words.
uint64_t noteObject(const std::vector<uint8_t>& image, std::map<uint64_t, ImageObject>* objects, uint64_t address,
                    size_t header, size_t body) {
  uint64_t flags = wordAt(image, header + 8), size = (flags >> 24) & 0xFF;
  uint64_t words = size < 252 ? size : size == 252 ? wordAt(image, body - 8) >> 3 : 0;
  if ((flags & 0xFFFFF) != 0 && body + 8 * words <= image.size()) (*objects)[address] = {flags, body, words};
  return words;
}

// Every object of old and past space by its saved address, from the header's byte counts (in
// this machine's order) and the segment map.
std::map<uint64_t, ImageObject> objectsOf(const std::vector<uint8_t>& image) {
  auto u64 = [&](size_t at) { return wordAt(image, at); };
  std::map<uint64_t, ImageObject> objects;
  size_t past = headerBytes + u64(272) + u64(288);
  size_t old = past + u64(96) + u64(112) + u64(128) + u64(328) + u64(344), map = old + u64(144);
  uint64_t segments = u64(168) + 1;
  struct Segment {
    uint64_t data, dataBytes, table, tableBytes;
  };
  std::vector<Segment> segs;
  size_t tables = map;
  if (segments == 1) segs.push_back({u64(136), u64(144), u64(152), u64(160)});
  else
    for (uint64_t i = 0; i < segments && i < 1024; i++, tables += 32)
      segs.push_back({u64(map + 32 * i), u64(map + 32 * i + 8), u64(map + 32 * i + 16), u64(map + 32 * i + 24)});
  size_t data = old;
  for (const Segment& g : segs) {
    for (uint64_t e = 0; e + 16 <= g.tableBytes; e += 16) {
      uint64_t body = wordAt(image, tables + e);
      if (body >= g.data && body < g.data + g.dataBytes)
        noteObject(image, &objects, g.table + e, tables + e, data + (body - g.data));
    }
    data += g.dataBytes;
    tables += g.tableBytes;
  }
  for (uint64_t a = u64(88), at = past; at + 16 <= past + u64(96);) {
    uint64_t body = wordAt(image, at), flags = wordAt(image, at + 8), size = (flags >> 24) & 0xFF;
    if (body == 0 && (flags & 0xFFFFF) == 0) {  // a filler
      a += 16 + 8 * (flags >> 20), at += 16 + 8 * (flags >> 20);
      continue;
    }
    size_t start = at + 16 + (size >= 252 ? 8 : 0);
    uint64_t words = noteObject(image, &objects, a, at, start);
    uint64_t step = size >= 253 ? 16 : start - at + 8 * words;
    a += step, at += step;
  }
  return objects;
}

// The file offsets of the words --slots damages, in address order.
std::vector<size_t> slotWordsOf(const std::vector<uint8_t>& image) {
  std::map<uint64_t, ImageObject> objects = objectsOf(image);
  std::map<uint64_t, bool> chosen;  // address, whether what it names is chosen too
  auto slot = [&](const ImageObject& o, uint64_t i) { return wordAt(image, o.body + 8 * i); };
  for (const auto& [address, o] : objects) {
    uint32_t tag = uint32_t(o.flags & 0xFFFFF);
    bool context = tag == 8 || tag == 9 || tag == 11 || tag == 12;
    if (context && o.words >= 6) {
      chosen[address] = false;
      if (objects.count(slot(o, 5)) != 0) chosen[slot(o, 5)] = true;  // its frame contents
      if ((tag == 9 || tag == 12) && objects.count(slot(o, 3)) != 0) chosen[slot(o, 3)] = false;  // its closure
    } else if (tag == 16 || (o.flags & (uint64_t(1) << 22)) != 0) {  // Semaphores, weak objects, ephemerons
      chosen[address] = true;
    }
  }
  std::map<uint64_t, bool> named;
  for (const auto& [address, follow] : chosen) {
    const ImageObject& o = objects[address];
    for (uint64_t i = 0; follow && (o.flags >> 63) != 0 && i < o.words; i++)
      if (objects.count(slot(o, i)) != 0) named[slot(o, i)] = false;
  }
  chosen.insert(named.begin(), named.end());
  std::vector<size_t> words;
  for (const auto& [address, follow] : chosen) {
    const ImageObject& o = objects[address];
    for (uint64_t i = 0; (o.flags >> 63) != 0 && i < o.words; i++) words.push_back(o.body + 8 * i);
  }
  return words;
}

}  // namespace

int main(int argc, char** argv) {
  bool bits = argc > 1 && strcmp(argv[1], "--bits") == 0;
  bool slots = argc > 1 && strcmp(argv[1], "--slots") == 0;
  if (bits || slots) argc--, argv++;
  if (argc != 7 && argc != 8) {
    fputs("usage: body_flip [--bits | --slots] tessel image seed count limit-seconds folder [span]\n", stderr);
    return 2;
  }
  const char* tessel = argv[1];
  std::vector<uint8_t> image;
  if (!readFile(argv[2], &image) || image.size() <= headerBytes) {
    fprintf(stderr, "body_flip: cannot read an image body from %s\n", argv[2]);
    return 2;
  }
  uint64_t state = strtoull(argv[3], nullptr, 0);
  long count = strtol(argv[4], nullptr, 0);
  double limit = strtod(argv[5], nullptr);
  std::string folder = argv[6], variant = folder + "/variant.im";
  size_t span = image.size() - headerBytes, want = argc == 8 ? strtoull(argv[7], nullptr, 0) : span;
  if (want == 0) {
    fputs("body_flip: the span must be at least one byte\n", stderr);
    return 2;
  }
  if (want < span) span = want;
  std::vector<size_t> slotWords;
  if (slots) {
    slotWords = slotWordsOf(image);
    if (image[43] != 0 || slotWords.empty()) {
      fputs("body_flip: --slots needs a plain image with contexts\n", stderr);
      return 2;
    }
    fprintf(stderr, "%zu words of Processes' state: %zu variants\n", slotWords.size(), 32 * slotWords.size());
    if (uint64_t(count) > 32 * slotWords.size()) count = long(32 * slotWords.size());
  }
  sanitizerOptions();
  std::vector<Region> regions = regionsOf(image);
  std::vector<long> statuses(257, 0);  // exit statuses 0-255, and stopped at the limit
  int failures = 0;
  long idle = 0;
  const long keptIdle = 5;
  for (long i = 0; i < count; i++) {
    size_t offset;
    uint64_t r;
    if (slots) {
      uint64_t all = 32 * slotWords.size();  // the variant's bit among all the words' low 32
      uint64_t v = (state + uint64_t(i) * (all / uint64_t(count))) % all;
      offset = slotWords[v / 32] + (v % 32) / 8, r = v % 8;
    } else {
      uint64_t pick = nextRandom(&state);
      offset = headerBytes + pick % span;
      if (bits) {
        size_t stride = span / size_t(count) > 0 ? span / size_t(count) : 1;
        offset = headerBytes + (size_t(i) * span / size_t(count) + pick % stride) % span;
      }
      r = nextRandom(&state);
    }
    uint8_t old = image[offset];
    // Even variants flip one bit; odd ones replace the byte by another value.
    bool flip = bits || slots || i % 2 == 0;
    uint8_t damaged = flip ? uint8_t(old ^ (1u << (r % 8))) : uint8_t(old + 1 + r % 255);
    std::string how = flip ? "bit" + std::to_string(r % 8) : "byte" + std::to_string(damaged);
    Region& region = regionAt(regions, offset);
    region.variants++;
    image[offset] = damaged;
    bool written = writeFile(variant, image);
    image[offset] = old;
    if (!written) {
      fprintf(stderr, "body_flip: cannot write %s\n", variant.c_str());
      return 2;
    }
    int status;
    std::string outcome = runOnce(tessel, variant, limit, &status);
    if (outcome.empty()) {
      statuses[status < 0 ? 256 : status]++;
      continue;
    }
    if (outcome == idleOutcome) {  // counted apart, the first few kept
      if (idle++ < keptIdle) rename(variant.c_str(), (folder + "/idle-" + std::to_string(offset) + "-" + how + ".im").c_str());
      continue;
    }
    failures++;
    region.failures++;
    std::string kept = folder + "/flip-" + std::to_string(offset) + "-" + how + ".im";
    rename(variant.c_str(), kept.c_str());
    fprintf(stderr, "offset %zu %s: %s (%s)\n", offset, how.c_str(), outcome.c_str(), kept.c_str());
  }
  remove(variant.c_str());
  for (const Region& r : regions)
    if (r.variants > 0) fprintf(stderr, "%s: %ld variants, %ld failed\n", r.name, r.variants, r.failures);
  for (int s = 0; s < 256; s++)
    if (statuses[s] > 0) fprintf(stderr, "exit status %d: %ld\n", s, statuses[s]);
  if (statuses[256] > 0) fprintf(stderr, "stopped at the limit: %ld\n", statuses[256]);
  if (idle > 0) fprintf(stderr, "waiting idle at the limit: %ld\n", idle);
  fprintf(stderr, "%d of %ld damaged images ended tessel abnormally\n", failures, count);
  return failures == 0 ? 0 : 1;
}
