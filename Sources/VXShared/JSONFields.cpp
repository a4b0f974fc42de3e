#include "VXShared/JSONFields.hpp"

#include <limits>

namespace vx {

bool readJSON(const nlohmann::json& value, int64_t& out) {
  if (value.is_number_unsigned()) {
    auto u = value.get<uint64_t>();
    if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return false;
    out = static_cast<int64_t>(u);
    return true;
  }
  if (!value.is_number_integer()) return false;
  out = value.get<int64_t>();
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
