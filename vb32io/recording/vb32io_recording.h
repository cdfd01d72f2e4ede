/* The recording build of the port library, for tests and benchmarks.
 *
 * Out32 puts nothing on any hardware: it notes each call with the time it
 * came (CLOCK_MONOTONIC). The last VB32IO_RECORD_CAPACITY calls are kept in
 * memory; with VB32IO_RECORD=FILE in the environment each call is also
 * appended to FILE as a line "port value nanoseconds ok|failed".
 *
 * The record may be read from any thread while Out32 is being called.
 *
 * With VB32IO_FAIL_AFTER=N in the environment the first N calls reach the
 * port and every later one fails: Out32Error then reports it.
 */
#ifndef VB32IO_RECORDING_H
#define VB32IO_RECORDING_H

#include "vb32io/vb32io.h"

#ifdef __cplusplus
extern "C" {
#endif

#define VB32IO_RECORD_CAPACITY 65536

struct Vb32ioWrite {
    short port;
    short value;
    int reached; /* 1 if the value reached the port, 0 if the call failed */
    long long nanoseconds; /* CLOCK_MONOTONIC at the call */
    int thread; /* the calling thread's kernel id */
    int overlapped; /* 1 if another call of Out32 was running when it came */
};

/* Calls of Out32 since the library was loaded. */
VB32IO_EXPORT long long Vb32ioWriteCount(void);

/* Call number index (from 0) into *write; 0 if it is no longer held. */
VB32IO_EXPORT int Vb32ioWriteAt(long long index, struct Vb32ioWrite *write);

/* From now on every call of Out32 calls during() once it has noted the
 * write, before it returns, as a library that waits for its hardware in
 * the caller's event loop would; null: no such call. */
VB32IO_EXPORT void Vb32ioDuringWrite(void (*during)(void));

#ifdef __cplusplus
}
#endif

#endif
