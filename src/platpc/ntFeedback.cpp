// Windows layer: drag and resize feedback (primitives 935, 936). The pointer and buttons are
// read through the window system's seams, so a test can script a drag; the outline is drawn
// twice with an inverting mix (or, on a layered window, in a dotted pen over white) so that
// the second drawing erases the first. Arguments and answers are in image units, like the
// events; only the pointer and the drawing are in pixels.
// Owns feedbackWindow and layeredFeedback.
// Prefix: none (initFeedbackPrimitives, startFeedbackWindow, stopFeedbackWindow, followMouse).
#include "platpc/ntFeedback.h"

#include <cstring>
#include <initializer_list>

#include "ext/exPrimTable.h"
#include "mman/mmAllocate.h"
#include "mman/mmPrimUtil.h"
#include "mman/mmRt.h"
#include "mman/mmSysOop.h"
#include "platpc/ntCanvas.h"
#include "platpc/ntFile.h"
#include "platpc/ntMain.h"
#include "prim/prEnviron.h"

// The popup that covers the virtual desktop while a drag runs. It is null when no drag is running:
// startFeedbackWindow sets it and stopFeedbackWindow clears it.
HWND feedbackWindow;
// Nonzero selects the layered window and dotted pens. initFeedbackPrimitives registers it as the
// boolean named object LayeredWindowsForAnimation, so the image can set it.
uint32_t layeredFeedback;

// layeredAlpha is the constant alpha given to the layered window. white is both its colour key and
// the colour of the erasing pen and brush, so anything erased in white shows nothing.
enum : uint32_t { layeredAlpha = 50, dottedColour = 0x0A0A0A, white = 0xFFFFFF };
enum : DWORD { ropShape = 0x990066 };

// ---- The window and the pointer ---------------------------------------------------------------

// Shown without taking the activation: the image's window stays the active one (no
// deactivation events) while the pointer is captured for the drag.
static void showWithoutActivating(HWND window) {
  // HWND_TOPMOST keeps the outline above other windows. SWP_NOMOVE and SWP_NOSIZE keep the
  // position and size given at creation.
  SetWindowPos(window, HWND_TOPMOST, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE | SWP_SHOWWINDOW);
}

void startFeedbackWindow() {
  // A second call while a window exists reuses it, so a drag never makes two windows.
  if (feedbackWindow != nullptr) return;
  const RECT& d = virtualDesktopRect;
  // Pixel extent of the virtual desktop. For example, left -1920 and right 1920 give a width of
  // 3840.
  int width = d.right - d.left, height = d.bottom - d.top;
  // The layered window is created at x = 2*left - right, which is left - width, so its right edge
  // touches the desktop's left edge. For example, a 0..1920 desktop gives x = -1920.
  if (layeredFeedback) {
    // Made off the desktop, keyed and filled white, then moved on: nothing flashes.
    feedbackWindow = CreateWindowExW(WS_EX_LAYERED | WS_EX_TOOLWINDOW | WS_EX_TOPMOST, L"KLPX4", applicationName,
                                     WS_POPUP, 2 * d.left - d.right, d.top, width, height, nullptr, nullptr,
                                     moduleInstance, nullptr);
    if (feedbackWindow != nullptr) {
      showWithoutActivating(feedbackWindow);
      SetLayeredWindowAttributes(feedbackWindow, 0, layeredAlpha, LWA_ALPHA);
      // White becomes the colour key, so after the white fill below the window shows nothing until
      // a non-white pen draws.
      SetLayeredWindowAttributes(feedbackWindow, white, 0, LWA_COLORKEY);
      HDC dc = GetDC(feedbackWindow);
      RECT all = {0, 0, width, height};
      FillRect(dc, &all, static_cast<HBRUSH>(GetStockObject(WHITE_BRUSH)));
      ReleaseDC(feedbackWindow, dc);
      // The window is moved onto the desktop only after the fill, keeping its size and z-order.
      SetWindowPos(feedbackWindow, nullptr, d.left, d.top, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
    }
  } else {
    // The plain window sits over the desktop at once. Its outlines rely on the inverting mix set
    // in makePens rather than on transparency.
    feedbackWindow = CreateWindowExW(WS_EX_TOOLWINDOW | WS_EX_TOPMOST, L"KLPX4", applicationName, WS_POPUP, d.left,
                                     d.top, width, height, nullptr, nullptr, moduleInstance, nullptr);
    if (feedbackWindow != nullptr) showWithoutActivating(feedbackWindow);
  }
  // The flag follows whether a window exists, so a failed creation leaves it 0.
  dragFeedbackRunning = feedbackWindow != nullptr;
}

void stopFeedbackWindow() {
  // This also works when no window exists. Both the handle and the running flag end cleared.
  if (feedbackWindow != nullptr) DestroyWindow(feedbackWindow);
  feedbackWindow = nullptr;
  dragFeedbackRunning = 0;
}

uint32_t feedbackButtonMask(int64_t index) {
  // Index 0 means any of the three buttons and 1 to 3 mean one button each. Any other index gives
  // 0, which both primitives reject.
  static const uint32_t masks[4] = {maskLeft | maskMiddle | maskRight, maskLeft, maskMiddle, maskRight};
  return index >= 0 && index < 4 ? masks[index] : 0;
}

uint32_t readFeedbackButtons() {
  uint32_t b = 0;
  // The high bit of the key state means the button is down now. Reading through guiSeamsInUse lets
  // a test script the buttons.
  if (guiSeamsInUse().getAsyncKeyState(VK_LBUTTON) & 0x8000) b |= maskLeft;
  if (guiSeamsInUse().getAsyncKeyState(VK_MBUTTON) & 0x8000) b |= maskMiddle;
  if (guiSeamsInUse().getAsyncKeyState(VK_RBUTTON) & 0x8000) b |= maskRight;
  return b;
}

static void readCursor(int* x, int* y) {
  POINT p = {};
  // The pointer comes back in pixels and is answered in image units.
  guiSeamsInUse().getCursorPos(&p);
  *x = scaleFromDevice(p.x), *y = scaleFromDevice(p.y);
}

// A point in image units on the feedback window, which covers the virtual desktop.
static POINT onFeedbackWindow(int64_t x, int64_t y) {
  // Image units are turned into pixels, then made relative to the window's client origin, which is
  // the desktop's top-left. For example, a desktop left of -1920 and a scaled x of 100 give 2020.
  return {scaleToDevice(int(x)) - virtualDesktopRect.left, scaleToDevice(int(y)) - virtualDesktopRect.top};
}

// The answer is true while the drag goes on, and state keeps the last button reading. With
// untilRelease the drag stops when a masked button goes from down to up; otherwise it stops when
// one goes from up to down. For example, with mask left and untilRelease, left down before and up
// now gives changed = left, so the answer is false.
bool followMouse(FollowState* state, uint32_t mask, bool untilRelease, int* x, int* y) {
  readCursor(x, y);
  uint32_t now = readFeedbackButtons(), before = state->buttons;
  state->buttons = now;
  uint32_t changed = untilRelease ? before & ~now : ~before & now;
  return (changed & mask) == 0;
}

// Whether the drag may start: with untilRelease a masked button must be down, otherwise none.
static bool startCondition(FollowState* state, uint32_t mask, bool untilRelease) {
  // This records the baseline that the first followMouse compares against.
  state->buttons = readFeedbackButtons();
  return untilRelease ? (state->buttons & mask) != 0 : (state->buttons & mask) == 0;
}

static void pumpMessagesHere() {
  MSG message;
  // Drains every queued message, so windows keep being served while the drag loop runs on this
  // thread.
  while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
    TranslateMessage(&message);
    DispatchMessageW(&message);
  }
}

// {Point(x, y), Point(px, py)}, or 0 when there is no space.
static oop answerPoints(int64_t x, int64_t y, int64_t px, int64_t py) {
  ObjectHeader* a = allocFSObj(sysOop(sysPointClass));
  ObjectHeader* b = allocFSObj(sysOop(sysPointClass));
  ObjectHeader* r = allocVSObj(sysOop(sysArrayClass), 2);
  // Any failed allocation answers 0, which answerDrag turns into primErrGeneral.
  if (a == nullptr || b == nullptr || r == nullptr) return 0;
  bodyOf(a)[0] = smallIntegerFor(x), bodyOf(a)[1] = smallIntegerFor(y);
  bodyOf(b)[0] = smallIntegerFor(px), bodyOf(b)[1] = smallIntegerFor(py);
  storeSlot(oopOf(r), 0, oopOf(a), __FILE__, __LINE__);
  storeSlot(oopOf(r), 1, oopOf(b), __FILE__, __LINE__);
  return oopOf(r);
}

static oop answerDrag(int64_t x, int64_t y, int64_t px, int64_t py, uint64_t numArgs) {
  oop answer = answerPoints(x, y, px, py);
  return answer != 0 ? ntAnswerServing(answer) : ntFail(primErrGeneral, numArgs);
}

static bool guiReceiver(oop receiver) {
  // The receiver must be a pointer object whose slot 0 holds a heap object without pointers.
  if (!isHeapObject(receiver) || !hasPtrs(headerOf(receiver)) || bodyWordsOf(headerOf(receiver)) < 1) return false;
  oop first = slotOf(receiver, 0);
  return isHeapObject(first) && !hasPtrs(headerOf(first));
}

static bool intArg(oop o, int64_t* v) {
  if (!isSmallInteger(o)) return false;
  *v = smallIntegerValue(o);
  return true;
}

// A pen width: a SmallInteger, or nil for 1.
static bool penWidthArg(oop o, int64_t* v) {
  // nil gives a width of 1.
  if (o == nilOop()) return *v = 1, true;
  return intArg(o, v);
}

// The constraint rectangle {left, top, right, bottom}: four SmallIntegers, or nil first for
// the whole virtual desktop.
static bool constraintArgs(const oop* a, int64_t r[4]) {
  if (a[0] == nilOop()) {
    int32_t d[4];
    scaleRectFromDevice(virtualDesktopRect, d);
    // d holds left, top, width, height in image units, so right = left + width. For example, left
    // 10 and width 100 give right 110.
    r[0] = d[0], r[1] = d[1], r[2] = d[0] + d[2], r[3] = d[1] + d[3];
    return true;
  }
  int64_t v[4];
  for (int i = 0; i < 4; i++)
    if (!intArg(a[i], &v[i])) return false;
  // cW and cH are extents, turned into right and bottom edges in the same way.
  r[0] = v[0], r[1] = v[1], r[2] = v[0] + v[2], r[3] = v[1] + v[3];
  return true;
}

static int64_t clampTo(int64_t v, int64_t low, int64_t high) { return v < low ? low : v > high ? high : v; }
// Coordinates must fit a signed 16-bit value.
static bool fits16(int64_t v) { return v >= -32768 && v <= 32767; }

// ---- Pens --------------------------------------------------------------------------------------

// The drawing tools of one drag on the feedback window's DC.
struct FeedbackPens {
  HDC dc;
  // When the plain window's width is 1, draw stays null and the DC's own pen draws.
  HPEN draw, erase;  // layered: dotted and white; otherwise the inverting pen or null
  HBRUSH eraseBrush;
  // The DC's pen before draw was selected. It is set only when a wide pen is selected on the plain
  // window.
  HGDIOBJ savedPen;
};

static void makePens(FeedbackPens* p, int width) {
  // The pen width is given in image units and the pen is made in pixels.
  width = scaleToDevice(width);
  p->dc = GetDC(feedbackWindow);
  p->draw = p->erase = nullptr, p->eraseBrush = nullptr, p->savedPen = nullptr;
  if (layeredFeedback) {
    p->draw = CreatePen(PS_DOT, width, dottedColour);
    p->erase = CreatePen(PS_SOLID, width, white);
    p->eraseBrush = CreateSolidBrush(white);
  } else {
    // With R2_NOTXORPEN each pixel becomes ~(pen ^ pixel), so drawing the same line twice restores
    // the original pixels. That is how an outline is erased.
    SetROP2(p->dc, R2_NOTXORPEN);
    if (width >= 2) {
      p->draw = CreatePen(PS_SOLID, width, 0);
      p->savedPen = SelectObject(p->dc, p->draw);
    }
  }
}

static void freePens(FeedbackPens* p) {
  if (p->savedPen != nullptr) SelectObject(p->dc, p->savedPen);
  else SelectObject(p->dc, GetStockObject(BLACK_PEN));
  if (p->draw != nullptr) DeleteObject(p->draw);
  if (p->erase != nullptr) DeleteObject(p->erase);
  if (p->eraseBrush != nullptr) DeleteObject(p->eraseBrush);
  ReleaseDC(feedbackWindow, p->dc);
}

// ---- 936: drag out a rectangle -------------------------------------------------------------------

struct RectangleAxis {
  // Per axis: the fixed anchor, the minimum extent, the grid (0 for none) and the low and high
  // constraint edges, all in image units.
  int64_t anchor, minimum, grid, low, high;
};

// Pushes a corner closer than the minimum away from the anchor by the missing amount rounded
// up to the grid; where that would leave the constraint it stays at fallback.
static int64_t keepMinimum(const RectangleAxis& a, int64_t corner, int64_t fallback) {
  int64_t distance = corner >= a.anchor ? corner - a.anchor : a.anchor - corner;
  if (distance >= a.minimum) return corner;
  int64_t missing = a.minimum - distance;
  // For example, anchor 100, minimum 20, grid 8 and corner 110 give a distance of 10 and a missing
  // 10, rounded up to 16. The corner is pushed to 126, and if high is 120 the fallback is used
  // instead.
  if (a.grid > 0) missing = (missing + a.grid - 1) / a.grid * a.grid;
  int64_t pushed = corner >= a.anchor ? corner + missing : corner - missing;
  return pushed < a.low || pushed > a.high ? fallback : pushed;
}

static int64_t floorToGrid(int64_t v, int64_t grid) {
  if (grid <= 0) return v;
  int64_t q = v / grid;
  // C division truncates toward zero, so negative values need one step down. For example, -5 with
  // grid 4 gives q = -1, which becomes -2, so the answer is -8.
  if (v % grid != 0 && v < 0) q--;
  return q * grid;
}

static void drawRectangle(const FeedbackPens& p, int64_t ax, int64_t ay, int64_t cx, int64_t cy, bool erase) {
  POINT a = onFeedbackWindow(ax, ay), c = onFeedbackWindow(cx, cy);
  // Five points return to the anchor and close the outline.
  POINT corners[5] = {a, {c.x, a.y}, c, {a.x, c.y}, a};
  // Only the layered window switches pens. The plain window erases by drawing the same outline
  // again with the inverting mix.
  if (layeredFeedback) SelectObject(p.dc, erase ? p.erase : p.draw);
  Polyline(p.dc, corners, 5);
}

static oop primDragRectangle(oop receiver, oop anchorX, oop anchorY, oop offsetX, oop offsetY, oop minWidth,
                             oop minHeight, oop penWidth, oop gridX, oop gridY, oop cX, oop cY, oop cW, oop cH,
                             oop button, oop untilRelease) {
  // The argument count handed to every failure.
  const uint64_t n = 15;
  if (!guiReceiver(receiver)) return ntFail(primErrBadArgument, n);
  int64_t ax, ay, ox, oy, mw, mh, width, gx, gy, index, limits[4];
  oop constraint[4] = {cX, cY, cW, cH};
  if (!intArg(anchorX, &ax) || !intArg(anchorY, &ay) || !intArg(offsetX, &ox) || !intArg(offsetY, &oy) ||
      !intArg(minWidth, &mw) || !intArg(minHeight, &mh) || !penWidthArg(penWidth, &width) || width < 1 ||
      !intArg(gridX, &gx) || !intArg(gridY, &gy) || !constraintArgs(constraint, limits) || !intArg(button, &index) ||
      feedbackButtonMask(index) == 0 || (untilRelease != trueOop() && untilRelease != falseOop()))
    return ntFail(primErrGeneral, n);
  uint32_t mask = feedbackButtonMask(index);
  bool hold = untilRelease == trueOop();
  RectangleAxis x = {ax, mw, gx > 0 ? gx : 0, limits[0], limits[2]};
  RectangleAxis y = {ay, mh, gy > 0 ? gy : 0, limits[1], limits[3]};
  bool valid = true;
  int64_t corner[2];
  RectangleAxis* axes[2] = {&x, &y};
  int64_t offsets[2] = {ox, oy};
  for (int i = 0; i < 2; i++) {
    RectangleAxis& a = *axes[i];
    // The start corner is the anchor plus the larger of offset and minimum, then clamped. For
    // example, anchor 50, offset 10, minimum 30 and limits 0..200 give 80.
    corner[i] = clampTo(a.anchor + (offsets[i] > a.minimum ? offsets[i] : a.minimum), a.low, a.high);
    if (a.grid > 0) {
      // Near edges rounded up, far ones down, so the aligned constraint lies inside the given one.
      int64_t low = floorToGrid(a.low, a.grid), high = floorToGrid(a.high, a.grid);
      if (low < a.low) low += a.grid;
      a.low = low, a.high = high;
      if (a.high < a.low) valid = false;
      corner[i] = floorToGrid(corner[i], a.grid);
    }
    // The fallback is the corner itself, so a push that would leave the constraint keeps it where
    // it is.
    corner[i] = keepMinimum(a, corner[i], corner[i]);
  }
  int64_t cx = corner[0], cy = corner[1];
  // When the constraint is usable but the minimum still cannot be met, the primitive fails. An
  // unusable constraint instead drags with nothing drawn and answers -1, -1.
  if (valid && ((cx >= ax ? cx - ax : ax - cx) < mw || (cy >= ay ? cy - ay : ay - cy) < mh)) return ntFail(primErrGeneral, n);
  if (!fits16(ax) || !fits16(ay) || !fits16(cx) || !fits16(cy)) return ntFail(primErrGeneral, n);

  startFeedbackWindow();
  // The pointer is put on the starting corner so the drag begins there.
  SetCursorPos(scaleToDevice(int(cx)), scaleToDevice(int(cy)));
  FollowState state;
  int px, py;
  readCursor(&px, &py);
  // If the buttons are not in the required state, or there is no window, the answer comes at once
  // and nothing is drawn.
  if (!startCondition(&state, mask, hold) || feedbackWindow == nullptr) {
    stopFeedbackWindow();
    return valid ? answerDrag(cx, cy, px, py, n) : answerDrag(-1, -1, px, py, n);
  }
  SetCapture(feedbackWindow);
  FeedbackPens pens;
  makePens(&pens, int(width));
  // The grid is measured from the start corner, not from 0.
  int64_t startX = cx, startY = cy;
  if (valid) drawRectangle(pens, ax, ay, cx, cy, false);
  while (followMouse(&state, mask, hold, &px, &py)) {
    if (valid) {
      // For example, startX 80, grid 10 and px 97 give 80 + floorToGrid(17, 10), which is 90.
      int64_t nx = x.grid > 0 ? startX + floorToGrid(px - startX, x.grid) : px;
      int64_t ny = y.grid > 0 ? startY + floorToGrid(py - startY, y.grid) : py;
      // The previous corner is the fallback, so a pointer that would break the minimum leaves the
      // outline in place.
      nx = keepMinimum(x, clampTo(nx, x.low, x.high), cx);
      ny = keepMinimum(y, clampTo(ny, y.low, y.high), cy);
      // The old outline is erased before the new one is drawn, and only when the corner moved, so
      // each drawn outline is undone exactly once.
      if (nx != cx || ny != cy) {
        drawRectangle(pens, ax, ay, cx, cy, true);
        cx = nx, cy = ny;
        drawRectangle(pens, ax, ay, cx, cy, false);
      }
    }
    pumpMessagesHere();
  }
  // This last erase leaves the window blank before it is destroyed.
  if (valid) drawRectangle(pens, ax, ay, cx, cy, true);
  freePens(&pens);
  pumpMessagesHere();
  ReleaseCapture();
  stopFeedbackWindow();
  // Answers the last corner and the pointer, or -1, -1 with the pointer when the constraint was
  // unusable.
  return valid ? answerDrag(cx, cy, px, py, n) : answerDrag(-1, -1, px, py, n);
}

// ---- 935: drag a shape ---------------------------------------------------------------------------

struct DragShape {
  POINT* points;  // an outline in pixels from the shape's origin, or null for a pixmap
  int count;
  HBITMAP bitmap;
  int width, height;
  // The grab offset, in image units, is subtracted from the drag position to place the shape's
  // origin.
  int64_t grabX, grabY;
};

// An Array of Points with coordinates within 16 bits (at least one), or a pixmap.
static bool prepareDragShape(oop shape, int64_t grabX, int64_t grabY, DragShape* s) {
  *s = {nullptr, 0, nullptr, 0, 0, grabX, grabY};
  if (isHeapObject(shape) && classOf(shape) == sysOop(sysArrayClass)) {
    uint64_t count = bodyWordsOf(headerOf(shape));
    // The count must fit an int for Polyline.
    if (count == 0 || count > 0x7FFFFFFF) return false;
    s->points = static_cast<POINT*>(malloc(count * sizeof(POINT)));
    if (s->points == nullptr) return false;
    for (uint64_t i = 0; i < count; i++) {
      oop p = slotOf(shape, i);
      int64_t v[2];
      if (!isHeapObject(p) || !isKindOf(p, sysOop(sysPointClass)) || bodyWordsOf(headerOf(p)) < 2 ||
          !intArg(slotOf(p, 0), &v[0]) || !intArg(slotOf(p, 1), &v[1]) || !fits16(v[0]) || !fits16(v[1])) {
        // A single bad point frees the buffer and rejects the whole shape.
        free(s->points);
        s->points = nullptr;
        return false;
      }
      // Points are kept in pixels, ready for Polyline.
      s->points[i] = {LONG(scaleToDevice(int(v[0]))), LONG(scaleToDevice(int(v[1])))};
    }
    s->count = int(count);
    return true;
  }
  const uint8_t* bytes = drawableHandleBytes(shape);
  BITMAP info;
  // For a non-Array shape, the drawable must yield a bitmap whose BITMAP record GetObjectW fills
  // completely.
  if (bytes == nullptr || drawableBitmapHandle(bytes) == nullptr ||
      GetObjectW(drawableBitmapHandle(bytes), sizeof info, &info) != sizeof info)
    return false;
  s->bitmap = drawableBitmapHandle(bytes), s->width = info.bmWidth, s->height = info.bmHeight;
  return true;
}

static void drawDragShape(const DragShape& s, int64_t x, int64_t y, HDC dc, DWORD rop) {
  POINT corner = onFeedbackWindow(x - s.grabX, y - s.grabY);
  int cornerX = corner.x, cornerY = corner.y;
  if (s.points == nullptr) {
    // The shared memory DC is used when there is one. Otherwise a temporary DC is made and deleted
    // after the copy.
    HDC source = sharedMemoryDC != nullptr ? sharedMemoryDC : CreateCompatibleDC(nullptr);
    HGDIOBJ previous = SelectObject(source, s.bitmap);
    BitBlt(dc, cornerX, cornerY, s.width, s.height, source, 0, 0, rop);
    SelectObject(source, previous);
    if (source != sharedMemoryDC) DeleteDC(source);
    return;
  }
  // Moving the viewport origin puts the shape's points, which are relative to its origin, at the
  // corner. The origin is reset afterwards for later drawing.
  SetViewportOrgEx(dc, cornerX, cornerY, nullptr);
  Polyline(dc, s.points, s.count);
  SetViewportOrgEx(dc, 0, 0, nullptr);
}

struct ShapeAxis {
  int64_t phase, grid, low, high;
};

// phase + grid x q, q the quotient in single precision rounded half away from zero.
static int64_t snapShape(int64_t v, const ShapeAxis& a) {
  if (a.grid < 1) return v;
  // For example, phase 3, grid 10 and v 27 give 24/10 + 0.5 = 2.9, truncated to 2, so the answer
  // is 23. With v 29 it is 2.6 + 0.5, truncated to 3, giving 33.
  float q = float(v - a.phase) / float(a.grid) + (v >= 0 ? 0.5f : -0.5f);
  return a.phase + a.grid * int64_t(q);
}

static oop primDragShape(oop receiver, oop shape, oop penWidth, oop grabX, oop grabY, oop phaseX, oop phaseY,
                         oop gridX, oop gridY, oop cX, oop cY, oop cW, oop cH, oop button, oop untilRelease) {
  const uint64_t n = 14;
  // Here a bad receiver fails with primErrGeneral and bad arguments with primErrBadArgument, the
  // reverse of the rectangle primitive's codes.
  if (!guiReceiver(receiver)) return ntFail(primErrGeneral, n);
  int64_t width, gx, gy, ox, oy, hx, hy, index, limits[4];
  oop constraint[4] = {cX, cY, cW, cH};
  if (!penWidthArg(penWidth, &width) || !intArg(grabX, &gx) || !intArg(grabY, &gy) || !intArg(phaseX, &hx) ||
      !intArg(phaseY, &hy) || !intArg(gridX, &ox) || !intArg(gridY, &oy) || !constraintArgs(constraint, limits) ||
      !intArg(button, &index) || (untilRelease != trueOop() && untilRelease != falseOop()))
    return ntFail(primErrBadArgument, n);
  DragShape s;
  // Negative grids are rejected. Points are allocated only when every other test has passed.
  if (width < 1 || ox < 0 || oy < 0 || feedbackButtonMask(index) == 0 || !prepareDragShape(shape, gx, gy, &s))
    return ntFail(primErrGeneral, n);
  uint32_t mask = feedbackButtonMask(index);
  bool hold = untilRelease == trueOop();
  ShapeAxis x = {0, ox, limits[0], limits[2]}, y = {0, oy, limits[1], limits[3]};
  for (ShapeAxis* a : {&x, &y}) {
    if (a->grid >= 1) {
      int64_t phase = a == &x ? hx : hy;
      // The phase is reduced into 0..grid-1. For example, phase -3 with grid 10 gives -3 and then
      // 7.
      a->phase = phase % a->grid;
      if (a->phase < 0) a->phase += a->grid;
    }
  }
  if (x.grid >= 1) x.low = snapShape(x.low, x);
  if (y.grid >= 1) y.low = snapShape(y.low, y);
  // Emptiness is judged after the low edge is snapped. The high edge is snapped only when the
  // range is not empty.
  bool empty = x.high < x.low || y.high < y.low;
  if (!empty) {
    if (x.grid >= 1) x.high = snapShape(x.high, x);
    if (y.grid >= 1) y.high = snapShape(y.high, y);
  }

  startFeedbackWindow();
  int px, py;
  readCursor(&px, &py);
  int64_t sx = snapShape(clampTo(px, x.low, x.high), x), sy = snapShape(clampTo(py, y.low, y.high), y);
  // With an empty constraint the raw pointer is the position and nothing is drawn.
  if (empty) sx = px, sy = py;
  FollowState state;
  oop answer;
  if (!startCondition(&state, mask, hold) || feedbackWindow == nullptr) {
    stopFeedbackWindow();
    free(s.points);
    return empty ? answerDrag(-1, -1, px, py, n) : answerDrag(sx, sy, px, py, n);
  }
  SetCapture(feedbackWindow);
  FeedbackPens pens;
  makePens(&pens, int(width));
  // On the layered window, erasing selects the white pen and white brush. A pixmap is then erased
  // with PATCOPY, which paints the brush over its rectangle. Otherwise the shape is drawn with
  // ropShape.
  auto draw = [&](int64_t at, int64_t bt, bool erase) {
    DWORD rop = ropShape;
    if (layeredFeedback) {
      SelectObject(pens.dc, erase ? pens.erase : pens.draw);
      if (erase) {
        SelectObject(pens.dc, pens.eraseBrush);
        if (s.points == nullptr) rop = PATCOPY;
      }
    }
    drawDragShape(s, at, bt, pens.dc, rop);
  };
  int64_t cx = sx, cy = sy;
  if (!empty) draw(cx, cy, false);
  while (followMouse(&state, mask, hold, &px, &py)) {
    if (!empty) {
      // An axis without a grid keeps its start value, so the shape moves only along gridded axes.
      int64_t nx = x.grid >= 1 ? snapShape(clampTo(px, x.low, x.high), x) : sx;
      int64_t ny = y.grid >= 1 ? snapShape(clampTo(py, y.low, y.high), y) : sy;
      if (nx != cx || ny != cy) {
        draw(cx, cy, true);
        cx = nx, cy = ny;
        draw(cx, cy, false);
      }
    }
    pumpMessagesHere();
  }
  if (!empty) draw(cx, cy, true);
  // The stock brush replaces eraseBrush in the DC before freePens deletes it.
  SelectObject(pens.dc, GetStockObject(WHITE_BRUSH));
  freePens(&pens);
  pumpMessagesHere();
  ReleaseCapture();
  stopFeedbackWindow();
  free(s.points);
  // Answers the last shape position and the pointer. With an empty constraint that position is the
  // pointer's start.
  answer = answerPoints(cx, cy, px, py);
  return answer != 0 ? ntAnswerServing(answer) : ntFail(primErrGeneral, n);
}

// ---- Registration --------------------------------------------------------------------------------

static RegisteredNamedObject layeredFeedbackName = {
    "LayeredWindowsForAnimation", reinterpret_cast<uint64_t>(&layeredFeedback), regBoolean, 0, namedFlag, 0};

void initFeedbackPrimitives() {
  // The name is added only when it is not yet registered, so a second init does not add it twice.
  if (findRegisteredName(layeredFeedbackName.name, strlen(layeredFeedbackName.name)) == nullptr)
    addRegisteredNamedObject(&layeredFeedbackName);
  // The argument counts, 14 and 15, match the n each primitive passes to its failures.
  const PrimRow rows[] = {
      cPrim(935, primDragShape, 14, "drag shape"),
      cPrim(936, primDragRectangle, 15, "drag rectangle"),
  };
  addPrimRows(rows, "src/platpc/ntFeedback.cpp");
}
