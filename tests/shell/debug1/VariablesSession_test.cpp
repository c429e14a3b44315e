// setvar, dmpstore, eficompress and efidecompress typed at the Shell image's prompt. The
// variable store is a file; dmpstore's save file is judged, and a file to load is written, by an
// independent script.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "emu/vm/TestMachine.h"

namespace {

namespace fs = std::filesystem;

bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

const std::string kScript = std::string(FW_SOURCE_DIR) + "tests/shell/debug1/savefile.py";
constexpr const char* kGuid = "2A4CC2D6-8A9D-4A43-92A1-0D9A4C6D5F1E";

// Runs the script; its output, and whether it succeeded.
bool Script(const std::string& args, std::string* out) {
  // The shell splits the joined command, so no argument may contain a space. Standard error is
  // merged into the output, which lets a failed ASSERT print the script's own message.
  FILE* p = popen(("python3 " + kScript + " " + args + " 2>&1").c_str(), "r");
  if (p == nullptr) return false;
  char buf[512];
  // Cleared only once the pipe is open; if popen fails, the caller's string keeps its old text.
  out->clear();
  while (fgets(buf, sizeof buf, p)) *out += buf;
  return pclose(p) == 0;
}

// The order of the lines matters. The save comes after both variables are set and before anything
// is loaded, so saved.bin can hold only Gamma and Delta. Zeta and Eta are each shown right after
// the load that might have set them, and Delta is deleted last so that the final dmpstore finds
// nothing.
std::string Keys(const std::string& guid) {
  const std::string g = " -guid " + guid;
  return "fs0:\n"
         "setvar Gamma" + g + " -nv -bs =0x1234 =H0A0B =Lab\n"
         "setvar Delta" + g + " -bs =Shi =0x01020304\n"
         "setvar Gamma" + g + "\n"
         "dmpstore" + g + " -sfo\n"
         "dmpstore" + g + " -s fs0:\\saved.bin\n"
         "dmpstore" + g + " -l fs0:\\fromscript.bin\n"
         "setvar Zeta" + g + "\n"
         "dmpstore -all -l fs0:\\damaged.bin\n"
         "setvar Eta" + g + "\n"
         "setvar Delta" + g + " =\n"
         "dmpstore Delta" + g + "\n";
}

TEST(VariablesSession, SetDumpSaveAndLoadAtThePrompt) {
  const fs::path root = fs::temp_directory_path() / ("shell-vars-session-" + std::to_string(getpid()));
  fs::remove_all(root);
  fs::create_directories(root / "volume");
  std::string out;
  ASSERT_TRUE(Script("write " + (root / "volume" / "fromscript.bin").string() + " Zeta " + kGuid + " 0x3 0102", &out))
      << out;
  // Written beside the volume, not in it, so the machine sees only the altered copy made below.
  // Eta's record stays sound and only the one after it is damaged, which lets the test tell
  // whether a load sets variables before it has checked the whole file.
  ASSERT_TRUE(Script("write " + (root / "damaged.bin").string() + " Eta " + kGuid + " 0x3 0a0b0c Theta " + kGuid +
                         " 0x3 0d",
                     &out))
      << out;
  {
    std::ifstream in(root / "damaged.bin", std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), {});
    bytes[bytes.size() - 6] ^= 0x01;  // the second record's data
    // The temporary stream closes at the end of the statement, so the bytes are on disk before the
    // machine starts.
    std::ofstream(root / "volume" / "damaged.bin", std::ios::binary) << bytes;
  }

  emu::VmOptions o;
  o.image = "Shell";
  o.args = "Shell.efi -nostartup";
  o.fsDirs = {(root / "volume").string()};
  o.varsFile = (root / "vars.store").string();
  o.keysGiven = true;
  o.keys = Keys(kGuid);
  emu::TestRun r = emu::RunTestMachine(o, FW_IMAGE_DIR);
  // The run must end because the keys ran out; any other message means some of the commands below
  // may not have been typed.
  EXPECT_TRUE(Has(r.message, "key script used up")) << r.message << "\n" << r.log;
  const std::string g = kGuid;
  // The three data items are joined in order: 0x1234 gives 34 12, H0A0B gives 0A 0B and Lab gives
  // 61 00 62 00, 8 bytes in all.
  EXPECT_TRUE(Has(r.log, g + " - Gamma - 0008 Bytes\n34 12 0A 0B 61 00 62 00 \n")) << r.log;
  // Standard format, in the reverse of creation order.
  const std::string sfoDelta = "VariableInfo,\"Delta\",\"" + g + "\",\"0x2\",\"0x6\",\"686904030201\"";
  const std::string sfoGamma = "VariableInfo,\"Gamma\",\"" + g + "\",\"0x3\",\"0x8\",\"34120a0b61006200\"";
  ASSERT_TRUE(Has(r.log, sfoDelta)) << r.log;
  ASSERT_TRUE(Has(r.log, sfoGamma)) << r.log;
  // Both strings were asserted present first; a missing Gamma would give npos, which is larger
  // than any offset and would let this pass.
  EXPECT_LT(r.log.find(sfoDelta), r.log.find(sfoGamma));

  // The save file, read by the script: the same variables, in the order dmpstore handled them.
  ASSERT_TRUE(Script("check " + (root / "volume" / "saved.bin").string(), &out)) << out;
  // Comparing the whole output also fails on an extra record, not just on a wrong one.
  EXPECT_EQ(out, "Delta," + g + ",0x2,686904030201\nGamma," + g + ",0x3,34120a0b61006200\n");
  // The script's file loads; the damaged one sets nothing.
  EXPECT_TRUE(Has(r.log, "Variable NV+BS '" + g + ":Zeta' DataSize = 0x02")) << r.log;
  EXPECT_TRUE(Has(r.log, g + " - Zeta - 0002 Bytes\n01 02 \n")) << r.log;
  EXPECT_TRUE(Has(r.log, "dmpstore: Incorrect file format.")) << r.log;
  // Eta's own record was intact, so its absence shows that one bad record stops the entire file
  // from being applied.
  EXPECT_TRUE(Has(r.log, "setvar: Unable to get - " + g + " - Eta")) << r.log;
  EXPECT_TRUE(Has(r.log, "dmpstore: No matching variables found. Guid " + g + ", Name Delta")) << r.log;
  fs::remove_all(root);
}

// eficompress, then efidecompress through the machine's decompressor (the bench serves one on
// a machine with PCI functions), at the prompt.
TEST(VariablesSession, CompressAndDecompressAtThePrompt) {
  const fs::path root = fs::temp_directory_path() / ("shell-compress-session-" + std::to_string(getpid()));
  fs::remove_all(root);
  fs::create_directories(root);
  std::string text;
  // The number repeats every 97 lines, so the text is highly redundant and must shrink to under a
  // quarter of its size in the check below.
  for (int i = 0; i < 3000; ++i) text += "line " + std::to_string(i % 97) + " of the file\n";
  std::ofstream(root / "in.txt", std::ios::binary) << text;
  emu::VmOptions o;
  o.image = "Shell";
  o.args = "Shell.efi -nostartup";
  o.fsDirs = {root.string()};
  o.pciDumps = {std::string(FW_SOURCE_DIR) + "tests/shell/debug1/fixtures/small-machine.txt"};
  o.keysGiven = true;
  // The last command feeds the plain text to the decompressor, which must refuse it and leave no
  // bad.txt behind.
  o.keys = "fs0:\neficompress in.txt in.cmp\nefidecompress in.cmp out.txt\nefidecompress in.txt bad.txt\n";
  emu::TestRun r = emu::RunTestMachine(o, FW_IMAGE_DIR);
  EXPECT_TRUE(Has(r.message, "key script used up")) << r.message << "\n" << r.log;
  std::ifstream back(root / "out.txt", std::ios::binary);
  // Read back in binary and compared whole, so a lost tail or a changed line ending fails.
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(back)), {}), text);
  EXPECT_LT(fs::file_size(root / "in.cmp"), text.size() / 4);
  EXPECT_TRUE(Has(r.log, "The file does not appear to be a compressed file.  Cannot continue. \"in.txt\"")) << r.log;
  EXPECT_FALSE(fs::exists(root / "bad.txt"));
  fs::remove_all(root);
}

TEST(VariablesSession, HelpPages) {
  emu::VmOptions o;
  o.image = "Shell";
  o.args = "Shell.efi -nostartup";
  o.keysGiven = true;
  o.keys = "eficompress -?\nefidecompress -?\nsetvar -?\ndmpstore -?\n";
  emu::TestRun r = emu::RunTestMachine(o, FW_IMAGE_DIR);
  // Each expected text starts with the typed command right after the prompt, so a page must
  // directly follow its own command to match. The setvar and dmpstore entries cover just the start
  // of their pages.
  for (const char* page : {"eficompress -?\ncompresses a file.\neficompress infile outfile\n",
                           "efidecompress -?\nDecompresses a file.\nefidecompress infile outfile\n",
                           "setvar -?\nDisplays or modifies a UEFI variable.\nsetvar variable [-guid guid]",
                           "dmpstore -?\nManages all UEFI variables.\ndmpstore [-b] [-d]"})
    EXPECT_TRUE(Has(r.log, std::string("Shell> ") + page)) << r.log;
}

}  // namespace
