/*
 * Checks the opcode creators byte for byte, then the buffer's growth and its behaviour when memory
 * runs out. The fixture gives each test a fresh 512-byte buffer, and Contents copies what has been
 * written so far. Failure tests set Used close to the end by hand, so that the next append must
 * allocate, and then make that allocation fail. They rely on the buffer's exact initial size and
 * growth rule, so changing either means changing the numbers here.
 */
#include <gtest/gtest.h>

#include <functional>

#include "support/hii/testing/HiiFixture.h"

namespace {

using namespace hiitest;
using uefitest::BenchTest;

constexpr EFI_GUID kSet = {0x11223344, 0x5566, 0x7788, {0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff, 0x00}};

// The buffer is created after the base fixture is set up and freed before it is torn down.
class Opcodes : public BenchTest {
 protected:
  void SetUp() override {
    BenchTest::SetUp();
    buffer_ = OpcodeBufferCreate();
    ASSERT_NE(buffer_, nullptr);
  }
  void TearDown() override {
    OpcodeBufferFree(buffer_);
    BenchTest::TearDown();
  }
  Bytes Contents() const { return Bytes(buffer_->Data, buffer_->Data + buffer_->Used); }
  OpcodeBuffer* buffer_ = nullptr;
};

// Each creator against the bytes of the standard's layout, all 16-bit fields little-endian.
struct CreatorCase {
  const char* name;
  // Must append to the buffer it is given and return the start of the new opcode.
  std::function<UINT8*(OpcodeBuffer*)> create;
  Bytes expected;
};

TEST_F(Opcodes, CreatorsWriteTheStandardLayouts) {
  // The GUID as it lies in memory, which is also how the opcodes store it.
  const Bytes setGuid(reinterpret_cast<const UINT8*>(&kSet), reinterpret_cast<const UINT8*>(&kSet) + 16);
  const Bytes extGuid = {0x35, 0x17, 0x0b, 0x0f, 0xa0, 0x87, 0x93, 0x41, 0xb2, 0x66, 0x53, 0x8c, 0x38, 0xaf, 0x48, 0xce};
  // The second byte of each row is the opcode length, with 0x80 added for a scope: the subtitle's
  // 0x87 is 7 bytes and a scope. The 16-bit option shows flags masked to 0x30 and a value cut to
  // its low two bytes; the date type takes four.
  const CreatorCase cases[] = {
      {"label", [](OpcodeBuffer* b) { return LabelOpcodeCreate(b); }, Concat({{0x5F, 21}, extGuid, {0, 0, 0}})},
      {"end", [](OpcodeBuffer* b) { return EndOpcodeCreate(b); }, {0x29, 0x02}},
      {"subtitle", [](OpcodeBuffer* b) { return SubtitleOpcodeCreate(b, 0x0102, 0, 0, TRUE); },
       {0x02, 0x87, 0x02, 0x01, 0, 0, 0}},
      {"action", [](OpcodeBuffer* b) { return ActionOpcodeCreate(b, 0x1234, 5, 6, EFI_IFR_FLAG_CALLBACK, 0); },
       {0x0C, 15, 5, 0, 6, 0, 0x34, 0x12, 0, 0, 0, 0, 0x04, 0, 0}},
      {"goto", [](OpcodeBuffer* b) { return GotoOpcodeCreate(b, 3, 5, 6, EFI_IFR_FLAG_CALLBACK, 0x1001); },
       {0x0F, 15, 5, 0, 6, 0, 0x01, 0x10, 0, 0, 0, 0, 0x04, 3, 0}},
      {"goto form set, no GUID or path",
       [](OpcodeBuffer* b) { return GotoFormSetOpcodeCreate(b, 0, 5, 6, 0, 7, 0, nullptr, 0); },
       {0x0F, 15, 5, 0, 6, 0, 7, 0, 0, 0, 0, 0, 0, 0, 0}},
      {"goto form set with GUID",
       [](OpcodeBuffer* b) { return GotoFormSetOpcodeCreate(b, 0, 5, 6, 0, 7, 0, &kSet, 0); },
       Concat({{0x0F, 33, 5, 0, 6, 0, 7, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, setGuid})},
      {"goto form set with device path",
       [](OpcodeBuffer* b) { return GotoFormSetOpcodeCreate(b, 0, 5, 6, 0, 7, 0, &kSet, 9); },
       Concat({{0x0F, 35, 5, 0, 6, 0, 7, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, setGuid, {9, 0}})},
      {"checkbox",
       [](OpcodeBuffer* b) { return CheckboxOpcodeCreate(b, 0x20, 0x1000, 0x0004, 5, 6, 0, 1, nullptr); },
       {0x06, 14, 5, 0, 6, 0, 0x20, 0, 0x00, 0x10, 0x04, 0, 0, 1}},
      {"option, 16-bit", [](OpcodeBuffer* b) { return OneOfOptionOpcodeCreate(b, 8, 0xFF, 1, 0xAABBCCDD); },
       {0x09, 8, 8, 0, 0x30, 1, 0xDD, 0xCC}},
      {"option, date", [](OpcodeBuffer* b) { return OneOfOptionOpcodeCreate(b, 8, 0, 6, 0x0102030405); },
       {0x09, 10, 8, 0, 0, 6, 0x05, 0x04, 0x03, 0x02}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Old bytes remain behind the reset, so a creator that failed to write its zeros would show up
    // in the next comparison.
    buffer_->Used = 0;
    // Every case fits in the initial 512 bytes, so Data does not move and the opcode must start at
    // its beginning.
    EXPECT_EQ(c.create(buffer_), buffer_->Data);
    EXPECT_EQ(Contents(), c.expected);
  }
}

TEST_F(Opcodes, OneOfHoldsItsOptionsAndEnds) {
  OpcodeBuffer* options = OpcodeBufferCreate();
  ASSERT_NE(options, nullptr);
  // Options are collected in a buffer of their own and copied into the one-of below.
  OneOfOptionOpcodeCreate(options, 8, EFI_IFR_OPTION_DEFAULT, EFI_IFR_TYPE_NUM_SIZE_8, 1);
  ASSERT_NE(OneOfOpcodeCreate(buffer_, 0x30, 1, 2, 5, 6, 0, EFI_IFR_NUMERIC_SIZE_1, options, nullptr), nullptr);
  // The length byte covers only the 17 bytes of the one-of itself; the 7-byte option and the END
  // follow as separate opcodes.
  EXPECT_EQ(Contents(), (Bytes{0x05, 0x80 | 17, 5, 0, 6, 0, 0x30, 0, 1, 0, 2, 0, 0, 0, 0, 0, 0,  // ONE_OF, 3 x 1
                               0x09, 7, 8, 0, 0x10, 0, 1,                                      // option
                               0x29, 2}));
  OpcodeBufferFree(options);
}

TEST_F(Opcodes, RefusesOptionTypesBeyondTheValueTable) {
  // Type 8 is the first one past the table, so it guards the boundary.
  for (UINT8 type : {UINT8(8), UINT8(0x0B), UINT8(0xFF)}) EXPECT_EQ(OneOfOptionOpcodeCreate(buffer_, 1, 0, type, 0), nullptr);
  EXPECT_EQ(buffer_->Used, 0u);
}

TEST_F(Opcodes, GrowthKeepsTheBytesWritten) {
  EndOpcodeCreate(buffer_);
  // 2 + 600 bytes exceed 512, which forces one growth.
  UINT8* at = OpcodeBufferReserve(buffer_, 600);
  ASSERT_NE(at, nullptr);
  // The sum is used because it is larger than the doubled size of 1024.
  EXPECT_EQ(buffer_->Allocated, 1624u);  // 512 + 600 + 512
  // Data is read again here, since growth replaced the block.
  EXPECT_EQ(at, buffer_->Data + 2);
  EXPECT_EQ(buffer_->Data[0], 0x29);
  EXPECT_EQ(buffer_->Used, 602u);
}

TEST_F(Opcodes, FailedGrowthGivesNullAndCreatorsWriteNothing) {
  // One byte is left, while the smallest request below takes two.
  buffer_->Used = buffer_->Allocated - 1;  // the next opcode needs a new allocation
  const std::function<UINT8*()> creators[] = {
      [&] { return OpcodeBufferReserve(buffer_, 2); },
      [&] { return EndOpcodeCreate(buffer_); },
      [&] { return LabelOpcodeCreate(buffer_); },
      [&] { return ActionOpcodeCreate(buffer_, 1, 2, 3, 4, 0); },
      [&] { return OneOfOpcodeCreate(buffer_, 1, 1, 0, 2, 3, 0, 0, nullptr, nullptr); },
  };
  for (const auto& create : creators) {
    // Set again in each round, because every creator has to meet its own failed allocation.
    emu::FailNthAllocation(1);
    EXPECT_EQ(create(), nullptr);
    // Neither the fill level nor the size may change when growth fails.
    EXPECT_EQ(buffer_->Used, 511u);
    EXPECT_EQ(buffer_->Allocated, 512u);
  }
}

TEST_F(Opcodes, ScopedQuestionIsTakenBackWhenItsEndDoesNotFit) {
  // The 14-byte checkbox fills the buffer exactly, so the bytes nested in it are the first to need
  // more room.
  buffer_->Used = buffer_->Allocated - 14;  // the checkbox fits, its END does not
  OpcodeBuffer* defaults = OpcodeBufferCreate();
  ASSERT_NE(defaults, nullptr);
  EndOpcodeCreate(defaults);
  // Set only after the defaults exist, or their own allocation would be the one to fail.
  emu::FailNthAllocation(1);
  EXPECT_EQ(CheckboxOpcodeCreate(buffer_, 1, 1, 0, 2, 3, 0, 0, defaults), nullptr);
  // Back from 512 to 498: the checkbox was already written and has been taken out again.
  EXPECT_EQ(buffer_->Used, buffer_->Allocated - 14);
  OpcodeBufferFree(defaults);
}

}  // namespace
