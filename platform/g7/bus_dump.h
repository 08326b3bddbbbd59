// The bus's debug-detail request: what g7bus does when a debugger or a tool asks a
// function driver for the text of one of its dumps. The bus hands the registered
// callback of that kind a fresh buffer of DUMP_BUFFER_SIZE bytes whose first 16 bytes
// are the request {0, selector, argument, 0}, at PASSIVE_LEVEL, and reads back the text.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "g7/bus.h"

namespace g7 {

// The whole 10 MiB buffer after the callback of `kind` returned; nullopt when the child
// has no callback of that kind.
std::optional<std::vector<char>> BusDebugDumpBuffer(BusChild& child, ULONG kind, ULONG selector, ULONG argument = 0);
// The text (up to its NUL) of the same request.
std::optional<std::string> BusDebugDump(BusChild& child, ULONG kind, ULONG selector, ULONG argument = 0);

}  // namespace g7
