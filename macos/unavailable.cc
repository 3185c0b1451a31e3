// Built only by the Mac check, which expects the compiler to refuse it: writing a double
// with std::to_chars needs the C++ library of macOS 13.3, later than the deployment target.
#include <charconv>
#include <system_error>

int main() {
  char text[32];
  const double value = 0.5;
  return std::to_chars(text, text + sizeof text, value).ec == std::errc() ? 0 : 1;
}
