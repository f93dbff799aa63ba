// The one header users of the logging library include.
#pragma once

#include "clock.hpp"    // IWYU pragma: export
#include "config.hpp"   // IWYU pragma: export
#include "entry.hpp"    // IWYU pragma: export
#include "errors.hpp"   // IWYU pragma: export
#include "sink.hpp"     // IWYU pragma: export
