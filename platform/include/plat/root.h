// The device root: one Linux folder that is the controller's whole file system ("\" of the
// controller). Programs find it in K7_ROOT (an option may override it through SetRoot). Controller
// paths map below it with both separators accepted and each component matched without regard to
// letter case; names that are created keep the case given. Every name the platform shares between
// processes is derived from the root, so two roots are two independent controllers.
#pragma once

#include <string>

#include "plat/types.h"

namespace k7 {

// Absolute Linux path of the root, without a trailing slash.
const std::string& Root();
// Sets the root (a program's command-line option, or a test). Creates the folder if needed.
void SetRoot(const std::string& linuxPath);

// Linux path of a controller path. Relative controller paths count from the root (the controller
// has no current folder). "." and ".." are resolved and never lead outside the root. Existing
// components are found without regard to case; the rest keep the case given.
std::string MapPath(const WCHAR* controllerPath);
std::string MapPath(const char* controllerPath);

// Linux path of a place of the root's own layout ("dev/SQL0", "run/reboot", "log"); the parent
// folders are created.
std::string RootFile(const std::string& rel);

// A short text unique to the root, for names shared between processes of this root.
const std::string& RootKey();

}  // namespace k7
