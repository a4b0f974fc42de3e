// Per-user settings kept by domain ("tidewater.menu", the program's own standard domain):
// each domain maps keys to property-list-like values (Booleans, numbers, texts, lists and
// dictionaries), carried here as JSON. A value written by another process counts from the
// next read. Any thread.
#pragma once

#include "Platform/Service.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace vx {

class UserDefaults {
 public:
  virtual ~UserDefaults() = default;

  // The domain of this program's own settings.
  virtual std::string standardDomain() = 0;
  // The whole domain as an object; empty when nothing is stored or the store is unreadable.
  virtual nlohmann::json domain(const std::string& domain) = 0;
  // Writes replace the key's value (null removes it); false when the store refused.
  virtual bool set(const std::string& domain, const std::string& key, const nlohmann::json& value) = 0;

  bool remove(const std::string& domain, const std::string& key) { return set(domain, key, nullptr); }

  // One value; absent when the key is missing or null. A store may answer it without
  // copying the whole domain.
  virtual std::optional<nlohmann::json> value(const std::string& domain, const std::string& key);

  // Typed reads; absent when the key is missing or holds another type.
  // True, false, a number (true unless zero) or a text "YES", "true" or "1" in any case (as a
  // setting typed at a command line arrives).
  std::optional<bool> boolValue(const std::string& domain, const std::string& key);
  std::optional<double> number(const std::string& domain, const std::string& key);
  // A number without a fraction that fits 64 bits.
  std::optional<int64_t> integer(const std::string& domain, const std::string& key);
  std::optional<std::string> text(const std::string& domain, const std::string& key);
  std::optional<nlohmann::json> array(const std::string& domain, const std::string& key);
  std::optional<nlohmann::json> dictionary(const std::string& domain, const std::string& key);
};

}  // namespace vx
