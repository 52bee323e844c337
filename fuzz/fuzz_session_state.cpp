// Reads arbitrary bytes as a stored session blob. A fault shows as a sanitizer
// report, a summary that disagrees with the decoder, or an accepted blob that
// does not encode back to exactly the same bytes (the encoder picks the one
// version an accepted blob can have, so a difference means a field was lost
// or invented), or is refused by the encoder.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "qen/proto/session_state.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const corvane::ByteView blob(data, size);
  auto state = qen::proto::decode_session_state(blob);
  auto summary = qen::proto::summarize_session_state(blob, 1'700'000'000'000);
  if (size == 0) {
    if (state || summary || summary.error() != corvane::ProtoError::NoSession) std::abort();
    return 0;
  }
  if (state.has_value() != summary.has_value()) std::abort();
  if (!state) {
    if (state.error() != summary.error()) std::abort();
    return 0;
  }
  const auto again = qen::proto::encode_session_state(*state);
  if (!again || again->size() != size || std::memcmp(again->data(), data, size) != 0) std::abort();
  qen::proto::mark_session_confirmed(*state, 1'700'000'000'000);
  const auto confirmed = qen::proto::encode_session_state(*state);
  if (!confirmed || !qen::proto::decode_session_state(confirmed->view())) std::abort();
  return 0;
}
