// The command channel's argument reader, and the dispatcher's reading of each
// command's arguments from what it gives. The input is the text the page
// sends.
//   - Against nlohmann's reader: what one reads the other reads to the same
//     value; only a key given twice or nesting past the bound is refused by
//     ours alone (and a leading byte-order mark, which nlohmann skips, and a
//     NUL byte, where nlohmann stops reading).
//   - What it reads writes out (the value's strings are well-formed UTF-8).
//   - For every command of the table, the arguments read have the types the
//     table gives, and a refusal names the command.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "proto_inputs.hpp"
#include "qen/desktop/call_arguments.hpp"
#include "qen/desktop/commands.hpp"

using fuzzing::check;
using nlohmann::json;
using namespace qen::desktop;

namespace {

// What only ours refuses: a repeated key in one object, or deeper nesting.
class StrictnessProbe final : public nlohmann::json_sax<json> {
 public:
  bool repeated = false;
  std::size_t deepest = 0;

  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override { return open(true); }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(false); }
  bool end_array() override { return close(); }
  bool key(string_t& k) override {
    if (!keys_.back().push(k)) repeated = true;
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

 private:
  struct Level {
    bool object;
    std::vector<std::string> seen;
    bool push(const std::string& k) {
      for (const auto& s : seen) {
        if (s == k) return false;
      }
      seen.push_back(k);
      return true;
    }
  };
  bool open(bool object) {
    keys_.push_back({object, {}});
    deepest = std::max(deepest, keys_.size());
    return true;
  }
  bool close() {
    keys_.pop_back();
    return true;
  }
  std::vector<Level> keys_;
};

bool matches(ArgType type, const json& v) {
  switch (type) {
    case ArgType::Text:
    case ArgType::OptText: return v.is_string();
    case ArgType::Bool:
    case ArgType::OptBool: return v.is_boolean();
    case ArgType::OptWhole: return v.is_number_integer() && v.get<std::int64_t>() >= 0 && v.get<std::uint64_t>() <= 0xFFFF'FFFFu;
    case ArgType::TextList:
    case ArgType::OptTextList:
      if (!v.is_array()) return false;
      for (const auto& item : v) {
        if (!item.is_string()) return false;
      }
      return true;
    case ArgType::Object: return v.is_object();
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  std::optional<json> ours = read_call_arguments(text);
  const json theirs = json::parse(text, nullptr, false);
  if (ours) {
    check(!theirs.is_discarded() && *ours == theirs);
    (void)ours->dump();
  } else if (!theirs.is_discarded() && !text.starts_with("\xEF\xBB\xBF") &&
             text.find('\0') == std::string_view::npos) {
    StrictnessProbe probe;
    (void)json::sax_parse(text, &probe);
    check(probe.repeated || probe.deepest > kCallArgumentsDepth);
  }

  const Payload payload(ours.value_or(json::object()));
  for (const CommandSpec& spec : command_table()) {
    auto args = read_arguments(spec, payload);
    if (!args) {
      check(args.error().find("for command `" + std::string(spec.name) + "`") != std::string::npos);
      continue;
    }
    for (const ArgSpec& arg : spec.args) {
      auto it = args->values.find(arg.key);
      if (it == args->values.end()) continue;
      check(matches(arg.type, it->second));
    }
  }
  return 0;
}
