// The embedded start page: its files stored Brotli-compressed in the program, served decompressed.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace pellwick::assets {

struct CompressedAsset {
    std::string_view path; // from the asset root: "/index.html"
    std::string_view mime_type;
    const unsigned char* data;
    size_t size;
    size_t original_size;
};

struct Asset {
    std::string mime_type;
    std::string content;
};

// The decompressed asset at `path`, or nullopt when there is none (or it does not decompress).
[[nodiscard]] std::optional<Asset> find(std::string_view path);

// The CSP hash source of the start page's script, "'sha256-...'".
extern const std::string_view START_SCRIPT_HASH;

// Generated.
extern const CompressedAsset ASSETS[];
extern const size_t ASSET_COUNT;

} // namespace pellwick::assets
