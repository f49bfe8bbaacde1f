// The shell paints the interface's ground colour before the page does; a drift between the two
// would show as a flash of the wrong colour at every start.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <string>

#include "config/app_config.hpp"

namespace {

TEST(GroundColour, IsTheStylesheetsBackgroundToken) {
    std::ifstream file(ZOR_STYLESHEET);
    ASSERT_TRUE(file) << ZOR_STYLESHEET;
    std::stringstream text;
    text << file.rdbuf();
    std::smatch token;
    const std::string css = text.str();
    ASSERT_TRUE(
        std::regex_search(css, token, std::regex(R"(--background:\s*(#[0-9a-fA-F]{6})\s*;)")));
    EXPECT_EQ(token[1].str(), std::string(zor::config::kGroundColour));
}

}  // namespace
