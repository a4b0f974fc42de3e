/*
 * Turns a domain's stored JSON into typed optional reads. Each typed read fetches through value(),
 * which a store may override, and checks the JSON type before converting, so a mismatch comes back
 * absent instead of throwing. Only boolValue accepts other types and converts them.
 */
#include "Platform/UserDefaults.hpp"

#include <cmath>
#include <limits>
#include <strings.h>

namespace vx {

std::optional<nlohmann::json> UserDefaults::value(const std::string& domainName, const std::string& key) {
  auto all = domain(domainName);
  // On JSON that is not an object, find() gives end(), so such a domain reads as having no keys.
  auto it = all.find(key);
  if (it == all.end() || it->is_null()) return std::nullopt;
  return std::move(*it);
}

std::optional<bool> UserDefaults::boolValue(const std::string& domainName, const std::string& key) {
  auto v = value(domainName, key);
  if (!v) return std::nullopt;
  if (v->is_boolean()) return v->get<bool>();
  if (v->is_number()) return v->get<double>() != 0;
  if (v->is_string()) {
    const auto& s = v->get_ref<const std::string&>();
    // Any other text is false, not absent: "no" and "2" both give false.
    return strcasecmp(s.c_str(), "yes") == 0 || strcasecmp(s.c_str(), "true") == 0 || s == "1";
  }
  return std::nullopt;
}

std::optional<double> UserDefaults::number(const std::string& domainName, const std::string& key) {
  auto v = value(domainName, key);
  if (!v || !v->is_number()) return std::nullopt;
  return v->get<double>();
}

std::optional<int64_t> UserDefaults::integer(const std::string& domainName, const std::string& key) {
  auto v = value(domainName, key);
  if (!v) return std::nullopt;
  // Must come before the signed test, since is_number_integer() is also true for unsigned values.
  // There 9223372036854775808, one past the largest int64_t, would turn negative; here it is
  // absent.
  if (v->is_number_unsigned()) {
    auto u = v->get<uint64_t>();
    if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::nullopt;
    return static_cast<int64_t>(u);
  }
  if (v->is_number_integer()) return v->get<int64_t>();
  return std::nullopt;
}

std::optional<std::string> UserDefaults::text(const std::string& domainName, const std::string& key) {
  auto v = value(domainName, key);
  if (!v || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

std::optional<nlohmann::json> UserDefaults::array(const std::string& domainName, const std::string& key) {
  auto v = value(domainName, key);
  if (!v || !v->is_array()) return std::nullopt;
  return v;
}

std::optional<nlohmann::json> UserDefaults::dictionary(const std::string& domainName, const std::string& key) {
  auto v = value(domainName, key);
  if (!v || !v->is_object()) return std::nullopt;
  return v;
}

}  // namespace vx
