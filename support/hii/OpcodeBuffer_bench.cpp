// Appending opcodes one at a time to one buffer, against the same bytes pushed into a
// std::vector: both should grow in amortised constant time per opcode.
#include <cstdint>
#include <vector>

#include "emu/core/Machine.h"
#include "support/hii/HiiLib.h"
#include "support/uefi/ImageContext.h"
#include "tools/benchlib/Bench.h"

int main() {
  emu::Boot(emu::MachineConfig{});
  UefiImageInit(nullptr, emu::SystemTable());
  const int count = bench::Quick() ? 10000 : 100000;

  double ours = bench::BestSeconds([&] {
    OpcodeBuffer* buffer = OpcodeBufferCreate();
    for (int i = 0; i < count; ++i) ActionOpcodeCreate(buffer, UINT16(i), 1, 2, EFI_IFR_FLAG_CALLBACK, 0);
    OpcodeBufferFree(buffer);
  });
  double peer = bench::BestSeconds([&] {
    std::vector<uint8_t> bytes;
    for (int i = 0; i < count; ++i) {
      EFI_IFR_ACTION op{};
      op.Header.OpCode = EFI_IFR_ACTION_OP;
      op.Header.Length = sizeof(op);
      op.Question.QuestionId = UINT16(i);
      op.Question.Flags = EFI_IFR_FLAG_CALLBACK;
      auto* p = reinterpret_cast<const uint8_t*>(&op);
      bytes.insert(bytes.end(), p, p + sizeof(op));
    }
  });
  bench::Report("opcode-buffer", ours, peer);
  emu::Shutdown();
  return 0;
}
