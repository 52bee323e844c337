// The first chat through the private Tor network: two profiles, each with a
// whole engine, its connection supervisor and its own tor program, reach the
// server double behind its onion service; one adds the other's contact code
// and they write both ways until each side sees its messages delivered. The
// time from `send_text` to "delivered" is printed for a run of messages. Then
// a team is formed over the same network and posts go both ways, and two
// profiles pair by a phrase through the server's relay.
#include "tornet/private_network.hpp"

#include "chat/chat_profile.hpp"
#include "corvane/network/censorship.hpp"
#include "corvane/network/link_stream.hpp"
#include "corvane/network/step_client.hpp"
#include "qen/engine/common/helpers.hpp"
#include "qen/engine/engine/pairing/phrase_runs.hpp"

#include <gtest/gtest.h>

#include <algorithm>

namespace qen::testing {
namespace {

namespace fs = std::filesystem;
namespace net = corvane::network;
using engine::MessageStatus;
using namespace std::chrono_literals;

// Bounds for a broken run, not timings: a fresh network needs a while to
// spread the onion service's descriptor.
constexpr auto kConnectLimit = 240s;
constexpr auto kStepLimit = 180s;
constexpr int kTimedMessages = 20;

class TorNetChatTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!fs::exists("/usr/bin/tor")) return;
    root = make_temp_folder("qen-tornet-chat");
    auto started = PrivateNetwork::start({root / "network", QEN_SERVER_DOUBLE_PROGRAM});
    if (!started) {
      start_error = started.error();
      return;
    }
    network = std::move(*started);
    if (auto set = net::process_link_target().set(network->onion(), network->pins()); !set)
      start_error = "the double's pins: " + set.error();
  }
  static void TearDownTestSuite() {
    network.reset();
    std::error_code ec;
    if (!::testing::UnitTest::GetInstance()->Failed() && !root.empty()) fs::remove_all(root, ec);
  }
  void SetUp() override {
    if (root.empty()) GTEST_SKIP() << "tor is not installed";
    ASSERT_TRUE(network && start_error.empty()) << start_error << "\n(logs in " << root << ")";
  }

  // The profile's engine over the program's own transport, connected by its supervisor.
  void connect(ChatProfile& profile) {
    const fs::path tor_folder = engine::join_tor_folder(profile.folder());
    net::ConnectSettings direct;
    direct.mode = net::ConnectMode::Direct;
    ASSERT_TRUE(net::save_connect_settings(tor_folder, direct));
    auto transport = std::make_shared<engine::TorTransport>(network->onion() + ".onion", tor_folder);
    profile.open(transport);
    net::TorProgramOptions program;
    program.start_options = network->client_options();
    net::ConnectEnvironment env;
    env.backend = net::tor_program_backend(std::move(program));
    env.has_network = [] { return true; };
    profile.supervise(*transport, engine::tor_connect_attempt(tor_folder, std::move(env)));
  }

  // Both connected, each with a new identity.
  void start_both(ChatProfile& ada, ChatProfile& ben) {
    connect(ada);
    connect(ben);
    ASSERT_TRUE(ada.create_identity());
    ASSERT_TRUE(ben.create_identity());
    ASSERT_TRUE(ada.wait_connected(kConnectLimit)) << "ada's supervisor connected";
    ASSERT_TRUE(ben.wait_connected(kConnectLimit)) << "ben's supervisor connected";
  }

  static inline fs::path root;
  static inline std::unique_ptr<PrivateNetwork> network;
  static inline std::string start_error;
};

double seconds(ChatClock::duration d) { return std::chrono::duration<double>(d).count(); }

TEST_F(TorNetChatTest, TwoProfilesChatThroughTheOnionServiceUntilDelivered) {
  corvane::Runtime rt(4, 2);
  ChatProfile ada("ada", rt);
  ChatProfile ben("ben", rt);
  ASSERT_NO_FATAL_FAILURE(start_both(ada, ben));

  auto code = ada.contact_code();
  ASSERT_TRUE(code) << code.error().text();
  auto added = ben.add_contact(*code);
  ASSERT_TRUE(added) << added.error().text();

  auto first = ben.send_text(added->conversation_id, "hello ada");
  ASSERT_TRUE(first) << first.error().text();
  auto arrived = ada.wait_for_incoming("hello ada", kStepLimit);
  ASSERT_TRUE(arrived) << "ben's message reached ada through the onion service";

  // Ada answers the request by writing back, which accepts ben.
  auto reply = ada.send_text(arrived->conversation_id, "hello ben");
  ASSERT_TRUE(reply) << reply.error().text();
  ASSERT_TRUE(ben.wait_for_incoming("hello ben", kStepLimit));
  ASSERT_TRUE(ben.wait_for_status(first->id, MessageStatus::Delivered, kStepLimit));
  ASSERT_TRUE(ada.wait_for_status(reply->id, MessageStatus::Delivered, kStepLimit));
  const std::vector<MessageStatus> road{MessageStatus::Sending, MessageStatus::Sent, MessageStatus::Delivered};
  EXPECT_EQ(ben.statuses_of(first->id), road);
  EXPECT_EQ(ada.statuses_of(reply->id), road);

  // Messages on the settled session, one after another, each timed from its
  // send to the sender seeing it delivered.
  std::vector<double> taken;
  for (int i = 0; i < kTimedMessages; ++i) {
    ChatProfile& from = i % 2 ? ada : ben;
    const std::string conversation = i % 2 ? arrived->conversation_id : added->conversation_id;
    const auto start = ChatClock::now();
    auto sent = from.send_text(conversation, "timed " + std::to_string(i));
    ASSERT_TRUE(sent) << sent.error().text();
    auto delivered = from.wait_for_status(sent->id, MessageStatus::Delivered, kStepLimit);
    ASSERT_TRUE(delivered) << "timed message " << i;
    taken.push_back(seconds(*delivered - start));
  }
  std::sort(taken.begin(), taken.end());
  std::fprintf(stderr, "tornet chat: send_text to delivered over %d messages: median %.2f s, fastest %.2f s, slowest %.2f s\n",
               kTimedMessages, taken[taken.size() / 2], taken.front(), taken.back());
}

// A team through the same network: formed, joined, and a post each way.
TEST_F(TorNetChatTest, ATeamIsFormedThroughTheOnionServiceAndPostsGoBothWays) {
  corvane::Runtime rt(4, 2);
  ChatProfile ada("ada", rt);
  ChatProfile ben("ben", rt);
  ASSERT_NO_FATAL_FAILURE(start_both(ada, ben));
  auto road = form_team_and_post(ada, ben, kStepLimit);
  ASSERT_TRUE(road) << road.error();
  std::fprintf(stderr, "tornet team: code to joined %.2f s, then a post each way %.2f s\n",
               seconds(road->joined - road->started), seconds(road->posted - road->joined));
}

// Pairing by phrase through the same network: the relay's long polls and the
// runs' own circuits, then a verified contact on one side.
TEST_F(TorNetChatTest, TwoProfilesPairByAPhraseThroughTheOnionService) {
  corvane::Runtime rt(4, 2);
  ChatProfile ada("ada", rt);
  ChatProfile ben("ben", rt);
  ASSERT_NO_FATAL_FAILURE(start_both(ada, ben));
  auto phrase = engine::phrase_new();
  ASSERT_TRUE(phrase);
  const auto started = ChatClock::now();
  auto ada_run = rt.block_on(engine::phrase_start(ada.engine(), *phrase, true));
  ASSERT_TRUE(ada_run) << ada_run.error().text();
  auto ben_run = rt.block_on(engine::phrase_start(ben.engine(), *phrase, false));
  ASSERT_TRUE(ben_run) << ben_run.error().text();
  const auto a = ada.wait_for_phrase_end(*ada_run, kStepLimit);
  const auto b = ben.wait_for_phrase_end(*ben_run, kStepLimit);
  ASSERT_FALSE(a.empty());
  ASSERT_FALSE(b.empty());
  ASSERT_EQ(a.back().stage, "done") << a.back().failure;
  ASSERT_EQ(b.back().stage, "done") << b.back().failure;
  EXPECT_EQ(a.back().words, b.back().words);
  std::fprintf(stderr, "tornet phrase: both starts to both done %.2f s\n", seconds(ChatClock::now() - started));
  auto contact = rt.block_on(engine::phrase_confirm(ben.engine(), *ben_run, ""));
  ASSERT_TRUE(contact) << contact.error().text();
  EXPECT_EQ(contact->name, "ada");
  EXPECT_TRUE(contact->verified);
}

}  // namespace
}  // namespace qen::testing
