#include "lib/export_frame.hpp"

#include <fmt/format.h>

#include <cstring>

#include "core/utf8.hpp"
#include "vornalis.h"
#include "vornalis/core/internal_stop.hpp"

namespace vornalis::capi {
namespace {

enum class SlotState : std::uint8_t { Unborn, Alive, Released };

// The slot itself is trivially destructible, so its storage stays readable
// through the whole teardown of the thread: a call made from another
// thread-local destructor after the release sees `Released`, not freed memory.
struct Slot {
  char* text = nullptr;  // NUL-terminated, from the C allocator unless `borrowed`
  bool borrowed = false;  // `text` is a literal (memory was short), never freed
  SlotState state = SlotState::Unborn;
};

constinit thread_local Slot t_slot;

constexpr char kEmptyText[] = "";
constexpr char kUnknownError[] = "unknown error";
constexpr char kNoMemory[] = "out of memory while storing the last error";

void drop_text(Slot& slot) noexcept {
  if (slot.text != nullptr && !slot.borrowed) {
    slot.text[0] = '\0';
    std::free(slot.text);
  }
  slot.text = nullptr;
  slot.borrowed = false;
}

// Frees the thread's text when the thread ends.
struct SlotRelease {
  SlotRelease() noexcept {}  // user-provided, so the variable below registers its destructor
  ~SlotRelease() {
    drop_text(t_slot);
    t_slot.state = SlotState::Released;
  }
};

void store(Slot& slot, std::string_view text) noexcept {
  char* copy = new_c_string(text);
  drop_text(slot);
  if (copy != nullptr) {
    slot.text = copy;
  } else {
    // NOTE: rather than losing the failure's only trace, keep a fixed text
    // that needs no allocation.
    slot.text = const_cast<char*>(text.empty() ? kEmptyText : kNoMemory);
    slot.borrowed = true;
  }
}

// Reaches the calling thread's slot, creating it holding the empty text.
// Null once the slot has been released.
Slot* reach_slot() noexcept {
  Slot& slot = t_slot;
  if (slot.state == SlotState::Released) return nullptr;
  if (slot.state == SlotState::Unborn) {
    thread_local SlotRelease release;
    slot.state = SlotState::Alive;
    store(slot, "");
  }
  return &slot;
}

constexpr std::string_view kReleased = "last-error slot used after its thread released it";

}  // namespace

void set_last_error(std::string_view message) {
  Slot* slot = reach_slot();
  if (slot == nullptr) internal_stop(std::string(kReleased));
  if (message.find('\0') != std::string_view::npos) message = kUnknownError;
  store(*slot, message);
}

void set_last_error_noexcept(std::string_view message) noexcept {
  Slot* slot = reach_slot();
  if (slot == nullptr) return;
  if (message.find('\0') != std::string_view::npos) message = kUnknownError;
  store(*slot, message);
}

const char* last_error_text() noexcept {
  const Slot* slot = reach_slot();
  return slot == nullptr ? nullptr : slot->text;
}

std::optional<std::string> utf8_problem(std::string_view text) {
  const auto error = detail::utf8_error(text);
  if (!error) return std::nullopt;
  if (error->error_len)
    return fmt::format("invalid utf-8 sequence of {} bytes from index {}", *error->error_len, error->valid_up_to);
  return fmt::format("incomplete utf-8 byte sequence from index {}", error->valid_up_to);
}

std::expected<std::string_view, std::string> utf8_argument(const char* text, std::string_view name) {
  const std::string_view view(text);
  if (auto problem = utf8_problem(view)) return std::unexpected(fmt::format("invalid UTF-8 in {}: {}", name, *problem));
  return view;
}

char* new_c_string(std::string_view text) noexcept {
  auto* out = static_cast<char*>(std::malloc(text.size() + 1));
  if (out == nullptr) return nullptr;
  if (!text.empty()) std::memcpy(out, text.data(), text.size());
  out[text.size()] = '\0';
  return out;
}

void release_c_string(char* text) noexcept {
  if (text == nullptr) return;
  text[0] = '\0';
  std::free(text);
}

}  // namespace vornalis::capi

// NOTE: no guard is needed: reaching the slot cannot throw, and a released
// slot (thread teardown) answers NULL without a message.
const char* vornalis_last_error(void) { return vornalis::capi::last_error_text(); }

void vornalis_string_free(char* s) { vornalis::capi::release_c_string(s); }
