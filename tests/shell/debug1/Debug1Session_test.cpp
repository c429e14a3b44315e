// The Debug1 commands typed at the Shell image's prompt on a machine with PCI functions, the
// screen read back.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "emu/vm/TestMachine.h"

namespace {

namespace fs = std::filesystem;

// Boots the Shell image once, with a temporary host directory as its volume, and types a fixed key
// script at the prompt. Printed results are searched for in the run's log, while the redirected
// memory map is read back from the host directory. The commands share one session, so later ones
// see what earlier ones changed.
bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

TEST(Debug1Session, PciMmModeAndMemmapAtThePrompt) {
  fs::path root = fs::temp_directory_path() / ("shell-debug1-session-" + std::to_string(getpid()));
  fs::remove_all(root);
  fs::create_directories(root);
  emu::VmOptions o;
  o.image = "Shell";
  o.args = "Shell.efi -nostartup";
  o.fsDirs = {root.string()};
  o.pciDumps = {std::string(FW_SOURCE_DIR) + "tests/shell/debug1/fixtures/small-machine.txt"};
  o.keysGiven = true;
  std::ofstream(root / "peek.nsh") << "mm 80 -io\n";
  // Address 00020004 is bus 00, device 02, function 00, register 04: the first read shows 0000,
  // the write stores 6, and the second read must show 0006.
  o.keys = "fs0:\npeek.nsh\npci\nmm 00020004 -pci -w 2 -n\nmm 00020004 6 -pci -w 2\nmm 00020004 -pci -w 2 -n\nmm 80 -io -n\n"
           "memmap -sfo > fs0:\\map.txt\nmode 80 50\n";
  emu::TestRun r = emu::RunTestMachine(o, FW_IMAGE_DIR);
  EXPECT_TRUE(Has(r.message, "key script used up")) << r.message << "\n" << r.log;
  EXPECT_TRUE(Has(r.log, "    00   00   02    00 ==> Network Controller - Ethernet controller")) << r.log;
  EXPECT_TRUE(Has(r.log, "    00   00   04    00 ==> Serial Bus Controllers - USB")) << r.log;
  EXPECT_TRUE(Has(r.log, "PCI  0x0000000000020004 : 0x0000")) << r.log;
  EXPECT_TRUE(Has(r.log, "PCI  0x0000000000020004 : 0x0006")) << r.log;
  EXPECT_TRUE(Has(r.log, "IO  0x0000000000000080 : 0xFF")) << r.log;
  // In a script mm shows the value alone.
  EXPECT_TRUE(Has(r.log, "FS0:\\> mm 80 -io\n0xFF\n")) << r.log;
  std::ifstream map(root / "map.txt", std::ios::binary);
  const std::string text((std::istreambuf_iterator<char>(map)), {});
  // The redirected text is UTF-16, so these 16 characters take 32 bytes; the last zero byte is the
  // literal's own terminator.
  EXPECT_NE(text.find("M\0e\0m\0o\0r\0y\0M\0a\0p\0S\0u\0m\0m\0a\0r\0y", 0, 32), std::string::npos);
  EXPECT_EQ(r.screen.Rows(), 50u) << "mode 80 50 changes the grid";
  fs::remove_all(root);
}

}  // namespace
