// The handle and protocol database: installing, opening, locating, protocol notification and
// device-path look-up.
#include <algorithm>
#include <array>
#include <cstring>

#include "emu/core/internal/State.h"

namespace emu {
namespace core {
namespace {

// Every handle record ever made, kept for the life of the process (never freed, never reused),
// in chunks that double in size, so that telling a handle is a range check over a few chunks.
struct HandleChunk {
  // Allocated once with new Handle[capacity] and not moved again: when the chunk list grows, only
  // this pointer is copied. An EFI_HANDLE is the address of a record in here, so that address has
  // to stay put.
  Handle* records;
  size_t capacity;
  // Records below this index have been handed out by NewHandle. HandleAt tests against used, not
  // capacity, so an address in the untouched tail is no handle.
  size_t used;
};
// Held through a raw pointer that is not deleted, so no destructor frees the list at exit and a
// late handle check can still walk it.
std::vector<HandleChunk>* gHandleChunks = new std::vector<HandleChunk>;
// Bumped before use, so the first id is 1. DestroyHandles leaves it alone, so ids keep growing
// from one boot to the next and none is given out twice.
uint64_t gNextHandleId = 0;

// ToHandle's body, in line for HandleProtocol, whose common path then makes no call (left to
// the compiler: forcing it changes the code of ToHandle itself).
inline Handle* HandleAt(EFI_HANDLE h) {
  // The caller may pass any value at all, so it is compared as an integer and nothing is read
  // through it until it is known to lie inside a chunk. Null lies in no chunk and falls out at the
  // end as nullptr.
  const auto a = reinterpret_cast<uintptr_t>(h);
  // The newest chunks hold most handles and the live ones.
  for (auto c = gHandleChunks->rbegin(); c != gHandleChunks->rend(); ++c) {
    const auto base = reinterpret_cast<uintptr_t>(c->records);
    if (a < base || a >= base + c->used * sizeof(Handle)) continue;
    // Inside a chunk, but not at the start of a record: an address half a record too far leaves a
    // remainder here and is refused.
    if ((a - base) % sizeof(Handle) != 0) return nullptr;
    Handle* p = c->records + (a - base) / sizeof(Handle);
    // A dropped handle's record is still there, so its flag can be read however old the caller's
    // copy of the handle is.
    return p->alive ? p : nullptr;
  }
  return nullptr;
}

// Compares the 16 bytes as two 64-bit words with no early exit. The memcpy calls let the GUIDs sit
// at any alignment. If only the last byte differs, a1 ^ b1 is nonzero and so is the OR.
bool SameGuid(const EFI_GUID& a, const EFI_GUID& b) {
  uint64_t a0, a1, b0, b1;
  std::memcpy(&a0, &a, 8);
  std::memcpy(&a1, reinterpret_cast<const uint8_t*>(&a) + 8, 8);
  std::memcpy(&b0, &b, 8);
  std::memcpy(&b1, reinterpret_cast<const uint8_t*>(&b) + 8, 8);
  return ((a0 ^ b0) | (a1 ^ b1)) == 0;
}

// FindInterface's body, in line likewise.
[[gnu::always_inline]] inline Interface* InterfaceOn(Handle* h, const EFI_GUID& guid) {
  // keys[i] is the GUID of protocols[i], so the scan reads one packed array and follows a pointer
  // only on a match. Whoever adds or removes a protocol must change both vectors at the same
  // position. InstallOne refuses a GUID the handle already has, so the first match is the only
  // one.
  for (size_t i = 0; i < h->keys.size(); ++i)
    if (SameGuid(h->keys[i], guid)) return h->protocols[i].get();
  return nullptr;
}

// Keeps an index's interfaces in handle creation order: a new handle's interface goes last.
void IndexInsert(GuidIndex& idx, Interface* ip) {
  auto& v = idx.byHandle;
  const uint64_t id = ip->handle->id;
  // Usual case: the handle is newer than those listed. Otherwise a protocol is being added to an
  // older handle and its place is searched by id: with ids 3, 7 and 9 listed, id 5 goes in before
  // 7. LocateProtocol relies on this order when it takes the front or the back.
  if (v.empty() || v.back()->handle->id < id) {
    v.push_back(ip);
    return;
  }
  v.insert(std::lower_bound(v.begin(), v.end(), id, [](const Interface* x, uint64_t k) { return x->handle->id < k; }),
           ip);
}

// Finds the entry by its handle's id, so the interface and its handle link must still be intact
// when this runs. The pointer comparison keeps another interface from being erased if this one is
// not listed.
void IndexErase(GuidIndex& idx, Interface* ip) {
  auto& v = idx.byHandle;
  auto it = std::lower_bound(v.begin(), v.end(), ip->handle->id,
                             [](const Interface* x, uint64_t k) { return x->handle->id < k; });
  if (it != v.end() && *it == ip) v.erase(it);
}

// FNV-1a over device path bytes: extended node by node, it gives the hash of every prefix.
constexpr uint64_t kPathHashSeed = 0xcbf29ce484222325ULL;
// Feeding the bytes in pieces gives the same result as feeding them at once, which is what lets
// LocateDevicePathImpl extend one running hash. With n of 0 it returns h unchanged, so an empty
// path hashes to the seed.
uint64_t ExtendPathHash(uint64_t h, const uint8_t* p, size_t n) {
  for (size_t i = 0; i < n; ++i) h = (h ^ p[i]) * 0x100000001b3ULL;
  return h;
}

// Whether the first instance of the path ends at offset size (an end node, or a node too short
// to be one, where the size of a path stops).
bool FirstInstanceEndsAt(const void* path, size_t size) {
  // Reads the node that starts at size, so the caller must first know that the path really has
  // size bytes of nodes before it. LocateDevicePathImpl compares those bytes first.
  const auto* node = reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL*>(static_cast<const uint8_t*>(path) + size);
  return DevicePathNodeLength(node) < sizeof(EFI_DEVICE_PATH_PROTOCOL) || node->Type == END_DEVICE_PATH_TYPE;
}

// Enters a device path interface in the hash look-up; other protocols and a null interface are
// passed over. Size and hash describe the path's first instance as it is at this moment. Later
// changes to the bytes do not move the entry, so look-ups compare the real bytes again.
void IndexPath(Interface* ip) {
  if (!(*ip->guid == EFI_DEVICE_PATH_PROTOCOL_GUID) || !ip->iface) return;
  const size_t size = DevicePathSize(static_cast<EFI_DEVICE_PATH_PROTOCOL*>(ip->iface), true);
  ip->pathIndexed = true;
  ip->pathSize = uint32_t(size);
  ip->pathHash = ExtendPathHash(kPathHashSeed, static_cast<const uint8_t*>(ip->iface), size);
  g->devicePaths.emplace(ip->pathHash, ip);
}

// Uses the stored hash, since the path's bytes may have changed since IndexPath ran and hashing
// them again could lead to the wrong bucket. Several paths can share a hash, so the entry is
// picked by its interface pointer. Clearing the flag makes a second call do nothing.
void UnindexPath(Interface* ip) {
  if (!ip->pathIndexed) return;
  ip->pathIndexed = false;
  auto [from, to] = g->devicePaths.equal_range(ip->pathHash);
  for (auto it = from; it != to; ++it)
    if (it->second == ip) {
      g->devicePaths.erase(it);
      return;
    }
}

// Attributes must equal one of these values as a whole. A mix such as GET_PROTOCOL with BY_DRIVER
// is refused, and so is 0; BY_DRIVER with EXCLUSIVE is the one pair accepted.
constexpr UINT32 kValidOpenAttributes[] = {
    EFI_OPEN_PROTOCOL_BY_HANDLE_PROTOCOL,
    EFI_OPEN_PROTOCOL_GET_PROTOCOL,
    EFI_OPEN_PROTOCOL_TEST_PROTOCOL,
    EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER,
    EFI_OPEN_PROTOCOL_BY_DRIVER,
    EFI_OPEN_PROTOCOL_BY_DRIVER | EFI_OPEN_PROTOCOL_EXCLUSIVE,
    EFI_OPEN_PROTOCOL_EXCLUSIVE,
};

// Returns the address of the map's own key, adding an empty entry if the GUID is new. Interfaces
// and registrations keep this pointer, so index entries must stay until DestroyHandles;
// uninstalling the last interface leaves the entry in place.
const EFI_GUID* Intern(const EFI_GUID& guid) { return &g->index.try_emplace(guid).first->first; }

// The interface pointer must match as well as the GUID. Null is an ordinary value here: it matches
// an interface that was installed with null.
Interface* FindInterfaceWith(Handle* h, const EFI_GUID& guid, void* iface) {
  Interface* ip = FindInterface(h, guid);
  return ip && ip->iface == iface ? ip : nullptr;
}

// Queues the interface for each registration on its GUID and signals their events.
void NotifyInstalled(Interface* ip) {
  // The interface is queued before its event is signalled, so a notify function that asks with its
  // registration finds it. Dispatch comes after the loop, when every registration on the GUID has
  // its entry.
  GuidIndex& idx = *ip->index;
  if (idx.registrations.empty()) return;
  for (Registration* r : idx.registrations) {
    r->pending.push_back(ip);
    SignalQuietly(r->event);
  }
  DispatchPending();
}

// Clears the raw pointers to the interface from the GUID index, the path look-up and the
// registrations' queues. It must run before the owning unique_ptr goes, or a later search would
// follow a dangling pointer. A reinstall can queue the same interface twice, so every occurrence
// in pending is removed.
void RemoveFromIndex(Interface* ip) {
  GuidIndex& idx = *ip->index;
  IndexErase(idx, ip);
  UnindexPath(ip);
  for (Registration* r : idx.registrations) r->pending.erase(std::remove(r->pending.begin(), r->pending.end(), ip), r->pending.end());
}

// Free: no opens are left and the caller may remove or replace the interface. Gone: the interface
// or its whole handle disappeared while drivers were being disconnected, so pointers to it must
// not be used.
enum class Release { Free, Held, Gone };

// Asks each driver that holds the interface BY_DRIVER to let go (DisconnectController), then
// drops the look-only opens. Held: something still has it open; the drivers that were
// disconnected are connected again.
Release ReleaseInterface(Handle* h, const EFI_GUID& guid, void* iface) {
  // Agents already asked. Each is asked once, so a driver that refuses to let go cannot keep the
  // loop running; the loop also stops after 64 agents.
  std::array<EFI_HANDLE, 64> tried{};
  size_t triedCount = 0;
  bool disconnected = false;
  for (;;) {
    // Looked up afresh on each pass, because a disconnected driver may uninstall this interface or
    // empty the handle. Checking h again is possible even then, since handle records are not
    // freed.
    Interface* ip = ToHandle(h) ? FindInterfaceWith(h, guid, iface) : nullptr;
    if (!ip) return Release::Gone;
    EFI_HANDLE agent = nullptr;
    // Only one agent is picked per pass and the scan is left before disconnecting, as the
    // disconnect can change the opens being iterated.
    for (const OpenEntry& o : ip->opens) {
      if (!(o.attributes & EFI_OPEN_PROTOCOL_BY_DRIVER)) continue;
      if (std::find(tried.begin(), tried.begin() + triedCount, o.agent) != tried.begin() + triedCount) continue;
      agent = o.agent;
      break;
    }
    if (!agent || triedCount == tried.size()) break;
    tried[triedCount++] = agent;
    DisconnectControllerImpl(h, agent, nullptr);
    disconnected = true;
  }
  Interface* ip = ToHandle(h) ? FindInterfaceWith(h, guid, iface) : nullptr;
  if (!ip) return Release::Gone;
  constexpr UINT32 kLookOnly =
      EFI_OPEN_PROTOCOL_BY_HANDLE_PROTOCOL | EFI_OPEN_PROTOCOL_GET_PROTOCOL | EFI_OPEN_PROTOCOL_TEST_PROTOCOL;
  // An open goes if it has no bits outside the three look-only ones: GET_PROTOCOL (0x02) leaves 0
  // and is dropped, BY_DRIVER (0x10) stays. An entry is dropped whatever its count is.
  std::erase_if(ip->opens, [](const OpenEntry& o) { return (o.attributes & ~kLookOnly) == 0; });
  if (ip->opens.empty()) return Release::Free;
  // Reached when an open such as a child's, an exclusive one or that of a driver that did not let
  // go remains. If nobody was disconnected there is nothing to reconnect.
  if (disconnected) ConnectControllerImpl(h, nullptr, nullptr, TRUE);
  return Release::Held;
}

// The handles a search finds, in the machine's handle order.
EFI_STATUS Search(EFI_LOCATE_SEARCH_TYPE type, const EFI_GUID* protocol, void* key, std::vector<Handle*>* out,
                  Registration** consumed) {
  *consumed = nullptr;
  switch (type) {
    case AllHandles:
      // handleOrder holds live handles only, sorted by id, so this is creation order.
      out->assign(g->handleOrder.begin(), g->handleOrder.end());
      break;
    case ByProtocol: {
      if (!protocol) return EFI_INVALID_PARAMETER;
      auto it = g->index.find(*protocol);
      if (it != g->index.end())
        for (Interface* ip : it->second.byHandle) out->push_back(ip->handle);
      break;
    }
    case ByRegisterNotify: {
      // The key comes from the caller, so it is looked up in the set of live registrations before
      // anything is read through it.
      auto* r = static_cast<Registration*>(key);
      if (!r || !g->registrations.count(r)) return EFI_INVALID_PARAMETER;
      // One new handle per call, as the registration saw them arrive.
      if (!r->pending.empty()) {
        // The entry is only reported through consumed, not popped. The caller pops it once the
        // handle has been delivered, so a call that fails on buffer size or memory does not lose
        // it.
        out->push_back(r->pending.front()->handle);
        *consumed = r;
      }
      return out->empty() ? EFI_NOT_FOUND : EFI_SUCCESS;
    }
    default:
      return EFI_INVALID_PARAMETER;
  }
  // Applies to the AllHandles and ByProtocol searches; ByRegisterNotify has returned by now and
  // keeps arrival order.
  if (g->reversed) std::reverse(out->begin(), out->end());
  return out->empty() ? EFI_NOT_FOUND : EFI_SUCCESS;
}

// True for the end of the entire path only. The node that ends one instance of a multi-instance
// path does not count.
bool IsEndNode(const EFI_DEVICE_PATH_PROTOCOL* dp) {
  return dp->Type == END_DEVICE_PATH_TYPE && dp->SubType == END_ENTIRE_DEVICE_PATH_SUBTYPE;
}

}  // namespace

Handle* ToHandle(EFI_HANDLE h) { return HandleAt(h); }

Handle* NewHandle() {
  // Chunks hold 256, 512, 1024 and so on, so three of them cover 1792 handles and HandleAt has few
  // ranges to test. A full chunk is left as it is and a new one is added, so existing handles keep
  // their addresses.
  if (gHandleChunks->empty() || gHandleChunks->back().used == gHandleChunks->back().capacity) {
    const size_t capacity = gHandleChunks->empty() ? 256 : gHandleChunks->back().capacity * 2;
    gHandleChunks->push_back({new Handle[capacity], capacity, 0});
  }
  HandleChunk& c = gHandleChunks->back();
  Handle* h = &c.records[c.used++];
  h->id = ++gNextHandleId;
  h->alive = true;
  g->handleOrder.push_back(h);  // ids only grow: the order stays sorted
  return h;
}

Interface* FindInterface(Handle* h, const EFI_GUID& guid) { return InterfaceOn(h, guid); }

// A handle lives as long as it has a protocol. Only the alive flag and the place in the order go;
// the record stays, so ToHandle answers nullptr for old copies. Calling this for a dead handle or
// one still in use does nothing.
void DropIfEmpty(Handle* h) {
  if (!h->alive || !h->protocols.empty()) return;
  h->alive = false;
  auto& order = g->handleOrder;
  auto it = std::lower_bound(order.begin(), order.end(), h->id, [](const Handle* x, uint64_t k) { return x->id < k; });
  if (it != order.end() && *it == h) order.erase(it);
}

EFI_STATUS InstallOne(Handle** handle, const EFI_GUID* guid, void* iface) {
  Handle* h = *handle;
  // Checked before a handle is made, so a refused install leaves no new handle behind.
  if (h && FindInterface(h, *guid)) return EFI_INVALID_PARAMETER;
  // The new handle is written back through the argument, so a caller installing several protocols
  // puts the next ones on the same handle.
  if (!h) *handle = h = NewHandle();
  auto ip = std::make_unique<Interface>();
  auto entry = g->index.try_emplace(*guid).first;
  // Both pointers lead into the map entry, so the index must outlive the interface.
  ip->guid = &entry->first;
  ip->index = &entry->second;
  ip->iface = iface;
  ip->handle = h;
  // The account the install is charged to; InterfacesOwnedBy counts interfaces by this value.
  ip->owner = CallerAccount();
  Interface* raw = ip.get();
  // IndexInsert reads the handle's id and IndexPath reads the GUID and the interface pointer, so
  // those fields have to be filled in by now.
  IndexInsert(entry->second, raw);
  IndexPath(raw);
  h->protocols.push_back(std::move(ip));
  h->keys.push_back(*guid);
  ++g->activity;
  // Comes last: a notify function may search the database at once and must find the interface on
  // its handle and in the indexes.
  NotifyInstalled(raw);
  return EFI_SUCCESS;
}

EFI_STATUS UninstallOne(Handle* h, const EFI_GUID* guid, void* iface, bool keepEmptyHandle) {
  // A wrong GUID or interface pointer is turned away before any driver is disconnected.
  if (!FindInterfaceWith(h, *guid, iface)) return EFI_NOT_FOUND;
  switch (ReleaseInterface(h, *guid, iface)) {
    case Release::Gone:
      return EFI_SUCCESS;  // whoever we disconnected removed it already
    case Release::Held:
      return EFI_ACCESS_DENIED;
    case Release::Free:
      break;
  }
  // Found again because the disconnects may have changed the handle's list. Free means
  // ReleaseInterface has just found it, so this is not null.
  Interface* ip = FindInterfaceWith(h, *guid, iface);
  // The indexes let go first; erasing the unique_ptr below destroys the interface.
  RemoveFromIndex(ip);
  for (size_t i = 0; i < h->protocols.size(); ++i)
    if (h->protocols[i].get() == ip) {
      h->protocols.erase(h->protocols.begin() + ptrdiff_t(i));
      h->keys.erase(h->keys.begin() + ptrdiff_t(i));
      break;
    }
  ++g->activity;
  // The multiple-protocol services pass true, so the handle survives between steps even when it is
  // briefly empty, and a rollback can still install on it.
  if (!keepEmptyHandle) DropIfEmpty(h);
  return EFI_SUCCESS;
}

// Drops each open the agent holds on any handle, whatever its controller, attributes or count. The
// interfaces themselves stay.
void CloseOpensByAgent(EFI_HANDLE agent) {
  for (Handle* h : g->handleOrder)
    for (auto& ip : h->protocols) std::erase_if(ip->opens, [agent](const OpenEntry& o) { return o.agent == agent; });
}

void ForgetRegistrationsOf(Event* e) {
  for (auto it = g->registrations.begin(); it != g->registrations.end();) {
    Registration* r = *it;
    if (r->event != e) {
      ++it;
      continue;
    }
    // r->guid points at a key of this map, so the look-up finds an existing entry. The
    // registration leaves the GUID's list and the set before it is deleted; after that its key no
    // longer passes the set check in Search and LocateProtocol.
    auto& regs = g->index[*r->guid].registrations;
    regs.erase(std::remove(regs.begin(), regs.end(), r), regs.end());
    it = g->registrations.erase(it);
    delete r;
  }
}

size_t InterfacesOwnedBy(EFI_HANDLE image) {
  size_t n = 0;
  for (Handle* h : g->handleOrder)
    for (auto& ip : h->protocols) n += ip->owner == image;
  return n;
}

// Adds up node lengths without the closing end node. Nodes of 12 and 6 bytes give 18. For 12
// bytes, an instance end of 4, 8 more bytes and the final end, the first instance gives 12 and the
// whole path 24. The pointer must not be null.
size_t DevicePathSize(const EFI_DEVICE_PATH_PROTOCOL* dp, bool firstInstanceOnly) {
  constexpr size_t kLimit = 1 << 20;  // a path that runs on this long is corrupt
  const auto* p = reinterpret_cast<const uint8_t*>(dp);
  size_t size = 0;
  while (size < kLimit) {
    const auto* node = reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL*>(p + size);
    const UINT16 len = DevicePathNodeLength(node);
    // A length below the 4-byte header would also stall the walk: a length of 0 would add nothing
    // and read the same node again.
    if (len < sizeof(EFI_DEVICE_PATH_PROTOCOL)) break;  // malformed: ends here
    if (node->Type == END_DEVICE_PATH_TYPE && (node->SubType == END_ENTIRE_DEVICE_PATH_SUBTYPE || firstInstanceOnly))
      break;
    size += len;
  }
  return size;
}

// Empties the database but keeps the handle records, marked dead, so handles from before are still
// recognised as invalid. The index is cleared last, because interfaces and registrations hold
// pointers into it.
void DestroyHandles() {
  for (Handle* h : g->handleOrder) {
    h->protocols.clear();
    h->keys.clear();
    h->alive = false;
  }
  g->handleOrder.clear();
  g->devicePaths.clear();
  for (Registration* r : g->registrations) delete r;
  g->registrations.clear();
  g->index.clear();
}

EFI_STATUS EFIAPI InstallProtocolInterface(EFI_HANDLE* HandleIn, const EFI_GUID* Protocol,
                                           EFI_INTERFACE_TYPE InterfaceType, VOID* Iface) {
  EnterService("InstallProtocolInterface", TPL_NOTIFY, ServiceKind::Boot);
  // The return address is taken here, in the service itself, where it names the code that made the
  // call; in a helper it would name this function.
  const CallerScope caller(__builtin_return_address(0));
  if (!HandleIn || !Protocol || InterfaceType != EFI_NATIVE_INTERFACE) return EFI_INVALID_PARAMETER;
  Handle* h = nullptr;
  // A null handle asks for a new one, but a non-null value that is no live handle is an error and
  // does not create one.
  if (*HandleIn && !(h = ToHandle(*HandleIn))) return EFI_INVALID_PARAMETER;
  // Works on the local h, so the caller's handle is untouched if the install fails.
  EFI_STATUS s = InstallOne(&h, Protocol, Iface);
  if (!EFI_ERROR(s)) *HandleIn = h;
  return s;
}

EFI_STATUS EFIAPI UninstallProtocolInterface(EFI_HANDLE HandleIn, const EFI_GUID* Protocol, VOID* Iface) {
  EnterService("UninstallProtocolInterface", TPL_NOTIFY, ServiceKind::Boot);
  Handle* h = ToHandle(HandleIn);
  if (!h || !Protocol) return EFI_INVALID_PARAMETER;
  return UninstallOne(h, Protocol, Iface, false);
}

EFI_STATUS EFIAPI ReinstallProtocolInterface(EFI_HANDLE HandleIn, const EFI_GUID* Protocol, VOID* OldInterface,
                                             VOID* NewInterface) {
  EnterService("ReinstallProtocolInterface", TPL_NOTIFY, ServiceKind::Boot);
  Handle* h = ToHandle(HandleIn);
  if (!h || !Protocol) return EFI_INVALID_PARAMETER;
  // As in UninstallOne, a mismatch is caught before any driver is disturbed.
  if (!FindInterfaceWith(h, *Protocol, OldInterface)) return EFI_NOT_FOUND;
  switch (ReleaseInterface(h, *Protocol, OldInterface)) {
    // Unlike an uninstall, which counts this as done, a reinstall has nothing left to replace.
    case Release::Gone:
      return EFI_NOT_FOUND;
    case Release::Held:
      return EFI_ACCESS_DENIED;
    case Release::Free:
      break;
  }
  Interface* ip = FindInterfaceWith(h, *Protocol, OldInterface);
  // The old path leaves the look-up before iface changes, and the new one is hashed after. The
  // Interface object itself is kept, so its place in the index and its owner stay the same.
  UnindexPath(ip);
  ip->iface = NewInterface;
  IndexPath(ip);
  ++g->activity;
  // Registrations get the interface queued again, as if it had just been installed.
  NotifyInstalled(ip);
  // Drivers get their chance at the new interface (nothing to start is no failure here).
  ConnectControllerImpl(h, nullptr, nullptr, TRUE);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI InstallMultipleProtocolInterfaces(EFI_HANDLE* HandleIn, ...) {
  EnterService("InstallMultipleProtocolInterfaces", TPL_NOTIFY, ServiceKind::Boot);
  const CallerScope caller(__builtin_return_address(0));
  if (!HandleIn) return EFI_INVALID_PARAMETER;
  Handle* h = nullptr;
  if (*HandleIn && !(h = ToHandle(*HandleIn))) return EFI_INVALID_PARAMETER;
  // Notify functions run once the whole set is in (or rolled back).
  const EFI_TPL old = RaiseTplImpl(std::max<EFI_TPL>(g->tpl, TPL_NOTIFY));
  EFI_STATUS status = EFI_SUCCESS;
  {
    std::vector<std::pair<const EFI_GUID*, void*>> done;
    // EFIAPI functions take their variable arguments in the Microsoft convention, so the ms
    // variants of the va_ macros are needed; the host's own could read the wrong slots.
    __builtin_ms_va_list ap;
    __builtin_ms_va_start(ap, HandleIn);
    for (;;) {
      // The list is pairs of GUID and interface, ended by a null GUID. Only the GUID ends it, so
      // the second value is read after that test and may itself be null.
      auto* guid = __builtin_va_arg(ap, const EFI_GUID*);
      if (!guid) break;
      void* iface = __builtin_va_arg(ap, void*);
      if (*guid == EFI_DEVICE_PATH_PROTOCOL_GUID && iface) {
        // A second handle for a device path that already has one would make paths ambiguous.
        auto* rest = static_cast<EFI_DEVICE_PATH_PROTOCOL*>(iface);
        EFI_HANDLE existing = nullptr;
        // The look-up moves rest, a local copy, past the part that matched. Take a path of 12 + 6
        // bytes: a handle for the first 12 leaves rest on the 6-byte node and the install goes on,
        // while a handle for all 18 leaves it on the end node and the install is refused. A
        // multi-instance path stops at an instance end, which is not refused.
        if (LocateDevicePathImpl(&EFI_DEVICE_PATH_PROTOCOL_GUID, &rest, &existing) == EFI_SUCCESS && IsEndNode(rest)) {
          status = EFI_ALREADY_STARTED;
          break;
        }
      }
      status = InstallOne(&h, guid, iface);
      if (EFI_ERROR(status)) break;
      done.emplace_back(guid, iface);
    }
    __builtin_ms_va_end(ap);
    if (EFI_ERROR(status)) {
      // Undone in reverse order, keeping the handle even when it runs empty, so each step still
      // has a valid h.
      for (auto it = done.rbegin(); it != done.rend(); ++it) UninstallOne(h, it->first, it->second, true);
      // A handle made by this call is now empty and dies; one that had other protocols before
      // lives on. h is still null if the first pair was refused before any install.
      if (h) DropIfEmpty(h);
    } else if (h) {
      *HandleIn = h;
    }
  }
  RestoreTplImpl(old);
  return status;
}

EFI_STATUS EFIAPI UninstallMultipleProtocolInterfaces(EFI_HANDLE HandleIn, ...) {
  EnterService("UninstallMultipleProtocolInterfaces", TPL_NOTIFY, ServiceKind::Boot);
  Handle* h = ToHandle(HandleIn);
  if (!h) return EFI_INVALID_PARAMETER;
  EFI_STATUS status = EFI_SUCCESS;
  {
    // What came off so far, for the rollback. Putting a protocol back makes a new Interface with
    // no opens, and registrations on its GUID are notified of it as of any install.
    std::vector<std::pair<const EFI_GUID*, void*>> done;
    __builtin_ms_va_list ap;
    __builtin_ms_va_start(ap, HandleIn);
    for (;;) {
      auto* guid = __builtin_va_arg(ap, const EFI_GUID*);
      if (!guid) break;
      void* iface = __builtin_va_arg(ap, void*);
      // Any failure, including an interface still held open, is reported as EFI_INVALID_PARAMETER.
      // The handle is kept while empty, so the remaining pairs and the rollback can use it.
      if (EFI_ERROR(UninstallOne(h, guid, iface, true))) {
        status = EFI_INVALID_PARAMETER;
        break;
      }
      done.emplace_back(guid, iface);
    }
    __builtin_ms_va_end(ap);
    // All or nothing: put back what was taken off.
    if (EFI_ERROR(status))
      for (auto it = done.rbegin(); it != done.rend(); ++it) InstallOne(&h, it->first, it->second);
  }
  // After full success this ends a handle that lost its last protocol; after a rollback the
  // restored protocols keep it alive.
  DropIfEmpty(h);
  return status;
}

namespace {

// A new open record; out of line (and in the firmware convention) so that HandleProtocol's
// common path, which finds its record, makes no host call.
__attribute__((noinline)) void EFIAPI AddOpen(Interface* ip, EFI_HANDLE agent, EFI_HANDLE controller,
                                              UINT32 attributes) {
  ip->opens.push_back({agent, controller, attributes, 1});
}

// OpenProtocol's body; in line, a caller with fixed attributes keeps only their checks.
[[gnu::always_inline]] inline EFI_STATUS OpenProtocolOn(EFI_HANDLE HandleIn, const EFI_GUID* Protocol, VOID** Iface,
                                                        EFI_HANDLE AgentHandle, EFI_HANDLE ControllerHandle,
                                                        UINT32 Attributes) {
  if (!Protocol) return EFI_INVALID_PARAMETER;
  // A test open only asks whether the protocol is there: Iface may be null and is not written. For
  // the other attributes the output is cleared first, so most failures leave the caller with null.
  if (Attributes != EFI_OPEN_PROTOCOL_TEST_PROTOCOL) {
    if (!Iface) return EFI_INVALID_PARAMETER;
    *Iface = nullptr;
  }
  Handle* h = HandleAt(HandleIn);
  if (!h) return EFI_INVALID_PARAMETER;
  if (std::find(std::begin(kValidOpenAttributes), std::end(kValidOpenAttributes), Attributes) ==
      std::end(kValidOpenAttributes))
    return EFI_INVALID_PARAMETER;
  const bool needsAgent = Attributes & (EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER | EFI_OPEN_PROTOCOL_BY_DRIVER |
                                        EFI_OPEN_PROTOCOL_EXCLUSIVE);
  const bool needsController = Attributes & (EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER | EFI_OPEN_PROTOCOL_BY_DRIVER);
  // Look-only opens accept any agent, null included, and it is stored as given. Opens that claim
  // the interface must name a live handle, because ReleaseInterface later passes that agent to
  // DisconnectControllerImpl.
  if (needsAgent && !ToHandle(AgentHandle)) return EFI_INVALID_PARAMETER;
  if (needsController && !ToHandle(ControllerHandle)) return EFI_INVALID_PARAMETER;
  if (Attributes == EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER && ControllerHandle == HandleIn)
    return EFI_INVALID_PARAMETER;

  Interface* ip = InterfaceOn(h, *Protocol);
  if (!ip) return EFI_UNSUPPORTED;

  if (Attributes & (EFI_OPEN_PROTOCOL_BY_DRIVER | EFI_OPEN_PROTOCOL_EXCLUSIVE)) {
    bool byDriver = false, exclusive = false;
    for (const OpenEntry& o : ip->opens) {
      // The same agent asking again. A plain BY_DRIVER request (0x10) also matches its entry with
      // BY_DRIVER and EXCLUSIVE (0x30), but a request for 0x30 matches only an entry of 0x30. The
      // controller is not compared.
      if ((o.attributes & EFI_OPEN_PROTOCOL_BY_DRIVER) && o.agent == AgentHandle &&
          (o.attributes == Attributes || Attributes == EFI_OPEN_PROTOCOL_BY_DRIVER)) {
        if (Iface) *Iface = ip->iface;  // the driver already has it, and may use it
        return EFI_ALREADY_STARTED;
      }
      byDriver |= (o.attributes & EFI_OPEN_PROTOCOL_BY_DRIVER) != 0;
      exclusive |= (o.attributes & EFI_OPEN_PROTOCOL_EXCLUSIVE) != 0;
    }
    // An exclusive holder shuts out further driver and exclusive opens, whoever asks; look-only
    // and child opens do not come through here.
    if (exclusive) return EFI_ACCESS_DENIED;
    if (byDriver) {
      if (Attributes == EFI_OPEN_PROTOCOL_BY_DRIVER) return EFI_ACCESS_DENIED;
      // An exclusive open takes the interface from the drivers that have it.
      const void* iface = ip->iface;
      // The agents are copied out first because each disconnect can erase entries from ip->opens.
      std::array<EFI_HANDLE, 64> holders{};
      size_t n = 0;
      for (const OpenEntry& o : ip->opens)
        if ((o.attributes & EFI_OPEN_PROTOCOL_BY_DRIVER) && n < holders.size()) holders[n++] = o.agent;
      for (size_t i = 0; i < n; ++i) DisconnectControllerImpl(h, holders[i], nullptr);
      // Disconnecting may have removed the interface, the handle, or swapped in another interface
      // pointer. The open goes ahead only with the same one that was found at the start.
      ip = ToHandle(h) ? FindInterface(h, *Protocol) : nullptr;
      if (!ip || ip->iface != iface) return EFI_UNSUPPORTED;
      // A driver that did not let go still has it, so the exclusive open is refused.
      for (const OpenEntry& o : ip->opens)
        if (o.attributes & EFI_OPEN_PROTOCOL_BY_DRIVER) return EFI_ACCESS_DENIED;
    }
  }

  if (Attributes != EFI_OPEN_PROTOCOL_TEST_PROTOCOL) {
    *Iface = ip->iface;
    // An open with the same agent, controller and attributes raises the count of its entry instead
    // of adding another, so repeated calls do not make the list grow. A test open leaves no
    // record.
    for (OpenEntry& o : ip->opens)
      if (o.agent == AgentHandle && o.controller == ControllerHandle && o.attributes == Attributes) {
        ++o.count;
        return EFI_SUCCESS;
      }
    AddOpen(ip, AgentHandle, ControllerHandle, Attributes);
  }
  return EFI_SUCCESS;
}

}  // namespace

// The same work without EnterService, for use from inside the core.
EFI_STATUS OpenProtocolImpl(EFI_HANDLE HandleIn, const EFI_GUID* Protocol, VOID** Iface, EFI_HANDLE AgentHandle,
                            EFI_HANDLE ControllerHandle, UINT32 Attributes) {
  return OpenProtocolOn(HandleIn, Protocol, Iface, AgentHandle, ControllerHandle, Attributes);
}

EFI_STATUS EFIAPI OpenProtocol(EFI_HANDLE HandleIn, const EFI_GUID* Protocol, VOID** Iface, EFI_HANDLE AgentHandle,
                               EFI_HANDLE ControllerHandle, UINT32 Attributes) {
  EnterService("OpenProtocol", TPL_NOTIFY, ServiceKind::Boot);
  return OpenProtocolImpl(HandleIn, Protocol, Iface, AgentHandle, ControllerHandle, Attributes);
}

// Opens are booked on the core image with no controller, so calls from all images share one entry
// per interface and only its count rises. Being look-only, that entry does not hold up an
// uninstall.
EFI_STATUS EFIAPI HandleProtocol(EFI_HANDLE HandleIn, const EFI_GUID* Protocol, VOID** Iface) {
  EnterServiceInline<true>("HandleProtocol", TPL_NOTIFY, ServiceKind::Boot);
  return OpenProtocolOn(HandleIn, Protocol, Iface, g->coreImage, nullptr, EFI_OPEN_PROTOCOL_BY_HANDLE_PROTOCOL);
}

EFI_STATUS EFIAPI CloseProtocol(EFI_HANDLE HandleIn, const EFI_GUID* Protocol, EFI_HANDLE AgentHandle,
                                EFI_HANDLE ControllerHandle) {
  EnterService("CloseProtocol", TPL_NOTIFY, ServiceKind::Boot);
  Handle* h = ToHandle(HandleIn);
  if (!h || !Protocol || !ToHandle(AgentHandle)) return EFI_INVALID_PARAMETER;
  if (ControllerHandle && !ToHandle(ControllerHandle)) return EFI_INVALID_PARAMETER;
  Interface* ip = FindInterface(h, *Protocol);
  if (!ip) return EFI_NOT_FOUND;
  const size_t before = ip->opens.size();
  // Removes every entry of this agent and controller, whatever its attributes and however high its
  // count: one close undoes any number of equal opens.
  std::erase_if(ip->opens, [&](const OpenEntry& o) { return o.agent == AgentHandle && o.controller == ControllerHandle; });
  return ip->opens.size() == before ? EFI_NOT_FOUND : EFI_SUCCESS;
}

EFI_STATUS EFIAPI OpenProtocolInformation(EFI_HANDLE HandleIn, const EFI_GUID* Protocol,
                                          EFI_OPEN_PROTOCOL_INFORMATION_ENTRY** EntryBuffer, UINTN* EntryCount) {
  EnterService("OpenProtocolInformation", TPL_NOTIFY, ServiceKind::Boot);
  Handle* h = ToHandle(HandleIn);
  if (!h || !Protocol || !EntryBuffer || !EntryCount) return EFI_INVALID_PARAMETER;
  Interface* ip = FindInterface(h, *Protocol);
  if (!ip) return EFI_NOT_FOUND;
  void* buffer = nullptr;
  const size_t n = ip->opens.size();
  // The outputs are written only after the allocation succeeds. With no opens the request is for
  // zero bytes and the reported count is 0.
  EFI_STATUS s = AllocatePoolFor(EfiBootServicesData, n * sizeof(EFI_OPEN_PROTOCOL_INFORMATION_ENTRY), &buffer);
  if (EFI_ERROR(s)) return EFI_OUT_OF_RESOURCES;
  auto* out = static_cast<EFI_OPEN_PROTOCOL_INFORMATION_ENTRY*>(buffer);
  for (size_t i = 0; i < n; ++i)
    out[i] = {ip->opens[i].agent, ip->opens[i].controller, ip->opens[i].attributes, ip->opens[i].count};
  *EntryBuffer = out;
  *EntryCount = n;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI ProtocolsPerHandle(EFI_HANDLE HandleIn, EFI_GUID*** ProtocolBuffer, UINTN* ProtocolBufferCount) {
  EnterService("ProtocolsPerHandle", TPL_NOTIFY, ServiceKind::Boot);
  Handle* h = ToHandle(HandleIn);
  if (!h || !ProtocolBuffer || !ProtocolBufferCount) return EFI_INVALID_PARAMETER;
  void* buffer = nullptr;
  // Only the array of pointers is allocated; the GUIDs it points to belong to the database and
  // must not be freed or changed.
  const size_t n = h->protocols.size();
  if (EFI_ERROR(AllocatePoolFor(EfiBootServicesData, n * sizeof(EFI_GUID*), &buffer))) return EFI_OUT_OF_RESOURCES;
  auto* out = static_cast<EFI_GUID**>(buffer);
  // The GUIDs are the database's own interned copies: they stay valid after an uninstall.
  for (size_t i = 0; i < n; ++i) out[i] = const_cast<EFI_GUID*>(h->protocols[i]->guid);
  *ProtocolBuffer = out;
  *ProtocolBufferCount = n;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI RegisterProtocolNotify(const EFI_GUID* Protocol, EFI_EVENT EventIn, VOID** RegistrationOut) {
  EnterService("RegisterProtocolNotify", TPL_NOTIFY, ServiceKind::Boot);
  if (!Protocol || !RegistrationOut || !ValidEvent(EventIn)) return EFI_INVALID_PARAMETER;
  // Starts with an empty queue: interfaces installed earlier are not reported to it. The address
  // serves as the caller's search key. The GUID's list is used to notify, the set to recognise the
  // key, and ForgetRegistrationsOf or DestroyHandles deletes the object.
  auto* r = new Registration{Intern(*Protocol), static_cast<Event*>(EventIn), {}};
  g->index[*Protocol].registrations.push_back(r);
  g->registrations.insert(r);
  *RegistrationOut = r;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI LocateHandle(EFI_LOCATE_SEARCH_TYPE SearchType, const EFI_GUID* Protocol, VOID* SearchKey,
                               UINTN* BufferSize, EFI_HANDLE* Buffer) {
  EnterService("LocateHandle", TPL_NOTIFY, ServiceKind::Boot);
  if (!BufferSize) return EFI_INVALID_PARAMETER;
  std::vector<Handle*> found;
  Registration* consumed = nullptr;
  EFI_STATUS s = Search(SearchType, Protocol, SearchKey, &found, &consumed);
  if (EFI_ERROR(s)) {
    if (s == EFI_NOT_FOUND) *BufferSize = 0;
    return s;
  }
  const UINTN needed = found.size() * sizeof(EFI_HANDLE);
  // Sizes are in bytes: three handles need 24 with 8-byte pointers, so a buffer of 16 gets the
  // answer 24 and nothing is copied.
  if (*BufferSize < needed) {
    *BufferSize = needed;
    return EFI_BUFFER_TOO_SMALL;
  }
  // Tested after the size, so a first call with size 0 and a null buffer is a valid way to ask how
  // much is needed.
  if (!Buffer) return EFI_INVALID_PARAMETER;
  std::copy(found.begin(), found.end(), Buffer);
  *BufferSize = needed;
  // Only a delivered handle is taken off the queue; asking for the size first leaves it there for
  // the second call.
  if (consumed) consumed->pending.pop_front();
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI LocateHandleBuffer(EFI_LOCATE_SEARCH_TYPE SearchType, const EFI_GUID* Protocol, VOID* SearchKey,
                                     UINTN* NoHandles, EFI_HANDLE** Buffer) {
  EnterService("LocateHandleBuffer", TPL_NOTIFY, ServiceKind::Boot);
  if (!NoHandles || !Buffer) return EFI_INVALID_PARAMETER;
  *NoHandles = 0;
  *Buffer = nullptr;
  std::vector<Handle*> found;
  Registration* consumed = nullptr;
  EFI_STATUS s = Search(SearchType, Protocol, SearchKey, &found, &consumed);
  if (EFI_ERROR(s)) return s;
  void* out = nullptr;
  // Search reports an empty result as not found, so at least one handle is being stored here.
  if (EFI_ERROR(AllocatePoolFor(EfiBootServicesData, found.size() * sizeof(EFI_HANDLE), &out)))
    return EFI_OUT_OF_RESOURCES;
  std::copy(found.begin(), found.end(), static_cast<EFI_HANDLE*>(out));
  *Buffer = static_cast<EFI_HANDLE*>(out);
  *NoHandles = found.size();
  // Popped after the allocation has succeeded, so running out of memory does not lose the arrival.
  if (consumed) consumed->pending.pop_front();
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI LocateProtocol(const EFI_GUID* Protocol, VOID* RegistrationIn, VOID** Iface) {
  EnterService("LocateProtocol", TPL_NOTIFY, ServiceKind::Boot);
  if (!Protocol || !Iface) return EFI_INVALID_PARAMETER;
  *Iface = nullptr;
  if (RegistrationIn) {
    auto* r = static_cast<Registration*>(RegistrationIn);
    // With a registration the queue alone decides; Protocol must be non-null but is not compared.
    // An unknown key and an empty queue give the same answer, and each success uses up one
    // arrival.
    if (!g->registrations.count(r) || r->pending.empty()) return EFI_NOT_FOUND;
    *Iface = r->pending.front()->iface;
    r->pending.pop_front();
    return EFI_SUCCESS;
  }
  auto it = g->index.find(*Protocol);
  // An index entry can exist without interfaces, after a registration alone or once the last
  // interface is uninstalled.
  if (it == g->index.end() || it->second.byHandle.empty()) return EFI_NOT_FOUND;
  const auto& byHandle = it->second.byHandle;
  *Iface = (g->reversed ? byHandle.back() : byHandle.front())->iface;
  return EFI_SUCCESS;
}

EFI_STATUS LocateDevicePathImpl(const EFI_GUID* Protocol, EFI_DEVICE_PATH_PROTOCOL** DevicePath,
                                EFI_HANDLE* Device) {
  if (!Protocol || !DevicePath || !*DevicePath || !Device) return EFI_INVALID_PARAMETER;
  auto it = g->index.find(*Protocol);
  // No handle has the protocol, so no path could match; this saves hashing the path.
  if (it == g->index.end() || it->second.byHandle.empty()) return EFI_NOT_FOUND;
  // Only the first instance of a multi-instance path is looked up. The candidates are the
  // handles whose path is a prefix of it ending on a node boundary: each prefix's hash names
  // them, the longest first; among handles with the same path the oldest wins.
  const auto* bytes = reinterpret_cast<const uint8_t*>(*DevicePath);
  const size_t wanted = DevicePathSize(*DevicePath, true);
  // A scratch list kept in the machine state to reuse its memory. It is in use until this function
  // returns, so nothing called from here may start another path look-up.
  auto& prefixes = g->pathPrefixes;
  prefixes.clear();
  uint64_t hash = kPathHashSeed;
  // The empty prefix matches a handle whose path is only an end node; it is tried last.
  prefixes.emplace_back(0, hash);
  for (size_t at = 0; at < wanted;) {
    // DevicePathSize stops at nodes shorter than a header, so len is at least 4 here and the loop
    // ends exactly at wanted. Nodes of 12 and 6 bytes give prefixes of 0, 12 and 18, tried as 18,
    // 12, 0.
    const size_t len = DevicePathNodeLength(reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL*>(bytes + at));
    hash = ExtendPathHash(hash, bytes + at, len);
    at += len;
    prefixes.emplace_back(uint32_t(at), hash);
  }
  // Entries in devicePaths are device path interfaces themselves, so for that GUID the per-handle
  // search can be skipped.
  const bool wantsPath = *Protocol == EFI_DEVICE_PATH_PROTOCOL_GUID;
  for (auto p = prefixes.rbegin(); p != prefixes.rend(); ++p) {
    const size_t size = p->first;
    Handle* best = nullptr;
    auto [from, to] = g->devicePaths.equal_range(p->second);
    for (auto c = from; c != to; ++c) {
      Interface* dpi = c->second;
      // Equal hashes do not prove equal paths: size is checked here and the bytes below. Once a
      // match is held, only an older handle can replace it.
      if (dpi->pathSize != size || (best && dpi->handle->id > best->id)) continue;
      // The path as it is now: its bytes may have changed since it was indexed.
      if (std::memcmp(bytes, dpi->iface, size) != 0 || !FirstInstanceEndsAt(dpi->iface, size)) continue;
      if (!wantsPath && !FindInterface(dpi->handle, *Protocol)) continue;
      best = dpi->handle;
    }
    // The caller's pointer moves past the matched part: with 12 of 18 bytes matched it then points
    // at the 6-byte node. When nothing matches, both outputs stay as they were.
    if (best) {
      *Device = best;
      *DevicePath = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL*>(reinterpret_cast<uint8_t*>(*DevicePath) + size);
      return EFI_SUCCESS;
    }
  }
  return EFI_NOT_FOUND;
}

EFI_STATUS EFIAPI LocateDevicePath(const EFI_GUID* Protocol, EFI_DEVICE_PATH_PROTOCOL** DevicePath,
                                   EFI_HANDLE* Device) {
  EnterService("LocateDevicePath", TPL_NOTIFY, ServiceKind::Boot);
  return LocateDevicePathImpl(Protocol, DevicePath, Device);
}

}  // namespace core

// Affects LocateProtocol and the AllHandles and ByProtocol searches at the time they run; the
// stored order is unchanged. Path look-up still prefers the oldest handle. The machine state must
// exist before this is called.
void SetHandleOrderReversed(bool reversed) { core::g->reversed = reversed; }

}  // namespace emu
