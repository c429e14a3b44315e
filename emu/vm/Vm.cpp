#include "emu/vm/Vm.h"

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
#include "emu/hii/Hii.h"

namespace emu {
namespace {

namespace fs = std::filesystem;

struct StatusNameEntry {
  EFI_STATUS status;
  const char* name;
};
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

constexpr const char* kResetNames[] = {"cold", "warm", "shutdown", "platform-specific"};

// Power-off reasons that are a normal end of a run.
constexpr const char* kCleanPowerOffs[] = {"key script used up", "Ctrl-] on the terminal"};

std::string StatusText(EFI_STATUS status) {
  char hex[32];
  snprintf(hex, sizeof hex, "0x%016" PRIX64, uint64_t(status));
  const char* name = StatusName(status);
  return *name ? std::string(name) + " (" + hex + ")" : std::string(hex);
}

bool ReadFile(const std::string& path, std::string* text) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream s;
  s << in.rdbuf();
  *text = s.str();
  return true;
}

bool ParseMode(const std::string& v, uint32_t* mode) {
  if (v.size() != 1 || v[0] < '0' || v[0] >= char('0' + kTextModeCount)) return false;
  *mode = uint32_t(v[0] - '0');
  return true;
}

using Setter = bool (*)(VmOptions* o, const std::string& v, std::string* error);
struct OptionSpec {
  const char* name;
  bool takesValue;
  Setter set;
};
constexpr OptionSpec kOptions[] = {
    {"--fs", true, [](VmOptions* o, const std::string& v, std::string*) { o->fsDirs.push_back(v); return true; }},
    {"--fs-size", true,
     [](VmOptions* o, const std::string& v, std::string* error) {
       char* end = nullptr;
       errno = 0;
       const unsigned long long n = std::strtoull(v.c_str(), &end, 0);
       // strtoull clamps 2^64 and more to its maximum and wraps a minus sign: both refused.
       if (!v.empty() && v[0] != '-' && *end == 0 && errno == 0 && n > 0) {
         o->fsCapacity = n;
         return true;
       }
       *error = "--fs-size takes the capacity of each volume in bytes, not '" + v + "'";
       return false;
     }},
    {"--disk", true, [](VmOptions* o, const std::string& v, std::string*) { o->disks.push_back(v); return true; }},
    {"--vars", true, [](VmOptions* o, const std::string& v, std::string*) { o->varsFile = v; return true; }},
    {"--image", true, [](VmOptions* o, const std::string& v, std::string*) { o->image = v; return true; }},
    {"--args", true, [](VmOptions* o, const std::string& v, std::string*) { o->args = v; return true; }},
    {"--pe", false, [](VmOptions* o, const std::string&, std::string*) { o->pe = true; return true; }},
    {"--pe-dir", true, [](VmOptions* o, const std::string& v, std::string*) { o->peDir = v; return true; }},
    {"--image-dir", true, [](VmOptions* o, const std::string& v, std::string*) { o->imageDir = v; return true; }},
    {"--keys", true,
     [](VmOptions* o, const std::string& v, std::string* error) {
       o->keysGiven = true;
       if (v.size() > 1 && v[0] == '@') {
         if (!ReadFile(v.substr(1), &o->keys)) {
           *error = "cannot read the key script " + v.substr(1);
           return false;
         }
       } else {
         o->keys = v;
       }
       std::vector<KeyStep> steps;
       std::string why;
       if (!ParseKeyScript(o->keys, &steps, &why)) {
         *error = "key script: " + why;
         return false;
       }
       return true;
     }},
    {"--screen", true, [](VmOptions* o, const std::string& v, std::string*) { o->screenFile = v; return true; }},
    {"--log", true, [](VmOptions* o, const std::string& v, std::string*) { o->logFile = v; return true; }},
    {"--png", true, [](VmOptions* o, const std::string& v, std::string*) { o->pngFile = v; return true; }},
    {"--time", true,
     [](VmOptions* o, const std::string& v, std::string* error) {
       if (v == "virtual") o->time = TimeMode::Virtual;
       else if (v == "real") o->time = TimeMode::Real;
       else *error = "--time takes virtual or real, not '" + v + "'";
       return error->empty();
     }},
    {"--mode", true,
     [](VmOptions* o, const std::string& v, std::string* error) {
       if (ParseMode(v, &o->mode)) return true;
       *error = "--mode takes a text mode 0 (80x25), 1 (80x50) or 2 (100x31), not '" + v + "'";
       return false;
     }},
    {"--fail-alloc", true,
     [](VmOptions* o, const std::string& v, std::string* error) {
       char* end = nullptr;
       errno = 0;
       const unsigned long long n = std::strtoull(v.c_str(), &end, 10);
       if (!v.empty() && v[0] != '-' && *end == 0 && errno == 0 && n > 0) {
         o->failAlloc = n;
         return true;
       }
       *error = "--fail-alloc takes the number of the allocation that fails (1 = the first), not '" + v + "'";
       return false;
     }},
    {"--fail-alloc-seed", true,
     [](VmOptions* o, const std::string& v, std::string* error) {
       const size_t comma = v.find(',');
       if (comma != std::string::npos && comma > 0 && v[0] != '-' && comma + 1 < v.size()) {
         const std::string seed = v.substr(0, comma), rate = v.substr(comma + 1);
         char* end = nullptr;
         errno = 0;
         const unsigned long long s = std::strtoull(seed.c_str(), &end, 0);
         const bool seedOk = *end == 0 && errno == 0;
         errno = 0;
         const double p = std::strtod(rate.c_str(), &end);
         if (seedOk && *end == 0 && errno == 0 && p >= 0 && p <= 1) {
           o->failRandom = true;
           o->failSeed = s;
           o->failRate = p;
           return true;
         }
       }
       *error = "--fail-alloc-seed takes SEED,RATE (a whole number and a rate from 0 to 1), not '" + v + "'";
       return false;
     }},
    {"--help", false, [](VmOptions* o, const std::string&, std::string*) { o->help = true; return true; }},
};

std::string FindRecursively(const fs::path& dir, const std::string& file) {
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) return {};
  std::vector<fs::path> hits;
  for (fs::recursive_directory_iterator it(dir, fs::directory_options::skip_permission_denied, ec), end;
       !ec && it != end; it.increment(ec)) {
    if (it->is_regular_file(ec) && it->path().filename() == file) hits.push_back(it->path());
  }
  if (hits.empty()) return {};
  std::sort(hits.begin(), hits.end());  // the same answer on every run
  return hits.front().string();
}

}  // namespace

const char* StatusName(EFI_STATUS status) {
  for (const StatusNameEntry& e : kStatusNames)
    if (e.status == status) return e.name;
  return "";
}

const char* VmUsage() {
  return "usage: vm [options]\n"
         "  --image NAME|PATH   the image to start (default Shell): a deliverable's name or a file\n"
         "  --args TEXT         its load options\n"
         "  --pe                run the deliverable's PE32+ file from the firmware build\n"
         "  --pe-dir DIR        where to look for it (default: the firmware build beside this one)\n"
         "  --fs DIR            a volume served from a host directory (repeatable)\n"
         "  --disk FILE         a block device served from an image file (repeatable)\n"
         "  --vars FILE         the non-volatile variable store (created if missing)\n"
         "  --keys TEXT|@FILE   a key script instead of the terminal ({enter} {esc} {ctrl-c} {wait 500} ...)\n"
         "  --screen FILE       write the final screen as text\n"
         "  --log FILE          write every line written to the console\n"
         "  --png FILE          write a picture of the final screen\n"
         "  --time virtual|real machine time (default virtual, real on a terminal without --keys)\n"
         "  --mode N            initial text mode: 0 80x25, 1 80x50, 2 100x31\n"
         "  --fs-size BYTES     the capacity each volume models (default 64 MiB)\n"
         "  --fail-alloc N      the image run's N-th allocation fails (1 = the first)\n"
         "  --fail-alloc-seed S,P  each allocation fails with probability P, in the sequence of seed S\n";
}

bool ParseVmArgs(int argc, const char* const* argv, VmOptions* options, std::string* error) {
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    std::string value;
    bool inlineValue = false;
    size_t eq = arg.find('=');
    if (arg.rfind("--", 0) == 0 && eq != std::string::npos) {
      value = arg.substr(eq + 1);
      arg.resize(eq);
      inlineValue = true;
    }
    const OptionSpec* spec = nullptr;
    for (const OptionSpec& o : kOptions)
      if (arg == o.name) spec = &o;
    if (!spec) {
      *error = "unknown option '" + arg + "'";
      return false;
    }
    if (spec->takesValue && !inlineValue) {
      if (i + 1 >= argc) {
        *error = arg + " needs a value";
        return false;
      }
      value = argv[++i];
    } else if (!spec->takesValue && inlineValue) {
      *error = arg + " takes no value";
      return false;
    }
    if (!spec->set(options, value, error)) return false;
  }
  return true;
}

std::string FindImage(const VmOptions& options, const std::string& vmExecutable, std::string* error) {
  const std::string& image = options.image;
  std::error_code ec;
  bool isPath = image.find('/') != std::string::npos || fs::path(image).has_extension();
  if (isPath) {
    if (fs::is_regular_file(image, ec)) return image;
    *error = "no image file " + image;
    return {};
  }
  fs::path exeDir = vmExecutable.empty() ? fs::path() : fs::path(vmExecutable).parent_path();
  if (options.pe) {
    std::vector<fs::path> dirs;
    if (!options.peDir.empty()) {
      dirs.push_back(options.peDir);
    } else {
      if (!exeDir.empty()) dirs.push_back(exeDir / "../../../firmware");  // build/host/emu/vm -> build/firmware
      dirs.push_back(fs::path(VM_SOURCE_DIR) / "build/firmware");
    }
    for (const fs::path& d : dirs) {
      std::string hit = FindRecursively(d, image + ".efi");
      if (!hit.empty()) return hit;
    }
    *error = "no " + image + ".efi in the firmware build (build it with the firmware preset, or give --pe-dir)";
    return {};
  }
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
  if (options.keysGiven && !ParseKeyScript(options.keys, &steps, &why)) {
    out.message = "vm: key script: " + why;
    return out;
  }
  std::string storeWhy;
  if (!options.varsFile.empty() && !VariableStoreUsable(options.varsFile, &storeWhy)) {
    out.message = "vm: --vars " + options.varsFile + ": " + storeWhy + "; it is left as it is";
    return out;
  }
  bool onTerminal = host.stdoutIsTerminal && !options.keysGiven;
  MachineConfig config;
  config.time = options.time.value_or(onTerminal ? TimeMode::Real : TimeMode::Virtual);
  config.varsFile = options.varsFile;
  Boot(config);

  ConsoleOptions console;
  console.face = onTerminal ? ConsoleFace::Terminal : ConsoleFace::Headless;
  console.mode = options.mode;
  console.terminalInput = host.stdinIsTerminal && !options.keysGiven;
  console.keys = std::move(steps);
  console.logFile = options.logFile;
  console.echoToHost = host.echo;
  console.virtualTime = config.time == TimeMode::Virtual;
  EFI_STATUS status = InstallConsoles(console);
  std::string setupError;
  if (EFI_ERROR(status)) setupError = "vm: cannot set up the console (" + StatusText(status) + ")";
  if (setupError.empty()) InstallPlatformProtocols();
  if (setupError.empty()) InstallHiiServices();
  if (setupError.empty()) InstallFormsServices();
  VolumeOptions volume;
  if (options.fsCapacity != 0) volume.capacity = options.fsCapacity;
  for (const std::string& dir : options.fsDirs)
    if (setupError.empty() && !AddVolume(dir, volume)) setupError = "vm: --fs " + dir + ": cannot serve it as a volume";
  for (const std::string& disk : options.disks)
    if (setupError.empty() && !AddDisk(disk)) setupError = "vm: --disk " + disk + ": cannot serve it as a disk";

  if (setupError.empty()) {
    // Injection covers the image's run only (its loading too), not the set-up or tear-down.
    const AllocationCounts before = CountAllocations();
    if (options.failAlloc) FailNthAllocation(options.failAlloc);
    if (options.failRandom) FailAllocationsAtRate(options.failSeed, options.failRate);
    out.run = RunImage(imagePath.c_str(), FromUtf8(options.args));
    FailNthAllocation(0);
    FailAllocationsAtRate(0, 0);
    const AllocationCounts after = CountAllocations();
    out.allocations = after.attempts - before.attempts;
    out.failedAllocations = after.injected - before.injected;
    if (out.run.poweredOff) out.powerOff = LastPowerOff();
  }
  if (ConsolesInstalled()) {
    FlushConsoleLog();
    out.screen = ConsoleScreen();
    out.log = ConsoleLog();
  }
  RemoveConsoles();
  ShutdownStorage();
  Shutdown();

  if (!setupError.empty()) {
    out.message = setupError;
    return out;
  }
  std::vector<std::string> problems;
  if (!options.screenFile.empty() && !WriteScreenText(out.screen, options.screenFile))
    problems.push_back("vm: cannot write " + options.screenFile);
  if (!options.pngFile.empty() && !WriteScreenPng(out.screen, options.pngFile))
    problems.push_back("vm: cannot write " + options.pngFile);

  if (out.run.poweredOff && out.powerOff.reset) {
    const PowerOffRecord& r = out.powerOff;
    out.message = std::string("vm: reset (") + (r.resetType < 4 ? kResetNames[r.resetType] : "unknown") + ")";
    if (r.resetStatus != EFI_SUCCESS) out.message += ", status " + StatusText(r.resetStatus);
    // Reset data starts with a UTF-16 description.
    std::u16string text;
    for (size_t i = 0; i + 1 < r.resetData.size(); i += 2) {
      char16_t c = char16_t(uint8_t(r.resetData[i]) | uint8_t(r.resetData[i + 1]) << 8);
      if (!c) break;
      text.push_back(c);
    }
    if (!text.empty()) out.message += ": " + ToUtf8(text);
    out.exitCode = EFI_ERROR(r.resetStatus) ? 1 : 0;
  } else if (out.run.poweredOff) {
    out.exitCode = 1;
    for (const char* clean : kCleanPowerOffs)
      if (out.powerOff.why == clean) out.exitCode = 0;
    out.message = "vm: switched off: " + (out.powerOff.why.empty() ? std::string("no reason given") : out.powerOff.why);
  } else if (out.run.status != EFI_SUCCESS) {
    out.exitCode = 1;
    out.message = "vm: image returned " + StatusText(out.run.status);
  } else {
    out.exitCode = 0;
  }
  for (const std::string& p : problems) {
    out.message += (out.message.empty() ? "" : "\n") + p;
    out.exitCode = 1;
  }
  // Tells a sweep over N that it has passed the run's last allocation.
  if (options.failAlloc > out.allocations)
    out.message += (out.message.empty() ? "" : "\n") + ("vm: --fail-alloc " + std::to_string(options.failAlloc) +
                                                         ": the run made only " + std::to_string(out.allocations) +
                                                         " allocations");
  return out;
}

}  // namespace emu
