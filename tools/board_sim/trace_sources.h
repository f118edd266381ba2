// Source places of the trace: for each hardware access the shipped images made, the function
// and source line that made it and its caller, read from the images' symbol files.
#pragma once

#include <string>

#include "boot_report.h"
#include "image_backend.h"

namespace board_sim {

// Fills Source and Caller of every access in report.Trace that the images made, and
// report.TraceSourcesMissing when some cannot be named. Call while the images are loaded.
void AttributeTrace(boot::ImageBackend &images, const std::string &imageDir, BootReport &report);

} // namespace board_sim
