#pragma once
// The shim's process-wide state. PROFILE is written once by run, before any second thread
// exists; the two atomics may be read and written from any thread.

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>

namespace shim {

// Text written once, before any second thread exists, and only read afterwards. Its
// storage is never freed, so a reader on another thread outlives the exit handlers.
class SetOnceText {
 public:
  // Stores the text on the first call; later calls keep the first text and return false.
  bool set(std::string text);
  [[nodiscard]] std::string_view get() const;  // the empty text until set

 private:
  const std::string* value = nullptr;
};

extern SetOnceText PROFILE;                    // the profile name, the object of every notification
extern std::atomic<std::int32_t> CORVANE_PID;  // the browser's process id; 0 means none
extern std::atomic<bool> TOLD_TO_QUIT;         // the browser asked the shim to quit

}  // namespace shim
