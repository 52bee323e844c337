/*
 * Builds installers from the real installer program and checks them from the receiving side: by
 * running them, and by verifying their signatures with the updater's own code. The first test
 * stamps a version and a payload into the program, then executes the result both to print its
 * version and to install into a temporary home. The second takes an installer through signing,
 * publishing as JSON and parsing back, then rebuilds the signed message from the published fields.
 * Both start from the same program bytes, and the keys come from the shared test signers.
 */
#include "qen/installer/package.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "platform/install_layout.hpp"
#include "platform/process.hpp"
#include "qen/engine/updater/installer_version.hpp"
#include "qen/engine/updater/message.hpp"
#include "qen/engine/updater/signatures.hpp"
#include "qen/test_support/signed_update.hpp"
#include "qen/test_support/temp_folder.hpp"

namespace qen::installer {
namespace {

namespace fs = std::filesystem;
namespace updater = engine::updater;

Bytes installer_program() {
  std::ifstream in(QEN_INSTALLER_PROGRAM, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

// Runs a program to its end with only this environment; its standard output.
std::string run(const fs::path& program, std::vector<std::string> args, std::vector<std::string> env = {}) {
  // The environment is exactly the given list, so a run without HOME in it sees none.
  platform::SpawnOptions spawn{.program = program, .args = std::move(args), .env = std::move(env)};
  // Standard output keeps its default mode, since it is read through a pipe below.
  spawn.stdin_mode = spawn.stderr_mode = platform::StdioMode::Null;
  auto child = platform::Child::spawn(spawn);
  EXPECT_TRUE(child);
  if (!child) return {};
  // Reading comes before waiting: a child that fills the pipe would otherwise block while this
  // process waits for it to end. The limit is 65536 bytes.
  auto out = platform::read_to_end(child->stdout_pipe().get(), 1 << 16);
  const auto status = child->wait();
  EXPECT_TRUE(status && status->success()) << program;
  return out ? std::string(out->begin(), out->end()) : std::string();
}

SigningKeys test_keys() {
  const auto& s = test_support::TestSigners::get();
  SigningKeys keys;
  keys.ed25519_seed = s.ed_seed;
  auto at = keys.slh_secret.begin();
  // The four parts are joined in the order of an SLH-DSA secret key: secret seed, PRF key, public
  // seed, public root. Another order would yield a key whose signatures do not verify.
  for (const auto* node : {&s.slh.sk_seed, &s.slh.sk_prf, &s.slh.pk_seed, &s.slh.pk_root}) {
    at = std::copy(node->begin(), node->end(), at);
  }
  return keys;
}

TEST(Package, TheInstallerCarriesItsVersionAndInstallsItsFiles) {
  test_support::TempFolder root("qen-package");
  const std::vector<PayloadFile> files = {{"qen-teams", 0755, Bytes{'#', '!', '/', 'b', 'i', 'n', '/', 's', 'h', '\n'}}};
  const auto installer = make_installer(installer_program(), "3.14.159", files);
  ASSERT_TRUE(installer) << installer.error();
  EXPECT_TRUE(updater::elf_version_matches(*installer, "3.14.159"));
  EXPECT_FALSE(updater::elf_version_matches(*installer, "3.14.158"));
  // The unstamped program must not match, so the match above comes from the stamping and not from
  // the build.
  EXPECT_FALSE(updater::elf_version_matches(installer_program(), "3.14.159"));
  // A version needs three parts, and the program must be an ELF file; "MZ" begins a Windows one.
  EXPECT_FALSE(make_installer(installer_program(), "3.14", files));
  EXPECT_FALSE(make_installer(Bytes{'M', 'Z'}, "3.14.159", files));

  const fs::path file = root.path() / "setup.run";
  test_support::write_file(file, *installer);
  // The file needs its execute bit before it can be started.
  fs::permissions(file, fs::perms::owner_all);
  EXPECT_EQ(run(file, {"--version"}), "3.14.159\n");
  // The install step with no prefix installs for this user, under HOME.
  fs::create_directory(root.path() / "home");
  (void)run(file, {}, {"HOME=" + (root.path() / "home").string()});
  EXPECT_TRUE(fs::is_regular_file(platform::layout::program_folder(root.path() / "home" / ".local") / "qen-teams"));
}

TEST(Package, TheSignaturesAreTheOnesTheUpdaterChecks) {
  const SigningKeys keys = test_keys();
  const auto& s = test_support::TestSigners::get();
  EXPECT_EQ(keys.public_text(), corvane::to_hex_lower(s.ed_public()) + "," + corvane::to_hex_lower(s.slh_public()));
  const auto reread = parse_signing_key_file(signing_key_file_text(keys));
  ASSERT_TRUE(reread);
  EXPECT_EQ(reread->public_text(), keys.public_text());
  // Two lines of hex are not enough; one byte each is too short for a key.
  EXPECT_FALSE(parse_signing_key_file("00\n11\n"));

  const auto installer = make_installer(installer_program(), "1.2.4", {});
  ASSERT_TRUE(installer);
  const auto signature = sign_installer(*installer, "1.2.4", 1'700'000'123, keys);
  ASSERT_TRUE(signature) << signature.error();
  const auto published = parse_published_signature(published_signature_json(*signature));
  ASSERT_TRUE(published);
  EXPECT_EQ(published->platform, updater::kUpdatePlatform);
  EXPECT_EQ(published->size, installer->size());

  test_support::VerifierFolder bin;
  const auto digest = *updater::parse_hex32(published->sha256_hex);
  EXPECT_EQ(digest, corvane::sha256_digest(*installer));
  // The digest, version code, platform and issue time come from the published text, so a field
  // altered on the way through JSON changes the message and fails verification.
  const auto message = updater::build_update_message(digest, published->version_code, "1.2.4", published->platform,
                                                     published->issued);
  ASSERT_TRUE(message);
  const auto ed = updater::signature_from_hex(*corvane::from_hex(published->signature_hex));
  EXPECT_TRUE(updater::verify_update_signatures(bin.keys(), *message, *ed, *corvane::from_hex(published->signature_pq_hex)));
}

}  // namespace
}  // namespace qen::installer
