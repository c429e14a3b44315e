/*
 * Runs the platform protocols on a booted machine, finding them by GUID as a client would and
 * comparing the machine's allocation and service-call counters before and after use. Both tests
 * call Boot first, because installation goes through the boot services, and end with Shutdown.
 * Buffers the protocols return belong to the caller and go back through FreePool.
 */
#include <gtest/gtest.h>

#include "emu/core/Machine.h"
#include "emu/platform/Platform.h"

namespace emu {
namespace {

// The cast from void* is unchecked, so T must be the interface type that belongs to the GUID. A
// failed lookup gives null, which the tests assert on before use.
template <class T>
T* Locate(const EFI_GUID& guid) {
  void* p = nullptr;
  return EFI_ERROR(BootServices()->LocateProtocol(&guid, nullptr, &p)) ? nullptr : static_cast<T*>(p);
}

TEST(PlatformProtocols, InstalledOnTheMachineAndAllocateFromItsPool) {
  Boot({});
  InstallPlatformProtocols();
  auto* toText = Locate<EFI_DEVICE_PATH_TO_TEXT_PROTOCOL>(EFI_DEVICE_PATH_TO_TEXT_PROTOCOL_GUID);
  auto* fromText = Locate<EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL>(EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL_GUID);
  auto* utilities = Locate<EFI_DEVICE_PATH_UTILITIES_PROTOCOL>(EFI_DEVICE_PATH_UTILITIES_PROTOCOL_GUID);
  auto* collation2 = Locate<EFI_UNICODE_COLLATION_PROTOCOL>(EFI_UNICODE_COLLATION2_PROTOCOL_GUID);
  auto* collation1 = Locate<EFI_UNICODE_COLLATION_PROTOCOL>(EFI_UNICODE_COLLATION_PROTOCOL_GUID);
  ASSERT_TRUE(toText && fromText && utilities && collation2 && collation1);
  EXPECT_STREQ(collation2->SupportedLanguages, "en");
  EXPECT_STREQ(collation1->SupportedLanguages, "eng");

  // Counts are compared with this baseline, so allocations already outstanding don't matter. The
  // path, the appended path and the text add one each, hence before + 3.
  size_t before = OutstandingAllocations(nullptr);
  EFI_DEVICE_PATH_PROTOCOL* path = fromText->ConvertTextToDevicePath(u"PciRoot(0x0)/Pci(0x1,0x0)");
  ASSERT_TRUE(path);
  EFI_DEVICE_PATH_PROTOCOL* longer = utilities->AppendDevicePath(path, path);
  CHAR16* text = toText->ConvertDevicePathToText(longer, FALSE, TRUE);
  ASSERT_TRUE(text);
  EXPECT_EQ(std::u16string(text), u"PciRoot(0x0)/Pci(0x1,0x0)/PciRoot(0x0)/Pci(0x1,0x0)");
  EXPECT_EQ(OutstandingAllocations(nullptr), before + 3);  // the machine's pool, freed with FreePool
  // The next allocation fails, so the conversion must return null and leave the count at before +
  // 3, with nothing half-built left behind.
  FailNthAllocation(1);
  EXPECT_EQ(toText->ConvertDevicePathToText(path, FALSE, TRUE), nullptr);
  EXPECT_EQ(OutstandingAllocations(nullptr), before + 3);
  for (void* p : {static_cast<void*>(path), static_cast<void*>(longer), static_cast<void*>(text)})
    EXPECT_EQ(BootServices()->FreePool(p), EFI_SUCCESS);
  EXPECT_EQ(OutstandingAllocations(nullptr), before);

  FailNthAllocation(1);
  EXPECT_EQ(fromText->ConvertTextToDevicePath(u"Pci(0x0,0x0)"), nullptr);
  Shutdown();
}

// The text is handed out as an AllocatePool call from the service would hand it: the call is
// counted, its attempt too, and it keeps AllocatePool's TPL ceiling below the service's own.
TEST(PlatformProtocols, PathTextIsAllocatedUnderAllocatePoolsRules) {
  Boot({});
  InstallPlatformProtocols();
  auto* toText = Locate<EFI_DEVICE_PATH_TO_TEXT_PROTOCOL>(EFI_DEVICE_PATH_TO_TEXT_PROTOCOL_GUID);
  ASSERT_TRUE(toText);
  // Each node starts with type, subtype and a little-endian 16-bit length. The first is 8 bytes
  // long: a 4-byte header and the 32-bit controller number 7, which prints as Ctrl(0x7). The
  // 4-byte end node closes the path.
  const uint8_t path[] = {HARDWARE_DEVICE_PATH, HW_CONTROLLER_DP, 8, 0, 7, 0, 0, 0, END_DEVICE_PATH_TYPE,
                          END_ENTIRE_DEVICE_PATH_SUBTYPE, 4, 0};
  const auto* dp = reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL*>(path);
  for (EFI_TPL tpl : {TPL_APPLICATION, TPL_NOTIFY, TPL_HIGH_LEVEL}) {
    SCOPED_TRACE(tpl);
    const uint64_t calls = ServiceCalls();
    const uint64_t attempts = CountAllocations().attempts;
    const EFI_TPL old = BootServices()->RaiseTPL(tpl);
    // Only the TPL_HIGH_LEVEL round goes above AllocatePool's ceiling. The broken rule is expected
    // there, yet the text must still come back.
    if (tpl > TPL_NOTIFY) ExpectRule("TPL ceiling");
    CHAR16* text = toText->ConvertDevicePathToText(dp, TRUE, TRUE);
    // The level drops before the first assertion that can leave the test, and before FreePool
    // below.
    BootServices()->RestoreTPL(old);
    ASSERT_TRUE(text);
    EXPECT_EQ(std::u16string(text), u"Ctrl(0x7)");
    EXPECT_EQ(ServiceCalls() - calls, 4u);  // RaiseTPL, the service, its AllocatePool, RestoreTPL
    EXPECT_EQ(CountAllocations().attempts - attempts, 1u);
    EXPECT_EQ(BootServices()->FreePool(text), EFI_SUCCESS);
    EXPECT_EQ(SettleExpectedRules(), "");
  }
  Shutdown();
}

}  // namespace
}  // namespace emu
