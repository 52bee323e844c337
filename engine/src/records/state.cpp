#include "qen/engine/records/state.hpp"

#include <tuple>

namespace qen::engine {

namespace json = corvane::json;

namespace {

template <class M>
void copy_field(M& to, const M& from) {
  to = json::clone(from);
}
template <class T>
void copy_field(RecordList<T>& to, const RecordList<T>& from) {
  to = from;
}

}  // namespace

State copy_state(const State& state) {
  State out;
  std::apply([&](const auto&... f) { (copy_field(out.*f.member, state.*f.member), ...); },
             json::record_table<State>.fields);
  return out;
}

std::expected<State, json::JsonError> deserialize_state(corvane::ByteView bytes) { return json::read<State>(bytes); }

std::expected<corvane::SecretBytes, json::JsonError> serialize_state_json(const State& state) {
  return json::write(state);
}

std::expected<std::optional<CoreParts>, json::JsonError> deserialize_core_parts(corvane::ByteView bytes) {
  return json::read<std::optional<CoreParts>>(bytes);
}

}  // namespace qen::engine
