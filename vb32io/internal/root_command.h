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

// Whether this user is in a group: in the group database, and in this very
// session, whose groups were fixed when it began.
struct GroupMembership {
    bool inDatabase = false;
    bool inSession = false;
};

// What the way is chosen on, as the system tells it.
struct RootFacts {
    bool root = false;          // the process runs as root
    bool sudoInstalled = false; // an executable sudo is on the PATH
    GroupMembership sudoGroup;  // this user in group sudo
};

// This process's facts.
RootFacts rootFacts();

// Root, else sudo where it is installed and the session has group sudo,
// which Debian's sudoers lets use it; else su. sudo looks at the process's
// groups, so a user added to group sudo since logging in is not let in yet,
// and one taken out of it still is.
RootWay rootWay(const RootFacts &facts);

// This process's way: rootWay(rootFacts()).
RootWay rootWay();

// command, written as for sudo ("sudo rmmod lp", "echo x | sudo tee f",
// "sudo a && sudo b"), in the form that works for way: as written for
// sudo; without the word sudo for root; for su, without it and the whole
// line one argument of su - -c, whose - gives root's PATH (/usr/sbin).
std::string asRoot(std::string_view command, RootWay way);
