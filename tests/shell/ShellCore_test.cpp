// The shell protocol's environment, alias, path and file members on a running instance.
#include <sys/mman.h>

#include <cstring>
#include <string_view>
#include <vector>

#include "emu/runtime/Runtime.h"
#include "support/uefi/DevicePathHelpers.h"
#include "uefi/Protocol/DevicePathNodes.h"
#include "tests/shell/ShellCoreFixture.h"

// The core's own strings, for a package of a test's own.
extern const UINT8 ShellStrings[];

namespace shelltest {
namespace {

constexpr EFI_GUID kEnvStore = {0x158def5a, 0xf656, 0x419c, {0xb0, 0x27, 0x7a, 0x31, 0x92, 0xc0, 0x79, 0xd2}};

std::string StoredValue(const CHAR16* name) {
  CHAR16 buffer[64] = {};
  // One character of the zeroed buffer is held back, so Narrow still finds a terminator when a
  // value of 63 characters was stored without one.
  UINTN size = sizeof(buffer) - sizeof(CHAR16);
  UINT32 attributes = 0;
  if (emu::RuntimeServices()->GetVariable(const_cast<CHAR16*>(name), &kEnvStore, &attributes, &size, buffer) != EFI_SUCCESS)
    return "<none>";
  return Narrow(buffer);
}

class ShellEnvTest : public ShellCoreTest {};

// Each case stores "old", makes a second SetEnv fail in its own way, then checks that neither the
// shell's view nor the variable store has moved on to the new value.
TEST_F(ShellEnvTest, FailedStoreKeepsTheOldValue) {
  // 40000 characters take 80000 bytes, against a store of 65536.
  std::u16string huge(40000, u'x');  // more than the bench's 64 KiB store holds
  struct Case {
    const char* what;
    BOOLEAN oldVolatile;
    // Null selects the third kind of case: the huge value, set with the opposite volatility of the
    // old one.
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
    // With a value given, the volatility stays as it was; with null it flips, so the old variable
    // would have to be replaced by one of other attributes, and must still survive when that
    // fails.
    BOOLEAN asVolatile = c.value != nullptr ? c.oldVolatile : !c.oldVolatile;
    EXPECT_NE(shell_->SetEnv(u"keep", value, asVolatile), EFI_SUCCESS) << c.what;
    // Setting the status back to EFI_SUCCESS lifts the refusal. This has to precede the clean-up
    // at the end of the loop, which must succeed, and does no harm in the cases that armed
    // nothing.
    emu::FailVariableWrites(u"keep", EFI_SUCCESS);
    // Both views are needed: a failed store could leave the shell's own copy changed while the
    // variable kept its value, or the other way round.
    EXPECT_EQ(Narrow(shell_->GetEnv(u"keep")), "old") << c.what;
    EXPECT_EQ(StoredValue(u"keep"), "old") << c.what;
    // An empty value deletes the variable, so the next case can set "keep" with another
    // volatility.
    ASSERT_EQ(shell_->SetEnv(u"keep", u"", TRUE), EFI_SUCCESS);
  }
}

// The steps build on each other and must stay in order: the first creates the alias that the
// second may not overwrite and the third replaces, and the fourth uses that alias's name as a
// command.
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
    // Checked after refused steps too: a refusal must leave the former command in place. For "lsb"
    // the answer is "lsa" itself, not the command that "lsa" stands for.
    EXPECT_EQ(Narrow(shell_->GetAlias(s.alias, nullptr)), s.afterwards) << Narrow(s.alias);
  }
}

class ShellFileTest : public ShellCoreTest {
 protected:
  // The names matter: "a" tests a path of one character, "0file" sorts ahead of it, so opening the
  // first entry by mistake would show other content, and only B holds an x.txt for the wildcard
  // search.
  void Populate() override {
    Write("a", "one letter");
    Write("0file", "first in name order");
    Write("Adir/y.txt", "y");  // not "A": that name would hide the file "a"
    Write("B/x.txt", "x");
    Write("sub/c.txt", "c in sub");
  }
  // Returns what the file holds, up to 63 bytes, or a marker with the low byte of the failing
  // status: EFI_NOT_FOUND on opening gives "<14>", and a failed read gives "<read N>". A mismatch
  // in a test thus tells which step went wrong.
  std::string Content(const CHAR16* path) {
    SHELL_FILE_HANDLE f = nullptr;
    EFI_STATUS s = shell_->OpenFileByName(path, &f, EFI_FILE_MODE_READ);
    if (s != EFI_SUCCESS) return "<" + std::to_string(s & 0xFF) + ">";
    char buffer[64] = {};
    UINTN size = sizeof(buffer) - 1;
    s = shell_->ReadFile(f, &size, buffer);
    // Closed before the read's status is looked at, so a failed read leaves no open handle for
    // TearDown to count.
    shell_->CloseFile(f);
    return s == EFI_SUCCESS ? std::string(buffer, size) : "<read " + std::to_string(s & 0xFF) + ">";
  }
};

TEST_F(ShellFileTest, MappingRelativePaths) {
  EXPECT_EQ(Content(u"FS0:a"), "one letter");  // one character is a name, not the root
  // With no file system given, the mapping in the path picks it. From here on "FS0:c.txt" and
  // plain "c.txt" both start in \sub, while "\a" starts at the root.
  ASSERT_EQ(shell_->SetCurDir(nullptr, u"FS0:\\sub"), EFI_SUCCESS);
  EXPECT_EQ(Content(u"FS0:c.txt"), "c in sub");  // below FS0:'s own directory
  EXPECT_EQ(Content(u"c.txt"), "c in sub");
  EXPECT_EQ(Content(u"\\a"), "one letter");
  // A slash alone after the mapping is its root, as a backslash alone is.
  for (const CHAR16* root : {u"FS0:\\", u"FS0:/"}) {
    SHELL_FILE_HANDLE f = nullptr;
    ASSERT_EQ(shell_->OpenFileByName(root, &f, EFI_FILE_MODE_READ), EFI_SUCCESS) << Narrow(root);
    // The caller owns the returned record and must free it, or TearDown's allocation count comes
    // out too high.
    EFI_FILE_INFO* info = shell_->GetFileInfo(f);
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(Narrow(info->FileName), "") << Narrow(root);  // the root has no name
    PoolFree(info);
    shell_->CloseFile(f);
  }
}

TEST_F(ShellFileTest, WildcardSearchIgnoresDirectoryOrder) {
  // In either order a directory without x.txt comes before B and another after it: Adir and sub,
  // or sub and Adir. The search may neither stop at the first miss nor lose its match to a later
  // one.
  for (emu::ListingOrder order : {emu::ListingOrder::ByName, emu::ListingOrder::ByNameReversed}) {
    emu::SetListingOrder(volume_, nullptr, order);
    EFI_SHELL_FILE_INFO* list = nullptr;
    ASSERT_EQ(shell_->FindFiles(u"FS0:\\*\\x.txt", &list), EFI_SUCCESS);
    std::vector<std::string> names;
    // The returned pointer is the list's head and carries no result itself, so the walk starts
    // behind it and ends on coming back to it.
    for (ListLink* l = list->Link.ForwardLink; l != &list->Link; l = l->ForwardLink)
      names.push_back(Narrow(ListRecord<EFI_SHELL_FILE_INFO>(l, offsetof(EFI_SHELL_FILE_INFO, Link))->FullName));
    EXPECT_EQ(names, std::vector<std::string>{"FS0:\\B\\x.txt"});
    shell_->FreeFileList(&list);
    // A search without a match leaves a null list, so there is nothing to free on this path.
    EXPECT_EQ(shell_->FindFiles(u"FS0:\\*\\none.txt", &list), EFI_NOT_FOUND);
    EXPECT_EQ(list, nullptr);
  }
}

TEST_F(ShellFileTest, DeletingAMissingFileWritesNothing) {
  // A delete that opened its target in create mode would leave gone.txt, or the directory new,
  // behind on the host. The two fs::exists checks look for that.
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
  // Memory protection works on whole pages, so the path gets a page of its own, writable until the
  // copy is made.
  void* mem = mmap(nullptr, static_cast<size_t>(page), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(mem, MAP_FAILED);
  std::memcpy(mem, path, size);
  ASSERT_EQ(mprotect(mem, static_cast<size_t>(page), PROT_READ), 0);
  // The call moves the pointer it is given, so it gets a copy; mem must keep the start of the page
  // for munmap.
  auto* cursor = static_cast<EFI_DEVICE_PATH_PROTOCOL*>(mem);
  std::string names = Narrow(shell_->GetMapFromDevicePath(&cursor));
  EXPECT_EQ(names.substr(0, 5), "FS0:;") << names;
  // The size includes the end node of 4 bytes, so a pointer moved past the whole device lands at
  // size - 4, on the end node.
  EXPECT_EQ(reinterpret_cast<UINT8*>(cursor), static_cast<UINT8*>(mem) + size - 4);
  munmap(mem, static_cast<size_t>(page));
}

TEST_F(ShellFileTest, ConsoleWritesTakeTheSizeNotATerminator) {
  struct Case {
    std::u16string buffer;
    // Characters to write, counting the byte-order mark: 4 for the second case covers the mark and
    // "def". The XYZ behind them is in the buffer but outside the size.
    UINTN chars;
    const char* shows;
  } cases[] = {
      {u"abcXYZ", 3, "abc"},
      {u"\uFEFFdefXYZ", 4, "def"},  // the byte-order mark is not printed
  };
  for (const Case& c : cases) {
    // WriteFile counts bytes, so 3 characters make a size of 6.
    UINTN size = c.chars * sizeof(CHAR16);
    EXPECT_EQ(shell_->WriteFile(ConsoleStdOut(), &size, const_cast<char16_t*>(c.buffer.data())), EFI_SUCCESS);
    EXPECT_NE(Screen().find(c.shows), std::string::npos) << Screen();
    EXPECT_EQ(Screen().find("XYZ"), std::string::npos) << Screen();
  }
}


TEST_F(ShellFileTest, ReadsLinesOfBothEncodings) {
  // The length is given for the mark's two bytes; the loop then adds a zero byte after each
  // character, which makes little-endian UTF-16.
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
    // Both file names are five characters long, which is what the + 5 relies on; a name of another
    // length needs another count.
    std::u16string path = u"FS0:\\" + std::u16string(c.file, c.file + 5);
    ASSERT_EQ(shell_->OpenFileByName(path.c_str(), &f, EFI_FILE_MODE_READ), EFI_SUCCESS);
    BOOLEAN ascii = FALSE;
    std::vector<std::string> lines;
    // A null line ends the loop. Each line returned is pool memory that the caller frees, and the
    // odd byte at the end of the UTF-16 file must not turn up as a fourth line.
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
    // The size asked for is 10 bytes, although "one" and its terminator fill only 8: the carriage
    // return is counted before it is stripped. Callers that allocate by this size get slightly
    // more than they need.
    EXPECT_EQ(size, 5 * sizeof(CHAR16));  // "one\r" and the terminator
    CHAR16 line[8] = {};
    size = sizeof(line);
    EXPECT_EQ(ReadLineInto(f, line, &size, FALSE, &ascii), EFI_SUCCESS);
    EXPECT_EQ(Narrow(line), "one");
    // Truncated: what fits, still terminated, and the reader is past the line.
    ASSERT_EQ(shell_->SetFilePosition(f, 0), EFI_SUCCESS);
    // Filled with Q so that a terminator the reader failed to write would show; a zeroed buffer
    // would hide it.
    CHAR16 cut[3] = {u'Q', u'Q', u'Q'};
    size = sizeof(cut);
    EXPECT_EQ(ReadLineInto(f, cut, &size, TRUE, &ascii), EFI_BUFFER_TOO_SMALL);
    EXPECT_EQ(std::u16string(cut, 3), std::u16string(u"on\0", 3)) << c.file;
    size = sizeof(line);
    // Getting the empty second line proves that the cut read consumed all of "one" and its line
    // end, not just the two characters it returned.
    EXPECT_EQ(ReadLineInto(f, line, &size, FALSE, &ascii), EFI_SUCCESS);
    EXPECT_EQ(Narrow(line), "") << c.file;
    shell_->CloseFile(f);
  }
  CHAR16* text = nullptr;
  UINTN capacity = 0;
  // Text and capacity start as null and 0 and are updated together by each call. "c", then "ab"
  // put in front, gives "abc"; a null source changes nothing.
  PrependStringGrow(&text, &capacity, u"c");
  PrependStringGrow(&text, &capacity, u"ab");
  PrependStringGrow(&text, &capacity, nullptr);
  EXPECT_EQ(Narrow(text), "abc");
  PoolFree(text);
}

class ShellStreamTest : public ShellCoreTest {
 protected:
  // Passes the size in bytes without the terminator, so u"ab" is written as 4 bytes.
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
  // The name behind ">v" is the variable's, so ">vout" writes to "out". Writes to one open file
  // add up, and the value is checked once the file is closed.
  for (const Case& c : cases) {
    SHELL_FILE_HANDLE f = nullptr;
    ASSERT_EQ(shell_->OpenFileByName(u">vout", &f, EFI_FILE_MODE_READ | EFI_FILE_MODE_WRITE), EFI_SUCCESS);
    for (const std::u16string& w : c.writes) EXPECT_EQ(WriteText(f, w), EFI_SUCCESS);
    shell_->CloseFile(f);
    EXPECT_EQ(StoredValue(u"out"), c.value);
    EXPECT_EQ(Narrow(shell_->GetEnv(u"out")), std::string(c.value) == "<none>" ? "<null>" : c.value);
    // Deleted, so that the next case's first write has no old value to be appended to.
    shell_->SetEnv(u"out", u"", TRUE);
  }
  ASSERT_EQ(shell_->SetEnv(u"kept", u"v", FALSE), EFI_SUCCESS);
  SHELL_FILE_HANDLE f = nullptr;
  // "kept" was set as non-volatile, and this form of redirection refuses to open it for writing.
  // The read-only open that follows succeeds.
  EXPECT_EQ(shell_->OpenFileByName(u">vkept", &f, EFI_FILE_MODE_READ | EFI_FILE_MODE_WRITE), EFI_INVALID_PARAMETER);
  ASSERT_EQ(shell_->OpenFileByName(u">vkept", &f, EFI_FILE_MODE_READ), EFI_SUCCESS);
  // Read, the variable is a Unicode text with an end: the mark, the value, then nothing.
  CHAR16 value[8] = {};
  UINTN size = sizeof(value);
  EXPECT_EQ(shell_->ReadFile(f, &size, value), EFI_SUCCESS);
  // Two bytes for the mark and two for "v". No terminator is counted; Narrow stops at the zeros
  // the array began with.
  EXPECT_EQ(size, 4u);
  EXPECT_EQ(value[0], 0xFEFF);
  EXPECT_EQ(Narrow(value + 1), "v");
  UINT64 position = 0, length = 0;
  EXPECT_EQ(shell_->GetFilePosition(f, &position), EFI_SUCCESS);
  EXPECT_EQ(position, 4u);
  EXPECT_EQ(shell_->GetFileSize(f, &length), EFI_SUCCESS);
  EXPECT_EQ(length, 4u);
  size = sizeof(value);
  // At the end a read succeeds with size 0, as for a file on disk, so callers detect the end by
  // the size and not by an error.
  EXPECT_EQ(shell_->ReadFile(f, &size, value), EFI_SUCCESS);
  EXPECT_EQ(size, 0u);
  // Positions are byte offsets that include the mark. 5 lies past the 4 bytes and is refused,
  // while 2 is just behind the mark, so the next read returns "v" alone.
  EXPECT_EQ(shell_->SetFilePosition(f, 5), EFI_INVALID_PARAMETER);
  ASSERT_EQ(shell_->SetFilePosition(f, 2), EFI_SUCCESS);
  size = sizeof(value);
  EXPECT_EQ(shell_->ReadFile(f, &size, value), EFI_SUCCESS);
  EXPECT_EQ(size, 2u);
  EXPECT_EQ(value[0], u'v');
  // Deleting also closes the handle, which is why no CloseFile follows before f is used again.
  EXPECT_EQ(shell_->DeleteFile(f), EFI_SUCCESS);
  EXPECT_EQ(StoredValue(u"kept"), "<none>");
  // Read only, a value keeps its last line end: only what was written through the file loses it.
  ASSERT_EQ(shell_->SetEnv(u"line", u"x\r\n", FALSE), EFI_SUCCESS);
  ASSERT_EQ(shell_->OpenFileByName(u">vline", &f, EFI_FILE_MODE_READ), EFI_SUCCESS);
  shell_->CloseFile(f);
  EXPECT_EQ(StoredValue(u"line"), "x\r\n");
  shell_->SetEnv(u"line", u"", FALSE);
}

// Each redirection object finds its record from the interface and refuses one that is not its
// own, instead of reading or freeing someone else's memory as its record.
TEST_F(ShellStreamTest, RedirectionObjectsRefuseAForeignInterface) {
  SHELL_FILE_HANDLE pipe = PipeMemoryFileCreate(TRUE);
  SHELL_FILE_HANDLE var = VariableRedirectFileCreate(u"foreign");
  ASSERT_NE(pipe, nullptr);
  ASSERT_NE(var, nullptr);
  // The wrapper takes over the pipe: from here on the pipe is closed through it and must not be
  // closed separately.
  SHELL_FILE_HANDLE wrapper = EncodingFileWrapperCreate(pipe);
  ASSERT_NE(wrapper, nullptr);
  UINT64 position = 0;
  char16_t buffer[4] = {};
  UINTN size = sizeof(buffer);
  // Each of these calls hands one object's method the interface of another kind, the mistake a
  // caller makes by mixing up two file handles.
  EXPECT_EQ(var->GetPosition(pipe, &position), EFI_INVALID_PARAMETER);
  EXPECT_EQ(var->Read(wrapper, &size, buffer), EFI_INVALID_PARAMETER);
  EXPECT_EQ(pipe->SetPosition(var, 0), EFI_INVALID_PARAMETER);
  EXPECT_EQ(wrapper->Flush(var), EFI_INVALID_PARAMETER);
  // The machine's own console was not made by the adapters, so they must refuse to destroy it;
  // freeing it would take the console from the rest of the test.
  EXPECT_EQ(FileTextOutAdapterDestroy(emu::SystemTable()->ConOut), EFI_INVALID_PARAMETER);
  EXPECT_EQ(FileTextInAdapterDestroy(emu::SystemTable()->ConIn), EFI_INVALID_PARAMETER);
  EXPECT_EQ(var->Close(var), EFI_SUCCESS);
  EXPECT_EQ(wrapper->Close(wrapper), EFI_SUCCESS);  // closes the pipe under it
}

TEST_F(ShellStreamTest, NulPipeAndEncodingFiles) {
  SHELL_FILE_HANDLE nul = nullptr;
  ASSERT_EQ(shell_->OpenFileByName(u"nul", &nul, EFI_FILE_MODE_READ), EFI_SUCCESS);
  char byte = 0;
  // One byte is asked for and none comes back, with success: "nul" is at its end from the start,
  // and what is written to it is accepted and dropped.
  UINTN size = 1;
  EXPECT_EQ(shell_->ReadFile(nul, &size, &byte), EFI_SUCCESS);
  EXPECT_EQ(size, 0u);
  EXPECT_EQ(WriteText(nul, u"dropped"), EFI_SUCCESS);

  // An ASCII pipe keeps the narrowed text of a sized buffer, nothing past it.
  SHELL_FILE_HANDLE pipe = PipeMemoryFileCreate(FALSE);
  ASSERT_NE(pipe, nullptr);
  // Four bytes are the two characters "hi"; X and Y lie past the size. Narrowed, they take 2
  // bytes, so the position after the write is 2 and a seek to 3 is refused.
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
  // Six bytes of wide text become three in the file, and reading them back through the wrapper
  // gives a size of 6 again: callers see wide sizes on both sides.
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
  // A file has no text mode to change, so SetMode fails, but colours are accepted and ignored:
  // out.txt ends up with the text alone.
  EXPECT_EQ(con->SetMode(con, 0), EFI_UNSUPPORTED);
  EXPECT_EQ(con->SetAttribute(con, 0x0F), EFI_SUCCESS);
  // Unlike the encoding wrapper, the adapter does not close the file under it. It is destroyed
  // first, then the file is closed by its owner.
  EXPECT_EQ(FileTextOutAdapterDestroy(con), EFI_SUCCESS);
  shell_->CloseFile(out);
  // The six bytes show that the adapter writes UTF-16 without a mark or a terminator. The explicit
  // length keeps the embedded zero bytes in the comparison.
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
    // EFI_DEVICE_ERROR and not EFI_NOT_READY: the latter would tell a caller to wait and try
    // again, which at the end of a file would go on for good.
    EXPECT_EQ(keys->ReadKeyStroke(keys, &key), EFI_DEVICE_ERROR);  // the end: no key will come
    EXPECT_EQ(FileTextInAdapterDestroy(keys), EFI_SUCCESS);
    shell_->CloseFile(in);
  }
}

class ShellPromptTest : public ShellCoreTest {
 protected:
  // Queues the keys on the bench's keyboard. This has to happen before the question is asked,
  // since AskUser does not return until it has its answer and nobody could type meanwhile.
  void Type(const std::u16string& keys) {
    for (char16_t c : keys) {
      EFI_KEY_DATA k = {};
      k.Key.UnicodeChar = c;
      emu::ConsoleKeyboard().Push(k);
    }
  }
};

TEST_F(ShellPromptTest, AskUserTakesOnlyTheKeysOfItsKind) {
  // Most key strings begin with keys the question must pass over: in "xcN" the c would cancel
  // another kind of question, but a plain yes-or-no one waits for the N. For AskQuitContinue a key
  // other than Q, here z, means continue.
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
    // The answer is allocated by AskUser and freed by the caller: a UINT32 code for the key
    // questions, a terminated text for AskFreeText.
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
  // No key is queued here, so only the signalled break can end the question. The answer pointer
  // may be null.
  gImage.BootServices->SignalEvent(shell_->ExecutionBreak);
  EXPECT_EQ(AskUser(AskYesNo, nullptr, nullptr), EFI_ABORTED);
}

// An input that signals its key event but has no key (a file that has run dry) ends the
// question with the read's error instead of asking it again and again.
struct DryInput {
  // Must stay the first member: DryRead gets a pointer to the protocol and casts it to the whole
  // record.
  EFI_SIMPLE_TEXT_INPUT_PROTOCOL In;
  int Reads;
};
// Reads 1 to 49 find no key; the 50th returns "y". A question that keeps retrying therefore ends
// with a wrong count instead of hanging the test.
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
// Runs when somebody waits for or checks the event and signals it at once, so a wait on this input
// ends although no key is there.
VOID EFIAPI DryWait(EFI_EVENT Event, VOID*) { gImage.BootServices->SignalEvent(Event); }

TEST_F(ShellPromptTest, AskUserEndsAtAnInputWithoutKeys) {
  DryInput dry = {};
  dry.In.ReadKeyStroke = DryRead;
  ASSERT_EQ(gImage.BootServices->CreateEvent(EVT_NOTIFY_WAIT, TPL_NOTIFY, DryWait, nullptr, &dry.In.WaitForKey),
            EFI_SUCCESS);
  // The replacement lives on this function's stack, so the real input must be put back before the
  // test ends. The checks in the loop are EXPECTs for that reason: an ASSERT would return with the
  // dry input still in the system table.
  EFI_SIMPLE_TEXT_INPUT_PROTOCOL* saved = emu::SystemTable()->ConIn;
  emu::SystemTable()->ConIn = &dry.In;
  for (AskKind kind : {AskQuitContinue, AskFreeText}) {
    dry.Reads = 0;
    VOID* answer = nullptr;
    EXPECT_EQ(AskUser(kind, nullptr, &answer), EFI_NOT_READY) << kind;
    // One read is the whole point: the question gives up at the first error, although the event
    // says that a key is waiting.
    EXPECT_EQ(dry.Reads, 1) << kind;
    EXPECT_EQ(answer, nullptr) << kind;
  }
  emu::SystemTable()->ConIn = saved;
  gImage.BootServices->CloseEvent(dry.In.WaitForKey);
}

// Strings printed by id stay in the library's ring from one command to the next, but never
// outlive their package: a list added later may be given the same handle.
TEST_F(ShellPromptTest, PrintedStringsLastUntilTheirPackageGoes) {
  // A list of the test's own, so that removing it later leaves the strings the running shell
  // registered for itself untouched.
  static constexpr EFI_GUID kList = {0x2b9d41e7, 0x5c3a, 0x4f08, {0x9e, 0x61, 0x0d, 0x7a, 0x33, 0xc4, 0x85, 0x1f}};
  EFI_HII_HANDLE hii = nullptr;
  ASSERT_EQ(HiiAddStringPackages(&kList, ShellStrings, image_, &hii), EFI_SUCCESS);
  // A string without arguments: only colour markers follow its percent signs.
  EFI_STRING_ID id = 0;
  // Tries the ids in order until a string fits, an id has no string, or 199 is reached. Printing a
  // string that wanted arguments would read ones never passed.
  for (EFI_STRING_ID i = 1; id == 0 && i < 200; ++i) {
    CHAR16* text = HiiStringGet(hii, i, nullptr);
    if (text == nullptr) break;
    bool plain = true;
    // A percent sign before N, E, H, B or V only switches the colour. One before something else,
    // such as "%s", or at the very end of the text, rules the string out.
    for (const CHAR16* p = text; *p != 0; ++p)
      if (*p == u'%' && std::u16string_view(u"NEHBV").find(p[1]) == std::u16string_view::npos) plain = false;
    if (plain) id = i;
    PoolFree(text);
  }
  ASSERT_NE(id, 0);
  // Looks for a text of this package in the library's ring at the moment of the call, so the same
  // check serves before and after the removal.
  auto held = [&] {
    for (const auto& e : gShellLib.Strings)
      if (e.Text != nullptr && e.Hii == hii) return true;
    return false;
  };
  ASSERT_EQ(PrintHiiString(-1, -1, nullptr, id, hii), EFI_SUCCESS);
  ShellLibraryReinit();
  EXPECT_TRUE(held()) << "a command's rebinding keeps the ring";
  // The entries have to go together with the package, since they are matched by handle alone.
  // Afterwards hii is only compared as a value, not used to reach the package.
  HiiRemovePackages(hii);
  EXPECT_FALSE(held()) << "the removed package's text is gone from the ring";
}

TEST_F(ShellPromptTest, HexDumpLines) {
  UINT8 data[20];
  // The values run from 0x3E, ">", to 0x51, "Q", all printable, so the text column shows each byte
  // as itself.
  for (UINT8 i = 0; i < 20; ++i) data[i] = static_cast<UINT8>(0x3E + i);
  // Indent 2, first offset 0x100, 20 bytes: one full line of 16 and one of 4 at 0x110.
  PrintHexDump(2, 0x100, sizeof(data), data);
  EXPECT_NE(Screen().find("  00000100: 3E 3F 40 41 42 43 44 45-46 47 48 49 4A 4B 4C 4D  *>?@ABCDEFGHIJKLM*"),
            std::string::npos) << Screen();
  // The 12 missing bytes are padded with three columns each, 36 blanks, so that the text column
  // lines up with the full line's.
  EXPECT_NE(Screen().find("  00000110: 4E 4F 50 51                                      *NOPQ*"), std::string::npos)
      << Screen();
}

}  // namespace
}  // namespace shelltest

namespace {

class ShellBreakKeyTest : public shelltest::ShellCoreTest {};

// Ctrl-C breaks and Ctrl-S halts only with exactly one Ctrl down (or as their control codes);
// every other key, "S" and Ctrl-Alt-C among them, does nothing.
TEST_F(ShellBreakKeyTest, BreakAndHaltKeysOnly) {
  // The shift bits count only together with this flag. The control codes 0x03 and 0x13 come
  // without any shift state and must work all the same.
  constexpr UINT32 kValid = EFI_SHIFT_STATE_VALID;
  struct Case {
    CHAR16 c;
    UINT32 shift;
    bool breaks, halts;
  } cases[] = {
      {u'c', kValid | EFI_LEFT_CONTROL_PRESSED, true, false},
      {u'c', kValid | EFI_RIGHT_CONTROL_PRESSED, true, false},
      {0x03, 0, true, false},
      {u'c', kValid | EFI_LEFT_CONTROL_PRESSED | EFI_LEFT_ALT_PRESSED, false, false},
      {u'c', 0, false, false},
      {u'x', kValid | EFI_LEFT_CONTROL_PRESSED, false, false},
      {u's', kValid | EFI_RIGHT_CONTROL_PRESSED, false, true},
      {0x13, 0, false, true},
      {u'S', kValid | EFI_LEFT_CONTROL_PRESSED | EFI_LEFT_SHIFT_PRESSED, false, false},
      {u's', 0, false, false},
  };
  for (const Case& c : cases) {
    gShell->Console.OutputHalt = FALSE;
    // A successful CheckEvent also resets the event, so a break from one case cannot be mistaken
    // for the next one's.
    emu::BootServices()->CheckEvent(gShell->Protocol.ExecutionBreak);  // clears a pending break
    EFI_KEY_DATA key = {};
    key.Key.UnicodeChar = c.c;
    key.KeyState.KeyShiftState = c.shift;
    // Ignored keys return success as well, so the status tells nothing about what the key did; the
    // event and OutputHalt do.
    EXPECT_EQ(BreakKeyNotify(&key), EFI_SUCCESS) << int(c.c);
    EXPECT_EQ(emu::BootServices()->CheckEvent(gShell->Protocol.ExecutionBreak) == EFI_SUCCESS, c.breaks) << int(c.c);
    EXPECT_EQ(gShell->Console.OutputHalt != FALSE, c.halts) << int(c.c);
  }
  gShell->Console.OutputHalt = FALSE;
  // Without an event a break cannot be delivered, and the handler has to say so. The real event is
  // put back because the instance still needs it when TearDown stops it.
  EFI_EVENT saved = gShell->Protocol.ExecutionBreak;
  gShell->Protocol.ExecutionBreak = nullptr;
  EFI_KEY_DATA key = {};
  key.Key.UnicodeChar = 0x03;
  EXPECT_EQ(BreakKeyNotify(&key), EFI_UNSUPPORTED);
  gShell->Protocol.ExecutionBreak = saved;
}

}  // namespace

namespace {

// Device paths built node by node, as a driver would install them.
class PathBytes {
 public:
  // Fills in the node's header and appends its bytes as they lie in memory. The node is taken by
  // value, so the caller's own copy keeps its blank header and can be reused.
  template <class Node>
  PathBytes& Add(Node node, UINT8 type, UINT8 subType) {
    SetDevicePathNodeHeader(&node.Header, type, subType, sizeof node);
    auto* p = reinterpret_cast<const UINT8*>(&node);
    bytes_.insert(bytes_.end(), p, p + sizeof node);
    return *this;
  }
  // The common start of the paths here: the PCI root bridge, then function 0 of the given device.
  // Different device numbers keep the paths apart and fix their order.
  PathBytes& Pci(UINT8 device) {
    return Add(ACPI_HID_DEVICE_PATH{{}, EISA_PNP_ID(0x0a03), 0}, ACPI_DEVICE_PATH, ACPI_DP)
        .Add(PCI_DEVICE_PATH{{}, 0, device}, HARDWARE_DEVICE_PATH, HW_PCI_DP);
  }
  // Returns a copy closed by the end node, whose length of 4 is stored low byte first. The builder
  // itself stays open and can take more nodes.
  std::vector<UINT8> Done() const {
    auto out = bytes_;
    out.insert(out.end(), {END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, 4, 0});
    return out;
  }

 private:
  std::vector<UINT8> bytes_;
};

// Sticks of three kinds behind the bench's USB controller (told apart by their interface
// subclass), and file systems on a SATA disk, an ATAPI CD-ROM, a floppy controller and a NIC.
namespace fs = std::filesystem;

class ShellMappingNamesTest : public shelltest::ShellCoreTest {
 protected:
  void Populate() override {
    fs::create_directories(root_ / "cd");
    fs::create_directories(root_ / "fp");
  }
  // These file systems exist only to be given names. Opening them fails, so the mapping has to
  // come from the device path alone.
  static EFI_STATUS EFIAPI NoVolume(EFI_SIMPLE_FILE_SYSTEM_PROTOCOL*, EFI_FILE_PROTOCOL**) { return EFI_UNSUPPORTED; }
  EFI_SIMPLE_FILE_SYSTEM_PROTOCOL fs_ = {EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_REVISION, NoVolume};
};

TEST_F(ShellMappingNamesTest, NormalAndConsistentNamesOfEveryKindOfDevice) {
  emu::VolumeOptions cd, fp;
  // The subclass is what makes a stick count as a CD-ROM or a floppy; volume_, added with the
  // defaults, stands for the ordinary disk.
  cd.usbSubclass = 2;
  fp.usbSubclass = 4;
  EFI_HANDLE cdStick = emu::AddVolume((root_ / "cd").string(), cd);
  EFI_HANDLE fpStick = emu::AddVolume((root_ / "fp").string(), fp);
  ASSERT_NE(cdStick, nullptr);
  ASSERT_NE(fpStick, nullptr);
  HARDDRIVE_DEVICE_PATH part = {};
  part.PartitionNumber = 1;
  part.PartitionStart = 0x800;
  part.PartitionSize = 0x10000;
  part.MBRType = MBR_TYPE_EFI_PARTITION_TABLE_HEADER;
  part.SignatureType = SIGNATURE_TYPE_GUID;
  MAC_ADDR_DEVICE_PATH mac = {};
  const UINT8 address[] = {0x52, 0x54, 0x00, 0x12, 0x34, 0x56};
  // Only the first six bytes of the larger address field are set; the rest stay zero from the
  // initialiser.
  std::memcpy(&mac.MacAddress, address, sizeof address);
  mac.IfType = 1;
  // The firmware keeps pointers into these vectors, not copies, so they must not change or go away
  // until the paths are uninstalled at the end of the test.
  std::vector<std::vector<UINT8>> paths = {
      PathBytes().Pci(0x2).Add(SATA_DEVICE_PATH{{}, 0, 0xFFFF, 0}, MESSAGING_DEVICE_PATH, MSG_SATA_DP)
          .Add(part, MEDIA_DEVICE_PATH, MEDIA_HARDDRIVE_DP).Done(),
      PathBytes().Pci(0x3).Add(ATAPI_DEVICE_PATH{{}, 1, 0, 0}, MESSAGING_DEVICE_PATH, MSG_ATAPI_DP)
          .Add(CDROM_DEVICE_PATH{{}, 0, 0x20, 0x1000}, MEDIA_DEVICE_PATH, MEDIA_CDROM_DP).Done(),
      PathBytes().Pci(0x4).Add(ACPI_HID_DEVICE_PATH{{}, EISA_PNP_ID(0x0604), 1}, ACPI_DEVICE_PATH, ACPI_DP).Done(),
      PathBytes().Pci(0x6).Add(mac, MESSAGING_DEVICE_PATH, MSG_MAC_ADDR_DP).Done(),
  };
  // A null handle makes the install call create a new one, so each path becomes a device of its
  // own.
  std::vector<EFI_HANDLE> handles(paths.size(), nullptr);
  for (size_t i = 0; i < paths.size(); ++i)
    ASSERT_EQ(emu::BootServices()->InstallMultipleProtocolInterfaces(&handles[i], &EFI_DEVICE_PATH_PROTOCOL_GUID,
                                                                     paths[i].data(), &EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID,
                                                                     &fs_, nullptr),
              EFI_SUCCESS);
  // The shell mapped its devices when it started, before these were added; without a rebuild they
  // would have no names.
  ASSERT_EQ(RebuildMappings(), EFI_SUCCESS);
  // Normal names follow the device paths' text order; a consistent name is the medium's
  // prefix, the index of the device's significant path, then what each node writes, letters
  // and digits in turn.
  struct Case {
    const char* what;
    EFI_HANDLE handle;
    // For the SATA disk, index 1 is followed by port 0 as "a", 0xFFFF as "65535", unit 0 as "a"
    // and partition 1 as "1", giving HD1a65535a1. The three sticks sit behind one controller, so
    // they share index 0 and differ in the letter after it.
    const char* names;
  } cases[] = {
      {"USB stick, SCSI subclass", volume_, "FS0:;HD0a0b:"},
      {"USB stick, CD-ROM subclass", cdStick, "FS1:;CD0b0b:"},
      {"USB stick, floppy subclass", fpStick, "FS2:;FP0c0b:"},
      {"SATA disk, partition 1", handles[0], "FS3:;HD1a65535a1:"},
      {"ATAPI CD-ROM, secondary master", handles[1], "FS4:;CD2c0:"},
      {"floppy controller, UID 1", handles[2], "FS5:;FP3b:"},
      {"network card", handles[3], "FS6:;F4fcfeaabcdefg:"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    VOID* dp = nullptr;
    ASSERT_EQ(emu::BootServices()->HandleProtocol(c.handle, &EFI_DEVICE_PATH_PROTOCOL_GUID, &dp), EFI_SUCCESS);
    // The call moves this pointer along the path, so it works on a local copy and the installed
    // interface pointer stays as it is.
    auto* path = static_cast<EFI_DEVICE_PATH_PROTOCOL*>(dp);
    EXPECT_EQ(shelltest::Narrow(ShellGetMapFromDevicePath(&path)), c.names);
  }
  // Uninstalling needs the same interface pointers as installing, and has to happen while the
  // paths and fs_ still exist.
  for (size_t i = 0; i < paths.size(); ++i)
    emu::BootServices()->UninstallMultipleProtocolInterfaces(handles[i], &EFI_DEVICE_PATH_PROTOCOL_GUID,
                                                             paths[i].data(), &EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID,
                                                             &fs_, nullptr);
}

}  // namespace

namespace {

// A file system whose one file, s.nsh, says it holds 64 bytes and fails every read: the
// medium has gone bad under it.
struct BadMedium {
  // Both objects get the same function table; the callbacks tell directory and file apart by
  // comparing This with the address of root.
  EFI_FILE_PROTOCOL root, file;
  EFI_SIMPLE_FILE_SYSTEM_PROTOCOL fs;
  int reads = 0;
};
// Global because a file callback receives nothing but its interface pointer and has no other way
// to reach the counter.
BadMedium gBad;

// Skips leading backslashes and accepts the name all in small letters or all in capitals, as the
// shell may pass it either way.
bool IsScriptName(const CHAR16* n) {
  while (*n == u'\\') ++n;
  return std::u16string(n) == u"s.nsh" || std::u16string(n) == u"S.NSH";
}
EFI_STATUS EFIAPI BadOpen(EFI_FILE_PROTOCOL* This, EFI_FILE_PROTOCOL** New, const CHAR16* Name, UINT64 Mode, UINT64) {
  if (!New || !Name) return EFI_INVALID_PARAMETER;
  // Refused before the name is looked at, so opening for writing fails the same way whether or not
  // the file exists.
  if (Mode & EFI_FILE_MODE_WRITE) return EFI_WRITE_PROTECTED;
  if (This == &gBad.root && IsScriptName(Name)) {
    *New = &gBad.file;
    return EFI_SUCCESS;
  }
  std::u16string n(Name);
  // The root opens itself under ".", "\" or an empty name, which lets the shell reopen the
  // directory on its way to the file.
  if (This == &gBad.root && (n == u"." || n == u"\\" || n.empty())) {
    *New = &gBad.root;
    return EFI_SUCCESS;
  }
  return EFI_NOT_FOUND;
}
// Nothing to release: both objects are part of gBad and may be opened and closed any number of
// times.
EFI_STATUS EFIAPI BadClose(EFI_FILE_PROTOCOL*) { return EFI_SUCCESS; }
EFI_STATUS EFIAPI BadDelete(EFI_FILE_PROTOCOL*) { return EFI_WARN_DELETE_FAILURE; }
EFI_STATUS EFIAPI BadRead(EFI_FILE_PROTOCOL* This, UINTN* Size, VOID*) {
  if (This == &gBad.root) {
    *Size = 0;  // an empty directory listing: the file is found by name only
    return EFI_SUCCESS;
  }
  // Only reads of the file are counted; directory listings return above and do not disturb the
  // test's limits.
  ++gBad.reads;
  return EFI_DEVICE_ERROR;
}
EFI_STATUS EFIAPI BadWrite(EFI_FILE_PROTOCOL*, UINTN*, const VOID*) { return EFI_WRITE_PROTECTED; }
// The position stays at 0 while the file claims 64 bytes, so a reader that compares the two never
// sees the end. Only the read error can stop it.
EFI_STATUS EFIAPI BadGetPosition(EFI_FILE_PROTOCOL*, UINT64* Position) {
  *Position = 0;
  return EFI_SUCCESS;
}
EFI_STATUS EFIAPI BadSetPosition(EFI_FILE_PROTOCOL*, UINT64) { return EFI_SUCCESS; }
EFI_STATUS EFIAPI BadGetInfo(EFI_FILE_PROTOCOL* This, const EFI_GUID* Type, UINTN* Size, VOID* Buffer) {
  if (!(*Type == EFI_FILE_INFO_ID)) return EFI_UNSUPPORTED;
  const char16_t* name = This == &gBad.root ? u"" : u"s.nsh";
  // The fixed part plus the name with its terminator: 12 bytes more for s.nsh, 2 for the root's
  // empty name.
  UINTN need = SIZE_OF_EFI_FILE_INFO + (std::char_traits<char16_t>::length(name) + 1) * sizeof(CHAR16);
  // Callers usually ask first with too small a buffer, allocate the size reported here and ask
  // again.
  if (*Size < need) {
    *Size = need;
    return EFI_BUFFER_TOO_SMALL;
  }
  auto* info = static_cast<EFI_FILE_INFO*>(Buffer);
  std::memset(info, 0, need);
  info->Size = need;
  // A size above zero is essential: an empty script would end without a read and the test would
  // prove nothing.
  info->FileSize = This == &gBad.root ? 0 : 64;
  info->PhysicalSize = info->FileSize;
  info->Attribute = EFI_FILE_READ_ONLY | (This == &gBad.root ? EFI_FILE_DIRECTORY : 0);
  std::memcpy(info->FileName, name, (std::char_traits<char16_t>::length(name) + 1) * sizeof(CHAR16));
  *Size = need;
  return EFI_SUCCESS;
}
EFI_STATUS EFIAPI BadSetInfo(EFI_FILE_PROTOCOL*, const EFI_GUID*, UINTN, const VOID*) { return EFI_WRITE_PROTECTED; }
EFI_STATUS EFIAPI BadFlush(EFI_FILE_PROTOCOL*) { return EFI_SUCCESS; }
EFI_STATUS EFIAPI BadVolume(EFI_SIMPLE_FILE_SYSTEM_PROTOCOL*, EFI_FILE_PROTOCOL** Root) {
  *Root = &gBad.root;
  return EFI_SUCCESS;
}

class ShellBadMediumTest : public shelltest::ShellCoreTest {};

// A script whose reads keep failing ends with an error; it is not read again and again.
TEST_F(ShellBadMediumTest, ScriptThatCannotBeReadEnds) {
  // The entries follow the protocol's member order. The four nulls are the asynchronous calls of
  // its second revision, which revision 0x10000 tells callers not to use.
  EFI_FILE_PROTOCOL f = {0x10000, BadOpen, BadClose, BadDelete, BadRead, BadWrite, BadGetPosition, BadSetPosition,
                         BadGetInfo, BadSetInfo, BadFlush, nullptr, nullptr, nullptr, nullptr};
  gBad.root = gBad.file = f;
  gBad.fs = {EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_REVISION, BadVolume};
  // gBad outlives a test, so the count is reset for the case that tests are repeated in one
  // process.
  gBad.reads = 0;
  std::vector<UINT8> path = PathBytes().Pci(0x7).Done();
  EFI_HANDLE handle = nullptr;
  ASSERT_EQ(emu::BootServices()->InstallMultipleProtocolInterfaces(&handle, &EFI_DEVICE_PATH_PROTOCOL_GUID, path.data(),
                                                                   &EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID, &gBad.fs,
                                                                   nullptr),
            EFI_SUCCESS);
  // Gives the new file system its mapping next to the bench volume's FS0:, which is what makes
  // "fs1:" in the command line valid.
  ASSERT_EQ(RebuildMappings(), EFI_SUCCESS);
  EFI_STATUS reported = EFI_SUCCESS;
  EFI_STATUS s = DispatchCommandLine(u"fs1:\\s.nsh", &reported);
  // There is no prompt loop here to empty this list after a command, so the test does it, before
  // TearDown compares the allocations.
  DeferredFreeDrain(&gShell->DeferredFreeList);
  // The failure may arrive as the dispatcher's own status or as the one the command reported;
  // either is enough.
  EXPECT_TRUE(EFI_ERROR(s) || EFI_ERROR(reported)) << s << " " << reported;
  EXPECT_GE(gBad.reads, 1);
  // A few attempts are allowed, since a script may be probed before it is run. The limit only
  // rules out a loop.
  EXPECT_LE(gBad.reads, 8) << "the failing read was repeated";
  emu::BootServices()->UninstallMultipleProtocolInterfaces(handle, &EFI_DEVICE_PATH_PROTOCOL_GUID, path.data(),
                                                           &EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID, &gBad.fs, nullptr);
}

// What the dispatcher parses once and redirection, pipes and the call then trust.
class ShellParseTest : public shelltest::ShellCoreTest {};
using shelltest::Narrow;

// Runs the two stages in the dispatcher's order: CommandLineExpand settles the text and finds the
// pipe bar, then CommandLineClassify names the first word and what it refers to.
TEST_F(ShellParseTest, OneParseHoldsTheTextTheWordAndWhatItNames) {
  // The blank in the value matters: "%v% a %nothing% " becomes "ls ", then " a ", and an unset
  // variable that leaves nothing. With the end trimmed that is "ls  a", and the command word is
  // found only after expansion.
  ASSERT_EQ(shell_->SetEnv(u"v", u"ls ", TRUE), EFI_SUCCESS);
  struct Case {
    const CHAR16* line;
    const CHAR16* text;  // after trimming and expansion
    const CHAR16* word;  // NULL: a pipe line, not classified
    CommandWordKind kind;
    BOOLEAN flow;
    // In the last case the bar at offset 5 is inside quotes and does not count, so the first real
    // one is at 9. The later bar is not recorded.
    INTN bar;  // offset of the first pipe bar, -1 for none
  } cases[] = {
      {u"  ls  -b  ", u"ls  -b", u"ls", WordCommand, FALSE, -1},
      {u"\t\"ls\" x", u"\"ls\" x", u"ls", WordCommand, FALSE, -1},
      {u"dir ", u"ls", u"ls", WordCommand, FALSE, -1},
      {u"%v% a %nothing% ", u"ls  a", u"ls", WordCommand, FALSE, -1},
      {u"x -?", u"help x -?", u"help", WordNotRunnable, FALSE, -1},
      {u"ls -?", u"help ls -?", u"help", WordNotRunnable, FALSE, -1},  // no longer the command it began with
      {u"goto end", u"goto end", u"goto", WordNotRunnable, TRUE, -1},
      {u"fs0:", u"fs0:", u"fs0:", WordDriveChange, FALSE, -1},
      {u"ls \"a|b\" | ls |a ls", u"ls \"a|b\" | ls |a ls", nullptr, WordNotRunnable, FALSE, 9},
  };
  for (const Case& c : cases) {
    ParsedLine line;
    // The line takes over the text it is given and ParsedLineFree releases it, so it gets a pool
    // copy; a literal could be neither edited nor freed.
    ASSERT_EQ(CommandLineExpand(WideDuplicate(c.line), &line), EFI_SUCCESS) << Narrow(c.line);
    EXPECT_EQ(Narrow(line.Text), Narrow(c.text));
    EXPECT_EQ(line.Bar == nullptr ? -1 : static_cast<INTN>(line.Bar - line.Text), c.bar) << Narrow(c.line);
    // A pipe line is left unclassified, because each side of the bar is a command with a first
    // word of its own.
    if (c.word != nullptr) {
      ASSERT_EQ(CommandLineClassify(&line), EFI_SUCCESS);
      EXPECT_EQ(Narrow(line.Word), Narrow(c.word));
      EXPECT_EQ(line.Kind, c.kind) << Narrow(c.line);
      EXPECT_EQ(line.FlowWord, c.flow) << Narrow(c.line);
      // Command is set exactly when the word is a command, so code that calls through it has to
      // check Kind first.
      EXPECT_EQ(line.Command != nullptr, c.kind == WordCommand) << Narrow(c.line);
    }
    ParsedLineFree(&line);
  }
}

TEST_F(ShellParseTest, RedirectionCutsTheParsedTextAndTrimsIt) {
  ParsedLine line;
  ASSERT_EQ(CommandLineExpand(WideDuplicate(u"ls  -b   >v out"), &line), EFI_SUCCESS);
  ASSERT_EQ(CommandLineClassify(&line), EFI_SUCCESS);
  StreamSave save;
  // Saved before the redirection is set up, since RedirectionUndo restores the streams from this
  // record.
  StreamsSave(&save);
  EXPECT_EQ(RedirectionSetUp(&line), EFI_SUCCESS);
  // The redirection and the blanks before it are cut off, while the two blanks inside the command
  // stay.
  EXPECT_EQ(Narrow(line.Text), "ls  -b");
  RedirectionUndo(&save);
  ParsedLineFree(&line);
  // Removes the variable the redirection was aimed at; a null value deletes, as an empty one does.
  shell_->SetEnv(u"out", nullptr, TRUE);
}

}  // namespace
