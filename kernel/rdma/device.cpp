// The device registry: unique device names, the mandatory-operation check, clients and
// their per-device data, event handlers, and the start and stop of the core.
#include "rdma/device.h"

#include "iwarp/adapter_access.h"
#include "nic/trace_log.h"
#include "rdma/cache.h"
#include "rdma/list.h"
#include "rdma/mem.h"
#include "rdma/sync.h"

namespace {

constexpr ULONG kNameBitmapTag = RDMA_TAG("cdv1");
constexpr ULONG kClientDataTag = RDMA_TAG("cdv2");
constexpr ULONG kDeviceTag = RDMA_TAG("cdv3");

constexpr ULONG kNameIndices = 32768;

// One client's data on one device.
struct ib_client_data {
    LIST_ENTRY list;
    ib_client* client;
    PVOID data;
};

// Serialises registration, unregistration and client registration, and guards device_list and
// client_list. Client add and remove operations run with it held.
KMUTEX device_mutex;
// Number of ib_core_init calls not yet matched by ib_core_cleanup; the core is set up while it is
// above 0.
volatile LONG core_users;
LIST_ENTRY device_list;
LIST_ENTRY client_list;

// The mandatory operations, in the order they are checked, with the names printed.
struct MandatoryOp {
    // Byte offset of the operation's slot in ib_device, so one loop can test slots of different
    // function types.
    size_t offset;
    const char* name;
};
#define IB_MANDATORY(x) {offsetof(ib_device, x), #x}
const MandatoryOp kMandatoryOps[] = {
    IB_MANDATORY(query_device), IB_MANDATORY(query_port),    IB_MANDATORY(query_pkey),
    IB_MANDATORY(query_gid),    IB_MANDATORY(alloc_pd),      IB_MANDATORY(dealloc_pd),
    IB_MANDATORY(create_ah),    IB_MANDATORY(destroy_ah),    IB_MANDATORY(create_qp),
    IB_MANDATORY(modify_qp),    IB_MANDATORY(destroy_qp),    IB_MANDATORY(post_send),
    IB_MANDATORY(post_recv),    IB_MANDATORY(create_cq),     IB_MANDATORY(destroy_cq),
    IB_MANDATORY(poll_cq),      IB_MANDATORY(req_notify_cq), IB_MANDATORY(dereg_mr),
};
#undef IB_MANDATORY
// Adding or dropping a table entry stops the build until this count is changed with it.
static_assert(sizeof(kMandatoryOps) / sizeof(kMandatoryOps[0]) == 18);

// Reads the slot as a plain pointer through memcpy, since the table knows only its offset and not
// its function type.
bool _SlotEmpty(const ib_device* device, size_t offset)
{
    PVOID slot;
    memcpy(&slot, (const UCHAR*)device + offset, sizeof(slot));
    return slot == NULL;
}

// A name template holds exactly one "%d" and no other '%': the index goes there.
struct NameTemplate {
    size_t prefix_len;
    // Points into the parsed string, so that string must outlive the template.
    const char* suffix;
};

// Splits "tarnet_%d" into prefix_len 7 and an empty suffix. A lone '%', another conversion or a
// second '%' fails. Reading percent[1] stays in bounds because the string's terminator follows a
// trailing '%'.
bool _ParseTemplate(const char* name, NameTemplate* t)
{
    const char* percent = strchr(name, '%');
    if (percent == NULL || percent[1] != 'd' || strchr(percent + 2, '%') != NULL) return false;
    t->prefix_len = (size_t)(percent - name);
    t->suffix = percent + 2;
    return true;
}

// The template with `index` in place of "%d", cut to the name field.
void _FormatName(const char* templ, const NameTemplate& t, ULONG index, char* out)
{
    char digits[12];
    int n = 0;
    char reversed[12];
    // Digits come out lowest first: 305 gives "503" here and is turned round below. The do-while
    // makes index 0 produce "0" rather than nothing.
    do {
        reversed[n++] = (char)('0' + index % 10);
        index /= 10;
    } while (index != 0);
    for (int i = 0; i < n; i++) digits[i] = reversed[n - 1 - i];
    digits[n] = 0;
    size_t len = 0;
    auto append = [&](const char* s, size_t count) {
        // Stops at 63 characters, which leaves room for the terminator; whatever does not fit is
        // dropped silently.
        for (size_t i = 0; i < count && len + 1 < IB_DEVICE_NAME_MAX; i++) out[len++] = s[i];
    };
    append(templ, t.prefix_len);
    append(digits, (size_t)n);
    append(t.suffix, strlen(t.suffix));
    out[len] = 0;
}

// The index a registered name carries under the template, when it has one.
bool _NameIndex(const char* name, const char* templ, const NameTemplate& t, ULONG* index)
{
    if (strncmp(name, templ, t.prefix_len) != 0) return false;
    const char* p = name + t.prefix_len;
    ULONG value = 0;
    int digits = 0;
    // At most six digits are read, so value cannot overflow; 32768 and above is refused below. The
    // suffix is not looked at here: _AllocName settles that by formatting the index again.
    while (*p >= '0' && *p <= '9' && digits < 6) {
        value = value * 10 + (ULONG)(*p++ - '0');
        digits++;
    }
    if (digits == 0 || value >= kNameIndices) return false;
    *index = value;
    return true;
}

ib_device* _DeviceOf(PLIST_ENTRY entry) { return CONTAINING_RECORD(entry, ib_device, core_list); }
ib_client* _ClientOf(PLIST_ENTRY entry) { return CONTAINING_RECORD(entry, ib_client, list); }
ib_client_data* _ClientDataOf(PLIST_ENTRY entry) { return CONTAINING_RECORD(entry, ib_client_data, list); }

bool _NameTaken(const char* name)
{
    for (PLIST_ENTRY e = device_list.Flink; e != &device_list; e = e->Flink)
        if (strncmp(_DeviceOf(e)->name, name, IB_DEVICE_NAME_MAX) == 0) return true;
    return false;
}

// Gives the device the lowest index its template leaves free among the registered
// devices. Device mutex held.
int _AllocName(ib_device* device)
{
    char templ[IB_DEVICE_NAME_MAX];
    // Works from a copy with a forced terminator, as the string calls below need one and
    // device->name is overwritten at the end.
    memcpy(templ, device->name, sizeof(templ));
    templ[IB_DEVICE_NAME_MAX - 1] = 0;
    NameTemplate t;
    if (!_ParseTemplate(templ, &t)) return -RDMA_EINVAL;

    // One bit per index, 4096 bytes from the pool instead of the kernel stack. Index 10 is bit 2
    // of byte 1.
    auto* inuse = (UCHAR*)rdma_zalloc(kNameIndices / 8, kNameBitmapTag);
    if (inuse == NULL) return -RDMA_ENOMEM;
    char candidate[IB_DEVICE_NAME_MAX];
    for (PLIST_ENTRY e = device_list.Flink; e != &device_list; e = e->Flink) {
        ULONG index;
        const char* name = _DeviceOf(e)->name;
        if (!_NameIndex(name, templ, t, &index)) continue;
        // Only a name that formats back to itself occupies its index. Under "tarnet_%d",
        // "tarnet_07" parses as 7 but formats as "tarnet_7", so it leaves 7 free.
        _FormatName(templ, t, index, candidate);
        if (strncmp(candidate, name, IB_DEVICE_NAME_MAX) == 0) inuse[index / 8] |= (UCHAR)(1u << (index % 8));
    }
    ULONG index = 0;
    while (index < kNameIndices && (inuse[index / 8] & (1u << (index % 8))) != 0) index++;
    rdma_free(inuse, kNameBitmapTag);
    if (index == kNameIndices) return -RDMA_ENFILE;

    _FormatName(templ, t, index, candidate);
    // A long prefix can make two indices format alike. With 61 characters before "%d" only two
    // digits fit, so index 100 is cut to the same name as index 10.
    if (_NameTaken(candidate)) return -RDMA_ENFILE;
    memcpy(device->name, candidate, sizeof(candidate));
    return 0;
}

// Creates the client's record on the device with NULL data. It has to run before the client's add
// operation, because ib_set_client_data only fills an existing record.
int _AddClientData(ib_device* device, ib_client* client)
{
    auto* context = (ib_client_data*)rdma_zalloc(sizeof(ib_client_data), kClientDataTag);
    if (context == NULL) {
        G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_INIT, "Couldn't allocate client context for %s/%s\n", device->name,
                 client->name);
        return -RDMA_ENOMEM;
    }
    context->client = client;
    context->data = NULL;
    RDMA_LOCK_HANDLE lh;
    rdma_spin_lock(&device->client_data_lock, &lh);
    InsertHeadList(&device->client_data_list, &context->list);
    rdma_spin_unlock(&lh);
    return 0;
}

// Frees the device's data records of `client`, or all of them for NULL.
void _FreeClientData(ib_device* device, ib_client* client)
{
    RDMA_LOCK_HANDLE lh;
    rdma_spin_lock(&device->client_data_lock, &lh);
    for (PLIST_ENTRY e = device->client_data_list.Flink; e != &device->client_data_list;) {
        ib_client_data* context = _ClientDataOf(e);
        // Steps on before the record is freed, since its link goes with it. What context->data
        // points to is not freed here; it remains the client's.
        e = e->Flink;
        if (client != NULL && context->client != client) continue;
        rdma_list_del(&context->list);
        rdma_free(context, kClientDataTag);
    }
    rdma_spin_unlock(&lh);
}

}  // namespace

int ib_core_init(void)
{
    // Only the caller that takes the count from 0 to 1 sets anything up; later callers just add a
    // user.
    if (InterlockedIncrement(&core_users) != 1) return 0;
    // The mutex and both lists must be ready before ib_cache_setup, because the cache is itself a
    // client of this registry.
    mutex_init(&device_mutex);
    InitializeListHead(&device_list);
    InitializeListHead(&client_list);
    int ret = ib_cache_setup();
    if (ret != 0) {
        G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_INIT, "Couldn't set up InfiniBand P_Key/GID cache\n");
        // Nothing is set up: the next start tries again, and no stop tears anything down.
        InterlockedDecrement(&core_users);
    }
    return ret;
}

void ib_core_cleanup(void)
{
    LONG users;
    // The compare-exchange retries when another thread changed the count in between, and it keeps
    // the count from falling below 0. A plain decrement on an extra stop would leave -1, and the
    // next ib_core_init would then reach 0 and skip its setup.
    do {
        users = core_users;
        if (users <= 0) return;
    } while (InterlockedCompareExchange(&core_users, users - 1, users) != users);
    if (users == 1) ib_cache_cleanup();
}

ib_device* ib_alloc_device(size_t size)
{
    // The block is used as an ib_device at its head, so a smaller size is refused.
    if (size < sizeof(ib_device)) return NULL;
    return (ib_device*)rdma_zalloc(size, kDeviceTag);
}

void ib_dealloc_device(ib_device* device) { rdma_free(device, kDeviceTag); }

UCHAR ib_device_first_port(const ib_device* device) { return device->node_type == RDMA_NODE_IB_SWITCH ? 0 : 1; }

// With ib_device_first_port this gives an inclusive range: 0 to 0 for a switch, 1 to 2 for another
// device with two physical ports.
UCHAR ib_device_last_port(const ib_device* device)
{
    return device->node_type == RDMA_NODE_IB_SWITCH ? 0 : device->phys_port_cnt;
}

// Checks and prepares the device first, then links it and offers it to each client in registration
// order. A failure before the linking leaves both global lists untouched; a later one is unwound.
// The provider must have filled the name, dma_device and the operation slots beforehand.
int ib_register_device(ib_device* device)
{
    int ret = 0;
    mutex_acquire(&device_mutex);

    // Only a name with '%' is treated as a template; another name is kept as it stands.
    if (strchr(device->name, '%') != NULL) {
        ret = _AllocName(device);
        if (ret != 0) goto out;
    }

    for (const MandatoryOp& op : kMandatoryOps) {
        if (_SlotEmpty(device, op.offset)) {
            G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_INIT, "Device %s is missing mandatory function %s\n",
                     device->name, op.name);
            ret = -RDMA_EINVAL;
            goto out;
        }
    }

    // Must come before the clients' add operations, which may register event handlers or store
    // client data on this device.
    InitializeListHead(&device->event_handler_list);
    InitializeListHead(&device->client_data_list);
    KeInitializeSpinLock(&device->event_handler_lock);
    KeInitializeSpinLock(&device->client_data_lock);
    G7_TRACE(TRACE_LEVEL_INFORMATION, TRACE_FLAG_INIT, "Register device %s with driver model\n", device->name);

    device->dma_handle = tarnet_get_dma_handle((NicCtx*)device->dma_device);
    if (device->dma_handle == NULL) {
        G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_INIT, "Unable to get VBD_DMA_HANDLE for IB device\n");
        ret = -RDMA_EINVAL;
        goto out;
    }

    InsertTailList(&device_list, &device->core_list);
    {
        // The list head means no failure. The enclosing block ends the scope of this variable
        // before the label, as C++ does not let a goto jump past an initialisation into its scope.
        PLIST_ENTRY failed = &client_list;
        for (PLIST_ENTRY e = client_list.Flink; e != &client_list; e = e->Flink) {
            ib_client* client = _ClientOf(e);
            ret = _AddClientData(device, client);
            // A client without an add operation still gets its data record and counts as accepted.
            if (ret == 0 && client->add != NULL) ret = client->add(device);
            if (ret != 0) {
                failed = e;
                break;
            }
        }
        if (ret != 0) {
            // Only clients ahead of the failing one are told to remove. If the second of three
            // fails, the first gets remove, the third never saw the device, and the second must
            // have undone its own partial work inside add.
            for (PLIST_ENTRY e = client_list.Flink; e != failed; e = e->Flink) {
                ib_client* client = _ClientOf(e);
                if (client->remove != NULL) client->remove(device);
            }
            // Comes after the remove calls, so those can still fetch their data.
            _FreeClientData(device, NULL);
            rdma_list_del(&device->core_list);
            goto out;
        }
    }
    // Set only once all clients have accepted the device; during their add calls the state is not
    // yet registered.
    InterlockedExchange(&device->reg_state, IB_DEV_REGISTERED);

out:
    mutex_release(&device_mutex);
    return ret;
}

// Runs the removes from the newest client to the oldest, so each one goes while those registered
// before it are still attached. The device record itself stays allocated for ib_dealloc_device.
void ib_unregister_device(ib_device* device)
{
    mutex_acquire(&device_mutex);
    for (PLIST_ENTRY e = client_list.Blink; e != &client_list; e = e->Blink) {
        ib_client* client = _ClientOf(e);
        if (client->remove != NULL) client->remove(device);
    }
    rdma_list_del(&device->core_list);
    mutex_release(&device_mutex);

    // With the device off the list, no client registration or removal can reach it, so the mutex
    // is no longer needed here.
    _FreeClientData(device, NULL);
    InterlockedExchange(&device->reg_state, IB_DEV_UNREGISTERED);
}

// Offers the client every device already registered; with none it just joins the list, and
// ib_register_device calls its add later.
int ib_register_client(ib_client* client)
{
    int ret = 0;
    mutex_acquire(&device_mutex);
    InsertTailList(&client_list, &client->list);
    PLIST_ENTRY failed = &device_list;
    for (PLIST_ENTRY e = device_list.Flink; e != &device_list; e = e->Flink) {
        ib_device* device = _DeviceOf(e);
        ret = _AddClientData(device, client);
        if (ret == 0 && client->add != NULL) ret = client->add(device);
        if (ret != 0) {
            failed = e;
            break;
        }
    }
    if (ret != 0) {
        for (PLIST_ENTRY e = device_list.Flink; e != failed; e = e->Flink)
            if (client->remove != NULL) client->remove(_DeviceOf(e));
        // Covers all devices, not just those before the failure: the failing one may hold a record
        // too, if add failed after the allocation. Devices further on have none and are left as
        // they are.
        for (PLIST_ENTRY e = device_list.Flink; e != &device_list; e = e->Flink) _FreeClientData(_DeviceOf(e), client);
        rdma_list_del(&client->list);
    }
    mutex_release(&device_mutex);
    return ret;
}

void ib_unregister_client(ib_client* client)
{
    mutex_acquire(&device_mutex);
    for (PLIST_ENTRY e = device_list.Flink; e != &device_list; e = e->Flink) {
        ib_device* device = _DeviceOf(e);
        // The remove operation runs before the record is freed, so it can still read its data.
        if (client->remove != NULL) client->remove(device);
        _FreeClientData(device, client);
    }
    rdma_list_del(&client->list);
    mutex_release(&device_mutex);
}

// NULL means either that the client has no record on this device or that its data was never set.
PVOID ib_get_client_data(ib_device* device, ib_client* client)
{
    PVOID data = NULL;
    RDMA_LOCK_HANDLE lh;
    rdma_spin_lock(&device->client_data_lock, &lh);
    for (PLIST_ENTRY e = device->client_data_list.Flink; e != &device->client_data_list; e = e->Flink) {
        if (_ClientDataOf(e)->client == client) {
            data = _ClientDataOf(e)->data;
            break;
        }
    }
    rdma_spin_unlock(&lh);
    return data;
}

// Does not create a record: for a client unknown to the device the value is dropped and an error
// traced, after the lock is released.
void ib_set_client_data(ib_device* device, ib_client* client, PVOID data)
{
    bool found = false;
    RDMA_LOCK_HANDLE lh;
    rdma_spin_lock(&device->client_data_lock, &lh);
    for (PLIST_ENTRY e = device->client_data_list.Flink; e != &device->client_data_list; e = e->Flink) {
        if (_ClientDataOf(e)->client == client) {
            _ClientDataOf(e)->data = data;
            found = true;
            break;
        }
    }
    rdma_spin_unlock(&lh);
    if (!found)
        G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_INIT, "No client context found for %s/%s\n", device->name,
                 client->name);
}

// Links the caller's own record, so it must stay valid until it is unregistered. Its device must
// be set and already have passed through the list setup in ib_register_device.
int ib_register_event_handler(ib_event_handler* handler)
{
    RDMA_LOCK_HANDLE lh;
    rdma_spin_lock(&handler->device->event_handler_lock, &lh);
    InsertTailList(&handler->device->event_handler_list, &handler->list);
    rdma_spin_unlock(&lh);
    return 0;
}

// Takes the lock that ib_dispatch_event holds while calling handlers, so once this returns the
// handler is not running and will not be called again. For the same reason a handler must not
// unregister from inside its own call: it would wait on a lock its thread already holds.
int ib_unregister_event_handler(ib_event_handler* handler)
{
    RDMA_LOCK_HANDLE lh;
    rdma_spin_lock(&handler->device->event_handler_lock, &lh);
    rdma_list_del(&handler->list);
    rdma_spin_unlock(&lh);
    return 0;
}

void ib_dispatch_event(ib_event* event)
{
    ib_device* device = event->device;
    RDMA_LOCK_HANDLE lh;
    rdma_spin_lock(&device->event_handler_lock, &lh);
    for (PLIST_ENTRY e = device->event_handler_list.Flink; e != &device->event_handler_list; e = e->Flink) {
        ib_event_handler* handler = CONTAINING_RECORD(e, ib_event_handler, list);
        handler->handler(handler, event);
    }
    rdma_spin_unlock(&lh);
}
