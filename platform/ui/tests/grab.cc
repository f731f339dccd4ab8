/*
 * grab.cc - ui_grab <file.png>: saves a picture of the X display's screen,
 * for the end-to-end tests' artefacts.
 */
#include "platform/ui/ui_qt.h"

#include <cstdio>

int main(int argc, char **argv)
{
    if (argc != 2) {
        fprintf(stderr, "usage: ui_grab <file.png>\n");
        return 2;
    }
    if (ui_qt_install(&argc, argv) != 0 || ui_qt_grab_screen(argv[1]) != 0) {
        fprintf(stderr, "ui_grab: could not grab the screen\n");
        return 1;
    }
    return 0;
}
