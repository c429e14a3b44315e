// The shell protocol's environment, alias, path and file members on a running instance.
#include <sys/mman.h>

#include <cstring>
#include <vector>

#include "emu/runtime/Runtime.h"
#include "support/uefi/DevicePathHelpers.h"
#include "tests/shell/ShellCoreFixture.h"

namespace shelltest {
namespace {

constexpr EFI_GUID kEnvStore = {0x158def5a, 0xf656, 0x419c, {0xb0, 0x27, 0x7a, 0x31, 0x92, 0xc0, 0x79, 0xd2}};

std::string StoredValue(const CHAR16* name) {
  CHAR16 buffer[64] = {};
  UINTN size = sizeof(buffer) - sizeof(CHAR16);
  UINT32 attributes = 0;
  if (emu::RuntimeServices()->GetVariable(const_cast<CHAR16*>(name), &kEnvStore, &attributes, &size, buffer) != EFI_SUCCESS)
    return "<none>";
  return Narrow(buffer);
}

class ShellEnvTest : public ShellCoreTest {};

TEST_F(ShellEnvTest, FailedStoreKeepsTheOldValue) {
  std::u16string huge(40000, u'x');  // more than the bench's 64 KiB store holds
  struct Case {
    const char* what;
    BOOLEAN oldVolatile;
    const CHAR16* value;
    bool refuse;
  } cases[] = {
      {"refused write", FALSE, u"new", true},
      {"store full", FALSE, huge.c_str(), false},
      {"store full, volatility changes", TRUE, nullptr, false},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(shell_->SetEnv(u"keep", u"old", c.oldVolatile), EFI_SUCCESS) << c.what;
    if (c.refuse) emu::FailVariableWrites(u"keep", EFI_DEVICE_ERROR);
    const CHAR16* value = c.value != nullptr ? c.value : huge.c_str();
    BOOLEAN asVolatile = c.value != nullptr ? c.oldVolatile : !c.oldVolatile;
    EXPECT_NE(shell_->SetEnv(u"keep", value, asVolatile), EFI_SUCCESS) << c.what;
    emu::FailVariableWrites(u"keep", EFI_SUCCESS);
    EXPECT_EQ(Narrow(shell_->GetEnv(u"keep")), "old") << c.what;
    EXPECT_EQ(StoredValue(u"keep"), "old") << c.what;
    ASSERT_EQ(shell_->SetEnv(u"keep", u"", TRUE), EFI_SUCCESS);
  }
}

TEST_F(ShellEnvTest, ReplaceGuardsTheAliasBeingSet) {
  struct Step {
    const CHAR16* command;
    const CHAR16* alias;
    BOOLEAN replace;
    EFI_STATUS status;
    const char* afterwards;  // the alias's command then
  } steps[] = {
      {u"ls", u"lsa", FALSE, EFI_SUCCESS, "ls"},
      {u"ls -r", u"lsa", FALSE, EFI_ACCESS_DENIED, "ls"},
      {u"ls -r", u"LSA", TRUE, EFI_SUCCESS, "ls -r"},
      // A new alias whose command happens to be an alias name is no replacement.
      {u"lsa", u"lsb", FALSE, EFI_SUCCESS, "lsa"},
      {u"ls", u"dir", TRUE, EFI_ACCESS_DENIED, "ls"},  // built in
  };
  for (const Step& s : steps) {
    EXPECT_EQ(shell_->SetAlias(s.command, s.alias, s.replace, TRUE), s.status) << Narrow(s.alias);
    EXPECT_EQ(Narrow(shell_->GetAlias(s.alias, nullptr)), s.afterwards) << Narrow(s.alias);
  }
}

class ShellFileTest : public ShellCoreTest {
 protected:
  void Populate() override {
    Write("a", "one letter");
    Write("0file", "first in name order");
    Write("Adir/y.txt", "y");  // not "A": that name would hide the file "a"
    Write("B/x.txt", "x");
    Write("sub/c.txt", "c in sub");
  }
  std::string Content(const CHAR16* path) {
    SHELL_FILE_HANDLE f = nullptr;
    EFI_STATUS s = shell_->OpenFileByName(path, &f, EFI_FILE_MODE_READ);
    if (s != EFI_SUCCESS) return "<" + std::to_string(s & 0xFF) + ">";
    char buffer[64] = {};
    UINTN size = sizeof(buffer) - 1;
    s = shell_->ReadFile(f, &size, buffer);
    shell_->CloseFile(f);
    return s == EFI_SUCCESS ? std::string(buffer, size) : "<read " + std::to_string(s & 0xFF) + ">";
  }
};

TEST_F(ShellFileTest, MappingRelativePaths) {
  EXPECT_EQ(Content(u"FS0:a"), "one letter");  // one character is a name, not the root
  ASSERT_EQ(shell_->SetCurDir(nullptr, u"FS0:\\sub"), EFI_SUCCESS);
  EXPECT_EQ(Content(u"FS0:c.txt"), "c in sub");  // below FS0:'s own directory
  EXPECT_EQ(Content(u"c.txt"), "c in sub");
  EXPECT_EQ(Content(u"\\a"), "one letter");
  // A slash alone after the mapping is its root, as a backslash alone is.
  for (const CHAR16* root : {u"FS0:\\", u"FS0:/"}) {
    SHELL_FILE_HANDLE f = nullptr;
    ASSERT_EQ(shell_->OpenFileByName(root, &f, EFI_FILE_MODE_READ), EFI_SUCCESS) << Narrow(root);
    EFI_FILE_INFO* info = shell_->GetFileInfo(f);
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(Narrow(info->FileName), "") << Narrow(root);  // the root has no name
    PoolFree(info);
    shell_->CloseFile(f);
  }
}

TEST_F(ShellFileTest, WildcardSearchIgnoresDirectoryOrder) {
  for (emu::ListingOrder order : {emu::ListingOrder::ByName, emu::ListingOrder::ByNameReversed}) {
    emu::SetListingOrder(volume_, nullptr, order);
    EFI_SHELL_FILE_INFO* list = nullptr;
    ASSERT_EQ(shell_->FindFiles(u"FS0:\\*\\x.txt", &list), EFI_SUCCESS);
    std::vector<std::string> names;
    for (ListLink* l = list->Link.ForwardLink; l != &list->Link; l = l->ForwardLink)
      names.push_back(Narrow(ListRecord<EFI_SHELL_FILE_INFO>(l, offsetof(EFI_SHELL_FILE_INFO, Link))->FullName));
    EXPECT_EQ(names, std::vector<std::string>{"FS0:\\B\\x.txt"});
    shell_->FreeFileList(&list);
    EXPECT_EQ(shell_->FindFiles(u"FS0:\\*\\none.txt", &list), EFI_NOT_FOUND);
    EXPECT_EQ(list, nullptr);
  }
}

TEST_F(ShellFileTest, DeletingAMissingFileWritesNothing) {
  EXPECT_EQ(shell_->DeleteFileByName(u"FS0:\\gone.txt"), EFI_NOT_FOUND);
  EXPECT_EQ(shell_->DeleteFileByName(u"FS0:\\new\\gone.txt"), EFI_NOT_FOUND);
  EXPECT_FALSE(fs::exists(root_ / "gone.txt"));
  EXPECT_FALSE(fs::exists(root_ / "new"));
  EXPECT_EQ(shell_->DeleteFileByName(u"FS0:\\a"), EFI_SUCCESS);
  EXPECT_FALSE(fs::exists(root_ / "a"));
}

TEST_F(ShellFileTest, MapOfADevicePathLeavesThePathAlone) {
  // The caller's path sits in a read-only page: any write to it faults.
  const EFI_DEVICE_PATH_PROTOCOL* path = HandleDevicePath(volume_);
  UINTN size = DevicePathSize(path);
  long page = sysconf(_SC_PAGESIZE);
  void* mem = mmap(nullptr, static_cast<size_t>(page), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(mem, MAP_FAILED);
  std::memcpy(mem, path, size);
  ASSERT_EQ(mprotect(mem, static_cast<size_t>(page), PROT_READ), 0);
  auto* cursor = static_cast<EFI_DEVICE_PATH_PROTOCOL*>(mem);
  std::string names = Narrow(shell_->GetMapFromDevicePath(&cursor));
  EXPECT_EQ(names.substr(0, 5), "FS0:;") << names;
  EXPECT_EQ(reinterpret_cast<UINT8*>(cursor), static_cast<UINT8*>(mem) + size - 4);
  munmap(mem, static_cast<size_t>(page));
}

TEST_F(ShellFileTest, ConsoleWritesTakeTheSizeNotATerminator) {
  struct Case {
    std::u16string buffer;
    UINTN chars;
    const char* shows;
  } cases[] = {
      {u"abcXYZ", 3, "abc"},
      {u"\uFEFFdefXYZ", 4, "def"},  // the byte-order mark is not printed
  };
  for (const Case& c : cases) {
    UINTN size = c.chars * sizeof(CHAR16);
    EXPECT_EQ(shell_->WriteFile(ConsoleStdOut(), &size, const_cast<char16_t*>(c.buffer.data())), EFI_SUCCESS);
    EXPECT_NE(Screen().find(c.shows), std::string::npos) << Screen();
    EXPECT_EQ(Screen().find("XYZ"), std::string::npos) << Screen();
  }
}


TEST_F(ShellFileTest, ReadsLinesOfBothEncodings) {
  std::string utf16("\xFF\xFE", 2);
  for (char c : std::string("one\r\n\r\nlast")) utf16 += std::string(1, c) + '\0';
  utf16 += 'x';  // half a character at the end
  struct Case {
    const char* file;
    std::string content;
  } cases[] = {{"u.txt", utf16}, {"a.txt", "one\r\n\r\nlast"}};
  for (const Case& c : cases) {
    Write(c.file, c.content);
    SHELL_FILE_HANDLE f = nullptr;
    std::u16string path = u"FS0:\\" + std::u16string(c.file, c.file + 5);
    ASSERT_EQ(shell_->OpenFileByName(path.c_str(), &f, EFI_FILE_MODE_READ), EFI_SUCCESS);
    BOOLEAN ascii = FALSE;
    std::vector<std::string> lines;
    while (CHAR16* line = ReadLineAlloc(f, &ascii)) {
      lines.push_back(Narrow(line));
      PoolFree(line);
    }
    EXPECT_EQ(lines, (std::vector<std::string>{"one", "", "last"})) << c.file;  // the empty line is kept
    EXPECT_TRUE(FileAtEnd(f));
    // Too small: the needed size, and the line is still there to read.
    ASSERT_EQ(shell_->SetFilePosition(f, 0), EFI_SUCCESS);
    CHAR16 small[2] = {};
    UINTN size = sizeof(small);
    EXPECT_EQ(ReadLineInto(f, small, &size, FALSE, &ascii), EFI_BUFFER_TOO_SMALL);
    EXPECT_EQ(size, 5 * sizeof(CHAR16));  // "one\r" and the terminator
    CHAR16 line[8] = {};
    size = sizeof(line);
    EXPECT_EQ(ReadLineInto(f, line, &size, FALSE, &ascii), EFI_SUCCESS);
    EXPECT_EQ(Narrow(line), "one");
    // Truncated: what fits, still terminated, and the reader is past the line.
    ASSERT_EQ(shell_->SetFilePosition(f, 0), EFI_SUCCESS);
    CHAR16 cut[3] = {u'Q', u'Q', u'Q'};
    size = sizeof(cut);
    EXPECT_EQ(ReadLineInto(f, cut, &size, TRUE, &ascii), EFI_BUFFER_TOO_SMALL);
    EXPECT_EQ(std::u16string(cut, 3), std::u16string(u"on\0", 3)) << c.file;
    size = sizeof(line);
    EXPECT_EQ(ReadLineInto(f, line, &size, FALSE, &ascii), EFI_SUCCESS);
    EXPECT_EQ(Narrow(line), "") << c.file;
    shell_->CloseFile(f);
  }
  CHAR16* text = nullptr;
  UINTN capacity = 0;
  PrependStringGrow(&text, &capacity, u"c");
  PrependStringGrow(&text, &capacity, u"ab");
  PrependStringGrow(&text, &capacity, nullptr);
  EXPECT_EQ(Narrow(text), "abc");
  PoolFree(text);
}

class ShellStreamTest : public ShellCoreTest {
 protected:
  EFI_STATUS WriteText(SHELL_FILE_HANDLE f, const std::u16string& text) {
    UINTN size = text.size() * sizeof(CHAR16);
    return shell_->WriteFile(f, &size, const_cast<char16_t*>(text.data()));
  }
};

TEST_F(ShellStreamTest, VariableFilesAppendAndDropTheLastLineEnd) {
  struct Case {
    std::vector<std::u16string> writes;
    const char* value;
  } cases[] = {
      {{u"a", u"b"}, "ab"},
      {{u"x\r\n"}, "x"},
      {{u"y"}, "y"},            // two bytes: left as it is
      {{u"\r\n"}, "<none>"},   // nothing but the line end: the variable goes
  };
  for (const Case& c : cases) {
    SHELL_FILE_HANDLE f = nullptr;
    ASSERT_EQ(shell_->OpenFileByName(u">vout", &f, EFI_FILE_MODE_READ | EFI_FILE_MODE_WRITE), EFI_SUCCESS);
    for (const std::u16string& w : c.writes) EXPECT_EQ(WriteText(f, w), EFI_SUCCESS);
    shell_->CloseFile(f);
    EXPECT_EQ(StoredValue(u"out"), c.value);
    EXPECT_EQ(Narrow(shell_->GetEnv(u"out")), std::string(c.value) == "<none>" ? "<null>" : c.value);
    shell_->SetEnv(u"out", u"", TRUE);
  }
  ASSERT_EQ(shell_->SetEnv(u"kept", u"v", FALSE), EFI_SUCCESS);
  SHELL_FILE_HANDLE f = nullptr;
  EXPECT_EQ(shell_->OpenFileByName(u">vkept", &f, EFI_FILE_MODE_READ | EFI_FILE_MODE_WRITE), EFI_INVALID_PARAMETER);
  ASSERT_EQ(shell_->OpenFileByName(u">vkept", &f, EFI_FILE_MODE_READ), EFI_SUCCESS);
  CHAR16 value[8] = {};
  UINTN size = sizeof(value);
  EXPECT_EQ(shell_->ReadFile(f, &size, value), EFI_SUCCESS);
  EXPECT_EQ(Narrow(value), "v");
  EXPECT_EQ(shell_->DeleteFile(f), EFI_SUCCESS);
  EXPECT_EQ(StoredValue(u"kept"), "<none>");
}

TEST_F(ShellStreamTest, NulPipeAndEncodingFiles) {
  SHELL_FILE_HANDLE nul = nullptr;
  ASSERT_EQ(shell_->OpenFileByName(u"nul", &nul, EFI_FILE_MODE_READ), EFI_SUCCESS);
  char byte = 0;
  UINTN size = 1;
  EXPECT_EQ(shell_->ReadFile(nul, &size, &byte), EFI_SUCCESS);
  EXPECT_EQ(size, 0u);
  EXPECT_EQ(WriteText(nul, u"dropped"), EFI_SUCCESS);

  // An ASCII pipe keeps the narrowed text of a sized buffer, nothing past it.
  SHELL_FILE_HANDLE pipe = PipeMemoryFileCreate(FALSE);
  ASSERT_NE(pipe, nullptr);
  size = 4;
  EXPECT_EQ(shell_->WriteFile(pipe, &size, const_cast<char16_t*>(u"hiXY")), EFI_SUCCESS);
  UINT64 end = 0;
  EXPECT_EQ(shell_->GetFilePosition(pipe, &end), EFI_SUCCESS);
  EXPECT_EQ(end, 2u);
  EXPECT_EQ(shell_->SetFilePosition(pipe, end + 1), EFI_INVALID_PARAMETER);
  ASSERT_EQ(shell_->SetFilePosition(pipe, 0), EFI_SUCCESS);
  char text[8] = {};
  size = sizeof(text);
  EXPECT_EQ(shell_->ReadFile(pipe, &size, text), EFI_SUCCESS);
  EXPECT_EQ(std::string(text, size), "hi");
  shell_->CloseFile(pipe);

  // The wrapper narrows into a real file and widens back out of it.
  SHELL_FILE_HANDLE file = nullptr;
  ASSERT_EQ(shell_->CreateFile(u"FS0:\\ascii.txt", 0, &file), EFI_SUCCESS);
  SHELL_FILE_HANDLE wrapped = EncodingFileWrapperCreate(file);
  ASSERT_NE(wrapped, nullptr);
  size = 6;
  EXPECT_EQ(shell_->WriteFile(wrapped, &size, const_cast<char16_t*>(u"abcXYZ")), EFI_SUCCESS);
  ASSERT_EQ(shell_->SetFilePosition(wrapped, 0), EFI_SUCCESS);
  CHAR16 wide[8] = {};
  size = sizeof(wide);
  EXPECT_EQ(shell_->ReadFile(wrapped, &size, wide), EFI_SUCCESS);
  EXPECT_EQ(size, 6u);
  EXPECT_EQ(Narrow(wide), "abc");
  shell_->CloseFile(wrapped);  // closes the file too
  EXPECT_EQ(Read("ascii.txt"), "abc");
}

TEST_F(ShellStreamTest, ConsoleAdaptersOverFiles) {
  SHELL_FILE_HANDLE out = nullptr;
  ASSERT_EQ(shell_->CreateFile(u"FS0:\\out.txt", 0, &out), EFI_SUCCESS);
  EFI_HANDLE outHandle = nullptr;
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* con = FileTextOutAdapterCreate(out, &outHandle, emu::SystemTable()->ConOut);
  ASSERT_NE(con, nullptr);
  EXPECT_EQ(con->OutputString(con, u"hey"), EFI_SUCCESS);
  EXPECT_EQ(con->SetMode(con, 0), EFI_UNSUPPORTED);
  EXPECT_EQ(con->SetAttribute(con, 0x0F), EFI_SUCCESS);
  EXPECT_EQ(FileTextOutAdapterDestroy(con), EFI_SUCCESS);
  shell_->CloseFile(out);
  EXPECT_EQ(Read("out.txt"), std::string("h\0e\0y\0", 6));

  struct Case {
    std::string file;
    std::vector<CHAR16> keys;
  } cases[] = {{"", {}}, {std::string("o\0k\0", 4), {u'o', u'k'}}};
  for (const Case& c : cases) {
    Write("in.txt", c.file);
    SHELL_FILE_HANDLE in = nullptr;
    ASSERT_EQ(shell_->OpenFileByName(u"FS0:\\in.txt", &in, EFI_FILE_MODE_READ), EFI_SUCCESS);
    EFI_HANDLE inHandle = nullptr;
    EFI_SIMPLE_TEXT_INPUT_PROTOCOL* keys = FileTextInAdapterCreate(in, &inHandle);
    ASSERT_NE(keys, nullptr);
    UINTN index = 0;
    EXPECT_EQ(emu::BootServices()->WaitForEvent(1, &keys->WaitForKey, &index), EFI_SUCCESS);  // never blocks
    std::vector<CHAR16> got;
    EFI_INPUT_KEY key = {};
    while (keys->ReadKeyStroke(keys, &key) == EFI_SUCCESS) got.push_back(key.UnicodeChar);
    EXPECT_EQ(got, c.keys);
    EXPECT_EQ(keys->ReadKeyStroke(keys, &key), EFI_NOT_READY);
    EXPECT_EQ(FileTextInAdapterDestroy(keys), EFI_SUCCESS);
    shell_->CloseFile(in);
  }
}

class ShellPromptTest : public ShellCoreTest {
 protected:
  void Type(const std::u16string& keys) {
    for (char16_t c : keys) {
      EFI_KEY_DATA k = {};
      k.Key.UnicodeChar = c;
      emu::ConsoleKeyboard().Push(k);
    }
  }
};

TEST_F(ShellPromptTest, AskUserTakesOnlyTheKeysOfItsKind) {
  struct Case {
    AskKind kind;
    std::u16string keys;
    UINT32 answer;
  } cases[] = {
      {AskYesNo, u"xcN", AskAnswerNo},         {AskYesNo, u"aY", AskAnswerYes},
      {AskYesNoCancel, u"xC", AskAnswerCancel}, {AskQuitContinue, u"Q", AskAnswerQuit},
      {AskQuitContinue, u"z", AskAnswerContinue}, {AskYesNoAllCancel, u"qA", AskAnswerAll},
      {AskEnterContinue, u"ab\r", AskAnswerContinue}, {AskAnyKeyContinue, u"%", AskAnswerContinue},
  };
  for (const Case& c : cases) {
    Type(c.keys);
    VOID* answer = nullptr;
    ASSERT_EQ(AskUser(c.kind, u"? ", &answer), EFI_SUCCESS) << c.kind;
    ASSERT_NE(answer, nullptr);
    EXPECT_EQ(*static_cast<UINT32*>(answer), c.answer) << c.kind;
    PoolFree(answer);
    emu::ConsoleKeyboard().Reset();  // keys the question left over
  }
  Type(u"fs0\r");
  VOID* text = nullptr;
  ASSERT_EQ(AskUser(AskFreeText, nullptr, &text), EFI_SUCCESS);
  EXPECT_EQ(Narrow(static_cast<CHAR16*>(text)), "fs0");
  PoolFree(text);
  VOID* code = nullptr;
  EXPECT_EQ(AskUser(static_cast<AskKind>(7), nullptr, &code), EFI_UNSUPPORTED);
  PoolFree(code);
  gImage.BootServices->SignalEvent(shell_->ExecutionBreak);
  EXPECT_EQ(AskUser(AskYesNo, nullptr, nullptr), EFI_ABORTED);
}

// An input that signals its key event but has no key (a file that has run dry) ends the
// question with the read's error instead of asking it again and again.
struct DryInput {
  EFI_SIMPLE_TEXT_INPUT_PROTOCOL In;
  int Reads;
};
EFI_STATUS EFIAPI DryRead(EFI_SIMPLE_TEXT_INPUT_PROTOCOL* This, EFI_INPUT_KEY* Key) {
  auto* d = reinterpret_cast<DryInput*>(This);
  // A key after a while, so that a question that ignores the error still comes back.
  if (++d->Reads < 50) {
    gImage.BootServices->SignalEvent(This->WaitForKey);  // dry, and still reporting a key
    return EFI_NOT_READY;
  }
  *Key = {0, u'y'};
  return EFI_SUCCESS;
}
VOID EFIAPI DryWait(EFI_EVENT Event, VOID*) { gImage.BootServices->SignalEvent(Event); }

TEST_F(ShellPromptTest, AskUserEndsAtAnInputWithoutKeys) {
  DryInput dry = {};
  dry.In.ReadKeyStroke = DryRead;
  ASSERT_EQ(gImage.BootServices->CreateEvent(EVT_NOTIFY_WAIT, TPL_NOTIFY, DryWait, nullptr, &dry.In.WaitForKey),
            EFI_SUCCESS);
  EFI_SIMPLE_TEXT_INPUT_PROTOCOL* saved = emu::SystemTable()->ConIn;
  emu::SystemTable()->ConIn = &dry.In;
  for (AskKind kind : {AskQuitContinue, AskFreeText}) {
    dry.Reads = 0;
    VOID* answer = nullptr;
    EXPECT_EQ(AskUser(kind, nullptr, &answer), EFI_NOT_READY) << kind;
    EXPECT_EQ(dry.Reads, 1) << kind;
    EXPECT_EQ(answer, nullptr) << kind;
  }
  emu::SystemTable()->ConIn = saved;
  gImage.BootServices->CloseEvent(dry.In.WaitForKey);
}

TEST_F(ShellPromptTest, HexDumpLines) {
  UINT8 data[20];
  for (UINT8 i = 0; i < 20; ++i) data[i] = static_cast<UINT8>(0x3E + i);
  PrintHexDump(2, 0x100, sizeof(data), data);
  EXPECT_NE(Screen().find("  00000100: 3E 3F 40 41 42 43 44 45-46 47 48 49 4A 4B 4C 4D  *>?@ABCDEFGHIJKLM*"),
            std::string::npos) << Screen();
  EXPECT_NE(Screen().find("  00000110: 4E 4F 50 51                                      *NOPQ*"), std::string::npos)
      << Screen();
}

}  // namespace
}  // namespace shelltest
