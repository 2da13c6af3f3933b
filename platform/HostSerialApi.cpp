#include "platform/HostSerialApi.h"
#include "platform/TermiosRates.h"
#include "platform/Utf8.h"

// termios2 lives in the kernel's headers, which clash with <termios.h>: this file uses the
// ioctls alone (TCFLSH for tcflush, TCSBRK for tcdrain).
#include <asm/ioctls.h>
#include <asm/termbits.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/serial.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <limits>
#include <optional>

namespace platform {

namespace {

using SteadyClock = std::chrono::steady_clock;
using Deadline = std::optional<SteadyClock::time_point>;

constexpr std::uint32_t kMaxDword = 0xFFFFFFFFu;
constexpr std::uint32_t CE_RXOVER = 0x0001;
constexpr std::uint32_t CE_OVERRUN = 0x0002;
constexpr std::uint32_t CE_RXPARITY = 0x0004;
constexpr std::uint32_t CE_FRAME = 0x0008;
constexpr std::uint32_t CE_BREAK = 0x0010;
constexpr std::uint32_t SETXOFF = 1;
constexpr std::uint32_t SETXON = 2;
constexpr std::uint32_t SETBREAK = 8;
constexpr std::uint32_t CLRBREAK = 9;

int Ioctl(int fd, unsigned long request, void* arg) {
    int r;
    do {
        r = ::ioctl(fd, request, arg);
    } while (r < 0 && errno == EINTR);
    return r;
}

int IoctlValue(int fd, unsigned long request, long value) {
    int r;
    do {
        r = ::ioctl(fd, request, value);
    } while (r < 0 && errno == EINTR);
    return r;
}

Deadline DeadlineAfter(SteadyClock::time_point start, std::uint64_t ms) {
    if (ms == 0) return std::nullopt;
    return start + std::chrono::milliseconds(ms);
}

// Milliseconds to wait in poll() before the deadline, rounded up so poll never wakes early;
// -1 for no deadline, 0 once it has passed.
int PollTimeout(const Deadline& d) {
    if (!d) return -1;
    const auto left = *d - SteadyClock::now();
    if (left <= SteadyClock::duration::zero()) return 0;
    const auto us = std::chrono::duration_cast<std::chrono::microseconds>(left).count();
    const long long ms = (us + 999) / 1000;
    return static_cast<int>(std::min<long long>(ms, std::numeric_limits<int>::max()));
}

Deadline Earlier(const Deadline& a, const Deadline& b) {
    if (!a) return b;
    if (!b) return a;
    return std::min(*a, *b);
}

bool Passed(const Deadline& d) { return d && SteadyClock::now() >= *d; }

// Waits for the events or the deadline. Returns the revents (0 on time-out), -1 on an error.
int WaitFor(int fd, short events, const Deadline& d) {
    while (true) {
        pollfd p{fd, events, 0};
        const int r = ::poll(&p, 1, PollTimeout(d));
        if (r < 0) {
            if (errno == EINTR) continue;
            return -1;
        }
        if (r == 0) {
            if (Passed(d) || !d) return 0;
            continue;  // rounding woke us a little early
        }
        return p.revents;
    }
}

}  // namespace

HostSerialApi::HostSerialApi(std::string devdir) : devdir_(std::move(devdir)) {}

HostSerialApi::~HostSerialApi() {
    for (auto& [h, port] : ports_) Release(port);
}

bool HostSerialApi::Release(const Port& port) {
    if (port.clearExclusive) IoctlValue(port.fd, TIOCNXCL, 0);
    return ::close(port.fd) == 0;  // the flock goes with the descriptor
}

bool HostSerialApi::Find(Handle h, Port& out) {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto it = ports_.find(h);
    if (it == ports_.end()) return false;
    out = it->second;
    return true;
}

void HostSerialApi::Store(Handle h, const Port& port) {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto it = ports_.find(h);
    if (it != ports_.end() && it->second.fd == port.fd) it->second = port;
}

std::string HostSerialApi::DevicePath(const std::u16string& path) const {
    static const std::u16string kPrefix = u"\\\\.\\";
    if (path.size() <= kPrefix.size() || path.compare(0, kPrefix.size(), kPrefix) != 0) return {};
    const std::u16string name = path.substr(kPrefix.size());
    if (name == u"." || name == u"..") return {};
    for (char16_t c : name) {
        if (c == u'/' || c == u'\\' || c == 0) return {};
    }
    std::string utf8;
    if (!Utf16ToUtf8(name, utf8)) return {};
    return devdir_ + "/" + utf8;
}

Handle HostSerialApi::CreateFileW(const std::u16string& path, std::uint32_t, std::uint32_t,
                                  std::uint32_t creationDisposition, std::uint32_t) {
    if (creationDisposition != OPEN_EXISTING) return INVALID_HANDLE_VALUE;
    const std::string file = DevicePath(path);
    if (file.empty()) return INVALID_HANDLE_VALUE;
    int fd;
    do {
        fd = ::open(file.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return INVALID_HANDLE_VALUE;
    termios2 t{};
    // Only a terminal is a port. The flock comes first, so a port another program holds is
    // left untouched. TIOCEXCL then turns away openers that do not lock (root passes it, but
    // not the flock); it outlives our descriptor, so every close clears it again.
    if (Ioctl(fd, TCGETS2, &t) < 0 || ::flock(fd, LOCK_EX | LOCK_NB) < 0) {
        ::close(fd);
        return INVALID_HANDLE_VALUE;
    }
    int alreadyExclusive = 0;  // set by a program that does not lock, which only root gets past
    if (Ioctl(fd, TIOCGEXCL, &alreadyExclusive) < 0) alreadyExclusive = 0;
    if (!alreadyExclusive && IoctlValue(fd, TIOCEXCL, 0) < 0) {
        ::close(fd);
        return INVALID_HANDLE_VALUE;
    }
    Port port;
    port.fd = fd;
    port.clearExclusive = !alreadyExclusive;
    std::lock_guard<std::mutex> lock(mutex_);
    const Handle h = next_++;
    ports_[h] = port;
    return h;
}

bool HostSerialApi::SetupComm(Handle h, std::uint32_t, std::uint32_t) {
    // The kernel sizes its own queues; the call only has to name an open port.
    Port p;
    return Find(h, p);
}

bool HostSerialApi::GetCommState(Handle h, Dcb& dcb) {
    Port p;
    if (!Find(h, p)) return false;
    termios2 t{};
    if (Ioctl(p.fd, TCGETS2, &t) < 0) return false;
    Dcb d;
    if (p.dcbSet) {
        d = p.dcb;
    } else {
        d.fDtrControl = DTR_CONTROL_ENABLE;
        d.fRtsControl = RTS_CONTROL_ENABLE;
        d.fTXContinueOnXoff = 1;
        d.XonLim = 2048;
        d.XoffLim = 512;
    }
    d.DCBlength = sizeof(Dcb);
    d.BaudRate = RateOf(t);
    d.fBinary = 1;
    d.fParity = (t.c_iflag & INPCK) ? 1 : 0;
    d.fOutxCtsFlow = (t.c_cflag & CRTSCTS) ? 1 : 0;
    if (t.c_cflag & CRTSCTS) {
        d.fRtsControl = RTS_CONTROL_HANDSHAKE;
    } else if (d.fRtsControl == RTS_CONTROL_HANDSHAKE) {
        d.fRtsControl = RTS_CONTROL_ENABLE;
    }
    d.fOutX = (t.c_iflag & IXON) ? 1 : 0;
    d.fInX = (t.c_iflag & IXOFF) ? 1 : 0;
    switch (t.c_cflag & CSIZE) {
        case CS5: d.ByteSize = 5; break;
        case CS6: d.ByteSize = 6; break;
        case CS7: d.ByteSize = 7; break;
        default: d.ByteSize = 8; break;
    }
    if (!(t.c_cflag & PARENB)) {
        d.Parity = NOPARITY;
    } else {
        d.Parity = (t.c_cflag & PARODD) ? ODDPARITY : EVENPARITY;
    }
    d.StopBits = (t.c_cflag & CSTOPB) ? TWOSTOPBITS : ONESTOPBIT;
    d.XonChar = static_cast<char>(t.c_cc[VSTART]);
    d.XoffChar = static_cast<char>(t.c_cc[VSTOP]);
    dcb = d;
    return true;
}

bool HostSerialApi::SetCommState(Handle h, const Dcb& dcb) {
    Port p;
    if (!Find(h, p)) return false;
    // Refused as Windows refuses them: settings termios cannot carry.
    if (dcb.BaudRate == 0 || dcb.ByteSize < 5 || dcb.ByteSize > 8 || dcb.Parity > EVENPARITY ||
        (dcb.StopBits != ONESTOPBIT && dcb.StopBits != TWOSTOPBITS)) {
        return false;
    }
    termios2 t{};
    if (Ioctl(p.fd, TCGETS2, &t) < 0) return false;
    // Raw: no line editing, no translation, no signals, no output processing.
    t.c_iflag &= ~static_cast<tcflag_t>(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON | IXOFF |
                                        IXANY | INPCK | IUCLC | IMAXBEL);
    t.c_oflag &= ~static_cast<tcflag_t>(OPOST);
    t.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
    t.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | PARODD | CSTOPB | CRTSCTS | CMSPAR);
    t.c_cflag |= CREAD | CLOCAL;
    static constexpr tcflag_t kSizes[] = {CS5, CS6, CS7, CS8};
    t.c_cflag |= kSizes[dcb.ByteSize - 5];
    if (dcb.Parity == ODDPARITY) t.c_cflag |= PARENB | PARODD;
    if (dcb.Parity == EVENPARITY) t.c_cflag |= PARENB;
    if (dcb.StopBits == TWOSTOPBITS) t.c_cflag |= CSTOPB;
    if (dcb.fParity && dcb.Parity != NOPARITY) t.c_iflag |= INPCK;
    if (dcb.fOutxCtsFlow || dcb.fRtsControl == RTS_CONTROL_HANDSHAKE) t.c_cflag |= CRTSCTS;
    if (dcb.fOutX) t.c_iflag |= IXON;
    if (dcb.fInX) t.c_iflag |= IXOFF;
    if (dcb.fOutX || dcb.fInX) {
        t.c_cc[VSTART] = static_cast<cc_t>(dcb.XonChar);
        t.c_cc[VSTOP] = static_cast<cc_t>(dcb.XoffChar);
    }
    // Reads wait in poll(), never in the line discipline.
    t.c_cc[VMIN] = 0;
    t.c_cc[VTIME] = 0;
    SetRate(t, dcb.BaudRate);
    if (Ioctl(p.fd, TCSETS2, &t) < 0) return false;

    // The modem lines as the settings say; a pty has none, which must not fail the call.
    int dtr = TIOCM_DTR;
    int rts = TIOCM_RTS;
    Ioctl(p.fd, dcb.fDtrControl == DTR_CONTROL_DISABLE ? TIOCMBIC : TIOCMBIS, &dtr);
    if (dcb.fRtsControl != RTS_CONTROL_HANDSHAKE) {
        Ioctl(p.fd, dcb.fRtsControl == RTS_CONTROL_ENABLE ? TIOCMBIS : TIOCMBIC, &rts);
    }
    p.dcb = dcb;
    p.dcbSet = true;
    Store(h, p);
    return true;
}

bool HostSerialApi::SetCommTimeouts(Handle h, const CommTimeouts& timeouts) {
    Port p;
    if (!Find(h, p)) return false;
    p.timeouts = timeouts;
    Store(h, p);
    return true;
}

bool HostSerialApi::ReadFile(Handle h, std::uint8_t* buffer, std::uint32_t count, std::uint32_t* read) {
    if (read) *read = 0;
    Port p;
    if (!Find(h, p) || (!buffer && count > 0)) return false;
    const CommTimeouts& to = p.timeouts;
    const auto start = SteadyClock::now();
    std::uint32_t got = 0;

    // The Win32 meanings of the time-outs: MAXDWORD interval with zero totals returns at once
    // with what is there; MAXDWORD interval and multiplier waits up to the constant for a first
    // byte; otherwise the total bounds the read and a non-zero interval bounds each gap.
    const bool returnAtOnce =
        to.ReadIntervalTimeout == kMaxDword && to.ReadTotalTimeoutMultiplier == 0 && to.ReadTotalTimeoutConstant == 0;
    const bool firstByteOnly = to.ReadIntervalTimeout == kMaxDword && to.ReadTotalTimeoutMultiplier == kMaxDword &&
                               to.ReadTotalTimeoutConstant != 0 && to.ReadTotalTimeoutConstant != kMaxDword;
    Deadline total;
    std::optional<std::chrono::milliseconds> interval;
    if (firstByteOnly) {
        total = DeadlineAfter(start, to.ReadTotalTimeoutConstant);
    } else if (!returnAtOnce) {
        total = DeadlineAfter(start, static_cast<std::uint64_t>(to.ReadTotalTimeoutMultiplier) * count +
                                         to.ReadTotalTimeoutConstant);
        if (to.ReadIntervalTimeout != 0 && to.ReadIntervalTimeout != kMaxDword) {
            interval = std::chrono::milliseconds(to.ReadIntervalTimeout);
        }
    }
    auto lastByte = start;
    bool pollSaidReadable = false;

    while (got < count) {
        const ssize_t n = ::read(p.fd, buffer + got, count - got);
        if (n > 0) {
            got += static_cast<std::uint32_t>(n);
            lastByte = SteadyClock::now();
            pollSaidReadable = false;
            if (firstByteOnly) {
                // Take what else is there already, then return.
                total = lastByte;
            }
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno != EAGAIN) {
            if (read) *read = got;
            return false;  // EIO: the other end is gone
        }
        if (pollSaidReadable) {
            // Readable yet nothing to read: a hung-up line; end rather than spin.
            if (read) *read = got;
            return false;
        }
        if (returnAtOnce) break;
        Deadline until = total;
        if (interval && got > 0) until = Earlier(until, lastByte + *interval);
        if (firstByteOnly && got > 0) break;
        if (Passed(until)) break;
        const int ev = WaitFor(p.fd, POLLIN, until);
        if (ev < 0) {
            if (read) *read = got;
            return false;
        }
        if (ev == 0) break;  // time-out
        if ((ev & POLLIN) == 0) {
            if (read) *read = got;
            return false;  // POLLHUP, POLLERR or POLLNVAL without data
        }
        pollSaidReadable = true;
    }
    if (read) *read = got;
    return true;
}

bool HostSerialApi::WriteFile(Handle h, const std::uint8_t* buffer, std::uint32_t count, std::uint32_t* written) {
    if (written) *written = 0;
    Port p;
    if (!Find(h, p) || (!buffer && count > 0)) return false;
    const Deadline total =
        DeadlineAfter(SteadyClock::now(), static_cast<std::uint64_t>(p.timeouts.WriteTotalTimeoutMultiplier) * count +
                                              p.timeouts.WriteTotalTimeoutConstant);
    std::uint32_t sent = 0;
    bool ok = true;
    while (sent < count) {
        const ssize_t n = ::write(p.fd, buffer + sent, count - sent);
        if (n > 0) {
            sent += static_cast<std::uint32_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno != EAGAIN) {
            ok = false;
            break;
        }
        const int ev = WaitFor(p.fd, POLLOUT, total);
        if (ev <= 0 || (ev & POLLOUT) == 0) {
            ok = false;  // time-out, or the line is gone
            break;
        }
    }
    if (written) *written = sent;
    return ok;
}

bool HostSerialApi::PurgeComm(Handle h, std::uint32_t flags) {
    Port p;
    if (!Find(h, p)) return false;
    if (flags & ~(PURGE_TXABORT | PURGE_RXABORT | PURGE_TXCLEAR | PURGE_RXCLEAR)) return false;
    // Reads and writes here are synchronous, so nothing is pending to abort: clearing is all.
    const bool rx = flags & (PURGE_RXABORT | PURGE_RXCLEAR);
    const bool tx = flags & (PURGE_TXABORT | PURGE_TXCLEAR);
    if (!rx && !tx) return true;
    const long which = rx && tx ? TCIOFLUSH : rx ? TCIFLUSH : TCOFLUSH;
    return IoctlValue(p.fd, TCFLSH, which) == 0;
}

bool HostSerialApi::ClearCommError(Handle h, std::uint32_t* errors, ComStat* stat) {
    Port p;
    if (!Find(h, p)) return false;
    int inQueue = 0;
    if (Ioctl(p.fd, FIONREAD, &inQueue) < 0) {
        // A hung-up line: whatever was queued is gone with it, so nothing is waiting.
        if (errors) *errors = 0;
        if (stat) *stat = ComStat{};
        return false;
    }
    int outQueue = 0;
    if (Ioctl(p.fd, TIOCOUTQ, &outQueue) < 0) outQueue = 0;
    // Line errors are the growth of the driver's counters since the last call (a pty has none).
    std::uint32_t e = 0;
    serial_icounter_struct ic{};
    if (Ioctl(p.fd, TIOCGICOUNT, &ic) == 0) {
        if (ic.frame != p.counts.frame) e |= CE_FRAME;
        if (ic.overrun != p.counts.overrun) e |= CE_OVERRUN;
        if (ic.parity != p.counts.parity) e |= CE_RXPARITY;
        if (ic.brk != p.counts.brk) e |= CE_BREAK;
        if (ic.buf_overrun != p.counts.bufOverrun) e |= CE_RXOVER;
        p.counts = {ic.frame, ic.overrun, ic.parity, ic.brk, ic.buf_overrun};
        Store(h, p);
    }
    if (errors) *errors = e;
    if (stat) {
        *stat = ComStat{};
        stat->cbInQue = static_cast<std::uint32_t>(std::max(inQueue, 0));
        stat->cbOutQue = static_cast<std::uint32_t>(std::max(outQueue, 0));
    }
    return true;
}

bool HostSerialApi::EscapeCommFunction(Handle h, std::uint32_t function) {
    Port p;
    if (!Find(h, p)) return false;
    int dtr = TIOCM_DTR;
    int rts = TIOCM_RTS;
    switch (function) {
        case SETDTR: return Ioctl(p.fd, TIOCMBIS, &dtr) == 0;
        case CLRDTR: return Ioctl(p.fd, TIOCMBIC, &dtr) == 0;
        case SETRTS: return Ioctl(p.fd, TIOCMBIS, &rts) == 0;
        case CLRRTS: return Ioctl(p.fd, TIOCMBIC, &rts) == 0;
        case SETBREAK: return IoctlValue(p.fd, TIOCSBRK, 0) == 0;
        case CLRBREAK: return IoctlValue(p.fd, TIOCCBRK, 0) == 0;
        case SETXOFF: return IoctlValue(p.fd, TCXONC, TCOOFF) == 0;
        case SETXON: return IoctlValue(p.fd, TCXONC, TCOON) == 0;
        default: return false;
    }
}

bool HostSerialApi::FlushFileBuffers(Handle h) {
    Port p;
    if (!Find(h, p)) return false;
    // tcdrain has no time limit, and on a pty nobody may be reading: watch the output queue
    // empty within the write time-out for what is queued, then let the driver finish.
    int queued = 0;
    if (Ioctl(p.fd, TIOCOUTQ, &queued) < 0) return false;
    if (queued > 0) {
        termios2 t{};
        const std::uint32_t baud = Ioctl(p.fd, TCGETS2, &t) == 0 ? std::max<std::uint32_t>(RateOf(t), 50) : 9600;
        const auto start = SteadyClock::now();
        const std::uint64_t limitMs =
            (p.timeouts.WriteTotalTimeoutMultiplier || p.timeouts.WriteTotalTimeoutConstant)
                ? static_cast<std::uint64_t>(p.timeouts.WriteTotalTimeoutMultiplier) * queued +
                      p.timeouts.WriteTotalTimeoutConstant
                : 1000 + 2 * static_cast<std::uint64_t>(queued) * 10 * 1000 / baud;
        const auto deadline = start + std::chrono::milliseconds(limitMs);
        while (queued > 0) {
            const auto now = SteadyClock::now();
            if (now >= deadline) return false;
            // The time the queue takes at the line rate, within the deadline, at least 1 ms.
            auto wait = std::chrono::microseconds(static_cast<std::uint64_t>(queued) * 10 * 1000000 / baud);
            wait = std::clamp(wait, std::chrono::microseconds(1000),
                              std::chrono::duration_cast<std::chrono::microseconds>(deadline - now));
            const timespec ts{static_cast<time_t>(wait.count() / 1000000),
                              static_cast<long>((wait.count() % 1000000) * 1000)};
            ::ppoll(nullptr, 0, &ts, nullptr);
            if (Ioctl(p.fd, TIOCOUTQ, &queued) < 0) return false;
        }
    }
    return IoctlValue(p.fd, TCSBRK, 1) == 0;  // tcdrain: the last byte out of the UART
}

bool HostSerialApi::CloseHandle(Handle h) {
    Port port;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        const auto it = ports_.find(h);
        if (it == ports_.end()) return false;
        port = it->second;
        ports_.erase(it);
    }
    return Release(port);
}

}  // namespace platform
