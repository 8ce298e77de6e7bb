// Primitives: the socket primitives both platform layers share, over the layer's calls.
// Owns sa_classX and sockCalls.
// Prefix: sock.
#include "prim/prSocket.h"

#include <cassert>
#include <cstring>

#include "ext/exError.h"
#include "ext/exPrimTable.h"
#include "mman/mmAllocate.h"
#include "mman/mmCString.h"
#include "mman/mmPrimUtil.h"
#include "mman/mmRt.h"
#include "mman/mmSysOop.h"
#include "prim/prFiling.h"

int64_t sa_classX = -1;
SockCalls sockCalls;

enum : uint64_t {
  addressBufferBytes = 128,  // any address of the system: a sockaddr_storage
  optionBufferBytes = 256,
  longestLookupName = 8191,  // bytes of the longest host or service name a layer takes
};

// ---- Arguments and answers -----------------------------------------------------------------

bool sockIntArgument(oop o, int* out) {
  int32_t v;
  if (!oopToSq32(o, &v)) return false;
  *out = v;
  return true;
}

// Whether a socket address of length bytes is long enough for its family.
static bool addressLengthFits(const void* address, uint64_t length) {
  uint16_t family;
  if (length < sizeof family) return false;
  memcpy(&family, address, sizeof family);
  for (size_t i = 0; i < sockCalls.addressLengthRows; i++)
    if (sockCalls.addressLengths[i].family == family) return length >= sockCalls.addressLengths[i].least;
  return true;
}

void* sockAddressArgument(oop a, int* length) {
  if (isImmediate(a) || hasPtrs(headerOf(a))) return nullptr;
  uint64_t size = byteSizeOf(headerOf(a));
  void* address = bodyOf(headerOf(a));
  if (!addressLengthFits(address, size)) return nullptr;
  *length = int(size > 0x7FFFFFFF ? 0x7FFFFFFF : size);
  return address;
}

static oop newBytes(oop cls, const void* bytes, uint64_t n) {
  ObjectHeader* h = allocVSObj(cls, n);
  if (h == nullptr) return 0;
  memcpy(bodyOf(h), bytes, n);
  return oopOf(h);
}

oop sockNewByteArray(const void* bytes, uint64_t n) { return newBytes(sysOop(sysByteArrayClass), bytes, n); }

oop sockNewAddress(const void* bytes, uint64_t n) {
  return newBytes(sa_classX >= 0 ? sysOop(uint32_t(sa_classX)) : sysOop(sysByteArrayClass), bytes, n);
}

oop sockNewString(const char* s) { return STStringWithSize(s, strlen(s)); }

bool sockRegisterAddressClass(oop request, uint32_t noSlot, uint32_t* failure) {
  *failure = primErrBadArgument;
  if (!hasArrayFormat(request) || bodyWordsOf(headerOf(request)) != 1) return false;
  oop cls = slotOf(request, 0);
  if (classType(cls) != 2 || (classFormatOf(cls) & formatPointers)) return false;
  if (sa_classX < 0) {
    int64_t slot = allocSysOopSlot();
    if (slot < 0) return *failure = noSlot, false;
    sa_classX = slot;
  }
  registerSysOop(cls, uint32_t(sa_classX));
  return true;
}

static void enter(const char* name) {
  if (sockCalls.enter != nullptr) sockCalls.enter(name);
}

// ---- Sockets -------------------------------------------------------------------------------

// 630: set an option: a SmallInteger is a C int, nil no value, a byte object its bytes.
static oop primSetOption(oop receiver, oop level, oop option, oop value) {
  enter("sockSetOptions");
  uint64_t s;
  int l, o, number;
  if (!sockCalls.socketOf(receiver, &s) || !sockIntArgument(level, &l) || !sockIntArgument(option, &o))
    return failCode(primErrBadArgument, 3);
  const void* bytes = nullptr;
  int length = 0;
  if (isSmallInteger(value)) {
    if (!sockIntArgument(value, &number)) return failCode(primErrBadArgument, 3);
    bytes = &number, length = sizeof number;
  } else if (hasByteArrayFormat(value)) {
    bytes = bodyOf(headerOf(value)), length = int(byteSizeOf(headerOf(value)));
  } else if (value != nilOop()) {
    return failCode(primErrBadArgument, 3);
  }
  if (sockCalls.setOption(s, l, o, bytes, length) != 0) return sockCalls.failLast(3);
  return receiver;
}

// 631: an option's value as a ByteArray of the length the system gave.
static oop primGetOption(oop receiver, oop level, oop option) {
  enter("sockGetOptions");
  uint64_t s;
  int l, o;
  if (!sockCalls.socketOf(receiver, &s) || !sockIntArgument(level, &l) || !sockIntArgument(option, &o))
    return failCode(primErrBadArgument, 2);
  uint8_t buffer[optionBufferBytes];
  int length = sizeof buffer;
  if (sockCalls.getOption(s, l, o, buffer, &length) != 0) return sockCalls.failLast(2);
  return answerOrNoSpace(sockNewByteArray(buffer, uint64_t(length) < sizeof buffer ? uint64_t(length) : sizeof buffer), 2);
}

// 632 getsockname, 633 getpeername; the two refuse a bad receiver with different codes.
static oop nameCall(oop receiver, bool peer) {
  enter(peer ? "sockGetPeer" : "sockGetName");
  uint64_t s;
  if (!sockCalls.socketOf(receiver, &s)) return failCode(peer ? primErrBadReceiver : primErrBadArgument, 0);
  alignas(8) uint8_t a[addressBufferBytes];
  int length = sizeof a;
  if (sockCalls.name(s, peer, a, &length) != 0) return sockCalls.failLast(0);
  return answerOrNoSpace(sockNewAddress(a, uint64_t(length) < sizeof a ? uint64_t(length) : sizeof a), 0);
}
static oop primSocketName(oop receiver) { return nameCall(receiver, false); }
static oop primPeerName(oop receiver) { return nameCall(receiver, true); }

// 634: at the out-of-band mark?
static oop primAtMark(oop receiver) {
  enter("sockAtMark");
  uint64_t s;
  int mark = 0;
  if (!sockCalls.socketOf(receiver, &s)) return failCode(primErrBadReceiver, 0);
  if (sockCalls.atMark(s, &mark) != 0) return sockCalls.failLast(0);
  return booleanOop(mark != 0);
}

// 672 bind, 674 connect: the receiver's socket and an address.
static oop addressCall(oop receiver, oop address, bool binding) {
  enter(binding ? "sockBind" : "sockConnect");
  uint64_t s;
  int length;
  void* a = sockAddressArgument(address, &length);
  if (!sockCalls.socketOf(receiver, &s) || a == nullptr) return failCode(primErrBadArgument, 1);
  if (sockCalls.addressCall(s, binding, a, length) != 0) return sockCalls.failLast(1);
  return receiver;
}
static oop primBind(oop receiver, oop address) { return addressCall(receiver, address, true); }
static oop primConnect(oop receiver, oop address) { return addressCall(receiver, address, false); }

// 677: shut one or both directions down.
static oop primShutdown(oop receiver, oop how) {
  enter("sockShutdown");
  uint64_t s;
  int n;
  if (!sockCalls.socketOf(receiver, &s) || !sockIntArgument(how, &n)) return failCode(primErrBadArgument, 1);
  if (sockCalls.shutdown(s, n) != 0) return sockCalls.failLast(1);
  return receiver;
}

// The bytes [start - 1, start - 1 + count) of a byte object; null when refused.
static uint8_t* transferRange(oop buffer, oop start, oop count, int64_t* n) {
  if (isImmediate(buffer) || hasPtrs(headerOf(buffer)) || !isSmallInteger(start) || !isSmallInteger(count))
    return nullptr;
  int64_t first = smallIntegerValue(start), k = smallIntegerValue(count);
  uint64_t size = byteSizeOf(headerOf(buffer));
  if (first < 1 || k < 0 || k > sockCalls.largestTransfer || uint64_t(first - 1) > size ||
      uint64_t(k) > size - uint64_t(first - 1))
    return nullptr;
  *n = k;
  return reinterpret_cast<uint8_t*>(bodyOf(headerOf(buffer))) + first - 1;
}

// 675 recvfrom into buffer[start, start + count), the sender's address into the address
// object, whose bytes past the length received are cleared: a reused object never shows
// part of a longer earlier address. 676 sendto from the buffer to the address.
static oop datagramCall(oop receiver, oop address, oop buffer, oop start, oop count, oop flags, bool receiving) {
  enter(receiving ? "sockRecvfrom" : "sockSendto");
  uint64_t s;
  int length, f;
  int64_t n;
  void* a = sockAddressArgument(address, &length);
  uint8_t* bytes = transferRange(buffer, start, count, &n);
  if (!sockCalls.socketOf(receiver, &s) || a == nullptr || bytes == nullptr || !sockIntArgument(flags, &f))
    return failCode(primErrBadArgument, 5);
  int given = length;
  int64_t done = sockCalls.datagram(s, receiving, bytes, n, f, a, &length);
  if (done < 0) return sockCalls.failLast(5);
  if (receiving && length < given) memset(static_cast<uint8_t*>(a) + length, 0, size_t(given - length));
  return smallIntegerFor(done);
}
static oop primReceiveFrom(oop r, oop a, oop b, oop s, oop c, oop f) { return datagramCall(r, a, b, s, c, f, true); }
static oop primSendTo(oop r, oop a, oop b, oop s, oop c, oop f) { return datagramCall(r, a, b, s, c, f, false); }

// ---- Address lookups -----------------------------------------------------------------------

// A name argument in buffer, or nil (*none); false otherwise.
static bool nameOrNil(oop s, char* buffer, uint64_t capacity, bool* none) {
  *none = s == nilOop();
  return *none || sockCalls.nameArgument(s, buffer, capacity);
}

// One answer of 1644: {flags, family, type, protocol, address length, canonical name or
// nil, address}; 0 when no space.
static oop addressInfoEntry(const SockAddressInfo* ai) {
  ObjectHeader* entry = allocVSObj(sysOop(sysArrayClass), 7);
  oop address = entry != nullptr ? sockNewAddress(ai->address, uint64_t(ai->numbers[4])) : 0;
  oop name = address != 0 && ai->canonicalName != nullptr ? sockNewString(ai->canonicalName) : nilOop();
  if (address == 0 || name == 0) return 0;
  for (int i = 0; i < 5; i++) storeSlot(oopOf(entry), uint64_t(i), smallIntegerFor(ai->numbers[i]), __FILE__, __LINE__);
  storeSlot(oopOf(entry), 5, name, __FILE__, __LINE__);
  storeSlot(oopOf(entry), 6, address, __FILE__, __LINE__);
  return oopOf(entry);
}

// The Array of entries for a result list; 0 when no space.
static oop addressInfoArray(const void* list) {
  SockAddressInfo ai;
  uint64_t n = 0;
  for (const void* cursor = list; sockCalls.nextAddressInfo(&cursor, &ai);) n++;
  ObjectHeader* all = allocVSObj(sysOop(sysArrayClass), n);
  if (all == nullptr) return 0;
  uint64_t i = 0;
  for (const void* cursor = list; sockCalls.nextAddressInfo(&cursor, &ai); i++) {
    oop entry = addressInfoEntry(&ai);
    if (entry == 0) return 0;
    storeSlot(oopOf(all), i, entry, __FILE__, __LINE__);
  }
  return oopOf(all);
}

// The hints of 1644: nil, or an Array of 7 whose first four slots (nil for 0) are the
// flags, family, socket type and protocol.
static bool addressInfoHints(oop hints, int out[4], bool* none) {
  memset(out, 0, 4 * sizeof out[0]);
  *none = hints == nilOop();
  if (*none) return true;
  if (!hasArrayFormat(hints) || bodyWordsOf(headerOf(hints)) != 7) return false;
  for (int i = 0; i < 4; i++)
    if (slotOf(hints, uint64_t(i)) != nilOop() && !sockIntArgument(slotOf(hints, uint64_t(i)), &out[i])) return false;
  return true;
}

// 1644: getaddrinfo; the result list is freed on every path.
static oop primAddressInfo(oop, oop host, oop service, oop hints) {
  uint64_t hostCapacity = sockCalls.hostCapacity, serviceCapacity = sockCalls.serviceCapacity;
  char hostText[longestLookupName + 1], serviceText[longestLookupName + 1];
  assert(hostCapacity <= longestLookupName && serviceCapacity <= longestLookupName);
  bool noHost, noService, noHints;
  int h[4];
  if (!nameOrNil(host, hostText, hostCapacity, &noHost)) return failCarrying(primErrBadArgument, 1, 3);
  if (!nameOrNil(service, serviceText, serviceCapacity, &noService)) return failCarrying(primErrBadArgument, 2, 3);
  if (!addressInfoHints(hints, h, &noHints)) return failCarrying(primErrBadArgument, 3, 3);
  void* list = nullptr;
  int r = sockCalls.addressInfo(noHost ? nullptr : hostText, noService ? nullptr : serviceText, noHints ? nullptr : h,
                                &list);
  if (r != 0) return sockCalls.failResolver(r, 3);
  oop answer = addressInfoArray(list);
  sockCalls.freeAddressInfo(list);
  return answerOrNoSpace(answer, 3);
}

// A name buffer of 1645: nil (none), or a byte object the system writes into.
static bool nameBuffer(oop b, char** bytes, uint32_t* length) {
  *bytes = nullptr, *length = 0;
  if (b == nilOop()) return true;
  if (!hasByteArrayFormat(b)) return false;
  *bytes = reinterpret_cast<char*>(bodyOf(headerOf(b))), *length = uint32_t(byteSizeOf(headerOf(b)));
  return true;
}

// 1645: getnameinfo of the receiver's address into the buffers given.
static oop primNameInfo(oop receiver, oop hostBuffer, oop serviceBuffer, oop flags) {
  if (sa_classX < 0 || isImmediate(receiver) || !isKindOf(receiver, sysOop(uint32_t(sa_classX))))
    return failCode(primErrBadReceiver, 3);
  char *host, *service;
  uint32_t hostLength, serviceLength;
  int f = 0;
  if (!nameBuffer(hostBuffer, &host, &hostLength)) return failCarrying(primErrBadArgument, 1, 3);
  if (!nameBuffer(serviceBuffer, &service, &serviceLength)) return failCarrying(primErrBadArgument, 2, 3);
  if (flags != nilOop() && !sockIntArgument(flags, &f)) return failCarrying(primErrBadArgument, 3, 3);
  int length = 0;
  void* a = sockAddressArgument(receiver, &length);
  if (a == nullptr) return failCode(primErrBadReceiver, 3);
  int r = sockCalls.nameInfo(a, length, host, hostLength, service, serviceLength, f);
  if (r != 0) return sockCalls.failResolver(r, 3);
  return receiver;
}

// ---- Registration --------------------------------------------------------------------------

// Each start-up's 698 takes a registry slot of its own: an image loaded again in the same
// process comes with a registry in which the slot of the one before may belong to anything.
void sockAddPrims() {
  sa_classX = -1;
  const PrimRow rows[] = {
      cPrim(630, primSetOption, 3, "set option"),
      cPrim(631, primGetOption, 2, "get option"),
      cPrim(632, primSocketName, 0, "socket name"),
      cPrim(633, primPeerName, 0, "peer name"),
      cPrim(634, primAtMark, 0, "at mark"),
      cPrim(672, primBind, 1, "bind"),
      cPrim(674, primConnect, 1, "connect"),
      cPrim(675, primReceiveFrom, 5, "receive from"),
      cPrim(676, primSendTo, 5, "send to"),
      cPrim(677, primShutdown, 1, "shutdown"),
      cPrim(1644, primAddressInfo, 3, "address info"),
      cPrim(1645, primNameInfo, 3, "name info"),
  };
  addPrimRows(rows, "src/prim/prSocket.cpp");
}
