// Primitives: the portable half of the socket primitives: address, name and option
// arguments, the answers made of what the system gave, the socket-address class of 698, and
// the rows both platform layers register, over the socket calls each layer puts in
// `sockCalls`. Owns sa_classX and sockCalls. Prefix: sock.
#pragma once
#include <cstddef>
#include <cstdint>

#include "mman/mmObject.h"

extern int64_t sa_classX;  // registry slot of the socket-address class, -1 until 698 runs

// The shortest address of a family that the system may be handed: a whole sockaddr of its
// kind. Shorter ones would be taken for something else (3 stray bytes of family AF_UNSPEC
// make connect dissolve the association and succeed) or read past. Families a layer does
// not list need their family field only; the system checks the rest.
struct SockAddressLength {
  uint16_t family;
  uint16_t least;  // bytes
};

// One answer of an address lookup, read by the layer from the system's list.
struct SockAddressInfo {
  int64_t numbers[5];         // flags, family, socket type, protocol, address length (bytes)
  const char* canonicalName;  // null when the system gave none
  const void* address;        // the address, numbers[4] bytes
};

// A layer's socket calls. `socket` is the layer's word for an open socket (a descriptor, a
// channel's address). A call answers 0, or for a transfer the bytes moved, and -1 when it
// failed; the shared primitive then answers `failLast`, which reads the system's error at
// once. Lookups answer the resolver's code, 0 for success, and fail through `failResolver`.
struct SockCalls {
  void (*enter)(const char* name);  // at the start of each shared primitive (a trace); may be null
  bool (*socketOf)(oop receiver, uint64_t* socket);  // false: no open socket in the receiver
  oop (*failLast)(uint64_t numArgs);
  oop (*failResolver)(int code, uint64_t numArgs);
  bool (*nameArgument)(oop s, char* buffer, uint64_t capacity);  // a name without zero bytes
  const SockAddressLength* addressLengths;  // the least lengths of the families the layer knows
  size_t addressLengthRows;
  uint64_t hostCapacity;     // bytes of 1644's host name, the 0 not counted
  uint64_t serviceCapacity;  // bytes of 1644's service name
  int64_t largestTransfer;   // the most bytes 675 and 676 hand the system at once
  int (*setOption)(uint64_t socket, int level, int option, const void* bytes, int length);
  int (*getOption)(uint64_t socket, int level, int option, void* bytes, int* length);
  int (*name)(uint64_t socket, bool peer, void* address, int* length);  // in: room; out: bytes
  int (*atMark)(uint64_t socket, int* mark);
  int (*addressCall)(uint64_t socket, bool binding, const void* address, int length);  // bind, connect
  int (*shutdown)(uint64_t socket, int how);
  // recvfrom (*length: in the address object's size, out the address's) or sendto.
  int64_t (*datagram)(uint64_t socket, bool receiving, uint8_t* bytes, int64_t n, int flags, void* address,
                      int* length);
  int (*addressInfo)(const char* host, const char* service, const int* hints, void** list);  // hints: 4 or null
  bool (*nextAddressInfo)(const void** cursor, SockAddressInfo* out);  // false past the last
  void (*freeAddressInfo)(void* list);
  int (*nameInfo)(const void* address, int length, char* host, uint32_t hostLength, char* service,
                  uint32_t serviceLength, int flags);
};
extern SockCalls sockCalls;  // the layer's, set before sockAddPrims

bool sockIntArgument(oop o, int* out);  // a SmallInteger that fits a C int
// An address argument: a byte object whose bytes are the host's sockaddr and whose byte
// size is its length; null for another object or one too short for its family.
void* sockAddressArgument(oop a, int* length);
oop sockNewByteArray(const void* bytes, uint64_t n);  // 0 when no space
oop sockNewAddress(const void* bytes, uint64_t n);     // of the socket-address class once registered
oop sockNewString(const char* s);
// 698's registration of the class in the one slot of an Array; false with the failure's code
// in *failure (noSlot when the registry has no slot left).
bool sockRegisterAddressClass(oop request, uint32_t noSlot, uint32_t* failure);
// Start-up of the shared half: the socket-address class forgotten, then the rows both layers
// share, over sockCalls.
void sockAddPrims();
