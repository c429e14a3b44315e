// Volumes and modules for the core's tests, made with the volume builder: host modules (a
// name the bench's load-file PPI resolves), and PE32+ modules whose entry installs a PPI of
// their own through the services pointer they receive, so they work only when relocated right.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "emu/sec/HostSec.h"
#include "tools/fv/FvBuilder.h"
#include "tools/pe/testing/PeBuilder.h"
#include "uefi/Pi/FirmwareFile.h"
#include "uefi/Pi/Section.h"

namespace coretest {

inline EFI_GUID Name(UINT8 n) { return {0x7a1e0000u + n, 0x5c21, 0x4d0e, {0x8b, 0x33, 0x1f, 0x60, 0x2a, 0x94, 0xc7, n}}; }

inline std::vector<UINT8> DepexPush(const EFI_GUID& Guid) {
  std::vector<UINT8> d = {EFI_DEP_PUSH};
  auto* g = reinterpret_cast<const UINT8*>(&Guid);
  d.insert(d.end(), g, g + sizeof(Guid));
  d.push_back(EFI_DEP_END);
  return d;
}

inline fv::SectionSpec HostModuleSection(const std::string& Module) {
  fv::SectionSpec s;
  s.kind = fv::SectionKind::FreeformGuid;
  s.guid = emu::kHostModuleSectionGuid;
  s.data.assign(Module.begin(), Module.end());
  return s;
}

enum class Wrap { None, Compressed, Guided };

inline fv::SectionSpec Wrapped(Wrap How, std::vector<fv::SectionSpec> Children) {
  fv::SectionSpec s;
  s.kind = How == Wrap::Compressed ? fv::SectionKind::Compression : fv::SectionKind::Guided;
  s.guid = EFI_CRC32_GUIDED_SECTION_EXTRACTION_GUID;
  s.children = std::move(Children);
  return s;
}

inline fv::FileSpec HostModuleFile(const EFI_GUID& FileName, const std::string& Module,
                                   const std::vector<UINT8>& Depex = {}, Wrap How = Wrap::None) {
  fv::FileSpec f;
  f.name = FileName;
  f.type = EFI_FV_FILETYPE_PEIM;
  if (!Depex.empty()) {
    fv::SectionSpec d;
    d.kind = fv::SectionKind::PeiDepex;
    d.data = Depex;
    f.sections.push_back(d);
  }
  f.sections.push_back(How == Wrap::None ? HostModuleSection(Module) : Wrapped(How, {HostModuleSection(Module)}));
  return f;
}

inline std::vector<UINT8> BuildOrFail(const fv::VolumeSpec& Spec, std::vector<fv::PlacedFile>* Placed = nullptr) {
  std::vector<UINT8> out;
  std::vector<fv::PlacedFile> placed;
  std::string error;
  EXPECT_TRUE(fv::BuildVolume(Spec, &out, &placed, &error)) << error;
  if (Placed != nullptr) *Placed = placed;
  return out;
}

// A PEIM entry: InstallPpi(Services, &descriptor), the descriptor and its GUID in .data.
inline std::vector<UINT8> InstallingPeim(const EFI_GUID& PpiGuid, UINT32 FileAlignment = 0x200) {
  pe::testing::PeBuilder b;
  b.subsystem = 11;
  b.fileAlignment = FileAlignment;
  std::vector<UINT8> text = {0x48, 0x83, 0xEC, 0x28,  // sub rsp, 40
                             0x48, 0x89, 0xD1,        // mov rcx, rdx (services)
                             0x48, 0x8B, 0x01,        // mov rax, [rcx]
                             0x48, 0xBA, 0, 0, 0, 0, 0, 0, 0, 0,  // movabs rdx, &descriptor
                             0xFF, 0x50, 0x18,        // call [rax + InstallPpi]
                             0x48, 0x83, 0xC4, 0x28,  // add rsp, 40
                             0xC3};
  std::vector<UINT8> data(40, 0);
  data[0] = 0x10, data[3] = 0x80;  // flags: a PPI, the last descriptor
  auto* g = reinterpret_cast<const UINT8*>(&PpiGuid);
  std::copy(g, g + 16, data.begin() + 24);
  b.sections = {{".text", pe::testing::kText, text, 0}, {".data", pe::testing::kData, data, 0}};
  b.fixups = {{0, 12, 1, 0}, {1, 8, 1, 24}, {1, 16, 1, 24}};
  return b.Build();
}

inline fv::FileSpec ImageFile(const EFI_GUID& FileName, const std::vector<UINT8>& Pe, bool Te, bool Xip) {
  fv::FileSpec f;
  f.name = FileName;
  f.type = EFI_FV_FILETYPE_PEIM;
  fv::SectionSpec s;
  s.kind = Te ? fv::SectionKind::Te : fv::SectionKind::Pe32;
  std::string error;
  EXPECT_TRUE(fv::PrepareImage(Pe.data(), Pe.size(), Te, Xip, &s.image, &error)) << error;
  f.sections.push_back(s);
  return f;
}

}  // namespace coretest
