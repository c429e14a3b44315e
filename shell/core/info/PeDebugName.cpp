// The debug file name a PE32, PE32+ or TE image carries in its CodeView record. The image's own
// headers say where everything is; each offset is checked against the image size before use,
// so a damaged header gives no name rather than a read outside the image.
#include "shell/core/info/ShellInfo.h"
#include "support/base/BaseLib.h"

namespace {

// A checked view of the image bytes.
struct ImageSpan {
  const UINT8* Base;
  UINT64 Size;

  BOOLEAN Holds(UINT64 Offset, UINT64 Length) const { return Offset <= Size && Length <= Size - Offset; }
  UINT16 U16(UINT64 Offset) const { return UINT16(Base[Offset] | (Base[Offset + 1] << 8)); }
  UINT32 U32(UINT64 Offset) const { return UINT32(U16(Offset)) | (UINT32(U16(Offset + 2)) << 16); }
};

constexpr UINT32 kDebugEntrySize = 28;  // EFI_IMAGE_DEBUG_DIRECTORY_ENTRY
constexpr UINT32 kCodeView = 2;
constexpr UINT64 kTeHeaderSize = 40;

struct CodeViewKind {
  UINT32 Signature;
  UINT32 NameOffset;
};
constexpr CodeViewKind kCodeViewKinds[] = {
    {0x3031424E, 16},  // "NB10"
    {0x53445352, 24},  // "RSDS"
    {0x434F544D, 20},  // "MTOC"
};

}  // namespace

const CHAR8* ImageDebugFileName(const VOID* Image, UINT64 ImageSize) {
  if (Image == nullptr) return nullptr;
  ImageSpan image{static_cast<const UINT8*>(Image), ImageSize};
  UINT64 header = 0;
  if (image.Holds(0, 0x40) && image.U16(0) == 0x5A4D) header = image.U32(0x3C);  // "MZ"

  UINT64 directory = 0, directorySize = 0;
  INT64 adjust = 0;  // TE images are stripped: RVAs shift by what was removed
  if (image.Holds(header, kTeHeaderSize) && image.U16(header) == 0x5A56) {  // "VZ"
    adjust = INT64(kTeHeaderSize) - INT64(image.U16(header + 6));
    directory = image.U32(header + 32);
    directorySize = image.U32(header + 36);
  } else if (image.Holds(header, 24) && image.U32(header) == 0x00004550) {  // "PE\0\0"
    UINT64 optional = header + 24;
    UINT64 optionalSize = image.U16(header + 20);
    if (!image.Holds(optional, optionalSize) || optionalSize < 2) return nullptr;
    UINT16 magic = image.U16(optional);
    UINT64 countAt = magic == 0x10B ? 92 : magic == 0x20B ? 108 : 0;
    if (countAt == 0 || optionalSize < countAt + 4) return nullptr;
    UINT64 count = image.U32(optional + countAt);
    UINT64 debugAt = countAt + 4 + 6 * 8;
    if (count <= 6 || optionalSize < debugAt + 8) return nullptr;
    directory = image.U32(optional + debugAt);
    directorySize = image.U32(optional + debugAt + 4);
  } else {
    return nullptr;
  }

  auto offsetOf = [&](UINT64 Rva, UINT64* Offset) {
    INT64 at = INT64(Rva) + adjust;
    if (at < 0) return FALSE;
    *Offset = UINT64(at);
    return TRUE;
  };
  UINT64 entries = 0;
  if (directorySize == 0 || !offsetOf(directory, &entries) || !image.Holds(entries, directorySize)) return nullptr;
  for (UINT64 e = entries; e + kDebugEntrySize <= entries + directorySize; e += kDebugEntrySize) {
    if (image.U32(e + 12) != kCodeView) continue;
    UINT64 dataSize = image.U32(e + 16);
    UINT64 data = 0;
    if (!offsetOf(image.U32(e + 20), &data) || !image.Holds(data, dataSize) || dataSize < 4) continue;
    UINT32 signature = image.U32(data);
    for (const CodeViewKind& kind : kCodeViewKinds) {
      if (kind.Signature != signature) continue;
      // The name must end inside the record.
      const UINT8* name = image.Base + data + kind.NameOffset;
      if (dataSize > kind.NameOffset && MemFindByte(name, dataSize - kind.NameOffset, 0) != nullptr)
        return reinterpret_cast<const CHAR8*>(name);
    }
  }
  return nullptr;
}
