#include "vb32io/dmx/dmx_faults.h"

#include "vb32io/internal/library_config.h"
#include "vb32io/internal/root_command.h"

#include <algorithm>

namespace {

// olad's web page, at its default port.
constexpr const char *OladWebPage = "http://localhost:9090";

std::string universeName(std::uint32_t universe)
{
    return "universe " + std::to_string(universe);
}

} // namespace

std::string dmxStartOladHowTo(RootWay root)
{
    // Not "start": once olad has died, systemd takes its init script's
    // service for running still, and start does nothing.
    return "start it, as the system's service (" + asRoot("sudo systemctl restart olad", root)
           + ") or as yourself (olad -f), then start again";
}

std::string dmxNotRunningMessage(const std::string &endpoint, bool installed, RootWay root)
{
    const std::string what = "olad, the daemon of the Open Lighting Architecture, ";
    if (!installed)
        return what + "is not installed, so nothing answers on " + endpoint
               + ": install it (" + asRoot("sudo apt install ola", root)
               + "), which starts it as the system's service, then start again";
    return what + "is not running: nothing answers on " + endpoint + "; " + dmxStartOladHowTo(root);
}

std::string dmxNoAnswerMessage(const std::string &endpoint, long long milliseconds)
{
    return "olad did not take the connection on " + endpoint + " within " + std::to_string(milliseconds)
           + " ms: it is busy or hung";
}

std::string dmxConnectFailureMessage(const std::string &endpoint, const std::string &reason)
{
    return "cannot reach olad on " + endpoint + ": " + reason;
}

std::string dmxNotAnsweringMessage(const std::string &endpoint, long long milliseconds, RootWay root)
{
    return "olad does not answer on " + endpoint + ": the lamps waited " + std::to_string(milliseconds)
           + " ms for its answer, so it is stopped, hung or far too busy; " + dmxStartOladHowTo(root);
}

std::string dmxNonsenseMessage(const std::string &endpoint, const std::string &what, RootWay root)
{
    return "olad's answer made no sense (" + what + "), so the lamps' connection to " + endpoint
           + " is closed: what answers there may not be olad, or not as this program knows it; "
           + dmxStartOladHowTo(root);
}

std::string dmxGoneMessage(RootWay root)
{
    return "olad went away while the lamps were on it (it closed the connection); " + dmxStartOladHowTo(root);
}

std::string dmxUnpatchedMessage(std::uint32_t universe, const std::vector<DmxOutput> &outputs)
{
    const std::string head = "olad has no output patched to " + universeName(universe)
                             + ", so the chase would reach no dimmer";
    const std::string where = " (ola_dev_info lists olad's devices and their ports), or on olad's web page, "
                              + std::string(OladWebPage);
    const auto real = std::find_if(outputs.begin(), outputs.end(), [](const DmxOutput &o) { return !o.dummy; });
    if (real == outputs.end())
        return head + ", and it knows no DMX interface to patch: connect one and make it known to olad (man "
                      "vireluce tells how), then patch its output to " + universeName(universe) + " with ola_patch"
               + where;
    const std::string now = real->patched ? ", now on " + universeName(real->universe) : "";
    return head + ". Patch your interface's output to it: for " + quotedForMessage(real->deviceName) + ", port "
           + std::to_string(real->port) + now + ", ola_patch --device " + std::to_string(real->device)
           + " --port " + std::to_string(real->port) + " --universe " + std::to_string(universe) + where
           + "; then start again";
}

std::string dmxUnlistedMessage(std::uint32_t universe, const std::string &error)
{
    return "olad has no output patched to " + universeName(universe)
           + ", so the chase would reach no dimmer, and it would not list its devices ("
           + quotedForMessage(error) + "): ola_dev_info lists them, and ola_patch patches one's output to "
           + universeName(universe) + "; then start again";
}

std::string dmxThreadFailureMessage(const std::string &reason)
{
    return "cannot start the thread that talks to olad: " + reason;
}

std::string dmxRefusedMessage(std::uint32_t universe, const std::string &error)
{
    return "olad refused the lamps' frame for " + universeName(universe) + ": " + quotedForMessage(error);
}
