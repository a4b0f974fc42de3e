// A destination for the ssh client ("host" or "user@host"), and the checks that decide
// whether a text may be handed to ssh or to a network connection as a host, or trusted as
// an SSH public key. Pure values and functions; any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vx {

struct SSHDestination {
  std::optional<std::string> user;
  std::string host;  // lower-cased, without brackets around an IPv6 literal

  // Absent unless the text is an acceptable host, optionally preceded by a login name and
  // "@"; an IPv6 literal may be bracketed.
  static std::optional<SSHDestination> parse(std::string_view text);
  // "user@host" or "host"; IPv6 literals without brackets.
  std::string target() const;

  // A DNS name or dotted IPv4 address of at most 253 bytes (after one trailing dot), or an
  // IPv6 literal without zone, brackets or port.
  static bool validHost(std::string_view host);
  // An Ed25519 public key as the single line "ssh-ed25519 <Base64>", with no comment, in the
  // canonical Base64 spelling.
  static bool validKey(std::string_view key);

  bool operator==(const SSHDestination&) const = default;
};

}  // namespace vx
