// What the shell shows of one stored message (`MessageView`), and the mark a
// contact gets once it is seen taking part in group calls. The small lookups
// the view rests on (whether a message comes from a contact request, the
// placeholder name of a team member, the picture types) are here too, for the
// other views to share.
//
// Pure over the `State` given; call with the store lock held when that is the
// engine's own State.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "qen/engine/records/message.hpp"
#include "qen/engine/records/state.hpp"

namespace qen::engine {

inline constexpr std::uint64_t kMaxPreviewBytes = 2'097'152;
inline constexpr std::string_view kUnsupportedAttachmentText = "An attachment this version cannot show";

struct AttachmentView {
  std::string mime;
  std::string name;
  std::uint64_t size = 0;
  bool available = false;
  bool preview = false;
  bool remote = false;
  bool locked = false;

  bool operator==(const AttachmentView&) const = default;
};

struct MessageView {
  std::string id;
  std::string conversation_id;
  std::string thread;
  std::string author_key;
  std::string author_name;
  std::optional<std::string> author_id;
  bool from_request = false;
  std::string kind;  // "text", "attachment" or "unsupported"
  std::string text;
  std::optional<AttachmentView> attachment;
  std::uint64_t timestamp_ms = 0;
  MessageStatus status = MessageStatus::Sending;
  bool outgoing = false;
  bool late = false;
  std::uint32_t failed_copies = 0;
  bool sent_earlier = false;
  bool older_format = false;

  bool operator==(const MessageView&) const = default;
};

[[nodiscard]] MessageView build_message_view(const State& state, const StoredMessage& message);

// An incoming one-to-one message whose conversation's contact is neither accepted nor blocked.
[[nodiscard]] bool is_from_request(const State& state, const StoredMessage& message);
// "Member " and the first 8 characters of a signing-key hex text.
[[nodiscard]] std::string member_placeholder_name(std::string_view key_text);
[[nodiscard]] bool is_picture_mime(std::string_view mime) noexcept;

// Marks the contact as able to take group calls. Answers the contact when the
// mark is new (the caller then publishes its `contact` event), none when the
// contact is missing or was already marked.
const StoredContact* mark_group_calls(State& state, std::string_view contact_id);

}  // namespace qen::engine
