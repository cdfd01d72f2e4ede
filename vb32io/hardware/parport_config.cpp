/*
 * Turns configuration text into a wish for one port and picks the port to drive from a list the
 * caller supplies. readParportConfig passes the text through readSettings and then portWish, which
 * takes a parportN name or a base address and refuses other values with a message. choosePort
 * matches the resulting wish against the ports, or applies the default order when there is no
 * wish. No state is kept between calls; a refusal comes back as an error text beside an empty
 * wish.
 */
#include "vb32io/hardware/parport_config.h"
#include "vb32io/vb32io.h"

#include <charconv>

namespace {

// A refusal to name a port as given: (device) or (base address).
std::optional<PortWish> portWish(const std::string &value, std::string &problem)
{
    PortWish wish;
    wish.written = value;
    std::string_view name = value;
    if (name.starts_with("/dev/"))
        name.remove_prefix(5);
    // A name is tried before an address: "/dev/parport1" loses its prefix, portNumber gives 1, and
    // the wish holds "parport1".
    if (portNumber(name) >= 0) {
        wish.name = std::string(name);
        return wish;
    }
    // A bare "lp0" does not match here and gets the general refusal below; it counts as a
    // printer's device only with /dev/ in front.
    if (name.starts_with("usb/lp") || (name.starts_with("lp") && value.starts_with("/dev/"))) {
        problem = "\"port\" is " + quotedForMessage(value)
                  + ", a printer's device: it takes print jobs and has no data lines to drive. Name a "
                    "parallel port (parport0, or its base address)";
        return std::nullopt;
    }
    // The digits come from value, not from name, so "/dev/888" is refused instead of passing as
    // 888. std::from_chars does not take a 0x prefix, hence the cut.
    const std::string_view digits = value;
    const bool isHex = digits.starts_with("0x") || digits.starts_with("0X");
    const std::string_view number = isHex ? digits.substr(2) : digits;
    unsigned long base = 0;
    const auto [end, error] = std::from_chars(number.data(), number.data() + number.size(), base, isHex ? 16 : 10);
    // The number must use up the whole text: "0xd010" gives 53264, but "888x" stops at the x and a
    // lone "0x" leaves no digits, so both are refused.
    if (!number.empty() && error == std::errc() && end == number.data() + number.size()) {
        wish.base = base;
        return wish;
    }
    if (!number.empty() && error == std::errc::result_out_of_range)
        problem = "\"port\" is " + quotedForMessage(value) + ", an address too large for any port";
    else
        problem = "\"port\" is " + quotedForMessage(value)
                  + ", which is neither a port (parport1, /dev/parport1) nor a base address (0xd010)";
    return std::nullopt;
}

} // namespace

std::string parportConfigHowTo(const std::string &configPath)
{
    return "Name the port in the variable " + std::string(ParportConfigVariable) + " or in the file "
           + pathForMessage(configPath) + ", by device or by base address; for example: port=parport1, or port=0xd010";
}

ConfigSource parportConfigSource(const char *variable, const char *xdgConfigHome, const char *home)
{
    return configSource(ParportConfigVariable, "parport.conf", variable, xdgConfigHome, home);
}

ParportConfig readParportConfig(std::string_view text, const ConfigSource &source)
{
    const std::string howTo = ". " + parportConfigHowTo(source.path);
    const Settings read = readSettings(text, source, {"port"});
    if (!read.settings)
        return {std::nullopt, read.error + howTo};
    // Keeps front() below from being called on an empty list.
    if (read.settings->empty())
        return {std::nullopt, source.name() + " names no port" + howTo};
    std::string problem;
    std::optional<PortWish> wish = portWish(read.settings->front().value, problem);
    if (!wish)
        return {std::nullopt, source.name() + ": " + problem + howTo};
    return {wish, {}};
}

std::optional<unsigned long> parseBaseAddress(std::string_view text)
{
    unsigned long base = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), base);
    if (error != std::errc() || end == text.data())
        return std::nullopt;
    // In "888\t0\n" reading stops at the tab and gives 888; "888x" gives nullopt.
    if (end != text.data() + text.size() && *end != '\t' && *end != ' ' && *end != '\n')
        return std::nullopt;
    return base;
}

int portNumber(std::string_view name)
{
    constexpr std::string_view prefix = "parport";
    if (name.substr(0, prefix.size()) != prefix || name.size() == prefix.size())
        return -1;
    int number = -1;
    const char *digits = name.data() + prefix.size();
    const auto [end, error] = std::from_chars(digits, name.data() + name.size(), number);
    // "parport01" gives -1: choosePort compares names as text, so it would never match the
    // kernel's "parport1".
    if (error != std::errc() || end != name.data() + name.size() || (digits[0] == '0' && end - digits > 1))
        return -1;
    return number;
}

PortChoice choosePort(const std::vector<KernelPort> &ports, const std::optional<PortWish> &wish)
{
    const auto find = [&ports](auto matches) {
        for (std::size_t i = 0; i < ports.size(); ++i)
            if (matches(ports[i]))
                return static_cast<int>(i);
        return -1;
    };
    // A wish that matches nothing returns index -1 and does not fall through to the defaults, or
    // data would go to a port the user did not name.
    if (wish) {
        const int index = wish->base ? find([&](const KernelPort &p) { return p.base == *wish->base; })
                                     : find([&](const KernelPort &p) { return p.name == wish->name; });
        return {index, ChosenBy::Configuration};
    }
    if (const int index = find([](const KernelPort &p) { return p.base == VB32IO_DATA_PORT; }); index >= 0)
        return {index, ChosenBy::Standard};
    if (ports.size() == 1)
        return {0, ChosenBy::OnlyPort};
    // An empty list ends here just as several ports do; the caller must look at the list to tell
    // them apart.
    return {-1, ChosenBy::Standard};
}
