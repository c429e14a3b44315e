// A test application asks the Linux kernel, on a TAP device in a namespace of this test's
// own, for its MAC and for an echo: the kernel judges our checksums and we judge its.
#include <gtest/gtest.h>

#include <string>

#include "emu/core/Machine.h"
#include "emu/net/Net.h"

namespace {

TEST(NetEndToEnd, ArpThenEchoThroughTheKernel) {
  std::string why;
  std::unique_ptr<emu::net::TapWire> tap = emu::net::TapWire::Open(&why);
  if (!tap) GTEST_SKIP() << "no TAP device: " << why;
  emu::MachineConfig config;
  config.time = emu::TimeMode::Real;  // the kernel answers in real time
  emu::Boot(config);
  {
    emu::net::Nic nic(emu::net::NicConfig{}, tap.get());
    emu::net::ManagedNetworkService mnp(nic.Handle(), nic.Snp());
    emu::RunResult run = emu::RunImage(FW_IMAGE_DIR "/support_net_ping.so", u"");
    EXPECT_FALSE(run.poweredOff);
    EXPECT_EQ(run.status, EFI_SUCCESS) << std::hex << run.status;
    EXPECT_GE(nic.Counters().transmitted, 2u);
    EXPECT_EQ(mnp.LiveChildren(), 0u);
    EXPECT_GE(mnp.Counters().framesRecycled, 2u);
  }
  emu::Shutdown();
}

}  // namespace
