// The engine of every binary that links the update code itself (the tests and tools), and the
// table the module hands the program (engine_module.cpp).
#include "updates/engine/engine_table.h"
#include "updates/feed/manifest_check.h"
#include "updates/install/download_installer.h"

namespace pellwick::updates {

const Engine& process_engine() {
    static constexpr Engine engine{
        .version = ENGINE_VERSION,
        .check_for_update = check_for_update,
        .package_installer_factory = package_installer_factory,
    };
    return engine;
}

} // namespace pellwick::updates
