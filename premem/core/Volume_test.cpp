// File and section walks over tool-made and damaged volumes, the volume table's limit, the
// dependency evaluator, and the image loader on patched images, all over a heap core state.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "premem/core/CoreFixture_test.h"
#include "premem/core/TestVolumes_test.h"
#include "premem/core/VolumeServices.h"
#include "support/premem/PreMemLib.h"
#include "tools/pe/testing/PeBuilder.h"
#include "uefi/Pi/FirmwareVolume.h"
#include "uefi/Ppi/FirmwareVolume.h"
#include "uefi/Ppi/FirmwareVolumeInfo.h"
#include "uefi/Ppi/LoadFile.h"

namespace {

using coretest::CoreFixture;
using coretest::Name;

// A core state on the heap with volumes entered into its table by hand, so a test drives the real
// services through Table() without announcing anything. Records point straight into the caller's
// bytes.
struct VolumeFixture : CoreFixture {
  VolumeFixture() : CoreFixture(0x40000) {}
  // Puts Bytes in the table as a new volume (as an announcement would) and returns its record.
  core::FvRecord* Add(std::vector<UINT8>& Bytes) {
    // Takes the next free slot and keeps Bytes.data() as both header and handle, so the vector
    // must neither be resized nor destroyed while the fixture still uses the volume.
    core::FvRecord& r = state.VolumeTable[state.VolumeCount++];
    r = {};
    r.VolumeHeader = r.Handle = Bytes.data();
    r.FormatPpi = const_cast<VOID*>(core::VolumePpiOf(FALSE));
    return &r;
  }
  // Walks the volume from a null handle and gives back the names in the order found. Each call
  // gets the previous file's handle in f and moves it on; the first status other than EFI_SUCCESS
  // ends the loop, so a damaged volume yields just the files before the damage. Type 0 matches
  // every file type.
  std::vector<EFI_GUID> Files(const std::vector<UINT8>& V, EFI_FV_FILETYPE Type = 0) {
    std::vector<EFI_GUID> out;
    EFI_PEI_FILE_HANDLE f = nullptr;
    while (Table()->FfsFindNextFile(S(), Type, const_cast<UINT8*>(V.data()), &f) == EFI_SUCCESS)
      out.push_back(static_cast<EFI_FFS_FILE_HEADER*>(f)->Name);
    return out;
  }
};

// Wraps Body in one section of the builder's default type, so the file's data is a 4-byte section
// header followed by Body.
fv::FileSpec RawFile(UINT8 N, std::vector<UINT8> Body, UINT8 Type = EFI_FV_FILETYPE_FREEFORM) {
  fv::FileSpec f;
  f.name = Name(N);
  f.type = Type;
  fv::SectionSpec s;
  s.data = std::move(Body);
  f.sections = {s};
  return f;
}

// The middle file is the largest and the sole PEIM. The damage tests patch it because they can
// then tell a walk that stopped early (one file) from one that passed over it (files 1 and 3).
fv::VolumeSpec ThreeFiles(bool Erase) {
  fv::VolumeSpec v;
  v.erasePolarity = Erase;
  v.files = {RawFile(1, {1, 2, 3}), RawFile(2, std::vector<UINT8>(40, 7), EFI_FV_FILETYPE_PEIM), RawFile(3, {9})};
  return v;
}

TEST(Volumes, ErasePolarityGivesTheSameFilesAndDispatchTypeSelects) {
  for (bool erase : {false, true}) {
    VolumeFixture f;
    auto v = coretest::BuildOrFail(ThreeFiles(erase));
    f.Add(v);
    EXPECT_EQ(f.Files(v), (std::vector<EFI_GUID>{Name(1), Name(2), Name(3)})) << erase;
    // 0xFF is no stored file type but asks for whatever the core can dispatch, here the PEIM
    // alone.
    EXPECT_EQ(f.Files(v, 0xFF), (std::vector<EFI_GUID>{Name(2)})) << erase;
    EFI_PEI_FILE_HANDLE file = nullptr;
    EFI_GUID second = Name(2);
    ASSERT_EQ(f.Table()->FfsFindFileByName(&second, v.data(), &file), EFI_SUCCESS);
    EFI_FV_FILE_INFO info;
    ASSERT_EQ(f.Table()->FfsGetFileInfo(file, &info), EFI_SUCCESS);
    // 4 bytes of section header and 40 bytes of body; the file header is not counted.
    EXPECT_EQ(info.BufferSize, 44u);
    VOID* data = nullptr;
    ASSERT_EQ(f.Table()->FfsFindSectionData(f.S(), EFI_SECTION_RAW, file, &data), EFI_SUCCESS);
    // The pointer is past the section header, at the first byte of the body.
    EXPECT_EQ(static_cast<UINT8*>(data)[0], 7);
  }
}

// A large-file header has no meaning in an FFS2 volume: such a file is passed over by its
// header alone, so its data (here not matching its checksum) does not end the walk.
TEST(Volumes, LargeFileInFfs2IsSkippedBeforeItsDataIsChecked) {
  VolumeFixture f;
  std::vector<fv::PlacedFile> placed;
  auto v = coretest::BuildOrFail(ThreeFiles(false), &placed);
  // Offsets into the file header: the header checksum at 0x10, the data checksum at 0x11, the
  // attributes at 0x13, the state at 0x17 and the extended size at 0x18.
  UINT8* file = &v[placed[1].offset];
  file[0x13] |= FFS_ATTRIB_LARGE_FILE;
  UINT64 size = placed[1].size;  // the extended size takes the first 8 data bytes
  std::memcpy(file + 0x18, &size, sizeof(size));
  file[0x10] = 0;
  UINT8 sum = 0;
  // The large-file header is 32 bytes long, so the sum takes in the extended size. The data
  // checksum and the state count as zero and are subtracted again below. Without a matching header
  // checksum the walk would end at this file, and the test would not reach the rule it is about.
  for (int i = 0; i < 32; ++i) sum = UINT8(sum + file[i]);
  file[0x10] = UINT8(-(sum - file[0x11] - file[0x17]));
  f.Add(v);
  EXPECT_EQ(f.Files(v), (std::vector<EFI_GUID>{Name(1), Name(3)}));
}

// The alignment exponent from either table, and the fixed and memory-mapped bits above it.
TEST(Volumes, FileInfoAttributes) {
  struct Case {
    UINT32 alignment;
    bool fixed;
    // Any value other than 0 replaces the builder's set of volume attributes as a whole.
    UINT32 memoryMapped;  // volume attributes: 0 the builder's memory-mapped set
    UINT32 expected;
  };
  // Expected is the base-2 logarithm of the alignment with 0x100 added for a fixed file and 0x200
  // for a memory-mapped volume. 16 is 2^4 and gives 4; 0x1000 gives 12; 0x20000 gives 17. The
  // third case names just the read-status attribute, so its volume is not memory-mapped and 0x200
  // is missing.
  const Case cases[] = {
      {16, false, 0, 4 | 0x200},
      {16, true, 0, 4 | 0x100 | 0x200},
      {0x1000, true, EFI_FVB2_READ_STATUS, 12 | 0x100},
      {0x20000, false, 0, 17 | 0x200},
  };
  for (const Case& c : cases) {
    VolumeFixture f;
    fv::VolumeSpec spec;
    spec.attributes = c.memoryMapped;
    fv::FileSpec file = RawFile(1, {1, 2, 3});
    file.alignment = c.alignment;
    file.fixed = c.fixed;
    spec.files = {file};
    auto v = coretest::BuildOrFail(spec);
    f.Add(v);
    EFI_PEI_FILE_HANDLE handle = nullptr;
    ASSERT_EQ(f.Table()->FfsFindNextFile(f.S(), 0, v.data(), &handle), EFI_SUCCESS) << c.alignment;
    EFI_FV_FILE_INFO info;
    ASSERT_EQ(f.Table()->FfsGetFileInfo(handle, &info), EFI_SUCCESS);
    EXPECT_EQ(info.FileAttributes, c.expected) << c.alignment << " fixed " << c.fixed;
    EFI_FV_FILE_INFO2 info2;
    // The second form of the call must report the same attributes as the first.
    ASSERT_EQ(f.Table()->FfsGetFileInfo2(handle, &info2), EFI_SUCCESS);
    EXPECT_EQ(info2.FileAttributes, c.expected) << c.alignment << " fixed " << c.fixed;
  }
}

// Each damage is one patch of a good volume; every walk must end, inside the buffer, with
// EFI_NOT_FOUND before the damaged file (or at once).
TEST(Volumes, DamagedSizesEndTheWalkWithNotFound) {
  struct Case {
    const char* what;
    // second is the offset of the middle file's header in the volume; the patch adds the field
    // offsets itself.
    std::function<void(std::vector<UINT8>&, UINT64 second)> patch;
    // How many files the walk must still return: 1 when the middle file is damaged, 0 when the
    // volume header is.
    size_t filesBefore;
  };
  // File sizes are 24-bit little-endian numbers at offset 20 of the file header.
  auto setSize24 = [](UINT8* p, UINT32 v) { p[0] = UINT8(v), p[1] = UINT8(v >> 8), p[2] = UINT8(v >> 16); };
  // Makes the 24-byte header add up to zero again after a size was changed, with the data checksum
  // (byte 17) and the state (byte 23) counted as zero. The case then tests the size check and not
  // the checksum check.
  auto fixHeaderSum = [](UINT8* f) {
    f[16] = 0;
    UINT8 sum = 0;
    for (int i = 0; i < 24; ++i) sum = UINT8(sum + f[i]);
    f[16] = UINT8(-(sum - f[17] - f[23]));
  };
  // A size of 0 would leave a walk on the same file for ever, and 23 is one byte less than the
  // file header. The deleted file flips its state after the checksum was made, which is harmless
  // because the state is outside the sum. Byte 30 lies in the body: 24 bytes of file header, 4 of
  // section header, then the third data byte. The last case overwrites FvLength, at offset 32 of
  // the volume header.
  const Case cases[] = {
      {"file of size 0", [&](auto& v, UINT64 s) { setSize24(&v[s + 20], 0), fixHeaderSum(&v[s]); }, 1},
      {"file below its header", [&](auto& v, UINT64 s) { setSize24(&v[s + 20], 23), fixHeaderSum(&v[s]); }, 1},
      {"file beyond the volume", [&](auto& v, UINT64 s) { setSize24(&v[s + 20], 0xFFFFF0), fixHeaderSum(&v[s]); }, 1},
      {"deleted file of size 0", [&](auto& v, UINT64 s) { setSize24(&v[s + 20], 0), fixHeaderSum(&v[s]), v[s + 23] ^= 0x10; }, 1},
      {"bad header checksum", [&](auto& v, UINT64 s) { v[s + 16] ^= 1; }, 1},
      {"bad data checksum", [&](auto& v, UINT64 s) { v[s + 30] ^= 1; }, 1},
      {"FvLength below its header", [&](auto& v, UINT64) { UINT64 l = 20; std::memcpy(&v[32], &l, 8); }, 0},
  };
  for (const Case& c : cases) {
    VolumeFixture f;
    std::vector<fv::PlacedFile> placed;
    auto v = coretest::BuildOrFail(ThreeFiles(false), &placed);
    // The patch runs before Add, so the core sees nothing but the damaged volume.
    c.patch(v, placed[1].offset);
    f.Add(v);
    EXPECT_EQ(f.Files(v).size(), c.filesBefore) << c.what;
  }
}

// Damaged section streams: the search stops with EFI_NOT_FOUND.
TEST(Volumes, DamagedSectionsEndTheSearch) {
  struct Case {
    const char* what;
    std::vector<UINT8> body;  // the file's data: a stream of sections
  };
  // A section starts with a 24-bit size and a type byte. The first stream has a sound section
  // after the one of size 0, which must not be reached by guessing. The second claims 0x40 bytes
  // but has 8. In the third, the size 0xFFFFFF says that the real size is in the next four bytes,
  // here 0xFFFF.
  const Case cases[] = {
      {"section of size 0", {0, 0, 0, EFI_SECTION_PE32, 5, 0, 0, EFI_SECTION_RAW, 1}},
      {"section beyond the file", {0x40, 0, 0, EFI_SECTION_PE32, 0, 0, 0, 0}},
      {"extended size beyond the file", {0xFF, 0xFF, 0xFF, EFI_SECTION_RAW, 0xFF, 0xFF, 0, 0}},
      {"DataOffset above the section",
       [] {
         std::vector<UINT8> s(24, 0);
         // The section is 24 bytes long. Its DataOffset follows the 4-byte header and the 16-byte
         // GUID, at offset 20, and reads 0x7FFF, far beyond the section's end.
         s[0] = 24, s[3] = EFI_SECTION_GUID_DEFINED, s[20] = 0xFF, s[21] = 0x7F;
         return s;
       }()},
  };
  for (const Case& c : cases) {
    VolumeFixture f;
    fv::VolumeSpec spec;
    fv::FileSpec file;
    file.name = Name(1);
    file.type = EFI_FV_FILETYPE_RAW;
    // The bytes go in as they stand; given as sections, the builder would write headers of its own
    // and the damage would be lost.
    file.raw = c.body;
    spec.files = {file};
    auto v = coretest::BuildOrFail(spec);
    f.Add(v);
    EFI_PEI_FILE_HANDLE handle = nullptr;
    // The file around the stream is sound, so the walk has to find it; what fails afterwards is
    // the section search.
    ASSERT_EQ(f.Table()->FfsFindNextFile(f.S(), EFI_FV_FILETYPE_RAW, v.data(), &handle), EFI_SUCCESS) << c.what;
    VOID* data = nullptr;
    EXPECT_EQ(f.Table()->FfsFindSectionData(f.S(), EFI_SECTION_PE32, handle, &data), EFI_NOT_FOUND) << c.what;
  }
}

TEST(Volumes, SeventhVolumeIsRefused) {
  VolumeFixture f;
  std::vector<std::vector<UINT8>> volumes;
  // The table will hold pointers into these buffers, so all seven stay alive in volumes until the
  // test ends.
  for (int i = 0; i < 7; ++i) volumes.push_back(coretest::BuildOrFail(ThreeFiles(true)));
  EFI_SEC_PEI_HAND_OFF handOff = f.handOff;
  handOff.BootFirmwareVolumeBase = volumes[0].data();
  handOff.BootFirmwareVolumeSize = volumes[0].size();
  // The boot volume from the hand-off takes slot 0; the six announcements below compete for the
  // slots that are left.
  ASSERT_EQ(core::VolumesStart(&f.state, &handOff), EFI_SUCCESS);
  for (int i = 1; i < 7; ++i)
    FvInfoPpiPublish(TRUE, nullptr, volumes[i].data(), UINT32(volumes[i].size()), nullptr, nullptr, 0);
  // Volumes 1 to 5 fill slots 1 to 5, and volume 6 finds the table full.
  EXPECT_EQ(f.state.VolumeCount, core::kVolumeSlots);
  // The last slot still holds the sixth volume, so the refused one did not overwrite it.
  EXPECT_EQ(f.state.VolumeTable[5].Handle, volumes[5].data());
}

TEST(Depex, Evaluation) {
  CoreFixture f;
  // The descriptor points at this GUID and the core is given the descriptor. Both are static so
  // that they outlive f, which is destroyed after any local declared below it.
  static EFI_GUID present = Name(0x50);
  static const EFI_PEI_PPI_DESCRIPTOR d = {EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST, &present, nullptr};
  f.Table()->InstallPpi(f.S(), &d);
  // A push is 17 bytes: the opcode and the GUID as it lies in memory.
  auto push = [](const EFI_GUID& g) {
    std::vector<UINT8> v = {EFI_DEP_PUSH};
    auto* p = reinterpret_cast<const UINT8*>(&g);
    v.insert(v.end(), p, p + 16);
    return v;
  };
  auto cat = [](std::initializer_list<std::vector<UINT8>> parts) {
    std::vector<UINT8> v;
    for (auto& p : parts) v.insert(v.end(), p.begin(), p.end());
    return v;
  };
  std::vector<UINT8> yes = push(present), no = push(Name(0x51));
  std::vector<UINT8> pushes;
  // 65 pushes make 1105 bytes with no operator to take entries off the stack again.
  for (int i = 0; i < 65; ++i) pushes = cat({pushes, yes});
  struct Case {
    const char* what;
    std::vector<UINT8> expr;
    bool result;
  };
  // Expressions are in postfix order, and the answer is true only when END finds exactly one entry
  // and that entry is true. For A OR B the stack goes true, then true and false, then true, and
  // END accepts it. Anything malformed is false, never an error: an operator short of operands, an
  // unknown opcode, an operand cut off, or no END.
  const Case cases[] = {
      {"present", cat({yes, {EFI_DEP_END}}), true},
      {"A AND B, B absent", cat({yes, no, {EFI_DEP_AND, EFI_DEP_END}}), false},
      {"A OR B, B absent", cat({yes, no, {EFI_DEP_OR, EFI_DEP_END}}), true},
      {"NOT absent", cat({no, {EFI_DEP_NOT, EFI_DEP_END}}), true},
      {"TRUE NOT", {EFI_DEP_TRUE, EFI_DEP_NOT, EFI_DEP_END}, false},
      {"END alone", {EFI_DEP_END}, false},
      {"65 pushes", cat({pushes, {EFI_DEP_END}}), false},
      {"AND on one entry", cat({yes, {EFI_DEP_AND, EFI_DEP_END}}), false},
      {"unknown opcode", {EFI_DEP_TRUE, 0x20, EFI_DEP_END}, false},
      {"BEFORE", cat({{EFI_DEP_BEFORE}, std::vector<UINT8>(16, 0), {EFI_DEP_END}}), false},
      {"END at depth 2", {EFI_DEP_TRUE, EFI_DEP_TRUE, EFI_DEP_END}, false},
      {"no END", {EFI_DEP_TRUE}, false},
      {"PUSH cut short", {EFI_DEP_PUSH, 1, 2, 3}, false},
  };
  // The length goes along with the bytes, so the evaluator can notice an expression that stops
  // before END. Comparing with FALSE turns the BOOLEAN into a bool.
  for (const Case& c : cases)
    EXPECT_EQ(core::DepexSatisfied(&f.state, c.expr.data(), c.expr.size()) != FALSE, c.result) << c.what;
}

// A patch of a built image and the status its load must give.
struct ImagePatch {
  const char* what;
  // Gets a fresh copy of the good image, so patches do not add up from case to case.
  std::function<void(std::vector<UINT8>&)> patch;
  EFI_STATUS status;
};

// Patched images: each fault fails the load with its status and writes nothing outside.
TEST(ImageLoader, MalformedImages) {
  pe::testing::Layout layout;
  pe::testing::PeBuilder b = pe::testing::MinimalImage();
  b.fileAlignment = 0x1000;
  // A virtual size of 0 does not make the image bad: the first case loads it as it is.
  b.sections[1].virtualSize = 0;
  const std::vector<UINT8> good = b.Build(&layout);
  // File offset of the first relocation block: its page RVA at +0, its size at +4 and its 16-bit
  // entries from +8, with the type in the top four bits of each.
  UINT32 reloc = layout.sectionRaw[layout.relocSection];
  // A block of size 0 would keep a block walk in place. Byte 9 is the high byte of the first
  // entry, so 0x40 there makes it type 4. Offset 108 of the optional header holds the number of
  // directories, of which the format defines 16. In a section header, +12 is the RVA and +16 the
  // raw size.
  const ImagePatch cases[] = {
      {"good, relocated into pages", [](auto&) {}, EFI_SUCCESS},
      {"relocation block of size 0", [&](auto& f) { pe::testing::Put32(f, reloc + 4, 0); }, EFI_LOAD_ERROR},
      {"relocation type 4", [&](auto& f) { f[reloc + 9] = UINT8((f[reloc + 9] & 0x0F) | 0x40); }, EFI_UNSUPPORTED},
      {"DIR64 fixup across the image end",
       [&](auto& f) {
         // The block names the last page of the image, and its entry is type 10 (DIR64) at offset
         // 0xFFC. The 8-byte fixup would start 4 bytes before the image end and run 4 bytes past
         // it.
         pe::testing::Put32(f, reloc, layout.sizeOfImage - 0x1000);
         pe::testing::Put16(f, reloc + 8, UINT16(0xA000 | 0xFFC));
       },
       EFI_LOAD_ERROR},
      {"17 directories", [&](auto& f) { pe::testing::Put32(f, layout.optionalOffset + 108, 17); }, EFI_UNSUPPORTED},
      {"section beyond SizeOfImage",
       [&](auto& f) { pe::testing::Put32(f, layout.SectionHeader(1) + 12, layout.sizeOfImage); }, EFI_LOAD_ERROR},
      {"raw data beyond the section", [&](auto& f) { pe::testing::Put32(f, layout.SectionHeader(0) + 16, 0x100000); },
       EFI_UNSUPPORTED},
  };
  for (const ImagePatch& c : cases) {
    VolumeFixture f;
    std::vector<UINT8> image = good;
    c.patch(image);
    core::LoadedModule m{};
    EXPECT_EQ(core::LoadImageFromSection(&f.state, image.data(), image.size(), TRUE, &m), c.status) << c.what;
    if (c.status == EFI_SUCCESS) {
      UINT64 target = 0;
      // The first section has an 8-byte address at offset 2, which the relocation must have moved
      // to the new place.
      std::memcpy(&target, reinterpret_cast<UINT8*>(m.ImageAddress) + layout.sectionRva[0] + 2, 8);
      EXPECT_EQ(target, m.ImageAddress + layout.sectionRva[1]) << "the fixup points into the copy";
      EXPECT_EQ(m.EntryPoint, m.ImageAddress + layout.sectionRva[0]);
      // The copy lies in whole pages, so it starts on a page boundary.
      EXPECT_EQ(m.ImageAddress % 0x1000, 0u);
    }
  }
}

// The "HII" resource is found through the resource directory; a record outside the
// directory fails the load.
TEST(ImageLoader, ResourceDirectory) {
  // The tree is packed by hand: the root header and its entry fill 0 to 0x18, the subdirectory
  // header and entry 0x18 to 0x30, the name starts at 0x30, the data entry at 0x40 and the 16 data
  // bytes at 0x50. Everything ends at 0x60, the bound the damaged cases cross.
  std::vector<uint8_t> rsrc(0x60, 0);
  auto put16 = [&](size_t at, uint16_t v) { pe::testing::Put16(rsrc, at, v); };
  auto put32 = [&](size_t at, uint32_t v) { pe::testing::Put32(rsrc, at, v); };
  put16(12, 1);                       // root: one named entry
  // The top bit marks the entry as named by a string, not by a number; in the second word it marks
  // a subdirectory, not a data entry.
  put32(16, 0x80000000u | 0x30);      // its name, at 0x30
  put32(20, 0x80000000u | 0x18);      // a subdirectory at 0x18
  put16(0x18 + 14, 1);                // subdirectory: one id entry
  put32(0x28, 1);
  put32(0x2C, 0x40);                  // its data entry at 0x40
  // The string is a 16-bit length in characters followed by the characters, without a terminator.
  put16(0x30, 3);
  put16(0x32, u'H');
  put16(0x34, u'I');
  put16(0x36, u'I');
  put32(0x44, 0x10);                  // data entry: size (the RVA is patched in below)
  pe::testing::PeBuilder b = pe::testing::MinimalImage();
  b.sections.push_back({".rsrc", pe::testing::kRData, rsrc, 0});
  pe::testing::Layout layout;
  std::vector<UINT8> good = b.Build(&layout);
  const UINT32 rva = layout.sectionRva[b.sections.size() - 1], raw = layout.sectionRaw[b.sections.size() - 1];
  // A data entry holds an RVA, whereas the other offsets in the tree count from the start of the
  // directory. It can be filled in only after Build has placed the section.
  pe::testing::Put32(good, raw + 0x40, rva + 0x50);
  pe::testing::Put32(good, layout.DirectoryOffset(2), rva);
  pe::testing::Put32(good, layout.DirectoryOffset(2) + 4, UINT32(rsrc.size()));
  const UINT32 found = rva + 0x50;
  // The name at 0x5F has its 2-byte length across the end, and the data entry at 0x58 would need
  // bytes up to 0x68. A subdirectory at 0x50 has room for its 16-byte header but for no entry.
  // With the directory cut to 0x20, the subdirectory's header (0x18 to 0x28) no longer fits. A
  // name that differs is no fault: the load succeeds without a resource.
  const ImagePatch cases[] = {
      {"found", [](auto&) {}, EFI_SUCCESS},
      {"another name", [&](auto& f) { pe::testing::Put16(f, raw + 0x36, u'X'); }, EFI_SUCCESS},
      {"a longer name", [&](auto& f) { pe::testing::Put16(f, raw + 0x30, 4); }, EFI_SUCCESS},
      {"name outside", [&](auto& f) { pe::testing::Put32(f, raw + 16, 0x80000000u | 0x5F); }, EFI_UNSUPPORTED},
      {"data entry outside", [&](auto& f) { pe::testing::Put32(f, raw + 0x2C, 0x58); }, EFI_UNSUPPORTED},
      {"subdirectory outside", [&](auto& f) { pe::testing::Put32(f, raw + 20, 0x80000000u | 0x50); },
       EFI_UNSUPPORTED},
      {"directory cut short", [&](auto& f) { pe::testing::Put32(f, layout.DirectoryOffset(2) + 4, 0x20); },
       EFI_UNSUPPORTED},
      {"directory beyond the image",
       [&](auto& f) { pe::testing::Put32(f, layout.DirectoryOffset(2), layout.sizeOfImage - 8); }, EFI_UNSUPPORTED},
  };
  for (const ImagePatch& c : cases) {
    VolumeFixture f;
    std::vector<UINT8> image = good;
    c.patch(image);
    core::LoadedModule m{};
    EXPECT_EQ(core::LoadImageFromSection(&f.state, image.data(), image.size(), TRUE, &m), c.status) << c.what;
    // Only the unchanged tree leads to the data entry; a lookup that ignores the name finds it too.
    if (c.status == EFI_SUCCESS) {
      EXPECT_EQ(m.HiiResource, std::string(c.what) == "found" ? found : 0u) << c.what;
    }
  }
}

// A CodeView record shorter than its signature needs, or a debug directory or record outside
// the image, fails the load; a debug directory without CodeView entries, or one whose record has
// no data, loads.
TEST(ImageLoader, DebugDirectory) {
  // Two 28-byte directory entries, then 0x40 bytes for the record. In an entry, +12 is the type,
  // +16 the record's size and +20 its RVA.
  std::vector<uint8_t> debug(28 * 2 + 0x40, 0);
  pe::testing::PeBuilder b = pe::testing::MinimalImage();
  b.sections.push_back({".rdata", pe::testing::kRData, debug, 0});
  pe::testing::Layout layout;
  std::vector<UINT8> good = b.Build(&layout);
  const UINT32 rva = layout.sectionRva[b.sections.size() - 1], raw = layout.sectionRaw[b.sections.size() - 1];
  const UINT32 record = 28 * 2;
  pe::testing::Put32(good, raw + 12, 1);                    // a COFF entry first: passed over
  pe::testing::Put32(good, raw + 28 + 12, 2);               // then CodeView
  pe::testing::Put32(good, raw + 28 + 16, 24 + 8);          // RSDS: GUID, age, then the name
  pe::testing::Put32(good, raw + 28 + 20, rva + record);
  std::memcpy(&good[raw + record], "RSDS", 4);
  std::memcpy(&good[raw + record + 24], "a.pdb", 6);
  pe::testing::Put32(good, layout.DirectoryOffset(6), rva);
  // The directory's size, not a count, tells how many entries there are: 56 bytes make two.
  pe::testing::Put32(good, layout.DirectoryOffset(6) + 4, 28 * 2);
  // Changes signature and size together, because the least size allowed depends on the signature.
  auto cv = [&](std::vector<UINT8>& f, const char* signature, UINT32 size) {
    std::memcpy(&f[raw + record], signature, 4);
    pe::testing::Put32(f, raw + 28 + 16, size);
  };
  // RSDS needs 24 bytes before its name, so 20 is too short; NB10 needs 16 and has exactly that;
  // MTOC needs 4 and a 16-byte identifier, so 19 is one short. An RVA of 0 means no data and is
  // passed over. The directory moved to 28 bytes before the image end has room for its first entry
  // but not its second.
  const ImagePatch cases[] = {
      {"RSDS record long enough", [](auto&) {}, EFI_SUCCESS},
      {"RSDS record of 20 bytes", [&](auto& f) { pe::testing::Put32(f, raw + 28 + 16, 20); }, EFI_UNSUPPORTED},
      {"NB10 record of 16 bytes", [&](auto& f) { cv(f, "NB10", 16); }, EFI_SUCCESS},
      {"MTOC record of 19 bytes", [&](auto& f) { cv(f, "MTOC", 19); }, EFI_UNSUPPORTED},
      {"unknown signature", [&](auto& f) { std::memcpy(&f[raw + record], "ABCD", 4); }, EFI_UNSUPPORTED},
      {"record without data", [&](auto& f) { pe::testing::Put32(f, raw + 28 + 20, 0); }, EFI_SUCCESS},
      {"record outside the image",
       [&](auto& f) { pe::testing::Put32(f, raw + 28 + 20, layout.sizeOfImage - 8); }, EFI_UNSUPPORTED},
      {"no CodeView entry", [&](auto& f) { pe::testing::Put32(f, raw + 28 + 12, 4); }, EFI_SUCCESS},
      {"directory outside the image",
       [&](auto& f) { pe::testing::Put32(f, layout.DirectoryOffset(6), layout.sizeOfImage - 28); }, EFI_UNSUPPORTED},
  };
  for (const ImagePatch& c : cases) {
    VolumeFixture f;
    std::vector<UINT8> image = good;
    c.patch(image);
    core::LoadedModule m{};
    EXPECT_EQ(core::LoadImageFromSection(&f.state, image.data(), image.size(), TRUE, &m), c.status) << c.what;
  }
}

// Once memory is in use, the load-file PPI copies a module into pages; on S3 resume it runs
// the module where its section lies instead.
TEST(ImageLoader, S3ResumeRunsModulesInPlace) {
  for (EFI_BOOT_MODE mode : {EFI_BOOT_MODE(BOOT_WITH_FULL_CONFIGURATION), EFI_BOOT_MODE(BOOT_ON_S3_RESUME)}) {
    VolumeFixture f;
    // An image laid out to run in place needs the volume's address: built once for its size,
    // then again for the buffer it sits in.
    fv::VolumeSpec spec;
    spec.files = {coretest::ImageFile(Name(1), coretest::InstallingPeim(Name(0x41)), true, true)};
    spec.hasBase = true;
    // The extra page leaves room to move the start up to a page boundary, whatever address the
    // vector gets.
    std::vector<UINT8> v(coretest::BuildOrFail(spec).size() + 0x1000);
    UINT8* at = reinterpret_cast<UINT8*>((reinterpret_cast<UINTN>(v.data()) + 0xFFF) & ~UINTN(0xFFF));
    spec.base = reinterpret_cast<UINTN>(at);
    auto built = coretest::BuildOrFail(spec);
    std::copy(built.begin(), built.end(), at);
    // Entered by hand because the volume starts at the aligned address inside v, not at v.data()
    // as Add would record.
    core::FvRecord& r = f.state.VolumeTable[f.state.VolumeCount++];
    r = {};
    r.VolumeHeader = r.Handle = at;
    r.FormatPpi = const_cast<VOID*>(core::VolumePpiOf(FALSE));
    EFI_PEI_FILE_HANDLE file = nullptr;
    ASSERT_EQ(f.Table()->FfsFindNextFile(f.S(), EFI_FV_FILETYPE_PEIM, at, &file), EFI_SUCCESS);
    VOID* section = nullptr;
    ASSERT_EQ(f.Table()->FfsFindSectionData(f.S(), EFI_SECTION_TE, file, &section), EFI_SUCCESS);
    // Set only after the file was found, and before LoadFile, which chooses between copying and
    // running in place by this flag and the boot mode.
    f.state.MemorySwitched = TRUE;
    f.HandOffHob().BootMode = mode;
    auto* ppi = static_cast<const EFI_PEI_LOAD_FILE_PPI*>(core::kLoadFileDescriptor.Ppi);
    EFI_PHYSICAL_ADDRESS address = 0, entry = 0;
    UINT64 size = 0;
    UINT32 auth = 0;
    ASSERT_EQ(ppi->LoadFile(ppi, file, &address, &size, &entry, &auth), EFI_SUCCESS) << mode;
    // One check for both modes: on S3 resume the load address must be the section itself, and on a
    // full boot it must be somewhere else.
    EXPECT_EQ(address == reinterpret_cast<UINTN>(section), mode == BOOT_ON_S3_RESUME) << mode;
  }
}

}  // namespace
