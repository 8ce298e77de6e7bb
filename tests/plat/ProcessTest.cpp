// The tessel program run as a user runs it: options, usage texts, image-header
// failures and exit statuses.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <dirent.h>
#include <unistd.h>
#include <vector>

#include "mman/loadImages.h"
#include "mman/mmFinal.h"
#include "mman/mmImageHeader.h"
#include "mman/mmMethodHeader.h"
#include "mman/mmSysOop.h"
#include "mman/mmOldSpace.h"
#include "mman/mmPermSpace.h"
#include "mman/mmRt.h"
#include "mman/testHeap.h"
#include "imageWriter.h"
#include "ext/platform.h"
#include <zlib.h>

namespace {

struct ProcessRun {
  std::string out;  // standard output
  std::string err;  // standard error
  int status;       // exit status
};

std::string readAll(int fd) {
  std::string text;
  char buffer[4096];
  ssize_t n;
  while ((n = read(fd, buffer, sizeof buffer)) > 0) text.append(buffer, (size_t)n);
  return text;
}

// nofile, when given, is the child's descriptor limit (soft and hard).
ProcessRun runTessel(std::vector<std::string> args, const char* env = nullptr, rlim_t nofile = 0) {
  int out[2], err[2];
  if (pipe(out) != 0 || pipe(err) != 0) return {"", "pipe failed", -1};
  pid_t pid = fork();
  if (pid == 0) {
    dup2(out[1], 1), dup2(err[1], 2);
    close(out[0]), close(err[0]);
    if (env != nullptr) putenv((char*)env);
    struct rlimit limit = {nofile, nofile};
    if (nofile != 0 && setrlimit(RLIMIT_NOFILE, &limit) != 0) _exit(126);
    std::vector<char*> argv{(char*)"tessel"};
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    execv(TESSEL_EXE, argv.data());
    _exit(127);
  }
  close(out[1]), close(err[1]);
  ProcessRun run;
  run.out = readAll(out[0]);  // outputs are small: the pipes never fill
  run.err = readAll(err[0]);
  close(out[0]), close(err[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return run;
}

const std::string banner = "tessel 0.1 Smalltalk virtual machine for x86-64\n";

const std::string usage =
    "usage: tessel -className -gui -guilib guilib.so -ieeefp -l policy -m1 bytes -m2 bytes -m3 "
    "bytes -m4 bytes -m5 bytes -m6 bytes -m7 bytes -noherald -v -xq -? imagefile.im\n\n"
    "usage: tessel [engine options] -=imagefile.im [image options]\n\n";

const std::string longHelp =
    "\nVirtual Machine Options:\n\n"
    "-className cn\tuse cn as the class name for X11 resource database searches.\n"
    "-gui   \tload default gui subsystem shared library on startup\n"
    "-guilib guilib.so\tload specified gui subsystem shared library on startup\n"
    "-ieeefp \tfloat primitives answer Inf and NaNs\n"
    "-l policy\toverrides image load policy\n"
    "\t\tpromote to load all objects into permspace\n"
    "\t\tdemote to load all objects into oldspace\n"
    "\t\tnormal to load objects into their current spaces\n"
    "-m1 bytes \tset the eden space size to bytes\n"
    "-m2 bytes \tset the survivor space size to bytes\n"
    "-m3 bytes \tset the large space size to bytes\n"
    "-m4 bytes \tset the stack space size to bytes\n"
    "-m5 bytes \tset the compiled code cache size to bytes\n"
    "-m6 bytes \tset the old space headroom to bytes\n"
    "-m7 bytes \tset the fixed space initial size to bytes\n"
    "-noherald\tsuppress printing of herald string and display of splash screen\n"
    "-v\t\tdisplay engine and image version information\n"
    "-xq\t\tgenerate stack dump in stack.txt on exit\n"
    "-?\t\tdisplay this help\n"
    "-= imagefile\tsupply image name, ending options parsed by engine\n"
    "\t\toptions after -= imagefile are then available to the image\n\n"
    "Numeric option syntax:\n"
    "\tPrefix with + or - to add or subtract\n"
    "\tPrefix with 0 for octal or 0x for hexadecimal\n"
    "\tSuffix with k for kilobytes, m for megabytes or g for gigabytes\n"
    "\tSuffix with s for shift, e.g. 8s is 256 (1 bitShift: 8)\n\n";

TEST(Process_Usage, HelpTextIsExact) {
  std::string help = usage.substr(0, usage.size() - 1) + longHelp + "\n";
  for (const char* option : {"-?", "-x", "-xz"}) {
    ProcessRun r = runTessel({option});
    EXPECT_EQ(r.status, 0) << option;
    EXPECT_EQ(r.out, help) << option;
  }
}

// Each failing option: the banner, the report, the empty text of number 7 and the usage,
// then status 7.
TEST(Process_Options, FailuresReportAndExitSeven) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{"-m1", "010"}, "Can't set option 'm1' (eden space size) to 8, should be between 40000 and 268435456."},
      {{"-m3", "-1"}, "Can't set option 'm3' (large space size) to -1, should be between 0 and 1073741824."},
      {{"-m1", "12q"}, "Option 'm1' (eden space size) badly formed option value '12q'."},
      {{"-m1", "12kk"}, "Option 'm1' (eden space size) badly formed option value '12kk'."},
      {{"-m1", "+"}, "Option 'm1' (eden space size) badly formed option value '+'."},
      {{"-m1", ""}, "Option 'm1' (eden space size) badly formed option value ''."},
      {{"-m2", "0x"}, "Option 'm2' (survivor space size) badly formed option value '0x'."},
      {{"-m4", "09"}, "Option 'm4' (stack space size) badly formed option value '09'."},
      {{"-m9"}, "Missing argument to -m9"},
      {{"-m9", "5"}, "No such option 'm'"},
      {{"-m", "5"}, "No such option 'm'"},
      {{"-m1"}, "Missing argument to -m1"},
      {{"-guilib"}, "Missing argument to -guilib"},
      {{"-className"}, "Missing argument to -className"},
      {{"-l"}, "Missing argument to -l"},
      {{"-o"}, "Missing argument to -o"},
      {{"-="}, "Missing argument to -="},
      {{"-q"}, "No such option 'q'"},
      {{"-1"}, "No such option '1'"},
      {{"-c"}, "No such option 'c'"},
      {{"-nosuch"}, "No such option 'n'"},
      {{"-o", "0xZ"}, "Option 'o' (options) badly formed option value '0xZ'."},
      {{"-m1", "0x10000000000040000"}, "Option 'm1' (eden space size) badly formed option value '0x10000000000040000'."},
      {{"-m1", "18446744073709551617"}, "Option 'm1' (eden space size) badly formed option value '18446744073709551617'."},
      {{"-m3", "17179869184g"}, "Option 'm3' (large space size) badly formed option value '17179869184g'."},
      {{"-m3", "17592186044416M"}, "Option 'm3' (large space size) badly formed option value '17592186044416M'."},
      {{"-m3", "18014398509481984k"}, "Option 'm3' (large space size) badly formed option value '18014398509481984k'."},
      {{"-m3", "64s"}, "Option 'm3' (large space size) badly formed option value '64s'."},
      {{"-m0", "5"}, "No such option 'm'"},
      {{"-m8", "5"}, "No such option 'm'"},
      {{"-"}, "No such option '-'"},
  };
  for (const Case& c : cases) {
    ProcessRun r = runTessel(c.args);
    EXPECT_EQ(r.status, 7) << c.message;
    EXPECT_EQ(r.out, banner + "Fatal error: " + c.message + "\n\n" + usage) << c.message;
  }
}

TEST(Process_Image, MissingImage) {
  ProcessRun r = runTessel({"nosuch.im"});
  EXPECT_EQ(r.status, 7);
  EXPECT_EQ(r.out, banner + "Error: Can't open nosuch.im\n\n" + usage);
  r = runTessel({});
  EXPECT_EQ(r.status, 7);
  EXPECT_EQ(r.out, banner + "Error: No image filename supplied.\n\n" + usage);
  r = runTessel({"-v", "nosuch.im"});  // a named image is reported as at any start
  EXPECT_EQ(r.status, 7);
  EXPECT_EQ(r.out, banner + "Error: Can't open nosuch.im\n\n" + usage);
  std::string folder = testing::TempDir();  // a directory opens but cannot be read
  r = runTessel({folder});
  EXPECT_EQ(r.status, 7);
  EXPECT_EQ(r.out, banner + "Error: Can't open " + folder + ": Is a directory\n\n" + usage);
  r = runTessel({"-v"});  // without one, the engine's own version
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out.substr(0, banner.size()), banner);
  EXPECT_NE(r.out.find("\tVI   version: 0 minor: 0 release: 0 variant: 0\n"), std::string::npos);
}

ImageHeader goodHeader() {
  ImageHeader h;
  memset(&h, 0, sizeof h);
  h.imageType = imageType64;
  h.imageSubType = 2;
  h.flags = imageFlagSameOrder;
  memcpy(h.viSig, "\x01\x02\x03\x04", 4);
  memcpy(h.vmId, "\x48\x40\x4c\x35", 4);
  strcpy(h.heraldString, "Test Image 7");
  h.marker = imageMarker;
  sealImageHeader(&h);
  return h;
}

std::string writeFile(const char* name, const void* bytes, size_t count) {
  std::string path = testing::TempDir() + name;
  FILE* f = fopen(path.c_str(), "wb");
  fwrite(bytes, 1, count, f);
  fclose(f);
  return path;
}

TEST(Process_Image, VersionReportsTheHeaderIdentification) {
  ImageHeader h = goodHeader();
  std::string path = writeFile("v.im", &h, sizeof h);
  ProcessRun r = runTessel({"-v", path});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out.substr(0, 13), "Test Image 7\n");
  EXPECT_NE(r.out.find("\tVM   version: 72 platform: 64 release: 76.12 flags: 0\n"), std::string::npos);
  EXPECT_NE(r.out.find("\tVI   version: 1 minor: 2 release: 3 variant: 4\n"), std::string::npos);
  EXPECT_NE(r.out.find("\tFrom version: 72 platform: 64 release: 76.4 flags: 5\n"), std::string::npos);
}

// Bytes of no image: every byte set, none of them a NUL, as a random file would be.
void fillWithNoise(ImageHeader* h) {
  uint8_t* b = reinterpret_cast<uint8_t*>(h);
  uint32_t x = 12345;
  for (size_t i = 0; i < sizeof *h; i++) x = x * 1103515245 + 12345, b[i] = uint8_t(0x80 | (x >> 16));
}

// Each refused header: the report (its first line is the banner, which is the image's
// herald once the header has been copied) and the status of its code.
TEST(Process_Image, HeaderFailures) {
  const std::string truncated = "\nError.\nUnable to read the image file. File may be truncated.\n";
  const std::string incompatible = "\nYour image file is not compatible with the virtual machine.\n";
  struct Case {
    const char* name;
    void (*spoil)(ImageHeader*);
    size_t bytes;
    std::vector<std::string> options;
    std::string report;
    int status;
  } cases[] = {
      {"short.im", nullptr, 1023, {}, banner + "src/mman/mmImageHeader.cpp:", 1},
      {"short.im", nullptr, 1023, {}, truncated, 1},
      {"empty.im", nullptr, 0, {}, truncated, 1},
      {"t9.im", [](ImageHeader* h) { h->imageType = 9; }, 1024, {},
       banner + "Error: The VM is 64-bit but the image is 32-bit.\n", 3},
      {"t9.im", [](ImageHeader* h) { h->imageType = 9; }, 1024, {},
       "\nError: The VM is 64-bit but the image is 32-bit.\n" + incompatible.substr(1), 3},
      {"s3.im", [](ImageHeader* h) { h->imageSubType = 3; }, 1024, {},
       banner + "Error: The image may depend", 3},
      {"s3.im", [](ImageHeader* h) { h->imageSubType = 3; }, 1024, {},
       "\nError: The image may depend on features that the VM does not support" + incompatible, 3},
      {"fmt.im", [](ImageHeader* h) { h->fileFormat = 2; }, 1024, {},
       "\nFatal error: unrecognized image format\nCan't load image.\n", 2},
      {"pol.im", nullptr, 1024, {"-l", "sideways"},
       banner + "Fatal error: invalid load policy\n\n" + usage, 7},
      {"zero.im", [](ImageHeader* h) { memset(h, 0, sizeof *h); }, 1024, {},
       banner + "Error: The file is not an image file.\n" + incompatible.substr(1), 3},
      {"noise.im", fillWithNoise, 1024, {}, banner + "Error: The file is not an image file.\n", 3},
      {"noised.im", [](ImageHeader* h) { fillWithNoise(h), h->marker = imageMarker, h->fileFormat = 0xC7; },
       1024, {}, banner + "src/mman/mmImageHeader.cpp:", 2},
      {"noised.im", [](ImageHeader* h) { fillWithNoise(h), h->marker = imageMarker, h->fileFormat = 0xC7; },
       1024, {}, "\nFatal error: unrecognized image format\n", 2},
      {"zerov.im", [](ImageHeader* h) { memset(h, 0, sizeof *h); }, 1024, {"-v"},
       banner + "Error: The file is not an image file.\n" + incompatible.substr(1), 3},
  };
  for (const Case& c : cases) {
    ImageHeader h = goodHeader();
    if (c.spoil) c.spoil(&h);
    std::string path = writeFile(c.name, &h, c.bytes);
    std::vector<std::string> args = c.options;
    args.push_back(path);
    ProcessRun r = runTessel(args);
    EXPECT_EQ(r.status, c.status) << c.name;
    bool atStart = c.report.compare(0, 1, "\n") != 0;
    if (atStart) EXPECT_EQ(r.out.substr(0, c.report.size()), c.report) << c.name;
    else EXPECT_NE(r.out.find(c.report), std::string::npos) << c.name << ": " << r.out;
  }
}

TEST(Process_Image, TypeCheckCanBeSkipped) {
  ImageHeader h = goodHeader();
  h.imageSubType = 3;
  std::string path = writeFile("s3ok.im", &h, sizeof h);
  ProcessRun r = runTessel({"-o", "0x40000", path});
  EXPECT_EQ(r.status, 2);  // accepted: start-up goes on to the kernel
}

// Good headers of either byte order pass every check; start-up then goes on to load the
// body, which a file of a header alone does not hold, and refuses it with the loader's report
// and status.
TEST(Process_Image, AcceptedHeadersReachKernelStartUp) {
  ImageHeader same = goodHeader();
  ImageHeader other = goodHeader();
  other.flags = 0;
  other.oldDataStart = 0x1122334455667788;  // the swap must be repaired, not just accepted
  swapImageHeader(&other);
  for (ImageHeader* h : {&same, &other}) {
    std::string path = writeFile("ok.im", h, sizeof *h);
    ProcessRun r = runTessel({"-noherald", path});
    EXPECT_EQ(r.status, 2);  // a header alone holds no registry: the body is refused
    EXPECT_NE(r.out.find("Fatal error: Bad oop contained in image"), std::string::npos) << r.out;
  }
}

TEST(Process_Exit, DumpOnExitGoesToTheLogDirectory) {
  std::string dir = testing::TempDir() + "qzlog";
  mkdir(dir.c_str(), 0777);
  std::string stack = dir + "/stack.txt";
  remove(stack.c_str());
  std::string env = "QZ_LOG_DIR=" + dir;
  ProcessRun r = runTessel({"-xq", "-?"}, env.c_str());
  EXPECT_EQ(r.status, 0);
  FILE* f = fopen(stack.c_str(), "r");
  ASSERT_NE(f, nullptr);
  std::string dump;
  char chunk[4096];
  for (size_t n; (n = fread(chunk, 1, sizeof chunk, f)) > 0;) dump.append(chunk, n);
  fclose(f);
  // The version line and the time, the heading, then the sections (no image: no processes).
  size_t heading = dump.find("\nDump on vmExit:\nCould not find any processes!\n");
  EXPECT_NE(dump.find("\nVM version: "), std::string::npos) << dump;
  EXPECT_LT(dump.find("\nVM version: "), heading) << dump;
  EXPECT_NE(dump.find("\nMemory manager:\n", heading), std::string::npos) << dump;
  EXPECT_EQ(dump.substr(dump.size() - 2), "\n\n");
}

// A log directory too long for a report-file name makes the dump itself fail fatally while
// the process is ending: that report is printed once and the first status stands.
TEST(Process_Exit, AReportDuringExitDoesNotExitAgain) {
  std::string env = "QZ_LOG_DIR=/" + std::string(4090, 'd');
  ProcessRun r = runTessel({"-xq", "-m1", "12q"}, env.c_str());
  EXPECT_EQ(r.status, 7) << r.out;
  const std::string tooLong = "QZ_LOG_DIR is too long to be safe";
  size_t first = r.out.find(tooLong);
  EXPECT_NE(first, std::string::npos) << r.out;
  EXPECT_EQ(r.out.find(tooLong, first + 1), std::string::npos) << r.out;
}

// A write that runs out of room (here a file size limit; a full disk fails the same way)
// answers EFBIG at the close and leaves the old image byte for byte and no temporary file
// beside it; a pipe no one reads is refused (ENXIO) without being touched.
TEST(Process_ImageWrite, AFailedSnapshotLeavesTheOldImage) {
  std::string dir = testing::TempDir() + "fullwrite";
  mkdir(dir.c_str(), 0777);
  std::string target = dir + "/old.im";
  std::vector<uint8_t> old(3000);
  for (size_t i = 0; i < old.size(); i++) old[i] = uint8_t(i * 7);
  writeFileBytes(target, old);
  std::string pipePath = dir + "/pipe.im";
  remove(pipePath.c_str());
  ASSERT_EQ(mkfifo(pipePath.c_str(), 0666), 0);
  pid_t pid = fork();
  if (pid == 0) {
    signal(SIGXFSZ, SIG_IGN);
    struct rlimit limit = {8192, 8192};
    setrlimit(RLIMIT_FSIZE, &limit);
    std::vector<uint8_t> image(65536, 0x5A);
    int error = 0;
    int64_t fd = pdOpenImage(target.c_str(), pdOpenSnapshot, &error);
    if (fd < 0) _exit(3);
    pdWrite(fd, image.data(), image.size(), &error);
    int closed = pdCloseImage(fd);
    fd = pdOpenImage(pipePath.c_str(), pdOpenSnapshot, &error);
    _exit(closed != EFBIG ? 4 : fd >= 0 || error != ENXIO ? 5 : 0);
  }
  int status = -1;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(readFileBytes(target), old);
  int entries = 0;
  DIR* d = opendir(dir.c_str());
  ASSERT_NE(d, nullptr);
  while (struct dirent* e = readdir(d)) entries += e->d_name[0] != '.';
  closedir(d);
  EXPECT_EQ(entries, 2);
  struct stat st;
  EXPECT_TRUE(stat(pipePath.c_str(), &st) == 0 && S_ISFIFO(st.st_mode));
  remove(target.c_str());
  remove(pipePath.c_str());
}

// ---- Whole images ------------------------------------------------------------------------

// A whole load of a heap without a scheduler ends in the reboot's report (0x1400: status 9).
const char stopReport[] = "Fatal error: Image has no processes ready to be activated.";

// The compressed image with the gzip header the standard tool writes for a named file, with
// every optional field present: extra field, file name, comment and header CRC.
std::vector<uint8_t> withFullGzipHeader(const std::vector<uint8_t>& packed) {
  std::vector<uint8_t> out(packed.begin(), packed.begin() + imageHeaderBytes);
  std::vector<uint8_t> gz = {0x1F, 0x8B, 0x08, 0x1E, 1, 2, 3, 4, 0, 3, 4, 0, 'a', 'b', 'c', 'd'};
  for (const char* text : {"image.im", "a comment"}) gz.insert(gz.end(), text, text + strlen(text) + 1);
  uint32_t crc = uint32_t(crc32(0, gz.data(), uInt(gz.size())));
  gz.push_back(uint8_t(crc)), gz.push_back(uint8_t(crc >> 8));
  out.insert(out.end(), gz.begin(), gz.end());
  out.insert(out.end(), packed.begin() + imageHeaderBytes + 10, packed.end());
  return out;
}

// The spanning heap of the in-process load tests, written once per test as a plain image.
class Process_Load : public ::testing::Test {
 protected:
  std::vector<std::string> files;
  std::string plain;

  void SetUp() override {
    buildSpanningHeap();
    plain = path("plain.im");
    std::string why = writeHeapImage(plain, loadNormal);
    if (why.empty()) why = writeHeapImage(path("gzip.im"), loadNormal, gzipForm);
    if (why.empty()) why = writeHeapImage(path("swapped.im"), loadNormal, otherOrderForm);
    iwFreeHeap();
    ASSERT_EQ(why, "");
  }
  void TearDown() override {
    for (const std::string& f : files) remove(f.c_str());
  }
  std::string path(const char* name) {
    files.push_back(tempImagePath(name));
    return files.back();
  }
  std::string withBytes(const char* name, const std::vector<uint8_t>& bytes) {
    std::string p = path(name);
    writeFileBytes(p, bytes);
    return p;
  }
};

TEST_F(Process_Load, EveryFormAndOptionReachesTheStopPoint) {
  std::string gzip = files[1], swapped = files[2];
  std::string named = withBytes("named.im", withFullGzipHeader(readFileBytes(gzip)));
  std::vector<std::vector<std::string>> runs = {
      {plain}, {gzip}, {swapped}, {named}, {"-l", "demote", plain}, {"-l", "normal", gzip},
      {"-m1", "600k", plain}, {"-m2", "200k", plain}, {"-m3", "1m", plain}, {"-m4", "300k", plain},
      {"-m5", "2m", plain}, {"-m6", "4m", plain}, {"-m7", "500k", plain},
  };
  for (std::vector<std::string> args : runs) {
    args.insert(args.begin(), "-noherald");
    ProcessRun r = runTessel(args);
    EXPECT_EQ(r.status, 9) << args[1] << "\n" << r.out;
    EXPECT_NE(r.out.find(stopReport), std::string::npos) << args[1] << "\n" << r.out;
  }
}

// Start-up's descriptor bookkeeping copes with a small limit.
TEST_F(Process_Load, StartsUnderALowDescriptorLimit) {
  ProcessRun r = runTessel({"-noherald", plain}, nullptr, 64);
  EXPECT_EQ(r.status, 9) << r.out;
  EXPECT_NE(r.out.find(stopReport), std::string::npos) << r.out;
}

// -l names a policy whole; an unknown one and promoting an image that has perm space are
// fatal with their own codes (0x1407: status 7; 0x4400: low byte 0, status 9).
TEST_F(Process_Load, PolicyFailures) {
  struct Case {
    const char* policy;
    const char* report;
    int status;
  } cases[] = {
      {"promotex", "Fatal error: invalid load policy", 7},
      {"promote", "Fatal error: Unable to promote objects from OldSpace to PermSpace", 9},
  };
  for (const Case& c : cases) {
    ProcessRun r = runTessel({"-noherald", "-l", c.policy, plain});
    EXPECT_EQ(r.status, c.status) << c.policy << "\n" << r.out;
    EXPECT_NE(r.out.find(c.report), std::string::npos) << c.policy << "\n" << r.out;
  }
}

std::vector<uint8_t> cut(std::vector<uint8_t> bytes, size_t size) {
  bytes.resize(size);
  return bytes;
}

// Damaged files end with the report of the space whose read came up short, never a hang.
TEST_F(Process_Load, DamagedFilesEndWithTheirReport) {
  std::vector<uint8_t> good = readFileBytes(plain), packed = readFileBytes(files[1]);
  ImageHeader header;
  memcpy(&header, good.data(), sizeof header);
  std::vector<uint8_t> promising = good;
  reinterpret_cast<ImageHeader*>(promising.data())->oldOTBytes += 16 * 1000;
  std::vector<uint8_t> badStream = packed;
  badStream[imageHeaderBytes + 10] = 0xFF;  // a deflate block of the reserved type
  std::vector<uint8_t> wrongMethod = packed;
  wrongMethod[imageHeaderBytes + 2] = 7;
  std::vector<uint8_t> shortStream = packed;  // a well-formed stream that ends early
  reinterpret_cast<ImageHeader*>(shortStream.data())->oldOTBytes += 16 * 1000;
  const char truncated[] = "\nUnable to read the image file. File may be truncated.";
  // Without perm space the first read is new space's, then large space's: header-only
  // files whose first short read is of those.
  std::vector<uint8_t> noPerm = cut(good, imageHeaderBytes), noPermOrPast;
  ImageHeader* h = reinterpret_cast<ImageHeader*>(noPerm.data());
  h->permDataBytes = 0, h->permOTBytes = 0;
  noPermOrPast = noPerm;
  reinterpret_cast<ImageHeader*>(noPermOrPast.data())->pastSpaceBytes = 0;
  struct Case {
    std::string file;
    const char* report;
  } cases[] = {
      {withBytes("cut.im", cut(good, good.size() - 100)), "Fatal error: Can't initialize OldSpace"},
      {withBytes("promise.im", promising), "Fatal error: Can't initialize OldSpace"},
      {withBytes("badgz.im", badStream), "Fatal error: Can't initialize PermSpace"},
      {withBytes("shortgz.im", shortStream), "Fatal error: Can't initialize OldSpace"},
      {withBytes("cutgz.im", cut(packed, packed.size() - 20)), "Fatal error: Can't initialize OldSpace"},
      {withBytes("tinygz.im", cut(packed, imageHeaderBytes + 5)), "Fatal error: Can't initialize PermSpace"},
      {withBytes("gz3.im", cut(packed, imageHeaderBytes + 3)), truncated},
      {withBytes("gz9.im", cut(packed, imageHeaderBytes + 9)), truncated},
      {withBytes("method.im", wrongMethod), truncated},
      {withBytes("header.im", cut(good, imageHeaderBytes)), truncated},
      {withBytes("headergz.im", cut(packed, imageHeaderBytes)), truncated},
      {withBytes("bodycut.im", cut(good, imageHeaderBytes + 24)), truncated},
      {withBytes("nopast.im", noPerm), "Can't initialize VM caches\nUnable to read the image file"},
      {withBytes("nolarge.im", noPermOrPast), "Can't initialize VM caches\nUnable to read the image file"},
  };
  for (const Case& c : cases) {
    ProcessRun r = runTessel({"-noherald", c.file});
    EXPECT_EQ(r.status, 1) << c.file << "\n" << r.out;
    EXPECT_NE(r.out.find(c.report), std::string::npos) << c.file << "\n" << r.out;
  }
}

// Each space fraction of the header (x 10000 of the space's default) may give the space no
// more than its option's largest value: just within that it loads, just beyond it and at
// the largest fraction the report names the field. Then the saved sizes and the fractions
// of a whole.
TEST_F(Process_Load, HeaderFieldsBeyondTheirRangesAreRefused) {
  std::vector<uint8_t> good = readFileBytes(plain);
  struct Space {
    uint32_t ImageHeader::*field;
    const char* name;  // as the report names it, with its offset
    double defaultBytes, maxBytes;
  } spaces[] = {
      {&ImageHeader::edenSizeFraction, "240 (eden space size fraction)", 460800, 0x10000000},
      {&ImageHeader::survivorSizeFraction, "244 (survivor space size fraction)", 92160, 0x8000000},
      {&ImageHeader::largeSizeFraction, "248 (large space size fraction)", 307200, 0x40000000},
      {&ImageHeader::stackSizeFraction, "252 (stack space size fraction)", 81920, 0x2000000},
      {&ImageHeader::codeCacheSizeFraction, "256 (compiled code cache size fraction)", 983040, 0x40000000},
      {&ImageHeader::oldHeadroomFraction, "260 (old space headroom fraction)", 196608 * 8, 0x40000000},
      {&ImageHeader::fixedSizeFraction, "352 (fixed space initial size fraction)", 307200, 0x40000000},
  };
  auto withHeader = [&](void (*change)(ImageHeader*, const void*), const void* how) {
    std::vector<uint8_t> bytes = good;
    ImageHeader* h = reinterpret_cast<ImageHeader*>(bytes.data());
    change(h, how);
    sealImageHeader(h);
    return withBytes("field.im", bytes);
  };
  auto expectRun = [&](const std::string& file, int status, const std::string& report, const std::string& what) {
    ProcessRun r = runTessel({"-noherald", file});
    EXPECT_EQ(r.status, status) << what << "\n" << r.out;
    EXPECT_NE(r.out.find(report), std::string::npos) << what << "\n" << r.out;
  };
  for (const Space& s : spaces) {
    double largest = s.maxBytes / s.defaultBytes * 10000;
    for (double fraction : {0.0, largest * 0.999, largest * 1.001, double(0x7fffffff)}) {
      struct Change { uint32_t ImageHeader::*field; uint32_t value; } c = {s.field, uint32_t(fraction)};
      std::string file = withHeader([](ImageHeader* h, const void* how) {
        const Change* c = static_cast<const Change*>(how);
        h->*c->field = c->value;
      }, &c);
      bool within = fraction < largest;
      expectRun(file, within ? 9 : 2,
                within ? stopReport : std::string("Fatal error: Bad image header field at ") + s.name + ": ",
                std::string(s.name) + " " + std::to_string(c.value));
    }
  }
  struct Saved {
    void (*change)(ImageHeader*, const void*);
    const char* report;
    int status;
  } saved[] = {
      {[](ImageHeader* h, const void*) { h->tenureFraction = 10000, h->edenWarningFraction = 10000; }, stopReport, 9},
      {[](ImageHeader* h, const void*) { h->tenureFraction = 10001; }, "field at 60 (tenure fraction): 10001", 2},
      {[](ImageHeader* h, const void*) { h->edenWarningFraction = 0xFFFFFFFF; }, "field at 56 (eden scavenge", 2},
      {[](ImageHeader* h, const void*) { h->largeTenureFraction = 20000; }, "field at 64 (large-space tenure", 2},
      {[](ImageHeader* h, const void*) { h->oldOTBytes += 8; }, "field at 160 (old-space table bytes)", 2},
      {[](ImageHeader* h, const void*) { h->permDataBytes += 4; }, "field at 272 (perm-space data bytes)", 2},
      {[](ImageHeader* h, const void*) { h->pastSpaceBytes = 0x8000000 + 8; }, "field at 96 (past-space bytes)", 2},
      {[](ImageHeader* h, const void*) { h->oldDataBytes = ~uint64_t(7); }, "field at 144 (old-space data bytes)", 2},
  };
  for (const Saved& c : saved) expectRun(withHeader(c.change, nullptr), c.status, c.report, c.report);
}

// The heap built, written as an image (the heap then freed) and loaded by the program, which
// ends with status and report.
void loadsWithReport(const char* name, int status, const char* report) {
  std::string file = tempImagePath(name);
  std::string why = writeHeapImage(file, loadNormal);
  iwFreeHeap();
  ASSERT_EQ(why, "");
  ProcessRun r = runTessel({"-noherald", file});
  EXPECT_EQ(r.status, status) << name << "\n" << r.out;
  EXPECT_NE(r.out.find(report), std::string::npos) << name << "\n" << r.out;
  remove(file.c_str());
}

// Start-up allocates from the free chunks an image brings. Chunks freed into the lists and
// the size tree load; a chunk that lies over a live body is a bad image, refused before
// anything is allocated over the body.
TEST(Process_FreeChunks, AChunkOverALiveBodyIsRefused) {
  // The kept body is small, or big enough for a size word, which the chunk then starts on.
  struct Case {
    const char* name;
    bool overLiveBody;
    uint64_t keptWords;
    int status;
    const char* report;
  } cases[] = {
      {"freed.im", false, 8, 9, stopReport},
      {"overlap.im", true, 8, 2, "Fatal error: Bad oop contained in image"},
      {"oversized.im", true, 300, 2, "Fatal error: Bad oop contained in image"},
  };
  for (const Case& c : cases) {
    buildSpanningHeap();
    iwUseOldSegment(0);
    ObjectHeader* listed = allocInOldSpace(classIndexArray, 0, 5 * 8, hasPtrsBit, nilOop(), 1);
    ObjectHeader* treed = allocInOldSpace(classIndexArray, 0, 100 * 8, hasPtrsBit, nilOop(), 1);
    ObjectHeader* kept = allocInOldSpace(classIndexArray, 0, c.keptWords * 8, hasPtrsBit, nilOop(), 1);
    ASSERT_TRUE(listed != nullptr && treed != nullptr && kept != nullptr);
    ASSERT_EQ(hasSizeWord(kept), c.keptWords > 8) << c.name;
    recycleOldObj(listed);
    recycleOldObj(treed);
    if (c.overLiveBody) freeOldData(kept->dataPtr - (hasSizeWord(kept) ? 8 : 0), 8);
    loadsWithReport(c.name, c.status, c.report);
  }
}

// Old data large enough that its reading and relocation are shared among threads: a slot
// that names no object is refused wherever it lies (a small body far into the data, a body
// with a size word, whose slots are relocated only once the data is in) and whichever table
// it points into (between two perm entries, at a perm entry without a class), while a slot naming a
// live perm object loads.
TEST(Process_LargeLoad, ABadSlotIsRefusedWhereverItLies) {
  enum Damage { none, smallBody, sizedBody, permBetween, permClassless };
  struct Case {
    const char* name;
    Damage damage;
    int status;
    const char* report;
  } cases[] = {
      {"large.im", none, 9, stopReport},
      {"badsmall.im", smallBody, 2, "Fatal error: Bad oop contained in image"},
      {"badsized.im", sizedBody, 2, "Fatal error: Bad oop contained in image"},
      {"badpermbetween.im", permBetween, 2, "Fatal error: Bad oop contained in image"},
      {"badpermclassless.im", permClassless, 2, "Fatal error: Bad oop contained in image"},
  };
  for (const Case& c : cases) {
    IwHeapSizes sizes;
    sizes.oldSlots = (pdSharedReadBytes + (4 << 20)) / 8;
    ASSERT_TRUE(iwNewHeap(sizes));
    addWeakArrayClass();
    // A body with a size word first, then byte bodies past the shared size, then a small one.
    oop sized = newOldObject(classIndexArray, 300), root = newOldObject(classIndexArray, 3);
    ASSERT_TRUE(sized != 0 && root != 0);
    while (slotsUsedInOldSpace() * 8 < pdSharedReadBytes + (1 << 20)) ASSERT_NE(newOldObject(classIndexByteArray, 60000), 0u);
    oop small = newOldObject(classIndexArray, 4);
    ObjectHeader* kept = allocInPermSpace(classIndexArray, 0, 2 * 8, hasPtrsBit, nilOop());
    ObjectHeader* classless = allocInPermSpace(classIndexArray, 0, 2 * 8, hasPtrsBit, nilOop());
    ASSERT_TRUE(small != 0 && kept != nullptr && classless != nullptr);
    storeSlot(root, 0, sized, __FILE__, __LINE__);
    storeSlot(root, 1, small, __FILE__, __LINE__);
    storeSlot(root, 2, oopOf(kept), __FILE__, __LINE__);
    sysOopRegistry[sysProcessor] = root;
    oop bad = c.damage == permBetween ? oopOf(kept) + 8 : c.damage == permClassless ? oopOf(classless) : small + 8;
    if (c.damage == permClassless) {
      recyclePermObj(classless);
      classless->flags &= ~classTagMask;
      classless->dataPtr = 0;
    }
    if (c.damage != none) bodyOf(headerOf(c.damage == sizedBody ? sized : small))[2] = bad;
    loadsWithReport(c.name, c.status, c.report);
  }
}

// A stand-in class of the format in old space (its three slots: no superclass, no methods, the
// format), entered in the class table unless asked not to be.
oop heapClass(uint64_t format, bool entered = true) {
  iwUseOldSegment(0);
  ObjectHeader* cls = allocInOldSpace(classIndexFirstFree, 3, 3 * 8, hasPtrsBit, nilOop(), 1);
  EXPECT_NE(cls, nullptr);
  bodyOf(cls)[classFormatSlot] = smallIntegerFor(int64_t(format));
  if (entered) {
    EXPECT_EQ(enterIntoClassTable(oopOf(cls)), 0u);
  }
  return oopOf(cls);
}

// The registry slots whose role is a class: the engine instantiates what they hold with no more
// checks (a Semaphore when sends from C are first registered, Points, Messages, the bytes of
// Strings), so each must hold a class in the class table under its own index whose instances
// have the role's shape, or nil where an image may lack the class. Anything else is a bad
// image, refused before anything runs.
TEST(Process_RegistryClasses, EachRoleSlotHoldsAClassOfItsShapeOrNil) {
  constexpr uint64_t P = formatPointers, V = formatIndexable;
  struct Case {
    const char* name;
    uint32_t slot;
    oop (*value)();
    bool loads;
  } cases[] = {
      {"semaphore-nil.im", sysSemaphoreClass, [] { return nilOop(); }, true},
      {"semaphore-class.im", sysSemaphoreClass, [] { return heapClass(P | 3); }, true},
      {"semaphore-smallinteger.im", sysSemaphoreClass, [] { return smallIntegerFor(10); }, false},
      {"semaphore-character.im", sysSemaphoreClass, [] { return characterFor('A'); }, false},
      {"semaphore-bytes.im", sysSemaphoreClass, [] { return newOldObject(classIndexByteArray, 24); }, false},
      // Shaped like a class (its slot 2 a SmallInteger) but in no place of the class table.
      {"semaphore-array.im", sysSemaphoreClass,
       [] {
         oop a = newOldObject(classIndexArray, 3);
         bodyOf(headerOf(a))[classFormatSlot] = smallIntegerFor(int64_t(P | 3));
         return a;
       },
       false},
      {"semaphore-unentered.im", sysSemaphoreClass, [] { return heapClass(P | 3, false); }, false},
      {"semaphore-two-slots.im", sysSemaphoreClass, [] { return heapClass(P | 2); }, false},
      {"semaphore-indexable.im", sysSemaphoreClass, [] { return heapClass(P | V | 3); }, false},
      {"array-nil.im", sysArrayClass, [] { return nilOop(); }, false},
      {"bytearray-nil.im", sysByteArrayClass, [] { return nilOop(); }, false},
      {"bytearray-pointers.im", sysByteArrayClass, [] { return sysOop(sysArrayClass); }, false},
      {"string-pointers.im", sysByteStringClass, [] { return heapClass(P | V); }, false},
      {"cdata-bytes.im", sysCDataClass, [] { return heapClass(V); }, true},
      {"float-pointers.im", sysFloatClass, [] { return heapClass(P | V); }, false},
      {"weakarray-strong.im", sysWeakArrayClass, [] { return sysOop(sysArrayClass); }, false},
      {"point-two-slots.im", sysPointClass, [] { return heapClass(P | 2); }, true},
      {"point-three-slots.im", sysPointClass, [] { return heapClass(P | 3); }, false},
      {"message-one-slot.im", sysMessageClass, [] { return heapClass(P | 1); }, false},
      {"message-weak.im", sysMessageClass, [] { return heapClass(P | formatWeak | 2); }, false},
      {"smallinteger-class-character.im", sysSmallIntegerClass, [] { return characterFor('3'); }, false},
      {"double-class-any-shape.im", sysDoubleClass, [] { return heapClass(P | 5); }, true},
      {"page-class-unentered.im", sysClassTablePageClass, [] { return heapClass(P | V | formatWeak, false); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    buildSpanningHeap();
    sysOopRegistry[c.slot] = c.value();
    loadsWithReport(c.name, c.loads ? 9 : 2, c.loads ? stopReport : "Fatal error: Bad oop contained in image");
  }
}

// A class of the format entered into the spanning heap's class table, its class object made
// as the heap's weak class is; answers its class index.
uint32_t enterClassOfFormat(uint64_t format) {
  uint32_t metaTag = classTagOf(headerOf(sysOop(sysWeakArrayClass)));
  ObjectHeader* cls = allocInOldSpace(metaTag, 3, 3 * 8, hasPtrsBit, nilOop(), 1);
  if (cls == nullptr) return 0;
  bodyOf(cls)[classFormatSlot] = smallIntegerFor(int64_t(format));
  enterIntoClassTable(oopOf(cls));
  return hashOf(cls);
}

// The instances of a weak or ephemeron class are of the kind its format makes or plain
// pointer objects: an ephemeron a collector queued (addToEphemeronQueue clears its flags, the
// queue keeps it for the image to fetch), one that primitive 468 made ordinary, a weak Array
// that primitive 467 made ordinary. Each such heap, written as a snapshot is, loads (to the
// report that no Process is ready). An instance of a kind its class never makes is damage,
// refused.
TEST(Process_InstanceKinds, KindsTheEngineLeavesLoadAndOthersAreRefused) {
  enum ClassKind { ephemeronClass, weakClass, plainClass };
  const uint64_t ephemeron = isGCSpecialBit | ephemeronNotWeakBit, weak = isGCSpecialBit;
  const char* const refused = "Fatal error: Bad oop contained in image";
  struct Case {
    const char* name;
    ClassKind kind;
    bool queueOne;                // one more instance, an ephemeron the engine queues
    std::vector<uint64_t> flags;  // the special flags of each other instance
    int status;
    const char* report;
  } cases[] = {
      {"queued.im", ephemeronClass, true, {ephemeron}, 9, stopReport},
      {"allqueued.im", ephemeronClass, true, {}, 9, stopReport},
      {"ordinaryephemeron.im", ephemeronClass, false, {0, ephemeron}, 9, stopReport},
      {"ordinaryweak.im", weakClass, false, {weak, 0}, 9, stopReport},
      {"weakephemeron.im", ephemeronClass, false, {ephemeron, weak}, 2, refused},
      {"halfephemeron.im", ephemeronClass, false, {ephemeronNotWeakBit}, 2, refused},
      {"ephemeronweak.im", weakClass, false, {ephemeron}, 2, refused},
      {"weakplain.im", plainClass, false, {0, weak}, 2, refused},
  };
  for (const Case& c : cases) {
    buildSpanningHeap();
    iwUseOldSegment(0);
    const uint64_t formats[] = {formatPointers | formatEphemeron | 2, formatPointers | formatIndexable | formatWeak,
                                formatPointers | 2};
    uint32_t tag = enterClassOfFormat(formats[c.kind]);
    ASSERT_NE(tag, 0u) << c.name;
    uint64_t named = c.kind == weakClass ? 0 : 2;
    auto instance = [&](uint64_t flags) { return allocInOldSpace(tag, named, 2 * 8, hasPtrsBit | flags, nilOop(), 1); };
    for (uint64_t flags : c.flags) ASSERT_NE(instance(flags), nullptr) << c.name;
    if (c.queueOne) {
      ObjectHeader* e = instance(ephemeron);
      ASSERT_NE(e, nullptr);
      initFinalQueue();
      ASSERT_EQ(reserveOnEphemeronQueue(1), 1) << c.name;
      addToEphemeronQueue(oopOf(e));
      ASSERT_FALSE(isEphemeron(e)) << c.name;
    }
    loadsWithReport(c.name, c.status, c.report);
  }
}

// Between collections only perm objects carry the mark bit, and the remembered table lists
// exactly the objects flagged inRt (each once): the spanning heap has entries there, and one
// more old object holding a new one is remembered as a store remembers it. An old object
// saved marked, one flagged but not listed (a scavenge would leave its slots naming its new
// referents' old places), an entry not flagged or listed twice are damage, refused. So is a
// byte object counting more unused bytes than its last word has (its size ran below zero).
TEST(Process_HeaderFlags, MarksAndRememberedFlagsASoundHeapHolds) {
  const char* const refused = "Fatal error: Bad oop contained in image";
  enum Damage { none, marked, flaggedUnlisted, listedUnflagged, listedTwice, oddBytesOfNoBody, eightOddBytes };
  struct Case {
    const char* name;
    Damage damage;
    int status;
    const char* report;
  } cases[] = {
      {"remembered.im", none, 9, stopReport},
      {"marked.im", marked, 2, refused},
      {"flagged-unlisted.im", flaggedUnlisted, 2, refused},
      {"listed-unflagged.im", listedUnflagged, 2, refused},
      {"listed-twice.im", listedTwice, 2, refused},
      {"odd-bytes-of-no-body.im", oddBytesOfNoBody, 2, refused},
      {"eight-odd-bytes.im", eightOddBytes, 2, refused},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    buildSpanningHeap();
    oop holder = newOldObject(classIndexArray, 1), other = newOldObject(classIndexArray, 1);
    oop empty = newOldObject(classIndexByteArray, 0), bytes = newOldObject(classIndexByteArray, 3);
    storeSlot(holder, 0, newNewObject(classIndexArray, 1), "ProcessTest", __LINE__);
    ASSERT_TRUE(inRt(headerOf(holder)));
    switch (c.damage) {
      case none: break;
      case marked: setFlag(headerOf(other), isMarkedBit); break;
      case flaggedUnlisted: setFlag(headerOf(other), inRtBit); break;
      case listedUnflagged: clearFlag(headerOf(holder), inRtBit); break;
      case listedTwice:
        ASSERT_LT(rt.ffs, rt.end);
        *reinterpret_cast<oop*>(rt.ffs) = holder;
        rt.ffs += 8;
        break;
      case oddBytesOfNoBody: headerOf(empty)->flags |= uint64_t(3) << indexabilityShift; break;
      case eightOddBytes: headerOf(bytes)->flags += uint64_t(8) << indexabilityShift; break;
    }
    loadsWithReport(c.name, c.status, c.report);
  }
}

// A compiled method of a class of its own (method class methodClass), under #run in the
// class's dictionary, its long header counting temps temporaries; with blocks, it holds a
// block among its literals, that block another, and so on, the innermost counting
// blockTemps. Answers the method.
oop methodWithTemps(oop methodClass, uint32_t temps, uint32_t blocks, uint32_t blockTemps) {
  uint32_t methodTag = hashOf(headerOf(methodClass));
  oop cls = heapClass(formatPointers);
  auto compiled = [&](uint8_t flags, uint32_t n, oop third) {
    oop holder = newOldObject(classIndexByteArray, 7);
    const uint8_t bytes[7] = {uint8_t(0x80 | flags), 0, uint8_t(n), 0, 0x60, 0x60, 0x60};  // return self
    memcpy(bodyOf(headerOf(holder)), bytes, sizeof bytes);
    ObjectHeader* m = allocInOldSpace(methodTag, 3, 4 * 8, hasPtrsBit, nilOop(), 1);
    EXPECT_NE(m, nullptr);
    const oop slots[4] = {holder, cls, third, nilOop()};
    memcpy(bodyOf(m), slots, sizeof slots);
    return oopOf(m);
  };
  oop selector = newOldObject(classIndexByteArray, 3);
  memcpy(bodyOf(headerOf(selector)), "run", 3);
  oop method = compiled(0, temps, selector), outer = method;
  for (uint32_t i = 0; i < blocks; i++) {
    oop block = compiled(methodHeaderBlock, i + 1 == blocks ? blockTemps : 1, method);
    bodyOf(headerOf(outer))[3] = block;  // the literal
    outer = block;
  }
  oop dictionary = newOldObject(classIndexArray, 2);
  bodyOf(headerOf(dictionary))[0] = selector;
  bodyOf(headerOf(dictionary))[1] = method;
  bodyOf(headerOf(cls))[1] = dictionary;
  return method;
}

// The translator keeps a method's frame size in a byte, its temporaries taking two words more:
// a method or block of up to 253 temporaries loads, one of more is a bad image, refused before
// anything translates it (it would become frameless, or overflow the translator's stack).
TEST(Process_MethodFrames, MoreTemporariesThanAFrameByteHoldsAreRefused) {
  const char* const refused = "Fatal error: Bad oop contained in image";
  struct Case {
    const char* name;
    uint32_t temps, blocks, blockTemps;
    int status;
    const char* report;
  } cases[] = {
      {"temps253.im", 253, 0, 0, 9, stopReport},
      {"temps254.im", 254, 0, 0, 2, refused},
      {"temps255.im", 255, 0, 0, 2, refused},
      {"block253.im", 3, 1, 253, 9, stopReport},
      {"block254.im", 3, 1, 254, 2, refused},
      {"nested254.im", 3, 3, 254, 2, refused},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    buildSpanningHeap();
    methodWithTemps(heapClass(formatPointers | formatIndexable | 3), c.temps, c.blocks, c.blockTemps);
    loadsWithReport(c.name, c.status, c.report);
  }
}

// A superclass's methods read its named slots in its subclasses' instances unchecked: a class
// whose superclass has more named slots than it, or has some while its own instances hold
// bytes, is a bad image (a damaged superclass link), refused before anything runs.
TEST(Process_MethodFrames, AClassKeepsItsSuperclasssNamedSlots) {
  constexpr uint64_t P = formatPointers, V = formatIndexable;
  struct Case {
    const char* name;
    uint64_t super, sub;
    bool loads;
  } cases[] = {
      {"same-slots.im", P | 3, P | 3, true},
      {"more-slots.im", P | 3, P | 5, true},
      {"indexable-pointers.im", P | 3, P | V | 3, true},
      {"bytes-under-none.im", P, V, true},
      {"fewer-slots.im", P | 3, P | 2, false},
      {"bytes-under-slots.im", P | 3, V, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    buildSpanningHeap();
    oop super = heapClass(c.super), sub = heapClass(c.sub);
    bodyOf(headerOf(sub))[0] = super;
    loadsWithReport(c.name, c.loads ? 9 : 2, c.loads ? stopReport : "Fatal error: Bad oop contained in image");
  }
}

// A closure (class index 13, as the run time makes them) whose value would enter code that
// reads it unchecked: its method must be a block's, its outer context nil or a context, and
// the values its block copies on entry (the count after the copying instruction 0xCB) held as
// that code reads them: one as itself, several in a pointer object holding as many.
TEST(Process_MethodFrames, AClosureHoldsWhatItsBlockReads) {
  constexpr uint64_t P = formatPointers, V = formatIndexable;
  enum Method { copiesTwo, copiesOne, notABlock };
  struct Case {
    const char* name;
    Method method;
    oop (*outer)();
    oop (*copied)();
    bool loads;
  } cases[] = {
      {"two-in-two.im", copiesTwo, [] { return nilOop(); }, [] { return newOldObject(classIndexArray, 2); }, true},
      {"two-in-one.im", copiesTwo, [] { return nilOop(); }, [] { return newOldObject(classIndexArray, 1); }, false},
      {"two-in-nil.im", copiesTwo, [] { return nilOop(); }, [] { return nilOop(); }, false},
      {"two-in-bytes.im", copiesTwo, [] { return nilOop(); }, [] { return newOldObject(classIndexByteArray, 16); }, false},
      {"one-as-itself.im", copiesOne, [] { return nilOop(); }, [] { return smallIntegerFor(5); }, true},
      {"outer-immediate.im", copiesOne, [] { return smallIntegerFor(5); }, [] { return nilOop(); }, false},
      {"method-of-a-class.im", notABlock, [] { return nilOop(); }, [] { return nilOop(); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    buildSpanningHeap();
    // The closure class, entered at index 13 as an image has it.
    oop closureClass = heapClass(P | 3, false);
    oop pages = sysOop(sysClassTablePages);
    bodyOf(headerOf(slotOf(pages, 0)))[classIndexBlockClosure] = closureClass;
    setHash(headerOf(closureClass), classIndexBlockClosure);
    oop method = methodWithTemps(heapClass(P | V | 3), 0, 1, 0);
    oop block = slotOf(method, 3);
    if (c.method != notABlock) {
      const uint8_t copying[2] = {methodCopyValues, uint8_t(c.method == copiesTwo ? 2 : 1)};
      memcpy(reinterpret_cast<uint8_t*>(bodyOf(headerOf(slotOf(block, 0)))) + 4, copying, 2);
    }
    ObjectHeader* closure = allocInOldSpace(classIndexBlockClosure, 3, 3 * 8, hasPtrsBit, nilOop(), 1);
    ASSERT_NE(closure, nullptr);
    const oop slots[3] = {c.method == notABlock ? method : block, c.outer(), c.copied()};
    memcpy(bodyOf(closure), slots, sizeof slots);
    loadsWithReport(c.name, c.loads ? 9 : 2, c.loads ? stopReport : "Fatal error: Bad oop contained in image");
  }
}

// TESSEL_GC_REPORT: the collectors' usage lines on standard error at exit, whatever ends
// the run (here start-up's stop report); unset or 0 prints none.
TEST_F(Process_Load, GcReportPrintsTheCollectorsUsageAtExit) {
  const char* const report =
      "IGCs: 0, mark stack overflows: 0, aborts: 0\nGGCs: 0, GCs: 0\n"
      "Mark stack overflows: 0, weak object list overflows: 0\nScavenges: ";
  struct Case {
    const char* env;
    bool printed;
  } cases[] = {{nullptr, false}, {"TESSEL_GC_REPORT=0", false}, {"TESSEL_GC_REPORT=1", true}};
  for (const Case& c : cases) {
    ProcessRun r = runTessel({"-noherald", plain}, c.env);
    EXPECT_EQ(r.status, 9) << r.out;
    EXPECT_EQ(r.err.find(report) != std::string::npos, c.printed) << (c.env ? c.env : "unset") << "\n" << r.err;
    EXPECT_EQ(r.err.find("IGCs:") != std::string::npos, c.printed) << r.err;
  }
}

// Under the scavenge stress switch start-up runs one scavenge, checked by the heap verifier
// before and after; an old object that refers to a new one without a remembered entry is
// found and reported as fatal with status 5, the report ending with what was found.
TEST_F(Process_Load, ScavengeStressVerifiesTheLoadedHeap) {
  ProcessRun r = runTessel({"-noherald", plain}, "TESSEL_SCAVENGE_STRESS=1");
  EXPECT_EQ(r.status, 9) << r.out;
  EXPECT_NE(r.out.find(stopReport), std::string::npos) << r.out;
  SpanningHeap heap = buildSpanningHeap();
  iwUseOldSegment(0);
  ObjectHeader* holder = allocInOldSpace(classIndexArray, 0, 8, hasPtrsBit, nilOop(), 1);
  ASSERT_TRUE(holder != nullptr && heap.places[2] == Place::past);
  bodyOf(holder)[0] = heap.oops[2];  // stored past the store check
  std::string file = path("unremembered.im");
  std::string why = writeHeapImage(file, loadNormal);
  iwFreeHeap();
  ASSERT_EQ(why, "");
  r = runTessel({"-noherald", file}, "TESSEL_SCAVENGE_STRESS=1");
  EXPECT_EQ(r.status, 5) << r.out;
  EXPECT_NE(r.out.find("Heap verification failed before scavenge"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("no old-to-new reference without a remembered entry"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("Out of memory."), std::string::npos) << r.out;
  std::string text = r.out.substr(0, r.out.find_last_not_of('\n') + 1);
  std::string lastLine = text.substr(text.rfind('\n') + 1);
  EXPECT_NE(lastLine.find("Heap verification failed before scavenge"), std::string::npos) << r.out;
}

}  // namespace
