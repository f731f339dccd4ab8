/*
 * mkart.cc - writes the tray's sign-in sound at build time:
 * mkart <output.wav>.
 */
#include "tray/tray.h"

#include <cstdio>

int main(int argc, char **argv)
{
    if (argc != 2) {
        fprintf(stderr, "usage: mkart <output.wav>\n");
        return 2;
    }
    if (WriteSignInSound(argv[1]) != 0) {
        perror(argv[1]);
        return 1;
    }
    return 0;
}
