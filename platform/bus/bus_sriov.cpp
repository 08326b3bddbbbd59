// SR-IOV at the bus: a network function makes and removes its virtual functions and
// stores their VLANs; a virtual function's child carries its configuration blocks to
// the host adapter of its network function as OIDs (as the hypervisor does) and reads
// its VLAN back.
#include <cstring>

#include "bus_state.h"
#include "g7/ndis_sriov.h"

namespace g7 {
namespace {

ULONG Get32(const void* block, ULONG offset)
{
    ULONG v;
    memcpy(&v, static_cast<const UCHAR*>(block) + offset, sizeof(v));
    return v;
}
PVOID GetPtr(const void* block, ULONG offset)
{
    PVOID v;
    memcpy(&v, static_cast<const UCHAR*>(block) + offset, sizeof(v));
    return v;
}
void PutOut32(const void* block, ULONG offset, ULONG value)
{
    if (auto* out = static_cast<ULONG*>(GetPtr(block, offset))) *out = value;
}

// Virtual functions sit behind their network function on the bus: function numbers
// from 8 up, the network function's segment and bus.
constexpr ULONG kFirstVfFunction = 8;
// Most a configuration block transfer carries at once.
constexpr ULONG kBlockTransferMax = 128;

// Where the PCI Express capability sits in a virtual function's configuration space.
constexpr ULONG kPcieCapability = 0x70;

// A virtual function's configuration space as it comes out of reset: a VF reads vendor
// id 0xFFFF (the physical function's maker stands in for it), has a capability list
// and a PCI Express capability with function-level reset.
std::array<UCHAR, 256> FreshConfigSpace(const BusChildConfig& c)
{
    std::array<UCHAR, 256> cfg{};
    auto put16 = [&](ULONG at, USHORT v) { memcpy(&cfg[at], &v, 2); };
    put16(0x00, 0xFFFF);
    put16(0x02, static_cast<USHORT>(c.vf_device_word >> 16));
    put16(0x06, 0x0010);  // status: capability list
    cfg[0x0A] = 0x00;     // class: Ethernet controller
    cfg[0x0B] = 0x02;
    cfg[0x34] = 0x40;
    cfg[0x40] = 0x01;  // power management
    cfg[0x41] = 0x50;
    put16(0x42, 0x0003);
    cfg[0x50] = 0x11;  // MSI-X
    cfg[0x51] = kPcieCapability;
    put16(0x52, 0x0007);
    cfg[kPcieCapability] = 0x10;  // PCI Express, version 2, endpoint
    cfg[kPcieCapability + 1] = 0;
    put16(kPcieCapability + 2, 0x0002);
    ULONG devcap = 0x10000000;  // function-level reset capable
    memcpy(&cfg[kPcieCapability + 4], &devcap, 4);
    return cfg;
}

int VfConfig(BusChild::State& s, ULONG code, void* block)
{
    const ULONG vf = Get32(block, 0x08);
    const ULONG offset = Get32(block, 0x0C);
    const ULONG length = Get32(block, 0x10);
    auto* data = static_cast<UCHAR*>(GetPtr(block, 0x30));
    std::lock_guard<std::mutex> lk(s.mu);
    auto it = s.vf_config.find(vf);
    if (it == s.vf_config.end()) return kBusENODEV;
    if (data == nullptr || offset > 256 || length > 256 - offset) return kBusEINVAL;
    if (code == G7_READ_VF_CONFIG) {
        memcpy(data, &it->second[offset], length);
        return 0;
    }
    memcpy(&it->second[offset], data, length);
    const ULONG control = kPcieCapability + 8;
    if (it->second[kPcieCapability] == 0x10 && offset <= control + 1 && offset + length > control + 1 &&
        (it->second[control + 1] & 0x80) != 0) {
        // A function-level reset: the function starts afresh and the bit reads 0.
        s.vf_resets[vf]++;
        it->second = FreshConfigSpace(s.config);
    }
    return 0;
}

int ProbedBars(BusChild::State& s, void* block)
{
    auto* out = static_cast<ULONG*>(GetPtr(block, 0x30));
    if (out == nullptr) return kBusEINVAL;
    memcpy(out, s.config.probed_bars, sizeof(s.config.probed_bars));
    return 0;
}

int VfDeviceWord(BusChild::State& s, void* block)
{
    memcpy(static_cast<UCHAR*>(block) + 0x10, &s.config.vf_device_word, sizeof(ULONG));
    return 0;
}

int AllocRssKey(BusChild::State& s)
{
    std::lock_guard<std::mutex> lk(s.mu);
    for (ULONG k = 0; k < s.config.rss_key_slots; k++) {
        if (k == s.config.rss_key_slot || s.rss_keys.count(k) != 0) continue;
        s.rss_keys.insert(k);
        return static_cast<int>(k);
    }
    return kBusENOSPC;
}

int FreeRssKey(BusChild::State& s, void* block)
{
    std::lock_guard<std::mutex> lk(s.mu);
    return s.rss_keys.erase(Get32(block, 0x08)) == 1 ? 0 : kBusEINVAL;
}

int AllocVf(BusChild::State& s, void* block)
{
    std::lock_guard<std::mutex> lk(s.mu);
    ULONG id = 0;
    while (id < s.config.vf_count && s.virtual_functions.count(id) != 0) id++;
    if (id >= s.config.vf_count) return kBusENOSPC;
    s.virtual_functions[id] = 0;
    s.vf_config[id] = FreshConfigSpace(s.config);
    PutOut32(block, 0x30, id);
    PutOut32(block, 0x38, 0);
    PutOut32(block, 0x40, 0);
    PutOut32(block, 0x48, kFirstVfFunction + id);
    return 0;
}

int FreeVf(BusChild::State& s, void* block)
{
    std::lock_guard<std::mutex> lk(s.mu);
    s.vf_config.erase(Get32(block, 0x08));
    // A function removed takes no more frames, nor sends any.
    s.adapter->DetachVirtualFunction(Get32(block, 0x08));
    return s.virtual_functions.erase(Get32(block, 0x08)) == 1 ? 0 : kBusEINVAL;
}

int SetVfPortInfo(BusChild::State& s, void* block)
{
    const ULONG vf_plus_one = Get32(block, 0x0C);
    std::lock_guard<std::mutex> lk(s.mu);
    auto it = vf_plus_one == 0 ? s.virtual_functions.end() : s.virtual_functions.find(vf_plus_one - 1);
    if (it == s.virtual_functions.end()) return kBusEINVAL;
    USHORT vlan;
    memcpy(&vlan, static_cast<const UCHAR*>(block) + 0x10, sizeof(vlan));
    it->second = vlan;
    s.adapter->SetVirtualFunctionVlan(vf_plus_one - 1, vlan);
    return 0;
}

int ErrnoOf(NDIS_STATUS status)
{
    switch (status) {
    case NDIS_STATUS_SUCCESS: return 0;
    case NDIS_STATUS_INVALID_PARAMETER:
    case NDIS_STATUS_INVALID_LENGTH:
    case NDIS_STATUS_BUFFER_TOO_SHORT: return kBusEINVAL;
    case NDIS_STATUS_ADAPTER_NOT_READY: return kBusEBUSY;
    case NDIS_STATUS_NOT_SUPPORTED: return kBusEOPNOTSUPP;
    default: return -5;  // EIO: the host never answered or failed otherwise
    }
}

// A virtual function's block access: the host adapter its network function names.
int ConfigBlock(BusChild::State& s, ULONG code, void* block)
{
    BusChild* pf = s.config.sriov_pf;
    if (pf == nullptr) return kBusEOPNOTSUPP;  // not a virtual function
    NdisAdapter* host = pf->sriov_host();
    if (host == nullptr || !pf->VirtualFunctionVlan(s.config.vf_id)) return kBusENODEV;
    const ULONG block_id = Get32(block, 0x08);
    const ULONG length = Get32(block, 0x0C);
    PVOID data = GetPtr(block, 0x30);
    if (length > kBlockTransferMax || (length != 0 && data == nullptr)) return kBusEINVAL;
    const NDIS_STATUS status = code == G7_VF_WRITE_CFG_BLOCK
                                   ? NdisWriteVfConfigBlock(host, s.config.vf_id, block_id, data, length)
                                   : NdisReadVfConfigBlock(host, s.config.vf_id, block_id, data, length);
    return ErrnoOf(status);
}

int VfVlan(BusChild::State& s, void* block)
{
    BusChild* pf = s.config.sriov_pf;
    if (pf == nullptr) return kBusEOPNOTSUPP;
    std::optional<USHORT> vlan = pf->VirtualFunctionVlan(s.config.vf_id);
    if (!vlan) return kBusENODEV;
    auto* out = static_cast<USHORT*>(GetPtr(block, 0x30));
    if (out == nullptr) return kBusEINVAL;
    *out = *vlan;
    return 0;
}

// The virtual function's own commands, answered from its adapter and configuration.
int VfQueueParam(BusChild::State& s) { return static_cast<int>(s.adapter->config().packet_shift); }

int VfMapQueueDb(BusChild::State& s, void* block)
{
    auto* id = static_cast<ULONG*>(GetPtr(block, 0x30));
    auto* address = static_cast<ULONG64*>(GetPtr(block, 0x38));
    if (id == nullptr || address == nullptr) return kBusEINVAL;
    ULONG64 offset = 0;
    const int rc = s.adapter->QueueDoorbellOffset(Get32(block, 0x0C), Get32(block, 0x08) != 0, &offset, id);
    if (rc != 0) return rc;
    *address = reinterpret_cast<ULONG64>(s.owner->doorbell_window() + offset);
    return 0;
}

// The packet-count threshold closest to the count wanted (the first on a tie).
int VfPacketCountIndex(BusChild::State& s, void* block)
{
    const ULONG wanted = Get32(block, 0x08);
    const auto& counts = s.adapter->config().holdoff_count;
    int best = 0;
    for (int i = 1; i < static_cast<int>(sizeof(counts)); i++) {
        const ULONG d = counts[i] > wanted ? counts[i] - wanted : wanted - counts[i];
        const ULONG b = counts[best] > wanted ? counts[best] - wanted : wanted - counts[best];
        if (d < b) best = i;
    }
    return best;
}

int VfStats(BusChild::State& s, void* block)
{
    memcpy(static_cast<UCHAR*>(block) + 0x08, s.config.vf_stats, sizeof(s.config.vf_stats));
    return 0;
}

int VfAdapterInfo(BusChild::State& s, void* block)
{
    PutOut32(block, 0x30, s.config.firmware_version);
    PutOut32(block, 0x38, s.config.boot_version);
    return 0;
}

int VfMac(BusChild::State& s, void* block)
{
    auto* out = static_cast<UCHAR*>(GetPtr(block, 0x30));
    if (out == nullptr) return kBusEINVAL;
    memcpy(out, s.config.mac_address, 6);
    return 0;
}

}  // namespace

void BusVirtualFunctionChild(BusChild::State& s)
{
    s.config.adapter.vf_function = true;
    // The function's doorbell pages hold as many queues as its network function's
    // adapter says its functions' pages do.
    if (const BusChild* pf = s.config.sriov_pf) {
        s.config.adapter.user_db_density_log2 = pf->config().adapter.vf_user_db_density_log2;
        s.config.adapter.user_cq_density_log2 = pf->config().adapter.vf_user_cq_density_log2;
    }
    // A function's VIs are numbered apart from its network function's (and from each
    // other function's): their source-MAC entries, which the adapter's offload engine
    // shares, then name the function alone.
    constexpr ULONG kFirstFunctionVi = 0x40;
    if (s.config.first_vi_id == BusChildConfig{}.first_vi_id && s.config.max_vis != 0)
        s.config.first_vi_id = static_cast<USHORT>(kFirstFunctionVi + (s.config.vf_id % 32) * s.config.max_vis);
    // The three queue counts (ingress queues, egress queues, interrupts) a virtual
    // function's identity answer carries at +0xA0, when the configuration gives none.
    constexpr ULONG kQueueCounts = 0xA0;
    constexpr ULONG kDefaultCounts[3] = {16, 8, 9};
    if (s.config.identity_block.size() < kQueueCounts + sizeof(kDefaultCounts))
        s.config.identity_block.resize(VBD_IDENTITY_BLOCK_SIZE, 0);
    ULONG counts[3];
    memcpy(counts, &s.config.identity_block[kQueueCounts], sizeof(counts));
    if (counts[0] == 0 && counts[1] == 0 && counts[2] == 0)
        memcpy(&s.config.identity_block[kQueueCounts], kDefaultCounts, sizeof(kDefaultCounts));
}

void BusConnectVirtualFunction(BusChild::State& s)
{
    BusChild* pf = s.config.sriov_pf;
    const ULONG vf = s.config.vf_id;
    auto inbox = std::make_shared<BusChild::State::VfInbox>();
    s.vf_inbox = inbox;
    const USHORT vlan = pf->VirtualFunctionVlan(vf).value_or(0);
    auto receiver = [inbox](const uint8_t* frame, size_t length) {
        std::lock_guard<std::mutex> lk(inbox->mu);
        if (inbox->open) inbox->frames.emplace_back(frame, frame + length);
    };
    // Called under the network function's adapter lock: queued here, posted on the
    // function's own device from its machine.
    auto notifier = [inbox](ULONG iq, ULONG cq, ULONG index) {
        std::lock_guard<std::mutex> lk(inbox->mu);
        if (inbox->open) inbox->notifications.push_back({iq, cq, index});
    };
    pf->adapter().AttachVirtualFunction(vf, s.config.mac_address, vlan, receiver, s.adapter->dma_adapter(), notifier);
    // A VI's source-MAC index is its id's low byte.
    pf->adapter().SetVirtualFunctionSourceMacIndexes(vf, s.config.first_vi_id & 0xFF, s.config.max_vis);
    SimAdapter* port = &pf->adapter();
    s.adapter->SetPortTransmitHandler(0, [port, vf](ULONG, const uint8_t* frame, size_t length) {
        port->TransmitFromVirtualFunction(vf, frame, length);
    });
    s.adapter->SetRdmaDoorbellForwarder([port, vf](const SimAdapter::ForwardedRdmaDoorbell& doorbell) {
        return doorbell.work_queue ? port->VirtualFunctionQueueDoorbell(vf, doorbell.queue, doorbell.word)
                                   : port->VirtualFunctionCqDoorbell(vf, doorbell.word);
    });
}

void BusDisconnectVirtualFunction(BusChild::State& s)
{
    s.adapter->SetRdmaDoorbellForwarder({});
    s.adapter->SetPortTransmitHandler(0, {});
    s.config.sriov_pf->adapter().DetachVirtualFunction(s.config.vf_id);
    // What waited for the function dies with it.
    std::lock_guard<std::mutex> lk(s.vf_inbox->mu);
    s.vf_inbox->open = false;
    s.vf_inbox->frames.clear();
    s.vf_inbox->notifications.clear();
}

bool BusSriovAnswer(BusChild::State& s, ULONG code, void* block, int* result)
{
    switch (code) {
    case G7_ALLOC_VFS: *result = AllocVf(s, block); return true;
    case G7_FREE_VF: *result = FreeVf(s, block); return true;
    case G7_SET_VF_PORT_INFO: *result = SetVfPortInfo(s, block); return true;
    case G7_VF_READ_CFG_BLOCK:
    case G7_VF_WRITE_CFG_BLOCK: *result = ConfigBlock(s, code, block); return true;
    case G7_VF_GET_VLAN_ID: *result = VfVlan(s, block); return true;
    case G7_READ_VF_CONFIG:
    case G7_WRITE_VF_CONFIG: *result = VfConfig(s, code, block); return true;
    case G7_GET_PROBED_BARS: *result = ProbedBars(s, block); return true;
    case G7_GET_VF_DEVICE_ID: *result = VfDeviceWord(s, block); return true;
    case G7_ALLOC_RSS_KEY_IDX: *result = AllocRssKey(s); return true;
    case G7_FREE_RSS_KEY_IDX: *result = FreeRssKey(s, block); return true;
    case G7_VF_GET_QUEUE_PARAM:
    case G7_VF_MAP_QUEUE_DB:
    case G7_VF_GET_PKTCNT_IDX:
    case G7_VF_GET_STATS:
    case G7_VF_GET_ADAPTER_INFO:
    case G7_VF_GET_MAC_ADDR: break;
    default: return false;
    }
    // Commands only a virtual function's child answers.
    if (s.config.sriov_pf == nullptr) {
        *result = kBusEOPNOTSUPP;
        return true;
    }
    switch (code) {
    case G7_VF_GET_QUEUE_PARAM: *result = VfQueueParam(s); break;
    case G7_VF_MAP_QUEUE_DB: *result = VfMapQueueDb(s, block); break;
    case G7_VF_GET_PKTCNT_IDX: *result = VfPacketCountIndex(s, block); break;
    case G7_VF_GET_STATS: *result = VfStats(s, block); break;
    case G7_VF_GET_ADAPTER_INFO: *result = VfAdapterInfo(s, block); break;
    default: *result = VfMac(s, block); break;
    }
    return true;
}

bool BusChild::DeliverToVirtualFunction()
{
    State& s = *state_;
    if (s.vf_inbox == nullptr) return false;
    std::vector<std::vector<uint8_t>> frames;
    std::vector<State::VfInbox::Notification> notifications;
    {
        std::lock_guard<std::mutex> lk(s.vf_inbox->mu);
        frames.swap(s.vf_inbox->frames);
        notifications.swap(s.vf_inbox->notifications);
    }
    if (frames.empty() && notifications.empty()) return false;
    // A function its network function removed meanwhile gets none of it.
    if (!s.config.sriov_pf->VirtualFunctionVlan(s.config.vf_id)) {
        std::lock_guard<std::mutex> lk(s.mu);
        s.vf_notifications_lost += notifications.size();
        return true;
    }
    MachineScope scope(s.adapter->machine());
    for (const std::vector<uint8_t>& frame : frames) s.adapter->ReceiveFromPort(0, frame.data(), frame.size());
    // A queue the function's driver stopped or freed meanwhile takes nothing.
    for (const State::VfInbox::Notification& n : notifications) {
        if (s.adapter->PostRdmaNotification(n.iq, n.cq, n.index)) continue;
        std::lock_guard<std::mutex> lk(s.mu);
        s.vf_notifications_lost++;
    }
    return true;
}

uint64_t BusChild::VirtualFunctionNotificationsLost() const
{
    std::lock_guard<std::mutex> lk(state_->mu);
    return state_->vf_notifications_lost;
}

std::vector<ULONG> BusChild::VirtualFunctions() const
{
    std::lock_guard<std::mutex> lk(state_->mu);
    std::vector<ULONG> ids;
    for (const auto& [id, vlan] : state_->virtual_functions) ids.push_back(id);
    return ids;
}

std::vector<uint8_t> BusChild::VirtualFunctionConfig(ULONG vf_id) const
{
    std::lock_guard<std::mutex> lk(state_->mu);
    auto it = state_->vf_config.find(vf_id);
    if (it == state_->vf_config.end()) return {};
    return std::vector<uint8_t>(it->second.begin(), it->second.end());
}

void BusChild::SetVirtualFunctionConfig(ULONG vf_id, ULONG offset, const std::vector<uint8_t>& bytes)
{
    std::lock_guard<std::mutex> lk(state_->mu);
    auto it = state_->vf_config.find(vf_id);
    if (it == state_->vf_config.end() || offset > 256 || bytes.size() > 256 - offset) return;
    std::copy(bytes.begin(), bytes.end(), it->second.begin() + offset);
}

ULONG BusChild::VirtualFunctionResets(ULONG vf_id) const
{
    std::lock_guard<std::mutex> lk(state_->mu);
    auto it = state_->vf_resets.find(vf_id);
    return it == state_->vf_resets.end() ? 0 : it->second;
}

std::vector<ULONG> BusChild::RssKeyIndexesTaken() const
{
    std::lock_guard<std::mutex> lk(state_->mu);
    return std::vector<ULONG>(state_->rss_keys.begin(), state_->rss_keys.end());
}

std::optional<USHORT> BusChild::VirtualFunctionVlan(ULONG vf_id) const
{
    std::lock_guard<std::mutex> lk(state_->mu);
    auto it = state_->virtual_functions.find(vf_id);
    if (it == state_->virtual_functions.end()) return std::nullopt;
    return it->second;
}

void BusChild::SetSriovHost(NdisAdapter* adapter)
{
    std::lock_guard<std::mutex> lk(state_->mu);
    state_->sriov_host = adapter;
}

NdisAdapter* BusChild::sriov_host() const
{
    std::lock_guard<std::mutex> lk(state_->mu);
    return state_->sriov_host;
}

}  // namespace g7
