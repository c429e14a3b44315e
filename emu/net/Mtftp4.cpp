// TFTP read transfers for the bench: RRQ with options, OACK or first DATA, ACK per block,
// retransmission of the last packet after TimeoutValue seconds, TryCount times in all.
#include "emu/net/Mtftp4.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "emu/core/Machine.h"

namespace emu::net {

// Runs the client side of TFTP reads over a loopback UDP socket and offers them as UEFI protocols.
// A service binding creates children, and a child must be configured, which opens its socket,
// before it can ask or read. GetInfo and Read both build a request and give it to an Exchange,
// which sends, waits and retries, so a call returns once its transfer has ended or failed. The
// busy flag keeps a second transfer off the same socket. This parser splits an OACK's options for
// both of them and for ParseOptions.
bool ParseTftpOack(const uint8_t* body, size_t size, std::vector<TftpOption>* out) {
  out->clear();
  size_t i = 0;
  while (i < size) {
    const uint8_t* nameEnd = static_cast<const uint8_t*>(std::memchr(body + i, 0, size - i));
    // An unended name gives null, and a NUL found at once means an empty name. On false, *out
    // still holds the options read before the fault, so go by the result.
    if (nameEnd == nullptr || nameEnd == body + i) return false;
    const size_t valueAt = size_t(nameEnd - body) + 1;
    if (valueAt >= size) return false;
    const uint8_t* valueEnd = static_cast<const uint8_t*>(std::memchr(body + valueAt, 0, size - valueAt));
    if (valueEnd == nullptr) return false;
    out->push_back(TftpOption{std::string(reinterpret_cast<const char*>(body + i), size_t(nameEnd - body) - i),
                              std::string(reinterpret_cast<const char*>(body + valueAt), size_t(valueEnd - body) - valueAt)});
    // Steps past the value's NUL. In the 8 bytes a,0,1,0,b,b,0,0 the second pass starts at 4,
    // finds an empty value at 7 and sets i to 8, which ends the loop.
    i = size_t(valueEnd - body) + 1;
  }
  return true;
}

namespace {

// One wait in host milliseconds and in machine nanoseconds; the two must be changed together.
constexpr int kPollWaitMs = 1;
constexpr uint64_t kPollWaitNs = 1000000;
constexpr size_t kMaxPacket = 65468;  // largest blksize (RFC 2348) plus the header

struct Mtftp4Child;

struct Instance {
  EFI_MTFTP4_PROTOCOL mtftp;  // first: This is the instance
  Mtftp4Child* owner;
};

// One protocol instance and its socket. The installed protocol and instance.owner point into this
// record, so it is held by unique_ptr and stays put when the list of children grows.
struct Mtftp4Child {
  Instance instance{};
  Mtftp4Service::State* service = nullptr;
  EFI_HANDLE handle = nullptr;
  // configured goes with an open fd: Configure sets both and Unconfigure clears both. busy covers
  // a running GetInfo or ReadFile, since CheckPacket can call back into the protocol in the middle
  // of a read.
  bool configured = false, busy = false;
  EFI_MTFTP4_CONFIG_DATA config{};
  int fd = -1;
};

// sb must stay the first member, because ServiceOf casts the caller's protocol pointer straight to
// this type.
struct SbInstance {
  EFI_SERVICE_BINDING_PROTOCOL sb;
  Mtftp4Service::State* owner;
};

uint16_t Get16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }
void Put16(std::vector<uint8_t>* v, uint16_t x) {
  v->push_back(uint8_t(x >> 8));
  v->push_back(uint8_t(x));
}
void PutText(std::vector<uint8_t>* v, const char* t) {
  v->insert(v->end(), t, t + std::strlen(t));
  v->push_back(0);
}

bool Loopback(const EFI_IPv4_ADDRESS& a) { return a.Addr[0] == 127; }

// One exchange with a server: the request's destination, then the server's own port (its TID).
struct Exchange {
  int fd;
  sockaddr_in server{};
  // A TFTP server answers from a new port of its own, which is unknown until Receive takes it from
  // the first reply.
  bool haveTid = false;
  uint64_t timeoutNs;
  uint16_t tries;

  void Send(const std::vector<uint8_t>& p) const {
    sendto(fd, p.data(), p.size(), 0, reinterpret_cast<const sockaddr*>(&server), sizeof server);
  }
  void SendError(const sockaddr_in& to, uint16_t code, const char* text) const {
    std::vector<uint8_t> e;
    Put16(&e, EFI_MTFTP4_OPCODE_ERROR);
    Put16(&e, code);
    PutText(&e, text);
    sendto(fd, e.data(), e.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
  }
  // The next packet from the server (a stranger's gets an ERROR 5 and is dropped); false when
  // the time-out passed first.
  bool Receive(std::vector<uint8_t>* packet, uint64_t deadline) {
    packet->resize(kMaxPacket);
    // The deadline is fixed by the caller, so packets from strangers do not lengthen the wait.
    while (NowNs() < deadline) {
      pollfd p{fd, POLLIN, 0};
      const uint64_t before = NowNs();
      const int ready = poll(&p, 1, kPollWaitMs);
      if (ready <= 0) {
        // If machine time stood still the deadline would not come, so an empty poll that saw no
        // movement adds 1 ms. With a TimeoutValue of 1 and a clock moved by nothing else, silence
        // takes 1000 polls.
        if (NowNs() == before) AdvanceTime(kPollWaitNs);
        continue;
      }
      sockaddr_in from{};
      socklen_t fromSize = sizeof from;
      const ssize_t n = recvfrom(fd, packet->data(), packet->size(), 0, reinterpret_cast<sockaddr*>(&from), &fromSize);
      if (n < 0) continue;
      // The address must match from the start, the port only once it is known; otherwise the first
      // reply, coming from the server's new port, would be turned away.
      if (from.sin_addr.s_addr != server.sin_addr.s_addr || (haveTid && from.sin_port != server.sin_port)) {
        SendError(from, 5, "Unknown transfer ID");
        continue;
      }
      if (!haveTid) {
        server.sin_port = from.sin_port;
        haveTid = true;
      }
      packet->resize(size_t(n));
      return true;
    }
    return false;
  }
  // Sends p and waits for a reply, sending it again after each time-out.
  bool Transact(const std::vector<uint8_t>& p, std::vector<uint8_t>* reply, uint64_t* sent) {
    // tries counts all sends, not just repeats: 3 means one send and two repeats, each with a full
    // time-out.
    for (uint16_t t = 0; t < tries; ++t) {
      Send(p);
      if (sent) ++*sent;
      if (Receive(reply, NowNs() + timeoutNs)) return true;
    }
    return false;
  }
};

}  // namespace

struct Mtftp4Service::State {
  SbInstance instance{};
  EFI_HANDLE controller = nullptr;
  std::vector<std::unique_ptr<Mtftp4Child>> children;
  Mtftp4Counters counters;

  static EFI_BOOT_SERVICES* Bs() { return BootServices(); }

  static Mtftp4Child* ChildOf(EFI_MTFTP4_PROTOCOL* This) {
    return This ? reinterpret_cast<Instance*>(This)->owner : nullptr;
  }

  // May be called in any state, and twice, because fd goes back to -1. config is kept, so
  // GetModeData still shows it.
  static void Unconfigure(Mtftp4Child* c) {
    if (c->fd >= 0) close(c->fd);
    c->fd = -1;
    c->configured = false;
  }

  static EFI_STATUS EFIAPI GetModeData(EFI_MTFTP4_PROTOCOL* This, EFI_MTFTP4_MODE_DATA* Mode) {
    EnterService("Mtftp4.GetModeData", TPL_CALLBACK);
    Mtftp4Child* c = ChildOf(This);
    if (!c || !Mode) return EFI_INVALID_PARAMETER;
    *Mode = EFI_MTFTP4_MODE_DATA{};
    Mode->ConfigData = c->config;
    return c->configured ? EFI_SUCCESS : EFI_NOT_STARTED;
  }

  static EFI_STATUS EFIAPI Configure(EFI_MTFTP4_PROTOCOL* This, EFI_MTFTP4_CONFIG_DATA* Data) {
    EnterService("Mtftp4.Configure", TPL_CALLBACK);
    Mtftp4Child* c = ChildOf(This);
    if (!c) return EFI_INVALID_PARAMETER;
    // Null is handled before the configured test, since a configured child must be reset before it
    // takes new data.
    if (Data == nullptr) {
      Unconfigure(c);
      return EFI_SUCCESS;
    }
    if (c->configured) return EFI_ACCESS_DENIED;
    // With zero tries nothing would be sent, and with a zero time-out Receive would give up before
    // its first poll.
    if (Data->TimeoutValue == 0 || Data->TryCount == 0) return EFI_INVALID_PARAMETER;
    if (!Loopback(Data->ServerIp) || (!Data->UseDefaultSetting && !Loopback(Data->StationIp))) return EFI_ACCESS_DENIED;
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return EFI_DEVICE_ERROR;
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    local.sin_port = htons(Data->LocalPort);
    if (bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
      close(fd);
      return EFI_ACCESS_DENIED;
    }
    // The child changes only after bind has succeeded, so a failed Configure leaves it
    // unconfigured and ready for another attempt.
    c->fd = fd;
    c->config = *Data;
    c->configured = true;
    return EFI_SUCCESS;
  }

  // Sets up a fresh Exchange from the configuration and the optional override. A zero ServerPort,
  // TryCount or TimeoutValue in the override leaves the configured value in force.
  static Exchange Begin(Mtftp4Child* c, const EFI_MTFTP4_OVERRIDE_DATA* o) {
    Exchange x{c->fd, {}, false, uint64_t(c->config.TimeoutValue) * 1000000000ull, c->config.TryCount};
    x.server.sin_family = AF_INET;
    // The address bytes are in network order already and are copied as they are; the port is a
    // host number and needs htons.
    std::memcpy(&x.server.sin_addr, (o ? o->ServerIp : c->config.ServerIp).Addr, 4);
    x.server.sin_port = htons(o && o->ServerPort ? o->ServerPort : c->config.InitialServerPort);
    if (o && o->TryCount) x.tries = o->TryCount;
    if (o && o->TimeoutValue) x.timeoutNs = uint64_t(o->TimeoutValue) * 1000000000ull;
    // Stale datagrams of an earlier exchange on this socket are no reply to this one.
    uint8_t junk[16];
    // 16 bytes are enough, as recv on a datagram socket drops what does not fit. The loop ends
    // when the queue is empty and recv returns -1.
    while (recv(c->fd, junk, sizeof junk, MSG_DONTWAIT) >= 0) {}
    return x;
  }

  // Lays out the opcode, then NUL-ended texts: file, mode, and a name and value for each option.
  // OptionsValid must have passed first, as null option texts are not tested here.
  static std::vector<uint8_t> Request(const UINT8* file, const UINT8* mode, UINT32 count, const EFI_MTFTP4_OPTION* list) {
    std::vector<uint8_t> r;
    Put16(&r, EFI_MTFTP4_OPCODE_RRQ);
    PutText(&r, reinterpret_cast<const char*>(file));
    PutText(&r, mode ? reinterpret_cast<const char*>(mode) : "octet");
    for (UINT32 i = 0; i < count; ++i) {
      PutText(&r, reinterpret_cast<const char*>(list[i].OptionStr));
      PutText(&r, reinterpret_cast<const char*>(list[i].ValueStr));
    }
    return r;
  }

  static bool OptionsValid(UINT32 count, const EFI_MTFTP4_OPTION* list) {
    if (count != 0 && list == nullptr) return false;
    for (UINT32 i = 0; i < count; ++i)
      if (!list[i].OptionStr || !list[i].ValueStr || !*list[i].OptionStr) return false;
    return true;
  }

  // Sends a read request for the sake of its first reply and hands that packet to the caller, who
  // frees it with FreePool. An ERROR or an unexpected opcode is handed over too, so a failing
  // status can come with memory to free.
  static EFI_STATUS EFIAPI GetInfo(EFI_MTFTP4_PROTOCOL* This, EFI_MTFTP4_OVERRIDE_DATA* Override, UINT8* Filename,
                                   UINT8* ModeStr, UINT8 OptionCount, EFI_MTFTP4_OPTION* OptionList,
                                   UINT32* PacketLength, EFI_MTFTP4_PACKET** Packet) {
    EnterService("Mtftp4.GetInfo", TPL_CALLBACK);
    Mtftp4Child* c = ChildOf(This);
    if (!c || !Filename || !PacketLength || !OptionsValid(OptionCount, OptionList)) return EFI_INVALID_PARAMETER;
    if (Packet) *Packet = nullptr;
    *PacketLength = 0;
    if (!c->configured) return EFI_NOT_STARTED;
    if (c->busy) return EFI_ACCESS_DENIED;
    c->busy = true;
    Exchange x = Begin(c, Override);
    std::vector<uint8_t> reply;
    const bool got = x.Transact(Request(Filename, ModeStr, OptionCount, OptionList), &reply, &c->service->counters.requests);
    c->busy = false;
    if (!got) return EFI_TIMEOUT;
    if (reply.size() < 4) return EFI_PROTOCOL_ERROR;
    const uint16_t op = Get16(reply.data());
    // The read is not carried on: the server is told so.
    if (op != EFI_MTFTP4_OPCODE_ERROR) x.SendError(x.server, 0, "information only");
    EFI_STATUS result = op == EFI_MTFTP4_OPCODE_OACK ? EFI_SUCCESS : op == EFI_MTFTP4_OPCODE_ERROR ? EFI_TFTP_ERROR : EFI_PROTOCOL_ERROR;
    if (op == EFI_MTFTP4_OPCODE_OACK) {
      std::vector<TftpOption> options;
      if (!ParseTftpOack(reply.data() + 2, reply.size() - 2, &options)) return EFI_PROTOCOL_ERROR;
    }
    *PacketLength = UINT32(reply.size());
    if (Packet) {
      BenchCalls device;
      VOID* copy = nullptr;
      if (Bs()->AllocatePool(EfiBootServicesData, reply.size(), &copy) != EFI_SUCCESS) return EFI_OUT_OF_RESOURCES;
      std::memcpy(copy, reply.data(), reply.size());
      *Packet = static_cast<EFI_MTFTP4_PACKET*>(copy);
    }
    return result;
  }

  // Splits an OACK into an array of pointers into Packet itself. The caller frees the array with
  // FreePool, and its entries are good only as long as the packet is.
  static EFI_STATUS EFIAPI ParseOptions(EFI_MTFTP4_PROTOCOL* This, UINT32 PacketLen, EFI_MTFTP4_PACKET* Packet,
                                        UINT32* OptionCount, EFI_MTFTP4_OPTION** OptionList) {
    EnterService("Mtftp4.ParseOptions", TPL_CALLBACK);
    if (!ChildOf(This) || PacketLen < 2 || !Packet || !OptionCount) return EFI_INVALID_PARAMETER;
    const auto* bytes = reinterpret_cast<const uint8_t*>(Packet);
    if (Get16(bytes) != EFI_MTFTP4_OPCODE_OACK) return EFI_INVALID_PARAMETER;
    std::vector<TftpOption> options;
    if (!ParseTftpOack(bytes + 2, PacketLen - 2, &options)) return EFI_PROTOCOL_ERROR;
    *OptionCount = UINT32(options.size());
    if (OptionList) *OptionList = nullptr;
    if (options.empty()) return EFI_NOT_FOUND;
    if (!OptionList) return EFI_SUCCESS;
    BenchCalls device;
    VOID* list = nullptr;
    if (Bs()->AllocatePool(EfiBootServicesData, options.size() * sizeof(EFI_MTFTP4_OPTION), &list) != EFI_SUCCESS)
      return EFI_OUT_OF_RESOURCES;
    auto* out = static_cast<EFI_MTFTP4_OPTION*>(list);
    // Starts after the 2-byte opcode; each text takes its length plus a NUL. For blksize and 1000
    // the name is at 2, the value at 10 and the next option at 15.
    size_t at = 2;
    for (const TftpOption& o : options) {
      out->OptionStr = reinterpret_cast<UINT8*>(Packet) + at;
      at += o.name.size() + 1;
      out->ValueStr = reinterpret_cast<UINT8*>(Packet) + at;
      at += o.value.size() + 1;
      ++out;
    }
    *OptionList = static_cast<EFI_MTFTP4_OPTION*>(list);
    return EFI_SUCCESS;
  }

  // The whole read; the token's status.
  static EFI_STATUS Read(Mtftp4Child* c, EFI_MTFTP4_PROTOCOL* This, EFI_MTFTP4_TOKEN* t) {
    Exchange x = Begin(c, t->OverrideData);
    // 512 is TFTP's block size when nothing else is agreed. If blksize is listed twice, the later
    // value counts.
    uint64_t blockSize = 512;
    for (UINT32 i = 0; i < t->OptionCount; ++i)
      if (strcasecmp(reinterpret_cast<const char*>(t->OptionList[i].OptionStr), "blksize") == 0)
        blockSize = std::strtoull(reinterpret_cast<const char*>(t->OptionList[i].ValueStr), nullptr, 10);
    const uint64_t asked = blockSize;
    std::vector<uint8_t> last = Request(t->Filename, t->ModeStr, t->OptionCount, t->OptionList), packet;
    bool first = true;
    uint64_t expected = 1, received = 0;
    // Without a CheckPacket every packet is accepted. The cast to UINT16 loses nothing, as Receive
    // returns at most 65468 bytes.
    auto check = [&](const std::vector<uint8_t>& p) {
      return t->CheckPacket ? t->CheckPacket(This, t, UINT16(p.size()),
                                             reinterpret_cast<EFI_MTFTP4_PACKET*>(const_cast<uint8_t*>(p.data())))
                            : EFI_SUCCESS;
    };
    // last is the packet still unanswered: first the request, then the newest ACK. Each turn has a
    // fresh set of tries, so TryCount limits one packet, not the whole read.
    for (;;) {
      if (!x.Transact(last, &packet, first ? &c->service->counters.requests : nullptr)) return EFI_TIMEOUT;
      if (packet.size() < 4) {
        x.SendError(x.server, 4, "malformed packet");
        return EFI_PROTOCOL_ERROR;
      }
      const uint16_t op = Get16(packet.data());
      if (op == EFI_MTFTP4_OPCODE_ERROR) {
        check(packet);
        return EFI_TFTP_ERROR;
      }
      // An OACK counts only as the answer to the request; a later one falls through to the illegal
      // operation below.
      if (op == EFI_MTFTP4_OPCODE_OACK && first) {
        std::vector<TftpOption> options;
        bool ok = ParseTftpOack(packet.data() + 2, packet.size() - 2, &options);
        // An OACK without blksize means the server did not take it up, so the size goes back to
        // 512.
        blockSize = 512;
        for (const TftpOption& o : options) {
          if (strcasecmp(o.name.c_str(), "blksize") != 0) continue;
          char* end = nullptr;
          blockSize = std::strtoull(o.value.c_str(), &end, 10);
          // The server may lower the size but not raise it, and 8 is the least allowed. With 1000
          // asked, 1000 and 512 pass; 1001, 7, 1000x and an empty value are refused.
          ok = ok && *end == 0 && blockSize >= 8 && blockSize <= asked;
        }
        if (!ok) {
          x.SendError(x.server, 8, "option refused");
          return EFI_PROTOCOL_ERROR;
        }
        if (EFI_STATUS s = check(packet); EFI_ERROR(s)) {
          x.SendError(x.server, 0, "aborted");
          return s;
        }
        first = false;
        last.clear();
        Put16(&last, EFI_MTFTP4_OPCODE_ACK);
        // ACK 0 accepts the OACK and calls for block 1, so expected stays at 1.
        Put16(&last, 0);
        continue;
      }
      // The header adds 4 bytes: at a block size of 512, a packet of 516 bytes passes and one of
      // 517 does not.
      if (op != EFI_MTFTP4_OPCODE_DATA || packet.size() > blockSize + 4) {
        x.SendError(x.server, 4, "illegal operation");
        return EFI_PROTOCOL_ERROR;
      }
      // If 1000 stayed in force, a full 512-byte block would look short and end the read at block
      // 1.
      if (first && asked != 512 && t->OptionCount != 0) blockSize = 512;  // the server ignored the options
      first = false;
      const uint16_t block = Get16(packet.data() + 2);
      // Block numbers have 16 bits and wrap while expected counts on, so block 65536 arrives as 0.
      if (block != uint16_t(expected)) {
        if (block == uint16_t(expected - 1)) continue;  // a duplicate: the ACK is sent again
        x.SendError(x.server, 4, "unexpected block");
        return EFI_PROTOCOL_ERROR;
      }
      if (EFI_STATUS s = check(packet); EFI_ERROR(s)) {
        x.SendError(x.server, 0, "aborted");
        return s;
      }
      const size_t n = packet.size() - 4;
      // A block is taken whole or not at all. With room for 1200 bytes, two blocks of 512 fill
      // 1024, and a third of 276 is refused because it would reach 1300.
      if (received + n > t->BufferSize || (n != 0 && t->Buffer == nullptr)) {
        x.SendError(x.server, 3, "buffer full");
        t->BufferSize = received + n;
        return EFI_BUFFER_TOO_SMALL;
      }
      std::memcpy(static_cast<uint8_t*>(t->Buffer) + received, packet.data() + 4, n);
      received += n;
      last.clear();
      Put16(&last, EFI_MTFTP4_OPCODE_ACK);
      Put16(&last, block);
      ++expected;
      // A block below the agreed size ends the file; a file that is an exact multiple ends with an
      // empty block. This ACK is sent once and no reply is awaited.
      if (n < blockSize) {
        x.Send(last);
        t->BufferSize = received;
        return EFI_SUCCESS;
      }
    }
  }

  // The read runs to its end inside this call, even when the token has an event. With an event the
  // call returns EFI_SUCCESS however the read went, and the outcome is in Token->Status.
  static EFI_STATUS EFIAPI ReadFile(EFI_MTFTP4_PROTOCOL* This, EFI_MTFTP4_TOKEN* Token) {
    EnterService("Mtftp4.ReadFile", TPL_CALLBACK);
    Mtftp4Child* c = ChildOf(This);
    if (!c || !Token || !Token->Filename || !OptionsValid(Token->OptionCount, Token->OptionList))
      return EFI_INVALID_PARAMETER;
    if (!c->configured) return EFI_NOT_STARTED;
    if (c->busy) return EFI_ALREADY_STARTED;
    c->busy = true;
    Token->Status = Read(c, This, Token);
    // Cleared before the signal, so that the event's handler can start another read.
    c->busy = false;
    if (Token->Event != nullptr) {
      BenchCalls device;
      Bs()->SignalEvent(Token->Event);
      return EFI_SUCCESS;
    }
    return Token->Status;
  }

  static EFI_STATUS EFIAPI WriteFile(EFI_MTFTP4_PROTOCOL*, EFI_MTFTP4_TOKEN*) {
    EnterService("Mtftp4.WriteFile", TPL_CALLBACK);
    return EFI_UNSUPPORTED;
  }
  static EFI_STATUS EFIAPI ReadDirectory(EFI_MTFTP4_PROTOCOL*, EFI_MTFTP4_TOKEN*) {
    EnterService("Mtftp4.ReadDirectory", TPL_CALLBACK);
    return EFI_UNSUPPORTED;
  }
  static EFI_STATUS EFIAPI Poll(EFI_MTFTP4_PROTOCOL* This) {
    EnterService("Mtftp4.Poll", TPL_CALLBACK);
    Mtftp4Child* c = ChildOf(This);
    if (!c) return EFI_INVALID_PARAMETER;
    return c->configured ? EFI_SUCCESS : EFI_NOT_STARTED;
  }

  // Removes one child; c dangles after the erase. Uninstalling comes first because it can be
  // refused, and unless evenIfHeld is set the child then stays whole and usable.
  EFI_STATUS DestroyChildRecord(Mtftp4Child* c, bool evenIfHeld) {
    EFI_STATUS st = Bs()->UninstallProtocolInterface(c->handle, &EFI_MTFTP4_PROTOCOL_GUID, &c->instance.mtftp);
    if (EFI_ERROR(st) && !evenIfHeld) return st;
    Unconfigure(c);
    children.erase(std::find_if(children.begin(), children.end(),
                                [c](const std::unique_ptr<Mtftp4Child>& p) { return p.get() == c; }));
    ++counters.childrenDestroyed;
    return EFI_SUCCESS;
  }

  static State* ServiceOf(EFI_SERVICE_BINDING_PROTOCOL* This) {
    return This ? reinterpret_cast<SbInstance*>(This)->owner : nullptr;
  }

  static EFI_STATUS EFIAPI SbCreateChild(EFI_SERVICE_BINDING_PROTOCOL* This, EFI_HANDLE* ChildHandle) {
    EnterService("Mtftp4ServiceBinding.CreateChild", TPL_CALLBACK);
    State* s = ServiceOf(This);
    if (!s || ChildHandle == nullptr) return EFI_INVALID_PARAMETER;
    BenchCalls device;
    auto c = std::make_unique<Mtftp4Child>();
    c->service = s;
    c->instance.owner = c.get();
    c->instance.mtftp = EFI_MTFTP4_PROTOCOL{GetModeData, Configure, GetInfo, ParseOptions, ReadFile, WriteFile, ReadDirectory, Poll};
    // Works on a copy, so a failed install leaves the caller's handle as it was. A null handle
    // makes the boot services create a new one.
    EFI_HANDLE h = *ChildHandle;
    EFI_STATUS st = Bs()->InstallProtocolInterface(&h, &EFI_MTFTP4_PROTOCOL_GUID, EFI_NATIVE_INTERFACE, &c->instance.mtftp);
    if (EFI_ERROR(st)) return st;
    c->handle = h;
    *ChildHandle = h;
    s->children.push_back(std::move(c));
    ++s->counters.childrenCreated;
    return EFI_SUCCESS;
  }

  static EFI_STATUS EFIAPI SbDestroyChild(EFI_SERVICE_BINDING_PROTOCOL* This, EFI_HANDLE ChildHandle) {
    EnterService("Mtftp4ServiceBinding.DestroyChild", TPL_CALLBACK);
    State* s = ServiceOf(This);
    if (!s || ChildHandle == nullptr) return EFI_INVALID_PARAMETER;
    for (auto& c : s->children) {
      if (c->handle != ChildHandle) continue;
      // A running transfer is still using this child further up the call stack, so it must not be
      // freed yet.
      if (c->busy) return EFI_ACCESS_DENIED;
      BenchCalls device;
      // Returns at once, because the erase invalidates both c and the loop's iterators.
      return s->DestroyChildRecord(c.get(), false);
    }
    return EFI_UNSUPPORTED;
  }
};

Mtftp4Service::Mtftp4Service(EFI_HANDLE controller) : s_(new State()) {
  BenchCalls device;
  s_->controller = controller;
  s_->instance.owner = s_.get();
  s_->instance.sb = EFI_SERVICE_BINDING_PROTOCOL{State::SbCreateChild, State::SbDestroyChild};
  BootServices()->InstallProtocolInterface(&s_->controller, &EFI_MTFTP4_SERVICE_BINDING_PROTOCOL_GUID,
                                           EFI_NATIVE_INTERFACE, &s_->instance.sb);
}

// Children go before the binding, and by force: if a refused uninstall kept a child in the list,
// the loop would not end.
Mtftp4Service::~Mtftp4Service() {
  if (!Booted()) return;
  BenchCalls device;
  while (!s_->children.empty()) s_->DestroyChildRecord(s_->children.back().get(), true);
  BootServices()->UninstallProtocolInterface(s_->controller, &EFI_MTFTP4_SERVICE_BINDING_PROTOCOL_GUID, &s_->instance.sb);
}

const Mtftp4Counters& Mtftp4Service::Counters() const { return s_->counters; }
size_t Mtftp4Service::LiveChildren() const { return s_->children.size(); }

}  // namespace emu::net
