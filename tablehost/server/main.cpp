// tablehost: the table database server of the controller. No arguments are evaluated; the device
// root comes from the environment (K7_ROOT).
#include "server/serverenv.h"
#include "server/tabsrv.h"

namespace {
// Lives until the process is gone: threads that are not waited for still reach it.
CServerEnv* gEnv = new CServerEnv;
}  // namespace

int main() { return tabsrv::ServerMain(gEnv); }
