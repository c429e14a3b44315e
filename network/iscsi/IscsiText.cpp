// Login text keys, the operational negotiation, redirection values, sequence numbers and the
// iSCSI name rules.
#include "network/iscsi/IscsiInternal.h"
#include "support/base/Memory.h"
#include "support/base/String.h"
#include "support/print/Print.h"
#include "support/uefi/Pool.h"

// With KeepState FALSE the list heads are made anew, which drops whatever was linked there, so it
// suits a session without live connections or tasks. With TRUE, state, lists and connection count
// survive and just the numbers and parameters start over.
VOID IscsiSessionSetDefaults(IscsiSession* Session, BOOLEAN KeepState) {
  if (!KeepState) {
    Session->State = SessionFresh;
    ListInitHead(&Session->Connections);
    Session->ConnectionCount = 0;
    ListInitHead(&Session->Tasks);
  }
  Session->Tsih = 0;
  Session->CmdSN = 1;
  Session->InitiatorTaskTag = 1;
  Session->NextCid = 1;
  Session->TargetPortalGroupTag = 0;
  // From here on the values are our side of the negotiation. IscsiNegotiate combines each with the
  // target's answer, so a starting value also decides which keys it demands.
  Session->MaxConnections = 1;
  Session->InitialR2T = 0;
  Session->ImmediateData = 1;
  Session->MaxBurstLength = 262144;
  Session->FirstBurstLength = 65536;
  Session->DefaultTime2Wait = 2;
  Session->DefaultTime2Retain = 20;
  Session->MaxOutstandingR2T = 1;
  Session->DataPDUInOrder = 1;
  Session->DataSequenceInOrder = 1;
  Session->ErrorRecoveryLevel = 0;
}

// Splits "Key=Value" texts in place: entries point into Data, whose '=' signs become NULs, so Data
// must outlive the list. "A=1", NUL, "B=two", NUL gives two entries. An empty segment gives an
// empty list; malformed text and failed allocation both give nullptr.
IscsiKeyValueList* IscsiTextKeysParse(CHAR8* Data, UINT32 Length) {
  auto* List = static_cast<IscsiKeyValueList*>(PoolAllocate(sizeof(IscsiKeyValueList)));
  if (List == nullptr) return nullptr;
  ListInitHead(&List->Head);
  UINT32 At = 0;
  BOOLEAN Bad = FALSE;
  while (At < Length) {
    // Zero padding between or after texts carries no key.
    if (Data[At] == '\0') {
      ++At;
      continue;
    }
    const UINT32 KeyStart = At;
    while (At < Length && Data[At] != '=' && Data[At] != '\0') ++At;
    if (At >= Length || Data[At] != '=') {
      Bad = TRUE;
      break;
    }
    // The first '=' ends the key, so a value may itself contain '='.
    Data[At++] = '\0';
    const UINT32 ValueStart = At;
    while (At < Length && Data[At] != '\0') ++At;
    // A value must end inside the segment: nothing past it is ever read.
    if (At >= Length) {
      Bad = TRUE;
      break;
    }
    ++At;
    auto* Entry = static_cast<IscsiKeyValue*>(PoolAllocate(sizeof(IscsiKeyValue)));
    if (Entry == nullptr) {
      Bad = TRUE;
      break;
    }
    Entry->Key = Data + KeyStart;
    Entry->Value = Data + ValueStart;
    ListInsertTail(&List->Head, &Entry->Link);
  }
  if (!Bad) return List;
  IscsiTextKeysFree(List);
  return nullptr;
}

// Removes the first match and frees its entry; the returned value stays usable because it lies in
// the parsed buffer. Repeated calls yield repeated keys in order, and what is left in the list is
// what nobody asked for.
CHAR8* IscsiTextKeyTake(IscsiKeyValueList* List, const CHAR8* Key) {
  for (ListLink* L = List->Head.ForwardLink; L != &List->Head; L = L->ForwardLink) {
    auto* Entry = ListRecord<IscsiKeyValue>(L, offsetof(IscsiKeyValue, Link));
    if (AsciiCompare(Entry->Key, Key) == 0) {
      CHAR8* Value = Entry->Value;
      ListUnlink(L);
      PoolFree(Entry);
      return Value;
    }
  }
  return nullptr;
}

VOID IscsiTextKeysFree(IscsiKeyValueList* List) {
  if (List == nullptr) return;
  while (!ListIsEmpty(&List->Head)) {
    ListLink* L = List->Head.ForwardLink;
    ListUnlink(L);
    PoolFree(ListRecord<IscsiKeyValue>(L, offsetof(IscsiKeyValue, Link)));
  }
  PoolFree(List);
}

// Appends "Key=Value" and its NUL, then adds that size to the 24-bit data segment length in header
// bytes 5 to 7. Key "A" with value "1" adds 4. If no room can be reserved, the length stays
// unchanged.
EFI_STATUS IscsiTextKeyAppend(PacketBuffer* Pdu, const CHAR8* Key, const CHAR8* Value) {
  UINT8* Header = PduBytes(Pdu);
  if (Header == nullptr || Pdu->TotalSize < ISCSI_BHS_SIZE) return EFI_PROTOCOL_ERROR;
  const UINTN KeyLength = AsciiLength(Key), ValueLength = AsciiLength(Value);
  const UINT32 Size = UINT32(KeyLength + ValueLength + 2);
  UINT8* At = PacketBufferReserve(Pdu, Size, FALSE);
  if (At == nullptr) return EFI_OUT_OF_RESOURCES;
  MemCopy(At, Key, KeyLength);
  At[KeyLength] = '=';
  MemCopy(At + KeyLength + 1, Value, ValueLength);
  At[KeyLength + 1 + ValueLength] = '\0';
  PutBe24(Header + 5, Be24(Header + 5) + Size);
  return EFI_SUCCESS;
}

// An empty component counts as 0, so "1..2.3" is 1.0.2.3. Address is written only on success.
EFI_STATUS IscsiStringToIpv4(const CHAR8* Text, UINT8* Address) {
  UINT8 Out[4] = {};
  UINTN Index = 0;
  UINT32 Value = 0;
  for (const CHAR8* P = Text;; ++P) {
    if (*P >= '0' && *P <= '9') {
      if (Index >= 4) return EFI_INVALID_PARAMETER;
      Value = Value * 10 + UINT32(*P - '0');
      if (Value > 255) return EFI_INVALID_PARAMETER;
    } else if (*P == '.' || *P == '\0') {
      // Past the fourth component only the end of the text right after a '.' is accepted:
      // "1.2.3.4." ends with Index 5, while the second dot of "1.2.3.4.." is refused here.
      if (Index < 4) Out[Index] = UINT8(Value);
      else if (*P == '.' || P[-1] != '.') return EFI_INVALID_PARAMETER;
      ++Index;
      Value = 0;
      if (*P == '\0') break;
    } else {
      return EFI_INVALID_PARAMETER;
    }
  }
  // Four components, or four and one trailing '.'.
  if (Index != 4 && Index != 5) return EFI_INVALID_PARAMETER;
  MemCopy(Address, Out, 4);
  return EFI_SUCCESS;
}

EFI_STATUS IscsiCheckStatSN(UINT32* ExpStatSN, UINT32 StatSN) {
  if (StatSN == *ExpStatSN) {
    ++*ExpStatSN;
    return EFI_SUCCESS;
  }
  // The signed difference keeps the order across wraparound: with 0 expected, 0xFFFFFFFF is -1, an
  // old number, while 1 means one was missed. Neither moves ExpStatSN.
  return INT32(StatSN - *ExpStatSN) < 0 ? EFI_NOT_READY : EFI_PROTOCOL_ERROR;
}

VOID IscsiUpdateCmdWindow(IscsiSession* Session, UINT32 MaxCmdSN, UINT32 ExpCmdSN) {
  // MaxCmdSN equal to ExpCmdSN - 1 is a closed window and passes; anything lower is inconsistent,
  // and both values are dropped. The signed differences below let the window move forward only.
  if (INT32(MaxCmdSN - (ExpCmdSN - 1)) < 0) return;
  if (INT32(MaxCmdSN - Session->MaxCmdSN) > 0) Session->MaxCmdSN = MaxCmdSN;
  if (INT32(ExpCmdSN - Session->ExpCmdSN) > 0) Session->ExpCmdSN = ExpCmdSN;
}

namespace {

// A decimal number that is the whole value; FALSE for empty, signs, trailing text or overflow.
BOOLEAN DecimalValue(const CHAR8* Text, UINT64* Value) {
  // A missing key arrives here as nullptr from IscsiTextKeyTake and fails like a bad number.
  if (Text == nullptr || *Text == '\0') return FALSE;
  UINT64 V = 0;
  for (const CHAR8* P = Text; *P; ++P) {
    if (*P < '0' || *P > '9') return FALSE;
    V = V * 10 + UINT64(*P - '0');
    // Checked after each digit, so V can't overflow 64 bits however long the text is.
    if (V > 0xFFFFFFFFull) return FALSE;
  }
  *Value = V;
  return TRUE;
}

BOOLEAN IsYes(const CHAR8* Text) { return AsciiCompare(Text, "Yes") == 0; }

}  // namespace

// Takes each answer out of Keys and merges it into the session, so leftovers show up as an error
// at the end. A refusal midway leaves the values merged so far in place.
EFI_STATUS IscsiNegotiate(IscsiConnection* Connection, IscsiKeyValueList* Keys) {
  IscsiSession* S = Connection->Session;
  UINT64 N = 0;
  CHAR8* V = IscsiTextKeyTake(Keys, "HeaderDigest");
  if (V == nullptr || AsciiCompare(V, "None") != 0) return EFI_PROTOCOL_ERROR;
  V = IscsiTextKeyTake(Keys, "DataDigest");
  if (V == nullptr || AsciiCompare(V, "None") != 0) return EFI_PROTOCOL_ERROR;
  if (!DecimalValue(IscsiTextKeyTake(Keys, "ErrorRecoveryLevel"), &N) || N > 2) return EFI_PROTOCOL_ERROR;
  if (N < S->ErrorRecoveryLevel) S->ErrorRecoveryLevel = UINT8(N);
  // The result is Yes if either side says Yes. Once ours is Yes the answer can't change it, so the
  // key isn't required and kIgnored below removes it.
  if (!S->InitialR2T) {
    V = IscsiTextKeyTake(Keys, "InitialR2T");
    if (V == nullptr) return EFI_PROTOCOL_ERROR;
    S->InitialR2T = IsYes(V);
  }
  V = IscsiTextKeyTake(Keys, "ImmediateData");
  if (V == nullptr) return EFI_PROTOCOL_ERROR;
  S->ImmediateData = S->ImmediateData && IsYes(V);
  V = IscsiTextKeyTake(Keys, "MaxRecvDataSegmentLength");
  if (V != nullptr) {
    // RFC 3720 range: 512 to 2^24 - 1.
    if (!DecimalValue(V, &N) || N < 512 || N > 0xFFFFFF) return EFI_PROTOCOL_ERROR;
    Connection->MaxRecvDataSegmentLength = UINT32(N);
  }
  if (!DecimalValue(IscsiTextKeyTake(Keys, "MaxBurstLength"), &N)) return EFI_PROTOCOL_ERROR;
  if (N < S->MaxBurstLength) S->MaxBurstLength = UINT32(N);
  // Must follow the merging of InitialR2T and ImmediateData: it needs their final values, not our
  // offers.
  const BOOLEAN NoFirstBurst = S->InitialR2T && !S->ImmediateData;
  if (!NoFirstBurst) {
    if (!DecimalValue(IscsiTextKeyTake(Keys, "FirstBurstLength"), &N)) return EFI_PROTOCOL_ERROR;
    if (N < S->FirstBurstLength) S->FirstBurstLength = UINT32(N);
  }
  if (!DecimalValue(IscsiTextKeyTake(Keys, "MaxConnections"), &N) || N < 1 || N > 65535) return EFI_PROTOCOL_ERROR;
  if (N < S->MaxConnections) S->MaxConnections = UINT32(N);
  if (!S->DataPDUInOrder) {
    V = IscsiTextKeyTake(Keys, "DataPDUInOrder");
    if (V == nullptr) return EFI_PROTOCOL_ERROR;
    S->DataPDUInOrder = IsYes(V);
  }
  if (!S->DataSequenceInOrder) {
    V = IscsiTextKeyTake(Keys, "DataSequenceInOrder");
    if (V == nullptr) return EFI_PROTOCOL_ERROR;
    S->DataSequenceInOrder = IsYes(V);
  }
  if (!DecimalValue(IscsiTextKeyTake(Keys, "DefaultTime2Wait"), &N)) return EFI_PROTOCOL_ERROR;
  // The larger wait wins, except that 0 from the target is taken as it is: against our 2, "5"
  // gives 5, "1" keeps 2 and "0" gives 0.
  if (N == 0) S->DefaultTime2Wait = 0;
  else if (N > 3600) return EFI_PROTOCOL_ERROR;
  else if (N > S->DefaultTime2Wait) S->DefaultTime2Wait = UINT32(N);
  if (!DecimalValue(IscsiTextKeyTake(Keys, "DefaultTime2Retain"), &N)) return EFI_PROTOCOL_ERROR;
  if (N == 0) S->DefaultTime2Retain = 0;
  else if (N > 3600) return EFI_PROTOCOL_ERROR;
  else if (N < S->DefaultTime2Retain) S->DefaultTime2Retain = UINT32(N);
  if (!DecimalValue(IscsiTextKeyTake(Keys, "MaxOutstandingR2T"), &N) || N < 1 || N > 65535) return EFI_PROTOCOL_ERROR;
  if (N < S->MaxOutstandingR2T) S->MaxOutstandingR2T = UINT16(N);
  static const CHAR8* const kIgnored[] = {"SessionType", "TargetAlias", "TargetPortalGroupTag", "InitialR2T",
                                          "DataPDUInOrder", "DataSequenceInOrder"};
  for (const CHAR8* K : kIgnored)
    while (IscsiTextKeyTake(Keys, K) != nullptr) {
    }
  // Without a first burst the key is optional and its value has no effect, so it is dropped
  // unread.
  if (NoFirstBurst)
    while (IscsiTextKeyTake(Keys, "FirstBurstLength") != nullptr) {
    }
  // A key answered twice, or one we never offered, is an error.
  return ListIsEmpty(&Keys->Head) ? EFI_SUCCESS : EFI_PROTOCOL_ERROR;
}

// Tries the TargetAddress values in order. The first usable one replaces the configured address
// and port, and EFI_MEDIA_CHANGED tells the caller so. Otherwise the configuration is untouched
// and the last address error, or EFI_NOT_FOUND, is returned.
EFI_STATUS IscsiRedirect(IscsiSession* Session, IscsiKeyValueList* Keys) {
  EFI_STATUS Last = EFI_NOT_FOUND;
  for (CHAR8* V = IscsiTextKeyTake(Keys, "TargetAddress"); V != nullptr; V = IscsiTextKeyTake(Keys, "TargetAddress")) {
    // Host names and bracketed IPv6 addresses are skipped without counting as an error.
    if (*V < '0' || *V > '9') continue;
    CHAR8* P = V;
    while (*P && *P != ':' && *P != ',') ++P;
    if (*P == ',') continue;
    UINT16 Port = 3260;
    if (*P == ':') {
      *P = '\0';
      UINT64 N = 0;
      const CHAR8* Digits = P + 1;
      const CHAR8* End = Digits;
      while (*End >= '0' && *End <= '9') {
        N = N * 10 + UINT64(*End - '0');
        // Stops before N can overflow; the check below then refuses the value.
        if (N > 65535) break;
        ++End;
      }
      // Only the portal group tag may follow the port.
      if (End == Digits || N > 65535 || (*End != '\0' && *End != ',')) continue;
      Port = UINT16(N);
    }
    UINT8 Ip[4];
    Last = IscsiStringToIpv4(V, Ip);
    if (EFI_ERROR(Last)) continue;
    MemCopy(Session->Config.TargetIp, Ip, 4);
    Session->Config.TargetPort = Port;
    return EFI_MEDIA_CHANGED;
  }
  return Last;
}

EFI_STATUS IscsiNameNormalize(CHAR8* Name, UINTN Length) {
  for (UINTN I = 0; I < Length; ++I) {
    CHAR8 C = Name[I];
    // C is updated too, so the character check below sees the lowered letter. A name refused later
    // stays partly lowered.
    if (C >= 'A' && C <= 'Z') Name[I] = C = CHAR8(C - 'A' + 'a');
    const BOOLEAN Ok = (C >= 'a' && C <= 'z') || (C >= '0' && C <= '9') || C == ':' || C == '-' || C == '.';
    if (!Ok) return EFI_PROTOCOL_ERROR;
  }
  if (Length < 4 || MemCompare(Name, "iqn.", 4) != 0) return EFI_PROTOCOL_ERROR;
  return EFI_SUCCESS;
}
