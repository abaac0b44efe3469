#include "Settings.hpp"

// Placeholder until the settings file lands.
void settingsLoad() {}
