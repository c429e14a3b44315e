// The iSCSI Boot Firmware Table: which NICs, addresses, targets and CHAP credentials the
// firmware used, for the operating system to go on with. Rebuilt from every started
// controller after each Start and Stop.
#include "network/iscsi/IscsiInternal.h"
#include "support/base/Memory.h"
#include "support/base/String.h"
#include "support/net/NicHelpers.h"
#include "support/uefi/DevicePathHelpers.h"
#include "support/uefi/ImageContext.h"
#include "support/uefi/Pool.h"
#include "support/uefi/Protocols.h"
#include "support/uefi/UefiLib.h"
#include "uefi/Protocol/AcpiTable.h"
#include "uefi/Protocol/PciIo.h"

namespace {

// Describes the started iSCSI NICs to the operating system in one 2048-byte ACPI table.
// PublishBootFirmwareTable takes the OEM ids from the ACPI root table, removes the table it
// installed before, collects one IbftNic per tagged controller and installs what IbftFill returns.
// Inside the table, fixed structures grow from the front while strings are stacked downward from
// the end, and a NIC is added only if the two do not meet. The table key and its flag persist
// between calls, so each call replaces the table of the last one.
EFI_BOOT_SERVICES* Bs() { return gImage.BootServices; }

constexpr UINT8 kIdControl = 1, kIdInitiator = 2, kIdNic = 3, kIdTarget = 4;
// These are the lengths written into the structures. Their spacing is rounded up to multiples of
// 8: 74 becomes 80, 102 becomes 104 and 54 becomes 56, so one NIC with its target takes 160 bytes.
constexpr UINT32 kNicLength = 102, kTargetLength = 54, kInitiatorLength = 74;

// The driver's one installed table.
UINTN gTableKey;
// gTableKey means something only while this is TRUE.
BOOLEAN gTableInstalled;

VOID Put16(UINT8* P, UINT16 V) { P[0] = UINT8(V); P[1] = UINT8(V >> 8); }

VOID StructureHeader(UINT8* P, UINT8 Id, UINT16 Length, UINT8 Index, UINT8 Flags) {
  P[0] = Id;
  P[1] = 1;
  Put16(P + 2, Length);
  P[4] = Index;
  P[5] = Flags;
}

// Ten bytes, then two 16-bit offsets per NIC. There is room for at least two NICs: one or two give
// 18, three give 22.
UINT32 ControlLength(UINTN Count) { return Count <= 2 ? 18 : UINT32(10 + 4 * Count); }
// The control structure is padded to a multiple of 8. One NIC gives 48 + 24 = 72 here, its NIC
// structure at 152 and its target at 256.
UINT32 InitiatorOffset(UINTN Count) { return ISCSI_IBFT_HEADER_SIZE + ((ControlLength(Count) + 7) & ~UINT32(7)); }
UINT32 NicOffset(UINTN Count, UINTN I) { return InitiatorOffset(Count) + 80 + UINT32(160 * I); }

struct Text {
  const CHAR8* Bytes;
  UINT16 Length;
};

// The result borrows the session's bytes. Room caps the length, so a field without a terminator is
// not read past its end.
Text Bounded(const CHAR8* Bytes, UINTN Room) { return {Bytes, UINT16(AsciiLengthBoundedRaw(Bytes, Room))}; }

}  // namespace

UINT8 IscsiNetmaskPrefix(const UINT8* Mask) {
  const UINT32 M = UINT32(Mask[0]) << 24 | UINT32(Mask[1]) << 16 | UINT32(Mask[2]) << 8 | Mask[3];
  // Ones after the first zero make no prefix.
  UINT8 Bits = 0;
  while (Bits < 32 && (M >> (31 - Bits) & 1)) ++Bits;
  const UINT32 Prefix = Bits == 0 ? 0 : ~UINT32(0) << (32 - Bits);
  return M == Prefix ? Bits : 0;
}

VOID IbftIpv4Mapped(const UINT8* Ipv4, UINT8* Out) {
  MemZero(Out, 16);
  Out[10] = Out[11] = 0xFF;
  MemCopy(Out + 12, Ipv4, 4);
}

BOOLEAN IbftPutString(UINT8* Table, UINT32* Heap, UINT32 Floor, const CHAR8* Bytes, UINT16 Length, UINT8* Field) {
  // The first comparison keeps the unsigned subtraction from wrapping. With the heap at 2048, a
  // string of 10 bytes goes to 2037 and its terminator to 2047; the recorded length leaves the
  // terminator out.
  if (*Heap < Floor || *Heap - Floor < UINT32(Length) + 1) return FALSE;
  *Heap -= UINT32(Length) + 1;
  MemCopy(Table + *Heap, Bytes, Length);
  Table[*Heap + Length] = 0;
  Put16(Field, Length);
  Put16(Field + 2, UINT16(*Heap));
  return TRUE;
}

namespace {

// Expects a zeroed table and returns how many NICs were filled. Slots is first cut to what the
// structures alone allow: 11 NICs end at 1942, 12 would end at 2110. All offsets derive from
// Slots, so it must not change once the control structure is written.
UINTN FillStructures(UINT8* Table, const UINT8* OemId, const UINT8* OemTableId, const IbftNic* Nics, UINTN Count) {
  // As many structures as the table holds at all; strings decide below how many are filled.
  UINTN Slots = Count;
  while (Slots > 0 && NicOffset(Slots, Slots - 1) + 104 + kTargetLength > ISCSI_IBFT_SIZE) --Slots;
  MemCopy(Table, "iBFT", 4);
  const UINT32 Length = ISCSI_IBFT_SIZE;
  MemCopy(Table + 4, &Length, 4);
  Table[8] = 1;
  // The checksum at byte 9 stays zero until IbftFill has the finished contents.
  MemCopy(Table + 10, OemId, 6);
  MemCopy(Table + 16, OemTableId, 8);

  UINT8* Control = Table + ISCSI_IBFT_HEADER_SIZE;
  StructureHeader(Control, kIdControl, UINT16(ControlLength(Slots)), 0, 0);
  const UINT32 InitAt = InitiatorOffset(Slots);
  Put16(Control + 8, UINT16(InitAt));
  UINT8* Init = Table + InitAt;
  StructureHeader(Init, kIdInitiator, kInitiatorLength, 0, 3);
  UINT32 Heap = ISCSI_IBFT_SIZE;
  // With no slots there is no Nics[0] to take the initiator name from.
  if (Slots == 0) return 0;
  const IscsiSession* First = Nics[0].Session;
  // The stored size counts the terminator. Testing for zero keeps the subtraction from wrapping,
  // and the next line caps the length at 223.
  const UINTN NameRoom = First->InitiatorNameSize > 0 ? UINTN(First->InitiatorNameSize - 1) : 0;
  const Text Name = Bounded(First->InitiatorName, NameRoom < ISCSI_NAME_MAX_SIZE ? NameRoom : ISCSI_NAME_MAX_SIZE - 1);
  // The single initiator name comes from the first session and is placed before any NIC. Its floor
  // is the end of the first NIC's structures, so it cannot take their space.
  if (!IbftPutString(Table, &Heap, NicOffset(Slots, 0) + 104 + kTargetLength, Name.Bytes, Name.Length, Init + 70))
    return 0;

  UINTN Filled = 0;
  for (; Filled < Slots; ++Filled) {
    const IbftNic& N = Nics[Filled];
    const IscsiSession* S = N.Session;
    const UINT8 Chap = S->AuthConfig.CHAPType;
    // The order matches the string fields of the target structure, which start at byte 34 and take
    // 4 bytes each: target name at 34, CHAP name at 38, up to the reverse secret at 50. That fills
    // the 54 bytes exactly.
    const Text Strings[5] = {
        Bounded(S->Config.TargetName, ISCSI_NAME_MAX_SIZE - 1),
        Bounded(S->AuthConfig.CHAPName, ISCSI_CHAP_NAME_SIZE - 1),
        Bounded(S->AuthConfig.CHAPSecret, ISCSI_CHAP_SECRET_SIZE - 1),
        Bounded(S->AuthConfig.ReverseCHAPName, ISCSI_CHAP_NAME_SIZE - 1),
        Bounded(S->AuthConfig.ReverseCHAPSecret, ISCSI_CHAP_SECRET_SIZE - 1),
    };
    // One-way CHAP adds its name and secret to the target name, mutual CHAP also the reverse pair.
    // Unused fields keep length and offset zero.
    const UINTN Used = Chap == ISCSI_CHAP_NONE ? 1 : (Chap == ISCSI_CHAP_UNI ? 3 : 5);
    const UINT32 NicAt = NicOffset(Slots, Filled), TargetAt = NicAt + 104;
    // A NIC whose strings would reach its own structures is left out, and so are the rest:
    // nothing is written past the table nor strings over structures.
    UINT32 Need = 0;
    for (UINTN I = 0; I < Used; ++I) Need += UINT32(Strings[I].Length) + 1;
    // All strings of the NIC are measured together before anything of it is written, so no
    // half-filled NIC remains and the IbftPutString calls below cannot run out of room.
    if (Heap < TargetAt + kTargetLength || Heap - (TargetAt + kTargetLength) < Need) break;

    UINT8* Nic = Table + NicAt;
    StructureHeader(Nic, kIdNic, kNicLength, UINT8(Filled), 7);
    IbftIpv4Mapped(S->Config.LocalIp, Nic + 6);
    Nic[22] = IscsiNetmaskPrefix(S->Config.SubnetMask);
    Nic[23] = S->Config.InitiatorInfoFromDhcp ? 3 : 1;
    IbftIpv4Mapped(S->Config.Gateway, Nic + 24);
    IbftIpv4Mapped(S->PrimaryDns, Nic + 40);
    IbftIpv4Mapped(S->SecondaryDns, Nic + 56);
    IbftIpv4Mapped(S->DhcpServer, Nic + 72);
    Put16(Nic + 88, N.VlanId);
    MemCopy(Nic + 90, N.Mac, 6);
    Put16(Nic + 96, N.PciLocation);

    UINT8* Target = Table + TargetAt;
    StructureHeader(Target, kIdTarget, kTargetLength, UINT8(Filled), 3);
    IbftIpv4Mapped(S->Config.TargetIp, Target + 6);
    Put16(Target + 22, S->Config.TargetPort);
    MemCopy(Target + 24, S->Config.BootLun, 8);
    Target[32] = Chap;
    // Ties the target to the NIC structure with the same index.
    Target[33] = UINT8(Filled);
    const UINT32 Floor = TargetAt + kTargetLength;
    for (UINTN I = 0; I < Used; ++I) IbftPutString(Table, &Heap, Floor, Strings[I].Bytes, Strings[I].Length, Target + 34 + 4 * I);
    // The offsets are entered once both structures are complete. NIC 1 uses control bytes 14 and
    // 16; slots that were not filled keep zero offsets.
    Put16(Control + 10 + 4 * Filled, UINT16(NicAt));
    Put16(Control + 12 + 4 * Filled, UINT16(TargetAt));
  }
  return Filled;
}

}  // namespace

UINTN IbftFill(UINT8* Table, const UINT8* OemId, const UINT8* OemTableId, const IbftNic* Nics, UINTN Count) {
  // Clearing first matters: reserved bytes, unused strings and unfilled slots are never written
  // later and have to read as zero.
  MemZero(Table, ISCSI_IBFT_SIZE);
  const UINTN Filled = FillStructures(Table, OemId, OemTableId, Nics, Count);
  UINT8 Sum = 0;
  for (UINT32 I = 0; I < ISCSI_IBFT_SIZE; ++I) Sum = UINT8(Sum + Table[I]);
  // Makes all bytes add up to zero modulo 256: a sum of 0x30 stores 0xD0, and a sum of 0 stores 0.
  // Byte 9 was zero while summing, so the table must not be changed after this.
  Table[9] = UINT8(0x100 - Sum);
  return Filled;
}

namespace {

// Finds the PCI device at or above the NIC on its device path. Bus 3, device 5, function 1 gives
// 0x0329; the segment is not encoded. Any failure gives 0, which is also the value of bus 0,
// device 0, function 0.
UINT16 PciLocation(EFI_HANDLE Controller) {
  EFI_DEVICE_PATH_PROTOCOL* Path = HandleDevicePath(Controller);
  if (Path == nullptr) return 0;
  EFI_HANDLE Pci = nullptr;
  // LocateDevicePath moves Path past the part it matched; only this local pointer changes.
  if (EFI_ERROR(Bs()->LocateDevicePath(&ProtocolGuid<EFI_PCI_IO_PROTOCOL>, &Path, &Pci))) return 0;
  VOID* Iface = nullptr;
  if (EFI_ERROR(Bs()->HandleProtocol(Pci, &ProtocolGuid<EFI_PCI_IO_PROTOCOL>, &Iface)) || Iface == nullptr) return 0;
  auto* PciIo = static_cast<EFI_PCI_IO_PROTOCOL*>(Iface);
  UINTN Segment = 0, Bus = 0, Device = 0, Function = 0;
  if (EFI_ERROR(PciIo->GetLocation(PciIo, &Segment, &Bus, &Device, &Function))) return 0;
  return UINT16((Bus & 0xFF) << 8 | (Device & 0x1F) << 3 | (Function & 7));
}

}  // namespace

VOID PublishBootFirmwareTable(EFI_HANDLE Image) {
  EFI_ACPI_TABLE_PROTOCOL* Acpi = ProtocolFind<EFI_ACPI_TABLE_PROTOCOL>();
  if (Acpi == nullptr) return;
  VOID* Found = nullptr;
  if (EFI_ERROR(SystemConfigTableFind(&EFI_ACPI_20_TABLE_GUID, &Found)) &&
      EFI_ERROR(SystemConfigTableFind(&EFI_ACPI_10_TABLE_GUID, &Found)))
    return;
  const auto* Rsdp = static_cast<const EFI_ACPI_ROOT_SYSTEM_DESCRIPTION_POINTER*>(Found);
  const EFI_ACPI_DESCRIPTION_HEADER* Root = nullptr;
  // The XSDT address exists only from revision 2 of the root pointer on, so the revision is tested
  // before that field is read.
  if (Rsdp->Revision >= 2 && Rsdp->XsdtAddress != 0)
    Root = reinterpret_cast<const EFI_ACPI_DESCRIPTION_HEADER*>(UINTN(Rsdp->XsdtAddress));
  else if (Rsdp->RsdtAddress != 0)
    Root = reinterpret_cast<const EFI_ACPI_DESCRIPTION_HEADER*>(UINTN(Rsdp->RsdtAddress));
  if (Root == nullptr) return;
  // The ids are taken now: uninstalling our old table may rebuild the root table elsewhere.
  UINT8 OemId[6], OemTableId[8];
  MemCopy(OemId, Root->OemId, 6);
  MemCopy(OemTableId, &Root->OemTableId, 8);
  Root = nullptr;
  if (gTableInstalled) {
    // If the old table cannot be removed, key and flag stay as they are and no second table is
    // installed; the next call tries again.
    if (EFI_ERROR(Acpi->UninstallAcpiTable(Acpi, gTableKey))) return;
    gTableInstalled = FALSE;
  }
  EFI_HANDLE* Handles = nullptr;
  UINTN Count = 0;
  // The old table is already gone at this point, so leaving here when no controller is tagged
  // means no table is published.
  if (EFI_ERROR(Bs()->LocateHandleBuffer(ByProtocol, const_cast<EFI_GUID*>(&ISCSI_CONTROLLER_TAG_GUID), nullptr, &Count,
                                         &Handles)) ||
      Count == 0) {
    if (Handles != nullptr) Bs()->FreePool(Handles);
    return;
  }
  auto* Table = static_cast<UINT8*>(PoolAllocateZeroed(2 * ISCSI_IBFT_SIZE));
  auto* Nics = static_cast<IbftNic*>(PoolAllocateZeroed(sizeof(IbftNic) * Count));
  if (Table != nullptr && Nics != nullptr) {
    UINTN Known = 0;
    for (; Known < Count; ++Known) {
      VOID* Tag = nullptr;
      // The first handle that cannot be used ends the collection, so entries 0 to Known - 1 are
      // complete and without gaps. GET_PROTOCOL needs no matching close.
      if (EFI_ERROR(Bs()->OpenProtocol(Handles[Known], &ISCSI_CONTROLLER_TAG_GUID, &Tag, Image, Handles[Known],
                                       EFI_OPEN_PROTOCOL_GET_PROTOCOL)))
        break;
      // The tag interface is the address of TagAnchor inside the driver context, so subtracting
      // its offset gives the context. The signature is checked before the rest is used.
      auto* C = reinterpret_cast<IscsiDriverContext*>(static_cast<UINT8*>(Tag) - offsetof(IscsiDriverContext, TagAnchor));
      if (C->Signature != ISCSI_DRIVER_CONTEXT_SIGNATURE) break;
      IbftNic& N = Nics[Known];
      N.Session = &C->Session;
      EFI_MAC_ADDRESS Mac{};
      UINTN MacSize = 0;
      // If the query fails, the address stays zero from the zeroed allocation and the NIC is still
      // listed.
      if (!EFI_ERROR(QueryNicMacAddress(Handles[Known], Image, &Mac, &MacSize))) MemCopy(N.Mac, Mac.Addr, 6);
      N.VlanId = QueryNicVlanId(Handles[Known]);
      N.PciLocation = PciLocation(Handles[Known]);
    }
    if (Known > 0 && IbftFill(Table, OemId, OemTableId, Nics, Known) > 0) {
      // InstallAcpiTable makes its own copy, so the buffer can be freed below. The flag is set
      // only on success, since only then is there a key to uninstall by.
      if (!EFI_ERROR(Acpi->InstallAcpiTable(Acpi, Table, ISCSI_IBFT_SIZE, &gTableKey))) gTableInstalled = TRUE;
    }
  }
  PoolFree(Nics);
  PoolFree(Table);
  Bs()->FreePool(Handles);
}
