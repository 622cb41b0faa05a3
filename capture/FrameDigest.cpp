#include "FrameDigest.h"

#include <xxhash.h>

#include <memory>

namespace kestrova {

namespace {
struct StateFree {
    void operator()(XXH3_state_t *state) const { XXH3_freeState(state); }
};
} // namespace

FrameDigest FrameDigest::of(const Frame &frame) {
    if (!frame.isValid())
        return {};
    const std::size_t rowBytes = std::size_t(frame.width) * 4;
    const struct {
        std::int32_t width, height, layout;
    } shape{frame.width, frame.height, std::int32_t(frame.layout)};
    XXH128_hash_t hash{};
    if (std::size_t(frame.strideBytes) == rowBytes) {
        // One run over the whole buffer, seeded with the shape.
        const XXH64_hash_t seed = XXH3_64bits(&shape, sizeof shape);
        hash = XXH3_128bits_withSeed(frame.pixels, rowBytes * std::size_t(frame.height), seed);
    } else {
        std::unique_ptr<XXH3_state_t, StateFree> state(XXH3_createState());
        XXH3_128bits_reset_withSeed(state.get(), XXH3_64bits(&shape, sizeof shape));
        for (int y = 0; y < frame.height; ++y)
            XXH3_128bits_update(state.get(), frame.pixels + std::size_t(y) * frame.strideBytes,
                                rowBytes);
        hash = XXH3_128bits_digest(state.get());
    }
    return FrameDigest{hash.low64, hash.high64};
}

} // namespace kestrova
