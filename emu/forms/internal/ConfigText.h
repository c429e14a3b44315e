// Configuration strings of HII config routing: <ConfigHdr> GUID=..&NAME=..&PATH=.. followed by
// &KEY=VALUE pairs. Text is parsed into records with positions kept, so every routine can set
// Progress exactly; the rest of the routing code works on the records.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "uefi/Base.h"

namespace emu::forms {

// A <ConfigHdr> as found in a string. Any hex count is accepted (the all-zero placeholder
// headers callers use with BlockToConfig included); the decoded fields say what is usable.
struct ConfigHdr {
  size_t begin = 0;  // the 'G' of GUID=
  size_t end = 0;    // just past the PATH digits
  bool guidValid = false;  // exactly 32 digits
  EFI_GUID guid{};
  bool nameValid = false;  // a multiple of 4 digits
  std::u16string name;
  bool pathValid = false;  // an even count of digits
  std::vector<uint8_t> path;
};

// One &KEY=VALUE pair of a body.
struct ConfigPair {
  size_t amp = 0;  // the '&' before the key
  std::u16string_view key;
  std::u16string_view value;
  size_t valueBegin = 0;
};

// One <ConfigRequest>/<ConfigResp> of a multi string: its header and the pairs up to the next
// "&GUID=" or the end.
struct ConfigSection {
  ConfigHdr hdr;
  std::vector<ConfigPair> pairs;
  size_t end = 0;  // the '&' of the next "&GUID=", or the string's length
};

// Parses the header at pos. False when pos does not start a well-formed header.
bool ParseConfigHdr(std::u16string_view s, size_t pos, ConfigHdr* out);

// Splits a <MultiConfig...> string into sections. On a syntax error returns false with
// *errorAt at the most recent '&' before the fault (or 0 in the first pair).
bool ParseMultiConfig(std::u16string_view s, std::vector<ConfigSection>* out, size_t* errorAt);

// Hex text helpers: digits are lower case on output and either case on input.
bool IsHexDigit(char16_t c);
int HexValue(char16_t c);
bool ParseHexNumber(std::u16string_view digits, uint64_t* value);  // 1..16 digits
void AppendHexByte(std::u16string& out, uint8_t b);
void AppendHexNumber(std::u16string& out, uint64_t v);  // no leading zeros, "0" for zero

// GUID= NAME= PATH= text for a store; the path bytes end with the end node.
std::u16string BuildConfigHdr(const EFI_GUID& guid, std::u16string_view name, const uint8_t* path, size_t pathSize);

// BlockToConfig on a whole <ConfigRequest>. On success out holds the <ConfigResp> and
// *progress is the request's length; on failure *progress is where the standard puts Progress.
EFI_STATUS BlockToConfigText(std::u16string_view request, const uint8_t* block, size_t blockSize,
                             std::u16string* out, size_t* progress);

// ConfigToBlock on a <ConfigResp>. *blockSize is updated as the standard says: on success the
// largest index written, on EFI_BUFFER_TOO_SMALL the size needed.
EFI_STATUS ConfigToBlockText(std::u16string_view resp, uint8_t* block, size_t* blockSize, size_t* progress);

// A whole block as a response body without header or leading '&'
// ("OFFSET=0&WIDTH=n&VALUE=..."): what BrowserCallback hands out.
std::u16string BlockBody(const uint8_t* block, size_t size);

// GetAltConfig: picks the section of config whose GUID, NAME and PATH match (null: any) and
// whose ALTCFG equals altId (null: the section without ALTCFG); out is it as a <ConfigResp>.
EFI_STATUS AltConfigText(std::u16string_view config, const EFI_GUID* guid, const char16_t* name,
                         const uint8_t* path, size_t pathSize, const uint16_t* altId, std::u16string* out);

}  // namespace emu::forms
