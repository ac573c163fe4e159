// The real program's memory over thousands of usage reads (the home page's `api_get`) through
// the real engine against the development account service, 8 in flight. Prints the program's
// anonymous memory after each batch and its growth a read once warm (the goal: under 0.1 KB).
//
//   xvfb-run -a -s "-screen 0 1280x800x24 -noreset" build/bin/usage_memory_bench [READS [BATCHES]]
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "service/testkit/service_fixture.hpp"
#include "support/webdriver.hpp"

namespace {

using namespace test_support;
namespace fs = std::filesystem;
using dudo::testkit::http_request;
using Json = nlohmann::ordered_json;

// `reads` usage reads from the page, 8 in flight; the number that failed.
const char* kReads = R"(
const [n, done] = [arguments[0], arguments[arguments.length - 1]];
const shell = window.__CORVANTA_SHELL__;
let left = n, active = 0, failed = 0;
const next = () => {
  if (left === 0) { if (active === 0) done(failed); return; }
  left--; active++;
  shell.invoke('api_get', {path: '/api/cli/usage?days=30'})
    .catch(() => { failed++; })
    .finally(() => { active--; next(); });
};
for (let i = 0; i < 8; i++) next();
)";

int fail(const std::string& why) {
    std::fprintf(stderr, "usage_memory_bench: %s\n", why.c_str());
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    int reads = argc > 1 ? std::atoi(argv[1]) : 1000;
    int batches = argc > 2 ? std::atoi(argv[2]) : 5;
    if (!std::getenv("DISPLAY") || !*std::getenv("DISPLAY")) return fail("needs a display");
    if (access(kWebDriver, X_OK) != 0) return fail(std::string("needs ") + kWebDriver);

    std::string tmpl = (fs::temp_directory_path() / "dudo-usage-memory-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) return fail("no temporary folder");
    fs::path root = tmpl;
    struct Cleanup {
        fs::path root;
        ~Cleanup() {
            std::error_code ec;
            fs::remove_all(root, ec);
        }
    } cleanup{root};
    fs::create_directories(root / "run");
    fs::permissions(root / "run", fs::perms::owner_all);
    for (auto& [k, v] : home_env(root)) setenv(k.c_str(), v.c_str(), 1);
    setenv("TMPDIR", root.c_str(), 1);
    // No session bus: the key stays in a file and no keyring of the desktop is asked.
    setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + (root / "no-bus").string()).c_str(), 1);

    dudo::testkit::Service service;
    setenv("VESKO_WEB_URL", service.url().c_str(), 1);
    setenv("VESKO_GATEWAY_URL", (service.url() + "/gateway").c_str(), 1);
    // Signed in as the service's first user, the way the engine keeps a session in a file.
    auto start = http_request(service.url(), "POST", "/api/cli/device/start",
                              R"({"clientName":"usage_memory_bench"})")
                     .json();
    if (!start.contains("userCode")) return fail("the service gave no code");
    service.admin("/admin/approve", {{"userCode", start["userCode"]}});
    auto device = http_request(service.url(), "POST", "/api/cli/device/poll",
                               Json{{"deviceCode", start["deviceCode"]}}.dump())
                      .json();
    if (!device.contains("deviceKey")) return fail("the service gave no key");
    fs::create_directories(root / ".corvantalink");
    std::ofstream(root / ".corvantalink/auth-session.json")
        << Json{{"store", "file"}, {"webUrl", service.url()}, {"deviceId", device["deviceId"]}}
               .dump();
    std::ofstream(root / ".corvantalink/auth.json") << Json{{"deviceKey", device["deviceKey"]}}.dump();

    const fs::path program = fs::path(DUDO_BIN_DIR) / "corvanta-dudo";
    DriverProcess driver(root / "driver.log");
    if (!driver.wait_ready(30s)) return fail("WebKitWebDriver did not start");
    if (driver.new_session(program.string(), Json::array({"--automation"}), 600000).empty())
        return fail("no session: " + read_file(root / "driver.log"));
    if (!eventually([&] { return driver.url() == "corvanta://localhost/index.html"; }, 60s))
        return fail("the page did not load");
    pid_t pid = find_program(program, root.string());
    if (pid <= 0) return fail("the program was not found");
    auto first = driver.invoke("api_get", {{"path", "/api/cli/usage?days=30"}});
    if (first.value("ok", false) != true) return fail("a usage read failed: " + first.dump());
    std::printf("answer: %zu bytes\n", first["value"].dump().size());

    // The first batch warms the program up; the growth is measured over the others.
    long warm = 0, last = 0;  // anonymous memory
    for (int b = 0; b <= batches; ++b) {
        auto failed = driver.execute_async(kReads, Json::array({reads}));
        if (failed != 0) return fail("reads failed: " + failed.dump());
        // WebKit keeps the values of script messages in a script context of its own and lets
        // them pile up until a collection, or until it drops the context after ten idle
        // seconds. The two readings that count are taken once it has: a quiet program, as after
        // any burst of use, so what is compared is what the reads left behind.
        if (b == 0 || b == batches) std::this_thread::sleep_for(12s);
        last = status_bytes(pid, "RssAnon");
        if (last < 0) return fail("the program is gone");
        if (b == 0) warm = last;
        std::printf("after %6d reads: %8.1f MiB anonymous\n", (b + 1) * reads,
                    static_cast<double>(last) / (1 << 20));
        std::fflush(stdout);
    }
    double per_read = static_cast<double>(last - warm) / (static_cast<double>(reads) * batches);
    std::printf("growth once warm: %.3f KB a read over %d reads (goal: under 0.1)\n",
                per_read / 1024, reads * batches);
    driver.delete_session();
    return 0;
}
