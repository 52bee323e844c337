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
TEST(SecretCopies, RecoveryWordsAreReadWithoutLeavingAFreedCopy) {
  const std::string words =
      "quokka umbrella violin walnut quokka umbrella violin walnut quokka umbrella violin walnut "
      "quokka umbrella violin walnut quokka umbrella violin walnut quokka umbrella violin walnut";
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

}  // namespace
}  // namespace qen::desktop
