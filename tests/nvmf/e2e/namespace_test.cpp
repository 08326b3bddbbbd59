// Namespaces changed through the pass-through while the target's namespaces serve as
// disks: a namespace created and attached becomes a disk that keeps what is written; a
// format of all namespaces erases them and every disk serves again; deleting the attached
// namespace detaches it first, and its disk goes.
#include <gtest/gtest.h>

#include <optional>
#include <set>

#include "e2e_fixture.h"

namespace nvmf_e2e {
namespace {

class NvmfNamespaceTest : public NvmfE2eTest {
protected:
    std::vector<uint8_t> Admin(uint32_t target, uint8_t opcode, uint32_t nsid, uint32_t cdw10,
                               const std::vector<uint8_t>& data = {})
    {
        std::vector<uint8_t> r = PassThroughRequest(data.size(), opcode, 0, data.empty() ? 0 : 1, target);
        Put32(r, NVME_PT_SQE + 4, nsid);
        Put32(r, NVME_PT_SQE + 40, cdw10);
        Put32(r, NVME_PT_DATA_LENGTH, static_cast<uint32_t>(data.size()));
        std::copy(data.begin(), data.end(), r.begin() + NVME_PT_DATA);
        return r;
    }
    std::vector<uint8_t> ControllerList(uint32_t target)
    {
        std::vector<uint8_t> l(4, 0);
        l[0] = 1;
        l[2] = m_.slot(target).ControllerData[NVME_IDCTRL_CNTLID];
        l[3] = m_.slot(target).ControllerData[NVME_IDCTRL_CNTLID + 1];
        return l;
    }
    // The logical units Storport knows of the target after a scan.
    std::set<UCHAR> Luns(uint32_t target)
    {
        g7::MachineScope scope(m_.a_machine());
        g7::StorportWaitForScans(m_.adapter());
        std::set<UCHAR> luns;
        for (const g7::StorportDevice& d : g7::StorportDevices(m_.adapter()))
            if (d.target_id == target) luns.insert(d.lun);
        return luns;
    }
    std::optional<g7::StorportResult> Scsi(uint32_t target, UCHAR lun, std::vector<uint8_t> cdb,
                                           std::vector<uint8_t> data, bool out)
    {
        g7::StorportTicket t;
        {
            g7::MachineScope scope(m_.a_machine());
            g7::StorportRequest r;
            r.target_id = static_cast<UCHAR>(target);
            r.lun = lun;
            r.cdb = std::move(cdb);
            r.data = std::move(data);
            r.srb_flags = out ? SRB_FLAGS_DATA_OUT : SRB_FLAGS_DATA_IN;
            t = g7::StorportSubmit(m_.adapter(), r);
        }
        if (t == 0 || !m_.Until([&] { return g7::StorportEnded(m_.adapter(), t); })) return std::nullopt;
        g7::MachineScope scope(m_.a_machine());
        return g7::StorportWait(m_.adapter(), t, 0);
    }
    static std::vector<uint8_t> Rw10(bool write, uint32_t lba, uint16_t blocks)
    {
        return {static_cast<uint8_t>(write ? 0x2A : 0x28), 0, static_cast<uint8_t>(lba >> 24),
                static_cast<uint8_t>(lba >> 16), static_cast<uint8_t>(lba >> 8), static_cast<uint8_t>(lba), 0,
                static_cast<uint8_t>(blocks >> 8), static_cast<uint8_t>(blocks), 0};
    }
};

TEST_F(NvmfNamespaceTest, CreateAttachFormatAndDeleteChangeTheDisks)
{
    nvmfctl::Profile profile = nvmfctl::RichProfile();
    profile.nn = 8;  // room for a fourth namespace
    nvmfctl::NvmfController& ctl = m_.AddController(profile, 4420);
    const int index = Add(4420, ctl.SubNqn(), 2);
    ASSERT_GE(index, 0);
    const uint32_t target = static_cast<uint32_t>(index);
    EXPECT_EQ(Luns(target), (std::set<UCHAR>{0, 1, 2}));

    // Create: 1,024 blocks in the one LBA format (512 bytes).
    std::vector<uint8_t> create(NVME_IDENTIFY_BYTES, 0);
    create[1] = 0x04;  // NSZE 0x400
    create[9] = 0x04;  // NCAP
    const Answer created = m_.Call(Admin(target, 0x0D, 0, 0, create));
    ASSERT_TRUE(created.ended);
    ASSERT_EQ(created.ReturnCode(), NVME_PT_SUCCESS);
    const uint32_t nsid = created.Dw0();
    EXPECT_EQ(nsid, 4u);
    EXPECT_EQ(Luns(target), (std::set<UCHAR>{0, 1, 2})) << "allocated, not yet attached";

    const Answer attached = m_.Call(Admin(target, 0x15, nsid, 0, ControllerList(target)));
    ASSERT_TRUE(attached.ended);
    ASSERT_EQ(attached.ReturnCode(), NVME_PT_SUCCESS);
    EXPECT_EQ(attached.Status() >> 1, 0);
    EXPECT_EQ(Luns(target), (std::set<UCHAR>{0, 1, 2, 3}));

    // The new disk keeps what is written, in the controller's namespace 4.
    std::vector<uint8_t> block(4096);
    for (size_t i = 0; i < block.size(); i++) block[i] = static_cast<uint8_t>(i * 13 + 1);
    auto w = Scsi(target, 3, Rw10(true, 16, 8), block, true);
    ASSERT_TRUE(w);
    EXPECT_EQ(w->srb_status, SRB_STATUS_SUCCESS);
    std::vector<uint8_t> stored(block.size());
    ASSERT_TRUE(ctl.ReadBlocks(nsid, 16, 8, stored.data()));
    EXPECT_EQ(stored, block);

    // Format of every namespace: what was written is gone, every disk serves again.
    const Answer formatted = m_.Call(Admin(target, 0x80, 0xFFFFFFFF, 0), g7::Seconds(30));
    ASSERT_TRUE(formatted.ended);
    EXPECT_EQ(formatted.ReturnCode(), NVME_PT_SUCCESS);
    EXPECT_EQ(formatted.Status() >> 1, 0);
    ASSERT_TRUE(ctl.ReadBlocks(nsid, 16, 8, stored.data()));
    EXPECT_NE(stored, block);
    EXPECT_EQ(m_.extension()->FormatState, 0u);
    EXPECT_EQ(Luns(target), (std::set<UCHAR>{0, 1, 2, 3}));
    auto r = Scsi(target, 3, Rw10(false, 16, 8), std::vector<uint8_t>(4096, 0), false);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->srb_status, SRB_STATUS_SUCCESS);
    EXPECT_EQ(r->data, stored);

    // Delete of the attached namespace: detached first, then deleted; its disk goes.
    const nvmfctl::ControllerStats before = ctl.stats();
    const Answer deleted = m_.Call(Admin(target, 0x0D, nsid, 1));
    ASSERT_TRUE(deleted.ended);
    EXPECT_EQ(deleted.ReturnCode(), NVME_PT_SUCCESS);
    EXPECT_EQ(ctl.stats().commands_by_opcode[0x15], before.commands_by_opcode.at(0x15) + 1);
    EXPECT_EQ(ctl.stats().commands_by_opcode[0x0D], before.commands_by_opcode.at(0x0D) + 1);
    EXPECT_EQ(Luns(target), (std::set<UCHAR>{0, 1, 2}));
    EXPECT_EQ(m_.slot(target).NamespaceCount, 3u);
    // The namespace is gone from the controller too.
    EXPECT_FALSE(ctl.ReadBlocks(nsid, 0, 1, stored.data()));
    Remove(target);
}

}  // namespace
}  // namespace nvmf_e2e
