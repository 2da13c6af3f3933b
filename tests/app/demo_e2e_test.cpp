// The built demo as a user runs it, over a pty in real time: one whole headless upgrade of the
// row-2 module, its ends by a signal, and a display that cannot be opened. Each run gets a
// private TMPDIR, so that whatever the demo leaves behind shows.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

extern char** environ;

namespace fs = std::filesystem;

namespace {

struct Finished {
    int status = 0;
    std::vector<std::string> out, err;
    bool timedOut = false;

    std::string Shown() const {
        std::string s;
        for (const auto& l : out) s += "  out| " + l + "\n";
        for (const auto& l : err) s += "  err| " + l + "\n";
        return s;
    }
};

using EnvChange = std::pair<std::string, std::optional<std::string>>;  // set, or unset when empty

// Runs the demo with the given arguments and environment changes, its stdout and stderr read
// line by line; onLine sees each stdout line as it comes (to signal the demo mid-run).
Finished RunDemo(const std::vector<std::string>& args, const std::vector<EnvChange>& changes,
                 const std::function<void(const std::string&, pid_t)>& onLine = {}) {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
        const std::string entry = *e;
        const std::string key = entry.substr(0, entry.find('='));
        if (std::none_of(changes.begin(), changes.end(), [&](const EnvChange& c) { return c.first == key; }))
            env.push_back(entry);
    }
    for (const auto& [key, value] : changes)
        if (value) env.push_back(key + "=" + *value);
    std::vector<std::string> argv = {CORVANE_DEMO_PATH};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> cargv, cenv;
    for (auto& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    for (auto& e : env) cenv.push_back(e.data());
    cenv.push_back(nullptr);

    Finished f;
    int outPipe[2], errPipe[2];
    if (::pipe2(outPipe, O_CLOEXEC) != 0 || ::pipe2(errPipe, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "pipe: " << std::strerror(errno);
        return f;
    }
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(outPipe[1], 1);
        ::dup2(errPipe[1], 2);
        const rlimit noCore{0, 0};  // an abort must not leave a core file in the build tree
        ::setrlimit(RLIMIT_CORE, &noCore);
        ::execve(cargv[0], cargv.data(), cenv.data());
        ::_exit(127);
    }
    ::close(outPipe[1]);
    ::close(errPipe[1]);

    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(5);
    std::string partial[2];
    std::vector<std::string>* lines[2] = {&f.out, &f.err};
    pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
    int open = 2;
    while (open > 0) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            f.timedOut = true;
            ::kill(pid, SIGKILL);
            break;
        }
        if (::poll(fds, 2, static_cast<int>(left.count())) < 0 && errno != EINTR) break;
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            char buf[4096];
            const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
            if (n <= 0) {
                ::close(fds[i].fd);
                fds[i].fd = -1;
                --open;
                continue;
            }
            partial[i].append(buf, static_cast<std::size_t>(n));
            for (std::size_t nl; (nl = partial[i].find('\n')) != std::string::npos;) {
                lines[i]->push_back(partial[i].substr(0, nl));
                partial[i].erase(0, nl + 1);
                if (i == 0 && onLine) onLine(lines[i]->back(), pid);
            }
        }
    }
    for (int i = 0; i < 2; ++i) {
        if (fds[i].fd >= 0) ::close(fds[i].fd);
        if (!partial[i].empty()) lines[i]->push_back(partial[i]);
    }
    ::waitpid(pid, &f.status, 0);
    return f;
}

// A TMPDIR of the test's own, with what the demo left in it.
class DemoEndToEnd : public testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "corvane-e2e-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        tmp_ = pattern;
    }
    void TearDown() override {
        std::error_code ec;
        fs::remove_all(tmp_, ec);
    }
    std::vector<std::string> LeftInTmp() const {
        std::vector<std::string> names;
        std::error_code ec;
        for (const auto& e : fs::recursive_directory_iterator(tmp_, ec)) names.push_back(e.path().string());
        return names;
    }
    // The demo's environment: our TMPDIR, no session runtime folder (as for a root login on a
    // fresh machine), and no display unless a test names one.
    std::vector<EnvChange> Env(std::vector<EnvChange> more = {}) const {
        std::vector<EnvChange> env = {{"TMPDIR", tmp_.string()}, {"XDG_RUNTIME_DIR", std::nullopt},
                                      {"DISPLAY", std::nullopt}, {"WAYLAND_DISPLAY", std::nullopt},
                                      {"QT_QPA_PLATFORM", std::nullopt}};
        for (auto& m : more) {
            std::erase_if(env, [&](const EnvChange& e) { return e.first == m.first; });
            env.push_back(std::move(m));
        }
        return env;
    }
    fs::path tmp_;
};

// An X display number that no server on this machine holds.
std::string FreeXDisplay() {
    for (int n = 99; n < 400; ++n) {
        const std::string num = std::to_string(n);
        std::error_code ec;
        if (!fs::exists("/tmp/.X11-unix/X" + num, ec) && !fs::exists("/tmp/.X" + num + "-lock", ec)) return ":" + num;
    }
    return ":399";
}

TEST_F(DemoEndToEnd, HeadlessRowTwoCompletesOverThePty) {
    const Finished f = RunDemo({"--headless", "--row", "2"}, Env());
    const std::string all = f.Shown();
    ASSERT_FALSE(f.timedOut) << all;
    ASSERT_TRUE(WIFEXITED(f.status)) << all;
    EXPECT_EQ(WEXITSTATUS(f.status), 0) << all;
    ASSERT_FALSE(f.out.empty());
    EXPECT_EQ(f.out.front(), "Searching for Tovrel...");
    EXPECT_EQ(f.out.back(), "Operation completed") << all;
    // Printed as they came, each once: the image line and the flash lines of this row.
    EXPECT_EQ(std::count(f.out.begin(), f.out.end(), "Flash size to program: 316888"), 1) << all;
    EXPECT_EQ(std::count(f.out.begin(), f.out.end(), "Flash writing completed!"), 1) << all;
    // stderr carries the progress and nothing else: no start-up warnings of Qt's.
    for (const auto& l : f.err) EXPECT_EQ(l.rfind("corvane-demo: progress ", 0), 0u) << all;
    EXPECT_TRUE(std::any_of(f.err.begin(), f.err.end(), [](const std::string& l) {
        return l.find("% (Programming Flash...)") != std::string::npos;
    })) << all;
    EXPECT_EQ(LeftInTmp(), std::vector<std::string>{});
}

struct SignalCase {
    int sig;
    const char* name;
    const char* afterLine;  // sent once this log line is out
};

void PrintTo(const SignalCase& c, std::ostream* os) { *os << c.name; }

class DemoSignalled : public DemoEndToEnd, public testing::WithParamInterface<SignalCase> {};

TEST_P(DemoSignalled, EndsByTheSignalAndRemovesItsFolder) {
    const SignalCase& c = GetParam();
    std::vector<std::string> seenDuringRun;
    bool sent = false;
    const Finished f = RunDemo({"--headless"}, Env(), [&](const std::string& line, pid_t pid) {
        if (sent || line != c.afterLine) return;
        seenDuringRun = LeftInTmp();
        sent = true;
        ::kill(pid, c.sig);
    });
    const std::string all = f.Shown();
    ASSERT_TRUE(sent) << all;
    // The folder with its link to the pty was there while the run went on.
    EXPECT_TRUE(std::any_of(seenDuringRun.begin(), seenDuringRun.end(),
                            [](const std::string& p) { return p.ends_with("/COM3"); }))
        << testing::PrintToString(seenDuringRun);
    ASSERT_FALSE(f.timedOut) << all;
    ASSERT_TRUE(WIFSIGNALED(f.status)) << all;
    EXPECT_EQ(WTERMSIG(f.status), c.sig) << all;
    ASSERT_FALSE(f.out.empty()) << all;
    EXPECT_NE(f.out.back(), "Operation completed") << all;
    EXPECT_EQ(LeftInTmp(), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Ends, DemoSignalled,
                         testing::Values(SignalCase{SIGINT, "SIGINT", "Programming Flash..."},
                                         SignalCase{SIGTERM, "SIGTERM", "Searching for Tovrel..."}),
                         [](const testing::TestParamInfo<SignalCase>& info) { return std::string(info.param.name); });

TEST_F(DemoEndToEnd, ADisplayThatDoesNotAnswerEndsWithAClearMessage) {
    const std::string display = FreeXDisplay();
    const Finished f = RunDemo({}, Env({{"DISPLAY", display}}));
    const std::string all = f.Shown();
    ASSERT_FALSE(f.timedOut) << all;
    ASSERT_TRUE(WIFEXITED(f.status)) << all;
    EXPECT_EQ(WEXITSTATUS(f.status), 3) << all;
    EXPECT_TRUE(f.out.empty()) << all;
    ASSERT_EQ(f.err.size(), 1u) << all;
    EXPECT_NE(f.err[0].find("no display could be opened"), std::string::npos) << all;
    EXPECT_NE(f.err[0].find("\"" + display + "\""), std::string::npos) << all;
    EXPECT_NE(f.err[0].find("--headless runs without one"), std::string::npos) << all;
    EXPECT_EQ(LeftInTmp(), std::vector<std::string>{});
}

TEST_F(DemoEndToEnd, AQtPlatformThatFailsToStartLeavesNothingBehind) {
    const Finished f = RunDemo({}, Env({{"DISPLAY", FreeXDisplay()}, {"QT_QPA_PLATFORM", "no-such-platform"}}));
    const std::string all = f.Shown();
    ASSERT_FALSE(f.timedOut) << all;
    ASSERT_TRUE(WIFSIGNALED(f.status)) << all;
    EXPECT_EQ(WTERMSIG(f.status), SIGABRT) << all;
    EXPECT_EQ(LeftInTmp(), std::vector<std::string>{});
}

}  // namespace
