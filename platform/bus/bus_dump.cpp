// The bus's debug-detail request.
#include "g7/bus_dump.h"

#include <cstring>

#include <wdm.h>

namespace g7 {

namespace {
constexpr size_t kDumpBufferSize = 0xA00000;
}

std::optional<std::vector<char>> BusDebugDumpBuffer(BusChild& child, ULONG kind, ULONG selector, ULONG argument)
{
    if (!child.EventCallback(kind)) return std::nullopt;
    // A fresh buffer every time, filled with a mark so that a callback that writes less
    // than its text shows.
    std::vector<char> buffer(kDumpBufferSize, '\xEE');
    const ULONG request[4] = {0, selector, argument, 0};
    memcpy(buffer.data(), request, sizeof(request));
    // The callbacks format wide names and allocate: the bus calls them only at
    // PASSIVE_LEVEL.
    if (KeGetCurrentIrql() != PASSIVE_LEVEL) return std::nullopt;
    // As a fired event: a withdrawal of the kind meanwhile waits for the dump to end.
    if (!child.FireEvent(kind, buffer.data())) return std::nullopt;
    return buffer;
}

std::optional<std::string> BusDebugDump(BusChild& child, ULONG kind, ULONG selector, ULONG argument)
{
    std::optional<std::vector<char>> buffer = BusDebugDumpBuffer(child, kind, selector, argument);
    if (!buffer) return std::nullopt;
    return std::string(buffer->data(), strnlen(buffer->data(), buffer->size()));
}

}  // namespace g7
