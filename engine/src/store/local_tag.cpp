#include "qen/engine/store/local_tag.hpp"

#include <algorithm>

#include "corvane/crypto.hpp"
#include "corvane/fatal.hpp"
#include "store/access.hpp"

namespace qen::engine {

std::array<std::uint8_t, 32> local_tag(Store& store, std::string_view label, corvane::ByteView data) {
  static constexpr std::string_view kInfo = "qen-teams local tag v1";
  const std::array<std::uint8_t, 32> no_salt{};
  auto info = corvane::ByteView(reinterpret_cast<const std::uint8_t*>(kInfo.data()), kInfo.size());
  auto key = corvane::hkdf_sha256_32(no_salt, StoreAccess::core(store).key(), info);
  // HKDF fails only for output lengths it cannot give; 32 bytes it always can.
  if (!key) corvane::fatal("local tag: HKDF-SHA256 refused a 32-byte output");
  corvane::Bytes message;
  const auto n = static_cast<std::uint32_t>(label.size());
  for (int shift : {24, 16, 8, 0}) message.push_back(static_cast<std::uint8_t>(n >> shift));
  message.insert(message.end(), label.begin(), label.end());
  message.insert(message.end(), data.begin(), data.end());
  auto tag = corvane::hmac_sha256(key->view(), message);
  std::array<std::uint8_t, 32> out{};
  std::copy_n(tag.view().begin(), out.size(), out.begin());
  return out;
}

}  // namespace qen::engine
