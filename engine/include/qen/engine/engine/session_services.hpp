// What the session code of the engine (sealing, intake, dispatch) asks of the
// code around it: opening a parked envelope again, checking a received start
// and building the frame of a session step, the team code's handling of team frames, attachment descriptors, and the
// contact rules of the contact code. The engine implements it once over the
// real code; tests give small fakes.
//
// Concurrency: every member is called with the engine's store lock held, from
// the task that holds it; implementations take no lock of their own.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "corvane/errors.hpp"
#include "corvane/identity.hpp"
#include "corvane/secret.hpp"
#include "qen/engine/engine/events.hpp"
#include "qen/engine/frames.hpp"
#include "qen/engine/opened_envelope.hpp"
#include "qen/engine/records/state.hpp"
#include "qen/engine/store/store.hpp"
#include "qen/proto/session_step.hpp"

namespace qen::engine {

// The verdict on a received start.
struct StartResult {
  corvane::SecretBytes state;  // the new blob; empty leaves the stored one
  std::uint8_t outcome = 5;    // Taken 0, MineOwed 1, MineAgain 2, WaitsForPqKey 3, DowngradeRefused 4, Rejected 5
  std::optional<std::string> refusal;  // the refusal's name, with Rejected
  std::uint32_t epoch = 0;
  std::uint32_t level = 0;
};

// The frame of one session step.
struct StepFrame {
  corvane::Bytes start;         // empty when the step sends nothing
  corvane::Bytes signature;     // the 64-byte Ed25519 signature of the start
  corvane::SecretBytes state;   // the new blob; empty when unchanged
  std::uint32_t epoch = 0;
  qen::proto::StepKind kind = qen::proto::StepKind::None;
  bool bundle_wanted = false;
  bool reseal_now = false;
  bool reseal_sending_only = false;  // the start's second reseal mark: rows still sending only
  std::uint8_t attach = 1;           // the key-inclusion mark of the queued row
};

struct TeamFrameResult {
  std::vector<IntakeEvent> events;
  bool queued = false;
};

class SessionServices {
 public:
  virtual ~SessionServices() = default;

  // ---- the session code
  virtual std::expected<inbound::OpenedEnvelope, std::string> open_envelope(
      corvane::ByteView raw, const corvane::Identity& me, std::span<const corvane::ByteView> prekey_secrets) = 0;
  virtual std::expected<StartResult, corvane::ProtoError> accept_start(
      const corvane::Identity& me, corvane::ByteView contact_block, corvane::ByteView session_blob,
      corvane::ByteView start, corvane::ByteView signature, const qen::proto::ContactProtocolInputs& contact,
      const StoredConversation& conversation, std::span<const corvane::ByteView> prekey_secrets,
      std::uint64_t now_ms) = 0;
  virtual std::expected<StepFrame, corvane::ProtoError> prepare_frame(
      const corvane::Identity& me, corvane::ByteView contact_block, corvane::ByteView session_blob,
      const qen::proto::ContactProtocolInputs& contact, const StoredConversation& conversation,
      const qen::proto::StepContext& context) = 0;
  // The prekey records the state keeps after a save that changed them: what
  // an implementation keeps of any other prekey (its expanded keys) goes now.
  virtual void prekeys_kept(std::span<const corvane::ByteView> prekey_secrets) { (void)prekey_secrets; }

  // ---- neighbours
  virtual TeamFrameResult handle_team_frame(StoreBatch& batch, const corvane::Identity& me,
                                            const std::string& contact_id, const ParsedFrame& frame,
                                            std::uint64_t now_ms) = 0;
  // The attachment a message body describes, its name already cleaned for saving; none when it does not decode.
  virtual std::optional<StoredAttachment> decode_attachment(corvane::ByteView body) = 0;
  // The offered keys carry a known Qen ID (a contact's or this identity's) with other keys.
  virtual bool has_id_clash(const State& state, const corvane::Identity& me, const PublicIdentity& offered) = 0;
};

}  // namespace qen::engine
