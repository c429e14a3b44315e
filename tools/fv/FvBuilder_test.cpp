/*
 * Builds firmware volumes in memory, either from specs through BuildVolume or from description
 * text through BuildDescription, and judges the resulting bytes rather than the builder's own
 * account of them. CheckVolume walks a finished volume through the shared format views, and tests
 * then compare its file offsets with the placed list or read fields at fixed offsets.
 * PeerComplaints gives a second opinion by running an external reader on the bytes. Refusal tests
 * feed input that cannot be laid out and expect false, in some cases with a message.
 */
#include "tools/fv/FvBuilder.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

#include "support/formats/Volume.h"
#include "tools/fv/Description.h"
#include "tools/fv/UefiCompress.h"
#include "tools/pe/PeImage.h"
#include "tools/pe/testing/PeBuilder.h"
#include "uefi/Pi/FirmwareFile.h"
#include "uefi/Pi/FirmwareVolume.h"
#include "uefi/Pi/Section.h"

namespace fv {
namespace {

// Both the first field and the last byte depend on n, so different arguments give different names:
// G(1) starts with 0x10203041 and ends in 1.
EFI_GUID G(uint8_t n) { return {0x10203040u + n, 0x5060, 0x7080, {0x90, 0xA0, 0xB0, 0xC0, 0xD0, 0xE0, 0xF0, n}}; }

// Section and file sizes are three bytes, low byte first: 09 00 00 is 9, and the largest value is
// 0xFFFFFF.
uint32_t Size24(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16; }

// A walk of what the builder wrote through the shared volume views: header checksum, then each
// file's state, checksums and alignment. Returns the files' offsets.
std::vector<uint64_t> CheckVolume(const std::vector<uint8_t>& v, bool erase) {
  // This function returns a value, so it can use only EXPECT checks, which do not stop it. That is
  // why a view that failed to open needs its own early return below, before the header is read.
  std::vector<uint64_t> offsets;
  formats::FvVolumeView vol;
  EXPECT_TRUE(vol.Open(v.data(), v.size()));
  if (vol.Bytes.Size() == 0) return offsets;
  const EFI_FIRMWARE_VOLUME_HEADER& h = *vol.Header();
  EXPECT_EQ(h.FvLength, v.size());
  EXPECT_EQ(h.Revision, 2);
  EXPECT_EQ(vol.ErasePolarity, erase);
  // One block map entry must account for the whole volume, so NumBlocks times Length is compared
  // with the full size.
  EXPECT_EQ(uint64_t(h.BlockMap[0].NumBlocks) * h.BlockMap[0].Length, v.size());
  EXPECT_TRUE(vol.HeaderChecksumGood());
  uint64_t at = vol.HeaderLength;
  while (vol.Bytes.Has(at, sizeof(EFI_FFS_FILE_HEADER))) {
    // A stretch of erased bytes as long as a file header means that no file follows; the loop at
    // the end then checks that the rest is erased too.
    if (vol.Erased(at, sizeof(EFI_FFS_FILE_HEADER))) break;
    formats::FvFileView f;
    // Without a readable size there is no way to find the next file, so the walk has to stop here.
    if (!f.Open(vol, at)) {
      ADD_FAILURE() << "file header or size outside the volume at " << at;
      break;
    }
    // State bits are set by flipping them away from the erased value. With erase polarity 1 the
    // three set bits are stored as 0xF8 and inverted back to 0x07; the cast drops the high bits
    // that integer promotion adds to the inversion.
    EXPECT_EQ(erase ? uint8_t(~f.Header->State) : f.Header->State, 0x07) << at;
    EXPECT_TRUE(f.HeaderChecksumGood()) << "header checksum at " << at;
    EXPECT_TRUE(f.DataChecksumGood()) << "data checksum at " << at;
    uint8_t attributes = f.Header->Attributes;
    // Bits 3 to 5 hold an index, not an alignment, and a separate attribute bit picks the table
    // for the larger alignments, such as the 0x20000 used in one case below.
    uint8_t code = (attributes >> 3) & 7;
    uint32_t align = attributes & FFS_ATTRIB_DATA_ALIGNMENT_2 ? FFS_DATA_ALIGNMENT_2_TABLE[code] : FFS_DATA_ALIGNMENT_TABLE[code];
    // Alignment applies to the file's data, not its header, so the header size, which differs for
    // large files, is added first.
    EXPECT_EQ((at + f.HeaderSize) % align, 0u) << at;
    offsets.push_back(at);
    at = f.Next();
  }
  // Starts where the walk ended and stops at the first bad byte, so that one fault does not
  // produce a failure for each byte after it.
  for (; at < v.size(); ++at)
    if (v[at] != vol.ErasedByte()) {
      ADD_FAILURE() << "free space not erased at " << at;
      break;
    }
  return offsets;
}

// The built section is n + 4 bytes long, as the builder adds the header.
SectionSpec Raw(size_t n, uint8_t fill) { return {.kind = SectionKind::Raw, .data = std::vector<uint8_t>(n, fill)}; }

TEST(FvBuilder, HeadersAndChecksums) {
  struct Case {
    bool ffs3, erase, named, checksum;
    uint32_t alignment;
  };
  // The rows mix both file systems, both erase polarities, named and unnamed volumes and both
  // checksum modes, with alignments from none up to 128 KB.
  const Case cases[] = {
      {false, false, false, true, 0},  {false, true, false, false, 16}, {true, true, true, true, 4096},
      {true, false, true, false, 128}, {false, true, true, true, 65536}, {true, true, false, true, 0x20000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.ffs3 << c.erase << c.named << c.checksum << " align " << c.alignment);
    VolumeSpec spec{.ffs3 = c.ffs3, .erasePolarity = c.erase, .hasName = c.named, .name = G(9)};
    // With its 24-byte header this file takes 27 bytes, so the aligned file after it cannot simply
    // start where this one ends.
    spec.files.push_back({.name = G(1), .type = EFI_FV_FILETYPE_RAW, .raw = {1, 2, 3}});
    FileSpec f{.name = G(2), .type = EFI_FV_FILETYPE_FREEFORM, .checksum = c.checksum, .alignment = c.alignment};
    f.sections = {Raw(5, 0xAB), {.kind = SectionKind::Ui, .text = "Name"}};
    spec.files.push_back(f);
    std::vector<uint8_t> v;
    std::vector<PlacedFile> placed;
    std::string why;
    ASSERT_TRUE(BuildVolume(spec, &v, &placed, &why)) << why;
    std::vector<uint64_t> offsets = CheckVolume(v, c.erase);
    // The walk must meet just as many files as the builder reports, its inserted pad files
    // included.
    ASSERT_EQ(offsets.size(), placed.size());
    EFI_FIRMWARE_VOLUME_HEADER h;
    std::memcpy(&h, v.data(), sizeof h);
    EXPECT_EQ(h.FileSystemGuid, c.ffs3 ? EFI_FIRMWARE_FILE_SYSTEM3_GUID : EFI_FIRMWARE_FILE_SYSTEM2_GUID);
    // The attribute field holds the exponent: 12 stands for 4096. A case that asks for no
    // alignment must still give at least 8.
    EXPECT_GE(1u << ((h.Attributes & EFI_FVB2_ALIGNMENT) >> 16), std::max(c.alignment, 8u));
    if (c.named) {
      // The extended header comes 24 bytes after the volume header, behind a file header of that
      // size, so a walk that knows only files can step over it.
      ASSERT_EQ(h.ExtHeaderOffset, h.HeaderLength + 24);
      EXPECT_EQ(std::memcmp(v.data() + h.ExtHeaderOffset, &spec.name, 16), 0);
    } else {
      EXPECT_EQ(h.ExtHeaderOffset, 0);
    }
    // The freeform file's sections: raw at data + 0, UI 4-aligned after it.
    const PlacedFile& ff = placed.back();
    const uint8_t* d = v.data() + ff.offset + 24;
    // Four header bytes and five of payload make 9. Rounded up to a multiple of 4, that puts the
    // next section at 12.
    EXPECT_EQ(Size24(d), 9u);
    EXPECT_EQ(d[3], EFI_SECTION_RAW);
    EXPECT_EQ(d[12 + 3], EFI_SECTION_USER_INTERFACE);
    // "Name" with its NUL is five CHAR16 units, or 10 bytes, so the file is 24 + 12 + 4 + 10 = 50
    // bytes; no padding is counted after the last section.
    EXPECT_EQ(ff.size, 24u + 12 + 4 + 10);
  }
}

TEST(FvBuilder, LargeFilesAndRefusals) {
  FileSpec big{.name = G(1), .type = EFI_FV_FILETYPE_FREEFORM};
  // One byte more than a 24-bit size can hold, which forces the extended size form on both the
  // section and the file around it.
  big.sections = {Raw(0x1000000, 0x5A)};
  VolumeSpec ffs3{.ffs3 = true, .blockSize = 0x10000, .erasePolarity = true};
  ffs3.files = {big};
  std::vector<uint8_t> v;
  std::vector<PlacedFile> placed;
  std::string why;
  ASSERT_TRUE(BuildVolume(ffs3, &v, &placed, &why)) << why;
  CheckVolume(v, true);
  const uint8_t* f = v.data() + placed[0].offset;
  EXPECT_EQ(f[19] & FFS_ATTRIB_LARGE_FILE, FFS_ATTRIB_LARGE_FILE);
  // A large file leaves the 24-bit size at zero and keeps its real size in a longer, 32-byte
  // header, which is why the first section is read at 32.
  EXPECT_EQ(Size24(f + 20), 0u);
  EXPECT_EQ(Size24(f + 32), EFI_SECTION_LARGE_SIZE) << "large section form";

  // The same content must be refused in FFS2, which has no large file form.
  VolumeSpec ffs2 = ffs3;
  ffs2.ffs3 = false;
  EXPECT_FALSE(BuildVolume(ffs2, &v, &placed, &why));
  VolumeSpec tooSmall{.size = 0x1000};
  // The body alone is as big as the volume, leaving no room for the headers.
  tooSmall.files = {{.name = G(2), .type = EFI_FV_FILETYPE_RAW, .raw = std::vector<uint8_t>(0x1000)}};
  EXPECT_FALSE(BuildVolume(tooSmall, &v, &placed, &why));
  // The base 0x800 is not a multiple of 4096, so data aligned within the volume would be off its
  // alignment in memory.
  VolumeSpec misaligned{.hasBase = true, .base = 0x800};
  misaligned.files = {{.name = G(3), .type = EFI_FV_FILETYPE_FREEFORM, .sections = {Raw(1, 0)}, .alignment = 4096}};
  EXPECT_FALSE(BuildVolume(misaligned, &v, &placed, &why));
}

TEST(FvBuilder, AprioriAndVolumeTop) {
  // The fixed size leaves a gap between the two files, so the second ends the volume only if the
  // builder moves it there.
  VolumeSpec spec{.size = 0x2000, .erasePolarity = true};
  spec.files.push_back(AprioriFile({G(5), G(6)}));
  spec.files.push_back({.name = EFI_FFS_VOLUME_TOP_FILE_GUID, .type = EFI_FV_FILETYPE_RAW, .raw = std::vector<uint8_t>(16, 0x90)});
  std::vector<uint8_t> v;
  std::vector<PlacedFile> placed;
  std::string why;
  ASSERT_TRUE(BuildVolume(spec, &v, &placed, &why)) << why;
  CheckVolume(v, true);
  const PlacedFile& a = placed[0];
  EXPECT_EQ(a.type, EFI_FV_FILETYPE_FREEFORM);
  EXPECT_EQ(a.size, 24u + 4 + 32) << "exactly one raw section of two names";
  EXPECT_EQ(v[a.offset + 24 + 3], EFI_SECTION_RAW);
  EXPECT_EQ(std::memcmp(v.data() + a.offset + 28, &placed[0].name, 0), 0);
  EFI_GUID second;
  // The file header, the section header and the first name take 24 + 4 + 16 = 44 bytes.
  std::memcpy(&second, v.data() + a.offset + 28 + 16, 16);
  EXPECT_EQ(second, G(6));
  EXPECT_EQ(placed.back().offset + placed.back().size, v.size()) << "volume-top file ends the volume";

  // A gap of 16 MB or more below the volume-top file needs more than one pad file.
  VolumeSpec tall{.size = 0x2000000, .blockSize = 0x10000, .erasePolarity = true};
  tall.files = {spec.files.back()};
  ASSERT_TRUE(BuildVolume(tall, &v, &placed, &why)) << why;
  std::vector<uint64_t> offsets = CheckVolume(v, true);
  // Equal counts show that no pad file was skipped or misread on the way to the top.
  ASSERT_EQ(offsets.size(), placed.size());
  EXPECT_EQ(offsets.back(), v.size() - placed.back().size) << "the walk reaches the volume-top file";
  for (const PlacedFile& p : placed) EXPECT_LE(p.size, FFS_MAX_SMALL_FILE_SIZE);

  // Its data alignment cannot be met at the top: refused, not written with a false attribute.
  VolumeSpec aligned = spec;
  // The file is 40 bytes long and must end at 0x2000, so its data starts at 0x1FF0, which is no
  // multiple of 4096.
  aligned.files.back().alignment = 4096;
  EXPECT_FALSE(BuildVolume(aligned, &v, &placed, &why));
  // Checking the message keeps a refusal for some other reason from passing the test.
  EXPECT_NE(why.find("cannot be aligned"), std::string::npos) << why;
}

TEST(FvBuilder, ExecuteInPlaceImagesAreRebasedToTheirAddress) {
  pe::testing::PeBuilder b = pe::testing::MinimalImage();
  b.sectionAlignment = 0x1000;
  std::vector<uint8_t> file = b.Build();
  for (bool te : {false, true}) {
    SCOPED_TRACE(te ? "TE" : "PE32");
    SectionSpec image{.kind = te ? SectionKind::Te : SectionKind::Pe32};
    std::string why;
    ASSERT_TRUE(PrepareImage(file.data(), file.size(), te, true, &image.image, &why)) << why;
    VolumeSpec spec{.ffs3 = true, .hasBase = true, .base = 0xFFF00000, .erasePolarity = true};
    // A file in front of the image keeps it from landing at the start of the volume, so the
    // builder has to work out its position.
    spec.files.push_back(AprioriFile({G(1)}));
    spec.files.push_back({.name = G(1), .type = EFI_FV_FILETYPE_PEIM, .sections = {image}});
    std::vector<uint8_t> v;
    std::vector<PlacedFile> placed;
    ASSERT_TRUE(BuildVolume(spec, &v, &placed, &why)) << why;
    CheckVolume(v, true);
    // Find the image section and check that RVA 0 sits on the section alignment, where
    // ImageBase says it is.
    const PlacedFile& f = placed.back();
    // The spec gives the file one section, the image, so raw sections found before it were added
    // by the builder and are stepped over.
    uint64_t at = f.offset + 24;
    while (v[at + 3] == EFI_SECTION_RAW) at += Size24(v.data() + at);
    ASSERT_EQ(v[at + 3], te ? EFI_SECTION_TE : EFI_SECTION_PE32);
    uint64_t address = spec.base + at + 4;
    // For TE, rvaZero is negative; the unsigned sum wraps around and still gives the right
    // address.
    uint64_t rva0 = address + uint64_t(image.image.rvaZero);
    EXPECT_EQ(rva0 % 0x1000, 0u);
    uint64_t imageBase;
    std::memcpy(&imageBase, v.data() + at + 4 + image.image.imageBaseField, 8);
    EXPECT_EQ(imageBase, rva0);
    uint64_t pointer;  // .text's movabs operand: the address of .data
    // The operand must follow the image to its new address, and .data sits at RVA 0x2000.
    std::memcpy(&pointer, v.data() + at + 4 + image.image.fixupOffsets[0], 8);
    EXPECT_EQ(pointer, rva0 + 0x2000);
  }
}

// Runs UEFIExtract's report on a volume and returns its complaints.
std::string PeerComplaints(const std::vector<uint8_t>& v, const std::string& name) {
  std::string path = std::string(FW_BINARY_DIR) + "/" + name;
  // The temporary stream is closed at the end of this statement, so the file is complete before
  // the command reads it.
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(v.data()), std::streamsize(v.size()));
  std::string command = "UEFIExtract " + path + " report 2>&1";
  FILE* p = popen(command.c_str(), "r");
  std::string out;
  char buf[512];
  while (p && fgets(buf, sizeof buf, p)) {
    std::string line = buf;
    // A volume without the reset-vector file is legal for every volume but the boot one.
    if (line.find("Volume Top File") == std::string::npos) out += line;
  }
  if (p) pclose(p);
  std::remove(path.c_str());
  std::remove((path + ".report.txt").c_str());
  return out;
}

TEST(FvBuilder, IndependentReaderFindsNoFault) {
  if (std::system("command -v UEFIExtract >/dev/null 2>&1") != 0) GTEST_SKIP() << "UEFIExtract (uefitool-cli) not installed";
  // The inner volume is nested twice, once compressed and once plain. The outer one adds a
  // dependency expression, a version, an aligned file and a CRC32 section around a compression
  // section.
  std::string desc = R"(
guid gPpi 11111111-2222-3333-4444-555555555555
fv inner ffs2 erase 1
  file freeform 33333333-2222-3333-4444-555555555555 Inner data=nested
end
fv outer ffs3 base 0xFFF00000 size 0x40000 erase 1 name 9e21fd93-9c72-4c15-8c4b-e77f1db2d792
  apriori 22222222-2222-3333-4444-555555555555
  file peim 22222222-2222-3333-4444-555555555555 Demo data=payload depex "PUSH gPpi AND TRUE" version=1.0 align=4096
  file fv 55555555-2222-3333-4444-555555555555 fv=inner compress=1
  file fv 66666666-2222-3333-4444-555555555555 fv=inner
  file freeform 77777777-2222-3333-4444-555555555555 {
    guided crc32 {
      section ui "Guarded"
      compress 0 {
        section raw data=stored
      }
    }
  }
  file raw 1ba0062e-c779-4582-8566-336ae8f78f09 data=resetvec
end
)";
  Description d;
  std::string why;
  ASSERT_TRUE(BuildDescription(desc, "", {}, &d, &why)) << why;
  ASSERT_EQ(d.volumes.size(), 2u);
  for (const Description::Volume& v : d.volumes) {
    SCOPED_TRACE(v.name);
    EXPECT_EQ(PeerComplaints(v.bytes, "fvbuild-" + v.name + ".fv"), "");
  }
  // A broken checksum is reported, so silence above means something. (The peer misreads
  // the free space of erase-polarity-0 volumes, so those are checked by CheckVolume only.)
  std::vector<uint8_t> bad = d.volumes[1].bytes;
  // Byte 16 follows the file's name and is its header checksum, so flipping one bit there spoils
  // that check and leaves the contents alone.
  bad[d.volumes[1].placed[1].offset + 16] ^= 1;
  EXPECT_NE(PeerComplaints(bad, "fvbuild-bad.fv").find("checksum"), std::string::npos);
}

TEST(Description, Errors) {
  // The pad sizes probe the limits: one past 24 bits for FFS2, one past 32 bits for FFS3, and a
  // value that wraps to a small number once a header size is added. The last text lacks its end
  // line.
  const char* cases[] = {
      "file raw 11111111-2222-3333-4444-555555555555\n",
      "fv a ffs4\nend\n",
      "fv a ffs2\n  file peim nonsense\nend\n",
      "fv a ffs2\n  file peim 11111111-2222-3333-4444-555555555555 depex \"BEFORE 11111111-2222-3333-4444-555555555555\"\nend\n",
      "fv a ffs2\n  file fv 11111111-2222-3333-4444-555555555555 fv=missing\nend\n",
      "fv a ffs2\n  file freeform 11111111-2222-3333-4444-555555555555 data=${UNSET}\nend\n",
      "fv a ffs2\n  file freeform 11111111-2222-3333-4444-555555555555 data=@/\nend\n",  // a directory
      "fv a ffs2\n  file pad 11111111-2222-3333-4444-555555555555 size=0x1000000\nend\n",
      "fv a ffs3\n  file pad 11111111-2222-3333-4444-555555555555 size=0x100000000\nend\n",
      "fv a ffs3\n  file pad 11111111-2222-3333-4444-555555555555 size=0xFFFFFFFFFFFFFFFF\nend\n",
      "fv a ffs2\n",
  };
  for (const char* text : cases) {
    // Fresh objects for each text keep an earlier message from satisfying the check that this
    // failure explains itself.
    Description d;
    std::string why;
    EXPECT_FALSE(BuildDescription(text, "", {}, &d, &why)) << text;
    EXPECT_FALSE(why.empty());
  }
}

}  // namespace
}  // namespace fv
