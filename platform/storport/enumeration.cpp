// Bus scans: after the start and after each bus change the miniport reports, every
// target of every bus gets an INQUIRY to LUN 0; a target that answers is asked for its
// units (REPORT LUNS, or LUN 0 alone when it refuses), and each unit for its INQUIRY
// data. Units that answer with a connected peripheral form the device list; units
// gone since the last scan leave it. A direct-access unit is then asked its capacity,
// as the disk class driver does when it claims the disk: READ CAPACITY (10), and READ
// CAPACITY (16) when the last block does not fit 32 bits.
//
// A scan runs on a work item and holds the adapter; the removal stops queueing scans,
// ends a running one at its next request and waits for it.
#include <algorithm>
#include <map>

#include "host.h"

namespace g7 {

namespace {

constexpr ULONG kScanTimeoutSeconds = 10;
constexpr ULONG kReportLunsEntries = 256;

constexpr ULONG kReadCapacity16Length = 32;

bool Removing(StorportAdapter* a)
{
    std::lock_guard<std::mutex> lk(StorLock());
    return a->removing;
}

std::optional<StorportResult> Ask(StorportAdapter* a, UCHAR path, UCHAR target, UCHAR lun,
                                  std::vector<uint8_t> cdb, ULONG length)
{
    if (Removing(a)) return std::nullopt;
    StorportRequest r;
    r.path_id = path;
    r.target_id = target;
    r.lun = lun;
    r.cdb = std::move(cdb);
    r.srb_flags = SRB_FLAGS_DATA_IN;
    r.data.assign(length, 0);
    r.timeout_seconds = kScanTimeoutSeconds;
    r.class_retries = true;
    std::vector<int> dpcs;
    StorportTicket ticket;
    {
        std::lock_guard<std::mutex> lk(StorLock());
        ticket = StorSubmitLocked(a, r, false, &dpcs);
    }
    StorQueuePortDpcs(a, dpcs);
    return StorportWait(a, ticket, kStorInternalWait);
}

std::optional<std::vector<uint8_t>> Inquiry(StorportAdapter* a, UCHAR path, UCHAR target, UCHAR lun)
{
    auto r = Ask(a, path, target, lun, {SCSIOP_INQUIRY, 0, 0, 0, INQUIRYDATABUFFERSIZE, 0}, INQUIRYDATABUFFERSIZE);
    if (!r || SRB_STATUS(r->srb_status) != SRB_STATUS_SUCCESS || r->data.empty()) return std::nullopt;
    return r->data;
}

// The units a target reports, LUN 0 alone when it does not answer REPORT LUNS.
std::vector<UCHAR> ReportedUnits(StorportAdapter* a, UCHAR path, UCHAR target, UCHAR max_luns)
{
    ULONG length = 8 + 8 * kReportLunsEntries;
    auto r = Ask(a, path, target, 0,
                 {SCSIOP_REPORT_LUNS, 0, 0, 0, 0, 0, static_cast<uint8_t>(length >> 24),
                  static_cast<uint8_t>(length >> 16), static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length), 0, 0},
                 length);
    std::vector<UCHAR> luns;
    // A miniport that moved fewer bytes than the allocation length may end the request
    // with DATA_OVERRUN (an underrun); the class driver reads the list it did move, so
    // only the bytes transferred count, never the whole buffer.
    const bool answered = r && (SRB_STATUS(r->srb_status) == SRB_STATUS_SUCCESS ||
                                (SRB_STATUS(r->srb_status) == SRB_STATUS_DATA_OVERRUN && r->data_transfer_length < length));
    if (!answered || r->data.size() < 8) return {0};
    const std::vector<uint8_t>& d = r->data;
    ULONG list = (ULONG{d[0]} << 24) | (ULONG{d[1]} << 16) | (ULONG{d[2]} << 8) | d[3];
    for (ULONG at = 8; at + 8 <= d.size() && at < 8 + list; at += 8) {
        // Peripheral (00b) and flat (01b) addressing; anything else is not a unit of ours.
        ULONG method = d[at] >> 6;
        ULONG lun = method == 0 ? d[at + 1] : method == 1 ? ((ULONG{d[at]} & 0x3F) << 8) | d[at + 1] : 0x10000;
        if (lun < max_luns && std::find(luns.begin(), luns.end(), lun) == luns.end())
            luns.push_back(static_cast<UCHAR>(lun));
    }
    if (std::find(luns.begin(), luns.end(), 0) == luns.end()) luns.insert(luns.begin(), 0);
    return luns;
}

uint32_t Be32(const uint8_t* p) { return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3]; }

struct Capacity {
    ULONGLONG blocks = 0;
    ULONG block_size = 0;
};

// The unit's capacity; zero when it does not answer (a disk not ready still is one).
Capacity ReadCapacity(StorportAdapter* a, UCHAR path, UCHAR target, UCHAR lun)
{
    Capacity c;
    auto r10 = Ask(a, path, target, lun, {SCSIOP_READ_CAPACITY, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 8);
    if (!r10 || SRB_STATUS(r10->srb_status) != SRB_STATUS_SUCCESS || r10->data.size() < 8) return c;
    const uint32_t last = Be32(r10->data.data());
    if (last != 0xFFFFFFFF) {
        c.blocks = ULONGLONG{last} + 1;
        c.block_size = Be32(r10->data.data() + 4);
        return c;
    }
    auto r16 = Ask(a, path, target, lun,
                   {SCSIOP_READ_CAPACITY16, SERVICE_ACTION_READ_CAPACITY16, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                    kReadCapacity16Length, 0, 0},
                   kReadCapacity16Length);
    if (!r16 || SRB_STATUS(r16->srb_status) != SRB_STATUS_SUCCESS || r16->data.size() < 12) return c;
    const ULONGLONG last64 = (ULONGLONG{Be32(r16->data.data())} << 32) | Be32(r16->data.data() + 4);
    // A last block of all ones would make the count wrap to 0; no such disk exists.
    if (last64 == ~ULONGLONG{0}) return c;
    c.blocks = last64 + 1;
    c.block_size = Be32(r16->data.data() + 8);
    return c;
}

}  // namespace

void StorScan(StorportAdapter* a)
{
    KeWaitForSingleObject(&a->scan_mutex, Executive, KernelMode, FALSE, nullptr);
    UCHAR buses, targets, luns;
    {
        std::lock_guard<std::mutex> lk(StorLock());
        buses = a->config.NumberOfBuses;
        targets = a->config.MaximumNumberOfTargets;
        luns = a->config.MaximumNumberOfLogicalUnits;
    }
    struct Found {
        std::vector<uint8_t> inquiry;
        Capacity capacity;
    };
    std::map<uint32_t, Found> found;
    for (UCHAR path = 0; path < buses; path++) {
        for (ULONG target = 0; target < targets; target++) {
            auto t = static_cast<UCHAR>(target);
            // A target answers at LUN 0 even when it has no unit there (qualifier 3).
            auto lun0 = Inquiry(a, path, t, 0);
            if (!lun0) continue;
            for (UCHAR lun : ReportedUnits(a, path, t, luns)) {
                auto data = lun == 0 ? lun0 : Inquiry(a, path, t, lun);
                if (!data || INQUIRY_PERIPHERAL_QUALIFIER((*data)[0]) != DEVICE_QUALIFIER_ACTIVE) continue;
                Found& f = found[StorUnitKey(path, t, lun)];
                f.inquiry = *data;
                if (INQUIRY_DEVICE_TYPE((*data)[0]) == DIRECT_ACCESS_DEVICE) f.capacity = ReadCapacity(a, path, t, lun);
            }
        }
    }
    // A scan the removal cut short found only part of the units: it changes nothing.
    if (Removing(a)) {
        KeReleaseMutex(&a->scan_mutex, FALSE);
        return;
    }
    {
        std::lock_guard<std::mutex> lk(StorLock());
        for (auto& [key, f] : found) {
            StorUnit* u = StorUnitLocked(a, static_cast<UCHAR>(key >> 16), static_cast<UCHAR>(key >> 8),
                                         static_cast<UCHAR>(key), true);
            u->present = true;
            u->inquiry = f.inquiry;
            u->blocks = f.capacity.blocks;
            u->block_size = f.capacity.block_size;
        }
        std::vector<StorUnit*> gone;
        for (auto& [key, u] : a->units) {
            if (found.count(key) != 0) continue;
            u->present = false;
            u->inquiry.clear();
            u->blocks = 0;
            u->block_size = 0;
            if (u->outstanding == 0 && u->waiting.empty() && u->paused_until == 0) gone.push_back(u.get());
        }
        for (StorUnit* u : gone) StorDeleteUnitLocked(a, u);
        a->counters.scans++;
    }
    KeReleaseMutex(&a->scan_mutex, FALSE);
}

void StorScanWork(PDEVICE_OBJECT, PVOID context)
{
    auto* a = static_cast<StorportAdapter*>(context);
    {
        std::lock_guard<std::mutex> lk(StorLock());
        a->scan_queued = false;
        a->scans_running++;
    }
    StorScan(a);
    std::lock_guard<std::mutex> lk(StorLock());
    if (--a->scans_running == 0 && !a->scan_queued) KeSetEvent(&a->scans_idle, IO_NO_INCREMENT, FALSE);
}

void StorQueueScan(StorportAdapter* a)
{
    std::lock_guard<std::mutex> lk(StorLock());
    if (a->scan_queued || a->removing) return;
    a->scan_queued = true;
    KeClearEvent(&a->scans_idle);
    IoQueueWorkItem(a->scan_item, StorScanWork, DelayedWorkQueue, a);
}

std::vector<StorportDevice> StorportDevices(StorportAdapter* adapter)
{
    StorportAdapter* a = StorAdapterOrMisuse(adapter, "StorportDevices");
    std::lock_guard<std::mutex> lk(StorLock());
    std::vector<StorportDevice> devices;
    for (auto& [key, u] : a->units)
        if (u->present) devices.push_back({u->path_id, u->target_id, u->lun, u->inquiry, u->blocks, u->block_size});
    return devices;
}

void StorportScan(StorportAdapter* adapter)
{
    StorportAdapter* a = StorAdapterOrMisuse(adapter, "StorportScan");
    CheckIrqlAtMost(PASSIVE_LEVEL, "StorportScan");
    StorScan(a);
}

void StorportWaitForScans(StorportAdapter* adapter)
{
    StorportAdapter* a = StorAdapterOrMisuse(adapter, "StorportWaitForScans");
    CheckIrqlAtMost(PASSIVE_LEVEL, "StorportWaitForScans");
    KeWaitForSingleObject(&a->scans_idle, Executive, KernelMode, FALSE, nullptr);
}

bool StorportScansIdle(StorportAdapter* adapter)
{
    StorportAdapter* a = StorAdapterOrMisuse(adapter, "StorportScansIdle");
    LARGE_INTEGER now{};  // a zero time-out: the event's state, no wait
    return KeWaitForSingleObject(&a->scans_idle, Executive, KernelMode, FALSE, &now) == STATUS_SUCCESS;
}

}  // namespace g7
