// TCP4 over a loopback connection, driven from the input: a raw configuration first (refused
// or accepted, then reset), then receive and transmit requests with fragment tables of any
// shape while a peer sends bytes from the input. What a receive reports is the next part of
// the peer's stream, placed in the fragments as their lengths say; what transmits report sent
// is what the peer gets.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include "emu/core/Machine.h"
#include "emu/tcp/Tcp.h"
#include "emu/tcp/testing/LoopbackPeer.h"
#include "uefi/Protocol/Tcp4.h"

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

VOID EFIAPI SetFlag(EFI_EVENT, VOID* context) { *static_cast<bool*>(context) = true; }

constexpr int kPolls = 300;

bool PollFor(EFI_TCP4_PROTOCOL* tcp, const bool& flag) {
  for (int i = 0; i < kPolls && !flag; ++i) tcp->Poll(tcp);
  return flag;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  const std::vector<uint8_t> peerSends = in.ConsumeBytes<uint8_t>(in.ConsumeIntegralInRange<size_t>(0, 300));
  std::vector<uint8_t> peerGot;
  emu::testing::LoopbackPeer peer([&](int fd) {
    emu::testing::LoopbackPeer::SendAll(fd, peerSends.data(), peerSends.size());
    uint8_t buffer[512];
    for (ssize_t n; (n = recv(fd, buffer, sizeof buffer, 0)) > 0;) peerGot.insert(peerGot.end(), buffer, buffer + n);
  });

  emu::Boot(emu::MachineConfig{});
  EFI_BOOT_SERVICES* bs = emu::BootServices();
  EFI_HANDLE service = emu::AddTcp4Service();
  Check(service != nullptr);
  EFI_SERVICE_BINDING_PROTOCOL* binding = nullptr;
  Check(bs->HandleProtocol(service, &ProtocolGuid<EFI_TCP4_SERVICE_BINDING_PROTOCOL>,
                           reinterpret_cast<VOID**>(&binding)) == EFI_SUCCESS);
  EFI_HANDLE child = nullptr;
  Check(binding->CreateChild(binding, &child) == EFI_SUCCESS);
  EFI_TCP4_PROTOCOL* tcp = nullptr;
  Check(bs->HandleProtocol(child, &ProtocolGuid<EFI_TCP4_PROTOCOL>, reinterpret_cast<VOID**>(&tcp)) == EFI_SUCCESS);
  std::vector<EFI_EVENT> events;
  auto event = [&](bool* flag) {
    EFI_EVENT e = nullptr;
    Check(bs->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_NOTIFY, SetFlag, flag, &e) == EFI_SUCCESS);
    events.push_back(e);
    return e;
  };

  // Any configuration: refused, or accepted and reset.
  EFI_TCP4_CONFIG_DATA raw{};
  in.ConsumeData(&raw, offsetof(EFI_TCP4_CONFIG_DATA, ControlOption));
  raw.ControlOption = nullptr;
  if (tcp->Configure(tcp, &raw) == EFI_SUCCESS) Check(tcp->Configure(tcp, nullptr) == EFI_SUCCESS);

  EFI_TCP4_CONFIG_DATA config{};
  config.AccessPoint.UseDefaultAddress = TRUE;
  config.AccessPoint.RemoteAddress = {{127, 0, 0, 1}};
  config.AccessPoint.RemotePort = peer.Port();
  config.AccessPoint.ActiveFlag = TRUE;
  Check(tcp->Configure(tcp, &config) == EFI_SUCCESS);
  bool connected = false;
  EFI_TCP4_CONNECTION_TOKEN connect{{event(&connected), EFI_SUCCESS}};
  Check(tcp->Connect(tcp, &connect) == EFI_SUCCESS);
  size_t received = 0;
  std::vector<uint8_t> sentBytes;
  if (PollFor(tcp, connected) && connect.CompletionToken.Status == EFI_SUCCESS) {
    while (in.remaining_bytes() > 0) {
      const uint32_t count = in.ConsumeIntegralInRange<uint32_t>(0, 4);
      std::vector<std::vector<uint8_t>> buffers(count);
      std::vector<uint8_t> table(sizeof(EFI_TCP4_RECEIVE_DATA) + 4 * sizeof(EFI_TCP4_FRAGMENT_DATA));
      uint32_t total = 0;
      const bool receive = in.ConsumeBool();
      for (uint32_t i = 0; i < count; ++i) {
        buffers[i] = receive ? std::vector<uint8_t>(in.ConsumeIntegralInRange<size_t>(0, 40), 0xEE)
                             : in.ConsumeBytes<uint8_t>(in.ConsumeIntegralInRange<size_t>(0, 40));
        total += uint32_t(buffers[i].size());
      }
      // The stated length may disagree with the fragments.
      const uint32_t stated = in.ConsumeBool() ? total : in.ConsumeIntegralInRange<uint32_t>(0, 200);
      bool done = false;
      EFI_TCP4_IO_TOKEN io{{event(&done), EFI_SUCCESS}, {nullptr}};
      if (receive) {
        auto* rx = reinterpret_cast<EFI_TCP4_RECEIVE_DATA*>(table.data());
        rx->DataLength = stated;
        rx->FragmentCount = count;
        for (uint32_t i = 0; i < count; ++i)
          rx->FragmentTable[i] = {UINT32(buffers[i].size()), buffers[i].empty() ? nullptr : buffers[i].data()};
        io.Packet.RxData = rx;
        if (tcp->Receive(tcp, &io) != EFI_SUCCESS) continue;
        if (!PollFor(tcp, done)) {
          tcp->Cancel(tcp, &io.CompletionToken);
          Check(done && io.CompletionToken.Status == EFI_ABORTED);
          continue;
        }
        if (io.CompletionToken.Status != EFI_SUCCESS) continue;
        // The fragment lengths now say what arrived, and it is the next part of the stream.
        Check(rx->DataLength <= stated && rx->DataLength <= total);
        uint32_t placed = 0;
        for (uint32_t i = 0; i < count; ++i) {
          Check(rx->FragmentTable[i].FragmentLength <= buffers[i].size());
          for (uint32_t k = 0; k < rx->FragmentTable[i].FragmentLength; ++k, ++placed) {
            Check(received + placed < peerSends.size());
            Check(buffers[i][k] == peerSends[received + placed]);
          }
        }
        Check(placed == rx->DataLength);
        received += placed;
      } else {
        auto* tx = reinterpret_cast<EFI_TCP4_TRANSMIT_DATA*>(table.data());
        tx->Push = in.ConsumeBool();
        tx->DataLength = stated;
        tx->FragmentCount = count;
        for (uint32_t i = 0; i < count; ++i)
          tx->FragmentTable[i] = {UINT32(buffers[i].size()), buffers[i].empty() ? nullptr : buffers[i].data()};
        io.Packet.TxData = tx;
        if (tcp->Transmit(tcp, &io) != EFI_SUCCESS) continue;
        Check(stated == total);  // a transmit whose length disagrees is refused
        if (!PollFor(tcp, done)) {
          tcp->Cancel(tcp, &io.CompletionToken);
          continue;
        }
        if (io.CompletionToken.Status == EFI_SUCCESS) {
          for (const auto& b : buffers) sentBytes.insert(sentBytes.end(), b.begin(), b.end());
        }
      }
    }
    bool closed = false;
    EFI_TCP4_CLOSE_TOKEN close{{event(&closed), EFI_SUCCESS}, FALSE};
    if (tcp->Close(tcp, &close) == EFI_SUCCESS) PollFor(tcp, closed);
  }
  tcp->Configure(tcp, nullptr);
  Check(binding->DestroyChild(binding, child) == EFI_SUCCESS);
  for (EFI_EVENT e : events) bs->CloseEvent(e);
  Check(emu::ShutdownTcp4() == 0);
  Check(emu::OpenTcpSockets() == 0);
  emu::Shutdown();
  peer.Finish();
  // Everything a transmit reported as sent reached the peer, in order (a transmit still
  // pending when it was cancelled may have sent some more).
  Check(peerGot.size() >= sentBytes.size() &&
        (sentBytes.empty() || std::memcmp(peerGot.data(), sentBytes.data(), sentBytes.size()) == 0));
  return 0;
}
