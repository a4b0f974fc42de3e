#include "Platform/Sim/SimLog.hpp"

#include <algorithm>
#include <iterator>

namespace vx {

std::string_view simActorName(SimActor actor) {
  switch (actor) {
    case SimActor::host: return "host";
    case SimActor::person: return "person";
    case SimActor::mac: return "mac";
  }
  return "?";
}

std::string SimLogEntry::line() const { return std::string(simActorName(by)) + ": " + text; }

void SimLog::add(SimActor by, SimLogKind kind, std::string text) {
  entries.push_back({nextSequence++, by, kind, std::move(text)});
  if (entries.size() > kept) entries.pop_front();
}

std::vector<SimLogEntry> SimLog::since(uint64_t from) const {
  // Sequence numbers rise along the entries.
  auto first = std::lower_bound(entries.begin(), entries.end(), from,
                                [](const SimLogEntry& e, uint64_t s) { return e.sequence < s; });
  return {first, entries.end()};
}

std::vector<std::string> SimLog::lines(uint64_t from) const {
  std::vector<std::string> out;
  for (const auto& e : since(from)) out.push_back(e.line());
  return out;
}

std::vector<SimLogEntry> SimLog::of(SimLogKind kind) const {
  std::vector<SimLogEntry> out;
  std::copy_if(entries.begin(), entries.end(), std::back_inserter(out),
               [&](const SimLogEntry& e) { return e.kind == kind; });
  return out;
}

size_t SimLog::count(SimLogKind kind) const {
  return static_cast<size_t>(
      std::count_if(entries.begin(), entries.end(), [&](const SimLogEntry& e) { return e.kind == kind; }));
}

}  // namespace vx
