// The one connection of a session and its login to full feature phase: the connect, the
// request/response exchange through the security and operational stages, redirection, the
// receiving of one PDU, and the dropping of a session.
#include "network/iscsi/IscsiInternal.h"
#include "support/base/Memory.h"
#include "support/base/String.h"
#include "support/print/Print.h"
#include "support/uefi/ImageContext.h"
#include "support/uefi/Pool.h"
#include "support/uefi/Protocols.h"

namespace {

EFI_BOOT_SERVICES* Bs() { return gImage.BootServices; }

constexpr UINT8 kOpLoginRequest = 0x03, kOpLoginResponse = 0x23;
// Both bits sit in byte 1 of a login request and of its response, above the current stage (bits
// 2-3) and the next stage (bits 0-1).
constexpr UINT8 kFlagTransit = 0x80, kFlagContinue = 0x40;

// Does nothing by design: ReceiveInto wraps memory that belongs to its caller, and freeing the
// wrapper must leave that memory alone.
VOID EFIAPI KeepStorage(VOID*) {}

// Fills Length bytes at Destination from the stream.
EFI_STATUS ReceiveInto(IscsiConnection* Connection, UINT8* Destination, UINT32 Length, EFI_EVENT Timeout) {
  // IscsiPduReceive passes a pad of 0 whenever the data already ends on a four-byte boundary, so
  // an empty request must succeed without touching the channel.
  if (Length == 0) return EFI_SUCCESS;
  PacketFragment Fragment{Length, Destination};
  // The one-fragment view lets the channel write straight into Destination; only the view is freed
  // afterwards.
  PacketBuffer* View = PacketBufferFromFragments(&Fragment, 1, 0, 0, KeepStorage, nullptr);
  if (View == nullptr) return EFI_OUT_OF_RESOURCES;
  EFI_STATUS St = TcpChannelReceive(&Connection->Channel, View, Timeout);
  PacketBufferFree(View);
  return St;
}

BOOLEAN DataInOpcode(UINT8 Opcode) { return Opcode == 0x25; }
// Any other opcode may still arrive, but only with an empty data segment; IscsiPduReceive refuses
// it once its length is above zero.
BOOLEAN DataCarryingOpcode(UINT8 Opcode) {
  return Opcode == 0x20 || Opcode == 0x21 || Opcode == 0x23 || Opcode == 0x24 || Opcode == 0x32 ||
         (Opcode >= 0x3c && Opcode <= 0x3f);
}

}  // namespace

// Reads exactly one PDU. On success *Pdu is the caller's to free and holds the header plus the
// data without padding; for Data-In it holds the header alone, because the payload has gone into
// DataIn->Buffer. On failure *Pdu stays null and the stream may stand in the middle of a PDU, so
// the next bytes need not be a header.
EFI_STATUS IscsiPduReceive(IscsiConnection* Connection, PacketBuffer** Pdu, IscsiDataInContext* DataIn, EFI_EVENT Timeout) {
  *Pdu = nullptr;
  UINT8 Header[ISCSI_BHS_SIZE];
  EFI_STATUS St = ReceiveInto(Connection, Header, sizeof Header, Timeout);
  if (EFI_ERROR(St)) return St;
  // The two high bits are not part of the opcode.
  const UINT8 Opcode = Header[0] & 0x3F;
  const UINT32 Length = Be24(Header + 5);
  // Data segments are filled up to four bytes on the wire: Length 5 gives (4 - 1) % 4 = 3, and
  // Length 8 gives 4 % 4 = 0.
  const UINT32 Pad = (4 - Length % 4) % 4;
  UINT32 Kept = 0;
  if (Length > 0) {
    if (DataInOpcode(Opcode)) {
      const UINT32 Offset = Be32(Header + 40);
      // Offset is tested first so that the subtraction cannot wrap. With a 256-byte buffer and
      // Offset 200, a Length of 56 fits exactly and 57 is refused.
      if (DataIn == nullptr || Offset > DataIn->Length || Length > DataIn->Length - Offset) return EFI_PROTOCOL_ERROR;
      St = ReceiveInto(Connection, DataIn->Buffer + Offset, Length, Timeout);
      // The pad, three bytes at most, must be consumed to reach the next header, yet must not land
      // in the caller's buffer behind the data.
      UINT8 Scratch[4];
      if (!EFI_ERROR(St)) St = ReceiveInto(Connection, Scratch, Pad, Timeout);
      if (EFI_ERROR(St)) return St;
    } else if (DataCarryingOpcode(Opcode)) {
      // The target may send no more than we declared: anything longer is refused before
      // a byte of it is allocated.
      if (Length > Connection->OwnRecvLimit) return EFI_PROTOCOL_ERROR;
      Kept = Length;
    } else {
      return EFI_PROTOCOL_ERROR;
    }
  }
  PacketBuffer* Buffer = PacketBufferAlloc(UINT32(ISCSI_BHS_SIZE) + Kept + (Kept ? Pad : 0));
  if (Buffer == nullptr) return EFI_OUT_OF_RESOURCES;
  UINT8* At = PacketBufferReserve(Buffer, UINT32(ISCSI_BHS_SIZE) + Kept + (Kept ? Pad : 0), FALSE);
  MemCopy(At, Header, sizeof Header);
  if (Kept > 0) {
    // Data and pad come in one read, which is why the buffer was reserved with room for both.
    St = ReceiveInto(Connection, At + ISCSI_BHS_SIZE, Kept + Pad, Timeout);
    if (EFI_ERROR(St)) {
      PacketBufferFree(Buffer);
      return St;
    }
    // Cutting the pad off the tail makes TotalSize minus the header the true data length, which
    // LoginPass relies on. For Length 5, eight bytes are read and three are cut.
    PacketBufferTrim(Buffer, Pad, FALSE);
  }
  *Pdu = Buffer;
  return EFI_SUCCESS;
}

namespace {

// Offers the session's current values as text keys. The first append that fails ends the list and
// its status is returned.
EFI_STATUS AppendOperationalKeys(PacketBuffer* Pdu, IscsiSession* S) {
  // Room for the longest 32-bit "%d": a sign, ten digits and the terminator.
  CHAR8 N[12];
  struct Item {
    const CHAR8* Key;
    UINT32 Number;
    INT32 Flag;  // -1: a number, else a boolean
  };
  // The MaxRecvDataSegmentLength announced here is the limit LoginPass puts into OwnRecvLimit when
  // login completes. The two must stay equal, or IscsiPduReceive would refuse PDUs the target was
  // told it may send.
  const Item Items[] = {
      {"ErrorRecoveryLevel", S->ErrorRecoveryLevel, -1},
      {"InitialR2T", 0, S->InitialR2T},
      {"ImmediateData", 0, S->ImmediateData},
      {"MaxRecvDataSegmentLength", ISCSI_FULL_MAX_RECV_SEGMENT, -1},
      {"MaxBurstLength", S->MaxBurstLength, -1},
      {"FirstBurstLength", S->FirstBurstLength, -1},
      {"MaxConnections", S->MaxConnections, -1},
      {"DataPDUInOrder", 0, S->DataPDUInOrder},
      {"DataSequenceInOrder", 0, S->DataSequenceInOrder},
      {"DefaultTime2Wait", S->DefaultTime2Wait, -1},
      {"DefaultTime2Retain", S->DefaultTime2Retain, -1},
      {"MaxOutstandingR2T", S->MaxOutstandingR2T, -1},
  };
  EFI_STATUS St = IscsiTextKeyAppend(Pdu, "HeaderDigest", "None");
  if (!EFI_ERROR(St)) St = IscsiTextKeyAppend(Pdu, "DataDigest", "None");
  for (const Item& I : Items) {
    if (EFI_ERROR(St)) break;
    if (I.Flag < 0) {
      FormatAscii(N, sizeof N, "%d", I.Number);
      St = IscsiTextKeyAppend(Pdu, I.Key, N);
    } else {
      St = IscsiTextKeyAppend(Pdu, I.Key, I.Flag ? "Yes" : "No");
    }
  }
  return St;
}

// The collected data of a final response as a key list over a pool copy (*Flat, freed by the
// caller).
IscsiKeyValueList* CollectedKeys(IscsiConnection* Connection, CHAR8** Flat) {
  // The size spans every queued part, so a key split across two continued responses is parsed in
  // one piece.
  const UINT32 Size = Connection->ReceiveQueue.Size;
  *Flat = static_cast<CHAR8*>(PoolAllocate(Size ? Size : 1));
  if (*Flat == nullptr) return nullptr;
  PacketQueueCopyOut(&Connection->ReceiveQueue, 0, Size, reinterpret_cast<UINT8*>(*Flat));
  return IscsiTextKeysParse(*Flat, Size);
}

// PacketQueueFlush is given only the list, so the two counters are reset here. LoginPass reads
// BufferCount to recognise an answer that has nothing collected before it.
VOID FlushQueue(IscsiConnection* Connection) {
  PacketQueueFlush(&Connection->ReceiveQueue.BufList);
  Connection->ReceiveQueue.Size = 0;
  Connection->ReceiveQueue.BufferCount = 0;
}

// One request and its response. *Done is set once full feature phase is reached.
EFI_STATUS LoginPass(IscsiConnection* C, BOOLEAN* Done) {
  IscsiSession* S = C->Session;
  PacketBuffer* Req = PacketBufferAlloc(UINT32(ISCSI_BHS_SIZE) + ISCSI_LOGIN_MAX_RECV_SEGMENT);
  if (Req == nullptr) return EFI_DEVICE_ERROR;
  UINT8* H = PacketBufferReserve(Req, UINT32(ISCSI_BHS_SIZE), FALSE);
  MemZero(H, ISCSI_BHS_SIZE);
  // 0x40 is the immediate bit of iSCSI; an immediate request does not use up a CmdSN.
  H[0] = 0x40 | kOpLoginRequest;
  // Stage 0 heading for 1 gives 0x01, and stage 1 heading for 3 gives 0x07, or 0x87 once transit
  // is added.
  H[1] = UINT8(C->CurrentStage << 2 | C->NextStage);
  MemCopy(H + 8, S->Isid, 6);
  PutBe16(H + 14, S->Tsih);
  PutBe32(H + 16, S->InitiatorTaskTag);
  PutBe16(H + 20, C->Cid);
  PutBe32(H + 24, S->CmdSN);
  PutBe32(H + 28, C->ExpStatSN);
  EFI_STATUS St = EFI_SUCCESS;
  // While the target still has more of its answer to send, the request goes out as a bare header
  // with no keys, just to fetch the next part.
  if (!C->Continue) {
    if (C->CurrentStage == 0) {
      St = IscsiChapStep(C, Req);
      if (EFI_ERROR(St)) St = EFI_DEVICE_ERROR;
    } else if (C->CurrentStage == 1) {
      // The keys are offered until the target has answered them; after that a pass only repeats
      // the wish to move on.
      if (!C->OperationalAnswered) St = AppendOperationalKeys(Req, S);
      H[1] |= kFlagTransit;
    } else {
      St = EFI_DEVICE_ERROR;
    }
    const UINT32 Pad = (4 - (Req->TotalSize % 4)) % 4;
    if (!EFI_ERROR(St) && Pad > 0) {
      UINT8* P = PacketBufferReserve(Req, Pad, FALSE);
      if (P == nullptr) St = EFI_OUT_OF_RESOURCES;
      else MemZero(P, Pad);
    }
    // Read back from the header, so a transit bit set by whichever step filled the request counts.
    // Continuation requests leave the value alone, and the rest of the answer is judged by it.
    C->TransitRequested = (H[1] & kFlagTransit) ? 1 : 0;
  } else {
    H[1] &= UINT8(~kFlagTransit);
  }
  if (!EFI_ERROR(St)) St = TcpChannelTransmit(&C->Channel, Req);
  PacketBufferFree(Req);
  if (EFI_ERROR(St)) return St;

  // Each response is awaited at most the connect limit: a silent target cannot hold us.
  PacketBuffer* Rsp = nullptr;
  Bs()->SetTimer(C->TimeoutEvent, TimerRelative, ISCSI_WAIT_UNITS);
  St = IscsiPduReceive(C, &Rsp, nullptr, C->TimeoutEvent);
  Bs()->SetTimer(C->TimeoutEvent, TimerCancel, 0);
  if (EFI_ERROR(St)) return St;
  UINT8* R = PduBytes(Rsp);
  const UINT32 DataLength = Rsp->TotalSize - UINT32(ISCSI_BHS_SIZE);
  CHAR8* Flat = nullptr;
  IscsiKeyValueList* Keys = nullptr;
  const UINT8 Flags = R[1];
  const UINT8 Csg = (Flags >> 2) & 3, Nsg = Flags & 3;
  // Runs once; each break leads to the shared cleanup below, with St as the result.
  do {
    if ((R[0] & 0x3F) != kOpLoginResponse) {
      St = EFI_PROTOCOL_ERROR;
      break;
    }
    const UINT8 Class = R[36];
    // Class 1 is a redirection. It is handled before the stage and sequence checks, and its keys
    // come from this PDU alone, not from the queue.
    if (Class == 1) {
      if (DataLength == 0) {
        St = EFI_PROTOCOL_ERROR;
        break;
      }
      Flat = static_cast<CHAR8*>(PoolAllocate(DataLength));
      if (Flat != nullptr) {
        MemCopy(Flat, R + ISCSI_BHS_SIZE, DataLength);
        Keys = IscsiTextKeysParse(Flat, DataLength);
      }
      St = Keys == nullptr ? EFI_OUT_OF_RESOURCES : IscsiRedirect(S, Keys);
      break;
    }
    // The response must echo our stage, ISID and task tag, and may grant transit only if we asked
    // for it and only to the stage we named. In stage 1 heading for 3, flags 0x87 pass: (0x87 >>
    // 2) & 3 is 1 and 0x87 & 3 is 3. Transit together with continue is refused.
    if (Class != 0 || ((Flags & kFlagTransit) && (Flags & kFlagContinue)) || Csg != C->CurrentStage ||
        (!C->TransitRequested && (Flags & kFlagTransit)) ||
        (C->TransitRequested && (Flags & kFlagTransit) && Nsg != C->NextStage) || MemCompare(R + 8, S->Isid, 6) != 0 ||
        Be32(R + 16) != S->InitiatorTaskTag) {
      St = EFI_PROTOCOL_ERROR;
      break;
    }
    const UINT32 StatSN = Be32(R + 24), ExpCmdSN = Be32(R + 28), MaxCmdSN = Be32(R + 32);
    // At this point there is no earlier StatSN to compare with, so the answer sets the base: a
    // StatSN of 7 makes 8 the next one expected. Later answers are checked against that base
    // instead.
    if (C->CurrentStage == 0 && C->AuthStep == 0 && !C->Continue && C->ReceiveQueue.BufferCount == 0) {
      if (S->State == SessionFresh && ExpCmdSN != S->CmdSN) {
        St = EFI_PROTOCOL_ERROR;
        break;
      }
      C->ExpStatSN = StatSN + 1;
      S->MaxCmdSN = MaxCmdSN;
      S->ExpCmdSN = ExpCmdSN;
    } else {
      St = IscsiCheckStatSN(&C->ExpStatSN, StatSN);
      if (EFI_ERROR(St)) break;
      IscsiUpdateCmdWindow(S, MaxCmdSN, ExpCmdSN);
    }
    // The header goes from the front, so that the queue holds nothing but key text and the parts
    // join up without gaps.
    PacketBufferTrim(Rsp, UINT32(ISCSI_BHS_SIZE), TRUE);
    // Copied out before the queue takes Rsp, because R points into that buffer.
    const UINT16 Tsih = Be16(R + 14);
    St = PacketQueueAppend(&C->ReceiveQueue, Rsp);
    if (EFI_ERROR(St)) break;
    // The queue owns the buffer now; clearing the pointer keeps the cleanup from freeing it a
    // second time.
    Rsp = nullptr;
    C->Continue = (Flags & kFlagContinue) ? 1 : 0;
    if (C->Continue) break;
    Keys = CollectedKeys(C, &Flat);
    if (C->CurrentStage == 0) {
      St = Keys == nullptr ? EFI_OUT_OF_RESOURCES : IscsiChapCheck(C, Keys);
    } else if (C->CurrentStage == 1) {
      if (Keys == nullptr) St = EFI_PROTOCOL_ERROR;
      else if (C->OperationalAnswered && ListIsEmpty(&Keys->Head)) St = EFI_SUCCESS;
      else St = IscsiNegotiate(C, Keys);
      if (!EFI_ERROR(St)) C->OperationalAnswered = 1;
    } else {
      St = EFI_PROTOCOL_ERROR;
    }
    // The stage moves only when the target grants it: from 0/1 to 1/3, and then to 3, the full
    // feature phase.
    if (!EFI_ERROR(St) && (Flags & kFlagTransit)) {
      C->CurrentStage = C->NextStage;
      if (C->CurrentStage == 1) C->NextStage = 3;
      if (C->CurrentStage == 3) {
        // The session handle is kept only from the response that completes login; until then
        // requests carry the earlier value.
        S->Tsih = Tsih;
        C->OwnRecvLimit = ISCSI_FULL_MAX_RECV_SEGMENT;
        *Done = TRUE;
      }
    }
    FlushQueue(C);
  } while (FALSE);
  // The list is freed before the text it was parsed from.
  IscsiTextKeysFree(Keys);
  PoolFree(Flat);
  PacketBufferFree(Rsp);
  return St;
}

}  // namespace

// Repeats LoginPass until full feature phase or the first error. The connection must already be
// connected, linked to its session and set to its starting stages.
EFI_STATUS IscsiLoginExchange(IscsiConnection* Connection) {
  BOOLEAN Done = FALSE;
  while (!Done) {
    EFI_STATUS St = LoginPass(Connection, &Done);
    if (EFI_ERROR(St)) return St;
  }
  return EFI_SUCCESS;
}

namespace {

// Undoes the linking done in IscsiLoginRun. A null Session marks a connection that is not linked,
// so a second call changes nothing.
VOID Unlink(IscsiConnection* C) {
  IscsiSession* S = C->Session;
  if (S == nullptr) return;
  ListUnlink(&C->Link);
  --S->ConnectionCount;
  C->Session = nullptr;
}

}  // namespace

// On success one connection is linked and the session is logged in. On failure the connection made
// here is gone again, while State is left as this function found it. Failures while opening or
// configuring the channel are all reported as EFI_OUT_OF_RESOURCES; connect and login errors keep
// their own status.
EFI_STATUS IscsiLoginRun(IscsiDriverContext* Context) {
  IscsiSession* S = &Context->Session;
  BOOLEAN Media = TRUE;
  // Only a probe that works and finds no link stops the login; a probe that fails does not.
  if (ProbeNicMedia(Context->Controller, &Media) == EFI_SUCCESS && !Media) return EFI_NO_MEDIA;
  MemCopy(S->Isid, S->Config.IsId, 6);

  // Its own size, zeroed: the record embeds a queue and a channel.
  auto* C = static_cast<IscsiConnection*>(PoolAllocateZeroed(sizeof(IscsiConnection)));
  if (C == nullptr) return EFI_OUT_OF_RESOURCES;
  C->Signature = ISCSI_CONNECTION_SIGNATURE;
  C->CurrentStage = 0;
  C->NextStage = 1;
  C->MaxRecvDataSegmentLength = 8192;
  C->OwnRecvLimit = ISCSI_LOGIN_MAX_RECV_SEGMENT;
  // Each attempt takes a fresh connection id, failed ones included.
  C->Cid = S->NextCid++;
  PacketQueueInit(&C->ReceiveQueue);
  if (EFI_ERROR(Bs()->CreateEvent(EVT_TIMER, TPL_CALLBACK, nullptr, nullptr, &C->TimeoutEvent))) {
    PoolFree(C);
    return EFI_OUT_OF_RESOURCES;
  }
  EFI_STATUS St = TcpChannelOpen(&C->Channel, Context->ImageHandle, Context->Controller);
  if (!EFI_ERROR(St)) {
    EFI_TCP4_OPTION Option{};
    Option.ReceiveBufferSize = Option.SendBufferSize = 2097152;
    Option.DataRetries = 6;
    Option.KeepAliveProbes = 4;
    Option.EnableWindowScaling = TRUE;
    EFI_TCP4_CONFIG_DATA Config{};
    Config.TypeOfService = 8;
    Config.TimeToLive = 255;
    Config.AccessPoint.UseDefaultAddress = FALSE;
    MemCopy(&Config.AccessPoint.StationAddress, S->Config.LocalIp, 4);
    MemCopy(&Config.AccessPoint.SubnetMask, S->Config.SubnetMask, 4);
    MemCopy(&Config.AccessPoint.RemoteAddress, S->Config.TargetIp, 4);
    Config.AccessPoint.RemotePort = S->Config.TargetPort;
    Config.AccessPoint.ActiveFlag = TRUE;
    Config.ControlOption = &Option;
    St = C->Channel.Tcp4->Configure(C->Channel.Tcp4, &Config);
    static const UINT8 kZero[4] = {};
    // An all-zero gateway means none is configured. Otherwise a default route is added, with zero
    // destination and zero mask matching every address.
    if (!EFI_ERROR(St) && MemCompare(S->Config.Gateway, kZero, 4) != 0) {
      EFI_IPv4_ADDRESS Any{}, Gw{};
      MemCopy(&Gw, S->Config.Gateway, 4);
      St = C->Channel.Tcp4->Routes(C->Channel.Tcp4, FALSE, &Any, &Any, &Gw);
    }
  }
  if (EFI_ERROR(St)) {
    TcpChannelDestroy(&C->Channel, &C->ReceiveQueue, C->TimeoutEvent, C);
    return EFI_OUT_OF_RESOURCES;
  }
  // Linked before the exchange, because LoginPass reaches the session through C->Session.
  ListInsertTail(&S->Connections, &C->Link);
  C->Session = S;
  ++S->ConnectionCount;

  Bs()->SetTimer(C->TimeoutEvent, TimerRelative, ISCSI_WAIT_UNITS);
  // Cleared before Connect, so that a completion arriving at once is not lost.
  C->Channel.ConnectDone = FALSE;
  St = C->Channel.Tcp4->Connect(C->Channel.Tcp4, &C->Channel.ConnectToken);
  if (!EFI_ERROR(St)) {
    // Polling drives the connect forward; CheckEvent answers EFI_NOT_READY until the timer fires.
    while (!C->Channel.ConnectDone && Bs()->CheckEvent(C->TimeoutEvent) == EFI_NOT_READY)
      C->Channel.Tcp4->Poll(C->Channel.Tcp4);
    St = C->Channel.ConnectDone ? C->Channel.ConnectToken.CompletionToken.Status : EFI_TIMEOUT;
  }
  // LoginPass arms this same event for each response, so it must be idle by then.
  Bs()->SetTimer(C->TimeoutEvent, TimerCancel, 0);
  if (!EFI_ERROR(St)) St = IscsiLoginExchange(C);
  if (!EFI_ERROR(St)) {
    S->State = SessionLoggedIn;
    VOID* Iface = nullptr;
    // Records the child controller as a user of the TCP child; IscsiSessionDrop closes it with the
    // same handles.
    Bs()->OpenProtocol(C->Channel.ChildHandle, &ProtocolGuid<EFI_TCP4_PROTOCOL>, &Iface, Context->ImageHandle,
                       Context->ChildHandle, EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER);
    return EFI_SUCCESS;
  }
  TcpChannelClose(&C->Channel);
  // Must come before the destroy, which disposes of the record that holds the link.
  Unlink(C);
  TcpChannelDestroy(&C->Channel, &C->ReceiveQueue, C->TimeoutEvent, C);
  return St;
}

// A session that is not logged in is left untouched and counts as success. Otherwise every
// connection is torn down and the state becomes SessionFailed.
EFI_STATUS IscsiSessionDrop(IscsiSession* Session) {
  if (Session->State != SessionLoggedIn) return EFI_SUCCESS;
  IscsiDriverContext* Context = ContextFromSession(Session);
  // Takes the head each time; Unlink removes it, which is what ends the loop.
  while (!ListIsEmpty(&Session->Connections)) {
    auto* C = ListRecord<IscsiConnection>(Session->Connections.ForwardLink, offsetof(IscsiConnection, Link));
    Bs()->CloseProtocol(C->Channel.ChildHandle, &ProtocolGuid<EFI_TCP4_PROTOCOL>, Context->ImageHandle,
                        Context->ChildHandle);
    TcpChannelClose(&C->Channel);
    Unlink(C);
    TcpChannelDestroy(&C->Channel, &C->ReceiveQueue, C->TimeoutEvent, C);
  }
  Session->State = SessionFailed;
  return EFI_SUCCESS;
}
