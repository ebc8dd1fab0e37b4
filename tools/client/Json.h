// The client's machine-readable output: one JSON object per result
// (--json), built member by member. Texts are escaped as JSON wants them;
// bytes that are no UTF-8 become U+FFFD.
#pragma once

#include <string>
#include <vector>

namespace vdc {

std::string jsonString(const std::string& text);

class JsonObject {
 public:
  JsonObject& add(const std::string& key, const std::string& text);
  JsonObject& add(const std::string& key, const char* text) { return add(key, std::string(text)); }
  JsonObject& add(const std::string& key, long long n);
  JsonObject& add(const std::string& key, int n) { return add(key, static_cast<long long>(n)); }
  JsonObject& add(const std::string& key, double x, int digits = 1);
  JsonObject& add(const std::string& key, bool b);
  // A value already in JSON form (an array, another object).
  JsonObject& raw(const std::string& key, const std::string& json);
  std::string text() const { return "{" + body_ + "}"; }

 private:
  std::string body_;
  void key(const std::string& k);
};

// "[a,b,...]" of values already in JSON form.
std::string jsonArray(const std::vector<std::string>& items);

}  // namespace vdc
