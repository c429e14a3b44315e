// Arbitrary bytes as an image (file and memory layout alike): the headers, the layout rules,
// every section, the relocation walk, the debug entries and the resource lookup read only
// inside the bytes.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "support/formats/PeImage.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<uint8_t> copy(data, data + size);  // its own allocation: ASan sees every overread
  formats::ByteView bytes(copy.data(), copy.size());
  formats::PeView pe;
  if (pe.Open(bytes) != formats::PeOpen::Ok) return 0;
  (void)formats::PeLayoutFault(pe, 1u << 20);
  formats::PeSection s;
  for (UINT32 i = 0; pe.Section(i, &s); ++i) {
  }
  // RVAs read as offsets of the bytes, shifted as a TE image's are.
  auto at = [&](formats::PeDirectory d) {
    return bytes.Sub(d.VirtualAddress >= pe.TeShift ? d.VirtualAddress - pe.TeShift : ~0ull, d.Size);
  };
  formats::PeRelocationWalk walk(at(pe.Directory(formats::kPeDirBaseReloc)), size & 1);
  formats::PeFixup f;
  for (int n = 0; n < 100000 && walk.Next(&f); ++n) {
    UINT32 width = formats::PeFixupWidth(f.Type);
    if (width != 0 && bytes.Has(f.Rva, width)) formats::PeApplyFixup(copy.data() + f.Rva, f.Type, 0x1000);
  }
  formats::ByteView debug = at(pe.Directory(formats::kPeDirDebug));
  formats::PeDebugEntry e;
  for (UINT64 i = 0; formats::PeDebugEntryAt(debug, i, &e); ++i)
    if (e.Type == formats::kPeDebugTypeCodeView && bytes.Has(e.AddressOfRawData, 4))
      (void)formats::PeCodeViewNameOffset(bytes.U32(e.AddressOfRawData));
  formats::PeDirectory found;
  (void)formats::PeFindResource(at(pe.Directory(formats::kPeDirResource)), u"HII", 3, &found);
  return 0;
}
