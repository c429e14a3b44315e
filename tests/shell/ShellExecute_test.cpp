// Execute in place: the environment it is given lasts exactly as long as its line.
#include "tests/shell/ShellCoreFixture.h"

namespace {

using shelltest::Narrow;
using ShellExecuteTest = shelltest::ShellCoreTest;

TEST_F(ShellExecuteTest, EnvironmentIsPutBackOnEveryPath) {
  gShell->StartupBits |= StartupNoNest;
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

}  // namespace
