/*
 * Reads the system clock for a record's time stamp and appends each finished record through a
 * descriptor that is opened and closed within the call.
 */
#include <fcntl.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>

#include "trace_file.h"

namespace tracesink {

std::string Timestamp() {
    timeval tv;
    gettimeofday(&tv, nullptr);
    tm parts;
    gmtime_r(&tv.tv_sec, &parts);
    char text[64];
    // tm counts years from 1900 and months from 0, so 124 and 0 print as 2024-01.
    snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", parts.tm_year + 1900, parts.tm_mon + 1,
             parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec, int(tv.tv_usec / 1000));
    return text;
}

bool AppendRecord(const std::string& path, const std::string& record) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0)
        return false;
    ssize_t written = write(fd, record.data(), record.size());
    close(fd);
    // A short write counts as failure, though the part already written stays in the file.
    return written == ssize_t(record.size());
}

}  // namespace tracesink
