/*
 * Runs the file helpers over real files, in a temporary host directory added as a volume, and over
 * a directory record in memory that answers the protocol calls itself. The record brings about
 * what is awkward on disk: failing information, very long names and a directory without a single
 * entry. Whole walks go through one routine, which also checks that the entry buffer is gone at
 * the end. The fixture closes the handles opened through it and then expects none to be left in
 * the storage.
 */
#include "support/uefi/FileHandle.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "emu/storage/Storage.h"
#include "support/uefi/testing/BenchFixture.h"

namespace {

using uefitest::BenchTest;


// A directory served by the test itself: one entry per Read, EFI_BUFFER_TOO_SMALL with the
// size needed (and no advance) when the buffer is short, 0 bytes at the end.
struct FakeDirectory {
  EFI_FILE_PROTOCOL protocol{};  // first, so the protocol pointer is the record's
  std::vector<std::u16string> names;
  size_t next = 0;
  bool infoFails = false;
  UINT64 attribute = EFI_FILE_DIRECTORY;
  std::u16string infoName = u"dir";

  // Holds only for a protocol inside a FakeDirectory; the offset check after the struct guards the
  // cast.
  static FakeDirectory* Of(EFI_FILE_PROTOCOL* p) { return reinterpret_cast<FakeDirectory*>(p); }

  static std::vector<UINT8> InfoRecord(const std::u16string& name, UINT64 attribute) {
    // The fixed part, then the name with its zero. A name of 300 characters adds 301 * 2 = 602
    // bytes, more than the 261 * 2 = 522 that DirectoryEntryBufferSize leaves for it.
    std::vector<UINT8> record(SIZE_OF_EFI_FILE_INFO + (name.size() + 1) * 2, 0);
    auto* info = reinterpret_cast<EFI_FILE_INFO*>(record.data());
    info->Size = record.size();
    info->FileSize = 1234;
    info->Attribute = attribute;
    std::memcpy(record.data() + SIZE_OF_EFI_FILE_INFO, name.c_str(), (name.size() + 1) * 2);
    return record;
  }
  static EFI_STATUS Give(const std::vector<UINT8>& record, UINTN* size, VOID* buffer) {
    if (*size < record.size()) {
      *size = record.size();
      return EFI_BUFFER_TOO_SMALL;
    }
    std::memcpy(buffer, record.data(), record.size());
    *size = record.size();
    return EFI_SUCCESS;
  }
  static EFI_STATUS EFIAPI Read(EFI_FILE_PROTOCOL* This, UINTN* size, VOID* buffer) {
    FakeDirectory* d = Of(This);
    // Success with zero bytes is the end, which the walk functions turn into EFI_NOT_FOUND for the
    // first entry and *NoMore later.
    if (d->next == d->names.size()) {
      *size = 0;
      return EFI_SUCCESS;
    }
    EFI_STATUS status = Give(InfoRecord(d->names[d->next], 0), size, buffer);
    // Moves on only once the entry was handed over. If a short buffer advanced it too, the retry
    // with a larger one would get the following entry and the long name would be lost.
    if (!EFI_ERROR(status)) ++d->next;
    return status;
  }
  // DirectoryFirstEntry rewinds to 0 before its first read, which is also what lets one record be
  // walked again after its names were replaced.
  static EFI_STATUS EFIAPI SetPosition(EFI_FILE_PROTOCOL* This, UINT64 position) {
    if (position != 0) return EFI_UNSUPPORTED;
    Of(This)->next = 0;
    return EFI_SUCCESS;
  }
  static EFI_STATUS EFIAPI GetInfo(EFI_FILE_PROTOCOL* This, const EFI_GUID*, UINTN* size, VOID* buffer) {
    if (Of(This)->infoFails) return EFI_DEVICE_ERROR;
    return Give(InfoRecord(Of(This)->infoName, Of(This)->attribute), size, buffer);
  }

  // Only the calls that the walk and the information helpers make are filled in. The others stay
  // NULL, so the record must not be given to FileClose or FileFlush.
  FakeDirectory() {
    protocol.Revision = EFI_FILE_PROTOCOL_REVISION;
    protocol.Read = Read;
    protocol.SetPosition = SetPosition;
    protocol.GetInfo = GetInfo;
  }
};
static_assert(offsetof(FakeDirectory, protocol) == 0);

// Collects the names of a whole walk.
EFI_STATUS Walk(EFI_FILE_PROTOCOL* directory, std::vector<std::u16string>* names) {
  EFI_FILE_INFO* entry = nullptr;
  EFI_STATUS status = DirectoryFirstEntry(directory, &entry);
  if (EFI_ERROR(status)) {
    EXPECT_EQ(entry, nullptr);
    return status;
  }
  BOOLEAN noMore = FALSE;
  while (!noMore) {
    // The name is copied before the next step, which overwrites, replaces or frees the buffer.
    names->push_back(entry->FileName);
    status = DirectoryNextEntry(directory, &entry, &noMore);
    if (EFI_ERROR(status)) {
      PoolFree(entry);
      return status;
    }
  }
  EXPECT_EQ(entry, nullptr);  // the walk released its buffer
  return EFI_SUCCESS;
}

class FileHandleHelpers : public BenchTest {
 protected:
  void SetUp() override {
    BenchTest::SetUp();
    // An array and not a pointer to the literal, because mkdtemp writes the chosen name over the
    // X's.
    char pattern[] = "/tmp/uefi-filehandle-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    std::filesystem::create_directory(dir_ / "three");
    for (const char* name : {"a.txt", "b.txt", "c.txt"}) std::ofstream(dir_ / "three" / name) << "abc";
    std::filesystem::create_directory(dir_ / "empty");
    std::ofstream(dir_ / "plain.bin") << std::string(777, 'x');

    EFI_HANDLE volume = emu::AddVolume(dir_.string());
    VOID* fs = nullptr;
    ASSERT_EQ(Bs()->HandleProtocol(volume, &EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID, &fs), EFI_SUCCESS);
    auto* sfs = static_cast<EFI_SIMPLE_FILE_SYSTEM_PROTOCOL*>(fs);
    ASSERT_EQ(sfs->OpenVolume(sfs, &root_), EFI_SUCCESS);
  }
  // Files go first, then the root, and only then the storage, which counts the handles still open;
  // the host directory is removed when nothing uses it.
  void TearDown() override {
    for (EFI_FILE_PROTOCOL* f : open_) FileClose(f);
    FileClose(root_);
    EXPECT_EQ(emu::ShutdownStorage(), 0u) << "file handles left open";
    BenchTest::TearDown();
    std::filesystem::remove_all(dir_);
  }
  EFI_FILE_PROTOCOL* Open(const CHAR16* name) {
    EFI_FILE_PROTOCOL* f = nullptr;
    EXPECT_EQ(root_->Open(root_, &f, name, EFI_FILE_MODE_READ, 0), EFI_SUCCESS);
    if (f != nullptr) open_.push_back(f);
    return f;
  }

  std::filesystem::path dir_;
  EFI_FILE_PROTOCOL* root_ = nullptr;
  std::vector<EFI_FILE_PROTOCOL*> open_;
};

TEST_F(FileHandleHelpers, WalkOverThreeEntriesEndsWithTheFlagAndTheBufferReleased) {
  std::vector<std::u16string> names;
  ASSERT_EQ(Walk(Open(u"three"), &names), EFI_SUCCESS);
  std::set<std::u16string> files;
  for (const auto& n : names)
    if (n != u"." && n != u"..") files.insert(n);
  EXPECT_EQ(files, (std::set<std::u16string>{u"a.txt", u"b.txt", u"c.txt"}));
}

TEST_F(FileHandleHelpers, EmptyDirectoryAndPlainFileGiveNotFound) {
  FakeDirectory empty;
  EFI_FILE_INFO* entry = reinterpret_cast<EFI_FILE_INFO*>(1);
  // The record passes the directory test and then gives no entry, so this status comes from the
  // read; for plain.bin below the directory test itself gives it.
  EXPECT_EQ(DirectoryFirstEntry(&empty.protocol, &entry), EFI_NOT_FOUND);
  EXPECT_EQ(entry, nullptr);

  entry = reinterpret_cast<EFI_FILE_INFO*>(1);
  EXPECT_EQ(DirectoryFirstEntry(Open(u"plain.bin"), &entry), EFI_NOT_FOUND);
  EXPECT_EQ(entry, nullptr);
  EXPECT_EQ(FileIsDirectory(Open(u"plain.bin")), EFI_NOT_FOUND);
  EXPECT_EQ(FileIsDirectory(Open(u"empty")), EFI_SUCCESS);
}

TEST_F(FileHandleHelpers, LongNameInTheMiddleDoesNotEndTheWalk) {
  FakeDirectory directory;
  std::u16string longName(300, u'n');
  directory.names = {u"first", longName, u"last"};
  std::vector<std::u16string> names;
  ASSERT_EQ(Walk(&directory.protocol, &names), EFI_SUCCESS);
  EXPECT_EQ(names, directory.names);

  directory.names = {longName};  // as the very first entry too
  names.clear();
  // The larger buffer now comes from inside DirectoryFirstEntry. The rewind matters as well: the
  // walk before left next at 3, past the one entry there is now.
  ASSERT_EQ(Walk(&directory.protocol, &names), EFI_SUCCESS);
  EXPECT_EQ(names, directory.names);

  // Without memory for the larger buffer the walk stops with a status, nothing leaked.
  directory.names = {u"first", longName};
  EFI_FILE_INFO* entry = nullptr;
  ASSERT_EQ(DirectoryFirstEntry(&directory.protocol, &entry), EFI_SUCCESS);
  BOOLEAN noMore = FALSE;
  // Armed after the first entry, whose call allocates too, so that the larger buffer is what
  // fails. The old buffer is freed only once a larger one is filled, hence entry is still valid.
  emu::FailNthAllocation(1);
  EXPECT_EQ(DirectoryNextEntry(&directory.protocol, &entry, &noMore), EFI_OUT_OF_RESOURCES);
  ASSERT_NE(entry, nullptr);
  PoolFree(entry);
}

TEST_F(FileHandleHelpers, SizeAndInformation) {
  UINT64 size = 0;
  ASSERT_EQ(FileSizeOf(Open(u"plain.bin"), &size), EFI_SUCCESS);
  EXPECT_EQ(size, 777u);
  EFI_FILE_INFO* info = FileInfoOf(Open(u"plain.bin"));
  ASSERT_NE(info, nullptr);
  EXPECT_EQ(std::u16string(info->FileName), u"plain.bin");
  PoolFree(info);

  FakeDirectory broken;
  // One failure, three answers: FileInfoOf gives NULL, FileSizeOf makes EFI_DEVICE_ERROR of that,
  // and FileIsDirectory gives EFI_INVALID_PARAMETER, since it tells only a lack of memory apart.
  broken.infoFails = true;
  EXPECT_EQ(FileSizeOf(&broken.protocol, &size), EFI_DEVICE_ERROR);
  EXPECT_EQ(FileInfoOf(&broken.protocol), nullptr);
  EXPECT_EQ(FileIsDirectory(&broken.protocol), EFI_INVALID_PARAMETER);

  emu::FailNthAllocation(1);
  EXPECT_EQ(FileInfoOf(Open(u"plain.bin")), nullptr);
  // Without memory for the information a directory is not taken for a file: the walk that
  // asks says it ran out.
  emu::FailNthAllocation(1);
  EXPECT_EQ(FileIsDirectory(Open(u"three")), EFI_OUT_OF_RESOURCES);
  EFI_FILE_INFO* entry = nullptr;
  // What fails is the memory for the information, which the directory test needs before the entry
  // buffer is allocated.
  emu::FailNthAllocation(1);
  EXPECT_EQ(DirectoryFirstEntry(Open(u"three"), &entry), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(entry, nullptr);

  // A name longer than the usual room is asked for again and comes whole.
  FakeDirectory longName;
  longName.infoName = std::u16string(400, u'n');
  info = FileInfoOf(&longName.protocol);
  ASSERT_NE(info, nullptr);
  EXPECT_EQ(std::u16string(info->FileName), longName.infoName);
  PoolFree(info);
}

TEST_F(FileHandleHelpers, ReadWritePositionAndFlushPassThrough) {
  EFI_FILE_PROTOCOL* file = nullptr;
  // Opened directly and not with Open: it needs write access, and the test closes it itself, so it
  // must not be in open_ as well.
  ASSERT_EQ(root_->Open(root_, &file, u"new.txt", EFI_FILE_MODE_READ | EFI_FILE_MODE_WRITE | EFI_FILE_MODE_CREATE, 0),
            EFI_SUCCESS);
  char text[] = "hello";
  UINTN n = 5;
  ASSERT_EQ(FileWrite(file, &n, text), EFI_SUCCESS);
  EXPECT_EQ(FileFlush(file), EFI_SUCCESS);
  UINT64 position = 0;
  ASSERT_EQ(FilePositionGet(file, &position), EFI_SUCCESS);
  EXPECT_EQ(position, 5u);
  ASSERT_EQ(FilePositionSet(file, 1), EFI_SUCCESS);
  char back[8] = {};
  // The size is both input and output, so it is set again: room for 8 bytes, of which the 4 after
  // position 1 are filled.
  n = sizeof(back);
  ASSERT_EQ(FileRead(file, &n, back), EFI_SUCCESS);
  EXPECT_EQ(std::string(back, n), "ello");

  EFI_FILE_INFO* info = FileInfoOf(file);
  ASSERT_NE(info, nullptr);
  info->Attribute |= EFI_FILE_READ_ONLY;
  EXPECT_EQ(FileInfoSet(file, info), EFI_SUCCESS);
  PoolFree(info);
  EXPECT_EQ(FileClose(file), EFI_SUCCESS);
  EXPECT_TRUE(std::filesystem::exists(dir_ / "new.txt"));
}

TEST_F(FileHandleHelpers, NullHandlesAreRefused) {
  UINT64 position = 0, size = 0;
  UINTN n = 0;
  char byte = 0;
  EFI_FILE_INFO* entry = nullptr;
  BOOLEAN noMore = FALSE;
  // The initializers run from left to right, and entry stays NULL throughout, because the refused
  // DirectoryFirstEntry calls return before writing to it; the last call relies on that. Where the
  // handle is a valid one, the other argument is what gets refused.
  const EFI_STATUS results[] = {
      FileFlush(nullptr),
      FilePositionGet(nullptr, &position),
      FilePositionGet(Open(u"plain.bin"), nullptr),
      FilePositionSet(nullptr, 0),
      FileDelete(nullptr),
      FileClose(nullptr),
      FileWrite(nullptr, &n, &byte),
      FileRead(nullptr, &n, &byte),
      FileInfoSet(nullptr, nullptr),
      FileInfoSet(Open(u"plain.bin"), nullptr),
      FileSizeOf(nullptr, &size),
      FileSizeOf(Open(u"plain.bin"), nullptr),
      FileIsDirectory(nullptr),
      DirectoryFirstEntry(nullptr, &entry),
      DirectoryFirstEntry(Open(u"three"), nullptr),
      DirectoryNextEntry(nullptr, &entry, &noMore),
      DirectoryNextEntry(Open(u"three"), &entry, &noMore),  // no buffer from a first entry
  };
  for (size_t i = 0; i < std::size(results); ++i) EXPECT_EQ(results[i], EFI_INVALID_PARAMETER) << "call " << i;
  EXPECT_EQ(FileInfoOf(nullptr), nullptr);
}

}  // namespace
