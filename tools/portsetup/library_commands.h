// The commands of qvx-portsetup that go through libQuorvex, as an installer registers printers:
// the library applies its registration rules (reuse of a registered or physically equal port,
// family bits, one store transaction) and reads and writes the XML property list.
#pragma once

#include <string>
#include <vector>

#include "common/command_line.h"

namespace portsetup {

// args[0] is "register", "export", "list" (with --family) or "unregister". remote: the
// --remote address, empty for local ports; a wrong command line is answered through
// commandLine, as for the tool's other commands. Returns the tool's exit code.
int RunLibraryCommand(const std::vector<std::string>& args, const std::string& remote,
                      const qvxtool::CCommandLine& commandLine);
bool IsLibraryCommand(const std::vector<std::string>& args);

}  // namespace portsetup
