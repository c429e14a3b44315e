// Feeds arbitrary bytes to the core as a volume: every file walk, section search, file
// information and image load over it must end, inside the buffer.
#include <cstdint>
#include <cstring>
#include <vector>

#include "premem/core/CoreFixture_test.h"
#include "uefi/Pi/Section.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static coretest::CoreFixture* fixture = new coretest::CoreFixture(0x40000);
  std::vector<UINT8> volume(data, data + size);
  if (volume.size() < 64) volume.resize(64);
  // Whoever announces a volume vouches for FvLength bytes of memory; the walk stays inside it.
  UINT64 length = 0;
  std::memcpy(&length, volume.data() + 32, 8);
  if (length > volume.size()) {
    length = volume.size();
    std::memcpy(volume.data() + 32, &length, 8);
  }
  core::CoreStateBlock& state = fixture->state;
  core::FvRecord& record = state.VolumeTable[0];
  record = {};
  record.VolumeHeader = record.Handle = volume.data();
  record.FormatPpi = const_cast<VOID*>(core::VolumePpiOf(size > 0 && (data[0] & 1) != 0));
  state.VolumeCount = 1;
  state.SectionCacheCount = state.SectionCacheNext = 0;
  const EFI_PEI_SERVICES* t = fixture->Table();
  EFI_PEI_FILE_HANDLE file = nullptr;
  for (int n = 0; n < 64 && t->FfsFindNextFile(fixture->S(), 0, volume.data(), &file) == EFI_SUCCESS; ++n) {
    EFI_FV_FILE_INFO info;
    (void)t->FfsGetFileInfo(file, &info);
    for (EFI_SECTION_TYPE type : {EFI_SECTION_TE, EFI_SECTION_PE32, EFI_SECTION_PEI_DEPEX, EFI_SECTION_RAW}) {
      VOID* section = nullptr;
      if (t->FfsFindSectionData(fixture->S(), type, file, &section) != EFI_SUCCESS) continue;
      UINT64 bytes = core::SectionDataSize(section, type);
      if (type == EFI_SECTION_PEI_DEPEX) (void)core::DepexSatisfied(&state, section, bytes);
      if (type == EFI_SECTION_TE || type == EFI_SECTION_PE32) {
        // A copy, so the load never writes into the volume it is still walking.
        std::vector<UINT8> image(static_cast<UINT8*>(section), static_cast<UINT8*>(section) + bytes);
        core::LoadedModule m;
        (void)core::LoadImageFromSection(&state, image.data(), image.size(), FALSE, &m);
      }
    }
  }
  return 0;
}
