// Typed protocol access, the opening that closes itself, the scope guard and the checked record
// of an interface, on the bench machine.
#include "support/uefi/Protocols.h"

#include <gtest/gtest.h>

#include <cstddef>

#include "support/base/Record.h"
#include "support/base/ScopeGuard.h"
#include "support/uefi/testing/BenchFixture.h"
#include "uefi/Protocol/BlockIo.h"
#include "uefi/Protocol/DiskIo.h"

namespace {

constexpr EFI_GUID kAgentGuid = {0x3c1f5a20, 0x7d4e, 0x4b11, {0x90, 0x2a, 0x5e, 0x61, 0x08, 0xd3, 0x4f, 0x77}};

class Protocols : public uefitest::BenchTest {
 protected:
  // The opens of EFI_DISK_IO_PROTOCOL on Handle the machine records.
  UINTN OpenCount(EFI_HANDLE Handle) {
    // The service allocates the entry array from pool, so it is freed once the count is known. A
    // refused query also counts as 0, so 0 alone does not prove the protocol is installed.
    EFI_OPEN_PROTOCOL_INFORMATION_ENTRY* entries = nullptr;
    UINTN count = 0;
    if (Bs()->OpenProtocolInformation(Handle, &EFI_DISK_IO_PROTOCOL_GUID, &entries, &count) != EFI_SUCCESS) return 0;
    Bs()->FreePool(entries);
    return count;
  }
  EFI_DISK_IO_PROTOCOL disk_{};
  // Gives the agent GUID an address to be installed with; its value is never read.
  UINT8 agentMark_ = 0;
};

TEST_F(Protocols, HandleProtocolIsTypedAndClearsOnFailure) {
  EFI_HANDLE h = Install(EFI_DISK_IO_PROTOCOL_GUID, &disk_);
  EFI_DISK_IO_PROTOCOL* disk = nullptr;
  EXPECT_EQ(HandleProtocol(h, &disk), EFI_SUCCESS);
  EXPECT_EQ(disk, &disk_);
  // Starts non-null so the later null check proves that the failed call cleared it. The miscast
  // pointer is never dereferenced.
  auto* block = reinterpret_cast<EFI_BLOCK_IO_PROTOCOL*>(&disk_);
  EXPECT_EQ(HandleProtocol(h, &block), EFI_UNSUPPORTED);
  EXPECT_EQ(block, nullptr);
}

TEST_F(Protocols, OpeningClosesAtScopeExitUnlessKept) {
  EFI_HANDLE h = Install(EFI_DISK_IO_PROTOCOL_GUID, &disk_);
  EFI_HANDLE agent = Install(kAgentGuid, &agentMark_);
  {
    auto disk = OpenProtocol<EFI_DISK_IO_PROTOCOL>(h, agent, h, EFI_OPEN_PROTOCOL_BY_DRIVER);
    ASSERT_EQ(disk.Status(), EFI_SUCCESS);
    EXPECT_EQ(disk.Interface(), &disk_);
    EXPECT_EQ(OpenCount(h), 1u);
    // The same driver again is refused and, failing, holds nothing to close.
    auto again = OpenProtocol<EFI_DISK_IO_PROTOCOL>(h, agent, h, EFI_OPEN_PROTOCOL_BY_DRIVER);
    // Agent and controller match the opening disk still holds, which is what makes this one a
    // repeat.
    EXPECT_EQ(again.Status(), EFI_ALREADY_STARTED);
    EXPECT_FALSE(again);
  }
  // again is destroyed before disk but holds nothing, so the recorded open was closed by disk.
  EXPECT_EQ(OpenCount(h), 0u);

  EFI_DISK_IO_PROTOCOL* kept = nullptr;
  {
    auto disk = OpenProtocol<EFI_DISK_IO_PROTOCOL>(h, agent, h, EFI_OPEN_PROTOCOL_BY_DRIVER);
    // Keep empties the record, so its destructor skips CloseProtocol and the open outlives the
    // block.
    kept = disk.Keep();
  }
  EXPECT_EQ(kept, &disk_);
  EXPECT_EQ(OpenCount(h), 1u);
  // A kept opening must be closed by hand, with the same agent and controller it was opened with.
  EXPECT_EQ(Bs()->CloseProtocol(h, &EFI_DISK_IO_PROTOCOL_GUID, agent, h), EFI_SUCCESS);

  // Block I/O was never installed on h, so this covers an open that fails for lack of the
  // protocol.
  auto absent = OpenProtocol<EFI_BLOCK_IO_PROTOCOL>(h, agent, h, EFI_OPEN_PROTOCOL_GET_PROTOCOL);
  EXPECT_EQ(absent.Status(), EFI_UNSUPPORTED);
  EXPECT_EQ(absent.Interface(), nullptr);
}

TEST(ScopeGuardTest, RunsAtScopeExitUnlessDismissed) {
  int runs = 0;
  {
    ScopeGuard undo([&] { ++runs; });
  }
  EXPECT_EQ(runs, 1);
  {
    ScopeGuard undo([&] { ++runs; });
    // The count staying at 1 below shows that the dismissed guard did not run its action.
    undo.Dismiss();
  }
  EXPECT_EQ(runs, 1);
}

constexpr UINT32 kMine = Signature32('t', 'e', 's', 't');
// The two UINT32 fields put Disk at offset 8, so getting back to the record takes a real
// subtraction and not just a cast.
struct Wrapper {
  UINT32 Signature;
  UINT32 Other;
  EFI_DISK_IO_PROTOCOL Disk;
};

TEST(RecordFromInterfaceTest, GivesTheRecordOnlyWhenTheSignatureMatches) {
  using Of = Wrapper* (*)(EFI_DISK_IO_PROTOCOL*);
  // Without captures the lambda converts to a plain function pointer, so the matching, foreign and
  // null cases all go through the same call.
  Of of = [](EFI_DISK_IO_PROTOCOL* d) { return RecordFromInterface<Wrapper, offsetof(Wrapper, Disk), kMine>(d); };
  Wrapper w{kMine, 0, {}};
  EXPECT_EQ(of(&w.Disk), &w);
  const Wrapper* constant =
      RecordFromInterface<Wrapper, offsetof(Wrapper, Disk), kMine>(static_cast<const EFI_DISK_IO_PROTOCOL*>(&w.Disk));
  EXPECT_EQ(constant, &w);
  w.Signature = kMine + 1;  // someone else's interface of the same type
  EXPECT_EQ(of(&w.Disk), nullptr);
  EXPECT_EQ(of(nullptr), nullptr);
}

}  // namespace
