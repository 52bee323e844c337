#include "qen/engine/records/identity.hpp"

#include <gtest/gtest.h>

#include <string>

#include "records_support.hpp"

namespace qen::engine {
namespace {

using namespace qen::engine::testing;

constexpr std::string_view kIdentityRecord =
    R"({"signing_private":"AQ==","signing_public":"Ag==","exchange_private":"Aw==","exchange_public":"BA==",)"
    R"("pq_private":"BQ==","pq_public":"Bg==","display_id":"CX-0011223344556677"})";

TEST(IdentityRecord, AllSevenFieldsRoundTripWhateverTheirLengths) {
  auto identity = deserialize_identity(view_of(kIdentityRecord));
  ASSERT_TRUE(identity.has_value() && identity->has_value()) << identity.error().text();
  EXPECT_TRUE((*identity)->usable());
  EXPECT_EQ((*identity)->pq_public.size(), 1u);
  auto out = serialize_identity(**identity);
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(text_of(*out), kIdentityRecord);
  EXPECT_FALSE(deserialize_identity(view_of("null")).value().has_value());

  std::string missing(kIdentityRecord);
  missing.erase(missing.find(R"(,"display_id")"), std::string(R"(,"display_id":"CX-0011223344556677")").size());
  EXPECT_EQ(deserialize_identity(view_of(missing)).error().text(), R"(missing key "display_id")");
  EXPECT_EQ(refusal<IdentityRecord>(R"({"signing_public":""})"), R"(missing key "signing_private")");
}

TEST(IdentityRecord, WipeLeavesEveryFieldEmptyAndAnIdentityWithoutSecretIsUnusable) {
  IdentityRecord identity = std::move(*deserialize_identity(view_of(kIdentityRecord)).value());
  wipe_identity(identity);
  for (const corvane::SecretBytes* field : {&identity.signing_private, &identity.signing_public,
                                            &identity.exchange_private, &identity.exchange_public,
                                            &identity.pq_private, &identity.pq_public}) {
    EXPECT_TRUE(field->empty());
  }
  EXPECT_TRUE(identity.display_id.empty());
  EXPECT_FALSE(identity.usable());

  // A moved-from identity keeps nothing either.
  IdentityRecord source = std::move(*deserialize_identity(view_of(kIdentityRecord)).value());
  IdentityRecord target = std::move(source);
  EXPECT_TRUE(source.display_id.empty());
  EXPECT_TRUE(source.signing_private.empty());
  EXPECT_EQ(target.display_id, "CX-0011223344556677");
}

TEST(IdentityRecord, PrekeysReadFromObjectsOrFourValueArrays) {
  const std::string id = corvane::encode_base64(bytes_of("12345678"));
  const std::string secret = corvane::encode_base64(corvane::Bytes(121, 0x5a));
  auto keys = deserialize_my_prekey(view_of("[[\"" + id + "\",\"" + secret + "\",1,2]," +
                                            R"({"not_after_ms":4,"x":0,"not_before_ms":3,"secret":"","id":""}])"));
  ASSERT_TRUE(keys.has_value()) << keys.error().text();
  ASSERT_EQ(keys->size(), 2u);
  EXPECT_EQ((*keys)[0].id, bytes_of("12345678"));
  EXPECT_EQ((*keys)[0].secret.size(), 121u);
  EXPECT_EQ((*keys)[0].not_before_ms, 1u);
  EXPECT_EQ((*keys)[0].not_after_ms, 2u);
  EXPECT_EQ((*keys)[1].not_before_ms, 3u);
  // Always written back as objects.
  EXPECT_EQ(written((*keys)[1]), R"({"id":"","secret":"","not_before_ms":3,"not_after_ms":4})");

  wipe_my_prekey((*keys)[0]);
  EXPECT_TRUE((*keys)[0].secret.empty());
  EXPECT_TRUE((*keys)[0].id.empty());

  EXPECT_EQ(deserialize_my_prekey(view_of(R"([["","",1]])")).error().text(),
            R"(key "[0]": expected an object or an array of 4 values)");
  EXPECT_EQ(deserialize_my_prekey(view_of(R"([{"id":"","secret":"","not_before_ms":1}])")).error().text(),
            R"(missing key "[0].not_after_ms")");
}

TEST(IdentityRecord, OwnPrekeyListIsWrittenOnlyAsFarAsItDiffers) {
  struct Case {
    std::string_view json;
    std::string_view written;
  };
  const Case cases[] = {
      {R"({"prekeys":[],"published":false,"restored_ms":0})", "{}"},
      {R"({"published":true})", R"({"published":true})"},
      {R"({"restored_ms":5,"prekeys":[["","",1,2]]})",
       R"({"prekeys":[{"id":"","secret":"","not_before_ms":1,"not_after_ms":2}],"restored_ms":5})"},
  };
  for (const auto& c : cases) {
    auto v4 = deserialize_my_v4(view_of(c.json));
    ASSERT_TRUE(v4.has_value()) << c.json;
    EXPECT_EQ(text_of(serialize_my_v4(*v4).value()), c.written);
  }
  EXPECT_TRUE(corvane::json::is_default(deserialize_my_v4(view_of(cases[0].json)).value()));
}

TEST(IdentityRecord, RetirementDefaultsItsTailAndWritesEveryKey) {
  auto r = deserialize_my_retirement(view_of(R"({"at_ms":1,"statement":"AA==","signature":""})"));
  ASSERT_TRUE(r.has_value() && r->has_value());
  EXPECT_EQ((*r)->successor_id, "");
  EXPECT_FALSE((*r)->mailbox_told);
  EXPECT_EQ(text_of(serialize_my_retirement(**r).value()),
            R"({"at_ms":1,"statement":"AA==","signature":"","successor_id":"","mailbox_told":false})");
  EXPECT_FALSE(deserialize_my_retirement(view_of("null")).value().has_value());
  EXPECT_EQ(deserialize_my_retirement(view_of(R"({"at_ms":1,"statement":""})")).error().text(),
            R"(missing key "signature")");
}

}  // namespace
}  // namespace qen::engine
