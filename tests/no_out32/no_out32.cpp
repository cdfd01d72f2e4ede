// A port library that lacks the routine Out32: the program must refuse it.
extern "C" void Out16(short, short) {}
