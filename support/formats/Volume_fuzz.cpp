// Arbitrary bytes as a volume and as a section stream: every file, every section (through
// GUID-defined sections, by their data offset) is read inside the bytes, and every walk ends.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "support/formats/Volume.h"

namespace {

void WalkSections(formats::ByteView stream, int depth) {
  formats::FvSectionWalk walk(stream);
  formats::FvSectionView s;
  while (walk.Next(&s)) {
    if (s.Type == EFI_SECTION_RAW) (void)formats::FvSectionDataSizeBefore(s.Header + s.HeaderSize, EFI_SECTION_RAW);
    formats::FvCompression c;
    if (s.Type == EFI_SECTION_COMPRESSION) (void)formats::FvCompressionOf(s, &c);
    formats::FvGuidDefined g;
    if (s.Type == EFI_SECTION_GUID_DEFINED && formats::FvGuidDefinedOf(s, &g) && depth < 8 && g.DataOffset <= s.Size)
      WalkSections(s.Whole().From(g.DataOffset), depth + 1);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<uint8_t> copy(data, data + size);
  WalkSections(formats::ByteView(copy.data(), copy.size()), 0);
  if (copy.size() < sizeof(EFI_FIRMWARE_VOLUME_HEADER)) return 0;
  formats::FvVolumeView v;
  if (!v.Open(copy.data(), copy.size())) return 0;
  (void)v.HeaderChecksumGood();
  for (UINT64 at = v.FirstFile; v.Bytes.Has(at, sizeof(EFI_FFS_FILE_HEADER));) {
    if (v.Erased(at, sizeof(EFI_FFS_FILE_HEADER))) break;
    formats::FvFileView f;
    if (!f.Open(v, at)) break;
    (void)f.HighestState(v.ErasePolarity);
    (void)f.HeaderChecksumGood();
    (void)f.DataChecksumGood();
    WalkSections(f.Data(), 0);
    at = f.Next();
  }
  return 0;
}
