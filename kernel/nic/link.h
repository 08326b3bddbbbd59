// Link state and flow control.
#pragma once

#include <wdm.h>

struct CommonCtx;

// Tells NDIS about a link change (the LinkChanged operation of the physical function).
// The port index and the pause bits are not read.
void g7_os_link_changed(CommonCtx* Common, ULONG PortIndex, UCHAR LinkUp, UCHAR PauseBits);

// Notes a change of the port's module type.
void g7_os_portmod_changed(CommonCtx* Common, ULONG PortIndex);
