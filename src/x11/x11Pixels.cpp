// X11 window system: reading pixels back from windows, pixmaps and the screen (delivered
// most significant byte and bit first, rows padded to 32 bits), pixmap formats, the window
// under a point and the widget colours. Owns no global record.
// Prefix: none (readDrawablePixels, initX11PixelPrims).
#include <cstdlib>
#include <cstring>

#include "ext/exPrimTable.h"
#include "mman/mmCValue.h"
#include "mman/mmSysOop.h"
#include "x11/x11.h"

// ---- Normalising an image ----------------------------------------------------------------------

static uint8_t reversedBits(uint8_t b) {
  // Reverses the bit order of a byte in three swaps: nibbles, then bit pairs, then single bits.
  // Traced for 0x01: 0x10, then 0x40, then 0x80.
  b = uint8_t((b & 0xF0) >> 4 | (b & 0x0F) << 4);
  b = uint8_t((b & 0xCC) >> 2 | (b & 0x33) << 2);
  return uint8_t((b & 0xAA) >> 1 | (b & 0x55) << 1);
}

// Swaps the bytes of each whole group end for end, so 01 02 03 04 with group 4 becomes 04 03 02
// 01; a trailing part shorter than a group is left as it is.
static void reverseGroups(uint8_t* row, uint64_t bytes, int group) {
  for (uint64_t i = 0; i + (uint64_t)group <= bytes; i += (uint64_t)group)
    for (int a = 0, b = group - 1; a < b; a++, b--) {
      uint8_t t = row[i + (uint64_t)a];
      row[i + (uint64_t)a] = row[i + (uint64_t)b];
      row[i + (uint64_t)b] = t;
    }
}

// In place, for rows already padded to 32 bits: bits, fields or bytes turned round.
static void swapInPlace(XImage* im) {
  // Works over every byte of every row, padding included. Pixels of 8 bits and any size not listed
  // fall through the switch unchanged.
  uint8_t* data = (uint8_t*)im->data;
  uint64_t size = (uint64_t)im->bytes_per_line * (uint64_t)im->height;
  switch (im->bits_per_pixel) {
    case 1: for (uint64_t i = 0; i < size; i++) data[i] = reversedBits(data[i]); break;
    case 2:
      for (uint64_t i = 0; i < size; i++) {
        uint8_t b = data[i];
        // Reverses the order of the four 2-bit fields in the byte, so the field in bits 0-1 moves
        // to bits 6-7 and the others follow.
        data[i] = uint8_t((b & 3) << 6 | (b & 0xC) << 2 | (b & 0x30) >> 2 | (b & 0xC0) >> 6);
      }
      break;
    case 4: for (uint64_t i = 0; i < size; i++) data[i] = uint8_t(data[i] << 4 | data[i] >> 4); break;
    case 16: reverseGroups(data, size, 2); break;
    case 24:
      for (int r = 0; r < im->height; r++)
        reverseGroups(data + (uint64_t)r * (uint64_t)im->bytes_per_line, (uint64_t)im->width * 3, 3);
      break;
    case 32: reverseGroups(data, size, 4); break;
  }
}

static bool isStandardSize(int bpp) {
  return bpp == 1 || bpp == 2 || bpp == 4 || bpp == 8 || bpp == 16 || bpp == 24 || bpp == 32;
}

// Pixel by pixel into a fresh image of the delivered form.
static XImage* convertedImage(Display* dpy, XImage* im) {
  // Bits per pixel of the delivered form: depth 1 gives 1, depths 2 to 4 give 4, and deeper ones
  // round up to whole bytes, so depth 15 gives 16 and depth 24 gives 24.
  int depth = im->depth, bpp = depth == 1 ? 1 : depth < 5 ? 4 : (depth + 7) / 8 * 8;
  // Rows padded to 32 bits: width 10 at 24 bits is 240 bits, which is 8 words or 32 bytes.
  int perLine = (im->width * bpp + 31) / 32 * 4;
  char* data = (char*)calloc((size_t)perLine * (size_t)im->height + 1, 1);
  if (data == nullptr) return nullptr;
  XImage* out = XCreateImage(dpy, DefaultVisual(dpy, DefaultScreen(dpy)), (unsigned)depth, ZPixmap, 0, data,
                             (unsigned)im->width, (unsigned)im->height, 32, perLine);
  // Until XCreateImage takes the buffer it is freed here. After that, XDestroyImage frees it
  // together with the image.
  if (out == nullptr) return free(data), nullptr;
  // Both orders are set before XInitImage so that XPutPixel below writes the delivered layout.
  out->byte_order = out->bitmap_bit_order = MSBFirst;
  out->bits_per_pixel = bpp;
  XInitImage(out);
  for (int y = 0; y < im->height; y++)
    for (int x = 0; x < im->width; x++) XPutPixel(out, x, y, XGetPixel(im, x, y));
  return out;
}

static XImage* deliveredForm(Display* dpy, XImage* im) {
  // Three outcomes: returned unchanged, turned round in place, or rebuilt by convertedImage.
  bool padded = im->bytes_per_line % 4 == 0, msb = im->byte_order == MSBFirst && im->bitmap_bit_order == MSBFirst;
  if (padded && msb && isStandardSize(im->bits_per_pixel)) return im;
  if (padded && isStandardSize(im->bits_per_pixel)) {
    // One of the two orders is least significant first here. With 8-bit pixels neither matters,
    // and with wider pixels only the byte order does, so a most-significant byte order leaves
    // nothing to turn.
    if (im->bits_per_pixel == 8 || (im->bits_per_pixel > 1 && im->byte_order == MSBFirst)) return im;
    swapInPlace(im);
    return im;
  }
  XImage* out = convertedImage(dpy, im);
  // The source is destroyed even when conversion failed, so the caller gets null and has nothing
  // to free.
  XDestroyImage(im);
  return out;
}

int readDrawablePixels(Display* display, Drawable drawable, int x, int y, unsigned width, unsigned height, oop bytes,
                       uint64_t start) {
  // An empty rectangle succeeds without asking the server and writes no byte.
  if (width == 0 || height == 0) return 1;
  XImage* im = XGetImage(display, drawable, x, y, width, height, AllPlanes, ZPixmap);
  if (im == nullptr || (im = deliveredForm(display, im)) == nullptr) return 0;
  // The size counts the row padding, since the rows are copied as delivered.
  uint64_t size = (uint64_t)im->bytes_per_line * (uint64_t)im->height, room = byteSizeOf(headerOf(bytes));
  // The start is 1-based. In a 100-byte object, start 1 takes 100 bytes, but start 2 leaves only
  // 99 and fails. The check is written as a subtraction so it cannot overflow.
  bool fits = start >= 1 && start - 1 <= room && size <= room - (start - 1);
  if (fits) memcpy((uint8_t*)bodyOf(headerOf(bytes)) + (start - 1), im->data, size);
  XDestroyImage(im);
  // The image is destroyed whether or not the bytes fitted. The answer is 1 or 0.
  return fits;
}

// ---- Primitives --------------------------------------------------------------------------------

struct PixelRequest {
  int64_t x, y, width, height;
  uint64_t start;
  oop bytes;
};

// The arguments are taken in the order x, y, width, height, byte object, start.
static bool pixelRequest(const oop args[6], PixelRequest* r) {
  int64_t v[4];
  for (int i = 0; i < 4; i++) {
    if (!isSmallInteger(args[i])) return false;
    v[i] = smallIntegerValue(args[i]);
  }
  // The origin must be 0 to 32767 and the size 0 to 65535; no part may be negative.
  if (v[0] < 0 || v[0] > 32767 || v[1] < 0 || v[1] > 32767 || v[2] < 0 || v[2] > 65535 || v[3] < 0 || v[3] > 65535)
    return false;
  if (!isByteObject(args[4]) || !isSmallInteger(args[5]) || smallIntegerValue(args[5]) < 1) return false;
  *r = PixelRequest{v[0], v[1], v[2], v[3], (uint64_t)smallIntegerValue(args[5]), args[4]};
  return true;
}

static bool insideDrawable(Display* dpy, Drawable d, const PixelRequest& r) {
  Window root;
  int x, y;
  unsigned w, h, border, depth;
  if (!XGetGeometry(dpy, d, &root, &x, &y, &w, &h, &border, &depth)) return false;
  // The origin is checked to be non-negative by pixelRequest, so only the far edges are compared
  // with the drawable's size.
  return r.x + r.width <= (int64_t)w && r.y + r.height <= (int64_t)h;
}

// Answers 0 when the array cannot be made, and every caller turns 0 into a failure.
static oop pairAnswer(oop first, oop second) {
  oop a = newX11Array(2);
  if (a == 0) return 0;
  x11ArrayPut(a, 0, first);
  x11ArrayPut(a, 1, second);
  return a;
}

// 1100 and 1101: {empty Array, nil} once the rectangle's pixels are in the byte object.
static oop primReadPixels(oop receiver, oop a1, oop a2, oop a3, oop a4, oop a5, oop a6) {
  const oop args[6] = {a1, a2, a3, a4, a5, a6};
  DrawableHandle* h = unpackDrawable(receiver);
  PixelRequest r;
  // Every rejected argument, receiver or geometry fails with the same general error.
  if (h == nullptr || !pixelRequest(args, &r) || !insideDrawable(h->display, h->drawable, r)) return x11Fail(primErrGeneral, 6);
  // The answer is built before any pixel is read, so a failed allocation leaves the byte object
  // untouched.
  oop empty = newX11Array(0), answer = empty != 0 ? pairAnswer(empty, nilOop()) : 0;
  if (answer == 0) return x11Fail(primErrGeneral, 6);
  if (!readDrawablePixels(h->display, h->drawable, (int)r.x, (int)r.y, (unsigned)r.width, (unsigned)r.height, r.bytes, r.start))
    return x11Fail(primErrGeneral, 6);
  return answer;
}

// 1102: a window's rectangle through a pixmap copy; the answer lists what could not be copied.
static oop primReadPixelsByCopy(oop receiver, oop a1, oop a2, oop a3, oop a4, oop a5, oop a6) {
  const oop args[6] = {a1, a2, a3, a4, a5, a6};
  DrawableHandle* h = unpackDrawable(receiver);
  PixelRequest r;
  // Unlike 1100, an empty rectangle is refused here.
  if (h == nullptr || h->kind != drawableWindow || !pixelRequest(args, &r) || r.width == 0 || r.height == 0 ||
      !insideDrawable(h->display, h->drawable, r))
    return x11Fail(primErrGeneral, 6);
  Display* dpy = h->display;
  XWindowAttributes a;
  if (!XGetWindowAttributes(dpy, h->drawable, &a)) return x11Fail(primErrGeneral, 6);
  pdClearAllocErrorFlag(dpy);
  // The pixmap gets the window's own depth so the copy needs no conversion.
  Pixmap p = XCreatePixmap(dpy, h->drawable, (unsigned)r.width, (unsigned)r.height, (unsigned)a.depth);
  GC gc = XCreateGC(dpy, p, 0, nullptr);
  oop exposures = 0;
  // The pixmap is judged by the error flag cleared just before it was made.
  bool ok = !pdAllocErrorOccurred(dpy) && gc != nullptr;
  if (ok) exposures = copyRectArea(dpy, h->drawable, p, gc, r.x, r.y, r.width, r.height, 0, 0, 0, 0, drawableWindow);
  // The pixels are read from the pixmap's origin, since the copy put the window's rectangle there.
  ok = ok && exposures != 0 && readDrawablePixels(dpy, p, 0, 0, (unsigned)r.width, (unsigned)r.height, r.bytes, r.start);
  // The GC and the pixmap are freed on every path once made, whether the copy or the read failed.
  if (gc != nullptr) XFreeGC(dpy, gc);
  XFreePixmap(dpy, p);
  oop answer = ok ? pairAnswer(exposures, nilOop()) : 0;
  return answer != 0 ? answer : x11Fail(primErrGeneral, 6);
}

// The palette of what the screen shows: our colormap's when it is installed (or none is
// listed), else the last installed one's; nil for the visual classes without one.
static oop screenPalette(DisplayResourceNode* node) {
  Display* dpy = node->display;
  int n = 0;
  Colormap* installed = XListInstalledColormaps(dpy, RootWindow(dpy, DefaultScreen(dpy)), &n);
  // An empty list counts as ours.
  bool ours = n == 0;
  for (int i = 0; i < n; i++) ours = ours || installed[i] == node->colormap;
  // With colormaps {A, B} installed and ours C among neither, the palette read is B's, the last
  // listed.
  Colormap shown = ours || installed == nullptr ? node->colormap : installed[n - 1];
  if (installed != nullptr) XFree(installed);
  if (ours && node->colorCells == nullptr) return nilOop();
  // The palette is read with as many entries as the visual's colormap size.
  return getUndecomposedColorPaletteEntries(dpy, shown, (uint64_t)node->visualInfo.colormap_size, nullptr);
}

static oop primReadScreenPixels(oop receiver, oop a1, oop a2, oop a3, oop a4, oop a5, oop a6) {
  const oop args[6] = {a1, a2, a3, a4, a5, a6};
  DisplayResourceNode* node = nodeOfReceiver(receiver);
  PixelRequest r;
  if (node == nullptr || !pixelRequest(args, &r)) return x11Fail(primErrGeneral, 6);
  Display* dpy = node->display;
  int screen = DefaultScreen(dpy);
  // The rectangle must lie within the default screen's size.
  if (r.x + r.width > DisplayWidth(dpy, screen) || r.y + r.height > DisplayHeight(dpy, screen)) return x11Fail(primErrGeneral, 6);
  XGrabServer(dpy);  // the pixels and the palette read as one picture, no client drawing between
  bool ok = readDrawablePixels(dpy, RootWindow(dpy, screen), (int)r.x, (int)r.y, (unsigned)r.width, (unsigned)r.height,
                               r.bytes, r.start);
  // The palette is read only when the pixels were, still under the grab.
  oop palette = ok ? screenPalette(node) : 0;
  XUngrabServer(dpy);
  // Flushed so the ungrab reaches the server now.
  XFlush(dpy);
  // A nil palette is still a valid second element; only 0 fails.
  oop empty = palette != 0 ? newX11Array(0) : 0;
  oop answer = empty != 0 ? pairAnswer(empty, palette) : 0;
  return answer != 0 ? answer : x11Fail(primErrGeneral, 6);
}

static oop pixmapFormat(oop receiver, int depth) {
  Display* dpy = displayOfReceiver(receiver);
  if (dpy == nullptr) return x11Fail(primErrGeneral, 0);
  // Depth 0 stands for the default screen's depth.
  if (depth == 0) depth = DefaultDepth(dpy, DefaultScreen(dpy));
  int n = 0;
  XPixmapFormatValues* formats = XListPixmapFormats(dpy, &n);
  int found = -1;
  for (int i = 0; i < n && found < 0; i++)
    if (formats[i].depth >= depth) found = i;
  int64_t d = found >= 0 ? formats[found].depth : 0, bpp = found >= 0 ? formats[found].bits_per_pixel : 0;
  if (formats != nullptr) XFree(formats);
  // A bits-per-pixel of 0 means no format matched, and this fails.
  oop answer = bpp != 0 ? pairAnswer(smallIntegerFor(d), smallIntegerFor(bpp)) : 0;
  return answer != 0 ? answer : x11Fail(primErrGeneral, 0);
}
static oop primRootPixmapFormat(oop receiver) { return pixmapFormat(receiver, 0); }
static oop primBitmapFormat(oop receiver) { return pixmapFormat(receiver, 1); }

static bool coordinate(oop o, int* out) {
  // Limited to the signed 16-bit coordinates X uses.
  if (!isSmallInteger(o) || smallIntegerValue(o) < -32768 || smallIntegerValue(o) > 32767) return false;
  *out = (int)smallIntegerValue(o);
  return true;
}

// 1111: the innermost window under a root point, nil for the root itself.
static oop primWindowAt(oop receiver, oop px, oop py) {
  Display* dpy = displayOfReceiver(receiver);
  int x, y, wx, wy;
  if (dpy == nullptr) return x11Fail(primErrBadReceiver, 2);
  if (!coordinate(px, &x) || !coordinate(py, &y)) return x11Fail(primErrBadArgument, 2);
  Window root = RootWindow(dpy, DefaultScreen(dpy)), at = root, child = 0;
  // Each translation names the child of the current window that holds the point. The loop descends
  // until no child is left, so the last window reached is the innermost one.
  XTranslateCoordinates(dpy, root, at, x, y, &wx, &wy, &child);
  while (child != None) {
    at = child;
    XTranslateCoordinates(dpy, root, at, x, y, &wx, &wy, &child);
  }
  if (at == root) return nilOop();
  oop id = cUnsignedToOop(at);
  return id != 0 ? id : x11Fail(primErrNoSpace, 2);
}

// 1120: the pixel of a widget colour the resources set (selector 2), else nil.
static oop primWidgetColor(oop receiver, oop role, oop kind, oop selector) {
  DisplayResourceNode* node = nodeOfReceiver(receiver);
  if (node == nullptr) return x11Fail(primErrBadReceiver, 3);
  if (!isSmallInteger(role) || !isSmallInteger(kind) || !isSmallInteger(selector) || smallIntegerValue(role) < 0 ||
      smallIntegerValue(role) >= widgetRoleCount || smallIntegerValue(kind) < 0 || smallIntegerValue(kind) >= widgetKindCount)
    return x11Fail(primErrBadArgument, 3);
  // Role and kind index one flat table. With three kinds, role 2 kind 1 is slot 7, which is bit 7
  // of byte 0 in the set flags.
  uint32_t slot = (uint32_t)(smallIntegerValue(role) * widgetKindCount + smallIntegerValue(kind));
  bool set = (node->widgetColorSet[slot >> 3] >> (slot & 7)) & 1;
  // Any selector other than 2, or a colour the resources never set, gives nil.
  if (smallIntegerValue(selector) != 2 || !set) return nilOop();
  oop pixel = cUnsignedToOop(node->widgetColors[slot]);
  return pixel != 0 ? pixel : x11Fail(primErrNoSpace, 3);
}

void initX11PixelPrims() {
  const PrimRow rows[] = {
      cPrim(1100, primReadPixels, 6, "read pixels"),
      cPrim(1101, primReadPixels, 6, "read pixels"),
      cPrim(1102, primReadPixelsByCopy, 6, "read pixels by copy"),
      cPrim(1103, primReadScreenPixels, 6, "read screen pixels"),
      cPrim(1104, primRootPixmapFormat, 0, "root pixmap format"),
      cPrim(1105, primBitmapFormat, 0, "bitmap format"),
      cPrim(1111, primWindowAt, 2, "window at"),
      cPrim(1120, primWidgetColor, 3, "widget color"),
  };
  addPrimRows(rows, "src/x11/x11Pixels.cpp");
}
