/*
 * Defines the shim's process-wide values; the text's pointer is plain, with no lock or atomic.
 */
#include "shim/state.h"

namespace shim {

SetOnceText PROFILE;
std::atomic<std::int32_t> CORVANE_PID{0};
std::atomic<bool> TOLD_TO_QUIT{false};

bool SetOnceText::set(std::string text) {
  // Tests the pointer, so even an empty first text blocks later ones.
  if (value != nullptr) return false;
  value = new std::string(std::move(text));  // never freed: see the header
  return true;
}

std::string_view SetOnceText::get() const {
  return value == nullptr ? std::string_view() : std::string_view(*value);
}

}  // namespace shim
