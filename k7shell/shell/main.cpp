// k7shell: the remote maintenance shell on TCP port 4212.
//   k7shell [--root <device root>]      (else the root comes from K7_ROOT)
#include <cstdio>
#include <cstring>

#include "plat/root.h"
#include "startup.h"

int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        if (strcmp(argv[i], "--root") == 0 && i + 1 < argc) {
            k7::SetRoot(argv[++i]);
        } else {
            fprintf(stderr, "usage: k7shell [--root <device root>]\n");
            return 2;
        }
    }
    return k7shell::ShellMain();
}
