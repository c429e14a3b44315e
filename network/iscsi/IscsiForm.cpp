// The configuration form: its handle and package list, the port list of started NICs, and
// the config access the browser calls. The port entries are the working copies the form
// edits; only "Save Changes" writes a NIC's variables.
#include "network/iscsi/IscsiForm.h"

#include "IscsiFormStrings.h"
#include "support/base/List.h"
#include "support/base/Memory.h"
#include "support/base/String.h"
#include "support/hii/HiiLib.h"
#include "support/net/Checksum.h"
#include "support/net/NicHelpers.h"
#include "support/print/Print.h"
#include "support/uefi/Pool.h"
#include "support/uefi/Protocols.h"
#include "support/uefi/UefiLib.h"
#include "uefi/Protocol/DevicePathNodes.h"
#include "uefi/Protocol/FormBrowser2.h"
#include "uefi/Protocol/HiiConfigRouting.h"

namespace {

EFI_BOOT_SERVICES* Bs() { return gImage.BootServices; }
EFI_RUNTIME_SERVICES* Rt() { return gImage.RuntimeServices; }

// Both block conversions work on a string that names an offset and a width. The width is
// hexadecimal, 0x68A or 1674 bytes, and must change together with ISCSI_CONFIG_IFR_NVDATA.
constexpr UINTN kPopUpAttribute = 0x17;
constexpr CHAR16 kStoreName[] = u"ISCSI_CONFIG_IFR_NVDATA";
constexpr CHAR16 kWholeStore[] = u"&OFFSET=0&WIDTH=000000000000068A";
static_assert(sizeof(ISCSI_CONFIG_IFR_NVDATA) == 0x68A);
// The body exchanged with the browser carries no configuration header, while the routing
// protocol's conversions expect one. This header is put in front for the conversion, and
// BrowserStoreSet cuts it off again.
constexpr CHAR16 kZeroHeader[] = u"GUID=00000000000000000000000000000000&NAME=0000&PATH=00";
constexpr UINT32 kVariableAttributes = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS;

// One started NIC. The entry belongs to the form's Ports list from the moment it is linked until
// IscsiFormPortUpdate removes and frees it.
struct IscsiPortEntry {
  ListLink Link;
  EFI_HANDLE Controller;
  // Names the NIC in the form's texts and is also the name of both of its variables, so a change
  // in its format would orphan the settings already saved.
  CHAR16 MacText[ISCSI_MAC_STRING_SIZE];
  EFI_STRING_ID PortTitleId, PortHelpId;
  // Config and AuthConfig are each stored as one whole variable. A record whose stored size
  // differs from the structure is discarded on load, so resizing either type resets the saved
  // settings.
  IscsiSessionConfigRecord Config;
  IscsiAuthConfigRecord AuthConfig;
};

#pragma pack(push, 1)
// Packed, because a device path is walked by node lengths and the end node has to follow the
// vendor node without padding.
struct FormDevicePath {
  VENDOR_DEVICE_PATH Vendor;
  EFI_DEVICE_PATH_PROTOCOL End;
};
#pragma pack(pop)

struct IscsiFormContext {
  UINT32 Signature;
  EFI_HANDLE DriverHandle;
  EFI_HII_CONFIG_ACCESS_PROTOCOL ConfigAccess;
  // The protocol database keeps the addresses of ConfigAccess and DevicePath, so this context must
  // stay allocated until both interfaces are uninstalled.
  FormDevicePath DevicePath;
  EFI_HII_HANDLE HiiHandle;
  // A borrowed pointer into Ports, or null while no port is open. Callback sets it when a port's
  // reference is chosen, and any removal of a port clears it.
  IscsiPortEntry* CurrentPort;
  ListLink Ports;
  // Must equal the length of Ports: Callback uses it as the bound that keeps PortAt from returning
  // null.
  UINTN PortCount;
  // Set at the first ExtractConfig that sees a port, so the reconciliation of the device list runs
  // once.
  BOOLEAN Reconciled;
};
constexpr UINT32 kFormSignature = Signature32('I', 'f', 'c', 'i');

// Null before IscsiFormPublish has succeeded and after IscsiFormUnpublish. IscsiFormPortUpdate
// answers EFI_NOT_READY in that state.
IscsiFormContext* gForm;

// Looked up at each use and possibly null, so callers check the result.
EFI_HII_CONFIG_ROUTING_PROTOCOL* Routing() { return ProtocolFind<EFI_HII_CONFIG_ROUTING_PROTOCOL>(); }

// Shows the message and hands Status back, so a caller can report and fail in one return
// statement. The key pressed is not used.
EFI_STATUS PopUp(const CHAR16* Message, EFI_STATUS Status = EFI_INVALID_PARAMETER) {
  EFI_INPUT_KEY Key{};
  (void)ShowPopUpBox(kPopUpAttribute, &Key, Message);
  return Status;
}

// A UTF-16 field of the store as 8-bit text in a destination of DestinationSize bytes; a
// field without its terminator is cut at the end of the field, and the copy at the end of
// the destination.
template <UINTN N>
VOID FieldToAscii(const CHAR16 (&Field)[N], CHAR8* Destination, UINTN DestinationSize) {
  UINTN I = 0;
  // I + 1 keeps one byte for the terminator, so DestinationSize must be at least 1. With 4 bytes,
  // "ABCDE" becomes "ABC". The cast keeps only the low 8 bits of a character.
  for (; I < N && I + 1 < DestinationSize && Field[I] != 0; ++I) Destination[I] = CHAR8(Field[I]);
  Destination[I] = '\0';
}

// 8-bit text of a record (at most Size bytes) into a field of the store.
template <UINTN N>
VOID AsciiToField(const CHAR8* Text, UINTN Size, CHAR16 (&Field)[N]) {
  UINTN I = 0;
  // The step through UINT8 prevents sign extension: where CHAR8 is signed, the byte 0xE9 would
  // otherwise turn into 0xFFE9 instead of 0x00E9.
  for (; I < Size && I + 1 < N && Text[I] != '\0'; ++I) Field[I] = CHAR16(UINT8(Text[I]));
  Field[I] = 0;
}

// Parses an address field into the four bytes at Address. Callers pass a local buffer and copy it
// to the port only after their checks, so a refused entry leaves the old address in place.
template <UINTN N>
EFI_STATUS FieldAddress(const CHAR16 (&Field)[N], UINT8* Address) {
  // One byte more than the field has characters, so a field filled to its end without a terminator
  // still converts uncut.
  CHAR8 Text[N + 1];
  FieldToAscii(Field, Text, sizeof Text);
  return IscsiStringToIpv4(Text, Address);
}

UINT32 HostOrder(const UINT8* A) { return UINT32(A[0]) << 24 | UINT32(A[1]) << 16 | UINT32(A[2]) << 8 | A[3]; }
BOOLEAN IsZero(const UINT8* A) { return HostOrder(A) == 0; }

// Fills the port's part of the store from the working copy. The initiator name is not touched
// here, because it belongs to no single port; ExtractConfig adds it.
VOID ConfigToIfrData(const IscsiPortEntry* Port, ISCSI_CONFIG_IFR_NVDATA* Nv) {
  const IscsiSessionConfigRecord& C = Port->Config;
  const IscsiAuthConfigRecord& A = Port->AuthConfig;
  Nv->Enabled = C.Enabled;
  Nv->InitiatorInfoFromDhcp = C.InitiatorInfoFromDhcp;
  Nv->TargetInfoFromDhcp = C.TargetInfoFromDhcp;
  Nv->TargetPort = C.TargetPort;
  Nv->CHAPType = A.CHAPType;
  IscsiIpv4ToText(C.LocalIp, Nv->LocalIpText);
  IscsiIpv4ToText(C.SubnetMask, Nv->SubnetMaskText);
  IscsiIpv4ToText(C.Gateway, Nv->GatewayText);
  IscsiIpv4ToText(C.TargetIp, Nv->TargetIpText);
  AsciiToField(C.TargetName, sizeof C.TargetName, Nv->TargetNameText);
  AsciiToField(A.CHAPName, sizeof A.CHAPName, Nv->CHAPNameText);
  AsciiToField(A.ReverseCHAPName, sizeof A.ReverseCHAPName, Nv->ReverseCHAPNameText);
  // Secrets never leave the driver: their fields stay empty, and an empty field saved keeps
  // the stored secret.
  MemZero(Nv->CHAPSecretText, sizeof Nv->CHAPSecretText);
  MemZero(Nv->ReverseCHAPSecretText, sizeof Nv->ReverseCHAPSecretText);
  IscsiIsidToText(Nv->IsIdText, C.IsId);
  IscsiLunToText(C.BootLun, Nv->BootLunText);
}

// Walks the list to the entry at a zero-based position, the same numbering RebuildPortReferences
// uses for question ids. Returns null past the end.
IscsiPortEntry* PortAt(UINTN Index) {
  UINTN I = 0;
  for (ListLink* L = gForm->Ports.ForwardLink; L != &gForm->Ports; L = L->ForwardLink, ++I)
    if (I == Index) return ListRecord<IscsiPortEntry>(L, offsetof(IscsiPortEntry, Link));
  return nullptr;
}

// The references of form 1, one per port, between its two labels.
VOID RebuildPortReferences() {
  // Two buffers are needed: Start holds the opening label and the references after it, End only
  // the closing label. The labels tell UpdateFormLabels which stretch of the form to replace.
  OpcodeBuffer* Start = OpcodeBufferCreate();
  OpcodeBuffer* End = OpcodeBufferCreate();
  BOOLEAN Ok = Start != nullptr && End != nullptr;
  if (Ok) {
    auto* S = reinterpret_cast<GuidLabelOpcode*>(LabelOpcodeCreate(Start));
    auto* E = reinterpret_cast<GuidLabelOpcode*>(LabelOpcodeCreate(End));
    Ok = S != nullptr && E != nullptr;
    if (Ok) {
      S->Number = kIscsiPortLabel;
      E->Number = kLabelEnd;
    }
  }
  UINTN Index = 0;
  for (ListLink* L = gForm->Ports.ForwardLink; Ok && L != &gForm->Ports; L = L->ForwardLink, ++Index) {
    auto* P = ListRecord<IscsiPortEntry>(L, offsetof(IscsiPortEntry, Link));
    // The question id encodes the port's position: the third port gets kIscsiQuestionPortBase + 2.
    // The callback flag makes the browser call Callback when the reference is chosen, which is how
    // the port gets opened.
    Ok = GotoOpcodeCreate(Start, ISCSI_FORM_PORT, P->PortTitleId, P->PortHelpId, EFI_IFR_FLAG_CALLBACK,
                          EFI_QUESTION_ID(kIscsiQuestionPortBase + Index)) != nullptr;
  }
  // The form is updated only when each opcode was created. After a failed allocation it keeps its
  // previous references rather than showing a partial list.
  if (Ok) UpdateFormLabels(gForm->HiiHandle, &ISCSI_CONFIG_FORMSET_GUID, ISCSI_FORM_MAIN, Start, End);
  if (Start) OpcodeBufferFree(Start);
  if (End) OpcodeBufferFree(End);
}

// The browser's uncommitted copy of the store.
EFI_STATUS BrowserStore(ISCSI_CONFIG_IFR_NVDATA* Nv) {
  CHAR16* Body = BrowserDataExchange(&ISCSI_CONFIG_FORMSET_GUID, kStoreName, nullptr);
  if (Body == nullptr) return EFI_NOT_FOUND;
  EFI_HII_CONFIG_ROUTING_PROTOCOL* Route = Routing();
  // The size of kZeroHeader already counts its terminator, so the extra 1 is for the "&" between
  // header and body.
  const UINTN Units = sizeof kZeroHeader / sizeof(CHAR16) + 1 + WideLength(Body);
  auto* Resp = static_cast<CHAR16*>(PoolAllocate(Units * sizeof(CHAR16)));
  // Failures are collected in St instead of returned, so the two buffers are released at one exit.
  EFI_STATUS St = Route == nullptr || Resp == nullptr ? EFI_NOT_FOUND : EFI_SUCCESS;
  if (!EFI_ERROR(St)) {
    FormatWide(Resp, Units * sizeof(CHAR16), u"%s&%s", kZeroHeader, Body);
    // Zeroed first, so that bytes the browser's string does not cover read as zero.
    MemZero(Nv, sizeof *Nv);
    UINTN Size = sizeof *Nv;
    EFI_STRING Progress = nullptr;
    if (EFI_ERROR(Route->ConfigToBlock(Route, Resp, reinterpret_cast<UINT8*>(Nv), &Size, &Progress))) St = EFI_NOT_FOUND;
  }
  PoolFree(Resp);
  PoolFree(Body);
  return St;
}

// The store handed back to the browser.
VOID BrowserStoreSet(const ISCSI_CONFIG_IFR_NVDATA* Nv) {
  EFI_HII_CONFIG_ROUTING_PROTOCOL* Route = Routing();
  if (Route == nullptr) return;
  // Both sizes count a terminator, so the joined string fits with one unit to spare.
  const UINTN Units = sizeof kZeroHeader / sizeof(CHAR16) + sizeof kWholeStore / sizeof(CHAR16);
  CHAR16 Request[Units];
  FormatWide(Request, sizeof Request, u"%s%s", kZeroHeader, kWholeStore);
  EFI_STRING Config = nullptr, Progress = nullptr;
  if (EFI_ERROR(Route->BlockToConfig(Route, Request, reinterpret_cast<const UINT8*>(Nv), sizeof *Nv, &Config, &Progress)) ||
      Config == nullptr)
    return;
  const UINTN HeaderUnits = sizeof kZeroHeader / sizeof(CHAR16) - 1;
  // Skips the header and the "&" after it, since the browser takes only the body. The length check
  // keeps the offset inside the string. Config was allocated by BlockToConfig and is freed here.
  if (WideLength(Config) > HeaderUnits + 1) BrowserDataExchange(&ISCSI_CONFIG_FORMSET_GUID, kStoreName, Config + HeaderUnits + 1);
  Bs()->FreePool(Config);
}

// The checks of "Save Changes" on the port's settings; the failed one's message, or NULL.
const CHAR16* SaveRefusal(const IscsiPortEntry* P) {
  const IscsiSessionConfigRecord& C = P->Config;
  const IscsiAuthConfigRecord& A = P->AuthConfig;
  // A zero gateway means none is set and needs no check. With DHCP for the initiator, the typed
  // addresses are not checked.
  if (!C.InitiatorInfoFromDhcp && !IsZero(C.Gateway)) {
    // Must come before the subnet comparison: under a zero mask both sides would be 0 and any
    // gateway would pass.
    if (IsZero(C.SubnetMask)) return u"Gateway address is set but subnet mask is zero.";
    const UINT32 Mask = HostOrder(C.SubnetMask);
    if ((HostOrder(C.LocalIp) & Mask) != (HostOrder(C.Gateway) & Mask)) return u"Local IP and Gateway are not in the same subnet.";
  }
  if (!C.TargetInfoFromDhcp) {
    const UINT32 T = HostOrder(C.TargetIp);
    if (T == 0 || T == 0xFFFFFFFF) return u"Target IP is invalid!";
    if (C.TargetName[0] == '\0') return u"iSCSI target name is NULL!";
  }
  // Applies to mutual CHAP as well, which therefore needs both this pair and the reverse pair
  // below.
  if (A.CHAPType != ISCSI_CHAP_NONE && (A.CHAPName[0] == '\0' || A.CHAPSecret[0] == '\0'))
    return u"CHAP Name or CHAP Secret is invalid!";
  if (A.CHAPType == ISCSI_CHAP_MUTUAL && (A.ReverseCHAPName[0] == '\0' || A.ReverseCHAPSecret[0] == '\0'))
    return u"Reverse CHAP Name or Reverse CHAP Secret is invalid!";
  return nullptr;
}

// Takes only the switches, the port number and the CHAP type from the store. The texts were
// already checked and copied into the entry by Changed, one question at a time.
EFI_STATUS Save(IscsiPortEntry* P, const ISCSI_CONFIG_IFR_NVDATA* Nv, EFI_BROWSER_ACTION_REQUEST* Request) {
  P->Config.Enabled = Nv->Enabled;
  P->Config.InitiatorInfoFromDhcp = Nv->InitiatorInfoFromDhcp;
  // 3260 is the registered iSCSI port and stands in when the field is left at 0.
  P->Config.TargetPort = Nv->TargetPort == 0 ? 3260 : Nv->TargetPort;
  P->Config.TargetInfoFromDhcp = Nv->TargetInfoFromDhcp;
  P->AuthConfig.CHAPType = Nv->CHAPType;
  // A disabled port is saved without these checks, so an incomplete configuration can be kept for
  // later.
  if (P->Config.Enabled) {
    const CHAR16* Refusal = SaveRefusal(P);
    if (Refusal != nullptr) return PopUp(Refusal);
  }
  // The two records share the variable name and differ by GUID. The authentication record is
  // written only after the session record was stored.
  EFI_STATUS St = Rt()->SetVariable(P->MacText, const_cast<EFI_GUID*>(&EFI_ISCSI_INITIATOR_NAME_PROTOCOL_GUID),
                                    kVariableAttributes, sizeof P->Config, &P->Config);
  if (!EFI_ERROR(St))
    St = Rt()->SetVariable(P->MacText, const_cast<EFI_GUID*>(&ISCSI_AUTH_VARIABLE_GUID), kVariableAttributes,
                           sizeof P->AuthConfig, &P->AuthConfig);
  if (EFI_ERROR(St)) {
    // Settings that did not reach the variables are not reported as saved.
    CHAR16 Text[80];
    FormatWide(Text, sizeof Text, u"Failed to save the settings: %r", St);
    return PopUp(Text, St);
  }
  *Request = EFI_BROWSER_ACTION_REQUEST_FORM_APPLY;
  return EFI_SUCCESS;
}

// Handles one edited question. On success Callback hands Nv back to the browser, so changes made
// to Nv here show up in the form; on an error Nv is dropped.
EFI_STATUS Changed(EFI_QUESTION_ID Question, ISCSI_CONFIG_IFR_NVDATA* Nv, EFI_BROWSER_ACTION_REQUEST* Request) {
  // Comes before the check for an open port, because the name is shared by the NICs. It goes to
  // the initiator name protocol at once and does not wait for "Save Changes".
  if (Question == kIscsiQuestionInitiatorName) {
    CHAR8 Name[ISCSI_NAME_MAX_SIZE];
    FieldToAscii(Nv->InitiatorNameText, Name, sizeof Name);
    // The size passed to Set includes the terminator.
    UINTN Size = AsciiLength(Name) + 1;
    EFI_ISCSI_INITIATOR_NAME_PROTOCOL* Names = ProtocolFind<EFI_ISCSI_INITIATOR_NAME_PROTOCOL>();
    EFI_STATUS St = Names == nullptr ? EFI_NOT_FOUND : Names->Set(Names, &Size, Name);
    *Request = EFI_BROWSER_ACTION_REQUEST_FORM_APPLY;
    return EFI_ERROR(St) ? PopUp(u"Invalid iSCSI Name!", St) : EFI_SUCCESS;
  }
  IscsiPortEntry* P = gForm->CurrentPort;
  if (P == nullptr) return EFI_SUCCESS;  // no port open: the questions of form 2 change nothing
  IscsiSessionConfigRecord& C = P->Config;
  IscsiAuthConfigRecord& A = P->AuthConfig;
  UINT8 Ip[4] = {};
  switch (Question) {
    case kIscsiQuestionDhcp:
      // Target information can come from DHCP only if the initiator's does, so switching the
      // latter off clears the former in the form too.
      if (!Nv->InitiatorInfoFromDhcp) Nv->TargetInfoFromDhcp = 0;
      return EFI_SUCCESS;
    case kIscsiQuestionLocalIp:
      // While no mask is set the address is only parsed, because there is nothing to test it
      // against. This lets the address be entered before the mask.
      if (EFI_ERROR(FieldAddress(Nv->LocalIpText, Ip)) ||
          (!IsZero(C.SubnetMask) && !Ipv4IsUnicastAddress(HostOrder(Ip), HostOrder(C.SubnetMask))))
        return PopUp(u"Invalid IP address!");
      MemCopy(C.LocalIp, Ip, 4);
      return EFI_SUCCESS;
    case kIscsiQuestionMask:
      // A zero mask is accepted and clears the setting; for any other value a prefix of 0 marks
      // the mask as unusable.
      if (EFI_ERROR(FieldAddress(Nv->SubnetMaskText, Ip)) || (!IsZero(Ip) && IscsiNetmaskPrefix(Ip) == 0))
        return PopUp(u"Invalid Subnet Mask!");
      MemCopy(C.SubnetMask, Ip, 4);
      return EFI_SUCCESS;
    case kIscsiQuestionGateway:
      // Zero is accepted here as "no gateway", matching SaveRefusal, which skips its gateway
      // checks in that case.
      if (EFI_ERROR(FieldAddress(Nv->GatewayText, Ip)) ||
          (!IsZero(Ip) && !IsZero(C.SubnetMask) && !Ipv4IsUnicastAddress(HostOrder(Ip), HostOrder(C.SubnetMask))))
        return PopUp(u"Invalid Gateway!");
      MemCopy(C.Gateway, Ip, 4);
      return EFI_SUCCESS;
    case kIscsiQuestionTargetIp:
      if (EFI_ERROR(FieldAddress(Nv->TargetIpText, Ip)) || IsZero(Ip) || HostOrder(Ip) == 0xFFFFFFFF)
        return PopUp(u"Invalid IP address!");
      MemCopy(C.TargetIp, Ip, 4);
      return EFI_SUCCESS;
    case kIscsiQuestionChapName:
      FieldToAscii(Nv->CHAPNameText, A.CHAPName, sizeof A.CHAPName);
      return EFI_SUCCESS;
    case kIscsiQuestionReverseName:
      FieldToAscii(Nv->ReverseCHAPNameText, A.ReverseCHAPName, sizeof A.ReverseCHAPName);
      return EFI_SUCCESS;
    case kIscsiQuestionChapSecret:
      if (Nv->CHAPSecretText[0] != 0) FieldToAscii(Nv->CHAPSecretText, A.CHAPSecret, sizeof A.CHAPSecret);
      // Nv goes back to the browser after this, so the typed secret is wiped from it and the field
      // appears empty again.
      MemZero(Nv->CHAPSecretText, sizeof Nv->CHAPSecretText);
      return EFI_SUCCESS;
    case kIscsiQuestionReverseSecret:
      if (Nv->ReverseCHAPSecretText[0] != 0)
        FieldToAscii(Nv->ReverseCHAPSecretText, A.ReverseCHAPSecret, sizeof A.ReverseCHAPSecret);
      MemZero(Nv->ReverseCHAPSecretText, sizeof Nv->ReverseCHAPSecretText);
      return EFI_SUCCESS;
    case kIscsiQuestionTargetName: {
      CHAR8 Name[ISCSI_NAME_MAX_SIZE];
      FieldToAscii(Nv->TargetNameText, Name, sizeof Name);
      // Works on the local copy, so a name that is refused leaves the port's current target name
      // untouched.
      EFI_STATUS St = IscsiNameNormalize(Name, AsciiLength(Name));
      if (EFI_ERROR(St)) return PopUp(u"Invalid iSCSI Name!", St);
      // Clearing the whole field removes the tail of a longer earlier name and supplies the
      // terminator, which the copy below does not include.
      MemZero(C.TargetName, sizeof C.TargetName);
      MemCopy(C.TargetName, Name, AsciiLength(Name));
      return EFI_SUCCESS;
    }
    case kIscsiQuestionLun: {
      CHAR8 Text[ISCSI_LUN_TEXT_SIZE];
      FieldToAscii(Nv->BootLunText, Text, sizeof Text);
      UINT8 Lun[8];
      // Parsed into a local buffer, so a malformed string does not disturb the stored LUN.
      EFI_STATUS St = IscsiLunFromString(Text, Lun);
      if (EFI_ERROR(St)) return PopUp(u"Invalid LUN string!", St);
      MemCopy(C.BootLun, Lun, 8);
      return EFI_SUCCESS;
    }
    case kIscsiQuestionIsid: {
      // Only the last three bytes of the ISID can be edited; the first three keep their value.
      // Input of any other length is reported but still returns success, so the line after this
      // block can put the current ISID back into the field.
      if (WideLengthBounded(Nv->IsIdText, ISCSI_ISID_TEXT_SIZE) == 6) {
        for (UINTN I = 0; I < 3; ++I) {
          // Each pair of digits is one byte: "0A1B2C" sets IsId[3] to 0x0A, IsId[4] to 0x1B and
          // IsId[5] to 0x2C.
          const CHAR16 Pair[3] = {Nv->IsIdText[2 * I], Nv->IsIdText[2 * I + 1], 0};
          UINT64 V = 0;
          WideHexToUint64(Pair, nullptr, &V);
          C.IsId[3 + I] = UINT8(V);
        }
      } else {
        PopUp(u"Error! Input is incorrect, please input 6 hex numbers!\n");
      }
      IscsiIsidToText(Nv->IsIdText, C.IsId);
      return EFI_SUCCESS;
    }
    case kIscsiQuestionSave:
      return Save(P, Nv, Request);
    default:
      // Questions without a case of their own, such as the port number or the CHAP type, stay in
      // the browser's store until Save reads them.
      return EFI_SUCCESS;
  }
}

// Builds a fresh store from the open port and the initiator name, then lets the routing protocol
// turn it into the answer string. Results belongs to the caller.
EFI_STATUS EFIAPI ExtractConfig(const EFI_HII_CONFIG_ACCESS_PROTOCOL*, const CHAR16* Request, EFI_STRING* Progress,
                                EFI_STRING* Results) {
  if (Progress == nullptr || Results == nullptr) return EFI_INVALID_PARAMETER;
  *Progress = const_cast<EFI_STRING>(Request);
  if (Request != nullptr && !ConfigHeaderMatches(Request, &ISCSI_CONFIG_FORMSET_GUID, kStoreName)) return EFI_NOT_FOUND;
  // Once per boot, and only once the ports are known: a NIC not connected yet is not gone.
  if (!gForm->Reconciled && gForm->PortCount > 0) {
    // Set before the call, so the reconciliation is not repeated whatever its outcome.
    gForm->Reconciled = TRUE;
    IscsiDeviceListReconcile(gImage.ImageHandle);
  }
  EFI_HII_CONFIG_ROUTING_PROTOCOL* Route = Routing();
  if (Route == nullptr) return EFI_NOT_FOUND;
  auto* Nv = static_cast<ISCSI_CONFIG_IFR_NVDATA*>(PoolAllocateZeroed(sizeof(ISCSI_CONFIG_IFR_NVDATA)));
  if (Nv == nullptr) return EFI_OUT_OF_RESOURCES;
  // With no port open, the port fields stay zero from the allocation.
  if (gForm->CurrentPort != nullptr) ConfigToIfrData(gForm->CurrentPort, Nv);
  CHAR8 Name[ISCSI_NAME_MAX_SIZE] = {};
  UINTN NameSize = sizeof Name;
  EFI_ISCSI_INITIATOR_NAME_PROTOCOL* Names = ProtocolFind<EFI_ISCSI_INITIATOR_NAME_PROTOCOL>();
  if (Names != nullptr && !EFI_ERROR(Names->Get(Names, &NameSize, Name))) {
    // Guarantees a terminator before the name is treated as text.
    Name[sizeof Name - 1] = '\0';
    AsciiToField(Name, sizeof Name, Nv->InitiatorNameText);
  }
  // A null request, or one that is only a header, asks for the whole store. The conversion needs
  // an explicit range, so a request covering offset 0 to the end is built for it.
  const BOOLEAN Whole = Request == nullptr || WideFind(Request, u"OFFSET") == nullptr;
  CHAR16* Built = nullptr;
  if (Whole) {
    CHAR16* Header = ConfigHeaderBuild(&ISCSI_CONFIG_FORMSET_GUID, kStoreName, gForm->DriverHandle);
    // The size of kWholeStore counts the terminator, so none is added for the header.
    const UINTN Units = Header == nullptr ? 0 : WideLength(Header) + sizeof kWholeStore / sizeof(CHAR16);
    Built = Header == nullptr ? nullptr : static_cast<CHAR16*>(PoolAllocate(Units * sizeof(CHAR16)));
    if (Built != nullptr) FormatWide(Built, Units * sizeof(CHAR16), u"%s%s", Header, kWholeStore);
    PoolFree(Header);
    if (Built == nullptr) {
      PoolFree(Nv);
      return EFI_OUT_OF_RESOURCES;
    }
  }
  EFI_STRING Left = nullptr;
  EFI_STATUS St =
      Route->BlockToConfig(Route, Whole ? Built : Request, reinterpret_cast<const UINT8*>(Nv), sizeof *Nv, Results, &Left);
  PoolFree(Built);
  PoolFree(Nv);
  // Left points into the string that was converted. For a built request that string has just been
  // freed, so Progress is set from the caller's own request instead, or to null if there was none.
  if (Request == nullptr) *Progress = nullptr;
  else if (Whole) *Progress = const_cast<EFI_STRING>(Request) + WideLength(Request);
  else *Progress = Left;
  return St;
}

// Checks the header and reports the whole string as consumed, but stores nothing: values reach the
// port through Callback, and the variables through Save.
EFI_STATUS EFIAPI RouteConfig(const EFI_HII_CONFIG_ACCESS_PROTOCOL*, const CHAR16* Configuration, EFI_STRING* Progress) {
  if (Configuration == nullptr || Progress == nullptr) return EFI_INVALID_PARAMETER;
  if (!ConfigHeaderMatches(Configuration, &ISCSI_CONFIG_FORMSET_GUID, kStoreName)) {
    *Progress = const_cast<EFI_STRING>(Configuration);
    return EFI_NOT_FOUND;
  }
  *Progress = const_cast<EFI_STRING>(Configuration) + WideLength(Configuration);
  return EFI_SUCCESS;
}

// Both directions go through one temporary store: it is read from the browser, changed, and handed
// back only on success. Choosing a port arrives as CHANGING and loads that port; an edited value
// arrives as CHANGED and goes to Changed.
EFI_STATUS EFIAPI Callback(const EFI_HII_CONFIG_ACCESS_PROTOCOL*, EFI_BROWSER_ACTION Action, EFI_QUESTION_ID Question,
                           UINT8, EFI_IFR_TYPE_VALUE*, EFI_BROWSER_ACTION_REQUEST* Request) {
  if (Action != EFI_BROWSER_ACTION_CHANGING && Action != EFI_BROWSER_ACTION_CHANGED) return EFI_UNSUPPORTED;
  EFI_BROWSER_ACTION_REQUEST Ignored = EFI_BROWSER_ACTION_REQUEST_NONE;
  // Lets the code below write a request without testing for null each time.
  if (Request == nullptr) Request = &Ignored;
  auto* Nv = static_cast<ISCSI_CONFIG_IFR_NVDATA*>(PoolAllocateZeroed(sizeof(ISCSI_CONFIG_IFR_NVDATA)));
  if (Nv == nullptr) return EFI_OUT_OF_RESOURCES;
  EFI_STATUS St = BrowserStore(Nv);
  // The lower bound is tested first, so the subtraction cannot go negative; the upper bound then
  // guarantees that PortAt finds an entry.
  if (!EFI_ERROR(St) && Action == EFI_BROWSER_ACTION_CHANGING && Question >= kIscsiQuestionPortBase &&
      UINTN(Question - kIscsiQuestionPortBase) < gForm->PortCount) {
    IscsiPortEntry* P = PortAt(Question - kIscsiQuestionPortBase);
    gForm->CurrentPort = P;
    CHAR16 Title[128];
    FormatWide(Title, sizeof Title, u"Port %s", P->MacText);
    // Replaces the text of an existing string, so the port form carries the title of the port just
    // opened.
    HiiStringSetAllLanguages(gForm->HiiHandle, STR_PORT_TITLE, Title);
    ConfigToIfrData(P, Nv);
  } else if (!EFI_ERROR(St) && Action == EFI_BROWSER_ACTION_CHANGED) {
    St = Changed(Question, Nv, Request);
  }
  if (!EFI_ERROR(St)) BrowserStoreSet(Nv);
  MemZero(Nv, sizeof *Nv);  // it may have held a secret
  PoolFree(Nv);
  return St;
}

}  // namespace

// Installs the protocols, then registers the package list on the resulting handle, and sets gForm
// last. A failure undoes the earlier steps and leaves gForm null.
EFI_STATUS IscsiFormPublish(EFI_HANDLE) {
  if (EFI_ERROR(HiiLibInit())) return EFI_OUT_OF_RESOURCES;
  auto* F = static_cast<IscsiFormContext*>(PoolAllocateZeroed(sizeof(IscsiFormContext)));
  if (F == nullptr) return EFI_OUT_OF_RESOURCES;
  F->Signature = kFormSignature;
  // An empty list is a head linked to itself; the zeroed allocation alone would leave null links
  // that the list walks cannot handle.
  ListInitHead(&F->Ports);
  F->ConfigAccess = EFI_HII_CONFIG_ACCESS_PROTOCOL{ExtractConfig, RouteConfig, Callback};
  // A node's length is two bytes, low byte first, hence the size followed by 0.
  F->DevicePath.Vendor = VENDOR_DEVICE_PATH{{HARDWARE_DEVICE_PATH, HW_VENDOR_DP, {sizeof(VENDOR_DEVICE_PATH), 0}},
                                            ISCSI_CONFIG_FORMSET_GUID};
  F->DevicePath.End = EFI_DEVICE_PATH_PROTOCOL{END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, {4, 0}};
  // DriverHandle is still null here, which makes the call create a new handle and store it there.
  EFI_STATUS St = Bs()->InstallMultipleProtocolInterfaces(&F->DriverHandle, &ProtocolGuid<EFI_DEVICE_PATH_PROTOCOL>,
                                                          &F->DevicePath, &ProtocolGuid<EFI_HII_CONFIG_ACCESS_PROTOCOL>,
                                                          &F->ConfigAccess, nullptr);
  if (EFI_ERROR(St)) {
    PoolFree(F);
    return St;
  }
  // Needs the handle created above, because the browser finds the config access protocol through
  // the driver handle of the package list.
  F->HiiHandle = HiiAddPackageLists(&ISCSI_CONFIG_FORMSET_GUID, F->DriverHandle, kIscsiFormPackage, kIscsiFormStrings);
  if (F->HiiHandle == nullptr) {
    Bs()->UninstallMultipleProtocolInterfaces(F->DriverHandle, &ProtocolGuid<EFI_DEVICE_PATH_PROTOCOL>, &F->DevicePath,
                                              &ProtocolGuid<EFI_HII_CONFIG_ACCESS_PROTOCOL>, &F->ConfigAccess, nullptr);
    PoolFree(F);
    return EFI_OUT_OF_RESOURCES;
  }
  gForm = F;
  return EFI_SUCCESS;
}

VOID IscsiFormUnpublish() {
  if (gForm == nullptr) return;
  // The ports go first, because removing one still uses gForm and updates the form through
  // HiiHandle. Each pass removes the entry it looks up by controller, so the loop ends. The null
  // image is not used on the removal path.
  while (!ListIsEmpty(&gForm->Ports))
    IscsiFormPortUpdate(nullptr, ListRecord<IscsiPortEntry>(gForm->Ports.ForwardLink, offsetof(IscsiPortEntry, Link))->Controller,
                        FALSE);
  HiiRemovePackageList(gForm->HiiHandle);
  Bs()->UninstallMultipleProtocolInterfaces(gForm->DriverHandle, &ProtocolGuid<EFI_DEVICE_PATH_PROTOCOL>, &gForm->DevicePath,
                                            &ProtocolGuid<EFI_HII_CONFIG_ACCESS_PROTOCOL>, &gForm->ConfigAccess, nullptr);
  gForm->Signature = 0;
  PoolFree(gForm);
  gForm = nullptr;
}

// Adds or removes the entry of one NIC. Adding a known controller or removing an unknown one
// succeeds without a change, so repeated calls are harmless and edits in progress survive.
EFI_STATUS IscsiFormPortUpdate(EFI_HANDLE Image, EFI_HANDLE Controller, BOOLEAN Add) {
  if (gForm == nullptr) return EFI_NOT_READY;
  IscsiPortEntry* Found = nullptr;
  for (ListLink* L = gForm->Ports.ForwardLink; L != &gForm->Ports && Found == nullptr; L = L->ForwardLink) {
    auto* P = ListRecord<IscsiPortEntry>(L, offsetof(IscsiPortEntry, Link));
    if (P->Controller == Controller) Found = P;
  }
  if (Add && Found != nullptr) return EFI_SUCCESS;
  if (!Add) {
    if (Found == nullptr) return EFI_SUCCESS;
    ListUnlink(&Found->Link);
    MemZero(Found, sizeof *Found);  // it held the NIC's secrets
    PoolFree(Found);
    --gForm->PortCount;
    // Cleared on any removal, since the open port may be the one just freed. Positions shift as
    // well: after the second of three ports is removed, the third answers to the second's question
    // id.
    gForm->CurrentPort = nullptr;
    RebuildPortReferences();
    return EFI_SUCCESS;
  }
  auto* P = static_cast<IscsiPortEntry*>(PoolAllocateZeroed(sizeof(IscsiPortEntry)));
  if (P == nullptr) return EFI_OUT_OF_RESOURCES;
  P->Controller = Controller;
  EFI_MAC_ADDRESS Mac{};
  UINTN MacSize = 0;
  // The MAC comes first because it yields the variable name for the loads below. The entry is not
  // linked yet, so on failure freeing it is enough.
  EFI_STATUS St = QueryNicMacAddress(Controller, Image, &Mac, &MacSize);
  if (!EFI_ERROR(St)) St = IscsiMacString(P->MacText, ISCSI_MAC_STRING_SIZE, Mac.Addr, MacSize, QueryNicVlanId(Controller));
  if (EFI_ERROR(St)) {
    PoolFree(P);
    return St;
  }
  UINTN Size = sizeof P->Config;
  St = Rt()->GetVariable(P->MacText, const_cast<EFI_GUID*>(&EFI_ISCSI_INITIATOR_NAME_PROTOCOL_GUID), nullptr, &Size, &P->Config);
  // A failed read is not an error but means defaults. The size test also catches a shorter record,
  // which GetVariable returns successfully and which would fill only part of the structure.
  if (EFI_ERROR(St) || Size != sizeof P->Config) {
    MemZero(&P->Config, sizeof P->Config);
    MemCopy(P->Config.IsId, Mac.Addr, 6);
    // The default ISID is the MAC with the top two bits of its first byte cleared, which are the
    // ISID's type field. A first byte of 0x52 becomes 0x12.
    P->Config.IsId[0] &= 0x3F;
  }
  Size = sizeof P->AuthConfig;
  St = Rt()->GetVariable(P->MacText, const_cast<EFI_GUID*>(&ISCSI_AUTH_VARIABLE_GUID), nullptr, &Size, &P->AuthConfig);
  if (EFI_ERROR(St) || Size != sizeof P->AuthConfig) MemZero(&P->AuthConfig, sizeof P->AuthConfig);
  // Texts of a record written elsewhere are cut at their fields, never read past them.
  P->Config.TargetName[sizeof P->Config.TargetName - 1] = '\0';
  P->AuthConfig.CHAPName[sizeof P->AuthConfig.CHAPName - 1] = '\0';
  P->AuthConfig.CHAPSecret[sizeof P->AuthConfig.CHAPSecret - 1] = '\0';
  P->AuthConfig.ReverseCHAPName[sizeof P->AuthConfig.ReverseCHAPName - 1] = '\0';
  P->AuthConfig.ReverseCHAPSecret[sizeof P->AuthConfig.ReverseCHAPSecret - 1] = '\0';
  CHAR16 Text[128];
  FormatWide(Text, sizeof Text, u"Port %s", P->MacText);
  // String id 0 asks for a new string, whose id is kept in the entry. Both ids must exist before
  // RebuildPortReferences puts them into the form.
  P->PortTitleId = HiiStringSetAllLanguages(gForm->HiiHandle, 0, Text);
  FormatWide(Text, sizeof Text, u"Set the iSCSI parameters on port %s", P->MacText);
  P->PortHelpId = HiiStringSetAllLanguages(gForm->HiiHandle, 0, Text);
  // Adding at the tail keeps the positions, and so the question ids, of the ports already listed.
  ListInsertTail(&gForm->Ports, &P->Link);
  ++gForm->PortCount;
  RebuildPortReferences();
  return EFI_SUCCESS;
}
