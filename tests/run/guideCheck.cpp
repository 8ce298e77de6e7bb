// Holds the user guide to its examples: every code block the guide marks with a line
//   <!-- example: path -->
// just before it must be, byte for byte, the text of that file (path from the source root),
// a Smalltalk block must be so marked, and every program of the examples folder must be
// shown. Usage: guide_check ROOT GUIDE [EXAMPLES_FOLDER]; prints each fault, exit status 1.
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

namespace {

bool readWhole(const std::string& path, std::string& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream text;
  text << in.rdbuf();
  out = text.str();
  return true;
}

std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

bool startsWith(const std::string& s, const std::string& prefix) { return s.compare(0, prefix.size(), prefix) == 0; }

// The first line (from 1) where two texts differ.
size_t firstDifferentLine(const std::string& a, const std::string& b) {
  size_t line = 1;
  for (size_t i = 0; i < a.size() && i < b.size() && a[i] == b[i]; i++)
    if (a[i] == '\n') line++;
  return line;
}

struct Checker {
  std::string root, guide;
  std::vector<std::string> shown;  // the paths the markers name
  int faults = 0;

  // A fault at a line of the guide (0: of the guide as a whole).
  void fault(size_t line, const std::string& message) {
    if (line == 0)
      fprintf(stderr, "%s: %s\n", guide.c_str(), message.c_str());
    else
      fprintf(stderr, "%s:%zu: %s\n", guide.c_str(), line, message.c_str());
    faults++;
  }

  // The block opening at lines[at] against the file path; answers the line after it.
  size_t checkBlock(const std::vector<std::string>& lines, size_t at, const std::string& path) {
    std::string block;
    size_t i = at + 1;
    for (; i < lines.size() && lines[i] != "```"; i++) block += lines[i] + "\n";
    if (i == lines.size()) {
      fault(at + 1, "the block never ends");
      return i;
    }
    std::string text;
    if (!readWhole(root + "/" + path, text))
      fault(at, "no file " + path);
    else if (block != text)
      fault(at + 1, "the block differs from " + path + " at its line " +
                        std::to_string(firstDifferentLine(block, text)));
    return i + 1;
  }

  void checkGuide(const std::vector<std::string>& lines) {
    const std::string open = "<!-- example: ", close = " -->";
    for (size_t i = 0; i < lines.size();) {
      const std::string& line = lines[i];
      if (startsWith(line, open) && line.size() > open.size() + close.size() &&
          line.compare(line.size() - close.size(), close.size(), close) == 0) {
        std::string path = line.substr(open.size(), line.size() - open.size() - close.size());
        shown.push_back(path);
        if (i + 1 >= lines.size() || !startsWith(lines[i + 1], "```")) {
          fault(i + 1, "the example marker of " + path + " is not followed by a code block");
          i++;
          continue;
        }
        i = checkBlock(lines, i + 1, path);
        continue;
      }
      if (startsWith(line, "```smalltalk")) fault(i + 1, "a Smalltalk block without an example marker");
      if (startsWith(line, "```")) {  // skip the unmarked block whole, so its end is no opening
        for (i++; i < lines.size() && lines[i] != "```"; i++) {
        }
      }
      i++;
    }
  }

  // Every program of the folder is one the guide shows.
  void checkFolder(const std::string& folder) {
    namespace fs = std::filesystem;
    std::error_code ec;
    for (fs::directory_iterator it(root + "/" + folder, ec), end; !ec && it != end; it.increment(ec)) {
      if (it->path().extension() != ".som") continue;
      std::string path = folder + "/" + it->path().filename().string();
      if (std::find(shown.begin(), shown.end(), path) == shown.end()) fault(0, path + " is not shown in the guide");
    }
    if (ec) fault(0, "cannot list " + folder);
  }
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3 || argc > 4) {
    fprintf(stderr, "usage: guide_check ROOT GUIDE [EXAMPLES_FOLDER]\n");
    return 2;
  }
  Checker c;
  c.root = argv[1];
  c.guide = argv[2];
  std::string text;
  if (!readWhole(c.root + "/" + c.guide, text)) {
    fprintf(stderr, "cannot read %s\n", c.guide.c_str());
    return 1;
  }
  c.checkGuide(linesOf(text));
  if (argc == 4) c.checkFolder(argv[3]);
  if (c.faults == 0) printf("%zu examples agree with their files\n", c.shown.size());
  return c.faults == 0 ? 0 : 1;
}
