// File, directory, miscellaneous and serial primitives on real files, pipes and a pty.
// Permission cases run in a child without privileges when the tests run as root.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <functional>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termio.h>
#include <unistd.h>
#include <vector>

#include "ext/exError.h"
#include "ext/exOption.h"
#include "support/recordGuard.h"
#include "mman/heapVerifier.h"
#include "mman/mmAllocate.h"
#include "mman/mmNewSpace.h"
#include "mman/mmOldSpace.h"
#include "mman/mmRt.h"
#include "mman/mmSysOop.h"
#include "mman/testHeap.h"
#include "plat/unxMain.h"
#include "support/ioKernel.h"

namespace {

// One saved disposition per signal number from 1 to 64, indexed by the number itself, so slot 0 is
// never used; SetUp fills it and TearDown puts each action back, so handlers a primitive installs
// do not leak into later tests.
struct sigaction savedActions[65];

// Answers the entry names of dir in the order readdir gives them, without "." and "..". A
// directory that cannot be opened yields an empty vector rather than an error.
std::vector<std::string> directoryNames(const std::string& dir) {
  std::vector<std::string> names;
  DIR* d = opendir(dir.c_str());
  for (struct dirent* e; d != nullptr && (e = readdir(d)) != nullptr;)
    if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) names.push_back(e->d_name);
  if (d != nullptr) closedir(d);
  return names;
}

// Counts this process's open descriptors by listing /proc/self/fd. The count includes the
// descriptor opendir holds while listing, so only differences between two calls mean anything.
int openDescriptors() { return (int)directoryNames("/proc/self/fd").size(); }

class FileTestBase : public testing::Test {
 protected:
  std::string dir;
  void SetUp() override {
    // Saved before initNewIO runs, so that any handlers it installs are undone in TearDown.
    for (int s = 1; s <= 64; s++) sigaction(s, nullptr, &savedActions[s]);
    newIOTestHeap();
    initNewIO();
    char pattern[] = "/tmp/tessel-files-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir = pattern;
    // The field initialisers below ran when the fixture was built, before initNewIO; taking the
    // limits again here records the values set-up actually leaves.
    savedMaxUfds = max_ufds, savedMaxFds = max_fds;
  }
  void TearDown() override {
    (void)!system(("chmod -R u+rwx " + dir + " && rm -rf " + dir).c_str());
    for (int s = 1; s <= 64; s++)
      if (s != SIGKILL && s != SIGSTOP) sigaction(s, &savedActions[s], nullptr);
    max_ufds = savedMaxUfds;
    max_fds = savedMaxFds;
    EXPECT_HEAP_VALID();
    freeTestHeap();
  }
  // Descriptor limits a test lowers or raises, as set-up left them.
  int32_t savedMaxUfds = max_ufds, savedMaxFds = max_fds;
  // Builds the three-slot old-space object the file primitives take as receiver or name argument:
  // slot 0 holds a path and slot 1 a descriptor number.
  static oop holder(oop slot0, oop slot1) {
    oop h = newOldObject(testClasses.threeSlots, 3);
    storeSlot(h, 0, slot0, __FILE__, __LINE__);  // a new name is remembered
    storeSlot(h, 1, slot1, __FILE__, __LINE__);
    return h;
  }
  // A holder that has only a descriptor; descriptor(-1) and descriptor(max_fds) build out-of-range
  // receivers for the bad-input cases.
  static oop descriptor(int fd) { return holder(nilOop(), smallIntegerFor(fd)); }
  static oop name(const std::string& path) { return holder(byteString(path), nilOop()); }
  // Copies n raw bytes into a new byte object, for arguments that must reach a primitive byte for
  // byte.
  static oop bytesOf(const void* bytes, uint64_t n) {
    oop o = newOldObject(testClasses.bytes, n);
    memcpy(bodyOf(headerOf(o)), bytes, n);
    return o;
  }
  // An AF_INET address of 127.0.0.1, port 9, as the host lays it out.
  static const uint8_t* loopbackAddress() {
    static const uint8_t bytes[16] = {AF_INET, 0, 0, 9, 127, 0, 0, 1};
    return bytes;
  }
  // A ByteArray of the given size, used as a read target or as a settings object.
  static oop buffer(uint64_t bytes) { return oopOf(allocVSObj(sysOop(sysByteArrayClass), bytes)); }
  // Creates or empties dir/leaf and writes contents into it. The leaf may name a subdirectory that
  // already exists, as in "sub/inner", and the full path is returned.
  std::string file(const std::string& leaf, const std::string& contents = "") {
    std::string p = dir + "/" + leaf;
    FILE* f = fopen(p.c_str(), "w");
    fputs(contents.c_str(), f);
    fclose(f);
    return p;
  }
  static FailureInfo failure(uint32_t number, oop receiver, std::initializer_list<oop> args) {
    return failureOf(callPrimitive(number, receiver, args));
  }
};

class Unix_Files : public FileTestBase {};

TEST_F(Unix_Files, OpenWriteSeekReadSizeTruncateClose) {
  int usedBefore = used_ufds;
  // The new descriptor must be counted in used_ufds, be non-blocking and be closed on exec.
  PrimOutcome opened = callPrimitive(1610, name(dir + "/data"), {smallIntegerFor(2), smallIntegerFor(3)});
  ASSERT_FALSE(opened.failed);
  EXPECT_EQ(used_ufds, usedBefore + 1);
  int fd = (int)smallIntegerValue(opened.result);
  EXPECT_TRUE(fcntl(fd, F_GETFL) & O_NONBLOCK);
  EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC);
  oop h = descriptor(fd), text = byteString("..hello world");
  // Indices are 1-based: starting at 3 in "..hello world" and writing 11 bytes sends "hello
  // world", and the call answers the count written.
  EXPECT_EQ(callPrimitive(661, h, {text, smallIntegerFor(3), smallIntegerFor(11)}).result, smallIntegerFor(11));
  EXPECT_EQ(callPrimitive(662, h, {smallIntegerFor(0)}).result, smallIntegerFor(0));
  oop in = buffer(20);
  // The seek to 0 above lets this read land the 11 bytes at buffer indices 2 to 12, which is
  // zero-based substr(1, 11). It asks for 19 bytes but answers only the 11 the file has.
  EXPECT_EQ(callPrimitive(660, h, {in, smallIntegerFor(2), smallIntegerFor(19)}).result, smallIntegerFor(11));
  EXPECT_EQ(textOf(in).substr(1, 11), "hello world");
  // Given nil instead of a position, the call answers the current position, which is 11 after the
  // read.
  EXPECT_EQ(callPrimitive(662, h, {nilOop()}).result, smallIntegerFor(11));
  EXPECT_EQ(callPrimitive(666, h, {}).result, smallIntegerFor(11));
  // Truncating to 5 answers the receiver, and the size query afterwards sees 5.
  EXPECT_EQ(callPrimitive(664, h, {smallIntegerFor(5)}).result, h);
  EXPECT_EQ(callPrimitive(666, h, {}).result, smallIntegerFor(5));
  EXPECT_EQ(callPrimitive(665, h, {}).result, h);
  // After the close the count goes back to where it started and the descriptor number is no longer
  // valid in the process.
  EXPECT_EQ(callPrimitive(651, h, {}).result, h);
  EXPECT_EQ(used_ufds, usedBefore);
  EXPECT_EQ(fcntl(fd, F_GETFD), -1);
}

// A closed holder forgets its descriptor. The system hands the number to the next file
// opened; a write, a truncation or a second close through the closed holder fails as a bad
// receiver (or bad argument where that is the primitive's code for a bad descriptor) instead
// of reaching that file.
TEST_F(Unix_Files, ClosedHolderReachesNoLaterFile) {
  PrimOutcome first = callPrimitive(1610, name(dir + "/first"), {smallIntegerFor(2), smallIntegerFor(3)});
  ASSERT_FALSE(first.failed);
  oop closed = descriptor((int)smallIntegerValue(first.result));
  ASSERT_EQ(callPrimitive(651, closed, {}).result, closed);
  std::string later = file("later", "kept");
  PrimOutcome second = callPrimitive(1610, name(later), {smallIntegerFor(2), smallIntegerFor(0)});
  // Reuse is what makes this test meaningful: a closed holder that still used the number would now
  // reach "later".
  ASSERT_EQ(second.result, first.result);  // the same number, now another file's
  int fd = (int)smallIntegerValue(second.result);
  oop text = byteString("stray"), in = buffer(8);
  const oop one = smallIntegerFor(1), zero = smallIntegerFor(0);
  const struct {
    uint32_t number;
    std::vector<oop> args;
    int code;
  } uses[] = {
      {661, {text, one, smallIntegerFor(5)}, 4}, {680, {text, one, smallIntegerFor(5)}, 4},
      {660, {in, one, smallIntegerFor(8)}, 4},   {662, {zero}, 4},
      {664, {zero}, 4},                          {665, {}, 4},
      {666, {}, 4},                              {668, {nilOop(), falseOop()}, 4},
      {651, {}, 4},                              {678, {}, 4},
      {674, {bytesOf(loopbackAddress(), 16)}, 3}, {633, {}, 4},
  };
  // Each primitive in the table is tried through the stale holder, and the number is streamed so a
  // failure names the primitive.
  for (const auto& u : uses) EXPECT_EQ(failureOf(callPrimitive(u.number, closed, u.args)).code, u.code) << u.number;
  EXPECT_NE(fcntl(fd, F_GETFD), -1);  // still open
  // A size of 4 shows that "later" still holds only "kept" after every attempt.
  EXPECT_EQ(callPrimitive(666, descriptor(fd), {}).result, smallIntegerFor(4));
  EXPECT_EQ(callPrimitive(651, descriptor(fd), {}).failed, false);
  FILE* f = fopen(later.c_str(), "r");
  char kept[8] = {};
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(fread(kept, 1, sizeof kept, f), 4u);
  fclose(f);
  EXPECT_STREQ(kept, "kept");
}

// Closing wakes every Process waiting on the descriptor's readiness Semaphores, so that its
// retried read or write finds the descriptor closed instead of waiting for ever; a Semaphore
// nobody waits on gets no signal it would keep. An immutable holder, which could not forget
// its descriptor, is not closed.
TEST_F(Unix_Files, CloseWakesEveryWaiter) {
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  startImageIO();
  installIOTestScheduler();
  oop in = descriptor(p[0]), reading = newSemaphore(), writing = newSemaphore();
  // Nothing has been written, so the call answers false and leaves reading registered for the read
  // end.
  EXPECT_EQ(callPrimitive(668, in, {reading, falseOop()}).result, falseOop());  // nothing to read yet
  // Registers writing directly in the second entry for the read descriptor, so the close is seen
  // to clear that entry as well.
  ASSERT_EQ(setIOsem(p[0], 1, writing), 0u);
  // Two Processes now wait on reading; the close must run both, leave no excess signal and empty
  // both entries.
  oop first = newWaiter(reading), second = newWaiter(reading);
  ASSERT_EQ(callPrimitive(651, in, {}).result, in);
  EXPECT_EQ(slotOf(reading, listFirstLink), nilOop());
  for (oop w : {first, second}) EXPECT_NE(slotOf(w, processMyList), reading);
  EXPECT_EQ(excessSignals(reading), 0);
  EXPECT_EQ(excessSignals(writing), 0);
  EXPECT_EQ(ioSemaphoreAt(p[0], 0), nilOop());
  EXPECT_EQ(ioSemaphoreAt(p[0], 1), nilOop());
  // With the holder forgotten, asking again fails on the receiver rather than answering either
  // true or false.
  EXPECT_EQ(failure(668, in, {reading, falseOop()}).code, primErrBadReceiver);  // never "ready"

  oop out = descriptor(p[1]);
  // The flag is set on the holder's header only for this call and cleared before the real close
  // below.
  setFlag(headerOf(out), isImmutableBit);
  EXPECT_EQ(failure(651, out, {}).code, primErrImmutable);
  EXPECT_NE(fcntl(p[1], F_GETFD), -1);
  clearFlag(headerOf(out), isImmutableBit);
  EXPECT_EQ(callPrimitive(651, out, {}).result, out);
}

// Several Processes may wait to read one descriptor on its one Semaphore: readiness runs
// every one of them again, whether the idle wait's poll finds the descriptor ready or a
// Process asking (668) does. The asker, which waits next, keeps one signal; a Semaphore
// nobody waits on keeps the one signal for the Process that registered it.
TEST_F(Unix_Files, ReadinessWakesEveryWaiter) {
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  startImageIO();
  installIOTestScheduler();
  oop in = descriptor(p[0]), reading = newSemaphore();
  const struct {
    const char* how;
    int waiters;
    bool asking;
    int64_t kept;
  } cases[] = {{"poll, two waiting", 2, false, 0}, {"poll, none waiting", 0, false, 1},
               {"asker, two waiting", 2, true, 1}, {"asker, none waiting", 0, true, 1}};
  for (const auto& c : cases) {
    // Zeroing excess signals at the start of each case means kept counts only what this case left
    // behind.
    storeSlot(reading, semaphoreExcessSignals, smallIntegerFor(0), __FILE__, __LINE__);
    ASSERT_EQ(callPrimitive(668, in, {reading, falseOop()}).result, falseOop()) << c.how;  // nothing yet
    std::vector<oop> waiting;
    for (int i = 0; i < c.waiters; i++) waiting.push_back(newWaiter(reading));
    // Two bytes make the read end readable; the drain at the bottom empties the pipe again so the
    // next case starts with nothing to read.
    ASSERT_EQ(write(p[1], "ab", 2), 2);
    if (c.asking) {
      EXPECT_EQ(callPrimitive(668, in, {reading, falseOop()}).result, trueOop()) << c.how;
    } else {
      // The idle-wait path: the poll of user descriptors finds the read end ready, with no Process
      // asking.
      signal_userfds();
    }
    EXPECT_EQ(slotOf(reading, listFirstLink), nilOop()) << c.how;
    for (oop w : waiting) EXPECT_NE(slotOf(w, processMyList), reading) << c.how;
    // Worked from the table: a poll with two waiters hands both signals out and keeps 0, a poll
    // with none keeps 1, and an asker keeps 1 whether or not others wait.
    EXPECT_EQ(excessSignals(reading), c.kept) << c.how;
    EXPECT_EQ(ioSemaphoreAt(p[0], 0), nilOop()) << c.how;
    char drain[4];
    ASSERT_EQ(read(p[0], drain, sizeof drain), 2);
  }
  close(p[0]), close(p[1]);
}

TEST_F(Unix_Files, TimesSizeModeAndExistence) {
  std::string p = file("t", "abc");
  struct stat st;
  ASSERT_EQ(stat(p.c_str(), &st), 0);
  PrimOutcome times = callPrimitive(1600, name(p), {});
  ASSERT_FALSE(times.failed);
  // Three 8-byte times, in the order access, modification, change.
  ASSERT_EQ(byteSizeOf(headerOf(times.result)), 24u);
  const uint8_t* b = (const uint8_t*)bodyOf(headerOf(times.result));
  int64_t expected[3] = {st.st_atime, st.st_mtime, st.st_ctime};
  for (int t = 0; t < 3; t++) {
    uint64_t v = 0;
    // The bytes are put together from index 7 down to 0, so the first byte of each time is the
    // least significant one.
    for (int i = 7; i >= 0; i--) v = v << 8 | b[t * 8 + i];
    // Each Unix time comes back with the same fixed offset added.
    EXPECT_EQ(v, (uint64_t)expected[t] + 2177452800u) << t;
  }
  EXPECT_EQ(callPrimitive(1606, name(p), {}).result, smallIntegerFor(3));
  // Only the permission, set-id and sticky bits, 07777, are compared, since the file-type bits are
  // not part of the answer.
  EXPECT_EQ(callPrimitive(1617, name(p), {}).result, smallIntegerFor(st.st_mode & 07777));
  EXPECT_EQ(callPrimitive(1602, name(p), {}).result, falseOop());
  // 1602 answers false for a regular file and true for a directory, and the character device
  // /dev/null makes it fail.
  EXPECT_EQ(callPrimitive(1602, name(dir), {}).result, trueOop());
  EXPECT_EQ(failure(1602, name("/dev/null"), {}).code, 5);
  EXPECT_EQ(callPrimitive(1609, name(p), {}).result, trueOop());
  // A path through a regular file, and one that does not exist, both answer false rather than
  // failing.
  EXPECT_EQ(callPrimitive(1609, name(p + "/under-a-file"), {}).result, falseOop());
  EXPECT_EQ(callPrimitive(1609, name(dir + "/none"), {}).result, falseOop());
  // Names by which the system says no file can be reached: a loop of symbolic links, a part
  // too long, a path too long for the system (and for the primitive's buffer).
  ASSERT_EQ(symlink("loop-b", (dir + "/loop-a").c_str()), 0);
  // loop-a and loop-b point at each other, so resolving either never ends in a file.
  ASSERT_EQ(symlink("loop-a", (dir + "/loop-b").c_str()), 0);
  // The three names are a symlink loop, a 300-byte final component and a 5001-byte path; each must
  // answer false.
  for (const std::string& unreachable : {dir + "/loop-a", dir + "/" + std::string(300, 'n'), "/" + std::string(5000, 'n')})
    EXPECT_EQ(callPrimitive(1609, name(unreachable), {}).result, falseOop()) << unreachable.size();
  ASSERT_FALSE(callPrimitive(1615, name(p), {smallIntegerFor(0640)}).failed);
  EXPECT_EQ(callPrimitive(1617, name(p), {}).result, smallIntegerFor(0640));
  ASSERT_FALSE(callPrimitive(1603, name(p), {name(dir + "/moved")}).failed);
  // The new name here is a bare string rather than a holder, and it is refused with code 3.
  EXPECT_EQ(failure(1603, name(dir + "/moved"), {byteString("x")}).code, 3);
  // With true the link is symbolic: readlink finds the target path "moved" stored as given.
  ASSERT_FALSE(callPrimitive(663, name(dir + "/moved"), {name(dir + "/link"), trueOop()}).failed);
  char target[256] = {0};
  ASSERT_GT(readlink((dir + "/link").c_str(), target, sizeof target), 0);
  EXPECT_EQ(std::string(target), dir + "/moved");
}

// The new name of a rename (1603) or a link (663) must be a holder of the receiver's own
// class: one of another class is refused, whatever path it holds, and nothing is made.
TEST_F(Unix_Files, RenameAndLinkRefuseANameOfAnotherClass) {
  std::string p = file("kept", "abc");
  // Same pointer format and slot count as a holder, but a different class, so only the class
  // differs.
  uint32_t otherHolder = newTestClass(formatPointers | 3);
  for (int primitive : {1603, 663}) {
    std::string target = dir + "/made-by-" + std::to_string(primitive);
    oop other = newOldObject(otherHolder, 3);
    storeSlot(other, 0, byteString(target), __FILE__, __LINE__);
    FailureInfo f = primitive == 1603 ? failure(1603, name(p), {other}) : failure(663, name(p), {other, falseOop()});
    EXPECT_EQ(f.code, 3) << primitive;
    // Neither primitive may create the target it was handed.
    EXPECT_NE(access(target.c_str(), F_OK), 0) << target;
    // Nor may it move or remove the source.
    EXPECT_EQ(access(p.c_str(), F_OK), 0) << primitive;
  }
}

TEST_F(Unix_Files, SetWritableUnderTheUmask) {
  struct Case {
    bool directory;
    mode_t start, umask;
    bool writable;
    mode_t expected;
  } cases[] = {
      {false, 0444, 022, true, 0644}, {false, 0444, 002, true, 0664}, {false, 0440, 077, true, 0640}, {false, 0666, 022, false, 0444},
      {true, 0555, 022, true, 0755},  {true, 0500, 077, true, 0700},  {true, 0777, 022, false, 0555},
  };
  // A zero umask while the files are made and chmod-ed means each one starts with exactly its
  // start mode.
  mode_t saved = umask(0);
  int i = 0;
  for (const Case& c : cases) {
    std::string p = dir + "/w" + std::to_string(i++);
    if (c.directory) mkdir(p.c_str(), 0700);
    else file(p.substr(dir.size() + 1));
    chmod(p.c_str(), c.start);
    // The umask under test is set only just before the call, so it affects the primitive alone.
    umask(c.umask);
    EXPECT_FALSE(callPrimitive(1608, name(p), {booleanOop(c.writable)}).failed);
    struct stat st;
    stat(p.c_str(), &st);
    // Worked from the table: 0444 under umask 022 gains the write bits 0222 & ~022 = 0200 and
    // becomes 0644; under 002 it gains 0220 and becomes 0664. With false, every write bit is
    // cleared, so 0666 becomes 0444.
    EXPECT_EQ(st.st_mode & 07777, c.expected) << p;
  }
  umask(saved);
  // Any argument other than true or false is refused with code 3.
  EXPECT_EQ(failure(1608, name(dir), {nilOop()}).code, 3);
}

// Names are bytes: control characters, 0xFF and a line end come back from the listing as
// they went into open, in readdir order.
TEST_F(Unix_Files, OddNamesRoundTripInReaddirOrder) {
  std::vector<std::string> leaves = {"a\x01" "b", "c\xFF", "line\nend", "plain"};
  for (const std::string& leaf : leaves) {
    // Each file is created through the primitive, so the odd bytes travel through its path
    // handling, and is closed straight away.
    PrimOutcome r = callPrimitive(1610, name(dir + "/" + leaf), {smallIntegerFor(1), smallIntegerFor(1)});
    ASSERT_FALSE(r.failed) << leaf;
    callPrimitive(651, descriptor((int)smallIntegerValue(r.result)), {});
  }
  PrimOutcome list = callPrimitive(1690, name(dir), {});
  ASSERT_FALSE(list.failed);
  std::vector<std::string> listed;
  // The answer is an Array of 8-byte slots, each a byte string of one name.
  for (uint64_t i = 0; i < byteSizeOf(headerOf(list.result)) / 8; i++) listed.push_back(textOf(slotOf(list.result, i)));
  // The order must match a plain readdir of the same directory, not a sorted order.
  EXPECT_EQ(listed, directoryNames(dir));
  std::sort(listed.begin(), listed.end());
  std::sort(leaves.begin(), leaves.end());
  EXPECT_EQ(listed, leaves);
  PrimOutcome root = callPrimitive(1690, name("/"), {});
  ASSERT_FALSE(root.failed);
  // Even at "/" the listing must leave out "." and "..".
  for (uint64_t i = 0; i < byteSizeOf(headerOf(root.result)) / 8; i++) {
    EXPECT_NE(textOf(slotOf(root.result, i)), ".");
    EXPECT_NE(textOf(slotOf(root.result, i)), "..");
  }
}

// With no room for the Array of names, for a name, or (old space full, its reserve too) for
// the stack the names are gathered on, the listing fails for want of space, popping no
// argument, and leaves no descriptor open.
TEST_F(Unix_Files, ListingWithoutRoomFailsForSpace) {
  mkdir((dir + "/empty").c_str(), 0700);
  mkdir((dir + "/one").c_str(), 0700);
  file("one/leaf");
  const struct {
    const char* what;
    oop path;
    bool oldSpaceFull;
  } cases[] = {{"no room for the Array", name(dir + "/empty"), false},
               {"no room for a name", name(dir + "/one"), false},
               {"no room for the stack", name(dir + "/one"), true}};
  // Takes an allocator and allocates blocks of 4096 bytes, then 2048 and so on down to 0 bytes,
  // each size until it fails, so that afterwards no request of any size fits.
  auto fill = [](auto allocate) {
    for (uint64_t bytes = 4096;; bytes /= 2) {
      while (allocate(bytes) != nullptr) {}
      if (bytes == 0) return;
    }
  };
  // New space is filled once for all three cases.
  fill([](uint64_t bytes) { return allocInNewSpace(testClasses.bytes, 0, bytes, 0, 0); });  // and past space
  osReserveSlots = uint64_t(1) << 40;  // old space keeps what it has for the memory manager
  // A baseline to show that a failed listing closes the directory it opened.
  int open = openDescriptors();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Only the last case fills old space. Since it is last, the earlier cases see old space with
    // room left and fail only because new space is full.
    if (c.oldSpaceFull) fill([](uint64_t bytes) { return allocInOldSpace(testClasses.bytes, 0, bytes, 0, 0, 1); });
    PrimOutcome listed = callPrimitive(1690, c.path, {});
    ASSERT_TRUE(listed.failed);
    EXPECT_EQ(failureOf(listed).code, primErrNoSpace);
    // No argument counts as consumed by the failed call.
    EXPECT_EQ(listed.numArgs, 0u);
    EXPECT_EQ(openDescriptors(), open);
  }
  // Puts the old-space reserve back to 0 before TearDown checks and frees the heap.
  osReserveSlots = 0;
}

TEST_F(Unix_Files, DescriptorBadInput) {
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  // Non-blocking, so reading the empty pipe fails at once with EAGAIN instead of hanging the test.
  fcntl(p[0], F_SETFL, O_NONBLOCK);
  oop in = descriptor(p[0]), buf = buffer(8);
  struct Case {
    const char* what;
    oop receiver, start, count;
    int code;           // -1: answers
    // The errno carried by an OS failure (code 9), or -1 where the failure carries none.
    int64_t answerOrErrno;
  } cases[] = {
      {"empty non-blocking pipe", in, smallIntegerFor(1), smallIntegerFor(8), 9, EAGAIN},
      {"count 0", in, smallIntegerFor(1), smallIntegerFor(0), 3, -1},
      {"count -1", in, smallIntegerFor(1), smallIntegerFor(-1), 3, -1},
      {"start 0", in, smallIntegerFor(0), smallIntegerFor(1), 3, -1},
      {"one past the end", in, smallIntegerFor(2), smallIntegerFor(8), 3, -1},
      {"descriptor -1", descriptor(-1), smallIntegerFor(1), smallIntegerFor(1), 4, -1},
      {"descriptor max_fds", descriptor(max_fds), smallIntegerFor(1), smallIntegerFor(1), 4, -1},
      {"descriptor nil", holder(nilOop(), nilOop()), smallIntegerFor(1), smallIntegerFor(1), 4, -1},
  };
  for (const Case& c : cases) {
    FailureInfo f = failure(660, c.receiver, {buf, c.start, c.count});
    EXPECT_EQ(f.code, c.code) << c.what;
    EXPECT_EQ(f.value, c.answerOrErrno) << c.what;
  }
  (void)!write(p[1], "1234567", 7);
  // Seven bytes fit from index 2 to 8, and the call answers the count read.
  EXPECT_EQ(callPrimitive(660, in, {buf, smallIntegerFor(2), smallIntegerFor(7)}).result, smallIntegerFor(7));
  close(p[1]);
  // With the write end closed and the pipe drained, the read answers 0 for end of file rather than
  // failing.
  EXPECT_EQ(callPrimitive(660, in, {buf, smallIntegerFor(1), smallIntegerFor(8)}).result, smallIntegerFor(0));
  close(p[0]);
  // Once the descriptor is closed underneath the holder, both the read and the write report EBADF
  // through the OS failure.
  EXPECT_EQ(failure(660, in, {buf, smallIntegerFor(1), smallIntegerFor(8)}).value, EBADF);
  EXPECT_EQ(failure(661, in, {buf, smallIntegerFor(1), smallIntegerFor(8)}).value, EBADF);
}

// Runs check in a child without privileges when root (else here); the child's status is
// the number of failed expectations.
void asUnprivileged(const std::function<int()>& check) {
  if (geteuid() != 0) {
    EXPECT_EQ(check(), 0);
    return;
  }
  // Only root forks. The child drops privileges, so permission checks are not bypassed, and then
  // runs check.
  pid_t pid = fork();
  if (pid == 0) {
    // The group is dropped before the user, since once the user is unprivileged the group can no
    // longer be changed. Exit status 100 marks a failed drop and fails the parent's expectation.
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(100);
    // _exit keeps the child from running the parent's exit handlers and test-framework teardown.
    _exit(check());
  }
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST_F(Unix_Files, PathBadInput) {
  std::string p = file("f", "x");
  std::string sub = dir + "/sub";
  mkdir(sub.c_str(), 0777);
  file("sub/inner");
  // 4095 bytes, so appending "n" gives 4096 and "nn" gives 4097, just above the longest path the
  // cases accept.
  std::string longPath = "/" + std::string(4094, 'n');  // 4095 bytes
  // Built with an explicit length so the zero byte stays inside the string; such a path is refused
  // on the receiver with code 4 and no errno.
  std::string withZero = dir + std::string("/f\0x", 4);
  struct Case {
    const char* what;
    uint32_t number;
    oop receiver;
    std::vector<oop> args;
    int code;
    int64_t value;
  } cases[] = {
      {"access index 5", 1610, name(p), {smallIntegerFor(5), smallIntegerFor(0)}, 3, -1},
      {"creation index -1", 1610, name(p), {smallIntegerFor(0), smallIntegerFor(-1)}, 3, -1},
      {"path of 4096 bytes", 1610, name(longPath + "n"), {smallIntegerFor(0), smallIntegerFor(0)}, 9, ENAMETOOLONG},
      {"path of 4097 bytes", 1610, name(longPath + "nn"), {smallIntegerFor(0), smallIntegerFor(0)}, 9, ENAMETOOLONG},
      {"path with a zero byte", 1610, name(withZero), {smallIntegerFor(0), smallIntegerFor(0)}, 4, -1},
      {"path of 4096 bytes, stat", 1606, name(longPath + "n"), {}, 9, ENAMETOOLONG},
      {"path of 5000 bytes, rename to", 1603, name(dir + "/none"), {name("/" + std::string(4999, 'n'))}, 9, ENAMETOOLONG},
      {"path with a zero byte, exists", 1609, name(withZero), {}, 4, -1},
      {"no file", 1606, name(dir + "/none"), {}, 9, ENOENT},
      {"non-empty directory", 1601, name(sub), {}, 9, ENOTEMPTY},
      {"list a regular file", 1690, name(p), {}, 9, ENOTDIR},
      {"path not a string", 1609, holder(smallIntegerFor(3), nilOop()), {}, 4, -1},
  };
  for (const Case& c : cases) {
    // The argument vector is spread into the call according to its length, which is 0, 1 or 2.
    PrimOutcome r = c.args.size() == 2   ? callPrimitive(c.number, c.receiver, {c.args[0], c.args[1]})
                    : c.args.size() == 1 ? callPrimitive(c.number, c.receiver, {c.args[0]})
                                         : callPrimitive(c.number, c.receiver, {});
    FailureInfo f = failureOf(r);
    EXPECT_EQ(f.code, c.code) << c.what;
    EXPECT_EQ(f.value, c.value) << c.what;
  }
  // Removing inner first leaves sub empty, so the same primitive that failed with ENOTEMPTY now
  // succeeds.
  ASSERT_FALSE(callPrimitive(1601, name(sub + "/inner"), {}).failed);
  ASSERT_FALSE(callPrimitive(1601, name(sub), {}).failed);  // now empty
  // Mode 0 makes the file unreadable to the unprivileged child.
  chmod(p.c_str(), 0);
  // The directory is opened up to everyone so the child, running as another user, can search it.
  chmod(dir.c_str(), 0755);
  std::string locked = dir + "/locked";
  mkdir(locked.c_str(), 0777);
  file("locked/inner");
  // The locked directory can no longer be searched, so the child cannot tell whether inner exists.
  chmod(locked.c_str(), 0);
  oop unreadable = name(p), unsearchable = name(locked + "/inner");
  // A file in a directory that may not be searched may exist: exists fails with the cause.
  asUnprivileged([&] {
    FailureInfo f = failureOf(callPrimitive(1610, unreadable, {smallIntegerFor(0), smallIntegerFor(0)}));
    FailureInfo g = failureOf(callPrimitive(1609, unsearchable, {}));
    // Each failed check adds 1, so the sum is the number of failures and becomes the child's exit
    // status.
    return (f.code != 9) + (f.value != EACCES) + (callPrimitive(1607, unreadable, {}).result != falseOop()) +
           (g.code != 9) + (g.value != EACCES);
  });
  // Search permission is restored once the child has finished.
  chmod(locked.c_str(), 0755);
}

TEST_F(Unix_Files, DescriptorLimitIsCheckedBeforeOpening) {
  std::string p = file("f");
  // Exactly one more descriptor is allowed, so the first open fits and the second is over the
  // limit.
  max_ufds = used_ufds + 1;
  PrimOutcome first = callPrimitive(1610, name(p), {smallIntegerFor(0), smallIntegerFor(0)});
  ASSERT_FALSE(first.failed);
  int before = openDescriptors();
  FailureInfo refused = failureOf(callPrimitive(1610, name(p), {smallIntegerFor(0), smallIntegerFor(0)}));
  EXPECT_EQ(refused.code, 9);
  EXPECT_EQ(refused.value, EMFILE);
  // The refusal happens before any descriptor is opened, so the process count does not change.
  EXPECT_EQ(openDescriptors(), before);
  // Closing frees the counted descriptor, so the same open succeeds again.
  callPrimitive(651, descriptor((int)smallIntegerValue(first.result)), {});
  PrimOutcome again = callPrimitive(1610, name(p), {smallIntegerFor(0), smallIntegerFor(0)});
  ASSERT_FALSE(again.failed);
  callPrimitive(651, descriptor((int)smallIntegerValue(again.result)), {});
}

TEST_F(Unix_Files, ReadinessSemaphores) {
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  oop in = descriptor(p[0]), s = newSemaphore();
  // The call fails with code 24 until the 699 call below has been made.
  EXPECT_EQ(failure(668, in, {s, falseOop()}).code, 24);  // before 699
  ASSERT_FALSE(callPrimitive(699, nilOop(), {oopOf(allocVSObj(sysOop(sysArrayClass), 3))}).failed);
  // nil for the second argument is refused; falseOop is accepted.
  EXPECT_EQ(failure(668, in, {s, nilOop()}).code, 3);
  // A SmallInteger in place of the Semaphore is refused with code 3.
  EXPECT_EQ(failure(668, in, {smallIntegerFor(1), falseOop()}).code, 3);
  EXPECT_EQ(callPrimitive(668, in, {s, falseOop()}).result, falseOop());  // nothing to read
  // While not ready, the Semaphore is kept in the read entry of the table.
  EXPECT_EQ(ioSemaphoreAt(p[0], 0), s);
  (void)!write(p[1], "x", 1);
  // Once a byte is waiting, the call answers true, signals the Semaphore once and clears the
  // entry.
  EXPECT_EQ(callPrimitive(668, in, {s, falseOop()}).result, trueOop());
  EXPECT_EQ(excessSignals(s), 1);
  EXPECT_EQ(ioSemaphoreAt(p[0], 0), nilOop());
  // With nil as the Semaphore, the call only answers readiness: nothing is registered and no
  // signal is added.
  EXPECT_EQ(callPrimitive(668, in, {nilOop(), falseOop()}).result, trueOop());
  EXPECT_EQ(excessSignals(s), 1);
  close(p[0]), close(p[1]);
}

// Above 4096 descriptors the table has two levels, chunks made on first use.
TEST_F(Unix_Files, TwoLevelSemaphoreTable) {
  // Raising max_fds before rebuilding the machinery is what selects the two-level layout.
  max_fds = 16384;
  ASSERT_EQ(initIOSemMachinery(), 0u);
  oop table = sysOop((uint32_t)ioSemTableX);
  // The top level of the table has 5 slots at this limit.
  EXPECT_EQ(byteSizeOf(headerOf(table)) / 8, 5u);
  oop s = newSemaphore();
  // Descriptor 5000 lies above 4096, so registering it must create the chunk in top slot 1.
  ASSERT_EQ(setIOsem(5000, 1, s), 0u);
  oop chunk = slotOf(table, 1);
  ASSERT_NE(chunk, nilOop());
  EXPECT_EQ(slotOf(chunk, 1809), s);
  // No descriptor below 4096 was registered, so the first chunk is never created.
  EXPECT_EQ(slotOf(table, 0), nilOop());
  // Signalling the entry both signals the Semaphore and empties its slot in the chunk.
  signalIOsem(5000, 1);
  EXPECT_EQ(excessSignals(s), 1);
  EXPECT_EQ(slotOf(chunk, 1809), nilOop());
}

// ---- Miscellaneous and serial ---------------------------------------------------------------

class Unix_Misc : public FileTestBase {};

TEST_F(Unix_Misc, CommandLineEnvironmentProcess) {
  // The arguments include non-ASCII bytes and an empty string, to show each one returns byte for
  // byte.
  char a0[] = "/opt/tessel", a1[] = "-m1", a2[] = "100000", a3[] = "\xFF\x01 x", a4[] = "";
  char* argv[] = {a0, a1, a2, a3, a4, nullptr};
  PrimOutcome line{};
  {
    // argv lives in this frame, so the options point at it only inside this block.
    RecordGuard<EngineOptions> options{engineOptions};
    engineOptions.program_argc = 5, engineOptions.program_argv = argv;
    line = callPrimitive(691, nilOop(), {});
  }
  ASSERT_FALSE(line.failed);
  // Five 8-byte slots, one per argument.
  ASSERT_EQ(byteSizeOf(headerOf(line.result)), 5u * 8);
  for (int i = 0; i < 5; i++) EXPECT_EQ(textOf(slotOf(line.result, i)), argv[i]);
  setenv("TESSEL_TEST_VARIABLE", "a=b", 1);
  PrimOutcome env = callPrimitive(690, nilOop(), {});
  ASSERT_FALSE(env.failed);
  bool found = false;
  for (uint64_t i = 0; i < byteSizeOf(headerOf(env.result)) / 8; i++)
    found |= textOf(slotOf(env.result, i)) == "TESSEL_TEST_VARIABLE=a=b";
  EXPECT_TRUE(found);
  EXPECT_EQ(callPrimitive(692, nilOop(), {}).result, smallIntegerFor(getpid()));
  // Only a 3-slot Array is accepted; 2 and 4 slots are refused with code 3.
  for (uint64_t slots : {2, 4})
    EXPECT_EQ(failure(699, nilOop(), {oopOf(allocVSObj(sysOop(sysArrayClass), slots))}).code, 3);
  PrimOutcome io = callPrimitive(699, nilOop(), {oopOf(allocVSObj(sysOop(sysArrayClass), 3))});
  ASSERT_FALSE(io.failed);
  // On success the call answers a fixed description of the platform.
  EXPECT_EQ(textOf(io.result), "unix sysV x86_64 linux");
}

TEST_F(Unix_Misc, LocaleDescriptorQueriesAndLocks) {
  struct Case {
    // One row per test: the three environment values (nullptr meaning unset), then the expected
    // name and locale.
    const char *lcAll, *lang, *lcType, *name, *locale;
  } cases[] = {{nullptr, "de_DE@euro", nullptr, "de_DE@euro", "de_DE"},
               {"", "en_US.UTF-8", "fr_FR", "en_US.UTF-8", "en_US"},
               {"pt_BR", "en_US", nullptr, "pt_BR", "pt_BR"},
               {nullptr, nullptr, "sv_SE.ISO-8859-1", "sv_SE.ISO-8859-1", "sv_SE"}};
  for (const Case& c : cases) {
    const char* names[] = {"LC_ALL", "LANG", "LC_CTYPE"};
    const char* values[] = {c.lcAll, c.lang, c.lcType};
    // Each variable is either set to the row's value or removed, so nothing carries over from the
    // previous row.
    for (int i = 0; i < 3; i++) values[i] ? setenv(names[i], values[i], 1) : unsetenv(names[i]);
    EXPECT_EQ(textOf(callPrimitive(471, nilOop(), {}).result), c.name);
    PrimOutcome pair = callPrimitive(346, nilOop(), {});
    ASSERT_FALSE(pair.failed);
    EXPECT_EQ(textOf(slotOf(pair.result, 0)), c.locale);
  }
  std::string p = file("lock", "0123456789");
  int fd = open(p.c_str(), O_RDONLY);
  // A lock with true fails with EACCES on a descriptor opened read-only.
  FailureInfo lock = failure(667, descriptor(fd), {trueOop(), smallIntegerFor(0)});
  EXPECT_EQ(lock.code, 9);
  EXPECT_EQ(lock.value, EACCES);
  EXPECT_EQ(failure(667, descriptor(fd), {nilOop(), smallIntegerFor(0)}).code, 3);
  // Answers the descriptor number held by the holder.
  EXPECT_EQ(callPrimitive(612, descriptor(fd), {}).result, smallIntegerFor(fd));
  EXPECT_EQ(failure(612, descriptor(max_fds), {}).code, 4);
  // Answers 10, the byte size of the file written above.
  EXPECT_EQ(callPrimitive(669, descriptor(fd), {}).result, smallIntegerFor(10));
  struct stat st;
  fstat(fd, &st);
  EXPECT_EQ(callPrimitive(611, descriptor(fd), {}).result, smallIntegerFor(st.st_blksize));
  close(fd);
  int rw = open(p.c_str(), O_RDWR);
  // On a read-write descriptor, taking and then releasing with true and false, both with 4,
  // succeed.
  EXPECT_EQ(callPrimitive(667, descriptor(rw), {trueOop(), smallIntegerFor(4)}).failed, false);
  EXPECT_EQ(callPrimitive(667, descriptor(rw), {falseOop(), smallIntegerFor(4)}).failed, false);
  close(rw);
}

TEST_F(Unix_Misc, TerminalLines) {
  // A new pseudo-terminal master; grantpt and unlockpt must succeed before its slave side can be
  // opened by name.
  int master = posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(master, 0);
  ASSERT_EQ(grantpt(master), 0);
  ASSERT_EQ(unlockpt(master), 0);
  // The line is opened by the slave's path and answers its descriptor number.
  PrimOutcome opened = callPrimitive(655, nilOop(), {byteString(ptsname(master))});
  ASSERT_FALSE(opened.failed);
  int fd = (int)smallIntegerValue(opened.result);
  oop line = descriptor(fd);
  struct termio t;
  // The old termio layout read directly, to compare with the primitive's answer.
  ASSERT_EQ(ioctl(fd, TCGETA, &t), 0);
  PrimOutcome got = callPrimitive(637, line, {});
  ASSERT_FALSE(got.failed);
  ASSERT_EQ(byteSizeOf(headerOf(got.result)), 18u);
  // The answer is the first 18 bytes of the termio structure, exactly as the system reports it.
  EXPECT_EQ(memcmp(bodyOf(headerOf(got.result)), &t, 18), 0);
  // 638 reads the settings only from a byte object of 18 bytes or more.
  const struct {
    const char* what;
    oop settings;
  } refused[] = {{"an Array of 3 slots", oopOf(allocVSObj(sysOop(sysArrayClass), 3))},
                 {"an object of 3 named slots", descriptor(fd)},
                 {"nil", nilOop()},
                 {"a ByteArray of 17 bytes", buffer(17)},
                 {"a SmallInteger", smallIntegerFor(1 << 20)},
                 {"a Character", characterFor('a')}};
  for (const auto& c : refused) {
    PrimOutcome o = callPrimitive(638, line, {c.settings});
    ASSERT_TRUE(o.failed) << c.what;
    EXPECT_EQ(failureOf(o).code, 3) << c.what;
    // A refused settings object leaves the argument counted as not consumed.
    EXPECT_EQ(o.numArgs, 1u) << c.what;
  }
  // A holder with descriptor -1 is refused with code 3, even with valid settings.
  EXPECT_EQ(failure(638, descriptor(-1), {got.result}).code, 3) << "no descriptor";
  // Writing back the unchanged settings succeeds and answers the line.
  EXPECT_EQ(callPrimitive(638, line, {got.result}).result, line);
  // A zero mask changes nothing and answers the current control flags.
  EXPECT_EQ(callPrimitive(639, line, {smallIntegerFor(0), smallIntegerFor(0), falseOop()}).result,
            smallIntegerFor(t.c_cflag));
  // Mask and value both CLOCAL set only that bit, and the answer shows it set.
  PrimOutcome changed = callPrimitive(639, line, {smallIntegerFor(CLOCAL), smallIntegerFor(CLOCAL), falseOop()});
  ASSERT_FALSE(changed.failed);
  EXPECT_EQ(smallIntegerValue(changed.result) & CLOCAL, CLOCAL);
  callPrimitive(651, line, {});
  close(master);
  // A regular file is no terminal: refused, and nothing is left open or counted.
  int used = used_ufds, open = openDescriptors();
  FailureInfo f = failure(655, nilOop(), {byteString(file("plain"))});
  EXPECT_EQ(f.code, 9);
  EXPECT_EQ(f.value, ENOTTY);
  EXPECT_EQ(used_ufds, used);
  EXPECT_EQ(openDescriptors(), open);
  // A name that is not a string is refused with code 3 before anything is opened.
  EXPECT_EQ(failure(655, nilOop(), {smallIntegerFor(1)}).code, 3);
}

}  // namespace
