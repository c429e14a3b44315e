// The NIC's configuration form through the bench's scripted browser: the package under the
// NIC, what the form shows, the settings a saved form applies and in what order, the pop-ups
// of invalid fields, the store's bounds, and nothing left once the NIC goes.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "emu/console/Console.h"
#include "emu/core/testing/MachineTest.h"
#include "emu/forms/Forms.h"
#include "emu/hii/Hii.h"
#include "emu/net/Arp.h"
#include "emu/net/Net.h"
#include "emu/net/Rng.h"
#include "emu/net/Tap.h"
#include "emu/platform/Platform.h"
#include "network/ipv4/Ipv4Internal.h"
#include "uefi/Protocol/DevicePathNodes.h"
#include "uefi/Protocol/HiiDatabase.h"
#include "uefi/Protocol/Ip4Config2.h"

namespace {

using namespace emu::net;
using emu::forms::FormSession;

// Wrapping the bytes in a call lets them stand inside the gtest macros, which would split a bare
// brace list at its commas.
std::vector<uint8_t> Be(std::initializer_list<uint8_t> b) { return std::vector<uint8_t>(b); }

// Which items were set, in order, through their notify events.
std::vector<int> gSetOrder;
// Context is the data type's number itself, cast to a pointer by WatchSets, so one function serves
// the four events and nothing has to be kept alive for it.
VOID EFIAPI RecordSet(EFI_EVENT, VOID* Context) { gSetOrder.push_back(int(reinterpret_cast<UINTN>(Context))); }

// Builds a machine with the form services, then leaves it to the test to call Bring, which puts up
// the NIC and starts the stack on it. Tests then drive the form through Show and check the outcome
// through the configuration protocol with Get and Station.
class Ipv4FormTest : public emu::testing::MachineTest {
 protected:
  void SetUp() override {
    char path[] = "/tmp/ipv4formvars.XXXXXX";
    // mkstemp is used for a name of the test's own. The file it creates is removed again, so the
    // machine starts with a path at which no variables have been stored.
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    close(fd);
    std::remove(path);
    varsFile = path;
    config_.varsFile = varsFile;
    MachineTest::SetUp();
    emu::InstallPlatformProtocols();  // the device-path utilities
    emu::InstallHiiServices();
    emu::InstallFormsServices();
    // The list is global and would otherwise carry over the sets of an earlier test.
    gSetOrder.clear();
  }
  // Without an argument the NIC sits on the fixture's in-memory wire. The services the stack uses
  // are put up before the image is started and connected. A failed assertion ends this helper but
  // not the test that called it.
  void Bring(FrameWire* on = nullptr) {
    nic = std::make_unique<Nic>(NicConfig{}, on ? on : &wire);
    mnp = std::make_unique<ManagedNetworkService>(nic->Handle(), nic->Snp());
    arp = std::make_unique<ArpService>(nic->Handle());
    dpc = std::make_unique<DeferredCallService>();
    rng = std::make_unique<RngService>(11);
    ASSERT_EQ(emu::LoadImageFromHostFile(FW_IMAGE_DIR "/Ipv4Stack.so", emu::BenchImageHandle(), &image), EFI_SUCCESS);
    ASSERT_EQ(bs->StartImage(image, nullptr, nullptr), EFI_SUCCESS);
    ASSERT_EQ(bs->ConnectController(nic->Handle(), nullptr, nullptr, TRUE), EFI_SUCCESS);
  }
  // The image goes first, while the NIC and the services it was connected to still exist; then the
  // two services built on the NIC's handle, then the NIC.
  void TearDown() override {
    emu::forms::SetScriptedFace({});
    if (image) bs->UnloadImage(image);
    arp.reset();
    mnp.reset();
    nic.reset();
    dpc.reset();
    rng.reset();
    if (emu::ConsolesInstalled()) emu::RemoveConsoles();
    MachineTest::TearDown();
    std::remove(varsFile.c_str());
  }
  // Pop-ups wait for a key: every one gets Enter.
  void Keys() {
    // Sixty-four keys are queued up front, because SendForm does not return to the test between
    // one pop-up and the next.
    emu::ConsoleOptions console;
    std::string error;
    ASSERT_TRUE(emu::ParseKeyScript(std::string(64, '\n').c_str(), &console.keys, &error)) << error;
    ASSERT_EQ(emu::InstallConsoles(console), EFI_SUCCESS);
  }
  // Searches row by row, so a text that wraps onto a second row is not found.
  bool OnScreen(const std::string& text) {
    const emu::Screen& screen = emu::ConsoleScreen();
    for (uint32_t r = 0; r < screen.Rows(); ++r)
      if (screen.RowText(r).find(text) != std::string::npos) return true;
    return false;
  }
  // Null when the NIC does not carry the protocol. Set and Get call through the result directly,
  // so they need a NIC to which the stack is connected.
  EFI_IP4_CONFIG2_PROTOCOL* Config2() {
    VOID* p = nullptr;
    if (bs->HandleProtocol(nic->Handle(), &EFI_IP4_CONFIG2_PROTOCOL_GUID, &p) != EFI_SUCCESS) return nullptr;
    return static_cast<EFI_IP4_CONFIG2_PROTOCOL*>(p);
  }
  EFI_STATUS Set(EFI_IP4_CONFIG2_DATA_TYPE type, std::vector<uint8_t> data) {
    // An empty vector goes as size 0 with an explicit null, since data() of an empty vector need
    // not be null. The tests use this to have no gateway or no DNS server.
    return Config2()->SetData(Config2(), type, data.size(), data.empty() ? nullptr : data.data());
  }
  // Asks for the size with a null buffer, then reads. An error comes back as an empty vector, so
  // callers cannot tell an item that is not set from one that failed to read.
  std::vector<uint8_t> Get(EFI_IP4_CONFIG2_DATA_TYPE type) {
    UINTN size = 0;
    EFI_STATUS s = Config2()->GetData(Config2(), type, &size, nullptr);
    std::vector<uint8_t> out(size);
    if (s == EFI_BUFFER_TOO_SMALL) s = Config2()->GetData(Config2(), type, &size, out.data());
    if (s != EFI_SUCCESS) out.clear();
    return out;
  }
  // Gives the station address followed by the mask, eight bytes in the layout of kAddress, so that
  // the two compare directly. Empty when the interface information cannot be read or is too short.
  std::vector<uint8_t> Station() {
    std::vector<uint8_t> raw = Get(Ip4Config2DataTypeInterfaceInfo);
    if (raw.size() < sizeof(EFI_IP4_CONFIG2_INTERFACE_INFO)) return {};
    EFI_IP4_CONFIG2_INTERFACE_INFO i;
    std::memcpy(&i, raw.data(), sizeof i);
    std::vector<uint8_t> out(i.StationAddress.Addr, i.StationAddress.Addr + 4);
    out.insert(out.end(), i.SubnetMask.Addr, i.SubnetMask.Addr + 4);
    return out;
  }
  void WatchSets() {
    // The loop runs over types 1 to 4: policy, manual address, gateway and DNS servers. Interface
    // information, type 0, is left out, so gSetOrder holds settings and not the state that results
    // from them.
    for (UINTN type = Ip4Config2DataTypePolicy; type <= Ip4Config2DataTypeDnsServer; ++type) {
      EFI_EVENT e = nullptr;
      ASSERT_EQ(bs->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, RecordSet, reinterpret_cast<VOID*>(type), &e),
                EFI_SUCCESS);
      ASSERT_EQ(Config2()->RegisterDataNotify(Config2(), EFI_IP4_CONFIG2_DATA_TYPE(type), e), EFI_SUCCESS);
    }
  }

  // The form's handle: a vendor node of the form's own GUID after the NIC's path.
  EFI_HANDLE FormHandle() {
    UINTN count = 0;
    EFI_HANDLE* handles = nullptr;
    EFI_HANDLE found = nullptr;
    if (bs->LocateHandleBuffer(ByProtocol, &EFI_HII_CONFIG_ACCESS_PROTOCOL_GUID, nullptr, &count, &handles) != EFI_SUCCESS)
      return nullptr;
    VOID* nicPath = nullptr;
    bs->HandleProtocol(nic->Handle(), &EFI_DEVICE_PATH_PROTOCOL_GUID, &nicPath);
    // This size includes the closing end node of 4 bytes, which the form's path has after its own
    // node instead.
    const size_t nicSize = PathSize(static_cast<uint8_t*>(nicPath));
    for (UINTN i = 0; i < count; ++i) {
      VOID* p = nullptr;
      if (bs->HandleProtocol(handles[i], &EFI_DEVICE_PATH_PROTOCOL_GUID, &p) != EFI_SUCCESS) continue;
      auto* path = static_cast<uint8_t*>(p);
      // The form's path is the NIC's without its end node, a 20-byte vendor node and a new end
      // node: nicSize - 4 + 20 + 4, or nicSize + 20. The prefix is compared without the NIC's end
      // node for the same reason.
      if (PathSize(path) != nicSize + 20 || std::memcmp(path, nicPath, nicSize - 4) != 0) continue;
      const uint8_t* node = path + nicSize - 4;
      // The vendor node's length of 20 is its 4-byte header and the 16-byte GUID that follows,
      // which is why the GUID is compared from node + 4.
      if (node[0] == HARDWARE_DEVICE_PATH && node[1] == HW_VENDOR_DP && node[2] == 20 &&
          std::memcmp(node + 4, &IPV4_CONFIG_DEVICE_PATH_GUID, 16) == 0)
        found = handles[i];
    }
    bs->FreePool(handles);
    return found;
  }
  // Adds up the node lengths, low byte at offset 2 and high byte at 3, until the end-entire node,
  // then counts that node's 4 bytes. The path must be well formed: a node of length 0 would stop
  // the walk from advancing.
  static size_t PathSize(const uint8_t* p) {
    size_t n = 0;
    while (!(p[n] == END_DEVICE_PATH_TYPE && p[n + 1] == END_ENTIRE_DEVICE_PATH_SUBTYPE)) n += p[n + 2] | p[n + 3] << 8;
    return n + 4;
  }
  // Null when the form's handle is absent, so tests assert on the result before calling through
  // it.
  EFI_HII_CONFIG_ACCESS_PROTOCOL* Access() {
    VOID* p = nullptr;
    EFI_HANDLE h = FormHandle();
    if (h == nullptr || bs->HandleProtocol(h, &EFI_HII_CONFIG_ACCESS_PROTOCOL_GUID, &p) != EFI_SUCCESS) return nullptr;
    return static_cast<EFI_HII_CONFIG_ACCESS_PROTOCOL*>(p);
  }
  // The package lists registered for the form's handle.
  std::vector<EFI_HII_HANDLE> FormLists() {
    EFI_HII_DATABASE_PROTOCOL* db = nullptr;
    std::vector<EFI_HII_HANDLE> out;
    if (bs->LocateProtocol(&EFI_HII_DATABASE_PROTOCOL_GUID, nullptr, reinterpret_cast<VOID**>(&db)) != EFI_SUCCESS)
      return out;
    EFI_GUID guid = IPV4_CONFIG_FORMSET_GUID;
    UINTN size = 0;
    // The call with size 0 is expected to fail for want of room and report the size needed.
    // Another status means that there is nothing to list.
    if (db->ListPackageLists(db, EFI_HII_PACKAGE_TYPE_ALL, nullptr, &size, nullptr) != EFI_BUFFER_TOO_SMALL) return out;
    std::vector<EFI_HII_HANDLE> all(size / sizeof(EFI_HII_HANDLE));
    db->ListPackageLists(db, EFI_HII_PACKAGE_TYPE_ALL, nullptr, &size, all.data());
    for (EFI_HII_HANDLE h : all) {
      UINTN bytes = 0;
      db->ExportPackageLists(db, h, &bytes, nullptr);
      std::vector<uint8_t> list(bytes);
      // A package list starts with its GUID, so comparing the first 16 exported bytes is enough to
      // pick out the form's lists.
      if (db->ExportPackageLists(db, h, &bytes, reinterpret_cast<EFI_HII_PACKAGE_LIST_HEADER*>(list.data())) ==
              EFI_SUCCESS &&
          std::memcmp(list.data(), &guid, 16) == 0)
        out.push_back(h);
    }
    return out;
  }
  // SendForm on the NIC's form set with the face.
  EFI_STATUS Show(emu::forms::ScriptedFace face) {
    std::vector<EFI_HII_HANDLE> lists = FormLists();
    // An EXPECT and a separate return, because gtest's ASSERT macros work only in functions
    // returning void.
    EXPECT_EQ(lists.size(), 1u);
    if (lists.empty()) return EFI_NOT_FOUND;
    emu::forms::SetScriptedFace(std::move(face));
    EFI_GUID guid = IPV4_CONFIG_FORMSET_GUID;
    EFI_FORM_BROWSER2_PROTOCOL* b = emu::FormBrowserProtocol();
    EFI_STATUS s = b->SendForm(b, lists.data(), 1, &guid, 0, nullptr, nullptr);
    // The face captures the test's locals by reference, so it is taken away again as soon as the
    // form closes.
    emu::forms::SetScriptedFace({});
    return s;
  }
  // The two markers in brackets keep a suppressed question and a missing one apart from a question
  // that is shown with an empty text.
  static std::u16string TextOf(FormSession& s, EFI_QUESTION_ID id) {
    for (const auto& st : s.Statements())
      if (st.questionId == id) return st.suppressed ? u"(hidden)" : st.text;
    return u"(none)";
  }
  // Types only when the question could be chosen; otherwise the refusal comes back and nothing is
  // entered.
  static EFI_STATUS Enter(FormSession& s, EFI_QUESTION_ID id, std::u16string_view value) {
    EFI_STATUS st = s.ChooseId(id);
    return st == EFI_SUCCESS ? s.Type(value) : st;
  }
  // Configured on, DHCP off, the four texts typed, then saved.
  static void FillStatic(FormSession& s, std::u16string_view address, std::u16string_view mask,
                         std::u16string_view gateway, std::u16string_view dns) {
    // The checkbox may already be on from stored settings, and then it is left alone.
    uint64_t configured = 0;
    s.Value(kIpv4QuestionConfigure, &configured);
    if (!configured) {
      EXPECT_EQ(Enter(s, kIpv4QuestionConfigure, u"1"), EFI_SUCCESS);
    }
    // DHCP goes off before the texts are typed, because the address questions are hidden while it
    // is on.
    EXPECT_EQ(Enter(s, kIpv4QuestionDhcp, u"0"), EFI_SUCCESS);
    Enter(s, kIpv4QuestionAddress, address);
    Enter(s, kIpv4QuestionMask, mask);
    Enter(s, kIpv4QuestionGateway, gateway);
    Enter(s, kIpv4QuestionDns, dns);
  }

  std::string varsFile;
  // Declared before nic, which holds a pointer to it, so it is also destroyed after nic.
  MemoryWire wire;
  std::unique_ptr<Nic> nic;
  std::unique_ptr<ManagedNetworkService> mnp;
  std::unique_ptr<ArpService> arp;
  std::unique_ptr<DeferredCallService> dpc;
  std::unique_ptr<RngService> rng;
  // Null while no image is loaded. A test that unloads the image itself must clear this, or
  // TearDown would unload it a second time.
  EFI_HANDLE image = nullptr;
};

const std::vector<uint8_t> kStatic = Be({0, 0, 0, 0});
// Station address, then subnet mask: the bytes that Set takes for the manual address and that
// Station returns.
const std::vector<uint8_t> kAddress = Be({10, 77, 0, 2, 255, 255, 255, 0});

// Follows the form through its whole life: what it publishes when the stack connects, which
// questions show in each state, and that the handle, the package list and the image's allocations
// are gone after disconnecting.
TEST_F(Ipv4FormTest, TheFormIsPublishedUnderTheNicNamesItsMacAndGoesWithIt) {
  Bring();
  ASSERT_NE(FormHandle(), nullptr);
  ASSERT_EQ(FormLists().size(), 1u);
  ASSERT_EQ(Show([&](FormSession& s) {
              const auto& fs = s.FormSet();
              EXPECT_EQ(s.Text(fs.title), u"IPv4 Network Configuration");
              EXPECT_EQ(s.Text(fs.help), u"Configure network parameters. (MAC:525400123456)");
              EXPECT_EQ(s.Text(5), u"MAC:525400123456");
              ASSERT_EQ(fs.classGuids.size(), 1u);
              ASSERT_EQ(fs.varStores.size(), 1u);
              EXPECT_EQ(fs.varStores[0].name, u"IP4_CONFIG2_IFR_NVDATA");
              // 608 is 0x260, the WIDTH that the configuration strings in the later tests carry
              // for the whole store.
              EXPECT_EQ(fs.varStores[0].size, 608u);
              EXPECT_EQ(fs.defaultStores.size(), 2u);
              ASSERT_EQ(fs.forms.size(), 1u);
              // Every question calls back; texts take 7 to 15 characters, the DNS list 255.
              std::vector<EFI_QUESTION_ID> ids;
              for (const auto& st : fs.forms[0].statements) {
                if (!st.question) continue;
                ids.push_back(st.questionId);
                EXPECT_TRUE(st.questionFlags & EFI_IFR_FLAG_CALLBACK) << st.questionId;
                if (st.opcode == EFI_IFR_STRING_OP) {
                  EXPECT_EQ(st.minimum, 7u);
                  EXPECT_EQ(st.maximum, st.questionId == kIpv4QuestionDns ? 255u : 15u);
                }
              }
              // The order counts as well as the numbers: the vector holds the questions as they
              // stand in the form.
              EXPECT_EQ(ids, (std::vector<EFI_QUESTION_ID>{0x100, 0x101, 0x102, 0x103, 0x104, 0x105, 0x106}));
              // Not configured yet: only the checkbox and the action show.
              EXPECT_EQ(TextOf(s, kIpv4QuestionAddress), u"(hidden)");
              // Switching the checkbox on reveals the address question, still empty; switching
              // DHCP on hides it again. TextOf tells the two states apart.
              ASSERT_EQ(Enter(s, kIpv4QuestionConfigure, u"1"), EFI_SUCCESS);
              EXPECT_EQ(TextOf(s, kIpv4QuestionAddress), u"");
              ASSERT_EQ(Enter(s, kIpv4QuestionDhcp, u"1"), EFI_SUCCESS);
              EXPECT_EQ(TextOf(s, kIpv4QuestionAddress), u"(hidden)");
            }),
            EFI_SUCCESS);

  // Disconnecting the NIC takes the handle and the package list; unloading leaves nothing.
  ASSERT_EQ(bs->DisconnectController(nic->Handle(), nullptr, nullptr), EFI_SUCCESS);
  UINTN count = 0;
  EFI_HANDLE* all = nullptr;
  bs->LocateHandleBuffer(AllHandles, nullptr, nullptr, &count, &all);
  // Passing the image as the driver limits each call to that driver's own binding. The statuses
  // are ignored, because handles it does not manage are in the list too.
  for (UINTN i = 0; i < count; ++i) bs->DisconnectController(all[i], image, nullptr);
  bs->FreePool(all);
  EXPECT_EQ(FormHandle(), nullptr);
  EXPECT_TRUE(FormLists().empty());
  // Counted before the unload, while the image handle that the allocations are booked under still
  // exists.
  EXPECT_EQ(emu::OutstandingAllocations(image), 0u);
  ASSERT_EQ(bs->UnloadImage(image), EFI_SUCCESS);
  image = nullptr;
}

// Calls the form's access protocol directly for its refusals and the raw store, then checks
// through the browser how different gateway and DNS lists are shown.
TEST_F(Ipv4FormTest, ExtractConfigShowsTheStaticSettingsWhateverTheGateways) {
  Bring();
  EFI_HII_CONFIG_ACCESS_PROTOCOL* form = Access();
  ASSERT_NE(form, nullptr);
  EFI_STRING progress = nullptr, results = nullptr;
  // A well-formed header with a GUID and a name that are not the form's, so the refusal must come
  // from comparing the header and not from a syntax error.
  const CHAR16* other = u"GUID=00112233445566778899aabbccddeeff&NAME=0041&PATH=00&OFFSET=0&WIDTH=0001";
  EXPECT_EQ(form->ExtractConfig(form, other, &progress, &results), EFI_NOT_FOUND);
  // Compares pointers, not texts: progress must point at the start of the request, as no part of
  // it was taken.
  EXPECT_EQ(progress, other);
  EXPECT_EQ(form->ExtractConfig(form, nullptr, nullptr, &results), EFI_INVALID_PARAMETER);
  EXPECT_EQ(form->RouteConfig(form, other, &progress), EFI_NOT_FOUND);
  EXPECT_EQ(form->RouteConfig(form, nullptr, &progress), EFI_INVALID_PARAMETER);

  // The whole store for a NULL request, progress NULL, through the bench's config routing.
  ASSERT_EQ(form->ExtractConfig(form, nullptr, &progress, &results), EFI_SUCCESS);
  EXPECT_EQ(progress, nullptr);
  // Copied so that the returned string can go back to the pool before the checks.
  const std::u16string whole(results);
  bs->FreePool(results);
  EXPECT_NE(whole.find(u"NAME=00490050003400"), std::u16string::npos);  // "IP4..." in hex units
  EXPECT_NE(whole.find(u"&OFFSET=0&WIDTH=0000000000000260&VALUE="), std::u16string::npos);

  // The store has one gateway field while the protocol keeps a list, so the rows cover none, one
  // and several.
  struct Case {
    const char* name;
    std::vector<uint8_t> gateways, dns;
    std::u16string gatewayText, dnsText;
  } cases[] = {
      {"no gateway: shown as 0.0.0.0, the address still shown", {}, {}, u"0.0.0.0", u""},
      {"two gateways: the first", Be({10, 77, 0, 1, 10, 77, 0, 9}), Be({10, 77, 0, 53}), u"10.77.0.1", u"10.77.0.53"},
      {"one gateway, two DNS servers", Be({10, 77, 0, 1}), Be({10, 77, 0, 53, 8, 8, 8, 8}), u"10.77.0.1",
       u"10.77.0.53 8.8.8.8"},
  };
  ASSERT_EQ(Set(Ip4Config2DataTypeManualAddress, kAddress), EFI_SUCCESS);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(Set(Ip4Config2DataTypeGateway, c.gateways), EFI_SUCCESS);
    ASSERT_EQ(Set(Ip4Config2DataTypeDnsServer, c.dns), EFI_SUCCESS);
    ASSERT_EQ(Show([&](FormSession& s) {
                // 9 is no value of a checkbox, so a question that left v alone would show.
                uint64_t v = 9;
                EXPECT_TRUE(s.Value(kIpv4QuestionConfigure, &v));
                EXPECT_EQ(v, 1u);
                EXPECT_TRUE(s.Value(kIpv4QuestionDhcp, &v));
                EXPECT_EQ(v, 0u);
                EXPECT_EQ(TextOf(s, kIpv4QuestionAddress), u"10.77.0.2");
                EXPECT_EQ(TextOf(s, kIpv4QuestionMask), u"255.255.255.0");
                EXPECT_EQ(TextOf(s, kIpv4QuestionGateway), c.gatewayText);
                EXPECT_EQ(TextOf(s, kIpv4QuestionDns), c.dnsText);
              }),
              EFI_SUCCESS);
  }
}

// Saves three times, each save starting from the state the last one left: static settings, then
// the gateway removed, then DHCP.
TEST_F(Ipv4FormTest, ASavedStaticFormAppliesPolicyAddressGatewayAndDnsInOrderAndShowsThemAgain) {
  Bring();
  // Registered before the form opens, so that the first set of the save is already recorded.
  WatchSets();
  ASSERT_EQ(Show([&](FormSession& s) {
              FillStatic(s, u"10.77.0.2", u"255.255.255.0", u"10.77.0.1", u"10.77.0.53 10.77.0.54");
              ASSERT_EQ(s.ChooseId(kIpv4QuestionSave), EFI_SUCCESS);
              // Either the save closed the form, or the form stayed open with nothing left
              // unsaved.
              EXPECT_TRUE(s.Done() || !s.Changed());
            }),
            EFI_SUCCESS);
  ASSERT_GE(gSetOrder.size(), 4u);
  // 1, 2, 3, 4 are policy, manual address, gateway and DNS servers. Only the first four are
  // compared, as further notifications may follow them.
  EXPECT_EQ(std::vector<int>(gSetOrder.begin(), gSetOrder.begin() + 4), (std::vector<int>{1, 2, 3, 4}));
  EXPECT_EQ(Station(), kAddress);
  EXPECT_EQ(Get(Ip4Config2DataTypeGateway), Be({10, 77, 0, 1}));
  EXPECT_EQ(Get(Ip4Config2DataTypeDnsServer), Be({10, 77, 0, 53, 10, 77, 0, 54}));
  // A new session, so these texts come from the stored settings and not from what was typed
  // before.
  ASSERT_EQ(Show([&](FormSession& s) {
              EXPECT_EQ(TextOf(s, kIpv4QuestionAddress), u"10.77.0.2");
              EXPECT_EQ(TextOf(s, kIpv4QuestionGateway), u"10.77.0.1");
              EXPECT_EQ(TextOf(s, kIpv4QuestionDns), u"10.77.0.53 10.77.0.54");
            }),
            EFI_SUCCESS);

  // 0.0.0.0 is no gateway: the old one goes and the save succeeds.
  ASSERT_EQ(Show([&](FormSession& s) {
              Enter(s, kIpv4QuestionGateway, u"0.0.0.0");
              ASSERT_EQ(s.ChooseId(kIpv4QuestionSave), EFI_SUCCESS);
              EXPECT_EQ(s.LastError(), EFI_SUCCESS);
            }),
            EFI_SUCCESS);
  EXPECT_TRUE(Get(Ip4Config2DataTypeGateway).empty());
  // Dropping the gateway must not disturb the address saved with it.
  EXPECT_EQ(Station(), kAddress);

  // DHCP on: the policy, which clears the static settings.
  ASSERT_EQ(Show([&](FormSession& s) {
              ASSERT_EQ(Enter(s, kIpv4QuestionDhcp, u"1"), EFI_SUCCESS);
              ASSERT_EQ(s.ChooseId(kIpv4QuestionSave), EFI_SUCCESS);
            }),
            EFI_SUCCESS);
  // The policy is a 4-byte enumeration, low byte first; 1 is DHCP.
  EXPECT_EQ(Get(Ip4Config2DataTypePolicy), Be({1, 0, 0, 0}));
  EXPECT_TRUE(Get(Ip4Config2DataTypeDnsServer).empty());
}

TEST_F(Ipv4FormTest, UncheckingConfiguredAndSavingChangesNothing) {
  Bring();
  // Set before WatchSets, so that this preparation does not appear in gSetOrder.
  ASSERT_EQ(Set(Ip4Config2DataTypeManualAddress, kAddress), EFI_SUCCESS);
  WatchSets();
  ASSERT_EQ(Show([&](FormSession& s) {
              ASSERT_EQ(Enter(s, kIpv4QuestionConfigure, u"0"), EFI_SUCCESS);
              ASSERT_EQ(s.ChooseId(kIpv4QuestionSave), EFI_SUCCESS);
            }),
            EFI_SUCCESS);
  EXPECT_TRUE(gSetOrder.empty());
  EXPECT_EQ(Station(), kAddress);
}

TEST_F(Ipv4FormTest, EachInvalidFieldShowsItsPopUpAndNothingIsApplied) {
  Bring();
  struct Case {
    EFI_QUESTION_ID field;
    std::u16string text;
    const char* message;
  } cases[] = {
      {kIpv4QuestionAddress, u"255.255.255.255", "Invalid IP address!"},
      {kIpv4QuestionAddress, u"10.77.0.256", "Invalid IP address!"},
      {kIpv4QuestionAddress, u"1.2.3.4.5", "Invalid IP address!"},
      {kIpv4QuestionMask, u"255.0.255.0", "Invalid Subnet Mask!"},
      {kIpv4QuestionGateway, u"255.255.255.255", "Invalid Gateway!"},
      {kIpv4QuestionDns, u"10.77.0.53 1.2.x.4", "Invalid Dns Server!"},
      {kIpv4QuestionDns, u"10.77.0.53 0.0.0.0", "Invalid Dns Server!"},
  };
  WatchSets();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    if (emu::ConsolesInstalled()) emu::RemoveConsoles();  // a fresh screen
    Keys();
    ASSERT_EQ(Show([&](FormSession& s) {
                // Valid values go into the fields first and then one is overwritten, so the pop-up
                // can only be due to that field.
                FillStatic(s, u"10.77.0.2", u"255.255.255.0", u"10.77.0.1", u"10.77.0.53");
                Enter(s, c.field, c.text);
                EXPECT_TRUE(OnScreen(c.message));
                // Saving is attempted with the bad text entered. Its status does not matter here;
                // the checks below look at whether anything was set.
                s.ChooseId(kIpv4QuestionSave);
              }),
              EFI_SUCCESS);
    EXPECT_TRUE(OnScreen(c.message));
    // The list is not cleared between rows, so a set caused by an earlier row would show here as
    // well.
    EXPECT_TRUE(gSetOrder.empty());
    // No interface information and an all-zero address and mask both count as not configured.
    EXPECT_TRUE(Station().empty() || Station() == Be({0, 0, 0, 0, 0, 0, 0, 0}));
  }
}

// The command's exit status, or -1 when the shell did not exit by itself, for example when a
// signal ended it.
int Shell(const std::string& command) {
  const int rc = std::system(command.c_str());
  return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

// The kernel in a namespace of the test's own pings the address the form set, over a TAP
// device; a child on the default address keeps the NIC polled meanwhile.
TEST_F(Ipv4FormTest, TheKernelPingsTheAddressTheFormSet) {
  if (geteuid() != 0 || access("/dev/net/tun", R_OK | W_OK) != 0 || Shell("command -v ping >/dev/null") != 0)
    GTEST_SKIP() << "needs root, /dev/net/tun and ping";
  // The process id in the name keeps concurrent runs out of each other's namespace.
  const std::string ns = "fwform" + std::to_string(getpid());
  ASSERT_EQ(Shell("ip netns add " + ns + " && ip netns exec " + ns +
                  " sh -c 'ip link set lo up; ip tuntap add dev fwtap0 mode tap; ip addr add 10.77.0.1/24 dev fwtap0;"
                  " ip link set fwtap0 up'"),
            0);
  std::string why;
  // Opened before Bring because the NIC is built on this wire and keeps a pointer to it.
  auto tap = AttachedTapWire::Open(ns, "fwtap0", &why);
  ASSERT_NE(tap, nullptr) << why;
  Bring(tap.get());
  ASSERT_EQ(Show([&](FormSession& s) {
              FillStatic(s, u"10.77.0.2", u"255.255.255.0", u"10.77.0.1", u"10.77.0.1");
              ASSERT_EQ(s.ChooseId(kIpv4QuestionSave), EFI_SUCCESS);
            }),
            EFI_SUCCESS);
  ASSERT_EQ(Station(), kAddress);

  VOID* p = nullptr;
  ASSERT_EQ(bs->HandleProtocol(nic->Handle(), &EFI_IP4_SERVICE_BINDING_PROTOCOL_GUID, &p), EFI_SUCCESS);
  auto* sb = static_cast<EFI_SERVICE_BINDING_PROTOCOL*>(p);
  EFI_HANDLE child = nullptr;
  ASSERT_EQ(sb->CreateChild(sb, &child), EFI_SUCCESS);
  ASSERT_EQ(bs->HandleProtocol(child, &EFI_IP4_PROTOCOL_GUID, &p), EFI_SUCCESS);
  auto* ip = static_cast<EFI_IP4_PROTOCOL*>(p);
  EFI_IP4_CONFIG_DATA c{};
  // Protocol 17 is UDP. The child need not receive ICMP, since echo requests are answered by the
  // service itself.
  c.DefaultProtocol = 17;
  // Ties the child to the address the form has set, without naming it here.
  c.UseDefaultAddress = TRUE;
  c.TimeToLive = 64;
  ASSERT_EQ(ip->Configure(ip, &c), EFI_SUCCESS);
  // Atomic because the ping thread sets it while the main thread loops on it. answered can be a
  // plain int, as it is read after the join.
  std::atomic<bool> done{false};
  int answered = -1;
  // The extra thread runs nothing but the shell command; the firmware calls stay on the main
  // thread, whose polling lets the requests in. The result is grep's exit status, 0 when the
  // summary reports 3 received.
  std::thread ping([&] {
    answered = Shell("ip netns exec " + ns + " ping -c 3 -i 0.2 -W 2 10.77.0.2 | grep -q \" 3 received\"");
    done = true;
  });
  while (!done) ip->Poll(ip);
  ping.join();
  EXPECT_EQ(answered, 0);
  ip->Configure(ip, nullptr);
  sb->DestroyChild(sb, child);
  // Taken down here and not left to TearDown, because tap is a local that the NIC points to: the
  // NIC has to go while the wire still exists, and the namespace comes last.
  bs->UnloadImage(image);
  image = nullptr;
  arp.reset();
  mnp.reset();
  nic.reset();
  tap.reset();
  Shell("ip netns del " + ns + " 2>/dev/null");
}

// A submitted store whose texts fill their fields without a terminator is read within them.
TEST_F(Ipv4FormTest, FullFieldsAreReadWithinTheStore) {
  // The refused store opens a pop-up, which needs a key to close.
  Keys();
  Bring();
  EFI_HII_CONFIG_ACCESS_PROTOCOL* form = Access();
  ASSERT_NE(form, nullptr);
  EFI_STRING results = nullptr, progress = nullptr;
  ASSERT_EQ(form->ExtractConfig(form, nullptr, &progress, &results), EFI_SUCCESS);
  std::u16string header(results);
  bs->FreePool(results);
  // Keeps the GUID, NAME and PATH that the form itself produced, so that RouteConfig accepts the
  // strings built on it.
  header = header.substr(0, header.find(u"&OFFSET"));

  // Zeroed, so DHCP is off and the three short texts are followed by a terminator although put
  // copies none.
  IP4_CONFIG2_IFR_NVDATA nv{};
  nv.Configure = 1;
  auto put = [](CHAR16* field, const std::u16string& text) { std::memcpy(field, text.data(), text.size() * 2); };
  put(nv.StationAddress, u"10.77.0.2");
  put(nv.SubnetMask, u"255.255.255.0");
  put(nv.GatewayAddress, u"10.77.0.1");
  // Sixteen addresses of 15 characters and 15 spaces: 255 units, the whole field, no terminator.
  auto list = [](const char16_t* last) {
    std::u16string dns;
    for (int i = 0; i < 15; ++i) dns += u"100.100.100.1" + std::u16string{char16_t(u'1' + i / 10), char16_t(u'0' + i % 10)} + u" ";
    return dns + last;
  };
  // nv is shared by both calls, and put overwrites the DNS field in full, so nothing of the first
  // list remains in the second.
  auto submit = [&](const std::u16string& dns) {
    EXPECT_EQ(dns.size(), 255u);
    put(nv.DnsAddress, dns);
    std::u16string resp = header + u"&OFFSET=0&WIDTH=0000000000000260&VALUE=";
    const uint8_t* b = reinterpret_cast<const uint8_t*>(&nv);
    static const char16_t* hex = u"0123456789abcdef";
    // The value is written as one large number, highest digit first, while the store is
    // little-endian. So the last byte comes first and byte 0 ends the string.
    for (size_t i = sizeof nv; i-- > 0;) resp += std::u16string{hex[b[i] >> 4], hex[b[i] & 15]};
    return form->RouteConfig(form, resp.c_str(), &progress);
  };
  // The fault sits in the sixteenth address, so the refusal shows that the reader gets to the end
  // of the field.
  EXPECT_EQ(submit(list(u"100.100.100.256")), EFI_INVALID_PARAMETER);
  EXPECT_TRUE(OnScreen("Invalid Dns Server!"));
  EXPECT_TRUE(Get(Ip4Config2DataTypeDnsServer).empty());
  EXPECT_EQ(submit(list(u"100.100.100.125")), EFI_SUCCESS);
  const std::vector<uint8_t> servers = Get(Ip4Config2DataTypeDnsServer);
  ASSERT_EQ(servers.size(), 16u * 4);
  EXPECT_EQ(std::vector<uint8_t>(servers.end() - 4, servers.end()), Be({100, 100, 100, 125}));
  EXPECT_EQ(Station(), kAddress);
}

}  // namespace
