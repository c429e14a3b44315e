// A checked view of PE32, PE32+ and TE headers, the section table and the data directories,
// with walks over the base relocations, the debug directory and the resource directory. The
// view refuses only what cannot be read; which machines, layouts and sizes an image may have
// is the reader's decision. RVAs of a TE image lie TeShift bytes before their file offset.
#pragma once

#include "support/formats/Bytes.h"
#include "uefi/PeImage.h"

namespace formats {

inline constexpr UINT16 kPeDosSignature = 0x5A4D;     // "MZ"
inline constexpr UINT32 kPeSignature = 0x00004550;    // "PE\0\0"
inline constexpr UINT16 kPeTeSignature = 0x5A56;      // "VZ"
inline constexpr UINT16 kPeMagic32 = 0x10B;
inline constexpr UINT16 kPeMagic32Plus = 0x20B;
inline constexpr UINT32 kPeDosLfanew = offsetof(IMAGE_DOS_HEADER, e_lfanew);
inline constexpr UINT32 kPeCoffSize = sizeof(IMAGE_FILE_HEADER);
inline constexpr UINT32 kPeSectionHeaderSize = sizeof(IMAGE_SECTION_HEADER);
inline constexpr UINT32 kPeTeHeaderSize = sizeof(EFI_TE_IMAGE_HEADER);
inline constexpr UINT32 kPeDebugEntrySize = sizeof(IMAGE_DEBUG_DIRECTORY);
inline constexpr UINT16 kPeRelocsStripped = 0x0001;  // COFF characteristics

inline constexpr UINT32 kPeDirImport = 1;
inline constexpr UINT32 kPeDirResource = 2;
inline constexpr UINT32 kPeDirSecurity = 4;
inline constexpr UINT32 kPeDirBaseReloc = 5;
inline constexpr UINT32 kPeDirDebug = 6;

inline constexpr UINT16 kPeRelAbsolute = 0;
inline constexpr UINT16 kPeRelHigh = 1;
inline constexpr UINT16 kPeRelLow = 2;
inline constexpr UINT16 kPeRelHighLow = 3;
inline constexpr UINT16 kPeRelDir64 = 10;

inline constexpr UINT32 kPeDebugTypeCodeView = 2;

enum class PeKind : UINT8 { None, Pe32, Pe32Plus, Te };

enum class PeOpen : UINT8 {
  Ok,
  Truncated,           // the DOS header, e_lfanew or the COFF/TE header is not all there
  NoSignature,         // neither "PE\0\0" nor "VZ" where the headers should start
  OptionalTruncated,   // the optional header is shorter than its fixed part or not all there
  UnknownMagic,        // the optional header is neither PE32 nor PE32+
};

struct PeSection {
  UINT8 Name[8];
  UINT32 VirtualSize;
  UINT32 VirtualAddress;
  UINT32 SizeOfRawData;
  UINT32 PointerToRawData;
  UINT32 Characteristics;
};

struct PeDirectory {
  UINT32 VirtualAddress;
  UINT32 Size;
};

struct PeView {
  ByteView Bytes;
  PeKind Kind = PeKind::None;
  BOOLEAN HasDosHeader = FALSE;
  BOOLEAN HasFileHeader = FALSE;  // the COFF or TE header was read, even if what follows was not
  UINT32 HeaderOffset = 0;      // of "PE\0\0" or of the TE header
  UINT16 Machine = 0;
  UINT16 NumberOfSections = 0;
  UINT16 Characteristics = 0;   // COFF; a TE image has none (its relocations say if it can move)
  UINT32 OptionalOffset = 0;    // PE only
  UINT16 OptionalSize = 0;
  UINT16 Magic = 0;
  UINT32 EntryRva = 0;
  UINT64 ImageBase = 0;         // TE: as stored (the base of the stripped image)
  UINT32 ImageBaseOffset = 0;   // file offset of the ImageBase field
  UINT32 SectionAlignment = 0;  // PE only
  UINT32 FileAlignment = 0;
  UINT32 SizeOfImage = 0;       // PE only
  UINT32 SizeOfHeaders = 0;     // PE: as stored; TE: the TE header and section table
  UINT16 Subsystem = 0;
  UINT16 DllCharacteristics = 0;
  UINT32 DirectoryCount = 0;    // as stored; Directory() reads only entries that are there
  UINT32 SectionTable = 0;      // file offset
  UINT16 StrippedSize = 0;      // TE
  UINT64 TeShift = 0;           // TE: StrippedSize - 40 (0 for PE)

  // Reads the headers at the start of Image (file or memory layout: the headers are the same).
  // A DOS header is optional: without "MZ" the PE or TE header is looked for at offset 0.
  PeOpen Open(ByteView Image);
  BOOLEAN IsTe() const { return Kind == PeKind::Te; }
  BOOLEAN Is64() const { return Kind == PeKind::Pe32Plus || Kind == PeKind::Te; }
  BOOLEAN ImageBaseIs64() const { return Kind != PeKind::Pe32; }

  // A directory by its PE index; a TE image has only base relocations and debug. Entries that
  // are not stored (index past the count or the optional header) read as zero.
  PeDirectory Directory(UINT32 Index) const;
  // The whole section table lies inside the bytes.
  BOOLEAN SectionTableFits() const;
  // Section header Index; FALSE when it is not inside the bytes.
  BOOLEAN Section(UINT32 Index, PeSection* Out) const;
};

// The layout rules of an image that is to be laid out in memory from its file: 1 to 96
// sections, alignments
// powers of two (file at most section), SizeOfImage nonzero and at most MaxImageSize, the
// section table inside SizeOfHeaders, SizeOfHeaders inside the file and the image, each
// section's raw data inside the file, sections section-aligned, ascending and inside the image
// without overlapping the headers or each other, directories inside the image (the security
// directory, a file offset, inside the file), and the entry point inside the image. nullptr
// when all hold, else the first broken rule. Which machines and kinds are loaded stays the
// caller's decision; TE images have no such rules.
const CHAR8* PeLayoutFault(const PeView& Pe, UINT64 MaxImageSize);
// Memory size of a section: VirtualSize, or SizeOfRawData when VirtualSize is 0.
inline UINT32 PeSectionMemorySize(const PeSection& S) { return S.VirtualSize ? S.VirtualSize : S.SizeOfRawData; }

// The base relocation blocks of a directory's bytes, one fixup at a time (ABSOLUTE padding is
// passed over). A block shorter than its header or longer than what is left ends the walk as
// Bad(); EvenBlocks also refuses a block of odd size.
struct PeFixup {
  UINT64 Rva;
  UINT16 Type;
};
class PeRelocationWalk {
 public:
  explicit PeRelocationWalk(ByteView Directory, BOOLEAN EvenBlocks = FALSE) : dir_(Directory), even_(EvenBlocks) {}
  BOOLEAN Next(PeFixup* Out);
  BOOLEAN Bad() const { return bad_; }

 private:
  ByteView dir_;
  BOOLEAN even_;
  BOOLEAN bad_ = FALSE;
  UINT64 block_ = 0;      // offset of the current block
  UINT64 blockSize_ = 0;  // 0 before the first block is read
  UINT64 entry_ = 0;      // offset of the next entry in the block
  UINT32 page_ = 0;
};
// Width in bytes a fixup type patches, 0 for types this code cannot apply.
UINT32 PeFixupWidth(UINT16 Type);
// Applies one fixup of a supported type at P (PeFixupWidth(Type) bytes, unaligned).
VOID PeApplyFixup(UINT8* P, UINT16 Type, UINT64 Delta);

// Debug directory entries in a directory's bytes (28 bytes each; a partial entry is not read).
struct PeDebugEntry {
  UINT32 Type;
  UINT32 SizeOfData;
  UINT32 AddressOfRawData;
  UINT32 PointerToRawData;
};
UINT64 PeDebugEntryCount(ByteView Directory);
BOOLEAN PeDebugEntryAt(ByteView Directory, UINT64 Index, PeDebugEntry* Out);
// Offset of the file name inside a CodeView record (NB10, RSDS, MTOC), 0 for other signatures.
UINT32 PeCodeViewNameOffset(UINT32 Signature);

// The data entry of the root resource entry named Name (Length characters): from the named
// entry, the first entry of each level below, at most two more levels. Every record read must
// lie inside Directory. Found fills Data (its RVA and size); Absent when no entry has the name
// or the data lies deeper; Malformed when a record read lies outside the directory.
enum class PeLookup : UINT8 { Found, Absent, Malformed };
PeLookup PeFindResource(ByteView Directory, const CHAR16* Name, UINT16 Length, PeDirectory* Data);

}  // namespace formats
