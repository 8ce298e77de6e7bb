// Socket primitives against real peers on 127.0.0.1: plain C sockets, one on a thread; the
// loopback socket pairs; the bad-input cases.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include "mman/loadImages.h"
#include "mman/mmAllocate.h"
#include "plat/unixIOFixture.h"

namespace {

sockaddr_in loopback(uint16_t port) {
  sockaddr_in a;
  memset(&a, 0, sizeof a);
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

// Reads back the port the kernel gave a socket bound to port 0, converted to host order, so a peer
// can be pointed at it.
uint16_t portOf(int fd) {
  sockaddr_in a;
  socklen_t n = sizeof a;
  getsockname(fd, (sockaddr*)&a, &n);
  return ntohs(a.sin_port);
}

// Waits up to 5000 ms for the one descriptor. It answers true only when poll reports that
// descriptor ready, so a missing peer fails an assertion instead of hanging the test.
bool waitFor(int fd, short events) {
  pollfd p = {fd, events, 0};
  return poll(&p, 1, 5000) == 1;
}

// Each test first registers the socket-address class. Unix_SocketAddressClass below shows that 686
// and 657 fail without it and open nothing.
class Unix_Sockets : public UnixIOTest {
 protected:
  void SetUp() override {
    UnixIOTest::SetUp();
    registerSocketAddressClass();
  }
  // Wraps the raw sockaddr_in bytes in a byte object, the form in which these primitives take an
  // address.
  oop address(const sockaddr_in& a) { return bytesOf(&a, sizeof a); }
  // A new image socket of the type given, bound to 127.0.0.1 on a free port.
  oop boundSocket(int type) {
    // Primitive 686 takes domain, type and protocol with a nil receiver, and answers the new
    // descriptor as a SmallInteger.
    PrimOutcome s = callPrimitive(686, nilOop(), {smallIntegerFor(AF_INET), smallIntegerFor(type), smallIntegerFor(0)});
    EXPECT_FALSE(s.failed);
    // The descriptor is put in a holder object that later primitives use as receiver; fdOf reads
    // it back from slot 1.
    oop h = descriptorHolder((int)smallIntegerValue(s.result));
    // Binding to port 0 through 672 answers the receiver itself on success.
    EXPECT_EQ(callPrimitive(672, h, {address(loopback(0))}).result, h);
    return h;
  }
  static int fdOf(oop holder) { return (int)smallIntegerValue(slotOf(holder, 1)); }
  // Allocates a max-byte buffer and waits for input, then reads with 660 from 1-based start 1 for
  // up to max bytes. The answer is the byte count. On failure the string is empty, so the mismatch
  // shows up in the comparison.
  std::string readSome(oop h, uint64_t max) {
    oop buffer = newOldObject(testClasses.bytes, max);
    EXPECT_TRUE(waitFor(fdOf(h), POLLIN));
    PrimOutcome n = callPrimitive(660, h, {buffer, smallIntegerFor(1), smallIntegerFor((int64_t)max)});
    EXPECT_FALSE(n.failed);
    return std::string((const char*)bodyOf(headerOf(buffer)), n.failed ? 0 : (size_t)smallIntegerValue(n.result));
  }
  // Expects the whole text to go out in one 661 call: the answer must equal the text's length.
  void writeAll(oop h, const std::string& text) {
    EXPECT_EQ(callPrimitive(661, h, {byteString(text), smallIntegerFor(1), smallIntegerFor((int64_t)text.size())}).result,
              smallIntegerFor((int64_t)text.size()));
  }
};

// The image listens and accepts a C peer connecting from a thread, which echoes what it is
// sent; then the image connects to a C listener, sees the connection in progress, then
// writable, and shuts its side down.
TEST_F(Unix_Sockets, ListenAcceptAndConnectAgainstCPeers) {
  oop listener = boundSocket(SOCK_STREAM);
  // Listening through 673 with a backlog of 4 answers the receiver.
  EXPECT_EQ(callPrimitive(673, listener, {smallIntegerFor(4)}).result, listener);
  // 632 answers the bound address as a sockaddr_in-sized byte object; the peer thread takes its
  // port from it.
  PrimOutcome name = callPrimitive(632, listener, {});
  ASSERT_FALSE(name.failed);
  EXPECT_EQ(classTagOf(headerOf(name.result)), testClasses.bytes);
  ASSERT_EQ(byteSizeOf(headerOf(name.result)), sizeof(sockaddr_in));
  sockaddr_in bound;
  memcpy(&bound, bodyOf(headerOf(name.result)), sizeof bound);
  EXPECT_EQ(bound.sin_addr.s_addr, htonl(INADDR_LOOPBACK));
  std::thread peer([port = ntohs(bound.sin_port)] {
    // The engine's timer and I/O signals belong to the test's thread: taken here they would
    // break this peer's connect or read off with EINTR and leave the image waiting.
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, nullptr);
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in to = loopback(port);
    // If connect fails the thread just returns. The wait for the listener then times out after 5 s
    // and the assertion fails.
    if (connect(s, (sockaddr*)&to, sizeof to) != 0) return;
    char buffer[64];
    // Echoes one read's worth back. The (void)! throws away write's result.
    ssize_t n = read(s, buffer, sizeof buffer);
    if (n > 0) (void)!write(s, buffer, (size_t)n);
    // Drains until the image's shutdown brings end of file. That is why shutdown at 113 must come
    // before join at 114; in the other order the join would wait forever.
    while (read(s, buffer, sizeof buffer) > 0) {}
    close(s);
  });
  // Sockets made by 686 do not block: the connect below reports EINPROGRESS. Accepting before the
  // listener is readable could therefore fail instead of waiting.
  ASSERT_TRUE(waitFor(fdOf(listener), POLLIN));
  // The answer holds the new descriptor in slot 0 and the peer's address bytes in slot 1.
  PrimOutcome accepted = callPrimitive(671, listener, {});
  ASSERT_FALSE(accepted.failed);
  oop connection = descriptorHolder((int)smallIntegerValue(slotOf(accepted.result, 0)));
  oop peerAddress = slotOf(accepted.result, 1);
  EXPECT_EQ(byteSizeOf(headerOf(peerAddress)), sizeof(sockaddr_in));
  EXPECT_EQ(callPrimitive(634, connection, {}).result, falseOop());
  writeAll(connection, "ping");
  EXPECT_EQ(readSome(connection, 64), "ping");
  EXPECT_EQ(callPrimitive(677, connection, {smallIntegerFor(SHUT_RDWR)}).result, connection);
  peer.join();

  // A plain C listener on a free port with a backlog of 1. It never calls accept: the kernel
  // completes the handshake into the backlog, so listen must come before the image connects.
  int server = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in at = loopback(0);
  ASSERT_EQ(bind(server, (sockaddr*)&at, sizeof at), 0);
  ASSERT_EQ(listen(server, 1), 0);
  PrimOutcome s = callPrimitive(686, nilOop(), {smallIntegerFor(AF_INET), smallIntegerFor(SOCK_STREAM), smallIntegerFor(0)});
  oop client = descriptorHolder((int)smallIntegerValue(s.result));
  // Connecting a non-blocking socket does not finish at once. It fails with code 9, carrying errno
  // EINPROGRESS as its value.
  FailureInfo inProgress = failure(674, client, {address(loopback(portOf(server)))});
  EXPECT_EQ(inProgress.code, 9);
  EXPECT_EQ(inProgress.value, EINPROGRESS);
  // Polls 668 (nil, true) until it answers true, at most 500 times with 1 ms between tries, about
  // half a second. The comma in the loop's step both counts and sleeps.
  PrimOutcome writable = callPrimitive(668, client, {nilOop(), trueOop()});
  for (int i = 0; i < 500 && writable.result != trueOop(); i++, usleep(1000))
    writable = callPrimitive(668, client, {nilOop(), trueOop()});
  EXPECT_EQ(writable.result, trueOop());
  // Once connected, 633 answers the C listener's address; its port must match the server's.
  PrimOutcome peerName = callPrimitive(633, client, {});
  ASSERT_FALSE(peerName.failed);
  sockaddr_in connectedTo;
  memcpy(&connectedTo, bodyOf(headerOf(peerName.result)), sizeof connectedTo);
  EXPECT_EQ(ntohs(connectedTo.sin_port), portOf(server));
  int one = 1;
  // 630 sets an option from level, name and value and answers the receiver. 631 reads it back as
  // an int-sized byte object.
  EXPECT_EQ(callPrimitive(630, client, {smallIntegerFor(SOL_SOCKET), smallIntegerFor(SO_KEEPALIVE), smallIntegerFor(one)}).result, client);
  PrimOutcome option = callPrimitive(631, client, {smallIntegerFor(SOL_SOCKET), smallIntegerFor(SO_KEEPALIVE)});
  ASSERT_FALSE(option.failed);
  ASSERT_EQ(byteSizeOf(headerOf(option.result)), sizeof(int));
  EXPECT_EQ(*(int*)bodyOf(headerOf(option.result)), 1);
  // 651 closes each holder's descriptor; the results are not checked.
  for (oop h : {listener, connection, client}) callPrimitive(651, h, {});
  close(server);
}

// recvfrom into a 28-byte address object from an IPv4 sender: the sender's 16 bytes, then
// zeros where a longer address stood; sendto answers it.
TEST_F(Unix_Sockets, DatagramsAndTheAddressTheyCameFrom) {
  oop receiver = boundSocket(SOCK_DGRAM);
  // The sender is bound so that its address is known for the byte-by-byte comparison with what
  // recvfrom fills in.
  int sender = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in from = loopback(0);
  ASSERT_EQ(bind(sender, (sockaddr*)&from, sizeof from), 0);
  sockaddr_in to = loopback(portOf(fdOf(receiver)));
  ASSERT_EQ(sendto(sender, "dgram", 5, 0, (sockaddr*)&to, sizeof to), 5);
  // A 28-byte object, the size of sockaddr_in6, filled with 0xAA and marked AF_INET6. The
  // primitive must overwrite all of it: 16 bytes of sender address, then zeros.
  uint8_t stale[28];
  memset(stale, 0xAA, sizeof stale);
  stale[0] = AF_INET6, stale[1] = 0;
  oop peer = bytesOf(stale, sizeof stale), buffer = newOldObject(testClasses.bytes, 8);
  ASSERT_TRUE(waitFor(fdOf(receiver), POLLIN));
  // The arguments are the address object, the buffer, 1-based start 4, count 5 and flags 0. The
  // datagram lands in bytes 4 to 8, offsets 3 to 7, which fill the 8-byte buffer to its end; hence
  // the +3 below.
  PrimOutcome got = callPrimitive(675, receiver, {peer, buffer, smallIntegerFor(4), smallIntegerFor(5), smallIntegerFor(0)});
  ASSERT_FALSE(got.failed);
  EXPECT_EQ(got.result, smallIntegerFor(5));
  EXPECT_EQ(std::string((const char*)bodyOf(headerOf(buffer)) + 3, 5), "dgram");
  sockaddr_in senderAddress;
  socklen_t n = sizeof senderAddress;
  getsockname(sender, (sockaddr*)&senderAddress, &n);
  const uint8_t* filled = (const uint8_t*)bodyOf(headerOf(peer));
  EXPECT_EQ(memcmp(filled, &senderAddress, 16), 0);
  for (int i = 16; i < 28; i++) EXPECT_EQ(filled[i], 0) << i;
  // Answers with the first 16 filled bytes as the address, sending the same buffer slice back.
  PrimOutcome sent = callPrimitive(676, receiver, {bytesOf(filled, 16), buffer, smallIntegerFor(4), smallIntegerFor(5), smallIntegerFor(0)});
  EXPECT_EQ(sent.result, smallIntegerFor(5));
  char back[8];
  ASSERT_TRUE(waitFor(sender, POLLIN));
  EXPECT_EQ(recv(sender, back, sizeof back, 0), 5);
  EXPECT_EQ(std::string(back, 5), "dgram");
  callPrimitive(651, receiver, {});
  close(sender);
}

// 652 answers two ends of a TCP connection over 127.0.0.1 ({accepted, connecting}), both
// prepared; bytes cross both ways; a thousand pairs made and closed leave the count as it was.
TEST_F(Unix_Sockets, LoopbackPairsCarryBytesAndKeepTheCount) {
  // Snapshot of the descriptor count, so that each check measures only this test's opens and
  // closes.
  int used = used_ufds;
  int accepted, connecting;
  // newPair(652) fills both descriptors; the count must grow by exactly two.
  ASSERT_TRUE(newPair(652, &accepted, &connecting));
  EXPECT_EQ(used_ufds, used + 2);
  // Both ends must be non-blocking and close-on-exec.
  for (int fd : {accepted, connecting}) {
    EXPECT_TRUE(fcntl(fd, F_GETFL) & O_NONBLOCK);
    EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC);
  }
  sockaddr_in local, peer;
  socklen_t n = sizeof local, m = sizeof peer;
  getsockname(accepted, (sockaddr*)&local, &n);
  // The accepted end's peer port equals the connecting end's own port, which tells the two ends
  // apart.
  getpeername(accepted, (sockaddr*)&peer, &m);
  EXPECT_EQ(local.sin_addr.s_addr, htonl(INADDR_LOOPBACK));
  EXPECT_EQ(ntohs(peer.sin_port), portOf(connecting));
  oop a = descriptorHolder(accepted), c = descriptorHolder(connecting);
  writeAll(a, "to the connecting end");
  EXPECT_EQ(readSome(c, 64), "to the connecting end");
  writeAll(c, "and back");
  EXPECT_EQ(readSome(a, 64), "and back");
  // Closing both holders through 651 must bring the count back to the snapshot.
  callPrimitive(651, a, {});
  callPrimitive(651, c, {});
  EXPECT_EQ(used_ufds, used);
  // A thousand pairs, alternating 654 for odd i and 652 for even i, each closed at once. An
  // unchanged count shows neither primitive leaks a descriptor. The << i names the failing round.
  for (int i = 0; i < 1000; i++) {
    int one, other;
    ASSERT_TRUE(newPair(i % 2 ? 654 : 652, &one, &other)) << i;
    callPrimitive(651, descriptorHolder(one), {});
    callPrimitive(651, descriptorHolder(other), {});
  }
  EXPECT_EQ(used_ufds, used);
}

TEST_F(Unix_Sockets, BadInput) {
  oop udp = boundSocket(SOCK_DGRAM);
  // 27 bytes, one short of a sockaddr_in6, with the family set to AF_INET6.
  uint8_t inet6[27] = {AF_INET6, 0};
  oop short6 = bytesOf(inet6, sizeof inet6), buffer = newOldObject(testClasses.bytes, 8);
  sockaddr_in inet = loopback(9);
  const uint8_t unspec[16] = {};
  // A 64-byte label is one longer than a DNS label may be, under the reserved .invalid domain, so
  // the lookup cannot succeed.
  oop peer = address(loopback(9)), label64 = byteString(std::string(64, 'a') + ".invalid");
  // Six slots, one fewer than numericHost's seven; 1644 rejects it with value 3, the hints
  // argument's position.
  oop hints6 = arrayOf({nilOop(), nilOop(), nilOop(), nilOop(), nilOop(), nilOop()});
  oop numericHost = arrayOf({smallIntegerFor(AI_NUMERICHOST), nilOop(), nilOop(), nilOop(), nilOop(), nilOop(), nilOop()});
  const oop two = smallIntegerFor(2), one = smallIntegerFor(1), zero = smallIntegerFor(0);
  // One rejected call: the primitive's number, receiver, arguments, and the failure code and value
  // it must give. In the value-1 to value-3 rows the value matches the position of the bad
  // argument.
  struct Case {
    const char* what;
    uint32_t number;
    oop receiver;
    std::vector<oop> args;
    int code;
    int64_t value;  // -1: the table's entry itself
  } cases[] = {
      {"socket, domain not a SmallInteger", 686, nilOop(), {nilOop(), one, zero}, 3, 1},
      {"socket, protocol not a SmallInteger", 686, nilOop(), {two, one, trueOop()}, 3, 3},
      {"bind, 27-byte AF_INET6 address", 672, udp, {short6}, 3, -1},
      {"connect, 27-byte AF_INET6 address", 674, udp, {short6}, 3, -1},
      {"connect, immediate address", 674, udp, {smallIntegerFor(7)}, 3, -1},
      {"connect, 3 zero bytes (AF_UNSPEC)", 674, udp, {bytesOf("\0\0\0", 3)}, 3, -1},
      {"connect, 15-byte AF_UNSPEC address", 674, udp, {bytesOf(unspec, 15)}, 3, -1},
      {"connect, 1-byte address", 674, udp, {bytesOf("\2", 1)}, 3, -1},
      {"bind, 15-byte AF_INET address", 672, udp, {bytesOf(&inet, 15)}, 3, -1},
      {"sendto, 15-byte AF_INET address", 676, udp, {bytesOf(&inet, 15), buffer, one, one, zero}, 3, -1},
      {"recvfrom, 15-byte AF_INET address", 675, udp, {bytesOf(&inet, 15), buffer, one, one, zero}, 3, -1},
      {"bind, pointer object as address", 672, udp, {arrayOf({zero})}, 3, -1},
      {"recvfrom, 27-byte AF_INET6 address", 675, udp, {short6, buffer, one, one, zero}, 3, -1},
      {"recvfrom, start + count - 1 = size + 1", 675, udp, {peer, buffer, two, smallIntegerFor(8), zero}, 3, -1},
      {"recvfrom, start 0", 675, udp, {peer, buffer, zero, one, zero}, 3, -1},
      {"recvfrom, start + count - 1 = size, nothing there", 675, udp, {peer, buffer, one, smallIntegerFor(8), zero}, 9, EAGAIN},
      {"recvfrom, count 0 after the end", 675, udp, {peer, buffer, smallIntegerFor(9), zero, zero}, 9, EAGAIN},
      {"host name of 8192 bytes", 640, nilOop(), {byteString(std::string(8192, 'h'))}, 3, -1},
      {"network name of 8192 bytes", 641, nilOop(), {byteString(std::string(8192, 'n'))}, 3, -1},
      {"unknown host", 640, nilOop(), {label64}, 10, -1},
      {"unknown network", 641, nilOop(), {label64}, 10, -1},
      {"network name not a string", 641, nilOop(), {one}, 3, -1},
      {"addrinfo, host of 256 bytes", 1644, nilOop(), {byteString(std::string(256, 'h')), nilOop(), nilOop()}, 3, 1},
      {"addrinfo, service not a string", 1644, nilOop(), {nilOop(), one, nilOop()}, 3, 2},
      {"addrinfo, 6-slot hints", 1644, nilOop(), {byteString("localhost"), nilOop(), hints6}, 3, 3},
      {"addrinfo, unknown host", 1644, nilOop(), {byteString("no such host"), nilOop(), numericHost}, 22, EAI_NONAME},
      {"nameinfo, receiver no address", 1645, arrayOf({}), {nilOop(), nilOop(), nilOop()}, 4, -1},
      {"nameinfo, flags not a SmallInteger", 1645, peer, {nilOop(), nilOop(), trueOop()}, 3, 3},
      {"nameinfo, 15-byte AF_INET address", 1645, bytesOf(&inet, 15), {nilOop(), nilOop(), nilOop()}, 4, -1},
      {"peer name, receiver without a descriptor", 633, arrayOf({}), {}, 4, -1},
      {"socket name, receiver without a descriptor", 632, arrayOf({}), {}, 3, -1},
      {"socket address class, two slots", 698, nilOop(), {arrayOf({classAt(testClasses.bytes), nilOop()})}, 3, -1},
      {"socket address class, a pointer class", 698, nilOop(), {arrayOf({classAt(testClasses.pointers)})}, 3, -1},
  };
  // Each case goes through failure(), and its description names the row that failed.
  for (const Case& c : cases) {
    FailureInfo f = failure(c.number, c.receiver, c.args);
    EXPECT_EQ(f.code, c.code) << c.what;
    EXPECT_EQ(f.value, c.value) << c.what;
  }
  // The well-formed address used as peer in the rows above succeeds with 1645 and answers the
  // receiver.
  EXPECT_EQ(callPrimitive(1645, peer, {nilOop(), nilOop(), nilOop()}).result, peer);
  // Host names are as long as the other lookups' names: 299 bytes of a numeric address.
  PrimOutcome host = callPrimitive(640, nilOop(), {byteString("127.0.0." + std::string(290, '0') + "1")});
  ASSERT_FALSE(host.failed);
  // The answer is the 4-byte address in network order. The leading zeros leave the last part equal
  // to 1.
  ASSERT_EQ(byteSizeOf(headerOf(host.result)), 4u);
  EXPECT_EQ(memcmp(bodyOf(headerOf(host.result)), "\x7f\0\0\x01", 4), 0);
  EXPECT_EQ(callPrimitive(674, udp, {bytesOf(unspec, 16)}).result, udp);  // a whole AF_UNSPEC address dissolves

  // The limit and count are saved so that both can be checked and restored after the
  // descriptor-limit cases.
  int32_t savedMax = max_ufds, open = used_ufds;
  // With the limit at the current count there is no room for even one more descriptor. Both 686
  // and 657 fail with code 9 and EMFILE.
  max_ufds = used_ufds;
  for (uint32_t number : {686u, 657u}) {
    FailureInfo f = failure(number, nilOop(), {two, one, zero});
    EXPECT_EQ(f.code, 9) << number;
    EXPECT_EQ(f.value, EMFILE) << number;
  }
  // Room for one descriptor is still too little for primitives that make two. The unchanged count
  // checked at 288 shows nothing was left open.
  max_ufds = used_ufds + 1;
  EXPECT_EQ(failure(657, nilOop(), {smallIntegerFor(AF_UNIX), one, zero}).value, EMFILE);
  EXPECT_EQ(failure(652, nilOop(), {}).value, EMFILE);
  // The limit goes back before udp is closed, so the rest of the process sees the old maximum.
  max_ufds = savedMax;
  EXPECT_EQ(used_ufds, open);
  callPrimitive(651, udp, {});
}

// Before the socket-address class is registered no socket is made.
class Unix_SocketAddressClass : public UnixIOTest {};

// Before registration both primitives fail with code 5 and value -6, and no descriptor is opened.
TEST_F(Unix_SocketAddressClass, SocketsWaitForIt) {
  int used = used_ufds;
  for (uint32_t number : {686u, 657u}) {
    FailureInfo f = failure(number, nilOop(), {smallIntegerFor(AF_UNIX), smallIntegerFor(SOCK_STREAM), smallIntegerFor(0)});
    EXPECT_EQ(f.code, 5) << number;
    EXPECT_EQ(f.value, -6) << number;
  }
  EXPECT_EQ(used_ufds, used);
  // After registration 657 succeeds and answers an array with a descriptor in slots 0 and 1. The
  // count grows by two, and both are closed.
  registerSocketAddressClass();
  PrimOutcome pair = callPrimitive(657, nilOop(), {smallIntegerFor(AF_UNIX), smallIntegerFor(SOCK_STREAM), smallIntegerFor(0)});
  ASSERT_FALSE(pair.failed);
  EXPECT_EQ(used_ufds, used + 2);
  for (int i = 0; i < 2; i++) callPrimitive(651, descriptorHolder((int)smallIntegerValue(slotOf(pair.result, i))), {});
}

// An image loaded again in the same process comes with a registry of its own, in which the
// slot the load before gave the socket-address class may be handed out for anything: each
// start-up's 698 takes a slot of its own.
// The I/O-accessor class's slot (699) is forgotten the same way.
TEST(Unix_Reload, SocketAddressClassTakesItsOwnSlotEachLoad) {
  // Loading an image installs the engine's signal handlers. Dispositions for signals 1 to 64 are
  // saved here and restored afterward, indexed by signal number.
  struct sigaction saved[65];
  for (int s = 1; s <= 64; s++) sigaction(s, nullptr, &saved[s]);
  EXPECT_EQ(loadSpanningImageTwice([] { ioa_classX = 60; },  // as the load before left it
                                   [](int load) {
                                     SCOPED_TRACE(load);
                                     EXPECT_EQ(sa_classX, -1) << "start-up forgets the class";
                                     EXPECT_EQ(ioa_classX, -1) << "start-up forgets the I/O-accessor class";
                                     // A one-slot request holding the byte-array class. After 698
                                     // the class's slot must be in the valid range, differ from a
                                     // newly allocated slot, and hold the class.
                                     oop request = oopOf(allocVSObj(sysOop(sysArrayClass), 1));
                                     bodyOf(headerOf(request))[0] = sysOop(sysByteArrayClass);
                                     ASSERT_FALSE(callPrimitive(698, nilOop(), {request}).failed);
                                     EXPECT_LE(sa_classX, maxValidSysOopX());
                                     EXPECT_NE(allocSysOopSlot(), sa_classX);
                                     EXPECT_EQ(sysOop(uint32_t(sa_classX)), sysOop(sysByteArrayClass));
                                   }),
            "");
  // SIGKILL and SIGSTOP are skipped because sigaction cannot change them.
  for (int s = 1; s <= 64; s++)
    if (s != SIGKILL && s != SIGSTOP) sigaction(s, &saved[s], nullptr);
  // Both indices are cleared so that later tests in this process start with no class recorded.
  sa_classX = ioa_classX = -1;
}

}  // namespace
