// A keyring in memory, for the tests of data protection and the fuzz target of
// the store key's protected form. Not thread-safe; one test owns one.
#pragma once

#include <algorithm>
#include <array>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/data_protection.hpp"

namespace qen::test_support {

// `on_add` lets a test act as a second process that adds its own key at the
// same moment; `failure` makes every call fail with that detail, as a keyring
// of `failure_kind` does (one that refuses, is locked, or is not there).
class FakeKeyring final : public platform::WrapKeyStore {
 public:
  using Error = platform::DataProtectionError;
  using Id = platform::WrapKeyId;
  static constexpr std::size_t kKeyBytes = platform::kWrapKeyBytes;

  std::map<Id, std::array<std::uint8_t, kKeyBytes>> keys;
  std::function<void()> on_add;
  std::optional<std::string> failure;
  Error::Kind failure_kind = Error::Kind::Keyring;

  std::expected<std::vector<Id>, Error> list_wrap_keys() override {
    if (failure) return std::unexpected(Error(failure_kind, *failure));
    std::vector<Id> ids;
    for (const auto& [id, key] : keys) ids.push_back(id);
    std::reverse(ids.begin(), ids.end());  // callers must not rely on any order
    return ids;
  }
  std::expected<bool, Error> read_wrap_key(Id id, std::span<std::uint8_t, kKeyBytes> out) override {
    if (failure) return std::unexpected(Error(failure_kind, *failure));
    auto it = keys.find(id);
    if (it == keys.end()) return false;
    std::copy(it->second.begin(), it->second.end(), out.begin());
    return true;
  }
  std::expected<void, Error> add_wrap_key(Id id, std::span<const std::uint8_t, kKeyBytes> key) override {
    if (failure) return std::unexpected(Error(failure_kind, *failure));
    if (on_add) on_add();
    std::copy(key.begin(), key.end(), keys[id].begin());
    return {};
  }
};

}  // namespace qen::test_support
