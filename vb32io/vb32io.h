/* The port library: one routine that puts a value on an I/O port.
 *
 * Vireluce loads libvb32io.so at run time by its bare name, so the system's
 * loader path decides which build answers. There are several builds, each
 * in a folder of its own (docs/port-library.md lists them); all of them
 * share this header.
 */
#ifndef VB32IO_H
#define VB32IO_H

/* The libraries are built with hidden visibility: only what is marked so
 * is exported, and the routines below are all there is to find. */
#if defined(__GNUC__)
#define VB32IO_EXPORT __attribute__((visibility("default")))
#else
#define VB32IO_EXPORT
#endif

/* The data register of the first parallel port, where the lamps are wired:
 * the one port address that Vireluce writes to (0x378). */
#define VB32IO_DATA_PORT 888

#ifdef __cplusplus
extern "C" {
#endif

/* Writes the low eight bits of value to the I/O port at address port; they
 * stay on the data lines until the next write.
 *
 * Vireluce calls Out32 and Out32Error from one thread only, its chase
 * thread, which is not the GUI thread, one call at a time, each Out32Error
 * right after its Out32. That thread may run at real-time priority: a call
 * should return within microseconds and never wait for another thread. A
 * library that draws (the simulated port) hands the value over to the GUI
 * thread and returns at once. */
VB32IO_EXPORT void Out32(short port, short value);

/* Null while every write so far has reached the port, else a short message
 * saying what went wrong and, where it can, how to put it right. Optional:
 * a caller must cope with a library that does not have it. */
VB32IO_EXPORT const char *Out32Error(void);

#ifdef __cplusplus
}
#endif

#endif
