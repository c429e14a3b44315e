/*
 * Exercises the network helpers against an emulated NIC and wire. The fixture puts a NIC and a
 * managed-network service on one handle, and the tests add bare handles, child device paths or
 * NICs of their own to reach the fallback paths. Each check goes through what a driver would see:
 * returned status, SNP mode data, live child counts and protocols left on handles. The last part
 * defines a tiny driver whose stop result can be set, so that an unload can fail first and be
 * repeated.
 */
#include "support/net/NicHelpers.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "emu/net/Net.h"
#include "support/net/DeferredCall.h"
#include "support/uefi/testing/BenchFixture.h"
#include "uefi/Protocol/ComponentName.h"
#include "uefi/Protocol/DevicePath.h"
#include "uefi/Protocol/DriverBinding.h"
#include "uefi/Protocol/ManagedNetwork.h"

namespace {

using emu::net::ManagedNetworkService;
using emu::net::MemoryWire;
using emu::net::Nic;
using emu::net::NicConfig;

// Marker protocol with no interface behind it. Installing it yields a handle without SNP or
// service binding, and asking for it as a service binding takes the EFI_UNSUPPORTED path.
constexpr EFI_GUID kOther = {0x3c1d9a40, 0x77aa, 0x4b11, {0x90, 0x01, 0x12, 0x34, 0x56, 0x78, 0x9a, 0xbc}};

class NicHelpers : public uefitest::BenchTest {
 protected:
  void Make(NicConfig config = {}) {
    // The service is built on the NIC's handle and SNP, so the NIC has to exist first.
    nic = std::make_unique<Nic>(config, &wire);
    mnp = std::make_unique<ManagedNetworkService>(nic->Handle(), nic->Snp());
  }
  void TearDown() override {
    // Reverse order of Make: the service still refers to the NIC's handle and SNP, so it goes
    // before the NIC, and both go before the base fixture cleans up.
    mnp.reset();
    nic.reset();
    BenchTest::TearDown();
  }
  EFI_HANDLE Image() { return emu::BenchImageHandle(); }
  // A handle whose device path continues the NIC's by one node, and that has no SNP.
  EFI_HANDLE ChildOfNic(std::vector<uint8_t>* path) {
    EFI_DEVICE_PATH_PROTOCOL* nicPath = HandleDevicePath(nic->Handle());
    const auto* bytes = reinterpret_cast<const uint8_t*>(nicPath);
    // Walks whole nodes up to the first end node. Bytes 2 and 3 of a node hold its length, low
    // byte first, so 0x2C, 0x01 means 300. The end node stays outside size, and the copy can be
    // continued.
    size_t size = 0;
    while (bytes[size] != END_DEVICE_PATH_TYPE) size += bytes[size + 2] | bytes[size + 3] << 8;
    path->assign(bytes, bytes + size);
    // One bare four-byte IPv4 node, then a new end node to close the path.
    path->insert(path->end(), {MESSAGING_DEVICE_PATH, MSG_IPv4_DP, 4, 0, END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, 4, 0});
    // The installed interface points into the vector, so the caller must keep path alive and
    // unchanged while the handle is in use.
    return Install(EFI_DEVICE_PATH_PROTOCOL_GUID, path->data());
  }

  MemoryWire wire;
  std::unique_ptr<Nic> nic;
  std::unique_ptr<ManagedNetworkService> mnp;
};

TEST_F(NicHelpers, ServiceChildrenComeAndGo) {
  Make();
  EFI_HANDLE child = nullptr;
  const EFI_GUID* sb = &EFI_MANAGED_NETWORK_SERVICE_BINDING_PROTOCOL_GUID;
  ASSERT_EQ(OpenServiceChild(nic->Handle(), Image(), sb, &child), EFI_SUCCESS);
  EXPECT_EQ(mnp->LiveChildren(), 1u);
  EXPECT_EQ(CloseServiceChild(nic->Handle(), Image(), sb, child), EFI_SUCCESS);
  EXPECT_EQ(mnp->LiveChildren(), 0u);
  // Without the binding both calls stop at the open, so the child destroyed above is never handed
  // to DestroyChild again.
  EXPECT_EQ(OpenServiceChild(nic->Handle(), Image(), &kOther, &child), EFI_UNSUPPORTED);
  EXPECT_EQ(CloseServiceChild(nic->Handle(), Image(), &kOther, child), EFI_UNSUPPORTED);
}

TEST_F(NicHelpers, MacAddressFromSnpOnTheHandleAlongThePathOrFromAManagedNetworkChild) {
  Make();
  std::vector<uint8_t> path;
  EFI_HANDLE below = ChildOfNic(&path);
  // A handle that only has the managed-network binding, over the same NIC.
  EFI_HANDLE bare = Install(kOther, nullptr);
  // Declared after the fixture's NIC was made and destroyed when the test body ends, before
  // TearDown drops the NIC whose SNP it uses.
  ManagedNetworkService onlyMnp(bare, nic->Snp());

  // One handle per route: SNP on the handle itself, SNP found along the device path, and no SNP at
  // all, which forces the temporary child. The outputs are cleared on every pass so that an
  // earlier result cannot satisfy a later check.
  for (EFI_HANDLE h : {nic->Handle(), below, bare}) {
    EFI_MAC_ADDRESS mac{};
    UINTN size = 0;
    ASSERT_EQ(QueryNicMacAddress(h, Image(), &mac, &size), EFI_SUCCESS);
    EXPECT_EQ(size, 6u);
    EXPECT_EQ(std::memcmp(mac.Addr, "\x52\x54\x00\x12\x34\x56", 6), 0);
  }
  EXPECT_EQ(SnpHandleOfNic(below, nullptr), nic->Handle());
  EXPECT_EQ(SnpHandleOfNic(bare, nullptr), nullptr);
  // The temporary child (unconfigured: its mode data came with EFI_NOT_STARTED) is gone.
  EXPECT_EQ(onlyMnp.Counters().childrenCreated, 1u);
  EXPECT_EQ(onlyMnp.LiveChildren(), 0u);

  EFI_MAC_ADDRESS mac{};
  UINTN size = 0;
  // With neither SNP nor a managed-network binding, the failed open of the binding is what comes
  // back.
  EXPECT_EQ(QueryNicMacAddress(Install(kOther, nullptr), Image(), &mac, &size), EFI_UNSUPPORTED);
}

TEST_F(NicHelpers, MacTexts) {
  NicConfig config;
  config.vlanId = 5;
  Make(config);
  CHAR16* text = nullptr;
  ASSERT_EQ(FormatNicMacString(nic->Handle(), Image(), &text), EFI_SUCCESS);
  EXPECT_EQ(std::u16string(text), u"525400123456\\0005");
  PoolFree(text);
  EXPECT_EQ(QueryNicVlanId(nic->Handle()), 5);

  const UINT8 mac[6] = {0x52, 0x54, 0x00, 0xAB, 0xCD, 0xEF};
  CHAR16 buffer[32];
  // Six bytes give 12 digits and 5 dashes, 17 characters, so 18 are needed with the terminator and
  // a size of 17 fails. The VLAN part adds 5 more: 23 is the exact fit and 22 is one short.
  const struct {
    UINT16 vlan;
    UINTN size;
    EFI_STATUS status;
    std::u16string text;
  } cases[] = {
      {0, 32, EFI_SUCCESS, u"52-54-00-AB-CD-EF"},
      {0x1A, 32, EFI_SUCCESS, u"52-54-00-AB-CD-EF\\001A"},
      {0x1A, 23, EFI_SUCCESS, u"52-54-00-AB-CD-EF\\001A"},
      {0x1A, 22, EFI_BUFFER_TOO_SMALL, u""},
      {0, 17, EFI_BUFFER_TOO_SMALL, u""},
  };
  for (const auto& k : cases) {
    // Emptied first, so the empty text expected from the failing cases shows that nothing was
    // written.
    buffer[0] = 0;
    EXPECT_EQ(IscsiMacString(buffer, k.size, mac, 6, k.vlan), k.status);
    EXPECT_EQ(std::u16string(buffer), k.text);
  }
  // 33 is one more than the 32 bytes of an EFI_MAC_ADDRESS. The array has only 6, so the length
  // has to be refused before any byte is read.
  EXPECT_EQ(IscsiMacString(buffer, 32, mac, 33, 0), EFI_INVALID_PARAMETER);
}

TEST_F(NicHelpers, MediaProbeWalksTheStateMachine) {
  const struct {
    const char* what;
    UINT32 state;  // where the NIC is left before the probe
    bool cable, seenOnlyAtInit, supported;
    EFI_STATUS status;
    BOOLEAN media;
  } cases[] = {
      {"stopped, cable in", EfiSimpleNetworkStopped, true, false, true, EFI_SUCCESS, TRUE},
      {"stopped, no cable", EfiSimpleNetworkStopped, false, false, true, EFI_SUCCESS, FALSE},
      {"started, cable in", EfiSimpleNetworkStarted, true, false, true, EFI_SUCCESS, TRUE},
      {"initialised, cable in", EfiSimpleNetworkInitialized, true, false, true, EFI_SUCCESS, TRUE},
      {"initialised, cable seen only after a restart", EfiSimpleNetworkInitialized, true, true, true, EFI_SUCCESS, TRUE},
      {"initialised, no cable", EfiSimpleNetworkInitialized, false, false, true, EFI_SUCCESS, FALSE},
      {"cannot tell", EfiSimpleNetworkStopped, true, false, false, EFI_UNSUPPORTED, 7},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    NicConfig config;
    // For the restart case the NIC begins without media. The cable is plugged in further down,
    // after Initialize, so only another Initialize can notice it.
    config.mediaPresent = !k.seenOnlyAtInit && k.cable;
    config.mediaSeenOnlyAtInitialize = k.seenOnlyAtInit;
    config.mediaPresentSupported = k.supported;
    Nic n(config, &wire);
    EFI_SIMPLE_NETWORK_PROTOCOL* snp = n.Snp();
    EFI_MAC_ADDRESS group{{0x01, 0x00, 0x5E, 0x00, 0x00, 0x01}};
    // The states are ordered stopped, started, initialised, so an initialised case passes through
    // Start here and Initialize below.
    if (k.state >= EfiSimpleNetworkStarted) {
      ASSERT_EQ(snp->Start(snp), EFI_SUCCESS);
    }
    if (k.state == EfiSimpleNetworkInitialized) {
      ASSERT_EQ(snp->Initialize(snp, 0, 0), EFI_SUCCESS);
      // Gives the restart something to lose: a filter setting and one multicast address, both
      // checked after the probe.
      ASSERT_EQ(snp->ReceiveFilters(snp, EFI_SIMPLE_NETWORK_RECEIVE_UNICAST | EFI_SIMPLE_NETWORK_RECEIVE_MULTICAST, 0,
                                    FALSE, 1, &group),
                EFI_SUCCESS);
    }
    n.SetMediaPresent(k.cable);
    // 7 is neither TRUE nor FALSE, so an output the probe left alone can be told from one it
    // wrote.
    BOOLEAN media = 7;
    EXPECT_EQ(ProbeNicMedia(n.Handle(), &media), k.status);
    EXPECT_EQ(media, k.media);
    EXPECT_EQ(snp->Mode->State, k.state);  // put back as it was found
    if (k.state == EfiSimpleNetworkInitialized) {
      EXPECT_EQ(snp->Mode->ReceiveFilterSetting, EFI_SIMPLE_NETWORK_RECEIVE_UNICAST | EFI_SIMPLE_NETWORK_RECEIVE_MULTICAST);
      ASSERT_EQ(snp->Mode->MCastFilterCount, 1u);
      EXPECT_EQ(snp->Mode->MCastFilter[0].Addr[5], 1);
    }
  }
  BOOLEAN media = 7;
  EXPECT_EQ(ProbeNicMedia(Install(kOther, nullptr), &media), EFI_INVALID_PARAMETER);
  EXPECT_EQ(media, 7);
}

TEST_F(NicHelpers, DriverControllerAndDeferredCalls) {
  EFI_HANDLE handle = Install(kOther, nullptr);
  EFI_HANDLE agent = Install(EFI_DEVICE_PATH_PROTOCOL_GUID, nullptr);
  EFI_HANDLE controller = Install(EFI_DEVICE_PATH_PROTOCOL_GUID, nullptr);
  VOID* iface = nullptr;
  // A GET_PROTOCOL opening records the same agent and controller but does not count as a driver's,
  // so the lookup still finds nothing. The BY_DRIVER opening below is the one it reports.
  ASSERT_EQ(Bs()->OpenProtocol(handle, &kOther, &iface, agent, controller, EFI_OPEN_PROTOCOL_GET_PROTOCOL), EFI_SUCCESS);
  EXPECT_EQ(FindDriverControllerHandle(handle, &kOther), nullptr);
  ASSERT_EQ(Bs()->OpenProtocol(handle, &kOther, &iface, agent, controller, EFI_OPEN_PROTOCOL_BY_DRIVER), EFI_SUCCESS);
  EXPECT_EQ(FindDriverControllerHandle(handle, &kOther), controller);
  EXPECT_EQ(FindDriverControllerHandle(handle, &EFI_SIMPLE_NETWORK_PROTOCOL_GUID), nullptr);
  Bs()->CloseProtocol(handle, &kOther, agent, controller);

  EXPECT_EQ(DispatchDeferredCalls(), EFI_NOT_FOUND);
  emu::net::DeferredCallService service;
  // Static because the queued lambdas must convert to plain function pointers and so cannot
  // capture a local.
  static int ran;
  ran = 0;
  auto* calls = ProtocolFind<DEFERRED_CALL_PROTOCOL>();
  ASSERT_NE(calls, nullptr);
  calls->QueueCall(TPL_CALLBACK, [](VOID*) EFIAPI { ++ran; }, nullptr);
  // The two calls do not commute: in queue order 0 becomes 1, then 10, while the reverse order
  // would end at 1.
  calls->QueueCall(TPL_CALLBACK, [](VOID*) EFIAPI { ran *= 10; }, nullptr);
  EXPECT_EQ(DispatchDeferredCalls(), EFI_SUCCESS);
  EXPECT_EQ(ran, 10);
}

// ---- Unloading a driver ----

struct TestDriver {
  // Must stay the first member: DriverStop casts the binding pointer it receives back to the whole
  // TestDriver.
  EFI_DRIVER_BINDING_PROTOCOL binding;
  // What DriverStop reports; an error leaves the controller open by the driver.
  EFI_STATUS stopStatus;
};
constexpr EFI_GUID kManaged = {0x5e11c0de, 0x1234, 0x4321, {1, 2, 3, 4, 5, 6, 7, 8}};

EFI_STATUS EFIAPI DriverSupported(EFI_DRIVER_BINDING_PROTOCOL*, EFI_HANDLE controller, EFI_DEVICE_PATH_PROTOCOL*) {
  VOID* i = nullptr;
  return emu::BootServices()->HandleProtocol(controller, &kManaged, &i);
}
EFI_STATUS EFIAPI DriverStart(EFI_DRIVER_BINDING_PROTOCOL* This, EFI_HANDLE controller, EFI_DEVICE_PATH_PROTOCOL*) {
  VOID* i = nullptr;
  // The BY_DRIVER opening is the whole connection: it ties the driver to the controller until
  // DriverStop closes it with the same agent and controller.
  return emu::BootServices()->OpenProtocol(controller, &kManaged, &i, This->DriverBindingHandle, controller,
                                           EFI_OPEN_PROTOCOL_BY_DRIVER);
}
EFI_STATUS EFIAPI DriverStop(EFI_DRIVER_BINDING_PROTOCOL* This, EFI_HANDLE controller, UINTN, EFI_HANDLE*) {
  auto* d = reinterpret_cast<TestDriver*>(This);
  // Returns before closing anything, so a refused stop leaves the driver connected and a later
  // attempt can succeed.
  if (EFI_ERROR(d->stopStatus)) return d->stopStatus;
  return emu::BootServices()->CloseProtocol(controller, &kManaged, This->DriverBindingHandle, controller);
}

TEST_F(NicHelpers, UnloadRemovesOnlyThisImagesDriversAndReportsAFailedStop) {
  EFI_HANDLE image = Install(kOther, nullptr);
  EFI_HANDLE otherImage = Install(kOther, nullptr);
  static EFI_COMPONENT_NAME_PROTOCOL name{};
  static EFI_COMPONENT_NAME2_PROTOCOL name2{};
  // The failing pass ends with a successful unload too, so the shared name protocols are free to
  // be installed again.
  for (EFI_STATUS stop : {EFI_DEVICE_ERROR, EFI_SUCCESS}) {
    SCOPED_TRACE(stop == EFI_SUCCESS ? "stop works" : "stop fails");
    TestDriver mine{{DriverSupported, DriverStart, DriverStop, 0x10, image, nullptr}, stop};
    TestDriver theirs{{DriverSupported, DriverStart, DriverStop, 0x10, otherImage, nullptr}, EFI_SUCCESS};
    EFI_HANDLE mineHandle = nullptr, theirHandle = nullptr;
    ASSERT_EQ(Bs()->InstallMultipleProtocolInterfaces(&mineHandle, &EFI_DRIVER_BINDING_PROTOCOL_GUID, &mine.binding,
                                                      &EFI_COMPONENT_NAME_PROTOCOL_GUID, &name,
                                                      &EFI_COMPONENT_NAME2_PROTOCOL_GUID, &name2, nullptr),
              EFI_SUCCESS);
    // The handle is known only after the install, and it must be set before ConnectController
    // because DriverStart uses it as the agent.
    mine.binding.DriverBindingHandle = mineHandle;
    theirHandle = Install(EFI_DRIVER_BINDING_PROTOCOL_GUID, &theirs.binding);
    theirs.binding.DriverBindingHandle = theirHandle;
    EFI_HANDLE controller = Install(kManaged, nullptr);
    // A null-terminated list naming this driver.
    EFI_HANDLE drivers[] = {mineHandle, nullptr};
    ASSERT_EQ(Bs()->ConnectController(controller, drivers, nullptr, FALSE), EFI_SUCCESS);

    VOID* i = nullptr;
    if (stop == EFI_SUCCESS) {
      EXPECT_EQ(UnloadDriverImage(image), EFI_SUCCESS);
      EXPECT_NE(Bs()->HandleProtocol(mineHandle, &EFI_DRIVER_BINDING_PROTOCOL_GUID, &i), EFI_SUCCESS);
      EXPECT_NE(Bs()->HandleProtocol(mineHandle, &EFI_COMPONENT_NAME2_PROTOCOL_GUID, &i), EFI_SUCCESS);
      EXPECT_EQ(FindDriverControllerHandle(controller, &kManaged), nullptr);
    } else {
      EXPECT_EQ(UnloadDriverImage(image), EFI_DEVICE_ERROR);
      EXPECT_EQ(Bs()->HandleProtocol(mineHandle, &EFI_DRIVER_BINDING_PROTOCOL_GUID, &i), EFI_SUCCESS);
      EXPECT_EQ(Bs()->HandleProtocol(mineHandle, &EFI_COMPONENT_NAME_PROTOCOL_GUID, &i), EFI_SUCCESS);
      // Letting the stop succeed and unloading again shows that the failed attempt left a state
      // that can be retried.
      mine.stopStatus = EFI_SUCCESS;
      EXPECT_EQ(UnloadDriverImage(image), EFI_SUCCESS);
    }
    EXPECT_EQ(Bs()->HandleProtocol(theirHandle, &EFI_DRIVER_BINDING_PROTOCOL_GUID, &i), EFI_SUCCESS);
    // The binding lives in this loop pass, so it has to be uninstalled before its storage goes
    // away.
    Bs()->UninstallProtocolInterface(theirHandle, &EFI_DRIVER_BINDING_PROTOCOL_GUID, &theirs.binding);
  }
}

}  // namespace
