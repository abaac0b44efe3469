#pragma once
// Everything a plug-in uses of the host.
#include <norvo/asset.hpp>
#include <norvo/engine.hpp>
#include <norvo/logger.hpp>
#include <norvo/math.hpp>
#include <norvo/plugin.hpp>
#include <norvo/string.hpp>
#include <norvo/ui/app.hpp>
#include <norvo/ui/componentlibrary.hpp>
#include <norvo/ui/event.hpp>
#include <norvo/ui/helpers.hpp>
#include <norvo/ui/menu.hpp>
#include <norvo/ui/nanovg.h>
#include <norvo/ui/pickbox.h>
#include <norvo/ui/widget.hpp>
#include <norvo/ui/window.hpp>
