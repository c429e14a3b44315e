// A host directory as a FAT-like volume. Every path is resolved component by component from
// the volume's own directory descriptor with O_NOFOLLOW, and ".." is resolved on the list of
// components, never by the host, so nothing outside the directory can be reached: symbolic
// links and special files are invisible, as if they were not there.
#include "emu/storage/internal/Volume.h"
#include "emu/core/Machine.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/inotify.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>
#include <map>
#include <optional>
#include <set>
#include <unordered_map>
#include <vector>

#include "emu/storage/internal/Names.h"

namespace emu::storage {
namespace {

constexpr UINT32 kClusterSize = 4096;
constexpr UINT64 kFileSignature = Signature64('e', 'm', 'u', 'F', 'i', 'l', 'e', ' ');
constexpr UINT64 kValidModes[] = {EFI_FILE_MODE_READ, EFI_FILE_MODE_READ | EFI_FILE_MODE_WRITE,
                                  EFI_FILE_MODE_READ | EFI_FILE_MODE_WRITE | EFI_FILE_MODE_CREATE};
constexpr int kMaxDepth = 64;  // deeper trees are not walked when counting used space
constexpr size_t kMaxCachedDirs = 256;  // descriptors of walked directories a volume keeps

UINT64 RoundUp(UINT64 n) { return (n + kClusterSize - 1) / kClusterSize * kClusterSize; }

using HostPath = std::vector<std::string>;  // host names from the volume's root

// A descriptor, owned (closed at the end) or borrowed from something that outlives it.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  static Fd Borrow(int fd) {
    Fd f(fd);
    f.borrowed_ = true;
    return f;
  }
  Fd(Fd&& o) : fd_(o.fd_), borrowed_(o.borrowed_) { o.fd_ = -1; }
  Fd& operator=(Fd&& o) {
    if (this != &o) {
      Reset();
      fd_ = o.fd_;
      borrowed_ = o.borrowed_;
      o.fd_ = -1;
    }
    return *this;
  }
  ~Fd() { Reset(); }
  int Get() const { return fd_; }
  bool Ok() const { return fd_ >= 0; }
  void Reset(int fd = -1) {
    if (fd_ >= 0 && !borrowed_) close(fd_);
    fd_ = fd;
    borrowed_ = false;
  }

 private:
  int fd_;
  bool borrowed_ = false;
};

using DirKey = std::pair<dev_t, ino_t>;

struct Stat {
  bool isDir = false;
  UINT64 size = 0;
  mode_t mode = 0;
  DirKey key{};
  struct timespec atime{}, mtime{}, btime{};
};

// Only regular files and directories count; everything else does not exist.
std::optional<Stat> StatAt(int dirFd, const char* name) {
  struct statx sx;
  int flags = AT_SYMLINK_NOFOLLOW | (*name ? 0 : AT_EMPTY_PATH);
  if (statx(dirFd, name, flags, STATX_BASIC_STATS | STATX_BTIME, &sx) != 0) return std::nullopt;
  if (!S_ISREG(sx.stx_mode) && !S_ISDIR(sx.stx_mode)) return std::nullopt;
  Stat s;
  s.isDir = S_ISDIR(sx.stx_mode);
  s.size = s.isDir ? 0 : sx.stx_size;
  s.mode = sx.stx_mode;
  s.key = {makedev(sx.stx_dev_major, sx.stx_dev_minor), ino_t(sx.stx_ino)};
  s.atime = {time_t(sx.stx_atime.tv_sec), long(sx.stx_atime.tv_nsec)};
  s.mtime = {time_t(sx.stx_mtime.tv_sec), long(sx.stx_mtime.tv_nsec)};
  s.btime = (sx.stx_mask & STATX_BTIME) ? timespec{time_t(sx.stx_btime.tv_sec), long(sx.stx_btime.tv_nsec)} : s.mtime;
  return s;
}

bool StatOf(int dirFd, const char* name, Stat* out) {
  auto s = StatAt(dirFd, name);
  if (s) *out = *s;
  return s.has_value();
}

// Host file times are UTC; FAT keeps no zone, so neither do we.
EFI_TIME ToEfiTime(const struct timespec& t) {
  struct tm tm;
  EFI_TIME e{};
  if (!gmtime_r(&t.tv_sec, &tm)) return e;
  e.Year = UINT16(tm.tm_year + 1900);
  e.Month = UINT8(tm.tm_mon + 1);
  e.Day = UINT8(tm.tm_mday);
  e.Hour = UINT8(tm.tm_hour);
  e.Minute = UINT8(tm.tm_min);
  e.Second = UINT8(tm.tm_sec);
  e.Nanosecond = UINT32(t.tv_nsec);
  e.TimeZone = EFI_UNSPECIFIED_TIMEZONE;
  return e;
}

bool IsZeroTime(const EFI_TIME& t) {
  static constexpr EFI_TIME kZero{};
  return memcmp(&t, &kZero, sizeof t) == 0;
}

bool ValidTime(const EFI_TIME& t) {
  static constexpr UINT8 kDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return t.Year >= 1900 && t.Year <= 9999 && t.Month >= 1 && t.Month <= 12 && t.Day >= 1 &&
         t.Day <= kDays[t.Month - 1] && t.Hour < 24 && t.Minute < 60 && t.Second < 60 && t.Nanosecond < 1000000000 &&
         (t.TimeZone == EFI_UNSPECIFIED_TIMEZONE || (t.TimeZone >= -1440 && t.TimeZone <= 1440));
}

struct timespec ToTimespec(const EFI_TIME& t) {
  struct tm tm{};
  tm.tm_year = t.Year - 1900;
  tm.tm_mon = t.Month - 1;
  tm.tm_mday = t.Day;
  tm.tm_hour = t.Hour;
  tm.tm_min = t.Minute;
  tm.tm_sec = t.Second;
  time_t s = timegm(&tm);
  if (t.TimeZone != EFI_UNSPECIFIED_TIMEZONE) s += time_t(t.TimeZone) * 60;  // local = UTC - TimeZone
  return {s, long(t.Nanosecond)};
}

// Splits a firmware path on backslashes; empty components (doubled or trailing separators)
// are dropped.
std::vector<std::u16string> SplitPath(std::u16string_view p) {
  std::vector<std::u16string> out;
  size_t start = 0;
  for (size_t i = 0; i <= p.size(); ++i) {
    if (i == p.size() || p[i] == u'\\') {
      if (i > start) out.emplace_back(p.substr(start, i - start));
      start = i + 1;
    }
  }
  return out;
}

std::string JoinKey(const HostPath& p) {
  std::string k;
  for (auto& c : p) k += "/" + c;
  return k;
}

bool HasPrefix(const HostPath& p, const HostPath& prefix) {
  return p.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), p.begin());
}

struct Fault {
  EFI_STATUS status = EFI_SUCCESS;
  uint64_t partialBytes = 0;
};

struct Meta {
  UINT64 attributes = 0;  // hidden, system, archive; read-only lives in the host mode bits
  std::optional<EFI_TIME> createTime;
};

// One directory's names, folded, with the host name each serves: a name is looked up in one
// step. Kept current by the volume's own creates, deletes and renames; the directory's times
// as last seen tell when something else changed it.
// A directory the host notifies changes of (wd, its watch) is current once the notices are
// read, so it is looked up without asking the host anything; without a watch its times tell.
struct DirIndex {
  struct timespec mtime{}, ctime{};
  int wd = -1;
  bool stale = false;  // read again at the next look: the host changed it behind the volume
  std::unordered_map<std::u16string, std::string> served;
  std::unordered_map<std::u16string, bool> hidesOthers;  // folded names with host names differing only in case
  // Subdirectories opened on the way to deeper paths, by host name, with their keys: valid
  // while the index is (an entry of this directory that changes changes its times, or is
  // notified), dropped with it.
  struct Child {
    Fd fd;
    DirKey key;
  };
  std::unordered_map<std::string, Child> children;
};

std::u16string Folded(std::u16string_view name) {
  std::u16string out(name);
  for (char16_t& ch : out) ch = FoldCase(ch);
  return out;
}

bool SameTimes(const struct stat& st, const DirIndex& ix) {
  return st.st_mtim.tv_sec == ix.mtime.tv_sec && st.st_mtim.tv_nsec == ix.mtime.tv_nsec &&
         st.st_ctim.tv_sec == ix.ctime.tv_sec && st.st_ctim.tv_nsec == ix.ctime.tv_nsec;
}

struct Handle;

struct FileObject {
  EFI_FILE_PROTOCOL proto;
  UINT64 signature;
  Handle* self;
};

struct DirEntry {
  std::string host;  // "." and ".." stand for the directory itself and its parent
  std::u16string name;
};

struct Handle {
  FileObject obj;
  Volume* volume = nullptr;
  HostPath path;
  Fd fd;
  bool isDir = false;
  bool writable = false;
  bool deleted = false;
  UINT64 position = 0;  // byte offset, or entry index for a directory
  std::vector<DirEntry> listing;
  bool listed = false;
  std::optional<DirKey> key;  // of a directory, when known from its open
};

}  // namespace

class Volume {
 public:
  struct FsObject {
    EFI_SIMPLE_FILE_SYSTEM_PROTOCOL proto;
    Volume* self;
  };

  FsObject fs{};
  Fd root;
  VolumeOptions options;
  std::u16string label;
  std::optional<UINT64> used;  // counted when first asked, then kept as files change
  std::vector<Handle*> handles;
  std::map<DirKey, DirIndex> indexes;
  Fd notify;  // the host's change notices for indexed directories (not Ok: times only)
  std::unordered_map<int, DirKey> watches;  // watch descriptor -> directory
  std::multiset<std::pair<int, std::string>> ownMoves;  // the volume's renames, until notified
  DirKey rootKey{};
  size_t cachedDirs = 0;  // descriptors held in the indexes' children
  uint64_t entriesRead = 0;  // host directory entries read: listings, indexes, the used count
  std::map<std::string, Meta> meta;  // by host path key
  std::map<std::u16string, ListingOrder> orders;  // by folded firmware path of the directory
  std::map<FileOp, Fault> faults;

  std::optional<Fault> TakeFault(FileOp op) {
    auto it = faults.find(op);
    if (it == faults.end()) return std::nullopt;
    Fault f = it->second;
    faults.erase(it);
    return f;
  }

  // Descriptor of the directory at `p` (or its first n components), walked safely from root:
  // in one step where the host resolves a path beneath a directory without following any
  // link, else one component at a time.
  Fd OpenDir(const HostPath& p, size_t n) const {
    if (n == 0) return Fd(fcntl(root.Get(), F_DUPFD_CLOEXEC, 0));
    std::string joined;
    for (size_t i = 0; i < n; ++i) (joined += i ? "/" : "") += p[i];
    struct open_how how{};
    how.flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    long fd = syscall(SYS_openat2, root.Get(), joined.c_str(), &how, sizeof how);
    if (fd >= 0 || (errno != ENOSYS && errno != EPERM && errno != EINVAL && errno != E2BIG)) return Fd(int(fd));
    // The root's own descriptor, duplicated: nothing reads entries through it (listings open
    // "." for a position of their own), so sharing its offset is harmless.
    Fd dir(fcntl(root.Get(), F_DUPFD_CLOEXEC, 0));
    for (size_t i = 0; i < n && dir.Ok(); ++i)
      dir = Fd(openat(dir.Get(), p[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    return dir;
  }
  Fd OpenDir(const HostPath& p) const { return OpenDir(p, p.size()); }

  // Calls `each` with every entry of the directory open as dirFd but "." and "..", through a
  // descriptor of its own so dirFd's position is left alone.
  template <class F>
  static void ForEachEntry(int dirFd, F&& each) {
    int dup = openat(dirFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dup < 0) return;
    DIR* d = fdopendir(dup);
    if (!d) {
      close(dup);
      return;
    }
    while (struct dirent* e = readdir(d))
      if (strcmp(e->d_name, ".") && strcmp(e->d_name, "..")) each(e);
    closedir(d);
  }

  // The host entries of a directory the volume shows, with their firmware names. Of host names
  // that differ only in case the volume serves one, the first in byte order, so every firmware
  // name means one file (listing, open and delete agree).
  static std::vector<DirEntry> Entries(int dirFd) {
    std::vector<DirEntry> out;
    std::map<std::u16string, size_t> byFolded;
    ForEachEntry(dirFd, [&](const struct dirent* e) {
      auto name = ToUtf16(e->d_name);
      if (!name || !ValidComponent(*name) || !StatAt(dirFd, e->d_name)) return;
      std::u16string folded;
      for (char16_t ch : *name) folded += FoldCase(ch);
      auto [it, fresh] = byFolded.emplace(std::move(folded), out.size());
      if (fresh)
        out.push_back({e->d_name, *name});
      else if (strcmp(e->d_name, out[it->second].host.c_str()) < 0)
        out[it->second] = {e->d_name, *name};
    });
    return out;
  }

  // The host name of `name` in the directory (without case: Entries serves one per name).
  static std::optional<std::string> Lookup(int dirFd, const std::u16string& name) {
    if (!ValidComponent(name)) return std::nullopt;
    for (auto& e : Entries(dirFd))
      if (SameName(e.name, name)) return e.host;
    return std::nullopt;
  }

  UINT64 Attributes(const HostPath& p, const Stat& s) const {
    UINT64 a = s.isDir ? EFI_FILE_DIRECTORY : 0;
    auto it = meta.empty() ? meta.end() : meta.find(JoinKey(p));  // no key to build for nothing
    if (it != meta.end()) {
      a |= it->second.attributes;
    } else if (!s.isDir) {
      a |= EFI_FILE_ARCHIVE;
    }
    if (!(s.mode & S_IWUSR)) a |= EFI_FILE_READ_ONLY;
    return a;
  }

  // The space the directory's served files take, below it too: one look at each entry (its
  // type from the listing, its size from one stat), of case variants only the served one.
  UINT64 CountUsed(int dirFd, int depth) {
    struct Chosen {
      std::string host;
      unsigned char type;
    };
    std::unordered_map<std::u16string, Chosen> chosen;
    ForEachEntry(dirFd, [&](const struct dirent* e) {
      ++entriesRead;
      unsigned char type = e->d_type;
      if (type == DT_UNKNOWN) {
        auto st = StatAt(dirFd, e->d_name);
        type = !st ? DT_UNKNOWN : st->isDir ? DT_DIR : DT_REG;
      }
      auto name = ToUtf16(e->d_name);
      if ((type != DT_REG && type != DT_DIR) || !name || !ValidComponent(*name)) return;
      auto [at, fresh] = chosen.try_emplace(Folded(*name), Chosen{e->d_name, type});
      if (!fresh && strcmp(e->d_name, at->second.host.c_str()) < 0) at->second = Chosen{e->d_name, type};
    });
    UINT64 total = 0;
    for (const auto& [key, c] : chosen) {
      if (c.type == DT_DIR) {
        if (depth >= kMaxDepth) continue;
        Fd sub(openat(dirFd, c.host.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
        if (sub.Ok()) total += CountUsed(sub.Get(), depth + 1);
        continue;
      }
      auto st = StatAt(dirFd, c.host.c_str());
      if (st && !st->isDir) total += RoundUp(st->size);
    }
    return total;
  }

  UINT64 Used() {
    if (!used) used = CountUsed(root.Get(), 0);
    return *used;
  }
  UINT64 Free() {
    UINT64 u = Used();
    return u >= options.capacity ? 0 : options.capacity - u;
  }
  // A file that took `before` bytes now takes `after`; nothing to do before the first count.
  void Resized(UINT64 before, UINT64 after) {
    if (used) used = *used - std::min(*used, RoundUp(before)) + RoundUp(after);
  }

  // The index of the directory open as dirFd (whose key the caller may know), current with
  // the host directory; nullptr when the directory cannot be examined. A watched directory
  // whose key is known costs no host call.
  DirIndex* IndexOf(int dirFd, bool rebuild = false, const DirKey* known = nullptr) {
    if (known != nullptr && !rebuild) {
      auto it = indexes.find(*known);
      if (it != indexes.end() && it->second.wd >= 0 && !it->second.stale) return &it->second;
    }
    struct stat st;
    if (fstat(dirFd, &st) != 0) return nullptr;
    auto [it, fresh] = indexes.try_emplace({st.st_dev, st.st_ino});
    DirIndex& ix = it->second;
    bool current = ix.wd >= 0 ? !ix.stale : SameTimes(st, ix);
    if (fresh || rebuild || !current) {
      // The watch and the times are taken before the entries, so a change made while reading
      // shows next time.
      if (ix.wd < 0) Watch(dirFd, &ix, it->first);
      ix.stale = false;
      ix.mtime = st.st_mtim;
      ix.ctime = st.st_ctim;
      ix.served.clear();
      ix.hidesOthers.clear();
      DropChildren(&ix);
      ForEachEntry(dirFd, [&](const struct dirent* e) {
        ++entriesRead;
        auto name = ToUtf16(e->d_name);
        // Regular files and directories only; the entry's type saves a stat where it is given.
        bool shown = e->d_type == DT_REG || e->d_type == DT_DIR || (e->d_type == DT_UNKNOWN && StatAt(dirFd, e->d_name));
        if (!name || !ValidComponent(*name) || !shown) return;
        // Of names differing only in case the first in byte order is served.
        std::u16string key = Folded(*name);
        auto [at, added] = ix.served.try_emplace(key, e->d_name);
        if (!added) {
          ix.hidesOthers[key] = true;
          if (strcmp(e->d_name, at->second.c_str()) < 0) at->second = e->d_name;
        }
      });
    }
    return &ix;
  }
  // Asks the host to notify changes of the directory's entries; without notices the index
  // goes by the directory's times.
  void Watch(int dirFd, DirIndex* ix, const DirKey& key) {
    if (!notify.Ok()) return;
    char path[40];
    snprintf(path, sizeof path, "/proc/self/fd/%d", dirFd);
    int wd = inotify_add_watch(notify.Get(), path,
                               IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF | IN_ONLYDIR);
    if (wd < 0) return;
    ix->wd = wd;
    watches[wd] = key;
  }
  // Reads the notices the host has queued and brings the watched indexes up to date. The
  // volume's own changes are in its indexes already and are passed over; anything else marks
  // the directory for reading again. Called where no index entry or descriptor is borrowed.
  void Drain() {
    if (!notify.Ok()) return;
    alignas(struct inotify_event) char buf[16384];
    for (bool more = true; more;) {
      ssize_t n = read(notify.Get(), buf, sizeof buf);
      if (n <= 0) return;
      // A read that left room for another notice took every one queued: no read to find out.
      more = size_t(n) + sizeof(struct inotify_event) + NAME_MAX + 1 > sizeof buf;
      for (ssize_t at = 0; at + ssize_t(sizeof(struct inotify_event)) <= n;) {
        struct inotify_event ev;
        memcpy(&ev, buf + at, sizeof ev);
        const char* name = buf + at + sizeof ev;
        at += ssize_t(sizeof ev + ev.len);
        if (ev.mask & IN_Q_OVERFLOW) {
          for (auto& [key, ix] : indexes) ix.stale = true;
          ownMoves.clear();
          continue;
        }
        auto w = watches.find(ev.wd);
        if (w == watches.end()) continue;
        auto it = indexes.find(w->second);
        DirIndex* ix = it != indexes.end() && it->second.wd == ev.wd ? &it->second : nullptr;
        if (ev.mask & IN_IGNORED) {
          // The directory is gone (or the watch was dropped): so is its index.
          if (ix != nullptr) {
            DropChildren(ix);
            indexes.erase(it);
          }
          watches.erase(w);
          continue;
        }
        if (ix == nullptr || ix->stale || ev.len == 0) continue;
        Notified(ix, name, ev.mask);
      }
    }
  }
  // The host says the entry `host` of the watched directory ix appeared or went away (mask).
  void Notified(DirIndex* ix, const std::string& host, uint32_t mask) {
    if (auto c = ix->children.find(host); c != ix->children.end()) {
      ix->children.erase(c);
      --cachedDirs;
    }
    auto name = ToUtf16(host);
    if (!name || !ValidComponent(*name)) return;
    std::u16string key = Folded(*name);
    auto it = ix->served.find(key);
    if (mask & IN_CREATE) {
      // Served under this very name: the volume made it (nothing is made over a name).
      if (it == ix->served.end() || it->second != host) ix->stale = true;
      return;
    }
    if (mask & IN_MOVED_TO) {
      // A move can replace what the name meant: only the volume's own moves are known.
      auto own = ownMoves.find({ix->wd, host});
      bool mine = own != ownMoves.end();
      if (mine) ownMoves.erase(own);
      if (!mine || it == ix->served.end() || it->second != host) ix->stale = true;
      return;
    }
    // Gone and not served: the volume removed it itself, or it was a hidden case variant.
    if (it == ix->served.end() || it->second != host) return;
    if (ix->hidesOthers.count(key) != 0) {
      ix->stale = true;
      return;
    }
    ix->served.erase(it);
  }
  void DropChildren(DirIndex* ix) {
    cachedDirs -= ix->children.size();
    ix->children.clear();
  }
  // Forgets the indexes of a directory the volume removed.
  void Forget(std::pair<dev_t, ino_t> dir) {
    auto it = indexes.find(dir);
    if (it == indexes.end()) return;
    DropChildren(&it->second);
    indexes.erase(it);
  }
  // Keeps the descriptors within bounds; called where none of them is borrowed.
  void TrimChildren() {
    if (cachedDirs <= kMaxCachedDirs) return;
    for (auto& [key, ix] : indexes) DropChildren(&ix);
  }
  // The subdirectory `host` of the directory indexed by ix, opened: a kept descriptor, or a
  // new one kept from now on. Not Ok when it is not a directory (or is gone).
  // *key is the subdirectory's key when known (kept ones).
  Fd ChildDir(DirIndex* ix, int dirFd, const std::string& host, std::optional<DirKey>* key = nullptr) {
    if (key != nullptr) key->reset();
    if (ix != nullptr) {
      auto it = ix->children.find(host);
      if (it != ix->children.end()) {
        if (key != nullptr) *key = it->second.key;
        return Fd::Borrow(it->second.fd.Get());
      }
    }
    // O_NONBLOCK keeps a FIFO swapped in from hanging the open.
    Fd sub(openat(dirFd, host.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    if (!sub.Ok() || ix == nullptr || cachedDirs >= 2 * kMaxCachedDirs) return sub;
    struct stat st;
    if (fstat(sub.Get(), &st) != 0) return sub;
    int fd = sub.Get();
    DirKey k{st.st_dev, st.st_ino};
    ix->children.emplace(host, DirIndex::Child{std::move(sub), k});
    ++cachedDirs;
    if (key != nullptr) *key = k;
    return Fd::Borrow(fd);
  }
  // The directory holding the entry at `p` (its first n components), walked from the root
  // through the kept subdirectories, one component at a time and never through a link; *key
  // is its key when known. Not Ok when the walk fails.
  Fd ParentDir(const HostPath& p, size_t n, std::optional<DirKey>* key) {
    Fd dir = Fd::Borrow(root.Get());
    *key = rootKey;
    for (size_t i = 0; i < n; ++i) {
      DirIndex* ix = IndexOf(dir.Get(), false, key->has_value() ? &**key : nullptr);
      Fd sub = ChildDir(ix, dir.Get(), p[i], key);
      if (!sub.Ok()) return sub;
      dir = std::move(sub);
    }
    return dir;
  }
  // After the volume itself changed the directory, whose index `ix` was current just before
  // the change: the entry added or removed and the directory's times as they are now.
  void Retime(int dirFd, DirIndex* ix) {
    if (ix->wd >= 0) return;  // notices, not times, keep it current
    struct stat st;
    if (fstat(dirFd, &st) == 0) {
      ix->mtime = st.st_mtim;
      ix->ctime = st.st_ctim;
    }
  }
  void Added(DirIndex* ix, int dirFd, const std::string& host) {
    auto name = ToUtf16(host);
    if (ix == nullptr || !name) return;
    std::u16string key = Folded(*name);
    auto [at, added] = ix->served.try_emplace(key, host);
    if (!added && at->second != host) {
      ix->hidesOthers[key] = true;
      if (host < at->second) at->second = host;
    }
    Retime(dirFd, ix);
  }
  void Removed(DirIndex* ix, int dirFd, const std::string& host) {
    auto name = ToUtf16(host);
    if (ix == nullptr || !name) return;
    std::u16string key = Folded(*name);
    if (auto it = ix->children.find(host); it != ix->children.end()) {
      ix->children.erase(it);
      --cachedDirs;
    }
    // A name that hid others lets the next one show: the directory is read again.
    if (ix->hidesOthers.count(key) != 0) {
      IndexOf(dirFd, true);
      return;
    }
    ix->served.erase(key);
    Retime(dirFd, ix);
  }

  // The host name `name` means in the directory, in one step (the caller checks that it is
  // still there, and asks again with `reread` when not).
  // *index is the directory's index as it stands after the look (nullptr without one).
  std::optional<std::string> Find(int dirFd, const std::u16string& name, bool reread = false, DirIndex** index = nullptr,
                                  const DirKey* known = nullptr) {
    if (index != nullptr) *index = nullptr;
    if (!ValidComponent(name)) return std::nullopt;
    DirIndex* ix = IndexOf(dirFd, reread, known);
    if (ix == nullptr) return Lookup(dirFd, name);
    if (index != nullptr) *index = ix;
    std::u16string key = Folded(name);
    auto it = ix->served.find(key);
    if (it != ix->served.end()) return it->second;
    if (reread || ix->wd >= 0) return std::nullopt;  // a watched index misses nothing
    // A host change within the granularity of the directory's times leaves them as they were;
    // a name the index lacks is looked for as given before it is taken as absent.
    auto exact = ToUtf8(name);
    if (!exact || !StatAt(dirFd, exact->c_str())) return std::nullopt;
    ix = IndexOf(dirFd, true);
    if (index != nullptr) *index = ix;
    it = ix->served.find(key);
    if (it == ix->served.end()) return std::nullopt;
    return it->second;
  }

  std::u16string FoldedPath(const HostPath& p) const {
    std::u16string out;
    for (auto& c : p) {
      out += u'\\';
      for (char16_t ch : ToUtf16(c).value_or(u"")) out += FoldCase(ch);
    }
    return out;
  }

  ListingOrder OrderOf(const HostPath& p) const {
    auto it = orders.find(FoldedPath(p));
    return it == orders.end() ? options.order : it->second;
  }

  Handle* NewHandle(HostPath path, Fd fd, bool isDir, bool writable);
};

namespace {

Handle* HandleOf(EFI_FILE_PROTOCOL* This) {
  if (!This) return nullptr;
  auto* obj = reinterpret_cast<FileObject*>(This);
  return obj->signature == kFileSignature ? obj->self : nullptr;
}

void FreeHandle(Handle* h) {
  auto& v = h->volume->handles;
  v.erase(std::remove(v.begin(), v.end(), h), v.end());
  h->obj.signature = 0;
  delete h;
}

struct Resolved {
  HostPath path;      // of the entry, or of its parent when it does not exist yet
  bool exists = false;
  std::u16string missing;  // the last component's firmware name when !exists
  Fd parent;               // the directory holding the entry (or where it would go), perhaps borrowed
  std::optional<DirKey> parentKey;
  Stat stat;               // of the entry, when it exists and `stated`
  bool stated = true;      // false: a watched index has it, and its open tells the rest
};

// Walks `name` from the handle's directory (or the root for a leading backslash). Only the
// last component may be missing. The walk starts from the directory's own descriptor (borrowed:
// `out` lives no longer than the handle) and opens each component once, so a path costs one
// open per directory, not a walk from the root.
EFI_STATUS Resolve(Volume* v, const Handle* from, std::u16string_view name, Resolved* out) {
  v->Drain();
  v->TrimChildren();
  HostPath p;
  Fd dir;
  std::optional<DirKey> key;
  if (name.empty() || name[0] != u'\\') {
    if (!from->isDir) return EFI_NOT_FOUND;
    p = from->path;
    if (from->fd.Ok() && !from->deleted) {
      dir = Fd::Borrow(from->fd.Get());
      key = from->key;
    } else {
      dir = v->ParentDir(p, p.size(), &key);
    }
  } else {
    dir = Fd::Borrow(v->root.Get());
    key = v->rootKey;
  }
  auto parts = SplitPath(name);
  if (!dir.Ok()) return EFI_NOT_FOUND;
  for (size_t i = 0; i < parts.size(); ++i) {
    const auto& c = parts[i];
    if (c == u".") continue;
    if (c == u"..") {
      if (!p.empty()) p.pop_back();  // ".." at the root stays at the root
      dir = v->ParentDir(p, p.size(), &key);
      if (!dir.Ok()) return EFI_NOT_FOUND;
      continue;
    }
    bool last = i + 1 == parts.size();
    DirIndex* ix = nullptr;
    auto host = v->Find(dir.Get(), c, false, &ix, key ? &*key : nullptr);
    if (!last) {
      if (!host) return EFI_NOT_FOUND;
      // Directories on the way are kept open by their parent's index.
      Fd sub = v->ChildDir(ix, dir.Get(), *host, &key);
      if (!sub.Ok() && errno == ENOENT) {
        // The index was behind the host: the directory is read again.
        host = v->Find(dir.Get(), c, true, &ix);
        if (host) sub = v->ChildDir(ix, dir.Get(), *host, &key);
      }
      if (!sub.Ok()) return EFI_NOT_FOUND;  // gone, or not a directory
      p.push_back(*host);
      dir = std::move(sub);
      continue;
    }
    Stat s;
    // A watched index is current: the open that follows tells the kind and the rest.
    bool known = host && ix != nullptr && ix->wd >= 0 && !ix->stale;
    bool found = host && (known || StatOf(dir.Get(), host->c_str(), &s));
    out->stated = !known;
    if (host && !found) {
      host = v->Find(dir.Get(), c, true);
      found = host && StatOf(dir.Get(), host->c_str(), &s);
      if (host && !found) return EFI_NOT_FOUND;
    }
    out->parent = std::move(dir);
    out->parentKey = key;
    if (!host) {
      out->path = p;
      out->exists = false;
      out->missing = c;
      return EFI_SUCCESS;
    }
    p.push_back(*host);
    out->path = p;
    out->exists = true;
    out->stat = s;
    return EFI_SUCCESS;
  }
  // The directory the walk ended in (the root, or after a trailing "." or ".."): no parent.
  out->path = p;
  out->exists = true;
  if (!p.empty()) {
    out->parent = v->ParentDir(p, p.size() - 1, &out->parentKey);
    auto s = out->parent.Ok() ? StatAt(out->parent.Get(), p.back().c_str()) : std::nullopt;
    if (!s) return EFI_NOT_FOUND;
    out->stat = *s;
  }
  return EFI_SUCCESS;
}

EFI_STATUS StatusOfErrno(int e) {
  switch (e) {
    case ENOENT:
    case ENOTDIR:
    case ELOOP:
      return EFI_NOT_FOUND;
    case EACCES:
    case EPERM:
    case EEXIST:
      return EFI_ACCESS_DENIED;
    case EROFS:
      return EFI_WRITE_PROTECTED;
    case ENOSPC:
    case EDQUOT:
      return EFI_VOLUME_FULL;
    default:
      return EFI_DEVICE_ERROR;
  }
}

// Opens the existing entry Resolve found (a file or a directory) for the handle.
EFI_STATUS OpenEntry(Volume* v, const Resolved& r, bool write, Fd* fd, bool* isDir, std::optional<DirKey>* key) {
  if (r.path.empty()) {
    *fd = v->OpenDir(r.path);
    *isDir = true;
    *key = v->rootKey;
    return fd->Ok() ? EFI_SUCCESS : EFI_DEVICE_ERROR;
  }
  if (!r.parent.Ok()) return EFI_NOT_FOUND;
  if (!r.stated) {
    // Named in a watched index as a file or a directory: opened as one, then looked at.
    // O_NONBLOCK and O_NOCTTY: whatever was swapped in since must not hang or take the open.
    const char* name = r.path.back().c_str();
    int flags = O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | (write ? O_RDWR : O_RDONLY);
    Fd f(openat(r.parent.Get(), name, flags));
    if (!f.Ok() && errno == EISDIR) f = Fd(openat(r.parent.Get(), name, (flags & ~O_ACCMODE) | O_RDONLY | O_DIRECTORY));
    if (!f.Ok()) return StatusOfErrno(errno);
    auto st = StatAt(f.Get(), "");
    if (!st) return EFI_NOT_FOUND;
    if (write && (v->Attributes(r.path, *st) & EFI_FILE_READ_ONLY)) return EFI_ACCESS_DENIED;
    *isDir = st->isDir;
    if (st->isDir) *key = st->key;
    *fd = std::move(f);
    return EFI_SUCCESS;
  }
  const Stat& s = r.stat;
  *isDir = s.isDir;
  // O_NONBLOCK: a FIFO swapped in after the check must not hang the open.
  int flags = O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | (s.isDir ? O_RDONLY | O_DIRECTORY : write ? O_RDWR : O_RDONLY);
  Fd f(openat(r.parent.Get(), r.path.back().c_str(), flags));
  if (!f.Ok()) return StatusOfErrno(errno);
  auto again = StatAt(f.Get(), "");
  if (!again || again->isDir != s.isDir) return EFI_NOT_FOUND;
  // O_NONBLOCK stays: it changes nothing for a regular file or a directory.
  if (s.isDir) *key = again->key;
  *fd = std::move(f);
  return EFI_SUCCESS;
}

UINT64 FileSizeOf(const Handle* h) {
  auto s = StatAt(h->fd.Get(), "");
  return s ? s->size : 0;
}

// ---- EFI_FILE_PROTOCOL ----

EFI_STATUS EFIAPI FileOpen(EFI_FILE_PROTOCOL* This, EFI_FILE_PROTOCOL** NewHandle, const CHAR16* FileName,
                           UINT64 OpenMode, UINT64 Attributes) {
  EnterService("File.Open", TPL_CALLBACK);
  Handle* h = HandleOf(This);
  if (!h || !NewHandle || !FileName) return EFI_INVALID_PARAMETER;
  if (std::find(std::begin(kValidModes), std::end(kValidModes), OpenMode) == std::end(kValidModes))
    return EFI_INVALID_PARAMETER;
  bool create = OpenMode & EFI_FILE_MODE_CREATE;
  bool write = OpenMode & EFI_FILE_MODE_WRITE;
  if (create && (Attributes & ~EFI_FILE_VALID_ATTR)) return EFI_INVALID_PARAMETER;
  Volume* v = h->volume;
  if (auto f = v->TakeFault(FileOp::Open)) return f->status;
  if (write && v->options.readOnly) return EFI_WRITE_PROTECTED;

  Resolved r;
  EFI_STATUS st = Resolve(v, h, FileName, &r);
  if (EFI_ERROR(st)) return st;
  Fd fd;
  bool isDir = false;
  std::optional<DirKey> key;
  if (r.exists) {
    if (write && !r.path.empty() && r.stated && (v->Attributes(r.path, r.stat) & EFI_FILE_READ_ONLY))
      return EFI_ACCESS_DENIED;
    st = OpenEntry(v, r, write, &fd, &isDir, &key);
    if (EFI_ERROR(st)) return st;
  } else {
    if (!create) return EFI_NOT_FOUND;
    if (!ValidComponent(r.missing)) return EFI_ACCESS_DENIED;
    auto host = ToUtf8(r.missing);
    if (!host) return EFI_ACCESS_DENIED;
    Fd& parent = r.parent;
    if (!parent.Ok()) return EFI_NOT_FOUND;
    isDir = Attributes & EFI_FILE_DIRECTORY;
    DirIndex* index = v->IndexOf(parent.Get(), false, r.parentKey ? &*r.parentKey : nullptr);
    if (isDir) {
      if (mkdirat(parent.Get(), host->c_str(), 0755) != 0) return StatusOfErrno(errno);
      fd = Fd(openat(parent.Get(), host->c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    } else {
      fd = Fd(openat(parent.Get(), host->c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
    }
    if (!fd.Ok()) return StatusOfErrno(errno);
    v->Added(index, parent.Get(), *host);
    r.path.push_back(*host);
    // A new file is marked for archiving, as FAT does.
    UINT64 kept = Attributes & (EFI_FILE_HIDDEN | EFI_FILE_SYSTEM | EFI_FILE_ARCHIVE);
    v->meta[JoinKey(r.path)].attributes = isDir ? kept : kept | EFI_FILE_ARCHIVE;
    if (Attributes & EFI_FILE_READ_ONLY) fchmod(fd.Get(), isDir ? 0555 : 0444);
  }
  Handle* n = v->NewHandle(r.path, std::move(fd), isDir, write);
  n->key = key;
  *NewHandle = &n->obj.proto;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI FileClose(EFI_FILE_PROTOCOL* This) {
  EnterService("File.Close", TPL_CALLBACK);
  Handle* h = HandleOf(This);
  if (!h) return EFI_INVALID_PARAMETER;
  FreeHandle(h);
  return EFI_SUCCESS;
}

// False when the entry must stay: the caller then reports EFI_WARN_DELETE_FAILURE.
bool TryDelete(Handle* h) {
  Volume* v = h->volume;
  if (v->TakeFault(FileOp::Delete)) return false;
  if (v->options.readOnly || h->path.empty() || !h->writable || h->deleted) return false;
  v->Drain();
  v->TrimChildren();
  std::optional<DirKey> parentKey;
  Fd parent = v->ParentDir(h->path, h->path.size() - 1, &parentKey);
  if (!parent.Ok()) return false;
  auto s = StatAt(parent.Get(), h->path.back().c_str());
  if (!s || s->isDir != h->isDir) return false;
  if (v->Attributes(h->path, *s) & EFI_FILE_READ_ONLY) return false;
  std::optional<DirKey> gone = h->key;
  struct stat st;
  if (h->isDir && !gone && fstat(h->fd.Get(), &st) == 0) gone = DirKey{st.st_dev, st.st_ino};
  DirIndex* index = v->IndexOf(parent.Get(), false, parentKey ? &*parentKey : nullptr);
  if (unlinkat(parent.Get(), h->path.back().c_str(), h->isDir ? AT_REMOVEDIR : 0) != 0) return false;
  v->Removed(index, parent.Get(), h->path.back());
  if (h->isDir && gone) v->Forget(*gone);
  v->Resized(s->size, 0);
  v->meta.erase(JoinKey(h->path));
  for (Handle* o : v->handles)
    if (o != h && o->path == h->path) o->deleted = true;
  return true;
}

EFI_STATUS EFIAPI FileDelete(EFI_FILE_PROTOCOL* This) {
  EnterService("File.Delete", TPL_CALLBACK);
  Handle* h = HandleOf(This);
  if (!h) return EFI_INVALID_PARAMETER;
  bool deleted = TryDelete(h);
  FreeHandle(h);
  return deleted ? EFI_SUCCESS : EFI_WARN_DELETE_FAILURE;
}

EFI_STATUS FillFileInfo(Volume* v, const HostPath& p, const Stat& s, std::u16string_view name, UINTN* size, VOID* buf) {
  UINTN need = SIZE_OF_EFI_FILE_INFO + (name.size() + 1) * sizeof(CHAR16);
  if (*size < need) {
    *size = need;
    return EFI_BUFFER_TOO_SMALL;
  }
  if (!buf) return EFI_INVALID_PARAMETER;
  EFI_FILE_INFO info{};
  info.Size = need;
  info.FileSize = s.size;
  info.PhysicalSize = RoundUp(s.size);
  auto it = v->meta.empty() ? v->meta.end() : v->meta.find(JoinKey(p));
  info.CreateTime = it != v->meta.end() && it->second.createTime ? *it->second.createTime : ToEfiTime(s.btime);
  info.LastAccessTime = ToEfiTime(s.atime);
  info.ModificationTime = ToEfiTime(s.mtime);
  info.Attribute = v->Attributes(p, s);
  auto* out = static_cast<UINT8*>(buf);
  memcpy(out, &info, SIZE_OF_EFI_FILE_INFO);
  memcpy(out + SIZE_OF_EFI_FILE_INFO, name.data(), name.size() * sizeof(CHAR16));
  memset(out + need - sizeof(CHAR16), 0, sizeof(CHAR16));
  *size = need;
  return EFI_SUCCESS;
}

void BuildListing(Handle* h) {
  Volume* v = h->volume;
  h->listing.clear();
  if (!h->path.empty()) {
    h->listing.push_back({".", u"."});
    h->listing.push_back({"..", u".."});
  }
  // A watched index is the directory as it is; else the index is renewed from the listing's
  // own read, so the directory is read once. Either way every entry counts as read.
  std::vector<DirEntry> entries;
  ListingOrder order = v->OrderOf(h->path);
  DirIndex* ix = nullptr;
  if (order != ListingOrder::Host) {
    v->Drain();
    uint64_t before = v->entriesRead;
    ix = v->IndexOf(h->fd.Get(), false, h->key ? &*h->key : nullptr);
    if (ix != nullptr && ix->wd < 0) ix = v->IndexOf(h->fd.Get(), true);
    if (ix != nullptr && v->entriesRead == before) v->entriesRead += ix->served.size();
  }
  if (ix != nullptr) {
    // Sorted on the folded names the index keys by (NameLess's order, without folding in
    // every comparison).
    std::vector<std::pair<const std::u16string*, const std::string*>> sorted;
    sorted.reserve(ix->served.size());
    for (const auto& [key, host] : ix->served) sorted.push_back({&key, &host});
    auto less = [](const auto& a, const auto& b) {
      int c = a.first->compare(*b.first);
      return c != 0 ? c < 0 : *a.second < *b.second;
    };
    if (order == ListingOrder::ByName) std::sort(sorted.begin(), sorted.end(), less);
    if (order == ListingOrder::ByNameReversed)
      std::sort(sorted.begin(), sorted.end(), [&](const auto& a, const auto& b) { return less(b, a); });
    entries.reserve(sorted.size());
    for (const auto& [key, host] : sorted) entries.push_back({*host, ToUtf16(*host).value_or(u"")});
  } else {
    entries = Volume::Entries(h->fd.Get());
    v->entriesRead += entries.size();
  }
  h->listing.insert(h->listing.end(), entries.begin(), entries.end());
  h->listed = true;
}

EFI_STATUS ReadDirectory(Handle* h, UINTN* size, VOID* buf) {
  Volume* v = h->volume;
  if (!h->listed) BuildListing(h);
  // Entries removed since the listing was taken are skipped.
  while (h->position < h->listing.size()) {
    const DirEntry& e = h->listing[h->position];
    HostPath p = h->path;
    std::optional<Stat> s;
    if (e.host == ".") {
      s = StatAt(h->fd.Get(), "");
    } else if (e.host == "..") {
      p.pop_back();
      Fd parent = v->OpenDir(p);
      if (parent.Ok()) s = StatAt(parent.Get(), "");
    } else {
      p.push_back(e.host);
      s = StatAt(h->fd.Get(), e.host.c_str());
    }
    if (!s) {
      ++h->position;
      continue;
    }
    EFI_STATUS st = FillFileInfo(v, p, *s, e.name, size, buf);
    if (st == EFI_SUCCESS) ++h->position;
    return st;
  }
  *size = 0;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI FileRead(EFI_FILE_PROTOCOL* This, UINTN* BufferSize, VOID* Buffer) {
  EnterService("File.Read", TPL_CALLBACK);
  Handle* h = HandleOf(This);
  if (!h || !BufferSize || (*BufferSize && !Buffer)) return EFI_INVALID_PARAMETER;
  if (auto f = h->volume->TakeFault(FileOp::Read)) return f->status;
  if (h->deleted) return EFI_DEVICE_ERROR;
  if (h->isDir) return ReadDirectory(h, BufferSize, Buffer);
  if (h->position > (UINT64(1) << 62)) return EFI_DEVICE_ERROR;
  // The host stops a read at the end of the file; only a read that gets nothing asks for the
  // size, to tell a position past the end (an error) from one at it.
  UINTN want = *BufferSize;
  UINTN done = 0;
  while (done < want) {
    UINTN asked = want - done;
    ssize_t n = pread(h->fd.Get(), static_cast<UINT8*>(Buffer) + done, asked, off_t(h->position + done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return EFI_DEVICE_ERROR;
    done += UINTN(n);
    if (UINTN(n) < asked) break;  // the end
  }
  if (done == 0 && h->position > FileSizeOf(h)) return EFI_DEVICE_ERROR;
  h->position += done;
  *BufferSize = done;
  return EFI_SUCCESS;
}

EFI_STATUS WriteAt(Handle* h, const VOID* buf, UINTN n, UINTN* written) {
  *written = 0;
  while (*written < n) {
    ssize_t k = pwrite(h->fd.Get(), static_cast<const UINT8*>(buf) + *written, n - *written,
                       off_t(h->position + *written));
    if (k < 0 && errno == EINTR) continue;
    if (k <= 0) return k < 0 ? StatusOfErrno(errno) : EFI_DEVICE_ERROR;
    *written += UINTN(k);
  }
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI FileWrite(EFI_FILE_PROTOCOL* This, UINTN* BufferSize, const VOID* Buffer) {
  EnterService("File.Write", TPL_CALLBACK);
  Handle* h = HandleOf(This);
  if (!h || !BufferSize || (*BufferSize && !Buffer)) return EFI_INVALID_PARAMETER;
  Volume* v = h->volume;
  if (h->isDir) return EFI_UNSUPPORTED;
  if (v->options.readOnly) return EFI_WRITE_PROTECTED;
  if (!h->writable) return EFI_ACCESS_DENIED;
  if (h->deleted) return EFI_DEVICE_ERROR;
  auto s = StatAt(h->fd.Get(), "");
  if (!s) return EFI_DEVICE_ERROR;
  if (v->Attributes(h->path, *s) & EFI_FILE_READ_ONLY) return EFI_ACCESS_DENIED;
  UINTN want = *BufferSize;
  auto fault = v->TakeFault(FileOp::Write);
  if (fault) want = std::min<UINTN>(want, fault->partialBytes);
  // Size and position beyond what the host can address are refused before arithmetic.
  if (h->position > (UINT64(1) << 62) || want > (UINT64(1) << 62)) {
    *BufferSize = 0;
    return EFI_VOLUME_FULL;
  }
  UINT64 size = s->size;
  UINT64 newSize = std::max(size, h->position + want);
  UINT64 grow = RoundUp(newSize) - RoundUp(size);
  // All or nothing: a write that does not fit changes nothing.
  if (grow > v->Free()) {
    *BufferSize = 0;
    return EFI_VOLUME_FULL;
  }
  UINTN written = 0;
  EFI_STATUS st = WriteAt(h, Buffer, want, &written);
  // The size follows from the write (nothing else writes through this handle meanwhile).
  UINT64 after = written == 0 ? size : std::max(size, h->position + written);
  v->Resized(size, after);
  h->position += written;
  *BufferSize = written;
  if (EFI_ERROR(st)) return st;
  return fault ? fault->status : EFI_SUCCESS;
}

EFI_STATUS EFIAPI FileGetPosition(EFI_FILE_PROTOCOL* This, UINT64* Position) {
  EnterService("File.GetPosition", TPL_CALLBACK);
  Handle* h = HandleOf(This);
  if (!h || !Position) return EFI_INVALID_PARAMETER;
  if (h->isDir) return EFI_UNSUPPORTED;
  if (h->deleted) return EFI_DEVICE_ERROR;
  *Position = h->position;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI FileSetPosition(EFI_FILE_PROTOCOL* This, UINT64 Position) {
  EnterService("File.SetPosition", TPL_CALLBACK);
  Handle* h = HandleOf(This);
  if (!h) return EFI_INVALID_PARAMETER;
  if (h->deleted) return EFI_DEVICE_ERROR;
  if (h->isDir) {
    if (Position != 0) return EFI_UNSUPPORTED;
    h->position = 0;
    h->listed = false;  // a restart sees the directory as it is now
    return EFI_SUCCESS;
  }
  h->position = Position == ~UINT64(0) ? FileSizeOf(h) : Position;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI FileGetInfo(EFI_FILE_PROTOCOL* This, const EFI_GUID* Type, UINTN* BufferSize, VOID* Buffer) {
  EnterService("File.GetInfo", TPL_CALLBACK);
  Handle* h = HandleOf(This);
  if (!h || !Type || !BufferSize) return EFI_INVALID_PARAMETER;
  Volume* v = h->volume;
  if (*Type == EFI_FILE_INFO_ID) {
    auto s = StatAt(h->fd.Get(), "");
    if (!s) return EFI_DEVICE_ERROR;
    std::u16string name = h->path.empty() ? u"" : ToUtf16(h->path.back()).value_or(u"");
    return FillFileInfo(v, h->path, *s, name, BufferSize, Buffer);
  }
  const std::u16string& label = v->label;
  UINTN labelBytes = (label.size() + 1) * sizeof(CHAR16);
  if (*Type == EFI_FILE_SYSTEM_INFO_ID) {
    UINTN need = SIZE_OF_EFI_FILE_SYSTEM_INFO + labelBytes;
    if (*BufferSize < need) {
      *BufferSize = need;
      return EFI_BUFFER_TOO_SMALL;
    }
    if (!Buffer) return EFI_INVALID_PARAMETER;
    EFI_FILE_SYSTEM_INFO info{};
    info.Size = need;
    info.ReadOnly = v->options.readOnly;
    info.VolumeSize = v->options.capacity;
    info.FreeSpace = v->Free();
    info.BlockSize = kClusterSize;
    auto* out = static_cast<UINT8*>(Buffer);
    memcpy(out, &info, SIZE_OF_EFI_FILE_SYSTEM_INFO);
    memcpy(out + SIZE_OF_EFI_FILE_SYSTEM_INFO, label.c_str(), labelBytes);
    *BufferSize = need;
    return EFI_SUCCESS;
  }
  if (*Type == EFI_FILE_SYSTEM_VOLUME_LABEL_ID) {
    if (*BufferSize < labelBytes) {
      *BufferSize = labelBytes;
      return EFI_BUFFER_TOO_SMALL;
    }
    if (!Buffer) return EFI_INVALID_PARAMETER;
    memcpy(Buffer, label.c_str(), labelBytes);
    *BufferSize = labelBytes;
    return EFI_SUCCESS;
  }
  return EFI_UNSUPPORTED;
}

// A NUL-terminated UTF-16 string of at most `bytes` bytes at p, copied out (p may be unaligned).
std::optional<std::u16string> BoundedString(const UINT8* p, UINTN bytes) {
  std::u16string s;
  for (UINTN i = 0; i + sizeof(CHAR16) <= bytes; i += sizeof(CHAR16)) {
    CHAR16 c;
    memcpy(&c, p + i, sizeof c);
    if (c == 0) return s;
    s += c;
  }
  return std::nullopt;
}

// Renames or moves h's entry to `target` (firmware syntax, relative to its directory).
EFI_STATUS Rename(Handle* h, const std::u16string& target) {
  Volume* v = h->volume;
  Handle parentView;  // resolution starts in the entry's directory
  parentView.volume = v;
  parentView.isDir = true;
  parentView.path = HostPath(h->path.begin(), h->path.end() - 1);
  Resolved r;
  EFI_STATUS st = Resolve(v, &parentView, target, &r);
  if (EFI_ERROR(st)) return st;
  std::string newName;
  if (r.exists) {
    // Only the entry itself may already hold the name (a change of case).
    if (r.path != h->path) return EFI_ACCESS_DENIED;
    auto wanted = SplitPath(target);
    auto n = wanted.empty() ? std::nullopt : ToUtf8(wanted.back());
    if (!n || !ValidComponent(wanted.back())) return EFI_ACCESS_DENIED;
    newName = *n;
    r.path.pop_back();
  } else {
    auto n = ToUtf8(r.missing);
    if (!n || !ValidComponent(r.missing)) return EFI_ACCESS_DENIED;
    newName = *n;
  }
  if (h->isDir && HasPrefix(r.path, h->path)) return EFI_ACCESS_DENIED;  // into itself
  HostPath to = r.path;
  to.push_back(newName);
  if (to == h->path) return EFI_SUCCESS;
  Fd from = v->OpenDir(h->path, h->path.size() - 1);
  Fd into = v->OpenDir(r.path);
  if (!from.Ok() || !into.Ok()) return EFI_NOT_FOUND;
  DirIndex* fromIndex = v->IndexOf(from.Get());
  DirIndex* intoIndex = v->IndexOf(into.Get());
  if (renameat2(from.Get(), h->path.back().c_str(), into.Get(), newName.c_str(),
                SameName(*ToUtf16(h->path.back()), *ToUtf16(newName)) ? 0 : RENAME_NOREPLACE) != 0)
    return StatusOfErrno(errno);
  v->Removed(fromIndex, from.Get(), h->path.back());
  // Removed may have read the directory again, which renews its index in place.
  v->Added(intoIndex, into.Get(), newName);
  if (intoIndex != nullptr && intoIndex->wd >= 0) v->ownMoves.insert({intoIndex->wd, newName});
  // Every handle, record and order below the old name follows it.
  HostPath old = h->path;
  for (Handle* o : v->handles)
    if (HasPrefix(o->path, old)) {
      HostPath moved = to;
      moved.insert(moved.end(), o->path.begin() + long(old.size()), o->path.end());
      o->path = moved;
    }
  std::map<std::string, Meta> meta;
  std::string oldKey = JoinKey(old), newKey = JoinKey(to);
  for (auto& [k, m] : v->meta) {
    bool under = k == oldKey || (k.size() > oldKey.size() && k.compare(0, oldKey.size(), oldKey) == 0 && k[oldKey.size()] == '/');
    meta[under ? newKey + k.substr(oldKey.size()) : k] = m;
  }
  v->meta = std::move(meta);
  return EFI_SUCCESS;
}

EFI_STATUS SetFileInfo(Handle* h, UINTN size, const VOID* buf) {
  Volume* v = h->volume;
  if (size < SIZE_OF_EFI_FILE_INFO + sizeof(CHAR16)) return EFI_BAD_BUFFER_SIZE;
  EFI_FILE_INFO info;
  memcpy(&info, buf, SIZE_OF_EFI_FILE_INFO);
  if (info.Size < SIZE_OF_EFI_FILE_INFO + sizeof(CHAR16) || info.Size > size) return EFI_BAD_BUFFER_SIZE;
  auto name = BoundedString(static_cast<const UINT8*>(buf) + SIZE_OF_EFI_FILE_INFO, info.Size - SIZE_OF_EFI_FILE_INFO);
  if (!name) return EFI_BAD_BUFFER_SIZE;
  if (info.Attribute & ~EFI_FILE_VALID_ATTR) return EFI_INVALID_PARAMETER;
  for (const EFI_TIME* t : {&info.CreateTime, &info.LastAccessTime, &info.ModificationTime})
    if (!IsZeroTime(*t) && !ValidTime(*t)) return EFI_INVALID_PARAMETER;
  if (auto f = v->TakeFault(FileOp::SetInfo)) return f->status;
  if (v->options.readOnly) return EFI_WRITE_PROTECTED;
  if (h->deleted) return EFI_ACCESS_DENIED;
  auto s = StatAt(h->fd.Get(), "");
  if (!s) return EFI_DEVICE_ERROR;
  UINT64 attrs = v->Attributes(h->path, *s);
  if ((info.Attribute & EFI_FILE_DIRECTORY) != (attrs & EFI_FILE_DIRECTORY)) return EFI_ACCESS_DENIED;
  bool resize = !h->isDir && info.FileSize != s->size;
  if (h->isDir && info.FileSize != s->size && info.FileSize != 0) return EFI_ACCESS_DENIED;
  std::u16string current = h->path.empty() ? u"" : ToUtf16(h->path.back()).value_or(u"");
  bool rename = *name != current;
  // A time counts as a change only when it is given (not all zero) and differs, so that a
  // record read back, edited and written keeps within what a read-only open may do.
  auto it = v->meta.find(JoinKey(h->path));
  EFI_TIME nowCreate = it != v->meta.end() && it->second.createTime ? *it->second.createTime : ToEfiTime(s->btime);
  EFI_TIME nowAccess = ToEfiTime(s->atime), nowModify = ToEfiTime(s->mtime);
  auto changes = [](const EFI_TIME& t, const EFI_TIME& now) { return !IsZeroTime(t) && memcmp(&t, &now, sizeof t) != 0; };
  bool setCreate = changes(info.CreateTime, nowCreate);
  bool setAccess = changes(info.LastAccessTime, nowAccess);
  bool setModify = changes(info.ModificationTime, nowModify);
  bool retime = setCreate || setAccess || setModify;
  if (h->path.empty()) {
    // The root has no name, size or times of its own to change.
    if (rename || (info.Attribute & ~EFI_FILE_DIRECTORY) != (attrs & ~EFI_FILE_DIRECTORY)) return EFI_ACCESS_DENIED;
    return EFI_SUCCESS;
  }
  if (!h->writable && (resize || rename || retime)) return EFI_ACCESS_DENIED;
  // Growth past the capacity is refused before RoundUp, which would wrap near 2^64.
  if (resize && info.FileSize > s->size &&
      (info.FileSize > v->options.capacity || RoundUp(info.FileSize) - RoundUp(s->size) > v->Free()))
    return EFI_VOLUME_FULL;
  if (rename) {
    EFI_STATUS st = Rename(h, *name);
    if (EFI_ERROR(st)) return st;
  }
  if (resize) {
    if (ftruncate(h->fd.Get(), off_t(info.FileSize)) != 0) return StatusOfErrno(errno);
    v->Resized(s->size, info.FileSize);
  }
  if (setAccess || setModify) {
    struct timespec ts[2] = {{0, UTIME_OMIT}, {0, UTIME_OMIT}};
    if (setAccess) ts[0] = ToTimespec(info.LastAccessTime);
    if (setModify) ts[1] = ToTimespec(info.ModificationTime);
    if (futimens(h->fd.Get(), ts) != 0) return StatusOfErrno(errno);
  }
  Meta& m = v->meta[JoinKey(h->path)];
  if (setCreate) m.createTime = info.CreateTime;
  m.attributes = info.Attribute & (EFI_FILE_HIDDEN | EFI_FILE_SYSTEM | EFI_FILE_ARCHIVE);
  mode_t mode = s->mode & 07777;
  mode = (info.Attribute & EFI_FILE_READ_ONLY) ? mode & ~mode_t(0222) : mode | S_IWUSR;
  if (mode != (s->mode & 07777) && fchmod(h->fd.Get(), mode) != 0) return StatusOfErrno(errno);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI FileSetInfo(EFI_FILE_PROTOCOL* This, const EFI_GUID* Type, UINTN BufferSize, const VOID* Buffer) {
  EnterService("File.SetInfo", TPL_CALLBACK);
  Handle* h = HandleOf(This);
  if (!h || !Type || !Buffer) return EFI_INVALID_PARAMETER;
  Volume* v = h->volume;
  if (*Type == EFI_FILE_INFO_ID) return SetFileInfo(h, BufferSize, Buffer);
  std::optional<std::u16string> label;
  if (*Type == EFI_FILE_SYSTEM_INFO_ID) {
    if (BufferSize < SIZE_OF_EFI_FILE_SYSTEM_INFO + sizeof(CHAR16)) return EFI_BAD_BUFFER_SIZE;
    label = BoundedString(static_cast<const UINT8*>(Buffer) + SIZE_OF_EFI_FILE_SYSTEM_INFO,
                          BufferSize - SIZE_OF_EFI_FILE_SYSTEM_INFO);
  } else if (*Type == EFI_FILE_SYSTEM_VOLUME_LABEL_ID) {
    label = BoundedString(static_cast<const UINT8*>(Buffer), BufferSize);
  } else {
    return EFI_UNSUPPORTED;
  }
  if (!label) return EFI_BAD_BUFFER_SIZE;
  if (auto f = v->TakeFault(FileOp::SetInfo)) return f->status;
  if (v->options.readOnly) return EFI_WRITE_PROTECTED;
  v->label = *label;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI FileFlush(EFI_FILE_PROTOCOL* This) {
  EnterService("File.Flush", TPL_CALLBACK);
  Handle* h = HandleOf(This);
  if (!h) return EFI_INVALID_PARAMETER;
  if (auto f = h->volume->TakeFault(FileOp::Flush)) return f->status;
  if (h->isDir) return EFI_SUCCESS;
  if (!h->writable) return EFI_ACCESS_DENIED;
  if (h->deleted) return EFI_DEVICE_ERROR;
  return fsync(h->fd.Get()) == 0 ? EFI_SUCCESS : EFI_DEVICE_ERROR;
}

// The asynchronous members are not offered: Revision says 1.
EFI_STATUS EFIAPI FileOpenEx(EFI_FILE_PROTOCOL*, EFI_FILE_PROTOCOL**, const CHAR16*, UINT64, UINT64, EFI_FILE_IO_TOKEN*) {
  EnterService("File.OpenEx", TPL_CALLBACK);
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI FileTokenOp(EFI_FILE_PROTOCOL*, EFI_FILE_IO_TOKEN*) {
  EnterService("File.TokenOp", TPL_CALLBACK);
  return EFI_UNSUPPORTED;
}

constexpr EFI_FILE_PROTOCOL kFileProtocol = {
    EFI_FILE_PROTOCOL_REVISION, FileOpen, FileClose, FileDelete, FileRead, FileWrite, FileGetPosition,
    FileSetPosition, FileGetInfo, FileSetInfo, FileFlush, FileOpenEx, FileTokenOp, FileTokenOp, FileTokenOp};

EFI_STATUS EFIAPI OpenVolume(EFI_SIMPLE_FILE_SYSTEM_PROTOCOL* This, EFI_FILE_PROTOCOL** Root) {
  EnterService("SimpleFileSystem.OpenVolume", TPL_CALLBACK);
  if (!This || !Root) return EFI_INVALID_PARAMETER;
  Volume* v = reinterpret_cast<Volume::FsObject*>(This)->self;
  // Root handles share the volume's descriptor: nothing reads entries through it (listings open
  // "." for a position of their own) and nothing changes the root through it.
  Handle* h = v->NewHandle({}, Fd::Borrow(v->root.Get()), true, !v->options.readOnly);
  h->key = v->rootKey;
  *Root = &h->obj.proto;
  return EFI_SUCCESS;
}

}  // namespace

Handle* Volume::NewHandle(HostPath path, Fd fd, bool isDir, bool writable) {
  auto* h = new Handle;
  h->obj.proto = kFileProtocol;
  h->obj.signature = kFileSignature;
  h->obj.self = h;
  h->volume = this;
  h->path = std::move(path);
  h->fd = std::move(fd);
  h->isDir = isDir;
  h->writable = writable;
  handles.push_back(h);
  return h;
}

Volume* CreateVolume(const std::string& hostDir, const VolumeOptions& options) {
  Fd root(open(hostDir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!root.Ok()) return nullptr;
  auto* v = new Volume;
  v->fs.proto.Revision = EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_REVISION;
  v->fs.proto.OpenVolume = OpenVolume;
  v->fs.self = v;
  v->root = std::move(root);
  struct stat st;
  if (fstat(v->root.Get(), &st) == 0) v->rootKey = {st.st_dev, st.st_ino};
  if (options.hostNotices) v->notify = Fd(inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  v->options = options;
  v->label = options.label;
  return v;
}

size_t DestroyVolume(Volume* v) {
  size_t leaked = v->handles.size();
  while (!v->handles.empty()) FreeHandle(v->handles.back());
  delete v;
  return leaked;
}

EFI_SIMPLE_FILE_SYSTEM_PROTOCOL* FileSystemOf(Volume* v) { return &v->fs.proto; }
size_t OpenHandleCount(const Volume* v) { return v->handles.size(); }
uint64_t EntriesRead(const Volume* v) { return v->entriesRead; }

void SetOrder(Volume* v, const char16_t* dir, ListingOrder order) {
  if (!dir) {
    v->options.order = order;
    return;
  }
  std::u16string key;
  for (auto& c : SplitPath(dir)) {
    key += u'\\';
    for (char16_t ch : c) key += FoldCase(ch);
  }
  v->orders[key] = order;
}

void InjectFault(Volume* v, FileOp op, EFI_STATUS status, uint64_t partialBytes) {
  v->faults[op] = Fault{status, partialBytes};
}

}  // namespace emu::storage
