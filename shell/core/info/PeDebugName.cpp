// The debug file name a PE32, PE32+ or TE image carries in its CodeView record. The image's own
// headers say where everything is; they are read through the shared PE view, and each offset
// is checked against the image size before use, so a damaged header gives no name rather than
// a read outside the image.
#include "shell/core/info/ShellInfo.h"
#include "support/base/BaseLib.h"
#include "support/formats/PeImage.h"

const CHAR8* ImageDebugFileName(const VOID* Image, UINT64 ImageSize) {
  if (Image == nullptr) return nullptr;
  formats::ByteView image(Image, ImageSize);
  formats::PeView pe;
  if (pe.Open(image) != formats::PeOpen::Ok) return nullptr;
  // TE images are stripped: RVAs shift by what was removed.
  INT64 adjust = pe.IsTe() ? INT64(formats::kPeTeHeaderSize) - INT64(pe.StrippedSize) : 0;
  auto offsetOf = [&](UINT64 Rva, UINT64* Offset) {
    INT64 at = INT64(Rva) + adjust;
    if (at < 0) return FALSE;
    *Offset = UINT64(at);
    return TRUE;
  };
  formats::PeDirectory debug = pe.Directory(formats::kPeDirDebug);
  UINT64 entries = 0;
  if (debug.Size == 0 || !offsetOf(debug.VirtualAddress, &entries) || !image.Has(entries, debug.Size)) return nullptr;
  formats::ByteView directory = image.Sub(entries, debug.Size);
  formats::PeDebugEntry e;
  for (UINT64 i = 0; formats::PeDebugEntryAt(directory, i, &e); ++i) {
    if (e.Type != formats::kPeDebugTypeCodeView) continue;
    UINT64 data = 0;
    if (!offsetOf(e.AddressOfRawData, &data) || !image.Has(data, e.SizeOfData) || e.SizeOfData < 4) continue;
    UINT32 nameOffset = formats::PeCodeViewNameOffset(image.U32(data));
    // The name must end inside the record.
    const UINT8* name = image.Data() + data + nameOffset;
    if (nameOffset != 0 && e.SizeOfData > nameOffset && MemFindByte(name, e.SizeOfData - nameOffset, 0) != nullptr)
      return reinterpret_cast<const CHAR8*>(name);
  }
  return nullptr;
}
