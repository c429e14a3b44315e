// The module in a real pre-memory boot: the core dispatches it from a tool-made volume, a later
// module sets and polls tokens through its PPI, and the driver-stage service started with the
// HOB list the boot handed on serves the values set.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "configdb/core/ConfigDbCore.h"
#include "configdb/service/ConfigDbGuids.h"
#include "configdb/testing/TestImages.h"
#include "emu/core/Machine.h"
#include "emu/runtime/Runtime.h"
#include "emu/sec/HostSec.h"
#include "support/uefi/ConfigDbToken.h"
#include "tools/fv/FvBuilder.h"
#include "uefi/Guid/HobList.h"
#include "uefi/Pi/FirmwareFile.h"
#include "uefi/Pi/Section.h"
#include "uefi/Ppi/ReadOnlyVariable2.h"
#include "uefi/Protocol/FirmwareVolume2.h"
#include "uefi/Protocol/LoadedImage.h"
#include "uefi/Protocol/Pcd.h"

namespace {

using namespace cfgdbtest;

// The argument goes into both the low bits of the first field and the last byte, so FileName(1)
// and FileName(2) differ in two places and no two files of the volume share a name.
EFI_GUID FileName(UINT8 n) { return {0x6d3c0000u + n, 0x41f2, 0x4b7a, {0x90, 0x1e, 0x2c, 0x55, 0x8a, 0x17, 0xe3, n}}; }

// The sections in more come ahead of the module section, which is how the dependency expression
// gets in front of the module it guards. The last section holds the module's name as plain
// characters without a terminator; Boot matches it against HostModules or an image file.
fv::FileSpec HostModuleFile(const EFI_GUID& name, const std::string& module, std::vector<fv::SectionSpec> more = {}) {
  fv::FileSpec f;
  f.name = name;
  f.type = EFI_FV_FILETYPE_PEIM;
  f.sections = std::move(more);
  fv::SectionSpec s;
  s.kind = fv::SectionKind::FreeformGuid;
  s.guid = emu::kHostModuleSectionGuid;
  s.data.assign(module.begin(), module.end());
  f.sections.push_back(s);
  return f;
}

// ---- In the boot's child ----

// "Cfg" as the platform's variable store would hold it: Hii32 (offset 4) is 0x01020304.
constexpr UINTN kCfgSize = 600;
// Follows the usual two-call protocol: a caller with too little room gets the size, 600, and
// EFI_BUFFER_TOO_SMALL, then calls again with a buffer. Any other name or GUID is not found.
EFI_STATUS EFIAPI GetVariable(const EFI_PEI_READ_ONLY_VARIABLE2_PPI*, const CHAR16* name, const EFI_GUID* guid,
                              UINT32*, UINTN* size, VOID* data) {
  if (std::u16string(reinterpret_cast<const char16_t*>(name)) != u"Cfg" || std::memcmp(guid, &kVarGuid, 16) != 0)
    return EFI_NOT_FOUND;
  // The caller's capacity has to be compared before the next line overwrites it with the
  // variable's size.
  const bool fits = *size >= kCfgSize;
  *size = kCfgSize;
  if (!fits) return EFI_BUFFER_TOO_SMALL;
  std::memset(data, 0, kCfgSize);
  const UINT32 value = 0x01020304;
  std::memcpy(static_cast<UINT8*>(data) + 4, &value, 4);
  return EFI_SUCCESS;
}
EFI_STATUS EFIAPI NextVariableName(const EFI_PEI_READ_ONLY_VARIABLE2_PPI*, UINTN*, CHAR16*, EFI_GUID*) {
  return EFI_NOT_FOUND;
}
const EFI_PEI_READ_ONLY_VARIABLE2_PPI kVariablePpi = {GetVariable, NextVariableName};
// The list has one descriptor, so that one must carry the terminate flag; the core reads on
// through memory until it meets it.
const EFI_PEI_PPI_DESCRIPTOR kVariableDescriptor = {EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST,
                                                    const_cast<EFI_GUID*>(&EFI_PEI_READ_ONLY_VARIABLE2_PPI_GUID),
                                                    const_cast<EFI_PEI_READ_ONLY_VARIABLE2_PPI*>(&kVariablePpi)};

EFI_STATUS EFIAPI Variables(EFI_PEI_FILE_HANDLE, const EFI_PEI_SERVICES** s) {
  return (*s)->InstallPpi(s, &kVariableDescriptor);
}

// By PI convention HOBs raise the bottom of free memory and page allocations lower its top, so the
// difference shrinks whichever way a module takes memory.
UINT64 FreeHobBytes(const EFI_PEI_SERVICES** s) {
  VOID* list = nullptr;
  (*s)->GetHobList(s, &list);
  auto* h = static_cast<EFI_HOB_HANDOFF_INFO_TABLE*>(list);
  return h->EfiFreeMemoryTop - h->EfiFreeMemoryBottom;
}

// A platform module that depends on the token PPI: sets tokens, then polls an HII token.
EFI_STATUS EFIAPI User(EFI_PEI_FILE_HANDLE, const EFI_PEI_SERVICES** s) {
  emu::SecLog("ran user");
  // The record outlives the child: the test reads the same slots back as r->Values after the boot,
  // so the indexes here and there must agree.
  UINT64* v = emu::SecRecord()->Values;
  PCD_TOKEN_PPI* pcd = nullptr;
  v[0] = (*s)->LocatePpi(s, &PCD_TOKEN_PPI_GUID, 0, nullptr, reinterpret_cast<VOID**>(&pcd));
  // The status of the lookup is already in slot 0, so the test can tell a missing PPI from a
  // failed set.
  if (pcd == nullptr) return EFI_NOT_FOUND;
  v[1] = pcd->Set32ByNumber(kU32, 0x12345678);
  UINTN size = 8;
  v[2] = pcd->SetPtrByNumber(kPtr, &size, const_cast<char*>("abcdefgh"));
  // This is the token the driver stage later reads by its plain number, kQualU32, expecting 0x99.
  v[3] = pcd->Set32InSpace(&kSpaceA, 1, 0x99);
  pcd->SetSku(2);
  v[4] = pcd->Get32ByNumber(kHii32);
  // Measured after the first HII read, so a one-time cost of that read does not count. The 200
  // reads that follow would need 120,000 bytes if each kept its 600-byte buffer.
  v[5] = FreeHobBytes(s);
  // A read that kept its buffer would use up the temporary heap long before this ends.
  for (int i = 0; i < 200; ++i) pcd->Get32ByNumber(kHii32);
  v[7] = FreeHobBytes(s);
  return EFI_SUCCESS;
}

// ---- The driver stage ----

std::vector<uint8_t> gDxeSection;
// Plays the firmware volume for the service: it hands out a fresh pool copy of the driver-stage
// image, which the service frees once it has made its own copy.
EFI_STATUS EFIAPI ReadSection(const EFI_FIRMWARE_VOLUME2_PROTOCOL*, const EFI_GUID* name, EFI_SECTION_TYPE type,
                              UINTN instance, VOID** buffer, UINTN* size, UINT32* auth) {
  if (std::memcmp(name, &CONFIG_DB_DXE_FILE_GUID, 16) != 0 || type != EFI_SECTION_RAW || instance != 0) return EFI_NOT_FOUND;
  if (emu::BootServices()->AllocatePool(EfiBootServicesData, gDxeSection.size(), buffer) != EFI_SUCCESS)
    return EFI_OUT_OF_RESOURCES;
  std::memcpy(*buffer, gDxeSection.data(), gDxeSection.size());
  *size = gDxeSection.size();
  *auth = 0;
  return EFI_SUCCESS;
}

TEST(PreMemBoot, TheCoreRunsTheModuleAndTheDriverStageServesWhatWasSet) {
  const std::vector<uint8_t> image = Build(EveryKind());
  fv::SectionSpec raw;
  raw.kind = fv::SectionKind::Raw;
  raw.data = image;
  fv::SectionSpec onPpi;
  onPpi.kind = fv::SectionKind::PeiDepex;
  onPpi.data = {EFI_DEP_PUSH};
  // The finished expression is 18 bytes: the push opcode, the 16 GUID bytes and the end opcode. It
  // holds the user back until the PPI is installed.
  onPpi.data.insert(onPpi.data.end(), reinterpret_cast<const UINT8*>(&PCD_TOKEN_PPI_GUID),
                    reinterpret_cast<const UINT8*>(&PCD_TOKEN_PPI_GUID) + 16);
  onPpi.data.push_back(EFI_DEP_END);
  fv::VolumeSpec spec;
  // The user comes first in the volume and waits for the token PPI.
  spec.files = {HostModuleFile(FileName(1), "user", {onPpi}), HostModuleFile(FileName(2), "variables"),
                HostModuleFile(FileName(3), "ConfigDbPreMem", {raw})};
  emu::SecOptions o;
  std::string error;
  ASSERT_TRUE(fv::BuildVolume(spec, &o.Volume, nullptr, &error)) << error;
  o.HostModules = {{"user", User}, {"variables", Variables}};  // ConfigDbPreMem.so from the images
  auto r = emu::Boot(o);
  ASSERT_EQ(r->Outcome, emu::BootOutcome::DxeIpl) << emu::OutcomeName(r->Outcome) << " signal " << r->Signal;
  const std::vector<std::string> events = r->EventList();
  // EFI_SUCCESS is 0, so slots that nobody wrote could pass the status checks below; the logged
  // event shows that the module really ran.
  ASSERT_NE(std::find(events.begin(), events.end(), "ran user"), events.end());
  EXPECT_EQ(r->Values[0], EFI_SUCCESS);
  EXPECT_EQ(r->Values[1], EFI_SUCCESS);
  EXPECT_EQ(r->Values[2], EFI_SUCCESS);
  EXPECT_EQ(r->Values[3], EFI_SUCCESS);
  EXPECT_EQ(r->Values[4], 0x01020304u) << "read through the variable PPI";
  EXPECT_EQ(r->Values[7], r->Values[5]) << "polling left the temporary heap as it was";

  // The image HOB in the hand-off, with every value set.
  const EFI_HOB_GUID_TYPE* db = nullptr;
  for (const EFI_HOB_GENERIC_HEADER* h : r->HobList()) {
    // The cast comes before the type is known, but Name is read only after the HobType test has
    // passed.
    auto* g = reinterpret_cast<const EFI_HOB_GUID_TYPE*>(h);
    if (h->HobType == EFI_HOB_TYPE_GUID_EXTENSION && g->Name == PEI_CONFIG_DB_HOB_GUID && db == nullptr) db = g;
  }
  ASSERT_NE(db, nullptr);
  auto* header = reinterpret_cast<const PcdDatabaseHeader*>(db + 1);
  EXPECT_EQ(header->ImageLength, image.size());
  EXPECT_EQ(header->CurrentSkuId, 2u);

  // The driver stage, started with that HOB list.
  emu::Boot(emu::MachineConfig{});
  EFI_BOOT_SERVICES* bs = emu::BootServices();
  // Elements of 8 bytes keep the copied list aligned as HOBs need, and the extra one covers the
  // division's remainder: 100 bytes take 13 elements, 104 bytes.
  std::vector<UINT64> hobs(r->HobBytes / 8 + 1);
  std::memcpy(hobs.data(), r->Hobs, r->HobBytes);
  // The service serves the pre-memory image in place from this copy, so hobs must stay alive until
  // the last read below.
  ASSERT_EQ(bs->InstallConfigurationTable(&EFI_HOB_LIST_GUID, hobs.data()), EFI_SUCCESS);
  // The second argument is the number of tokens ahead of this image. It must equal the pre-memory
  // count, since the service checks the image against that count.
  gDxeSection = Build(EveryKind(), kEveryKindCount);
  EFI_FIRMWARE_VOLUME2_PROTOCOL fv{};
  // ReadSection is the one member the service calls on this protocol, so the others stay null.
  fv.ReadSection = ReadSection;
  EFI_HANDLE device = nullptr;
  ASSERT_EQ(bs->InstallProtocolInterface(&device, &EFI_FIRMWARE_VOLUME2_PROTOCOL_GUID, EFI_NATIVE_INTERFACE, &fv), EFI_SUCCESS);
  EFI_HANDLE service = nullptr;
  ASSERT_EQ(emu::LoadImageFromHostFile(FW_IMAGE_DIR "/ConfigDbService.so", emu::BenchImageHandle(), &service), EFI_SUCCESS);
  EFI_LOADED_IMAGE_PROTOCOL* loaded = nullptr;
  ASSERT_EQ(bs->HandleProtocol(service, &EFI_LOADED_IMAGE_PROTOCOL_GUID, reinterpret_cast<VOID**>(&loaded)), EFI_SUCCESS);
  // An image loaded from a host file does not come from the volume made here. The service looks
  // for its firmware volume on this handle, so it must be set between load and start.
  loaded->DeviceHandle = device;
  ASSERT_EQ(bs->StartImage(service, nullptr, nullptr), EFI_SUCCESS);
  PCD_TOKEN_PROTOCOL* pcd = nullptr;
  ASSERT_EQ(bs->LocateProtocol(&PCD_TOKEN_PROTOCOL_GUID, nullptr, reinterpret_cast<VOID**>(&pcd)), EFI_SUCCESS);
  EXPECT_EQ(pcd->Get32ByNumber(kU32), 0x12345678u);
  EXPECT_EQ(std::memcmp(pcd->GetPtrByNumber(kPtr), "abcdefgh", 8), 0);
  EXPECT_EQ(pcd->Get32ByNumber(kQualU32), 0x99u);
  EXPECT_EQ(pcd->Get32ByNumber(kSkuU32), 12u) << "the SKU chosen before memory";
  // The same token in the driver-stage image also follows SKU 2, because the service copies the
  // SKU from the pre-memory header at its start.
  EXPECT_EQ(pcd->Get32ByNumber(kEveryKindCount + kSkuU32), 12u);
  EXPECT_EQ(pcd->Get8ByNumber(kEveryKindCount + kU8), 0x11) << "the driver-stage image numbered after it";
  emu::Shutdown();
}

}  // namespace
