/*
 * Tests read_call_arguments, which turns the text of a call into JSON or refuses it. One test runs
 * a table of accepted and refused texts; the other looks at the capacity of a decoded string to
 * see how its memory was obtained.
 */
#include "qen/desktop/call_arguments.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qen::desktop {
namespace {

using nlohmann::json;

// An empty `read` means that the text must be refused.
struct ReadCase {
  std::string name;
  std::string text;
  std::optional<json> read;
};

TEST(CallArguments, ReadsJsonAsTheChannelCarriesIt) {
  const std::vector<ReadCase> cases = {
      {"keyed texts", R"({"conversationId":"c1","text":"hello"})", json{{"conversationId", "c1"}, {"text", "hello"}}},
      {"white space around everything", " \r\n\t{ \"on\" : false ,\"n\":null} \n", json{{"on", false}, {"n", nullptr}}},
      {"every escape", R"({"t":"\"\\\/\b\f\n\r\t\u00e9\u20AC\ud83d\ude00"})",
       json{{"t", "\"\\/\b\f\n\r\t\u00e9\u20ac\U0001F600"}}},
      {"an escaped NUL", R"({"t":"a\u0000b"})", json{{"t", std::string("a\0b", 3)}}},
      {"UTF-8 as it is", "{\"t\":\"\xc3\xa9\xf0\x9f\x98\x80\"}", json{{"t", "\u00e9\U0001F600"}}},
      {"whole numbers stay whole", R"({"limit":4294967295,"neg":-3,"zero":0})",
       json{{"limit", 4294967295u}, {"neg", -3}, {"zero", 0u}}},
      {"others are doubles", R"({"half":0.5,"exp":2E+3,"big":18446744073709551616,"tiny":1e-400})",
       json{{"half", 0.5}, {"exp", 2000.0}, {"big", 18446744073709551616.0}, {"tiny", 0.0}}},
      {"lists and objects", R"({"contactIds":["a","b"],"marks":{"ring":[1,{"x":[]}]}})",
       json{{"contactIds", {"a", "b"}}, {"marks", {{"ring", {1, {{"x", json::array()}}}}}}}},
      {"a scalar alone", R"("text")", json("text")},
      {"64 levels", std::string(64, '[') + std::string(64, ']'), json::parse(std::string(64, '[') + std::string(64, ']'))},
      // Refused: the dispatcher then finds no keys at all.
      {"a key given twice", R"({"phrase":"a","phrase":"b"})", std::nullopt},
      {"65 levels", std::string(65, '[') + std::string(65, ']'), std::nullopt},
      {"a lone high surrogate", R"({"t":"\ud800"})", std::nullopt},
      {"a lone low surrogate", R"({"t":"\udc00"})", std::nullopt},
      {"a surrogate pair the wrong way round", R"({"t":"\udc00\ud800"})", std::nullopt},
      {"a short \\u", R"({"t":"\u12"})", std::nullopt},
      {"an unknown escape", R"({"t":"\x41"})", std::nullopt},
      {"a raw control character", "{\"t\":\"a\tb\"}", std::nullopt},
      {"a bad UTF-8 byte", "{\"t\":\"\xc3\x28\"}", std::nullopt},
      {"an encoded surrogate", "{\"t\":\"\xed\xa0\x80\"}", std::nullopt},
      {"an escape that eats the closing quote", R"({"t":"ends in \"})", std::nullopt},
      {"no closing quote", R"({"t":"open)", std::nullopt},
      {"a leading zero", R"({"n":01})", std::nullopt},
      {"a bare point", R"({"n":1.})", std::nullopt},
      {"beyond the doubles", R"({"n":1e400})", std::nullopt},
      {"a trailing comma", R"({"a":1,})", std::nullopt},
      {"text after the value", R"({"a":1} x)", std::nullopt},
      {"a misspelt literal", R"({"a":tru})", std::nullopt},
      {"nothing", "", std::nullopt},
  };
  for (const ReadCase& c : cases) {
    auto read = read_call_arguments(c.text);
    // ASSERT, because after a mismatch the lines below could read an empty optional.
    ASSERT_EQ(read.has_value(), c.read.has_value()) << c.name;
    if (read) {
      EXPECT_EQ(*read, *c.read) << c.name;
      // In nlohmann json numbers of different kinds can compare equal, so the kind of the
      // outermost value is checked as well.
      EXPECT_EQ(read->type(), c.read->type()) << c.name;
    }
  }
}

// Each text is written once into room reserved for it; a text that had to
// grow would leave its earlier, freed buffers behind with the words in them.
TEST(CallArguments, ATextIsDecodedIntoRoomReservedForAllOfIt) {
  const std::string word = "abandon ";
  std::string phrase;
  for (int i = 0; i < 24; ++i) phrase += word;
  // Escaped this is 6 + 24 * 8 + 2 = 200 characters; decoded it is 1 + 192 + 1 = 194.
  const std::string escaped = "\\u0041" + phrase + "\\n";
  auto read = read_call_arguments("{\"phrase\":\"" + escaped + "\"}");
  ASSERT_TRUE(read);
  // Taken by reference: a copy would have a capacity of its own and say nothing about the
  // decoding.
  const auto& text = (*read)["phrase"].get_ref<const std::string&>();
  EXPECT_EQ(text, "A" + phrase + "\n");
  // Room for the escaped length, 200, is enough because decoding never makes a text longer. That
  // is well beyond the small buffer inside std::string, so the capacity reflects the reservation.
  EXPECT_EQ(text.capacity(), escaped.size());
}

}  // namespace
}  // namespace qen::desktop
