// Identity statements over arbitrary blocks and statement bytes. With flag 1
// the harness signs the caps itself, so the checks after the signature run
// too. A fault shows as a sanitizer report or an abort where the full and the
// pairing exchange's lighter test disagree in a way they never may.
#include <cstddef>
#include <cstdint>

#include "corvane/wire.hpp"
#include "proto_inputs.hpp"
#include "qen/proto/identity.hpp"

using namespace qen::proto;
using fuzzing::check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* raw, std::size_t size) {
  if (size < 2) return 0;
  const std::uint8_t flags = raw[0];
  const std::size_t statement_len = std::min<std::size_t>(raw[1], size - 2);
  const ByteView statement_in(raw + 2, statement_len);
  const ByteView block_in(raw + 2 + statement_len, size - 2 - statement_len);
  const Bytes block = fuzzing::shaped(fuzzing::block_of(0), block_in, flags & 2);

  Bytes statement;
  if (flags & 1) {
    std::uint32_t caps = 0;
    for (std::size_t i = 0; i < std::min<std::size_t>(4, statement_in.size()); ++i)
      caps = (caps << 8) | statement_in[i];
    statement = statement_message(caps, block);
    const auto signature =
        corvane::ed25519_sign_labeled(fuzzing::identity(flags >> 4).signing_private.view(), kIdentityLabel, statement);
    check(signature.has_value());
    statement.resize(4);
    statement.insert(statement.end(), signature->begin(), signature->end());
  } else {
    static const Bytes valid = build_identity_statement(fuzzing::identity(0), 0x5a5a5a5a).value();
    statement = fuzzing::shaped(valid, statement_in, flags & 4);
  }

  auto caps = verify_identity_statement(block, statement);
  const bool light = check_identity_statement(block, statement);
  if (caps) {
    check(statement.size() == kIdentityStatementBytes && block.size() == kKeyBlockBytes);
    check(*caps == corvane::load_u32_be_at(statement, 0));
    check(light);
  } else if (check_key_block(block) == corvane::kProtoOk && statement.size() == kIdentityStatementBytes) {
    // With a canonical key both tests run the same strict verification.
    check(caps.error() == ProtoError::BadSignature && !light);
  }
  return 0;
}
