// Dynamic value of the object runtime: what property lists, key-value lookup, selector calls,
// module functions and events carry. A plain value type: copies are deep except for objects,
// which are shared by reference. Safe to read from many threads; not to mutate concurrently.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace kestrel::foundation {

class Object;

struct Date {
  double secondsSinceReferenceDate = 0;  // seconds since 2001-01-01 00:00:00 UTC
  bool operator==(const Date&) const = default;
};

class Value {
 public:
  using Array = std::vector<Value>;
  using Dictionary = std::map<std::string, Value, std::less<>>;
  using Data = std::vector<std::uint8_t>;

  enum class Kind { null, boolean, integer, real, text, data, date, array, dictionary, object };

  Value() = default;
  Value(std::nullptr_t) {}
  Value(bool b) : v_(b) {}
  Value(int i) : v_(std::int64_t{i}) {}
  Value(std::int64_t i) : v_(i) {}
  Value(double d) : v_(d) {}
  Value(const char* s) : v_(std::string(s)) {}
  Value(std::string s) : v_(std::move(s)) {}
  Value(std::string_view s) : v_(std::string(s)) {}
  Value(Data d) : v_(std::move(d)) {}
  Value(Date d) : v_(d) {}
  Value(Array a) : v_(std::move(a)) {}
  Value(Dictionary d) : v_(std::move(d)) {}
  Value(std::shared_ptr<Object> o);

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  bool isNull() const { return kind() == Kind::null; }
  bool isBoolean() const { return kind() == Kind::boolean; }
  // A number object: integer or real. Booleans are not numbers here.
  bool isNumber() const { return kind() == Kind::integer || kind() == Kind::real; }
  bool isText() const { return kind() == Kind::text; }
  bool isArray() const { return kind() == Kind::array; }
  bool isDictionary() const { return kind() == Kind::dictionary; }
  bool isObject() const { return kind() == Kind::object; }

  // Typed reads; empty when the value is of another kind.
  std::optional<bool> asBoolean() const;
  // A number's signed integer value (a real is truncated toward zero and saturates).
  std::optional<std::int64_t> asInteger() const;
  std::optional<double> asReal() const;  // integer or real as a double
  const std::string* asText() const;
  const Data* asData() const;
  const Date* asDate() const;
  const Array* asArray() const;
  const Dictionary* asDictionary() const;
  std::shared_ptr<Object> asObject() const;

  // Dictionary lookup; null when this is no dictionary or the key is missing.
  const Value* find(std::string_view key) const;

  bool operator==(const Value& other) const;

  // Short human-readable rendering, for diagnostics and the JavaScript-side stand-in.
  std::string describe() const;

 private:
  std::variant<std::monostate, bool, std::int64_t, double, std::string, Data, Date, Array,
               Dictionary, std::shared_ptr<Object>>
      v_;
};

}  // namespace kestrel::foundation
