// For the shell's fuzz targets: each input runs on a fresh bench machine (a console whose key
// script answers prompts, the platform protocols, HII, a volume over a scratch host directory
// with a small tree, and the variable store as the input left it) with one shell instance of
// every command set. The run aborts on memory or file handles not given back. Scripts are
// stopped by the shell's execution break after a bounded number of lines, so a loop ends.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "emu/console/Console.h"
#include "emu/console/KeyScript.h"
#include "emu/core/Machine.h"
#include "emu/hii/Hii.h"
#include "emu/platform/Platform.h"
#include "emu/storage/Storage.h"
#include "shell/core/CommandSet.h"
#include "shell/core/internal/ShellCore.h"
#include "support/print/Print.h"
#include "support/uefi/UefiLib.h"

namespace shellfuzz {

namespace fs = std::filesystem;

inline fs::path ScratchDir() {
  static const fs::path dir = [] {
    std::atexit([] {
      std::error_code ec;
      fs::remove_all(fs::temp_directory_path() / ("shell-fuzz-" + std::to_string(getpid())), ec);
    });
    return fs::temp_directory_path() / ("shell-fuzz-" + std::to_string(getpid()));
  }();
  return dir;
}

// The tree each input starts from.
inline void Populate(const fs::path& root) {
  std::error_code ec;
  fs::remove_all(root, ec);
  fs::create_directories(root / "sub" / "deep");
  fs::create_directories(root / "empty");
  std::ofstream(root / "a.txt") << "alpha\r\n";
  std::ofstream(root / "b.nsh") << "echo in b %1\r\nexit /b 3\r\n";
  std::ofstream(root / "x y.txt") << "spaced";
  std::ofstream(root / "sub" / "c.txt") << "c in sub";
  std::ofstream(root / "sub" / "deep" / "d.txt") << "d";
  // UTF-16 text with its byte-order mark, as the shell writes it.
  std::ofstream(root / "u.txt", std::ios::binary).write("\xFF\xFEu\0t\0f\0\r\0\n\0", 12);
}

inline EFI_STATUS(EFIAPI* gRealCheckEvent)(EFI_EVENT Event) = nullptr;
inline uint64_t gBreakChecks = 0;
constexpr uint64_t kBreakAfterChecks = 200;

// Script lines check the execution break; after enough of them the break is signalled, as a
// user's Ctrl-C would be, and again at every later check: a check takes the signal, and each
// script of a nest (a script may run itself) must see one to end.
inline EFI_STATUS EFIAPI CountingCheckEvent(EFI_EVENT Event) {
  if (gShell != nullptr && Event == gShell->Protocol.ExecutionBreak && ++gBreakChecks >= kBreakAfterChecks)
    emu::BootServices()->SignalEvent(Event);
  return gRealCheckEvent(Event);
}

inline const std::vector<emu::KeyStep>& Answers() {
  static const std::vector<emu::KeyStep> steps = [] {
    std::string script;
    for (int i = 0; i < 100; ++i) script += "n{enter}q{esc}";
    std::vector<emu::KeyStep> s;
    std::string why;
    if (!emu::ParseKeyScript(script, &s, &why)) std::abort();
    return s;
  }();
  return steps;
}

inline void Check(bool ok, const char* what) {
  if (!ok) {
    fprintf(stderr, "shell fuzz: %s\n", what);
    std::abort();
  }
}

// Boots, starts the instance, runs body, stops and checks. varsFile (may be empty) is the NV
// store the machine starts from.
inline void RunSession(const std::function<void()>& body, const std::string& varsFile = "") {
  Populate(ScratchDir());
  emu::MachineConfig config;
  config.varsFile = varsFile;
  emu::Boot(config);
  emu::ConsoleOptions console;
  console.keys = Answers();
  Check(emu::InstallConsoles(console) == EFI_SUCCESS, "no console");
  emu::InstallPlatformProtocols();
  emu::InstallHiiServices();
  EFI_HANDLE volume = emu::AddVolume(ScratchDir().string());
  Check(volume != nullptr, "no volume");
  EFI_BOOT_SERVICES* bs = emu::BootServices();
  gRealCheckEvent = bs->CheckEvent;
  bs->CheckEvent = CountingCheckEvent;
  bs->Hdr.CRC32 = 0;
  bs->Hdr.CRC32 = emu::Crc32(bs, bs->Hdr.HeaderSize);
  gBreakChecks = 0;

  static constexpr EFI_GUID kMarker = {0x2c1f6a0e, 0x5d3b, 0x4a71, {0x8e, 0x90, 0x1b, 0x4c, 0x6d, 0x2f, 0x73, 0xa5}};
  static int marker = 0;
  EFI_HANDLE image = nullptr;
  Check(bs->InstallProtocolInterface(&image, &kMarker, EFI_NATIVE_INTERFACE, &marker) == EFI_SUCCESS, "no handle");
  UefiImageInit(image, emu::SystemTable());
  PrintSetSystemTable(emu::SystemTable());
  const size_t baseline = emu::OutstandingAllocations(nullptr);
  static const CommandSet* const kSets[] = {&gLevel1CommandSet, &gLevel2CommandSet, &gLevel3CommandSet,
                                            &gBcfgCommandSet};
  bool stopped = false;
  const bool poweredOff = emu::CatchPowerOff([&] {
    Check(ShellInstanceStart(image, emu::SystemTable(), kSets, sizeof kSets / sizeof kSets[0]) == EFI_SUCCESS,
          "the shell did not start");
    body();
    gShell->Script.ExitRequested = FALSE;
    ShellInstanceStop(EFI_SUCCESS);
    stopped = true;
  });
  if (poweredOff) {
    // The key script ran out or the input reset the machine: the instance is abandoned with
    // the machine, as on hardware.
    gShell = nullptr;
  } else {
    Check(stopped, "the session did not end");
    Check(emu::OutstandingAllocations(nullptr) == baseline, "the shell instance leaked");
    Check(emu::OpenFileHandles(volume) == 0, "file handles left open");
  }
  emu::RemoveConsoles();
  emu::ShutdownStorage();
  emu::Shutdown();
}

// The input as lines of UTF-16 text (UTF-8 decoded leniently, NULs and CRs dropped).
inline std::vector<std::u16string> Lines(const uint8_t* data, size_t size, size_t maxLines = 24) {
  std::vector<std::u16string> lines(1);
  for (size_t i = 0; i < size && lines.size() <= maxLines; ++i) {
    uint32_t c = data[i];
    if (c >= 0xC0 && i + 1 < size && (data[i + 1] & 0xC0) == 0x80) {
      c = (c & 0x1F) << 6 | (data[i + 1] & 0x3F);
      ++i;
    }
    if (c == '\n') {
      lines.emplace_back();
    } else if (c != 0 && c != '\r') {
      lines.back() += char16_t(c);
    }
  }
  if (lines.size() > maxLines) lines.resize(maxLines);
  return lines;
}

}  // namespace shellfuzz
