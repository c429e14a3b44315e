// The explorer inside an application image, on a machine with a host-directory volume, driven
// through the bench's browser the way a person would.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "emu/core/Machine.h"
#include "emu/forms/Forms.h"
#include "emu/hii/Hii.h"
#include "emu/platform/Platform.h"
#include "emu/storage/Storage.h"

namespace {

namespace fs = std::filesystem;
using emu::forms::FormSession;

// Has to match the id the application gives its list form, because Enter compares the browser's
// current form with it.
constexpr EFI_FORM_ID kListForm = 0x1000;
const std::string kImage = std::string(FW_IMAGE_DIR) + "/support_fileexplorer_testapp.so";

// Each test gets a fresh temporary directory, boots the machine and exposes that directory as the
// single volume "ESP". Run then executes the application image with a scripted face standing in
// for the person, and the tests judge the exit status, the exit data and the host directory.
class ExplorerApp : public testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the generated name over the X's, so this has to be a writable array and not a
    // pointer to a literal.
    char pattern[] = "/tmp/fe-app-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    root_ = pattern;
    fs::create_directories(root_ / "EFI" / "BOOT");
    // Under the filter ".efi" only A.EFI of these may be listed: b.txt has another extension and
    // x.ef only the beginning of the right one.
    for (const char* f : {"A.EFI", "b.txt", "x.ef"}) std::ofstream(root_ / "EFI" / f) << "x";
    std::ofstream(root_ / "EFI" / "BOOT" / "BOOTX64.EFI") << "x";
    emu::Boot(emu::MachineConfig{});
    emu::InstallPlatformProtocols();
    emu::InstallHiiServices();
    emu::InstallFormsServices();
    volume_ = emu::AddVolume(root_.string(), {.label = u"ESP"});
    ASSERT_NE(volume_, nullptr);
  }
  void TearDown() override {
    // The last face may hold references to locals of a finished test, so it is replaced by an
    // empty one.
    emu::forms::SetScriptedFace({});
    EXPECT_EQ(emu::ShutdownStorage(), 0u) << "file handles left open";
    emu::Shutdown();
    fs::remove_all(root_);
  }

  // Runs the application once with the face; its exit data is the chosen path's text.
  emu::RunResult Run(const std::u16string& filter, std::function<void(FormSession&)> face) {
    emu::forms::SetScriptedFace(std::move(face));
    return emu::RunImage(kImage.c_str(), filter);
  }

  static std::vector<std::u16string> Prompts(FormSession& s) {
    std::vector<std::u16string> prompts;
    for (const auto& st : s.Statements())
      if (!st.suppressed) prompts.push_back(st.prompt);
    return prompts;
  }
  // The one volume, whatever its path text.
  static EFI_STATUS EnterVolume(FormSession& s) {
    // The prefix is tested at position 0 only, so "ESP, [" followed by any path text matches.
    for (const auto& p : Prompts(s))
      if (p.rfind(u"ESP, [", 0) == 0) return Enter(s, p);
    return EFI_NOT_FOUND;
  }
  static EFI_STATUS Enter(FormSession& s, std::u16string_view prompt) {
    // The goto lands on the list form, which its callback has just rebuilt under fresh ids.
    EFI_STATUS status = s.Choose(prompt);
    // A choice that succeeds but ends on another form is turned into an error, so a caller's check
    // for EFI_SUCCESS also proves that a list is showing.
    if (status == EFI_SUCCESS && s.CurrentForm() != kListForm) return EFI_NOT_FOUND;
    return status;
  }
  static bool EndsWith(const std::u16string& s, const std::u16string& tail) {
    // The size test comes first because the unsigned subtraction would wrap for a tail longer than
    // the text.
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
  }

  fs::path root_;
  EFI_HANDLE volume_ = nullptr;
};

TEST_F(ExplorerApp, PicksAFilteredFileAfterDescendingAndClimbing) {
  std::vector<std::u16string> listed;
  emu::RunResult r = Run(u".efi", [&](FormSession& s) {
    // A failed ASSERT inside the face leaves only the lambda; the checks after Run still execute.
    ASSERT_EQ(EnterVolume(s), EFI_SUCCESS);
    ASSERT_EQ(Enter(s, u"<EFI>"), EFI_SUCCESS);
    // Copied here because the next step rebuilds the list.
    listed = Prompts(s);
    ASSERT_EQ(Enter(s, u"<BOOT>"), EFI_SUCCESS);
    ASSERT_EQ(Enter(s, u"<..>"), EFI_SUCCESS);
    ASSERT_EQ(s.Choose(u"A.EFI"), EFI_SUCCESS);
    EXPECT_TRUE(s.Done());
  });
  EXPECT_EQ(r.status, EFI_SUCCESS);
  EXPECT_EQ(listed, (std::vector<std::u16string>{u"***NEW FILE***", u"***NEW FOLDER***", u"", u"<.>", u"<..>",
                                                 u"<BOOT>", u"A.EFI"}));
  EXPECT_TRUE(EndsWith(r.exitData, u"/HD(1,MBR,0x564F4C00,0x800,0x20000)/\\EFI\\A.EFI"))
      << std::string(r.exitData.begin(), r.exitData.end());
}

TEST_F(ExplorerApp, CreatesAFolderAndAFileOnTheHostDirectory) {
  struct Case {
    const char16_t* gotoPrompt;
    const char16_t* namePrompt;
    const char16_t* name;
    const char16_t* finish;
    bool isFile;
  } cases[] = {
      {u"***NEW FOLDER***", u"Folder Name", u"Made", u"Create Folder and Exit", false},
      {u"***NEW FILE***", u"File Name", u"notes.txt", u"Create File and Exit", true},
  };
  // Both cases use the same volume, so the second run starts with the folder "Made" already in
  // \EFI.
  for (const Case& c : cases) {
    emu::RunResult r = Run(u"", [&](FormSession& s) {
      ASSERT_EQ(EnterVolume(s), EFI_SUCCESS);
      ASSERT_EQ(Enter(s, u"<EFI>"), EFI_SUCCESS);
      // Choose and not Enter, since this goto leads to a naming form and Enter would report
      // EFI_NOT_FOUND.
      ASSERT_EQ(s.Choose(c.gotoPrompt), EFI_SUCCESS);
      ASSERT_EQ(s.Choose(c.namePrompt), EFI_SUCCESS);
      ASSERT_EQ(s.Type(c.name), EFI_SUCCESS);
      ASSERT_EQ(s.Choose(c.finish), EFI_SUCCESS);
    });
    // Narrows one unit at a time, which is enough for the ASCII names in the table.
    std::string name(c.name, c.name + std::char_traits<char16_t>::length(c.name));
    EXPECT_EQ(r.status, EFI_SUCCESS) << name;
    EXPECT_TRUE(EndsWith(r.exitData, std::u16string(u"\\EFI\\") + c.name)) << name;
    ASSERT_TRUE(fs::exists(root_ / "EFI" / name)) << name;
    EXPECT_EQ(fs::is_regular_file(root_ / "EFI" / name), c.isFile) << name;
  }
}

TEST_F(ExplorerApp, LeavingChoosesNothing) {
  emu::RunResult r = Run(u"", [&](FormSession& s) { s.Exit(); });
  EXPECT_EQ(r.status, EFI_NOT_FOUND);  // the application's answer for "no choice"
}

}  // namespace
