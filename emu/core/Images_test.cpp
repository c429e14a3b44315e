// Images: a shared-object image loaded inside itself keeps its own globals; malformed files,
// policy refusals, Exit data and per-image accounting.
#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>

#include "emu/core/testimages/CounterSink.h"
#include "emu/core/testing/MachineTest.h"
#include "uefi/Protocol/LoadedImage.h"
#include "uefi/Protocol/SimpleFileSystem.h"

namespace emu::testing {
namespace {

const char kCounter[] = FW_IMAGE_DIR "/emu_core_counter.so";

struct Report {
  UINT32 count;
  EFI_HANDLE image;
  EFI_HANDLE parent;
  std::u16string options;
};
// Filled by Record while images run and emptied in SetUp, so the order of entries is the order in
// which the copies reported.
std::vector<Report> reports;

// Looks up the parent and options during the report, while the image is still loaded. The options
// are copied into a string because an application's loaded-image record is gone once it returns.
VOID EFIAPI Record(COUNTER_SINK_PROTOCOL*, UINT32 count, EFI_HANDLE image) {
  EFI_LOADED_IMAGE_PROTOCOL* li = nullptr;
  Report r{count, image, nullptr, {}};
  if (BootServices()->HandleProtocol(image, &EFI_LOADED_IMAGE_PROTOCOL_GUID, reinterpret_cast<void**>(&li)) ==
      EFI_SUCCESS) {
    r.parent = li->ParentHandle;
    if (li->LoadOptions) r.options = static_cast<const char16_t*>(li->LoadOptions);
  }
  reports.push_back(r);
}

// A volume holding one file, \EFI\counter.so.
struct OneFileVolume {
  // Has to be set before the volume is used, as GetInfo and Read go through it.
  static inline const std::vector<char>* data;
  static inline std::u16string lastName;
  static EFI_STATUS EFIAPI OpenVolume(EFI_SIMPLE_FILE_SYSTEM_PROTOCOL*, EFI_FILE_PROTOCOL** root) {
    *root = &dir;
    return EFI_SUCCESS;
  }
  static EFI_STATUS EFIAPI Open(EFI_FILE_PROTOCOL*, EFI_FILE_PROTOCOL** out, const CHAR16* name, UINT64, UINT64) {
    // Stored before the comparison, so a test can see the name asked for even when the open fails.
    lastName = name;
    if (lastName != u"\\EFI\\counter.so") return EFI_NOT_FOUND;
    *out = &file;
    return EFI_SUCCESS;
  }
  static EFI_STATUS EFIAPI Close(EFI_FILE_PROTOCOL*) { return EFI_SUCCESS; }
  static EFI_STATUS EFIAPI GetInfo(EFI_FILE_PROTOCOL*, const EFI_GUID* type, UINTN* size, VOID* buffer) {
    // The fixed part plus the terminator of an empty name. A call with size 0 gets this value and
    // EFI_BUFFER_TOO_SMALL, which is the answer ReadFromVolume expects first.
    const UINTN need = SIZE_OF_EFI_FILE_INFO + 2;
    if (!(*type == EFI_FILE_INFO_ID)) return EFI_UNSUPPORTED;
    if (*size < need) {
      *size = need;
      return EFI_BUFFER_TOO_SMALL;
    }
    auto* info = static_cast<EFI_FILE_INFO*>(buffer);
    *info = {};
    info->Size = need;
    // The other fields stay zero, so Attribute has no directory bit and the loader accepts this as
    // a file.
    info->FileSize = data->size();
    *size = need;
    return EFI_SUCCESS;
  }
  // Keeps no position: each call starts at the first byte, which is enough for a loader that reads
  // the file in one go.
  static EFI_STATUS EFIAPI Read(EFI_FILE_PROTOCOL*, UINTN* size, VOID* buffer) {
    *size = std::min<UINTN>(*size, data->size());
    std::memcpy(buffer, data->data(), *size);
    return EFI_SUCCESS;
  }
  // The initialisers follow the protocol's member order. The fifth, Read, is null here, and the
  // volume test sets it on file before loading.
  static inline EFI_FILE_PROTOCOL dir{EFI_FILE_PROTOCOL_REVISION, Open, Close, nullptr, nullptr, nullptr, nullptr,
                                      nullptr, GetInfo, nullptr, nullptr};
  static inline EFI_FILE_PROTOCOL file = dir;
  static inline EFI_SIMPLE_FILE_SYSTEM_PROTOCOL fs{EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_REVISION, OpenVolume};
};

// Reads the counter image into memory and publishes a sink that the loaded copies report to. The
// sink points into file, so a test must not resize that vector.
class ImagesTest : public MachineTest {
 protected:
  void SetUp() override {
    MachineTest::SetUp();
    std::ifstream in(kCounter, std::ios::binary);
    file.assign(std::istreambuf_iterator<char>(in), {});
    ASSERT_FALSE(file.empty()) << kCounter;
    sink.ImageData = file.data();
    sink.ImageSize = file.size();
    sink.Report = Record;
    reports.clear();
    EFI_HANDLE h = nullptr;
    ASSERT_EQ(bs->InstallProtocolInterface(&h, &COUNTER_SINK_PROTOCOL_GUID, EFI_NATIVE_INTERFACE, &sink), EFI_SUCCESS);
  }

  // Loads from memory without a device path, with the bench as parent.
  EFI_STATUS Load(EFI_HANDLE* image) {
    return bs->LoadImage(FALSE, BenchImageHandle(), nullptr, file.data(), file.size(), image);
  }

  // Counts handles carrying the loaded-image protocol. The bench's own remains when all test
  // images are gone, so the tests expect 1 then.
  size_t ImageHandles() {
    UINTN n = 0;
    EFI_HANDLE* all = nullptr;
    if (bs->LocateHandleBuffer(ByProtocol, &EFI_LOADED_IMAGE_PROTOCOL_GUID, nullptr, &n, &all) == EFI_SUCCESS)
      bs->FreePool(all);
    return n;
  }

  std::vector<char> file;
  COUNTER_SINK_PROTOCOL sink{};
};

// Two nested levels make three copies. If they shared globals, the counter would climb past 1 in
// the later reports.
TEST_F(ImagesTest, ACopyStartedInsideItselfHasItsOwnGlobals) {
  sink.NestLevels = 2;
  EFI_HANDLE image = nullptr;
  ASSERT_EQ(Load(&image), EFI_SUCCESS);
  ASSERT_EQ(bs->StartImage(image, nullptr, nullptr), EFI_SUCCESS);
  ASSERT_EQ(reports.size(), 3u);
  for (const Report& r : reports) EXPECT_EQ(r.count, 1u);
  // Innermost first; each one's parent is the copy that loaded it.
  EXPECT_EQ(reports[2].image, image);
  EXPECT_EQ(reports[1].parent, image);
  EXPECT_EQ(reports[0].parent, reports[1].image);
  // Applications are unloaded after they return.
  EXPECT_EQ(ImageHandles(), 1u);
  // The handle no longer has an image after the unload, so this is a bad parameter rather than a
  // second run.
  EXPECT_EQ(bs->StartImage(image, nullptr, nullptr), EFI_INVALID_PARAMETER);
}

TEST_F(ImagesTest, LoadsFromAFileOnAVolumeByDevicePath) {
  OneFileVolume::data = &file;
  OneFileVolume::file.Read = OneFileVolume::Read;
  auto volumePath = PathBuilder().Pci(1, 0).Build();
  EFI_HANDLE volume = nullptr;
  ASSERT_EQ(bs->InstallMultipleProtocolInterfaces(&volume, &EFI_DEVICE_PATH_PROTOCOL_GUID, volumePath.data(),
                                                  &EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID, &OneFileVolume::fs, nullptr),
            EFI_SUCCESS);
  // The name is split over two nodes, so the load also depends on FileNameOf putting a backslash
  // between them.
  auto path = PathBuilder().Pci(1, 0).File(u"\\EFI").File(u"counter.so").Build();
  EFI_HANDLE image = nullptr;
  ASSERT_EQ(bs->LoadImage(FALSE, BenchImageHandle(), AsPath(path), nullptr, 0, &image), EFI_SUCCESS);
  EXPECT_EQ(OneFileVolume::lastName, u"\\EFI\\counter.so");
  EFI_LOADED_IMAGE_PROTOCOL* li = nullptr;
  ASSERT_EQ(bs->HandleProtocol(image, &EFI_LOADED_IMAGE_PROTOCOL_GUID, reinterpret_cast<void**>(&li)), EFI_SUCCESS);
  EXPECT_EQ(li->DeviceHandle, volume);
  ASSERT_NE(li->FilePath, nullptr);
  EXPECT_EQ(li->FilePath->SubType, MEDIA_FILEPATH_DP);
  void* full = nullptr;
  ASSERT_EQ(bs->HandleProtocol(image, &EFI_LOADED_IMAGE_DEVICE_PATH_PROTOCOL_GUID, &full), EFI_SUCCESS);
  // Compares the end node as well, since the copy gets its own.
  EXPECT_EQ(std::memcmp(full, path.data(), path.size()), 0);
  ASSERT_EQ(bs->StartImage(image, nullptr, nullptr), EFI_SUCCESS);
  EXPECT_EQ(reports.size(), 1u);

  // Here the volume is found but the open fails; in the next case no volume matches the path and
  // there is no buffer to fall back on.
  auto missing = PathBuilder().Pci(1, 0).File(u"\\nothing.efi").Build();
  EXPECT_EQ(bs->LoadImage(FALSE, BenchImageHandle(), AsPath(missing), nullptr, 0, &image), EFI_NOT_FOUND);
  auto elsewhere = PathBuilder().Pci(7, 0).File(u"\\EFI\\counter.so").Build();
  EXPECT_EQ(bs->LoadImage(FALSE, BenchImageHandle(), AsPath(elsewhere), nullptr, 0, &image), EFI_NOT_FOUND);
}

TEST_F(ImagesTest, WhatIsNotAnImageIsALoadError) {
  // The text matches neither signature, the next two pass the signature test and fail in their
  // loaders, and the lone "M" is too short to be tested for "MZ".
  const std::string garbage[] = {"hello, world", std::string("MZ") + std::string(200, '\0'),
                                 std::string("\x7f" "ELF") + std::string(200, 'x'), std::string(1, 'M')};
  for (const std::string& g : garbage) {
    EFI_HANDLE image = nullptr;
    // LoadImage takes a non-const buffer, so each case is handed over as a copy.
    std::string copy = g;
    EXPECT_EQ(bs->LoadImage(FALSE, BenchImageHandle(), nullptr, copy.data(), copy.size(), &image), EFI_LOAD_ERROR)
        << g.substr(0, 4);
    EXPECT_EQ(image, nullptr);
  }
  EFI_HANDLE image = nullptr;
  // With neither buffer nor path there is nothing to load, which is reported differently from bad
  // contents.
  EXPECT_EQ(bs->LoadImage(FALSE, BenchImageHandle(), nullptr, nullptr, 0, &image), EFI_NOT_FOUND);
  EFI_HANDLE notAnImage = NewHandle(TestGuid(300));
  EXPECT_EQ(bs->LoadImage(FALSE, notAnImage, nullptr, file.data(), file.size(), &image), EFI_INVALID_PARAMETER);
  EXPECT_EQ(bs->StartImage(notAnImage, nullptr, nullptr), EFI_INVALID_PARAMETER);
  // None of the failed loads may leave a handle behind.
  EXPECT_EQ(ImageHandles(), 1u);
}

TEST_F(ImagesTest, ExitHandsStatusAndDataToTheCaller) {
  sink.ExitStatus = EFI_ABORTED;
  EFI_HANDLE image = nullptr;
  ASSERT_EQ(Load(&image), EFI_SUCCESS);
  // Taken after the load, so the later difference comes from starting the image alone.
  const size_t mine = OutstandingAllocations(nullptr);
  UINTN size = 0;
  CHAR16* data = nullptr;
  EXPECT_EQ(bs->StartImage(image, &size, &data), EFI_ABORTED);
  ASSERT_NE(data, nullptr);
  // Three characters and the terminator, two bytes each.
  EXPECT_EQ(size, 8u);
  EXPECT_EQ(std::u16string(data), u"bye");
  // The block is the caller's now, not a leak of the image.
  EXPECT_EQ(OutstandingAllocations(nullptr), mine + 1);
  EXPECT_EQ(OutstandingAllocations(image), 0u);
  EXPECT_EQ(bs->FreePool(data), EFI_SUCCESS);
  // Exit for an image that is not running is refused; for one never started it unloads it.
  EFI_HANDLE idle = nullptr;
  ASSERT_EQ(Load(&idle), EFI_SUCCESS);
  // The image was not started, so Exit returns here instead of jumping, and the handle goes away.
  EXPECT_EQ(bs->Exit(idle, EFI_SUCCESS, 0, nullptr), EFI_SUCCESS);
  EXPECT_EQ(ImageHandles(), 1u);
}

TEST_F(ImagesTest, LeaksAreCountedPerImageAndInjectedFailuresHitOnlyIt) {
  sink.LeakAllocations = 3;
  // Announces the rule the image is about to break.
  ExpectRule("leak at exit");
  EFI_HANDLE image = nullptr;
  ASSERT_EQ(Load(&image), EFI_SUCCESS);
  ::testing::internal::CaptureStderr();
  ASSERT_EQ(bs->StartImage(image, nullptr, nullptr), EFI_SUCCESS);
  const std::string err = ::testing::internal::GetCapturedStderr();
  // The account is still readable through the handle after the image has been unloaded.
  EXPECT_EQ(OutstandingAllocations(image), 3u);
  EXPECT_NE(err.find("left 3 allocations"), std::string::npos) << err;

  EFI_HANDLE starved = nullptr;
  ASSERT_EQ(Load(&starved), EFI_SUCCESS);
  // LeakAllocations is still 3, so a count of zero afterwards shows that this image's allocations
  // failed.
  FailAllocationsOf(starved, true);
  ASSERT_EQ(bs->StartImage(starved, nullptr, nullptr), EFI_SUCCESS);
  EXPECT_EQ(OutstandingAllocations(starved), 0u);
  void* p = nullptr;
  EXPECT_EQ(bs->AllocatePool(EfiBootServicesData, 8, &p), EFI_SUCCESS);  // the bench is not starved
  bs->FreePool(p);
}

TEST_F(ImagesTest, APolicyRefusalLeavesTheImageLoadedButNotStartable) {
  SetImagePolicy([](const char*, const void*, size_t) { return EFI_SECURITY_VIOLATION; });
  EFI_HANDLE image = nullptr;
  // This error still delivers a handle, unlike the EFI_ACCESS_DENIED case below.
  EXPECT_EQ(Load(&image), EFI_SECURITY_VIOLATION);
  ASSERT_NE(image, nullptr);
  EXPECT_EQ(bs->StartImage(image, nullptr, nullptr), EFI_SECURITY_VIOLATION);
  EXPECT_TRUE(reports.empty());
  // An image that was not started needs no Unload handler. The second call finds no image on the
  // handle.
  EXPECT_EQ(bs->UnloadImage(image), EFI_SUCCESS);
  EXPECT_EQ(bs->UnloadImage(image), EFI_INVALID_PARAMETER);

  SetImagePolicy([](const char*, const void*, size_t) { return EFI_ACCESS_DENIED; });
  image = nullptr;
  EXPECT_EQ(Load(&image), EFI_ACCESS_DENIED);
  EXPECT_EQ(image, nullptr);
  // The policy is global and would otherwise apply to loads in later tests.
  SetImagePolicy(nullptr);
}

TEST_F(ImagesTest, RunImagePassesLoadOptionsAndHooksSeeTheFile) {
  // Static so that the lambda can write to it without a capture; it is reset because a static
  // keeps its value if the test is repeated.
  static size_t hookedSize;
  hookedSize = 0;
  AddImageLoadedHook([](EFI_HANDLE, const uint8_t*, size_t size) { hookedSize = size; });
  RunResult r = RunImage(kCounter, u"-v now");
  EXPECT_EQ(r.status, EFI_SUCCESS);
  EXPECT_FALSE(r.poweredOff);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].options, u"-v now");
  EXPECT_EQ(reports[0].parent, BenchImageHandle());
  // The hook is given the size of the file, not that of the mapped image.
  EXPECT_EQ(hookedSize, file.size());

  // A nonzero ExitStatus makes the image leave with exit data, which RunImage returns as a string.
  sink.ExitStatus = EFI_NOT_READY;
  r = RunImage(kCounter, u"");
  EXPECT_EQ(r.status, EFI_NOT_READY);
  EXPECT_EQ(r.exitData, u"bye");
  // The host file cannot be opened, so the error comes from the load and nothing is started.
  EXPECT_EQ(RunImage("/nonexistent/image.so", u"").status, EFI_NOT_FOUND);
}

}  // namespace
}  // namespace emu::testing
