// Boots PreMemoryCore.so on tool-made boot volumes and checks which modules ran, in which
// order, from where, and the status codes around each start.
#include <gtest/gtest.h>

#include <cstring>

#include "premem/core/Core.h"
#include "premem/core/TestVolumes_test.h"
#include "uefi/Ppi/StatusCode.h"

namespace {

using coretest::Name;
using coretest::Wrap;
using emu::BootOutcome;
using emu::BootRecord;
using emu::SecOptions;

constexpr EFI_GUID kCoreCallerId = {0x52c05b14, 0x0b98, 0x496c, {0xbc, 0x3b, 0x04, 0xb5, 0x02, 0x11, 0xd6, 0x80}};
EFI_GUID kPpiA = Name(0xA1), kPpiB = Name(0xA2), kPpiC = Name(0xA3), kPpiPe = Name(0xA4), kPpiTe = Name(0xA5);

VOID Install(const EFI_PEI_SERVICES** S, EFI_GUID* Guid) {
  auto* d = new EFI_PEI_PPI_DESCRIPTOR{EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST, Guid, nullptr};
  (*S)->InstallPpi(S, d);
}

template <char... N>
EFI_STATUS EFIAPI Logs(EFI_PEI_FILE_HANDLE, const EFI_PEI_SERVICES**) {
  static const char name[] = {'r', 'a', 'n', ' ', N..., 0};
  emu::SecLog(name);
  return EFI_SUCCESS;
}
EFI_STATUS EFIAPI MakesA(EFI_PEI_FILE_HANDLE, const EFI_PEI_SERVICES** S) {
  emu::SecLog("ran A");
  Install(S, &kPpiA);
  return EFI_SUCCESS;
}
EFI_STATUS EFIAPI MakesB(EFI_PEI_FILE_HANDLE, const EFI_PEI_SERVICES** S) {
  emu::SecLog("ran B");
  Install(S, &kPpiB);
  return EFI_SUCCESS;
}
EFI_STATUS EFIAPI MakesC(EFI_PEI_FILE_HANDLE, const EFI_PEI_SERVICES** S) {
  emu::SecLog("ran C");
  Install(S, &kPpiC);
  return EFI_SUCCESS;
}

std::vector<std::string> Ran(const BootRecord& r) {
  std::vector<std::string> out;
  for (const std::string& e : r.EventList())
    if (e.rfind("ran ", 0) == 0) out.push_back(e.substr(4));
  return out;
}

SecOptions WithModules() {
  SecOptions o;
  o.SectionPpis = true;
  o.HostModules = {{"a", MakesA}, {"b", MakesB}, {"c", MakesC}, {"late", Logs<'l', 'a', 't', 'e'>},
                   {"nested", Logs<'n', 'e', 's', 't', 'e', 'd'>}, {"guarded", Logs<'g', 'u', 'a', 'r', 'd', 'e', 'd'>},
                   {"tampered", Logs<'t', 'a', 'm', 'p', 'e', 'r', 'e', 'd'>}};
  return o;
}

constexpr UINT64 kVolumeAddress = emu::kSecWindowBase + emu::kSecVolumeOffset;

// The a-priori file puts A first; B waits for A, "late" for C (made after it, so it runs in a
// second pass); "nested" sits in a compressed volume image; "guarded" in a CRC32 section, and
// "tampered" in one whose data no longer matches its CRC. PE32+ and TE modules, laid out to
// run in place but linked for another address, are relocated where they lie and install PPIs
// of their own. That rewrites their files, so later walks stop at the first of them: the
// reason the build tool must link such images for where SEC maps the volume.
TEST(DispatchBoot, ToolMadeVolumeRunsItsModulesInAprioriAndDependencyOrder) {
  fv::VolumeSpec inner;
  inner.files = {coretest::HostModuleFile(Name(0x20), "nested", coretest::DepexPush(kPpiB))};
  std::vector<UINT8> innerBytes = coretest::BuildOrFail(inner);

  fv::VolumeSpec spec;
  spec.hasBase = true;
  spec.base = kVolumeAddress + 0x10000000;
  spec.hasName = true;
  spec.name = Name(0xF0);
  fv::FileSpec nested;
  nested.name = Name(0x07);
  nested.type = EFI_FV_FILETYPE_FIRMWARE_VOLUME_IMAGE;
  fv::SectionSpec image;
  image.kind = fv::SectionKind::FvImage;
  image.data = innerBytes;
  nested.sections = {coretest::Wrapped(Wrap::Compressed, {image})};
  // The byte after the name's NUL is what gets changed.
  fv::FileSpec tampered = coretest::HostModuleFile(Name(0x09), std::string("tampered\0x", 10), {}, Wrap::Guided);
  tampered.checksum = false;
  spec.files = {coretest::HostModuleFile(Name(0x01), "late", coretest::DepexPush(kPpiC)),
                coretest::HostModuleFile(Name(0x02), "b", coretest::DepexPush(kPpiA)),
                fv::AprioriFile({Name(0x03), Name(0x77)}),
                coretest::HostModuleFile(Name(0x03), "a"),
                coretest::HostModuleFile(Name(0x04), "c"),
                coretest::ImageFile(Name(0x05), coretest::InstallingPeim(kPpiPe), false, true),
                coretest::ImageFile(Name(0x06), coretest::InstallingPeim(kPpiTe), true, true),
                nested,
                coretest::HostModuleFile(Name(0x08), "guarded", {}, Wrap::Guided),
                tampered};
  std::vector<fv::PlacedFile> placed;
  SecOptions o = WithModules();
  o.Volume = coretest::BuildOrFail(spec, &placed);
  ASSERT_LE(o.Volume.size(), emu::kSecBootVolumeMax);
  // Break the CRC of "tampered".
  const fv::PlacedFile& last = placed.back();
  ASSERT_EQ(last.name, Name(0x09));
  auto* at = static_cast<UINT8*>(memmem(o.Volume.data() + last.offset, last.size, "tampered", 8));
  ASSERT_NE(at, nullptr);
  at[9] = 'y';
  o.BeforeDxeIpl = [](const EFI_PEI_SERVICES** s, BootRecord& r) {
    VOID* ppi = nullptr;
    r.Values[0] = (*s)->LocatePpi(s, &kPpiPe, 0, nullptr, &ppi);
    r.Values[1] = (*s)->LocatePpi(s, &kPpiTe, 0, nullptr, &ppi);
    EFI_PEI_FV_HANDLE fv = nullptr;
    for (r.Values[2] = 0; (*s)->FfsFindNextVolume(s, r.Values[2], &fv) == EFI_SUCCESS;) ++r.Values[2];
    (*s)->FfsFindNextVolume(s, 0, &fv);
    EFI_PEI_FILE_HANDLE file = nullptr;
    EFI_GUID before = Name(0x04), after = Name(0x08);
    r.Values[3] = (*s)->FfsFindFileByName(&before, fv, &file);
    r.Values[4] = (*s)->FfsFindFileByName(&after, fv, &file);
  };
  auto r = emu::Boot(o);
  ASSERT_EQ(r->Outcome, BootOutcome::DxeIpl) << emu::OutcomeName(r->Outcome) << " signal " << r->Signal;

  EXPECT_EQ(Ran(*r), (std::vector<std::string>{"A", "B", "C", "guarded", "nested", "late"}));
  EXPECT_EQ(r->Values[0], EFI_SUCCESS) << "the PE32+ module ran, relocated";
  EXPECT_EQ(r->Values[1], EFI_SUCCESS) << "the TE module ran, relocated";
  EXPECT_EQ(r->Values[3], EFI_SUCCESS);
  EXPECT_EQ(r->Values[4], EFI_NOT_FOUND) << "the relocated files no longer match their checksums";
  EXPECT_EQ(r->Values[2], 2u) << "the boot volume and the one opened from the compressed image";
  EXPECT_EQ(r->DecompressCount, 1u) << "the compressed section is opened once and then cached";
  EXPECT_GE(r->ExtractCount, 2u);

  // Start and end codes bracket every module that loaded, each carrying its file handle;
  // "tampered" is refused between them (signed, test failed) on each of the three passes.
  std::vector<std::pair<UINT32, UINT64>> trail;
  for (UINT32 i = 0; i < r->StatusCodeCount; ++i) {
    const emu::StatusCodeEntry& e = r->StatusCodes[i];
    if (e.Value != core::kCodeModuleStart && e.Value != core::kCodeModuleEnd) continue;
    EXPECT_EQ(e.Type, EFI_PROGRESS_CODE);
    EXPECT_TRUE(e.HasCallerId && e.CallerId == kCoreCallerId);
    ASSERT_EQ(e.DataSize, 28u);
    EFI_STATUS_CODE_DATA header;
    std::memcpy(&header, e.Data, sizeof(header));
    EXPECT_EQ(header.HeaderSize, 20);
    EXPECT_EQ(header.Size, 8);
    EXPECT_EQ(header.Type, EFI_STATUS_CODE_SPECIFIC_DATA_GUID);
    UINT64 handle = 0;
    std::memcpy(&handle, e.Data + 20, 8);
    trail.push_back({e.Value, handle});
  }
  auto fileAt = [&](const EFI_GUID& n) -> UINT64 {
    for (const fv::PlacedFile& p : placed)
      if (p.name == n) return kVolumeAddress + p.offset;
    return 0;
  };
  std::vector<UINT64> started;
  for (size_t i = 0; i + 1 < trail.size(); i += 2) {
    EXPECT_EQ(trail[i].first, core::kCodeModuleStart);
    EXPECT_EQ(trail[i + 1].first, core::kCodeModuleEnd);
    EXPECT_EQ(trail[i].second, trail[i + 1].second);
    started.push_back(trail[i].second);
  }
  EXPECT_EQ(trail.size() % 2, 0u);
  std::vector<UINT64> expected = {fileAt(Name(0x03)), fileAt(Name(0x02)), fileAt(Name(0x04)), fileAt(Name(0x05)),
                                  fileAt(Name(0x06)), fileAt(Name(0x08)), fileAt(Name(0x09))};
  ASSERT_GE(started.size(), expected.size() + 1);
  EXPECT_EQ(std::vector<UINT64>(started.begin(), started.begin() + 7), expected);
  EXPECT_EQ(started.back(), fileAt(Name(0x09))) << "refused again in the last pass";
}

// A pass that defers modules but starts none ends the dispatch; a module no loader takes is
// passed over without a new pass.
TEST(DispatchBoot, DispatchEndsWhenAPassStartsNothing) {
  fv::VolumeSpec spec;
  spec.files = {coretest::HostModuleFile(Name(0x01), "late", coretest::DepexPush(kPpiC)),
                coretest::HostModuleFile(Name(0x02), "missing"),
                coretest::HostModuleFile(Name(0x03), "a")};
  SecOptions o = WithModules();
  o.Volume = coretest::BuildOrFail(spec);
  auto r = emu::Boot(o);
  ASSERT_EQ(r->Outcome, BootOutcome::DxeIpl) << emu::OutcomeName(r->Outcome);
  EXPECT_EQ(Ran(*r), (std::vector<std::string>{"A"}));
}

// The security PPI's verdict is asked for each module once its dispatch notify has run (after
// the first module); a deferred one is tried again in the next pass.
TEST(DispatchBoot, SecurityPpiRefusesAModule) {
  fv::VolumeSpec spec;
  spec.files = {coretest::HostModuleFile(Name(0x01), "a"), coretest::HostModuleFile(Name(0x02), "b")};
  SecOptions o = WithModules();
  o.Volume = coretest::BuildOrFail(spec);
  o.Security = [](UINT32, EFI_PEI_FILE_HANDLE File, BOOLEAN* Defer) {
    *Defer = static_cast<const EFI_FFS_FILE_HEADER*>(File)->Name == Name(0x02);
    return EFI_SUCCESS;
  };
  auto r = emu::Boot(o);
  ASSERT_EQ(r->Outcome, BootOutcome::DxeIpl) << emu::OutcomeName(r->Outcome);
  EXPECT_EQ(Ran(*r), (std::vector<std::string>{"A"}));
  EXPECT_EQ(r->SecurityCount, 2u) << "the refused one in both passes";
}

}  // namespace
