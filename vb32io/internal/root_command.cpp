#include "vb32io/internal/root_command.h"

#include "vb32io/internal/device_rights.h"
#include "vb32io/internal/library_config.h"

#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <vector>

namespace {

bool sudoOnPath()
{
    const char *path = std::getenv("PATH");
    std::string_view folders = path && *path ? path : "/usr/bin:/bin";
    while (!folders.empty()) {
        const std::size_t colon = folders.find(':');
        const std::string_view folder = folders.substr(0, colon);
        folders = colon == std::string_view::npos ? std::string_view() : folders.substr(colon + 1);
        if (folder.empty())
            continue;
        const std::string file = std::string(folder) + "/sudo";
        struct stat info {};
        if (stat(file.c_str(), &info) == 0 && S_ISREG(info.st_mode) && access(file.c_str(), X_OK) == 0)
            return true;
    }
    return false;
}

// Where a simple command starts, for the word sudo in front of it.
bool startsCommand(std::string_view before)
{
    while (!before.empty() && before.back() == ' ')
        before.remove_suffix(1);
    return before.empty() || before.ends_with("&&") || before.ends_with("|") || before.ends_with(";");
}

} // namespace

RootFacts rootFacts()
{
    return {geteuid() == 0, sudoOnPath(), groupMembership("sudo")};
}

RootWay rootWay(const RootFacts &facts)
{
    if (facts.root)
        return RootWay::AsRoot;
    return facts.sudoInstalled && facts.sudoGroup.inSession ? RootWay::Sudo : RootWay::Su;
}

RootWay rootWay()
{
    return rootWay(rootFacts());
}

std::string asRoot(std::string_view command, RootWay way)
{
    if (way == RootWay::Sudo)
        return std::string(command);
    constexpr std::string_view word = "sudo ";
    std::string line;
    for (std::size_t at = 0; at < command.size();) {
        if (command.substr(at).starts_with(word) && startsCommand(command.substr(0, at))) {
            at += word.size();
            continue;
        }
        line += command[at++];
    }
    if (way == RootWay::AsRoot)
        return line;
    // Always quoted, though it be one word: it is su's -c argument.
    const std::string quoted = shellWord(line);
    return "su - -c " + (quoted.front() == '\'' ? quoted : "'" + quoted + "'");
}
