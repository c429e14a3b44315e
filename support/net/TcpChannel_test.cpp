/*
 * Drives a TCP channel against a socket peer on another thread, through the emulated firmware's
 * TCP4 service. The fixture boots the machine and opens the channel; its teardown releases the
 * channel and checks that no TCP4 child and no pool allocation is left. Where a test has to see
 * what the channel asks of TCP4, a copy of the protocol with recording entries takes the place of
 * the real one until it is swapped back. The channel polls on the test's own thread, so tests and
 * peers signal each other through atomics.
 */
#include "support/net/TcpChannel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <cstring>
#include <vector>

#include "emu/core/Machine.h"
#include "emu/tcp/Tcp.h"
#include "emu/tcp/testing/LoopbackPeer.h"
#include "support/uefi/UefiLib.h"

namespace {

using emu::testing::LoopbackPeer;

// The last test also installs this as a protocol, to get a valid handle that carries no TCP4
// service binding.
constexpr EFI_GUID kFileGuid = {0x2f6b1c0e, 0x7a31, 0x4d5e, {0x8b, 0x90, 0x11, 0x4c, 0x3e, 0x7d, 0x02, 0x5a}};
constexpr UINT64 kTicksPerMs = 10'000;  // timer periods are in 100 ns units

// The i >> 8 term keeps the pattern from repeating every 256 bytes, as i * 7 alone would in a
// uint8_t, so data that lands 256 bytes off no longer compares equal. With seed 1, bytes 0, 1 and
// 256 are 1, 8 and 2.
std::vector<uint8_t> Pattern(size_t size, uint8_t seed = 1) {
  std::vector<uint8_t> v(size);
  for (size_t i = 0; i < size; ++i) v[i] = uint8_t(seed + i * 7 + (i >> 8));
  return v;
}

// Counts and records what the channel asks of TCP4, forwarding to the bench's instance.
struct Tap {
  // The entries ignore the protocol pointer they are called with, which is the copy, and pass this
  // one on: a protocol implementation commonly finds its private data from the address of its own
  // instance.
  static inline EFI_TCP4_PROTOCOL* real = nullptr;
  // Atomic because the peer's thread reads it while the channel posts receives on the test's
  // thread.
  static inline std::atomic<int> receives{0};
  static inline std::vector<std::pair<UINT32, UINT32>> transmits;  // DataLength, FragmentCount

  // Counted only after TCP4 has accepted the token, so a refused receive does not count as a
  // posted one.
  static EFI_STATUS EFIAPI Receive(EFI_TCP4_PROTOCOL*, EFI_TCP4_IO_TOKEN* token) {
    EFI_STATUS s = real->Receive(real, token);
    if (!EFI_ERROR(s)) ++receives;
    return s;
  }
  // Recorded before the call and whatever its outcome, while the token still points at its
  // transmit data.
  static EFI_STATUS EFIAPI Transmit(EFI_TCP4_PROTOCOL*, EFI_TCP4_IO_TOKEN* token) {
    transmits.emplace_back(token->Packet.TxData->DataLength, token->Packet.TxData->FragmentCount);
    return real->Transmit(real, token);
  }
  static EFI_STATUS EFIAPI Poll(EFI_TCP4_PROTOCOL*) { return real->Poll(real); }
  static EFI_STATUS EFIAPI Cancel(EFI_TCP4_PROTOCOL*, EFI_TCP4_COMPLETION_TOKEN* t) { return real->Cancel(real, t); }
  static EFI_STATUS EFIAPI Close(EFI_TCP4_PROTOCOL*, EFI_TCP4_CLOSE_TOKEN* t) { return real->Close(real, t); }
  static EFI_STATUS EFIAPI Configure(EFI_TCP4_PROTOCOL*, EFI_TCP4_CONFIG_DATA* d) { return real->Configure(real, d); }
  // Starts a new recording and returns the copy to put into the channel. Entries that are not
  // replaced, Connect among them, would be called with the copy as their instance, so the tap goes
  // in after the connection is made.
  static EFI_TCP4_PROTOCOL Make(EFI_TCP4_PROTOCOL* instance) {
    real = instance;
    receives = 0;
    transmits.clear();
    EFI_TCP4_PROTOCOL p = *instance;
    p.Receive = Receive;
    p.Transmit = Transmit;
    p.Poll = Poll;
    p.Cancel = Cancel;
    p.Close = Close;
    p.Configure = Configure;
    return p;
  }
};

// Holds one machine and one open channel at a time. Tests call Start themselves instead of leaving
// it to SetUp, so that they can pick the time mode or boot a fresh machine for each case of a
// loop. Such loops also call TearDown after each case, which ties a leak to the case that caused
// it.
class TcpChannelTest : public testing::Test {
 protected:
  void Start(emu::TimeMode mode = emu::TimeMode::Virtual) {
    emu::MachineConfig config;
    config.time = mode;
    emu::Boot(config);
    UefiImageInit(nullptr, emu::SystemTable(), &kFileGuid);
    // Taken before the service and the channel exist, so whatever either of them leaves in the
    // pool shows up in TearDown.
    baseline_ = emu::OutstandingAllocations(nullptr);
    nic_ = emu::AddTcp4Service();
    ASSERT_NE(nic_, nullptr);
    ASSERT_EQ(TcpChannelOpen(&channel_, emu::BenchImageHandle(), nic_), EFI_SUCCESS);
    // Set last, so that TearDown releases only a channel that was really opened.
    started_ = true;
  }
  void TearDown() override {
    if (!started_) return;
    // A test may end with the tap still in place; the release has to work on the instance that was
    // opened on the child.
    if (channel_.Tcp4 == &tap_) channel_.Tcp4 = Tap::real;
    TcpChannelRelease(&channel_);
    // The service goes before the pool is compared, because the baseline was taken before the
    // service was added.
    EXPECT_EQ(emu::ShutdownTcp4(), 0u) << "children left";
    EXPECT_EQ(emu::OutstandingAllocations(nullptr), baseline_) << "pool leaked";
    emu::Shutdown();
  }

  // Configures the child as the active side and waits for the connect token. An error from
  // Configure or Connect returns before the loop, since no token would then be pending to set the
  // flag that ends it. Otherwise the result is the token's status, which is how a refused
  // connection is reported.
  EFI_STATUS Connect(uint16_t port) {
    EFI_TCP4_CONFIG_DATA config{};
    config.TimeToLive = 64;
    config.AccessPoint.UseDefaultAddress = TRUE;
    config.AccessPoint.RemoteAddress = {{127, 0, 0, 1}};
    config.AccessPoint.RemotePort = port;
    config.AccessPoint.ActiveFlag = TRUE;
    EFI_STATUS s = channel_.Tcp4->Configure(channel_.Tcp4, &config);
    if (EFI_ERROR(s)) return s;
    s = channel_.Tcp4->Connect(channel_.Tcp4, &channel_.ConnectToken);
    if (EFI_ERROR(s)) return s;
    while (!channel_.ConnectDone) channel_.Tcp4->Poll(channel_.Tcp4);
    // The notify routine only ever sets the flag, so whoever waited for it clears it.
    channel_.ConnectDone = FALSE;
    return channel_.ConnectToken.CompletionToken.Status;
  }
  void TapTcp4() {
    tap_ = Tap::Make(channel_.Tcp4);
    channel_.Tcp4 = &tap_;
  }
  // A one-shot timer without a notify routine, since UEFI lets only events that are not of the
  // notify-signal type be checked or waited for. A time-out of 50 ms becomes 500,000 units of 100
  // ns. The caller closes the event.
  EFI_EVENT Timer(UINT64 ms) {
    EFI_EVENT e = nullptr;
    EXPECT_EQ(emu::BootServices()->CreateEvent(EVT_TIMER, TPL_CALLBACK, nullptr, nullptr, &e), EFI_SUCCESS);
    EXPECT_EQ(emu::BootServices()->SetTimer(e, TimerRelative, ms * kTicksPerMs), EFI_SUCCESS);
    return e;
  }

  TcpChannel channel_{};
  // Kept in the fixture because the channel points at it for as long as the tap is in.
  EFI_TCP4_PROTOCOL tap_{};
  EFI_HANDLE nic_ = nullptr;
  size_t baseline_ = 0;
  bool started_ = false;
};

// A buffer over the test's own memory, one segment per fragment. The memory is the test's, not
// the pool's: a free routine keeps the vector from handing it to FreePool.
struct Segments {
  static VOID EFIAPI KeepStorage(VOID*) {}
  // The room starts out as 0xEE, so a receive that leaves bytes unfilled fails the comparison with
  // the expected data. The fragments point into storage, whose vectors must not be resized while
  // the buffer is in use.
  explicit Segments(std::vector<UINT32> sizes) {
    for (UINT32 n : sizes) storage.emplace_back(n, 0xEE);
    for (auto& s : storage) fragments.push_back(PacketFragment{UINT32(s.size()), s.data()});
    buffer = PacketBufferFromFragments(fragments.data(), UINT32(fragments.size()), 0, 0, KeepStorage, nullptr);
  }
  // Runs before the members are destroyed, so the buffer is gone before the memory it refers to.
  ~Segments() { PacketBufferFree(buffer); }
  std::vector<uint8_t> Joined() const {
    std::vector<uint8_t> out;
    for (auto& s : storage) out.insert(out.end(), s.begin(), s.end());
    return out;
  }
  std::vector<std::vector<uint8_t>> storage;
  std::vector<PacketFragment> fragments;
  PacketBuffer* buffer = nullptr;
};

// ---- Receiving ----

struct ReceiveCase {
  const char* name;
  std::vector<UINT32> segments;  // the buffer's room
  std::vector<size_t> chunks;    // what the peer sends, each once the previous one was taken
  int receives;                  // tokens the channel posts
};

TEST_F(TcpChannelTest, ReceiveFillsEverySegmentFromShortArrivals) {
  // A token covers one segment at most and ends with whatever has arrived. So 20 and 28 bytes into
  // one segment of 48 take two tokens, a single send of 48 into segments of 16 and 32 also takes
  // two, and the segment of 0 bytes takes none.
  const ReceiveCase cases[] = {
      {"20 then 28 into 48", {48}, {20, 28}, 2},
      {"one send across two segments", {16, 32}, {48}, 2},
      {"byte by byte then the rest", {48}, {1, 1, 46}, 3},
      {"an empty segment is skipped", {10, 0, 38}, {10, 38}, 2},
  };
  for (const ReceiveCase& c : cases) {
    SCOPED_TRACE(c.name);
    Start();
    {
    size_t total = 0;
    for (size_t n : c.chunks) total += n;
    const std::vector<uint8_t> data = Pattern(total);
    LoopbackPeer peer([&](int fd) {
      size_t at = 0;
      for (size_t i = 0; i < c.chunks.size(); ++i) {
        // Each chunk goes once the channel has a receive posted for it.
        while (Tap::receives.load() < int(i) + 1) std::this_thread::yield();
        LoopbackPeer::SendAll(fd, data.data() + at, c.chunks[i]);
        at += c.chunks[i];
      }
      LoopbackPeer::ReadUpTo(fd, 1);  // hold the connection until the channel closes
    });
    ASSERT_EQ(Connect(peer.Port()), EFI_SUCCESS);
    TapTcp4();
    Segments room(c.segments);
    EXPECT_EQ(TcpChannelReceive(&channel_, room.buffer, nullptr), EFI_SUCCESS);
    EXPECT_EQ(room.Joined(), data);
    EXPECT_EQ(Tap::receives.load(), c.receives);
    EXPECT_EQ(channel_.ReceiveToken.Packet.RxData, nullptr);
    // The peer's last read ends only when the connection does, so the close comes before Finish.
    TcpChannelClose(&channel_);
    peer.Finish();
    }  // the buffers go before the machine
    TearDown();
    // TearDown does not clear this itself. Without it the framework's own call after the last case
    // would tear down a machine that is already gone.
    started_ = false;
  }
}

TEST_F(TcpChannelTest, LargeTransfersBothWays) {
  Start();
  constexpr size_t kSize = 4u << 20;
  const std::vector<uint8_t> out = Pattern(kSize, 3);
  const std::vector<uint8_t> in = Pattern(kSize, 9);
  std::vector<uint8_t> peerGot;
  std::atomic<bool> peerRead{false};
  LoopbackPeer peer([&](int fd) {
    // Sending needs a thread of its own. The channel transmits all 4 MiB before it posts its first
    // receive, so a peer that sent first and read afterwards could block on full socket buffers
    // while the channel waits for it to read.
    std::thread sender([&] { LoopbackPeer::SendAll(fd, in.data(), in.size()); });
    peerGot = LoopbackPeer::ReadUpTo(fd, kSize);
    peerRead = true;
    sender.join();
    LoopbackPeer::ReadUpTo(fd, 1);
  });
  ASSERT_EQ(Connect(peer.Port()), EFI_SUCCESS);

  // Two segments of 1 and 3 MiB, so the stream has to continue across a segment boundary without a
  // gap.
  Segments send({1u << 20, 3u << 20});
  std::memcpy(send.storage[0].data(), out.data(), 1u << 20);
  std::memcpy(send.storage[1].data(), out.data() + (1u << 20), 3u << 20);
  EXPECT_EQ(TcpChannelTransmit(&channel_, send.buffer), EFI_SUCCESS);
  Segments room({kSize});
  EXPECT_EQ(TcpChannelReceive(&channel_, room.buffer, nullptr), EFI_SUCCESS);
  // The close aborts, and a reset makes the peer's kernel drop what it has not read yet.
  for (int i = 0; i < 5000 && !peerRead; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  TcpChannelClose(&channel_);
  peer.Finish();
  EXPECT_TRUE(peerGot == out);
  EXPECT_TRUE(room.storage[0] == in);
}

// ---- Time-outs ----

struct Clock {
  const char* name;
  emu::TimeMode mode;
  UINT64 timeoutMs;
  bool jump;  // an idle hook moves the virtual clock past the time-out at once
};

// Lets a first receive time out while the peer is silent, then has the peer send and expects a
// second receive to get all 48 bytes. A token left posted could take that data into the first
// buffer, and a stale ReceiveDone would end the second wait too early.
TEST_F(TcpChannelTest, TimedOutReceiveLeavesNothingForTheNext) {
  const Clock clocks[] = {
      {"virtual, the poll's waits", emu::TimeMode::Virtual, 50, false},
      {"virtual, AdvanceTime", emu::TimeMode::Virtual, 3'600'000, true},
      {"real", emu::TimeMode::Real, 50, false},
  };
  for (const Clock& clock : clocks) {
    SCOPED_TRACE(clock.name);
    Start(clock.mode);
    {
    const std::vector<uint8_t> data = Pattern(48);
    std::atomic<bool> go{false};
    LoopbackPeer peer([&](int fd) {
      while (!go.load()) std::this_thread::yield();
      LoopbackPeer::SendAll(fd, data.data(), data.size());
      LoopbackPeer::ReadUpTo(fd, 1);
    });
    ASSERT_EQ(Connect(peer.Port()), EFI_SUCCESS);
    // 0 stands for no hook, so the removal below is skipped in the cases that do not jump. In the
    // one that does, the hook adds the whole hour, 3,600,000 ms times 1,000,000 ns, in one step.
    int hook = 0;
    if (clock.jump)
      hook = emu::AddIdleHook([](void* ms) { emu::AdvanceTime(*static_cast<UINT64*>(ms) * 1'000'000); },
                              const_cast<UINT64*>(&clock.timeoutMs));
    // Read before the timer is armed, so the measured time includes the whole time-out: 50 ms must
    // show as at least 50,000,000 ns.
    const uint64_t before = emu::NowNs();
    EFI_EVENT timeout = Timer(clock.timeoutMs);
    Segments first({48});
    EXPECT_EQ(TcpChannelReceive(&channel_, first.buffer, timeout), EFI_TIMEOUT);
    EXPECT_GE(emu::NowNs() - before, clock.timeoutMs * 1'000'000);
    if (hook) emu::RemoveIdleHook(hook);
    EXPECT_FALSE(channel_.ReceiveDone);
    EXPECT_EQ(channel_.ReceiveToken.Packet.RxData, nullptr);

    // The next receive waits for its own data, not the withdrawn token's completion.
    go = true;
    Segments second({48});
    EXPECT_EQ(TcpChannelReceive(&channel_, second.buffer, nullptr), EFI_SUCCESS);
    EXPECT_EQ(second.Joined(), data);
    emu::BootServices()->CloseEvent(timeout);
    TcpChannelClose(&channel_);
    peer.Finish();
    }  // the buffers go before the machine
    TearDown();
    started_ = false;
  }
}

// Pins down an order inside the channel's wait: with the data there and the time-out already
// signalled, the data counts. Looking at the event first would give EFI_TIMEOUT for bytes that had
// arrived.
TEST_F(TcpChannelTest, DataThatArrivedWinsOverAnExpiredTimeout) {
  Start();
  const std::vector<uint8_t> data = Pattern(48);
  std::atomic<bool> sent{false};
  LoopbackPeer peer([&](int fd) {
    LoopbackPeer::SendAll(fd, data.data(), data.size());
    sent = true;
    LoopbackPeer::ReadUpTo(fd, 1);
  });
  ASSERT_EQ(Connect(peer.Port()), EFI_SUCCESS);
  while (!sent.load()) std::this_thread::yield();
  EFI_EVENT timeout = Timer(1);
  // Signalled by hand, so the test does not depend on the clock reaching the timer's 1 ms.
  emu::BootServices()->SignalEvent(timeout);
  Segments room({48});
  EXPECT_EQ(TcpChannelReceive(&channel_, room.buffer, timeout), EFI_SUCCESS);
  EXPECT_EQ(room.Joined(), data);
  emu::BootServices()->CloseEvent(timeout);
  TcpChannelClose(&channel_);
}

TEST_F(TcpChannelTest, TransmitToAPeerThatStopsReadingTimesOut) {
  Start();
  std::atomic<bool> done{false};
  LoopbackPeer peer([&](int) {
    while (!done.load()) std::this_thread::yield();
  });
  ASSERT_EQ(Connect(peer.Port()), EFI_SUCCESS);
  Segments big({32u << 20});  // more than both sockets' buffers hold
  EFI_EVENT timeout = Timer(100);
  EXPECT_EQ(TcpChannelTransmit(&channel_, big.buffer, timeout), EFI_TIMEOUT);
  EXPECT_FALSE(channel_.TransmitDone);
  EXPECT_EQ(channel_.TransmitToken.Packet.TxData, nullptr);
  emu::BootServices()->CloseEvent(timeout);
  TcpChannelClose(&channel_);
  // Set last, so that the peer neither reads nor ends the connection while the transmit is
  // waiting.
  done = true;
}

// ---- Transmitting ----

TEST_F(TcpChannelTest, TransmitSendsTheSegmentsInOrderAsOnePush) {
  Start();
  std::vector<uint8_t> got;
  // Asks for far more than the ten bytes sent, so the read goes on to the end of the stream and
  // would also catch surplus bytes.
  LoopbackPeer peer([&](int fd) { got = LoopbackPeer::ReadUpTo(fd, 1u << 20); });
  ASSERT_EQ(Connect(peer.Port()), EFI_SUCCESS);
  TapTcp4();

  // Nothing to send is no transmit at all: TCP4 refuses one without fragments.
  Segments empty({});
  EXPECT_EQ(TcpChannelTransmit(&channel_, empty.buffer), EFI_SUCCESS);
  Segments parts({3, 0, 7});
  parts.storage[0] = {'a', 'b', 'c'};
  parts.storage[2] = {'d', 'e', 'f', 'g', 'h', 'i', 'j'};
  // Assigning to a vector may move its memory, so the fragments are taken anew and the buffer is
  // rebuilt over them. The old buffer is freed here, the new one by the destructor.
  parts.fragments = {{3, parts.storage[0].data()}, {0, parts.storage[1].data()}, {7, parts.storage[2].data()}};
  PacketBufferFree(parts.buffer);
  parts.buffer = PacketBufferFromFragments(parts.fragments.data(), 3, 0, 0, Segments::KeepStorage, nullptr);
  EXPECT_EQ(TcpChannelTransmit(&channel_, parts.buffer), EFI_SUCCESS);

  // A single entry: the empty buffer caused no transmit, and 3 + 0 + 7 bytes went out as a
  // DataLength of 10 in two fragments, the empty segment being left out.
  const std::vector<std::pair<UINT32, UINT32>> asked = {{10, 2}};
  EXPECT_EQ(Tap::transmits, asked);
  // A graceful close, so the peer reads to the end of the stream.
  channel_.Tcp4 = Tap::real;
  channel_.CloseToken.AbortOnClose = FALSE;
  // Posted directly because TcpChannelClose aborts, which could drop bytes the peer has not read
  // yet.
  ASSERT_EQ(channel_.Tcp4->Close(channel_.Tcp4, &channel_.CloseToken), EFI_SUCCESS);
  while (!channel_.CloseDone) channel_.Tcp4->Poll(channel_.Tcp4);
  EXPECT_EQ(channel_.CloseToken.CompletionToken.Status, EFI_SUCCESS);
  peer.Finish();
  EXPECT_EQ(std::string(got.begin(), got.end()), "abcdefghij");
}

// ---- The connection's end ----

TEST_F(TcpChannelTest, PeerEndsTheConnection) {
  struct Ending {
    const char* name;
    bool reset;
    EFI_STATUS status;
  };
  for (const Ending& e : {Ending{"reset", true, EFI_CONNECTION_RESET}, Ending{"fin", false, EFI_CONNECTION_FIN}}) {
    SCOPED_TRACE(e.name);
    Start();
    {
    LoopbackPeer peer([&](int fd) {
      LoopbackPeer::SendAll(fd, "hi", 2);
      LoopbackPeer::ReadUpTo(fd, 2);  // the channel has taken "hi" before the connection ends
      if (e.reset) LoopbackPeer::Reset(fd);
    });
    ASSERT_EQ(Connect(peer.Port()), EFI_SUCCESS);
    Segments hello({2});
    ASSERT_EQ(TcpChannelReceive(&channel_, hello.buffer, nullptr), EFI_SUCCESS);
    EXPECT_EQ(hello.Joined(), (std::vector<uint8_t>{'h', 'i'}));
    // Two bytes to satisfy the peer's second read; their value, the 0xEE fill, does not matter.
    Segments probe({2});
    ASSERT_EQ(TcpChannelTransmit(&channel_, probe.buffer), EFI_SUCCESS);
    Segments room({48});
    EXPECT_EQ(TcpChannelReceive(&channel_, room.buffer, nullptr), e.status);
    TcpChannelClose(&channel_);
    peer.Finish();
    }  // the buffers go before the machine
    TearDown();
    started_ = false;
  }
}

TEST_F(TcpChannelTest, ConnectToAClosedPortIsRefused) {
  Start();
  const emu::testing::RefusingLoopbackPort closed;
  EXPECT_EQ(Connect(closed.Port()), EFI_CONNECTION_REFUSED);
  // Neither call gets a time-out event, so waiting for a token that cannot complete would hang the
  // test; both must return the error instead.
  Segments room({4});
  EXPECT_EQ(TcpChannelReceive(&channel_, room.buffer, nullptr), EFI_ACCESS_DENIED);
  EXPECT_EQ(TcpChannelTransmit(&channel_, room.buffer), EFI_ACCESS_DENIED);
}

TEST_F(TcpChannelTest, CloseAbortsAndDestroyFreesTheConnection) {
  Start();
  int error = 0;
  std::atomic<bool> accepted{false};
  LoopbackPeer peer([&](int fd) {
    accepted = true;
    char c;
    // Calls recv directly because errno is the evidence: a graceful close would make it return 0
    // and leave error at 0, while an abort gives ECONNRESET.
    if (recv(fd, &c, 1, 0) < 0) error = errno;
  });
  ASSERT_EQ(Connect(peer.Port()), EFI_SUCCESS);
  while (!accepted.load()) std::this_thread::yield();
  TcpChannelClose(&channel_);
  peer.Finish();
  EXPECT_EQ(error, ECONNRESET);
  EXPECT_FALSE(channel_.CloseDone);

  // The connection record of the owner: a queue with data and an event of its own.
  struct Connection {
    PacketBufferQueue queue;
    EFI_EVENT event;
  };
  // Comes from the pool because TcpChannelDestroy frees it. The queue lies inside the record, so
  // it has to be flushed before the record goes.
  auto* record = static_cast<Connection*>(PoolAllocateZeroed(sizeof(Connection)));
  ASSERT_NE(record, nullptr);
  PacketQueueInit(&record->queue);
  ASSERT_EQ(PacketQueueAppend(&record->queue, PacketBufferAlloc(64)), EFI_SUCCESS);
  ASSERT_EQ(emu::BootServices()->CreateEvent(EVT_TIMER, TPL_CALLBACK, nullptr, nullptr, &record->event), EFI_SUCCESS);
  // Saved now, as the destroy clears the channel's fields.
  const EFI_HANDLE child = channel_.ChildHandle;
  TcpChannelDestroy(&channel_, &record->queue, record->event, record);
  // TearDown still releases this channel afterwards, so TcpChannelRelease has to accept one whose
  // fields are already cleared.
  EXPECT_EQ(channel_.Tcp4, nullptr);
  EXPECT_EQ(emu::OpenTcpSockets(), 0u);
  VOID* iface = nullptr;
  EXPECT_NE(emu::BootServices()->HandleProtocol(child, &ProtocolGuid<EFI_TCP4_PROTOCOL>, &iface), EFI_SUCCESS);
}

TEST_F(TcpChannelTest, OpenWithoutAServiceLeavesNothing) {
  emu::Boot(emu::MachineConfig{});
  UefiImageInit(nullptr, emu::SystemTable(), &kFileGuid);
  const size_t baseline = emu::OutstandingAllocations(nullptr);
  EFI_HANDLE bare = nullptr;
  static UINT8 tag;
  ASSERT_EQ(emu::BootServices()->InstallProtocolInterface(&bare, &kFileGuid, EFI_NATIVE_INTERFACE, &tag), EFI_SUCCESS);
  // Not initialised here, so the null fields checked below have to come from TcpChannelOpen, even
  // though it fails.
  TcpChannel channel;
  EXPECT_EQ(TcpChannelOpen(&channel, emu::BenchImageHandle(), bare), EFI_UNSUPPORTED);
  EXPECT_EQ(channel.ChildHandle, nullptr);
  EXPECT_EQ(channel.ReceiveToken.CompletionToken.Event, nullptr);
  EXPECT_EQ(emu::OutstandingAllocations(nullptr), baseline);
  emu::Shutdown();
}

}  // namespace
