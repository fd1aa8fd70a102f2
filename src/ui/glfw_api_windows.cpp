#include "ui/glfw_api.h"

namespace ui::glfwapi {

// Linked statically: always there.
bool Load(std::string*) { return true; }
void Unload() {}

}  // namespace ui::glfwapi
