/*
 * Joins the expanded service folder and a file name in the caller's buffer; either step can fail.
 */
#include "service/service_folder.h"

#include "platform/wide.h"

namespace qvx {

bool ServiceLibraryPath(const QvxChar* fileName, QvxChar* path) {
    path[0] = 0;
    uint32_t needed = ExpandEnvironmentStrings(u"%ProgramFiles%\\TAVON\\Sorvent\\", path, kMaxPath);
    return needed <= kMaxPath && WideAppend(path, kMaxPath, fileName);
}

}  // namespace qvx
