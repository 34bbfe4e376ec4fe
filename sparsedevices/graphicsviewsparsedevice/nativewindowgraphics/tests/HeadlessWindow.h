// A headless context that stands for the device window's (current on the test's thread), wrapped in a render device
// context as the application wraps its window's, and the context that shares its objects for the graphics view
// device's thread.
#pragma once

#include <memory>

#include <gtest/gtest.h>

#include "graphicsdriverinterface/gl/GLRenderDevice.h"
#include "graphicshelpers/glutils/EglContext.h"

namespace windowtest {

struct HeadlessWindow {
    // Leaves the window's context current on the calling thread.
    void Open() {
        window = qv::EglContext::CreateHeadless();
        ASSERT_NE(window, nullptr) << "no headless OpenGL context";
        ASSERT_TRUE(window->MakeCurrent());
        renderDevice = qv::graphics::DriverInterface::CreateGLRenderDevice();
        windowContext = renderDevice->CreateRenderDeviceContextFromNative(nullptr);
        ASSERT_NE(windowContext, nullptr);
        deviceContext = windowContext->CreateSharedContext();
        ASSERT_NE(deviceContext, nullptr);
        ASSERT_TRUE(window->MakeCurrent());
    }

    std::unique_ptr<qv::EglContext> window;
    std::shared_ptr<qv::graphics::DriverInterface::GLRenderDevice> renderDevice;
    std::shared_ptr<qv::graphics::DriverInterface::RenderDeviceContext> windowContext;
    std::shared_ptr<qv::graphics::DriverInterface::RenderDeviceContext> deviceContext;
};

}  // namespace windowtest
