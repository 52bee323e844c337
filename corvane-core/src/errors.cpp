#include "corvane/errors.hpp"

#include <sodium.h>

#include "corvane/secret.hpp"

namespace corvane {

void secure_wipe(void* data, std::size_t n) noexcept {
  if (data != nullptr && n != 0) sodium_memzero(data, n);
}

std::string_view describe_proto_error(std::uint8_t code) noexcept {
  switch (code) {
    case 0: return "an input has the wrong length";
    case 1: return "a key cannot be used";
    case 2: return "a signature did not verify";
    case 3: return "the bytes are not in the expected format";
    case 4: return "written by a version this build does not know";
    case 5: return "authenticated decryption failed";
    case 6: return "too large";
    case 7: return "there is no session state for this";
    case 8: return "a counter or the epoch cannot go further";
    case 9: return "the random number generator failed";
    case kProtoOk: return "ok";
    default: return "unknown error";
  }
}

std::string CryptoError::text() const {
  switch (kind_) {
    case Kind::Crypto: return "Cryptographic operation failed: " + detail_;
    case Kind::InvalidKeyLength: return "Invalid key length";
    case Kind::DecryptionFailed: return "Decryption failed";
    case Kind::AuthenticationFailed: return "Authentication tag verification failed";
    case Kind::InvalidMnemonic: return "Invalid mnemonic phrase";
    case Kind::InsufficientShares: return "Insufficient Shamir shares for reconstruction";
    case Kind::ErasureCoding: return "Erasure coding error: " + detail_;
    case Kind::ProofOfWork: return "Proof of work computation failed";
    case Kind::Tor: return "Tor connection failed: " + detail_;
    case Kind::Network: return "Network error: " + detail_;
  }
  return "Cryptographic operation failed: " + detail_;
}

}  // namespace corvane
