// The bench's firmware volumes: every section type read through the protocol from a volume the
// builder wrote, encapsulations opened, files read whole, and damaged volumes refused.
#include "emu/fv/FirmwareVolume.h"

#include <gtest/gtest.h>

#include <cstring>

#include "emu/core/Machine.h"
#include "tools/fv/FvBuilder.h"

namespace {

// n goes into both the first field and the last byte, so different n give different GUIDs: G(1)
// starts with 0x6e3a9b11 and ends in 0x01.
EFI_GUID G(uint8_t n) { return {0x6e3a9b10u + n, 0x44c1, 0x4f2a, {0x8b, 0x0e, 0x1d, 0x72, 0x5a, 0x39, 0xc4, n}}; }

// Takes the bytes by value and moves them into the spec, so a brace list can be passed straight
// in, also as the child of an encapsulation.
fv::SectionSpec Raw(std::vector<uint8_t> bytes) {
  fv::SectionSpec s;
  s.kind = fv::SectionKind::Raw;
  s.data = std::move(bytes);
  return s;
}

class FirmwareVolumeTest : public ::testing::Test {
 protected:
  // The machine has to be booted before a test body runs, because InstallFirmwareVolume puts its
  // protocol on a handle of that machine.
  void SetUp() override { emu::Boot(emu::MachineConfig{}); }
  void TearDown() override {
    emu::Shutdown();
    emu::RemoveFirmwareVolumes();
  }

  // Uses EXPECT because the ASSERT macros cannot return from a function with a result. A failed
  // build is reported with the builder's reason, and the test goes on with whatever out holds.
  std::vector<uint8_t> Build(const fv::VolumeSpec& spec) {
    std::vector<uint8_t> out;
    std::vector<fv::PlacedFile> placed;
    std::string error;
    EXPECT_TRUE(fv::BuildVolume(spec, &out, &placed, &error)) << error;
    return out;
  }
  // Gives null when the volume is refused, since p starts null and the handle lookup is then
  // skipped. Callers therefore assert on the result before they call through it.
  EFI_FIRMWARE_VOLUME2_PROTOCOL* Install(const std::vector<uint8_t>& bytes) {
    std::string error;
    EFI_HANDLE h = emu::InstallFirmwareVolume(bytes, &error);
    EXPECT_NE(h, nullptr) << error;
    VOID* p = nullptr;
    if (h != nullptr) emu::BootServices()->HandleProtocol(h, &EFI_FIRMWARE_VOLUME2_PROTOCOL_GUID, &p);
    return static_cast<EFI_FIRMWARE_VOLUME2_PROTOCOL*>(p);
  }
  // An empty result can mean an empty section or a failed read; only *status tells them apart.
  std::vector<uint8_t> Section(EFI_FIRMWARE_VOLUME2_PROTOCOL* fv, const EFI_GUID& name, EFI_SECTION_TYPE type,
                               UINTN instance, EFI_STATUS* status) {
    VOID* buffer = nullptr;
    UINTN size = 0;
    UINT32 auth = 0;
    *status = fv->ReadSection(fv, &name, type, instance, &buffer, &size, &auth);
    std::vector<uint8_t> out;
    if (*status == EFI_SUCCESS) {
      // buffer went in as null, which asks ReadSection to allocate it from pool. The bytes are
      // copied out first and the pool is then the caller's to free.
      out.assign(static_cast<uint8_t*>(buffer), static_cast<uint8_t*>(buffer) + size);
      emu::BootServices()->FreePool(buffer);
    }
    return out;
  }
};

// The driver file holds six leaf sections and three encapsulations with one Raw child each. It has
// no Raw section at its top level, so the Raw instances counted below come from inside the
// encapsulations alone.
TEST_F(FirmwareVolumeTest, EverySectionTypeAndEncapsulation) {
  fv::VolumeSpec spec;
  fv::FileSpec file;
  file.name = G(1);
  file.type = EFI_FV_FILETYPE_DRIVER;
  fv::SectionSpec pe;
  pe.kind = fv::SectionKind::Pe32;
  pe.image.bytes = {'M', 'Z', 1, 2, 3};
  fv::SectionSpec te;
  te.kind = fv::SectionKind::Te;
  te.image.bytes = {'V', 'Z', 9};
  te.image.te = true;
  fv::SectionSpec depex;
  depex.kind = fv::SectionKind::DxeDepex;
  depex.data = {EFI_DEP_TRUE, EFI_DEP_END};
  fv::SectionSpec ui;
  ui.kind = fv::SectionKind::Ui;
  ui.text = "Volume Driver";
  fv::SectionSpec version;
  version.kind = fv::SectionKind::Version;
  version.text = "1.0";
  version.build = 7;
  fv::SectionSpec freeform;
  freeform.kind = fv::SectionKind::FreeformGuid;
  freeform.guid = G(9);
  freeform.data = {0xF0};
  fv::SectionSpec packed;
  packed.kind = fv::SectionKind::Compression;
  packed.children = {Raw({1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1})};
  // Starts as a copy of packed, so only the compression type and the child differ. Type 0 means
  // the children are stored uncompressed, which covers the other branch of opening a compression
  // section.
  fv::SectionSpec stored = packed;
  stored.compression = 0;
  stored.children = {Raw({2})};
  fv::SectionSpec guided;
  guided.kind = fv::SectionKind::Guided;
  guided.guid = EFI_CRC32_GUIDED_SECTION_EXTRACTION_GUID;
  guided.children = {Raw({3, 3})};
  file.sections = {pe, te, depex, ui, version, freeform, packed, stored, guided};
  fv::FileSpec plain;
  plain.name = G(2);
  plain.type = EFI_FV_FILETYPE_RAW;
  plain.raw = {'r', 'a', 'w'};
  spec.files = {file, plain};
  EFI_FIRMWARE_VOLUME2_PROTOCOL* fv = Install(Build(spec));
  ASSERT_NE(fv, nullptr);
  EFI_STATUS s;
  EXPECT_EQ(Section(fv, G(1), EFI_SECTION_PE32, 0, &s), (std::vector<uint8_t>{'M', 'Z', 1, 2, 3}));
  EXPECT_EQ(Section(fv, G(1), EFI_SECTION_TE, 0, &s), (std::vector<uint8_t>{'V', 'Z', 9}));
  EXPECT_EQ(Section(fv, G(1), EFI_SECTION_DXE_DEPEX, 0, &s), (std::vector<uint8_t>{EFI_DEP_TRUE, EFI_DEP_END}));
  // Sections come back as bytes, so the text given to the builder is compared in its UTF-16 form.
  std::vector<uint8_t> name = Section(fv, G(1), EFI_SECTION_USER_INTERFACE, 0, &s);
  EXPECT_EQ(name, fv::Utf16z("Volume Driver"));
  std::vector<uint8_t> ver = Section(fv, G(1), EFI_SECTION_VERSION, 0, &s);
  ASSERT_GE(ver.size(), 2u);
  // A version section's data begins with a little-endian 16-bit build number, so build 7 shows up
  // as 7 in the first byte.
  EXPECT_EQ(ver[0], 7);
  std::vector<uint8_t> ff = Section(fv, G(1), EFI_SECTION_FREEFORM_SUBTYPE_GUID, 0, &s);
  // The 16 bytes of the subtype GUID count as section data and come before the payload: 16 + 1 =
  // 17, with 0xF0 at index 16.
  ASSERT_EQ(ff.size(), 17u);
  EXPECT_EQ(ff[16], 0xF0);
  // Raw sections inside the compressed, stored and CRC32-guided encapsulations, in order.
  EXPECT_EQ(Section(fv, G(1), EFI_SECTION_RAW, 0, &s).size(), 20u);
  EXPECT_EQ(Section(fv, G(1), EFI_SECTION_RAW, 1, &s), (std::vector<uint8_t>{2}));
  EXPECT_EQ(Section(fv, G(1), EFI_SECTION_RAW, 2, &s), (std::vector<uint8_t>{3, 3}));
  // The three Raw leaves are instances 0 to 2, so 3 is the first one past the end.
  Section(fv, G(1), EFI_SECTION_RAW, 3, &s);
  EXPECT_EQ(s, EFI_NOT_FOUND);
  // No file in the volume is named G(7), so here it is the file that is not found, not the
  // section.
  Section(fv, G(7), EFI_SECTION_RAW, 0, &s);
  EXPECT_EQ(s, EFI_NOT_FOUND);
  // A caller's buffer too small gets what fits and the warning.
  UINT8 two[2] = {};
  // A non-null buffer means the caller supplies the memory, and size then gives its capacity.
  VOID* buffer = two;
  UINTN size = sizeof(two);
  UINT32 auth = 0;
  // size goes in as 2, the room in the array, and comes back as 5, the full length of the PE32
  // data.
  EXPECT_EQ(fv->ReadSection(fv, &file.name, EFI_SECTION_PE32, 0, &buffer, &size, &auth), EFI_WARN_BUFFER_TOO_SMALL);
  EXPECT_EQ(size, 5u);
  EXPECT_EQ(two[0], 'M');
  // ReadFile: the size alone, then the whole raw file.
  EFI_FV_FILETYPE type = 0;
  EFI_FV_FILE_ATTRIBUTES attributes = 0;
  size = 0;
  // A null Buffer argument asks for the size and type only. That differs from the call below,
  // which passes the address of a null pointer and so asks for an allocation.
  EXPECT_EQ(fv->ReadFile(fv, &plain.name, nullptr, &size, &type, &attributes, &auth), EFI_SUCCESS);
  EXPECT_EQ(size, 3u);
  EXPECT_EQ(type, EFI_FV_FILETYPE_RAW);
  // buffer still points at the two-byte array; left that way, ReadFile would take it as the
  // caller's memory instead of allocating.
  buffer = nullptr;
  ASSERT_EQ(fv->ReadFile(fv, &plain.name, &buffer, &size, &type, &attributes, &auth), EFI_SUCCESS);
  EXPECT_EQ(std::memcmp(buffer, "raw", 3), 0);
  emu::BootServices()->FreePool(buffer);
  // GetNextFile walks both files, then ends.
  UINT64 key = 0;
  // key starts at 0 to begin the walk, and each call updates it to remember its place.
  EFI_GUID found{};
  int files = 0;
  for (;;) {
    // type is the filter going in and the found file's type coming out, so it is reset on every
    // pass. Without that, finding the driver file would narrow the next search to drivers and the
    // raw file would be missed.
    type = EFI_FV_FILETYPE_ALL;
    if (fv->GetNextFile(fv, &key, &type, &found, &attributes, &size) != EFI_SUCCESS) break;
    ++files;
  }
  EXPECT_EQ(files, 2);
}

// The volume protocol is a service like any other: above its TPL ceiling a call breaks a rule.
TEST_F(FirmwareVolumeTest, CallsAboveTheCeilingBreakARule) {
  fv::FileSpec file;
  file.name = G(9);
  file.type = EFI_FV_FILETYPE_FREEFORM;
  file.sections = {Raw({1, 2, 3})};
  fv::VolumeSpec spec;
  spec.files = {file};
  EFI_FIRMWARE_VOLUME2_PROTOCOL* fv = Install(Build(spec));
  ASSERT_NE(fv, nullptr);
  EFI_FV_ATTRIBUTES attributes = 0;
  // Announced before the call that breaks the rule, so that the break counts as expected.
  emu::ExpectRule("TPL ceiling");
  EFI_TPL old = emu::BootServices()->RaiseTPL(TPL_HIGH_LEVEL);
  fv->GetVolumeAttributes(fv, &attributes);
  // The TPL goes back down before the results are examined and the fixture shuts the machine down.
  emu::BootServices()->RestoreTPL(old);
  // Comparing the whole list also shows that raising and restoring the TPL broke no rule of their
  // own.
  EXPECT_EQ(emu::RulesBroken(), std::vector<std::string>{"TPL ceiling"});
}

TEST_F(FirmwareVolumeTest, DamagedVolumesAreRefused) {
  fv::VolumeSpec spec;
  fv::FileSpec plain;
  plain.name = G(2);
  plain.type = EFI_FV_FILETYPE_RAW;
  plain.raw = {'r', 'a', 'w'};
  spec.files = {plain};
  const std::vector<uint8_t> good = Build(spec);
  // Offsets are into the volume header: the 64-bit length fills bytes 32 to 39, the signature 40
  // to 43, and the checksum starts at 50. Byte 39 is the length's most significant, so changing it
  // makes the length enormous.
  struct Case {
    const char* what;
    size_t offset;
    uint8_t value;
  } cases[] = {
      {"signature", 40, 'X'},
      {"header checksum", 50, 0x12},
      {"volume length beyond the file", 39, 0x7F},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> bad = good;
    // XOR with a non-zero value changes the byte whatever it held, so no case can turn out to be a
    // no-op.
    bad[c.offset] = static_cast<uint8_t>(bad[c.offset] ^ c.value);
    std::string error;
    EXPECT_EQ(emu::InstallFirmwareVolume(bad, &error), nullptr) << c.what;
    EXPECT_FALSE(error.empty()) << c.what;
  }
  // Forty bytes end just before the signature, so not even the fixed header is complete.
  std::vector<uint8_t> cut(good.begin(), good.begin() + 40);
  std::string error;
  EXPECT_EQ(emu::InstallFirmwareVolume(cut, &error), nullptr);
  // A section stream whose length runs past its file finds nothing.
  std::vector<uint8_t> data;
  // The first three bytes are the section's little-endian size, 0xFF = 255, while the stream has
  // only 6 bytes: a 4-byte header and 2 of data.
  const uint8_t stream[] = {0xFF, 0x00, 0x00, EFI_SECTION_RAW, 1, 2};
  EXPECT_FALSE(emu::FindSection(stream, sizeof(stream), EFI_SECTION_RAW, 0, &data));
}

}  // namespace
