#pragma once
// Checks of the thread that calls an entry point of the module: the host's own mechanism (on in
// every build but a release one), with the conditions that the module knows.
#include <norvo/thread_checks.hpp>

#define SCRIBLET_EXPECT_THREAD(condition, entry) NORVO_EXPECT_THREAD(condition, entry)
