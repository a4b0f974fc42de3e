#include "VXShared/WireRecords.hpp"

#include "VXShared/JSONFields.hpp"

#include <cmath>
#include <limits>
#include <set>

namespace vx {
namespace {

using nlohmann::json;

bool readInteger(const json& value, int64_t& out) { return readJSON(value, out); }
bool readDouble(const json& value, double& out) { return readJSON(value, out); }
bool readFlag(const json& value, bool& out) { return readJSON(value, out); }
bool readText(const json& value, std::string& out) { return readJSON(value, out); }

template <class T>
void put(json& object, const char* key, const std::optional<T>& value) {
  if (value) object[key] = *value;
}

template <class Record>
std::optional<Record> decodeJSON(ByteSpan payload) {
  auto parsed = parseJSON(payload);
  if (!parsed) return std::nullopt;
  return Record::fromJSON(*parsed);
}

Bytes compact(const json& object) {
  // A text that is no valid UTF-8 fails `vxValidText`, so a sender never has one; replacing
  // it keeps encoding from throwing.
  return bytesOf(object.dump(-1, ' ', false, json::error_handler_t::replace));
}

bool within(int64_t v, int64_t low, int64_t high) { return v >= low && v <= high; }

bool withinIfPresent(const std::optional<int64_t>& v, int64_t low, int64_t high) {
  return !v || within(*v, low, high);
}

}  // namespace

// Hello

Hello::Hello(int64_t pointsWide, int64_t pointsHigh, int64_t scale, int64_t fps, std::string client,
             std::optional<int64_t> desktop)
    : pointsWide(pointsWide), pointsHigh(pointsHigh), scale(scale), fps(fps), client(std::move(client)),
      desktop(desktop) {}

bool Hello::valid() const {
  if (scale != 1 && scale != 2) return false;
  if (!within(fps, 10, 120) || !withinIfPresent(desktop, 0, 7)) return false;
  // The products below cannot overflow once the factors are bounded.
  if (!within(pointsWide, 1, 8192) || !within(pointsHigh, 1, 8192)) return false;
  int64_t pixelsWide = scale * pointsWide;
  int64_t pixelsHigh = scale * pointsHigh;
  if (!within(pixelsWide, 320, 8192) || !within(pixelsHigh, 200, 8192)) return false;
  if (pixelsWide * pixelsHigh > 36000000) return false;
  if (originX.has_value() != originY.has_value()) return false;
  if (!withinIfPresent(originX, -32768, 32767) || !withinIfPresent(originY, -32768, 32767)) return false;
  if (!withinIfPresent(mbps, 2, 500)) return false;
  if (!vxValidText(client, 256)) return false;
  if (displayKey && !vxValidText(*displayKey, 256)) return false;
  if (captureWide.has_value() != captureHigh.has_value()) return false;
  return within(captureWide.value_or(pixelsWide), 320, pixelsWide) &&
         within(captureHigh.value_or(pixelsHigh), 200, pixelsHigh);
}

std::optional<Hello> Hello::fromJSON(const json& json) {
  Hello h;
  JSONFields f(json);
  f.optional("wantsPasswordEntryStatus", h.wantsPasswordEntryStatus, readFlag);
  f.optional("clipboardVersion", h.clipboardVersion, readInteger);
  f.required("pointsWide", h.pointsWide, readInteger);
  f.required("pointsHigh", h.pointsHigh, readInteger);
  f.required("scale", h.scale, readInteger);
  f.required("fps", h.fps, readInteger);
  f.required("client", h.client, readText);
  f.optional("desktop", h.desktop, readInteger);
  f.optional("originX", h.originX, readInteger);
  f.optional("originY", h.originY, readInteger);
  f.optional("isMain", h.isMain, readFlag);
  f.optional("displayKey", h.displayKey, readText);
  f.optional("captureWide", h.captureWide, readInteger);
  f.optional("captureHigh", h.captureHigh, readInteger);
  f.optional("mbps", h.mbps, readInteger);
  f.optional("lockClientID", h.lockClientID, readText);
  f.optional("lockOwner", h.lockOwner, readText);
  f.optional("lockIfLost", h.lockIfLost, readFlag);
  if (!f.ok()) return std::nullopt;
  return h;
}

std::optional<Hello> Hello::decode(ByteSpan payload) { return decodeJSON<Hello>(payload); }

json Hello::toJSON() const {
  json j = json::object();
  put(j, "wantsPasswordEntryStatus", wantsPasswordEntryStatus);
  put(j, "clipboardVersion", clipboardVersion);
  j["pointsWide"] = pointsWide;
  j["pointsHigh"] = pointsHigh;
  j["scale"] = scale;
  j["fps"] = fps;
  j["client"] = client;
  put(j, "desktop", desktop);
  put(j, "originX", originX);
  put(j, "originY", originY);
  put(j, "isMain", isMain);
  put(j, "displayKey", displayKey);
  put(j, "captureWide", captureWide);
  put(j, "captureHigh", captureHigh);
  put(j, "mbps", mbps);
  put(j, "lockClientID", lockClientID);
  put(j, "lockOwner", lockOwner);
  put(j, "lockIfLost", lockIfLost);
  return j;
}

Bytes Hello::encoded() const { return compact(toJSON()); }

// HelloAck

HelloAck::HelloAck(int64_t pixelsWide, int64_t pixelsHigh, std::string codec, std::string source, std::string host,
                   bool screenCapture, bool accessibility)
    : pixelsWide(pixelsWide), pixelsHigh(pixelsHigh), codec(std::move(codec)), source(std::move(source)),
      host(std::move(host)), screenCapture(screenCapture), accessibility(accessibility) {}

bool HelloAck::valid() const {
  if (!within(pixelsWide, 320, 8192) || !within(pixelsHigh, 200, 8192)) return false;
  if (pixelsWide * pixelsHigh > 36000000) return false;
  return vxValidText(host, 256) && vxValidText(codec, 128) && vxValidText(source, 80);
}

std::optional<HelloAck> HelloAck::fromJSON(const json& json) {
  HelloAck a;
  JSONFields f(json);
  f.optional("clipboardVersion", a.clipboardVersion, readInteger);
  f.required("pixelsWide", a.pixelsWide, readInteger);
  f.required("pixelsHigh", a.pixelsHigh, readInteger);
  f.required("codec", a.codec, readText);
  f.required("source", a.source, readText);
  f.required("host", a.host, readText);
  f.required("screenCapture", a.screenCapture, readFlag);
  f.required("accessibility", a.accessibility, readFlag);
  f.optional("recovery", a.recovery);
  f.optional("reduceMotion", a.reduceMotion, readFlag);
  if (!f.ok()) return std::nullopt;
  return a;
}

std::optional<HelloAck> HelloAck::decode(ByteSpan payload) { return decodeJSON<HelloAck>(payload); }

json HelloAck::toJSON() const {
  json j = json::object();
  put(j, "clipboardVersion", clipboardVersion);
  j["pixelsWide"] = pixelsWide;
  j["pixelsHigh"] = pixelsHigh;
  j["codec"] = codec;
  j["source"] = source;
  j["host"] = host;
  j["screenCapture"] = screenCapture;
  j["accessibility"] = accessibility;
  if (recovery) j["recovery"] = recovery->toJSON();
  put(j, "reduceMotion", reduceMotion);
  return j;
}

Bytes HelloAck::encoded() const { return compact(toJSON()); }

// SpacesState

bool SpacesState::valid() const {
  if (!within(count, 0, 256)) return false;
  if (active && !(*active >= 0 && *active < count)) return false;
  if (!hidden || hidden->empty()) return true;
  if (static_cast<int64_t>(hidden->size()) >= count) return false;
  std::set<int64_t> seen;
  for (int64_t h : *hidden)
    if (h < 0 || h >= count || !seen.insert(h).second) return false;
  return true;
}

std::optional<SpacesState> SpacesState::fromJSON(const json& json) {
  SpacesState s;
  JSONFields f(json);
  f.required("count", s.count, readInteger);
  f.optional("active", s.active, readInteger);
  f.optional("hidden", s.hidden, [](const nlohmann::json& v, std::vector<int64_t>& out) {
    return readJSONList(v, out, readInteger);
  });
  if (!f.ok()) return std::nullopt;
  return s;
}

std::optional<SpacesState> SpacesState::decode(ByteSpan payload) { return decodeJSON<SpacesState>(payload); }

json SpacesState::toJSON() const {
  json j = json::object();
  j["count"] = count;
  put(j, "active", active);
  put(j, "hidden", hidden);
  return j;
}

Bytes SpacesState::encoded() const { return compact(toJSON()); }

// BarInfo

namespace {

bool readThumbnail(const json& value, std::vector<double>& out) { return readJSONList(value, out, readDouble); }

bool readBar(const json& value, BarInfo& out);

bool readBars(const json& value, std::vector<BarInfo>& out) { return readJSONList(value, out, readBar); }

bool readBar(const json& value, BarInfo& out) {
  JSONFields f(value);
  f.required("desktop", out.desktop, readInteger);
  f.required("displayWidth", out.displayWidth, readDouble);
  f.required("thumbnails", out.thumbnails, [](const nlohmann::json& v, std::vector<std::vector<double>>& list) {
    return readJSONList(v, list, readThumbnail);
  });
  f.optional("more", out.more, readBars);
  return f.ok();
}

// Written so that a NaN fails every test.
bool validBar(const BarInfo& bar) {
  if (!within(bar.desktop, 0, 7)) return false;
  if (!(bar.displayWidth >= 1 && bar.displayWidth <= 16384)) return false;
  if (bar.thumbnails.size() > 256) return false;
  for (const auto& rect : bar.thumbnails) {
    if (rect.size() != 4) return false;
    for (double v : rect)
      if (!(std::fabs(v) <= 32768)) return false;
    if (!(rect[2] > 0 && rect[3] > 0)) return false;
  }
  return true;
}

}  // namespace

std::vector<BarInfo> BarInfo::all() const {
  std::vector<BarInfo> list;
  list.reserve(1 + (more ? more->size() : 0));
  list.push_back({desktop, displayWidth, thumbnails, std::nullopt});
  if (more) list.insert(list.end(), more->begin(), more->end());
  return list;
}

bool BarInfo::valid() const {
  size_t extra = more ? more->size() : 0;
  if (1 + extra > 8) return false;
  if (!validBar(*this)) return false;
  std::set<int64_t> desktops{desktop};
  for (size_t i = 0; i < extra; ++i) {
    const BarInfo& bar = (*more)[i];
    if (bar.more || !validBar(bar) || !desktops.insert(bar.desktop).second) return false;
  }
  return true;
}

std::optional<BarInfo> BarInfo::fromJSON(const json& json) {
  BarInfo b;
  if (!readBar(json, b)) return std::nullopt;
  return b;
}

std::optional<BarInfo> BarInfo::decode(ByteSpan payload) { return decodeJSON<BarInfo>(payload); }

json BarInfo::toJSON() const {
  json j = json::object();
  j["desktop"] = desktop;
  j["displayWidth"] = displayWidth;
  j["thumbnails"] = thumbnails;
  if (more) {
    json list = json::array();
    for (const auto& bar : *more) list.push_back(bar.toJSON());
    j["more"] = std::move(list);
  }
  return j;
}

Bytes BarInfo::encoded() const { return compact(toJSON()); }

}  // namespace vx
