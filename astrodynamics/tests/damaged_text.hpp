// Seeded damage to a text, for holding a reader to another on texts near
// valid ones: one to three bytes changed, inserted or removed.
#pragma once

#include <cstddef>
#include <random>
#include <string>
#include <string_view>

namespace vornalis {

// The text after the edits, each byte put in drawn from `alphabet`.
inline std::string damaged_text(std::string text, std::string_view alphabet, std::mt19937_64& rng) {
  const int edits = 1 + static_cast<int>(rng() % 3);
  for (int e = 0; e < edits && !text.empty(); ++e) {
    const std::size_t at = rng() % text.size();
    const char c = alphabet[rng() % alphabet.size()];
    switch (rng() % 3) {
      case 0: text[at] = c; break;
      case 1: text.insert(text.begin() + static_cast<std::ptrdiff_t>(at), c); break;
      default: text.erase(at, 1); break;
    }
  }
  return text;
}

}  // namespace vornalis
