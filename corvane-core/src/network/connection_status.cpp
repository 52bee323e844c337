/*
 * Keeps one process-wide connection status, gives copies of it to readers and to a single
 * observer, and writes it as JSON. Setters store under the lock, take a snapshot, release the lock
 * and only then call the observer. A second part finds which local addresses the default routes
 * use, turns them into keys and compares these with the last remembered list to tell whether the
 * network changed. The optional bridge program path is a third piece of state, with a mutex of its
 * own.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <mutex>

#include "corvane/network/route_plan.hpp"

namespace corvane::network {
namespace {

struct LiveStatus {
  std::mutex mutex;
  ConnectionStatus status;
  // Shared ownership lets a call in progress keep its function alive while another thread replaces
  // the observer.
  std::shared_ptr<StatusObserver> observer;
};

LiveStatus& live_status() {
  static LiveStatus live;
  return live;
}

struct AddressMemory {
  std::mutex mutex;
  // No value means that nothing has been noted yet; an empty list is never stored here.
  std::optional<std::vector<std::string>> keys;
};

AddressMemory& address_memory() {
  static AddressMemory memory;
  return memory;
}

struct ProgramSetting {
  std::mutex mutex;
  std::optional<std::filesystem::path> path;
};

ProgramSetting& program_setting() {
  static ProgramSetting setting;
  return setting;
}

// The local address a UDP socket gets when connected towards a documentation
// address of the family: the source of the default route. Nothing is sent.
template <class SockAddr>
std::optional<SockAddr> default_route_source(int family, const SockAddr& any, const SockAddr& remote) {
  const int fd = ::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  SockAddr local{};
  socklen_t length = sizeof local;
  // The chain stops at the first failure, for example when connect finds no route, and the socket
  // is closed either way. Connecting is what makes the kernel choose the source address that
  // getsockname then reads.
  const bool ok = ::bind(fd, reinterpret_cast<const sockaddr*>(&any), sizeof any) == 0 &&
                  ::connect(fd, reinterpret_cast<const sockaddr*>(&remote), sizeof remote) == 0 &&
                  ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) == 0;
  ::close(fd);
  if (!ok) return std::nullopt;
  return local;
}

}  // namespace

std::string_view state_name(StatusState state) noexcept {
  switch (state) {
    case StatusState::Idle:
      return "idle";
    case StatusState::Connecting:
      return "connecting";
    case StatusState::Connected:
      return "connected";
    case StatusState::Failed:
      return "failed";
  }
  // Reached only by a value outside the listed states, which then reads as empty text.
  return {};
}

ConnectionStatus connection_status() {
  auto& live = live_status();
  std::lock_guard lock(live.mutex);
  return live.status;
}

namespace {

// Called outside the status lock, so an observer may read the status again.
void tell_observer(const ConnectionStatus& status) {
  // Only the pointer is copied under the lock, so an observer that is being replaced may still
  // receive this one call.
  std::shared_ptr<StatusObserver> observer;
  {
    auto& live = live_status();
    std::lock_guard lock(live.mutex);
    observer = live.observer;
  }
  if (observer && *observer) (*observer)(status);
}

}  // namespace

void set_connection_status(ConnectionStatus status) {
  ConnectionStatus copy;
  {
    auto& live = live_status();
    std::lock_guard lock(live.mutex);
    live.status = std::move(status);
    // Copied under the same lock as the store, so the observer gets the value this call set and
    // not that of a later setter.
    copy = live.status;
  }
  tell_observer(copy);
}

// Changes one field in place under the lock. Reading the status and setting it whole again could
// overwrite what another thread stored in between.
void set_status_percent(std::uint32_t percent) {
  ConnectionStatus copy;
  {
    auto& live = live_status();
    std::lock_guard lock(live.mutex);
    live.status.percent = percent;
    copy = live.status;
  }
  tell_observer(copy);
}

void set_connection_status_observer(StatusObserver observer) {
  // An empty function becomes a null pointer, which is how an observer is removed. A new observer
  // hears nothing until the next change.
  auto shared = observer ? std::make_shared<StatusObserver>(std::move(observer)) : nullptr;
  auto& live = live_status();
  std::lock_guard lock(live.mutex);
  live.observer = std::move(shared);
}

void write_connection_status(json::Writer& w, const ConnectionStatus& s) {
  w.begin_object();
  write_mode_field(w, "mode", s.mode);
  w.key("state");
  w.text(state_name(s.state));
  write_route_field(w, "route", s.route);
  w.key("step");
  w.unsigned_integer(s.step);
  w.key("steps");
  w.unsigned_integer(s.steps);
  w.key("percent");
  w.unsigned_integer(s.percent);
  w.key("text");
  w.text(s.text);
  w.key("bridge_needed");
  w.boolean(s.bridge_needed);
  w.key("restart_needed");
  w.boolean(s.restart_needed);
  w.end_object();
}

std::string connection_status_json(const ConnectionStatus& status) {
  SecretBytes out;
  json::Writer writer(out);
  write_connection_status(writer, status);
  return std::string(reinterpret_cast<const char*>(out.data()), out.size());
}

// ---------------------------------------------------------------------------

std::vector<asio::ip::address> local_route_addresses() {
  // Holds at most two entries, IPv4 before IPv6. The fixed order matters because
  // note_network_addresses compares lists position by position.
  std::vector<asio::ip::address> found;

  // Address and port stay zero, so bind leaves both to the kernel.
  sockaddr_in any4{};
  any4.sin_family = AF_INET;
  sockaddr_in remote4{};
  remote4.sin_family = AF_INET;
  remote4.sin_port = htons(9);
  ::inet_pton(AF_INET, "192.0.2.1", &remote4.sin_addr);
  if (auto local = default_route_source(AF_INET, any4, remote4)) {
    asio::ip::address_v4 a(ntohl(local->sin_addr.s_addr));
    if (!a.is_unspecified() && !a.is_loopback()) found.emplace_back(a);
  }

  sockaddr_in6 any6{};
  any6.sin6_family = AF_INET6;
  sockaddr_in6 remote6{};
  remote6.sin6_family = AF_INET6;
  remote6.sin6_port = htons(9);
  ::inet_pton(AF_INET6, "2001:db8::1", &remote6.sin6_addr);
  if (auto local = default_route_source(AF_INET6, any6, remote6)) {
    asio::ip::address_v6::bytes_type bytes;
    std::copy(std::begin(local->sin6_addr.s6_addr), std::end(local->sin6_addr.s6_addr), bytes.begin());
    asio::ip::address_v6 a(bytes);
    if (!a.is_unspecified() && !a.is_loopback()) found.emplace_back(a);
  }
  return found;
}

// Probes again on each call. True means a route with a usable source address exists, not that
// anything answers.
bool has_network() { return !local_route_addresses().empty(); }

std::string network_address_key(const asio::ip::address& address) {
  if (address.is_v4()) return address.to_v4().to_string();
  // Privacy extensions change the interface half of an IPv6 address often; the
  // /64 prefix is what says which network this is.
  const auto bytes = address.to_v6().to_bytes();
  char text[48];
  // Bytes 20 01 0d b8 00 00 00 07 give "2001:db8:0:7::/64". The longest result has 24 characters,
  // so the buffer is ample.
  std::snprintf(text, sizeof text, "%x:%x:%x:%x::/64", (bytes[0] << 8) | bytes[1], (bytes[2] << 8) | bytes[3],
                (bytes[4] << 8) | bytes[5], (bytes[6] << 8) | bytes[7]);
  return text;
}

bool note_network_addresses(std::vector<std::string> keys) {
  if (keys.empty()) return false;  // no network now says nothing about which one comes next
  auto& memory = address_memory();
  std::lock_guard lock(memory.mutex);
  const bool changed = memory.keys && *memory.keys != keys;
  memory.keys = std::move(keys);
  return changed;
}

// Asking also updates the memory, so a change is reported once: a second call with the same
// addresses returns false.
bool network_changed() {
  std::vector<std::string> keys;
  for (const auto& address : local_route_addresses()) keys.push_back(network_address_key(address));
  return note_network_addresses(std::move(keys));
}

// ---------------------------------------------------------------------------

std::optional<std::filesystem::path> bridge_program_path() {
  auto& setting = program_setting();
  std::lock_guard lock(setting.mutex);
  return setting.path;
}

void set_bridge_program_path(std::optional<std::filesystem::path> path) {
  auto& setting = program_setting();
  std::lock_guard lock(setting.mutex);
  setting.path = std::move(path);
}

}  // namespace corvane::network
