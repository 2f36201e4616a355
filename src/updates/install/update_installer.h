// What a check hands on when an update is due: download the offer's package, verify it, and
// install it. The update service reaches an Installer through the factory it was built with.
#pragma once

#include "base/result.h"
#include "config/app_config.h"
#include "config/build_settings.h"
#include "updates/feed/http.h"
#include "updates/feed/manifest.h"
#include "updates/install/installation.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace pellwick::updates {

// What an installation tells its check as it goes, and how the check stops it. Each member may be
// empty.
struct Progress {
    // After each received chunk, with its length and the announced total, when known.
    std::function<void(uint64_t chunk_length, std::optional<uint64_t> total)> received = {};
    // Asked at each chunk and while the transfer waits (at least once a second): true ends the
    // download at once, nothing written.
    std::function<bool()> stop = {};
    // Once the package is verified, before anything is written: false ends the installation
    // there, nothing written; after true it runs to its end.
    std::function<bool()> installing = {};
};

class Installer {
public:
    virtual ~Installer() = default;
    // On the calling thread (the check's): downloads `offer.download_url` with the check's HTTP
    // settings, verifies it against `offer.signature` and `offer.version`, and replaces the
    // installed application. Answers the installed version text, or a failure that left the
    // installed application in place.
    [[nodiscard]] virtual shell::Result<std::string>
    download_and_install(const UpdateOffer& offer, const Progress& progress) = 0;
};

// What an updater is built from, once per check.
struct UpdaterContext {
    config::UpdateSettings settings;
    std::string running_version; // semantic-version text
    HttpOptions http;            // user agent, TLS flags, trust
    // The application's support folder, where a kept folder is recorded; empty: nothing is kept.
    std::filesystem::path support_dir;
};

// Builds the installer for one check; a failure (for example no installed application folder
// to replace) fails that check.
using InstallerFactory =
    std::function<shell::Result<std::unique_ptr<Installer>>(const UpdaterContext&)>;

// How the product's installer (download_installer.h) downloads and installs.
struct PackageInstallerOptions {
    // A package larger than this fails its download: it would be held in memory whole.
    uint64_t package_limit = build_settings::UPDATE_PACKAGE_LIMIT;
    InstallOptions install;
};

} // namespace pellwick::updates
