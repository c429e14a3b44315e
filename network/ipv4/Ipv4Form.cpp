// The NIC's configuration form: its handle under the NIC, its package list, the config access
// the browser calls, and a submitted form made Config2 settings.
#include <stddef.h>

#include "network/ipv4/Ipv4Internal.h"
#include "support/base/Memory.h"
#include "support/base/String.h"
#include "support/hii/HiiLib.h"
#include "support/net/Checksum.h"
#include "support/print/Print.h"
#include "support/uefi/DevicePathHelpers.h"
#include "uefi/Protocol/DevicePathNodes.h"
#include "uefi/Protocol/HiiConfigRouting.h"

namespace {

// Moves IPv4 settings between the form's text store and the typed items of Config2. Outward,
// ExtractConfig has FillStore read the live settings and turns the block into a config string.
// Inward, RouteConfig and the save question in Callback both decode a string into the same
// structure and end in Ipv4FormApply, which checks everything before it sets anything. The browser
// passes only the embedded access protocol, so the contexts around it are found by subtracting
// member offsets. Ipv4FormInit publishes the form, and Ipv4FormUnload undoes it, also serving as
// the cleanup path for an init that fails partway.
EFI_BOOT_SERVICES* Bs() { return gImage.BootServices; }

constexpr UINTN kPopUpAttribute = 0x17;  // white on blue
constexpr UINT64 kAddressWait = 50000000;  // 5 s in 100 ns units
constexpr UINTN kDnsUnits = 255;
// WIDTH is hexadecimal text and can't follow the structure by itself, hence the assertion below: 2
// flag bytes, three addresses of 32 bytes and 510 bytes of DNS text make 608, or 0x260. A change
// to the structure needs both numbers changed.
constexpr CHAR16 kWholeStore[] = u"&OFFSET=0&WIDTH=0000000000000260";
static_assert(sizeof(IP4_CONFIG2_IFR_NVDATA) == 0x260);
// BrowserStore puts this before the browser's data, because ConfigToBlock expects a string that
// begins with a GUID, NAME and PATH header.
constexpr CHAR16 kZeroHeader[] = u"GUID=00000000000000000000000000000000&NAME=0000&PATH=00";

// Valid only for the ConfigAccess member inside an Ipv4FormContext; any other pointer would give a
// wrong address.
Ipv4FormContext* FormFromAccess(const EFI_HII_CONFIG_ACCESS_PROTOCOL* This) {
  return reinterpret_cast<Ipv4FormContext*>(const_cast<UINT8*>(reinterpret_cast<const UINT8*>(This)) -
                                            offsetof(Ipv4FormContext, ConfigAccess));
}
// Relies on the form being embedded by value in the Config2 context, so the two share one
// lifetime.
Ipv4Config2Context* ConfigFromForm(Ipv4FormContext* Form) {
  return reinterpret_cast<Ipv4Config2Context*>(reinterpret_cast<UINT8*>(Form) - offsetof(Ipv4Config2Context, Form));
}

// Looked up at each use and possibly null; each caller tests the result before calling through it.
EFI_HII_CONFIG_ROUTING_PROTOCOL* Routing() { return ProtocolFind<EFI_HII_CONFIG_ROUTING_PROTOCOL>(); }

VOID PopUp(const CHAR16* Message) {
  EFI_INPUT_KEY Key{};
  (void)ShowPopUpBox(kPopUpAttribute, &Key, Message);
}

// A field of the store as a terminated text: a full field has no terminator of its own.
template <UINTN N>
struct FieldText {
  // One unit more than the field, so the zero at index N never overwrites field text. A shorter
  // text still ends at its own earlier zero.
  CHAR16 Text[N + 1];
  explicit FieldText(const CHAR16 (&Field)[N]) {
    MemCopy(Text, Field, sizeof Field);
    Text[N] = 0;
  }
};

// Address is written only when the text parses, as a number in the form the mask and unicast
// checks work on; on failure the caller's value stays.
template <UINTN N>
EFI_STATUS FieldAddress(const CHAR16 (&Field)[N], UINT32* Address) {
  FieldText<N> T(Field);
  EFI_IPv4_ADDRESS A{};
  EFI_STATUS St = Ipv4TextToAddress(T.Text, &A);
  if (!EFI_ERROR(St)) *Address = Ipv4FromBytes(A);
  return St;
}

// The list is handed to the caller, who must free it or pass it on. Callback frees it after
// checking, while Ipv4FormApply stores it in the form.
EFI_STATUS FieldList(const CHAR16 (&Field)[kDnsUnits], EFI_IPv4_ADDRESS** List, UINT32* Count) {
  FieldText<kDnsUnits> T(Field);
  return Ipv4ParseAddressList(T.Text, List, Count);
}

// Zero needs its own test: a prefix of 0 is otherwise the sign of a mask to refuse.
BOOLEAN MaskUsable(UINT32 Mask) { return Mask == 0 || Ipv4MaskToPrefix(Mask) != 0; }

BOOLEAN ListUsable(const EFI_IPv4_ADDRESS* List, UINT32 Count) {
  for (UINT32 I = 0; I < Count; ++I) {
    const UINT32 A = Ipv4FromBytes(List[I]);
    if (A == 0 || A == kIpv4AllOnes) return FALSE;
  }
  return TRUE;
}

// The item's data as a new pool buffer (size asked first); NULL when the item has none.
VOID* GetItem(EFI_IP4_CONFIG2_PROTOCOL* Config2, EFI_IP4_CONFIG2_DATA_TYPE Type, UINTN* Size) {
  *Size = 0;
  // With a size of 0 and no buffer, "too small" is the answer that means data exists; any other
  // status ends in null.
  if (Config2->GetData(Config2, Type, Size, nullptr) != EFI_BUFFER_TOO_SMALL || *Size == 0) return nullptr;
  VOID* Data = PoolAllocate(*Size);
  // A failed second read also gives null, but Size may then be nonzero, so callers must test the
  // pointer before they trust the size. The caller frees the buffer.
  if (Data != nullptr && EFI_ERROR(Config2->GetData(Config2, Type, Size, Data))) {
    PoolFree(Data);
    Data = nullptr;
  }
  return Data;
}

VOID AddressText(UINT32 Address, CHAR16 (&Field)[16]) {
  const EFI_IPv4_ADDRESS A = Ipv4ToBytes(Address);
  Ipv4AddressToText(&A, Field);
}

// The NIC's settings as the form shows them. Under the static policy the address and mask in
// force are shown whatever the gateways; the first gateway (0.0.0.0 for none, which the form
// reads back as none) and the DNS servers follow.
VOID FillStore(Ipv4Config2Context* C, IP4_CONFIG2_IFR_NVDATA* Nv) {
  // Clearing first lets every early return below leave a valid store: unset flags read as 0 and
  // unset texts as empty.
  MemZero(Nv, sizeof *Nv);
  Ipv4ServiceContext* S = ServiceFromConfig2(C);
  Nv->Configure = S->DefaultInterface != nullptr && S->DefaultInterface->Configured ? 1 : 0;
  if (!Nv->Configure) return;
  EFI_IP4_CONFIG2_PROTOCOL* Config2 = &C->Config2;
  EFI_IP4_CONFIG2_POLICY Policy = Ip4Config2PolicyStatic;
  UINTN Size = sizeof Policy;
  if (EFI_ERROR(Config2->GetData(Config2, Ip4Config2DataTypePolicy, &Size, &Policy))) return;
  // The address texts stay empty under DHCP; the form hides them in that state.
  if (Policy == Ip4Config2PolicyDhcp) {
    Nv->DhcpEnable = 1;
    return;
  }
  auto* Info = static_cast<EFI_IP4_CONFIG2_INTERFACE_INFO*>(GetItem(Config2, Ip4Config2DataTypeInterfaceInfo, &Size));
  if (Info == nullptr) return;
  AddressText(Ipv4FromBytes(Info->StationAddress), Nv->StationAddress);
  AddressText(Ipv4FromBytes(Info->SubnetMask), Nv->SubnetMask);
  PoolFree(Info);
  auto* Gateways = static_cast<UINT8*>(GetItem(Config2, Ip4Config2DataTypeGateway, &Size));
  EFI_IPv4_ADDRESS First{};
  // The item may hold several gateways, but the form has room for one. With fewer than four bytes,
  // First stays 0.0.0.0.
  if (Gateways != nullptr && Size >= 4) MemCopy(&First, Gateways, 4);
  PoolFree(Gateways);
  AddressText(Ipv4FromBytes(First), Nv->GatewayAddress);
  auto* Dns = static_cast<EFI_IPv4_ADDRESS*>(GetItem(Config2, Ip4Config2DataTypeDnsServer, &Size));
  // Whole addresses only, as many as the field holds.
  UINTN Used = 0;
  for (UINTN I = 0; Dns != nullptr && I < Size / sizeof(EFI_IPv4_ADDRESS); ++I) {
    CHAR16 Word[17];
    Word[0] = u' ';
    Ipv4AddressToText(&Dns[I], Word + 1);
    const UINTN Skip = Used == 0 ? 1 : 0;
    const UINTN Length = WideLength(Word + Skip);
    if (Used + Length > kDnsUnits) break;
    MemCopy(Nv->DnsAddress + Used, Word + Skip, Length * sizeof(CHAR16));
    Used += Length;
  }
  PoolFree(Dns);
}

EFI_STATUS EFIAPI ExtractConfig(const EFI_HII_CONFIG_ACCESS_PROTOCOL* This, const CHAR16* Request,
                                EFI_STRING* Progress, EFI_STRING* Results) {
  if (This == nullptr || Progress == nullptr || Results == nullptr) return EFI_INVALID_PARAMETER;
  *Progress = const_cast<EFI_STRING>(Request);
  // On a mismatch Progress already points at the start of the request, so the caller sees that
  // none of it was consumed. A null request is allowed and means the whole store.
  if (Request != nullptr && !ConfigHeaderMatches(Request, &IPV4_CONFIG_FORMSET_GUID, kIpv4FormStoreName))
    return EFI_NOT_FOUND;
  Ipv4FormContext* Form = FormFromAccess(This);
  EFI_HII_CONFIG_ROUTING_PROTOCOL* Route = Routing();
  if (Route == nullptr) return EFI_NOT_FOUND;
  IP4_CONFIG2_IFR_NVDATA Nv;
  FillStore(ConfigFromForm(Form), &Nv);

  // A request that is only a header names no blocks, so it is answered like a null one, with a
  // header built for this form's own handle and a single block over the whole store.
  const BOOLEAN Whole = Request == nullptr || WideFind(Request, u"OFFSET") == nullptr;
  CHAR16* Built = nullptr;
  if (Whole) {
    CHAR16* Header = ConfigHeaderBuild(&IPV4_CONFIG_FORMSET_GUID, kIpv4FormStoreName, Form->ChildHandle);
    if (Header == nullptr) return EFI_OUT_OF_RESOURCES;
    // The size of kWholeStore includes its terminator, so the sum already has room for the final
    // zero.
    const UINTN Units = WideLength(Header) + sizeof kWholeStore / sizeof(CHAR16);
    Built = static_cast<CHAR16*>(PoolAllocate(Units * sizeof(CHAR16)));
    if (Built != nullptr) {
      WideCopyBounded(Built, Units, Header);
      WideAppendBounded(Built, Units, kWholeStore);
    }
    PoolFree(Header);
    if (Built == nullptr) return EFI_OUT_OF_RESOURCES;
  }
  // Left points into whichever string was passed in. When that is Built it is freed just below, so
  // Progress is then derived from Request, and Left is handed on only if the caller's own string
  // was used.
  EFI_STRING Left = nullptr;
  EFI_STATUS St = Route->BlockToConfig(Route, Whole ? Built : Request, reinterpret_cast<const UINT8*>(&Nv), sizeof Nv,
                                       Results, &Left);
  PoolFree(Built);
  if (Request == nullptr) {
    *Progress = nullptr;
  } else if (Whole) {
    *Progress = const_cast<EFI_STRING>(Request) + WideLength(Request);
  } else {
    *Progress = Left;
  }
  return St;
}

EFI_STATUS EFIAPI RouteConfig(const EFI_HII_CONFIG_ACCESS_PROTOCOL* This, const CHAR16* Configuration,
                              EFI_STRING* Progress) {
  if (This == nullptr || Configuration == nullptr || Progress == nullptr) return EFI_INVALID_PARAMETER;
  *Progress = const_cast<EFI_STRING>(Configuration);
  if (!ConfigHeaderMatches(Configuration, &IPV4_CONFIG_FORMSET_GUID, kIpv4FormStoreName)) return EFI_NOT_FOUND;
  EFI_HII_CONFIG_ROUTING_PROTOCOL* Route = Routing();
  if (Route == nullptr) return EFI_NOT_FOUND;
  IP4_CONFIG2_IFR_NVDATA Nv;
  // Blocks that the configuration doesn't mention stay zero. If Configure is among them,
  // Ipv4FormApply returns success without changing any setting.
  MemZero(&Nv, sizeof Nv);
  UINTN Size = sizeof Nv;
  EFI_STATUS St = Route->ConfigToBlock(Route, Configuration, reinterpret_cast<UINT8*>(&Nv), &Size, Progress);
  if (EFI_ERROR(St)) return St;
  return Ipv4FormApply(&Nv, ConfigFromForm(FormFromAccess(This)));
}

// The browser's uncommitted copy of the store.
EFI_STATUS BrowserStore(IP4_CONFIG2_IFR_NVDATA* Nv) {
  // The returned body has no header and belongs to this function, which frees it at the end.
  CHAR16* Body = BrowserDataExchange(&IPV4_CONFIG_FORMSET_GUID, kIpv4FormStoreName, nullptr);
  if (Body == nullptr) return EFI_NOT_FOUND;
  EFI_HII_CONFIG_ROUTING_PROTOCOL* Route = Routing();
  // The header's size already counts a terminator; the extra 1 is for the "&" between header and
  // body.
  const UINTN Units = sizeof kZeroHeader / sizeof(CHAR16) + 1 + WideLength(Body);
  auto* Resp = static_cast<CHAR16*>(PoolAllocate(Units * sizeof(CHAR16)));
  // Both failures are folded into one status, so the two buffers are released in one place
  // whatever happened.
  EFI_STATUS St = Route == nullptr ? EFI_NOT_FOUND : Resp == nullptr ? EFI_OUT_OF_RESOURCES : EFI_SUCCESS;
  if (!EFI_ERROR(St)) {
    FormatWide(Resp, Units * sizeof(CHAR16), u"%s&%s", kZeroHeader, Body);
    MemZero(Nv, sizeof *Nv);
    UINTN Size = sizeof *Nv;
    EFI_STRING Progress = nullptr;
    St = Route->ConfigToBlock(Route, Resp, reinterpret_cast<UINT8*>(Nv), &Size, &Progress);
  }
  PoolFree(Resp);
  PoolFree(Body);
  return St;
}

EFI_STATUS Refuse(const CHAR16* Message) {
  PopUp(Message);
  return EFI_INVALID_PARAMETER;
}

// Handles questions just changed in the browser. The value parameter is ignored: the edited text
// is taken from the browser's own copy, since it hasn't reached Config2 yet. Each field is checked
// alone, as the others may still be half filled in; checks of one field against another wait for
// Ipv4FormApply.
EFI_STATUS EFIAPI Callback(const EFI_HII_CONFIG_ACCESS_PROTOCOL* This, EFI_BROWSER_ACTION Action,
                           EFI_QUESTION_ID QuestionId, UINT8, EFI_IFR_TYPE_VALUE*,
                           EFI_BROWSER_ACTION_REQUEST* ActionRequest) {
  if (Action != EFI_BROWSER_ACTION_CHANGED) return EFI_UNSUPPORTED;
  if (This == nullptr || ActionRequest == nullptr) return EFI_INVALID_PARAMETER;
  IP4_CONFIG2_IFR_NVDATA Nv;
  EFI_STATUS St = BrowserStore(&Nv);
  if (EFI_ERROR(St)) return St;
  UINT32 A = 0;
  switch (QuestionId) {
    case kIpv4QuestionAddress:
      if (EFI_ERROR(FieldAddress(Nv.StationAddress, &A)) || A == 0 || A == kIpv4AllOnes)
        return Refuse(u"Invalid IP address!");
      return EFI_SUCCESS;
    case kIpv4QuestionMask:
      if (EFI_ERROR(FieldAddress(Nv.SubnetMask, &A)) || !MaskUsable(A)) return Refuse(u"Invalid Subnet Mask!");
      return EFI_SUCCESS;
    case kIpv4QuestionGateway:
      if (EFI_ERROR(FieldAddress(Nv.GatewayAddress, &A)) || A == kIpv4AllOnes) return Refuse(u"Invalid Gateway!");
      return EFI_SUCCESS;
    case kIpv4QuestionDns: {
      EFI_IPv4_ADDRESS* List = nullptr;
      UINT32 Count = 0;
      St = FieldList(Nv.DnsAddress, &List, &Count);
      const BOOLEAN Usable = !EFI_ERROR(St) && ListUsable(List, Count);
      // The list was parsed only to be judged; nothing is kept from it.
      PoolFree(List);
      if (!Usable) {
        PopUp(u"Invalid Dns Server!");
        return EFI_ERROR(St) ? St : EFI_INVALID_PARAMETER;
      }
      return EFI_SUCCESS;
    }
    // Takes the same path as RouteConfig, so a saved form meets the same checks as a routed one.
    case kIpv4QuestionSave:
      St = Ipv4FormApply(&Nv, ConfigFromForm(FormFromAccess(This)));
      *ActionRequest = EFI_BROWSER_ACTION_REQUEST_SUBMIT;
      return St;
    // The two checkboxes come here: any value they can have is acceptable.
    default:
      return EFI_SUCCESS;
  }
}

VOID EFIAPI SetFlag(EFI_EVENT, VOID* Context) { *static_cast<BOOLEAN*>(Context) = TRUE; }

// Pointers and counts are reset together, so a second call is harmless and no count outlives its
// array.
VOID FreeFormArrays(Ipv4FormContext* Form) {
  PoolFree(Form->FormManualAddress);
  PoolFree(Form->FormGateway);
  PoolFree(Form->FormDnsServer);
  Form->FormManualAddress = nullptr;
  Form->FormGateway = Form->FormDnsServer = nullptr;
  Form->FormManualAddressCount = Form->FormGatewayCount = Form->FormDnsServerCount = 0;
}

// Sets the manual address; a NIC still checking it gets up to five seconds to say it took it.
EFI_STATUS SetManualAddressAndWait(EFI_IP4_CONFIG2_PROTOCOL* Config2, EFI_IP4_CONFIG2_MANUAL_ADDRESS* Address) {
  EFI_EVENT Timer = nullptr, Notify = nullptr;
  // Volatile because SetFlag changes it from an event notification; without that the loop could
  // keep testing a stale value.
  volatile BOOLEAN Done = FALSE;
  // The timer has no notify function, so it can be polled with CheckEvent.
  EFI_STATUS St = Bs()->CreateEvent(EVT_TIMER, TPL_CALLBACK, nullptr, nullptr, &Timer);
  if (!EFI_ERROR(St))
    St = Bs()->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_NOTIFY, SetFlag, const_cast<BOOLEAN*>(&Done), &Notify);
  // Registered before the address is set, so that an answer arriving at once isn't missed.
  if (!EFI_ERROR(St)) St = Config2->RegisterDataNotify(Config2, Ip4Config2DataTypeManualAddress, Notify);
  if (!EFI_ERROR(St)) {
    St = Config2->SetData(Config2, Ip4Config2DataTypeManualAddress, sizeof *Address, Address);
    // Only "not ready" leads to waiting; success and other errors are returned as they are. The
    // loop looks about once a millisecond, and if the timer fires first the status stays
    // EFI_NOT_READY.
    if (St == EFI_NOT_READY && !EFI_ERROR(Bs()->SetTimer(Timer, TimerRelative, kAddressWait))) {
      while (Bs()->CheckEvent(Timer) == EFI_NOT_READY && !Done) Bs()->Stall(1000);
      if (Done) St = EFI_SUCCESS;
    }
    // Must come before the event is closed, or Config2 would be left holding a closed event.
    Config2->UnregisterDataNotify(Config2, Ip4Config2DataTypeManualAddress, Notify);
  }
  if (Notify) Bs()->CloseEvent(Notify);
  if (Timer) Bs()->CloseEvent(Timer);
  return St;
}

}  // namespace

// Every field is checked before the stored arrays or Config2 are touched, so a refused form leaves
// the NIC's settings as they were. The settings then go in by policy, address, gateway and DNS. A
// failure among these stops the sequence, but items already set are not rolled back.
EFI_STATUS Ipv4FormApply(const IP4_CONFIG2_IFR_NVDATA* Nv, Ipv4Config2Context* C) {
  if (Nv == nullptr || C == nullptr) return EFI_INVALID_PARAMETER;
  // An unticked Configure box is a successful no-op; it does not remove existing settings.
  if (Nv->Configure != 1) return EFI_SUCCESS;
  Ipv4FormContext* Form = &C->Form;
  EFI_IP4_CONFIG2_PROTOCOL* Config2 = &C->Config2;
  // The text fields aren't read in this case, so they may be empty or invalid.
  if (Nv->DhcpEnable == 1) {
    Form->FormPolicy = Ip4Config2PolicyDhcp;
    EFI_IP4_CONFIG2_POLICY Policy = Ip4Config2PolicyDhcp;
    return Config2->SetData(Config2, Ip4Config2DataTypePolicy, sizeof Policy, &Policy);
  }
  Form->FormPolicy = Ip4Config2PolicyStatic;
  UINT32 Mask = 0, Ip = 0, Gateway = 0;
  // The mask goes first because the address and gateway are judged against it. With a zero mask
  // their unicast tests are skipped, and the address has only Ipv4StationValid to pass.
  if (EFI_ERROR(FieldAddress(Nv->SubnetMask, &Mask)) || !MaskUsable(Mask)) return Refuse(u"Invalid Subnet Mask!");
  if (EFI_ERROR(FieldAddress(Nv->StationAddress, &Ip)) || (Mask != 0 && !Ipv4IsUnicastAddress(Ip, Mask)) ||
      !Ipv4StationValid(Ip, Mask))
    return Refuse(u"Invalid IP address!");
  if (EFI_ERROR(FieldAddress(Nv->GatewayAddress, &Gateway)) ||
      (Gateway != 0 && Mask != 0 && !Ipv4IsUnicastAddress(Gateway, Mask)))
    return Refuse(u"Invalid Gateway!");
  EFI_IPv4_ADDRESS* Dns = nullptr;
  UINT32 DnsCount = 0;
  // A list that does not read is refused like every other field, not applied as none.
  EFI_STATUS St = FieldList(Nv->DnsAddress, &Dns, &DnsCount);
  if (EFI_ERROR(St) || !ListUsable(Dns, DnsCount)) {
    PoolFree(Dns);
    PopUp(u"Invalid Dns Server!");
    // Running out of memory keeps its own status, so the caller can tell it from bad input.
    return St == EFI_OUT_OF_RESOURCES ? St : EFI_INVALID_PARAMETER;
  }

  // Only now are the arrays of the last accepted form dropped.
  FreeFormArrays(Form);
  Form->FormManualAddress = static_cast<EFI_IP4_CONFIG2_MANUAL_ADDRESS*>(PoolAllocate(sizeof *Form->FormManualAddress));
  Form->FormGateway = static_cast<EFI_IPv4_ADDRESS*>(PoolAllocate(sizeof *Form->FormGateway));
  if (Form->FormManualAddress == nullptr || Form->FormGateway == nullptr) {
    // The form doesn't own the DNS list yet, so FreeFormArrays wouldn't release it.
    PoolFree(Dns);
    FreeFormArrays(Form);
    return EFI_OUT_OF_RESOURCES;
  }
  Form->FormManualAddress->Address = Ipv4ToBytes(Ip);
  Form->FormManualAddress->SubnetMask = Ipv4ToBytes(Mask);
  Form->FormManualAddressCount = 1;
  *Form->FormGateway = Ipv4ToBytes(Gateway);
  Form->FormGatewayCount = 1;
  // Ownership passes to the form here. The returns below must not free Dns; it lives until the
  // next static apply or the unload.
  Form->FormDnsServer = Dns;
  Form->FormDnsServerCount = DnsCount;

  EFI_IP4_CONFIG2_POLICY Policy = Ip4Config2PolicyStatic;
  // The static policy must be in force first, as Config2 refuses manual addresses, gateways and
  // DNS servers under DHCP.
  St = Config2->SetData(Config2, Ip4Config2DataTypePolicy, sizeof Policy, &Policy);
  if (EFI_ERROR(St)) return St;
  St = SetManualAddressAndWait(Config2, Form->FormManualAddress);
  if (EFI_ERROR(St)) return St;
  // 0.0.0.0 is how the form says "no gateway" (its texts take at least seven characters).
  St = Gateway == 0 ? Config2->SetData(Config2, Ip4Config2DataTypeGateway, 0, nullptr)
                    : Config2->SetData(Config2, Ip4Config2DataTypeGateway, sizeof(EFI_IPv4_ADDRESS), Form->FormGateway);
  // The length is in bytes: three servers are passed as 12.
  if (!EFI_ERROR(St) && DnsCount != 0)
    St = Config2->SetData(Config2, Ip4Config2DataTypeDnsServer, DnsCount * sizeof(EFI_IPv4_ADDRESS), Dns);
  return St;
}

EFI_STATUS Ipv4FormInit(Ipv4Config2Context* C) {
  Ipv4FormContext* Form = &C->Form;
  // Ipv4FormUnload depends on this clearing: null handles and false flags tell it which steps were
  // never reached. The zero ChildHandle also makes the install below create a new handle.
  MemZero(Form, sizeof *Form);
  Form->Signature = IPV4_FORM_SIGNATURE;
  // Without the HII services the NIC goes on without its form.
  if (EFI_ERROR(HiiLibInit())) return EFI_UNSUPPORTED;
  Ipv4ServiceContext* S = ServiceFromConfig2(C);
  EFI_DEVICE_PATH_PROTOCOL* NicPath = HandleDevicePath(S->Controller);
  if (NicPath == nullptr) return EFI_NOT_FOUND;
  VENDOR_DEVICE_PATH Node{{HARDWARE_DEVICE_PATH, HW_VENDOR_DP, {sizeof(VENDOR_DEVICE_PATH), 0}},
                          IPV4_CONFIG_DEVICE_PATH_GUID};
  // The result is a separate path owned by the form and freed on unload; NicPath stays with the
  // controller.
  Form->DevicePath = DevicePathAppendNode(NicPath, &Node.Header);
  if (Form->DevicePath == nullptr) return EFI_OUT_OF_RESOURCES;
  // Filled in before the install, since the functions can be called as soon as the protocol is
  // published.
  Form->ConfigAccess = EFI_HII_CONFIG_ACCESS_PROTOCOL{ExtractConfig, RouteConfig, Callback};

  EFI_STATUS St = Bs()->InstallMultipleProtocolInterfaces(&Form->ChildHandle, &ProtocolGuid<EFI_DEVICE_PATH_PROTOCOL>,
                                                          Form->DevicePath, &ProtocolGuid<EFI_HII_CONFIG_ACCESS_PROTOCOL>,
                                                          &Form->ConfigAccess, nullptr);
  if (!EFI_ERROR(St)) {
    Form->Installed = TRUE;
    VOID* Binding = nullptr;
    // The interface pointer isn't used. The open is made to record the form's handle as a child of
    // the NIC's controller, and unload closes it with the same image and child handle.
    St = Bs()->OpenProtocol(S->Controller, &ProtocolGuid<EFI_MANAGED_NETWORK_SERVICE_BINDING_PROTOCOL>, &Binding,
                            S->Image, Form->ChildHandle, EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER);
    Form->MnpOpened = !EFI_ERROR(St);
  }
  if (!EFI_ERROR(St)) {
    Form->HiiHandle = HiiAddPackageLists(&IPV4_CONFIG_FORMSET_GUID, Form->ChildHandle, kIpv4FormPackage, kIpv4FormStrings);
    if (Form->HiiHandle == nullptr) St = EFI_OUT_OF_RESOURCES;
  }
  // The help of the form set and the form's second line name the NIC by its MAC.
  CHAR16* Help = nullptr;
  if (!EFI_ERROR(St)) {
    // String 3 is the form set's help and string 5 the MAC line; Ipv4FormPackage.cpp asserts both
    // numbers.
    Help = HiiStringBestLanguage(Form->HiiHandle, 3, nullptr);
    if (Help == nullptr) St = EFI_NOT_FOUND;
  }
  if (!EFI_ERROR(St)) {
    CHAR16 Text[128];
    FormatWide(Text, sizeof Text, u"%s (MAC:%s)", Help, S->MacString);
    // A result of 0 means the string was not set.
    if (HiiStringSetAllLanguages(Form->HiiHandle, 3, Text) == 0) St = EFI_OUT_OF_RESOURCES;
    FormatWide(Text, sizeof Text, u"MAC:%s", S->MacString);
    if (!EFI_ERROR(St) && HiiStringSetAllLanguages(Form->HiiHandle, 5, Text) == 0) St = EFI_OUT_OF_RESOURCES;
  }
  PoolFree(Help);
  // Safe to call after any of the steps above, because each one leaves its own mark for unload to
  // test.
  if (EFI_ERROR(St)) Ipv4FormUnload(C);
  return St;
}

VOID Ipv4FormUnload(Ipv4Config2Context* C) {
  Ipv4FormContext* Form = &C->Form;
  // Without the signature the members can't be relied on, so nothing is released. After a first
  // unload the signature remains, but the cleared members make a repeat do nothing.
  if (Form->Signature != IPV4_FORM_SIGNATURE) return;
  Ipv4ServiceContext* S = ServiceFromConfig2(C);
  // The package list names the handle: it goes first.
  if (Form->HiiHandle) HiiRemovePackageList(Form->HiiHandle);
  Form->HiiHandle = nullptr;
  if (Form->MnpOpened)
    Bs()->CloseProtocol(S->Controller, &ProtocolGuid<EFI_MANAGED_NETWORK_SERVICE_BINDING_PROTOCOL>, S->Image,
                        Form->ChildHandle);
  Form->MnpOpened = FALSE;
  if (Form->Installed)
    Bs()->UninstallMultipleProtocolInterfaces(Form->ChildHandle, &ProtocolGuid<EFI_DEVICE_PATH_PROTOCOL>, Form->DevicePath,
                                              &ProtocolGuid<EFI_HII_CONFIG_ACCESS_PROTOCOL>, &Form->ConfigAccess, nullptr);
  Form->Installed = FALSE;
  Form->ChildHandle = nullptr;
  // Freed only after the uninstall, because the published device path protocol is this very
  // memory.
  PoolFree(Form->DevicePath);
  Form->DevicePath = nullptr;
  FreeFormArrays(Form);
}
