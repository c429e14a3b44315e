/*
 * Models PCI configuration space in memory and publishes root bridge protocols that reach it.
 * Functions enter a process-wide map, either one by one or from a parsed lspci dump that the
 * caller then adds, and PciConfigRead and PciConfigWrite work on that map. A bridge's Pci members
 * check the request and pass it on to those two, while Mem and Io go to the current CpuModel after
 * a window check. Bridges share the function map and one failure counter, which their implemented
 * members consult before looking at arguments. Boot services must be available when a bridge is
 * installed, and its record has to live until its protocols are uninstalled.
 */
#include "emu/pci/Pci.h"

#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <sstream>
#include <tuple>

#include "emu/core/Machine.h"
#include "emu/cpu/CpuModel.h"
#include "uefi/Protocol/DevicePathNodes.h"

namespace emu {
namespace {

using Key = std::tuple<uint16_t, uint8_t, uint8_t, uint8_t>;
// Built on first use, so code running during static initialization can add functions too.
std::map<Key, PciFunction>& Functions() {
  static std::map<Key, PciFunction> functions;
  return functions;
}

// Packed because a device path is walked by node length: the end node must start right where the
// ACPI node stops.
struct __attribute__((packed)) RootBridgePath {
  ACPI_HID_DEVICE_PATH acpi;
  EFI_DEVICE_PATH_PROTOCOL end;
};

// Packed so the descriptors and the end tag form one run of bytes. With fewer than three
// descriptors the tag is written into the first free slot, and the end member stays unused.
struct __attribute__((packed)) Resources {
  EFI_ACPI_ADDRESS_SPACE_DESCRIPTOR items[3];
  EFI_ACPI_END_TAG_DESCRIPTOR end;
};

// Protocol, path and resources are handed out by address, so a record must not move once it is
// installed.
struct RootBridge {
  EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL protocol;  // first: the protocol pointer is the record's
  RootBridgeOptions options;
  RootBridgePath path;
  Resources resources;
  EFI_HANDLE handle = nullptr;
};

// Held by pointer: the vector may grow without moving the records.
std::vector<std::unique_ptr<RootBridge>> gBridges;
EFI_STATUS gFailStatus = EFI_SUCCESS;
unsigned gFailCount = 0;

// Uses up one pending failure, whichever bridge or member asks. With a count of 2 the next two
// calls fail and the third acts; status is written only when the result is true.
bool Injected(EFI_STATUS* status) {
  if (gFailCount == 0) return false;
  --gFailCount;
  *status = gFailStatus;
  return true;
}

// Works only for the protocol inside a RootBridge. A copy of the protocol struct would lead to
// memory that is no record.
RootBridge* Of(EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL* This) { return reinterpret_cast<RootBridge*>(This); }

// Widths come in groups of four (plain, Fifo, Fill), so the low two bits give the size:
// EfiPciWidthFifoUint16 is 5, 5 & 3 is 1, hence 2 bytes. Fifo keeps the address fixed and walks
// the buffer; Fill walks the addresses and repeats one buffer item.
bool Decode(EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_WIDTH width, uint32_t* size, bool* stepAddress, bool* stepBuffer) {
  if (width >= EfiPciWidthMaximum) return false;
  *size = 1u << (width & 3);
  *stepAddress = width < EfiPciWidthFifoUint8 || width >= EfiPciWidthFillUint8;
  *stepBuffer = width < EfiPciWidthFillUint8;
  return true;
}

// The standard address: bus << 24 | device << 16 | function << 8 | register, with an
// extended register in bits 32 and up (which then wins).
void Split(uint64_t address, uint8_t* bus, uint8_t* device, uint8_t* function, uint32_t* reg) {
  *bus = uint8_t(address >> 24);
  *device = uint8_t((address >> 16) & 0x1F);
  *function = uint8_t((address >> 8) & 0x07);
  // For example 0x0000010000020000 is device 2, function 0, register 0x100. An extended part of 0
  // can't be told from none, so the low eight bits are used then.
  const uint32_t extended = uint32_t(address >> 32);
  *reg = extended != 0 ? extended : uint32_t(address & 0xFF);
}

EFI_STATUS EFIAPI PciAccess(EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL* This, EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_WIDTH Width,
                            uint64_t Address, UINTN Count, VOID* Buffer, bool write) {
  EnterService(write ? "PciRootBridgeIo.Pci.Write" : "PciRootBridgeIo.Pci.Read", TPL_HIGH_LEVEL);
  EFI_STATUS injected;
  // Checked ahead of the arguments, so even an invalid call uses up an injected failure.
  if (Injected(&injected)) return injected;
  uint32_t size;
  bool stepAddress, stepBuffer;
  // Decode must run before size is read, which the order of the || operands ensures. Eight-byte
  // items are refused because the configuration accessors carry 32-bit values.
  if (This == nullptr || Buffer == nullptr || !Decode(Width, &size, &stepAddress, &stepBuffer) || size == 8)
    return EFI_INVALID_PARAMETER;
  uint8_t bus, device, function;
  uint32_t reg;
  Split(Address, &bus, &device, &function, &reg);
  const RootBridgeOptions& o = Of(This)->options;
  // A bus outside the bridge's range is an error, whereas an absent function on a valid bus
  // succeeds and reads as all ones.
  if (bus < o.busMin || bus > o.busMax) return EFI_INVALID_PARAMETER;
  // A Fifo access touches a single register however large Count is. Four plain 32-bit items at
  // 0x10 span 16 bytes, 0x10 to 0x1F.
  const uint64_t span = stepAddress ? uint64_t(Count) * size : size;
  if (reg % size != 0 || reg + span > 0x1000) return EFI_INVALID_PARAMETER;
  auto* b = static_cast<uint8_t*>(Buffer);
  for (UINTN i = 0; i < Count; ++i) {
    const uint32_t at = reg + uint32_t(stepAddress ? i * size : 0);
    uint8_t* item = b + (stepBuffer ? i * size : 0);
    if (write) {
      // Zeroed first, because the copy fills only size bytes and the rest would be indeterminate.
      uint32_t v = 0;
      std::memcpy(&v, item, size);
      PciConfigWrite(o.segment, bus, device, function, at, size, v);
    } else {
      const uint32_t v = PciConfigRead(o.segment, bus, device, function, at, size);
      std::memcpy(item, &v, size);
    }
  }
  return EFI_SUCCESS;
}

// Bounds are inclusive. In a window 0x1000 to 0x1FFF, four bytes at 0x1FFC end on 0x1FFF and pass;
// at 0x1FFE they end on 0x2001 and fail. The span test keeps span - 1 from underflowing, and the
// last comparison rejects a range that wraps past the top of 64 bits. A zero Count with a stepping
// address is therefore refused here, unlike in PciAccess.
bool InWindow(uint64_t address, uint64_t span, uint64_t min, uint64_t max) {
  return max != 0 && address >= min && span != 0 && address + span - 1 <= max && address + span - 1 >= address;
}

EFI_STATUS EFIAPI SpaceAccess(EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL* This, EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_WIDTH Width,
                              uint64_t Address, UINTN Count, VOID* Buffer, bool io, bool write) {
  EnterService(io ? (write ? "PciRootBridgeIo.Io.Write" : "PciRootBridgeIo.Io.Read")
                  : (write ? "PciRootBridgeIo.Mem.Write" : "PciRootBridgeIo.Mem.Read"),
               TPL_HIGH_LEVEL);
  EFI_STATUS injected;
  if (Injected(&injected)) return injected;
  uint32_t size;
  bool stepAddress, stepBuffer;
  // Eight bytes are allowed for memory but not for ports, whose values are cut to 32 bits below.
  if (This == nullptr || Buffer == nullptr || !Decode(Width, &size, &stepAddress, &stepBuffer) || (io && size == 8))
    return EFI_INVALID_PARAMETER;
  const RootBridgeOptions& o = Of(This)->options;
  const uint64_t span = stepAddress ? uint64_t(Count) * size : size;
  // Only the bridge's own windows; memory there must also be the machine's.
  if (!(io ? InWindow(Address, span, o.ioMin, o.ioMax) : InWindow(Address, span, o.memMin, o.memMax)))
    return EFI_INVALID_PARAMETER;
  if (!io && !MemoryRangeMapped(Address, span)) return EFI_INVALID_PARAMETER;
  auto* b = static_cast<uint8_t*>(Buffer);
  CpuModel& cpu = CpuModel::Current();
  for (UINTN i = 0; i < Count; ++i) {
    const uint64_t at = Address + (stepAddress ? uint64_t(i) * size : 0);
    uint8_t* item = b + (stepBuffer ? i * size : 0);
    uint64_t v = 0;
    // On a write v is loaded from the buffer before the access; on a read it is stored back
    // afterwards.
    if (write) std::memcpy(&v, item, size);
    if (io) {
      if (write) cpu.Out(uint16_t(at), size, uint32_t(v));
      else v = cpu.In(uint16_t(at), size);
    } else {
      if (write) cpu.MemWrite(UINTN(at), size, v);
      else v = cpu.MemRead(UINTN(at), size);
    }
    if (!write) std::memcpy(item, &v, size);
  }
  return EFI_SUCCESS;
}

// Hands out a pointer into the bridge's own record, not a copy; it is valid until
// RemovePciRootBridges.
EFI_STATUS EFIAPI Configuration(EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL* This, VOID** Resources) {
  EnterService("PciRootBridgeIo.Configuration", TPL_HIGH_LEVEL);
  EFI_STATUS injected;
  if (Injected(&injected)) return injected;
  if (This == nullptr || Resources == nullptr) return EFI_INVALID_PARAMETER;
  RootBridge* rb = Of(This);
  if (!rb->options.descriptors) return EFI_UNSUPPORTED;
  *Resources = &rb->resources;
  return EFI_SUCCESS;
}

// The parameter types are deduced from the member it is assigned to, so one template serves
// signatures that differ.
template <typename... A>
EFI_STATUS EFIAPI Unsupported(A...) {
  return EFI_UNSUPPORTED;
}

// The lambdas capture nothing and so convert to plain function pointers. Their trailing flags are
// write for PciAccess, and io then write for SpaceAccess.
EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL Template() {
  EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL p{};
  p.Pci.Read = [](EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL* t, EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_WIDTH w, UINT64 a, UINTN n,
                  VOID* b) EFIAPI { return PciAccess(t, w, a, n, b, false); };
  p.Pci.Write = [](EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL* t, EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_WIDTH w, UINT64 a, UINTN n,
                   VOID* b) EFIAPI { return PciAccess(t, w, a, n, b, true); };
  p.Mem.Read = [](EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL* t, EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_WIDTH w, UINT64 a, UINTN n,
                  VOID* b) EFIAPI { return SpaceAccess(t, w, a, n, b, false, false); };
  p.Mem.Write = [](EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL* t, EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_WIDTH w, UINT64 a, UINTN n,
                   VOID* b) EFIAPI { return SpaceAccess(t, w, a, n, b, false, true); };
  p.Io.Read = [](EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL* t, EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_WIDTH w, UINT64 a, UINTN n,
                 VOID* b) EFIAPI { return SpaceAccess(t, w, a, n, b, true, false); };
  p.Io.Write = [](EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL* t, EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_WIDTH w, UINT64 a, UINTN n,
                  VOID* b) EFIAPI { return SpaceAccess(t, w, a, n, b, true, true); };
  // Callers get a status instead of jumping through a null pointer. These stubs don't consult the
  // failure counter.
  p.PollMem = Unsupported;
  p.PollIo = Unsupported;
  p.CopyMem = Unsupported;
  p.Map = Unsupported;
  p.Unmap = Unsupported;
  p.AllocateBuffer = Unsupported;
  p.FreeBuffer = Unsupported;
  p.Flush = Unsupported;
  p.GetAttributes = Unsupported;
  p.SetAttributes = Unsupported;
  p.Configuration = Configuration;
  return p;
}

// Both bounds are inclusive, hence the + 1: buses 0 to 0xFF give a length of 0x100. Len leaves out
// the descriptor's three leading bytes (its tag and Len itself).
EFI_ACPI_ADDRESS_SPACE_DESCRIPTOR Descriptor(uint8_t type, uint64_t min, uint64_t max) {
  EFI_ACPI_ADDRESS_SPACE_DESCRIPTOR d{};
  d.Desc = ACPI_ADDRESS_SPACE_DESCRIPTOR;
  d.Len = 0x2B;
  d.ResType = type;
  d.AddrRangeMin = min;
  d.AddrRangeMax = max;
  d.AddrLen = max - min + 1;
  return d;
}

}  // namespace

// Stores a copy; a function already at that address is replaced.
void AddPciFunction(const PciFunction& f) { Functions()[{f.segment, f.bus, f.device, f.function}] = f; }
void ClearPciFunctions() { Functions().clear(); }

uint32_t PciConfigRead(uint16_t segment, uint8_t bus, uint8_t device, uint8_t function, uint32_t reg, uint32_t width) {
  // Ones only as wide as the access, such as 0xFFFF for width 2. Width 4 is separate because
  // shifting a 32-bit value by 32 is undefined.
  const uint32_t ones = width == 4 ? 0xFFFFFFFFu : (1u << (8 * width)) - 1;
  auto it = Functions().find({segment, bus, device, function});
  if (it == Functions().end() || reg + width > it->second.config.size()) return ones;
  uint32_t v = 0;
  std::memcpy(&v, it->second.config.data() + reg, width);
  return v;
}

// Returns a copy, so the bytes stay valid after the map changes.
std::vector<uint8_t> PciFunctionRom(uint16_t segment, uint8_t bus, uint8_t device, uint8_t function) {
  auto it = Functions().find({segment, bus, device, function});
  return it == Functions().end() ? std::vector<uint8_t>{} : it->second.rom;
}

// Identity and class stay as they are; everything else takes what is written.
void PciConfigWrite(uint16_t segment, uint8_t bus, uint8_t device, uint8_t function, uint32_t reg, uint32_t width,
                    uint32_t value) {
  auto it = Functions().find({segment, bus, device, function});
  if (it == Functions().end() || reg + width > it->second.config.size()) return;
  // Goes byte by byte, lowest first, so a write may be taken in part: 0x11223344 at 0x0C stores 44
  // and 33, skips the header type at 0x0E, and stores 11 at 0x0F.
  for (uint32_t i = 0; i < width; ++i) {
    const uint32_t at = reg + i;
    if (at < 4 || (at >= 8 && at < 0x0C) || at == 0x0E) continue;
    it->second.config[at] = uint8_t(value >> (8 * i));
  }
}

// Appends to functions, and on failure leaves there what was parsed so far. Both pointers are used
// without a null check.
bool LoadPciDump(const std::string& text, std::vector<PciFunction>* functions, std::string* error) {
  std::istringstream in(text);
  std::string line;
  int number = 0;
  PciFunction* current = nullptr;
  while (std::getline(in, line)) {
    ++number;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) continue;
    unsigned seg = 0, bus = 0, dev = 0, fn = 0, off = 0;
    int used = 0;
    // The long form is tried first. For "03:00.0" it stops at the dot after putting the bus number
    // 3 into seg, which is why seg is reset before the short form. A dump line such as "00: 86 80"
    // matches neither and falls through.
    if (std::sscanf(line.c_str(), "%x:%x:%x.%x%n", &seg, &bus, &dev, &fn, &used) == 4 ||
        (seg = 0, std::sscanf(line.c_str(), "%x:%x.%x%n", &bus, &dev, &fn, &used) == 3)) {
      if (seg > 0xFFFF || bus > 0xFF || dev > 0x1F || fn > 7) {
        *error = "line " + std::to_string(number) + ": bad address";
        return false;
      }
      functions->push_back(PciFunction{uint16_t(seg), uint8_t(bus), uint8_t(dev), uint8_t(fn), {}, {}});
      // The next push_back may invalidate this pointer, but it is set anew right after each one.
      current = &functions->back();
      continue;
    }
    if (current == nullptr || std::sscanf(line.c_str(), "%x:%n", &off, &used) != 1 || off % 16 != 0 || off >= 0x1000) {
      *error = "line " + std::to_string(number) + ": not a function header or a dump line";
      return false;
    }
    std::istringstream bytes(line.substr(size_t(used)));
    std::vector<uint8_t> row;
    for (std::string b; bytes >> b;) {
      // Checked by hand because std::stoul would also accept signs, prefixes and trailing
      // characters.
      if (b.size() != 2 || !std::isxdigit(uint8_t(b[0])) || !std::isxdigit(uint8_t(b[1]))) {
        *error = "line " + std::to_string(number) + ": bad byte '" + b + "'";
        return false;
      }
      row.push_back(uint8_t(std::stoul(b, nullptr, 16)));
    }
    // Rows must be contiguous: the offset has to equal the bytes gathered so far, so a gap, a
    // repeat or a swapped row is an error.
    if (row.size() != 16 || off != current->config.size()) {
      *error = "line " + std::to_string(number) + ": expected 16 bytes at offset " + std::to_string(current->config.size());
      return false;
    }
    current->config.insert(current->config.end(), row.begin(), row.end());
  }
  // Covers the whole vector, including entries the caller had in it before.
  for (PciFunction& f : *functions) {
    // lspci dumps 64, 256 or 4096 bytes; what it did not dump reads as zero.
    if (f.config.size() < 0x40) {
      *error = "a function with fewer than 64 bytes";
      return false;
    }
    // 64 bytes grow to 256, while anything above 256, such as 272, grows to 4096.
    f.config.resize(f.config.size() <= 0x100 ? 0x100 : 0x1000, 0);
  }
  return true;
}

EFI_HANDLE InstallPciRootBridge(const RootBridgeOptions& options) {
  auto rb = std::make_unique<RootBridge>();
  rb->protocol = Template();
  rb->protocol.SegmentNumber = options.segment;
  rb->options = options;
  rb->path.acpi.Header = {ACPI_DEVICE_PATH, ACPI_DP, {sizeof(ACPI_HID_DEVICE_PATH), 0}};
  rb->path.acpi.HID = EISA_PNP_ID(0x0A03);
  // The count of bridges so far keeps their paths distinct: 0 for the first, 1 for the second.
  rb->path.acpi.UID = uint32_t(gBridges.size());
  rb->path.end = {END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, {4, 0}};
  size_t n = 0;
  rb->resources.items[n++] = Descriptor(ACPI_ADDRESS_SPACE_TYPE_BUS, options.busMin, options.busMax);
  if (options.memMax != 0) rb->resources.items[n++] = Descriptor(ACPI_ADDRESS_SPACE_TYPE_MEM, options.memMin, options.memMax);
  if (options.ioMax != 0) rb->resources.items[n++] = Descriptor(ACPI_ADDRESS_SPACE_TYPE_IO, options.ioMin, options.ioMax);
  // With a bus range and an I/O window but no memory, n is 2 and the tag lands in items[2]. With
  // all three, &items[3] is the end member, thanks to the packing.
  auto* end = reinterpret_cast<EFI_ACPI_END_TAG_DESCRIPTOR*>(&rb->resources.items[n]);
  end->Desc = ACPI_END_TAG_DESCRIPTOR;
  end->Checksum = 0;
  BenchCalls bench;
  EFI_HANDLE h = nullptr;
  // The null handle asks for a new one. On failure the record is freed on return and the list
  // stays as it was.
  if (BootServices()->InstallMultipleProtocolInterfaces(&h, &EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_GUID, &rb->protocol,
                                                        &EFI_DEVICE_PATH_PROTOCOL_GUID, &rb->path, nullptr) !=
      EFI_SUCCESS)
    return nullptr;
  rb->handle = h;
  gBridges.push_back(std::move(rb));
  return h;
}

void RemovePciRootBridges() {
  BenchCalls bench;
  // Uninstalling comes before clear because the installed interfaces point into the records.
  // Without a booted machine only the records are dropped.
  for (auto& rb : gBridges)
    if (Booted())
      BootServices()->UninstallMultipleProtocolInterfaces(rb->handle, &EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_GUID,
                                                          &rb->protocol, &EFI_DEVICE_PATH_PROTOCOL_GUID, &rb->path,
                                                          nullptr);
  gBridges.clear();
  gFailCount = 0;
}

// Replaces any pending injection; a count of 0 cancels it.
void FailPciRootBridge(EFI_STATUS status, unsigned count) {
  gFailStatus = status;
  gFailCount = count;
}

}  // namespace emu
