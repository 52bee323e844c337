// Decodes arbitrary bytes as one CBOR value and reads them as a clear
// envelope. Nothing may crash, nest past the limit or allocate beyond what
// the input holds; the envelope reader refuses exactly what the decoder
// refuses, with the decoder's text, and whatever it accepts is a map.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "qen/engine/cbor.hpp"
#include "qen/engine/envelopes.hpp"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

std::size_t depth_of(const qen::engine::CborValue& v) {
  std::size_t d = 0;
  for (const auto& item : v.items) d = std::max(d, depth_of(item));
  for (const auto& e : v.entries) d = std::max({d, depth_of(e.key), depth_of(e.value)});
  return d + 1;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const corvane::ByteView bytes(data, size);
  auto value = qen::engine::decode_cbor_exact(bytes);
  if (value) check(depth_of(*value) <= qen::engine::kMaxCborDepth + 1);
  auto fields = qen::engine::read_clear_envelope(bytes);
  if (!value) {
    check(!fields.has_value());
    check(fields.error().kind() == qen::engine::ClearEnvelopeError::Kind::Cbor);
    check(fields.error().text() == value.error().text());
  } else if (value->kind != qen::engine::CborValue::Kind::Map) {
    check(!fields.has_value() && fields.error().kind() == qen::engine::ClearEnvelopeError::Kind::NotAMap);
  }
  const bool sealed_form = size > 1 && data[0] == 0xE2 && (data[1] == 2 || data[1] == 3);
  auto opened = qen::engine::open_fetched_envelope(bytes, nullptr, {});
  if (!sealed_form) {
    check(opened.has_value() == fields.has_value());
    if (opened) check(opened->fields == *fields && opened->format == 1);
  } else {
    check(!opened.has_value());
  }
  return 0;
}
