// The receiving of PDUs from a target's byte stream (over the bench's TCP4 from a loopback
// peer sending the input): headers, data segments within what we declared, Data-In placed
// inside the caller's buffer, then the login keys of each PDU's data.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "emu/core/Machine.h"
#include "emu/tcp/Tcp.h"
#include "emu/tcp/testing/LoopbackPeer.h"
#include "network/iscsi/IscsiInternal.h"
#include "support/uefi/UefiLib.h"

namespace {

constexpr EFI_GUID kFileGuid = {0x0e8c2a71, 0x5f3d, 0x4c19, {0xb6, 0x2a, 0x7d, 0x90, 0x41, 0xe3, 0x58, 0xc2}};

// Aborting turns a broken expectation into a crash, which the fuzzer records.
void Check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

// Each input boots and shuts down its own machine.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The peer's callback uses this copy by reference, so it is declared before the peer and
  // outlives it.
  const std::vector<uint8_t> stream(data, data + size);
  emu::testing::LoopbackPeer peer([&](int fd) {
    emu::testing::LoopbackPeer::SendAll(fd, stream.data(), stream.size());
    // Ending the sending side lets a read past the input see the end of the stream instead of
    // waiting for more.
    shutdown(fd, SHUT_WR);
    uint8_t sink[256];
    // Reads until the client closes, which keeps the socket open meanwhile.
    while (recv(fd, sink, sizeof sink, 0) > 0) {
    }
  });
  emu::Boot(emu::MachineConfig{});
  UefiImageInit(nullptr, emu::SystemTable(), &kFileGuid);
  EFI_BOOT_SERVICES* bs = emu::BootServices();
  EFI_HANDLE service = emu::AddTcp4Service();
  Check(service != nullptr);
  IscsiConnection connection{};
  // An odd input size selects the login limit and an even one the full limit, so both are
  // exercised.
  connection.OwnRecvLimit = size % 2 ? ISCSI_LOGIN_MAX_RECV_SEGMENT : ISCSI_FULL_MAX_RECV_SEGMENT;
  Check(TcpChannelOpen(&connection.Channel, emu::BenchImageHandle(), service) == EFI_SUCCESS);
  EFI_TCP4_CONFIG_DATA config{};
  config.AccessPoint.UseDefaultAddress = TRUE;
  config.AccessPoint.RemoteAddress = {{127, 0, 0, 1}};
  config.AccessPoint.RemotePort = peer.Port();
  config.AccessPoint.ActiveFlag = TRUE;
  EFI_TCP4_PROTOCOL* tcp = connection.Channel.Tcp4;
  Check(tcp->Configure(tcp, &config) == EFI_SUCCESS);
  EFI_EVENT timeout = nullptr;
  Check(bs->CreateEvent(EVT_TIMER, TPL_CALLBACK, nullptr, nullptr, &timeout) == EFI_SUCCESS);
  Check(tcp->Connect(tcp, &connection.Channel.ConnectToken) == EFI_SUCCESS);
  // The polling is bounded; if no connection comes about, the input is skipped and only the
  // teardown runs.
  for (int i = 0; i < 2000 && !connection.Channel.ConnectDone; ++i) tcp->Poll(tcp);
  if (connection.Channel.ConnectDone && connection.Channel.ConnectToken.CompletionToken.Status == EFI_SUCCESS) {
    std::vector<UINT8> dataIn(256, 0);
    IscsiDataInContext context{dataIn.data(), UINT32(dataIn.size())};
    for (int pdus = 0; pdus < 64; ++pdus) {
      PacketBuffer* pdu = nullptr;
      // Timer units are 100 ns, so each PDU gets two seconds.
      bs->SetTimer(timeout, TimerRelative, 20'000'000);
      const EFI_STATUS s = IscsiPduReceive(&connection, &pdu, &context, timeout);
      if (EFI_ERROR(s)) {
        Check(pdu == nullptr);
        break;
      }
      // Data-In returns a bare header, and other data is capped by OwnRecvLimit with its padding
      // already removed.
      Check(pdu->TotalSize >= ISCSI_BHS_SIZE && pdu->TotalSize <= ISCSI_BHS_SIZE + connection.OwnRecvLimit);
      if (pdu->TotalSize > ISCSI_BHS_SIZE) {
        // An exactly sized heap copy lets a memory checker notice a parser that reads beyond the
        // text.
        std::vector<char> text(PduBytes(pdu) + ISCSI_BHS_SIZE, PduBytes(pdu) + pdu->TotalSize);
        IscsiTextKeysFree(IscsiTextKeysParse(text.data(), UINT32(text.size())));
      }
      PacketBufferFree(pdu);
    }
  }
  bs->CloseEvent(timeout);
  TcpChannelClose(&connection.Channel);
  // The connection lives on the stack, so the channel is released on its own rather than through
  // TcpChannelDestroy, which also takes the record.
  TcpChannelRelease(&connection.Channel);
  emu::ShutdownTcp4();
  emu::Shutdown();
  return 0;
}
