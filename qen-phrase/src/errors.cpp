/*
 * Turns exchange errors into a sentence for the user, a coarser PhraseFailure, and a short name
 * for a failure byte. An error goes through failure_of, and the byte value of the result is what
 * phrase_failure_name reads. The numeric values of ExchangeError::Kind and PhraseFailure are tied
 * together here, so renumbering either enum changes what comes out.
 */
#include "qen/phrase/errors.hpp"

namespace qen::phrase {

std::string ExchangeError::text() const {
  switch (kind_) {
    case Kind::BadMessage: return "a message from the other side was not valid";
    case Kind::EchoedMessage: return "our own message came back";
    case Kind::SealOpenFailed: return "the phrase did not match";
    case Kind::BadCard: return "the other side's contact details were not valid";
    case Kind::BadStatement: return "the other side's keys are not signed correctly";
    case Kind::OwnIdentity: return "that is this device's own identity";
    // Worded like BadMessage, so the text does not tell which check on the message failed.
    case Kind::CommitMismatch: return "a message from the other side was not valid";
    case Kind::VersionMismatch: return "the other app uses a different version of adding by phrase";
    case Kind::OutOfOrder: return "out of order";
    case Kind::RandomFailed: return "the random source failed";
  }
  return "out of order";
}

PhraseFailure failure_of(ExchangeError error) noexcept {
  using K = ExchangeError::Kind;
  switch (error.kind()) {
    case K::SealOpenFailed: return PhraseFailure::WrongPhrase;
    case K::VersionMismatch: return PhraseFailure::Incompatible;
    case K::RandomFailed: return PhraseFailure::Protocol;
    // The kinds not listed keep their number, so BadStatement becomes whichever PhraseFailure has
    // the same value. The number need not have an enumerator; phrase_failure_name deals with such
    // bytes by number before it casts.
    default: return static_cast<PhraseFailure>(error.kind());
  }
}

std::string_view phrase_failure_name(std::uint8_t code) noexcept {
  // Exchange errors without a name of their own are "invalid" over their whole
  // range of bytes, also those no kind uses today (2, 7, 18).
  switch (code) {
    case 0:
    case 1:
    case 2:
    case 3:
    case 6:
    case 7:
    case 8:
    case 18: return "invalid";
    default: break;
  }
  switch (static_cast<PhraseFailure>(code)) {
    case PhraseFailure::BadStatement: return "bad_statement";
    case PhraseFailure::OwnIdentity: return "own_identity";
    case PhraseFailure::WrongPhrase: return "wrong_phrase";
    case PhraseFailure::SlotUsed: return "slot_used";
    case PhraseFailure::NobodyCame: return "nobody_came";
    case PhraseFailure::PeerGone: return "peer_gone";
    case PhraseFailure::NotAvailable: return "not_available";
    case PhraseFailure::Busy: return "busy";
    case PhraseFailure::Network: return "network";
    case PhraseFailure::Cancelled: return "cancelled";
    case PhraseFailure::Incompatible: return "incompatible";
    // A byte that matches no enumerator also ends here, so every input gets a name.
    default: return "protocol";
  }
}

}  // namespace qen::phrase
