/*
 * Drives a UEFI file system backed by a host directory through its protocol functions, and checks
 * both the returned status codes and what ends up on the host disk. For every test the fixture
 * builds a fresh scratch tree; the test may add host files, links or permissions, then mounts the
 * vol directory and works from the root handle. Fixture helpers hide the size negotiation of Read
 * and GetInfo behind vectors and strings. The open-handle count is shared state: the root counts
 * as one, Close and Delete both release a handle, and teardown fails if one is left. Tests on host
 * changes run with host notices on and off.
 */
#include "emu/storage/internal/Volume.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

namespace emu::storage {
namespace {

namespace fs = std::filesystem;

// These three combinations are the valid open modes; OpenModesAndAttributes checks that write
// without read, or create without write, is refused.
constexpr UINT64 R = EFI_FILE_MODE_READ;
constexpr UINT64 RW = EFI_FILE_MODE_READ | EFI_FILE_MODE_WRITE;
constexpr UINT64 RWC = RW | EFI_FILE_MODE_CREATE;

// Reads the host file directly, bypassing the volume, so a test sees what really reached the disk,
// NUL bytes included. A missing file gives an empty string, the same as an empty file, so absence
// is checked with fs::exists instead.
std::string Slurp(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// The temporary stream is closed at the end of the statement, so the data is in the file before
// the next line runs. An existing file is replaced.
void Put(const fs::path& p, const std::string& data) { std::ofstream(p, std::ios::binary) << data; }

// A scratch tree: <top>/vol is the volume, <top>/outside is what it must never reach.
class VolumeTest : public ::testing::Test {
 protected:
  // Does not mount: tests first add whatever the volume should find on the host, then call Mount
  // themselves.
  void SetUp() override {
    // mkdtemp writes the chosen name over the X characters, so this must be a writable array and
    // not a pointer to a literal.
    char tmpl[] = "/tmp/emu-storage-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    top_ = tmpl;
    dir_ = top_ / "vol";
    fs::create_directories(dir_ / "Sub");
    fs::create_directories(top_ / "outside");
    Put(dir_ / "a.txt", "hello");
    Put(dir_ / "Sub" / "b.txt", "bee");
    Put(top_ / "outside" / "secret", "secret");
  }
  // The root is closed before DestroyVolume, which returns the number of handles still open. A
  // test that has already given up the root or the volume must null the pointer, or it would be
  // released twice here.
  void TearDown() override {
    if (root_) root_->Close(root_);
    if (volume_) {
      EXPECT_EQ(DestroyVolume(volume_), 0u) << "handles left open";
    }
    // With an error_code these calls report failure without throwing, so trouble in the cleanup
    // does not turn into a test exception.
    std::error_code ec;
    fs::permissions(top_, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(top_, ec);
  }

  // Also opens the root, which is why tests that have closed everything else still expect a handle
  // count of 1.
  void Mount(VolumeOptions options = {}) {
    volume_ = CreateVolume(dir_.string(), options);
    ASSERT_NE(volume_, nullptr);
    auto* sfs = FileSystemOf(volume_);
    ASSERT_EQ(sfs->OpenVolume(sfs, &root_), EFI_SUCCESS);
  }

  EFI_STATUS Open(const char16_t* name, UINT64 mode, EFI_FILE_PROTOCOL** out, UINT64 attrs = 0,
                  EFI_FILE_PROTOCOL* from = nullptr) {
    from = from ? from : root_;
    return from->Open(from, out, name, mode, attrs);
  }

  // Reads from the handle's current position, not from the start, until a successful read returns
  // zero bytes. "hello" arrives as "hel", "lo" and then nothing.
  std::string ReadAll(EFI_FILE_PROTOCOL* f) {
    std::string out;
    char buf[3];  // small on purpose: several reads, the last one short
    for (;;) {
      // Reset on each pass because Read overwrites it with the count delivered; after a short read
      // of 2 the next call would otherwise offer only 2 bytes.
      UINTN n = sizeof buf;
      EXPECT_EQ(f->Read(f, &n, buf), EFI_SUCCESS);
      if (n == 0) return out;
      out.append(buf, n);
    }
  }

  // Every entry of a directory, growing the buffer from nothing as Read asks.
  std::vector<std::u16string> List(EFI_FILE_PROTOCOL* d) {
    // Starts at the handle's current position and leaves it at the end, so a second call returns
    // nothing unless the directory is rewound with SetPosition 0. The buffer is kept between
    // entries and grows only when a longer name turns up.
    std::vector<std::u16string> names;
    std::vector<UINT8> buf;
    for (;;) {
      UINTN n = buf.size();
      EFI_STATUS st = d->Read(d, &n, buf.data());
      if (st == EFI_BUFFER_TOO_SMALL) {
        // The size asked for must be larger than the one offered, since the retry depends on it to
        // make progress.
        EXPECT_GT(n, buf.size());
        buf.resize(n);
        continue;
      }
      EXPECT_EQ(st, EFI_SUCCESS);
      if (st != EFI_SUCCESS || n == 0) return names;
      auto* info = reinterpret_cast<EFI_FILE_INFO*>(buf.data());
      // Size covers the fixed part, the name and its terminator, so it must equal the byte count
      // Read returns.
      EXPECT_EQ(info->Size, n);
      names.emplace_back(info->FileName);
    }
  }

  // Two calls: the first, with no buffer, must fail and store the size needed; the second fills a
  // buffer of exactly that size. Works for whichever information type the GUID selects.
  std::vector<UINT8> Info(EFI_FILE_PROTOCOL* f, const EFI_GUID& type = EFI_FILE_INFO_ID) {
    UINTN n = 0;
    EXPECT_EQ(f->GetInfo(f, &type, &n, nullptr), EFI_BUFFER_TOO_SMALL);
    std::vector<UINT8> buf(n);
    EXPECT_EQ(f->GetInfo(f, &type, &n, buf.data()), EFI_SUCCESS);
    return buf;
  }
  // Points into the vector's own storage, so the result is stale after a resize and must not
  // outlive the vector. Callers fetch it again each time.
  static EFI_FILE_INFO* AsInfo(std::vector<UINT8>& b) { return reinterpret_cast<EFI_FILE_INFO*>(b.data()); }

  // A copy of f's info with a new name, ready for SetInfo.
  std::vector<UINT8> Renamed(EFI_FILE_PROTOCOL* f, std::u16string name) {
    auto b = Info(f);
    // The name follows the fixed part as two-byte characters plus a terminator: u"Other" takes (5
    // + 1) * 2 = 12 bytes. Everything before the name keeps its current value, so SetInfo sees a
    // rename and no other change.
    b.resize(SIZE_OF_EFI_FILE_INFO + (name.size() + 1) * 2);
    memcpy(b.data() + SIZE_OF_EFI_FILE_INFO, name.c_str(), (name.size() + 1) * 2);
    // Must come after the resize, which may move the storage. SetInfo refuses a record whose Size
    // is larger than the buffer passed with it.
    AsInfo(b)->Size = b.size();
    return b;
  }

  UINT64 AttrOf(EFI_FILE_PROTOCOL* f) {
    auto b = Info(f);
    return AsInfo(b)->Attribute;
  }
  std::u16string NameOf(EFI_FILE_PROTOCOL* f) {
    auto b = Info(f);
    return AsInfo(b)->FileName;
  }

  // Includes the root, and may only be called while volume_ is alive.
  size_t Handles() const { return OpenHandleCount(volume_); }

  fs::path top_, dir_;
  // Owned by the fixture once Mount has run; null, here and in root_, tells TearDown there is
  // nothing to release.
  Volume* volume_ = nullptr;
  EFI_FILE_PROTOCOL* root_ = nullptr;
};

TEST_F(VolumeTest, OpenResolvesNamesLikeFat) {
  Mount();
  struct Case {
    const char16_t* name;
    EFI_STATUS status;
    // Null where the open must fail, which also skips the read and the Close, as there is no
    // handle. The fourth case walks into Sub, stays there for ".", returns to the root for ".."
    // and enters Sub again.
    const char* content;
  } cases[] = {
      {u"a.txt", EFI_SUCCESS, "hello"},
      {u"A.TXT", EFI_SUCCESS, "hello"},
      {u"\\sub\\B.txt", EFI_SUCCESS, "bee"},
      {u"sub\\.\\..\\Sub\\b.txt", EFI_SUCCESS, "bee"},
      {u"SUB\\\\b.txt", EFI_SUCCESS, "bee"},
      {u"..\\a.txt", EFI_SUCCESS, "hello"},  // ".." at the root stays there
      {u"\\..\\..\\..\\a.txt", EFI_SUCCESS, "hello"},
      {u"missing.txt", EFI_NOT_FOUND, nullptr},
      {u"a.txt\\x", EFI_NOT_FOUND, nullptr},
      {u"nodir\\a.txt", EFI_NOT_FOUND, nullptr},
  };
  for (auto& c : cases) {
    EFI_FILE_PROTOCOL* f = nullptr;
    // fs::path converts the UTF-16 name so that a failure message shows it as text.
    ASSERT_EQ(Open(c.name, R, &f), c.status) << fs::path(c.name);
    if (c.content) {
      EXPECT_EQ(ReadAll(f), c.content);
      f->Close(f);
    }
  }
  // Relative to a directory handle, and "." / "" naming the directory itself.
  EFI_FILE_PROTOCOL *sub, *b, *self;
  ASSERT_EQ(Open(u"sub", R, &sub), EFI_SUCCESS);
  ASSERT_EQ(Open(u"b.txt", R, &b, 0, sub), EFI_SUCCESS);
  EXPECT_EQ(Open(u"a.txt", R, &self, 0, b), EFI_NOT_FOUND);  // a file is no directory
  b->Close(b);
  ASSERT_EQ(Open(u".", R, &self, 0, sub), EFI_SUCCESS);
  // Opened as "sub", but the name reported is the host's spelling.
  EXPECT_EQ(NameOf(self), u"Sub");
  self->Close(self);
  sub->Close(sub);
  EXPECT_EQ(Handles(), 1u);
}

// Host names that differ only in case: one of them (the first in byte order) is the volume's
// file, for listing, open and delete alike; the other is never touched.
TEST_F(VolumeTest, NamesDifferingOnlyInCaseServeOneFile) {
  // Needs a case-sensitive host file system, where this is a second file. 'A' is 0x41 and 'a' is
  // 0x61, so A.txt comes first in byte order and is the one served.
  Put(dir_ / "A.txt", "upper");  // beside a.txt ("hello")
  Put(dir_ / "Sub" / "B.TXT", "upper bee");
  Mount();
  std::vector<std::u16string> names = List(root_);
  EXPECT_EQ(std::count(names.begin(), names.end(), u"A.txt"), 1);
  EXPECT_EQ(std::count(names.begin(), names.end(), u"a.txt"), 0);
  // Asking for a.txt with its exact host spelling must not win over the served file.
  for (const char16_t* name : {u"a.txt", u"A.txt", u"A.TXT"}) {
    EFI_FILE_PROTOCOL* f = nullptr;
    ASSERT_EQ(Open(name, R, &f), EFI_SUCCESS);
    EXPECT_EQ(ReadAll(f), "upper") << fs::path(name);
    f->Close(f);
  }
  EFI_FILE_PROTOCOL* f = nullptr;
  ASSERT_EQ(Open(u"a.txt", RW, &f), EFI_SUCCESS);
  EXPECT_EQ(NameOf(f), u"A.txt");  // what the listing shows is what is deleted
  EXPECT_EQ(f->Delete(f), EFI_SUCCESS);
  EXPECT_FALSE(fs::exists(dir_ / "A.txt"));
  EXPECT_EQ(Slurp(dir_ / "a.txt"), "hello");
  ASSERT_EQ(Open(u"sub\\b.txt", R, &f), EFI_SUCCESS);
  EXPECT_EQ(ReadAll(f), "upper bee");
  f->Close(f);
}

// Host changes behind the volume, seen through the host's notices and through the directories'
// times alone.
class VolumeHostChangeTest : public VolumeTest, public ::testing::WithParamInterface<bool> {
 protected:
  // True asks for host notices; false leaves the volume to notice changes from the directories'
  // times.
  void MountWatched() {
    VolumeOptions o;
    o.hostNotices = GetParam();
    Mount(o);
  }
};
INSTANTIATE_TEST_SUITE_P(NoticesOrTimes, VolumeHostChangeTest, ::testing::Bool());

TEST_P(VolumeHostChangeTest, NameIndexFollowsHostChangesAndTheVolumesOwn) {
  MountWatched();
  EFI_FILE_PROTOCOL* f = nullptr;
  ASSERT_EQ(Open(u"A.TXT", R, &f), EFI_SUCCESS);  // the root's index is built
  f->Close(f);
  // Changed on the host behind the volume, possibly within one tick of the directory's times.
  Put(dir_ / "new.txt", "new");
  fs::remove(dir_ / "a.txt");
  ASSERT_EQ(Open(u"new.txt", R, &f), EFI_SUCCESS);
  EXPECT_EQ(ReadAll(f), "new");
  f->Close(f);
  EXPECT_EQ(Open(u"a.txt", R, &f), EFI_NOT_FOUND);
  // A later host change is seen whatever the case asked for.
  Put(dir_ / "Late.txt", "late");
  // UTIME_NOW sets the access time to the present, whatever the seconds say. The modification time
  // goes five seconds ahead, so it differs from the one seen before even if the clock is coarse.
  struct timespec later[2] = {{0, UTIME_NOW}, {time(nullptr) + 5, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, dir_.c_str(), later, 0), 0);
  ASSERT_EQ(Open(u"LATE.TXT", R, &f), EFI_SUCCESS);
  f->Close(f);
  // The volume's own create, rename and delete keep the index current.
  ASSERT_EQ(Open(u"c.txt", RWC, &f), EFI_SUCCESS);
  f->Close(f);
  // Write mode is needed for the rename below, since a read-only open may change only attributes.
  // The other spelling also shows that the new file is in the index.
  ASSERT_EQ(Open(u"C.TXT", RW, &f), EFI_SUCCESS);
  auto info = Info(f);
  std::u16string renamed = u"d.txt";
  info.resize(SIZE_OF_EFI_FILE_INFO + (renamed.size() + 1) * sizeof(CHAR16));
  memcpy(info.data() + SIZE_OF_EFI_FILE_INFO, renamed.c_str(), (renamed.size() + 1) * sizeof(CHAR16));
  AsInfo(info)->Size = info.size();
  ASSERT_EQ(f->SetInfo(f, &EFI_FILE_INFO_ID, info.size(), info.data()), EFI_SUCCESS);
  f->Close(f);
  EXPECT_EQ(Open(u"c.txt", R, &f), EFI_NOT_FOUND);
  ASSERT_EQ(Open(u"D.TXT", RW, &f), EFI_SUCCESS);
  EXPECT_EQ(f->Delete(f), EFI_SUCCESS);
  EXPECT_EQ(Open(u"d.txt", R, &f), EFI_NOT_FOUND);
  EXPECT_FALSE(fs::exists(dir_ / "d.txt"));
  // Deleting the served one of two case-only names shows the other.
  Put(dir_ / "X.txt", "upper");
  Put(dir_ / "x.txt", "lower");
  ASSERT_EQ(utimensat(AT_FDCWD, dir_.c_str(), later, 0), 0);
  // This opens X.txt, because 'X' sorts before 'x', and so the delete removes the file holding
  // "upper". The next open must then find x.txt, though the volume's own delete is the only thing
  // that has happened since.
  ASSERT_EQ(Open(u"x.txt", RW, &f), EFI_SUCCESS);
  EXPECT_EQ(f->Delete(f), EFI_SUCCESS);
  ASSERT_EQ(Open(u"X.TXT", R, &f), EFI_SUCCESS);
  EXPECT_EQ(ReadAll(f), "lower");
  f->Close(f);
}

TEST_F(VolumeTest, OpenModesAndAttributes) {
  Mount();
  struct Case {
    UINT64 mode, attrs;
    EFI_STATUS status;
  } cases[] = {
      {R, 0, EFI_SUCCESS},
      {RW, 0, EFI_SUCCESS},
      {RWC, 0, EFI_SUCCESS},
      {EFI_FILE_MODE_WRITE, 0, EFI_INVALID_PARAMETER},
      {EFI_FILE_MODE_CREATE, 0, EFI_INVALID_PARAMETER},
      {R | EFI_FILE_MODE_CREATE, 0, EFI_INVALID_PARAMETER},
      {0, 0, EFI_INVALID_PARAMETER},
      {R | 4, 0, EFI_INVALID_PARAMETER},
      {RWC, 0x40, EFI_INVALID_PARAMETER},
  };
  // The last case shows that attribute bits are checked even when create merely opens an existing
  // file.
  for (auto& c : cases) {
    // Starts null so that Close is called only where Open stored a handle.
    EFI_FILE_PROTOCOL* f = nullptr;
    ASSERT_EQ(Open(u"a.txt", c.mode, &f, c.attrs), c.status) << std::hex << c.mode;
    if (f) f->Close(f);
  }
  EFI_FILE_PROTOCOL* f;
  EXPECT_EQ(root_->Open(root_, nullptr, u"a.txt", R, 0), EFI_INVALID_PARAMETER);
  EXPECT_EQ(root_->Open(root_, &f, nullptr, R, 0), EFI_INVALID_PARAMETER);
  // Refused opens must not leave a handle counted.
  EXPECT_EQ(Handles(), 1u);
}

TEST_F(VolumeTest, NothingOutsideTheVolumeIsReachable) {
  // The link targets really exist, so a "not found" below comes from refusing to follow the link
  // and not from a dangling target.
  fs::create_symlink(top_ / "outside" / "secret", dir_ / "link");
  fs::create_directory_symlink(top_ / "outside", dir_ / "dirlink");
  fs::create_directory_symlink(top_ / "outside", dir_ / "Sub" / "up");
  Mount();
  // ".." stops at the root, so "..\outside\secret" looks for an outside directory within the
  // volume, and there is none. A forward slash is not a separator: "sub/b.txt" is a single name
  // and fails, although Sub\b.txt exists.
  const char16_t* names[] = {
      u"link", u"dirlink\\secret", u"sub\\up\\secret", u"..\\outside\\secret", u"\\..\\outside\\secret",
      u"/tmp", u"sub/b.txt", u"..", u"dirlink",
  };
  for (auto* name : names) {
    EFI_FILE_PROTOCOL* f = nullptr;
    EFI_STATUS st = Open(name, R, &f);
    if (std::u16string_view(name) == u"..") {  // the root itself
      ASSERT_EQ(st, EFI_SUCCESS);
      EXPECT_EQ(NameOf(f), u"");
      f->Close(f);
      continue;
    }
    EXPECT_EQ(st, EFI_NOT_FOUND) << fs::path(name);
  }
  // Creating where a link sits, or with a slash inside a name, is refused and touches nothing.
  EFI_FILE_PROTOCOL* f = nullptr;
  // The status depends on where the link sits: as the last part it blocks the creation, while as a
  // parent it counts as a directory that is not there.
  EXPECT_EQ(Open(u"link", RWC, &f), EFI_ACCESS_DENIED);
  EXPECT_EQ(Open(u"dirlink\\new", RWC, &f), EFI_NOT_FOUND);
  EXPECT_EQ(Open(u"x/y", RWC, &f), EFI_ACCESS_DENIED);
  EXPECT_EQ(Open(u"a:b", RWC, &f), EFI_ACCESS_DENIED);
  EXPECT_EQ(Slurp(top_ / "outside" / "secret"), "secret");
  EXPECT_FALSE(fs::exists(top_ / "outside" / "new"));
  // Links are not listed either, so a recursive walk cannot loop or leave the volume.
  EXPECT_EQ(List(root_), (std::vector<std::u16string>{u"a.txt", u"Sub"}));
  EXPECT_EQ(Handles(), 1u);
}

TEST_P(VolumeHostChangeTest, DirectoriesReplacedOnTheHostAfterAWalkAreNotFollowed) {
  // Has the same name as the file in Sub, so a delete that followed the link would hit an existing
  // file and show up below.
  Put(top_ / "outside" / "b.txt", "outside");
  MountWatched();
  EFI_FILE_PROTOCOL* f = nullptr;
  ASSERT_EQ(Open(u"Sub\\b.txt", RW, &f), EFI_SUCCESS);  // Sub is walked, and kept open for the next walk
  // Sub becomes a link to the outside; the root's times move on.
  fs::rename(dir_ / "Sub", dir_ / "Old");
  fs::create_directory_symlink(top_ / "outside", dir_ / "Sub");
  struct timespec later[2] = {{0, UTIME_NOW}, {time(nullptr) + 5, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, dir_.c_str(), later, 0), 0);
  EXPECT_EQ(f->Delete(f), EFI_WARN_DELETE_FAILURE);  // its path now leads through the link
  EXPECT_EQ(Slurp(top_ / "outside" / "b.txt"), "outside");
  EXPECT_EQ(Open(u"Sub\\b.txt", R, &f), EFI_NOT_FOUND);
  // A new directory in its place is the one walked.
  fs::remove(dir_ / "Sub");
  fs::create_directory(dir_ / "Sub");
  Put(dir_ / "Sub" / "c.txt", "new");
  // Another five seconds, so that the second replacement gives the root a modification time
  // different from the one already set.
  later[1].tv_sec += 5;
  ASSERT_EQ(utimensat(AT_FDCWD, dir_.c_str(), later, 0), 0);
  ASSERT_EQ(Open(u"sub\\C.TXT", R, &f), EFI_SUCCESS);
  EXPECT_EQ(ReadAll(f), "new");
  f->Close(f);
  // The old b.txt still exists in Old, so finding it here would mean the walk had used the
  // directory kept open from before the rename.
  EXPECT_EQ(Open(u"Sub\\b.txt", R, &f), EFI_NOT_FOUND);
  EXPECT_EQ(Handles(), 1u);
}

TEST_F(VolumeTest, DirectoryListing) {
  // Zed and alpha tell the default order from byte order: 'Z' (0x5A) precedes 'a' (0x61) in bytes,
  // yet the listing ignores case and puts Zed last.
  Put(dir_ / "Sub" / "Zed", "");
  Put(dir_ / "Sub" / "alpha", "");
  Put(dir_ / "Sub" / std::string(200, 'n'), "");  // a name longer than the usual buffer
  Mount();
  EXPECT_EQ(List(root_), (std::vector<std::u16string>{u"a.txt", u"Sub"}));  // no "." or ".." at the root

  EFI_FILE_PROTOCOL* sub;
  ASSERT_EQ(Open(u"sub", R, &sub), EFI_SUCCESS);
  std::u16string longName(200, u'n');
  EXPECT_EQ(List(sub), (std::vector<std::u16string>{u".", u"..", u"alpha", u"b.txt", longName, u"Zed"}));

  // A short buffer reports the size and leaves the position where it was.
  ASSERT_EQ(sub->SetPosition(sub, 0), EFI_SUCCESS);
  // Room for the fixed part and one character, while "." needs two with its terminator, so the
  // buffer is 2 bytes short.
  std::vector<UINT8> buf(SIZE_OF_EFI_FILE_INFO + 2);
  UINTN n = buf.size();
  ASSERT_EQ(sub->Read(sub, &n, buf.data()), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(n, SIZE_OF_EFI_FILE_INFO + 4);  // "." and its terminator
  buf.resize(n);
  // Getting "." here and not ".." proves that the failed read did not advance.
  ASSERT_EQ(sub->Read(sub, &n, buf.data()), EFI_SUCCESS);
  EXPECT_EQ(AsInfo(buf)->Attribute & EFI_FILE_DIRECTORY, EFI_FILE_DIRECTORY);
  EXPECT_EQ(std::u16string(AsInfo(buf)->FileName), u".");

  // A directory can only be rewound: position 0 is accepted, another offset is not, and the
  // position cannot be queried.
  EXPECT_EQ(sub->SetPosition(sub, 1), EFI_UNSUPPORTED);
  UINT64 pos;
  EXPECT_EQ(sub->GetPosition(sub, &pos), EFI_UNSUPPORTED);

  struct Order {
    ListingOrder order;
    std::vector<std::u16string> names;
  } orders[] = {
      {ListingOrder::ByNameReversed, {u".", u"..", u"Zed", longName, u"b.txt", u"alpha"}},
      {ListingOrder::ByName, {u".", u"..", u"alpha", u"b.txt", longName, u"Zed"}},
  };
  for (auto& o : orders) {
    // The directory is named by path in any case, and the new order reaches the handle already
    // open once it is rewound. Even reversed, "." and ".." stay in front.
    SetOrder(volume_, u"\\SUB", o.order);
    ASSERT_EQ(sub->SetPosition(sub, 0), EFI_SUCCESS);
    EXPECT_EQ(List(sub), o.names);
  }
  SetOrder(volume_, u"sub", ListingOrder::Host);
  ASSERT_EQ(sub->SetPosition(sub, 0), EFI_SUCCESS);
  // The host's order is not predictable, so only the count is checked: ".", ".." and four files.
  EXPECT_EQ(List(sub).size(), 6u);
  EXPECT_EQ(List(root_).size(), 0u);  // the root keeps its own (default) order and is at its end
  sub->Close(sub);
}

TEST_F(VolumeTest, ReadWriteAndPositions) {
  Mount();
  EFI_FILE_PROTOCOL* f;
  ASSERT_EQ(Open(u"new.bin", RWC, &f), EFI_SUCCESS);
  UINTN n = 6;
  ASSERT_EQ(f->Write(f, &n, "abcdef"), EFI_SUCCESS);
  EXPECT_EQ(n, 6u);
  UINT64 pos = 0;
  ASSERT_EQ(f->GetPosition(f, &pos), EFI_SUCCESS);
  EXPECT_EQ(pos, 6u);

  ASSERT_EQ(f->SetPosition(f, 4), EFI_SUCCESS);
  char buf[8] = {};
  n = sizeof buf;
  ASSERT_EQ(f->Read(f, &n, buf), EFI_SUCCESS);  // short read at the end
  EXPECT_EQ(std::string(buf, n), "ef");
  n = sizeof buf;
  ASSERT_EQ(f->Read(f, &n, buf), EFI_SUCCESS);
  // Exactly at the end, a read succeeds with zero bytes; only a position beyond the end is an
  // error.
  EXPECT_EQ(n, 0u);

  // Past the end: reading is a device error, writing grows the file with zeros.
  ASSERT_EQ(f->SetPosition(f, 8), EFI_SUCCESS);
  n = 1;
  EXPECT_EQ(f->Read(f, &n, buf), EFI_DEVICE_ERROR);
  n = 1;
  ASSERT_EQ(f->Write(f, &n, "z"), EFI_SUCCESS);
  // Six bytes, zeros at offsets 6 and 7, and "z" at offset 8 make 9. The explicit length keeps the
  // string from ending at the first NUL.
  EXPECT_EQ(Slurp(dir_ / "new.bin"), std::string("abcdef\0\0z", 9));

  // All ones means the end of the file, so the position comes back as 9 and not as the number set.
  ASSERT_EQ(f->SetPosition(f, ~UINT64(0)), EFI_SUCCESS);
  ASSERT_EQ(f->GetPosition(f, &pos), EFI_SUCCESS);
  EXPECT_EQ(pos, 9u);
  EXPECT_EQ(f->Flush(f), EFI_SUCCESS);
  auto info = Info(f);
  EXPECT_EQ(AsInfo(info)->FileSize, 9u);
  // The 9 bytes are rounded up to one 4096-byte cluster.
  EXPECT_EQ(AsInfo(info)->PhysicalSize, 4096u);
  EXPECT_EQ(AsInfo(info)->Attribute, EFI_FILE_ARCHIVE);
  EXPECT_EQ(std::u16string(AsInfo(info)->FileName), u"new.bin");
  EXPECT_GE(AsInfo(info)->ModificationTime.Year, 2020);
  EXPECT_EQ(AsInfo(info)->ModificationTime.TimeZone, EFI_UNSPECIFIED_TIMEZONE);

  n = 1;
  EXPECT_EQ(f->Read(f, &n, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(f->Write(f, &n, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(f->GetPosition(f, nullptr), EFI_INVALID_PARAMETER);
  f->Close(f);
}

TEST_F(VolumeTest, ReadOnlyRefusals) {
  Put(dir_ / "ro.txt", "keep");
  // Without the owner's write bit the file carries EFI_FILE_READ_ONLY: it can be read, but not
  // opened for writing.
  fs::permissions(dir_ / "ro.txt", fs::perms::owner_read | fs::perms::group_read);
  Mount();
  EFI_FILE_PROTOCOL *f, *a, *sub;
  EXPECT_EQ(Open(u"ro.txt", RW, &f), EFI_ACCESS_DENIED);
  ASSERT_EQ(Open(u"ro.txt", R, &f), EFI_SUCCESS);
  EXPECT_EQ(AttrOf(f) & EFI_FILE_READ_ONLY, EFI_FILE_READ_ONLY);
  ASSERT_EQ(Open(u"a.txt", R, &a), EFI_SUCCESS);
  // A directory may be opened for writing, as deleting or renaming it requires, yet writing bytes
  // to it is unsupported.
  ASSERT_EQ(Open(u"sub", RW, &sub), EFI_SUCCESS);
  struct Case {
    const char* what;
    EFI_FILE_PROTOCOL* file;
    EFI_STATUS status;
  } writes[] = {{"read-only file", f, EFI_ACCESS_DENIED}, {"read-only open", a, EFI_ACCESS_DENIED},
                {"directory", sub, EFI_UNSUPPORTED}};
  for (auto& c : writes) {
    UINTN n = 1;
    EXPECT_EQ(c.file->Write(c.file, &n, "x"), c.status) << c.what;
  }
  EXPECT_EQ(a->Flush(a), EFI_ACCESS_DENIED);
  // A delete through a read-only open fails and still closes the handle.
  EXPECT_EQ(a->Delete(a), EFI_WARN_DELETE_FAILURE);
  EXPECT_EQ(f->Close(f), EFI_SUCCESS);
  sub->Close(sub);
  EXPECT_TRUE(fs::exists(dir_ / "a.txt"));
  EXPECT_EQ(Slurp(dir_ / "ro.txt"), "keep");
  EXPECT_EQ(Handles(), 1u);
}

TEST_F(VolumeTest, ReadOnlyVolume) {
  Mount({.readOnly = true});
  EFI_FILE_PROTOCOL* f;
  EXPECT_EQ(Open(u"a.txt", RW, &f), EFI_WRITE_PROTECTED);
  EXPECT_EQ(Open(u"new", RWC, &f), EFI_WRITE_PROTECTED);
  ASSERT_EQ(Open(u"a.txt", R, &f), EFI_SUCCESS);
  UINTN n = 1;
  // The handle was opened read-only too, but the volume's protection takes precedence; on a
  // writable volume the same call gives EFI_ACCESS_DENIED.
  EXPECT_EQ(f->Write(f, &n, "x"), EFI_WRITE_PROTECTED);
  auto info = Info(f);
  // Refused even though the record is unchanged.
  EXPECT_EQ(f->SetInfo(f, &EFI_FILE_INFO_ID, info.size(), info.data()), EFI_WRITE_PROTECTED);
  EXPECT_EQ(root_->SetInfo(root_, &EFI_FILE_SYSTEM_VOLUME_LABEL_ID, 4, u"X"), EFI_WRITE_PROTECTED);
  EXPECT_EQ(f->Delete(f), EFI_WARN_DELETE_FAILURE);
  auto fsInfo = Info(root_, EFI_FILE_SYSTEM_INFO_ID);
  EXPECT_TRUE(reinterpret_cast<EFI_FILE_SYSTEM_INFO*>(fsInfo.data())->ReadOnly);
  EXPECT_EQ(Slurp(dir_ / "a.txt"), "hello");
  EXPECT_FALSE(fs::exists(dir_ / "new"));
}

TEST_F(VolumeTest, CreateAndDelete) {
  Mount();
  EFI_FILE_PROTOCOL *d, *f, *again;
  ASSERT_EQ(Open(u"NewDir", RWC, &d, EFI_FILE_DIRECTORY), EFI_SUCCESS);
  EXPECT_TRUE(fs::is_directory(dir_ / "NewDir"));
  ASSERT_EQ(Open(u"File.TXT", RWC, &f, EFI_FILE_HIDDEN, d), EFI_SUCCESS);
  EXPECT_TRUE(fs::is_regular_file(dir_ / "NewDir" / "File.TXT"));
  // A new file gets the archive bit in addition to the attributes asked for.
  EXPECT_EQ(AttrOf(f), EFI_FILE_HIDDEN | EFI_FILE_ARCHIVE);
  // Create on an existing name opens it, whatever its case.
  ASSERT_EQ(Open(u"\\newdir\\file.txt", RWC, &again), EFI_SUCCESS);
  // The root, d, f and again: opening the same file twice gives two separate handles.
  EXPECT_EQ(Handles(), 4u);
  again->Close(again);

  // The failed delete has still used up d, so the directory is opened again below. f was opened
  // through d but keeps working without it.
  EXPECT_EQ(d->Delete(d), EFI_WARN_DELETE_FAILURE);  // not empty
  EXPECT_TRUE(fs::exists(dir_ / "NewDir"));
  EXPECT_EQ(f->Delete(f), EFI_SUCCESS);
  EXPECT_FALSE(fs::exists(dir_ / "NewDir" / "File.TXT"));
  ASSERT_EQ(Open(u"newdir", RW, &d), EFI_SUCCESS);
  EXPECT_EQ(d->Delete(d), EFI_SUCCESS);
  EXPECT_FALSE(fs::exists(dir_ / "NewDir"));
  EXPECT_EQ(root_->Delete(root_), EFI_WARN_DELETE_FAILURE);  // the root stays, its handle goes
  // Delete has already released this handle, so TearDown must not close it.
  root_ = nullptr;
  EXPECT_EQ(Handles(), 0u);
}

TEST_F(VolumeTest, SetInfoResizesRenamesAndSetsAttributes) {
  Put(dir_ / "taken.txt", "t");
  Mount();
  EFI_FILE_PROTOCOL *f, *r;
  ASSERT_EQ(Open(u"a.txt", RW, &f), EFI_SUCCESS);
  auto info = Info(f);
  // SetInfo compares the whole record with the file, and only the size differs here, so nothing
  // else is changed.
  AsInfo(info)->FileSize = 2;
  ASSERT_EQ(f->SetInfo(f, &EFI_FILE_INFO_ID, info.size(), info.data()), EFI_SUCCESS);
  EXPECT_EQ(Slurp(dir_ / "a.txt"), "he");
  AsInfo(info)->FileSize = 4;
  ASSERT_EQ(f->SetInfo(f, &EFI_FILE_INFO_ID, info.size(), info.data()), EFI_SUCCESS);
  EXPECT_EQ(Slurp(dir_ / "a.txt"), std::string("he\0\0", 4));

  struct Rename {
    std::u16string to;
    EFI_STATUS status;
    fs::path where;  // where the file is afterwards
  } renames[] = {
      {u"TAKEN.txt", EFI_ACCESS_DENIED, "a.txt"},
      {u"nodir\\x", EFI_NOT_FOUND, "a.txt"},
      {u"bad/name", EFI_ACCESS_DENIED, "a.txt"},
      {u"A.TXT", EFI_SUCCESS, "A.TXT"},  // a change of case only
      {u"\\sub\\moved.txt", EFI_SUCCESS, "Sub/moved.txt"},
      {u"..\\back.txt", EFI_SUCCESS, "back.txt"},  // relative to the file's directory
  };
  // All cases use one handle in turn, so each starts where the last one left the file. After the
  // move to Sub\moved.txt, "..\back.txt" is taken from Sub and lands in the root. TAKEN.txt is
  // refused because names match without regard to case.
  for (auto& c : renames) {
    auto b = Renamed(f, c.to);
    EXPECT_EQ(f->SetInfo(f, &EFI_FILE_INFO_ID, b.size(), b.data()), c.status) << fs::path(c.to);
    EXPECT_TRUE(fs::exists(dir_ / c.where)) << c.where;
  }
  EXPECT_EQ(Slurp(dir_ / "back.txt").size(), 4u);  // the handle followed its file
  ASSERT_EQ(Open(u"back.txt", R, &r), EFI_SUCCESS);

  // Attributes: read-only goes to the host mode; the directory bit cannot change.
  info = Info(f);
  AsInfo(info)->Attribute = EFI_FILE_READ_ONLY | EFI_FILE_SYSTEM;
  ASSERT_EQ(f->SetInfo(f, &EFI_FILE_INFO_ID, info.size(), info.data()), EFI_SUCCESS);
  EXPECT_EQ(fs::status(dir_ / "back.txt").permissions() & fs::perms::owner_write, fs::perms::none);
  // Read through the other handle: attributes belong to the file, not to the handle that set them.
  EXPECT_EQ(AttrOf(r), EFI_FILE_READ_ONLY | EFI_FILE_SYSTEM);
  AsInfo(info)->Attribute |= EFI_FILE_DIRECTORY;
  EXPECT_EQ(f->SetInfo(f, &EFI_FILE_INFO_ID, info.size(), info.data()), EFI_ACCESS_DENIED);

  // A read-only open may change attributes, nothing else.
  info = Info(r);
  AsInfo(info)->FileSize = 1;
  EXPECT_EQ(r->SetInfo(r, &EFI_FILE_INFO_ID, info.size(), info.data()), EFI_ACCESS_DENIED);
  // Fetched again so that the refused size of 1 is not sent along with the attribute change.
  info = Info(r);
  AsInfo(info)->Attribute = EFI_FILE_ARCHIVE;
  EXPECT_EQ(r->SetInfo(r, &EFI_FILE_INFO_ID, info.size(), info.data()), EFI_SUCCESS);
  // Leaving out EFI_FILE_READ_ONLY gives the owner's write bit back.
  EXPECT_NE(fs::status(dir_ / "back.txt").permissions() & fs::perms::owner_write, fs::perms::none);

  // Times, and malformed records.
  info = Info(f);
  AsInfo(info)->ModificationTime = {2001, 2, 3, 4, 5, 6, 0, 0, EFI_UNSPECIFIED_TIMEZONE, 0, 0};
  ASSERT_EQ(f->SetInfo(f, &EFI_FILE_INFO_ID, info.size(), info.data()), EFI_SUCCESS);
  auto after = Info(f);
  EXPECT_EQ(AsInfo(after)->ModificationTime.Year, 2001);
  EXPECT_EQ(AsInfo(after)->ModificationTime.Second, 6);
  AsInfo(info)->ModificationTime.Month = 13;
  EXPECT_EQ(f->SetInfo(f, &EFI_FILE_INFO_ID, info.size(), info.data()), EFI_INVALID_PARAMETER);
  info = Info(f);
  // Both buffers are smaller than the record's own Size: the first loses the name's terminator,
  // the second the whole name.
  EXPECT_EQ(f->SetInfo(f, &EFI_FILE_INFO_ID, info.size() - 2, info.data()), EFI_BAD_BUFFER_SIZE);
  EXPECT_EQ(f->SetInfo(f, &EFI_FILE_INFO_ID, SIZE_OF_EFI_FILE_INFO, info.data()), EFI_BAD_BUFFER_SIZE);
  r->Close(r);
  f->Close(f);
}

TEST_F(VolumeTest, DirectoryRenameCarriesOpenHandles) {
  Mount();
  EFI_FILE_PROTOCOL *sub, *b;
  ASSERT_EQ(Open(u"sub", RW, &sub), EFI_SUCCESS);
  ASSERT_EQ(Open(u"sub\\b.txt", RW, &b), EFI_SUCCESS);
  // A directory cannot be moved beneath itself.
  auto into = Renamed(sub, u"Sub\\inner");
  EXPECT_EQ(sub->SetInfo(sub, &EFI_FILE_INFO_ID, into.size(), into.data()), EFI_ACCESS_DENIED);
  auto ren = Renamed(sub, u"Other");
  ASSERT_EQ(sub->SetInfo(sub, &EFI_FILE_INFO_ID, ren.size(), ren.data()), EFI_SUCCESS);
  // b was opened under the old path, so its delete succeeds only if the rename also updated the
  // handles below the directory.
  EXPECT_EQ(b->Delete(b), EFI_SUCCESS);
  EXPECT_FALSE(fs::exists(dir_ / "Other" / "b.txt"));
  sub->Close(sub);
}

TEST_F(VolumeTest, VolumeFullAndFreeSpace) {
  Mount({.capacity = 5 * 4096});  // a.txt and b.txt hold a cluster each
  auto freeSpace = [&] {
    auto b = Info(root_, EFI_FILE_SYSTEM_INFO_ID);
    auto* i = reinterpret_cast<EFI_FILE_SYSTEM_INFO*>(b.data());
    EXPECT_EQ(i->VolumeSize, 5u * 4096);
    EXPECT_EQ(i->BlockSize, 4096u);
    return i->FreeSpace;
  };
  // Five clusters less one each for a.txt and b.txt; small files are charged a whole cluster.
  EXPECT_EQ(freeSpace(), 3u * 4096);
  EFI_FILE_PROTOCOL* f;
  ASSERT_EQ(Open(u"big", RWC, &f), EFI_SUCCESS);
  std::string data(2 * 4096, 'x');
  UINTN n = data.size();
  ASSERT_EQ(f->Write(f, &n, data.data()), EFI_SUCCESS);
  EXPECT_EQ(freeSpace(), 4096u);
  n = data.size();
  // Two clusters are needed and one is free. The write is refused as a whole, not cut down to what
  // fits.
  EXPECT_EQ(f->Write(f, &n, data.data()), EFI_VOLUME_FULL);
  EXPECT_EQ(n, 0u);
  EXPECT_EQ(fs::file_size(dir_ / "big"), data.size());
  // A position far past the end: nothing written, and BufferSize says so.
  ASSERT_EQ(f->SetPosition(f, UINT64(1) << 63), EFI_SUCCESS);
  n = 1;
  EXPECT_EQ(f->Write(f, &n, "x"), EFI_VOLUME_FULL);
  EXPECT_EQ(n, 0u);
  auto info = Info(f);
  // Five clusters would be the entire volume, of which two are taken by other files. For the
  // largest value, adding 4095 to round up would wrap to 4094, which would pass for zero clusters.
  for (UINT64 size : {UINT64(5 * 4096), ~UINT64(0)}) {  // the last would wrap a cluster round-up
    AsInfo(info)->FileSize = size;
    EXPECT_EQ(f->SetInfo(f, &EFI_FILE_INFO_ID, info.size(), info.data()), EFI_VOLUME_FULL) << size;
  }
  EXPECT_EQ(fs::file_size(dir_ / "big"), data.size());
  EXPECT_EQ(f->Delete(f), EFI_SUCCESS);
  EXPECT_EQ(freeSpace(), 3u * 4096);
}

TEST_F(VolumeTest, Labels) {
  Mount({.label = u""});
  auto b = Info(root_, EFI_FILE_SYSTEM_VOLUME_LABEL_ID);
  EXPECT_EQ(b.size(), 2u);
  UINTN n = SIZE_OF_EFI_FILE_SYSTEM_INFO;
  EXPECT_EQ(root_->GetInfo(root_, &EFI_FILE_SYSTEM_INFO_ID, &n, nullptr), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(n, SIZE_OF_EFI_FILE_SYSTEM_INFO + 2);

  // The size is in bytes and includes the terminator: (4 + 1) * 2 = 10. The label then also
  // appears in the file system information.
  ASSERT_EQ(root_->SetInfo(root_, &EFI_FILE_SYSTEM_VOLUME_LABEL_ID, 10, u"DATA"), EFI_SUCCESS);
  b = Info(root_, EFI_FILE_SYSTEM_INFO_ID);
  EXPECT_EQ(std::u16string(reinterpret_cast<EFI_FILE_SYSTEM_INFO*>(b.data())->VolumeLabel), u"DATA");
  EXPECT_EQ(root_->SetInfo(root_, &EFI_FILE_SYSTEM_VOLUME_LABEL_ID, 8, u"DATA"), EFI_BAD_BUFFER_SIZE);  // no NUL
  static constexpr EFI_GUID kOther = {1, 2, 3, {4}};
  n = 100;
  EXPECT_EQ(root_->GetInfo(root_, &kOther, &n, b.data()), EFI_UNSUPPORTED);
}

TEST_F(VolumeTest, InjectedFaults) {
  Mount();
  EFI_FILE_PROTOCOL* f;
  InjectFault(volume_, FileOp::Open, EFI_MEDIA_CHANGED, 0);
  EXPECT_EQ(Open(u"a.txt", R, &f), EFI_MEDIA_CHANGED);
  ASSERT_EQ(Open(u"a.txt", RW, &f), EFI_SUCCESS);  // once only
  // For a write, the last argument is how many bytes get through before the failure: "HE" replaces
  // "he", leaving "HEllo", and n reports 2.
  InjectFault(volume_, FileOp::Write, EFI_DEVICE_ERROR, 2);
  UINTN n = 5;
  EXPECT_EQ(f->Write(f, &n, "HELLO"), EFI_DEVICE_ERROR);
  EXPECT_EQ(n, 2u);
  EXPECT_EQ(Slurp(dir_ / "a.txt"), "HEllo");
  InjectFault(volume_, FileOp::Delete, EFI_WARN_DELETE_FAILURE, 0);
  // An injected failure keeps the usual rule for Delete: the file stays but the handle is
  // released, so only the root is counted below.
  EXPECT_EQ(f->Delete(f), EFI_WARN_DELETE_FAILURE);
  EXPECT_TRUE(fs::exists(dir_ / "a.txt"));
  EXPECT_EQ(Handles(), 1u);
}

TEST_F(VolumeTest, LeakedHandlesAreCounted) {
  Mount();
  EFI_FILE_PROTOCOL* f;
  ASSERT_EQ(Open(u"a.txt", R, &f), EFI_SUCCESS);
  // Overwrites the only pointer to the first handle on purpose. The root, a.txt and sub make the 3
  // that DestroyVolume reports.
  ASSERT_EQ(Open(u"sub", R, &f), EFI_SUCCESS);
  EXPECT_EQ(DestroyVolume(volume_), 3u);
  // The volume is gone, so both pointers are cleared to keep TearDown from using them.
  volume_ = nullptr;
  root_ = nullptr;
}

}  // namespace
}  // namespace emu::storage
