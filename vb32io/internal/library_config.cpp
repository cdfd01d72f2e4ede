#include "vb32io/internal/library_config.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

namespace {

std::string_view trimmed(std::string_view text)
{
    const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; };
    while (!text.empty() && blank(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && blank(text.back()))
        text.remove_suffix(1);
    return text;
}

std::string byteEscape(unsigned char byte)
{
    char text[8];
    std::snprintf(text, sizeof text, "\\x%02x", byte);
    return text;
}

std::string keyList(const std::vector<std::string> &keys)
{
    if (keys.size() == 1)
        return "the only setting is " + keys.front();
    std::string list = "the settings are ";
    for (std::size_t i = 0; i < keys.size(); ++i)
        list += (i == 0 ? "" : i + 1 == keys.size() ? " and " : ", ") + keys[i];
    return list;
}

// What kind of file st is, for a refusal.
std::string kindOf(const struct stat &st)
{
    if (S_ISDIR(st.st_mode))
        return "a folder";
    if (S_ISFIFO(st.st_mode))
        return "a FIFO (named pipe)";
    if (S_ISCHR(st.st_mode))
        return "a character device";
    if (S_ISBLK(st.st_mode))
        return "a block device";
    if (S_ISSOCK(st.st_mode))
        return "a socket";
    return "not a regular file";
}

ConfigText refused(const std::string &error)
{
    ConfigText result;
    result.error = error;
    return result;
}

// A refusal of a text that is not text: where its first control byte is.
std::optional<std::string> notText(std::string_view text)
{
    int line = 1;
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte == '\n')
            ++line;
        else if ((byte < 0x20 && byte != '\t' && byte != '\r') || byte == 0x7f)
            return "holds the control byte " + byteEscape(byte) + " on line " + std::to_string(line)
                   + ", so it is not a text file";
    }
    return std::nullopt;
}

} // namespace

std::string ConfigSource::name() const
{
    return fromEnvironment ? variable : pathForMessage(path);
}

std::string homeFolder(const char *home)
{
    if (home && *home)
        return home;
    // As the shell finds a user's home without HOME: the password database.
    const long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
    passwd entry{};
    passwd *found = nullptr;
    while (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) == ERANGE && buffer.size() < (1u << 20))
        buffer.resize(buffer.size() * 2);
    return found && found->pw_dir ? found->pw_dir : "";
}

ConfigSource configSource(const std::string &variable, const std::string &fileName, const char *value,
                          const char *xdgConfigHome, const char *home)
{
    ConfigSource source;
    source.variable = variable;
    source.fromEnvironment = value && *value;
    std::string folder;
    if (xdgConfigHome && *xdgConfigHome == '/')
        folder = xdgConfigHome;
    else
        folder = homeFolder(home) + "/.config";
    source.path = folder + "/vireluce/" + fileName;
    return source;
}

ConfigText readConfigText(const ConfigSource &source, const char *value)
{
    std::string text;
    if (source.fromEnvironment) {
        text = value ? value : "";
        if (text.size() > ConfigFileLimit)
            return refused(source.variable + " is longer than " + std::to_string(ConfigFileLimit / 1024)
                           + " KiB, so it is not read");
    } else {
        // Looked at before it is opened: opening a device may act on it.
        struct stat st {};
        if (stat(source.path.c_str(), &st) != 0) {
            const int err = errno;
            if (err == ENOENT) {
                ConfigText result;
                result.absent = true;
                return result;
            }
            return refused("cannot read " + source.name() + ": " + std::strerror(err));
        }
        const auto notAFile = [&] {
            return refused(source.name() + " is " + kindOf(st) + ", not a configuration file: it is not read");
        };
        if (!S_ISREG(st.st_mode))
            return notAFile();
        const int fd = open(source.path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
        if (fd < 0)
            return refused("cannot read " + source.name() + ": " + std::strerror(errno));
        // It may have been swapped for something else in between.
        if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
            close(fd);
            return notAFile();
        }
        char buffer[4096];
        while (text.size() <= ConfigFileLimit) {
            const ssize_t got = read(fd, buffer, sizeof buffer);
            if (got < 0 && errno == EINTR)
                continue;
            if (got < 0) {
                const int err = errno;
                close(fd);
                return refused("cannot read " + source.name() + ": " + std::strerror(err));
            }
            if (got == 0)
                break;
            text.append(buffer, static_cast<std::size_t>(got));
        }
        close(fd);
        if (text.size() > ConfigFileLimit)
            return refused(source.path + " is larger than " + std::to_string(ConfigFileLimit / 1024)
                           + " KiB, so it is not a configuration file: it is not read");
        // An editor's byte-order mark says only that the file is UTF-8.
        if (text.starts_with(Utf8ByteOrderMark))
            text.erase(0, Utf8ByteOrderMark.size());
    }
    if (const std::optional<std::string> problem = notText(text))
        return refused(source.name() + " " + *problem + ": it is not read");
    ConfigText result;
    result.text = std::move(text);
    return result;
}

Settings readSettings(std::string_view text, const ConfigSource &source, const std::vector<std::string> &keys)
{
    std::vector<Setting> settings;
    int lineNumber = 0;
    auto refuse = [&](const std::string &problem) {
        std::string where = source.name();
        if (!source.fromEnvironment)
            where += ", line " + std::to_string(lineNumber);
        return Settings{std::nullopt, where + ": " + problem};
    };
    while (!text.empty()) {
        ++lineNumber;
        const std::size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
        line = line.substr(0, line.find('#'));
        while (!line.empty()) {
            const std::size_t stop = line.find(';');
            const std::string_view setting = trimmed(line.substr(0, stop));
            line = stop == std::string_view::npos ? std::string_view() : line.substr(stop + 1);
            if (setting.empty())
                continue;
            const std::size_t equals = setting.find('=');
            if (equals == std::string_view::npos)
                return refuse(quotedForMessage(setting) + " is not a setting of the form key=value");
            const std::string key(trimmed(setting.substr(0, equals)));
            const std::string value(trimmed(setting.substr(equals + 1)));
            bool known = false;
            for (const std::string &wanted : keys)
                known = known || wanted == key;
            if (!known)
                return refuse("unknown setting " + quotedForMessage(key) + " (" + keyList(keys) + ")");
            for (const Setting &earlier : settings)
                if (earlier.key == key)
                    return refuse(quotedForMessage(key) + " is set twice");
            if (value.empty())
                return refuse(quotedForMessage(key) + " is empty");
            settings.push_back({key, value});
        }
    }
    return {settings, {}};
}
