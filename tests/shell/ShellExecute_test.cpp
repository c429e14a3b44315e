// Execute in place: the environment it is given lasts exactly as long as its line. Execute
// nested: a copy of the Shell image runs the line, stands in for this instance meanwhile and
// gives it back at its exit.
#include <vector>

#include "support/uefi/DevicePathHelpers.h"
#include "tests/shell/ShellCoreFixture.h"
#include "uefi/Protocol/LoadedImage.h"

namespace {

using shelltest::Narrow;
using ShellExecuteTest = shelltest::ShellCoreTest;

TEST_F(ShellExecuteTest, EnvironmentIsPutBackOnEveryPath) {
  gShell->Startup.StartupBits |= StartupNoNest;
  ASSERT_EQ(StoreShellVariable(u"nonesting", u"True", TRUE), EFI_SUCCESS);
  ASSERT_EQ(StoreShellVariable(u"keep", u"1", TRUE), EFI_SUCCESS);
  ASSERT_EQ(StoreShellVariable(u"stored", u"2", FALSE), EFI_SUCCESS);
  CHAR16 entry[] = u"only=3";
  CHAR16* env[] = {entry, nullptr};
  CHAR16 line[] = u"set -v inner 4";
  EFI_STATUS code = EFI_NOT_READY;
  EXPECT_EQ(shell_->Execute(&image_, line, env, &code), EFI_SUCCESS);
  EXPECT_EQ(code, EFI_SUCCESS);
  EXPECT_EQ(shell_->GetEnv(u"only"), nullptr) << "the given environment ends with the line";
  EXPECT_EQ(shell_->GetEnv(u"inner"), nullptr) << "what the line set ends with it";
  EXPECT_EQ(Narrow(shell_->GetEnv(u"keep")), "1");
  EXPECT_EQ(Narrow(shell_->GetEnv(u"stored")), "2");
  // An entry without "=" is refused before anything changes.
  CHAR16 bad[] = u"novalue";
  CHAR16* badEnv[] = {bad, nullptr};
  EXPECT_EQ(shell_->Execute(&image_, line, badEnv, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(shell_->GetEnv(u"inner"), nullptr);
  EXPECT_EQ(Narrow(shell_->GetEnv(u"keep")), "1");
  StoreShellVariable(u"stored", nullptr, FALSE);
  DeferredFreeDrain(&gShell->DeferredFreeList);
}

// At each image load: the instance on the watched handle and how many handles carry one.
struct Seen {
  VOID* OnHandle;
  UINTN Handles;
};
EFI_HANDLE gWatched = nullptr;
std::vector<Seen> gSeen;
void NoteShells(EFI_HANDLE, const uint8_t*, size_t) {
  Seen s = {nullptr, 0};
  emu::BootServices()->HandleProtocol(gWatched, &ProtocolGuid<EFI_SHELL_PROTOCOL>, &s.OnHandle);
  emu::BootServices()->LocateHandle(ByProtocol, &ProtocolGuid<EFI_SHELL_PROTOCOL>, nullptr, &s.Handles, nullptr);
  s.Handles /= sizeof(EFI_HANDLE);
  gSeen.push_back(s);
}

// The instance's handle gets what a Shell image loaded from the volume has, so Execute finds
// the image to nest.
class ShellNestedExecuteTest : public shelltest::ShellCoreTest {
 protected:
  void Populate() override {
    shelltest::fs::copy_file(shelltest::fs::path(FW_IMAGE_DIR) / "Shell.so", root_ / "Shell.efi");
  }
  void SetUp() override {
    ShellCoreTest::SetUp();
    loaded_.Revision = EFI_LOADED_IMAGE_PROTOCOL_REVISION;
    loaded_.SystemTable = emu::SystemTable();
    loaded_.DeviceHandle = volume_;
    loaded_.FilePath = FilePathOfHandle(nullptr, u"\\Shell.efi");
    ASSERT_NE(loaded_.FilePath, nullptr);
    ASSERT_EQ(emu::BootServices()->InstallProtocolInterface(&image_, &ProtocolGuid<EFI_LOADED_IMAGE_PROTOCOL>,
                                                            EFI_NATIVE_INTERFACE, &loaded_),
              EFI_SUCCESS);
  }
  void TearDown() override {
    emu::BootServices()->UninstallProtocolInterface(image_, &ProtocolGuid<EFI_LOADED_IMAGE_PROTOCOL>, &loaded_);
    PoolFree(loaded_.FilePath);
    ShellCoreTest::TearDown();
  }
  EFI_SHELL_PROTOCOL* Found() {
    VOID* found = nullptr;
    emu::BootServices()->LocateProtocol(&ProtocolGuid<EFI_SHELL_PROTOCOL>, nullptr, &found);
    return static_cast<EFI_SHELL_PROTOCOL*>(found);
  }
  EFI_LOADED_IMAGE_PROTOCOL loaded_ = {};
};

TEST_F(ShellNestedExecuteTest, ChildRunsTheLineAndGivesTheProtocolBack) {
  ASSERT_EQ(StoreShellVariable(u"keep", u"parent", TRUE), EFI_SUCCESS);
  ASSERT_EQ(Found(), shell_);
  CHAR16 line[] = u"echo child sees %keep%";
  EFI_STATUS code = EFI_NOT_READY;
  ASSERT_EQ(shell_->Execute(&image_, line, nullptr, &code), EFI_SUCCESS);
  EXPECT_EQ(code, EFI_SUCCESS);
  EXPECT_NE(Screen().find("child sees parent"), std::string::npos) << Screen();
  // The child's status comes back as the line's.
  CHAR16 failing[] = u"cd nosuchdir";
  ASSERT_EQ(shell_->Execute(&image_, failing, nullptr, &code), EFI_SUCCESS);
  EXPECT_EQ(code, EFI_ERROR_BIT | 14);
  // Two deep: while the child runs it stands in on this instance's handle, not beside it; the
  // grandchild gives the child back, the child this instance.
  gWatched = image_;
  gSeen.clear();
  emu::AddImageLoadedHook(NoteShells);
  CHAR16 twice[] = u"fs0:\\Shell.efi -nomap -noversion -exit echo deep";
  ASSERT_EQ(shell_->Execute(&image_, twice, nullptr, &code), EFI_SUCCESS);
  EXPECT_EQ(code, EFI_SUCCESS);
  EXPECT_NE(Screen().find("deep"), std::string::npos) << Screen();
  ASSERT_EQ(gSeen.size(), 2u);
  EXPECT_EQ(gSeen[0].OnHandle, shell_);
  EXPECT_NE(gSeen[1].OnHandle, shell_) << "the child did not replace this instance";
  EXPECT_NE(gSeen[1].OnHandle, nullptr);
  EXPECT_EQ(gSeen[1].Handles, 1u);
  // The child stood in for this instance on its handle and gave it back.
  EXPECT_EQ(Found(), shell_);
  VOID* onHandle = nullptr;
  ASSERT_EQ(emu::BootServices()->HandleProtocol(image_, &ProtocolGuid<EFI_SHELL_PROTOCOL>, &onHandle), EFI_SUCCESS);
  EXPECT_EQ(onHandle, shell_);
  UINTN size = 0;
  EXPECT_EQ(emu::BootServices()->LocateHandle(ByProtocol, &ProtocolGuid<EFI_SHELL_PROTOCOL>, nullptr, &size, nullptr),
            EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(size, sizeof(EFI_HANDLE)) << "the child left an instance of its own behind";
  // The parent's variables are untouched and it keeps working.
  EXPECT_EQ(Narrow(shell_->GetEnv(u"keep")), "parent");
  gShell->Startup.StartupBits |= StartupNoNest;
  ASSERT_EQ(StoreShellVariable(u"nonesting", u"True", TRUE), EFI_SUCCESS);
  CHAR16 inPlace[] = u"set -v after 1";
  ASSERT_EQ(shell_->Execute(&image_, inPlace, nullptr, &code), EFI_SUCCESS);
  EXPECT_EQ(code, EFI_SUCCESS);
  EXPECT_EQ(Narrow(shell_->GetEnv(u"after")), "1");
  DeferredFreeDrain(&gShell->DeferredFreeList);
}

}  // namespace
