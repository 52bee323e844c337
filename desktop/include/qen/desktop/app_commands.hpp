// The shell's own small commands: the notification-preview preference with
// its marker file, the updater's state, and `network_id`, a private tag of
// the network this PC is on (the call screen keys its memory of relay routes
// by it). The network is told apart by the route to the outside world: the
// next hop's link-layer address through a gateway, or the interface and
// local address on a link without one, read from the kernel over netlink.
//
// Concurrency: the preference commands touch only the `Notifier`'s atomics
// and its marker file; `network_id` runs as a task and holds the store lock
// only while it derives the tag, never across the netlink queries.
#pragma once

#include <asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "corvane/secret.hpp"
#include "qen/desktop/app_state.hpp"
#include "qen/desktop/notifier.hpp"

namespace qen::desktop {

[[nodiscard]] bool notification_previews(const Notifier& notifier);
[[nodiscard]] std::expected<void, std::string> set_notification_previews(Notifier& notifier, bool on);

// The route to the outside world as the kernel reports it.
struct RouteFacts {
  std::array<std::uint8_t, 4> next_hop{};  // network order; all zero on-link
  std::uint32_t interface_index = 0;
  std::array<std::uint8_t, 4> local_address{};
  std::optional<corvane::Bytes> next_hop_link_address;  // none when unreadable
};

// None when there is no IPv4 route to the outside world.
[[nodiscard]] std::optional<RouteFacts> query_outside_route();
[[nodiscard]] corvane::Bytes network_fingerprint(const RouteFacts& route);

// 64 lowercase hex digits, the empty text without a route, or the start-up
// error text when the engine did not open.
asio::awaitable<std::expected<std::string, std::string>> network_id(
    const AppState& app, std::function<std::optional<RouteFacts>()> route = query_outside_route);

}  // namespace qen::desktop
