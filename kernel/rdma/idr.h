// idr: a map from small non-negative integer ids to pointers, kept as a radix tree of
// 32-slot layers (5 bits of the id per level, the top level holding the most
// significant digit), which hands out the lowest free id at or above a start value.
//
// Insertion never sleeps: layers come from the map's spare list, which the caller tops
// up at PASSIVE_LEVEL with idr_pre_get when an insertion answers -RDMA_EAGAIN:
//
//   do {
//       if (!idr_pre_get(&map, tag)) return -RDMA_ENOMEM;
//       err = idr_get_new(&map, ptr, &id);
//   } while (err == -RDMA_EAGAIN);
#pragma once

#include <wdm.h>

constexpr int IDR_BITS = 5;
constexpr int IDR_SIZE = 1 << IDR_BITS;        // slots per layer
constexpr int IDR_MASK = IDR_SIZE - 1;
constexpr int IDR_MAX_LEVELS = 8;
constexpr ULONG IDR_FULL_BITMAP = 0xFFFFFFFFU;  // every slot of a fresh layer is free

typedef struct _idr_layer {
    // Bit i set: slot i still has room (a leaf's slot is empty; an inner layer's
    // subtree under slot i is not full).
    ULONG bitmap;
    ULONG pool_tag;  // the tag the layer was allocated with, for its free
    // Inner layers: child layers. Leaves: the stored pointers. Slot 0 also links the
    // layer into the spare list while it is unused.
    PVOID ary[IDR_SIZE];
} idr_layer;
static_assert(offsetof(idr_layer, bitmap) == 0);
static_assert(offsetof(idr_layer, pool_tag) == 4);
static_assert(offsetof(idr_layer, ary) == 8);
static_assert(sizeof(idr_layer) == 8 + IDR_SIZE * sizeof(PVOID));

typedef struct _idr {
    KSPIN_LOCK lock;
    idr_layer* top;      // NULL for an empty map
    idr_layer* id_free;  // spare layers, linked through ary[0]
    LONG layers;         // levels in use, 0 for an empty map
} idr;

typedef int (*idr_for_each_fn)(int id, PVOID ptr, PVOID data);

void idr_init(idr* map);
// Tops the spare list up to (levels + 1) layers under `tag`; 0 only when not a single
// layer could be allocated.
int idr_pre_get(idr* map, ULONG tag);
// 0 with *id set, -RDMA_EAGAIN (spare layers needed), -RDMA_ENOMEM, -RDMA_ENOSPC when
// no 31-bit id at or above the start is free, or -RDMA_EINVAL for a negative start.
int idr_get_new(idr* map, PVOID ptr, int* id);
int idr_get_new_above(idr* map, PVOID ptr, int starting_id, int* id);
PVOID idr_find(idr* map, int id);
void idr_remove(idr* map, int id);
// Calls fn for every stored pointer in ascending id order and returns the first
// non-zero result. Takes no lock: the caller keeps writers out.
int idr_for_each(idr* map, idr_for_each_fn fn, PVOID data);
void idr_remove_all(idr* map);
void idr_destroy(idr* map);
