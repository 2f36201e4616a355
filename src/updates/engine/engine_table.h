// The update machinery that needs the network, signature and archive libraries (the check and the
// package installer) behind one table of entry points. The program takes its table from a module
// of its own, loaded on the first check (engine.h), so that its start does not load and relocate
// those libraries (and start nothing of theirs) for updates that come a minute later at the
// earliest; the tests and tools link the code and take its table directly (linked_engine.cpp).
#pragma once

#include "config/app_config.h"
#include "config/build_settings.h"
#include "updates/feed/http.h"
#include "updates/feed/manifest.h"
#include "updates/feed/semver.h"
#include "updates/install/update_installer.h"

#include <cstdint>
#include <filesystem>
#include <string>

namespace pellwick::updates {

// Raised whenever an entry is added, removed or changes its signature.
inline constexpr std::uint32_t ENGINE_VERSION = 1;

struct Engine {
    std::uint32_t version = ENGINE_VERSION;
    UpdateCheckResult (*check_for_update)(const config::UpdateSettings& settings,
                                          const Version& running, const Platform& platform,
                                          HttpOptions http) = nullptr;
    InstallerFactory (*package_installer_factory)(std::filesystem::path executable,
                                                  PackageInstallerOptions options) = nullptr;
};

// This binary's engine, which the update service and the start-up take. A binary that makes an
// UpdateService links exactly one definition: the program the loader's (engine_loader.cpp),
// everything else the linked code's (linked_engine.cpp); the test run checks that no binary
// links both.
[[nodiscard]] const Engine& process_engine();

// The module's one exported symbol: its Engine, or null when `identity` is not the one it was
// built with (a module of another build: the folder was replaced while the program ran).
inline constexpr const char* ENGINE_ENTRY = "pellwick_update_engine";
using EngineEntry = const Engine* (*)(const char* identity);

// What both sides must agree on: the version, the compiler and the layout of what crosses.
inline std::string engine_identity() {
    return std::string(build_settings::VERSION) + " " + __VERSION__ + " " +
           std::to_string(sizeof(UpdaterContext)) + " " + std::to_string(sizeof(HttpOptions)) +
           " " + std::to_string(sizeof(PackageInstallerOptions)) + " " +
           std::to_string(sizeof(UpdateCheckResult)) + " " + std::to_string(sizeof(Engine)) + " " +
           std::to_string(ENGINE_VERSION);
}

// The module's file name, in the "lib" folder beside the program.
inline constexpr const char* ENGINE_FILE = "pellwick-update-engine.so";

} // namespace pellwick::updates
