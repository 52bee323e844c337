// Small helpers for the record tests: texts in and out of the codec's buffers.
#pragma once

#include <gtest/gtest.h>

#include <expected>
#include <string>
#include <string_view>

#include "corvane/json/record.hpp"
#include "corvane/secret.hpp"
#include "qen/test_support/bytes.hpp"

namespace qen::engine::testing {

inline corvane::ByteView view_of(std::string_view s) {
  return corvane::ByteView(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
}

inline corvane::SecretBytes secret_of(std::string_view s) { return corvane::SecretBytes(view_of(s)); }

inline std::string text_of(const corvane::SecretBytes& b) { return std::string(b.begin(), b.end()); }

// The compact JSON of a value, or a failed expectation.
template <class T>
std::string written(const T& value) {
  auto out = corvane::json::write(value);
  EXPECT_TRUE(out.has_value()) << (out ? "" : out.error().text());
  return out ? text_of(*out) : std::string();
}

// The error text of a read that must fail.
template <class T>
std::string refusal(std::string_view json) {
  auto got = corvane::json::read<T>(view_of(json));
  EXPECT_FALSE(got.has_value()) << json;
  return got ? std::string("(read)") : got.error().text();
}

// Reads json, expects success, and checks that writing gives `rewritten`
// (json itself when empty) and that the written text reads back equal.
template <class T>
T read_and_rewrite(std::string_view json, std::string_view rewritten = {}) {
  auto got = corvane::json::read<T>(view_of(json));
  EXPECT_TRUE(got.has_value()) << json << ": " << (got ? "" : got.error().text());
  if (!got) return T{};
  const std::string out = written(*got);
  EXPECT_EQ(out, rewritten.empty() ? json : rewritten);
  auto again = corvane::json::read<T>(view_of(out));
  EXPECT_TRUE(again.has_value() && corvane::json::equal(*again, *got)) << out;
  return std::move(*got);
}

}  // namespace qen::engine::testing
