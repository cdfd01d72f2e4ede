#include "main_window/vireluce.h"

#include "main_window/form1.h"

#include <QApplication>

#include <cstdlib>

int runVireluce(QApplication &app)
{
    Form1 form;
    if (!form.load())
        return EXIT_FAILURE;
    form.show();
    return app.exec();
}
