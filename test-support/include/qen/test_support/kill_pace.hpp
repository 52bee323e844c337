// The moment at which a kill test cuts a child that works in rounds, drawn in
// units of the child's own pace: a random part of up to one and a quarter of
// its last measured round, so that a machine whose disk flushes slowly is cut
// at every step of a round as well, not only before its first one ends.
#pragma once

#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdint>
#include <random>
#include <thread>

namespace qen::test_support {

class KillPace {
 public:
  explicit KillPace(std::chrono::microseconds first_guess) : round_time_(first_guess) {}

  // The child is ready: its rounds are timed from now.
  void ready() { reported_at_ = std::chrono::steady_clock::now(); }
  // The child reported the end of a round.
  void round_done() {
    const auto now = std::chrono::steady_clock::now();
    round_time_ = std::chrono::duration_cast<std::chrono::microseconds>(now - reported_at_);
    reported_at_ = now;
  }

  // Sleeps a random part of a round, then kills the child and reaps it. True
  // when the kill ended it; false when it had ended by itself, whose exit
  // code is then in `exit_code`.
  bool kill_within_a_round(pid_t child, std::mt19937& rng, int& exit_code) const {
    const auto cut = std::uniform_int_distribution<std::int64_t>(0, round_time_.count() * 5 / 4)(rng);
    std::this_thread::sleep_for(std::chrono::microseconds(cut));
    kill(child, SIGKILL);
    int status = 0;
    if (waitpid(child, &status, 0) != child) {
      exit_code = -1;
      return false;
    }
    exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return WIFSIGNALED(status);
  }

 private:
  std::chrono::microseconds round_time_;
  std::chrono::steady_clock::time_point reported_at_ = std::chrono::steady_clock::now();
};

}  // namespace qen::test_support
