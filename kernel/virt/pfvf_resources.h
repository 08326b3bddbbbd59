// The physical function's record of what each virtual function holds through the PF-VF
// channel, as the control device lists it.
#pragma once

#include <wdm.h>

struct NicCtx;

// One listed resource: the kind's name, the virtual function, the resource id and value.
inline constexpr ULONG PFVF_RESOURCE_ROW_SIZE = 96;

// Lists the resources every virtual function holds (32 functions, 19 kinds) into Buffer:
// +0 the u32 capacity in rows on entry and the number of resources on return, then one
// 96-byte row per resource while rows remain within the capacity and *Length. *Length
// holds the buffer's length and receives 4 + 96 per row written. Returns 0.
int PfVf_Pf_DumpResources(NicCtx* Adapter, PVOID Buffer, PULONG Length);
