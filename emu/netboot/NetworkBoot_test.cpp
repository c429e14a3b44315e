// The network boot's HTTP client against scripted peers: what a server answers becomes the
// load-file status, and a short or malformed answer is never taken for a download.
#include "emu/netboot/NetworkBoot.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <string>
#include <vector>

#include "emu/core/Machine.h"
#include "emu/tcp/testing/LoopbackPeer.h"
#include "uefi/Protocol/LoadFile.h"

namespace {

using emu::testing::LoopbackPeer;

// Reads the request (up to its blank line), then sends the answer and closes.
LoopbackPeer::Script Answer(std::string answer, std::string* request) {
  // The answer moves into the closure, while request stays a raw pointer, so the string it points
  // to must outlive the script.
  return [answer = std::move(answer), request](int fd) {
    std::string got;
    // One byte at a time, so that nothing past the blank line is consumed. A closed or failed
    // socket ends the loop too and leaves a partial request.
    char ch = 0;
    while (got.find("\r\n\r\n") == std::string::npos && recv(fd, &ch, 1, 0) == 1) got += ch;
    *request = got;
    LoopbackPeer::SendAll(fd, answer.data(), answer.size());
  };
}

TEST(NetworkBoot, AnswersBecomeStatusesAndShortBodiesAreErrors) {
  // Two rows are less obvious than the rest: "two lengths" fails although both values are 2 and
  // the names differ only in case, and a disk image too large for the 16 bytes gives
  // EFI_WARN_FILE_SYSTEM, not EFI_BUFFER_TOO_SMALL.
  struct Case {
    const char* what;
    std::string uri;  // the file part
    std::string answer;
    bool query;  // a size query (no buffer) instead of a download into 16 bytes
    EFI_STATUS status;
    UINTN size;  // what *BufferSize says afterwards
  } cases[] = {
      {"whole body", "a.efi", "HTTP/1.0 200 OK\r\nContent-Length: 10\r\n\r\n0123456789", false, EFI_SUCCESS, 10},
      {"body cut short", "a.efi", "HTTP/1.0 200 OK\r\nContent-Length: 10\r\n\r\n01234", false, EFI_PROTOCOL_ERROR, 16},
      {"no length", "a.efi", "HTTP/1.0 200 OK\r\n\r\n0123456789", false, EFI_PROTOCOL_ERROR, 16},
      {"two lengths", "a.efi", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\ncontent-length: 2\r\n\r\nab", false,
       EFI_PROTOCOL_ERROR, 16},
      {"larger than the buffer", "a.efi", "HTTP/1.0 200 OK\r\nContent-Length: 100\r\n\r\n", false, EFI_BUFFER_TOO_SMALL,
       100},
      {"a disk image larger than the buffer", "d.img", "HTTP/1.0 200 OK\r\nContent-Length: 100\r\n\r\n", false,
       EFI_WARN_FILE_SYSTEM, 100},
      {"missing", "a.efi", "HTTP/1.0 404 Not Found\r\nContent-Length: 0\r\n\r\n", false, EFI_NOT_FOUND, 16},
      {"server error", "a.efi", "HTTP/1.0 500 Oops\r\n\r\n", true, EFI_HTTP_ERROR, 0},
      {"not HTTP", "a.efi", "SSH-2.0-x\r\n\r\n", true, EFI_PROTOCOL_ERROR, 0},
      {"header without end", "a.efi", std::string(9000, 'a'), true, EFI_PROTOCOL_ERROR, 0},
      {"size of an executable", "a.efi", "HTTP/1.0 200 OK\r\nContent-Length: 4096\r\n\r\n", true, EFI_BUFFER_TOO_SMALL,
       4096},
      {"size of a disk image by its type", "a.bin",
       "HTTP/1.0 200 OK\r\nContent-Type: application/vnd.efi-img\r\nContent-Length: 4096\r\n\r\n", true,
       EFI_WARN_FILE_SYSTEM, 4096},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    emu::Boot(emu::MachineConfig{});
    // Declared before the peer, whose script writes into it.
    std::string request;
    LoopbackPeer peer(Answer(c.answer, &request));
    emu::NetworkBootConfig config;
    // The peer has to exist first, since its port goes into the URI.
    config.uri = "http://127.0.0.1:" + std::to_string(peer.Port()) + "/boot/" + c.uri;
    EFI_HANDLE h = emu::AddNetworkBoot(config);
    ASSERT_NE(h, nullptr);
    EFI_LOAD_FILE_PROTOCOL* lf = nullptr;
    ASSERT_EQ(emu::BootServices()->HandleProtocol(h, &ProtocolGuid<EFI_LOAD_FILE_PROTOCOL>, reinterpret_cast<VOID**>(&lf)),
              EFI_SUCCESS);
    std::vector<uint8_t> buffer(16, 0xEE);
    // A zero size with a null buffer makes the call a size query, which the peer should see as
    // HEAD.
    UINTN size = c.query ? 0 : buffer.size();
    EXPECT_EQ(lf->LoadFile(lf, nullptr, TRUE, &size, c.query ? nullptr : buffer.data()), c.status);
    // An error leaves the caller's value (16, or 0 for a query); a size answer replaces it with
    // the Content-Length, such as 100 or 4096.
    EXPECT_EQ(size, c.size);
    if (c.status == EFI_SUCCESS) {
      EXPECT_EQ(std::string(buffer.begin(), buffer.begin() + 10), "0123456789");
    }
    // Comes before request is examined, because the script fills that string while LoadFile is
    // waiting for its answer.
    peer.Finish();
    EXPECT_EQ(request.substr(0, request.find("\r\n")),
              std::string(c.query ? "HEAD" : "GET") + " /boot/" + c.uri + " HTTP/1.1");
    // Holds for the failing rows as well: a cut or malformed answer must not leave a TCP4 child
    // behind.
    EXPECT_EQ(emu::RemoveNetworkBoots(), 0u);
    emu::Shutdown();
  }
}

TEST(NetworkBoot, OnlyHttpToLoopbackIsAccepted) {
  emu::Boot(emu::MachineConfig{});
  // In order: wrong scheme, host outside loopback, port 0, port above 65535, a host without four
  // parts, a space, and a line break that would end the request line early.
  for (const char* uri : {"https://127.0.0.1/a.efi", "http://10.0.0.1/a.efi", "http://127.0.0.1:0/a.efi",
                          "http://127.0.0.1:65536/a.efi", "http://127.1/a.efi", "http://127.0.0.1/a b.efi",
                          "http://127.0.0.1/a\r\nX: y"}) {
    SCOPED_TRACE(uri);
    emu::NetworkBootConfig config;
    config.uri = uri;
    EXPECT_EQ(emu::AddNetworkBoot(config), nullptr);
  }
  // Refused URIs must leave no TCP4 child behind either.
  EXPECT_EQ(emu::RemoveNetworkBoots(), 0u);
  emu::Shutdown();
}

}  // namespace
