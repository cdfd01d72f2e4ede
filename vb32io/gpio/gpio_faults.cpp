#include "vb32io/gpio/gpio_faults.h"

#include "vb32io/gpio/gpio_config.h"

namespace {

std::string nameList(const std::vector<GpioChipSeen> &chips, bool withLines)
{
    std::string list;
    for (const GpioChipSeen &chip : chips) {
        if (!list.empty())
            list += ", ";
        list += describeGpioChip(chip);
        if (withLines && chip.lines > 0)
            list += " (" + std::to_string(chip.lines) + " lines)";
    }
    return list;
}

} // namespace

std::string gpioinfoCommand(GpioTools tools, const std::string &chip)
{
    return (tools == GpioTools::V1 ? "gpioinfo " : "gpioinfo -c ") + chip;
}

std::string describeGpioChip(const GpioChipSeen &chip)
{
    // Names and labels come from the drivers: shown, never sent raw.
    const std::string name = printableText(chip.name);
    return chip.label.empty() ? name : name + " [" + printableText(chip.label) + "]";
}

std::string noGpioChipMessage(const std::string &wanted, const std::string &source,
                              const std::vector<GpioChipSeen> &chips)
{
    const std::string found = chips.empty() ? "there is no GPIO chip here at all"
                                            : "the chips here are " + nameList(chips, true);
    return "no GPIO chip " + gpioQuoted(wanted) + " (the chip in " + source + "); " + found + ". "
           + gpioConfigHowTo();
}

std::string ambiguousGpioChipMessage(const std::string &wanted, const std::string &source,
                                     const std::vector<GpioChipSeen> &matching)
{
    return "more than one GPIO chip has the label " + gpioQuoted(wanted) + " (the chip in " + source
           + "): " + nameList(matching, false) + "; name the chip by its name or path instead. "
           + gpioConfigHowTo();
}

std::string notAGpioChipMessage(const std::string &path, const std::string &source)
{
    return pathForMessage(path) + " (the chip in " + source + ") is not a GPIO chip. " + gpioConfigHowTo();
}

std::string noGpioLineMessage(const GpioChipSeen &chip, int index, const std::string &line,
                              const std::string &source, GpioTools tools)
{
    const std::string where = gpioLineLabel(index) + " in " + source;
    if (const std::optional<unsigned> offset = gpioLineOffset(line)) {
        const std::string range = chip.lines == 0 ? "has no lines"
                                                  : "has lines 0 to " + std::to_string(chip.lines - 1);
        return "no line " + line + " on " + describeGpioChip(chip) + ", which " + range + " (" + where
               + "). " + gpioConfigHowTo();
    }
    return "no line named " + gpioQuoted(line) + " on " + describeGpioChip(chip) + " (" + where
           + "; " + gpioinfoCommand(tools, chip.name) + " lists its lines). " + gpioConfigHowTo();
}

std::string ambiguousGpioLineMessage(const GpioChipSeen &chip, int index, const std::string &line,
                                     const std::vector<unsigned> &offsets, const std::string &source)
{
    std::string list;
    for (std::size_t i = 0; i < offsets.size(); ++i)
        list += (i == 0 ? "" : i + 1 == offsets.size() ? " and " : ", ") + std::to_string(offsets[i]);
    return "the line name " + gpioQuoted(line) + " (" + gpioLineLabel(index) + " in " + source
           + ") is given to lines " + list + " of " + describeGpioChip(chip)
           + ": name the line by its offset. " + gpioConfigHowTo();
}

std::string sameGpioLineMessage(const GpioChipSeen &chip, int first, int second, unsigned offset,
                                const std::string &source)
{
    return gpioLineLabel(first) + " and " + gpioLineLabel(second) + " in " + source + " are both line "
           + std::to_string(offset) + " of " + describeGpioChip(chip)
           + ": each lamp needs a line of its own. " + gpioConfigHowTo();
}

std::string gpioRightsMessage(const DeviceRights &rights)
{
    const std::string head = "no rights on " + rights.device + " (group " + rights.group + ", mode "
                             + octalMode(rights.mode) + "): ";
    const std::string join = "add user " + rights.user + " to group " + rights.group + " ("
                             + asRoot("sudo adduser " + shellWord(rights.user) + " " + rights.group, rights.root)
                             + "), then log out and in again";
    if (groupMayUse(rights) && rights.inGroup && !rights.groupInSession)
        return head + "user " + rights.user + " is in group " + rights.group
               + ", but this session began before that: log out and in again";
    if (groupMayUse(rights))
        return head + join;
    // One command, so that su asks for root's password once.
    const std::string rule = R"(SUBSYSTEM=="gpio", KERNEL=="gpiochip*", GROUP="gpio", MODE="0660")";
    return head + "only root may use it. Give the GPIO chips to group gpio with a udev rule ("
           + asRoot("sudo addgroup --system gpio && echo " + shellWord(rule)
                        + " | sudo tee /etc/udev/rules.d/60-gpiochip.rules && sudo udevadm control --reload"
                        + " && sudo udevadm trigger",
                    rights.root)
           + "), then add user " + rights.user + " to group gpio ("
           + asRoot("sudo adduser " + shellWord(rights.user) + " gpio", rights.root) + ") and log out and in again";
}

std::string gpioLineBusyMessage(const GpioChipSeen &chip, int index, unsigned offset,
                                const std::string &lineName, const std::string &consumer)
{
    // Appended piece by piece: GCC 12 at -O3 takes "literal" + a new string
    // for an overlapping copy (-Wrestrict).
    std::string line = "line " + std::to_string(offset);
    if (!lineName.empty())
        line.append(" ").append(gpioQuoted(lineName));
    line.append(" of ").append(describeGpioChip(chip)).append(" (").append(gpioLineLabel(index)).append(")");
    const std::string user = consumer.empty() ? " (its user gave no name)" : " by " + gpioQuoted(consumer);
    return line + " is in use" + user
           + gpioText(": a kernel driver or another program holds it. End that program, free the line "
                      "from its driver (its device-tree node or overlay), or name another line");
}

std::string gpioChipGoneMessage(const GpioChipSeen &chip, const std::string &reason)
{
    return "the GPIO chip " + describeGpioChip(chip) + " is gone (" + reason
           + "): its device was removed or its driver unbound while the lamps were on it. Start "
             "again once it is back";
}

std::string gpioFailureMessage(const GpioChipSeen &chip, const std::string &what, const std::string &reason)
{
    return "cannot " + what + " on " + describeGpioChip(chip) + ": " + reason;
}
