// A bench with HII and the platform protocols, and a fresh shell-info state per test (the
// tests stand in for the core, which owns the state in a real shell).
#pragma once

#include <string>

#include "emu/platform/Platform.h"
#include "shell/core/info/ShellInfo.h"
#include "support/hii/testing/HiiFixture.h"

namespace infotest {

class InfoTest : public hiitest::HiiTest {
 protected:
  void SetUp() override {
    hiitest::HiiTest::SetUp();
    emu::InstallPlatformProtocols();
    *ShellInfoStateGet() = ShellInfoState{};
  }
  void TearDown() override {
    ShellInfoStateFree(ShellInfoStateGet());
    hiitest::HiiTest::TearDown();
  }
};

// Takes a pool string and gives its text ("<null>" for NULL).
inline std::u16string Take(CHAR16* text) {
  std::u16string s = text != nullptr ? std::u16string(text) : u"<null>";
  PoolFree(text);
  return s;
}

}  // namespace infotest
