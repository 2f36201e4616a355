// What a check hands on when an update is due: download the offer's package, verify it, and
// install it. The update service reaches an Installer through the factory it was built with.
#pragma once

#include "config/app_config.h"
#include "shell/error.h"
#include "updates/http.h"
#include "updates/manifest.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace pellwick::updates {

// Called after each received chunk with its length and the announced total, when known.
using Progress = std::function<void(uint64_t chunk_length, std::optional<uint64_t> total)>;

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

} // namespace pellwick::updates
