#include "sim/PtyDriver.h"
#include "platform/TermiosRates.h"

// termios2 (any line rate) lives in the kernel's headers, which clash with <termios.h>: this file
// uses the ioctls alone.
#include <asm/ioctls.h>
#include <asm/termbits.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <queue>
#include <thread>
#include <utility>
#include <vector>

namespace sim {

namespace {

using Steady = std::chrono::steady_clock;

// Device timers due this close to a wake run in it (see the header).
constexpr Micros kRunAheadUs = 5000;
// Timers run in one wake at most, so that a model which keeps scheduling at once (a flood with
// no wire time) cannot starve the pty and the jobs.
constexpr int kTimersPerWake = 4096;

int Ioctl(int fd, unsigned long request, void* arg) {
    int r;
    do {
        r = ::ioctl(fd, request, arg);
    } while (r < 0 && errno == EINTR);
    return r;
}

std::int64_t ByteNs(std::uint32_t baud) { return 10'000'000'000LL / (baud ? baud : 9600); }

}  // namespace

struct PtyDriver::Impl final : DeviceLink, Scheduler {
    explicit Impl(SimDevice& d) : device(d), start(Steady::now()) {}

    struct Timer {
        Micros t = 0;
        std::uint64_t seq = 0;
        std::function<void()> fn;
    };
    struct Later {
        bool operator()(const Timer& a, const Timer& b) const { return a.t != b.t ? a.t > b.t : a.seq > b.seq; }
    };

    // --- Scheduler and DeviceLink (device side; thread-safe, normally called on the driver thread) ---

    Micros RealNow() const {
        return std::chrono::duration_cast<std::chrono::microseconds>(Steady::now() - start).count();
    }
    // The model's clock: real time, or the time of the timer being run when that is ahead. While
    // the driver hands a wake's work to the model, it stands still: the model takes no time, and
    // a byte-by-byte model does not read the system clock a few times a byte.
    Micros Now() const override {
        const Micros model = modelNow.load(std::memory_order_relaxed);
        return frozen.load(std::memory_order_relaxed) ? model : std::max(RealNow(), model);
    }
    // Timers set on the driver's thread (nearly all: the model sets them) go straight into its
    // own queue; others wait in the inbox until the driver takes them.
    void At(Micros t, std::function<void()> fn) override {
        if (OnDriverThread()) {
            Schedule(t, std::move(fn));
            return;
        }
        {
            std::lock_guard<std::mutex> lock(mu);
            inbox.push_back(Timer{t, 0, std::move(fn)});
        }
        Wake();
    }
    Scheduler& Sched() override { return *this; }
    void SendToHost(std::span<const std::uint8_t> bytes) override {
        if (!HostOpen() || bytes.empty()) return;
        {
            std::lock_guard<std::mutex> lock(mu);
            const std::int64_t nowNs = Now() * 1000;
            const std::int64_t byteNs = paced.load() ? ByteNs(rate.load()) : 0;
            for (std::uint8_t b : bytes) {
                txFreeNs = std::max(txFreeNs, nowNs) + byteNs;
                txq.emplace_back(txFreeNs, b);
            }
        }
        WakeIfElsewhere();
    }
    std::uint32_t HostBaud() const override { return rate.load(); }
    bool HostOpen() const override { return opens.load() > 0; }
    bool CoalescesLineChanges() const override { return true; }
    bool HasModemLines() const override { return false; }

    // --- set-up ---

    // A new master and slave, watched for opens and closes of the slave.
    bool OpenPty() {
        const int m = ::posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        if (m < 0) return false;
        char name[128];
        int one = 1;
        termios2 t{};
        int n = -1;
        bool ok = ::grantpt(m) == 0 && ::unlockpt(m) == 0 && ::ptsname_r(m, name, sizeof name) == 0 &&
                  Ioctl(m, TIOCPKT, &one) == 0 && Ioctl(m, TCGETS2, &t) == 0;
        if (ok) {
            // With EXTPROC set, every settings change on the slave sends the master a
            // TIOCPKT_IOCTL notice.
            termios2 x = t;
            x.c_lflag |= EXTPROC;
            ok = Ioctl(m, TCSETS2, &x) == 0;
        }
        if (ok) {
            // Opens and closes of the slave, each one: POLLHUP on the master is not set before
            // the first open, and being a level it can miss a close followed at once by a reopen.
            n = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
            ok = n >= 0 && ::inotify_add_watch(n, name, IN_OPEN | IN_CLOSE) >= 0;
        }
        if (!ok) {
            if (n >= 0) ::close(n);
            ::close(m);
            return false;
        }
        master = m;
        notify = n;
        rate = platform::RateOf(t);
        hungUp = false;
        std::lock_guard<std::mutex> lock(mu);
        slave = name;
        txFreeNs = 0;
        return true;
    }

    void ClosePty() {
        for (int* fd : {&master, &notify}) {
            if (*fd >= 0) ::close(*fd);
            *fd = -1;
        }
    }

    // Points the link at the slave: a new link beside it, renamed over it, so a host looking it
    // up never finds it missing.
    bool Relink() {
        std::string link, target;
        {
            std::lock_guard<std::mutex> lock(mu);
            link = linkPath;
            target = slave;
        }
        if (link.empty()) return true;
        const std::string fresh = link + ".new";
        ::unlink(fresh.c_str());
        if (::symlink(target.c_str(), fresh.c_str()) != 0) return false;
        if (::rename(fresh.c_str(), link.c_str()) != 0) {
            ::unlink(fresh.c_str());
            return false;
        }
        return true;
    }

    void Unlink() {
        std::string link;
        {
            std::lock_guard<std::mutex> lock(mu);
            link = linkPath;
        }
        if (!link.empty()) ::unlink(link.c_str());
    }

    // --- unplugging (driver thread) ---

    void DoHangUp() {
        if (master < 0) return;
        // Marked first: once the host sees its port fail, HungUp() must already say so.
        hungUp = true;
        // The kernel hangs up the slave's open files and removes its node; the link goes too,
        // or it could come to name another program's pty once the number is free again.
        Unlink();
        ClosePty();
        masterLive = false;
        txBlocked = false;
        hangCountdown = 0;
        {
            std::lock_guard<std::mutex> lock(mu);
            txq.clear();  // on their way to a host that is gone
        }
        AddTrace(TraceEvent{TraceEvent::Kind::Note, Now(), 0, 0, "hang-up"});
        if (opens.load() > 0) {
            opens = 0;
            AddTrace(TraceEvent{TraceEvent::Kind::Close, Now(), 0, 0, {}});
            device.OnHostClose();
        }
    }

    bool DoReattach() {
        DoHangUp();
        if (!OpenPty()) return false;
        AddTrace(TraceEvent{TraceEvent::Kind::Note, Now(), 0, 0, "attached"});
        return Relink();
    }

    // --- the driver thread ---

    void Wake() {
        const std::uint64_t one = 1;
        [[maybe_unused]] const ssize_t n = ::write(wake, &one, sizeof one);
    }
    bool OnDriverThread() const { return std::this_thread::get_id() == driverId.load(); }
    void WakeIfElsewhere() {
        if (wake >= 0 && !OnDriverThread()) Wake();
    }
    void TakeInbox() {
        std::lock_guard<std::mutex> lock(mu);
        for (Timer& t : inbox) Schedule(t.t, std::move(t.fn));
        inbox.clear();
    }

    // Timers in (time, order set) order. A model sets most of them no earlier than the last one
    // (a UART's bytes, one behind the other): those queue in order at no cost, the rest go into
    // a heap.
    void Schedule(Micros t, std::function<void()> fn) {
        if (inOrder.empty() || t >= inOrder.back().t) {
            inOrder.push_back(Timer{t, seq++, std::move(fn)});
        } else {
            timers.push(Timer{t, seq++, std::move(fn)});
        }
    }
    bool HasTimers() const { return !inOrder.empty() || !timers.empty(); }
    // The next timer's queue: the in-order one unless the heap's top comes first.
    bool NextFromHeap() const {
        if (inOrder.empty()) return true;
        if (timers.empty()) return false;
        return Later{}(inOrder.front(), timers.top());
    }
    Micros NextTime() const { return NextFromHeap() ? timers.top().t : inOrder.front().t; }
    Timer TakeNext() {
        Timer next;
        if (NextFromHeap()) {
            next = std::move(const_cast<Timer&>(timers.top()));
            timers.pop();
        } else {
            next = std::move(inOrder.front());
            inOrder.pop_front();
        }
        return next;
    }

    void Run() {
        driverId = std::this_thread::get_id();
        while (!stopping.load()) {
            // A hung-up master would report POLLHUP without end: it is polled only while the
            // slave is open. A closed descriptor (-1) is ignored by ppoll.
            const bool pollMaster = masterLive && master >= 0;
            pollfd fds[3] = {{wake, POLLIN, 0}, {notify, POLLIN, 0}, {pollMaster ? master : -1, 0, 0}};
            if (pollMaster) fds[2].events = static_cast<short>(POLLIN | (txBlocked ? POLLOUT : 0));
            TakeInbox();
            bool hasDue = false;
            Micros due = 0;  // real time
            if (HasTimers()) {
                // Woken when the first is due, a wake takes the next few milliseconds' too.
                due = NextTime();
                hasDue = true;
            }
            {
                std::lock_guard<std::mutex> lock(mu);
                if (pollMaster && !txBlocked && !txq.empty()) {
                    const Micros txDue = (txq.front().first + 999) / 1000;
                    due = hasDue ? std::min(due, txDue) : txDue;
                    hasDue = true;
                }
            }
            timespec ts{};
            timespec* tsp = nullptr;
            if (hasDue) {
                const Micros left = std::max<Micros>(due - RealNow(), 0);
                ts.tv_sec = static_cast<time_t>(left / 1'000'000);
                ts.tv_nsec = static_cast<long>((left % 1'000'000) * 1000);
                tsp = &ts;
            }
            if (::ppoll(fds, 3, tsp, nullptr) < 0 && errno != EINTR) break;
            if (fds[0].revents & POLLIN) {
                std::uint64_t v;
                [[maybe_unused]] const ssize_t r = ::read(wake, &v, sizeof v);
            }
            Freeze(RealNow());
            RunJobs();
            if (fds[1].revents) HandleNotify();
            // Read the master when it has something, or when the slave was opened since the poll.
            if (masterLive && (!pollMaster || fds[2].revents)) ReadMaster();
            RunTimers();
            frozen = false;
            FlushTx();
        }
        {
            std::lock_guard<std::mutex> lock(mu);
            running = false;  // from here on, RunOnDriverThread runs jobs itself
        }
        RunJobs();  // nobody may be left waiting on a job
        driverId = std::thread::id{};
    }

    void RunJobs() {
        std::deque<Job*> now;
        {
            std::lock_guard<std::mutex> lock(mu);
            now.swap(jobs);
        }
        for (Job* j : now) {
            (*j->fn)();
            std::lock_guard<std::mutex> lock(mu);
            j->done = true;
            jobDone.notify_all();
        }
    }

    void Freeze(Micros t) {
        if (t > modelNow.load()) modelNow = t;
        frozen = true;
    }

    void RunTimers() {
        TakeInbox();
        const Micros limit = RealNow() + kRunAheadUs;
        for (int i = 0; i < kTimersPerWake && HasTimers() && NextTime() <= limit; ++i) {
            Timer next = TakeNext();
            Freeze(next.t);
            next.fn();
        }
    }

    // The trace is the driver thread's own.
    void AddTrace(TraceEvent e) { trace.push_back(std::move(e)); }
    void AddByte(TraceEvent::Kind kind, Micros t, std::uint8_t b) {
        TraceEvent& e = trace.emplace_back();
        e.kind = kind;
        e.time = t;
        e.byte = b;
    }

    void HandleNotify() {
        alignas(inotify_event) char buf[4096];
        while (notify >= 0) {
            const ssize_t n = ::read(notify, buf, sizeof buf);
            if (n <= 0) return;
            for (const char* p = buf; p < buf + n;) {
                const auto* e = reinterpret_cast<const inotify_event*>(p);
                if (e->mask & IN_OPEN) Opened();
                if (e->mask & IN_CLOSE) Closed();
                p += sizeof(inotify_event) + e->len;
            }
        }
    }

    void Opened() {
        if (master < 0) return;
        masterLive = true;
        if (opens.fetch_add(1) != 0) return;
        {
            std::lock_guard<std::mutex> lock(mu);
            txFreeNs = 0;
        }
        AddTrace(TraceEvent{TraceEvent::Kind::Open, Now(), 0, rate.load(), {}});
        device.OnHostOpen(rate.load());
    }

    void Closed() {
        if (opens.load() == 0) return;
        if (opens.load() > 1) {
            opens.fetch_sub(1);
            return;
        }
        // What the host wrote before it closed still counts.
        draining = true;
        ReadMaster();
        draining = false;
        if (opens.load() == 0) return;  // hung up on the way
        opens = 0;
        masterLive = false;
        txBlocked = false;
        {
            std::lock_guard<std::mutex> lock(mu);
            txq.clear();
        }
        AddTrace(TraceEvent{TraceEvent::Kind::Close, Now(), 0, 0, {}});
        device.OnHostClose();
    }

    // Reads packets until none is left: data, settings notices, flush notices.
    void ReadMaster() {
        std::uint8_t buf[4097];
        bool retried = false;
        while (master >= 0) {
            const ssize_t n = ::read(master, buf, sizeof buf);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                // EIO: no process has the slave open any more. Its close notice is queued before
                // the hang-up shows, so take it now; never poll a hung-up master (it spins).
                if (n < 0 && errno == EIO && !draining) {
                    if (!retried) {
                        // The slave was reopened at once (take its open notice, then read
                        // again), or the close notice was lost, if it stays hung up.
                        HandleNotify();
                        if (opens.load() == 0) return;
                        retried = true;
                        continue;
                    }
                    opens = 1;
                    Closed();
                }
                return;
            }
            if (buf[0] == TIOCPKT_DATA) {
                for (ssize_t i = 1; i < n; ++i) {
                    AddByte(TraceEvent::Kind::HostToDevice, Now(), buf[i]);
                    if (opens.load() > 0) device.OnByteFromHost(buf[i]);
                    if (hangCountdown > 0 && --hangCountdown == 0) DoHangUp();
                    if (master < 0) return;  // hung up: the rest is lost with the cable
                }
                continue;
            }
            if (buf[0] & TIOCPKT_IOCTL) CheckSettings();
            if (buf[0] & (TIOCPKT_FLUSHREAD | TIOCPKT_FLUSHWRITE))
                AddTrace(TraceEvent{TraceEvent::Kind::Purge, Now(), 0, buf[0], {}});
        }
    }

    // A notice tells only that the settings changed: look at the rate now in force. Quick
    // successive changes may show as one.
    void CheckSettings() {
        termios2 t{};
        if (Ioctl(master, TCGETS2, &t) < 0) return;
        const std::uint32_t now = platform::RateOf(t);
        if (!(t.c_lflag & EXTPROC)) {
            // The host cleared it; put it back or later changes would pass unseen. Read again
            // just before writing, to keep the window for overwriting a host change small. The
            // write brings one more notice, which finds the rate unchanged.
            termios2 again{};
            if (Ioctl(master, TCGETS2, &again) == 0) {
                again.c_lflag |= EXTPROC;
                Ioctl(master, TCSETS2, &again);
            }
        }
        const std::uint32_t old = rate.load();
        if (now == 0 || now == old) return;
        rate = now;
        AddTrace(TraceEvent{TraceEvent::Kind::LineRate, Now(), 0, now, "from " + std::to_string(old)});
        if (opens.load() > 0) device.OnLineRate(old, now);
    }

    // Writes the device's bytes that are due, one write for all of them.
    void FlushTx() {
        if (!masterLive || master < 0) return;
        std::vector<std::uint8_t> out;
        {
            std::lock_guard<std::mutex> lock(mu);
            const std::int64_t nowNs = RealNow() * 1000;
            for (const auto& [dueNs, b] : txq) {
                if (dueNs > nowNs) break;
                out.push_back(b);
            }
        }
        if (out.empty()) return;
        const ssize_t n = ::write(master, out.data(), out.size());
        const std::size_t sent = n > 0 ? static_cast<std::size_t>(n) : 0;
        txBlocked = sent < out.size();  // the host is not reading: wait for room
        const Micros t = Now();
        for (std::size_t i = 0; i < sent; ++i) AddByte(TraceEvent::Kind::DeviceToHost, t, out[i]);
        std::lock_guard<std::mutex> lock(mu);
        txq.erase(txq.begin(), txq.begin() + static_cast<std::ptrdiff_t>(sent));
    }

    struct Job {
        const std::function<void()>* fn;
        bool done = false;
    };

    SimDevice& device;
    const Steady::time_point start;
    int master = -1, notify = -1, wake = -1;  // master and notify: driver thread (and set-up)
    bool created = false;

    std::thread thread;
    std::atomic<bool> stopping{false};
    std::atomic<std::thread::id> driverId{};

    // The driver thread's own (or the caller's while no thread runs).
    std::deque<Timer> inOrder;
    std::priority_queue<Timer, std::vector<Timer>, Later> timers;
    std::uint64_t seq = 0;
    // A deque: a whole upgrade traces every byte, and a vector's regrowth would stall the
    // driver for milliseconds while the host waits.
    std::deque<TraceEvent> trace;

    std::mutex mu;  // inbox, jobs, txq, txFreeNs, slave, linkPath
    std::condition_variable jobDone;
    std::vector<Timer> inbox;
    std::deque<Job*> jobs;
    std::deque<std::pair<std::int64_t, std::uint8_t>> txq;
    std::int64_t txFreeNs = 0;
    std::string slave;
    std::string linkPath;

    // Line state, written on the driver thread.
    std::atomic<int> opens{0};
    std::atomic<std::uint32_t> rate{0};
    std::atomic<Micros> modelNow{0};
    std::atomic<bool> frozen{false};
    std::atomic<bool> paced{true};
    std::atomic<bool> hungUp{false};
    std::uint64_t hangCountdown = 0;  // host bytes until the hang-up, 0: none armed
    bool masterLive = false;
    bool txBlocked = false;
    bool draining = false;
    bool running = false;  // guarded by mu
};

PtyDriver::PtyDriver(SimDevice& device) : impl_(std::make_unique<Impl>(device)) {
    impl_->wake = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    impl_->created = impl_->wake >= 0 && impl_->OpenPty();
    device.Attach(*impl_);
}

PtyDriver::~PtyDriver() {
    Stop();
    impl_->ClosePty();
    if (impl_->wake >= 0) ::close(impl_->wake);
}

bool PtyDriver::Start() {
    if (!impl_->created) return false;
    if (impl_->thread.joinable()) return true;
    impl_->stopping = false;
    {
        std::lock_guard<std::mutex> lock(impl_->mu);
        impl_->running = true;
    }
    impl_->thread = std::thread([this] { impl_->Run(); });
    return true;
}

void PtyDriver::Stop() {
    if (!impl_->thread.joinable()) return;
    impl_->stopping = true;
    impl_->Wake();
    impl_->thread.join();
}

std::string PtyDriver::SlavePath() const {
    std::lock_guard<std::mutex> lock(impl_->mu);
    return impl_->slave;
}

bool PtyDriver::LinkAs(const std::string& linkPath) {
    {
        std::lock_guard<std::mutex> lock(impl_->mu);
        impl_->linkPath = linkPath;
    }
    return impl_->Relink();
}

void PtyDriver::SetPaced(bool paced) { impl_->paced = paced; }

void PtyDriver::HangUp() {
    RunOnDriverThread([this] { impl_->DoHangUp(); });
}

void PtyDriver::HangUpAfterHostBytes(std::uint64_t n) {
    RunOnDriverThread([this, n] {
        if (n == 0) {
            impl_->DoHangUp();
        } else if (impl_->master >= 0) {
            impl_->hangCountdown = n;
        }
    });
}

bool PtyDriver::HungUp() const { return impl_->hungUp.load(); }

bool PtyDriver::Reattach() {
    bool ok = false;
    RunOnDriverThread([this, &ok] { ok = impl_->DoReattach(); });
    if (ok) impl_->created = true;
    return ok;
}

void PtyDriver::RunOnDriverThread(const std::function<void()>& fn) {
    if (std::this_thread::get_id() == impl_->driverId.load()) {
        fn();
        return;
    }
    Impl::Job job{&fn};
    std::unique_lock<std::mutex> lock(impl_->mu);
    if (!impl_->running) {
        lock.unlock();
        fn();  // no thread to race with
        return;
    }
    impl_->jobs.push_back(&job);
    lock.unlock();
    impl_->Wake();
    lock.lock();
    impl_->jobDone.wait(lock, [&] { return job.done; });
}

WireTrace PtyDriver::TraceCopy() {
    WireTrace copy;
    RunOnDriverThread([&] {
        for (const TraceEvent& e : impl_->trace) copy.Add(e);
    });
    return copy;
}

}  // namespace sim
