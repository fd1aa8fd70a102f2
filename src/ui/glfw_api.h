// GLFW, loaded when the window is made and let go when it goes (Linux).
//
// The window is all that needs GLFW, and through it X11 and the GL stack;
// linked, they would be mapped into the console mode and kept by a client
// that sits in the tray for days. So on Linux the program defines the GLFW
// functions it and ImGui's GLFW backend call, each a forwarder into one
// table filled by Load; Unload (after glfwTerminate) lets the library, and
// the X and GL libraries it brought, go again. The Windows build links its
// own static GLFW: there both do nothing.
#pragma once

#include <string>

namespace ui::glfwapi {

// Loads GLFW once until Unload; false, with the reason in *why, when it
// cannot be loaded. UI thread.
bool Load(std::string* why = nullptr);
// Lets go of GLFW; call only after glfwTerminate. UI thread.
void Unload();

}  // namespace ui::glfwapi
