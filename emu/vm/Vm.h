// The runner of the bench: its command line, finding the image to start, and one run of the
// machine with the standard device set. Main.cpp is the `vm` executable; tests drive RunVm
// (or TestMachine.h) in-process.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "emu/console/Screen.h"
#include "emu/core/Machine.h"

namespace emu {

// A NIC on a persistent TAP device inside a network namespace (--nic).
struct VmNicOption {
  std::string ns, dev;
  std::array<uint8_t, 6> mac{0x52, 0x54, 0x00, 0x12, 0x34, 0x56};
  uint32_t mtu = 1500;
  uint16_t vlan = 0;
  bool pci = false;  // the NIC is PCI function pciBus:pciDevice.pciFunction (segment 0)
  uint8_t pciBus = 0, pciDevice = 0, pciFunction = 0;
  bool tftp = true;  // the bench's MTFTP4 on the NIC ("tftp=off": none)
  bool ip6 = true;   // the bench's IPv6 loopback service on the NIC ("ip6=off": none)
};

struct VmOptions {
  std::vector<std::string> fsDirs;  // volumes, in order
  uint64_t fsCapacity = 0;          // bytes each volume models; 0: the bench's default
  // The USB strings (manufacturer, product, serial) of volume i's stick, given by --fs-usb
  // after its --fs; shorter than fsDirs when the later volumes have none.
  std::vector<std::array<std::string, 3>> fsUsb;
  std::vector<std::string> disks;   // block devices, in order
  std::vector<std::string> fvFiles; // firmware volumes, their drivers started
  unsigned serialPorts = 0;          // UARTs on pseudo-terminals (their paths go to stderr)
  std::vector<std::string> pciDumps;  // PCI functions as lspci hex dumps; any: root bridges and CPU I/O 2
  std::string acpiDumpDir;           // where the ACPI tables are written at the end; empty: nowhere
  std::vector<std::string> smbiosFiles;  // SMBIOS table files in dmidecode's dump layout, in order
  std::string varsFile;
  std::string stateDir;             // the default volume and store; empty: vm-state in the build
  std::string image = "Shell";      // a deliverable's name or a path
  std::string args;                 // load options
  bool pe = false;                  // run the firmware build's PE32+ image of a deliverable
  std::string peDir;                // where to look for it (searched recursively)
  std::string imageDir;             // where host images are; empty: beside the vm executable
  bool keysGiven = false;
  std::string keys;                 // the key script itself (an @FILE already read)
  std::string screenFile, logFile, pngFile;
  std::vector<std::string> fontFiles;  // PSF fonts of the picture, in order; none: the default ones
  std::optional<TimeMode> time;     // default: virtual with --keys or without a terminal
  uint32_t mode = 0;
  std::array<uint64_t, 2> pointerResolution{8, 8};  // counts per millimetre, X and Y
  uint64_t timerSeed = 0;           // nonzero: the seeded clock (MachineConfig::timerSeed)
  uint64_t failAlloc = 0;           // the n-th allocation of the run fails (0: none)
  bool failRandom = false;          // allocations fail at failRate, in the sequence of failSeed
  uint64_t failSeed = 0;
  double failRate = 0;
  std::vector<VmNicOption> nics;      // in order
  uint64_t dhcp4AfterMs = 0;         // nonzero: the NICs' DHCP4 service is installed that late
  std::vector<std::string> drivers; // names or paths, started in order before the image
  std::vector<std::string> dispatch; // names or paths the DXE services' Dispatch starts, in order
  bool readyToBoot = false;         // signal ready-to-boot before the image starts, as a boot manager does
  bool help = false;
};

// False with a message for a bad command line.
bool ParseVmArgs(int argc, const char* const* argv, VmOptions* options, std::string* error);
std::string VmUsage();                 // --help, from the option table
std::vector<std::string> VmOptionNames();  // every option the parser knows

// False with a message naming the first volume directory, disk or font file that is not there.
bool CheckVmFiles(const VmOptions& options, std::string* error);

// The host file to run: a path as given, a deliverable's .so from the image directory, or
// with pe its .efi from the firmware build. Empty with a message when there is none.
std::string FindImage(const VmOptions& options, const std::string& vmExecutable, std::string* error);

// The status's name ("EFI_NOT_FOUND"), or an empty string for an unknown value.
const char* StatusName(EFI_STATUS status);

// How the host's side of the run looks: a terminal or not, and whether the console's lines
// go to the host's stdout and stderr.
struct VmHost {
  bool stdinIsTerminal = false;
  bool stdoutIsTerminal = false;
  bool echo = false;
};

// The exit status of a run in which the code under test broke a UEFI or PI rule, whatever else
// happened.
constexpr int kRuleBrokenExit = 3;

struct VmOutcome {
  int exitCode = 1;
  std::string message;         // for stderr; empty when there is nothing to say
  RunResult run;
  PowerOffRecord powerOff;
  Screen screen;               // the console at the end
  std::string log;
  std::vector<BrokenRule> rulesBroken;
  uint64_t allocations = 0;        // made while the image ran, failed ones included
  uint64_t failedAllocations = 0;  // of them, failed by --fail-alloc or --fail-alloc-seed
};

VmOutcome RunVm(const VmOptions& options, const std::string& imagePath, const VmHost& host);


}  // namespace emu
