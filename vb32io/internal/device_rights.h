// How this user stands towards a device file, for the builds' messages
// about rights: which group owns it, with which mode, and whether the user
// is in that group, in the group database and in this very session.
#pragma once

#include "vb32io/internal/root_command.h"

#include <string>
#include <sys/types.h>

struct DeviceRights {
    std::string device;          // /dev/parport0, /dev/gpiochip0
    std::string group;           // the group that owns it, or its number
    unsigned mode = 0;           // its permission bits
    std::string user;            // this user's name
    bool inGroup = false;        // a member of that group in the group database...
    bool groupInSession = false; // ...and this process has it (else: log in again)
    RootWay root = RootWay::Sudo; // how this user runs the commands that put the rights right
};

// Whether this user is in a group (GroupMembership).
GroupMembership groupMembership(gid_t gid);
// The same by the group's name; neither where there is no such group.
GroupMembership groupMembership(const char *name);

// The rights on device as the system has them; only device, user and root
// are set when it cannot be looked at.
DeviceRights deviceRights(const std::string &device);

// Whether the owning group may read and write the device, so that joining
// it is the fix; root's group is no group to join.
bool groupMayUse(const DeviceRights &rights);

// "0660": the permission bits as messages show them.
std::string octalMode(unsigned mode);
