// How the program and every build of the port library show text they did
// not write themselves (paths, names, values, what a peer or the system
// said) in a message, and how a message reaches stderr.
//
// A terminal acts on control characters and escapes, and invisible format
// characters (a byte-order mark, a right-to-left override, a zero-width
// space) make a message read other than it is: such characters, and bytes
// that are not UTF-8, are shown as escapes, never sent raw. One rule for
// all: \n \r \t \e, \xNN for other control bytes and for bytes that are not
// UTF-8, \u{XXXX} for C1 controls and invisible format characters.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// A piece of the user's text as a message shows it, in double quotes: at
// most limit characters (then "..."), escaped by the rule above, with
// backslashes and double quotes escaped as well.
std::string quotedForMessage(std::string_view text, std::size_t limit = 60);

// The longest path a message shows whole.
inline constexpr std::size_t PathLimit = 4096;

// A path as a message shows it: as it is when nothing in it needs an
// escape, else quoted as quotedForMessage quotes.
std::string pathForMessage(std::string_view path);

// Text from elsewhere that a message passes on as it is (what the loader,
// the system or another library said): only what may not be sent raw is
// escaped, so that text made safe already stays as it was. At most limit
// characters.
std::string printableText(std::string_view text, std::size_t limit = 4096);

// A word as a command line for sh must spell it: as it is when it holds
// only safe characters, else in single quotes; a character that may not be
// shown raw is made by printf(1) from its octal escape.
std::string shellWord(std::string_view word);

// Writes line and a new line on stderr in one write, made printable, so
// that no other output lands inside it. When nobody reads stderr any more
// the line is dropped: the write raises no SIGPIPE, and the calling
// thread's signal mask and the process's dispositions are as they were.
void sayOnStderr(std::string_view line);

// Says line on stderr after the program's name: a note about the
// configuration, which changes nothing.
void noteOnStderr(const std::string &line);
