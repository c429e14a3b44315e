// ping: ICMP echo requests to one IPv4 host, one a second, a line per reply or time-out and a
// summary. Two timer events and the child's receive completion do the work; the command polls.
#include "Network1Strings.h"
#include "shell/commands/network1/Network1.h"
#include "shell/core/library/Typed.h"
#include "support/base/BaseLib.h"
#include "support/net/Checksum.h"
#include "support/uefi/Pool.h"
#include "uefi/Protocol/Ip4.h"
#include "uefi/Protocol/Ip4Config2.h"
#include "uefi/Protocol/Ip6Config.h"

namespace {

// Sends echo requests through an IPv4 or IPv6 child of one network interface, matches the replies
// and prints round-trip times and a summary. PingCommand checks the arguments, fills a
// PingContext, picks the interface and calls PingRun, which posts a receive, sends the first
// request and polls until Status leaves EFI_NOT_READY. Meanwhile PingOnTimerTick sends the later
// requests and expires old ones, and PingOnEchoReply settles answered ones; both work on TxList,
// the counters and Status. PingCleanUp must run before the context is freed, because events and
// tokens refer to it.
constexpr UINT32 kPingSignature = 0x676e6950;  // "Ping"
constexpr UINT64 kOneSecond = 10000000;        // 100 ns units
constexpr UINT64 kOneMillisecond = 10000;
constexpr UINT64 kReplyTimeoutMs = 5000;

constexpr OptionTableEntry kPingOptions[] = {{u"-l", OptionWithValue}, {u"-n", OptionWithValue},
                                             {u"-s", OptionWithValue}, {u"-_s", OptionWithValue},
                                             {u"-_ip6", OptionSwitch}, {nullptr, OptionSwitch}};

// One request from its sending until it is answered, expires or is dropped at clean-up. The tokens
// point at the transmit data in this same record, and that points at Message, so the record must
// neither move nor be freed while the stack may still use a token.
struct EchoRequestRecord {
  ListLink Link;
  UINT16 SequenceNumber;
  UINT32 TimeStamp;
  EFI_IP4_COMPLETION_TOKEN Token;
  EFI_IP4_TRANSMIT_DATA TxData;
  EFI_IP6_COMPLETION_TOKEN Token6;  // IPv6: shares Token's event
  EFI_IP6_TRANSMIT_DATA TxData6;
  UINT8* Message;
};

// Allocated zeroed, so a null handle, event or protocol pointer tells PingCleanUp that the set-up
// never got that far.
struct PingContext {
  UINT32 Signature;
  EFI_HANDLE NicHandle;
  EFI_HANDLE IpChildHandle;
  EFI_EVENT Timer;
  UINT32 TimerPeriod;
  // Counts ticks, not milliseconds: PingCountTick raises it at TPL_NOTIFY, and a difference of two
  // readings must be multiplied by TimerPeriod to give a time.
  UINT32 RttTimerTick;
  EFI_EVENT RttTimer;
  EFI_STATUS Status;
  ListLink TxList;
  // Requests settled either way, by a reply or by a time-out; FailedCount holds the time-outs
  // alone. With 10 requests of which 3 expire, RxCount ends at 10 and FailedCount at 3, which
  // leaves 7 received.
  UINT16 RxCount;
  UINT16 TxCount;
  UINT64 RttSum;
  UINT64 RttMin;
  UINT64 RttMax;
  UINT32 SendNum;
  UINT32 BufferSize;
  UINT32 IpChoice;
  EFI_IP4_PROTOCOL* IpProtocol;
  UINT8 SrcAddress[16];
  UINT8 DstAddress[16];
  EFI_IP4_COMPLETION_TOKEN RxToken;
  EFI_IP6_PROTOCOL* Ip6Protocol;
  EFI_IP6_COMPLETION_TOKEN RxToken6;
  UINT16 FailedCount;
  const CHAR16* DstText;
};

EFI_BOOT_SERVICES* Bs() { return gImage.BootServices; }

// An EVT_NOTIFY_SIGNAL event must have a notify function, but a finished transmission needs no
// work: its outcome is read later from the token's Status.
VOID EFIAPI PingDoNothing(EFI_EVENT, VOID*) {}
VOID EFIAPI PingCountTick(EFI_EVENT, VOID* Context) { ++*static_cast<UINT32*>(Context); }

// Closes one event for both tokens, since Token6 borrows the event of Token. The caller first
// takes the record off TxList, if it was listed, and cancels a transmission still under way.
void FreeRecord(EchoRequestRecord* Record) {
  if (Record == nullptr) return;
  if (Record->Token.Event != nullptr) Bs()->CloseEvent(Record->Token.Event);
  PoolFree(Record->Message);
  PoolFree(Record);
}

BOOLEAN Ip6(const PingContext* Ctx) { return Ctx->IpChoice == 2; }

// The request's transmission is still under way.
BOOLEAN RecordPending(const PingContext* Ctx, const EchoRequestRecord* Record) {
  // PingSendEchoRequest sets both statuses to EFI_ABORTED before Transmit, so an error here means
  // that no success has been recorded yet. A transmission that ended in an error therefore counts
  // as pending too.
  return EFI_ERROR(Ip6(Ctx) ? Record->Token6.Status : Record->Token.Status);
}

void CancelRecord(PingContext* Ctx, EchoRequestRecord* Record) {
  if (Ip6(Ctx)) {
    if (Ctx->Ip6Protocol != nullptr) Ctx->Ip6Protocol->Cancel(Ctx->Ip6Protocol, &Record->Token6);
  } else if (Ctx->IpProtocol != nullptr) {
    Ctx->IpProtocol->Cancel(Ctx->IpProtocol, &Record->Token);
  }
}

// With KeepNotReady a request the stack answers EFI_NOT_READY is kept as sent, so that it times
// out like any other: the run still ends.
EFI_STATUS PingSendEchoRequest(PingContext* Ctx, BOOLEAN KeepNotReady = FALSE) {
  auto* record = static_cast<EchoRequestRecord*>(PoolAllocateZeroed(sizeof(EchoRequestRecord)));
  if (record == nullptr) return EFI_OUT_OF_RESOURCES;
  record->Message = static_cast<UINT8*>(PoolAllocateZeroed(Ctx->BufferSize));
  if (record->Message == nullptr) {
    FreeRecord(record);
    return EFI_OUT_OF_RESOURCES;
  }
  // Numbers start at 1, and TxCount grows only once a request is listed, so after a failed send
  // the next attempt uses the same number again. The limit of 10000 on -n keeps the numbers within
  // 16 bits.
  record->SequenceNumber = static_cast<UINT16>(Ctx->TxCount + 1);
  record->TimeStamp = Ctx->RttTimerTick;
  UINT8* m = record->Message;
  m[0] = Ip6(Ctx) ? 128 : 8;  // echo request
  // Low byte first, the order in which PingReadEchoReply and PingReadEcho6Reply put it together
  // again: number 258 is stored as 2, 1. The host echoes these bytes back unchanged, so only the
  // two ends here must agree.
  m[6] = static_cast<UINT8>(record->SequenceNumber);
  m[7] = static_cast<UINT8>(record->SequenceNumber >> 8);
  // The stamp fills bytes 8 to 11, which is why a message must hold at least 12 bytes; PingCommand
  // accepts no size below 16. Together with the sequence number it identifies the request when a
  // reply comes in.
  for (UINTN i = 0; i < 4; ++i) m[8 + i] = static_cast<UINT8>(record->TimeStamp >> (8 * i));
  if (!Ip6(Ctx)) {  // the IPv6 layer sums ICMPv6 itself, over its pseudo-header
    // Must follow the last write to the message, and relies on bytes 2 and 3 still being zero from
    // the allocation, as the checksum is taken with its own field zero.
    UINT16 sum = static_cast<UINT16>(~BlockChecksum(m, Ctx->BufferSize));
    MemCopy(m + 2, &sum, 2);  // the checksum's bytes as summed: network order on the wire
  }
  MemCopy(record->TxData.DestinationAddress.Addr, Ctx->DstAddress, 4);
  record->TxData.TotalDataLength = Ctx->BufferSize;
  record->TxData.FragmentCount = 1;
  record->TxData.FragmentTable[0].FragmentLength = Ctx->BufferSize;
  record->TxData.FragmentTable[0].FragmentBuffer = m;
  // Has to be set before Transmit, because RecordPending takes an error status to mean that the
  // request is still on its way.
  record->Token.Status = EFI_ABORTED;
  record->Token.Packet.TxData = &record->TxData;
  // The destination of IPv6 comes from the child's configuration.
  record->TxData6.DataLength = Ctx->BufferSize;
  record->TxData6.FragmentCount = 1;
  record->TxData6.FragmentTable[0].FragmentLength = Ctx->BufferSize;
  record->TxData6.FragmentTable[0].FragmentBuffer = m;
  record->Token6.Status = EFI_ABORTED;
  record->Token6.Packet.TxData = &record->TxData6;
  EFI_STATUS s = Bs()->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, PingDoNothing, nullptr, &record->Token.Event);
  if (s != EFI_SUCCESS) {
    FreeRecord(record);
    return EFI_OUT_OF_RESOURCES;
  }
  record->Token6.Event = record->Token.Event;
  s = Ip6(Ctx) ? Ctx->Ip6Protocol->Transmit(Ctx->Ip6Protocol, &record->Token6)
               : Ctx->IpProtocol->Transmit(Ctx->IpProtocol, &record->Token);
  // A refused request is freed here and never listed, so it uses up neither a count nor a place in
  // the time-out scan. The exception for EFI_NOT_READY is used by the first send alone.
  if (s != EFI_SUCCESS && !(s == EFI_NOT_READY && KeepNotReady)) {
    FreeRecord(record);
    return s;
  }
  // The record is listed only after Transmit has accepted it, so a reply handled before this point
  // would find no match. Both callers run at TPL_CALLBACK, which holds PingOnEchoReply back until
  // the record is in place.
  ListInsertTail(&Ctx->TxList, &record->Link);
  ++Ctx->TxCount;
  return s;
}

EchoRequestRecord* RecordOf(ListLink* Link) {
  return ListRecord<EchoRequestRecord>(Link, offsetof(EchoRequestRecord, Link));
}

// Runs once a second at TPL_CALLBACK, the same level as PingOnEchoReply, so neither interrupts the
// other while it changes TxList and the counters. Each call sends at most one request and then
// expires the old ones.
VOID EFIAPI PingOnTimerTick(EFI_EVENT, VOID* Context) {
  auto* ctx = static_cast<PingContext*>(Context);
  if (ctx->Signature != kPingSignature) {
    ctx->Status = EFI_NOT_FOUND;
    return;
  }
  // A failed send is reported but does not end the run: TxCount stays below SendNum, so the next
  // tick tries again.
  if (ctx->TxCount < ctx->SendNum && PingSendEchoRequest(ctx) != EFI_SUCCESS && ctx->TxCount != 0)
    NETWORK1_PRINT(STR_PING_SEND_REQUEST, static_cast<UINT32>(ctx->TxCount + 1));
  for (ListLink* l = ctx->TxList.ForwardLink; l != &ctx->TxList;) {
    EchoRequestRecord* r = RecordOf(l);
    // The next link is read first because the record may be freed further down.
    l = l->ForwardLink;
    // Ticks are turned into milliseconds before the comparison. With a TimerPeriod of 10, a
    // request 500 ticks old stands at exactly 5000 ms and is kept, while at 501 ticks it expires.
    // The first test keeps the unsigned subtraction from wrapping.
    if (ctx->RttTimerTick < r->TimeStamp ||
        UINT64(ctx->RttTimerTick - r->TimeStamp) * ctx->TimerPeriod <= kReplyTimeoutMs)
      continue;
    if (RecordPending(ctx, r)) CancelRecord(ctx, r);
    NETWORK1_PRINT(STR_PING_TIMEOUT, static_cast<UINT32>(r->SequenceNumber));
    ListUnlink(&r->Link);
    FreeRecord(r);
    // A time-out settles the request just as a reply does, so PingOnEchoReply can tell from
    // RxCount alone whether more replies are due.
    ++ctx->RxCount;
    ++ctx->FailedCount;
    // Ends the polling loop only when nothing is outstanding and nothing remains to be sent. An
    // empty list alone is not enough, as it is also empty between a quick reply and the next send.
    if (ListIsEmpty(&ctx->TxList) && ctx->TxCount == ctx->SendNum) ctx->Status = EFI_TIMEOUT;
  }
}

// Completion of the posted receive, for either IP version. A packet that is no matching reply
// changes no counter, but its buffer is still given back and the receive posted again, so
// unrelated traffic does not stop the run.
VOID EFIAPI PingOnEchoReply(EFI_EVENT, VOID* Context) {
  auto* ctx = static_cast<PingContext*>(Context);
  if (ctx == nullptr || ctx->Status == EFI_ABORTED || ctx->Signature != kPingSignature) return;
  EFI_IP4_RECEIVE_DATA* rx = Ip6(ctx) ? nullptr : ctx->RxToken.Packet.RxData;
  EFI_IP6_RECEIVE_DATA* rx6 = Ip6(ctx) ? ctx->RxToken6.Packet.RxData : nullptr;
  if (rx == nullptr && rx6 == nullptr) return;
  UINT16 seq = 0;
  UINT32 stamp = 0;
  const BOOLEAN reply = rx6 != nullptr ? PingReadEcho6Reply(rx6, ctx->DstAddress, ctx->BufferSize, &seq, &stamp)
                                       : PingReadEchoReply(rx, ctx->DstAddress, ctx->BufferSize, &seq, &stamp);
  if (reply) {
    for (ListLink* l = ctx->TxList.ForwardLink; l != &ctx->TxList; l = l->ForwardLink) {
      EchoRequestRecord* r = RecordOf(l);
      // Number and stamp must both match. A second copy of a reply, or one that arrives after its
      // request expired, finds no record and is not counted.
      if (r->SequenceNumber != seq || r->TimeStamp != stamp) continue;
      ++ctx->RxCount;
      // The request's own transmission may still be under way: it is called off before its
      // buffers go.
      if (RecordPending(ctx, r)) CancelRecord(ctx, r);
      ListUnlink(&r->Link);
      FreeRecord(r);
      // The time is only as fine as a tick, so the message gives a range. Sent at tick 1000 and
      // answered at tick 1004 with a TimerPeriod of 10, the reply took 40 ms or more, and 40 and
      // 50 are printed.
      UINT64 rtt = ctx->RttTimerTick >= stamp ? UINT64(ctx->RttTimerTick - stamp) * ctx->TimerPeriod : 0;
      ctx->RttSum += rtt;
      if (rtt < ctx->RttMin) ctx->RttMin = rtt;
      if (rtt > ctx->RttMax) ctx->RttMax = rtt;
      const UINT32 length = rx6 != nullptr ? rx6->DataLength : rx->DataLength;
      const UINT32 ttl = rx6 != nullptr ? rx6->Header->HopLimit : rx->Header->TimeToLive;
      NETWORK1_PRINT(STR_PING_REPLY_INFO, length, ctx->DstText, static_cast<UINT32>(seq), ttl, static_cast<UINT32>(rtt),
                     static_cast<UINT32>(rtt + ctx->TimerPeriod));
      break;
    }
  }
  // Taken before the token's RxData is cleared for the next receive. It is signalled only at the
  // end, since that hands the packet back to the stack and the header and length are read from it
  // above.
  EFI_EVENT recycle = rx6 != nullptr ? rx6->RecycleSignal : rx->RecycleSignal;
  // One receive is outstanding at a time, so it must be posted again while requests remain
  // unsettled. Once RxCount reaches SendNum, Status ends the polling loop instead.
  if (ctx->RxCount < ctx->SendNum) {
    EFI_STATUS s;
    if (Ip6(ctx)) {
      ctx->RxToken6.Status = EFI_ABORTED;
      ctx->RxToken6.Packet.RxData = nullptr;
      s = ctx->Ip6Protocol->Receive(ctx->Ip6Protocol, &ctx->RxToken6);
    } else {
      ctx->RxToken.Status = EFI_ABORTED;
      ctx->RxToken.Packet.RxData = nullptr;
      s = ctx->IpProtocol->Receive(ctx->IpProtocol, &ctx->RxToken);
    }
    if (s != EFI_SUCCESS) {
      NETWORK1_PRINT(STR_PING_RECEIVE, s);
      // Ends the polling loop, and makes a later call of this function return at once.
      ctx->Status = EFI_ABORTED;
    }
  } else {
    ctx->Status = EFI_SUCCESS;
  }
  if (recycle != nullptr) Bs()->SignalEvent(recycle);
}

BOOLEAN IsIpv4LinkLocal(const UINT8* Address) {
  return Address[0] == 169 && Address[1] == 254 && Address[2] >= 1 && Address[2] <= 254;
}

BOOLEAN IsZero(const UINT8* Address, UINTN Size) {
  for (UINTN i = 0; i < Size; ++i)
    if (Address[i] != 0) return FALSE;
  return TRUE;
}

// IPv6: whether Handle ends the search (Chosen set, or Broken after a message); with a source
// the handle holding it, without one the first address neither zero nor link-local becomes
// the source.
BOOLEAN PingChooseIp6Address(PingContext* Ctx, EFI_HANDLE Handle, BOOLEAN HaveSource, EFI_HANDLE* Chosen,
                             BOOLEAN* Broken) {
  auto* config = ShellHandleProtocol<EFI_IP6_CONFIG_PROTOCOL>(Handle);
  if (config == nullptr || !ShellHandleHas<EFI_IP6_SERVICE_BINDING_PROTOCOL>(Handle)) {
    *Broken = TRUE;
    return TRUE;
  }
  UINTN size = 0;
  // The call with size 0 asks for the length: EFI_BUFFER_TOO_SMALL is the expected answer and
  // leaves the needed size behind. EFI_NOT_STARTED merely rules out this interface, and the search
  // goes on with the next.
  EFI_STATUS s = config->GetData(config, Ip6ConfigDataTypeInterfaceInfo, &size, nullptr);
  if (s == EFI_NOT_STARTED) return FALSE;
  if (s != EFI_BUFFER_TOO_SMALL) {
    NETWORK1_PRINT(STR_PING_GETDATA, s);
    *Broken = TRUE;
    return TRUE;
  }
  auto* info = static_cast<EFI_IP6_CONFIG_INTERFACE_INFO*>(PoolAllocateZeroed(size));
  if (info == nullptr) {
    *Broken = TRUE;
    return TRUE;
  }
  s = config->GetData(config, Ip6ConfigDataTypeInterfaceInfo, &size, info);
  if (s == EFI_NOT_STARTED) {
    PoolFree(info);
    return FALSE;
  }
  if (s != EFI_SUCCESS) {
    NETWORK1_PRINT(STR_PING_GETDATA, s);
    PoolFree(info);
    *Broken = TRUE;
    return TRUE;
  }
  for (UINT32 a = 0; a < info->AddressInfoCount && *Chosen == nullptr; ++a) {
    const UINT8* address = info->AddressInfo[a].Address.Addr;
    if (HaveSource ? MemCompare(address, Ctx->SrcAddress, 16) == 0 : (!IsZero(address, 16) && !IsIpv6LinkLocal(address))) {
      *Chosen = Handle;
      // Copied before info is freed. Without a given source this is where the source address is
      // set, and PingStartIp6 later configures the child with it.
      MemCopy(Ctx->SrcAddress, address, 16);
    }
  }
  PoolFree(info);
  return *Chosen != nullptr;
}

// The interface to send from: its service-binding handle, or NULL after any message.
EFI_HANDLE PingChooseInterface(PingContext* Ctx, BOOLEAN HaveSource, BOOLEAN* Failed) {
  *Failed = TRUE;
  EFI_HANDLE* handles = nullptr;
  UINTN count = 0;
  const EFI_GUID* binding =
      Ip6(Ctx) ? &ProtocolGuid<EFI_IP6_SERVICE_BINDING_PROTOCOL> : &ProtocolGuid<EFI_IP4_SERVICE_BINDING_PROTOCOL>;
  if (Bs()->LocateHandleBuffer(ByProtocol, binding, nullptr, &count, &handles) != EFI_SUCCESS || count == 0) return nullptr;
  // A link-local address is valid on each link separately, so it does not tell which interface
  // leads to the host; the user has to name a source.
  if ((Ip6(Ctx) ? IsIpv6LinkLocal(Ctx->DstAddress) : IsIpv4LinkLocal(Ctx->DstAddress)) && !HaveSource) {
    NETWORK1_PRINT(STR_PING_INVALID_SOURCE);
    PoolFree(handles);
    return nullptr;
  }
  EFI_HANDLE chosen = nullptr;
  BOOLEAN broken = FALSE;
  for (UINTN i = 0; i < count && chosen == nullptr && !broken; ++i) {
    if (!HaveSource) {
      // Starts as TRUE because DetectMediaPresent leaves the flag alone when it cannot tell, and
      // such an interface is still tried. With a given source the check is skipped, as the address
      // alone decides.
      BOOLEAN media = TRUE;
      DetectMediaPresent(handles[i], &media);
      if (!media) continue;
    }
    if (Ip6(Ctx)) {
      // FALSE means that this interface does not fit and the next one is tried. TRUE ends the
      // search, with either chosen or broken set.
      if (!PingChooseIp6Address(Ctx, handles[i], HaveSource, &chosen, &broken)) continue;
      break;
    }
    auto* config = ShellHandleProtocol<EFI_IP4_CONFIG2_PROTOCOL>(handles[i]);
    if (config == nullptr || !ShellHandleHas<EFI_IP4_SERVICE_BINDING_PROTOCOL>(handles[i])) {
      broken = TRUE;
      break;
    }
    UINTN size = 0;
    EFI_STATUS s = config->GetData(config, Ip4Config2DataTypeInterfaceInfo, &size, nullptr);
    if (s == EFI_NOT_STARTED) continue;
    if (s != EFI_BUFFER_TOO_SMALL) {
      NETWORK1_PRINT(STR_PING_GETDATA, s);
      broken = TRUE;
      break;
    }
    auto* info = static_cast<EFI_IP4_CONFIG2_INTERFACE_INFO*>(PoolAllocateZeroed(size));
    if (info == nullptr) {
      broken = TRUE;
      break;
    }
    s = config->GetData(config, Ip4Config2DataTypeInterfaceInfo, &size, info);
    if (s == EFI_NOT_STARTED) {
      PoolFree(info);
      continue;
    }
    if (s != EFI_SUCCESS) {
      NETWORK1_PRINT(STR_PING_GETDATA, s);
      PoolFree(info);
      broken = TRUE;
      break;
    }
    const UINT8* station = info->StationAddress.Addr;
    // For IPv4 the source only selects the interface. SrcAddress is not updated, and PingStartIp4
    // asks for the interface's default address.
    if (HaveSource ? MemCompare(station, Ctx->SrcAddress, 4) == 0 : (!IsZero(station, 4) && !IsIpv4LinkLocal(station)))
      chosen = handles[i];
    PoolFree(info);
  }
  PoolFree(handles);
  // A broken search ends without the message that no source was found, because that message is
  // meant for a search that ran through all interfaces.
  if (broken) return nullptr;
  if (chosen == nullptr) NETWORK1_PRINT(STR_PING_NOSOURCE_INDO, u"ping");
  *Failed = chosen == nullptr;
  return chosen;
}

// Milliseconds per tick of a 1 ms periodic timer (coarser on a platform whose timer is): 1 ms
// stalls counted against the ticks, with the priority raised so only notify-level work runs;
// 0 when it cannot be measured.
UINT32 PingMeasureTimerPeriod() {
  UINT32 ticks = 0;
  EFI_EVENT timer = nullptr;
  if (Bs()->CreateEvent(EVT_TIMER | EVT_NOTIFY_SIGNAL, TPL_NOTIFY, PingCountTick, &ticks, &timer) != EFI_SUCCESS) return 0;
  if (Bs()->SetTimer(timer, TimerPeriodic, kOneMillisecond) != EFI_SUCCESS) {
    Bs()->CloseEvent(timer);
    return 0;
  }
  // The counting timer notifies at TPL_NOTIFY and so still gets through, while callbacks such as
  // PingOnEchoReply wait until the measurement is over.
  EFI_TPL old = Bs()->RaiseTPL(TPL_CALLBACK);
  UINT32 stalls = 0;
  // Stops at the tenth tick, or after 100000 stalls if the timer hardly runs. On a platform that
  // ticks every 10 ms, about 100 stalls pass for 10 ticks, which gives 10; with 6 stalls for 10
  // ticks the quotient is 0 and 1 is returned.
  while (ticks <= 9 && stalls < 100000) {
    Bs()->Stall(1000);
    ++stalls;
  }
  Bs()->RestoreTPL(old);
  Bs()->SetTimer(timer, TimerCancel, 0);
  Bs()->CloseEvent(timer);
  // A stall lasts at least what it asks, often more: a ratio below one means the stalls ran
  // long, and a 1 ms periodic timer cannot tick faster than once a millisecond.
  if (ticks == 0) return 0;
  return stalls / ticks != 0 ? stalls / ticks : 1;
}

// Works after a failure at any stage, since each part is undone only if its pointer or event is
// set. Requests and the receive are cancelled and their events closed before the child that serves
// them is destroyed.
void PingCleanUp(PingContext* Ctx) {
  while (!ListIsEmpty(&Ctx->TxList)) {
    EchoRequestRecord* r = RecordOf(Ctx->TxList.ForwardLink);
    // Cancelled whether or not it is still pending, because the stack must let go of the message
    // and token before they are freed.
    CancelRecord(Ctx, r);
    ListUnlink(&r->Link);
    FreeRecord(r);
  }
  if (Ctx->RttTimer != nullptr) {
    Bs()->SetTimer(Ctx->RttTimer, TimerCancel, 0);
    Bs()->CloseEvent(Ctx->RttTimer);
  }
  if (Ctx->Timer != nullptr) Bs()->CloseEvent(Ctx->Timer);
  if (Ctx->RxToken.Event != nullptr) {
    if (Ctx->IpProtocol != nullptr) Ctx->IpProtocol->Cancel(Ctx->IpProtocol, &Ctx->RxToken);
    Bs()->CloseEvent(Ctx->RxToken.Event);
  }
  if (Ctx->RxToken6.Event != nullptr) {
    if (Ctx->Ip6Protocol != nullptr) Ctx->Ip6Protocol->Cancel(Ctx->Ip6Protocol, &Ctx->RxToken6);
    Bs()->CloseEvent(Ctx->RxToken6.Event);
  }
  if (Ctx->IpChildHandle != nullptr && Ip6(Ctx)) {
    // The protocol opened on the child is closed before the child is destroyed through the
    // interface's service binding.
    if (Ctx->Ip6Protocol != nullptr)
      Bs()->CloseProtocol(Ctx->IpChildHandle, &ProtocolGuid<EFI_IP6_PROTOCOL>, gImage.ImageHandle, Ctx->IpChildHandle);
    if (auto* sb = ShellHandleProtocol<EFI_IP6_SERVICE_BINDING_PROTOCOL>(Ctx->NicHandle))
      sb->DestroyChild(sb, Ctx->IpChildHandle);
  } else if (Ctx->IpChildHandle != nullptr) {
    if (Ctx->IpProtocol != nullptr)
      Bs()->CloseProtocol(Ctx->IpChildHandle, &ProtocolGuid<EFI_IP4_PROTOCOL>, gImage.ImageHandle, Ctx->IpChildHandle);
    if (auto* sb = ShellHandleProtocol<EFI_IP4_SERVICE_BINDING_PROTOCOL>(Ctx->NicHandle))
      sb->DestroyChild(sb, Ctx->IpChildHandle);
  }
}

// IPv6 child set-up up to the first receive; FALSE after a failure (its message printed).
BOOLEAN PingStartIp6(PingContext* Ctx) {
  auto* sb = ShellHandleProtocol<EFI_IP6_SERVICE_BINDING_PROTOCOL>(Ctx->NicHandle);
  if (sb == nullptr || sb->CreateChild(sb, &Ctx->IpChildHandle) != EFI_SUCCESS) return FALSE;
  VOID* ip = nullptr;
  if (Bs()->OpenProtocol(Ctx->IpChildHandle, &ProtocolGuid<EFI_IP6_PROTOCOL>, &ip, gImage.ImageHandle,
                         Ctx->IpChildHandle, EFI_OPEN_PROTOCOL_GET_PROTOCOL) != EFI_SUCCESS)
    return FALSE;
  Ctx->Ip6Protocol = static_cast<EFI_IP6_PROTOCOL*>(ip);
  EFI_IP6_CONFIG_DATA config = {};
  config.DefaultProtocol = 58;
  config.AcceptIcmpErrors = TRUE;
  // The transmit data built for IPv6 names no destination, so the child is bound here to the one
  // host, with the source PingChooseIp6Address settled on.
  MemCopy(config.DestinationAddress.Addr, Ctx->DstAddress, 16);
  MemCopy(config.StationAddress.Addr, Ctx->SrcAddress, 16);
  config.HopLimit = 128;
  EFI_STATUS s = Ctx->Ip6Protocol->Configure(Ctx->Ip6Protocol, &config);
  if (s != EFI_SUCCESS) {
    NETWORK1_PRINT(STR_PING_CONFIG, s);
    return FALSE;
  }
  NETWORK1_PRINT(STR_PING_START, Ctx->DstText, Ctx->BufferSize);
  // TPL_CALLBACK matches the send timer; PingOnTimerTick and PingOnEchoReply rely on this to take
  // turns on TxList.
  if (Bs()->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, PingOnEchoReply, Ctx, &Ctx->RxToken6.Event) != EFI_SUCCESS)
    return FALSE;
  Ctx->RxToken6.Status = EFI_NOT_READY;
  s = Ctx->Ip6Protocol->Receive(Ctx->Ip6Protocol, &Ctx->RxToken6);
  if (s != EFI_SUCCESS) {
    NETWORK1_PRINT(STR_PING_RECEIVE, s);
    return FALSE;
  }
  return TRUE;
}

// IPv4 child set-up up to the first receive; FALSE after a failure (its message printed).
BOOLEAN PingStartIp4(PingContext* Ctx) {
  auto* sb = ShellHandleProtocol<EFI_IP4_SERVICE_BINDING_PROTOCOL>(Ctx->NicHandle);
  if (sb == nullptr || sb->CreateChild(sb, &Ctx->IpChildHandle) != EFI_SUCCESS) return FALSE;
  VOID* ip = nullptr;
  if (Bs()->OpenProtocol(Ctx->IpChildHandle, &ProtocolGuid<EFI_IP4_PROTOCOL>, &ip, gImage.ImageHandle,
                         Ctx->IpChildHandle, EFI_OPEN_PROTOCOL_GET_PROTOCOL) != EFI_SUCCESS)
    return FALSE;
  Ctx->IpProtocol = static_cast<EFI_IP4_PROTOCOL*>(ip);
  EFI_IP4_CONFIG_DATA config = {};
  // Protocol 1 is ICMP, so the child takes in ICMP packets; the destination goes with each request
  // instead.
  config.DefaultProtocol = 1;
  config.AcceptIcmpErrors = TRUE;
  config.UseDefaultAddress = TRUE;
  config.TimeToLive = 128;
  EFI_STATUS s = Ctx->IpProtocol->Configure(Ctx->IpProtocol, &config);
  if (s != EFI_SUCCESS) {
    NETWORK1_PRINT(STR_PING_CONFIG, s);
    return FALSE;
  }
  NETWORK1_PRINT(STR_PING_START, Ctx->DstText, Ctx->BufferSize);
  if (Bs()->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, PingOnEchoReply, Ctx, &Ctx->RxToken.Event) != EFI_SUCCESS)
    return FALSE;
  Ctx->RxToken.Status = EFI_NOT_READY;
  // Posted before the first request goes out, so that even an immediate reply finds a receive
  // waiting.
  s = Ctx->IpProtocol->Receive(Ctx->IpProtocol, &Ctx->RxToken);
  if (s != EFI_SUCCESS) {
    NETWORK1_PRINT(STR_PING_RECEIVE, s);
    return FALSE;
  }
  return TRUE;
}

// Child set-up and the exchange; FALSE after a failure (its message printed).
BOOLEAN PingRun(PingContext* Ctx, const CHAR16* SourceText) {
  if (!(Ip6(Ctx) ? PingStartIp6(Ctx) : PingStartIp4(Ctx))) return FALSE;
  EFI_STATUS s = EFI_SUCCESS;
  if (Bs()->CreateEvent(EVT_TIMER | EVT_NOTIFY_SIGNAL, TPL_CALLBACK, PingOnTimerTick, Ctx, &Ctx->Timer) != EFI_SUCCESS)
    return FALSE;
  // Measured before the first request, because both the round-trip times and the time-out are
  // computed with it. A period of 0 would make each elapsed time 0, and no request would ever
  // expire.
  Ctx->TimerPeriod = PingMeasureTimerPeriod();
  if (Ctx->TimerPeriod == 0) return FALSE;
  Ctx->RttTimerTick = 0;
  if (Bs()->CreateEvent(EVT_TIMER | EVT_NOTIFY_SIGNAL, TPL_NOTIFY, PingCountTick, &Ctx->RttTimerTick, &Ctx->RttTimer) !=
          EFI_SUCCESS ||
      Bs()->SetTimer(Ctx->RttTimer, TimerPeriodic, kOneMillisecond) != EFI_SUCCESS)
    return FALSE;
  // At the priority the later sends have: a reply that comes back before Transmit returns
  // (a large request leaves in many fragments) then waits until its record is listed.
  EFI_TPL old = Bs()->RaiseTPL(TPL_CALLBACK);
  s = PingSendEchoRequest(Ctx, TRUE);
  Bs()->RestoreTPL(old);
  if (s != EFI_SUCCESS && s != EFI_NOT_READY) {  // EFI_NOT_READY: counted as sent
    if (s == EFI_NOT_FOUND)
      NETWORK1_PRINT(STR_PING_NOSOURCE, Ctx->DstText);
    else if (s == EFI_NO_MAPPING)
      NETWORK1_PRINT(STR_PING_NOROUTE_FOUND, Ctx->DstText, SourceText);
    else
      NETWORK1_PRINT(STR_PING_NETWORK_ERROR, u"ping", s);
    return FALSE;
  }
  // Armed only after the first request has gone out, so the second follows about a second later
  // and the time-out scan starts with it.
  if (Bs()->SetTimer(Ctx->Timer, TimerPeriodic, kOneSecond) != EFI_SUCCESS) return FALSE;
  // Status is changed by the notify functions, not by this loop: EFI_SUCCESS or EFI_TIMEOUT when
  // all requests are settled, EFI_ABORTED when the receive cannot be posted again. Polling moves
  // the packets along in the meantime.
  while (Ctx->Status == EFI_NOT_READY) {
    if (Ip6(Ctx))
      Ctx->Ip6Protocol->Poll(Ctx->Ip6Protocol);
    else
      Ctx->IpProtocol->Poll(Ctx->IpProtocol);
    if (ExecutionBreakPending()) {
      Ctx->Status = EFI_ABORTED;
      break;
    }
  }
  // No request is sent or expired from here on, so the counters hold still for the summary, which
  // is printed after a break too.
  Bs()->SetTimer(Ctx->Timer, TimerCancel, 0);
  if (Ctx->TxCount != 0) {
    // With 10 sent, 10 settled and 3 of them timed out, 7 were received and the loss is 100 - 70 =
    // 30 percent. Requests still open after a break count as lost.
    UINT32 received = static_cast<UINT32>(Ctx->RxCount - Ctx->FailedCount);
    NETWORK1_PRINT(STR_PING_STAT, static_cast<UINT32>(Ctx->TxCount), received,
                   static_cast<UINT32>(100 - received * 100 / Ctx->TxCount), static_cast<UINT32>(Ctx->RttSum));
    // Without a reply there is no average to divide out, and RttMin still holds its starting value
    // of all ones.
    if (received != 0) {
      UINT64 avg = Ctx->RttSum / received;
      NETWORK1_PRINT(STR_PING_RTT, static_cast<UINT32>(Ctx->RttMin), static_cast<UINT32>(Ctx->RttMin + Ctx->TimerPeriod),
                     static_cast<UINT32>(Ctx->RttMax), static_cast<UINT32>(Ctx->RttMax + Ctx->TimerPeriod),
                     static_cast<UINT32>(avg), static_cast<UINT32>(avg + Ctx->TimerPeriod));
    }
  }
  return TRUE;
}

// A number option within [Low, High]; message 4 with its text otherwise.
BOOLEAN PingNumber(const ParameterPackage* Package, const CHAR16* Name, UINT32 Default, UINT32 Low, UINT32 High,
                   UINT32* Value) {
  const CHAR16* text = ParamOptionValue(Package, Name);
  *Value = Default;
  if (text == nullptr) return TRUE;
  UINTN n = TextToUintn(text);
  // Both limits are allowed: for -l, 16 and 32768 pass while 15 is refused. An absent option
  // leaves the default in place.
  if (n < Low || n > High) {
    NETWORK1_PRINT(STR_GEN_PARAM_INV, u"ping", text);
    return FALSE;
  }
  *Value = static_cast<UINT32>(n);
  return TRUE;
}

}  // namespace

SHELL_STATUS PingCommand(EFI_HANDLE, EFI_SYSTEM_TABLE*) {
  ShellLibraryReinit();
  ParameterPackage* package = nullptr;
  CHAR16* problem = nullptr;
  if (ParseCommandArguments(kPingOptions, &package, &problem, TRUE, FALSE) != EFI_SUCCESS) {
    NETWORK1_PRINT(STR_GEN_PARAM_INV, u"ping", problem != nullptr ? problem : u"");
    PoolFree(problem);
    ParameterPackageFree(package);
    return SHELL_INVALID_PARAMETER;
  }
  SHELL_STATUS result = SHELL_INVALID_PARAMETER;
  PingContext* ctx = nullptr;
  UINT32 count = 0, size = 0;
  UINT8 source[16] = {}, target[16] = {};
  const CHAR16* sourceText = ParamOptionValue(package, u"-s");
  if (sourceText == nullptr) sourceText = ParamOptionValue(package, u"-_s");
  const CHAR16* targetText = ParamPositionalValue(package, 1);
  const BOOLEAN ip6 = ParamOptionPresent(package, u"-_ip6");
  auto parse = ip6 ? TextToIpv6Address : TextToIpv4Address;
  // Each branch of this chain prints its own message, except that PingNumber has already printed
  // one when the first is taken. The result stays SHELL_INVALID_PARAMETER unless a later branch
  // sets it.
  if (!PingNumber(package, u"-n", 10, 1, 10000, &count) || !PingNumber(package, u"-l", 16, 16, 32768, &size)) {
  } else if (sourceText != nullptr && parse(sourceText, source) != EFI_SUCCESS) {
    NETWORK1_PRINT(STR_GEN_PARAM_INV, u"ping", sourceText);
  } else if (ParamPositionalCount(package) < 2) {
    NETWORK1_PRINT(STR_GEN_TOO_FEW, u"ping");
  } else if (ParamPositionalCount(package) > 2) {
    NETWORK1_PRINT(STR_GEN_TOO_MANY, u"ping");
  } else if (parse(targetText, target) != EFI_SUCCESS) {
    NETWORK1_PRINT(STR_GEN_PARAM_INV, u"ping", targetText);
  } else if ((ctx = static_cast<PingContext*>(PoolAllocateZeroed(sizeof(PingContext)))) == nullptr) {
    result = SHELL_OUT_OF_RESOURCES;
  } else {
    ctx->Signature = kPingSignature;
    ctx->Status = EFI_NOT_READY;
    ListInitHead(&ctx->TxList);
    // Starts at the largest value so that the first reply sets the minimum.
    ctx->RttMin = ~UINT64(0);
    ctx->SendNum = count;
    ctx->BufferSize = size;
    ctx->IpChoice = ip6 ? 2 : 1;
    ctx->DstText = targetText;
    MemCopy(ctx->SrcAddress, source, sizeof source);
    MemCopy(ctx->DstAddress, target, sizeof target);
    BOOLEAN failed = TRUE;
    ctx->NicHandle = PingChooseInterface(ctx, sourceText != nullptr, &failed);
    // Success means that the exchange ran, not that the host answered: PingRun also returns TRUE
    // after time-outs or a break by the user.
    result = ctx->NicHandle != nullptr && PingRun(ctx, sourceText != nullptr ? sourceText : u"default") ? SHELL_SUCCESS
                                                                                                        : SHELL_ACCESS_DENIED;
    PingCleanUp(ctx);
    PoolFree(ctx);
  }
  // Freed after the run, because DstText and sourceText hold pointers obtained from the package
  // and are printed during it.
  ParameterPackageFree(package);
  return result;
}
