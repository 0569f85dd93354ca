/*
 * Reads a version record out of a 64-bit ELF file in the size, fetch, query order of the Win32
 * calls. The size and fetch calls each open and parse the file anew through one section reader, so
 * no state is kept between them. The query works on the fetched bytes alone, and it is the step
 * that checks the record's magic.
 */
#include "platform/version.h"

#include <elf.h>

#include <cstring>
#include <fstream>
#include <new>
#include <vector>

#include "platform/wide.h"

namespace qvx {
namespace {

// Finds the ".qvx_version" section of a 64-bit ELF file and reads its bytes.
bool ReadVersionSection(const QvxChar* path, std::vector<char>* bytes) {
    if (path == nullptr)
        return false;
    std::ifstream file(WideToUtf8(path), std::ios::binary);
    if (!file)
        return false;
    Elf64_Ehdr header;
    if (!file.read(reinterpret_cast<char*>(&header), sizeof header))
        return false;
    // The section headers are read as an array of Elf64_Shdr, so the entry size must match
    // exactly. The name table's index must lie below the section count because it indexes that
    // array.
    if (std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 || header.e_ident[EI_CLASS] != ELFCLASS64 ||
        header.e_shentsize != sizeof(Elf64_Shdr) || header.e_shnum == 0 ||
        header.e_shstrndx >= header.e_shnum)
        return false;
    std::vector<Elf64_Shdr> sections(header.e_shnum);
    file.seekg(std::streamoff(header.e_shoff));
    if (!file.read(reinterpret_cast<char*>(sections.data()),
                   std::streamsize(sections.size() * sizeof(Elf64_Shdr))))
        return false;
    const Elf64_Shdr& names = sections[header.e_shstrndx];
    // The size comes from the file and sets the allocation below, so more than 16 MiB is refused.
    if (names.sh_size > (1u << 24))
        return false;
    // The extra zero byte ends a last name that the file leaves unterminated, so strcmp stays
    // inside the table.
    std::vector<char> table(names.sh_size + 1, 0);
    file.seekg(std::streamoff(names.sh_offset));
    if (!file.read(table.data(), std::streamsize(names.sh_size)))
        return false;
    for (const Elf64_Shdr& s : sections) {
        if (s.sh_name >= names.sh_size || std::strcmp(&table[s.sh_name], ".qvx_version") != 0)
            continue;
        if (s.sh_size != sizeof(FileVersionRecord))
            return false;
        bytes->resize(s.sh_size);
        file.seekg(std::streamoff(s.sh_offset));
        return bool(file.read(bytes->data(), std::streamsize(s.sh_size)));
    }
    return false;
}

}  // namespace

uint32_t GetFileVersionInfoSize(const QvxChar* path) {
    try {
        std::vector<char> bytes;
        return ReadVersionSection(path, &bytes) ? uint32_t(bytes.size()) : 0;
    } catch (const std::bad_alloc&) {
        return 0;
    }
}

bool GetFileVersionInfo(const QvxChar* path, uint32_t size, void* buffer) {
    try {
        std::vector<char> bytes;
        // A buffer that is too small gets nothing, not a cut record.
        if (buffer == nullptr || !ReadVersionSection(path, &bytes) || size < bytes.size())
            return false;
        std::memcpy(buffer, bytes.data(), bytes.size());
        return true;
    } catch (const std::bad_alloc&) {
        return false;  // no room to read the section: no version, as for a file without one
    }
}

bool QueryFileVersion(const void* buffer, uint32_t size, uint16_t parts[4]) {
    if (buffer == nullptr || parts == nullptr || size < sizeof(FileVersionRecord))
        return false;
    // Copied out because the caller's buffer may not be aligned for the record.
    FileVersionRecord record;
    std::memcpy(&record, buffer, sizeof record);
    if (std::memcmp(record.magic, "QVXVERS", 8) != 0)
        return false;
    std::memcpy(parts, record.parts, sizeof record.parts);
    return true;
}

}  // namespace qvx
