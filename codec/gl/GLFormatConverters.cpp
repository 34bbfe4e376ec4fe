/*
 * Describes each conversion as a constant plan and hands it to FormatConverterGPU::RunPlan, which
 * checks the planes, binds the inputs and draws the passes in order. A converter class must stay
 * with one shader: InitGfx compiles the program once, and a different source would go unnoticed
 * until ReleaseGfx.
 */
#include "codec/gl/GLFormatConverters.h"

namespace qv::codec {

namespace {

constexpr const char* kYFailure = "Failed to sample for Y plane";
constexpr const char* kUFailure = "Failed to sample for U plane";
constexpr const char* kVFailure = "Failed to sample for V plane";

// Here the uniform value equals the target plane: the third pass sets 2, which selects the V row,
// and draws into plane 2.
const std::vector<GLConversionPlan::Pass> kI420Passes = {{0, 0, kYFailure}, {1, 1, kUFailure}, {2, 2, kVFailure}};
// The second pass fills U and V together, so a failure there is reported under the U message.
const std::vector<GLConversionPlan::Pass> kNV12Passes = {{0, 0, kYFailure}, {1, 1, kUFailure}};
// The 0 uniform value is ignored, since the plans using this pass name no pass uniform.
const std::vector<GLConversionPlan::Pass> kRgbaPass = {{0, 0, nullptr}};

}  // namespace

bool FormatConverterI420ToRGBAGPU::Convert(const ImageBuffer& source, ImageBuffer& target) {
    // Built on the first call. Sampler names must match the shader's: OpenGL silently ignores a
    // uniform it can't find.
    static const GLConversionPlan plan{"FormatConverterI420ToRGBAGPU",
                                       kI420ToRGBAFrag,
                                       {{"i420Y_tex", 0}, {"i420U_tex", 1}, {"i420V_tex", 2}},
                                       nullptr,
                                       kRgbaPass};
    return RunPlan(plan, source, target);
}

bool FormatConverterNV12ToRGBAGPU::Convert(const ImageBuffer& source, ImageBuffer& target) {
    static const GLConversionPlan plan{
        "FormatConverterNV12ToRGBAGPU", kNV12ToRGBAFrag, {{"i420Y_tex", 0}, {"i420UV_tex", 1}}, nullptr, kRgbaPass};
    return RunPlan(plan, source, target);
}

bool FormatConverterRGBAToI420GPU::Convert(const ImageBuffer& source, ImageBuffer& target) {
    static const GLConversionPlan plan{
        "FormatConverterRGBAToI420GPU", kRGBAToI420Frag, {{"rgba_tex", 0}}, "convert_mat_index", kI420Passes};
    return RunPlan(plan, source, target);
}

bool FormatConverterRGBAToNV12GPU::Convert(const ImageBuffer& source, ImageBuffer& target) {
    static const GLConversionPlan plan{
        "FormatConverterRGBAToNV12GPU", kRGBAToNV12Frag, {{"rgba_tex", 0}}, "convert_mat_index", kNV12Passes};
    return RunPlan(plan, source, target);
}

bool FormatConverterDEPTHToI420GPU::Convert(const ImageBuffer& source, ImageBuffer& target) {
    // Despite its name, is_uv isn't a flag: it takes 0, 1 and 2 here, as convert_mat_index does.
    static const GLConversionPlan plan{
        "FormatConverterDEPTHToI420GPU", kDEPTHToI420Frag, {{"depth_tex", 0}}, "is_uv", kI420Passes};
    return RunPlan(plan, source, target);
}

bool FormatConverterDEPTHToNV12GPU::Convert(const ImageBuffer& source, ImageBuffer& target) {
    static const GLConversionPlan plan{
        "FormatConverterDEPTHToNV12GPU", kDEPTHToNV12Frag, {{"depth_tex", 0}}, "is_uv", kNV12Passes};
    return RunPlan(plan, source, target);
}

}  // namespace qv::codec
