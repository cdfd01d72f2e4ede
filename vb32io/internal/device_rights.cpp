#include "vb32io/internal/device_rights.h"

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <vector>

namespace {

std::string groupName(gid_t gid)
{
    if (const group *entry = getgrgid(gid))
        return entry->gr_name;
    return std::to_string(gid);
}

} // namespace

GroupMembership groupMembership(gid_t gid)
{
    GroupMembership member;
    if (const passwd *user = getpwuid(geteuid())) {
        int count = 64;
        std::vector<gid_t> groups(count);
        if (getgrouplist(user->pw_name, user->pw_gid, groups.data(), &count) < 0) {
            groups.resize(count);
            getgrouplist(user->pw_name, user->pw_gid, groups.data(), &count);
        }
        groups.resize(std::max(count, 0));
        member.inDatabase = std::find(groups.begin(), groups.end(), gid) != groups.end();
    }
    std::vector<gid_t> session(std::max(getgroups(0, nullptr), 0));
    session.resize(std::max(getgroups(static_cast<int>(session.size()), session.data()), 0));
    member.inSession = getegid() == gid || std::find(session.begin(), session.end(), gid) != session.end();
    return member;
}

GroupMembership groupMembership(const char *name)
{
    const group *entry = getgrnam(name);
    return entry ? groupMembership(entry->gr_gid) : GroupMembership{};
}

DeviceRights deviceRights(const std::string &device)
{
    DeviceRights rights;
    rights.device = device;
    rights.root = rootWay();
    // Whatever the device: the messages' commands name this user.
    const passwd *user = getpwuid(geteuid());
    rights.user = user ? user->pw_name : std::to_string(geteuid());
    struct stat info {};
    if (stat(device.c_str(), &info) != 0)
        return rights;
    rights.group = groupName(info.st_gid);
    rights.mode = info.st_mode;
    const GroupMembership member = groupMembership(info.st_gid);
    rights.inGroup = member.inDatabase;
    rights.groupInSession = member.inSession;
    return rights;
}

bool groupMayUse(const DeviceRights &rights)
{
    return (rights.mode & 0060) == 0060 && rights.group != "root";
}

std::string octalMode(unsigned mode)
{
    char text[8];
    std::snprintf(text, sizeof text, "%04o", mode & 07777);
    return text;
}
