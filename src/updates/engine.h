// The update machinery that needs the network, signature and archive libraries, as the program
// reaches it: a module of its own, loaded on the first check, so that the program's start does
// not load and relocate those libraries (and start nothing of theirs) for updates that come a
// minute later at the earliest. The tests link the same code directly.
#pragma once

#include "updates/check.h"
#include "updates/package_installer.h"

#include <string>

namespace pellwick::updates {

struct Engine {
    UpdateCheckResult (*check_for_update)(const config::UpdateSettings& settings,
                                          const Version& running, const Platform& platform,
                                          HttpOptions http);
    InstallerFactory (*package_installer_factory)(std::filesystem::path executable,
                                                  PackageInstallerOptions options);
};

// The module's one exported symbol: its Engine, or null when `identity` is not the one it was
// built with (a module of another build: the folder was replaced while the program ran).
inline constexpr const char* ENGINE_ENTRY = "pellwick_update_engine";
using EngineEntry = const Engine* (*)(const char* identity);

// What both sides must agree on: the version, the compiler and the layout of what crosses.
inline std::string engine_identity() {
    return std::string(build_settings::VERSION) + " " + __VERSION__ + " " +
           std::to_string(sizeof(UpdaterContext)) + " " + std::to_string(sizeof(HttpOptions)) +
           " " + std::to_string(sizeof(PackageInstallerOptions)) + " " +
           std::to_string(sizeof(UpdateCheckResult)) + " " + std::to_string(sizeof(Engine));
}

// Loads the module as the first check does (`beside_only`: only the file in the "lib" folder
// beside `executable`, never a build tree's) and asks its entry for this build's engine.
[[nodiscard]] shell::Status load_update_engine(const std::filesystem::path& executable,
                                               bool beside_only);

// The module's file name, in the "lib" folder beside the program.
inline constexpr const char* ENGINE_FILE = "pellwick-update-engine.so";

} // namespace pellwick::updates
