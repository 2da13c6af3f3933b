// The built corvane-demo.exe as a user runs it under Wine: its manifest, its options and
// verdict, and one whole headless upgrade of the row-2 module in real time (end to end).
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace {

// The build folder's path as this program sees it: Wine shows the Linux root as drive Z:.
std::wstring DemoPath() {
    // Each byte of CORVANE_DEMO_PATH is widened to one wchar_t and each '/' becomes '\'. A path
    // starting at the root then gets "Z:" in front, so "/b/x.exe" gives "Z:\b\x.exe". An empty
    // path stays empty.
    std::wstring path;
    for (const char* c = CORVANE_DEMO_PATH; *c; ++c) path += static_cast<wchar_t>(*c == '/' ? '\\' : *c);
    if (!path.empty() && path[0] == L'\\') path = L"Z:" + path;
    return path;
}

// The lines of what a pipe carries until its writer closes it, without the CR of a line end.
std::vector<std::string> ReadLines(HANDLE pipe) {
    std::string all;
    char buf[4096];
    DWORD got = 0;
    while (::ReadFile(pipe, buf, sizeof buf, &got, nullptr) && got > 0) all.append(buf, got);
    std::vector<std::string> lines;
    std::size_t start = 0;
    // A final '\n' adds no empty line, because the loop ends when start reaches the size. For
    // example, "a\r\nb" gives "a" and "b".
    while (start < all.size()) {
        std::size_t end = all.find('\n', start);
        if (end == std::string::npos) end = all.size();
        std::string line = all.substr(start, end - start);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        lines.push_back(line);
        start = end + 1;
    }
    return lines;
}

// code is the process's exit code. started and timedOut say how far the run got, and seconds is
// wall time from just before start until both readers have finished.
struct Finished {
    DWORD code = 0;
    bool started = false, timedOut = false;
    std::vector<std::string> out, err;
    double seconds = 0;

    // Both streams are rendered with "out|" and "err|" prefixes for failure messages.
    std::string Shown() const {
        std::string s;
        for (const auto& l : out) s += "  out| " + l + "\n";
        for (const auto& l : err) s += "  err| " + l + "\n";
        return s;
    }
};

Finished RunDemo(const std::wstring& args) {
    Finished f;
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    HANDLE outRead = nullptr, outWrite = nullptr, errRead = nullptr, errWrite = nullptr;
    // If either CreatePipe fails, started stays false and the caller's ASSERT on it ends the test.
    if (!::CreatePipe(&outRead, &outWrite, &inherit, 0) || !::CreatePipe(&errRead, &errWrite, &inherit, 0)) {
        ADD_FAILURE() << "CreatePipe failed: " << ::GetLastError();
        return f;
    }
    // Only the writing ends go to the demo.
    ::SetHandleInformation(outRead, HANDLE_FLAG_INHERIT, 0);
    ::SetHandleInformation(errRead, HANDLE_FLAG_INHERIT, 0);
    // The demo reads stdin from NUL, so it never waits on the test's console for input.
    HANDLE nul = ::CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, OPEN_EXISTING, 0, nullptr);

    STARTUPINFOW si{};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = nul;
    si.hStdOutput = outWrite;
    si.hStdError = errWrite;
    PROCESS_INFORMATION pi{};
    std::wstring command = L"\"" + DemoPath() + L"\" " + args;
    const auto start = std::chrono::steady_clock::now();
    f.started = ::CreateProcessW(nullptr, command.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi) != 0;
    // The error is saved before CloseHandle can overwrite it. The parent's write ends close next,
    // so the readers see the end of each pipe once the demo exits. Otherwise the parent would hold
    // a writer open and ReadFile would block forever.
    const DWORD startError = ::GetLastError();
    ::CloseHandle(outWrite);
    ::CloseHandle(errWrite);
    if (nul != INVALID_HANDLE_VALUE) ::CloseHandle(nul);
    if (!f.started) {
        ::CloseHandle(outRead);
        ::CloseHandle(errRead);
        ADD_FAILURE() << "cannot start the demo: error " << startError;
        return f;
    }
    std::vector<std::string> err;
    // Both pipes are drained at once on their own threads. Otherwise a demo that filled one pipe's
    // buffer would block while the test waited on the other.
    std::thread errReader([&] { err = ReadLines(errRead); });
    std::thread outReader([&] { f.out = ReadLines(outRead); });
    // The limit is five minutes. On timeout the demo is killed with code 99 and awaited, so its
    // pipe ends close and both readers can finish.
    if (::WaitForSingleObject(pi.hProcess, 5 * 60 * 1000) != WAIT_OBJECT_0) {
        f.timedOut = true;
        ::TerminateProcess(pi.hProcess, 99);
        ::WaitForSingleObject(pi.hProcess, INFINITE);
    }
    outReader.join();
    errReader.join();
    f.err = err;
    f.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    ::GetExitCodeProcess(pi.hProcess, &f.code);
    ::CloseHandle(pi.hProcess);
    ::CloseHandle(pi.hThread);
    ::CloseHandle(outRead);
    ::CloseHandle(errRead);
    return f;
}

// This is true when any line contains part anywhere in it.
bool Has(const std::vector<std::string>& lines, const std::string& part) {
    return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(part) != std::string::npos; });
}

TEST(DemoWin, CarriesTheManifestOfTheInvokersLevelCommonControlsAndPerMonitorDpi) {
    // Loading as a data file maps the resources without running any of the program's code.
    const HMODULE demo = ::LoadLibraryExW(DemoPath().c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE);
    ASSERT_NE(demo, nullptr) << "error " << ::GetLastError();
    // Resource 1 of type RT_MANIFEST (24): the program's own manifest.
    const HRSRC found = ::FindResourceW(demo, MAKEINTRESOURCEW(1), MAKEINTRESOURCEW(24));
    ASSERT_NE(found, nullptr);
    const HGLOBAL loaded = ::LoadResource(demo, found);
    const char* data = static_cast<const char*>(::LockResource(loaded));
    ASSERT_NE(data, nullptr);
    // The manifest is copied before FreeLibrary unmaps the resource data.
    const std::string manifest(data, ::SizeofResource(demo, found));
    ::FreeLibrary(demo);
    EXPECT_NE(manifest.find("level=\"asInvoker\""), std::string::npos) << manifest;
    EXPECT_NE(manifest.find("name=\"Microsoft.Windows.Common-Controls\" version=\"6.0.0.0\""), std::string::npos)
        << manifest;
    EXPECT_NE(manifest.find(">true/pm</dpiAware>"), std::string::npos) << manifest;
    EXPECT_NE(manifest.find(">PerMonitorV2, PerMonitor</dpiAwareness>"), std::string::npos) << manifest;
}

// An empty out and a null inErr each mean that stream is not checked for that case.
struct OptionCase {
    const wchar_t* args;
    DWORD code;
    std::vector<std::string> out;  // all of stdout, when given
    const char* inErr;             // a part of stderr, when given
};

// On Windows the exit codes are 2 for a usage error, 1 for a failed run and 0 for help. The usage
// text names the program "corvane-demo.exe".
TEST(DemoWin, OptionsAndTheVerdictAsOnLinux) {
    const OptionCase cases[] = {
        {L"--row 9", 2, {}, "--row takes 1, 2, 3 or 4, not \"9\""},
        {L"--headless --fault no-unit", 1,
         {"Searching for Tovrel...", "No Tovrel was detected, make sure it's connected and try again."},
         "the run did not end with \"Operation completed\""},
        {L"--headless --fault unit-too-old", 1, {}, "You need to upgrade Tovrels firmware to 1.7 alpha 2"},
    };
    for (const OptionCase& c : cases) {
        const Finished f = RunDemo(c.args);
        const std::string all = f.Shown();
        ASSERT_TRUE(f.started);
        ASSERT_FALSE(f.timedOut) << all;
        EXPECT_EQ(f.code, c.code) << all;
        if (!c.out.empty()) {
            EXPECT_EQ(f.out, c.out) << all;
        }
        if (c.inErr) {
            // Only part of stderr is matched, because the full line starts with the program's
            // name.
            EXPECT_TRUE(Has(f.err, c.inErr)) << all;
        }
    }
    const Finished help = RunDemo(L"--help");
    EXPECT_EQ(help.code, 0u) << help.Shown();
    ASSERT_FALSE(help.out.empty());
    EXPECT_EQ(help.out.front().rfind("Usage: corvane-demo.exe", 0), 0u) << help.Shown();
}

TEST(DemoWinEndToEnd, HeadlessRowTwoCompletesInRealTime) {
    const Finished f = RunDemo(L"--headless --row 2");
    const std::string all = f.Shown();
    ASSERT_TRUE(f.started);
    ASSERT_FALSE(f.timedOut) << all;
    EXPECT_EQ(f.code, 0u) << all;
    ASSERT_FALSE(f.out.empty());
    EXPECT_EQ(f.out.front(), "Searching for Tovrel...");
    EXPECT_EQ(f.out.back(), "Operation completed") << all;
    // Counting exactly one of each line shows the echo neither drops nor repeats them.
    EXPECT_EQ(std::count(f.out.begin(), f.out.end(), "Flash size to program: 316888"), 1) << all;
    EXPECT_EQ(std::count(f.out.begin(), f.out.end(), "Flash writing completed!"), 1) << all;
    // stderr carries the progress and nothing else.
    for (const auto& l : f.err) EXPECT_EQ(l.rfind("corvane-demo.exe: progress ", 0), 0u) << all;
    EXPECT_TRUE(Has(f.err, "% (Programming Flash...)")) << all;
    // On the virtual clock alone the same run takes a second or two: the pacing is real. The
    // 316888 bytes at 57600 baud take 55 s on the line by themselves.
    EXPECT_GT(f.seconds, 55.0) << all;
}

}  // namespace
