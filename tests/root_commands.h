// What test_root_commands shares with the file of the hardware port's rows,
// which are apart: the hardware build's PortFault (a kind of failure) is
// not the PortFault of the builds that share the data port's rules.
#pragma once

#include "vb32io/internal/root_command.h"

#include <QStringList>

#include <functional>
#include <string>

// A build's message, for a user whose way to root is the argument.
using MakeMessage = std::function<std::string(RootWay)>;

// The user's name in the messages, and in the user's environment.
inline constexpr const char *UserName = "lamp";

// Adds a row for each of the hardware port's messages that give commands:
// its name, the message, and its commands as the message for sudo gives them.
void hardwareRows(const std::function<void(const char *, const MakeMessage &, const QStringList &)> &row);
