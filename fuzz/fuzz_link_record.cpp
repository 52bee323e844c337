// Feeds the link's record reader. Three shapes of input: raw bytes as they
// might come from a hostile server; records sealed from the input, which must
// read back exactly; and those records with one byte changed, which must
// either read back exactly (a zero change) or end in an error with nothing of
// the changed record handed out. Reads come in pieces of a size the input picks,
// and records are opened in place or straight into a buffer that holds them.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "corvane/network/link.hpp"

using namespace corvane;
using namespace corvane::network;

namespace {

const SecretArray<32>& fixed_key() {
  static const SecretArray<32> key = [] {
    SecretArray<32> k;
    for (std::size_t i = 0; i < 32; ++i) k[i] = static_cast<std::uint8_t>(i * 29 + 3);
    return k;
  }();
  return key;
}

// Plaintext read until the wire ends; false when the reader reported an error.
bool read_all(ByteView wire, std::size_t piece, bool direct, Bytes& plain) {
  RecordOpener opener(fixed_key());
  std::array<std::uint8_t, 4096> out;
  static std::array<std::uint8_t, kRecordMaxPlaintext> big;
  while (true) {
    while (std::size_t n = opener.take(out)) plain.insert(plain.end(), out.begin(), out.begin() + n);
    if (direct) {
      auto n = opener.open_into(big);
      if (!n) {
        if (!opener.bad() || opener.next() || opener.ended() || !opener.space().empty()) std::abort();  // stays dead
        return false;
      }
      if (*n > 0) {
        plain.insert(plain.end(), big.begin(), big.begin() + static_cast<std::ptrdiff_t>(*n));
        continue;
      }
    }
    auto opened = opener.next();
    if (!opened) {
      if (!opener.bad() || opener.next() || opener.ended() || !opener.space().empty()) std::abort();  // stays dead
      return false;
    }
    if (*opened) {
      if (opener.plaintext().empty() || opener.plaintext().size() > kRecordMaxPlaintext) std::abort();
      continue;
    }
    if (wire.empty()) return static_cast<bool>(opener.ended());
    auto space = opener.space();
    if (space.empty()) std::abort();  // no plaintext waits and the reader is alive
    const std::size_t n = std::min({piece, space.size(), wire.size()});
    std::copy_n(wire.begin(), n, space.begin());
    wire = wire.subspan(n);
    if (!opener.received(n)) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 3) return 0;
  const std::size_t piece = 1 + std::size_t{data[0]} * 67;
  const std::uint8_t shape = data[1] % 3;
  const bool direct = (data[1] / 3) % 2 == 1;
  const ByteView body(data + 2, size - 2);

  if (shape == 0) {
    Bytes plain;
    read_all(body, piece, direct, plain);
    return 0;
  }

  // Records from the body: each leading byte picks the next record's size.
  RecordSealer sealer(fixed_key());
  Bytes wire, sent, record;
  std::vector<std::size_t> record_ends;
  for (ByteView rest = body.subspan(1); !rest.empty();) {
    const std::size_t want = 1 + (std::size_t{rest[0]} * 97) % kRecordMaxPlaintext;
    rest = rest.subspan(1);
    if (rest.empty()) break;
    auto taken = sealer.seal(rest.first(std::min(want, rest.size())), record);
    if (!taken) std::abort();
    sent.insert(sent.end(), rest.begin(), rest.begin() + *taken);
    wire.insert(wire.end(), record.begin(), record.end());
    record_ends.push_back(sent.size());
    rest = rest.subspan(*taken);
  }

  std::uint8_t change = 0;
  std::size_t at = 0;
  if (shape == 2 && !wire.empty()) {
    at = (std::size_t{body[0]} * 131 + size) % wire.size();
    change = static_cast<std::uint8_t>(size | 1);
    wire[at] ^= change;
  }
  Bytes plain;
  const bool ok = read_all(wire, piece, direct, plain);
  if (change == 0) {
    if (!ok || plain != sent) std::abort();
    return 0;
  }
  // Only whole records before the changed one may have come out.
  if (ok) std::abort();
  if (plain.size() > sent.size() || !std::equal(plain.begin(), plain.end(), sent.begin())) std::abort();
  if (plain.size() != 0 && std::find(record_ends.begin(), record_ends.end(), plain.size()) == record_ends.end()) {
    std::abort();
  }
  return 0;
}
