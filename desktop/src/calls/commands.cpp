/*
 * Holds the table of commands the page can call, and checks a call's payload against it. A caller
 * finds the command with find_command and passes its spec to read_arguments, which gives either an
 * Args with values of the listed types or the text of the first mismatch. The Args accessors rely
 * on that check and do not repeat it. Arguments of secret commands are overwritten when their Args
 * is destroyed. add_raw_piece gathers a raw body piece by piece up to a limit, for commands that
 * take bytes in place of named arguments.
 */
#include "qen/desktop/commands.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <limits>

#include "corvane/secret.hpp"

namespace qen::desktop {
namespace {

// Commands that change the profile or talk to the server. The last four
// change the profile too (read marks, call and meeting state, in-call
// presence), so a retired archive refuses them as well. Opening a
// conversation is not among them: an archive is kept to be read.
constexpr std::array<std::string_view, 48> kWritable = {
    "send_call_restart",
    "answer_call",
    "send_call_offer",
    "start_call",
    "decline_group_call",
    "start_group_call",
    "meeting_sfu_ticket",
    "meeting_guest_invite",
    "meeting_guest_link",
    "join_meeting",
    "start_meeting",
    "set_status",
    "send_channel_attachment",
    "send_channel_text",
    "archive_channel",
    "rename_channel",
    "add_channel",
    "rename_team",
    "set_member_role",
    "remove_member",
    "leave_team",
    "respond_to_invitation",
    "invite_to_team",
    "create_team",
    "retire_identity",
    "add_successor",
    "add_contact_replacing",
    "block_contact",
    "accept_contact",
    "download_attachment",
    "send_attachment",
    "phrase_confirm",
    "phrase_start",
    "phrase_warm",
    "set_verified",
    "words_note_seen",
    "set_profile_name",
    "send_again",
    "retry_message",
    "send_text",
    "chat_typing",
    "rename_contact",
    "add_contact",
    "create_identity",
    "mark_channel_read",
    "end_call",
    "leave_meeting",
    "call_connected",
};

// Recovery words pass through these: the words of a new identity, shown or typed.
constexpr std::array<std::string_view, 3> kSecret = {"new_recovery_phrase", "create_identity", "prepare_new_identity"};

// Each row gives the name, how the command runs, which managed object it works on and its
// arguments in the order they are checked. The writable and secret marks are not written in the
// rows but filled in at the end from the two lists above.
std::vector<CommandSpec> build_table() {
  // Inside this function only: at namespace scope the enumerators of Managed
  // (Notifier, Window, ...) would clash with the classes of those names.
  using enum ArgType;
  using enum RunMode;
  using enum Managed;
  std::vector<CommandSpec> table = {
      {"accept_contact", Task, App, {{"contactId", Text}}},
      {"add_contact", Task, App, {{"link", Text}, {"name", Text}}},
      {"add_contact_replacing", Task, App, {{"link", Text}, {"name", Text}}},
      {"block_contact", Task, App, {{"contactId", Text}, {"blocked", Bool}}},
      {"chat_typing", Task, App, {{"conversationId", Text}}},
      {"contact_link", Task, App, {}},
      {"contacts", Task, App, {}},
      {"conversations", Task, App, {}},
      {"create_identity", Task, App, {{"phrase", Text}, {"name", Text}, {"restored", OptBool}}},
      {"messages", Task, App, {{"conversationId", Text}, {"before", OptText}, {"limit", OptWhole}}},
      {"new_recovery_phrase", Task, App, {}},
      {"open_conversation", Task, App, {{"contactId", Text}}},
      {"rename_contact", Task, App, {{"contactId", Text}, {"name", Text}}},
      {"retry_message", Task, App, {{"messageId", Text}}},
      {"safety_number", Task, App, {{"contactId", Text}}},
      {"send_again", Task, App, {{"conversationId", Text}}},
      {"send_text", Task, App, {{"conversationId", Text}, {"text", Text}}},
      {"set_profile_name", Task, App, {{"name", Text}}},
      {"set_verified", Task, App, {{"contactId", Text}, {"verified", Bool}}},
      {"status", Task, App, {}},
      {"words_note_seen", Task, App, {{"contactId", Text}}},
      {"add_channel", Task, App, {{"teamId", Text}, {"name", Text}}},
      {"archive_channel", Task, App, {{"teamId", Text}, {"channelId", Text}, {"archived", Bool}}},
      {"channel_messages", Task, App,
       {{"teamId", Text}, {"channelId", Text}, {"before", OptText}, {"limit", OptWhole}}},
      {"create_team", Task, App, {{"name", Text}}},
      {"invite_to_team", Task, App, {{"teamId", Text}, {"contactId", Text}}},
      {"leave_team", Task, App, {{"teamId", Text}}},
      {"mark_channel_read", Task, App, {{"teamId", Text}, {"channelId", Text}}},
      {"remove_member", Task, App, {{"teamId", Text}, {"key", Text}}},
      {"rename_channel", Task, App, {{"teamId", Text}, {"channelId", Text}, {"name", Text}}},
      {"rename_team", Task, App, {{"teamId", Text}, {"name", Text}}},
      {"respond_to_invitation", Task, App, {{"teamId", Text}, {"accept", Bool}}},
      {"send_channel_text", Task, App,
       {{"teamId", Text}, {"channelId", Text}, {"text", Text}, {"thread", OptText}}},
      {"set_member_role", Task, App, {{"teamId", Text}, {"key", Text}, {"owner", Bool}}},
      {"set_status", Task, App, {{"status", Text}}},
      {"teams", Task, App, {}},
      {"attachment_image", Task, App, {{"messageId", Text}}},
      {"download_attachment", Task, App, {{"messageId", Text}, {"directOk", OptBool}}},
      {"save_attachment", Task, App, {{"messageId", Text}}},
      {"send_attachment", Task, App, {}, true},
      {"send_channel_attachment", Task, App, {}, true},
      {"answer_call", Task, App, {{"callId", Text}, {"sdp", Text}}},
      {"call_connected", Task, App, {}},
      {"call_timing", AtOnce, None, {{"marks", Object}}},
      {"calls_available", AtOnce, App, {}},
      {"end_call", Task, App, {{"callId", Text}, {"decline", Bool}, {"notify", OptBool}}},
      {"send_call_offer", Task, App, {{"callId", Text}, {"sdp", Text}}},
      {"send_call_restart", Task, App, {{"callId", Text}, {"kind", Text}, {"sdp", Text}, {"restartId", Text}}},
      {"start_call", Task, App, {{"contactId", Text}, {"video", Bool}}},
      {"decline_group_call", Task, App, {{"token", Text}}},
      {"join_meeting", Task, App, {{"token", Text}}},
      {"leave_meeting", Task, App, {{"token", Text}}},
      {"meeting_guest_invite", Task, App, {{"token", Text}}},
      {"meeting_guest_link", Task, App, {{"token", Text}}},
      {"meeting_sfu_ticket", Task, App, {{"token", Text}}},
      {"start_group_call", Task, App, {{"contactIds", TextList}, {"video", Bool}}},
      {"start_meeting", Task, App, {{"teamId", Text}, {"channelId", Text}, {"video", Bool}}},
      {"add_successor", Task, App, {{"contactId", Text}, {"name", Text}}},
      {"discard_new_identity", Task, App, {}},
      {"new_identity_status", Task, App, {}},
      {"open_old_identity", Task, App, {{"folder", Text}}},
      {"prepare_new_identity", Task, App, {{"phrase", Text}, {"name", Text}}},
      {"retire_identity", Task, App, {{"confirmation", Text}, {"successorLink", Text}}},
      {"switch_to_new_identity", Task, App, {{"force", Bool}}},
      {"update_check_now", Task, Updater, {}},
      {"update_restart", Task, Updater, {}},
      {"bridge_program_licence", Task, None, {}},
      {"check_bridge_lines", Task, None, {{"text", Text}}},
      {"connect_settings", Task, App, {}},
      {"connect_status", Task, None, {}},
      {"set_connect_settings", Task, App,
       {{"mode", Text}, {"customBridges", OptTextList}, {"forgetBridgeNeeded", OptBool}}},
      {"network_id", Task, App, {}},
      {"notification_previews", AtOnce, Notifier, {}},
      {"notifications_blocked", AtOnce, Handle, {}},
      {"protect_window", AtOnce, Window, {{"on", Bool}}},
      {"set_notification_previews", AtOnce, Notifier, {{"on", Bool}}},
      {"update_status", AtOnce, Updater, {}},
      {"phrase_cancel", Task, App, {{"runId", Text}}},
      {"phrase_check", Task, App, {{"text", Text}}},
      {"phrase_confirm", Task, App, {{"runId", Text}, {"name", Text}}},
      {"phrase_new", Task, App, {}},
      {"phrase_start", Task, App, {{"phrase", Text}, {"maker", Bool}}},
      {"phrase_warm", Task, App, {}},
      {"restart_app", AtOnce, Handle, {}},
  };
  // Matching is by exact name, and a name in a list that fits no row goes unnoticed, so renaming a
  // command means changing the row and the lists together. create_identity is in both lists and
  // gets both marks.
  for (CommandSpec& spec : table) {
    spec.writable = std::find(kWritable.begin(), kWritable.end(), spec.name) != kWritable.end();
    spec.secret = std::find(kSecret.begin(), kSecret.end(), spec.name) != kSecret.end();
  }
  return table;
}

// Names what was received, for the error texts only; it decides nothing about what is accepted.
std::string_view json_kind(const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::null: return "null";
    case nlohmann::json::value_t::boolean: return "boolean";
    case nlohmann::json::value_t::string: return "string";
    case nlohmann::json::value_t::array: return "sequence";
    case nlohmann::json::value_t::object: return "map";
    case nlohmann::json::value_t::number_float: return "floating point";
    // Only the signed type can hold a negative number: -3 is a "negative integer", while 3 is an
    // "integer" in either type.
    case nlohmann::json::value_t::number_integer: return v.get<std::int64_t>() < 0 ? "negative integer" : "integer";
    case nlohmann::json::value_t::number_unsigned: return "integer";
    default: return "value";
  }
}

std::string_view expected_kind(ArgType type) {
  using enum ArgType;
  // Has no default, so that a compiler can warn when a new ArgType lacks a text here.
  switch (type) {
    case Text:
    case OptText: return "a string";
    case Bool:
    case OptBool: return "a boolean";
    case OptWhole: return "u32";
    case TextList:
    case OptTextList: return "a sequence of strings";
    case Object: return "a map";
  }
  return "a value";
}

// read_arguments lets these types be absent or null. A new optional type must be added here, or
// leaving it out is answered as a missing key.
bool is_optional(ArgType type) {
  using enum ArgType;
  return type == OptText || type == OptBool || type == OptWhole || type == OptTextList;
}

// The reader's description of a mismatch; none when the value fits.
std::optional<std::string> mismatch(ArgType type, const nlohmann::json& v) {
  using enum ArgType;
  // For the number 5 given to a Text argument this reads "invalid type: integer, expected a
  // string".
  auto invalid = [&](std::string_view got) { return fmt::format("invalid type: {}, expected {}", got, expected_kind(type)); };
  switch (type) {
    case Text:
    case OptText:
      if (v.is_string()) return std::nullopt;
      break;
    case Bool:
    case OptBool:
      if (v.is_boolean()) return std::nullopt;
      break;
    case OptWhole:
      // is_number_integer holds for signed and unsigned values alike. 4294967295 passes and
      // 4294967296 does not; a value above the signed 64-bit range turns negative in the first
      // test and is refused there.
      if (v.is_number_integer() && v.get<std::int64_t>() >= 0 &&
          v.get<std::uint64_t>() <= std::numeric_limits<std::uint32_t>::max()) {
        return std::nullopt;
      }
      // A whole number out of range gets its own text, while 2.0 is a float and falls through to
      // the type mismatch.
      if (v.is_number_integer()) return std::string("invalid value: an integer outside 0 to 4294967295, expected u32");
      break;
    case TextList:
    case OptTextList:
      if (v.is_array()) {
        // The first item that is no string ends the check: ["a", true] gives "invalid type:
        // boolean, expected a string". An empty list fits.
        for (const auto& item : v) {
          if (!item.is_string()) return fmt::format("invalid type: {}, expected a string", json_kind(item));
        }
        return std::nullopt;
      }
      break;
    case Object:
      if (v.is_object()) return std::nullopt;
      break;
  }
  return invalid(json_kind(v));
}

// Wraps each refusal of read_arguments, so that all of them name both the argument and the
// command.
std::string arg_error(std::string_view key, std::string_view name, std::string_view detail) {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, name, detail);
}

}  // namespace

// Built on the first call and never changed after, so the specs that find_command points to stay
// valid as long as the program runs normally.
const std::vector<CommandSpec>& command_table() {
  static const std::vector<CommandSpec> table = build_table();
  return table;
}

// Compares whole names with case, and gives null for an unknown one; not_found_text has the words
// for that answer.
const CommandSpec* find_command(std::string_view name) {
  const auto& table = command_table();
  auto it = std::find_if(table.begin(), table.end(), [&](const CommandSpec& c) { return c.name == name; });
  return it == table.end() ? nullptr : &*it;
}

std::string not_found_text(std::string_view name) { return fmt::format("Command {} not found", name); }

// Stops at the first argument that does not fit, in the order of the spec. Keys the spec does not
// list are ignored. A payload that is no object counts as having no keys, so it passes only where
// nothing is required.
std::expected<Args, std::string> read_arguments(const CommandSpec& spec, const Payload& payload) {
  Args args;
  // Set before any value is read, so that the values already taken are wiped even when a later
  // argument is refused.
  args.secret = spec.secret;
  if (const auto* raw = std::get_if<RawBody>(&payload)) {
    // Bytes carry no keys, so a command that lists arguments refuses them, naming its first key,
    // even if all its arguments are optional.
    if (!spec.args.empty()) {
      const auto key = spec.args.front().key;
      return std::unexpected(arg_error(
          key, spec.name,
          fmt::format("command {} expected a value for key {} but the IPC call used a bytes payload", spec.name, key)));
    }
    // Only a pointer is kept: the payload must outlive the Args.
    args.raw = raw;
    return args;
  }
  const auto& object = std::get<nlohmann::json>(payload);
  for (const ArgSpec& arg : spec.args) {
    const nlohmann::json* value = nullptr;
    if (object.is_object()) {
      if (auto it = object.find(arg.key); it != object.end()) value = &*it;
    }
    // An optional argument that is null is treated as left out and gets no entry in values. A
    // required one that is null goes on to mismatch, which answers "invalid type: null", not that
    // the key is missing.
    if (value == nullptr || (value->is_null() && is_optional(arg.type))) {
      if (is_optional(arg.type)) continue;
      if (value == nullptr) {
        return std::unexpected(
            arg_error(arg.key, spec.name, fmt::format("command {} missing required key {}", spec.name, arg.key)));
      }
    }
    if (auto wrong = mismatch(arg.type, *value)) return std::unexpected(arg_error(arg.key, spec.name, *wrong));
    // This is a copy. The payload keeps its own text, which the wipe in the Args destructor does
    // not reach.
    args.values.emplace(std::string(arg.key), *value);
  }
  return args;
}

// Leaves the text empty. A buffer the string gave up earlier by growing is out of reach, so a
// secret text should have its room reserved before it is filled.
void wipe_text(std::string& text) noexcept {
  // Goes by capacity and not by size, since bytes of a longer earlier text, or of one moved out,
  // can lie beyond the present end.
  corvane::secure_wipe(text.data(), text.capacity());
  text.clear();
}

// Goes down through arrays and objects and wipes each string value. Object keys, numbers and
// booleans stay as they are.
void wipe_texts(nlohmann::json& value) noexcept {
  if (value.is_string()) {
    wipe_text(value.get_ref<std::string&>());
  } else if (value.is_structured()) {
    for (auto& item : value) wipe_texts(item);
  }
}

// Runs on every way out of a command, so a handler need not wipe what it leaves in values.
Args::~Args() {
  if (!secret) return;
  for (auto& [key, value] : values) wipe_texts(value);
}

// Moves the text out, so that no second copy stays in values; the caller then has to wipe it. A
// key should be taken once, as its entry remains but its text is gone. A short text is copied out
// of the string object by the move, and the destructor wipes those bytes for a secret command. A
// missing key or a value of another type gives an empty string.
std::string Args::take_text(std::string_view key) {
  auto it = values.find(key);
  if (it == values.end() || !it->second.is_string()) return {};
  return std::move(it->second.get_ref<std::string&>());
}

// For required arguments only: a missing key reads as null, and get then throws a type error.
// read_arguments rules that out for keys the spec requires; flag follows the same rule.
std::string Args::text(std::string_view key) const { return value(key).get<std::string>(); }
bool Args::flag(std::string_view key) const { return value(key).get<bool>(); }

// No entry means the page left the key out or sent null; the two cannot be told apart here or in
// the two accessors below.
std::optional<std::string> Args::optional_text(std::string_view key) const {
  auto it = values.find(key);
  if (it == values.end()) return std::nullopt;
  return it->second.get<std::string>();
}

std::optional<bool> Args::optional_flag(std::string_view key) const {
  auto it = values.find(key);
  if (it == values.end()) return std::nullopt;
  return it->second.get<bool>();
}

std::optional<std::uint32_t> Args::optional_whole(std::string_view key) const {
  auto it = values.find(key);
  if (it == values.end()) return std::nullopt;
  // The cast loses nothing, because mismatch let only values up to 4294967295 through.
  return static_cast<std::uint32_t>(it->second.get<std::uint64_t>());
}

const nlohmann::json& Args::value(std::string_view key) const {
  // Static, so that the reference returned for a missing key stays valid. A reference to a found
  // value lives only as long as this Args.
  static const nlohmann::json null;
  auto it = values.find(key);
  return it == values.end() ? null : it->second;
}

// Gives false once the body is over the limit, and too_large stays set, so a later piece is
// refused even if it is small.
bool add_raw_piece(RawBody& body, bool& too_large, std::span<const std::uint8_t> piece) {
  if (too_large) return false;
  // Subtracting from the limit avoids a sum that could overflow, and cannot go below zero while
  // the body is filled only here. Were the limit 100 with 90 bytes held, a piece of 10 would fit
  // and one of 11 would not.
  if (piece.size() > kRawBodyLimit - body.bytes.size()) {
    too_large = true;
    // Swapping with an empty buffer gives the memory back at once, where clear would keep it
    // allocated.
    corvane::Bytes().swap(body.bytes);
    return false;
  }
  body.bytes.insert(body.bytes.end(), piece.begin(), piece.end());
  return true;
}

}  // namespace qen::desktop
