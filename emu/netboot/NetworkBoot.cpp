/*
 * Publishes network-boot devices whose LoadFile protocol downloads a file by HTTP over the
 * emulated TCP4 service. AddNetworkBoot checks the URI, builds the device paths and installs a NIC
 * handle and a boot handle. A LoadFile call without a buffer sends HEAD to learn the size; one
 * with a buffer sends GET, fills it and registers a disk image as a RAM disk. Each request has a
 * Connection of its own, closed by its destructor. gBoots keeps the records alive until
 * RemoveNetworkBoots has uninstalled them.
 */
#include "emu/netboot/NetworkBoot.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <string_view>
#include <vector>

#include "emu/core/Machine.h"
#include "emu/tcp/Tcp.h"
#include "uefi/Protocol/DevicePath.h"
#include "uefi/Protocol/DevicePathNodes.h"
#include "uefi/Protocol/LoadFile.h"
#include "uefi/Protocol/RamDisk.h"
#include "uefi/Protocol/Tcp4.h"

namespace emu {
namespace {

using Bytes = std::vector<uint8_t>;

// How long one step of a request (connect, a send, a receive) may take, on the machine's clock.
constexpr uint64_t kStepLimitNs = 30ull * 1000 * 1000 * 1000;
// Checked after each chunk that did not complete the header, so a header may run slightly past it.
constexpr size_t kHeaderLimit = 8192;
constexpr UINT32 kReceiveChunk = 4u << 20;

// An empty path means that no URI was given: ParseUri stores at least "/".
struct Target {
  EFI_IPv4_ADDRESS address{};
  UINT16 port = 80;
  std::string path;  // from the first '/' on
  bool diskImage = false;
  bool cd = false;
};

// One network-boot device. The protocol comes first: This is the record.
struct NetBoot {
  EFI_LOAD_FILE_PROTOCOL loadFile;
  NetworkBootConfig config;
  Target target;
  EFI_HANDLE nic = nullptr;
  EFI_HANDLE handle = nullptr;
  // The boot services are given pointers into both paths, so neither may change once installed.
  Bytes nicPath;
  Bytes path;
};

// The records are held by pointer because the installed protocols point into them, and a growing
// vector would move them.
std::vector<std::unique_ptr<NetBoot>> gBoots;
// Children that DestroyChild refused to give up, reported by RemoveNetworkBoots.
size_t gChildrenLeft = 0;

// Ignores case in s only, so tail must be given in lower case: "BOOT.ISO" ends with ".iso".
bool EndsWith(std::string_view s, std::string_view tail) {
  if (s.size() < tail.size()) return false;
  for (size_t i = 0; i < tail.size(); ++i) {
    char a = s[s.size() - tail.size() + i];
    if (a >= 'A' && a <= 'Z') a = char(a - 'A' + 'a');
    if (a != tail[i]) return false;
  }
  return true;
}

// "http://a.b.c.d[:port]/path": false for anything else.
bool ParseUri(std::string_view uri, Target* t) {
  constexpr std::string_view scheme = "http://";
  if (uri.substr(0, scheme.size()) != scheme) return false;
  uri.remove_prefix(scheme.size());
  const size_t slash = uri.find('/');
  std::string_view host = uri.substr(0, slash);
  t->path = slash == std::string_view::npos ? "/" : std::string(uri.substr(slash));
  const size_t colon = host.find(':');
  if (colon != std::string_view::npos) {
    std::string_view port = host.substr(colon + 1);
    host = host.substr(0, colon);
    // Five digits reach 99999 at most, so p can't overflow before the range check.
    if (port.empty() || port.size() > 5) return false;
    uint32_t p = 0;
    for (char ch : port) {
      if (ch < '0' || ch > '9') return false;
      p = p * 10 + uint32_t(ch - '0');
    }
    if (p == 0 || p > 0xFFFF) return false;
    t->port = UINT16(p);
  }
  int part = 0;
  uint32_t value = 0;
  size_t digits = 0;
  // Runs one step past the end, so that the end of the host closes the last number just as a dot
  // closes the others. The check on part comes before the store and keeps a fifth number out of
  // Addr.
  for (size_t i = 0; i <= host.size(); ++i) {
    if (i == host.size() || host[i] == '.') {
      if (digits == 0 || value > 255 || part > 3) return false;
      t->address.Addr[part++] = UINT8(value);
      value = 0;
      digits = 0;
      continue;
    }
    if (host[i] < '0' || host[i] > '9' || ++digits > 3) return false;
    value = value * 10 + uint32_t(host[i] - '0');
  }
  if (part != 4) return false;
  for (char ch : t->path)
    if (ch <= ' ' || ch == 0x7F) return false;  // nothing that would split the request line
  std::string_view file = t->path;
  // The query and fragment are cut off first, so "/a/disk.img?x=1" still counts as a disk image.
  file = file.substr(0, file.find_first_of("?#"));
  t->cd = EndsWith(file, ".iso");
  t->diskImage = t->cd || EndsWith(file, ".img");
  return true;
}

// The length field counts the 4-byte node header and is little-endian: a body of 300 bytes gives
// 304, stored as 0x30, 0x01. The body may be at most 0xFFFF - 4 bytes.
Bytes Node(uint8_t type, uint8_t subType, const void* body, size_t size) {
  Bytes n = {type, subType, uint8_t(size + 4), uint8_t((size + 4) >> 8)};
  const auto* b = static_cast<const uint8_t*>(body);
  n.insert(n.end(), b, b + size);
  return n;
}

void Append(Bytes* path, const Bytes& node) { path->insert(path->end(), node.begin(), node.end()); }

// ---- One HTTP request over a TCP4 child ----

VOID EFIAPI SetFlag(EFI_EVENT, VOID* context) { *static_cast<bool*>(context) = true; }

// Good for one request: Open, then Send, then Receive until the data is complete. All steps share
// one event and one flag, so only one token may be pending at a time. The event holds the address
// of done_, which is why the object can't be copied.
class Connection {
 public:
  explicit Connection(NetBoot* boot) : boot_(boot) {}
  ~Connection() { Close(); }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  EFI_STATUS Open() {
    EFI_BOOT_SERVICES* bs = BootServices();
    if (bs->HandleProtocol(boot_->nic, &ProtocolGuid<EFI_TCP4_SERVICE_BINDING_PROTOCOL>,
                           reinterpret_cast<VOID**>(&binding_)) != EFI_SUCCESS)
      return EFI_NO_MAPPING;
    if (EFI_STATUS s = binding_->CreateChild(binding_, &child_); s != EFI_SUCCESS) {
      // Close destroys any child that is not null, so a failed creation must leave none behind.
      child_ = nullptr;
      return s;
    }
    if (bs->HandleProtocol(child_, &ProtocolGuid<EFI_TCP4_PROTOCOL>, reinterpret_cast<VOID**>(&tcp_)) != EFI_SUCCESS)
      return EFI_DEVICE_ERROR;
    if (bs->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, SetFlag, &done_, &event_) != EFI_SUCCESS)
      return EFI_OUT_OF_RESOURCES;
    EFI_TCP4_CONFIG_DATA config{};
    config.TimeToLive = 64;
    // The local address comes from the default of the IP layer; ActiveFlag makes this the
    // connecting side.
    config.AccessPoint.UseDefaultAddress = TRUE;
    config.AccessPoint.RemoteAddress = boot_->target.address;
    config.AccessPoint.RemotePort = boot_->target.port;
    config.AccessPoint.ActiveFlag = TRUE;
    if (EFI_STATUS s = tcp_->Configure(tcp_, &config); s != EFI_SUCCESS) return s;
    // From here on Close also has to abort the connection and reset the instance. Failures before
    // this point leave only the event and the child to release.
    configured_ = true;
    EFI_TCP4_CONNECTION_TOKEN connect{{event_, EFI_SUCCESS}};
    // Cleared before the call, since the event may be signaled before Connect returns. Clearing it
    // afterwards could lose that signal and wait until the timeout.
    done_ = false;
    if (EFI_STATUS s = tcp_->Connect(tcp_, &connect); s != EFI_SUCCESS) return s;
    if (EFI_STATUS s = Wait(&connect.CompletionToken); s != EFI_SUCCESS) return s;
    // Wait only tells that the token completed; whether the connection was made is in its Status.
    return connect.CompletionToken.Status;
  }

  EFI_STATUS Send(const std::string& text) {
    EFI_TCP4_TRANSMIT_DATA data{};
    data.Push = TRUE;
    data.DataLength = UINT32(text.size());
    data.FragmentCount = 1;
    // The fragment points at the caller's string without a copy, so text has to outlive the wait
    // below.
    data.FragmentTable[0] = {UINT32(text.size()), const_cast<char*>(text.data())};
    EFI_TCP4_IO_TOKEN io{{event_, EFI_SUCCESS}, {}};
    io.Packet.TxData = &data;
    done_ = false;
    if (EFI_STATUS s = tcp_->Transmit(tcp_, &io); s != EFI_SUCCESS) return s;
    if (EFI_STATUS s = Wait(&io.CompletionToken); s != EFI_SUCCESS) return s;
    return io.CompletionToken.Status;
  }

  // Up to size bytes into buffer; *got 0 with EFI_SUCCESS at the end of the stream.
  EFI_STATUS Receive(void* buffer, UINT32 size, UINT32* got) {
    *got = 0;
    EFI_TCP4_RECEIVE_DATA data{};
    // DataLength is the room offered on the way in and the number of bytes received on the way
    // out.
    data.DataLength = size;
    data.FragmentCount = 1;
    data.FragmentTable[0] = {size, buffer};
    EFI_TCP4_IO_TOKEN io{{event_, EFI_SUCCESS}, {}};
    io.Packet.RxData = &data;
    done_ = false;
    EFI_STATUS s = tcp_->Receive(tcp_, &io);
    // The end of the stream can show up here, when the peer has already closed, or in the token's
    // status after the wait. Both give the same result.
    if (s == EFI_CONNECTION_FIN) return EFI_SUCCESS;
    if (s != EFI_SUCCESS) return s;
    if (s = Wait(&io.CompletionToken); s != EFI_SUCCESS) return s;
    if (io.CompletionToken.Status == EFI_CONNECTION_FIN) return EFI_SUCCESS;
    if (io.CompletionToken.Status != EFI_SUCCESS) return io.CompletionToken.Status;
    *got = std::min(data.DataLength, size);
    return EFI_SUCCESS;
  }

 private:
  // Polls the TCP instance until SetFlag has run or the step limit has passed.
  EFI_STATUS Wait(EFI_TCP4_COMPLETION_TOKEN* token) {
    const uint64_t deadline = NowNs() + kStepLimitNs;
    while (!done_) {
      if (NowNs() >= deadline) {
        // The token lives on the caller's stack, so it is withdrawn before that frame goes away.
        tcp_->Cancel(tcp_, token);
        return EFI_TIMEOUT;
      }
      tcp_->Poll(tcp_);
    }
    return EFI_SUCCESS;
  }

  // Works on a half-opened connection too, since each step checks what exists. The event is closed
  // only after the last token that uses it, and the child goes last because tcp_ belongs to it.
  void Close() {
    if (tcp_ != nullptr && configured_) {
      // An abort: whatever of the response is left unread is not wanted.
      EFI_TCP4_CLOSE_TOKEN close{{event_, EFI_SUCCESS}, TRUE};
      done_ = false;
      if (tcp_->Close(tcp_, &close) == EFI_SUCCESS) Wait(&close.CompletionToken);
      // Resets the instance even when the close above failed or timed out.
      tcp_->Configure(tcp_, nullptr);
    }
    if (event_ != nullptr) BootServices()->CloseEvent(event_);
    if (child_ != nullptr && binding_->DestroyChild(binding_, child_) != EFI_SUCCESS) ++gChildrenLeft;
    event_ = nullptr;
    child_ = nullptr;
    tcp_ = nullptr;
  }

  NetBoot* boot_;
  EFI_SERVICE_BINDING_PROTOCOL* binding_ = nullptr;
  EFI_HANDLE child_ = nullptr;
  EFI_TCP4_PROTOCOL* tcp_ = nullptr;
  EFI_EVENT event_ = nullptr;
  bool done_ = false;
  bool configured_ = false;
};

// ParseHeader adds digits to status and refuses a second length, so each response needs a fresh
// one.
struct Response {
  int status = 0;
  bool hasLength = false;
  uint64_t length = 0;
  std::string contentType;
  Bytes extra;  // body bytes that came with the header
};

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& ch : out)
    if (ch >= 'A' && ch <= 'Z') ch = char(ch - 'A' + 'a');
  return out;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// head must include the line break of the last field but not the empty line after it.
bool ParseHeader(std::string_view head, Response* r) {
  const size_t eol = head.find("\r\n");
  std::string_view line = head.substr(0, eol);
  // In "HTTP/1.1 200 OK" the minor version is at index 7, the space at 8 and the code at 9 to 11.
  // The size check covers all of these.
  if (line.substr(0, 7) != "HTTP/1." || line.size() < 12 || line[8] != ' ') return false;
  for (size_t i = 9; i < 12; ++i) {
    if (line[i] < '0' || line[i] > '9') return false;
    r->status = r->status * 10 + (line[i] - '0');
  }
  // at stands on the line break before a field. On the last one, at + 2 equals the size of head
  // and the loop ends.
  for (size_t at = eol; at != std::string_view::npos && at + 2 < head.size();) {
    const size_t next = head.find("\r\n", at + 2);
    std::string_view field = head.substr(at + 2, next == std::string_view::npos ? std::string_view::npos : next - at - 2);
    at = next;
    const size_t colon = field.find(':');
    if (colon == std::string_view::npos) continue;
    const std::string name = Lower(Trim(field.substr(0, colon)));
    std::string_view value = Trim(field.substr(colon + 1));
    if (name == "content-length") {
      // Nineteen digits always fit in 64 bits, so v can't wrap. A repeated Content-Length is
      // refused even if both values agree.
      if (value.empty() || value.size() > 19 || r->hasLength) return false;
      uint64_t v = 0;
      for (char ch : value) {
        if (ch < '0' || ch > '9') return false;
        v = v * 10 + uint64_t(ch - '0');
      }
      r->hasLength = true;
      r->length = v;
    } else if (name == "content-type") {
      // Parameters are dropped: "Application/EFI; v=1" compares as "application/efi".
      r->contentType = Lower(value.substr(0, value.find(';')));
    }
  }
  return true;
}

// Redirects are not followed: a 302 ends up as EFI_HTTP_ERROR.
EFI_STATUS StatusOfHttp(int status) {
  if (status >= 200 && status < 300) return EFI_SUCCESS;
  if (status == 404 || status == 410) return EFI_NOT_FOUND;
  if (status == 401 || status == 403) return EFI_ACCESS_DENIED;
  return EFI_HTTP_ERROR;
}

EFI_STATUS Request(Connection* c, NetBoot* boot, const char* method, Response* r) {
  if (EFI_STATUS s = c->Open(); s != EFI_SUCCESS) return s;
  std::string host = std::to_string(boot->target.address.Addr[0]) + "." + std::to_string(boot->target.address.Addr[1]) +
                     "." + std::to_string(boot->target.address.Addr[2]) + "." +
                     std::to_string(boot->target.address.Addr[3]) + ":" + std::to_string(boot->target.port);
  std::string request = std::string(method) + " " + boot->target.path + " HTTP/1.1\r\nHost: " + host +
                        "\r\nAccept: */*\r\nConnection: close\r\n\r\n";
  if (EFI_STATUS s = c->Send(request); s != EFI_SUCCESS) return s;
  Bytes head;
  for (;;) {
    uint8_t chunk[2048];
    UINT32 got = 0;
    if (EFI_STATUS s = c->Receive(chunk, sizeof(chunk), &got); s != EFI_SUCCESS) return s;
    if (got == 0) return EFI_PROTOCOL_ERROR;  // closed before the header ended
    head.insert(head.end(), chunk, chunk + got);
    // The whole header so far is searched again each time, because the empty line may be split
    // between two chunks.
    std::string_view text(reinterpret_cast<const char*>(head.data()), head.size());
    const size_t end = text.find("\r\n\r\n");
    if (end != std::string_view::npos) {
      // For "HTTP/1.1 200 OK", "A: b", an empty line and "XY", end is 21: the parser gets the
      // first 23 bytes, and the body starts at 25 with "XY".
      if (!ParseHeader(text.substr(0, end + 2), r)) return EFI_PROTOCOL_ERROR;
      r->extra.assign(head.begin() + ptrdiff_t(end + 4), head.end());
      return EFI_SUCCESS;
    }
    if (head.size() > kHeaderLimit) return EFI_PROTOCOL_ERROR;
  }
}

// A known content type outranks the file name; the suffix decides for any other type or none.
bool IsDiskImage(const NetBoot* boot, const Response& r) {
  if (r.contentType == "application/efi") return false;
  if (r.contentType == "application/vnd.efi-img" || r.contentType == "application/vnd.efi-iso") return true;
  return boot->target.diskImage;
}

bool IsCd(const NetBoot* boot, const Response& r) {
  // An .iso name served as application/efi still gives true here, which does no harm because
  // LoadFile looks at it for disk images only.
  return r.contentType == "application/vnd.efi-iso" || (r.contentType != "application/vnd.efi-img" && boot->target.cd);
}

// The size query: a HEAD request.
EFI_STATUS Query(NetBoot* boot, UINTN* size, bool* disk) {
  Connection c(boot);
  Response r;
  if (EFI_STATUS s = Request(&c, boot, "HEAD", &r); s != EFI_SUCCESS) return s;
  if (EFI_STATUS s = StatusOfHttp(r.status); s != EFI_SUCCESS) return s;
  // An empty file is an error, since there would be nothing to load.
  if (!r.hasLength || r.length == 0 || r.length > UINTN(-1) / 2) return EFI_PROTOCOL_ERROR;
  *size = UINTN(r.length);
  *disk = IsDiskImage(boot, r);
  return EFI_SUCCESS;
}

// The download into the caller's buffer: a GET. A body larger than the buffer is not read.
EFI_STATUS Fetch(NetBoot* boot, VOID* buffer, UINTN* size, bool* disk, bool* cd) {
  Connection c(boot);
  Response r;
  if (EFI_STATUS s = Request(&c, boot, "GET", &r); s != EFI_SUCCESS) return s;
  if (EFI_STATUS s = StatusOfHttp(r.status); s != EFI_SUCCESS) return s;
  // The length is needed up front to check the buffer and to know when the body is complete, so a
  // response without it, such as a chunked one, is refused.
  if (!r.hasLength || r.length == 0) return EFI_PROTOCOL_ERROR;
  *disk = IsDiskImage(boot, r);
  *cd = IsCd(boot, r);
  // With a buffer of 1000 bytes and a body of 5000, *size becomes 5000 and nothing is written. The
  // unread body goes away when c is closed.
  if (r.length > *size) {
    *size = UINTN(r.length);
    return *disk ? EFI_WARN_FILE_SYSTEM : EFI_BUFFER_TOO_SMALL;
  }
  auto* out = static_cast<uint8_t*>(buffer);
  const size_t length = size_t(r.length);
  // The server may send more than it announced. Cutting at length, which is at most *size here,
  // keeps the copy inside the buffer.
  size_t filled = std::min(r.extra.size(), length);
  if (filled != 0) std::memcpy(out, r.extra.data(), filled);
  while (filled < length) {
    UINT32 got = 0;
    // The minimum is taken in size_t, before narrowing: a remainder above 4 GiB would otherwise be
    // cut to its low 32 bits.
    const UINT32 ask = UINT32(std::min<size_t>(length - filled, kReceiveChunk));
    if (EFI_STATUS s = c.Receive(out + filled, ask, &got); s != EFI_SUCCESS) return s;
    if (got == 0) return EFI_PROTOCOL_ERROR;  // the body ended early
    filled += got;
  }
  *size = length;
  return EFI_SUCCESS;
}

// The URI of the path's first URI node (an empty target when the node is empty or missing).
EFI_STATUS UriOfPath(const EFI_DEVICE_PATH_PROTOCOL* path, Target* t) {
  const auto* at = reinterpret_cast<const uint8_t*>(path);
  // At most 64 nodes are walked, which bounds a path that lacks its end node. A null path skips
  // the loop and leaves the target empty.
  for (size_t nodes = 0; at != nullptr && nodes < 64; ++nodes) {
    const size_t length = size_t(at[2]) | size_t(at[3]) << 8;
    // A length below 4 does not even cover the node header, and 0 would keep the walk on the same
    // node.
    if (length < 4) return EFI_INVALID_PARAMETER;
    if (at[0] == END_DEVICE_PATH_TYPE) return EFI_SUCCESS;
    if (at[0] == MESSAGING_DEVICE_PATH && at[1] == MSG_URI_DP) {
      if (length == 4) return EFI_SUCCESS;
      std::string_view uri(reinterpret_cast<const char*>(at + 4), length - 4);
      // Only loopback addresses, 127.x.x.x, are accepted, as in AddNetworkBoot.
      if (!ParseUri(uri, t) || t->address.Addr[0] != 127) return EFI_INVALID_PARAMETER;
      return EFI_SUCCESS;
    }
    at += length;
  }
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI LoadFile(EFI_LOAD_FILE_PROTOCOL* This, EFI_DEVICE_PATH_PROTOCOL* FilePath, BOOLEAN BootPolicy,
                           UINTN* BufferSize, VOID* Buffer) {
  EnterService("LoadFile.LoadFile", TPL_CALLBACK);
  if (This == nullptr || BufferSize == nullptr) return EFI_INVALID_PARAMETER;
  // A network boot serves boot-manager requests for its own URI only.
  if (!BootPolicy) return EFI_UNSUPPORTED;
  auto* boot = reinterpret_cast<NetBoot*>(This);
  // A URI node with a URI in the path asks for that one; an empty one (or none) for ours.
  Target own = boot->target;
  Target asked;
  if (EFI_STATUS s = UriOfPath(FilePath, &asked); s != EFI_SUCCESS) return s;
  boot->target = asked.path.empty() ? own : asked;
  // Request and its helpers read boot->target, so the requested URI is put there for this call.
  // The destructor brings back the device's own on every return.
  struct Restore {
    NetBoot* b;
    Target t;
    ~Restore() { b->target = t; }
  } restore{boot, own};
  if (Buffer == nullptr) {
    bool disk = false;
    UINTN size = 0;
    if (EFI_STATUS s = Query(boot, &size, &disk); s != EFI_SUCCESS) return s;
    *BufferSize = size;
    // Both statuses tell the caller to come back with a buffer of that size; the warning adds that
    // it will hold a disk image.
    return disk ? EFI_WARN_FILE_SYSTEM : EFI_BUFFER_TOO_SMALL;
  }
  bool disk = false, cd = false;
  UINTN size = *BufferSize;
  if (EFI_STATUS s = Fetch(boot, Buffer, &size, &disk, &cd); s != EFI_SUCCESS) {
    // Only these two statuses bring a new size. On other failures the caller's value stays as it
    // was.
    if (s == EFI_BUFFER_TOO_SMALL || s == EFI_WARN_FILE_SYSTEM) *BufferSize = size;
    return s;
  }
  *BufferSize = size;
  if (!disk) return EFI_SUCCESS;
  EFI_RAM_DISK_PROTOCOL* ramDisk = nullptr;
  if (BootServices()->LocateProtocol(&ProtocolGuid<EFI_RAM_DISK_PROTOCOL>, nullptr,
                                     reinterpret_cast<VOID**>(&ramDisk)) != EFI_SUCCESS)
    return EFI_UNSUPPORTED;
  EFI_DEVICE_PATH_PROTOCOL* made = nullptr;  // the disk's own path: the service keeps it
  // The disk is registered at the address of Buffer itself, with the boot path as its parent.
  return ramDisk->Register(reinterpret_cast<UINT64>(Buffer), size, cd ? &EFI_VIRTUAL_CD_GUID : &EFI_VIRTUAL_DISK_GUID,
                           reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL*>(boot->path.data()), &made);
}

}  // namespace

EFI_HANDLE AddNetworkBoot(const NetworkBootConfig& config) {
  auto boot = std::make_unique<NetBoot>();
  boot->loadFile.LoadFile = LoadFile;
  boot->config = config;
  if (!ParseUri(config.uri, &boot->target) || boot->target.address.Addr[0] != 127) return nullptr;
  // The URI becomes the body of one node, whose 16-bit length also counts 4 header bytes: 65531 is
  // the most that fits.
  if (config.uri.size() > 0xFFFF - 4) return nullptr;

  const uint32_t rootHid = 0x0A0341D0, rootUid = 0;
  uint8_t root[8];
  std::memcpy(root, &rootHid, 4);
  std::memcpy(root + 4, &rootUid, 4);
  Append(&boot->nicPath, Node(ACPI_DEVICE_PATH, ACPI_DP, root, sizeof(root)));
  // A PCI node holds the function first, then the device.
  const uint8_t pci[2] = {0, config.pciDevice};
  Append(&boot->nicPath, Node(HARDWARE_DEVICE_PATH, HW_PCI_DP, pci, sizeof(pci)));
  // The address field is 32 bytes wide whatever the MAC's size; the unused bytes stay zero, and
  // the interface type follows at index 32.
  uint8_t mac[33] = {};
  std::memcpy(mac, config.mac, sizeof(config.mac));
  mac[32] = 1;  // Ethernet
  Append(&boot->nicPath, Node(MESSAGING_DEVICE_PATH, MSG_MAC_ADDR_DP, mac, sizeof(mac)));
  // Copied before the end node is added, since that node would cut the boot path short at the NIC.
  boot->path = boot->nicPath;
  const uint8_t end[4] = {END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, 4, 0};
  boot->nicPath.insert(boot->nicPath.end(), end, end + 4);

  // The body of an IPv4 node is packed: local address at 0, remote address at 4, local port at 8,
  // remote port at 10, protocol at 12, gateway at 15 and mask at 19. The local port stays 0, and
  // protocol 6 is TCP.
  uint8_t ip[23] = {127, 0, 0, 1};
  std::memcpy(ip + 4, boot->target.address.Addr, 4);
  const UINT16 remotePort = boot->target.port, protocol = 6;
  std::memcpy(ip + 10, &remotePort, 2);
  std::memcpy(ip + 12, &protocol, 2);
  const uint8_t mask[4] = {255, 0, 0, 0};
  std::memcpy(ip + 19, mask, 4);
  Append(&boot->path, Node(MESSAGING_DEVICE_PATH, MSG_IPv4_DP, ip, sizeof(ip)));
  Append(&boot->path, Node(MESSAGING_DEVICE_PATH, MSG_URI_DP, config.uri.data(), config.uri.size()));
  boot->path.insert(boot->path.end(), end, end + 4);

  EFI_BOOT_SERVICES* bs = BootServices();
  // nic is still null here, so the call creates a new handle and stores it there.
  if (bs->InstallProtocolInterface(&boot->nic, &ProtocolGuid<EFI_DEVICE_PATH_PROTOCOL>, EFI_NATIVE_INTERFACE,
                                   boot->nicPath.data()) != EFI_SUCCESS)
    return nullptr;
  // Kept from here on, so RemoveNetworkBoots takes away whatever was installed.
  gBoots.push_back(std::move(boot));
  NetBoot* b = gBoots.back().get();
  // TCP comes before the boot handle, so that a LoadFile call can find the service binding on the
  // NIC as soon as the device is visible.
  if (AddTcp4Service(b->nic) == nullptr) return nullptr;
  if (bs->InstallMultipleProtocolInterfaces(&b->handle, &ProtocolGuid<EFI_DEVICE_PATH_PROTOCOL>, b->path.data(),
                                            &ProtocolGuid<EFI_LOAD_FILE_PROTOCOL>, &b->loadFile,
                                            nullptr) != EFI_SUCCESS) {
    // A null handle tells RemoveNetworkBoots that there is no boot handle to uninstall.
    b->handle = nullptr;
    return nullptr;
  }
  return b->handle;
}

// Takes things down in reverse: boot handles first, so no new request can start, then TCP, then
// the NIC paths. Returns the number of children left over, 0 after a complete shutdown.
size_t RemoveNetworkBoots() {
  BenchCalls bench;
  if (Booted())
    for (auto& b : gBoots) {
      if (b->handle == nullptr) continue;
      BootServices()->UninstallMultipleProtocolInterfaces(b->handle, &ProtocolGuid<EFI_DEVICE_PATH_PROTOCOL>,
                                                          b->path.data(), &ProtocolGuid<EFI_LOAD_FILE_PROTOCOL>,
                                                          &b->loadFile, nullptr);
    }
  const size_t left = gChildrenLeft + (gBoots.empty() ? 0 : ShutdownTcp4());
  if (Booted())
    for (auto& b : gBoots)
      BootServices()->UninstallProtocolInterface(b->nic, &ProtocolGuid<EFI_DEVICE_PATH_PROTOCOL>, b->nicPath.data());
  // Freed only now, because the uninstalls above pass pointers into the records.
  gBoots.clear();
  gChildrenLeft = 0;
  return left;
}

}  // namespace emu
