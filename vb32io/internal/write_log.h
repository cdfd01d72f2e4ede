// The optional log of port writes that the recording and the simulated
// builds keep: with VB32IO_RECORD=FILE in the environment, each call of
// Out32 is appended to FILE as a line "port value nanoseconds ok|failed",
// flushed at once, so that a reader sees every write even when the program
// ends without closing the file.
#pragma once

#include <chrono>
#include <cstdio>
#include <cstdlib>

class WriteLog {
public:
    WriteLog()
    {
        if (const char *path = std::getenv("VB32IO_RECORD"); path && *path)
            m_file = std::fopen(path, "a");
    }
    ~WriteLog()
    {
        if (m_file)
            std::fclose(m_file);
    }
    WriteLog(const WriteLog &) = delete;
    WriteLog &operator=(const WriteLog &) = delete;

    // steady_clock is CLOCK_MONOTONIC on Linux (libstdc++), and must stay
    // so: these times are compared with the chase timer's, a timerfd on
    // that clock.
    static long long monotonicNanoseconds()
    {
        const auto now = std::chrono::steady_clock::now().time_since_epoch();
        return std::chrono::duration_cast<std::chrono::nanoseconds>(now).count();
    }

    void note(short port, short value, long long nanoseconds, bool reached)
    {
        if (!m_file)
            return;
        std::fprintf(m_file, "%d %d %lld %s\n", port, value, nanoseconds, reached ? "ok" : "failed");
        std::fflush(m_file);
    }

private:
    std::FILE *m_file = nullptr;
};
