// The nvmf scenario's run (see nvmf.cpp): B's NVMe over Fabrics test controller, A's
// qvnvmfx64 on its NVMe function, the pass-through requests that add, show and remove the
// target, and its namespaces as disks. The stress run builds on it.
#pragma once

#include <atomic>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "back_to_back_run.h"
#include "controller.h"
#include "g7/back_to_back.h"
#include "g7/bus.h"
#include "g7/image.h"
#include "g7/netio.h"
#include "g7/storport.h"
#include "g7/storport_ioctl.h"
#include "ndk_connection.h"
#include "nvmf_controller.h"
#include "scenarios.h"
#include "storport_bringup.h"

namespace g7sim::nvmf {

// Drives one NVMe over Fabrics target through its whole life: B runs the test controller, A loads
// the storage driver, and requests enter through the driver's pass-through or its SCSI path. Run
// sets both ends up, adds the target, lets Show pick a namespace, passes through the checks and
// removes the target; Finish then tears down in reverse and must follow even a failed Run.
// Requests are submitted inside A's machine scope and awaited outside it, so both machines and the
// wire can move. Results are judged twice where possible, by the driver's answer and by B's own
// stored blocks.
constexpr USHORT kPort = 4420;
constexpr char kHostNqn[] = "nqn.2026-12.io.qv.test:g7sim-host-a";

// Stores little-endian: 0x11223344 at 16 puts 44 33 22 11 into bytes 16 to 19. The vector must
// already reach at + 4, as nothing is grown or checked.
inline void Put32(std::vector<uint8_t>& b, size_t at, uint32_t v)
{
    for (int i = 0; i < 4; i++) b[at + static_cast<size_t>(i)] = static_cast<uint8_t>(v >> (8 * i));
}
// The inverse of Put32: it starts at the highest byte and shifts each earlier one in below it. It
// needs four bytes from `at` on.
inline uint32_t Get32(const std::vector<uint8_t>& b, size_t at)
{
    uint32_t v = 0;
    for (int i = 3; i >= 0; i--) v = v << 8 | b[at + static_cast<size_t>(i)];
    return v;
}

// The block size shift of a namespace's current format (Identify Namespace: FLBAS, LBAF).
inline uint32_t Lbads(const NvmeNamespaceRecord& n)
{
    // The low four bits of FLBAS select the format. Entries are four bytes long with the shift in
    // the third, so format 1 is read at NVME_IDNS_LBAF + 6.
    const uint32_t format = n.Identify[NVME_IDNS_FLBAS] & 0xF;
    const uint32_t lbads = n.Identify[NVME_IDNS_LBAF + format * 4 + 2];
    // Shifts 9 to 16 stand for blocks of 512 to 65536 bytes. Zero tells callers that the size is
    // not one this run handles.
    return lbads >= 9 && lbads <= 16 ? lbads : 0;
}

// A pass-through request of `size` bytes with the command's opcode and queue.
inline std::vector<uint8_t> Request(size_t size, uint8_t opcode, uint32_t qid, uint32_t direction)
{
    // Fields not set here stay zero, and callers rely on that, for instance for a starting LBA of
    // 0. `size` must cover the pass-through header up to NVME_PT_DATA plus the payload.
    std::vector<uint8_t> r(size, 0);
    Put32(r, 0, sizeof(SRB_IO_CONTROL));
    // The signature fills its eight bytes exactly, so no terminator is copied.
    memcpy(&r[4], "NvmeMini", 8);
    Put32(r, 12, 60);
    Put32(r, 16, NVME_IOCTL_PASS_THROUGH);
    // SRB_IO_CONTROL counts what follows the header, so its own size is taken off, while the
    // return length below covers the whole buffer.
    Put32(r, 24, static_cast<uint32_t>(size - sizeof(SRB_IO_CONTROL)));
    r[NVME_PT_SQE] = opcode;
    // The callers pass 1 for data sent to the controller, 2 for data read from it and 0 for the
    // requests without an NVMe payload.
    Put32(r, NVME_PT_DIRECTION, direction);
    Put32(r, NVME_PT_QID, qid);
    Put32(r, NVME_PT_RETURN_LENGTH, static_cast<uint32_t>(size));
    return r;
}

// Holds the state the steps hand to each other: LoadDriver sets the adapter and its extension, Add
// the target index, Show the namespace and block size. A step is therefore valid only after those
// before it. The base class supplies the NDK consumers and the waiting.
class NvmfRun : public NdkPair {
public:
    NvmfRun(g7::BackToBack& pair, Outcome& outcome, const nvmfctl::Profile& profile)
        : NdkPair(pair, outcome), profile_(profile)
    {
    }

    // The checks stop at the first failure, or when GoOn returns false, but Remove still runs
    // because it stands left of && ok. The order matters: Compare and Burst need B's untouched
    // pattern, Namespaces formats every namespace after the earlier writes were verified, and
    // LinkPull comes last because it may end with the target gone.
    bool Run()
    {
        if (!OpenBoth() || !StartController() || !LoadDriver()) return false;
        bool ok = Add() && Show() && GoOn() && CheckIdentify() && GoOn() && CheckCompare() && GoOn() && Burst() &&
                  GoOn() && Disks() && GoOn() && CrashDump() && GoOn() && ConnectionLoss() && GoOn() && Namespaces() &&
                  GoOn() && LinkPull();
        ok = Remove() && ok;
        return ok;
    }

    // Copes with a Run that stopped anywhere, since each part is tested before it is taken down.
    // The adapter goes before the driver image whose code serves it, and the bus child after both.
    // B's controller stops before the NDK adapters are closed.
    void Finish()
    {
        g7::Machine& am = *a_.host->machine;
        if (adapter_ != nullptr) {
            g7::MachineScope scope(am);
            g7::StorportRemoveDevice(adapter_);
            adapter_ = nullptr;
        }
        if (image_ != nullptr) {
            {
                // A is drained after the adapter's removal and before the unload, so that queued
                // work does not reach driver code that is gone.
                g7::MachineScope scope(am);
                am.Drain();
            }
            if (UnloadStorportImage(image_, "qvnvmfx64", outcome_)) printf("A: qvnvmfx64 unloaded\n");
        }
        {
            g7::MachineScope scope(am);
            bus_.reset();
        }
        if (controller_ != nullptr) {
            // The totals are read while the controller still exists; the lines below stop and
            // destroy it.
            const nvmfctl::ControllerStats s = controller_->stats();
            printf("B: %llu connection(s), %llu command(s), %llu response(s) (%llu with invalidate), %llu RDMA "
                   "read(s), %llu RDMA write(s)\n",
                   static_cast<unsigned long long>(s.connections), static_cast<unsigned long long>(s.commands),
                   static_cast<unsigned long long>(s.responses), static_cast<unsigned long long>(s.invalidating_sends),
                   static_cast<unsigned long long>(s.rdma_reads), static_cast<unsigned long long>(s.rdma_writes));
            controller_->Stop();
            controller_.reset();
        }
        Close();
    }

protected:
    // Needs OpenBoth first, which finds B's interface index and gives the interface its address.
    bool StartController()
    {
        // Room for the namespace the run creates.
        if (profile_.ns_management && profile_.nn <= profile_.namespaces.size())
            profile_.nn = static_cast<uint32_t>(profile_.namespaces.size() + 1);
        controller_ = std::make_unique<nvmfctl::NvmfController>(profile_);
        // The controller gets a way to move frames between the machines itself when it has to
        // wait.
        controller_->SetPump([this] { pair_.Pump(); });
        if (!Check(controller_->Start(*b_.host->machine, b_.if_index, b_.ip, kPort), "B: start the controller"))
            return false;
        printf("B: controller '%s' (%s) listens on %s:%u\n", profile_.subnqn.c_str(), profile_.name.c_str(), b_.ip,
               kPort);
        return true;
    }

    bool LoadDriver()
    {
        g7::Machine& am = *a_.host->machine;
        g7::MachineScope scope(am);
        g7::BusChildConfig child = g7::DefaultBusChildConfig(g7::ChipGeneration::G9, g7::BusFunction::Nvmf);
        bus_ = std::make_unique<g7::BusChild>(std::move(child));
        // The pairing is set before the driver is loaded and started, because the interface index
        // in the extension is checked right after the start.
        bus_->PairWithNetInterface(a_.if_index);
        image_ = LoadStorportImage(am, "qvnvmfx64", outcome_);
        if (image_ == nullptr) return false;
        std::vector<g7::StorportAdapter*> adapters;
        if (!AddAndStartStorportAdapter(am, *image_, *bus_, "A: NVMe adapter", adapters, outcome_)) return false;
        adapter_ = adapters.back();
        am.Drain();
        // This is the adapter's own memory. The steps read the driver's tables through it
        // directly, which holds good until Finish removes the adapter.
        extension_ = static_cast<NvmeDeviceExtension*>(g7::StorportDeviceExtension(adapter_));
        printf("A: qvnvmfx64 started on the NVMe function, paired with interface %u (%s)\n",
               extension_->NdkInterfaceIndex, a_.ip);
        if (extension_->NdkInterfaceIndex != a_.if_index) {
            outcome_.Fail("A: the NVMe function is not paired with the network function");
            return false;
        }
        return true;
    }

    // Sends a request as a tool does and waits for it; the buffer as it came back.
    bool Ioctl(std::vector<uint8_t>& request, const std::string& what, g7::Ticks limit = g7::Seconds(30))
    {
        g7::Machine& am = *a_.host->machine;
        g7::StorportTicket ticket;
        {
            g7::MachineScope scope(am);
            ticket = g7::StorportMiniportIoctl(adapter_, request);
        }
        // Ticket 0 means that nothing was queued, so there is nothing to wait for.
        if (ticket == 0) {
            outcome_.Fail(what + ": the port refused the request");
            return false;
        }
        // The wait stands outside the machine scope, as the answer depends on B and on the wire as
        // well as on A.
        if (!Wait([&] { return g7::StorportEnded(adapter_, ticket); }, limit)) {
            outcome_.Fail(what + ": no answer");
            return false;
        }
        g7::MachineScope scope(am);
        // A zero timeout is enough: the request has ended, and this call just collects its result.
        auto result = g7::StorportWait(adapter_, ticket, 0);
        // This judges the transport alone. The driver's return code and the NVMe status lie in the
        // returned buffer, and the callers check those themselves.
        if (!result || result->srb_status != SRB_STATUS_SUCCESS) {
            outcome_.Fail(what + ": SRB status " + std::to_string(result ? result->srb_status : 0));
            return false;
        }
        // The answer overwrites the request from byte 0, so it must not be longer than the
        // request. Callers read their results at the same NVME_PT_ offsets they wrote to.
        std::copy(result->data.begin(), result->data.end(), request.begin());
        return true;
    }

    // The pass-through request that adds B's controller, as a management tool sends it.
    std::vector<uint8_t> AddRequest() const
    {
        std::vector<uint8_t> r = Request(NVME_PT_DATA + sizeof(NvmeTargetDescriptor), 0xC1, 0, 0);
        auto* d = reinterpret_cast<NvmeTargetDescriptor*>(&r[NVME_PT_DATA]);
        SOCKADDR_INET at = g7::InetAddress(b_.ip, kPort);
        // Only the IPv4 member of the address union is copied, in its own size.
        memcpy(d->Address, &at.Ipv4, sizeof(at.Ipv4));
        // snprintf keeps both names terminated and cuts them to the descriptor's fields if they
        // are too long.
        snprintf(d->SubsystemNqn, sizeof(d->SubsystemNqn), "%s", profile_.subnqn.c_str());
        snprintf(d->HostNqn, sizeof(d->HostNqn), "%s", kHostNqn);
        // Two I/O queues: B's adapter has receive-queue memory for a few deep queues only.
        d->RequestedIoQueues = profile_.discovery ? 0 : 2;
        return r;
    }

    bool Add()
    {
        std::vector<uint8_t> r = AddRequest();
        const auto* d = reinterpret_cast<const NvmeTargetDescriptor*>(&r[NVME_PT_DATA]);
        printf("A: add target %s at %s:%u (%u I/O queues asked) ...\n", profile_.subnqn.c_str(), b_.ip, kPort,
               d->RequestedIoQueues);
        if (!Ioctl(r, "add")) return false;
        const uint32_t code = Get32(r, NVME_PT_RETURN_CODE);
        // The driver reports the slot it chose in the same descriptor. The index is printed at
        // once but is meaningful just when the return code is 0.
        index_ = reinterpret_cast<NvmeTargetDescriptor*>(&r[NVME_PT_DATA])->TargetIndex;
        printf("A: add answered return code %u, target index %u\n", code, index_);
        if (code != 0) {
            outcome_.Fail("add: return code " + std::to_string(code));
            return false;
        }
        // Set after a confirmed add, so that Remove asks for nothing when no target was made.
        added_ = true;
        return true;
    }

    // Reads the driver's target slot directly instead of asking through a request. The details are
    // printed before readiness is judged, so a failed target still shows its state. It also
    // chooses the namespace used by the later steps.
    bool Show()
    {
        const NvmeTargetSlot& s = extension_->Targets[index_];
        const UCHAR* id = s.ControllerData;
        printf("target %u: state %#x%s, CNTLID %u, VID %#06x, NN %u, OACS %#x, %u usable namespace(s)\n", index_, s.State,
               s.Failed ? " (failed)" : "", NVMeGet16(id, NVME_IDCTRL_CNTLID), NVMeGet16(id, NVME_IDCTRL_VID),
               NVMeGet32(id, NVME_IDCTRL_NN), id[NVME_IDCTRL_OACS], s.UsableNamespaces);
        // Queue 0 is the admin queue, so the I/O queues end at index IoQueuesCreated inclusive:
        // two created queues give three lines. The ProcessorCount bound also keeps the index
        // within that limit.
        for (ULONG q = 0; s.Queues != nullptr && q <= s.IoQueuesCreated && q <= s.ProcessorCount; q++) {
            const NvmeQueueInfo& qi = s.Queues[q];
            printf("  queue %u: depth %u, up to %u in flight, processor %u%s\n", qi.QueueId, qi.Depth, qi.InFlightLimit,
                   qi.Processor, qi.Rdma != nullptr ? ", connected" : "");
        }
        // A null entry ends the list, whereas a record with NSID 0 is just skipped and the scan
        // goes on.
        for (ULONG i = 0; i < NVME_MAX_NAMESPACES && s.Namespaces[i] != nullptr; i++) {
            const NvmeNamespaceRecord& n = *s.Namespaces[i];
            if (n.Nsid == 0) continue;
            const ULONG lbads = Lbads(n);
            printf("  namespace NSID %u: %llu blocks of %u bytes%s\n", n.Nsid,
                   static_cast<unsigned long long>(NVMeGet64(n.Identify, NVME_IDNS_NSZE)), lbads != 0 ? 1u << lbads : 0u,
                   n.UsableState == 1 ? "" : " (not usable)");
            // The first usable namespace with a supported block size wins and later ones leave it
            // alone. A shift of 9 gives a block_ of 512, a shift of 12 gives 4096.
            if (nsid_ == 0 && n.UsableState == 1 && lbads != 0) {
                nsid_ = n.Nsid;
                block_ = 1u << lbads;
            }
        }
        if (s.State != NVME_TARGET_STATE_READY || s.Failed) {
            outcome_.Fail("target not ready");
            return false;
        }
        // A discovery controller has no namespaces, so there nsid_ stays 0 and the data steps pass
        // without doing anything.
        if (!profile_.discovery && nsid_ == 0) {
            outcome_.Fail("no usable namespace found");
            return false;
        }
        return true;
    }

    bool CheckIdentify()
    {
        std::vector<uint8_t> r = Request(NVME_PT_DATA + NVME_IDENTIFY_BYTES, NVME_ADMIN_IDENTIFY, 0, 2);
        // Byte 40 of the submission entry is CDW10, where 1 asks Identify for the controller data
        // structure.
        Put32(r, NVME_PT_SQE + 40, 1);
        Put32(r, NVME_PT_TARGET_INDEX, index_);
        if (!Ioctl(r, "Identify Controller")) return false;
        const uint8_t* id = &r[NVME_PT_DATA];
        // The subsystem NQN starts at byte 768 of the Identify data and is read up to its
        // terminator.
        const std::string subnqn(reinterpret_cast<const char*>(id + 768));
        const uint32_t nn = Get32(r, NVME_PT_DATA + NVME_IDCTRL_NN);
        // The last two bytes of the completion entry hold the phase bit in bit 0 and the status
        // above it. That is why the checks shift right by one: a raw 0x0001 is success.
        const uint16_t status = static_cast<uint16_t>(r[NVME_PT_CQE + 14] | r[NVME_PT_CQE + 15] << 8);
        printf("A: Identify Controller through the pass-through: status %#x, NN %u, SUBNQN %s\n", status, nn,
               subnqn.c_str());
        // The expected NN is the one StartController may have raised, and 0 for a discovery
        // controller.
        if (Get32(r, NVME_PT_RETURN_CODE) != 0 || (status >> 1) != 0 || nn != (profile_.discovery ? 0u : profile_.nn) ||
            subnqn != profile_.subnqn) {
            outcome_.Fail("Identify Controller does not match B's model");
            return false;
        }
        return true;
    }

    // A SCSI request to the target's logical unit, as a disk class driver sends it; the
    // result once it ended (nullopt: the port refused it or it never ended).
    std::optional<g7::StorportResult> Scsi(UCHAR lun, std::vector<uint8_t> cdb, std::vector<uint8_t> data, bool out,
                                           const std::string& what)
    {
        g7::Machine& am = *a_.host->machine;
        g7::StorportTicket ticket;
        {
            g7::MachineScope scope(am);
            g7::StorportRequest r;
            r.target_id = static_cast<UCHAR>(index_);
            r.lun = lun;
            r.cdb = std::move(cdb);
            r.data = std::move(data);
            // An empty buffer means no transfer, whatever `out` says; otherwise `out` picks the
            // direction.
            r.srb_flags = r.data.empty() ? 0 : (out ? SRB_FLAGS_DATA_OUT : SRB_FLAGS_DATA_IN);
            ticket = g7::StorportSubmit(adapter_, r);
        }
        // A refused request and one that did not end within 30 s are reported alike, as no answer.
        if (ticket == 0 || !Wait([&] { return g7::StorportEnded(adapter_, ticket); }, g7::Seconds(30))) {
            outcome_.Fail(what + ": no answer");
            return std::nullopt;
        }
        g7::MachineScope scope(am);
        auto result = g7::StorportWait(adapter_, ticket, 0);
        // Everything but plain success fails the run here. Steps that expect a BUS_RESET submit
        // through SubmitScsi and judge the status themselves.
        if (!result || result->srb_status != SRB_STATUS_SUCCESS) {
            outcome_.Fail(what + ": SRB status " + std::to_string(result ? result->srb_status : 0) + ", SCSI status " +
                          std::to_string(result ? result->scsi_status : 0));
            return std::nullopt;
        }
        return result;
    }

    // SCSI fields are big-endian: bytes 00 00 02 00 give 512. The first byte is widened to
    // unsigned before the shift by 24, so a set top bit does not land in a sign bit.
    static uint32_t Be32(const std::vector<uint8_t>& d, size_t at)
    {
        return static_cast<uint32_t>(d[at]) << 24 | d[at + 1] << 16 | d[at + 2] << 8 | d[at + 3];
    }

    // The namespaces as a disk class sees them: REPORT LUNS, then per logical unit
    // INQUIRY and READ CAPACITY; eight blocks written at LBA 8 and read back.
    bool Disks()
    {
        // Without a usable namespace there is no disk to expect, and the step passes.
        if (nsid_ == 0) return true;
        // CDB bytes 6 to 9 hold the allocation length, 0x0408 or 1032: an 8-byte header plus room
        // for 128 entries of 8 bytes. It has to match the buffer's size.
        auto luns = Scsi(0, {0xA0, 0, 0, 0, 0, 0, 0, 0, 0x04, 0x08, 0, 0}, std::vector<uint8_t>(1032, 0), false,
                         "REPORT LUNS");
        if (!luns || luns->data.size() < 8) return false;
        // The header gives the list's length in bytes, so a value of 24 means three logical units.
        const uint32_t listed = Be32(luns->data, 0) / 8;
        printf("A: REPORT LUNS of target %u lists %u logical unit(s)\n", index_, listed);
        int verified = 0;
        // The second condition stops at the data really returned, even if the header announces
        // more entries.
        for (uint32_t i = 0; i < listed && 8 + i * 8 + 8 <= luns->data.size(); i++) {
            // The LUN is taken from the second byte of its entry: byte 9 for the first, byte 17
            // for the second.
            const UCHAR lun = luns->data[8 + i * 8 + 1];
            const std::string name = "disk " + std::to_string(index_) + ":" + std::to_string(lun);
            auto inquiry = Scsi(lun, {0x12, 0, 0, 0, 36, 0}, std::vector<uint8_t>(36, 0), false, name + " INQUIRY");
            auto capacity = Scsi(lun, {0x25, 0, 0, 0, 0, 0, 0, 0, 0, 0}, std::vector<uint8_t>(8, 0), false,
                                 name + " READ CAPACITY");
            if (!inquiry || !capacity || inquiry->data.size() < 36 || capacity->data.size() < 8) return false;
            const uint32_t block = Be32(capacity->data, 4);
            // READ CAPACITY returns the last LBA, not a count. Widening before the + 1 keeps
            // 0xFFFFFFFF from wrapping to 0.
            const uint64_t blocks = static_cast<uint64_t>(Be32(capacity->data, 0)) + 1;
            // At least 16 blocks are needed because the test writes LBA 8 to 15. The block limits
            // also cap the buffer below at 512 KiB.
            if (block < 512 || block > 65536 || blocks < 16) {
                outcome_.Fail(name + ": READ CAPACITY answered " + std::to_string(blocks) + " blocks of " +
                              std::to_string(block) + " bytes");
                return false;
            }
            std::vector<uint8_t> written(8 * block);
            // The LUN is part of the pattern, so blocks that landed on the wrong disk are noticed:
            // LUN 0 starts with byte 1, LUN 1 with byte 8.
            for (size_t k = 0; k < written.size(); k++) written[k] = static_cast<uint8_t>(k * 31 + lun * 7 + 1);
            auto write = Scsi(lun, {0x2A, 0, 0, 0, 0, 8, 0, 0, 8, 0}, written, true, name + " WRITE(10)");
            if (!write) return false;
            auto read = Scsi(lun, {0x28, 0, 0, 0, 0, 8, 0, 0, 8, 0}, std::vector<uint8_t>(written.size(), 0), false,
                             name + " READ(10)");
            if (!read) return false;
            const bool same = read->data == written;
            printf("A: %s: '%.8s' '%.16s' rev '%.4s', %llu blocks of %u bytes; wrote %zu bytes at LBA 8 and read "
                   "them back: %s\n",
                   name.c_str(), reinterpret_cast<const char*>(&inquiry->data[8]),
                   reinterpret_cast<const char*>(&inquiry->data[16]), reinterpret_cast<const char*>(&inquiry->data[32]),
                   static_cast<unsigned long long>(blocks), block, written.size(),
                   same ? "data verified" : "DATA DIFFERS");
            if (!same) {
                outcome_.Fail(name + ": the data read back differ from the data written");
                return false;
            }
            verified++;
        }
        // Reached with nsid_ set, so Show found a usable namespace and an empty list contradicts
        // it.
        if (verified == 0) {
            outcome_.Fail("REPORT LUNS listed no disk though a namespace is usable");
            return false;
        }
        return true;
    }

    // A SCSI request submitted without waiting; 0 when the port refused it.
    g7::StorportTicket SubmitScsi(UCHAR lun, std::vector<uint8_t> cdb, std::vector<uint8_t> data, bool out)
    {
        // Leaves the machine again right after submitting, so a caller can have several requests
        // out and disturb them. Collecting each result is left to that caller.
        g7::MachineScope scope(*a_.host->machine);
        g7::StorportRequest r;
        r.target_id = static_cast<UCHAR>(index_);
        r.lun = lun;
        r.cdb = std::move(cdb);
        r.data = std::move(data);
        r.srb_flags = out ? SRB_FLAGS_DATA_OUT : SRB_FLAGS_DATA_IN;
        r.timeout_seconds = 30;
        return g7::StorportSubmit(adapter_, r);
    }

    // Builds a CDB with a big-endian LBA in bytes 2 to 5 and the block count in bytes 7 and 8. For
    // LBA 520 and 8 blocks these are 00 00 02 08 and 00 08.
    static std::vector<uint8_t> Write10(uint32_t lba, uint16_t blocks)
    {
        return {0x2A, 0, static_cast<uint8_t>(lba >> 24), static_cast<uint8_t>(lba >> 16), static_cast<uint8_t>(lba >> 8),
                static_cast<uint8_t>(lba), 0, static_cast<uint8_t>(blocks >> 8), static_cast<uint8_t>(blocks), 0};
    }

    // B ends an I/O queue's connection while four writes wait for their answers: the
    // driver resets the controller (every queue connected anew), the writes end with
    // BUS_RESET and are sent again as a disk class driver does; every write is on B.
    bool ConnectionLoss()
    {
        if (nsid_ == 0 || block_ == 0) return true;
        // Starting values, so the report below shows what this step caused. They are printed and
        // do not decide whether the step passes.
        const uint64_t resets = g7::StorportCountersOf(adapter_).resets_detected;
        const uint64_t connections = controller_->stats().connections;
        // Opcode 0x01 is the NVMe Write. The rule must be in place before the writes are
        // submitted, or some could be answered before the connection is dropped.
        nvmfctl::FaultRule hold;
        hold.opcode = 0x01;
        hold.count = 4;
        hold.action = nvmfctl::FaultAction::Withhold;
        controller_->AddFault(hold);
        std::vector<std::vector<uint8_t>> data(4);
        std::vector<g7::StorportTicket> tickets;
        for (uint32_t i = 0; i < 4; i++) {
            data[i].resize(8 * block_);
            for (size_t k = 0; k < data[i].size(); k++) data[i][k] = static_cast<uint8_t>(k * 17 + i * 5 + 3);
            // The four writes take separate ranges, LBA 256 to 263 up to 280 to 287, each with its
            // own pattern, so one cannot hide the loss of another. They go to LUN 0, which this
            // step takes to be the namespace nsid_.
            tickets.push_back(SubmitScsi(0, Write10(256 + 8 * i, 8), data[i], true));
        }
        // The drop waits until B holds all four, which makes sure the writes are out when the
        // connection goes.
        if (!Wait([&] { return controller_->Withheld() == 4; })) {
            outcome_.Fail("connection loss: the writes did not reach B");
            return false;
        }
        // Cleared before the drop, so the writes sent again meet no rule.
        controller_->ClearFaults();
        const g7::Ticks lost_at = a_.host->machine->Now();
        if (!controller_->DropQueue(1)) {
            outcome_.Fail("connection loss: B has no I/O queue 1 to drop");
            return false;
        }
        printf("A: B dropped I/O queue 1 with 4 writes of %u bytes out\n", 8 * block_);
        int reset = 0, resent = 0;
        for (uint32_t i = 0; i < 4; i++) {
            if (!Wait([&] { return g7::StorportEnded(adapter_, tickets[i]); }, g7::Seconds(5))) {
                outcome_.Fail("connection loss: a write out at the loss did not end within 5 s");
                return false;
            }
            UCHAR status;
            {
                g7::MachineScope scope(*a_.host->machine);
                status = g7::StorportWait(adapter_, tickets[i], 0)->srb_status;
            }
            // A write that ended with success needs no retry and passes both branches; a status
            // other than these two fails the step.
            if (status == SRB_STATUS_BUS_RESET) {
                reset++;
                // The class driver's retry, once the disk serves again.
                auto again = Scsi(0, Write10(256 + 8 * i, 8), data[i], true, "write sent again");
                if (!again) return false;
                resent++;
            } else if (status != SRB_STATUS_SUCCESS) {
                outcome_.Fail("connection loss: a write ended with SRB status " + std::to_string(status));
                return false;
            }
        }
        // Machine time counts 100 ns ticks, so 10,000 of them are a millisecond: 50,000 ticks
        // print as 5.0 ms.
        const double ms = static_cast<double>(a_.host->machine->Now() - lost_at) / 1e4;
        printf("A: reset: %llu reset(s) reported to Storport, %llu connection(s) made anew, %d write(s) ended with "
               "BUS_RESET and were sent again (%d) within %.1f ms\n",
               static_cast<unsigned long long>(g7::StorportCountersOf(adapter_).resets_detected - resets),
               static_cast<unsigned long long>(controller_->stats().connections - connections), reset, resent, ms);
        for (uint32_t i = 0; i < 4; i++) {
            std::vector<uint8_t> stored(data[i].size());
            // Reads B's storage directly, without the driver, so an answer that was given but not
            // backed by stored data is caught.
            if (!controller_->ReadBlocks(nsid_, 256 + 8 * i, 8, stored.data()) || stored != data[i]) {
                outcome_.Fail("connection loss: an acknowledged write is not on B");
                return false;
            }
        }
        printf("A: all 4 writes are on B's namespace %u: nothing acknowledged was lost\n", nsid_);
        return true;
    }

    // Both ends' links, the NVMe function's with its network function's port.
    void SetLinks(bool up) { SetStorageLinks(pair_, *bus_, up); }

    // The cable between the machines is pulled for a few seconds of machine time while
    // four writes are out, then plugged back. The driver either carries on over its
    // connections, resets the controller (writes out end with BUS_RESET and are sent
    // again) or, when the reconnect fails, removes the target; every acknowledged write
    // is on B.
    bool LinkPull()
    {
        if (nsid_ == 0 || block_ == 0) return true;
        constexpr g7::Ticks kPulledFor = g7::Seconds(3);
        g7::Machine& am = *a_.host->machine;
        const uint64_t resets = g7::StorportCountersOf(adapter_).resets_detected;
        const uint64_t connections = controller_->stats().connections;
        // Frames lost in both directions are added up, and this starting value keeps earlier
        // losses out of the report.
        const uint64_t lost_before = pair_.FromA().lost_frames + pair_.FromB().lost_frames;
        std::vector<std::vector<uint8_t>> data(4);
        std::vector<g7::StorportTicket> tickets;
        for (uint32_t i = 0; i < 4; i++) {
            data[i].resize(8 * block_);
            for (size_t k = 0; k < data[i].size(); k++) data[i][k] = static_cast<uint8_t>(k * 29 + i * 7 + 1);
            // These writes use LBA 512 to 543, clear of the blocks ConnectionLoss wrote. The link
            // is pulled without waiting for them to reach B, so they may be anywhere on their way.
            tickets.push_back(SubmitScsi(0, Write10(512 + 8 * i, 8), data[i], true));
        }
        const g7::Ticks pulled_at = am.Now();
        SetLinks(false);
        printf("A: link pulled (both ports down) with 4 writes of %u bytes out\n", 8 * block_);
        // A condition that is never true makes Wait run its full three seconds, which lets both
        // machines work through their timeouts with the link down.
        Wait([] { return false; }, kPulledFor);
        SetLinks(true);
        const g7::Ticks replugged_at = am.Now();
        printf("A: link plugged back after %.1f s of machine time; %llu frame(s) lost on the cable\n",
               static_cast<double>(am.Now() - pulled_at) / g7::kTicksPerSecond,
               static_cast<unsigned long long>(pair_.FromA().lost_frames + pair_.FromB().lost_frames - lost_before));
        int done = 0, reset = 0, failed = 0;
        std::vector<bool> acknowledged(4, false);
        for (uint32_t i = 0; i < 4; i++) {
            // The limit is far longer than in ConnectionLoss, as the driver may first have to try
            // to reconnect.
            if (!Wait([&] { return g7::StorportEnded(adapter_, tickets[i]); }, g7::Seconds(60))) {
                outcome_.Fail("link pull: a write out at the pull did not end within 60 s of machine time");
                return false;
            }
            UCHAR status;
            {
                g7::MachineScope scope(am);
                status = g7::StorportWait(adapter_, tickets[i], 0)->srb_status;
            }
            if (status == SRB_STATUS_SUCCESS) {
                done++;
                acknowledged[i] = true;
            } else if (status == SRB_STATUS_BUS_RESET && !TargetRemoved()) {
                reset++;
                if (!Scsi(0, Write10(512 + 8 * i, 8), data[i], true, "link pull: write sent again")) return false;
                acknowledged[i] = true;
            } else {
                failed++;
            }
        }
        // Asked again after the loop, because the removal can happen while the later writes are
        // being awaited.
        const bool removed = TargetRemoved();
        printf("A: within %.1f ms of the replug: %d write(s) completed, %d ended with BUS_RESET and were sent again, "
               "%d failed; %llu reset(s) reported to Storport, %llu connection(s) made anew; target %u %s\n",
               static_cast<double>(am.Now() - replugged_at) / 1e4, done, reset, failed,
               static_cast<unsigned long long>(g7::StorportCountersOf(adapter_).resets_detected - resets),
               static_cast<unsigned long long>(controller_->stats().connections - connections), index_,
               removed ? "removed (its reconnect failed)" : "serves on");
        // With the target already gone, clearing added_ keeps Remove from asking the driver for it
        // again. Failed writes are accepted in that case and are an error otherwise.
        if (removed) {
            added_ = false;
        } else if (failed != 0) {
            outcome_.Fail("link pull: a write failed while the target still serves");
            return false;
        }
        int on_b = 0;
        for (uint32_t i = 0; i < 4; i++) {
            // A write that was not acknowledged promises nothing about B's contents, so it is left
            // out of the comparison.
            if (!acknowledged[i]) continue;
            std::vector<uint8_t> stored(data[i].size());
            if (!controller_->ReadBlocks(nsid_, 512 + 8 * i, 8, stored.data()) || stored != data[i]) {
                outcome_.Fail("link pull: an acknowledged write is not on B");
                return false;
            }
            on_b++;
        }
        printf("A: all %d acknowledged write(s) are on B's namespace %u\n", on_b, nsid_);
        // At this point no write has failed, so data[0] was acknowledged and the blocks at LBA 512
        // must hold it.
        if (!removed) {
            // I/O resumes: a read back through the disk.
            auto back = Scsi(0, {0x28, 0, 0, 0, 2, 0, 0, 0, 8, 0}, std::vector<uint8_t>(8 * block_, 0), false,
                             "link pull: read back");
            if (!back) return false;
            if (back->data != data[0]) {
                outcome_.Fail("link pull: the read back differs from what was written");
                return false;
            }
            printf("A: I/O resumed: a read of LBA 512 after the pull matches\n");
        }
        return true;
    }

    // The driver's slot flags are the measure: zero means the slot is free. Remove applies the
    // same test after its request.
    bool TargetRemoved() const { return extension_->TargetInfo[index_].Flags == 0; }

    // A pass-through admin command of the target; its return code and completion.
    bool AdminCommand(uint8_t opcode, uint32_t nsid, uint32_t cdw10, const std::vector<uint8_t>& data,
                      const std::string& what, uint32_t* dw0 = nullptr)
    {
        // With an empty payload the direction becomes 0 and the buffer ends at NVME_PT_DATA; the
        // copy further down then moves nothing.
        std::vector<uint8_t> r = Request(NVME_PT_DATA + data.size(), opcode, 0, data.empty() ? 0 : 1);
        // Bytes 4 and 40 of the submission entry are the namespace ID and CDW10, which carries the
        // operation's selector for the namespace commands.
        Put32(r, NVME_PT_SQE + 4, nsid);
        Put32(r, NVME_PT_SQE + 40, cdw10);
        Put32(r, NVME_PT_DATA_LENGTH, static_cast<uint32_t>(data.size()));
        Put32(r, NVME_PT_TARGET_INDEX, index_);
        std::copy(data.begin(), data.end(), r.begin() + NVME_PT_DATA);
        if (!Ioctl(r, what)) return false;
        const uint32_t code = Get32(r, NVME_PT_RETURN_CODE);
        const uint16_t status = static_cast<uint16_t>(r[NVME_PT_CQE + 14] | r[NVME_PT_CQE + 15] << 8);
        // Two layers have to agree: the driver's return code for the pass-through, and the
        // controller's NVMe status without its phase bit.
        if (code != 0 || (status >> 1) != 0) {
            outcome_.Fail(what + ": return code " + std::to_string(code) + ", status " + std::to_string(status >> 1));
            return false;
        }
        // The first dword of the completion holds the command's result; the create command returns
        // the new namespace's ID there.
        if (dw0 != nullptr) *dw0 = Get32(r, NVME_PT_CQE);
        return true;
    }

    std::vector<UCHAR> Luns()
    {
        g7::MachineScope scope(*a_.host->machine);
        // Disks come and go through bus scans, so the list is read after pending scans finish.
        // Read earlier, it could still show the state before an attach or a delete.
        g7::StorportWaitForScans(adapter_);
        std::vector<UCHAR> luns;
        for (const g7::StorportDevice& d : g7::StorportDevices(adapter_))
            if (d.target_id == index_) luns.push_back(d.lun);
        return luns;
    }

    static std::string List(const std::vector<UCHAR>& luns)
    {
        std::string s;
        for (UCHAR l : luns) s += (s.empty() ? "" : ",") + std::to_string(l);
        return s.empty() ? "none" : s;
    }

    // Through the pass-through as a management tool does: a namespace created and
    // attached becomes a disk, a format of every namespace erases them, and deleting the
    // attached namespace (detached first) takes its disk away.
    bool Namespaces()
    {
        // Needs a controller that supports namespace management and has disks; otherwise the step
        // passes untouched.
        if (!profile_.ns_management || profile_.discovery) return true;
        const std::vector<UCHAR> before = Luns();
        printf("A: disks of target %u: LUN %s\n", index_, List(before).c_str());
        std::vector<uint8_t> create(NVME_IDENTIFY_BYTES, 0);
        // Size and capacity are 64-bit fields, and the zeroed buffer supplies their upper halves.
        // The format field stays 0 as well, which selects format 0; the transfers below count on
        // 512-byte blocks.
        Put32(create, 0, 2048);  // NSZE
        Put32(create, 8, 2048);  // NCAP
        uint32_t nsid = 0;
        if (!AdminCommand(0x0D, 0, 0, create, "Namespace Management create", &nsid)) return false;
        std::vector<uint8_t> list(4, 0);
        // This is a controller list: a 16-bit count of 1, followed by the controller ID. The ID's
        // two bytes are copied in the order Identify gave them, so no conversion is needed.
        list[0] = 1;
        list[2] = extension_->Targets[index_].ControllerData[NVME_IDCTRL_CNTLID];
        list[3] = extension_->Targets[index_].ControllerData[NVME_IDCTRL_CNTLID + 1];
        if (!AdminCommand(0x15, nsid, 0, list, "Namespace Attachment attach")) return false;
        const std::vector<UCHAR> attached = Luns();
        printf("A: namespace %u created (2048 blocks) and attached: disks LUN %s\n", nsid, List(attached).c_str());
        // Exactly one more disk is expected, so a second entry for the same namespace fails as
        // well as a missing one.
        if (attached.size() != before.size() + 1) {
            outcome_.Fail("the attached namespace is not a disk");
            return false;
        }
        // The new disk is taken to be the last in the list, so this relies on the port listing it
        // after the older ones.
        const UCHAR lun = attached.back();
        std::vector<uint8_t> written(8 * 512);
        for (size_t k = 0; k < written.size(); k++) written[k] = static_cast<uint8_t>(k * 29 + 11);
        if (!Scsi(lun, Write10(32, 8), written, true, "new disk WRITE(10)")) return false;
        std::vector<uint8_t> stored(written.size());
        if (!controller_->ReadBlocks(nsid, 32, 8, stored.data()) || stored != written) {
            outcome_.Fail("the new disk's write is not on B's namespace");
            return false;
        }
        printf("A: disk %u:%u: wrote 4096 bytes at LBA 32: on B's namespace %u\n", index_, lun, nsid);
        // The namespace ID 0xFFFFFFFF addresses every namespace, so the blocks written by earlier
        // steps go too. LinkPull, which follows, writes its own data before it compares.
        if (!AdminCommand(0x80, 0xFFFFFFFF, 0, {}, "Format NVM of every namespace")) return false;
        // The read must succeed as well as differ, which shows that the disk serves again after
        // the format.
        auto read = Scsi(lun, {0x28, 0, 0, 0, 0, 32, 0, 0, 8, 0}, std::vector<uint8_t>(written.size(), 0), false,
                         "formatted disk READ(10)");
        if (!read) return false;
        printf("A: Format NVM of every namespace: the disks serve again (LUN %s); LBA 32 %s\n",
               List(Luns()).c_str(), read->data == written ? "STILL HOLDS THE WRITE" : "erased");
        if (read->data == written) {
            outcome_.Fail("the format did not erase the namespace");
            return false;
        }
        // In CDW10 a 1 selects delete, where the create above passed 0. No separate detach is sent
        // from here.
        if (!AdminCommand(0x0D, nsid, 1, {}, "Namespace Management delete")) return false;
        const std::vector<UCHAR> after = Luns();
        printf("A: namespace %u deleted (detached first): disks LUN %s\n", nsid, List(after).c_str());
        // The whole list is compared with the one from the start, so a wrong disk taken away is
        // noticed as well as one that stayed.
        if (after != before) {
            outcome_.Fail("the deleted namespace's disk stayed");
            return false;
        }
        return true;
    }

    // Compare of LBA 0 of the first usable namespace with `data`; the completion status.
    bool Compare(const std::vector<uint8_t>& data, uint16_t* status)
    {
        // Sent to I/O queue 1 with data going to the controller. The LBA fields stay zero and the
        // block count is zero-based, so this compares one block at LBA 0, and `data` must be
        // exactly one block long.
        std::vector<uint8_t> r = Request(NVME_PT_DATA + data.size(), 0x05, 1, 1);
        Put32(r, NVME_PT_SQE + 4, nsid_);
        Put32(r, NVME_PT_DATA_LENGTH, static_cast<uint32_t>(data.size()));
        Put32(r, NVME_PT_TARGET_INDEX, index_);
        memcpy(&r[NVME_PT_DATA], data.data(), data.size());
        if (!Ioctl(r, "Compare")) return false;
        // A mismatch is not a failure here: it arrives as an NVMe status with return code 0, and
        // the caller decides what it means.
        if (Get32(r, NVME_PT_RETURN_CODE) != 0) {
            outcome_.Fail("Compare: return code " + std::to_string(Get32(r, NVME_PT_RETURN_CODE)));
            return false;
        }
        *status = static_cast<uint16_t>(r[NVME_PT_CQE + 14] | r[NVME_PT_CQE + 15] << 8);
        return true;
    }

    bool CheckCompare()
    {
        if (nsid_ == 0) {
            printf("A: no namespace to compare with (%s)\n", profile_.name.c_str());
            return true;
        }
        std::vector<uint8_t> pattern(block_);
        // Must run before anything overwrites LBA 0, since the expected bytes are computed from
        // B's initial pattern rather than read.
        for (uint32_t i = 0; i < block_; i++) pattern[i] = nvmfctl::PatternByte(nsid_, 0, i);
        // The starting value is not a success, so an unset status cannot pass as a match.
        uint16_t same = 0xFFFF, changed = 0xFFFF;
        if (!Compare(pattern, &same)) return false;
        // A single flipped bit in the middle of the block, byte 256 of 512, must be enough to make
        // the Compare fail.
        pattern[block_ / 2] ^= 0x01;
        if (!Compare(pattern, &changed)) return false;
        // Type 2 with code 0x85 is NVMe's Compare Failure, raw 0x50A without the phase bit.
        // Insisting on it keeps another error from passing as a detected difference.
        const bool ok = (same >> 1) == 0 && NVMeStatusType(changed) == 2 && NVMeStatusCode(changed) == 0x85;
        printf("A: Compare of NSID %u LBA 0 (%u bytes) with B's pattern: status %#x; with one bit changed: status %#x "
               "(SCT %u SC %#x)\n",
               nsid_, block_, same, changed, NVMeStatusType(changed), NVMeStatusCode(changed));
        if (!ok) outcome_.Fail("Compare did not tell B's pattern from a changed copy");
        return ok;
    }

    // 127 Compares at once on one queue: the driver keeps no more in flight than the
    // connection carries, Storport retries the busy ones; all pass, no connection is lost.
    bool Burst()
    {
        if (nsid_ == 0) return true;
        constexpr int kBurst = 127;
        g7::Machine& am = *a_.host->machine;
        const uint64_t connections = controller_->stats().connections;
        std::vector<uint8_t> r = Request(NVME_PT_DATA + block_, 0x05, 1, 1);
        Put32(r, NVME_PT_SQE + 4, nsid_);
        Put32(r, NVME_PT_DATA_LENGTH, block_);
        Put32(r, NVME_PT_TARGET_INDEX, index_);
        for (uint32_t i = 0; i < block_; i++) r[NVME_PT_DATA + i] = nvmfctl::PatternByte(nsid_, 0, i);
        std::vector<g7::StorportTicket> tickets;
        {
            g7::MachineScope scope(am);
            // All are submitted in one go with no wait between them, which is what piles them up
            // on the queue.
            for (int i = 0; i < kBurst; i++) tickets.push_back(g7::StorportMiniportIoctl(adapter_, r));
        }
        // True once the last ticket has ended; the first one still out ends the check early.
        const bool ended = Wait([&] {
            for (auto t : tickets)
                if (!g7::StorportEnded(adapter_, t)) return false;
            return true;
        }, g7::Seconds(60));
        int passed = 0;
        uint64_t retries = 0;
        {
            g7::MachineScope scope(am);
            for (auto t : tickets) {
                auto result = g7::StorportWait(adapter_, t, 0);
                // After a wait that ran out some results may be missing. They are skipped, so they
                // lower `passed` and the step fails.
                if (!result) continue;
                retries += result->busy_retries;
                const uint16_t status = static_cast<uint16_t>(result->data[NVME_PT_CQE + 14] |
                                                              result->data[NVME_PT_CQE + 15] << 8);
                if (result->srb_status == SRB_STATUS_SUCCESS && Get32(result->data, NVME_PT_RETURN_CODE) == 0 &&
                    (status >> 1) == 0)
                    passed++;
            }
        }
        // New connections would raise B's count, so an unchanged count together with an unfailed
        // target shows that the driver did not reconnect to get through the burst.
        const bool kept = controller_->stats().connections == connections && !extension_->Targets[index_].Failed;
        printf("A: a burst of %d Compares: %d passed (%llu busy retries); connections %s\n", kBurst, passed,
               static_cast<unsigned long long>(retries), kept ? "kept" : "lost");
        if (!ended || passed != kBurst || !kept) {
            outcome_.Fail("the burst of Compares did not all pass on the connections it started with");
            return false;
        }
        return true;
    }

    // Runs `call` (a port call that blocks until the driver is done) on a system thread of
    // A while the wire is pumped here. False when it did not return within `limit`.
    bool OnA(const std::function<void()>& call, g7::Ticks limit = g7::Seconds(60))
    {
        // The job lives on this function's stack and the thread writes to it, so the function must
        // not return before the thread is finished with it.
        struct Job {
            const std::function<void()>* call;
            std::atomic<bool> done{false};
        } job{&call};
        g7::Machine& am = *a_.host->machine;
        PVOID thread = nullptr;
        {
            g7::MachineScope scope(am);
            HANDLE h = nullptr;
            auto body = [](PVOID context) {
                auto* j = static_cast<Job*>(context);
                (*j->call)();
                // Set before the thread ends, so `done` tells that the call returned, not that the
                // thread is gone. The wait on the thread object at the end covers the rest.
                j->done = true;
                PsTerminateSystemThread(STATUS_SUCCESS);
            };
            if (!NT_SUCCESS(PsCreateSystemThread(&h, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr, body, &job)))
                return false;
            // The kernel wait needs the thread object, not a handle. The reference keeps the
            // object alive, so the handle can be closed right away.
            ObReferenceObjectByHandle(h, SYNCHRONIZE, *PsThreadType, KernelMode, &thread, nullptr);
            ZwClose(h);
        }
        // `limit` decides what is returned, not how long the call may take: a late call is still
        // waited for and then reported as false.
        bool ended = Wait([&] { return job.done.load(); }, limit);
        // The thread cannot be abandoned: it holds the driver until its call returns.
        while (!job.done.load()) Wait([&] { return job.done.load(); }, g7::Seconds(1));
        g7::MachineScope scope(am);
        KeWaitForSingleObject(thread, Executive, KernelMode, FALSE, nullptr);
        ObDereferenceObject(thread);
        return ended;
    }

    // A crash dump to the target as the boot disk: the dump pointers of the normal load,
    // the dump stack's second load of the driver in dump mode on the same function (it
    // brings the recorded target up by itself), blocks written through it polled as the
    // dump stack writes, and B's namespace holding every one of them.
    bool CrashDump()
    {
        if (profile_.discovery || index_ != 0) {
            printf("A: crash dump skipped: %s\n",
                   profile_.discovery ? "a discovery controller has no disk to boot from or dump to"
                                      : "a dump goes to the boot disk, a target in slot 0, and this one is not");
            return true;
        }
        g7::Machine& am = *a_.host->machine;
        // Asks the normally loaded driver for what a dump load needs. The buffer must have room
        // for the whole MINIPORT_DUMP_POINTERS structure that comes back.
        g7::StorportRequest q;
        q.function = SRB_FUNCTION_DUMP_POINTERS;
        q.data.assign(sizeof(MINIPORT_DUMP_POINTERS), 0);
        g7::StorportTicket ticket;
        {
            g7::MachineScope scope(am);
            ticket = g7::StorportSubmit(adapter_, q);
        }
        if (!Wait([&] { return g7::StorportEnded(adapter_, ticket); })) {
            outcome_.Fail("crash dump: no answer to the dump pointers");
            return false;
        }
        std::optional<g7::StorportResult> pointers;
        {
            g7::MachineScope scope(am);
            pointers = g7::StorportWait(adapter_, ticket, 0);
        }
        if (!pointers || pointers->srb_status != SRB_STATUS_SUCCESS) {
            outcome_.Fail("crash dump: dump pointers refused");
            return false;
        }
        MINIPORT_DUMP_POINTERS d;
        memcpy(&d, pointers->data.data(), sizeof(d));
        printf("A: dump pointers: %u-byte dump buffer, boot target recorded\n", d.CommonBufferSize);
        g7::StorportAdapter* dump = nullptr;
        {
            g7::MachineScope scope(am);
            // The second load is another device of the same driver object on the same PDO, so the
            // image stays mapped once and adapter_ stays in place beside it.
            if (!NT_SUCCESS(g7::StorportAddDevice(am, image_->driver_object(), bus_->pdo(), &dump))) {
                outcome_.Fail("crash dump: the dump stack's load was not added");
                return false;
            }
        }
        g7::StorportStartOptions o;
        o.argument_string = "dump=1";
        o.scan = false;
        // The region's size and the private data both come from the normal load's dump pointers,
        // which is how the dump load learns of the recorded target.
        o.dump_region_bytes = d.CommonBufferSize;
        o.crash_dump = true;
        o.miniport_dump_data = d.MiniportPrivateDumpData;
        // The port runs the dump load's initialisation with A crashed; its find, before,
        // makes the two connections (the network driver's connection set-up has no
        // polled form).
        NTSTATUS started = STATUS_UNSUCCESSFUL;
        const uint64_t heldBeforeStart = g7::CrashDumpHeldInterrupts(am);
        // The start blocks until the driver is done, and its connections need B to answer. OnA
        // therefore runs it on a thread of A while the wire is pumped from here.
        bool ok = OnA([&] { started = g7::StorportStartDevice(dump, o); }) && NT_SUCCESS(started);
        // A failed start does not return here, because the added dump adapter still has to be
        // removed at the end.
        if (!ok) outcome_.Fail("crash dump: the dump load did not start");
        constexpr uint32_t kLba = 1024, kBlocks = 16;
        std::vector<uint8_t> data(kBlocks * block_);
        for (size_t i = 0; ok && i < data.size(); i++) data[i] = static_cast<uint8_t>(i * 13 + 0x5D);
        if (ok) {
            printf("A: dump load: the boot target's admin and I/O connections made before the crash\n");
            printf("A: crashed (one processor, no interrupt, DPC or work item, no wait, no pool): the controller "
                   "started in dump mode (Connects, CAP, enable, Identify, queues), every answer polled; "
                   "%llu interrupt(s) held\n",
                   static_cast<unsigned long long>(g7::CrashDumpHeldInterrupts(am) - heldBeforeStart));
            printf("A: writing %u blocks at LBA %u, still crashed, every answer polled ...\n", kBlocks, kLba);
            g7::StorportRequest w;
            // Only the low 16 bits of the LBA are filled in: 1024 is 0x0400, which gives bytes 4
            // and 0. A kLba above 65535 would need the upper bytes too.
            w.cdb = {0x2A, 0, 0, 0, static_cast<uint8_t>(kLba >> 8), static_cast<uint8_t>(kLba), 0, 0, kBlocks, 0};
            w.data = data;
            w.srb_flags = SRB_FLAGS_DATA_OUT;
            w.timeout_seconds = 10;
            std::optional<g7::StorportResult> r;
            const uint64_t held = g7::CrashDumpHeldInterrupts(am);
            ok = OnA([&] {
                // The crash state covers just this write and ends with the lambda, so A runs
                // normally again before B's blocks are compared.
                g7::CrashDumpScope crash(am);
                r = g7::StorportDumpExecute(dump, w, g7::Seconds(5));
            }) && r && r->srb_status == SRB_STATUS_SUCCESS;
            printf("A: %llu interrupt(s) held while crashed\n",
                   static_cast<unsigned long long>(g7::CrashDumpHeldInterrupts(am) - held));
            if (!ok) outcome_.Fail("crash dump: the dump write failed");
        }
        if (ok) {
            std::vector<uint8_t> held(data.size());
            ok = controller_->ReadBlocks(nsid_, kLba, kBlocks, held.data()) && held == data;
            printf("B: namespace %u %s the dump's blocks\n", nsid_, ok ? "holds" : "does NOT hold");
            if (!ok) outcome_.Fail("crash dump: the controller does not hold the dump's blocks");
        }
        // Runs after success and failure alike, once the dump device was added. Like the start it
        // can block, hence the thread.
        if (!OnA([&] { g7::StorportRemoveDevice(dump); })) outcome_.Fail("crash dump: the dump load's removal hung");
        return ok;
    }

    bool Remove()
    {
        // False when no add was confirmed, when LinkPull found the target gone, or when it was
        // removed before; a repeated call is then harmless.
        if (!added_) return true;
        std::vector<uint8_t> r = Request(NVME_PT_DATA + sizeof(NvmeTargetDescriptor), 0xC3, 0, 0);
        reinterpret_cast<NvmeTargetDescriptor*>(&r[NVME_PT_DATA])->TargetIndex = index_;
        if (!Ioctl(r, "remove")) return false;
        const uint32_t code = Get32(r, NVME_PT_RETURN_CODE);
        // The driver's answer is not taken on its word: the slot's flags must be clear and its
        // queues gone as well.
        const bool gone = extension_->TargetInfo[index_].Flags == 0 && extension_->Targets[index_].Queues == nullptr;
        printf("A: remove of target %u answered return code %u; slot %s\n", index_, code, gone ? "free" : "still held");
        if (code != 0 || !gone) {
            outcome_.Fail("remove: return code " + std::to_string(code));
            return false;
        }
        added_ = false;
        return true;
    }

    // A copy, so StartController can raise its namespace limit without changing the caller's
    // profile.
    nvmfctl::Profile profile_;
    std::unique_ptr<nvmfctl::NvmfController> controller_;
    std::unique_ptr<g7::BusChild> bus_;
    std::unique_ptr<g7::DriverImage> image_;
    // Not owned by a smart pointer: Finish has to remove the device, and null means there is none.
    g7::StorportAdapter* adapter_ = nullptr;
    NvmeDeviceExtension* extension_ = nullptr;
    uint32_t index_ = 0;
    bool added_ = false;
    // Zero means that no usable namespace was found; the data steps test for this before they use
    // block_, which Show sets together with it.
    uint32_t nsid_ = 0;
    uint32_t block_ = 0;
};

}  // namespace g7sim::nvmf
