// The strict record codec: every persisted record and every JSON message is
// described once by a table of its fields and read and written from it.
//
// A record type gets a table through a function found by argument-dependent
// lookup, declared beside the type:
//
//   struct Unconfirmed { std::string id; std::uint64_t taken_ms = 0; };
//   constexpr auto json_record(std::type_identity<Unconfirmed>) {
//     using namespace corvane::json;
//     return record(field("id", &Unconfirmed::id, required),
//                   field("taken_ms", &Unconfirmed::taken_ms, required));
//   }
//
//   auto rec = corvane::json::read<Unconfirmed>(bytes);   // expected<Unconfirmed, JsonError>
//   auto out = corvane::json::write(*rec);                // expected<SecretBytes, JsonError>
//
// Words, tagged unions and array forms are declared the same way:
//
//   constexpr auto json_words(std::type_identity<TeamState>) {
//     return corvane::json::words<TeamState>({{TeamState::Invited, "invited"}, {TeamState::Active, "active"}});
//   }
//   using Op = std::variant<Invite, Admit>;   // each alternative a record
//   constexpr auto json_union(std::type_identity<Op>) {
//     return corvane::json::tagged_union<Op>("op", "invite", "admit");   // words in alternative order
//   }
//   return record(...).also_from_array();   // also read from [v1, v2, ...] in declared order
//   return record(...).also_from_array(3);  // the same, and values after the third may be left out
//   return record(...).as_array();          // read and written only as that array
//
// Key material belongs in SecretBytes members: they decode straight into
// wiping storage, and the writer's output buffer wipes what it leaves.
//
// The member's C++ type decides its JSON form:
//   bool; integers (range-checked for their exact type); std::string (UTF-8);
//   Bytes and SecretBytes (strict standard base64 text, lengths unchecked);
//   std::optional<X> (null or absent is none; written as null unless
//   omit_at_default); enums with a json_words table (a fixed set of texts);
//   records with a json_record table; std::variant types with a json_union
//   table (an object tagged by one of its keys); std::vector<X> (array; also
//   a list type that says `static constexpr bool json_list = true;`);
//   std::set<X> of scalars (array read as a set: duplicates merge, any order;
//   written ascending); std::map<std::string, X> (object keyed by text; a key
//   given twice keeps the last value).
//
// Reading rules: keys in any order; unknown keys skipped with their values;
// any key given twice refused (a repeated unknown key is refused without its
// name, since naming it would quote the input); after the object closes, the first missing
// required key in declared order is named; every other absent key keeps the
// value of the default-constructed record, so a default such as `bool listed =
// true;` is declared on the struct itself; null only where the type is
// optional; a fault anywhere inside refuses the whole value.
//
// Writing rules: compact, keys in declared order; omit_at_default leaves a key
// out while it equals the default-constructed record's value (a nested record
// counts as default when all its fields do, containers when empty);
// never_written keys are read but not written.
//
// Tagged unions are read by keeping the object's events until it closes, so the
// tag may stand anywhere; the kept strings live in wiping storage. The writer
// puts the tag first.
//
// Pure; any thread; no exceptions leave these functions except std::bad_alloc.
#pragma once

#include <algorithm>
#include <array>
#include <bitset>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "corvane/base64.hpp"
#include "corvane/json/error.hpp"
#include "corvane/json/reader.hpp"
#include "corvane/json/writer.hpp"
#include "corvane/secret.hpp"

namespace corvane::json {

// ---------------------------------------------------------------------------
// Declaring tables

enum class Need : std::uint8_t { Optional, Required };
enum class Emit : std::uint8_t { Always, UnlessDefault, Never };
// How a record stands in JSON: an object; an object that may also come as an
// array of all its fields in declared order; or only that array.
enum class Form : std::uint8_t { Object, ObjectOrArray, Array };

struct RequiredRule {};
struct OmitAtDefaultRule {};
struct NeverWrittenRule {};
inline constexpr RequiredRule required{};
inline constexpr OmitAtDefaultRule omit_at_default{};
inline constexpr NeverWrittenRule never_written{};

template <class C, class M>
struct Field {
  using Class = C;
  using Member = M;
  std::string_view key;
  M C::*member;
  Need need = Need::Optional;
  Emit emit = Emit::Always;
};

namespace detail {
template <class F>
constexpr void apply_rule(F& f, RequiredRule) { f.need = Need::Required; }
template <class F>
constexpr void apply_rule(F& f, OmitAtDefaultRule) { f.emit = Emit::UnlessDefault; }
template <class F>
constexpr void apply_rule(F& f, NeverWrittenRule) { f.emit = Emit::Never; }
}  // namespace detail

template <class C, class M, class... Rules>
constexpr Field<C, M> field(std::string_view key, M C::*member, Rules... rules) {
  Field<C, M> f{key, member};
  (detail::apply_rule(f, rules), ...);
  return f;
}

template <class C, class... F>
struct RecordTable {
  static constexpr std::size_t size = sizeof...(F);
  std::tuple<F...> fields;
  Form form = Form::Object;
  // The array form may stop after this many values; the fields left out keep
  // their defaults.
  std::size_t min_array = sizeof...(F);

  constexpr RecordTable also_from_array() const {
    RecordTable s = *this;
    s.form = Form::ObjectOrArray;
    return s;
  }
  constexpr RecordTable also_from_array(std::size_t at_least) const {
    RecordTable s = also_from_array();
    s.min_array = at_least;
    return s;
  }
  constexpr RecordTable as_array() const {
    RecordTable s = *this;
    s.form = Form::Array;
    return s;
  }
};

template <class F0, class... F>
constexpr auto record(F0 first, F... rest) {
  using C = typename F0::Class;
  static_assert((std::is_same_v<typename F::Class, C> && ...), "all fields of a record belong to one type");
  return RecordTable<C, F0, F...>{{first, rest...}};
}

// Alternative i of the variant V is tagged with words[i].
template <class V, std::size_t N>
struct UnionTable {
  std::string_view tag;
  std::array<std::string_view, N> words;
};

template <class V, class... W>
constexpr auto tagged_union(std::string_view tag, W... words) {
  static_assert(sizeof...(W) == std::variant_size_v<V>, "one word per alternative, in the variant's order");
  return UnionTable<V, sizeof...(W)>{tag, {std::string_view(words)...}};
}

template <class E, std::size_t N>
struct WordTable {
  std::array<std::pair<E, std::string_view>, N> entries;
};

template <class E, std::size_t N>
constexpr WordTable<E, N> words(const std::pair<E, std::string_view> (&entries)[N]) {
  WordTable<E, N> t{};
  for (std::size_t i = 0; i < N; ++i) t.entries[i] = entries[i];
  return t;
}

// Placeholders, so that the hooks of record types are found by argument-dependent lookup only.
void json_record() = delete;
void json_union() = delete;
void json_words() = delete;

template <class T>
concept Recordlike = requires { json_record(std::type_identity<T>{}); };
template <class T>
concept Unionlike = requires { json_union(std::type_identity<T>{}); };
template <class T>
concept Wordlike = std::is_enum_v<T> && requires { json_words(std::type_identity<T>{}); };

template <Recordlike T>
inline constexpr auto record_table = json_record(std::type_identity<T>{});
template <Unionlike T>
inline constexpr auto union_table = json_union(std::type_identity<T>{});
template <Wordlike T>
inline constexpr auto word_table = json_words(std::type_identity<T>{});

// ---------------------------------------------------------------------------
// Internals shared by reading and writing

namespace detail {

template <class T> struct is_optional : std::false_type {};
template <class T> struct is_optional<std::optional<T>> : std::true_type {};
template <class T> struct is_vector : std::false_type {};
template <class T, class A> struct is_vector<std::vector<T, A>> : std::true_type {};
// A list type of its own that declares `static constexpr bool json_list = true;`
// and offers what std::vector does for reading and writing.
template <class T>
  requires(T::json_list)
struct is_vector<T> : std::true_type {};
template <class T> struct is_set : std::false_type {};
template <class T, class C, class A> struct is_set<std::set<T, C, A>> : std::true_type {};
template <class T> struct is_text_map : std::false_type {};
template <class T, class C, class A> struct is_text_map<std::map<std::string, T, C, A>> : std::true_type {};

template <class M>
inline constexpr bool is_bytes = std::is_same_v<M, Bytes> || std::is_same_v<M, SecretBytes>;
template <class M>
inline constexpr bool is_list = is_vector<M>::value && !is_bytes<M>;
template <class M>
inline constexpr bool is_scalar = std::is_arithmetic_v<M> || std::is_same_v<M, std::string> || Wordlike<M>;

template <class> inline constexpr bool no_form = false;

template <class T>
constexpr auto key_names() {
  constexpr auto& table = record_table<T>;
  return std::apply([](const auto&... f) { return std::array<std::string_view, sizeof...(f)>{f.key...}; }, table.fields);
}
template <class T>
constexpr auto key_needs() {
  constexpr auto& table = record_table<T>;
  return std::apply([](const auto&... f) { return std::array<Need, sizeof...(f)>{f.need...}; }, table.fields);
}
template <class T>
constexpr bool keys_unique() {
  constexpr auto names = key_names<T>();
  for (std::size_t i = 0; i < names.size(); ++i)
    for (std::size_t j = i + 1; j < names.size(); ++j)
      if (names[i] == names[j]) return false;
  return true;
}

// Calls fn with the index-th field of T's table.
template <class T, class Fn>
bool with_field(std::size_t index, Fn&& fn) {
  constexpr auto& table = record_table<T>;
  return [&]<std::size_t... I>(std::index_sequence<I...>) {
    bool result = false;
    (void)((index == I ? (result = fn(std::get<I>(table.fields)), true) : false) || ...);
    return result;
  }(std::make_index_sequence<std::remove_cvref_t<decltype(table)>::size>{});
}

template <class T>
const T& defaults_of() {
  static const T value{};
  return value;
}

std::string quoted_list(std::span<const std::string_view> words);

template <class E>
std::string word_list() {
  constexpr auto& table = word_table<E>;
  std::array<std::string_view, table.entries.size()> names{};
  for (std::size_t i = 0; i < names.size(); ++i) names[i] = table.entries[i].second;
  return quoted_list(names);
}

}  // namespace detail

// ---------------------------------------------------------------------------
// Description of the expected form, for error texts

template <class M>
std::string describe() {
  if constexpr (std::is_same_v<M, bool>) {
    return "a boolean";
  } else if constexpr (std::is_integral_v<M>) {
    return std::string(std::is_signed_v<M> ? "a signed " : "an unsigned ") + std::to_string(sizeof(M) * 8) +
           "-bit integer";
  } else if constexpr (std::is_same_v<M, std::string>) {
    return "a string";
  } else if constexpr (detail::is_bytes<M>) {
    return "a base64 string";
  } else if constexpr (detail::is_optional<M>::value) {
    return describe<typename M::value_type>() + " or null";
  } else if constexpr (Wordlike<M>) {
    return "one of " + detail::word_list<M>();
  } else if constexpr (Recordlike<M>) {
    constexpr auto& table = record_table<M>;
    const std::string array = table.min_array == table.size
                                  ? "an array of " + std::to_string(table.size) + " values"
                                  : "an array of " + std::to_string(table.min_array) + " to " +
                                        std::to_string(table.size) + " values";
    if constexpr (table.form == Form::Object) return "an object";
    else if constexpr (table.form == Form::Array) return array;
    else return "an object or " + array;
  } else if constexpr (Unionlike<M>) {
    return "an object with the key \"" + std::string(union_table<M>.tag) + "\"";
  } else if constexpr (detail::is_list<M> || detail::is_set<M>::value) {
    return "an array";
  } else if constexpr (detail::is_text_map<M>::value) {
    return "an object";
  } else {
    static_assert(detail::no_form<M>, "this type has no JSON form: give it json_record, json_union or json_words");
  }
}

// ---------------------------------------------------------------------------
// Equality over the table (and the default test of omit_at_default)

template <class M>
bool equal(const M& a, const M& b) {
  if constexpr (std::is_same_v<M, SecretBytes>) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin());
  } else if constexpr (detail::is_optional<M>::value) {
    return a.has_value() == b.has_value() && (!a.has_value() || equal(*a, *b));
  } else if constexpr (Recordlike<M>) {
    return std::apply([&](const auto&... f) { return (equal(a.*f.member, b.*f.member) && ...); },
                      record_table<M>.fields);
  } else if constexpr (Unionlike<M>) {
    if (a.index() != b.index()) return false;
    return std::visit(
        [&](const auto& x) {
          using X = std::remove_cvref_t<decltype(x)>;
          return equal(x, std::get<X>(b));
        },
        a);
  } else if constexpr (detail::is_list<M> || detail::is_set<M>::value) {
    if (a.size() != b.size()) return false;
    auto j = b.begin();
    for (auto i = a.begin(); i != a.end(); ++i, ++j)
      if (!equal(*i, *j)) return false;
    return true;
  } else if constexpr (detail::is_text_map<M>::value) {
    if (a.size() != b.size()) return false;
    auto j = b.begin();
    for (auto i = a.begin(); i != a.end(); ++i, ++j)
      if (i->first != j->first || !equal(i->second, j->second)) return false;
    return true;
  } else {
    return a == b;
  }
}

// True when every field of the record equals its default-constructed value.
template <Recordlike T>
bool is_default(const T& value) {
  return equal(value, detail::defaults_of<T>());
}

// ---------------------------------------------------------------------------
// Copying over the table
//
// Records that hold SecretBytes cannot be copied by their constructors, yet
// working copies of them are needed (a store change works on a copy of its
// state). clone copies field by field, each secret into fresh wiping storage.
// Members outside the table are not copied: a record declares every member.

template <class M>
M clone(const M& value) {
  // Containers are walked rather than asked std::is_copy_constructible, which
  // answers true for a vector of a move-only type.
  if constexpr (std::is_same_v<M, SecretBytes>) {
    return value.clone();
  } else if constexpr (detail::is_optional<M>::value) {
    if (!value.has_value()) return M{};
    return M(clone(*value));
  } else if constexpr (Recordlike<M>) {
    M out{};
    std::apply([&](const auto&... f) { ((out.*f.member = clone(value.*f.member)), ...); }, record_table<M>.fields);
    return out;
  } else if constexpr (Unionlike<M>) {
    return std::visit([](const auto& alt) { return M(clone(alt)); }, value);
  } else if constexpr (detail::is_list<M>) {
    M out;
    out.reserve(value.size());
    for (const auto& element : value) out.push_back(clone(element));
    return out;
  } else if constexpr (detail::is_text_map<M>::value) {
    M out;
    for (const auto& [k, v] : value) out.emplace(k, clone(v));
    return out;
  } else {
    // Scalars, texts, Bytes, words and sets of scalars.
    return value;
  }
}

// ---------------------------------------------------------------------------
// Reading

template <class M>
bool begin_value(M& target, const Event& e, Reader& r, bool nullable = false);

namespace detail {

template <class M>
bool wrong_type(Reader& r, bool nullable) {
  return r.failed(JsonError::Kind::WrongType, describe<M>() + (nullable ? " or null" : ""));
}

template <class M>
bool read_integer(M& target, const Event& e, Reader& r, bool nullable) {
  switch (e.kind) {
    case EventKind::Unsigned:
      if (!std::in_range<M>(e.uint)) return r.failed(JsonError::Kind::OutOfRange, describe<M>());
      target = static_cast<M>(e.uint);
      return true;
    case EventKind::Signed:
      if (!std::in_range<M>(e.sint)) return r.failed(JsonError::Kind::OutOfRange, describe<M>());
      target = static_cast<M>(e.sint);
      return true;
    case EventKind::Float:
      // An integer beyond 64 bits still arrives here; it is a range fault, a fraction a type fault.
      if (e.view().find_first_of(".eE") == std::string_view::npos)
        return r.failed(JsonError::Kind::OutOfRange, describe<M>());
      return wrong_type<M>(r, nullable);
    default:
      return wrong_type<M>(r, nullable);
  }
}

template <class T>
bool begin_field(T& target, std::size_t index, const Event& e, Reader& r) {
  return with_field<T>(index, [&](const auto& f) { return begin_value(target.*f.member, e, r); });
}

template <class T>
std::size_t find_key(std::string_view key) {
  static constexpr auto names = key_names<T>();
  for (std::size_t i = 0; i < names.size(); ++i)
    if (names[i] == key) return i;
  return names.size();
}

template <class T>
class RecordFrame final : public Frame {
  static constexpr auto names = key_names<T>();
  static constexpr auto needs = key_needs<T>();
  static constexpr std::size_t N = names.size();
  static_assert(keys_unique<T>(), "a record declares each key once");

 public:
  explicit RecordFrame(T* target) : target_(target) {}

  Status on(Event& e, Reader& r) override {
    if (skip_ >= 0) {
      skip(e);
      return Status::More;
    }
    if (pending_ < N) {
      const std::size_t i = pending_;
      pending_ = N;
      return begin_field(*target_, i, e, r) ? Status::More : Status::Failed;
    }
    if (e.kind == EventKind::Key) {
      const std::size_t i = find_key<T>(e.view());
      if (i == N) {
        if (!unknown_.emplace(e.view()).second) {
          key_ = {};
          return r.fail(JsonError::Kind::RepeatedKey, "a key is given twice");
        }
        skip_ = 0;
        return Status::More;
      }
      key_ = names[i];
      if (seen_[i]) return r.fail(JsonError::Kind::RepeatedKey, {});
      seen_.set(i);
      pending_ = i;
      return Status::More;
    }
    // The parser lets only the end of the object through here.
    for (std::size_t i = 0; i < N; ++i) {
      if (needs[i] == Need::Required && !seen_[i]) {
        key_ = names[i];
        return r.fail(JsonError::Kind::MissingKey, {});
      }
    }
    return Status::Done;
  }

  void locate(std::string& path) const override {
    if (!key_.empty()) Reader::append_key(path, key_);
  }

 private:
  // An unknown key's value, however deeply nested, passes without a frame.
  void skip(const Event& e) {
    if (skip_ == 0) {
      skip_ = e.begins() ? 1 : -1;
    } else if (e.begins()) {
      ++skip_;
    } else if (e.ends() && --skip_ == 0) {
      skip_ = -1;
    }
  }

  T* target_;
  std::bitset<N> seen_;
  // The unknown keys met so far, kept in wiping storage: they are input.
  std::set<JsonText, std::less<>, WipingAllocator<JsonText>> unknown_;
  std::size_t pending_ = N;
  int skip_ = -1;
  std::string_view key_;
};

// A record given as an array of all its fields, in declared order.
template <class T>
class RecordArrayFrame final : public Frame {
  static constexpr auto names = key_names<T>();
  static constexpr std::size_t N = names.size();

 public:
  explicit RecordArrayFrame(T* target) : target_(target) {}

  Status on(Event& e, Reader& r) override {
    const bool closing = e.kind == EventKind::EndArray;
    if (closing ? next_ < record_table<T>.min_array : next_ == N) {
      at_ = N;
      return r.fail(JsonError::Kind::WrongType, describe<T>());
    }
    if (closing) return Status::Done;
    at_ = next_++;
    return begin_field(*target_, at_, e, r) ? Status::More : Status::Failed;
  }

  void locate(std::string& path) const override {
    if (at_ < N) Reader::append_key(path, names[at_]);
  }

 private:
  T* target_;
  std::size_t next_ = 0;
  std::size_t at_ = N;
};

template <class V>
class ListFrame final : public Frame {
 public:
  explicit ListFrame(V* target) : target_(target) {}

  Status on(Event& e, Reader& r) override {
    if (e.kind == EventKind::EndArray) return Status::Done;
    target_->emplace_back();
    index_ = target_->size() - 1;
    return begin_value(target_->back(), e, r) ? Status::More : Status::Failed;
  }

  void locate(std::string& path) const override {
    if (index_ != npos) path += "[" + std::to_string(index_) + "]";
  }

 private:
  static constexpr std::size_t npos = static_cast<std::size_t>(-1);
  V* target_;
  std::size_t index_ = npos;
};

template <class S>
class SetFrame final : public Frame {
  using Element = typename S::value_type;
  static_assert(is_scalar<Element>, "a set holds scalars, which are read without a frame of their own");

 public:
  explicit SetFrame(S* target) : target_(target) {}

  Status on(Event& e, Reader& r) override {
    if (e.kind == EventKind::EndArray) return Status::Done;
    ++index_;
    Element element{};
    if (!begin_value(element, e, r)) return Status::Failed;
    target_->insert(std::move(element));
    return Status::More;
  }

  void locate(std::string& path) const override {
    if (index_ != npos) path += "[" + std::to_string(index_) + "]";
  }

 private:
  static constexpr std::size_t npos = static_cast<std::size_t>(-1);
  S* target_;
  std::size_t index_ = npos;
};

template <class Map>
class MapFrame final : public Frame {
  using Value = typename Map::mapped_type;

 public:
  explicit MapFrame(Map* target) : target_(target) {}

  Status on(Event& e, Reader& r) override {
    if (slot_ != nullptr) {
      Value* slot = slot_;
      slot_ = nullptr;
      return begin_value(*slot, e, r) ? Status::More : Status::Failed;
    }
    if (e.kind == EventKind::Key) {
      slot_ = &target_->insert_or_assign(std::string(e.view()), Value{}).first->second;
      in_entry_ = true;
      return Status::More;
    }
    return Status::Done;
  }

  // Entries are named "*": a map key is data, and data is never quoted.
  void locate(std::string& path) const override {
    if (in_entry_) Reader::append_key(path, "*");
  }

 private:
  Map* target_;
  Value* slot_ = nullptr;
  bool in_entry_ = false;
};

// Keeps the events of one tagged object until it closes, then gives them to
// the record of the alternative that its tag names.
template <class U>
class UnionFrame final : public Frame {
  static constexpr auto& table = union_table<U>;
  static constexpr std::size_t N = std::variant_size_v<U>;

  struct Kept {
    Event event;
    JsonText text;
  };

 public:
  UnionFrame(U* target, const Event& begin) : target_(target) { keep(begin); }

  Status on(Event& e, Reader& r) override {
    keep(e);
    if (e.begins()) {
      ++depth_;
    } else if (e.ends() && --depth_ == 0) {
      return resolve(r) ? Status::Done : Status::Failed;
    }
    return Status::More;
  }

  void locate(std::string& path) const override {
    if (naming_tag_) Reader::append_key(path, table.tag);
  }

 private:
  // Copied straight into its place, so no short string lingers in a temporary.
  void keep(const Event& e) {
    Kept& k = kept_.emplace_back();
    k.event = e;
    k.event.text = nullptr;
    if (e.text != nullptr) k.text.assign(e.text->data(), e.text->size());
  }

  bool resolve(Reader& r) {
    std::size_t tag_at = 0;
    int count = 0;
    int depth = 0;
    for (std::size_t i = 0; i < kept_.size(); ++i) {
      const Kept& k = kept_[i];
      if (k.event.kind == EventKind::Key && depth == 1 && std::string_view(k.text.data(), k.text.size()) == table.tag) {
        ++count;
        tag_at = i + 1;
      }
      if (k.event.begins()) ++depth;
      if (k.event.ends()) --depth;
    }
    naming_tag_ = true;
    if (count == 0) return r.failed(JsonError::Kind::MissingKey, {});
    if (count > 1) return r.failed(JsonError::Kind::RepeatedKey, {});
    const Kept& tag = kept_[tag_at];
    const std::string list = quoted_list(table.words);
    if (tag.event.kind != EventKind::String) return r.failed(JsonError::Kind::WrongType, "one of " + list);
    const std::string_view word(tag.text.data(), tag.text.size());
    std::size_t alt = N;
    for (std::size_t i = 0; i < N; ++i)
      if (table.words[i] == word) alt = i;
    if (alt == N) return r.failed(JsonError::Kind::UnknownWord, list);
    naming_tag_ = false;
    return [&]<std::size_t... I>(std::index_sequence<I...>) {
      bool ok = false;
      (void)((alt == I ? (ok = replay<I>(r), true) : false) || ...);
      return ok;
    }(std::make_index_sequence<N>{});
  }

  // The tag key is not in the alternative's table, so its record skips it.
  template <std::size_t I>
  bool replay(Reader& r) {
    using Alt = std::variant_alternative_t<I, U>;
    static_assert(Recordlike<Alt> && record_table<Alt>.form == Form::Object,
                  "each alternative of a tagged union is a record read from an object");
    auto& value = target_->template emplace<I>();
    if (!begin_value(value, kept_[0].event, r)) return false;
    for (std::size_t i = 1; i < kept_.size(); ++i) {
      Event e = kept_[i].event;
      if (e.kind == EventKind::String || e.kind == EventKind::Key || e.kind == EventKind::Float) e.text = &kept_[i].text;
      if (r.dispatch(e) == Status::Failed) return false;
    }
    return true;
  }

  U* target_;
  std::vector<Kept, WipingAllocator<Kept>> kept_;
  int depth_ = 1;
  bool naming_tag_ = false;
};

template <class T>
class RootFrame final : public Frame {
 public:
  explicit RootFrame(T* target) : target_(target) {}
  Status on(Event& e, Reader& r) override { return begin_value(*target_, e, r) ? Status::More : Status::Failed; }

 private:
  T* target_;
};

}  // namespace detail

// Takes the first event of a value into target (pushing a frame when the
// value is an object or array). nullable only words the error of an optional.
template <class M>
bool begin_value(M& target, const Event& e, Reader& r, bool nullable) {
  using K = EventKind;
  if constexpr (std::is_same_v<M, bool>) {
    if (e.kind != K::Boolean) return detail::wrong_type<M>(r, nullable);
    target = e.boolean;
    return true;
  } else if constexpr (std::is_integral_v<M>) {
    return detail::read_integer(target, e, r, nullable);
  } else if constexpr (std::is_same_v<M, std::string>) {
    if (e.kind != K::String) return detail::wrong_type<M>(r, nullable);
    target.assign(e.view());
    return true;
  } else if constexpr (detail::is_bytes<M>) {
    if (e.kind != K::String) return detail::wrong_type<M>(r, nullable);
    auto decoded = [&] {
      if constexpr (std::is_same_v<M, SecretBytes>) return decode_base64_secret(e.view());
      else return decode_base64(e.view());
    }();
    if (!decoded) return r.failed(JsonError::Kind::BadBase64, decoded.error().text());
    target = std::move(*decoded);
    return true;
  } else if constexpr (detail::is_optional<M>::value) {
    if (e.kind == K::Null) {
      target.reset();
      return true;
    }
    target.emplace();
    return begin_value(*target, e, r, true);
  } else if constexpr (Wordlike<M>) {
    if (e.kind != K::String) return detail::wrong_type<M>(r, nullable);
    for (const auto& [value, word] : word_table<M>.entries) {
      if (word == e.view()) {
        target = value;
        return true;
      }
    }
    return r.failed(JsonError::Kind::UnknownWord, detail::word_list<M>());
  } else if constexpr (Recordlike<M>) {
    constexpr Form form = record_table<M>.form;
    if (e.kind == K::BeginObject && form != Form::Array) {
      r.push(std::make_unique<detail::RecordFrame<M>>(&target));
      return true;
    }
    if (e.kind == K::BeginArray && form != Form::Object) {
      r.push(std::make_unique<detail::RecordArrayFrame<M>>(&target));
      return true;
    }
    return detail::wrong_type<M>(r, nullable);
  } else if constexpr (Unionlike<M>) {
    if (e.kind != K::BeginObject) return detail::wrong_type<M>(r, nullable);
    r.push(std::make_unique<detail::UnionFrame<M>>(&target, e));
    return true;
  } else if constexpr (detail::is_list<M>) {
    if (e.kind != K::BeginArray) return detail::wrong_type<M>(r, nullable);
    target.clear();
    r.push(std::make_unique<detail::ListFrame<M>>(&target));
    return true;
  } else if constexpr (detail::is_set<M>::value) {
    if (e.kind != K::BeginArray) return detail::wrong_type<M>(r, nullable);
    target.clear();
    r.push(std::make_unique<detail::SetFrame<M>>(&target));
    return true;
  } else if constexpr (detail::is_text_map<M>::value) {
    if (e.kind != K::BeginObject) return detail::wrong_type<M>(r, nullable);
    target.clear();
    r.push(std::make_unique<detail::MapFrame<M>>(&target));
    return true;
  } else {
    static_assert(detail::no_form<M>, "this type has no JSON form: give it json_record, json_union or json_words");
  }
}

// Reads exactly one JSON value of type T; only white space may follow it.
// Nothing of a refused value is kept (its secrets are wiped as it goes).
template <class T>
std::expected<T, JsonError> read(ByteView json) {
  T value{};
  auto done = parse(json, std::make_unique<detail::RootFrame<T>>(&value));
  if (!done) return std::unexpected(std::move(done.error()));
  return value;
}

template <class T>
std::expected<T, JsonError> read(std::string_view json) {
  return read<T>(ByteView(reinterpret_cast<const std::uint8_t*>(json.data()), json.size()));
}

// ---------------------------------------------------------------------------
// Writing

template <class M>
bool write_value(Writer& w, const M& value);

namespace detail {

template <class T, class F>
bool write_field(Writer& w, const T& value, const F& f) {
  if (f.emit == Emit::Never) return true;
  if (f.emit == Emit::UnlessDefault && equal(value.*f.member, defaults_of<T>().*f.member)) return true;
  if (!w.key(f.key)) return false;
  w.enter(f.key);
  const bool ok = write_value(w, value.*f.member);
  w.leave();
  return ok;
}

// The fields of an object, without its braces (a union writes its tag first).
template <class T>
bool write_fields(Writer& w, const T& value) {
  return std::apply([&](const auto&... f) { return (write_field(w, value, f) && ...); }, record_table<T>.fields);
}

template <class T>
bool write_record(Writer& w, const T& value) {
  constexpr auto& table = record_table<T>;
  if constexpr (table.form == Form::Array) {
    w.begin_array();
    bool ok = true;
    std::apply(
        [&](const auto&... f) {
          ((ok = ok && [&] {
             w.enter(f.key);
             const bool done = write_value(w, value.*f.member);
             w.leave();
             return done;
           }()),
           ...);
        },
        table.fields);
    w.end_array();
    return ok;
  } else {
    w.begin_object();
    const bool ok = write_fields(w, value);
    w.end_object();
    return ok;
  }
}

template <class U>
bool write_union(Writer& w, const U& value) {
  constexpr auto& table = union_table<U>;
  w.begin_object();
  w.key(table.tag);
  w.text(table.words[value.index()]);
  const bool ok = std::visit([&](const auto& alt) { return write_fields(w, alt); }, value);
  w.end_object();
  return ok;
}

}  // namespace detail

template <class M>
bool write_value(Writer& w, const M& value) {
  if constexpr (std::is_same_v<M, bool>) {
    w.boolean(value);
  } else if constexpr (std::is_integral_v<M> && std::is_signed_v<M>) {
    w.signed_integer(value);
  } else if constexpr (std::is_integral_v<M>) {
    w.unsigned_integer(value);
  } else if constexpr (std::is_same_v<M, std::string>) {
    return w.text(value);
  } else if constexpr (detail::is_bytes<M>) {
    w.bytes(ByteView(value.data(), value.size()));
  } else if constexpr (detail::is_optional<M>::value) {
    if (!value.has_value()) {
      w.null();
    } else {
      return write_value(w, *value);
    }
  } else if constexpr (Wordlike<M>) {
    for (const auto& [v, word] : word_table<M>.entries) {
      if (v == value) return w.text(word);
    }
    return w.fail(JsonError::Kind::Unwritable, "a value without a word");
  } else if constexpr (Recordlike<M>) {
    return detail::write_record(w, value);
  } else if constexpr (Unionlike<M>) {
    return detail::write_union(w, value);
  } else if constexpr (detail::is_list<M> || detail::is_set<M>::value) {
    w.begin_array();
    std::size_t i = 0;
    for (const auto& element : value) {
      w.enter_index(i++);
      const bool ok = write_value(w, element);
      w.leave();
      if (!ok) return false;
    }
    w.end_array();
  } else if constexpr (detail::is_text_map<M>::value) {
    w.begin_object();
    for (const auto& [k, v] : value) {
      w.enter("*");
      const bool ok = w.key(k) && write_value(w, v);
      w.leave();
      if (!ok) return false;
    }
    w.end_object();
  } else {
    static_assert(detail::no_form<M>, "this type has no JSON form: give it json_record, json_union or json_words");
  }
  return w.ok();
}

// Appends the compact JSON of value to out. On failure out may hold a part
// of the value; it is the caller's wiping buffer either way.
template <class T>
std::expected<void, JsonError> write_into(const T& value, SecretBytes& out) {
  Writer w(out);
  if (!write_value(w, value)) return std::unexpected(*w.error());
  return {};
}

// The compact JSON of value in a new buffer, which starts at 128 bytes.
template <class T>
std::expected<SecretBytes, JsonError> write(const T& value) {
  SecretBytes out;
  out.reserve(128);
  auto done = write_into(value, out);
  if (!done) return std::unexpected(std::move(done.error()));
  return out;
}

}  // namespace corvane::json
