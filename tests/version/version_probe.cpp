// Small modules whose own file the version report looks at: one with a file version, one without,
// and one whose version section is damaged.
#include "platform/version.h"

#if defined(PROBE_VERSIONED)
QVX_DEFINE_FILE_VERSION(2, 7, 1, 30);
#elif defined(PROBE_DAMAGED)
extern "C" __attribute__((used, section(".qvx_version"), visibility("hidden")))
const qvx::FileVersionRecord qvxFileVersionRecord = {{'N', 'O', 'T', 'V', 'E', 'R', 'S', 0}, {9, 9, 9, 9}};
#endif

extern "C" __attribute__((visibility("default"))) int PROBE_ANCHOR() {
    return 1;
}
