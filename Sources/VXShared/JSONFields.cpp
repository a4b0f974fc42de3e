#include "VXShared/JSONFields.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace vx {

std::optional<nlohmann::json> parseJSON(ByteSpan text) {
  if (std::find(text.begin(), text.end(), uint8_t{0}) != text.end()) return std::nullopt;
  auto value = nlohmann::json::parse(text.begin(), text.end(), nullptr, false);
  if (value.is_discarded()) return std::nullopt;
  // Moved, never copied: the texts may be secrets that their reader wipes.
  return std::optional<nlohmann::json>(std::move(value));
}

bool readJSON(const nlohmann::json& value, int64_t& out) {
  if (value.is_number_unsigned()) {
    auto u = value.get<uint64_t>();
    if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return false;
    out = static_cast<int64_t>(u);
    return true;
  }
  if (value.is_number_integer()) {
    out = value.get<int64_t>();
    return true;
  }
  if (!value.is_number_float()) return false;
  // Written with a point or an exponent (2.0, 1e2): the number it stands for counts, as far
  // as a double tells it exactly. Beyond 2^53 it no longer does, and that is also where the
  // parser puts integers too large for 64 bits, which must not pass as the nearest double.
  const double d = value.get<double>();
  constexpr double kExact = 9007199254740992.0;  // 2^53
  if (!std::isfinite(d) || std::trunc(d) != d || d < -kExact || d > kExact) return false;
  out = static_cast<int64_t>(d);
  return true;
}

bool readJSON(const nlohmann::json& value, double& out) {
  if (!value.is_number()) return false;
  out = value.get<double>();
  return true;
}

bool readJSON(const nlohmann::json& value, bool& out) {
  if (!value.is_boolean()) return false;
  out = value.get<bool>();
  return true;
}

bool readJSON(const nlohmann::json& value, std::string& out) {
  if (!value.is_string()) return false;
  out = value.get<std::string>();
  return true;
}

bool readJSON(const nlohmann::json& value, std::vector<std::string>& out) {
  return readJSONList(value, out, [](const nlohmann::json& v, std::string& o) { return readJSON(v, o); });
}

}  // namespace vx
