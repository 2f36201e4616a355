// The program's side of the update engine (engine.h): its table forwards to the module's, so the
// program itself never links the code or the libraries behind it. The module's file is opened at
// start, beside the executable, and loaded from that open file on the first check: an update that
// replaces the folder in the meantime cannot hand this process the next version's module.
#include "base/executable.h"
#include "updates/engine/engine.h"

#include <cerrno>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <mutex>
#include <unistd.h>

namespace pellwick::updates {

namespace {

class EngineModule {
public:
    // The first call decides which file is loaded later.
    void open_beside(const std::filesystem::path& executable, bool beside_only = false) {
        std::lock_guard lock(m_mutex);
        if (m_fd >= 0 || !m_error.empty())
            return;
        auto path = module_path(executable, beside_only);
        m_fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (m_fd < 0)
            m_error =
                "cannot open the update engine " + path.string() + ": " + std::strerror(errno);
    }

    shell::Result<const Engine*> engine() {
        std::lock_guard lock(m_mutex);
        if (m_engine)
            return m_engine;
        if (m_fd < 0)
            return shell::fail(shell::Error::platform(
                m_error.empty() ? std::string("the update engine was not opened") : m_error));
        // Never unloaded: its code stays in use by the installers and threads it made.
        std::string name = "/proc/self/fd/" + std::to_string(m_fd);
        void* handle = dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
        if (!handle) {
            const char* why = dlerror();
            return shell::fail(shell::Error::platform(
                std::string("cannot load the update engine: ") + (why ? why : "unknown error")));
        }
        auto entry = reinterpret_cast<EngineEntry>(dlsym(handle, ENGINE_ENTRY));
        const Engine* engine = entry ? entry(engine_identity().c_str()) : nullptr;
        if (!engine || engine->version != ENGINE_VERSION || !engine->check_for_update ||
            !engine->package_installer_factory)
            return shell::fail(
                shell::Error::platform("the update engine is not this program's own"));
        m_engine = engine;
        ::close(m_fd);
        m_fd = -1;
        return m_engine;
    }

private:
    // In the "lib" folder beside the program; a development build's own otherwise, for copies
    // of its program. A release loads code from its own folder only.
    static std::filesystem::path module_path(const std::filesystem::path& executable,
                                             bool beside_only) {
        auto beside = executable.parent_path() / "lib" / ENGINE_FILE;
        std::filesystem::path build_tree = PELLWICK_BUILD_ENGINE_DIR;
        std::error_code ec;
        if (beside_only || build_tree.empty() || std::filesystem::exists(beside, ec))
            return beside;
        return build_tree / ENGINE_FILE;
    }

    std::mutex m_mutex;
    int m_fd = -1;
    std::string m_error;
    const Engine* m_engine = nullptr;
};

EngineModule& module() {
    static auto* m = new EngineModule; // never destroyed: checks may run while the process ends
    return *m;
}

} // namespace

inline namespace loaded {

InstallerFactory package_installer_factory(std::filesystem::path executable,
                                           PackageInstallerOptions options) {
    module().open_beside(executable);
    return [executable = std::move(executable), options = std::move(options)](
               const UpdaterContext& context) -> shell::Result<std::unique_ptr<Installer>> {
        auto engine = module().engine();
        if (!engine)
            return shell::fail(engine.error());
        return (*engine)->package_installer_factory(executable, options)(context);
    };
}

UpdateCheckResult check_for_update(const config::UpdateSettings& settings, const Version& running,
                                   const Platform& platform, HttpOptions http) {
    module().open_beside(base::executable_path());
    auto engine = module().engine();
    if (!engine)
        return shell::fail(engine.error());
    return (*engine)->check_for_update(settings, running, platform, std::move(http));
}

} // namespace loaded

const Engine& process_engine() {
    static constexpr Engine engine{
        .version = ENGINE_VERSION,
        .check_for_update = check_for_update,
        .package_installer_factory = package_installer_factory,
    };
    return engine;
}

shell::Status load_update_engine(const std::filesystem::path& executable, bool beside_only) {
    module().open_beside(executable, beside_only);
    if (auto engine = module().engine(); !engine)
        return shell::fail(engine.error());
    return {};
}

} // namespace pellwick::updates
