// Included first into every test of the Windows build (see qvx_test): the few POSIX calls that
// the tests make for their own set-up, in the C runtime's terms. The library and the companions
// never see this file.
#pragma once

#if defined(_WIN32)
#include <direct.h>
#include <stdlib.h>
#include <string.h>

#ifdef __cplusplus
extern "C++" {
inline int setenv(const char* name, const char* value, int overwrite) {
    if (!overwrite && getenv(name) != nullptr)
        return 0;
    // _putenv_s updates the system's environment block too, which the platform layer reads.
    return _putenv_s(name, value) == 0 ? 0 : -1;
}
inline int unsetenv(const char* name) {
    return _putenv_s(name, "") == 0 ? 0 : -1;
}
// Replaces the XXXXXX at the end of pattern and makes the folder.
inline char* mkdtemp(char* pattern) {
    size_t length = strlen(pattern);
    if (length < 6 || _mktemp_s(pattern, length + 1) != 0 || _mkdir(pattern) != 0)
        return nullptr;
    return pattern;
}
}
#endif

// The emulator is a Unix process that no signal reaches from here: EmulatorProcess::Terminate
// asks it to quit, whatever the number.
#ifndef SIGKILL
#define SIGKILL 9
#endif
#endif
