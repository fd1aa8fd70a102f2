// The GLFW functions the window and ImGui's GLFW backend call, each a
// forwarder into a table that Load fills from libglfw and Unload empties
// (see glfw_api.h). A call while the table is empty does nothing and
// answers nothing (0, null): only glfwSetErrorCallback is ever made so,
// before glfwInit.
#include <GLFW/glfw3.h>

#include <atomic>

#include "platform/platform.h"
#include "ui/glfw_api.h"

namespace {

// The one list of forwarded functions, expanded three times: into the table's slots, Load's
// lookups and the forwarders, so the three cannot drift apart. Each entry gives the return type,
// the name, the parenthesised parameters and the parenthesised arguments passed on. A new GLFW
// call needs one new entry here, with the types glfw3.h declares; a forwarder that differs from
// the header's declaration does not compile.
#define ROZ_GLFW_FUNCTIONS(X)                                                                                     \
  X(int, glfwInit, (void), ())                                                                                    \
  X(void, glfwTerminate, (void), ())                                                                              \
  X(GLFWerrorfun, glfwSetErrorCallback, (GLFWerrorfun f), (f))                                                    \
  X(void, glfwWindowHint, (int h, int v), (h, v))                                                                 \
  X(void, glfwWindowHintString, (int h, const char* v), (h, v))                                                   \
  X(GLFWwindow*, glfwCreateWindow, (int w, int h, const char* t, GLFWmonitor* m, GLFWwindow* s), (w, h, t, m, s)) \
  X(void, glfwDestroyWindow, (GLFWwindow * w), (w))                                                               \
  X(void, glfwMakeContextCurrent, (GLFWwindow * w), (w))                                                          \
  X(GLFWglproc, glfwGetProcAddress, (const char* n), (n))                                                         \
  X(void, glfwSwapInterval, (int i), (i))                                                                         \
  X(void, glfwSwapBuffers, (GLFWwindow * w), (w))                                                                 \
  X(void, glfwPollEvents, (void), ())                                                                             \
  X(void, glfwWaitEvents, (void), ())                                                                             \
  X(void, glfwWaitEventsTimeout, (double t), (t))                                                                 \
  X(void, glfwPostEmptyEvent, (void), ())                                                                         \
  X(double, glfwGetTime, (void), ())                                                                              \
  X(void, glfwShowWindow, (GLFWwindow * w), (w))                                                                  \
  X(void, glfwHideWindow, (GLFWwindow * w), (w))                                                                  \
  X(void, glfwFocusWindow, (GLFWwindow * w), (w))                                                                 \
  X(void, glfwIconifyWindow, (GLFWwindow * w), (w))                                                               \
  X(void, glfwRestoreWindow, (GLFWwindow * w), (w))                                                               \
  X(int, glfwGetWindowAttrib, (GLFWwindow * w, int a), (w, a))                                                    \
  X(void, glfwGetWindowSize, (GLFWwindow * w, int* x, int* y), (w, x, y))                                         \
  X(void, glfwGetWindowPos, (GLFWwindow * w, int* x, int* y), (w, x, y))                                          \
  X(void, glfwGetFramebufferSize, (GLFWwindow * w, int* x, int* y), (w, x, y))                                    \
  X(void, glfwGetWindowContentScale, (GLFWwindow * w, float* x, float* y), (w, x, y))                             \
  X(void, glfwSetWindowSizeLimits, (GLFWwindow * w, int a, int b, int c, int d), (w, a, b, c, d))                 \
  X(void, glfwSetWindowSize, (GLFWwindow * w, int x, int y), (w, x, y))                                           \
  X(void, glfwSetWindowIcon, (GLFWwindow * w, int n, const GLFWimage* i), (w, n, i))                              \
  X(void, glfwSetWindowUserPointer, (GLFWwindow * w, void* p), (w, p))                                            \
  X(void*, glfwGetWindowUserPointer, (GLFWwindow * w), (w))                                                       \
  X(void, glfwSetWindowShouldClose, (GLFWwindow * w, int v), (w, v))                                              \
  X(GLFWwindowclosefun, glfwSetWindowCloseCallback, (GLFWwindow * w, GLFWwindowclosefun f), (w, f))               \
  X(GLFWwindowcontentscalefun, glfwSetWindowContentScaleCallback, (GLFWwindow * w, GLFWwindowcontentscalefun f),  \
    (w, f))                                                                                                       \
  X(GLFWwindowfocusfun, glfwSetWindowFocusCallback, (GLFWwindow * w, GLFWwindowfocusfun f), (w, f))               \
  X(GLFWcursorenterfun, glfwSetCursorEnterCallback, (GLFWwindow * w, GLFWcursorenterfun f), (w, f))               \
  X(GLFWmousebuttonfun, glfwSetMouseButtonCallback, (GLFWwindow * w, GLFWmousebuttonfun f), (w, f))               \
  X(GLFWscrollfun, glfwSetScrollCallback, (GLFWwindow * w, GLFWscrollfun f), (w, f))                              \
  X(GLFWkeyfun, glfwSetKeyCallback, (GLFWwindow * w, GLFWkeyfun f), (w, f))                                       \
  X(GLFWcharfun, glfwSetCharCallback, (GLFWwindow * w, GLFWcharfun f), (w, f))                                    \
  X(GLFWmonitorfun, glfwSetMonitorCallback, (GLFWmonitorfun f), (f))                                              \
  X(int, glfwGetInputMode, (GLFWwindow * w, int m), (w, m))                                                       \
  X(void, glfwSetInputMode, (GLFWwindow * w, int m, int v), (w, m, v))                                            \
  X(int, glfwGetMouseButton, (GLFWwindow * w, int b), (w, b))                                                     \
  X(void, glfwGetCursorPos, (GLFWwindow * w, double* x, double* y), (w, x, y))                                    \
  X(void, glfwSetCursorPos, (GLFWwindow * w, double x, double y), (w, x, y))                                      \
  X(GLFWcursor*, glfwCreateStandardCursor, (int s), (s))                                                          \
  X(void, glfwDestroyCursor, (GLFWcursor * c), (c))                                                               \
  X(void, glfwSetCursor, (GLFWwindow * w, GLFWcursor * c), (w, c))                                                \
  X(const char*, glfwGetClipboardString, (GLFWwindow * w), (w))                                                   \
  X(void, glfwSetClipboardString, (GLFWwindow * w, const char* s), (w, s))                                        \
  X(const float*, glfwGetJoystickAxes, (int j, int* n), (j, n))                                                   \
  X(const unsigned char*, glfwGetJoystickButtons, (int j, int* n), (j, n))

// Holds the library's handle and one function pointer for each entry of the list, each named after
// the function it points to.
struct GlfwApi {
  void* library = nullptr;
// The slot takes its type from the declaration in glfw3.h, not from the list's own columns. The
// leading :: names the global function, since the member being declared has the same name;
// decltype only looks at the type and calls nothing.
#define ROZ_GLFW_SLOT(ret, name, params, args) decltype(&::name) name = nullptr;
  ROZ_GLFW_FUNCTIONS(ROZ_GLFW_SLOT)
#undef ROZ_GLFW_SLOT
};

// Written by Load and Unload only while gLoaded is null. The forwarders reach it through gLoaded
// alone, so a half-filled table is not seen by them.
GlfwApi gTable;
// The table while loaded; null before Load and after Unload.
std::atomic<const GlfwApi*> gLoaded{nullptr};

template <typename T>
T nothing() {
  return T();
}
// For functions that return nothing. A void function may return a void expression, which lets one
// forwarder body serve every entry of the list.
template <>
void nothing<void>() {}

}  // namespace

namespace ui::glfwapi {

// All or nothing: either every listed function is found and the table is published, or the library
// is closed again and gLoaded stays null, so a later call can try afresh. When the table is
// already loaded it returns at once and leaves *why alone.
bool Load(std::string* why) {
  if (gLoaded.load()) return true;
  auto lib = platform::OpenSharedLibrary("libglfw.so.3");
  if (!lib.ok()) {
    if (why) *why = lib.error();
    return false;
  }
  // Starts from empty slots, because an attempt that failed may have left pointers into a library
  // that has since been closed.
  gTable = GlfwApi{};
  gTable.library = *lib;
  std::string missing;
// For glfwInit this looks up the string "glfwInit" and fills gTable.glfwInit. The same string
// collects what is missing across the whole list, and is judged once after the last lookup.
#define ROZ_GLFW_FIND(ret, name, params, args) platform::FindSharedLibraryFunction(*lib, #name, gTable.name, missing);
  ROZ_GLFW_FUNCTIONS(ROZ_GLFW_FIND)
#undef ROZ_GLFW_FIND
  if (!missing.empty()) {
    // One absent function is enough to refuse the library: the forwarders test only the table's
    // pointer, not the single slot, and would call through null.
    if (why) *why = "libglfw.so.3 lacks " + missing;
    platform::CloseSharedLibrary(*lib);
    return false;
  }
  // Published last, so a thread that reads a non-null pointer here also sees the filled slots.
  gLoaded = &gTable;
  return true;
}

// The exchange lets only a call that finds a loaded table go on; a second Unload, or one without a
// successful Load, returns without closing anything. The pointer goes to null before the library
// is closed, so calls that start afterwards answer nothing instead of jumping into unmapped code.
void Unload() {
  if (!gLoaded.exchange(nullptr)) return;
  platform::CloseSharedLibrary(gTable.library);
  gTable = GlfwApi{};
  // ImGui's OpenGL3 backend opens libGL.so.1 at each init and means to close
  // it at exit only; its reference is given back with GLFW's, or libGL and
  // Mesa's driver under it (tens of megabytes) would stay in the tray.
  platform::DropSharedLibraryReference("libGL.so.1");
}

}  // namespace ui::glfwapi

extern "C" {

// Defines the GLFW function itself. The pointer is read once into table_, so the null test and the
// call use the same value. Since args brings its own parentheses, glfwSwapInterval ends in "return
// table_->glfwSwapInterval (i);", and glfwGetTime without a table returns nothing<double>(), which
// is 0.0.
#define ROZ_GLFW_FORWARD(ret, name, params, args) \
  ret name params {                               \
    const GlfwApi* table_ = gLoaded.load();       \
    if (!table_) return nothing<ret>();           \
    return table_->name args;                     \
  }
// Expanded at global scope with C linkage, so the definitions carry the plain names that callers
// compiled against glfw3.h link to.
ROZ_GLFW_FUNCTIONS(ROZ_GLFW_FORWARD)
#undef ROZ_GLFW_FORWARD

}  // extern "C"
