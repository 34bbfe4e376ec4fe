// The status overlay's input-controller panel: the selected controller's connection, pose, buttons, trigger and
// touches, applied to the input device from the main thread.
#include <imgui.h>
#include <map>
#include <memory>
#include <string>

#include <GLFW/glfw3.h>
#include <glm/vec3.hpp>

#include "graphicshelpers/graphicshelper/ViewportsRender.h"
#include "messaging/include/TransformDispatcher.h"
#include "sparsedevices/mockqvxsparsedevice/MockQVXSparseDeviceApplication.h"

namespace {

constexpr float kPanelIndent = 16.0f;
constexpr float kButtonHeight = 20.0f;
// A two-field slider splits the item width in two rather than three, so the Y label sits further
// right than one column: with a column width of 100 it is placed at 165.
constexpr float kTouchYLabelOffset = 1.65f;  // in column widths

// The controller buttons by name, drawn in name order, with their QVInputControllerButton values.
const std::map<std::string, int32_t>& ControllerButtons() {
    static const std::map<std::string, int32_t> buttons = {{"Move", 1}, {"App", 2}, {"Bumper", 3}, {"HomeTap", 4}};
    return buttons;
}

}  // namespace

// Edits are kept in controllerPanels_. Connection and buttons go to the device right here, while
// pose, trigger and touches wait for ApplyInputPanel, which DrawStatusOverlay calls next, even
// when this panel is collapsed.
void MockQVXSparseDeviceApplication::DrawInputPanel() {
    std::shared_ptr<InputSparseDevice> device = inputHost_.GetTypedDevice().lock();
    if (!device || !ImGui::CollapsingHeader("Input", ImGuiTreeNodeFlags_DefaultOpen)) {
        return;
    }
    ImGui::SliderInt("ControllerID", &selectedController_, 0, 1, "%.0f");
    // Any value other than 1 selects controller 0, which keeps the index inside the two-entry
    // controllerPanels_.
    const uint32_t controller = selectedController_ == 1 ? 1u : 0u;
    ControllerPanel& panel = controllerPanels_[controller];
    ImGui::Checkbox("Connected", &panel.connected);
    // Sent in every frame in which the panel is open, changed or not, and only for the selected
    // controller.
    device->SetInputControllerConnected(controller, panel.connected);
    ColumnLabels("X", "Y", "Z");
    // The text after ## is not displayed; it gives the control an ID apart from the head-pose
    // panel's Position.
    ImGui::DragFloat3("Position##Input", panel.position, 0.025f, -1000.0f, 1000.0f, "%.3f");
    ImGui::SliderFloat3("Orientation##Input", panel.orientation, -180.0f, 180.0f, "%.3f");
    ColumnLabels("Pitch", "Yaw", "Roll");

    ImGui::Indent(kPanelIndent);
    const float d = ColumnWidth();
    if (ImGui::CollapsingHeader("Buttons")) {
        GLFWwindow* window = windowRender_ ? windowRender_->GetWindow() : nullptr;
        // ImGui::Button reports a click only when the mouse is let go. Reading the mouse itself
        // lets a controller button stay pressed for as long as the mouse is held. Without a window
        // this is false, which releases the buttons.
        const bool mouseDown = window != nullptr && glfwGetMouseButton(window, GLFW_MOUSE_BUTTON_LEFT) == GLFW_PRESS;
        for (const auto& [name, value] : ControllerButtons()) {
            ImGui::Button(name.c_str(), ImVec2(d, kButtonHeight));
            // Moving off a button with the mouse still held does not release it; letting go of the
            // mouse releases all four.
            if (!mouseDown) {
                device->ReleaseButton(controller, value);
            } else if (ImGui::IsItemHovered()) {
                device->PressButton(controller, value);
            }
        }
    }
    if (ImGui::CollapsingHeader("Trigger")) {
        ImGui::Text("Normalized Value");
        ImGui::SliderFloat("TriggerValue", &panel.trigger, 0.0f, 1.0f, "%.3f");
    }
    if (ImGui::CollapsingHeader("Touch")) {
        // Chosen before the radio buttons below are drawn, so a newly picked index reaches these
        // sliders in the next frame.
        TouchRecord& touch = panel.touches[panel.touchIndex == 1 ? 1 : 0];
        ImGui::Text("X");
        ImGui::SameLine(d * kTouchYLabelOffset);
        ImGui::Text("Y");
        // SliderFloat2 needs two adjacent floats, so x and y pass through an array and are copied
        // back.
        float position[2] = {touch.x, touch.y};
        ImGui::SliderFloat2("TouchPosition##Input", position, -1.0f, 1.0f, "%.3f");
        touch.x = position[0];
        touch.y = position[1];
        ImGui::SliderFloat("Force", &touch.force, 0.0f, 1.0f, "%.3f");
        ImGui::RadioButton("Touch Index 0", &panel.touchIndex, 0);
        ImGui::SameLine();
        ImGui::RadioButton("Touch Index 1", &panel.touchIndex, 1);
    }
    ImGui::Unindent(kPanelIndent);
}

void MockQVXSparseDeviceApplication::ApplyInputPanel(int32_t selected) {
    std::shared_ptr<InputSparseDevice> device = inputHost_.GetTypedDevice().lock();
    if (!device) {
        return;
    }
    const uint32_t controller = selected == 1 ? 1u : 0u;
    ControllerPanel& panel = controllerPanels_[controller];
    // The stored pose is written on each call, edited or not, unlike the head-pose panel, which
    // writes only edited axes.
    if (std::shared_ptr<TransformDispatcher> dispatcher = device->GetTransformDispatcher(controller)) {
        dispatcher->SetPosition(panel.position[0], panel.position[1], panel.position[2]);
        dispatcher->SetOrientation(glm::vec3(panel.orientation[0], panel.orientation[1], panel.orientation[2]));
    }
    device->SetInputControllerTrigger(controller, panel.trigger);
    // A touch with force is moved in every frame, so that it is published in every pass; it ends once, when its
    // force returns to exactly 0.
    const uint32_t touchIndex = panel.touchIndex == 1 ? 1u : 0u;
    TouchRecord& touch = panel.touches[touchIndex];
    // As force goes 0, 0.4, 0.7, 0 over four frames, the calls are none, MoveTouch (active becomes
    // true), MoveTouch, EndTouch. Later frames at 0 send nothing.
    if (touch.active && touch.force == 0.0f) {
        device->EndTouch(controller, touchIndex);
        touch.active = false;
    } else if (touch.active) {
        device->MoveTouch(controller, touchIndex, touch.x, touch.y, touch.force);
    } else if (touch.force != 0.0f) {
        device->MoveTouch(controller, touchIndex, touch.x, touch.y, touch.force);
        touch.active = true;
    }
}
