// WMI on a hand-filled target slot 0: the data block and its sizes, both methods with
// their input and output bounds, requests while slot 0 is not ready (whatever target
// they name), the registration's GUIDs against the MOF text the image carries.
#include <cstring>
#include <regex>
#include <string>

#include "g7/image.h"
#include "controller.h"
#include "nvmf_fixture.h"

namespace nvmf_test {
namespace {

// Three namespaces leave 0 to 2 as the usable lunId values, which makes 3 the first one out of
// range. In the two IDs each byte differs from the others, so swapped fields or swapped bytes show
// in the answer (0x1FE2 is stored as E2 1F).
constexpr ULONG kNn = 3;
constexpr USHORT kVid = 0x1FE2;
constexpr USHORT kSsvid = 0x0A0B;

// Starts the adapter with no target, then lets a test write slot 0 directly and send WMI requests
// through Storport. The slot points into the fixture's own records, so those pointers must be gone
// before the base class tears the adapter down.
class NvmfWmiTest : public NvmfDriverTest {
protected:
    void SetUp() override
    {
        NvmfDriverTest::SetUp();
        ASSERT_EQ(Start(), STATUS_SUCCESS);
        // Work the start left queued has to finish before a test writes to the slots by hand.
        machine_.Drain();
    }

    void TearDown() override
    {
        // The driver did not allocate these records, so its teardown must find no pointer to them.
        if (ext_ != nullptr)
            for (auto& p : ext_->Targets[0].Namespaces) p = nullptr;
        NvmfDriverTest::TearDown();
    }

    // Slot 0 as the start state machine leaves a controller with three namespaces.
    void FillSlot0()
    {
        NvmeTargetSlot* slot = &ext_->Targets[0];
        memcpy(slot->ControllerData + NVME_IDCTRL_VID, &kVid, sizeof(kVid));
        memcpy(slot->ControllerData + NVME_IDCTRL_SSVID, &kSsvid, sizeof(kSsvid));
        memcpy(slot->ControllerData + NVME_IDCTRL_NN, &kNn, sizeof(kNn));
        for (ULONG i = 0; i < kNn; i++) {
            // Sizes differ by namespace and capacity differs from size, so a wrong record or
            // swapped fields are noticed: index 1 gets size 0x200000 and capacity 0x1FFFF0.
            ULONG64 nsze = 0x100000ULL * (i + 1);
            ULONG64 ncap = nsze - 16;
            memcpy(records_[i].Identify + NVME_IDNS_NSZE, &nsze, sizeof(nsze));
            memcpy(records_[i].Identify + NVME_IDNS_NCAP, &ncap, sizeof(ncap));
            // Namespace IDs count from 1 while the array counts from 0: lunId 1 reads the record
            // whose NSID is 2.
            records_[i].Nsid = i + 1;
            slot->Namespaces[i] = &records_[i];
        }
        // Set after the data is in place; without them requests are answered with
        // SRB_STATUS_NO_DEVICE.
        slot->State = NVME_TARGET_STATE_READY;
        slot->Ready = 1;
    }

    // The one buffer serves both ways: its first `input` bytes are the method's input, and its
    // whole size bounds the output. The defaults address target 0 as an adapter request; passing
    // flags of 0 takes the adapter mark away.
    g7::StorportResult Wmi(UCHAR minor, const GUID& guid, ULONG method, std::vector<uint8_t> data, ULONG input,
                           UCHAR target = 0, UCHAR flags = SRB_WMI_FLAGS_ADAPTER_REQUEST)
    {
        g7::StorportRequest r;
        r.function = SRB_FUNCTION_WMI;
        r.target_id = target;
        r.wmi_sub_function = minor;
        r.wmi_flags = flags;
        r.wmi_guid = guid;
        r.wmi_item_or_method_id = method;
        r.wmi_input_size = input;
        r.data = std::move(data);
        auto result = g7::StorportExecute(adapter_, r);
        EXPECT_TRUE(result);
        // An empty result has already failed the test above; the default one lets the caller go on
        // without dereferencing it.
        return result ? *result : g7::StorportResult{};
    }

    // A method input with the lunId in its first four bytes and zeros after it; a buffer under
    // four bytes gets only the part that fits.
    static std::vector<uint8_t> Lun(ULONG lun, size_t size)
    {
        std::vector<uint8_t> d(size, 0);
        memcpy(d.data(), &lun, sizeof(lun) < size ? sizeof(lun) : size);
        return d;
    }

    NvmeNamespaceRecord records_[kNn] = {};
};

TEST_F(NvmfWmiTest, TheDataBlockHoldsTheTransferSizeAndNamespaceCount)
{
    FillSlot0();
    // Eight bytes short of the block: the length returned is the size needed, not the size given.
    auto small = Wmi(IRP_MN_QUERY_ALL_DATA, NvmeQueryDevInfoGuid, 0, std::vector<uint8_t>(16, 0xEE), 0);
    EXPECT_EQ(small.srb_status, SRB_STATUS_DATA_OVERRUN);
    EXPECT_EQ(small.data_transfer_length, 24u);

    auto exact = Wmi(IRP_MN_QUERY_SINGLE_INSTANCE, NvmeQueryDevInfoGuid, 0, std::vector<uint8_t>(24, 0xEE), 0);
    ASSERT_EQ(exact.srb_status, SRB_STATUS_SUCCESS);
    ASSERT_EQ(exact.data_transfer_length, 24u);
    // Little-endian: the first four bytes are the transfer size 0x20000, the next four the
    // namespace count. The buffer went in as 0xEE, so the zeros expected here must have been
    // written too.
    const std::vector<uint8_t> expected = {0x00, 0x00, 0x02, 0x00, kNn, 0, 0, 0, 1, 0, 0, 0,
                                           0,    0,    0,    0,    2,   0, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(exact.data, expected);

    // The method class has a data block of its own, four bytes long; a larger buffer still reports
    // 4.
    auto method = Wmi(IRP_MN_QUERY_ALL_DATA, NvmeMethodGuid, 0, std::vector<uint8_t>(8, 0xEE), 0);
    EXPECT_EQ(method.srb_status, SRB_STATUS_SUCCESS);
    EXPECT_EQ(method.data_transfer_length, 4u);
    auto methodSmall = Wmi(IRP_MN_QUERY_ALL_DATA, NvmeMethodGuid, 0, std::vector<uint8_t>(2, 0xEE), 0);
    EXPECT_EQ(methodSmall.srb_status, SRB_STATUS_DATA_OVERRUN);
    EXPECT_EQ(methodSmall.data_transfer_length, 4u);
}

TEST_F(NvmfWmiTest, MethodsAnswerWithinTheirBounds)
{
    FillSlot0();
    struct Case {
        const char* what;
        const GUID* guid;
        ULONG method;
        std::vector<uint8_t> data;
        ULONG input;
        UCHAR status;
        // The length returned: bytes written on success, bytes needed on an overrun, 0 for an
        // invalid request.
        ULONG size;
    };
    // Both bounds are tried from either side. The 3-byte input fails although its buffer holds 16
    // bytes, because the input size is what counts.
    const Case cases[] = {
        {"controller info", &NvmeMethodGuid, 1, std::vector<uint8_t>(4, 0), 0, SRB_STATUS_SUCCESS, 4},
        {"controller info, 2 bytes", &NvmeMethodGuid, 1, std::vector<uint8_t>(2, 0), 0, SRB_STATUS_DATA_OVERRUN, 4},
        {"namespace 1", &NvmeMethodGuid, 2, Lun(1, 16), 4, SRB_STATUS_SUCCESS, 16},
        {"lunId = NN", &NvmeMethodGuid, 2, Lun(kNn, 16), 4, SRB_STATUS_INVALID_REQUEST, 0},
        {"lunId 128", &NvmeMethodGuid, 2, Lun(128, 16), 4, SRB_STATUS_INVALID_REQUEST, 0},
        {"3-byte input", &NvmeMethodGuid, 2, Lun(1, 16), 3, SRB_STATUS_INVALID_REQUEST, 0},
        {"8-byte output", &NvmeMethodGuid, 2, Lun(1, 8), 4, SRB_STATUS_DATA_OVERRUN, 16},
        {"method 3", &NvmeMethodGuid, 3, std::vector<uint8_t>(16, 0), 0, SRB_STATUS_INVALID_REQUEST, 0},
        {"a method of the data class", &NvmeQueryDevInfoGuid, 1, std::vector<uint8_t>(16, 0), 0,
         SRB_STATUS_INVALID_REQUEST, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto r = Wmi(IRP_MN_EXECUTE_METHOD, *c.guid, c.method, c.data, c.input);
        EXPECT_EQ(r.srb_status, c.status);
        EXPECT_EQ(r.data_transfer_length, c.size);
        if (c.status != SRB_STATUS_SUCCESS) continue;
        if (c.method == 1) {
            // VID, then SSVID, each little-endian.
            EXPECT_EQ(r.data, (std::vector<uint8_t>{0xE2, 0x1F, 0x0B, 0x0A}));
        } else {
            ULONG64 nsze;
            ULONG64 ncap;
            memcpy(&nsze, r.data.data(), 8);
            memcpy(&ncap, r.data.data() + 8, 8);
            // lunId 1 is the second record: 0x100000 * 2, with a capacity 16 below it.
            EXPECT_EQ(nsze, 0x200000u);
            EXPECT_EQ(ncap, 0x200000u - 16);
        }
    }
}

TEST_F(NvmfWmiTest, AnUnknownGuidIndexIsAnError)
{
    FillSlot0();
    // A list with a third GUID the driver does not know reaches its callback with index 2.
    static const GUID kThird = {0x11111111, 0x2222, 0x3333, {4, 4, 4, 4, 4, 4, 4, 4}};
    // The driver's own two GUIDs keep indexes 0 and 1, so the unknown one falls at index 2.
    SCSIWMIGUIDREGINFO guids[3] = {ext_->WmiLibContext.GuidList[0], ext_->WmiLibContext.GuidList[1], {&kThird, 1, 0}};
    // A copy, so that the adapter's own registration stays as it is.
    SCSI_WMILIB_CONTEXT library = ext_->WmiLibContext;
    library.GuidCount = 3;
    library.GuidList = guids;
    SCSIWMI_REQUEST_CONTEXT context{};
    g7::StorportWmiDataPath path{kThird, 0, 0, 0};
    UCHAR buffer[32];
    // Called directly, since the adapter's own list cannot produce index 2. FALSE means the
    // request is not pending, so its status and size can be read from the context at once.
    EXPECT_FALSE(ScsiPortWmiDispatchFunction(&library, IRP_MN_QUERY_ALL_DATA, ext_, &context, &path, sizeof(buffer),
                                             buffer));
    EXPECT_EQ(ScsiPortWmiGetReturnStatus(&context), SRB_STATUS_ERROR);
    EXPECT_EQ(ScsiPortWmiGetReturnSize(&context), 0u);
}

TEST_F(NvmfWmiTest, NothingIsReadUnlessSlotZeroIsReady)
{
    // No target added at all.
    auto none = Wmi(IRP_MN_QUERY_ALL_DATA, NvmeQueryDevInfoGuid, 0, std::vector<uint8_t>(24, 0), 0);
    EXPECT_EQ(none.srb_status, SRB_STATUS_NO_DEVICE);
    // Target 1 is ready but slot 0 was freed: every value would come from slot 0.
    ext_->Targets[1].Ready = 1;
    // lunId 0 with a 4-byte input and 16 bytes of output is within bounds, so only slot 0's state
    // can refuse it.
    auto other = Wmi(IRP_MN_EXECUTE_METHOD, NvmeMethodGuid, 2, Lun(0, 16), 4, 1);
    EXPECT_EQ(other.srb_status, SRB_STATUS_NO_DEVICE);
    EXPECT_EQ(other.data_transfer_length, 0u);
    ext_->Targets[1].Ready = 0;
    // A request not for the adapter is an error.
    FillSlot0();
    // Slot 0 is ready by now, which leaves the missing adapter flag as the only cause of the
    // error.
    auto device = Wmi(IRP_MN_QUERY_ALL_DATA, NvmeQueryDevInfoGuid, 0, std::vector<uint8_t>(24, 0), 0, 0, 0);
    EXPECT_EQ(device.srb_status, SRB_STATUS_ERROR);
    // A removal has run slot 0's requests down and frees its records next; the slot is
    // still marked ready until the free is over: nothing of it is read meanwhile.
    NVMeEndTargetSubmissions(ext_, 0, SRB_STATUS_ERROR);
    // Ready is still 1 from FillSlot0; the refusal comes from the ended submissions alone.
    auto removing = Wmi(IRP_MN_QUERY_ALL_DATA, NvmeQueryDevInfoGuid, 0, std::vector<uint8_t>(24, 0), 0);
    EXPECT_EQ(removing.srb_status, SRB_STATUS_NO_DEVICE);
    EXPECT_EQ(removing.data_transfer_length, 0u);
    // Undoes the end above before the teardown runs.
    NVMeReopenTargetSubmissions(&ext_->Targets[0]);
}

TEST_F(NvmfWmiTest, RegistrationListsTheGuidsInTheOrderOfTheMofText)
{
    FillSlot0();
    auto r = Wmi(IRP_MN_REGINFO, NvmeQueryDevInfoGuid, 0, std::vector<uint8_t>(256, 0), 0);
    ASSERT_EQ(r.srb_status, SRB_STATUS_SUCCESS);
    ULONG count;
    memcpy(&count, r.data.data(), sizeof(count));
    // The offsets below hold for exactly two entries, so another count stops the test here.
    ASSERT_EQ(count, 2u);
    // A GUID, an instance count and flags make 24 bytes: the entries start at 4 and 28, and the
    // resource name at 52.
    const size_t entry = sizeof(GUID) + 8;
    GUID registered[2];
    for (int i = 0; i < 2; i++) {
        memcpy(&registered[i], r.data.data() + 4 + i * entry, sizeof(GUID));
        ULONG instances;
        ULONG flags;
        memcpy(&instances, r.data.data() + 4 + i * entry + sizeof(GUID), 4);
        memcpy(&flags, r.data.data() + 4 + i * entry + sizeof(GUID) + 4, 4);
        EXPECT_EQ(instances, 1u);
        EXPECT_EQ(flags, 0u);
    }
    std::u16string name(reinterpret_cast<const char16_t*>(r.data.data() + 4 + 2 * entry));
    EXPECT_EQ(name, u"MofResource");

    // The resource the image carries: the classes in the order they are registered.
    auto resource = g7::ImageResource(reinterpret_cast<const void*>(&NVMeQueryWmiRegInfo), "MofResource");
    ASSERT_TRUE(resource);
    std::string mof(resource->begin(), resource->end());
    // The resource ends with the string's terminating NUL, which std::string's constructor leaves
    // out.
    EXPECT_EQ(mof, std::string(NvmeMofResource) + '\0');
    // The first group is the GUID, the second the class name; the pairs below hold them the other
    // way round, name first.
    std::regex guidPattern(R"(guid\("\{([0-9A-F-]+)\}"\)\]\s*class (\w+))");
    std::vector<std::pair<std::string, std::string>> classes;
    for (std::sregex_iterator it(mof.begin(), mof.end(), guidPattern), end; it != end; ++it)
        classes.emplace_back((*it)[2], (*it)[1]);
    // The text has three classes but only two GUIDs are registered: registered[0] belongs to
    // classes[1] and registered[1] to classes[2].
    ASSERT_EQ(classes.size(), 3u);
    EXPECT_EQ(classes[1].first, "NVMe_QueryDevInfo");
    EXPECT_EQ(classes[2].first, "NVMe_Method");
    auto text = [](const GUID& g) {
        char s[40];
        // Upper-case digits, because the pattern takes no others and the comparison is by text.
        // The 36 characters and the NUL fit in 40.
        snprintf(s, sizeof(s), "%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X", static_cast<unsigned>(g.Data1),
                 g.Data2, g.Data3, g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6],
                 g.Data4[7]);
        return std::string(s);
    };
    EXPECT_EQ(text(registered[0]), classes[1].second);
    EXPECT_EQ(text(registered[1]), classes[2].second);
    // The double space is part of the text and has to match.
    EXPECT_NE(mof.find("Description(\"Sample to Query WMI data from the NVMe  Device Driver\")"), std::string::npos);
    EXPECT_NE(mof.find("Description(\"Sample to invoke methods on WMI class\")"), std::string::npos);
}

}  // namespace
}  // namespace nvmf_test
