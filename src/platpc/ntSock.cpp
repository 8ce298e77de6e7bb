// Windows layer: the socket primitives over socket channels, the socket-address class, and
// the wait groups: each holds up to 63 sockets whose network events one thread waits on; when
// one fires the thread raises the input request and parks, and the Smalltalk thread scans the
// group, sets the channels' readiness flags, signals their Semaphores and re-arms it.
// The calls under the shared socket primitives go through the channels too.
// Owns socketsInitialised and socketWaitGroups. Prefix: none (initSockPrims, ...).
#include <winsock2.h>
#include <ws2tcpip.h>

#include "platpc/ntSock.h"

#include <process.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "ext/exError.h"
#include "ext/exOption.h"
#include "ext/exPrimTable.h"
#include "ext/exRequest.h"
#include "mman/mmAllocate.h"
#include "mman/mmCString.h"
#include "mman/mmPrimUtil.h"
#include "mman/mmRt.h"
#include "mman/mmSysOop.h"
#include "platpc/ntChannel.h"
#include "platpc/ntFile.h"
#include "prim/prSocket.h"

int socketsInitialised;
SocketWaitGroup* socketWaitGroups;

enum : uint64_t {
  lookupNameCapacity = 259,
  addrInfoHostCapacity = 1024,
  addrInfoServiceCapacity = 31,
  hostNameBufferBytes = 261,
};

enum : long { fdReadSide = 0x2D, fdWriteSide = 0x32 };  // READ|OOB|ACCEPT|CLOSE; WRITE|CONNECT|CLOSE
enum : uint64_t { traceNamesBit = 2, traceEventsBit = 0x1000000 };
enum : uint32_t { platformNote = 0x2100 };

static bool tracing(uint64_t bit) { return (engineOptions.qrxOptions & bit) != 0; }
static void traceName(const char* name) {
  if (tracing(traceNamesBit)) printf("\n%s", name);
}

static void note(const char* text) { doReportError(text, platformNote, __FILE__, __LINE__); }

// ---- Arguments and answers -----------------------------------------------------------------

static oop fail(uint32_t code, uint64_t numArgs) { return ntFail(code, numArgs); }
static oop failSocketError(uint64_t numArgs) { return ntFailCarrying(primErrPlatform, WSAGetLastError(), numArgs); }
static oop failWith(oop error, uint64_t numArgs) { return failPrimitive(error, numArgs); }

// The receiver's socket channel; null for a closed handle object or anything else. A file
// channel is handed on: the socket call refuses it with WSAENOTSOCK.
static IOChannel* socketOf(oop receiver) { return channelOf(receiver); }

// The shortest address of each family the system may be handed.
static const SockAddressLength addressLengths[] = {
    {AF_UNSPEC, sizeof(sockaddr)},
    {AF_INET, sizeof(sockaddr_in)},
    {AF_INET6, sizeof(sockaddr_in6)},
};

// A name argument: a string without zero bytes of at most capacity bytes.
static bool nameArgument(oop s, char* buffer, uint64_t capacity) {
  if (isImmediate(s) || s == nilOop() || hasPtrs(headerOf(s))) return false;
  if (copyToCString(s, buffer, capacity + 1) == nullptr) return false;
  return strlen(buffer) == byteSizeOf(headerOf(s));
}

// ---- Wait groups ---------------------------------------------------------------------------

static unsigned __stdcall socketWaiterThread(void* argument) {
  SocketWaitGroup* g = static_cast<SocketWaitGroup*>(argument);
  for (;;) {
    LONG state = g->state;
    if (state == waiterStop) return 0;
    if (state == waiterWaiting) {
      WSAWaitForMultipleEvents(g->count + 1, g->events, FALSE, WSA_INFINITE, FALSE);
      InterlockedExchange(&g->state, waiterParked);
      asyncSetRequest(requestInput, 2, 0);
      WaitForSingleObject(g->semaphore, INFINITE);
    } else if (state == waiterParked) {
      WaitForSingleObject(g->semaphore, INFINITE);
    }
  }
}

static void scanGroupSocketEvents(SocketWaitGroup* g) {
  if (g->state != waiterParked) return;
  WSAResetEvent(g->events[0]);
  for (uint32_t i = 1; i <= g->count; i++) {
    IOChannel* c = g->channels[i];
    WSANETWORKEVENTS seen;
    if (WSAEnumNetworkEvents(SOCKET(c->handle), g->events[i], &seen) != 0 || seen.lNetworkEvents == 0) continue;
    if (tracing(traceNamesBit)) printf("E(%llx,%lx)", (unsigned long long)c->handle, seen.lNetworkEvents);
    if (seen.lNetworkEvents & fdReadSide) {
      c->readable = 1;
      if (seen.lNetworkEvents & FD_CLOSE) c->closed = 1;
      if (tracing(traceEventsBit)) printf(c->closed ? "K" : "R");
      signalSemaphoreSlot(c->readSemaphore, false);
    }
    if (seen.lNetworkEvents & fdWriteSide) {
      c->writable = 1;
      if (tracing(traceEventsBit)) printf("W");
      signalSemaphoreSlot(c->writeSemaphore, false);
    }
  }
}

// Until the waiter has left its wait on the events: the arrays may change only then.
static void stopSocketWaiter(SocketWaitGroup* g, bool scan) {
  while (g->state == waiterWaiting) {
    if (!WSASetEvent(g->events[0])) note("couldn't WSASetEvent a socket state event[0]");
    Sleep(0);
  }
  if (scan) scanGroupSocketEvents(g);
}

static void resumeSocketWaiter(SocketWaitGroup* g, LONG state) {
  InterlockedExchange(&g->state, state);
  if (!ReleaseSemaphore(g->semaphore, 1, nullptr)) note("couldn't signal a socket state semaphore");
}

static oop platformError(DWORD error) { return cloneErrorWith(primErrorAt(primErrPlatform), smallIntegerFor(error)); }

static oop newWaitGroup(SocketWaitGroup** out) {
  SocketWaitGroup* g = static_cast<SocketWaitGroup*>(calloc(1, sizeof(SocketWaitGroup)));
  if (g == nullptr) return primErrorAt(primErrMalloc);
  g->events[0] = WSACreateEvent();
  if (g->events[0] == WSA_INVALID_EVENT) {
    DWORD error = DWORD(WSAGetLastError());
    fprintf(stderr, "%s err: %u\n", "WSACreateEvent", unsigned(error));
    free(g);
    return platformError(error);
  }
  g->state = waiterParked;
  g->semaphore = CreateSemaphoreW(nullptr, 0, 0xFFFF, nullptr);
  unsigned id = 0;
  if (g->semaphore != nullptr)
    g->thread = HANDLE(_beginthreadex(nullptr, 1, socketWaiterThread, g, STACK_SIZE_PARAM_IS_A_RESERVATION, &id));
  if (g->thread == nullptr) {
    DWORD error = GetLastError();
    note("couldn't create a socket subsystem semaphore or thread");
    if (g->semaphore != nullptr) CloseHandle(g->semaphore);
    WSACloseEvent(g->events[0]);
    free(g);
    return platformError(error);
  }
  g->threadId = id;
  if (!SetThreadPriority(g->thread, THREAD_PRIORITY_ABOVE_NORMAL)) note("couldn't set a socket subsystem thread's priority");
  g->next = socketWaitGroups;
  socketWaitGroups = g;
  *out = g;
  return 0;
}

oop attachSocketChannel(IOChannel* c) {
  if (c->waitGroupIndex != 0) return 0;
  SocketWaitGroup* g = socketWaitGroups;
  while (g != nullptr && g->count >= socketsPerGroup) g = g->next;
  if (g == nullptr) {
    oop error = newWaitGroup(&g);
    if (error != 0) return error;
  }
  WSAEVENT event = WSACreateEvent();
  const char* failed = event == WSA_INVALID_EVENT ? "WSACreateEvent" : nullptr;
  if (failed == nullptr && WSAEventSelect(SOCKET(c->handle), event, FD_ALL_EVENTS) != 0) failed = "WSAEventSelect";
  if (tracing(traceNamesBit)) printf("\nWSAEventSelect(%llx,%x)", (unsigned long long)c->handle, unsigned(FD_ALL_EVENTS));
  if (failed != nullptr) {
    DWORD error = DWORD(WSAGetLastError());
    fprintf(stderr, "%s err: %u\n", failed, unsigned(error));
    if (event != WSA_INVALID_EVENT) WSACloseEvent(event);
    return platformError(error);
  }
  stopSocketWaiter(g, true);
  uint32_t n = ++g->count;
  g->events[n] = event;
  g->channels[n] = c;
  c->waitGroupIndex = n;
  c->networkEvent = uint64_t(event);
  resumeSocketWaiter(g, waiterWaiting);
  Sleep(0);
  return 0;
}

void detachSocketChannel(IOChannel* c) {
  uint32_t i = c->waitGroupIndex;
  if (i == 0) return;
  SocketWaitGroup* g = socketWaitGroups;
  while (g != nullptr && !(i <= g->count && g->channels[i] == c)) g = g->next;
  if (g == nullptr) return;
  stopSocketWaiter(g, false);
  WSACloseEvent(WSAEVENT(c->networkEvent));
  c->networkEvent = 0;
  c->waitGroupIndex = 0;
  uint32_t last = g->count;
  if (i != last) {
    g->events[i] = g->events[last];
    g->channels[i] = g->channels[last];
    g->channels[i]->waitGroupIndex = i;
  }
  g->events[last] = nullptr;
  g->channels[last] = nullptr;
  g->count = last - 1;
  resumeSocketWaiter(g, waiterWaiting);
}

void signalSocketEvents() {
  for (SocketWaitGroup* g = socketWaitGroups; g != nullptr; g = g->next) {
    if (g->state != waiterParked) continue;
    scanGroupSocketEvents(g);
    resumeSocketWaiter(g, waiterWaiting);
  }
}

// Every socket is closed and every waiter told to end; the groups go once their threads have.
void shutdownSockets() {
  if (!socketsInitialised) return;
  for (SocketWaitGroup* g = socketWaitGroups; g != nullptr; g = g->next) {
    stopSocketWaiter(g, false);
    for (uint32_t i = 1; i <= g->count; i++) {
      IOChannel* c = g->channels[i];
      shutdown(SOCKET(c->handle), SD_BOTH);
      closesocket(SOCKET(c->handle));
      WSACloseEvent(g->events[i]);
      c->networkEvent = 0, c->waitGroupIndex = 0;
    }
    g->count = 0;
    resumeSocketWaiter(g, waiterStop);
  }
  while (socketWaitGroups != nullptr) {
    SocketWaitGroup* g = socketWaitGroups;
    socketWaitGroups = g->next;
    if (WaitForSingleObject(g->thread, 1000) != WAIT_OBJECT_0) continue;  // left running: not freed
    CloseHandle(g->thread);
    CloseHandle(g->semaphore);
    WSACloseEvent(g->events[0]);
    free(g);
  }
  WSACleanup();
  socketsInitialised = 0;
}

// ---- Sockets -------------------------------------------------------------------------------

// A channel on a new socket in a handle object, attached to a wait group; 0 when that fails,
// the socket closed and the failure's error object in *error.
static oop socketHandleObject(SOCKET s, oop* error) {
  IOChannel* c = newIOChannel(channelSocket);
  oop handle = 0;
  if (c != nullptr) {
    c->handle = uint64_t(s);
    handle = newHandleObject(c);  // frees the channel when it fails
  }
  if (handle == 0) {
    closesocket(s);
    *error = primErrorAt(primErrMalloc);
    return 0;
  }
  *error = attachSocketChannel(c);
  if (*error == 0) return handle;
  // Closed through a holder, as the image closes it; without room for one the handle object
  // is only emptied, and the channel stays unreachable.
  ObjectHeader* holder = allocVSObj(sysOop(sysArrayClass), 2);
  if (holder != nullptr) {
    bodyOf(holder)[0] = nilOop();
    bodyOf(holder)[1] = handle;
    closeHandleObject(oopOf(holder), c);
  } else {
    memset(bodyOf(headerOf(handle)), 0, 8);
  }
  closesocket(s);
  return 0;
}

// 686: a socket; a datagram socket does not report an unreachable port as a reset.
static oop primSocket(oop, oop family, oop type, oop protocol) {
  traceName("sockOpen");
  const oop args[3] = {family, type, protocol};
  int v[3];
  for (int i = 0; i < 3; i++)
    if (!sockIntArgument(args[i], &v[i])) return ntFailCarrying(primErrBadArgument, i + 1, 3);
  SOCKET s = socket(v[0], v[1], v[2]);
  if (s == INVALID_SOCKET) return failSocketError(3);
  if (v[1] == SOCK_DGRAM) {
    BOOL off = FALSE;
    DWORD returned = 0;
    if (WSAIoctl(s, 0x9800000C, &off, sizeof off, nullptr, 0, &returned, nullptr, nullptr) != 0) {
      oop failure = failSocketError(3);
      closesocket(s);
      return failure;
    }
  }
  oop error;
  oop handle = socketHandleObject(s, &error);
  return handle != 0 ? handle : failWith(error, 3);
}

// 678: close.
static oop primClose(oop receiver) {
  traceName("sockClose");
  return closeChannel(receiver, true);
}

// 671: accept: {handle object, the peer's address}.
static oop primAccept(oop receiver) {
  traceName("sockAccept");
  IOChannel* c = socketOf(receiver);
  if (c == nullptr) return fail(primErrBadArgument, 0);
  sockaddr_storage peer;
  int length = sizeof peer;
  c->readable = 0;
  SOCKET s = accept(SOCKET(c->handle), reinterpret_cast<sockaddr*>(&peer), &length);
  if (s == INVALID_SOCKET) return failSocketError(0);
  ObjectHeader* pair = allocVSObj(sysOop(sysArrayClass), 2);
  oop address = pair != nullptr ? sockNewAddress(&peer, uint64_t(length) < sizeof peer ? uint64_t(length) : sizeof peer) : 0;
  if (address == 0) {
    closesocket(s);
    return fail(primErrNoSpace, 0);
  }
  storeSlot(oopOf(pair), 1, address, __FILE__, __LINE__);
  oop error;
  oop handle = socketHandleObject(s, &error);
  if (handle == 0) return failWith(error, 0);
  storeSlot(oopOf(pair), 0, handle, __FILE__, __LINE__);
  return ntAnswerServing(oopOf(pair));
}

// 673: listen with a backlog of 0 or more.
static oop primListen(oop receiver, oop backlog) {
  traceName("sockListen");
  IOChannel* c = socketOf(receiver);
  int n;
  if (c == nullptr || !sockIntArgument(backlog, &n) || n < 0) return fail(primErrBadArgument, 1);
  if (listen(SOCKET(c->handle), n) != 0) return failSocketError(1);
  oop error = attachSocketChannel(c);
  return error != 0 ? failWith(error, 1) : receiver;
}

// 668 read, 685 write (the direction argument decides): is the socket ready that way? A
// Semaphore given is signalled at once when it is (and every Process already waiting on it
// runs again), else when the event scan sees it become ready; nil only clears the
// direction's slot. A file is never waited on.
static oop primReadiness(oop receiver, oop semaphore, oop direction) {
  IOChannel* c = socketOf(receiver);
  if (c == nullptr || (direction != trueOop() && direction != falseOop())) return fail(primErrBadArgument, 2);
  if (c->kind != channelSocket) return falseOop();
  bool writing = direction == trueOop();
  int64_t slot = writing ? c->writeSemaphore : c->readSemaphore;
  bool trace = tracing(traceEventsBit);
  if (trace) printf("%c%c", writing ? 'w' : 'r', slot < 0 ? '?' : semaphore == nilOop() ? '-' : '+');
  if (tracing(traceNamesBit)) printf("%c(%c,%llx)", 'S', writing ? 'w' : 'r', (unsigned long long)c->handle);
  if (slot < 0) {
    if (trace) printf("iRegistryXerror");
    return fail(primErrNoSpace, 2);
  }
  if (semaphore == nilOop()) {
    clearSemaphoreSlot(slot);
  } else {
    if (isImmediate(semaphore) || !isKindOf(semaphore, sysOop(sysSemaphoreClass))) return fail(primErrBadArgument, 2);
    storeSemaphore(semaphore, slot);
  }
  bool ready = writing ? c->writable != 0 : c->readable != 0 || c->closed != 0;
  if (!ready) return falseOop();
  if (!writing && !c->readable && trace) printf("F");
  if (semaphore != nilOop()) {
    if (trace) printf("!");
    signalSemaphoreSlot(slot, true);  // those already waiting run too
  } else if (trace) {
    printf("P");
  }
  return trueOop();
}

// 698: register the socket-address class (the one slot of an Array) and start Winsock 2.
static oop primStartSockets(oop receiver, oop request) {
  traceName("sockInit");
  uint32_t failure;
  if (!sockRegisterAddressClass(request, primErrGeneral, &failure)) return fail(failure, 1);
  if (socketsInitialised) return receiver;
  WSADATA data;
  int r = WSAStartup(MAKEWORD(2, 2), &data);
  if (r != 0) return ntFailCarrying(primErrPlatform, r, 1);
  if (LOBYTE(data.wVersion) < 2) {
    WSACleanup();
    return fail(primErrNotFound, 1);
  }
  socketsInitialised = 1;
  return receiver;
}

// ---- Name lookups --------------------------------------------------------------------------

// A lookup that found nothing: 10 for an unknown name, else 9 with the error.
static oop failLookup(uint64_t numArgs) {
  int error = WSAGetLastError();
  if (error == WSAHOST_NOT_FOUND || error == WSANO_DATA) return fail(primErrNotFound, numArgs);
  return ntFailCarrying(primErrPlatform, error, numArgs);
}

// 640: the first address of a host.
static oop primHostAddress(oop, oop name) {
  traceName("getIPHostNum");
  char text[lookupNameCapacity + 1];
  if (!nameArgument(name, text, lookupNameCapacity)) return fail(primErrBadArgument, 1);
  hostent* h = gethostbyname(text);
  if (h == nullptr || h->h_addr_list[0] == nullptr) return failLookup(1);
  return ntAnswerOrNoSpace(sockNewByteArray(h->h_addr_list[0], uint64_t(h->h_length)), 1);
}

// 642: a protocol's number; 643: a service's port, two bytes in network order.
static oop primProtocolNumber(oop, oop name) {
  traceName("getIPProtoNum");
  char text[lookupNameCapacity + 1];
  if (!nameArgument(name, text, lookupNameCapacity)) return fail(primErrBadArgument, 1);
  protoent* p = getprotobyname(text);
  return p == nullptr ? failLookup(1) : smallIntegerFor(p->p_proto);
}

static oop primServicePort(oop, oop name) {
  traceName("getIPServNum");
  char text[lookupNameCapacity + 1];
  if (!nameArgument(name, text, lookupNameCapacity)) return fail(primErrBadArgument, 1);
  servent* s = getservbyname(text, nullptr);
  if (s == nullptr) return failLookup(1);
  uint16_t port = uint16_t(s->s_port);
  return ntAnswerOrNoSpace(sockNewByteArray(&port, sizeof port), 1);
}

// 645: the name of a host address; with Winsock not started (or refusing), the dotted text.
static oop primHostName(oop, oop address) {
  traceName("getIPHostNam");
  if (!hasByteArrayFormat(address)) return fail(primErrBadArgument, 1);
  const uint8_t* bytes = reinterpret_cast<const uint8_t*>(bodyOf(headerOf(address)));
  uint64_t size = byteSizeOf(headerOf(address));
  hostent* h = gethostbyaddr(reinterpret_cast<const char*>(bytes), int(size), AF_INET);
  if (h != nullptr) return ntAnswerOrNoSpace(sockNewString(h->h_name), 1);
  int error = WSAGetLastError();
  if ((error == 13 || error == WSANOTINITIALISED) && size >= 4) {
    char dotted[16];
    snprintf(dotted, sizeof dotted, "%u.%u.%u.%u", bytes[0], bytes[1], bytes[2], bytes[3]);
    return ntAnswerOrNoSpace(sockNewString(dotted), 1);
  }
  return failLookup(1);
}

// 647: a protocol's name; 648: a service's name from two bytes in network order.
static oop primProtocolName(oop, oop number) {
  traceName("getIPProtoNam");
  int n;
  if (!sockIntArgument(number, &n)) return fail(primErrBadArgument, 1);
  protoent* p = getprotobynumber(n);
  return p == nullptr ? failLookup(1) : ntAnswerOrNoSpace(sockNewString(p->p_name), 1);
}

static oop primServiceName(oop, oop port) {
  traceName("getIPServNam");
  if (!hasByteArrayFormat(port) || byteSizeOf(headerOf(port)) < 2) return fail(primErrBadArgument, 1);
  uint16_t p;
  memcpy(&p, bodyOf(headerOf(port)), sizeof p);
  servent* s = getservbyport(p, nullptr);
  return s == nullptr ? failLookup(1) : ntAnswerOrNoSpace(sockNewString(s->s_name), 1);
}

// 649: this host's name.
static oop primLocalHostName(oop) {
  traceName("primGetHostname");
  char name[hostNameBufferBytes] = {0};
  if (gethostname(name, hostNameBufferBytes - 1) != 0) return failLookup(0);
  return ntAnswerOrNoSpace(STStringWithSize(name, strnlen(name, hostNameBufferBytes - 1)), 0);
}

// A resolver failure: its own code when Winsock reports the same, else the Winsock error.
static oop failResolver(int code, uint64_t numArgs) {
  int error = WSAGetLastError();
  if (code == error) return ntFailCarrying(primErrHostLookup, code, numArgs);
  return ntFailCarrying(primErrPlatform, error, numArgs);
}

// ---- Calls under the shared primitives -----------------------------------------------------

static void enter(const char* name) { traceName(name); }

static bool socketOfCall(oop receiver, uint64_t* socket) {
  IOChannel* c = socketOf(receiver);
  *socket = uint64_t(c);
  return c != nullptr;
}

static oop failLast(uint64_t numArgs) { return failSocketError(numArgs); }

static SOCKET handleOf(uint64_t socket) { return SOCKET(reinterpret_cast<IOChannel*>(socket)->handle); }

static int setOption(uint64_t socket, int level, int option, const void* bytes, int length) {
  return setsockopt(handleOf(socket), level, option, static_cast<const char*>(bytes), length);
}

static int getOption(uint64_t socket, int level, int option, void* bytes, int* length) {
  return getsockopt(handleOf(socket), level, option, static_cast<char*>(bytes), length);
}

static int socketName(uint64_t socket, bool peer, void* address, int* length) {
  sockaddr* a = static_cast<sockaddr*>(address);
  return peer ? getpeername(handleOf(socket), a, length) : getsockname(handleOf(socket), a, length);
}

static int atMark(uint64_t socket, int* mark) {
  u_long at = 0;
  int r = ioctlsocket(handleOf(socket), SIOCATMARK, &at);
  *mark = at != 0;
  return r;
}

// After a bind the event is set, so the waiter looks again.
static int addressCall(uint64_t socket, bool binding, const void* address, int length) {
  IOChannel* c = reinterpret_cast<IOChannel*>(socket);
  const sockaddr* a = static_cast<const sockaddr*>(address);
  int r = binding ? bind(SOCKET(c->handle), a, length) : connect(SOCKET(c->handle), a, length);
  if (r == 0 && binding && c->networkEvent != 0) WSASetEvent(WSAEVENT(c->networkEvent));
  return r;
}

static int shutdownCall(uint64_t socket, int how) { return shutdown(handleOf(socket), how); }

// A receive clears the readable flag first; a send the system would block clears writable.
static int64_t datagram(uint64_t socket, bool receiving, uint8_t* bytes, int64_t n, int flags, void* address, int* length) {
  IOChannel* c = reinterpret_cast<IOChannel*>(socket);
  char* b = reinterpret_cast<char*>(bytes);
  sockaddr* a = static_cast<sockaddr*>(address);
  int done;
  if (receiving) {
    c->readable = 0;
    done = recvfrom(SOCKET(c->handle), b, int(n), flags, a, length);
  } else {
    done = sendto(SOCKET(c->handle), b, int(n), flags, a, *length);
  }
  if (done == SOCKET_ERROR) {
    int error = WSAGetLastError();
    if (!receiving && error == WSAEWOULDBLOCK) c->writable = 0;
    if (tracing(traceEventsBit)) printf(receiving ? "recv err: %d.\n" : "\nsend err: %d.\n", error);
    WSASetLastError(error);
    return -1;
  }
  if (!receiving && tracing(traceEventsBit)) printf("\nsentto\n");
  return done;
}

static int addressInfo(const char* host, const char* service, const int* hints, void** list) {
  addrinfo h;
  memset(&h, 0, sizeof h);
  if (hints != nullptr) h.ai_flags = hints[0], h.ai_family = hints[1], h.ai_socktype = hints[2], h.ai_protocol = hints[3];
  addrinfo* answers = nullptr;
  int r = getaddrinfo(host, service, hints != nullptr ? &h : nullptr, &answers);
  *list = answers;
  return r;
}

static bool nextAddressInfo(const void** cursor, SockAddressInfo* out) {
  const addrinfo* ai = static_cast<const addrinfo*>(*cursor);
  if (ai == nullptr) return false;
  *out = {{ai->ai_flags, ai->ai_family, ai->ai_socktype, ai->ai_protocol, int64_t(ai->ai_addrlen)}, ai->ai_canonname,
          ai->ai_addr};
  *cursor = ai->ai_next;
  return true;
}

static void freeAddressInfo(void* list) { freeaddrinfo(static_cast<addrinfo*>(list)); }

static int nameInfo(const void* address, int length, char* host, uint32_t hostLength, char* service,
                    uint32_t serviceLength, int flags) {
  return getnameinfo(static_cast<const sockaddr*>(address), length, host, DWORD(hostLength), service,
                     DWORD(serviceLength), flags);
}

static const SockCalls windowsSockCalls = {
    enter, socketOfCall, failLast, failResolver, nameArgument, addressLengths,
    sizeof addressLengths / sizeof addressLengths[0], addrInfoHostCapacity, addrInfoServiceCapacity, 0x7FFFFFFF,
    setOption, getOption, socketName, atMark, addressCall, shutdownCall, datagram,
    addressInfo, nextAddressInfo, freeAddressInfo, nameInfo,
};

// ---- Registration --------------------------------------------------------------------------

void initSockPrims() {
  traceSockets = tracing(traceEventsBit) ? 1 : 0;
  sockCalls = windowsSockCalls;
  sockAddPrims();
  const PrimRow rows[] = {
      cPrim(640, primHostAddress, 1, "host address"),
      cPrim(642, primProtocolNumber, 1, "protocol number"),
      cPrim(643, primServicePort, 1, "service port"),
      cPrim(645, primHostName, 1, "host name"),
      cPrim(647, primProtocolName, 1, "protocol name"),
      cPrim(648, primServiceName, 1, "service name"),
      cPrim(649, primLocalHostName, 0, "local host name"),
      cPrim(668, primReadiness, 2, "readiness"),
      cPrim(671, primAccept, 0, "accept"),
      cPrim(673, primListen, 1, "listen"),
      cPrim(678, primClose, 0, "close"),
      cPrim(685, primReadiness, 2, "readiness"),
      cPrim(686, primSocket, 3, "socket"),
      cPrim(698, primStartSockets, 1, "start sockets"),
  };
  addPrimRows(rows, "src/platpc/ntSock.cpp");
}
