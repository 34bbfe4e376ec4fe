#include "resourcesharingservice/resourcesharingservicelib/testing/ImageFiles.h"

#include "shared/utils/Process.h"

namespace qvtest {

std::string ReadImageRgba(const std::string& path) {
    // A TGA file stores its rows bottom up and says so; ImageMagick keeps that as the image's orientation until it is
    // asked to apply it.
    ProcessResult result =
        ProcessFactory({"convert", path, "-auto-orient", "-depth", "8", "rgba:-"}).CaptureOutput().Run();
    EXPECT_EQ(result.status, ProcessStatus::Exited);
    EXPECT_EQ(result.code, 0) << result.stderrText;
    return result.stdoutText;
}

::testing::AssertionResult SameImage(const std::string& read, const std::string& expected) {
    if (read == expected) {
        return ::testing::AssertionSuccess();
    }
    size_t at = 0;
    while (at < read.size() && at < expected.size() && read[at] == expected[at]) {
        ++at;
    }
    return ::testing::AssertionFailure() << "read " << read.size() << " bytes, expected " << expected.size()
                                         << ", first difference at byte " << at;
}

}  // namespace qvtest
