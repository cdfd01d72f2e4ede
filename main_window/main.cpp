#include "main_window/vireluce.h"

#include <QApplication>

#include <cstdlib>

int main(int argc, char *argv[])
{
    if (!readyToStart(argc, argv))
        return EXIT_FAILURE;
    QApplication app(argc, argv);
    return runVireluce(app);
}
