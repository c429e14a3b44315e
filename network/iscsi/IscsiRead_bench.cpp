// 256 MiB of sequential 64 KiB READ(10)s through the driver's pass-thru protocol from tgt on
// loopback, next to libiscsi's iscsi-perf reading the same LUN one 64 KiB request at a time
// (-m 1 -b 128; stopped with SIGINT after 5 s, its average taken). Real time. Needs tgt and
// iscsi-perf (otherwise it says so and reports nothing).
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "emu/core/Machine.h"
#include "emu/forms/Forms.h"
#include "emu/hii/Hii.h"
#include "emu/net/Net.h"
#include "emu/tcp/Tcp.h"
#include "network/iscsi/IscsiInternal.h"
#include "tools/benchlib/Bench.h"
#include "uefi/Protocol/ExtScsiPassThru.h"
#include "uefi/Protocol/IscsiInitiatorName.h"

namespace {

// The same name goes into tgt's target, our driver's configuration record and the peer's URL, so
// all three ends agree only while they share it.
constexpr const char* kTarget = "iqn.2026-12.test.bench:perf";
// 65536 bytes are 128 blocks of 512, which is also the -b 128 handed to iscsi-perf. Change both
// together, and keep the total a multiple of it: 256 MiB makes 4096 requests.
constexpr uint32_t kChunk = 65536;

// Runs cmd through the shell and collects its text up to end of file. If popen fails, rc is left
// as the caller had it, so main starts it at -1 before the first call.
std::string Output(const std::string& cmd, int* rc = nullptr) {
  std::string out;
  FILE* p = popen((cmd + " 2>&1").c_str(), "r");
  if (p == nullptr) return out;
  char buf[4096];
  for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  // pclose waits for the command and yields its status; a command killed by a signal has no exit
  // code and counts as -1.
  const int status = pclose(p);
  if (rc) *rc = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return out;
}

// Seconds for our 256 MiB, negative on failure.
double OurSeconds(uint16_t port, uint64_t bytes) {
  emu::MachineConfig config;
  config.time = emu::TimeMode::Real;
  emu::Boot(config);
  double seconds = -1;
  {
    // The wire and the NIC live in this inner block so that they are destroyed before
    // emu::Shutdown() below.
    emu::net::MemoryWire wire;
    emu::net::Nic nic(emu::net::NicConfig{}, &wire);
    EFI_BOOT_SERVICES* bs = emu::BootServices();
    EFI_HANDLE image = nullptr;
    EFI_ISCSI_INITIATOR_NAME_PROTOCOL* names = nullptr;
    std::string name = "iqn.2026-12.test.bench:initiator";
    // The size passed to Set counts the terminating NUL.
    UINTN size = name.size() + 1;
    IscsiSessionConfigRecord c{};
    c.Enabled = 1;
    const UINT8 local[4] = {127, 0, 0, 1}, mask[4] = {255, 0, 0, 0};
    std::memcpy(c.LocalIp, local, 4);
    std::memcpy(c.SubnetMask, mask, 4);
    std::memcpy(c.TargetIp, local, 4);
    c.TargetPort = port;
    std::strcpy(c.TargetName, kTarget);
    c.BootLun[1] = 1;
    c.IsId[0] = 0x80;
    IscsiAuthConfigRecord auth{};
    // Both records go under one variable name, a MAC address as text, and are told apart by their
    // GUIDs.
    auto set = [](const EFI_GUID* guid, void* data, size_t n) {
      return emu::SystemTable()->RuntimeServices->SetVariable(
                 const_cast<CHAR16*>(u"52-54-00-12-34-56"), const_cast<EFI_GUID*>(guid),
                 EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS, n, data) == EFI_SUCCESS;
    };
    EFI_HANDLE* handles = nullptr;
    UINTN count = 0;
    VOID* p = nullptr;
    emu::InstallHiiServices();
    emu::InstallFormsServices();
    // The first step that fails skips the rest and leaves seconds at -1. The initiator name and
    // both variables are written before ConnectController, so they exist when the driver is
    // connected to the NIC.
    if (emu::AddTcp4Service(nic.Handle()) != nullptr &&
        emu::LoadImageFromHostFile(FW_IMAGE_DIR "/IscsiClient.so", emu::BenchImageHandle(), &image) == EFI_SUCCESS &&
        bs->StartImage(image, nullptr, nullptr) == EFI_SUCCESS &&
        bs->HandleProtocol(image, &EFI_ISCSI_INITIATOR_NAME_PROTOCOL_GUID, &p) == EFI_SUCCESS &&
        (names = static_cast<EFI_ISCSI_INITIATOR_NAME_PROTOCOL*>(p)) != nullptr &&
        names->Set(names, &size, name.data()) == EFI_SUCCESS &&
        set(&EFI_ISCSI_INITIATOR_NAME_PROTOCOL_GUID, &c, sizeof c) && set(&ISCSI_AUTH_VARIABLE_GUID, &auth, sizeof auth) &&
        bs->ConnectController(nic.Handle(), nullptr, nullptr, FALSE) == EFI_SUCCESS &&
        bs->LocateHandleBuffer(ByProtocol, &EFI_EXT_SCSI_PASS_THRU_PROTOCOL_GUID, nullptr, &count, &handles) == EFI_SUCCESS &&
        bs->HandleProtocol(handles[0], &EFI_EXT_SCSI_PASS_THRU_PROTOCOL_GUID, &p) == EFI_SUCCESS) {
      auto* pt = static_cast<EFI_EXT_SCSI_PASS_THRU_PROTOCOL*>(p);
      std::vector<uint8_t> buffer(kChunk);
      UINT8 target[16] = {};
      const UINT8 lunBytes[8] = {0, 1};
      // PassThru takes the LUN as eight bytes in memory order, so they are copied in rather than
      // computed; the 1 in the second byte matches BootLun[1] above.
      UINT64 lun = 0;
      std::memcpy(&lun, lunBytes, 8);
      auto read = [&](uint32_t lba) {
        // LBA and block count are big-endian. The last request of 256 MiB starts at LBA 524160
        // (0x7FF80), giving 00 07 FF 80, and the count 128 gives 00 80.
        UINT8 cdb[10] = {0x28, 0, UINT8(lba >> 24), UINT8(lba >> 16), UINT8(lba >> 8), UINT8(lba), 0, UINT8((kChunk / 512) >> 8),
                         UINT8(kChunk / 512), 0};
        EFI_EXT_SCSI_PASS_THRU_SCSI_REQUEST_PACKET packet{};
        // The unit is 100 ns, so this allows 10 seconds.
        packet.Timeout = 100'000'000;
        packet.Cdb = cdb;
        packet.CdbLength = 10;
        packet.InDataBuffer = buffer.data();
        packet.InTransferLength = kChunk;
        // Both checks are needed: the first covers the transport, the second the SCSI status,
        // where 0 is GOOD.
        return pt->PassThru(pt, target, lun, &packet, nullptr) == EFI_SUCCESS && packet.TargetStatus == 0;
      };
      read(0);  // the unit attention of tgt's start
      bool ok = true;
      seconds = bench::BestSeconds(
          [&] {
            // ok is shared by all repetitions, so after one failed read the later ones end at
            // once.
            for (uint64_t at = 0; ok && at < bytes; at += kChunk) ok = read(uint32_t(at / 512));
          },
          bench::Quick() ? 1 : 3);
      // A run cut short by a failed read would otherwise pass for a very fast one.
      if (!ok) seconds = -1;
    }
    if (handles != nullptr) bs->FreePool(handles);
    if (image != nullptr) bs->UnloadImage(image);
    emu::ShutdownTcp4();
  }
  emu::Shutdown();
  return seconds;
}

// iscsi-perf's average request rate over 5 s, as seconds for the same bytes.
double PeerSeconds(uint16_t port, uint64_t bytes) {
  const std::string url = "iscsi://127.0.0.1:" + std::to_string(port) + "/" + kTarget + "/1";
  const std::string out = Output("timeout -s INT " + std::string(bench::Quick() ? "2" : "5") +
                                 " iscsi-perf -i iqn.2026-12.test.bench:peer -m 1 -b 128 " + url);
  // The last report in the output is taken. The 13 added below is the length of the searched text,
  // so atof starts at the number.
  const size_t at = out.rfind("iops average ");
  if (at == std::string::npos) return -1;
  const double iops = std::atof(out.c_str() + at + 13);
  // Example: 4096 requests at 8192 per second make 0.5 s. Text that atof can't read gives 0 and so
  // counts as a failure.
  return iops > 0 ? double(bytes / kChunk) / iops : -1;
}

}  // namespace

int main() {
  int rc = -1;
  Output("command -v tgtd tgtadm iscsi-perf", &rc);
  if (rc != 0) {
    std::printf("iscsi_read: tgt or iscsi-perf not installed (tools/deps); nothing measured\n");
    return 0;
  }
  const uint64_t bytes = 256ull << 20;
  const std::string lun = "/tmp/iscsi-read-bench-" + std::to_string(getpid()) + ".img";
  Output("truncate -s " + std::to_string(bytes) + " " + lun);
  // File name and both ports derive from the process id, which keeps parallel runs apart. Process
  // 12345 gets port 32345 and control port 15345.
  const uint16_t port = uint16_t(20000 + getpid() % 20000);
  const std::string control = std::to_string(3000 + getpid() % 20000);
  const pid_t tgtd = fork();
  if (tgtd == 0) {
    // If the benchmark dies before its kill() below, the kernel ends tgtd too.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    freopen("/dev/null", "w", stdout);
    freopen("/dev/null", "w", stderr);
    const std::string portal = "portal=127.0.0.1:" + std::to_string(port);
    execlp("tgtd", "tgtd", "-f", "-C", control.c_str(), "--iscsi", portal.c_str(), nullptr);
    // Reached only when execlp fails. _exit skips the parent's exit handlers and stdio buffers,
    // which the fork duplicated.
    _exit(127);
  }
  const std::string adm = "tgtadm -C " + control + " --lld iscsi ";
  // tgtd needs a moment before it answers on its control port; the sleeps add up to 5 s at most.
  for (int i = 0; i < 100; ++i) {
    Output(adm + "--op show --mode target", &rc);
    if (rc == 0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // Joined with &&, so rc is 0 only if target, logical unit and binding were all made.
  Output(adm + "--op new --mode target --tid 1 -T " + kTarget + " && " + adm +
             "--op new --mode logicalunit --tid 1 --lun 1 -b " + lun + " && " + adm + "--op bind --mode target --tid 1 -I ALL",
         &rc);
  const double ours = rc == 0 ? OurSeconds(port, bytes) : -1;
  const double peer = rc == 0 ? PeerSeconds(port, bytes) : -1;
  // waitpid reaps tgtd, so it is gone before its backing file is removed.
  kill(tgtd, SIGKILL);
  waitpid(tgtd, nullptr, 0);
  std::remove(lun.c_str());
  if (ours < 0 || peer < 0) {
    std::printf("iscsi_read: a run failed (ours %.3f, peer %.3f)\n", ours, peer);
    return 1;
  }
  bench::Report("iscsi_read", ours, peer);
  return 0;
}
