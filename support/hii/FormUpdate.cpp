/*
 * Rewrites part of a registered form by exporting its package list, splicing new opcodes in at a
 * label, and handing the whole list back to the database. UpdateFormLabels copies the packages one
 * by one into an output buffer; each forms package is checked first, and SplicePackage is tried on
 * them until one splice succeeds. Opcode walks rely on that check, because they advance by lengths
 * read from the data. The database is updated in the last step only, so earlier failures leave the
 * registered list as it was.
 */
#include "support/base/BaseLib.h"
#include "support/hii/HiiLib.h"
#include "support/hii/internal/State.h"
#include "support/uefi/Pool.h"

namespace {

constexpr UINTN kPackageHeaderSize = sizeof(EFI_HII_PACKAGE_HEADER);
constexpr UINTN kMaxPackageLength = 0xFFFFFF;  // 24-bit length field

// The top bit of the length byte is the scope flag: 0x97 means 23 bytes with a scope.
UINTN OpLength(const UINT8* Op) { return Op[1] & 0x7F; }

BOOLEAN SameOpcode(const UINT8* A, const UINT8* B) {
  // The compare covers the header too, so labels must agree in their scope bit as well as in GUID
  // and number.
  return OpLength(A) == OpLength(B) && MemCompare(A, B, OpLength(A)) == 0;
}

// The first opcode of a caller's buffer, when the buffer holds one whole.
BOOLEAN FirstOpcodeValid(const OpcodeBuffer* Buffer) {
  return Buffer != nullptr && Buffer->Data != nullptr && Buffer->Used >= sizeof(EFI_IFR_OP_HEADER) &&
         OpLength(Buffer->Data) >= sizeof(EFI_IFR_OP_HEADER) && OpLength(Buffer->Data) <= Buffer->Used;
}

UINTN PackageLength(const UINT8* Package) { return Package[0] | (Package[1] << 8) | (UINTN(Package[2]) << 16); }
// Writes the three length bytes only; the type in byte 3 stays.
VOID PackageLengthSet(UINT8* Package, UINTN Length) {
  Package[0] = UINT8(Length);
  Package[1] = UINT8(Length >> 8);
  Package[2] = UINT8(Length >> 16);
}

// Every opcode of a forms package lies within it and is at least a header long.
BOOLEAN FormsPackageWellFormed(const UINT8* Package, UINTN Length) {
  for (UINTN at = kPackageHeaderSize; at < Length;) {
    // The length byte can be read only if both header bytes are inside the package.
    if (Length - at < sizeof(EFI_IFR_OP_HEADER)) return FALSE;
    UINTN op = OpLength(Package + at);
    // Refusing lengths 0 and 1 guarantees that every walk moves forward.
    if (op < sizeof(EFI_IFR_OP_HEADER) || op > Length - at) return FALSE;
    at += op;
  }
  return TRUE;
}

struct SpliceRequest {
  const EFI_GUID* FormSetGuid;
  EFI_FORM_ID FormId;
  const OpcodeBuffer* Start;
  const OpcodeBuffer* End;
};

// Writes the spliced form of a well-formed forms package into Scratch (room for Length plus
// the start buffer) and gives its length, or 0 when the package holds no place to splice.
UINTN SplicePackage(const UINT8* Package, UINTN Length, const SpliceRequest& Request, UINT8* Scratch) {
  // Without a GUID this stays true for the whole walk, as the branch below that changes it needs
  // one.
  BOOLEAN inFormSet = Request.FormSetGuid == nullptr;
  BOOLEAN inForm = FALSE;
  for (UINTN at = kPackageHeaderSize; at < Length; at += OpLength(Package + at)) {
    const UINT8* op = Package + at;
    UINTN opLength = OpLength(op);
    if (op[0] == EFI_IFR_FORM_SET_OP && Request.FormSetGuid != nullptr) {
      EFI_GUID guid{};
      if (opLength >= 2 + sizeof(EFI_GUID)) MemCopy(&guid, op + 2, sizeof(guid));
      inFormSet = opLength >= 2 + sizeof(EFI_GUID) && GuidEqual(&guid, Request.FormSetGuid);
    } else if (op[0] == EFI_IFR_FORM_OP || op[0] == EFI_IFR_FORM_MAP_OP) {
      // The form id is stored low byte first after the opcode header.
      inForm = opLength >= 4 && UINT16(op[2] | (op[3] << 8)) == Request.FormId;
    }
    if (!inFormSet || !inForm || !SameOpcode(op, Request.Start->Data)) continue;

    // The start label: what follows it is replaced up to the end label, or kept without one.
    UINTN resume = at + opLength;
    if (Request.End != nullptr) {
      while (resume < Length && !SameOpcode(Package + resume, Request.End->Data)) resume += OpLength(Package + resume);
      if (resume >= Length) return 0;
    }
    UINTN labelLength = OpLength(Request.Start->Data);
    // Start's own label is left out of the content, because the package already holds an equal
    // one.
    UINTN content = Request.Start->Used - labelLength;
    UINTN out = 0;
    // The copy runs through the start label, and the tail begins at the end label, so both survive
    // and the next update can find them. Example: in an 87-byte package with the start label at
    // 33, 54 bytes are kept, 16 new ones replace the 8 up to offset 62, and the last 25 follow,
    // giving 95.
    MemCopy(Scratch, Package, at + opLength);
    out += at + opLength;
    MemCopy(Scratch + out, Request.Start->Data + labelLength, content);
    out += content;
    MemCopy(Scratch + out, Package + resume, Length - resume);
    out += Length - resume;
    PackageLengthSet(Scratch, out);
    return out;
  }
  return 0;
}

}  // namespace

EFI_STATUS UpdateFormLabels(EFI_HII_HANDLE Handle, const EFI_GUID* FormSetGuid, EFI_FORM_ID FormId,
                            const OpcodeBuffer* Start, const OpcodeBuffer* End) {
  if (Handle == nullptr || !FirstOpcodeValid(Start) || (End != nullptr && !FirstOpcodeValid(End)))
    return EFI_INVALID_PARAMETER;
  EFI_HII_DATABASE_PROTOCOL* db = gHiiLib.Database;
  if (db == nullptr) return EFI_NOT_FOUND;

  UINTN size = 0;
  EFI_STATUS status = db->ExportPackageLists(db, Handle, &size, nullptr);
  if (status != EFI_BUFFER_TOO_SMALL) return status;
  UINT8* exported = static_cast<UINT8*>(PoolAllocate(size));
  UINT8* output = nullptr;
  UINT8* scratch = nullptr;
  UINTN changed = 0;
  // Nothing is held yet, so a plain return leaks nothing.
  if (exported == nullptr) return EFI_OUT_OF_RESOURCES;
  status = db->ExportPackageLists(db, Handle, &size, reinterpret_cast<EFI_HII_PACKAGE_LIST_HEADER*>(exported));
  if (EFI_ERROR(status)) goto Exit;

  {
    // The braces end the scope of these locals before Exit; C++ does not let a goto jump past
    // initialisations into their scope.
    UINTN listLength = reinterpret_cast<const EFI_HII_PACKAGE_LIST_HEADER*>(exported)->PackageLength;
    if (size < sizeof(EFI_HII_PACKAGE_LIST_HEADER) || listLength < sizeof(EFI_HII_PACKAGE_LIST_HEADER) ||
        listLength > size) {
      status = EFI_VOLUME_CORRUPTED;
      goto Exit;
    }
    // One splice adds at most Start->Used bytes, so this holds the largest result in either
    // buffer.
    output = static_cast<UINT8*>(PoolAllocate(size + Start->Used));
    scratch = static_cast<UINT8*>(PoolAllocate(size + Start->Used));
    if (output == nullptr || scratch == nullptr) {
      status = EFI_OUT_OF_RESOURCES;
      goto Exit;
    }

    SpliceRequest request = {FormSetGuid, FormId, Start, End};
    MemCopy(output, exported, sizeof(EFI_HII_PACKAGE_LIST_HEADER));
    UINTN out = sizeof(EFI_HII_PACKAGE_LIST_HEADER);
    for (UINTN at = sizeof(EFI_HII_PACKAGE_LIST_HEADER); at < listLength;) {
      const UINT8* package = exported + at;
      // With fewer than 4 bytes left the length field is not read, and the 0 fails the next check.
      UINTN length = listLength - at >= kPackageHeaderSize ? PackageLength(package) : 0;
      if (length < kPackageHeaderSize || length > listLength - at ||
          (package[3] == EFI_HII_PACKAGE_FORMS && !FormsPackageWellFormed(package, length))) {
        status = EFI_VOLUME_CORRUPTED;
        goto Exit;
      }
      // One splice per list: the output has room for one start buffer's content.
      UINTN spliced = changed == 0 && package[3] == EFI_HII_PACKAGE_FORMS
                          ? SplicePackage(package, length, request, scratch)
                          : 0;
      // The header field has already been cut to 24 bits, so the check uses the returned length.
      if (spliced > kMaxPackageLength) {
        status = EFI_BAD_BUFFER_SIZE;
        goto Exit;
      }
      MemCopy(output + out, spliced != 0 ? scratch : package, spliced != 0 ? spliced : length);
      out += spliced != 0 ? spliced : length;
      changed += spliced != 0 ? 1 : 0;
      // Steps by the old length, since at follows the exported list while out follows the new one.
      at += length;
    }
    if (changed == 0) {
      status = EFI_NOT_FOUND;
      goto Exit;
    }
    // The copied list header still holds the old total.
    reinterpret_cast<EFI_HII_PACKAGE_LIST_HEADER*>(output)->PackageLength = UINT32(out);
    status = db->UpdatePackageList(db, Handle, reinterpret_cast<const EFI_HII_PACKAGE_LIST_HEADER*>(output));
  }

Exit:
  PoolFree(scratch);
  PoolFree(output);
  PoolFree(exported);
  return status;
}
