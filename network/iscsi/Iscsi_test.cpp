// The initiator's pieces without a target: MD5, the hex codec, text keys, negotiation,
// redirection values, sequence numbers, addresses and names.
#include <gtest/gtest.h>

#include <cstdio>
#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "emu/core/Machine.h"
#include "emu/net/Net.h"
#include "network/iscsi/IscsiInternal.h"
#include "network/iscsi/Md5.h"
#include "network/iscsi/testing/IbftDecoder.h"
#include "support/uefi/UefiLib.h"
#include "uefi/Protocol/Rng.h"

namespace {

constexpr EFI_GUID kFileGuid = {0x1b3c5d7e, 0x2a4c, 0x4e6f, {0x81, 0x93, 0xa5, 0xb7, 0xc9, 0xdb, 0xed, 0xf1}};

// Each test boots its own emulated machine. UefiImageInit comes after Boot because it takes the
// system table of the booted machine, and it precedes the code under test, which allocates from
// the pool.
class IscsiPieces : public testing::Test {
 protected:
  void SetUp() override {
    emu::Boot(emu::MachineConfig{});
    UefiImageInit(nullptr, emu::SystemTable(), &kFileGuid);
  }
  void TearDown() override { emu::Shutdown(); }
};

// Two lowercase digits per byte, the form of the expected MD5 texts and of openssl's output, so
// plain string comparison works.
std::string Hex(const UINT8* p, size_t n) {
  std::string s;
  char b[3];
  for (size_t i = 0; i < n; ++i) {
    std::snprintf(b, sizeof b, "%02x", p[i]);
    s += b;
  }
  return s;
}

std::string Md5Hex(const std::string& data) {
  Md5Context c;
  Md5Init(&c);
  // Fed in uneven pieces so block boundaries fall inside updates.
  for (size_t at = 0; at < data.size();) {
    // Piece sizes depend on the position: updates start at 0, 1, 3, 7, 15, 31 and 63, and the one
    // at 63 takes 27 bytes, crossing the 64-byte block edge. Empty data makes no update call at
    // all.
    const size_t take = std::min<size_t>(data.size() - at, 1 + at % 37);
    Md5Update(&c, data.data() + at, take);
    at += take;
  }
  UINT8 d[16];
  Md5Final(&c, d);
  return Hex(d, 16);
}

// The data goes through a file because it may hold NULs and arbitrary bytes, which a command line
// can't carry. A failure returns an empty string, which equals no digest and so fails the
// comparison in the test.
std::string OpensslMd5(const std::string& data) {
  char path[] = "/tmp/iscsi-md5-XXXXXX";
  const int fd = mkstemp(path);
  if (fd < 0) return "";
  if (write(fd, data.data(), data.size()) != ssize_t(data.size())) return "";
  close(fd);
  std::string cmd = std::string("openssl dgst -md5 -r ") + path;
  FILE* p = popen(cmd.c_str(), "r");
  char out[128] = {};
  if (p == nullptr || fgets(out, sizeof out, p) == nullptr) return "";
  pclose(p);
  unlink(path);
  // With -r openssl prints the digest first, so its 32 hex digits start the line.
  return std::string(out, 32);
}

TEST_F(IscsiPieces, Md5MatchesRfc1321AndOpenssl) {
  const std::pair<const char*, const char*> kVectors[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"a", "0cc175b9c0f1b6a831c399e269772661"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "d174ab98d277d9f5a5611c2c9f419d9f"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "57edf4a22be3c955ac49da2e2107b67a"},
  };
  for (const auto& [in, out] : kVectors) EXPECT_EQ(Md5Hex(in), out) << in;
  // The CHAP case: identifier 1, a 12-byte secret, a 16-byte challenge; and lengths around
  // the 55/56/64-byte padding edges.
  std::string chap = "\x01" "secret123456";
  for (int i = 0; i < 16; ++i) chap += char(0xA0 + i);
  // One identifier byte, 12 bytes of secret and 16 of challenge: the exact string that CHAP
  // hashes. The +13 below therefore points at the challenge.
  ASSERT_EQ(chap.size(), 29u);
  UINT8 r[16];
  ASSERT_EQ(IscsiChapResponse(1, "secret123456", 12, reinterpret_cast<const UINT8*>(chap.data()) + 13, 16, r), EFI_SUCCESS);
  EXPECT_EQ(Hex(r, 16), OpensslMd5(chap));
  // 55 is the longest input whose padding byte and 8-byte length still fit into the same 64-byte
  // block (55 + 1 + 8); 56 needs a second one.
  for (size_t n : {55, 56, 63, 64, 65, 1000}) {
    std::string s(n, 'x');
    for (size_t i = 0; i < n; ++i) s[i] = char(i * 31);
    EXPECT_EQ(Md5Hex(s), OpensslMd5(s)) << n;
  }
}

// Pins the limit from both sides: 11 bytes are refused, 12 accepted.
TEST_F(IscsiPieces, ChapResponseRefusesShortSecrets) {
  UINT8 c[16] = {}, r[16];
  EXPECT_EQ(IscsiChapResponse(1, "elevenbytes", 11, c, 16, r), EFI_PROTOCOL_ERROR);
  EXPECT_EQ(IscsiChapResponse(1, "twelve bytes", 12, c, 16, r), EFI_SUCCESS);
}

TEST_F(IscsiPieces, HexCodec) {
  struct Case {
    const char* text;
    UINT32 capacity;
    std::vector<UINT8> bytes;
    EFI_STATUS status;
  };
  // A lone last digit becomes a byte of its own, so "0xABC" gives AB 0C, and decoding ends at the
  // first character that isn't a hex digit. "0x" alone is a valid empty value.
  const Case kCases[] = {
      {"0xABC", 16, {0xAB, 0x0C}, EFI_SUCCESS},
      {"abZZ", 16, {0xAB}, EFI_SUCCESS},
      {"0Xdeadbeef", 16, {0xDE, 0xAD, 0xBE, 0xEF}, EFI_SUCCESS},
      {"0x", 16, {}, EFI_SUCCESS},
      {"0x010203", 2, {0x01, 0x02}, EFI_BAD_BUFFER_SIZE},  // stops at the capacity, and says so
  };
  for (const Case& c : kCases) {
    // Four extra bytes of 0xEE behind the capacity reveal a write past it.
    std::vector<UINT8> out(c.capacity + 4, 0xEE);
    // Goes in as the capacity and comes back as the number of bytes written, including when the
    // text was too long.
    UINT32 length = c.capacity;
    EXPECT_EQ(IscsiHexToBinary(out.data(), &length, c.text), c.status) << c.text;
    EXPECT_EQ(std::vector<UINT8>(out.begin(), out.begin() + length), c.bytes) << c.text;
    EXPECT_EQ(out[c.capacity], 0xEE) << c.text;
  }
  UINT8 in[16];
  for (int i = 0; i < 16; ++i) in[i] = UINT8(i * 17);
  CHAR8 text[40];
  // 16 bytes need "0x", 32 digits and a NUL, 35 in all, so 34 is one short. The refused call
  // stores the needed size, which the second call then uses.
  UINTN size = 34;
  EXPECT_EQ(IscsiBinToHex(in, text, &size), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(size, 35u);
  EXPECT_EQ(IscsiBinToHex(in, text, &size), EFI_SUCCESS);
  EXPECT_STREQ(text, "0x00112233445566778899AABBCCDDEEFF");
}

// Parses an exact-size copy and returns the pairs as strings of their own, because the list's
// entries point into buf, which ends with this function. ok tells a refused segment from an empty
// list.
std::vector<std::pair<std::string, std::string>> Parse(std::string data, bool* ok) {
  std::vector<char> buf(data.begin(), data.end());
  std::vector<std::pair<std::string, std::string>> out;
  IscsiKeyValueList* list = IscsiTextKeysParse(buf.data(), UINT32(buf.size()));
  *ok = list != nullptr;
  if (list == nullptr) return out;
  for (ListLink* l = list->Head.ForwardLink; l != &list->Head; l = l->ForwardLink) {
    auto* e = ListRecord<IscsiKeyValue>(l, offsetof(IscsiKeyValue, Link));
    out.emplace_back(e->Key, e->Value);
  }
  IscsiTextKeysFree(list);
  return out;
}

TEST_F(IscsiPieces, TextKeysStayInsideTheSegment) {
  bool ok = false;
  // The explicit length keeps the embedded NULs: 4 bytes for A, 6 for B and 2 of padding, which
  // must yield no key.
  auto keys = Parse(std::string("A=1\0B=two\0\0\0", 12), &ok);
  ASSERT_TRUE(ok);
  EXPECT_EQ(keys, (std::vector<std::pair<std::string, std::string>>{{"A", "1"}, {"B", "two"}}));
  // A last value without its terminator, a key without '=', and an empty segment.
  for (const std::string& bad : {std::string("A=1\0B=2", 7), std::string("A=1\0B\0", 6), std::string("A", 1)}) {
    // The copy has no byte past the segment, so an over-read shows under the sanitizer.
    Parse(bad, &ok);
    EXPECT_FALSE(ok) << bad;
  }
}

// A response of the operational stage, negotiated against the defaults.
struct Negotiated {
  EFI_STATUS status;
  IscsiSession session;
  UINT32 targetMaxRecv;
};

// Parses keys and negotiates them against the default session; the merged session comes back
// inside the result for the test to inspect.
Negotiated Negotiate(const std::string& keys, void (*ours)(IscsiSession*) = nullptr) {
  Negotiated n{};
  IscsiSessionSetDefaults(&n.session, FALSE);
  if (ours) ours(&n.session);
  IscsiConnection c{};
  c.Session = &n.session;
  // The value before negotiation; it stays if the response lacks the key.
  c.MaxRecvDataSegmentLength = 8192;
  std::vector<char> buf(keys.begin(), keys.end());
  IscsiKeyValueList* list = IscsiTextKeysParse(buf.data(), UINT32(buf.size()));
  // A text that doesn't parse gets a status of its own, so it can't pass for a refusal by the
  // negotiation. The free below accepts the nullptr of that case.
  n.status = list ? IscsiNegotiate(&c, list) : EFI_OUT_OF_RESOURCES;
  IscsiTextKeysFree(list);
  n.targetMaxRecv = c.MaxRecvDataSegmentLength;
  return n;
}

// Builds a data segment in wire form. The NUL is appended as a character, so the string's size
// covers each terminator.
std::string Keys(std::initializer_list<std::pair<const char*, const char*>> kv) {
  std::string s;
  for (auto& [k, v] : kv) {
    s += k;
    s += '=';
    s += v;
    s += '\0';
  }
  return s;
}

// A complete response that the negotiation accepts; the tests vary it one key at a time.
// InitialR2T and DefaultTime2Retain differ from our defaults, so their merging is visible.
const std::initializer_list<std::pair<const char*, const char*>> kTgtAnswer = {
    {"HeaderDigest", "None"},      {"DataDigest", "None"},         {"ErrorRecoveryLevel", "0"},
    {"InitialR2T", "Yes"},         {"ImmediateData", "Yes"},       {"MaxRecvDataSegmentLength", "8192"},
    {"MaxBurstLength", "262144"},  {"FirstBurstLength", "65536"},  {"MaxConnections", "1"},
    {"DefaultTime2Wait", "2"},     {"DefaultTime2Retain", "0"},    {"MaxOutstandingR2T", "1"},
    {"TargetPortalGroupTag", "1"}, {"DataPDUInOrder", "Yes"},      {"DataSequenceInOrder", "Yes"}};

// Drops the named key, or gives it another value if replace is set. The empty name matches no key,
// so Without("") is the whole answer.
std::string Without(const char* key, const char* replace = nullptr) {
  std::string s;
  for (auto& [k, v] : kTgtAnswer) {
    if (std::strcmp(k, key) == 0) {
      if (replace == nullptr) continue;
      s += Keys({{k, replace}});
    } else {
      s += Keys({{k, v}});
    }
  }
  return s;
}

TEST_F(IscsiPieces, OperationalNegotiation) {
  Negotiated n = Negotiate(Without(""));
  ASSERT_EQ(n.status, EFI_SUCCESS);
  // Ours starts as No and the target says Yes, and one Yes is enough. Below, the target's 0
  // replaces our 20 seconds to retain.
  EXPECT_EQ(n.session.InitialR2T, 1);
  EXPECT_EQ(n.session.DefaultTime2Retain, 0u);
  EXPECT_EQ(n.targetMaxRecv, 8192u);
  // Our default is 2 seconds: 0 is taken as it is and 5 wins as the larger. For the burst length
  // the smaller of 262144 and 4096 wins.
  EXPECT_EQ(Negotiate(Without("DefaultTime2Wait", "0")).session.DefaultTime2Wait, 0u);
  EXPECT_EQ(Negotiate(Without("DefaultTime2Wait", "5")).session.DefaultTime2Wait, 5u);
  EXPECT_EQ(Negotiate(Without("MaxBurstLength", "4096")).session.MaxBurstLength, 4096u);

  struct Bad {
    std::string keys;
    const char* why;
  };
  // Each entry departs from the accepted answer in one point, so a failure names the rule that
  // broke.
  const Bad kRefused[] = {
      {Without("MaxConnections"), "MaxConnections missing"},
      {Without("MaxConnections", "0"), "MaxConnections 0"},
      {Without("ErrorRecoveryLevel", "3"), "ERL 3"},
      {Without("HeaderDigest", "CRC32C"), "digest"},
      {Without("DefaultTime2Wait", "3601"), "Time2Wait too long"},
      {Without("MaxBurstLength", "12x"), "not a number"},
      {Without("") + Keys({{"X-Vendor", "1"}}), "unknown key"},
      {Without("") + Keys({{"MaxBurstLength", "4096"}}), "repeated key"},
      {Without("InitialR2T"), "InitialR2T missing while ours is No"},
      {Without("FirstBurstLength"), "FirstBurstLength missing"},
      {Without("MaxRecvDataSegmentLength", "100"), "MaxRecvDataSegmentLength below 512"},
  };
  for (const Bad& b : kRefused) EXPECT_EQ(Negotiate(b.keys).status, EFI_PROTOCOL_ERROR) << b.why;

  // With InitialR2T Yes and ImmediateData No no first burst exists: the key may be missing.
  std::string noImmediate = Without("FirstBurstLength");
  // The 17 characters are "ImmediateData=Yes"; the NUL behind them stays and ends the new text.
  noImmediate = noImmediate.replace(noImmediate.find("ImmediateData=Yes"), 17, "ImmediateData=No");
  EXPECT_EQ(Negotiate(noImmediate).status, EFI_SUCCESS);
  // A FirstBurstLength that does come is dropped instead of being reported as a leftover key.
  EXPECT_EQ(Negotiate(noImmediate + Keys({{"FirstBurstLength", "1"}})).status, EFI_SUCCESS);
}

TEST_F(IscsiPieces, RedirectionValues) {
  struct Case {
    std::vector<const char*> values;
    EFI_STATUS status;
    UINT8 ip[4];
    UINT16 port;
  };
  const Case kCases[] = {
      {{"10.0.0.5,1"}, EFI_NOT_FOUND, {}, 0},
      {{"10.0.0.5,1", "10.0.0.6:3261,1"}, EFI_MEDIA_CHANGED, {10, 0, 0, 6}, 3261},
      {{"10.0.0.5"}, EFI_MEDIA_CHANGED, {10, 0, 0, 5}, 3260},
      {{"10.0.0.5:65536,1"}, EFI_NOT_FOUND, {}, 0},
      {{"10.0.0.5:,1"}, EFI_NOT_FOUND, {}, 0},
      {{"[::1]:3260,1", "target.example:3260"}, EFI_NOT_FOUND, {}, 0},
      {{"10.0.0.256:3260"}, EFI_INVALID_PARAMETER, {}, 0},
      {{}, EFI_NOT_FOUND, {}, 0},
  };
  for (const Case& c : kCases) {
    // The unrelated key comes first in each segment, so the search has to pass it, and the case
    // without addresses still parses a real list.
    std::string data = Keys({{"TargetPortalGroupTag", "1"}});
    for (const char* v : c.values) data += Keys({{"TargetAddress", v}});
    std::vector<char> buf(data.begin(), data.end());
    IscsiKeyValueList* list = IscsiTextKeysParse(buf.data(), UINT32(buf.size()));
    ASSERT_NE(list, nullptr);
    IscsiSession s{};
    EXPECT_EQ(IscsiRedirect(&s, list), c.status) << (c.values.empty() ? "none" : c.values.back());
    if (c.status == EFI_MEDIA_CHANGED) {
      EXPECT_EQ(std::memcmp(s.Config.TargetIp, c.ip, 4), 0);
      EXPECT_EQ(UINT16{s.Config.TargetPort}, c.port);
    }
    IscsiTextKeysFree(list);
  }
}

TEST_F(IscsiPieces, Ipv4TextAndSequenceNumbers) {
  struct Case {
    const char* text;
    bool ok;
    UINT8 ip[4];
  };
  // An empty component reads as 0 and one trailing dot is allowed; two dots, three components or
  // five are not.
  const Case kCases[] = {{"1..2.3", true, {1, 0, 2, 3}},   {"1.2.3.4.", true, {1, 2, 3, 4}}, {"1.2.3", false, {}},
                         {"256.1.1.1", false, {}},          {"1.2.3.4.5", false, {}},         {"1.2.3.4..", false, {}},
                         {"1.2.3.x", false, {}},            {"127.0.0.1", true, {127, 0, 0, 1}}};
  for (const Case& c : kCases) {
    UINT8 ip[4] = {};
    EXPECT_EQ(IscsiStringToIpv4(c.text, ip) == EFI_SUCCESS, c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(std::memcmp(ip, c.ip, 4), 0) << c.text;
    }
  }
  UINT32 exp = 0xFFFFFFFF;
  EXPECT_EQ(IscsiCheckStatSN(&exp, 0xFFFFFFFF), EFI_SUCCESS);
  EXPECT_EQ(exp, 0u);  // wraps
  // 0xFFFFFFFF lies one behind the expected 0, so it is an old number; 1 lies ahead of it, so a
  // number was missed. The expected value stays 0 in both cases.
  EXPECT_EQ(IscsiCheckStatSN(&exp, 0xFFFFFFFF), EFI_NOT_READY);
  EXPECT_EQ(IscsiCheckStatSN(&exp, 1), EFI_PROTOCOL_ERROR);
  EXPECT_EQ(exp, 0u);

  IscsiSession s{};
  s.ExpCmdSN = 5;
  s.MaxCmdSN = 10;
  IscsiUpdateCmdWindow(&s, 3, 5);  // MaxCmdSN < ExpCmdSN - 1: ignored
  EXPECT_EQ(s.MaxCmdSN, 10u);
  IscsiUpdateCmdWindow(&s, 12, 6);
  EXPECT_EQ(s.MaxCmdSN, 12u);
  EXPECT_EQ(s.ExpCmdSN, 6u);
  // The pair 11 and 4 is consistent in itself and passes the first check; each value is then
  // dropped for lying behind the stored 12 and 6.
  IscsiUpdateCmdWindow(&s, 11, 4);  // older values never move the window back
  EXPECT_EQ(s.MaxCmdSN, 12u);
  EXPECT_EQ(s.ExpCmdSN, 6u);
}

TEST_F(IscsiPieces, InitiatorNameRules) {
  struct Case {
    const char* in;
    EFI_STATUS status;
    const char* out;
  };
  // The eui name has only allowed characters once lowered, so it is the missing "iqn." prefix that
  // refuses it. '_' and ' ' fail the character check, and "iqn" is shorter than the prefix.
  const Case kCases[] = {{"IQN.2001-04.COM.EXAMPLE:X", EFI_SUCCESS, "iqn.2001-04.com.example:x"},
                         {"eui.02004567A425678D", EFI_PROTOCOL_ERROR, nullptr},
                         {"iqn.2001-04.com.example:a_b", EFI_PROTOCOL_ERROR, nullptr},
                         {"iqn.2001-04.com.example:a b", EFI_PROTOCOL_ERROR, nullptr},
                         {"iqn", EFI_PROTOCOL_ERROR, nullptr},
                         {"", EFI_PROTOCOL_ERROR, nullptr}};
  for (const Case& c : kCases) {
    std::string s = c.in;
    // The length excludes the NUL, and the name is rewritten in place, so s holds the lowered form
    // afterwards.
    EXPECT_EQ(IscsiNameNormalize(s.data(), s.size()), c.status) << c.in;
    if (c.out) {
      EXPECT_EQ(s, c.out);
    }
  }
}


// Keeps the low byte of each character, enough for the ASCII texts compared here.
std::string Narrow(const CHAR16* w) {
  std::string s;
  while (*w) s += char(*w++);
  return s;
}

TEST_F(IscsiPieces, LunIsidAndMaskTexts) {
  struct Case {
    const char* in;
    bool ok;
    UINT8 lun[8];
    const char* back;
  };
  // Up to four groups of one to four hex digits, each a big-endian 16-bit value: "6734-9" is 67 34
  // 00 09. Missing groups are zero. Back in text, leading zeros and trailing zero groups vanish,
  // so an empty text returns as "0" while "0-0-1" keeps its first two groups.
  const Case kCases[] = {
      {"4752-3A4F-6b7e-2F99", true, {0x47, 0x52, 0x3a, 0x4f, 0x6b, 0x7e, 0x2f, 0x99}, "4752-3A4F-6B7E-2F99"},
      {"6734-9", true, {0x67, 0x34, 0, 9}, "6734-9"},
      {"0-0-1", true, {0, 0, 0, 0, 0, 1}, "0-0-1"},
      {"", true, {}, "0"},
      {"00001", false, {}, nullptr},
      {"1-2-3-4-5", false, {}, nullptr},
      {"1--2", false, {}, nullptr},
      {"-1", false, {}, nullptr},
      {"1-", false, {}, nullptr},
      {"12g4", false, {}, nullptr},
  };
  for (const Case& c : kCases) {
    UINT8 lun[8];
    // A pattern instead of zeros shows two things: a refused text writes nothing, and a short one
    // really clears the bytes it doesn't name.
    std::memset(lun, 0xEE, sizeof lun);
    EXPECT_EQ(IscsiLunFromString(c.in, lun) == EFI_SUCCESS, c.ok) << c.in;
    if (!c.ok) {
      EXPECT_EQ(lun[0], 0xEE) << "nothing written for " << c.in;
      continue;
    }
    EXPECT_EQ(Hex(lun, 8), Hex(c.lun, 8)) << c.in;
    CHAR16 text[ISCSI_LUN_TEXT_SIZE];
    IscsiLunToText(lun, text);
    EXPECT_EQ(Narrow(text), c.back);
  }
  // The longest LUN text, 19 characters and a NUL, has to fit the buffer size the header declares.
  const UINT8 widest[8] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
  CHAR16 text[ISCSI_LUN_TEXT_SIZE];
  IscsiLunToText(widest, text);
  EXPECT_EQ(Narrow(text), "FFFF-FFFF-FFFF-FFFF");

  // The first byte is below 0x10 on purpose: unlike a LUN group, an ISID byte keeps its leading
  // zero.
  const UINT8 isid[6] = {0x0a, 0xbb, 0xcc, 0xdd, 0xee, 0xff};
  CHAR16 isidText[ISCSI_ISID_TEXT_SIZE];
  IscsiIsidToText(isidText, isid);
  EXPECT_EQ(Narrow(isidText), "0ABBCCDDEEFF");
  CHAR16 ipText[ISCSI_IPV4_TEXT_SIZE];
  // The longest IPv4 text, 15 characters, against the declared buffer size.
  const UINT8 ip[4] = {255, 255, 255, 255};
  IscsiIpv4ToText(ip, ipText);
  EXPECT_EQ(Narrow(ipText), "255.255.255.255");

  // A mask whose ones aren't contiguous from the top gives 0, the same result as the empty mask,
  // so callers can't tell the two apart.
  const std::pair<std::array<UINT8, 4>, int> kMasks[] = {{{0, 0, 0, 0}, 0},         {{255, 255, 255, 0}, 24},
                                                         {{255, 255, 255, 255}, 32}, {{128, 0, 0, 0}, 1},
                                                         {{255, 0, 255, 0}, 0},      {{0, 0, 0, 255}, 0}};
  for (const auto& [mask, prefix] : kMasks) EXPECT_EQ(IscsiNetmaskPrefix(mask.data()), prefix) << Hex(mask.data(), 4);
}

TEST_F(IscsiPieces, RootPathFromDhcp) {
  struct Case {
    const char* path;
    EFI_STATUS status;
    const char* target;
    UINT16 port;
    UINT8 lun1;
  };
  const std::string longName = "iqn.x:" + std::string(218, 'a');  // 224 characters
  // The fields are server, protocol, port, LUN and target name. Empty protocol, port and LUN are
  // allowed, and the port then is 3260. The name takes the rest, colons included. Protocol 66
  // catches a check of the first digit alone, and port 4294967296 one that wraps to 0 in 32 bits.
  // "4752-3" puts 0x52 into byte 1.
  const Case kCases[] = {
      {"iscsi:192.168.0.1::3261:0:iqn.2004-01.com.example:disk", EFI_SUCCESS, "iqn.2004-01.com.example:disk", 3261, 0},
      {"iscsi:10.77.0.1:6::1:IQN.2026-12.Test:a:b", EFI_SUCCESS, "iqn.2026-12.test:a:b", 3260, 1},
      {"iscsi:10.77.0.1:::4752-3:iqn.x", EFI_SUCCESS, "iqn.x", 3260, 0x52},
      {"iscsi:192.168.0.1:17:3260:0:iqn.x", EFI_INVALID_PARAMETER, nullptr, 0, 0},
      {"iscsi:192.168.0.1:66:3260:0:iqn.x", EFI_INVALID_PARAMETER, nullptr, 0, 0},
      {"iscsi::6:3260:0:iqn.x", EFI_INVALID_PARAMETER, nullptr, 0, 0},
      {"iscsi:192.168.0.1:6:3260:0:", EFI_INVALID_PARAMETER, nullptr, 0, 0},
      {"iscsi:192.168.0.1:6:3260:0", EFI_INVALID_PARAMETER, nullptr, 0, 0},
      {"iscsi:192.168.0.1:6:3260:00001:iqn.x", EFI_INVALID_PARAMETER, nullptr, 0, 0},
      {"iscsi:192.168.0.1:6:65536:0:iqn.x", EFI_INVALID_PARAMETER, nullptr, 0, 0},
      {"iscsi:192.168.0.1:6:4294967296:0:iqn.x", EFI_INVALID_PARAMETER, nullptr, 0, 0},
      {"iscsi:192.168.0.x:6:3260:0:iqn.x", EFI_INVALID_PARAMETER, nullptr, 0, 0},
      {"iscsi:192.168.0.1:6:3260:0:eui.02004567A425678D", EFI_PROTOCOL_ERROR, nullptr, 0, 0},
      {"iscsi:", EFI_NOT_FOUND, nullptr, 0, 0},
      {"iscs", EFI_NOT_FOUND, nullptr, 0, 0},
      {"nfs:10.0.0.1:/root", EFI_NOT_FOUND, nullptr, 0, 0},
  };
  for (const Case& c : kCases) {
    IscsiSessionConfigRecord config{};
    // A pattern in each byte makes any write visible. A refused path must leave the whole record
    // as it was, even if the error sits in its last field.
    std::memset(&config, 0x5a, sizeof config);
    const IscsiSessionConfigRecord before = config;
    EXPECT_EQ(IscsiRootPathApply(c.path, std::strlen(c.path), &config), c.status) << c.path;
    if (c.status != EFI_SUCCESS) {
      EXPECT_EQ(std::memcmp(&config, &before, sizeof config), 0) << "settings changed by " << c.path;
      continue;
    }
    // The record was full of 0x5a, so this also checks that the name was terminated.
    EXPECT_STREQ(config.TargetName, c.target);
    EXPECT_EQ(UINT16(config.TargetPort), c.port) << c.path;
    EXPECT_EQ(config.BootLun[1], c.lun1) << c.path;
    EXPECT_EQ(config.Enabled, 0x5a) << "only target fields change";
  }
  // The longest name that fits, and one more character.
  for (const size_t extra : {0, 1}) {
    // The field keeps one byte for the NUL, so ISCSI_NAME_MAX_SIZE - 1 characters are the longest
    // name, and extra adds the one too many.
    const std::string name = longName.substr(0, ISCSI_NAME_MAX_SIZE - 1 + extra);
    // The four colons leave protocol, port and LUN empty, so the name's length alone decides the
    // result.
    const std::string path = "iscsi:10.0.0.1::::" + name;
    IscsiSessionConfigRecord config{};
    EXPECT_EQ(IscsiRootPathApply(path.data(), path.size(), &config), extra ? EFI_INVALID_PARAMETER : EFI_SUCCESS);
    if (!extra) {
      EXPECT_EQ(std::string(config.TargetName), name);
    }
  }
}

// Variables of the machine under test, read and written as the driver does.
std::vector<uint8_t> GetVar(const CHAR16* name, const EFI_GUID& guid, EFI_STATUS* status = nullptr) {
  // Large enough for the variables used here. A read that fails returns an empty vector, so a
  // caller who must tell a missing variable passes status.
  std::vector<uint8_t> data(4096);
  UINTN size = data.size();
  const EFI_STATUS s = emu::SystemTable()->RuntimeServices->GetVariable(const_cast<CHAR16*>(name),
                                                                        const_cast<EFI_GUID*>(&guid), nullptr, &size, data.data());
  if (status) *status = s;
  data.resize(s == EFI_SUCCESS ? size : 0);
  return data;
}
void SetVar(const CHAR16* name, const EFI_GUID& guid, const std::vector<uint8_t>& data) {
  // A failed ASSERT leaves just this helper; the calling test is marked failed but runs on.
  ASSERT_EQ(emu::SystemTable()->RuntimeServices->SetVariable(
                const_cast<CHAR16*>(name), const_cast<EFI_GUID*>(&guid),
                EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS, data.size(), const_cast<uint8_t*>(data.data())),
            EFI_SUCCESS);
}

std::vector<uint8_t> ListEntry(const emu::net::Mac& mac, uint16_t vlan = 0) {
  // One entry of the device list is 35 bytes: the MAC at the start, 6 at offset 32, and the VLAN
  // little-endian at 33 and 34.
  std::vector<uint8_t> e(35, 0);
  std::memcpy(e.data(), mac.data(), 6);
  e[32] = 6;
  e[33] = uint8_t(vlan);
  e[34] = uint8_t(vlan >> 8);
  return e;
}

TEST_F(IscsiPieces, DeviceListForgetsNicsThatAreGone) {
  const emu::net::Mac a{0x52, 0x54, 0, 0, 0, 0xa}, b{0x52, 0x54, 0, 0, 0, 0xb}, gone{0x52, 0x54, 0, 0, 0, 0xc};
  // Indexes matter below: 0 and 1 belong to the NICs that will be present, 2 to the one that is
  // gone, and 3 is the first MAC on VLAN 7, written as a suffix.
  const std::u16string names[] = {u"52-54-00-00-00-0A", u"52-54-00-00-00-0B", u"52-54-00-00-00-0C",
                                  u"52-54-00-00-00-0A\\0007"};
  const std::vector<uint8_t> session(sizeof(IscsiSessionConfigRecord), 1), auth(sizeof(IscsiAuthConfigRecord), 2);
  // Writes both variables for each of the four names, undoing what the previous case deleted.
  auto configureAll = [&] {
    for (const auto& n : names) {
      SetVar(reinterpret_cast<const CHAR16*>(n.c_str()), EFI_ISCSI_INITIATOR_NAME_PROTOCOL_GUID, session);
      SetVar(reinterpret_cast<const CHAR16*>(n.c_str()), ISCSI_AUTH_VARIABLE_GUID, auth);
    }
  };
  // Tells whether a NIC's settings survived, and fails if just one of its two variables did.
  auto kept = [&](size_t i) {
    EFI_STATUS s1, s2;
    GetVar(reinterpret_cast<const CHAR16*>(names[i].c_str()), EFI_ISCSI_INITIATOR_NAME_PROTOCOL_GUID, &s1);
    GetVar(reinterpret_cast<const CHAR16*>(names[i].c_str()), ISCSI_AUTH_VARIABLE_GUID, &s2);
    EXPECT_EQ(s1, s2) << "the two variables of a NIC go together";
    return s1 == EFI_SUCCESS;
  };
  // The count is passed separately from the entries, so a case can claim more than it stores.
  auto list = [](std::initializer_list<std::vector<uint8_t>> entries, uint8_t count) {
    std::vector<uint8_t> l{count};
    for (const auto& e : entries) l.insert(l.end(), e.begin(), e.end());
    return l;
  };
  configureAll();
  SetVar(ISCSI_DEVICE_LIST_NAME, ISCSI_CONFIG_FORMSET_GUID, list({ListEntry(gone)}, 1));
  // Without any managed-network service nothing is known to be gone.
  EXPECT_EQ(IscsiDeviceListReconcile(nullptr), EFI_NOT_FOUND);
  EXPECT_TRUE(kept(2));
  // The list has to survive too: it is the record of which NICs were known, and a later run needs
  // it to find the ones that left.
  EXPECT_EQ(GetVar(ISCSI_DEVICE_LIST_NAME, ISCSI_CONFIG_FORMSET_GUID), list({ListEntry(gone)}, 1));

  // Created after the first check, which needs a machine without any network service. From here
  // both NICs are present for the rest of the test.
  emu::net::MemoryWire wire;
  emu::net::NicConfig ca, cb;
  ca.mac = a;
  cb.mac = b;
  emu::net::Nic nicA(ca, &wire), nicB(cb, &wire);
  emu::net::ManagedNetworkService mnpA(nicA.Handle(), nicA.Snp()), mnpB(nicB.Handle(), nicB.Snp());
  struct Case {
    const char* what;
    std::vector<uint8_t> before;
    bool goneKept, vlanKept;
  };
  // Settings go only if a NIC is on the old list and no longer present. In the first case the VLAN
  // 7 settings stay because that NIC isn't listed; in the second they go, while the unlisted third
  // NIC keeps its own.
  const Case kCases[] = {
      {"a NIC gone between two present ones", list({ListEntry(b), ListEntry(gone), ListEntry(a)}, 3), false, true},
      {"the same MAC on another VLAN is another NIC", list({ListEntry(a, 7), ListEntry(b)}, 2), true, false},
      {"no list yet", {}, true, true},
      {"a count beyond the entries is not trusted", list({ListEntry(gone)}, 40), true, true},
      {"an empty variable", list({}, 0), true, true},
  };
  for (const Case& c : kCases) {
    configureAll();
    if (c.before.empty()) {
      // Size 0 deletes the variable. The status isn't checked, as there may be nothing to delete.
      emu::SystemTable()->RuntimeServices->SetVariable(const_cast<CHAR16*>(ISCSI_DEVICE_LIST_NAME),
                                                       const_cast<EFI_GUID*>(&ISCSI_CONFIG_FORMSET_GUID), 0, 0, nullptr);
    } else {
      SetVar(ISCSI_DEVICE_LIST_NAME, ISCSI_CONFIG_FORMSET_GUID, c.before);
    }
    EXPECT_EQ(IscsiDeviceListReconcile(nullptr), EFI_SUCCESS) << c.what;
    EXPECT_TRUE(kept(0) && kept(1)) << c.what;
    EXPECT_EQ(kept(2), c.goneKept) << c.what;
    EXPECT_EQ(kept(3), c.vlanKept) << c.what;
    const std::vector<uint8_t> after = GetVar(ISCSI_DEVICE_LIST_NAME, ISCSI_CONFIG_FORMSET_GUID);
    // The NICs' order in the new list isn't part of the contract, so both are accepted. Whatever
    // the old list held, the new one is complete.
    EXPECT_TRUE(after == list({ListEntry(a), ListEntry(b)}, 2) || after == list({ListEntry(b), ListEntry(a)}, 2))
        << c.what << ": the list holds the present NICs";
  }
}

// The security stage's checks on one final response, from a given step.
struct ChapRun {
  IscsiSession session{};
  IscsiConnection connection{};
  // type is 0 for no CHAP, 1 for one-way and 2 for mutual. The cases below use step 0 for the
  // answer on AuthMethod, 2 for the target's challenge and 4 for its own response. connection
  // points at the session member, so a copied ChapRun would still refer to the original's session.
  ChapRun(UINT8 type, UINT8 step) {
    IscsiSessionSetDefaults(&session, FALSE);
    session.AuthConfig.CHAPType = type;
    std::strcpy(session.AuthConfig.CHAPSecret, "initiator-secret");
    std::strcpy(session.AuthConfig.ReverseCHAPSecret, "target-secret1");
    connection.Session = &session;
    connection.AuthStep = step;
  }
  EFI_STATUS Check(const std::string& keys) {
    std::vector<char> buf(keys.begin(), keys.end());
    IscsiKeyValueList* list = IscsiTextKeysParse(buf.data(), UINT32(buf.size()));
    // A parse failure gets a status that no case expects, so it can't be taken for a refusal by
    // the CHAP check.
    if (list == nullptr) return EFI_OUT_OF_RESOURCES;
    const EFI_STATUS s = IscsiChapCheck(&connection, list);
    IscsiTextKeysFree(list);
    return s;
  }
};

TEST_F(IscsiPieces, ChapResponseChecks) {
  // 32 hex digits are 16 bytes. The huge one below has 2050 digits, 1025 bytes, one more than the
  // limit of 1024.
  const std::string challenge = "0x" + std::string(32, 'A');
  const std::string huge = "0x" + std::string(2 * 1025, 'B');
  struct Case {
    const char* what;
    UINT8 type, step;
    std::string keys;
    EFI_STATUS status;
  };
  const Case kCases[] = {
      {"no CHAP, target wants CHAP", 0, 0, Keys({{"TargetPortalGroupTag", "1"}, {"AuthMethod", "CHAP"}}), EFI_PROTOCOL_ERROR},
      {"CHAP, target wants none", 1, 0, Keys({{"TargetPortalGroupTag", "1"}, {"AuthMethod", "None"}}), EFI_PROTOCOL_ERROR},
      {"no portal group tag", 1, 0, Keys({{"AuthMethod", "CHAP"}}), EFI_PROTOCOL_ERROR},
      {"CHAP agreed", 1, 0, Keys({{"TargetPortalGroupTag", "1"}, {"AuthMethod", "CHAP"}}), EFI_SUCCESS},
      {"CHAP_A 7", 1, 2, Keys({{"CHAP_A", "7"}, {"CHAP_I", "1"}, {"CHAP_C", challenge.c_str()}}), EFI_PROTOCOL_ERROR},
      {"CHAP_A 5,7", 1, 2, Keys({{"CHAP_A", "5,7"}, {"CHAP_I", "1"}, {"CHAP_C", challenge.c_str()}}), EFI_SUCCESS},
      {"no CHAP_I", 1, 2, Keys({{"CHAP_A", "5"}, {"CHAP_C", challenge.c_str()}}), EFI_PROTOCOL_ERROR},
      {"no CHAP_C", 1, 2, Keys({{"CHAP_A", "5"}, {"CHAP_I", "1"}}), EFI_PROTOCOL_ERROR},
      {"CHAP_C over 1024 bytes", 1, 2, Keys({{"CHAP_A", "5"}, {"CHAP_I", "1"}, {"CHAP_C", huge.c_str()}}), EFI_PROTOCOL_ERROR},
      {"CHAP_C empty", 1, 2, Keys({{"CHAP_A", "5"}, {"CHAP_I", "1"}, {"CHAP_C", "0x"}}), EFI_PROTOCOL_ERROR},
  };
  for (const Case& c : kCases) {
    // A fresh session for each case, so no stored challenge carries over to the next.
    ChapRun run(c.type, c.step);
    EXPECT_EQ(run.Check(c.keys), c.status) << c.what;
  }

  // Mutual: the target's CHAP_R over our challenge with the reverse secret.
  ChapRun run(2, 4);
  // Our challenge and identifier are set by hand, so that the test can compute the answer a target
  // knowing the reverse secret would send.
  for (int i = 0; i < 16; ++i) run.session.Chap.OutChallenge[i] = UINT8(0x30 + i);
  run.session.Chap.OutChallengeLength = 16;
  run.session.Chap.OutIdentifier = 9;
  UINT8 right[16];
  ASSERT_EQ(IscsiChapResponse(9, "target-secret1", 14, run.session.Chap.OutChallenge, 16, right), EFI_SUCCESS);
  // The length is a parameter so that a response can be made too short or too long.
  auto answer = [&](const UINT8* r, size_t n) {
    std::string hex = "0x" + Hex(r, n);
    return Keys({{"CHAP_N", "any-name"}, {"CHAP_R", hex.c_str()}});
  };
  EXPECT_EQ(run.Check(answer(right, 16)), EFI_SUCCESS);
  UINT8 flipped[16];
  std::memcpy(flipped, right, 16);
  // One changed bit leaves a well-formed but wrong response, which is a security violation; a
  // response of the wrong size is a protocol error.
  flipped[7] ^= 0x10;
  EXPECT_EQ(run.Check(answer(flipped, 16)), EFI_SECURITY_VIOLATION);
  EXPECT_EQ(run.Check(answer(right, 15)), EFI_PROTOCOL_ERROR);  // a CHAP_R not of 16 bytes
  const UINT8 longer[17] = {};
  EXPECT_EQ(run.Check(answer(longer, 17)), EFI_PROTOCOL_ERROR);
  // The response that passed above now fails, because nine characters are below the 12 required of
  // a secret.
  std::strcpy(run.session.AuthConfig.ReverseCHAPSecret, "short-rev");
  EXPECT_EQ(run.Check(answer(right, 16)), EFI_PROTOCOL_ERROR);

  // A target presenting our own last challenge as its own wants us to answer for it.
  ChapRun reflect(2, 2);
  for (int i = 0; i < 16; ++i) reflect.session.Chap.OutChallenge[i] = UINT8(0xA0 + i);
  reflect.session.Chap.OutChallengeLength = 16;
  // The challenge is well formed and would otherwise be answered; its equality with ours is what
  // makes it a violation.
  const std::string ours = "0x" + Hex(reflect.session.Chap.OutChallenge, 16);
  EXPECT_EQ(reflect.Check(Keys({{"CHAP_A", "5"}, {"CHAP_I", "3"}, {"CHAP_C", ours.c_str()}})), EFI_SECURITY_VIOLATION);
}

// A platform generator whose bytes the test knows.
EFI_STATUS EFIAPI FixedRng(EFI_RNG_PROTOCOL*, EFI_RNG_ALGORITHM*, UINTN n, UINT8* out) {
  // The value depends on the position (5A, 5B, 58, 59 and so on), so shifted or repeated bytes
  // would show.
  for (UINTN i = 0; i < n; ++i) out[i] = UINT8(0x5A ^ i);
  return EFI_SUCCESS;
}

TEST_F(IscsiPieces, ChallengesComeFromThePlatformGenerator) {
  // The first member, GetInfo, is null, so the code under test has to manage with GetRNG alone.
  EFI_RNG_PROTOCOL rng = {nullptr, FixedRng};
  EFI_HANDLE h = nullptr;
  ASSERT_EQ(emu::BootServices()->InstallProtocolInterface(&h, &EFI_RNG_PROTOCOL_GUID, EFI_NATIVE_INTERFACE, &rng),
            EFI_SUCCESS);
  UINT8 bytes[16];
  ASSERT_EQ(ChapRandomBytes(bytes, sizeof bytes), EFI_SUCCESS);
  // An exact match shows that the generator's bytes are passed on unmixed.
  for (int i = 0; i < 16; ++i) EXPECT_EQ(bytes[i], UINT8(0x5A ^ i));
  // rng is a local of this test, so it must leave the handle database before the function returns.
  emu::BootServices()->UninstallProtocolInterface(h, &EFI_RNG_PROTOCOL_GUID, &rng);
}

// Sessions as Start leaves them, for the boot firmware table.
struct IbftSessions {
  // nics points into sessions. Both vectors get their final size in the constructor; growing
  // sessions or copying the struct would leave those pointers on the old elements.
  std::vector<IscsiSession> sessions;
  std::vector<IbftNic> nics;
  explicit IbftSessions(size_t n) : sessions(n), nics(n) {
    for (size_t i = 0; i < n; ++i) {
      IscsiSession& s = sessions[i];
      // Zeroes the whole session, so the texts filled without a terminator in a later test still
      // end in a NUL.
      std::memset(static_cast<void*>(&s), 0, sizeof s);
      std::strcpy(s.InitiatorName, "iqn.2026-12.test:initiator");
      s.InitiatorNameSize = std::strlen(s.InitiatorName) + 1;
      // Address, port, LUN, target name and MAC all vary with i, so a table that mixes up two NICs
      // can't match.
      const UINT8 local[4] = {192, 168, 7, UINT8(10 + i)}, mask[4] = {255, 255, 255, 0}, gw[4] = {192, 168, 7, 1},
                  target[4] = {192, 168, 7, 200};
      std::memcpy(s.Config.LocalIp, local, 4);
      std::memcpy(s.Config.SubnetMask, mask, 4);
      std::memcpy(s.Config.Gateway, gw, 4);
      std::memcpy(s.Config.TargetIp, target, 4);
      s.Config.TargetPort = UINT16(3260 + i);
      s.Config.BootLun[1] = UINT8(i + 1);
      std::snprintf(s.Config.TargetName, sizeof s.Config.TargetName, "iqn.2026-12.test:disk%zu", i);
      nics[i].Session = &s;
      for (int b = 0; b < 6; ++b) nics[i].Mac[b] = UINT8(0x50 + b + i);
    }
  }
};

// Both fill their fields to the last byte and have no terminator.
const UINT8 kOemId[6] = {'O', 'E', 'M', 'I', 'D', '1'}, kOemTable[8] = {'T', 'A', 'B', 'L', 'E', 'I', 'D', '8'};

TEST_F(IscsiPieces, BootFirmwareTableLayout) {
  struct Case {
    size_t nics;
    unsigned control;
    std::vector<std::pair<unsigned, unsigned>> offsets;
  };
  // Each NIC takes 160 bytes, its target structure 104 after its own: 152 and 256, then 312 and
  // 416. The control structure has room for two NICs, the unused pair being zero; a third adds two
  // 2-byte offsets, so its length grows from 18 to 22.
  const Case kCases[] = {
      {1, 18, {{152, 256}, {0, 0}}},
      {2, 18, {{152, 256}, {312, 416}}},
      {3, 22, {{152, 256}, {312, 416}, {472, 576}}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.nics);
    IbftSessions s(c.nics);
    std::vector<uint8_t> table(ISCSI_IBFT_SIZE);
    // The return value is the number of NICs that went into the table.
    EXPECT_EQ(IbftFill(table.data(), kOemId, kOemTable, s.nics.data(), c.nics), c.nics);
    const iscsi_testing::IbftFields f = iscsi_testing::DecodeIbft(table);
    ASSERT_EQ(f.error, "");
    EXPECT_EQ(f.controlLength, c.control);
    EXPECT_EQ(f.initiatorOffset, 72u);
    EXPECT_EQ(f.offsets, c.offsets);
    EXPECT_EQ(f.oemId, "OEMID1");
    EXPECT_EQ(f.oemTableId, "TABLEID8");
    EXPECT_EQ(f.initiatorName, "iqn.2026-12.test:initiator");
    // The first string ends the table.
    EXPECT_EQ(table[70 + 72] | table[71 + 72] << 8, 26);
    // Inside the initiator structure at 72, the name's length is at 70 and its offset at 72, both
    // little-endian. Strings are placed from the end downward: offset 2021 plus 26 characters and
    // a NUL is 2048.
    EXPECT_EQ((table[72 + 72] | table[73 + 72] << 8) + 26 + 1, 2048);
  }
}

TEST_F(IscsiPieces, BootFirmwareTableFields) {
  IbftSessions s(3);
  // NIC 0: static, one-way CHAP, on VLAN 100 behind PCI 01:03.2.
  s.sessions[0].AuthConfig = {1, "one-way-user", "one-way-secret", "unused-name", "unused-secret"};
  s.nics[0].VlanId = 100;
  // Bus 1, device 3, function 2 give 0x100 + 0x18 + 2 = 0x11A, the value expected below.
  s.nics[0].PciLocation = 1 << 8 | 3 << 3 | 2;
  // NIC 1: from DHCP, mutual CHAP.
  IscsiSession& d = s.sessions[1];
  d.Config.InitiatorInfoFromDhcp = 1;
  const UINT8 dns1[4] = {10, 0, 0, 53}, dns2[4] = {10, 0, 0, 54}, server[4] = {10, 0, 0, 1}, mask[4] = {255, 255, 240, 0};
  std::memcpy(d.PrimaryDns, dns1, 4);
  std::memcpy(d.SecondaryDns, dns2, 4);
  std::memcpy(d.DhcpServer, server, 4);
  std::memcpy(d.Config.SubnetMask, mask, 4);
  d.AuthConfig = {2, "mutual-user", "mutual-secret1", "target-user", "target-secret1"};
  std::vector<uint8_t> table(ISCSI_IBFT_SIZE);
  ASSERT_EQ(IbftFill(table.data(), kOemId, kOemTable, s.nics.data(), 3), 3u);
  const iscsi_testing::IbftFields f = iscsi_testing::DecodeIbft(table);
  ASSERT_EQ(f.error, "");
  // ASSERT rather than EXPECT, because the loop below indexes both vectors up to 2.
  ASSERT_EQ(f.nics.size(), 3u);
  ASSERT_EQ(f.targets.size(), 3u);
  struct Expect {
    const char *ip, *dns1, *dhcp;
    int prefix, origin, vlan;
    unsigned pci;
    int chap;
    const char *name, *secret, *rname, *rsecret;
  };
  const Expect kExpect[] = {
      {"192.168.7.10", "0.0.0.0", "0.0.0.0", 24, 1, 100, 0x11A, 1, "one-way-user", "one-way-secret", "", ""},
      {"192.168.7.11", "10.0.0.53", "10.0.0.1", 20, 3, 0, 0, 2, "mutual-user", "mutual-secret1", "target-user",
       "target-secret1"},
      {"192.168.7.12", "0.0.0.0", "0.0.0.0", 24, 1, 0, 0, 0, "", "", "", ""},
  };
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    const auto& n = f.nics[size_t(i)];
    const auto& t = f.targets[size_t(i)];
    const Expect& e = kExpect[i];
    EXPECT_EQ(n.index, i);
    EXPECT_EQ(n.ip, e.ip);
    EXPECT_EQ(n.gateway, "192.168.7.1");
    EXPECT_EQ(n.dns1, e.dns1);
    EXPECT_EQ(n.dhcp, e.dhcp);
    EXPECT_EQ(n.prefix, e.prefix);
    EXPECT_EQ(n.origin, e.origin);
    EXPECT_EQ(n.vlan, e.vlan);
    EXPECT_EQ(n.pci, e.pci);
    char mac[18];
    std::snprintf(mac, sizeof mac, "%02x:%02x:%02x:%02x:%02x:%02x", 0x50 + i, 0x51 + i, 0x52 + i, 0x53 + i, 0x54 + i, 0x55 + i);
    EXPECT_EQ(n.mac, mac);
    EXPECT_EQ(t.index, i);
    // Each target must refer to the NIC it is reached through, not just sit at the same position.
    EXPECT_EQ(t.nic, i);
    EXPECT_EQ(t.ip, "192.168.7.200");
    EXPECT_EQ(t.port, 3260 + i);
    EXPECT_EQ(t.lun[1], i + 1);
    EXPECT_EQ(t.chapType, e.chap);
    EXPECT_EQ(t.name, "iqn.2026-12.test:disk" + std::to_string(i));
    EXPECT_EQ(t.chapName, e.name);
    EXPECT_EQ(t.chapSecret, e.secret);
    EXPECT_EQ(t.reverseName, e.rname);
    EXPECT_EQ(t.reverseSecret, e.rsecret);
  }
  EXPECT_EQ(f.nics[1].dns2, "10.0.0.54");
}

TEST_F(IscsiPieces, BootFirmwareTableLeavesOutNicsThatDoNotFit) {
  // Twelve NICs with the longest names and CHAP texts: structures grow upward and strings
  // downward in the same 2048 bytes.
  IbftSessions s(12);
  // Each text is one byte short of its field, so the NUL from the zeroed session still ends it.
  for (IscsiSession& x : s.sessions) {
    std::memset(x.Config.TargetName, 'n', ISCSI_NAME_MAX_SIZE - 1);
    x.AuthConfig.CHAPType = 2;
    std::memset(x.AuthConfig.CHAPName, 'c', ISCSI_CHAP_NAME_SIZE - 1);
    std::memset(x.AuthConfig.CHAPSecret, 's', ISCSI_CHAP_SECRET_SIZE - 1);
    std::memset(x.AuthConfig.ReverseCHAPName, 'r', ISCSI_CHAP_NAME_SIZE - 1);
    std::memset(x.AuthConfig.ReverseCHAPSecret, 'q', ISCSI_CHAP_SECRET_SIZE - 1);
  }
  // Twice the table's size: the second half is a guard whose 0xEE bytes must survive.
  std::vector<uint8_t> buffer(2 * ISCSI_IBFT_SIZE, 0xEE);
  const UINTN filled = IbftFill(buffer.data(), kOemId, kOemTable, s.nics.data(), 12);
  EXPECT_GE(filled, 1u);
  // Not all twelve may be reported: with at least one left out, the case of a full table has
  // really been reached.
  EXPECT_LT(filled, 12u);
  for (size_t i = ISCSI_IBFT_SIZE; i < buffer.size(); ++i) ASSERT_EQ(buffer[i], 0xEE) << "written past the table at " << i;
  // The decoder gets the table alone, without the guard half.
  buffer.resize(ISCSI_IBFT_SIZE);
  const iscsi_testing::IbftFields f = iscsi_testing::DecodeIbft(buffer);
  ASSERT_EQ(f.error, "");
  // The reported count has to match what a reader finds, so a NIC that didn't fit leaves no
  // half-built target behind.
  ASSERT_EQ(f.targets.size(), filled);
  for (const auto& t : f.targets) {
    // Complete texts show that the rising structures and the falling strings didn't overwrite each
    // other.
    EXPECT_EQ(t.name, std::string(ISCSI_NAME_MAX_SIZE - 1, 'n'));
    EXPECT_EQ(t.reverseSecret, std::string(ISCSI_CHAP_SECRET_SIZE - 1, 'q'));
  }
}

}  // namespace
