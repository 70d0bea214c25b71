// Process entry (placeholder until the terminal host lands): usage only.
#include <cstdio>

#include "dos.h"
#include "headless.h"
#include "state.h"

int main(int argc, char** argv) {
    if (argc < 2) return quendle_main(argc, argv);
    std::fprintf(stderr, "quendle: no terminal host yet\n");
    return 1;
}
