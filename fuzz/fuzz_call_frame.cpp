// Reads arbitrary bytes as a received call frame, and as a session
// description through the private-line filter and the commitment check. A
// fault shows as a sanitizer report, or as a result that breaks what the web
// view relies on: a call id outside 1..100 bytes, a filtered description that
// still holds an engine line, an empty line or a bare LF, or that changes when
// filtered again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "qen/engine/calls/frame.hpp"

namespace {

void check_filtered(std::string_view sdp) {
  const std::string out = qen::engine::calls::strip_private_sdp_lines(sdp);
  if (!out.empty() && (out.size() < 2 || out.substr(out.size() - 2) != "\r\n")) std::abort();
  std::size_t start = 0;
  while (start < out.size()) {
    const std::size_t end = out.find("\r\n", start);
    if (end == std::string::npos || end == start) std::abort();
    const std::string_view line(out.data() + start, end - start);
    if (line.find('\n') != std::string_view::npos) std::abort();
    if (line.starts_with(qen::engine::calls::kPrivateSdpPrefix)) std::abort();
    start = end + 2;
  }
  if (qen::engine::calls::strip_private_sdp_lines(out) != out) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  check_filtered(text);
  const corvane::ByteView bytes(data, size);
  auto checked = qen::engine::calls::check_pqdtls_commitment(text, bytes);
  if (!checked && checked.error().text().empty()) std::abort();

  auto parsed = nlohmann::json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
  if (parsed.is_discarded()) return 0;
  auto frame = qen::engine::calls::read_call_frame(parsed);
  if (!frame) return 0;
  if (frame->call_id.empty() || frame->call_id.size() > qen::engine::calls::kCallIdMaxBytes) std::abort();
  if (frame->call_bind_epoch && !parsed.contains("callBindEpoch")) std::abort();
  (void)qen::engine::calls::offer_has_required_fields(*frame);
  (void)qen::engine::calls::restart_frame_acceptable(*frame, true);
  (void)qen::engine::calls::restart_frame_acceptable(*frame, false);
  if (frame->sdp) check_filtered(*frame->sdp);
  return 0;
}
