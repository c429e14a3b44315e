// The recording token PPI keeps the database's width rules, so a module setting a token at
// the wrong width is seen.
#include "emu/pei/TokenRecorder.h"

#include <gtest/gtest.h>

#include "emu/cpu/CpuModel.h"

namespace {

TEST(TokenRecorder, WidthRulesAndRecord) {
  // The bench publishes its table through the CPU model, so the model is reset before the bench is
  // built.
  emu::CpuModel::Current().Reset();
  emu::PeiBench bench;
  emu::TokenRecorder tokens({{1, {8, 0x1122334455667788}}, {3, {2, 0xBEEF}}, {14, {1, 0}}});
  ASSERT_EQ(tokens.Install(bench), EFI_SUCCESS);
  VOID* found = nullptr;
  // Going through the bench's lookup, not the recorder's own table, makes this cover Install as
  // well.
  ASSERT_EQ(bench.Table()->LocatePpi(bench.Services(), &PCD_TOKEN_PPI_GUID, 0, nullptr, &found), EFI_SUCCESS);
  auto* pcd = static_cast<PCD_TOKEN_PPI*>(found);

  EXPECT_EQ(pcd->Get32ByNumber(1), 0x55667788u) << "a narrower getter takes the low bytes";
  EXPECT_EQ(pcd->Get64ByNumber(3), 0xBEEFu) << "a wider getter zero-extends";
  EXPECT_EQ(pcd->Set32ByNumber(1, 5), EFI_INVALID_PARAMETER);
  EXPECT_EQ(pcd->Set64ByNumber(3, 5), EFI_INVALID_PARAMETER);
  // Token 2 is not in the map, so the unknown-token answer comes before any width check.
  EXPECT_EQ(pcd->Set16ByNumber(2, 5), EFI_NOT_FOUND);
  EXPECT_EQ(tokens.Value(1), 0x1122334455667788u) << "a refused write stores nothing";
  EXPECT_EQ(pcd->Set16ByNumber(3, 0x29C0), EFI_SUCCESS);
  EXPECT_EQ(pcd->SetBoolByNumber(14, TRUE), EFI_SUCCESS);
  EXPECT_EQ(tokens.Writes(), (std::vector<emu::TokenWrite>{{3, 2, 0x29C0}, {14, 1, 1}}));
  // Refusals keep call order and the width used by the caller: {1, 4, 5} is Set32 on the 8-byte
  // token 1.
  EXPECT_EQ(tokens.Refused(), (std::vector<emu::TokenWrite>{{1, 4, 5}, {3, 8, 5}, {2, 2, 5}}));
}

}  // namespace
