// Error reports: the composed texts, the banner, suppressed notes and Fatal exits.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

#include "ext/exError.h"
#include "ext/exOption.h"
#include "mman/mmImageHeader.h"

namespace {

// Captures what reportUsage prints to standard output, so a report's expected text can be built
// from it or have it cut off.
std::string usageText() {
  testing::internal::CaptureStdout();
  reportUsage();
  return testing::internal::GetCapturedStdout();
}

// Runs one non-fatal report and answers what it printed.
std::string reportOf(const char* message, uint32_t code, const char* file, int line) {
  testing::internal::CaptureStdout();
  doReportError(message, code, file, line);
  return testing::internal::GetCapturedStdout();
}

// Every test here starts from initError with no banner pending, an empty herald string and
// printHelp cleared, so no case's output depends on one run before it.
class ErrorReport : public testing::Test {
 protected:
  void SetUp() override {
    initError();
    bannerPending = 0;
    viHeraldString[0] = 0;
    engineOptions.printHelp = 0;
  }
};

// Each code goes through doReportError once; the output must match whole and qrxErrorStatus must
// be left equal to the code. The low byte picks the trailing text line: 0x201 gives 1 and the
// truncation text, 0x20C gives 12, above 8, and so "Unknown error.", and 0x2100 gives 0 and just a
// blank line.
TEST_F(ErrorReport, ComposesEachCodeExactly) {
  struct Case {
    const char* message;
    uint32_t code;
    const char* file;
    int line;
    std::string expected;
  } cases[] = {
      {"Can't open x.im", 0x1207, "src/ext/exInit.c", 9, "Error: Can't open x.im\n\n"},
      {nullptr, 0x201, "f.cpp", 3, "f.cpp:3\nError.\nUnable to read the image file. File may be truncated.\n"},
      {"boom", 0x2100, "f.cpp", 5, "f.cpp:5\nNote: boom\n\n"},
      {"bug", 0x4100, nullptr, 0, "Note: bug\n\n"},
      {"odd", 0x20C, "f.cpp", 0, "Error: odd\nUnknown error.\n"},
      {"lim", 0x8208, "g.cpp", 7, "g.cpp:7\nError: lim\nRemembered table overflow.\n"},
  };
  for (const Case& c : cases) {
    std::string out = reportOf(c.message, c.code, c.file, c.line);
    // A low byte of 7 is the usage error, whose report ends with the usage text; that tail is cut
    // off so that only the composed part is compared, "Error: Can't open x.im\n\n" for 0x1207.
    if ((c.code & 0xFF) == 7) out = out.substr(0, out.size() - usageText().size());
    EXPECT_EQ(out, c.expected) << std::hex << c.code;
    EXPECT_EQ(qrxErrorStatus, c.code);
  }
}

TEST_F(ErrorReport, UsageErrorIsFollowedByTheUsage) {
  std::string out = reportOf("Missing", 0x207, nullptr, 0);
  EXPECT_EQ(out, "Error: Missing\n\n" + usageText());
}

// 0x100 prints nothing yet still clears bannerPending, so the loud note after it comes without a
// banner; once the banner is pending again with a herald set, the herald line leads the next
// report.
TEST_F(ErrorReport, BannerOnFirstReportOnlyEvenWhenSuppressed) {
  bannerPending = 1;
  EXPECT_EQ(reportOf("quiet", 0x100, "f.cpp", 1), "");  // a plain Note is suppressed
  EXPECT_EQ(qrxErrorStatus, 0x100u);
  EXPECT_EQ(bannerPending, 0u);
  EXPECT_EQ(reportOf("loud", 0x2100, nullptr, 0), "Note: loud\n\n");
  bannerPending = 1;
  strcpy(viHeraldString, "My Image 1.0");
  EXPECT_EQ(reportOf("first", 0x2100, nullptr, 0), "My Image 1.0\nNote: first\n\n");
}

TEST_F(ErrorReport, CauseAndContactLinesGoOnlyToTheSecondPrint) {
  // The Unix build suppresses the second print, so neither line is shown.
  EXPECT_EQ(reportOf("x", 0x22100, "f.cpp", 2), "f.cpp:2\nNote: x\n\n");
}

// The 5000-byte message cannot fit, so the whole output, prefix and line end included, is exactly
// reportBufferBytes long.
TEST_F(ErrorReport, LongMessagesAreCutToTheBuffer) {
  std::string huge(5000, 'm');
  std::string out = reportOf(huge.c_str(), 0x2100, nullptr, 0);
  EXPECT_EQ(out.size(), (size_t)reportBufferBytes);  // cut text, line end
  EXPECT_EQ(out.substr(0, 7), "Note: m");
}

// Number 7 has an empty text because the usage error prints the usage in its place; 9 and
// everything above it, up to 255, share "Unknown error."
TEST(ErrorText, NumbersAboveEightAreUnknown) {
  initError();
  EXPECT_STREQ(errorTextFor(2), "Can't load image.");
  EXPECT_STREQ(errorTextFor(7), "");
  EXPECT_STREQ(errorTextFor(9), "Unknown error.");
  EXPECT_STREQ(errorTextFor(255), "Unknown error.");
}

// A report names its source file from its last "src/" folder on, without the extension,
// whatever the build's path to it; SOURCE_NAME gives this file's name so.
TEST(ErrorText, SourceNamesDropTheBuildPathAndTheExtension) {
  // Each buffer is sized by sizeof the literal, so it can hold the whole path. Dots in folder
  // names are kept ("/a.b/mysrc/..."), and a path with no "src/" folder is kept whole with only
  // its last extension dropped ("x.y.cpp" becomes "x.y").
  static constexpr SourceName<sizeof("src/stack/nsupport.cpp")> relative{"src/stack/nsupport.cpp"};
  static constexpr SourceName<sizeof("/w/src/x/src/tran/tloop.cpp")> nested{"/w/src/x/src/tran/tloop.cpp"};
  static constexpr SourceName<sizeof("/a.b/mysrc/src/ext/exError.h")> dotted{"/a.b/mysrc/src/ext/exError.h"};
  static constexpr SourceName<sizeof("src/plat/unxMem")> bare{"src/plat/unxMem"};
  static constexpr SourceName<sizeof("tests/ext/x.y.cpp")> outside{"tests/ext/x.y.cpp"};
  EXPECT_STREQ(relative.text, "src/stack/nsupport");
  EXPECT_STREQ(nested.text, "src/tran/tloop");
  EXPECT_STREQ(dotted.text, "src/ext/exError");
  EXPECT_STREQ(bare.text, "src/plat/unxMem");
  EXPECT_STREQ(outside.text, "tests/ext/x.y");
  EXPECT_STREQ(SOURCE_NAME, "tests/ext/ErrorReportTest");
}

// A Fatal report ends the process: run it in a death-test child whose standard output
// goes to a file, then compare the file.
std::string fatalReportOf(const char* message, uint32_t code, const char* file, int line,
                          int expectedStatus) {
  // The file is removed first so that a copy left by an earlier call cannot be read if the child
  // never writes.
  std::string path = testing::TempDir() + "fatal_report.txt";
  remove(path.c_str());
  // The child sets its own error state because this plain TEST has no fixture SetUp.
  EXPECT_EXIT(
      {
        if (freopen(path.c_str(), "w", stdout) == nullptr) abort();
        initError();
        bannerPending = 0;
        doReportError(message, code, file, line);
      },
      testing::ExitedWithCode(expectedStatus), "");
  FILE* f = fopen(path.c_str(), "r");
  std::string text;
  if (f != nullptr) {
    char buffer[4096];
    size_t n = fread(buffer, 1, sizeof buffer, f);
    text.assign(buffer, n);
    fclose(f);
  }
  return text;
}

TEST(ErrorReportDeathTest, FatalCodesEndTheProcessWithTheirStatus) {
  // The threadsafe style re-runs the test binary for each child rather than forking it.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The exit status is 9 for the codes with low byte 0, and 2 for 0x402.
  EXPECT_EQ(fatalReportOf("user fault", 0x1400, "f.cpp", 4, 9), "Fatal error: user fault\n\n");
  EXPECT_EQ(fatalReportOf(nullptr, 0x4400, "src/x.cpp", 12, 9),
            "src/x.cpp:12\nFatal error.\n\n");
  EXPECT_EQ(fatalReportOf("bad format", 0x402, "h.cpp", 1, 2),
            "h.cpp:1\nFatal error: bad format\nCan't load image.\n");
}

}  // namespace
