// The kernel library writes each line println prints with one write: the program runs through
// mkimage and the real engine with its standard output a sequenced-packet socket, where every
// write arrives as one message.
#ifdef TESSEL_EXE  // the program and mkimage run only in the native build
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

extern char** environ;

namespace {

namespace fs = std::filesystem;

// Builds an image of the kernel and a class Lines whose run: sends println to each expression,
// runs it with standard output one end of a socket pair, and answers the messages read from
// the other end, one a write.
std::vector<std::string> writesOf(const std::vector<std::string>& expressions) {
  fs::path dir = fs::temp_directory_path() / "kernelPrintln";
  std::error_code ignored;
  fs::create_directories(dir, ignored);
  std::ofstream source(dir / "Lines.som");
  source << "Lines = (\n    run: args = (\n";
  for (const std::string& e : expressions) source << "        " << e << " println.\n";
  source << "    )\n)\n";
  source.close();
  std::string image = (dir / "Lines.im").string();
  std::string make = std::string(TESSEL_BINARY_DIR) + "/tools/mkimage/mkimage -o " + image + " " + TESSEL_SOURCE_DIR +
                     "/tools/mkimage/kernel/*.som " + (dir / "Lines.som").string() + " --args Lines > /dev/null";
  EXPECT_EQ(std::system(make.c_str()), 0) << make;
  std::vector<std::string> messages;
  int pair[2];
  if (socketpair(AF_UNIX, SOCK_SEQPACKET, 0, pair) != 0) {
    ADD_FAILURE() << "no socket pair";
    return messages;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pair[1], 1);
  posix_spawn_file_actions_addclose(&actions, pair[0]);
  const char* argv[] = {TESSEL_EXE, "-noherald", image.c_str(), nullptr};
  pid_t pid;
  int spawned = posix_spawn(&pid, TESSEL_EXE, &actions, nullptr, const_cast<char**>(argv), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(pair[1]);
  if (spawned == 0) {
    char buf[4096];
    ssize_t n;
    while ((n = recv(pair[0], buf, sizeof buf, 0)) > 0) messages.emplace_back(buf, size_t(n));
    int status = 0;
    EXPECT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
  } else {
    ADD_FAILURE() << "cannot run " << TESSEL_EXE;
  }
  close(pair[0]);
  return messages;
}

// Strings, Symbols, numbers, collections and other objects: each text and its newline come
// in one message.
TEST(KernelPrintln, EachLineIsOneWrite) {
  struct Case {
    const char* expression;
    const char* line;
  } const cases[] = {
      {"'hello'", "hello\n"},
      {"''", "\n"},
      {"#sym", "#sym\n"},
      {"42", "42\n"},
      {"(2 raisedTo: 70)", "1180591620717411303424\n"},
      {"1.5", "1.5\n"},
      {"#(1 $a 'b' #c)", "(1 $a 'b' #c)\n"},
      {"nil", "nil\n"},
      {"true", "true\n"},
      {"Object new", "instance of Object\n"},
  };
  std::vector<std::string> expressions, lines;
  for (const Case& c : cases) {
    expressions.push_back(c.expression);
    lines.push_back(c.line);
  }
  EXPECT_EQ(writesOf(expressions), lines);
}

}  // namespace
#endif
