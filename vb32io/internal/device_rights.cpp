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

DeviceRights deviceRights(const std::string &device)
{
    DeviceRights rights;
    rights.device = device;
    rights.root = rootWay();
    struct stat info {};
    if (stat(device.c_str(), &info) != 0)
        return rights;
    rights.group = groupName(info.st_gid);
    rights.mode = info.st_mode;
    const passwd *user = getpwuid(geteuid());
    rights.user = user ? user->pw_name : std::to_string(geteuid());
    if (user) {
        int count = 64;
        std::vector<gid_t> groups(count);
        if (getgrouplist(user->pw_name, user->pw_gid, groups.data(), &count) < 0) {
            groups.resize(count);
            getgrouplist(user->pw_name, user->pw_gid, groups.data(), &count);
        }
        groups.resize(std::max(count, 0));
        rights.inGroup = std::find(groups.begin(), groups.end(), info.st_gid) != groups.end();
    }
    std::vector<gid_t> session(std::max(getgroups(0, nullptr), 0));
    session.resize(std::max(getgroups(static_cast<int>(session.size()), session.data()), 0));
    rights.groupInSession = getegid() == info.st_gid
                            || std::find(session.begin(), session.end(), info.st_gid) != session.end();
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
