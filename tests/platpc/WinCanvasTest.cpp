// The canvases of the Windows window system, in process under Wine and Xvfb: window
// creation and placement, modal windows, geometry, the window ids, pixmaps, reading pixels
// of pixmaps and of the screen (against the same pixels drawn by GDI), the system colour
// table and bad input.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "mman/mmSysOop.h"
#include "mman/testHeap.h"
#include "platpc/ntChannel.h"
#include "platpc/ntMain.h"
#include "platpc/winGuiFixture.h"

namespace {

class WinGui_Canvas : public WinGuiTest {};

// Each row asks for a 300 x 80 window: one well inside the desktop, one 5000 pixels left of it,
// and one 300 pixels past its bottom-right corner. Only the clamped rows check the outer
// rectangle's position; the row inside the desktop checks just the handle bytes and the client
// size.
TEST_F(WinGui_Canvas, HandleBytesAndPlacementClampedInsideTheDesktop) {
  const RECT& d = virtualDesktopRect;
  struct Row {
    int64_t x, y;
    bool clampedLeft, clampedRight;
  } rows[] = {{50, 60, false, false}, {d.left - 5000, 60, true, false}, {d.right + 300, d.bottom + 300, false, true}};
  for (const Row& r : rows) {
    oop w = window(r.x, r.y, 300, 80, 2, false);
    uint8_t* b = drawableHandleBytes(w);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(drawableType(b), drawableWindow);
    EXPECT_EQ(drawableKind(b), kindWindowDrawable);
    EXPECT_EQ(drawableScaleX(b), 1.0f);
    EXPECT_EQ(drawableScaleY(b), 1.0f);
    // A window drawable keeps no DC in its handle bytes, and both scales must be exactly 1.0f, so
    // the float comparison is exact on purpose.
    EXPECT_EQ(drawableDC(b), nullptr);
    // The serial stored in the handle bytes must lead back, through the handle table, to this very
    // HWND. Otherwise serials and windows have drifted apart.
    EXPECT_EQ(handleForSerial(uint32_t(drawableSerial(b)), handleWindow), uint64_t(hwndOf(w)));
    RECT outer;
    GetWindowRect(hwndOf(w), &outer);
    if (r.clampedLeft) {
      EXPECT_EQ(outer.left, d.left);
    }
    if (r.clampedRight) {
      // Clamped past the right and bottom, the outer top-left corner sits 20 pixels in from each
      // edge, so a 20-pixel corner of the window stays on the desktop.
      EXPECT_EQ(outer.left, d.right - 20);
      EXPECT_EQ(outer.top, d.bottom - 20);
    }
    RECT client;
    // Clamping moves the window without resizing it. The client area stays 300 x 80 in every row.
    GetClientRect(hwndOf(w), &client);
    EXPECT_EQ(client.right, 300);
    EXPECT_EQ(client.bottom, 80);
  }
}

TEST_F(WinGui_Canvas, GeometryMoveIdsAndDestroy) {
  oop a = window(60, 70, 120, 90);
  oop b = window(300, 200, 50, 40);
  // After primitive 943 with the points (80, 100) and (150, 110), primitive 942 must answer an
  // object whose first four slots hold exactly those four numbers and whose slot 5 is false.
  ASSERT_FALSE(callPrimitive(943, a, {point(80, 100), point(150, 110)}).failed);
  PrimOutcome g = callPrimitive(942, a, {});
  ASSERT_FALSE(g.failed);
  oop* s = bodyOf(headerOf(g.result));
  EXPECT_EQ(s[0], smallIntegerFor(80));
  EXPECT_EQ(s[1], smallIntegerFor(100));
  EXPECT_EQ(s[2], smallIntegerFor(150));
  EXPECT_EQ(s[3], smallIntegerFor(110));
  EXPECT_EQ(s[5], falseOop());
  // Primitive 955 answers an object of 8-byte oops, so its slot count is its byte size over 8.
  // Each of a and b must appear in it exactly once, which also rules out duplicate entries.
  PrimOutcome ids = callPrimitive(955, nilOop(), {});
  ASSERT_FALSE(ids.failed);
  std::vector<oop> listed(bodyOf(headerOf(ids.result)), bodyOf(headerOf(ids.result)) + byteSizeOf(headerOf(ids.result)) / 8);
  for (oop w : {a, b})
    EXPECT_EQ(std::count(listed.begin(), listed.end(), smallIntegerFor(int64_t(drawableSerial(drawableHandleBytes(w))))), 1);
  // Primitive 1111 answers the serial of the window at a screen point. (310, 210) lies 10 pixels
  // inside b's requested corner (300, 200) and far from a.
  PrimOutcome at = callPrimitive(1111, nilOop(), {smallIntegerFor(310), smallIntegerFor(210)});
  EXPECT_EQ(at.result, smallIntegerFor(int64_t(drawableSerial(drawableHandleBytes(b)))));
  HWND hb = hwndOf(b);
  // Primitive 940 destroys the window, so the HWND is gone afterwards. A second 940 on the same
  // receiver fails with code 4 rather than acting on a stale handle.
  ASSERT_FALSE(callPrimitive(940, b, {}).failed);
  EXPECT_FALSE(IsWindow(hb));
  FailureInfo f = failureOf(callPrimitive(940, b, {}));
  EXPECT_EQ(f.code, 4) << "a destroyed window";
}

TEST_F(WinGui_Canvas, ModalWindowDisablesTheOthersUntilDestroyed) {
  oop a = window(50, 50, 100, 100), b = window(200, 50, 100, 100);
  ASSERT_TRUE(IsWindowEnabled(hwndOf(a)));
  // Making a windowModal window disables a and b while the modal window itself stays enabled.
  // Destroying it through 940 must enable both again.
  oop m = window(120, 120, 80, 60, windowModal);
  EXPECT_FALSE(IsWindowEnabled(hwndOf(a)));
  EXPECT_FALSE(IsWindowEnabled(hwndOf(b)));
  EXPECT_TRUE(IsWindowEnabled(hwndOf(m)));
  ASSERT_FALSE(callPrimitive(940, m, {}).failed);
  EXPECT_TRUE(IsWindowEnabled(hwndOf(a)));
  EXPECT_TRUE(IsWindowEnabled(hwndOf(b)));
}

TEST_F(WinGui_Canvas, BadInput) {
  oop w = window(50, 50, 100, 100);
  oop p = point(10, 10);
  struct Row {
    uint32_t number;
    oop receiver;
    std::vector<oop> args;
    int code;
    int64_t value;
  } rows[] = {
      {906, nilOop(), {p, p, nilOop(), nilOop(), byteString("x"), nilOop()}, 3, 5},
      {906, nilOop(), {p, point(0, 10), nilOop(), nilOop(), smallIntegerFor(2), nilOop()}, 3, 2},
      {906, nilOop(), {p, p, nilOop(), nilOop(), smallIntegerFor(2), smallIntegerFor(1)}, 3, 6},
      {907, w, {smallIntegerFor(10), nilOop(), nilOop(), nilOop()}, 3, 1},
      {943, w, {smallIntegerFor(1), p}, 3, 1},
      {959, w, {nilOop()}, 3, 1},
      {900, nilOop(), {point(0, 5)}, 3, 1},
      {901, nilOop(), {point(5, 0)}, 3, 1},
      {1120, nilOop(), {smallIntegerFor(13), smallIntegerFor(0), smallIntegerFor(4)}, 3, 1},
      {1120, nilOop(), {smallIntegerFor(0), smallIntegerFor(11), smallIntegerFor(4)}, 3, 2},
      {944, holder(bytes(8)), {}, 0, -1},
  };
  // The new window's own messages (paint, activation, focus from the X server) keep coming
  // for a while after it is made: count from when they have stopped for 300 ms.
  int before = hostEventCount();
  // Polls every 100 ms. Three unchanged counts in a row mean 300 ms of quiet, and the cap of 50
  // polls, about 5 s, keeps a window that never settles from hanging the test.
  for (int quiet = 0, waits = 0; quiet < 3 && waits < 50; waits++) {
    Sleep(100);
    int now = hostEventCount();
    quiet = now == before ? quiet + 1 : 0;
    before = now;
  }
  for (const Row& r : rows) {
    // Every row must fail, so failureOf is read without first checking o.failed.
    FailureInfo f = failureOf(callPrimitive(r.number, r.receiver, r.args));
    EXPECT_EQ(f.code, r.code) << r.number;
    EXPECT_EQ(f.value, r.value) << r.number;
  }
  // If the quiet wait above ended early, late messages of the new window would move this count and
  // the check would fail spuriously.
  EXPECT_EQ(hostEventCount(), before) << "no message reached a window";
}

TEST_F(WinGui_Canvas, SystemColourTable) {
  struct Row {
    int64_t column, row, version;
    oop expected;
  } rows[] = {
      {0, 6, 4, smallIntegerFor(0)},
      {11, 6, 4, nilOop()},
      {1, 6, 4, smallIntegerFor(-12632256)},
      {0, 0, 3, nilOop()},
      {0, 0, 4, smallIntegerFor(-int64_t(GetSysColor(8)))},
      {12, 10, 4, smallIntegerFor(-int64_t(GetSysColor(6)))},
      {0, 9, 4, smallIntegerFor(-int64_t(GetSysColor(7)))},
  };
  for (const Row& r : rows) {
    PrimOutcome o = callPrimitive(1120, nilOop(), {smallIntegerFor(r.column), smallIntegerFor(r.row), smallIntegerFor(r.version)});
    ASSERT_FALSE(o.failed);
    EXPECT_EQ(o.result, r.expected) << r.column << "," << r.row;
  }
}

// An 8-bit bitmap of 30 x 20 takes 20 rows of 32 bytes; a byte short fails and writes nothing.
TEST_F(WinGui_Canvas, PixmapPixelsNeedTheWholeBuffer) {
  HBITMAP eight = CreateBitmap(30, 20, 1, 8, nullptr);
  ASSERT_NE(eight, nullptr);
  ASSERT_NE(registerHandle(uint64_t(eight), handleGdiObject), 0u);
  oop pm = holder(newHandleBytes(1, uint64_t(eight), drawablePixmap, kindPixmapDrawable, 1.0f, 1.0f));
  // The last argument is the 1-based start index in the buffer, size - 639. A 641-byte buffer is
  // read from index 2 and a 640-byte one from index 1, so each leaves exactly 640 bytes. The
  // 639-byte buffer gets index 0 and one byte fewer.
  for (int64_t size : {641, 640, 639}) {
    oop buffer = bytes(uint64_t(size));
    memset(bodyOf(headerOf(buffer)), 0xAB, size_t(size));
    PrimOutcome o = callPrimitive(1100, pm, {smallIntegerFor(0), smallIntegerFor(0), smallIntegerFor(30), smallIntegerFor(20),
                                             buffer, smallIntegerFor(size - 639)});
    const uint8_t* b = reinterpret_cast<const uint8_t*>(bodyOf(headerOf(buffer)));
    if (size == 639) {
      EXPECT_EQ(failureOf(o).code, 0);
      EXPECT_EQ(std::count(b, b + size, 0xAB), size) << "nothing written";
    } else {
      ASSERT_FALSE(o.failed) << size;
      // With index 2, byte 0 is skipped and keeps its 0xAB fill. With index 1, byte 0 receives the
      // first pixel of the bitmap, created with no initial bits.
      EXPECT_EQ(b[0], size == 641 ? 0xAB : 0) << "from the index";
    }
  }
  // A 25-wide rectangle from x = 10 reaches x = 35, past the 30-pixel width, so it fails with code
  // 0 even though 4096 bytes would hold it. A nil x fails with code 3 instead.
  oop buffer = bytes(4096);
  EXPECT_EQ(failureOf(callPrimitive(1100, pm, {smallIntegerFor(10), smallIntegerFor(0), smallIntegerFor(25), smallIntegerFor(5),
                                              buffer, smallIntegerFor(1)})).code, 0);
  EXPECT_EQ(failureOf(callPrimitive(1100, pm, {nilOop(), smallIntegerFor(0), smallIntegerFor(25), smallIntegerFor(5), buffer,
                                              smallIntegerFor(1)})).code, 3);
  // Primitive 971 frees the pixmap, releasing the bitmap registered above before the fixture tears
  // down.
  ASSERT_FALSE(callPrimitive(971, pm, {}).failed);
}

// Pixels read back top-down, 4 bytes each {0, blue, green, red}, against GDI's own drawing;
// a part of the pixmap is read through a copy.
TEST_F(WinGui_Canvas, PixmapPixelsMatchGDI) {
  oop pm = pixmap(16, 8);
  HBITMAP bitmap = drawableBitmapHandle(drawableHandleBytes(pm));
  BITMAP bm;
  GetObjectW(bitmap, sizeof bm, &bm);
  // The byte offsets below assume 4 bytes per pixel, so other depths skip rather than fail.
  if (bm.bmBitsPixel != 32) GTEST_SKIP() << "the display is not 32 bits per pixel";
  HDC dc = CreateCompatibleDC(nullptr);
  HGDIOBJ old = SelectObject(dc, bitmap);
  PatBlt(dc, 0, 0, 16, 8, WHITENESS);
  SetPixel(dc, 3, 2, RGB(10, 20, 30));
  SetPixel(dc, 15, 7, RGB(200, 100, 50));
  SelectObject(dc, old);
  DeleteDC(dc);
  oop buffer = bytes(16 * 8 * 4);
  ASSERT_FALSE(callPrimitive(1100, pm, {smallIntegerFor(0), smallIntegerFor(0), smallIntegerFor(16), smallIntegerFor(8), buffer,
                                        smallIntegerFor(1)}).failed);
  const uint8_t* b = reinterpret_cast<const uint8_t*>(bodyOf(headerOf(buffer)));
  const uint8_t first[4] = {0, 30, 20, 10}, last[4] = {0, 50, 100, 200}, white[4] = {0, 255, 255, 255};
  // Pixel (3, 2) is at byte (2 × 16 + 3) × 4 = 140, and GDI's RGB(10, 20, 30) reads back as 0, 30,
  // 20, 10.
  EXPECT_EQ(memcmp(b + (2 * 16 + 3) * 4, first, 4), 0);
  EXPECT_EQ(memcmp(b + (7 * 16 + 15) * 4, last, 4), 0);
  // Only bytes 1 to 3 of pixel 0 are compared with white; byte 0 is left unchecked.
  EXPECT_EQ(memcmp(b + 1, white + 1, 3), 0);
  oop part = bytes(4 * 2 * 4);
  ASSERT_FALSE(callPrimitive(1100, pm, {smallIntegerFor(2), smallIntegerFor(1), smallIntegerFor(4), smallIntegerFor(2), part,
                                        smallIntegerFor(1)}).failed);
  // The 4 x 2 part read from (2, 1) puts pixel (3, 2) at row 1, column 1 of the part, which is
  // byte (1 × 4 + 1) × 4 = 20.
  EXPECT_EQ(memcmp(reinterpret_cast<const uint8_t*>(bodyOf(headerOf(part))) + (1 * 4 + 1) * 4, first, 4), 0);
}

// Pixels drawn through a graphics context are read at once, whole and in part, although
// the drawing layer may still hold the pixmap in its cached DC.
TEST_F(WinGui_Canvas, PixelsDrawnThroughAContextAreReadAtOnce) {
  oop pm = pixmap(8, 4);
  BITMAP bm;
  GetObjectW(drawableBitmapHandle(drawableHandleBytes(pm)), sizeof bm, &bm);
  if (bm.bmBitsPixel != 32) GTEST_SKIP() << "the display is not 32 bits per pixel";
  // A 16-slot pointer object serves as the graphics context: slot 0 holds the pixmap it draws on,
  // and slots 5, 9 and 10 to 13 are set before drawing.
  oop gc = newOldObject(newTestClass(formatPointers | 16), 16);
  setSlot(gc, 0, pm);
  setSlot(gc, 5, smallIntegerFor(1));
  setSlot(gc, 9, smallIntegerFor(0x0000FF));  // red, as the display's colour rule reads it
  for (uint64_t i : {10, 11, 12, 13}) setSlot(gc, i, smallIntegerFor(0));
  const uint8_t red[4] = {0, 0, 0, 255};
  const struct {
    int64_t x, y, w, h;
    int64_t at;  // the pixel of the area at the rectangle's corner (2, 1)
  } reads[] = {{0, 0, 8, 4, 1 * 8 + 2}, {1, 1, 4, 2, 1}};
  // Red lands at (2, 1). In the whole 8-wide read that is pixel 1 × 8 + 2 = 10. In the read from
  // (1, 1) it is row 0, column 1, so at = 1.
  for (const auto& r : reads) {
    // The drawing is redone before each read, so each read follows a fresh draw that may still sit
    // in the drawing layer's cached DC.
    ASSERT_FALSE(callPrimitive(988, gc, {point(2, 1), point(3, 2)}).failed);
    oop buffer = bytes(uint64_t(r.w * r.h * 4));
    ASSERT_FALSE(callPrimitive(1100, pm, {smallIntegerFor(r.x), smallIntegerFor(r.y), smallIntegerFor(r.w),
                                          smallIntegerFor(r.h), buffer, smallIntegerFor(1)})
                     .failed);
    EXPECT_EQ(memcmp(reinterpret_cast<const uint8_t*>(bodyOf(headerOf(buffer))) + r.at * 4, red, 4), 0) << r.w;
  }
}

TEST_F(WinGui_Canvas, OneBitPixmapIsWhite) {
  PrimOutcome o = callPrimitive(901, nilOop(), {point(20, 3)});
  ASSERT_FALSE(o.failed);
  oop pm = holder(o.result);
  uint8_t* hb = drawableHandleBytes(pm);
  EXPECT_EQ(drawableType(hb), drawableBitmap);
  EXPECT_EQ(drawableKind(hb), kindBitmapDrawable);
  oop buffer = bytes(3 * 4);
  ASSERT_FALSE(callPrimitive(1100, pm, {smallIntegerFor(0), smallIntegerFor(0), smallIntegerFor(20), smallIntegerFor(3), buffer,
                                        smallIntegerFor(1)}).failed);
  const uint8_t* b = reinterpret_cast<const uint8_t*>(bodyOf(headerOf(buffer)));
  // Each of the 3 rows takes 4 bytes, since 20 one-bit pixels fill two and a half bytes and pad to
  // a 4-byte row. The checks cover bytes 0 and 1 and the top nibble of byte 2, which are exactly
  // the 20 pixels.
  for (int row = 0; row < 3; row++) {
    EXPECT_EQ(b[row * 4], 0xFF);
    EXPECT_EQ(b[row * 4 + 1], 0xFF);
    EXPECT_EQ(b[row * 4 + 2] & 0xF0, 0xF0) << "20 bits of white";
  }
  ASSERT_FALSE(callPrimitive(971, pm, {}).failed);
  // After 971 has freed the pixmap, a second 971 fails with code 4.
  EXPECT_EQ(failureOf(callPrimitive(971, pm, {})).code, 4) << "freed";
}

// The screen under a window, read through 1103, holds what GDI drew into the window.
TEST_F(WinGui_Canvas, ScreenCaptureShowsTheWindow) {
  oop w = window(100, 100, 40, 30);
  HWND h = hwndOf(w);
  POINT o = {0, 0};
  // Screen reads take screen coordinates, so the client origin is converted once; the window does
  // not move during the loop.
  ClientToScreen(h, &o);
  oop buffer = bytes(40 * 30 * 4), fromWindow = bytes(10 * 10 * 4);
  const uint8_t* b = reinterpret_cast<const uint8_t*>(bodyOf(headerOf(buffer)));
  const uint8_t* fw = reinterpret_cast<const uint8_t*>(bodyOf(headerOf(fromWindow)));
  const uint8_t redPixel[4] = {0, 0, 0, 255};
  // The X server's exposures of the new window erase it at times of their own: fill and read
  // again until a reading follows the last erase.
  bool screenRed = false, windowRed = false;
  for (int attempt = 0; attempt < 50 && !(screenRed && windowRed); attempt++) {
    HDC dc = GetDC(h);
    HBRUSH red = CreateSolidBrush(RGB(255, 0, 0));
    RECT all = {0, 0, 40, 30};
    FillRect(dc, &all, red);
    DeleteObject(red);
    ReleaseDC(h, dc);
    // GdiFlush pushes the batched fill out before either read, so a stale screen is not read as a
    // missed frame.
    GdiFlush();
    PrimOutcome r = callPrimitive(1103, nilOop(), {smallIntegerFor(o.x), smallIntegerFor(o.y), smallIntegerFor(40), smallIntegerFor(30),
                                                   buffer, smallIntegerFor(1)});
    ASSERT_FALSE(r.failed);
    EXPECT_EQ(bodyOf(headerOf(r.result))[1], nilOop()) << "no colour table at this depth";
    PrimOutcome c = callPrimitive(1102, w, {smallIntegerFor(5), smallIntegerFor(5), smallIntegerFor(10), smallIntegerFor(10),
                                            fromWindow, smallIntegerFor(1)});
    ASSERT_FALSE(c.failed);
    // The screen read is 40 wide, so client pixel (5, 5) is byte (5 × 40 + 5) × 4. The window read
    // starts at client (5, 5), so its pixel (9, 9) is client (14, 14).
    screenRed = memcmp(b + (5 * 40 + 5) * 4, redPixel, 4) == 0;
    windowRed = memcmp(fw + (9 * 10 + 9) * 4, redPixel, 4) == 0;
    if (!(screenRed && windowRed)) Sleep(20);
  }
  // Only a 32-bit display is held to red. At other depths the loop still requires both reads to
  // succeed.
  if (displayDepth == 32) {
    EXPECT_TRUE(screenRed);
    EXPECT_TRUE(windowRed);
  }
  RECT client;
  GetClientRect(h, &client);
  // A 10-wide read starting 5 pixels before the client's right edge runs past it and fails with
  // code 0. So does a screen read starting at the virtual desktop's right edge.
  EXPECT_EQ(failureOf(callPrimitive(1102, w, {smallIntegerFor(client.right - 5), smallIntegerFor(0), smallIntegerFor(10), smallIntegerFor(10),
                                              fromWindow, smallIntegerFor(1)})).code, 0) << "past the client area";
  EXPECT_EQ(failureOf(callPrimitive(1103, nilOop(), {smallIntegerFor(virtualDesktopRect.right), smallIntegerFor(0), smallIntegerFor(4),
                                                    smallIntegerFor(4), buffer, smallIntegerFor(1)})).code, 0);
}

// A pixmap through the clipboard comes back as a copy of the same pixels; the icons of a
// window are made at the system's sizes from a pixmap, with or without a mask.
TEST_F(WinGui_Canvas, ClipboardBitmapIconsAndMonitors) {
  oop pm = pixmap(6, 4);
  HBITMAP bitmap = drawableBitmapHandle(drawableHandleBytes(pm));
  HDC dc = CreateCompatibleDC(nullptr);
  HGDIOBJ old = SelectObject(dc, bitmap);
  PatBlt(dc, 0, 0, 6, 4, BLACKNESS);
  SetPixel(dc, 2, 1, RGB(0, 255, 0));
  SelectObject(dc, old);
  // Primitive 776 puts the pixmap on the clipboard. Primitive 905 reads it back as an object with
  // a pixmap holder in slot 0 and the width and height in slots 1 and 2.
  ASSERT_FALSE(callPrimitive(776, pm, {}).failed);
  PrimOutcome back = callPrimitive(905, nilOop(), {});
  ASSERT_FALSE(back.failed);
  EXPECT_EQ(slotOf(back.result, 1), smallIntegerFor(6));
  EXPECT_EQ(slotOf(back.result, 2), smallIntegerFor(4));
  HBITMAP copy = drawableBitmapHandle(drawableHandleBytes(holder(slotOf(back.result, 0))));
  // A different bitmap handle proves the pixel checks below read a copy, not the original pixmap.
  EXPECT_NE(copy, bitmap);
  old = SelectObject(dc, copy);
  EXPECT_EQ(GetPixel(dc, 2, 1), RGB(0, 255, 0));
  EXPECT_EQ(GetPixel(dc, 3, 1), RGB(0, 0, 0));
  SelectObject(dc, old);
  DeleteDC(dc);
  // A holder of 8 plain bytes is refused with code 4.
  EXPECT_EQ(failureOf(callPrimitive(776, holder(bytes(8)), {})).code, 4);

  oop w = window(30, 30, 200, 100);
  // Primitive 951 makes the window's icons from the pixmap. The big icon's colour bitmap must be
  // as wide as the system's icon metric, whatever the pixmap's 6 x 4 size.
  ASSERT_FALSE(callPrimitive(951, w, {pm}).failed);
  HICON big = HICON(SendMessageW(hwndOf(w), WM_GETICON, ICON_BIG, 0));
  ICONINFO info;
  ASSERT_TRUE(GetIconInfo(big, &info));
  BITMAP ib;
  GetObjectW(info.hbmColor, sizeof ib, &ib);
  EXPECT_EQ(ib.bmWidth, GetSystemMetrics(SM_CXICON));
  // GetIconInfo hands back new colour and mask bitmaps, which the caller deletes.
  DeleteObject(info.hbmColor);
  DeleteObject(info.hbmMask);
  PrimOutcome mask = callPrimitive(901, nilOop(), {point(6, 4)});
  // Primitive 1110 takes a pixmap and a mask and sets the small icon. A nil mask fails with value
  // 2, the position of that argument.
  ASSERT_FALSE(callPrimitive(1110, w, {pm, holder(mask.result)}).failed);
  EXPECT_NE(HICON(SendMessageW(hwndOf(w), WM_GETICON, ICON_SMALL, 0)), nullptr);
  EXPECT_EQ(failureOf(callPrimitive(1110, w, {pm, nilOop()})).value, 2);

  PrimOutcome monitors = callPrimitive(947, nilOop(), {});
  ASSERT_FALSE(monitors.failed);
  ASSERT_GE(byteSizeOf(headerOf(monitors.result)) / 8, 1u);
  oop first = slotOf(monitors.result, 0);
  RECT d = virtualDesktopRect;
  // The first monitor's slot 2 is compared with the whole virtual desktop's width, which holds
  // when that monitor spans the desktop.
  EXPECT_EQ(slotOf(first, 2), smallIntegerFor(d.right - d.left));
}

}  // namespace
