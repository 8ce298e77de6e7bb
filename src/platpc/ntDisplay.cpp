// Windows window system: the display (DPI awareness, scale, colour depth, the shared
// palette and its two built-in tables), the window system's start-up, the splash window of
// the herald and the release-identification box. Owns the display state, engineGuiSeams and
// the splash. Prefix: pd (pdHerald, pdReportVersion); none (initGUIPrimitives, ...).
#include "platpc/ntCanvas.h"
#include "platpc/ntFont.h"
#include "platpc/ntGraphics.h"

#include <imm.h>
#include <mmsystem.h>

#include <cmath>
#include <cstdio>
#include <cwchar>
#include <initializer_list>

#include "ext/exError.h"
#include "ext/exOption.h"
#include "ext/exPrimTable.h"
#include "ext/platform.h"
#include "mman/mmAllocate.h"
#include "mman/mmPrimUtil.h"
#include "mman/mmSysOop.h"
#include "platpc/ntCursor.h"
#include "platpc/ntFeedback.h"
#include "platpc/ntMain.h"
#include "platpc/ntPrint.h"
#include "prim/prDouble.h"
#include "prim/prEnviron.h"
#include "prim/prInQueue.h"

// Reads the screen's DPI and colour depth into globals that the scaling helpers use to convert
// between image units and device pixels. For displays of 8 bits or fewer it builds a shared
// palette whose middle comes from one of two built-in tables. At the window system's start-up it
// registers the display primitives and calls the other files' initialisers. Until ensureDisplay or
// a reset primitive runs rebuildDisplay, the globals keep their 96-DPI, 32-bit defaults. The
// herald shows a splash window with text, an optional bitmap and a sound until removeSplash, and
// pdReportVersion prints or shows the release identification.
float displayScale = 1.0f;
int displayDpi = 96;
int displayDepth = 32;
int paletteMode;
HPALETTE sharedPalette;
// Entry count the device reports for its palette, or 2^depth capped at 2^24 above 8 bits; 0 when
// the device reports none.
uint64_t paletteSize;
// Set through hiDpiRecord, which registers this variable's address; when zero, initDisplay skips
// DPI awareness and pins displayDpi at 96.
static uint32_t useWindowsHiDPI;
static PALETTEENTRY sharedPaletteEntries[256];  // the shared palette's colours, 0 past its size

static BOOL WINAPI playSoundThroughWinmm(const wchar_t* sound, HMODULE module, DWORD flags) {
  // Loaded on first use: most runs never play a sound.
  typedef BOOL(WINAPI * PlaySoundFn)(const wchar_t*, HMODULE, DWORD);
  static PlaySoundFn play = reinterpret_cast<PlaySoundFn>(
      reinterpret_cast<void*>(GetProcAddress(LoadLibraryW(L"winmm.dll"), "PlaySoundW")));
  // A missing library or export leaves play null for the rest of the run, so every later call
  // answers FALSE without retrying.
  return play != nullptr && play(sound, module, flags);
}

// Aggregate initialisation is positional, so these entries must follow the field order of
// GuiSeams.
const GuiSeams engineGuiSeams = {GetKeyState,           GetAsyncKeyState,      GetCursorPos,
                                 ImmGetCompositionStringW, playSoundThroughWinmm, GetDeviceCaps};

// MulDiv rounds to nearest: at 144 DPI, 10 units become 15 pixels.
int scaleToDevice(int logical) { return displayDpi == 96 ? logical : MulDiv(logical, displayDpi, 96); }
// The non-positive guard keeps MulDiv from dividing by zero; at 144 DPI, 15 pixels become 10
// units.
int scaleFromDevice(int device) { return displayDpi == 96 || displayDpi <= 0 ? device : MulDiv(device, 96, displayDpi); }
int scaledPixels(int units, float scale) {
  // The scale is rounded to a whole DPI first: 1.25 gives 120, so 8 units become 10 pixels.
  int dpi = int(lroundf(scale * 96.0f));
  return dpi == 96 ? units : MulDiv(units, dpi, 96);
}

// Pixels to image units, rounded toward minus infinity.
static int32_t floorFromDevice(int v) {
  // Widened to 64 bits so that v * 96 cannot overflow an int. At 144 DPI, v = 1 gives 0 and v = -1
  // gives -((96 + 143) / 144) = -1, the floor rather than zero.
  int64_t scaled = int64_t(v) * 96;
  return int32_t(scaled >= 0 ? scaled / displayDpi : -((-scaled + displayDpi - 1) / displayDpi));
}

// A device rectangle in image units, widened to whole units: a repaint that rounded a half
// unit away would leave a seam of stale pixels.
void scaleRectFromDevice(const RECT& device, int32_t out[4]) {
  // At 96 DPI, or with a nonsense DPI, the rectangle passes through unchanged as x, y, width and
  // height.
  if (displayDpi == 96 || displayDpi <= 0) {
    out[0] = device.left, out[1] = device.top, out[2] = device.right - device.left, out[3] = device.bottom - device.top;
    return;
  }
  out[0] = floorFromDevice(device.left), out[1] = floorFromDevice(device.top);
  // Negating around floor gives the ceiling for the far edges. At 144 DPI, left 1 and right 4 give
  // x 0 and right ceil(2.67) = 3, so the width is 3.
  out[2] = -floorFromDevice(-device.right) - out[0], out[3] = -floorFromDevice(-device.bottom) - out[1];
}
// Every window answers the single display-wide DPI; the window argument is ignored.
int windowDpiOf(HWND) { return displayDpi; }

// ---- Reports -------------------------------------------------------------------------------

// DPI and depth problems leave the display usable: they are Errors, not Fatal.
static const char displaySource[] = __FILE__;
// Tags the cause as a platform-layer Error and reports it with this file's name and the caller's
// line.
static void displayError(const char* message, uint32_t cause, int line) {
  doReportError(message, errPlatformLayer | errError | cause, displaySource, line);
}

// ---- Palettes ------------------------------------------------------------------------------

// Entries 10-245 of a built-in table (0x00BBGGRR): 14 greys, a 172-colour cube without its
// eight corners, white or black to the end.
void builtInPaletteTable(int second, uint32_t table[256]) {
  static const uint8_t greys2[14] = {0x4A, 0x66, 0x7B, 0x8C, 0x9B, 0xA8, 0xB4, 0xC0, 0xCA, 0xD4, 0xDD, 0xE6, 0xEF, 0xF7};
  static const uint8_t blue1[5] = {0x00, 0x40, 0x80, 0xBF, 0xFF}, blue2[5] = {0x00, 0x88, 0xBA, 0xE0, 0xFF};
  static const uint8_t rg1[6] = {0x00, 0x33, 0x66, 0x99, 0xCC, 0xFF}, rg2[6] = {0x00, 0x7B, 0xA8, 0xCA, 0xE6, 0xFF};
  const uint8_t* blue = second ? blue2 : blue1;
  const uint8_t* rg = second ? rg2 : rg1;
  // Entries 0-9 and 246-255 stay zero; initDisplayPalette takes only 10-245 from this table.
  for (int i = 0; i < 256; i++) table[i] = 0;
  // Greys fill 10-23. The first table uses multiples of 0x11 (k = 1 gives 0x11 in each channel);
  // the second takes greys2 in order.
  for (int k = 1; k <= 14; k++) {
    uint32_t g = second ? greys2[k - 1] : uint32_t(0x11 * k);
    table[9 + k] = g | g << 8 | g << 16;
  }
  // 6 green × 6 red × 5 blue is 180 colours; dropping the 8 corners leaves 172, which fill 24-195
  // exactly. Green varies slowest and blue fastest.
  int e = 24;
  for (int gi = 0; gi < 6; gi++)
    for (int ri = 0; ri < 6; ri++)
      for (int bi = 0; bi < 5; bi++) {
        bool corner = (bi == 0 || bi == 4) && (ri == 0 || ri == 5) && (gi == 0 || gi == 5);
        if (!corner && e < 196) table[e++] = uint32_t(rg[ri]) | uint32_t(rg[gi]) << 8 | uint32_t(blue[bi]) << 16;
      }
  // The rest of the table, 196-245, is white in the first table and black in the second.
  for (int i = 196; i < 246; i++) table[i] = second ? 0 : 0xFFFFFF;
}

static void freeSharedPalette() {
  // Left null afterwards, so a second call does nothing.
  if (sharedPalette != nullptr) DeleteObject(sharedPalette);
  sharedPalette = nullptr;
}

// Planes x bits per pixel of a device; 2 counts as 4.
static int depthOf(HDC dc) {
  const GuiSeams& seams = guiSeamsInUse();
  int depth = seams.getDeviceCaps(dc, PLANES) * seams.getDeviceCaps(dc, BITSPIXEL);
  // One plane of 8 bits gives 8; a 2-bit result is reported as 4, one of the depths initDisplay
  // accepts.
  return depth == 2 ? 4 : depth;
}

// The shared palette of a display of 8 bits or fewer, its 256-entry middle from a table.
static void initDisplayPalette(HDC dc, const uint32_t* table) {
  // Freed first, so that after a reset a display above 8 bits keeps no palette from an earlier
  // one.
  freeSharedPalette();
  // With no DC given, the screen's DC is borrowed and released at the end.
  bool own = dc == nullptr;
  if (own) dc = GetDC(nullptr);
  int depth = depthOf(dc);
  const GuiSeams& seams = guiSeamsInUse();
  int size = (seams.getDeviceCaps(dc, RASTERCAPS) & RC_PALETTE) ? seams.getDeviceCaps(dc, SIZEPALETTE)
                                                                 : seams.getDeviceCaps(dc, NUMCOLORS);
  // NUMCOLORS answers -1 on a device of more than 8 bits.
  paletteSize = size > 0 ? uint64_t(size) : 0;
  // Above 8 bits the size is the colour count: 16 bits gives 65536, and 24 or 32 bits gives
  // 16777216.
  if (depth >= 9) paletteSize = uint64_t(1) << (depth < 24 ? depth : 24);
  memset(sharedPaletteEntries, 0, sizeof sharedPaletteEntries);
  // A palette is built only for depths of 8 or fewer with 1 to 256 entries; otherwise
  // sharedPalette stays null and the entries stay zero.
  if (depth < 9 && paletteSize > 0 && paletteSize <= 256) {
    struct {
      WORD version, count;
      PALETTEENTRY entries[256];
    } block = {0x300, WORD(paletteSize), {}};
    // With fewer than 3 entries, a two-entry palette is made: entry 0 stays zeroed (black) and
    // entry 1 is white.
    if (paletteSize < 3) {
      block.count = 2;
      block.entries[1] = {255, 255, 255, 0};
    } else {
      // PC_EXPLICIT entries index the system palette. After realising it, asking GetNearestColor
      // for PALETTEINDEX(i) reads back the colour the system actually holds in slot i.
      for (uint64_t i = 0; i < paletteSize; i++) {
        block.entries[i] = {BYTE(i), BYTE(i >> 8), 0, PC_EXPLICIT};
      }
      HPALETTE explicitPalette = CreatePalette(reinterpret_cast<LOGPALETTE*>(&block));
      HPALETTE old = SelectPalette(dc, explicitPalette, FALSE);
      RealizePalette(dc);
      for (uint64_t i = 0; i < paletteSize; i++) {
        COLORREF c = GetNearestColor(dc, COLORREF(0x1000000 + i));
        block.entries[i] = {GetRValue(c), GetGValue(c), GetBValue(c), 0};
      }
      // The explicit palette is deselected before deletion, because a GDI object still selected
      // into a DC should not be deleted.
      SelectPalette(dc, old, FALSE);
      DeleteObject(explicitPalette);
      // Only a full 256-entry palette takes the table's middle; slots 0-9 and 246-255 keep the
      // system's colours.
      if (paletteSize == 256 && table != nullptr)
        for (int i = 10; i < 246; i++)
          block.entries[i] = {BYTE(table[i]), BYTE(table[i] >> 8), BYTE(table[i] >> 16), 0};
    }
    // This copy is what displayColourDescription reports, and only block.count entries are copied.
    for (int i = 0; i < block.count; i++) sharedPaletteEntries[i] = block.entries[i];
    sharedPalette = CreatePalette(reinterpret_cast<LOGPALETTE*>(&block));
  }
  if (own) ReleaseDC(nullptr, dc);
}

static void initDisplay() {
  // Awareness is set before the DC is read, because an unaware process gets 96 from LOGPIXELSX
  // whatever the screen is.
  if (useWindowsHiDPI) {
    HMODULE shcore = LoadLibraryW(L"SHCore.dll");
    typedef HRESULT(WINAPI * AwarenessFn)(int);
    AwarenessFn set = shcore != nullptr ? reinterpret_cast<AwarenessFn>(reinterpret_cast<void*>(GetProcAddress(shcore, "SetProcessDpiAwareness"))) : nullptr;
    // SetProcessDpiAwareness from SHCore is preferred. When it cannot be found, the older
    // SetProcessDPIAware is used, with an extra report if SHCore loaded without it.
    if (set != nullptr) {
      if (set(2) != S_OK) displayError("no dpi aware", 0, __LINE__);
    } else {
      if (shcore != nullptr) displayError("no dpi aware function in SHCore", 0, __LINE__);
      if (SetProcessDPIAware() != 1) displayError("no dpi aware", 0, __LINE__);
    }
  }
  HDC dc = GetDC(nullptr);
  displayDpi = useWindowsHiDPI ? GetDeviceCaps(dc, LOGPIXELSX) : 96;
  int depth = depthOf(dc);
  ReleaseDC(nullptr, dc);
  // A zero or negative reading falls back to 96, so the scaling helpers never divide by zero.
  if (displayDpi <= 0) displayDpi = 96;
  displayScale = float(displayDpi) / 96.0f;
  // On an unsupported depth, displayDpi and displayScale are already updated, but displayDepth and
  // paletteMode keep their earlier values.
  if (depth != 4 && depth != 8 && depth != 16 && depth != 24 && depth != 32 && depth != 1) {
    displayError("Unsupported color depth for display", errCausePlatform, __LINE__);
    return;
  }
  displayDepth = depth;
  // Only 4- and 8-bit displays set paletteMode, even though a 1-bit display also gets a shared
  // palette.
  paletteMode = depth == 4 || depth == 8;
}

// Set by every rebuild and never cleared, so ensureDisplay rebuilds at most once; the reset
// primitives rebuild regardless.
static int displayReady;

static void rebuildDisplay() {
  displayReady = 1;
  uint32_t table[256];
  // An option bit chooses the second built-in table. The palette is built before initDisplay, from
  // the depth depthOf reads directly.
  builtInPaletteTable((engineOptions.qrxOptions & 0x200000000ULL) != 0, table);
  initDisplayPalette(nullptr, table);
  initDisplay();
}

// The display is read when the window system is first used, not at start-up: a run that
// never opens a window never touches the window station.
void ensureDisplay() {
  if (!displayReady) rebuildDisplay();
}

// ---- Primitives ----------------------------------------------------------------------------

static oop fail(uint32_t code, uint64_t numArgs) { return failPrimitive(primErrorAt(code), numArgs); }

static bool slotZeroIsBytes(oop receiver) {
  // The receiver must be a pointer object with at least one slot, and that first slot must hold a
  // non-pointer object.
  if (!isHeapObject(receiver) || !hasPtrs(headerOf(receiver)) || bodyWordsOf(headerOf(receiver)) < 1) return false;
  oop s = slotOf(receiver, 0);
  return isHeapObject(s) && !hasPtrs(headerOf(s));
}

// 930
static oop primResetDisplay(oop receiver) {
  // Re-reads DPI, depth and palette even if ensureDisplay already ran, so later scaling uses the
  // new values.
  rebuildDisplay();
  return receiver;
}

// 960
static oop primResetDisplayBytes(oop) {
  rebuildDisplay();
  // Answers 8 zeroed bytes after the rebuild; if the allocation fails, the failure counts one
  // argument.
  ObjectHeader* h = allocVSObj(sysOop(sysByteArrayClass), 8);
  if (h == nullptr) return fail(primErrNoSpace, 1);
  memset(bodyOf(h), 0, 8);
  return oopOf(h);
}

static oop newArrayOf(std::initializer_list<int64_t> values) {
  ObjectHeader* h = allocVSObj(sysOop(sysArrayClass), values.size());
  // Answers 0 on allocation failure; otherwise each value is stored as a SmallInteger.
  if (h == nullptr) return 0;
  int i = 0;
  for (int64_t v : values) bodyOf(h)[i++] = smallIntegerFor(v);
  return oopOf(h);
}

// Answers a two-element Array. For 16, 24 or 32 bits it holds kind 1 and six integers; for 8 bits
// or fewer, kind 0 and one Array of three Floats per palette entry. Any allocation failure answers
// 0.
oop displayColourDescription() {
  ensureDisplay();
  oop data = 0;
  int64_t kind = 1;
  if (displayDepth == 16) {
    data = newArrayOf({10, 31, 5, 31, 0, 31});
  } else if (displayDepth == 24 || displayDepth == 32) {
    data = newArrayOf({0, 255, 8, 255, 16, 255});
  } else if (displayDepth <= 8) {
    kind = 0;
    // 4 bits gives 16 triples and 8 bits gives 256; the index is clamped to the 256 stored
    // entries.
    uint64_t n = uint64_t(1) << displayDepth;
    ObjectHeader* colours = allocVSObj(sysOop(sysArrayClass), n);
    if (colours == nullptr) return 0;
    // Slots are set to nil before the loop allocates again, so the array never holds unset words
    // while later allocations run.
    for (uint64_t i = 0; i < n; i++) bodyOf(colours)[i] = nilOop();
    for (uint64_t i = 0; i < n; i++) {
      PALETTEENTRY e = sharedPaletteEntries[i < 256 ? i : 0];
      ObjectHeader* rgb = allocVSObj(sysOop(sysArrayClass), 3);
      if (rgb == nullptr) return 0;
      for (int k = 0; k < 3; k++) bodyOf(rgb)[k] = nilOop();
      bodyOf(colours)[i] = oopOf(rgb);
      const BYTE parts[3] = {e.peRed, e.peGreen, e.peBlue};
      for (int k = 0; k < 3; k++) {
        // Each channel is scaled to 0-1: 0x80 gives 128/255, about 0.502.
        oop f = newFloatBox(float(double(parts[k]) / 255.0));
        if (f == 0) return 0;
        bodyOf(rgb)[k] = f;
      }
    }
    data = oopOf(colours);
  }
  // A failed allocation, or a depth that none of the branches handles, answers 0, which makes the
  // primitive fail.
  if (data == 0) return 0;
  ObjectHeader* a = allocVSObj(sysOop(sysArrayClass), 2);
  if (a == nullptr) return 0;
  bodyOf(a)[0] = smallIntegerFor(kind);
  bodyOf(a)[1] = data;
  return oopOf(a);
}

// 996: the display's colour description.
static oop primColourDescription(oop receiver) {
  if (!slotZeroIsBytes(receiver)) return fail(primErrGeneral, 0);
  oop d = displayColourDescription();
  return d != 0 ? d : fail(primErrGeneral, 0);
}

// 705: the bell.
static oop primBeep(oop receiver) {
  if (!slotZeroIsBytes(receiver)) return fail(primErrGeneral, 0);
  MessageBeep(1);
  return receiver;
}

// 912: the pointer to a screen point.
static oop primSetCursorPosition(oop receiver, oop point) {
  if (!slotZeroIsBytes(receiver)) return fail(primErrBadReceiver, 1);
  // The argument must be a Point whose first two slots are SmallIntegers; the error is cloned with
  // argument index 1.
  if (!isHeapObject(point) || !isKindOf(point, sysOop(sysPointClass)) || bodyWordsOf(headerOf(point)) < 2 ||
      !isSmallInteger(slotOf(point, 0)) || !isSmallInteger(slotOf(point, 1)))
    return failPrimitive(cloneErrorWith(primErrorAt(primErrBadArgument), smallIntegerFor(1)), 1);
  // Coordinates arrive in image units: at 144 DPI, (200, 100) moves the pointer to device pixel
  // (300, 150).
  SetCursorPos(scaleToDevice(int(smallIntegerValue(slotOf(point, 0)))), scaleToDevice(int(smallIntegerValue(slotOf(point, 1)))));
  return receiver;
}

// ---- Start-up ------------------------------------------------------------------------------

static RegisteredNamedObject hiDpiRecord = {"useWindowsHiDPI", uint64_t(&useWindowsHiDPI), regBoolean, 0, namedFlag, 0};

// At exit: the drawing layer's cached DCs, the memory DC and the shared palette.
static void terminateWindow() {
  // The hook is called only when the drawing layer has installed one.
  if (releaseCachedDCsHook != nullptr) releaseCachedDCsHook();
  if (sharedMemoryDC != nullptr) DeleteDC(sharedMemoryDC), sharedMemoryDC = nullptr;
  freeSharedPalette();
}

// The window system's start-up, run once where the other platform loads its GUI library
// lazily: the input state, the clipboard, the named objects, the display's primitives, and
// the other files' initialisers in the order their dependencies ask (what initWindowsGUI
// ran after the first rows is the tail of this one function).
void initGUIPrimitives() {
  initInput();
  initClipboardPrimitives();
  // Installed as the platform's exit hook, so terminateWindow runs at exit.
  pdTerminateWindow = terminateWindow;
  registerEventNamedObjects();
  // Registered only if the name is not already known, so a repeated start-up adds no duplicate.
  if (findRegisteredName(hiDpiRecord.name, strlen(hiDpiRecord.name)) == nullptr) addRegisteredNamedObject(&hiDpiRecord);
  const PrimRow rows[] = {
      cPrim(912, primSetCursorPosition, 1, "set cursor position"),
      cPrim(705, primBeep, 0, "beep"),
      cPrim(960, primResetDisplayBytes, 1, "reset display bytes"),
      cPrim(930, primResetDisplay, 0, "reset display"),
      cPrim(996, primColourDescription, 0, "colour description"),
  };
  // The rows are registered under this file's path.
  addPrimRows(rows, "src/platpc/ntDisplay.cpp");
  // The drawing layer, bitmaps and fonts start here, before the canvases.
  initGraphicsContexts();
  initFontPrimitives();
  initCanvases();
  // Drag feedback, cursors, printing and error names start here, after the canvases.
  initFeedbackPrimitives();
  initCursorPrimitives();
  initPrinterPrimitives();
}

// ---- The herald ----------------------------------------------------------------------------

static wchar_t heraldText[512];
// Non-null from a successful CreateWindowExW in pdHerald until WM_DESTROY or removeSplash.
static HWND splashWindow;
static BITMAPINFOHEADER* heraldBitmap;  // header, colour table, bits
static HPALETTE heraldPalette;
// Measured by placeHerald; paintHerald uses it to put the text under the bitmap, or to centre it
// when there is no bitmap.
static int heraldTextHeight;

static int colourCountOf(const BITMAPINFOHEADER* h) {
  // Without biClrUsed, depths under 24 get 2^bits entries (8 bits gives 256), and 24 or more gives
  // 0.
  if (h->biClrUsed != 0) return int(h->biClrUsed);
  return h->biBitCount < 24 ? 1 << h->biBitCount : 0;
}

static const uint8_t* heraldBits() {
  // The bits follow the header and 4-byte colour entries: for an 8-bit bitmap, 40 + 256 × 4 = 1064
  // bytes in.
  return reinterpret_cast<const uint8_t*>(heraldBitmap) + heraldBitmap->biSize + colourCountOf(heraldBitmap) * 4;
}

static void appendHeraldText(const wchar_t* more) {
  // A piece that would not fit in 511 units is dropped whole, leaving the text unchanged.
  if (wcslen(heraldText) + wcslen(more) < 512) wcscat(heraldText, more);
}

// The file at heraldBitmapPath: "BM", a 40-byte info header, read whole; the colour table
// moved up against the header when the bits offset leaves a gap.
static void loadHeraldBitmapFile() {
  HANDLE f = CreateFileW(heraldBitmapPath, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  if (f == INVALID_HANDLE_VALUE) {
    appendHeraldText(L"\nBitmap: ");
    appendHeraldText(heraldBitmapPath);
    appendHeraldText(L" not found");
    return;
  }
  DWORD size = GetFileSize(f, nullptr), got = 0;
  // The file must exceed 54 bytes, the 14-byte file header plus the 40-byte info header.
  auto* file = static_cast<uint8_t*>(size != INVALID_FILE_SIZE && size > 54 ? malloc(size) : nullptr);
  bool whole = file != nullptr && ReadFile(f, file, size, &got, nullptr) && got == size;
  CloseHandle(f);
  BITMAPFILEHEADER fh;
  if (whole) memcpy(&fh, file, sizeof fh);
  auto* info = whole ? reinterpret_cast<BITMAPINFOHEADER*>(file + 14) : nullptr;
  // Rejects a wrong signature, any other info-header size, a bits offset past the end, and a
  // non-positive width.
  if (!whole || fh.bfType != 0x4D42 || info->biSize != 40 || fh.bfOffBits > size || info->biWidth <= 0) {
    free(file);
    return;
  }
  int colours = colourCountOf(info);
  uint64_t bitsBytes = size - fh.bfOffBits, need = 40 + uint64_t(colours) * 4 + bitsBytes;
  // The colour table must end at or before the bits offset, or the file is dropped.
  if (14 + 40 + uint64_t(colours) * 4 > fh.bfOffBits) {
    free(file);
    return;
  }
  heraldBitmap = static_cast<BITMAPINFOHEADER*>(malloc(need));
  if (heraldBitmap != nullptr) {
    // Rebuilt as a packed DIB (header, table, bits) so heraldBits finds the bits straight after
    // the table.
    memcpy(heraldBitmap, info, 40 + colours * 4);
    memcpy(reinterpret_cast<uint8_t*>(heraldBitmap) + 40 + colours * 4, file + fh.bfOffBits, bitsBytes);
  }
  free(file);
}

// Bitmap resource 324 of the program: a packed DIB.
static bool loadHeraldBitmapResource() {
  HRSRC found = FindResourceW(moduleInstance, MAKEINTRESOURCEW(324), MAKEINTRESOURCEW(2));
  HGLOBAL loaded = found != nullptr ? LoadResource(moduleInstance, found) : nullptr;
  DWORD size = found != nullptr ? SizeofResource(moduleInstance, found) : 0;
  // The resource is copied into malloc'd memory, so WM_DESTROY frees it the same way as a bitmap
  // loaded from a file.
  if (loaded == nullptr || size < 40) return false;
  heraldBitmap = static_cast<BITMAPINFOHEADER*>(malloc(size));
  if (heraldBitmap == nullptr) return false;
  memcpy(heraldBitmap, LockResource(loaded), size);
  return true;
}

static void makeHeraldPalette() {
  int n = colourCountOf(heraldBitmap);
  // Only bitmaps with 1 to 256 table entries get a palette; a 24-bit bitmap gets none.
  if (n <= 0 || n > 256) return;
  struct {
    WORD version, count;
    PALETTEENTRY entries[256];
  } block = {0x300, WORD(n), {}};
  auto* table = reinterpret_cast<const RGBQUAD*>(reinterpret_cast<const uint8_t*>(heraldBitmap) + heraldBitmap->biSize);
  // RGBQUAD stores blue first, so the fields are taken by name into PALETTEENTRY's red-green-blue
  // order.
  for (int i = 0; i < n; i++) block.entries[i] = {table[i].rgbRed, table[i].rgbGreen, table[i].rgbBlue, 0};
  heraldPalette = CreatePalette(reinterpret_cast<LOGPALETTE*>(&block));
}

static void paintHerald(HWND window, HDC dc) {
  RECT c;
  GetClientRect(window, &c);
  RECT text = c;
  if (heraldBitmap != nullptr) {
    // A null old palette means none was selected, so there is nothing to realise or restore.
    HPALETTE old = heraldPalette != nullptr ? SelectPalette(dc, heraldPalette, FALSE) : nullptr;
    if (old != nullptr) RealizePalette(dc);
    SetDIBitsToDevice(dc, 0, 0, DWORD(heraldBitmap->biWidth), DWORD(abs(heraldBitmap->biHeight)), 0, 0, 0,
                      UINT(abs(heraldBitmap->biHeight)), heraldBits(), reinterpret_cast<BITMAPINFO*>(heraldBitmap),
                      DIB_RGB_COLORS);
    if (old != nullptr) SelectPalette(dc, old, FALSE);
    // With a bitmap, the text takes the strip under it; placeHerald sized the window to leave that
    // strip.
    text.top = c.bottom - heraldTextHeight;
  } else {
    text.top = (c.bottom - heraldTextHeight) / 2;
  }
  SetBkMode(dc, TRANSPARENT);
  DrawTextW(dc, heraldText, -1, &text, DT_WORDBREAK | DT_CENTER);
}

static void placeHerald(HWND window) {
  HDC dc = GetDC(window);
  // Text is wrapped to the bitmap's width, or to 2000 pixels without one. DT_CALCRECT answers the
  // height and sets measure.right.
  RECT measure = {0, 0, heraldBitmap != nullptr ? heraldBitmap->biWidth : 2000, 0};
  heraldTextHeight = DrawTextW(dc, heraldText, -1, &measure, DT_CALCRECT | DT_WORDBREAK | DT_CENTER);
  ReleaseDC(window, dc);
  // Without a bitmap, the window is the text plus a 20-pixel margin each way.
  int width = heraldBitmap != nullptr ? heraldBitmap->biWidth : measure.right + 20;
  int height = heraldBitmap != nullptr ? abs(heraldBitmap->biHeight) + heraldTextHeight : heraldTextHeight + 20;
  int fx = GetSystemMetrics(SM_CXDLGFRAME) + GetSystemMetrics(SM_CXBORDER);
  int fy = GetSystemMetrics(SM_CYDLGFRAME) + GetSystemMetrics(SM_CYBORDER);
  width += 2 * fx, height += 2 * fy;
  const RECT& d = virtualDesktopRect;
  // The splash is placed against virtualDesktopRect's right and bottom edges, with allowances for
  // the frame, and shown by this same call.
  SetWindowPos(window, nullptr, (d.right - width - 3 * fx) / 2, (d.bottom - height - 2 * fy - fx) / 2, width, height,
               SWP_NOZORDER | SWP_SHOWWINDOW);
}

static LRESULT CALLBACK heraldWindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  switch (message) {
    case WM_CREATE: {
      // A sound resource is played from memory without waiting; failing that, heraldSoundPath is
      // played if it is non-empty.
      HRSRC sound = FindResourceW(moduleInstance, MAKEINTRESOURCEW(326), MAKEINTRESOURCEW(326));
      HGLOBAL loaded = sound != nullptr ? LoadResource(moduleInstance, sound) : nullptr;
      if (loaded != nullptr)
        guiSeamsInUse().playSoundW(static_cast<const wchar_t*>(LockResource(loaded)), nullptr,
                                   SND_MEMORY | SND_ASYNC | SND_NODEFAULT | SND_NOWAIT);
      else if (heraldSoundPath[0] != 0)
        guiSeamsInUse().playSoundW(heraldSoundPath, nullptr, SND_FILENAME | SND_ASYNC | SND_NODEFAULT | SND_NOWAIT);
      // The bitmap comes from the resource first and the file second, only while showHerald is
      // set.
      if (engineOptions.showHerald) {
        if (!loadHeraldBitmapResource()) loadHeraldBitmapFile();
        if (heraldBitmap != nullptr) makeHeraldPalette();
      }
      SetCursor(LoadCursorW(nullptr, reinterpret_cast<LPCWSTR>(IDC_WAIT)));
      placeHerald(window);
      return 0;
    }
    case WM_ERASEBKGND: {
      // The default handling fills with the class's white brush, then the herald is drawn on top;
      // answering 1 marks the background erased.
      DefWindowProcW(window, message, wParam, lParam);
      paintHerald(window, HDC(wParam));
      return 1;
    }
    case WM_PAINT: {
      PAINTSTRUCT ps;
      HDC dc = BeginPaint(window, &ps);
      paintHerald(window, dc);
      EndPaint(window, &ps);
      return 1;
    }
    case WM_DESTROY:
      free(heraldBitmap);
      heraldBitmap = nullptr;
      if (heraldPalette != nullptr) DeleteObject(heraldPalette), heraldPalette = nullptr;
      // Clearing splashWindow makes a later removeSplash do nothing.
      splashWindow = nullptr;
      return 0;
    case WM_ACTIVATE: return 0;
    default: return DefWindowProcW(window, message, wParam, lParam);
  }
}

void removeSplash() {
  if (splashWindow == nullptr) return;
  DestroyWindow(splashWindow);
  splashWindow = nullptr;
  // Unregistering the class lets a later pdHerald register it again.
  UnregisterClassW(L"KLPXH", moduleInstance);
}

// Installed by pdHerald, so the splash goes away once the system reports ready.
static void informSystemReady() { removeSplash(); }

void pdHerald(const char* text) {
  // The first call sizes the buffer including the terminator. If it fails (n is 0), a one-unit
  // buffer is allocated, no text is converted, and the herald text comes out empty.
  int n = MultiByteToWideChar(CP_ACP, 0, text, -1, nullptr, 0);
  wchar_t* wide = static_cast<wchar_t*>(calloc(size_t(n > 0 ? n : 1), sizeof(wchar_t)));
  if (wide != nullptr && n > 0) MultiByteToWideChar(CP_ACP, 0, text, -1, wide, n);
  // Each LF preceded by CR; at most 511 units.
  int k = 0;
  // "a\nb" becomes "a\r\nb" and an existing "\r\n" is kept. The copy stops when a CR-LF pair would
  // not fit.
  for (int i = 0; wide != nullptr && wide[i] != 0 && k < 511; i++) {
    if (wide[i] == L'\n' && (i == 0 || wide[i - 1] != L'\r')) {
      if (k + 2 > 511) break;
      heraldText[k++] = L'\r';
    }
    heraldText[k++] = wide[i];
  }
  heraldText[k] = 0;
  free(wide);
  // The text is kept even with the herald off, for heraldWindowText.
  if (!engineOptions.showHerald) return;
  // "none" only turns off bitmap loading; showHerald was already checked above, so a text-only
  // splash is still created.
  if (_wcsicmp(heraldBitmapPath, L"none") == 0) engineOptions.showHerald = 0;
  pdInformSystemReady = informSystemReady;
  WNDCLASSEXW c = {};
  c.cbSize = sizeof c;
  c.style = 0x1003;
  c.lpfnWndProc = heraldWindowProc;
  c.hInstance = moduleInstance;
  c.hCursor = LoadCursorW(nullptr, reinterpret_cast<LPCWSTR>(IDC_WAIT));
  c.hbrBackground = static_cast<HBRUSH>(GetStockObject(WHITE_BRUSH));
  c.lpszClassName = L"KLPXH";
  RegisterClassExW(&c);
  // Created at zero size; placeHerald, run from WM_CREATE, sizes and shows it.
  splashWindow = CreateWindowExW(WS_EX_TOOLWINDOW | WS_EX_DLGMODALFRAME, L"KLPXH", applicationName, WS_POPUP | WS_VISIBLE,
                                 0, 0, 0, 0, nullptr, nullptr, moduleInstance, nullptr);
  if (splashWindow != nullptr) UpdateWindow(splashWindow);
}

HWND heraldWindow() { return splashWindow; }
const wchar_t* heraldWindowText() { return heraldText; }

void pdReportVersion(const char* banner, unsigned vmVersion, unsigned vmPlatform, unsigned vmRelease, unsigned vmFlags,
                     const uint8_t* sig, const uint8_t* fromId) {
  char text[1024];
  // vmFlags and fromId[3] are split into a release part (high bits plus 1) and flags (low 4 bits):
  // release 3 with vmFlags 0x25 prints "release: 3.3 flags: 5". sig and fromId must each hold 4
  // bytes.
  snprintf(text, sizeof text,
           "%s\n%s\nRelease Identification:\n\tVM   version: %u platform: %u release: %u.%u flags: %u\n"
           "\tVI   version: %d minor: %d release: %d variant: %d\n"
           "\tFrom version: %d platform: %d release: %d.%d flags: %d",
           banner, "This engine runs images made for it; see README.md.", vmVersion, vmPlatform, vmRelease,
           (vmFlags >> 4) + 1, vmFlags & 15, sig[0], sig[1], sig[2], sig[3], fromId[0], fromId[1], fromId[2],
           (fromId[3] >> 4) + 1, fromId[3] & 15);
  if (consoleMode) {
    printf("%s\n", text);
    fflush(stdout);
  } else {
    wchar_t wide[1024];
    // If the conversion fails, the message box shows an empty text.
    if (MultiByteToWideChar(CP_ACP, 0, text, -1, wide, 1024) == 0) wide[0] = 0;
    messageBoxW(nullptr, wide, L"Release identification codes", MB_OK);
  }
}
