/*
 * Checks that queued calls run in queue order at their own priority, including one queued during
 * the dispatch, and that a call below the dispatcher's priority stays queued. The callbacks log to
 * a shared list and reach the service through a shared protocol pointer, which must be located
 * before anything is queued.
 */
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "emu/core/Machine.h"
#include "emu/net/Net.h"
#include "support/net/DeferredCall.h"

namespace {

std::vector<std::pair<int, EFI_TPL>> gRan;
DEFERRED_CALL_PROTOCOL* gProtocol = nullptr;

// UEFI has no call to read the priority, so raising to the top and restoring yields the current
// one.
VOID EFIAPI Record(VOID* context) {
  const EFI_TPL tpl = emu::BootServices()->RaiseTPL(TPL_HIGH_LEVEL);
  emu::BootServices()->RestoreTPL(tpl);
  gRan.emplace_back(int(reinterpret_cast<intptr_t>(context)), tpl);
}
VOID EFIAPI QueueAnother(VOID*) { gProtocol->QueueCall(TPL_CALLBACK, Record, reinterpret_cast<VOID*>(9)); }

TEST(DeferredCall, RunsQueuedCallsInOrderAtTheirPriority) {
  emu::Boot(emu::MachineConfig{});
  auto service = std::make_unique<emu::net::DeferredCallService>();
  ASSERT_EQ(emu::BootServices()->LocateProtocol(&ProtocolGuid<DEFERRED_CALL_PROTOCOL>, nullptr,
                                                reinterpret_cast<VOID**>(&gProtocol)),
            EFI_SUCCESS);
  gRan.clear();
  EXPECT_EQ(gProtocol->QueueCall(TPL_CALLBACK, nullptr, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(gProtocol->DispatchCalls(), EFI_NOT_FOUND);

  ASSERT_EQ(gProtocol->QueueCall(TPL_NOTIFY, Record, reinterpret_cast<VOID*>(1)), EFI_SUCCESS);
  ASSERT_EQ(gProtocol->QueueCall(TPL_CALLBACK, QueueAnother, nullptr), EFI_SUCCESS);
  ASSERT_EQ(gProtocol->QueueCall(TPL_CALLBACK, Record, reinterpret_cast<VOID*>(2)), EFI_SUCCESS);
  EXPECT_EQ(gProtocol->DispatchCalls(), EFI_SUCCESS);
  // Call 9 comes last because QueueAnother appends it behind call 2, which was already waiting.
  const std::vector<std::pair<int, EFI_TPL>> expected = {{1, TPL_NOTIFY}, {2, TPL_CALLBACK}, {9, TPL_CALLBACK}};
  EXPECT_EQ(gRan, expected);

  // From TPL_NOTIFY a TPL_CALLBACK call cannot run; it waits for a later dispatch.
  gRan.clear();
  ASSERT_EQ(gProtocol->QueueCall(TPL_CALLBACK, Record, reinterpret_cast<VOID*>(3)), EFI_SUCCESS);
  const EFI_TPL old = emu::BootServices()->RaiseTPL(TPL_NOTIFY);
  EXPECT_EQ(gProtocol->DispatchCalls(), EFI_NOT_FOUND);
  emu::BootServices()->RestoreTPL(old);
  EXPECT_TRUE(gRan.empty());
  EXPECT_EQ(service->Pending(), 1u);
  // The service goes while the machine is still booted, with call 3 never run.
  service.reset();
  emu::Shutdown();
}

}  // namespace
