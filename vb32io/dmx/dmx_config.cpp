#include "vb32io/dmx/dmx_config.h"

#include <charconv>

namespace {

// A whole number in decimal digits, at most last; nullopt for anything else.
std::optional<std::uint64_t> wholeNumber(std::string_view text, std::uint64_t last)
{
    std::uint64_t number = 0;
    const char *end = text.data() + text.size();
    const auto [stop, error] = std::from_chars(text.data(), end, number);
    if (error != std::errc() || stop != end || number > last)
        return std::nullopt;
    return number;
}

// Also read while other files' globals are built: a literal, not a string.
constexpr const char *FirstChannel = "D0's channel, the first of the lamps' eight channels in a row";

// A setting that holds a number: its key and its range, for the refusal.
struct Item {
    const char *key;
    std::uint64_t first;
    std::uint64_t last;
    std::string noun; // what the value must be
    std::string note;
};

Item universeItem()
{
    return {"universe", 0, UINT32_MAX, "a whole number", ""};
}

Item channelItem()
{
    return {"channel", 1, DmxLastFirstChannel, "a channel", " (" + std::string(FirstChannel) + ")"};
}

Item levelItem()
{
    return {"level", 1, DmxFullLevel, "a level", " (a lit lamp's; " + std::to_string(DmxFullLevel) + " is full)"};
}

} // namespace

ConfigSource dmxConfigSource(const char *variable, const char *xdgConfigHome, const char *home)
{
    return configSource(DmxConfigVariable, "dmx.conf", variable, xdgConfigHome, home);
}

std::string dmxConfigHowTo()
{
    return "Name olad's universe and " + std::string(FirstChannel) + ", in the variable "
           + std::string(DmxConfigVariable)
           + " or in the file vireluce/dmx.conf of your configuration folder, with a lit lamp's level if it is not "
           + std::to_string(DmxFullLevel) + "; for example: universe=1; channel=1; level=255";
}

std::string dmxDefaultNote(const ConfigSource &source)
{
    const DmxConfig config;
    return "no DMX configuration (" + std::string(DmxConfigVariable) + " is not set and "
           + pathForMessage(source.path) + " does not exist): the lamps are channels " + std::to_string(config.channel) + " to "
           + std::to_string(config.channel + DataBitCount - 1) + " of olad's universe "
           + std::to_string(config.universe) + ", lit at level " + std::to_string(config.level) + ". "
           + dmxConfigHowTo();
}

DmxConfigReading readDmxConfig(std::string_view text, const ConfigSource &source)
{
    const Item items[] = {universeItem(), channelItem(), levelItem()};
    const Settings read = readSettings(text, source, {items[0].key, items[1].key, items[2].key});
    if (!read.settings)
        return {std::nullopt, read.error + ". " + dmxConfigHowTo()};
    auto refuse = [&](const std::string &problem) {
        return DmxConfigReading{std::nullopt, source.name() + ": " + problem + ". " + dmxConfigHowTo()};
    };
    std::optional<std::uint64_t> numbers[std::size(items)];
    for (const Setting &setting : *read.settings) {
        for (std::size_t i = 0; i < std::size(items); ++i) {
            const Item &item = items[i];
            if (setting.key != item.key)
                continue;
            numbers[i] = wholeNumber(setting.value, item.last);
            if (!numbers[i] || *numbers[i] < item.first)
                return refuse(std::string(item.key) + " " + quotedForMessage(setting.value) + " is not " + item.noun
                              + " from " + std::to_string(item.first) + " to " + std::to_string(item.last)
                              + item.note);
        }
    }
    const auto &[universe, channel, level] = numbers;
    if (!universe)
        return refuse("no universe is named");
    if (!channel)
        return refuse("no channel is named");
    DmxConfig config;
    config.universe = static_cast<std::uint32_t>(*universe);
    config.channel = static_cast<int>(*channel);
    config.level = static_cast<int>(level.value_or(config.level));
    return {config, {}};
}

std::vector<std::uint8_t> dmxFrame(short value, const DmxConfig &config)
{
    std::vector<std::uint8_t> frame(config.channel - 1 + DataBitCount, 0);
    const std::array<int, DataBitCount> bits = dataBits(value);
    for (int k = 0; k < DataBitCount; ++k)
        frame[config.channel - 1 + k] = static_cast<std::uint8_t>(bits[k] * config.level);
    return frame;
}
