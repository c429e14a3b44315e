/*
 * Prepares the directory that keeps a machine's volume and variables from one run to the next.
 * UseDefaultState drives the work: it picks and creates the directory, locks it, collects the
 * content through SeedFiles, hands that to SeedVolume and writes the resulting paths into the
 * options. A manifest of names and fingerprints carries the memory between runs, so an edited or
 * deleted file can be told from one that is merely out of date. The lock has to come before the
 * seeding, because volume and manifest are shared by every process that uses the directory.
 */
#include "emu/vm/State.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

namespace emu {
namespace {

namespace fs = std::filesystem;

// All three names are relative to the state directory. The store and the manifest lie beside the
// volume directory, so they do not show up among the files of FS0:.
constexpr const char* kVolumeDir = "volume";
constexpr const char* kVarsFile = "variables.bin";
constexpr const char* kManifest = "seeded.txt";
// Written by the build beside vm: the deliverables a person loads or runs, one a line.
constexpr const char* kImageList = "seed-images.txt";
constexpr const char* kFallbackImages[] = {"Shell", "Demo"};

// An empty file reads as success with empty text: only a failed open or a low-level read error
// gives false. When the open fails, *text keeps its old value.
bool ReadAll(const fs::path& path, std::string* text) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream s;
  s << in.rdbuf();
  *text = s.str();
  return !in.bad();
}

bool WriteAll(const fs::path& path, const std::string& text) {
  // Through a temporary name, so an interrupted run never leaves half a file.
  fs::path temp = path;
  // The suffix is added to the full name (README.txt.seeding), so the temporary file is in the
  // target's own directory and the rename stays within one file system.
  temp += ".seeding";
  {
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    // The flush forces buffered bytes out while a failure can still be reported; the destructor
    // would swallow it.
    if (!out.write(text.data(), std::streamsize(text.size())) || !out.flush()) return false;
  }
  std::error_code ec;
  fs::rename(temp, path, ec);
  return !ec;
}

uint64_t Fingerprint(const std::string& data) {  // FNV-1a: enough to tell a changed file
  uint64_t h = 0xcbf29ce484222325ULL;
  // The unsigned char keeps bytes from 0x80 up from being sign-extended into the upper bits; the
  // product wraps modulo 2^64 by design.
  for (unsigned char c : data) h = (h ^ c) * 0x100000001b3ULL;
  return h;
}

// UEFI text files: CR LF line ends.
std::string Crlf(const std::string& text) {
  std::string out;
  for (char c : text) {
    // A CR is put before every LF without looking at what precedes it, so callers pass text with
    // bare LF ends.
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

// Both host paths are part of the text, so a state directory that moves changes the fingerprint,
// and SeedVolume then refreshes a README nobody edited.
std::string ReadmeText(const std::string& volume, const std::string& vars) {
  return Crlf(
      "This is the bench: an emulated UEFI machine in one Linux process, running the\n"
      "project's UEFI shell. It has a console, this volume, a variable store, a clock\n"
      "and the firmware's protocols; a disk or a network only when vm is given one.\n"
      "\n"
      "This volume, FS0:, is the host directory\n"
      "  " + volume + "\n"
      "and the non-volatile variables (set, bcfg) are kept in\n"
      "  " + vars + "\n"
      "so both are here again at the next start. Files you change here stay as you\n"
      "left them; rebuilt images replace only the copies you did not touch.\n"
      "\n"
      "To leave: type reset, or press Ctrl-]; the host's terminal comes back as it\n"
      "was.\n"
      "\n"
      "Things to try:\n"
      "  ls                          the files here\n"
      "  Demo.efi hello              the demonstration image, with load options\n"
      "  set greeting hello          a variable that lasts (set -v: one that does\n"
      "                              not): echo %greeting% after the next start\n"
      "  bcfg boot add 0 Demo.efi \"Demo\"   a boot option, kept too: bcfg boot dump\n"
      "  startup.nsh                 a script: the one that runs at every start\n"
      "  load ConfigDbService.efi    load a driver (this one reads its database from\n"
      "                              the firmware volume it was loaded from, so from\n"
      "                              FS0: it ends with Not Found)\n"
      "  edit notes.txt              a full-screen text editor (Ctrl-E: its keys)\n"
      "  dmpstore -all               every variable of the store\n"
      "  smbiosview                  the SMBIOS tables, when the machine has them\n"
      "                              (tools/start gives it QEMU's)\n"
      "  help                        every command; help ls for one of them\n");
}

std::string StartupScript(const std::string& volume) {
  return Crlf(
      "@echo -off\n"
      "fs0:\n"
      "echo \"FS0: is " + volume + " on the host.\"\n"
      "echo \"Try: type README.txt (reset or Ctrl-] leaves)\"\n");
}

std::vector<std::string> ImageNames(const std::string& vmExecutable) {
  std::vector<std::string> names;
  std::string list;
  // The list is looked for beside the executable. Its lines are used as they stand, without
  // trimming, and only empty ones are dropped.
  if (!vmExecutable.empty() && ReadAll(fs::path(vmExecutable).parent_path() / kImageList, &list)) {
    std::istringstream in(list);
    for (std::string line; std::getline(in, line);)
      if (!line.empty()) names.push_back(line);
  }
  // Covers an unknown executable path, a missing list and a list with no names in it.
  if (names.empty()) names.assign(std::begin(kFallbackImages), std::end(kFallbackImages));
  return names;
}

struct Manifest {
  std::map<std::string, uint64_t> seeded;  // name -> fingerprint of what was written
};

Manifest ReadManifest(const fs::path& path) {
  Manifest m;
  std::string text;
  // Without a readable manifest nothing counts as seeded, so SeedVolume leaves alone whatever is
  // already on the volume and writes just the absent files.
  if (!ReadAll(path, &text)) return m;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    size_t space = line.find(' ');
    // The name is everything after the first space, so it may hold spaces itself.
    // "00000000000000ff a b.txt" gives the name "a b.txt" and the fingerprint 255.
    if (space == std::string::npos || space + 1 >= line.size()) continue;
    m.seeded[line.substr(space + 1)] = std::strtoull(line.substr(0, space).c_str(), nullptr, 16);
  }
  return m;
}

bool WriteManifest(const fs::path& path, const Manifest& m) {
  std::string text =
      "# Files vm seeded into the volume and their fingerprints; a file that no longer matches\n"
      "# is the person's and is left alone.\n";
  for (const auto& [name, print] : m.seeded) {
    char hex[24];
    snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(print));
    text += std::string(hex) + " " + name + "\n";
  }
  return WriteAll(path, text);
}

// Makes a path readable for messages and seeded text. It works on the text of the path, so
// symbolic links stay unresolved, and it falls back to the given path on an error.
std::string Shown(const fs::path& p) {
  std::error_code ec;
  fs::path a = fs::absolute(p, ec);
  return (ec ? p : a).lexically_normal().string();
}

}  // namespace

std::string DefaultStateDir(const std::string& vmExecutable) {
  std::error_code ec;
  // An executable /b/host/emu/vm/vm gives /b/host/vm-state. With no executable path the current
  // directory is the starting point.
  fs::path exeDir = vmExecutable.empty() ? fs::current_path(ec) : fs::path(vmExecutable).parent_path();
  return (exeDir / "../../vm-state").lexically_normal().string();  // build/host/emu/vm -> build/host
}

std::vector<SeedFile> SeedFiles(const VmOptions& options, const std::string& vmExecutable,
                                const std::string& stateDir, const std::vector<std::string>& imageNames) {
  const std::string volume = Shown(fs::path(stateDir) / kVolumeDir);
  const std::string vars = Shown(fs::path(stateDir) / kVarsFile);
  std::vector<SeedFile> files = {{"README.txt", ReadmeText(volume, vars)}, {"startup.nsh", StartupScript(volume)}};
  for (const std::string& name : imageNames) {
    // A copy for each name keeps --pe-dir and --image-dir in force while image and pe are
    // overridden, and leaves the caller's options alone.
    VmOptions look = options;
    look.image = name;
    std::string error, path, content;
    look.pe = true;
    path = FindImage(look, vmExecutable, &error);
    if (path.empty()) {
      look.pe = false;
      path = FindImage(look, vmExecutable, &error);
    }
    // An image that is not built or not readable is left out without an error, so a partial build
    // still gets a volume.
    if (!path.empty() && ReadAll(path, &content)) files.push_back({name + ".efi", content});
  }
  return files;
}

bool SeedVolume(const std::string& volume, const std::string& manifestPath, const std::vector<SeedFile>& files,
                std::vector<std::string>* written, std::string* error) {
  Manifest m = ReadManifest(manifestPath);
  bool changed = false;
  for (const SeedFile& f : files) {
    const fs::path dest = fs::path(volume) / f.name;
    const uint64_t print = Fingerprint(f.content);
    auto known = m.seeded.find(f.name);
    std::error_code ec;
    if (!fs::exists(dest, ec)) {
      if (known != m.seeded.end()) continue;  // seeded before and removed by the person
    } else {
      std::string now;
      // Content on disk must still hash to the recorded value before it may be replaced. With A
      // recorded and B on disk the file was edited and stays, whatever the new content is.
      if (known == m.seeded.end() || !ReadAll(dest, &now) || Fingerprint(now) != known->second) continue;
      if (known->second == print) continue;  // as seeded, and nothing new
    }
    if (!WriteAll(dest, f.content)) {
      *error = "cannot write " + dest.string();
      return false;
    }
    // Recorded only after the write succeeded, so the manifest does not vouch for content that
    // never reached the disk.
    m.seeded[f.name] = print;
    written->push_back(f.name);
    changed = true;
  }
  if (changed && !WriteManifest(manifestPath, m)) {
    *error = "cannot write " + manifestPath;
    return false;
  }
  return true;
}

bool UseDefaultState(VmOptions* options, const std::string& vmExecutable, std::string* banner, std::string* error) {
  const bool needVolume = options->fsDirs.empty(), needVars = options->varsFile.empty();
  // With both given on the command line, no directory is created, no lock is taken and the banner
  // stays as it was.
  if (!needVolume && !needVars) return true;
  const fs::path dir = options->stateDir.empty() ? fs::path(DefaultStateDir(vmExecutable)) : fs::path(options->stateDir);
  const fs::path volume = dir / kVolumeDir;
  std::error_code ec;
  // Asked before SeedVolume can write the manifest; afterwards a first run would look like a later
  // one.
  const bool fresh = !fs::exists(dir / kManifest, ec);
  const fs::path made = needVolume ? volume : dir;
  // Creating the volume directory creates the state directory above it too. An existing directory
  // is no error here, so the test below relies on ec and on what is really there.
  fs::create_directories(made, ec);
  if (ec || !fs::is_directory(made, ec)) {
    *error = "--state " + dir.string() + ": cannot create " + made.string();
    return false;
  }
  // Held until the process ends: a second machine on the same store would undo the first's writes.
  static int lock = -1;
  // flock locks belong to the open file description, so a second call in one process would collide
  // with its own first lock unless that descriptor is closed.
  if (lock >= 0) close(lock);
  // The directory itself is locked, so no lock file is needed, and O_CLOEXEC keeps programs
  // started through exec from inheriting the lock.
  lock = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (lock < 0 || flock(lock, LOCK_EX | LOCK_NB) != 0) {
    *error = "the machine in " + Shown(dir) + " is already running (give another --state)";
    return false;
  }
  std::string what;
  if (needVolume) {
    std::vector<std::string> written;
    std::vector<SeedFile> files = SeedFiles(*options, vmExecutable, dir.string(), ImageNames(vmExecutable));
    if (!SeedVolume(volume.string(), (dir / kManifest).string(), files, &written, error)) return false;
    options->fsDirs.push_back(volume.string());
    what = "FS0: is " + Shown(volume);
    if (fresh) what += " (new)";
    else if (!written.empty()) what += " (" + std::to_string(written.size()) + " seeded files brought up to date)";
  }
  if (needVars) {
    // Only the path is set here; no store file is created at this point.
    options->varsFile = (dir / kVarsFile).string();
    what += std::string(what.empty() ? "" : ", ") + "variables kept in " + Shown(options->varsFile);
  }
  *banner = "vm: " + what;
  return true;
}

}  // namespace emu
