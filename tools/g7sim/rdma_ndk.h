// What an NDK consumer on a g7sim machine sees of an adapter's NDK provider: the open
// through the operating system's NDK side (by IP interface), the version and the
// adapter information, and the close.
#pragma once

#include <cstddef>

#include <ndis.h>
#include <ndkpi.h>

#include "g7/machine.h"
#include "run_control.h"

namespace g7sim {

// Opens the NDK adapter of interface `if_index` as a consumer would (the newest version
// the provider takes), prints its version and adapter information as one line for
// adapter `index`, and closes it. A refused open or query fails the outcome.
// PASSIVE_LEVEL, on a thread of `machine`.
void ShowNdkAdapter(g7::Machine& machine, size_t index, NET_IFINDEX if_index, Outcome& outcome);

}  // namespace g7sim
