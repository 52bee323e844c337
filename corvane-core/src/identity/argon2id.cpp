#include "corvane/argon2id.hpp"

#include <argon2.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "corvane/phrase.hpp"
#include "identity/nfkd.hpp"

namespace corvane {
namespace detail {
namespace {

constexpr Argon2idCost kRecoveryCost{.memory_kib = 65536, .passes = 3, .lanes = 4};
constexpr std::string_view kSaltPrefix = "mnemonic";

std::atomic<bool> g_refuse_memory{false};
// Set by the reservation callback so that a refusal of ours is told apart from
// the library's other allocation failures (its thread bookkeeping).
thread_local bool t_reservation_refused = false;

int reserve_blocks(std::uint8_t** memory, std::size_t bytes) {
  *memory = nullptr;
  if (!g_refuse_memory.load(std::memory_order_relaxed)) {
    *memory = static_cast<std::uint8_t*>(std::malloc(bytes));
  }
  if (*memory == nullptr) {
    t_reservation_refused = true;
    return ARGON2_MEMORY_ALLOCATION_ERROR;
  }
  return ARGON2_OK;
}

// The blocks hold material derived from the password all the way to the output.
void release_blocks(std::uint8_t* memory, std::size_t bytes) {
  secure_wipe(memory, bytes);
  std::free(memory);
}

void report(const Argon2idError& error) {
  std::fprintf(stderr, "corvane-core: %s — nothing derived\n", error.text().c_str());
}

}  // namespace

ScopedRefuseArgon2Memory::ScopedRefuseArgon2Memory() noexcept
    : previous_(g_refuse_memory.exchange(true, std::memory_order_relaxed)) {}

ScopedRefuseArgon2Memory::~ScopedRefuseArgon2Memory() { g_refuse_memory.store(previous_, std::memory_order_relaxed); }

}  // namespace detail

std::string Argon2idError::text() const {
  if (kind_ == Kind::NoMemory) return "no memory for Argon2id (" + std::to_string(memory_kib_) + " KiB)";
  return "Argon2id hashing failed: " + detail_;
}

std::expected<void, Argon2idError> argon2id_hash(ByteView password, ByteView salt, Argon2idCost cost,
                                                 std::span<std::uint8_t> out) noexcept {
  argon2_context ctx{};
  ctx.out = out.data();
  ctx.outlen = static_cast<std::uint32_t>(out.size());
  // The library only reads the password and salt; its flags leave them as they are.
  ctx.pwd = const_cast<std::uint8_t*>(password.data());
  ctx.pwdlen = static_cast<std::uint32_t>(password.size());
  ctx.salt = const_cast<std::uint8_t*>(salt.data());
  ctx.saltlen = static_cast<std::uint32_t>(salt.size());
  ctx.t_cost = cost.passes;
  ctx.m_cost = cost.memory_kib;
  ctx.lanes = cost.lanes;
  ctx.threads = cost.lanes;
  ctx.version = ARGON2_VERSION_13;
  ctx.allocate_cbk = detail::reserve_blocks;
  ctx.free_cbk = detail::release_blocks;
  ctx.flags = ARGON2_DEFAULT_FLAGS;

  int rc = ARGON2_OK;
  if (out.size() > UINT32_MAX || password.size() > UINT32_MAX || salt.size() > UINT32_MAX) {
    rc = ARGON2_OUTPUT_TOO_LONG;
  } else {
    detail::t_reservation_refused = false;
    rc = argon2_ctx(&ctx, Argon2_id);
  }
  if (rc == ARGON2_OK) return {};

  secure_wipe(out.data(), out.size());
  if (detail::t_reservation_refused) return std::unexpected(Argon2idError(Argon2idError::Kind::NoMemory, cost.memory_kib));
  return std::unexpected(Argon2idError(Argon2idError::Kind::Failed, cost.memory_kib, argon2_error_message(rc)));
}

SecretBytes argon2id_seed(const RecoveryWords& words, ByteView passphrase) {
  SecretBytes joined;
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (i > 0) joined.push_back(' ');
    std::string_view w = words[i];
    joined.append(ByteView(reinterpret_cast<const std::uint8_t*>(w.data()), w.size()));
  }
  // The phrase is accepted in any Unicode form that decomposes to list words,
  // so the password is its decomposed form: otherwise a phrase typed with, say,
  // composed or full-width letters would pass the check and silently give
  // another identity.
  auto password = detail::nfkd_utf8(joined.view());
  joined.wipe();
  if (!password) {
    detail::report(Argon2idError(Argon2idError::Kind::Failed, detail::kRecoveryCost.memory_kib, password.error()));
    return {};
  }

  if (passphrase.size() > ARGON2_MAX_SALT_LENGTH - detail::kSaltPrefix.size()) {
    password->wipe();
    detail::report(Argon2idError(Argon2idError::Kind::Failed, detail::kRecoveryCost.memory_kib,
                                 argon2_error_message(ARGON2_SALT_TOO_LONG)));
    return {};
  }
  SecretBytes salt;
  salt.reserve(detail::kSaltPrefix.size() + passphrase.size());
  salt.append(ByteView(reinterpret_cast<const std::uint8_t*>(detail::kSaltPrefix.data()), detail::kSaltPrefix.size()));
  salt.append(passphrase);

  SecretBytes out(kMasterSeedBytes);
  auto hashed = argon2id_hash(password->view(), salt.view(), detail::kRecoveryCost, out.span());
  password->wipe();
  salt.wipe();
  if (hashed) return out;
  out.wipe();
  detail::report(hashed.error());
  return {};
}

}  // namespace corvane
