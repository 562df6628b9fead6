// The fuzz targets check promises of the readers beyond the absence of
// crashes: a broken promise is reported and ends the run, which libFuzzer
// records as a crash with its input.
#pragma once

#include <cstdio>
#include <cstdlib>

namespace fuzz_support {

inline void require(bool condition, const char* what) {
    if (!condition) {
        std::fprintf(stderr, "property violated: %s\n", what);
        std::abort();
    }
}

}  // namespace fuzz_support
