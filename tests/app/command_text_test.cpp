// The command text: how it is built, how the window reads it, and the
// hand-over between instances with bad senders and a missing receiver.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <thread>

#include "app/core/command_text.h"
#include "app_test_env.h"

using namespace miru::core;

// Follows a command text from launch arguments to its kind, then across the socket to a running
// instance. launchArgument turns desktop forms into command texts, which classifyCommand sorts
// into a kind, an action type and a drive. encodeHandOver and HandOverDecoder are the two ends of
// the wire format, and sendHandOver is run against a real Unix socket whose receiver must be
// listening before a send can succeed. Tests that need the file system work under a PrivateHome.
TEST(CommandText, ClassifierTable) {
    miru::test::PrivateHome home;
    // A VIDEO_TS path counts only if the folder exists, so one is made and "missing/VIDEO_TS" is
    // left out. VIDEO_TS.x exists too, which shows that existence without the exact folder name is
    // not enough.
    std::filesystem::create_directories(home.path("disc/VIDEO_TS"));
    std::filesystem::create_directories(home.path("VIDEO_TS.x"));
    struct {
        std::string text;
        CommandKind kind;
        int32_t type;
    } cases[] = {
        {"", CommandKind::ShowWindow, 0},
        {"/IC", CommandKind::TrayStart, 0},
        {"/AB", CommandKind::About, 0},
        {"/WZ", CommandKind::Wizard, 0},
        {"/ic", CommandKind::Invalid, 0},  // compared exactly
        {"E:\\", CommandKind::DriveRoot, 0},
        {"/home/u/My Copy.KWD", CommandKind::Document, 0},
        {"/data/image.di", CommandKind::DiscImage, 32},
        {"/data/album.cue", CommandKind::CueSheet, 37},
        {home.path("disc/VIDEO_TS"), CommandKind::VideoTs, 38},
        {home.path("disc/VIDEO_TS/"), CommandKind::VideoTs, 38},
        {home.path("missing/VIDEO_TS"), CommandKind::Invalid, 0},
        {home.path("VIDEO_TS.x"), CommandKind::Invalid, 0},
        {"/data/photo.jpg", CommandKind::Invalid, 0},
    };
    // Documents and images are told by their ending, and .KWD in capitals still counts. The test
    // creates none of these files, so their kind doesn't depend on their being there.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const CommandClass k = classifyCommand(c.text);
        EXPECT_EQ(k.kind, c.kind);
        EXPECT_EQ(k.actionType, c.type);
    }
    // The drive letter comes back in upper case whatever was typed, unlike the switches, where /ic
    // is refused.
    EXPECT_EQ(classifyCommand("e:\\").drive, 'E');
    EXPECT_EQ(invalidLaunchText("/x.jpg"), "Invalid launch parameter: </x.jpg>");
}

TEST(CommandText, ArgumentsAndAbsolutePaths) {
    EXPECT_EQ(commandTextFromArgs({}), "");
    EXPECT_EQ(commandTextFromArgs({"/IC"}), "/IC");
    // Words are joined with one space, so a path with a space that the shell split in two is whole
    // again.
    EXPECT_EQ(commandTextFromArgs({"My", "Doc.kwd"}), "My Doc.kwd");
    struct {
        const char* text;
        const char* out;
    } cases[] = {{"rel/doc.kwd", "/work/here/rel/doc.kwd"}, {"./doc.kwd", "/work/here/doc.kwd"},
                 {"/abs/doc.kwd", "/abs/doc.kwd"},        {"/IC", "/IC"},
                 {"D:\\", "D:\\"},                        {"", ""}};
    // Only relative paths are put under the working folder. Switches, drive roots and the empty
    // text must pass unchanged, or the classifier would no longer know them.
    for (auto c : cases) EXPECT_EQ(absoluteCommandText(c.text, "/work/here"), c.out) << c.text;
}

TEST(CommandText, DecoderBoundsEveryMessage) {
    const std::string text = "/home/u/\xC3\xA9t\xC3\xA9 doc.kwd";  // names go as bytes
    const std::string wire = encodeHandOver(text);
    HandOverDecoder d;
    // Each proper prefix must ask for more. Feeding single bytes also splits the two-byte
    // characters, so the decoder can't depend on how the stream is cut.
    for (std::size_t i = 0; i + 1 < wire.size(); ++i) EXPECT_EQ(d.feed(&wire[i], 1), HandOverDecoder::State::NeedMore);
    EXPECT_EQ(d.feed(&wire.back(), 1), HandOverDecoder::State::Complete);
    EXPECT_EQ(d.text(), text);

    HandOverDecoder big;
    const std::string huge = encodeHandOver(std::string(kHandOverLimit + 1, 'x'));
    // Eight bytes are enough to refuse a text one byte over the limit, so the body needn't arrive
    // or be stored first.
    EXPECT_EQ(big.feed(huge.data(), 8), HandOverDecoder::State::TooLarge);

    // An empty text is a complete message, not a lack of data; the receiver then shows its window.
    HandOverDecoder empty;
    const std::string none = encodeHandOver("");
    EXPECT_EQ(empty.feed(none.data(), none.size()), HandOverDecoder::State::Complete);
    EXPECT_EQ(empty.text(), "");
}

TEST(CommandText, SendWaitsForTheReceiptAndGivesUpInTime) {
    miru::test::PrivateHome home;
    const std::string path = home.path("run/instance");
    std::string error;
    // Nothing is bound to the path yet, so this send finds no receiver.
    EXPECT_FALSE(sendHandOver(path, "/x.kwd", 300, error));
    EXPECT_NE(error.find("no running instance"), std::string::npos);

    const int server = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, path.c_str());
    ASSERT_EQ(::bind(server, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    // Listening starts before the thread does. The kernel queues connections from here on, so a
    // send can't fail because accept hasn't run yet.
    ASSERT_EQ(::listen(server, 4), 0);
    std::string received;
    // Connections are accepted in order: the first send gets the silent peer, the second the
    // answering one. The silent socket stays open to the end, because closing it early would end
    // the first send by a hang-up and not by its time limit.
    std::thread receiver([&] {
        // First a peer that accepts and never answers, then one that answers.
        int silent = ::accept(server, nullptr, nullptr);
        int c = ::accept(server, nullptr, nullptr);
        HandOverDecoder d;
        char buf[256];
        while (d.state() == HandOverDecoder::State::NeedMore) {
            const ssize_t n = ::recv(c, buf, sizeof buf, 0);
            // A closed or failed connection ends the loop, so a broken sender can't hang the join
            // below.
            if (n <= 0) break;
            d.feed(buf, std::size_t(n));
        }
        received = d.text();
        ::send(c, "K", 1, MSG_NOSIGNAL);
        ::close(c);
        ::close(silent);
    });
    std::string silentError;
    EXPECT_FALSE(sendHandOver(path, "/first.kwd", 300, silentError));
    EXPECT_NE(silentError.find("did not accept"), std::string::npos);
    EXPECT_TRUE(sendHandOver(path, "/second.kwd", 5000, error)) << error;
    // The thread writes received without a lock; joining first makes reading it here well defined.
    receiver.join();
    EXPECT_EQ(received, "/second.kwd");
    ::close(server);
}

TEST(LaunchArgument, DesktopFormsBecomeCommandTexts) {
    // Device and mount point. The root on sda1 and the name sr0x must both be turned down, so a
    // mount point alone, or a name that merely begins like sr0, doesn't make a drive.
    const std::vector<std::pair<std::string, std::string>> mounts = {
        {"/dev/sr1", "/media/u/MY DISC"}, {"/dev/sda1", "/"}, {"/dev/sr0x", "/media/u/odd"}};
    const struct {
        const char* arg;
        const char* text;
    } cases[] = {
        {"file:///home/u/My%20Doc.kwd", "/home/u/My Doc.kwd"},
        {"file://localhost/tmp/a.di", "/tmp/a.di"},
        {"file://elsewhere/tmp/a.di", "file://elsewhere/tmp/a.di"},  // refused later as invalid
        {"file:///tmp/a%00.kwd", "file:///tmp/a%00.kwd"},
        {"file:///tmp/a%2", "file:///tmp/a%2"},
        {"cdda://sr0/", "/dev/sr0"},
        {"cdda://sr0/../../etc", "cdda://sr0/../../etc"},
        {"/media/u/MY DISC/", "/dev/sr1"},
        {"file:///media/u/MY%20DISC", "/dev/sr1"},
        {"/media/u/odd", "/media/u/odd"},  // not an optical drive's device
        {"/", "/"},
        {"burn:///", ""},
        {"/IC", "/IC"},
    };
    // An argument that can't be converted cleanly comes back unchanged: another host, an encoded
    // NUL, a cut escape or a path after the cdda device. The classifier then decides about it.
    for (const auto& c : cases) EXPECT_EQ(launchArgument(c.arg, mounts), c.text) << c.arg;
    const CommandClass drive = classifyCommand("/dev/sr1");
    EXPECT_EQ(drive.kind, CommandKind::DriveRoot);
    // The device is kept without its /dev/ prefix.
    EXPECT_EQ(drive.device, "sr1");
    EXPECT_EQ(classifyCommand("/dev/sda").kind, CommandKind::Invalid);
    EXPECT_EQ(classifyCommand(launchArgument("burn:///", mounts)).kind, CommandKind::ShowWindow);
}
