// Windows window system: the host event queue between the command-window thread (where every
// VM window's procedure runs) and the VM thread, the window procedures that turn messages
// into events, and the private messages through which the VM thread has windows changed on
// their own thread. Owns hostEventQueue, the button/modifier mask and the procedure's flags.
// Prefix: none (postHostEvent, drainHostEvents, vmWindowProc, sendToWindowThread, ...).
#include "platpc/ntCanvas.h"

#include "ext/exError.h"
#include "ext/exOption.h"
#include "ext/exRequest.h"
#include "ext/platform.h"
#include "platpc/ntMain.h"
#include "prim/prEnviron.h"
#include "prim/prInQueue.h"

// ---- The queue -----------------------------------------------------------------------------

static HostEvent hostEventQueue[hostEventCapacity];
// Number of events stored in hostEventQueue, from 0 up to hostEventCapacity; only
// initHostEventQueue and drainHostEvents set it back to 0.
static int hostEventFill;
// A semaphore with initial and maximum count 1, used as the lock between the window thread that
// posts and the VM thread that drains.
static HANDLE hostEventSemaphore;

// Waits in 50 ms slices and yields with Sleep(0) between them; returns only once the single count
// has been taken.
static void lockQueue() {
  while (WaitForSingleObject(hostEventSemaphore, 50) != WAIT_OBJECT_0) Sleep(0);
}
// Gives back the one count so the other thread's lockQueue can return.
static void unlockQueue() { ReleaseSemaphore(hostEventSemaphore, 1, nullptr); }

// Empties the queue but creates the semaphore only on the first call, so later calls keep the same
// handle; answers 1 when the lock exists and 0 when creating it failed.
int initHostEventQueue() {
  hostEventFill = 0;
  if (hostEventSemaphore == nullptr) hostEventSemaphore = CreateSemaphoreW(nullptr, 1, 1, nullptr);
  return hostEventSemaphore != nullptr ? 1 : 0;
}

// A full queue drops the event: the producer is a window procedure and must not wait for
// the VM thread. The request is raised all the same so the VM drains soon.
void postHostEvent(const HostEvent* event) {
  lockQueue();
  // The event is copied by value, so callers may pass a local that goes out of scope right after.
  if (hostEventFill < hostEventCapacity) hostEventQueue[hostEventFill++] = *event;
  unlockQueue();
  asyncSetRequest(requestInput, 2, 0);
}

// A snapshot of the fill at the moment of the call; a post on the window thread can change it
// right after.
int hostEventCount() { return hostEventFill; }

// Hands each stored event to deliver in posting order while holding the lock, then empties the
// queue. deliver must not post, because the semaphore's single count is already taken and
// lockQueue would never return.
void drainHostEvents(void (*deliver)(const HostEvent*)) {
  lockQueue();
  for (int i = 0; i < hostEventFill; i++) deliver(&hostEventQueue[i]);
  hostEventFill = 0;
  unlockQueue();
}

// Key events go through extendedQueueNewAscii with their key, state and down flag; every other
// kind goes through queueTypedEvent with the five coordinate fields.
void deliverHostEvent(const HostEvent* e) {
  int64_t kind = smallIntegerValue(e->kind);
  if (kind == hevKeyDown || kind == hevKeyUp) {
    // The time is widened as unsigned 32 bits, so a message time of -1 arrives as 4294967295
    // rather than as a negative number.
    extendedQueueNewAscii(nullptr, e->window, uint64_t(uint32_t(e->time)), e->x, e->y, e->x2, e->y2,
                          kind == hevKeyDown, e->extra, e->key, e->state, &e->raw);
    return;
  }
  int32_t fields[5] = {e->x, e->y, e->x2, e->y2, e->extra};
  queueTypedEvent(nullptr, e->kind, e->window, uint64_t(uint32_t(e->time)), fields, e->state, &e->raw);
}

// Answers 0 for a window that has no record, as during WM_NCCREATE before the record is stored or
// after WM_DESTROY clears it.
static int32_t windowIdOf(HWND window) {
  WindowRecord* r = windowRecordOf(window);
  return r != nullptr ? r->windowId : 0;
}

// Without a MSG the raw part keeps the zeros of the caller's initialization.
static void fillRaw(HostEvent* e, const MSG* raw) {
  if (raw == nullptr) return;
  e->raw.windowId = windowIdOf(raw->hwnd);
  e->raw.message = int32_t(raw->message);
  e->raw.wParam = uint64_t(raw->wParam);
  e->raw.lParam = uint64_t(raw->lParam);
}

// The event starts zeroed; with fields5 null the coordinates and extra stay 0. The window id is
// zero-extended to 64 bits.
void makeHostEvent(HWND window, int kind, int32_t time, const int32_t* fields5, uint64_t state, const MSG* raw) {
  HostEvent e = {};
  e.window = uint64_t(uint32_t(windowIdOf(window)));
  e.kind = smallIntegerFor(kind);
  e.time = time;
  if (fields5 != nullptr) e.x = fields5[0], e.y = fields5[1], e.x2 = fields5[2], e.y2 = fields5[3], e.extra = fields5[4];
  e.state = state;
  fillRaw(&e, raw);
  postHostEvent(&e);
}

// Like makeHostEvent, but the kind comes from isDown and the modifier mask travels in extra,
// beside the key and state values.
void makeKeyEvent(HWND window, int32_t time, int32_t x, int32_t y, int32_t x2, int32_t y2, int isDown,
                  uint32_t mask, uint64_t key, uint64_t state, const MSG* raw) {
  int32_t fields[5] = {x, y, x2, y2, int32_t(mask)};
  HostEvent e = {};
  e.window = uint64_t(uint32_t(windowIdOf(window)));
  e.kind = smallIntegerFor(isDown ? hevKeyDown : hevKeyUp);
  e.time = time;
  e.x = fields[0], e.y = fields[1], e.x2 = fields[2], e.y2 = fields[3], e.extra = fields[4];
  e.key = key;
  e.state = state;
  fillRaw(&e, raw);
  postHostEvent(&e);
}

// ---- The VM thread's side ------------------------------------------------------------------

// Events queued before the change are delivered before its effects.
LRESULT sendToWindowThread(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  pdSynchronizeInput();
  // Clearing the last error lets a caller tell a failed send from a procedure that answered 0.
  SetLastError(0);
  return SendMessageW(window, message, wParam, lParam);
}

// ---- The window procedure's state (command-window thread only) ----------------------------

uint32_t buttonMask;
// The window that last took activation through WM_ACTIVATE or WM_CHILDACTIVATE; cleared when it is
// destroyed, and used to place the pointer-resync event.
HWND activeVMWindow;
// While nonzero, WM_ERASEBKGND falls through to DefWindowProcW instead of filling the background.
int dragFeedbackRunning;
// pointerResyncPending is set on activation and consumed by the next WM_MOUSEMOVE; inSizeMove
// defers exposes; applicationActive follows WM_ACTIVATEAPP; buttonsSwapped is refreshed from
// SM_SWAPBUTTON on activation; fullWindowDrag follows the system setting.
static int pointerResyncPending, inSizeMove, applicationActive, buttonsSwapped, fullWindowDrag = 1;
// When 0 and full-window drag is on, exposes during a size or move are collected and sent once at
// its end.
static uint32_t repaintDuringResizeOrMove = 1;

// Publishes the flag by name as a boolean; the flag's address is stored as an integer.
static RegisteredNamedObject repaintRecord = {"RepaintDuringResizeOrMove", uint64_t(&repaintDuringResizeOrMove),
                                              regBoolean, 0, namedFlag, 0};

// Adds the record only when no object of that name is registered, so repeated calls add no
// duplicate.
void registerEventNamedObjects() {
  if (findRegisteredName(repaintRecord.name, strlen(repaintRecord.name)) == nullptr) addRegisteredNamedObject(&repaintRecord);
}

// x and y are client coordinates, x2 and y2 the same point on the screen.
struct PointerPlace {
  int32_t x, y, x2, y2;
};

// Reads the cursor through the GUI seams and converts it to client coordinates; with scaled set,
// all four values pass through scaleFromDevice. If the read fails, the screen point stays at (0,
// 0).
static PointerPlace pointerOf(HWND window, bool scaled) {
  POINT screen = {0, 0};
  guiSeamsInUse().getCursorPos(&screen);
  POINT client = screen;
  ScreenToClient(window, &client);
  if (!scaled) return {client.x, client.y, screen.x, screen.y};
  return {scaleFromDevice(client.x), scaleFromDevice(client.y), scaleFromDevice(screen.x), scaleFromDevice(screen.y)};
}

static PointerPlace pointerFromLParam(HWND window, LPARAM lParam) {
  // The casts to short keep negative words: a captured pointer 5 pixels left of the client area
  // gives LOWORD 0xFFFB, read as -5.
  POINT client = {short(LOWORD(lParam)), short(HIWORD(lParam))};
  POINT screen = client;
  ClientToScreen(window, &screen);
  return {scaleFromDevice(client.x), scaleFromDevice(client.y), scaleFromDevice(screen.x), scaleFromDevice(screen.y)};
}

// For each modifier: its virtual key, the key code the image receives and its bit in buttonMask.
static const struct {
  int virtualKey;
  int keyCode;
  uint32_t bit;
} modifierKeys[3] = {{VK_SHIFT, 0x2000F, maskShift}, {VK_CONTROL, 0x20011, maskCtrl}, {VK_MENU, 0x20015, maskAlt}};

// Modifier keys reach the image as synthetic key events, whatever message revealed them.
static void syncModifiers(HWND window, int32_t time, const PointerPlace& p, const MSG* raw) {
  // Only a key whose state differs from buttonMask posts an event, and its bit is flipped first,
  // so the event's mask already shows the new state. For example, Shift held while buttonMask is 0
  // sets maskShift and posts a key-down with code 0x2000F.
  for (const auto& m : modifierKeys) {
    bool down = (guiSeamsInUse().getKeyState(m.virtualKey) & 0x8000) != 0;
    if (down == ((buttonMask & m.bit) != 0)) continue;
    buttonMask ^= m.bit;
    makeKeyEvent(window, time, p.x, p.y, p.x2, p.y2, down, buttonMask, smallIntegerFor(m.keyCode), smallIntegerFor(0), raw);
  }
}

// Reads the physical state at the moment of the call rather than from the message queue; left and
// right are swapped back when the buttons are swapped, so the mask names the logical buttons.
static uint32_t readAsyncButtonState() {
  auto down = [](int vk) { return (guiSeamsInUse().getAsyncKeyState(vk) & 0x8000) != 0; };
  uint32_t mask = 0;
  if (down(buttonsSwapped ? VK_RBUTTON : VK_LBUTTON)) mask |= maskLeft;
  if (down(VK_MBUTTON)) mask |= maskMiddle;
  if (down(buttonsSwapped ? VK_LBUTTON : VK_RBUTTON)) mask |= maskRight;
  if (down(VK_SHIFT)) mask |= maskShift;
  if (down(VK_CONTROL)) mask |= maskCtrl;
  if (down(VK_MENU)) mask |= maskAlt;
  return mask;
}

// Virtual keys that reach the image as key codes.
static int keyCodeOf(WPARAM vk) {
  switch (vk) {
    case VK_HOME: return 0x20001;
    case VK_LEFT: return 0x20002;
    case VK_RIGHT: return 0x20003;
    case VK_UP: return 0x20004;
    case VK_DOWN: return 0x20005;
    case VK_PRIOR: return 0x20006;
    case VK_NEXT: return 0x20007;
    case VK_END: return 0x20008;
    case VK_INSERT: return 0x2000E;
    case VK_HELP: return 0x20017;
    case VK_NUMLOCK: return 0x2001B;
    default: return vk >= VK_F1 && vk <= VK_F24 ? int(0x20020 + (vk - VK_F1)) : 0;
  }
}

// An exact, case-sensitive match; GetClassNameW truncates to 15 units, and a null window answers
// false.
static bool isClass(HWND window, const wchar_t* name) {
  wchar_t buffer[16];
  return window != nullptr && GetClassNameW(window, buffer, 16) > 0 && wcscmp(buffer, name) == 0;
}

// An hevOther event with time 0, no fields and only the raw message filled in.
static void postRaw(HWND window, const MSG* raw) { makeHostEvent(window, hevOther, 0, nullptr, smallIntegerFor(0), raw); }

// The state is the current buttonMask; extra is the mask or the button number, depending on the
// caller.
static void postPointerEvent(HWND window, int kind, int32_t time, const PointerPlace& p, int32_t extra, const MSG* raw) {
  int32_t fields[5] = {p.x, p.y, p.x2, p.y2, extra};
  makeHostEvent(window, kind, time, fields, smallIntegerFor(buttonMask), raw);
}

// Posts the client origin in screen coordinates and the client size, all scaled, and stores the
// same four values in the record so it matches what the image was told.
static void postMoveSize(HWND window, WindowRecord* r, int32_t time, const MSG* raw) {
  RECT c;
  GetClientRect(window, &c);
  POINT origin = {0, 0};
  ClientToScreen(window, &origin);
  int32_t fields[5] = {scaleFromDevice(origin.x), scaleFromDevice(origin.y), scaleFromDevice(c.right), scaleFromDevice(c.bottom), 0};
  if (r != nullptr) r->clientX = fields[0], r->clientY = fields[1], r->clientWidth = fields[2], r->clientHeight = fields[3];
  makeHostEvent(window, hevMoveSize, time, fields, smallIntegerFor(0), raw);
}

// Fills the client rectangle, grown by one pixel on each side, with the record's brush or the
// white stock brush. The record's palette or the shared one is selected and realized first, and
// the old palette is put back afterwards.
static void fillBackground(HWND window, HDC dc, WindowRecord* r) {
  RECT c;
  GetClientRect(window, &c);
  InflateRect(&c, 1, 1);
  HBRUSH brush = r != nullptr && r->background != nullptr ? r->background : static_cast<HBRUSH>(GetStockObject(WHITE_BRUSH));
  HPALETTE old = nullptr;
  HPALETTE palette = r != nullptr && r->palette != nullptr ? r->palette : sharedPalette;
  if (palette != nullptr) old = SelectPalette(dc, palette, FALSE), RealizePalette(dc);
  // Resets the brush origin so patterned brushes line up with the client origin.
  SetBrushOrgEx(dc, 0, 0, nullptr);
  FillRect(dc, &c, brush);
  if (old != nullptr) SelectPalette(dc, old, FALSE);
}

// Each character becomes a down event followed by an up event. In byteStringMode the unit itself
// is the key, and state carries the lower-cased character of the physical key; otherwise the unit
// is converted to ANSI code-page bytes and each byte gets its own pair.
static void postCharacterPairs(HWND window, int32_t time, WPARAM unit, LPARAM lParam, const MSG* raw) {
  PointerPlace p = pointerOf(window, true);
  if (byteStringMode) {
    // The scan code sits in bits 16 to 23 of lParam.
    UINT vk = MapVirtualKeyW((UINT(lParam) >> 16) & 0xFF, MAPVK_VSC_TO_VK);
    UINT c = vk != 0 ? MapVirtualKeyW(vk, MAPVK_VK_TO_CHAR) & 0xFFFF : 0;
    // A value below 0x10000 passed as the pointer makes CharLowerW lower that single character and
    // answer it in the low word.
    uint64_t state = c != 0 ? characterFor(uint64_t(uintptr_t(CharLowerW(reinterpret_cast<LPWSTR>(uintptr_t(c)))) & 0xFFFF))
                            : smallIntegerFor(0);
    for (int down = 1; down >= 0; down--)
      makeKeyEvent(window, time, p.x, p.y, p.x2, p.y2, down, buttonMask, characterFor(unit & 0xFFFF), state, raw);
    return;
  }
  wchar_t w = wchar_t(unit);
  char bytes[4];
  // A double-byte character gives n = 2 and so four events; a unit that does not convert gives n =
  // 0 and posts nothing.
  int n = WideCharToMultiByte(CP_ACP, 0, &w, 1, bytes, 4, nullptr, nullptr);
  for (int i = 0; i < n; i++)
    for (int down = 1; down >= 0; down--)
      makeKeyEvent(window, time, p.x, p.y, p.x2, p.y2, down, buttonMask, characterFor(uint8_t(bytes[i])), smallIntegerFor(0), raw);
}

// For each visible KLPX2 window that is not minimized, joins the system's update area with the
// collected pendingUpdate, validates it and posts one expose. The pending area is cleared even
// when empty, and answering TRUE keeps the enumeration going.
static BOOL CALLBACK flushPendingExpose(HWND window, LPARAM) {
  WindowRecord* r = windowRecordOf(window);
  if (r == nullptr || !isClass(window, L"KLPX2") || IsIconic(window)) return TRUE;
  RECT update = {};
  GetUpdateRect(window, &update, FALSE);
  RECT all;
  UnionRect(&all, &update, &r->pendingUpdate);
  SetRectEmpty(&r->pendingUpdate);
  if (IsRectEmpty(&all)) return TRUE;
  ValidateRect(window, &all);
  int32_t fields[5] = {0, 0, 0, 0, 0};
  scaleRectFromDevice(all, fields);
  makeHostEvent(window, hevExpose, GetMessageTime(), fields, smallIntegerFor(0), nullptr);
  return TRUE;
}

// The private messages; -1 when the message is not one of them.
static LRESULT privateMessage(HWND window, WindowRecord* r, UINT message, WPARAM wParam, LPARAM lParam, bool* handled) {
  *handled = true;
  // These run on the window's own thread. Each answers 1 except VMWM_CALL, which answers what its
  // function returns.
  switch (message) {
    case VMWM_DRAWMENUBAR: DrawMenuBar(window); return 1;
    case VMWM_SETFOCUS: SetFocus(window); return 1;
    case VMWM_SETWINDOWPOS: {
      auto* p = reinterpret_cast<const SetWindowPosParams*>(wParam);
      // The parameters are read through the pointer in wParam; the sender is still blocked in
      // SendMessageW, so the structure it points to is still in place.
      SetWindowPos(window, p->insertAfter, p->x, p->y, p->cx, p->cy, p->flags);
      return 1;
    }
    case VMWM_ENABLE: EnableWindow(window, wParam != 0); return 1;
    // wParam is a function run on this thread with the window and lParam.
    case VMWM_CALL: return reinterpret_cast<WindowCall>(wParam)(window, lParam);
    case VMWM_NCDEACTIVATE:
      // The caption is deactivated unless lParam names this window itself.
      if (HWND(lParam) != window) DefWindowProcW(window, WM_NCACTIVATE, FALSE, 0);
      return 1;
    case VMWM_DESTROY: {
      if (imeCleanupHook != nullptr) imeCleanupHook(window);
      // When this window is active, activation passes to the first visible window below it in
      // z-order before it is destroyed.
      if (GetActiveWindow() == window)
        for (HWND next = GetWindow(window, GW_HWNDNEXT); next != nullptr; next = GetWindow(next, GW_HWNDNEXT))
          if (IsWindowVisible(next)) {
            SetActiveWindow(next);
            break;
          }
      DestroyWindow(window);
      return 1;
    }
    // The window is also disabled, so it takes no input while unmapped.
    case VMWM_UNMAP: ShowWindow(window, SW_HIDE), EnableWindow(window, FALSE); return 1;
    case VMWM_MAP:
      EnableWindow(window, TRUE);
      // A collapsed window comes back minimized; any other is restored, focused and fully
      // repainted at once.
      if (r != nullptr && r->collapsed) {
        ShowWindow(window, SW_SHOWMINIMIZED);
      } else {
        ShowWindow(window, SW_RESTORE);
        SetFocus(window);
        InvalidateRect(window, nullptr, TRUE);
        UpdateWindow(window);
      }
      return 1;
    case VMWM_RESTORE: ShowWindow(window, SW_RESTORE), InvalidateRect(window, nullptr, TRUE), UpdateWindow(window); return 1;
    case VMWM_MINIMIZE: ShowWindow(window, SW_SHOWMINIMIZED); return 1;
    // Hiding belongs to popupWindowProc; here the message is accepted and does nothing.
    case VMWM_POPUPHIDE: return 1;
    default: *handled = false; return 0;
  }
}

LRESULT CALLBACK vmWindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  // The record is not stored yet during WM_NCCREATE, so r is null for that message.
  WindowRecord* r = message == WM_NCCREATE ? nullptr : windowRecordOf(window);
  int32_t time = GetMessageTime();
  MSG raw = {window, message, wParam, lParam, DWORD(time), {0, 0}};
  bool handled;
  LRESULT answer = privateMessage(window, r, message, wParam, lParam, &handled);
  if (handled) return answer;
  // Private messages not handled above go straight to DefWindowProcW, with no raw event.
  if (message >= VMWM_DRAWMENUBAR && message <= VMWM_POPUPHIDE) return DefWindowProcW(window, message, wParam, lParam);
  switch (message) {
    case WM_NULL: return 0;
    case WM_NCCREATE: {
      auto* create = reinterpret_cast<const CREATESTRUCTW*>(lParam);
      // The creation parameter becomes the record in window-bytes slot 0, where windowRecordOf
      // reads it; this happens before postRaw, so that event already carries the window's id.
      SetWindowLongPtrW(window, 0, LONG_PTR(create->lpCreateParams));
      postRaw(window, &raw);
      break;
    }
    case WM_DESTROY:
      // Posted while the record is still stored, so the event carries the window's id.
      makeHostEvent(window, hevDestroyed, time, nullptr, smallIntegerFor(0), &raw);
      if (imeCleanupHook != nullptr) imeCleanupHook(window);
      if (activeVMWindow == window) activeVMWindow = nullptr;
      // The slot is cleared before the record is freed, so any later message finds no record.
      SetWindowLongPtrW(window, 0, 0);
      free(r);
      return 0;
    case WM_MOVE:
    case WM_SIZE: {
      bool changed = false;
      // WM_MOVE's wParam is 0, SIZE_RESTORED: a move of a collapsed window expands it too.
      if (wParam == SIZE_MINIMIZED && r != nullptr && !r->collapsed) {
        r->collapsed = 1, changed = true;
        makeHostEvent(window, hevCollapse, time, nullptr, smallIntegerFor(0), &raw);
      } else if (r != nullptr && r->collapsed && !IsIconic(window) && (wParam == SIZE_MAXIMIZED || wParam == SIZE_RESTORED)) {
        r->collapsed = 0, changed = true;
        makeHostEvent(window, hevExpand, time, nullptr, smallIntegerFor(0), &raw);
      }
      // A window that is not minimized reports its new place and size; a minimized one with no
      // collapse change posts only the raw message.
      if (!IsIconic(window)) postMoveSize(window, r, time, &raw);
      else if (!changed) postRaw(window, &raw);
      break;
    }
    case WM_ACTIVATE:
    case WM_CHILDACTIVATE: {
      PointerPlace p = pointerOf(window, true);
      syncModifiers(window, time, p, &raw);
      if (imeCleanupHook != nullptr) imeCleanupHook(window);
      buttonsSwapped = GetSystemMetrics(SM_SWAPBUTTON) != 0;
      // WM_CHILDACTIVATE always counts as activation; WM_ACTIVATE does so unless its low word is
      // WA_INACTIVE.
      bool activated = message == WM_CHILDACTIVATE || LOWORD(wParam) != WA_INACTIVE;
      if (activated) {
        activeVMWindow = window;
        pointerResyncPending = 1;
        postPointerEvent(window, hevActivate, time, p, int32_t(buttonMask), &raw);
      } else if (isClass(window, L"KLPX3") && !isClass(HWND(lParam), L"KLPX3")) {
        for (HWND w = GetTopWindow(nullptr); w != nullptr; w = GetWindow(w, GW_HWNDNEXT))
          if (w != window && IsWindowVisible(w) && isClass(w, L"KLPX3") &&
              GetWindowThreadProcessId(w, nullptr) == GetCurrentThreadId())
            PostMessageW(w, VMWM_POPUPHIDE, 0, 0);
      } else {
        postPointerEvent(window, hevDeactivate, time, p, int32_t(buttonMask), &raw);
      }
      break;
    }
    case WM_PAINT: {
      // A minimized window draws its large icon at (0, 0) and posts only the raw message.
      if (IsIconic(window)) {
        PAINTSTRUCT ps;
        HDC dc = BeginPaint(window, &ps);
        if (r != nullptr && r->largeIcon != nullptr) DrawIcon(dc, 0, 0, r->largeIcon);
        EndPaint(window, &ps);
        postRaw(window, &raw);
        return 0;
      }
      RECT u = {};
      GetUpdateRect(window, &u, FALSE);
      // The area is validated here rather than painted; the image is told of it through the expose
      // event.
      ValidateRect(window, &u);
      // During a deferred size or move, the area is added to pendingUpdate and sent when
      // WM_EXITSIZEMOVE flushes it.
      if (inSizeMove && r != nullptr) {
        UnionRect(&r->pendingUpdate, &r->pendingUpdate, &u);
        return 0;
      }
      int32_t fields[5] = {0, 0, 0, 0, 0};
      scaleRectFromDevice(u, fields);
      makeHostEvent(window, hevExpose, time, fields, smallIntegerFor(0), &raw);
      return 0;
    }
    case WM_CLOSE: makeHostEvent(window, hevClose, time, nullptr, smallIntegerFor(0), &raw); return 0;
    case WM_QUERYENDSESSION:
      // With acceptQuitEvents 0 the session end is refused by answering 0; otherwise a quit event
      // is posted, sessionEnding is set and the poll thread paused before answering 1.
      if (acceptQuitEvents == 0) return 0;
      makeHostEvent(window, hevQuit, time, nullptr, smallIntegerFor(0), &raw);
      sessionEnding = 1;
      pausePollThread(0);
      return 1;
    case WM_ERASEBKGND:
      if (dragFeedbackRunning) break;
      fillBackground(window, HDC(wParam), r);
      return 1;
    // Answers 1, MA_ACTIVATE, without calling DefWindowProcW.
    case WM_MOUSEACTIVATE: return 1;
    case WM_SYSCOLORCHANGE: {
      // The settings event has no window, fields or raw part; the raw message follows as a
      // separate event.
      HostEvent e = {};
      e.kind = smallIntegerFor(hevSettings);
      e.state = smallIntegerFor(0);
      postHostEvent(&e);
      postRaw(window, &raw);
      break;
    }
    case WM_SETTINGCHANGE:
      // Only the full-drag setting is cached; wParam names which setting changed, so the value is
      // read back.
      if (wParam == SPI_SETDRAGFULLWINDOWS) {
        BOOL on = TRUE;
        SystemParametersInfoW(SPI_GETDRAGFULLWINDOWS, 0, &on, 0);
        fullWindowDrag = on;
      }
      postRaw(window, &raw);
      break;
    case WM_ACTIVATEAPP:
      // Losing application activation posts a deactivate event after resyncing the modifiers;
      // applicationActive is true only when wParam is exactly 1.
      if (wParam == 0) {
        PointerPlace p = pointerOf(window, true);
        syncModifiers(window, time, p, &raw);
        postPointerEvent(window, hevDeactivate, time, p, int32_t(buttonMask), &raw);
      }
      if (imeCleanupHook != nullptr) imeCleanupHook(window);
      applicationActive = wParam == 1;
      postRaw(window, &raw);
      break;
    case WM_SETCURSOR:
      // In the client area the hook may set the cursor; answering 1 keeps DefWindowProcW from
      // setting one.
      if (LOWORD(lParam) == HTCLIENT && setVMCursorHook != nullptr && setVMCursorHook(window)) {
        postRaw(window, &raw);
        return 1;
      }
      postRaw(window, &raw);
      break;
    case WM_GETMINMAXINFO: {
      auto* info = reinterpret_cast<MINMAXINFO*>(lParam);
      // A zero in the record leaves the system's default limit in place.
      if (r != nullptr) {
        if (r->minTrackWidth != 0) info->ptMinTrackSize.x = r->minTrackWidth;
        if (r->minTrackHeight != 0) info->ptMinTrackSize.y = r->minTrackHeight;
        if (r->maxTrackWidth != 0) info->ptMaxTrackSize.x = r->maxTrackWidth;
        if (r->maxTrackHeight != 0) info->ptMaxTrackSize.y = r->maxTrackHeight;
      }
      postRaw(window, &raw);
      return 0;
    }
    // The icon shown while dragging a minimized window is the record's large icon, or null.
    case WM_QUERYDRAGICON: return LRESULT(r != nullptr ? r->largeIcon : nullptr);
    case WM_NCACTIVATE:
      // When the other window is a KLPX3 popup, activating this window hides the popup and passes
      // it this window; on deactivation wParam is forced to 1 so the caption stays active.
      if (isClass(HWND(lParam), L"KLPX3")) {
        if (wParam) SendMessageW(HWND(lParam), VMWM_POPUPHIDE, 0, LPARAM(window));
        else wParam = 1;
      }
      postRaw(window, &raw);
      break;
    case WM_KEYDOWN:
    case WM_KEYUP:
    case WM_SYSKEYDOWN:
    case WM_SYSKEYUP: {
      PointerPlace p = pointerOf(window, true);
      syncModifiers(window, time, p, &raw);
      int down = message == WM_KEYDOWN || message == WM_SYSKEYDOWN;
      // Shift and Control were already reported by syncModifiers and go on to DefWindowProcW; Alt
      // is answered with 1 and never reaches it.
      if (wParam == VK_SHIFT || wParam == VK_CONTROL) break;
      if (wParam == VK_MENU) return 1;
      uint64_t key = 0;
      bool ctrl = (buttonMask & maskCtrl) != 0;
      // Ctrl+Backspace and Ctrl+Tab become characters 8 and 9, and Delete becomes 127; keys with
      // no mapping post only the raw message and are left to DefWindowProcW.
      if (ctrl && (wParam == VK_BACK || wParam == VK_TAB)) key = characterFor(wParam == VK_BACK ? 8 : 9);
      else if (wParam == VK_DELETE) key = characterFor(127);
      else if (int code = keyCodeOf(wParam)) key = smallIntegerFor(code);
      if (key != 0) {
        makeKeyEvent(window, time, p.x, p.y, p.x2, p.y2, down, buttonMask, key, smallIntegerFor(0), &raw);
        return 0;
      }
      postRaw(window, &raw);
      break;
    }
    case WM_SYSCHAR:
      // Alt+Space goes to DefWindowProcW without a character event.
      if (wParam == L' ') break;
      [[fallthrough]];
    case WM_CHAR: {
      PointerPlace p = pointerOf(window, true);
      syncModifiers(window, time, p, &raw);
      postCharacterPairs(window, time, wParam, lParam, &raw);
      // WM_SYSCHAR answers 1 and WM_CHAR answers 0.
      return message == WM_SYSCHAR ? 1 : 0;
    }
    case WM_IME_STARTCOMPOSITION:
    case WM_IME_ENDCOMPOSITION:
    case WM_IME_COMPOSITION:
      // The hook may take an IME message whole, in which case no raw event is posted.
      if (imeMessageHook != nullptr && imeMessageHook(window, message, wParam, lParam)) return 1;
      postRaw(window, &raw);
      break;
    case WM_SYSCOMMAND:
      // SC_KEYMENU with lParam 0 is swallowed, so a keystroke does not enter the menu bar.
      if ((wParam & 0xFFF0) == SC_KEYMENU && lParam == 0) return 1;
      break;
    case WM_MOUSEMOVE: {
      // The first motion after an activation first posts a button-down carrying the asynchronous
      // button state, placed by the pointer's position in the active window; that event has window
      // id 0 and no raw part.
      if (pointerResyncPending) {
        pointerResyncPending = 0;
        HostEvent e = {};
        e.kind = smallIntegerFor(hevButtonDown);
        if (activeVMWindow != nullptr) {
          PointerPlace a = pointerOf(activeVMWindow, true);
          e.x = a.x, e.y = a.y, e.x2 = a.x2, e.y2 = a.y2;
        }
        e.state = smallIntegerFor(readAsyncButtonState());
        e.time = time;
        postHostEvent(&e);
      }
      PointerPlace p = pointerFromLParam(window, lParam);
      syncModifiers(window, time, p, &raw);
      postPointerEvent(window, hevMotion, time, p, int32_t(buttonMask), &raw);
      return 0;
    }
    case WM_LBUTTONDOWN: case WM_MBUTTONDOWN: case WM_RBUTTONDOWN:
    case WM_LBUTTONUP: case WM_MBUTTONUP: case WM_RBUTTONUP:
    case WM_LBUTTONDBLCLK: case WM_MBUTTONDBLCLK: case WM_RBUTTONDBLCLK: {
      // Physical 1 is left, 2 middle and 3 right; with swapped buttons 4 - physical turns 1 into 3
      // and 3 into 1, and middle stays 2.
      int physical = message == WM_LBUTTONDOWN || message == WM_LBUTTONUP || message == WM_LBUTTONDBLCLK ? 1
                     : message == WM_MBUTTONDOWN || message == WM_MBUTTONUP || message == WM_MBUTTONDBLCLK ? 2 : 3;
      int button = buttonsSwapped && physical != 2 ? 4 - physical : physical;
      uint32_t bit = button == 1 ? maskLeft : button == 2 ? maskMiddle : maskRight;
      bool up = message == WM_LBUTTONUP || message == WM_MBUTTONUP || message == WM_RBUTTONUP;
      bool dbl = message == WM_LBUTTONDBLCLK || message == WM_MBUTTONDBLCLK || message == WM_RBUTTONDBLCLK;
      PointerPlace p = pointerFromLParam(window, lParam);
      syncModifiers(window, time, p, &raw);
      // Capture is held while any button is down and released only once the last one goes up; the
      // button's bit is cleared before that test.
      if (up) {
        buttonMask &= ~bit;
        if ((buttonMask & (maskLeft | maskMiddle | maskRight)) == 0) ReleaseCapture();
      } else {
        buttonMask |= bit;
        SetCapture(window);
      }
      // extra is the logical button number, from 1 to 3.
      postPointerEvent(window, up ? hevButtonUp : dbl ? hevDoubleClick : hevButtonDown, time, p, button, &raw);
      return 0;
    }
    case WM_MOUSEWHEEL: {
      // Unlike the other mouse messages, the wheel's lParam holds screen coordinates.
      POINT screen = {short(LOWORD(lParam)), short(HIWORD(lParam))};
      POINT client = screen;
      ScreenToClient(window, &client);
      int32_t fields[5] = {scaleFromDevice(client.x), scaleFromDevice(client.y), scaleFromDevice(screen.x),
                           scaleFromDevice(screen.y), int32_t(LOWORD(wParam))};
      // state is the negated wheel delta, so one notch forward (120) gives -120; extra holds the
      // key and button flags from wParam's low word.
      makeHostEvent(window, hevWheel, time, fields, smallIntegerFor(-int64_t(short(HIWORD(wParam)))), &raw);
      return 0;
    }
    case WM_POWERBROADCAST: powerEventFlag = 1, postRaw(window, &raw); break;
    case WM_ENTERSIZEMOVE:
      // Deferral starts only when the repaint option is off and full-window drag is on.
      if (repaintDuringResizeOrMove == 0 && fullWindowDrag) inSizeMove = 1;
      postRaw(window, &raw);
      break;
    case WM_EXITSIZEMOVE:
      // Every window of this thread gets its collected area flushed as one expose.
      if (inSizeMove) inSizeMove = 0, EnumThreadWindows(GetCurrentThreadId(), flushPendingExpose, 0);
      postRaw(window, &raw);
      break;
    case WM_QUERYNEWPALETTE: {
      // While applicationActive is set, answers 0 without realizing. Otherwise realizes the
      // palette in a temporary DC and repaints if colours changed or earlier palette changes were
      // only colour-mapped.
      if (applicationActive) return 0;
      HPALETTE palette = r != nullptr && r->palette != nullptr ? r->palette : sharedPalette;
      if (palette == nullptr) return 0;
      HDC dc = GetDC(window);
      HPALETTE old = SelectPalette(dc, palette, FALSE);
      UINT changed = RealizePalette(dc);
      SelectPalette(dc, old, FALSE);
      ReleaseDC(window, dc);
      if (changed != 0 || (r != nullptr && r->paletteUpdates != 0)) {
        InvalidateRect(window, nullptr, FALSE);
        if (r != nullptr) r->paletteUpdates = 0;
      }
      return 1;
    }
    case WM_PALETTECHANGED: {
      HPALETTE palette = r != nullptr && r->palette != nullptr ? r->palette : sharedPalette;
      if (HWND(wParam) != window && palette != nullptr) {
        HDC dc = GetDC(window);
        HPALETTE old = SelectPalette(dc, palette, TRUE);
        if (RealizePalette(dc) != 0) {
          // UpdateColors raises the count 1, 2, 3; the fourth realized change, with the count at
          // 3, repaints fully and resets it, as does any change when qrxOptions has bit 0x800000.
          if ((r != nullptr && r->paletteUpdates > 2) || (engineOptions.qrxOptions & 0x800000)) {
            InvalidateRect(window, nullptr, TRUE);
            if (r != nullptr) r->paletteUpdates = 0;
          } else {
            UpdateColors(dc);
            if (r != nullptr) r->paletteUpdates++;
          }
        }
        SelectPalette(dc, old, TRUE);
        ReleaseDC(window, dc);
      }
      postRaw(window, &raw);
      break;
    }
    // Timer messages go to DefWindowProcW with no raw event.
    case WM_TIMER: break;
    default: postRaw(window, &raw); break;
  }
  return DefWindowProcW(window, message, wParam, lParam);
}

// Menus and pop-ups disappear when the application loses activation; their owner's caption
// stays active while they are up.
LRESULT CALLBACK popupWindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  // Handles a few messages itself and passes every other one to vmWindowProc, so popups also
  // produce events.
  switch (message) {
    // Close requests are ignored, with no hevClose event.
    case WM_CLOSE: return 0;
    case WM_ACTIVATEAPP:
      if (wParam == 0) ShowWindow(window, SW_HIDE), SendMessageW(window, VMWM_NCDEACTIVATE, 0, 0);
      break;
    // Bypasses vmWindowProc, so there is no raw event and no popup hiding.
    case WM_NCACTIVATE: return DefWindowProcW(window, message, wParam, lParam);
    case VMWM_NCDEACTIVATE: {
      HWND parent = GetParent(window);
      // Passes the request up to the parent, whose vmWindowProc deactivates its caption unless
      // lParam names the parent.
      if (parent != nullptr) SendMessageW(parent, VMWM_NCDEACTIVATE, 0, lParam);
      return 1;
    }
    case VMWM_POPUPHIDE:
      ShowWindow(window, SW_HIDE);
      // lParam, the window that vmWindowProc's WM_NCACTIVATE passed along, is forwarded in the
      // deactivation request.
      if (lParam != 0) SendMessageW(window, VMWM_NCDEACTIVATE, 0, lParam);
      return 1;
    default: break;
  }
  return vmWindowProc(window, message, wParam, lParam);
}

// Creates windows on this thread, so each new window's procedure runs here; answers the new
// handle, or 0 when creation fails.
LRESULT CALLBACK commandWindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message != VMWM_CREATEWINDOW) return DefWindowProcW(window, message, wParam, lParam);
  auto* p = reinterpret_cast<const CreateWindowParams*>(lParam);
  return LRESULT(CreateWindowExW(p->exStyle, p->className, p->windowName, p->style, p->x, p->y, p->width, p->height,
                                 p->parent, p->menu, p->instance, p->parameter));
}

LRESULT CALLBACK feedbackWindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  // The background is never erased, so whatever is already on the screen stays until painted over.
  return message == WM_ERASEBKGND ? 1 : DefWindowProcW(window, message, wParam, lParam);
}
