// idr: the radix map from ids to pointers.
#include "rdma/idr.h"

#include "rdma/err.h"
#include "rdma/mem.h"
#include "rdma/sync.h"

// Maps integer ids to pointers through a tree of 32-slot layers, five bits of the id picking the
// slot at each level. An insertion adds levels until the start id fits, follows the bitmaps down
// to the lowest free slot, and clears a layer's bit in its parent once that layer is full; removal
// sets those bits again. New layers come from the spare list that idr_pre_get fills, or else from
// the pool. The map's lock guards tree and list together, though idr_for_each leaves locking to
// its caller. At the end idr_remove_all must run before idr_destroy, which frees just the spares.
static constexpr ULONG kIdrLayerTag = RDMA_TAG("idr1");
static constexpr LONGLONG kIdrMaxId = 0x7FFFFFFF;  // ids are non-negative 31-bit values

static idr_layer* _idr_alloc_layer(ULONG tag)
{
    auto* layer = (idr_layer*)rdma_zalloc(sizeof(idr_layer), tag);
    if (layer != NULL) {
        layer->bitmap = IDR_FULL_BITMAP;
        layer->pool_tag = tag;
    }
    return layer;
}

// One map can mix layers allocated under the caller's tag in idr_pre_get with others under
// kIdrLayerTag, so the tag is read from the layer itself.
static void _idr_free_layer(idr_layer* layer) { ExFreePoolWithTag(layer, layer->pool_tag); }

static void _idr_put_spare(idr* map, idr_layer* layer)
{
    // Overwrites slot 0, so a layer coming out of the tree must have had its children dealt with
    // first. The map's lock must be held.
    layer->ary[0] = map->id_free;
    map->id_free = layer;
}

// A layer ready for use (every slot empty, every bit free): a spare one, else a new one.
static idr_layer* _idr_get_layer(idr* map)
{
    idr_layer* layer = map->id_free;
    if (layer != NULL) {
        map->id_free = (idr_layer*)layer->ary[0];
    } else {
        layer = _idr_alloc_layer(kIdrLayerTag);
        if (layer == NULL) return NULL;
    }
    // A spare may still carry its list link, old child pointers and an old bitmap from its time in
    // the tree. The pool_tag is left alone, since the later free needs it.
    layer->bitmap = IDR_FULL_BITMAP;
    RtlZeroMemory(layer->ary, sizeof(layer->ary));
    return layer;
}

// The number of 5-bit digits of an id (1 for 0..31).
static int _idr_levels_for(LONGLONG id)
{
    // Ids up to 31 need one level, 32 to 1023 two, and 1024 three. The largest id, 0x7FFFFFFF,
    // needs seven; the 64-bit type keeps the shift by 35 valid.
    int levels = 1;
    while ((id >> (IDR_BITS * levels)) != 0) levels++;
    return levels;
}

// Adds levels on top until the map reaches `needed` levels and its top layer has room at
// or above the top digit of `a`.
static int _idr_grow(idr* map, LONGLONG a, int needed)
{
    for (;;) {
        // An empty map has 0 layers and needed is at least 1, so top is not read before it exists.
        // Having enough levels also keeps top_digit below 32.
        if (map->layers >= needed) {
            ULONG top_digit = (ULONG)(a >> (IDR_BITS * (map->layers - 1)));
            if ((map->top->bitmap >> top_digit) != 0) return 0;
        }
        if (map->layers >= IDR_MAX_LEVELS) return -RDMA_ENOSPC;
        idr_layer* layer = _idr_get_layer(map);
        if (layer == NULL) return -RDMA_ENOMEM;
        if (map->top != NULL) {
            // The old tree becomes the subtree of digit 0, so the ids in it keep their values. If
            // it is full, bit 0 must be cleared or the descent would enter a subtree without room.
            layer->ary[0] = map->top;
            if (map->top->bitmap == 0) layer->bitmap &= ~1U;
        }
        map->top = layer;
        map->layers++;
    }
}

// Stores ptr under the lowest free id >= a. Called with the map's lock held.
static int _idr_insert(idr* map, PVOID ptr, LONGLONG a, int* id)
{
    idr_layer* path[IDR_MAX_LEVELS];
    ULONG path_digit[IDR_MAX_LEVELS];

restart:
    // Tested again after each restart, because the carry below can pass the limit: if 0x7FFFFFFF
    // is the start and is taken, a becomes 0x80000000.
    if (a > kIdrMaxId) return -RDMA_ENOSPC;
    int rc = _idr_grow(map, a, _idr_levels_for(a));
    if (rc != 0) return rc;

    idr_layer* layer = map->top;
    LONGLONG prefix = 0;  // the digits chosen so far
    for (int level = map->layers - 1;; level--) {
        int shift = IDR_BITS * level;
        ULONG d = (ULONG)((a >> shift) & IDR_MASK);
        // Keeps the free slots at or above digit d; the lowest of them is taken below.
        ULONG candidates = layer->bitmap & (IDR_FULL_BITMAP << d);
        if (candidates == 0) {
            // Nothing free here at or above d: go on with the next subtree of the level above.
            a = prefix + ((LONGLONG)1 << (shift + IDR_BITS));
            goto restart;
        }
        ULONG n = (ULONG)__builtin_ctz(candidates);
        prefix += (LONGLONG)n << shift;
        // With start 40 and slot 1 of a two-level map full, n is 2 and a becomes 64, so the leaf
        // is searched from digit 0 instead of 8.
        if (n > d) a = prefix;  // the lower digits start again from 0
        path[level] = layer;
        path_digit[level] = n;

        if (level == 0) {
            layer->bitmap &= ~(1U << n);
            layer->ary[n] = ptr;
            // Carries "full" upwards: a layer whose last free bit went is marked in its parent,
            // and the loop stops at the first layer that still has room.
            for (int k = 0; k + 1 < map->layers && path[k]->bitmap == 0; k++)
                path[k + 1]->bitmap &= ~(1U << path_digit[k + 1]);
            *id = (int)prefix;
            return 0;
        }
        if (layer->ary[n] == NULL) {
            idr_layer* child = _idr_get_layer(map);
            // Nothing has been stored yet. Layers linked on the way down stay in the tree, empty,
            // and serve the retry.
            if (child == NULL) return -RDMA_EAGAIN;
            layer->ary[n] = child;
        }
        layer = (idr_layer*)layer->ary[n];
    }
}

void idr_init(idr* map)
{
    RtlZeroMemory(map, sizeof(*map));
    KeInitializeSpinLock(&map->lock);
}

int idr_pre_get(idr* map, ULONG tag)
{
    bool allocated = false;
    for (;;) {
        RDMA_LOCK_HANDLE lh;
        rdma_spin_lock(&map->lock, &lh);
        LONG spares = 0;
        for (idr_layer* layer = map->id_free; layer != NULL; layer = (idr_layer*)layer->ary[0]) spares++;
        // Recounted on each pass, since the lock is dropped for the allocation and other threads
        // may meanwhile use spares or add levels.
        LONG wanted = map->layers + 1;
        rdma_spin_unlock(&lh);
        if (spares >= wanted) return 1;

        idr_layer* layer = _idr_alloc_layer(tag);
        if (layer == NULL) return allocated ? 1 : 0;
        allocated = true;
        rdma_spin_lock(&map->lock, &lh);
        _idr_put_spare(map, layer);
        rdma_spin_unlock(&lh);
    }
}

int idr_get_new(idr* map, PVOID ptr, int* id) { return idr_get_new_above(map, ptr, 0, id); }

int idr_get_new_above(idr* map, PVOID ptr, int starting_id, int* id)
{
    if (starting_id < 0) return -RDMA_EINVAL;
    RDMA_LOCK_HANDLE lh;
    rdma_spin_lock(&map->lock, &lh);
    int rc = _idr_insert(map, ptr, starting_id, id);
    rdma_spin_unlock(&lh);
    return rc;
}

// The leaf that holds id, or NULL. Called with the lock held.
static idr_layer* _idr_find_leaf(idr* map, int id)
{
    // Ids beyond the tree's reach must be refused here, because the masks below would fold them
    // onto smaller ones: with two levels, 1024 would land on the slot of id 0.
    if (id < 0 || map->layers == 0 || ((LONGLONG)id >> (IDR_BITS * map->layers)) != 0) return NULL;
    idr_layer* layer = map->top;
    for (int level = map->layers - 1; level > 0 && layer != NULL; level--)
        layer = (idr_layer*)layer->ary[(id >> (IDR_BITS * level)) & IDR_MASK];
    return layer;
}

PVOID idr_find(idr* map, int id)
{
    RDMA_LOCK_HANDLE lh;
    rdma_spin_lock(&map->lock, &lh);
    idr_layer* leaf = _idr_find_leaf(map, id);
    // A stored NULL cannot be told from an absent id. The lock covers just the lookup, so the
    // caller must keep the object itself alive.
    PVOID ptr = leaf != NULL ? leaf->ary[id & IDR_MASK] : NULL;
    rdma_spin_unlock(&lh);
    return ptr;
}

void idr_remove(idr* map, int id)
{
    RDMA_LOCK_HANDLE lh;
    rdma_spin_lock(&map->lock, &lh);
    if (id >= 0 && map->layers != 0 && ((LONGLONG)id >> (IDR_BITS * map->layers)) == 0) {
        idr_layer* layer = map->top;
        for (int level = map->layers - 1; level > 0 && layer != NULL; level--) {
            ULONG d = (id >> (IDR_BITS * level)) & IDR_MASK;
            // Right even if the id turns out to be unused: a free slot or a missing child below
            // means this subtree had room, so the bit was already set.
            layer->bitmap |= 1U << d;
            layer = (idr_layer*)layer->ary[d];
        }
        ULONG n = id & IDR_MASK;
        // Removing an id twice, or one that was never stored, changes nothing. The layers stay in
        // the tree for later insertions.
        if (layer != NULL && (layer->bitmap & (1U << n)) == 0) {
            layer->ary[n] = NULL;
            layer->bitmap |= 1U << n;
        }
    }
    rdma_spin_unlock(&lh);
}

static int _idr_walk(idr_layer* layer, int level, LONGLONG prefix, idr_for_each_fn fn, PVOID data)
{
    for (int i = 0; i < IDR_SIZE; i++) {
        PVOID slot = layer->ary[i];
        if (slot == NULL) continue;
        // Slot 2 at level 1 gives prefix 64, and slot 3 of the leaf below it then gives id 67.
        LONGLONG id = prefix | ((LONGLONG)i << (IDR_BITS * level));
        int rc;
        if (level == 0) {
            if (layer->bitmap & (1U << i)) continue;
            rc = fn((int)id, slot, data);
        } else {
            rc = _idr_walk((idr_layer*)slot, level - 1, id, fn, data);
        }
        if (rc != 0) return rc;
    }
    return 0;
}

int idr_for_each(idr* map, idr_for_each_fn fn, PVOID data)
{
    // Without a top, layers - 1 would be passed on as level -1.
    if (map->top == NULL) return 0;
    return _idr_walk(map->top, map->layers - 1, 0, fn, data);
}

// Leaves and the top are freed; inner layers below the top are kept as spares.
static void _idr_release_subtree(idr* map, idr_layer* layer, int level, bool is_top)
{
    // The slots of a leaf hold the callers' pointers, not layers, so the descent must stop at
    // level 0.
    if (level > 0) {
        for (int i = 0; i < IDR_SIZE; i++)
            if (layer->ary[i] != NULL) _idr_release_subtree(map, (idr_layer*)layer->ary[i], level - 1, false);
    }
    if (level == 0 || is_top)
        _idr_free_layer(layer);
    else
        _idr_put_spare(map, layer);
}

void idr_remove_all(idr* map)
{
    RDMA_LOCK_HANDLE lh;
    rdma_spin_lock(&map->lock, &lh);
    // Releases layers only; the stored pointers are dropped, and freeing what they point to is up
    // to the caller.
    if (map->top != NULL) _idr_release_subtree(map, map->top, map->layers - 1, true);
    map->top = NULL;
    map->layers = 0;
    rdma_spin_unlock(&lh);
}

void idr_destroy(idr* map)
{
    RDMA_LOCK_HANDLE lh;
    rdma_spin_lock(&map->lock, &lh);
    while (map->id_free != NULL) {
        idr_layer* layer = map->id_free;
        map->id_free = (idr_layer*)layer->ary[0];
        _idr_free_layer(layer);
    }
    rdma_spin_unlock(&lh);
}
