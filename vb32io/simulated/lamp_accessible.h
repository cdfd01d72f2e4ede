// What assistive technology sees of the simulated port's lamps: the panel as
// a window with eight children, each lamp a check box named after its data
// line and checked while it is lit, that tells when it goes on or off.
#pragma once

class LampPanel;

// Has the panels' accessible interfaces made by this library; once per run.
void installLampAccessibility();

// Tells assistive technology of the lamps whose bits are set in changed:
// those that went off first, then those that came on.
void announceLamps(LampPanel *panel, unsigned changed);
