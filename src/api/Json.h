// The JSON of the browser API: one value type, a strict parser (a pure
// function of its input, so it can be tested split and broken at every
// byte) and a writer whose output is always valid JSON, whatever bytes a
// text holds.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace vd::api {

class Json {
 public:
  using Array = std::vector<Json>;
  using Object = std::map<std::string, Json>;

  Json() = default;  // null
  Json(std::nullptr_t) {}
  Json(bool b) : v_(b) {}
  Json(int n) : v_(static_cast<double>(n)) {}
  Json(long n) : v_(static_cast<double>(n)) {}
  Json(long long n) : v_(static_cast<double>(n)) {}
  Json(double n) : v_(n) {}
  Json(const char* s) : v_(std::string(s)) {}
  Json(std::string s) : v_(std::move(s)) {}
  Json(Array a) : v_(std::make_shared<Array>(std::move(a))) {}
  Json(Object o) : v_(std::make_shared<Object>(std::move(o))) {}

  bool isNull() const { return v_.index() == 0; }
  bool isBool() const { return v_.index() == 1; }
  bool isNumber() const { return v_.index() == 2; }
  bool isString() const { return v_.index() == 3; }
  bool isArray() const { return v_.index() == 4; }
  bool isObject() const { return v_.index() == 5; }

  bool boolean() const { return std::get<bool>(v_); }
  double number() const { return std::get<double>(v_); }
  const std::string& string() const { return std::get<std::string>(v_); }
  const Array& array() const { return *std::get<std::shared_ptr<Array>>(v_); }
  const Object& object() const { return *std::get<std::shared_ptr<Object>>(v_); }

  // The member `key` of an object; null for a missing key or a non-object.
  const Json& operator[](const std::string& key) const;

  // Compact JSON text. Bytes that are not valid UTF-8 are written as
  // U+FFFD, control characters as \u escapes.
  std::string dump() const;

 private:
  std::variant<std::monostate, bool, double, std::string, std::shared_ptr<Array>,
               std::shared_ptr<Object>>
      v_;
};

// Parses a whole JSON text (surrounding white space allowed). nullopt and
// the reason in *error for anything else: bad syntax, trailing bytes, more
// than kMaxDepth arrays and objects inside each other, a lone surrogate
// escape, invalid UTF-8.
constexpr int kMaxDepth = 32;
std::optional<Json> parseJson(const std::string& text, std::string* error = nullptr);

// A JSON string literal (with its quotes) for `text`.
std::string jsonQuote(const std::string& text);

}  // namespace vd::api
