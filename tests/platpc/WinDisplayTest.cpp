// The display of the Windows window system, in process under Wine and Xvfb: the built-in
// palette tables, the colour description at each depth (through the depth seam), depth and
// DPI reports that leave the display usable, the herald's splash and text, the bell and the
// pointer position, the release-identification box; and, at 96 and in prefixes of 144 and
// 192 logical pixels per inch, the scale of "useWindowsHiDPI" and positions, areas and
// pixmaps' pixels that agree.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "ext/exOption.h"
#include "ext/exTestSeams.h"
#include "support/recordGuard.h"
#include "ext/platform.h"
#include "prim/prDouble.h"
#include "prim/prEnviron.h"
#include "platpc/ntMain.h"
#include "mman/testHeap.h"
#include "platpc/ntFeedback.h"
#include "platpc/ntGraphics.h"
#include "platpc/winGuiFixture.h"
#include "platpc/winThreadCount.h"

#include <mmsystem.h>  // after windows.h

namespace {

// The screen as the display code reads it: a depth of the test's choice, with a device
// palette of 2^depth entries at 8 bits or fewer.
int seamDepth;
int WINAPI capsFromSeam(HDC dc, int index) {
  bool palette = seamDepth <= 8;
  switch (index) {
    case PLANES: return 1;
    case BITSPIXEL: return seamDepth;
    case RASTERCAPS: return palette ? GetDeviceCaps(dc, index) | RC_PALETTE : GetDeviceCaps(dc, index) & ~RC_PALETTE;
    case SIZEPALETTE: return palette ? 1 << seamDepth : 0;
    case NUMCOLORS: return palette ? 1 << seamDepth : -1;
    default: return GetDeviceCaps(dc, index);
  }
}

class WinGui_Display : public WinGuiTest {
 protected:
  void SetUp() override {
    WinGuiTest::SetUp();
    testSeams.guiSeams = &gui;
  }
  void TearDown() override {
    gui = engineGuiSeams;  // the screen's own depth for the reset
    ASSERT_FALSE(callPrimitive(930, nilOop(), {}).failed);
    WinGuiTest::TearDown();
  }
  void atDepth(int depth) {
    seamDepth = depth;
    gui.getDeviceCaps = capsFromSeam;
    ASSERT_FALSE(callPrimitive(930, nilOop(), {}).failed);
  }
  static std::vector<int64_t> integers(oop array) {
    std::vector<int64_t> v;
    for (uint64_t i = 0; i < byteSizeOf(headerOf(array)) / 8; i++) v.push_back(smallIntegerValue(slotOf(array, i)));
    return v;
  }
  GuiSeams gui = engineGuiSeams;  // what a case replaces
  RecordGuard<TestSeams> seams{testSeams};
};

TEST_F(WinGui_Display, BuiltInPaletteTables) {
  uint32_t first[256], second[256];
  builtInPaletteTable(0, first);
  builtInPaletteTable(1, second);
  struct Row {
    int entry;
    uint32_t first, second;
  } rows[] = {{10, 0x111111, 0x4A4A4A}, {23, 0xEEEEEE, 0xF7F7F7}, {24, 0x400000, 0x880000}, {27, 0x000033, 0x00007B},
              {195, 0xBFFFFF, 0xE0FFFF}, {196, 0xFFFFFF, 0}, {245, 0xFFFFFF, 0}};
  for (const Row& r : rows) {
    EXPECT_EQ(first[r.entry], r.first) << r.entry;
    EXPECT_EQ(second[r.entry], r.second) << r.entry;
  }
  for (const uint32_t* t : {first, second}) {
    std::set<uint32_t> cube(t + 24, t + 196);
    EXPECT_EQ(cube.size(), 172u) << "no colour twice";
    for (uint32_t corner : {0x000000u, 0xFFFFFFu, 0x0000FFu, 0x00FF00u, 0xFF0000u, 0xFFFF00u, 0xFF00FFu, 0x00FFFFu})
      EXPECT_EQ(cube.count(corner), 0u) << std::hex << corner;
  }
}

TEST_F(WinGui_Display, ColourDescriptionAtEachDepth) {
  oop screen = holder(bytes(8));
  struct Row {
    int depth;
    int64_t kind;
    std::vector<int64_t> data;
  } rows[] = {{32, 1, {0, 255, 8, 255, 16, 255}}, {24, 1, {0, 255, 8, 255, 16, 255}}, {16, 1, {10, 31, 5, 31, 0, 31}}};
  for (const Row& r : rows) {
    atDepth(r.depth);
    PrimOutcome o = callPrimitive(996, screen, {});
    ASSERT_FALSE(o.failed) << r.depth;
    EXPECT_EQ(slotOf(o.result, 0), smallIntegerFor(r.kind));
    EXPECT_EQ(integers(slotOf(o.result, 1)), r.data) << r.depth;
    EXPECT_EQ(paletteMode, 0);
  }
  atDepth(8);
  EXPECT_EQ(paletteMode, 1);
  PrimOutcome o = callPrimitive(996, screen, {});
  ASSERT_FALSE(o.failed);
  EXPECT_EQ(slotOf(o.result, 0), smallIntegerFor(0));
  oop colours = slotOf(o.result, 1);
  ASSERT_EQ(byteSizeOf(headerOf(colours)) / 8, 256u);
  double red;
  ASSERT_EQ(castOopToFiniteDouble(slotOf(slotOf(colours, 255), 0), &red), 1);
  EXPECT_GE(red, 0.0);
  EXPECT_LE(red, 1.0);
  EXPECT_EQ(failureOf(callPrimitive(996, nilOop(), {})).code, 0);
}

// On a display of 8 bits the shared palette's entries 10-245 are the built-in table that the
// options choose (930 and 960 rebuild it): 996 answers them, and a fill in a palette index
// and an 8-bit image's pixels land in them.
class WinPaletteTest : public WinGuiTest {
 protected:
  void paletteHoldsTheTables() {
    oop screen = holder(bytes(8));
    uint64_t savedOptions = engineOptions.qrxOptions;
    for (int second = 0; second < 2; second++) {
      engineOptions.qrxOptions = second ? savedOptions | 0x200000000ULL : savedOptions & ~0x200000000ULL;
      ASSERT_FALSE((second ? callPrimitive(960, screen, {nilOop()}) : callPrimitive(930, screen, {})).failed);
      ASSERT_EQ(paletteMode, 1);
      ASSERT_NE(sharedPalette, nullptr);
      uint32_t table[256];
      builtInPaletteTable(second, table);
      PrimOutcome o = callPrimitive(996, screen, {});
      ASSERT_FALSE(o.failed);
      oop colours = slotOf(o.result, 1);
      ASSERT_EQ(byteSizeOf(headerOf(colours)) / 8, 256u);
      for (int i = 10; i < 246; i++)
        for (int k = 0; k < 3; k++) {
          double part;
          ASSERT_EQ(castOopToFiniteDouble(slotOf(slotOf(colours, uint64_t(i)), uint64_t(k)), &part), 1);
          ASSERT_EQ(float(part), float(double(table[i] >> (8 * k) & 0xFF) / 255.0)) << second << " entry " << i << " part " << k;
        }
      pixelsLandInTheTable(table, second);
    }
    engineOptions.qrxOptions = savedOptions;
    ASSERT_FALSE(callPrimitive(930, screen, {}).failed);
  }

  // Each entry filled by 988 in its palette index (row 0) and put as an 8-bit image by 993
  // (row 1) lands in the colour that GDI gives the table's colour itself, filled with a brush
  // of it (row 2) and set as a 32-bit pixel (row 3): on a true-colour screen that colour
  // exactly, on a palette screen the device's colour for it.
  void pixelsLandInTheTable(const uint32_t* table, int second) {
    const int entries[] = {10, 23, 27, 100, 195, 245};
    const int n = int(std::size(entries));
    oop p = pixmap(n, 4);
    oop gc = newOldObject(newTestClass(formatPointers | 16), 16);
    for (uint64_t i = 0; i < 16; i++) setSlot(gc, i, smallIntegerFor(0));
    setSlot(gc, gcDrawable, p), setSlot(gc, gcClipX, nilOop()), setSlot(gc, gcLine, smallIntegerFor(1));
    setSlot(gc, gcFont, nilOop()), setSlot(gc, gcScaleX, smallIntegerFor(1)), setSlot(gc, gcScaleY, smallIntegerFor(1));
    for (int i = 0; i < n; i++) {
      setSlot(gc, gcPaint, smallIntegerFor(entries[i]));
      ASSERT_FALSE(callPrimitive(988, gc, {point(i, 0), point(1, 1)}).failed);
    }
    oop image = newOldObject(newTestClass(formatPointers | 5), 5);
    oop bits = bytes(8);
    for (int i = 0; i < n; i++) reinterpret_cast<uint8_t*>(bodyOf(headerOf(bits)))[i] = uint8_t(entries[i]);
    setSlot(image, 0, bits), setSlot(image, 1, smallIntegerFor(n)), setSlot(image, 2, smallIntegerFor(1));
    setSlot(image, 3, smallIntegerFor(1)), setSlot(image, 4, smallIntegerFor(8));
    ASSERT_FALSE(callPrimitive(993, gc, {image, point(0, 1)}).failed);
    releasePixmapDC();
    HBITMAP bitmap = HBITMAP(reinterpret_cast<DrawableBytes*>(drawableHandleBytes(p))->handle);
    HDC dc = CreateCompatibleDC(nullptr);
    HGDIOBJ old = SelectObject(dc, bitmap);
    for (int i = 0; i < n; i++) {
      HBRUSH brush = CreateSolidBrush(COLORREF(table[entries[i]]));
      RECT r = {i, 2, i + 1, 3};
      FillRect(dc, &r, brush);
      DeleteObject(brush);
    }
    SelectObject(dc, old);
    uint32_t got[4][std::size(entries)];
    BITMAPINFO info = {};
    info.bmiHeader = {sizeof(BITMAPINFOHEADER), n, -4, 1, 32, BI_RGB, 0, 0, 0, 0, 0};
    ASSERT_EQ(GetDIBits(dc, bitmap, 0, 4, got, &info, DIB_RGB_COLORS), 4);
    for (int i = 0; i < n; i++) {
      uint32_t c = table[entries[i]];
      got[3][i] = (c & 0xFF) << 16 | (c & 0xFF00) | (c >> 16 & 0xFF);
    }
    ASSERT_EQ(SetDIBits(dc, bitmap, 0, 4, got, &info, DIB_RGB_COLORS), 4);
    ASSERT_EQ(GetDIBits(dc, bitmap, 0, 4, got, &info, DIB_RGB_COLORS), 4);
    DeleteDC(dc);
    for (int row = 0; row < 2; row++)
      for (int i = 0; i < n; i++)
        EXPECT_EQ(got[row][i] & 0xFFFFFF, got[row + 2][i] & 0xFFFFFF)
            << (row == 0 ? "988" : "993") << " table " << second << " entry " << entries[i] << std::hex << " colour " << table[entries[i]];
  }
};

// Through the depth seam on the suite's true-colour screen; at 4 bits the palette has the
// device's 16 colours; above 8 bits there is none.
class WinGui_Palette : public WinPaletteTest {
 protected:
  void TearDown() override {
    gui = engineGuiSeams;  // the screen's own depth for the reset
    ASSERT_FALSE(callPrimitive(930, nilOop(), {}).failed);
    WinPaletteTest::TearDown();
  }
  GuiSeams gui = engineGuiSeams;
  RecordGuard<TestSeams> seams{testSeams};
};

TEST_F(WinGui_Palette, TablesThroughTheDepthSeam) {
  seamDepth = 8;
  gui.getDeviceCaps = capsFromSeam;
  testSeams.guiSeams = &gui;
  paletteHoldsTheTables();
  seamDepth = 4;
  ASSERT_FALSE(callPrimitive(930, nilOop(), {}).failed);
  EXPECT_EQ(paletteMode, 1);
  ASSERT_NE(sharedPalette, nullptr);
  EXPECT_EQ(GetPaletteEntries(sharedPalette, 0, 0, nullptr), 16u);
  PrimOutcome o = callPrimitive(996, holder(bytes(8)), {});
  ASSERT_FALSE(o.failed);
  EXPECT_EQ(byteSizeOf(headerOf(slotOf(o.result, 1))) / 8, 16u);
  seamDepth = 32;
  ASSERT_FALSE(callPrimitive(930, nilOop(), {}).failed);
  EXPECT_EQ(sharedPalette, nullptr) << "no palette above 8 bits";
}

// Run on an X screen of 8 bits a pixel, where Wine's display has a palette (ctest's
// win.palette8).
class WinPalette_Display : public WinPaletteTest {};

TEST_F(WinPalette_Display, TablesOnAPaletteDisplay) {
  HDC dc = GetDC(nullptr);
  ASSERT_EQ(GetDeviceCaps(dc, BITSPIXEL), 8) << "the test's screen";
  ASSERT_NE(GetDeviceCaps(dc, RASTERCAPS) & RC_PALETTE, 0);
  ReleaseDC(nullptr, dc);
  paletteHoldsTheTables();
}

// An unsupported depth is an Error: the set-up goes on with what it had.
TEST_F(WinGui_Display, UnsupportedDepthLeavesTheDisplayUsable) {
  atDepth(32);
  atDepth(12);
  EXPECT_EQ(displayDepth, 32);
  oop w = window(20, 20, 200, 50);
  EXPECT_NE(hwndOf(w), nullptr);
}

TEST_F(WinGui_Display, BellAndPointerPosition) {
  oop screen = holder(bytes(8));
  EXPECT_EQ(callPrimitive(705, screen, {}).result, screen);
  ASSERT_FALSE(callPrimitive(912, screen, {point(33, 44)}).failed);
  POINT p;
  GetCursorPos(&p);
  EXPECT_EQ(p.x, 33);
  EXPECT_EQ(p.y, 44);
  FailureInfo f = failureOf(callPrimitive(912, screen, {smallIntegerFor(3)}));
  EXPECT_EQ(f.code, 3);
  EXPECT_EQ(f.value, 1);
  EXPECT_EQ(failureOf(callPrimitive(912, nilOop(), {point(1, 1)})).code, 4);
}

// The splash: a text cut at 511 units with CR before each LF, a note when the bitmap file is
// missing, a text-only splash for "none", gone when removed.
TEST_F(WinGui_Display, HeraldSplash) {
  wchar_t savedPath[ntPathUnits];
  wcscpy(savedPath, heraldBitmapPath);
  RecordGuard<EngineOptions> options{engineOptions};
  engineOptions.showHerald = 1;
  wcscpy(heraldBitmapPath, L"NONE");
  pdHerald(std::string(600, 'x').c_str());
  EXPECT_EQ(wcslen(heraldWindowText()), 511u);
  ASSERT_NE(heraldWindow(), nullptr);
  EXPECT_TRUE(IsWindowVisible(heraldWindow()));
  EXPECT_EQ(engineOptions.showHerald, 0u) << "a bitmap path of none";
  removeSplash();
  EXPECT_EQ(heraldWindow(), nullptr);

  engineOptions.showHerald = 1;
  wcscpy(heraldBitmapPath, L"C:\\no\\such.bmp");
  pdHerald("one\ntwo");
  EXPECT_EQ(std::wstring(heraldWindowText()), L"one\r\ntwo\nBitmap: C:\\no\\such.bmp not found");
  window(10, 10, 200, 60, 2, false);
  EXPECT_EQ(heraldWindow(), nullptr) << "the first window removes the splash";
  wcscpy(heraldBitmapPath, savedPath);
}

std::wstring soundPlayed;
DWORD soundFlags;
BOOL WINAPI recordSound(const wchar_t* sound, HMODULE, DWORD flags) {
  soundPlayed = sound;
  soundFlags = flags;
  return TRUE;
}

// An 8-bit file with a two-colour table and a gap before its bits: the splash is the bitmap's
// size plus the text's band, and shows the bitmap's pixels.
TEST_F(WinGui_Display, HeraldBitmapFile) {
  const int w = 8, h = 6, gap = 10;
  std::vector<uint8_t> file(14 + 40 + 8 + gap + w * h, 0);
  BITMAPFILEHEADER fh = {0x4D42, DWORD(file.size()), 0, 0, DWORD(14 + 40 + 8 + gap)};
  BITMAPINFOHEADER ih = {40, w, h, 1, 8, BI_RGB, 0, 0, 0, 2, 0};
  memcpy(file.data(), &fh, 14);
  memcpy(file.data() + 14, &ih, 40);
  const uint8_t table[8] = {255, 255, 255, 0, 0, 0, 255, 0};  // white, red (blue, green, red, 0)
  memcpy(file.data() + 54, table, 8);
  for (int i = 0; i < w * h; i++) file[fh.bfOffBits + i] = (i % w) >= 4 ? 1 : 0;  // right half red
  wchar_t path[MAX_PATH];
  GetTempPathW(MAX_PATH, path);
  wcscat(path, L"tessel-herald.bmp");
  HANDLE f = CreateFileW(path, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  DWORD written;
  ASSERT_TRUE(WriteFile(f, file.data(), DWORD(file.size()), &written, nullptr));
  CloseHandle(f);
  wchar_t savedPath[ntPathUnits];
  wcscpy(savedPath, heraldBitmapPath);
  RecordGuard<EngineOptions> options{engineOptions};
  wcscpy(heraldBitmapPath, path);
  engineOptions.showHerald = 1;
  wchar_t savedSound[ntPathUnits];
  wcscpy(savedSound, heraldSoundPath);
  wcscpy(heraldSoundPath, L"C:\\herald.wav");
  gui.playSoundW = recordSound;
  pdHerald("t");
  wcscpy(heraldSoundPath, savedSound);
  EXPECT_EQ(soundPlayed, L"C:\\herald.wav");
  EXPECT_EQ(soundFlags, DWORD(SND_FILENAME | SND_ASYNC | SND_NODEFAULT | SND_NOWAIT));
  HWND splash = heraldWindow();
  ASSERT_NE(splash, nullptr);
  UpdateWindow(splash);
  RECT c;
  GetClientRect(splash, &c);
  EXPECT_GE(c.right, w);
  EXPECT_GT(c.bottom, h) << "the text's band below the bitmap";
  HDC dc = GetDC(splash);
  EXPECT_EQ(GetPixel(dc, 1, 1), RGB(255, 255, 255));
  EXPECT_EQ(GetPixel(dc, 6, 1), RGB(255, 0, 0));
  ReleaseDC(splash, dc);
  EXPECT_EQ(std::wstring(heraldWindowText()), L"t");
  pdInformSystemReady();
  EXPECT_EQ(heraldWindow(), nullptr) << "gone when the image is ready";
  DeleteFileW(path);
  wcscpy(heraldBitmapPath, savedPath);
}

std::wstring boxText, boxTitle;
int WINAPI recordBox(HWND, LPCWSTR text, LPCWSTR title, UINT) {
  boxText = text;
  boxTitle = title;
  return IDOK;
}

TEST_F(WinGui_Display, ReleaseIdentificationBox) {
  auto savedBox = messageBoxW;
  int savedConsole = consoleMode;
  messageBoxW = recordBox;
  consoleMode = 0;
  const uint8_t vi[4] = {1, 2, 3, 4}, from[4] = {5, 6, 7, 0x25};
  pdReportVersion("banner", 9, 10, 8, 0x25, vi, from);
  messageBoxW = savedBox;
  consoleMode = savedConsole;
  EXPECT_EQ(boxTitle, L"Release identification codes");
  EXPECT_NE(boxText.find(L"banner\n"), std::wstring::npos);
  EXPECT_NE(boxText.find(L"VM   version: 9 platform: 10 release: 8.3 flags: 5"), std::wstring::npos);
  EXPECT_NE(boxText.find(L"VI   version: 1 minor: 2 release: 3 variant: 4"), std::wstring::npos);
  EXPECT_NE(boxText.find(L"From version: 5 platform: 6 release: 7.3 flags: 5"), std::wstring::npos);
}

// A scripted pointer for the drags: each cursor reading answers the next step (in pixels)
// and the buttons read after it are that step's; at the first reading inside the drag
// (the second) the feedback window's pixels are compared with those of the first.
struct DragStep {
  int x, y;
  uint32_t buttons;
};
std::vector<DragStep> dragTrace;
size_t dragAt;
std::vector<uint32_t> feedbackBefore, feedbackChanged;  // pixels of the feedback window; changed: 1 where they differ

std::vector<uint32_t> feedbackPixels() {
  const RECT& d = virtualDesktopRect;
  int w = d.right - d.left, h = d.bottom - d.top;
  std::vector<uint32_t> out(size_t(w) * size_t(h));
  HDC window = GetDC(feedbackWindow), memory = CreateCompatibleDC(window);
  HBITMAP copy = CreateCompatibleBitmap(window, w, h);
  HGDIOBJ old = SelectObject(memory, copy);
  BitBlt(memory, 0, 0, w, h, window, 0, 0, SRCCOPY);
  SelectObject(memory, old);
  BITMAPINFO info = {};
  info.bmiHeader = {sizeof(BITMAPINFOHEADER), w, -h, 1, 32, BI_RGB, 0, 0, 0, 0, 0};
  GetDIBits(memory, copy, 0, UINT(h), out.data(), &info, DIB_RGB_COLORS);
  DeleteObject(copy);
  DeleteDC(memory);
  ReleaseDC(feedbackWindow, window);
  return out;
}

BOOL WINAPI dragCursor(POINT* p) {
  if (dragAt == 0 && feedbackWindow != nullptr) feedbackBefore = feedbackPixels();
  if (dragAt == 1 && feedbackWindow != nullptr) {
    std::vector<uint32_t> now = feedbackPixels();
    feedbackChanged.assign(now.size(), 0);
    for (size_t i = 0; i < now.size() && i < feedbackBefore.size(); i++) feedbackChanged[i] = now[i] != feedbackBefore[i];
  }
  const DragStep& s = dragTrace[dragAt < dragTrace.size() ? dragAt : dragTrace.size() - 1];
  if (dragAt < dragTrace.size()) dragAt++;
  *p = {s.x, s.y};
  return TRUE;
}
SHORT WINAPI dragKeys(int key) {
  const DragStep& s = dragTrace[dragAt == 0 ? 0 : dragAt - 1];
  uint32_t bit = key == VK_LBUTTON ? 1 : key == VK_MBUTTON ? 2 : key == VK_RBUTTON ? 4 : 0;
  return (s.buttons & bit) != 0 ? SHORT(0x8000) : 0;
}

// Positions in image units at the screen's DPI with "useWindowsHiDPI" set (96 in the suite's
// prefix, 144 and 192 in prefixes of their own): where a point is drawn, a click, the wheel
// and an exposure there report it; 942 answers the window's place and size in the same units
// as the events; the pointer warped by 912 and the window found by 1111 agree with them.
class WinDpiTest : public WinGuiTest {
 protected:
  void positionsAgree() {
    HDC screen = GetDC(nullptr);
    int dpi = GetDeviceCaps(screen, LOGPIXELSX);
    ReleaseDC(nullptr, screen);
    RegisteredNamedObject* flag = findRegisteredName("useWindowsHiDPI", 15);
    ASSERT_NE(flag, nullptr);
    *reinterpret_cast<uint32_t*>(flag->value) = 1;
    ASSERT_FALSE(callPrimitive(930, nilOop(), {}).failed);
    EXPECT_EQ(displayScale, float(dpi) / 96.0f);
    oop w = window(30, 30, 200, 100);
    HWND hwnd = hwndOf(w);
    UpdateWindow(hwnd);
    PrimOutcome g = callPrimitive(942, w, {});
    ASSERT_FALSE(g.failed);
    auto at = [&](uint64_t i) { return smallIntegerValue(slotOf(g.result, i)); };
    EXPECT_EQ(at(2), 200);
    EXPECT_EQ(at(3), 100);

    // A 4 x 4 red square at (20, 30): its first pixel on the device.
    oop gc = redContext(w, 200, 100);
    ASSERT_FALSE(callPrimitive(988, gc, {point(20, 30), point(4, 4)}).failed);
    GdiFlush();
    HDC dc = GetDC(hwnd);
    POINT red = {-1, -1};
    for (int y = 0; y < 150 && red.x < 0; y++)
      for (int x = 0; x < 300 && red.x < 0; x++)
        if (GetPixel(dc, x, y) == RGB(255, 0, 0)) red = {x, y};
    ReleaseDC(hwnd, dc);
    ASSERT_EQ(red.x, MulDiv(20, dpi, 96));
    ASSERT_EQ(red.y, MulDiv(30, dpi, 96));
    POINT onScreen = red;
    ClientToScreen(hwnd, &onScreen);
    events();

    post(hwnd, WM_LBUTTONDOWN, MK_LBUTTON, MAKELPARAM(red.x, red.y));
    post(hwnd, WM_LBUTTONUP, 0, MAKELPARAM(red.x, red.y));
    post(hwnd, WM_MOUSEWHEEL, MAKEWPARAM(0, WHEEL_DELTA), MAKELPARAM(onScreen.x, onScreen.y));
    RECT pixel = {red.x, red.y, red.x + 1, red.y + 1};
    InvalidateRect(hwnd, &pixel, FALSE);
    UpdateWindow(hwnd);
    int seen = 0;
    for (const HostEvent& e : events(3)) {
      int kind = eventKind(e);
      if (e.raw.message == WM_LBUTTONDOWN || e.raw.message == WM_MOUSEWHEEL) {
        seen |= e.raw.message == WM_LBUTTONDOWN ? 1 : 2;
        EXPECT_EQ(e.x, 20) << kind;
        EXPECT_EQ(e.y, 30) << kind;
        EXPECT_EQ(e.x2, at(0) + 20) << kind << ": the screen point and 942's origin";
        EXPECT_EQ(e.y2, at(1) + 30) << kind;
      } else if (kind == hevExpose && e.x2 > 0 && e.y2 > 0) {
        seen |= 4;
        EXPECT_TRUE(e.x <= 20 && e.y <= 30 && e.x + e.x2 >= 21 && e.y + e.y2 >= 31 && e.x2 <= 2 && e.y2 <= 2)
            << e.x << "," << e.y << " " << e.x2 << "x" << e.y2;
      }
    }
    EXPECT_EQ(seen, 7) << "a button, a wheel and an exposure";

    // The pointer put at the square's screen point in image units: a key event reads it back
    // there, and the window found at that point is this one.
    oop display = holder(bytes(8));
    ASSERT_FALSE(callPrimitive(912, display, {point(at(0) + 20, at(1) + 30)}).failed);
    post(hwnd, WM_KEYDOWN, VK_HOME, 0);
    bool keyed = false;
    for (const HostEvent& e : events(1))
      if (e.raw.message == WM_KEYDOWN && e.key == smallIntegerFor(0x20001)) {
        keyed = true;
        EXPECT_EQ(e.x2, at(0) + 20);
        EXPECT_EQ(e.y2, at(1) + 30);
      }
    EXPECT_TRUE(keyed);
    PrimOutcome found = callPrimitive(1111, nilOop(), {smallIntegerFor(at(0) + 20), smallIntegerFor(at(1) + 30)});
    ASSERT_FALSE(found.failed);
    EXPECT_EQ(found.result, smallIntegerFor(int64_t(reinterpret_cast<DrawableBytes*>(drawableHandleBytes(w))->serial)));
    *reinterpret_cast<uint32_t*>(flag->value) = 0;
    ASSERT_FALSE(callPrimitive(930, nilOop(), {}).failed);
  }

  // A graphics context that paints red on the drawable, clipped to width x height units.
  oop redContext(oop drawable, int64_t width, int64_t height) {
    oop gc = newOldObject(newTestClass(formatPointers | 16), 16);
    for (uint64_t i = 0; i < 16; i++) setSlot(gc, i, smallIntegerFor(0));
    setSlot(gc, gcDrawable, drawable), setSlot(gc, gcClipWidth, smallIntegerFor(width));
    setSlot(gc, gcClipHeight, smallIntegerFor(height)), setSlot(gc, gcLine, smallIntegerFor(1));
    setSlot(gc, gcPaint, smallIntegerFor(-255)), setSlot(gc, gcFont, nilOop());
    setSlot(gc, gcScaleX, smallIntegerFor(1)), setSlot(gc, gcScaleY, smallIntegerFor(1));
    return gc;
  }
  // Whether the pixel (x, y) of a buffer read at 32 bits a pixel, rows of width, is red.
  static bool redAt(oop buffer, int width, int x, int y) {
    const uint8_t* b = reinterpret_cast<const uint8_t*>(bodyOf(headerOf(buffer))) + (y * width + x) * 4;
    return b[0] == 0 && b[1] == 0 && b[2] == 0 && b[3] == 255;
  }

  // "useWindowsHiDPI" set and the display read again; answers the screen's DPI. The flag is
  // cleared at TearDown.
  int hiDpiOn() {
    HDC screen = GetDC(nullptr);
    int dpi = GetDeviceCaps(screen, LOGPIXELSX);
    ReleaseDC(nullptr, screen);
    hiDpiFlag = findRegisteredName("useWindowsHiDPI", 15);
    EXPECT_NE(hiDpiFlag, nullptr);
    if (hiDpiFlag == nullptr) return 96;
    *reinterpret_cast<uint32_t*>(hiDpiFlag->value) = 1;
    EXPECT_FALSE(callPrimitive(930, nilOop(), {}).failed);
    return dpi;
  }
  void TearDown() override {
    gui = engineGuiSeams;
    if (hiDpiFlag != nullptr) {
      *reinterpret_cast<uint32_t*>(hiDpiFlag->value) = 0;
      callPrimitive(930, nilOop(), {});
    }
    WinGuiTest::TearDown();
  }
  static int floorUnits(int v, int dpi) { return int(v * 96 >= 0 ? v * 96 / dpi : -((-v * 96 + dpi - 1) / dpi)); }
  static int ceilUnits(int v, int dpi) { return -floorUnits(-v, dpi); }
  static int smallAt(oop array, uint64_t i) { return int(smallIntegerValue(slotOf(array, i))); }

  // 947's monitors, the screen and window areas of 1103 and 1102 and the part of a window
  // that 1102 finds hidden, all in image units: each monitor covers its pixels; a red 8 x 8
  // square drawn at (20, 30) is found at the same place of an area around it read from the
  // screen and from the window; an area past the window's client fails; a pop-up over the
  // window's right part is answered as that part.
  void areasAgree() {
    int dpi = hiDpiOn();
    std::vector<RECT> monitors;
    EnumDisplayMonitors(nullptr, nullptr, [](HMONITOR, HDC, LPRECT r, LPARAM l) -> BOOL {
      reinterpret_cast<std::vector<RECT>*>(l)->push_back(*r);
      return TRUE;
    }, LPARAM(&monitors));
    PrimOutcome m = callPrimitive(947, nilOop(), {});
    ASSERT_FALSE(m.failed);
    ASSERT_EQ(byteSizeOf(headerOf(m.result)) / 8, monitors.size());
    for (size_t i = 0; i < monitors.size(); i++) {
      oop e = slotOf(m.result, i);
      const RECT& r = monitors[i];
      int x = floorUnits(r.left, dpi), y = floorUnits(r.top, dpi);
      EXPECT_EQ(smallAt(e, 0), x);
      EXPECT_EQ(smallAt(e, 1), y);
      EXPECT_EQ(smallAt(e, 2), ceilUnits(r.right, dpi) - x);
      EXPECT_EQ(smallAt(e, 3), ceilUnits(r.bottom, dpi) - y);
    }

    oop w = window(30, 30, 200, 100);
    PrimOutcome g = callPrimitive(942, w, {});
    ASSERT_FALSE(g.failed);
    int ox = smallAt(g.result, 0), oy = smallAt(g.result, 1);
    oop gc = redContext(w, 200, 100);
    // 16 x 16 around the square: red from 4 to 11 on both axes; 5-10 and 0-2, 13-15 are
    // clear of the edges at any rounding of the scale.
    oop fromScreen = bytes(16 * 16 * 4), fromWindow = bytes(16 * 16 * 4);
    auto squareSeen = [](oop buffer) { return squareAround(buffer, 16, 4); };
    bool screenSeen = false, windowSeen = false;
    // The X server's exposures of the new window erase it at times of their own: draw and
    // read again until a reading follows the last erase.
    for (int attempt = 0; attempt < 50 && !(screenSeen && windowSeen); attempt++) {
      ASSERT_FALSE(callPrimitive(988, gc, {point(20, 30), point(8, 8)}).failed);
      GdiFlush();
      PrimOutcome r = callPrimitive(1103, nilOop(), {smallIntegerFor(ox + 16), smallIntegerFor(oy + 26), smallIntegerFor(16),
                                                     smallIntegerFor(16), fromScreen, smallIntegerFor(1)});
      ASSERT_FALSE(r.failed);
      PrimOutcome c = callPrimitive(1102, w, {smallIntegerFor(16), smallIntegerFor(26), smallIntegerFor(16), smallIntegerFor(16),
                                              fromWindow, smallIntegerFor(1)});
      ASSERT_FALSE(c.failed);
      screenSeen = squareSeen(fromScreen), windowSeen = squareSeen(fromWindow);
      if (!(screenSeen && windowSeen)) Sleep(20);
    }
    ASSERT_EQ(displayDepth, 32) << "the suite's screen";
    EXPECT_TRUE(screenSeen) << "1103";
    EXPECT_TRUE(windowSeen) << "1102";
    oop room = bytes(60 * 10 * 4);
    EXPECT_FALSE(callPrimitive(1102, w, {smallIntegerFor(140), smallIntegerFor(0), smallIntegerFor(60), smallIntegerFor(10), room,
                                         smallIntegerFor(1)}).failed) << "up to the client's 200 units";
    EXPECT_EQ(failureOf(callPrimitive(1102, w, {smallIntegerFor(150), smallIntegerFor(0), smallIntegerFor(60), smallIntegerFor(10),
                                                room, smallIntegerFor(1)})).code, 0) << "past the client's 200 units";

    // A pop-up without a frame over x 150 on and y 20 on of the window's client.
    window(ox + 150, oy + 20, 100, 100, 0);
    PrimOutcome h = callPrimitive(1102, w, {smallIntegerFor(100), smallIntegerFor(0), smallIntegerFor(100), smallIntegerFor(100),
                                            bytes(100 * 100 * 4), smallIntegerFor(1)});
    ASSERT_FALSE(h.failed);
    oop hidden = slotOf(h.result, 0);
    ASSERT_EQ(byteSizeOf(headerOf(hidden)), 8u) << "one box";
    oop box = slotOf(hidden, 0);
    const int expected[4] = {150, 20, 50, 80};
    for (int i = 0; i < 4; i++) EXPECT_NEAR(smallAt(box, uint64_t(i)), expected[i], 1) << i;
  }

  // The red 8 x 8 square at (x, y) of a buffer read at 32 bits a pixel, rows of width: 1 to 6
  // in from its edges red, 2 to 4 out of them not, clear of any rounding of the scale.
  static bool squareAround(oop buffer, int width, int x, int y) {
    for (int k : {1, 6})
      if (!redAt(buffer, width, x + k, y + k)) return false;
    for (int k : {-4, -2, 9, 11})
      if (redAt(buffer, width, x + k, y + k) || redAt(buffer, width, x + k, y + 3)) return false;
    return true;
  }
  static bool squareAround(oop buffer, int width, int at) { return squareAround(buffer, width, at, at); }

  // Pixmaps read through 1100 and 1101 in image units, as at 96: a red 8 x 8 square drawn at
  // (20, 30) of a 40 x 50 pixmap is found in an area around it and in the whole, each read into
  // a buffer of its size in units; an area past the pixmap's 40 units fails; a one-bit pixmap
  // of 20 x 3 is read whole as 3 rows of 4 bytes, all white.
  void pixmapsAgree() {
    hiDpiOn();
    ASSERT_EQ(displayDepth, 32) << "the suite's screen";
    oop pm = pixmap(40, 50);
    ASSERT_FALSE(callPrimitive(988, redContext(pm, 40, 50), {point(20, 30), point(8, 8)}).failed);
    PrimOutcome made = callPrimitive(901, nilOop(), {point(20, 3)});
    ASSERT_FALSE(made.failed);
    oop oneBit = holder(made.result);
    auto i = [](int64_t v) { return smallIntegerFor(v); };
    for (uint32_t number : {1100u, 1101u}) {
      SCOPED_TRACE(number);
      oop around = bytes(16 * 16 * 4), whole = bytes(40 * 50 * 4), white = bytes(3 * 4);
      ASSERT_FALSE(callPrimitive(number, pm, {i(16), i(26), i(16), i(16), around, i(1)}).failed);
      EXPECT_TRUE(squareAround(around, 16, 4, 4)) << "an area around the square";
      ASSERT_FALSE(callPrimitive(number, pm, {i(0), i(0), i(40), i(50), whole, i(1)}).failed);
      EXPECT_TRUE(squareAround(whole, 40, 20, 30)) << "the whole";
      EXPECT_EQ(failureOf(callPrimitive(number, pm, {i(30), i(0), i(20), i(10), bytes(20 * 10 * 4), i(1)})).code, 0)
          << "past the pixmap's 40 units";
      ASSERT_FALSE(callPrimitive(number, oneBit, {i(0), i(0), i(20), i(3), white, i(1)}).failed);
      const uint8_t* b = reinterpret_cast<const uint8_t*>(bodyOf(headerOf(white)));
      for (int row = 0; row < 3; row++)
        EXPECT_TRUE(b[row * 4] == 0xFF && b[row * 4 + 1] == 0xFF && (b[row * 4 + 2] & 0xF0) == 0xF0) << row;
    }
    ASSERT_FALSE(callPrimitive(971, pm, {}).failed);
    ASSERT_FALSE(callPrimitive(971, oneBit, {}).failed);
  }

  // The pixels of a pixmap's bitmap read straight from it, 32 bits each (0x00RRGGBB), rows
  // top down; its width and height in pixels come back too.
  static std::vector<uint32_t> bitmapPixels(oop pixmap, int* width, int* height) {
    releasePixmapDC();  // a bitmap is read only when no DC holds it
    HBITMAP bitmap = HBITMAP(drawableBytesOf(pixmap)->handle);
    BITMAP bm;
    if (GetObjectW(bitmap, sizeof bm, &bm) == 0) return {};
    *width = bm.bmWidth, *height = bm.bmHeight;
    BITMAPINFO info = {};
    info.bmiHeader = {sizeof(BITMAPINFOHEADER), bm.bmWidth, -bm.bmHeight, 1, 32, BI_RGB, 0, 0, 0, 0, 0};
    std::vector<uint32_t> pixels(size_t(bm.bmWidth) * size_t(bm.bmHeight));
    HDC dc = CreateCompatibleDC(nullptr);
    int lines = GetDIBits(dc, bitmap, 0, UINT(bm.bmHeight), pixels.data(), &info, DIB_RGB_COLORS);
    DeleteDC(dc);
    if (lines != bm.bmHeight) return {};
    for (uint32_t& p : pixels) p &= 0xFFFFFF;
    return pixels;
  }

  // What drawing maps a pixmap's units to and the pixels its bitmap has agree at any DPI: a
  // fill of the whole of a 3 x 5 pixmap (4.5 x 7.5 pixels' worth at 144) covers every pixel
  // of its bitmap, which has the pixels 900 rounds to; a one-bit pixmap, made in whole steps
  // of the scale, records the scale its bitmap has, so a fill of its right half covers the
  // right half of its pixels.
  void pixmapScalesAgree() {
    int dpi = hiDpiOn();
    auto px = [dpi](int v) { return MulDiv(v, dpi, 96); };
    oop pm = pixmap(3, 5);
    ASSERT_FALSE(callPrimitive(988, redContext(pm, 3, 5), {point(0, 0), point(3, 5)}).failed);
    int w = 0, h = 0;
    std::vector<uint32_t> pixels = bitmapPixels(pm, &w, &h);
    EXPECT_EQ(w, px(3));
    EXPECT_EQ(h, px(5));
    ASSERT_EQ(pixels.size(), size_t(w) * size_t(h));
    EXPECT_EQ(std::count(pixels.begin(), pixels.end(), 0xFF0000u), w * h) << "red everywhere";
    PrimOutcome made = callPrimitive(901, nilOop(), {point(20, 4)});
    ASSERT_FALSE(made.failed);
    oop oneBit = holder(made.result);
    int whole = std::max(1, dpi / 96);
    EXPECT_EQ(drawableScaleX(drawableHandleBytes(oneBit)), float(whole));
    oop gc = redContext(oneBit, 20, 4);
    setSlot(gc, gcPaint, smallIntegerFor(0));  // black
    ASSERT_FALSE(callPrimitive(988, gc, {point(10, 0), point(10, 4)}).failed);
    pixels = bitmapPixels(oneBit, &w, &h);
    EXPECT_EQ(w, 20 * whole);
    EXPECT_EQ(h, 4 * whole);
    ASSERT_EQ(pixels.size(), size_t(w) * size_t(h));
    for (int y = 0; y < h; y++)
      for (int x = 0; x < w; x++)
        ASSERT_EQ(pixels[size_t(y * w + x)], x < 10 * whole ? 0xFFFFFFu : 0u) << x << "," << y;
    ASSERT_FALSE(callPrimitive(971, pm, {}).failed);
    ASSERT_FALSE(callPrimitive(971, oneBit, {}).failed);
  }

  // A pixmap object with its width and height in slots 1 and 2, as the drawing code reads it.
  static oop sized(oop pixmap, int64_t width, int64_t height) {
    setSlot(pixmap, 1, smallIntegerFor(width)), setSlot(pixmap, 2, smallIntegerFor(height));
    return pixmap;
  }
  oop filled(oop pixmap, int64_t width, int64_t height, int64_t paint) {
    oop gc = redContext(pixmap, width, height);
    setSlot(gc, gcPaint, smallIntegerFor(paint));
    EXPECT_FALSE(callPrimitive(988, gc, {point(0, 0), point(width, height)}).failed);
    return pixmap;
  }

  // A mask or tile is read whole, at the scale it was made at, as drawing into it maps it: a
  // 20 x 20 one-bit mask set (white) but in its bottom-right quadrant lays 992's paint and
  // 995's source on the other three quadrants, and an 8 x 8 tile red in its bottom-right
  // quadrant fills red on that quadrant of each repeat. Read as width x height pixels of a
  // bitmap of twice that, each would show only its top-left quadrant, all alike. Each unit
  // sampled lies at least a unit from where the colour changes.
  void masksAndTilesAgree() {
    int dpi = hiDpiOn();
    ASSERT_EQ(displayDepth, 32) << "the suite's screen";
    const int64_t red = -0xFF, white = -0xFFFFFF;
    PrimOutcome made = callPrimitive(901, nilOop(), {point(20, 20)});
    ASSERT_FALSE(made.failed);
    oop mask = sized(holder(made.result), 20, 20);
    oop clear = redContext(mask, 20, 20);
    setSlot(clear, gcPaint, smallIntegerFor(0));  // black: not set
    ASSERT_FALSE(callPrimitive(988, clear, {point(10, 10), point(10, 10)}).failed);
    oop tile = sized(filled(pixmap(8, 8), 8, 8, white), 8, 8);
    ASSERT_FALSE(callPrimitive(988, redContext(tile, 8, 8), {point(4, 4), point(4, 4)}).failed);
    oop source = redContext(filled(pixmap(20, 20), 20, 20, red), 20, 20);
    auto maskSet = [](int x, int y) { return x < 10 || y < 10; };
    auto tileRed = [](int x, int y) { return x % 8 >= 4 && y % 8 >= 4; };
    struct Case {
      uint32_t number;
      oop paint;
      std::vector<oop> args;
      bool (*redAt)(int, int);
    } cases[] = {
        {992, smallIntegerFor(red), {mask, point(0, 0)}, maskSet},
        {995, smallIntegerFor(red), {mask, source, point(0, 0), point(0, 0)}, maskSet},
        {988, tile, {point(0, 0), point(20, 20)}, tileRed},
    };
    std::vector<oop> drawnOn;
    for (const Case& c : cases) {
      SCOPED_TRACE(c.number);
      oop to = filled(pixmap(20, 20), 20, 20, white), gc = redContext(to, 20, 20);
      drawnOn.push_back(to);
      setSlot(gc, gcPaint, c.paint);
      ASSERT_FALSE(callPrimitive(c.number, gc, c.args).failed);
      int w = 0, h = 0;
      std::vector<uint32_t> pixels = bitmapPixels(to, &w, &h);
      ASSERT_EQ(pixels.size(), size_t(w) * size_t(h));
      for (int uy : {2, 6, 13, 17})
        for (int ux : {2, 6, 13, 17})
          for (int y = MulDiv(uy, dpi, 96); y < MulDiv(uy + 1, dpi, 96); y++)
            for (int x = MulDiv(ux, dpi, 96); x < MulDiv(ux + 1, dpi, 96); x++)
              ASSERT_EQ(pixels[size_t(y * w + x)], c.redAt(ux, uy) ? 0xFF0000u : 0xFFFFFFu)
                  << "unit " << ux << "," << uy << " pixel " << x << "," << y;
    }
    for (oop pm : drawnOn) ASSERT_FALSE(callPrimitive(971, pm, {}).failed);
    for (oop pm : {mask, tile, slotOf(source, gcDrawable)}) ASSERT_FALSE(callPrimitive(971, pm, {}).failed);
  }

  // A window's drawing area is its client in the image units the window procedure reports
  // (scaleFromDevice), mapped back as positions are (scaleToDevice): with the client made 301
  // pixels wide, which is no whole number of units at 144 or 192, a fill at unit 150 starts
  // on the pixel that unit scales to.
  void windowAreaAgrees() {
    int dpi = hiDpiOn();
    oop w = window(30, 30, 200, 100);
    HWND hwnd = hwndOf(w);
    RECT outer, client;
    GetWindowRect(hwnd, &outer);
    GetClientRect(hwnd, &client);
    SetWindowPos(hwnd, nullptr, 0, 0, outer.right - outer.left + 301 - client.right, outer.bottom - outer.top,
                 SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
    GetClientRect(hwnd, &client);
    ASSERT_EQ(client.right, 301);
    oop gc = redContext(w, 300, 100);
    int row = MulDiv(5, dpi, 96), first = -1;
    // Exposures of the resized window erase it at times of their own: draw and read again.
    for (int attempt = 0; attempt < 50 && first < 0; attempt++) {
      ASSERT_FALSE(callPrimitive(988, gc, {point(150, 0), point(10, 10)}).failed);
      GdiFlush();
      HDC dc = GetDC(hwnd);
      for (int x = 0; x < client.right && first < 0; x++)
        if (GetPixel(dc, x, row) == RGB(255, 0, 0)) first = x;
      ReleaseDC(hwnd, dc);
      if (first < 0) Sleep(20);
    }
    EXPECT_EQ(first, MulDiv(150, dpi, 96));
  }

  // 936 and 935 take and answer image units while the pointer moves in pixels; 936's outline
  // is drawn on the pixels of its image-unit corners.
  void dragsAgree() {
    int dpi = hiDpiOn();
    auto px = [dpi](int v) { return MulDiv(v, dpi, 96); };
    gui.getCursorPos = dragCursor;
    gui.getAsyncKeyState = dragKeys;
    testSeams.guiSeams = &gui;
    oop receiver = holder(bytes(8)), t = trueOop(), nil = nilOop();
    auto i = [](int64_t v) { return smallIntegerFor(v); };
    struct Case {
      const char* what;
      uint32_t number;
      std::vector<oop> args;
      std::vector<DragStep> steps;
      std::vector<int> expected;
    } cases[] = {
        {"935", 935, {array({point(0, 0), point(10, 0)}), nil, i(0), i(0), i(0), i(0), i(1), i(1), nil, nil, nil, nil, i(1), t},
         {{px(50), px(60), 1}, {px(80), px(90), 1}, {px(84), px(96), 0}},
         {80, 90, 84, 96}},
        {"936", 936, {i(100), i(100), i(40), i(20), i(0), i(0), nil, i(0), i(0), nil, nil, nil, nil, i(1), t},
         {{px(140), px(120), 1}, {px(170), px(150), 1}, {px(170), px(150), 0}},
         {170, 150, 170, 150}},
    };
    for (const Case& c : cases) {
      dragTrace = c.steps, dragAt = 0, feedbackChanged.clear();
      PrimOutcome r = callPrimitive(c.number, receiver, c.args);
      ASSERT_FALSE(r.failed) << c.what;
      std::vector<int> got;
      for (uint64_t k = 0; k < 2; k++)
        for (uint64_t j = 0; j < 2; j++) got.push_back(smallAt(slotOf(r.result, k), j));
      EXPECT_EQ(got, c.expected) << c.what;
    }
    // 936's first outline, from the anchor (100, 100) to the start corner (140, 120).
    const RECT& d = virtualDesktopRect;
    int width = d.right - d.left;
    ASSERT_FALSE(feedbackChanged.empty()) << "936 ran last";
    int box[4] = {INT_MAX, INT_MAX, INT_MIN, INT_MIN};  // left, top, right, bottom of the changed pixels
    for (size_t k = 0; k < feedbackChanged.size(); k++)
      if (feedbackChanged[k]) {
        int x = int(k % size_t(width)), y = int(k / size_t(width));
        box[0] = std::min(box[0], x), box[1] = std::min(box[1], y), box[2] = std::max(box[2], x), box[3] = std::max(box[3], y);
      }
    // The pen of 1 unit is px(1) pixels wide and may reach half of that past each corner.
    int spread = px(1) / 2;
    EXPECT_NEAR(box[0], px(100) - d.left, spread);
    EXPECT_NEAR(box[1], px(100) - d.top, spread);
    EXPECT_NEAR(box[2], px(140) - d.left, spread);
    EXPECT_NEAR(box[3], px(120) - d.top, spread);
  }

  GuiSeams gui = engineGuiSeams;  // the drags' pointer and buttons
  RecordGuard<TestSeams> seams{testSeams};
  RegisteredNamedObject* hiDpiFlag = nullptr;
};

class WinGui_Dpi : public WinDpiTest {};
TEST_F(WinGui_Dpi, PositionsAgreeAtTheScreensDpi) { positionsAgree(); }
TEST_F(WinGui_Dpi, AreasAgreeAtTheScreensDpi) { areasAgree(); }
TEST_F(WinGui_Dpi, DragsAgreeAtTheScreensDpi) { dragsAgree(); }
TEST_F(WinGui_Dpi, PixmapsAgreeAtTheScreensDpi) { pixmapsAgree(); }
TEST_F(WinGui_Dpi, PixmapScalesAgreeAtTheScreensDpi) { pixmapScalesAgree(); }
TEST_F(WinGui_Dpi, MasksAndTilesAgreeAtTheScreensDpi) { masksAndTilesAgree(); }

// Run in the prefixes of 144 and 192 logical pixels per inch (ctest's win.hidpi144 and
// win.hidpi192).
class WinHiDpi_Display : public WinDpiTest {};

TEST_F(WinHiDpi_Display, ScaleOfUseWindowsHiDPI) {
  HDC dc = GetDC(nullptr);
  int dpi = GetDeviceCaps(dc, LOGPIXELSX);
  ReleaseDC(nullptr, dc);
  ASSERT_TRUE(dpi == 144 || dpi == 192) << "the prefix's screen: " << dpi;
  RegisteredNamedObject* flag = findRegisteredName("useWindowsHiDPI", 15);
  ASSERT_NE(flag, nullptr);
  *reinterpret_cast<uint32_t*>(flag->value) = 0;
  ASSERT_FALSE(callPrimitive(930, nilOop(), {}).failed);
  EXPECT_EQ(displayScale, 1.0f) << "clear: 1.0 on any monitor";
  *reinterpret_cast<uint32_t*>(flag->value) = 1;
  ASSERT_FALSE(callPrimitive(930, nilOop(), {}).failed);
  float scale = float(dpi) / 96.0f;
  EXPECT_EQ(displayScale, scale);
  oop w = window(30, 30, 200, 100);
  EXPECT_EQ(drawableScaleX(drawableHandleBytes(w)), scale);
  RECT client;
  GetClientRect(hwndOf(w), &client);
  EXPECT_EQ(client.right, MulDiv(200, dpi, 96));
  EXPECT_EQ(client.bottom, MulDiv(100, dpi, 96));
  POINT origin = {0, 0};
  ClientToScreen(hwndOf(w), &origin);
  EXPECT_GE(origin.x, MulDiv(30, dpi, 96)) << "the origin scaled too";
  *reinterpret_cast<uint32_t*>(flag->value) = 0;
}

TEST_F(WinHiDpi_Display, PositionsAgree) { positionsAgree(); }
TEST_F(WinHiDpi_Display, AreasAgree) { areasAgree(); }
TEST_F(WinHiDpi_Display, DragsAgree) { dragsAgree(); }
TEST_F(WinHiDpi_Display, PixmapsAgree) { pixmapsAgree(); }
TEST_F(WinHiDpi_Display, PixmapScalesAgree) { pixmapScalesAgree(); }
TEST_F(WinHiDpi_Display, MasksAndTilesAgree) { masksAndTilesAgree(); }
TEST_F(WinHiDpi_Display, WindowAreaAgrees) { windowAreaAgrees(); }

}  // namespace

// The exit stops the command-window thread: it has ended when the stop returns, and a later
// start makes a working one again.
TEST_F(WinGui_Display, CommandWindowThreadHasEndedWhenStopped) {
  startCommandWindowThread();
  int running = threadsOfThisProcess();
  stopCommandWindowThread();
  EXPECT_EQ(threadsOfThisProcess(), running - 1);
  EXPECT_EQ(commandWindow, nullptr);
  startCommandWindowThread();
  EXPECT_EQ(threadsOfThisProcess(), running);
  EXPECT_NE(window(10, 10, 50, 40, 2, false), nilOop());
}
