// The texts a contact code's statement or binding field may arrive as, with
// what its one reader makes of each: the phrase library's field decoders and
// the engine's code reader are both held to this table.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corvane/base64.hpp"
#include "corvane/errors.hpp"
#include "corvane/secret.hpp"

namespace qen::test_support {

struct ProofFieldCase {
  std::string what;
  std::string text;
  // Nothing when the text reads as the bytes; else the decoder's code.
  std::optional<corvane::ProtoError> refusal;
};

// The cases for a field of `bytes` (at least six of them).
inline std::vector<ProofFieldCase> proof_field_cases(corvane::ByteView bytes) {
  using corvane::ProtoError;
  const std::string field = corvane::encode_base64url(bytes, corvane::Base64Padding::Unpadded);
  const std::string padded = corvane::encode_base64url(bytes, corvane::Base64Padding::Padded);
  const std::string head = field.substr(0, field.size() / 2);
  const std::string tail = field.substr(field.size() / 2);
  const corvane::Bytes shorter(bytes.begin(), bytes.end() - 1);
  corvane::Bytes longer(bytes.begin(), bytes.end());
  longer.push_back(0);
  std::vector<ProofFieldCase> cases = {
      {"canonical", field, std::nullopt},
      {"padded", padded, std::nullopt},
      {"two plain =", field + "==", std::nullopt},
      {"%3D padding", field + "%3D", std::nullopt},
      {"%3d%3D padding", field + "%3d%3D", std::nullopt},
      {"white space around", " \t" + field + "\t ", std::nullopt},
      {"white space after the padding", field + "%3D ", std::nullopt},
      {"%3D inside", head + "%3D" + tail, ProtoError::BadFormat},
      {"= inside", head + "=" + tail, ProtoError::BadFormat},
      {"white space inside", head + " " + tail, ProtoError::BadFormat},
      {"standard alphabet +", "+" + field.substr(1), ProtoError::BadFormat},
      {"standard alphabet /", "/" + field.substr(1), ProtoError::BadFormat},
      {"length 1 modulo 4", field.substr(0, (field.size() - 1) / 4 * 4 + 1), ProtoError::BadFormat},
      {"another percent escape", field + "%3E", ProtoError::BadFormat},
      {"one byte short", corvane::encode_base64url(shorter, corvane::Base64Padding::Unpadded), ProtoError::WrongLength},
      {"one byte over", corvane::encode_base64url(longer, corvane::Base64Padding::Unpadded), ProtoError::WrongLength},
      {"empty", "", ProtoError::WrongLength},
  };
  // A last symbol that carries bits of no byte reads only with those bits zero.
  if (field.size() % 4 != 0) {
    static constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string unused_bits = field;
    unused_bits.back() = kAlphabet[kAlphabet.find(field.back()) | 1];
    cases.push_back({"unused bits set", unused_bits, ProtoError::BadFormat});
  }
  return cases;
}

}  // namespace qen::test_support
