// The readers of meeting traffic: the meeting service's raw answers, meeting
// frame bodies on both carriers, and ticket lists. The first byte picks the
// reader.
//   0  service answer: a read body is never longer than what came after the
//      head; without a chunked coding it is exactly that; the outcome is one
//      of the three and a refusal has a text.
//   1  meeting frame: a frame that reads has a token of 1 to 128 bytes, a
//      title of at most 140 characters that is UTF-8, a count in 2..9, and
//      reads back as the same kind and token when written again.
//   2  ticket list: every entry read is for a slot 0..8 and has the ticket form.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "corvane/utf8.hpp"
#include "qen/engine/meetings/frames.hpp"
#include "qen/engine/meetings/service.hpp"
#include "qen/engine/meetings/tickets.hpp"

using namespace qen::engine;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

std::string_view text_of(corvane::ByteView b) { return {reinterpret_cast<const char*>(b.data()), b.size()}; }

std::size_t code_points(std::string_view text) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < text.size(); ++n) {
    char32_t cp = 0;
    i += corvane::next_code_point(text, i, cp);
  }
  return n;
}

void service_answer(corvane::ByteView input) {
  const auto answer = parse_http_answer(input);
  const std::string_view text = text_of(input);
  const std::size_t head_end = text.find("\r\n\r\n");
  if (answer) {
    check(head_end != std::string_view::npos);
    const std::size_t after = input.size() - head_end - 4;
    check(answer->body.size() <= after);
    std::string lowered(text.substr(0, head_end));
    for (char& c : lowered)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (lowered.find("transfer-encoding: chunked") == std::string::npos)
      check(text_of(answer->body) == text.substr(head_end + 4));
  }
  const ServiceOutcome outcome = read_service_answer(input);
  check(outcome.index() <= 2);
  check(answer.has_value() == !std::holds_alternative<ServiceFailed>(outcome));
  if (const auto* refused = std::get_if<ServiceRefused>(&outcome)) check(!refused->text.empty());
}

void meeting_frame(corvane::ByteView input, bool call) {
  const auto carrier = call ? MeetingCarrier::Call : MeetingCarrier::Team;
  const auto frame = read_meeting_frame(carrier, text_of(input));
  if (!frame) return;
  check(input.size() <= kMeetingFrameMaxBytes);
  check(!frame->token.empty() && frame->token.size() <= kMeetingTokenMaxBytes);
  check(frame->kind != MeetingFrameKind::Decline || call);
  if (const auto* team = std::get_if<TeamStarted>(&frame->started)) {
    check(!call && frame->kind == MeetingFrameKind::Started);
    check(corvane::is_valid_utf8(team->title) && code_points(team->title) <= kMeetingTitleMaxChars);
    auto again = write_team_started(frame->token, team->title, team->channel);
    check(again.has_value());
    const auto back = read_meeting_frame(carrier, *again);
    check(back && std::get<TeamStarted>(back->started).title == team->title && back->token == frame->token);
  } else if (const auto* started = std::get_if<CallStarted>(&frame->started)) {
    check(call && frame->kind == MeetingFrameKind::Started);
    check(started->count >= kCallCountLeast && started->count <= kCallCountMost);
  } else if (frame->kind != MeetingFrameKind::Started) {
    const auto back = read_meeting_frame(carrier, write_plain_meeting_frame(frame->kind, frame->token));
    check(back && back->kind == frame->kind && back->token == frame->token);
  }
}

void ticket_list(corvane::ByteView input) {
  const nlohmann::json value = nlohmann::json::parse(input.begin(), input.end(), nullptr, false);
  if (value.is_discarded()) return;
  for (const auto& entry : read_ticket_list(value)) {
    check(entry.slot < kMeetingMaxMembers);
    check(is_admission_ticket(entry.ticket) && admission_ticket_expiry(entry.ticket).has_value());
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const corvane::ByteView input(data + 1, size - 1);
  switch (data[0] % 4) {
    case 0: service_answer(input); break;
    case 1: meeting_frame(input, false); break;
    case 2: meeting_frame(input, true); break;
    default: ticket_list(input); break;
  }
  return 0;
}
