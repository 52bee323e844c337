// Updates signed with test keys for both update signatures, and a program
// folder holding a verifier with the keys that pin it: for the updater's
// tests and the tests against the server double. A target that includes this
// names the built verifier as QEN_UPDATE_VERIFY_PROGRAM and links the
// verifier's test-only signer. Test code only; the signing keys are static
// and built once (the signer is slow).
#pragma once

#include <algorithm>
#include <array>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <string_view>

#include "corvane/crypto.hpp"
#include "qen/engine/engine/updater/updater.hpp"
#include "qen/engine/updater/message.hpp"
#include "qen/engine/updater/signatures.hpp"
#include "qen/test_support/temp_folder.hpp"
#include "signer.hpp"

namespace qen::test_support {

using engine::updater::UpdateKeys;

inline std::filesystem::path real_verifier() { return QEN_UPDATE_VERIFY_PROGRAM; }

inline corvane::Bytes file_bytes(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return corvane::Bytes(std::istreambuf_iterator<char>(in), {});
}
inline void write_file(const std::filesystem::path& p, corvane::ByteView bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}
inline void write_text(const std::filesystem::path& p, std::string_view text) {
  write_file(p, corvane::ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

// The signing halves of the test update keys.
struct TestSigners {
  corvane::Bytes ed_seed;
  update_verify::testing::SecretKey slh;

  static const TestSigners& get() {
    static const TestSigners s = [] {
      TestSigners t;
      t.ed_seed.assign(32, 0x5e);
      update_verify::testing::Node a{}, b{}, c{};
      a.fill(1);
      b.fill(2);
      c.fill(3);
      t.slh = update_verify::testing::keygen(a, b, c);
      return t;
    }();
    return s;
  }

  corvane::PublicKey32 ed_public() const { return *corvane::ed25519_public_of(ed_seed); }
  std::array<std::uint8_t, 32> slh_public() const { return slh.public_key(); }

  corvane::Signature64 sign_ed(corvane::ByteView message) const {
    return *corvane::ed25519_sign(corvane::Bytes(message.begin(), message.end()), corvane::SecretBytes(ed_seed));
  }
  // Over the message as the verifier sees it: the pure-mode prefix, no context.
  corvane::Bytes sign_slh(corvane::ByteView message) const {
    corvane::Bytes m(2 + message.size(), 0);
    std::copy(message.begin(), message.end(), m.begin() + 2);
    update_verify::testing::Node rnd{};
    rnd.fill(9);
    const auto sig = update_verify::testing::sign_internal(m, slh, rnd);
    return corvane::Bytes(sig.begin(), sig.end());
  }
};

// A program folder with a verifier in it, and the keys that pin that verifier.
class VerifierFolder {
 public:
  explicit VerifierFolder(const std::filesystem::path& program = real_verifier(), std::string_view mode = "valid")
      : dir_("qen-updater-bin") {
    std::filesystem::copy_file(program, path());
    write_text(dir_.path() / "fake-mode", mode);
    const auto& s = TestSigners::get();
    keys_ = UpdateKeys{path(), corvane::sha256_digest(file_bytes(path())), s.ed_public(), s.slh_public()};
  }

  std::filesystem::path folder() const { return dir_.path(); }
  std::filesystem::path path() const { return dir_.path() / engine::updater::kVerifierFileName; }
  const UpdateKeys& keys() const { return keys_; }
  UpdateKeys& keys() { return keys_; }

 private:
  TempFolder dir_;
  UpdateKeys keys_;
};

// An update signed with the test keys: its installer, message and signatures.
struct SignedUpdate {
  std::string version_name;
  std::uint32_t version_code = 0;
  std::uint64_t issued = 0;
  corvane::Bytes installer;
  corvane::Digest32 digest{};
  corvane::Bytes message;
  corvane::Signature64 ed_signature{};
  corvane::Bytes slh_signature;

  static SignedUpdate make(std::string name, corvane::Bytes installer, std::uint64_t issued) {
    SignedUpdate u;
    u.version_name = std::move(name);
    u.version_code = *engine::updater::parse_version_code(u.version_name);
    u.issued = issued;
    u.installer = std::move(installer);
    u.digest = corvane::sha256_digest(u.installer);
    u.message = *engine::updater::build_update_message(u.digest, u.version_code, u.version_name, engine::updater::kUpdatePlatform, issued);
    u.ed_signature = TestSigners::get().sign_ed(u.message);
    u.slh_signature = TestSigners::get().sign_slh(u.message);
    return u;
  }
};

// An updater of a running 1.2.3 whose release texts pin this folder's
// verifier and the test keys.
inline engine::updater::UpdaterSetup test_updater_setup(const VerifierFolder& bin,
                                                        std::filesystem::path update_folder,
                                                        std::shared_ptr<engine::updater::UpdateServer> server,
                                                        std::uint64_t build_issued) {
  engine::updater::UpdaterSetup s;
  s.package_version = "1.2.3";
  s.key_text = corvane::to_hex_lower(bin.keys().ed25519_key) + "," + corvane::to_hex_lower(bin.keys().slh_key);
  s.verifier_digest_hex = corvane::to_hex_lower(bin.keys().verifier_digest);
  s.issue_time_text = std::to_string(build_issued);
  s.program_folder = bin.folder();
  s.update_folder = std::move(update_folder);
  s.server = std::move(server);
  return s;
}

}  // namespace qen::test_support
