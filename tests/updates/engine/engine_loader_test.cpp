// The program's side of the update engine: the module file opened when the installer factory is
// made is the one a check loads, whatever lies in the folder by then.
#include "updates/engine/engine.h"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <unistd.h>

namespace pellwick::updates {
namespace {

namespace fs = std::filesystem;

struct Folder {
    fs::path root = fs::temp_directory_path() / ("engine-loader-" + std::to_string(getpid()));
    Folder() {
        fs::remove_all(root);
        fs::create_directories(root / "app" / "lib");
        std::ofstream(root / "app" / "pellwick") << "the program";
    }
    ~Folder() { fs::remove_all(root); }
    fs::path executable() const { return root / "app" / "pellwick"; }
    fs::path module() const { return root / "app" / "lib" / ENGINE_FILE; }
};

// Refused at once: nothing listens on the discard port.
config::UpdateSettings unreachable() {
    config::UpdateSettings settings;
    settings.endpoints = {"https://127.0.0.1:9/latest.json"};
    return settings;
}

bool from_the_loader(const shell::Error& error) {
    return error.message.find("update engine") != std::string::npos;
}

TEST(EngineLoader, TheModuleOpenedAtStartIsLoadedAfterTheFolderWasReplaced) {
    Folder folder;
    fs::copy_file(PELLWICK_ENGINE_MODULE, folder.module());
    auto factory = package_installer_factory(folder.executable());
    // An update swaps the folder: the new one's module is another build's.
    fs::rename(folder.root / "app", folder.root / "old");
    fs::create_directories(folder.root / "app" / "lib");
    std::ofstream(folder.module()) << "not a module";

    auto result =
        check_for_update(unreachable(), *Version::parse("0.2.0"), Platform::running(), {});
    ASSERT_FALSE(result);
    EXPECT_FALSE(from_the_loader(result.error())) << result.error().message;
    UpdaterContext context;
    context.settings = unreachable();
    context.running_version = "0.2.0";
    auto installer = factory(context);
    EXPECT_TRUE(installer || !from_the_loader(installer.error())) << installer.error().message;
}

TEST(EngineLoaderDeathTest, AMissingOrForeignModuleFailsTheCheckAndNothingElse) {
    for (std::string content : {"", "not a module"}) {
        EXPECT_EXIT(
            {
                bool refused = false;
                { // the folder goes before the child ends, which runs no destructor
                    Folder folder;
                    if (!content.empty())
                        std::ofstream(folder.module()) << content;
                    (void)package_installer_factory(folder.executable());
                    auto result = check_for_update(unreachable(), *Version::parse("0.2.0"),
                                                   Platform::running(), {});
                    refused = !result && from_the_loader(result.error());
                }
                std::_Exit(refused ? 0 : 1);
            },
            testing::ExitedWithCode(0), "")
            << (content.empty() ? "missing" : "foreign");
    }
}

} // namespace
} // namespace pellwick::updates
