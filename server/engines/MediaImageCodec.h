// In-memory image decoding (reference images) and PNG encoding (generated images).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

namespace ostrel {

struct DecodedImageFree {
    void operator()(uint8_t* pixels) const noexcept;
};

// 8-bit RGB pixels, top row first, width * 3 bytes per row.
struct DecodedImage {
    int32_t width = 0;
    int32_t height = 0;
    std::unique_ptr<uint8_t, DecodedImageFree> pixels;
};

// Decodes PNG, JPEG and the other formats stb_image reads into 8-bit RGB. Returns false when
// the bytes are not an image it can read.
bool decodeRgbImage(std::string_view bytes, DecodedImage& out);

// Encodes width x height pixels of `channels` (1 to 4) 8-bit values each, rows of
// width * channels bytes, top row first, as PNG. Returns an empty buffer when the picture
// cannot be encoded (no pixels, a size or channel count out of range, or the encoder failed).
std::vector<uint8_t> encodePng(const uint8_t* pixels, uint32_t width, uint32_t height, uint32_t channels);

}  // namespace ostrel
