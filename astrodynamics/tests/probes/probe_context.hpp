// The engine context of the probes that predict on real kernels, from their
// "context" request: {"spk": [paths], "gm": path, "bpc": [paths], "obscodes":
// path}, every key but "spk" optional. Answers {"ok": true} or {"error": text}.
#pragma once

#include <fcntl.h>

#include <nlohmann/json.hpp>

#include <optional>
#include <string>

#include "vornalis/development_ephemeris/tpc.hpp"
#include "vornalis/dynamics/forces/gravity/spherical_harmonics.hpp"
#include "vornalis/ephemeris_data/ephemeris_data.hpp"

namespace probe_context {

inline nlohmann::json load(const nlohmann::json& req, std::optional<vornalis::EphemerisData>& data) {
  using namespace vornalis;
  SpkCollection spk;
  for (const auto& path : req.at("spk")) {
    auto loaded = SpkCollection::load(::open(path.get<std::string>().c_str(), O_RDONLY | O_CLOEXEC));
    if (!loaded) return {{"error", loaded.error().message()}};
    spk.merge(std::move(*loaded));
  }
  GmTable gm;
  if (req.contains("gm")) {
    auto pck = TextPck::parse(req.at("gm").get<std::string>());
    if (!pck) return {{"error", pck.error().message()}};
    gm = gm_table_from(*pck);
  }
  std::optional<ObservatoryRegistry> registry;
  if (req.contains("obscodes")) {
    auto r = read_obscodes(req.at("obscodes").get<std::string>());
    if (!r) return {{"error", "obscodes"}};
    registry.emplace();
    for (const auto& [code, site] : r->entries()) registry->insert(site);
  }
  data.emplace(std::move(spk), std::move(gm), EphemerisData::GravityFieldMap{}, std::nullopt, std::move(registry));
  register_builtin_earth_zonals(*data);
  if (req.contains("bpc"))
    for (const auto& path : req.at("bpc"))
      if (auto ok = data->load_bpc(path.get<std::string>()); !ok) return {{"error", ok.error().message()}};
  return {{"ok", true}};
}

}  // namespace probe_context
