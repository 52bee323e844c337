// The program installed and updated as a user gets it: installers made by
// the packaging step, the install step into a prefix of the test's own (HOME
// and the state folder too, so nothing of the machine's is touched), an
// update found at the server double, fetched in pieces with one cut off and
// resumed, checked, handed off on `update_restart`, installed over the
// program, and the program started again at its new version. The system's
// authorization helper is a double on the PATH that records what it was
// asked to run, and swaps another file into the update folder while its
// "prompt" is open: that file is never run.
#include "stream_test_support.hpp"

#include <sys/stat.h>

#include <fstream>
#include <iterator>
#include <map>

#include "platform/install_layout.hpp"
#include "platform/process.hpp"
#include "qen/engine/engine/updater/handoff.hpp"
#include "qen/engine/updater/folder.hpp"
#include "qen/installer/helper.hpp"
#include "qen/installer/package.hpp"
#include "qen/test_support/signed_update.hpp"
#include "qen/test_support/temp_folder.hpp"
#include "server/updates.hpp"

namespace qen::testing {
namespace {

namespace fs = std::filesystem;
namespace layout = platform::layout;
using namespace engine::updater;

constexpr std::uint64_t kInstallBuildIssued = 1'700'000'000;
constexpr std::uint64_t kPieceBytes = 1 << 20;

std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

struct Finished {
  platform::ExitStatus status;
  std::string out;
};

class InstalledProgram : public StreamTest {
 protected:
  void SetUp() override {
#ifdef QEN_SANITIZED
    // The sanitizers make the packaged program some 30 times its size, past
    // the largest installer an update may be; the plain build runs these.
    GTEST_SKIP() << "a sanitized program does not fit an installer";
#endif
    ServerDoubleOptions options;
    service->serve_in(options);
    start_double(std::move(options));
    fs::create_directories(home);
    fs::create_directories(fake_bin);
    // The signing keys of the test's releases, in the packaging step's file.
    const auto& s = test_support::TestSigners::get();
    installer::SigningKeys keys;
    keys.ed25519_seed = s.ed_seed;
    auto at = keys.slh_secret.begin();
    for (const auto* node : {&s.slh.sk_seed, &s.slh.sk_prf, &s.slh.pk_seed, &s.slh.pk_root}) {
      at = std::copy(node->begin(), node->end(), at);
    }
    test_support::write_text(root.path() / "signing-key", installer::signing_key_file_text(keys));
    key_text = keys.public_text();
    verifier_digest = corvane::to_hex_lower(corvane::sha256_digest(test_support::file_bytes(QEN_UPDATE_VERIFY_PROGRAM)));
    std::ofstream(fake_bin / "pkexec") << "#!/bin/sh\n"
                                          "echo \"$@\" >> \"$QEN_E2E_PKEXEC_LOG\"\n"
                                          "if [ -n \"$QEN_E2E_SWAP_FROM\" ]; then mv -f \"$QEN_E2E_SWAP_FROM\" \"$QEN_E2E_SWAP_TO\"; fi\n"
                                          "exec \"$@\"\n";
    fs::permissions(fake_bin / "pkexec", fs::perms::owner_all);
    ASSERT_NO_FATAL_FAILURE(package("1.2.3", QEN_E2E_PROGRAM_OLD, QEN_E2E_HELPER_OLD));
    ASSERT_NO_FATAL_FAILURE(package("1.2.4", QEN_E2E_PROGRAM_NEW, QEN_E2E_HELPER_NEW));
  }

  std::vector<std::string> environment(const std::map<std::string, std::string>& extra = {}) const {
    std::map<std::string, std::string> env = {
        {"HOME", home.string()},
        {"XDG_STATE_HOME", (root.path() / "state").string()},
        {"PATH", fake_bin.string() + ":/usr/bin:/bin"},
        {"QEN_E2E_REPORT", report.string()},
        {"QEN_E2E_UPDATE_PORT", std::to_string(server->local_port(kDoubleUpdatePort))},
        {"QEN_E2E_KEYS", key_text},
        {"QEN_E2E_VERIFIER_DIGEST", verifier_digest},
        {"QEN_E2E_ISSUED", std::to_string(kInstallBuildIssued)},
        {"QEN_E2E_PKEXEC_LOG", pkexec_log.string()},
        {"QEN_E2E_EVIL_MARK", evil_mark.string()},
    };
    for (const auto& [k, v] : extra) env[k] = v;
    std::vector<std::string> out;
    for (const auto& [k, v] : env) out.push_back(k + "=" + v);
    return out;
  }

  Finished run(const fs::path& program, std::vector<std::string> args,
          const std::map<std::string, std::string>& extra = {}) const {
    platform::SpawnOptions spawn{.program = program, .args = std::move(args), .env = environment(extra)};
    spawn.stdin_mode = platform::StdioMode::Null;
    spawn.stderr_mode = platform::StdioMode::Null;
    auto child = platform::Child::spawn(spawn);
    EXPECT_TRUE(child) << child.error().text();
    if (!child) return {};
    auto out = platform::read_to_end(child->stdout_pipe().get(), 1 << 20);
    auto status = child->wait_for(std::chrono::seconds(120));
    EXPECT_TRUE(status && *status) << program << " did not end";
    if (!status || !*status) return {};
    return {**status, out ? std::string(out->begin(), out->end()) : std::string()};
  }

  void package(const std::string& version, const fs::path& program, const fs::path& helper) {
    const auto made = run(QEN_PACKAGE_PROGRAM, {"--version", version, "--installer-program", QEN_INSTALLER_PROGRAM,
                                                "--out", dist.string(), "--signing-key",
                                                (root.path() / "signing-key").string(), "--issued",
                                                std::to_string(kInstallBuildIssued + 10),
                                                program.string() + "=" + std::string(layout::kProgramName),
                                                std::string(QEN_UPDATE_VERIFY_PROGRAM),
                                                helper.string() + "=" + std::string(layout::kHelperName)});
    ASSERT_TRUE(made.status.success()) << "packaging " << version << " failed";
  }
  fs::path installer_of(const std::string& version) const { return dist / installer_file_name(version); }

  // What the packaging step signed, as the service publishes it.
  void publish(const std::string& version) {
    const auto signature = installer::parse_published_signature(read_all(installer_of(version).string() + ".update.json"));
    ASSERT_TRUE(signature) << signature.error();
    ASSERT_EQ(signature->platform, kUpdatePlatform);
    service->publish(PublishedUpdate{signature->version_name, signature->version_code, signature->platform,
                                     signature->issued, test_support::file_bytes(installer_of(version)), kPieceBytes,
                                     signature->signature_hex, signature->signature_pq_hex});
    // A newer update for another platform is not this program's.
    service->publish(PublishedUpdate{"9.0.0", 9'000'000, kUpdatePlatform == "windows-x86_64" ? "linux-x86_64" : "windows-x86_64",
                                     signature->issued, {1, 2, 3}, kPieceBytes, signature->signature_hex,
                                     signature->signature_pq_hex});
  }

  // The installation's helper run as the authorization helper would run it,
  // handed this record and these bytes; its exit code.
  int run_helper(const fs::path& prefix, const std::vector<std::string>& args, const Ready& record,
                 const corvane::Bytes& installer, const std::map<std::string, std::string>& extra = {}) const {
    const auto input = elevated_helper_input(record, installer);
    EXPECT_TRUE(input);
    if (!input) return -1;
    platform::SpawnOptions spawn{.program = layout::program_folder(prefix) / layout::kHelperName, .args = args,
                                 .env = environment(extra)};
    spawn.stdout_mode = spawn.stderr_mode = platform::StdioMode::Null;
    auto child = platform::Child::spawn(spawn);
    EXPECT_TRUE(child);
    if (!child) return -1;
    (void)platform::write_all(child->stdin_pipe().get(), *input);
    child->stdin_pipe().reset();
    const auto status = child->wait();
    EXPECT_TRUE(status);
    return status ? status->code : -1;
  }
  static Ready ready_of(const installer::PublishedSignature& s) {
    return Ready{s.version_name, s.version_code, s.issued, s.size, s.sha256_hex, s.signature_hex, s.signature_pq_hex};
  }
  Ready signed_record(const std::string& version) const {
    auto s = installer::parse_published_signature(read_all(installer_of(version).string() + ".update.json"));
    EXPECT_TRUE(s) << version;
    return s ? ready_of(*s) : Ready{};
  }

  bool report_has(std::string_view line) const { return read_all(report).find(line) != std::string::npos; }
  // The program started again by the installer reports on its own time.
  void await_report(std::string_view line) const {
    EXPECT_TRUE(eventually([&] { return report_has(line); }, std::chrono::seconds(60)))
        << "no \"" << line << "\" in the report:\n"
        << read_all(report);
  }

  std::string version_at(const fs::path& prefix) const {
    return run(layout::program_folder(prefix) / layout::kProgramName, {"--version"}).out;
  }
  fs::path update_folder() const { return root.path() / "state" / "QenTeams" / "update"; }

  std::shared_ptr<UpdateDouble> service = UpdateDouble::create();
  test_support::TempFolder root{"qen-installed"};
  fs::path home = root.path() / "home";
  fs::path dist = root.path() / "dist";
  fs::path fake_bin = root.path() / "bin";
  fs::path report = root.path() / "report";
  fs::path pkexec_log = root.path() / "pkexec.log";
  fs::path evil_mark = root.path() / "evil-started";
  std::string key_text;
  std::string verifier_digest;
};

TEST_F(InstalledProgram, InstallsForTheUserFindsAnUpdateAndComesBackAsTheNewVersion) {
  // The install step, as the user runs it: no prefix means ~/.local.
  ASSERT_TRUE(run(installer_of("1.2.3"), {}).status.success());
  const fs::path prefix = home / ".local";
  EXPECT_EQ(version_at(prefix), "1.2.3\n");
  EXPECT_EQ(fs::read_symlink(prefix / layout::kLauncherLink), fs::path("../lib/qen-teams/qen-teams"));
  EXPECT_NE(read_all(prefix / layout::kMenuEntry).find("Exec=\"" + (layout::program_folder(prefix) / "qen-teams").string() + "\""),
            std::string::npos);
  EXPECT_TRUE(fs::exists(layout::program_folder(prefix) / "qen-update-verify"));
  publish("1.2.4");

  // The download is cut off at its second piece: the check fails, the first
  // piece stays for the next one.
  service->faults().dropped_piece = 1;
  ASSERT_TRUE(run(prefix / layout::kLauncherLink, {}).status.success());
  EXPECT_TRUE(report_has("started 1.2.3"));
  EXPECT_TRUE(report_has(R"(checked {"state":"failed","message":"The update service could not be reached.)"))
      << read_all(report);
  const auto signature = installer::parse_published_signature(read_all(installer_of("1.2.4").string() + ".update.json"));
  ASSERT_TRUE(signature);
  const fs::path part = update_folder() / part_file_name(*parse_hex32(signature->sha256_hex));
  ASSERT_TRUE(fs::exists(part));
  EXPECT_EQ(fs::file_size(part), kPieceBytes);

  // The next start resumes at the piece that was cut off, checks the whole,
  // hands it off and quits; the installer replaces the program and starts it
  // again once this one has ended. Other bytes written into the staged file
  // after the last check are never what starts.
  service->faults().dropped_piece = -1;
  const std::size_t fetched_before = service->fetched().size();
  ASSERT_TRUE(run(prefix / layout::kLauncherLink, {}, {{"QEN_E2E_OVERWRITE_WITH", QEN_E2E_EVIL_PROGRAM}}).status.success());
  EXPECT_TRUE(report_has(R"(restart {"state":"ready","version":"1.2.4"})")) << read_all(report);
  EXPECT_TRUE(report_has("quit"));
  EXPECT_FALSE(report_has("told ")) << "the installer starts it again";
  await_report("started 1.2.4");
  await_report(R"(checked {"state":"up_to_date"})");
  const auto fetched = service->fetched();
  ASSERT_GT(fetched.size(), fetched_before);
  EXPECT_EQ(fetched[fetched_before], 1u) << "the download did not resume at the piece cut off";
  EXPECT_EQ(version_at(prefix), "1.2.4\n");
  EXPECT_FALSE(fs::exists(evil_mark));
  EXPECT_TRUE(report_has("overwrote " + installer_file_name("1.2.4")));
  // Nothing of a program installed for its user asks for elevation.
  EXPECT_FALSE(fs::exists(pkexec_log));
}

TEST_F(InstalledProgram, AnInstallationForEveryoneRunsOnlyTheVerifiedBytesThroughItsOwnHelper) {
  const fs::path prefix = root.path() / "system";
  ASSERT_TRUE(run(installer_of("1.2.3"), {"--prefix", prefix.string()}).status.success());
  publish("1.2.4");
  // While the prompt is open, another program takes the staged installer's
  // place in the update folder.
  const fs::path evil = root.path() / "evil";
  fs::copy_file(QEN_E2E_EVIL_PROGRAM, evil);
  const fs::path staged = update_folder() / installer_file_name("1.2.4");

  ASSERT_TRUE(run(layout::program_folder(prefix) / layout::kProgramName, {},
                  {{"QEN_E2E_ELEVATE", "1"}, {"QEN_E2E_SWAP_FROM", evil.string()}, {"QEN_E2E_SWAP_TO", staged.string()}})
                  .status.success());
  EXPECT_TRUE(report_has(R"(restart {"state":"ready","version":"1.2.4"})")) << read_all(report);
  // Root's installer does not start the user's program: the person is told.
  EXPECT_TRUE(report_has("told " + installed_notice("1.2.4"))) << read_all(report);
  EXPECT_EQ(version_at(prefix), "1.2.4\n");
  const auto signature = installer::parse_published_signature(read_all(installer_of("1.2.4").string() + ".update.json"));
  ASSERT_TRUE(signature);
  // The authorization helper was asked to run the installation's own helper
  // with the signed digest, and nothing else.
  EXPECT_EQ(read_all(pkexec_log),
            (layout::program_folder(prefix) / layout::kHelperName).string() + " " + signature->sha256_hex + "\n");
  EXPECT_EQ(test_support::file_bytes(staged), test_support::file_bytes(QEN_E2E_EVIL_PROGRAM))
      << "the swap did not happen";
  EXPECT_FALSE(fs::exists(evil_mark));
}

// The helper checks again what it is handed: the digest it was named, the
// bytes, the version against its own installation's, the issue time against
// its own build's.
TEST_F(InstalledProgram, TheHelperRefusesWhatItCannotCheckAgain) {
  const fs::path prefix = root.path() / "system";
  ASSERT_TRUE(run(installer_of("1.2.3"), {"--prefix", prefix.string()}).status.success());
  const Ready newer = signed_record("1.2.4");
  const Ready same = signed_record("1.2.3");
  const auto bytes = test_support::file_bytes(installer_of("1.2.4"));
  auto changed = bytes;
  changed[changed.size() / 2] ^= 1;
  struct Case {
    std::string name;
    std::vector<std::string> args;
    Ready record;
    corvane::Bytes installer;
    int code;
    std::map<std::string, std::string> env;
  };
  const auto refused = [](UpdateError e) { return installer::kHelperRefusedBase + static_cast<int>(e); };
  const std::vector<Case> cases = {
      {"no digest named", {}, newer, bytes, installer::kHelperUsage, {}},
      {"another digest named", {std::string(64, 'a')}, newer, bytes, refused(UpdateError::FileMismatch), {}},
      {"bytes changed", {newer.sha256_hex}, newer, changed, refused(UpdateError::FileMismatch), {}},
      {"not newer than its installation", {same.sha256_hex}, same, test_support::file_bytes(installer_of("1.2.3")),
       refused(UpdateError::NotNewer), {}},
      // Signed a second before the helper's own build was issued.
      {"issued before its build", {newer.sha256_hex}, newer, bytes, refused(UpdateError::IssuedBeforeBuild),
       {{"QEN_E2E_ISSUED", std::to_string(newer.issued + 1)}}},
  };
  for (const auto& c : cases) EXPECT_EQ(run_helper(prefix, c.args, c.record, c.installer, c.env), c.code) << c.name;
  EXPECT_EQ(version_at(prefix), "1.2.3\n");
}

// Root's installer gets a PATH to find its few programs and nothing of the
// caller's environment, which could steer it (a library to preload, a folder
// for its temporary files).
TEST_F(InstalledProgram, TheHelperStartsTheInstallerWithAPathAlone) {
  const fs::path prefix = root.path() / "system";
  ASSERT_TRUE(run(installer_of("1.2.3"), {"--prefix", prefix.string()}).status.success());
  // A signed 1.2.4 whose program writes down the environment it was given.
  const auto keys = installer::parse_signing_key_file(read_all(root.path() / "signing-key"));
  ASSERT_TRUE(keys) << keys.error();
  const auto reporter = installer::make_installer(test_support::file_bytes(QEN_E2E_ENV_REPORT_PROGRAM), "1.2.4", {});
  ASSERT_TRUE(reporter) << reporter.error();
  const auto signature = installer::sign_installer(*reporter, "1.2.4", kInstallBuildIssued + 10, *keys);
  ASSERT_TRUE(signature) << signature.error();

  EXPECT_EQ(run_helper(prefix, {signature->sha256_hex}, ready_of(*signature), *reporter,
                       {{"LD_LIBRARY_PATH", root.path().string()}, {"TMPDIR", root.path().string()}}),
            0);
  EXPECT_EQ(read_all(prefix / "installer-environment"), "PATH=/usr/sbin:/usr/bin:/sbin:/bin\n");
}

}  // namespace
}  // namespace qen::testing
