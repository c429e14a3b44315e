#include <gtest/gtest.h>

#include "emu/core/Machine.h"
#include "emu/platform/Platform.h"

namespace emu {
namespace {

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

  size_t before = OutstandingAllocations(nullptr);
  EFI_DEVICE_PATH_PROTOCOL* path = fromText->ConvertTextToDevicePath(u"PciRoot(0x0)/Pci(0x1,0x0)");
  ASSERT_TRUE(path);
  EFI_DEVICE_PATH_PROTOCOL* longer = utilities->AppendDevicePath(path, path);
  CHAR16* text = toText->ConvertDevicePathToText(longer, FALSE, TRUE);
  ASSERT_TRUE(text);
  EXPECT_EQ(std::u16string(text), u"PciRoot(0x0)/Pci(0x1,0x0)/PciRoot(0x0)/Pci(0x1,0x0)");
  EXPECT_EQ(OutstandingAllocations(nullptr), before + 3);  // the machine's pool, freed with FreePool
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

}  // namespace
}  // namespace emu
