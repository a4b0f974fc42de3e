// Strict reading of the JSON records that cross a process or network boundary: a value of
// another JSON type fails, an integer is a number without a fraction that fits signed 64
// bits (2, 2.0 and 0.2e1 are all 2; written with a point or an exponent, up to 2^53, beyond
// which a double no longer tells integers apart), and an optional key reads missing and
// null as absent.
#pragma once

#include "Foundation/Bytes.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace vx {

// The one reading of a record's JSON text, for the store, the session records and the local
// channel: absent for text that is no JSON, and for text holding a raw NUL byte anywhere
// (the parser would take the NUL for the end and accept whatever follows it).
std::optional<nlohmann::json> parseJSON(ByteSpan text);

bool readJSON(const nlohmann::json& value, int64_t& out);
bool readJSON(const nlohmann::json& value, double& out);  // any JSON number
bool readJSON(const nlohmann::json& value, bool& out);
bool readJSON(const nlohmann::json& value, std::string& out);
bool readJSON(const nlohmann::json& value, std::vector<std::string>& out);

// Each element with `read`; false at the first that fails.
template <class T, class Read>
bool readJSONList(const nlohmann::json& value, std::vector<T>& out, Read read) {
  if (!value.is_array()) return false;
  out.clear();
  out.reserve(value.size());
  for (const auto& item : value) {
    T element{};
    if (!read(item, element)) return false;
    out.push_back(std::move(element));
  }
  return true;
}

// Reads the known keys of one object; the first failure sticks. A field is read with the
// `readJSON` overload of its type (found by argument-dependent lookup for records of this
// system), or with the reader given.
class JSONFields {
 public:
  explicit JSONFields(const nlohmann::json& object) : object_(object), ok_(object.is_object()) {}

  bool ok() const { return ok_; }

  template <class T, class Read>
  void required(const char* key, T& out, Read read) {
    if (!ok_) return;
    auto it = object_.find(key);
    ok_ = it != object_.end() && read(*it, out);
  }
  template <class T>
  void required(const char* key, T& out) {
    required(key, out, [](const nlohmann::json& v, T& o) { return readJSON(v, o); });
  }

  template <class T, class Read>
  void optional(const char* key, std::optional<T>& out, Read read) {
    if (!ok_) return;
    auto it = object_.find(key);
    if (it == object_.end() || it->is_null()) return;
    T value{};
    ok_ = read(*it, value);
    if (ok_) out = std::move(value);
  }
  template <class T>
  void optional(const char* key, std::optional<T>& out) {
    optional(key, out, [](const nlohmann::json& v, T& o) { return readJSON(v, o); });
  }

 private:
  const nlohmann::json& object_;
  bool ok_;
};

}  // namespace vx
