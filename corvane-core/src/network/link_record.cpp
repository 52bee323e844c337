// Records of the link: u16 length, then AES-256-GCM ciphertext and tag.
#include <algorithm>
#include <cstring>
#include <limits>

#include "corvane/network/link.hpp"

namespace corvane::network {
namespace {

// The last counter value is never used, so a nonce cannot come round again.
constexpr std::uint64_t kCounterSpent = std::numeric_limits<std::uint64_t>::max();

AesGcmNonce record_nonce(std::uint64_t counter) noexcept {
  AesGcmNonce out{};
  for (int i = 0; i < 8; ++i) out[4 + i] = static_cast<std::uint8_t>(counter >> (56 - 8 * i));
  return out;
}

IoError bad_record() { return IoError::invalid_data("link: bad record"); }

}  // namespace

RecordSealer::RecordSealer(const SecretArray<32>& key, std::uint64_t first_counter)
    : cipher_(AesGcm256::create(key.view())), counter_(first_counter) {}

IoResult<std::size_t> RecordSealer::seal(ByteView plaintext, Bytes& record) {
  record.resize(2 + std::min(plaintext.size(), kRecordMaxPlaintext) + kAesGcmTagBytes);
  return seal_into(plaintext, record);
}

IoResult<std::size_t> RecordSealer::seal_into(ByteView plaintext, std::span<std::uint8_t> out) {
  if (plaintext.empty() || counter_ == kCounterSpent || !cipher_) return std::unexpected(bad_record());
  const std::size_t n = std::min(plaintext.size(), kRecordMaxPlaintext);
  const std::size_t sealed = n + kAesGcmTagBytes;
  if (out.size() < 2 + sealed) return std::unexpected(bad_record());
  out[0] = static_cast<std::uint8_t>(sealed >> 8);
  out[1] = static_cast<std::uint8_t>(sealed);
  if (!cipher_->seal(record_nonce(counter_), ByteView(out).first(2), plaintext.first(n), out.subspan(2, sealed))) {
    return std::unexpected(bad_record());
  }
  ++counter_;
  return n;
}

RecordOpener::RecordOpener(const SecretArray<32>& key, std::uint64_t first_counter)
    : cipher_(AesGcm256::create(key.view())), counter_(first_counter), buffer_(kBufferBytes) {}

IoError RecordOpener::closed_error() { return IoError::invalid_data("link: stream closed after a bad record"); }

IoError RecordOpener::fail(IoError e) noexcept {
  bad_ = true;
  waiting_ = {};
  secure_wipe(buffer_.data(), buffer_.size());
  start_ = 0;
  have_ = 0;
  record_end_ = 0;
  return e;
}

std::size_t RecordOpener::take(std::span<std::uint8_t> dest) noexcept {
  const std::size_t n = std::min(dest.size(), waiting_.size());
  if (n == 0) return 0;
  std::memcpy(dest.data(), waiting_.data(), n);
  waiting_ = waiting_.subspan(n);
  return n;
}

// Once a record's plaintext has all been taken, its bytes are consumed; an
// empty buffer starts again from its front.
void RecordOpener::settle() noexcept {
  if (!waiting_.empty()) return;
  if (record_end_ != 0) {
    start_ = record_end_;
    record_end_ = 0;
  }
  if (start_ == have_) start_ = have_ = 0;
}

std::span<std::uint8_t> RecordOpener::space() noexcept {
  if (bad_ || !waiting_.empty()) return {};
  settle();
  // Only the tail of a record is ever moved, and only when a whole record
  // might no longer fit behind it.
  if (start_ > 0 && buffer_.size() - have_ < kRecordMaxBytes) {
    std::memmove(buffer_.data(), buffer_.data() + start_, have_ - start_);
    have_ -= start_;
    start_ = 0;
  }
  return buffer_.span().subspan(have_);
}

IoResult<void> RecordOpener::received(std::size_t n) {
  if (bad_) return std::unexpected(closed_error());
  if (n == 0 || n > space().size()) return std::unexpected(fail(bad_record()));
  have_ += n;
  return {};
}

IoResult<std::optional<std::size_t>> RecordOpener::whole_record() {
  settle();
  if (have_ - start_ < 2) return std::nullopt;
  const std::size_t sealed = (std::size_t{buffer_[start_]} << 8) | buffer_[start_ + 1];
  if (sealed < kRecordMinSealed || sealed > kRecordMaxSealed) return std::unexpected(fail(bad_record()));
  if (have_ - start_ < 2 + sealed) return std::nullopt;
  if (counter_ == kCounterSpent || !cipher_) return std::unexpected(fail(bad_record()));
  return sealed;
}

IoResult<bool> RecordOpener::next() {
  if (bad_) return std::unexpected(closed_error());
  if (!waiting_.empty()) return true;
  auto sealed = whole_record();
  if (!sealed) return std::unexpected(std::move(sealed.error()));
  if (!*sealed) return false;
  const std::span<std::uint8_t> body = buffer_.span().subspan(start_ + 2, **sealed);
  const std::span<std::uint8_t> plain = body.first(**sealed - kAesGcmTagBytes);
  if (!cipher_->open(record_nonce(counter_), buffer_.view().subspan(start_, 2), body, plain)) {
    return std::unexpected(fail(bad_record()));
  }
  ++counter_;
  record_end_ = start_ + 2 + **sealed;
  waiting_ = plain;
  return true;
}

IoResult<std::size_t> RecordOpener::open_into(std::span<std::uint8_t> dest) {
  if (bad_) return std::unexpected(closed_error());
  if (!waiting_.empty()) return 0;
  auto sealed = whole_record();
  if (!sealed) return std::unexpected(std::move(sealed.error()));
  if (!*sealed) return 0;
  const std::size_t n = **sealed - kAesGcmTagBytes;
  if (dest.size() < n) return 0;
  const ByteView body = buffer_.view().subspan(start_ + 2, **sealed);
  if (!cipher_->open(record_nonce(counter_), buffer_.view().subspan(start_, 2), body, dest.first(n))) {
    return std::unexpected(fail(bad_record()));
  }
  ++counter_;
  start_ += 2 + **sealed;
  return n;
}

IoResult<void> RecordOpener::ended() {
  if (bad_) return std::unexpected(closed_error());
  settle();
  if (have_ == start_) return {};
  return std::unexpected(fail(IoError::unexpected_eof("link: stream ended inside a record")));
}

}  // namespace corvane::network
