#pragma once
// Where glfwSetClipboardString puts text. User-interface thread only.

namespace norvo::host {

// Set by whoever creates the host's GLFW window: while true, clipboard calls with a non-null
// window go to GLFW's clipboard; otherwise the host keeps the text itself.
void setGlfwClipboardAvailable(bool available);

} // namespace norvo::host
