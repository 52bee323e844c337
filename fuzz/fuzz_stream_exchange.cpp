// What the server sends back on a one-request stream. The first byte picks the
// exchange (a length-framed request on a fresh stream, or raw HTTP over a
// stream) and the second how the bytes are cut into reads; the rest is what the
// server sends. The request must go out exactly as framed; a framed answer must
// be the frame an independent parse finds; an HTTP response must stop at the
// first read after which its head says it is complete, and be everything the
// server sent when it never says so. The head parser's own promises are
// checked on the same bytes.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string_view>

#include "qen/engine/transport/server_stream.hpp"
#include "replay_stream.hpp"
#include "transport/http_head.hpp"

using namespace qen::engine;
using corvane::ByteView;
using corvane::Bytes;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

// Whether reading stops once the first `k` bytes have come.
bool complete_after(ByteView sent, std::size_t k) {
  auto head_end = http_head::find_head_end(sent.first(k), 0);
  if (!head_end) return false;
  const auto end = http_head::decide_end(sent.first(*head_end));
  if (end.kind == http_head::End::Kind::Complete) return true;
  return end.kind == http_head::End::Kind::Length && k - *head_end >= end.body_length;
}

bool mentions_ignoring_case(ByteView bytes, std::string_view word) {
  auto it = std::search(bytes.begin(), bytes.end(), word.begin(), word.end(), [](std::uint8_t a, char b) {
    return (a >= 'A' && a <= 'Z' ? a - 'A' + 'a' : a) == static_cast<std::uint8_t>(b);
  });
  return it != bytes.end();
}

void check_head_parser(ByteView sent) {
  static constexpr std::string_view kBlank = "\r\n\r\n";
  const std::size_t from = sent.empty() ? 0 : sent[0] % sent.size();
  if (auto end = http_head::find_head_end(sent, from)) {
    check(*end >= from + 4 && *end <= sent.size());
    check(std::equal(kBlank.begin(), kBlank.end(), sent.begin() + static_cast<std::ptrdiff_t>(*end - 4)));
    // The first blank line from `from` on, not a later one.
    check(!http_head::find_head_end(sent.first(*end - 1), from));
  } else if (from < sent.size()) {
    check(std::search(sent.begin() + static_cast<std::ptrdiff_t>(from), sent.end(), kBlank.begin(), kBlank.end()) ==
          sent.end());
  }
  const auto end = http_head::decide_end(sent);
  if (end.kind == http_head::End::Kind::Length) check(mentions_ignoring_case(sent, "content-length"));
  if (end.kind == http_head::End::Kind::Complete) check(end.body_length == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const bool http = (data[0] & 1) != 0;
  const std::size_t cut = 1 + std::size_t{data[1]} * 37;
  const ByteView sent(data + 2, size - 2);
  check_head_parser(sent);

  Bytes written;
  auto client = std::make_shared<fuzzing::ReplayClient>(sent, cut, written);
  if (!http) {
    const Bytes request{'p', 'i', 'n', 'g'};
    auto answer = fuzzing::run_to_end(fresh_stream_request(client, "server", 9150, request));
    check(written == Bytes({0, 0, 0, 4, 'p', 'i', 'n', 'g'}));
    const std::optional<std::uint32_t> announced =
        sent.size() < 4 ? std::nullopt
                        : std::optional<std::uint32_t>((std::uint32_t{sent[0]} << 24) | (std::uint32_t{sent[1]} << 16) |
                                                       (std::uint32_t{sent[2]} << 8) | std::uint32_t{sent[3]});
    using K = NetError::Kind;
    if (!announced) {
      check(!answer && answer.error().kind() == K::Stream);
    } else if (*announced > kMaxAnswerLength) {
      check(!answer && answer.error().kind() == K::ResponseTooLarge);
    } else if (sent.size() - 4 < *announced) {
      check(!answer && answer.error().kind() == K::ClosedInsideAnswer);
    } else {
      check(answer.has_value() && answer->size() == *announced);
      check(std::equal(answer->begin(), answer->end(), sent.begin() + 4));
    }
    if (!answer) check(!is_connect_failure(answer.error()));
    return 0;
  }

  const Bytes request{'G', 'E', 'T', ' ', '/', ' ', 'H', 'T', 'T', 'P', '/', '1', '.', '1', '\r', '\n', '\r', '\n'};
  auto response = fuzzing::run_to_end(http_over_stream(client, "server", 80, request));
  check(written == request);
  check(response.has_value());
  // Reads come in pieces of `piece` bytes until the stream runs dry.
  const std::size_t piece = std::min<std::size_t>(cut, 8192);
  std::size_t expected = sent.size();
  for (std::size_t k = piece; k < sent.size(); k += piece) {
    if (complete_after(sent, k)) {
      expected = k;
      break;
    }
  }
  check(response->size() == expected);
  check(std::equal(response->begin(), response->end(), sent.begin()));
  return 0;
}
