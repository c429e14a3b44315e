#include "support/net/TcpChannel.h"

#include "support/base/Memory.h"
#include "support/net/NicHelpers.h"
#include "support/uefi/UefiLib.h"

namespace {

EFI_BOOT_SERVICES* Bs() { return gImage.BootServices; }

// The fragment records of the packet library and of TCP4 are the same shape, so a table of
// one serves as the other.
static_assert(sizeof(PacketFragment) == sizeof(EFI_TCP4_FRAGMENT_DATA));
static_assert(offsetof(PacketFragment, Bytes) == offsetof(EFI_TCP4_FRAGMENT_DATA, FragmentBuffer));

// Polls until the token's flag is set or, with a timeout event, until that is signalled.
// TRUE when the token completed. The flag is tested first, so an arrival in the same poll as
// the timeout still counts.
BOOLEAN PollUntilDone(TcpChannel* Channel, const BOOLEAN* Done, EFI_EVENT Timeout) {
  for (;;) {
    Channel->Tcp4->Poll(Channel->Tcp4);
    if (*Done) return TRUE;
    if (Timeout != nullptr && Bs()->CheckEvent(Timeout) == EFI_SUCCESS) return *Done;
  }
}

// Takes back a posted token that the caller gives up on, and waits for its completion so
// nothing of it is left to land later (in memory the caller is about to free, or on the
// flag the next operation polls). A TCP4 that cannot cancel one token is reset instead.
VOID Withdraw(TcpChannel* Channel, EFI_TCP4_COMPLETION_TOKEN* Token, BOOLEAN* Done) {
  EFI_STATUS status = Channel->Tcp4->Cancel(Channel->Tcp4, Token);
  if (EFI_ERROR(status) && status != EFI_NOT_FOUND) Channel->Tcp4->Configure(Channel->Tcp4, nullptr);
  while (!*Done) Channel->Tcp4->Poll(Channel->Tcp4);
  *Done = FALSE;
}

// The table of the buffer's non-empty segments in new pool memory; *Table stays NULL when
// there are none.
EFI_STATUS FragmentTableOf(PacketBuffer* Buffer, PacketFragment** Table, UINT32* Count) {
  *Table = nullptr;
  *Count = 0;
  EFI_STATUS status = PacketBufferBuildFragmentTable(Buffer, nullptr, Count);
  if (status == EFI_SUCCESS) return EFI_SUCCESS;
  if (status != EFI_BUFFER_TOO_SMALL) return status;
  *Table = static_cast<PacketFragment*>(PoolAllocate(sizeof(PacketFragment) * UINTN(*Count)));
  if (*Table == nullptr) return EFI_OUT_OF_RESOURCES;
  status = PacketBufferBuildFragmentTable(Buffer, *Table, Count);
  if (EFI_ERROR(status)) {
    PoolFree(*Table);
    *Table = nullptr;
  }
  return status;
}

EFI_STATUS CreateTokenEvent(BOOLEAN* Done, EFI_EVENT* Event) {
  *Done = FALSE;
  return Bs()->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_NOTIFY, TcpChannelTokenDone, Done, Event);
}

VOID CloseTokenEvent(EFI_EVENT* Event) {
  if (*Event != nullptr) Bs()->CloseEvent(*Event);
  *Event = nullptr;
}

}  // namespace

VOID EFIAPI TcpChannelTokenDone(EFI_EVENT, VOID* Context) { *static_cast<BOOLEAN*>(Context) = TRUE; }

EFI_STATUS TcpChannelOpen(TcpChannel* Channel, EFI_HANDLE Image, EFI_HANDLE Controller) {
  if (Channel == nullptr || Bs() == nullptr) return EFI_INVALID_PARAMETER;
  MemZero(Channel, sizeof(*Channel));
  Channel->Image = Image;
  Channel->Controller = Controller;
  EFI_STATUS status =
      OpenServiceChild(Controller, Image, &ProtocolGuid<EFI_TCP4_SERVICE_BINDING_PROTOCOL>, &Channel->ChildHandle);
  if (EFI_ERROR(status)) {
    Channel->ChildHandle = nullptr;
    goto Exit;
  }
  {
    auto tcp = OpenProtocol<EFI_TCP4_PROTOCOL>(Channel->ChildHandle, Image, Controller, EFI_OPEN_PROTOCOL_BY_DRIVER);
    status = tcp.Status();
    Channel->Tcp4 = tcp.Keep();  // the channel's until TcpChannelRelease closes it
  }
  if (EFI_ERROR(status)) goto Exit;
  status = CreateTokenEvent(&Channel->ConnectDone, &Channel->ConnectToken.CompletionToken.Event);
  if (!EFI_ERROR(status)) status = CreateTokenEvent(&Channel->TransmitDone, &Channel->TransmitToken.CompletionToken.Event);
  if (!EFI_ERROR(status)) status = CreateTokenEvent(&Channel->ReceiveDone, &Channel->ReceiveToken.CompletionToken.Event);
  if (!EFI_ERROR(status)) status = CreateTokenEvent(&Channel->CloseDone, &Channel->CloseToken.CompletionToken.Event);

Exit:
  if (EFI_ERROR(status)) TcpChannelRelease(Channel);
  return status;
}

EFI_STATUS TcpChannelTransmit(TcpChannel* Channel, PacketBuffer* Buffer, EFI_EVENT Timeout) {
  if (Channel == nullptr || Channel->Tcp4 == nullptr || Buffer == nullptr) return EFI_INVALID_PARAMETER;
  // TCP4 refuses a transmit without fragments; an empty buffer has nothing to send anyway.
  if (Buffer->TotalSize == 0) return EFI_SUCCESS;
  // Room for one fragment per segment, at least the one the record declares.
  UINTN size = offsetof(EFI_TCP4_TRANSMIT_DATA, FragmentTable) + sizeof(EFI_TCP4_FRAGMENT_DATA) * UINTN(Buffer->SegmentCount);
  if (size < sizeof(EFI_TCP4_TRANSMIT_DATA)) size = sizeof(EFI_TCP4_TRANSMIT_DATA);
  auto* data = static_cast<EFI_TCP4_TRANSMIT_DATA*>(PoolAllocateZeroed(size));
  if (data == nullptr) return EFI_OUT_OF_RESOURCES;

  data->Push = TRUE;
  data->Urgent = FALSE;
  data->DataLength = Buffer->TotalSize;
  UINT32 count = Buffer->SegmentCount;
  EFI_STATUS status =
      PacketBufferBuildFragmentTable(Buffer, reinterpret_cast<PacketFragment*>(data->FragmentTable), &count);
  if (EFI_ERROR(status)) goto Exit;
  data->FragmentCount = count;

  Channel->TransmitDone = FALSE;
  Channel->TransmitToken.Packet.TxData = data;
  status = Channel->Tcp4->Transmit(Channel->Tcp4, &Channel->TransmitToken);
  if (EFI_ERROR(status)) goto Exit;
  if (PollUntilDone(Channel, &Channel->TransmitDone, Timeout)) {
    status = Channel->TransmitToken.CompletionToken.Status;
    Channel->TransmitDone = FALSE;
  } else {
    Withdraw(Channel, &Channel->TransmitToken.CompletionToken, &Channel->TransmitDone);
    status = EFI_TIMEOUT;
  }

Exit:
  Channel->TransmitToken.Packet.TxData = nullptr;
  PoolFree(data);
  return status;
}

EFI_STATUS TcpChannelReceive(TcpChannel* Channel, PacketBuffer* Buffer, EFI_EVENT Timeout) {
  if (Channel == nullptr || Channel->Tcp4 == nullptr || Buffer == nullptr) return EFI_INVALID_PARAMETER;
  PacketFragment* table = nullptr;
  UINT32 count = 0;
  EFI_STATUS status = FragmentTableOf(Buffer, &table, &count);
  if (EFI_ERROR(status)) return status;

  // One fragment per token: the part of the current segment still to fill.
  EFI_TCP4_RECEIVE_DATA data;
  for (UINT32 i = 0; i < count && !EFI_ERROR(status); ++i) {
    PacketFragment* fragment = &table[i];
    while (fragment->Length > 0) {
      MemZero(&data, sizeof(data));
      data.DataLength = fragment->Length;
      data.FragmentCount = 1;
      data.FragmentTable[0].FragmentLength = fragment->Length;
      data.FragmentTable[0].FragmentBuffer = fragment->Bytes;
      Channel->ReceiveDone = FALSE;
      Channel->ReceiveToken.Packet.RxData = &data;
      status = Channel->Tcp4->Receive(Channel->Tcp4, &Channel->ReceiveToken);
      if (EFI_ERROR(status)) break;
      if (!PollUntilDone(Channel, &Channel->ReceiveDone, Timeout)) {
        Withdraw(Channel, &Channel->ReceiveToken.CompletionToken, &Channel->ReceiveDone);
        status = EFI_TIMEOUT;
        break;
      }
      Channel->ReceiveDone = FALSE;
      status = Channel->ReceiveToken.CompletionToken.Status;
      if (EFI_ERROR(status)) break;
      // Never trust a reported length beyond what was offered.
      const UINT32 arrived = data.FragmentTable[0].FragmentLength;
      if (arrived > fragment->Length) {
        status = EFI_DEVICE_ERROR;
        break;
      }
      fragment->Length -= arrived;
      fragment->Bytes += arrived;
    }
  }

  Channel->ReceiveToken.Packet.RxData = nullptr;
  PoolFree(table);
  return status;
}

VOID TcpChannelClose(TcpChannel* Channel) {
  if (Channel == nullptr || Channel->Tcp4 == nullptr) return;
  Channel->CloseToken.AbortOnClose = TRUE;
  Channel->CloseDone = FALSE;
  if (EFI_ERROR(Channel->Tcp4->Close(Channel->Tcp4, &Channel->CloseToken))) return;
  while (!Channel->CloseDone) Channel->Tcp4->Poll(Channel->Tcp4);
  Channel->CloseDone = FALSE;
}

VOID TcpChannelRelease(TcpChannel* Channel) {
  if (Channel == nullptr || Bs() == nullptr) return;
  // Statuses below are ignored: teardown goes on whatever each step says.
  if (Channel->Tcp4 != nullptr) Channel->Tcp4->Configure(Channel->Tcp4, nullptr);
  CloseTokenEvent(&Channel->ConnectToken.CompletionToken.Event);
  CloseTokenEvent(&Channel->TransmitToken.CompletionToken.Event);
  CloseTokenEvent(&Channel->ReceiveToken.CompletionToken.Event);
  CloseTokenEvent(&Channel->CloseToken.CompletionToken.Event);
  if (Channel->Tcp4 != nullptr)
    Bs()->CloseProtocol(Channel->ChildHandle, &ProtocolGuid<EFI_TCP4_PROTOCOL>, Channel->Image, Channel->Controller);
  if (Channel->ChildHandle != nullptr)
    CloseServiceChild(Channel->Controller, Channel->Image, &ProtocolGuid<EFI_TCP4_SERVICE_BINDING_PROTOCOL>,
                      Channel->ChildHandle);
  MemZero(Channel, sizeof(*Channel));
}

VOID TcpChannelDestroy(TcpChannel* Channel, PacketBufferQueue* ReceiveQueue, EFI_EVENT OwnerEvent, VOID* Record) {
  TcpChannelRelease(Channel);
  if (ReceiveQueue != nullptr) {
    PacketQueueFlush(&ReceiveQueue->BufList);
    ReceiveQueue->Size = 0;
    ReceiveQueue->BufferCount = 0;
  }
  if (OwnerEvent != nullptr && Bs() != nullptr) Bs()->CloseEvent(OwnerEvent);
  PoolFree(Record);
}
