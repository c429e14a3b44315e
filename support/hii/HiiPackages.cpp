/*
 * Builds HII package lists for the firmware's database and reads or sets their strings, one
 * language or many at a time. HiiLibInit has to run first: it stores the two protocol pointers in
 * gHiiLib, through which the other functions make their calls. A registered list yields a handle,
 * and that handle then leads to the list's languages and strings. Functions that return lists or
 * text ask the protocol for the size first, then allocate and fetch. The caller owns such a result
 * and releases it with PoolFree.
 */
#include "support/base/BaseLib.h"
#include "support/hii/HiiLib.h"
#include "support/hii/internal/State.h"
#include "support/uefi/UefiLib.h"

// Both pointers stay null until HiiLibInit finds the protocols, and a null pointer makes the
// functions here give up early.
HiiLibState gHiiLib = {};

namespace {

// The end package: length 4, type 0xDF.
constexpr UINT8 kEndPackage[4] = {0x04, 0x00, 0x00, 0xDF};

// Reads the length in a blob's first four bytes. It is copied out because a blob is plain bytes
// and need not be aligned for a UINT32.
UINT32 BlobLength(const HiiPackageBlob* Blob) {
  UINT32 length = 0;
  MemCopy(&length, Blob, sizeof(length));
  return length;
}

}  // namespace

// Clears the old pointers before searching. If just one protocol is found its pointer is kept
// although EFI_NOT_FOUND is returned, so calls that need only that one still work.
EFI_STATUS HiiLibInit() {
  gHiiLib = HiiLibState{};
  gHiiLib.Database = ProtocolFind<EFI_HII_DATABASE_PROTOCOL>();
  gHiiLib.String = ProtocolFind<EFI_HII_STRING_PROTOCOL>();
  return gHiiLib.Database != nullptr && gHiiLib.String != nullptr ? EFI_SUCCESS : EFI_NOT_FOUND;
}

// Works in two passes over the blobs: the first checks and adds up the lengths, the second copies
// the packages behind one list header. Null is returned on every failure, and the temporary list
// is freed whether or not the database accepts it.
EFI_HII_HANDLE HiiAddPackageListsOf(const EFI_GUID* PackageListGuid, EFI_HANDLE DeviceHandle,
                                    const HiiPackageBlob* const* Blobs, UINTN BlobCount) {
  if (PackageListGuid == nullptr || gHiiLib.Database == nullptr) return nullptr;
  // Summed in 64 bits so that several large 32-bit lengths cannot wrap before the limit check
  // below.
  UINT64 packages = 0;
  for (UINTN i = 0; i < BlobCount; ++i) {
    UINT32 length = BlobLength(Blobs[i]);
    if (length < sizeof(UINT32)) return nullptr;  // a length must count at least itself
    packages += length - sizeof(UINT32);
  }
  // Blobs of length 24 and 14 hold 20 + 10 package bytes, so with the 20-byte header and the end
  // package the total is 54.
  UINT64 total = sizeof(EFI_HII_PACKAGE_LIST_HEADER) + packages + sizeof(kEndPackage);
  // A list of nothing but an end package is refused, and so is a total that the 32-bit
  // PackageLength cannot hold.
  if (packages == 0 || total > UINT32(~0u)) return nullptr;

  auto* list = static_cast<UINT8*>(PoolAllocateZeroed(total));
  if (list == nullptr) return nullptr;
  auto* header = reinterpret_cast<EFI_HII_PACKAGE_LIST_HEADER*>(list);
  header->PackageListGuid = *PackageListGuid;
  header->PackageLength = UINT32(total);
  UINT8* at = list + sizeof(EFI_HII_PACKAGE_LIST_HEADER);
  for (UINTN i = 0; i < BlobCount; ++i) {
    UINT32 size = BlobLength(Blobs[i]) - sizeof(UINT32);
    // The blob's own length field is left out; the packages behind it already carry their headers.
    MemCopy(at, Blobs[i] + sizeof(UINT32), size);
    at += size;
  }
  MemCopy(at, kEndPackage, sizeof(kEndPackage));

  EFI_HII_HANDLE handle = nullptr;
  EFI_STATUS status = gHiiLib.Database->NewPackageList(gHiiLib.Database, header, DeviceHandle, &handle);
  PoolFree(list);
  return EFI_ERROR(status) ? nullptr : handle;
}

EFI_STATUS HiiRemovePackageList(EFI_HII_HANDLE Handle) {
  if (gHiiLib.Database == nullptr) return EFI_NOT_FOUND;
  return gHiiLib.Database->RemovePackageList(gHiiLib.Database, Handle);
}

// Returns the handle's languages as one string separated by semicolons, or null on failure.
CHAR8* HiiLanguageListOf(EFI_HII_HANDLE Handle) {
  if (gHiiLib.String == nullptr) return nullptr;
  UINTN size = 0;
  CHAR8 probe = 0;
  // With size 0 the call can only report the size needed, so any status but EFI_BUFFER_TOO_SMALL
  // means there is no list to fetch.
  if (gHiiLib.String->GetLanguages(gHiiLib.String, Handle, &probe, &size) != EFI_BUFFER_TOO_SMALL) return nullptr;
  auto* languages = static_cast<CHAR8*>(PoolAllocateZeroed(size));
  if (languages == nullptr) return nullptr;
  if (EFI_ERROR(gHiiLib.String->GetLanguages(gHiiLib.String, Handle, languages, &size))) {
    PoolFree(languages);
    return nullptr;
  }
  return languages;
}

// Picks the best match among the handle's own languages, then fetches the string in it. Null means
// no languages, no match, no such string or no memory.
CHAR16* HiiStringBestLanguage(EFI_HII_HANDLE Handle, EFI_STRING_ID StringId, const CHAR8* Language) {
  CHAR8* supported = HiiLanguageListOf(Handle);
  if (supported == nullptr) return nullptr;
  CHAR16* text = nullptr;
  CHAR8* best = PlatformLanguageMatch(supported, Language);
  UINTN size = 0;
  CHAR16 probe = 0;
  if (best != nullptr &&
      gHiiLib.String->GetString(gHiiLib.String, best, Handle, StringId, &probe, &size, nullptr) ==
          EFI_BUFFER_TOO_SMALL) {
    text = static_cast<CHAR16*>(PoolAllocateZeroed(size));
    if (text != nullptr &&
        EFI_ERROR(gHiiLib.String->GetString(gHiiLib.String, best, Handle, StringId, text, &size, nullptr))) {
      PoolFree(text);
      text = nullptr;
    }
  }
  PoolFree(best);
  PoolFree(supported);
  return text;
}

// Writes Text in every language of the handle except the configuration ones. StringId 0 creates a
// new string; another value replaces that string. Returns the id, or 0 when a call failed or no
// language was written.
EFI_STRING_ID HiiStringSetAllLanguages(EFI_HII_HANDLE Handle, EFI_STRING_ID StringId, const CHAR16* Text) {
  if (Text == nullptr) return 0;
  CHAR8* languages = HiiLanguageListOf(Handle);
  if (languages == nullptr) return 0;
  static constexpr CHAR8 kConfigPrefix[] = "x-UEFI";
  // NewString fills this in for the first language, so later ones go through SetString under the
  // same id. For "en-US;fr-FR" and id 0 that is one NewString, then one SetString.
  EFI_STRING_ID id = StringId;
  BOOLEAN written = FALSE;
  EFI_STATUS status = EFI_SUCCESS;
  for (CHAR8* tag = languages; *tag != '\0' && !EFI_ERROR(status);) {
    CHAR8* end = tag;
    while (*end != '\0' && *end != ';') ++end;
    // Kept because the next line overwrites it, and the step to the next tag depends on it.
    CHAR8 separator = *end;
    *end = '\0';  // the tag alone, for the string protocol
    if (AsciiCompareN(tag, kConfigPrefix, sizeof(kConfigPrefix) - 1) != 0) {
      status = id == 0 ? gHiiLib.String->NewString(gHiiLib.String, Handle, &id, tag, nullptr, Text, nullptr)
                       : gHiiLib.String->SetString(gHiiLib.String, Handle, id, tag, Text, nullptr);
      written = TRUE;
    }
    // At the last tag this lands on the terminator, which ends the loop; otherwise it skips the
    // semicolon.
    tag = separator == '\0' ? end : end + 1;
  }
  PoolFree(languages);
  return written && !EFI_ERROR(status) ? id : 0;
}

// Returns the handles of all package lists, ended by a null handle. An empty database gives null,
// not an empty array.
EFI_HII_HANDLE* HiiHandlesAll() {
  if (gHiiLib.Database == nullptr) return nullptr;
  UINTN size = 0;
  EFI_HII_HANDLE probe = nullptr;
  if (gHiiLib.Database->ListPackageLists(gHiiLib.Database, EFI_HII_PACKAGE_TYPE_ALL, nullptr, &size, &probe) !=
      EFI_BUFFER_TOO_SMALL)
    return nullptr;
  // One handle place more than asked for, left NULL as the end mark.
  auto* handles = static_cast<EFI_HII_HANDLE*>(PoolAllocateZeroed(size + sizeof(EFI_HII_HANDLE)));
  if (handles == nullptr) return nullptr;
  if (EFI_ERROR(gHiiLib.Database->ListPackageLists(gHiiLib.Database, EFI_HII_PACKAGE_TYPE_ALL, nullptr, &size,
                                                   handles))) {
    PoolFree(handles);
    return nullptr;
  }
  return handles;
}
