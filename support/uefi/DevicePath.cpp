// Device-path helpers over the platform's device-path and collation protocols.
#include "support/base/Memory.h"
#include "support/base/String.h"
#include "support/uefi/UefiLib.h"
#include "support/uefi/internal/Caches.h"
#include "support/uefi/internal/OrdinalCompare.h"
#include "uefi/Protocol/DevicePathToText.h"
#include "uefi/Protocol/DevicePathUtilities.h"
#include "uefi/Protocol/HiiDatabase.h"
#include "uefi/Protocol/UnicodeCollation.h"

namespace {

// Each looked up on first use and kept; looked up again while absent.
EFI_DEVICE_PATH_UTILITIES_PROTOCOL* Utilities() {
  // The pointer lives in the shared cache structure and is not checked again once found. Callers
  // must still test the result for null.
  if (gUefiLibCaches.DevicePathUtilities == nullptr)
    gUefiLibCaches.DevicePathUtilities = ProtocolFind<EFI_DEVICE_PATH_UTILITIES_PROTOCOL>();
  return gUefiLibCaches.DevicePathUtilities;
}

EFI_DEVICE_PATH_TO_TEXT_PROTOCOL* ToText() {
  if (gUefiLibCaches.DevicePathToText == nullptr)
    gUefiLibCaches.DevicePathToText = ProtocolFind<EFI_DEVICE_PATH_TO_TEXT_PROTOCOL>();
  return gUefiLibCaches.DevicePathToText;
}

EFI_HII_DATABASE_PROTOCOL* HiiDatabase() {
  if (gUefiLibCaches.HiiDatabase == nullptr) gUefiLibCaches.HiiDatabase = ProtocolFind<EFI_HII_DATABASE_PROTOCOL>();
  return gUefiLibCaches.HiiDatabase;
}

EFI_UNICODE_COLLATION2_PROTOCOL* Collation() {
  if (gUefiLibCaches.Collation == nullptr) gUefiLibCaches.Collation = ProtocolFind<EFI_UNICODE_COLLATION2_PROTOCOL>();
  return gUefiLibCaches.Collation;
}

// Both ways ignore case, but they may order some texts differently, so an order obtained before
// the collation protocol appears need not match a later one. The casts are there because StriColl
// takes non-const pointers.
INTN CompareTexts(const CHAR16* A, const CHAR16* B) {
  if (EFI_UNICODE_COLLATION2_PROTOCOL* collation = Collation())
    return collation->StriColl(collation, const_cast<CHAR16*>(A), const_cast<CHAR16*>(B));
  return WideCompareNoCaseOrdinal(A, B);
}

// The ordering of DevicePathTextCompare once the texts are known.
INTN ComparePathTexts(const EFI_DEVICE_PATH_PROTOCOL* PathA, const CHAR16* TextA,
                      const EFI_DEVICE_PATH_PROTOCOL* PathB, const CHAR16* TextB) {
  // The ranks are: no path, then a path without text, then paths by text. Two items of the same
  // null rank are equal. Ranking the missing cases keeps the order consistent for sorting, and
  // CompareTexts gets two real texts.
  if (PathA == nullptr) return PathB != nullptr ? -1 : 0;
  if (PathB == nullptr) return 1;
  if (TextA == nullptr) return TextB != nullptr ? -1 : 0;
  if (TextB == nullptr) return 1;
  return CompareTexts(TextA, TextB);
}

// An end node is a bare header of 4 bytes without data.
constexpr UINTN kEndNodeSize = sizeof(EFI_DEVICE_PATH_PROTOCOL);

}  // namespace

// The returned text is a pool allocation that the caller frees with PoolFree, as
// DevicePathTextCompare does. Null means no path, no protocol or a failed conversion.
CHAR16* DevicePathToTextString(const EFI_DEVICE_PATH_PROTOCOL* DevicePath, BOOLEAN DisplayOnly,
                               BOOLEAN AllowShortcuts) {
  if (DevicePath == nullptr) return nullptr;
  EFI_DEVICE_PATH_TO_TEXT_PROTOCOL* toText = ToText();
  if (toText == nullptr) return nullptr;
  return toText->ConvertDevicePathToText(DevicePath, DisplayOnly, AllowShortcuts);
}

// The result is the path installed on the handle, not a copy, so the caller must not free or
// change it. The status is dropped: a handle without a path gives null.
EFI_DEVICE_PATH_PROTOCOL* HandleDevicePath(EFI_HANDLE Handle) {
  EFI_DEVICE_PATH_PROTOCOL* path = nullptr;
  if (Handle != nullptr) (void)HandleProtocol(Handle, &path);
  return path;
}

// The result is a new path and both inputs stay with the caller. Null inputs are passed on to the
// protocol, while DevicePathDuplicate stops them itself.
EFI_DEVICE_PATH_PROTOCOL* DevicePathAppend(const EFI_DEVICE_PATH_PROTOCOL* First,
                                           const EFI_DEVICE_PATH_PROTOCOL* Second) {
  EFI_DEVICE_PATH_UTILITIES_PROTOCOL* u = Utilities();
  return u != nullptr ? u->AppendDevicePath(First, Second) : nullptr;
}

EFI_DEVICE_PATH_PROTOCOL* DevicePathDuplicate(const EFI_DEVICE_PATH_PROTOCOL* DevicePath) {
  EFI_DEVICE_PATH_UTILITIES_PROTOCOL* u = Utilities();
  return u != nullptr && DevicePath != nullptr ? u->DuplicateDevicePath(DevicePath) : nullptr;
}

UINTN DevicePathSize(const EFI_DEVICE_PATH_PROTOCOL* DevicePath) {
  EFI_DEVICE_PATH_UTILITIES_PROTOCOL* u = Utilities();
  // 0 stands for a null path as well as for an absent protocol.
  return u != nullptr && DevicePath != nullptr ? u->GetDevicePathSize(DevicePath) : 0;
}

EFI_DEVICE_PATH_PROTOCOL* DevicePathAppendNode(const EFI_DEVICE_PATH_PROTOCOL* DevicePath,
                                               const EFI_DEVICE_PATH_PROTOCOL* Node) {
  EFI_DEVICE_PATH_UTILITIES_PROTOCOL* u = Utilities();
  return u != nullptr ? u->AppendDeviceNode(DevicePath, Node) : nullptr;
}

EFI_DEVICE_PATH_PROTOCOL* DevicePathAppendInstance(const EFI_DEVICE_PATH_PROTOCOL* DevicePath,
                                                   const EFI_DEVICE_PATH_PROTOCOL* Instance) {
  EFI_DEVICE_PATH_UTILITIES_PROTOCOL* u = Utilities();
  return u != nullptr ? u->AppendDevicePathInstance(DevicePath, Instance) : nullptr;
}

EFI_DEVICE_PATH_PROTOCOL* DevicePathNextInstance(EFI_DEVICE_PATH_PROTOCOL** Cursor, UINTN* InstanceSize) {
  // The size is cleared before the checks, so a caller that passed a size pointer reads 0 on each
  // early return.
  if (InstanceSize != nullptr) *InstanceSize = 0;
  if (Cursor == nullptr || *Cursor == nullptr || InstanceSize == nullptr) return nullptr;
  EFI_DEVICE_PATH_UTILITIES_PROTOCOL* u = Utilities();
  // The protocol moves *Cursor to the next instance, so the caller should pass a copy of its path
  // pointer and keep the original for freeing.
  return u != nullptr ? u->GetNextDevicePathInstance(Cursor, InstanceSize) : nullptr;
}

BOOLEAN DevicePathIsEnd(const EFI_DEVICE_PATH_PROTOCOL* Node) {
  if (Node == nullptr) return TRUE;
  // Both fields must match: a node that ends just one instance has the same type but another
  // subtype, and the path goes on after it.
  return Node->Type == END_DEVICE_PATH_TYPE && Node->SubType == END_ENTIRE_DEVICE_PATH_SUBTYPE;
}

VOID DevicePathEndSet(VOID* Position) {
  if (Position == nullptr) return;
  // The last two bytes are the node's length, 4, low byte first. Copying bytes lets Position be
  // unaligned.
  static constexpr UINT8 kEnd[kEndNodeSize] = {END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, 4, 0};
  MemCopy(Position, kEnd, kEndNodeSize);
}

// Builds a file-path node with its end node in one block, then appends it to the device path of
// Handle. The caller frees the result in either case.
EFI_DEVICE_PATH_PROTOCOL* FilePathOfHandle(EFI_HANDLE Handle, const CHAR16* FileName) {
  if (FileName == nullptr) return nullptr;
  // The size includes the terminator. "a.efi" takes 6 * 2 = 12 bytes, which makes a node of 16 and
  // an allocation of 20 with the end node.
  UINTN nameSize = WideSizeBytes(FileName);
  UINTN nodeLength = sizeof(EFI_DEVICE_PATH_PROTOCOL) + nameSize;
  if (nodeLength > 0xFFFF) return nullptr;  // a node's length is 16 bits

  auto* node = static_cast<UINT8*>(PoolAllocate(nodeLength + kEndNodeSize));
  if (node == nullptr) return nullptr;
  node[0] = MEDIA_DEVICE_PATH;
  node[1] = MEDIA_FILEPATH_DP;
  // The length is stored low byte first: 0x0110 becomes 0x10, 0x01. It covers header and name but
  // not the end node.
  node[2] = UINT8(nodeLength);
  node[3] = UINT8(nodeLength >> 8);
  MemCopy(node + sizeof(EFI_DEVICE_PATH_PROTOCOL), FileName, nameSize);
  DevicePathEndSet(node + nodeLength);

  auto* fileNode = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL*>(node);
  EFI_DEVICE_PATH_PROTOCOL* devicePath = HandleDevicePath(Handle);
  // Without a device path the node and its end node already are the whole path.
  if (devicePath == nullptr) return fileNode;
  // Appending makes its own copy, so the temporary node is freed whether or not it succeeded; a
  // failure returns null.
  EFI_DEVICE_PATH_PROTOCOL* path = DevicePathAppend(devicePath, fileNode);
  PoolFree(node);
  return path;
}

CHAR16* HandleDevicePathText(VOID* HiiHandle) {
  if (HiiHandle == nullptr) return nullptr;
  EFI_HII_DATABASE_PROTOCOL* database = HiiDatabase();
  if (database == nullptr) return nullptr;
  EFI_HANDLE driver = nullptr;
  // The database turns the HII handle into the driver handle it was registered with. If that
  // handle has no device path, the null passes through DevicePathToTextString and comes back as
  // null.
  if (EFI_ERROR(database->GetPackageListHandle(database, HiiHandle, &driver))) return nullptr;
  return DevicePathToTextString(HandleDevicePath(driver), FALSE, FALSE);
}

// A sort callback: A and B point to array elements that are themselves string pointers, hence the
// extra dereference. Null strings sort first.
INTN WideCompareNoCase(const VOID* A, const VOID* B) {
  const CHAR16* a = A != nullptr ? *static_cast<const CHAR16* const*>(A) : nullptr;
  const CHAR16* b = B != nullptr ? *static_cast<const CHAR16* const*>(B) : nullptr;
  if (a == nullptr) return b != nullptr ? -1 : 0;
  if (b == nullptr) return 1;
  return CompareTexts(a, b);
}

INTN DevicePathTextCompare(const VOID* A, const VOID* B) {
  auto* a = A != nullptr ? *static_cast<const EFI_DEVICE_PATH_PROTOCOL* const*>(A) : nullptr;
  auto* b = B != nullptr ? *static_cast<const EFI_DEVICE_PATH_PROTOCOL* const*>(B) : nullptr;
  // With a path missing, the paths alone decide the order, so nothing is converted and the null
  // texts are not looked at.
  if (a == nullptr || b == nullptr) return ComparePathTexts(a, nullptr, b, nullptr);
  CHAR16* textA = DevicePathToTextString(a, FALSE, FALSE);
  CHAR16* textB = DevicePathToTextString(b, FALSE, FALSE);
  INTN result = ComparePathTexts(a, textA, b, textB);
  PoolFree(textA);
  PoolFree(textB);
  return result;
}

namespace {

// Path is borrowed from the caller's array; Text belongs to the pair until DevicePathsSortByText
// frees it.
struct PathWithText {
  EFI_DEVICE_PATH_PROTOCOL* Path;
  CHAR16* Text;
};

// Uses the same ordering as DevicePathTextCompare, so both branches of the sort rank paths alike.
INTN ComparePathWithText(const VOID* A, const VOID* B) {
  auto* a = static_cast<const PathWithText*>(A);
  auto* b = static_cast<const PathWithText*>(B);
  return ComparePathTexts(a->Path, a->Text, b->Path, b->Text);
}

}  // namespace

VOID DevicePathsSortByText(EFI_DEVICE_PATH_PROTOCOL** Paths, UINTN Count) {
  if (Paths == nullptr || Count < 2) return;
  // Each path is converted once, and the pairs are sorted by their texts.
  auto* pairs = static_cast<PathWithText*>(PoolAllocateZeroed((Count + 1) * sizeof(PathWithText)));
  if (pairs != nullptr) {
    for (UINTN i = 0; i < Count; ++i)
      pairs[i] = PathWithText{Paths[i], DevicePathToTextString(Paths[i], FALSE, FALSE)};
    // The extra last element is the sort's exchange buffer and not part of the data: for 3 paths
    // there are 4 pairs, and pairs[3] is the buffer.
    QuickSortWithBuffer(pairs, Count, sizeof(PathWithText), ComparePathWithText, &pairs[Count]);
    // Each text travelled with its path, so one pass writes the sorted pointers back and frees
    // each text once. The paths themselves are not copied.
    for (UINTN i = 0; i < Count; ++i) {
      Paths[i] = pairs[i].Path;
      PoolFree(pairs[i].Text);
    }
    PoolFree(pairs);
    return;
  }
  // Short of memory: compare pair by pair, converting as it goes.
  EFI_DEVICE_PATH_PROTOCOL* swap = nullptr;
  // The elements are single pointers here, so one pointer on the stack is enough as exchange
  // buffer. Each comparison of two paths converts and frees both texts, which is slower but needs
  // no array.
  QuickSortWithBuffer(Paths, Count, sizeof(*Paths), DevicePathTextCompare, &swap);
}
