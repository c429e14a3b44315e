// The bench's TFTP client against a scripted server on loopback: options both ways, the
// blocks into the caller's buffer and never past it, the errors a server or a broken packet
// gives, retries in machine time, and servers off loopback refused.
#include "emu/net/Mtftp4.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <string>
#include <thread>

#include "emu/core/Machine.h"
#include "emu/core/testing/MachineTest.h"
#include "emu/net/Net.h"

namespace emu::net {
namespace {

using Bytes = std::vector<uint8_t>;

// A literal with its embedded NULs, without the final one.
template <size_t N>
std::string S(const char (&text)[N]) {
  // The length is passed because a plain conversion would stop at the first NUL. In these literals
  // \000 is written with three digits so that a digit after it is not read as part of the escape.
  return std::string(text, N - 1);
}

// Both numbers are big-endian; second is a block number in DATA and ACK packets and an error code
// in ERROR packets.
Bytes Packet(uint16_t op, uint16_t second, const std::string& body = "") {
  Bytes p{uint8_t(op >> 8), uint8_t(op), uint8_t(second >> 8), uint8_t(second)};
  p.insert(p.end(), body.begin(), body.end());
  return p;
}
Bytes Oack(const std::string& options) {  // "name\0value\0..."
  Bytes p{0, 6};
  p.insert(p.end(), options.begin(), options.end());
  return p;
}

// A UDP server on 127.0.0.1 answering each datagram with what Reply returns (nothing: silence).
class ScriptedServer {
 public:
  // Port 0 lets the host pick a free port, which getsockname then reads back. The socket is bound
  // before the thread starts, so a request sent early waits in its queue.
  explicit ScriptedServer(std::function<std::vector<Bytes>(const Bytes&)> reply) : reply_(std::move(reply)) {
    fd_ = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t n = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &n);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { Serve(); });
  }
  ~ScriptedServer() {
    Finish();
    close(fd_);
  }
  uint16_t Port() const { return port_; }
  // What arrived, once what is under way has landed and the server has stopped.
  const std::vector<Bytes>& Finish() {
    // joinable lets a test call this and the destructor call it again. The pause matters because
    // the client does not wait after its last ACK; once the thread is joined, received_ can be
    // read without a lock.
    if (thread_.joinable()) {
      ::usleep(50000);
      stop_ = true;
      thread_.join();
    }
    return received_;
  }

 private:
  void Serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      // The wait is kept to 10 ms so that the loop soon sees stop_.
      if (poll(&p, 1, 10) <= 0) continue;
      Bytes b(70000);
      sockaddr_in from{};
      socklen_t n = sizeof from;
      const ssize_t got = recvfrom(fd_, b.data(), b.size(), 0, reinterpret_cast<sockaddr*>(&from), &n);
      if (got < 0) continue;
      b.resize(size_t(got));
      received_.push_back(b);
      for (const Bytes& r : reply_(b)) sendto(fd_, r.data(), r.size(), 0, reinterpret_cast<sockaddr*>(&from), n);
    }
  }
  std::function<std::vector<Bytes>(const Bytes&)> reply_;
  std::vector<Bytes> received_;
  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// A file of Size bytes (i % 251) served in blocks of Block, after an OACK when the request
// asks for options.
std::function<std::vector<Bytes>(const Bytes&)> FileServer(size_t size, size_t block, const std::string& oack) {
  // Captures by copy, because the returned function outlives these arguments.
  return [=](const Bytes& in) -> std::vector<Bytes> {
    auto data = [&](uint16_t n) {
      std::string body;
      // With 2500 bytes in blocks of 1000, block 3 holds bytes 2000 to 2499 and is short, which
      // ends the read. 251 divides neither 512 nor 1000, so a block put in the wrong place shows.
      for (size_t i = (n - 1) * block; i < size && i < n * block; ++i) body.push_back(char(i % 251));
      return Packet(3, n, body);
    };
    const uint16_t op = uint16_t(in[0] << 8 | in[1]);
    if (op == 1) return {oack.empty() ? data(1) : Oack(oack)};
    if (op == 4) {
      const uint16_t acked = uint16_t(in[2] << 8 | in[3]);
      // The <= gives a file of exact multiple length its empty last block: for 1024 bytes in
      // blocks of 512, ACK 2 still brings block 3. For 2500 in blocks of 1000, ACK 3 brings
      // nothing.
      if ((acked) * block <= size) return {data(uint16_t(acked + 1))};
    }
    return {};
  };
}

// A global, since CheckPacket is a plain function pointer; SetUp puts it back to 0 for each test.
int gChecks;
EFI_STATUS EFIAPI CountCheck(EFI_MTFTP4_PROTOCOL*, EFI_MTFTP4_TOKEN*, UINT16, EFI_MTFTP4_PACKET*) {
  ++gChecks;
  return EFI_SUCCESS;
}

// Gives each test a NIC, the service on its handle and one child that is not yet configured. A
// test calls Configure with its server's port before it reads.
class Mtftp4Bench : public emu::testing::MachineTest {
 protected:
  void SetUp() override {
    MachineTest::SetUp();
    nic = std::make_unique<Nic>(NicConfig{}, &wire);
    service = std::make_unique<Mtftp4Service>(nic->Handle());
    VOID* p = nullptr;
    ASSERT_EQ(bs->HandleProtocol(nic->Handle(), &EFI_MTFTP4_SERVICE_BINDING_PROTOCOL_GUID, &p), EFI_SUCCESS);
    sb = static_cast<EFI_SERVICE_BINDING_PROTOCOL*>(p);
    ASSERT_EQ(sb->CreateChild(sb, &child), EFI_SUCCESS);
    ASSERT_EQ(bs->HandleProtocol(child, &EFI_MTFTP4_PROTOCOL_GUID, &p), EFI_SUCCESS);
    m = static_cast<EFI_MTFTP4_PROTOCOL*>(p);
    gChecks = 0;
  }
  // Goes in the reverse order of SetUp: the child needs the service, and the service sits on the
  // NIC's handle.
  void TearDown() override {
    EXPECT_EQ(sb->DestroyChild(sb, child), EFI_SUCCESS);
    service.reset();
    nic.reset();
    MachineTest::TearDown();
  }
  // The default setting is on, so StationIp is not examined. first replaces the leading octet of
  // the server's address: 10 gives 10.0.0.1.
  EFI_STATUS Configure(uint16_t port, uint16_t tries = 3, uint16_t timeout = 1, uint8_t first = 127) {
    EFI_MTFTP4_CONFIG_DATA c{};
    c.UseDefaultSetting = TRUE;
    c.ServerIp = EFI_IPv4_ADDRESS{{first, 0, 0, 1}};
    c.InitialServerPort = port;
    c.TryCount = tries;
    c.TimeoutValue = timeout;
    return m->Configure(m, &c);
  }
  // size is what the client is told and may be less than the buffer, which lets a test see writes
  // past it. The token has no event, so ReadFile must return the same status it stores. The buffer
  // is cut to the file's length only on success.
  EFI_STATUS Read(Bytes* buffer, size_t size, const char* blksize = nullptr) {
    static UINT8 name[] = "file", blk[] = "blksize";
    static UINT8 value[16];
    EFI_MTFTP4_OPTION option{blk, value};
    EFI_MTFTP4_TOKEN t{};
    t.Filename = name;
    if (blksize) {
      std::strcpy(reinterpret_cast<char*>(value), blksize);
      t.OptionCount = 1;
      t.OptionList = &option;
    }
    t.BufferSize = size;
    t.Buffer = buffer->data();
    t.CheckPacket = CountCheck;
    const EFI_STATUS s = m->ReadFile(m, &t);
    EXPECT_EQ(t.Status, s);
    if (s == EFI_SUCCESS) buffer->resize(t.BufferSize);
    return s;
  }

  MemoryWire wire;
  std::unique_ptr<Nic> nic;
  std::unique_ptr<Mtftp4Service> service;
  EFI_SERVICE_BINDING_PROTOCOL* sb = nullptr;
  EFI_HANDLE child = nullptr;
  EFI_MTFTP4_PROTOCOL* m = nullptr;
};

TEST_F(Mtftp4Bench, OptionsAreAskedAnsweredAndParsedAndTheBlocksFillTheBuffer) {
  ScriptedServer server(FileServer(2500, 1000, S("blksize\0001000\0tsize\0002500\0")));
  ASSERT_EQ(Configure(server.Port()), EFI_SUCCESS);
  EXPECT_EQ(Configure(server.Port()), EFI_ACCESS_DENIED);  // configured already

  UINT8 file[] = "file", tsize[] = "tsize", zero[] = "0";
  // A tsize of 0 in a read request asks the server for the file's size.
  EFI_MTFTP4_OPTION ask{tsize, zero};
  UINT32 length = 0;
  EFI_MTFTP4_PACKET* packet = nullptr;
  ASSERT_EQ(m->GetInfo(m, nullptr, file, nullptr, 1, &ask, &length, &packet), EFI_SUCCESS);
  ASSERT_NE(packet, nullptr);
  UINT32 count = 0;
  EFI_MTFTP4_OPTION* list = nullptr;
  ASSERT_EQ(m->ParseOptions(m, length, packet, &count, &list), EFI_SUCCESS);
  ASSERT_EQ(count, 2u);
  EXPECT_STREQ(reinterpret_cast<char*>(list[1].OptionStr), "tsize");
  EXPECT_STREQ(reinterpret_cast<char*>(list[1].ValueStr), "2500");
  // The list's texts lie inside the packet, so both are freed only after the last check on them.
  bs->FreePool(list);
  bs->FreePool(packet);

  Bytes buffer(4096, 0xEE);
  ASSERT_EQ(Read(&buffer, buffer.size(), "1000"), EFI_SUCCESS);
  ASSERT_EQ(buffer.size(), 2500u);
  for (size_t i = 0; i < buffer.size(); ++i) ASSERT_EQ(buffer[i], i % 251) << i;
  EXPECT_EQ(gChecks, 4);  // the OACK and three blocks
  // The read request carried the option; the last ACK named the last block.
  const std::vector<Bytes>& got = server.Finish();
  // The read sends five packets, the request and ACKs 0 to 3, so the request is fifth from the
  // end. What GetInfo sent comes before them.
  ASSERT_GE(got.size(), 5u);
  const Bytes& rrq = got[got.size() - 5];
  EXPECT_EQ(std::string(rrq.begin() + 2, rrq.end()), S("file\0octet\0blksize\0001000\0"));
  EXPECT_EQ(got.back(), Packet(4, 3));
}

TEST_F(Mtftp4Bench, ABufferTooSmallIsNeverWrittenPast) {
  ScriptedServer server(FileServer(1300, 512, ""));
  ASSERT_EQ(Configure(server.Port()), EFI_SUCCESS);
  Bytes buffer(1200 + 64, 0xEE);
  EXPECT_EQ(Read(&buffer, 1200), EFI_BUFFER_TOO_SMALL);
  // The third block would reach byte 1300 and is refused whole, so even bytes 1024 to 1199, which
  // were on offer, stay untouched.
  for (size_t i = 1024; i < buffer.size(); ++i) ASSERT_EQ(buffer[i], 0xEE) << i;
}

TEST_F(Mtftp4Bench, ErrorsAndBrokenPacketsEndTheTransfer) {
  struct Case {
    const char* what;
    Bytes reply;
    EFI_STATUS read, info;
  } cases[] = {
      {"an ERROR packet", Packet(5, 1, S("File not found\0")), EFI_TFTP_ERROR, EFI_TFTP_ERROR},
      {"a packet of 3 bytes", Bytes{0, 3, 0}, EFI_PROTOCOL_ERROR, EFI_PROTOCOL_ERROR},
      {"a block larger than asked", Packet(3, 1, std::string(513, 'x')), EFI_PROTOCOL_ERROR, EFI_PROTOCOL_ERROR},
      {"block 2 first", Packet(3, 2, "x"), EFI_PROTOCOL_ERROR, EFI_PROTOCOL_ERROR},
      {"an option without its value", Oack(S("tsize\0")), EFI_PROTOCOL_ERROR, EFI_PROTOCOL_ERROR},
      {"an unknown op code", Packet(9, 1), EFI_PROTOCOL_ERROR, EFI_PROTOCOL_ERROR},
  };
  // Each case has a server on its own port, so the child is configured anew and reset at the end;
  // without the reset the next Configure would be denied.
  for (const Case& c : cases) {
    ScriptedServer server([&](const Bytes& in) -> std::vector<Bytes> {
      // Only the read request is answered. The ERROR the client sends back gets silence.
      if (in[1] == 1) return {c.reply};
      return {};
    });
    ASSERT_EQ(Configure(server.Port()), EFI_SUCCESS);
    Bytes buffer(2048);
    EXPECT_EQ(Read(&buffer, buffer.size()), c.read) << c.what;
    UINT8 file[] = "file";
    UINT32 length = 0;
    EFI_MTFTP4_PACKET* packet = nullptr;
    EXPECT_EQ(m->GetInfo(m, nullptr, file, nullptr, 0, nullptr, &length, &packet), c.info) << c.what;
    // GetInfo hands over the packet for the ERROR, the DATA blocks and the unknown op code as
    // well, but not for the 3-byte packet or the broken OACK.
    if (packet != nullptr) bs->FreePool(packet);
    ASSERT_EQ(m->Configure(m, nullptr), EFI_SUCCESS);
  }
}

TEST_F(Mtftp4Bench, ASilentServerIsAskedTryCountTimesTimeoutApart) {
  ScriptedServer server([](const Bytes&) { return std::vector<Bytes>{}; });
  ASSERT_EQ(Configure(server.Port(), 2, 1), EFI_SUCCESS);
  const uint64_t before = NowNs();
  Bytes buffer(512);
  EXPECT_EQ(Read(&buffer, buffer.size()), EFI_TIMEOUT);
  // Two sends with a time-out of 1 second each make at least 2000000000 ns of machine time.
  EXPECT_GE(NowNs() - before, 2000000000ull);
  EXPECT_EQ(server.Finish().size(), 2u);
  EXPECT_EQ(service->Counters().requests, 2u);
}

TEST_F(Mtftp4Bench, ServersOffLoopbackAndZeroTimeoutsAreRefused) {
  EXPECT_EQ(Configure(69, 3, 1, 10), EFI_ACCESS_DENIED);
  EXPECT_EQ(Configure(69, 3, 0), EFI_INVALID_PARAMETER);
  UINT8 file[] = "file";
  UINT32 length = 0;
  // Both refused calls must leave the child unconfigured, which this result shows.
  EXPECT_EQ(m->GetInfo(m, nullptr, file, nullptr, 0, nullptr, &length, nullptr), EFI_NOT_STARTED);
}

TEST(TftpOack, OptionListsAndTheirFaults) {
  std::vector<TftpOption> o;
  // The second option has an empty value, which is allowed: its value is just the NUL in the
  // eighth byte.
  EXPECT_TRUE(ParseTftpOack(reinterpret_cast<const uint8_t*>("a\0001\0bb\0\0"), 8, &o));
  ASSERT_EQ(o.size(), 2u);
  EXPECT_EQ(o[1].name, "bb");
  EXPECT_EQ(o[1].value, "");
  // An empty body is a valid list of no options, and *out must lose what the call before put
  // there.
  EXPECT_TRUE(ParseTftpOack(nullptr, 0, &o));
  EXPECT_TRUE(o.empty());
  // The size leaves out the NUL that C++ adds to the literal, so the parser must not look that
  // far.
  EXPECT_FALSE(ParseTftpOack(reinterpret_cast<const uint8_t*>("a\0001"), 3, &o));    // value not ended
  EXPECT_FALSE(ParseTftpOack(reinterpret_cast<const uint8_t*>("a\0"), 2, &o));       // no value
  EXPECT_FALSE(ParseTftpOack(reinterpret_cast<const uint8_t*>("\0001\0"), 3, &o));   // empty name
}

}  // namespace
}  // namespace emu::net
