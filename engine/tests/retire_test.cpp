// Retiring this identity without a server: the typed confirmation, the
// successor's code, and which contacts get a notice row.
#include "qen/engine/engine/lifecycle/retire.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "corvane/async/runtime.hpp"
#include "corvane/clock.hpp"
#include "qen/engine/common/contact_rules.hpp"
#include "qen/engine/contacts/key_blocks.hpp"
#include "qen/engine/engine/contacts/contact_codes.hpp"
#include "qen/engine/engine/engine.hpp"
#include "qen/proto/identity.hpp"
#include "qen/test_support/engine_profiles.hpp"
#include "qen/test_support/fake_transport.hpp"

namespace qen::engine {
namespace {

using testing::EngineProfile;
using testing::PeerKeys;

// Each row differs from the accepted phrase in one respect. The second folds to "retire
// cx-0123456789abcdef" once its ends are trimmed and the tab becomes one space, which equals the
// phrase when ASCII case is ignored. U+2003 and U+00A0 count as white space too, but some gap
// between the words is required, and É is not folded to E.
TEST(RetireConfirmation, WhiteSpaceIsCollapsedAndAsciiCaseIgnored) {
  const std::string id = "CX-0123456789ABCDEF";
  const struct {
    std::string typed;
    bool accepted;
  } cases[] = {
      {"RETIRE CX-0123456789ABCDEF", true},
      {"  retire\tcx-0123456789abcdef \n", true},
      {"RETIRE\r\n\u2003CX-0123456789ABCDEF", true},
      {"RETIRE\u00a0CX-0123456789ABCDEF", true},
      {"RETIRE", false},
      {"RETIRE CX-0123456789ABCDEE", false},
      {"RETIRECX-0123456789ABCDEF", false},
      {"RETIRE CX-0123456789ABCDEF x", false},
      {"R\u00c9TIRE CX-0123456789ABCDEF", false},
  };
  for (const auto& c : cases) EXPECT_EQ(confirmation_matches(c.typed, id), c.accepted) << c.typed;
}

class Retiring : public ::testing::Test {
 protected:
  // The seed 0x5e is this profile's own identity; the self-successor row in RefusalsStoreNothing
  // builds its keys from the same seed, so the two must change together.
  Retiring() : profile(0x5e, corvane::now_ms()) {
    auto transport = std::make_shared<testing::FakeTransport>();
    transport->client = false;
    profile.open(std::move(transport), rt);
  }

  std::expected<RetireSummary, EngineError> retire(std::string typed, std::string link = "") {
    return rt.block_on(retire_identity(*profile.engine, std::move(typed), std::move(link)));
  }
  std::string phrase() const { return "RETIRE " + profile.me().display_id; }

  // The code carries the public identity of `keys` but the statement of `signer`. Passing one
  // person twice gives a matching code, and passing two gives one whose statement belongs to
  // somebody else.
  std::string signed_code(const PeerKeys& keys, const PeerKeys& signer) {
    auto statement = proto::build_identity_statement(signer.me, kAnnouncedCaps);
    EXPECT_TRUE(statement);
    return format_signed_contact_code(keys.public_identity(), *statement);
  }

  // Declared before `profile` because members are destroyed in reverse order: the runtime handed
  // to `open` must outlive the engine using it.
  corvane::Runtime rt{2};
  EngineProfile profile;
};

TEST_F(Retiring, RefusalsStoreNothing) {
  const PeerKeys next(0x61, corvane::now_ms());
  const PeerKeys stranger(0x62, corvane::now_ms());
  // From the second row on the phrase is right, so the refusal can only come from the link. All
  // rows run against one engine, so the checks after the loop cover them together.
  const struct {
    std::string typed;
    std::string link;
    std::string text;
  } cases[] = {
      {"RETIRE", "", "To retire this identity, type exactly: " + phrase()},
      {phrase(), "https://example.invalid/", "this is not a Qen contact link"},
      {phrase(), format_contact_code(next.public_identity()), std::string(retire_text::kUnsignedSuccessor)},
      {phrase(), signed_code(PeerKeys(0x5e, corvane::now_ms()), PeerKeys(0x5e, corvane::now_ms())),
       std::string(retire_text::kSelfSuccessor)},
      {phrase(), signed_code(next, stranger), std::string(retire_text::kSuccessorDoesNotVerify)},
  };
  for (const auto& c : cases) {
    auto refused = retire(c.typed, c.link);
    ASSERT_FALSE(refused) << c.text;
    EXPECT_EQ(refused.error().text(), c.text);
  }
  EXPECT_FALSE(profile.read([](Store& s) { return s.state().retired.has_value(); }));
  EXPECT_TRUE(profile.pending().empty());
}

TEST_F(Retiring, OnlyContactsThatTakeTheNoticeGetARow) {
  const std::uint64_t now = corvane::now_ms();
  std::vector<std::string> ids;
  // Fills 0x70 to 0x75 give six contacts. ids[0] stays eligible, while ids[1] to ids[5] each lose
  // one condition below, so a single row shows that every condition excludes by itself.
  for (std::uint8_t fill = 0x70; fill < 0x76; ++fill) ids.push_back(profile.add_contact(PeerKeys(fill, now), true, now).contact_id);
  profile.change([&](StoreBatch& b) {
    find_contact_for_change(b.state, ids[1])->blocked = true;
    find_contact_for_change(b.state, ids[2])->accepted = false;
    find_contact_for_change(b.state, ids[3])->proto.retired = RetiredNote{};
    find_contact_for_change(b.state, ids[4])->caps &= ~caps::kRetire;
    auto& convs = b.state.conversations;
    // Only the conversation goes; the contact itself stays in the store.
    convs.erase(std::find_if(convs.begin(), convs.end(), [&](const StoredConversation& c) { return c.contact_id == ids[5]; }));
    return 0;
  });
  // Read before retiring, so the test can show that the notice takes exactly one sequence number.
  const std::uint64_t seq_before = profile.read([&](Store& s) {
    return find_conversation_of_contact(s.state(), ids[0])->v3.out_seq;
  });

  // A link of nothing but white space counts as no link, so this succeeds without a successor
  // instead of being refused as a bad link.
  auto summary = retire("  " + phrase() + " ", " \n ");
  ASSERT_TRUE(summary) << summary.error().text();
  EXPECT_EQ(*summary, (RetireSummary{1, false, "not connected", ""}));
  const auto rows = profile.pending();
  ASSERT_EQ(rows.size(), 1u);
  const StoredConversation conv = profile.read([&](Store& s) { return corvane::json::clone(*find_conversation_of_contact(s.state(), ids[0])); });
  EXPECT_EQ(rows[0].conversation_id, conv.id);
  EXPECT_EQ(conv.v3.out_seq, seq_before + 1);
  // The row carries the counter's value after the increment: from 4, both the stored counter and
  // `q` become 5.
  EXPECT_EQ(rows[0].wire->q, conv.v3.out_seq);
  EXPECT_EQ(rows[0].wire->ciphertext.size(), 45u) << "no successor named";
  EXPECT_EQ(rows[0].wire->tag.size(), 64u);
  EXPECT_EQ(rows[0].wire->caps & caps::kGroupCalls, caps::kGroupCalls);

  // The phrase is valid again, so this refusal comes from the retirement stored by the first call.
  auto again = retire(phrase());
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text(), retire_text::kAlreadyRetired);
}

}  // namespace
}  // namespace qen::engine
