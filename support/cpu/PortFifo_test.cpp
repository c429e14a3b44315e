/*
 * Runs the port FIFO routines against a modelled device port, once as a plain guest and once as an
 * SEV guest, and checks both the values moved and the kind of CPU operation that moved them. Each
 * round resets the model, applies the SEV answers and attaches a new device, so the device's
 * counter and the event log start empty. The bytes read in the first half of a round are the input
 * of the write in the second half.
 */
#include <cstring>

#include "support/cpu/testing/CpuTesting.h"

namespace {

using cputest::CpuTest;
using emu::CpuEvent;
using emu::CpuOp;

// A data port that hands out 0x01, 0x02, ... one value per access and keeps what is written.
struct FifoDevice {
  UINT32 next = 0;
  std::vector<UINT32> written;
  emu::PortDevice Device() {
    // The counter is repeated in all four bytes, so a narrower access still sees it: the third
    // access gives 0x03030303, of which a two-byte read keeps 0x0303.
    return {[this](UINT16, UINT32) { return ++next * 0x01010101u; },
            [this](UINT16, UINT32, UINT32 v) { written.push_back(v); }};
  }
};

struct Width {
  UINT32 bytes;
  VOID (*read)(UINT16, UINTN, VOID*);
  VOID (*write)(UINT16, UINTN, const VOID*);
};
// One-byte reads have two entry points, so the one-byte writer appears twice to pair with each.
constexpr Width kWidths[] = {
    {1, PortFifoRead8, PortFifoWrite8},
    {1, PortFifoAccess, PortFifoWrite8},
    {2, PortFifoRead16, PortFifoWrite16},
    {4, PortFifoRead32, PortFifoWrite32}};
constexpr UINT16 kPort = 0x511;
constexpr UINTN kCount = 5;

// Four bytes are handled apart because shifting a 32-bit value by 32 is undefined; two bytes give
// (1 << 16) - 1 = 0xFFFF.
UINT32 Mask(UINT32 bytes) { return bytes == 4 ? 0xFFFFFFFFu : (1u << (8 * bytes)) - 1; }

// Under SEV: kCount single accesses; otherwise one string access of kCount elements.
std::vector<CpuEvent> ExpectedMoves(bool sev, CpuOp single, CpuOp string, UINT32 bytes,
                                    const std::vector<UINT32>& values) {
  if (!sev) return {{string, kPort, bytes, kCount, 0}};
  std::vector<CpuEvent> out;
  for (UINT32 v : values) out.push_back({single, kPort, bytes, 1, v});
  return out;
}

TEST_F(CpuTest, PortFifoMovesEveryValueAndUsesStringsOnlyOutsideSev) {
  for (bool sev : {false, true}) {
    for (const Width& w : kWidths) {
      SCOPED_TRACE(testing::Message() << (sev ? "SEV" : "no SEV") << ", width " << w.bytes);
      std::vector<UINT32> values;
      for (UINT32 i = 1; i <= kCount; ++i) values.push_back((i * 0x01010101u) & Mask(w.bytes));

      // Read into an odd address: the buffer need not be aligned.
      cpu().Reset();
      ApplySev(sev ? kSevGuest : kPlainGuest);
      FifoDevice device;
      cpu().AttachPort(kPort, device.Device());
      UINT8 buffer[1 + kCount * 4 + 1] = {};
      w.read(kPort, kCount, buffer + 1);
      for (UINTN i = 0; i < kCount; ++i) {
        UINT32 v = 0;
        std::memcpy(&v, buffer + 1 + i * w.bytes, w.bytes);
        EXPECT_EQ(v, values[i]) << "element " << i;
      }
      // The byte just after the run must keep its initial zero; at width 2 that is index 1 + 5 * 2
      // = 11.
      EXPECT_EQ(buffer[1 + kCount * w.bytes], 0) << "wrote past the run";
      EXPECT_EQ(EventsOf({CpuOp::In, CpuOp::InString}),
                ExpectedMoves(sev, CpuOp::In, CpuOp::InString, w.bytes, values));

      // Write back what was read.
      cpu().ClearEvents();
      w.write(kPort, kCount, buffer + 1);
      EXPECT_EQ(device.written, values);
      EXPECT_EQ(EventsOf({CpuOp::Out, CpuOp::OutString}),
                ExpectedMoves(sev, CpuOp::Out, CpuOp::OutString, w.bytes, values));
    }
  }
}

}  // namespace
