// Start-up of the shell: its registry settings, the flash folder, the DIP switch rule for the
// sys.ini steps, and the program's main sequence up to the accept loop.
#pragma once

#include "plat/types.h"

namespace k7shell {

// "zonemask" (3 when absent) and "UseLocalTime" (0 when absent).
void ReadSettings();
// The flash folder from "\Drivers\BuiltIn\TrueFFS" or "\Drivers\BuiltIn\VarnFlash" ("FolderName"),
// "VarnFlash" when neither can be read.
void FindFlashFolder(WCHAR* folder, size_t size);
// "SysIniThroughDip" 0, or the DIP switch does not have bits 0, 1 and 3 all set.
bool SysIniStepsAllowed();

// The program: start-up, accept loop, clean-up. The exit code.
int ShellMain();

}  // namespace k7shell
