// The program's logo, embedded as Base64 text.

#pragma once

#include <string_view>

namespace app {

// The program's logo shown at the top of the main window, as Base64 text of its PNG bytes.
extern const std::string_view kLogoPngBase64;

} // namespace app
