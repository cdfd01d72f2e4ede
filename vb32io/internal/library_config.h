// The configuration of a build of the port library, read the same way by
// every build that has one (the GPIO lines, the parallel port): an
// environment variable holding the whole configuration, else a file of the
// user's, made of settings "key = value" separated by new lines or ';',
// with '#' starting a comment to the end of the line.
//
// Whatever the user wrote may end up in a message box or on a terminal, so
// the reader never blocks, never reads more than a small file, and every
// piece of it quoted back is cut short with its control bytes escaped.
#pragma once

#include "vb32io/internal/message_text.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The largest configuration file read; a larger one is refused.
inline constexpr std::size_t ConfigFileLimit = 64 * 1024;

// Where a build's configuration comes from.
struct ConfigSource {
    std::string variable;         // VB32IO_GPIO
    bool fromEnvironment = false; // the variable is set and not empty
    std::string path;             // the file, whether read or not
    // How a message names it: the variable or the file's path, shown as
    // pathForMessage shows it.
    std::string name() const;
};

// The user's home: home when it is set and not empty, else the one the
// password database gives this user.
std::string homeFolder(const char *home);

// The variable when it is set (value not null) and not empty, else the file
// vireluce/fileName in the user's configuration folder: $XDG_CONFIG_HOME if
// it is an absolute path, else the home's .config (homeFolder). Null
// arguments are unset variables.
ConfigSource configSource(const std::string &variable, const std::string &fileName, const char *value,
                          const char *xdgConfigHome, const char *home);

// The configuration's text, read from the variable or from the file.
struct ConfigText {
    std::optional<std::string> text; // null when absent or refused
    bool absent = false;             // the variable is not set and the file does not exist
    std::string error;               // why the file was refused or could not be read
};

// The UTF-8 byte-order mark that some editors put first in a file.
inline constexpr std::string_view Utf8ByteOrderMark = "\xef\xbb\xbf";

// The variable's value, or the file's text. The file must be a regular file
// of at most ConfigFileLimit bytes of text; it is opened without blocking,
// so a FIFO, a device or a directory put in its place is refused by name.
// A byte-order mark at the start of the file is taken off.
ConfigText readConfigText(const ConfigSource &source, const char *value);

// One setting as written.
struct Setting {
    std::string key;
    std::string value; // blanks around it taken off
};

struct Settings {
    std::optional<std::vector<Setting>> settings; // null when refused
    std::string error;                            // set when refused: where, then what
};

// Splits text into its settings, each key one of keys and set at most
// once, with a value that is not empty. A refusal names the source, the
// line of the file, and the faulty item quoted.
Settings readSettings(std::string_view text, const ConfigSource &source, const std::vector<std::string> &keys);
