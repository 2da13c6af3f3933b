#include "sim/PtyDriver.h"
#include "platform/TermiosRates.h"

// termios2 (any line rate) lives in the kernel's headers, which clash with <termios.h>: this file
// uses the ioctls alone.
#include <asm/ioctls.h>
#include <asm/termbits.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <unistd.h>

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

    // --- Scheduler and DeviceLink (device side; thread-safe, normally called on the driver thread) ---

    Micros Now() const override {
        return std::chrono::duration_cast<std::chrono::microseconds>(Steady::now() - start).count();
    }
    void At(Micros t, std::function<void()> fn) override {
        {
            std::lock_guard<std::mutex> lock(mu);
            timers.push(Timer{t, seq++, std::move(fn)});
        }
        WakeIfElsewhere();
    }
    Scheduler& Sched() override { return *this; }
    void SendToHost(std::span<const std::uint8_t> bytes) override {
        if (!HostOpen() || bytes.empty()) return;
        {
            std::lock_guard<std::mutex> lock(mu);
            const std::int64_t nowNs = Now() * 1000;
            const std::int64_t byteNs = ByteNs(rate.load());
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

    bool Create() {
        master = ::posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        if (master < 0) return false;
        char name[128];
        if (::grantpt(master) != 0 || ::unlockpt(master) != 0 || ::ptsname_r(master, name, sizeof name) != 0)
            return false;
        slave = name;
        int one = 1;
        if (Ioctl(master, TIOCPKT, &one) < 0) return false;
        termios2 t{};
        if (Ioctl(master, TCGETS2, &t) < 0) return false;
        rate = platform::RateOf(t);
        // With EXTPROC set, every settings change on the slave sends the master a TIOCPKT_IOCTL notice.
        t.c_lflag |= EXTPROC;
        if (Ioctl(master, TCSETS2, &t) < 0) return false;
        // Opens and closes of the slave, each one: POLLHUP on the master is not set before the
        // first open, and being a level it can miss a close followed at once by a reopen.
        notify = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        if (notify < 0 || ::inotify_add_watch(notify, name, IN_OPEN | IN_CLOSE) < 0) return false;
        wake = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
        return wake >= 0;
    }

    void CloseFds() {
        for (int* fd : {&master, &notify, &wake}) {
            if (*fd >= 0) ::close(*fd);
            *fd = -1;
        }
    }

    // --- the driver thread ---

    void Wake() {
        const std::uint64_t one = 1;
        [[maybe_unused]] const ssize_t n = ::write(wake, &one, sizeof one);
    }
    void WakeIfElsewhere() {
        if (wake >= 0 && std::this_thread::get_id() != driverId.load()) Wake();
    }

    void Run() {
        driverId = std::this_thread::get_id();
        while (!stopping.load()) {
            pollfd fds[3] = {{wake, POLLIN, 0}, {notify, POLLIN, 0}, {master, 0, 0}};
            nfds_t n = 2;
            Micros due = -1;
            {
                std::lock_guard<std::mutex> lock(mu);
                if (!timers.empty()) due = timers.top().t;
                if (masterLive && !txBlocked && !txq.empty()) {
                    const Micros txDue = (txq.front().first + 999) / 1000;
                    due = due < 0 ? txDue : std::min(due, txDue);
                }
            }
            if (masterLive) {
                fds[2].events = POLLIN;
                if (txBlocked) fds[2].events |= POLLOUT;
                n = 3;
            }
            timespec ts{};
            timespec* tsp = nullptr;
            if (due >= 0) {
                const Micros left = std::max<Micros>(due - Now(), 0);
                ts.tv_sec = static_cast<time_t>(left / 1'000'000);
                ts.tv_nsec = static_cast<long>((left % 1'000'000) * 1000);
                tsp = &ts;
            }
            if (::ppoll(fds, n, tsp, nullptr) < 0 && errno != EINTR) break;
            if (fds[0].revents & POLLIN) {
                std::uint64_t v;
                [[maybe_unused]] const ssize_t r = ::read(wake, &v, sizeof v);
            }
            RunJobs();
            HandleNotify();
            if (masterLive) ReadMaster();
            RunTimers();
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

    void RunTimers() {
        const Micros now = Now();
        while (true) {
            std::function<void()> fn;
            {
                std::lock_guard<std::mutex> lock(mu);
                if (timers.empty() || timers.top().t > now) return;
                fn = std::move(const_cast<Timer&>(timers.top()).fn);
                timers.pop();
            }
            fn();
        }
    }

    void AddTrace(TraceEvent e) {
        std::lock_guard<std::mutex> lock(mu);
        trace.Add(std::move(e));
    }

    void HandleNotify() {
        alignas(inotify_event) char buf[4096];
        while (true) {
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
        while (true) {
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
                    AddTrace(TraceEvent{TraceEvent::Kind::HostToDevice, Now(), buf[i], 0, {}});
                    if (opens.load() > 0) device.OnByteFromHost(buf[i]);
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
        if (!masterLive) return;
        std::vector<std::uint8_t> out;
        {
            std::lock_guard<std::mutex> lock(mu);
            const std::int64_t nowNs = Now() * 1000;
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
        std::lock_guard<std::mutex> lock(mu);
        for (std::size_t i = 0; i < sent; ++i) {
            trace.Add(TraceEvent{TraceEvent::Kind::DeviceToHost, t, out[i], 0, {}});
            txq.pop_front();
        }
    }

    struct Timer {
        Micros t;
        std::uint64_t seq;
        std::function<void()> fn;
    };
    struct Later {
        bool operator()(const Timer& a, const Timer& b) const { return a.t != b.t ? a.t > b.t : a.seq > b.seq; }
    };
    struct Job {
        const std::function<void()>* fn;
        bool done = false;
    };

    SimDevice& device;
    const Steady::time_point start;
    int master = -1, notify = -1, wake = -1;
    std::string slave;
    bool created = false;

    std::thread thread;
    std::atomic<bool> stopping{false};
    std::atomic<std::thread::id> driverId{};

    std::mutex mu;  // timers, jobs, trace, txq, txFreeNs
    std::condition_variable jobDone;
    std::priority_queue<Timer, std::vector<Timer>, Later> timers;
    std::uint64_t seq = 0;
    std::deque<Job*> jobs;
    WireTrace trace;
    std::deque<std::pair<std::int64_t, std::uint8_t>> txq;
    std::int64_t txFreeNs = 0;

    // Line state, written on the driver thread.
    std::atomic<int> opens{0};
    std::atomic<std::uint32_t> rate{0};
    bool masterLive = false;
    bool txBlocked = false;
    bool draining = false;
    bool running = false;  // guarded by mu
};

PtyDriver::PtyDriver(SimDevice& device) : impl_(std::make_unique<Impl>(device)) {
    impl_->created = impl_->Create();
    if (!impl_->created) impl_->CloseFds();
    device.Attach(*impl_);
}

PtyDriver::~PtyDriver() {
    Stop();
    impl_->CloseFds();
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

std::string PtyDriver::SlavePath() const { return impl_->slave; }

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
    std::lock_guard<std::mutex> lock(impl_->mu);
    return impl_->trace;
}

}  // namespace sim
