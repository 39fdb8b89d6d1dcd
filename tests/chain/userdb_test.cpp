// The user index on a real leveldb database in a fresh temporary directory.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <unistd.h>

#include <leveldb/db.h>

#include "chain/store/userdb.h"
#include "support/workdir.h"

namespace {

namespace fs = std::filesystem;

// Each test runs in its own temporary directory (the index lives at
// "./userdb") with HOME pointed there too, so the data directory that the
// open creates stays inside it. Everything is restored afterwards.
class UserDBTest : public ::testing::Test {
protected:
    void SetUp() override {
        work_ = std::make_unique<testsupport::ScopedWorkDir>("varnel-userdb", true);
        dir_ = work_->path();
        CUserDB::closeDatabase();
    }

    void TearDown() override {
        CUserDB::closeDatabase();
        work_.reset();
    }

    // Every key and value of the database, in key order.
    static std::vector<std::pair<std::string, std::string>> rawContents() {
        std::vector<std::pair<std::string, std::string>> all;
        leveldb::DB* db = CUserDB::getDatabase();
        if (db == nullptr) return all;
        std::unique_ptr<leveldb::Iterator> it(db->NewIterator(leveldb::ReadOptions()));
        for (it->SeekToFirst(); it->Valid(); it->Next()) all.emplace_back(it->key().ToString(), it->value().ToString());
        return all;
    }

    static CFunctions::user_structure user(const std::string& key, const std::string& name, double balance,
                                           std::int64_t start = 0, std::int64_t last = 0) {
        CFunctions::user_structure u;
        u.public_key = key;
        u.name = name;
        u.balance = balance;
        u.start_date = start;
        u.last_date = last;
        return u;
    }

    static void expectSameUser(const CFunctions::user_structure& a, const CFunctions::user_structure& b) {
        EXPECT_EQ(a.public_key, b.public_key);
        EXPECT_EQ(a.name, b.name);
        EXPECT_EQ(a.balance, b.balance);
        EXPECT_EQ(a.start_date, b.start_date);
        EXPECT_EQ(a.last_date, b.last_date);
    }

    std::unique_ptr<testsupport::ScopedWorkDir> work_;
    fs::path dir_;
};

const std::string kKeyA = "02BA3790E06FA4524E56D2F223576013C73A660055439F9046B17C621C6C1DF9A3";
const std::string kKeyB = "029811FB1B3AFA5A096AE6FE9541B1FA61BFD00018B9EE9B7F8111A47F287848E2";
const std::string kKeyC = "0224641EC79F8E933E4F1962F63D2E656497511982F715CC276036AD6290E08070";

TEST_F(UserDBTest, StoreReplaceAndCountNewKeysOnce) {
    ASSERT_NE(CUserDB::getDatabase(), nullptr);
    EXPECT_TRUE(fs::is_directory(dir_ / "userdb"));
    EXPECT_EQ(CUserDB::getUserCount(), 0);

    ASSERT_TRUE(CUserDB::setUser(user(kKeyA, "alice", 3)));
    ASSERT_TRUE(CUserDB::setUser(user(kKeyB, "bob", 0.5)));
    EXPECT_EQ(CUserDB::getUserCount(), 2);

    // The same key again replaces the entry and leaves the count alone.
    const auto replaced = user(kKeyA, "alice_2", 6, 100, 250);
    ASSERT_TRUE(CUserDB().setUser(replaced));
    EXPECT_EQ(CUserDB::getUserCount(), 2);
    expectSameUser(CUserDB::getUser(kKeyA), replaced);

    // The value is exactly the user text form.
    std::string raw;
    ASSERT_TRUE(CUserDB::getDatabase()->Get(leveldb::ReadOptions(), "u_" + kKeyA, &raw).ok());
    EXPECT_EQ(raw, CFunctions().userJSON(replaced));
    EXPECT_EQ(raw, "{\"user\":{\"public_key\":\"" + kKeyA +
                       "\",\"name\":\"alice_2\",\"balance\":\"6\",\"start_date\":\"100\",\"last_date\":\"250\"}}}\n");

    // An absent key reads as the empty user.
    expectSameUser(CUserDB::getUser(kKeyC), CFunctions::user_structure());
}

// The scan's write of a run of blocks: the entries as setUser stores them,
// refused ones left out, new keys counted once, and the scanned block.
TEST_F(UserDBTest, EntriesAndTheScannedBlockInOneWrite) {
    ASSERT_TRUE(CUserDB::setUser(user(kKeyA, "alice", 1)));
    ASSERT_TRUE(
        CUserDB::setUsersScannedTo({user(kKeyA, "alice", 3), user(kKeyB, "", 0.5), user(kKeyC, "c\"", 2)}, 700));
    expectSameUser(CUserDB::getUser(kKeyA), user(kKeyA, "alice", 3));
    expectSameUser(CUserDB::getUser(kKeyB), user(kKeyB, "", 0.5));
    EXPECT_EQ(CUserDB::getUser(kKeyC).public_key, "");
    EXPECT_EQ(CUserDB::getUserCount(), 2);
    EXPECT_EQ(CUserDB::getScannedBlockId(), 700);

    std::string raw;
    ASSERT_TRUE(CUserDB::getDatabase()->Get(leveldb::ReadOptions(), "u_" + kKeyB, &raw).ok());
    EXPECT_EQ(raw, CFunctions().userJSON(user(kKeyB, "", 0.5)));

    // No entries: the scanned block alone.
    ASSERT_TRUE(CUserDB::setUsersScannedTo({}, 900));
    EXPECT_EQ(CUserDB::getScannedBlockId(), 900);
    EXPECT_EQ(CUserDB::getUserCount(), 2);
}

TEST_F(UserDBTest, FieldsRoundTripExactly) {
    const auto u = user(kKeyA, "x-Y_9", 0.1, -5, 9223372036854775807);
    ASSERT_TRUE(CUserDB::setUser(u));
    expectSameUser(CUserDB::getUser(kKeyA), u);
    const auto tiny = user(kKeyB, "", 1e-7, 0, 0);
    ASSERT_TRUE(CUserDB::setUser(tiny));
    expectSameUser(CUserDB::getUser(kKeyB), tiny);
}

TEST_F(UserDBTest, IterateInKeyOrderSkippingTheEmptyKey) {
    ASSERT_TRUE(CUserDB::setUser(user(kKeyC, "carol", 1)));
    ASSERT_TRUE(CUserDB::setUser(user(kKeyA, "alice", 2)));
    ASSERT_TRUE(CUserDB::setUser(user(kKeyB, "bob", 3)));
    // An entry with no key sits under "u_" alone: it counts but is not listed.
    ASSERT_TRUE(CUserDB::setUser(user("", "nobody", 4)));
    ASSERT_TRUE(CUserDB::setScannedBlockId(1200));
    EXPECT_EQ(CUserDB::getUserCount(), 4);
    std::string raw;
    EXPECT_TRUE(CUserDB::getDatabase()->Get(leveldb::ReadOptions(), "u_", &raw).ok());

    const std::vector<CFunctions::user_structure> users = CUserDB::getUsers();
    ASSERT_EQ(users.size(), 3u);
    // Key order: 0224... < 0298... < 02BA...
    EXPECT_EQ(users[0].public_key, kKeyC);
    EXPECT_EQ(users[1].public_key, kKeyB);
    EXPECT_EQ(users[2].public_key, kKeyA);
    EXPECT_EQ(users[1].name, "bob");
    EXPECT_EQ(users[1].balance, 3);
}

TEST_F(UserDBTest, ReservedCharactersNeverEnterTheIndex) {
    ASSERT_TRUE(CUserDB::setUser(user(kKeyA, "alice", 1)));
    const std::vector<CFunctions::user_structure> refused = {
        user(kKeyB, "bo\"b", 1),  // a quote would end the value early
        user(kKeyB, "bob}}", 1),  // braces would end the object
        user(kKeyB, "b{ob", 1),
        user(kKeyB, "bo\\b", 1),
        user(kKeyB, "bob\n", 1),  // control bytes
        user(kKeyB, std::string("b\0b", 3), 1),
        user(kKeyB + "\"", "bob", 1),
        user("{" + kKeyB, "bob", 1),
        user(kKeyA, "alice\x7f", 9),  // not even as a replacement
    };
    for (const auto& u : refused) EXPECT_FALSE(CUserDB::setUser(u)) << u.public_key << " / " << u.name;

    const auto contents = rawContents();
    ASSERT_EQ(contents.size(), 2u);  // "u_" + A and "user_count"
    EXPECT_EQ(contents[0].first, "u_" + kKeyA);
    EXPECT_EQ(contents[1], (std::pair<std::string, std::string>{"user_count", "1"}));
    EXPECT_EQ(CUserDB::getUser(kKeyA).name, "alice");
}

TEST_F(UserDBTest, CountersAbsentSetAndNotDecimal) {
    EXPECT_EQ(CUserDB::getUserCount(), 0);
    EXPECT_EQ(CUserDB::getScannedBlockId(), -1);
    ASSERT_TRUE(CUserDB::setUserCount(42));
    ASSERT_TRUE(CUserDB::setScannedBlockId(-3));
    EXPECT_EQ(CUserDB::getUserCount(), 42);
    EXPECT_EQ(CUserDB::getScannedBlockId(), -3);

    // Only whole decimal numbers count; anything else reads as absent.
    leveldb::DB* db = CUserDB::getDatabase();
    for (const char* bad : {"", "12x", " 5", "+5", "5 ", "0x10", "99999999999999999999", "-"}) {
        ASSERT_TRUE(db->Put(leveldb::WriteOptions(), "user_count", bad).ok());
        ASSERT_TRUE(db->Put(leveldb::WriteOptions(), "scanned_block_id", bad).ok());
        EXPECT_EQ(CUserDB::getUserCount(), 0) << '"' << bad << '"';
        EXPECT_EQ(CUserDB::getScannedBlockId(), -1) << '"' << bad << '"';
    }
    // A new key after a damaged count starts counting from 0 again.
    ASSERT_TRUE(CUserDB::setUser(user(kKeyA, "alice", 1)));
    EXPECT_EQ(CUserDB::getUserCount(), 1);
}

TEST_F(UserDBTest, DeleteIndexLeavesOnlyZeroCountersAndListsEveryKey) {
    ASSERT_TRUE(CUserDB::setUser(user(kKeyA, "alice", 1)));
    ASSERT_TRUE(CUserDB::setUser(user(kKeyB, "bob", 2)));
    ASSERT_TRUE(CUserDB::setScannedBlockId(1500));

    testing::internal::CaptureStdout();
    const bool erased = CUserDB::DeleteIndex();
    const std::string listing = testing::internal::GetCapturedStdout();
    ASSERT_TRUE(erased);
    EXPECT_EQ(listing,
              "Delete: scanned_block_id\nDelete: u_" + kKeyB + "\nDelete: u_" + kKeyA + "\nDelete: user_count\n");

    const auto contents = rawContents();
    ASSERT_EQ(contents.size(), 2u);
    EXPECT_EQ(contents[0], (std::pair<std::string, std::string>{"scanned_block_id", "0"}));
    EXPECT_EQ(contents[1], (std::pair<std::string, std::string>{"user_count", "0"}));
    EXPECT_TRUE(CUserDB::getUsers().empty());

    // Counting starts again from zero.
    ASSERT_TRUE(CUserDB::setUser(user(kKeyA, "alice", 1)));
    EXPECT_EQ(CUserDB::getUserCount(), 1);

    // Erasing an empty index still leaves the two counters.
    testing::internal::CaptureStdout();
    ASSERT_TRUE(CUserDB::DeleteIndex());
    testing::internal::GetCapturedStdout();
    testing::internal::CaptureStdout();
    ASSERT_TRUE(CUserDB::DeleteIndex());
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Delete: scanned_block_id\nDelete: user_count\n");
    EXPECT_EQ(rawContents().size(), 2u);
}

TEST_F(UserDBTest, EntriesSurviveReopening) {
    ASSERT_TRUE(CUserDB::setUser(user(kKeyA, "alice", 7.25, 1, 2)));
    ASSERT_TRUE(CUserDB::setScannedBlockId(77));
    CUserDB::closeDatabase();
    EXPECT_EQ(CUserDB::getUser(kKeyA).balance, 7.25);
    EXPECT_EQ(CUserDB::getUserCount(), 1);
    EXPECT_EQ(CUserDB::getScannedBlockId(), 77);
}

TEST_F(UserDBTest, FailedOpenGivesEmptyValuesAndIsRetried) {
    // A plain file where the database directory should be: the open fails.
    { std::ofstream("userdb") << "not a database"; }
    testing::internal::CaptureStderr();
    EXPECT_EQ(CUserDB::getDatabase(), nullptr);
    EXPECT_FALSE(CUserDB::setUser(user(kKeyA, "alice", 1)));
    EXPECT_EQ(CUserDB::getUser(kKeyA).public_key, "");
    EXPECT_TRUE(CUserDB::getUsers().empty());
    EXPECT_EQ(CUserDB::getUserCount(), 0);
    EXPECT_EQ(CUserDB::getScannedBlockId(), -1);
    EXPECT_FALSE(CUserDB::setScannedBlockId(5));
    EXPECT_FALSE(CUserDB::DeleteIndex());
    const std::string errors = testing::internal::GetCapturedStderr();
    EXPECT_NE(errors.find("Unable to open/create database './userdb'\n"), std::string::npos);

    // Once the obstacle is gone the next call opens the database.
    fs::remove("userdb");
    ASSERT_NE(CUserDB::getDatabase(), nullptr);
    EXPECT_TRUE(CUserDB::setUser(user(kKeyA, "alice", 1)));
    EXPECT_EQ(CUserDB::getUserCount(), 1);
}

}  // namespace
