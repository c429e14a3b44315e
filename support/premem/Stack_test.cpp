// The stack switch and the dead stop run in child processes: neither returns.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <csignal>

#include "support/premem/PreMemLib.h"

extern "C" {
UINTN gProbeRsp;
VOID EFIAPI StackProbeEntry(VOID* Context1, VOID* Context2);
// Exit 0 when the contexts arrived and RSP at entry was what the caller of RunOnNewStack asked.
__attribute__((used)) VOID EFIAPI StackProbeBody(VOID* Context1, VOID* Context2) {
  auto expected = reinterpret_cast<UINTN>(Context2);
  _exit(Context1 == &gProbeRsp && gProbeRsp == expected ? 0 : 1);
}
}
// RSP as Entry sees it, before any prologue.
__asm__(
    ".text\n"
    "StackProbeEntry:\n"
    "  mov %rsp, gProbeRsp(%rip)\n"
    "  jmp StackProbeBody\n");

namespace {

TEST(PreMemStackDeathTest, RunOnNewStackCallsTheEntryOnTheNewStack) {
  constexpr size_t kSize = 64 * 1024;
  auto* stack = static_cast<UINT8*>(mmap(nullptr, kSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
  ASSERT_NE(stack, MAP_FAILED);
  UINT8* top = stack + kSize;
  using Front = VOID (*)(SWITCH_STACK_ENTRY_POINT, VOID*, VOID*, VOID*);
  struct Case {
    const char* name;
    Front run;
    UINT8* top;
    UINT8* spAtEntry;  // 32 bytes of spill area and the return address below the aligned top
  } cases[] = {
      {"aligned top", RunOnNewStack, top, top - 40},
      {"unaligned top", RunOnNewStack, top - 3, top - 16 - 40},
      {"SwitchToNewStack", [](SWITCH_STACK_ENTRY_POINT e, VOID* a, VOID* b, VOID* t) { SwitchToNewStack(e, a, b, t, 0); },
       top - 4096, top - 4096 - 40},
      {"EnterNewStack", [](SWITCH_STACK_ENTRY_POINT e, VOID* a, VOID* b, VOID* t) { EnterNewStack(e, a, b, t); },
       top - 8192, top - 8192 - 40},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EXIT(c.run(StackProbeEntry, &gProbeRsp, c.spAtEntry, c.top), testing::ExitedWithCode(0), "");
  }
  munmap(stack, kSize);
}

TEST(PreMemStackDeathTest, SpinForeverDoesNotReturn) {
  EXPECT_EXIT(
      {
        alarm(1);
        SpinForever();
      },
      testing::KilledBySignal(SIGALRM), "");
}

}  // namespace
