// Volume, file and section views over built volumes (both erase polarities, FFS3 large files,
// an extended header), and section streams with large, GUID-defined and damaged sections.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/formats/Volume.h"
#include "tools/fv/FvBuilder.h"

namespace {

using formats::ByteView;

// Builds volumes and section streams with the fv builder, reads them back through the views and
// compares the result with the specs. The refusal tests start from a good image or a few
// hand-written bytes and damage one thing at a time, so a failure points to one check. N goes into
// both ends of the GUID, which gives each file a distinct name to look for after the walk.
EFI_GUID Name(UINT8 N) { return {0x3c0a0000u + N, 0x1b2c, 0x4d5e, {0x9f, 0x80, 0x71, 0x62, 0x53, 0x44, 0x35, N}}; }

// Large asks for the extended header even when the data is small, so that form is covered without
// a huge file.
fv::FileSpec Raw(UINT8 N, size_t Size, bool Large = false) {
  fv::FileSpec f;
  f.name = Name(N);
  f.type = EFI_FV_FILETYPE_FREEFORM;
  fv::SectionSpec s;
  s.data.assign(Size, UINT8(N));
  f.sections = {s};
  f.large = Large;
  return f;
}

TEST(FvViews, FilesOfBuiltVolumes) {
  // Polarity inverts both the state bits and the free space, so the whole walk runs under each.
  for (bool erase : {false, true}) {
    fv::VolumeSpec spec;
    spec.ffs3 = true;
    spec.erasePolarity = erase;
    spec.hasName = true;
    spec.name = Name(0x80);
    // Data sizes of 10 and 3 are not multiples of 8, which leaves the rounding to Next().
    spec.files = {Raw(1, 10), Raw(2, 100, true), Raw(3, 3)};
    std::vector<UINT8> v;
    std::vector<fv::PlacedFile> placed;
    std::string error;
    ASSERT_TRUE(fv::BuildVolume(spec, &v, &placed, &error)) << error;
    formats::FvVolumeView vol;
    ASSERT_TRUE(vol.Open(v.data(), v.size()));
    EXPECT_TRUE(vol.Ffs3);
    EXPECT_EQ(vol.ErasePolarity, erase);
    EXPECT_TRUE(vol.HeaderChecksumGood());
    // FirstFile equals HeaderLength unless an extension header was found, so a greater value shows
    // that the one holding the name was read.
    EXPECT_GT(vol.FirstFile, vol.HeaderLength) << "the extended header comes first";
    std::vector<EFI_GUID> names;
    for (UINT64 at = vol.FirstFile; at < v.size();) {
      formats::FvFileView f;
      // Free space must be tested before Open: with polarity 0 an erased header gives size 0,
      // which Open refuses, and the assertion would fail.
      if (vol.Erased(at, sizeof(EFI_FFS_FILE_HEADER))) break;
      ASSERT_TRUE(f.Open(vol, at)) << at;
      EXPECT_TRUE(f.HeaderChecksumGood());
      EXPECT_TRUE(f.DataChecksumGood());
      EXPECT_EQ(f.HighestState(vol.ErasePolarity), EFI_FILE_DATA_VALID);
      // Pad files are passed over, so the list can be compared with the files of the spec alone.
      if (f.Header->Type != EFI_FV_FILETYPE_FFS_PAD) names.push_back(f.Header->Name);
      if (f.Header->Name == Name(2)) {
        EXPECT_TRUE(f.Large);
        EXPECT_EQ(f.HeaderSize, sizeof(EFI_FFS_FILE_HEADER2));
      }
      at = f.Next();
    }
    EXPECT_EQ(names, (std::vector<EFI_GUID>{Name(1), Name(2), Name(3)})) << erase;
    EXPECT_FALSE(vol.Open(v.data(), v.size() - 1)) << "longer than what encloses it";
  }
}

TEST(FvByteSum, MatchesTheByteLoopAtEveryLengthAndAlignment) {
  // Past 2048 bytes the wide sum folds its lanes; all-0xFF bytes fill each lane to its limit.
  std::vector<UINT8> bytes(5000);
  // The factor 151 is odd, so the bytes run through all 256 values before they repeat.
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = UINT8(i * 151 + 7);
  std::vector<UINT8> full(5000, 0xFF);
  for (const std::vector<UINT8>* data : {&bytes, &full}) {
    for (size_t start : {0u, 1u, 3u, 7u}) {
      // The lengths sit around one 8-byte word and around the 2048 bytes (256 words) of a full
      // round; 4096 is two rounds. The furthest read ends at 7 + 4990 = 4997, inside the 5000
      // bytes.
      for (size_t length : {0u, 1u, 7u, 8u, 9u, 63u, 2047u, 2048u, 2049u, 4096u, 4990u}) {
        UINT8 expected = 0;
        for (size_t i = 0; i < length; ++i) expected = UINT8(expected + (*data)[start + i]);
        EXPECT_EQ(formats::FvByteSum(data->data() + start, length), expected) << start << " " << length;
      }
    }
  }
}

TEST(FvViews, DamagedHeadersAreRefused) {
  fv::VolumeSpec spec;
  spec.files = {Raw(1, 10)};
  std::vector<UINT8> good;
  std::vector<fv::PlacedFile> placed;
  std::string error;
  ASSERT_TRUE(fv::BuildVolume(spec, &good, &placed, &error)) << error;
  struct Case {
    const char* what;
    size_t at;
    std::vector<UINT8> bytes;
  };
  // Offsets into the volume header, values little-endian. 54 is two short of the block map at 56.
  // An extension header of 20 bytes at 0xFFF8 would end at 65548, beyond a 64 KiB volume. The
  // header checksum is left stale, since Open does not look at it.
  const Case volumes[] = {
      {"signature", 40, {'X'}},
      {"header length below the block map", 48, {54, 0}},
      {"extension header past the end", 52, {0xF8, 0xFF}},
  };
  for (const Case& c : volumes) {
    std::vector<UINT8> v = good;
    std::copy(c.bytes.begin(), c.bytes.end(), v.begin() + c.at);
    formats::FvVolumeView vol;
    EXPECT_FALSE(vol.Open(v.data(), v.size())) << c.what;
  }
  formats::FvVolumeView vol;
  // A buffer shorter than the fixed header is refused before any of it is read.
  const std::vector<UINT8> cut(good.begin(), good.begin() + 40);
  EXPECT_FALSE(vol.Open(cut.data(), cut.size()));
  ASSERT_TRUE(vol.Open(good.data(), good.size()));
  formats::FvFileView f;
  EXPECT_FALSE(f.Open(vol, good.size() - 8)) << "a header past the end";
  std::vector<UINT8> v = good;
  // Two low bytes of 0xFF make the size at least 65535. The header itself still lies inside, so
  // OpenHeader passes and SizeFits refuses.
  v[placed[0].offset + 0x14] = 0xFF;  // 24-bit size beyond the volume
  v[placed[0].offset + 0x15] = 0xFF;
  ASSERT_TRUE(vol.Open(v.data(), v.size()));
  EXPECT_TRUE(f.OpenHeader(vol, placed[0].offset));
  EXPECT_FALSE(f.SizeFits(vol));
  // This check needs only the header, so it may run after SizeFits failed; the size bytes are part
  // of its sum.
  EXPECT_FALSE(f.HeaderChecksumGood());
}

std::vector<UINT8> Stream(const std::vector<fv::SectionSpec>& Sections) {
  std::vector<UINT8> out;
  std::string error;
  // EXPECT rather than ASSERT, because a fatal assertion can only be used in a function returning
  // void.
  EXPECT_TRUE(fv::BuildSections(Sections, true, &out, &error)) << error;
  return out;
}

TEST(FvSectionWalk, SizesGuidFieldsAndFaults) {
  fv::SectionSpec small, large, guided;
  small.data = {1, 2, 3};
  // One byte more than 0xFFFFFF, the largest number 24 bits hold.
  large.data.assign(0x1000000, 7);  // needs the extended size
  guided.kind = fv::SectionKind::Guided;
  guided.guid = EFI_CRC32_GUIDED_SECTION_EXTRACTION_GUID;
  guided.children = {small};
  std::vector<UINT8> s = Stream({small, large, guided});
  formats::FvSectionWalk w(ByteView(s.data(), s.size()));
  formats::FvSectionView sec;
  ASSERT_TRUE(w.Next(&sec));
  EXPECT_EQ(sec.Type, EFI_SECTION_RAW);
  EXPECT_EQ(sec.Data().Size(), 3u);
  ASSERT_TRUE(w.Next(&sec));
  EXPECT_TRUE(sec.Large);
  // The first section takes 4 + 3 = 7 bytes, rounded up to 8.
  EXPECT_EQ(sec.Offset, 8u);
  EXPECT_EQ(sec.Data().Size(), 0x1000000u);
  ASSERT_TRUE(w.Next(&sec));
  EXPECT_EQ(sec.Type, EFI_SECTION_GUID_DEFINED);
  formats::FvGuidDefined g;
  ASSERT_TRUE(formats::FvGuidDefinedOf(sec, &g));
  EXPECT_EQ(g.SectionDefinitionGuid, EFI_CRC32_GUIDED_SECTION_EXTRACTION_GUID);
  EXPECT_EQ(g.DataOffset, 4 + formats::kFvGuidDefinedFields + 4);  // the CRC follows the fields
  EXPECT_EQ(g.Attributes, guided.guidedAttributes);
  formats::FvSectionView inner;
  // The child section starts at DataOffset, 4 + 20 + 4 = 28 bytes into the guided one.
  ASSERT_TRUE(formats::FvSectionOpen(sec.Whole().From(g.DataOffset), &inner));
  EXPECT_EQ(inner.Data().U8(2), 3);
  formats::FvSectionView at;
  ASSERT_TRUE(formats::FvSectionAt(sec.Header, &at));
  EXPECT_EQ(at.Size, sec.Size);
  EXPECT_FALSE(w.Next(&sec));
  EXPECT_FALSE(w.Bad());

  struct Case {
    const char* what;
    std::vector<UINT8> bytes;
  };
  const Case bad[] = {
      {"size below the header", {3, 0, 0, EFI_SECTION_RAW}},
      {"size past the stream", {9, 0, 0, EFI_SECTION_RAW, 0, 0, 0, 0}},
      {"large header cut short", {0xFF, 0xFF, 0xFF, EFI_SECTION_RAW, 8}},
      {"large size below its header", {0xFF, 0xFF, 0xFF, EFI_SECTION_RAW, 7, 0, 0, 0}},
      {"three bytes left", {4, 0, 0, EFI_SECTION_RAW, 1, 2, 3}},
  };
  for (const Case& c : bad) {
    formats::FvSectionWalk b(ByteView(c.bytes.data(), c.bytes.size()));
    // The last case yields one good section before its three leftover bytes end the walk, so the
    // loop has to run on to the fault.
    while (b.Next(&sec)) {
    }
    EXPECT_TRUE(b.Bad()) << c.what;
  }
  // After the 4-byte header 16 bytes remain: too few for the 20 of the GUID fields, enough for the
  // 5 of the compression fields.
  const UINT8 shortGuided[] = {20, 0, 0, EFI_SECTION_GUID_DEFINED, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  ASSERT_TRUE(formats::FvSectionOpen(ByteView(shortGuided, sizeof(shortGuided)), &sec));
  EXPECT_FALSE(formats::FvGuidDefinedOf(sec, &g)) << "shorter than its fields";
  formats::FvCompression comp;
  EXPECT_TRUE(formats::FvCompressionOf(sec, &comp));
}

}  // namespace
