// A stand-in for the update verifier that misbehaves on request. It is started
// with no arguments and no environment, in its own folder, so the behaviour
// comes from the file "fake-mode" there. In every mode it first reads all of
// its input, as the real one does. A file "fake-action" beside it names what
// it does to other files before it answers, one step a line: "rename <from>
// <to>" or "write <path>" (absolute paths without spaces), so a test can
// change the update folder while its checks run.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>

extern char** environ;

int main(int argc, char**) {
  std::string mode;
  std::ifstream("fake-mode") >> mode;
  char buffer[4096];
  while (::read(0, buffer, sizeof buffer) > 0) {
  }
  // Started any other way than the updater must start it: say so where it counts.
  if (argc != 1 || (environ != nullptr && environ[0] != nullptr)) {
    std::fputs("started with arguments or an environment\n", stderr);
    return 0;
  }
  std::ifstream actions("fake-action");
  for (std::string step, a, b; actions >> step;) {
    if (step == "rename" && actions >> a >> b) std::rename(a.c_str(), b.c_str());
    if (step == "write" && actions >> a) std::ofstream(a) << "x";
  }
  if (mode == "valid" || mode == "stderr") std::fputs("qen-update-verify: valid\n", stdout);
  if (mode == "stderr") std::fputs("warning\n", stderr);
  if (mode == "crlf") std::fputs("qen-update-verify: valid\r\n", stdout);
  if (mode == "exit1") {
    std::fputs("qen-update-verify: valid\n", stdout);
    return 1;
  }
  if (mode == "slow") std::this_thread::sleep_for(std::chrono::hours(1));
  return 0;
}
