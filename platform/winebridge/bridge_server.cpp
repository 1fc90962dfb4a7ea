/*
 * Runs a TCP server on the loopback address that answers the bridge protocol for the simulated
 * player's USB function. start binds a socket, creates a wake pipe and launches a thread running
 * Impl::run. That thread polls the pipe, the listening socket and every connection, cuts received
 * bytes into frames, and dispatches each frame by the connection's role (driver or control), which
 * the first frame fixes. Driver frames become opens, closes, ioctls and transfers on the current
 * UsbFunction; delayed and pending transfers wait in a list that later loop turns answer. Each
 * turn ends by sending Link frames to match the links the player's mode wants and by republishing
 * a status line under the mutex, which statusLine, waitReady and lastError read from other
 * threads.
 */
#include "platform/winebridge/bridge_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <set>
#include <sstream>
#include <stdexcept>

#include "platform/win32/windows.h"
#include "platform/winebridge/bridge_codec.h"

namespace winebridge {

namespace {

using Clock = std::chrono::steady_clock;

std::string stripLinkPrefix(const std::string& name) {
    const std::string prefix = "\\\\.\\";
    return name.rfind(prefix, 0) == 0 ? name.substr(prefix.size()) : name;
}

}  // namespace

std::vector<std::string> wantedLinks(const sim::Player& player, const zu3diz::UsbFunction& usb, machine::Os os) {
    if (usb.unplugged()) return {};
    switch (player.mode()) {
        case sim::PlayerMode::Normal: return {stripLinkPrefix(zu3diz::normalLinkName(os, usb.instance()))};
        case sim::PlayerMode::Recovery: return {stripLinkPrefix(zu3diz::recoveryLinkName(usb.instance()))};
        default: return {};
    }
}

// The fields under "Server thread state" are used by the thread running run once start has
// launched it. The block after m, and usbNow, are read and written under m.
struct BridgeServer::Impl {
    enum class Role { Unknown, Driver, Control };
    // One accepted socket, whose role stays Unknown until its first frame arrives. dead marks it
    // for closing at the end of the loop turn rather than at once, so conns and the poll array
    // built from it stay in step during dispatch.
    struct Conn {
        int fd = -1;
        Role role = Role::Unknown;
        FrameReader reader;
        bool dead = false;
    };
    // A read or write the device has not finished, or finished with a delay.
    struct Outstanding {
        std::uint32_t handle = 0, request = 0;
        bool read = false;
        bool pending = true;  // the device holds it; otherwise it is answered at `due`
        // due matters only when pending is false.
        Clock::time_point due{};
        // The device's result, sent in the Reply once due has passed.
        std::uint32_t error = 0, bytes = 0;
        std::vector<std::uint8_t> data;  // the read's buffer
    };

    std::shared_ptr<sim::Player> player;
    // usbNow is replaced when the player is plugged back in. Code therefore takes it through usb()
    // under m and holds that shared pointer for the rest of the call.
    std::shared_ptr<zu3diz::UsbFunction> usbNow;
    machine::Os os;
    std::string token;
    Log log;

    int listenFd = -1;
    int wakeRead = -1, wakeWrite = -1;
    std::thread thread;
    std::vector<std::unique_ptr<Conn>> conns;
    // Points into conns. The first accepted Hello sets it, and dropDriver or stop clears it, so at
    // most one connection is the driver.
    Conn* driver = nullptr;

    // Server thread state.
    std::map<std::uint32_t, std::uint64_t> handles;  // bridge handle -> device open id
    // Open ids count up from 1 across drivers. An id is used up even when the open fails.
    std::uint64_t nextOpenId = 0;
    std::vector<Outstanding> outstanding;
    std::set<std::string> links;                                         // links the driver has, as far as told
    std::map<std::uint32_t, std::pair<std::string, bool>> linkRequests;  // request -> (name, create)
    // Request ids for the Link frames this side sends; the driver's Reply is matched against
    // linkRequests by this id.
    std::uint32_t nextRequest = 0;
    // While silent is on, Ioctl frames are not run and get no Reply.
    bool silent = false;
    bool trace = false;             // link changes go to the log too
    std::uint32_t unplugAfter = 0;  // the player leaves as this transfer from now starts; 0: not planned

    // Shared with other threads.
    std::mutex m;
    std::condition_variable changed;
    // ready means a driver has said Hello, is still connected, and no Link request awaits its
    // Reply. publish recomputes it.
    bool ready = false;
    // Counts every accepted Hello, including those of drivers that later left.
    unsigned hellos = 0;
    std::string status;
    // Keeps only the first reported line; later lines go only to the log.
    std::string error;

    std::shared_ptr<zu3diz::UsbFunction> usb() {
        std::lock_guard g(m);
        return usbNow;
    }

    void report(const std::string& line) {
        {
            std::lock_guard g(m);
            if (error.empty()) error = line;
        }
        if (log) log(line);
    }

    // Writes the whole frame, looping over partial sends and EINTR. MSG_NOSIGNAL stops a closed
    // peer from raising SIGPIPE. Any other failure only marks the connection dead, and run closes
    // it at the end of the turn.
    void send(Conn& c, const BridgeFrame& f) {
        if (c.dead) return;
        // Whoever hears this answer and then asks for the status sees what led to it.
        publish();
        const auto bytes = encodeFrame(f);
        std::size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t n = ::send(c.fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
            if (n <= 0) {
                if (n < 0 && errno == EINTR) continue;
                c.dead = true;
                return;
            }
            done += static_cast<std::size_t>(n);
        }
    }

    // Replies go to the current driver only and are dropped when no driver is connected. Argument
    // a carries the Win32 error and b the byte count.
    void reply(std::uint32_t handle, std::uint32_t request, std::uint32_t error, std::uint32_t bytes,
               std::span<const std::uint8_t> data = {}) {
        if (driver) send(*driver, makeFrame(BridgeKind::Reply, handle, request, error, bytes, data));
    }

    // Brings the driver's links to the wanted set: first a delete for each name no longer wanted,
    // then a create for each missing one. links is updated when a Link is sent, not when it is
    // answered, so a later call does not repeat a request that is still waiting.
    void syncLinks() {
        if (!driver) return;
        auto u = usb();
        const auto wanted = wantedLinks(*player, *u, os);
        const std::set<std::string> want(wanted.begin(), wanted.end());
        // Iterates over a copy because names are erased from links inside the loop.
        for (const std::string& name : std::set<std::string>(links))
            if (!want.contains(name)) {
                const std::uint32_t r = ++nextRequest;
                linkRequests[r] = {name, false};
                links.erase(name);
                send(*driver, makeFrame(BridgeKind::Link, 0, r, 0, 0,
                                        {reinterpret_cast<const std::uint8_t*>(name.data()), name.size()}));
            }
        for (const std::string& name : want)
            if (!links.contains(name)) {
                const std::uint32_t r = ++nextRequest;
                linkRequests[r] = {name, true};
                links.insert(name);
                send(*driver, makeFrame(BridgeKind::Link, 0, r, 1, 0,
                                        {reinterpret_cast<const std::uint8_t*>(name.data()), name.size()}));
            }
    }

    // Counts and the link list are gathered before m is taken, because usb() locks m itself and
    // std::mutex is not recursive. Then ready and the status text are set together and the waiters
    // are woken.
    void publish() {
        std::ostringstream s;
        std::size_t pending = 0, delayed = 0;
        for (const auto& o : outstanding) (o.pending ? pending : delayed)++;
        std::string linkList;
        for (const auto& l : links) linkList += (linkList.empty() ? "" : ",") + l;
        auto u = usb();
        std::lock_guard g(m);
        // Right after a Hello that led to one Link, linkRequests holds one entry, so ready stays
        // false until that Link's Reply arrives.
        ready = hellos > 0 && driver != nullptr && linkRequests.empty();
        s << "hellos=" << hellos << " handles=" << handles.size() << " pending=" << pending << " delayed=" << delayed
          << " cancelled=" << u->cancelledTransfers() << " links=" << linkList << " ready=" << (ready ? 1 : 0)
          << " unplugged=" << (u->unplugged() ? 1 : 0);
        status = s.str();
        changed.notify_all();
    }

    // Tells the device that the outstanding transfer at `i` was cancelled and forgets it.
    void cancelAt(std::size_t i) {
        // No Reply is sent for the transfer.
        outstanding.erase(outstanding.begin() + static_cast<std::ptrdiff_t>(i));
        usb()->cancelled();
    }

    // Runs when the driver's connection dies. Outstanding transfers are cancelled without a Reply,
    // device handles are closed and link state is forgotten, so the next Hello starts from no
    // links and syncLinks creates them again.
    void dropDriver() {
        // Nothing the driver had open survives it.
        while (!outstanding.empty()) cancelAt(outstanding.size() - 1);
        auto u = usb();
        for (const auto& [handle, openId] : handles) u->closeHandle(openId);
        handles.clear();
        links.clear();
        linkRequests.clear();
        driver = nullptr;
    }

    // Handles Read and Write. A handle the driver never opened gets ERROR_INVALID_HANDLE at once
    // and does not count toward a planned unplug.
    void onTransfer(const BridgeFrame& f) {
        const BridgeHeader& h = f.header;
        auto u = usb();
        if (!handles.contains(h.handle)) {
            reply(h.handle, h.request, ERROR_INVALID_HANDLE, 0);
            return;
        }
        // With unplug-after 2, the first transfer lowers the count to 1 and runs normally; the
        // second lowers it to 0, unplugs first and then runs against the unplugged function.
        if (unplugAfter > 0 && --unplugAfter == 0) {
            unplugNow();
            u = usb();
        }
        Outstanding o;
        o.handle = h.handle;
        o.request = h.request;
        o.read = h.kind == BridgeKind::Read;
        machine::TransferResult r;
        if (o.read) {
            // The read buffer is h.a bytes, zero-filled; checkFrame has limited h.a to
            // kMaxPayload.
            o.data.assign(h.a, 0);
            r = u->read(o.data);
        } else {
            r = u->write(f.payload);
        }
        // The transfer finished at once. The Reply carries at most h.a read bytes even if r.bytes
        // is larger, and a write sends no data back.
        if (!r.pending && r.delayMs == 0) {
            const std::uint32_t n = o.read ? std::min<std::uint32_t>(r.bytes, h.a) : 0;
            reply(h.handle, h.request, r.error, r.bytes, std::span(o.data).first(n));
            return;
        }
        // Otherwise the transfer is kept. A pending one waits for failPending, a Cancel or a
        // Close; a delayed one is answered by answerDue once due passes.
        o.pending = r.pending;
        o.error = r.error;
        o.bytes = r.bytes;
        o.due = Clock::now() + std::chrono::milliseconds(r.delayMs);
        outstanding.push_back(std::move(o));
    }

    void onDriverFrame(Conn& c, const BridgeFrame& f) {
        const BridgeHeader& h = f.header;
        auto u = usb();
        switch (h.kind) {
            case BridgeKind::Create: {
                // Each Create opens the device with read and write access and read sharing, for an
                // existing device. The open id is stored only when the open succeeds, so a failed
                // Create leaves no handle behind.
                const machine::OpenInfo info{++nextOpenId, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ,
                                             OPEN_EXISTING};
                // While unplugged, openHandle is not called at all.
                std::uint32_t err = u->unplugged() ? ERROR_DEVICE_NOT_CONNECTED : u->openHandle(info);
                if (err == 0) handles[h.handle] = info.handleId;
                reply(h.handle, h.request, err, 0);
                break;
            }
            case BridgeKind::Close: {
                // Walks backwards so that erasing entry i does not shift entries not yet visited.
                // All of the handle's transfers are cancelled before the device handle closes.
                // Close sends no Reply.
                for (std::size_t i = outstanding.size(); i-- > 0;)
                    if (outstanding[i].handle == h.handle) cancelAt(i);
                if (auto it = handles.find(h.handle); it != handles.end()) {
                    u->closeHandle(it->second);
                    handles.erase(it);
                }
                break;
            }
            case BridgeKind::Ioctl: {
                if (silent) break;
                std::vector<std::uint8_t> out(h.b);
                std::uint32_t returned = 0;
                const std::uint32_t err =
                    handles.contains(h.handle) ? u->ioctl(h.a, f.payload, out, returned) : ERROR_INVALID_HANDLE;
                // The count is clamped to the requested b, so the span below stays inside out.
                returned = std::min<std::uint32_t>(returned, h.b);
                reply(h.handle, h.request, err, returned, std::span(out).first(returned));
                break;
            }
            case BridgeKind::Read:
            case BridgeKind::Write: onTransfer(f); break;
            case BridgeKind::Cancel:
                // Removes at most one transfer, the first with this request id, and sends no
                // Reply. An unknown id is ignored, as for a transfer already answered.
                for (std::size_t i = 0; i < outstanding.size(); ++i)
                    if (outstanding[i].request == h.request) {
                        cancelAt(i);
                        break;
                    }
                break;
            case BridgeKind::Reply:
                // A Reply whose request id is not a Link this side sent is ignored. A nonzero a is
                // a Win32 error and gets reported, yet links still shows the change as made.
                if (auto it = linkRequests.find(h.request); it != linkRequests.end()) {
                    if (trace && log)
                        log("bridge: link \\\\.\\" + it->second.first + (it->second.second ? " created" : " deleted") +
                            " (Win32 error " + std::to_string(h.a) + ")");
                    if (h.a != 0)
                        report("bridge: the driver could not " + std::string(it->second.second ? "create" : "delete") +
                               " the link \\\\.\\" + it->second.first + " (Win32 error " + std::to_string(h.a) + ")");
                    linkRequests.erase(it);
                }
                break;
            // Hello, Link, Control and ControlReply are not accepted from a connection that is
            // already the driver, so it is dropped.
            default:
                report(std::string("bridge: the driver sent a ") + kindName(h.kind) +
                       " frame, which only this side sends");
                c.dead = true;
                break;
        }
    }

    // Answers and removes every pending transfer with the given error and leaves delayed ones to
    // answerDue. The entry is copied before erase so the reply does not read a removed element.
    void failPending(std::uint32_t error) {
        for (std::size_t i = outstanding.size(); i-- > 0;)
            if (outstanding[i].pending) {
                const Outstanding o = outstanding[i];
                outstanding.erase(outstanding.begin() + static_cast<std::ptrdiff_t>(i));
                reply(o.handle, o.request, error, 0);
            }
    }

    // Unplugs the current function, cancels any planned unplug and fails pending transfers with
    // ERROR_DEVICE_NOT_CONNECTED. The driver connection and its handle map stay as they are.
    void unplugNow() {
        usb()->unplug();
        unplugAfter = 0;
        failPending(ERROR_DEVICE_NOT_CONNECTED);
    }

    // Runs one command line whose first word is the verb and returns success and an answer. An
    // empty answer with success is replaced by the status line in onFrame, as for status.
    std::pair<bool, std::string> control(const std::string& line) {
        std::istringstream in(line);
        std::string verb, arg;
        in >> verb;
        auto u = usb();
        if (verb == "status") return {true, ""};
        if (verb == "unplug") {
            unplugNow();
            return {true, "unplugged"};
        }
        if (verb == "unplug-after") {
            std::uint32_t n = 0;
            if (!(in >> n) || n == 0) return {false, "unplug-after takes a count of transfers, 1 or more"};
            unplugAfter = n;
            return {true, "the player leaves as transfer " + std::to_string(n) + " from now starts"};
        }
        // A new UsbFunction replaces the unplugged one, built on the same player and instance and
        // given the player's latency. It is swapped in under m so that usb() on any thread sees
        // it.
        if (verb == "plug") {
            if (!u->unplugged()) return {false, "the player is plugged in already"};
            auto fresh = std::make_shared<zu3diz::UsbFunction>(player, u->instance());
            fresh->setLatency(zu3diz::kPlayerLatency);
            std::lock_guard g(m);
            usbNow = fresh;
            return {true, "plugged in"};
        }
        if (verb == "fault") {
            in >> arg;
            if (arg == "clear") {
                u->clearTransferFaults();
                return {true, "faults cleared"};
            }
            zu3diz::TransferFault fault;
            if (arg == "stall")
                fault = zu3diz::TransferFault::Stall;
            else if (arg == "short")
                fault = zu3diz::TransferFault::Short;
            else if (arg == "error")
                fault = zu3diz::TransferFault::Error;
            else
                return {false, "fault takes stall, short, error or clear"};
            // A count or skip that is missing or unreadable defaults to 1 and 0, so "fault short
            // 2" passes count 2 and skip 0.
            std::uint32_t count = 1, skip = 0;
            if (!(in >> count)) count = 1;
            if (!(in >> skip)) skip = 0;
            u->injectTransferFault(fault, count, skip);
            return {true, "fault " + arg};
        }
        if (verb == "silent") {
            in >> arg;
            if (arg != "on" && arg != "off") return {false, "silent takes on or off"};
            silent = arg == "on";
            return {true, "silent " + arg};
        }
        if (verb == "mode") {
            in >> arg;
            const auto mode = sim::parseMode(arg);
            // A mode that parseMode rejects, or MassStorage, is refused. After "mode recovery",
            // the syncLinks that follows each command swaps the links.
            if (!mode || *mode == sim::PlayerMode::MassStorage) return {false, "mode takes normal, recovery or off"};
            player->setMode(*mode);
            return {true, std::string("mode ") + sim::modeName(*mode)};
        }
        return {false, "unknown command '" + verb + "'"};
    }

    // Compares in time that does not depend on where the texts differ.
    bool tokenIs(std::span<const std::uint8_t> shown) const {
        // Only a length mismatch ends the comparison early. Otherwise every byte's XOR is ORed
        // into diff, which stays zero only if all bytes match; an empty token matches only an
        // empty payload.
        if (shown.size() != token.size()) return false;
        unsigned diff = 0;
        for (std::size_t i = 0; i < shown.size(); ++i) diff |= shown[i] ^ static_cast<std::uint8_t>(token[i]);
        return diff == 0;
    }

    // The first frame fixes the role. A Hello with the token makes the connection the driver, a
    // Control whose payload is "token " followed by the token makes it a control connection, and
    // anything else drops it.
    void onFrame(Conn& c, const BridgeFrame& f) {
        if (c.role == Role::Unknown) {
            const std::string tokenCommand = "token ";
            const bool tokenShown = f.header.kind == BridgeKind::Hello
                                        ? tokenIs(f.payload)
                                        : f.payload.size() >= tokenCommand.size() &&
                                              std::equal(tokenCommand.begin(), tokenCommand.end(), f.payload.begin()) &&
                                              tokenIs(std::span(f.payload).subspan(tokenCommand.size()));
            if ((f.header.kind == BridgeKind::Hello || f.header.kind == BridgeKind::Control) && !tokenShown) {
                report(std::string("bridge: a connection's ") + kindName(f.header.kind) +
                       " did not show the session's token; dropped");
                c.dead = true;
                return;
            }
            if (f.header.kind == BridgeKind::Control) {
                c.role = Role::Control;
                const std::string ok = "token accepted";
                send(c, makeFrame(BridgeKind::ControlReply, 0, f.header.request, 0, 0,
                                  {reinterpret_cast<const std::uint8_t*>(ok.data()), ok.size()}));
                return;
            }
            if (f.header.kind == BridgeKind::Hello) {
                // Only one driver at a time: a second Hello is refused while the first driver is
                // still connected.
                if (driver) {
                    report("bridge: a second driver said Hello; refused");
                    c.dead = true;
                    return;
                }
                c.role = Role::Driver;
                driver = &c;
                {
                    std::lock_guard g(m);
                    ++hellos;
                }
                // Links are requested right after Hello; ready waits for their Replies.
                syncLinks();
                return;
            }
            {
                report(std::string("bridge: a connection began with a ") + kindName(f.header.kind) +
                       " frame, not Hello or Control; dropped");
                c.dead = true;
                return;
            }
        }
        if (c.role == Role::Control) {
            if (f.header.kind != BridgeKind::Control) {
                report("bridge: the control connection sent a non-Control frame; dropped");
                c.dead = true;
                return;
            }
            // Each command is followed by syncLinks and publish, so a mode or plug change has
            // already been sent to the driver and shows in the status line that stands in for an
            // empty answer.
            auto [ok, text] = control(std::string(f.payload.begin(), f.payload.end()));
            syncLinks();
            publish();
            if (ok && text.empty()) {
                std::lock_guard g(m);
                text = status;
            }
            // Truncated to kMaxControlText so the reply passes the peer's checkFrame; a 5000-byte
            // status is cut to 4096.
            if (text.size() > kMaxControlText) text.resize(kMaxControlText);
            send(c, makeFrame(BridgeKind::ControlReply, 0, f.header.request, ok ? 0 : 1, 0,
                              {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()}));
            return;
        }
        onDriverFrame(c, f);
    }

    // Sends the Reply of each delayed transfer whose due time has passed, in list order, and
    // leaves pending ones alone. i advances only when nothing was erased.
    void answerDue() {
        const auto now = Clock::now();
        for (std::size_t i = 0; i < outstanding.size();) {
            Outstanding& o = outstanding[i];
            if (o.pending || o.due > now) {
                ++i;
                continue;
            }
            // Moved out before erase, since erase invalidates o.
            const Outstanding done = std::move(o);
            outstanding.erase(outstanding.begin() + static_cast<std::ptrdiff_t>(i));
            // A read's data is clamped to its buffer size, the bytes it asked for, while the Reply
            // still reports done.bytes.
            const std::uint32_t n = done.read ? std::min<std::uint32_t>(done.bytes, done.data.size()) : 0;
            reply(done.handle, done.request, done.error, done.bytes, std::span(done.data).first(n));
        }
    }

    // The timeout is at most 200 ms, so the end-of-turn syncLinks and publish run at least that
    // often. A delayed transfer due sooner shortens it: one due in 35 ms gives 35, and one already
    // late gives 0.
    int pollTimeoutMs() {
        int timeout = 200;
        const auto now = Clock::now();
        for (const auto& o : outstanding)
            if (!o.pending) {
                const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(o.due - now).count();
                timeout = std::min<int>(timeout, static_cast<int>(std::max<long long>(ms, 0)));
            }
        return timeout;
    }

    // Each turn polls, accepts one new connection, reads once from each ready connection and
    // dispatches all of its whole frames, answers due transfers, closes dead connections, and then
    // syncs links and publishes.
    void run() {
        for (;;) {
            std::vector<pollfd> fds{{wakeRead, POLLIN, 0}, {listenFd, POLLIN, 0}};
            for (const auto& c : conns) fds.push_back({c->fd, POLLIN, 0});
            const int n = ::poll(fds.data(), fds.size(), pollTimeoutMs());
            if (n < 0 && errno != EINTR) {
                report(std::string("bridge: poll failed: ") + std::strerror(errno));
                return;
            }
            // Any event on the wake pipe, which stop writes to, ends the thread.
            if (fds[0].revents) return;
            if (fds[1].revents & POLLIN) {
                const int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
                if (fd >= 0) {
                    int one = 1;
                    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
                    auto c = std::make_unique<Conn>();
                    c->fd = fd;
                    conns.push_back(std::move(c));
                }
            }
            // fds[i] for i of 2 or more matches conns[i - 2]: a connection accepted in this turn
            // is appended after fds was built, and nothing is erased until the end of the turn.
            for (std::size_t i = 2; i < fds.size(); ++i) {
                if (!fds[i].revents) continue;
                Conn& c = *conns[i - 2];
                // One recv of at most 64 KiB per connection per turn; any bytes beyond that wait
                // for the next poll.
                std::uint8_t buffer[65536];
                const ssize_t got = ::recv(c.fd, buffer, sizeof buffer, 0);
                // 0 means the peer closed. Any error other than EINTR also marks the connection
                // dead.
                if (got <= 0) {
                    if (got < 0 && errno == EINTR) continue;
                    c.dead = true;
                    continue;
                }
                c.reader.feed({buffer, static_cast<std::size_t>(got)});
                BridgeFrame f;
                std::string why;
                for (;;) {
                    const auto result = c.reader.next(f, why);
                    if (result == FrameReader::Result::NeedMore) break;
                    if (result == FrameReader::Result::Bad) {
                        report("bridge: " + why + "; the connection is dropped");
                        c.dead = true;
                        break;
                    }
                    onFrame(c, f);
                    if (c.dead) break;
                }
            }
            answerDue();
            for (auto it = conns.begin(); it != conns.end();) {
                if ((*it)->dead) {
                    // The driver's state is dropped before its Conn is freed, which would
                    // otherwise leave driver pointing at freed memory.
                    if (driver == it->get()) dropDriver();
                    ::close((*it)->fd);
                    it = conns.erase(it);
                } else {
                    ++it;
                }
            }
            syncLinks();
            publish();
        }
    }
};

// Only stores the parts; nothing listens until start.
BridgeServer::BridgeServer(std::shared_ptr<sim::Player> player, std::shared_ptr<zu3diz::UsbFunction> usb,
                           machine::Os os, std::string token, Log log)
    : impl_(std::make_unique<Impl>()) {
    impl_->token = std::move(token);
    impl_->player = std::move(player);
    impl_->usbNow = std::move(usb);
    impl_->os = os;
    impl_->log = std::move(log);
}

BridgeServer::~BridgeServer() { stop(); }

void BridgeServer::setTrace(bool on) { impl_->trace = on; }

std::uint16_t BridgeServer::start(std::uint16_t port) {
    Impl& d = *impl_;
    d.listenFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (d.listenFd < 0) throw std::runtime_error(std::string("bridge: no socket: ") + std::strerror(errno));
    int one = 1;
    ::setsockopt(d.listenFd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(d.listenFd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(d.listenFd, 8) != 0) {
        const std::string why = std::strerror(errno);
        ::close(d.listenFd);
        d.listenFd = -1;
        throw std::runtime_error("bridge: cannot listen on 127.0.0.1:" + std::to_string(port) + ": " + why);
    }
    socklen_t length = sizeof address;
    ::getsockname(d.listenFd, reinterpret_cast<sockaddr*>(&address), &length);
    int pipeFds[2];
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) throw std::runtime_error("bridge: no pipe");
    d.wakeRead = pipeFds[0];
    d.wakeWrite = pipeFds[1];
    d.publish();
    // The thread captures d by reference; the destructor calls stop, which joins the thread before
    // impl_ is freed.
    d.thread = std::thread([&d] { d.run(); });
    return ntohs(address.sin_port);
}

// Writes one byte to the wake pipe and joins the thread before closing any descriptor. A second
// call finds no joinable thread and every descriptor already at -1.
void BridgeServer::stop() {
    Impl& d = *impl_;
    if (d.thread.joinable()) {
        const char byte = 1;
        [[maybe_unused]] const ssize_t n = ::write(d.wakeWrite, &byte, 1);
        d.thread.join();
    }
    for (auto& c : d.conns) ::close(c->fd);
    d.conns.clear();
    d.driver = nullptr;
    for (int* fd : {&d.listenFd, &d.wakeRead, &d.wakeWrite})
        if (*fd >= 0) {
            ::close(*fd);
            *fd = -1;
        }
}

// Returns true as soon as ready is set, or false when the timeout passes; the notify_all in
// publish wakes it.
bool BridgeServer::waitReady(std::chrono::milliseconds timeout) {
    std::unique_lock lk(impl_->m);
    return impl_->changed.wait_for(lk, timeout, [&] { return impl_->ready; });
}

std::shared_ptr<zu3diz::UsbFunction> BridgeServer::usb() { return impl_->usb(); }

// Sends a control line the way a test would: a new connection to the server's own port, then the
// token frame as request 1 and the command as request 2, in one send. The request-2 ControlReply
// gives the result. Receives time out after 5 seconds, and any failure leaves the result false
// with "the bridge did not answer".
std::pair<bool, std::string> BridgeServer::command(const std::string& line) {
    if (impl_->listenFd < 0) return {false, "the bridge is not running"};
    sockaddr_in address{};
    socklen_t length = sizeof address;
    ::getsockname(impl_->listenFd, reinterpret_cast<sockaddr*>(&address), &length);
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return {false, "no socket"};
    timeval limit{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    std::pair<bool, std::string> result{false, "the bridge did not answer"};
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
        const std::string first = "token " + impl_->token;
        auto bytes = encodeFrame(makeFrame(BridgeKind::Control, 0, 1, 0, 0,
                                           {reinterpret_cast<const std::uint8_t*>(first.data()), first.size()}));
        const auto second = encodeFrame(makeFrame(BridgeKind::Control, 0, 2, 0, 0,
                                                  {reinterpret_cast<const std::uint8_t*>(line.data()), line.size()}));
        bytes.insert(bytes.end(), second.begin(), second.end());
        if (::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size())) {
            FrameReader reader;
            BridgeFrame f;
            std::string error;
            std::uint8_t buffer[4096];
            for (;;) {
                const auto r = reader.next(f, error);
                if (r == FrameReader::Result::Frame) {
                    if (f.header.request != 2) continue;  // the token's answer
                    result = {f.header.a == 0, std::string(f.payload.begin(), f.payload.end())};
                    break;
                }
                if (r == FrameReader::Result::Bad) break;
                const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
                if (n <= 0) break;
                reader.feed({buffer, static_cast<std::size_t>(n)});
            }
        }
    }
    ::close(fd);
    return result;
}

std::string BridgeServer::statusLine() {
    std::lock_guard g(impl_->m);
    return impl_->status;
}

std::string BridgeServer::lastError() {
    std::lock_guard g(impl_->m);
    return impl_->error;
}

}  // namespace winebridge
