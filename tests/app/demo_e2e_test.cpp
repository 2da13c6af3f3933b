// The built demo, headless, over a pty in real time: one whole upgrade of the row-2 module.
#include <gtest/gtest.h>

#include <stdio.h>
#include <sys/wait.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

TEST(DemoEndToEnd, HeadlessRowTwoCompletesOverThePty) {
    const std::string command = std::string("'") + CORVANE_DEMO_PATH + "' --headless --row 2";
    FILE* out = ::popen(command.c_str(), "r");
    ASSERT_NE(out, nullptr);
    std::vector<std::string> lines;
    std::string line;
    char buf[512];
    while (::fgets(buf, sizeof buf, out)) {
        line += buf;
        if (!line.empty() && line.back() == '\n') {
            line.pop_back();
            lines.push_back(line);
            line.clear();
        }
    }
    if (!line.empty()) lines.push_back(line);
    const int status = ::pclose(out);

    std::string all;
    for (const auto& l : lines) all += "  | " + l + "\n";
    ASSERT_TRUE(WIFEXITED(status)) << all;
    EXPECT_EQ(WEXITSTATUS(status), 0) << all;
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.front(), "Searching for Tovrel...");
    EXPECT_EQ(lines.back(), "Operation completed") << all;
    // Printed as they came, each once: the image line and the flash lines of this row.
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "Flash size to program: 316888"), 1) << all;
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "Flash writing completed!"), 1) << all;
}

}  // namespace
