// The kernel RDMA interface (NDK) as a consumer sees it.
//
// TODO(NDK provider: registration, adapter object, PDs, MRs, CQs, QPs): the object
// header, NDK_ADAPTER_INFO, the dispatch records and the callback types come with the
// platform's NDK side; only what a consumer needs to open and close an adapter is here.
#pragma once

#include "wdm.h"

// An NDK version, passed by value as one 32-bit word.
typedef struct _NDK_VERSION {
    USHORT Major;
    USHORT Minor;
} NDK_VERSION;
static_assert(sizeof(NDK_VERSION) == 4);

#define NDK_VERSION_2_0 NDK_VERSION{2, 0}

typedef struct _NDK_ADAPTER NDK_ADAPTER;
