#pragma once
// The launcher: the thread body that opens the browser when the shim was started without it.

namespace shim {

// Opens the browser, by its application's path when the bundle names one that exists and
// by its bundle identifier otherwise, unless it is already running; waits for the opener.
void start_corvane();

}  // namespace shim
