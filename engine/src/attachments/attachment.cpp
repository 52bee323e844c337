/*
 * Writes and reads the two forms an attachment body can take: a CBOR map that names content stored
 * elsewhere together with its key and IV, and a compact binary record that carries the file
 * itself. Decoding tries the map first and the inline record second; bytes that neither reader
 * accepts come out as `UnreadableAttachment`, not as an error. The limits checked when an inline
 * record is built are those its length fields can hold and its reader enforces.
 */
#include "qen/engine/attachments/attachment.hpp"

#include <algorithm>
#include <optional>

#include "corvane/utf8.hpp"
#include "qen/engine/cbor.hpp"

namespace qen::engine {
namespace {

using corvane::Bytes;
using corvane::ByteView;
using Kind = CborValue::Kind;

constexpr std::uint8_t kIndefiniteMap = 0xBF;
constexpr std::uint8_t kBreak = 0xFF;
// Read as CBOR, a first byte of 0x01 is the integer 1 and not a map, so an inline record cannot be
// taken for a descriptor.
constexpr std::uint8_t kInlineFormat = 0x01;
constexpr std::size_t kInlineFixedBytes = 8;  // format, MIME length, name length, data length
// The largest values that fit the one-byte MIME length and the two-byte name length.
constexpr std::size_t kMaxInlineMimeBytes = 255;
constexpr std::size_t kMaxInlineNameBytes = 65'535;

// Major type 3 is CBOR text.
void put_text(Bytes& out, std::string_view text) {
  write_cbor_head(out, 3, text.size());
  out.insert(out.end(), text.begin(), text.end());
}

// Major type 2 is a CBOR byte string; `read_descriptor` takes the key and IV only in this kind.
void put_bytes(Bytes& out, ByteView bytes) {
  write_cbor_head(out, 2, bytes.size());
  out.insert(out.end(), bytes.begin(), bytes.end());
}

// The decoded map holds the key too; it goes before the map is dropped.
void wipe_byte_values(CborValue& map) noexcept {
  for (CborEntry& e : map.entries) corvane::secure_wipe(e.value.bytes.data(), e.value.bytes.size());
}

// The pointers lead into `map` and hold only while it lives, so everything is copied into the
// result before the caller wipes the map.
std::optional<AttachmentDescriptor> read_descriptor(const CborValue& map) {
  const std::string* cid = nullptr;
  const std::string* gateway = nullptr;
  const std::string* mime = nullptr;
  const std::string* name = nullptr;
  const Bytes* key = nullptr;
  const Bytes* iv = nullptr;
  std::uint64_t size = 0;
  // The last acceptable value of a key counts; a value of another kind is as if absent.
  for (const CborEntry& e : map.entries) {
    if (e.key.kind != Kind::Text) continue;
    const std::string& k = e.key.text;
    const CborValue& v = e.value;
    if (v.kind == Kind::Text) {
      if (k == "cid") cid = &v.text;
      if (k == "gateway") gateway = &v.text;
      if (k == "mime") mime = &v.text;
      if (k == "name") name = &v.text;
    } else if (v.kind == Kind::Bytes) {
      if (k == "symmetricKey") key = &v.bytes;
      if (k == "iv") iv = &v.bytes;
    } else if (k == "originalSize" && v.is_integer()) {
      // Unlike a value of the wrong kind, a negative size refuses the whole descriptor at once.
      if (v.kind == Kind::Negative) return std::nullopt;
      size = v.number;
    }
  }
  // The content id, key and IV are required. Gateway, MIME type and name may be missing, and a
  // missing size reads as 0.
  if (cid == nullptr || key == nullptr || iv == nullptr) return std::nullopt;
  // The fixed 32-byte span and the copy into `d.iv` below rely on these length checks.
  if (!is_content_id(*cid) || key->size() != 32 || iv->size() != kAttachmentIvBytes || size > kMaxAttachmentBytes) {
    return std::nullopt;
  }
  AttachmentDescriptor d;
  d.cid = *cid;
  if (gateway) d.gateway = *gateway;
  d.symmetric_key = corvane::SecretArray<32>(std::span<const std::uint8_t, 32>(key->data(), 32));
  std::copy(iv->begin(), iv->end(), d.iv.begin());
  d.original_size = size;
  if (mime) d.mime = *mime;
  if (name) d.name = *name;
  return d;
}

// Makes a view without a bounds check; the caller has checked the range, and the view lives no
// longer than `bytes`.
std::string_view text_at(ByteView bytes, std::size_t at, std::size_t n) noexcept {
  return {reinterpret_cast<const char*>(bytes.data() + at), n};
}

// With type "a/b", name "x" and two data bytes, m is 3 and n is 1: the name length lies at 5, the
// name at 7, the data length at 8 and the data at 12, 14 bytes in all.
std::optional<InlineAttachment> read_inline(ByteView bytes) {
  // Each size is checked against what is left, so no sum below can pass the input's length.
  if (bytes.size() < 2 || bytes[0] != kInlineFormat) return std::nullopt;
  const std::size_t m = bytes[1];
  if (bytes.size() - 2 < m + 2) return std::nullopt;
  const std::string_view mime = text_at(bytes, 2, m);
  const std::size_t n = bytes[2 + m] | (std::size_t{bytes[3 + m]} << 8);
  // The check before guarantees 4 + m bytes, so the subtraction cannot wrap; the extra 4 covers
  // the data length that follows the name.
  if (bytes.size() - 4 - m < n + 4) return std::nullopt;
  const std::string_view name = text_at(bytes, 4 + m, n);
  const std::size_t at = 4 + m + n;
  const std::size_t d = bytes[at] | (std::size_t{bytes[at + 1]} << 8) | (std::size_t{bytes[at + 2]} << 16) |
                        (std::size_t{bytes[at + 3]} << 24);
  if (d > kMaxInlineAttachmentBytes || bytes.size() - at - 4 < d) return std::nullopt;
  if (!corvane::is_valid_utf8(mime) || !corvane::is_valid_utf8(name)) return std::nullopt;
  const auto data = bytes.subspan(at + 4, d);
  return InlineAttachment{std::string(mime), std::string(name), Bytes(data.begin(), data.end())};
}

// Lowest byte first: 0x0102 in two bytes is written as 02 01.
void put_le(Bytes& out, std::size_t value, int width) {
  for (int i = 0; i < width; ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

}  // namespace

// Only ASCII letters and digits pass, so an accepted id holds no dot, slash or other separator.
bool is_content_id(std::string_view cid) noexcept {
  return cid.size() >= kMinCidChars && cid.size() <= kMaxCidChars && std::all_of(cid.begin(), cid.end(), [](char c) {
           return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
         });
}

std::string InlineAttachmentError::text() const {
  switch (kind_) {
    case Kind::TypeTooLong: return "the file type is too long";
    case Kind::NameTooLong: return "the file name is too long";
    case Kind::TooLarge: return "the attachment is larger than 512 KB";
  }
  return "the attachment is larger than 512 KB";
}

// Every field is written, even an empty one, and nothing is validated here; the checks are made on
// reading.
Bytes encode_attachment_descriptor(const AttachmentDescriptor& d) {
  Bytes out;
  out.push_back(kIndefiniteMap);
  put_text(out, "cid");
  put_text(out, d.cid);
  put_text(out, "gateway");
  put_text(out, d.gateway);
  put_text(out, "symmetricKey");
  put_bytes(out, d.symmetric_key.view());
  put_text(out, "iv");
  put_bytes(out, d.iv);
  put_text(out, "originalSize");
  write_cbor_head(out, 0, d.original_size);
  put_text(out, "mime");
  put_text(out, d.mime);
  put_text(out, "name");
  put_text(out, d.name);
  out.push_back(kBreak);
  return out;
}

DecodedAttachment decode_attachment_descriptor(ByteView bytes) {
  if (auto value = decode_cbor_exact(bytes); value && value->kind == Kind::Map) {
    std::optional<AttachmentDescriptor> descriptor = read_descriptor(*value);
    // Runs whether or not the descriptor was accepted, since a refused map may hold a key too.
    wipe_byte_values(*value);
    if (descriptor) return std::move(*descriptor);
  }
  if (auto inline_form = read_inline(bytes)) return std::move(*inline_form);
  return UnreadableAttachment{};
}

// The limits are tested before anything is allocated, in the order type, name, data; the first one
// exceeded decides the error.
std::expected<Bytes, InlineAttachmentError> build_inline_attachment(std::string_view mime, std::string_view name,
                                                                     ByteView data) {
  using Error = InlineAttachmentError;
  if (mime.size() > kMaxInlineMimeBytes) return std::unexpected(Error(Error::Kind::TypeTooLong));
  if (name.size() > kMaxInlineNameBytes) return std::unexpected(Error(Error::Kind::NameTooLong));
  if (data.size() > kMaxInlineAttachmentBytes) return std::unexpected(Error(Error::Kind::TooLarge));
  Bytes out;
  out.reserve(kInlineFixedBytes + mime.size() + name.size() + data.size());
  out.push_back(kInlineFormat);
  out.push_back(static_cast<std::uint8_t>(mime.size()));
  out.insert(out.end(), mime.begin(), mime.end());
  put_le(out, name.size(), 2);
  out.insert(out.end(), name.begin(), name.end());
  put_le(out, data.size(), 4);
  out.insert(out.end(), data.begin(), data.end());
  return out;
}

}  // namespace qen::engine
