// Pictures for the client stand-in: a PNG file read with libpng and fitted to the frame.
#pragma once

#include <string>

#include "tools/clientlite/FramePattern.h"

namespace clientlite {

// Larger pictures are refused before their pixels are read.
constexpr uint32_t kMaxPictureSide = 16384;

// Reads a PNG file as one layer of RGBA8 texels, rows top first. False with the reason in `error`.
bool LoadPng(const std::string& path, LayeredImage& picture, std::string& error);

// Fills every layer of `frame` (already sized) with the picture scaled to it (nearest texel).
void FitPicture(const LayeredImage& picture, LayeredImage& frame);

}  // namespace clientlite
