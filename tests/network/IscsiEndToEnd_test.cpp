// The initiator driver on a bench NIC against tgt, the packaged iSCSI target, on loopback:
// logins without CHAP, with one-way and mutual CHAP, negotiation tgt varies, the child's
// device path, Stop, and the session gone after exit boot services.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <netinet/in.h>
#include <sys/mman.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "emu/acpi/Acpi.h"
#include "emu/console/Console.h"
#include "uefi/Protocol/AcpiTable.h"
#include "emu/core/testing/MachineTest.h"
#include "emu/forms/Forms.h"
#include "emu/hii/Hii.h"
#include "emu/net/Dhcp4.h"
#include "emu/net/Net.h"
#include "emu/pci/Pci.h"
#include "emu/tcp/Tcp.h"
#include "support/formats/Wire.h"
#include "network/iscsi/IscsiForm.h"
#include "network/iscsi/IscsiInternal.h"
#include "network/iscsi/testing/IbftDecoder.h"
#include "tests/network/TgtControl.h"
#include "uefi/Protocol/DevicePathNodes.h"
#include "uefi/Protocol/ComponentName.h"
#include "uefi/Protocol/DriverBinding.h"
#include "uefi/Protocol/ExtScsiPassThru.h"
#include "uefi/Protocol/HiiDatabase.h"
#include "uefi/Protocol/IscsiInitiatorName.h"
#include "uefi/Protocol/PciIo.h"

namespace {

// The target in tgtd is created under this name and the session records ask for it, so both sides
// change together. It is copied with strcpy into the record's TargetName and has to fit there with
// its terminator. It is in lower case because the form test types it with capitals and expects
// this text back.
constexpr const char* kTargetName = "iqn.2026-12.test.bench:disk";
// StartDriver gives the driver this name and HasSession looks for it in tgt's listing, which is
// how a test tells the driver's session from that of another initiator.
constexpr const char* kInitiator = "iqn.2026-12.test.bench:initiator";

// Runs a shell command and returns its stdout and stderr together, so that a failing test can
// print what the tool said. rc becomes the exit status, or -1 when the command did not exit by
// itself. If popen fails, rc is left as it was, so callers set it to -1 beforehand. The added
// redirection binds to the last command of a list, hence the braces a caller puts around one with
// redirections of its own.
std::string Run(const std::string& cmd, int* rc = nullptr) {
  std::string out;
  FILE* p = popen((cmd + " 2>&1").c_str(), "r");
  if (p == nullptr) return out;
  char buf[512];
  while (fgets(buf, sizeof buf, p)) out += buf;
  const int status = pclose(p);
  if (rc) *rc = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return out;
}

// Lets the kernel choose a port: sin_port stays 0 from the initializer, bind picks a free number
// and getsockname reads it back. The socket has to be closed before the number is handed on, since
// tgtd binds that same port itself.
uint16_t FreePort() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  socklen_t len = sizeof sa;
  getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  close(fd);
  return ntohs(sa.sin_port);
}

// tgtd in the foreground with a control port of its own, one target with one LUN over a file.
class Tgt {
 public:
  // The port comes first because both the backing file's name and the portal in Launch are made
  // from it. With the process id and the port in the name, tests running side by side use
  // different files. A failure shows only in Ok(), which tests assert before they use the object.
  Tgt() {
    port_ = FreePort();
    lun_ = "/tmp/iscsi-e2e-" + std::to_string(getpid()) + "-" + std::to_string(port_) + ".img";
    // Eight MiB in blocks of 512 bytes are 16384 blocks, so the last address is 16383.
    // ScsiCommandsReachTgtsLun counts on that number for READ CAPACITY and for its read past the
    // end.
    Run("truncate -s 8M " + lun_);
    Launch();
  }
  // tgtd is stopped before its backing file is removed. After an explicit Kill in the test the
  // second one does nothing, as pid_ is -1 by then.
  ~Tgt() {
    Kill();
    unlink(lun_.c_str());
  }
  // tgtd ignores SIGTERM.
  void Kill() {
    // The guard matters: kill with -1 would signal every process the user may reach, and -1 is
    // what pid_ holds after a failed fork or an earlier Kill. The waitpid reaps the child, so once
    // this returns the process is gone and its port can be bound by a new tgtd or by a test's own
    // listener.
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    pid_ = -1;
  }
  // A new tgtd on the same portal and file, configured as before.
  void Launch() {
    // Forks tgtd, waits until its control port answers and then builds the target by tgtadm. port_
    // and lun_ are only read here, so a call after Kill brings back the same portal and data, but
    // with fresh sessions and without accounts or parameters a test had added through Adm.
    pid_ = fork();
    if (pid_ == 0) {
      prctl(PR_SET_PDEATHSIG, SIGKILL);  // never outlives a test killed half-way
      // These strings are built in the child and have to live until execlp, which is handed their
      // c_str pointers.
      const std::string c = std::to_string(control_.Number()), portal = "portal=127.0.0.1:" + std::to_string(port_);
      freopen("/dev/null", "w", stdout);
      freopen("/dev/null", "w", stderr);
      execlp("tgtd", "tgtd", "-f", "-C", c.c_str(), "--iscsi", portal.c_str(), nullptr);
      // Reached only when exec failed. _exit skips the exit handlers and the stdio buffers copied
      // from the test process, which would otherwise run or be written a second time.
      _exit(127);
    }
    // tgtd needs a moment before it takes commands, so a harmless query is repeated up to 100
    // times with 50 ms between, about 5 s plus the time of the commands. If it never answers, the
    // commands below fail too and ok_ becomes false.
    for (int i = 0; i < 100; ++i) {
      int rc = -1;
      Run(Adm() + " --op show --mode target", &rc);
      if (rc == 0) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // The order is fixed: the LUN and the binding both refer to target 1, which has to exist
    // first. The && stops at the first failure, so ok_ is true only with all three done. Binding
    // to ALL admits initiators from any address.
    ok_ = Adm("--op new --mode target --tid 1 -T " + std::string(kTargetName)) &&
          Adm("--op new --mode logicalunit --tid 1 --lun 1 -b " + lun_) && Adm("--op bind --mode target --tid 1 -I ALL");
  }
  const std::string& LunFile() const { return lun_; }
  bool Ok() const { return ok_; }
  uint16_t Port() const { return port_; }
  // The prefix every tgtadm call of this object shares. The control port number selects this
  // object's tgtd, so another instance on the machine is left alone.
  std::string Adm() const { return "tgtadm -C " + std::to_string(control_.Number()) + " --lld iscsi"; }
  // Judges by tgtadm's exit status and drops its text. Settings made this way stay in the running
  // tgtd until Kill, so the cases of a loop that shares one Tgt build on each other.
  bool Adm(const std::string& args) const {
    int rc = -1;
    Run(Adm() + " " + args, &rc);
    return rc == 0;
  }
  std::string Show(const std::string& args = "--op show --mode target") const { return Run(Adm() + " " + args); }
  // The initiator names of the target's sessions.
  bool HasSession(const char* initiator) const {
    // What follows "Initiator: " is matched by its beginning, without a check of where the name
    // ends. Names used against one tgtd should therefore not be prefixes of each other, as
    // ":initiator", ":form" and ":peer" are not.
    return Show().find(std::string("Initiator: ") + initiator) != std::string::npos;
  }
  // The first session's I_T nexus number (tgt numbers a session by its TSIH), -1 when none.
  long Nexus() const {
    const std::string show = Show();
    const size_t at = show.find("I_T nexus: ");
    // The label "I_T nexus: " is 11 characters long, so the number starts 11 past the match.
    // strtol stops at the first character that is no digit.
    return at == std::string::npos ? -1 : std::strtol(show.c_str() + at + 11, nullptr, 10);
  }

 private:
  pid_t pid_ = -1;
  uint16_t port_ = 0;
  TgtControl control_{1000};
  std::string lun_;
  bool ok_ = false;
};

// The scripted target of iscsi_target.py, serving one scenario on a port of its own.
class ScriptedTarget {
 public:
  // Starts the Python script with its stdout on a pipe and reads the first line, which is the port
  // it serves. Reading up to the newline also makes the test wait until the script has got that
  // far. If the child ends without printing, read reports end of file, the line stays empty and
  // the port is 0, which tests check with ASSERT_NE.
  explicit ScriptedTarget(const std::string& scenario, const std::string& arg = "") {
    int out[2];
    if (pipe(out) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      dup2(out[1], 1);
      close(out[0]);
      // The script's own messages are dropped unless ISCSI_TARGET_LOG names a file. It is opened
      // for appending, so the targets of one run, one per scenario, share the log.
      if (getenv("ISCSI_TARGET_LOG") == nullptr) freopen("/dev/null", "w", stderr);
      else freopen(getenv("ISCSI_TARGET_LOG"), "a", stderr);
      const std::string script = FW_SOURCE_DIR "tests/network/iscsi_target.py";
      if (arg.empty()) execlp("python3", "python3", script.c_str(), scenario.c_str(), nullptr);
      else execlp("python3", "python3", script.c_str(), scenario.c_str(), arg.c_str(), nullptr);
      _exit(127);
    }
    // The parent has to close its copy of the write end before it reads. While that copy is open,
    // a child that died would not give an end of file and the loop below would wait forever.
    close(out[1]);
    std::string line;
    char ch = 0;
    while (read(out[0], &ch, 1) == 1 && ch != '\n') line += ch;
    close(out[0]);
    port_ = uint16_t(std::atoi(line.c_str()));
  }
  // The script is killed without notice, so a scenario needs no end of its own. As in Tgt, the
  // guard keeps a failed pipe or fork, which leaves pid_ at -1, from turning into a signal to
  // other processes.
  ~ScriptedTarget() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  uint16_t Port() const { return port_; }

 private:
  pid_t pid_ = -1;
  uint16_t port_ = 0;
};

bool HaveTgt() {
  int rc = -1;
  Run("command -v tgtd tgtadm", &rc);
  return rc == 0;
}

// Boots the bench machine, puts a NIC with a TCP4 service on it and starts the driver image there.
// A test then writes the two stored records with Configure, calls Start or Connect, looks at tgt's
// side and ends with Disconnect. TearDown unloads the driver if the test has not and checks that
// no TCP4 child is left. Derived fixtures set nicConfig, macName or nicWire before they call this
// SetUp, because the NIC is built inside it.
class IscsiEndToEnd : public emu::testing::MachineTest {
 protected:
  void SetUp() override {
    // The skip comes before the machine is booted. TearDown runs for a skipped test all the same,
    // which is why it tests bs and image before it uses them.
    if (!HaveTgt()) GTEST_SKIP() << "tgt is not installed (tools/deps)";
    MachineTest::SetUp();
    StartDriver(nicWire ? nicWire : &wire);
  }
  // The NIC with its TCP4, then the driver (it publishes its form at entry) and the initiator name.
  void StartDriver(emu::net::FrameWire* onWire) {
    // The order matters: the TCP4 service needs the NIC's handle, and the HII and forms services
    // have to be there when the image starts, since its form is published at entry. ASSERT_ in
    // this helper leaves only the helper, so a caller that goes on has to look at HasFatalFailure
    // itself.
    nic = std::make_unique<emu::net::Nic>(nicConfig, onWire);
    ASSERT_NE(emu::AddTcp4Service(nic->Handle()), nullptr);
    emu::InstallHiiServices();
    emu::InstallFormsServices();
    ASSERT_EQ(emu::LoadImageFromHostFile(FW_IMAGE_DIR "/IscsiClient.so", emu::BenchImageHandle(), &image), EFI_SUCCESS);
    ASSERT_EQ(bs->StartImage(image, nullptr, nullptr), EFI_SUCCESS);
    VOID* p = nullptr;
    ASSERT_EQ(bs->HandleProtocol(image, &EFI_ISCSI_INITIATOR_NAME_PROTOCOL_GUID, &p), EFI_SUCCESS);
    names = static_cast<EFI_ISCSI_INITIATOR_NAME_PROTOCOL*>(p);
    std::string name = kInitiator;
    // Set takes the size with the terminator, so 1 is added to the string's length. The local copy
    // exists because the protocol wants a writable buffer.
    UINTN size = name.size() + 1;
    ASSERT_EQ(names->Set(names, &size, name.data()), EFI_SUCCESS);
  }
  // There are two ways down. With the image still loaded, unloading it has to give back its TCP4
  // children, so ShutdownTcp4 must count 0. With image null, because the test unloaded it or left
  // boot services, the bench removes its devices on its own behalf. In both, the NIC goes before
  // the machine does.
  void TearDown() override {
    if (image) {
      EXPECT_EQ(bs->UnloadImage(image), EFI_SUCCESS);
      EXPECT_EQ(emu::ShutdownTcp4(), 0u) << "TCP4 children left";
    } else if (bs) {
      emu::BenchCalls bench;  // after exit boot services the bench takes its devices away
      emu::ShutdownTcp4();
      nic.reset();
    }
    nic.reset();
    if (bs) MachineTest::TearDown();
  }

  void Configure(uint16_t port, IscsiAuthConfigRecord auth = {}, UINT8 enabled = 1, UINT8 dhcp = 0, UINT8 isidLast = 0x9a) {
    // Zeroing the record matters, as the fields not set below, such as the gateway and
    // TargetInfoFromDhcp, are stored as zero.
    IscsiSessionConfigRecord c{};
    c.Enabled = enabled;
    c.InitiatorInfoFromDhcp = dhcp;
    const UINT8 local[4] = {127, 0, 0, 1}, mask[4] = {255, 0, 0, 0};
    std::memcpy(c.LocalIp, local, 4);
    std::memcpy(c.SubnetMask, mask, 4);
    std::memcpy(c.TargetIp, local, 4);
    c.TargetPort = port;
    std::strcpy(c.TargetName, kTargetName);
    c.BootLun[1] = 1;  // tgt's LUN 1 (LUN 0 is its controller)
    const UINT8 isid[6] = {0x80, 0x12, 0x34, 0x56, 0x78, isidLast};
    std::memcpy(c.IsId, isid, 6);
    SetRecord(&EFI_ISCSI_INITIATOR_NAME_PROTOCOL_GUID, &c, sizeof c);
    SetRecord(&ISCSI_AUTH_VARIABLE_GUID, &auth, sizeof auth);
  }
  void SetRecord(const EFI_GUID* guid, void* data, size_t size) {
    // macName is read at each call, so a test points Configure at another NIC by changing macName
    // first, as the boot table test does for its second one.
    ASSERT_EQ(emu::SystemTable()->RuntimeServices->SetVariable(
                  const_cast<CHAR16*>(macName.c_str()), const_cast<EFI_GUID*>(guid),
                  EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS, size, data),
              EFI_SUCCESS);
  }
  // The driver list names our image alone and ends with nullptr, and FALSE keeps the connect from
  // going on to the child handles.
  EFI_STATUS Connect() {
    EFI_HANDLE drivers[] = {image, nullptr};
    return bs->ConnectController(nic->Handle(), drivers, nullptr, FALSE);
  }
  // Start's own status (ConnectController reports only that no driver started).
  EFI_STATUS Start(EFI_HANDLE controller = nullptr) {
    // Calls the driver binding directly, Supported first as the core would. An error from
    // Supported is returned as it is, so a test that gets EFI_ALREADY_STARTED here has left out a
    // Disconnect after an earlier Start, even a failed one.
    EFI_DRIVER_BINDING_PROTOCOL* binding = Binding();
    if (controller == nullptr) controller = nic->Handle();
    const EFI_STATUS s = binding->Supported(binding, controller, nullptr);
    return EFI_ERROR(s) ? s : binding->Start(binding, controller, nullptr);
  }
  EFI_DRIVER_BINDING_PROTOCOL* Binding() {
    VOID* b = nullptr;
    EXPECT_EQ(bs->HandleProtocol(image, &EFI_DRIVER_BINDING_PROTOCOL_GUID, &b), EFI_SUCCESS);
    return static_cast<EFI_DRIVER_BINDING_PROTOCOL*>(b);
  }
  // The pass-thru child of the NIC's session, nullptr when none.
  EFI_HANDLE PassThruChild() {
    // Takes the first handle with the protocol and does not look at whose it is, so it answers for
    // a single session. With two NICs started it can't tell their children apart. The handle list
    // is pool memory and is freed here.
    EFI_HANDLE* handles = nullptr;
    UINTN count = 0;
    if (bs->LocateHandleBuffer(ByProtocol, &EFI_EXT_SCSI_PASS_THRU_PROTOCOL_GUID, nullptr, &count, &handles) != EFI_SUCCESS)
      return nullptr;
    EFI_HANDLE h = handles[0];
    bs->FreePool(handles);
    return h;
  }
  EFI_STATUS Disconnect(EFI_HANDLE nicHandle = nullptr) {
    if (nicHandle == nullptr) nicHandle = nic->Handle();
    // We hold the NIC through a TCP4 child; disconnecting that child stops the session.
    EFI_HANDLE* handles = nullptr;
    UINTN count = 0;
    // EFI_NOT_FOUND stands for "no child of ours yet" and also drives the loop below. The value is
    // returned unchanged when the driver does not hold this NIC.
    EFI_STATUS last = EFI_NOT_FOUND;
    if (bs->LocateHandleBuffer(ByProtocol, &EFI_TCP4_PROTOCOL_GUID, nullptr, &count, &handles) != EFI_SUCCESS) return last;
    for (UINTN i = 0; i < count && last == EFI_NOT_FOUND; ++i) {
      EFI_OPEN_PROTOCOL_INFORMATION_ENTRY* info = nullptr;
      UINTN n = 0;
      // A TCP4 handle is ours when our image has it open BY_DRIVER for this NIC. The agent alone
      // would not do: with two NICs started, the driver holds a child on each, and
      // ControllerHandle tells which NIC it belongs to.
      bool ours = false;
      if (bs->OpenProtocolInformation(handles[i], &EFI_TCP4_PROTOCOL_GUID, &info, &n) == EFI_SUCCESS) {
        for (UINTN j = 0; j < n; ++j)
          ours = ours || (info[j].AgentHandle == image && info[j].ControllerHandle == nicHandle &&
                          (info[j].Attributes & EFI_OPEN_PROTOCOL_BY_DRIVER));
        bs->FreePool(info);
      }
      // The loop ends after this disconnect because last no longer holds EFI_NOT_FOUND. That is
      // wanted, since the handle list was taken before the Stop and the Stop destroys children
      // named in it.
      if (ours) last = bs->DisconnectController(handles[i], image, nullptr);
    }
    bs->FreePool(handles);
    return last;
  }

  EFI_EXT_SCSI_PASS_THRU_PROTOCOL* PassThru() {
    EFI_HANDLE child = PassThruChild();
    VOID* p = nullptr;
    if (child == nullptr || bs->HandleProtocol(child, &EFI_EXT_SCSI_PASS_THRU_PROTOCOL_GUID, &p) != EFI_SUCCESS)
      return nullptr;
    return static_cast<EFI_EXT_SCSI_PASS_THRU_PROTOCOL*>(p);
  }
  // What one command gave back. EFI_NOT_STARTED stays in status when there was no pass-thru child
  // to send it to. Tests read the lengths and the target status from packet; its Cdb pointer aims
  // at a parameter of Command and is stale once that returns.
  struct Scsi {
    EFI_STATUS status = EFI_NOT_STARTED;
    EFI_EXT_SCSI_PASS_THRU_SCSI_REQUEST_PACKET packet{};
    std::vector<uint8_t> sense = std::vector<uint8_t>(96);
  };
  // One command to LUN 1 of target 0 through the pass-thru protocol, as the SCSI bus layer
  // sends it.
  Scsi Command(std::vector<uint8_t> cdb, uint8_t direction, void* in, UINT32 inLength, void* out = nullptr,
               UINT32 outLength = 0) {
    Scsi r;
    EFI_EXT_SCSI_PASS_THRU_PROTOCOL* pt = PassThru();
    if (pt == nullptr) return r;
    r.packet.Timeout = 100'000'000;  // 10 s
    r.packet.Cdb = cdb.data();
    r.packet.CdbLength = UINT8(cdb.size());
    // The callers pass 0 for reads and for commands without data, and 1 for writes. Both buffers
    // can be given, but the lengths are what the driver writes its result into.
    r.packet.DataDirection = direction;
    r.packet.InDataBuffer = in;
    r.packet.InTransferLength = inLength;
    r.packet.OutDataBuffer = out;
    r.packet.OutTransferLength = outLength;
    r.packet.SenseData = r.sense.data();
    r.packet.SenseDataLength = UINT8(r.sense.size());
    UINT8 target[16] = {};
    // A LUN travels as eight bytes with the number of LUN 1 in the second one, the same form as
    // BootLun in the record. Copying the bytes keeps that order whatever the machine's own; on a
    // little-endian one the integer then reads 0x100, not 1.
    const UINT8 lunBytes[8] = {0, 1};
    UINT64 lun = 0;
    std::memcpy(&lun, lunBytes, 8);
    r.status = pt->PassThru(pt, target, lun, &r.packet, nullptr);
    // The driver lowers SenseDataLength to what it stored, so afterwards the vector's size is the
    // count of sense bytes and tests check it before they index.
    r.sense.resize(r.packet.SenseDataLength);
    return r;
  }
  // Builds a ten-byte READ or WRITE with address and count in big-endian order. For address 2000
  // and 8192 blocks the address bytes are 00 00 07 D0 and the count bytes 20 00. The count has 16
  // bits, so one command covers at most 65535 blocks.
  static std::vector<uint8_t> Rw10(uint8_t op, uint32_t lba, uint16_t blocks) {
    return {op, 0, uint8_t(lba >> 24), uint8_t(lba >> 16), uint8_t(lba >> 8), uint8_t(lba), 0, uint8_t(blocks >> 8),
            uint8_t(blocks), 0};
  }

  emu::net::NicConfig nicConfig;
  // The name of the NIC's variables: its MAC in capital hex with dashes and, on a VLAN, a
  // backslash and the id in four hex digits. It has to agree with nicConfig, otherwise Configure
  // writes records the driver does not look up.
  std::u16string macName = u"52-54-00-12-34-56";
  // Declared before nic, and so destroyed after it, because the NIC holds a pointer to its wire.
  emu::net::MemoryWire wire;
  emu::net::FrameWire* nicWire = nullptr;  // in place of wire when set
  std::unique_ptr<emu::net::Nic> nic;
  EFI_HANDLE image = nullptr;
  EFI_ISCSI_INITIATOR_NAME_PROTOCOL* names = nullptr;

  void ExpectControllerName(const std::u16string& mac);
};

TEST_F(IscsiEndToEnd, LoginWithoutChapReachesFullFeaturePhase) {
  Tgt tgt;
  ASSERT_TRUE(tgt.Ok());
  Configure(tgt.Port());
  ASSERT_EQ(Connect(), EFI_SUCCESS);
  EXPECT_TRUE(tgt.HasSession(kInitiator)) << tgt.Show();

  // The child carries the pass-thru protocol and the TCP4 child's path, its IPv4 node showing
  // a static address without the local port.
  EFI_HANDLE child = PassThruChild();
  ASSERT_NE(child, nullptr);
  VOID* p = nullptr;
  ASSERT_EQ(bs->HandleProtocol(child, &EFI_DEVICE_PATH_PROTOCOL_GUID, &p), EFI_SUCCESS);
  const auto* node = static_cast<const UINT8*>(p);
  // The IPv4 node is copied out before its fields are read, because a path is a string of bytes in
  // which a node can start at any address.
  IPv4_DEVICE_PATH ip{};
  bool found = false;
  while (node[0] != END_DEVICE_PATH_TYPE) {
    if (node[0] == MESSAGING_DEVICE_PATH && node[1] == MSG_IPv4_DP) {
      std::memcpy(&ip, node, sizeof ip);  // nodes are byte-aligned
      found = true;
    }
    // A node's length is in its bytes 2 and 3, low byte first, and counts the header too. An IPv4
    // node has 27 and 0 there, so the next node starts 27 bytes on.
    node += node[2] | node[3] << 8;
  }
  ASSERT_TRUE(found);
  EXPECT_EQ(ip.Header.Length[0], 27);
  EXPECT_EQ(ip.LocalPort, 0);
  EXPECT_EQ(ip.RemotePort, tgt.Port());
  EXPECT_EQ(ip.StaticIpAddress, 1);
  EXPECT_EQ(ip.SubnetMask.Addr[0], 255);
  EXPECT_EQ(ip.SubnetMask.Addr[1], 0);
  VOID* pt = nullptr;
  ASSERT_EQ(bs->HandleProtocol(child, &EFI_EXT_SCSI_PASS_THRU_PROTOCOL_GUID, &pt), EFI_SUCCESS);
  EXPECT_EQ(static_cast<EFI_EXT_SCSI_PASS_THRU_PROTOCOL*>(pt)->Mode->AdapterId, 2u);

  // Supported refuses a tagged controller; Stop removes everything and tgt sees the logout.
  VOID* b = nullptr;
  ASSERT_EQ(bs->HandleProtocol(image, &EFI_DRIVER_BINDING_PROTOCOL_GUID, &b), EFI_SUCCESS);
  auto* binding = static_cast<EFI_DRIVER_BINDING_PROTOCOL*>(b);
  EXPECT_EQ(binding->Supported(binding, nic->Handle(), nullptr), EFI_ALREADY_STARTED);
  EXPECT_EQ(Disconnect(), EFI_SUCCESS);
  EXPECT_EQ(PassThruChild(), nullptr);
  EXPECT_EQ(binding->Supported(binding, nic->Handle(), nullptr), EFI_SUCCESS);
  // tgt drops the session a little after the logout arrives, so its listing is asked up to 50
  // times with 20 ms between instead of once.
  bool gone = false;
  for (int i = 0; i < 50 && !gone; ++i) {
    gone = !tgt.HasSession(kInitiator);
    if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(gone) << tgt.Show();
}

// The strings are copied with strcpy and have to fit the record's fields with their terminators.
// Fields left out are stored as empty strings, which is what the one-way cases want for the
// reverse pair.
IscsiAuthConfigRecord Auth(UINT8 type, const char* name, const char* secret, const char* rname = "",
                           const char* rsecret = "") {
  IscsiAuthConfigRecord a{};
  a.CHAPType = type;
  std::strcpy(a.CHAPName, name);
  std::strcpy(a.CHAPSecret, secret);
  std::strcpy(a.ReverseCHAPName, rname);
  std::strcpy(a.ReverseCHAPSecret, rsecret);
  return a;
}

// One tgtd serves the five cases, so their order counts: the one-way cases run before tgt gets its
// outgoing account. The two kinds of failure differ in who refuses. A wrong or missing initiator
// secret is refused by tgt and gives EFI_PROTOCOL_ERROR; a wrong secret of the target is found by
// the driver and gives EFI_SECURITY_VIOLATION.
TEST_F(IscsiEndToEnd, ChapOneWayAndMutual) {
  Tgt tgt;
  ASSERT_TRUE(tgt.Ok());
  ASSERT_TRUE(tgt.Adm("--op new --mode account --user initiator-user --password initiator-secret"));
  ASSERT_TRUE(tgt.Adm("--op bind --mode account --tid 1 --user initiator-user"));
  struct Case {
    const char* what;
    IscsiAuthConfigRecord auth;
    bool mutualOnTarget;
    EFI_STATUS status;
  };
  const Case kCases[] = {
      {"one-way", Auth(1, "initiator-user", "initiator-secret"), false, EFI_SUCCESS},
      {"one-way, wrong secret", Auth(1, "initiator-user", "wrong-secret-0"), false, EFI_PROTOCOL_ERROR},
      {"no CHAP against a CHAP target", Auth(0, "", ""), false, EFI_PROTOCOL_ERROR},
      {"mutual", Auth(2, "initiator-user", "initiator-secret", "target-user", "target-secret1"), true, EFI_SUCCESS},
      {"mutual, target knows another secret", Auth(2, "initiator-user", "initiator-secret", "target-user", "other-secret12"),
       true, EFI_SECURITY_VIOLATION},
  };
  // Remembers that the outgoing account is there, so that the second mutual case does not create
  // it again and fail on tgtadm's answer.
  bool outgoing = false;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    if (c.mutualOnTarget && !outgoing) {
      ASSERT_TRUE(tgt.Adm("--op new --mode account --user target-user --password target-secret1"));
      ASSERT_TRUE(tgt.Adm("--op bind --mode account --tid 1 --user target-user --outgoing"));
      outgoing = true;
    }
    Configure(tgt.Port(), c.auth);
    const EFI_STATUS s = Start();
    EXPECT_EQ(s, c.status) << std::hex << s;
    EXPECT_EQ(tgt.HasSession(kInitiator), c.status == EFI_SUCCESS) << tgt.Show();
    // Needed after the refused logins too. A Start that failed in its login leaves the NIC tagged,
    // and the next case would get EFI_ALREADY_STARTED from Supported.
    Disconnect();
  }
}


// Each scenario makes the script answer a login in one particular way, named by its string, and
// expects the status the driver's check gives. CHAP is on only for "transit-unasked". The
// Disconnect has to succeed after failures too, which shows that the NIC was still held, and no
// pass-thru child may be left behind.
TEST_F(IscsiEndToEnd, ScriptedTargetResponses) {
  struct Case {
    const char* scenario;
    UINT8 chap;
    EFI_STATUS status;
  };
  const Case kCases[] = {
      {"ok", 0, EFI_SUCCESS},
      {"split", 0, EFI_SUCCESS},  // continue parts answered by empty requests, then parsed as one
      {"isid", 0, EFI_PROTOCOL_ERROR},
      {"itt", 0, EFI_PROTOCOL_ERROR},
      {"csg", 0, EFI_PROTOCOL_ERROR},
      {"nsg", 0, EFI_PROTOCOL_ERROR},
      {"transit-continue", 0, EFI_PROTOCOL_ERROR},
      {"transit-unasked", 1, EFI_PROTOCOL_ERROR},
      {"expcmdsn", 0, EFI_PROTOCOL_ERROR},  // a fresh session's first ExpCmdSN must be 1
      {"statsn+1", 0, EFI_PROTOCOL_ERROR},
      {"statsn-1", 0, EFI_NOT_READY},
      {"unknown-key", 0, EFI_PROTOCOL_ERROR},
      {"unterminated", 0, EFI_PROTOCOL_ERROR},
      // A 16 MiB segment is refused on its header, before anything is allocated for it.
      {"oversized", 0, EFI_PROTOCOL_ERROR},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.scenario);
    ScriptedTarget target(c.scenario);
    ASSERT_NE(target.Port(), 0);
    Configure(target.Port(), Auth(c.chap, "initiator-user", "initiator-secret"));
    EXPECT_EQ(Start(), c.status);
    EXPECT_EQ(Disconnect(), EFI_SUCCESS);
    EXPECT_EQ(PassThruChild(), nullptr);
  }
}

// The record names the redirecting target, but the session has to appear at tgt, whose port is
// passed to the script. The second part points a target at itself: one redirection is followed and
// the next ends the login with EFI_MEDIA_CHANGED. The inner block stops the first script before
// the second one starts.
TEST_F(IscsiEndToEnd, RedirectionToTgtAndASecondOne) {
  Tgt tgt;
  ASSERT_TRUE(tgt.Ok());
  {
    ScriptedTarget redirect("redirect", std::to_string(tgt.Port()));
    Configure(redirect.Port());
    EXPECT_EQ(Start(), EFI_SUCCESS);
    EXPECT_TRUE(tgt.HasSession(kInitiator)) << tgt.Show();
    EXPECT_EQ(Disconnect(), EFI_SUCCESS);
  }
  ScriptedTarget loop("redirect-self");
  Configure(loop.Port());
  EXPECT_EQ(Start(), EFI_MEDIA_CHANGED);
  EXPECT_EQ(Disconnect(), EFI_SUCCESS);
}

TEST_F(IscsiEndToEnd, SilentTargetEndsTheLogin) {
  ScriptedTarget target("silent");
  Configure(target.Port());
  const auto before = std::chrono::steady_clock::now();
  EXPECT_EQ(Start(), EFI_TIMEOUT);
  // A ceiling in real time, there to show that the login ends at all; it says nothing about the
  // driver's exact limit.
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(60));
  EXPECT_EQ(Disconnect(), EFI_SUCCESS);
}

TEST_F(IscsiEndToEnd, InitiatorNameRules) {
  // In sizeAfter, 0 means that the size is not looked at afterwards. In the first case the caller
  // claims 225 bytes and gets 224 back, the largest size that is accepted.
  struct Case {
    std::string name;
    UINTN size;  // 0: the name's size with its terminator
    EFI_STATUS status;
    UINTN sizeAfter;
  };
  const Case kCases[] = {
      {std::string(224, 'a'), 225, EFI_INVALID_PARAMETER, 224},
      {"eui.02004567A425678D", 0, EFI_PROTOCOL_ERROR, 0},
      {"iqn.2001-04.com.example:a_b", 0, EFI_PROTOCOL_ERROR, 0},
      {"iqn.2001-04.com.example:a b", 0, EFI_PROTOCOL_ERROR, 0},
      {"iqn.x", 1, EFI_PROTOCOL_ERROR, 1},  // size 1: no character at all
  };
  for (const Case& c : kCases) {
    std::string n = c.name;
    // The buffer is padded with zeros to at least 226 bytes, more than any size claimed in the
    // table. So even the case that claims 225 stays within memory that belongs to the test.
    n.resize(std::max<size_t>(n.size() + 1, 226), '\0');
    UINTN size = c.size ? c.size : c.name.size() + 1;
    EXPECT_EQ(names->Set(names, &size, n.data()), c.status) << c.name;
    if (c.sizeAfter) {
      EXPECT_EQ(size, c.sizeAfter) << c.name;
    }
  }
  UINTN zero = 0;
  char none[4] = {};
  EXPECT_NE(names->Set(names, &zero, none), EFI_SUCCESS);
  EXPECT_EQ(names->Set(names, nullptr, none), EFI_INVALID_PARAMETER);

  // A name is stored in lower case whatever was typed. The failed Get below reports the size
  // needed with the terminator: this name has 25 characters, so 26.
  std::string upper = "IQN.2001-04.COM.EXAMPLE:X";
  UINTN size = upper.size() + 1;
  ASSERT_EQ(names->Set(names, &size, upper.data()), EFI_SUCCESS);
  char back[224] = {};
  UINTN small = 4;
  EXPECT_EQ(names->Get(names, &small, back), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(small, upper.size() + 1);
  UINTN full = sizeof back;
  ASSERT_EQ(names->Get(names, &full, back), EFI_SUCCESS);
  EXPECT_STREQ(back, "iqn.2001-04.com.example:x");
  EXPECT_EQ(names->Get(names, nullptr, back), EFI_INVALID_PARAMETER);
}

// The fixture's image is already running, so the entry point of a second copy refuses with
// EFI_ACCESS_DENIED. TearDown then still finds the first copy intact and unloads it.
TEST_F(IscsiEndToEnd, ASecondCopyIsRefused) {
  EFI_HANDLE second = nullptr;
  ASSERT_EQ(emu::LoadImageFromHostFile(FW_IMAGE_DIR "/IscsiClient.so", emu::BenchImageHandle(), &second), EFI_SUCCESS);
  EXPECT_EQ(bs->StartImage(second, nullptr, nullptr), EFI_ACCESS_DENIED);
  bs->UnloadImage(second);
}

// Walks through the reasons for a refusal and undoes each before the next. Refusals by Supported
// leave nothing to undo. A Start that fails on a disabled record or a missing cable leaves the NIC
// tagged, so each of those is followed by a Disconnect.
TEST_F(IscsiEndToEnd, SupportedAndStartRefusals) {
  EFI_DRIVER_BINDING_PROTOCOL* binding = Binding();
  // A controller without TCP4.
  EFI_HANDLE bare = NewHandle(emu::testing::TestGuid(1));
  EXPECT_EQ(binding->Supported(binding, bare, nullptr), EFI_UNSUPPORTED);
  // A remaining path must lead to an iSCSI node.
  std::vector<uint8_t> mac = emu::testing::PathBuilder().Node(MESSAGING_DEVICE_PATH, MSG_MAC_ADDR_DP, std::vector<uint8_t>(33)).Build();
  // The node's contents are zeros, since for Supported the type and subtype decide. The MAC node
  // above has no iSCSI node after it and is refused; this one is accepted.
  std::vector<uint8_t> iscsi =
      emu::testing::PathBuilder().Node(MESSAGING_DEVICE_PATH, MSG_ISCSI_DP, std::vector<uint8_t>(14)).Build();
  EXPECT_EQ(binding->Supported(binding, nic->Handle(), reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL*>(mac.data())),
            EFI_UNSUPPORTED);
  EXPECT_EQ(binding->Supported(binding, nic->Handle(), reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL*>(iscsi.data())),
            EFI_SUCCESS);
  // Addresses from DHCP without a DHCP4 service.
  Configure(3260, {}, 1, 1);
  EXPECT_EQ(binding->Supported(binding, nic->Handle(), nullptr), EFI_UNSUPPORTED);
  // A NIC left disabled: Start says so and the controller stays tagged until Stop.
  Configure(3260, {}, 0);
  EXPECT_EQ(Start(), EFI_NOT_STARTED);
  EXPECT_EQ(binding->Supported(binding, nic->Handle(), nullptr), EFI_ALREADY_STARTED);
  EXPECT_EQ(Disconnect(), EFI_SUCCESS);
  // No cable.
  Configure(3260);
  // Only the link state changes here, the record stays valid, so EFI_NO_MEDIA can't come from the
  // settings. The cable is put back before the last check, which shows that the NIC can be started
  // again.
  nic->SetMediaPresent(false);
  EXPECT_EQ(Start(), EFI_NO_MEDIA);
  EXPECT_EQ(Disconnect(), EFI_SUCCESS);
  nic->SetMediaPresent(true);
  EXPECT_EQ(binding->Supported(binding, nic->Handle(), nullptr), EFI_SUCCESS);
}

// A TCP4 service that cannot make children.
EFI_STATUS EFIAPI NoChild(EFI_SERVICE_BINDING_PROTOCOL*, EFI_HANDLE*) { return EFI_OUT_OF_RESOURCES; }
EFI_STATUS EFIAPI NoDestroy(EFI_SERVICE_BINDING_PROTOCOL*, EFI_HANDLE) { return EFI_UNSUPPORTED; }

// The service binding is there, so Supported accepts the controller, but making the TCP4 child
// fails. Start has then tagged nothing: the allocation count is the same as before, there is no
// child, and Supported accepts the controller again. No Disconnect is needed, unlike after a
// failed login.
TEST_F(IscsiEndToEnd, StartFailingBeforeTheTagLeavesNothing) {
  EFI_SERVICE_BINDING_PROTOCOL broken = {NoChild, NoDestroy};
  EFI_HANDLE controller = NewHandle(EFI_TCP4_SERVICE_BINDING_PROTOCOL_GUID, &broken);
  const size_t before = emu::OutstandingAllocations(image);
  EXPECT_EQ(Start(controller), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(emu::OutstandingAllocations(image), before);
  EXPECT_EQ(PassThruChild(), nullptr);
  // Nothing tagged it, so it can be tried again.
  EXPECT_EQ(Binding()->Supported(Binding(), controller, nullptr), EFI_SUCCESS);
  // The interface is a local variable, so it has to be off the handle before the test returns.
  bs->UninstallProtocolInterface(controller, &EFI_TCP4_SERVICE_BINDING_PROTOCOL_GUID, &broken);
}

TEST_F(IscsiEndToEnd, ExitBootServicesDropsTheSession) {
  Tgt tgt;
  ASSERT_TRUE(tgt.Ok());
  Configure(tgt.Port());
  ASSERT_EQ(Start(), EFI_SUCCESS);
  ASSERT_TRUE(tgt.HasSession(kInitiator));
  // The map buffer is set up beforehand. The key is good only for the memory map just read, so
  // nothing that changes that map may come between GetMemoryMap and ExitBootServices, or the exit
  // is refused.
  std::vector<uint8_t> map(64 * 1024);
  UINTN size = map.size(), key = 0, descSize = 0;
  UINT32 version = 0;
  ASSERT_EQ(bs->GetMemoryMap(&size, reinterpret_cast<EFI_MEMORY_DESCRIPTOR*>(map.data()), &key, &descSize, &version),
            EFI_SUCCESS);
  ASSERT_EQ(bs->ExitBootServices(emu::BenchImageHandle(), key), EFI_SUCCESS);
  // No Stop and no unload took place, so a session that vanishes from tgt's listing shows that the
  // driver acted on the exit itself. The wait is up to 50 rounds of 20 ms.
  bool gone = false;
  for (int i = 0; i < 50 && !gone; ++i) {
    gone = !tgt.HasSession(kInitiator);
    if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(gone) << tgt.Show();
  image = nullptr;  // nothing may be unloaded once boot services are gone
}

// tshark capturing one TCP port on loopback into a file, until destroyed.
class Capture {
 public:
  // Starts tshark and returns only when it captures, because packets sent before that would be
  // missing from the decoded output. The object therefore has to exist before the first login. If
  // tshark does not come up within 200 rounds of 25 ms, Ready() stays false and the test stops at
  // its assertion.
  explicit Capture(uint16_t port) : port_(port) {
    file_ = "/tmp/iscsi-e2e-" + std::to_string(getpid()) + "-" + std::to_string(port) + ".pcapng";
    log_ = file_ + ".log";
    pid_ = fork();
    if (pid_ == 0) {
      // SIGINT is the usual way to end tshark, here as in Stop: it closes the capture file in good
      // order, which SIGKILL would not let it do.
      prctl(PR_SET_PDEATHSIG, SIGINT);
      freopen(log_.c_str(), "w", stderr);
      freopen("/dev/null", "w", stdout);
      const std::string filter = "tcp port " + std::to_string(port_);
      execlp("tshark", "tshark", "-q", "-i", "lo", "-f", filter.c_str(), "-w", file_.c_str(), nullptr);
      _exit(127);
    }
    // tshark says "Capturing on ..." once the capture runs.
    for (int i = 0; i < 200 && !ready_; ++i) {
      ready_ = Run("cat " + log_).find("Capturing on") != std::string::npos;
      if (!ready_) std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    // The message comes a moment before packets are taken.
    std::this_thread::sleep_for(std::chrono::seconds(1));
  }
  ~Capture() {
    Stop();
    // Setting ISCSI_KEEP_CAPTURE keeps the packets of a run for reading by hand. The log is
    // removed either way.
    if (!getenv("ISCSI_KEEP_CAPTURE")) unlink(file_.c_str());
    unlink(log_.c_str());
  }
  bool Ready() const { return ready_; }
  // Ends the capture once; later calls return at the first line. The wait before the signal lets
  // the last segments reach tshark, and waitpid makes sure that the file is complete before anyone
  // reads it.
  void Stop() {
    if (pid_ <= 0) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(500));  // the last segments
    kill(pid_, SIGINT);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  // One line per iSCSI PDU the dissector decodes: opcode, then the login keys.
  std::string Decoded() { return Fields("iscsi", {"iscsi.opcode", "iscsi.keyvalue"}); }
  // One line per PDU matching Filter, with the given fields.
  std::string Fields(const std::string& filter, std::initializer_list<const char*> fields) {
    // Reading ends the capture, so a test has to finish its traffic before the first call of
    // Fields or Decoded. Further calls read the same file again with other filters.
    Stop();
    // The port is a random one, so tshark is told by -d to decode it as iSCSI. The filter stands
    // in single quotes and can't contain one. Fields come out separated by tabs, a line per frame,
    // and the tests match those tabs and newlines.
    std::string cmd = "tshark -r " + file_ + " -d tcp.port==" + std::to_string(port_) + ",iscsi -Y '" + filter + "' -T fields";
    for (const char* f : fields) cmd += std::string(" -e ") + f;
    // Only the fields: tshark's own notes (run as root, ...) go to stderr, which Run keeps.
    return Run("{ " + cmd + " 2>/dev/null; }");
  }

 private:
  pid_t pid_ = -1;
  uint16_t port_;
  std::string file_, log_;
  bool ready_ = false;
};

TEST_F(IscsiEndToEnd, NegotiationTgtVariesAsTsharkDecodesIt) {
  Tgt tgt;
  ASSERT_TRUE(tgt.Ok());
  Capture capture(tgt.Port());
  ASSERT_TRUE(capture.Ready());
  struct Case {
    const char* key;
    const char* value;
  };
  // Cumulative: each case adds one change on tgt's side.
  const Case kCases[] = {{nullptr, nullptr}, {"InitialR2T", "Yes"}, {"ImmediateData", "No"}, {"MaxRecvDataSegmentLength", "4096"}};
  // Four logins go into one capture. tgt takes a changed parameter for the logins that come after
  // it, so every case configures, starts and disconnects anew.
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.key ? c.key : "defaults");
    if (c.key) {
      ASSERT_TRUE(tgt.Adm(std::string("--op update --mode target --tid 1 -n ") + c.key + " -v " + c.value));
    }
    Configure(tgt.Port());
    ASSERT_EQ(Start(), EFI_SUCCESS);
    EXPECT_TRUE(tgt.HasSession(kInitiator));
    EXPECT_EQ(Disconnect(), EFI_SUCCESS);
  }
  const std::string decoded = capture.Decoded();
  // Our requests (opcode 0x03) and tgt's answers (0x23), four logins of two exchanges each.
  size_t requests = 0, responses = 0;
  for (size_t at = 0; (at = decoded.find("0x03\t", at)) != std::string::npos; ++at) ++requests;
  for (size_t at = 0; (at = decoded.find("0x23\t", at)) != std::string::npos; ++at) ++responses;
  EXPECT_GE(requests, 8u) << decoded;
  EXPECT_GE(responses, 8u) << decoded;
  for (const char* text : {"InitiatorName=iqn.2026-12.test.bench:initiator", "AuthMethod=None",
                           "MaxRecvDataSegmentLength=65536", "InitialR2T=Yes", "ImmediateData=No",
                           "MaxRecvDataSegmentLength=4096"})
    EXPECT_NE(decoded.find(text), std::string::npos) << text << "\n" << decoded;
}

// A DHCP server on the in-memory wire: every DISCOVER gets one offer per entry, in order, and
// a REQUEST the ACK of the server it names, with mask, DNS servers and the offer's root path,
// each to the client's own hardware address.
class DhcpServerWire : public emu::net::FrameWire {
 public:
  // One server's offer. The address is used three times: as the server identifier, as the IP
  // source and as the key by which a REQUEST finds its offer. The root path's length goes into one
  // byte, so it can have at most 255 characters.
  struct Offer {
    uint8_t server[4];
    std::string rootPath;
  };
  std::vector<Offer> offers;
  // Holds the server the last REQUEST named, even if no offer has that address, and 0 until there
  // was one. Read as a number, 0x7F000007 is 127.0.0.7.
  uint32_t requestedServer = 0;
  int discovers = 0;

  void Send(const emu::net::Frame& f) override {
    // Lets through IPv4 frames with UDP inside that can hold the fixed DHCP part: 14 bytes of
    // Ethernet, 20 of IP, 8 of UDP and 240 of DHCP with its cookie, 282 in all. Other traffic,
    // such as ARP, is dropped without an answer.
    if (f.size() < 14 + 20 + 8 + 240 || f[12] != 0x08 || f[13] != 0 || f[14 + 9] != 17) return;
    // The IP header's length comes from its low nibble in units of four bytes. With 5 it is 20,
    // and the DHCP message starts at 14 + 20 + 8 = 42. A longer header moves it back, so the
    // remaining length is checked against 240 again below.
    const size_t ip = size_t(f[14] & 0xF) * 4;
    const uint8_t* m = f.data() + 14 + ip + 8;
    const size_t n = f.size() - 14 - ip - 8;
    if (formats::GetBe16(f.data() + 14 + ip + 2) != 67 || n < 240) return;
    const uint32_t xid = formats::GetBe32(m + 4);
    std::vector<emu::net::DhcpOption> opts;
    if (!emu::net::ReadDhcpOptions(m + 240, n - 240, &opts)) return;
    uint8_t type = 0;
    uint32_t server = 0;
    for (const auto& o : opts) {
      // o.at counts from the start of the options at 240 and points to the option's code; adding 2
      // skips the code and the length byte.
      if (o.code == 53) type = m[240 + o.at + 2];
      if (o.code == 54 && o.length == 4) server = formats::GetBe32(m + 240 + o.at + 2);
    }
    // A DISCOVER queues an offer from each entry, in the order of the list, so a test can put
    // unusable offers ahead of a good one. A REQUEST is acknowledged only by the entry whose
    // server it names; naming an unknown server gets silence.
    if (type == 1) {
      ++discovers;
      for (const Offer& o : offers) queue_.push_back(Reply(xid, 2, o, m + 28));
    } else if (type == 3) {
      requestedServer = server;
      for (const Offer& o : offers)
        if (formats::GetBe32(o.server) == server) queue_.push_back(Reply(xid, 5, o, m + 28));
    }
  }
  // Hands out one queued frame per call, oldest first, and reports false when there is none, so
  // replies arrive in the order they were made.
  bool Poll(emu::net::Frame* f) override {
    if (queue_.empty()) return false;
    *f = queue_.front();
    queue_.erase(queue_.begin());
    return true;
  }

 private:
  static emu::net::Frame Reply(uint32_t xid, uint8_t type, const Offer& o, const uint8_t* client) {
    // The address leased is the loopback address, because tgt listens there and the sessions of
    // these tests run over it.
    static constexpr uint8_t kYou[4] = {127, 0, 0, 1};
    std::vector<uint8_t> m(236, 0);
    m[0] = 2;
    m[1] = 1;
    m[2] = 6;
    formats::PutBe32(&m[4], xid);
    std::memcpy(&m[16], kYou, 4);
    std::memcpy(&m[28], client, 6);
    // After the fixed 236 bytes come the cookie and then the options as code, length and data. The
    // message type and the server identifier go first; the root path is appended last because its
    // length varies.
    m.insert(m.end(), {0x63, 0x82, 0x53, 0x63, 53, 1, type, 54, 4, o.server[0], o.server[1], o.server[2], o.server[3]});
    m.insert(m.end(), {1, 4, 255, 0, 0, 0, 6, 8, 127, 0, 0, 53, 127, 0, 0, 54});
    m.push_back(17);
    m.push_back(uint8_t(o.rootPath.size()));
    m.insert(m.end(), o.rootPath.begin(), o.rootPath.end());
    m.push_back(255);
    std::vector<uint8_t> p(28, 0);
    p[0] = 0x45;
    // Both lengths count their own header: the IP one is 28 plus the message, for 20 bytes of IP
    // and 8 of UDP, and the UDP one below is 8 plus the message.
    formats::PutBe16(&p[2], uint16_t(28 + m.size()));
    p[8] = 64;
    p[9] = 17;
    std::memcpy(&p[12], o.server, 4);
    std::memset(&p[16], 0xFF, 4);
    formats::PutBe16(&p[20], 67);
    formats::PutBe16(&p[22], 68);
    formats::PutBe16(&p[24], uint16_t(8 + m.size()));
    p.insert(p.end(), m.begin(), m.end());
    // The frame goes to the Ethernet broadcast address, and the IP destination is broadcast as
    // well, since the client has no address yet. The hardware address within the message says whom
    // the reply is for.
    emu::net::Frame f(6, 0xFF);
    f.insert(f.end(), {0x02, 0, 0, 0, 0, 1, 0x08, 0x00});
    f.insert(f.end(), p.begin(), p.end());
    return f;
  }
  std::vector<emu::net::Frame> queue_;
};

// A NIC with a DHCP4 service whose server is DhcpServerWire.
class IscsiFromDhcp : public IscsiEndToEnd {
 protected:
  void SetUp() override {
    // Set before the base's SetUp, which builds the NIC on nicWire if there is one. Set later, the
    // NIC would sit on the plain in-memory wire and no DHCP reply would come.
    nicWire = &server;
    IscsiEndToEnd::SetUp();
    // A skip or a fatal failure in the base's SetUp returns only from that function, so it has to
    // be asked for here before nic is used.
    if (IsSkipped() || HasFatalFailure()) return;
    mnp = std::make_unique<emu::net::ManagedNetworkService>(nic->Handle(), nic->Snp());
    dhcp = std::make_unique<emu::net::Dhcp4Service>(nic->Handle());
  }
  // Replaces the base's version, as the DHCP service has to go between the driver and the NIC. The
  // driver is unloaded first, then its DHCP4 children are counted, then the services go in the
  // reverse of their making. nic has to be reset here: server belongs to this class and is
  // destroyed before the base's members, and the NIC still points to it.
  void TearDown() override {
    if (bs == nullptr) return;
    if (image) {
      EXPECT_EQ(bs->UnloadImage(image), EFI_SUCCESS);
      image = nullptr;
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
  // Addresses and, with target, the target from DHCP.
  void ConfigureDhcp(bool target, uint16_t port = 0) {
    // With target set, the address, port and name of the target stay zero in the record, so a
    // login can only succeed with what a root path supplied.
    IscsiSessionConfigRecord c{};
    c.Enabled = 1;
    c.InitiatorInfoFromDhcp = 1;
    c.TargetInfoFromDhcp = target;
    if (!target) {
      const UINT8 local[4] = {127, 0, 0, 1};
      std::memcpy(c.TargetIp, local, 4);
      c.TargetPort = port;
      std::strcpy(c.TargetName, kTargetName);
      c.BootLun[1] = 1;
    }
    const UINT8 isid[6] = {0x80, 0x12, 0x34, 0x56, 0x78, 0x9b};
    std::memcpy(c.IsId, isid, 6);
    IscsiAuthConfigRecord auth{};
    SetRecord(&EFI_ISCSI_INITIATOR_NAME_PROTOCOL_GUID, &c, sizeof c);
    SetRecord(&ISCSI_AUTH_VARIABLE_GUID, &auth, sizeof auth);
  }
  DhcpServerWire server;
  std::unique_ptr<emu::net::ManagedNetworkService> mnp;
  std::unique_ptr<emu::net::Dhcp4Service> dhcp;
};

TEST_F(IscsiFromDhcp, TheRootPathNamesTheTargetAndBadOnesArePassedOver) {
  Tgt tgt;
  ASSERT_TRUE(tgt.Ok());
  // The wrapped port is 65536 higher: for 40000 it is 105536. Cut to 16 bits it would be the right
  // port again, so a parser that did so would log in at tgt all the same, and only the server
  // asked for would show it.
  const std::string port = std::to_string(tgt.Port()), wrapped = std::to_string(tgt.Port() + 65536);
  const std::string name = kTargetName;
  // The offers come in order of refusal: one with protocol 17, one with the port too large, and
  // the good one last. Its protocol field is empty, which is accepted. Only the last octet of the
  // server differs, so requestedServer tells which was taken.
  server.offers = {{{127, 0, 0, 9}, "iscsi:127.0.0.1:17:" + port + ":1:" + name},
                   {{127, 0, 0, 8}, "iscsi:127.0.0.1::" + wrapped + ":1:" + name},
                   {{127, 0, 0, 7}, "iscsi:127.0.0.1::" + port + ":1:" + name}};
  ConfigureDhcp(true);
  ASSERT_EQ(Start(), EFI_SUCCESS);
  EXPECT_EQ(server.requestedServer, 0x7F000007u) << "protocol 17 and a port past 65535 are passed over";
  EXPECT_TRUE(tgt.HasSession(kInitiator)) << tgt.Show();
  // The DHCP4 child is needed for the lease only. It is gone although the session is still up.
  EXPECT_EQ(dhcp->LiveChildren(), 0u);
  // The path shows an address from DHCP.
  VOID* p = nullptr;
  ASSERT_EQ(bs->HandleProtocol(PassThruChild(), &EFI_DEVICE_PATH_PROTOCOL_GUID, &p), EFI_SUCCESS);
  const auto* node = static_cast<const UINT8*>(p);
  while (node[0] != END_DEVICE_PATH_TYPE && !(node[0] == MESSAGING_DEVICE_PATH && node[1] == MSG_IPv4_DP))
    node += node[2] | node[3] << 8;
  // The walk above ends at an IPv4 node or at the end of the path. The end node has another
  // subtype, so this also asserts that the node was found before it is copied.
  ASSERT_EQ(node[1], MSG_IPv4_DP);
  IPv4_DEVICE_PATH ip{};
  std::memcpy(&ip, node, sizeof ip);
  EXPECT_EQ(ip.StaticIpAddress, 0);
  EXPECT_EQ(ip.SubnetMask.Addr[0], 255);
  EXPECT_EQ(ip.SubnetMask.Addr[1], 0);
  EXPECT_EQ(Disconnect(), EFI_SUCCESS);
}

TEST_F(IscsiFromDhcp, AddressesFromDhcpAndTheTargetAsConfigured) {
  Tgt tgt;
  ASSERT_TRUE(tgt.Ok());
  // No root path applies; with the target configured none is needed.
  server.offers = {{{127, 0, 0, 9}, "nfs:127.0.0.1:/root"}};
  ConfigureDhcp(false, tgt.Port());
  ASSERT_EQ(Start(), EFI_SUCCESS);
  EXPECT_EQ(server.requestedServer, 0x7F000009u);
  EXPECT_TRUE(tgt.HasSession(kInitiator)) << tgt.Show();
  EXPECT_EQ(Disconnect(), EFI_SUCCESS);
  // Asked for the target, the same offers lead to no lease and no login.
  ConfigureDhcp(true);
  EXPECT_EQ(Start(), EFI_TIMEOUT);
  EXPECT_EQ(dhcp->LiveChildren(), 0u);
  EXPECT_EQ(Disconnect(), EFI_SUCCESS);
}

// The form through the bench's scripted browser, pop-ups answered by Enter on the console.
class IscsiFormTest : public IscsiEndToEnd {
 protected:
  void SetUp() override {
    IscsiEndToEnd::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    emu::ConsoleOptions console;
    std::string error;
    // Puts 64 presses of Enter in stock on the console, from which the form's pop-ups are
    // answered; without a key a pop-up would have nothing to close it.
    ASSERT_TRUE(emu::ParseKeyScript(std::string(64, '\n').c_str(), &console.keys, &error)) << error;
    ASSERT_EQ(emu::InstallConsoles(console), EFI_SUCCESS);
  }
  void TearDown() override {
    // The script is cleared first, so that no face with references to a finished test's locals
    // stays installed. The consoles go while the machine still runs, hence before the base's
    // TearDown.
    emu::forms::SetScriptedFace({});
    if (bs && emu::ConsolesInstalled()) emu::RemoveConsoles();
    IscsiEndToEnd::TearDown();
  }
  // Compares row by row, so a text that wraps onto a second row is not found. Only what the
  // console shows at this moment counts.
  static bool OnScreen(const std::string& text) {
    const emu::Screen& screen = emu::ConsoleScreen();
    for (uint32_t r = 0; r < screen.Rows(); ++r)
      if (screen.RowText(r).find(text) != std::string::npos) return true;
    return false;
  }
  // Finds the driver's package list by the form set's GUID, installs the script and has the
  // browser send the form. The face runs inside SendForm, so everything it captured by reference
  // is valid and its expectations are done when this returns. The status is the browser's; failed
  // checks within the face do not change it.
  EFI_STATUS Show(emu::forms::ScriptedFace face) {
    EFI_HII_DATABASE_PROTOCOL* db = nullptr;
    if (bs->LocateProtocol(&EFI_HII_DATABASE_PROTOCOL_GUID, nullptr, reinterpret_cast<VOID**>(&db)) != EFI_SUCCESS)
      return EFI_NOT_FOUND;
    UINTN size = 0;
    // Called twice: with size 0 it only reports how many bytes the handles need, and the second
    // call fills the vector made to that size. ExportPackageLists below is used in the same way.
    db->ListPackageLists(db, EFI_HII_PACKAGE_TYPE_ALL, nullptr, &size, nullptr);
    std::vector<EFI_HII_HANDLE> all(size / sizeof(EFI_HII_HANDLE)), ours;
    db->ListPackageLists(db, EFI_HII_PACKAGE_TYPE_ALL, nullptr, &size, all.data());
    for (EFI_HII_HANDLE h : all) {
      UINTN bytes = 0;
      db->ExportPackageLists(db, h, &bytes, nullptr);
      std::vector<uint8_t> list(bytes);
      if (db->ExportPackageLists(db, h, &bytes, reinterpret_cast<EFI_HII_PACKAGE_LIST_HEADER*>(list.data())) == EFI_SUCCESS &&
          std::memcmp(list.data(), &ISCSI_CONFIG_FORMSET_GUID, 16) == 0)
        ours.push_back(h);
    }
    // Exactly one list has to carry the GUID. Two would mean that an update of the form left the
    // old one behind, none that the driver published nothing.
    EXPECT_EQ(ours.size(), 1u);
    if (ours.size() != 1) return EFI_NOT_FOUND;
    emu::forms::SetScriptedFace(std::move(face));
    EFI_GUID guid = ISCSI_CONFIG_FORMSET_GUID;
    EFI_FORM_BROWSER2_PROTOCOL* b = emu::FormBrowserProtocol();
    const EFI_STATUS st = b->SendForm(b, ours.data(), 1, &guid, 0, nullptr, nullptr);
    emu::forms::SetScriptedFace({});
    return st;
  }
  // "(hidden)" and "(none)" are answers of this helper, so that a test can tell a suppressed
  // question from an absent one and both from an empty text.
  static std::u16string TextOf(emu::forms::FormSession& s, EFI_QUESTION_ID id) {
    for (const auto& st : s.Statements())
      if (st.questionId == id) return st.suppressed ? u"(hidden)" : st.text;
    return u"(none)";
  }
  // If the question can't be chosen, for example since it is hidden, nothing is typed and that
  // status comes back. Many callers ignore the status and check the screen or the stored value.
  static EFI_STATUS Enter(emu::forms::FormSession& s, EFI_QUESTION_ID id, std::u16string_view value) {
    const EFI_STATUS st = s.ChooseId(id);
    return st == EFI_SUCCESS ? s.Type(value) : st;
  }
  // Returns the bytes of the NIC's variable under the given GUID, or an empty vector on any error.
  // A caller that needs to know why asks for the status.
  std::vector<uint8_t> Var(const EFI_GUID* guid, EFI_STATUS* status = nullptr) {
    std::vector<uint8_t> data(512);
    UINTN size = data.size();
    const EFI_STATUS st = emu::SystemTable()->RuntimeServices->GetVariable(const_cast<CHAR16*>(macName.c_str()),
                                                                         const_cast<EFI_GUID*>(guid), nullptr, &size, data.data());
    if (status) *status = st;
    data.resize(st == EFI_SUCCESS ? size : 0);
    return data;
  }
  std::string InitiatorName() {
    char name[ISCSI_NAME_MAX_SIZE] = {};
    UINTN size = sizeof name;
    names->Get(names, &size, name);
    return name;
  }
  // Opens the first port (the CHANGING callback of its reference) and checks it is shown.
  static void OpenPort(emu::forms::FormSession& s) {
    ASSERT_EQ(s.ChooseId(kIscsiQuestionPortBase), EFI_SUCCESS);
    ASSERT_EQ(s.CurrentForm(), ISCSI_FORM_PORT);
  }
};

TEST_F(IscsiFormTest, APortSetInTheFormIsSavedAndTheNextStartLogsInWithIt) {
  Tgt tgt;
  ASSERT_TRUE(tgt.Ok());
  ASSERT_TRUE(tgt.Adm("--op new --mode account --user initiator-user --password initiator-secret"));
  ASSERT_TRUE(tgt.Adm("--op bind --mode account --tid 1 --user initiator-user"));
  ASSERT_TRUE(tgt.Adm("--op new --mode account --user target-user --password target-secret1"));
  ASSERT_TRUE(tgt.Adm("--op bind --mode account --tid 1 --user target-user --outgoing"));
  // Nothing configured yet: Start fails, but the NIC is a port of the form.
  EXPECT_EQ(Start(), EFI_NOT_FOUND);
  const std::string port = std::to_string(tgt.Port());
  const std::u16string port16(port.begin(), port.end());
  // The fields are filled in an order their checks allow, with the mask ahead of the address it
  // applies to. Refused values are tried in between, and afterwards the old value must still be
  // there.
  ASSERT_EQ(Show([&](emu::forms::FormSession& s) {
              EXPECT_EQ(s.Text(s.FormSet().title), u"iSCSI Configuration");
              EXPECT_EQ(TextOf(s, kIscsiQuestionInitiatorName), u"iqn.2026-12.test.bench:initiator");
              Enter(s, kIscsiQuestionInitiatorName, u"eui.02004567A425678D");
              EXPECT_TRUE(OnScreen("Invalid iSCSI Name!"));
              EXPECT_EQ(InitiatorName(), kInitiator) << "a refused name changes nothing";
              Enter(s, kIscsiQuestionInitiatorName, u"IQN.2026-12.Test.Bench:Form");
              // The initiator name is read back inside the face, before any save: it takes effect
              // as soon as it is entered, unlike the port's fields, which wait for Save.
              EXPECT_EQ(InitiatorName(), "iqn.2026-12.test.bench:form");
              OpenPort(s);
              EXPECT_EQ(s.Text(s.FormSet().Form(ISCSI_FORM_PORT)->title), u"Port 52-54-00-12-34-56");
              // The MAC is 52-54-00-12-34-56 and the ISID shown starts with 12: 0x52 without its
              // two top bits is 0x12, the other five bytes are unchanged.
              EXPECT_EQ(TextOf(s, kIscsiQuestionIsid), u"125400123456") << "derived from the MAC";
              EXPECT_EQ(TextOf(s, kIscsiQuestionChapName), u"(hidden)");
              EXPECT_EQ(Enter(s, kIscsiQuestionEnabled, u"1"), EFI_SUCCESS);
              Enter(s, kIscsiQuestionMask, u"255.0.0.0");
              Enter(s, kIscsiQuestionLocalIp, u"127.0.0.1");
              Enter(s, kIscsiQuestionTargetIp, u"0.0.0.0");
              EXPECT_TRUE(OnScreen("Invalid IP address!"));
              Enter(s, kIscsiQuestionTargetIp, u"127.0.0.1");
              Enter(s, kIscsiQuestionTargetName, u"IQN.2026-12.test.bench:disk");
              Enter(s, kIscsiQuestionTargetPort, port16);
              Enter(s, kIscsiQuestionLun, u"1");
              Enter(s, kIscsiQuestionChapType, u"2");
              EXPECT_EQ(TextOf(s, kIscsiQuestionReverseName), u"");
              Enter(s, kIscsiQuestionChapName, u"initiator-user");
              Enter(s, kIscsiQuestionChapSecret, u"initiator-secret");
              Enter(s, kIscsiQuestionReverseName, u"target-user");
              Enter(s, kIscsiQuestionReverseSecret, u"target-secret1");
              EXPECT_EQ(TextOf(s, kIscsiQuestionChapSecret), u"") << "a secret is never shown";
              // Seven digits are refused. The six digits typed below replace only the last three
              // bytes, so 125400123456 becomes 125400F07901 and its first half can't be changed by
              // the form.
              Enter(s, kIscsiQuestionIsid, u"F079012");
              EXPECT_TRUE(OnScreen("Error! Input is incorrect, please input 6 hex numbers!"));
              EXPECT_EQ(TextOf(s, kIscsiQuestionIsid), u"125400123456");
              Enter(s, kIscsiQuestionIsid, u"F07901");
              EXPECT_EQ(TextOf(s, kIscsiQuestionIsid), u"125400F07901");
              EXPECT_EQ(s.ChooseId(kIscsiQuestionSave), EFI_SUCCESS);
            }),
            EFI_SUCCESS);
  IscsiSessionConfigRecord c{};
  IscsiAuthConfigRecord a{};
  std::vector<uint8_t> raw = Var(&EFI_ISCSI_INITIATOR_NAME_PROTOCOL_GUID);
  ASSERT_EQ(raw.size(), sizeof c);
  std::memcpy(&c, raw.data(), sizeof c);
  raw = Var(&ISCSI_AUTH_VARIABLE_GUID);
  ASSERT_EQ(raw.size(), sizeof a);
  std::memcpy(&a, raw.data(), sizeof a);
  EXPECT_EQ(c.Enabled, 1);
  EXPECT_EQ(c.InitiatorInfoFromDhcp, 0);
  EXPECT_EQ(std::string(c.TargetName), kTargetName);
  EXPECT_EQ(c.TargetIp[0], 127);
  EXPECT_EQ(UINT16(c.TargetPort), tgt.Port());
  // Typed as "1", the LUN is stored as 00 01 followed by zeros. The ISID's first half is still the
  // one derived from the MAC, the second is the F07901 typed in.
  const UINT8 lun[8] = {0, 1}, isid[6] = {0x12, 0x54, 0x00, 0xf0, 0x79, 0x01};
  EXPECT_EQ(std::memcmp(c.BootLun, lun, 8), 0);
  EXPECT_EQ(std::memcmp(c.IsId, isid, 6), 0);
  EXPECT_EQ(a.CHAPType, 2);
  EXPECT_EQ(std::string(a.CHAPName), "initiator-user");
  EXPECT_EQ(std::string(a.CHAPSecret), "initiator-secret");
  EXPECT_EQ(std::string(a.ReverseCHAPName), "target-user");
  EXPECT_EQ(std::string(a.ReverseCHAPSecret), "target-secret1");
  // The next Start logs in with them.
  Disconnect();
  // The Start at the top failed but left the NIC held, which made it a port of the form. It has to
  // be disconnected before this one can read the saved records.
  ASSERT_EQ(Start(), EFI_SUCCESS);
  EXPECT_TRUE(tgt.HasSession("iqn.2026-12.test.bench:form")) << tgt.Show();

  // Opened again, the secrets read empty (also in the browser's copy of the store), and a save
  // with them left empty keeps the stored ones.
  ASSERT_EQ(Show([&](emu::forms::FormSession& s) {
              OpenPort(s);
              EXPECT_EQ(TextOf(s, kIscsiQuestionChapSecret), u"");
              const std::vector<uint8_t> store = s.StoreBytes(u"ISCSI_CONFIG_IFR_NVDATA");
              ASSERT_EQ(store.size(), sizeof(ISCSI_CONFIG_IFR_NVDATA));
              // Looks at the two secret fields and skips the reverse name that lies between them.
              // The 34 bytes are 17 characters of two bytes: a secret of at most 16 and its
              // terminator.
              for (size_t i = offsetof(ISCSI_CONFIG_IFR_NVDATA, CHAPSecretText);
                   i < offsetof(ISCSI_CONFIG_IFR_NVDATA, ReverseCHAPSecretText) + 34; ++i)
                if (i < offsetof(ISCSI_CONFIG_IFR_NVDATA, ReverseCHAPNameText) ||
                    i >= offsetof(ISCSI_CONFIG_IFR_NVDATA, ReverseCHAPSecretText)) {
                  ASSERT_EQ(store[i], 0) << "secret byte " << i;
                }
              EXPECT_EQ(TextOf(s, kIscsiQuestionChapName), u"initiator-user");
              EXPECT_EQ(TextOf(s, kIscsiQuestionLun), u"1");
              EXPECT_EQ(s.ChooseId(kIscsiQuestionSave), EFI_SUCCESS);
            }),
            EFI_SUCCESS);
  raw = Var(&ISCSI_AUTH_VARIABLE_GUID);
  ASSERT_EQ(raw.size(), sizeof a);
  EXPECT_EQ(std::memcmp(raw.data(), &a, sizeof a), 0) << "the stored secrets are kept";
  Disconnect();
}

TEST_F(IscsiFormTest, SaveChecksInOrderAndAFailedWriteIsNotReportedAsSaved) {
  EXPECT_EQ(Start(), EFI_NOT_FOUND);
  struct Case {
    const char* what;
    std::vector<std::pair<EFI_QUESTION_ID, std::u16string>> fields;
    const char* popUp;
  };
  const Case kCases[] = {
      {"gateway without mask", {{kIscsiQuestionLocalIp, u"10.0.0.2"}, {kIscsiQuestionGateway, u"10.0.0.1"}},
       "Gateway address is set but subnet mask is zero."},
      {"gateway elsewhere",
       {{kIscsiQuestionMask, u"255.255.255.0"}, {kIscsiQuestionLocalIp, u"10.0.0.2"}, {kIscsiQuestionGateway, u"10.0.0.1"},
        {kIscsiQuestionLocalIp, u"10.0.1.2"}},
       "Local IP and Gateway are not in the same subnet."},
      {"no target address", {{kIscsiQuestionGateway, u"0.0.0.0"}}, "Target IP is invalid!"},
      {"no target name", {{kIscsiQuestionTargetIp, u"127.0.0.1"}}, "iSCSI target name is NULL!"},
      {"CHAP without a secret",
       {{kIscsiQuestionTargetIp, u"127.0.0.1"}, {kIscsiQuestionTargetName, u"iqn.x"}, {kIscsiQuestionChapType, u"1"},
        {kIscsiQuestionChapName, u"me"}},
       "CHAP Name or CHAP Secret is invalid!"},
      {"mutual without the reverse name",
       {{kIscsiQuestionTargetIp, u"127.0.0.1"}, {kIscsiQuestionTargetName, u"iqn.x"}, {kIscsiQuestionChapType, u"2"},
        {kIscsiQuestionChapName, u"me"}, {kIscsiQuestionChapSecret, u"twelve-bytes"}},
       "Reverse CHAP Name or Reverse CHAP Secret is invalid!"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    // New consoles for each case give a full stock of Enter keys and a screen without the last
    // case's pop-up, on which OnScreen could otherwise succeed.
    emu::RemoveConsoles();
    emu::ConsoleOptions console;
    std::string error;
    ASSERT_TRUE(emu::ParseKeyScript(std::string(64, '\n').c_str(), &console.keys, &error));
    ASSERT_EQ(emu::InstallConsoles(console), EFI_SUCCESS);
    ASSERT_EQ(Show([&](emu::forms::FormSession& s) {
                OpenPort(s);
                Enter(s, kIscsiQuestionEnabled, u"1");
                for (const auto& [id, value] : c.fields) Enter(s, id, value);
                s.ChooseId(kIscsiQuestionSave);
                EXPECT_TRUE(OnScreen(c.popUp));
              }),
              EFI_SUCCESS);
    // Starts as success so that the expectation below can hold only if Var really reported that
    // the variable is missing.
    EFI_STATUS st = EFI_SUCCESS;
    Var(&EFI_ISCSI_INITIATOR_NAME_PROTOCOL_GUID, &st);
    EXPECT_EQ(st, EFI_NOT_FOUND) << "nothing saved";
  }
  // Disabled, the port saves without any check.
  ASSERT_EQ(Show([&](emu::forms::FormSession& s) {
              OpenPort(s);
              Enter(s, kIscsiQuestionEnabled, u"0");
              Enter(s, kIscsiQuestionGateway, u"10.0.0.1");
              EXPECT_EQ(s.ChooseId(kIscsiQuestionSave), EFI_SUCCESS);
            }),
            EFI_SUCCESS);
  EXPECT_EQ(Var(&EFI_ISCSI_INITIATOR_NAME_PROTOCOL_GUID).size(), sizeof(IscsiSessionConfigRecord));
  EXPECT_EQ(Var(&ISCSI_AUTH_VARIABLE_GUID).size(), sizeof(IscsiAuthConfigRecord));
  EXPECT_EQ(Disconnect(), EFI_SUCCESS);

  // A variable the store refuses to rewrite (another attribute set): the failure is shown and
  // the browser keeps its changes uncommitted.
  std::vector<uint8_t> old(sizeof(IscsiSessionConfigRecord), 0);
  // Size 0 deletes the variable that the save above created. It has to go first, because an
  // existing variable can't be written with other attributes, which is also what makes the
  // driver's save fail later on.
  ASSERT_EQ(emu::SystemTable()->RuntimeServices->SetVariable(const_cast<CHAR16*>(macName.c_str()),
                                                             const_cast<EFI_GUID*>(&EFI_ISCSI_INITIATOR_NAME_PROTOCOL_GUID),
                                                             0, 0, nullptr),
            EFI_SUCCESS);
  ASSERT_EQ(emu::SystemTable()->RuntimeServices->SetVariable(const_cast<CHAR16*>(macName.c_str()),
                                                             const_cast<EFI_GUID*>(&EFI_ISCSI_INITIATOR_NAME_PROTOCOL_GUID),
                                                             EFI_VARIABLE_BOOTSERVICE_ACCESS, old.size(), old.data()),
            EFI_SUCCESS);
  // The record written above is all zeros and so disabled. Start reports that and keeps the NIC as
  // a port, which the form needs.
  EXPECT_EQ(Start(), EFI_NOT_STARTED);
  ASSERT_EQ(Show([&](emu::forms::FormSession& s) {
              OpenPort(s);
              Enter(s, kIscsiQuestionEnabled, u"1");
              Enter(s, kIscsiQuestionTargetIp, u"127.0.0.1");
              Enter(s, kIscsiQuestionTargetName, u"iqn.x");
              Enter(s, kIscsiQuestionChapType, u"0");
              s.ChooseId(kIscsiQuestionSave);
              EXPECT_TRUE(OnScreen("Failed to save the settings")) << "the failure is shown";
              EXPECT_TRUE(s.Changed()) << "no FORM_APPLY after a failed write";
            }),
            EFI_SUCCESS);
  EXPECT_EQ(Var(&EFI_ISCSI_INITIATOR_NAME_PROTOCOL_GUID), old);
  EXPECT_EQ(Disconnect(), EFI_SUCCESS);
}

TEST_F(IscsiFormTest, NicsGoneSinceTheLastBootLoseTheirSettingsOnceThePortsAreKnown) {
  // The NIC gets its managed network service here, since NICs are told by it: without it the
  // comparison with the stored list would not count this NIC as present.
  emu::net::ManagedNetworkService mnp(nic->Handle(), nic->Snp());
  const std::u16string gone = u"52-54-00-00-00-99";
  // The list is one count byte and one entry of 35 bytes. The entry's address field starts at 1
  // and takes 32 bytes, so the address length of 6 goes to index 33.
  std::vector<uint8_t> session(sizeof(IscsiSessionConfigRecord), 0), list(1 + 35, 0);
  auto set = [&](const std::u16string& name, const EFI_GUID& guid, std::vector<uint8_t>& data) {
    ASSERT_EQ(emu::SystemTable()->RuntimeServices->SetVariable(const_cast<CHAR16*>(name.c_str()), const_cast<EFI_GUID*>(&guid),
                                                               EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS,
                                                               data.size(), data.data()),
              EFI_SUCCESS);
  };
  // Asks only whether the session record can be read under that name; its contents do not matter.
  auto present = [&](const std::u16string& name) {
    UINT8 b[512];
    UINTN size = sizeof b;
    return emu::SystemTable()->RuntimeServices->GetVariable(const_cast<CHAR16*>(name.c_str()),
                                                            const_cast<EFI_GUID*>(&EFI_ISCSI_INITIATOR_NAME_PROTOCOL_GUID),
                                                            nullptr, &size, b) == EFI_SUCCESS;
  };
  set(gone, EFI_ISCSI_INITIATOR_NAME_PROTOCOL_GUID, session);
  set(macName, EFI_ISCSI_INITIATOR_NAME_PROTOCOL_GUID, session);
  list[0] = 1;
  const UINT8 goneMac[6] = {0x52, 0x54, 0, 0, 0, 0x99};
  std::memcpy(&list[1], goneMac, 6);
  list[33] = 6;
  set(std::u16string(ISCSI_DEVICE_LIST_NAME), ISCSI_CONFIG_FORMSET_GUID, list);
  // No port yet (the NIC is not connected): nothing is known to be gone.
  ASSERT_EQ(Show([](emu::forms::FormSession&) {}), EFI_SUCCESS);
  EXPECT_TRUE(present(gone));
  // The failed Start makes the NIC a port, and only then does opening the form compare the list
  // with the NICs there. The first Show, without a port, had to leave the missing NIC's record
  // alone.
  EXPECT_EQ(Start(), EFI_NOT_STARTED);  // left disabled, but a port now
  ASSERT_EQ(Show([](emu::forms::FormSession&) {}), EFI_SUCCESS);
  EXPECT_FALSE(present(gone)) << "a NIC gone since the list was written";
  EXPECT_TRUE(present(macName));
  EXPECT_EQ(Disconnect(), EFI_SUCCESS);
}

// The same over boots of their own sharing one store file: the list written in one boot is what
// the next compares the NICs with.
TEST_F(IscsiFormTest, AcrossBootsAGoneNicLosesItsSettingsAndAnUnconnectedOneKeepsThem) {
  // The name carries the process id and an older file is removed, so the first boot starts with an
  // empty store.
  const std::string store = ::testing::TempDir() + "iscsi-boots-vars-" + std::to_string(getpid()) + ".bin";
  std::remove(store.c_str());
  const std::u16string first = macName;
  std::unique_ptr<emu::net::ManagedNetworkService> mnp;
  // Ends the running machine and boots the next on the same store file with the given NIC. mnp
  // goes first because it sits on the NIC that TearDown destroys. The MAC and macName are changed
  // in between, as SetUp builds the NIC from them. The first call also throws away the machine the
  // fixture had booted without this file.
  auto boot = [&](const emu::net::Mac& mac, const std::u16string& name, bool connected = true) {
    mnp.reset();
    TearDown();
    nicConfig.mac = mac;
    macName = name;
    config_.varsFile = store;
    SetUp();
    if (connected) mnp = std::make_unique<emu::net::ManagedNetworkService>(nic->Handle(), nic->Snp());
  };
  auto present = [&](const std::u16string& name) {
    UINT8 b[512];
    UINTN size = sizeof b;
    return emu::SystemTable()->RuntimeServices->GetVariable(const_cast<CHAR16*>(name.c_str()),
                                                            const_cast<EFI_GUID*>(&EFI_ISCSI_INITIATOR_NAME_PROTOCOL_GUID),
                                                            nullptr, &size, b) == EFI_SUCCESS;
  };
  const emu::net::Mac firstMac = nicConfig.mac;
  boot(firstMac, first);
  Configure(3260, {}, 0);
  EXPECT_EQ(Start(), EFI_NOT_STARTED);  // disabled, but a port: the list is written with this NIC
  ASSERT_EQ(Show([](emu::forms::FormSession&) {}), EFI_SUCCESS);
  EXPECT_EQ(Disconnect(), EFI_SUCCESS);
  // Present but not connected (no MNP, no port yet) beside another NIC that has its MNP: nothing
  // is known to be gone.
  const emu::net::Mac secondMac{0x52, 0x54, 0x00, 0x00, 0x00, 0x77};
  boot(firstMac, first, false);
  {
    // The other NIC and its service live in a block of their own, so they are gone again, service
    // first, before the next boot tears the machine down.
    emu::net::NicConfig otherConfig;
    otherConfig.mac = secondMac;
    emu::net::Nic other(otherConfig, &wire);
    emu::net::ManagedNetworkService otherMnp(other.Handle(), other.Snp());
    ASSERT_EQ(Show([](emu::forms::FormSession&) {}), EFI_SUCCESS);
    EXPECT_TRUE(present(first));
  }
  // Gone: another NIC in its place, connected.
  const std::u16string second = u"52-54-00-00-00-77";
  // The record of the first NIC is still there right after this boot. It is removed only when a
  // port exists and the form is opened, as in the test above.
  boot(secondMac, second);
  EXPECT_TRUE(present(first)) << "the store was read back";
  Configure(3260, {}, 0);
  EXPECT_EQ(Start(), EFI_NOT_STARTED);
  ASSERT_EQ(Show([](emu::forms::FormSession&) {}), EFI_SUCCESS);
  EXPECT_FALSE(present(first)) << "a NIC gone since the last boot";
  EXPECT_TRUE(present(second));
  EXPECT_EQ(Disconnect(), EFI_SUCCESS);
  mnp.reset();
}

TEST_F(IscsiFormTest, FieldsRefusedShowWhyAndChangeNothing) {
  EXPECT_EQ(Start(), EFI_NOT_FOUND);
  struct Case {
    EFI_QUESTION_ID id;
    const char16_t* value;
    const char* popUp;  // nullptr: taken
  };
  const Case kCases[] = {
      {kIscsiQuestionMask, u"255.255.255.0", nullptr},
      {kIscsiQuestionMask, u"255.0.255.0", "Invalid Subnet Mask!"},
      {kIscsiQuestionLocalIp, u"10.0.0.255", "Invalid IP address!"},  // the broadcast address under the mask
      {kIscsiQuestionLocalIp, u"10.0.0.300", "Invalid IP address!"},
      {kIscsiQuestionLocalIp, u"10.0.0.2", nullptr},
      {kIscsiQuestionGateway, u"10.0.0.0", "Invalid Gateway!"},
      {kIscsiQuestionGateway, u"10.0.0.1", nullptr},
      {kIscsiQuestionTargetIp, u"255.255.255.255", "Invalid IP address!"},
      {kIscsiQuestionTargetName, u"eui.02004567A425678D", "Invalid iSCSI Name!"},
      {kIscsiQuestionTargetName, u"iqn.a_b", "Invalid iSCSI Name!"},
      {kIscsiQuestionLun, u"1-2-3-4-5", "Invalid LUN string!"},
      {kIscsiQuestionLun, u"00001", "Invalid LUN string!"},
  };
  for (const Case& c : kCases) {
    const std::string value(c.value, c.value + std::char_traits<char16_t>::length(c.value));
    SCOPED_TRACE(value);
    const std::vector<uint8_t> before = Var(&EFI_ISCSI_INITIATOR_NAME_PROTOCOL_GUID);
    // Fresh consoles clear the screen. The cases that are taken expect no "Invalid" on it, which a
    // pop-up left from the case before would spoil.
    emu::RemoveConsoles();
    emu::ConsoleOptions console;
    std::string error;
    ASSERT_TRUE(emu::ParseKeyScript(std::string(8, '\n').c_str(), &console.keys, &error));
    ASSERT_EQ(emu::InstallConsoles(console), EFI_SUCCESS);
    ASSERT_EQ(Show([&](emu::forms::FormSession& s) {
                OpenPort(s);
                Enter(s, kIscsiQuestionEnabled, u"1");
                Enter(s, c.id, c.value);
                EXPECT_EQ(OnScreen(c.popUp ? c.popUp : "Invalid"), c.popUp != nullptr);
                // A save needs a target address and name, so they are filled in after the field
                // under test. They are the same each time and so make no difference between before
                // and after, except in the first case, where nothing was stored yet.
                Enter(s, kIscsiQuestionTargetIp, u"127.0.0.1");
                Enter(s, kIscsiQuestionTargetName, u"iqn.x");
                EXPECT_EQ(s.ChooseId(kIscsiQuestionSave), EFI_SUCCESS);
              }),
              EFI_SUCCESS);
    // A refused field leaves the port as it was; a taken one reaches the variable.
    const std::vector<uint8_t> after = Var(&EFI_ISCSI_INITIATOR_NAME_PROTOCOL_GUID);
    ASSERT_EQ(after.size(), sizeof(IscsiSessionConfigRecord));
    // Equal records mean that the refused value left no trace, different ones that the accepted
    // value was saved. A case that is to be taken therefore needs a value that is not stored
    // already.
    EXPECT_EQ(after == before, c.popUp != nullptr);
  }
  EXPECT_EQ(Disconnect(), EFI_SUCCESS);
}

TEST_F(IscsiFormTest, ExtractConfigAnswersForItsOwnStoreOnly) {
  EFI_HANDLE* handles = nullptr;
  UINTN count = 0;
  ASSERT_EQ(bs->LocateHandleBuffer(ByProtocol, &EFI_HII_CONFIG_ACCESS_PROTOCOL_GUID, nullptr, &count, &handles), EFI_SUCCESS);
  EFI_HII_CONFIG_ACCESS_PROTOCOL* access = nullptr;
  // The form's handle is found by its device path: the first node starts with a four-byte header,
  // and the GUID that follows has to be the form set's.
  for (UINTN i = 0; i < count && access == nullptr; ++i) {
    VOID* path = nullptr;
    VOID* p = nullptr;
    if (bs->HandleProtocol(handles[i], &EFI_DEVICE_PATH_PROTOCOL_GUID, &path) == EFI_SUCCESS &&
        std::memcmp(static_cast<UINT8*>(path) + 4, &ISCSI_CONFIG_FORMSET_GUID, 16) == 0 &&
        bs->HandleProtocol(handles[i], &EFI_HII_CONFIG_ACCESS_PROTOCOL_GUID, &p) == EFI_SUCCESS)
      access = static_cast<EFI_HII_CONFIG_ACCESS_PROTOCOL*>(p);
  }
  bs->FreePool(handles);
  ASSERT_NE(access, nullptr);
  auto text = [](const CHAR16* t) { return t ? std::u16string(reinterpret_cast<const char16_t*>(t)) : std::u16string(u"(null)"); };
  EFI_STRING progress = nullptr, results = nullptr;
  // The whole store; the initiator name at its start.
  ASSERT_EQ(access->ExtractConfig(access, nullptr, &progress, &results), EFI_SUCCESS);
  EXPECT_EQ(progress, nullptr);
  const std::u16string whole = text(results);
  bs->FreePool(results);
  EXPECT_EQ(whole.find(u"GUID=61ed5664793"), 0u) << "the store's GUID";
  EXPECT_NE(whole.find(u"&OFFSET=0&WIDTH="), std::u16string::npos);
  // The header is what comes before the first offset: GUID, name and path. The requests below are
  // made from it, so they address the store as the driver itself names it.
  const std::u16string header = whole.substr(0, whole.find(u"&OFFSET"));
  // One field: the request's own blocks, progress at its end.
  const std::u16string one = header + u"&OFFSET=01c0&WIDTH=0001";
  ASSERT_EQ(access->ExtractConfig(access, reinterpret_cast<const CHAR16*>(one.c_str()), &progress, &results), EFI_SUCCESS);
  EXPECT_EQ(text(progress), u"");
  EXPECT_NE(text(results).find(u"&OFFSET=01c0&WIDTH=0001&VALUE=00"), std::u16string::npos);
  bs->FreePool(results);
  // A header alone gives the whole store too.
  ASSERT_EQ(access->ExtractConfig(access, reinterpret_cast<const CHAR16*>(header.c_str()), &progress, &results), EFI_SUCCESS);
  EXPECT_EQ(text(progress), u"");
  bs->FreePool(results);
  // Another store: not ours, progress left at its start.
  std::u16string other = header;
  // The store's name is written as four hex digits per character. Replacing the first four by 0041
  // makes its first character an A, so GUID and path still fit but the name does not.
  other.replace(other.find(u"NAME=") + 5, 4, u"0041");
  results = nullptr;
  EXPECT_EQ(access->ExtractConfig(access, reinterpret_cast<const CHAR16*>(other.c_str()), &progress, &results), EFI_NOT_FOUND);
  // The pointers are compared, not the texts: progress has to point to the start of the request
  // itself, which says that nothing of it was taken.
  EXPECT_EQ(progress, reinterpret_cast<const CHAR16*>(other.c_str()));
  EXPECT_EQ(access->RouteConfig(access, reinterpret_cast<const CHAR16*>(other.c_str()), &progress), EFI_NOT_FOUND);
  EXPECT_EQ(access->RouteConfig(access, reinterpret_cast<const CHAR16*>(one.c_str()), &progress), EFI_SUCCESS);
  EXPECT_EQ(access->ExtractConfig(access, nullptr, nullptr, &results), EFI_INVALID_PARAMETER);
}

TEST_F(IscsiFormTest, TheFormSetAsTheBrowserReadsItFollowsThePorts) {
  EXPECT_EQ(Start(), EFI_NOT_FOUND);
  ASSERT_EQ(Show([&](emu::forms::FormSession& s) {
              const auto& fs = s.FormSet();
              EXPECT_EQ(s.Text(fs.help), u"Configure the iSCSI parameters.");
              ASSERT_EQ(fs.varStores.size(), 1u);
              EXPECT_EQ(fs.varStores[0].name, u"ISCSI_CONFIG_IFR_NVDATA");
              EXPECT_EQ(fs.varStores[0].size, 1674u);
              EXPECT_EQ(fs.defaultStores.size(), 2u);
              // Form 1: the name, then one reference per port.
              const auto* main = fs.Form(ISCSI_FORM_MAIN);
              ASSERT_NE(main, nullptr);
              std::vector<const emu::forms::IfrStatement*> refs;
              for (const auto& st : main->statements)
                if (st.opcode == EFI_IFR_REF_OP) refs.push_back(&st);
              ASSERT_EQ(refs.size(), 1u);
              EXPECT_EQ(refs[0]->questionId, kIscsiQuestionPortBase);
              EXPECT_EQ(refs[0]->refFormId, ISCSI_FORM_PORT);
              EXPECT_EQ(s.Text(refs[0]->prompt), u"Port 52-54-00-12-34-56");
              EXPECT_EQ(s.Text(refs[0]->help), u"Set the iSCSI parameters on port 52-54-00-12-34-56");
              // Form 2: every question in order, with its limits.
              struct Want {
                // A row with max 0 has no limits to compare. That is how check boxes, references
                // and the action are told from strings and numbers.
                EFI_QUESTION_ID id;
                UINT8 opcode;
                uint64_t min, max;
              };
              const Want kWant[] = {{0x0001, EFI_IFR_CHECKBOX_OP, 0, 0},  {0x0102, EFI_IFR_CHECKBOX_OP, 0, 0},
                                    {0x0103, EFI_IFR_STRING_OP, 7, 15},   {0x0104, EFI_IFR_STRING_OP, 7, 15},
                                    {0x0105, EFI_IFR_STRING_OP, 7, 15},   {0x0002, EFI_IFR_CHECKBOX_OP, 0, 0},
                                    {0x010C, EFI_IFR_STRING_OP, 4, 223},  {0x0106, EFI_IFR_STRING_OP, 7, 15},
                                    {0x0003, EFI_IFR_NUMERIC_OP, 0, 65535}, {0x010D, EFI_IFR_STRING_OP, 1, 20},
                                    {0x0004, EFI_IFR_ONE_OF_OP, 0, 2},    {0x0107, EFI_IFR_STRING_OP, 0, 126},
                                    {0x0108, EFI_IFR_PASSWORD_OP, 12, 16}, {0x0109, EFI_IFR_STRING_OP, 0, 126},
                                    {0x010A, EFI_IFR_PASSWORD_OP, 12, 16}, {0x010E, EFI_IFR_STRING_OP, 6, 12},
                                    {0x010B, EFI_IFR_ACTION_OP, 0, 0},    {0x0005, EFI_IFR_REF_OP, 0, 0}};
              const auto* port = fs.Form(ISCSI_FORM_PORT);
              ASSERT_NE(port, nullptr);
              size_t at = 0;
              for (const auto& st : port->statements) {
                // Statements that are no questions, such as plain texts, are passed over. at
                // counts questions only, and it is compared with the table's size before it is
                // used as an index and once more after the loop, so an extra or a missing one
                // shows.
                if (!st.question) continue;
                ASSERT_LT(at, std::size(kWant));
                EXPECT_EQ(st.questionId, kWant[at].id) << at;
                EXPECT_EQ(st.opcode, kWant[at].opcode) << st.questionId;
                if (kWant[at].max) {
                  EXPECT_EQ(st.minimum, kWant[at].min) << st.questionId;
                  EXPECT_EQ(st.maximum, kWant[at].max) << st.questionId;
                }
                ++at;
              }
              EXPECT_EQ(at, std::size(kWant));
              // What shows follows DHCP and the CHAP type.
              OpenPort(s);
              EXPECT_EQ(TextOf(s, kIscsiQuestionTargetDhcp), u"(hidden)");
              Enter(s, kIscsiQuestionDhcp, u"1");
              EXPECT_EQ(TextOf(s, kIscsiQuestionLocalIp), u"(hidden)");
              EXPECT_NE(TextOf(s, kIscsiQuestionTargetDhcp), u"(hidden)");
              Enter(s, kIscsiQuestionTargetDhcp, u"1");
              EXPECT_EQ(TextOf(s, kIscsiQuestionTargetName), u"(hidden)");
              // Target from DHCP was switched on just before. Its question hides again with DHCP
              // off, so the choice has to be cleared as well, or the target's fields would stay
              // hidden with no way to bring them back.
              Enter(s, kIscsiQuestionDhcp, u"0");
              EXPECT_NE(TextOf(s, kIscsiQuestionTargetName), u"(hidden)") << "DHCP off clears the target from DHCP";
              Enter(s, kIscsiQuestionChapType, u"1");
              EXPECT_NE(TextOf(s, kIscsiQuestionChapSecret), u"(hidden)");
              EXPECT_EQ(TextOf(s, kIscsiQuestionReverseSecret), u"(hidden)");
            }),
            EFI_SUCCESS);
  // Stopped, the NIC is no port any more.
  EXPECT_EQ(Disconnect(), EFI_SUCCESS);
  ASSERT_EQ(Show([&](emu::forms::FormSession& s) {
              for (const auto& st : s.FormSet().Form(ISCSI_FORM_MAIN)->statements) EXPECT_NE(st.opcode, EFI_IFR_REF_OP);
            }),
            EFI_SUCCESS);
}

TEST_F(IscsiFormTest, TextsOfARecordWithoutTerminatorsStopAtTheirFields) {
  // A record as another program might have stored it: the texts fill their fields to the last
  // byte. What the form shows has to stop one character short of the field's size. Enabled is 0,
  // so Start makes the NIC a port without a login.
  IscsiSessionConfigRecord c{};
  std::memset(c.TargetName, 'a', sizeof c.TargetName);
  std::memset(c.TargetIp, '1', sizeof c.TargetIp);  // no terminator after the name either
  IscsiAuthConfigRecord a{};
  a.CHAPType = ISCSI_CHAP_UNI;
  std::memset(a.CHAPName, 'b', sizeof a.CHAPName);
  std::memset(a.CHAPSecret, 'c', sizeof a.CHAPSecret);
  SetRecord(&EFI_ISCSI_INITIATOR_NAME_PROTOCOL_GUID, &c, sizeof c);
  SetRecord(&ISCSI_AUTH_VARIABLE_GUID, &a, sizeof a);
  EXPECT_EQ(Start(), EFI_NOT_STARTED);
  ASSERT_EQ(Show([&](emu::forms::FormSession& s) {
              OpenPort(s);
              EXPECT_EQ(TextOf(s, kIscsiQuestionTargetName), std::u16string(ISCSI_NAME_MAX_SIZE - 1, u'a'));
              EXPECT_EQ(TextOf(s, kIscsiQuestionChapName), std::u16string(ISCSI_CHAP_NAME_SIZE - 1, u'b'));
              EXPECT_EQ(TextOf(s, kIscsiQuestionChapSecret), u"");
            }),
            EFI_SUCCESS);
  EXPECT_EQ(Disconnect(), EFI_SUCCESS);
}

// A NIC on VLAN 100 with a MAC of its own: the variables and the controller name carry both.
class IscsiOnVlan : public IscsiEndToEnd {
 protected:
  void SetUp() override {
    // VLAN 100 is 64 in hex, so the name ends in a backslash and 0064. All three have to be set
    // before the base's SetUp, which builds the NIC from nicConfig.
    nicConfig.mac = {0x00, 0x15, 0x5D, 0x01, 0x02, 0x03};
    nicConfig.vlanId = 100;
    macName = u"00-15-5D-01-02-03\\0064";
    IscsiEndToEnd::SetUp();
  }
};

// The controller a name is asked for is the TCP4 child through which the driver holds the NIC;
// the name is the NIC's variable name, with its VLAN when it has one.
void IscsiEndToEnd::ExpectControllerName(const std::u16string& mac) {
  Tgt tgt;
  ASSERT_TRUE(tgt.Ok());
  Configure(tgt.Port());
  ASSERT_EQ(Start(), EFI_SUCCESS);
  EFI_HANDLE child = PassThruChild();
  ASSERT_NE(child, nullptr);
  EFI_HANDLE* handles = nullptr;
  UINTN count = 0;
  ASSERT_EQ(bs->LocateHandleBuffer(ByProtocol, &EFI_TCP4_PROTOCOL_GUID, nullptr, &count, &handles), EFI_SUCCESS);
  VOID* p = nullptr;
  ASSERT_EQ(bs->HandleProtocol(image, &EFI_COMPONENT_NAME2_PROTOCOL_GUID, &p), EFI_SUCCESS);
  auto* names2 = static_cast<EFI_COMPONENT_NAME2_PROTOCOL*>(p);
  std::u16string found;
  // The name is asked for on each TCP4 handle in turn, and the driver answers only for the one it
  // manages with this child. The others return an error and leave found alone.
  for (UINTN i = 0; i < count; ++i) {
    CHAR16* name = nullptr;
    if (names2->GetControllerName(names2, handles[i], child, "en", &name) == EFI_SUCCESS) found = name;
  }
  bs->FreePool(handles);
  EXPECT_TRUE(found == u"iSCSI IPv4 (MacString=" + mac + u")");
  CHAR16* driver = nullptr;
  ASSERT_EQ(names2->GetDriverName(names2, "en", &driver), EFI_SUCCESS);
  EXPECT_TRUE(std::u16string(driver) == u"iSCSI Driver");
  EXPECT_EQ(Disconnect(), EFI_SUCCESS);
}

TEST_F(IscsiOnVlan, ControllerNameCarriesTheVlan) { ExpectControllerName(u"00-15-5D-01-02-03\\0064"); }

TEST_F(IscsiEndToEnd, ControllerNameWithoutAVlanIsTheMacAlone) { ExpectControllerName(u"52-54-00-12-34-56"); }

TEST_F(IscsiEndToEnd, ConnectGivesUpAfterSixteenSeconds) {
  // A listener whose accept queue is full drops further SYNs: the connect neither succeeds
  // nor is refused.
  const int listener = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  // With a backlog of 0 the queue takes one connection. The fillers are non-blocking sockets,
  // because the second connect would otherwise hang in the test itself. They stay open until the
  // end, as closing them could make room.
  ASSERT_EQ(listen(listener, 0), 0);
  socklen_t len = sizeof sa;
  getsockname(listener, reinterpret_cast<sockaddr*>(&sa), &len);
  std::vector<int> fillers;
  // The queue of a zero backlog holds one connection; a second one finds it full.
  for (int i = 0; i < 2; ++i) {
    fillers.push_back(socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0));
    connect(fillers.back(), reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  Configure(ntohs(sa.sin_port));
  // Measured on the bench's clock. The bounds of 16 and 17 s hold the limit to within a second,
  // and the timeout has to come from the connect, since no login request can be sent without a
  // connection.
  const uint64_t before = emu::NowNs();
  EXPECT_EQ(Start(), EFI_TIMEOUT);
  const uint64_t waited = emu::NowNs() - before;
  EXPECT_GE(waited, 16'000'000'000ull);
  EXPECT_LT(waited, 17'000'000'000ull);
  EXPECT_EQ(Disconnect(), EFI_SUCCESS);
  for (int fd : fillers) close(fd);
  close(listener);
}

TEST_F(IscsiEndToEnd, UnloadEndsALiveSession) {
  Tgt tgt;
  ASSERT_TRUE(tgt.Ok());
  Configure(tgt.Port());
  ASSERT_EQ(Connect(), EFI_SUCCESS);
  ASSERT_TRUE(tgt.HasSession(kInitiator));
  EXPECT_EQ(bs->UnloadImage(image), EFI_SUCCESS);
  // Cleared so that TearDown does not unload the image again but takes its other branch.
  image = nullptr;
  EXPECT_EQ(PassThruChild(), nullptr);
  bool gone = false;
  for (int i = 0; i < 50 && !gone; ++i) {
    gone = !tgt.HasSession(kInitiator);
    if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(gone) << tgt.Show();
  EXPECT_EQ(emu::ShutdownTcp4(), 0u) << "TCP4 children left";
}

// Within a TEST_F body the bare name Run finds gtest's own Test::Run, so the tests reach the
// helper above through this one.
std::string RunHost(const std::string& cmd, int* rc) { return Run(cmd, rc); }

// Data as in a file, for cmp.
std::string WriteTemp(const std::vector<uint8_t>& data) {
  // mkstemp fills in the X's and creates the file, so the name is new. The caller removes the
  // file; an empty string means that it could not be created or written in full.
  char path[] = "/tmp/iscsi-e2e-data-XXXXXX";
  const int fd = mkstemp(path);
  if (fd < 0) return "";
  const bool ok = write(fd, data.data(), data.size()) == ssize_t(data.size());
  close(fd);
  return ok ? path : "";
}

TEST_F(IscsiEndToEnd, ScsiCommandsReachTgtsLun) {
  Tgt tgt;
  ASSERT_TRUE(tgt.Ok());
  Capture capture(tgt.Port());
  ASSERT_TRUE(capture.Ready());
  struct Case {
    const char* key;
    const char* value;
  };
  // Cumulative, as tgt's settings stay: tgt's defaults, then no initial R2T, then no immediate
  // data either.
  const Case kCases[] = {{nullptr, nullptr}, {"InitialR2T", "No"}, {"ImmediateData", "No"}};
  // Raised after every write, so each round has other data. Otherwise a write that did nothing
  // would go unnoticed, the file still holding the same bytes from the case before.
  uint8_t seed = 1;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.key ? c.key : "defaults");
    if (c.key) {
      ASSERT_TRUE(tgt.Adm(std::string("--op update --mode target --tid 1 -n ") + c.key + " -v " + c.value));
    }
    Configure(tgt.Port());
    ASSERT_EQ(Start(), EFI_SUCCESS);
    std::vector<uint8_t> inquiry(96);
    Scsi r = Command({0x12, 0, 0, 0, 96, 0}, 0, inquiry.data(), 96);
    EXPECT_EQ(r.status, EFI_SUCCESS);
    EXPECT_EQ(r.packet.TargetStatus, 0);
    EXPECT_EQ(inquiry[0] & 0x1F, 0);  // a disk
    EXPECT_GE(r.packet.InTransferLength, 36u);
    EXPECT_LE(r.packet.InTransferLength, 96u);
    // The first command after a login may meet the unit attention of tgt's start.
    r = Command({0, 0, 0, 0, 0, 0}, 0, nullptr, 0);
    EXPECT_EQ(r.status, EFI_SUCCESS);
    if (r.packet.TargetStatus != 0) {
      // Status 2 is CHECK CONDITION and sense key 6 a unit attention, the one complaint accepted
      // here. It is reported once, so the commands after this one have to succeed.
      ASSERT_EQ(r.packet.TargetStatus, 2);
      ASSERT_GE(r.sense.size(), 3u);
      EXPECT_EQ(r.sense[2] & 0x0F, 6);
    }
    std::vector<uint8_t> capacity(8);
    r = Command({0x25, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 0, capacity.data(), 8);
    ASSERT_EQ(r.status, EFI_SUCCESS);
    EXPECT_EQ(capacity[0] << 24 | capacity[1] << 16 | capacity[2] << 8 | capacity[3], 16383);  // 8 MiB of 512
    EXPECT_EQ(capacity[4] << 24 | capacity[5] << 16 | capacity[6] << 8 | capacity[7], 512);

    for (uint32_t bytes : {262144u, 4194304u}) {
      SCOPED_TRACE(bytes);
      std::vector<uint8_t> data(bytes), back(bytes);
      // i * 13 alone repeats after 256 bytes and would make all blocks alike. Adding i / 509,
      // which does not step with the 512-byte blocks, makes a block that lands in the wrong place
      // show up.
      for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(i * 13 + i / 509 + seed);
      ++seed;
      // The two writes do not overlap and stay inside the 16384 blocks: 512 blocks from 100 end at
      // 611, 8192 blocks from 2000 end at 10191.
      const uint32_t lba = bytes == 262144 ? 100 : 2000;
      r = Command(Rw10(0x2A, lba, uint16_t(bytes / 512)), 1, nullptr, 0, data.data(), bytes);
      ASSERT_EQ(r.status, EFI_SUCCESS);
      EXPECT_EQ(r.packet.TargetStatus, 0);
      EXPECT_EQ(r.packet.OutTransferLength, bytes);
      const std::string file = WriteTemp(data);
      int rc = -1;
      // Compares with tgt's backing file directly, so an error that the driver's write and read
      // have in common is not hidden. The second file is skipped by the address in bytes, 100 *
      // 512 = 51200 for the smaller write.
      const std::string diff = RunHost("cmp -n " + std::to_string(bytes) + " -i 0:" + std::to_string(lba * 512) + " " +
                                   file + " " + tgt.LunFile(), &rc);
      EXPECT_EQ(rc, 0) << diff;
      unlink(file.c_str());
      r = Command(Rw10(0x28, lba, uint16_t(bytes / 512)), 0, back.data(), bytes);
      ASSERT_EQ(r.status, EFI_SUCCESS);
      EXPECT_EQ(r.packet.InTransferLength, bytes);
      EXPECT_TRUE(back == data);
    }
    // Past the end: CHECK CONDITION with ILLEGAL REQUEST sense.
    std::vector<uint8_t> two(1024);
    // The first of the two blocks is the last of the disk, the second lies past it, so the whole
    // command is refused. The transport worked, hence EFI_SUCCESS with the error in the target
    // status and the sense data.
    r = Command(Rw10(0x28, 16383, 2), 0, two.data(), 1024);
    EXPECT_EQ(r.status, EFI_SUCCESS);
    EXPECT_EQ(r.packet.TargetStatus, 2);
    ASSERT_GE(r.sense.size(), 14u);
    EXPECT_EQ(r.sense[0] & 0x7F, 0x70);
    EXPECT_EQ(r.sense[2] & 0x0F, 5);
    EXPECT_EQ(r.sense[12], 0x21);  // LBA out of range
    EXPECT_EQ(Disconnect(), EFI_SUCCESS);
  }
  // tshark sees the 256 KiB writes cut as negotiated (tgt takes 8192-byte segments and a
  // first burst of 65536): immediate data with F under InitialR2T Yes, without F and
  // followed by unsolicited Data-Out from 8192 under InitialR2T No, none without
  // ImmediateData; and nothing it calls malformed.
  const std::string commands = capture.Fields("iscsi.opcode == 0x01 && iscsi.scsicommand.expecteddatatransferlength == 262144",
                                              {"iscsi.datasegmentlength", "iscsi.scsicommand.F"});
  EXPECT_NE(commands.find("8192\t1\n"), std::string::npos) << commands;
  EXPECT_NE(commands.find("8192\t0\n"), std::string::npos) << commands;
  EXPECT_NE(commands.find("0\t1\n"), std::string::npos) << commands;
  const std::string unsolicited = capture.Fields("iscsi.opcode == 0x05 && iscsi.targettransfertag == 0xffffffff",
                                                 {"iscsi.bufferOffset", "iscsi.datasn", "iscsi.datasegmentlength"});
  // The first row: offset 8192, because the immediate data covered the bytes before it, then
  // DataSN 0 and a full segment. The text is 12 characters long with tabs and newline, hence the
  // 12.
  EXPECT_EQ(unsolicited.substr(0, 12), "8192\t0\t8192\n") << unsolicited.substr(0, 200);
  // The last piece of the first burst: segment n starts at 8192 * (n + 1), so DataSN 6 is at 57344
  // and ends at 65536. The immediate data counts toward the burst, so nothing may follow at 65536
  // without being asked for.
  EXPECT_NE(unsolicited.find("57344\t6\t8192\n"), std::string::npos);
  EXPECT_EQ(unsolicited.find("65536\t"), std::string::npos) << "unsolicited data past the first burst";
  EXPECT_EQ(capture.Fields("_ws.malformed", {"frame.number"}), "");
}

// tgt cuts a READ to the expected length without reporting the overflow, so a scripted target
// that reports it, as the standard asks, answers here.
TEST_F(IscsiEndToEnd, OverflowIntoAGuardedBufferIsReturnedNotRetried) {
  // 512 bytes right before a page nothing may touch.
  const long page = sysconf(_SC_PAGESIZE);
  auto* map = static_cast<uint8_t*>(mmap(nullptr, size_t(2 * page), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
  ASSERT_NE(map, MAP_FAILED);
  ASSERT_EQ(mprotect(map + page, size_t(page), PROT_NONE), 0);
  // The buffer ends exactly where the page without access begins. One byte written past the
  // caller's 512 stops the test at once with a fault.
  uint8_t* buffer = map + page - 512;
  // Plain: the overflow comes back at once. Garbled first: the retry after the broken response
  // runs with the caller's 512 bytes, not the 1024 the broken response announced. Relogin: that
  // retry's login starts at another StatSN and ExpCmdSN, taken as they come.
  for (const char* arg : {"", "garbled-first", "relogin"}) {
    SCOPED_TRACE(*arg ? arg : "plain");
    ScriptedTarget target("overflow", arg);
    ASSERT_NE(target.Port(), 0);
    Configure(target.Port());
    ASSERT_EQ(Start(), EFI_SUCCESS);
    // The command asks for two blocks but gives room for one. The driver has to fill the 512
    // bytes, report 1024 as the length that was needed and leave the session usable. The last byte
    // is checked against the script's pattern: 511 * 7 = 3577, in one byte 249.
    Scsi r = Command(Rw10(0x28, 0, 2), 0, buffer, 512);
    EXPECT_EQ(r.status, EFI_BAD_BUFFER_SIZE);
    EXPECT_EQ(r.packet.InTransferLength, 1024u);
    EXPECT_EQ(buffer[511], uint8_t(511 * 7));
    // The session was kept: the next command fits.
    r = Command(Rw10(0x28, 0, 1), 0, buffer, 512);
    EXPECT_EQ(r.status, EFI_SUCCESS);
    EXPECT_EQ(r.packet.InTransferLength, 512u);
    EXPECT_EQ(Disconnect(), EFI_SUCCESS);
  }
  munmap(map, size_t(2 * page));
}

TEST_F(IscsiEndToEnd, TgtRestartedBetweenCommands) {
  Tgt tgt;
  ASSERT_TRUE(tgt.Ok());
  Capture capture(tgt.Port());
  ASSERT_TRUE(capture.Ready());
  Configure(tgt.Port());
  ASSERT_EQ(Start(), EFI_SUCCESS);
  std::vector<uint8_t> block(512);
  ASSERT_EQ(Command(Rw10(0x28, 0, 1), 0, block.data(), 512).status, EFI_SUCCESS);
  const long before = tgt.Nexus();
  // Gone: the command fails, the one new login is refused.
  tgt.Kill();
  EXPECT_EQ(Command(Rw10(0x28, 0, 1), 0, block.data(), 512).status, EFI_DEVICE_ERROR);
  // Back: the next command logs in again and succeeds.
  tgt.Launch();
  ASSERT_TRUE(tgt.Ok());
  // The driver does not log in again by itself when tgt is back. The next command makes it do so.
  EXPECT_FALSE(tgt.HasSession(kInitiator));
  // Another initiator's session first, so that the restarted tgt's next TSIH is not the one the
  // driver held: a login that offers the old TSIH is refused.
  int rc = -1;
  ::Run("iscsi-inq -i iqn.2026-12.test.bench:peer iscsi://127.0.0.1:" + std::to_string(tgt.Port()) + "/" + kTargetName + "/1",
        &rc);
  ASSERT_EQ(rc, 0);
  Scsi r = Command(Rw10(0x28, 0, 1), 0, block.data(), 512);
  EXPECT_EQ(r.status, EFI_SUCCESS);
  EXPECT_EQ(r.packet.InTransferLength, 512u);
  EXPECT_TRUE(tgt.HasSession(kInitiator)) << tgt.Show();
  const long after = tgt.Nexus();
  EXPECT_EQ(Disconnect(), EFI_SUCCESS);
  EXPECT_GT(before, 0);
  EXPECT_GT(after, 0);
  EXPECT_NE(after, before) << "a new session";
  // On the wire: each of the driver's logins asks for a new session (TSIH 0) and each ends with
  // its own TSIH.
  std::istringstream logins(
      capture.Fields("iscsi.opcode == 0x03 || iscsi.opcode == 0x23", {"iscsi.opcode", "iscsi.tsih", "iscsi.isid"}));
  // Collects the TSIHs that tgt gave to the driver. Two are expected, from the login at Start and
  // from the one after the restart; the attempt while tgt was down got no answer to count.
  std::vector<unsigned long> given;
  for (std::string opcode, tsih, isid; logins >> opcode >> tsih >> isid;) {
    // The ISID is the one Configure stores by default. The other initiator's login is in the same
    // capture and would add a third TSIH.
    if (isid != "80123456789a") continue;  // iscsi-inq's
    const unsigned long value = std::stoul(tsih, nullptr, 16);
    if (opcode == "0x03") {
      EXPECT_EQ(value, 0u) << "a login offered a TSIH";
    } else if (value != 0) {
      given.push_back(value);
    }
  }
  ASSERT_EQ(given.size(), 2u);
  EXPECT_NE(given[0], given[1]);
}

TEST_F(IscsiEndToEnd, UnreachableTargetEndsTheCommandAfterTheConnectLimit) {
  Tgt tgt;
  ASSERT_TRUE(tgt.Ok());
  Configure(tgt.Port());
  ASSERT_EQ(Start(), EFI_SUCCESS);
  tgt.Kill();
  // Its portal now drops every SYN: a listener there with its accept queue full.
  const int listener = socket(AF_INET, SOCK_STREAM, 0);
  const int one = 1;
  // The port was in use a moment ago, and connections of the killed tgtd may still linger on it.
  // Without this option the bind below could fail.
  setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sa.sin_port = htons(tgt.Port());
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ASSERT_EQ(listen(listener, 0), 0);
  std::vector<int> fillers;
  for (int i = 0; i < 2; ++i) {
    fillers.push_back(socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0));
    connect(fillers.back(), reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  std::vector<uint8_t> block(512);
  const uint64_t before = emu::NowNs();
  EXPECT_EQ(Command(Rw10(0x28, 0, 1), 0, block.data(), 512).status, EFI_DEVICE_ERROR);
  const uint64_t waited = emu::NowNs() - before;
  // The command carries a timeout of 10 s, yet it ends no sooner than the connect limit of 16 s:
  // the new connection has its own limit. The upper bound of 40 s leaves room for one attempt and
  // its clean-up, not for three.
  EXPECT_GE(waited, 16'000'000'000ull);
  EXPECT_LT(waited, 40'000'000'000ull);
  EXPECT_EQ(Disconnect(), EFI_SUCCESS);
  for (int fd : fillers) close(fd);
  close(listener);
}

TEST_F(IscsiEndToEnd, TgtsNopInsAreTakenWithinCommands) {
  Tgt tgt;
  ASSERT_TRUE(tgt.Ok());
  // A NOP-In every second; tgt gives up on a connection only after 100 unanswered.
  ASSERT_TRUE(tgt.Adm("--op update --mode target --tid 1 -n nop_interval -v 1"));
  ASSERT_TRUE(tgt.Adm("--op update --mode target --tid 1 -n nop_count -v 100"));
  Capture capture(tgt.Port());
  ASSERT_TRUE(capture.Ready());
  Configure(tgt.Port());
  ASSERT_EQ(Start(), EFI_SUCCESS);
  const long before = tgt.Nexus();
  ASSERT_NE(before, -1);
  std::vector<uint8_t> block(512);
  for (int i = 0; i < 2; ++i) {
    // With a NOP-In every second, about two pile up unread before each command, so the driver
    // meets them while it waits for the command's response.
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));  // NOP-Ins wait in the stream
    Scsi r = Command(Rw10(0x28, 0, 1), 0, block.data(), 512);
    EXPECT_EQ(r.status, EFI_SUCCESS);
  }
  // The same nexus number means the same login. If the driver had taken a NOP-In for an error and
  // logged in anew, the command could still succeed but the number would differ.
  EXPECT_EQ(tgt.Nexus(), before) << "the commands ran on the first login";
  EXPECT_EQ(Disconnect(), EFI_SUCCESS);
  const std::string nops = capture.Fields("iscsi.opcode == 0x20 || iscsi.opcode == 0x00", {"iscsi.opcode"});
  EXPECT_NE(nops.find("0x20"), std::string::npos) << "tgt sent no NOP-In";
  EXPECT_EQ(nops.find("0x00"), std::string::npos) << "a NOP-Out was sent";
}

// The bench with ACPI tables behind an ACPI 1.0 RSDP (RSDT only) and the NIC on PCI 01:03.2.
class IscsiBootTable : public IscsiEndToEnd {
 protected:
  // Boots the machine itself and does not call the base's SetUp, since the ACPI tables and the PCI
  // functions have to be there before the NIC and the driver. bs is set by hand for the same
  // reason. StartDriver then does the part that is common to the iSCSI fixtures.
  void SetUp() override {
    if (!HaveTgt()) GTEST_SKIP() << "tgt is not installed (tools/deps)";
    config_ = emu::MachineConfig{};
    emu::Boot(config_);
    bs = emu::BootServices();
    emu::AcpiConfig acpi;
    acpi.rsdpRevision = 0;
    acpi.oemId = "ISCSIT";
    acpi.oemTableId = "IBFTTEST";
    emu::InstallAcpiServices(acpi);
    // Function 2 is the NIC the test wants; function 0 is added because a device without it counts
    // as absent in a PCI scan.
    for (uint8_t fn : {0, 2}) {
      emu::PciFunction f;
      f.bus = 1;
      f.device = 3;
      f.function = fn;
      f.config.assign(256, 0);
      f.config[0] = 0x86, f.config[1] = 0x80, f.config[2] = 0x0E, f.config[3] = 0x10;  // a NIC's ids
      f.config[0x0B] = 0x02;                                                          // network controller
      f.config[0x0E] = 0x80;                                                          // multi-function
      emu::AddPciFunction(f);
    }
    emu::InstallPciRootBridge({});
    ASSERT_EQ(emu::InstallPciIoChildren(), 2u);
    EFI_HANDLE* handles = nullptr;
    UINTN count = 0;
    ASSERT_EQ(bs->LocateHandleBuffer(ByProtocol, &EFI_PCI_IO_PROTOCOL_GUID, nullptr, &count, &handles), EFI_SUCCESS);
    for (UINTN i = 0; i < count; ++i) {
      VOID* p = nullptr;
      bs->HandleProtocol(handles[i], &EFI_PCI_IO_PROTOCOL_GUID, &p);
      auto* io = static_cast<EFI_PCI_IO_PROTOCOL*>(p);
      UINTN seg = 0, bus = 0, dev = 0, fn = 0;
      io->GetLocation(io, &seg, &bus, &dev, &fn);
      // Only the path of function 2 is wanted. Its nodes are copied without the end node, so that
      // the NIC's own node can follow them; that is what ties the NIC to its PCI location.
      if (fn != 2) continue;
      bs->HandleProtocol(handles[i], &EFI_DEVICE_PATH_PROTOCOL_GUID, &p);
      for (auto* n = static_cast<const uint8_t*>(p); n[0] != END_DEVICE_PATH_TYPE; n += n[2] | n[3] << 8)
        nicConfig.parentPath.insert(nicConfig.parentPath.end(), n, n + (n[2] | n[3] << 8));
    }
    bs->FreePool(handles);
    ASSERT_FALSE(nicConfig.parentPath.empty());
    // The rest as for every iSCSI test, on the machine booted here.
    StartDriver(&wire);
  }
  // The driver goes first, then its children are counted, then the second NIC's services and both
  // NICs, and only then the PCI and ACPI parts the first NIC's path was taken from. emu::Shutdown
  // ends what emu::Boot began in SetUp. After a skip bs is null and there is nothing to undo.
  void TearDown() override {
    if (bs == nullptr) return;
    if (image) {
      EXPECT_EQ(bs->UnloadImage(image), EFI_SUCCESS);
      EXPECT_EQ(emu::ShutdownTcp4(), 0u) << "TCP4 children left";
    }
    if (dhcp) {
      EXPECT_EQ(dhcp->LiveChildren(), 0u) << "DHCP4 children left";
    }
    dhcp.reset();
    mnp.reset();
    second.reset();
    nic.reset();
    emu::RemovePciIoChildren();
    emu::RemovePciRootBridges();
    emu::ClearPciFunctions();
    emu::RemoveAcpiServices();
    emu::Shutdown();
  }
  // The one iBFT installed, decoded; an error when there is none or more than one.
  iscsi_testing::IbftFields Table() {
    // More than one table would mean that an update did not remove the old one. Both that and a
    // missing table come back as text in error, so that tests can compare it with "" before they
    // read any field.
    const auto tables = emu::AcpiTablesOf("iBFT");
    if (tables.size() != 1) {
      iscsi_testing::IbftFields f;
      f.error = std::to_string(tables.size()) + " iBFT tables";
      return f;
    }
    return iscsi_testing::DecodeIbft(tables[0]);
  }
  // Declared before second, which keeps a pointer to it, and so destroyed after it.
  DhcpServerWire server;  // the second NIC's wire
  std::unique_ptr<emu::net::Nic> second;
  std::unique_ptr<emu::net::ManagedNetworkService> mnp;
  std::unique_ptr<emu::net::Dhcp4Service> dhcp;
};

TEST_F(IscsiBootTable, TwoStartedNicsAndNoneAfterTheLastStop) {
  Tgt tgt;
  ASSERT_TRUE(tgt.Ok());
  ASSERT_TRUE(tgt.Adm("--op new --mode account --user initiator-user --password initiator-secret"));
  ASSERT_TRUE(tgt.Adm("--op bind --mode account --tid 1 --user initiator-user"));
  ASSERT_TRUE(tgt.Adm("--op new --mode account --user target-user --password target-secret1"));
  ASSERT_TRUE(tgt.Adm("--op bind --mode account --tid 1 --user target-user --outgoing"));
  emu::net::NicConfig other;
  other.mac = {0x52, 0x54, 0x00, 0xAB, 0xCD, 0xEF};
  other.vlanId = 7;
  second = std::make_unique<emu::net::Nic>(other, &server);
  ASSERT_NE(emu::AddTcp4Service(second->Handle()), nullptr);
  mnp = std::make_unique<emu::net::ManagedNetworkService>(second->Handle(), second->Snp());
  dhcp = std::make_unique<emu::net::Dhcp4Service>(second->Handle());
  // The root path is of no use for iSCSI, which does not matter: the target is in the record and
  // only the address comes from this lease.
  server.offers = {{{127, 0, 0, 9}, "nfs:127.0.0.1:/root"}};

  // The two NICs use one initiator name and one target, so they get different ISIDs, 0x01 and 0x02
  // in the last byte. With the same one, tgt would take the second login as a replacement of the
  // first session.
  Configure(tgt.Port(), Auth(1, "initiator-user", "initiator-secret"), 1, 0, 0x01);
  ASSERT_EQ(Start(), EFI_SUCCESS);
  iscsi_testing::IbftFields f = Table();
  ASSERT_EQ(f.error, "");
  EXPECT_EQ(f.nics.size(), 1u);
  // From here on Configure writes the records of the second NIC, whose VLAN 7 appears as 0007 in
  // the name. Start and Disconnect do not follow macName and need its handle.
  macName = u"52-54-00-AB-CD-EF\\0007";
  // The second from DHCP.
  Configure(tgt.Port(), Auth(2, "initiator-user", "initiator-secret", "target-user", "target-secret1"), 1, 1, 0x02);
  ASSERT_EQ(Start(second->Handle()), EFI_SUCCESS);

  f = Table();
  ASSERT_EQ(f.error, "");
  EXPECT_EQ(f.oemId, "ISCSIT");  // from the RSDT, the RSDP being of revision 0
  EXPECT_EQ(f.oemTableId, "IBFTTEST");
  EXPECT_EQ(f.initiatorName, kInitiator);
  ASSERT_EQ(f.nics.size(), 2u);
  ASSERT_EQ(f.targets.size(), 2u);
  // Handles in creation order: the PCI NIC first.
  EXPECT_EQ(f.nics[0].mac, "52:54:00:12:34:56");
  // Bus, device and function in one number: bus 1 gives 0x100, device 3 shifted by three bits
  // 0x18, and function 2 the rest, together 0x11A. The second NIC has no PCI path and so shows 0.
  EXPECT_EQ(f.nics[0].pci, 0x011Au);
  EXPECT_EQ(f.nics[0].vlan, 0);
  EXPECT_EQ(f.nics[1].mac, "52:54:00:ab:cd:ef");
  EXPECT_EQ(f.nics[1].pci, 0u);
  EXPECT_EQ(f.nics[1].vlan, 7);
  for (const auto& n : f.nics) {
    EXPECT_EQ(n.ip, "127.0.0.1");
    EXPECT_EQ(n.prefix, 8);
  }
  EXPECT_EQ(f.nics[0].origin, 1);  // manual
  EXPECT_EQ(f.nics[0].dhcp, "0.0.0.0");
  EXPECT_EQ(f.nics[0].dns1, "0.0.0.0");
  EXPECT_EQ(f.nics[1].origin, 3);  // DHCP, with the lease's servers
  EXPECT_EQ(f.nics[1].dhcp, "127.0.0.9");
  EXPECT_EQ(f.nics[1].dns1, "127.0.0.53");
  EXPECT_EQ(f.nics[1].dns2, "127.0.0.54");
  for (const auto& t : f.targets) {
    EXPECT_EQ(t.ip, "127.0.0.1");
    EXPECT_EQ(t.port, tgt.Port());
    EXPECT_EQ(t.name, kTargetName);
    EXPECT_EQ(t.lun[1], 1);
    EXPECT_EQ(t.chapName, "initiator-user");
    EXPECT_EQ(t.chapSecret, "initiator-secret");
  }
  EXPECT_EQ(f.targets[0].chapType, 1);
  EXPECT_EQ(f.targets[0].reverseName, "");
  EXPECT_EQ(f.targets[1].chapType, 2);
  EXPECT_EQ(f.targets[1].reverseName, "target-user");
  EXPECT_EQ(f.targets[1].reverseSecret, "target-secret1");

  // The operating system's reader: Linux's iBFT driver in Debian's cloud kernel under QEMU.
  const std::string file = WriteTemp(emu::AcpiTablesOf("iBFT")[0]);
  // Hands the table's bytes to a script that boots the kernel and prints what its driver read.
  // This finds errors that our own decoder would share with the code that writes the table.
  int rc = -1;
  const std::string shown = RunHost(std::string(FW_SOURCE_DIR "tests/network/ibft_kernel.sh ") + file +
                                        " " FW_SOURCE_DIR "build/deps/kernel",
                                    &rc);
  unlink(file.c_str());
  ASSERT_EQ(rc, 0) << "the kernel is needed (tools/deps fetches it)\n" << shown;
  const std::string port = std::to_string(tgt.Port());
  for (const std::string& line :
       {"initiator/initiator-name=" + std::string(kInitiator), std::string("ethernet0/mac=52:54:00:12:34:56"),
        std::string("ethernet0/ip-addr=127.0.0.1"), std::string("ethernet0/prefix-len=8"), std::string("ethernet0/origin=1"),
        std::string("ethernet1/mac=52:54:00:ab:cd:ef"), std::string("ethernet1/vlan=7"), std::string("ethernet1/origin=3"),
        std::string("ethernet1/dhcp=127.0.0.9"), std::string("ethernet1/primary-dns=127.0.0.53"),
        std::string("ethernet1/secondary-dns=127.0.0.54"),
        "target0/target-name=" + std::string(kTargetName), "target0/port=" + port, std::string("target0/lun=01000000"),
        std::string("target0/ip-addr=127.0.0.1"), std::string("target0/chap-type=1"),
        std::string("target0/chap-name=initiator-user"), std::string("target0/chap-secret=initiator-secret"),
        std::string("target1/nic-assoc=1"), std::string("target1/chap-type=2"), std::string("target1/rev-chap-name=target-user"),
        std::string("target1/rev-chap-name-secret=target-secret1"), std::string("acpi_header/oem_table_id=IBFTTEST")})
    EXPECT_NE(shown.find("IBFT " + line + "\n"), std::string::npos) << line << "\n" << shown;
  // The kernel must not show the field at all here, while for target1 the loop above demanded it.
  EXPECT_EQ(shown.find("target0/rev-chap-name="), std::string::npos) << "one-way CHAP has no reverse name";

  // Each Stop replaces the table; the last leaves none.
  EXPECT_EQ(Disconnect(), EFI_SUCCESS);
  f = Table();
  ASSERT_EQ(f.error, "");
  ASSERT_EQ(f.nics.size(), 1u);
  // The remaining entry has to be the second NIC with its own MAC, so the table was built again
  // from the sessions still up and not merely cut short.
  EXPECT_EQ(f.nics[0].mac, "52:54:00:ab:cd:ef");
  EXPECT_EQ(Disconnect(second->Handle()), EFI_SUCCESS);
  EXPECT_TRUE(emu::AcpiTablesOf("iBFT").empty());
}

}  // namespace
