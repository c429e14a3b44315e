/*
 * Builds the text that identifies a configuration store, compares such texts section by section,
 * and trades a store's pending data with the forms browser. Matching works by building the store's
 * own header and comparing the GUID and NAME spans, so the spelling chosen by the builder also
 * decides what a request must look like. The browser protocol is looked up on first use and kept
 * in gHiiLib for later calls.
 */
#include "support/base/BaseLib.h"
#include "support/hii/HiiLib.h"
#include "support/hii/internal/State.h"
#include "support/uefi/UefiLib.h"

namespace {

constexpr CHAR16 kHexDigits[] = u"0123456789abcdef";

// A bounded writer over the header buffer; it keeps its position so building stays linear.
struct WideWriter {
  CHAR16* Text;
  UINTN Capacity;  // characters, terminator included
  UINTN Length;

  VOID Put(CHAR16 c) {
    // Keeps one place free for the terminator and drops whatever no longer fits, so Length stays
    // below Capacity.
    if (Length + 1 < Capacity) Text[Length++] = c;
  }
  VOID Put(const CHAR16* s) {
    while (*s != 0) Put(*s++);
  }
  // Digits most significant first, lower case (configuration strings want lower-case hex).
  VOID Hex(UINT64 Value, UINTN Digits) {
    // Counting down from Digits - 1 emits the high digit first: 0x41 with 4 digits gives 0041.
    for (UINTN i = Digits; i-- > 0;) Put(kHexDigits[(Value >> (4 * i)) & 0xF]);
  }
};

}  // namespace

CHAR16* ConfigHeaderBuild(const EFI_GUID* Guid, const CHAR16* Name, EFI_HANDLE DriverHandle) {
  if (Guid == nullptr || Name == nullptr) return nullptr;
  const UINT8* path = nullptr;
  UINTN pathSize = 0;
  if (DriverHandle != nullptr) {
    EFI_DEVICE_PATH_PROTOCOL* devicePath = HandleDevicePath(DriverHandle);
    // A handle without a device path is an error, unlike a null handle, which gives an empty PATH.
    if (devicePath == nullptr) return nullptr;
    path = reinterpret_cast<const UINT8*>(devicePath);
    pathSize = DevicePathSize(devicePath);
  }
  UINTN nameLength = WideLength(Name);
  // Bytes: 4 digits per name character and 2 per path byte at 2 bytes each, plus the keys.
  UINTN size = 8 * nameLength + 4 * pathSize + 100;
  auto* header = static_cast<CHAR16*>(PoolAllocateZeroed(size));
  if (header == nullptr) return nullptr;
  WideWriter w = {header, size / sizeof(CHAR16), 0};
  w.Put(u"GUID=");
  const auto* guidBytes = reinterpret_cast<const UINT8*>(Guid);  // in memory order
  for (UINTN i = 0; i < sizeof(EFI_GUID); ++i) w.Hex(guidBytes[i], 2);
  w.Put(u"&NAME=");
  for (UINTN i = 0; i < nameLength; ++i) w.Hex(Name[i], 4);
  w.Put(u"&PATH=");
  for (UINTN i = 0; i < pathSize; ++i) w.Hex(path[i], 2);
  header[w.Length] = 0;
  return header;
}

BOOLEAN ConfigSectionEqual(const CHAR16* A, const CHAR16* B, const CHAR16* StartKey, const CHAR16* EndKey) {
  if (A == nullptr || B == nullptr || StartKey == nullptr || EndKey == nullptr) return FALSE;
  const CHAR16* startA = WideFind(A, StartKey);
  const CHAR16* startB = WideFind(B, StartKey);
  if (startA == nullptr || startB == nullptr) return FALSE;
  // Searching from the start key ignores an end key that stands earlier in the text. The compared
  // span includes the start key but not the end key.
  const CHAR16* endA = WideFind(startA, EndKey);
  const CHAR16* endB = WideFind(startB, EndKey);
  if (endA == nullptr || endB == nullptr) return FALSE;
  UINTN length = UINTN(endA - startA);
  if (length != UINTN(endB - startB)) return FALSE;
  for (UINTN i = 0; i < length; ++i)
    if (startA[i] != startB[i]) return FALSE;
  return TRUE;
}

BOOLEAN ConfigHeaderMatches(const CHAR16* Request, const EFI_GUID* Guid, const CHAR16* Name) {
  if (Request == nullptr) return FALSE;
  CHAR16* own = ConfigHeaderBuild(Guid, Name, nullptr);
  if (own == nullptr) return FALSE;
  // Ending the second span at the PATH key makes a longer name differ in length instead of
  // matching as a prefix.
  BOOLEAN match = ConfigSectionEqual(Request, own, u"GUID=", u"&NAME=") &&
                  ConfigSectionEqual(Request, own, u"&NAME=", u"&PATH=");
  PoolFree(own);
  return match;
}

CHAR16* BrowserDataExchange(const EFI_GUID* Guid, const CHAR16* Name, CHAR16* Body) {
  if (gHiiLib.Browser == nullptr) gHiiLib.Browser = ProtocolFind<EFI_FORM_BROWSER2_PROTOCOL>();
  EFI_FORM_BROWSER2_PROTOCOL* browser = gHiiLib.Browser;
  if (browser == nullptr) return nullptr;

  if (Body != nullptr) {
    // The browser takes the body up to its terminator; the size is given as the standard asks.
    UINTN size = WideSizeBytes(Body);
    // Success returns the caller's own pointer, not a new buffer.
    return EFI_ERROR(browser->BrowserCallback(browser, &size, Body, FALSE, Guid, Name)) ? nullptr : Body;
  }

  UINTN size = 0;
  CHAR16 probe = 0;
  // With size 0 the browser can only report the size it needs.
  EFI_STATUS status = browser->BrowserCallback(browser, &size, &probe, TRUE, Guid, Name);
  // Success without any room means there is no data, which becomes an allocated empty string so
  // that NULL still means failure.
  if (status == EFI_SUCCESS) return static_cast<CHAR16*>(PoolAllocateZeroed(sizeof(CHAR16)));
  if (status != EFI_BUFFER_TOO_SMALL) return nullptr;
  // The extra zeroed character terminates the text even if the browser's size leaves the
  // terminator out.
  auto* results = static_cast<CHAR16*>(PoolAllocateZeroed(size + sizeof(CHAR16)));
  if (results == nullptr) return nullptr;
  if (EFI_ERROR(browser->BrowserCallback(browser, &size, results, TRUE, Guid, Name))) {
    PoolFree(results);
    return nullptr;
  }
  return results;
}
