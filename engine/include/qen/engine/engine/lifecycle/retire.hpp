// Retiring this identity for good: the typed confirmation, the signed
// statement naming an optional successor, the notices queued to every
// contact that takes them, and telling the mailbox server, which closes the
// identity's mailbox. Also the other side of it: turning the successor that a
// retired contact named into a contact of its own.
//
// A retirement cannot be undone. The server is told once by the command
// itself and then by the engine loop, at most once per 10 minutes, until it
// has taken the statement; a statement it finds too old is signed afresh.
//
// Concurrency: every operation runs on the task scheduler and takes the
// store mutex itself, never across a network request; "retire lock" is held
// only around the look at and update of the last attempt's time.
#pragma once

#include <asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "corvane/json/record.hpp"
#include "qen/engine/common/error.hpp"
#include "qen/engine/contacts/contact_link_reader.hpp"
#include "qen/engine/contacts/contact_view.hpp"
#include "qen/engine/engine/loop.hpp"
#include "qen/engine/records/contact.hpp"

namespace qen::engine {

struct Engine;

inline constexpr std::string_view kRetireQueue = "ctl:retire";
inline constexpr std::string_view kRetireKind = "qen_retire";
// The engine loop asks the server again after this long.
inline constexpr std::uint64_t kRetireAttemptSpacingMs = 600'000;

namespace retire_text {
inline constexpr std::string_view kUnsignedSuccessor = link_text::kUnsignedSuccessor;
inline constexpr std::string_view kSelfSuccessor = "The successor must be another identity than the one being retired.";
inline constexpr std::string_view kSuccessorDoesNotVerify =
    "The successor's contact code does not verify; it was not used and nothing was retired.";
inline constexpr std::string_view kAlreadyRetired = "This identity is already retired.";
inline constexpr std::string_view kNotConnected = "not connected";
inline constexpr std::string_view kServerCannotRetire =
    "The server does not know how to retire an identity yet. Your contacts are told; the mailbox is told as soon as "
    "the server can take it, while this app runs.";
inline constexpr std::string_view kNoSuccessorNamed = "this contact did not name a new identity";
}  // namespace retire_text

// What the command answers, in the web view's key order.
struct RetireSummary {
  std::uint64_t contacts_told = 0;
  bool mailbox_told = false;
  std::string mailbox_detail;
  std::string successor_id;

  bool operator==(const RetireSummary&) const = default;
};

constexpr auto json_record(std::type_identity<RetireSummary>) {
  using namespace corvane::json;
  return record(field("contacts_told", &RetireSummary::contacts_told, required),
                field("mailbox_told", &RetireSummary::mailbox_told, required),
                field("mailbox_detail", &RetireSummary::mailbox_detail, required),
                field("successor_id", &RetireSummary::successor_id, required));
}

// The typed text, split at White_Space and joined by single spaces, equals
// "RETIRE <display id>" with ASCII letters compared without case.
[[nodiscard]] bool confirmation_matches(std::string_view typed, std::string_view display_id);

// Retires this identity. Nothing is stored on any refusal; a server that
// cannot be told is no failure, it shows in the summary.
[[nodiscard]] asio::awaitable<std::expected<RetireSummary, EngineError>> retire_identity(Engine& engine,
                                                                                         std::string confirmation,
                                                                                         std::string successor_link);

struct MailboxTelling {
  enum class Kind : std::uint8_t { Told, NotSent, NotTold };
  Kind kind = Kind::NotSent;
  std::string text;  // why not, for NotTold

  bool operator==(const MailboxTelling&) const = default;
};

// Sends the stored statement in a RETIRE request. Unforced, it sends nothing
// within 10 minutes of the last attempt of this run.
[[nodiscard]] asio::awaitable<MailboxTelling> tell_mailbox_retired(Engine& engine, bool forced);

// The engine loop's step that tells the server unforced.
[[nodiscard]] CycleStep retirement_report_step();

// Makes the successor that a retired contact named a contact of its own,
// accepted, named "<old name> (new)" unless `name` says otherwise, and
// publishes its `contact` event.
[[nodiscard]] asio::awaitable<std::expected<ContactView, EngineError>> add_successor(Engine& engine,
                                                                                    std::string contact_id,
                                                                                    std::string name);

}  // namespace qen::engine
