// ifconfig: lists, sets and resets the IPv4 configuration of every interface that carries the
// IPv4 service binding, through its IP4 Config2 protocol.
#include "Network1Strings.h"
#include "shell/commands/network1/Network1.h"
#include "shell/core/library/Typed.h"
#include "support/base/BaseLib.h"
#include "support/uefi/Pool.h"
#include "uefi/Protocol/Ip4.h"
#include "uefi/Protocol/Ip4Config2.h"

namespace {

// Runs one operation on the IPv4 interfaces per call. IfconfigCommand picks it from "-l", "-r" or
// "-s", CollectInterfaces reads the matching interfaces into a linked list, and ListInterfaces,
// ClearInterfaces or SetInterface then works on that list. For a set, SetInterface goes through
// the words in order and hands them to SetPolicy, SetStatic or SetDns, while IfconfigCheckWord
// tracks the words already used in two globals. IfconfigCommand owns the list, the name and the
// split words and frees them at its end.
constexpr OptionTableEntry kIfconfigOptions[] = {{u"-b", OptionSwitch},     {u"-l", OptionWithValue},
                                                 {u"-r", OptionWithValue},  {u"-c", OptionWithValue},
                                                 {u"-s", OptionValueList}, {nullptr, OptionSwitch}};

constexpr UINT64 kManualAddressWait = 50000000;  // 5 s in 100 ns units

enum IfconfigOpCode : UINT32 { IfconfigList = 1, IfconfigSet = 2, IfconfigClear = 3 };

struct IfconfigWord {
  const CHAR16* Word;
  UINT32 Bit;
  UINT32 ConflictGroup;
};
// "static" and "dhcp" share group 0x1, so taking one shuts out the other; "dns" has a group of its
// own and can follow either.
constexpr IfconfigWord kIfconfigWordTable[] = {{u"static", 0x1, 0x1}, {u"dhcp", 0x2, 0x1}, {u"dns", 0x8, 0x4}};

// Words and groups taken so far in one "-s" run. As globals they outlive the run, so SetInterface
// must zero them before its first word.
UINT32 gIfconfigSeenBits;
UINT32 gIfconfigConflictBits;

// What was read from one interface. The record owns IfInfo and Dns, which FreeInterfaces releases
// with it; Handle and IfCfg are only borrowed.
struct IfconfigInterface {
  ListLink Link;
  EFI_HANDLE Handle;
  EFI_IP4_CONFIG2_PROTOCOL* IfCfg;
  EFI_IP4_CONFIG2_INTERFACE_INFO* IfInfo;
  UINT32 Policy;
  UINT32 DnsCount;
  EFI_IPv4_ADDRESS* Dns;
};

// 0 accepted, 1 duplicate, 2 conflict, 3 unknown.
UINT32 IfconfigCheckWord(const CHAR16* Word) {
  for (const IfconfigWord& w : kIfconfigWordTable) {
    if (WideCompare(w.Word, Word) != 0) continue;
    // Tested before the conflict, because a repeated word also finds its own group taken: "dhcp
    // dhcp" gives 1, "static dhcp" gives 2.
    if (gIfconfigSeenBits & w.Bit) return 1;
    if (gIfconfigConflictBits & w.ConflictGroup) return 2;
    gIfconfigSeenBits |= w.Bit;
    gIfconfigConflictBits |= w.ConflictGroup;
    return 0;
  }
  return 3;
}

EFI_BOOT_SERVICES* Bs() { return gImage.BootServices; }

void FreeInterfaces(ListLink* Head) {
  while (!ListIsEmpty(Head)) {
    auto* i = ListRecord<IfconfigInterface>(Head->ForwardLink, offsetof(IfconfigInterface, Link));
    // Unlinked before it is freed, so that the head moves on to the next record and the loop ends.
    ListUnlink(&i->Link);
    PoolFree(i->IfInfo);
    PoolFree(i->Dns);
    PoolFree(i);
  }
}

// The interfaces (only the one named, when Name is set); SHELL_NOT_FOUND when one cannot be read.
SHELL_STATUS CollectInterfaces(const CHAR16* Name, ListLink* Head) {
  EFI_HANDLE* handles = nullptr;
  UINTN count = 0;
  // Finding no handle counts as a failure of this call too, so a system without IPv4 interfaces
  // ends with SHELL_NOT_FOUND.
  if (Bs()->LocateHandleBuffer(ByProtocol, &ProtocolGuid<EFI_IP4_SERVICE_BINDING_PROTOCOL>, nullptr, &count, &handles) !=
      EFI_SUCCESS)
    return SHELL_NOT_FOUND;
  SHELL_STATUS result = SHELL_SUCCESS;
  for (UINTN n = 0; n < count && result == SHELL_SUCCESS; ++n) {
    auto* cfg = ShellHandleProtocol<EFI_IP4_CONFIG2_PROTOCOL>(handles[n]);
    UINTN size = 0;
    // The call with size 0 and no buffer only asks for the length, so EFI_BUFFER_TOO_SMALL is the
    // good answer here and anything else is a failure.
    if (cfg == nullptr || cfg->GetData(cfg, Ip4Config2DataTypeInterfaceInfo, &size, nullptr) != EFI_BUFFER_TOO_SMALL) {
      result = SHELL_NOT_FOUND;
      break;
    }
    auto* iface = static_cast<IfconfigInterface*>(PoolAllocateZeroed(sizeof(IfconfigInterface)));
    if (iface == nullptr) {
      result = SHELL_NOT_FOUND;
      break;
    }
    iface->Handle = handles[n];
    iface->IfCfg = cfg;
    ListInsertTail(Head, &iface->Link);  // freed with the list, whatever follows
    iface->IfInfo = static_cast<EFI_IP4_CONFIG2_INTERFACE_INFO*>(PoolAllocateZeroed(size));
    if (iface->IfInfo == nullptr || cfg->GetData(cfg, Ip4Config2DataTypeInterfaceInfo, &size, iface->IfInfo) != EFI_SUCCESS) {
      result = SHELL_NOT_FOUND;
      break;
    }
    // The name is part of the data just read, so filtering has to wait until here. Dns is not
    // allocated yet, which is why freeing IfInfo and the record is enough.
    if (Name != nullptr && WideCompare(Name, iface->IfInfo->Name) != 0) {
      ListUnlink(&iface->Link);
      PoolFree(iface->IfInfo);
      PoolFree(iface);
      continue;
    }
    UINTN dnsSize = 0;
    EFI_STATUS s = cfg->GetData(cfg, Ip4Config2DataTypeDnsServer, &dnsSize, nullptr);
    // The same two-step read as above. EFI_NOT_FOUND, or success at size 0, means no servers:
    // DnsCount and Dns keep the zeros of the allocation.
    if (s == EFI_BUFFER_TOO_SMALL) {
      iface->Dns = static_cast<EFI_IPv4_ADDRESS*>(PoolAllocateZeroed(dnsSize));
      if (iface->Dns == nullptr || cfg->GetData(cfg, Ip4Config2DataTypeDnsServer, &dnsSize, iface->Dns) != EFI_SUCCESS) {
        result = SHELL_NOT_FOUND;
        break;
      }
      // Four bytes per address: a dnsSize of 8 gives two servers.
      iface->DnsCount = static_cast<UINT32>(dnsSize / sizeof(EFI_IPv4_ADDRESS));
    } else if (s != EFI_NOT_FOUND && s != EFI_SUCCESS) {
      result = SHELL_NOT_FOUND;
      break;
    }
    UINTN policySize = sizeof(UINT32);
    if (cfg->GetData(cfg, Ip4Config2DataTypePolicy, &policySize, &iface->Policy) != EFI_SUCCESS) {
      result = SHELL_NOT_FOUND;
      break;
    }
    // The first match ends the search, so a named list holds at most one record. If no name
    // matches, the result is SHELL_SUCCESS with an empty list, and the three operations each
    // report that themselves.
    if (Name != nullptr) break;
  }
  // The breaks above lead here too, so the handle buffer is freed on failure as well. Records
  // already linked stay in Head for the caller to free.
  PoolFree(handles);
  return result;
}

void PrintAddress(EFI_STRING_ID Id, const EFI_IPv4_ADDRESS& A) {
  NETWORK1_PRINT(Id, UINT32(A.Addr[0]), UINT32(A.Addr[1]), UINT32(A.Addr[2]), UINT32(A.Addr[3]));
}

void ListInterfaces(ListLink* Head) {
  // No return is needed: the loop below does not run on an empty list.
  if (ListIsEmpty(Head)) NETWORK1_PRINT(STR_IFCONFIG_INVALID_INTERFACE);
  for (ListLink* l = Head->ForwardLink; l != Head; l = l->ForwardLink) {
    auto* i = ListRecord<IfconfigInterface>(l, offsetof(IfconfigInterface, Link));
    EFI_IP4_CONFIG2_INTERFACE_INFO* info = i->IfInfo;
    NETWORK1_PRINT(STR_IFCONFIG_INFO_BREAK);
    NETWORK1_PRINT(STR_IFCONFIG_INFO_IF_NAME, info->Name);
    BOOLEAN media = TRUE;
    EFI_STATUS m = DetectMediaPresent(i->Handle, &media);
    // The probe's status is looked at first; media counts only when the probe did not fail.
    NETWORK1_PRINT(STR_IFCONFIG_INFO_MEDIA_STATE,
                   EFI_ERROR(m) ? u"Media state unknown" : (media ? u"Media present" : u"Media disconnected"));
    // Any policy other than DHCP is shown as manual.
    NETWORK1_PRINT(i->Policy == Ip4Config2PolicyDhcp ? STR_IFCONFIG_INFO_POLICY_DHCP : STR_IFCONFIG_INFO_POLICY_MAN);
    NETWORK1_PRINT(STR_IFCONFIG_INFO_MAC_ADDR_HEAD);
    // Bounded by the array as well as by the reported size, so a size larger than the array cannot
    // lead the loop past its end.
    for (UINT32 b = 0; b < info->HwAddressSize && b < sizeof info->HwAddress.Addr; ++b) {
      if (b != 0) NETWORK1_PRINT(STR_IFCONFIG_INFO_COLON);
      NETWORK1_PRINT(STR_IFCONFIG_INFO_MAC_ADDR_BODY, UINT32(info->HwAddress.Addr[b]));
    }
    NETWORK1_PRINT(STR_IFCONFIG_INFO_NEWLINE);
    NETWORK1_PRINT(STR_IFCONFIG_INFO_IP_ADDR_HEAD);
    PrintAddress(STR_IFCONFIG_INFO_IP_ADDR_BODY, info->StationAddress);
    NETWORK1_PRINT(STR_IFCONFIG_INFO_SUBNET_MASK_HEAD);
    PrintAddress(STR_IFCONFIG_INFO_IP_ADDR_BODY, info->SubnetMask);
    // The gateway shown is that of the default route, the one whose subnet and mask are both zero.
    // If there are several, the last one wins; if there is none, it prints as all zeros.
    EFI_IPv4_ADDRESS gateway = {};
    for (UINT32 r = 0; r < info->RouteTableSize; ++r) {
      const EFI_IP4_ROUTE_TABLE& e = info->RouteTable[r];
      static constexpr UINT8 kZero[4] = {};
      if (MemCompare(e.SubnetAddress.Addr, kZero, 4) == 0 && MemCompare(e.SubnetMask.Addr, kZero, 4) == 0)
        gateway = e.GatewayAddress;
    }
    NETWORK1_PRINT(STR_IFCONFIG_INFO_GATEWAY_HEAD);
    PrintAddress(STR_IFCONFIG_INFO_IP_ADDR_BODY, gateway);
    NETWORK1_PRINT(STR_IFCONFIG_ROUTES_SIZE, info->RouteTableSize);
    for (UINT32 r = 0; r < info->RouteTableSize; ++r) {
      const EFI_IP4_ROUTE_TABLE& e = info->RouteTable[r];
      NETWORK1_PRINT(STR_IFCONFIG_ROUTES_ENTRY_INDEX, r);
      const EFI_IPv4_ADDRESS* parts[] = {&e.SubnetAddress, &e.SubnetMask, &e.GatewayAddress};
      const CHAR16* labels[] = {u"Subnet ", u"Netmask", u"Gateway"};
      for (UINTN k = 0; k < 3; ++k)
        NETWORK1_PRINT(STR_IFCONFIG_SHOW_IP_ADDR, labels[k], UINT32(parts[k]->Addr[0]), UINT32(parts[k]->Addr[1]),
                       UINT32(parts[k]->Addr[2]), UINT32(parts[k]->Addr[3]));
    }
    NETWORK1_PRINT(STR_IFCONFIG_INFO_DNS_ADDR_HEAD);
    for (UINT32 d = 0; d < i->DnsCount; ++d) {
      PrintAddress(STR_IFCONFIG_INFO_DNS_ADDR_BODY, i->Dns[d]);
      NETWORK1_PRINT(STR_IFCONFIG_INFO_NEWLINE);
    }
  }
  NETWORK1_PRINT(STR_IFCONFIG_INFO_BREAK);
}

EFI_STATUS SetPolicy(EFI_IP4_CONFIG2_PROTOCOL* Cfg, EFI_IP4_CONFIG2_POLICY Policy) {
  // Copied into a UINT32 so that the size passed is four bytes, whatever type the enum has.
  UINT32 value = Policy;
  return Cfg->SetData(Cfg, Ip4Config2DataTypePolicy, sizeof value, &value);
}

SHELL_STATUS ClearInterfaces(ListLink* Head, const CHAR16* Name) {
  if (ListIsEmpty(Head)) NETWORK1_PRINT(STR_IFCONFIG_INVALID_INTERFACE);
  for (ListLink* l = Head->ForwardLink; l != Head; l = l->ForwardLink) {
    auto* i = ListRecord<IfconfigInterface>(l, offsetof(IfconfigInterface, Link));
    // A named interface goes to static first and then to DHCP, so DHCP is a real change even where
    // it was already the policy. If the static step fails, the || skips the DHCP step and the
    // error is reported. Without a name, only DHCP is set.
    if ((Name != nullptr && WideCompare(Name, i->IfInfo->Name) == 0 &&
         SetPolicy(i->IfCfg, Ip4Config2PolicyStatic) != EFI_SUCCESS) ||
        SetPolicy(i->IfCfg, Ip4Config2PolicyDhcp) != EFI_SUCCESS) {
      NETWORK1_PRINT(STR_GEN_ERR_AD, u"ifconfig");
      // Stops at the first refusal; interfaces handled before it keep their new policy.
      return SHELL_ACCESS_DENIED;
    }
  }
  return SHELL_SUCCESS;
}

// Puts the first byte highest, so masks and host parts can be compared as numbers: the bytes 1, 2,
// 3, 4 become 0x01020304.
UINT32 HostOrder(const UINT8* A) { return (UINT32(A[0]) << 24) | (UINT32(A[1]) << 16) | (UINT32(A[2]) << 8) | A[3]; }

// The gateway check: with a mask, neither 0 nor all ones, and (but for a /31) a host part that
// is neither zero nor all ones.
BOOLEAN GatewayValid(const UINT8* Mask, const UINT8* Gateway) {
  UINT32 mask = HostOrder(Mask), gateway = HostOrder(Gateway);
  // Without a mask there is no host part to check, so any gateway passes, zero included.
  if (mask == 0) return TRUE;
  if (gateway == 0 || gateway == 0xFFFFFFFF) return FALSE;
  // A /31 has only the host parts 0 and 1, and the test below would refuse both.
  if (mask == 0xFFFFFFFE) return TRUE;
  // With mask 0xFFFFFF00, a last byte of 1 gives host 0x01 and passes; 0 gives zero and 255 gives
  // 0xFF, which equals ~mask, and both are refused. With mask 0xFFFFFFFF the host part is always
  // 0, so no gateway passes.
  UINT32 host = gateway & ~mask;
  return host != 0 && host != (~mask);
}

// Runs as the event's notification while SetStatic is polling. Context is the flag on
// SetInterface's stack, volatile so that the polling loop reads it anew each time.
VOID EFIAPI SetFlag(EFI_EVENT, VOID* Context) { *static_cast<volatile BOOLEAN*>(Context) = TRUE; }

// The manual address, the wait for it when the stack applies it later, then the gateway.
SHELL_STATUS SetStatic(EFI_IP4_CONFIG2_PROTOCOL* Cfg, const UINT8* Address, const UINT8* Mask, const UINT8* Gateway,
                       EFI_EVENT Timer, EFI_EVENT Ready, volatile BOOLEAN* ReadyFlag) {
  // The policy has to come first: the protocol does not accept a manual address while DHCP is in
  // force.
  if (SetPolicy(Cfg, Ip4Config2PolicyStatic) != EFI_SUCCESS) {
    NETWORK1_PRINT(STR_GEN_ERR_AD, u"ifconfig");
    return SHELL_ACCESS_DENIED;
  }
  *ReadyFlag = FALSE;
  // Registered before the address is written, and after the flag is cleared, so that a signal
  // raised during SetData is not lost.
  if (Cfg->RegisterDataNotify(Cfg, Ip4Config2DataTypeManualAddress, Ready) != EFI_SUCCESS) {
    NETWORK1_PRINT(STR_IFCONFIG_SET_ADDR_FAILED);
    return SHELL_ACCESS_DENIED;
  }
  EFI_IP4_CONFIG2_MANUAL_ADDRESS manual = {};
  MemCopy(manual.Address.Addr, Address, 4);
  MemCopy(manual.SubnetMask.Addr, Mask, 4);
  EFI_STATUS s = Cfg->SetData(Cfg, Ip4Config2DataTypeManualAddress, sizeof manual, &manual);
  // EFI_NOT_READY means the address was taken but is still being applied. The status is set to
  // EFI_TIMEOUT beforehand, so only a raised flag turns it into success; a timer that cannot be
  // set counts as a failure.
  if (s == EFI_NOT_READY) {
    s = EFI_TIMEOUT;
    if (Bs()->SetTimer(Timer, TimerRelative, kManualAddressWait) == EFI_SUCCESS) {
      // CheckEvent answers EFI_NOT_READY until the timer fires, which limits the polling to the
      // five seconds.
      while (Bs()->CheckEvent(Timer) == EFI_NOT_READY) {
        if (*ReadyFlag) {
          s = EFI_SUCCESS;
          break;
        }
      }
      // Catches a flag raised between the loop's last look at it and the timer's expiry.
      if (*ReadyFlag) s = EFI_SUCCESS;
      Bs()->SetTimer(Timer, TimerCancel, 0);
    }
  }
  // Done on success and failure alike, because SetInterface closes this event later and it must
  // not still be registered then.
  Cfg->UnregisterDataNotify(Cfg, Ip4Config2DataTypeManualAddress, Ready);
  if (s != EFI_SUCCESS) {
    NETWORK1_PRINT(STR_IFCONFIG_SET_ADDR_FAILED);
    return SHELL_ACCESS_DENIED;
  }
  UINT8 gateway[4];
  MemCopy(gateway, Gateway, 4);
  // The gateway is written only once the address is in force. If this fails, the new policy and
  // address stay in place.
  if (Cfg->SetData(Cfg, Ip4Config2DataTypeGateway, sizeof gateway, gateway) != EFI_SUCCESS) {
    NETWORK1_PRINT(STR_IFCONFIG_SET_ADDR_FAILED);
    return SHELL_ACCESS_DENIED;
  }
  return SHELL_SUCCESS;
}

SHELL_STATUS SetDns(EFI_IP4_CONFIG2_PROTOCOL* Cfg, CHAR16* const* Words, UINTN Count) {
  // Count is 0 when "dns" is the last word. Asking for at least one entry keeps a null result
  // meaning out of memory.
  auto* list = static_cast<EFI_IPv4_ADDRESS*>(PoolAllocateZeroed((Count != 0 ? Count : 1) * sizeof(EFI_IPv4_ADDRESS)));
  if (list == nullptr) {
    NETWORK1_PRINT(STR_GEN_OUT_MEM, u"ifconfig");
    return SHELL_OUT_OF_RESOURCES;
  }
  SHELL_STATUS result = SHELL_SUCCESS;
  for (UINTN i = 0; i < Count && result == SHELL_SUCCESS; ++i) {
    if (TextToIpv4Address(Words[i], list[i].Addr) != EFI_SUCCESS) {
      NETWORK1_PRINT(STR_IFCONFIG_INVALID_IPADDRESS, Words[i]);
      result = SHELL_INVALID_PARAMETER;
    }
  }
  // Written in one call after all the words have parsed, so one bad address leaves the configured
  // servers as they were.
  if (result == SHELL_SUCCESS && Cfg->SetData(Cfg, Ip4Config2DataTypeDnsServer, Count * sizeof(EFI_IPv4_ADDRESS), list) != EFI_SUCCESS) {
    NETWORK1_PRINT(STR_GEN_ERR_AD, u"ifconfig");
    result = SHELL_ACCESS_DENIED;
  }
  PoolFree(list);
  return result;
}

SHELL_STATUS SetInterface(ListLink* Head, CHAR16* const* Words, UINTN Count) {
  if (ListIsEmpty(Head)) {
    NETWORK1_PRINT(STR_IFCONFIG_INVALID_INTERFACE);
    return SHELL_INVALID_PARAMETER;
  }
  // The name given with "-s" limits the list to one record, so the first is the one to set.
  auto* iface = ListRecord<IfconfigInterface>(Head->ForwardLink, offsetof(IfconfigInterface, Link));
  EFI_IP4_CONFIG2_PROTOCOL* cfg = iface->IfCfg;
  gIfconfigSeenBits = 0;
  gIfconfigConflictBits = 0;
  // The notify event holds this variable's address, so the event has to be closed before the
  // function returns.
  volatile BOOLEAN ready = FALSE;
  EFI_EVENT timer = nullptr, notify = nullptr;
  if (Bs()->CreateEvent(EVT_TIMER, TPL_CALLBACK, nullptr, nullptr, &timer) != EFI_SUCCESS ||
      Bs()->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_NOTIFY, SetFlag, const_cast<BOOLEAN*>(&ready), &notify) != EFI_SUCCESS) {
    // If the second creation failed, the timer already exists and is closed here.
    if (timer != nullptr) Bs()->CloseEvent(timer);
    NETWORK1_PRINT(STR_GEN_ERR_AD, u"ifconfig");
    return SHELL_ACCESS_DENIED;
  }
  SHELL_STATUS result = SHELL_SUCCESS;
  // No step in the loop header, because each word uses up a different number: "dhcp" one, "static"
  // four, "dns" all that are left.
  for (UINTN i = 0; i < Count && result == SHELL_SUCCESS;) {
    const CHAR16* word = Words[i];
    UINT32 check = IfconfigCheckWord(word);
    if (check == 3 && ShellLibEqualNoCase(word, u"PERMANENT")) {
      NETWORK1_PRINT(STR_IFCONFIG_UNSUPPORTED_OPTION, u"PERMANENT");
      break;
    }
    // A refused word is reported and skipped alone, without changing result. After "dhcp", a
    // "static" is a conflict, and the addresses behind it are then checked as words and reported
    // as unknown.
    if (check != 0) {
      NETWORK1_PRINT(check == 1 ? STR_IFCONFIG_DUPLICATE_COMMAND
                                : (check == 2 ? STR_IFCONFIG_CONFLICT_COMMAND : STR_IFCONFIG_UNKNOWN_COMMAND),
                     word);
      ++i;
      continue;
    }
    if (WideCompare(word, u"dhcp") == 0) {
      if (SetPolicy(cfg, Ip4Config2PolicyDhcp) != EFI_SUCCESS) {
        NETWORK1_PRINT(STR_GEN_ERR_AD, u"ifconfig");
        result = SHELL_ACCESS_DENIED;
      }
      ++i;
    } else if (WideCompare(word, u"static") == 0) {
      // Address, mask and gateway, in the order they are typed.
      UINT8 parts[3][4];
      for (UINTN k = 0; k < 3 && result == SHELL_SUCCESS; ++k) {
        // With "static" at 0 and only one address behind it, Count is 2: k = 0 reads word 1, and k
        // = 1 would need word 2 and stops here.
        if (i + 1 + k >= Count) {
          NETWORK1_PRINT(STR_IFCONFIG_LACK_COMMAND);
          result = SHELL_INVALID_PARAMETER;
        } else if (TextToIpv4Address(Words[i + 1 + k], parts[k]) != EFI_SUCCESS) {
          NETWORK1_PRINT(STR_IFCONFIG_INVALID_IPADDRESS, Words[i + 1 + k]);
          result = SHELL_INVALID_PARAMETER;
        }
      }
      if (result == SHELL_SUCCESS && !GatewayValid(parts[1], parts[2])) {
        NETWORK1_PRINT(STR_IFCONFIG_INVALID_GATEWAY, Words[i + 3]);
        result = SHELL_INVALID_PARAMETER;
      }
      // Reached only when all three addresses have parsed and the gateway fits the mask, so bad
      // input changes nothing on the interface.
      if (result == SHELL_SUCCESS) result = SetStatic(cfg, parts[0], parts[1], parts[2], timer, notify, &ready);
      i += 4;
    } else {  // dns: the rest of the words
      result = SetDns(cfg, Words + i + 1, Count - i - 1);
      break;
    }
  }
  // The loop is left only by its condition or by break, so both events are closed on each path
  // from there.
  Bs()->CloseEvent(notify);
  Bs()->CloseEvent(timer);
  return result;
}

}  // namespace

SHELL_STATUS IfconfigCommand(EFI_HANDLE, EFI_SYSTEM_TABLE*) {
  ShellLibraryReinit();
  ParameterPackage* package = nullptr;
  CHAR16* problem = nullptr;
  EFI_STATUS parsed = ParseCommandArguments(kIfconfigOptions, &package, &problem, TRUE, FALSE);
  if (parsed != EFI_SUCCESS) {
    if (parsed == EFI_VOLUME_CORRUPTED && problem != nullptr) {
      NETWORK1_PRINT(STR_GEN_PARAM_INV, u"ifconfig", problem);
      PoolFree(problem);
      ParameterPackageFree(package);
      return SHELL_INVALID_PARAMETER;
    }
    PoolFree(problem);
    ParameterPackageFree(package);
    return SHELL_SUCCESS;
  }
  const BOOLEAN list = ParamOptionPresent(package, u"-l"), clear = ParamOptionPresent(package, u"-r"),
                set = ParamOptionPresent(package, u"-s");
  // The default for the branches below that only print a message; the others overwrite it.
  SHELL_STATUS result = SHELL_INVALID_PARAMETER;
  CHAR16* name = nullptr;
  CHAR16* words = nullptr;   // the "-s" value, split in place
  CHAR16** argv = nullptr;  // its words after the name
  UINTN argc = 0;
  ListLink interfaces;
  // Initialised before any option is judged, so that FreeInterfaces at the end has a valid empty
  // list even if nothing was collected.
  ListInitHead(&interfaces);
  // Stays or returns to 0 on each failing branch, and so keeps CollectInterfaces and the
  // operations from running.
  UINT32 op = 0;
  if (ParamOptionPresent(package, u"-c")) {
    NETWORK1_PRINT(STR_IFCONFIG_UNSUPPORTED_OPTION, u"-c");
  } else if (!list && !clear && !set) {
    NETWORK1_PRINT(STR_IFCONFIG_LACK_OPTION);
  } else if ((clear && set) || (clear && list) || (set && list)) {
    NETWORK1_PRINT(STR_GEN_PARAM_CON, u"ifconfig");
  } else if (list || clear) {
    op = list ? IfconfigList : IfconfigClear;
    const CHAR16* value = ParamOptionValue(package, list ? u"-l" : u"-r");
    // "-l" and "-r" may come without a value; name then stays null and selects all interfaces.
    if (value != nullptr && (name = WideDuplicate(value)) == nullptr) {
      NETWORK1_PRINT(STR_GEN_OUT_MEM, u"ifconfig");
      op = 0;
      result = SHELL_OUT_OF_RESOURCES;
    }
  } else {
    const CHAR16* value = ParamOptionValue(package, u"-s");
    if (value == nullptr) {
      NETWORK1_PRINT(STR_IFCONFIG_LACK_INTERFACE);
    } else if (value[0] == 0 || (words = WideDuplicate(value)) == nullptr ||
               (argv = static_cast<CHAR16**>(PoolAllocateZeroed((WideLength(value) + 1) * sizeof(CHAR16*)))) == nullptr) {
      NETWORK1_PRINT(STR_GEN_OUT_MEM, u"ifconfig");
      result = SHELL_OUT_OF_RESOURCES;
    } else {
      // Each blank ends a word: two in a row give an empty one.
      CHAR16* p = words;
      name = WideDuplicate(words);
      for (; *p != 0 && *p != u' '; ++p) {}
      // The copy of the whole value is cut at its first blank: for "eth0 dhcp", p stops at offset
      // 4, name becomes "eth0" and the loop below sets argv[0] to "dhcp".
      if (name != nullptr) name[p - words] = 0;
      while (*p == u' ') {
        *p++ = 0;
        // Each entry uses up one blank of the value, so argc stays within the WideLength(value) +
        // 1 slots. The entries point into words, which must live as long as argv is used.
        argv[argc++] = p;
        for (; *p != 0 && *p != u' '; ++p) {}
      }
      if (name == nullptr) {
        NETWORK1_PRINT(STR_GEN_OUT_MEM, u"ifconfig");
        result = SHELL_OUT_OF_RESOURCES;
      } else if (argc == 0) {
        NETWORK1_PRINT(STR_IFCONFIG_LACK_COMMAND);
      } else {
        op = IfconfigSet;
      }
    }
  }
  if (op != 0) {
    // On failure the list may be partly filled; no operation runs on it, and it is freed below.
    result = CollectInterfaces(name, &interfaces);
    if (result == SHELL_SUCCESS) {
      if (op == IfconfigList) {
        ListInterfaces(&interfaces);
      } else if (op == IfconfigClear) {
        result = ClearInterfaces(&interfaces, name);
      } else {
        result = SetInterface(&interfaces, argv, argc);
      }
    }
  }
  FreeInterfaces(&interfaces);
  PoolFree(argv);
  PoolFree(words);
  PoolFree(name);
  ParameterPackageFree(package);
  return result;
}
