// The dumpers against small fake protocol instances, and the helpers they share.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "shell/core/info/testing/InfoFixture.h"
#include "uefi/Protocol/BlockIo.h"
#include "uefi/Protocol/DebugSupport.h"
#include "uefi/Protocol/DevicePath.h"
#include "uefi/Protocol/DevicePathNodes.h"
#include "uefi/Protocol/DriverSupportedEfiVersion.h"
#include "uefi/Protocol/FirmwareManagement.h"
#include "uefi/Protocol/PartitionInfo.h"
#include "uefi/Protocol/SimpleTextOut.h"

namespace {

using infotest::InfoTest;
using infotest::Take;

// Every case that calls Dump goes through ProtocolDumpByGuid, so it exercises the GUID lookup and
// the choice of dumper as well as the dumper's own text.
class DumperTest : public InfoTest {
 protected:
  std::u16string Dump(EFI_HANDLE handle, const EFI_GUID& guid, BOOLEAN verbose) {
    return Take(ProtocolDumpByGuid(handle, &guid, verbose));
  }
};

TEST_F(DumperTest, HexDumpLines) {
  UINT8 data[20];
  // The bytes run from 0x41 to 0x54, 'A' to 'T', and 20 of them need a full row of 16 and a short
  // row of 4. The short row must be padded so that its text column starts under the first one's.
  for (int i = 0; i < 20; ++i) data[i] = UINT8(0x41 + i);
  // The hex column must still show 7B, while the text column puts a dot in its place.
  data[1] = 0x7B;  // past the shown range
  EXPECT_EQ(Take(AppendHexDump(nullptr, 4, 0, sizeof(data), data)),
            u"    00000000: 41 7B 43 44 45 46 47 48-49 4A 4B 4C 4D 4E 4F 50  *A.CDEFGHIJKLMNOP*\r\n"
            u"    00000010: 51 52 53 54                                      *QRST*\r\n");
}

TEST_F(DumperTest, MemoryTypeNames) {
  EXPECT_EQ(Take(MemoryTypeName(0)), u"EfiReservedMemoryType");
  EXPECT_EQ(Take(MemoryTypeName(13)), u"EfiPalCode");
  EXPECT_EQ(Take(MemoryTypeName(15)), u"EfiMaxMemoryType");
  // 14 lies between two values that do have names, so a check against the highest value alone
  // would not be enough.
  EXPECT_EQ(Take(MemoryTypeName(14)), u"<null>");
  EXPECT_EQ(Take(MemoryTypeName(16)), u"<null>");
}

TEST_F(DumperTest, DevicePathShortFormKeepsTheTail) {
  // A vendor node whose text is long: the short form is ".." and the last 28 characters.
  struct {
    // The length 20 is the 4-byte node header plus the 16-byte GUID. The struct is packed because
    // a path walker finds End by adding that length to the node's address.
    VENDOR_DEVICE_PATH Vendor;
    EFI_DEVICE_PATH_PROTOCOL End;
  } __attribute__((packed)) path = {{{1, 4, {20, 0}}, {0x12345678, 0x9abc, 0xdef0, {1, 2, 3, 4, 5, 6, 7, 8}}},
                                    {0x7F, 0xFF, {4, 0}}};
  EFI_HANDLE handle = Install(EFI_DEVICE_PATH_PROTOCOL_GUID, &path);
  std::u16string full = Dump(handle, EFI_DEVICE_PATH_PROTOCOL_GUID, TRUE);
  // More than 32 characters leaves over 30 after the indent is cut. That keeps the subtraction of
  // 28 below from wrapping and makes the text longer than the 30-character short form.
  ASSERT_GT(full.size(), 32u);
  // Only the verbose form is indented by two spaces, so they are removed before the tails are
  // compared.
  std::u16string text = full.substr(2);
  EXPECT_EQ(full.substr(0, 2), u"  ");
  EXPECT_EQ(Dump(handle, EFI_DEVICE_PATH_PROTOCOL_GUID, FALSE), u".." + text.substr(text.size() - 28));
}

EFI_STATUS EFIAPI ReadNothing(EFI_BLOCK_IO_PROTOCOL*, UINT32, EFI_LBA, UINTN, VOID*) { return EFI_SUCCESS; }

TEST_F(DumperTest, BlockIoLine) {
  // The fields left at zero matter too: they give the words Fixed, raw, rw and !cached in the
  // expected line.
  EFI_BLOCK_IO_MEDIA media = {};
  media.MediaId = 3;
  media.MediaPresent = TRUE;
  media.BlockSize = 512;
  media.LastBlock = 2047;
  EFI_BLOCK_IO_PROTOCOL block = {};
  block.Media = &media;
  block.ReadBlocks = ReadNothing;
  EFI_HANDLE handle = Install(EFI_BLOCK_IO_PROTOCOL_GUID, &block);
  EXPECT_EQ(Dump(handle, EFI_BLOCK_IO_PROTOCOL_GUID, FALSE), u"<null>");
  // Block size 512 prints as hex 200 and last block 2047 as 7FF. The size in brackets counts the
  // last block too: (2047 + 1) * 512 = 1,048,576.
  EXPECT_EQ(Dump(handle, EFI_BLOCK_IO_PROTOCOL_GUID, TRUE),
            u"  Fixed MId:%H3%N bsize %H200%N, lblock 7FF (1,048,576), raw rw !cached");
}

TEST_F(DumperTest, SmallRecords) {
  EFI_DRIVER_SUPPORTED_EFI_VERSION_PROTOCOL version = {8, 0x00020046};
  EFI_HANDLE v = Install(EFI_DRIVER_SUPPORTED_EFI_VERSION_PROTOCOL_GUID, &version);
  EXPECT_EQ(Dump(v, EFI_DRIVER_SUPPORTED_EFI_VERSION_PROTOCOL_GUID, FALSE), u"0x00020046");

  EFI_DEBUG_SUPPORT_PROTOCOL debug = {};
  EFI_HANDLE d = Install(EFI_DEBUG_SUPPORT_PROTOCOL_GUID, &debug);
  // IsaX64 takes the unknown form but still shows a name, while a value without a name shows as
  // hex.
  struct {
    UINT32 Isa;
    const char16_t* Text;
  } isas[] = {{IsaIa32, u"  Isa = IA-32"}, {IsaEbc, u"  Isa = EBC"}, {IsaX64, u"  Unknown (%HX64%N)"},
              {0x1234, u"  Unknown (%H0x1234%N)"}};
  for (const auto& c : isas) {
    // The protocol is installed once and changed in place, so the dumper has to read the live
    // structure on each call.
    debug.Isa = c.Isa;
    EXPECT_EQ(Dump(d, EFI_DEBUG_SUPPORT_PROTOCOL_GUID, TRUE), c.Text);
  }

  EFI_PARTITION_INFO_PROTOCOL partition = {};
  partition.Type = PARTITION_TYPE_GPT;
  partition.System = 1;
  EFI_HANDLE p = Install(EFI_PARTITION_INFO_PROTOCOL_GUID, &partition);
  EXPECT_EQ(Dump(p, EFI_PARTITION_INFO_PROTOCOL_GUID, TRUE),
            u"  Partition Type       : GPT\r\n  EFI System Partition : Yes");
  // System is still 1 here, yet an unknown type suppresses the whole text, not just the type line.
  partition.Type = 7;
  EXPECT_EQ(Dump(p, EFI_PARTITION_INFO_PROTOCOL_GUID, TRUE), u"<null>");

  // A handle without the interface shows nothing.
  EXPECT_EQ(Dump(p, EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL_GUID, TRUE), u"<null>");
  EXPECT_EQ(Dump(p, EFI_DRIVER_SUPPORTED_EFI_VERSION_PROTOCOL_GUID, TRUE), u"<null>");
}

// A firmware-management double whose descriptors sit at a reported stride.
struct FakeFmp {
  EFI_FIRMWARE_MANAGEMENT_PROTOCOL Protocol;
  // The raw bytes GetImageInfo hands out. Their size is independent of Count and Stride, which
  // lets a test report a count the buffer cannot hold.
  std::vector<UINT8> Info;
  UINT32 Version;
  UINT8 Count;
  UINTN Stride;
};
// FakeGetImageInfo ignores its protocol argument and reads this instead, so a test must set it
// before the first dump. It points at a local of that test and must not be used after it.
FakeFmp* gFmp;

EFI_STATUS EFIAPI FakeGetImageInfo(EFI_FIRMWARE_MANAGEMENT_PROTOCOL*, UINTN* Size, EFI_FIRMWARE_IMAGE_DESCRIPTOR* Info,
                                   UINT32* Version, UINT8* Count, UINTN* DescriptorSize, UINT32* Package,
                                   CHAR16** PackageName) {
  // A caller first learns the size from this failure and then calls again with a buffer. Only
  // *Size is written on this path.
  if (*Size < gFmp->Info.size()) {
    *Size = gFmp->Info.size();
    return EFI_BUFFER_TOO_SMALL;
  }
  std::memcpy(Info, gFmp->Info.data(), gFmp->Info.size());
  *Size = gFmp->Info.size();
  *Version = gFmp->Version;
  *Count = gFmp->Count;
  *DescriptorSize = gFmp->Stride;
  *Package = 7;
  *PackageName = nullptr;
  return EFI_SUCCESS;
}

TEST_F(DumperTest, FirmwareManagementFollowsTheReportedStride) {
  FakeFmp fmp = {};
  gFmp = &fmp;
  fmp.Protocol.GetImageInfo = FakeGetImageInfo;
  fmp.Version = 3;
  fmp.Stride = 128;  // wider than a version-3 descriptor
  fmp.Count = 2;
  fmp.Info.assign(2 * 128, 0);
  // The descriptors are copied to offsets 0 and 128, leaving a zero gap after each because the
  // structure is shorter than the stride.
  for (int j = 0; j < 2; ++j) {
    EFI_FIRMWARE_IMAGE_DESCRIPTOR d = {};
    d.ImageIndex = UINT8(j + 1);
    d.ImageId = 0x55;  // the same for both
    d.Version = 0x100 + j;
    d.AttributesSupported = 3;
    d.AttributesSetting = IMAGE_ATTRIBUTE_IMAGE_UPDATABLE | IMAGE_ATTRIBUTE_IN_USE;
    std::memcpy(&fmp.Info[j * 128], &d, sizeof(d));
  }
  EFI_HANDLE handle = Install(EFI_FIRMWARE_MANAGEMENT_PROTOCOL_GUID, &fmp.Protocol);
  EXPECT_EQ(Dump(handle, EFI_FIRMWARE_MANAGEMENT_PROTOCOL_GUID, FALSE), u"FirmwareManagement");
  std::u16string text = Dump(handle, EFI_FIRMWARE_MANAGEMENT_PROTOCOL_GUID, TRUE);
  EXPECT_NE(text.find(u"  DescriptorCount : %H2%N\r\n"), std::u16string::npos);
  // 0x101 is the second descriptor's version. It is found only if the dumper steps by the reported
  // 128 bytes; stepping by the structure's own size would land in the zero gap.
  EXPECT_NE(text.find(u"    Version                     : %H0x00000101%N"), std::u16string::npos);
  EXPECT_NE(text.find(u"AttributesSetting           : %H( IMAGE_ATTRIBUTE_IMAGE_UPDATABLE IMAGE_ATTRIBUTE_IN_USE )%N"),
            std::u16string::npos);
  EXPECT_NE(text.find(u"HardwareInstance"), std::u16string::npos);
  // The sentence with its indent and line end is exactly 60 characters, so this also checks that
  // it comes last. It appears because both descriptors carry ImageId 0x55.
  EXPECT_EQ(text.substr(text.size() - 60), u"  The ImageId value for each Firmware Image is not unique.\r\n");

  // A count that runs past the returned buffer shows only the descriptors inside it.
  fmp.Count = 9;
  // The buffer is still 256 bytes, so at a stride of 128 only 256 / 128 = 2 of the 9 claimed
  // descriptors fit.
  text = Dump(handle, EFI_FIRMWARE_MANAGEMENT_PROTOCOL_GUID, TRUE);
  EXPECT_NE(text.find(u"  DescriptorCount : %H2%N\r\n"), std::u16string::npos);

  // Version 1 stops after Compatibilities; an unknown version shows nothing.
  fmp.Count = 1;
  fmp.Version = 1;
  // 88 bytes is where Compatibilities ends in the 64-bit layout, so a version-1 descriptor has no
  // room for the later fields.
  fmp.Stride = 88;
  text = Dump(handle, EFI_FIRMWARE_MANAGEMENT_PROTOCOL_GUID, TRUE);
  EXPECT_NE(text.find(u"Compatibilities"), std::u16string::npos);
  EXPECT_EQ(text.find(u"LowestSupportedImageVersion"), std::u16string::npos);
  fmp.Version = 4;
  EXPECT_EQ(Dump(handle, EFI_FIRMWARE_MANAGEMENT_PROTOCOL_GUID, TRUE), u"<null>");
}

// A PE32+ image with one CodeView (RSDS) debug entry.
std::vector<UINT8> PeImage() {
  std::vector<UINT8> image(0x300, 0);
  auto put32 = [&](size_t at, UINT32 v) { std::memcpy(&image[at], &v, 4); };
  auto put16 = [&](size_t at, UINT16 v) { std::memcpy(&image[at], &v, 2); };
  put16(0, 0x5A4D);
  put32(0x3C, 0x40);
  put32(0x40, 0x00004550);
  // 240 is 112 bytes of fixed fields plus 16 data directories of 8 bytes each.
  put16(0x40 + 20, 240);         // optional-header size
  const size_t opt = 0x40 + 24;
  put16(opt, 0x20B);
  put32(opt + 108, 16);          // data directories
  // Directory 6 is the debug directory. Its address 0x200 is followed by its size, 28 bytes, which
  // is exactly one entry.
  put32(opt + 112 + 6 * 8, 0x200);
  put32(opt + 112 + 6 * 8 + 4, 28);
  put32(0x200 + 12, 2);          // CodeView
  // The record is a 24-byte RSDS header plus the 8 bytes of "foo.pdb" with its terminator, so it
  // covers 0x220 to 0x23F.
  put32(0x200 + 16, 24 + 8);
  put32(0x200 + 20, 0x220);
  std::memcpy(&image[0x220], "RSDS", 4);
  std::memcpy(&image[0x220 + 24], "foo.pdb", 8);
  return image;
}

TEST_F(DumperTest, DebugNameStaysInsideTheImage) {
  std::vector<UINT8> image = PeImage();
  const CHAR8* name = ImageDebugFileName(image.data(), image.size());
  ASSERT_NE(name, nullptr);
  EXPECT_STREQ(reinterpret_cast<const char*>(name), "foo.pdb");

  struct Damage {
    size_t At;
    // Each row breaks one check alone. For example, a directory at 0x2F0 needs 28 bytes and would
    // end at 0x30C, past 0x300, and a record of 26 bytes holds only "fo" after its header.
    UINT32 Value;
  } damages[] = {
      {0x3C, 0x7FFFFFF0},        // PE header offset past the image
      {0x40 + 20, 0xFFFF},       // optional header longer than the image
      {0x40 + 24 + 108, 3},      // no debug directory slot
      {0x40 + 24 + 160, 0x2F0},  // debug directory running off the end
      {0x200 + 20, 0x2FC},       // CodeView data past the end
      {0x200 + 16, 26},          // record too short to hold the name's end
  };
  for (const Damage& d : damages) {
    // A fresh image for each row keeps one damage from hiding the effect of the next.
    std::vector<UINT8> bad = PeImage();
    std::vector<UINT8> copy(bad.begin(), bad.end());
    // The optional-header size is a 16-bit field; writing 4 bytes there would also change the
    // field after it.
    std::memcpy(&copy[d.At], &d.Value, d.At == 0x40 + 20 ? 2 : 4);
    // An exact-size heap copy lets the sanitizer catch any read past the end.
    EXPECT_EQ(ImageDebugFileName(copy.data(), copy.size()), nullptr) << d.At;
  }
  // 0x50 bytes include the PE signature at 0x40 but end before the optional-header size at 0x54.
  EXPECT_EQ(ImageDebugFileName(image.data(), 0x50), nullptr);  // truncated image
}

}  // namespace
