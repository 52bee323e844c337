#include "qen/proto/inner.hpp"

#include <algorithm>

#include "bytes.hpp"
#include "inner_wire.hpp"
#include "corvane/utf8.hpp"
#include "qen/proto/identity.hpp"

namespace qen::proto {
namespace {

using corvane::WireReader;

constexpr std::uint8_t kHasKeyBlock = 0x01;
constexpr std::uint8_t kHasStatement = 0x02;
constexpr std::size_t kStatementBytes = kIdentityStatementBytes;

std::unexpected<ProtoError> fail(ProtoError e) { return std::unexpected(e); }

std::expected<std::uint32_t, ProtoError> read_u32(WireReader& r) {
  auto b = r.read_u32();
  if (!b) return fail(b.error());
  return corvane::load_u32_be(*b);
}

std::expected<Bytes, ProtoError> read_vec(WireReader& r, std::size_t n) {
  auto b = r.read_bytes(n);
  if (!b) return fail(b.error());
  return Bytes(b->begin(), b->end());
}

// The two sinks of `emit`: counting gives the exact size of the encoding, and
// writing fills a buffer already of that size, so nothing is ever reallocated
// and no stray copy of the plaintext is left behind.
struct SizeSink {
  std::size_t size = 0;
  void u8(std::uint8_t) { size += 1; }
  void u16(std::uint16_t) { size += 2; }
  void u32(std::uint32_t) { size += 4; }
  void u64(std::uint64_t) { size += 8; }
  void bytes(ByteView b) { size += b.size(); }
};

struct SpanSink {
  std::uint8_t* at;
  void u8(std::uint8_t v) { *at++ = v; }
  void u16(std::uint16_t v) { big_endian(v, 2); }
  void u32(std::uint32_t v) { big_endian(v, 4); }
  void u64(std::uint64_t v) { big_endian(v, 8); }
  void bytes(ByteView b) { at = std::copy(b.begin(), b.end(), at); }
  void big_endian(std::uint64_t v, int n) {
    for (int shift = 8 * (n - 1); shift >= 0; shift -= 8) *at++ = static_cast<std::uint8_t>(v >> shift);
  }
};

// The fields in wire order, for a message that passed the encoder's checks.
template <class Sink>
void emit(const InnerMessage& m, Sink& out) {
  out.u8(kInnerMessageVersion);
  out.bytes(m.sender_tag);
  out.u32(m.epoch);
  out.u32(m.chain_index);
  out.u64(m.ts_ms);
  out.u32(m.caps);
  out.u32(m.msg_type);
  out.u8(static_cast<std::uint8_t>(m.kind.size()));
  out.bytes(detail::as_bytes(m.kind));
  out.u8(static_cast<std::uint8_t>(m.message_id.size()));
  out.bytes(detail::as_bytes(m.message_id));
  out.u8(static_cast<std::uint8_t>(m.nonce.size()));
  out.bytes(m.nonce);
  std::uint8_t flags = 0;
  if (!m.sender_identity.empty()) flags |= kHasKeyBlock;
  if (!m.statement.empty()) flags |= kHasStatement;
  out.u8(flags);
  out.bytes(m.sender_identity);
  out.bytes(m.statement);
  out.u16(static_cast<std::uint16_t>(m.tag.size()));
  out.bytes(m.tag);
  out.u32(static_cast<std::uint32_t>(m.ciphertext.size()));
  out.bytes(m.ciphertext);
  out.u16(static_cast<std::uint16_t>(m.extensions.size()));
  out.bytes(m.extensions);
}

}  // namespace

SenderTag sender_tag_of(ByteView signing_public) noexcept { return corvane::sha256_prefix16(signing_public); }

std::uint8_t check_ad_text(std::string_view text) noexcept {
  if (text.size() > kMaxAdTextBytes) return corvane::code_of(ProtoError::BadFormat);
  if (text.find('\0') != std::string_view::npos) return corvane::code_of(ProtoError::BadFormat);
  // The reader refuses what is not UTF-8, so a writer must not let it through.
  if (!corvane::is_valid_utf8(text)) return corvane::code_of(ProtoError::BadFormat);
  return corvane::kProtoOk;
}

std::expected<std::string, ProtoError> read_ad_text(WireReader& r) {
  auto n = r.read_u8();
  if (!n) return fail(n.error());
  auto b = r.read_bytes(*n);
  if (!b) return fail(b.error());
  std::string text(b->begin(), b->end());
  if (auto code = check_ad_text(text); code != corvane::kProtoOk) return fail(detail::as_error(code));
  return text;
}

std::expected<InnerMessage, ProtoError> parse_inner_message(ByteView bytes) {
  WireReader r(bytes);
  InnerMessage m;

  auto version = r.read_u8();
  if (!version) return fail(version.error());
  if (*version != kInnerMessageVersion) return fail(ProtoError::UnsupportedVersion);
  auto tag = read_vec(r, kSenderTagBytes);
  if (!tag) return fail(tag.error());
  m.sender_tag = std::move(*tag);
  auto epoch = read_u32(r);
  if (!epoch) return fail(epoch.error());
  auto chain_index = read_u32(r);
  if (!chain_index) return fail(chain_index.error());
  auto ts = r.read_array8();
  if (!ts) return fail(ts.error());
  auto caps = read_u32(r);
  if (!caps) return fail(caps.error());
  auto msg_type = read_u32(r);
  if (!msg_type) return fail(msg_type.error());
  m.epoch = *epoch;
  m.chain_index = *chain_index;
  m.ts_ms = corvane::load_u64_be(*ts);
  m.caps = *caps;
  m.msg_type = *msg_type;

  auto kind = read_ad_text(r);
  if (!kind) return fail(kind.error());
  m.kind = std::move(*kind);
  auto message_id = read_ad_text(r);
  if (!message_id) return fail(message_id.error());
  m.message_id = std::move(*message_id);

  auto nonce_len = r.read_u8();
  if (!nonce_len) return fail(nonce_len.error());
  if (*nonce_len != 0 && *nonce_len != corvane::kNonceBytes) return fail(ProtoError::WrongLength);
  auto nonce = read_vec(r, *nonce_len);
  if (!nonce) return fail(nonce.error());
  m.nonce = std::move(*nonce);

  auto flags = r.read_u8();
  if (!flags) return fail(flags.error());
  if (*flags > (kHasKeyBlock | kHasStatement)) return fail(ProtoError::BadFormat);
  if (*flags & kHasKeyBlock) {
    auto block = read_vec(r, kKeyBlockBytes);
    if (!block) return fail(block.error());
    m.sender_identity = std::move(*block);
  }
  if (*flags & kHasStatement) {
    auto statement = read_vec(r, kStatementBytes);
    if (!statement) return fail(statement.error());
    m.statement = std::move(*statement);
  }

  auto tag_len = r.read_u16_be();
  if (!tag_len) return fail(tag_len.error());
  if (*tag_len != 0 && *tag_len != corvane::kTagBytes && *tag_len != 64) return fail(ProtoError::WrongLength);
  auto seal_tag = read_vec(r, *tag_len);
  if (!seal_tag) return fail(seal_tag.error());
  m.tag = std::move(*seal_tag);

  // The body's length is only believed once the input is seen to hold it.
  auto body_len = read_u32(r);
  if (!body_len) return fail(body_len.error());
  auto body = read_vec(r, *body_len);
  if (!body) return fail(body.error());
  m.ciphertext = std::move(*body);

  auto ext_len = r.read_u16_be();
  if (!ext_len) return fail(ext_len.error());
  auto extensions = read_vec(r, *ext_len);
  if (!extensions) return fail(extensions.error());
  m.extensions = std::move(*extensions);

  if (auto done = r.finish(); !done) return fail(done.error());
  if (m.chain_index >= kChainIndexLimit) return fail(ProtoError::BadFormat);
  return m;
}

namespace detail {

std::expected<std::size_t, ProtoError> inner_message_size(const InnerMessage& m) {
  if (auto code = check_ad_text(m.kind); code != corvane::kProtoOk) return fail(detail::as_error(code));
  if (auto code = check_ad_text(m.message_id); code != corvane::kProtoOk) return fail(detail::as_error(code));
  if (m.sender_tag.size() != kSenderTagBytes) return fail(ProtoError::WrongLength);
  if (!m.nonce.empty() && m.nonce.size() != corvane::kNonceBytes) return fail(ProtoError::WrongLength);
  if (!m.sender_identity.empty() && m.sender_identity.size() != kKeyBlockBytes) return fail(ProtoError::WrongLength);
  if (!m.statement.empty() && m.statement.size() != kStatementBytes) return fail(ProtoError::WrongLength);
  if (!m.tag.empty() && m.tag.size() != corvane::kTagBytes && m.tag.size() != 64) return fail(ProtoError::WrongLength);
  if (m.chain_index >= kChainIndexLimit) return fail(ProtoError::BadFormat);
  if (m.extensions.size() > kMaxExtensionsBytes) return fail(ProtoError::TooLarge);
  if (m.ciphertext.size() > kMaxInnerBodyBytes) return fail(ProtoError::TooLarge);

  SizeSink size;
  emit(m, size);
  return size.size;
}

void write_inner_message(const InnerMessage& m, std::span<std::uint8_t> out) noexcept {
  SpanSink sink{out.data()};
  emit(m, sink);
}

}  // namespace detail

std::expected<Bytes, ProtoError> encode_inner_message(const InnerMessage& m) {
  auto size = detail::inner_message_size(m);
  if (!size) return fail(size.error());
  Bytes out(*size);
  detail::write_inner_message(m, out);
  return out;
}

std::expected<Digest32, ProtoError> envelope_ad_hash(ByteView sender_public, ByteView recipient_public,
                                                     const MessageHeader& h, std::uint32_t epoch,
                                                     std::uint32_t chain_index) {
  if (sender_public.size() != corvane::kKeyBytes || recipient_public.size() != corvane::kKeyBytes) {
    return fail(ProtoError::WrongLength);
  }
  if (auto code = check_ad_text(h.kind); code != corvane::kProtoOk) return fail(detail::as_error(code));
  if (auto code = check_ad_text(h.message_id); code != corvane::kProtoOk) return fail(detail::as_error(code));

  // Each text is closed by a zero byte it cannot contain, so no length is needed.
  Bytes numbers;
  numbers.reserve(24);
  corvane::put_u32_be(numbers, h.msg_type);
  corvane::put_u32_be(numbers, epoch);
  corvane::put_u32_be(numbers, chain_index);
  corvane::put_u64_be(numbers, h.ts_ms);
  corvane::put_u32_be(numbers, h.caps);
  static constexpr std::uint8_t kZero[1] = {0};
  return corvane::sha256_parts({detail::as_bytes(kEnvelopeAdLabel), sender_public, recipient_public,
                                detail::as_bytes(h.kind), kZero, detail::as_bytes(h.message_id), kZero, numbers});
}

std::expected<Digest32, ProtoError> envelope_ad_hash_of(ByteView sender_public, ByteView recipient_public,
                                                        const InnerMessage& m) {
  const MessageHeader h{m.kind, m.message_id, m.ts_ms, m.msg_type, m.caps};
  return envelope_ad_hash(sender_public, recipient_public, h, m.epoch, m.chain_index);
}

}  // namespace qen::proto
