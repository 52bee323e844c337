// A store-key protector that keeps the key as it is, for benchmarks and
// tests that open real stores and do not look at the key file.
#pragma once

#include <expected>
#include <string>

#include "qen/engine/store/key_protector.hpp"

namespace qen::test_support {

class PlainProtector final : public engine::KeyProtector {
 public:
  std::expected<corvane::Bytes, std::string> protect(corvane::ByteView key) override {
    return corvane::Bytes(key.begin(), key.end());
  }
  std::expected<corvane::SecretBytes, std::string> unprotect(corvane::ByteView key) override {
    return corvane::SecretBytes(key);
  }
};

}  // namespace qen::test_support
