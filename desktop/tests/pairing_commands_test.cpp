/*
 * Runs the phrase commands through the shared profile fixture and compares what they answer, as
 * JSON text or as a string starting with "error: ". A phrase typed wrongly is an ordinary answer
 * with ok false, while confirming an unknown run, or starting one on a read-only profile, is an
 * error.
 */
#include "qen/desktop/pairing_commands.hpp"

#include <gtest/gtest.h>

#include "qen/desktop/contact_commands.hpp"
#include "test_profile.hpp"

namespace qen::desktop {
namespace {

using nlohmann::json;

// Compared whole, after the "error: " prefix, so a change to the command's wording must be made
// here too.
constexpr const char* kRetired =
    "This is a retired identity, opened to read its history. It cannot be changed and does not connect.";

class PairingCommands : public testing::ProfileCommands {
 protected:
  PairingCommands() : ProfileCommands({add_contact_routes, add_pairing_routes}) {}
};

TEST_F(PairingCommands, ANewPhraseChecksAndTypingProblemsAreAnswersNotErrors) {
  const json made = json::parse(text("phrase_new", json::object()));
  ASSERT_TRUE(made.is_string());
  const json ok = json::parse(text("phrase_check", {{"text", made}}));
  // Both sides are parsed objects, whose keys json sorts, so key order does not matter here. The
  // next check compares the raw text and does fix the order.
  EXPECT_EQ(ok.dump(), json({{"ok", true}, {"display", made}, {"error", ""}, {"position", 0}}).dump());

  EXPECT_EQ(text("phrase_check", {{"text", ""}}), R"({"ok":false,"display":"","error":"empty","position":0})");
  std::string typed = made.get<std::string>();
  typed.replace(typed.find(' ') + 1, 0, "qqqq");  // the second word is no longer one of the list
  const json unknown = json::parse(text("phrase_check", {{"text", typed}}));
  EXPECT_EQ(unknown["error"], "unknown_word");
  // Positions count words from zero, so the second word is 1.
  EXPECT_EQ(unknown["position"], 1);
}

TEST_F(PairingCommands, UnknownRunsAreNullToCancelAndNotFoundToConfirm) {
  make_identity();
  EXPECT_EQ(text("phrase_cancel", {{"runId", "none"}}), "null");
  EXPECT_EQ(text("phrase_confirm", {{"runId", "none"}, {"name", ""}}), "error: phrase run not found");
}

TEST_F(PairingCommands, ARetiredProfileChecksPhrasesButStartsNothing) {
  app.read_only = true;
  EXPECT_TRUE(call("phrase_new", json::object()));
  // "x" is no valid phrase, yet the call succeeds, because the problem is reported inside the
  // answer.
  EXPECT_TRUE(call("phrase_check", {{"text", "x"}}));
  EXPECT_EQ(text("phrase_cancel", {{"runId", "r"}}), "null");
  EXPECT_EQ(text("phrase_start", {{"phrase", "x"}, {"maker", true}}), std::string("error: ") + kRetired);
  EXPECT_EQ(text("phrase_confirm", {{"runId", "r"}, {"name", ""}}), std::string("error: ") + kRetired);
  EXPECT_EQ(text("phrase_warm", json::object()), std::string("error: ") + kRetired);
}

}  // namespace
}  // namespace qen::desktop
