// qvnvmfx64's part of a stress round: B runs the NVMe over Fabrics test controller, A's
// qvnvmfx64 adds it through its pass-through, as the nvmf run does. The work, all at
// once: writes and reads at depth through the SCSI translation, Identify commands
// through the pass-through, an add of the same controller again, and in some rounds the
// removal of the target. After the event the system brings the functions back; the
// driver's target comes back by itself or is added again, and a write, a read and an
// Identify must then succeed.
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "g7/storport_ioctl.h"
#include "nvmf_run.h"
#include "stress_storage.h"

namespace g7sim {

namespace {

// The nvmf run's parts, for the round to drive them one at a time.
class NvmfWork : public nvmf::NvmfRun {
public:
    NvmfWork(g7::BackToBack& pair, Outcome& outcome, const nvmfctl::Profile& profile) : NvmfRun(pair, outcome, profile) {}

    using NvmfRun::Add;
    using NvmfRun::AddRequest;
    using NvmfRun::LoadDriver;
    using NvmfRun::Remove;
    using NvmfRun::Show;
    using NvmfRun::StartController;

    g7::StorportAdapter*& adapter() { return adapter_; }
    g7::DriverImage& image() { return *image_; }
    g7::BusChild& bus() { return *bus_; }
    NvmeDeviceExtension* extension() const { return extension_; }
    void FollowAdapter()
    {
        g7::MachineScope scope(*a_.host->machine);
        extension_ = adapter_ != nullptr ? static_cast<NvmeDeviceExtension*>(g7::StorportDeviceExtension(adapter_)) : nullptr;
    }
    uint32_t index() const { return index_; }
    uint32_t block() const { return block_; }
    bool added() const { return added_; }
    void Forget() { added_ = false; }
    nvmfctl::NvmfController& controller() { return *controller_; }
    NET_IFINDEX if_index() const { return a_.if_index; }
    bool WaitFor(const std::function<bool()>& done, g7::Ticks limit) { return Wait(done, limit); }
    // A's consumer served the addressing only: a consumer left open would hold A's NDK
    // adapter through the events, which wait for every consumer to close.
    void CloseConsumerOfA() { CloseSide(a_); }
};

class NvmfRound : public StorageRound {
public:
    explicit NvmfRound(RoundEnv& env) : StorageRound(env), work_(env.pair(), env.outcome(), Profile()) {}

    bool SetUp() override
    {
        ReturnReceives();
        if (!work_.OpenBoth() || !work_.StartController() || !work_.LoadDriver() || !work_.Add() || !work_.Show())
            return false;
        work_.CloseConsumerOfA();
        return true;
    }

    void StartWork() override
    {
        Io(12, false);
        for (int i = 0; i < 3; i++) Identify(false);
        // A tool adds the same controller again, and in some rounds removes the target.
        Ioctl(work_.AddRequest(), "add", false);
        if (env_.Draw(3) == 0) {
            Ioctl(RemoveRequest(), "remove", false);
            removing_ = true;
        }
    }

    bool CarryWork() override
    {
        Io(2, true);
        Identify(true);
        return CarriedWorkEnded();
    }

    void TearDown() override
    {
        if (Adapter() != nullptr && work_.added() && Ready()) work_.Remove();
        RemoveStorage();
        work_.Finish();
    }

    StressPeers Peers() override
    {
        StressPeers p;
        p.pair = &env_.pair();
        p.nvmf_controller = &work_.controller();
        p.more_work = [this] { Io(2, false); };
        return p;
    }

    std::string Counts() override
    {
        const nvmfctl::ControllerStats s = work_.controller().stats();
        return Printf("%zu request(s) to the NVMe adapter; B: %llu connection(s), %llu command(s)%s", requests_,
                      static_cast<unsigned long long>(s.connections), static_cast<unsigned long long>(s.commands),
                      removing_ ? "; the target removed under the I/O" : "");
    }

protected:
    g7::StorportAdapter*& Adapter() override { return work_.adapter(); }
    g7::DriverImage& Image() override { return work_.image(); }
    g7::BusChild& Bus() override { return work_.bus(); }
    const char* Label() override { return "A: NVMe adapter"; }
    NET_IFINDEX IfIndex() override { return work_.if_index(); }
    void AdapterChanged() override { work_.FollowAdapter(); }

    // A removal waits for a reconnect or start under way, and an add for the start, up to
    // the connect bound (the driver's ready time-out and 500 s) before it answers.
    g7::Ticks BoundOf(const std::string& kind) override
    {
        if (kind != "remove" && kind != "add") return 0;
        const uint32_t ready_us = work_.extension() != nullptr ? work_.extension()->ReadyTimeoutUs : 0;
        return g7::Microseconds(static_cast<int64_t>(ready_us) + g7::Seconds(500) / g7::Microseconds(1));
    }

    // The target back: the driver's own reconnection, else added again as a tool does.
    bool Reconnect() override
    {
        if (added_again_) work_.Forget();
        if (work_.added() && work_.WaitFor([&] { return Ready(); }, g7::Seconds(60))) return true;
        if (work_.added()) work_.Remove();
        work_.Forget();
        return work_.Add() && work_.Show();
    }

    void Result(const std::string& kind, const g7::StorportResult& result) override
    {
        // A removal that went through leaves no target to wait for; an add that did
        // made another.
        if (kind == "remove" && result.srb_status == SRB_STATUS_SUCCESS && result.data.size() > NVME_PT_RETURN_CODE + 4 &&
            nvmf::Get32(result.data, NVME_PT_RETURN_CODE) == 0)
            work_.Forget();
    }

private:
    static nvmfctl::Profile Profile()
    {
        nvmfctl::Profile p;
        nvmfctl::ProfileByName("rich", &p);
        return p;
    }

    bool Ready()
    {
        if (work_.extension() == nullptr) return false;
        const NvmeTargetSlot& s = work_.extension()->Targets[work_.index()];
        return s.State == NVME_TARGET_STATE_READY && !s.Failed;
    }

    std::vector<uint8_t> RemoveRequest() const
    {
        std::vector<uint8_t> r = nvmf::Request(NVME_PT_DATA + sizeof(NvmeTargetDescriptor), 0xC3, 0, 0);
        reinterpret_cast<NvmeTargetDescriptor*>(&r[NVME_PT_DATA])->TargetIndex = work_.index();
        return r;
    }

    void Ioctl(const std::vector<uint8_t>& request, const std::string& kind, bool must_succeed)
    {
        g7::StorportTicket ticket = 0;
        {
            g7::MachineScope scope(env_.a());
            if (Adapter() != nullptr) ticket = g7::StorportMiniportIoctl(Adapter(), request);
        }
        Adopt(ticket, kind, must_succeed);
    }

    // Identify Controller through the pass-through.
    void Identify(bool must_succeed)
    {
        std::vector<uint8_t> r = nvmf::Request(NVME_PT_DATA + NVME_IDENTIFY_BYTES, NVME_ADMIN_IDENTIFY, 0, 2);
        nvmf::Put32(r, NVME_PT_SQE + 40, 1);
        nvmf::Put32(r, NVME_PT_TARGET_INDEX, work_.index());
        Ioctl(r, "Identify", must_succeed);
    }

    // `count` writes and reads of the target's first namespace through the SCSI
    // translation, at once.
    void Io(int count, bool must_succeed)
    {
        const uint32_t block = work_.block() != 0 ? work_.block() : 512;
        for (int i = 0; i < count; i++) {
            const uint32_t lba = 8 + static_cast<uint32_t>(env_.Draw(64));
            for (bool write : {true, false}) {
                g7::StorportRequest r;
                r.target_id = static_cast<UCHAR>(work_.index());
                r.lun = 0;
                r.cdb = {static_cast<uint8_t>(write ? 0x2A : 0x28), 0, 0, 0, static_cast<uint8_t>(lba >> 8),
                         static_cast<uint8_t>(lba), 0, 0, 1, 0};
                r.data.assign(block, write ? static_cast<uint8_t>(lba) : 0);
                r.srb_flags = write ? SRB_FLAGS_DATA_OUT : SRB_FLAGS_DATA_IN;
                r.timeout_seconds = 30;
                r.class_retries = true;
                Submit(r, write ? "write" : "read", must_succeed);
            }
        }
    }

    NvmfWork work_;
    bool removing_ = false;
};

}  // namespace

std::unique_ptr<DriverRound> MakeNvmfRound(RoundEnv& env) { return std::make_unique<NvmfRound>(env); }

}  // namespace g7sim
