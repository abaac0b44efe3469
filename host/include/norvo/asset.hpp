#pragma once
// Absolute paths of the host's folders. Any thread, after the host has started; results are owned
// by the caller.
#include <string>

namespace norvo::plugin {
struct Plugin;
}

namespace norvo::asset {

// Any thread. A file in the user folder ($NORVO_USER_DIR, else ~/.config/norvo).
std::string user(const std::string& filename);

// Any thread. A file in the plug-in's own folder.
std::string plugin(plugin::Plugin* plugin, const std::string& filename);

// Any thread. A file in the host's folder (its artwork and fonts).
std::string system(const std::string& filename);

} // namespace norvo::asset
