/*
 * Checks the expression compiler byte for byte. Small helpers assemble the expected streams from
 * opcodes and GUIDs, one test pins the GUID encoding against literal bytes, and a table then runs
 * accepted and refused texts through CompileDepex in both flavors.
 */
#include "tools/fv/Depex.h"

#include <gtest/gtest.h>

#include "uefi/Pi/Section.h"

namespace fv {
namespace {

constexpr const char* kA = "11111111-2222-3333-4455-66778899aabb";
constexpr const char* kB = "a0a1a2a3-b0b1-c0c1-d0d1-d2d3d4d5d6d7";

std::vector<uint8_t> Op(uint8_t op) { return {op}; }
// An opcode followed by the GUID's 16 bytes. It uses ParseGuid and a memory copy, not the
// compiler, so the expected value does not come from the code under test.
std::vector<uint8_t> Guided(uint8_t op, const char* g) {
  EFI_GUID guid;
  EXPECT_TRUE(ParseGuid(g, &guid));
  std::vector<uint8_t> v{op};
  const uint8_t* p = reinterpret_cast<const uint8_t*>(&guid);
  v.insert(v.end(), p, p + 16);
  return v;
}
std::vector<uint8_t> Cat(std::initializer_list<std::vector<uint8_t>> parts) {
  std::vector<uint8_t> v;
  for (const auto& p : parts) v.insert(v.end(), p.begin(), p.end());
  return v;
}

TEST(Depex, GuidBytesAreInMemoryOrder) {
  std::vector<uint8_t> push = Guided(EFI_DEP_PUSH, kA);
  // The leading 2 is the PUSH opcode. These literals anchor Guided, on which the expected streams
  // of the next test rest.
  EXPECT_EQ(push, (std::vector<uint8_t>{2, 0x11, 0x11, 0x11, 0x11, 0x22, 0x22, 0x33, 0x33, 0x44, 0x55, 0x66, 0x77,
                                        0x88, 0x99, 0xaa, 0xbb}));
}

TEST(Depex, Encodings) {
  // gB is the one defined name; gUnknown in the table must therefore fail to resolve.
  GuidNames names{{"gB", {}}};
  ParseGuid(kB, &names["gB"]);
  std::string a = kA, b = kB;
  // An empty byte list can stand for refusal because an accepted stream holds at least END.
  struct Case {
    std::string text;
    DepexFlavor flavor;
    std::vector<uint8_t> bytes;  // empty: refused
  };
  auto pa = Guided(EFI_DEP_PUSH, kA), pb = Guided(EFI_DEP_PUSH, kB), end = Op(EFI_DEP_END);
  // "a AND gB OR TRUE" and its parenthesized twin differ only in operator order, which proves
  // precedence. "TRUE NOT" is accepted only as postfix. Among the refusals, "AND" lacks operands,
  // "TRUE TRUE" leaves two values, and BEFORE and SOR fail in the PEI flavor though the same forms
  // pass for DXE.
  const Case cases[] = {
      {"TRUE", DepexFlavor::Pei, Cat({Op(EFI_DEP_TRUE), end})},
      {"false end", DepexFlavor::Pei, Cat({Op(EFI_DEP_FALSE), end})},
      {"PUSH " + a, DepexFlavor::Pei, Cat({pa, end})},
      {"PUSH " + a + " AND PUSH gB", DepexFlavor::Pei, Cat({pa, pb, Op(EFI_DEP_AND), end})},
      {a + " OR NOT gB", DepexFlavor::Pei, Cat({pa, pb, Op(EFI_DEP_NOT), Op(EFI_DEP_OR), end})},
      {a + " AND gB OR TRUE", DepexFlavor::Pei, Cat({pa, pb, Op(EFI_DEP_AND), Op(EFI_DEP_TRUE), Op(EFI_DEP_OR), end})},
      {a + " AND (gB OR TRUE)", DepexFlavor::Pei, Cat({pa, pb, Op(EFI_DEP_TRUE), Op(EFI_DEP_OR), Op(EFI_DEP_AND), end})},
      {"PUSH " + a + " PUSH gB AND END", DepexFlavor::Pei, Cat({pa, pb, Op(EFI_DEP_AND), end})},
      {"TRUE NOT", DepexFlavor::Pei, Cat({Op(EFI_DEP_TRUE), Op(EFI_DEP_NOT), end})},
      {"BEFORE " + a, DepexFlavor::Dxe, Cat({Guided(EFI_DEP_BEFORE, kA), end})},
      {"AFTER gB END", DepexFlavor::Dxe, Cat({Guided(EFI_DEP_AFTER, kB), end})},
      {"SOR " + a, DepexFlavor::Dxe, Cat({Op(EFI_DEP_SOR), pa, end})},
      {"BEFORE " + a, DepexFlavor::Pei, {}},
      {"SOR TRUE", DepexFlavor::Pei, {}},
      {"", DepexFlavor::Pei, {}},
      {"AND", DepexFlavor::Pei, {}},
      {"TRUE TRUE", DepexFlavor::Pei, {}},
      {"TRUE END TRUE", DepexFlavor::Pei, {}},
      {"(TRUE", DepexFlavor::Pei, {}},
      {"PUSH gUnknown", DepexFlavor::Pei, {}},
      {"PUSH 1111-22", DepexFlavor::Pei, {}},
      {"TRUE SOR", DepexFlavor::Dxe, {}},
      {"BEFORE " + a + " AND TRUE", DepexFlavor::Dxe, {}},
  };
  for (const Case& c : cases) {
    // Names the failing expression, as all cases share the same assertions.
    SCOPED_TRACE(c.text);
    std::vector<uint8_t> out;
    std::string why;
    bool ok = CompileDepex(c.text, c.flavor, &names, &out, &why);
    EXPECT_EQ(ok, !c.bytes.empty()) << why;
    if (ok) {
      EXPECT_EQ(out, c.bytes);
    }
  }
}

}  // namespace
}  // namespace fv
