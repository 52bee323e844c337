// The two byte forms in which a message carries a file: the descriptor of an
// uploaded, encrypted file (an indefinite CBOR map of seven text keys in a
// fixed order) and the older inline form that holds the whole file, and the
// one reader that takes either. Reading never fails: what is neither form is
// `UnreadableAttachment`, and the caller decides what that means.
//
// Pure; any thread.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <variant>

#include "corvane/secret.hpp"

namespace qen::engine {

inline constexpr std::size_t kMaxInlineAttachmentBytes = 524'288;
inline constexpr std::uint64_t kMaxAttachmentBytes = 104'857'600;
inline constexpr std::size_t kMinCidChars = 32;
inline constexpr std::size_t kMaxCidChars = 128;
inline constexpr std::size_t kAttachmentIvBytes = 12;

struct AttachmentDescriptor {
  std::string cid;      // 32 to 128 ASCII letters and digits
  std::string gateway;  // the uploader's gateway base; empty when not given
  corvane::SecretArray<32> symmetric_key;
  std::array<std::uint8_t, kAttachmentIvBytes> iv{};
  std::uint64_t original_size = 0;  // bytes before encryption
  std::string mime;
  std::string name;
};

struct InlineAttachment {
  std::string mime;
  std::string name;
  corvane::Bytes data;

  bool operator==(const InlineAttachment&) const = default;
};

struct UnreadableAttachment {
  bool operator==(const UnreadableAttachment&) const = default;
};

using DecodedAttachment = std::variant<AttachmentDescriptor, InlineAttachment, UnreadableAttachment>;

class InlineAttachmentError {
 public:
  enum class Kind : std::uint8_t { TypeTooLong, NameTooLong, TooLarge };

  explicit InlineAttachmentError(Kind kind) : kind_(kind) {}
  Kind kind() const noexcept { return kind_; }
  // "the file type is too long", "the file name is too long" or
  // "the attachment is larger than 512 KB": shown to the sender as they are.
  std::string text() const;

  bool operator==(const InlineAttachmentError&) const = default;

 private:
  Kind kind_;
};

// 32 to 128 characters, each an ASCII letter or digit: what a content id
// must be wherever one is read.
[[nodiscard]] bool is_content_id(std::string_view cid) noexcept;

// Always all seven keys, whatever the values; the uploader fills them.
[[nodiscard]] corvane::Bytes encode_attachment_descriptor(const AttachmentDescriptor& descriptor);

// A valid descriptor first, then the inline form on the same bytes.
[[nodiscard]] DecodedAttachment decode_attachment_descriptor(corvane::ByteView bytes);

// The checks run in the order of the error kinds; the buffer is sized once.
[[nodiscard]] std::expected<corvane::Bytes, InlineAttachmentError> build_inline_attachment(std::string_view mime,
                                                                                          std::string_view name,
                                                                                          corvane::ByteView data);

}  // namespace qen::engine
