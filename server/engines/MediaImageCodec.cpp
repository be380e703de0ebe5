/*
 * Converts between encoded images and raw 8-bit pixels in memory, using stb. Decoding hands stb's
 * own buffer to the caller through an owning pointer, while encoding copies the PNG into a vector
 * and frees stb's buffer.
 */
#include "server/engines/MediaImageCodec.h"

#include <climits>
#include <cstdlib>

// The codecs are compiled into this file only, with internal linkage, so that no other copy
// of stb in the process (llama.cpp's multimodal library carries one) can clash with them.
#define STB_IMAGE_STATIC
#define STB_IMAGE_IMPLEMENTATION
#define STBI_NO_STDIO
#define STB_IMAGE_WRITE_STATIC
#define STB_IMAGE_WRITE_IMPLEMENTATION
#define STBI_WRITE_NO_STDIO
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-function"
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#pragma GCC diagnostic ignored "-Wsign-compare"
#include "stb_image.h"
#include "stb_image_write.h"
#pragma GCC diagnostic pop

namespace ostrel {

// Defined here because stb's functions have internal linkage and cannot be called from the
// header's users.
void DecodedImageFree::operator()(uint8_t* pixels) const noexcept {
    stbi_image_free(pixels);
}

bool decodeRgbImage(std::string_view bytes, DecodedImage& out) {
    // stb takes the length as an int.
    if (bytes.empty() || bytes.size() > static_cast<size_t>(INT_MAX)) return false;
    int width = 0;
    int height = 0;
    int channelsInFile = 0;
    // The final 3 forces RGB: grey is expanded and alpha dropped, whatever channelsInFile says.
    uint8_t* pixels = stbi_load_from_memory(reinterpret_cast<const stbi_uc*>(bytes.data()),
                                            static_cast<int>(bytes.size()), &width, &height, &channelsInFile, 3);
    if (pixels == nullptr) return false;
    // Frees a picture `out` held before; a failed decode leaves `out` untouched.
    out.pixels.reset(pixels);
    out.width = width;
    out.height = height;
    return true;
}

std::vector<uint8_t> encodePng(const uint8_t* pixels, uint32_t width, uint32_t height, uint32_t channels) {
    if (pixels == nullptr || width == 0 || height == 0 || channels < 1 || channels > 4) return {};
    const uint64_t stride = static_cast<uint64_t>(width) * channels;
    // The sides are checked first so that the 64-bit product cannot wrap. In 32 bits, 65536 x
    // 65536 x 4 would come out as 0.
    if (width > static_cast<uint32_t>(INT_MAX) || height > static_cast<uint32_t>(INT_MAX) ||
        stride * height > static_cast<uint64_t>(INT_MAX)) {
        return {};
    }
    int length = 0;
    unsigned char* png = stbi_write_png_to_mem(pixels, static_cast<int>(stride), static_cast<int>(width),
                                               static_cast<int>(height), static_cast<int>(channels), &length);
    if (png == nullptr) return {};
    std::vector<uint8_t> bytes;
    if (length > 0) bytes.assign(png, png + length);
    // The buffer came from stb's allocator, so stb's matching macro frees it.
    STBIW_FREE(png);
    return bytes;
}

}  // namespace ostrel
