/*
 * Reads a PNG file through libpng's simplified interface into a single RGBA layer and stretches
 * such a picture over the layers of a frame by nearest texel.
 */
#include "tools/clientlite/PngImage.h"

#include <cstring>
#include <png.h>

namespace clientlite {

bool LoadPng(const std::string& path, LayeredImage& picture, std::string& error) {
    png_image image;
    std::memset(&image, 0, sizeof image);
    // libpng refuses the structure unless the version is set and the rest starts out zeroed.
    image.version = PNG_IMAGE_VERSION;
    if (png_image_begin_read_from_file(&image, path.c_str()) == 0) {
        error = "cannot read the PNG image '" + path + "': " + image.message;
        return false;
    }
    // Tested before Resize, so the sizes in a file's header cannot ask for more than 16384 x 16384
    // x 4 bytes, which is 1 GiB.
    if (image.width == 0 || image.height == 0 || image.width > kMaxPictureSide || image.height > kMaxPictureSide) {
        error = "the PNG image '" + path + "' is " + std::to_string(image.width) + " x " +
                std::to_string(image.height) + " texels; 1 to " + std::to_string(kMaxPictureSide) +
                " on each side are taken";
        png_image_free(&image);
        return false;
    }
    // libpng converts grey, palette and 16-bit images to this format, so four bytes per texel hold
    // for whatever the file contains.
    image.format = PNG_FORMAT_RGBA;
    picture.Resize(image.width, image.height, 1, 4);
    if (png_image_finish_read(&image, nullptr, picture.bytes.data(), 0, nullptr) == 0) {
        error = "cannot read the PNG image '" + path + "': " + image.message;
        png_image_free(&image);
        picture.Resize(0, 0, 0, 4);
        return false;
    }
    return true;
}

void FitPicture(const LayeredImage& picture, LayeredImage& frame) {
    // An empty picture or another texel size leaves the frame unchanged.
    if (picture.width == 0 || picture.height == 0 || picture.bytesPerTexel != 4 || frame.bytesPerTexel != 4)
        return;
    for (uint32_t layer = 0; layer < frame.layers; ++layer) {
        uint8_t* out = frame.Layer(layer);
        for (uint32_t y = 0; y < frame.height; ++y) {
            // The product is formed in 64 bits so that it cannot overflow, and the result stays
            // below the picture's height. Scaling 2 rows to 4 takes source rows 0, 0, 1, 1.
            const uint32_t sourceY = static_cast<uint32_t>(uint64_t{y} * picture.height / frame.height);
            const uint8_t* sourceRow = picture.Layer(0) + size_t{sourceY} * picture.width * 4;
            uint8_t* row = out + size_t{y} * frame.width * 4;
            for (uint32_t x = 0; x < frame.width; ++x) {
                const uint32_t sourceX = static_cast<uint32_t>(uint64_t{x} * picture.width / frame.width);
                std::memcpy(row + size_t{x} * 4, sourceRow + size_t{sourceX} * 4, 4);
            }
        }
    }
}

}  // namespace clientlite
