#include "vb32io/gpio/gpio_config.h"

#include <algorithm>
#include <cctype>
#include <filesystem>

namespace {

std::vector<std::string_view> splitLines(std::string_view value)
{
    std::vector<std::string_view> tokens;
    std::size_t at = 0;
    while (at < value.size()) {
        const auto separator = [](char c) { return c == ',' || std::isspace(static_cast<unsigned char>(c)); };
        while (at < value.size() && separator(value[at]))
            ++at;
        const std::size_t start = at;
        while (at < value.size() && !separator(value[at]))
            ++at;
        if (at > start)
            tokens.push_back(value.substr(start, at - start));
    }
    return tokens;
}

} // namespace

std::string gpioText(const char *literal)
{
    return literal;
}

std::string gpioLineLabel(int index)
{
    return std::string("D").append(std::to_string(index));
}

std::string gpioQuoted(std::string_view name)
{
    return quotedForMessage(name);
}

ConfigSource gpioConfigSource(const char *variable, const char *xdgConfigHome, const char *home)
{
    return configSource(GpioConfigVariable, "gpio.conf", variable, xdgConfigHome, home);
}

std::string gpioConfigHowTo()
{
    return "Name the chip (by path, name or label) and the eight lines for D0 to D7 (by offset or "
           "line name), in the variable " + std::string(GpioConfigVariable)
           + " or in the file vireluce/gpio.conf of your configuration folder; for example: "
             "chip=gpiochip0; lines=GPIO17,GPIO18,GPIO27,GPIO22,GPIO23,GPIO24,GPIO25,GPIO5";
}

std::string missingGpioConfigMessage(const ConfigSource &source)
{
    return "the GPIO lamps are not configured (" + std::string(GpioConfigVariable) + " is not set and "
           + pathForMessage(source.path) + " does not exist). " + gpioConfigHowTo();
}

std::optional<unsigned> gpioLineOffset(std::string_view token)
{
    if (token.empty() || token.size() > 9)
        return std::nullopt;
    unsigned offset = 0;
    for (char c : token) {
        if (c < '0' || c > '9')
            return std::nullopt;
        offset = offset * 10 + static_cast<unsigned>(c - '0');
    }
    return offset;
}

GpioConfigReading readGpioConfig(std::string_view text, const ConfigSource &source)
{
    const Settings read = readSettings(text, source, {"chip", "lines"});
    if (!read.settings)
        return {std::nullopt, read.error + ". " + gpioConfigHowTo()};
    std::optional<std::string> chip;
    std::optional<std::string> lines;
    for (const Setting &setting : *read.settings)
        (setting.key == "chip" ? chip : lines) = setting.value;

    if (!chip && !lines)
        return {std::nullopt, "the GPIO lamps are not configured (" + source.name()
                                  + " names neither a chip nor lines). " + gpioConfigHowTo()};
    auto refuseWhole = [&](const std::string &problem) {
        return GpioConfigReading{std::nullopt, source.name() + ": " + problem + ". " + gpioConfigHowTo()};
    };
    if (!chip)
        return refuseWhole(gpioText("no chip is named"));
    if (!lines)
        return refuseWhole(gpioText("no lines are named"));

    const std::vector<std::string_view> tokens = splitLines(*lines);
    if (tokens.size() != GpioLineCount)
        return refuseWhole("eight lines are needed, one for each of D0 to D7, but "
                           + std::to_string(tokens.size()) + (tokens.size() == 1 ? " is" : " are")
                           + " named");
    GpioConfig config;
    config.chip = *chip;
    for (int i = 0; i < GpioLineCount; ++i) {
        for (int j = 0; j < i; ++j)
            if (tokens[j] == tokens[i])
                return refuseWhole("line " + gpioQuoted(tokens[i]) + " is named twice, for " + gpioLineLabel(j)
                                   + " and for " + gpioLineLabel(i));
        const bool digits = tokens[i].find_first_not_of("0123456789") == std::string_view::npos;
        if (digits && !gpioLineOffset(tokens[i]))
            return refuseWhole(gpioLineLabel(i) + " " + gpioQuoted(tokens[i]) + " is too large for a line offset");
        config.lines[i] = std::string(tokens[i]);
    }
    return {config, {}};
}

std::optional<std::pair<int, int>> sameGpioLineTwice(const std::array<unsigned, GpioLineCount> &offsets)
{
    for (int i = 0; i < GpioLineCount; ++i)
        for (int j = 0; j < i; ++j)
            if (offsets[j] == offsets[i])
                return std::pair{j, i};
    return std::nullopt;
}

std::optional<std::string> gpioChipPath(std::string_view chip)
{
    if (chip.starts_with('/'))
        return std::string(chip);
    constexpr std::string_view prefix = "gpiochip";
    if (chip.starts_with(prefix) && gpioLineOffset(chip.substr(prefix.size())))
        return "/dev/" + std::string(chip);
    return std::nullopt;
}

std::vector<std::string> gpioChipDevices(const std::string &folder)
{
    std::vector<std::pair<unsigned, std::string>> found;
    std::error_code error;
    for (const auto &entry : std::filesystem::directory_iterator(folder, error)) {
        const std::string name = entry.path().filename().string();
        if (gpioChipPath(name))
            found.emplace_back(*gpioLineOffset(name.substr(8)), (std::filesystem::path(folder) / name).string());
    }
    std::sort(found.begin(), found.end());
    std::vector<std::string> paths;
    for (auto &[number, path] : found)
        paths.push_back(std::move(path));
    return paths;
}
