// Makes a profile for the desktop measurements: an identity, one accepted
// contact with a live session, and that conversation holding `messages`
// texts, every fifth one sent by this side. The store key is kept by the
// user's keyring, as the program keeps it, so run this inside the same
// keyring session as the program.
//   bench_desktop_profile <profile folder> <messages>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "corvane/clock.hpp"
#include "qen/engine/store/key_protector.hpp"
#include "qen/test_support/engine_profiles.hpp"

namespace {

using namespace qen::engine;

[[noreturn]] void give_up(const std::string& why) {
  std::fprintf(stderr, "bench_desktop_profile: %s\n", why.c_str());
  std::exit(1);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) give_up("usage: bench_desktop_profile <profile folder> <messages>");
  const std::string folder = argv[1];
  const std::size_t messages = std::strtoull(argv[2], nullptr, 10);
  const std::uint64_t now = corvane::now_ms();

  auto store = open_store(folder, keyring_key_protector());
  if (!store) give_up(store.error().text());
  testing::PeerKeys me(0x21, now);
  testing::PeerKeys peer(0x42, now);
  testing::SessionsWithoutNeighbours sessions;

  StoreBatch batch = store->batch();
  batch.state.identity = identity_record_of(me.me);
  batch.state.profile_name = "Ada";
  batch.state.v4.published = true;
  const auto contact = testing::add_live_contact(batch, me.me, sessions, peer, true, now);
  StoredConversation& conversation = *conversation_of_contact_for_change(batch.state, contact.contact_id);
  conversation.listed = true;
  if (auto saved = save_state(*store, std::move(batch)); !saved) give_up(saved.error().text());

  constexpr std::size_t kRowsPerSave = 2'000;
  for (std::size_t start = 0; start < messages; start += kRowsPerSave) {
    StoreBatch rows = store->batch();
    for (std::size_t i = start; i < std::min(messages, start + kRowsPerSave); ++i) {
      StoredMessage m;
      m.message_id = "bench-" + std::to_string(i);
      m.conversation_id = contact.conversation_id;
      m.timestamp_ms = now - (messages - i) * 60'000;
      m.outgoing = i % 5 == 0;
      m.status = m.outgoing ? MessageStatus::Delivered : MessageStatus::Received;
      m.text = "message " + std::to_string(i) + ": about as long as an ordinary line in a chat is";
      rows.queue_message(std::move(m));
    }
    if (auto saved = save_state(*store, std::move(rows)); !saved) give_up(saved.error().text());
  }
  std::printf("%s\n", contact.conversation_id.c_str());
  return 0;
}
