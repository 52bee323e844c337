// What the bundle gate remembers of each contact's stored prekey bundle.
//
// The gate asks every few seconds, for every contact with a conversation,
// whether the stored bundle is fresh (verified, and fetched within 7 days).
// Its two signatures only need checking again when the bundle, the keys it
// is checked against or the clock's direction change, so the verdict is kept
// per contact until the bundle expires.
//
// Not thread-safe: the engine keeps one behind the "bundle gate lock".
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>

#include "corvane/crypto.hpp"
#include "qen/engine/records/contact.hpp"
#include "qen/engine/records/record_list.hpp"

namespace qen::engine {

class BundleVerdicts {
 public:
  bool fresh(const StoredContact& contact, std::uint64_t now_ms);
  // Forgets contacts that are gone, once there are clearly more entries than contacts.
  void keep_only(const RecordList<StoredContact>& contacts);

 private:
  struct Verdict {
    corvane::Digest32 checked{};  // the bundle and what it was checked against
    std::uint64_t checked_ms = 0;
    std::uint64_t expires_ms = 0;
  };
  std::unordered_map<std::string, Verdict> by_contact_;
};

}  // namespace qen::engine
