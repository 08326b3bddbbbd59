// The tgt fixture itself: the daemon comes up with the target as configured, and is gone
// once the fixture is.
#include <signal.h>

#include <cerrno>
#include <filesystem>

#include "tgt_target.h"

namespace {

TEST(TgtTarget, RunsTheConfiguredTargetAndStopsWithTheFixture)
{
    pid_t pid = -1;
    std::string backing;
    {
        iscsi_test::TgtOptions options;
        // 4u << 20 is 4194304 bytes, which tgtadm reports below as 4 MB.
        options.lun_bytes = 4u << 20;
        options.incoming = iscsi_test::TgtAccount{"g7-initiator", "initiator-secret"};
        options.outgoing = iscsi_test::TgtAccount{options.target_name, "target-secret-1"};
        iscsi_test::TgtTarget target(options);
        G7_START_TGT_OR_SKIP(target);
        std::string show;
        ASSERT_EQ(target.Admin({"--mode", "target", "--op", "show"}, &show), 0) << show;
        EXPECT_NE(show.find(target.target_name()), std::string::npos) << show;
        EXPECT_NE(show.find("g7-initiator"), std::string::npos) << show;
        EXPECT_NE(show.find("(outgoing)"), std::string::npos) << show;
        EXPECT_NE(show.find("127.0.0.1"), std::string::npos) << show;
        EXPECT_NE(show.find("Size: 4 MB, Block size: 512"), std::string::npos) << show;

        const std::vector<uint8_t> pattern = {1, 2, 3, 4};
        ASSERT_TRUE(target.WriteBacking(4096, pattern));
        EXPECT_EQ(target.ReadBacking(4096, 4), pattern);
        // The pid and path are copied out because the target is destroyed at the closing brace,
        // and the checks after it need both.
        pid = target.daemon_pid();
        backing = target.backing_path();
    }
    // The image goes with the temporary directory that the destructor removes.
    EXPECT_FALSE(std::filesystem::exists(backing));
    ASSERT_GT(pid, 0);
    // Signal 0 only probes for the process. An exited child that nobody has waited for would still
    // be found, so ESRCH shows the daemon was reaped as well as stopped.
    EXPECT_EQ(kill(pid, 0), -1);
    EXPECT_EQ(errno, ESRCH);
}

}  // namespace
