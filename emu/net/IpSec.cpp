// The stand-in EFI_IPSEC2_PROTOCOL: ProcessExt records, then passes, replaces or refuses.
#include "emu/net/IpSec.h"

#include <cstring>

#include "emu/core/Machine.h"

namespace emu::net {

// Records each valid ProcessExt call and then acts as the current mode tells it. State is shared
// through one global pointer, since ProcessExt does not look at its protocol argument. When a mode
// replaces the data, the new bytes and their one-entry table live in a Given owned by out. The
// caller signals the recycle event once done, and Recycle then frees that Given. SetMode therefore
// affects later calls only, not tables already handed out.
struct IpSecService::State {
  EFI_IPSEC2_PROTOCOL protocol{};
  EFI_HANDLE handle = nullptr;
  Mode mode = Mode::SameTable;
  uint8_t direction = 2;
  std::vector<uint8_t> tail;
  std::vector<Seen> calls;
  uint64_t recycled = 0, given = 0;
  struct Given {
    State* state;
    EFI_EVENT event;
    std::vector<uint8_t> bytes;
    EFI_IPSEC_FRAGMENT_DATA table[1];
  };
  std::vector<std::unique_ptr<Given>> out;
};

namespace {

// Holds one service at a time: a second constructor would redirect calls to its own state.
IpSecService::State* gIpSec;

VOID EFIAPI Recycle(EFI_EVENT Event, VOID* Context) {
  auto* g = static_cast<IpSecService::State::Given*>(Context);
  // Read before the erase below, which destroys g.
  IpSecService::State* s = g->state;
  ++s->recycled;
  BootServices()->CloseEvent(Event);
  for (auto it = s->out.begin(); it != s->out.end(); ++it)
    if (it->get() == g) {
      s->out.erase(it);
      break;
    }
}

EFI_STATUS EFIAPI ProcessExt(EFI_IPSEC2_PROTOCOL*, EFI_HANDLE, UINT8 IpVersion, VOID* IpHead, UINT8* LastHead,
                             VOID**, UINT32* OptionsLength, EFI_IPSEC_FRAGMENT_DATA** FragmentTable,
                             UINT32* FragmentCount, EFI_IPSEC_TRAFFIC_DIR Direction, EFI_EVENT* RecycleSignal) {
  EnterService("IpSec2.ProcessExt", TPL_NOTIFY);
  IpSecService::State* s = gIpSec;
  if (!s || IpVersion != 4 || IpHead == nullptr || LastHead == nullptr || FragmentTable == nullptr ||
      FragmentCount == nullptr || RecycleSignal == nullptr)
    return EFI_INVALID_PARAMETER;
  IpSecService::Seen seen;
  seen.direction = uint8_t(Direction);
  seen.protocol = *LastHead;
  seen.optionsLength = OptionsLength ? *OptionsLength : 0;
  const auto* h = static_cast<const uint8_t*>(IpHead);
  // Copies the fixed 20 bytes before any mode can zero them; IP options are recorded by length
  // alone.
  seen.header.assign(h, h + 20);
  for (UINT32 i = 0; i < *FragmentCount; ++i) {
    const auto* b = static_cast<const uint8_t*>((*FragmentTable)[i].FragmentBuffer);
    seen.data.insert(seen.data.end(), b, b + (*FragmentTable)[i].FragmentLength);
  }
  s->calls.push_back(seen);
  *RecycleSignal = nullptr;
  // A direction of 2 matches both ways. Calls in another direction are recorded but passed
  // unchanged.
  if (s->direction != 2 && s->direction != uint8_t(Direction)) return EFI_SUCCESS;
  switch (s->mode) {
    case IpSecService::Mode::SameTable:
      return EFI_SUCCESS;
    case IpSecService::Mode::Refuse:
      return EFI_ACCESS_DENIED;
    case IpSecService::Mode::NewTable:
    case IpSecService::Mode::ZeroHeaderNewTable: {
      auto g = std::make_unique<IpSecService::State::Given>();
      g->state = s;
      g->bytes = seen.data;
      if (s->mode == IpSecService::Mode::ZeroHeaderNewTable) {
        // The whole datagram comes back, header first; the caller's header is zeroed.
        std::vector<uint8_t> whole(h, h + 20);
        whole.insert(whole.end(), seen.data.begin(), seen.data.end());
        g->bytes = whole;
        std::memset(IpHead, 0, 20);
      }
      // With a 20-byte header, 40 data bytes and a 4-byte tail, ZeroHeaderNewTable returns one
      // fragment of 64 bytes; NewTable returns 44.
      g->bytes.insert(g->bytes.end(), s->tail.begin(), s->tail.end());
      if (BootServices()->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_NOTIFY, Recycle, g.get(), &g->event) != EFI_SUCCESS)
        return EFI_OUT_OF_RESOURCES;
      // Set after the last insert, since growing the vector could move its bytes. Moving the
      // unique_ptr into out leaves them in place.
      g->table[0] = EFI_IPSEC_FRAGMENT_DATA{UINT32(g->bytes.size()), g->bytes.data()};
      *FragmentTable = g->table;
      *FragmentCount = 1;
      *RecycleSignal = g->event;
      ++s->given;
      s->out.push_back(std::move(g));
      return EFI_SUCCESS;
    }
  }
  return EFI_SUCCESS;
}

}  // namespace

IpSecService::IpSecService() : s_(new State()) {
  gIpSec = s_.get();
  // Both entry points share one function, so calls through either are recorded alike.
  s_->protocol.ProcessExt = ProcessExt;
  s_->protocol.Process = ProcessExt;
  BootServices()->InstallProtocolInterface(&s_->handle, &EFI_IPSEC2_PROTOCOL_GUID, EFI_NATIVE_INTERFACE, &s_->protocol);
}

IpSecService::~IpSecService() {
  if (Booted()) {
    BootServices()->UninstallProtocolInterface(s_->handle, &EFI_IPSEC2_PROTOCOL_GUID, &s_->protocol);
    // Closes the events of tables not yet recycled, so Recycle cannot run on freed state.
    for (auto& g : s_->out) BootServices()->CloseEvent(g->event);
  }
  gIpSec = nullptr;
}

// The tail is used only by the two modes that build a new table.
void IpSecService::SetMode(Mode mode, std::vector<uint8_t> tail, uint8_t direction) {
  s_->mode = mode;
  s_->direction = direction;
  s_->tail = std::move(tail);
}
// Sets only the flag that callers can read; ProcessExt itself does not check it.
void IpSecService::SetDisabled(bool disabled) { s_->protocol.DisabledFlag = disabled; }
const std::vector<IpSecService::Seen>& IpSecService::Calls() const { return s_->calls; }
uint64_t IpSecService::Recycled() const { return s_->recycled; }
uint64_t IpSecService::TablesGiven() const { return s_->given; }

}  // namespace emu::net
