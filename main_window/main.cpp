#include "main_window/vireluce.h"

#include <QApplication>

int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    return runVireluce(app);
}
