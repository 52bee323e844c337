// Conversation rows and message pages over a real store, and the small
// helpers of team sends and group calls.
#include <gtest/gtest.h>

#include "corvane/async.hpp"
#include "qen/engine/engine/conversation_rows.hpp"
#include "qen/engine/engine/engine.hpp"
#include "store_fixture.hpp"

namespace qen::engine::testing {
namespace {

// Checks how a conversation becomes a list row and how its messages are cut into pages, then some
// helpers that need no store. The fixture saves one contact, Bob, with one conversation, "c"; add
// commits messages to it and row builds the view again from what is stored, with this constant as
// the fixed time. The paging test gives the store away to an engine and reads through that
// instead.
constexpr std::uint64_t kAt = 1'772'323'200'000;

class ConversationRowsTest : public StoreTest {
 protected:
  ConversationRowsTest() {
    Store store = open();
    auto batch = store.batch();
    batch.state.contacts.push_back(contact("bob", "Bob"));
    StoredConversation conv;
    conv.id = "c";
    conv.contact_id = "bob";
    conv.last_activity_ms = 77;
    batch.state.conversations.push_back(std::move(conv));
    save(store, std::move(batch));
    store_.emplace(std::move(store));
  }
  // Each call is one saved batch, so a following row() sees the messages, and the order in the
  // vector is the order they are queued in.
  void add(std::vector<StoredMessage> rows) {
    auto batch = store_->batch();
    for (auto& m : rows) batch.queue_message(std::move(m));
    save(*store_, std::move(batch));
  }
  std::optional<ConversationView> row() {
    return build_conversation_row(store_->state(), *store_, kAt, store_->state().conversations[0]);
  }

  // Held as an optional because the constructor can fill it only after its own save, and the
  // paging test moves the store out of it.
  std::optional<Store> store_;
};

TEST_F(ConversationRowsTest, PreviewIsTheNewestShownMessage) {
  // With no messages the preview is empty and counts as not outgoing, while the activity time
  // still comes from the conversation itself.
  EXPECT_EQ(row()->last_text, "");
  EXPECT_FALSE(row()->last_outgoing);
  EXPECT_EQ(row()->last_activity_ms, 77u);

  StoredMessage picture = with_attachment("p", 3);
  picture.attachment->mime = "image/png";
  StoredMessage pdf = with_attachment("f", 3);
  pdf.attachment->mime = "application/pdf";
  pdf.attachment->name = "plan.pdf";
  StoredMessage typed = chat("t", "c");
  typed.msg_type = 2;
  std::string long_text;
  // Each pair of characters takes 1 + 2 = 3 bytes, so the text has 200 characters in 300 bytes.
  // The expected preview is its first 180 bytes, which is 60 whole pairs: the limit counts bytes,
  // and this cut splits no character.
  for (int i = 0; i < 200; ++i) long_text += (i % 2 ? "\u00e9" : "a");
  StoredMessage mine = chat("l", "c", long_text);
  mine.outgoing = true;
  mine.status = MessageStatus::Sent;
  StoredMessage control = chat("ctl", "c", "not shown");
  control.copy_of = "ctl:receipt";

  const std::pair<StoredMessage, std::string> steps[] = {
      {picture, "Photo"}, {pdf, "File: plan.pdf"}, {typed, "Attachment"}, {mine, long_text.substr(0, 180)}};
  int step = 0;
  for (const auto& [m, expected] : steps) {
    // The control row is queued after the message in each step and is therefore the newest. The
    // preview has to pass over it; a new id each time makes it a new row.
    control.message_id = "ctl" + std::to_string(step++);
    add({m, control});
    EXPECT_EQ(row()->last_text, expected);
  }
  EXPECT_TRUE(row()->last_outgoing);
}

TEST_F(ConversationRowsTest, BlockedOrMissingContactGivesNoRow) {
  auto batch = store_->batch();
  find_contact(batch.state, "bob")->blocked = true;
  save(*store_, std::move(batch));
  EXPECT_FALSE(row().has_value());
  // The orphan is passed in directly and never saved. Its contact id matches nobody in the state,
  // which gives no row instead of an error.
  StoredConversation orphan;
  orphan.id = "o";
  orphan.contact_id = "gone";
  EXPECT_FALSE(build_conversation_row(store_->state(), *store_, kAt, orphan).has_value());
}

TEST_F(ConversationRowsTest, PagesRunOldestFirstBeforeAGivenMessageWithinTheLimit) {
  std::vector<StoredMessage> rows;
  // Five more than the largest page, so the cap shows. The copy added last is the newest row of
  // all; if pages counted copies, the first page would end with it.
  for (int i = 0; i < 1005; ++i) rows.push_back(chat("m" + std::to_string(i), "c"));
  StoredMessage copy = chat("copy", "c");
  copy.copy_of = "post";
  rows.push_back(copy);
  add(std::move(rows));
  corvane::Runtime rt{1, 1};
  // From here on the engine owns the store. What stays in store_ has been moved from, so row() and
  // add() cannot be used after this line.
  auto engine = open_engine(std::move(*store_), nullptr, false, rt.executor());
  auto page = [&](std::optional<std::string> before, std::uint64_t limit) {
    std::vector<std::string> ids;
    for (const auto& v : rt.block_on(conversation_page(*engine, "c", std::move(before), limit))) ids.push_back(v.id);
    return ids;
  };
  // A limit of 0 is treated as 1.
  EXPECT_EQ(page(std::nullopt, 0), std::vector<std::string>{"m1004"});
  EXPECT_EQ(page(std::nullopt, 3), (std::vector<std::string>{"m1002", "m1003", "m1004"}));
  // The given message is not part of the page: before m1002 come m1000 and m1001.
  EXPECT_EQ(page("m1002", 2), (std::vector<std::string>{"m1000", "m1001"}));
  // 5,000 is cut to 1,000, so of m0 to m1004 the five oldest drop out and the page starts at m5.
  const auto most = page(std::nullopt, 5000);
  ASSERT_EQ(most.size(), 1000u);
  EXPECT_EQ(most.front(), "m5");
  // An unknown id gives an empty page and does not fall back to the newest messages. Nothing lies
  // before the oldest message either.
  EXPECT_TRUE(page("no such id", 10).empty());
  EXPECT_TRUE(page("m0", 10).empty());
}

struct Member {
  std::string id;
  Role role;
};

TEST(TeamAndCallHelpers, OtherMembersGuestSlotsAndKeyTexts) {
  const std::string own_block = corvane::encode_base64(corvane::Bytes(1248, 0x01));
  const std::string other_block = corvane::encode_base64(corvane::Bytes(1248, 0x02));
  const std::string invited_block = corvane::encode_base64(corvane::Bytes(1248, 0x03));
  const std::vector<Member> members = {
      {own_block, Role::Owner}, {other_block, Role::Member}, {invited_block, Role::Invited}, {"junk", Role::Member}};
  // Our own entry is found by comparing its key with the hex text given, and the invited one is
  // skipped. The unreadable entry is not dropped but yields an empty text in its place.
  EXPECT_EQ(list_other_member_keys(members, corvane::to_hex_lower(corvane::Bytes(32, 1))),
            (std::vector<std::string>{corvane::to_hex_lower(corvane::Bytes(32, 2)), ""}));

  std::array<std::array<std::uint8_t, 32>, 2> keys{};
  keys[1].fill(0xff);
  const auto texts = encode_keys_base64url(keys);
  ASSERT_EQ(texts.size(), 2u);
  EXPECT_EQ(texts[0].size(), 43u);
  // 32 bytes are 256 bits. The first 42 characters take 252 of them, all ones, which is "_" each
  // time; the last four ones are filled up with two zeros to 111100, or 60, which is "8". No
  // padding follows, hence 43 characters.
  EXPECT_EQ(texts[1], std::string(42, '_') + "8");

  const GroupLinkBuilder link = [](std::string_view base, std::string_view path, std::uint8_t slot,
                                   std::string_view key, std::span<const std::uint8_t>, bool) {
    return std::string(base) + std::string(path) + "#" + std::to_string(slot) + ":" + std::string(key);
  };
  const std::vector<std::string> guests = {"k1", "k2", "k3"};
  const std::vector<std::uint8_t> hash = {1, 2};
  // Numbering starts one above the given number, so 0 gives slots 1 to 3. Without an onion base
  // there is no onion link.
  auto slots = build_guest_slots(guests, 0, "https://w/", "g", hash, false, std::nullopt, link);
  ASSERT_EQ(slots.size(), 3u);
  EXPECT_EQ(slots[0].slot, 1);
  EXPECT_EQ(slots[2].slot, 3);
  EXPECT_EQ(slots[1].web_link, "https://w/g#2:k2");
  EXPECT_FALSE(slots[1].onion_link.has_value());
  slots = build_guest_slots(guests, 254, "https://w/", "g", hash, true, std::string("http://o/"), link);
  EXPECT_EQ(slots[0].slot, 255);
  EXPECT_EQ(slots[1].slot, 0) << "slot numbers wrap after 255";
  EXPECT_EQ(slots[1].onion_link, "http://o/g#0:k2");
}

TEST(TeamAndCallHelpers, TimingMarksTakeQualifyingMembersInTheirOrderWithinTheAllowance) {
  // Four members qualify: zeta, ice, t_0 and last. The others fail on a space in the key, an
  // overlong key, a boolean value and a space in the value. The ordered JSON type matters, as the
  // plain one would sort the keys.
  const auto object = nlohmann::ordered_json::parse(
      R"({"zeta":1,"bad key":2,"aaaaaaaaaaaaaaaaaaaaaaaaa":3,"flag":true,"ice":"ok-1","x":"has space","t_0":2.5,"last":"v"})");
  // Skipped members do not use up the allowance: two lie between zeta and ice, and still three
  // marks come out.
  TimingMarks marks = timing_marks_of(object, 3);
  EXPECT_EQ(next_timing_mark(marks), "zeta=1");
  EXPECT_EQ(next_timing_mark(marks), "ice=ok-1");
  EXPECT_EQ(next_timing_mark(marks), "t_0=2.5");
  EXPECT_EQ(next_timing_mark(marks), std::nullopt) << "the allowance is used up";
  TimingMarks rest = timing_marks_of(object, 32);
  for (int i = 0; i < 4; ++i) (void)next_timing_mark(rest);
  EXPECT_EQ(next_timing_mark(rest), std::nullopt) << "the members are used up";
  // An array has no named members, so it yields no marks and raises no error.
  TimingMarks not_object = timing_marks_of(nlohmann::ordered_json::array({1}), 32);
  EXPECT_EQ(next_timing_mark(not_object), std::nullopt);
}

}  // namespace
}  // namespace qen::engine::testing
