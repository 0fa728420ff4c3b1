// The flash driver "FLS1:": the server asks it to commit (store the registry in flash) after it
// switched configuration files; only success or failure matters.
#pragma once

namespace flashdrv {

// Opens "FLS1:" without access rights, sends the commit control (0x80530006) and closes it.
bool Commit();

}  // namespace flashdrv
