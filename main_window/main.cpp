#include "main_window/vireluce.h"

#include <QApplication>

#include <cstdlib>

int main(int argc, char *argv[])
{
    if (!readyToStart(argc, argv))
        return EXIT_FAILURE;
    auto *app = new QApplication(argc, argv);
    const int status = runVireluce(*app);
    // On Wayland the application is left to the end of the process: Qt 6.4
    // at times waits for ever in its display's teardown, for its event
    // thread, which waits in libwayland. The windows are gone by now, the
    // compositor lets go of a client that ends, and the port library's end
    // still runs as the process ends.
    if (!QGuiApplication::platformName().startsWith("wayland"))
        delete app;
    return status;
}
