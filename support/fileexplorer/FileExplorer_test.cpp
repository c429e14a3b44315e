/*
 * Tests the file explorer at two levels: its path, filter and configuration helpers are called
 * directly, and whole sessions run through the bench's form browser. For a session the fixture
 * mounts two host directories as volumes and sets the explorer up; Browse then installs a scripted
 * face, calls BrowseForFile and turns the resulting device path into text. Faces store what they
 * see in locals of the test, which are checked once Browse has returned. One test serves its
 * volume from in-memory FakeDirectory records instead of a host directory. The explorer's state is
 * the global gExplorer, so each session needs its setup before browsing and its teardown before
 * the open file handles are counted.
 */
#include "support/fileexplorer/FileExplorer.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "emu/forms/Forms.h"
#include "emu/hii/Hii.h"
#include "emu/platform/Platform.h"
#include "emu/storage/Storage.h"
#include "support/fileexplorer/internal/Explorer.h"
#include "support/hii/HiiLib.h"
#include "support/uefi/testing/BenchFixture.h"

namespace {

namespace fs = std::filesystem;
using emu::forms::FormSession;
using namespace fileexplorer;

constexpr EFI_GUID kCallerGuid = {0xa998aa6d, 0x310c, 0x4a57, {0xae, 0x5e, 0x56, 0x26, 0x9f, 0x4e, 0xc5, 0x5b}};

// A null result becomes the visible text "(null)", so a failed call shows up as a mismatch instead
// of a null dereference.
std::u16string Wide(const CHAR16* text) { return text == nullptr ? u"(null)" : std::u16string(text); }

// Cuts each unit to one char, which loses nothing for the ASCII texts used here; it serves both
// failure messages and host file names.
std::string Narrow(const std::u16string& s) { return std::string(s.begin(), s.end()); }

// ---- Paths, filters and the stores the explorer does not have ----

using FileExplorerPaths = uefitest::BenchTest;

// The table covers steps that are folded and final ones that are kept. For "\a\b\..\.." and "x"
// the joined text is "\a\b\..\..\x"; folding the first step gives "\a\..\x" and the second gives
// "\x".
TEST_F(FileExplorerPaths, JoinFolds) {
  struct Case {
    const char16_t* directory;
    const char16_t* name;
    const char16_t* joined;
  } cases[] = {
      {u"\\", u"BOOT", u"\\BOOT"},
      {u"\\dir", u"A.EFI", u"\\dir\\A.EFI"},
      {u"\\dir", u".", u"\\dir\\."},              // trailing "\." kept
      {u"\\dir\\sub", u"..", u"\\dir\\sub\\.."},  // trailing "\.." kept
      {u"\\dir\\.", u"x", u"\\dir\\x"},
      {u"\\dir\\sub\\..", u"x", u"\\dir\\x"},
      {u"\\a\\b\\..\\..", u"x", u"\\x"},
      {u"\\..", u"x", u"\\x"},  // the parent of the root is the root
      {u"\\..\\..\\.", u"x", u"\\x"},
      {u"dir", u"..", u"dir\\.."},
  };
  for (const Case& c : cases) {
    CHAR16* joined = JoinFilePath(c.directory, c.name);
    EXPECT_EQ(Wide(joined), c.joined) << Narrow(c.directory) << " + " << Narrow(c.name);
    // The joined text is a pool allocation that belongs to the caller.
    PoolFree(joined);
  }
  EXPECT_EQ(JoinFilePath(nullptr, u"x"), nullptr);
}

// A name is judged by what follows its last dot, without regard to case, and the whole extension
// has to match: ".e" and ".ef" are beginnings of ".efi", ".fi" is its end and ".efix" runs past
// it, so none of them pass. README and .hidden count as having no extension and are listed under a
// filter, and a null filter lists everything.
TEST_F(FileExplorerPaths, FilterMatchesWholeExtensions) {
  struct Case {
    const char16_t* name;
    const char16_t* filter;
    bool listed;
  } cases[] = {
      {u"A.EFI", u".efi", true},  {u"b.txt", u".efi", false},  {u"README", u".efi", true},
      {u".hidden", u".efi", true}, {u"x.e", u".efi", false},    {u"y.ef", u".efi", false},
      {u"z.fi", u".efi", false},   {u"w.efix", u".efi", false}, {u"a.b.EFI", u".efi", true},
      {u"k.cer", u".efi;.cer", true}, {u"k.ce", u".efi;.cer", false}, {u"b.txt", nullptr, true},
  };
  for (const Case& c : cases)
    EXPECT_EQ(FileTypeMatches(c.name, c.filter), c.listed) << Narrow(c.name) << " / " << (c.filter ? Narrow(c.filter) : "");
}

TEST_F(FileExplorerPaths, NewNamesStayInTheDirectory) {
  EXPECT_TRUE(NewItemNameValid(u"new.txt"));
  // Besides the empty name and the two dot names, a backslash anywhere is refused, so "..\x" fails
  // as surely as "a\b".
  for (const char16_t* bad : {u"", u".", u"..", u"..\\x", u"a\\b"}) EXPECT_FALSE(NewItemNameValid(bad)) << Narrow(bad);
}

// Both functions first insist on their output pointers, then report EFI_NOT_FOUND with progress
// set to the start of the request, meaning that no part of it was processed.
TEST_F(FileExplorerPaths, ConfigHasNoStore) {
  EFI_STRING progress = nullptr, results = nullptr;
  const CHAR16* request = u"GUID=00&NAME=00&PATH=00";
  EXPECT_EQ(ExtractConfigNotFound(nullptr, request, nullptr, &results), EFI_INVALID_PARAMETER);
  EXPECT_EQ(ExtractConfigNotFound(nullptr, request, &progress, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(ExtractConfigNotFound(nullptr, request, &progress, &results), EFI_NOT_FOUND);
  EXPECT_EQ(progress, request);
  // Cleared so that the last check cannot pass on the value the extract call left behind.
  progress = nullptr;
  // Here the null argument is the configuration text itself, which is refused although progress is
  // supplied.
  EXPECT_EQ(RouteConfigNotFound(nullptr, nullptr, &progress), EFI_INVALID_PARAMETER);
  EXPECT_EQ(RouteConfigNotFound(nullptr, request, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(RouteConfigNotFound(nullptr, request, &progress), EFI_NOT_FOUND);
  EXPECT_EQ(progress, request);
}

// ---- Sessions through the bench's browser, over two volumes ----

// Volume 0 "DATA": \dir holding A.EFI, b.txt, README, x.e, y.ef and the directory BOOT (with
// BOOTX64.EFI). Volume 1 has no label and holds one file.
class ExplorerSession : public uefitest::BenchTest {
 protected:
  void SetUp() override {
    uefitest::BenchTest::SetUp();
    emu::InstallPlatformProtocols();
    emu::InstallHiiServices();
    emu::InstallFormsServices();
    ASSERT_EQ(HiiLibInit(), EFI_SUCCESS);
    char pattern[] = "/tmp/fe-test-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    root_ = pattern;
    fs::create_directories(root_ / "v0" / "dir" / "BOOT");
    fs::create_directories(root_ / "v1");
    for (const char* f : {"A.EFI", "b.txt", "README", "x.e", "y.ef"}) Touch(root_ / "v0" / "dir" / f);
    Touch(root_ / "v0" / "dir" / "BOOT" / "BOOTX64.EFI");
    Touch(root_ / "v1" / "only.txt");
    volume0_ = emu::AddVolume((root_ / "v0").string(), {.label = u"DATA"});
    volume1_ = emu::AddVolume((root_ / "v1").string(), {.label = u""});
    ASSERT_NE(volume0_, nullptr);
    ASSERT_NE(volume1_, nullptr);
    // Setup comes last, after the HII and forms services are in place; each session test therefore
    // starts with the explorer already running.
    ASSERT_EQ(FileExplorerSetup(&kCallerGuid), EFI_SUCCESS);
  }
  void TearDown() override {
    // The explorer goes first, so that handles it still holds are released before they are
    // counted. TeardownLeavesNothingBehind has already torn it down by now, so this call must also
    // work a second time.
    FileExplorerTeardown();
    // Drops the face, whose captures refer to locals of the test body that has just ended.
    emu::forms::SetScriptedFace({});
    // Counted per volume before ShutdownStorage, while both volume handles are still in use.
    EXPECT_EQ(emu::OpenFileHandles(volume0_), 0u) << "file handles left open";
    EXPECT_EQ(emu::OpenFileHandles(volume1_), 0u) << "file handles left open";
    emu::ShutdownStorage();
    fs::remove_all(root_);
    uefitest::BenchTest::TearDown();
  }

  static void Touch(const fs::path& p) { std::ofstream(p) << "x"; }

  // Runs BrowseForFile with the face; the chosen path comes back as text.
  EFI_STATUS Browse(const CHAR16* filter, FilePickedHandler handler, std::function<void(FormSession&)> face,
                    std::u16string* chosen) {
    emu::forms::SetScriptedFace(std::move(face));
    // Starts as null, so a session that ends without a choice can be told apart and reported as an
    // empty text.
    EFI_DEVICE_PATH_PROTOCOL* path = nullptr;
    EFI_STATUS status = BrowseForFile(nullptr, filter, handler, &path);
    // Whether anything was chosen is decided by the path and not by this text, because Wide would
    // turn a null text into "(null)".
    CHAR16* text = DevicePathToTextString(path, FALSE, FALSE);
    *chosen = path == nullptr ? u"" : Wide(text);
    // Both the text and the path are pool memory owned by the caller; the copy in chosen outlives
    // them.
    PoolFree(text);
    PoolFree(path);
    return status;
  }

  // Opens a directory or volume item: the list is rebuilt in place.
  static EFI_STATUS Enter(FormSession& s, std::u16string_view prompt) {
    // The goto lands on the list form, which its callback has just rebuilt under fresh ids.
    EFI_STATUS status = s.Choose(prompt);
    // Landing on another form counts as a failure, so tests use Enter for directories and volumes
    // but Choose for files and for the naming forms.
    if (status == EFI_SUCCESS && s.CurrentForm() != kListForm) return EFI_NOT_FOUND;
    return status;
  }

  static std::vector<std::u16string> Prompts(FormSession& s) {
    std::vector<std::u16string> prompts;
    // Suppressed statements are left out, since a person at the browser would not see them. The
    // prompts are copied, so they stay usable after the list is rebuilt.
    for (const auto& st : s.Statements())
      if (!st.suppressed) prompts.push_back(st.prompt);
    return prompts;
  }

  // The volume's path text, as the list shows it.
  static std::u16string PathText(EFI_HANDLE handle) {
    // Uses the same conversion flags as Browse, so this text can serve as the front part of an
    // expected choice.
    CHAR16* text = DevicePathToTextString(HandleDevicePath(handle), FALSE, FALSE);
    std::u16string s = Wide(text);
    PoolFree(text);
    return s;
  }
  std::u16string Volume0() { return u"DATA, [" + PathText(volume0_) + u"]"; }

  fs::path root_;
  EFI_HANDLE volume0_ = nullptr;
  EFI_HANDLE volume1_ = nullptr;
};

// The face returns without choosing, which still gives EFI_SUCCESS with a null path. A volume
// whose label is empty is listed under a substitute label, and the path text tells the volumes
// apart.
TEST_F(ExplorerSession, ListsVolumesByLabelAndPath) {
  std::vector<std::u16string> prompts;
  std::u16string chosen;
  EXPECT_EQ(Browse(nullptr, nullptr, [&](FormSession& s) { prompts = Prompts(s); }, &chosen), EFI_SUCCESS);
  EXPECT_EQ(prompts, (std::vector<std::u16string>{Volume0(), u"NO VOLUME LABEL, [" + PathText(volume1_) + u"]"}));
  EXPECT_EQ(chosen, u"");  // nothing chosen
}

// The filter is given in capitals here, while the helper test uses small letters. BOOT is listed
// although it has no matching extension, because directories are not filtered, and README because
// it has no extension; b.txt, x.e and y.ef drop out.
TEST_F(ExplorerSession, FilterListsDirectoriesFirstAndWholeExtensions) {
  std::vector<std::u16string> prompts;
  std::u16string chosen;
  auto face = [&](FormSession& s) {
    ASSERT_EQ(Enter(s, Volume0()), EFI_SUCCESS);
    ASSERT_EQ(Enter(s, u"<dir>"), EFI_SUCCESS);
    prompts = Prompts(s);
    ASSERT_EQ(s.Choose(u"A.EFI"), EFI_SUCCESS);
    EXPECT_TRUE(s.Done());
  };
  EXPECT_EQ(Browse(u".EFI", nullptr, face, &chosen), EFI_SUCCESS);
  EXPECT_EQ(prompts, (std::vector<std::u16string>{u"***NEW FILE***", u"***NEW FOLDER***", u"", u"<.>", u"<..>",
                                                  u"<BOOT>", u"A.EFI", u"README"}));
  // The volume's own text, a "/" between device path nodes, then one file node that holds the full
  // path inside the volume.
  EXPECT_EQ(chosen, PathText(volume0_) + u"/\\dir\\A.EFI");
}

// Goes down two levels, back up two and down again, so the final choice shows that the folded
// directory path is still right after climbing.
TEST_F(ExplorerSession, DescendsAndClimbs) {
  std::u16string chosen;
  std::vector<std::u16string> inBoot, afterClimb;
  auto face = [&](FormSession& s) {
    ASSERT_EQ(Enter(s, Volume0()), EFI_SUCCESS);
    ASSERT_EQ(Enter(s, u"<dir>"), EFI_SUCCESS);
    ASSERT_EQ(Enter(s, u"<BOOT>"), EFI_SUCCESS);
    inBoot = Prompts(s);
    ASSERT_EQ(Enter(s, u"<..>"), EFI_SUCCESS);
    ASSERT_EQ(Enter(s, u"<..>"), EFI_SUCCESS);
    afterClimb = Prompts(s);
    ASSERT_EQ(Enter(s, u"<dir>"), EFI_SUCCESS);
    ASSERT_EQ(s.Choose(u"b.txt"), EFI_SUCCESS);
  };
  EXPECT_EQ(Browse(nullptr, nullptr, face, &chosen), EFI_SUCCESS);
  // The directory's only file comes after the fixed entries and the dot entries, so it is the last
  // prompt.
  EXPECT_EQ(inBoot.back(), u"BOOTX64.EFI");
  // Two steps up from \dir\BOOT is the root again, which lists no dot entries.
  EXPECT_EQ(afterClimb, (std::vector<std::u16string>{u"***NEW FILE***", u"***NEW FOLDER***", u"", u"<dir>"}));
  EXPECT_EQ(chosen, PathText(volume0_) + u"/\\dir\\b.txt");
}

// One pass through a naming form: the goto that opens it, the name question, the text typed and
// the action that ends it. isFile is looked at only when created is true.
struct CreateCase {
  const char* label;
  const char16_t* gotoPrompt;
  const char16_t* namePrompt;
  const char16_t* name;
  const char16_t* finish;
  bool created;
  bool isFile;
};

// Joins the session fixture with the table, so every case gets its own volumes and its own
// explorer setup.
class ExplorerCreate : public ExplorerSession, public testing::WithParamInterface<CreateCase> {};

// The discard case shares the whole path through the form with the others and differs only in the
// outcome: nothing appears on the host, and the answer is the directory that was open.
TEST_P(ExplorerCreate, CreatesInTheLastDirectory) {
  const CreateCase& c = GetParam();
  std::u16string chosen;
  auto face = [&](FormSession& s) {
    ASSERT_EQ(Enter(s, Volume0()), EFI_SUCCESS);
    ASSERT_EQ(Enter(s, u"<dir>"), EFI_SUCCESS);
    ASSERT_EQ(s.Choose(c.gotoPrompt), EFI_SUCCESS);
    ASSERT_EQ(s.Choose(c.namePrompt), EFI_SUCCESS);
    ASSERT_EQ(s.Type(c.name), EFI_SUCCESS);
    ASSERT_EQ(s.Choose(c.finish), EFI_SUCCESS);
    EXPECT_TRUE(s.Done());
  };
  EXPECT_EQ(Browse(nullptr, nullptr, face, &chosen), EFI_SUCCESS);
  fs::path item = root_ / "v0" / "dir" / Narrow(c.name);
  EXPECT_EQ(fs::exists(item), c.created);
  if (c.created) {
    // Tells a folder from a file on the host, because existence alone would accept either.
    EXPECT_EQ(fs::is_regular_file(item), c.isFile);
    EXPECT_EQ(chosen, PathText(volume0_) + u"/\\dir\\" + c.name);
  } else {
    EXPECT_EQ(chosen, PathText(volume0_) + u"/\\dir");  // the directory last opened
  }
}

// The label becomes the end of the test's name, so it may hold only letters, digits and
// underscores. The twenty-character name is 16 letters plus the 4 characters of ".TXT", exactly
// the limit.
INSTANTIATE_TEST_SUITE_P(
    Items, ExplorerCreate,
    testing::Values(
        CreateCase{"Folder", u"***NEW FOLDER***", u"Folder Name", u"NewFolder", u"Create Folder and Exit", true, false},
        CreateCase{"File", u"***NEW FILE***", u"File Name", u"new.txt", u"Create File and Exit", true, true},
        // The form takes up to 20 characters; so does the name buffer.
        CreateCase{"TwentyCharacters", u"***NEW FILE***", u"File Name", u"ABCDEFGHIJKLMNOP.TXT", u"Create File and Exit",
                   true, true},
        CreateCase{"Discard", u"***NEW FOLDER***", u"Folder Name", u"Unwanted", u"Discard Create and Exit", false,
                   false}),
    [](const testing::TestParamInfo<CreateCase>& i) { return std::string(i.param.label); });

TEST_F(ExplorerSession, RefusesNamesOutsideTheDirectory) {
  std::u16string chosen;
  // Starts as EFI_SUCCESS, so the check for EFI_INVALID_PARAMETER holds only if the face got as
  // far as typing.
  EFI_STATUS typed = EFI_SUCCESS;
  auto face = [&](FormSession& s) {
    ASSERT_EQ(Enter(s, Volume0()), EFI_SUCCESS);
    ASSERT_EQ(Enter(s, u"<dir>"), EFI_SUCCESS);
    ASSERT_EQ(s.Choose(u"***NEW FILE***"), EFI_SUCCESS);
    ASSERT_EQ(s.Choose(u"File Name"), EFI_SUCCESS);
    typed = s.Type(u"..\\escape.txt");
    // The refused name was not taken over, so this action creates nothing; the session still ends
    // normally, with the open directory as its answer.
    ASSERT_EQ(s.Choose(u"Create File and Exit"), EFI_SUCCESS);
  };
  EXPECT_EQ(Browse(nullptr, nullptr, face, &chosen), EFI_SUCCESS);
  EXPECT_EQ(typed, EFI_INVALID_PARAMETER);
  // Where "..\escape.txt" would land when resolved from \dir: one level up, in the root of volume
  // 0.
  EXPECT_FALSE(fs::exists(root_ / "v0" / "escape.txt"));
  EXPECT_EQ(chosen, PathText(volume0_) + u"/\\dir");
}

// The handler receives nothing but the path, so its call count has to live outside it.
int gHandlerCalls = 0;
BOOLEAN AcceptSecond(EFI_DEVICE_PATH_PROTOCOL* path) {
  EXPECT_NE(path, nullptr);
  // The count goes up before the comparison: the first call gives 1 and returns false, which keeps
  // the browser open, and the second gives 2 and accepts.
  return ++gHandlerCalls >= 2;
}

TEST_F(ExplorerSession, HandlerDecidesWhenToClose) {
  // Reset because a global keeps its value when the test is repeated in the same process.
  gHandlerCalls = 0;
  std::u16string chosen;
  // Starts as true, so a face that stops before the first choice fails the check below.
  bool doneAfterFirst = true;
  auto face = [&](FormSession& s) {
    ASSERT_EQ(Enter(s, Volume0()), EFI_SUCCESS);
    ASSERT_EQ(Enter(s, u"<dir>"), EFI_SUCCESS);
    ASSERT_EQ(s.Choose(u"A.EFI"), EFI_SUCCESS);
    doneAfterFirst = s.Done();
    ASSERT_EQ(s.Choose(u"README"), EFI_SUCCESS);
    EXPECT_TRUE(s.Done());
  };
  EXPECT_EQ(Browse(nullptr, AcceptSecond, face, &chosen), EFI_SUCCESS);
  EXPECT_FALSE(doneAfterFirst);
  EXPECT_EQ(gHandlerCalls, 2);
  // The answer is the file the handler accepted, not the A.EFI it turned down first.
  EXPECT_EQ(chosen, PathText(volume0_) + u"/\\dir\\README");
}

// Each rebuild of the list takes new question ids from a limited range, so 200 rounds of
// descending and climbing, 400 rebuilds in all, exercise the moving base while every prompt must
// still lead to its own entry.
TEST_F(ExplorerSession, QuestionIdsStayValidOverManyListings) {
  std::u16string chosen;
  std::vector<EFI_QUESTION_ID> seen;
  EFI_QUESTION_ID firstListingId = 0;
  auto face = [&](FormSession& s) {
    ASSERT_EQ(Enter(s, Volume0()), EFI_SUCCESS);
    ASSERT_EQ(Enter(s, u"<dir>"), EFI_SUCCESS);
    // Remembers the id that <BOOT> has in this listing, to be used again once the listing has been
    // replaced many times.
    for (const auto& st : s.Statements())
      if (st.prompt == u"<BOOT>") firstListingId = st.questionId;
    for (int i = 0; i < 200; ++i) {
      ASSERT_EQ(Enter(s, u"<BOOT>"), EFI_SUCCESS) << i;
      ASSERT_EQ(Enter(s, u"<..>"), EFI_SUCCESS) << i;
      for (const auto& st : s.Statements())
        if (st.questionId & kListItemBit) seen.push_back(st.questionId);
    }
    // An id of a listing long gone names nothing now.
    EFI_IFR_TYPE_VALUE value{};
    EFI_BROWSER_ACTION_REQUEST request = EFI_BROWSER_ACTION_REQUEST_NONE;
    // The callback is called directly, as if a browser sent the old id. It has to return success
    // without changing the listing, which the choice of A.EFI from \dir then confirms.
    EXPECT_EQ(FileExplorerCallback(&gExplorer.ConfigAccess, EFI_BROWSER_ACTION_CHANGING, firstListingId,
                                   EFI_IFR_TYPE_REF, &value, &request),
              EFI_SUCCESS);
    ASSERT_EQ(s.Choose(u"A.EFI"), EFI_SUCCESS);
  };
  EXPECT_EQ(Browse(nullptr, nullptr, face, &chosen), EFI_SUCCESS);
  ASSERT_FALSE(seen.empty());
  for (EFI_QUESTION_ID id : seen) EXPECT_NE(id & kListItemBit, 0) << id;
  EXPECT_EQ(chosen, PathText(volume0_) + u"/\\dir\\A.EFI");
}

// A volume served by the test, whose root holds a name far longer than any fixed entry buffer.
struct FakeDirectory {
  EFI_FILE_PROTOCOL protocol{};  // first, so the protocol pointer is the record's
  // Borrowed, not copied: the list of names must outlive every directory opened on it.
  const std::vector<std::u16string>* names = nullptr;
  // Index of the entry the next Read hands out; each opened directory has its own position.
  size_t next = 0;
  // Number of records alive: Make adds one and Close takes one away, so it has to be zero again
  // after a session.
  static int open;

  static FakeDirectory* Make(const std::vector<std::u16string>* names) {
    auto* d = new FakeDirectory;
    d->names = names;
    d->protocol.Open = Open;
    d->protocol.Close = Close;
    d->protocol.Read = Read;
    d->protocol.SetPosition = SetPosition;
    d->protocol.GetInfo = GetInfo;
    ++open;
    return d;
  }
  // Valid because protocol is the first member of a standard-layout record, so both share one
  // address.
  static FakeDirectory* Of(EFI_FILE_PROTOCOL* p) { return reinterpret_cast<FakeDirectory*>(p); }
  static EFI_STATUS Give(const std::vector<UINT8>& record, UINTN* size, VOID* buffer) {
    // The usual UEFI size exchange: a buffer that is too small stays untouched and the caller
    // learns the size needed, so it can allocate and ask again.
    if (*size < record.size()) {
      *size = record.size();
      return EFI_BUFFER_TOO_SMALL;
    }
    std::memcpy(buffer, record.data(), record.size());
    *size = record.size();
    return EFI_SUCCESS;
  }
  static std::vector<UINT8> Info(const std::u16string& name, UINT64 attribute) {
    // The fixed part of the record plus the name and its terminator at two bytes a unit:
    // "short.txt" has 9 characters and adds 20 bytes, while the 604-character name adds 1210.
    std::vector<UINT8> record(SIZE_OF_EFI_FILE_INFO + (name.size() + 1) * 2, 0);
    auto* info = reinterpret_cast<EFI_FILE_INFO*>(record.data());
    info->Size = record.size();
    info->Attribute = attribute;
    std::memcpy(record.data() + SIZE_OF_EFI_FILE_INFO, name.c_str(), (name.size() + 1) * 2);
    return record;
  }
  // The requested name is ignored: every open succeeds and gives a new directory over the same
  // names, starting at the first.
  static EFI_STATUS EFIAPI Open(EFI_FILE_PROTOCOL* This, EFI_FILE_PROTOCOL** out, const CHAR16*, UINT64, UINT64) {
    *out = &Make(Of(This)->names)->protocol;
    return EFI_SUCCESS;
  }
  static EFI_STATUS EFIAPI Close(EFI_FILE_PROTOCOL* This) {
    // The record frees itself, so the protocol pointer is dead once Close returns.
    delete Of(This);
    --open;
    return EFI_SUCCESS;
  }
  static EFI_STATUS EFIAPI Read(EFI_FILE_PROTOCOL* This, UINTN* size, VOID* buffer) {
    FakeDirectory* d = Of(This);
    // Success with a size of zero is how a directory read reports that there are no more entries.
    if (d->next == d->names->size()) {
      *size = 0;
      return EFI_SUCCESS;
    }
    EFI_STATUS status = Give(Info((*d->names)[d->next], 0), size, buffer);
    // Moves on only after a delivery. If a short buffer also advanced the position, the retry with
    // a larger one would skip the long name.
    if (!EFI_ERROR(status)) ++d->next;
    return status;
  }
  static EFI_STATUS EFIAPI SetPosition(EFI_FILE_PROTOCOL* This, UINT64) {
    // The requested position is ignored; any call rewinds to the first entry.
    Of(This)->next = 0;
    return EFI_SUCCESS;
  }
  static EFI_STATUS EFIAPI GetInfo(EFI_FILE_PROTOCOL*, const EFI_GUID* type, UINTN* size, VOID* buffer) {
    // For file information the record describes itself as a directory. Any other type is answered
    // with the volume label, 10 bytes for "FAKE" and its terminator.
    if (*type == EFI_FILE_INFO_ID) return Give(Info(u"", EFI_FILE_DIRECTORY), size, buffer);
    std::vector<UINT8> label(sizeof(u"FAKE"));
    std::memcpy(label.data(), u"FAKE", label.size());
    return Give(label, size, buffer);
  }
};
int FakeDirectory::open = 0;

// FakeOpenVolume has no context of its own, so the test leaves the names here before the volume is
// opened.
std::vector<std::u16string> gFakeNames;
EFI_STATUS EFIAPI FakeOpenVolume(EFI_SIMPLE_FILE_SYSTEM_PROTOCOL*, EFI_FILE_PROTOCOL** root) {
  *root = &FakeDirectory::Make(&gFakeNames)->protocol;
  return EFI_SUCCESS;
}

TEST_F(ExplorerSession, LongNamesDoNotCutTheListingShort) {
  const std::u16string longName = std::u16string(600, u'n') + u".txt";
  // The short name after the long one is what matters: it goes missing if the listing stops at an
  // entry that does not fit the buffer.
  gFakeNames = {u"short.txt", longName, u"zzz.txt"};
  // Lives on the test's stack while installed as a protocol, so it has to be uninstalled before
  // the test returns.
  EFI_SIMPLE_FILE_SYSTEM_PROTOCOL volume{EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_REVISION, FakeOpenVolume};
  // A hardware vendor node, 20 bytes long with its 4-byte header and 16 GUID bytes, followed by
  // the 4-byte end node.
  const UINT8 path[] = {0x01, 0x04, 20, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 0x7F, 0xFF, 4, 0};
  EFI_HANDLE handle = nullptr;
  ASSERT_EQ(Bs()->InstallMultipleProtocolInterfaces(&handle, &ProtocolGuid<EFI_DEVICE_PATH_PROTOCOL>, path,
                                                    &ProtocolGuid<EFI_SIMPLE_FILE_SYSTEM_PROTOCOL>, &volume, nullptr),
            EFI_SUCCESS);
  std::vector<std::u16string> prompts;
  std::u16string chosen;
  auto face = [&](FormSession& s) {
    // Prompts returns a copy, so the loop stays valid while Enter rebuilds the list.
    for (const auto& p : Prompts(s))
      if (p.rfind(u"FAKE, [", 0) == 0) {
        ASSERT_EQ(Enter(s, p), EFI_SUCCESS);
      }
    prompts = Prompts(s);
  };
  EXPECT_EQ(Browse(nullptr, nullptr, face, &chosen), EFI_SUCCESS);
  // No dot entries appear, because this root does not report any; the entries have no directory
  // attribute, so they are shown without angle brackets.
  EXPECT_EQ(prompts, (std::vector<std::u16string>{u"***NEW FILE***", u"***NEW FOLDER***", u"", u"short.txt", longName,
                                                  u"zzz.txt"}));
  EXPECT_EQ(FakeDirectory::open, 0) << "directories left open";
  EXPECT_EQ(Bs()->UninstallMultipleProtocolInterfaces(handle, &ProtocolGuid<EFI_DEVICE_PATH_PROTOCOL>, path,
                                                      &ProtocolGuid<EFI_SIMPLE_FILE_SYSTEM_PROTOCOL>, &volume, nullptr),
            EFI_SUCCESS);
}

TEST_F(ExplorerSession, RefusesWithoutAWayToAnswer) {
  // Without a place for the result the call is refused before any browser opens.
  EXPECT_EQ(BrowseForFile(nullptr, nullptr, nullptr, nullptr), EFI_INVALID_PARAMETER);
  // The fixture has already set the explorer up, so a second setup is turned away.
  EXPECT_EQ(FileExplorerSetup(&kCallerGuid), EFI_ALREADY_STARTED);
}

TEST_F(ExplorerSession, TeardownLeavesNothingBehind) {
  FileExplorerTeardown();
  // The array ends with a null handle and is freed below.
  EFI_HII_HANDLE* handles = HiiHandlesAll();
  for (EFI_HII_HANDLE* h = handles; h != nullptr && *h != nullptr; ++h) {
    EFI_GUID guid{};
    auto* db = emu::HiiDatabaseProtocol();
    UINTN size = 0;
    // The first call passes no buffer and only learns the size of the package list; the second one
    // fetches it.
    ASSERT_EQ(db->ExportPackageLists(db, *h, &size, nullptr), EFI_BUFFER_TOO_SMALL);
    std::vector<UINT8> list(size);
    ASSERT_EQ(db->ExportPackageLists(db, *h, &size, reinterpret_cast<EFI_HII_PACKAGE_LIST_HEADER*>(list.data())),
              EFI_SUCCESS);
    // A package list begins with its GUID, so the first bytes are enough to recognise the
    // explorer's form set.
    std::memcpy(&guid, list.data(), sizeof guid);
    EXPECT_FALSE(guid == FILE_EXPLORER_FORMSET_GUID);
  }
  PoolFree(handles);
  UINTN count = 0;
  EFI_HANDLE* access = nullptr;
  // EFI_NOT_FOUND means that no handle in the system carries a config access protocol any more,
  // the explorer's included.
  EXPECT_EQ(Bs()->LocateHandleBuffer(ByProtocol, &ProtocolGuid<EFI_HII_CONFIG_ACCESS_PROTOCOL>, nullptr, &count, &access),
            EFI_NOT_FOUND);
  // access only serves as a place that is not null, so that the call gets past the argument check
  // and fails for the missing setup.
  EXPECT_EQ(BrowseForFile(nullptr, nullptr, nullptr, reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL**>(&access)),
            EFI_NOT_READY);
}

}  // namespace
