#include "vb32io/relay/tty_link.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;

const std::string HungUp = "the serial port hung up (the device has gone)";

std::string reasonOf(int error)
{
    return std::generic_category().message(error);
}

speed_t speedOf(int baud)
{
    switch (baud) {
    case 19200:
        return B19200;
    case 38400:
        return B38400;
    case 115200:
        return B115200;
    }
    return B9600;
}

// Waits for events on fd until deadline: true when they came; false when
// the deadline passed, or with failure set when the port failed.
bool waitFor(int fd, short events, Clock::time_point deadline, std::string &failure)
{
    for (;;) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
        pollfd watched{fd, events, 0};
        const int ready = poll(&watched, 1, static_cast<int>(std::max<std::int64_t>(left.count(), 0)));
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready < 0) {
            failure = reasonOf(errno);
            return false;
        }
        if (ready == 0)
            return false;
        if (watched.revents & events)
            return true;
        failure = watched.revents & POLLHUP ? HungUp : "the serial port failed";
        return false;
    }
}

// Reads what has come, room bytes at most, onto bytes: how many; -1 with
// failure set when the port failed.
long readSome(int fd, std::vector<std::uint8_t> &bytes, std::size_t room, std::string &failure)
{
    std::uint8_t buffer[512];
    const ssize_t got = room == 0 ? 0 : ::read(fd, buffer, std::min(room, sizeof buffer));
    if (got > 0) {
        bytes.insert(bytes.end(), buffer, buffer + got);
        return got;
    }
    if (room == 0 || (got < 0 && (errno == EAGAIN || errno == EINTR)))
        return 0;
    // With VMIN 1 an empty port answers EAGAIN: 0 is a hung-up port's end.
    failure = got == 0 ? HungUp : reasonOf(errno);
    return -1;
}

// Reads all that has come, to room bytes: false with failure set when the
// port failed.
bool readAllThere(int fd, std::vector<std::uint8_t> &bytes, std::size_t limit, std::string &failure)
{
    for (;;) {
        const long got = readSome(fd, bytes, limit - std::min(limit, bytes.size()), failure);
        if (got < 0)
            return false;
        if (got == 0)
            return true;
    }
}

} // namespace

TtyLink::TtyLink(int fd, const SerialSettings &settings) : m_fd(fd), m_settings(settings) {}

TtyLink::~TtyLink()
{
    ::close(m_fd);
}

std::unique_ptr<TtyLink> TtyLink::open(const std::string &node, const SerialSettings &settings, std::string &reason,
                                       int &error)
{
    const int fd = ::open(node.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        error = errno;
        reason = reasonOf(error);
        return nullptr;
    }
    termios line{};
    if (ioctl(fd, TIOCEXCL) != 0 || tcgetattr(fd, &line) != 0) {
        error = errno;
        reason = reasonOf(error);
        ::close(fd);
        return nullptr;
    }
    cfmakeraw(&line);
    line.c_iflag &= ~(IXOFF | IXANY);
    line.c_cflag &= ~(CSTOPB | PARENB | CRTSCTS | HUPCL);
    line.c_cflag |= CS8 | CREAD | CLOCAL;
    // One byte at least, so that an empty port answers EAGAIN, not 0.
    line.c_cc[VMIN] = 1;
    line.c_cc[VTIME] = 0;
    cfsetispeed(&line, speedOf(settings.baud));
    cfsetospeed(&line, speedOf(settings.baud));
    if (tcsetattr(fd, TCSANOW, &line) != 0) {
        error = errno;
        reason = reasonOf(error);
        ::close(fd);
        return nullptr;
    }
    // What came before the port was set is no answer to anything.
    tcflush(fd, TCIFLUSH);
    return std::unique_ptr<TtyLink>(new TtyLink(fd, settings));
}

SerialAnswer TtyLink::exchange(std::span<const std::uint8_t> request, const AnswerWhole &whole,
                               std::chrono::milliseconds bound)
{
    SerialAnswer answer;
    const auto deadline = Clock::now() + bound;
    const auto queued = [this] {
        int bytes = 0;
        return ioctl(m_fd, TIOCOUTQ, &bytes) == 0 ? static_cast<std::size_t>(std::max(bytes, 0)) : std::size_t(0);
    };
    std::vector<std::uint8_t> unasked;
    if (!readAllThere(m_fd, unasked, SerialUnaskedLimit + 1, answer.failure))
        return answer;
    answer.unasked = unasked.size();
    if (answer.unasked > SerialUnaskedLimit)
        return answer;
    std::this_thread::sleep_until(std::min(m_quietFrom, deadline));

    for (std::size_t sent = 0; sent < request.size();) {
        const ssize_t wrote = ::write(m_fd, request.data() + sent, request.size() - sent);
        if (wrote > 0) {
            sent += static_cast<std::size_t>(wrote);
            continue;
        }
        if (wrote < 0 && errno == EINTR)
            continue;
        if (wrote < 0 && errno != EAGAIN) {
            answer.failure = reasonOf(errno);
            return answer;
        }
        if (!waitFor(m_fd, POLLOUT, deadline, answer.failure)) {
            if (answer.failure.empty())
                answer.unsent = request.size() - sent + queued();
            return answer;
        }
    }
    const auto onTheWire = m_settings.byteTime * static_cast<int>(request.size());
    if (!whole) {
        // Sent once the port has handed it all to the device; the waits grow
        // to 8 ms, as the port says nothing when it has.
        auto pause = std::chrono::milliseconds(1);
        while (const std::size_t left = queued()) {
            const auto now = Clock::now();
            if (now >= deadline) {
                answer.unsent = left;
                return answer;
            }
            std::this_thread::sleep_for(std::min<Clock::duration>(pause, deadline - now));
            pause = std::min(pause * 2, std::chrono::milliseconds(8));
        }
        m_quietFrom = Clock::now() + onTheWire + m_settings.silence;
        answer.whole = true;
        return answer;
    }
    m_quietFrom = Clock::now() + onTheWire + m_settings.silence;
    while (answer.bytes.size() < SerialAnswerLimit && waitFor(m_fd, POLLIN, deadline, answer.failure)) {
        if (readSome(m_fd, answer.bytes, SerialAnswerLimit - answer.bytes.size(), answer.failure) < 0)
            return answer;
        m_quietFrom = std::max(m_quietFrom, Clock::now() + m_settings.silence);
        if (whole(answer.bytes)) {
            // What came with it is part of what the board said.
            answer.whole = readAllThere(m_fd, answer.bytes, SerialAnswerLimit, answer.failure);
            return answer;
        }
    }
    if (answer.failure.empty())
        answer.unsent = queued();
    return answer;
}

bool TtyLink::present()
{
    pollfd watched{m_fd, 0, 0};
    return poll(&watched, 1, 0) >= 0 && !(watched.revents & (POLLHUP | POLLERR | POLLNVAL));
}
