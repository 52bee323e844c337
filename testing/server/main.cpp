// qen-server-double: the server double as a program, for manual runs and for
// harnesses outside the test binaries; its mailbox answers on the mailbox and
// push-relay ports, its meeting service on the meeting port, its pairing relay
// on the phrase-relay port. Prints the onion name and, for each
// service port, the local port behind it; runs until SIGINT or SIGTERM.
//
//   qen-server-double [--plain] [--keep-alive-ms N] [--version N]
//                     [--turn-url URL]... [--turn-secret-file FILE]
//
// With --turn-url, relay passes name those TURN servers (instead of ports on
// 127.0.0.1 nothing listens on), with credentials made from the secret in
// FILE (its first line), which the TURN server started beside the double
// shares. The secret is read from a file so that no command line shows it.
//
// Streams run inside the link with the double's test pins (printed as
// "pins ...") unless --plain is given.
#include "server/mailbox.hpp"
#include "server/meetings.hpp"
#include "server/phrase_relay.hpp"
#include "server/server_double.hpp"

#include "corvane/async.hpp"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include <pthread.h>

int main(int argc, char** argv) {
  qen::testing::ServerDoubleOptions options;
  bool linked = true;
  std::vector<std::string> turn_urls;
  std::string turn_secret;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (i + 1 < argc && arg == "--keep-alive-ms") {
      options.keep_alive_ms = std::strtoull(argv[++i], nullptr, 10);
    } else if (arg == "--plain") {
      linked = false;
    } else if (i + 1 < argc && arg == "--version") {
      options.version = static_cast<std::uint32_t>(std::strtoul(argv[++i], nullptr, 10));
    } else if (i + 1 < argc && arg == "--turn-url") {
      turn_urls.emplace_back(argv[++i]);
    } else if (i + 1 < argc && arg == "--turn-secret-file") {
      std::ifstream in(argv[++i]);
      if (!std::getline(in, turn_secret) || turn_secret.empty()) {
        std::fprintf(stderr, "qen-server-double: no TURN secret in %s\n", argv[i]);
        return 2;
      }
    } else {
      std::fprintf(stderr,
                   "usage: qen-server-double [--plain] [--keep-alive-ms N] [--version N] [--turn-url URL]... "
                   "[--turn-secret-file FILE]\n");
      return 2;
    }
  }

  // Blocked before the runtime's threads start, so that they inherit the mask
  // and only sigwait below sees the signals.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  if (linked) options.link_keys = qen::testing::double_link_keys();
  qen::testing::MailboxOptions mailbox_options;
  mailbox_options.version = options.version;
  mailbox_options.keep_alive_ms = options.keep_alive_ms;
  if (!turn_urls.empty()) mailbox_options.turn_urls = std::move(turn_urls);
  if (!turn_secret.empty()) mailbox_options.turn_secret = std::move(turn_secret);
  auto mailbox = qen::testing::MailboxDouble::create(std::move(mailbox_options));
  mailbox->serve_in(options);
  // Before the pairing relay, which hands every other HTTP port on to it.
  auto meetings = qen::testing::MeetingDouble::create();
  meetings->serve_in(options);
  auto relay = qen::testing::PhraseRelay::create();
  relay->serve_in(options);
  corvane::Runtime runtime(2, 1);
  auto server = qen::testing::ServerDouble::start(runtime.executor(), std::move(options));
  if (!server) {
    std::fprintf(stderr, "qen-server-double: cannot listen on 127.0.0.1\n");
    return 1;
  }
  std::printf("onion %s\n", server->onion().c_str());
  if (linked) std::printf("pins %s\n", qen::testing::double_link_pins().c_str());
  for (std::uint16_t port : qen::testing::kDoubleFramedPorts)
    std::printf("port %u 127.0.0.1:%u\n", unsigned{port}, unsigned{server->local_port(port)});
  for (std::uint16_t port : qen::testing::kDoubleHttpPorts)
    std::printf("port %u 127.0.0.1:%u\n", unsigned{port}, unsigned{server->local_port(port)});
  std::fflush(stdout);

  int signal = 0;
  sigwait(&stop_signals, &signal);
  server->stop();
  return 0;
}
