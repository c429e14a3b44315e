/*
 * Tests the console line editor by feeding it scripted keys and comparing the returned line, the
 * screen rows and the history. Open starts the fixture's console with a key script, sets up a new
 * editor state over the fake services and prints a prompt. Each ReadLine then runs one edit, so a
 * script with several line ends serves several calls on one history. The fakes pass data through
 * globals: gFiles is what a file search can find, gPattern is the last pattern searched for, and
 * gAskEnter counts page prompts. Open does not reset gFiles or gPattern.
 */
#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <vector>

#include "shell/console/ShellConsole.h"
#include "shell/console/testing/ConsoleFixture.h"
#include "support/uefi/Pool.h"
#include "uefi/Protocol/SimpleFileSystem.h"

namespace {

// ---- Fakes of the shell's file list ----

struct FakeFile {
  const char16_t* name;
  bool directory;
};
std::vector<FakeFile> gFiles;
std::u16string gPattern;
EFI_FILE_INFO gDirInfo{};
EFI_FILE_INFO gFileInfo{};
int gAskEnter = 0;
bool gFileInput = false;

const CHAR16* CurDir() { return u"FS0:\\"; }

// Names that begin with the pattern's last item (before its "*").
EFI_STATUS FindFiles(const CHAR16* pattern, EFI_SHELL_FILE_INFO** list) {
  gPattern = pattern;
  // "FS0:\e*" gives "e*" here and "e" below. A pattern without a separator is taken whole, because
  // npos + 1 is 0. It must end in "*", since pop_back drops the last character whatever it is.
  std::u16string prefix = gPattern.substr(gPattern.find_last_of(u"\\:") + 1);
  prefix.pop_back();
  // The head is an entry without a file, so a search with no match still returns a list, an empty
  // one.
  auto* head = static_cast<EFI_SHELL_FILE_INFO*>(PoolAllocateZeroed(sizeof(EFI_SHELL_FILE_INFO)));
  ListInitHead(&head->Link);
  for (const FakeFile& f : gFiles) {
    if (std::u16string(f.name).rfind(prefix, 0) != 0) continue;
    auto* entry = static_cast<EFI_SHELL_FILE_INFO*>(PoolAllocateZeroed(sizeof(EFI_SHELL_FILE_INFO)));
    entry->FileName = f.name;
    gDirInfo.Attribute = EFI_FILE_DIRECTORY;
    // Entries share two static infos, so FreeFileList has to release the entries alone.
    entry->Info = f.directory ? &gDirInfo : &gFileInfo;
    ListInsertTail(&head->Link, &entry->Link);
  }
  *list = head;
  return EFI_SUCCESS;
}
EFI_STATUS FreeFileList(EFI_SHELL_FILE_INFO** list) {
  while (!ListIsEmpty(&(*list)->Link)) {
    ListLink* link = (*list)->Link.ForwardLink;
    // Unlink first, because the loop reads the head's ForwardLink again. Freeing by the link's
    // address needs Link to be the first member of the entry.
    ListUnlink(link);
    PoolFree(link);
  }
  PoolFree(*list);
  *list = nullptr;
  return EFI_SUCCESS;
}
EFI_STATUS AskEnter() { return ++gAskEnter, EFI_SUCCESS; }
BOOLEAN InputIsFile() { return gFileInput; }

// Filled by position, so the order must follow the members of ShellConsoleServices.
constexpr ShellConsoleServices kServices = {nullptr,  nullptr,   nullptr,      nullptr, AskEnter,
                                            nullptr,  CurDir,    FindFiles,    FreeFileList, InputIsFile};

class LineEditor : public consoletest::ConsoleTest {
 protected:
  void Open(const char* script, const char16_t* prompt = u"> ") {
    Start(script);
    gAskEnter = 0;
    gFileInput = false;
    LineEditorStateInit(&state, &kServices, nullptr);
    opened = true;
    Print(prompt);
  }
  // Tests also call this by hand between two Opens. The flag keeps a state that was never set up
  // from being freed.
  void TearDown() override {
    if (opened) LineEditorStateFree(&state);
    ConsoleTest::TearDown();
  }
  std::u16string ReadLine(UINTN bytes = sizeof(buffer)) {
    UINTN size = bytes;
    status = ConsoleLineEditor(&state, &size, buffer);
    // The size comes back in bytes without the terminator: "aXbc" gives 8. A failed read must keep
    // to this too, with an empty line and size 0.
    EXPECT_EQ(size, std::char_traits<char16_t>::length(buffer) * 2);
    return buffer;
  }
  LineEditorState state{};
  bool opened = false;
  CHAR16 buffer[512];
  EFI_STATUS status = EFI_SUCCESS;
};

struct EditCase {
  const char* script;
  const char16_t* line;
  UINTN bytes;
};

TEST_F(LineEditor, EditingKeys) {
  const EditCase cases[] = {
      {"abc{left}{left}X\n", u"aXbc", 1024},
      {"{ins}abcd{home}XY\n", u"XYcd", 1024},           // overwrite
      {"{ins}ab{ins}{home}X\n", u"Xab", 1024},         // insert again, kept from the toggle
      {"abc{bs}{home}{del}\n", u"b", 1024},
      {"abc{esc}d\n", u"d", 1024},
      {"ab{left}{right}c{home}{end}d\n", u"abcd", 1024},
      {"{bs}{del}{left}{home}x\n", u"x", 1024},         // nothing to remove or pass at the start
      {"abcdef{home}X\n", u"abcd", 10},                 // full: 4 of N = 5, no insert
      {"abcdef{ins}{home}X\n", u"Xbcd", 10},            // full: overwriting still works
      {"a{f1}\t{pgup}b\n", u"ab", 1024},                // unbound keys, no completion, no scroll-back
  };
  for (const EditCase& c : cases) {
    SCOPED_TRACE(c.script);
    Open(c.script);
    EXPECT_EQ(ReadLine(c.bytes), c.line);
    EXPECT_EQ(status, EFI_SUCCESS);
    TearDown();
    // gtest runs TearDown again after the test body; with the flag still set it would free the
    // last state twice.
    opened = false;
  }
}

TEST_F(LineEditor, WrapsAtTheRightEdgeAndEscClearsEveryRow) {
  // The 70 p leave ten cells of the 80-column row, so a to j stand on row 0 and k to o on row 1.
  // Six Lefts go from index 15 to 9, back over the row edge, and X lands before j.
  Open("abcdefghijklmno{left}{left}{left}{left}{left}{left}X\n", std::u16string(70, u'p').c_str());
  EXPECT_EQ(ReadLine(), u"abcdefghiXjklmno");
  EXPECT_EQ(Row(0), std::string(70, 'p') + "abcdefghiX");  // Left at a row start went to the row above
  EXPECT_EQ(Row(1), "jklmno");
  TearDown();

  Open("abcdefghijklmno{esc}\n", std::u16string(70, u'p').c_str());
  EXPECT_EQ(ReadLine(), u"");
  EXPECT_EQ(Row(0), std::string(70, 'p'));
  EXPECT_EQ(Row(1), "");
}

TEST_F(LineEditor, ALineWrappingOffTheBottomRowFollowsTheScroll) {
  Open("abcdefghij{home}X\n", u"");
  // These line feeds reach the bottom row, 24. After 75 p only abcde fits; the rest wraps and
  // scrolls the start of the line to row 23, where Home must find it.
  for (int i = 0; i < 24; ++i) Print(u"\r\n");
  Print(std::u16string(75, u'p').c_str());
  EXPECT_EQ(ReadLine(), u"Xabcdefghij");
  EXPECT_EQ(Row(22), std::string(75, 'p') + "Xabcd");  // Enter scrolled once more
  EXPECT_EQ(Row(23), "efghij");
}

TEST_F(LineEditor, HistoryUpDownAndLimit) {
  Open("one\ntwo\nthree\n{up}{up}{down}\n{up}{up}{up}{up}{down}{down}{down}\n");
  for (const char16_t* line : {u"one", u"two", u"three"}) EXPECT_EQ(ReadLine(), line);
  EXPECT_EQ(ReadLine(), u"three");
  EXPECT_EQ(ReadLine(), u"three");  // the oldest stops Up, the newest stops Down
  // A repeated line is stored again: one, two, three, three, three.
  EXPECT_EQ(state.HistoryCount, 5u);
  TearDown();

  std::string script;
  for (int i = 1; i <= 33; ++i) script += std::to_string(i) + "\n";
  Open(script.c_str());
  for (int i = 1; i <= 33; ++i) ReadLine();
  // 33 lines meet a limit of 32, so "1" is dropped and "2" is the oldest.
  EXPECT_EQ(state.HistoryCount, 32u);
  auto* oldest = ListRecord<LineHistoryEntry>(state.History.ForwardLink, offsetof(LineHistoryEntry, Link));
  EXPECT_EQ(std::u16string(oldest->Text), u"2");
}

TEST_F(LineEditor, F7ListsTheHistoryWithPagePromptsAndGivesAnEmptyLine) {
  std::string script;
  for (int i = 1; i <= 30; ++i) script += "l" + std::to_string(i) + "\n";
  // F7 ends the line by itself, so no line end follows it.
  script += "x{f7}";
  Open(script.c_str());
  for (int i = 1; i <= 30; ++i) ReadLine();
  EXPECT_EQ(ReadLine(), u"");
  EXPECT_EQ(gAskEnter, 1);
  // Neither the typed x nor the empty result enters the history.
  EXPECT_EQ(state.HistoryCount, 30u);
  EXPECT_EQ(Row(23), "30. l30");
}

TEST_F(LineEditor, TabCompletesFileNames) {
  // Matches are offered in this order. After cd only directories count, so empty.txt is passed
  // over between efi and else.
  gFiles = {{u"efi", true}, {u"empty.txt", false}, {u"else", true}, {u"e x", true}, {u"other", true},
            {u".", true}, {u"..", true}};
  Open("cd e{tab}\ncd e{tab}{tab}{tab}{tab}\ntype em{tab}\nx zz{tab}\ncd fs1:\\e{tab}\n");
  EXPECT_EQ(ReadLine(), u"cd efi");
  EXPECT_EQ(gPattern, u"FS0:\\e*");
  EXPECT_EQ(ReadLine(), u"cd efi");  // else, "e x", then round to efi
  EXPECT_EQ(ReadLine(), u"type empty.txt");
  // Without a match the line stays as typed.
  EXPECT_EQ(ReadLine(), u"x zz");
  EXPECT_EQ(ReadLine(), u"cd fs1:\\efi");
  EXPECT_EQ(gPattern, u"fs1:\\e*");
  TearDown();

  Open("cd e{tab}{tab}{tab}\n");
  // The third Tab reaches "e x", whose blank calls for the quotes.
  EXPECT_EQ(ReadLine(), u"cd \"e x\"");
  TearDown();

  // Paging ends the completion like any key but Tab: the next Tab starts over from "efi".
  Open("cd e{tab}{pgup}{tab}\n");
  EXPECT_EQ(ReadLine(), u"cd efi");
  EXPECT_EQ(gPattern, u"FS0:\\efi*");
}

// A console input that serves a fixed text and then reports what a file adapter reports.
struct ScriptedInput {
  EFI_SIMPLE_TEXT_INPUT_PROTOCOL protocol;
  const char16_t* text;
  EFI_STATUS atEnd;
};
ScriptedInput gInput;
EFI_STATUS EFIAPI ScriptedRead(EFI_SIMPLE_TEXT_INPUT_PROTOCOL*, EFI_INPUT_KEY* key) {
  // The text pointer stays on the terminator, so later reads report atEnd again.
  if (*gInput.text == 0) return gInput.atEnd;
  *key = {0, *gInput.text++};
  return EFI_SUCCESS;
}

// Always ready, as the shell's adapter over a file is.
VOID EFIAPI SignalItself(EFI_EVENT event, VOID*) { emu::SystemTable()->BootServices->SignalEvent(event); }

TEST_F(LineEditor, EndsAtTheEndOfFileInputAndOnReadErrors) {
  Open("");
  EFI_EVENT ready = nullptr;
  // An EVT_NOTIFY_WAIT event runs its notify function when it is waited for or checked, which is
  // when SignalItself makes it ready.
  ASSERT_EQ(st->BootServices->CreateEvent(EVT_NOTIFY_WAIT, TPL_NOTIFY, SignalItself, nullptr, &ready), EFI_SUCCESS);
  EFI_SIMPLE_TEXT_INPUT_PROTOCOL* keyboard = st->ConIn;
  // The text has no line end: with gFileInput set, EFI_NOT_READY means the end of the file and
  // must finish the line.
  gInput = {{nullptr, ScriptedRead, ready}, u"ab", EFI_NOT_READY};
  st->ConIn = &gInput.protocol;
  gFileInput = true;
  EXPECT_EQ(ReadLine(), u"ab");
  EXPECT_EQ(status, EFI_SUCCESS);
  EXPECT_TRUE(state.InputEnded);
  EXPECT_EQ(ReadLine(), u"");

  gInput.text = u"cd";
  gInput.atEnd = EFI_DEVICE_ERROR;
  // A read error drops what was already typed: cd is neither returned nor stored.
  EXPECT_EQ(ReadLine(), u"");
  EXPECT_EQ(status, EFI_DEVICE_ERROR);
  EXPECT_EQ(state.HistoryCount, 1u);

  // Three bytes cannot hold two CHAR16. The call reports the least usable size, 4: one character
  // and the terminator.
  UINTN size = 3;
  EXPECT_EQ(ConsoleLineEditor(&state, &size, buffer), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(size, 4u);
  // The fixture's input goes back before the event behind gInput is closed.
  st->ConIn = keyboard;
  st->BootServices->CloseEvent(ready);
}

}  // namespace
