#include "updates/install/download_installer.h"

#include "updates/feed/http.h"
#include "updates/feed/verify.h"
#include "updates/folder/installed_folder.h"
#include "updates/install/start_check.h"
#include "updates/restart/rollback.h"

#include <cstdio>
#include <sys/stat.h>

namespace pellwick::updates {

using shell::Error;
using shell::fail;
using shell::Result;

Result<std::vector<unsigned char>> download_package(const UpdateOffer& offer,
                                                    const UpdaterContext& context,
                                                    const Progress& progress, uint64_t limit) {
    // The key and the signature's layout are checked before the transfer starts.
    auto verifier =
        PackageVerifier::create(offer.signature, offer.version, context.settings.pubkey,
                                context.settings.require_signed_version ? RequireSignedVersion::Yes
                                                                        : RequireSignedVersion::No);
    if (!verifier)
        return fail(verifier.error());

    HttpOptions options = context.http;
    options.body_limit = limit;
    HttpClient client(options);
    std::vector<unsigned char> package;
    auto head = client.get(
        offer.download_url, "application/octet-stream",
        [&](const ResponseHead& head, std::span<const unsigned char> chunk) -> shell::Status {
            if (package.empty() && head.content_length) {
                if (*head.content_length > limit)
                    return fail(Error::invalid("the package is larger than " +
                                               std::to_string(limit) + " bytes"));
                // One allocation instead of a growing copy: the peak stays near the package.
                package.reserve(size_t(*head.content_length));
            }
            package.insert(package.end(), chunk.begin(), chunk.end());
            verifier->update(chunk);
            if (progress.received)
                progress.received(chunk.size(), head.content_length);
            return {};
        },
        progress.stop);
    if (!head)
        return fail(head.error());
    if (head->status < 200 || head->status > 299)
        return fail(
            Error::network("Download request failed with status: " + std::to_string(head->status)));
    if (auto verified = verifier->finish(); !verified)
        return fail(verified.error());
    return package;
}

Result<std::string> PackageInstaller::download_and_install(const UpdateOffer& offer,
                                                           const Progress& progress) {
    // Before the package is fetched: only the program's own folder is ever replaced.
    if (auto own = check_installed_folder(m_installed); !own)
        return fail(own.error());
    auto package = download_package(offer, m_context, progress, m_options.package_limit);
    if (!package)
        return fail(package.error());
    if (progress.installing && !progress.installing())
        return fail(Error::network("the installation was stopped before it began"));
    InstallOptions options = m_options.install;
    const auto& support = m_context.support_dir;
    const auto kept = kept_folder_for(m_installed);
    if (!support.empty()) {
        // A folder kept by an earlier installation that never settled goes first; anything else
        // at that place is not the program's and stays, and then nothing is kept.
        if (auto earlier = read_kept_record(support);
            earlier && earlier->installed == m_installed) {
            std::error_code ignored;
            std::filesystem::remove_all(earlier->kept, ignored);
            remove_kept_record(support);
        }
        // Whatever is still there (a folder only an administrator may remove, which the swap
        // helper replaces; or anything else, which stays) is told apart from what this
        // installation keeps by its identity.
        options.keep_replaced_at = kept;
    }
    struct stat before {};
    const bool was_there = ::lstat(kept.c_str(), &before) == 0;
    options.signature = offer.signature;
    options.version = offer.version;
    auto installed = install_package(std::as_bytes(std::span(*package)), m_installed, options);
    if (!installed)
        return fail(installed.error());
    struct stat after {};
    if (!options.keep_replaced_at.empty() && ::lstat(kept.c_str(), &after) == 0 &&
        S_ISDIR(after.st_mode) &&
        (!was_there || after.st_dev != before.st_dev || after.st_ino != before.st_ino)) {
        KeptFolder record{m_installed, kept, offer.version, m_context.running_version};
        if (auto written = write_kept_record(support, record); !written) {
            // Unrecorded, it could never be put back or removed.
            std::fprintf(stderr, "Pellwick: %s; the previous version is not kept\n",
                         written.error().message.c_str());
            std::error_code ignored;
            std::filesystem::remove_all(kept, ignored);
        }
    }
    return offer.version;
}

InstallerFactory package_installer_factory(std::filesystem::path executable,
                                           PackageInstallerOptions options) {
    // The helper lies beside the program; the path read at start still names that place after
    // an update, when the running file itself has moved.
    if (options.install.swap_helper.empty() && executable.has_parent_path())
        options.install.swap_helper = executable.parent_path() / SWAP_HELPER_NAME;
    // The new folder must hold this program where the running one lies.
    if (auto folder = installed_folder(executable); folder && options.install.program.empty())
        options.install.program = executable.lexically_relative(*folder).string();
    // The unpacked program must start before it replaces the one that runs.
    if (!options.install.start_check)
        options.install.start_check = [](const std::filesystem::path& program,
                                         std::string_view version) {
            return start_check(program, version);
        };
    return [executable = std::move(executable), options = std::move(options)](
               const UpdaterContext& context) -> Result<std::unique_ptr<Installer>> {
        auto folder = installed_folder(executable);
        if (!folder)
            return fail(folder.error());
        return std::unique_ptr<Installer>(
            std::make_unique<PackageInstaller>(context, std::move(*folder), options));
    };
}

} // namespace pellwick::updates
