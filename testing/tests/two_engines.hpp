// Two engines, Alice's and Bob's, each over its own store and loopback Tor
// client, against the mailbox on the server double, as contacts of each
// other: Alice added Bob's keys herself, Bob knows Alice as a first writer.
// The fixture of the tests of one conversation; the test runs every pass and
// poll itself, on its own thread.
#pragma once

#include "mailbox_support.hpp"

#include "qen/test_support/engine_profiles.hpp"

#include "qen/engine/mailbox/poll.hpp"

#include "corvane/clock.hpp"

#include <cstdint>
#include <memory>

namespace qen::testing {

class TwoEnginesTest : public MailboxLoopTest {
 public:
  // Once the test has started its mailbox with the options it needs.
  void open_engines() {
    // An empty mailbox answers at once: a poll pass never waits out a hold here.
    mailbox->faults().no_hold = true;
    now = corvane::now_ms();
    alice = std::make_unique<engine::testing::EngineProfile>(0x1a, now);
    bob = std::make_unique<engine::testing::EngineProfile>(0x2b, now);
    alice->open(MailboxLoopTest::alice.transport, rt);
    bob->open(MailboxLoopTest::bob.transport, rt);
    at_alice = alice->add_contact(bob->keys, true, now);
    at_bob = bob->add_contact(alice->keys, false, now);
  }

  void poll(engine::testing::EngineProfile& p) { (void)run(engine::mailbox_poll_pass(p.engine->mailbox)); }

  std::uint64_t now = 0;
  std::unique_ptr<engine::testing::EngineProfile> alice;
  std::unique_ptr<engine::testing::EngineProfile> bob;
  engine::testing::IntroducedContact at_alice;
  engine::testing::IntroducedContact at_bob;
};

}  // namespace qen::testing
