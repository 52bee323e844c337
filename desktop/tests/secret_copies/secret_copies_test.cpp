// Looks into every block this program frees while a check is on, for the
// bytes of a secret that should have been wiped first. It replaces the global
// allocator, so it is a test program of its own.
#include <gtest/gtest.h>
#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "qen/desktop/call_arguments.hpp"
#include "qen/desktop/commands.hpp"
#include "qen/desktop/lifecycle_commands.hpp"
#include "test_profile.hpp"

namespace {

std::atomic<bool> watching{false};
std::atomic<int> freed_with_secret{0};
// Set before watching starts and never freed while it runs.
const char* secret = nullptr;
std::size_t secret_size = 0;

void look_into(void* p, std::size_t size) noexcept {
  if (p == nullptr || !watching.load(std::memory_order_relaxed)) return;
  if (size >= secret_size && ::memmem(p, size, secret, secret_size) != nullptr) ++freed_with_secret;
}

void* allocate(std::size_t size) {
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}

void release(void* p) noexcept {
  if (p != nullptr) look_into(p, ::malloc_usable_size(p));
  std::free(p);
}

}  // namespace

void* operator new(std::size_t size) { return allocate(size); }
void* operator new[](std::size_t size) { return allocate(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return std::malloc(size == 0 ? 1 : size); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return std::malloc(size == 0 ? 1 : size); }
void operator delete(void* p) noexcept { release(p); }
void operator delete[](void* p) noexcept { release(p); }
void operator delete(void* p, std::size_t) noexcept { release(p); }
void operator delete[](void* p, std::size_t) noexcept { release(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { release(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { release(p); }

namespace qen::desktop {
namespace {

// A call that carries recovery words, read as the channel reads it and then
// by the dispatcher, with every wipe the dispatcher makes: no block freed on
// the way may still hold the words.
const std::string words =
    "quokka umbrella violin walnut quokka umbrella violin walnut quokka umbrella violin walnut "
    "quokka umbrella violin walnut quokka umbrella violin walnut quokka umbrella violin walnut";

TEST(SecretCopies, RecoveryWordsAreReadWithoutLeavingAFreedCopy) {
  std::string text = "{\"phrase\":\"" + words + "\",\"name\":\"Ana\",\"restored\":null}";
  const CommandSpec* spec = find_command("create_identity");
  ASSERT_NE(spec, nullptr);
  ASSERT_TRUE(spec->secret);
  secret = words.data() + 20;
  secret_size = 40;

  bool read = false;
  watching = true;
  {
    auto value = read_call_arguments(text);
    read = value.has_value();
    if (read) {
      Payload payload(std::move(*value));
      auto args = read_arguments(*spec, payload);
      read = args.has_value() && args->text("name") == "Ana";
      wipe_texts(std::get<nlohmann::json>(payload));
    }
  }
  watching = false;
  wipe_text(text);

  EXPECT_TRUE(read);
  EXPECT_EQ(freed_with_secret.load(), 0);
}

// A new identity asked for on a profile that has none to follow is refused
// before its words are used; on the way neither the command nor the engine
// frees a copy of them unwiped.
TEST(SecretCopies, ARefusedNewIdentityLeavesNoFreedCopyOfItsWords) {
  corvane::Runtime runtime{2, 1};
  test_support::TempFolder temp{"qen-secret-copies"};
  AppState app = testing::open_test_app(temp.path() / "prof", runtime);
  test_support::PlainProtector protector;
  std::map<std::string, Body, std::less<>> routes;
  add_lifecycle_routes(routes, app, {&protector, [] {}, nullptr});
  Dispatcher dispatcher(runtime.executor(), std::move(routes), &app);
  Payload payload(nlohmann::json{{"phrase", words}, {"name", "Next"}});
  secret = words.data() + 20;
  secret_size = 40;
  freed_with_secret = 0;

  std::promise<Result> answer;
  auto got = answer.get_future();
  watching = true;
  const bool known = dispatcher.dispatch("prepare_new_identity", std::move(payload),
                                         [&](Result r) { answer.set_value(std::move(r)); });
  const Result result = known ? got.get() : Result(std::unexpected(std::string("<not dispatched>")));
  watching = false;

  ASSERT_FALSE(result);
  EXPECT_NE(result.error(), "<not dispatched>");
  EXPECT_EQ(freed_with_secret.load(), 0) << result.error();
}

}  // namespace
}  // namespace qen::desktop
