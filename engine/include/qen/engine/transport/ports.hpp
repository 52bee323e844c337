// The service ports of the server, one per service. Every stream to the
// server on them runs inside the link.
//
// Constants only; any thread.
#pragma once

#include <cstdint>

namespace qen::engine {

inline constexpr std::uint16_t kMailboxPort = 9152;
inline constexpr std::uint16_t kUploadGrantPort = 9157;
inline constexpr std::uint16_t kTicklePort = 9158;
// The TICKLE wake-ups go to the push relay behind this port.
inline constexpr std::uint16_t kPushRelayPort = kTicklePort;
inline constexpr std::uint16_t kUpdatePort = 9160;
inline constexpr std::uint16_t kMeetingPort = 9162;
inline constexpr std::uint16_t kPhraseRelayPort = 9163;

}  // namespace qen::engine
