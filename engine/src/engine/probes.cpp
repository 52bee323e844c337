#include "qen/engine/engine/probes.hpp"

#include "qen/engine/mailbox/bundle_gate.hpp"
#include "qen/engine/mailbox/prekeys.hpp"

namespace qen::engine {

asio::awaitable<void> run_v4_step(Engine& engine, const corvane::Identity& me) {
  const std::shared_ptr<MailboxContext> ctx = engine.mailbox;
  co_await publish_prekey_bundle(ctx, me);
  if (ctx->bundle_gate_running.exchange(true)) co_return;
  co_await bundle_gate_task(ctx, me.clone());
}

}  // namespace qen::engine
