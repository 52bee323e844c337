// The updater against the server double's update service, through the engine's
// transport and the server link: a signed update found, fetched in pieces and
// staged, and each fault of the service turned into its outcome.
#include "stream_test_support.hpp"

#include "qen/engine/engine/updater/updater.hpp"
#include "qen/engine/transport/tor_transport.hpp"
#include "qen/engine/updater/folder.hpp"
#include "qen/test_support/signed_update.hpp"
#include "qen/test_support/temp_folder.hpp"
#include "server/updates.hpp"

#include <functional>

namespace qen::testing {
namespace {

using engine::TorTransport;
using namespace engine::updater;

// Given both to the offered update and to the updater's setup, so the staging test also shows that
// an update issued at the build's own time is accepted.
constexpr std::uint64_t kBuildIssued = 1'700'000'000;
// A Windows build gets "linux-x86_64" and every other build gets "windows-x86_64", so the two
// platform names differ on either side.
constexpr std::string_view kOtherPlatform = kUpdatePlatform == "windows-x86_64" ? "linux-x86_64" : "windows-x86_64";

// 2,500 bytes make two full pieces of 1,000 and a last one of 500. The pattern repeats after 256
// bytes, which does not divide 1,000, so the pieces begin differently (7, 207 and 151) and a
// swapped or repeated piece would show in the staged file.
corvane::Bytes installer_bytes() {
  corvane::Bytes b(2'500);
  for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<std::uint8_t>(i * 13 + 7);
  return b;
}

// Made once, on the first call, and shared from then on: what SetUp publishes and what the tests
// compare the staged file and digest with are the same object.
const test_support::SignedUpdate& offered() {
  static const auto u = test_support::SignedUpdate::make("1.2.4", installer_bytes(), kBuildIssued);
  return u;
}

// The task holds the updater by reference, so the updater must outlive it. The outcome is read
// from the updater's state afterwards, not from this value.
asio::awaitable<bool> manual_check(Updater& u) {
  co_await check_for_update(u, /*manual=*/true);
  co_return true;
}

class UpdateServiceTest : public StreamTest {
 protected:
  void SetUp() override {
    ServerDoubleOptions options;
    // Must come before the double starts, because the options are moved into it on the next line.
    service->serve_in(options);
    start_double(std::move(options));
    const auto& u = offered();
    service->publish(PublishedUpdate{u.version_name, u.version_code, std::string(kUpdatePlatform), u.issued,
                                     u.installer, 1'000, corvane::to_hex_lower(u.ed_signature),
                                     corvane::to_hex_lower(u.slh_signature)});
    // A newer update for another platform is never this build's to take.
    service->publish(PublishedUpdate{"9.0.0", 9'000'000, std::string(kOtherPlatform), u.issued, installer_bytes(),
                                     1'000, corvane::to_hex_lower(u.ed_signature),
                                     corvane::to_hex_lower(u.slh_signature)});
    transport = std::make_shared<TorTransport>(host(), "/nonexistent/tor");
    ASSERT_TRUE(transport->install_client(connected_client(client)));
  }

  std::unique_ptr<Updater> updater() {
    return std::make_unique<Updater>(test_support::test_updater_setup(
        bin, base.path() / "QenTeams" / "update", std::make_shared<TransportUpdateServer>(*transport), kBuildIssued));
  }

  // A manual check, with the clock stepped so the transport's pause before its
  // retry passes at once.
  UpdateState check(Updater& u) {
    run_stepping(manual_check(u));
    return u.get_update_state();
  }

  std::shared_ptr<UpdateDouble> service = UpdateDouble::create();
  std::shared_ptr<TorTransport> transport;
  test_support::VerifierFolder bin;
  test_support::TempFolder base;
};

TEST_F(UpdateServiceTest, ASignedUpdateIsFetchedInPiecesAndStaged) {
  auto u = updater();
  EXPECT_EQ(check(*u), UpdateState::ready("1.2.4"));
  // Pieces are numbered from 0, and each of the three is asked for once, in order.
  EXPECT_EQ(service->fetched(), (std::vector<std::uint64_t>{0, 1, 2}));
  const auto folder = *u->update_folder();
  EXPECT_EQ(test_support::file_bytes(folder / installer_file_name("1.2.4")), offered().installer);
  const auto ready = read_ready_json(folder);
  ASSERT_TRUE(ready);
  EXPECT_EQ(ready->sha256_hex, corvane::to_hex_lower(offered().digest));
  const auto requests = server->requests(kDoubleUpdatePort);
  ASSERT_FALSE(requests.empty());
  // The exact bytes are compared, so member order and spacing count: on Linux the first request is
  // {"platform":"linux-x86_64","type":"VERSION_CHECK"}.
  EXPECT_EQ(std::string(requests[0].begin(), requests[0].end()),
            R"({"platform":")" + std::string(kUpdatePlatform) + R"(","type":"VERSION_CHECK"})");
}

TEST_F(UpdateServiceTest, FaultsOfTheService) {
  struct Case {
    std::string name;
    std::function<void(UpdateFaults&)> fault;
    UpdateState end;
  };
  // A failed state is compared by its text, so the expected one is built with the updater's own
  // wording function.
  auto refused = [](UpdateError e) { return UpdateState::failed(update_failure_text(UpdateFailure::refused(e))); };
  const std::vector<Case> cases = {
      {"none published", [](UpdateFaults& f) { f.none_published = true; }, UpdateState::up_to_date()},
      {"a bad piece", [](UpdateFaults& f) { f.bad_piece = 1; }, refused(UpdateError::PieceMismatch)},
      {"no answer", [](UpdateFaults& f) { f.no_answer = true; },
       UpdateState::failed(update_failure_text(UpdateFailure::no_answer()))},
      {"a piece longer than its place", [](UpdateFaults& f) { f.long_last_piece = true; },
       refused(UpdateError::MoreThanAnnounced)},
      {"a repeated member", [](UpdateFaults& f) { f.repeated_member = true; }, refused(UpdateError::UnexpectedAnswer)},
      {"oversize", [](UpdateFaults& f) { f.oversize = true; }, refused(UpdateError::TooLarge)},
      {"a piece cut off", [](UpdateFaults& f) { f.dropped_piece = 2; },
       UpdateState::failed(update_failure_text(UpdateFailure::no_answer()))},
  };
  for (const auto& c : cases) {
    // One service lasts through all cases, so every fault is put back before the next is set. The
    // piece faults go back to -1, since 0 is a real piece number.
    service->faults().none_published = false;
    service->faults().no_answer = false;
    service->faults().bad_piece = -1;
    service->faults().long_last_piece = false;
    service->faults().repeated_member = false;
    service->faults().oversize = false;
    service->faults().dropped_piece = -1;
    c.fault(service->faults());
    // Removes what an earlier case left on disk before the new updater is made, so that each case
    // starts without a staged update.
    std::filesystem::remove_all(base.path() / "QenTeams");
    auto u = updater();
    EXPECT_EQ(check(*u), c.end) << c.name;
  }
}

}  // namespace
}  // namespace qen::testing
