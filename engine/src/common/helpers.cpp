/*
 * Small building blocks shared by the engine's flows: signing and hashing, randomized delays,
 * message status kept in step with its copies, a bounded list of unconfirmed messages, and checks
 * on text and arguments. Most keep no state of their own; the status refresh works through the
 * batch it is given, and the unconfirmed helpers change the caller's list in place.
 */
#include "qen/engine/common/helpers.hpp"

#include <algorithm>

#include "corvane/crypto.hpp"
#include "corvane/random.hpp"

namespace qen::engine {

// Returns the raw signature bytes, not hex text. A signing failure is reported as a derivation
// error carrying the signer's text.
std::expected<corvane::Bytes, IdentityError> sign_hex(corvane::ByteView secret_key, corvane::ByteView message) {
  auto signature =
      corvane::ed25519_sign(corvane::Bytes(message.begin(), message.end()), corvane::SecretBytes(secret_key));
  if (!signature) return std::unexpected(IdentityError::derivation(signature.error().text()));
  return corvane::Bytes(signature->begin(), signature->end());
}

std::uint64_t jitter(std::uint64_t seconds) {
  if (seconds == 0) return 0;
  // Multiplying by 750 and 1250 instead of 1000 turns seconds into milliseconds spread a quarter
  // either way: 60 draws from 45,000 to 75,000. Zero stays zero.
  return corvane::uniform_draw(750 * seconds, 1'250 * seconds);
}

std::string sha256_hex(corvane::ByteView data) { return corvane::to_hex_lower(corvane::sha256_digest(data)); }

// Derives a message's status from its copies and queues the row only if something changed. The
// caller gets the updated message, or nothing when there is no change to announce.
std::optional<StoredMessage> refresh_copy_status(StoreBatch& batch, std::string_view message_id) {
  // Ids starting with "ctl:" are skipped before the batch is touched.
  if (message_id.starts_with("ctl:")) return std::nullopt;
  auto copies = batch.load_copies_of(message_id);
  const std::vector<StoredMessage> list = copies ? std::move(*copies) : std::vector<StoredMessage>();
  auto message = batch.find_message(message_id);
  if (!message) return std::nullopt;
  std::uint32_t failed = 0;
  bool sending = false;
  for (const StoredMessage& c : list) {
    if (c.status == MessageStatus::Failed) ++failed;
    if (c.status == MessageStatus::Sending) sending = true;
  }
  // One copy still sending outweighs everything else, and Failed needs all copies to have failed.
  // With three copies, one failed and two sent, the status is Sent with failed_copies 1. The empty
  // test matters because 0 == 0 would otherwise mark a message without copies as failed.
  const MessageStatus status = sending                                    ? MessageStatus::Sending
                               : (!list.empty() && failed == list.size()) ? MessageStatus::Failed
                                                                          : MessageStatus::Sent;
  // The count is compared as well, since a second failed copy can change it while the status stays
  // Sent.
  if (status == message->status && failed == message->failed_copies) return std::nullopt;
  message->status = status;
  message->failed_copies = failed;
  batch.queue_message(*message);
  return message;
}

std::optional<StoredMessage> load_message_by_id(Store& store, std::string_view message_id) {
  auto row = load_message_row(store, message_id);
  if (!row) return std::nullopt;
  return std::move(*row);
}

void note_unconfirmed(std::vector<Unconfirmed>& list, std::string_view message_id, std::uint64_t taken_ms) {
  const bool known = std::any_of(list.begin(), list.end(), [&](const Unconfirmed& u) { return u.id == message_id; });
  // A known id keeps its first taken_ms, and a full list drops the newcomer rather than an older
  // entry.
  if (known || list.size() >= kUnconfirmedLimit) return;
  list.push_back(Unconfirmed{std::string(message_id), taken_ms});
}

void remove_matching_ids(std::vector<Unconfirmed>& list, std::string_view message_id) {
  std::erase_if(list, [&](const Unconfirmed& u) { return u.id == message_id; });
}

std::string channel_conversation_id(std::string_view team_id, std::string_view channel_id) {
  // Team "t1" and channel "c9" give "ch:t1:c9".
  return "ch:" + std::string(team_id) + ":" + std::string(channel_id);
}

std::optional<EngineError> check_outgoing_text(std::string_view text) {
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  // Also catches empty text, which the front() call further down relies on.
  if (text.find_first_not_of(kSpace) == std::string_view::npos)
    return EngineError::other("there is nothing to send");
  // The limit counts bytes, not characters, so text outside ASCII reaches it sooner.
  if (text.size() > kOutgoingTextMaxBytes)
    return EngineError::other("that message is too long (" + std::to_string(kOutgoingTextMaxBytes / 1024) +
                              " KB at most)");
  if (text.front() == '\0') return EngineError::other("a message cannot start with a control character");
  return std::nullopt;
}

// Checks the shape only: 56 characters from a-z and 2-7, then ".onion", 62 in all. Uppercase
// letters are refused, so fold case beforehand if it may occur.
bool is_onion_address(std::string_view text) noexcept {
  constexpr std::size_t kNameChars = 56;
  if (text.size() != kNameChars + 6 || !text.ends_with(".onion")) return false;
  return std::all_of(text.begin(), text.begin() + kNameChars,
                     [](char c) { return (c >= 'a' && c <= 'z') || (c >= '2' && c <= '7'); });
}

// Accepts "--port 80" and "--port=80", and the first match wins. A name standing last has no value
// and gives nothing, while "--port=" gives an empty string.
std::optional<std::string> find_arg_value(std::span<const std::string> args, std::string_view name) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == name) {
      if (i + 1 == args.size()) return std::nullopt;
      return args[i + 1];
    }
    // Requiring '=' right after the name keeps "--ports=1" from matching "--port".
    if (arg.size() > name.size() && arg.starts_with(name) && arg[name.size()] == '=')
      return arg.substr(name.size() + 1);
  }
  return std::nullopt;
}

std::filesystem::path join_tor_folder(const std::filesystem::path& profile) { return profile / "tor"; }

}  // namespace qen::engine
