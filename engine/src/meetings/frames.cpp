/*
 * Translates meeting frames between JSON text and MeetingFrame values. Reading checks size,
 * syntax, kind, token and carrier in that order and returns nothing at the first failure, while
 * optional details fall back to defaults. Writing builds a small JSON object and dumps it
 * compactly. Both directions share one table of kind words, so a word that can be written can also
 * be read.
 */
#include "qen/engine/meetings/frames.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include <nlohmann/json.hpp>

#include "corvane/utf8.hpp"

namespace qen::engine {

namespace {

// A kind without an entry here would be written as an empty word and could not be read back.
constexpr std::array<std::pair<MeetingFrameKind, std::string_view>, 9> kWords = {{
    {MeetingFrameKind::Started, "started"},
    {MeetingFrameKind::Join, "join"},
    {MeetingFrameKind::Key, "key"},
    {MeetingFrameKind::Rotate, "rotate"},
    {MeetingFrameKind::Leave, "leave"},
    {MeetingFrameKind::Decline, "decline"},
    {MeetingFrameKind::End, "end"},
    {MeetingFrameKind::Full, "full"},
    {MeetingFrameKind::Members, "members"},
}};

std::optional<MeetingFrameKind> kind_of(std::string_view word) {
  for (const auto& [kind, w] : kWords)
    if (w == word) return kind;
  return std::nullopt;
}

// A missing key and a value of another type both give an empty string, so no type error is thrown.
std::string text_or_empty(const nlohmann::json& body, const char* key) {
  auto it = body.find(key);
  return it != body.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// A missing count, or one that is not an integer, such as 3.0 or "3", becomes the least count.
// Integers out of range are pulled to the nearest bound.
std::uint32_t clamped_count(const nlohmann::json& body) {
  auto it = body.find("count");
  if (it == body.end() || !it->is_number_integer()) return kCallCountLeast;
  // The parser stores non-negative integers as unsigned. Reading a value above the signed 64-bit
  // maximum as signed would turn it negative and clamp it to the least count instead of the most.
  if (it->is_number_unsigned()) {
    const auto n = it->get<std::uint64_t>();
    return static_cast<std::uint32_t>(std::clamp<std::uint64_t>(n, kCallCountLeast, kCallCountMost));
  }
  const auto n = it->get<std::int64_t>();
  return static_cast<std::uint32_t>(std::clamp<std::int64_t>(n, kCallCountLeast, kCallCountMost));
}

// Invalid UTF-8 is replaced rather than reported, because the default handler would throw.
std::string dump(const nlohmann::json& j) { return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace); }

}  // namespace

std::string_view meeting_frame_word(MeetingFrameKind kind) noexcept {
  for (const auto& [k, w] : kWords)
    if (k == kind) return w;
  return {};
}

// The limit counts code points, not bytes: a two-byte letter uses up one of the allowed
// characters. The cut falls after a whole code point, so no sequence is split.
std::string cut_meeting_title(std::string_view title) {
  std::size_t at = 0;
  for (std::size_t chars = 0; at < title.size() && chars < kMeetingTitleMaxChars; ++chars) {
    char32_t cp = 0;
    at += corvane::next_code_point(title, at, cp);
  }
  return std::string(title.substr(0, at));
}

std::optional<MeetingFrame> read_meeting_frame(MeetingCarrier carrier, std::string_view body) {
  // Checking the size first bounds the work the parser can be made to do.
  if (body.size() > kMeetingFrameMaxBytes) return std::nullopt;
  // The meeting key of a key frame never enters the parsed tree.
  const nlohmann::json::parser_callback_t drop_keys = [](int, nlohmann::json::parse_event_t event,
                                                          nlohmann::json& parsed) {
    // Returning false for the key event drops the key together with its value, at any depth. The
    // fields of the frame therefore lack it, and read_meeting_key has to be given the original
    // body.
    return !(event == nlohmann::json::parse_event_t::key && parsed.is_string() && parsed.get_ref<const std::string&>() == "emk");
  };
  // With exceptions turned off, malformed text yields a discarded value, which the next check
  // catches.
  nlohmann::json j = nlohmann::json::parse(body, drop_keys, false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;

  auto kind_it = j.find("kind");
  if (kind_it == j.end() || !kind_it->is_string()) return std::nullopt;
  const auto kind = kind_of(kind_it->get_ref<const std::string&>());
  if (!kind) return std::nullopt;
  auto token_it = j.find("token");
  if (token_it == j.end() || !token_it->is_string()) return std::nullopt;
  const auto& token = token_it->get_ref<const std::string&>();
  if (token.empty() || token.size() > kMeetingTokenMaxBytes) return std::nullopt;
  // A decline is accepted from a call carrier only.
  if (*kind == MeetingFrameKind::Decline && carrier != MeetingCarrier::Call) return std::nullopt;

  // The token is a reference into j, so it has to be used before j is moved into the frame below.
  MeetingFrame frame{*kind, token, std::monostate{}, {}};
  if (*kind == MeetingFrameKind::Started) {
    if (carrier == MeetingCarrier::Team) {
      frame.started = TeamStarted{cut_meeting_title(text_or_empty(j, "title")), text_or_empty(j, "channel")};
    } else {
      CallStarted started;
      // A missing or non-boolean flag leaves the default of CallStarted in place.
      if (auto v = j.find("video"); v != j.end() && v->is_boolean()) started.video = v->get<bool>();
      started.count = clamped_count(j);
      frame.started = started;
    }
  }
  frame.fields = std::move(j);
  return frame;
}

std::optional<std::string> write_team_started(std::string_view token, std::string_view title,
                                              std::string_view channel) {
  // Invalid text is refused here, before dump could replace parts of it.
  if (!corvane::is_valid_utf8(title) || !corvane::is_valid_utf8(token) || !corvane::is_valid_utf8(channel))
    return std::nullopt;
  nlohmann::json j = {{"kind", "started"},
                      {"token", std::string(token)},
                      {"title", cut_meeting_title(title)},
                      {"channel", std::string(channel)}};
  return dump(j);
}

// The count is written as given; its bounds are applied by clamped_count when a frame is read.
std::string write_call_started(std::string_view token, bool video, std::uint32_t count) {
  nlohmann::json j = {{"kind", "started"}, {"token", std::string(token)}, {"video", video}, {"count", count}};
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string write_plain_meeting_frame(MeetingFrameKind kind, std::string_view token) {
  nlohmann::json j = {{"kind", std::string(meeting_frame_word(kind))}, {"token", std::string(token)}};
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string write_members_frame(std::string_view token, const std::vector<ListedMember>& members) {
  // Starting from an explicit array makes an empty member list come out as [] instead of null.
  nlohmann::json list = nlohmann::json::array();
  for (const auto& m : members) list.push_back({{"idx", m.slot}, {"key", m.key}});
  return dump({{"kind", "members"}, {"members", std::move(list)}, {"token", std::string(token)}});
}

}  // namespace qen::engine
