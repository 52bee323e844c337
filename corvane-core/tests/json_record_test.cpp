#include "corvane/json/record.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>

namespace fixture {

using corvane::Bytes;
using corvane::SecretBytes;

enum class Mood : std::uint8_t { Calm, Busy, Unnamed };
constexpr auto json_words(std::type_identity<Mood>) {
  return corvane::json::words<Mood>({{Mood::Calm, "calm"}, {Mood::Busy, "busy"}});
}

struct Note {
  std::uint64_t at_ms = 0;
  Bytes blob;
};
constexpr auto json_record(std::type_identity<Note>) {
  using namespace corvane::json;
  return record(field("at_ms", &Note::at_ms, required), field("blob", &Note::blob, omit_at_default));
}

struct Inner {
  bool wanted = false;
  std::uint32_t failures = 0;
};
constexpr auto json_record(std::type_identity<Inner>) {
  using namespace corvane::json;
  return record(field("wanted", &Inner::wanted, omit_at_default), field("failures", &Inner::failures, omit_at_default));
}

// Also read from the array of its four values.
struct Key {
  Bytes id;
  SecretBytes secret;
  std::uint64_t not_before_ms = 0;
  std::uint64_t not_after_ms = 0;
};
constexpr auto json_record(std::type_identity<Key>) {
  using namespace corvane::json;
  return record(field("id", &Key::id, required), field("secret", &Key::secret, required),
                field("not_before_ms", &Key::not_before_ms, required),
                field("not_after_ms", &Key::not_after_ms, required))
      .also_from_array();
}

struct Track {
  std::uint64_t base = 0;
  std::set<std::uint64_t> above;
};
constexpr auto json_record(std::type_identity<Track>) {
  using namespace corvane::json;
  return record(field("base", &Track::base, required), field("above", &Track::above, required));
}

struct Rename {
  std::string name;
};
constexpr auto json_record(std::type_identity<Rename>) {
  using namespace corvane::json;
  return record(field("name", &Rename::name, required));
}

struct Archive {
  std::string id;
  bool archived = false;
};
constexpr auto json_record(std::type_identity<Archive>) {
  using namespace corvane::json;
  return record(field("id", &Archive::id, required), field("archived", &Archive::archived, required));
}

// Read from an array whose trailing values may be left out.
struct Head {
  std::uint32_t v = 1;
  std::string g;
  std::string t;
  std::uint64_t rv = 0;
};
constexpr auto json_record(std::type_identity<Head>) {
  using namespace corvane::json;
  return record(field("v", &Head::v), field("g", &Head::g, required), field("t", &Head::t, required),
                field("rv", &Head::rv, omit_at_default))
      .also_from_array(3);
}

using Change = std::variant<Rename, Archive>;
constexpr auto json_union(std::type_identity<Change>) {
  return corvane::json::tagged_union<Change>("op", "rename", "archive");
}

// Only ever an array: [version, changes].
struct Issued {
  std::uint64_t version = 0;
  std::vector<Change> changes;
};
constexpr auto json_record(std::type_identity<Issued>) {
  using namespace corvane::json;
  return record(field("version", &Issued::version), field("changes", &Issued::changes)).as_array();
}

struct Sample {
  std::string id;
  std::uint32_t count = 0;
  bool listed = true;
  std::optional<bool> calls;
  std::int32_t kind = 0;
  std::uint8_t attach = 0;
  Mood mood = Mood::Calm;
  SecretBytes secret;
  std::optional<Note> note;
  std::optional<Note> last;
  Inner inner;
  std::vector<Key> keys;
  std::map<std::string, Track> tracks;
  std::vector<Change> changes;
  std::optional<Issued> issued;
  std::vector<std::string> legacy;
};
constexpr auto json_record(std::type_identity<Sample>) {
  using namespace corvane::json;
  return record(field("id", &Sample::id, required),                 //
                field("count", &Sample::count, required),           //
                field("listed", &Sample::listed),                   //
                field("calls", &Sample::calls),                     //
                field("kind", &Sample::kind),                       //
                field("attach", &Sample::attach, omit_at_default),  //
                field("mood", &Sample::mood),                       //
                field("secret", &Sample::secret),                   //
                field("note", &Sample::note, omit_at_default),      //
                field("last", &Sample::last),                       //
                field("inner", &Sample::inner, omit_at_default),    //
                field("keys", &Sample::keys, omit_at_default),      //
                field("tracks", &Sample::tracks),                   //
                field("changes", &Sample::changes),                 //
                field("issued", &Sample::issued),                   //
                field("legacy", &Sample::legacy, never_written));
}

}  // namespace fixture

namespace corvane::json {
namespace {

using fixture::Sample;

std::string text_of(const SecretBytes& b) { return std::string(b.begin(), b.end()); }

template <class T>
std::string written(const T& value) {
  auto out = write(value);
  EXPECT_TRUE(out.has_value()) << (out ? "" : out.error().text());
  return out ? text_of(*out) : std::string();
}

Bytes bytes_of(std::string_view s) { return Bytes(s.begin(), s.end()); }

Sample full_sample() {
  Sample s;
  s.id = "q\"\\\n\t\x01\x1f\xc3\xa9/";
  s.count = 4294967295u;
  s.listed = false;
  s.calls = false;
  s.kind = -7;
  s.attach = 255;
  s.mood = fixture::Mood::Busy;
  s.secret = SecretBytes(ByteView(bytes_of("k")));
  s.note = fixture::Note{std::numeric_limits<std::uint64_t>::max(), bytes_of("ab")};
  s.inner.failures = 3;
  fixture::Key key;
  key.id = bytes_of("12345678");
  key.secret = SecretBytes(ByteView(bytes_of("s")));
  key.not_before_ms = 1;
  key.not_after_ms = 2;
  s.keys.push_back(std::move(key));
  s.tracks["m"] = fixture::Track{4, {9, 7}};
  s.changes = {fixture::Archive{"c1", true}, fixture::Rename{"x"}};
  s.issued = fixture::Issued{5, {fixture::Rename{"y"}}};
  s.legacy = {"never written"};
  return s;
}

TEST(JsonWriter, WritesDeclaredOrderAndLeavesOutDefaults) {
  Sample s;
  s.id = "a";
  s.count = 1;
  EXPECT_EQ(written(s),
            R"({"id":"a","count":1,"listed":true,"calls":null,"kind":0,"mood":"calm","secret":"","last":null,)"
            R"("tracks":{},"changes":[],"issued":null})");
}

TEST(JsonWriter, WritesEveryFormByteExact) {
  EXPECT_EQ(written(full_sample()),
            "{\"id\":\"q\\\"\\\\\\n\\t\\u0001\\u001f\xc3\xa9/\",\"count\":4294967295,\"listed\":false,"
            "\"calls\":false,\"kind\":-7,\"attach\":255,\"mood\":\"busy\",\"secret\":\"aw==\","
            "\"note\":{\"at_ms\":18446744073709551615,\"blob\":\"YWI=\"},\"last\":null,\"inner\":{\"failures\":3},"
            "\"keys\":[{\"id\":\"MTIzNDU2Nzg=\",\"secret\":\"cw==\",\"not_before_ms\":1,\"not_after_ms\":2}],"
            "\"tracks\":{\"m\":{\"base\":4,\"above\":[7,9]}},"
            "\"changes\":[{\"op\":\"archive\",\"id\":\"c1\",\"archived\":true},{\"op\":\"rename\",\"name\":\"x\"}],"
            "\"issued\":[5,[{\"op\":\"rename\",\"name\":\"y\"}]]}");
}

TEST(JsonWriter, RefusesWhatJsonCannotCarry) {
  Sample s;
  s.id = "a";
  s.tracks["\xff"] = {};
  auto out = write(s);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().text(), "key \"tracks.*\": text is not valid UTF-8");

  s.tracks.clear();
  s.changes = {fixture::Rename{"ok"}, fixture::Rename{"\xc0\xaf"}};  // an overlong form
  EXPECT_EQ(write(s).error().text(), "key \"changes[1].name\": text is not valid UTF-8");

  s.changes.clear();
  s.mood = fixture::Mood::Unnamed;
  EXPECT_EQ(write(s).error().text(), "key \"mood\": a value without a word");
}

TEST(JsonReader, RefusesWithTheKeyAndTheExpectedForm) {
  struct Case {
    std::string_view body;  // inside {"id":"a","count":1, ... }, or a whole text when it starts with '!'
    std::string_view error;
  };
  const Case cases[] = {
      {R"("id":"b")", R"(repeated key "id")"},
      {R"("zz":1,"zz":[2])", "a key is given twice"},
      {R"("inner":{"zz":1,"failures":4,"zz":1})", R"(key "inner": a key is given twice)"},
      {"!{}", R"(missing key "id")"},
      {R"(!{"count":1})", R"(missing key "id")"},
      {R"(!{"id":"a"})", R"(missing key "count")"},
      {R"("note":{})", R"(missing key "note.at_ms")"},
      {R"("keys":[{"id":"","secret":"","not_before_ms":1}])", R"(missing key "keys[0].not_after_ms")"},
      {R"("tracks":{"m":{"above":[]}})", R"(missing key "tracks.*.base")"},
      {R"(!{"id":"a","count":"1"})", R"(key "count": expected an unsigned 32-bit integer)"},
      {R"(!{"id":"a","count":1.0})", R"(key "count": expected an unsigned 32-bit integer)"},
      {R"(!{"id":"a","count":1e3})", R"(key "count": expected an unsigned 32-bit integer)"},
      {R"("listed":null)", R"(key "listed": expected a boolean)"},
      {R"("calls":1)", R"(key "calls": expected a boolean or null)"},
      {R"("inner":null)", R"(key "inner": expected an object)"},
      {R"("keys":null)", R"(key "keys": expected an array)"},
      {R"(!{"id":7,"count":1})", R"(key "id": expected a string)"},
      {R"("tracks":{"m":{"base":1,"above":[1,"x"]}})", R"(key "tracks.*.above[1]": expected an unsigned 64-bit integer)"},
      {R"(!{"id":"a","count":4294967296})", R"(key "count": number out of range for an unsigned 32-bit integer)"},
      {R"(!{"id":"a","count":-1})", R"(key "count": number out of range for an unsigned 32-bit integer)"},
      {R"("note":{"at_ms":18446744073709551616})", R"(key "note.at_ms": number out of range for an unsigned 64-bit integer)"},
      {R"("attach":256)", R"(key "attach": number out of range for an unsigned 8-bit integer)"},
      {R"("kind":-2147483649)", R"(key "kind": number out of range for a signed 32-bit integer)"},
      {R"("kind":2147483648)", R"(key "kind": number out of range for a signed 32-bit integer)"},
      {R"("mood":"Calm")", R"(key "mood": expected one of "calm", "busy")"},
      {R"("secret":"Zg")", R"(key "secret": invalid base64 length)"},
      {R"("note":{"at_ms":1,"blob":"YW-="})", R"(key "note.blob": invalid base64 symbol at offset 2)"},
      {R"("changes":[{"name":"x"}])", R"(missing key "changes[0].op")"},
      {R"("changes":[{"op":"rename","name":"x","op":"rename"}])", R"(repeated key "changes[0].op")"},
      {R"("changes":[{"op":"drop"}])", R"(key "changes[0].op": expected one of "rename", "archive")"},
      {R"("changes":[{"op":1}])", R"(key "changes[0].op": expected one of "rename", "archive")"},
      {R"("changes":[{"id":"c","op":"archive"}])", R"(missing key "changes[0].archived")"},
      {R"("changes":[{"op":"rename","name":"a","name":"b"}])", R"(repeated key "changes[0].name")"},
      {R"("changes":[{"op":"archive","id":"c","archived":"yes"}])", R"(key "changes[0].archived": expected a boolean)"},
      {R"("changes":[["rename"]])", R"(key "changes[0]": expected an object with the key "op")"},
      {R"("keys":[["","",1]])", R"(key "keys[0]": expected an object or an array of 4 values)"},
      {R"("keys":[["","",1,2,3]])", R"(key "keys[0]": expected an object or an array of 4 values)"},
      {R"("keys":[["","!!!!",1,2]])", R"(key "keys[0].secret": invalid base64 symbol at offset 0)"},
      {R"("issued":{"version":1,"changes":[]})", R"(key "issued": expected an array of 2 values or null)"},
      {R"("issued":[1,[{"op":"rename"}]])", R"(missing key "issued.changes[0].name")"},
      {"!", "malformed JSON at byte 0"},
      {R"(!{"id":"a",)", "malformed JSON at byte 10"},
      {R"(!{"id":"a","count":1} {})", "malformed JSON at byte 21"},
      {R"(!{"id":"a","count":1}/**/)", "malformed JSON at byte 20"},
      {"!{\"id\":\"\xff\",\"count\":1}", "malformed JSON at byte 7"},
      {"![]", "expected an object"},
  };
  for (const auto& c : cases) {
    const std::string json =
        c.body.starts_with('!') ? std::string(c.body.substr(1)) : R"({"id":"a","count":1,)" + std::string(c.body) + "}";
    auto got = read<Sample>(json);
    ASSERT_FALSE(got.has_value()) << json;
    EXPECT_EQ(got.error().text(), c.error) << json;
  }
}

TEST(JsonReader, ErrorsNeverQuoteValues) {
  const std::string secretish = "c2VjcmV0IGtleSBieXRlcw";
  for (const std::string& json :
       {R"({"id":"a","count":1,"secret":")" + secretish + R"("})",
        R"({"id":"a","count":1,"mood":")" + secretish + R"("})",
        R"({"id":"a","count":1,"changes":[{"op":")" + secretish + R"("}]})",
        R"({"id":"a","count":1,"tracks":{")" + secretish + R"(":{"base":"x"}}})",
        R"({"id":"a","count":1,"secret":")" + secretish}) {
    auto got = read<Sample>(json);
    ASSERT_FALSE(got.has_value()) << json;
    EXPECT_EQ(got.error().text().find("c2Vj"), std::string::npos) << got.error().text();
  }
}

TEST(JsonReader, FillsDefaultsAndReadsThreeStateNull) {
  auto got = read<Sample>(R"({"count":0,"id":"z","calls":null,"last":null,"issued":null})");
  ASSERT_TRUE(got.has_value()) << got.error().text();
  EXPECT_EQ(got->id, "z");
  EXPECT_TRUE(got->listed);
  EXPECT_FALSE(got->calls.has_value());
  EXPECT_FALSE(got->note.has_value());
  EXPECT_FALSE(got->last.has_value());
  EXPECT_FALSE(got->issued.has_value());
  EXPECT_TRUE(is_default(got->inner));
  EXPECT_TRUE(got->secret.empty());

  for (auto [flag, expected] : {std::pair{"true", std::optional<bool>(true)}, {"false", std::optional<bool>(false)}}) {
    auto with = read<Sample>(std::string(R"({"id":"a","count":1,"calls":)") + flag + "}");
    ASSERT_TRUE(with.has_value());
    EXPECT_EQ(with->calls, expected);
  }
}

TEST(JsonReader, SkipsUnknownKeysWithTheirNestedValues) {
  // The skipped values hold declared key names, repeated keys and wrong types: none of it counts.
  auto got = read<Sample>(
      R"({"zz":{"id":"x","id":[1,{"count":"no"}],"tracks":null},"id":"a","later":[[],[{"op":"?"}],-1.5e9],)"
      R"("count":2,"inner":{"future":{"wanted":1},"failures":4},"end":null})");
  ASSERT_TRUE(got.has_value()) << got.error().text();
  EXPECT_EQ(got->id, "a");
  EXPECT_EQ(got->count, 2u);
  EXPECT_EQ(got->inner.failures, 4u);
  EXPECT_FALSE(got->inner.wanted);
}

TEST(JsonReader, NestingDeeperThan128LevelsIsRefusedWhereverItIs) {
  auto nested = [](int levels) { return std::string(levels, '[') + std::string(levels, ']'); };
  // The record itself is the first level.
  auto within = read<Sample>(R"({"id":"a","count":1,"zz":)" + nested(kMaxNesting - 1) + "}");
  EXPECT_TRUE(within.has_value()) << within.error().text();
  auto deeper = read<Sample>(R"({"id":"a","count":1,"zz":)" + nested(kMaxNesting) + "}");
  ASSERT_FALSE(deeper.has_value());
  EXPECT_EQ(deeper.error().text(), "malformed JSON nested more than 128 levels deep");
}

TEST(JsonReader, ReadsTagAnywhereSetsMapsAndArrayForms) {
  auto got = read<Sample>(
      " \n{\"changes\":[{\"id\":\"c\",\"archived\":false,\"extra\":{\"op\":\"rename\"},\"op\":\"archive\"},"
      "{\"op\":\"rename\",\"name\":\"n\"}],"
      "\"tracks\":{\"m\":{\"base\":1,\"above\":[9,7,9]},\"m\":{\"base\":2,\"above\":[]}},"
      "\"keys\":[[\"MTIzNDU2Nzg=\",\"cw==\",1,2]],\"issued\":[5,[]],\"legacy\":[\"old\"],"
      "\"id\":\"a\",\"count\":1}\t");
  ASSERT_TRUE(got.has_value()) << got.error().text();
  ASSERT_EQ(got->changes.size(), 2u);
  const auto& archive = std::get<fixture::Archive>(got->changes[0]);
  EXPECT_EQ(archive.id, "c");
  EXPECT_FALSE(archive.archived);
  EXPECT_EQ(std::get<fixture::Rename>(got->changes[1]).name, "n");
  // A key given twice in a map keeps the last value.
  ASSERT_EQ(got->tracks.size(), 1u);
  EXPECT_EQ(got->tracks["m"].base, 2u);
  ASSERT_EQ(got->keys.size(), 1u);
  EXPECT_EQ(got->keys[0].id, bytes_of("12345678"));
  EXPECT_EQ(got->keys[0].not_after_ms, 2u);
  EXPECT_EQ(got->issued->version, 5u);
  EXPECT_EQ(got->legacy, std::vector<std::string>{"old"});
  // Read but never written; the tag goes first.
  EXPECT_EQ(written(*got).find("legacy"), std::string::npos);
  EXPECT_NE(written(*got).find(R"({"op":"archive","id":"c","archived":false})"), std::string::npos);

  auto track = read<fixture::Track>(R"({"above":[9,7,9],"base":0})");
  ASSERT_TRUE(track.has_value());
  EXPECT_EQ(track->above, (std::set<std::uint64_t>{7, 9}));
  EXPECT_EQ(written(*track), R"({"base":0,"above":[7,9]})");
}

TEST(JsonReader, ReadsValuesOtherThanRecordsAtTheTop) {
  auto map = read<std::map<std::string, fixture::Note>>(R"({"b":{"at_ms":2},"a":{"at_ms":1}})");
  ASSERT_TRUE(map.has_value());
  EXPECT_EQ(written(*map), R"({"a":{"at_ms":1},"b":{"at_ms":2}})");
  EXPECT_EQ(written(std::map<std::string, fixture::Note>{}), "{}");

  auto keys = read<std::vector<fixture::Key>>(R"([["","",1,2],{"not_after_ms":4,"not_before_ms":3,"secret":"","id":""}])");
  ASSERT_TRUE(keys.has_value());
  EXPECT_EQ(keys->at(1).not_before_ms, 3u);
  EXPECT_EQ(read<std::vector<fixture::Key>>("[[]]").error().text(),
            R"(key "[0]": expected an object or an array of 4 values)");
  EXPECT_EQ(read<std::uint64_t>("18446744073709551615").value(), std::numeric_limits<std::uint64_t>::max());
}

TEST(JsonRecord, RoundTripsEveryForm) {
  const Sample s = full_sample();
  auto first = write(s);
  ASSERT_TRUE(first.has_value());
  auto back = read<Sample>(first->view());
  ASSERT_TRUE(back.has_value()) << back.error().text();
  Sample expected = full_sample();
  expected.legacy.clear();
  EXPECT_TRUE(equal(*back, expected));
  EXPECT_EQ(text_of(*write(*back)), text_of(*first));
}

TEST(JsonRecord, DefaultTestComparesFieldByField) {
  fixture::Inner inner;
  EXPECT_TRUE(is_default(inner));
  inner.wanted = true;
  EXPECT_FALSE(is_default(inner));

  Sample a = full_sample(), b = full_sample();
  EXPECT_TRUE(equal(a, b));
  b.keys[0].secret = SecretBytes(ByteView(bytes_of("t")));
  EXPECT_FALSE(equal(a, b));
  b = full_sample();
  b.changes[1] = fixture::Archive{"x", false};
  EXPECT_FALSE(equal(a, b));
}

TEST(JsonReader, ShortArrayFormLeavesTrailingFieldsAtDefaults) {
  auto head = read<fixture::Head>(R"([2,"g","t"])");
  ASSERT_TRUE(head.has_value()) << head.error().text();
  EXPECT_EQ(head->v, 2u);
  EXPECT_EQ(head->t, "t");
  EXPECT_EQ(head->rv, 0u);
  EXPECT_EQ(read<fixture::Head>(R"([1,"g","t",9])")->rv, 9u);
  EXPECT_EQ(read<fixture::Head>(R"({"t":"t","g":"g"})")->v, 1u);
  for (std::string_view refused : {R"([1,"g"])", R"([1,"g","t",9,10])", "[]"}) {
    auto got = read<fixture::Head>(refused);
    ASSERT_FALSE(got.has_value()) << refused;
    EXPECT_EQ(got.error().text(), "expected an object or an array of 3 to 4 values") << refused;
  }
}

TEST(JsonRecord, CloneCopiesSecretsIntoTheirOwnStorage) {
  const Sample s = full_sample();
  Sample copy = clone(s);
  EXPECT_TRUE(equal(copy, s));
  EXPECT_NE(copy.secret.data(), s.secret.data());
  EXPECT_NE(copy.keys[0].secret.data(), s.keys[0].secret.data());
  copy.keys[0].secret.wipe();
  EXPECT_EQ(s.keys[0].secret.size(), 1u);
  // A vector of move-only records is walked, not copied whole.
  std::vector<fixture::Key> keys;
  keys.push_back(clone(s.keys[0]));
  EXPECT_TRUE(equal(clone(keys), keys));
}

}  // namespace
}  // namespace corvane::json
