// Submitting a record of this node's own: the mempool's answer in the
// caller's thread (its reason beside the fixed error of a refusal), and
// exactly the records that entered the mempool handed to the gossip queue.
#include <gtest/gtest.h>

#include "chain/mempool.h"
#include "chain/rules/blockrules.h"
#include "ledger/networktime.h"
#include "net/recordsubmission.h"
#include "support/chainfixture.h"
#include "support/gossiprecorder.h"

namespace {

using chaintest::Record;
using chaintest::testKey;
using gossiptest::GossipRecorder;

using RecordSubmissionTest = chaintest::PinnedClockTest;

TEST_F(RecordSubmissionTest, AnswersAndHandOver) {
    GossipRecorder recorder;
    const std::int64_t t = CNetworkTime::getEpoch();
    struct Case {
        const char* what;
        Record record;
        bool result;
        std::string error;
        bool queued;
        std::string mempoolReason = std::string();  // what the mempool said beside the error
    };
    Record oversized = chaintest::makeRecord(CFunctions::JOIN_NETWORK, testKey(1), "", 0, 0, 0, t, "bob");
    oversized.value = std::string(5000, 'v');
    chaintest::signRecord(oversized, testKey(1));
    Record unsigned_ = chaintest::makeRecord(CFunctions::JOIN_NETWORK, testKey(1), "", 0, 0, 0, t, "carl");
    unsigned_.sig.clear();
    const std::vector<Case> cases = {
        {"valid", chaintest::makeRecord(CFunctions::JOIN_NETWORK, testKey(1), "", 0, 0, 0, t, "bob"), true, "", true},
        {"oversized", oversized, false, CFunctions().recordSizeError(oversized), false},
        {"expired heartbeat", chaintest::makeRecord(CFunctions::HEART_BEAT, testKey(1), "", 0, 0, 0, t - 2 * 86400),
         true, "", false},
        {"unsigned", unsigned_, false, "unable to queue record", false, CBlockRules::RECORD_SIGNATURE_INVALID},
    };
    ASSERT_FALSE(cases[1].error.empty());
    std::size_t handedOver = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string error, mempoolReason;
        EXPECT_EQ(CRecordSubmission::submit(c.record, CGossipQueue::reach::peers, error, &mempoolReason), c.result);
        EXPECT_EQ(error, c.error);
        EXPECT_EQ(mempoolReason, c.mempoolReason);
        Record found;
        std::int32_t position = -1;
        EXPECT_EQ(CMempool().findPending(c.record.hash, found, position), c.queued);
        if (c.queued) ++handedOver;
        EXPECT_EQ(recorder.jobs().size(), handedOver);
    }

    // Only the routes' records go to the relay endpoint too.
    std::string error;
    const Record routed = chaintest::makeRecord(CFunctions::JOIN_NETWORK, testKey(2), "", 0, 0, 0, t, "dora");
    ASSERT_TRUE(CRecordSubmission::submit(routed, CGossipQueue::reach::relay_and_peers, error)) << error;
    const std::vector<CGossipQueue::job> jobs = recorder.jobs();
    ASSERT_EQ(jobs.size(), 2u);
    EXPECT_FALSE(jobs[0].relay);
    EXPECT_EQ(jobs[1].record_data.hash, routed.hash);
    EXPECT_TRUE(jobs[1].relay);
}

}  // namespace
