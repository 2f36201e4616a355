// The program's side of the update engine (engine_table.h): the module is opened beside the
// executable when the installer factory is made or the first check runs, and loaded from that
// open file; its table is checked before anything of it runs.
#pragma once

#include "updates/engine/engine_table.h"

#include <filesystem>

namespace pellwick::updates {

// The program's entry points, which forward to the module's table. Their own namespace keeps
// them apart from the linked code's (feed/manifest_check.h, install/download_installer.h): a binary
// may hold both and no name is defined twice; a file includes one side or the other.
inline namespace loaded {

// Fails (the message names the update engine) when the module cannot be opened or loaded or is
// not this build's.
[[nodiscard]] UpdateCheckResult check_for_update(const config::UpdateSettings& settings,
                                                 const Version& running, const Platform& platform,
                                                 HttpOptions http);
// The module file is opened now; the factory's installers are the module's.
[[nodiscard]] InstallerFactory package_installer_factory(std::filesystem::path executable,
                                                         PackageInstallerOptions options = {});

} // namespace loaded

// Loads the module as the first check does (`beside_only`: only the file in the "lib" folder
// beside `executable`, never a build tree's) and asks its entry for this build's engine.
[[nodiscard]] shell::Status load_update_engine(const std::filesystem::path& executable,
                                               bool beside_only);

} // namespace pellwick::updates
