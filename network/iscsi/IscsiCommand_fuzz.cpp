// One SCSI command against a target's byte stream (Data-In, R2T, SCSI Response, NOP-In and
// whatever else the input holds, from a loopback peer): the fixed request's buffers are never
// overrun, its lengths change only as a residual may change them, and the task always goes.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "emu/core/Machine.h"
#include "emu/tcp/Tcp.h"
#include "emu/tcp/testing/LoopbackPeer.h"
#include "network/iscsi/IscsiInternal.h"
#include "support/uefi/Pool.h"
#include "support/uefi/UefiLib.h"

namespace {

constexpr EFI_GUID kFileGuid = {0x3f7a9c21, 0x0b6e, 0x4d58, {0x8c, 0x11, 0x5e, 0xa2, 0x94, 0x07, 0xd3, 0x6b}};
constexpr UINT32 kLength = 4096, kGuard = 64;

void Check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::vector<uint8_t> stream(data, data + size);
  emu::testing::LoopbackPeer peer([&](int fd) {
    emu::testing::LoopbackPeer::SendAll(fd, stream.data(), stream.size());
    shutdown(fd, SHUT_WR);
    uint8_t sink[4096];
    while (recv(fd, sink, sizeof sink, 0) > 0) {
    }
  });
  emu::Boot(emu::MachineConfig{});
  UefiImageInit(nullptr, emu::SystemTable(), &kFileGuid);
  EFI_HANDLE service = emu::AddTcp4Service();
  Check(service != nullptr);
  auto* context = static_cast<IscsiDriverContext*>(calloc(1, sizeof(IscsiDriverContext)));
  IscsiSession* s = &context->Session;
  IscsiSessionSetDefaults(s, FALSE);
  s->State = SessionLoggedIn;
  s->MaxCmdSN = 16;
  s->InitialR2T = size % 2;
  auto* c = static_cast<IscsiConnection*>(PoolAllocateZeroed(sizeof(IscsiConnection)));
  c->Session = s;
  c->ExpStatSN = 1;
  c->MaxRecvDataSegmentLength = 1024;
  c->OwnRecvLimit = ISCSI_FULL_MAX_RECV_SEGMENT;
  PacketQueueInit(&c->ReceiveQueue);
  Check(emu::BootServices()->CreateEvent(EVT_TIMER, TPL_CALLBACK, nullptr, nullptr, &c->TimeoutEvent) == EFI_SUCCESS);
  Check(TcpChannelOpen(&c->Channel, emu::BenchImageHandle(), service) == EFI_SUCCESS);
  EFI_TCP4_CONFIG_DATA config{};
  config.AccessPoint.UseDefaultAddress = TRUE;
  config.AccessPoint.RemoteAddress = {{127, 0, 0, 1}};
  config.AccessPoint.RemotePort = peer.Port();
  config.AccessPoint.ActiveFlag = TRUE;
  EFI_TCP4_PROTOCOL* tcp = c->Channel.Tcp4;
  Check(tcp->Configure(tcp, &config) == EFI_SUCCESS);
  Check(tcp->Connect(tcp, &c->Channel.ConnectToken) == EFI_SUCCESS);
  for (int i = 0; i < 2000 && !c->Channel.ConnectDone; ++i) tcp->Poll(tcp);
  if (c->Channel.ConnectDone && c->Channel.ConnectToken.CompletionToken.Status == EFI_SUCCESS) {
    ListInsertTail(&s->Connections, &c->Link);
    // A read, a write or both, by the input's size; every buffer followed by a guard.
    std::vector<uint8_t> in(kLength + kGuard, 0xA5), out(kLength + kGuard, 0x5A), sense(96 + kGuard, 0xC3);
    UINT8 cdb[16] = {0x88};
    EFI_EXT_SCSI_PASS_THRU_SCSI_REQUEST_PACKET p{};
    p.Timeout = 2'000'000;
    p.Cdb = cdb;
    p.CdbLength = 16;
    p.DataDirection = UINT8(size % 3);
    p.InDataBuffer = in.data();
    p.InTransferLength = kLength;
    p.OutDataBuffer = out.data();
    p.OutTransferLength = kLength;
    p.SenseData = sense.data();
    p.SenseDataLength = 96;
    UINT8 target[16] = {};
    const EFI_STATUS status = IscsiIssueCommand(&context->PassThru, target, 0, &p);
    Check(ListIsEmpty(&s->Tasks));
    for (UINT32 i = kLength; i < in.size(); ++i) Check(in[i] == 0xA5);
    for (UINT32 i = 96; i < sense.size(); ++i) Check(sense[i] == 0xC3);
    Check(p.SenseDataLength <= 96);
    if (status == EFI_SUCCESS) Check(p.InTransferLength <= kLength && p.OutTransferLength <= kLength);
    // A write's residual is of the write, a read's of the read.
    if (p.DataDirection == 1) Check(p.InTransferLength == kLength);
    if (p.DataDirection == 0) Check(p.OutTransferLength == kLength);
    TcpChannelClose(&c->Channel);
    ListUnlink(&c->Link);
  }
  TcpChannelDestroy(&c->Channel, &c->ReceiveQueue, c->TimeoutEvent, c);
  free(context);
  emu::ShutdownTcp4();
  emu::Shutdown();
  return 0;
}
