/*
 * Compresses a buffer, restores it through the installed protocol, and then checks that short,
 * damaged and truncated input is refused.
 */
#include "emu/io/Decompress.h"

#include <gtest/gtest.h>

#include <vector>

#include "emu/core/Machine.h"
#include "tools/fv/UefiCompress.h"

namespace {

TEST(DecompressProtocol, RoundTripAndRefusals) {
  emu::Boot(emu::MachineConfig{});
  emu::InstallDecompress();
  EFI_DECOMPRESS_PROTOCOL* d = nullptr;
  ASSERT_EQ(emu::BootServices()->LocateProtocol(&EFI_DECOMPRESS_PROTOCOL_GUID, nullptr, reinterpret_cast<VOID**>(&d)),
            EFI_SUCCESS);
  std::vector<uint8_t> plain(5000);
  // The values repeat every 13 bytes, which gives the compressor long matches to encode.
  for (size_t i = 0; i < plain.size(); ++i) plain[i] = uint8_t(i * 7 % 13);
  std::vector<uint8_t> packed = fv::Compress(plain.data(), plain.size());
  UINT32 size = 0, scratch = 0;
  ASSERT_EQ(d->GetInfo(d, packed.data(), UINT32(packed.size()), &size, &scratch), EFI_SUCCESS);
  EXPECT_EQ(size, plain.size());
  std::vector<uint8_t> out(size), work(scratch);
  EXPECT_EQ(d->Decompress(d, packed.data(), UINT32(packed.size()), out.data(), size, work.data(), scratch), EFI_SUCCESS);
  EXPECT_EQ(out, plain);
  // One byte less than the original size must be refused.
  EXPECT_EQ(d->Decompress(d, packed.data(), UINT32(packed.size()), out.data(), size - 1, work.data(), scratch),
            EFI_INVALID_PARAMETER);
  // Byte 12 lies past the 8-byte size header, so the damage hits the compressed data while the
  // stated sizes stay intact.
  packed[12] ^= 0xFF;
  EXPECT_NE(d->Decompress(d, packed.data(), UINT32(packed.size()), out.data(), size, work.data(), scratch), EFI_SUCCESS);
  // Four bytes cannot hold the header, so the length alone causes this refusal, whatever the
  // damage above.
  EXPECT_EQ(d->GetInfo(d, packed.data(), 4, &size, &scratch), EFI_INVALID_PARAMETER);
  emu::RemoveDecompress();
  emu::Shutdown();
}

}  // namespace
