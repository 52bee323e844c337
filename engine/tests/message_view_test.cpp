/*
 * Builds small states by hand and checks what build_message_view makes of one stored row: the
 * copied fields, the author's shown name, the request flag and the attachment flags. The helpers
 * supply an accepted contact, a request and a blocked contact, and each view test alters a row
 * before comparing the result. The last test covers mark_group_calls, which changes one contact in
 * place and must leave the other records shared with an earlier copy of the list.
 */
#include "qen/engine/message_view.hpp"

#include <gtest/gtest.h>

#include "corvane/crypto.hpp"

#include <string>
#include <utility>
#include <vector>

namespace qen::engine {
namespace {

// The key byte fills the whole 32-byte signing key, so a test can name this contact as an author
// by repeating one byte. Name and display id derive from the id, which makes the expected strings
// easy to write down.
StoredContact contact(std::string id, bool accepted, bool blocked, std::uint8_t key) {
  StoredContact c;
  c.id = std::move(id);
  // Reads c.id because the parameter was moved from on the line before.
  c.name = "Name of " + c.id;
  c.display_id = "CX-" + c.id;
  c.identity.signing_public = corvane::Bytes(32, key);
  c.accepted = accepted;
  c.blocked = blocked;
  return c;
}

StoredConversation conversation(std::string id, std::string contact_id) {
  StoredConversation c;
  c.id = std::move(id);
  c.contact_id = std::move(contact_id);
  return c;
}

// An accepted contact, a contact request and a blocked contact, each with its conversation.
State fixture() {
  State s;
  // The order matters: the group-call test reaches these contacts by index, 0 for ann, 1 for req
  // and 2 for bad.
  s.contacts.push_back(contact("ann", true, false, 0xA1));
  s.contacts.push_back(contact("req", false, false, 0xB2));
  s.contacts.push_back(contact("bad", false, true, 0xC3));
  s.conversations.push_back(conversation("c-ann", "ann"));
  s.conversations.push_back(conversation("c-req", "req"));
  s.conversations.push_back(conversation("c-bad", "bad"));
  return s;
}

StoredMessage message(std::string conversation_id, bool outgoing = false) {
  StoredMessage m;
  m.message_id = "m1";
  m.conversation_id = std::move(conversation_id);
  m.outgoing = outgoing;
  m.text = "hello";
  m.timestamp_ms = 42;
  m.status = outgoing ? MessageStatus::Sent : MessageStatus::Received;
  m.thread = "t";
  m.late = true;
  m.failed_copies = 2;
  return m;
}

// The data is three bytes whatever size says, so a picture just over the preview limit needs no
// large buffer and the flags are seen to follow the recorded size.
StoredAttachment picture(std::uint64_t size, bool inline_data, bool downloaded = false) {
  StoredAttachment a;
  a.mime = "image/png";
  a.name = "p.png";
  a.size = size;
  if (inline_data) a.data = {1, 2, 3};
  a.downloaded = downloaded;
  return a;
}

TEST(MessageView, CopiesTheRowAndNamesTheAuthor) {
  const State s = fixture();
  StoredMessage m = message("c-ann");
  // An author is matched by the lower-case hex of the contact's signing key; 32 bytes of 0xA1 are
  // ann's.
  m.author = corvane::to_hex_lower(corvane::Bytes(32, 0xA1));
  const MessageView known = build_message_view(s, m);
  EXPECT_EQ(known.id, "m1");
  EXPECT_EQ(known.conversation_id, "c-ann");
  EXPECT_EQ(known.thread, "t");
  EXPECT_EQ(known.author_name, "Name of ann");
  EXPECT_EQ(known.author_id, "CX-ann");
  EXPECT_EQ(known.kind, "text");
  EXPECT_EQ(known.text, "hello");
  EXPECT_EQ(known.status, MessageStatus::Received);
  EXPECT_TRUE(known.late);
  EXPECT_EQ(known.failed_copies, 2u);
  EXPECT_FALSE(known.attachment.has_value());

  // No contact has this key, so the name is made from its first eight characters. An author
  // shorter than eight, such as "abcde", is used whole.
  m.author = "d4e5f6a7b8c9d0e1f2";
  const MessageView stranger = build_message_view(s, m);
  EXPECT_EQ(stranger.author_name, "Member d4e5f6a7");
  EXPECT_FALSE(stranger.author_id.has_value());
  EXPECT_EQ(member_placeholder_name("abcde"), "Member abcde");
}

TEST(MessageView, OnlyIncomingOneToOneMessagesOfARequestAreFromARequest) {
  const State s = fixture();
  struct Case {
    const char* what;
    StoredMessage m;
    bool from_request;
  };
  StoredMessage authored = message("c-req");
  // Having an author is enough to turn the flag off; this one matches none of the fixture's keys.
  authored.author = "00";
  const std::vector<Case> cases = {
      {"incoming from a request", message("c-req"), true},
      {"outgoing to a request", message("c-req", true), false},
      {"a team post in the request's conversation", authored, false},
      {"incoming from an accepted contact", message("c-ann"), false},
      {"incoming from a blocked contact", message("c-bad"), false},
      {"a conversation that is gone", message("c-none"), false},
  };
  for (const Case& c : cases) EXPECT_EQ(build_message_view(s, c.m).from_request, c.from_request) << c.what;
}

TEST(MessageView, AttachmentFlagsFollowTheContentAndTheSender) {
  const State s = fixture();
  struct Case {
    const char* what;
    const char* conversation;
    StoredAttachment attachment;
    AttachmentView view;
  };
  // The four flags closing each expected view are, in order: the content is at hand (inline,
  // downloaded or empty), it can be previewed, it still has to be fetched, and it comes from a
  // request. A request's picture is at hand and yet gets no preview.
  StoredAttachment remote = picture(10, false);
  remote.swarm = SwarmRef{"cid", "gw", {}, {}};
  StoredAttachment text_file = picture(10, true);
  text_file.mime = "text/plain";
  const std::vector<Case> cases = {
      {"inline picture", "c-ann", picture(10, true), {"image/png", "p.png", 10, true, true, false, false}},
      {"empty file", "c-ann", picture(0, false), {"image/png", "p.png", 0, true, false, false, false}},
      {"not downloaded yet", "c-ann", remote, {"image/png", "p.png", 10, false, false, true, false}},
      {"downloaded", "c-ann", picture(10, false, true), {"image/png", "p.png", 10, true, true, false, false}},
      {"too large to preview", "c-ann", picture(kMaxPreviewBytes + 1, true),
       {"image/png", "p.png", kMaxPreviewBytes + 1, true, false, false, false}},
      {"largest preview", "c-ann", picture(kMaxPreviewBytes, true),
       {"image/png", "p.png", kMaxPreviewBytes, true, true, false, false}},
      {"not a picture", "c-ann", text_file, {"text/plain", "p.png", 10, true, false, false, false}},
      {"from a request", "c-req", picture(10, true), {"image/png", "p.png", 10, true, false, false, true}},
  };
  for (const Case& c : cases) {
    StoredMessage m = message(c.conversation);
    // The type alone selects the kind; the row keeps its own text beside the attachment.
    m.msg_type = 1;
    m.attachment = c.attachment;
    const MessageView v = build_message_view(s, m);
    EXPECT_EQ(v.kind, "attachment") << c.what;
    EXPECT_EQ(v.text, "hello") << c.what;
    ASSERT_TRUE(v.attachment.has_value()) << c.what;
    EXPECT_EQ(*v.attachment, c.view) << c.what;
  }
  StoredMessage unreadable = message("c-ann");
  // For a type the view does not know, a fixed sentence replaces the stored "hello".
  unreadable.msg_type = 2;
  const MessageView v = build_message_view(s, unreadable);
  EXPECT_EQ(v.kind, "unsupported");
  EXPECT_EQ(v.text, "An attachment this version cannot show");
  EXPECT_FALSE(v.attachment.has_value());
  for (std::string_view mime : {"image/gif", "image/jpeg", "image/webp"}) EXPECT_TRUE(is_picture_mime(mime));
  // Starting with "image/" is not enough to count as a picture.
  EXPECT_FALSE(is_picture_mime("image/svg+xml"));
}

TEST(GroupCalls, AContactIsMarkedOnceAndTheOthersAreLeftAlone) {
  State s = fixture();
  // Copied before the change, so it can show afterwards which records are still the same objects.
  const RecordList<StoredContact> before = s.contacts;
  const StoredContact* marked = mark_group_calls(s, "req");
  ASSERT_NE(marked, nullptr);
  EXPECT_EQ(marked->id, "req");
  EXPECT_EQ(std::as_const(s).contacts[1].group_calls, true);
  // Null covers both "already marked" and "no such contact": in either case nothing changed.
  EXPECT_EQ(mark_group_calls(s, "req"), nullptr);
  EXPECT_EQ(mark_group_calls(s, "nobody"), nullptr);
  EXPECT_EQ(std::as_const(s).contacts[0], before[0]);
  EXPECT_EQ(std::as_const(s).contacts[2], before[2]);
  EXPECT_TRUE(s.contacts.shares(0, before, 0));  // untouched records stay shared
  EXPECT_FALSE(s.contacts.shares(1, before, 1));
  EXPECT_FALSE(before[1].group_calls.has_value());
}

}  // namespace
}  // namespace qen::engine
