// ezortd_daemon's hold on the file system: it changes nothing outside its tree, and keeps
// writing its data directory below that tree however often it is made again.
#include "build_settings.h"
#include "sandbox.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <linux/landlock.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

const std::string TREE = EZORTD_WRITE_TREE;
// The data directory as seen from the tree: quillmere/data in the default build; empty where
// the tree is the data directory itself.
const std::string BELOW =
    std::string(EZORTD_OUTPUT_DIR).substr(std::min(TREE.size() + 1, sizeof EZORTD_OUTPUT_DIR - 1));

bool landlockHere() {
    return syscall(SYS_landlock_create_ruleset, nullptr, 0, LANDLOCK_CREATE_RULESET_VERSION) >= 1;
}

size_t entries(const std::string &dir) {
    size_t count = 0;
    for ([[maybe_unused]] const auto &entry : std::filesystem::directory_iterator(dir))
        ++count;
    return count;
}

// The test's directory stands for the tree (the simulated layer maps it there), and a second
// one beside it for the rest of the home.
class Confinement : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!landlockHere())
            GTEST_SKIP() << "this kernel (or the emulator) has no Landlock to confine with";
        if (BELOW.empty())
            GTEST_SKIP() << "the tree is the data directory: made again, it is not written";
    }

    std::string data() const {
        return tree.path(BELOW);
    }

    std::string file() const {
        return data() + "/" EZORTD_OUTPUT_NAME;
    }

    size_t cycles() const {
        return eventsStarting(tree.trace(), "sleep").size();
    }

    // Moved away whole, as a removal looks to the daemon, and never half-emptied under it.
    void moveAway(const std::string &path, const std::string &name) const {
        std::filesystem::rename(path, tree.path(name));
    }

    bool writtenSoon() const {
        return eventually([&] { return tree.exists(BELOW + "/" EZORTD_OUTPUT_NAME); },
                          std::chrono::seconds(10));
    }

    Sandbox tree;
    Sandbox outside;
};

TEST_F(Confinement, WritesItsDirectoryMadeLateOrAgainButNothingOutsideItsTree) {
    std::filesystem::create_directories(std::filesystem::path(data()).parent_path());
    Launch launch{DAEMON_PROGRAM, {}, "end never"};
    launch.environment = {"I2C_SIM_MAP=" + TREE + "=" + tree.path(".")};
    pid_t pid = tree.start(launch);
    ASSERT_TRUE(eventually([&] { return cycles() >= 2; }, std::chrono::seconds(10)));

    std::filesystem::create_directory(data());
    EXPECT_TRUE(writtenSoon()) << "made after the start";

    moveAway(data(), "old-data");
    std::filesystem::create_directory(data());
    EXPECT_TRUE(writtenSoon()) << "removed and made again";

    std::string top = tree.path(BELOW.substr(0, BELOW.find('/')));
    moveAway(top, "old-top");
    std::filesystem::create_directories(data());
    EXPECT_TRUE(writtenSoon()) << "its application's tree removed and made again";

    // Led outside through a symlink put in the directory's place after the start.
    moveAway(data(), "old-data-2");
    std::filesystem::create_directory_symlink(outside.path("."), data());
    size_t before = cycles();
    EXPECT_TRUE(eventually([&] { return cycles() >= before + 3; }, std::chrono::seconds(10)));
    EXPECT_EQ(entries(outside.path(".")), 0u) << "a file written outside its tree";

    std::filesystem::remove(data());
    std::filesystem::create_directory(data());
    EXPECT_TRUE(writtenSoon()) << "its directory back";
    ::kill(pid, SIGKILL);
    tree.finish(pid);
}

} // namespace
