// Decodes arbitrary bytes as one CBOR value, reads them as a clear envelope
// and as a message attachment. Nothing may crash, nest past the limit or
// allocate beyond what the input holds; the envelope reader refuses exactly
// what the decoder refuses, with the decoder's text, and whatever it accepts
// is a map. A descriptor read writes back to one that reads the same, and an
// inline attachment read builds back to the bytes it was read from.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <variant>

#include "qen/engine/attachments/attachment.hpp"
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

bool same(const qen::engine::AttachmentDescriptor& a, const qen::engine::AttachmentDescriptor& b) {
  return a.cid == b.cid && a.gateway == b.gateway &&
         std::equal(a.symmetric_key.view().begin(), a.symmetric_key.view().end(), b.symmetric_key.view().begin()) &&
         a.iv == b.iv && a.original_size == b.original_size && a.mime == b.mime && a.name == b.name;
}

void check_attachment(corvane::ByteView bytes, bool is_map) {
  using namespace qen::engine;
  const DecodedAttachment read = decode_attachment_descriptor(bytes);
  if (const auto* d = std::get_if<AttachmentDescriptor>(&read)) {
    check(is_map);
    const DecodedAttachment again = decode_attachment_descriptor(encode_attachment_descriptor(*d));
    const auto* d2 = std::get_if<AttachmentDescriptor>(&again);
    check(d2 != nullptr && same(*d, *d2));
  } else if (const auto* in = std::get_if<InlineAttachment>(&read)) {
    check(in->data.size() <= kMaxInlineAttachmentBytes);
    auto built = build_inline_attachment(in->mime, in->name, in->data);
    check(built.has_value() && built->size() <= bytes.size() &&
          std::equal(built->begin(), built->end(), bytes.begin()));
  }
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
  check_attachment(bytes, value && value->kind == qen::engine::CborValue::Kind::Map);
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
