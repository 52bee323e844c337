// What one engine published, read by a test while the engine goes on: the
// events gathered as they come, and waits for one of them or for any
// condition, bounded, because events come from tasks of the engine's own.
//
// Concurrency: read from the test's thread; the engine may publish meanwhile.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include "corvane/async.hpp"
#include "qen/engine/common/engine_event.hpp"
#include "qen/engine/engine/engine.hpp"

namespace qen::engine::testing {

// Waits until `done` holds, up to `limit`.
inline bool wait_until(const std::function<bool()>& done, std::chrono::seconds limit = std::chrono::seconds(30)) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// What one engine published since the log was made, gathered as it comes.
class EventLog {
 public:
  explicit EventLog(Engine& e) : receiver_(e.events.subscribe()) {}

  // The first event `match` takes, waiting for it up to `limit`.
  std::optional<EngineEvent> wait_for(const std::function<bool(const EngineEvent&)>& match,
                                      std::chrono::seconds limit = std::chrono::seconds(30)) {
    std::optional<EngineEvent> found;
    wait_until(
        [&] {
          drain();
          for (const auto& e : seen_)
            if (match(e)) {
              found = e;
              return true;
            }
          return false;
        },
        limit);
    return found;
  }
  bool wait_until(const std::function<bool()>& done, std::chrono::seconds limit = std::chrono::seconds(30)) {
    return testing::wait_until(done, limit);
  }
  // The first call payload of `kind` that `match` takes, waiting for it up
  // to `limit`.
  std::optional<nlohmann::json> wait_call(std::string_view kind,
                                          const std::function<bool(const nlohmann::json&)>& match = {},
                                          std::chrono::seconds limit = std::chrono::seconds(30)) {
    auto e = wait_for(
        [&](const EngineEvent& ev) {
          auto* c = std::get_if<CallEvent>(&ev);
          return c && c->payload.value("kind", "") == kind && (!match || match(c->payload));
        },
        limit);
    if (!e) return std::nullopt;
    return std::get<CallEvent>(*e).payload;
  }
  std::vector<nlohmann::json> calls_of(std::string_view kind) {
    std::vector<nlohmann::json> out;
    for (const auto& c : of_kind<CallEvent>())
      if (c.payload.value("kind", "") == kind) out.push_back(c.payload);
    return out;
  }
  template <class T>
  std::vector<T> of_kind() {
    drain();
    std::vector<T> out;
    for (const auto& e : seen_)
      if (auto* v = std::get_if<T>(&e)) out.push_back(*v);
    return out;
  }
  std::vector<std::string> notices() {
    std::vector<std::string> out;
    for (const auto& n : of_kind<NoticeEvent>()) out.push_back(n.text);
    return out;
  }

 private:
  void drain() {
    for (;;) {
      auto next = receiver_.try_recv();
      if (next) seen_.push_back(std::move(*next));
      else if (next.error().kind != corvane::RecvError::Kind::lagged) return;
    }
  }
  corvane::Broadcast<EngineEvent>::Receiver receiver_;
  std::vector<EngineEvent> seen_;
};

}  // namespace qen::engine::testing
