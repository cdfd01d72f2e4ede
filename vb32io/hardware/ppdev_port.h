// The parallel port driven through the kernel's ppdev driver: the first
// write chooses the port, checks and claims it; every write checks first
// that the port is still there, at most once per interval.
#pragma once

#include "vb32io/hardware/kernel_ports.h"

#include <string>

// A port that goes away (driver unbound, card removed) leaves ppdev taking
// writes that reach nothing, with no error. So the kernel is asked whether
// the port is still there before a write, at most once per interval: a
// burst of writes pays for one question per interval, while the writes of
// the fastest chase, 10 ms apart, are each checked first. The clock read on
// every write is the coarse one, which the kernel keeps in memory that the
// program reads, with no system call; it steps once per kernel tick, 4 ms on
// Debian, so two writes 10 ms apart always read at least 6 ms apart (on a
// kernel ticking every 10 ms, a loss shows one write later at worst).
inline constexpr long long CheckIntervalNs = 5'000'000;

class PpdevPort {
public:
    explicit PpdevPort(PortSystem &system) : m_system(system) {}
    PpdevPort(const PpdevPort &) = delete;
    PpdevPort &operator=(const PpdevPort &) = delete;
    ~PpdevPort();

    void write(short address, short value);
    // Null while every write so far has reached the port.
    const char *error() const { return m_error.empty() ? nullptr : m_error.c_str(); }

private:
    void open();
    bool stillThere();
    void lose(const std::string &reason);
    void fail(PortProblem problem);

    PortSystem &m_system;
    int m_fd = -1;
    bool m_tried = false;
    bool m_claimed = false;
    KernelPort m_port;
    std::string m_configPath;
    PortDevice m_device;
    long long m_checked = 0;
    std::string m_error;
};
