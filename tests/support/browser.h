// Headless Chromium for checks of the landing page as a browser renders it.
#pragma once

#include <string>

#include "tests/support/process.h"

namespace tunnelsmith::testing {

// Whether Debian's chromium is installed (/usr/bin/chromium).
bool HaveChromium();

// Loads `url`, lets its scripts run for `virtual_ms` of virtual time (timers fire as if that much
// time had passed), and returns the DOM as serialized HTML in `out`. Each call uses a fresh
// profile and no network beyond the URL.
ProcessResult DumpDom(const std::string& url, int virtual_ms = 5000);

// Saves a PNG of `url` at the given window size to `png_path`.
ProcessResult Screenshot(const std::string& url, const std::string& png_path, int width,
                         int height);

}  // namespace tunnelsmith::testing
