#include "qen/proto/inner.hpp"

#include "bytes.hpp"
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

void put_bytes(Bytes& out, ByteView b) { out.insert(out.end(), b.begin(), b.end()); }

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

std::expected<Bytes, ProtoError> encode_inner_message(const InnerMessage& m) {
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

  Bytes out;
  out.reserve(m.sender_identity.size() + m.ciphertext.size() + 128);
  out.push_back(kInnerMessageVersion);
  put_bytes(out, m.sender_tag);
  corvane::put_u32_be(out, m.epoch);
  corvane::put_u32_be(out, m.chain_index);
  corvane::put_u64_be(out, m.ts_ms);
  corvane::put_u32_be(out, m.caps);
  corvane::put_u32_be(out, m.msg_type);
  out.push_back(static_cast<std::uint8_t>(m.kind.size()));
  put_bytes(out, detail::as_bytes(m.kind));
  out.push_back(static_cast<std::uint8_t>(m.message_id.size()));
  put_bytes(out, detail::as_bytes(m.message_id));
  out.push_back(static_cast<std::uint8_t>(m.nonce.size()));
  put_bytes(out, m.nonce);
  std::uint8_t flags = 0;
  if (!m.sender_identity.empty()) flags |= kHasKeyBlock;
  if (!m.statement.empty()) flags |= kHasStatement;
  out.push_back(flags);
  put_bytes(out, m.sender_identity);
  put_bytes(out, m.statement);
  corvane::put_u16_be(out, static_cast<std::uint16_t>(m.tag.size()));
  put_bytes(out, m.tag);
  corvane::put_u32_be(out, static_cast<std::uint32_t>(m.ciphertext.size()));
  put_bytes(out, m.ciphertext);
  corvane::put_u16_be(out, static_cast<std::uint16_t>(m.extensions.size()));
  put_bytes(out, m.extensions);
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
