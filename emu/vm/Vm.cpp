/*
 * Turns command-line options into one complete run of an emulated UEFI machine. ParseVmArgs feeds
 * the arguments through the kOptions table, CheckVmFiles reports unusable files before a boot, and
 * FindImage maps a deliverable's name to a host file. RunVm then boots, installs devices, starts
 * drivers and the image, tears everything down and composes message and exit code. One error
 * string steers its set-up: once filled, the remaining installs are skipped, yet the tear-down
 * still runs. Screen, log and counters are copied into the outcome before the parts that hold them
 * are removed.
 */
#include "emu/vm/Vm.h"

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdlib>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "emu/console/Console.h"
#include "emu/console/KeyScript.h"
#include "emu/console/Png.h"
#include "emu/platform/Platform.h"
#include "emu/runtime/Runtime.h"
#include "emu/storage/Storage.h"
#include "emu/forms/Forms.h"
#include "emu/fv/FirmwareVolume.h"
#include "emu/hii/Hii.h"
#include "emu/vm/Network.h"
#include "emu/io/CpuIo.h"
#include "emu/io/Decompress.h"
#include "emu/io/Serial.h"
#include "emu/acpi/Acpi.h"
#include "emu/bootmgr/BootBench.h"
#include "uefi/Protocol/LoadedImage.h"
#include "emu/io/Smbios.h"
#include "emu/pci/Pci.h"

namespace emu {
namespace {

namespace fs = std::filesystem;

// Installs one volume file and starts its drivers; an empty text, or what went wrong.
std::string AddFirmwareVolumeFile(const std::string& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return "vm: --fv " + file + ": cannot read it";
  // Stream buffer iterators deliver raw bytes, white space included. The extra parentheses keep
  // the line from being parsed as a function declaration.
  std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), {});
  std::string why;
  EFI_HANDLE volume = InstallFirmwareVolume(bytes, &why);
  // The null test comes first, so StartVolumeDrivers never sees a null handle. A volume whose
  // drivers fail stays installed until RunVm calls RemoveFirmwareVolumes.
  if (volume == nullptr || !StartVolumeDrivers(volume, &why)) return "vm: --fv " + file + ": " + why;
  return {};
}

struct StatusNameEntry {
  EFI_STATUS status;
  const char* name;
};
// StatusName searches this from top to bottom. A status without an entry still prints, as its
// hexadecimal value alone.
constexpr StatusNameEntry kStatusNames[] = {
    {EFI_SUCCESS, "EFI_SUCCESS"},
    {EFI_LOAD_ERROR, "EFI_LOAD_ERROR"},
    {EFI_INVALID_PARAMETER, "EFI_INVALID_PARAMETER"},
    {EFI_UNSUPPORTED, "EFI_UNSUPPORTED"},
    {EFI_BAD_BUFFER_SIZE, "EFI_BAD_BUFFER_SIZE"},
    {EFI_BUFFER_TOO_SMALL, "EFI_BUFFER_TOO_SMALL"},
    {EFI_NOT_READY, "EFI_NOT_READY"},
    {EFI_DEVICE_ERROR, "EFI_DEVICE_ERROR"},
    {EFI_WRITE_PROTECTED, "EFI_WRITE_PROTECTED"},
    {EFI_OUT_OF_RESOURCES, "EFI_OUT_OF_RESOURCES"},
    {EFI_VOLUME_CORRUPTED, "EFI_VOLUME_CORRUPTED"},
    {EFI_VOLUME_FULL, "EFI_VOLUME_FULL"},
    {EFI_NO_MEDIA, "EFI_NO_MEDIA"},
    {EFI_MEDIA_CHANGED, "EFI_MEDIA_CHANGED"},
    {EFI_NOT_FOUND, "EFI_NOT_FOUND"},
    {EFI_ACCESS_DENIED, "EFI_ACCESS_DENIED"},
    {EFI_NO_RESPONSE, "EFI_NO_RESPONSE"},
    {EFI_NO_MAPPING, "EFI_NO_MAPPING"},
    {EFI_TIMEOUT, "EFI_TIMEOUT"},
    {EFI_NOT_STARTED, "EFI_NOT_STARTED"},
    {EFI_ALREADY_STARTED, "EFI_ALREADY_STARTED"},
    {EFI_ABORTED, "EFI_ABORTED"},
    {EFI_ICMP_ERROR, "EFI_ICMP_ERROR"},
    {EFI_TFTP_ERROR, "EFI_TFTP_ERROR"},
    {EFI_PROTOCOL_ERROR, "EFI_PROTOCOL_ERROR"},
    {EFI_INCOMPATIBLE_VERSION, "EFI_INCOMPATIBLE_VERSION"},
    {EFI_SECURITY_VIOLATION, "EFI_SECURITY_VIOLATION"},
    {EFI_CRC_ERROR, "EFI_CRC_ERROR"},
    {EFI_END_OF_MEDIA, "EFI_END_OF_MEDIA"},
    {EFI_END_OF_FILE, "EFI_END_OF_FILE"},
    {EFI_INVALID_LANGUAGE, "EFI_INVALID_LANGUAGE"},
    {EFI_COMPROMISED_DATA, "EFI_COMPROMISED_DATA"},
    {EFI_IP_ADDRESS_CONFLICT, "EFI_IP_ADDRESS_CONFLICT"},
    {EFI_HTTP_ERROR, "EFI_HTTP_ERROR"},
    {EFI_WARN_UNKNOWN_GLYPH, "EFI_WARN_UNKNOWN_GLYPH"},
    {EFI_WARN_DELETE_FAILURE, "EFI_WARN_DELETE_FAILURE"},
    {EFI_WARN_WRITE_FAILURE, "EFI_WARN_WRITE_FAILURE"},
    {EFI_WARN_BUFFER_TOO_SMALL, "EFI_WARN_BUFFER_TOO_SMALL"},
    {EFI_WARN_STALE_DATA, "EFI_WARN_STALE_DATA"},
    {EFI_WARN_FILE_SYSTEM, "EFI_WARN_FILE_SYSTEM"},
    {EFI_WARN_RESET_REQUIRED, "EFI_WARN_RESET_REQUIRED"},
};

// Indexed by the numeric reset type, 0 to 3. RunVm guards the index with a literal 4, so a new
// name here needs that bound raised as well.
constexpr const char* kResetNames[] = {"cold", "warm", "shutdown", "platform-specific"};

// Power-off reasons that are a normal end of a run.
constexpr const char* kCleanPowerOffs[] = {"key script used up", "Ctrl-] on the terminal"};

// EFI_NOT_FOUND becomes "EFI_NOT_FOUND (0x800000000000000E)": the top bit marks an error and the
// low part is the code, 14.
std::string StatusText(EFI_STATUS status) {
  char hex[32];
  snprintf(hex, sizeof hex, "0x%016" PRIX64, uint64_t(status));
  const char* name = StatusName(status);
  return *name ? std::string(name) + " (" + hex + ")" : std::string(hex);
}

// Fails only when the file cannot be opened, and then leaves *text untouched. An empty file is a
// success with empty text.
bool ReadFile(const std::string& path, std::string* text) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream s;
  s << in.rdbuf();
  *text = s.str();
  return true;
}

// Accepts exactly one digit below kTextModeCount: with a count of 3, "2" passes while "3", "02"
// and an empty value do not. *mode changes only on success.
bool ParseMode(const std::string& v, uint32_t* mode) {
  if (v.size() != 1 || v[0] < '0' || v[0] >= char('0' + kTextModeCount)) return false;
  *mode = uint32_t(v[0] - '0');
  return true;
}

using Setter = bool (*)(VmOptions* o, const std::string& v, std::string* error);
// The one table of options: the parser, `vm --help` and the README's table all follow it.
struct OptionSpec {
  // Holds the leading dashes and is compared whole, so abbreviated options are not recognised.
  const char* name;
  // When false, the setter gets an empty string and a value given with '=' is refused.
  bool takesValue;
  // Stores the value and returns true, or fills *error and returns false. The lambdas capture
  // nothing, which lets them turn into plain function pointers in a constexpr table.
  Setter set;
  const char* value = nullptr;  // what the value is, for --help ("DIR")
  const char* help = nullptr;   // one line for --help
};
// The order here is the order of the help text. Repeatable options append to a list or count up,
// while for the others the last one on the command line wins.
constexpr OptionSpec kOptions[] = {
    {"--image", true, [](VmOptions* o, const std::string& v, std::string*) { o->image = v; return true; },
     "NAME|PATH", "the image to start (default Shell): a deliverable's name or a file"},
    {"--args", true, [](VmOptions* o, const std::string& v, std::string*) { o->args = v; return true; }, "TEXT",
     "its load options"},
    {"--pe", false, [](VmOptions* o, const std::string&, std::string*) { o->pe = true; return true; }, nullptr,
     "run the deliverable's PE32+ file from the firmware build"},
    {"--pe-dir", true, [](VmOptions* o, const std::string& v, std::string*) { o->peDir = v; return true; }, "DIR",
     "where to look for it (default: the firmware build beside this one)"},
    {"--image-dir", true, [](VmOptions* o, const std::string& v, std::string*) { o->imageDir = v; return true; },
     "DIR", "where the host images are (default: the build's images/ beside vm)"},
    {"--fs", true, [](VmOptions* o, const std::string& v, std::string*) { o->fsDirs.push_back(v); return true; },
     "DIR", "a volume served from a host directory (repeatable; default: the state's volume)"},
    {"--fs-usb", true,
     [](VmOptions* o, const std::string& v, std::string* error) {
       std::array<std::string, 3> strings;
       // Counts the commas seen and so also names the string being filled. "A,,C" gives "A", ""
       // and "C" and ends at 2. A third comma makes it 3, which leaves the loop before strings[3]
       // could be touched and fails the check below.
       size_t field = 0;
       for (char c : v) {
         if (c != ',') strings[field].push_back(c);
         else if (++field == strings.size()) break;
       }
       const bool any = !strings[0].empty() || !strings[1].empty() || !strings[2].empty();
       // Needs a preceding --fs to attach to, exactly two commas, and at least one string with
       // text, so ",," is refused.
       if (o->fsDirs.empty() || field != 2 || !any) {
         *error = "--fs-usb takes MANUFACTURER,PRODUCT,SERIAL (one may be empty) after an --fs, not '" + v + "'";
         return false;
       }
       // Brings fsUsb up to the length of fsDirs, so equal indexes mean the same volume. After
       // --fs a --fs b --fs-usb M,P,S, entry 0 is three empty strings and entry 1 holds the
       // values.
       o->fsUsb.resize(o->fsDirs.size());
       o->fsUsb.back() = strings;
       return true;
     },
     "M,P,S", "the USB strings of the stick of the --fs before it; the stick then has Block I/O"},
    {"--fs-size", true,
     [](VmOptions* o, const std::string& v, std::string* error) {
       char* end = nullptr;
       // strtoull sets errno on overflow but never clears it, so an old error would otherwise
       // refuse a good number.
       errno = 0;
       // Base 0 takes decimal, 0x and octal forms: 0x4000000 and 67108864 both mean 64 MiB. A
       // suffix such as in "64M" stops the parse early and fails the test of *end.
       const unsigned long long n = std::strtoull(v.c_str(), &end, 0);
       // strtoull clamps 2^64 and more to its maximum and wraps a minus sign: both refused.
       if (!v.empty() && v[0] != '-' && *end == 0 && errno == 0 && n > 0) {
         o->fsCapacity = n;
         return true;
       }
       *error = "--fs-size takes the capacity of each volume in bytes, not '" + v + "'";
       return false;
     },
     "BYTES", "the capacity each volume models (default 64 MiB)"},
    {"--disk", true, [](VmOptions* o, const std::string& v, std::string*) { o->disks.push_back(v); return true; },
     "FILE", "a block device served from an image file (repeatable)"},
    {"--fv", true, [](VmOptions* o, const std::string& v, std::string*) { o->fvFiles.push_back(v); return true; },
     "FILE", "a firmware volume (fvtool's output) whose drivers are started (repeatable)"},
    {"--pci", true, [](VmOptions* o, const std::string& v, std::string*) { o->pciDumps.push_back(v); return true; },
     "FILE", "PCI functions from an lspci hex dump, behind root bridges (repeatable)"},
    {"--acpi-dump", true, [](VmOptions* o, const std::string& v, std::string*) { o->acpiDumpDir = v; return true; },
     "DIR", "ACPI table and SDT protocols; every table left at the end written to DIR for iasl -d"},
    {"--ready-to-boot", false, [](VmOptions* o, const std::string&, std::string*) { o->readyToBoot = true; return true; },
     nullptr, "signal ready-to-boot once the drivers are started, before the image"},
    {"--smbios", true, [](VmOptions* o, const std::string& v, std::string*) { o->smbiosFiles.push_back(v); return true; },
     "FILE", "an SMBIOS table file in dmidecode's dump layout, published by its anchor (repeatable)"},
    {"--serial", false, [](VmOptions* o, const std::string&, std::string*) { ++o->serialPorts; return true; },
     nullptr, "a serial port on a pseudo-terminal, its path told on stderr (repeatable)"},
    {"--vars", true, [](VmOptions* o, const std::string& v, std::string*) { o->varsFile = v; return true; }, "FILE",
     "the non-volatile variable store (created if missing; default: the state's)"},
    {"--state", true, [](VmOptions* o, const std::string& v, std::string*) { o->stateDir = v; return true; },
     "DIR", "where the default volume and store are kept (default: vm-state in the build)"},
    {"--keys", true,
     [](VmOptions* o, const std::string& v, std::string* error) {
       // Recorded apart from the text, so an empty script still counts as given and keeps the run
       // off the terminal.
       o->keysGiven = true;
       // A lone "@" is taken as script text, since no file name follows it. For a file, keys
       // receives the content, so nothing later needs the file again.
       if (v.size() > 1 && v[0] == '@') {
         if (!ReadFile(v.substr(1), &o->keys)) {
           *error = "cannot read the key script " + v.substr(1);
           return false;
         }
       } else {
         o->keys = v;
       }
       // A trial parse whose steps are dropped: it reports a bad script while the options are
       // read. RunVm parses the text again for the steps it uses.
       std::vector<KeyStep> steps;
       std::string why;
       if (!ParseKeyScript(o->keys, &steps, &why)) {
         *error = "key script: " + why;
         return false;
       }
       return true;
     },
     "TEXT|@FILE", "a key script instead of the terminal ({enter} {esc} {ctrl-c} {wait 500} ...)"},
    {"--screen", true, [](VmOptions* o, const std::string& v, std::string*) { o->screenFile = v; return true; },
     "FILE", "write the final screen as text"},
    {"--log", true, [](VmOptions* o, const std::string& v, std::string*) { o->logFile = v; return true; }, "FILE",
     "write every line written to the console"},
    {"--png", true, [](VmOptions* o, const std::string& v, std::string*) { o->pngFile = v; return true; }, "FILE",
     "write a picture of the final screen"},
    {"--font", true, [](VmOptions* o, const std::string& v, std::string*) { o->fontFiles.push_back(v); return true; },
     "FILE", "a PSF console font the picture is drawn with (repeatable: the first with a glyph)"},
    {"--time", true,
     [](VmOptions* o, const std::string& v, std::string* error) {
       if (v == "virtual") o->time = TimeMode::Virtual;
       else if (v == "real") o->time = TimeMode::Real;
       else *error = "--time takes virtual or real, not '" + v + "'";
       // The error text doubles as the result, so the caller has to pass in an empty string.
       return error->empty();
     },
     "virtual|real", "machine time (default virtual, real on a terminal without --keys)"},
    {"--mode", true,
     [](VmOptions* o, const std::string& v, std::string* error) {
       if (ParseMode(v, &o->mode)) return true;
       *error = "--mode takes a text mode 0 (80x25), 1 (80x50) or 2 (100x31), not '" + v + "'";
       return false;
     },
     "N", "initial text mode: 0 80x25, 1 80x50, 2 100x31"},
    {"--pointer-res", true,
     [](VmOptions* o, const std::string& v, std::string* error) {
       unsigned long long x = 0, y = 0;
       char tail = 0;
       // The %c catches anything after the second number: "8,8" converts two fields and passes,
       // "8,8x" converts three and is refused. The search for '-' is needed because %llu would
       // accept a negative number and wrap it.
       if (std::sscanf(v.c_str(), "%llu,%llu%c", &x, &y, &tail) == 2 && v.find('-') == std::string::npos) {
         o->pointerResolution = {x, y};
         return true;
       }
       *error = "--pointer-res takes two counts per millimetre X,Y (0: the axis is not reported), not '" + v + "'";
       return false;
     },
     "X,Y", "the pointer's resolution in counts per millimetre (default 8,8; 0 for an axis it does not report)"},
    {"--timer-seed", true,
     [](VmOptions* o, const std::string& v, std::string* error) {
       char* end = nullptr;
       const unsigned long long n = std::strtoull(v.c_str(), &end, 0);
       if (!v.empty() && *end == 0 && n > 0) {
         o->timerSeed = n;
         return true;
       }
       *error = "--timer-seed takes a nonzero number, not '" + v + "'";
       return false;
     },
     "S", "move the virtual clock a seeded step at every service call"},
    {"--fail-alloc", true,
     [](VmOptions* o, const std::string& v, std::string* error) {
       char* end = nullptr;
       errno = 0;
       const unsigned long long n = std::strtoull(v.c_str(), &end, 10);
       // Zero is refused because RunVm takes a failAlloc of 0 as no injection at all.
       if (!v.empty() && v[0] != '-' && *end == 0 && errno == 0 && n > 0) {
         o->failAlloc = n;
         return true;
       }
       *error = "--fail-alloc takes the number of the allocation that fails (1 = the first), not '" + v + "'";
       return false;
     },
     "N", "the image run's N-th allocation fails (1 = the first)"},
    {"--fail-alloc-seed", true,
     [](VmOptions* o, const std::string& v, std::string* error) {
       const size_t comma = v.find(',');
       // Splits at the first comma and wants text on both sides: "7,0.25" gives seed 7 and rate
       // 0.25, while ",0.25" and "7," are refused.
       if (comma != std::string::npos && comma > 0 && v[0] != '-' && comma + 1 < v.size()) {
         const std::string seed = v.substr(0, comma), rate = v.substr(comma + 1);
         char* end = nullptr;
         errno = 0;
         const unsigned long long s = std::strtoull(seed.c_str(), &end, 0);
         // Settled before the rate is parsed, because end and errno are both used again for it.
         const bool seedOk = *end == 0 && errno == 0;
         errno = 0;
         const double p = std::strtod(rate.c_str(), &end);
         // Written as two comparisons that must hold, which also turns away "nan", as every
         // comparison with it is false.
         if (seedOk && *end == 0 && errno == 0 && p >= 0 && p <= 1) {
           // A separate flag, because seed 0 and rate 0 are both accepted values and could not
           // stand for "not given".
           o->failRandom = true;
           o->failSeed = s;
           o->failRate = p;
           return true;
         }
       }
       *error = "--fail-alloc-seed takes SEED,RATE (a whole number and a rate from 0 to 1), not '" + v + "'";
       return false;
     },
     "S,P", "each allocation fails with probability P, in the sequence of seed S"},
    {"--nic", true,
     [](VmOptions* o, const std::string& v, std::string* error) {
       // Parsed into a local first, so a refused option leaves no half-filled NIC in the list.
       VmNicOption nic;
       if (!ParseNicOption(v, &nic, error)) return false;
       o->nics.push_back(nic);
       return true;
     },
     "tap:NS:DEV[,..]", "a NIC on the TAP device DEV of namespace NS (repeatable; mac=, mtu=, vlan=, pci=B:D.F, tftp=off, ip6=off)"},
    {"--dhcp4-after", true,
     [](VmOptions* o, const std::string& v, std::string* error) {
       char* end = nullptr;
       errno = 0;
       const unsigned long long n = std::strtoull(v.c_str(), &end, 10);
       // The upper limit is one hour. Zero is refused, so a value that was set can be told from
       // none.
       if (!v.empty() && v[0] != '-' && *end == 0 && errno == 0 && n > 0 && n <= 3600000) {
         o->dhcp4AfterMs = n;
         return true;
       }
       *error = "--dhcp4-after takes milliseconds from 1 to 3600000, not '" + v + "'";
       return false;
     },
     "MS", "the NICs' DHCP4 service comes MS ms of machine time after the start, not with them"},
    {"--driver", true, [](VmOptions* o, const std::string& v, std::string*) { o->drivers.push_back(v); return true; },
     "NAME|PATH", "a driver started before the image (repeatable, in order; then one recursive connect)"},
    {"--dispatch", true, [](VmOptions* o, const std::string& v, std::string*) { o->dispatch.push_back(v); return true; },
     "NAME|PATH", "a driver queued for the DXE services' Dispatch, started when the image calls it (repeatable)"},
    {"--help", false, [](VmOptions* o, const std::string&, std::string*) { o->help = true; return true; }, nullptr,
     "this list"},
};

// The functions of the dumps, a root bridge for each segment they use (every bus), and the
// processor's spaces as CPU I/O 2. An error message, or empty.
std::string AddPciDumps(const std::vector<std::string>& dumps, const std::vector<VmNicOption>& nics) {
  // The distinct segments in use; each gets one root bridge further down.
  std::vector<uint16_t> segments;
  // A NIC given a PCI location is a network controller there (with its function 0, so a scan
  // finds it), unless a dump brought one.
  for (const VmNicOption& nic : nics) {
    if (!nic.pci) continue;
    // Scans probe function 0 first and pass over a device that lacks it, so a NIC at function 3
    // gets a function 0 as well. For a NIC at function 0 the loop visits the same place twice, and
    // the read below stops the second add.
    for (uint8_t fn : {uint8_t(0), nic.pciFunction}) {
      PciFunction f;
      f.bus = nic.pciBus, f.device = nic.pciDevice, f.function = fn;
      f.config.assign(256, 0);
      // Configuration space is little-endian: bytes 0 and 1 are the vendor ID, bytes 2 and 3 the
      // device ID.
      f.config[0] = 0x86, f.config[1] = 0x80, f.config[2] = 0x0E, f.config[3] = 0x10;
      // Base class 2 is a network controller.
      f.config[0x0B] = 0x02;
      // Bit 7 of the header type marks a multi-function device. Without it a scan would not look
      // beyond function 0.
      f.config[0x0E] = nic.pciFunction ? 0x80 : 0;
      // A vendor ID of 0xFFFF is what a PCI read returns where no function answers, so this adds
      // one only to an empty place.
      if (PciConfigRead(0, f.bus, f.device, fn, 0, 2) == 0xFFFF) AddPciFunction(f);
    }
    // The NICs' functions are looked up in segment 0, so that segment needs a bridge even when
    // there is no dump.
    if (segments.empty()) segments.push_back(0);
  }
  for (const std::string& dump : dumps) {
    std::string text, why;
    std::vector<PciFunction> functions;
    // Reads the dump again even though CheckVmFiles may have done so, since RunVm can be called
    // without that check, as RunTestMachine does.
    if (!ReadFile(dump, &text) || !LoadPciDump(text, &functions, &why)) return "vm: --pci " + dump + ": " + why;
    for (const PciFunction& f : functions) {
      AddPciFunction(f);
      if (std::find(segments.begin(), segments.end(), f.segment) == segments.end()) segments.push_back(f.segment);
    }
  }
  // Bridges are installed in ascending segment order, whatever order the dumps name them in.
  std::sort(segments.begin(), segments.end());
  for (uint16_t segment : segments) {
    RootBridgeOptions bridge;
    bridge.segment = segment;
    if (InstallPciRootBridge(bridge) == nullptr) return "vm: --pci: cannot install a root bridge";
  }
  InstallPciIoChildren();
  if (InstallCpuIo2() == nullptr) return "vm: --pci: cannot install CPU I/O 2";
  // Option ROMs may hold compressed images.
  if (InstallDecompress() == nullptr) return "vm: --pci: cannot install the decompress protocol";
  return {};
}

std::string FindRecursively(const fs::path& dir, const std::string& file) {
  std::error_code ec;
  // A directory that does not exist is simply no hit, so FindImage can go on to its next
  // candidate.
  if (!fs::is_directory(dir, ec)) return {};
  std::vector<fs::path> hits;
  for (fs::recursive_directory_iterator it(dir, fs::directory_options::skip_permission_denied, ec), end;
       !ec && it != end; it.increment(ec)) {
    // The whole file name must match, with case. The error_code overloads keep a failing entry
    // from throwing, and an iteration error ends the walk with the hits found so far.
    if (it->is_regular_file(ec) && it->path().filename() == file) hits.push_back(it->path());
  }
  if (hits.empty()) return {};
  std::sort(hits.begin(), hits.end());  // the same answer on every run
  return hits.front().string();
}

}  // namespace

// Never returns null: an unknown status gives an empty string, which StatusText detects by its
// first character.
const char* StatusName(EFI_STATUS status) {
  for (const StatusNameEntry& e : kStatusNames)
    if (e.status == status) return e.name;
  return "";
}

std::string VmUsage() {
  std::string out = "usage: vm [options]\n";
  for (const OptionSpec& o : kOptions) {
    std::string left = std::string("  ") + o.name + (o.value ? std::string(" ") + o.value : std::string());
    // Help texts start at column 22. "  --args TEXT" has 13 characters and is padded with 9
    // spaces; a left part of 22 or more gets one space and pushes its text right.
    if (left.size() < 22) left.resize(22, ' ');
    else left += ' ';
    out += left + (o.help ? o.help : "") + "\n";
  }
  return out;
}

std::vector<std::string> VmOptionNames() {
  std::vector<std::string> names;
  for (const OptionSpec& o : kOptions) names.push_back(o.name);
  return names;
}

// Options take effect as they are read, so after a failure *options holds everything up to the
// refused argument.
bool ParseVmArgs(int argc, const char* const* argv, VmOptions* options, std::string* error) {
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    std::string value;
    // Kept apart from the value, because "--args=" gives a value that happens to be empty and must
    // not swallow the next argument.
    bool inlineValue = false;
    size_t eq = arg.find('=');
    // Only the first '=' splits: "--args=a=b" is the option --args with the value "a=b". An
    // argument without leading dashes is not split, so the message shows it whole.
    if (arg.rfind("--", 0) == 0 && eq != std::string::npos) {
      value = arg.substr(eq + 1);
      arg.resize(eq);
      inlineValue = true;
    }
    const OptionSpec* spec = nullptr;
    for (const OptionSpec& o : kOptions)
      if (arg == o.name) spec = &o;
    if (!spec && arg.rfind("--", 0) != 0) {
      *error = "'" + arg + "' is not an option (vm --help lists the options)";
      return false;
    }
    if (!spec) {
      *error = "unknown option '" + arg + "' (vm --help lists the options)";
      return false;
    }
    if (spec->takesValue && !inlineValue) {
      if (i + 1 >= argc) {
        *error = arg + " needs a value";
        return false;
      }
      // The next argument is taken whatever it looks like, so "--args --help" passes the text
      // "--help" to the image.
      value = argv[++i];
    } else if (!spec->takesValue && inlineValue) {
      *error = arg + " takes no value";
      return false;
    }
    if (!spec->set(options, value, error)) return false;
  }
  return true;
}

// Stops at the first problem and writes nothing. The error_code overloads are used throughout, so
// a path that cannot be examined is reported as unusable and does not throw.
bool CheckVmFiles(const VmOptions& options, std::string* error) {
  std::error_code ec;
  for (const std::string& dir : options.fsDirs) {
    if (!fs::is_directory(dir, ec)) {
      *error = "--fs " + dir + (fs::exists(dir, ec) ? ": not a directory" : ": no such directory");
      return false;
    }
  }
  for (const std::string& disk : options.disks) {
    if (!fs::is_regular_file(disk, ec)) {
      *error = "--disk " + disk + (fs::exists(disk, ec) ? ": not a regular file" : ": no such file");
      return false;
    }
  }
  for (const std::string& dump : options.pciDumps) {
    std::string text, why;
    std::vector<PciFunction> functions;
    // The dump is parsed in full and the result dropped, so a malformed one is refused before the
    // machine boots.
    if (!ReadFile(dump, &text) || !LoadPciDump(text, &functions, &why)) {
      *error = "--pci " + dump + ": " + (why.empty() ? "cannot read it" : why);
      return false;
    }
  }
  for (const std::string& file : options.smbiosFiles) {
    if (!fs::is_regular_file(file, ec)) {
      *error = "--smbios " + file + (fs::exists(file, ec) ? ": not a regular file" : ": no such file");
      return false;
    }
  }
  // Files written later: a missing directory is better told before the run than after it.
  const std::pair<const char*, const std::string*> outputs[] = {{"--log", &options.logFile},
                                                                {"--screen", &options.screenFile},
                                                                {"--png", &options.pngFile},
                                                                {"--vars", &options.varsFile}};
  for (const auto& [name, file] : outputs) {
    // An empty name means that output was not asked for.
    if (file->empty()) continue;
    fs::path parent = fs::path(*file).parent_path();
    // A bare name such as "out.txt" has an empty parent and goes to the current directory, so
    // there is nothing to check.
    if (!parent.empty() && !fs::is_directory(parent, ec)) {
      *error = std::string(name) + " " + *file + ": no directory " + parent.string();
      return false;
    }
    // Comparing with a std::string compares the characters; two plain pointers would compare
    // addresses. The store is exempt because RunVm puts it through VariableStoreUsable.
    if (name != std::string("--vars") && fs::is_directory(*file, ec)) {
      *error = std::string(name) + " " + *file + ": a directory";
      return false;
    }
  }
  for (const std::string& font : options.fontFiles) {
    if (!fs::is_regular_file(font, ec)) {
      *error = "--font " + font + ": no such file";
      return false;
    }
  }
  // Loads the fonts only to see whether it works, since the picture is drawn after the run, when a
  // failure would cost the whole result.
  if (!options.pngFile.empty()) {
    ConsoleFont font;
    std::string why;
    if (!font.Load(options.fontFiles, &why)) {
      *error = "--png " + options.pngFile + ": " + why +
               (options.fontFiles.empty() ? " (tools/deps installs console-setup-linux), or give --font" : "");
      return false;
    }
  }
  return true;
}

std::string FindImage(const VmOptions& options, const std::string& vmExecutable, std::string* error) {
  const std::string& image = options.image;
  std::error_code ec;
  // A slash or an extension makes it a path: "Shell" is a name, "./Shell" and "Shell.efi" are
  // paths. Paths are used as given and ignore --pe, --pe-dir and --image-dir.
  bool isPath = image.find('/') != std::string::npos || fs::path(image).has_extension();
  if (isPath) {
    if (fs::is_regular_file(image, ec)) return image;
    *error = "no image file " + image;
    return {};
  }
  fs::path exeDir = vmExecutable.empty() ? fs::path() : fs::path(vmExecutable).parent_path();
  if (options.pe) {
    std::vector<fs::path> dirs;
    // An explicit directory replaces both defaults, so a miss there does not fall back to another
    // build.
    if (!options.peDir.empty()) {
      dirs.push_back(options.peDir);
    } else {
      if (!exeDir.empty()) dirs.push_back(exeDir / "../../../firmware");  // build/host/emu/vm -> build/firmware
      // The source tree compiled into the program serves as the second choice, and as the only one
      // when the executable's path is unknown. The first directory with a hit wins.
      dirs.push_back(fs::path(VM_SOURCE_DIR) / "build/firmware");
    }
    for (const fs::path& d : dirs) {
      std::string hit = FindRecursively(d, image + ".efi");
      if (!hit.empty()) return hit;
    }
    *error = "no " + image + ".efi in the firmware build (build it with the firmware preset, or give --pe-dir)";
    return {};
  }
  // From build/host/emu/vm this leads to build/host/images. With no executable path and no
  // --image-dir it is relative to the current directory.
  fs::path dir = !options.imageDir.empty() ? fs::path(options.imageDir) : exeDir / "../../images";
  fs::path file = dir / (image + ".so");
  if (fs::is_regular_file(file, ec)) return file.lexically_normal().string();
  *error = "no image " + image + " (looked for " + file.lexically_normal().string() + ")";
  return {};
}

VmOutcome RunVm(const VmOptions& options, const std::string& imagePath, const VmHost& host) {
  VmOutcome out;
  std::vector<KeyStep> steps;
  std::string why;
  // This and the store check come before Boot, so returning at once leaves nothing to tear down.
  if (options.keysGiven && !ParseKeyScript(options.keys, &steps, &why)) {
    out.message = "vm: key script: " + why;
    return out;
  }
  std::string storeWhy;
  // Checked ahead of the boot so that a file which is not a usable store is reported and kept, not
  // opened as one.
  if (!options.varsFile.empty() && !VariableStoreUsable(options.varsFile, &storeWhy)) {
    out.message = "vm: --vars " + options.varsFile + ": " + storeWhy + "; it is left as it is";
    return out;
  }
  // A key script forces the headless face even on a terminal, which keeps scripted runs alike
  // wherever they are started.
  bool onTerminal = host.stdoutIsTerminal && !options.keysGiven;
  MachineConfig config;
  // An explicit --time wins. Otherwise a person at a terminal gets real time, and an unattended
  // run gets virtual time.
  config.time = options.time.value_or(onTerminal ? TimeMode::Real : TimeMode::Virtual);
  config.varsFile = options.varsFile;
  config.timerSeed = options.timerSeed;
  Boot(config);

  ConsoleOptions console;
  console.face = onTerminal ? ConsoleFace::Terminal : ConsoleFace::Headless;
  console.mode = options.mode;
  // Decided separately from the face: output may go to a terminal while input is piped, and then
  // the terminal is not read for keys.
  console.terminalInput = host.stdinIsTerminal && !options.keysGiven;
  console.keys = std::move(steps);
  console.logFile = options.logFile;
  console.echoToHost = host.echo;
  // Taken from config and not from the option, which may be unset; this way console and machine
  // agree on the clock.
  console.virtualTime = config.time == TimeMode::Virtual;
  console.pointerResolutionX = options.pointerResolution[0];
  console.pointerResolutionY = options.pointerResolution[1];
  EFI_STATUS status = InstallConsoles(console);
  // The gate for everything that follows: each install runs only while this is empty, so the
  // message kept is that of the first failure.
  std::string setupError;
  if (status == EFI_DEVICE_ERROR && !options.logFile.empty())
    setupError = "vm: --log " + options.logFile + ": cannot write it";
  else if (EFI_ERROR(status))
    setupError = "vm: cannot set up the console (" + StatusText(status) + ")";
  if (setupError.empty()) InstallPlatformProtocols();
  if (setupError.empty()) InstallHiiServices();
  if (setupError.empty()) InstallFormsServices();
  // Only on request: the extra handle would renumber every handle of the machines without it.
  if (setupError.empty() && !options.acpiDumpDir.empty()) InstallAcpiServices();
  VolumeOptions volume;
  // Zero means the option was not given and leaves the default capacity of VolumeOptions in place.
  if (options.fsCapacity != 0) volume.capacity = options.fsCapacity;
  for (size_t i = 0; i < options.fsDirs.size(); ++i) {
    const std::string& dir = options.fsDirs[i];
    VolumeOptions stick = volume;
    // fsUsb reaches only as far as the last --fs that had USB strings, so later volumes have no
    // entry to read.
    if (i < options.fsUsb.size()) {
      stick.usbManufacturer = FromUtf8(options.fsUsb[i][0]);
      stick.usbProduct = FromUtf8(options.fsUsb[i][1]);
      stick.usbSerial = FromUtf8(options.fsUsb[i][2]);
    }
    if (setupError.empty() && !AddVolume(dir, stick)) setupError = "vm: --fs " + dir + ": cannot serve it as a volume";
  }
  for (const std::string& disk : options.disks)
    if (setupError.empty() && !AddDisk(disk)) setupError = "vm: --disk " + disk + ": cannot serve it as a disk";
  // A NIC with a PCI location needs the bridges and the PCI services even when no dump was given.
  const bool nicOnPci = std::any_of(options.nics.begin(), options.nics.end(), [](const VmNicOption& n) { return n.pci; });
  if (setupError.empty() && (!options.pciDumps.empty() || nicOnPci)) setupError = AddPciDumps(options.pciDumps, options.nics);
  for (const std::string& file : options.smbiosFiles) {
    std::string bytes;
    if (!setupError.empty()) break;
    if (!ReadFile(file, &bytes)) setupError = "vm: --smbios " + file + ": cannot read it";
    else if (std::string refused = PublishSmbiosTables(std::vector<uint8_t>(bytes.begin(), bytes.end())); !refused.empty())
      setupError = "vm: --smbios " + file + ": " + refused;
  }
  for (unsigned i = 0; setupError.empty() && i < options.serialPorts; ++i) {
    // The path exists only once the port is made, so it is printed here for a person to attach to,
    // on stderr to keep it apart from the machine's own screen.
    EFI_HANDLE port = InstallSerialPort();
    if (port == nullptr) setupError = "vm: --serial: cannot make a pseudo-terminal";
    else std::fprintf(stderr, "vm: serial port on %s\n", SerialPortPath(port).c_str());
  }
  // These drivers start right here, ahead of the network and of the --driver ones, and before
  // allocation failures are armed.
  for (const std::string& file : options.fvFiles)
    if (setupError.empty()) setupError = AddFirmwareVolumeFile(file);

  VmNetworkPtr network;
  if (setupError.empty())
    network = AttachVmNetwork(options.nics, config.time == TimeMode::Real, options.dhcp4AfterMs, &setupError);
  std::vector<std::string> driverFiles;
  for (const std::string& d : options.drivers) {
    if (!setupError.empty()) break;
    // A copy with only the image replaced, so --pe, --pe-dir and --image-dir apply to drivers as
    // they do to the image.
    VmOptions one = options;
    one.image = d;
    std::error_code ec;
    // On Linux this link names the running program, so the lookup works from any current
    // directory.
    const std::string file = FindImage(one, fs::read_symlink("/proc/self/exe", ec).string(), &why);
    if (file.empty()) setupError = "vm: --driver " + d + ": " + why;
    driverFiles.push_back(file);
  }
  // Queued for Dispatch, with the DXE services table that serves it (only then: the table
  // would change what other runs see).
  std::vector<EFI_HANDLE> dispatched;
  for (const std::string& d : options.dispatch) {
    if (!setupError.empty()) break;
    VmOptions one = options;
    one.image = d;
    std::error_code ec;
    const std::string file = FindImage(one, fs::read_symlink("/proc/self/exe", ec).string(), &why);
    if (file.empty()) {
      setupError = "vm: --dispatch " + d + ": " + why;
      break;
    }
    if (d == options.dispatch.front()) InstallDxeServices();
    // The file name is copied because the loop variable is gone when the callback runs. The list
    // is held by reference, so the callback must not outlive this call of RunVm.
    QueueDispatch([file, &dispatched] {
      EFI_HANDLE image = nullptr;
      // Nothing was started if the load fails, so nothing is recorded for unloading.
      if (LoadImageFromHostFile(file.c_str(), BenchImageHandle(), &image) != EFI_SUCCESS) return;
      BootServices()->StartImage(image, nullptr, nullptr);
      // A driver stays until the end; an application or a failed driver is already gone.
      VOID* loaded = nullptr;
      if (BootServices()->HandleProtocol(image, &EFI_LOADED_IMAGE_PROTOCOL_GUID, &loaded) == EFI_SUCCESS)
        dispatched.push_back(image);
    });
  }
  std::vector<EFI_HANDLE> drivers;
  std::string driverError;

  if (setupError.empty()) {
    // Injection covers the image's run only (its loading too), not the set-up or tear-down.
    const AllocationCounts before = CountAllocations();
    // Armed ahead of StartVmDrivers, so the allocations of the --driver drivers count towards N as
    // well as those of the image.
    if (options.failAlloc) FailNthAllocation(options.failAlloc);
    if (options.failRandom) FailAllocationsAtRate(options.failSeed, options.failRate);
    if (StartVmDrivers(driverFiles, &drivers, &driverError)) {
      // What a boot manager signals before it starts a boot option.
      if (options.readyToBoot) SignalEventGroup(EFI_EVENT_GROUP_READY_TO_BOOT);
      out.run = RunImage(imagePath.c_str(), FromUtf8(options.args));
    } else {
      // A driver that did not start keeps the image from running; driverError supplies the message
      // further down.
      out.run.status = EFI_LOAD_ERROR;
    }
    // Both kinds of failure are switched off before the tear-down, whose own allocations have to
    // succeed.
    FailNthAllocation(0);
    FailAllocationsAtRate(0, 0);
    const AllocationCounts after = CountAllocations();
    // The counters are running totals, so the difference belongs to this run: 120 before and 150
    // after means 30 attempts.
    out.allocations = after.attempts - before.attempts;
    out.failedAllocations = after.injected - before.injected;
    if (out.run.poweredOff) out.powerOff = LastPowerOff();
  }
  // The set-up may have failed before there was a console. Screen and log are copied now because
  // RemoveConsoles follows.
  if (ConsolesInstalled()) {
    FlushConsoleLog();
    out.screen = ConsoleScreen();
    out.log = ConsoleLog();
  }
  // The tables as the run left them, before the drivers' unloads take theirs back.
  std::string acpiError;
  if (setupError.empty() && !options.acpiDumpDir.empty() && !DumpAcpiTables(options.acpiDumpDir, &acpiError))
    acpiError = "vm: --acpi-dump: " + acpiError;
  // From here on the tear-down runs even after a failed set-up, so each removal must cope with
  // parts that were never installed. Dispatched drivers started after the --driver ones and go
  // first, while the services their unload code may call still exist.
  UnloadVmDrivers(dispatched);
  UnloadVmDrivers(drivers);
  RemoveAcpiServices();
  network.reset();
  RemoveConsoles();
  ShutdownStorage();
  RemovePciIoChildren();
  RemovePciRootBridges();
  ClearPciFunctions();
  RemoveCpuIo2();
  RemoveDecompress();
  RemoveSerialPorts();
  Shutdown();
  RemoveFirmwareVolumes();
  // Collected last, so a rule broken while drivers unload or the machine shuts down is counted
  // too.
  out.rulesBroken = BrokenRuleRecords();

  // A failed set-up leaves the exit code at its default and skips the screen and picture files.
  if (!setupError.empty()) {
    out.message = setupError;
    return out;
  }
  // Gathered separately so they can follow the run's own message, which is composed below.
  std::vector<std::string> problems;
  if (!acpiError.empty()) problems.push_back(acpiError);
  if (!options.screenFile.empty() && !WriteScreenText(out.screen, options.screenFile))
    problems.push_back("vm: cannot write " + options.screenFile);
  std::string pngError;
  if (!options.pngFile.empty() && !WriteScreenPng(out.screen, options.pngFile, options.fontFiles, &pngError))
    problems.push_back("vm: --png " + options.pngFile + ": " + pngError);

  if (out.run.poweredOff && out.powerOff.reset) {
    const PowerOffRecord& r = out.powerOff;
    out.message = std::string("vm: reset (") + (r.resetType < 4 ? kResetNames[r.resetType] : "unknown") + ")";
    if (r.resetStatus != EFI_SUCCESS) out.message += ", status " + StatusText(r.resetStatus);
    // Reset data starts with a UTF-16 description.
    std::u16string text;
    // Two bytes make one character, low byte first: 48 00 69 00 00 00 reads as "Hi". The bound i +
    // 1 drops an odd last byte.
    for (size_t i = 0; i + 1 < r.resetData.size(); i += 2) {
      char16_t c = char16_t(uint8_t(r.resetData[i]) | uint8_t(r.resetData[i + 1]) << 8);
      // What follows the terminating null is binary data of the caller's choosing and is not
      // printed.
      if (!c) break;
      text.push_back(c);
    }
    if (!text.empty()) out.message += ": " + ToUtf8(text);
    // EFI_ERROR tests the top bit only, so a warning status still exits with 0 although its name
    // was added to the message.
    out.exitCode = EFI_ERROR(r.resetStatus) ? 1 : 0;
  } else if (out.run.poweredOff) {
    out.exitCode = 1;
    // The reason is compared as whole text, so these strings must match the wording recorded at
    // power-off exactly. Any other reason keeps exit code 1.
    for (const char* clean : kCleanPowerOffs)
      if (out.powerOff.why == clean) out.exitCode = 0;
    out.message = "vm: switched off: " + (out.powerOff.why.empty() ? std::string("no reason given") : out.powerOff.why);
  } else if (out.run.status != EFI_SUCCESS) {
    // Unlike a reset, a warning returned by the image counts as a failure here, because the test
    // is for anything other than EFI_SUCCESS.
    out.exitCode = 1;
    out.message = driverError.empty() ? "vm: image returned " + StatusText(out.run.status) : driverError;
  } else {
    out.exitCode = 0;
  }
  for (const std::string& p : problems) {
    out.message += (out.message.empty() ? "" : "\n") + p;
    // An output that could not be written fails a run that was otherwise successful.
    out.exitCode = 1;
  }
  // A broken rule fails the run even when the image looked content.
  std::vector<std::string> named;
  for (const BrokenRule& r : out.rulesBroken) {
    const std::string line = "vm: rule broken: " + r.rule + " (image " + r.image + ")";
    // The same rule broken by the same image is told once, however often it happened; rulesBroken
    // still holds every record.
    if (std::find(named.begin(), named.end(), line) != named.end()) continue;
    named.push_back(line);
    out.message += (out.message.empty() ? "" : "\n") + line;
    // Set after all other outcomes, so this exit code replaces whichever was chosen above.
    out.exitCode = kRuleBrokenExit;
  }
  // Tells a sweep over N that it has passed the run's last allocation.
  if (options.failAlloc > out.allocations)
    out.message += (out.message.empty() ? "" : "\n") + ("vm: --fail-alloc " + std::to_string(options.failAlloc) +
                                                         ": the run made only " + std::to_string(out.allocations) +
                                                         " allocations");
  return out;
}

}  // namespace emu
