// One SCSI request packet over the logged-in session: the command PDU with its additional
// header segments and immediate data, unsolicited and solicited Data-Out, Data-In received in
// place, the response with residuals and sense, and the target's NOP-Ins.
#include "network/iscsi/IscsiInternal.h"
#include "support/base/Memory.h"
#include "support/uefi/ImageContext.h"
#include "support/uefi/Pool.h"

namespace {

// Carries one request from packet to result: IscsiIssueCommand queues a task, sends the PDU from
// BuildCommand and any unsolicited data, then receives PDUs and hands them to Dispatch until a
// handler sets Task->Completed or an error ends the loop. The handlers share one Command, check
// sequence numbers kept in the connection and the task, and write status, residuals and sense into
// the caller's packet. An R2T leads back into sending through IscsiSendDataOut. Outgoing data is
// referenced in the caller's buffer, which must stay valid throughout the call.
EFI_BOOT_SERVICES* Bs() { return gImage.BootServices; }

constexpr UINT8 kOpScsiCommand = 0x01, kOpDataOut = 0x05;
constexpr UINT8 kOpNopIn = 0x20, kOpScsiResponse = 0x21, kOpDataIn = 0x25, kOpR2T = 0x31;
constexpr UINT8 kFlagFinal = 0x80, kFlagRead = 0x40, kFlagWrite = 0x20, kTaskSimple = 0x01;
// The reserved tag: as a target transfer tag it marks unsolicited data, as the task tag of a
// NOP-In it marks one the target started itself.
constexpr UINT32 kNoTag = 0xFFFFFFFF;

// Pad bytes shared by every padded buffer; never written.
UINT8 gZeroPad[4];

// Free callback for data the caller owns: releasing the packet must leave it alone.
VOID EFIAPI KeepCallerBytes(VOID*) {}
VOID EFIAPI FreeHeader(VOID* Header) { PoolFree(Header); }

// A PDU of a pool header (freed with the PDU) and, when Length > 0, the caller's data and
// its pad, referenced in place.
PacketBuffer* PduOver(UINT8* Header, UINT32 HeaderLength, const UINT8* Data, UINT32 Length) {
  // The outer modulo turns 4 into 0 for a multiple of 4: Length 5 gives 3, Length 8 gives 0.
  const UINT32 Pad = (4 - Length % 4) % 4;
  PacketFragment Fragments[3] = {{HeaderLength, Header}, {Length, const_cast<UINT8*>(Data)}, {Pad, gZeroPad}};
  // With Length 0 the header is the sole fragment, so Data may then be NULL.
  const UINT32 Count = Length == 0 ? 1 : (Pad == 0 ? 2 : 3);
  PacketBuffer* Pdu = PacketBufferFromFragments(Fragments, Count, 0, 0, FreeHeader, Header);
  // Header is owned here from the call on, so callers must not free it after a NULL result.
  if (Pdu == nullptr) PoolFree(Header);
  return Pdu;
}

// Applies a residual to the length it belongs to. A residual the length cannot absorb is a
// target fault, never a wrapped length.
EFI_STATUS ApplyResidual(UINT32* Length, UINT32 Residual, BOOLEAN Overflow) {
  // From a length of 512, an overflow of 100 gives 612 and EFI_BAD_BUFFER_SIZE, an underflow of
  // 100 gives 412 and success.
  if (Overflow) {
    if (Residual > 0xFFFFFFFF - *Length) return EFI_PROTOCOL_ERROR;
    *Length += Residual;
    return EFI_BAD_BUFFER_SIZE;
  }
  if (Residual > *Length) return EFI_PROTOCOL_ERROR;
  *Length -= Residual;
  return EFI_SUCCESS;
}

// Lives on the stack of IscsiIssueCommand for one request; it owns none of what it points to.
struct Command {
  IscsiSession* Session;
  IscsiConnection* Connection;
  IscsiTask* Task;
  UINT64 Lun;
  EFI_EXT_SCSI_PASS_THRU_SCSI_REQUEST_PACKET* Packet;
};

EFI_STATUS OnDataIn(Command* Cmd, const UINT8* H) {
  IscsiTask* T = Cmd->Task;
  // Data-In and R2T PDUs are numbered in one sequence per task, so OnR2T checks against the same
  // counter.
  EFI_STATUS St = IscsiCheckStatSN(&T->ExpDataSN, Be32(H + 36));
  if (EFI_ERROR(St)) return St;
  if (Be32(H + 16) != T->InitiatorTaskTag) return EFI_PROTOCOL_ERROR;
  IscsiUpdateCmdWindow(Cmd->Session, Be32(H + 32), Be32(H + 28));
  const UINT8 Flags = H[1];
  // Without the status bit the PDU brings data alone: its StatSN is not examined and the command
  // stays open.
  if (!(Flags & 0x01)) return EFI_SUCCESS;
  if (!(Flags & kFlagFinal)) return EFI_PROTOCOL_ERROR;
  T->Completed = 1;
  if ((Flags & 0x04) && (Flags & 0x02)) return EFI_PROTOCOL_ERROR;
  St = IscsiCheckStatSN(&Cmd->Connection->ExpStatSN, Be32(H + 24));
  if (EFI_ERROR(St)) return St;
  Cmd->Packet->HostAdapterStatus = 0;
  Cmd->Packet->TargetStatus = H[3];
  Cmd->Packet->SenseDataLength = 0;
  // The residual is of the read: a write alone has none for the target to change.
  if ((Flags & 0x06) && Cmd->Packet->DataDirection != ISCSI_DIRECTION_WRITE)
    return ApplyResidual(&Cmd->Packet->InTransferLength, Be32(H + 44), (Flags & 0x04) != 0);
  return EFI_SUCCESS;
}

EFI_STATUS OnR2T(Command* Cmd, const UINT8* H) {
  IscsiTask* T = Cmd->Task;
  // An R2T shows the next StatSN without using it up, so it is compared here but not passed to
  // IscsiCheckStatSN.
  if (Be32(H + 16) != T->InitiatorTaskTag || Be32(H + 24) != Cmd->Connection->ExpStatSN) return EFI_PROTOCOL_ERROR;
  EFI_STATUS St = IscsiCheckStatSN(&T->ExpDataSN, Be32(H + 36));
  if (EFI_ERROR(St)) return St;
  T->TargetTransferTag = Be32(H + 20);
  T->BufferOffset = Be32(H + 40);
  T->DesiredLength = Be32(H + 44);
  // The sum is made in 64 bits: offset 0xFFFFF000 plus 0x2000 would wrap to 0x1000 in 32 bits and
  // pass the bound.
  if (UINT64(T->BufferOffset) + T->DesiredLength > Cmd->Packet->OutTransferLength ||
      T->DesiredLength > Cmd->Session->MaxBurstLength)
    return EFI_PROTOCOL_ERROR;
  return IscsiSendDataOut(static_cast<const UINT8*>(Cmd->Packet->OutDataBuffer) + T->BufferOffset, Cmd->Lun, T);
}

EFI_STATUS OnResponse(Command* Cmd, PacketBuffer* Pdu) {
  const UINT8* H = PduBytes(Pdu);
  IscsiTask* T = Cmd->Task;
  EFI_EXT_SCSI_PASS_THRU_SCSI_REQUEST_PACKET* P = Cmd->Packet;
  if (Be32(H + 16) != T->InitiatorTaskTag) return EFI_PROTOCOL_ERROR;
  EFI_STATUS St = IscsiCheckStatSN(&Cmd->Connection->ExpStatSN, Be32(H + 24));
  if (EFI_ERROR(St)) return St;
  IscsiUpdateCmdWindow(Cmd->Session, Be32(H + 32), Be32(H + 28));
  T->Completed = 1;
  P->HostAdapterStatus = H[2];
  // The target did not complete the command normally, so the caller learns it from
  // HostAdapterStatus and the other fields are left unread.
  if (H[2] != 0) return EFI_SUCCESS;
  P->TargetStatus = H[3];
  const UINT8 Flags = H[1];
  // Overflow and underflow of the same length exclude each other.
  if (((Flags & 0x10) && (Flags & 0x08)) || ((Flags & 0x04) && (Flags & 0x02))) return EFI_PROTOCOL_ERROR;
  EFI_STATUS Result = EFI_SUCCESS;
  // The bidirectional read residual is of a bidirectional command's read: a read or a write
  // alone has none, and its lengths are not the target's to change through it.
  if ((Flags & 0x18) && P->DataDirection == ISCSI_DIRECTION_BIDIRECTIONAL) {
    St = ApplyResidual(&P->InTransferLength, Be32(H + 40), (Flags & 0x10) != 0);
    if (St == EFI_PROTOCOL_ERROR) return St;
    // Held back instead of returned, so that the sense data below still reaches the caller.
    if (St == EFI_BAD_BUFFER_SIZE) Result = St;
  }
  if (Flags & 0x06) {
    UINT32* Length = P->DataDirection == ISCSI_DIRECTION_READ ? &P->InTransferLength : &P->OutTransferLength;
    St = ApplyResidual(Length, Be32(H + 44), (Flags & 0x04) != 0);
    if (St == EFI_PROTOCOL_ERROR) return St;
    if (St == EFI_BAD_BUFFER_SIZE) Result = St;
  }
  const UINT32 Segment = Pdu->TotalSize - UINT32(ISCSI_BHS_SIZE);
  if (Segment == 0) {
    P->SenseDataLength = 0;
    return Result;
  }
  if (Segment < 2) return EFI_PROTOCOL_ERROR;
  UINT32 Sense = Be16(H + ISCSI_BHS_SIZE);
  // The stated length is cut to what arrived, then to the caller's room: 96 stated in a 20-byte
  // segment gives 18, and a 16-byte buffer takes 16.
  if (Sense > Segment - 2) Sense = Segment - 2;
  if (Sense > P->SenseDataLength) Sense = P->SenseDataLength;
  if (Sense > 0 && P->SenseData == nullptr) Sense = 0;
  if (Sense > 0) MemCopy(P->SenseData, H + ISCSI_BHS_SIZE + 2, Sense);
  P->SenseDataLength = UINT8(Sense);
  return Result;
}

EFI_STATUS OnNopIn(Command* Cmd, const UINT8* H) {
  if (Be32(H + 16) == kNoTag) {
    // A NOP-In the target started does not use up a StatSN, so the counter must not move; one with
    // a task tag does.
    if (Be32(H + 24) != Cmd->Connection->ExpStatSN) return EFI_PROTOCOL_ERROR;
  } else {
    EFI_STATUS St = IscsiCheckStatSN(&Cmd->Connection->ExpStatSN, Be32(H + 24));
    if (EFI_ERROR(St)) return St;
  }
  IscsiUpdateCmdWindow(Cmd->Session, Be32(H + 32), Be32(H + 28));
  return EFI_SUCCESS;
}

// The command PDU: header, additional segments, immediate data from the caller's buffer.
PacketBuffer* BuildCommand(Command* Cmd, UINT32 Immediate, BOOLEAN Final) {
  EFI_EXT_SCSI_PASS_THRU_SCSI_REQUEST_PACKET* P = Cmd->Packet;
  const BOOLEAN Bidi = P->DataDirection == ISCSI_DIRECTION_BIDIRECTIONAL;
  const UINT32 BidiAhs = Bidi ? 8 : 0;
  // A 4-byte segment header plus the CDB bytes past 16, rounded up to 4: a 32-byte CDB gives 23 &
  // ~3 = 20, a 17-byte one gives 8.
  const UINT32 CdbAhs = P->CdbLength > 16 ? (4 + UINT32(P->CdbLength - 13)) & ~UINT32(3) : 0;
  const UINT32 HeaderLength = UINT32(ISCSI_BHS_SIZE) + BidiAhs + CdbAhs;
  auto* H = static_cast<UINT8*>(PoolAllocateZeroed(HeaderLength));
  if (H == nullptr) return nullptr;
  H[0] = kOpScsiCommand;
  H[1] = kTaskSimple;
  if (P->DataDirection == ISCSI_DIRECTION_READ || Bidi) H[1] |= kFlagRead;
  if (P->DataDirection == ISCSI_DIRECTION_WRITE || Bidi) H[1] |= kFlagWrite;
  if (Final) H[1] |= kFlagFinal;
  // Counted in 4-byte words, not bytes.
  H[4] = UINT8((BidiAhs + CdbAhs) / 4);
  PutBe24(H + 5, Immediate);
  // Copied as it lies in memory, with no byte swap.
  MemCopy(H + 8, &Cmd->Lun, 8);
  PutBe32(H + 16, Cmd->Task->InitiatorTaskTag);
  UINT32 Expected = 0;
  if (P->DataDirection == ISCSI_DIRECTION_READ) Expected = P->InTransferLength;
  else if (P->DataDirection == ISCSI_DIRECTION_WRITE || Bidi) Expected = P->OutTransferLength;
  PutBe32(H + 20, Expected);
  PutBe32(H + 24, Cmd->Task->CmdSN);
  PutBe32(H + 28, Cmd->Connection->ExpStatSN);
  const UINT8* Cdb = static_cast<const UINT8*>(P->Cdb);
  MemCopy(H + 32, Cdb, P->CdbLength < 16 ? P->CdbLength : 16);
  UINT8* Ahs = H + ISCSI_BHS_SIZE;
  if (Bidi) {
    PutBe16(Ahs, 5);
    Ahs[2] = 2;
    PutBe32(Ahs + 4, P->InTransferLength);
    Ahs += 8;
  }
  if (CdbAhs) {
    // The length counts the reserved byte and the CDB bytes past 16, but not the padding: 32 - 15
    // = 17.
    PutBe16(Ahs, UINT16(P->CdbLength - 15));
    Ahs[2] = 1;
    MemCopy(Ahs + 4, Cdb + 16, UINTN(P->CdbLength) - 16);
  }
  return PduOver(H, HeaderLength, static_cast<const UINT8*>(P->OutDataBuffer), Immediate);
}

EFI_STATUS Dispatch(Command* Cmd, PacketBuffer* Pdu) {
  const UINT8* H = PduBytes(Pdu);
  // The top two bits of the byte are not part of the opcode.
  switch (H[0] & 0x3F) {
    case kOpDataIn: return OnDataIn(Cmd, H);
    case kOpR2T: return OnR2T(Cmd, H);
    case kOpScsiResponse: return OnResponse(Cmd, Pdu);
    case kOpNopIn: return OnNopIn(Cmd, H);
    // Accepted and ignored; the receive loop goes on to the next PDU.
    case 0x3c: case 0x3d: case 0x3e: return EFI_SUCCESS;
    default: return EFI_PROTOCOL_ERROR;
  }
}

}  // namespace

// Data is referenced, not copied or freed, so it must outlive the returned buffer.
PacketBuffer* IscsiPaddedDataBuffer(const UINT8* Data, UINT32 Length) {
  const UINT32 Pad = (4 - Length % 4) % 4;
  PacketFragment Fragments[2] = {{Length, const_cast<UINT8*>(Data)}, {Pad, gZeroPad}};
  return PacketBufferFromFragments(Fragments, Pad ? 2 : 1, 0, 0, KeepCallerBytes, nullptr);
}

// Sends one burst of Task->DesiredLength bytes. Data must already point at Task->BufferOffset
// within the whole transfer; both task fields advance as the PDUs are built.
EFI_STATUS IscsiSendDataOut(const UINT8* Data, UINT64 Lun, IscsiTask* Task) {
  if (Task->DesiredLength == 0) return EFI_SUCCESS;
  IscsiConnection* C = Task->Connection;
  const UINT32 Segment = C->MaxRecvDataSegmentLength ? C->MaxRecvDataSegmentLength : 8192;
  // Rounded up: 20000 bytes in segments of 8192 make three PDUs, of 8192, 8192 and 3616 bytes.
  const UINT32 Count = (Task->DesiredLength + Segment - 1) / Segment;
  // Zeroed, so slots not reached after a shortage are NULL when the array is released.
  auto* Pdus = static_cast<PacketBuffer**>(PoolAllocateZeroed(sizeof(PacketBuffer*) * Count));
  if (Pdus == nullptr) return EFI_OUT_OF_RESOURCES;
  // Every PDU is built before the first is sent: a shortage sends nothing.
  EFI_STATUS St = EFI_SUCCESS;
  for (UINT32 I = 0; I < Count; ++I) {
    const UINT32 Length = Task->DesiredLength < Segment ? Task->DesiredLength : Segment;
    auto* H = static_cast<UINT8*>(PoolAllocateZeroed(ISCSI_BHS_SIZE));
    if (H == nullptr) {
      St = EFI_OUT_OF_RESOURCES;
      break;
    }
    H[0] = kOpDataOut;
    if (I + 1 == Count) H[1] = kFlagFinal;
    PutBe24(H + 5, Length);
    // The LUN goes with a transfer tag from an R2T; unsolicited data leaves the field zero.
    if (Task->TargetTransferTag != kNoTag) MemCopy(H + 8, &Lun, 8);
    PutBe32(H + 16, Task->InitiatorTaskTag);
    PutBe32(H + 20, Task->TargetTransferTag);
    PutBe32(H + 28, C->ExpStatSN);
    // DataSN starts again at 0 for each burst.
    PutBe32(H + 36, I);
    PutBe32(H + 40, Task->BufferOffset);
    Pdus[I] = PduOver(H, UINT32(ISCSI_BHS_SIZE), Data, Length);
    if (Pdus[I] == nullptr) {
      St = EFI_OUT_OF_RESOURCES;
      break;
    }
    Task->BufferOffset += Length;
    Task->DesiredLength -= Length;
    Data += Length;
  }
  for (UINT32 I = 0; I < Count && !EFI_ERROR(St); ++I) St = TcpChannelTransmit(&C->Channel, Pdus[I]);
  for (UINT32 I = 0; I < Count; ++I) PacketBufferFree(Pdus[I]);
  PoolFree(Pdus);
  return St;
}

EFI_STATUS IscsiIssueCommand(EFI_EXT_SCSI_PASS_THRU_PROTOCOL* PassThru, UINT8*, UINT64 Lun,
                             EFI_EXT_SCSI_PASS_THRU_SCSI_REQUEST_PACKET* Packet) {
  IscsiDriverContext* Context = ContextFromPassThru(PassThru);
  IscsiSession* S = &Context->Session;
  if (S->State != SessionLoggedIn || ListIsEmpty(&S->Connections)) return EFI_DEVICE_ERROR;
  IscsiConnection* C = ListRecord<IscsiConnection>(S->Connections.ForwardLink, offsetof(IscsiConnection, Link));
  // The signed difference keeps the window test right across wraparound: CmdSN 0xFFFFFFFF against
  // MaxCmdSN 1 gives -2, still open.
  if (INT32(S->CmdSN - S->MaxCmdSN) > 0) return EFI_NOT_READY;

  auto* T = static_cast<IscsiTask*>(PoolAllocateZeroed(sizeof(IscsiTask)));
  if (T == nullptr) return EFI_OUT_OF_RESOURCES;
  T->InitiatorTaskTag = S->InitiatorTaskTag++;
  T->CmdSN = S->CmdSN++;
  T->TargetTransferTag = kNoTag;
  T->Connection = C;
  ListInsertTail(&S->Tasks, &T->Link);
  Command Cmd{S, C, T, Lun, Packet};

  UINT32 Immediate = 0;
  const UINT32 Out = Packet->DataDirection == ISCSI_DIRECTION_READ ? 0 : Packet->OutTransferLength;
  if (S->ImmediateData && Out > 0) {
    // The smallest of three limits: Out 100000, first burst 65536 and segment 8192 give 8192.
    Immediate = Out;
    if (Immediate > S->FirstBurstLength) Immediate = S->FirstBurstLength;
    if (Immediate > C->MaxRecvDataSegmentLength) Immediate = C->MaxRecvDataSegmentLength;
  }
  // Final tells the target that no unsolicited Data-Out follows; the condition for sending some,
  // below, is its exact opposite and has to change with it.
  const BOOLEAN Final = S->InitialR2T || Immediate == S->FirstBurstLength || Immediate == Out;
  EFI_STATUS St = EFI_SUCCESS;
  PacketBuffer* Pdu = BuildCommand(&Cmd, Immediate, Final);
  if (Pdu == nullptr) St = EFI_OUT_OF_RESOURCES;
  T->BufferOffset = Immediate;
  if (!EFI_ERROR(St)) {
    St = TcpChannelTransmit(&C->Channel, Pdu);
    PacketBufferFree(Pdu);
  }
  if (!EFI_ERROR(St) && !S->InitialR2T && Immediate < S->FirstBurstLength && Immediate < Out) {
    // Fills up the first burst: 65536 - 8192 = 57344 in the example above. The remaining 34464
    // bytes wait for R2Ts.
    T->DesiredLength = (Out < S->FirstBurstLength ? Out : S->FirstBurstLength) - Immediate;
    St = IscsiSendDataOut(static_cast<const UINT8*>(Packet->OutDataBuffer) + Immediate, Lun, T);
  }

  BOOLEAN Armed = FALSE;
  // Without a buffer the capacity is 0, whatever length the packet states.
  IscsiDataInContext DataIn{static_cast<UINT8*>(Packet->InDataBuffer), Packet->InDataBuffer ? Packet->InTransferLength : 0};
  while (!EFI_ERROR(St) && !T->Completed) {
    // The timer is set anew before each receive, so it limits the wait for one PDU, not the whole
    // command. A Timeout of 0 passes no event.
    if (Packet->Timeout != 0) {
      // Doubled, so a target that answers at the very limit is still heard.
      Bs()->SetTimer(C->TimeoutEvent, TimerRelative, Packet->Timeout * 2);
      Armed = TRUE;
    }
    PacketBuffer* In = nullptr;
    St = IscsiPduReceive(C, &In, &DataIn, Armed ? C->TimeoutEvent : nullptr);
    if (EFI_ERROR(St)) break;
    const EFI_STATUS Handled = Dispatch(&Cmd, In);
    // Freed before the result is looked at, so a failing handler does not leak it.
    PacketBufferFree(In);
    if (EFI_ERROR(Handled)) St = Handled;
  }
  // The event belongs to the connection, so a timer left running could fire into a later command.
  if (Armed) Bs()->SetTimer(C->TimeoutEvent, TimerCancel, 0);
  // Failures since the task was queued also end here: it must leave the session's list before its
  // memory goes.
  ListUnlink(&T->Link);
  PoolFree(T);
  return St;
}
