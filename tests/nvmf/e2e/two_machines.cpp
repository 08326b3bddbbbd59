/*
 * Runs a two-machine test bed: it builds the pass-through requests, starts machines A and B back
 * to back, loads the NVMe driver on A and runs controllers on B. Start comes first, because
 * AddController and LoadDriver use the interface indexes it stores. Send then queues a request on
 * A, and Take runs both machines until that request ends and hands its bytes back as an Answer.
 * Stop takes everything down from the driver to the pair and returns what the teardown found.
 */
#include "two_machines.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "g7/bus.h"
#include "g7/image.h"
#include "g7/netio.h"
#include "g7/storport_ioctl.h"
#include "nic/adapter.h"

namespace nvmf_e2e {

namespace {

// Little-endian: 0x1144 is stored as 44 11 00 00. There is no bounds check, so the caller must
// have sized the buffer to hold at + 4 bytes.
void Put32(std::vector<uint8_t>& b, size_t at, uint32_t v)
{
    for (size_t i = 0; i < 4; i++) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

// Text longer than the field is cut. Shorter text gets its terminator and padding from the zeros
// already in the buffer, so text that fills the field has no terminator.
void PutText(std::vector<uint8_t>& b, size_t at, size_t field, const std::string& text)
{
    std::memcpy(&b[at], text.data(), std::min(text.size(), field));
}

}  // namespace

std::vector<uint8_t> PassThroughRequest(size_t data_bytes, uint8_t opcode, uint32_t qid, uint32_t direction,
                                        uint32_t target)
{
    const size_t size = NVME_PT_DATA + data_bytes;
    std::vector<uint8_t> r(size, 0);
    Put32(r, 0, sizeof(SRB_IO_CONTROL));
    std::memcpy(&r[4], "NvmeMini", 8);
    Put32(r, 12, 60);
    Put32(r, 16, NVME_IOCTL_PASS_THROUGH);
    // The header's length counts only what follows the SRB_IO_CONTROL, while the return length
    // below is the size of the whole buffer.
    Put32(r, 24, static_cast<uint32_t>(size - sizeof(SRB_IO_CONTROL)));
    r[NVME_PT_SQE] = opcode;
    Put32(r, NVME_PT_DIRECTION, direction);
    Put32(r, NVME_PT_QID, qid);
    Put32(r, NVME_PT_TARGET_INDEX, target);
    Put32(r, NVME_PT_RETURN_LENGTH, static_cast<uint32_t>(size));
    return r;
}

// The 548 data bytes end with the queue count at 544..547. The two NQN fields take 256 bytes each,
// at 28..283 and 284..539.
std::vector<uint8_t> AddRequest(uint16_t port, const std::string& subnqn, uint32_t io_queues, const std::string& hostnqn)
{
    std::vector<uint8_t> r = PassThroughRequest(548, 0xC1, 0, 0);
    // A socket address: family 2, the port in network byte order, B's IPv4 address.
    const size_t d = NVME_PT_DATA;
    r[d] = 2;
    // High byte first, the reverse of Put32: port 4420 is 0x1144, so 0x11 goes here and 0x44 after
    // it.
    r[d + 2] = static_cast<uint8_t>(port >> 8);
    r[d + 3] = static_cast<uint8_t>(port);
    const uint8_t b[4] = {10, 9, 0, 2};
    std::memcpy(&r[d + 4], b, 4);
    PutText(r, d + 28, 256, subnqn);
    PutText(r, d + 284, 256, hostnqn);
    Put32(r, d + 544, io_queues);
    return r;
}

std::vector<uint8_t> RemoveRequest(uint32_t index)
{
    // Same data size as an add; the index goes at 540, between the host NQN field and the queue
    // count, which an add leaves zero.
    std::vector<uint8_t> r = PassThroughRequest(548, 0xC3, 0, 0);
    Put32(r, NVME_PT_DATA + 540, index);
    return r;
}

void SetTimeout(std::vector<uint8_t>& request, uint32_t seconds) { Put32(request, 12, seconds); }

uint32_t Answer::Get32(size_t at) const
{
    // A read past the end gives all ones instead of failing, so a short or empty answer does not
    // read as zero.
    if (at + 4 > data.size()) return 0xFFFFFFFF;
    return static_cast<uint32_t>(data[at]) | static_cast<uint32_t>(data[at + 1]) << 8 |
           static_cast<uint32_t>(data[at + 2]) << 16 | static_cast<uint32_t>(data[at + 3]) << 24;
}

TwoMachines::~TwoMachines()
{
    // Findings are dropped here; a caller that wants them must call Stop itself first.
    if (started_) Stop();
}

NET_IFINDEX TwoMachines::Address(g7::BackToBackHost& host, const char* ip, g7::BackToBackHost& peer, const char* peer_ip)
{
    // The interface NDIS gave the adapter, as qvg7ndis was told it.
    const NET_IFINDEX index = static_cast<const NicCtx*>(g7::NdisAdapterContext(host.adapter))->NetIfIndex;
    g7::AddressInterface(host, index, {ip}, 24, peer, {peer_ip});
    return index;
}

bool TwoMachines::Start(const Options& options, std::string* why)
{
    // Set before anything can fail, so that a Start that gives up halfway is still torn down by
    // Stop.
    started_ = true;
    g7::BackToBackOptions pair_options;
    pair_options.chip = g7::ChipGeneration::G9;
    pair_options.keywords = {{"*NetworkDirect", 1}};
    pair_options.worker_threads = options.worker_threads;
    // The receiver is B, so the processor, node and Windows version options shape A alone. A major
    // version of 0 keeps the default Windows version.
    pair_options.configure = [&options](g7::MachineConfig& config, bool receiver) {
        if (receiver) return;
        config.processors_per_group = options.a_groups;
        config.numa_nodes = options.a_nodes;
        if (options.a_os_major != 0) {
            config.SetWindows(options.a_os_major, options.a_os_minor, options.a_os_build);
        }
    };
    if (options.b_rqt_bytes != 0) {
        const ULONG rqt_bytes = options.b_rqt_bytes;
        pair_options.prepare = [rqt_bytes](g7::Machine&, g7::BusChildConfig& child, bool receiver) {
            if (!receiver) return;
            g7::SimRdmaRanges ranges;
            ranges.rqt_size = rqt_bytes;
            // The copy below replaces the child's whole range block, so both types must have the
            // same size.
            static_assert(sizeof(ranges) == sizeof(child.resource_ranges));
            std::memcpy(child.resource_ranges, &ranges, sizeof(ranges));
        };
    }
    if (!pair_.Start(pair_options, why)) return false;
    a_if_ = Address(pair_.a(), kIpA, pair_.b(), kIpB);
    b_if_ = Address(pair_.b(), kIpB, pair_.a(), kIpA);
    return true;
}

nvmfctl::NvmfController& TwoMachines::AddController(const nvmfctl::Profile& profile, uint16_t port)
{
    // Held by pointer, so the reference returned stays valid when later controllers make the
    // vector grow.
    controllers_.push_back(std::make_unique<nvmfctl::NvmfController>(profile));
    nvmfctl::NvmfController& ctl = *controllers_.back();
    ctl.SetPump([this] { pair_.Pump(); });
    const NTSTATUS s = ctl.Start(*pair_.b().machine, b_if_, kIpB, port);
    // A failed start is recorded as a test failure, but the caller still gets the controller.
    if (s != STATUS_SUCCESS) ADD_FAILURE_AT(__FILE__, __LINE__) << "controller start: " << std::hex << s;
    return ctl;
}

bool TwoMachines::LoadDriver(std::string* why)
{
    g7::Machine& am = a_machine();
    g7::MachineScope scope(am);
    bus_ = std::make_unique<g7::BusChild>(g7::DefaultBusChildConfig(g7::ChipGeneration::G9, g7::BusFunction::Nvmf));
    bus_->PairWithNetInterface(a_if_);
    NTSTATUS status = STATUS_SUCCESS;
    image_ = g7::DriverImage::Load(am, g7::DriverImageDirectory() + "/qvnvmfx64.sys.so", "qvnvmfx64", &status);
    if (image_ == nullptr) {
        *why = "qvnvmfx64 did not load";
        return false;
    }
    if (!NT_SUCCESS(g7::StorportAddDevice(am, image_->driver_object(), bus_->pdo(), &adapter_))) {
        // Cleared so that Stop does not remove a device that was never added. After a failed start
        // below, adapter_ stays set and Stop does remove it.
        adapter_ = nullptr;
        *why = "Storport could not add the NVMe function";
        return false;
    }
    g7::StorportStartOptions start;
    start.poison_completed_extensions = true;
    if (!NT_SUCCESS(g7::StorportStartDevice(adapter_, start))) {
        *why = "find and initialise failed";
        return false;
    }
    am.Drain();
    // This pointer is into the adapter's own extension, so Stop clears it together with adapter_.
    extension_ = static_cast<NvmeDeviceExtension*>(g7::StorportDeviceExtension(adapter_));
    if (extension_->NdkInterfaceIndex != a_if_) {
        *why = "the NVMe function is not paired with A's network function";
        return false;
    }
    return true;
}

g7::StorportTicket TwoMachines::Send(const std::vector<uint8_t>& request)
{
    // Returns without waiting for the end, which lets a test hold several requests in flight
    // before it takes any of them.
    g7::MachineScope scope(a_machine());
    return g7::StorportMiniportIoctl(adapter_, request);
}

Answer TwoMachines::Take(g7::StorportTicket ticket, g7::Ticks limit, g7::Ticks step)
{
    Answer a;
    if (ticket == 0) return a;
    // Runs outside A's scope, since both machines must advance for the request to end. At the
    // limit the answer comes back with ended still false.
    if (!Until([&] { return g7::StorportEnded(adapter_, ticket); }, limit, step)) return a;
    g7::MachineScope scope(a_machine());
    // The request has already ended, so a wait of 0 is enough to collect the result.
    auto result = g7::StorportWait(adapter_, ticket, 0);
    if (!result) return a;
    a.ended = true;
    a.srb_status = result->srb_status;
    a.data = std::move(result->data);
    return a;
}

Answer TwoMachines::Call(const std::vector<uint8_t>& request, g7::Ticks limit, g7::Ticks step)
{
    return Take(Send(request), limit, step);
}

bool TwoMachines::Until(const std::function<bool()>& done, g7::Ticks limit, g7::Ticks step)
{
    return pair_.RunUntil(done, limit, step);
}

void TwoMachines::Settle() { pair_.Drain(); }

std::vector<std::string> TwoMachines::Stop()
{
    std::vector<std::string> findings;
    if (!started_) return findings;
    // Cleared first, so a second Stop, such as the destructor's, does nothing and returns no
    // findings.
    started_ = false;
    if (adapter_ != nullptr) {
        // The removal closes the driver's connections: the wire must carry their ends.
        g7::MachineScope scope(a_machine());
        g7::StorportRemoveDevice(adapter_);
        adapter_ = nullptr;
        extension_ = nullptr;
    }
    // Runs both machines while the controllers still exist, so the disconnects reach B before the
    // driver image is unloaded.
    pair_.Drain();
    if (image_ != nullptr) {
        {
            g7::MachineScope scope(a_machine());
            a_machine().Drain();
        }
        for (const auto& f : image_->Unload()) findings.push_back("qvnvmfx64: " + f.kind + ": " + f.text);
        image_.reset();
    }
    {
        g7::MachineScope scope(a_machine());
        // Whatever path the adapter took, it left the bus with nothing of its freed
        // extension registered there.
        for (const std::string& left : bus_ ? bus_->RegisteredAtDetach() : std::vector<std::string>{})
            findings.push_back("qvnvmfx64 detached with its " + left + " still registered");
        bus_.reset();
    }
    // Controllers run on B and pump the pair, so they must stop before the pair does.
    for (auto& c : controllers_) c->Stop();
    controllers_.clear();
    for (const auto& f : pair_.Stop()) findings.push_back(f.kind + ": " + f.text);
    return findings;
}

}  // namespace nvmf_e2e
