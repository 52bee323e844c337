// Session services that do nothing: no envelope opens, starts and steps come
// back empty, team frames and attachments are not handled, no id clashes.
// For tests and benchmarks whose traffic never reaches a neighbour, or that
// override the one or two they watch.
//
// Any thread; holds no state.
#pragma once

#include <optional>
#include <span>
#include <string>

#include "qen/engine/engine/session_services.hpp"

namespace qen::test_support {

class IdleSessions : public engine::SessionServices {
 public:
  std::expected<engine::inbound::OpenedEnvelope, std::string> open_envelope(
      corvane::ByteView, const corvane::Identity&, std::span<const corvane::ByteView>) override {
    return std::unexpected(std::string("not used"));
  }
  std::expected<engine::StartResult, corvane::ProtoError> accept_start(
      const corvane::Identity&, corvane::ByteView, corvane::ByteView, corvane::ByteView, corvane::ByteView,
      const qen::proto::ContactProtocolInputs&, const engine::StoredConversation&, std::span<const corvane::ByteView>,
      std::uint64_t) override {
    return engine::StartResult{};
  }
  std::expected<engine::StepFrame, corvane::ProtoError> prepare_frame(const corvane::Identity&, corvane::ByteView,
                                                                      corvane::ByteView,
                                                                      const qen::proto::ContactProtocolInputs&,
                                                                      const engine::StoredConversation&,
                                                                      const qen::proto::StepContext&) override {
    return engine::StepFrame{};
  }
  engine::TeamFrameResult handle_team_frame(engine::StoreBatch&, const corvane::Identity&, const std::string&,
                                            const engine::ParsedFrame&, std::uint64_t) override {
    return {};
  }
  std::optional<engine::StoredAttachment> decode_attachment(corvane::ByteView) override { return std::nullopt; }
  bool has_id_clash(const engine::State&, const corvane::Identity&, const engine::PublicIdentity&) override {
    return false;
  }
};

}  // namespace qen::test_support
