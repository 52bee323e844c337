// The installer program: the first part of every installer file, which
// carries the files it installs after itself (qen/installer/payload.hpp).
//
//   qen-desktop-<version>-setup.run [--prefix <folder>]
//       installs for this user, into ~/.local unless a prefix is named (as root,
//       a prefix such as /opt/qen-teams installs for everyone)
//   ... --update --prefix <folder> [--restart-after <pid>]
//       what the program's updater asks: the same installation, then, once the
//       process named has ended, the new program is started
//   ... --uninstall [--prefix <folder>] [--remove-data]
//       takes the installation away again, and says what of the user's data
//       stays; with --remove-data that goes too
//   ... --version
//
// Its own version is the note below, which the packaging step fills in; the
// updater reads the same note from the file's bytes before it starts it.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "platform/install_layout.hpp"
#include "qen/installer/install.hpp"
#include "qen/installer/user_data.hpp"
#include "qen/installer/version_note.hpp"

QEN_INSTALLER_VERSION_NOTE();

namespace {

namespace fs = std::filesystem;
using qen::installer::Bytes;

std::string own_version() {
  // Read through a volatile pointer: the words are written into the file
  // after this was compiled.
  const volatile std::uint32_t* w = qen_installer_version_words;
  return std::to_string(w[0]) + "." + std::to_string(w[1]) + "." + std::to_string(w[2]);
}

// This program's own file, payload included, however it was started.
bool read_self(Bytes& out) {
  const int fd = ::open("/proc/self/exe", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  std::uint8_t buffer[1 << 16];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ::close(fd);
      return n == 0;
    }
    out.insert(out.end(), buffer, buffer + n);
  }
}

int usage() {
  std::fputs(
      "usage: qen-desktop-<version>-setup.run [--prefix <folder>]\n"
      "       qen-desktop-<version>-setup.run --uninstall [--prefix <folder>] [--remove-data]\n"
      "       qen-desktop-<version>-setup.run --version\n",
      stderr);
  return 2;
}

// Whether the program this installer carries was built to update itself:
// only a release build has the keys its updates are checked with.
#ifndef QEN_INSTALLS_UPDATING_BUILD
#error "the build says whether its program updates itself"
#endif
constexpr bool kUpdatesItself = QEN_INSTALLS_UPDATING_BUILD;

const char* update_sentence() {
  return kUpdatesItself ? "It updates itself."
                        : "This build has no release keys, so it does not update itself: run a newer installer to update it.";
}

int uninstall(const fs::path& prefix, bool remove_data) {
  const auto gone = qen::installer::uninstall_program(prefix);
  if (!gone) {
    std::fprintf(stderr, "qen installer: %s\n", gone.error().c_str());
    return 1;
  }
  if (gone->removed.empty()) std::fprintf(stderr, "Qen Desktop is not installed in %s.\n", prefix.c_str());
  for (const auto& p : gone->removed) std::fprintf(stderr, "removed %s\n", p.c_str());
  for (const auto& p : gone->not_ours) std::fprintf(stderr, "left %s: it is not the installation's\n", p.c_str());

  const auto data = qen::installer::find_user_data([](const char* name) { return std::getenv(name); });
  const auto entries = qen::installer::find_keyring_entries();
  const bool keyring_has = entries && !entries->empty();
  if (remove_data) {
    if (auto removed = qen::installer::remove_user_data(data); !removed) {
      std::fprintf(stderr, "qen installer: %s\n", removed.error().c_str());
      return 1;
    }
    for (const auto& f : data) std::fprintf(stderr, "removed %s (%s)\n", f.path.c_str(), f.what.c_str());
    if (keyring_has) {
      if (auto removed = qen::installer::remove_keyring_entries(*entries); !removed) {
        std::fprintf(stderr, "qen installer: %s\n", removed.error().c_str());
        return 1;
      }
      std::fprintf(stderr, "removed the keyring entry \"%s\"\n", qen::installer::kKeyringEntryLabel.data());
    } else if (!entries) {
      std::fprintf(stderr, "No keyring answered: a keyring entry \"%s\" there stays; remove it in the keyring's own manager.\n",
                   qen::installer::kKeyringEntryLabel.data());
    }
    return 0;
  }
  if (data.empty() && !keyring_has) {
    std::fputs("No data of Qen Desktop was found for this user.\n", stderr);
    return 0;
  }
  std::fputs("Your data stays:\n", stderr);
  for (const auto& f : data) std::fprintf(stderr, "  %s (%s)\n", f.path.c_str(), f.what.c_str());
  if (keyring_has) {
    std::fprintf(stderr, "  the keyring entry \"%s\" (it opens every profile of yours, one kept elsewhere too)\n",
                 qen::installer::kKeyringEntryLabel.data());
  }
  std::fputs("To remove it as well: --uninstall --remove-data. It cannot be brought back.\n", stderr);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string_view> args(argv + 1, argv + argc);
  qen::installer::InstallRequest request;
  bool update = false;
  bool remove = false;
  bool remove_data = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--version") {
      std::printf("%s\n", own_version().c_str());
      return 0;
    } else if (args[i] == "--update") {
      update = true;
    } else if (args[i] == "--uninstall") {
      remove = true;
    } else if (args[i] == "--remove-data") {
      remove_data = true;
    } else if (args[i] == "--prefix" && i + 1 < args.size()) {
      request.prefix = fs::path(args[++i]);
    } else if (args[i] == "--restart-after" && i + 1 < args.size()) {
      // `end` points into the text, which must outlive the check of it.
      const std::string text(args[++i]);
      char* end = nullptr;
      const long pid = std::strtol(text.c_str(), &end, 10);
      if (end == nullptr || *end != '\0' || pid <= 0) return usage();
      request.restart_after = static_cast<pid_t>(pid);
    } else {
      return usage();
    }
  }
  if (update && request.prefix.empty()) return usage();
  if ((update && remove) || (remove_data && !remove) || (remove && request.restart_after)) return usage();
  if (request.prefix.empty()) {
    // Read here, not through the platform library: this program links nothing.
    const char* home = std::getenv("HOME");
    if (home == nullptr || *home != '/') {
      std::fputs("qen installer: HOME is not set to a folder; name one with --prefix\n", stderr);
      return 1;
    }
    request.prefix = fs::path(home) / ".local";
  }
  // A relative prefix would move with the working folder.
  if (!request.prefix.is_absolute()) request.prefix = fs::absolute(request.prefix);
  if (remove) return uninstall(request.prefix, remove_data);

  Bytes self;
  if (!read_self(self)) {
    std::fputs("qen installer: cannot read the installer's own file\n", stderr);
    return 1;
  }
  const auto files = qen::installer::read_payload(self);
  if (!files) {
    std::fprintf(stderr, "qen installer: %s\n", files.error().c_str());
    return 1;
  }
  if (auto installed = qen::installer::install_payload(*files, request); !installed) {
    std::fprintf(stderr, "qen installer: %s\n", installed.error().c_str());
    return 1;
  }
  std::fprintf(stderr, "Qen Desktop %s is installed in %s; start it with %s. %s\n", own_version().c_str(),
               request.prefix.c_str(), (request.prefix / qen::platform::layout::kLauncherLink).c_str(),
               update_sentence());
  return 0;
}
