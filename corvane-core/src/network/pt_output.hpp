// Reading the bridge program's standard output: the lines it writes, handed
// from the reader thread to the start that waits for them, and the method list
// they announce. Every function is safe from any thread; one reader feeds one
// channel.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "corvane/network/pt_process.hpp"
#include "platform/unique_fd.hpp"

namespace corvane::network {

// Lines from the reader thread to the start that waits for them.
class LineChannel {
 public:
  // False when nobody listens any more; the line is dropped.
  bool send(std::string line) {
    std::lock_guard lock(mutex_);
    if (receiver_gone_) return false;
    lines_.push_back(std::move(line));
    ready_.notify_one();
    return true;
  }
  void close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
    ready_.notify_all();
  }
  void drop_receiver() {
    std::lock_guard lock(mutex_);
    receiver_gone_ = true;
    lines_.clear();
  }

  enum class Status { line, closed, timed_out };
  Status receive(std::chrono::steady_clock::time_point deadline, std::string& out) {
    std::unique_lock lock(mutex_);
    if (!ready_.wait_until(lock, deadline, [&] { return !lines_.empty() || closed_; })) return Status::timed_out;
    if (lines_.empty()) return Status::closed;
    out = std::move(lines_.front());
    lines_.pop_front();
    return Status::line;
  }

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::string> lines_;
  bool closed_ = false;
  bool receiver_gone_ = false;
};

// Reads `out` to its end, handing each line (without its line break, at most
// 4,096 bytes of it kept, as UTF-8 with U+FFFD for what is not) to `channel`,
// which is closed at the end.
void read_bridge_output(qen::platform::UniqueFd out, std::shared_ptr<LineChannel> channel);

// Reads the method list from `channel` until "CMETHODS DONE" (the methods) or
// a refusal, the end of the output or the answer limit (the failure text).
// Methods that cannot be used are left out, each with a note in `problems`.
std::expected<BridgeMethods, std::string> read_method_list(LineChannel& channel, std::vector<std::string>& problems);

}  // namespace corvane::network
