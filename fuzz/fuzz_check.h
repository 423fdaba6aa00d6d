// Expectations inside fuzz targets. A broken one names itself in the sanitizer's report stream
// (which libFuzzer keeps open when it closes a noisy target's output) and aborts, so libFuzzer
// stores the input as a crash.
#pragma once
#include <sanitizer/common_interface_defs.h>

#include <cstdlib>

#define FUZZ_STRINGIFY2(x) #x
#define FUZZ_STRINGIFY(x) FUZZ_STRINGIFY2(x)
#define FUZZ_CHECK(condition)                                                                  \
    do {                                                                                       \
        if (!(condition)) {                                                                    \
            __sanitizer_report_error_summary(__FILE__ ":" FUZZ_STRINGIFY(__LINE__) ": expected " #condition); \
            abort();                                                                           \
        }                                                                                      \
    } while (0)
