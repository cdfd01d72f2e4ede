#pragma once

class QApplication;

// Runs Vireluce in app: builds the main window, turns the lamps off, shows
// the window and waits for events. Returns the program's exit status: 1 if
// the port could not be written.
int runVireluce(QApplication &app);
