// Image files as another program sees them: ImageMagick reads them back for comparison with what was written.
#pragma once

#include <string>

#include <gtest/gtest.h>

namespace qvtest {

// The image's RGBA pixels (8 bits each) as a viewer shows them, rows top first, read by ImageMagick; empty after a
// test failure when it cannot read the file.
std::string ReadImageRgba(const std::string& path);

// Equal pixel strings, or where they first differ (pixels are too long to print).
::testing::AssertionResult SameImage(const std::string& read, const std::string& expected);

}  // namespace qvtest
