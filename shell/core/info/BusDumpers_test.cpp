// The PCI root bridge, PCI I/O and USB I/O dumpers against fake instances.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "shell/core/info/testing/InfoFixture.h"
#include "uefi/Protocol/PciIo.h"
#include "uefi/Protocol/PciRootBridgeIo.h"
#include "uefi/Protocol/UsbIo.h"

namespace {

using infotest::InfoTest;
using infotest::Take;

class BusDumperTest : public InfoTest {
 protected:
  // Runs the dumper registered for guid on handle and gives its text for comparison. The tests
  // expect u"<null>" wherever a dump has no text to show.
  std::u16string Dump(EFI_HANDLE handle, const EFI_GUID& guid, BOOLEAN verbose) {
    return Take(ProtocolDumpByGuid(handle, &guid, verbose));
  }
};

// ---- PCI root bridge ----

// Each fake starts with its protocol, so This leads back to the fake.
struct FakeRootBridge {
  EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL Protocol;
  bool AttributesFail;
  std::vector<UINT8>* Resources;  // nullptr: Configuration fails
};

// On failure neither output is written, so a dumper that ignored the status would print its own
// leftovers. The two values differ so that swapping Supports and Attributes would show in the
// text.
EFI_STATUS EFIAPI FakeGetAttributes(EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL* This, UINT64* Supports, UINT64* Attributes) {
  if (reinterpret_cast<FakeRootBridge*>(This)->AttributesFail) return EFI_UNSUPPORTED;
  *Supports = 0x7F;
  *Attributes = 0x30;
  return EFI_SUCCESS;
}

// Hands out the vector's own bytes, not a copy. The list must therefore stay alive and unchanged
// while a dump runs, and the dumper must not free it.
EFI_STATUS EFIAPI FakeConfiguration(EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL* This, VOID** Resources) {
  std::vector<UINT8>* r = reinterpret_cast<FakeRootBridge*>(This)->Resources;
  if (r == nullptr) return EFI_UNSUPPORTED;
  *Resources = r->data();
  return EFI_SUCCESS;
}

// Appends one QWORD address space descriptor. Len counts the bytes after the 3-byte header, so the
// default 0x2B (43) matches the 46-byte structure exactly. Fields without a parameter stay zero.
void PutQword(std::vector<UINT8>& out, UINT8 type, UINT8 flags, UINT64 min, UINT64 max, UINT64 gran,
              UINT16 length = 0x2B) {
  EFI_ACPI_ADDRESS_SPACE_DESCRIPTOR d = {};
  d.Desc = ACPI_ADDRESS_SPACE_DESCRIPTOR;
  d.Len = length;
  d.ResType = type;
  d.SpecificFlag = flags;
  d.AddrSpaceGranularity = gran;
  d.AddrRangeMin = min;
  d.AddrRangeMax = max;
  const auto* bytes = reinterpret_cast<const UINT8*>(&d);
  out.insert(out.end(), bytes, bytes + sizeof(d));
  // With length 0x30 this adds 5 filler bytes, so the next descriptor starts at offset 51 instead
  // of 46. A walk that advanced by the structure size would land on 0xA5, which is no descriptor
  // tag, and lose the rows that follow.
  if (length > 0x2B) out.insert(out.end(), length - 0x2B, 0xA5);  // optional resource source
}

// The second byte is the end tag's checksum; ACPI treats zero there as a checksum that passed.
void PutEnd(std::vector<UINT8>& out) { out.insert(out.end(), {ACPI_END_TAG_DESCRIPTOR, 0}); }

TEST_F(BusDumperTest, PciRootBridgeIo) {
  // These two lines come from plain protocol fields, so they are expected even when both fake
  // calls fail. The %H and %N highlight marks are part of the compared text.
  const std::u16string head = u"  ParentHandle..: %H1234%N\r\n  Segment #.....: %H1%N\r\n";
  const std::u16string attributes = u"  Attributes....: %H30%N\r\n  Supports......: %H7F%N\r\n";
  // There is no line break after the rule: each row brings its own in front, so a list without
  // rows ends right here.
  const std::u16string title =
      u"   Type  Flag  Base              Limit             Gran\r\n"
      u"   ====  ====  ================  ================  ====";
  // The granularity is printed in hexadecimal: the 32 passed to PutQword appears as 20.
  const std::u16string mem = u"\r\n   MEM : %H0C    00000000C0000000  00000000DFFFFFFF  20%N";
  const std::u16string io = u"\r\n   IO  : %H00    0000000000001000  000000000000FFFF  00%N";
  const std::u16string bus = u"\r\n   BUS : %H00    0000000000000000  00000000000000FF  00%N";

  std::vector<UINT8> full, longer, badLength, otherTag, unknownType;
  PutQword(full, 0, 0x0C, 0xC0000000, 0xDFFFFFFF, 32);
  PutQword(full, 1, 0, 0x1000, 0xFFFF, 0);
  PutQword(full, 2, 0, 0, 0xFF, 0);
  PutEnd(full);
  PutQword(longer, 0, 0x0C, 0xC0000000, 0xDFFFFFFF, 32, 0x2B + 5);  // stepped over whole
  PutQword(longer, 2, 0, 0, 0xFF, 0);
  PutEnd(longer);
  // A second descriptor that is only a header with too small a length: the buffer ends there,
  // so reading any field of it would leave the allocation.
  PutQword(badLength, 1, 0, 0x1000, 0xFFFF, 0);
  badLength.insert(badLength.end(), {ACPI_ADDRESS_SPACE_DESCRIPTOR, 0x10, 0x00});
  PutQword(otherTag, 2, 0, 0, 0xFF, 0);
  // Neither this list nor badLength gets an end tag. The walk has to stop at the odd entry itself,
  // keeping the rows already printed; going on would run past the vector.
  otherTag.insert(otherTag.end(), {0x87, 0x17, 0x00});  // a DWORD descriptor ends the walk
  // 0xC0 lies in the range ACPI leaves to vendors. The expected row has no type label and no
  // separator, but the flag and the address columns are still printed.
  PutQword(unknownType, 0xC0, 0, 0x1000, 0xFFFF, 0);
  PutEnd(unknownType);
  std::vector<UINT8> justEnd;
  PutEnd(justEnd);

  // Expected is the verbose text only; the brief text is the same in every case. A null Resources
  // makes FakeConfiguration fail, and then the table title must be absent too, whereas an empty
  // list still shows it.
  struct Case {
    const char* Name;
    bool AttributesFail;
    std::vector<UINT8>* Resources;
    std::u16string Expected;
  } cases[] = {
      {"all", false, &full, head + attributes + title + mem + io + bus},
      {"no attributes, no resources", true, nullptr, head},
      {"empty list", false, &justEnd, head + attributes + title},
      {"long descriptor", false, &longer, head + attributes + title + mem + bus},
      {"short length", false, &badLength, head + attributes + title + io},
      {"other tag", false, &otherTag, head + attributes + title + bus},
      {"vendor type", false, &unknownType, head + attributes + title +
                                               u"\r\n%H00    0000000000001000  000000000000FFFF  00%N"},
  };
  for (Case& c : cases) {
    // Zeroing leaves the other protocol members null, so a dumper that called anything beyond the
    // two functions set below would crash the test.
    FakeRootBridge fake = {};
    fake.Protocol.ParentHandle = reinterpret_cast<EFI_HANDLE>(0x1234);
    fake.Protocol.SegmentNumber = 1;
    fake.Protocol.GetAttributes = FakeGetAttributes;
    fake.Protocol.Configuration = FakeConfiguration;
    fake.AttributesFail = c.AttributesFail;
    fake.Resources = c.Resources;
    EFI_HANDLE handle = Install(EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_GUID, &fake.Protocol);
    EXPECT_EQ(Dump(handle, EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_GUID, FALSE), u"PciRootBridgeIo") << c.Name;
    EXPECT_EQ(Dump(handle, EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_GUID, TRUE), c.Expected) << c.Name;
    // The installed interface is a local of this loop pass, so it has to be removed before fake
    // goes out of scope, or the handle would keep a dangling pointer.
    EXPECT_EQ(Bs()->UninstallProtocolInterface(handle, &EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_GUID, &fake.Protocol),
              EFI_SUCCESS);
  }
}

// ---- PCI I/O ----

struct FakePciIo {
  EFI_PCI_IO_PROTOCOL Protocol;
  UINT8 Config[64];
  bool ReadFails;
  bool LocationFails;
};

// Accepts byte-wide reads only, which makes Count a number of bytes. Reading 64 bytes from offset
// 0 just fits; one more is refused. A refused read also breaks the "all" case, because the
// expected identifiers would not appear.
EFI_STATUS EFIAPI FakePciRead(EFI_PCI_IO_PROTOCOL* This, EFI_PCI_IO_PROTOCOL_WIDTH Width, UINT32 Offset, UINTN Count,
                              VOID* Buffer) {
  auto* fake = reinterpret_cast<FakePciIo*>(This);
  if (Width != EfiPciIoWidthUint8 || Offset + Count > sizeof(fake->Config)) return EFI_INVALID_PARAMETER;
  if (fake->ReadFails) {
    std::memset(Buffer, 0xEE, Count);  // what a failed read may leave behind
    return EFI_DEVICE_ERROR;
  }
  std::memcpy(Buffer, fake->Config + Offset, Count);
  return EFI_SUCCESS;
}

// Leaves all four outputs alone on failure, so the zeros in noLocation must come from values the
// dumper set before the call.
EFI_STATUS EFIAPI FakeGetLocation(EFI_PCI_IO_PROTOCOL* This, UINTN* Segment, UINTN* Bus, UINTN* Device,
                                  UINTN* Function) {
  if (reinterpret_cast<FakePciIo*>(This)->LocationFails) return EFI_UNSUPPORTED;
  *Segment = 0;
  *Bus = 2;
  *Device = 0x1F;
  *Function = 3;
  return EFI_SUCCESS;
}

TEST_F(BusDumperTest, PciIo) {
  const std::u16string rest = u"  ROM Size......: 8000\r\n  ROM Location..: 12345678\r\n";
  const std::u16string location =
      u"  Segment #.....: 00\r\n  Bus #.........: 02\r\n  Device #......: 1F\r\n  Function #....: 03\r\n";
  const std::u16string noLocation =
      u"  Segment #.....: 00\r\n  Bus #.........: 00\r\n  Device #......: 00\r\n  Function #....: 00\r\n";
  // Identifiers are little-endian: bytes 86 80 read as 8086 and 37 12 as 1237. The class code is
  // shown in storage order, offsets 09 to 0B, and the header as four rows of 16 bytes.
  const std::u16string ids =
      u"  Vendor ID.....: 8086\r\n  Device ID.....: 1237\r\n  Class Code....: 09 0A 0B\r\n  Configuration Header :"
      u"\r\n       868037120405060708090A0B0C0D0E0F"
      u"\r\n       101112131415161718191A1B1C1D1E1F"
      u"\r\n       202122232425262728292A2B2C2D2E2F"
      u"\r\n       303132333435363738393A3B3C3D3E3F";
  // The failing read fills the buffer with 0xEE, so this text appears only if the dumper clears or
  // discards the buffer after the error.
  const std::u16string zeros =
      u"  Vendor ID.....: 0000\r\n  Device ID.....: 0000\r\n  Class Code....: 00 00 00\r\n  Configuration Header :"
      u"\r\n       00000000000000000000000000000000\r\n       00000000000000000000000000000000"
      u"\r\n       00000000000000000000000000000000\r\n       00000000000000000000000000000000";
  // One fault at a time: losing the configuration header must not disturb the location lines, nor
  // the other way round.
  struct Case {
    const char* Name;
    bool ReadFails;
    bool LocationFails;
    std::u16string Expected;
  } cases[] = {
      {"all", false, false, location + rest + ids},
      {"read fails", true, false, location + rest + zeros},
      {"location fails", false, true, noLocation + rest + ids},
  };
  for (const Case& c : cases) {
    FakePciIo fake = {};
    // Each byte holds its own offset, so a field read from the wrong place shows where it came
    // from. Only the four identifier bytes are then overwritten.
    for (UINTN i = 0; i < 64; ++i) fake.Config[i] = UINT8(i);
    const UINT8 idBytes[] = {0x86, 0x80, 0x37, 0x12};
    std::memcpy(fake.Config, idBytes, sizeof(idBytes));
    fake.Protocol.Pci.Read = FakePciRead;
    fake.Protocol.GetLocation = FakeGetLocation;
    fake.Protocol.RomSize = 0x8000;
    // A made-up address that may be printed but not followed; reading the ROM image through it
    // would fault.
    fake.Protocol.RomImage = reinterpret_cast<VOID*>(0x12345678);
    fake.ReadFails = c.ReadFails;
    fake.LocationFails = c.LocationFails;
    EFI_HANDLE handle = Install(EFI_PCI_IO_PROTOCOL_GUID, &fake.Protocol);
    // PCI I/O has text only in verbose form, unlike the root bridge, whose brief form gives a
    // name.
    EXPECT_EQ(Dump(handle, EFI_PCI_IO_PROTOCOL_GUID, FALSE), u"<null>") << c.Name;
    EXPECT_EQ(Dump(handle, EFI_PCI_IO_PROTOCOL_GUID, TRUE), c.Expected) << c.Name;
    EXPECT_EQ(Bs()->UninstallProtocolInterface(handle, &EFI_PCI_IO_PROTOCOL_GUID, &fake.Protocol), EFI_SUCCESS);
  }
}

// ---- USB I/O ----

struct FakeUsbIo {
  EFI_USB_IO_PROTOCOL Protocol;
  EFI_USB_INTERFACE_DESCRIPTOR Interface;
  bool Fails;
};

EFI_STATUS EFIAPI FakeGetInterface(EFI_USB_IO_PROTOCOL* This, EFI_USB_INTERFACE_DESCRIPTOR* Descriptor) {
  auto* fake = reinterpret_cast<FakeUsbIo*>(This);
  if (fake->Fails) return EFI_DEVICE_ERROR;
  *Descriptor = fake->Interface;
  return EFI_SUCCESS;
}

TEST_F(BusDumperTest, UsbIo) {
  // The initialisers follow the USB descriptor layout: length, type, number, alternate setting,
  // endpoint count, class, subclass, protocol, string index. The keyboard's subclass and protocol
  // are both 1, so only the mass storage case, with 6 and 0x50, would reveal those two being
  // swapped. When the descriptor call fails, the whole dump is absent instead of showing zeros as
  // PCI I/O does.
  struct Case {
    const char* Name;
    EFI_USB_INTERFACE_DESCRIPTOR Interface;
    bool Fails;
    std::u16string Expected;
  } cases[] = {
      {"keyboard", {9, 4, 0, 0, 1, 3, 1, 1, 0}, false,
       u"  Interface Number #.....: 00\r\n  Interface Class #......: 03\r\n"
       u"  Interface Subclass #...: 01\r\n  Interface Protocol #...: 01"},
      {"mass storage", {9, 4, 0x12, 0, 2, 8, 6, 0x50, 0}, false,
       u"  Interface Number #.....: 12\r\n  Interface Class #......: 08\r\n"
       u"  Interface Subclass #...: 06\r\n  Interface Protocol #...: 50"},
      {"descriptor fails", {}, true, u"<null>"},
  };
  for (const Case& c : cases) {
    FakeUsbIo fake = {};
    fake.Protocol.UsbGetInterfaceDescriptor = FakeGetInterface;
    fake.Interface = c.Interface;
    fake.Fails = c.Fails;
    EFI_HANDLE handle = Install(EFI_USB_IO_PROTOCOL_GUID, &fake.Protocol);
    EXPECT_EQ(Dump(handle, EFI_USB_IO_PROTOCOL_GUID, FALSE), u"<null>") << c.Name;
    EXPECT_EQ(Dump(handle, EFI_USB_IO_PROTOCOL_GUID, TRUE), c.Expected) << c.Name;
    // Removes the interface while fake still exists, as in the tests above; the next pass installs
    // its own.
    EXPECT_EQ(Bs()->UninstallProtocolInterface(handle, &EFI_USB_IO_PROTOCOL_GUID, &fake.Protocol), EFI_SUCCESS);
  }
  // A handle without the interface shows nothing.
  EXPECT_EQ(Dump(Install(EFI_PCI_IO_PROTOCOL_GUID, nullptr), EFI_USB_IO_PROTOCOL_GUID, TRUE), u"<null>");
}

}  // namespace
