#include "main/arguments.h"

#include "config/app_config.h"

namespace pellwick {

bool wants_version(int argc, const char* const* argv) {
    return argc == 2 && argv[1] && std::string_view(argv[1]) == VERSION_FLAG;
}

std::string version_text() {
    const config::Config config = config::make_config();
    return config.product_name + " " + config.version;
}

} // namespace pellwick
