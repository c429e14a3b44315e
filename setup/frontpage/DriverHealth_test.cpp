// Driver-health repair over the bench's scripted health drivers.
#include "setup/frontpage/DriverHealth.h"

#include <gtest/gtest.h>

#include <cstring>

#include "emu/bootmgr/HealthDrivers.h"
#include "emu/core/Machine.h"
#include "emu/hii/Hii.h"
#include "emu/platform/Platform.h"
#include "emu/runtime/Runtime.h"
#include "support/hii/HiiLib.h"
#include "support/hii/IfrBlob.h"
#include "support/hii/testing/HiiFixture.h"
#include "support/print/Print.h"
#include "support/uefi/ImageContext.h"
#include "uefi/Protocol/SimpleTextOut.h"

namespace {

// Runs the health repair against emulated drivers whose controllers report a scripted series of
// states, and checks the calls, forms, console text and resets that follow. SetUp boots a new
// emulated machine for each test and registers two package lists, of which just the second holds
// the health form set. A test then adds a driver through Driver(), which also connects its
// controllers, and runs RepairDriverHealth or CollectDriverHealth before reading the emulator's
// counters. The two bound tests set the last field of the driver spec, so that the state never
// settles.
constexpr uint32_t kHealthy = 0, kRepair = 1, kConfig = 2, kReconnect = 4, kReboot = 5;

// A package list holding one GUID package: enough to be offered to the browser.
EFI_HII_HANDLE AddPackageList(uint8_t tag) {
  static UINT8 blobs[2][24];
  UINT8* b = blobs[tag & 1];
  // The length counts its own 4 bytes and the 20-byte package: 4 + 20 = 24.
  const UINT32 blobLength = 24;
  std::memcpy(b, &blobLength, 4);
  const UINT32 header = 20 | (0x01u << 24);  // length 20, GUID package
  std::memcpy(b + 4, &header, 4);
  // The package's 4-byte header is followed by its 16-byte GUID, filled here with the tag.
  std::memset(b + 8, tag, 16);
  EFI_GUID list = {0x10203040, 0x5060, 0x7080, {0x90, 0xa0, 0xb0, 0xc0, 0xd0, 0xe0, 0xf0, tag}};
  return HiiAddPackageLists(&list, nullptr, b);
}

// HealthSetup's form package: its form set under HEALTH_CONFIG_FORMSET_GUID, one form, and
// its strings.
constexpr auto kHealthSetupIfr = [] {
  IfrBlob<64> b{};
  // Opcode lengths include the 2-byte opcode header: 2 + 16 for the GUID + 2 + 2 + 1 makes 23. The
  // final TRUE opens a scope, so the form set and the form each need an End below, while the
  // subtitle does not.
  b.Op(EFI_IFR_FORM_SET_OP, 23, true);
  b.Guid(HEALTH_CONFIG_FORMSET_GUID);
  b.U16(1);
  b.U16(2);
  b.U8(0);
  b.Op(EFI_IFR_FORM_OP, 6, true);
  b.U16(1);
  b.U16(1);
  b.Op(EFI_IFR_SUBTITLE_OP, 7, false);
  // String numbers follow the order of the texts in AddHealthSetup, from 1, so 3 is "Controllers".
  b.U16(3);
  b.U16(0);
  b.U8(0);
  b.End();
  b.End();
  return b;
}();

EFI_HII_HANDLE AddHealthSetup() {
  static hiitest::Bytes blob;
  // The first 4 bytes are room for the package header, which SetPackageHeader fills in once the
  // opcodes are appended and the length is known.
  hiitest::Bytes forms(4, 0);
  forms.insert(forms.end(), kHealthSetupIfr.Data, kHealthSetupIfr.Data + kHealthSetupIfr.Size);
  hiitest::SetPackageHeader(&forms, EFI_HII_PACKAGE_FORMS);
  blob = hiitest::Blob(hiitest::Concat(
      {forms, hiitest::StringPackage("en-US", {u"Driver Health", u"Drivers that need attention", u"Controllers"})}));
  EFI_GUID list = {0x10203040, 0x5060, 0x7080, {0x90, 0xa0, 0xb0, 0xc0, 0xd0, 0xe0, 0xf0, 0x02}};
  return HiiAddPackageLists(&list, nullptr, blob.data());
}

class Health : public ::testing::Test {
 protected:
  // The order matters: the emulated machine and its system table come first, then the protocols
  // and HII services, then HiiLibInit, and only after that the package lists and the browser.
  void SetUp() override {
    emu::Boot(emu::MachineConfig{});
    UefiImageInit(nullptr, emu::SystemTable());
    PrintSetSystemTable(emu::SystemTable());
    emu::InstallPlatformProtocols();
    emu::InstallHiiServices();
    ASSERT_EQ(HiiLibInit(), EFI_SUCCESS);
    // HealthSetup's form package is the second package list; the first has no form set.
    AddPackageList(1);
    healthForms_ = AddHealthSetup();
    ASSERT_NE(healthForms_, nullptr);
    emu::InstallHealthBrowser();
  }
  void TearDown() override { emu::Shutdown(); }

  static EFI_HANDLE Driver(const emu::HealthDriverSpec& spec) {
    EFI_HANDLE d = emu::AddHealthDriver(spec);
    // Connecting here counts as each driver's first start, which the reconnect test relies on.
    for (EFI_HANDLE c : emu::HealthControllers(d)) emu::BootServices()->ConnectController(c, nullptr, nullptr, TRUE);
    return d;
  }

  EFI_HII_HANDLE healthForms_ = nullptr;
};

TEST_F(Health, HealthyDriverIsAskedOnlyAsAWhole) {
  EFI_HANDLE d = Driver({true, {{kHealthy}}, false});
  UINTN count = 0;
  DriverHealthEntry* entries = CollectDriverHealth(&count);
  ASSERT_EQ(count, 1u);
  EXPECT_EQ(entries[0].ControllerHandle, nullptr);
  EXPECT_EQ(entries[0].HealthStatus, kHealthy);
  FreeDriverHealthEntries(entries, count);
  RepairDriverHealth();
  // Still zero after a full repair run: the healthy answer for the whole driver ends the
  // questions.
  EXPECT_EQ(emu::HealthCounts(d).getHealthStatusOfControllers, 0u);
  EXPECT_EQ(emu::HealthFormsShown(), 0u);
}

// Two passes find configuration required and the third finds the controller healthy. Each of the
// two offers the form set to the plain list, which refuses it, and then to the health list: 2 x 2
// = 4 SendForm calls for 2 forms shown.
TEST_F(Health, FormIsShownEachPassUntilConfigured) {
  EFI_HANDLE d = Driver({false, {{kConfig, kConfig, kHealthy}}, false});
  RepairDriverHealth();
  EXPECT_EQ(emu::HealthFormsShown(), 2u);
  EXPECT_EQ(emu::SendFormCalls(), 4u) << "each pass offers the form set to every list until one takes it";
  EXPECT_EQ(emu::HealthCounts(d).repairs, 0u);
}

// The first pass repairs and asks for another; the second sees reconnect required, which is no
// work for RepairPass, and ends the passes. The following collection disconnects and connects the
// controller, and the next run finds it healthy, so no reset is due.
TEST_F(Health, RepairThenReconnectThenARerun) {
  EFI_HANDLE d = Driver({false, {{kRepair, kReconnect, kHealthy}}, false});
  EXPECT_EQ(emu::HealthCounts(d).starts, 1u);
  RepairDriverHealth();
  const emu::HealthDriverCounts& n = emu::HealthCounts(d);
  EXPECT_EQ(n.repairs, 1u);
  EXPECT_EQ(n.stops, 1u);
  EXPECT_EQ(n.starts, 2u) << "reconnected recursively";
  EXPECT_FALSE(emu::LastPowerOff().happened);
}

// Console output as text.
std::u16string gPrinted;
EFI_STATUS EFIAPI Capture(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL*, const CHAR16* text) {
  gPrinted += text;
  return EFI_SUCCESS;
}

TEST_F(Health, MessagesArePrintedBeforeTheRepairAndInTheReconnectPass) {
  hiitest::Bytes blob = hiitest::Blob(hiitest::StringPackage("en-US", {u"Disk needs a repair"}));
  EFI_GUID list = {0x55aa1234, 0x1111, 0x2222, {1, 2, 3, 4, 5, 6, 7, 8}};
  EFI_HII_HANDLE strings = HiiAddPackageLists(&list, nullptr, blob.data());
  ASSERT_NE(strings, nullptr);
  // Static, because the emulated system table points at the output protocol and its mode for as
  // long as the console is set.
  static SIMPLE_TEXT_OUTPUT_MODE mode = {1, 0, 7, 0, 0, 1};
  static EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL out = {};
  out.OutputString = Capture;
  out.Mode = &mode;
  gPrinted.clear();
  emu::SetConsoles(nullptr, nullptr, nullptr, &out, nullptr, nullptr);
  emu::HealthDriverSpec spec{false, {{kRepair, kReconnect, kHealthy}}, false};
  spec.messageList = strings;
  spec.messageString = 1;
  Driver(spec);
  RepairDriverHealth();
  // The capturing console is taken away before the checks, so gPrinted holds only what the repair
  // wrote.
  emu::SetConsoles(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
  // Before the repair (repair required), in the reconnect pass (reconnect required); the rerun
  // finds the controller healthy, without messages.
  size_t shown = 0;
  for (size_t at = gPrinted.find(u"  Disk needs a repair\r\n"); at != std::u16string::npos;
       at = gPrinted.find(u"  Disk needs a repair\r\n", at + 1))
    ++shown;
  EXPECT_EQ(shown, 2u) << std::string(gPrinted.begin(), gPrinted.end());
  // VenHw( is the text form of a vendor hardware device path node, so the name came from the
  // fallback in ControllerNameOf.
  EXPECT_NE(gPrinted.find(u"Controller: VenHw("), std::u16string::npos) << std::string(gPrinted.begin(), gPrinted.end());
  EXPECT_NE(gPrinted.find(u"[BDS]RepairNotify: 1/1"), std::u16string::npos);
}

TEST_F(Health, RebootIsWarm) {
  Driver({false, {{kReboot}}, false});
  // ResetSystem is the last step of the repair, so the emulator has to catch the power-off for the
  // test to go on.
  EXPECT_TRUE(emu::CatchPowerOff([] { RepairDriverHealth(); }));
  EXPECT_TRUE(emu::LastResetSystem().reset);
  EXPECT_EQ(emu::LastResetSystem().resetType, EfiResetWarm);
}

// Drivers that never settle hold the boot for a bounded number of passes and reruns.
TEST_F(Health, DriversThatNeverSettleAreBounded) {
  Driver({false, {{kConfig}}, true});
  RepairDriverHealth();
  // The passes of the first run use up the bound, and as nothing was reconnected there is no
  // second run: 8 forms, not 8 x 8.
  EXPECT_EQ(emu::HealthFormsShown(), DriverHealthMaxPasses);
}

TEST_F(Health, ReconnectsThatNeverSettleAreBounded) {
  EFI_HANDLE d = Driver({false, {{kReconnect}}, true});
  RepairDriverHealth();
  // Reconnect required ends the passes at once, so each of the 8 runs makes one disconnect.
  EXPECT_EQ(emu::HealthCounts(d).stops, DriverHealthMaxPasses);
}

// Children come from the controller's own open records, not from every handle there is.
TEST_F(Health, ChildrenAreAskedThroughTheirController) {
  // Unrelated handles, so that trying each handle as a child would add hundreds of calls to the
  // count checked below.
  for (int i = 0; i < 300; ++i) {
    EFI_HANDLE h = nullptr;
    static const UINT8 kMarker = 0;
    static constexpr EFI_GUID kFiller = {0x7a1b2c3d, 0x4e5f, 0x6071, {0x82, 0x93, 0xa4, 0xb5, 0xc6, 0xd7, 0xe8, 0xf9}};
    emu::BootServices()->InstallProtocolInterface(&h, &kFiller, EFI_NATIVE_INTERFACE, const_cast<UINT8*>(&kMarker));
  }
  EFI_HANDLE d = Driver({false, {{kRepair}}, false});
  UINTN count = 0;
  DriverHealthEntry* entries = CollectDriverHealth(&count);
  // The driver is not healthy as a whole, so it has no entry of its own.
  EXPECT_EQ(count, 3u) << "the controller and its two children";
  FreeDriverHealthEntries(entries, count);
  UINTN handles = 0;
  EFI_HANDLE* all = nullptr;
  ASSERT_EQ(emu::BootServices()->LocateHandleBuffer(AllHandles, nullptr, nullptr, &handles, &all), EFI_SUCCESS);
  emu::BootServices()->FreePool(all);
  // One call for the driver, one per handle, one per child.
  EXPECT_EQ(emu::HealthCounts(d).getHealthStatus, 1u + handles + 2u);
}

}  // namespace
