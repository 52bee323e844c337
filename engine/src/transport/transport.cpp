/*
 * Gives each circuit kind a short name and each transport error a text. A not-connected error
 * reads the same whatever text it carries, while the other kinds return their stored text.
 */
#include "qen/engine/transport/transport.hpp"

namespace qen::engine {

std::string_view CircuitDomain::log_name() const noexcept {
  switch (kind) {
    case Kind::Mailbox: return "mailbox";
    case Kind::Signaling: return "signaling";
    case Kind::Other: return "other";
    case Kind::Phrase: return "phrase";
    case Kind::Destination: return "drop";
    case Kind::SharedSending: return "drop-shared";
    case Kind::Update: return "update";
  }
  return "other";
}

std::string TransportError::text() const {
  if (kind_ == Kind::NotConnected) return "not connected to Tor";
  return text_;
}

}  // namespace qen::engine
