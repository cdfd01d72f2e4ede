// The commands that the builds' messages give for what needs root, in the
// form that works for the user who reads them: a Debian installed with a
// root password has no sudo, and there su runs the command instead.
#pragma once

#include <string>
#include <string_view>

// How this user runs a command as root.
enum class RootWay {
    Sudo,   // sudo is installed and this session is in group sudo
    Su,     // anyone else: su, with root's password
    AsRoot, // the program runs as root already
};

// This process's way: root, else sudo where it is installed (on PATH) and
// the session has group sudo, which Debian's sudoers lets use it; else su.
RootWay rootWay();

// command, written as for sudo ("sudo rmmod lp", "echo x | sudo tee f",
// "sudo a && sudo b"), in the form that works for way: as written for
// sudo; without the word sudo for root; for su, without it and the whole
// line one argument of su - -c, whose - gives root's PATH (/usr/sbin).
std::string asRoot(std::string_view command, RootWay way);
