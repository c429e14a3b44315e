// A stand-in PCD_TOKEN_PPI for module tests: tokens by number with the configuration
// database's width rules (a setter of another width than the token's is refused with
// EFI_INVALID_PARAMETER and stores nothing; a getter returns the token's bytes, cut or
// zero-extended to its width), and every accepted or refused write recorded in order.
#pragma once

#include <cstdint>
#include <map>
#include <vector>

#include "emu/pei/PeiBench.h"
#include "support/uefi/ConfigDbToken.h"

namespace emu {

struct TokenWrite {
  UINTN Number;
  UINT32 Width;  // bytes; a boolean is 1
  UINT64 Value;
  bool operator==(const TokenWrite&) const = default;
};

class TokenRecorder {
 public:
  // Width in bytes (1 for booleans), default value.
  struct Token {
    UINT32 Width;
    UINT64 Value;
  };
  explicit TokenRecorder(std::map<UINTN, Token> Tokens);
  ~TokenRecorder();
  TokenRecorder(const TokenRecorder&) = delete;
  TokenRecorder& operator=(const TokenRecorder&) = delete;

  // Installs the PPI on the bench.
  EFI_STATUS Install(PeiBench& Bench);

  const std::vector<TokenWrite>& Writes() const { return writes_; }
  // Setter calls of the wrong width or for an unknown token.
  const std::vector<TokenWrite>& Refused() const { return refused_; }
  UINT64 Value(UINTN Number) const;

 private:
  struct Members;
  PCD_TOKEN_PPI ppi_{};
  EFI_PEI_PPI_DESCRIPTOR descriptor_{};
  std::map<UINTN, Token> tokens_;
  std::vector<TokenWrite> writes_;
  std::vector<TokenWrite> refused_;
};

}  // namespace emu
