// The initiator driver on a bench NIC attached to a TAP device in the test's own network
// namespace, where dnsmasq leases the initiator's addresses and tgtd listens on 10.77.0.1:3260:
// the bench's TCP4 opens its sockets inside that namespace, so the login goes through it.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "emu/core/testing/MachineTest.h"
#include "emu/forms/Forms.h"
#include "emu/hii/Hii.h"
#include "emu/net/Dhcp4.h"
#include "emu/net/Net.h"
#include "emu/net/Tap.h"
#include "emu/tcp/Tcp.h"
#include "network/iscsi/IscsiInternal.h"
#include "uefi/Protocol/DriverBinding.h"
#include "uefi/Protocol/IscsiInitiatorName.h"
#include "uefi/Protocol/Tcp4.h"
#include "tests/network/TgtControl.h"
#include "tools/testlib/Command.h"

namespace {

namespace fs = std::filesystem;
using testlib::Shell;

// Checks that the iSCSI driver can lease an address, log in to a live target and end the session,
// once with the target configured and once with it taken from the DHCP root path. Namespace builds
// the server side in its constructor and reports the result in ok; the fixture stacks the TAP, NIC
// and network services on it, then loads and starts the driver image. Each pass writes the
// configuration records, starts the driver on the NIC, reads tgtadm's session listing and
// dnsmasq's log, then stops the session.
constexpr const char* kTargetName = "iqn.2026-12.test.bench:nsdisk";
constexpr const char* kInitiator = "iqn.2026-12.test.bench:nsinitiator";

// Returns what the command printed, with stderr folded in so that a failing tool's message shows
// up in the test output. The exit status is dropped, and a failed popen gives an empty string.
std::string Output(const std::string& command) {
  std::string out;
  FILE* p = popen((command + " 2>&1").c_str(), "r");
  if (p == nullptr) return out;
  char buf[512];
  while (fgets(buf, sizeof buf, p)) out += buf;
  pclose(p);
  return out;
}

// Returns the first unmet requirement, or an empty string when the test can run; SetUp turns a
// reason into a skip.
std::string Missing() {
  if (geteuid() != 0) return "needs root for a network namespace";
  if (access("/dev/net/tun", R_OK | W_OK) != 0) return "no /dev/net/tun";
  if (Shell("command -v dnsmasq tgtd tgtadm >/dev/null") != 0) return "no dnsmasq or tgt (tools/deps)";
  return "";
}

// A namespace with a TAP device at 10.77.0.1/24, dnsmasq leasing there (the root path naming
// the target) and tgtd on 10.77.0.1:3260 with one LUN; all gone with the object.
struct Namespace {
  std::string name = "fwiscsi" + std::to_string(getpid());
  fs::path dir = fs::temp_directory_path() / name;
  // Members initialise in declaration order: control reads its number from controlLock, as dir
  // above is built from name.
  TgtControl controlLock{1000};
  int control = controlLock.Number();
  bool ok = false;
  Namespace() {
    fs::remove_all(dir);
    fs::create_directories(dir);
    // The protocol field between the address and the port is left empty; 3260 is the port and the
    // 1 after it the LUN, matching the one StartTgt creates.
    const std::string root = std::string("iscsi:10.77.0.1::3260:1:") + kTargetName;
    // The chain stops at the first failure and leaves ok false. The order matters: the TAP device
    // needs its address before dnsmasq serves on it and before tgtd can bind its portal to
    // 10.77.0.1.
    ok = Shell("ip netns add " + name) == 0 && In("ip link set lo up && ip tuntap add dev fwtap0 mode tap") == 0 &&
         In("ip addr add 10.77.0.1/24 dev fwtap0 && ip link set fwtap0 up") == 0 &&
         In("dnsmasq --port=0 --interface=fwtap0 --bind-interfaces --dhcp-range=10.77.0.50,10.77.0.60,255.255.255.0,1h"
            " --dhcp-option=17,\"" + root + "\" --log-dhcp --log-facility=" + (dir / "dnsmasq.log").string() +
            " --dhcp-leasefile=" + (dir / "leases").string() + " --pid-file=" + (dir / "pid").string()) == 0 &&
         StartTgt();
  }
  ~Namespace() {
    // Processes go first, because deleting the name alone would leave the namespace alive as long
    // as dnsmasq or tgtd ran in it. After a failed test the directory stays, so its logs can be
    // read.
    Shell("ip netns pids " + name + " 2>/dev/null | xargs -r kill -9 2>/dev/null");
    Shell("ip netns del " + name + " >/dev/null 2>&1");
    if (!::testing::Test::HasFailure()) fs::remove_all(dir);
  }
  // The command is wrapped in single quotes, so it must not contain one itself; the DHCP root path
  // is therefore in double quotes.
  int In(const std::string& command) const { return Shell("ip netns exec " + name + " sh -c '" + command + "'"); }
  std::string Adm(const std::string& args) const {
    return "ip netns exec " + name + " tgtadm -C " + std::to_string(control) + " --lld iscsi " + args;
  }
  bool StartTgt() const {
    const std::string lun = (dir / "lun.img").string();
    if (Shell("truncate -s 8M " + lun) != 0) return false;
    // With the trailing & the shell reports success without waiting for tgtd, so a daemon that
    // dies at once is noticed only by the tgtadm calls below.
    if (Shell("ip netns exec " + name + " tgtd -f -C " + std::to_string(control) +
              " --iscsi portal=10.77.0.1:3260 >/dev/null 2>&1 &") != 0)
      return false;
    // Polls until tgtd answers on its control channel, sleeping at most 100 * 50 ms = 5 s in
    // total. If it never answers, the first command below fails and the result is false.
    for (int i = 0; i < 100 && Shell(Adm("--op show --mode target >/dev/null 2>&1")) != 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // The target must exist before a LUN or an access rule can be attached to it; binding ALL
    // admits initiators from every address.
    return Shell(Adm("--op new --mode target --tid 1 -T " + std::string(kTargetName))) == 0 &&
           Shell(Adm("--op new --mode logicalunit --tid 1 --lun 1 -b " + lun)) == 0 &&
           Shell(Adm("--op bind --mode target --tid 1 -I ALL")) == 0;
  }
  std::string Sessions() const { return Output(Adm("--op show --mode target")); }
};

class IscsiNamespace : public emu::testing::MachineTest {
 protected:
  void SetUp() override {
    // GoogleTest still calls TearDown after a skip or a failed assertion here, which is why
    // TearDown checks what was really set up.
    if (std::string why = Missing(); !why.empty()) GTEST_SKIP() << why;
    ns = std::make_unique<Namespace>();
    ASSERT_TRUE(ns->ok);
    config_.time = emu::TimeMode::Real;  // dnsmasq and tgtd answer in host time
    MachineTest::SetUp();
    std::string why;
    tap = emu::net::AttachedTapWire::Open(ns->name, "fwtap0", &why);
    ASSERT_NE(tap, nullptr) << why;
    nic = std::make_unique<emu::net::Nic>(emu::net::NicConfig{}, tap.get());
    mnp = std::make_unique<emu::net::ManagedNetworkService>(nic->Handle(), nic->Snp());
    dhcp = std::make_unique<emu::net::Dhcp4Service>(nic->Handle());
    ASSERT_NE(emu::AddTcp4Service(nic->Handle(), ns->name.c_str()), nullptr);
    emu::InstallHiiServices();
    emu::InstallFormsServices();
    ASSERT_EQ(emu::LoadImageFromHostFile(FW_IMAGE_DIR "/IscsiClient.so", emu::BenchImageHandle(), &image), EFI_SUCCESS);
    ASSERT_EQ(bs->StartImage(image, nullptr, nullptr), EFI_SUCCESS);
    VOID* p = nullptr;
    ASSERT_EQ(bs->HandleProtocol(image, &EFI_ISCSI_INITIATOR_NAME_PROTOCOL_GUID, &p), EFI_SUCCESS);
    auto* names = static_cast<EFI_ISCSI_INITIATOR_NAME_PROTOCOL*>(p);
    std::string initiator = kInitiator;
    // The size passed to Set counts the terminating NUL.
    UINTN size = initiator.size() + 1;
    ASSERT_EQ(names->Set(names, &size, initiator.data()), EFI_SUCCESS);
  }
  void TearDown() override {
    // Unloading the driver comes first, so that the child counts afterwards show what it failed to
    // release. The services then go in reverse order of creation. The TAP outlives the NIC, which
    // was given a bare pointer to it, and the namespace goes last.
    if (bs != nullptr) {
      if (image) {
        EXPECT_EQ(bs->UnloadImage(image), EFI_SUCCESS);
        EXPECT_EQ(emu::ShutdownTcp4(), 0u) << "TCP4 children left";
      }
      if (dhcp) {
        EXPECT_EQ(dhcp->LiveChildren(), 0u) << "DHCP4 children left";
      }
      dhcp.reset();
      mnp.reset();
      nic.reset();
      MachineTest::TearDown();
    }
    tap.reset();
    ns.reset();
  }
  // Addresses from DHCP; the target from the root path, or 10.77.0.1:3260 as configured.
  void Configure(bool targetFromDhcp) {
    IscsiSessionConfigRecord c{};
    c.Enabled = 1;
    c.InitiatorInfoFromDhcp = 1;
    c.TargetInfoFromDhcp = targetFromDhcp;
    // In the DHCP case the target fields stay zero, so the address, port and name have to come
    // from the root path.
    if (!targetFromDhcp) {
      const UINT8 target[4] = {10, 77, 0, 1};
      std::memcpy(c.TargetIp, target, 4);
      c.TargetPort = 3260;
      std::strcpy(c.TargetName, kTargetName);
      c.BootLun[1] = 1;  // tgt's LUN 1 (LUN 0 is its controller)
    }
    const UINT8 isid[6] = {0x80, 0x12, 0x34, 0x56, 0x78, 0x9c};
    std::memcpy(c.IsId, isid, 6);
    IscsiAuthConfigRecord auth{};
    // Both records share one variable name and are told apart by their GUID. A second Configure
    // overwrites those of the previous pass.
    SetRecord(&EFI_ISCSI_INITIATOR_NAME_PROTOCOL_GUID, &c, sizeof c);
    SetRecord(&ISCSI_AUTH_VARIABLE_GUID, &auth, sizeof auth);
  }
  void SetRecord(const EFI_GUID* guid, void* data, size_t size) {
    ASSERT_EQ(emu::SystemTable()->RuntimeServices->SetVariable(
                  const_cast<CHAR16*>(macName.c_str()), const_cast<EFI_GUID*>(guid),
                  EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS, size, data),
              EFI_SUCCESS);
  }
  EFI_DRIVER_BINDING_PROTOCOL* Binding() {
    VOID* b = nullptr;
    EXPECT_EQ(bs->HandleProtocol(image, &EFI_DRIVER_BINDING_PROTOCOL_GUID, &b), EFI_SUCCESS);
    return static_cast<EFI_DRIVER_BINDING_PROTOCOL*>(b);
  }
  EFI_STATUS Start() {
    EFI_DRIVER_BINDING_PROTOCOL* binding = Binding();
    // An error from Supported is returned as it is, and the driver's Start is then not called.
    const EFI_STATUS s = binding->Supported(binding, nic->Handle(), nullptr);
    return EFI_ERROR(s) ? s : binding->Start(binding, nic->Handle(), nullptr);
  }
  // The session ends when the TCP4 child the driver holds for the NIC is disconnected.
  EFI_STATUS Stop() {
    EFI_HANDLE* handles = nullptr;
    UINTN count = 0;
    // Doubles as the loop condition: the search goes on while it is EFI_NOT_FOUND, and that is
    // also the result when no handle matches.
    EFI_STATUS last = EFI_NOT_FOUND;
    if (bs->LocateHandleBuffer(ByProtocol, &EFI_TCP4_PROTOCOL_GUID, nullptr, &count, &handles) != EFI_SUCCESS) return last;
    for (UINTN i = 0; i < count && last == EFI_NOT_FOUND; ++i) {
      EFI_OPEN_PROTOCOL_INFORMATION_ENTRY* info = nullptr;
      UINTN n = 0;
      bool ours = false;
      if (bs->OpenProtocolInformation(handles[i], &EFI_TCP4_PROTOCOL_GUID, &info, &n) == EFI_SUCCESS) {
        // A child counts as the driver's when this image opened it BY_DRIVER on behalf of this
        // NIC, so other users of TCP4 are left alone.
        for (UINTN j = 0; j < n; ++j)
          ours = ours || (info[j].AgentHandle == image && info[j].ControllerHandle == nic->Handle() &&
                          (info[j].Attributes & EFI_OPEN_PROTOCOL_BY_DRIVER));
        bs->FreePool(info);
      }
      if (ours) last = bs->DisconnectController(handles[i], image, nullptr);
    }
    bs->FreePool(handles);
    return last;
  }

  std::unique_ptr<Namespace> ns;
  std::unique_ptr<emu::net::AttachedTapWire> tap;
  std::unique_ptr<emu::net::Nic> nic;
  std::unique_ptr<emu::net::ManagedNetworkService> mnp;
  std::unique_ptr<emu::net::Dhcp4Service> dhcp;
  // Variable name for both configuration records: a MAC address with dashes between the bytes.
  std::u16string macName = u"52-54-00-12-34-56";
  EFI_HANDLE image = nullptr;
};

TEST_F(IscsiNamespace, AddressesFromDnsmasqAndLoginToTgtdThroughTheNamespace) {
  const struct {
    const char* what;
    bool targetFromDhcp;
  } cases[] = {{"the target as configured", false}, {"the target from the root path", true}};
  for (const auto& k : cases) {
    Configure(k.targetFromDhcp);
    ASSERT_EQ(Start(), EFI_SUCCESS) << k.what << "\n" << ns->Sessions();
    // Read before Stop, while the session still exists and tgtd lists its initiator.
    const std::string sessions = ns->Sessions();
    EXPECT_NE(sessions.find(std::string("Initiator: ") + kInitiator), std::string::npos) << k.what << "\n" << sessions;
    const std::string leases = Output("cat " + (ns->dir / "dnsmasq.log").string());
    EXPECT_NE(leases.find("DHCPACK(fwtap0) 10.77.0."), std::string::npos) << k.what << "\n" << leases;
    // Ending the session here lets the next pass start the driver on the same NIC again.
    EXPECT_EQ(Stop(), EFI_SUCCESS) << k.what;
  }
}

}  // namespace
