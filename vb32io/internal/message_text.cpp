#include "vb32io/internal/message_text.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <iterator>

namespace {

struct Range {
    char32_t first, last;
};

// Code points that show nothing or change how the text around them reads:
// Unicode's format characters (Cf), the line and paragraph separators, and
// the other invisible ones (fillers, variation selectors, tags).
constexpr Range Invisible[] = {
    {0x00ad, 0x00ad},   {0x034f, 0x034f},   {0x0600, 0x0605},   {0x061c, 0x061c},   {0x06dd, 0x06dd},
    {0x070f, 0x070f},   {0x0890, 0x0891},   {0x08e2, 0x08e2},   {0x115f, 0x1160},   {0x17b4, 0x17b5},
    {0x180b, 0x180f},   {0x200b, 0x200f},   {0x2028, 0x202e},   {0x2060, 0x206f},   {0x3164, 0x3164},
    {0xfe00, 0xfe0f},   {0xfeff, 0xfeff},   {0xffa0, 0xffa0},   {0xfff9, 0xfffb},   {0x110bd, 0x110bd},
    {0x110cd, 0x110cd}, {0x13430, 0x1343f}, {0x1bca0, 0x1bca3}, {0x1d173, 0x1d17a}, {0xe0000, 0xe0fff},
};

bool invisible(char32_t point)
{
    // C1 controls: some terminals act on them.
    if (point >= 0x80 && point <= 0x9f)
        return true;
    return std::any_of(std::begin(Invisible), std::end(Invisible),
                       [&](const Range &r) { return point >= r.first && point <= r.last; });
}

// The UTF-8 sequence that starts text: its length and code point, or length
// 0 when it is not one (an overlong form, a surrogate, a stray or cut byte).
struct Utf8 {
    std::size_t length = 0;
    char32_t point = 0;
};

Utf8 utf8At(std::string_view text)
{
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(0);
    std::size_t length = 0;
    char32_t point = 0;
    if (lead >= 0xc2 && lead <= 0xdf) {
        length = 2;
        point = lead & 0x1f;
    } else if (lead >= 0xe0 && lead <= 0xef) {
        length = 3;
        point = lead & 0x0f;
    } else if (lead >= 0xf0 && lead <= 0xf4) {
        length = 4;
        point = lead & 0x07;
    } else {
        return {};
    }
    if (text.size() < length)
        return {};
    for (std::size_t i = 1; i < length; ++i) {
        if ((byte(i) & 0xc0) != 0x80)
            return {};
        point = (point << 6) | (byte(i) & 0x3f);
    }
    const char32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
    if (point < least[length] || point > 0x10ffff || (point >= 0xd800 && point <= 0xdfff))
        return {};
    return {length, point};
}

// One character of text as a message shows it: the bytes it takes, and
// its escape, or nothing when it is shown as it is.
struct Character {
    std::size_t length = 1;
    std::string escape;
};

Character characterAt(std::string_view text)
{
    char escape[16];
    const auto byte = static_cast<unsigned char>(text.front());
    switch (byte) {
    case '\n':
        return {1, "\\n"};
    case '\r':
        return {1, "\\r"};
    case '\t':
        return {1, "\\t"};
    case 0x1b:
        return {1, "\\e"};
    default:
        break;
    }
    if (byte < 0x20 || byte == 0x7f) {
        std::snprintf(escape, sizeof escape, "\\x%02x", byte);
        return {1, escape};
    }
    if (byte < 0x80)
        return {1, {}};
    const Utf8 sequence = utf8At(text);
    if (sequence.length == 0) {
        std::snprintf(escape, sizeof escape, "\\x%02x", byte);
        return {1, escape};
    }
    if (invisible(sequence.point)) {
        std::snprintf(escape, sizeof escape, "\\u{%X}", static_cast<unsigned>(sequence.point));
        return {sequence.length, escape};
    }
    return {sequence.length, {}};
}

// text shown by the rule, at most limit characters; in quotes, backslashes
// and double quotes are escaped too.
std::string shown(std::string_view text, std::size_t limit, bool quoted)
{
    std::string result;
    std::size_t count = 0;
    while (!text.empty()) {
        if (count == limit) {
            result += "...";
            break;
        }
        const Character c = characterAt(text);
        if (!c.escape.empty())
            result += c.escape;
        else if (quoted && (text.front() == '"' || text.front() == '\\'))
            result.append(1, '\\').append(1, text.front());
        else
            result += text.substr(0, c.length);
        text.remove_prefix(c.length);
        ++count;
    }
    return result;
}

// Blocks SIGPIPE on the calling thread while it lives, and takes back a
// SIGPIPE that a write raised meanwhile, so that the thread's mask and what
// is pending are as they were. One pending already is blocked by its owner,
// and a write's own merges with it: then nothing is changed.
class NoSigpipe {
public:
    NoSigpipe()
    {
        sigemptyset(&m_pipe);
        sigaddset(&m_pipe, SIGPIPE);
        sigset_t pending;
        sigemptyset(&pending);
        sigpending(&pending);
        m_wasPending = sigismember(&pending, SIGPIPE) == 1;
        if (!m_wasPending)
            pthread_sigmask(SIG_BLOCK, &m_pipe, &m_old);
    }
    ~NoSigpipe()
    {
        if (m_wasPending)
            return;
        if (m_raised) {
            const timespec now{0, 0};
            while (sigtimedwait(&m_pipe, nullptr, &now) < 0 && errno == EINTR) {
            }
        }
        pthread_sigmask(SIG_SETMASK, &m_old, nullptr);
    }
    NoSigpipe(const NoSigpipe &) = delete;
    NoSigpipe &operator=(const NoSigpipe &) = delete;

    void raised() { m_raised = true; }

private:
    sigset_t m_pipe, m_old;
    bool m_wasPending = false;
    bool m_raised = false;
};

} // namespace

std::string quotedForMessage(std::string_view text, std::size_t limit)
{
    return "\"" + shown(text, limit, true) + "\"";
}

std::string pathForMessage(std::string_view path)
{
    const std::string quoted = quotedForMessage(path, PathLimit);
    if (quoted.size() == path.size() + 2 && std::string_view(quoted).substr(1, path.size()) == path)
        return std::string(path);
    return quoted;
}

std::string printableText(std::string_view text, std::size_t limit)
{
    return shown(text, limit, false);
}

std::string shellWord(std::string_view word)
{
    constexpr std::string_view safe = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_@%+=:,./-";
    if (!word.empty() && word.find_first_not_of(safe) == std::string_view::npos)
        return std::string(word);
    if (printableText(word, word.size()) == word) {
        std::string quoted = "'";
        for (const char c : word)
            quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
        return quoted + "'";
    }
    // printf's format makes every byte; a command substitution drops only
    // new lines at its end, and no word given here ends in one.
    std::string format;
    for (std::string_view rest = word; !rest.empty();) {
        const Character c = characterAt(rest);
        for (const char b : rest.substr(0, c.length)) {
            char octal[8];
            if (!c.escape.empty()) {
                std::snprintf(octal, sizeof octal, "\\%03o", static_cast<unsigned char>(b));
                format += octal;
            } else if (b == '\'') {
                format += "'\\''";
            } else if (b == '%') {
                format += "%%";
            } else if (b == '\\') {
                format += "\\\\";
            } else {
                format += b;
            }
        }
        rest.remove_prefix(c.length);
    }
    return "\"$(printf '" + format + "')\"";
}

void sayOnStderr(std::string_view line)
{
    const std::string said = printableText(line, std::string_view::npos) + "\n";
    NoSigpipe guard;
    std::string_view rest = said;
    while (!rest.empty()) {
        const ssize_t written = ::write(STDERR_FILENO, rest.data(), rest.size());
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0) {
            // Nobody reads it, or it cannot take more now: the line is dropped.
            if (written < 0 && errno == EPIPE)
                guard.raised();
            return;
        }
        rest.remove_prefix(static_cast<std::size_t>(written));
    }
}

void noteOnStderr(const std::string &line)
{
    sayOnStderr(std::string(program_invocation_short_name) + ": " + line);
}
