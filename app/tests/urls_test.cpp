#include "urls.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

TEST(BaseUrls, FollowTheEnvironmentAndDropTrailingSlashes) {
    struct Case {
        const char* value;  // nullptr: unset
        const char* web;
    };
    const Case cases[] = {
        {nullptr, "https://app.corvanta.example"},
        {"", "https://app.corvanta.example"},
        {"http://127.0.0.1:5000/", "http://127.0.0.1:5000"},
        {"http://h/a/b///", "http://h/a/b"},
        {"///", ""},
        {"http://h/ ", "http://h/ "},
        {"not a url", "not a url"},
        {"\xff\xfe", "https://app.corvanta.example"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.value ? c.value : "(unset)");
        if (c.value)
            setenv("VESKO_WEB_URL", c.value, 1);
        else
            unsetenv("VESKO_WEB_URL");
        EXPECT_EQ(web_url(), c.web);
    }
    unsetenv("VESKO_WEB_URL");
}

TEST(BaseUrls, DefaultsHaveTheirFixedLengths) {
    unsetenv("VESKO_WEB_URL");
    unsetenv("VESKO_GATEWAY_URL");
    EXPECT_EQ(web_url().size(), 28u);
    EXPECT_EQ(gateway_url().size(), 32u);
    setenv("VESKO_GATEWAY_URL", "http://gw//", 1);
    EXPECT_EQ(gateway_url(), "http://gw");
    EXPECT_EQ(web_url().size(), 28u);
    unsetenv("VESKO_GATEWAY_URL");
}
