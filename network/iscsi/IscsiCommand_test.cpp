// SCSI commands over a logged-in connection to a scripted peer on loopback: what goes out
// (command PDU, additional segments, immediate and Data-Out sequences) and how each answer
// of a target lands in the request packet (Data-In, R2T, response, NOP-In, time-outs).
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <vector>

#include "emu/core/Machine.h"
#include "emu/tcp/Tcp.h"
#include "emu/tcp/testing/LoopbackPeer.h"
#include "network/iscsi/IscsiInternal.h"
#include "support/uefi/Pool.h"
#include "support/uefi/UefiLib.h"
#include "uefi/Protocol/DevicePathNodes.h"

namespace {

using emu::testing::LoopbackPeer;
constexpr EFI_GUID kFileGuid = {0x6d1f0b37, 0x42a8, 0x4c55, {0x9e, 0x07, 0x3b, 0x81, 0xc2, 0x5d, 0x60, 0x14}};
// The connection's ExpStatSN starts at this value, so a PDU that carries it is in order and one
// with kStatSN + 1 has skipped a number.
constexpr UINT32 kStatSN = 100;

struct Pdu {
  std::vector<uint8_t> bhs, ahs, data;
  uint8_t Op() const { return bhs[0] & 0x3F; }
  // Header words are big-endian. The top byte is widened first, because a uint8_t promotes to int
  // and a value of 0x80 or more shifted by 24 would run into the sign bit.
  uint32_t U32(size_t at) const { return uint32_t(bhs[at]) << 24 | bhs[at + 1] << 16 | bhs[at + 2] << 8 | bhs[at + 3]; }
};

// Returns false when fewer than 48 header bytes arrive, which is how the reading loops learn that
// our side has closed.
bool ReadPdu(int fd, Pdu* p) {
  p->bhs = LoopbackPeer::ReadUpTo(fd, 48);
  if (p->bhs.size() != 48) return false;
  // Byte 4 of the header counts additional header segments in 4-byte words, so 7 means 28 bytes.
  p->ahs = LoopbackPeer::ReadUpTo(fd, size_t(p->bhs[4]) * 4);
  const size_t n = size_t(p->bhs[5]) << 16 | p->bhs[6] << 8 | p->bhs[7];
  // The data segment is padded on the wire to a multiple of 4, and the pad has to be read too or
  // the next header would start inside it. A length of 5 reads 8 bytes; the outer % 4 keeps a
  // length of 8 at 8 instead of 12.
  p->data = LoopbackPeer::ReadUpTo(fd, n + (4 - n % 4) % 4);
  // Cuts the pad off again, so data.size() is the length the header declared.
  p->data.resize(n);
  return true;
}

// A target PDU: opcode, flags, the words at the given offsets, then a data segment.
std::vector<uint8_t> Make(uint8_t op, uint8_t flags, std::initializer_list<std::pair<int, uint32_t>> words,
                          std::vector<uint8_t> data = {}, uint8_t byte2 = 0, uint8_t byte3 = 0) {
  // The header starts as zeros, so a field no case names is 0, among them the additional header
  // length in byte 4.
  std::vector<uint8_t> b(48);
  b[0] = op;
  b[1] = flags;
  b[2] = byte2;
  b[3] = byte3;
  // The 24-bit length leaves out the padding; the receiver works that out for itself.
  b[5] = uint8_t(data.size() >> 16), b[6] = uint8_t(data.size() >> 8), b[7] = uint8_t(data.size());
  // Each pair is a byte offset and a value stored big-endian. An offset may be 44 at most, since
  // the vector holds just the 48 header bytes at this point.
  for (auto [at, v] : words) {
    b[size_t(at)] = uint8_t(v >> 24), b[size_t(at) + 1] = uint8_t(v >> 16), b[size_t(at) + 2] = uint8_t(v >> 8),
    b[size_t(at) + 3] = uint8_t(v);
  }
  const size_t pad = (4 - data.size() % 4) % 4;
  b.insert(b.end(), data.begin(), data.end());
  b.insert(b.end(), pad, 0);
  return b;
}

// The task tag of our first command is 1; the peer answers it.
constexpr uint32_t kItt = 1;
// Builds a SCSI Response with the final bit always set. The residual for a one-way command goes to
// offset 44 and the bidirectional read residual to 40. ExpCmdSN 2 acknowledges the first command,
// and MaxCmdSN 10 leaves the command window where Fresh put it.
std::vector<uint8_t> Response(uint8_t flags, uint32_t statsn, uint8_t status = 0, uint32_t residual = 0,
                              uint32_t bidiResidual = 0, std::vector<uint8_t> sense = {}, uint8_t response = 0) {
  return Make(0x21, uint8_t(0x80 | flags), {{16, kItt}, {24, statsn}, {28, 2}, {32, 10}, {40, bidiResidual}, {44, residual}},
              std::move(sense), response, status);
}
// Builds a Data-In whose payload depends on its place in the buffer: buffer byte k is 0xD0 + k
// modulo 256, however the read is cut into PDUs. A test can thus tell from the buffer alone which
// bytes landed where.
std::vector<uint8_t> DataIn(uint32_t datasn, uint32_t offset, size_t length, uint8_t flags = 0, uint32_t statsn = 0,
                            uint32_t residual = 0, uint32_t itt = kItt) {
  std::vector<uint8_t> d(length);
  for (size_t i = 0; i < length; ++i) d[i] = uint8_t(0xD0 + offset + i);
  return Make(0x25, flags, {{16, itt}, {24, statsn}, {28, 2}, {32, 10}, {36, datasn}, {40, offset}, {44, residual}}, d);
}
// An R2T carries the next StatSN without using it up, so the Response sent after it again has
// kStatSN. The write tests expect to find ttt in each Data-Out that answers it.
std::vector<uint8_t> R2T(uint32_t r2tsn, uint32_t offset, uint32_t desired, uint32_t ttt = 0x77) {
  return Make(0x31, 0x80, {{16, kItt}, {20, ttt}, {24, kStatSN}, {28, 2}, {32, 10}, {36, r2tsn}, {40, offset}, {44, desired}});
}
// Builds a sense segment: a two-byte big-endian length, then bytes counting up from 0x70. The
// declared length is separate from the real one, so a case can claim 18 bytes and carry 10.
std::vector<uint8_t> Sense(uint16_t declared, size_t bytes) {
  std::vector<uint8_t> s = {uint8_t(declared >> 8), uint8_t(declared)};
  for (size_t i = 0; i < bytes; ++i) s.push_back(uint8_t(0x70 + i));
  return s;
}

// One logged-in session whose connection leads to a peer running Script. Script gets the fd
// and a reader of our PDUs; everything we send is recorded in Sent.
class Command : public testing::Test {
 protected:
  using Script = std::function<void(int fd, const std::function<bool(Pdu*)>& next)>;

  // The order matters: the system table and the TCP service come from the booted machine, and
  // Fresh clears and fills a context that must be allocated by then. The first Close inside Fresh
  // finds neither a connection nor a peer and does nothing.
  void SetUp() override {
    emu::Boot(emu::MachineConfig{});
    UefiImageInit(nullptr, emu::SystemTable(), &kFileGuid);
    service = emu::AddTcp4Service();
    ASSERT_NE(service, nullptr);
    context = static_cast<IscsiDriverContext*>(calloc(1, sizeof(IscsiDriverContext)));
    Fresh();
  }
  // The connection is linked into the session inside the context and its channel runs on the
  // emulated TCP service, so it has to go before either of them.
  void TearDown() override {
    Close();
    free(context);
    emu::ShutdownTcp4();
    emu::Shutdown();
  }
  // A logged-in session without a connection, for the next case.
  void Fresh() {
    // Must come before the memset, which wipes the list head the old connection is linked to. It
    // also waits for the old peer, so nothing appends to Sent while it is cleared.
    Close();
    peer.reset();
    sent.clear();
    std::memset(static_cast<void*>(context), 0, sizeof *context);
    context->Signature = ISCSI_DRIVER_CONTEXT_SIGNATURE;
    context->ImageHandle = emu::BenchImageHandle();
    context->Controller = service;
    S = &context->Session;
    IscsiSessionSetDefaults(S, FALSE);
    S->State = SessionLoggedIn;
    S->MaxCmdSN = 10;
    S->ExpCmdSN = 1;
    // These values override the session defaults and are what the expected numbers in the write
    // cases rest on: no unsolicited Data-Out unless a case clears InitialR2T, at most 65536 bytes
    // before the first R2T, and at most 262144 bytes for one R2T.
    S->InitialR2T = 1;
    S->ImmediateData = 1;
    S->FirstBurstLength = 65536;
    S->MaxBurstLength = 262144;
    const uint8_t lun[8] = {0, 1};
    std::memcpy(S->Config.BootLun, lun, 8);
    // Copies the bytes as they lie in memory, so lun64 has the wire order of the LUN and not its
    // numeric value. On a little-endian machine it is 0x0100, and lun64 + 1 changes the first
    // byte, which makes it a different LUN.
    std::memcpy(&lun64, lun, 8);
    std::strcpy(S->Config.TargetName, "iqn.2026-12.test:disk");
  }
  // Starts the peer, then builds a connection by hand in the state a login would leave. The script
  // runs alongside the test and often captures locals by reference, so the test has to call Close
  // before those locals go out of scope.
  void Connect(Script script) {
    peer = std::make_unique<LoopbackPeer>([this, script](int fd) {
      auto next = [this, fd](Pdu* p) {
        if (!ReadPdu(fd, p)) return false;
        // Recording happens in the reader itself, so PDUs the script reads and those drained after
        // it end up in Sent alike, in wire order.
        sent.push_back(*p);
        return true;
      };
      script(fd, next);
      // Once the script is done the peer reads on until our side closes. A PDU nobody expected is
      // therefore recorded and shows up in the counts of Sent.
      Pdu rest;
      while (next(&rest)) {
      }
    });
    auto* c = static_cast<IscsiConnection*>(PoolAllocateZeroed(sizeof(IscsiConnection)));
    c->Signature = ISCSI_CONNECTION_SIGNATURE;
    c->Session = S;
    c->ExpStatSN = kStatSN;
    // This is the limit on the segments we send: a 16384-byte write carries 8192 bytes of
    // immediate data, and no Data-Out may be larger.
    c->MaxRecvDataSegmentLength = 8192;
    c->OwnRecvLimit = ISCSI_FULL_MAX_RECV_SEGMENT;
    PacketQueueInit(&c->ReceiveQueue);
    ASSERT_EQ(emu::BootServices()->CreateEvent(EVT_TIMER, TPL_CALLBACK, nullptr, nullptr, &c->TimeoutEvent), EFI_SUCCESS);
    ASSERT_EQ(TcpChannelOpen(&c->Channel, emu::BenchImageHandle(), service), EFI_SUCCESS);
    EFI_TCP4_CONFIG_DATA config{};
    config.AccessPoint.UseDefaultAddress = TRUE;
    config.AccessPoint.RemoteAddress = {{127, 0, 0, 1}};
    config.AccessPoint.RemotePort = peer->Port();
    config.AccessPoint.ActiveFlag = TRUE;
    EFI_TCP4_PROTOCOL* tcp = c->Channel.Tcp4;
    ASSERT_EQ(tcp->Configure(tcp, &config), EFI_SUCCESS);
    ASSERT_EQ(tcp->Connect(tcp, &c->Channel.ConnectToken), EFI_SUCCESS);
    // Polling drives the connection forward. The bound turns a connect that never completes into a
    // failed assertion instead of a hang.
    for (int i = 0; i < 20000 && !c->Channel.ConnectDone; ++i) tcp->Poll(tcp);
    ASSERT_TRUE(c->Channel.ConnectDone);
    // Being on this list is what makes Close tear the connection down, so it is linked only once
    // the connect has completed.
    ListInsertTail(&S->Connections, &c->Link);
    ++S->ConnectionCount;
    connection = c;
  }
  // Ends the connection and waits for the peer, so Sent is complete.
  void Close() {
    // A session dropped by the code under test has closed its connection already.
    if (connection != nullptr && !ListIsEmpty(&S->Connections)) {
      // The channel is closed while the connection is still whole, then unlinked, and destroyed
      // last because the unlinking still uses its Link.
      TcpChannelClose(&connection->Channel);
      ListUnlink(&connection->Link);
      TcpChannelDestroy(&connection->Channel, &connection->ReceiveQueue, connection->TimeoutEvent, connection);
    }
    connection = nullptr;
    // Comes after the channel is closed: the peer's drain loop ends only when our side of the
    // stream does, so waiting earlier would never return.
    if (peer) peer->Finish();
  }
  // Calls IscsiIssueCommand directly; IscsiPassThru, which sits above it, has a test of its own
  // further down.
  EFI_STATUS Issue(EFI_EXT_SCSI_PASS_THRU_SCSI_REQUEST_PACKET* p) {
    UINT8 target[16] = {};
    return IscsiIssueCommand(&context->PassThru, target, lun64, p);
  }

  EFI_HANDLE service = nullptr;
  IscsiDriverContext* context = nullptr;
  IscsiSession* S = nullptr;
  IscsiConnection* connection = nullptr;
  std::unique_ptr<LoopbackPeer> peer;
  std::vector<Pdu> sent;
  UINT64 lun64 = 0;
};

// A run of data under one transfer tag. It serves both as what the peer asks for in an R2T and as
// what the Data-Out PDUs are found to add up to.
struct Sequence {
  uint32_t ttt, offset, length;
};

TEST_F(Command, WritesGoOutAsImmediateUnsolicitedAndSolicitedData) {
  struct Case {
    const char* what;
    uint32_t length;
    uint8_t initialR2T;
    uint32_t immediate;
    // True when no unsolicited Data-Out follows the command, so the command PDU itself ends the
    // unsolicited data.
    bool finalOnCommand;
    std::vector<Sequence> r2ts;      // asked by the peer after the unsolicited data
    std::vector<Sequence> expected;  // Data-Out sequences as sent
    EFI_STATUS status;
  };
  // The refused R2Ts miss by one byte. 8192 + 8193 is 16385 against a buffer of 16384. 262145 is
  // one above MaxBurstLength, while its end at 270337 lies well inside the 1048576-byte buffer, so
  // only the burst limit can refuse it.
  const Case kCases[] = {
      {"4096 bytes whole as immediate data", 4096, 1, 4096, true, {}, {}, EFI_SUCCESS},
      {"262144 bytes with InitialR2T No", 262144, 0, 8192, false, {{0x77, 65536, 196608}},
       {{0xFFFFFFFF, 8192, 57344}, {0x77, 65536, 196608}}, EFI_SUCCESS},
      {"an R2T beyond the write buffer", 16384, 1, 8192, true, {{0x77, 8192, 8193}}, {}, EFI_PROTOCOL_ERROR},
      {"an R2T above MaxBurstLength", 1048576, 1, 8192, true, {{0x77, 8192, 262145}}, {}, EFI_PROTOCOL_ERROR},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    Fresh();
    S->InitialR2T = c.initialR2T;
    std::vector<uint8_t> out(c.length);
    // i * 7 alone repeats every 256 bytes, so a block sent from the wrong multiple of 256 would
    // look right. The second term breaks that: byte 0 is 0 and byte 8192 is 32.
    for (size_t i = 0; i < out.size(); ++i) out[i] = uint8_t(i * 7 + i / 251);
    // What the peer must read before its first R2T. With InitialR2T No and 262144 bytes that is
    // 65536 - 8192 = 57344, and the R2T then asks for the remaining 196608.
    const uint32_t unsolicited = c.initialR2T ? 0 : std::min(c.length, 65536u) - c.immediate;
    Connect([&](int fd, const std::function<bool(Pdu*)>& next) {
      Pdu p;
      if (!next(&p)) return;
      // The count is tested before the read, so with nothing unsolicited the peer does not wait
      // for a PDU that will not come.
      for (uint32_t got = 0; got < unsolicited && next(&p);) got += uint32_t(p.data.size());
      uint32_t sn = 0;
      for (const Sequence& r : c.r2ts) {
        // An R2T has no data segment, so its size is exactly 48, and the temporary vector lives
        // until SendAll returns.
        LoopbackPeer::SendAll(fd, R2T(sn++, r.offset, r.length, r.ttt).data(), 48);
        // A refused R2T brings no data; the loop then ends when next fails because our side has
        // closed.
        for (uint32_t got = 0; got < r.length && next(&p);) got += uint32_t(p.data.size());
      }
      const auto rsp = Response(0, kStatSN);
      LoopbackPeer::SendAll(fd, rsp.data(), rsp.size());
    });
    UINT8 cdb[10] = {0x2A};
    EFI_EXT_SCSI_PASS_THRU_SCSI_REQUEST_PACKET p{};
    p.Cdb = cdb;
    p.CdbLength = 10;
    p.DataDirection = 1;
    p.OutDataBuffer = out.data();
    p.OutTransferLength = c.length;
    EXPECT_EQ(Issue(&p), c.status);
    // Sent is filled by the peer and may be read only after Close has waited for it.
    Close();
    ASSERT_FALSE(sent.empty());
    const Pdu& cmd = sent[0];
    EXPECT_EQ(cmd.Op(), 0x01);
    // 0x80 is the final bit, 0x20 marks a write and 0x01 is the simple task attribute.
    EXPECT_EQ(cmd.bhs[1], uint8_t((c.finalOnCommand ? 0x80 : 0) | 0x20 | 0x01));
    EXPECT_EQ(cmd.U32(20), c.length);
    ASSERT_EQ(cmd.data.size(), c.immediate);
    EXPECT_TRUE(std::equal(cmd.data.begin(), cmd.data.end(), out.begin()));
    // Data-Out PDUs by sequence: DataSN from 0, offsets running on, F on the last only, and the
    // bytes those of the write buffer at their offset.
    std::vector<Sequence> seen;
    uint32_t datasn = 0;
    for (size_t i = 1; i < sent.size(); ++i) {
      const Pdu& d = sent[i];
      ASSERT_EQ(d.Op(), 0x05);
      const uint32_t ttt = d.U32(20), offset = d.U32(40);
      // A new sequence starts at a new tag, at a gap in the offsets, or after a PDU with the final
      // bit. Without the last test, two sequences that touch under one tag would be counted as
      // one.
      if (seen.empty() || seen.back().ttt != ttt || seen.back().offset + seen.back().length != offset ||
          (sent[i - 1].bhs[1] & 0x80)) {
        seen.push_back({ttt, offset, 0});
        datasn = 0;
      }
      EXPECT_EQ(d.U32(36), datasn++);
      EXPECT_LE(d.data.size(), 8192u);
      EXPECT_EQ(d.bhs[9], ttt == 0xFFFFFFFF ? 0 : 1) << "LUN only on solicited data";
      EXPECT_TRUE(std::equal(d.data.begin(), d.data.end(), out.begin() + offset));
      seen.back().length += uint32_t(d.data.size());
      // Stops before the line below would index past the expected sequences; the size check after
      // the loop fails as well.
      if (seen.size() > c.expected.size()) {
        ADD_FAILURE() << "an unexpected sequence at " << offset;
        break;
      }
      // The final bit belongs on the PDU that completes the expected length. With full segments
      // the 57344 unsolicited bytes take seven PDUs of 8192, and only the seventh may have it.
      const bool last = seen.back().length == c.expected[seen.size() - 1].length;
      EXPECT_EQ((d.bhs[1] & 0x80) != 0, last) << i;
    }
    ASSERT_EQ(seen.size(), c.expected.size());
    for (size_t i = 0; i < seen.size(); ++i) {
      EXPECT_EQ(seen[i].ttt, c.expected[i].ttt);
      EXPECT_EQ(seen[i].offset, c.expected[i].offset);
      EXPECT_EQ(seen[i].length, c.expected[i].length);
    }
  }
}

// Sends one prepared answer per case and compares every output field of the request. Fields a
// refused answer must not touch are listed with their starting values, 1024 for a length and the
// full room for the sense.
TEST_F(Command, ResponsesSetStatusLengthsAndSense) {
  struct Case {
    const char* what;
    uint8_t direction;
    std::vector<uint8_t> answer;
    uint8_t senseRoom;
    EFI_STATUS status;
    uint32_t in, out;  // lengths after; both start at 1024
    uint8_t senseLength, targetStatus, hostStatus;
  };
  // An underflow is subtracted and an overflow added: 1024 - 24 = 1000, 1024 + 1000 = 2024. The
  // refused ones sit at the edge: 1025 is one more than the length, and 1024 + 0xFFFFFC00 is
  // exactly 2^32. In the target failure case the residual of 8 is ignored, and the response code
  // arrives as the host adapter status while the call still succeeds.
  const Case kCases[] = {
      {"good", 0, Response(0, kStatSN), 96, EFI_SUCCESS, 1024, 1024, 0, 0, 0},
      {"read underflow", 0, Response(0x02, kStatSN, 0, 512), 96, EFI_SUCCESS, 512, 1024, 0, 0, 0},
      {"read overflow", 0, Response(0x04, kStatSN, 0, 1024), 96, EFI_BAD_BUFFER_SIZE, 2048, 1024, 0, 0, 0},
      {"write underflow", 1, Response(0x02, kStatSN, 0, 24), 96, EFI_SUCCESS, 1024, 1000, 0, 0, 0},
      {"write overflow", 1, Response(0x04, kStatSN, 0, 8), 96, EFI_BAD_BUFFER_SIZE, 1024, 1032, 0, 0, 0},
      {"both flags", 0, Response(0x06, kStatSN, 0, 8), 96, EFI_PROTOCOL_ERROR, 1024, 1024, 96, 0, 0},
      {"bidirectional read underflow", 2, Response(0x08, kStatSN, 0, 0, 1000), 96, EFI_SUCCESS, 24, 1024, 0, 0, 0},
      {"bidirectional read overflow", 2, Response(0x10 | 0x02, kStatSN, 0, 4, 1000), 96, EFI_BAD_BUFFER_SIZE, 2024,
       1020, 0, 0, 0},
      {"both bidirectional flags", 2, Response(0x18, kStatSN, 0, 0, 8), 96, EFI_PROTOCOL_ERROR, 1024, 1024, 96, 0, 0},
      // Only a bidirectional command has a bidirectional read residual.
      {"bidirectional residual on a write", 1, Response(0x10, kStatSN, 0, 0, 8), 96, EFI_SUCCESS, 1024, 1024, 0, 0, 0},
      {"bidirectional residual on a read", 0, Response(0x08 | 0x02, kStatSN, 0, 24, 1000), 96, EFI_SUCCESS, 1000, 1024,
       0, 0, 0},
      // A residual the length cannot hold is the target's fault, never a wrapped length.
      {"underflow beyond the length", 0, Response(0x02, kStatSN, 0, 1025), 96, EFI_PROTOCOL_ERROR, 1024, 1024, 96, 0, 0},
      {"overflow beyond 32 bits", 0, Response(0x04, kStatSN, 0, 0xFFFFFC00), 96, EFI_PROTOCOL_ERROR, 1024, 1024, 96, 0,
       0},
      {"CHECK CONDITION into 96 bytes", 0, Response(0, kStatSN, 2, 0, 0, Sense(18, 18)), 96, EFI_SUCCESS, 1024, 1024, 18,
       2, 0},
      {"CHECK CONDITION into 8 bytes", 0, Response(0, kStatSN, 2, 0, 0, Sense(18, 18)), 8, EFI_SUCCESS, 1024, 1024, 8, 2,
       0},
      {"sense longer than its segment", 0, Response(0, kStatSN, 2, 0, 0, Sense(18, 10)), 96, EFI_SUCCESS, 1024, 1024, 10,
       2, 0},
      {"a segment too short for the sense length", 0, Response(0, kStatSN, 2, 0, 0, {0x00}), 96, EFI_PROTOCOL_ERROR,
       1024, 1024, 96, 2, 0},
      {"target failure", 0, Response(0x04, kStatSN, 0, 8, 0, {}, 1), 96, EFI_SUCCESS, 1024, 1024, 96, 0, 1},
      {"StatSN skipped", 0, Response(0, kStatSN + 1), 96, EFI_PROTOCOL_ERROR, 1024, 1024, 96, 0, 0},
      {"another task's tag", 0, Make(0x21, 0x80, {{16, 9}, {24, kStatSN}}), 96, EFI_PROTOCOL_ERROR, 1024, 1024, 96, 0, 0},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    Fresh();
    Connect([&](int fd, const std::function<bool(Pdu*)>& next) {
      Pdu p;
      if (!next(&p)) return;
      LoopbackPeer::SendAll(fd, c.answer.data(), c.answer.size());
    });
    std::vector<uint8_t> in(1024), out(1024, 0x55), sense(96, 0xEE);
    UINT8 cdb[10] = {0x28};
    EFI_EXT_SCSI_PASS_THRU_SCSI_REQUEST_PACKET p{};
    p.Cdb = cdb;
    p.CdbLength = 10;
    p.DataDirection = c.direction;
    p.InDataBuffer = in.data();
    p.OutDataBuffer = out.data();
    p.InTransferLength = p.OutTransferLength = 1024;
    p.SenseData = sense.data();
    p.SenseDataLength = c.senseRoom;
    p.HostAdapterStatus = p.TargetStatus = 0;
    EXPECT_EQ(Issue(&p), c.status);
    EXPECT_EQ(p.InTransferLength, c.in);
    EXPECT_EQ(p.OutTransferLength, c.out);
    EXPECT_EQ(p.SenseDataLength, c.senseLength);
    EXPECT_EQ(p.TargetStatus, c.targetStatus);
    EXPECT_EQ(p.HostAdapterStatus, c.hostStatus);
    // Looks at the buffer only when some sense was stored. 0 means none, and 96 means the room was
    // left as it was, where sense[96] would also be past the vector. With 18 bytes the last is
    // 0x70 + 17 = 0x81.
    if (c.senseLength > 0 && c.senseLength < 96) {
      EXPECT_EQ(sense[0], 0x70);
      EXPECT_EQ(sense[c.senseLength - 1], 0x70 + c.senseLength - 1);
      EXPECT_EQ(sense[c.senseLength], 0xEE) << "nothing past the sense length";
    }
    Close();
  }
}

// Runs a read, or in one case a write, against a list of answers and checks the status, the length
// and how much of the buffer was filled, since an error may come after data has already been
// stored.
TEST_F(Command, DataInNopInAndOtherPdus) {
  struct Case {
    const char* what;
    std::vector<std::vector<uint8_t>> answers;
    EFI_STATUS status;
    uint32_t in;          // InTransferLength after (from 1024)
    uint32_t filled;      // bytes of the read buffer the Data-Ins filled
    uint8_t direction = 0;
  };
  const auto good = Response(0, kStatSN);
  // The filled counts pin the order of the checks. A wrong DataSN is reported with its bytes
  // already in the buffer, hence 1024, whereas a Data-In ending at 1000 + 25 = 1025 is refused
  // before anything is copied. The NOP-Ins carry kStatSN without using it up, so the Response
  // after them may have the same number.
  const Case kCases[] = {
      {"DataSN in order", {DataIn(0, 0, 512), DataIn(1, 512, 512), good}, EFI_SUCCESS, 1024, 1024},
      {"an old DataSN", {DataIn(0, 0, 512), DataIn(0, 512, 512), good}, EFI_NOT_READY, 1024, 1024},
      {"a skipped DataSN", {DataIn(0, 0, 512), DataIn(2, 512, 512), good}, EFI_PROTOCOL_ERROR, 1024, 1024},
      {"status in the last Data-In", {DataIn(0, 0, 512), DataIn(1, 512, 256, 0x81 | 0x02, kStatSN, 256)}, EFI_SUCCESS,
       768, 768},
      {"status without the final bit", {DataIn(0, 0, 512, 0x01, kStatSN)}, EFI_PROTOCOL_ERROR, 1024, 512},
      // A write reads nothing: a residual in a Data-In is of no length of its own.
      {"status with a residual in a write's Data-In", {DataIn(0, 0, 0, 0x81 | 0x02, kStatSN, 256)}, EFI_SUCCESS, 1024,
       0, 1},
      {"Data-In past the buffer", {DataIn(0, 1000, 25)}, EFI_PROTOCOL_ERROR, 1024, 0},
      {"NOP-Ins of the target", {Make(0x20, 0x80, {{16, 0xFFFFFFFF}, {20, 5}, {24, kStatSN}}, {1, 2, 3, 4}),
                                 DataIn(0, 0, 1024), Make(0x20, 0x80, {{16, 0xFFFFFFFF}, {24, kStatSN}}), good},
       EFI_SUCCESS, 1024, 1024},
      {"a NOP-In with a wrong StatSN", {Make(0x20, 0x80, {{16, 0xFFFFFFFF}, {24, kStatSN + 1}})}, EFI_PROTOCOL_ERROR,
       1024, 0},
      {"a vendor PDU is ignored", {Make(0x3c, 0x80, {}), good}, EFI_SUCCESS, 1024, 0},
      {"a reject ends the command", {Make(0x3f, 0x80, {}, std::vector<uint8_t>(48))}, EFI_PROTOCOL_ERROR, 1024, 0},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    Fresh();
    Connect([&](int fd, const std::function<bool(Pdu*)>& next) {
      Pdu p;
      if (!next(&p)) return;
      for (const auto& a : c.answers) LoopbackPeer::SendAll(fd, a.data(), a.size());
    });
    std::vector<uint8_t> in(1024);
    for (size_t i = 0; i < in.size(); ++i) in[i] = uint8_t(0xD1 + i);  // never the Data-In bytes
    UINT8 cdb[10] = {0x28};
    EFI_EXT_SCSI_PASS_THRU_SCSI_REQUEST_PACKET p{};
    p.Cdb = cdb;
    p.CdbLength = 10;
    p.DataDirection = c.direction;
    p.InDataBuffer = in.data();
    p.InTransferLength = 1024;
    EXPECT_EQ(Issue(&p), c.status);
    EXPECT_EQ(p.InTransferLength, c.in);
    uint32_t filled = 0;
    // Counts the bytes that hold the pattern for their own index. The prefill is one higher at
    // every index, so an untouched byte never counts.
    for (size_t i = 0; i < in.size(); ++i) filled += in[i] == uint8_t(0xD0 + i);
    EXPECT_EQ(filled, c.filled);
    Close();
    // Only the command went out: no NOP-Out answers a NOP-In.
    EXPECT_EQ(sent.size(), 1u);
  }
}

// Checks the two additional header segments byte by byte. The read length of 48 and the write
// length of 64 differ so that swapping their places would show.
TEST_F(Command, LongCdbAndBidirectionalSegments) {
  Connect([&](int fd, const std::function<bool(Pdu*)>& next) {
    Pdu p;
    if (!next(&p)) return;
    const auto rsp = Response(0, kStatSN);
    LoopbackPeer::SendAll(fd, rsp.data(), rsp.size());
  });
  UINT8 cdb[32];
  for (int i = 0; i < 32; ++i) cdb[i] = UINT8(0x7F + i);
  std::vector<uint8_t> in(64), out(64);
  EFI_EXT_SCSI_PASS_THRU_SCSI_REQUEST_PACKET p{};
  p.Cdb = cdb;
  p.CdbLength = 32;
  p.DataDirection = 2;
  p.InDataBuffer = in.data();
  p.InTransferLength = 48;
  p.OutDataBuffer = out.data();
  p.OutTransferLength = 64;
  // With immediate data off and InitialR2T on, and a peer that never asks for data, no write data
  // may leave. The command is then the single PDU sent, with its final bit set.
  S->ImmediateData = 0;
  S->InitialR2T = 1;
  EXPECT_EQ(Issue(&p), EFI_SUCCESS);
  Close();
  ASSERT_EQ(sent.size(), 1u);
  const Pdu& cmd = sent[0];
  EXPECT_EQ(cmd.bhs[1], 0x80 | 0x40 | 0x20 | 0x01);
  EXPECT_EQ(cmd.bhs[4], 7);  // 8 bytes bidirectional, 20 extended CDB
  // The header holds the write length of a bidirectional command; the read length travels in the
  // first additional segment.
  EXPECT_EQ(cmd.U32(20), 64u);
  EXPECT_TRUE(std::equal(cmd.bhs.begin() + 32, cmd.bhs.end(), cdb));
  // The length field of a segment leaves out itself and the type byte. 5 is a reserved byte plus
  // the four bytes of the read length, which makes 8 in all.
  const std::vector<uint8_t> bidi = {0, 5, 2, 0, 0, 0, 0, 48};
  EXPECT_TRUE(std::equal(bidi.begin(), bidi.end(), cmd.ahs.begin()));
  // 17 is a reserved byte plus the 16 CDB bytes that do not fit into the header, which makes 20 in
  // all.
  const std::vector<uint8_t> ext = {0, 17, 1, 0};
  EXPECT_TRUE(std::equal(ext.begin(), ext.end(), cmd.ahs.begin() + 8));
  EXPECT_TRUE(std::equal(cdb + 16, cdb + 32, cmd.ahs.begin() + 12));
}

TEST_F(Command, TimeoutAndClosedWindow) {
  Connect([&](int, const std::function<bool(Pdu*)>& next) {
    Pdu p;
    next(&p);  // never answered
  });
  UINT8 cdb[10] = {0x28};
  std::vector<uint8_t> in(512);
  EFI_EXT_SCSI_PASS_THRU_SCSI_REQUEST_PACKET p{};
  p.Cdb = cdb;
  p.CdbLength = 10;
  p.InDataBuffer = in.data();
  p.InTransferLength = 512;
  p.Timeout = 30'000'000;  // 3 s
  const uint64_t before = emu::NowNs();
  EXPECT_EQ(Issue(&p), EFI_TIMEOUT);
  const uint64_t waited = emu::NowNs() - before;
  EXPECT_GE(waited, 6'000'000'000ull);
  EXPECT_LT(waited, 7'000'000'000ull);
  // A command that timed out must not leave its task on the session's list.
  EXPECT_TRUE(ListIsEmpty(&S->Tasks));

  // CmdSN past MaxCmdSN: nothing is sent.
  S->CmdSN = 11;
  S->MaxCmdSN = 10;
  EXPECT_EQ(Issue(&p), EFI_NOT_READY);
  Close();
  // The peer saw only the command that timed out, so the one outside the window never reached the
  // wire.
  EXPECT_EQ(sent.size(), 1u);
}

// Covers which calls IscsiPassThru refuses before sending and which results it hands straight back
// to the caller while the session stays logged in.
TEST_F(Command, PassThruChecksAndOverflowIsNotRetried) {
  Connect([&](int fd, const std::function<bool(Pdu*)>& next) {
    Pdu p;
    if (!next(&p)) return;
    // The expected length is 512 while the CDB asks 1024: the target sends what fits and
    // reports the rest as overflow.
    const auto d = DataIn(0, 0, 512);
    LoopbackPeer::SendAll(fd, d.data(), d.size());
    const auto rsp = Response(0x04, kStatSN, 0, 512);
    LoopbackPeer::SendAll(fd, rsp.data(), rsp.size());
    // The next command meets an old DataSN.
    if (!next(&p)) return;
    for (int i = 0; i < 2; ++i) {
      // The second command has task tag 2. Both PDUs carry DataSN 0, so the first is in order and
      // the second is old, which ends the command with EFI_NOT_READY.
      const auto again = DataIn(0, 0, 256, 0, 0, 0, 2);
      LoopbackPeer::SendAll(fd, again.data(), again.size());
    }
  });
  // The 88 bytes beyond the stated length of 512 act as a guard: the overflow must raise the
  // length without anything being written at in[512].
  std::vector<uint8_t> in(600, 0xEE);
  UINT8 cdb[10] = {0x28, 0, 0, 0, 0, 0, 0, 0, 2, 0};
  EFI_EXT_SCSI_PASS_THRU_SCSI_REQUEST_PACKET p{};
  p.Cdb = cdb;
  p.CdbLength = 10;
  p.InDataBuffer = in.data();
  p.InTransferLength = 512;
  UINT8 target[16] = {};
  UINT8 other[16] = {1};
  EFI_EXT_SCSI_PASS_THRU_PROTOCOL* pt = &context->PassThru;
  EXPECT_EQ(IscsiPassThru(pt, target, lun64 + 1, &p, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(IscsiPassThru(pt, other, lun64, &p, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(IscsiPassThru(pt, target, lun64, nullptr, nullptr), EFI_INVALID_PARAMETER);
  // The overflow comes back at once with the length the command needs; no second login.
  EXPECT_EQ(IscsiPassThru(pt, target, lun64, &p, nullptr), EFI_BAD_BUFFER_SIZE);
  EXPECT_EQ(p.InTransferLength, 1024u);
  EXPECT_EQ(S->State, SessionLoggedIn);
  EXPECT_EQ(in[512], 0xEE);
  // EFI_NOT_READY is the caller's to handle: no second login either.
  p.InTransferLength = 512;
  EXPECT_EQ(IscsiPassThru(pt, target, lun64, &p, nullptr), EFI_NOT_READY);
  EXPECT_EQ(S->State, SessionLoggedIn);
  Close();
  EXPECT_EQ(sent.size(), 2u) << "the refused calls sent nothing";
}

TEST_F(Command, TargetEnumerationAndDevicePath) {
  EFI_EXT_SCSI_PASS_THRU_PROTOCOL* pt = &context->PassThru;
  UINT8 id[16];
  // An id of all 0xFF asks for the first target. Going on from the one target there is gives
  // EFI_NOT_FOUND, and an id that was never handed out is an invalid parameter.
  std::memset(id, 0xFF, 16);
  UINT8* t = id;
  UINT64 lun = 0;
  ASSERT_EQ(IscsiGetNextTargetLun(pt, &t, &lun), EFI_SUCCESS);
  EXPECT_EQ(id[0], 0);
  EXPECT_EQ(lun, lun64);
  EXPECT_EQ(IscsiGetNextTargetLun(pt, &t, &lun), EFI_NOT_FOUND);
  id[0] = 3;
  EXPECT_EQ(IscsiGetNextTargetLun(pt, &t, &lun), EFI_INVALID_PARAMETER);
  std::memset(id, 0xFF, 16);
  EXPECT_EQ(IscsiGetNextTarget(pt, &t), EFI_SUCCESS);
  EXPECT_EQ(IscsiGetNextTarget(pt, &t), EFI_NOT_FOUND);
  id[0] = 1;
  EXPECT_EQ(IscsiGetNextTarget(pt, &t), EFI_INVALID_PARAMETER);
  // Back to the valid id, which the device path calls below need.
  id[0] = 0;

  S->TargetPortalGroupTag = 7;
  const std::pair<UINT8, UINT16> kOptions[] = {{0, 0x0800}, {1, 0x1000}, {2, 0}};
  for (auto [chap, option] : kOptions) {
    S->AuthConfig.CHAPType = chap;
    EFI_DEVICE_PATH_PROTOCOL* node = nullptr;
    ASSERT_EQ(IscsiBuildDevicePath(pt, id, lun64, &node), EFI_SUCCESS);
    const auto* b = reinterpret_cast<const UINT8*>(node);
    const size_t length = b[2] | b[3] << 8;
    // 18 fixed bytes, then the name with its terminating zero: the 21 characters of the name give
    // 40.
    EXPECT_EQ(length, 18 + std::strlen(S->Config.TargetName) + 1);
    EXPECT_EQ(b[0], 3);
    EXPECT_EQ(b[1], 19);
    EXPECT_EQ(UINT16(b[6] | b[7] << 8), option);
    EXPECT_EQ(std::memcmp(b + 8, &lun64, 8), 0);
    EXPECT_EQ(b[16], 7);
    EXPECT_STREQ(reinterpret_cast<const char*>(b + 18), S->Config.TargetName);
    UINT8 back[16] = {};
    UINT8* bp = back;
    UINT64 backLun = 0;
    EXPECT_EQ(IscsiGetTargetLun(pt, node, &bp, &backLun), EFI_SUCCESS);
    EXPECT_EQ(back[0], 0);
    EXPECT_EQ(back[1], 0xFF);
    EXPECT_EQ(backLun, lun64);
    // Another target's name, and a node cut inside the name.
    std::vector<UINT8> copy(b, b + length);
    // Byte 20 is the third character of the name, which begins at 18. It is flipped back
    // afterwards, so that the next refusal can come only from the length.
    copy[20] ^= 1;
    EXPECT_EQ(IscsiGetTargetLun(pt, reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL*>(copy.data()), &bp, &backLun),
              EFI_UNSUPPORTED);
    copy[20] ^= 1;
    // One byte less leaves out the terminating zero, so the length becomes 39. Only the low length
    // byte is changed, which is enough while the node is shorter than 256 bytes.
    copy[2] = UINT8(length - 1);
    EXPECT_EQ(IscsiGetTargetLun(pt, reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL*>(copy.data()), &bp, &backLun),
              EFI_UNSUPPORTED);
    // The node was allocated for the caller, so every pass of the loop frees its own.
    emu::BootServices()->FreePool(node);
  }
  EFI_DEVICE_PATH_PROTOCOL* none = nullptr;
  EXPECT_EQ(IscsiBuildDevicePath(pt, id, lun64 + 1, &none), EFI_NOT_FOUND);
  EXPECT_EQ(IscsiBuildDevicePath(pt, id, lun64, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(IscsiResetChannel(pt), EFI_UNSUPPORTED);
  EXPECT_EQ(IscsiResetTargetLun(pt, id, lun64), EFI_UNSUPPORTED);
}

}  // namespace
