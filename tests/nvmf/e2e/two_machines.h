// qvnvmfx64 on machine A against NVMe over Fabrics test controllers on machine B: two
// machines with qvg7ndis loaded from its image and NDK on, their interfaces addressed
// (A 10.9.0.1, B 10.9.0.2), controllers listening on B's NDK adapter, and qvnvmfx64
// loaded on A from its image beside qvg7ndis, its NVMe function paired with A's network
// function. Requests reach the driver as a management tool sends them: IOCTL_SCSI_MINIPORT
// with an "NvmeMini" header, which Storport hands to the miniport as SRB_FUNCTION_IO_CONTROL.
//
//   nvmf_e2e::TwoMachines m;
//   ASSERT_TRUE(m.Start({}, &why)) << why;
//   nvmfctl::NvmfController& ctl = m.AddController(nvmfctl::RichProfile(), 4420);
//   ASSERT_TRUE(m.LoadDriver(&why)) << why;
//   auto added = m.Call(nvmf_e2e::AddRequest(4420, ctl.SubNqn(), 2));
//   ...
//   for (const auto& f : m.Stop()) ADD_FAILURE() << f;
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "controller.h"
#include "g7/back_to_back.h"
#include "g7/storport.h"
#include "nvmf_controller.h"

namespace nvmf_e2e {

inline constexpr char kIpA[] = "10.9.0.1";
inline constexpr char kIpB[] = "10.9.0.2";
inline constexpr char kHostNqn[] = "nqn.2026-12.io.qv.test:e2e-host-a";

// A pass-through request of `data_bytes` after the 156-byte header: the command's opcode,
// queue id, direction and target index, the return buffer the whole request.
std::vector<uint8_t> PassThroughRequest(size_t data_bytes, uint8_t opcode, uint32_t qid, uint32_t direction,
                                        uint32_t target = 0);
// Add (0xC1) of the subsystem at B's address and `port`, asking `io_queues` I/O queues.
std::vector<uint8_t> AddRequest(uint16_t port, const std::string& subnqn, uint32_t io_queues,
                                const std::string& hostnqn = kHostNqn);
// Remove (0xC3) of target `index`.
std::vector<uint8_t> RemoveRequest(uint32_t index);
// Sets the SRB time-out the request's header carries (0: none).
void SetTimeout(std::vector<uint8_t>& request, uint32_t seconds);

// The end of a request as the tool sees it.
struct Answer {
    bool ended = false;
    UCHAR srb_status = SRB_STATUS_PENDING;
    std::vector<uint8_t> data;

    uint32_t ReturnCode() const { return Get32(NVME_PT_RETURN_CODE); }
    // The descriptor's target index (offset 540 of the data).
    uint32_t TargetIndex() const { return Get32(NVME_PT_DATA + 540); }
    // The completion entry's status field (phase bit 0 included).
    uint16_t Status() const { return static_cast<uint16_t>(Get32(NVME_PT_CQE + 12) >> 16); }
    uint32_t Dw0() const { return Get32(NVME_PT_CQE); }
    uint32_t Get32(size_t at) const;
};

class TwoMachines {
public:
    struct Options {
        // A's processor groups and NUMA nodes (B keeps the pair's default).
        std::vector<int> a_groups = {4};
        int a_nodes = 1;
        // B's RQT region in adapter memory (0: the adapter's own). Every queue the
        // controller accepts takes receives for its full depth (128 for an I/O queue):
        // a storage target with more queues than about three needs a larger region.
        ULONG b_rqt_bytes = 0;
        // System worker threads of both machines (the platform's default: 2).
        int worker_threads = 2;
        // A's Windows version (0: the platform's default, a current one).
        ULONG a_os_major = 0, a_os_minor = 0, a_os_build = 0;
    };

    TwoMachines() = default;
    ~TwoMachines();
    TwoMachines(const TwoMachines&) = delete;
    TwoMachines& operator=(const TwoMachines&) = delete;

    // Both machines up, addressed and reachable; false with the reason.
    bool Start(const Options& options, std::string* why);
    // A controller of `profile` listening on B at `port` (started; stopped by Stop()).
    nvmfctl::NvmfController& AddController(const nvmfctl::Profile& profile, uint16_t port);
    // qvnvmfx64 loaded on A, its Storport adapter found, initialised and paired.
    bool LoadDriver(std::string* why);

    // Sends a request as a tool does; 0 when the port refused it.
    g7::StorportTicket Send(const std::vector<uint8_t>& request);
    // Waits for the request's end, letting machine time pass in steps of `step`.
    Answer Take(g7::StorportTicket ticket, g7::Ticks limit = g7::Seconds(30), g7::Ticks step = g7::Milliseconds(1));
    Answer Call(const std::vector<uint8_t>& request, g7::Ticks limit = g7::Seconds(30),
                g7::Ticks step = g7::Milliseconds(1));

    // Lets time pass on both machines (the wire pumped) until `done` or `limit`.
    bool Until(const std::function<bool()>& done, g7::Ticks limit = g7::Seconds(10),
               g7::Ticks step = g7::Milliseconds(1));
    // Runs everything due on both machines: the driver's fields may be read after it.
    void Settle();

    // Removes the driver's adapter (everything it holds must go with it), unloads it,
    // stops the controllers and both machines; every verifier finding and device fault.
    std::vector<std::string> Stop();

    NvmeDeviceExtension* extension() const { return extension_; }
    NvmeTargetSlot& slot(uint32_t index) const { return extension_->Targets[index]; }
    const NvmeTargetInfo& info(uint32_t index) const { return extension_->TargetInfo[index]; }
    NET_IFINDEX a_if() const { return a_if_; }
    g7::Machine& a_machine() { return *pair_.a().machine; }
    // A's network adapter, whose RDMA engine carries the driver's connections.
    g7::SimAdapter& a_sim() { return pair_.a().sim(); }
    g7::StorportAdapter* adapter() const { return adapter_; }
    // The driver's image (its driver object) and A's NVMe function (its PDO).
    g7::DriverImage* image() const { return image_.get(); }
    g7::BusChild* bus() const { return bus_.get(); }

private:
    NET_IFINDEX Address(g7::BackToBackHost& host, const char* ip, g7::BackToBackHost& peer, const char* peer_ip);

    g7::BackToBack pair_;
    bool started_ = false;
    NET_IFINDEX a_if_ = 0, b_if_ = 0;
    std::vector<std::unique_ptr<nvmfctl::NvmfController>> controllers_;
    std::unique_ptr<g7::BusChild> bus_;
    std::unique_ptr<g7::DriverImage> image_;
    g7::StorportAdapter* adapter_ = nullptr;
    NvmeDeviceExtension* extension_ = nullptr;
};

}  // namespace nvmf_e2e
