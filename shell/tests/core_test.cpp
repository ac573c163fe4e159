// The core's listeners and channels across loads of a window's page, on the headless backend.
#include <gtest/gtest.h>

#include <mutex>

#include "shell/headless/headless.hpp"

namespace {

using shell::Json;

struct AllowAll final : shell::Authority {
    std::optional<shell::Grant> check(std::string_view, std::string_view, bool) const override {
        return shell::Grant{};
    }
};

// Two windows; the command "hold" keeps the channel it is given, as a sign-in keeps its
// pending-code channel, and "held" sends a message on every channel held so far.
struct Pages {
    Pages() {
        shell::Context ctx;
        ctx.identifier = "test.core";
        ctx.windows.resize(2);
        ctx.windows[1].label = "other";
        ctx.authority = std::make_shared<AllowAll>();
        auto be = std::make_unique<shell::headless::Backend>();
        backend = be.get();
        shell::Builder builder;
        builder.invoke_handler([this](shell::Invoke& inv) {
            if (inv.name == "hold") {
                std::lock_guard lk(mu);
                held.push_back(*shell::Channel::from_arg(inv, inv.args["channel"]));
            } else if (inv.name == "held") {
                std::lock_guard lk(mu);
                Json sent = Json::array();
                for (auto& c : held) sent.push_back(c.send("code"));
                inv.responder.resolve(sent);
                return true;
            } else {
                return false;
            }
            inv.responder.resolve(nullptr);
            return true;
        });
        auto app = builder.build(std::move(ctx), std::move(be), {"test"});
        harness = std::make_unique<shell::headless::Harness>(std::move(*app), backend);
        for (auto* label : {"main", "other"}) harness->page_loaded(label);
    }

    Json call(const std::string& command, Json args, const std::string& load,
              const std::string& label = "main") {
        auto r = harness->call(command, std::move(args), label, true, load).get();
        EXPECT_TRUE(r.first) << command << ": " << r.second;
        return r.second;
    }
    Json listen(const std::string& event, int channel, const std::string& load,
                const std::string& label = "main") {
        return call("plugin:event|listen",
                    {{"event", event}, {"handler", "__CHANNEL__:" + std::to_string(channel)}}, load,
                    label);
    }
    // The channel messages delivered since the last look, as {window, load, channel, payload}.
    Json delivered() {
        harness->drain();
        auto all = backend->deliveries();
        Json out = Json::array();
        for (size_t i = seen; i < all.size(); i++) {
            auto& [label, m] = all[i];
            auto payload = m["payload"].is_object() && m["payload"].contains("event")
                               ? m["payload"]["payload"]
                               : m["payload"];
            out.push_back({label, m["load"], m["id"], payload});
        }
        seen = all.size();
        return out;
    }

    shell::headless::Backend* backend = nullptr;
    std::unique_ptr<shell::headless::Harness> harness;
    std::mutex mu;
    std::vector<shell::Channel> held;
    size_t seen = 0;
};

TEST(PageLoads, ANewDocumentDropsItsWindowsListenersAndChannels) {
    Pages p;
    p.listen("probe", 1, "first");
    p.listen("probe", 1, "elsewhere", "other");
    p.call("hold", {{"channel", "__CHANNEL__:2"}}, "first");
    p.call("plugin:event|emit", {{"event", "probe"}, {"payload", 1}}, "first");
    EXPECT_EQ(p.call("held", Json::object(), "first"), Json::array({true}));
    // Each message names the document it is for.
    EXPECT_EQ(p.delivered(), Json::array({{"main", "first", 1, 1},
                                          {"other", "elsewhere", 1, 1},
                                          {"main", "first", 2, "code"}}));

    // The reload: the new document numbers its channels from 1 again.
    p.harness->page_loaded("main");
    p.listen("probe", 1, "second");
    p.call("plugin:event|emit", {{"event", "probe"}, {"payload", 2}}, "second");
    // The first document's pending channel no longer delivers.
    EXPECT_EQ(p.call("held", Json::object(), "second"), Json::array({false}));
    EXPECT_EQ(p.delivered(), Json::array({{"other", "elsewhere", 1, 2}, {"main", "second", 1, 2}}));

    // A channel of the new document delivers as before; the other window kept its listener.
    p.call("hold", {{"channel", "__CHANNEL__:2"}}, "second");
    EXPECT_EQ(p.call("held", Json::object(), "second"), Json::array({false, true}));
    p.harness->page_loaded("other");
    p.call("plugin:event|emit", {{"event", "probe"}, {"payload", 3}}, "second");
    EXPECT_EQ(p.delivered(),
              Json::array({{"main", "second", 2, "code"}, {"main", "second", 1, 3}}));
}

}  // namespace
