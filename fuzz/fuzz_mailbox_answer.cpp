// Reads arbitrary bytes as a mailbox answer, in either framing. A fault shows
// as a sanitizer report, or as an accepted answer whose parts do not add up:
// a binary frame's envelopes must be exactly its payload area, a retire proof
// within its bounds, and `retired` only beside `ok`.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "qen/engine/mailbox/answer.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const corvane::ByteView bytes(data, size);
  auto answer = qen::engine::parse_mailbox_answer(bytes);
  if (!answer) {
    if (answer.error().kind() != qen::engine::MailboxError::Kind::Unreadable) std::abort();
    return 0;
  }
  if (answer->binary) {
    if (size < 5 || data[0] != 0xB1) std::abort();
    const std::size_t n = (std::size_t{data[1]} << 24) | (std::size_t{data[2]} << 16) | (std::size_t{data[3]} << 8) |
                          std::size_t{data[4]};
    std::size_t at = 5 + n;
    for (const auto& m : answer->messages) {
      if (m.envelope.size() > size - at) std::abort();
      for (std::size_t i = 0; i < m.envelope.size(); ++i)
        if (m.envelope[i] != data[at + i]) std::abort();
      at += m.envelope.size();
    }
    if (at != size) std::abort();
  }
  if (!answer->has_messages && !answer->messages.empty()) std::abort();
  if (answer->retired && !answer->is_ok()) std::abort();
  if (answer->retire_proof && answer->retire_proof->statement.size() > qen::engine::kRetireStatementMaxBytes)
    std::abort();
  return 0;
}
