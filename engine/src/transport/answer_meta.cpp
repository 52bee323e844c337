/*
 * Extracts the version and keep-alive time from an answer that is either plain JSON or a binary
 * frame with JSON inside; whatever can't be read gives an empty AnswerMeta.
 */
#include "qen/engine/transport/answer_meta.hpp"

#include "corvane/json/record.hpp"
#include "corvane/wire.hpp"

namespace qen::engine {

// Object {"v":..,"ka_ms":..} or array [v, ka_ms]; null reads as absent.
constexpr auto json_record(std::type_identity<AnswerMeta>) {
  using namespace corvane::json;
  return record(field("v", &AnswerMeta::v), field("ka_ms", &AnswerMeta::ka_ms)).also_from_array();
}

namespace {
constexpr std::uint8_t kBinaryAnswer = 0xB1;
}  // namespace

AnswerMeta read_answer_meta(corvane::ByteView answer) {
  corvane::ByteView json = answer;
  if (!answer.empty() && answer[0] == kBinaryAnswer) {
    // The header is one marker byte and a four-byte big-endian length. Checking for 5 bytes first
    // keeps the subtraction below from wrapping.
    if (answer.size() < 5) return {};
    const std::uint64_t length = corvane::load_u32_be_at(answer, 1);
    if (answer.size() - 5 < length) return {};
    json = answer.subspan(5, static_cast<std::size_t>(length));
  }
  auto meta = corvane::json::read<AnswerMeta>(json);
  return meta ? *meta : AnswerMeta{};
}

}  // namespace qen::engine
