// The installer a check hands a due update to: the package is downloaded into memory and verified
// as it arrives, then installed over the application folder the running executable lies in.
// Part of the update engine (engine_table.h): the program reaches it only through the module.
//
//   UpdateService service(package_installer_factory(base::executable_path()));
#pragma once

#include "config/build_settings.h"
#include "updates/install/update_installer.h"

#include <cstdint>
#include <filesystem>
#include <vector>

namespace pellwick::updates {

// Downloads the offer's package with the check's HTTP settings (Accept application/octet-stream)
// and verifies it while it arrives. Answers the verified bytes; nothing is written to disk. A
// Content-Length over `limit` fails on the first chunk, a longer body as soon as it passes it.
[[nodiscard]] shell::Result<std::vector<unsigned char>>
download_package(const UpdateOffer& offer, const UpdaterContext& context, const Progress& progress,
                 uint64_t limit = build_settings::UPDATE_PACKAGE_LIMIT);

class PackageInstaller final : public Installer {
public:
    PackageInstaller(UpdaterContext context, std::filesystem::path installed,
                     PackageInstallerOptions options = {})
        : m_context(std::move(context)), m_installed(std::move(installed)),
          m_options(std::move(options)) {}

    [[nodiscard]] shell::Result<std::string>
    download_and_install(const UpdateOffer& offer, const Progress& progress) override;

    const std::filesystem::path& installed() const { return m_installed; }
    const PackageInstallerOptions& options() const { return m_options; }

private:
    UpdaterContext m_context;
    std::filesystem::path m_installed;
    PackageInstallerOptions m_options;
};

// Builds a PackageInstaller for the folder that `executable` lies in; a path without that folder
// fails every check. A folder that is not the program's own installed folder (no marker) fails
// every due update before its package is fetched.
[[nodiscard]] InstallerFactory package_installer_factory(std::filesystem::path executable,
                                                         PackageInstallerOptions options = {});

} // namespace pellwick::updates
