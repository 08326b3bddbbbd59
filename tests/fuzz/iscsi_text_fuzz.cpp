// key=value text as a peer or a configuration hands it over: split into pairs, decoded
// into the connection and session key lists of a stage and role, checked and written
// back as text; or taken whole as a node's configuration.
//
// Input: one byte choosing the stage (security, operational, full feature, or a
// node configuration) and the role (bit 2: target), then the text itself.
#include "fuzz_input.h"
#include "session_fixture.h"

#include "iscsi/conn_keys.h"
#include "iscsi/key_list.h"
#include "iscsi/node.h"

namespace {

class TextHarness : public iscsi_test::SessionFixture {
public:
    TextHarness() : SessionFixture(g7_fuzz::ProcessMachine()) {}
    void TestBody() override {}
    void Begin() { SetUp(); }
    void End() { TearDown(); }

    void Feed(g7_fuzz::FuzzInput& in)
    {
        const uint8_t choice = in.Byte();
        std::vector<uint8_t> bytes = in.Bytes(in.Remaining());
        std::vector<char> text(bytes.begin(), bytes.end());
        char err[256] = {};
        if ((choice & 3) == 3) {
            ASSERT_EQ(iscsi_node_lists_create(), 0);
            (void)iscsi_node_add(0, ISCSI_ROLE_INITIATOR, nullptr, text.data(), static_cast<ULONG>(text.size()), err,
                                 sizeof(err));
            iscsi_node_remove(ISCSI_ROLE_INITIATOR, nullptr, nullptr, 0);
            EXPECT_EQ(iscsi_node_lists_release(), 0u);
            return;
        }
        static const ULONG kStages[3] = {ISCSI_STAGE_SECURITY, ISCSI_STAGE_OPERATIONAL, ISCSI_STAGE_FULL_FEATURE};
        const ULONG stage = kStages[choice & 3];
        const ULONG role = (choice & 4) ? ISCSI_ROLE_TARGET : ISCSI_ROLE_INITIATOR;

        iscsi_string_pairq queue;
        iscsi_string_pairq_init(&queue);
        if (iscsi_kv_text_to_string_pairq(static_cast<ULONG>(text.size()), text.empty() ? nullptr : text.data(),
                                          &queue, err, sizeof(err)) >= 0) {
            struct {
                ULONG n;
                const iscsi_key_def* table;
            } lists[2] = {{ISCSI_CONN_KEY_COUNT, iscsi_connection_key_table},
                          {ISCSI_SESS_KEY_COUNT, iscsi_session_key_table}};
            for (const auto& l : lists) {
                iscsi_kvp* theirs = iscsi_kvlist_alloc(l.n, l.table);
                iscsi_kvp* ours = iscsi_kvlist_alloc(l.n, l.table);
                if (theirs == nullptr || ours == nullptr) {
                    ADD_FAILURE() << "key list allocation";
                } else if (iscsi_kvlist_fill_defaults(l.n, ours) >= 0 &&
                           iscsi_kvlist_decode_string_pairq(stage, role, l.n, theirs, &queue, err, sizeof(err)) >= 0) {
                    (void)iscsi_kvlist_check(l.n, ours, theirs, ISCSI_SESSION_TYPE_NORMAL);
                    (void)iscsi_kvlist_merge(1, l.n, theirs, ours);
                    // Written back into a buffer of the size the list reports: the
                    // sanitizers see any write past it.
                    const int size = iscsi_kvlist_size(l.n, theirs);
                    if (size > 0) {
                        std::vector<char> out(static_cast<size_t>(size) + 1, 0);
                        (void)iscsi_kvlist_to_text(l.n, theirs, 0, ISCSI_ANSWER_MASK, '\0', '\0', out.data(),
                                                   static_cast<ULONG>(out.size()), 0);
                    }
                }
                if (theirs != nullptr) iscsi_kvlist_free(l.n, theirs);
                if (ours != nullptr) iscsi_kvlist_free(l.n, ours);
            }
        }
        iscsi_string_pairq_free(&queue);
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    g7_fuzz::FuzzRun<TextHarness>(data, size);
    return 0;
}
