// What the profile keeps on disk and reads back: bytes there may have been
// damaged or put there by someone else. The first byte picks the reader and,
// for the sealed forms, whether the rest is the whole stored value or is XORed
// over a genuine one; the second splits the rest where the form needs two parts.
//   0  parked envelopes: a list that reads writes back to the same list, and
//      any list written reads back.
//   1  sealed values: a genuine value opens to its body under its own label
//      and under no other; a changed one never opens.
//   2  sealed files: the same through the files folder, and a name that is not
//      a sealed file name is refused before the disk is touched.
//   3  the legacy state file: as for sealed values.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "proto_inputs.hpp"
#include "qen/engine/store/parked.hpp"
#include "qen/engine/store/sealed.hpp"
#include "store/core.hpp"
#include "store/primitives.hpp"

using namespace qen::engine;
using corvane::ByteView;
using corvane::Bytes;
using fuzzing::check;
namespace fs = std::filesystem;

namespace {

const Bytes& store_key() {
  static const Bytes key = [] {
    Bytes k(kStoreKeyBytes);
    for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(i * 11 + 5);
    return k;
  }();
  return key;
}

bool same(ByteView a, ByteView b) { return std::equal(a.begin(), a.end(), b.begin(), b.end()); }

void parked(ByteView first, ByteView second) {
  const auto list = parse_parked_envelopes(first);
  auto written = write_parked_envelopes(list);
  check(written.has_value());
  check(parse_parked_envelopes(*written) == list);

  // A list of the second part's pieces, each after a length byte.
  std::vector<ParkedEnvelope> made;
  for (std::uint64_t at = 0; !second.empty(); ++at) {
    const std::size_t n = std::min<std::size_t>(second[0], second.size() - 1);
    made.push_back({at * 1'000'003, Bytes(second.begin() + 1, second.begin() + 1 + static_cast<std::ptrdiff_t>(n))});
    second = second.subspan(1 + n);
  }
  auto out = write_parked_envelopes(made);
  check(out.has_value() && parse_parked_envelopes(*out) == made);
}

// Where a value was sealed for, taken from the first part.
std::string label_of(ByteView part) { return std::string(part.begin(), part.end()); }

void sealed_value(ByteView first, ByteView second, bool raw) {
  const std::string label = label_of(first);
  const Bytes body(second.begin(), second.end());
  auto genuine = seal_stored_value(store_key(), label, body);
  check(genuine.has_value() && genuine->size() == body.size() + 4 + label.size() + kSealedOverhead);
  const Bytes stored = fuzzing::shaped(*genuine, second, raw);
  auto opened = open_stored_value(store_key(), label, stored);
  if (stored == *genuine) {
    check(opened.has_value() && same(opened->view(), body));
    check(!open_stored_value(store_key(), label + "x", stored).has_value());
  } else {
    check(!opened.has_value());
    const auto kind = opened.error().kind();
    check(kind == StoreError::Kind::Damaged || kind == StoreError::Kind::KeyFailed);
  }
}

void sealed_file(ByteView first, ByteView second, bool raw) {
  static const fs::path profile = fs::temp_directory_path() / ("qen-fuzz-store-" + std::to_string(::getpid()));
  fs::remove_all(profile);
  const std::string name = label_of(first);
  const Bytes body(second.begin(), second.end());
  auto written = write_sealed_file(profile, store_key(), name, body);
  if (!is_sealed_file_name(name)) {
    check(!written.has_value() && written.error().kind() == StoreError::Kind::Damaged);
    check(!fs::exists(profile));
    auto read = read_sealed_file(profile, store_key(), name);
    check(!read.has_value() && read.error().kind() == StoreError::Kind::Damaged);
    return;
  }
  check(written.has_value());
  auto read = read_sealed_file(profile, store_key(), name);
  check(read.has_value() && same(read->view(), body));

  const fs::path file = sealed_file_path(profile, name);
  const auto genuine = read_profile_file(file).value();
  const Bytes changed = fuzzing::shaped(genuine, second, raw);
  std::ofstream(file, std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<const char*>(changed.data()), static_cast<std::streamsize>(changed.size()));
  auto again = read_sealed_file(profile, store_key(), name);
  check(again.has_value() == (changed == genuine));
  if (again) check(same(again->view(), body));
}

void legacy(ByteView second, bool raw) {
  Bytes genuine{'Q', 'E', 'N', 'T', '1'};
  const auto sealed = detail::seal_xchacha(store_key(), second).value();
  genuine.insert(genuine.end(), sealed.begin(), sealed.end());
  const Bytes file = fuzzing::shaped(genuine, second, raw);
  auto opened = open_legacy_state_file(store_key(), file);
  if (file == genuine) {
    check(opened.has_value() && same(opened->view(), second));
    return;
  }
  check(!opened.has_value());
  const auto kind = opened.error().kind();
  check(kind == StoreError::Kind::Damaged || kind == StoreError::Kind::KeyFailed);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::uint8_t mode = data[0];
  const bool raw = (mode & 0x80) != 0;
  const ByteView rest(data + 2, size - 2);
  const std::size_t cut = std::min<std::size_t>(data[1], rest.size());
  const ByteView first = rest.first(cut), second = rest.subspan(cut);
  switch (mode % 4) {
    case 0: parked(first, second); break;
    case 1: sealed_value(first, second, raw); break;
    case 2: sealed_file(first, second, raw); break;
    default: legacy(rest, raw); break;
  }
  return 0;
}
