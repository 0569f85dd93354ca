// `quorvex print`: a print file as an asynchronous job, with its progress as the device confirms
// each page.
#pragma once

#include <cstdint>
#include <string>

#include "quorvex/quorvex.h"

enum class ProgressStyle { kBar, kLines, kJson };

// Runs one job on an open, locked handle: starts it, sends the data page by page (a page ends
// with ETB, 17h), ends it and waits until the device has confirmed the whole job. Progress goes
// to standard output in the given style. True only once the device confirmed the last page.
bool PrintAsJob(QvxHandle handle, uint32_t jobId, const std::string& data, ProgressStyle style,
                uint32_t timeoutMs);
