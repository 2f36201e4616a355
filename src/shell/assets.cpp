/*
 * Looks up an embedded file by exact path and decompresses it afresh on each call.
 */
#include "shell/assets.h"

#include <brotli/decode.h>

namespace pellwick::assets {

std::optional<Asset> find(std::string_view path) {
    for (size_t i = 0; i < ASSET_COUNT; ++i) {
        const CompressedAsset& a = ASSETS[i];
        if (a.path != path)
            continue;
        Asset asset{std::string(a.mime_type), std::string(a.original_size, '\0')};
        size_t size = asset.content.size();
        auto* out = reinterpret_cast<uint8_t*>(asset.content.data());
        // `size` goes in as the buffer's capacity and comes out as the bytes written, so output
        // shorter than the recorded size also gives nullopt.
        if (BrotliDecoderDecompress(a.size, a.data, &size, out) != BROTLI_DECODER_RESULT_SUCCESS ||
            size != a.original_size)
            return std::nullopt;
        return asset;
    }
    return std::nullopt;
}

} // namespace pellwick::assets
