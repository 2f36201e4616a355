// The update engine module (engine_table.h): the linked code's table behind one entry point.
#include "updates/engine/engine_table.h"

#include <cstring>

extern "C" __attribute__((visibility("default"))) const pellwick::updates::Engine*
pellwick_update_engine(const char* identity) {
    if (!identity || std::strcmp(identity, pellwick::updates::engine_identity().c_str()) != 0)
        return nullptr;
    return &pellwick::updates::process_engine();
}
