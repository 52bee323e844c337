// Bridge lines and a scratch folder for the network tests. The addresses are
// documentation addresses and the keys made up: nothing here is a real bridge.
#pragma once

#include <string>
#include <string_view>

#include "qen/test_support/temp_folder.hpp"

namespace corvane::network::fixtures {

inline constexpr std::string_view kFingerprint = "0123456789ABCDEF0123456789ABCDEF01234567";
// 70 characters of base64, the length of an obfs4 certificate.
inline constexpr std::string_view kCert = "AbCd0123+/AbCd0123+/AbCd0123+/AbCd0123+/AbCd0123+/AbCd0123+/AbCd0123+/";

inline std::string obfs4_line() {
  return "obfs4 192.0.2.10:443 " + std::string(kFingerprint) + " cert=" + std::string(kCert) + " iat-mode=0";
}
// Lines that differ only in their address, for tests that need many.
inline std::string distinct_obfs4_line(int n) {
  return "obfs4 192.0.2." + std::to_string(n) + ":443 " + std::string(kFingerprint) + " cert=" + std::string(kCert) +
         " iat-mode=1";
}
inline std::string meek_line() {
  return "meek_lite 192.0.2.20:80 " + std::string(kFingerprint) +
         " url=https://cdn.example.net/ front=www.example.com utls=hellorandomizedalpn";
}
inline std::string webtunnel_line() {
  return "webtunnel [2001:db8::5]:443 " + std::string(kFingerprint) + " url=https://example.org/path ver=0.0.1";
}
inline std::string plain_line() { return "192.0.2.30:9001 " + std::string(kFingerprint); }

using qen::test_support::TempFolder;

}  // namespace corvane::network::fixtures
