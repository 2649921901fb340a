// The window program's start-up: the actions' start-up sequence, then the logo file the window
// loads.

#pragma once

#include "actions/startup.h"
#include "common/notices.h"

#include <filesystem>

namespace app {

inline constexpr const char* kTempLogoFile = "temp_logo_programa.png";

// Decodes the embedded logo and writes it to `path`. Throws common::Error when it cannot.
void write_embedded_logo(const std::filesystem::path& path);

// Start-up up to the main window (`actions::load_startup_values`), then the temporary logo
// file that the window loads. Throws common::Error (nothing written to `.env`) when the
// template or the settings file cannot be read or is not UTF-8, or when the logo cannot be
// written.
actions::StartupValues run_startup(const common::NoticeSink& notices);

} // namespace app
