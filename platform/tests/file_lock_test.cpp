#include "platform/file_lock.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include "temp_folder.hpp"

namespace qen::platform {
namespace {

// Whether a fresh process could take the lock now; a forked child has its own
// open of the file, as a second program instance would.
LockError::Kind lock_from_another_process(const std::filesystem::path& path, bool* took) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    auto lock = FileLock::acquire(path);
    ::_exit(lock ? 0 : lock.error().kind() == LockError::Kind::InUse ? 1 : 2);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  *took = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return WIFEXITED(status) && WEXITSTATUS(status) == 1 ? LockError::Kind::InUse : LockError::Kind::Io;
}

TEST(FileLock, SecondLockIsInUseUntilTheFirstIsDropped) {
  TempFolder dir;
  const auto path = dir.path() / "lock";
  {
    auto first = FileLock::acquire(path);
    ASSERT_TRUE(first) << first.error().text();

    auto again = FileLock::acquire(path);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().kind(), LockError::Kind::InUse);

    bool took = true;
    EXPECT_EQ(lock_from_another_process(path, &took), LockError::Kind::InUse);
    EXPECT_FALSE(took);

    // Moving the owner moves the lock; it is not released on the way.
    FileLock moved = std::move(*first);
    EXPECT_FALSE(FileLock::acquire(path));
  }
  bool took = false;
  lock_from_another_process(path, &took);
  EXPECT_TRUE(took);
  EXPECT_TRUE(FileLock::acquire(path));
}

TEST(FileLock, KeepsTheFileContent) {
  TempFolder dir;
  const auto path = dir.path() / "lock";
  std::ofstream(path) << "left by an older version";
  {
    auto lock = FileLock::acquire(path);
    ASSERT_TRUE(lock);
  }
  std::stringstream content;
  content << std::ifstream(path).rdbuf();
  EXPECT_EQ(content.str(), "left by an older version");
}

TEST(FileLock, MissingFolderIsAnIoErrorNotInUse) {
  TempFolder dir;
  const auto path = dir.path() / "absent" / "lock";
  auto lock = FileLock::acquire(path);
  ASSERT_FALSE(lock);
  EXPECT_EQ(lock.error().kind(), LockError::Kind::Io);
  EXPECT_EQ(lock.error().text(), "cannot lock " + path.string() + ": No such file or directory");
}

// The lock is taken only on a file of this user's own, opened where it is:
// another user's file, or a link planted in the lock's place (which would
// have this user create or lock whatever it points at), is refused.
TEST(FileLock, RefusesALockFileThatIsNotThisUsersOwn) {
  struct Case {
    const char* what;
    bool needs_root;  // to make a file another user's
    std::function<void(const std::filesystem::path& lock, const std::filesystem::path& elsewhere)> plant;
    LockError::Kind kind;
  };
  const Case cases[] = {
      {"a link to a file not there yet", false,
       [](const auto& lock, const auto& elsewhere) { std::filesystem::create_symlink(elsewhere, lock); },
       LockError::Kind::Io},
      {"a link to a file of this user", false,
       [](const auto& lock, const auto& elsewhere) {
         std::ofstream(elsewhere) << "kept";
         std::filesystem::create_symlink(elsewhere, lock);
       },
       LockError::Kind::Io},
      {"another user's file", true,
       [](const auto& lock, const auto&) {
         std::ofstream(lock) << "";
         ASSERT_EQ(::chown(lock.c_str(), 65534, 65534), 0);
       },
       LockError::Kind::NotOwned},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.needs_root && ::geteuid() != 0) continue;
    TempFolder dir;
    const auto lock_path = dir.path() / "lock";
    const auto elsewhere = dir.path() / "elsewhere";
    const bool existed_before = [&] {
      c.plant(lock_path, elsewhere);
      return std::filesystem::exists(elsewhere);
    }();
    auto lock = FileLock::acquire(lock_path);
    ASSERT_FALSE(lock);
    EXPECT_EQ(lock.error().kind(), c.kind) << lock.error().text();
    EXPECT_EQ(std::filesystem::exists(elsewhere), existed_before) << "the lock followed the link";
    if (c.kind == LockError::Kind::NotOwned) {
      EXPECT_EQ(lock.error().text(), "the lock file " + lock_path.string() + " belongs to another user");
    }
  }
}

}  // namespace
}  // namespace qen::platform
