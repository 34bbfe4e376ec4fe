// Which renderers the window presents through X shared memory: those that draw on the CPU, whose frames are in
// memory already; a GPU's read-back would cost more than the swap.
#include <string>

#include <gtest/gtest.h>

#include "graphicshelpers/graphicshelper/X11ShmPresenter.h"

namespace {

TEST(X11ShmPresenterChoiceTest, OnlySoftwareRenderersPresentThroughSharedMemory) {
    struct Case {
        const char* renderer;
        bool software;
    };
    const Case cases[] = {
        {"llvmpipe (LLVM 15.0.6, 256 bits)", true},
        {"Gallium 0.4 on llvmpipe (LLVM 3.4, 128 bits)", true},
        {"zink (llvmpipe (LLVM 15.0.6, 256 bits))", true},
        {"softpipe", true},
        {"Mesa DRI swrast", true},
        {"Software Rasterizer", true},
        {"LLVMPIPE (LLVM 15.0.6, 256 BITS)", true},
        // GPUs, also those whose name mentions LLVM (the shader compiler) or Mesa.
        {"AMD Radeon RX 6800 XT (navi21, LLVM 15.0.6, DRM 3.49, 6.1.0-18-amd64)", false},
        {"Mesa Intel(R) UHD Graphics 620 (KBL GT2)", false},
        {"NVIDIA GeForce RTX 3080/PCIe/SSE2", false},
        {"virgl (AMD Radeon RX 6800 XT)", false},
        {"D3D12 (Intel(R) UHD Graphics 620)", false},
        // A context that names no renderer swaps, as it always could.
        {"", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(qv::X11ShmPresenter::IsSoftwareRenderer(c.renderer), c.software) << '"' << c.renderer << '"';
    }
}

}  // namespace
