// qen-package: the packaging step (qen/installer/package.hpp).
//
//   qen-package --version <a.b.c> --installer-program <file> --out <folder>
//               [--signing-key <file>] [--issued <seconds>] <file>[=<name>]...
//       writes <folder>/qen-desktop-<a.b.c>-setup.run carrying the files (under
//       their own names, or the names given), and with a signing key the
//       signatures to publish beside it, <installer>.update.json (issued now
//       unless told)
//   qen-package --make-signing-key <file>
//       writes fresh signing keys (readable by their owner alone) and prints the
//       update key text a release build is configured with
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "platform/files.hpp"
#include "qen/engine/updater/folder.hpp"
#include "qen/installer/package.hpp"

namespace {

namespace fs = std::filesystem;
using namespace qen::installer;

// Answers 1 so that a caller can print the reason and leave in one statement, return fail(...); a
// wrong command line ends with 2 instead, through usage().
int fail(const std::string& what) {
  std::fprintf(stderr, "qen-package: %s\n", what.c_str());
  return 1;
}

int usage() {
  std::fputs(
      "usage: qen-package --version <a.b.c> --installer-program <file> --out <folder>\n"
      "                   [--signing-key <file>] [--issued <seconds>] <file>[=<name>]...\n"
      "       qen-package --make-signing-key <file>\n",
      stderr);
  return 2;
}

// A file that cannot be opened gives an empty string, just as an empty file does, so the result
// alone does not tell the two apart.
std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

int make_key(const fs::path& path) {
  auto keys = make_signing_keys();
  if (!keys) return fail(keys.error());
  const std::string text = signing_key_file_text(*keys);
  // O_EXCL makes the call fail when the path exists, so an earlier release key is never
  // overwritten. The 0600 mode applies from creation, which leaves no moment when others could
  // open the file.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return fail("cannot create " + path.string() + " (it must not exist yet)");
  const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  // close comes first in the condition so that the descriptor is released even after a failed or
  // short write; its own error counts too, since some file systems report a failed write only
  // there.
  if (::close(fd) != 0 || !written) return fail("cannot write " + path.string());
  // Printed only once the secret keys are in the file, so no build gets configured with a public
  // text whose secret half was not saved.
  std::printf("%s\n", keys->public_text().c_str());
  return 0;
}

// The bytes go through a sibling named path + ".tmp". The mode is set afterwards with chmod,
// which, unlike a mode given at creation, is not narrowed by the umask.
std::expected<void, std::string> write_out(const fs::path& path, std::span<const std::uint8_t> bytes, mode_t mode) {
  if (auto w = qen::platform::write_file_replacing(path, fs::path(path.string() + ".tmp"), bytes); !w) {
    return std::unexpected(w.error().text());
  }
  ::chmod(path.c_str(), mode);
  return {};
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 2 && args[0] == "--make-signing-key") return make_key(args[1]);
  std::string version;
  fs::path program, out, key_file;
  std::uint64_t issued = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
  std::vector<PayloadFile> files;
  for (std::size_t i = 0; i < args.size(); ++i) {
    // An option given last, without its value, matches none of the branches that need one and
    // falls to the "--" branch, which answers with the usage.
    const bool has_value = i + 1 < args.size();
    if (args[i] == "--version" && has_value) {
      version = args[++i];
    } else if (args[i] == "--installer-program" && has_value) {
      program = args[++i];
    } else if (args[i] == "--out" && has_value) {
      out = args[++i];
    } else if (args[i] == "--signing-key" && has_value) {
      key_file = args[++i];
    } else if (args[i] == "--issued" && has_value) {
      issued = std::stoull(args[++i]);
    } else if (args[i].starts_with("--")) {
      return usage();
    } else {
      // The first '=' splits the argument: "build/qen=bin/qen" reads build/qen and carries it as
      // bin/qen, while plain "build/qen" is carried as qen. A source path that itself contains '='
      // is therefore cut there.
      const std::size_t eq = args[i].find('=');
      const fs::path source = args[i].substr(0, eq);
      auto file = payload_file_from(source, eq == std::string::npos ? source.filename().string() : args[i].substr(eq + 1));
      if (!file) return fail(file.error());
      files.push_back(std::move(*file));
    }
  }
  if (version.empty() || program.empty() || out.empty() || files.empty()) return usage();

  // The span passed on the next line only views this string, so it must stay alive through that
  // call.
  const std::string stub = read_text(program);
  auto installer = make_installer(std::span(reinterpret_cast<const std::uint8_t*>(stub.data()), stub.size()), version, files);
  if (!installer) return fail(installer.error());
  std::error_code made;
  fs::create_directories(out, made);
  if (made) return fail("cannot create " + out.string() + ": " + made.message());
  const fs::path target = out / qen::engine::updater::installer_file_name(version);
  if (auto w = write_out(target, *installer, 0755); !w) return fail(w.error());
  std::printf("%s\n", target.c_str());
  // Signing is optional: without a key file the run ends here as a success, with the installer
  // alone.
  if (key_file.empty()) return 0;

  auto keys = parse_signing_key_file(read_text(key_file));
  if (!keys) return fail(keys.error());
  // Signs the bytes in memory, the same ones just written to target; changing that file
  // afterwards, even by one byte, leaves it not matching its signatures.
  auto signature = sign_installer(*installer, version, issued, *keys);
  if (!signature) return fail(signature.error());
  const std::string json = published_signature_json(*signature);
  const fs::path sig_path = target.string() + ".update.json";
  if (auto w = write_out(sig_path, std::span(reinterpret_cast<const std::uint8_t*>(json.data()), json.size()), 0644); !w) {
    return fail(w.error());
  }
  std::printf("%s\n", sig_path.c_str());
  return 0;
}
