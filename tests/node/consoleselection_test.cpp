// The console's "nextblock" view with the clock stopped in a slot and TZ=UTC: the exact
// view on three members of whom one is inactive by heartbeats, across an
// epoch boundary and within one epoch, with every draw, checkpoint, slot time
// and the own key's next slot recomputed by tests/node/vectors/nextblock.py;
// then an empty key, an inactive own key and an empty chain.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "chain/replay/ledgerstate.h"
#include "chain/replay/selectionsnapshots.h"
#include "chain/store/storesummary.h"
#include "ledger/networktime.h"
#include "node/console/consoleselection.h"
#include "support/chainfixture.h"
#include "support/shellcommand.h"

using namespace chaintest;

namespace {

std::string shortOf(const std::string& t) { return t.empty() ? "-" : t.size() > 16 ? t.substr(0, 12) + "..." : t; }

// What the python script computed.
struct Expected {
    std::map<std::int64_t, std::int64_t> checkpoint;  // slot -> checkpoint block
    std::map<std::int64_t, std::string> time;         // slot -> UTC text
    std::string current, next;                        // drawn creators
    std::int64_t ownSlot = -1;
    std::string ownMinutes;
};

class ConsoleSelectionTest : public PinnedClockTest {
protected:
    void SetUp() override {
        PinnedClockTest::SetUp();
        const char* tz = std::getenv("TZ");
        if (tz != nullptr) savedTz_ = tz;
        hadTz_ = tz != nullptr;
        setenv("TZ", "UTC", 1);
        tzset();
        CSelectionSnapshots::clearCache();
        CLedgerState::clearCache();
        CStoreSummary::clear();
    }
    void TearDown() override {
        if (hadTz_)
            setenv("TZ", savedTz_.c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
        PinnedClockTest::TearDown();
    }

    // Keys 0, 1 and 2 join in the first block at `first`, named "zero",
    // "one" and "two"; 0 and 1 send heartbeats in the next block, so 2 is
    // inactive; then blocks at first plus each of `later`.
    void buildChain(std::int64_t first, const std::vector<std::int64_t>& later) {
        first_ = first;
        const char* names[] = {"zero", "one", "two"};
        std::vector<Record> joins;
        for (int i = 0; i < 3; ++i)
            joins.push_back(makeRecord(CFunctions::JOIN_NETWORK, testKey(i), "", 0, 0, 0, first * 15 + i, names[i]));
        chain_.push_back(makeBlock(first, nullptr, testKey(0), joins));
        PutOptions o;
        o.first = true;
        ASSERT_TRUE(putBlock(chain_.back(), o));
        std::vector<Record> beats;
        for (int i = 0; i < 2; ++i) {
            beats.push_back(makeRecord(CFunctions::HEART_BEAT, testKey(i), "", 0, 0, 0, (first + 1) * 15 + i));
            heartbeats_ += (heartbeats_.empty() ? "" : ",") + testKey(i).pub + "@" + std::to_string(first + 1);
        }
        const Block hb = makeBlock(first + 1, &chain_.back(), testKey(0), beats);
        chain_.push_back(hb);
        ASSERT_TRUE(putBlock(hb));
        for (std::int64_t d : later) {
            const Block b = makeBlock(
                first + d, &chain_.back(), testKey(0),
                {makeRecord(CFunctions::ISSUE_CURRENCY, testKey(0), testKey(0).pub, 1, 0, 0, (first + d) * 15)});
            chain_.push_back(b);
            ASSERT_TRUE(putBlock(b));
        }
    }

    Expected recompute(const std::string& ownKey) {
        std::string blocks;
        for (const Block& b : chain_) blocks += (blocks.empty() ? "" : ",") + std::to_string(b.number) + ":" + b.hash;
        const std::string members = testKey(0).pub + "," + testKey(1).pub + "," + testKey(2).pub;
        const std::string out = testsupport::runShell(
            "python3 '" VARNEL_SOURCE_DIR "/tests/node/vectors/nextblock.py' " + std::to_string(first_) + " " +
            std::to_string(now) + " '" + ownKey + "' " + members + " " + blocks + " " + heartbeats_);
        Expected e;
        std::istringstream in(out);
        std::string word;
        while (in >> word) {
            if (word == "checkpoint") {
                std::int64_t slot, n;
                in >> slot >> n;
                e.checkpoint[slot] = n;
            } else if (word == "time") {
                std::int64_t slot;
                std::string day, clock;
                in >> slot >> day >> clock;
                e.time[slot] = day + " " + clock;
            } else if (word == "current" || word == "next") {
                std::string key;
                in >> key;
                (word == "current" ? e.current : e.next) = key;
            } else if (word == "own") {
                std::string slot;
                in >> slot;
                if (slot != "none") {
                    e.ownSlot = std::stoll(slot);
                    in >> e.ownMinutes;
                }
            }
        }
        EXPECT_FALSE(e.current.empty()) << out;
        return e;
    }

    // The view's text, with the seconds-to-wait line checked against the
    // clock around the call and then left out.
    std::string view(const std::string& ownKey) {
        const std::int64_t before = (now + 1) * 15 - CNetworkTime::getEpoch();
        std::ostringstream out;
        consoleselection::printNextBlockSelection(out, ownKey);
        const std::int64_t after = (now + 1) * 15 - CNetworkTime::getEpoch();
        std::string text = out.str();
        const std::string tag = " Seconds until next block: ";
        const std::size_t at = text.find(tag);
        EXPECT_NE(at, std::string::npos) << text;
        if (at == std::string::npos) return text;
        const std::size_t end = text.find('\n', at);
        const std::int64_t wait = std::stoll(text.substr(at + tag.size(), end - at - tag.size()));
        EXPECT_LE(wait, before);
        EXPECT_GE(wait, after < 0 ? 0 : after);
        return text.erase(at, end + 1 - at);
    }

    std::string blockHash(std::int64_t number) const {
        for (const Block& b : chain_)
            if (b.number == number) return b.hash;
        return "";
    }
    std::string nameOf(const std::string& key) const {
        for (int i = 0; i < 3; ++i)
            if (testKey(i).pub == key) return i == 0 ? "zero" : i == 1 ? "one" : "two";
        return "?";
    }

    // The whole view as the rules give it, from the recomputed values.
    std::string want(const Expected& e, const std::string& ownKey) {
        const std::int64_t next = now + 1;
        const std::int64_t cpNow = e.checkpoint.at(now), cpNext = e.checkpoint.at(next);
        std::string w =
            " Block creator selection:\n Network time offset: " + std::to_string(CNetworkTime::getOffset()) +
            "s\n Epoch size: 100 blocks\n Selection lag: 2 epochs\n Accepted members: 3\n"
            " Active heartbeat members at selection checkpoint: 2\n Parent block: " +
            std::to_string(chain_.back().number) + " hash " + shortOf(chain_.back().hash) +
            "\n Selection checkpoint: " + std::to_string(cpNow) + " hash " + shortOf(blockHash(cpNow)) +
            "\n Current block: " + std::to_string(now) + "\n Time: " + e.time.at(now) + "\n Creator: " + e.current +
            "\n Name: " + nameOf(e.current) + "\n This node: " + (e.current == ownKey ? "yes" : "no") + "\n";
        if (cpNext != cpNow)
            w += " Next selection checkpoint: " + std::to_string(cpNext) + " hash " + shortOf(blockHash(cpNext)) + "\n";
        w += " Next block: " + std::to_string(next) + "\n Time: " + e.time.at(next) + "\n Creator: " + e.next +
             "\n Name: " + nameOf(e.next) + "\n";
        if (ownKey.empty())
            w += " Next time this node is selected: unknown\n";
        else if (e.ownSlot < 0)
            w += " Next time this node is selected: not in the searched epoch window\n";
        else
            w += " Next time this node is selected:\n  block: " + std::to_string(e.ownSlot) +
                 "\n  time: " + e.time.at(e.ownSlot) + "\n  approximately: " + e.ownMinutes + " minutes\n";
        return w;
    }

    std::int64_t first_ = -1;
    std::vector<Block> chain_;
    std::string heartbeats_;

private:
    // Stopped before the slot is pinned: the views and the recomputations
    // take seconds, more on a loaded machine, and must all see one slot.
    FrozenLocalClock frozen_;
    std::string savedTz_;
    bool hadTz_ = false;
};

TEST_F(ConsoleSelectionTest, AcrossAnEpochBoundary) {
    // The current slot ends epoch 3 of the chain, the next opens epoch 4:
    // their boundaries (first + 199, first + 299) replayed different blocks.
    buildChain(now - 399, {150, 250, 299});
    for (int key : {0, 1, 2}) {
        const std::string own = testKey(key).pub;
        const Expected e = recompute(own);
        ASSERT_NE(e.checkpoint.at(now), e.checkpoint.at(now + 1));
        // The inactive member is never drawn; the active ones within the window.
        EXPECT_EQ(e.ownSlot < 0, key == 2);
        const std::string got = view(own);
        EXPECT_NE(got.find(" Next selection checkpoint: "), std::string::npos);
        EXPECT_EQ(got, want(e, own)) << "own key " << key;
    }
    EXPECT_EQ(view(""), want(recompute(""), ""));
}

TEST_F(ConsoleSelectionTest, WithinOneEpoch) {
    buildChain(now - 350, {150, 250, 299});
    const std::string own = testKey(1).pub;
    const Expected e = recompute(own);
    ASSERT_EQ(e.checkpoint.at(now), e.checkpoint.at(now + 1));
    const std::string got = view(own);
    EXPECT_EQ(got.find(" Next selection checkpoint: "), std::string::npos);
    EXPECT_EQ(got, want(e, own));
}

TEST_F(ConsoleSelectionTest, EmptyChain) {
    const std::string next = std::to_string(now + 1);
    auto text = [&](const std::string& ownLine) {
        return " Block creator selection:\n Network time offset: " + std::to_string(CNetworkTime::getOffset()) +
               "s\n Epoch size: 100 blocks\n Selection lag: 2 epochs\n Accepted members: 0\n"
               " Active heartbeat members at selection checkpoint: 0\n Parent block: -1 hash -\n"
               " Selection checkpoint: -1 hash -\n Current block: " +
               std::to_string(now) + "\n Time: " + consoleselection::formatSlotTime(now) +
               "\n Creator: none selected; no active heartbeat members loaded.\n Next block: " + next +
               "\n Time: " + consoleselection::formatSlotTime(now + 1) +
               "\n Creator: none selected; no active heartbeat members loaded.\n" + ownLine;
    };
    EXPECT_EQ(view(testKey(0).pub), text(" Next time this node is selected: not in the searched epoch window\n"));
    EXPECT_EQ(view(""), text(" Next time this node is selected: unknown\n"));
}

TEST_F(ConsoleSelectionTest, SlotTimeInUtc) {
    EXPECT_EQ(consoleselection::formatSlotTime(0), "1970-01-01 00:00:00");
    EXPECT_EQ(consoleselection::formatSlotTime(4), "1970-01-01 00:01:00");
}

}  // namespace
