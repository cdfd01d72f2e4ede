/*
 * Starts the program; choosePlatform must precede QApplication, whose constructor loads the
 * platform plugin.
 */
#include "main_window/vireluce.h"

#include <QApplication>

int main(int argc, char *argv[])
{
    choosePlatform(argc, argv);
    QApplication app(argc, argv);
    return runVireluce(app);
}
