// The player's side of the bridge, driven by a stand-in for the driver over a
// real loopback connection. Frames on one connection are handled in order, so
// a control call's reply shows that everything sent before it was handled.
#include "platform/winebridge/bridge_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <optional>

#include "platform/win32/windows.h"
#include "platform/winebridge/bridge_codec.h"
#include "protocol/wire.h"

namespace winebridge {
namespace {

// The server is built with this token, and hello() sends it by default. The tests that drop it
// show that a connection without it is not served.
constexpr const char* kToken = "0123456789abcdef";

// The driver's end of the connection. Every receive is bounded (5 s).
class FakeDriver {
public:
    // A failed connect shows only in connected(), so the tests check that first. SO_RCVTIMEO puts
    // a 5 s limit on each recv, so a silent server makes receive return nullopt instead of
    // hanging.
    explicit FakeDriver(std::uint16_t port) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        timeval limit{5, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    }
    ~FakeDriver() { ::close(fd_); }
    bool connected() const { return connected_; }
    void send(const BridgeFrame& f) { sendRaw(encodeFrame(f)); }
    void sendRaw(const std::vector<std::uint8_t>& bytes) {
        // An ASSERT here returns from this helper only. A short send marks the test as failed, but
        // the caller goes on.
        ASSERT_EQ(::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
    }
    // The next frame, or nullopt when the connection ended or stayed silent.
    std::optional<BridgeFrame> receive() {
        BridgeFrame f;
        std::string error;
        for (;;) {
            // Frames still buffered from an earlier recv are handed out before reading the socket
            // again. recv returns 0 when the server closes the connection and -1 when the time-out
            // runs out; both end in nullopt.
            if (reader_.next(f, error) == FrameReader::Result::Frame) return f;
            std::uint8_t buffer[4096];
            const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
            if (n <= 0) return std::nullopt;
            reader_.feed({buffer, static_cast<std::size_t>(n)});
        }
    }
    // Says Hello and acknowledges the links the server asks for; their names.
    std::vector<std::string> hello(const std::string& token = kToken) {
        // The version goes in field a and the token is the payload; the codec refuses a Hello
        // whose version differs.
        send(makeFrame(BridgeKind::Hello, 0, 0, kBridgeVersion, 0,
                       {reinterpret_cast<const std::uint8_t*>(token.data()), token.size()}));
        return acknowledgeLinks(true);
    }
    std::vector<std::string> acknowledgeLinks(bool create) {
        auto f = receive();
        // Field a of a Link frame is 1 to make a link and 0 to take it away. Any other first frame
        // yields an empty list, so the comparison in the test fails.
        if (!f || f->header.kind != BridgeKind::Link || f->header.a != (create ? 1u : 0u)) return {};
        // The reply carries the Link's request number so the server can match it to the request it
        // made.
        send(makeFrame(BridgeKind::Reply, 0, f->header.request));
        return {std::string(f->payload.begin(), f->payload.end())};
    }
    // A control call's reply: it comes at once.
    std::optional<BridgeFrame> ioctl(std::uint32_t handle, std::uint32_t code, std::uint32_t outBytes) {
        send(makeFrame(BridgeKind::Ioctl, handle, ++request_, code, outBytes));
        return receive();
    }
    // Request numbers count up from 1001 and are shared with ioctl(). Frames sent through send()
    // get their own numbers, and a later reply can be matched to them, as the unplug test does.
    std::uint32_t nextRequest() { return ++request_; }

private:
    int fd_ = -1;
    bool connected_ = false;
    FrameReader reader_;
    std::uint32_t request_ = 1000;
};

struct Rig {
    explicit Rig(machine::Os os = machine::Os::WinXP, sim::PlayerMode mode = sim::PlayerMode::Normal) {
        sim::PlayerConfig config;
        config.mode = mode;
        player = std::shared_ptr<sim::Player>(sim::Player::makeFresh(7, {}, config));
        usb = std::make_shared<zu3diz::UsbFunction>(player, 0);
        server = std::make_unique<BridgeServer>(player, usb, os, kToken, nullptr);
        // FakeDriver connects to the port that start returns, not to the 0 passed in.
        port = server->start(0);
    }
    std::string status(const std::string& key) {
        // A leading space lets the first key match " key=" the same way later keys do. The value
        // runs to the next space or to the end. For example, " handles=0 pending=1" with key
        // pending gives at 10 and from 10+7+2=19, so the value is "1". A missing key gives "?".
        const std::string line = " " + server->statusLine();
        const auto at = line.find(" " + key + "=");
        if (at == std::string::npos) return "?";
        const auto from = at + key.size() + 2;
        return line.substr(from, line.find(' ', from) - from);
    }
    std::shared_ptr<sim::Player> player;
    std::shared_ptr<zu3diz::UsbFunction> usb;
    std::unique_ptr<BridgeServer> server;
    std::uint16_t port = 0;
};

TEST(BridgeServer, TheLinkFollowsTheWindowsAndThePlayersMode) {
    struct Case {
        machine::Os os;
        sim::PlayerMode mode;
        const char* link;
    };
    // XP and Me get ZQ71r0, 98 gets ZQ71u0, and recovery mode gets HvMp3RecDevice0 even on 98.
    for (const Case& c : {Case{machine::Os::WinXP, sim::PlayerMode::Normal, "ZQ71r0"},
                          Case{machine::Os::WinMe, sim::PlayerMode::Normal, "ZQ71r0"},
                          Case{machine::Os::Win98, sim::PlayerMode::Normal, "ZQ71u0"},
                          Case{machine::Os::Win98, sim::PlayerMode::Recovery, "HvMp3RecDevice0"}}) {
        SCOPED_TRACE(c.link);
        Rig rig(c.os, c.mode);
        FakeDriver driver(rig.port);
        ASSERT_TRUE(driver.connected());
        EXPECT_EQ(driver.hello(), std::vector<std::string>{c.link});
        EXPECT_TRUE(rig.server->waitReady(std::chrono::seconds(5)));
    }
}

TEST(BridgeServer, ControlCallsAnswerAtOnceAndAReadWithNothingToSayPendsUntilItsHandleCloses) {
    Rig rig;
    FakeDriver driver(rig.port);
    driver.hello();
    driver.send(makeFrame(BridgeKind::Create, 7, driver.nextRequest()));
    auto created = driver.receive();
    ASSERT_TRUE(created);
    // Field a of a reply carries a Win32 error code, and 0 means success.
    EXPECT_EQ(created->header.a, 0u);

    auto chip = driver.ioctl(7, wire::IOCTL_MP3_GET_CHIP_ID, 4);
    ASSERT_TRUE(chip);
    ASSERT_EQ(chip->payload.size(), 4u);
    EXPECT_EQ(bridgeGet32(chip->payload.data()), wire::chipIdOf(wire::kChip2610));

    // A read with no command before it: the player has nothing to say.
    driver.send(makeFrame(BridgeKind::Read, 7, driver.nextRequest(), 64));
    // Frames are handled in order, so this reply shows the read was handled first. Had the read
    // been answered, receive would have returned that reply here instead.
    ASSERT_TRUE(driver.ioctl(7, wire::IOCTL_MP3_GET_DEVICE_STATUS, 4));  // the read went first and got no reply
    EXPECT_EQ(rig.status("pending"), "1");
    // Close gets no reply, so the next frame received belongs to the ioctl after it.
    driver.send(makeFrame(BridgeKind::Close, 7, 0));
    auto after = driver.ioctl(7, wire::IOCTL_MP3_GET_DEVICE_STATUS, 4);
    ASSERT_TRUE(after);
    EXPECT_EQ(after->header.a, static_cast<std::uint32_t>(ERROR_INVALID_HANDLE));  // the handle is gone
    EXPECT_EQ(rig.status("pending"), "0");
    EXPECT_EQ(rig.status("handles"), "0");
    // Closing the handle cancelled the pending read's transfer, once.
    EXPECT_EQ(rig.usb->cancelledTransfers(), 1u);
}

TEST(BridgeServer, UnplugFailsThePendingReadAndTakesTheLinkAway) {
    Rig rig;
    FakeDriver driver(rig.port);
    driver.hello();
    driver.send(makeFrame(BridgeKind::Create, 1, driver.nextRequest()));
    driver.receive();
    const std::uint32_t read = driver.nextRequest();
    driver.send(makeFrame(BridgeKind::Read, 1, read, 64));
    ASSERT_TRUE(driver.ioctl(1, wire::IOCTL_MP3_GET_DEVICE_STATUS, 4));  // the read is in

    const auto [done, text] = rig.server->command("unplug");
    EXPECT_TRUE(done) << text;

    // The pending read is failed under its own request number, and then the server asks to take
    // the link away (a == 0).
    auto failed = driver.receive();
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->header.request, read);
    EXPECT_EQ(failed->header.a, static_cast<std::uint32_t>(ERROR_DEVICE_NOT_CONNECTED));
    EXPECT_EQ(driver.acknowledgeLinks(false), std::vector<std::string>{"ZQ71r0"});
}

TEST(BridgeServer, ABadFrameDropsTheConnectionWithWhatWasWrong) {
    Rig rig;
    {
        FakeDriver driver(rig.port);
        driver.hello();
        auto bad = encodeFrame(makeFrame(BridgeKind::Read, 1, 2, 64));
        // Breaks the first magic byte, which makes the frame Bad.
        bad[0] = 'X';
        driver.sendRaw(bad);
        // The server closes the connection, so receive ends with nullopt. Leaving the scope closes
        // this socket before lastError is read.
        EXPECT_FALSE(driver.receive());  // closed by the server
    }
    EXPECT_NE(rig.server->lastError().find("does not start with \"ZQWB\""), std::string::npos)
        << rig.server->lastError();
    // Neither a driver nor a test without the session's token is served.
    {
        FakeDriver stranger(rig.port);
        // A Hello with no token payload.
        stranger.send(makeFrame(BridgeKind::Hello, 0, 0, kBridgeVersion));
        EXPECT_FALSE(stranger.receive());
        FakeDriver test(rig.port);
        // Differs from kToken only in its last character.
        const std::string command = "token 0123456789abcdeX";
        test.send(makeFrame(BridgeKind::Control, 0, 1, 0, 0,
                            {reinterpret_cast<const std::uint8_t*>(command.data()), command.size()}));
        EXPECT_FALSE(test.receive());
    }
    // A driver that comes again is served afresh.
    FakeDriver again(rig.port);
    // The connection dropped earlier does not prevent a new one, which gets the same link again.
    EXPECT_EQ(again.hello(), std::vector<std::string>{"ZQ71r0"});
}

}  // namespace
}  // namespace winebridge
