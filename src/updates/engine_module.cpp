// The update engine module (see engine.h): the real check and installer behind one entry point.
#include "updates/engine.h"

#include <cstring>

namespace {

const pellwick::updates::Engine ENGINE{
    .check_for_update = pellwick::updates::check_for_update,
    .package_installer_factory = pellwick::updates::package_installer_factory,
};

} // namespace

extern "C" __attribute__((visibility("default"))) const pellwick::updates::Engine*
pellwick_update_engine(const char* identity) {
    if (!identity || std::strcmp(identity, pellwick::updates::engine_identity().c_str()) != 0)
        return nullptr;
    return &ENGINE;
}
