// X11 window system: the colour cells a display's visual class calls for (a colour cube and a
// gray ramp at exact pixels of a PseudoColor map, shared cells otherwise), and the palette
// answers (primitive 996, the screen read of 1103). Owns no global record.
// Prefix: none (allocateColorCells, getUndecomposedColorPaletteEntries).
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "ext/exError.h"
#include "ext/exPrimTable.h"
#include "mman/mmAllocate.h"
#include "mman/mmRt.h"
#include "mman/mmSysOop.h"
#include "prim/prDouble.h"
#include "x11/x11.h"

#include <X11/Xatom.h>

// Minimum colormap size, red, green and blue levels, grays; the first row that fits is taken.
static const struct CubeSize {
  uint64_t minimum;
  uint16_t red, green, blue, grays;
} cubeSizes[4] = {{189, 5, 7, 5, 14}, {16, 2, 3, 2, 4}, {12, 2, 2, 2, 4}, {0, 0, 0, 0, 0}};

// The scan always stops, because the last row's minimum of 0 fits any size. For a size of 256 the
// first row fits (189 ≤ 256), giving a 5×7×5 cube of 175 cells and 14 grays. For 100 the second
// row gives 12 cells and 4 grays. For 10 the all-zero row comes back, and pseudoColorCells then
// builds no cube.
static const CubeSize& cubeSizeFor(uint64_t colormapSize) {
  int i = 0;
  while (cubeSizes[i].minimum > colormapSize) i++;
  return cubeSizes[i];
}

// The count of cube cells is the product of the level counts. For maxima of 4, 6 and 4 that is 5 ×
// 7 × 5 = 175.
static uint64_t cubeCells(const XStandardColormap& c) {
  return (c.red_max + 1) * (c.green_max + 1) * (c.blue_max + 1);
}

// A channel of cube cell i. A maximum of 0 (a colorCube resource or a standard map may give
// one) is a single level at intensity 0, as is a multiplier of 0: no division by either.
static unsigned short cubeChannel(uint64_t i, unsigned long mult, unsigned long max) {
  if (max == 0 || mult == 0) return 0;
  // Dividing by the multiplier and taking the remainder by max+1 picks out this channel's level,
  // which is then scaled onto 0..65535. With multipliers 35, 5 and 1 and maxima 4, 6 and 4, cell
  // 100 has red level 2 (32767), green level 6 (65535) and blue level 0.
  return (unsigned short)(((i / mult) % (max + 1)) * 65535 / max);
}

static XColor cubeColor(const XStandardColormap& c, uint64_t i) {
  XColor x = {};
  // The pixel is the base plus the cell index. The colour is decoded from the same index through
  // the multipliers, so for the dense layout gridCube builds, it matches markCube's pixel formula.
  x.pixel = c.base_pixel + i;
  x.red = cubeChannel(i, c.red_mult, c.red_max);
  x.green = cubeChannel(i, c.green_mult, c.green_max);
  x.blue = cubeChannel(i, c.blue_mult, c.blue_max);
  x.flags = DoRed | DoGreen | DoBlue;
  return x;
}

static unsigned short grayLevel(uint64_t k, uint64_t n) {
  // Level k of n grays is k/(n+1) of full scale, rounded. Callers pass k+1 for k below n, so black
  // and white are never produced. For n = 4, the levels run from 13107 up to 52428.
  return (unsigned short)(uint32_t)(double(k) * (65535.0 / double(n + 1)) + 0.5);
}

// Only a cell that XAllocColor grants is recorded in the node's cell table. The granted pixel is
// whatever Xlib answers, not one the caller chose.
static bool allocShared(DisplayResourceNode* node, XColor* color) {
  if (!XAllocColor(node->display, node->colormap, color)) return false;
  markColorCell(node->colorCells, color->pixel);
  return true;
}

// The result is dropped: a gray that cannot be had is simply left out.
static void allocGray(DisplayResourceNode* node, unsigned short level) {
  XColor c = {};
  c.red = c.green = c.blue = level;
  c.flags = DoRed | DoGreen | DoBlue;
  allocShared(node, &c);
}

// ---- Standard colormaps ------------------------------------------------------------------------

// The root's standard colormap of the property for our visual: one on our colormap (any with
// copyFromRGBDefaultMap), else with that resource on PseudoColor one made for a StaticColor
// visual of our size.
static bool findStandardMap(DisplayResourceNode* node, Atom property, XStandardColormap* out) {
  Display* dpy = node->display;
  XStandardColormap* maps = nullptr;
  int count = 0;
  // When the root has no such property there is nothing to free, and the answer is false.
  if (!XGetRGBColormaps(dpy, RootWindow(dpy, DefaultScreen(dpy)), &maps, &count, property)) return false;
  int copy = 0;
  // copy starts at 0, so it stays false unless the resource call sets it.
  getBooleanX11Resource(dpy, "copyFromRGBDefaultMap", "CopyFromRGBDefaultMap", &copy);
  int found = -1;
  // The first pass takes the first map made for our visual (or for visual 0). That map must be on
  // our colormap, unless copying is allowed.
  for (int i = 0; i < count && found < 0; i++)
    if ((maps[i].visualid == node->visualInfo.visualid || maps[i].visualid == 0) &&
        (maps[i].colormap == node->colormap || copy))
      found = i;
  // The second pass runs only when the first found nothing, copying is allowed and our visual is
  // PseudoColor. Only the first visual returned for each map's id is checked.
  for (int i = 0; i < count && found < 0 && copy && node->visualInfo.c_class == PseudoColor; i++) {
    XVisualInfo want = {}, *v;
    int n = 0;
    want.visualid = maps[i].visualid;
    if ((v = XGetVisualInfo(dpy, VisualIDMask, &want, &n)) == nullptr) continue;
    if (v[0].c_class == StaticColor && v[0].colormap_size == node->visualInfo.colormap_size) found = i;
    XFree(v);
  }
  // The chosen map is copied out before the list it lives in is freed.
  if (found >= 0) *out = maps[found];
  XFree(maps);
  return found >= 0;
}

static void markCube(DisplayResourceNode* node, const XStandardColormap& c) {
  // Each level combination is marked through the map's own multipliers, so standard maps with any
  // layout are covered, not only dense ones.
  for (unsigned long r = 0; r <= c.red_max; r++)
    for (unsigned long g = 0; g <= c.green_max; g++)
      for (unsigned long b = 0; b <= c.blue_max; b++)
        markColorCell(node->colorCells, c.base_pixel + r * c.red_mult + g * c.green_mult + b * c.blue_mult);
}

// ---- Exact placement -------------------------------------------------------------------------

// The read/write cells taken for the placement, ascending; released marks the ones given up
// again to be taken at their pixel.
struct HeldCells {
  // pixels is sorted ascending once it is filled. released runs parallel to it, one flag per held
  // cell.
  unsigned long* pixels;
  uint8_t* released;
  uint64_t count;
};

// A released cell was already freed and may since have been retaken at its pixel, so it is left
// alone. Setting the count to zero makes a second call do nothing.
static void freeHeld(DisplayResourceNode* node, HeldCells* held) {
  for (uint64_t i = 0; i < held->count; i++)
    if (!held->released[i]) XFreeColors(node->display, node->colormap, &held->pixels[i], 1, 0);
  held->count = 0;
}

// The longest run of consecutive pixels among the held cells in [low, high): its first index.
static uint64_t longestRun(const HeldCells* held, unsigned long low, unsigned long high, uint64_t* length) {
  // A run grows only while each pixel is one above the one before it; any pixel outside the range
  // breaks the run. Ties keep the earlier run. For held pixels 3, 4, 5, 9 and 10, the answer is
  // index 0 with length 3.
  uint64_t best = 0, bestLength = 0, start = 0, run = 0;
  for (uint64_t i = 0; i < held->count; i++) {
    unsigned long p = held->pixels[i];
    if (p < low || p >= high) { run = 0; continue; }
    // The run > 0 test also keeps the read of the previous pixel inside the array.
    if (run > 0 && p == held->pixels[i - 1] + 1) run++;
    else start = i, run = 1;
    if (run > bestLength) best = start, bestLength = run;
  }
  *length = bestLength;
  return best;
}

// The held pixels are sorted and have no repeats. So the n entries from the first pixel at or
// above first must be exactly first..first+n-1. A request of n = 0 always passes.
static bool heldStretch(const HeldCells* held, unsigned long first, uint64_t n) {
  uint64_t i = 0;
  while (i < held->count && held->pixels[i] < first) i++;
  for (uint64_t k = 0; k < n; k++)
    if (i + k >= held->count || held->pixels[i + k] != first + k) return false;
  return true;
}

// Where the cube and then the grays go among the held cells; false when they do not fit.
static bool placeCubeAndGrays(const HeldCells* held, XStandardColormap* cube, unsigned long* grayStart,
                              uint64_t grays) {
  uint64_t cells = cubeCells(*cube), length;
  // The cube keeps its own base when all of its pixels are held. Otherwise it moves to the top of
  // the longest held run. For a run of 40..239 and 175 cells, the base becomes 65.
  if (!heldStretch(held, cube->base_pixel, cells)) {
    uint64_t at = longestRun(held, 0, ~0ul, &length);
    if (length < cells) return false;
    // Taking the top of the run leaves its lower part free for grays that may fit below the cube.
    cube->base_pixel = held->pixels[at + length - cells];
  }
  if (grays == 0) return true;
  unsigned long cubeEnd = cube->base_pixel + cells;
  // Both ranges are half-open, so a gray range that ends exactly at the cube's base does not
  // overlap it.
  bool overlaps = *grayStart < cubeEnd && *grayStart + grays > cube->base_pixel;
  if (!overlaps && heldStretch(held, *grayStart, grays)) return true;
  // The grays are sought below the cube first and only then above its end. They also take the top
  // of whichever run holds them.
  uint64_t at = longestRun(held, 0, cube->base_pixel, &length);
  if (length < grays) at = longestRun(held, cubeEnd, ~0ul, &length);
  if (length < grays) return false;
  *grayStart = held->pixels[at + length - grays];
  return true;
}

// The colour at exactly its pixel: the held cell there is let go and taken again shared, or,
// when Xlib answers another pixel, as a private cell that is given the colour.
static bool allocAtPixel(DisplayResourceNode* node, HeldCells* held, XColor color) {
  Display* dpy = node->display;
  unsigned long want = color.pixel;
  // lower_bound needs the sorted pixels. A pixel that is not held, or was already given up (for
  // example, a gray inside the cube), cannot be placed.
  unsigned long* slot = std::lower_bound(held->pixels, held->pixels + held->count, want);
  if (slot == held->pixels + held->count || *slot != want || held->released[slot - held->pixels]) return false;
  // The private cell is freed first, so that the shared allocation may land on this very pixel.
  XFreeColors(dpy, node->colormap, slot, 1, 0);
  held->released[slot - held->pixels] = 1;
  if (XAllocColor(dpy, node->colormap, &color) && color.pixel == want) return markColorCell(node->colorCells, want), true;
  // A shared cell at the wrong pixel is given back before trying a private cell.
  if (color.pixel != want) XFreeColors(dpy, node->colormap, &color.pixel, 1, 0);
  unsigned long cell;
  // A single private cell is asked for. It is useful only when the server hands back the pixel
  // just freed.
  if (!XAllocColorCells(dpy, node->colormap, False, nullptr, 0, &cell, 1)) return false;
  if (cell != want) {
    XFreeColors(dpy, node->colormap, &cell, 1, 0);
    return false;
  }
  color.pixel = want;
  color.flags = DoRed | DoGreen | DoBlue;
  // The flags make all three channels get written into the private cell.
  XStoreColor(dpy, node->colormap, &color);
  markColorCell(node->colorCells, want);
  return true;
}

static bool takeHeldCells(DisplayResourceNode* node, HeldCells* held) {
  uint64_t size = (uint64_t)node->visualInfo.colormap_size;
  // Both buffers get at least one slot, so a zero colormap size asks for no zero-sized block.
  // calloc leaves every released flag clear.
  held->pixels = (unsigned long*)malloc(sizeof(unsigned long) * (size > 0 ? size : 1));
  held->released = (uint8_t*)calloc(size > 0 ? size : 1, 1);
  held->count = 0;
  if (held->pixels == nullptr || held->released == nullptr) return false;
  // This grabs the most private cells the server will give, counting down from the whole map. With
  // 40 of 256 cells already taken elsewhere, the first request that succeeds is for 216. On
  // failure the buffers stay allocated, for the caller to free.
  for (uint64_t n = size; n >= 1; n--)
    if (XAllocColorCells(node->display, node->colormap, False, nullptr, 0, held->pixels, (unsigned)n)) {
      held->count = n;
      // Sorting is what longestRun, heldStretch and lower_bound rely on.
      std::sort(held->pixels, held->pixels + n);
      return true;
    }
  return false;
}

static bool placeExactly(DisplayResourceNode* node, HeldCells* held, XStandardColormap* cube,
                         unsigned long* grayStart, const unsigned short* ramp, uint64_t grays) {
  if (!takeHeldCells(node, held)) return false;
  // This is a quick reject when the cube and grays together need more cells than are held.
  if (grays + cubeCells(*cube) > held->count || !placeCubeAndGrays(held, cube, grayStart, grays)) return false;
  // The cube goes first and then the grays. The first pixel that cannot be placed abandons the
  // whole placement.
  for (uint64_t i = 0; i < cubeCells(*cube); i++)
    if (!allocAtPixel(node, held, cubeColor(*cube, i))) return false;
  for (uint64_t k = 0; k < grays; k++) {
    XColor g = {};
    g.pixel = *grayStart + k;
    g.red = g.green = g.blue = ramp[k];
    if (!allocAtPixel(node, held, g)) return false;
  }
  return true;
}

// The cube and the ramp at their pixels; failing that, shared cells wherever Xlib puts them.
static void allocateCube(DisplayResourceNode* node, XStandardColormap cube, unsigned long grayStart,
                         const unsigned short* ramp, uint64_t grays) {
  // held starts empty, so the cleanup below copes with a failure before any buffer exists.
  HeldCells held = {nullptr, nullptr, 0};
  // The placement may move the cube's base and the gray start. The fallback only uses the cube's
  // colours, which do not depend on the base.
  bool placed = placeExactly(node, &held, &cube, &grayStart, ramp, grays);
  // After a failed placement every mark in the table is cleared, including those for cells already
  // placed.
  if (!placed && held.pixels != nullptr)
    memset(node->colorCells, 0, ((uint64_t)node->visualInfo.colormap_size + 7) / 8);
  // On either outcome the held private cells not given up go back to the server. On success the
  // placed cells stay, having been retaken at their pixels.
  freeHeld(node, &held);
  free(held.pixels);
  free(held.released);
  if (placed) return;
  // In the fallback the grays come before the cube, each shared wherever Xlib puts it, and
  // failures are ignored.
  for (uint64_t k = 0; k < grays; k++) allocGray(node, ramp[k]);
  for (uint64_t i = 0; i < cubeCells(cube); i++) {
    XColor c = cubeColor(cube, i);
    allocShared(node, &c);
  }
}

// ---- By visual class -------------------------------------------------------------------------

static void blackAndWhite(DisplayResourceNode* node) {
  Display* dpy = node->display;
  // The screen's black and white pixels are marked only when this node uses the default colormap.
  if (node->colormap != DefaultColormap(dpy, DefaultScreen(dpy))) return;
  markColorCell(node->colorCells, BlackPixel(dpy, DefaultScreen(dpy)));
  markColorCell(node->colorCells, WhitePixel(dpy, DefaultScreen(dpy)));
}

static void staticCells(DisplayResourceNode* node) {
  XStandardColormap map;
  if (findStandardMap(node, XA_RGB_DEFAULT_MAP, &map) && map.colormap == node->colormap) markCube(node, map);
  // Each pixel's present colour is asked for again as a shared colour, so the cell that answers
  // gets marked.
  for (long p = 0; p < node->visualInfo.colormap_size; p++) {
    XColor c = {};
    c.pixel = (unsigned long)p;
    XQueryColor(node->display, node->colormap, &c);
    allocShared(node, &c);
  }
  blackAndWhite(node);
}

static void grayScaleCells(DisplayResourceNode* node) {
  long size = node->visualInfo.colormap_size;
  // The step spreads one level per cell over 0..65535. For 16 cells it is 4369. One cell or none
  // gives a step of 0.
  double step = size > 1 ? 65535.0 / double(size - 1) : 0;
  XStandardColormap map;
  // With a gray map present, one rounded level is taken per map level, but only for levels whose
  // pixel lies inside the colormap.
  if (findStandardMap(node, XA_RGB_GRAY_MAP, &map)) {
    for (unsigned long i = 0; i <= map.red_max; i++)
      if (i * map.red_mult + map.base_pixel < (unsigned long)size) allocGray(node, (unsigned short)(double(i) * step + 0.5));
    return;
  }
  // Without a map, each cell gets one level, truncated rather than rounded.
  for (long i = 0; i < size; i++) allocGray(node, (unsigned short)(double(i) * step));
}

static void directColorCells(DisplayResourceNode* node) {
  unsigned long masks[3] = {node->visualInfo.red_mask, node->visualInfo.green_mask, node->visualInfo.blue_mask};
  static const char flags[3] = {DoRed, DoGreen, DoBlue};
  for (int ch = 0; ch < 3; ch++) {
    unsigned long m = masks[ch];
    while (m != 0 && !(m & 1)) m >>= 1;
    // A channel wider than 16 bits cannot be expressed in an XColor, so it is fatal.
    if (m > 65535) REPORT_ERROR("Colormap stimulus mask is invalid (out of range).", errCausePlatform | errFatal);
    for (unsigned long i = 0; i < m; i++) {
      XColor c = {};
      unsigned short v = (unsigned short)(double(i) * (65535.0 / double(m)) + 0.5);
      c.red = c.green = c.blue = v;
      // The flag limits each request to the one channel being filled.
      c.flags = flags[ch];
      // The results are neither checked nor recorded, since DirectColor gets no cell table.
      XAllocColor(node->display, node->colormap, &c);
    }
  }
}

// The "colorCube" resource: "red_max, red_mult, green_max, green_mult, blue_max, blue_mult,
// base; gray start, gray count", taken when it fits the colormap.
static bool cubeFromResource(DisplayResourceNode* node, XStandardColormap* cube, unsigned long* grayStart,
                             unsigned long* grays) {
  XrmRepresentation type;
  XrmValue v;
  // Only a string value is parsed.
  if (!getX11Resource(node->display, "colorCube", "ColorCube", &type, &v) || type != x11StringQuark || v.addr == nullptr)
    return false;
  unsigned long f[9];
  // An example of the string is "4, 35, 6, 5, 4, 1, 81; 67, 14". Anything other than all nine
  // numbers rejects it.
  if (sscanf(v.addr, "%lu, %lu, %lu, %lu, %lu, %lu, %lu; %lu, %lu", &f[0], &f[1], &f[2], &f[3], &f[4], &f[5], &f[6],
             &f[7], &f[8]) != 9)
    return false;
  unsigned long size = (unsigned long)node->visualInfo.colormap_size;
  // The largest cube offset, the sum of each maximum times its multiplier, and the end of the gray
  // range must both lie below the colormap size. For the example above, on 256 cells, these are
  // 174 and 81.
  if (f[0] * f[1] + f[2] * f[3] + f[4] * f[5] >= size || f[7] + f[8] >= size) return false;
  *cube = XStandardColormap{node->colormap, f[0], f[1], f[2], f[3], f[4], f[5], f[6], node->visualInfo.visualid, 0};
  *grayStart = f[7], *grays = f[8];
  return true;
}

static void gridCube(const CubeSize& row, unsigned long size, XStandardColormap* cube, unsigned long* grayStart) {
  unsigned long cells = (unsigned long)row.red * row.green * row.blue;
  // In the dense layout red is the most significant level and blue the least, so a cell's index is
  // r·green·blue + g·blue + b.
  cube->red_max = row.red - 1u, cube->red_mult = (unsigned long)row.green * row.blue;
  cube->green_max = row.green - 1u, cube->green_mult = row.blue;
  cube->blue_max = row.blue - 1u, cube->blue_mult = 1;
  // The cube sits at the top of the colormap, with its grays just below it. For 256 cells and the
  // first row, the cube covers 81..255 and the grays 67..80.
  cube->base_pixel = size - cells;
  *grayStart = cube->base_pixel - row.grays;
}

static bool isGrayPixel(Display* dpy, Colormap cmap, unsigned long p, unsigned short* level) {
  XColor c = {};
  c.pixel = p;
  XQueryColor(dpy, cmap, &c);
  *level = c.red;
  // A gray has three equal channels and is neither black nor white. The level is reported even
  // when the pixel is not gray.
  return c.red == c.green && c.green == c.blue && c.red != 0 && c.red != 65535;
}

// The longest run of gray pixels in [low, high) of the map's colormap (ties to the later one).
static void grayRun(Display* dpy, Colormap cmap, unsigned long low, unsigned long high, unsigned long* start,
                    unsigned long* length) {
  *start = low, *length = 0;
  unsigned long runStart = low, run = 0;
  unsigned short level;
  for (unsigned long p = low; p < high; p++) {
    if (isGrayPixel(dpy, cmap, p, &level)) {
      if (run++ == 0) runStart = p;
      // Because the test is ≥, a tie goes to the later run. With grays at 2..4 and at 10..12, the
      // answer is start 10 with length 3.
      if (run >= *length) *start = runStart, *length = run;
    } else {
      run = 0;
    }
  }
}

// A default standard map exists: its cube, and the grays found beside it.
static uint64_t cubeFromStandardMap(DisplayResourceNode* node, XStandardColormap map) {
  Display* dpy = node->display;
  unsigned long size = (unsigned long)node->visualInfo.colormap_size;
  unsigned long lowStart, lowLength, highStart, highLength;
  // The grays are sought both below the cube and above its end.
  grayRun(dpy, map.colormap, 0, map.base_pixel, &lowStart, &lowLength);
  grayRun(dpy, map.colormap, map.base_pixel + cubeCells(map), size, &highStart, &highLength);
  // A tie between the two sides keeps the lower run.
  unsigned long start = highLength > lowLength ? highStart : lowStart;
  unsigned long length = highLength > lowLength ? highLength : lowLength;
  // A lone gray pixel is not treated as a ramp.
  if (length == 1) length = 0;
  unsigned short ramp[256];
  // The length is capped to fit the ramp array, and the levels are then read back into it.
  if (length > 256) length = 256;
  for (unsigned long k = 0; k < length; k++) isGrayPixel(dpy, map.colormap, start + k, &ramp[k]);
  // On our own colormap the cells already hold these colours, so they are only marked and the
  // grays taken shared.
  if (map.colormap == node->colormap) {
    markCube(node, map);
    for (unsigned long k = 0; k < length; k++) allocGray(node, ramp[k]);
    return length;
  }
  // A map from another colormap is retargeted to ours, and its cube and grays are rebuilt at the
  // same pixels.
  map.colormap = node->colormap, map.visualid = node->visualInfo.visualid, map.killid = 0;
  allocateCube(node, map, start, ramp, length);
  return length;
}

static void pseudoColorCells(DisplayResourceNode* node) {
  unsigned long size = (unsigned long)node->visualInfo.colormap_size, grayStart = 0, grays = 0;
  XStandardColormap cube = {}, map;
  unsigned short ramp[256];
  // The row is chosen once. The grid path uses it, and so does the count of extra grays beside a
  // standard map.
  const CubeSize& row = cubeSizeFor(size);
  if (cubeFromResource(node, &cube, &grayStart, &grays)) {
    if (grays > 256) grays = 256;
    // The ramp is filled from level 1 upward, so neither black nor white is in it.
    for (unsigned long k = 0; k < grays; k++) ramp[k] = grayLevel(k + 1, grays);
    allocateCube(node, cube, grayStart, ramp, grays);
  } else if (!findStandardMap(node, XA_RGB_DEFAULT_MAP, &map)) {
    // A zero row means fewer than 12 cells, and no cube is built.
    if (row.minimum != 0) {
      cube.colormap = node->colormap, cube.visualid = node->visualInfo.visualid;
      gridCube(row, size, &cube, &grayStart);
      for (unsigned long k = 0; k < row.grays; k++) ramp[k] = grayLevel(k + 1, row.grays);
      allocateCube(node, cube, grayStart, ramp, row.grays);
    }
  } else {
    uint64_t found = cubeFromStandardMap(node, map);
    // The extra count is three quarters of the row's grays, truncated: 14 gives 10. They are added
    // only when the standard map brought fewer grays than that.
    uint64_t extra = (uint64_t)(0.75 * row.grays);
    if (double(extra) > double(found))
      for (uint64_t k = 0; k < extra; k++) allocGray(node, grayLevel(k + 1, extra));
  }
  blackAndWhite(node);
}

void allocateColorCells(DisplayResourceNode* node) {
  int c = node->visualInfo.c_class;
  // A negative colormap size from the server is fatal.
  if (node->visualInfo.colormap_size < 0) REPORT_ERROR("Colormap size is invalid (negative).", errCausePlatform | errFatal);
  // TrueColor needs no cells and gets no cell table.
  if (c == TrueColor) return;
  if (c == DirectColor) return directColorCells(node);
  // The table keeps one bit per colormap cell, rounded up to bytes: 256 cells take 32 bytes.
  node->colorCells = (uint8_t*)calloc(((uint64_t)node->visualInfo.colormap_size + 7) / 8, 1);
  if (node->colorCells == nullptr) REPORT_ERROR("Unable to allocate space for colorcell status table.", errCausePlatform | errFatal);
  if (c == StaticGray || c == StaticColor) staticCells(node);
  else if (c == GrayScale) grayScaleCells(node);
  else pseudoColorCells(node);
}

// ---- Palettes --------------------------------------------------------------------------------

oop newX11Array(uint64_t slots) {
  // The answer is 0 when the allocation fails, and every caller checks for this.
  ObjectHeader* h = allocVSObj(sysOop(sysArrayClass), slots);
  return h != nullptr ? oopOf(h) : 0;
}

void x11ArrayPut(oop array, uint64_t index, oop value) {
  // The index must be below the array's slot count. Each store is followed by the store check on
  // the array's header.
  bodyOf(headerOf(array))[index] = value;
  STORE_CHECK(headerOf(array), value);
}

// One colour as three Doubles in 0..1; servers that keep 8 bits a channel answer 0xFF00 for
// white, and their channels are their high bytes.
static oop paletteEntry(const XColor& c, bool highBytes) {
  oop rgb = newX11Array(3);
  if (rgb == 0) return 0;
  const unsigned short channels[3] = {c.red, c.green, c.blue};
  for (int k = 0; k < 3; k++) {
    // White of 0xFF00 gives 1.0 when high bytes are used, against about 0.9961 when it is scaled
    // over 65535.
    double v = highBytes ? double(channels[k] >> 8) / 255.0 : double(channels[k]) / 65535.0;
    oop d = newDoubleBox(v);
    // A failure partway through drops the partly filled array and answers 0.
    if (d == 0) return 0;
    x11ArrayPut(rgb, (uint64_t)k, d);
  }
  return rgb;
}

static bool whiteIsHighBytes(Display* dpy, Colormap cmap) {
  XColor w = {};
  w.pixel = WhitePixel(dpy, DefaultScreen(dpy));
  XQueryColor(dpy, cmap, &w);
  // The default screen's white pixel is read in the given colormap.
  return w.red == 0xFF00 && w.green == 0xFF00 && w.blue == 0xFF00;
}

// {0, entries}: nil for a pixel the bitmap (when given) does not hold, else its colour.
oop getUndecomposedColorPaletteEntries(Display* display, Colormap colormap, uint64_t size, const uint8_t* bitmap) {
  oop entries = newX11Array(size);
  if (entries == 0) return 0;
  bool highBytes = whiteIsHighBytes(display, colormap);
  XColor batch[256];
  // Pixels are queried in batches of at most 256, the size of the batch array. A size of 300 takes
  // a batch of 256 and then one of 44.
  for (uint64_t first = 0; first < size; first += 256) {
    int n = (int)std::min<uint64_t>(256, size - first);
    for (int k = 0; k < n; k++) batch[k].pixel = first + (uint64_t)k;
    XQueryColors(display, colormap, batch, n);
    for (int k = 0; k < n; k++) {
      uint64_t p = first + (uint64_t)k;
      // The bitmap is read least significant bit first: pixel p is bit p&7 of byte p>>3.
      if (bitmap != nullptr && !((bitmap[p >> 3] >> (p & 7)) & 1)) continue;
      oop e = paletteEntry(batch[k], highBytes);
      // Any failed allocation drops the whole answer.
      if (e == 0) return 0;
      x11ArrayPut(entries, p, e);
    }
  }
  oop answer = newX11Array(2);
  if (answer == 0) return 0;
  // Tag 0 marks the entry form, where the mask form uses 1.
  x11ArrayPut(answer, 0, smallIntegerFor(0));
  x11ArrayPut(answer, 1, entries);
  return answer;
}

// A zero mask answers 0, since the builtin is undefined for zero.
static int trailingZeros(unsigned long mask) { return mask == 0 ? 0 : __builtin_ctzl(mask); }

// Primitive 996: {1, {shifts and maxima}} for TrueColor and DirectColor, else the entries.
static oop primColorPalette(oop receiver) {
  DisplayResourceNode* node = nodeOfReceiver(receiver);
  if (node == nullptr) return x11Fail(primErrGeneral, 0);
  const XVisualInfo& v = node->visualInfo;
  oop answer;
  if (v.c_class == TrueColor || v.c_class == DirectColor) {
    // The pair is allocated only once the shifts array exists, so one test covers both failures.
    oop shifts = newX11Array(6), pair = shifts != 0 ? newX11Array(2) : 0;
    if (pair == 0) return x11Fail(primErrGeneral, 0);
    const unsigned long masks[3] = {v.red_mask, v.green_mask, v.blue_mask};
    for (int k = 0; k < 3; k++) {
      // Each channel gives a shift and a maximum in turn. A red mask of 0xFF0000 gives shift 16
      // and maximum 255.
      int s = trailingZeros(masks[k]);
      x11ArrayPut(shifts, 2 * (uint64_t)k, smallIntegerFor(s));
      x11ArrayPut(shifts, 2 * (uint64_t)k + 1, smallIntegerFor((int64_t)(masks[k] >> s)));
    }
    x11ArrayPut(pair, 0, smallIntegerFor(1));
    x11ArrayPut(pair, 1, shifts);
    answer = pair;
  } else {
    // The node's cell table serves as the bitmap. On an error, 0 is answered here and turned into
    // a failure below.
    answer = getUndecomposedColorPaletteEntries(node->display, node->colormap, (uint64_t)v.colormap_size, node->colorCells);
  }
  return answer != 0 ? answer : x11Fail(primErrGeneral, 0);
}

void initColorPalettePrimitive() {
  // This registers the palette answer under primitive 996.
  const PrimRow rows[] = {cPrim(996, primColorPalette, 0, "color palette")};
  addPrimRows(rows, "src/x11/x11Color.cpp");
}
