#include "qen/engine/store/key_protector.hpp"

#include "corvane/log.hpp"
#include "platform/data_protection.hpp"

namespace qen::engine {
namespace {

// The sentence the store shows names only what the user can do; the keyring's
// own words go to the log for whoever looks into a profile that will not open.
std::string failure(platform::StoreKeyStep step, const platform::DataProtectionError& error) {
  corvane::log::get("qen_teams_engine::store")
      .warn("the store key could not be {}: {}", step == platform::StoreKeyStep::Protect ? "protected" : "unlocked",
            error.text());
  return std::string(platform::store_key_failure_text(step, error));
}

class KeyringKeyProtector final : public KeyProtector {
 public:
  std::expected<corvane::Bytes, std::string> protect(corvane::ByteView key) override {
    auto r = platform::protect(key, platform::kStoreKeyEntropy, platform::keyring_wrap_keys());
    if (!r) return std::unexpected(failure(platform::StoreKeyStep::Protect, r.error()));
    return std::move(*r);
  }

  std::expected<corvane::SecretBytes, std::string> unprotect(corvane::ByteView protected_key) override {
    corvane::SecretBytes out(platform::unprotected_size(protected_key));
    auto n = platform::unprotect(protected_key, platform::kStoreKeyEntropy, platform::keyring_wrap_keys(), out.span());
    if (!n) return std::unexpected(failure(platform::StoreKeyStep::Unprotect, n.error()));
    out.resize(*n);
    return out;
  }
};

}  // namespace

KeyProtector& keyring_key_protector() {
  static KeyringKeyProtector protector;
  return protector;
}

}  // namespace qen::engine
