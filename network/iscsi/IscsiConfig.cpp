// The per-NIC settings in text and from DHCP: LUN, ISID and address texts, the root path a DHCP
// offer carries, and the DHCP step of Start that takes the NIC's addresses from a lease.
#include "network/iscsi/IscsiInternal.h"
#include "support/base/Memory.h"
#include "support/base/String.h"
#include "support/net/NicHelpers.h"
#include "support/print/Print.h"
#include "support/uefi/Pool.h"
#include "support/uefi/Protocols.h"
#include "support/uefi/UefiLib.h"
#include "uefi/Protocol/ManagedNetwork.h"

namespace {

// Converts iSCSI settings between text and binary, fills a session's addresses from a DHCP lease,
// and keeps the stored NIC list in step with the NICs present. IscsiDhcpStep runs one exchange on
// a temporary DHCP4 child; during it the IscsiRootPathParse callback takes the root path from an
// offer and hands it to IscsiRootPathApply, which writes the target into the same session
// settings. The lease's own addresses are copied in afterwards, so login has to wait until the
// step has succeeded. IscsiDeviceListReconcile stands apart from this and deletes the stored
// records of NICs that have gone.
constexpr CHAR16 kHexUpper[] = u"0123456789ABCDEF";

BOOLEAN HexDigit(CHAR8 C, UINT8* Value) {
  if (C >= '0' && C <= '9') *Value = UINT8(C - '0');
  else if (C >= 'a' && C <= 'f') *Value = UINT8(C - 'a' + 10);
  else if (C >= 'A' && C <= 'F') *Value = UINT8(C - 'A' + 10);
  else return FALSE;
  return TRUE;
}

// The first option with Code in the packet; NULL when none or the packet does not parse.
const EFI_DHCP4_PACKET_OPTION* FindOption(EFI_DHCP4_PROTOCOL* Dhcp, EFI_DHCP4_PACKET* Packet, UINT8 Code,
                                          EFI_STATUS* Status) {
  // A count of zero makes the first Parse a size query: EFI_BUFFER_TOO_SMALL is the expected
  // answer and leaves the number of options in Count. Status is set apart from the result so that
  // callers can tell a missing option (NULL with success) from a packet that could not be read.
  UINT32 Count = 0;
  EFI_STATUS St = Dhcp->Parse(Dhcp, Packet, &Count, nullptr);
  *Status = EFI_SUCCESS;
  if (St == EFI_SUCCESS) return nullptr;  // no options at all
  if (St != EFI_BUFFER_TOO_SMALL || Count == 0) {
    *Status = EFI_DEVICE_ERROR;
    return nullptr;
  }
  auto** List = static_cast<EFI_DHCP4_PACKET_OPTION**>(PoolAllocateZeroed(Count * sizeof(EFI_DHCP4_PACKET_OPTION*)));
  if (List == nullptr) {
    *Status = EFI_OUT_OF_RESOURCES;
    return nullptr;
  }
  const EFI_DHCP4_PACKET_OPTION* Found = nullptr;
  St = Dhcp->Parse(Dhcp, Packet, &Count, List);
  if (EFI_ERROR(St)) *Status = EFI_DEVICE_ERROR;
  for (UINT32 I = 0; !EFI_ERROR(St) && I < Count && Found == nullptr; ++I)
    if (List[I] != nullptr && List[I]->OpCode == Code) Found = List[I];
  // Only the array of pointers is freed. Found points at the option itself, outside the array, and
  // stays usable for as long as the packet does.
  PoolFree(List);
  return Found;
}

}  // namespace

// Reads up to four groups of one to four hex digits parted by dashes, each stored as a big-endian
// 16-bit value; groups not given stay zero. "1-2A" becomes 00 01 00 2A 00 00 00 00, and an empty
// text is LUN zero. The result is built in Out, so Lun is untouched when the text is refused.
EFI_STATUS IscsiLunFromString(const CHAR8* Text, UINT8* Lun) {
  if (Text == nullptr || Lun == nullptr) return EFI_INVALID_PARAMETER;
  UINT8 Out[8] = {};
  UINTN Group = 0, Digits = 0;
  UINT32 Value = 0;
  if (*Text != '\0') {
    for (const CHAR8* P = Text;; ++P) {
      UINT8 D = 0;
      if (HexDigit(*P, &D)) {
        if (++Digits > 4) return EFI_INVALID_PARAMETER;
        Value = Value << 4 | D;
        continue;
      }
      // The terminator is handled like a dash so that the last group is stored by the same code.
      // An empty group ("1--2" or a trailing dash) and a fifth group are both refused here, before
      // Out is indexed.
      if (*P != '-' && *P != '\0') return EFI_INVALID_PARAMETER;
      if (Digits == 0 || Group >= 4) return EFI_INVALID_PARAMETER;
      Out[2 * Group] = UINT8(Value >> 8);
      Out[2 * Group + 1] = UINT8(Value);
      ++Group;
      Digits = 0;
      Value = 0;
      if (*P == '\0') break;
    }
  }
  MemCopy(Lun, Out, 8);
  return EFI_SUCCESS;
}

// The inverse of IscsiLunFromString, without leading zeros in a group. Bytes 00 01 00 00 00 2A 00
// 00 give "1-0-2A": the zero group in the middle stays because a later one is not zero. All groups
// are written before the cut, so Text needs room for 20 characters, four times four digits, three
// dashes and the terminator.
VOID IscsiLunToText(const UINT8* Lun, CHAR16* Text) {
  UINTN At = 0, KeepTo = 0;
  for (UINTN G = 0; G < 4; ++G) {
    const UINT16 V = UINT16(Lun[2 * G] << 8 | Lun[2 * G + 1]);
    if (G > 0) Text[At++] = u'-';
    BOOLEAN Started = FALSE;
    for (INT32 Shift = 12; Shift >= 0; Shift -= 4) {
      const UINT8 Nibble = UINT8(V >> Shift & 0xF);
      // Leading zeros are skipped, but at Shift 0 the digit is written regardless, so a zero group
      // still shows as "0".
      if (Nibble == 0 && !Started && Shift > 0) continue;
      Started = TRUE;
      Text[At++] = kHexUpper[Nibble];
    }
    // Trailing zero groups are left out; the first group always stays.
    if (G == 0 || V != 0) KeepTo = At;
  }
  Text[KeepTo] = u'\0';
}

// Writes two digits for each of the six bytes, with no separators; Text must hold 13 characters
// including the terminator.
VOID IscsiIsidToText(CHAR16* Text, const UINT8* Isid) {
  for (UINTN I = 0; I < 6; ++I) {
    Text[2 * I] = kHexUpper[Isid[I] >> 4];
    Text[2 * I + 1] = kHexUpper[Isid[I] & 0xF];
  }
  Text[12] = u'\0';
}

VOID IscsiIpv4ToText(const UINT8* Ip, CHAR16* Text) {
  // The size is passed in bytes, not characters, and Text must hold ISCSI_IPV4_TEXT_SIZE
  // characters.
  FormatWide(Text, ISCSI_IPV4_TEXT_SIZE * sizeof(CHAR16), u"%d.%d.%d.%d", UINTN(Ip[0]), UINTN(Ip[1]), UINTN(Ip[2]),
             UINTN(Ip[3]));
}

EFI_STATUS IscsiRootPathApply(const CHAR8* Data, UINTN Length, IscsiSessionConfigRecord* Config) {
  static constexpr CHAR8 kPrefix[] = "iscsi:";
  constexpr UINTN kPrefixLength = sizeof kPrefix - 1;
  if (Length <= kPrefixLength || MemCompare(Data, kPrefix, kPrefixLength) != 0) return EFI_NOT_FOUND;
  // An option carries at most 255 bytes.
  CHAR8 Text[256];
  const UINTN TextLength = Length - kPrefixLength;
  // Equality is refused too, which keeps one byte of Text for the terminator.
  if (TextLength >= sizeof Text) return EFI_INVALID_PARAMETER;
  MemCopy(Text, Data + kPrefixLength, TextLength);
  Text[TextLength] = '\0';
  // server:protocol:port:lun:target, the target keeping any further colons.
  CHAR8* Field[5] = {};
  UINTN Count = 0;
  Field[Count++] = Text;
  // Splitting stops once the fifth field has begun, so colons in the target name survive.
  // "iscsi:S:6:3261:2:T:x" gives server S, protocol 6, port 3261, LUN 2 and target "T:x".
  for (UINTN I = 0; I < TextLength && Count < 5; ++I)
    if (Text[I] == ':') {
      Text[I] = '\0';
      Field[Count++] = Text + I + 1;
    }
  if (Count < 5) return EFI_INVALID_PARAMETER;
  CHAR8 *Server = Field[0], *Protocol = Field[1], *Port = Field[2], *LunText = Field[3], *Target = Field[4];
  // Server and target are required, while protocol, port and LUN may be empty and then take
  // defaults. The protocol can be one character at most, since only its first is compared below; 6
  // is the IP protocol number of TCP.
  if (*Server == '\0' || *Target == '\0' || AsciiLengthBounded(Protocol, 2) > 1) return EFI_INVALID_PARAMETER;
  // Worked on a copy: an offer refused half-way leaves the settings as they were.
  IscsiSessionConfigRecord New = *Config;
  EFI_STATUS St = IscsiStringToIpv4(Server, New.TargetIp);
  if (EFI_ERROR(St)) return St;
  if (*Protocol != '\0' && *Protocol != '6') return EFI_INVALID_PARAMETER;
  // 3260 is the registered iSCSI port, used when the field is empty. A given port is range-checked
  // before the cast, which would otherwise turn 65537 into 1.
  New.TargetPort = 3260;
  if (*Port != '\0') {
    const UINTN Value = AsciiDecimalToUintn(Port);
    if (Value > 0xFFFF) return EFI_INVALID_PARAMETER;
    New.TargetPort = UINT16(Value);
  }
  // Cleared first, so an offer without a LUN means LUN zero and not whatever the settings held
  // before.
  MemZero(New.BootLun, sizeof New.BootLun);
  if (*LunText != '\0') {
    St = IscsiLunFromString(LunText, New.BootLun);
    if (EFI_ERROR(St)) return St;
  }
  // The bound equals the size of the name field, so a result of ISCSI_NAME_MAX_SIZE means the name
  // would leave no room for its terminator.
  const UINTN NameLength = AsciiLengthBounded(Target, ISCSI_NAME_MAX_SIZE);
  if (NameLength > ISCSI_NAME_MAX_SIZE - 1) return EFI_INVALID_PARAMETER;
  St = IscsiNameNormalize(Target, NameLength);
  if (EFI_ERROR(St)) return St;
  // The whole field is zeroed before the copy; this terminates the new name and leaves no tail of
  // a longer old one.
  MemZero(New.TargetName, sizeof New.TargetName);
  MemCopy(New.TargetName, Target, NameLength);
  *Config = New;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI IscsiRootPathParse(EFI_DHCP4_PROTOCOL* This, VOID* Context, EFI_DHCP4_STATE, EFI_DHCP4_EVENT Event,
                                     EFI_DHCP4_PACKET* Packet, EFI_DHCP4_PACKET**) {
  // The other DHCP events are let through unchanged. EFI_SUCCESS for an offer ends the collecting
  // and lets the exchange go on, while EFI_NOT_READY keeps the client waiting for further offers.
  if (Event != Dhcp4RcvdOffer && Event != Dhcp4SelectOffer) return EFI_SUCCESS;
  if (This == nullptr || Context == nullptr || Packet == nullptr) return EFI_NOT_READY;
  EFI_STATUS St = EFI_SUCCESS;
  // Option 17 is the root path. St is not looked at, because an unreadable packet and one without
  // a root path get the same answer.
  const EFI_DHCP4_PACKET_OPTION* Root = FindOption(This, Packet, 17, &St);
  if (Root == nullptr) return EFI_NOT_READY;
  // Any other answer would end the whole exchange (or, to some clients, accept the offer)
  // where another server's offer may still name a usable target.
  return EFI_ERROR(IscsiRootPathApply(reinterpret_cast<const CHAR8*>(Root->Data), Root->Length,
                                      static_cast<IscsiSessionConfigRecord*>(Context)))
             ? EFI_NOT_READY
             : EFI_SUCCESS;
}

EFI_STATUS IscsiDhcpStep(EFI_HANDLE Image, EFI_HANDLE Controller, IscsiSession* Session) {
  EFI_BOOT_SERVICES* Bs = gImage.BootServices;
  // Starts as TRUE, so a probe that leaves it alone does not stop the step. Without a link the
  // step ends here rather than waiting for DHCP to time out.
  BOOLEAN Media = TRUE;
  ProbeNicMedia(Controller, &Media);
  if (!Media) return EFI_NO_MEDIA;
  EFI_HANDLE Child = nullptr;
  EFI_STATUS St = OpenServiceChild(Controller, Image, &ProtocolGuid<EFI_DHCP4_SERVICE_BINDING_PROTOCOL>, &Child);
  if (EFI_ERROR(St)) return St;
  VOID* Iface = nullptr;
  St = Bs->OpenProtocol(Child, &ProtocolGuid<EFI_DHCP4_PROTOCOL>, &Iface, Image, Controller, EFI_OPEN_PROTOCOL_BY_DRIVER);
  auto* Dhcp = static_cast<EFI_DHCP4_PROTOCOL*>(Iface);
  BOOLEAN Configured = FALSE;
  if (!EFI_ERROR(St)) {
    const BOOLEAN WantTarget = Session->Config.TargetInfoFromDhcp != 0;
    // Parameter request list: mask, router, DNS and, for the target, the root path.
    UINT8 Request[6] = {55, 3, 1, 3, 6, 17};
    // The second byte is the option's length: 3 covers codes 1, 3 and 6, and 4 brings in the 17
    // that already stands at the end of the array.
    if (WantTarget) Request[1] = 4;
    EFI_DHCP4_PACKET_OPTION* Options[] = {reinterpret_cast<EFI_DHCP4_PACKET_OPTION*>(Request)};
    EFI_DHCP4_CONFIG_DATA Config{};
    Config.OptionCount = 1;
    Config.OptionList = Options;
    if (WantTarget) {
      Config.Dhcp4Callback = IscsiRootPathParse;
      // The callback writes straight into the session's settings while Start below is running.
      Config.CallbackContext = &Session->Config;
    }
    St = Dhcp->Configure(Dhcp, &Config);
    Configured = !EFI_ERROR(St);
  }
  EFI_DHCP4_MODE_DATA Mode{};
  // With no completion event, Start returns only once the exchange has finished or failed.
  if (!EFI_ERROR(St)) St = Dhcp->Start(Dhcp, nullptr);
  if (!EFI_ERROR(St)) St = Dhcp->GetModeData(Dhcp, &Mode);
  if (!EFI_ERROR(St) && (Mode.State != Dhcp4Bound || Mode.ReplyPacket == nullptr)) St = EFI_NO_MAPPING;
  if (!EFI_ERROR(St)) {
    MemCopy(Session->Config.LocalIp, Mode.ClientAddress.Addr, 4);
    MemCopy(Session->Config.SubnetMask, Mode.SubnetMask.Addr, 4);
    MemCopy(Session->Config.Gateway, Mode.RouterAddress.Addr, 4);
    EFI_STATUS Found = EFI_SUCCESS;
    const EFI_DHCP4_PACKET_OPTION* Dns = FindOption(Dhcp, Mode.ReplyPacket, 6, &Found);
    if (EFI_ERROR(Found)) St = Found;
    else if (Dns != nullptr) {
      // The option is a list of 4-byte addresses. With 12 bytes the first two become primary and
      // secondary DNS and the third is ignored; a missing option is no error and leaves both as
      // they were.
      if (Dns->Length == 0 || Dns->Length % 4 != 0) St = EFI_INVALID_PARAMETER;
      else {
        MemCopy(Session->PrimaryDns, Dns->Data, 4);
        if (Dns->Length > 4) MemCopy(Session->SecondaryDns, Dns->Data + 4, 4);
      }
    }
    // Option 54 identifies the DHCP server. It is looked up only while St is still good, so an
    // earlier error is the one returned.
    const EFI_DHCP4_PACKET_OPTION* Server = EFI_ERROR(St) ? nullptr : FindOption(Dhcp, Mode.ReplyPacket, 54, &Found);
    if (!EFI_ERROR(St) && EFI_ERROR(Found)) St = Found;
    else if (Server != nullptr) {
      if (Server->Length != 4) St = EFI_INVALID_PARAMETER;
      else MemCopy(Session->DhcpServer, Server->Data, 4);
    }
  }
  // Reached on success and failure alike once the child exists. The instance is stopped, reset if
  // it was configured, and closed before its child is destroyed; the session keeps only the copied
  // addresses.
  if (Dhcp != nullptr) {
    Dhcp->Stop(Dhcp);
    if (Configured) Dhcp->Configure(Dhcp, nullptr);
    Bs->CloseProtocol(Child, &ProtocolGuid<EFI_DHCP4_PROTOCOL>, Image, Controller);
  }
  CloseServiceChild(Controller, Image, &ProtocolGuid<EFI_DHCP4_SERVICE_BINDING_PROTOCOL>, Child);
  return St;
}

// The list is a count byte followed by that many entries. Zero is returned both for an empty list
// and for one too short for its count; surplus bytes at the end are accepted.
UINTN IscsiDeviceListCheck(const UINT8* Data, UINTN Size) {
  if (Data == nullptr || Size < 1) return 0;
  const UINTN Count = Data[0];
  return 1 + Count * sizeof(IscsiDeviceListEntry) <= Size ? Count : 0;
}

EFI_STATUS IscsiDeviceListReconcile(EFI_HANDLE Image) {
  EFI_BOOT_SERVICES* Bs = gImage.BootServices;
  EFI_RUNTIME_SERVICES* Rt = gImage.RuntimeServices;
  EFI_HANDLE* Handles = nullptr;
  UINTN HandleCount = 0;
  EFI_STATUS St = Bs->LocateHandleBuffer(ByProtocol, &EFI_MANAGED_NETWORK_SERVICE_BINDING_PROTOCOL_GUID, nullptr, &HandleCount, &Handles);
  // With no NIC service present the lookup fails and the stored list and records are left alone.
  if (EFI_ERROR(St)) return St;
  // The entries of the present NICs, which are also the list written back.
  const UINTN Present = HandleCount > 255 ? 255 : HandleCount;
  auto* Now = static_cast<IscsiDeviceListEntry*>(PoolAllocateZeroed((Present ? Present : 1) * sizeof(IscsiDeviceListEntry)));
  if (Now == nullptr) {
    Bs->FreePool(Handles);
    return EFI_OUT_OF_RESOURCES;
  }
  UINTN NowCount = 0;
  for (UINTN I = 0; I < Present; ++I) {
    EFI_MAC_ADDRESS Mac{};
    UINTN MacSize = 0;
    // A NIC whose address cannot be read gets no entry, so any stored entry for it counts as gone
    // below.
    if (EFI_ERROR(QueryNicMacAddress(Handles[I], Image, &Mac, &MacSize)) || MacSize > sizeof Mac.Addr) continue;
    IscsiDeviceListEntry* E = &Now[NowCount++];
    MemCopy(E->Mac, Mac.Addr, MacSize);
    E->HwAddressSize = UINT8(MacSize);
    E->VlanId = QueryNicVlanId(Handles[I]);
  }
  Bs->FreePool(Handles);

  UINTN Size = 0;
  UINT8* Old = nullptr;
  St = Rt->GetVariable(const_cast<CHAR16*>(ISCSI_DEVICE_LIST_NAME), const_cast<EFI_GUID*>(&ISCSI_CONFIG_FORMSET_GUID),
                       nullptr, &Size, nullptr);
  if (St == EFI_BUFFER_TOO_SMALL) {
    Old = static_cast<UINT8*>(PoolAllocate(Size));
    St = Old == nullptr ? EFI_OUT_OF_RESOURCES
                        : Rt->GetVariable(const_cast<CHAR16*>(ISCSI_DEVICE_LIST_NAME),
                                          const_cast<EFI_GUID*>(&ISCSI_CONFIG_FORMSET_GUID), nullptr, &Size, Old);
  }
  // EFI_NOT_FOUND only means that no list has been stored yet; the first one is then written
  // below.
  if (EFI_ERROR(St) && St != EFI_NOT_FOUND) {
    PoolFree(Old);
    PoolFree(Now);
    return St;
  }
  if (!EFI_ERROR(St)) {
    // A list whose count claims more entries than it holds is not trusted: nothing is deleted
    // on its word, and it is written anew.
    const UINTN Count = IscsiDeviceListCheck(Old, Size);
    // The entries begin one byte into the buffer and may be unaligned, which is why they are
    // copied out before their fields are read.
    auto* Entries = reinterpret_cast<IscsiDeviceListEntry*>(Old + 1);
    UINTN Matched = 0;
    // Moves matched entries to the front by swapping. With A, B, C stored and C, A present, the
    // order becomes C, B, A and then C, A, B; Matched is 2 and B is left over as gone.
    for (UINTN N = 0; N < NowCount && Matched < Count; ++N)
      for (UINTN J = Matched; J < Count; ++J) {
        IscsiDeviceListEntry Entry;
        MemCopy(&Entry, &Entries[J], sizeof Entry);
        if (Entry.HwAddressSize != Now[N].HwAddressSize || Entry.VlanId != Now[N].VlanId ||
            MemCompare(Entry.Mac, Now[N].Mac, Entry.HwAddressSize > 32 ? 32 : Entry.HwAddressSize) != 0)
          continue;
        MemCopy(&Entries[J], &Entries[Matched], sizeof Entry);
        MemCopy(&Entries[Matched], &Entry, sizeof Entry);
        ++Matched;
        break;
      }
    for (UINTN J = Matched; J < Count; ++J) {
      IscsiDeviceListEntry Gone;
      MemCopy(&Gone, &Entries[J], sizeof Gone);
      CHAR16 Name[ISCSI_MAC_STRING_SIZE];
      if (EFI_ERROR(IscsiMacString(Name, ISCSI_MAC_STRING_SIZE, Gone.Mac, Gone.HwAddressSize > 32 ? 32 : Gone.HwAddressSize,
                                   Gone.VlanId)))
        continue;
      // A size of zero deletes the variable. Settings and authentication record share the NIC's
      // name under different GUIDs, and the results are ignored because either may not exist.
      Rt->SetVariable(Name, const_cast<EFI_GUID*>(&EFI_ISCSI_INITIATOR_NAME_PROTOCOL_GUID), 0, 0, nullptr);
      Rt->SetVariable(Name, const_cast<EFI_GUID*>(&ISCSI_AUTH_VARIABLE_GUID), 0, 0, nullptr);
    }
  }
  PoolFree(Old);
  // Without any readable NIC this is 1, a lone zero count, so the variable is stored as an empty
  // list; a size of zero would delete it.
  const UINTN OutSize = 1 + NowCount * sizeof(IscsiDeviceListEntry);
  auto* Out = static_cast<UINT8*>(PoolAllocate(OutSize));
  if (Out == nullptr) {
    PoolFree(Now);
    return EFI_OUT_OF_RESOURCES;
  }
  Out[0] = UINT8(NowCount);
  MemCopy(Out + 1, Now, NowCount * sizeof(IscsiDeviceListEntry));
  St = Rt->SetVariable(const_cast<CHAR16*>(ISCSI_DEVICE_LIST_NAME), const_cast<EFI_GUID*>(&ISCSI_CONFIG_FORMSET_GUID),
                       EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS, OutSize, Out);
  PoolFree(Out);
  PoolFree(Now);
  return St;
}
