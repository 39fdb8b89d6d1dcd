// The removal of the node's files: only the node's own, and every one it
// can remove when another cannot be.
#include "chain/nodefiles.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "support/workdir.h"

namespace {

namespace fs = std::filesystem;

// Runs CNodeFiles::DeleteAll on hand-made files in a work directory and looks at what is left on
// disk. One test surrounds the node's files with near misses that must stay; the other puts one
// obstacle among them and expects the failure reported and the rest removed.
class NodeFilesTest : public ::testing::Test {
protected:
    testsupport::ScopedWorkDir dir{"varnel-nodefiles-test"};
};

// ---------------------------------------------------------------------------
// Removing the node's files

void touch(const std::string& name) { std::ofstream(name) << "x"; }

TEST_F(NodeFilesTest, DeleteAllRemovesOnlyTheNodesFiles) {
    for (const char* name : {"block_2023.dat", "block_2024.dat", "queue.dat", "chain.index", "peers.dat",
                             "block_20245.dat", "block_abcd.dat", "xblock_2024.dat", "block_2024.dat.bak"})
        touch(name);
    // A directory and a symbolic link whose names fit the block file pattern: both must stay. The
    // checks below use symlink_status to look at the link itself, not at peers.dat.
    fs::create_directory("block_2022.dat");
    fs::create_symlink("peers.dat", "block_2021.dat");
    fs::create_directory("sub");
    touch("sub/block_2020.dat");

    // Filled beforehand, so a successful call must clear it.
    std::string error = "stale";
    EXPECT_TRUE(CNodeFiles::DeleteAll(error));
    EXPECT_EQ(error, "");
    for (const char* gone : {"block_2023.dat", "block_2024.dat", "queue.dat", "chain.index"})
        EXPECT_FALSE(fs::exists(fs::symlink_status(gone))) << gone;
    for (const char* kept : {"peers.dat", "block_20245.dat", "block_abcd.dat", "xblock_2024.dat", "block_2024.dat.bak",
                             "block_2022.dat", "block_2021.dat", "sub/block_2020.dat"})
        EXPECT_TRUE(fs::exists(fs::symlink_status(kept))) << kept;
    // Nothing left to remove is no failure.
    EXPECT_TRUE(CNodeFiles::DeleteAll());
}

TEST_F(NodeFilesTest, DeleteAllReportsWhatItCouldNotRemoveAndRemovesTheRest) {
    touch("block_2024.dat");
    touch("chain.index");
    // A directory with a file inside cannot be removed by a plain file removal, so the failure
    // does not depend on permissions.
    fs::create_directory("queue.dat");
    touch("queue.dat/inside");
    std::string error;
    EXPECT_FALSE(CNodeFiles::DeleteAll(error));
    EXPECT_NE(error.find("queue.dat"), std::string::npos) << error;
    EXPECT_FALSE(fs::exists("block_2024.dat"));
    EXPECT_FALSE(fs::exists("chain.index"));
    EXPECT_TRUE(fs::exists("queue.dat/inside"));
}

}  // namespace
