// miru-cli image as a user runs it: whole trees, what it refuses, what it
// lists, a full disk and Ctrl-C. The images are judged by 7z and isoinfo.
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <thread>

#include "fs_fixture.h"

using namespace fs_test;

namespace {

class ImageCli : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/miru-cli-XXXXXX";
        dir_ = stdfs::path(mkdtemp(tmpl));
        src_ = dir_ / "src";
        stdfs::create_directories(src_);
    }
    void TearDown() override { stdfs::remove_all(dir_); }
    Outcome image(const std::string& args) {
        return shellRun(std::string(MIRU_CLI) + " image " + args + " -o " + quote(out()));
    }
    std::string out() const { return (dir_ / "out.iso").string(); }
    // Whatever the run left in the target's folder besides the sources.
    std::vector<std::string> leftovers() const {
        std::vector<std::string> names;
        for (const auto& e : stdfs::directory_iterator(dir_))
            if (!e.is_directory()) names.push_back(e.path().filename().string());
        return names;
    }
    stdfs::path dir_, src_;
};

TEST_F(ImageCli, ATreeOfLinuxNamesComesBackByteForByte) {
    const std::map<std::string, std::string> files = {
        {"docs/Привет.txt", "cyrillic"},   {"docs/日本語.txt", "cjk"},     {"emoji 😀.png", std::string(70000, 'e')},
        {".hidden/.rc", "dot"},            {"a.b.c.tar.gz", "dots"},        {"semi;colon.txt", "semi"},
        {"back\\slash.txt", "backslash"},  {"co:lon", "colon"},             {std::string(255, 'n'), "long"},
        {"empty", ""},
    };
    for (const auto& [rel, content] : files) writeAll(src_ / rel, content);
    stdfs::create_directories(src_ / "empty dir");
    const Outcome r = image("--add " + quote(src_.string()) + "=/disc --volume 'My Disc'");
    ASSERT_EQ(r.exitCode, 0) << r.out;
    EXPECT_TRUE(leftovers() == std::vector<std::string>{"out.iso"});
    const Outcome d = shellRun("isoinfo -d -i " + quote(out()));
    EXPECT_NE(d.out.find("Volume id: My Disc"), std::string::npos) << d.out;
    const stdfs::path x = dir_ / "x";
    const Outcome e = shellRun("7z x -y -tiso -o" + quote(x.string()) + " " + quote(out()));
    ASSERT_EQ(e.exitCode, 0) << e.out;
    for (const auto& [rel, content] : files) {
        std::string name = rel;
        for (char& c : name)
            if (c == ';' || c == '\\' || c == ':') c = '_';  // ':' is no Joliet character
        if (rel.size() == 255) name = "";  // beyond the long Joliet limit: shortened
        if (name.empty()) continue;
        EXPECT_EQ(readAll(x / "disc" / name), content) << rel;
    }
    EXPECT_TRUE(stdfs::is_directory(x / "disc" / "empty dir"));
    const Outcome l = shellRun("isoinfo -l -i " + quote(out()));
    EXPECT_EQ(l.out.find(" 01]"), std::string::npos) << "nothing is hidden without --hide-dotfiles";
}

TEST_F(ImageCli, WhatCannotBeReadIsListedAndStopsTheRunUnlessSkipped) {
    writeAll(src_ / "ok.txt", "ok");
    ASSERT_EQ(mkfifo((src_ / "pipe").c_str(), 0600), 0);
    ASSERT_EQ(symlink("/nonexistent/target", (src_ / "dangling").c_str()), 0);
    const int s = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", (src_ / "sock").c_str());
    ASSERT_EQ(bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    writeAll(out(), "previous image");
    Outcome r = image("--add " + quote(src_.string()) + " --volume V");
    EXPECT_EQ(r.exitCode, 1) << r.out;
    for (const char* what : {"FIFO: ", "dangling link: ", "socket: "}) EXPECT_NE(r.out.find(what), std::string::npos) << r.out;
    EXPECT_EQ(readAll(out()), "previous image");
    EXPECT_EQ(leftovers().size(), 1u);
    r = image("--add " + quote(src_.string()) + " --volume V --skip-unreadable");
    EXPECT_EQ(r.exitCode, 0) << r.out;
    EXPECT_NE(r.out.find("FIFO: " + (src_ / "pipe").string() + " (skipped)"), std::string::npos) << r.out;
    const Outcome l = shellRun("isoinfo -J -l -i " + quote(out()));
    EXPECT_NE(l.out.find("ok.txt"), std::string::npos) << l.out;
    EXPECT_EQ(l.out.find("pipe"), std::string::npos) << l.out;
    close(s);
}

TEST_F(ImageCli, RefusalsNameTheirReason) {
    writeAll(src_ / "Readme", "1");
    writeAll(src_ / "README", "2");
    writeAll(dir_ / "other" / "a;b", "3");
    writeAll(dir_ / "other" / "a_b", "4");
    writeAll(dir_ / "long" / std::string(255, 'n'), "5");
    struct Case {
        std::string args;
        int exitCode;
        std::string says;
    };
    const Case cases[] = {
        {"--add " + quote(src_.string()) + " --volume V", 1, "meet on the disc as \\src\\"},
        {"--add " + quote((dir_ / "other").string()) + " --volume V", 1, "meet on the disc as \\other\\a_b"},
        {"--add " + quote((dir_ / "other").string()) + " --volume V --fs 0x40", 105, "ISO level"},
        {"--add " + quote((dir_ / "long").string()) + " --volume V --fs 0x1050", 1,
         "long/" + std::string(255, 'n') + ": the name is too long for UDF (255 characters, at most 254)"},
        {"--add " + quote((dir_ / "missing").string()) + " --volume V", 1, "No such file"},
        {"--add " + quote(src_.string()) + " --volume " + std::string(33, 'v'), 1, "longer than 32"},
    };
    for (const Case& c : cases) {
        const Outcome r = image(c.args);
        EXPECT_EQ(r.exitCode, c.exitCode) << c.args << "\n" << r.out;
        EXPECT_NE(r.out.find(c.says), std::string::npos) << r.out;
        EXPECT_TRUE(leftovers().empty()) << c.args;
    }
}

TEST_F(ImageCli, WithUdfTheBridgeIsReadByThePeersAndTheDvdOrderIsReported) {
    const std::map<std::string, std::string> files = {
        {"docs/Привет.txt", "cyrillic"}, {"emoji 😀.png", std::string(70000, 'e')},
        {std::string(254, 'n'), "254"},  {"empty", ""},
    };
    for (const auto& [rel, content] : files) writeAll(src_ / rel, content);
    writeAll(src_ / ".profile", "hidden");
    const Outcome r = image("--add " + quote(src_.string()) + "=/ --volume 'UDF Disc' --fs 0x1050 --hide-dotfiles");
    ASSERT_EQ(r.exitCode, 0) << r.out;
    EXPECT_NE(r.out.find("DVD-Video order: not made"), std::string::npos) << r.out;
    const Outcome i = shellRun("udfinfo " + quote(out()));
    EXPECT_NE(i.out.find("lvid=UDF Disc\n"), std::string::npos) << i.out;
    EXPECT_NE(i.out.find("numfiles=5\n"), std::string::npos) << i.out;
    EXPECT_NE(i.out.find("udfrev=1.02\n"), std::string::npos) << i.out;
    const stdfs::path x = dir_ / "x";
    const Outcome e = shellRun("7z x -y -tudf -o" + quote(x.string()) + " " + quote(out()));
    ASSERT_EQ(e.exitCode, 0) << e.out;
    for (const auto& [rel, content] : files) EXPECT_EQ(readAll(x / rel), content) << rel;
    EXPECT_EQ(readAll(x / ".profile"), "hidden");
}

TEST_F(ImageCli, DotfilesAreHiddenOnlyWhenAsked) {
    writeAll(src_ / ".profile", "p");
    writeAll(src_ / "shown", "s");
    const Outcome r = image("--add " + quote(src_.string()) + "=/ --volume V --hide-dotfiles");
    ASSERT_EQ(r.exitCode, 0) << r.out;
    const Outcome l = shellRun("isoinfo -J -l -i " + quote(out()));
    const std::size_t at = l.out.find(".profile");
    ASSERT_NE(at, std::string::npos) << l.out;
    EXPECT_NE(l.out.find(" 01]  .profile"), std::string::npos) << l.out;
    EXPECT_NE(l.out.find(" 00]  shown"), std::string::npos) << l.out;
}

TEST_F(ImageCli, AFullDiskLeavesNoImageAndNoTemporaryFile) {
    writeAll(src_ / "big.bin", std::string(4 << 20, 'b'));
    const std::string cmd = "trap '' XFSZ; ulimit -f 2048; " + std::string(MIRU_CLI) + " image --add " +
                            quote(src_.string()) + " --volume V -o " + quote(out());
    const Outcome r = shellRun("bash -c " + quote(cmd));
    EXPECT_EQ(r.exitCode, 1) << r.out;
    EXPECT_TRUE(leftovers().empty());
}

TEST_F(ImageCli, CtrlCStopsCleanlyAndKeepsTheOldImage) {
    {
        FILE* f = std::fopen((src_ / "sparse.bin").c_str(), "wb");
        ASSERT_EQ(ftruncate(fileno(f), off_t(3) << 30), 0);
        std::fclose(f);
    }
    writeAll(out(), "previous image");
    const std::string cmd = std::string(MIRU_CLI) + " image --add " + quote(src_.string()) + " --volume V -o " +
                            quote(out()) + " & pid=$!; " + "for i in $(seq 1 500); do ls " + quote(dir_.string()) +
                            " | grep -q '^~Ko' && break; sleep 0.01; done; kill -INT $pid; wait $pid";
    const Outcome r = shellRun("bash -c " + quote(cmd));
    EXPECT_EQ(r.exitCode, 130) << r.out;
    EXPECT_EQ(readAll(out()), "previous image");
    EXPECT_EQ(leftovers().size(), 1u);
}

}  // namespace
