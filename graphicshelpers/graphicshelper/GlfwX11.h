// GLFW's X11 accessors of a window, declared once: GLFW's own native header would also need the RandR headers, which
// nothing here uses. It brings Xlib's headers, whose short macros (None, Bool, Status) clash with others: include it
// after every other header.
#pragma once

#include <X11/Xlib.h>

struct GLFWwindow;

extern "C" {
Display* glfwGetX11Display(void);
Window glfwGetX11Window(GLFWwindow* window);
}
