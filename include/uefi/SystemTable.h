// The EFI system table, boot services and runtime services (UEFI specification, chapters
// 4, 7 and 8), slot for slot.
#pragma once

#include "uefi/Base.h"

// Declares the binary layout of the tables UEFI firmware hands to an image, with the constants and
// small structs their calls take. An image entry point receives EFI_SYSTEM_TABLE and goes through
// its BootServices and RuntimeServices pointers to reach the firmware calls. The firmware fills
// these tables, so the order and width of the fields are the contract, and the static_asserts stop
// the build when a 64-bit layout drifts. Boot services end with a successful ExitBootServices,
// while runtime services stay callable afterwards.
struct EFI_SIMPLE_TEXT_INPUT_PROTOCOL;
struct EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL;
struct EFI_DEVICE_PATH_PROTOCOL;
struct EFI_CAPSULE_HEADER;

// Memory.
enum EFI_ALLOCATE_TYPE : UINT32 { AllocateAnyPages, AllocateMaxAddress, AllocateAddress, MaxAllocateType };

// One region of the memory map. GetMemoryMap reports the stride in DescriptorSize, which may be
// larger than this struct, so a walk must advance by that value and not by sizeof.
struct EFI_MEMORY_DESCRIPTOR {
  UINT32 Type;
  // Spells out the gap that aligns the next 64-bit field: 4 + 4 + 4 * 8 = 40 bytes, as asserted
  // below.
  UINT32 Pad;
  EFI_PHYSICAL_ADDRESS PhysicalStart;
  EFI_VIRTUAL_ADDRESS VirtualStart;
  // Counted in 4096-byte units whatever page size the processor maps with.
  UINT64 NumberOfPages;
  UINT64 Attribute;
};
static_assert(sizeof(EFI_MEMORY_DESCRIPTOR) == 40);
inline constexpr UINT32 EFI_MEMORY_DESCRIPTOR_VERSION = 1;
inline constexpr UINTN EFI_PAGE_SIZE = 4096;
inline constexpr UINTN EFI_PAGE_SHIFT = 12;
// Rounds up without adding to size first, so a size close to the maximum cannot wrap. 4096 gives 1
// + 0 = 1, 4097 gives 1 + 1 = 2, and 0 gives 0.
constexpr UINTN EFI_SIZE_TO_PAGES(UINTN size) { return (size >> EFI_PAGE_SHIFT) + ((size & (EFI_PAGE_SIZE - 1)) ? 1 : 0); }
// Bits shifted past the top are lost, so pages must stay below 2^52 on a 64-bit build.
constexpr UINTN EFI_PAGES_TO_SIZE(UINTN pages) { return pages << EFI_PAGE_SHIFT; }

// In a memory map these bits state what a region is capable of, not how it is mapped at the
// moment.
inline constexpr UINT64 EFI_MEMORY_UC = 0x1;
inline constexpr UINT64 EFI_MEMORY_WC = 0x2;
inline constexpr UINT64 EFI_MEMORY_WT = 0x4;
inline constexpr UINT64 EFI_MEMORY_WB = 0x8;
inline constexpr UINT64 EFI_MEMORY_WP = 0x1000;
inline constexpr UINT64 EFI_MEMORY_RP = 0x2000;
inline constexpr UINT64 EFI_MEMORY_XP = 0x4000;
// Bit 63 marks regions the operating system must keep mapped for runtime services, and so the ones
// that matter to SetVirtualAddressMap.
inline constexpr UINT64 EFI_MEMORY_RUNTIME = 0x8000000000000000ULL;

// Events and timers.
inline constexpr UINT32 EVT_TIMER = 0x80000000;
inline constexpr UINT32 EVT_RUNTIME = 0x40000000;
// The notify function is queued when someone waits on or checks the event; with EVT_NOTIFY_SIGNAL
// it is queued when the event is signalled. An event takes one of the two, not both.
inline constexpr UINT32 EVT_NOTIFY_WAIT = 0x00000100;
inline constexpr UINT32 EVT_NOTIFY_SIGNAL = 0x00000200;
// A complete type value rather than a single flag: it already contains EVT_NOTIFY_SIGNAL (0x200)
// plus 1, so compare it whole.
inline constexpr UINT32 EVT_SIGNAL_EXIT_BOOT_SERVICES = 0x00000201;
// Also a complete value. It contains EVT_RUNTIME (0x40000000) and EVT_NOTIFY_SIGNAL (0x200), since
// such an event has to outlive boot services.
inline constexpr UINT32 EVT_SIGNAL_VIRTUAL_ADDRESS_CHANGE = 0x60000202;

using EFI_EVENT_NOTIFY = VOID(EFIAPI*)(EFI_EVENT Event, VOID* Context);
// Chooses how SetTimer reads TriggerTime, which counts units of 100 ns: one second is 10,000,000.
// TimerCancel ignores the time.
enum EFI_TIMER_DELAY : UINT32 { TimerCancel, TimerPeriodic, TimerRelative };

// The group GUIDs from here on go to the EventGroup argument of CreateEventEx. Signalling one
// event of a group signals the others in it too.
inline constexpr EFI_GUID EFI_EVENT_GROUP_EXIT_BOOT_SERVICES = {0x27abf055, 0xb1b8, 0x4c26, {0x80, 0x48, 0x74, 0x8f, 0x37, 0xba, 0xa2, 0xdf}};
inline constexpr EFI_GUID EFI_EVENT_GROUP_BEFORE_EXIT_BOOT_SERVICES = {0x8be0e274, 0x3970, 0x4b44, {0x80, 0xc5, 0x1a, 0xb9, 0x50, 0x2f, 0x3b, 0xfc}};
inline constexpr EFI_GUID EFI_EVENT_GROUP_VIRTUAL_ADDRESS_CHANGE = {0x13fa7698, 0xc831, 0x49c7, {0x87, 0xea, 0x8f, 0x43, 0xfc, 0xc2, 0x51, 0x96}};
inline constexpr EFI_GUID EFI_EVENT_GROUP_MEMORY_MAP_CHANGE = {0x78bee926, 0x692f, 0x48fd, {0x9e, 0xdb, 0x01, 0x42, 0x2e, 0xf0, 0xd7, 0xab}};
inline constexpr EFI_GUID EFI_EVENT_GROUP_READY_TO_BOOT = {0x7ce88fb3, 0x4bd7, 0x4679, {0x87, 0xa8, 0xa8, 0xd8, 0xde, 0xe5, 0x0d, 0x2b}};
inline constexpr EFI_GUID EFI_EVENT_GROUP_AFTER_READY_TO_BOOT = {0x3a2a00ad, 0x98b9, 0x4cdf, {0xa4, 0x78, 0x70, 0x27, 0x77, 0xf1, 0xc1, 0x0b}};
inline constexpr EFI_GUID EFI_EVENT_GROUP_RESET_SYSTEM = {0x62da6a56, 0x13fb, 0x485a, {0xa8, 0xda, 0xa3, 0xdd, 0x79, 0x12, 0xcb, 0x6b}};

// Protocol handler services.
enum EFI_INTERFACE_TYPE : UINT32 { EFI_NATIVE_INTERFACE };
// Decides which LocateHandle arguments count: ByProtocol reads Protocol, ByRegisterNotify reads
// SearchKey, and AllHandles reads neither.
enum EFI_LOCATE_SEARCH_TYPE : UINT32 { AllHandles, ByRegisterNotify, ByProtocol };

// Attributes for OpenProtocol. The first three values do not claim the interface, while
// BY_CHILD_CONTROLLER, BY_DRIVER and EXCLUSIVE record a use that is ended with CloseProtocol,
// given the same agent and controller handles.
inline constexpr UINT32 EFI_OPEN_PROTOCOL_BY_HANDLE_PROTOCOL = 0x00000001;
inline constexpr UINT32 EFI_OPEN_PROTOCOL_GET_PROTOCOL = 0x00000002;
inline constexpr UINT32 EFI_OPEN_PROTOCOL_TEST_PROTOCOL = 0x00000004;
inline constexpr UINT32 EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER = 0x00000008;
// May be combined with EFI_OPEN_PROTOCOL_EXCLUSIVE, giving 0x30, to take the protocol over from
// other drivers.
inline constexpr UINT32 EFI_OPEN_PROTOCOL_BY_DRIVER = 0x00000010;
inline constexpr UINT32 EFI_OPEN_PROTOCOL_EXCLUSIVE = 0x00000020;

// One recorded user of a protocol. OpenProtocolInformation returns an array of these in a pool
// buffer the caller frees.
struct EFI_OPEN_PROTOCOL_INFORMATION_ENTRY {
  EFI_HANDLE AgentHandle;
  EFI_HANDLE ControllerHandle;
  UINT32 Attributes;
  UINT32 OpenCount;
};
static_assert(sizeof(EFI_OPEN_PROTOCOL_INFORMATION_ENTRY) == 24);

// Runtime services.
struct EFI_TIME_CAPABILITIES {
  UINT32 Resolution;
  UINT32 Accuracy;
  // Three bytes of tail padding follow, which makes the size 4 + 4 + 1 + 3 = 12.
  BOOLEAN SetsToZero;
};
static_assert(sizeof(EFI_TIME_CAPABILITIES) == 12);

enum EFI_RESET_TYPE : UINT32 { EfiResetCold, EfiResetWarm, EfiResetShutdown, EfiResetPlatformSpecific };

// Attributes are stored with a variable and come back from GetVariable. Writing an existing
// variable with different attributes is refused, so changing them means deleting it first.
inline constexpr UINT32 EFI_VARIABLE_NON_VOLATILE = 0x00000001;
inline constexpr UINT32 EFI_VARIABLE_BOOTSERVICE_ACCESS = 0x00000002;
// Valid only together with EFI_VARIABLE_BOOTSERVICE_ACCESS.
inline constexpr UINT32 EFI_VARIABLE_RUNTIME_ACCESS = 0x00000004;
inline constexpr UINT32 EFI_VARIABLE_HARDWARE_ERROR_RECORD = 0x00000008;
inline constexpr UINT32 EFI_VARIABLE_AUTHENTICATED_WRITE_ACCESS = 0x00000010;
inline constexpr UINT32 EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS = 0x00000020;
// Applies to one SetVariable call and is not kept with the variable, so GetVariable does not
// report it.
inline constexpr UINT32 EFI_VARIABLE_APPEND_WRITE = 0x00000040;

inline constexpr EFI_GUID EFI_GLOBAL_VARIABLE = {0x8BE4DF61, 0x93CA, 0x11d2, {0xAA, 0x0D, 0x00, 0xE0, 0x98, 0x03, 0x2B, 0x8C}};

// Function pointers are found by offset alone, so a slot may not be moved, dropped or inserted,
// even one nobody calls.
struct EFI_RUNTIME_SERVICES {
  EFI_TABLE_HEADER Hdr;
  EFI_STATUS(EFIAPI* GetTime)(EFI_TIME* Time, EFI_TIME_CAPABILITIES* Capabilities);
  EFI_STATUS(EFIAPI* SetTime)(EFI_TIME* Time);
  EFI_STATUS(EFIAPI* GetWakeupTime)(BOOLEAN* Enabled, BOOLEAN* Pending, EFI_TIME* Time);
  EFI_STATUS(EFIAPI* SetWakeupTime)(BOOLEAN Enable, EFI_TIME* Time);
  // Callable only after ExitBootServices, and once per boot. The caller passes on the descriptor
  // size and version that GetMemoryMap reported.
  EFI_STATUS(EFIAPI* SetVirtualAddressMap)(UINTN MemoryMapSize, UINTN DescriptorSize, UINT32 DescriptorVersion,
                                           EFI_MEMORY_DESCRIPTOR* VirtualMap);
  EFI_STATUS(EFIAPI* ConvertPointer)(UINTN DebugDisposition, VOID** Address);
  // DataSize is in and out: when the buffer is too small, the call fails with EFI_BUFFER_TOO_SMALL
  // and stores the size needed.
  EFI_STATUS(EFIAPI* GetVariable)(const CHAR16* VariableName, const EFI_GUID* VendorGuid, UINT32* Attributes,
                                  UINTN* DataSize, VOID* Data);
  // Walks the names by taking the previous name and GUID as input, so both buffers must keep their
  // contents between calls. An empty name starts the walk.
  EFI_STATUS(EFIAPI* GetNextVariableName)(UINTN* VariableNameSize, CHAR16* VariableName, EFI_GUID* VendorGuid);
  // A DataSize of 0 without the append attribute deletes the variable.
  EFI_STATUS(EFIAPI* SetVariable)(const CHAR16* VariableName, const EFI_GUID* VendorGuid, UINT32 Attributes,
                                  UINTN DataSize, const VOID* Data);
  EFI_STATUS(EFIAPI* GetNextHighMonotonicCount)(UINT32* HighCount);
  VOID(EFIAPI* ResetSystem)(EFI_RESET_TYPE ResetType, EFI_STATUS ResetStatus, UINTN DataSize, const VOID* ResetData);
  EFI_STATUS(EFIAPI* UpdateCapsule)(EFI_CAPSULE_HEADER** CapsuleHeaderArray, UINTN CapsuleCount,
                                    EFI_PHYSICAL_ADDRESS ScatterGatherList);
  EFI_STATUS(EFIAPI* QueryCapsuleCapabilities)(EFI_CAPSULE_HEADER** CapsuleHeaderArray, UINTN CapsuleCount,
                                               UINT64* MaximumCapsuleSize, EFI_RESET_TYPE* ResetType);
  EFI_STATUS(EFIAPI* QueryVariableInfo)(UINT32 Attributes, UINT64* MaximumVariableStorageSize,
                                        UINT64* RemainingVariableStorageSize, UINT64* MaximumVariableSize);
};
// 24 bytes of header and 14 pointers of 8 bytes: 24 + 112 = 136.
static_assert(sizeof(EFI_RUNTIME_SERVICES) == 136);
inline constexpr UINT64 EFI_RUNTIME_SERVICES_SIGNATURE = Signature64('R', 'U', 'N', 'T', 'S', 'E', 'R', 'V');

// The same slot-order rule holds here as for EFI_RUNTIME_SERVICES.
struct EFI_BOOT_SERVICES {
  EFI_TABLE_HEADER Hdr;
  // Returns the previous level, which has to go back through RestoreTPL on each way out of the
  // raised section.
  EFI_TPL(EFIAPI* RaiseTPL)(EFI_TPL NewTpl);
  VOID(EFIAPI* RestoreTPL)(EFI_TPL OldTpl);
  EFI_STATUS(EFIAPI* AllocatePages)(EFI_ALLOCATE_TYPE Type, EFI_MEMORY_TYPE MemoryType, UINTN Pages,
                                    EFI_PHYSICAL_ADDRESS* Memory);
  EFI_STATUS(EFIAPI* FreePages)(EFI_PHYSICAL_ADDRESS Memory, UINTN Pages);
  // MapKey names this state of the map. An allocation or a free in between makes the key stale,
  // and ExitBootServices then refuses it.
  EFI_STATUS(EFIAPI* GetMemoryMap)(UINTN* MemoryMapSize, EFI_MEMORY_DESCRIPTOR* MemoryMap, UINTN* MapKey,
                                   UINTN* DescriptorSize, UINT32* DescriptorVersion);
  EFI_STATUS(EFIAPI* AllocatePool)(EFI_MEMORY_TYPE PoolType, UINTN Size, VOID** Buffer);
  EFI_STATUS(EFIAPI* FreePool)(VOID* Buffer);
  EFI_STATUS(EFIAPI* CreateEvent)(UINT32 Type, EFI_TPL NotifyTpl, EFI_EVENT_NOTIFY NotifyFunction,
                                  VOID* NotifyContext, EFI_EVENT* Event);
  EFI_STATUS(EFIAPI* SetTimer)(EFI_EVENT Event, EFI_TIMER_DELAY Type, UINT64 TriggerTime);
  EFI_STATUS(EFIAPI* WaitForEvent)(UINTN NumberOfEvents, EFI_EVENT* Event, UINTN* Index);
  EFI_STATUS(EFIAPI* SignalEvent)(EFI_EVENT Event);
  EFI_STATUS(EFIAPI* CloseEvent)(EFI_EVENT Event);
  EFI_STATUS(EFIAPI* CheckEvent)(EFI_EVENT Event);
  EFI_STATUS(EFIAPI* InstallProtocolInterface)(EFI_HANDLE* Handle, const EFI_GUID* Protocol,
                                               EFI_INTERFACE_TYPE InterfaceType, VOID* Interface);
  EFI_STATUS(EFIAPI* ReinstallProtocolInterface)(EFI_HANDLE Handle, const EFI_GUID* Protocol, VOID* OldInterface,
                                                 VOID* NewInterface);
  EFI_STATUS(EFIAPI* UninstallProtocolInterface)(EFI_HANDLE Handle, const EFI_GUID* Protocol, VOID* Interface);
  EFI_STATUS(EFIAPI* HandleProtocol)(EFI_HANDLE Handle, const EFI_GUID* Protocol, VOID** Interface);
  // Holds a place in the table; without it each later slot would move by 8 bytes.
  VOID* Reserved;
  EFI_STATUS(EFIAPI* RegisterProtocolNotify)(const EFI_GUID* Protocol, EFI_EVENT Event, VOID** Registration);
  EFI_STATUS(EFIAPI* LocateHandle)(EFI_LOCATE_SEARCH_TYPE SearchType, const EFI_GUID* Protocol, VOID* SearchKey,
                                   UINTN* BufferSize, EFI_HANDLE* Buffer);
  EFI_STATUS(EFIAPI* LocateDevicePath)(const EFI_GUID* Protocol, EFI_DEVICE_PATH_PROTOCOL** DevicePath,
                                       EFI_HANDLE* Device);
  EFI_STATUS(EFIAPI* InstallConfigurationTable)(const EFI_GUID* Guid, VOID* Table);
  EFI_STATUS(EFIAPI* LoadImage)(BOOLEAN BootPolicy, EFI_HANDLE ParentImageHandle, EFI_DEVICE_PATH_PROTOCOL* DevicePath,
                                VOID* SourceBuffer, UINTN SourceSize, EFI_HANDLE* ImageHandle);
  EFI_STATUS(EFIAPI* StartImage)(EFI_HANDLE ImageHandle, UINTN* ExitDataSize, CHAR16** ExitData);
  EFI_STATUS(EFIAPI* Exit)(EFI_HANDLE ImageHandle, EFI_STATUS ExitStatus, UINTN ExitDataSize, CHAR16* ExitData);
  EFI_STATUS(EFIAPI* UnloadImage)(EFI_HANDLE ImageHandle);
  // Takes the key of the latest GetMemoryMap call. After a failure the map has to be fetched again
  // before another try.
  EFI_STATUS(EFIAPI* ExitBootServices)(EFI_HANDLE ImageHandle, UINTN MapKey);
  EFI_STATUS(EFIAPI* GetNextMonotonicCount)(UINT64* Count);
  EFI_STATUS(EFIAPI* Stall)(UINTN Microseconds);
  EFI_STATUS(EFIAPI* SetWatchdogTimer)(UINTN Timeout, UINT64 WatchdogCode, UINTN DataSize, const CHAR16* WatchdogData);
  EFI_STATUS(EFIAPI* ConnectController)(EFI_HANDLE ControllerHandle, EFI_HANDLE* DriverImageHandle,
                                        EFI_DEVICE_PATH_PROTOCOL* RemainingDevicePath, BOOLEAN Recursive);
  EFI_STATUS(EFIAPI* DisconnectController)(EFI_HANDLE ControllerHandle, EFI_HANDLE DriverImageHandle,
                                           EFI_HANDLE ChildHandle);
  EFI_STATUS(EFIAPI* OpenProtocol)(EFI_HANDLE Handle, const EFI_GUID* Protocol, VOID** Interface,
                                   EFI_HANDLE AgentHandle, EFI_HANDLE ControllerHandle, UINT32 Attributes);
  EFI_STATUS(EFIAPI* CloseProtocol)(EFI_HANDLE Handle, const EFI_GUID* Protocol, EFI_HANDLE AgentHandle,
                                    EFI_HANDLE ControllerHandle);
  EFI_STATUS(EFIAPI* OpenProtocolInformation)(EFI_HANDLE Handle, const EFI_GUID* Protocol,
                                              EFI_OPEN_PROTOCOL_INFORMATION_ENTRY** EntryBuffer, UINTN* EntryCount);
  EFI_STATUS(EFIAPI* ProtocolsPerHandle)(EFI_HANDLE Handle, EFI_GUID*** ProtocolBuffer, UINTN* ProtocolBufferCount);
  // The handle array is allocated from pool by the firmware and freed by the caller, unlike
  // LocateHandle, which fills a buffer the caller brings.
  EFI_STATUS(EFIAPI* LocateHandleBuffer)(EFI_LOCATE_SEARCH_TYPE SearchType, const EFI_GUID* Protocol,
                                         VOID* SearchKey, UINTN* NoHandles, EFI_HANDLE** Buffer);
  EFI_STATUS(EFIAPI* LocateProtocol)(const EFI_GUID* Protocol, VOID* Registration, VOID** Interface);
  // Variadic: (GUID*, interface) pairs ended by a null pointer (pass nullptr, never 0).
  EFI_STATUS(EFIAPI* InstallMultipleProtocolInterfaces)(EFI_HANDLE* Handle, ...);
  // Takes the handle by value, where the install call takes a pointer, and needs the same null
  // terminator after its pairs.
  EFI_STATUS(EFIAPI* UninstallMultipleProtocolInterfaces)(EFI_HANDLE Handle, ...);
  EFI_STATUS(EFIAPI* CalculateCrc32)(const VOID* Data, UINTN DataSize, UINT32* Crc32);
  VOID(EFIAPI* CopyMem)(VOID* Destination, const VOID* Source, UINTN Length);
  VOID(EFIAPI* SetMem)(VOID* Buffer, UINTN Size, UINT8 Value);
  EFI_STATUS(EFIAPI* CreateEventEx)(UINT32 Type, EFI_TPL NotifyTpl, EFI_EVENT_NOTIFY NotifyFunction,
                                    const VOID* NotifyContext, const EFI_GUID* EventGroup, EFI_EVENT* Event);
};
// 0x178 is 376 bytes: the 24-byte header and 44 slots of 8.
static_assert(sizeof(EFI_BOOT_SERVICES) == 0x178);
// Pins a slot deep in the table: 37 slots come before it, and 24 + 37 * 8 = 320 = 0x140. A missing
// or extra slot above breaks the build here.
static_assert(offsetof(EFI_BOOT_SERVICES, LocateProtocol) == 0x140);
inline constexpr UINT64 EFI_BOOT_SERVICES_SIGNATURE = Signature64('B', 'O', 'O', 'T', 'S', 'E', 'R', 'V');

struct EFI_CONFIGURATION_TABLE {
  EFI_GUID VendorGuid;
  VOID* VendorTable;
};
static_assert(sizeof(EFI_CONFIGURATION_TABLE) == 24);

// The firmware may replace entries while boot services run, and ExitBootServices clears the
// console and boot services pointers.
struct EFI_SYSTEM_TABLE {
  EFI_TABLE_HEADER Hdr;
  CHAR16* FirmwareVendor;
  // Four bytes of padding follow so that the next handle is 8-byte aligned at offset 40.
  UINT32 FirmwareRevision;
  EFI_HANDLE ConsoleInHandle;
  EFI_SIMPLE_TEXT_INPUT_PROTOCOL* ConIn;
  EFI_HANDLE ConsoleOutHandle;
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* ConOut;
  EFI_HANDLE StandardErrorHandle;
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* StdErr;
  EFI_RUNTIME_SERVICES* RuntimeServices;
  EFI_BOOT_SERVICES* BootServices;
  // Length of the ConfigurationTable array, which is searched by VendorGuid.
  UINTN NumberOfTableEntries;
  EFI_CONFIGURATION_TABLE* ConfigurationTable;
};
static_assert(sizeof(EFI_SYSTEM_TABLE) == 120);
static_assert(offsetof(EFI_SYSTEM_TABLE, ConOut) == 64);
static_assert(offsetof(EFI_SYSTEM_TABLE, BootServices) == 96);
inline constexpr UINT64 EFI_SYSTEM_TABLE_SIGNATURE = Signature64('I', 'B', 'I', ' ', 'S', 'Y', 'S', 'T');
// The high half is the major version and the low half ten times the minor one plus any tenths: 2 *
// 65536 + 100 = 0x00020064.
inline constexpr UINT32 EFI_SYSTEM_TABLE_REVISION = (2 << 16) | 100;  // 2.10

using EFI_IMAGE_ENTRY_POINT = EFI_STATUS(EFIAPI*)(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable);
using EFI_IMAGE_UNLOAD = EFI_STATUS(EFIAPI*)(EFI_HANDLE ImageHandle);
