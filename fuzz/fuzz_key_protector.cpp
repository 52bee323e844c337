// The store key's protected form in `key.dpapi`, and the wrap keys the keyring
// hands back. The input fills a keyring of its own (one to three wrap keys,
// their ids and bytes from the input) and then is XORed over the protected
// form of a store key, or taken as the whole file. A genuine file gives the
// key back; any other is refused with a kind that says why (no such format, no
// such wrap key, or no authentication), and no plaintext reaches the output of
// a refused one. Protecting always uses the smallest id. The keyring's text
// form of a key id reads back to the id, and only that form reads.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "keyring_ids.hpp"
#include "platform/data_protection.hpp"
#include "proto_inputs.hpp"
#include "qen/test_support/fake_keyring.hpp"

using namespace qen::platform;
using fuzzing::check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const bool raw = (data[0] & 0x80) != 0;
  const std::size_t count = 1 + data[0] % 3;
  corvane::ByteView input(data + 1, size - 1);

  qen::test_support::FakeKeyring keyring;
  for (std::size_t k = 0; k < count && input.size() >= 8 + kWrapKeyBytes; ++k) {
    WrapKeyId id = 0;
    for (int i = 0; i < 8; ++i) id = (id << 8) | input[static_cast<std::size_t>(i)];
    const corvane::ByteView bytes = input.subspan(8, kWrapKeyBytes);
    input = input.subspan(8 + kWrapKeyBytes);
    // Wrap keys are random: under two ids with the same bytes, a file whose id
    // names the other one rightly opens, and "changed means refused" fails.
    const bool repeated = std::any_of(keyring.keys.begin(), keyring.keys.end(), [&](const auto& kept) {
      return kept.first != id && std::equal(bytes.begin(), bytes.end(), kept.second.begin());
    });
    if (!repeated) std::copy(bytes.begin(), bytes.end(), keyring.keys[id].begin());
  }
  const bool had_keys = !keyring.keys.empty();

  std::array<std::uint8_t, 32> store_key{};
  for (std::size_t i = 0; i < store_key.size(); ++i) store_key[i] = static_cast<std::uint8_t>(0xA0 + i);
  auto genuine = protect(store_key, kStoreKeyEntropy, keyring);
  check(genuine.has_value() && genuine->size() == kProtectedOverhead + store_key.size());
  check((*genuine)[0] == kProtectedFormatVersion);
  WrapKeyId used = 0;
  for (int i = 0; i < 8; ++i) used = (used << 8) | (*genuine)[1 + static_cast<std::size_t>(i)];
  check(used == keyring.keys.begin()->first);
  if (!had_keys) check(keyring.keys.size() == 1);  // a first key was made

  const corvane::Bytes file = fuzzing::shaped(corvane::Bytes(genuine->begin(), genuine->end()), input, raw);
  std::vector<std::uint8_t> out(unprotected_size(file) + 1, 0xEE);
  auto opened = unprotect(file, kStoreKeyEntropy, keyring, out);
  const bool unchanged = std::equal(file.begin(), file.end(), genuine->begin(), genuine->end());
  check(opened.has_value() == unchanged);
  if (opened) {
    check(*opened == store_key.size() && std::equal(store_key.begin(), store_key.end(), out.begin()));
  } else {
    using Kind = DataProtectionError::Kind;
    const Kind kind = opened.error().kind();
    WrapKeyId id = 0;
    if (file.size() >= 9)
      for (int i = 0; i < 8; ++i) id = (id << 8) | file[1 + static_cast<std::size_t>(i)];
    if (file.size() < kProtectedOverhead || file[0] != kProtectedFormatVersion) {
      check(kind == Kind::BadFormat);
    } else if (!keyring.keys.contains(id)) {
      check(kind == Kind::KeyMissing);
    } else {
      check(kind == Kind::Refused);
    }
    // Left as it was, or cleared: never plaintext.
    check(std::all_of(out.begin(), out.end(), [](std::uint8_t b) { return b == 0xEE || b == 0; }));
    check(!opened.error().text().empty());
  }

  // The store's own form of the same, with its fixed texts.
  std::vector<std::uint8_t> again(unprotected_size(file));
  auto store_form = unprotect_store_key(file, again, keyring);
  check(store_form.has_value() == unchanged);
  if (!store_form) check(store_form.error() == kUnprotectStoreKeyFailed);

  // The keyring names each wrap key by an attribute: any text may be there.
  const std::string attribute(file.begin(), file.begin() + static_cast<std::ptrdiff_t>(std::min<std::size_t>(file.size(), 17)));
  if (auto id = parse_id(attribute.c_str())) check(std::string_view(id_text(*id).text) == attribute.c_str());
  check(parse_id(id_text(used).text) == used);
  return 0;
}
