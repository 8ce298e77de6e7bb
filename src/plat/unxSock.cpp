// Unix layer: the socket calls under the shared socket primitives, and the primitives of its
// own (sockets, socket pairs, listen, accept, the classic name lookups, the socket-address
// class). Owns no global record. Prefix: none (initSockPrims).
#include <cerrno>
#include <cstring>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "ext/exError.h"
#include "ext/exPrimTable.h"
#include "ext/platform.h"
#include "mman/mmAllocate.h"
#include "mman/mmCString.h"
#include "mman/mmPrimUtil.h"
#include "mman/mmRt.h"
#include "mman/mmSysOop.h"
#include "plat/unxFile.h"
#include "plat/unxMain.h"
#include "prim/prSocket.h"

enum : uint64_t {
  addressBufferBytes = 128,  // a sockaddr_storage
  hostNameCapacity = 255,    // this host's name, getaddrinfo's host
  lookupNameCapacity = 8191, // names looked up by 640-643
  noSocketAddressClass = uint64_t(-6),
};
static_assert(sizeof(struct sockaddr_storage) == addressBufferBytes, "an address buffer holds any address");

// ---- Arguments and answers -----------------------------------------------------------------

// Runs a system call with the engine's signals held off; errno is the call's.
template <typename Call>
static auto critically(Call call) {
  pdBeginCritical();
  auto r = call();
  int error = errno;
  pdEndCritical();
  errno = error;
  return r;
}

// The shortest address of each family the system may be handed.
static const SockAddressLength addressLengths[] = {
    {AF_UNSPEC, sizeof(struct sockaddr)},
    {AF_INET, sizeof(struct sockaddr_in)},
    {AF_INET6, sizeof(struct sockaddr_in6)},
};

// ---- Sockets -------------------------------------------------------------------------------

// The arguments domain, type and protocol of 686 and 657; a failure's answer in *failed.
static bool socketArguments(oop domain, oop type, oop protocol, int v[3], int room, oop* failed) {
  const oop args[3] = {domain, type, protocol};
  for (int i = 0; i < 3; i++)
    if (!sockIntArgument(args[i], &v[i])) return *failed = failCarrying(primErrBadArgument, i + 1, 3), false;
  if (used_ufds + room > max_ufds) return *failed = failErrno(EMFILE, 3), false;
  if (sa_classX < 0) return *failed = failCarrying(primErrWrongClass, (int64_t)noSocketAddressClass, 3), false;
  return true;
}

// Prepares a new descriptor for the image; on failure it is closed and errno kept.
static bool prepared(int fd) {
  if (prepareUfd(fd)) return true;
  int error = errno;
  closeUfd(fd);
  errno = error;
  return false;
}

// 686: a socket.
static oop primSocket(oop, oop domain, oop type, oop protocol) {
  int v[3];
  oop failed;
  if (!socketArguments(domain, type, protocol, v, 1, &failed)) return failed;
  int fd = socket(v[0], v[1], v[2]);
  if (fd < 0 || !prepared(fd)) return failErrno(errno, 3);
  return smallIntegerFor(fd);
}

// 657: a connected pair of sockets.
static oop primSocketPair(oop, oop domain, oop type, oop protocol) {
  int v[3], fds[2];
  oop failed;
  if (!socketArguments(domain, type, protocol, v, 2, &failed)) return failed;
  ObjectHeader* pair = allocVSObj(sysOop(sysArrayClass), 2);
  if (pair == nullptr) return failCode(primErrNoSpace, 3);
  if (socketpair(v[0], v[1], v[2], fds) != 0 || !prepareUfdPair(fds)) return failErrno(errno, 3);
  bodyOf(pair)[0] = smallIntegerFor(fds[0]);
  bodyOf(pair)[1] = smallIntegerFor(fds[1]);
  return oopOf(pair);
}

// 673: listen.
static oop primListen(oop receiver, oop backlog) {
  int fd = smallDescriptorOf(receiver), n;
  if (fd < 0 || !sockIntArgument(backlog, &n)) return failCode(primErrBadArgument, 1);
  if (critically([&] { return listen(fd, n); }) != 0) return failErrno(errno, 1);
  return receiver;
}

// 671: accept a connection: {descriptor, the peer's address}.
static oop primAccept(oop receiver) {
  int fd = smallDescriptorOf(receiver);
  if (fd < 0) return failCode(primErrBadArgument, 0);
  if (used_ufds + 1 > max_ufds) return failErrno(EMFILE, 0);
  struct sockaddr_storage peer;
  socklen_t length = sizeof peer;
  int accepted = critically([&] { return accept(fd, (struct sockaddr*)&peer, &length); });
  if (accepted < 0 || !prepared(accepted)) return failErrno(errno, 0);
  ObjectHeader* pair = allocVSObj(sysOop(sysArrayClass), 2);
  oop address = pair != nullptr ? sockNewAddress(&peer, length < sizeof peer ? length : sizeof peer) : 0;
  if (address == 0) {
    closeUfd(accepted);
    return failCode(primErrNoSpace, 0);
  }
  bodyOf(pair)[0] = smallIntegerFor(accepted);
  storeSlot(oopOf(pair), 1, address, __FILE__, __LINE__);
  return oopOf(pair);
}

// 698: register the socket-address class, the one slot of an Array; it must make byte
// objects, as every address answered is one.
static oop primRegisterAddressClass(oop receiver, oop request) {
  uint32_t failure;
  return sockRegisterAddressClass(request, primErrNoSpace, &failure) ? receiver : failCode(failure, 1);
}

// ---- Name lookups --------------------------------------------------------------------------
// The resolver's classic functions keep their answers in static storage: each lookup and the
// copy of its answer run with the engine's signals held off.

// 640: the first address of a host. Its name may be as long as the other lookups' names.
static oop primHostAddress(oop, oop name) {
  char host[lookupNameCapacity + 1];
  if (!copyPath(name, host, lookupNameCapacity)) return failCode(primErrBadArgument, 1);
  oop answer = critically([&]() -> oop {
    struct hostent* h = gethostbyname(host);
    if (h == nullptr || h->h_addr_list[0] == nullptr) return nilOop();
    return sockNewByteArray(h->h_addr_list[0], (uint64_t)h->h_length);
  });
  if (answer == nilOop()) return failCode(primErrNotFound, 1);
  return answerOrNoSpace(answer, 1);
}

// 641 network number (4 bytes, host order), 643 port (2 bytes, network order), 642 protocol.
enum NameKind { networkName, protocolName, serviceName };

static oop lookupName(oop name, NameKind kind) {
  char text[lookupNameCapacity + 1];
  if (!copyPath(name, text, lookupNameCapacity)) return failCode(primErrBadArgument, 1);
  oop answer = critically([&]() -> oop {
    if (kind == networkName) {
      struct netent* n = getnetbyname(text);
      uint32_t number = n != nullptr ? n->n_net : 0;
      return n == nullptr ? nilOop() : sockNewByteArray(&number, sizeof number);
    }
    if (kind == protocolName) {
      struct protoent* p = getprotobyname(text);
      return p == nullptr ? nilOop() : smallIntegerFor(p->p_proto);
    }
    struct servent* s = getservbyname(text, nullptr);
    uint16_t port = s != nullptr ? (uint16_t)s->s_port : 0;
    return s == nullptr ? nilOop() : sockNewByteArray(&port, sizeof port);
  });
  if (answer == nilOop()) return failCode(primErrNotFound, 1);
  return answerOrNoSpace(answer, 1);
}
static oop primNetworkNumber(oop, oop name) { return lookupName(name, networkName); }
static oop primProtocolNumber(oop, oop name) { return lookupName(name, protocolName); }
static oop primServicePort(oop, oop name) { return lookupName(name, serviceName); }

// 645 host (address bytes), 646 network (4 bytes), 647 protocol (SmallInteger), 648 service
// (2 bytes in network order): the name the system gives for each.
enum NumberKind { hostNumber, networkNumber, protocolNumber, servicePort };

static oop lookupNumber(oop key, NumberKind kind) {
  static const uint64_t leastBytes[] = {0, 4, 0, 2};
  int protocol = 0;
  bool good = kind == protocolNumber ? sockIntArgument(key, &protocol)
                                     : hasByteArrayFormat(key) && byteSizeOf(headerOf(key)) >= leastBytes[kind];
  if (!good) return failCode(primErrBadArgument, 1);
  const uint8_t* bytes = kind == protocolNumber ? nullptr : (const uint8_t*)bodyOf(headerOf(key));
  oop answer = critically([&]() -> oop {
    const char* name = nullptr;
    uint32_t network;
    uint16_t port;
    if (kind == hostNumber) {
      struct hostent* h = gethostbyaddr(bytes, (socklen_t)byteSizeOf(headerOf(key)), AF_INET);
      name = h != nullptr ? h->h_name : nullptr;
    } else if (kind == networkNumber) {
      memcpy(&network, bytes, sizeof network);
      struct netent* n = getnetbyaddr(network, AF_INET);
      name = n != nullptr ? n->n_name : nullptr;
    } else if (kind == protocolNumber) {
      struct protoent* p = getprotobynumber(protocol);
      name = p != nullptr ? p->p_name : nullptr;
    } else {
      memcpy(&port, bytes, sizeof port);
      struct servent* s = getservbyport(port, nullptr);
      name = s != nullptr ? s->s_name : nullptr;
    }
    return name == nullptr ? nilOop() : sockNewString(name);
  });
  if (answer == nilOop()) return failCode(primErrNotFound, 1);
  return answerOrNoSpace(answer, 1);
}
static oop primHostName(oop, oop address) { return lookupNumber(address, hostNumber); }
static oop primNetworkName(oop, oop number) { return lookupNumber(number, networkNumber); }
static oop primProtocolName(oop, oop number) { return lookupNumber(number, protocolNumber); }
static oop primServiceName(oop, oop port) { return lookupNumber(port, servicePort); }

// 649: this host's name.
static oop primLocalHostName(oop) {
  char name[hostNameCapacity + 2] = {0};
  if (gethostname(name, hostNameCapacity + 1) != 0) return failErrno(errno, 0);
  return answerOrNoSpace(STStringWithSize(name, strnlen(name, hostNameCapacity + 1)), 0);
}

// A resolver failure of getaddrinfo or getnameinfo: the system's errno, or the code.
static oop failResolver(int code, uint64_t numArgs) {
  if (code == EAI_SYSTEM) return failErrno(errno, numArgs);
  return failCarrying(primErrHostLookup, code, numArgs);
}

// ---- Calls under the shared primitives -----------------------------------------------------

static bool socketOf(oop receiver, uint64_t* socket) {
  int fd = smallDescriptorOf(receiver);
  *socket = uint64_t(fd);
  return fd >= 0;
}

static oop failLast(uint64_t numArgs) { return failErrno(errno, numArgs); }

static bool nameArgument(oop s, char* buffer, uint64_t capacity) { return copyPath(s, buffer, capacity); }

static int setOption(uint64_t fd, int level, int option, const void* bytes, int length) {
  return setsockopt(int(fd), level, option, bytes, socklen_t(length));
}

static int getOption(uint64_t fd, int level, int option, void* bytes, int* length) {
  socklen_t n = socklen_t(*length);
  int r = getsockopt(int(fd), level, option, bytes, &n);
  *length = int(n);
  return r;
}

static int socketName(uint64_t fd, bool peer, void* address, int* length) {
  socklen_t n = socklen_t(*length);
  struct sockaddr* a = static_cast<struct sockaddr*>(address);
  int r = critically([&] { return peer ? getpeername(int(fd), a, &n) : getsockname(int(fd), a, &n); });
  *length = int(n);
  return r;
}

static int atMark(uint64_t fd, int* mark) { return ioctl(int(fd), SIOCATMARK, mark); }

static int addressCall(uint64_t fd, bool binding, const void* address, int length) {
  const struct sockaddr* a = static_cast<const struct sockaddr*>(address);
  return critically([&] { return binding ? bind(int(fd), a, socklen_t(length)) : connect(int(fd), a, socklen_t(length)); });
}

static int shutdownCall(uint64_t fd, int how) { return critically([&] { return shutdown(int(fd), how); }); }

static int64_t datagram(uint64_t fd, bool receiving, uint8_t* bytes, int64_t n, int flags, void* address, int* length) {
  struct sockaddr* a = static_cast<struct sockaddr*>(address);
  socklen_t size = socklen_t(*length);
  ssize_t done = critically([&] {
    return receiving ? recvfrom(int(fd), bytes, size_t(n), flags, a, &size) : sendto(int(fd), bytes, size_t(n), flags, a, size);
  });
  *length = int(size);
  return done;
}

static int addressInfo(const char* host, const char* service, const int* hints, void** list) {
  struct addrinfo h;
  memset(&h, 0, sizeof h);
  if (hints != nullptr) h.ai_flags = hints[0], h.ai_family = hints[1], h.ai_socktype = hints[2], h.ai_protocol = hints[3];
  struct addrinfo* answers = nullptr;
  int r = getaddrinfo(host, service, hints != nullptr ? &h : nullptr, &answers);
  *list = answers;
  return r;
}

static bool nextAddressInfo(const void** cursor, SockAddressInfo* out) {
  const struct addrinfo* ai = static_cast<const struct addrinfo*>(*cursor);
  if (ai == nullptr) return false;
  *out = {{ai->ai_flags, ai->ai_family, ai->ai_socktype, ai->ai_protocol, ai->ai_addrlen}, ai->ai_canonname, ai->ai_addr};
  *cursor = ai->ai_next;
  return true;
}

static void freeAddressInfo(void* list) { freeaddrinfo(static_cast<struct addrinfo*>(list)); }

static int nameInfo(const void* address, int length, char* host, uint32_t hostLength, char* service,
                    uint32_t serviceLength, int flags) {
  return getnameinfo(static_cast<const struct sockaddr*>(address), socklen_t(length), host, hostLength, service,
                     serviceLength, flags);
}

static const SockCalls unixSockCalls = {
    nullptr, socketOf, failLast, failResolver, nameArgument, addressLengths,
    sizeof addressLengths / sizeof addressLengths[0], hostNameCapacity, lookupNameCapacity, INT64_MAX,
    setOption, getOption, socketName, atMark, addressCall, shutdownCall, datagram,
    addressInfo, nextAddressInfo, freeAddressInfo, nameInfo,
};

// ---- Registration --------------------------------------------------------------------------

void initSockPrims() {
  sockCalls = unixSockCalls;
  sockAddPrims();
  const PrimRow rows[] = {
      cPrim(640, primHostAddress, 1, "host address"),
      cPrim(641, primNetworkNumber, 1, "network number"),
      cPrim(642, primProtocolNumber, 1, "protocol number"),
      cPrim(643, primServicePort, 1, "service port"),
      cPrim(645, primHostName, 1, "host name"),
      cPrim(646, primNetworkName, 1, "network name"),
      cPrim(647, primProtocolName, 1, "protocol name"),
      cPrim(648, primServiceName, 1, "service name"),
      cPrim(649, primLocalHostName, 0, "local host name"),
      cPrim(657, primSocketPair, 3, "socket pair"),
      cPrim(671, primAccept, 0, "accept"),
      cPrim(673, primListen, 1, "listen"),
      cPrim(686, primSocket, 3, "socket"),
      cPrim(698, primRegisterAddressClass, 1, "register address class"),
  };
  addPrimRows(rows, "src/plat/unxSock.cpp");
}
