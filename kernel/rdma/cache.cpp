// The GID/P_Key cache client.
#include "rdma/cache.h"

#include "nic/trace_log.h"
#include "rdma/mem.h"
#include "rdma/sync.h"

namespace {

// Keeps a copy of the P_Key and GID tables of a device's ports, so that lookups by value or by
// index are answered from memory. Registering the client supplies the callbacks that build the
// tables for a device and free them again. ib_cache_update reads a port's tables into new memory
// and swaps them in under the device's cache_lock, the lock that the lookups hold while they use a
// table. A GID search that misses rereads the GIDs in place and tries once more. The per-port
// arrays are indexed by port number minus the device's first port.
constexpr ULONG kPortAttrTag = RDMA_TAG("che1");
constexpr ULONG kPkeyTableTag = RDMA_TAG("che2");
constexpr ULONG kGidTableTag = RDMA_TAG("che3");
constexpr ULONG kPkeyArrayTag = RDMA_TAG("che5");
constexpr ULONG kGidArrayTag = RDMA_TAG("che6");
constexpr ULONG kLmcArrayTag = RDMA_TAG("che7");

ib_client cache_client;

// Both ends count: ports 1 to 2 give 2 - 1 + 1 = 2.
ULONG _PortCount(const ib_device* device) { return ib_device_last_port(device) - ib_device_first_port(device) + 1u; }

bool _PortInRange(const ib_device* device, UCHAR port)
{
    return port >= ib_device_first_port(device) && port <= ib_device_last_port(device);
}

ib_pkey_cache* _AllocPkeyTable(LONG count)
{
    // The entries follow the header in the same block, so a count of 0 still gives a valid, empty
    // table rather than NULL.
    auto* t =
        (ib_pkey_cache*)rdma_zalloc(offsetof(ib_pkey_cache, table) + (size_t)count * sizeof(USHORT), kPkeyTableTag);
    if (t != NULL) t->table_len = count;
    return t;
}

ib_gid_cache* _AllocGidTable(LONG count)
{
    auto* t = (ib_gid_cache*)rdma_zalloc(offsetof(ib_gid_cache, table) + (size_t)count * sizeof(ib_gid), kGidTableTag);
    if (t != NULL) t->table_len = count;
    return t;
}

// Serves both a failed setup and the device's removal, so arrays may be missing and slots may be
// NULL. It takes no lock: no lookup or update may be running. The tables go before the arrays that
// point to them, and the cleared pointers make later lookups fail instead of reading freed memory.
void _FreeTables(ib_device* device)
{
    for (ULONG p = 0; p < _PortCount(device); p++) {
        if (device->pkey_cache != NULL) rdma_free(device->pkey_cache[p], kPkeyTableTag);
        if (device->gid_cache != NULL) rdma_free(device->gid_cache[p], kGidTableTag);
    }
    rdma_free(device->pkey_cache, kPkeyArrayTag);
    rdma_free(device->gid_cache, kGidArrayTag);
    rdma_free(device->lmc_cache, kLmcArrayTag);
    device->pkey_cache = NULL;
    device->gid_cache = NULL;
    device->lmc_cache = NULL;
}

// The caller holds cache_lock, since an update may replace and free a table at other times. The
// first match wins, by port and then by index; port and index are left alone on a miss.
bool _FindGidLocked(ib_device* device, const ib_gid* gid, UCHAR* port, USHORT* index)
{
    if (device->gid_cache == NULL) return false;
    for (ULONG p = 0; p < _PortCount(device); p++) {
        const ib_gid_cache* t = device->gid_cache[p];
        if (t == NULL) continue;
        for (LONG i = 0; i < t->table_len; i++) {
            if (memcmp(gid->raw, t->table[i].raw, sizeof(gid->raw)) == 0) {
                *port = (UCHAR)(p + ib_device_first_port(device));
                if (index != NULL) *index = (USHORT)i;
                return true;
            }
        }
    }
    return false;
}

}  // namespace

int ib_cache_setup(void)
{
    // The callbacks are set before registration, which may use them as soon as it has the
    // structure.
    cache_client.name = "cache";
    cache_client.add = ib_cache_setup_one;
    cache_client.remove = ib_cache_release_one;
    return ib_register_client(&cache_client);
}

void ib_cache_cleanup(void) { ib_unregister_client(&cache_client); }

// Builds both tables completely before publishing them, so a failed query leaves the old ones in
// use. The port must be within the device's range and the arrays allocated, as neither is checked
// here.
int ib_cache_update(ib_device* device, UCHAR port)
{
    int ret;
    ib_pkey_cache* pkey_cache = NULL;
    ib_gid_cache* gid_cache = NULL;
    auto* attr = (ib_port_attr*)rdma_zalloc(sizeof(ib_port_attr), kPortAttrTag);
    if (attr == NULL) return -RDMA_ENOMEM;

    ret = ib_query_port(device, port, attr);
    if (ret != 0) {
        G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_NDK_MR, "ib_query_port failed (%d) for %s\n", ret, device->name);
        // No table exists yet, so only the attributes need freeing.
        goto out;
    }

    pkey_cache = _AllocPkeyTable(attr->pkey_tbl_len);
    gid_cache = _AllocGidTable(attr->gid_tbl_len > 0 ? attr->gid_tbl_len : 0);
    if (pkey_cache == NULL || gid_cache == NULL) {
        ret = -RDMA_ENOMEM;
        goto err;
    }
    for (int i = 0; i < pkey_cache->table_len; i++) {
        ret = ib_query_pkey(device, port, (USHORT)i, &pkey_cache->table[i]);
        if (ret != 0) {
            G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_NDK_MR, "ib_query_pkey failed (%d) for %s (index %d)\n", ret,
                     device->name, i);
            goto err;
        }
    }
    for (int i = 0; i < gid_cache->table_len; i++) {
        ret = ib_query_gid(device, port, i, &gid_cache->table[i]);
        if (ret != 0) {
            G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_NDK_MR, "ib_query_gid failed (%d) for %s (index %d)\n", ret,
                     device->name, i);
            goto err;
        }
    }

    {
        const ULONG slot = port - ib_device_first_port(device);
        RDMA_LOCK_HANDLE lh;
        // The queries were made without the lock; it covers just the exchange, so a lookup sees
        // the tables from before or after the update, not a mixture.
        rdma_spin_lock(&device->cache_lock, &lh);
        ib_pkey_cache* old_pkey = device->pkey_cache[slot];
        ib_gid_cache* old_gid = device->gid_cache[slot];
        device->pkey_cache[slot] = pkey_cache;
        device->gid_cache[slot] = gid_cache;
        device->lmc_cache[slot] = attr->lmc;
        rdma_spin_unlock(&lh);
        // The locals now hold the replaced tables (NULL on a port's first update), and the cleanup
        // below frees those instead of the new ones. Lookups use a table only under the lock, so
        // none still reads them.
        pkey_cache = old_pkey;
        gid_cache = old_gid;
    }

// Success falls through to here as well: it frees the old tables, a failure the unfinished new
// ones.
err:
    rdma_free(pkey_cache, kPkeyTableTag);
    rdma_free(gid_cache, kGidTableTag);
out:
    rdma_free(attr, kPortAttrTag);
    return ret;
}

int ib_cache_setup_one(ib_device* device)
{
    int ret = 0;
    const ULONG ports = _PortCount(device);
    // The lock must be ready before the first ib_cache_update, which takes it.
    KeInitializeSpinLock(&device->cache_lock);
    device->pkey_cache = (ib_pkey_cache**)rdma_zalloc(ports * sizeof(ib_pkey_cache*), kPkeyArrayTag);
    device->gid_cache = (ib_gid_cache**)rdma_zalloc(ports * sizeof(ib_gid_cache*), kGidArrayTag);
    device->lmc_cache = (UCHAR*)rdma_zalloc(ports, kLmcArrayTag);
    if (device->pkey_cache == NULL || device->gid_cache == NULL || device->lmc_cache == NULL) {
        G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_NDK_MR, "Couldn't allocate cache for %s\n", device->name);
        ret = -RDMA_ENOMEM;
        goto err;
    }
    for (ULONG p = 0; p < ports; p++) {
        ret = ib_cache_update(device, (UCHAR)(p + ib_device_first_port(device)));
        // Ports already read are freed together with the arrays; the slots of the later ports are
        // still NULL.
        if (ret != 0) goto err;
    }
    device->cache_event_handler.device = device;
    device->cache_event_handler.handler = ib_cache_device_event;
    return ib_register_event_handler(&device->cache_event_handler);

err:
    _FreeTables(device);
    return ret;
}

void ib_cache_release_one(ib_device* device)
{
    // Unregistered first, so that the handler is no longer registered when the tables go.
    ib_unregister_event_handler(&device->cache_event_handler);
    _FreeTables(device);
}

void ib_cache_device_event(ib_event_handler* handler, ib_event* event)
{
    UNREFERENCED_PARAMETER(handler);
    UNREFERENCED_PARAMETER(event);
    // Port, LID, P_Key, SM and re-registration events (kinds 9 to 13 and 17) would
    // concern the tables, but the provider raises none of them and its tables never
    // change: the tables stay as the last ib_cache_update read them.
}

// Overwrites the GIDs in the existing tables and keeps their lengths; a changed table size needs
// ib_cache_update. A failed entry is logged and the loop goes on to the next.
int ib_update_port_gids(ib_device* device)
{
    int ret = 0;
    if (device->gid_cache == NULL) return -RDMA_EINVAL;
    RDMA_LOCK_HANDLE lh;
    rdma_spin_lock(&device->cache_lock, &lh);
    for (ULONG p = 0; p < _PortCount(device); p++) {
        ib_gid_cache* t = device->gid_cache[p];
        for (LONG i = 0; t != NULL && i < t->table_len; i++) {
            // Runs with the spin lock held, so the provider's query must not wait.
            ret = ib_query_gid(device, (UCHAR)(p + ib_device_first_port(device)), i, &t->table[i]);
            if (ret != 0)
                G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_NDK_MR, "ib_query_gid failed (%d) for %s (index %d)\n", ret,
                         device->name, i);
        }
    }
    rdma_spin_unlock(&lh);
    return ret;
}

// On a miss port is 0xff and index, which may be NULL, is 0xffff.
int ib_cache_find_gid(ib_device* device, const ib_gid* gid, UCHAR* port, USHORT* index)
{
    *port = 0xff;
    if (index != NULL) *index = 0xffff;
    for (int attempt = 0; attempt < 2; attempt++) {
        RDMA_LOCK_HANDLE lh;
        rdma_spin_lock(&device->cache_lock, &lh);
        const bool found = _FindGidLocked(device, gid, port, index);
        rdma_spin_unlock(&lh);
        if (found) return 0;
        // The lock has been released by now because the refresh takes it itself. Its result is not
        // needed: the second search decides.
        if (attempt == 0) ib_update_port_gids(device);
    }
    return -RDMA_ENOENT;
}

int ib_cache_find_pkey(ib_device* device, UCHAR port, USHORT pkey, USHORT* index)
{
    // This early return leaves index unwritten; a key that is merely not found sets it to 0xffff.
    if (!_PortInRange(device, port) || device->pkey_cache == NULL) return -RDMA_EINVAL;
    *index = 0xffff;
    int ret = -RDMA_ENOENT;
    RDMA_LOCK_HANDLE lh;
    rdma_spin_lock(&device->cache_lock, &lh);
    const ib_pkey_cache* t = device->pkey_cache[port - ib_device_first_port(device)];
    for (LONG i = 0; t != NULL && i < t->table_len; i++) {
        // The top bit of a P_Key is its membership bit and is left out of the comparison: 0xffff
        // matches 0x7fff, as both give 0x7fff. The first match is taken whatever its membership.
        if ((t->table[i] & 0x7fff) == (pkey & 0x7fff)) {
            *index = (USHORT)i;
            ret = 0;
            break;
        }
    }
    rdma_spin_unlock(&lh);
    return ret;
}

int ib_cache_read_gid(ib_device* device, UCHAR port, int index, ib_gid* gid)
{
    if (!_PortInRange(device, port) || device->gid_cache == NULL) return -RDMA_EINVAL;
    int ret = -RDMA_EINVAL;
    RDMA_LOCK_HANDLE lh;
    rdma_spin_lock(&device->cache_lock, &lh);
    const ib_gid_cache* t = device->gid_cache[port - ib_device_first_port(device)];
    // The index is signed, so negative values are refused too. The entry is copied out under the
    // lock because an update may free the table afterwards.
    if (t != NULL && index >= 0 && index < t->table_len) {
        *gid = t->table[index];
        ret = 0;
    }
    rdma_spin_unlock(&lh);
    return ret;
}

int ib_cache_read_pkey(ib_device* device, UCHAR port, int index, USHORT* pkey)
{
    if (!_PortInRange(device, port) || device->pkey_cache == NULL) return -RDMA_EINVAL;
    // Stays the result for a missing table and for an index outside it, with pkey left unwritten.
    int ret = -RDMA_EINVAL;
    RDMA_LOCK_HANDLE lh;
    rdma_spin_lock(&device->cache_lock, &lh);
    const ib_pkey_cache* t = device->pkey_cache[port - ib_device_first_port(device)];
    if (t != NULL && index >= 0 && index < t->table_len) {
        *pkey = t->table[index];
        ret = 0;
    }
    rdma_spin_unlock(&lh);
    return ret;
}
