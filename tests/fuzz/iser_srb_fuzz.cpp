// The SRBs a user-mode client reaches qviserx64 with through Storport: WMI requests
// (the iSCSI initiator service's queries, sets, methods and registration) and the
// private I/O control SRBs, with any GUID, instance, method, flags, target and buffer,
// into a started adapter. After each: the request ends (nothing is left pending), a
// success claims no more than its buffer, and WMI requests are still served one at a
// time (`pendingWMI` back to 0). At the end the adapter is removed, the driver unloaded
// and the machine shut down: a leak or verifier finding is a finding.
//
// Input: requests, each a byte of kind (bit 0: I/O control, else WMI), then
//  - WMI: a byte of sub-function (mod 12), a byte of WMI flags, a byte choosing the GUID
//    (below 31: the adapter context's 30 and the device context's one; 255: sixteen
//    bytes of GUID follow; else a GUID nobody registered), a byte of target id, four
//    bytes of instance index, four of item or method id, two of buffer length (mod
//    4096), two of input size (as given, so it may exceed the buffer), the buffer;
//  - I/O control: two bytes of buffer length (mod 4096), the buffer.
// Multi-byte fields are little-endian; the buffer is zero-filled past the input's end.
#include "fuzz_input.h"
#include "iser_fixture.h"

namespace {

constexpr ULONG kAdapterGuids = 30;

class SrbHarness : public iser_test::IserDriverTest {
public:
    void TestBody() override {}
    void Begin()
    {
        SetUp();
        if (!::testing::Test::HasFatalFailure()) Start();
    }
    void End() { TearDown(); }

    void Feed(g7_fuzz::FuzzInput& in)
    {
        for (int requests = 0; !in.Empty() && requests < 32; requests++) {
            const uint8_t kind = in.Byte();
            g7::StorportRequest r = (kind & 1) ? IoControl(in) : Wmi(in);
            const size_t buffer = r.data.size();
            auto result = g7::StorportExecute(adapter_, r, g7::Seconds(600));
            ASSERT_TRUE(result.has_value()) << "request " << requests << " (function " << int(r.function)
                                            << ") never ended";
            if (result->srb_status == SRB_STATUS_SUCCESS) {
                EXPECT_LE(result->data_transfer_length, buffer) << "request " << requests;
            }
            machine_.Drain();
            EXPECT_EQ(ext_->pendingWMI, 0) << "request " << requests;
            if (::testing::Test::HasFailure()) return;
        }
    }

private:
    g7::StorportRequest Wmi(g7_fuzz::FuzzInput& in)
    {
        g7::StorportRequest r;
        r.function = SRB_FUNCTION_WMI;
        r.timeout_seconds = 60;
        r.wmi_sub_function = static_cast<UCHAR>(in.Byte() % 12);
        r.wmi_flags = in.Byte();
        const uint8_t choice = in.Byte();
        if (choice < kAdapterGuids)
            r.wmi_guid = *ext_->WmiLibContext.GuidList[choice].Guid;
        else if (choice == kAdapterGuids)
            r.wmi_guid = *ext_->WmiDeviceLibContext.GuidList[0].Guid;
        else if (choice == 255)
            in.Fill(reinterpret_cast<uint8_t*>(&r.wmi_guid), sizeof(r.wmi_guid));
        else
            r.wmi_guid = GUID{choice, 0, 0, {0}};
        r.target_id = in.Byte();
        r.wmi_instance_index = in.U32();
        r.wmi_item_or_method_id = in.U32();
        r.data.resize(in.U16() % 4096);
        r.wmi_input_size = in.U16();
        in.Fill(r.data.data(), r.data.size());
        return r;
    }

    static g7::StorportRequest IoControl(g7_fuzz::FuzzInput& in)
    {
        g7::StorportRequest r;
        r.function = SRB_FUNCTION_IO_CONTROL;
        r.data.resize(in.U16() % 4096);
        in.Fill(r.data.data(), r.data.size());
        return r;
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    g7_fuzz::FuzzRun<SrbHarness>(data, size);
    return 0;
}
