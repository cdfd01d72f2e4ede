/* The recording build of the port library, for tests and benchmarks.
 *
 * Out32 puts nothing on any hardware: it notes each call with the time it
 * came (CLOCK_MONOTONIC). The last VB32IO_RECORD_CAPACITY calls are kept in
 * memory; with VB32IO_RECORD=FILE in the environment each call is also
 * appended to FILE as a line "port value nanoseconds ok|failed".
 *
 * With VB32IO_FAIL_AFTER=N, or after Vb32ioFailAfter(N), the first N calls
 * reach the port and every later one fails: Out32Error then reports it.
 */
#ifndef VB32IO_RECORDING_H
#define VB32IO_RECORDING_H

#include "vb32io.h"

#ifdef __cplusplus
extern "C" {
#endif

#define VB32IO_RECORD_CAPACITY 65536

struct Vb32ioWrite {
    short port;
    short value;
    int reached; /* 1 if the value reached the port, 0 if the call failed */
    long long nanoseconds; /* CLOCK_MONOTONIC at the call */
};

/* Calls of Out32 since the library was loaded or last cleared. */
long long Vb32ioWriteCount(void);

/* Call number index (from 0) into *write; 0 if it is no longer held. */
int Vb32ioWriteAt(long long index, struct Vb32ioWrite *write);

/* Forgets all calls and any injected fault. */
void Vb32ioClear(void);

/* The first n calls from now on succeed, the later ones fail; n < 0: none fails. */
void Vb32ioFailAfter(long long n);

#ifdef __cplusplus
}
#endif

#endif
