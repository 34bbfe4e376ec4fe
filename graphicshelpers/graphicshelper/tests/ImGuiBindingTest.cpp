// Dear ImGui's GLFW + OpenGL 3 binding, built against our loader, draws over the eye views.
#include <imgui.h>
#include <imgui_impl_glfw.h>
#include <imgui_impl_opengl3.h>
#include <vector>

#include <glad/gl.h>

#include <GLFW/glfw3.h>
#include <gtest/gtest.h>

#include "graphicshelpers/graphicshelper/testing/WindowTestSupport.h"

namespace {

using qvtest::WindowTest;

class ImGuiBindingTest : public WindowTest {};

// Pixels of the window rectangle (x, y from the top-left) that are not black.
int LitPixels(int x, int y, int width, int height, int framebufferHeight) {
    std::vector<uint8_t> pixels(static_cast<size_t>(width) * height * 4);
    glPixelStorei(GL_PACK_ALIGNMENT, 1);
    glReadPixels(x, framebufferHeight - y - height, width, height, GL_RGBA, GL_UNSIGNED_BYTE, pixels.data());
    int lit = 0;
    for (size_t i = 0; i < pixels.size(); i += 4) {
        lit += (pixels[i] | pixels[i + 1] | pixels[i + 2]) != 0;
    }
    return lit;
}

TEST_F(ImGuiBindingTest, OverlayWindowDrawsOverTheEyeViews) {
    ASSERT_TRUE(InitWindow());
    IMGUI_CHECKVERSION();
    ImGui::CreateContext();
    ImGui::GetIO().IniFilename = nullptr;
    ASSERT_TRUE(ImGui_ImplGlfw_InitForOpenGL(render_.GetWindow(), false));
    ASSERT_TRUE(ImGui_ImplOpenGL3_Init("#version 410"));
    ASSERT_TRUE(ImGui_ImplOpenGL3_CreateDeviceObjects());

    int overlayLit = 0;
    int elsewhereLit = -1;
    render_.PostDrawCallbacks().push_back([&] {
        ImGui_ImplOpenGL3_NewFrame();
        ImGui_ImplGlfw_NewFrame();
        ImGui::NewFrame();
        ImGui::SetNextWindowPos(ImVec2(0, 0), ImGuiCond_Once);
        bool open = true;
        ImGui::Begin("##overlay", &open, ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoResize);
        ImGui::SetWindowSize(ImVec2(0, 0));
        ImGui::Text("Headpose");
        ImGui::End();
        ImGui::Render();
        ImGui_ImplOpenGL3_RenderDrawData(ImGui::GetDrawData());
        overlayLit = LitPixels(0, 0, 60, 20, render_.GetFramebufferHeight());
        elsewhereLit = LitPixels(600, 300, 60, 20, render_.GetFramebufferHeight());
    });
    // A window fitted to its content is measured on its first frame and shown from the next.
    for (int frame = 0; frame < 3; ++frame) {
        render_.PollEvents();
    }
    EXPECT_GT(overlayLit, 0);
    EXPECT_EQ(elsewhereLit, 0);
    EXPECT_EQ(glGetError(), static_cast<GLenum>(GL_NO_ERROR));

    render_.PostDrawCallbacks().clear();
    ImGui_ImplOpenGL3_Shutdown();
    ImGui_ImplGlfw_Shutdown();
    ImGui::DestroyContext();
}

}  // namespace
